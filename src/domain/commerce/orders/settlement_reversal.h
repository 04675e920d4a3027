#pragma once
// Undoing the settlements of an order that is refunded, or whose servers were never delivered.
// Every open or settled settlement of the order is reversed in full, whatever part of the order is
// refunded:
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

#include <string_view>

#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// Reverses the order's pending, frozen and settled settlements (status `reversed`, reversed_at,
// remark = reason). When there was at least one, order.SettlementStatus becomes "reversed" (in
// memory only). Reading them in the statuses they leave makes a second call a no-op.
void reverseOrderSettlements(const Service& s, Order& order, std::string_view reason);

// The agent money of one subsidy settlement back to the agent's available balance; the status of
// `st` decides between releasing the frozen amount and refunding a charged one. Nothing without
// an agent row. Does not change `st`.
void reverseAgentSubsidy(const Service& s, const Order& order, const AgentSettlement& st);

// One settled profit taken back from the agent's available balance (may go below 0). Nothing
// without an agent row. Does not change `st`.
void reverseAgentProfit(const Service& s, const Order& order, const AgentSettlement& st);

}  // namespace orv::commerce
