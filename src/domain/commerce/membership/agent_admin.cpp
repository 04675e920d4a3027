// The administrators' side of the agent programme: agent list and detail, review, tier and manual
// moves (each one locked transaction with a status log), settlements, the affiliate report and
// the checked save of the tier editor.

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "db/error.h"
#include "db/record.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/admin_frame/staff_values.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/membership/agent_logs.h"
#include "domain/commerce/membership/agents.h"
#include "domain/commerce/orders/id_lists.h"
#include "domain/commerce/orders/points_ledger.h"
#include "domain/commerce/orders/settlement_release.h"
#include "domain/identity/models.h"

namespace orv::commerce {

namespace {

// Lists and changes agent rows for administrators, and saves the tiers those agents are placed on.
// Review, tier assignment and manual actions validate the payload first, then hand their column
// update to adminAgentMove, which adds the locks, the permission check, the membership sync and
// the status log around it. Once that transaction has ended they read the agent again through
// AdminGetAgent, so the answer shows the stored row. The settlement list and the report only read.
// Tier saving checks the payload against a table of column rules before the shared raw save writes
// it.
constexpr char kAgentMissing[] = "代理记录不存在";
constexpr char kChooseTier[] = "请选择代理档位";
constexpr char kForbidden[] = "Insufficient permissions";

// Built field by field so that other account columns stay out of the answer. Unset optional fields
// are sent as null, so the keys are present for each user.
Json adminAgentUserMap(const UserAccount& u) {
  return Json{{"id", u.ID},
              {"username", u.Username},
              {"email", u.Email ? Json(*u.Email) : Json(nullptr)},
              {"nickname", u.Nickname ? Json(*u.Nickname) : Json(nullptr)},
              {"phone", u.Phone ? Json(*u.Phone) : Json(nullptr)},
              {"balance", u.Balance},
              {"created_at", db::FormatRFC3339(u.CreatedAt)}};
}

// The payload's tier id as typed (0 for none): 2.7 is refused, never read as tier 2.
std::int64_t payloadTierID(const Json& payload) {
  // An absent key, a payload that is no object and an id that staffID reads as none all give 0, so
  // callers only compare with 0.
  if (!payload.is_object() || !payload.contains("agent_tier_id")) return 0;
  return staffID(payload["agent_tier_id"], "agent_tier_id").value_or(0);
}

// The payload's tier id, which must be above 0 and name an enabled tier.
std::int64_t requiredTierID(const Service& s, const Json& payload) {
  const std::int64_t tierID = payloadTierID(payload);
  if (tierID <= 0) throw HTTPError(400, kChooseTier);
  s.requireDB();
  // This is an early refusal outside the move's transaction. The tier can still be disabled or
  // deleted before the move starts, so callers check it again inside.
  ensureAgentTier(s, tierID);
  return tierID;
}

// One administrator move on the agent row: locks the owner's account, then the row, lets `change`
// write its columns (given the row as read), keeps the membership's tier code in step when the
// tier changed and logs the move. `change` returns the action word for the log.
// An agent row is part of its owner's account: 403 with nothing written unless the caller may
// administer that account.
template <class Change>
void adminAgentMove(const Service& s, std::int64_t agentID, const AdminCaller& caller, Change&& change) {
  s.requireDB();
  s.db.Transaction([&](db::Handle tx) {
    // Helpers called with txs work on the transaction's handle; using `s` inside a move would step
    // outside the locks and the rollback.
    const Service txs = s.withDB(tx);
    // Lock order as the user editor: users, user_agents, user_memberships. An agent row never
    // changes owner, so the owner read before the lock stays right.
    auto owner = tx.QueryRow("SELECT user_id FROM user_agents WHERE id = ?", {agentID});
    if (!owner) throw HTTPError(404, kAgentMissing);
    // The role is read under the lock, so it cannot change between the permission check and the
    // commit. If the account row is missing, the role is empty and mayAdministerAccount decides on
    // that.
    auto account = tx.QueryRow("SELECT role FROM users WHERE id = ? FOR UPDATE", {owner->Get<std::int64_t>(0)});
    const std::string role = account ? account->Get<std::string>(0) : std::string();
    if (!identity::mayAdministerAccount(caller.Role, role)) throw HTTPError(403, kForbidden);
    // The first read took no lock, so the row is read again here and may be gone by now. `before`
    // is therefore the state that the change really starts from.
    auto locked = db::Find<UserAgent>(tx, "WHERE id = ? LIMIT 1 FOR UPDATE", {agentID});
    if (locked.empty()) throw HTTPError(404, kAgentMissing);
    const UserAgent& before = locked.front();
    AgentStatusLog log;
    log.Action = change(txs, before);
    // `change` writes through SQL and leaves `before` untouched. The second read gives the log its
    // other side, and supplies the tier and remark used below.
    auto after = db::FindByID<UserAgent>(tx, agentID);
    if (!after) throw HTTPError(404, kAgentMissing);
    // The membership's tier code follows the agent row on every move, also when an earlier
    // path left it behind.
    std::optional<std::string> code;
    // Without a tier, or when the tier row no longer exists, the code stays unset and the sync
    // clears the membership's tier.
    if (after->AgentTierID) {
      if (auto tier = db::FindByID<AgentTier>(tx, *after->AgentTierID)) code = tier->Code;
    }
    syncMembershipAgentTier(txs, after->UserID, code);
    log.Source = "admin";
    log.OperatorID = caller.ID;
    // The reason is the remark as it stands after the move. Review and manual actions write that
    // column; assigning a tier does not, so its log carries the remark already on the row.
    log.Reason = after->Remark;
    insertAgentStatusLog(tx, before, *after, log, db::Now());
  });
}

}  // namespace

std::string adminPayloadString(const Json& payload, std::string_view key) { return stringFromMap(payload, key); }

// An empty text counts as absent, so an empty remark is stored as null and not as "".
std::optional<std::string> adminPayloadStringPtr(const Json& payload, std::string_view key) {
  std::string t = adminPayloadString(payload, key);
  if (t.empty()) return std::nullopt;
  return t;
}

// A missing tier and a disabled one get the same 400, because `enabled` is part of the condition
// on the row.
void ensureAgentTier(const Service& s, std::int64_t tierID) {
  if (!holdRowShared(s.db, "agent_tiers", tierID, "enabled")) throw HTTPError(400, "代理档位不存在或已禁用");
}

// The query counts the agents that still point at the tier, and the callback turns that number
// into the refusal text, which suggests disabling the tier or moving the agents first.
Json AdminDeleteAgentTier(const Service& s, std::int64_t tierID) {
  return deleteUnlessHeld(s, "agent_tiers", tierID, "SELECT COUNT(*) FROM `user_agents` WHERE `agent_tier_id` = ?",
                          [](std::int64_t n) {
                            return "该代理档位仍有 " + std::to_string(n) +
                                   " 个代理在使用，请先停用该档位，或把这些代理移到其他档位后再删除";
                          });
}

// Joins the caller's transaction when there is one, as in adminAgentMove, so the tier code and the
// agent row commit or roll back together. The membership is created first if the user has none;
// otherwise the UPDATE would match no row.
void syncMembershipAgentTier(const Service& s, std::int64_t userID, const std::optional<std::string>& code) {
  joinOrBeginTransaction(s, [&](const Service& txs) {
    const UserMembership m = getOrCreateMembership(txs, userID);
    txs.db.Exec("UPDATE user_memberships SET agent_tier = ? WHERE id = ?", {code, m.ID});
  });
}

// Loads all users and all tiers of the page with one query each and joins them in memory, so the
// number of queries does not grow with the number of agents.
Json adminAgentItems(const Service& s, const std::vector<UserAgent>& agents) {
  std::vector<db::Value> userIDs, tierIDs;
  for (const UserAgent& a : agents) {
    userIDs.emplace_back(a.UserID);
    if (a.AgentTierID) tierIDs.emplace_back(*a.AgentTierID);
  }
  std::map<std::int64_t, UserAccount> users;
  std::map<std::int64_t, AgentTier> tiers;
  // "IN ()" is not valid SQL, so an empty id list must skip the query.
  if (!userIDs.empty()) {
    for (auto& u : db::Find<UserAccount>(s.db, "WHERE id IN (" + inPlaceholders(userIDs.size()) + ")", userIDs)) {
      users.emplace(u.ID, std::move(u));
    }
  }
  if (!tierIDs.empty()) {
    for (auto& t : db::Find<AgentTier>(s.db, "WHERE id IN (" + inPlaceholders(tierIDs.size()) + ")", tierIDs)) {
      tiers.emplace(t.ID, std::move(t));
    }
  }
  Json items = Json::array();
  for (const UserAgent& a : agents) {
    Json item = *mapFromJSON(a);
    auto u = users.find(a.UserID);
    item["user"] = u == users.end() ? Json(nullptr) : adminAgentUserMap(u->second);
    // An agent without a tier and one whose tier row is gone both end at tiers.end() and show a
    // null agent_tier; the agent itself stays in the list.
    auto t = a.AgentTierID ? tiers.find(*a.AgentTierID) : tiers.end();
    item["agent_tier"] = t == tiers.end() ? Json(nullptr) : *mapFromJSON(t->second);
    items.push_back(std::move(item));
  }
  return items;
}

Json AdminListAgents(const Service& s, const AdminAgentListQuery& q) {
  s.requireDB();
  const int limit = q.Limit <= 0 ? 20 : q.Limit;
  std::string from = " FROM user_agents";
  std::vector<std::string> where;
  db::Params params;
  if (!q.FilterStatus.empty()) {
    where.push_back("user_agents.status = ?");
    params.emplace_back(q.FilterStatus);
  }
  if (!q.Keyword.empty()) {
    // The join is added only when the keyword needs user columns. LEFT JOIN keeps agents whose
    // account row is missing, so they can still match by invite code or applied tier.
    from += " LEFT JOIN users ON users.id = user_agents.user_id";
    where.push_back(
        "(user_agents.invite_code LIKE ? OR user_agents.apply_tier LIKE ? OR users.username LIKE ? OR "
        "users.email LIKE ? OR users.phone LIKE ? OR users.nickname LIKE ?)");
    const std::string like = "%" + q.Keyword + "%";
    // One copy of the pattern for each LIKE above; the 6 must change along with the number of
    // placeholders.
    for (int i = 0; i < 6; ++i) params.emplace_back(like);
  }
  std::string tail;
  // Status and keyword together give " WHERE a AND b"; without filters the tail stays empty.
  for (std::size_t i = 0; i < where.size(); ++i) tail += (i ? " AND " : " WHERE ") + where[i];
  auto total = s.db.QueryRow("SELECT COUNT(*)" + from + tail, params);
  // The count takes only the filter values. The page query takes a copy with limit and offset at
  // the end, in the order of its placeholders.
  db::Params page = params;
  page.emplace_back(limit);
  page.emplace_back(q.Offset);
  // Columns carry the table name because the joined users table also has an `id`, which would be
  // ambiguous.
  db::Rows rows = s.db.Query("SELECT " + db::SelectList<UserAgent>("user_agents") + from + tail +
                                 " ORDER BY user_agents.id DESC LIMIT ? OFFSET ?",
                             page);
  std::vector<UserAgent> agents;
  for (const db::Row& r : rows) agents.push_back(db::ScanRow<UserAgent>(r));
  return Json{{"items", adminAgentItems(s, agents)},
              {"total", total ? total->Get<std::int64_t>(0) : 0},
              {"limit", limit},
              {"offset", q.Offset}};
}

Json AdminGetAgent(const Service& s, std::int64_t agentID) {
  s.requireDB();
  auto agent = db::FindByID<UserAgent>(s.db, agentID);
  if (!agent) throw HTTPError(404, kAgentMissing);
  // Goes through the list builder with a single agent, so detail and list entries share one shape.
  Json item = adminAgentItems(s, {*agent}).at(0);
  for (const char* key : {"tickets", "evaluation_logs", "status_logs", "risk_events"}) item[key] = Json::array();
  return item;
}

Json AdminReviewAgent(const Service& s, std::int64_t agentID, const Json& payload, const AdminCaller& caller) {
  std::string action = ToLowerASCII(adminPayloadString(payload, "action"));
  // The status is consulted only when no action was sent: {"status": "approved"} acts as
  // "approve". An unknown action is not replaced by the status and ends in the 400 below.
  if (action.empty()) {
    const std::string status = ToLowerASCII(adminPayloadString(payload, "status"));
    if (status == "active" || status == "approved") action = "approve";
    else if (status == "rejected") action = "reject";
  }
  const auto remark = adminPayloadStringPtr(payload, "remark");
  if (action == "reject") {
    std::string reason = adminPayloadString(payload, "reject_reason");
    // The remark serves as the reason when reject_reason is empty; a rejection with neither is
    // refused before any lock is taken.
    if (reason.empty()) reason = remark.value_or("");
    if (reason.empty()) throw HTTPError(400, "请填写拒绝原因");
    adminAgentMove(s, agentID, caller, [&](const Service& txs, const UserAgent&) {
      db::UpdateColumns<UserAgent>(txs.db, agentID,
                                   {{"status", db::Value("rejected")},
                                    {"reject_reason", db::Value(reason)},
                                    {"review_message", db::Value(reason)},
                                    {"remark", db::Value(remark)}});
      return std::string("review_reject");
    });
  } else if (action == "approve") {
    // Approval needs a tier in the payload even when the agent already has one.
    const std::int64_t tierID = requiredTierID(s, payload);
    adminAgentMove(s, agentID, caller, [&](const Service& txs, const UserAgent&) {
      // Repeats the check of requiredTierID within the transaction that writes the tier id.
      ensureAgentTier(txs, tierID);
      const db::Time now = db::Now();
      // Clears the reason of an earlier rejection. An absent remark is written as null, so it
      // replaces an older remark and review message.
      db::UpdateColumns<UserAgent>(txs.db, agentID,
                                   {{"status", db::Value("active")},
                                    {"agent_tier_id", db::Value(tierID)},
                                    {"reject_reason", db::Value(nullptr)},
                                    {"approved_at", db::Value(now)},
                                    {"approved_by", db::Value(caller.ID)},
                                    {"remark", db::Value(remark)},
                                    {"review_message", db::Value(remark)}});
      return std::string("review_approve");
    });
  } else {
    throw HTTPError(400, "不支持的代理审核动作");
  }
  return AdminGetAgent(s, agentID);
}

Json AdminAssignAgentTier(const Service& s, std::int64_t agentID, const Json& payload, const AdminCaller& caller) {
  const std::int64_t tierID = requiredTierID(s, payload);
  adminAgentMove(s, agentID, caller, [&](const Service& txs, const UserAgent&) {
    ensureAgentTier(txs, tierID);
    // Only the tier column changes; assigning a tier does not activate a pending or locked agent.
    db::UpdateColumns<UserAgent>(txs.db, agentID, {{"agent_tier_id", db::Value(tierID)}});
    return std::string("assign_tier");
  });
  return AdminGetAgent(s, agentID);
}

Json AdminAgentManualAction(const Service& s, std::int64_t agentID, const Json& payload, const AdminCaller& caller) {
  const std::string action = ToLowerASCII(adminPayloadString(payload, "action"));
  const std::string reason = adminPayloadString(payload, "reason");
  // The reason is mandatory because it becomes the row's remark, which adminAgentMove copies into
  // the status log.
  if (reason.empty()) throw HTTPError(400, "请填写调整原因");
  // Checked up front, so the chain of branches below needs no final else. "assign_tier" has no
  // branch there, since its only change beyond the remark is the tier column.
  static const std::set<std::string, std::less<>> kActions{"lock", "reject", "observe", "restore", "assign_tier"};
  if (!kActions.contains(action)) throw HTTPError(400, "不支持的代理人工动作");
  const std::int64_t tierID = payloadTierID(payload);
  if (action == "assign_tier" && tierID <= 0) throw HTTPError(400, kChooseTier);
  s.requireDB();
  // Other actions may carry a tier too: "restore" with agent_tier_id 3 reactivates the agent and
  // moves it to tier 3 in one step. Without a tier id the current tier stays.
  if (tierID > 0) ensureAgentTier(s, tierID);

  adminAgentMove(s, agentID, caller, [&](const Service& txs, const UserAgent&) {
    const db::Time now = db::Now();
    db::Assignments set{{"remark", db::Value(reason)}};
    if (action == "lock") {
      set.insert(set.end(), {{"status", db::Value("risk_locked")},
                             {"risk_locked_at", db::Value(now)},
                             {"risk_reason", db::Value(reason)}});
    } else if (action == "reject") {
      set.insert(set.end(), {{"status", db::Value("rejected")},
                             {"reject_reason", db::Value(reason)},
                             {"review_message", db::Value(reason)}});
    } else if (action == "observe") {
      set.insert(set.end(), {{"status", db::Value("observing")}, {"observe_started_at", db::Value(now)}});
    } else if (action == "restore") {
      // Empties the two risk columns that "lock" fills.
      set.insert(set.end(), {{"status", db::Value("active")},
                             {"risk_locked_at", db::Value(nullptr)},
                             {"risk_reason", db::Value(nullptr)}});
    }
    if (tierID > 0) {
      ensureAgentTier(txs, tierID);
      set.emplace_back("agent_tier_id", db::Value(tierID));
    }
    db::UpdateColumns<UserAgent>(txs.db, agentID, set);
    // The log gets the action with a prefix, such as "manual_lock", which keeps it apart from the
    // review and plain tier moves.
    return "manual_" + action;
  });
  return AdminGetAgent(s, agentID);
}

// Changes nothing: the evaluation part is a fixed "none". A missing agent still gives the 404 of
// AdminGetAgent.
Json AdminEvaluateAgent(const Service& s, std::int64_t agentID) {
  return Json{{"agent", AdminGetAgent(s, agentID)},
              {"evaluation", Json{{"action", "none"}, {"reason", "当前版本仅完成数据汇总，未触发自动调整"}}}};
}

Json AdminListAgentSettlements(const Service& s, const AdminAgentSettlementQuery& q) {
  s.requireDB();
  PreparedQuery pq;
  pq.from = "`agent_settlements`";
  pq.order = "`id` DESC";
  // Adds a condition and its value together, so placeholders and parameters stay in the same
  // order.
  auto add = [&](const char* cond, db::Value v) {
    pq.where.emplace_back(cond);
    pq.params.push_back(std::move(v));
  };
  if (!q.Status.empty()) add("`status` = ?", db::Value(q.Status));
  if (!q.SettlementType.empty()) add("`settlement_type` = ?", db::Value(q.SettlementType));
  if (q.UserID) add("`user_id` = ?", db::Value(*q.UserID));
  if (q.OrderID) add("`order_id` = ?", db::Value(*q.OrderID));
  AdminListQuery lq;
  lq.Limit = q.Limit <= 0 ? 50 : q.Limit;
  lq.Offset = q.Offset;
  Json page = adminPage<AgentSettlement>(s.db, pq, lq, [](const AgentSettlement& st) { return *mapFromJSON(st); });
  // The status in words needs the earners' agent statuses: one IN query for the page.
  std::vector<db::Value> earners;
  for (const Json& item : page["items"]) earners.emplace_back(item.value("user_id", std::int64_t{0}));
  std::map<std::int64_t, std::string> agentStatus;
  if (!earners.empty()) {
    const std::string where = "WHERE user_id IN (" + inPlaceholders(earners.size()) + ") ORDER BY id DESC";
    for (const UserAgent& a : db::Find<UserAgent>(s.db, where, earners)) {
      agentStatus[a.UserID] = a.Status;
    }
  }
  for (Json& item : page["items"]) {
    // Rebuilt from the page's JSON with just these three fields; the others keep their defaults,
    // so settlementStatusText must not depend on them here.
    AgentSettlement st;
    st.UserID = item.value("user_id", std::int64_t{0});
    st.Status = item.value("status", std::string());
    st.SettlementType = item.value("settlement_type", std::string());
    auto it = agentStatus.find(st.UserID);
    // An earner without an agent row is passed as "no status", which differs from an empty status
    // text.
    item["status_text"] = settlementStatusText(
        st, it == agentStatus.end() ? std::nullopt : std::optional<std::string_view>(it->second));
  }
  return page;
}

Json AdminAffiliateReport(const Service& s) {
  s.requireDB();
  // A failing query, a missing row and a NULL all count as 0, so one broken figure does not take
  // down the report. A 0 is therefore no proof that there is no data.
  auto figure = [&](const char* sql) -> std::int64_t {
    try {
      auto row = s.db.QueryRow(sql);
      return row && !row->IsNull(0) ? row->Get<std::int64_t>(0) : 0;
    } catch (const std::exception&) {
      return 0;
    }
  };
  // The revenue query casts because SUM over integers is a DECIMAL in MySQL while figure reads a
  // 64-bit integer; COALESCE covers the case without settled rows.
  return Json{{"summary",
               Json{{"clicks", 0},
                    {"unique_ips", 0},
                    {"registrations", figure("SELECT COUNT(*) FROM user_agents")},
                    {"paid_orders", figure("SELECT COUNT(*) FROM agent_settlements")},
                    {"revenue", figure("SELECT CAST(COALESCE(SUM(delta_amount), 0) AS SIGNED) FROM agent_settlements "
                                       "WHERE status = 'settled'")},
                    {"register_rate_bps", 0},
                    {"order_rate_bps", 0}}},
              {"channels", Json::array()},
              {"recent_clicks", Json::array()}};
}

// ---- tier editor ----

namespace {

// Columns a tier payload may carry, and the range each integer column must keep.
struct TierColumnRule {
  // `range` is looked at only when this is true; other columns just have to be a scalar or null.
  bool integer = false;
  IntRange range = kNonNegativeRange;
};

// This is an allow-list: a payload key without an entry makes the whole save fail, so a new tier
// column must be added here before the editor can send it. sort_order takes the default range,
// rates take the basis-point range and limits must not be negative.
const std::map<std::string, TierColumnRule, std::less<>>& tierColumnRules() {
  static const std::map<std::string, TierColumnRule, std::less<>> rules{
      {"name", {}},
      {"code", {}},
      {"description", {}},
      {"enabled", {}},
      {"auto_downgrade_enabled", {}},
      {"created_at", {}},
      {"updated_at", {}},
      {"sort_order", {true, IntRange{}}},
      {"cost_rate", {true, kRateBpsRange}},
      {"max_refund_rate_bps", {true, kRateBpsRange}},
      {"max_coupon_discount_rate", {true, kRateBpsRange}},
      {"min_member_level", {true, kNonNegativeRange}},
      {"min_total_spend", {true, kNonNegativeRange}},
      {"monthly_sales_required", {true, kNonNegativeRange}},
      {"monthly_active_customers_required", {true, kNonNegativeRange}},
      {"max_monthly_subsidy_cents", {true, kNonNegativeRange}},
      {"min_balance_for_subsidy_cents", {true, kNonNegativeRange}},
      {"observe_days", {true, kNonNegativeRange}},
      {"freeze_days", {true, kNonNegativeRange}},
      {"max_monthly_coupon_count", {true, kNonNegativeRange}},
  };
  return rules;
}

}  // namespace

Json AdminSaveAgentTier(const Service& s, std::int64_t id, const Json& payload) {
  s.requireDB();
  if (!payload.is_null() && !payload.is_object()) throw HTTPError(400, kBadRequest);
  Json clean = cleanRawPayload(payload);
  // The `id` argument picks the row. An id left in the payload would be refused by the loop below
  // as an unknown column.
  clean.erase("id");
  const auto& rules = tierColumnRules();
  for (auto& [key, value] : clean.items()) {
    auto rule = rules.find(key);
    if (rule == rules.end()) throw HTTPError(400, kBadRequest);
    if (value.is_array() || value.is_object()) throw HTTPError(400, kBadRequest);
    if (rule->second.integer) {
      // Read whole or refused naming the column: a rate or limit typed as text is not taken.
      if (value.is_null()) refuseStaffValue(key, "is required");
      // `value` refers into `clean`, so the checked number replaces what was typed and is what
      // gets saved.
      value = staffWholeNumberValue(value, key, rule->second.range);
    }
  }
  // Id 0 means a new tier, which must have a code. An update that leaves the code out keeps the
  // stored one, but an update that sends an empty code is refused.
  if (clean.contains("code") || id == 0) {
    const std::string code = clean.contains("code") ? stringFromMap(clean, "code") : std::string();
    if (code.empty()) throw HTTPError(400, kBadRequest);
    // Agents apply with the code and memberships name their tier by it: one tier per code.
    auto taken = s.db.QueryRow("SELECT COUNT(*) FROM agent_tiers WHERE code = ? AND id <> ?", {code, id});
    // The row's own id is left out of the count, so saving tier 5 with its code unchanged passes.
    if (taken && taken->Get<std::int64_t>(0) > 0) throw HTTPError(400, kBadRequest);
    // Stores the same text that was checked for emptiness and duplicates, not the raw payload
    // value.
    clean["code"] = code;
  }
  try {
    return AdminRawSave(s, "agent_tiers", id, clean);
  } catch (const db::Error& e) {
    // The count above and the save are separate steps, so another save can take the code in
    // between. A duplicate key then gives the same 400 as the count; other database errors go on
    // to the caller.
    if (e.IsDuplicateKey()) throw HTTPError(400, kBadRequest);
    throw;
  }
}

}  // namespace orv::commerce
