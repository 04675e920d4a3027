#pragma once
// Balance-paid orders for a change to an instance the customer already owns: a package upgrade
// ("package_upgrade"), an extra data disk ("disk_addon") or a larger one ("disk_resize"). The order
// is paid at once; the change is applied (finalised) once the upstream carried it out, or the
// order is refunded in full with every side effect reversed (compensated) when the upstream
// refused it. Compensation also undoes balance-paid renewals ("renewal" items).
//
//   AdvancedPaidOrder paid = createAdvancedPaidOrder(s, userID, instanceID, "disk_addon", 1000,
//                                                    Json{{"quote", quote}, {"payload", payload}});
//   createDiskAddonRecord(s, userID, instanceID, paid.order.ID, "create_disk", quote, payload, std::nullopt);
//   ... the upstream call ...
//   finalizeAdvancedPaidOrder(s, paid.order.ID);          // or compensateAdvancedPaidOrder(s, id, why)
//
// The Tx forms run on the service's handle unchanged, so a service bound to the caller's
// transaction runs them inside it (the upstream task sync). Both start by locking the order row
// and testing its status, so a finalisation and a compensation of one order never both apply:
// compensating a refunded order does nothing, finalising it is 409, and finalising twice adds a
// disk's recurring amount once.

#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/value.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

inline constexpr std::string_view kItemPackageUpgrade = "package_upgrade";
inline constexpr std::string_view kItemDiskAddon = "disk_addon";
inline constexpr std::string_view kItemDiskResize = "disk_resize";
inline constexpr std::string_view kItemRenewal = "renewal";

inline constexpr std::string_view kDiskKindCreate = "create_disk";
inline constexpr std::string_view kDiskKindResize = "resize_disk";

struct AdvancedPaidOrder {
  Order order;
  std::int64_t balanceAfter = 0;
};

// One transaction with the customer's row locked: 400 "advanced action amount cannot be
// negative", 409 PaidStepUndecided while an earlier paid step of the instance is undecided
// (upstream/outbox.h), 402 "balance not enough"; the paid order (one item {type, instance_id, amount_cents,
// detail}) and, for an amount above 0, the debit with its "order_pay" log, the agent settlement,
// the subsidy freeze, a claimable points reward and the spend event "<order no>:<type>"; the
// order's settlements are frozen in that transaction until its own full-refund window ends, as a
// purchase's are, and the `settlement` task pays them out after (never while the change can still
// be refunded in full). An amount of 0 moves nothing but still writes the order.
//
// `inTransaction` runs last inside the paying transaction with the stored order: what the
// payment must not exist without (the disk rows, the queued upstream step) is written there.
// Right after the commit the after-commit hook of money paths runs with the item type
// (upstream/outbox.h).
AdvancedPaidOrder createAdvancedPaidOrder(
    const Service& s, std::int64_t userID, std::int64_t instanceID, std::string_view itemType,
    std::int64_t amountCents, const Json& snapshot,
    const std::function<void(const Service& txs, const Order& order)>& inTransaction = {});

// What a change costs, decided inside the paying transaction right after the owner's row lock:
// the amount and the order's snapshot ({quote, payload}).
struct PricedChange {
  std::int64_t amount = 0;
  Json snapshot;
};
using PriceUnderLock = std::function<PricedChange(const Service& txs)>;
// The same, priced by `price` under the owner's lock (after the undecided-step check, before the
// balance check), so the state the charge is computed from cannot change before the money moves
// (a refund, a renewal or another change of the owner takes that lock first). `price` may refuse
// by throwing; nothing is written then.
AdvancedPaidOrder createAdvancedPaidOrder(
    const Service& s, std::int64_t userID, std::int64_t instanceID, std::string_view itemType,
    const PriceUnderLock& price, const std::function<void(const Service& txs, const Order& order)>& inTransaction = {});

// One "pending" instance_disk_addons row of the order, read from the quote and the request payload.
void createDiskAddonRecord(const Service& s, std::int64_t userID, std::int64_t instanceID, std::int64_t orderID,
                           std::string_view kind, const Json& quote, const Json& payload,
                           std::optional<std::int64_t> taskID);
// Sets the upstream task of the order's disk rows; nothing without a task id.
void updateDiskAddonTask(const Service& s, std::int64_t orderID, std::optional<std::int64_t> taskID);
// What the instance's active disks add to each renewal. A query error propagates: a renewal amount
// written from a guessed 0 would stop charging for the disks.
std::int64_t activeDiskAddonTotal(const Service& s, std::int64_t instanceID);

// Applies a paid order's change: the package's product (only while the target keeps the server's
// road; otherwise the product stays, the target's unit of stock goes back and the instance's log
// asks for a person), unit price and renewal amount, or the disk rows "pending" -> "active" with
// their recurring amount added to the renewal amount once.
// 409 "advanced action order was already refunded" / "advanced action order is not paid".
void finalizeAdvancedPaidOrderTx(const Service& s, std::int64_t orderID);
void finalizeAdvancedPaidOrder(const Service& s, std::int64_t orderID);

// The instances whose paid package change into `productID` is not yet decided: its upstream step
// queued, sent, being read, or failed and waiting for an administrator's outcome (outbox.h). Their
// finalisation would move them onto that product, so the catalogue counts them as its servers. A
// plain read (no lock), found through the upgrade steps; ascending, each once. An order whose item
// cannot be read moves nothing and is not counted.
std::vector<std::int64_t> instancesChangingPackageInto(const db::Handle& h, std::int64_t productID);

// Refunds a paid order in full (one "upstream_failure" order_refunds row, the balance, spend,
// used points, rewards and settlements reversed), marks it "refunded", marks its disk rows
// refunded or takes a renewal back off its instance. A refunded order is left as it is.
// A renewal is taken back (old expiry, status and suspend kind; the old renewal amount while the
// row still carries the one it wrote) only while the instance still shows that renewal's new
// expiry; otherwise the money is still refunded, the instance is left as it is and its
// provision_log asks for manual handling. A terminated or deleted instance is never touched.
// Back to "suspended"/"due", the instance gets its expiry suspension queued again when the last one
// never took effect at the node (instance_lifecycle.h requeueWithdrawnDueSuspension), or stays
// active when nothing can suspend it. An automatic renewal's event row becomes a refused attempt
// (renewal.h: the expiry may be attempted again).
void compensateAdvancedPaidOrderTx(const Service& s, std::int64_t orderID, std::string_view failure);
void compensateAdvancedPaidOrder(const Service& s, std::int64_t orderID, std::string_view failure);

// Runs `step` with the order's compensation as the fallback: the step's error is thrown as it is
// when the compensation succeeded, else "<format><step error>; compensation failed: <error>"
// with the step's error nested (so its HTTP status still answers).
template <class F>
auto compensatingOnFailure(const Service& s, std::int64_t orderID, std::string_view format, F&& step) {
  try {
    return step();
  } catch (...) {
    const std::exception_ptr stepErr = std::current_exception();
    std::string compensationErr;
    try {
      compensateAdvancedPaidOrder(s, orderID, ErrorText(stepErr));
    } catch (...) {
      compensationErr = ErrorText(std::current_exception());
    }
    if (compensationErr.empty()) throw;
    std::throw_with_nested(
        std::runtime_error(std::string(format) + ErrorText(stepErr) + "; compensation failed: " + compensationErr));
  }
}

struct AdvancedOrderItem {
  std::string type;  // the item's trimmed type
  Json snapshot;     // the quote; for a renewal the item itself
};
// The single item of a compensatable order: a renewal item as it is, else its detail's quote.
AdvancedOrderItem compensatablePaidOrderSnapshot(const Order& order);
// The same, refusing a renewal ("order %d is a renewal, not an advanced action").
AdvancedOrderItem advancedOrderSnapshot(const Order& order);

// A trimmed RFC 3339 text as a UTC time; nullopt for anything else.
std::optional<db::Time> timeValueAny(const Json& v);
// The value's trimmed text form, or the fallback when that is empty or "<nil>".
std::string valueOrDefaultString(const Json& v, std::string_view fallback);

// A quote's number under `key` (int64FromAny), 0 when missing or not a number.
std::int64_t quoteInt(const Json& obj, std::string_view key);

}  // namespace orv::commerce
