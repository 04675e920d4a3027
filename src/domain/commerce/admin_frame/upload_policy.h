#pragma once
// Body policies of admin uploads. The server applies them before the body is read: the body
// spooled to a temporary file, and nothing read until the caller passed the role check.

#include <cstdint>

#include "domain/commerce/core/handlers.h"
#include "http/server.h"

namespace orv::commerce {

// A body of at most `limit` bytes spooled to a file, admitted after the role check.
http::BodyPolicy AdminUploadBodyPolicy(const AdminHandler& h, std::uint64_t limit);
// The same admitted only for super_admin (plugin packages: a plugin runs as the server).
http::BodyPolicy SuperAdminUploadBodyPolicy(const AdminHandler& h, std::uint64_t limit);

}  // namespace orv::commerce
