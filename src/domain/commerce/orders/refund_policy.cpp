#include "domain/commerce/orders/refund_policy.h"

#include <algorithm>
#include <chrono>

#include "db/record.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/json_fields.h"
#include "domain/commerce/core/settings_readers.h"
#include "domain/commerce/orders/id_lists.h"
#include "domain/commerce/orders/order_instances.h"
#include "domain/commerce/orders/refund_reversals.h"
#include "domain/commerce/orders/settlement_release.h"
#include "domain/commerce/orders/snapshot.h"
#include "domain/commerce/orders/stock_compensation.h"
#include "domain/commerce/upstream/outbox.h"

namespace orv::commerce {

void to_json(Json& j, const RefundPolicyResponse& p) {
  j = Json::object();
  j["action_allowed"] = p.ActionAllowed;
  j["refund_type"] = p.RefundType;
  j["refund_amount"] = p.RefundAmount;
  j["paid_amount"] = p.PaidAmount;
  j["reason"] = p.Reason;
  j["full_refund_days"] = p.FullRefundDays;
  j["within_full_refund_window"] = p.WithinFullRefundWindow;
  j["latest_refund"] = p.LatestRefund ? newRefundResponse(*p.LatestRefund) : Json(nullptr);
}

Json newRefundResponse(const OrderRefund& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["refund_no"] = r.RefundNo;
  j["refund_type"] = r.RefundType;
  j["refund_amount"] = r.RefundAmount;
  j["status"] = r.Status;
  j["resource_status"] = r.ResourceStatus;
  j["resource_error"] = optionalJSON(r.ResourceError);
  j["resource_completed_at"] = optionalTimeJSON(r.ResourceCompletedAt);
  j["reason"] = optionalJSON(r.Reason);
  j["created_at"] = db::FormatRFC3339(r.CreatedAt);
  return j;
}

std::int64_t orderPaidAmount(const Order& order) { return maxInt(order.TotalAmount - order.DiscountAmount, 0); }

std::int64_t orderListAmount(const Order& order) {
  return order.TotalAmount > 0 ? order.TotalAmount : orderPaidAmount(order);
}

std::int64_t proratedListValue(const Order& order, const std::vector<Instance>& instances, db::Time now,
                               const InstanceCredits* credited) {
  const std::int64_t list = orderListAmount(order);
  if (list <= 0) return 0;
  __int128 total = 0;
  for (const Instance& inst : instances) total += instanceRemainingValue(order, inst, now, credited);
  return total < list ? static_cast<std::int64_t>(total) : list;
}

std::int64_t paidShareOfList(const Order& order, std::int64_t listValue) {
  return reversalShare(orderPaidAmount(order), listValue, orderListAmount(order));
}

std::int64_t proratedRefund(const Order& order, const std::vector<Instance>& instances, db::Time now,
                            const InstanceCredits* credited) {
  return paidShareOfList(order, proratedListValue(order, instances, now, credited));
}

std::map<std::int64_t, priorRefunds> priorRefundsOf(const Service& s, const std::vector<std::int64_t>& orderIDs) {
  std::map<std::int64_t, priorRefunds> out;
  if (orderIDs.empty()) return out;
  db::Rows rows = s.db.Query("SELECT order_id, instance_id, refund_amount FROM order_refunds WHERE order_id IN (" +
                                 inPlaceholders(orderIDs.size()) + ") ORDER BY id",
                             idParams(orderIDs));
  for (const db::Row& r : rows) {
    priorRefunds& p = out[r.Get<std::int64_t>(0)];
    const std::int64_t instanceID = r.Get<std::int64_t>(1);
    p.Amount += maxInt(r.Get<std::int64_t>(2), 0);
    ++p.Count;
    if (instanceID == 0) {
      p.WholeOrder = true;
    } else {
      p.InstanceIDs.push_back(instanceID);
    }
  }
  return out;
}

priorRefunds priorRefundsOf(const Service& s, std::int64_t orderID) {
  std::map<std::int64_t, priorRefunds> all = priorRefundsOf(s, std::vector<std::int64_t>{orderID});
  auto it = all.find(orderID);
  return it == all.end() ? priorRefunds{} : it->second;
}

std::optional<OrderRefund> latestRefund(const Service& s, std::int64_t orderID) {
  std::vector<OrderRefund> rows = db::Find<OrderRefund>(s.db, "WHERE order_id = ? ORDER BY id DESC LIMIT 1", {orderID});
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

namespace {

const char* const kCompensatedSum =
    "CAST(COALESCE(SUM(GREATEST(CAST(JSON_VALUE(upstream_payload, "
    "'$.provision_failure_refund.amount_cents') AS SIGNED), 0)), 0) AS SIGNED)";

std::int64_t compensatedAmount(const Service& s, std::int64_t orderID) {
  auto row = s.db.QueryRow(std::string("SELECT ") + kCompensatedSum +
                               " FROM instances WHERE order_id = ? AND JSON_VALID(upstream_payload)",
                           {orderID});
  return row && !row->IsNull(0) ? row->Get<std::int64_t>(0) : 0;
}

}  // namespace

std::int64_t refundableAmount(const Service& s, const Order& order) {
  return maxInt(orderPaidAmount(order) - compensatedAmount(s, order.ID), 0);
}

std::map<std::int64_t, std::int64_t> compensatedAmounts(const Service& s, const std::vector<std::int64_t>& orderIDs) {
  std::map<std::int64_t, std::int64_t> out;
  if (orderIDs.empty()) return out;
  db::Rows rows = s.db.Query(std::string("SELECT order_id, ") + kCompensatedSum + " FROM instances WHERE order_id IN (" +
                                 inPlaceholders(orderIDs.size()) + ") AND JSON_VALID(upstream_payload) GROUP BY order_id",
                             idParams(orderIDs));
  for (const db::Row& r : rows) {
    if (!r.IsNull(1)) out[r.Get<std::int64_t>(0)] = r.Get<std::int64_t>(1);
  }
  return out;
}

// The act an order_refunds row `r` belongs to: the id of the customer's first row at or after it
// that was not written as a dependent (payload_snapshot.cascade not true). An unsubscription or
// an instance refund writes its dependents' rows first and its own row last, all in one
// transaction holding the customer's users row, so no other row of the customer comes between
// them; a row that names no act of its own (a compensation) is one act by itself.
constexpr const char* kRefundActOf =
    "COALESCE((SELECT MIN(a.id) FROM order_refunds a WHERE a.user_id = r.user_id AND a.id >= r.id "
    "AND COALESCE(JSON_VALUE(a.payload_snapshot, '$.cascade'), '') NOT IN ('1', 'true')), r.id)";

std::map<std::int64_t, FullRefundQuota> fullRefundQuotasOf(const Service& s, const std::vector<std::int64_t>& userIDs) {
  std::map<std::int64_t, FullRefundQuota> out;
  if (userIDs.empty()) return out;
  const std::int64_t base = settingInt(s, "refund.full_refund_limit", 3);
  for (std::int64_t id : userIDs) out[id] = {0, base, false};
  const std::string in = inPlaceholders(userIDs.size());
  for (const db::Row& r :
       s.db.Query("SELECT id, full_refund_quota_extra FROM users WHERE id IN (" + in + ")", idParams(userIDs))) {
    out[r.Get<std::int64_t>(0)].limit = addCapped(base, maxInt(r.Get<std::int64_t>(1), 0));
  }
  for (const db::Row& r : s.db.Query("SELECT DISTINCT user_id FROM user_agents WHERE status = 'active' AND user_id IN (" +
                                         in + ")",
                                     idParams(userIDs))) {
    out[r.Get<std::int64_t>(0)].unlimited = true;
  }
  // One unsubscription is one full refund, however many orders it gave back: a row is counted
  // under the act it belongs to (kRefundActOf), so dependents refunded with their purchase, full
  // or not, add nothing beside it. An act's own full refund counts whatever its amount (an order
  // paid by points or a 100 % coupon is given back in full all the same); a dependent's only when
  // money went back (a 0-paid downgrade inside its own window makes no prorated unsubscription a
  // full one); one of servers never delivered does not.
  for (const db::Row& r : s.db.Query(
           std::string("SELECT r.user_id, COUNT(DISTINCT ") + kRefundActOf +
               ") FROM order_refunds r JOIN orders o ON o.id = r.order_id "
               "JOIN users u ON u.id = r.user_id WHERE r.user_id IN (" + in + ") AND r.refund_type = 'full' "
               "AND r.status = 'success' "
               "AND (r.refund_amount > 0 OR "
               "COALESCE(JSON_VALUE(r.payload_snapshot, '$.cascade'), '') NOT IN ('1', 'true')) "
               "AND COALESCE(JSON_VALUE(r.payload_snapshot, '$.undelivered'), '') NOT IN ('1', 'true') "
               "AND (u.full_refund_quota_reset_at IS NULL OR r.created_at >= u.full_refund_quota_reset_at) "
               "GROUP BY r.user_id",
           idParams(userIDs))) {
    out[r.Get<std::int64_t>(0)].used = r.Get<std::int64_t>(1);
  }
  return out;
}

FullRefundQuota fullRefundQuotaOf(const Service& s, std::int64_t userID) {
  return fullRefundQuotasOf(s, std::vector<std::int64_t>{userID})[userID];
}

RefundPolicyResponse refundPolicyFrom(const Order& order, const std::vector<Instance>& instances,
                                      const std::optional<OrderRefund>& latest, db::Time now,
                                      std::int64_t fullRefundDays, std::int64_t compensated,
                                      std::optional<std::int64_t> shareCap, const InstanceCredits* credited,
                                      const priorRefunds* prior, bool fullQuotaLeft) {
  RefundPolicyResponse p;
  p.FullRefundDays = fullRefundDays;
  p.PaidAmount = orderPaidAmount(order);
  p.LatestRefund = latest;
  // The same test the settlement release makes before paying out what the order earned.
  p.WithinFullRefundWindow = withinFullRefundWindow(order.CreatedAt, now, p.FullRefundDays);

  // An order given back as a whole, or one of the given instances given back before, is done;
  // refunds of its other instances leave the rest of the order open.
  bool done = latest.has_value();
  if (done && prior && !prior->WholeOrder) {
    done = std::any_of(instances.begin(), instances.end(), [&](const Instance& i) {
      return std::find(prior->InstanceIDs.begin(), prior->InstanceIDs.end(), i.ID) != prior->InstanceIDs.end();
    });
  }
  if (done) {
    p.Reason = kRefundAlreadyDone;
  } else if (order.Status != "paid") {
    p.Reason = kRefundStatusRefused;
  } else if (instances.empty()) {
    p.Reason = kRefundNoInstance;
  } else {
    std::int64_t refundable = maxInt(p.PaidAmount - compensated - (prior ? prior->Amount : 0), 0);
    if (shareCap) refundable = minInt(refundable, maxInt(*shareCap, 0));
    p.ActionAllowed = true;
    p.ShareWhole = orderListAmount(order);
    // Servers never delivered used nothing: all they were paid for goes back, window or not.
    p.Undelivered = std::all_of(instances.begin(), instances.end(), undeliveredInstance);
    if ((p.WithinFullRefundWindow && fullQuotaLeft) || p.Undelivered) {
      p.RefundType = "full";
      p.RefundAmount = minInt(p.PaidAmount, refundable);
      p.Reason = p.Undelivered ? kRefundUndelivered : kRefundFullWindow;
      // One instance's share stands for the price this order sold it at, the whole order for all
      // of its list price.
      std::int64_t listOf = p.ShareWhole;
      if (shareCap) {
        listOf = 0;
        for (const Instance& i : instances) listOf += boughtRateOf(order, i).perPeriod;
        listOf = minInt(listOf, p.ShareWhole);
      }
      p.ShareOf = listOf;
    } else {
      // What was paid for the days left; an order paid nothing in cash still gives back by that
      // share what it used (points, an agent's subsidy).
      p.ShareOf = proratedListValue(order, instances, now, credited);
      // One instance's share: what was paid for that instance (a coupon may have gone to it
      // alone) for its days left, against the price its line sold it at (an upgrade since has
      // its own order); the whole order: the order's paid share of its list price.
      std::int64_t cash = paidShareOfList(order, p.ShareOf);
      if (shareCap && instances.size() == 1) {
        const std::int64_t sold = boughtRateOf(order, instances.front()).perPeriod;
        if (sold > 0) cash = reversalShare(maxInt(*shareCap, 0), p.ShareOf, sold);
      }
      const std::int64_t prorated = minInt(cash, refundable);
      const bool givesBack = p.PaidAmount > 0 ? prorated > 0 : p.ShareOf > 0;
      p.RefundType = givesBack ? "prorated" : "no_refund";
      p.RefundAmount = maxInt(prorated, 0);
      p.Reason = givesBack ? kRefundProrated : kRefundNothingLeft;
      if (!givesBack) p.ShareOf = 0;
    }
  }
  return p;
}

RefundPolicyResponse refundPolicy(const Service& s, const Order& order, const std::vector<Instance>& instances,
                                  const std::optional<OrderRefund>& latest, db::Time now,
                                  std::optional<std::int64_t> shareCap, const InstanceCredits* credited,
                                  std::optional<bool> fullQuotaLeft) {
  // The compensated amount and the quota only matter to an order the policy lets go.
  const bool open = order.Status == "paid" && !instances.empty();
  const priorRefunds prior = latest ? priorRefundsOf(s, order.ID) : priorRefunds{};
  if (!fullQuotaLeft) fullQuotaLeft = !open || fullRefundQuotaOf(s, order.UserID).left();
  // A latest refund the stored rows do not show is taken as closing the order.
  return refundPolicyFrom(order, instances, latest, now, settlementFreezeDays(s),
                          open ? compensatedAmount(s, order.ID) : 0, shareCap, credited,
                          latest && prior.Count == 0 ? nullptr : &prior, *fullQuotaLeft);
}

std::int64_t paidForInstanceOf(const Order& order, const Instance& inst) {
  Instance sold = inst;
  sold.UnitPrice = boughtRateOf(order, inst).perPeriod;
  return paidForInstance(sold);
}

RefundRunStep refundRunStepFrom(Order order, std::vector<Instance> instances, bool instanceShare,
                                std::optional<OrderRefund> latest, const priorRefunds& prior, std::int64_t compensated) {
  RefundRunStep step;
  const bool open = order.Status == "paid" && !instances.empty();
  step.compensated = open ? compensated : 0;
  // A latest refund the stored rows do not show is taken as closing the order.
  if (!latest || prior.Count > 0) step.prior = latest ? prior : priorRefunds{};
  step.latest = std::move(latest);
  step.order = std::move(order);
  step.instances = std::move(instances);
  step.instanceShare = instanceShare;
  return step;
}

RefundRunStep readRefundRunStep(const Service& s, Order order, std::vector<Instance> instances, bool instanceShare) {
  std::optional<OrderRefund> latest = latestRefund(s, order.ID);
  const priorRefunds prior = latest ? priorRefundsOf(s, order.ID) : priorRefunds{};
  const bool open = order.Status == "paid" && !instances.empty();
  const std::int64_t compensated = open ? compensatedAmount(s, order.ID) : 0;
  return refundRunStepFrom(std::move(order), std::move(instances), instanceShare, std::move(latest), prior,
                           compensated);
}

RefundPolicyResponse refundRunStepPolicy(const RefundRunStep& step, db::Time now, std::int64_t fullRefundDays,
                                         bool fullQuotaLeft, InstanceCredits& credited) {
  std::optional<std::int64_t> shareCap;
  if (step.instanceShare && step.instances.size() == 1) shareCap = paidForInstanceOf(step.order, step.instances.front());
  RefundPolicyResponse policy =
      refundPolicyFrom(step.order, step.instances, step.latest, now, fullRefundDays, step.compensated, shareCap,
                       &credited, step.prior ? &*step.prior : nullptr, fullQuotaLeft);
  if (policy.ActionAllowed) creditInstances(credited, step.order, step.instances, policy.ShareOf, now);
  return policy;
}

std::vector<RefundPolicyResponse> refundRunPolicies(const std::vector<RefundRunStep>& steps, db::Time now,
                                                    std::int64_t fullRefundDays, bool fullQuotaLeft) {
  InstanceCredits credited;
  std::vector<RefundPolicyResponse> out;
  for (const RefundRunStep& step : steps) {
    out.push_back(refundRunStepPolicy(step, now, fullRefundDays, fullQuotaLeft, credited));
    if (!out.back().ActionAllowed) break;  // the run stops at a refusal
  }
  return out;
}

RefundPolicyResponse combinedRunPolicy(const std::vector<RefundPolicyResponse>& steps) {
  if (steps.empty()) return RefundPolicyResponse{};
  RefundPolicyResponse out = steps.back();
  for (const RefundPolicyResponse& p : steps) {
    if (p.ActionAllowed) continue;
    out.ActionAllowed = false;
    out.RefundType = "unavailable";
    out.RefundAmount = 0;
    out.Reason = p.Reason;
    return out;
  }
  bool allFull = true, anyProrated = false;
  out.RefundAmount = 0;
  out.PaidAmount = 0;
  out.ShareOf = 0;
  out.ShareWhole = 0;
  for (const RefundPolicyResponse& p : steps) {
    out.RefundAmount += p.RefundAmount;
    out.PaidAmount += p.PaidAmount;
    out.ShareOf += p.ShareOf;
    out.ShareWhole += p.ShareWhole;
    allFull = allFull && p.RefundType == "full";
    anyProrated = anyProrated || p.RefundType == "prorated";
  }
  if (allFull) return out;  // the requested order's own reason (its window, or never delivered)
  out.Undelivered = false;
  if (anyProrated || out.RefundAmount > 0) {
    out.RefundType = "prorated";
    out.Reason = kRefundProrated;
  } else {
    out.RefundType = "no_refund";
    out.Reason = kRefundNothingLeft;
  }
  return out;
}

RefundPolicyResponse PreviewInstanceRefund(const Service& s, std::int64_t userID, std::int64_t instanceID) {
  s.requireDB();
  const Instance inst = userInstance(s, userID, instanceID);
  std::vector<Order> orders = db::Find<Order>(s.db, "WHERE id = ? AND user_id = ? LIMIT 1", {inst.OrderID, userID});
  if (orders.empty()) throw HTTPError(404, "订单不存在");
  // The orders RefundInstance gives back, in its order, read as it reads them (without its locks).
  std::vector<RefundRunStep> steps;
  for (Order& dep : sortOrdersByDependency(relatedPaidOrdersForInstances(s, orders.front(), {inst}, false))) {
    std::vector<Instance> depInstances = orderInstancesForOrder(s, dep, false);
    steps.push_back(readRefundRunStep(s, std::move(dep), std::move(depInstances), false));
  }
  steps.push_back(readRefundRunStep(s, orders.front(), {inst}, true));
  RefundPolicyResponse policy = combinedRunPolicy(
      refundRunPolicies(steps, db::Now(), settlementFreezeDays(s), fullRefundQuotaOf(s, userID).left()));
  // The refund waits for a paid change of the server whose upstream step is still running.
  if (policy.ActionAllowed) {
    if (const std::optional<std::string> waitsFor = paidStepInDoubtWaitsFor(s.db, inst.ID)) {
      policy.ActionAllowed = false;
      policy.RefundType = "unavailable";
      policy.RefundAmount = 0;
      policy.Reason = PaidStepUndecided(*waitsFor).Error();
    }
  }
  return policy;
}

std::string generateRefundNo() { return businessRecordNo("RF", std::chrono::system_clock::now()); }

}  // namespace orv::commerce
