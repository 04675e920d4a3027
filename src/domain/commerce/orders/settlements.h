#pragma once
// What agents and referring members earn from a customer's paid order:
//   - an agent settlement when the order uses an active agent's coupon or the buyer is bound to an
//     active agent: the agent buys at its tier's cost rate and earns what the customer paid above
//     that cost (`agent_profit`), or covers the shortfall from its own balance, frozen at once
//     (`agent_subsidy`);
//   - a member commission when the buyer is bound to a referrer who is not an active agent: the
//     referrer's level commission rate on the paid amount, paid later as points;
//   - the affiliate code stamped on the order.
// Settlements start `pending`; the settlement task freezes and releases them later.
//
// Everything runs on the service's handle (the caller's transaction on a transaction-bound copy).
// Amounts are cents, rates basis points, one cent of earnings is 10 points. One settlement per
// order and type: the unique key of agent_settlements decides, so a second writer writes nothing.

#include <cstdint>
#include <optional>
#include <string>

#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/orders/snapshot.h"

namespace orv::commerce {

inline constexpr std::string_view kSettlementAgentProfit = "agent_profit";
inline constexpr std::string_view kSettlementAgentSubsidy = "agent_subsidy";
inline constexpr std::string_view kSettlementMemberCommission = "member_commission";

struct agentSettlementCalc {
  std::int64_t costRate = 0;
  std::int64_t costAmount = 0;   // standard x cost rate / 10,000, rounded down
  std::int64_t deltaAmount = 0;  // pay - cost
  std::int64_t pointsAmount = 0;  // delta x 10, at least 0
  std::string settlementType;     // agent_subsidy when delta < 0, else agent_profit
};

agentSettlementCalc agentSettlementSnapshot(std::int64_t standardAmount, std::int64_t customerPayAmount,
                                            std::int64_t costRate);

// The invite code (trimmed, upper case) of the agent who issued the order's coupon, else of the
// user the buyer is bound to; nullopt when there is none or it is blank. `app` may be null.
std::optional<std::string> resolveOrderAffCode(const Service& s, const UserAccount& buyer,
                                               const couponApplication* app);

// The agent settlement of a just-paid order when the buyer is bound to an active agent whose tier
// has a positive cost rate: the settlement row, the order's agent columns (in the database and in
// `order`), the agent's running totals (agent row locked). Nothing to do is not an error.
void calculateOrderSettlement(const Service& s, Order& order, std::int64_t buyerID, std::int64_t customerPayAmount);

// The same for a buyer whose users row this transaction holds locked: the binding is taken from
// that row instead of being read again. An order that uses an agent's coupon (`app`, may be null)
// settles with the coupon's issuer whoever the buyer is bound to: the issuer chose the discount,
// so a discount below its cost is its subsidy (the coupon rules admit only the issuer's own
// customers and unbound ones).
void calculateOrderSettlement(const Service& s, Order& order, const UserAccount& lockedBuyer,
                              std::int64_t customerPayAmount, const couponApplication* app = nullptr);

// Moves the subsidy of an order that carries one (agent_delta_amount < 0) from the agent's
// available to its frozen balance, with a `subsidy_freeze` agent balance log. HTTPError 400
// "代理身份不存在，无法冻结补贴" without an agent row, "代理可用余额不足，无法补贴该订单" when the
// available balance is short.
void freezeAgentSubsidyForOrder(const Service& s, const Order& order);

// The agent row (any status) of `userID`, locked for update; nullopt when there is none.
std::optional<UserAgent> lockUserAgent(const db::Handle& h, std::int64_t userID);

// One agent_balance_logs row of a change of `agent`'s balances caused by `order` (ref_no = the
// order number, no operator).
void insertAgentBalanceLog(const db::Handle& h, const UserAgent& agent, std::string_view changeType,
                           std::int64_t delta, std::int64_t balanceAfter, std::int64_t frozenAfter,
                           const Order& order, std::string remark);

// The referrer's member commission of a paid order, once per order. Called when the order is paid
// (checkout, renewal), where it decides the referrer's earning, and again at activation, where it
// adds nothing to an order that has a settlement of any kind (agent or commission) or a
// referral_reward points log; nothing either for a referrer who is an active agent.
void CreateMemberCommissionSettlementForOrder(const Service& s, std::int64_t orderID);

}  // namespace orv::commerce
