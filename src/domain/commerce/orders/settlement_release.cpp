#include "domain/commerce/orders/settlement_release.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "db/record.h"
#include "db/row_locks.h"
#include "domain/commerce/core/balance_ledger.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/interfaces.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/settings_readers.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/notify/writer.h"
#include "domain/commerce/orders/points_ledger.h"
#include "domain/commerce/orders/settlements.h"
#include "domain/commerce/upstream/outbox.h"
#include "http/json_body.h"

namespace orv::commerce {

namespace {

constexpr std::int64_t kDefaultFreezeDays = 3;
constexpr std::int64_t kDefaultReleaseBatch = 100;
constexpr char kOpenSettlements[] = "status IN ('pending', 'frozen')";
constexpr std::size_t kFailureRemarkBytes = 500;

std::string payoutRemark(std::string_view type, const AgentSettlement& st, std::int64_t points) {
  return std::string(type) + " order " + st.OrderNo + " settled: " + std::to_string(st.DeltaAmount) + " cents -> " +
         std::to_string(points) + " points";
}

// The window a hold lasts: the full-refund window, 3 days when it is set to 0 or less.
std::int64_t holdDays(std::int64_t freezeDays) { return freezeDays > 0 ? freezeDays : kDefaultFreezeDays; }

// Whether a server the order bought is still being created. Until it is delivered its share can
// be given back in full (never delivered, or its creation failing), window or not.
std::string serverInCreationOfOrderSQL(std::string_view orderIDColumn) {
  return "EXISTS (SELECT 1 FROM `instances` i WHERE i.`order_id` = " + std::string(orderIDColumn) +
         " AND i.`status` IN ('provisioning', 'pending'))";
}

bool orderHasServerInCreation(const db::Handle& h, std::int64_t orderID) {
  return h.QueryRow("SELECT 1 FROM `orders` o WHERE o.`id` = ? AND " + serverInCreationOfOrderSQL("o.`id`"), {orderID})
      .has_value();
}

// The order ids due for release, oldest order first. A `paid` order is due once its full-refund
// window as now set has ended (created at or before `windowEndedBy`), and also once a stored
// frozen_until has passed, so that SettleOrder looks at it again (a window widened since keeps it
// frozen and moves frozen_until on). Grouped by order so that the ordering column is an aggregate
// of each group. Earnings held for a locked or pending agent are not due, nor those of an order
// whose paid step is undecided or whose server is still being created: they would otherwise come
// first in every run and crowd out the orders that can be paid. An order closed while its agent
// was locked is due only for the earnings held on it.
std::vector<std::int64_t> dueOrderIDs(const Service& s, db::Time now, db::Time windowEndedBy, std::int64_t limit) {
  db::Rows rows = s.db.Query(
      "SELECT st.order_id FROM agent_settlements st JOIN orders o ON o.id = st.order_id "
      "WHERE st.status = 'frozen' AND ((o.status = 'paid' AND (o.created_at <= ? OR st.frozen_until <= ?) AND NOT " +
          undecidedPaidStepOfPaidOrderSQL("st.order_id") + " AND NOT " + serverInCreationOfOrderSQL("st.order_id") +
          ") OR (st.remark = ? AND st.frozen_until <= ?)) "
      "AND (st.settlement_type = 'agent_subsidy' OR NOT EXISTS (SELECT 1 FROM user_agents "
      "ua WHERE ua.user_id = st.user_id AND ua.status IN ('risk_locked', 'pending'))) "
      "GROUP BY st.order_id ORDER BY MIN(o.created_at), st.order_id LIMIT ?",
      {windowEndedBy, now, std::string(kSettlementHeldRemark), now, limit});
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const db::Row& r : rows) ids.push_back(r.Get<std::int64_t>(0));
  return ids;
}

Json summaryJSON(const SettlementReleaseSummary& sum) {
  Json j{{"orders", sum.Orders}, {"settlements", sum.Settlements}};
  if (!sum.Failures.empty()) {
    Json failures = Json::array();
    for (const SettlementReleaseFailure& f : sum.Failures) failures.push_back({{"order_id", f.OrderID}, {"error", f.Reason}});
    j["failures"] = std::move(failures);
  }
  return j;
}

// The reason stays on the order's open settlements until a later run pays them out. Held earnings
// keep their remark: on a closed order it is what makes them due.
void recordReleaseFailure(const Service& s, std::int64_t orderID, const std::string& reason) {
  if (s.logger) s.logger->Warn("settlement release failed", {{"order_id", orderID}, {"error", reason}});
  try {
    s.db.Exec(std::string("UPDATE agent_settlements SET remark = ?, updated_at = ? WHERE order_id = ? AND "
                          "(remark IS NULL OR remark <> ?) AND ") +
                  kOpenSettlements,
              {cutUTF8("结算失败：" + reason, kFailureRemarkBytes), db::Now(), orderID,
               std::string(kSettlementHeldRemark)});
  } catch (const std::exception& e) {
    if (s.logger) s.logger->Warn("settlement release failure not recorded", {{"order_id", orderID}, {"error", e.what()}});
  }
}

enum class EarnerStanding { Pay, Hold, Reverse };

// Whether the earner of `st` may be paid now. A risk-locked agent's earnings (and a pending one's,
// under review) wait; a rejected agent's agent profit is cancelled. A subsidy is what the agent
// owes for a discount the customer kept, so it is charged whatever the agent's status; member
// commissions are member earnings and a rejection of the agent standing does not touch them.
// Locks the earner's agent row, after the settlements as every payout does.
EarnerStanding earnerStanding(const Service& s, const AgentSettlement& st) {
  // Paid out before (only the status was left behind) or a charge: nothing to hold back.
  if (st.PointLogID || st.SettlementType == kSettlementAgentSubsidy) return EarnerStanding::Pay;
  auto agent = lockUserAgent(s.db, st.UserID);
  if (!agent) return EarnerStanding::Pay;
  if (agentHoldsEarnings(agent->Status)) return EarnerStanding::Hold;
  if (agent->Status == "rejected" && st.SettlementType == kSettlementAgentProfit) return EarnerStanding::Reverse;
  return EarnerStanding::Pay;
}

}  // namespace

bool agentHoldsEarnings(std::string_view agentStatus) {
  return agentStatus == "risk_locked" || agentStatus == "pending";
}

std::string settlementStatusText(const AgentSettlement& st, std::optional<std::string_view> earnerAgentStatus) {
  const bool open = st.Status == "pending" || st.Status == "frozen";
  if (open && st.SettlementType != kSettlementAgentSubsidy && earnerAgentStatus) {
    if (*earnerAgentStatus == "risk_locked") return "代理权益已冻结，收益暂停发放，恢复后发放";
    if (*earnerAgentStatus == "pending") return "代理资格审核中，收益暂停发放，审核通过后发放";
    if (*earnerAgentStatus == "rejected" && st.SettlementType == kSettlementAgentProfit) {
      return "代理资格已被拒绝，收益将被撤销";
    }
  }
  if (st.Status == "pending") return "待结算";
  if (st.Status == "frozen") return "冻结中，到期后发放";
  if (st.Status == "settled") return "已结算";
  if (st.Status == "reversed") return "已撤销";
  return st.Status;
}

std::int64_t settlementFreezeDays(const Service& s) {
  if (!s.db) return kDefaultFreezeDays;
  std::optional<db::JSONRaw> stored;
  try {
    auto row = db::FindOne<SystemSetting>(s.db, "WHERE `key` = ? ORDER BY `id`", {std::string("refund.full_refund_days")});
    if (row) stored = row->Value;
  } catch (const std::exception&) {
    return kDefaultFreezeDays;
  }
  if (!stored) return kDefaultFreezeDays;
  // A stored null is "no value", not 0 days.
  if (http::ParseJSONOrDiscarded<Json>(stored->bytes()).is_null()) return kDefaultFreezeDays;
  return settingInt(*stored, kDefaultFreezeDays);
}

db::Time settlementReleaseAt(db::Time createdAt, std::int64_t freezeDays) {
  const db::Time start = createdAt == db::Time{} ? db::Now() : createdAt;
  return start + std::chrono::days(holdDays(freezeDays));
}

bool withinFullRefundWindow(db::Time createdAt, db::Time now, std::int64_t days) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - createdAt).count();
  // Compared in 128 bits: a huge day count stays a huge window.
  return static_cast<__int128>(elapsed) <= static_cast<__int128>(days) * 86400;
}

void FreezeOrderSettlements(const Service& s, std::int64_t orderID) {
  joinOrBeginTransaction(s, [&](const Service& txs) {
    const db::Handle& h = txs.db;
    if (!lockOwnerOf(h, OwnedRow::Order, orderID)) return;
    std::vector<Order> locked = db::Find<Order>(h, "WHERE id = ? LIMIT 1 FOR UPDATE", {orderID});
    const std::optional<Order> order = locked.empty() ? std::nullopt : std::optional<Order>(locked.front());
    if (!order || order->Status != "paid") return;
    auto open = h.QueryRow(std::string("SELECT COUNT(*) FROM agent_settlements WHERE order_id = ? AND ") +
                               kOpenSettlements,
                           {orderID});
    if (!open || open->Get<std::int64_t>(0) == 0) return;

    const db::Time releaseAt = settlementReleaseAt(order->CreatedAt, settlementFreezeDays(txs));
    h.Exec(std::string("UPDATE agent_settlements SET status = 'frozen', frozen_until = ?, remark = ?, updated_at = ? "
                       "WHERE order_id = ? AND ") +
               kOpenSettlements,
           {releaseAt, std::string(kSettlementFreezeRemark), db::Now(), orderID});
    db::UpdateColumns<Order>(h, orderID, {{"settlement_status", db::Value("frozen")}});
  });
}

std::int64_t SettleOrder(const Service& s, std::int64_t orderID, bool force) {
  s.requireDB();
  // On its own (the release task) a deadlock victim runs once more.
  return retryOnDeadlockWhenOnItsOwn(s.db, [&] {
    return transactionReadCommitted(s.db, [&](db::Handle tx) -> std::int64_t {
      const Service txs = s.withDB(tx);
      // The order's customer first, as the refunds that reverse these settlements lock them.
      lockOwnerOf(tx, OwnedRow::Order, orderID);
      std::vector<Order> orders = db::Find<Order>(tx, "WHERE id = ? LIMIT 1 FOR UPDATE", {orderID});
      if (orders.empty()) return 0;
      if (orders.front().Status == "paid") return settleOpenSettlements(txs, orders.front(), force);
      // A closed order keeps only the earnings held for its agent when it closed.
      // Locked by id under the order's lock (a locking read of this WHERE could run through the
      // status index and lock other orders' settlements).
      std::vector<AgentSettlement> held = db::FindLockedByID<AgentSettlement>(
          tx, std::string("order_id = ? AND remark = ? AND ") + kOpenSettlements,
          {orderID, std::string(kSettlementHeldRemark)});
      return settleSettlements(txs, orders.front(), held, true);
    });
  });
}

std::int64_t settleOpenSettlements(const Service& s, const Order& order, bool force) {
  // Locked by id under the order's lock, never through the status index.
  std::vector<AgentSettlement> open =
      db::FindLockedByID<AgentSettlement>(s.db, std::string("order_id = ? AND ") + kOpenSettlements, {order.ID});
  return settleSettlements(s, order, open, force);
}

std::int64_t settleSettlements(const Service& s, const Order& order, std::vector<AgentSettlement>& open, bool force) {
  const db::Handle& tx = s.db;
  if (open.empty()) return 0;

  const db::Time now = db::Now();
  // The window as set now, not as it was when the rows were frozen.
  const std::int64_t days = holdDays(settlementFreezeDays(s));
  const db::Time releaseAt = settlementReleaseAt(order.CreatedAt, days);
  // Also while a paid step of the order is undecided or one of its servers is still being created:
  // given back as not delivered, what it bought would take back what was paid out of it.
  const bool freeze = !force && (withinFullRefundWindow(order.CreatedAt == db::Time{} ? now : order.CreatedAt, now, days) ||
                                 paidOrderHasUndecidedStep(tx, order.ID) || orderHasServerInCreation(tx, order.ID));
  std::int64_t settled = 0, held = 0, reversed = 0;
  for (AgentSettlement& st : open) {
    st.PointsAmount = maxInt(st.DeltaAmount, 0) * 10;
    if (freeze) {
      st.Status = "frozen";
      st.FrozenUntil = releaseAt;
      st.Remark = std::string(kSettlementFreezeRemark);
      db::Update(tx, st);
      continue;
    }
    switch (earnerStanding(s, st)) {
      case EarnerStanding::Hold:
        // Stays frozen and due: the first run after the agent is restored pays it.
        st.Status = "frozen";
        if (!st.FrozenUntil || *st.FrozenUntil > now) st.FrozenUntil = now;
        st.Remark = std::string(kSettlementHeldRemark);
        db::Update(tx, st);
        ++held;
        continue;
      case EarnerStanding::Reverse:
        // Nothing of it was paid: no balance, points or log to take back.
        st.Status = "reversed";
        st.ReversedAt = now;
        st.Remark = std::string(kSettlementRejectedRemark);
        db::Update(tx, st);
        ++reversed;
        continue;
      case EarnerStanding::Pay:
        break;
    }
    settleOneSettlement(s, order, st, now);
    ++settled;
  }
  const char* status = freeze || held > 0 ? "frozen" : settled == 0 && reversed > 0 ? "reversed" : "settled";
  db::UpdateColumns<Order>(tx, order.ID, {{"settlement_status", db::Value(status)}});
  return settled;
}

void settleOneSettlement(const Service& s, const Order& order, AgentSettlement& st, db::Time now) {
  if (st.SettlementType == kSettlementAgentSubsidy) {
    chargeAgentSubsidy(s, order, st, now);
    return;
  }
  st.Status = "settled";
  st.SettledAt = now;
  if (st.DeltaAmount <= 0) {
    st.Remark = "非正向收益，无积分发放";
    db::Update(s.db, st);
    return;
  }
  if (st.PointLogID) {  // paid out before: only the status was left behind
    db::Update(s.db, st);
    return;
  }

  const std::int64_t points = st.DeltaAmount * 10;
  PointLog log;
  if (st.SettlementType == kSettlementAgentProfit) {
    creditAgentProfit(s, order, st);
    log = addPoints(s, st.UserID, points, kAgentProfit, order.ID, order.OutOrderNo,
                    payoutRemark(kSettlementAgentProfit, st, points));
    st.Remark = "已结算代理收益 " + std::to_string(st.DeltaAmount) + " 分并发放 " + std::to_string(points) + " 积分";
  } else if (st.SettlementType == kSettlementMemberCommission) {
    log = addPoints(s, st.UserID, points, kReferralReward, order.ID, order.OutOrderNo,
                    payoutRemark(kSettlementMemberCommission, st, points));
    safeNotify(s, st.UserID, "promotion", "推广奖励已到账",
               "您的推广奖励 " + std::to_string(points) + " 积分已发放到账，可在推广中心查看。", "/promotion", "success");
    st.Remark = "已发放 " + std::to_string(points) + " 积分";
  } else {
    log = addPoints(s, st.UserID, points, kActivityGift, order.ID, order.OutOrderNo,
                    payoutRemark(st.SettlementType, st, points));
    st.Remark = "已发放 " + std::to_string(points) + " 积分";
  }
  st.PointLogID = log.ID;
  st.PointsAmount = points;
  db::Update(s.db, st);
}

void chargeAgentSubsidy(const Service& s, const Order& order, AgentSettlement& st, db::Time now) {
  auto agent = lockUserAgent(s.db, st.UserID);
  if (!agent) throw HTTPError(400, "代理身份不存在，无法扣除补贴");
  const std::int64_t amount = st.DeltaAmount < 0 ? -st.DeltaAmount : st.DeltaAmount;
  if (agent->AgentFrozenBalance < amount) throw HTTPError(400, "代理冻结余额不足，无法扣除补贴");

  const std::int64_t frozen = agent->AgentFrozenBalance - amount;
  db::UpdateColumns<UserAgent>(s.db, agent->ID, {{"agent_frozen_balance", db::Value(frozen)}});
  const std::string remark = "订单 " + order.OutOrderNo + " 扣除代理补贴 " + std::to_string(amount) + " 分";
  insertAgentBalanceLog(s.db, *agent, "subsidy_charge", -amount, agent->AgentBalance, frozen, order, remark);

  st.Status = "settled";
  st.SettledAt = now;
  st.Remark = remark;
  db::Update(s.db, st);
}

void creditAgentProfit(const Service& s, const Order& order, const AgentSettlement& st) {
  auto agent = lockUserAgent(s.db, st.UserID);
  if (!agent) throw HTTPError(400, "代理身份不存在，无法结算收益");
  const std::int64_t balance = agent->AgentBalance + st.DeltaAmount;
  db::UpdateColumns<UserAgent>(s.db, agent->ID, {{"agent_balance", db::Value(balance)}});
  insertAgentBalanceLog(s.db, *agent, "profit_settle", st.DeltaAmount, balance, agent->AgentFrozenBalance, order,
                        "订单 " + order.OutOrderNo + " 结算代理收益 " + std::to_string(st.DeltaAmount) + " 分");
}

SettlementReleaseSummary SettleDueRewards(const Service& s, std::int64_t limit) {
  s.requireDB();
  if (limit <= 0) limit = kDefaultReleaseBatch;
  SettlementReleaseSummary sum;
  std::vector<std::int64_t> due;
  try {
    const db::Time now = db::Now();
    // The last creation time whose window has ended: the whole seconds since exceed the window.
    const db::Time windowEndedBy =
        now - std::chrono::days(holdDays(settlementFreezeDays(s))) - std::chrono::seconds(1);
    due = dueOrderIDs(s, now, windowEndedBy, limit);
  } catch (...) {
    std::throw_with_nested(SettlementReleaseError(ErrorText(std::current_exception()), sum));
  }
  sum.Orders = static_cast<std::int64_t>(due.size());
  for (std::int64_t orderID : due) {
    try {
      // Without force: the order is checked against the window as it is set now.
      sum.Settlements += SettleOrder(s, orderID, false);
    } catch (...) {
      // One broken order must not hold back the payouts of the others.
      const std::string reason = ErrorText(std::current_exception());
      recordReleaseFailure(s, orderID, reason);
      sum.Failures.push_back({orderID, reason});
    }
  }
  return sum;
}

Json RunSettlementTask(const Service& s, std::int64_t limit) {
  try {
    return summaryJSON(SettleDueRewards(s, limit));
  } catch (const SettlementReleaseError& e) {
    std::throw_with_nested(TaskRunError(e.what(), summaryJSON(e.Summary)));
  }
}

}  // namespace orv::commerce
