// The admin instance tree, every route behind RequireRole(admin, super_admin):
//
//   GET    /                                   the paged list (status, search/keyword, user_id)
//   POST   /batch/{action}                     {"ids": [...]}: one row per id
//   GET    /{instance_id}                      one instance
//   PATCH  /{instance_id}                      column edit (also /auto-renew and /billing); the binding
//                                              columns by a super_admin only
//   POST   /{instance_id}/power/{action}       the owner's power action, recorded as the admin's
//   POST   /{instance_id}/plugin-actions/{action}
//   POST   /{instance_id}/suspend | /unsuspend | /provision: local status only (/provision only from
//          provisioning or provision_failed, as the per-user route; /suspend and /unsuspend never
//          from an ended server or one being created)
//   DELETE /{instance_id}                      terminated here, then released at its node or plugin
//                                              as the per-user delete does
//   GET    /{instance_id}/disk-addons          the paid disk rows
//   POST   /{instance_id}/disk-addons/{addon_id}/end   ends one paid disk's billing
//
// and the per-user instance rows that the /admin/users tree mounts under /{user_id}/instances.
#include "domain/commerce/admin_frame/account_reach.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/admin_instances.h"
#include "domain/commerce/instances/instance_action_routes.h"
#include "domain/commerce/instances/instance_actions.h"
#include "response/response.h"

namespace orv::commerce {

namespace {

// The owner filter is read here and passed beside the query, which lets listUserInstances call the
// same service function with the id from its path.
void listInstances(const AdminHandler& h, http::Request& req, http::Response& res) {
  const std::optional<std::int64_t> userID = queryInt64Ptr(req.Query("user_id"));
  adminAnswer(h, res, [&] { return AdminListInstances(*h.service, adminQuery(req), userID); });
}

void batchInstances(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto caller = adminCaller(res, req);
  // The helpers that are given res answer a failure themselves, so on an empty result the handler
  // just returns and writes nothing more. The other handlers here follow the same pattern.
  if (!caller) return;
  // Read and bounded as every list of ids is: each id a whole JSON number, at most 1,000.
  auto ids = decodeRequestBody<std::vector<std::int64_t>>(res, req, [](const Json& body) {
    return bodyIDList(body, "ids");
  });
  if (!ids) return;
  // The word is passed on unchecked; telling a known batch action from an unknown one is left to
  // AdminBatchInstances.
  const std::string action(req.PathParam("action"));
  adminAnswer(h, res, [&] { return AdminBatchInstances(*h.service, *caller, action, *ids); });
}

void getInstance(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("instance_id"));
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminGetInstance(*h.service, *id); });
}

// Mounted on three PATCH paths: the bare instance, /auto-renew and /billing. The path taken is not
// passed on, so the suffix does not narrow which columns a body may name. The whole caller goes
// along, not just an id.
void updateInstance(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto caller = adminCaller(res, req);
  if (!caller) return;
  auto id = parseID(res, req.PathParam("instance_id"));
  if (!id) return;
  // The body is required: an empty request is refused like a malformed one.
  Json body;
  if (!decodeAdminJSON(res, req, body)) return;
  // An array or a bare number is well-formed JSON but names no columns, so the object test is made
  // separately after decoding.
  if (!body.is_object()) {
    response::Detail(res, 400, "请求参数不正确");
    return;
  }
  adminAnswer(h, res, [&] { return AdminUpdateInstance(*h.service, *caller, *id, body); });
}

// Here caller is the acting administrator's id, not the caller object that updateInstance passes.
// The owner is not named in this path; userInstancePower is the form that passes the owner as
// well.
void instancePower(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto caller = notificationUserID(res, req);
  if (!caller) return;
  auto id = parseID(res, req.PathParam("instance_id"));
  if (!id) return;
  adminAnswer(h, res, [&] { return Json(AdminInstancePower(*h.service, *caller, *id, req.PathParam("action"))); });
}

void instancePluginAction(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto caller = notificationUserID(res, req);
  if (!caller) return;
  auto id = parseID(res, req.PathParam("instance_id"));
  if (!id) return;
  Json body = Json::object();
  // An empty request keeps the empty object set above, so an action without parameters needs no
  // body, while a body that is present must decode.
  if (!req.body.empty() && !decodeAdminObject(res, req, body)) return;
  adminAnswer(h, res, [&] {
    return Json(AdminInstancePluginAction(*h.service, *caller, *id, req.PathParam("action"), body));
  });
}

// No acting administrator is passed on here, unlike provisionUserInstance, which hands the id to
// its service function.
void provisionInstance(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("instance_id"));
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminProvisionInstance(*h.service, *id); });
}

void listDiskAddons(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("instance_id"));
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminListInstanceDiskAddons(*h.service, *id); });
}

void endDiskAddon(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto caller = adminCaller(res, req);
  if (!caller) return;
  auto id = parseID(res, req.PathParam("instance_id"));
  if (!id) return;
  auto addon = parseID(res, req.PathParam("addon_id"));
  if (!addon) return;
  // The three ids are plain integers in a row: administrator, instance, disk row. The compiler
  // would not notice two of them swapped.
  adminAnswer(h, res, [&] { return AdminEndInstanceDiskAddon(*h.service, caller->ID, *id, *addon); });
}

// The local status routes: one handler per target status.
http::Handler instanceStatus(const AdminHandler& h, std::string status, Json extra) {
  // The router calls this handler long after instanceStatus has returned, so the handler object,
  // status and extra are captured by value; references to the parameters would dangle.
  return [self = h, status = std::move(status), extra = std::move(extra)](http::Request& req, http::Response& res) {
    auto caller = adminCaller(res, req);
    if (!caller) return;
    auto id = parseID(res, req.PathParam("instance_id"));
    if (!id) return;
    // Status and extra were fixed when the route was mounted and the request body is not read, so
    // a client cannot add columns to the change.
    adminAnswer(self, res, [&] { return AdminSetInstanceStatus(*self.service, *id, status, extra, caller->ID); });
  };
}

}  // namespace

std::shared_ptr<http::Router> AdminHandler::InstanceRoutes() const {
  const AdminHandler& h = *this;
  // Every change below is one owner's: the account rule is asked before each writing route runs
  // (the batch asks it per id).
  AccountReachTree tree(h, adminGuardedTree(h), roleOfPathInstanceOwner);
  tree.Get("/", adminRoute(h, listInstances));
  // POST /batch/suspend also has the shape of /{instance_id}/suspend with "batch" as the id, which
  // parseID could not read as a number. Keep this route ahead of that one when reordering.
  tree.Post("/batch/{action}", adminRoute(h, batchInstances));
  tree.Get("/{instance_id}", adminRoute(h, getInstance));
  tree.Patch("/{instance_id}", adminRoute(h, updateInstance));
  tree.Post("/{instance_id}/power/{action}", adminRoute(h, instancePower));
  tree.Post("/{instance_id}/plugin-actions/{action}", adminRoute(h, instancePluginAction));
  // The suspend type travels with the status: suspending sends "admin" and unsuspending sends
  // null, so that a server made active again does not keep the old reason.
  tree.Post("/{instance_id}/suspend", instanceStatus(h, "suspended", Json{{"suspend_type", "admin"}}));
  tree.Post("/{instance_id}/unsuspend", instanceStatus(h, "active", Json{{"suspend_type", nullptr}}));
  // Deletion goes through the same status handler, with an empty extra: it sends the status
  // "terminated" and names no suspend type.
  tree.Delete("/{instance_id}", instanceStatus(h, "terminated", Json::object()));
  // This path and /billing reuse the general edit. The per-user tree below has a separate handler
  // for both.
  tree.Patch("/{instance_id}/auto-renew", adminRoute(h, updateInstance));
  tree.Patch("/{instance_id}/billing", adminRoute(h, updateInstance));
  tree.Post("/{instance_id}/provision", adminRoute(h, provisionInstance));
  tree.Get("/{instance_id}/disk-addons", adminRoute(h, listDiskAddons));
  tree.Post("/{instance_id}/disk-addons/{addon_id}/end", adminRoute(h, endDiskAddon));
  return tree.tree();
}

// ---- the per-user instance rows of the /admin/users tree ----

namespace {

// Named fields keep the owner and the instance apart, since both are integers and a swapped pair
// would still compile.
struct UserInstanceIDs {
  std::int64_t user = 0, instance = 0;
};

// user_id, then instance_id; the first that fails has been answered 400.
std::optional<UserInstanceIDs> userInstanceIDs(http::Response& res, const http::Request& req) {
  auto user = parseID(res, req.PathParam("user_id"));
  if (!user) return std::nullopt;
  auto instance = parseID(res, req.PathParam("instance_id"));
  if (!instance) return std::nullopt;
  return UserInstanceIDs{*user, *instance};
}

void listUserInstances(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto user = parseID(res, req.PathParam("user_id"));
  if (!user) return;
  // Same service function as listInstances, with the owner argument taken from the path, so a
  // request cannot reach this call without a readable user id.
  adminAnswer(h, res, [&] { return AdminListInstances(*h.service, adminQuery(req), *user); });
}

void getUserInstance(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto ids = userInstanceIDs(res, req);
  if (!ids) return;
  // Passes the owner along with the instance, where getInstance above asks by the instance alone.
  adminAnswer(h, res, [&] { return AdminGetUserInstance(*h.service, ids->user, ids->instance); });
}

void listUserInstanceNatACL(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto ids = userInstanceIDs(res, req);
  if (!ids) return;
  adminAnswer(h, res, [&] {
    // No administrator's id goes into this read: the first id is the owner's. The create and
    // delete calls below put the acting administrator in front of it.
    return ListInstanceNatACL(*h.service, ids->user, ids->instance, instance_routes::consoleURLQuery(req));
  });
}

void createUserInstanceNatACL(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto caller = notificationUserID(res, req);
  if (!caller) return;
  auto ids = userInstanceIDs(res, req);
  if (!ids) return;
  Json body;
  // Unlike the suspension handlers, this one does not let an empty request through as an empty
  // object; it goes to the decoder like the rest. The path ids are read first, so a bad id is
  // answered before the body is looked at.
  if (!decodeAdminObject(res, req, body)) return;
  adminAnswer(h, res, [&] {
    return Json(AdminCreateUserInstanceNatACL(*h.service, *caller, ids->user, ids->instance, body));
  });
}

void deleteUserInstanceNatACL(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto caller = notificationUserID(res, req);
  if (!caller) return;
  auto ids = userInstanceIDs(res, req);
  if (!ids) return;
  // Read after the owner and the instance, and passed together with both, so the service function
  // knows whose rule on which server is meant.
  auto rule = parseID(res, req.PathParam("nat_acl_id"));
  if (!rule) return;
  adminAnswer(h, res, [&] {
    return Json(AdminDeleteUserInstanceNatACL(*h.service, *caller, ids->user, ids->instance, *rule));
  });
}

void userInstancePower(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto caller = notificationUserID(res, req);
  if (!caller) return;
  auto ids = userInstanceIDs(res, req);
  if (!ids) return;
  adminAnswer(h, res, [&] {
    // The caller is who acts and ids->user is whose server it is. Both are integers side by side
    // in the call, and swapping them would compile while mixing up administrator and owner.
    return Json(AdminUserInstancePower(*h.service, *caller, ids->user, ids->instance, req.PathParam("action")));
  });
}

using UserInstanceAction = InstanceActionResponse (*)(const Service&, std::int64_t, std::int64_t, std::int64_t,
                                                      const Json&);

// Suspend and unsuspend: an optional body, read only when the request has one.
template <UserInstanceAction Op>
void userInstanceSuspension(const AdminHandler& h, http::Request& req, http::Response& res) {
  // Op is fixed at compile time, so suspend and unsuspend become two plain functions that
  // adminRoute takes like the other handlers. A function used as Op must take its ids in the order
  // administrator, owner, instance, and then the body.
  auto caller = notificationUserID(res, req);
  if (!caller) return;
  auto ids = userInstanceIDs(res, req);
  if (!ids) return;
  Json body = Json::object();
  // Op receives an object in both cases: the empty one from above when no body was sent, the
  // decoded one otherwise.
  if (!req.body.empty() && !decodeAdminObject(res, req, body)) return;
  adminAnswer(h, res, [&] { return Json(Op(*h.service, *caller, ids->user, ids->instance, body)); });
}

void deleteUserInstance(const AdminHandler& h, http::Request& req, http::Response& res) {
  // The acting administrator is read before the path ids, so a request without a usable caller is
  // answered before its ids are parsed.
  auto caller = notificationUserID(res, req);
  if (!caller) return;
  auto ids = userInstanceIDs(res, req);
  if (!ids) return;
  adminAnswer(h, res, [&] { return AdminDeleteUserInstance(*h.service, *caller, ids->user, ids->instance); });
}

void updateUserInstanceAutoRenew(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto ids = userInstanceIDs(res, req);
  if (!ids) return;
  Json body;
  if (!decodeAdminObject(res, req, body)) return;
  // The member is looked up before it is indexed, because indexing a missing key on a mutable JSON
  // object would insert it. When it is absent, truthyAny gets a JSON null and the request is not
  // refused here. The value is read by truthiness, not by the rule of 0, 1 or a boolean in
  // checkedValue.
  const bool enabled = truthyAny(body.contains("auto_renew") ? body["auto_renew"] : Json());
  adminAnswer(h, res, [&] { return AdminUpdateUserInstanceAutoRenew(*h.service, ids->user, ids->instance, enabled); });
}

void updateUserInstanceBilling(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto ids = userInstanceIDs(res, req);
  if (!ids) return;
  Json body;
  if (!decodeAdminObject(res, req, body)) return;
  // The handler makes sure of an object and nothing more; which columns it may name and which
  // values they take is left to the service function.
  adminAnswer(h, res, [&] { return AdminUpdateUserInstanceBilling(*h.service, ids->user, ids->instance, body); });
}

void provisionUserInstance(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto caller = notificationUserID(res, req);
  if (!caller) return;
  auto ids = userInstanceIDs(res, req);
  if (!ids) return;
  // The administrator's id comes first, then owner and instance, the same order as in the power
  // and delete calls above.
  adminAnswer(h, res, [&] { return AdminProvisionUserInstance(*h.service, *caller, ids->user, ids->instance); });
}

}  // namespace

// Adds its routes to a tree the caller built, so the rule for finding the account behind a path is
// the caller's choice, while InstanceRoutes sets its own from the instance's owner. The names in
// braces must match the strings the handlers give to PathParam, such as user_id and nat_acl_id; a
// renamed one would leave its handler without the value.
void mountAdminUserInstanceRoutes(const AdminHandler& h, AccountReachTree& t) {
  t.Get("/{user_id}/instances", adminRoute(h, listUserInstances));
  t.Get("/{user_id}/instances/{instance_id}", adminRoute(h, getUserInstance));
  t.Get("/{user_id}/instances/{instance_id}/nat-acl", adminRoute(h, listUserInstanceNatACL));
  t.Post("/{user_id}/instances/{instance_id}/nat-acl", adminRoute(h, createUserInstanceNatACL));
  t.Delete("/{user_id}/instances/{instance_id}/nat-acl/{nat_acl_id}", adminRoute(h, deleteUserInstanceNatACL));
  t.Post("/{user_id}/instances/{instance_id}/power/{action}", adminRoute(h, userInstancePower));
  // Suspend and unsuspend share one handler template and differ just in the service function named
  // here, so a change to how the body is read affects both.
  t.Post("/{user_id}/instances/{instance_id}/suspend",
         adminRoute(h, userInstanceSuspension<AdminSuspendUserInstance>));
  t.Post("/{user_id}/instances/{instance_id}/unsuspend",
         adminRoute(h, userInstanceSuspension<AdminUnsuspendUserInstance>));
  t.Delete("/{user_id}/instances/{instance_id}", adminRoute(h, deleteUserInstance));
  // The PATCH routes mounted here are this one and /billing; the general column edit is not among
  // them.
  t.Patch("/{user_id}/instances/{instance_id}/auto-renew", adminRoute(h, updateUserInstanceAutoRenew));
  t.Patch("/{user_id}/instances/{instance_id}/billing", adminRoute(h, updateUserInstanceBilling));
  t.Post("/{user_id}/instances/{instance_id}/provision", adminRoute(h, provisionUserInstance));
}

}  // namespace orv::commerce
