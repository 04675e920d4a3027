#include "domain/commerce/admin_frame/upload_policy.h"

#include "middleware/auth.h"

namespace orv::commerce {

http::BodyPolicy AdminUploadBodyPolicy(const AdminHandler& h, std::uint64_t limit) {
  http::Handler admitted = [](http::Request&, http::Response&) {};
  if (h.auth) admitted = h.auth->RequireRole({"admin", "super_admin"})(admitted);
  return http::BodyPolicy(limit, true, admitted);
}

http::BodyPolicy SuperAdminUploadBodyPolicy(const AdminHandler& h, std::uint64_t limit) {
  http::Handler admitted = [](http::Request&, http::Response&) {};
  if (h.auth) admitted = h.auth->RequireRole({"super_admin"})(admitted);
  return http::BodyPolicy(limit, true, admitted);
}

}  // namespace orv::commerce
