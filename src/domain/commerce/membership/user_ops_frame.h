#pragma once
// The request frame of the UserOpsHandler trees: the caller, the JSON body and the RequireUser
// guard, shared by the route files of memberships, points and promotion.

#include <cstdint>
#include <optional>
#include <utility>

#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/request_helpers.h"

namespace orv::commerce {

// The caller, or nullopt after a 401 reply.
inline std::optional<std::int64_t> userID(http::Response& res, const http::Request& req) {
  return notificationUserID(res, req);
}

// One JSON object (or null) from the body, shaped by `shape`; nullopt after a 400 reply. An empty
// body is refused like a malformed one.
template <class T, class Shape>
std::optional<T> decodeUserOpsJSON(http::Response& res, const http::Request& req, Shape shape) {
  return decodeRequestBody<T>(res, req, std::move(shape));
}

// RequireUser around one route (all of them when no auth is configured, as in some tests).
inline http::Handler guarded(const UserOpsHandler& h, http::Handler next) {
  return h.auth ? h.auth->RequireUser(std::move(next)) : next;
}

}  // namespace orv::commerce
