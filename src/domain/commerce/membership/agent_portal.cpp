// The customer's side of the agent programme: overview, tiers, application, bound customers,
// settlements and the invite code.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "db/error.h"
#include "db/record.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/settings_readers.h"
#include "domain/commerce/membership/agents.h"
#include "domain/commerce/membership/membership.h"
#include "domain/commerce/membership/promotion.h"
#include "domain/commerce/orders/points_ledger.h"
#include "domain/commerce/orders/settlement_release.h"

namespace orv::commerce {

namespace {

// Answers a user's requests about their own agent account: the overview, the open tiers, an
// application, bound customers, settlements and the invite code. AgentOverview collects figures
// from several sources and replaces most of those that fail with a default, so that one broken
// part does not cost the whole answer. ApplyAgent creates or updates the user's agent row and
// leaves the decision to a later step by setting it to pending. The customer list demands an
// active agent, while settlements can be read without that check.
constexpr char kEditEnabledKey[] = "promotion.invite_code_edit_enabled";

// A failed query, a missing row and a NULL all become 0, and the caller cannot tell them apart.
// That suits figures for display, not decisions.
std::int64_t countOr0(const Service& s, std::string_view sql, const db::Params& params) {
  try {
    auto row = s.db.QueryRow(sql, params);
    return row && !row->IsNull(0) ? row->Get<std::int64_t>(0) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

Json agentObject(const UserAgent& agent, const std::optional<AgentTier>& tier) {
  Json out = *mapFromJSON(agent);
  // The key is present in either case, with null when there is no tier.
  out["agent_tier"] = tier ? *mapFromJSON(*tier) : Json(nullptr);
  return out;
}

}  // namespace

void requireActiveAgent(const Service& s, std::int64_t userID) {
  s.requireDB();
  // An agent under observation counts as active here and keeps its access until the observation
  // ends in another status.
  auto row = s.db.QueryRow("SELECT COUNT(*) FROM user_agents WHERE user_id = ? AND status IN ('active', 'observing')",
                           {userID});
  if (!row || row->Get<std::int64_t>(0) == 0) throw HTTPError(403, "agent is not active");
}

Json AgentOverview(const Service& s, std::int64_t userID) {
  s.requireDB();
  // Outside any try block on purpose of order: everything below needs the account, so a failure
  // here ends the request instead of yielding a default.
  UserAccount user = userAccount(s, userID);
  std::string code;
  try {
    code = ensureInviteCode(s, user);
  } catch (const std::exception&) {
    // If a code cannot be ensured, the stored one is shown, or an empty text when there is none.
    code = std::string(TrimSpace(user.InviteCode.value_or("")));
  }

  Json agent = nullptr;
  // These stay 0 for a user without an agent row. The agent object is built before they are
  // filled, so a failed lookup of the row or its tier leaves null and zeros together.
  std::int64_t customers = 0, pendingProfit = 0, totalSales = 0, totalProfit = 0;
  try {
    if (auto row = db::FindOne<UserAgent>(s.db, "WHERE user_id = ? ORDER BY id", {userID})) {
      std::optional<AgentTier> tier;
      if (row->AgentTierID) tier = db::FindByID<AgentTier>(s.db, *row->AgentTierID);
      agent = agentObject(*row, tier);
      customers = countOr0(s, "SELECT COUNT(*) FROM agent_customers WHERE agent_user_id = ?", {userID});
      // The sum is signed, so negative entries reduce it: 500 and -120 give 380. Frozen
      // settlements count as pending too.
      pendingProfit = countOr0(s,
                               "SELECT CAST(COALESCE(SUM(delta_amount), 0) AS SIGNED) FROM agent_settlements "
                               "WHERE user_id = ? AND settlement_type = 'agent_profit' "
                               "AND status IN ('pending', 'frozen')",
                               {userID});
      totalSales = row->TotalSales;
      totalProfit = row->TotalProfit;
    }
  } catch (const std::exception&) {
    agent = nullptr;
  }

  UserMembership membership;
  try {
    membership = getOrCreateMembership(s, userID);
  } catch (const std::exception&) {
    // A default membership lets the rest of the answer be built; the points below are then read
    // from it.
    membership = UserMembership{};
  }
  const std::int64_t limit = inviteCodeChangeLimit(user);
  std::int64_t commission = 0;
  try {
    commission = membershipCommissionRate(s, membership);
  } catch (const std::exception&) {
  }
  // The remaining changes are floored at 0: a limit of 3 with 5 changes already made gives 0, not
  // -2.
  return Json{{"agent", std::move(agent)},
              {"customer_count", customers},
              {"pending_profit", pendingProfit},
              {"total_sales", totalSales},
              {"total_profit", totalProfit},
              {"invite_code", code},
              {"invite_code_edit_enabled", settingBool(s, kEditEnabledKey, true)},
              {"invite_code_change_count", user.InviteCodeChangeCount},
              {"invite_code_change_limit", limit},
              {"invite_code_change_remaining", std::max<std::int64_t>(limit - user.InviteCodeChangeCount, 0)},
              {"member_commission_rate", commission},
              {"available_points", membership.AvailablePoints},
              {"total_points", membership.TotalPoints}};
}

Json ListAgentTiers(const Service& s) {
  s.requireDB();
  // The id settles the order of tiers that share a sort order, so the list does not shift between
  // calls.
  return mapFromList(db::Find<AgentTier>(s.db, "WHERE enabled = ? ORDER BY sort_order ASC, id ASC", {true}));
}

Json ApplyAgent(const Service& s, std::int64_t userID, const AgentApplyRequest& req) {
  s.requireDB();
  const std::string code(TrimSpace(req.Tier));
  std::optional<AgentTier> tier;
  try {
    // A failed lookup leaves the tier empty and so gets the same 400 answer as an unknown or
    // disabled code.
    tier = db::FindOne<AgentTier>(s.db, "WHERE code = ? AND enabled = ?", {code, true});
  } catch (const std::exception&) {
  }
  if (!tier) throw HTTPError(400, "agent tier does not exist");
  const UserMembership membership = getOrCreateMembership(s, userID);
  // Checked before any write to the agent row, so a refused application leaves an existing one
  // untouched.
  if (membershipLevel(s, membership) < tier->MinMemberLevel) throw HTTPError(403, "member level is not enough");

  const db::Time now = db::Now();
  auto updateExisting = [&](const UserAgent& row) {
    // A risk lock is lifted only by an administrator; an application must not turn it into a
    // pending review. The status is re-checked by the statement itself.
    if (row.Status == "risk_locked") throw HTTPError(400, "agent is risk locked");
    // COALESCE keeps the earlier reason and channels when the request brings none. The status
    // condition covers a risk lock set between reading the row and this statement.
    const auto changed = s.db.Exec(
        "UPDATE user_agents SET status = 'pending', apply_tier = ?, apply_reason = COALESCE(?, apply_reason), "
        "apply_channels = COALESCE(?, apply_channels), updated_at = ? WHERE id = ? AND status <> 'risk_locked'",
        {code, req.Reason, req.Channels, now, row.ID});
    // No affected row does not prove a risk lock by itself, so the row is read again and only an
    // actual lock is refused.
    if (changed.affected_rows == 0) {
      auto again = db::FindByID<UserAgent>(s.db, row.ID);
      if (again && again->Status == "risk_locked") throw HTTPError(400, "agent is risk locked");
    }
  };

  std::optional<UserAgent> row = db::FindOne<UserAgent>(s.db, "WHERE user_id = ? ORDER BY id", {userID});
  if (row) {
    updateExisting(*row);
  } else {
    UserAgent fresh;
    fresh.UserID = userID;
    fresh.Status = "pending";
    fresh.ApplyTier = code;
    fresh.ApplyReason = req.Reason;
    fresh.ApplyChannels = req.Channels;
    fresh.CreatedAt = now;
    fresh.UpdatedAt = now;
    try {
      db::Insert(s.db, fresh);
    } catch (const db::Error& e) {
      // user_id is unique: a concurrent first application (or an administrator) made the row.
      if (!e.IsDuplicateKey()) throw;
      // The row that won the race is treated like one found at the start, including the check for
      // a risk lock. If it cannot be found, the original database error is passed on.
      row = db::FindOne<UserAgent>(s.db, "WHERE user_id = ? ORDER BY id", {userID});
      if (!row) throw;
      updateExisting(*row);
    }
  }
  // Read back so that the answer shows what is stored, whichever path wrote it. No tier is
  // attached; the requested code is in the row's own apply_tier.
  auto saved = db::FindOne<UserAgent>(s.db, "WHERE user_id = ? ORDER BY id", {userID});
  if (!saved) throw HTTPError(500, "服务异常，请稍后重试");
  return agentObject(*saved, std::nullopt);
}

Json ListAgentCustomers(const Service& s, std::int64_t userID, int limit, int offset) {
  requireActiveAgent(s, userID);
  // Shared by the count and the page, so both cover the same rows. The inner join leaves out
  // bindings whose user does not exist.
  const std::string from =
      " FROM agent_customers AS ac JOIN users u ON u.id = ac.customer_user_id WHERE ac.agent_user_id = ?";
  auto total = s.db.QueryRow("SELECT COUNT(*)" + from, {userID});
  auto rows = rawRows(s.db,
                      "SELECT ac.*, u.id AS customer_id, u.username AS customer_username, "
                      "u.nickname AS customer_nickname, u.email AS customer_email, u.phone AS customer_phone, "
                      "u.balance AS customer_balance, u.created_at AS customer_created_at" +
                          from + " ORDER BY ac.id DESC LIMIT ? OFFSET ?",
                      {userID, limit, offset});
  Json items = Json::array();
  for (Json& row : rows) {
    Json customer = Json::object();
    // Moves the prefixed columns into a nested object. The prefix keeps the user's id apart from
    // the binding's own id in `ac.*`, and this list has to match the aliases in the query.
    for (const char* key : {"id", "username", "nickname", "email", "phone", "balance", "created_at"}) {
      const std::string prefixed = std::string("customer_") + key;
      customer[key] = row[prefixed];
      row.erase(prefixed);
    }
    row["customer"] = std::move(customer);
    items.push_back(std::move(row));
  }
  return Json{{"items", std::move(items)}, {"total", total ? total->Get<std::int64_t>(0) : 0}};
}

Json ListAgentSettlements(const Service& s, std::int64_t userID, int limit, int offset) {
  s.requireDB();
  auto total = s.db.QueryRow("SELECT COUNT(*) FROM agent_settlements WHERE user_id = ?", {userID});
  auto rows = db::Find<AgentSettlement>(s.db, "WHERE user_id = ? ORDER BY id DESC LIMIT ? OFFSET ?",
                                        {userID, limit, offset});
  // Read once for the whole page, since each status text depends on the agent's status as well as
  // on the settlement. It stays empty for a user without an agent row.
  auto agent = s.db.QueryRow("SELECT status FROM user_agents WHERE user_id = ? ORDER BY id LIMIT 1", {userID});
  const std::optional<std::string> agentStatus = agent ? agent->GetOpt<std::string>(0) : std::nullopt;
  Json items = Json::array();
  for (const AgentSettlement& st : rows) {
    Json item = *mapFromJSON(st);
    item["status_text"] = settlementStatusText(st, agentStatus);
    items.push_back(std::move(item));
  }
  return Json{{"items", std::move(items)}, {"total", total ? total->Get<std::int64_t>(0) : 0}};
}

Json AgentInviteCode(const Service& s, std::int64_t userID) {
  const Json overview = PromotionOverview(s, userID);
  Json out = Json::object();
  for (const char* key : {"invite_code", "invite_link", "register_link"}) {
    // A key the overview lacks becomes null, so the answer has all three keys in any case.
    out[key] = overview.contains(key) ? overview[key] : Json(nullptr);
  }
  return out;
}

}  // namespace orv::commerce
