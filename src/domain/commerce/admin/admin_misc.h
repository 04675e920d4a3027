#pragma once
// Handlers of the neighbouring trees that the router needs before their areas land: the
// administrator impersonation of a user.

#include <memory>

#include "domain/commerce/core/handlers.h"
#include "http/message.h"

namespace orv::commerce {

// POST /admin/users/{user_id}/impersonate: body {"reason"}; 503 "impersonation is not
// configured" without an impersonator. The caller's guard is the router's.
http::Handler ImpersonateUserHandler(std::shared_ptr<AdminHandler> h);

}  // namespace orv::commerce
