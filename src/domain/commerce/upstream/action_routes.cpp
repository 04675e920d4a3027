// /admin/upstream-actions: the list of upstream actions, polling them now, and closing or
// reopening one by hand.
#include <string>

#include "domain/commerce/admin_frame/account_reach.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/admin_frame/staff_values.h"
#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/upstream/action_log.h"
#include "domain/commerce/upstream/action_sync.h"

namespace orv::commerce {

namespace {

// The optional JSON object body; false after a 400 reply.
bool optionalObjectBody(http::Response& res, const http::Request& req, Json& body) {
  body = Json::object();
  return req.body.empty() || decodeAdminObject(res, req, body);
}

void listUpstreamActions(const AdminHandler& h, http::Request& req, http::Response& res) {
  AdminUpstreamActionQuery q;
  q.Status = trimmedQuery(req, "status");
  q.Search = firstString(req.Query("keyword"), req.Query("search"));
  q.Source = trimmedQuery(req, "source");
  q.ActionType = trimmedQuery(req, "action_type");
  q.UserID = queryInt64Ptr(req.Query("user_id"));
  q.OrderID = queryInt64Ptr(req.Query("order_id"));
  q.InstanceID = queryInt64Ptr(req.Query("instance_id"));
  q.Limit = static_cast<int>(queryInt(req.Query("limit"), 100, 1, 500));
  q.Offset = static_cast<int>(queryInt(req.Query("offset"), 0, 0, 1000000));
  adminAnswer(h, res, [&] { return AdminListUpstreamActions(*h.service, q); });
}

void syncUpstreamActions(const AdminHandler& h, http::Request& req, http::Response& res) {
  Json body;
  if (!optionalObjectBody(res, req, body)) return;
  std::int64_t limit = queryInt(req.Query("limit"), 100, 1, 500);
  adminAnswer(h, res, [&] {
    // The body's limit, when given, is read as typed: a whole number (or its decimal digits as
    // text) from 1 to 500, else refused naming it; never truncated or taken past the query's bound.
    if (const auto it = body.find("limit"); it != body.end() && !it->is_null()) {
      constexpr IntRange kRunLimit{1, 500};
      if (it->is_string()) {
        const std::optional<std::int64_t> n = int64FromAny(std::string_view(it->get_ref<const std::string&>()));
        if (!n || !kRunLimit.contains(*n)) refuseStaffValue("limit", "must be a whole number from 1 to 500");
        limit = *n;
      } else {
        limit = staffWholeNumberValue(*it, "limit", kRunLimit);
      }
    }
    return SyncPendingUpstreamActions(*h.service, limit);
  });
}

void syncUpstreamAction(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("action_id"));
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminSyncUpstreamAction(*h.service, *id); });
}

// The status route handler for one status word.
template <const std::string_view& Status>
void upstreamAction(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("action_id"));
  if (!id) return;
  Json body;
  if (!optionalObjectBody(res, req, body)) return;
  const std::string remark = body.contains("remark") ? plainText(body["remark"]) : "";
  // The administrator's word on a paid step (mark-handled only): "delivered" or "not_delivered".
  const bool decides = Status == kActionStatusManualHandled && body.contains("outcome");
  const std::string outcome = decides ? std::string(TrimSpace(plainText(body["outcome"]))) : "";
  adminAnswer(h, res, [&] { return AdminUpstreamActionUpdate(*h.service, *id, Status, remark, outcome); });
}

}  // namespace

std::shared_ptr<http::Router> AdminHandler::UpstreamActionRoutes() const {
  // Retrying or closing an action changes its user's instance and money: the account rule first.
  AccountReachTree tree(*this, adminGuardedTree(*this), roleOfPathActionOwner);
  tree.Get("/", adminRoute(*this, listUpstreamActions));
  tree.Post("/sync", adminRoute(*this, syncUpstreamActions));
  tree.Post("/{action_id}/sync", adminRoute(*this, syncUpstreamAction));
  tree.Post("/{action_id}/retry", adminRoute(*this, upstreamAction<kActionStatusSubmitted>));
  tree.Post("/{action_id}/mark-handled", adminRoute(*this, upstreamAction<kActionStatusManualHandled>));
  tree.Post("/{action_id}/ignore", adminRoute(*this, upstreamAction<kActionStatusIgnored>));
  return tree.tree();
}

}  // namespace orv::commerce
