// The customer tree /agent, served by UserOpsHandler, in registration order:
//
//   GET  /aff-info        public
//   POST /aff-click       public
//   GET  /me              RequireUser
//   GET  /tiers           public
//   POST /apply           RequireUser
//   GET  /customers       RequireUser, active or observing agents only
//   GET  /settlements     RequireUser
//   GET  /invite-code     RequireUser
//
// and the agent routes of the administrators' /admin tree (addAgentAdminRoutes):
//
//   GET    /agent-tiers                 POST /agent-tiers        PUT|DELETE /agent-tiers/{tier_id}
//   GET    /agents                      GET  /agents/{agent_id}
//   POST   /agents/{agent_id}/review    PUT  /agents/{agent_id}/tier
//   POST   /agents/{agent_id}/evaluate  POST /agents/{agent_id}/action
//   GET    /agent-settlements           GET  /affiliate/report

#include "domain/commerce/membership/agent_routes.h"

#include <cstdint>
#include <string>

#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/membership/agents.h"
#include "domain/commerce/membership/promotion_routes.h"
#include "domain/commerce/membership/user_ops_frame.h"
#include "http/router.h"

namespace orv::commerce {

namespace {

using A = AdminHandler;

int pageLimit(const http::Request& req, std::int64_t fallback, std::int64_t max) {
  return static_cast<int>(queryInt(req.Query("limit"), fallback, 1, max));
}
int pageOffset(const http::Request& req, std::int64_t max) {
  return static_cast<int>(queryInt(req.Query("offset"), 0, 0, max));
}

void agentOverview(const UserOpsHandler& h, http::Request& req, http::Response& res) {
  auto user = userID(res, req);
  if (!user) return;
  h.answer(res, [&] { return AgentOverview(*h.service, *user); });
}

void agentTiers(const UserOpsHandler& h, http::Request&, http::Response& res) {
  h.answer(res, [&] { return ListAgentTiers(*h.service); });
}

void applyAgent(const UserOpsHandler& h, http::Request& req, http::Response& res) {
  auto user = userID(res, req);
  if (!user) return;
  auto body = decodeUserOpsJSON<AgentApplyRequest>(res, req, [](const Json& b) {
    return AgentApplyRequest{bodyText(b, "tier").value_or(""), bodyText(b, "reason"), bodyText(b, "channels")};
  });
  if (!body) return;
  h.answer(res, [&] { return ApplyAgent(*h.service, *user, *body); });
}

void agentCustomers(const UserOpsHandler& h, http::Request& req, http::Response& res) {
  auto user = userID(res, req);
  if (!user) return;
  h.answer(res, [&] {
    return ListAgentCustomers(*h.service, *user, pageLimit(req, 20, 100), pageOffset(req, 1000000));
  });
}

void agentSettlements(const UserOpsHandler& h, http::Request& req, http::Response& res) {
  auto user = userID(res, req);
  if (!user) return;
  h.answer(res, [&] {
    return ListAgentSettlements(*h.service, *user, pageLimit(req, 20, 100), pageOffset(req, 1000000));
  });
}

void agentInviteCode(const UserOpsHandler& h, http::Request& req, http::Response& res) {
  auto user = userID(res, req);
  if (!user) return;
  h.answer(res, [&] { return AgentInviteCode(*h.service, *user); });
}

// ---- administrators ----

void listTiers(const A& h, http::Request& req, http::Response& res) {
  adminAnswer(h, res, [&] { return AdminRawList(*h.service, "agent_tiers", adminQuery(req)); });
}

void saveTier(const A& h, http::Request& req, http::Response& res) {
  auto id = optionalPathID(res, req, "tier_id");
  if (!id) return;
  Json body;
  if (!decodeAdminObject(res, req, body)) return;
  adminAnswer(h, res, [&] { return AdminSaveAgentTier(*h.service, *id, body); });
}

void deleteTier(const A& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("tier_id"));
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminDeleteAgentTier(*h.service, *id); });
}

void listAgents(const A& h, http::Request& req, http::Response& res) {
  AdminAgentListQuery q;
  q.Keyword = std::string(TrimSpace(req.Query("keyword")));
  q.FilterStatus = std::string(TrimSpace(req.Query("filter_status")));
  q.Limit = pageLimit(req, 20, 100);
  q.Offset = pageOffset(req, 100000);
  adminAnswer(h, res, [&] { return AdminListAgents(*h.service, q); });
}

void getAgent(const A& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("agent_id"));
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminGetAgent(*h.service, *id); });
}

using AgentMove = Json (*)(const Service&, std::int64_t, const Json&, const AdminCaller&);

// The caller (id and role), the path id and the body object; the review reads no body when none
// was sent.
void agentMove(const A& h, http::Request& req, http::Response& res, AgentMove move, bool bodyOptional) {
  auto caller = adminCaller(res, req);
  if (!caller) return;
  auto id = parseID(res, req.PathParam("agent_id"));
  if (!id) return;
  Json body = Json::object();
  if (!(bodyOptional && req.body.empty()) && !decodeAdminObject(res, req, body)) return;
  adminAnswer(h, res, [&] { return move(*h.service, *id, body, *caller); });
}

void reviewAgent(const A& h, http::Request& req, http::Response& res) {
  agentMove(h, req, res, AdminReviewAgent, true);
}
void assignAgentTier(const A& h, http::Request& req, http::Response& res) {
  agentMove(h, req, res, AdminAssignAgentTier, false);
}
void agentAction(const A& h, http::Request& req, http::Response& res) {
  agentMove(h, req, res, AdminAgentManualAction, false);
}

void evaluateAgent(const A& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("agent_id"));
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminEvaluateAgent(*h.service, *id); });
}

void listAgentSettlements(const A& h, http::Request& req, http::Response& res) {
  AdminAgentSettlementQuery q;
  q.Status = std::string(TrimSpace(req.Query("status")));
  q.SettlementType = std::string(TrimSpace(req.Query("settlement_type")));
  q.UserID = queryInt64Ptr(req.Query("user_id"));
  q.OrderID = queryInt64Ptr(req.Query("order_id"));
  q.Limit = pageLimit(req, 50, 200);
  q.Offset = pageOffset(req, 1000000);
  adminAnswer(h, res, [&] { return AdminListAgentSettlements(*h.service, q); });
}

void affiliateReport(const A& h, http::Request&, http::Response& res) {
  adminAnswer(h, res, [&] { return AdminAffiliateReport(*h.service); });
}

}  // namespace

std::shared_ptr<http::Router> UserOpsHandler::AgentRoutes() const {
  auto tree = http::Router::New();
  tree->Get("/aff-info", route(affInfo));
  tree->Post("/aff-click", route(affClick));
  tree->Get("/me", guarded(*this, route(agentOverview)));
  tree->Get("/tiers", route(agentTiers));
  tree->Post("/apply", guarded(*this, route(applyAgent)));
  tree->Get("/customers", guarded(*this, route(agentCustomers)));
  tree->Get("/settlements", guarded(*this, route(agentSettlements)));
  tree->Get("/invite-code", guarded(*this, route(agentInviteCode)));
  return tree;
}

void addAgentAdminRoutes(const AdminHandler& h, http::Router& t) {
  t.Get("/agent-tiers", adminRoute(h, listTiers));
  t.Post("/agent-tiers", adminRoute(h, saveTier));
  t.Put("/agent-tiers/{tier_id}", adminRoute(h, saveTier));
  t.Delete("/agent-tiers/{tier_id}", adminRoute(h, deleteTier));
  t.Get("/agents", adminRoute(h, listAgents));
  t.Get("/agents/{agent_id}", adminRoute(h, getAgent));
  t.Post("/agents/{agent_id}/review", adminRoute(h, reviewAgent));
  t.Put("/agents/{agent_id}/tier", adminRoute(h, assignAgentTier));
  t.Post("/agents/{agent_id}/evaluate", adminRoute(h, evaluateAgent));
  t.Post("/agents/{agent_id}/action", adminRoute(h, agentAction));
  t.Get("/agent-settlements", adminRoute(h, listAgentSettlements));
  t.Get("/affiliate/report", adminRoute(h, affiliateReport));
}

}  // namespace orv::commerce
