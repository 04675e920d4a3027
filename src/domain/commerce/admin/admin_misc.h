#pragma once
// Handlers of the neighbouring trees that the router needs before their areas land: the
// upstream host-sync call-back and the administrator impersonation of a user.

#include <memory>

#include "domain/commerce/core/handlers.h"
#include "http/message.h"

namespace orv::commerce {

// POST /api/host/sync: reads the payload (JSON when the content type says so, else form fields)
// and always answers 200 with a JSON object; {"status": 400, "msg": "invalid payload"} for an
// unreadable payload; until the downstream synchronisation exists every readable payload is
// answered {"status": 501, "msg": "downstream host sync is not available"} and logged.
http::Handler SyncHostHandler(std::shared_ptr<DownstreamHandler> h);

// POST /admin/users/{user_id}/impersonate: body {"reason"}; 503 "impersonation is not
// configured" without an impersonator. The caller's guard is the router's.
http::Handler ImpersonateUserHandler(std::shared_ptr<AdminHandler> h);

}  // namespace orv::commerce
