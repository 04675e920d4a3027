#pragma once
// Agents (resellers): the customer's agent portal, the administrators' agent moves and the
// periodic evaluation of agents against their tier.
//
// `user_agents` (one row per user) is the source of truth of an agent's status and tier;
// `user_memberships.agent_tier` carries the held tier's code and follows every change of the
// tier made here. Every change of status or tier made by an administrator or by the evaluation
// runs in one transaction that locks the agent row (an administrator's move locks the owner's
// `users` row before it), then the membership row, and leaves an `agent_status_logs` row.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/value.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/core/values.h"

namespace orv::commerce {

struct AdminCaller;
struct AdminListQuery;

// ---- portal ----

struct AgentApplyRequest {
  std::string Tier;
  std::optional<std::string> Reason;
  std::optional<std::string> Channels;
};

// HTTPError 403 "agent is not active" unless the user has an "active" or "observing" agent row.
void requireActiveAgent(const Service& s, std::int64_t userID);
// The caller's agent standing, invite code and points; 401 when the user row is missing.
Json AgentOverview(const Service& s, std::int64_t userID);
// Enabled tiers by sort_order, id.
Json ListAgentTiers(const Service& s);
// Sets the caller's agent row to "pending" for the tier. 400 "agent tier does not exist",
// 403 "member level is not enough", 400 "agent is risk locked" (row left as it was).
Json ApplyAgent(const Service& s, std::int64_t userID, const AgentApplyRequest& req);
// {"items", "total"} of the active agent's bound customers, newest binding first.
Json ListAgentCustomers(const Service& s, std::int64_t userID, int limit, int offset);
// {"items", "total"} of the settlements whose beneficiary the user is, newest first.
Json ListAgentSettlements(const Service& s, std::int64_t userID, int limit, int offset);
// {"invite_code", "invite_link", "register_link"} of the promotion overview.
Json AgentInviteCode(const Service& s, std::int64_t userID);

// ---- administration ----

struct AdminAgentListQuery {
  std::string Keyword;
  std::string FilterStatus;
  int Limit = 20;
  int Offset = 0;
};

struct AdminAgentSettlementQuery {
  std::string Status;
  std::string SettlementType;
  std::optional<std::int64_t> UserID;
  std::optional<std::int64_t> OrderID;
  int Limit = 50;
  int Offset = 0;
};

// The payload's value printed as text and trimmed; "" for absent or null.
std::string adminPayloadString(const Json& payload, std::string_view key);
// The same, nullopt when empty.
std::optional<std::string> adminPayloadStringPtr(const Json& payload, std::string_view key);
// HTTPError 400 "代理档位不存在或已禁用" unless the tier exists and is enabled. The tier row is
// share-locked for the rest of the caller's transaction, so it is not deleted before the agent
// row that is given it commits.
void ensureAgentTier(const Service& s, std::int64_t tierID);
// Each agent row with its `user` and `agent_tier` (one IN query each).
Json adminAgentItems(const Service& s, const std::vector<UserAgent>& agents);

Json AdminListAgents(const Service& s, const AdminAgentListQuery& q);
// The agent item plus empty log lists; 404 "代理记录不存在".
Json AdminGetAgent(const Service& s, std::int64_t agentID);
// The review, tier and manual moves write the owner's account: 403 "Insufficient permissions",
// nothing written, unless the caller may administer the agent's user (as the user editor).
Json AdminReviewAgent(const Service& s, std::int64_t agentID, const Json& payload, const AdminCaller& caller);
Json AdminAssignAgentTier(const Service& s, std::int64_t agentID, const Json& payload, const AdminCaller& caller);
Json AdminAgentManualAction(const Service& s, std::int64_t agentID, const Json& payload, const AdminCaller& caller);
// The fixed placeholder {"agent", "evaluation"}; evaluates nothing.
Json AdminEvaluateAgent(const Service& s, std::int64_t agentID);
Json AdminListAgentSettlements(const Service& s, const AdminAgentSettlementQuery& q);
Json AdminAffiliateReport(const Service& s);
// The tier editor's save: the raw-table save of `agent_tiers` after checking the payload
// (known columns, rates 0..10000, amounts, counts and days not negative, a non-blank unique code);
// any refusal is 400 "请求参数不正确" with nothing written.
Json AdminSaveAgentTier(const Service& s, std::int64_t id, const Json& payload);
// Deletes a tier no agent row holds; 409 "该代理档位仍有 n 个代理在使用，…" while any does (retire
// it by disabling it, or move its agents to another tier first), 404 "record not found".
Json AdminDeleteAgentTier(const Service& s, std::int64_t tierID);

// Sets `user_memberships.agent_tier` of the user (membership created on first use) to the code,
// or NULL. Joins the service's transaction.
void syncMembershipAgentTier(const Service& s, std::int64_t userID, const std::optional<std::string>& code);

// ---- evaluation ----

struct AgentEvaluationMetrics {
  db::Time PeriodStart{};
  db::Time PeriodEnd{};
  std::int64_t GrossSales = 0;
  std::int64_t RefundAmount = 0;
  std::int64_t NetSales = 0;
  std::int64_t RefundRateBPS = 0;
  std::int64_t ActiveCustomers = 0;
  std::int64_t SubsidyLoss = 0;
};

using AgentTierRank = std::array<std::int64_t, 6>;
AgentTierRank agentTierRank(const AgentTier& tier);
// -1, 0 or 1 comparing the ranks element by element.
int compareAgentTierRank(const AgentTier& left, const AgentTier& right);
// The snapshot object (keys sorted) stored with the evaluation.
nlohmann::json agentMetricsSnapshot(const AgentEvaluationMetrics& m, const AgentTier& tier);

// The agent's (and its active customers') last 30 days before `now`.
AgentEvaluationMetrics calculateAgentEvaluationMetrics(const Service& s, std::int64_t agentUserID, db::Time now);
// The highest-ranked enabled tier below `current` whose monthly requirements the metrics meet,
// share-locked for the rest of the caller's transaction (a tier deleted meanwhile is passed over).
std::optional<AgentTier> agentDowngradeTarget(const Service& s, const AgentTier& current,
                                              const AgentEvaluationMetrics& m);
// One agent in one transaction; the action word. The notice is sent after the commit.
std::string evaluateOneAgent(const Service& s, std::int64_t agentID);
// The same evaluated at `at` (tests); now when absent.
std::string evaluateOneAgent(const Service& s, std::int64_t agentID, std::optional<db::Time> at);
// The in-app notice of an automatic change; failures are logged only.
void notifyAgentLifecycleTransition(const Service& s, std::int64_t agentID, std::string_view action);
// Up to `limit` (0 or less: 200) active and observing agents, least recently evaluated first:
// {checked, observe, restore_active, downgrade, return_member, risk_locked, failed}.
Json EvaluateAgents(const Service& s, int limit);
Json EvaluateAgents(const Service& s, int limit, std::optional<db::Time> at);

}  // namespace orv::commerce
