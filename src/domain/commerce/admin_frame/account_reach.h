#pragma once
// The account rule on the admin trees whose routes change one user's rows: a plain administrator
// changes nothing that belongs to an `admin` or `super_admin` account, their own included
// (identity::mayAdministerAccount). A tree registers its routes through an AccountReachTree that
// knows how to find the account behind the route's target (the user of {user_id}, the owner of
// {instance_id}, {order_id}, {action_id}); every route but GET and HEAD asks the rule before its
// handler runs, so nothing is read from the body, written or sent upstream for a refused caller,
// and a route added to the tree later is covered the same way.
//
//   AccountReachTree t(h, adminGuardedTree(h), roleOfPathUser);
//   t.Get("/{user_id}", adminRoute(h, getUser));      // reads are not asked
//   t.Patch("/{user_id}", adminRoute(h, updateUser));  // 403 "Insufficient permissions" first
//
// The target's id is read as the routes read it (pathID). A parameter that is not such an id is
// answered 400 "请求参数不正确" here; a route without the parameter, or an id with no row, passes and
// the route answers it itself (404).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/handle.h"
#include "domain/commerce/core/handlers.h"
#include "http/message.h"
#include "http/router.h"

namespace orv::commerce {

inline constexpr char kInsufficientPermissions[] = "Insufficient permissions";

// The role of the account that the request's target belongs to; nullopt when the route has no such
// parameter or no such row exists. Throws HTTPError 400 when the parameter is not an id.
using TargetAccountRole = std::optional<std::string> (*)(const db::Handle&, const http::Request&);

std::optional<std::string> roleOfPathUser(const db::Handle& h, const http::Request& req);           // {user_id}
std::optional<std::string> roleOfPathInstanceOwner(const db::Handle& h, const http::Request& req);  // {instance_id}
std::optional<std::string> roleOfPathOrderOwner(const db::Handle& h, const http::Request& req);     // {order_id}
// {action_id}: of the user the action names, its instance's owner and its order's owner, an
// administrator's role when any of them holds one.
std::optional<std::string> roleOfPathActionOwner(const db::Handle& h, const http::Request& req);

// Throws HTTPError 403 "Insufficient permissions" unless `callerRole` may change the account that
// owns the instance; an instance that does not exist passes (its caller answers 404).
void requireReachOfInstanceOwner(const db::Handle& h, std::string_view callerRole, std::int64_t instanceID);

class AccountReachTree {
 public:
  AccountReachTree(const AdminHandler& h, std::shared_ptr<http::Router> tree, TargetAccountRole target);

  void Get(std::string_view pattern, http::Handler handler) { tree_->Get(pattern, std::move(handler)); }
  void Post(std::string_view pattern, http::Handler handler) { tree_->Post(pattern, guarded(std::move(handler))); }
  void Put(std::string_view pattern, http::Handler handler) { tree_->Put(pattern, guarded(std::move(handler))); }
  void Patch(std::string_view pattern, http::Handler handler) { tree_->Patch(pattern, guarded(std::move(handler))); }
  void Delete(std::string_view pattern, http::Handler handler) {
    tree_->Delete(pattern, guarded(std::move(handler)));
  }

  const std::shared_ptr<http::Router>& tree() const { return tree_; }

  // The handler behind the account rule, for a route whose own narrower role check must come
  // first (registered on tree() with that check around it), so a caller without the role hears
  // 403 whatever the path holds.
  http::Handler guarded(http::Handler handler) const;

 private:

  AdminHandler handler_;
  std::shared_ptr<http::Router> tree_;
  TargetAccountRole target_;
};

}  // namespace orv::commerce
