#pragma once
// Body policies of the brand uploads in the settings tree. The server applies them before the body
// is read: the file limit plus 64 KiB for the form around it, the body spooled to a temporary file,
// and nothing read until the caller passed the administrators' role check.

#include <cstdint>

#include "domain/commerce/core/handlers.h"
#include "http/server.h"

namespace orv::commerce {

// A body of at most `limit` bytes spooled to a file, admitted after the role check.
http::BodyPolicy AdminUploadBodyPolicy(const AdminHandler& h, std::uint64_t limit);
// The same admitted only for super_admin (plugin packages: a plugin runs as the server).
http::BodyPolicy SuperAdminUploadBodyPolicy(const AdminHandler& h, std::uint64_t limit);

// POST /api/v1/admin/settings/branding/logo.
http::BodyPolicy BrandLogoBodyPolicy(const AdminHandler& h);
// POST /api/v1/admin/settings/branding/assets.
http::BodyPolicy BrandAssetBodyPolicy(const AdminHandler& h);

}  // namespace orv::commerce
