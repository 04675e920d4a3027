/*
 * Reverses an order's settlements in one transaction: the settlement rows are locked first, then
 * each row moves its agent money, then its points, and is saved last. reverseOrderSettlements
 * picks between a partial path, which shrinks the rows and keeps them open for a later refund, and
 * a full path, which closes them. Both use the same two agent helpers, which lock the agent row,
 * work out its new balances and write them with a balance log. The rows hold what is still left,
 * so a full reversal after partial ones needs no extra arithmetic.
 */
#include "domain/commerce/orders/settlement_reversal.h"

#include <optional>
#include <string>
#include <vector>

#include "db/record.h"
#include "db/row_locks.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/orders/points_ledger.h"
#include "domain/commerce/orders/settlements.h"

namespace orv::commerce {

namespace {

// Writes the balances as absolute values, so the caller must have read `agent` under its row lock
// in this transaction; otherwise a concurrent change would be overwritten.
void writeAgentMove(const db::Handle& h, const UserAgent& agent, std::string_view changeType, std::int64_t delta,
                    std::int64_t balanceAfter, std::int64_t frozenAfter, const Order& order, std::string remark) {
  db::UpdateColumns<UserAgent>(h, agent.ID, {{"agent_balance", db::Value(balanceAfter)},
                                             {"agent_frozen_balance", db::Value(frozenAfter)}});
  insertAgentBalanceLog(h, agent, changeType, delta, balanceAfter, frozenAfter, order, std::move(remark));
}

// part × refunded ÷ refundable, rounded down, never more than `whole`.
std::int64_t partOf(std::int64_t whole, const settlementShare& share) {
  if (whole <= 0) return 0;
  // Multiplied in 128 bits before dividing, since the product of two 64-bit amounts may not fit in
  // 64. A whole of 1000 and a share of 1 of 3 give 333. refundable must be above 0, which
  // reverseOrderSettlements checks before it passes a share on.
  const __int128 part = static_cast<__int128>(whole) * share.refunded / share.refundable;
  return part >= whole ? whole : static_cast<std::int64_t>(part);
}

void reversePartOfSettlement(const Service& s, const Order& order, AgentSettlement& st, const settlementShare& share,
                             std::string_view reason) {
  const std::int64_t magnitude = st.DeltaAmount < 0 ? -st.DeltaAmount : st.DeltaAmount;
  const std::int64_t part = partOf(magnitude, share);
  const std::int64_t points = st.PointLogID ? partOf(st.PointsAmount, share) : 0;
  if (part == 0 && points == 0) return;
  if (part > 0) {
    // An unsettled profit and a member commission match neither branch: no agent balance moves for
    // them, only the row shrinks below.
    if (st.SettlementType == kSettlementAgentSubsidy) {
      reverseAgentSubsidy(s, order, st, part);
    } else if (st.SettlementType == kSettlementAgentProfit && st.Status == "settled" && st.DeltaAmount > 0) {
      reverseAgentProfit(s, order, st, part);
    }
  }
  if (points > 0) {
    addPointsAllowingDebt(s, st.UserID, -points, kOrderRefund, order.ID,
                          order.OutOrderNo + ":agent_reverse:" + std::to_string(st.ID) + ":" + std::string(share.refundNo),
                          "代理/推广收益退订扣回：" + std::string(reason));
  }
  // Moves the delta towards zero from either side: with a share of 1000 of 3000, -900 becomes -600
  // and 900 becomes 600.
  st.DeltaAmount += st.DeltaAmount < 0 ? part : -part;
  // Unpaid points follow the delta when the release pays them; paid ones shrink by what came back.
  st.PointsAmount = st.PointLogID ? st.PointsAmount - points : maxInt(st.DeltaAmount, 0) * 10;
  db::Update(s.db, st);
}

}  // namespace

void reverseOrderSettlements(const Service& s, Order& order, std::string_view reason,
                             std::optional<settlementShare> share) {
  // The order of these two checks matters: a share of 0 of 0 is dropped here and becomes a full
  // reversal, while 0 of 100 is kept and ends the call on the next line.
  if (share && (share->refundable <= 0 || share->refunded >= share->refundable)) share.reset();
  if (share && share->refunded <= 0) return;
  joinOrBeginTransaction(s, [&](const Service& txs) {
    const db::Handle& h = txs.db;
    // Locked by id, never through the status index (which holds every order's settlements).
    std::vector<AgentSettlement> rows = db::FindLockedByID<AgentSettlement>(
        h, "order_id = ? AND status IN ('pending', 'frozen', 'settled')", {order.ID});
    const db::Time now = db::Now();
    if (share) {
      for (AgentSettlement& st : rows) reversePartOfSettlement(txs, order, st, *share, reason);
      return;
    }
    for (AgentSettlement& st : rows) {
      if (st.SettlementType == kSettlementAgentSubsidy) {
        reverseAgentSubsidy(txs, order, st);
      } else if (st.SettlementType == kSettlementAgentProfit && st.Status == "settled" && st.DeltaAmount > 0) {
        reverseAgentProfit(txs, order, st);
      }
      if (st.PointLogID && st.PointsAmount > 0) {
        addPointsAllowingDebt(txs, st.UserID, -st.PointsAmount, kOrderRefund, order.ID,
                              order.OutOrderNo + ":agent_reverse:" + std::to_string(st.ID),
                              "代理/推广收益退订扣回：" + std::string(reason));
      }
      // Changed only after the agent calls, since reverseAgentSubsidy reads the status to choose
      // between release and refund.
      st.Status = "reversed";
      st.ReversedAt = now;
      st.Remark = std::string(reason);
      db::Update(h, st);
    }
    if (!rows.empty()) order.SettlementStatus = "reversed";
  });
}

void reverseAgentSubsidy(const Service& s, const Order& order, const AgentSettlement& st,
                         std::optional<std::int64_t> part) {
  joinOrBeginTransaction(s, [&](const Service& txs) {
    auto agent = lockUserAgent(txs.db, st.UserID);
    if (!agent) return;
    const std::int64_t amount = part ? *part : st.DeltaAmount < 0 ? -st.DeltaAmount : st.DeltaAmount;
    // Unsettled, the subsidy still sits in the frozen balance; charged, it left the agent entirely.
    const bool unsettled = st.Status == "pending" || st.Status == "frozen";
    // For a pending subsidy of 900 with 5000 available and 900 frozen, this leaves 5900 and 0. The
    // floor keeps the frozen balance from going negative.
    const std::int64_t frozenAfter =
        unsettled ? maxInt(agent->AgentFrozenBalance - amount, 0) : agent->AgentFrozenBalance;
    writeAgentMove(txs.db, *agent, unsettled ? "subsidy_release" : "subsidy_refund", amount,
                   agent->AgentBalance + amount, frozenAfter, order,
                   "订单 " + order.OutOrderNo + " 退订返还/释放代理补贴 " + std::to_string(amount) + " 分");
  });
}

void reverseAgentProfit(const Service& s, const Order& order, const AgentSettlement& st,
                        std::optional<std::int64_t> part) {
  joinOrBeginTransaction(s, [&](const Service& txs) {
    // Locked and read afresh for each settlement, so several rows of one agent build on each
    // other's balances.
    auto agent = lockUserAgent(txs.db, st.UserID);
    if (!agent) return;
    const std::int64_t amount = part ? *part : st.DeltaAmount;
    writeAgentMove(txs.db, *agent, "profit_reverse", -amount, agent->AgentBalance - amount, agent->AgentFrozenBalance,
                   order, "订单 " + order.OutOrderNo + " 退订扣回代理收益 " + std::to_string(amount) + " 分");
  });
}

}  // namespace orv::commerce
