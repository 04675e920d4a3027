/*
 * Decides who earns from a paid order and records it as a pending settlement row. The agent path
 * goes through either calculateOrderSettlement overload into settleOrderWithAgent, which also
 * fills the order's agent columns; freezeAgentSubsidyForOrder then works from those columns, so it
 * has to come after. The member path in CreateMemberCommissionSettlementForOrder steps back when
 * the order already has an agent or a settlement, so the agent path must have run before it. Both
 * paths rely on insertOnce to stop before any further write when the row exists.
 */
#include "domain/commerce/orders/settlements.h"

#include <cstdio>
#include <vector>

#include "db/error.h"
#include "db/record.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/orders/coupons.h"
#include "domain/commerce/orders/points_ledger.h"
#include "domain/commerce/orders/refund_policy.h"

namespace orv::commerce {

namespace {

// The user the buyer is bound to, unless the buyer is unbound, bound to himself or missing.
std::optional<std::int64_t> boundReferrer(const db::Handle& h, std::int64_t buyerID) {
  auto row = h.QueryRow("SELECT bound_agent_id FROM users WHERE id = ?", {buyerID});
  if (!row) return std::nullopt;
  auto bound = row->GetOpt<std::int64_t>(0);
  if (!bound || *bound == buyerID) return std::nullopt;
  return bound;
}

// The lock comes from `tail`, not from this function: callers end it with FOR UPDATE and run
// inside a transaction, which holds the lock until it ends.
template <class T>
std::optional<T> firstLocked(const db::Handle& h, std::string_view tail, const std::vector<db::Value>& params) {
  std::vector<T> rows = db::Find<T>(h, tail, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

}  // namespace

// With a standard amount of 10000 and a cost rate of 7000 the cost is 7000. A customer paying 8000
// gives a delta of 1000, a profit with 10000 points; one paying 6000 gives -1000, a subsidy with 0
// points. A delta of exactly 0 counts as a profit.
agentSettlementCalc agentSettlementSnapshot(std::int64_t standardAmount, std::int64_t customerPayAmount,
                                            std::int64_t costRate) {
  agentSettlementCalc c;
  c.costRate = costRate;
  c.costAmount = applyBasisPoints(standardAmount, costRate);
  c.deltaAmount = customerPayAmount - c.costAmount;
  c.settlementType = std::string(c.deltaAmount < 0 ? kSettlementAgentSubsidy : kSettlementAgentProfit);
  c.pointsAmount = maxInt(c.deltaAmount, 0) * 10;
  return c;
}

std::optional<std::string> resolveOrderAffCode(const Service& s, const UserAccount& buyer,
                                               const couponApplication* app) {
  std::optional<std::int64_t> candidate = buyer.BoundAgentID;
  // The coupon replaces the binding only when its issuer is an agent and has a user id; any other
  // coupon leaves the bound user in place. If the chosen user turns out to have no code, there is
  // no fallback to the other one.
  if (app && app->coupon.IssuerType == std::optional<std::string>("agent") && app->coupon.IssuerUserID) {
    candidate = app->coupon.IssuerUserID;
  }
  if (!candidate) return std::nullopt;
  auto row = s.db.QueryRow("SELECT invite_code FROM users WHERE id = ?", {*candidate});
  if (!row) return std::nullopt;
  auto code = row->GetOpt<std::string>(0);
  if (!code || TrimSpace(*code).empty()) return std::nullopt;
  std::string out(TrimSpace(*code));
  // Only the ASCII letters a to z change; other bytes stay as they are, whatever the locale.
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

namespace {

// The settlement of the order towards the agent user `agentUserID` (the buyer's referrer).
void settleOrderWithAgent(const Service& txs, Order& order, std::int64_t buyerID, std::int64_t agentUserID,
                          std::int64_t customerPayAmount) {
  const db::Handle& h = txs.db;
  // The agent's row is shared by all its customers: read plainly first, and locked (by its id, then
  // read again) only when the order gives it a settlement; an agent without a tier or a cost rate
  // gets none, and its row is left alone.
  constexpr std::string_view kUsable = "status IN ('active', 'observing')";
  const std::optional<UserAgent> seen =
      db::FindOne<UserAgent>(h, "WHERE user_id = ? AND " + std::string(kUsable) + " ORDER BY id", {agentUserID});
  if (!seen || !seen->AgentTierID) return;
  const std::optional<AgentTier> seenTier = db::FindByID<AgentTier>(h, *seen->AgentTierID);
  if (!seenTier || seenTier->CostRate <= 0) return;
  // The status is tested again under the lock, as the agent may have been disabled since the plain
  // read. From here on the totals in `agent` cannot change under this transaction.
  auto agent =
      firstLocked<UserAgent>(h, "WHERE id = ? AND " + std::string(kUsable) + " LIMIT 1 FOR UPDATE", {seen->ID});
  if (!agent || !agent->AgentTierID) return;
  // The tier read earlier is reused unless the agent moved to another one in between; then the new
  // tier's rate has to be loaded and checked again.
  auto tier = agent->AgentTierID == seen->AgentTierID ? seenTier : db::FindByID<AgentTier>(h, *agent->AgentTierID);
  if (!tier || tier->CostRate <= 0) return;

  // The cost is taken on the order's standard amount, not on what the customer paid, so a discount
  // comes out of the agent's margin.
  const agentSettlementCalc calc = agentSettlementSnapshot(order.TotalAmount, customerPayAmount, tier->CostRate);
  AgentSettlement row;
  row.OrderID = order.ID;
  row.OrderNo = order.OutOrderNo;
  row.SettlementType = calc.settlementType;
  row.UserID = agent->UserID;
  row.CustomerUserID = buyerID;
  row.AgentTierID = agent->AgentTierID;
  row.StandardAmount = order.TotalAmount;
  row.CustomerPayAmount = customerPayAmount;
  row.AgentCostRate = calc.costRate;
  row.AgentCostAmount = calc.costAmount;
  row.DeltaAmount = calc.deltaAmount;
  row.PointsAmount = calc.pointsAmount;
  row.Status = "pending";
  // The order's agent settlement exists already: it was counted then, so nothing changes now.
  if (!insertOnce(h, row)) return;

  // Set in memory as well as in the database, because freezeAgentSubsidyForOrder reads the agent
  // and the delta from the caller's `order`.
  order.AgentID = agent->UserID;
  order.AgentTierID = agent->AgentTierID;
  order.AgentCostRate = calc.costRate;
  order.AgentCostAmount = calc.costAmount;
  order.AgentDeltaAmount = calc.deltaAmount;
  order.SettlementStatus = "pending";
  db::UpdateColumns<Order>(h, order.ID,
                           {{"agent_id", db::Value(*order.AgentID)},
                            {"agent_tier_id", db::Value(*order.AgentTierID)},
                            {"agent_cost_rate", db::Value(calc.costRate)},
                            {"agent_cost_amount", db::Value(calc.costAmount)},
                            {"agent_delta_amount", db::Value(calc.deltaAmount)},
                            {"settlement_status", db::Value("pending")}});

  // Absolute values built on the locked row, reached only when the settlement was newly inserted,
  // so an order counts once. Sales grow by the standard amount, not the paid one. The delta is
  // negative for a subsidy, so subtracting it raises the total: a delta of -1000 adds 1000.
  db::Assignments totals{{"total_sales", db::Value(agent->TotalSales + order.TotalAmount)}};
  if (calc.deltaAmount > 0) totals.emplace_back("total_profit", db::Value(agent->TotalProfit + calc.deltaAmount));
  if (calc.deltaAmount < 0) totals.emplace_back("total_subsidy", db::Value(agent->TotalSubsidy - calc.deltaAmount));
  db::UpdateColumns<UserAgent>(h, agent->ID, totals);
}

}  // namespace

void calculateOrderSettlement(const Service& s, Order& order, std::int64_t buyerID, std::int64_t customerPayAmount) {
  joinOrBeginTransaction(s, [&](const Service& txs) {
    const std::optional<std::int64_t> agentUserID = boundReferrer(txs.db, buyerID);
    if (agentUserID) settleOrderWithAgent(txs, order, buyerID, *agentUserID, customerPayAmount);
  });
}

void calculateOrderSettlement(const Service& s, Order& order, const UserAccount& lockedBuyer,
                              std::int64_t customerPayAmount, const couponApplication* app) {
  std::optional<std::int64_t> agentUserID = lockedBuyer.BoundAgentID;
  if (app && app->coupon.IssuerType.value_or("") == "agent" && app->coupon.IssuerUserID) {
    agentUserID = app->coupon.IssuerUserID;
  }
  // Compared after the coupon has had its say: a buyer using a coupon he issued himself gets no
  // settlement, even when he is bound to another agent.
  if (!agentUserID || *agentUserID == lockedBuyer.ID) return;
  joinOrBeginTransaction(s, [&](const Service& txs) {
    settleOrderWithAgent(txs, order, lockedBuyer.ID, *agentUserID, customerPayAmount);
  });
}

// Nothing here records that an order was already frozen, and a second call would move the money
// again, so it is meant for one call per order. A missing agent is an error here, unlike in the
// reversal.
void freezeAgentSubsidyForOrder(const Service& s, const Order& order) {
  if (!order.AgentID || !order.AgentDeltaAmount || *order.AgentDeltaAmount >= 0) return;
  const std::int64_t subsidy = -*order.AgentDeltaAmount;
  joinOrBeginTransaction(s, [&](const Service& txs) {
    const db::Handle& h = txs.db;
    auto agent = lockUserAgent(h, *order.AgentID);
    if (!agent) throw HTTPError(400, "代理身份不存在，无法冻结补贴");
    // Checked on the locked row, so two orders of the same agent cannot both count on the same
    // balance.
    if (agent->AgentBalance < subsidy) throw HTTPError(400, "代理可用余额不足，无法补贴该订单");

    // The sum of both balances stays the same: 5000 available and 0 frozen with a subsidy of 900
    // become 4100 and 900. The log's delta is the change of the available balance, here -900.
    const std::int64_t balance = agent->AgentBalance - subsidy;
    const std::int64_t frozen = agent->AgentFrozenBalance + subsidy;
    db::UpdateColumns<UserAgent>(h, agent->ID,
                                 {{"agent_balance", db::Value(balance)}, {"agent_frozen_balance", db::Value(frozen)}});
    insertAgentBalanceLog(h, *agent, "subsidy_freeze", -subsidy, balance, frozen, order,
                          "订单 " + order.OutOrderNo + " 冻结代理补贴 " + std::to_string(subsidy) + " 分");
  });
}

// With no filter on status, an agent who is no longer active can still get a subsidy back or have
// a profit taken away. Should a user have several rows, the lowest id is used each time.
std::optional<UserAgent> lockUserAgent(const db::Handle& h, std::int64_t userID) {
  return firstLocked<UserAgent>(h, "WHERE user_id = ? ORDER BY id LIMIT 1 FOR UPDATE", {userID});
}

// The resulting balances are passed in because `agent` still holds the values from before the
// move.
void insertAgentBalanceLog(const db::Handle& h, const UserAgent& agent, std::string_view changeType,
                           std::int64_t delta, std::int64_t balanceAfter, std::int64_t frozenAfter,
                           const Order& order, std::string remark) {
  AgentBalanceLog log;
  log.UserID = agent.UserID;
  log.ChangeType = std::string(changeType);
  log.Delta = delta;
  log.BalanceAfter = balanceAfter;
  log.FrozenBalanceAfter = frozenAfter;
  log.OrderID = order.ID;
  log.RefNo = order.OutOrderNo;
  log.Remark = std::move(remark);
  db::Insert(h, log);
}

void CreateMemberCommissionSettlementForOrder(const Service& s, std::int64_t orderID) {
  joinOrBeginTransaction(s, [&](const Service& txs) {
    const db::Handle& h = txs.db;
    auto order = db::FindByID<Order>(h, orderID);
    if (!order || order->Status != "paid") return;
    // Any settlement of the order, of either kind, is the decision taken when it was paid.
    if (order->AgentID || h.QueryRow("SELECT id FROM agent_settlements WHERE order_id = ? LIMIT 1", {orderID}) ||
        h.QueryRow("SELECT id FROM point_logs WHERE order_id = ? AND change_type = ? LIMIT 1",
                   {orderID, std::string(kReferralReward)})) {
      return;
    }
    const std::optional<std::int64_t> referrer = boundReferrer(h, order->UserID);
    if (!referrer || isActiveAgent(txs, *referrer)) return;
    const UserMembership membership = getOrCreateMembership(txs, *referrer);
    if (!membership.MemberLevelID) return;
    auto level = db::FindByID<MemberLevel>(h, *membership.MemberLevelID);
    if (!level || level->CommissionRate <= 0) return;

    // Worked out on what is still paid: instances compensated or refunded before this are not.
    const std::int64_t paid = maxInt(refundableAmount(txs, *order) - priorRefundsOf(txs, orderID).Amount, 0);
    const std::int64_t commission = applyBasisPoints(paid, level->CommissionRate);
    const std::int64_t points = commission * 10;
    // A commission that rounds down to 0 cents ends here, so no empty settlement is written.
    if (points <= 0) return;

    char remark[160];
    // Basis points divided by 100 give the percentage shown: 500 prints as 5.00%.
    std::snprintf(remark, sizeof remark, "普通推广奖励，实付%lld分，比例%.2f%%，预计%lld积分", static_cast<long long>(paid),
                  static_cast<double>(level->CommissionRate) / 100, static_cast<long long>(points));
    AgentSettlement row;
    row.OrderID = order->ID;
    row.OrderNo = order->OutOrderNo;
    row.SettlementType = std::string(kSettlementMemberCommission);
    row.UserID = *referrer;
    row.CustomerUserID = order->UserID;
    row.StandardAmount = order->TotalAmount;
    row.CustomerPayAmount = paid;
    row.CommissionRate = level->CommissionRate;
    row.DeltaAmount = commission;
    row.PointsAmount = points;
    row.Status = "pending";
    row.Remark = std::string(remark);
    // A concurrent call for the same order wrote the commission first: nothing more to do.
    if (!insertOnce(h, row)) return;
    // Only the database row is updated; an Order the caller holds in memory keeps its old
    // settlement status.
    db::UpdateColumns<Order>(h, order->ID,
                             {{"member_commission_rate", db::Value(level->CommissionRate)},
                              {"member_commission_amount", db::Value(commission)},
                              {"settlement_status", db::Value("pending")}});
  });
}

}  // namespace orv::commerce
