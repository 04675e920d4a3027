#pragma once
// Paying out what agents and referrers earned from an order. Settlements are held (`frozen`) while
// the order can still be refunded in full, that is until the order's creation time plus the
// full-refund window (setting "refund.full_refund_days", 3 days by default) as it is set when the
// release looks, and settled after:
//   - `agent_profit`: the profit goes to the agent's available balance (`profit_settle`) and is
//     also paid as points (`agent_profit`);
//   - `agent_subsidy`: the subsidy frozen at payment is taken from the agent's frozen balance
//     (`subsidy_charge`), no points;
//   - `member_commission`: paid as points (`referral_reward`) with a notification to the referrer;
//   - anything else: paid as points (`activity_gift`).
// One cent is 10 points.
//
//   FreezeOrderSettlements(txs, orderID);  // in the transaction that pays or provisions the order
//   SettlementReleaseSummary sum = SettleDueRewards(s, 100);  // the `settlement` task
//
// The stored frozen_until is what the agent is shown; whether an order is still held is decided
// by its creation time against the window in force at the release, so a window widened since
// keeps an order that can still be refunded in full from being paid out. An order whose paid
// upstream step (renewal, upgrade, disk) is still undecided is held too, past its window, until
// the step is decided: given back as not delivered, it would take back what was paid out.
//
// Lock order of a settlement: the order row, its open settlements (ascending id), then per
// settlement the agent's user_agents row and the earner's membership row.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/value.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

inline constexpr char kSettlementFreezeRemark[] = "全额退款窗口内冻结，窗口结束后自动释放";
// Due earnings held while their agent is risk-locked or pending; the first release after the agent
// is restored pays them. Also marks them on an order closed in the meantime.
inline constexpr char kSettlementHeldRemark[] = "代理权益冻结中，收益暂停发放，恢复后自动发放";
// A rejected agent's agent profit that was never paid out.
inline constexpr char kSettlementRejectedRemark[] = "代理资格已被拒绝，未发放的代理收益已撤销";

// A due order whose settlements could not be paid out in a run, with the reason.
struct SettlementReleaseFailure {
  std::int64_t OrderID = 0;
  std::string Reason;
};

struct SettlementReleaseSummary {
  std::int64_t Orders = 0;       // due orders found
  std::int64_t Settlements = 0;  // settlement rows settled
  std::vector<SettlementReleaseFailure> Failures;
};

// A run of SettleDueRewards that stopped at a failing order, with what it did before. The cause
// is nested (std::throw_with_nested), so an HTTPError inside is still found by FindHTTPError.
class SettlementReleaseError : public std::runtime_error {
 public:
  SettlementReleaseError(const std::string& message, SettlementReleaseSummary summary)
      : std::runtime_error(message), Summary(summary) {}
  SettlementReleaseSummary Summary;
};

// The full-refund window in days from "refund.full_refund_days": a JSON integer, a JSON text
// holding one, or the raw text as an integer; 3 when the row is missing, unreadable, null or not
// an integer. 0 and negative values are returned as they are (settlementReleaseAt reads them as 3).
std::int64_t settlementFreezeDays(const Service& s);

// createdAt (the current time when it is the zero time) plus `freezeDays` days, 3 when <= 0.
db::Time settlementReleaseAt(db::Time createdAt, std::int64_t freezeDays);

// Whether an order created at `createdAt` is inside a full-refund window of `days` days at `now`:
// the whole seconds since its creation are at most days x 86,400 (the last second of the window
// is inside). Read as given: 0 leaves only the creation's own second inside, a negative count
// nothing. The refund policy and the settlement release both ask it, so an earning is never paid
// out while its order can still be given back in full.
bool withinFullRefundWindow(db::Time createdAt, db::Time now, std::int64_t days);

// For a `paid` order with pending or frozen settlements: all of them `frozen` until the release
// time, and the order's settlement_status `frozen`. Anything else: nothing. Joins the caller's
// transaction; takes no locks of its own.
void FreezeOrderSettlements(const Service& s, std::int64_t orderID);

// Whether an agent in this status has its earnings held rather than paid: "risk_locked" (by an
// administrator or by the evaluation) and "pending" (under review).
bool agentHoldsEarnings(std::string_view agentStatus);
// The status of a settlement in words for the agent and admin lists, given the earner's agent
// status (nullopt when the earner has no agent row): open earnings of a held or rejected agent
// say so.
std::string settlementStatusText(const AgentSettlement& st, std::optional<std::string_view> earnerAgentStatus);

// Pays out the order's pending and frozen settlements (or, without `force` while the order is
// inside its full-refund window as now set, 3 days when that is 0 or less, or has an undecided
// paid step (paidOrderHasUndecidedStep, outbox.h), freezes them until the window's end) in its own transaction (a savepoint on a transaction-bound copy) and returns
// the number settled. Earnings of a risk-locked or pending agent are held (left `frozen`, due, with
// kSettlementHeldRemark); a rejected agent's unpaid agent profit is reversed; neither is counted.
// An order that is missing, or not `paid` and without held earnings, or has no open settlements,
// gives 0 untouched; of a closed order only the held earnings are paid. A failure undoes
// everything done for the order and is thrown.
std::int64_t SettleOrder(const Service& s, std::int64_t orderID, bool force);

// The body of SettleOrder whatever the order's status, in the caller's transaction, which holds
// the owner's users row and the order row: the order's open settlements locked (ascending id),
// then paid out (or frozen, as SettleOrder). Returns the number settled.
std::int64_t settleOpenSettlements(const Service& s, const Order& order, bool force);
// The same for the given open settlements, locked by the caller in ascending id.
std::int64_t settleSettlements(const Service& s, const Order& order, std::vector<AgentSettlement>& open, bool force);
// The steps of SettleOrder, on its transaction; `st` is updated and saved.
void settleOneSettlement(const Service& s, const Order& order, AgentSettlement& st, db::Time now);
// HTTPError 400 "代理身份不存在，无法扣除补贴" without an agent row, "代理冻结余额不足，无法扣除补贴"
// when the frozen balance is short.
void chargeAgentSubsidy(const Service& s, const Order& order, AgentSettlement& st, db::Time now);
// HTTPError 400 "代理身份不存在，无法结算收益" without an agent row.
void creditAgentProfit(const Service& s, const Order& order, const AgentSettlement& st);

// Releases the frozen settlements of the `paid` orders whose full-refund window, as now set, has
// ended and whose paid steps are decided, and of the orders closed with earnings held for their
// agent; earnings still held (their agent is risk-locked or pending) make no order due. Each order goes through SettleOrder without
// force, so one still refundable in full stays frozen (a stored frozen_until already past only
// has it looked at again, and refreshed to the window's end). Oldest order first, then lower
// order id; at most `limit` orders (100 when <= 0), one transaction each. An order that fails is
// undone alone, logged ("settlement release failed"), its reason written into the remark of its
// open settlements and listed in Failures; the run goes on with the next order. Throws
// SettlementReleaseError ({0, 0}) only when the due orders cannot be read.
SettlementReleaseSummary SettleDueRewards(const Service& s, std::int64_t limit);

// The `settlement` task: SettleDueRewards as the summary {"orders", "settlements"}, with
// "failures": [{"order_id", "error"}] when an order could not be paid out; a run that cannot read
// the due orders is thrown as TaskRunError carrying the summary, with the cause nested.
Json RunSettlementTask(const Service& s, std::int64_t limit);

}  // namespace orv::commerce
