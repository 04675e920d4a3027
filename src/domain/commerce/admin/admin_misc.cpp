/*
 * Answers an administrator's request to act as a user by passing the operator, target, reason and
 * client details to the shared handler's impersonator.
 */
#include "domain/commerce/admin/admin_misc.h"

#include "domain/commerce/admin/frame.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/values.h"
#include "middleware/auth.h"

namespace orv::commerce {

http::Handler ImpersonateUserHandler(std::shared_ptr<AdminHandler> h) {
  // The captured shared_ptr keeps the AdminHandler alive for as long as the returned handler
  // exists.
  return [h](http::Request& req, http::Response& res) {
    auto userID = parseID(res, req.PathParam("user_id"));
    if (!userID) return;
    Json body;
    if (!decodeAdminObject(res, req, body)) return;
    try {
      // Thrown inside the try, so writeError answers it just like a failure of the impersonation
      // itself.
      if (!h->impersonator) throw HTTPError(503, "impersonation is not configured");
      const auto* caller = middleware::PrincipalFromContext(req);
      const std::int64_t operatorID = caller ? caller->ID : 0;
      h->writeResult(res, h->impersonator->ImpersonateUser(operatorID, *userID, stringFromMap(body, "reason"),
                                                           req.RemoteIP(), req.headers.Get("User-Agent")));
    } catch (...) {
      h->writeError(res, std::current_exception());
    }
  };
}

}  // namespace orv::commerce
