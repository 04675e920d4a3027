#pragma once
// Undoing the settlements of an order that is refunded, or whose servers were never delivered.
// The refund that closes the order reverses every open or settled settlement in full (what is left
// of it); a refund of part of the order (one of its instances) reverses each by the same share of
// what is left, delta × refunded ÷ refundable, rounded down, so the parts never add up to more
// than was earned and the closing refund takes exactly the remainder:
//   - `agent_subsidy`: the subsidy goes back to the agent's available balance, released from the
//     frozen balance while unsettled (`subsidy_release`), refunded once charged (`subsidy_refund`);
//   - a settled `agent_profit`: taken back from the agent's available balance (`profit_reverse`),
//     which may go negative;
//   - points paid out for a settlement are taken back (`order_refund`), also when the earner has
//     spent them meanwhile: the earner's points may go negative, so a third party's spending never
//     blocks the customer's refund.
// A missing agent row is no failure: the settlement is still marked `reversed`.
//
// Runs on the service's handle (joins the caller's transaction; its own one otherwise). Callers
// lock the order first; the rows locked here follow: the order's settlements (ascending id), the
// agents' user_agents rows, the earners' membership rows.
//
//   reverseOrderSettlements(txs, order, reason);  // order.SettlementStatus set in memory
//   db::UpdateColumns<Order>(txs.db, order.ID, {{"settlement_status", ...}});  // the caller saves

#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// A refund of part of an order: `refunded` cents of the `refundable` cents that were still open.
struct settlementShare {
  std::int64_t refunded = 0;
  std::int64_t refundable = 0;
  std::string_view refundNo;  // keeps each part's points reference apart
};

// Without `share` (or with a share that reaches the whole): reverses the order's pending, frozen
// and settled settlements (status `reversed`, reversed_at, remark = reason); when there was at
// least one, order.SettlementStatus becomes "reversed" (in memory only). Reading them in the
// statuses they leave makes a second call a no-op.
// With a share: each keeps its status, its delta_amount and points_amount are lowered by the part
// taken back (so a later release pays only the rest), and the agent money and points already paid
// for that part are taken back.
void reverseOrderSettlements(const Service& s, Order& order, std::string_view reason,
                             std::optional<settlementShare> share = std::nullopt);

// The agent money of one subsidy settlement (`amount`, all of |delta_amount| when absent) back to
// the agent's available balance; the status of `st` decides between releasing the frozen amount
// and refunding a charged one. Nothing without an agent row. Does not change `st`.
void reverseAgentSubsidy(const Service& s, const Order& order, const AgentSettlement& st,
                         std::optional<std::int64_t> amount = std::nullopt);

// One settled profit (`amount`, all of delta_amount when absent) taken back from the agent's
// available balance (may go below 0). Nothing without an agent row. Does not change `st`.
void reverseAgentProfit(const Service& s, const Order& order, const AgentSettlement& st,
                        std::optional<std::int64_t> amount = std::nullopt);

}  // namespace orv::commerce
