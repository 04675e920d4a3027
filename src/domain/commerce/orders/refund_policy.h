#pragma once
// Whether a paid order may be given back now, and how much money goes back:
//   - inside the full-refund window (refund.full_refund_days from the order's creation, the end
//     included) the paid amount goes back in full;
//   - so does an order whose servers were never delivered (undeliveredInstance: nothing the
//     upstream may run for them), whatever the window and the quota, and without using up the
//     quota: the delay was the shop's;
//   - after it, or once the customer's full refunds since their quota reset reached
//     "refund.full_refund_limit" plus their extra quota (active agents have no limit), what was
//     paid for the days left: the list value this order still holds in each instance at its own
//     price (refund_values.h: what it sold the server, the upgrade or the disk at × the whole
//     seconds left, an upgrade or disk only of the time it was charged for ÷ the period) is
//     turned into cash at the order's paid share of its list price
//     (paid ÷ total_amount), so a discount or points cover the days given back in the same share
//     as the days used (the refund of one instance: at what was paid for that instance ÷ the
//     price its line sold it at); never more than the order cost;
//   - an order is given back once as a whole, and each of its instances once on its own: a refund
//     of the whole order, an earlier refund of a given instance, a status other than "paid" or no
//     instance refuses; an order stays "paid" while an instance of it is left.
// Money already returned by the compensation of failed instances of the order, or by earlier
// refunds of its instances, is never paid twice: every amount is capped by what is left of the
// paid amount after them.
//
//   RefundPolicyResponse p = refundPolicy(s, order, instances, latestRefund(s, order.ID), db::Now());

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/value.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/orders/refund_values.h"

namespace orv::commerce {

inline constexpr std::string_view kRefundAlreadyDone = "订单已退订";
inline constexpr std::string_view kRefundStatusRefused = "订单状态不支持退订";
inline constexpr std::string_view kRefundNoInstance = "订单没有可退订实例";
inline constexpr std::string_view kRefundFullWindow = "全额退款窗口内，可全额退订";
inline constexpr std::string_view kRefundProrated = "按剩余服务时间折算退款";
inline constexpr std::string_view kRefundNothingLeft = "服务已无可退金额，将仅取消服务";
inline constexpr std::string_view kRefundUndelivered = "实例尚未交付，全额退款";

struct RefundPolicyResponse {
  bool ActionAllowed = false;
  std::string RefundType = "unavailable";  // full, prorated, no_refund, unavailable
  std::int64_t RefundAmount = 0;
  std::int64_t PaidAmount = 0;
  std::string Reason;
  std::int64_t FullRefundDays = 0;
  bool WithinFullRefundWindow = false;
  std::optional<OrderRefund> LatestRefund;
  // Not answered: the part of the order's list price the refund gives back (ShareOf of
  // ShareWhole, both in list cents). The measure of the spend, used points and earnings that go
  // back with it, also when nothing was paid in cash; the list value booked against the
  // instances of a run (creditInstances).
  std::int64_t ShareOf = 0;
  std::int64_t ShareWhole = 0;
  // Not answered: a full refund because the servers were never delivered; not counted against
  // the customer's full-refund quota.
  bool Undelivered = false;
};
void to_json(Json& j, const RefundPolicyResponse& p);

// One order_refunds row as answered: id, refund_no, refund_type, refund_amount, status,
// resource_status, resource_error, resource_completed_at, reason, created_at.
Json newRefundResponse(const OrderRefund& r);

// total − discount, never below 0.
std::int64_t orderPaidAmount(const Order& order);

// The order's list price: total_amount, or the paid amount when the total is not above 0.
std::int64_t orderListAmount(const Order& order);
// Σ instanceRemainingValue of the order over the instances (list cents), capped by the order's
// list price.
std::int64_t proratedListValue(const Order& order, const std::vector<Instance>& instances, db::Time now,
                               const InstanceCredits* credited = nullptr);
// The cash a list value stands for: paid × value ÷ list price, rounded down, never above paid.
std::int64_t paidShareOfList(const Order& order, std::int64_t listValue);
// paidShareOfList of proratedListValue: what was paid for the days left.
std::int64_t proratedRefund(const Order& order, const std::vector<Instance>& instances, db::Time now,
                            const InstanceCredits* credited = nullptr);

// What earlier refunds of an order gave back: the amount in all, whether one was of the whole
// order, and the instances given back one by one.
struct priorRefunds {
  std::int64_t Amount = 0;
  std::int64_t Count = 0;
  bool WholeOrder = false;
  std::vector<std::int64_t> InstanceIDs;
};
priorRefunds priorRefundsOf(const Service& s, std::int64_t orderID);
// The same for several orders in one query; orders without refunds are absent.
std::map<std::int64_t, priorRefunds> priorRefundsOf(const Service& s, const std::vector<std::int64_t>& orderIDs);

// The newest refund row of the order (highest id), none when there is none.
std::optional<OrderRefund> latestRefund(const Service& s, std::int64_t orderID);

// What of the paid amount may still go back: the paid amount less what the compensation of the
// order's failed instances already returned (their `provision_failure_refund.amount_cents`).
std::int64_t refundableAmount(const Service& s, const Order& order);
// What the compensation returned per order, in one query; orders without any are absent.
std::map<std::int64_t, std::int64_t> compensatedAmounts(const Service& s, const std::vector<std::int64_t>& orderIDs);

// A customer's full refunds: the unsubscriptions (an order's, or one instance's) since
// `full_refund_quota_reset_at` that gave back at least one order in full (a successful row of type
// full, order still there, whether or not cash went back: points and a 100 % coupon are given back
// in full too; not one that gave back servers never delivered), each counted once however many dependent orders it
// refunded with it, against "refund.full_refund_limit" (3 when unset) plus the customer's extra
// quota; an active agent has no limit. Read under the customer's users row lock by a refund, so
// two refunds at once cannot both take the last one. The one count of full refunds: the refund
// decision, the customer's views and the administrators' user detail all read it here.
struct FullRefundQuota {
  std::int64_t used = 0;
  std::int64_t limit = 0;
  bool unlimited = false;
  bool left() const { return unlimited || used < limit; }
};
FullRefundQuota fullRefundQuotaOf(const Service& s, std::int64_t userID);
// The same for several customers in three statements; every id asked for is present.
std::map<std::int64_t, FullRefundQuota> fullRefundQuotasOf(const Service& s, const std::vector<std::int64_t>& userIDs);

// The policy from values already read: the window length in days, what the compensation of the
// order's failed instances returned, what earlier refunds of the order gave back and whether the
// customer has a full refund left (without one, the window gives the prorated amount). Pure.
// Without `prior`, any latest refund closes the order.
RefundPolicyResponse refundPolicyFrom(const Order& order, const std::vector<Instance>& instances,
                                      const std::optional<OrderRefund>& latest, db::Time now,
                                      std::int64_t fullRefundDays, std::int64_t compensated,
                                      std::optional<std::int64_t> shareCap = std::nullopt,
                                      const InstanceCredits* credited = nullptr,
                                      const priorRefunds* prior = nullptr, bool fullQuotaLeft = true);

// The policy of the order for the given instances at `now`; reads the window setting, the
// compensated amount and the order's earlier refunds once. `shareCap`: the refund is of one instance's share of the order (what
// it paid), so no amount goes above it. `fullQuotaLeft`: decided once by the caller for a run of
// refunds; read from the customer's quota when absent.
RefundPolicyResponse refundPolicy(const Service& s, const Order& order, const std::vector<Instance>& instances,
                                  const std::optional<OrderRefund>& latest, db::Time now,
                                  std::optional<std::int64_t> shareCap = std::nullopt,
                                  const InstanceCredits* credited = nullptr,
                                  std::optional<bool> fullQuotaLeft = std::nullopt);

// One order of a refund run with what its policy is weighed from, read by the caller (under the
// run's locks for a refund, plainly for a preview).
struct RefundRunStep {
  Order order;
  std::vector<Instance> instances;
  bool instanceShare = false;  // one instance's paid share of the order (an instance refund's purchase)
  std::optional<OrderRefund> latest;
  std::optional<priorRefunds> prior;  // none: any latest refund closes the order
  std::int64_t compensated = 0;
};
// A step from values already read, as refundPolicy reads them: earlier refunds only count with a
// latest one (none of them stored: the latest closes the order), the compensation only for an
// order the policy can let go (pure).
RefundRunStep refundRunStepFrom(Order order, std::vector<Instance> instances, bool instanceShare,
                                std::optional<OrderRefund> latest, const priorRefunds& prior, std::int64_t compensated);
// The same, read now on `s`.
RefundRunStep readRefundRunStep(const Service& s, Order order, std::vector<Instance> instances, bool instanceShare);
// The policy one step of a run pays, and the list value it gives back booked against the step's
// instances in `credited` (pure). The refund and both previews weigh every order of a run by it,
// in the run's order, with one `credited` and one quota reading for the whole run.
RefundPolicyResponse refundRunStepPolicy(const RefundRunStep& step, db::Time now, std::int64_t fullRefundDays,
                                         bool fullQuotaLeft, InstanceCredits& credited);
// The policies of a run's steps, in order (pure).
std::vector<RefundPolicyResponse> refundRunPolicies(const std::vector<RefundRunStep>& steps, db::Time now,
                                                    std::int64_t fullRefundDays, bool fullQuotaLeft);
// What a whole run pays, as one policy: the requested order's (the last step's) window, days and
// latest refund; refused with the first refusing step's reason (the run stops there); else the sum
// of the amounts paid and given back, "full" when every step is, else "prorated" when anything goes
// back, else "no_refund", with that outcome's reason.
RefundPolicyResponse combinedRunPolicy(const std::vector<RefundPolicyResponse>& steps);

// What the customer paid for `inst` by `order`, its purchase (paidForInstance): where checkout
// recorded no share, the price the order's line sold it at, not its unit price of today.
std::int64_t paidForInstanceOf(const Order& order, const Instance& inst);

// What RefundInstance would pay now, as one policy (combinedRunPolicy): the other paid orders that
// changed the instance (upgrades, disks, renewals; dependency order), then the instance's share of
// its purchase, each weighed by refundRunStepPolicy as the refund weighs it; not allowed, with the
// refund's reason, while a paid change's upstream step of the server is running (the refund waits
// for it). Reads without locks.
// 404 "实例不存在" for an instance the owner cannot see, 404 "订单不存在" for a missing order.
RefundPolicyResponse PreviewInstanceRefund(const Service& s, std::int64_t userID, std::int64_t instanceID);

// "RF" + UTC time (14 digits) + 6 random digits.
std::string generateRefundNo();

}  // namespace orv::commerce
