#include "domain/commerce/orders/refunds.h"

#include <exception>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/error.h"
#include "db/record.h"
#include "domain/commerce/core/balance_ledger.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/json_fields.h"
#include "domain/commerce/instances/paid_disks.h"
#include "domain/commerce/orders/order_instances.h"
#include "domain/commerce/orders/refund_reversals.h"
#include "domain/commerce/orders/service_orders.h"
#include "domain/commerce/orders/settlement_release.h"
#include "domain/commerce/orders/settlement_reversal.h"
#include "domain/commerce/orders/stock_compensation.h"
#include "domain/commerce/upstream/outbox.h"
#include "domain/commerce/upstream/pending_release.h"
#include "domain/commerce/upstream/refund_resource.h"

namespace orv::commerce {

namespace {

constexpr int kRefundNoAttempts = 5;

// Rethrows the current error nested in one reading "<prefix>：<inner text>"; FindHTTPError still
// finds an inner HTTPError, so its status and detail are what the caller answers.
[[noreturn]] void wrapRefundFailure(const std::string& prefix) {
  std::throw_with_nested(std::runtime_error(prefix + "：" + ErrorText(std::current_exception())));
}

bool duplicateOn(const db::Error& e, std::string_view key) {
  return e.IsDuplicateKey() && std::string_view(e.what()).find(key) != std::string_view::npos;
}

std::string refundReason(const std::optional<std::string>& override, const RefundPolicyResponse& policy) {
  if (override) {
    std::string trimmed(TrimSpace(*override));
    if (!trimmed.empty()) return trimmed;
  }
  return policy.Reason;
}

// What the agents and referrers earned on an order being closed and not given back in full
// stands: its open settlements are paid out now instead of being left to a release that skips
// closed orders. One that cannot be paid out (its agent is gone) is reversed rather than left open.
void settleStandingEarnings(const Service& txs, Order& order, std::string_view reason) {
  try {
    if (SettleOrder(txs, order.ID, true) > 0) order.SettlementStatus = "settled";
  } catch (const HTTPError&) {
    reverseOrderSettlements(txs, order, reason);
  }
}

OrderRefund reloadRefund(const Service& s, std::int64_t id) {
  auto row = db::FindByID<OrderRefund>(s.db, id);
  if (!row) throw RecordNotFoundError();
  return *row;
}

// Refunds each order in turn (dependents keep their servers, the last one given `terminates` ends
// its instances); a failure names the order it happened in.
// An administrator's unsubscription on the owner's behalf: the run's refund rows and the balance
// credits they wrote name the operator, in the refund's own transaction.
void recordRefundOperator(const db::Handle& h, const std::vector<std::int64_t>& refundIDs, std::int64_t operatorID) {
  for (std::int64_t id : refundIDs) {
    h.Exec("UPDATE order_refunds SET payload_snapshot = JSON_SET(COALESCE(payload_snapshot, JSON_OBJECT()), "
           "'$.source', 'admin', '$.operator_id', ?) WHERE id = ?",
           {operatorID, id});
    h.Exec("UPDATE balance_logs b JOIN order_refunds r ON b.ref_no = r.refund_no AND b.user_id = r.user_id "
           "SET b.operator_id = ? WHERE r.id = ? AND b.change_type = 'order_refund'",
           {operatorID, id});
  }
}

struct refundRun {
  std::vector<std::int64_t> refundIDs;
  std::vector<OrderRefund> refunds;  // the rows as the transaction wrote them
  std::int64_t total = 0;
  InstanceCredits credited;  // a server's remaining seconds are paid once across the run's orders
  // Whether the customer has a full refund left, read once under their users row lock at the
  // start of the run: every order of one unsubscription is weighed alike.
  std::optional<bool> fullQuotaLeft;
};
serviceOrderRefund refundOneOf(const Service& txs, UserAccount& user, Order& o,
                               const std::vector<Instance>& instances, const std::optional<std::string>& reason,
                               bool terminate, std::vector<pendingRelease>& releases, bool instanceShare,
                               refundRun& run) {
  try {
    serviceOrderRefund r =
        refundServiceOrderTx(txs, user, o, instances, reason, terminate, !terminate, releases, instanceShare,
                             &run.credited, run.fullQuotaLeft);
    run.refundIDs.push_back(r.refund.ID);
    run.refunds.push_back(r.refund);
    run.total += r.refund.RefundAmount;
    return r;
  } catch (...) {
    wrapRefundFailure("订单 " + o.OutOrderNo + " 退订失败");
  }
}

// The ids of `order` and the paid orders that changed its instances.
std::vector<std::int64_t> refundedOrderIDs(const Service& txs, const Order& order,
                                           const std::vector<Instance>& instances) {
  std::vector<std::int64_t> ids{order.ID};
  for (const Order& o : relatedPaidOrdersForInstances(txs, order, instances)) ids.push_back(o.ID);
  return ids;
}

// Dependents are refunded (their rows written with cascade true) before the order or instance
// asked for, whose row comes last: the full-refund count takes a run of the customer's rows ending
// in one written without cascade as one unsubscription (fullRefundQuotasOf).
void refundDependentOrders(const Service& txs, UserAccount& user, const Order& order,
                           const std::vector<Instance>& instances, std::vector<pendingRelease>& releases,
                           refundRun& run) {
  for (Order& dep : sortOrdersByDependency(relatedPaidOrdersForInstances(txs, order, instances))) {
    refundOneOf(txs, user, dep, orderInstancesForOrder(txs, dep, true), std::nullopt, false, releases, false, run);
  }
}

}  // namespace

void insertRefundRow(const db::Handle& h, OrderRefund& row, std::int64_t instanceID) {
  const db::Time now = db::Now();
  if (row.CreatedAt == db::Time{}) row.CreatedAt = now;
  if (row.UpdatedAt == db::Time{}) row.UpdatedAt = now;
  for (int attempt = 1;; ++attempt) {
    row.RefundNo = generateRefundNo();
    try {
      const db::ExecResult r = h.Exec(
          "INSERT INTO order_refunds (refund_no, user_id, order_id, instance_id, refund_type, refund_amount, status, "
          "resource_status, resource_error, resource_completed_at, reason, payload_snapshot, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {row.RefundNo, row.UserID, row.OrderID, instanceID, row.RefundType, row.RefundAmount, row.Status,
           row.ResourceStatus, db::Value(row.ResourceError), db::Value(row.ResourceCompletedAt), db::Value(row.Reason),
           row.PayloadSnapshot.bytes(), row.CreatedAt, row.UpdatedAt});
      row.ID = static_cast<std::int64_t>(r.last_insert_id);
      return;
    } catch (const db::Error& e) {
      if (duplicateOn(e, "uq_order_refunds_order_instance")) throw HTTPError(400, std::string(kRefundAlreadyDone));
      if (!duplicateOn(e, "uq_order_refunds_refund_no") || attempt == kRefundNoAttempts) throw;
    }
  }
}

serviceOrderRefund refundServiceOrderTx(const Service& txs, UserAccount& user, Order& order,
                                        const std::vector<Instance>& instances,
                                        const std::optional<std::string>& reasonOverride, bool terminate,
                                        bool cascade, std::vector<pendingRelease>& releases,
                                        bool instanceShare, InstanceCredits* credited,
                                        std::optional<bool> fullQuotaLeft) {
  const db::Handle& h = txs.db;
  std::optional<std::int64_t> rewardInstance;
  if (instanceShare && instances.size() == 1) rewardInstance = instances.front().ID;
  const db::Time now = db::Now();
  // Weighed as the previews weigh it (refundRunStepPolicy), from what this transaction reads.
  const RefundRunStep step = readRefundRunStep(txs, order, instances, instanceShare);
  const bool open = order.Status == "paid" && !instances.empty();
  if (!fullQuotaLeft) fullQuotaLeft = !open || fullRefundQuotaOf(txs, order.UserID).left();
  InstanceCredits alone;
  const RefundPolicyResponse policy =
      refundRunStepPolicy(step, now, settlementFreezeDays(txs), *fullQuotaLeft, credited ? *credited : alone);
  if (!policy.ActionAllowed) throw HTTPError(400, policy.Reason);
  const std::string reason = refundReason(reasonOverride, policy);

  // One instance's share leaves the order open while another of its instances is still live; the
  // refund of the last one (or of the whole order) closes it.
  const priorRefunds prior = priorRefundsOf(txs, order.ID);
  bool closing = true;
  if (rewardInstance) {
    for (const Instance& other : orderInstancesForOrder(txs, order, true)) {
      if (other.ID != *rewardInstance && other.OrderID == order.ID) closing = false;
    }
  }

  Json ids = Json::array();
  for (const Instance& i : instances) ids.push_back(i.ID);
  OrderRefund row;
  row.UserID = user.ID;
  row.OrderID = order.ID;
  row.RefundType = policy.RefundType;
  row.RefundAmount = policy.RefundAmount;
  row.Status = "success";
  // A release is "running" while its upstream actions are queued or open.
  row.ResourceStatus = terminate ? "running" : "success";
  if (!terminate) row.ResourceCompletedAt = now;
  row.Reason = reason;
  Json snapshot{{"policy", policy}, {"instance_ids", ids}, {"cascade", cascade}, {"orvane_srv", true}};
  // Read by the full-refund count, which leaves out what was never delivered.
  if (policy.Undelivered) snapshot["undelivered"] = true;
  row.PayloadSnapshot = jsonRawFromAny(snapshot);
  insertRefundRow(h, row, rewardInstance.value_or(0));

  // An order paid in cash gives back when money goes back; one paid nothing in cash (points, a
  // 100 % coupon) when the policy gives back a share of it. A refund of nothing (the service is
  // used up) leaves what was earned standing.
  const bool zeroCash = policy.PaidAmount <= 0;
  const bool givesBack = zeroCash ? policy.RefundType != "no_refund" && policy.ShareOf > 0 : policy.RefundAmount >= 1;
  if (!givesBack) {
    cancelUnclaimedOrderPointRewards(txs, order.ID, reason, rewardInstance);
    if (closing) settleStandingEarnings(txs, order, reason);
  } else {
    if (policy.RefundAmount > 0) creditBalance(h, user, policy.RefundAmount, row.RefundNo, reason);
    // What was still open before this refund: the paid amount less compensations and earlier
    // refunds. Only what leaves nothing open (a full refund of all that is left) takes back all
    // the spend, used points and earnings still out, so that the shares rounded down before it
    // leave nothing behind; any other refund takes back its own share of them, closing or not.
    const std::int64_t open = refundableAmount(txs, order) - prior.Amount;
    const bool rest = zeroCash ? closing && policy.RefundType == "full" : open - policy.RefundAmount <= 0;
    const RefundShare share = rest       ? RefundShare::Rest()
                              : zeroCash ? RefundShare::Of(policy.ShareOf, policy.ShareWhole)
                                         : RefundShare::Of(policy.RefundAmount, policy.PaidAmount);
    reverseSpendEventsForOrder(txs, user.ID, order.ID, row.RefundNo, reason, share);
    refundUsedPointsForOrder(txs, user.ID, order.ID, order.OutOrderNo, share, reason,
                             rewardInstance ? std::string_view(row.RefundNo) : std::string_view());
    reverseOrderPointRewards(txs, order.ID, reason, rewardInstance);
    std::optional<settlementShare> earnings;
    if (!rest) {
      earnings = zeroCash ? settlementShare{policy.ShareOf, policy.ShareWhole, row.RefundNo}
                          : settlementShare{policy.RefundAmount, open, row.RefundNo};
    }
    reverseOrderSettlements(txs, order, reason, earnings);
    // The days used earned the rest: paid out now, as the release skips closed orders.
    if (closing && earnings) settleStandingEarnings(txs, order, reason);
  }
  if (closing) order.Status = prior.Amount + policy.RefundAmount > 0 ? "refunded" : "cancelled";
  order.Remark = reason;
  db::Update(h, order);
  // What the refund gave back and was never sent is not sent afterwards.
  closeUnsentStepsOfRefundedOrder(txs, order.ID, "订单已退款，未发送的上游步骤不再发送：" + reason);

  if (terminate) {
    const Json payload{{"refund_no", row.RefundNo},
                       {"refund_type", row.RefundType},
                       {"refund_amount", row.RefundAmount},
                       {"reason", reason}};
    for (const Instance& inst : instances) {
      h.Exec("UPDATE instances SET status = 'terminated', terminated_at = ?, updated_at = ? WHERE id = ?",
             {now, now, inst.ID});
      RestockReleasedInstanceTx(txs, inst.ID, "refund", reason, row.RefundNo);
      endPaidDisksOfReleasedInstance(h, inst.ID, reason);
      // Written with the refund: a stop before the send leaves it queued for the task.
      const UpstreamActionLog step = queueTerminateUpstreamAction(txs, inst, order.ID, row.ID, payload);
      releases.push_back({inst.ID, order.ID, row.ID, payload, step.ID});
    }
  } else {
    markOrderDiskAddonsRefunded(h, order.ID, reason, now);
  }
  return {reloadRefund(txs, row.ID), policy};
}

void markOrderDiskAddonsRefunded(const db::Handle& h, std::int64_t orderID, const std::string& reason, db::Time now) {
  // An active disk's charge ends with it: its instance's renewal amount drops in the same
  // transaction (never below 0).
  h.Exec("UPDATE instances i JOIN (SELECT instance_id, SUM(recurring_amount) AS total FROM instance_disk_addons "
         "WHERE order_id = ? AND status = 'active' GROUP BY instance_id) d ON d.instance_id = i.id "
         "SET i.next_renew_amount = GREATEST(i.next_renew_amount - d.total, 0), i.updated_at = ?",
         {orderID, now});
  h.Exec("UPDATE instance_disk_addons SET status = 'refunded', refunded_at = ?, updated_at = ?, remark = ? "
         "WHERE order_id = ? AND status IN ('pending', 'active')",
         {now, now, reason, orderID});
}

void submitRefundReleases(const Service& s, const std::vector<pendingRelease>& releases) {
  std::set<std::int64_t> refunds;
  for (const pendingRelease& r : releases) {
    refunds.insert(r.refundID);
    std::string failure;
    try {
      std::optional<UpstreamActionLog> sent = sendQueuedUpstreamAction(s, r.actionID);
      if (sent && sent->Status == kActionStatusFailed) failure = sent->ErrorMessage.value_or("");
    } catch (const std::exception& e) {
      failure = e.what();  // the row stays queued or open: the task sends or settles it
    }
    if (!failure.empty() && s.logger) {
      s.logger->Warn("refund upstream terminate action failed",
                     {{"instance_id", r.instanceID}, {"refund_id", r.refundID}, {"error", failure}});
    }
  }
  for (std::int64_t id : refunds) {
    try {
      refreshRefundResourceStatus(s, id);
    } catch (const std::exception& e) {
      // The refund stands; the next synchronisation of its actions recomputes the status.
      if (s.logger) s.logger->Warn("refund resource status refresh failed", {{"refund_id", id}, {"error", e.what()}});
    }
  }
}

void to_json(Json& j, const RefundInstanceResponse& r) {
  j = Json::object();
  j["refund"] = newRefundResponse(r.refund);
  j["refund_policy"] = r.policy;
  j["balance"] = r.balance;
  j["instance_id"] = r.instanceID;
  j["instance_status"] = r.instanceStatus;
}

RefundInstanceResponse RefundInstance(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                      const std::optional<std::string>& reason) {
  s.requireDB();
  std::vector<pendingRelease> releases;
  db::CommitMarker marker;
  RefundInstanceResponse out = retryOnDeadlock(s.db, [&] {
    return s.db.Transaction(db::Isolation::ReadCommitted, marker, [&](db::Handle tx) {
      releases.clear();
      const Service txs = s.withDB(tx);
      UserAccount user = lockUserForUpdate(tx, userID);
      if (auto unlocked = tx.QueryRow("SELECT order_id FROM instances WHERE id = ? AND user_id = ?", {instanceID, userID})) {
        lockCustomerOrders(tx, userID, unlocked->Get<std::int64_t>(0));
      }
      const QueryScope scope = publicVisibleInstanceScope();
      db::Params params{instanceID, userID};
      params.insert(params.end(), scope.params.begin(), scope.params.end());
      std::vector<Instance> inst =
          db::Find<Instance>(tx, "WHERE id = ? AND user_id = ? AND " + scope.sql + " LIMIT 1 FOR UPDATE", params);
      if (inst.empty()) throw HTTPError(404, "实例不存在");
      std::vector<Order> orders =
          db::Find<Order>(tx, "WHERE id = ? AND user_id = ? LIMIT 1 FOR UPDATE", {inst.front().OrderID, userID});
      if (orders.empty()) throw RecordNotFoundError();
      lockRefundRows(txs, userID, refundedOrderIDs(txs, orders.front(), inst), {instanceID});
      requireNoPaidStepInDoubt(tx, instanceID);
      requireNoPaidPanelPurchaseWithoutHost(inst.front());
      refundRun run;
      run.fullQuotaLeft = fullRefundQuotaOf(txs, userID).left();
      refundDependentOrders(txs, user, orders.front(), inst, releases, run);
      serviceOrderRefund r =
          refundServiceOrderTx(txs, user, orders.front(), inst, reason, true, false, releases, true, &run.credited,
                               run.fullQuotaLeft);
      RefundInstanceResponse resp;
      resp.refund = std::move(r.refund);
      resp.policy = std::move(r.policy);
      resp.balance = user.Balance;
      resp.instanceID = instanceID;
      marker = refundMarker(resp.refund.RefundNo);
      return resp;
    });
  });
  afterMoneyCommit("refund");
  submitRefundReleases(s, releases);
  out.refund = rereadAfterCommit(s, "refund", out.refund, [&] { return reloadRefund(s, out.refund.ID); });
  return out;
}

namespace {
// The reply of an unsubscription: every refund of the run, the last one on its own, and the order.
Json unsubscribeReply(const Service& s, const Order& requested, const std::vector<OrderRefund>& rows,
                      std::int64_t total) {
  Json refunds = Json::array();
  OrderRefund last;
  for (const OrderRefund& r : rows) {
    last = r;
    refunds.push_back(newRefundResponse(r));
  }
  return Json{{"refund", newRefundResponse(last)},
              {"refunds", refunds},
              {"total_refund", total},
              {"instance_deleted", true},
              {"order", newServiceOrderMap(s, requested, orderInstancesForOrder(s, requested, false), last)}};
}
}  // namespace

Json UnsubscribeOrder(const Service& s, std::int64_t userID, std::int64_t orderID, std::optional<std::int64_t> operatorID) {
  s.requireDB();
  std::vector<pendingRelease> releases;
  refundRun run;
  Order requested;
  Json written;
  db::CommitMarker marker;
  retryOnDeadlock(s.db, [&] {
    written = s.db.Transaction(db::Isolation::ReadCommitted, marker, [&](db::Handle tx) {
      releases.clear();
      run = refundRun{};
      const Service txs = s.withDB(tx);
      UserAccount user = lockUserForUpdate(tx, userID);
      lockCustomerOrders(tx, userID, orderID);
      std::vector<Order> rows = db::Find<Order>(tx, "WHERE id = ? AND user_id = ? LIMIT 1 FOR UPDATE", {orderID, userID});
      if (rows.empty()) throw HTTPError(404, "订单不存在");
      requested = std::move(rows.front());
      const std::vector<Instance> instances = orderInstancesForOrder(txs, requested, true);
      if (instances.empty()) throw HTTPError(400, std::string(kRefundNoInstance));
      // An upgrade or disk order alone would end the server and strand what the purchase paid.
      if (!isServerPurchaseOrder(requested)) throw HTTPError(400, std::string(kRefundNeedsPurchase));
      std::vector<std::int64_t> instanceIDs;
      for (const Instance& i : instances) instanceIDs.push_back(i.ID);
      lockRefundRows(txs, userID, refundedOrderIDs(txs, requested, instances), instanceIDs);
      for (std::int64_t id : instanceIDs) requireNoPaidStepInDoubt(tx, id);
      for (const Instance& i : instances) requireNoPaidPanelPurchaseWithoutHost(i);
      run.fullQuotaLeft = fullRefundQuotaOf(txs, userID).left();

      refundDependentOrders(txs, user, requested, instances, releases, run);
      refundOneOf(txs, user, requested, orderInstancesForOrder(txs, requested, true), std::nullopt, true, releases,
                  false, run);
      if (operatorID) recordRefundOperator(tx, run.refundIDs, *operatorID);
      for (OrderRefund& r : run.refunds) r = reloadRefund(txs, r.ID);
      if (!run.refunds.empty()) marker = refundMarker(run.refunds.back().RefundNo);
      return unsubscribeReply(txs, requested, run.refunds, run.total);
    });
  });
  afterMoneyCommit("refund");
  submitRefundReleases(s, releases);

  // Read again for what the release sends recorded; the committed rows answer if that fails.
  return rereadAfterCommit(s, "unsubscribe", std::move(written), [&] {
    std::vector<OrderRefund> rows;
    for (std::int64_t id : run.refundIDs) rows.push_back(reloadRefund(s, id));
    return unsubscribeReply(s, requested, rows, run.total);
  });
}

}  // namespace orv::commerce
