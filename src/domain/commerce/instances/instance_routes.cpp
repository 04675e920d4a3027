// The /instances tree: the signed-in customer's instances, every route behind RequireUser.
//
// kInstanceRoutes below is the whole tree, in registration order. A row whose handler is still
// nullptr answers like a tree that is not built yet (the enclosing not-found reply); an area that
// brings the operation fills in its handler here. The reinstall handler answers PUT and POST, the
// console handler two paths, and the refund handler POST /{id}/refund and DELETE /{id}. The
// power rows take one handler per action word (a function template over the word).

#include <cstdint>

#include "domain/commerce/core/customer_view.h"
#include "domain/commerce/core/handlers.h"
#include "domain/commerce/instances/instance_action_routes.h"
#include "domain/commerce/instances/instance_actions.h"
#include "domain/commerce/instances/instance_frame.h"
#include "domain/commerce/instances/instance_sync.h"
#include "domain/commerce/instances/instance_views.h"
#include "domain/commerce/instances/paid_changes.h"
#include "domain/commerce/instances/renewal.h"
#include "domain/commerce/orders/refund_policy.h"
#include "domain/commerce/orders/refunds.h"
#include "domain/commerce/upstream/plugin_manage.h"
#include "http/router.h"

namespace orv::commerce {

namespace {

// The reply on a missing user is whatever notificationUserID left in res: this function returns at
// once and writes nothing itself. The handlers below treat a failed id or body decoder the same
// way, so the operation runs only once all of its input has been read.
void listInstances(const InstanceHandler& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  // The lambda borrows user and h by reference, so it has to run inside answer, before this
  // function returns. The same holds for the ids and bodies captured by the handlers below.
  h.answer(res, [&] { return Json(ListInstances(*h.service, *user)); });
}

// The route gives both ids to the operation, so the lookup can be tied to the caller and not just
// to the number in the path.
void getInstance(const InstanceHandler& h, http::Request& req, http::Response& res) {
  auto ids = userAndInstanceID(res, req);
  if (!ids) return;
  // An administrator's read-only session never sees the server password.
  h.answer(res, [&] { return Json(GetInstance(*h.service, ids->user, ids->instance, !isImpersonation(req))); });
}

// Unlike realData below, this asks the upstream during the request and writes what it learns into
// the instance row, hence POST. An upstream failure therefore reaches the caller here, while
// realData can still answer from the stored row.
void syncInstance(const InstanceHandler& h, http::Request& req, http::Response& res) {
  auto ids = userAndInstanceID(res, req);
  if (!ids) return;
  h.answer(res, [&] { return SyncInstanceUpstream(*h.service, ids->user, ids->instance); });
}

// Reads the stored row only. The values are as old as the last write to it, and a node that is
// down does not affect the reply.
void realData(const InstanceHandler& h, http::Request& req, http::Response& res) {
  auto ids = userAndInstanceID(res, req);
  if (!ids) return;
  h.answer(res, [&] { return InstanceRealData(*h.service, ids->user, ids->instance); });
}

// The action word comes from the path and its parameters from the optional body. The word is
// passed on unchecked by this handler, so RunCustomerPluginAction receives it exactly as the
// router extracted it. Its result passes through customerActionReplyView, like the other replies
// here that carry an action row.
void pluginAction(const InstanceHandler& h, http::Request& req, http::Response& res) {
  auto ids = userAndInstanceID(res, req);
  if (!ids) return;
  auto body = decodeOptionalInstanceJSON<PluginManageActionRequest>(res, req, pluginManageActionRequest);
  if (!body) return;
  const std::string action = req.PathParam("action");
  h.answer(res, [&] {
    return customerActionReplyView(
        Json(RunCustomerPluginAction(*h.service, ids->user, ids->instance, action, body->payload)));
  });
}

// Takes no reason and reads no body; it shares only the id decoding with refund below, which
// carries the operation out.
void previewRefund(const InstanceHandler& h, http::Request& req, http::Response& res) {
  auto ids = userAndInstanceID(res, req);
  if (!ids) return;
  h.answer(res, [&] { return Json(PreviewInstanceRefund(*h.service, ids->user, ids->instance)); });
}

// POST /{id}/refund reads an optional {reason}; DELETE /{id} reads no body and gives no reason.
void refund(const InstanceHandler& h, http::Request& req, http::Response& res) {
  auto ids = userAndInstanceID(res, req);
  if (!ids) return;
  std::optional<std::string> reason;
  // Two table rows share this function, and the method is what tells them apart. For DELETE /7 the
  // branch is skipped: reason stays nullopt, and a body sent along, even a malformed one, cannot
  // stop the request because it is never decoded.
  if (req.method != "DELETE") {
    auto body = decodeOptionalInstanceJSON<RefundInstanceRequest>(res, req, refundInstanceRequest);
    if (!body) return;
    reason = body->reason;
  }
  h.answer(res, [&] { return Json(RefundInstance(*h.service, ids->user, ids->instance, reason)); });
}

// The list goes out as the operation returns it. It holds no action row, so
// customerActionReplyView is not applied as it is in the paid changes that follow.
void upgradeProducts(const InstanceHandler& h, http::Request& req, http::Response& res) {
  auto ids = userAndInstanceID(res, req);
  if (!ids) return;
  h.answer(res, [&] { return ListInstanceUpgradeProducts(*h.service, ids->user, ids->instance); });
}

// The paid changes and their quotes: the operation, given the caller, the instance and the payload.
// A paid change's reply carries its action row, shown as customerActionReplyView.
template <Json (*Op)(const Service&, std::int64_t, std::int64_t, const Json&)>
void instancePayloadRoute(const InstanceHandler& h, http::Request& req, http::Response& res) {
  // Op is a template argument, so every operation yields a plain function whose address fits
  // RouteFn in the constexpr table; a lambda capturing the operation would not convert. Both ids
  // are decoded before the body, so a request with a bad id is turned away without its payload
  // being read.
  auto ids = userAndInstanceID(res, req);
  if (!ids) return;
  auto payload = decodePayload(res, req);
  if (!payload) return;
  h.answer(res, [&] { return customerActionReplyView(Op(*h.service, ids->user, ids->instance, *payload)); });
}

// The same for the routes of one disk.
template <class R, R (*Op)(const Service&, std::int64_t, std::int64_t, std::int64_t, const Json&)>
void diskPayloadRoute(const InstanceHandler& h, http::Request& req, http::Response& res) {
  // ids->sub is the disk id from the path. R exists because the operations differ in result type:
  // the resize pair returns Json and mounting returns InstanceActionResponse. Wrapping the call in
  // Json(...) brings both to the one type customerActionReplyView is given.
  auto ids = userInstanceDiskID(res, req);
  if (!ids) return;
  auto payload = decodePayload(res, req);
  if (!payload) return;
  h.answer(res, [&] { return customerActionReplyView(Json(Op(*h.service, ids->user, ids->instance, ids->sub, *payload))); });
}

// The disk steps that need nothing beyond the path: no body is decoded, so one that is sent is
// ignored. Detaching and deleting differ only in Op.
template <InstanceActionResponse (*Op)(const Service&, std::int64_t, std::int64_t, std::int64_t)>
void diskRoute(const InstanceHandler& h, http::Request& req, http::Response& res) {
  auto ids = userInstanceDiskID(res, req);
  if (!ids) return;
  h.answer(res, [&] { return customerActionReplyView(Json(Op(*h.service, ids->user, ids->instance, ids->sub))); });
}

// Uses decodeInstanceJSON and not the optional decoder, since there is no sensible default for a
// switch: the caller has to say which way auto_renew goes.
void updateAutoRenew(const InstanceHandler& h, http::Request& req, http::Response& res) {
  auto ids = userAndInstanceID(res, req);
  if (!ids) return;
  auto body = decodeInstanceJSON<UpdateAutoRenewRequest>(res, req, updateAutoRenewRequest);
  if (!body) return;
  h.answer(res, [&] { return Json(UpdateAutoRenew(*h.service, ids->user, ids->instance, body->auto_renew)); });
}

// The body is optional here, while renew below uses the plain decoder: a quote may be asked for
// without naming cycles, but a renewal is not started that way. The decoded cycles are handed on
// as they are, so any default or limit is up to PreviewRenew.
void previewRenew(const InstanceHandler& h, http::Request& req, http::Response& res) {
  auto ids = userAndInstanceID(res, req);
  if (!ids) return;
  auto body = decodeOptionalInstanceJSON<RenewPreviewRequest>(res, req, renewPreviewRequest);
  if (!body) return;
  h.answer(res, [&] { return Json(PreviewRenew(*h.service, ids->user, ids->instance, body->cycles)); });
}

// Takes the same ids and cycles as the preview, but nothing of an earlier preview is passed in:
// RenewInstance has to work out the price for itself.
void renew(const InstanceHandler& h, http::Request& req, http::Response& res) {
  auto ids = userAndInstanceID(res, req);
  if (!ids) return;
  auto body = decodeInstanceJSON<RenewInstanceRequest>(res, req, renewInstanceRequest);
  if (!body) return;
  h.answer(res, [&] { return Json(RenewInstance(*h.service, ids->user, ids->instance, body->cycles)); });
}

// The strings are pointers to literals, which live as long as the program, so rows own nothing and
// the table can be constexpr. Paths are relative to wherever the tree is mounted.
struct InstanceRoute {
  const char* method;
  const char* path;
  InstanceHandler::RouteFn handler;  // nullptr: not built yet
};

// The names in braces are part of the contract with the handlers: pluginAction asks for
// PathParam("action"), so renaming {action} here alone would leave it without its word. Adding a
// row is enough to publish a route, because Routes() walks the whole array.
constexpr InstanceRoute kInstanceRoutes[] = {
    {"GET", "/", listInstances},
    {"GET", "/{instance_id}", getInstance},
    {"POST", "/{instance_id}/sync", syncInstance},
    {"GET", "/{instance_id}/real-data", realData},
    {"GET", "/{instance_id}/real-data-history", instance_routes::realDataHistory},
    {"GET", "/{instance_id}/actions", instance_routes::listActions},
    {"POST", "/{instance_id}/plugin-actions/{action}", pluginAction},
    {"POST", "/{instance_id}/vnc", instance_routes::vnc},
    {"POST", "/{instance_id}/vnc-ticket", instance_routes::vnc},
    {"POST", "/{instance_id}/reset-password", instance_routes::resetPassword},
    {"PUT", "/{instance_id}/reinstall", instance_routes::reinstall},
    {"POST", "/{instance_id}/reinstall", instance_routes::reinstall},
    {"GET", "/{instance_id}/nat-acl", instance_routes::listNatACL},
    {"POST", "/{instance_id}/nat-acl", instance_routes::createNatACL},
    {"DELETE", "/{instance_id}/nat-acl/{nat_acl_id}", instance_routes::deleteNatACL},
    {"GET", "/{instance_id}/upgrade/products", upgradeProducts},
    {"POST", "/{instance_id}/upgrade/quote", instancePayloadRoute<QuoteInstanceUpgrade>},
    {"POST", "/{instance_id}/upgrade", instancePayloadRoute<UpgradeInstance>},
    {"POST", "/{instance_id}/disks/quote", instancePayloadRoute<QuoteInstanceDisk>},
    {"POST", "/{instance_id}/disks", instancePayloadRoute<CreateInstanceDisk>},
    {"POST", "/{instance_id}/disks/{disk_id}/resize/quote", diskPayloadRoute<Json, QuoteResizeInstanceDisk>},
    {"PUT", "/{instance_id}/disks/{disk_id}/resize", diskPayloadRoute<Json, ResizeInstanceDisk>},
    {"POST", "/{instance_id}/disks/{disk_id}/mount", diskPayloadRoute<InstanceActionResponse, MountInstanceDisk>},
    {"DELETE", "/{instance_id}/disks/{disk_id}/detach", diskRoute<DetachInstanceDisk>},
    {"DELETE", "/{instance_id}/disks/{disk_id}", diskRoute<DeleteInstanceDisk>},
    {"GET", "/{instance_id}/snapshots", instance_routes::listSnapshots},
    {"POST", "/{instance_id}/disks/{disk_id}/snapshots", instance_routes::createSnapshot},
    {"DELETE", "/{instance_id}/snapshots/{snapshot_id}", instance_routes::deleteSnapshot},
    {"POST", "/{instance_id}/snapshots/{snapshot_id}/restore", instance_routes::restoreSnapshot},
    {"GET", "/{instance_id}/cron-snapshots", instance_routes::cronSnapshots},
    {"POST", "/{instance_id}/cron-snapshots", instance_routes::createCronSnapshot},
    {"DELETE", "/{instance_id}/cron-snapshots/{cron_id}", instance_routes::deleteCronSnapshot},
    {"GET", "/{instance_id}/tasks", instance_routes::tasks},
    {"GET", "/{instance_id}/monitor", instance_routes::monitor},
    {"GET", "/{instance_id}/monitor/{chart_type}", instance_routes::monitor},
    {"GET", "/{instance_id}/finance-firewall", instance_routes::financeFirewall},
    {"POST", "/{instance_id}/points/claim", instance_routes::claimPoints},
    {"POST", "/{instance_id}/suspend", instance_routes::suspend},
    {"POST", "/{instance_id}/unsuspend", instance_routes::unsuspend},
    {"POST", "/{instance_id}/power-on", instance_routes::powerAction<instance_routes::kPowerOn>},
    {"POST", "/{instance_id}/shutdown", instance_routes::powerAction<instance_routes::kShutdown>},
    {"POST", "/{instance_id}/hard-shutdown", instance_routes::powerAction<instance_routes::kHardShutdown>},
    {"POST", "/{instance_id}/reboot", instance_routes::powerAction<instance_routes::kReboot>},
    {"PATCH", "/{instance_id}/auto-renew", updateAutoRenew},
    {"POST", "/{instance_id}/renew/preview", previewRenew},
    {"POST", "/{instance_id}/renew", renew},
    {"GET", "/{instance_id}/refund/preview", previewRefund},
    {"POST", "/{instance_id}/refund", refund},
    {"DELETE", "/{instance_id}", refund},
};

// The reply of a tree without routes: the enclosing tree's not-found reply.
void notBuilt(http::Request& req, http::Response& res) {
  // Both the pointer and the callable behind it are tested, since either can be empty. The
  // enclosing reply is preferred so that an unbuilt route looks the same as an unknown path.
  if (req.fallback_not_found != nullptr && *req.fallback_not_found) {
    (*req.fallback_not_found)(req, res);
  } else {
    // Without an enclosing reply only the status is set; no body is written here.
    res.status = 404;
  }
}

}  // namespace

// Builds a new router on each call, so callers that need one shared tree have to keep the returned
// pointer.
std::shared_ptr<http::Router> InstanceHandler::Routes() const {
  auto tree = http::Router::New();
  // The closure keeps its own copy of auth instead of capturing this, so the middleware does not
  // reach back into the InstanceHandler on later requests.
  if (auth) {
    tree->Use([a = auth](http::Handler next) { return a->RequireUser(std::move(next)); });
  }
  for (const InstanceRoute& r : kInstanceRoutes) {
    // A row with a null handler is still registered, and answers through notBuilt. The explicit
    // http::Handler(notBuilt) gives the conditional a type that both of its arms can share.
    tree->Handle(r.method, r.path, r.handler != nullptr ? route(r.handler) : http::Handler(notBuilt));
  }
  return tree;
}

}  // namespace orv::commerce
