#include "domain/commerce/admin_frame/account_reach.h"

#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/identity/models.h"
#include "middleware/auth.h"

namespace orv::commerce {

namespace {

// The path parameter read exactly as the routes read it (pathID); nullopt when the route's pattern
// has no such parameter. A parameter that is not an id is refused here with the routes' own 400:
// letting it pass would leave the rule to a reading the handler might not share.
std::optional<std::int64_t> reachPathID(const http::Request& req, std::string_view name) {
  const auto it = req.path_params.find(name);
  if (it == req.path_params.end()) return std::nullopt;
  const auto id = pathID(it->second);
  if (!id) throw HTTPError(400, kBadRequest);
  return id;
}

// The role of the account `sql` finds for the path's id (a missing account reads as none).
std::optional<std::string> reachRoleFor(const db::Handle& h, const http::Request& req, std::string_view param,
                                   const std::string& sql) {
  const auto id = reachPathID(req, param);
  if (!id) return std::nullopt;
  auto row = h.QueryRow(sql, {*id});
  if (!row) return std::nullopt;
  return row->GetOpt<std::string>(0).value_or(std::string());
}

void requireAccountReach(std::string_view callerRole, std::string_view targetRole) {
  if (!identity::mayAdministerAccount(callerRole, targetRole)) throw HTTPError(403, kInsufficientPermissions);
}

constexpr char kInstanceOwnerRole[] =
    "SELECT u.role FROM instances i LEFT JOIN users u ON u.id = i.user_id WHERE i.id = ?";

}  // namespace

std::optional<std::string> roleOfPathUser(const db::Handle& h, const http::Request& req) {
  return reachRoleFor(h, req, "user_id", "SELECT role FROM users WHERE id = ?");
}

std::optional<std::string> roleOfPathInstanceOwner(const db::Handle& h, const http::Request& req) {
  return reachRoleFor(h, req, "instance_id", kInstanceOwnerRole);
}

std::optional<std::string> roleOfPathOrderOwner(const db::Handle& h, const http::Request& req) {
  return reachRoleFor(h, req, "order_id", "SELECT u.role FROM orders o LEFT JOIN users u ON u.id = o.user_id WHERE o.id = ?");
}

std::optional<std::string> roleOfPathActionOwner(const db::Handle& h, const http::Request& req) {
  // An action reaches the user it names, the owner of its instance and the owner of its order: the
  // rule is asked for the most guarded of them, so a row naming a customer on an administrator's
  // server is an administrator's.
  const auto id = reachPathID(req, "action_id");
  if (!id) return std::nullopt;
  auto row = h.QueryRow(
      "SELECT named.role, owner.role, payer.role FROM upstream_action_logs a "
      "LEFT JOIN users named ON named.id = a.user_id "
      "LEFT JOIN instances i ON i.id = a.instance_id LEFT JOIN users owner ON owner.id = i.user_id "
      "LEFT JOIN orders o ON o.id = a.order_id LEFT JOIN users payer ON payer.id = o.user_id WHERE a.id = ?",
      {*id});
  if (!row) return std::nullopt;
  const auto guard = [](std::string_view role) { return role == "super_admin" ? 2 : role == "admin" ? 1 : 0; };
  std::string role;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string found = row->GetOpt<std::string>(i).value_or(std::string());
    if (role.empty() || guard(found) > guard(role)) role = found;
  }
  return role;
}

void requireReachOfInstanceOwner(const db::Handle& h, std::string_view callerRole, std::int64_t instanceID) {
  auto row = h.QueryRow(kInstanceOwnerRole, {instanceID});
  if (row) requireAccountReach(callerRole, row->GetOpt<std::string>(0).value_or(std::string()));
}

AccountReachTree::AccountReachTree(const AdminHandler& h, std::shared_ptr<http::Router> tree, TargetAccountRole target)
    : handler_(h), tree_(std::move(tree)), target_(target) {}

http::Handler AccountReachTree::guarded(http::Handler handler) const {
  return [self = handler_, target = target_, next = std::move(handler)](http::Request& req, http::Response& res) {
    // Without a signed-in caller the route itself answers 401.
    if (const auto* caller = middleware::PrincipalFromContext(req); caller && self.service) {
      try {
        if (auto role = target(self.service->db, req)) requireAccountReach(caller->Role, *role);
      } catch (...) {
        self.writeError(res, std::current_exception());
        return;
      }
    }
    next(req, res);
  };
}

}  // namespace orv::commerce
