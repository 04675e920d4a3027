#pragma once
// Giving back a paid order once: the customer's unsubscription of an order, the refund of the
// order behind one of their instances, and the refund of one order inside a caller's transaction.
//
// One transaction per request holds the customer's users row, the order(s) and their instances
// while the money, points, spend, rewards and settlements are reversed and the instances are
// terminated and restocked. It runs at READ COMMITTED: its locking reads by the customer's id
// (orders, instances, rewards, settlements) then lock the rows they find and never the gaps
// around them, which other customers' inserts would need; every decision is made under the
// users row lock, so a plain read sees what the previous holder committed. A deadlock victim
// runs again from the start (retryOnDeadlock). The upstream release of each terminated instance is written in that
// transaction as a queued action row (upstream/outbox.h) and sent only after the commit, so no
// row lock is held over an upstream call, a slow or refusing node never undoes a refund whose
// money already went back, and a stop between the commit and the send (or a node that cannot be
// reached) leaves the release queued or open for the `upstream_actions` task, which sends it once.
//
//   UnsubscribeReply r = UnsubscribeOrder(s, userID, orderID);
//   RefundInstanceResponse r = RefundInstance(s, userID, instanceID, {reason});

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/commerce/core/balance_ledger.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/orders/refund_policy.h"

namespace orv::commerce {

inline constexpr std::string_view kRefundNeedsPurchase = "该订单需随原购买订单一起退订";

// An instance whose upstream release is still to be sent once the refund committed.
struct pendingRelease {
  std::int64_t instanceID = 0;
  std::int64_t orderID = 0;
  std::int64_t refundID = 0;
  Json payload;  // {refund_no, refund_type, refund_amount, reason}
  std::int64_t actionID = 0;  // its queued upstream_action_logs row
};

struct serviceOrderRefund {
  OrderRefund refund;
  RefundPolicyResponse policy;
};

// Inserts the refund row under a fresh number (generateRefundNo), drawing again when the number is
// taken; `instanceID` is the one instance it gives back, 0 for the whole order (column
// instance_id, unique with order_id). A second row for the same order and instance (a refund that
// got past its checks concurrently) is 400 "订单已退订".
void insertRefundRow(const db::Handle& h, OrderRefund& row, std::int64_t instanceID = 0);

// The order's paid disks ("pending" or "active" instance_disk_addons rows) become "refunded" at
// `now` with the reason as remark; an active disk's recurring amount comes off its instance's
// next_renew_amount (not below 0). Join the caller's transaction, which holds the order.
void markOrderDiskAddonsRefunded(const db::Handle& h, std::int64_t orderID, const std::string& reason, db::Time now);

// The refund of `order` on a service bound to a transaction that locked `user` and `order`.
// Changes user (balance) and order (status, remark, settlement status) in place. `terminate`
// ends the given instances, writes their release as queued action rows and lists them in `releases`; otherwise the order's disk
// add-ons are marked refunded. `instanceShare` (one instance given): only that instance's paid
// share goes back (spend and used points by the same ratio of the order), only its point rewards
// are taken back, and while another instance of the order is live the order stays "paid"; the
// refund of the last instance, or of the whole order, closes it. Spend, used points and
// settlements go back by the refund's share of what was still open (an order paid nothing in cash:
// by the policy's share of its list price); only a refund that leaves nothing open (a full one)
// takes back all that is left of them. A closing refund that does not take back everything pays
// the rest of the open settlements out (the days used earned them), as does one of nothing (the
// service is used up). `fullQuotaLeft`: the run's reading of the customer's full-refund quota
// (read here when absent). 400 with the policy's reason
// when the policy refuses; 400 "订单已退订" when a concurrent refund holds its unique row. `credited`: what earlier refunds of the same run paid per instance; it comes off
// those instances' remaining value here and this refund's amount is added to it.
serviceOrderRefund refundServiceOrderTx(const Service& txs, UserAccount& user, Order& order,
                                        const std::vector<Instance>& instances,
                                        const std::optional<std::string>& reasonOverride, bool terminate,
                                        bool cascade, std::vector<pendingRelease>& releases,
                                        bool instanceShare = false, InstanceCredits* credited = nullptr,
                                        std::optional<bool> fullQuotaLeft = std::nullopt);

// Sends the queued releases on `s` (no transaction; a row another sender claimed is skipped), each
// refusal logged and recorded on its action row, then refreshes each refund's resource status.
void submitRefundReleases(const Service& s, const std::vector<pendingRelease>& releases);

struct RefundInstanceResponse {
  OrderRefund refund;
  RefundPolicyResponse policy;
  std::int64_t balance = 0;
  std::int64_t instanceID = 0;
  std::string instanceStatus = "terminated";
};
void to_json(Json& j, const RefundInstanceResponse& r);

// The caller's instance given back: first the other paid orders that changed it (upgrades, disks,
// renewals; dependency order), then its purchase order for that instance's paid share alone; the
// instance is terminated. `reason` overrides the policy's text of the purchase's refund when not
// blank. One refund row per (order, instance): the order stays "paid" while a sibling instance is
// live, and the sibling's later refund pays its own share of what is left.
// Retried once when the server picks the transaction as a deadlock victim.
RefundInstanceResponse RefundInstance(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                      const std::optional<std::string>& reason);

// The caller's server purchase given up with every other paid order that changed its servers
// (dependents first). {refund, refunds, total_refund, instance_deleted, order}; `order` is the
// requested order's service-order view after the refund and its release. Retried once on a
// deadlock. `operatorID`: the administrator who unsubscribes on the owner's behalf, recorded on
// the refund rows (payload_snapshot source "admin", operator_id) and their balance logs.
Json UnsubscribeOrder(const Service& s, std::int64_t userID, std::int64_t orderID,
                      std::optional<std::int64_t> operatorID = std::nullopt);

}  // namespace orv::commerce
