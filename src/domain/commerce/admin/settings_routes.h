#pragma once
// Body policies of the brand uploads in the settings tree. The server applies them before the body
// is read: the file limit plus 64 KiB for the form around it, the body spooled to a temporary file,
// and nothing read until the caller passed the administrators' role check.

#include <cstdint>

#include "domain/commerce/core/handlers.h"
#include "http/server.h"

namespace orv::commerce {

// POST /api/v1/admin/settings/branding/logo.
http::BodyPolicy BrandLogoBodyPolicy(const AdminHandler& h);
// POST /api/v1/admin/settings/branding/assets.
http::BodyPolicy BrandAssetBodyPolicy(const AdminHandler& h);

}  // namespace orv::commerce
