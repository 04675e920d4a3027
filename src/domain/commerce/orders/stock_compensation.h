#pragma once
// Giving back what a purchase took when its server will not exist or no longer exists:
//   - RestockReleasedInstanceTx: the instance's unit of stock back to its product, once per
//     instance (refunds, the lifecycle release, a finished upstream delete, the compensation below);
//   - CompensateProvisionFailureTx: a purchase whose provisioning failed for good is undone once
//     per instance: restock, the instance's paid amount back to the balance with a negative spend
//     event, its share of the points used as a discount back, its point rewards cancelled or taken
//     back, and the order's settlements cut by the instance's share of what was still paid (all
//     the rest once no instance of the order is left alive);
//   - reverseInstancePointRewards: the point rewards of one instance cancelled or taken back.
//
// Once-only markers live in the instance's upstream_payload, written under the instance lock in
// the caller's transaction: `local_stock_restock` and `provision_failure_refund`. A rolled-back
// call therefore leaves no marker and can run again in full.
//
// All three must run on a service bound to an open transaction (they throw std::logic_error
// otherwise); they never open one. Any error means the caller must roll back.
//
//   db.Transaction([&](db::Handle tx) {
//     const Service txs = s.withDB(tx);
//     ... lock the instance, set it provision_failed ...
//     CompensateProvisionFailureTx(txs, instanceID, failureText);
//   });
//
// Lock order of the compensation: the customer's users row, the order, the instance, its product,
// the order's settlements, the agents' rows, then the membership rows (lockRefundRows).

#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/commerce/core/models_catalog.h"

#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/core/values.h"

namespace orv::commerce {

// What the customer paid for the instance: local_billing.paid_amount_cents when it reads as an
// integer of 0 or more, else the unit price (at least 0). The payload as read from `inst` or given.
std::int64_t paidForInstance(const Instance& inst, const Json& payload);
std::int64_t paidForInstance(const Instance& inst);

// A product's stock after one unit comes back: max(stock, 0) + 1, held at the column's end
// instead of wrapping round to a negative (sold out) figure.
inline std::int64_t stockAfterReturn(std::int64_t stock) { return addCapped(maxInt(stock, 0), 1); }

// Returns true only when this call put a unit back to productToRestock: its stock becomes
// stockAfterReturn(stock) and the `local_stock_restock` marker {at, source, reason, refund_no, product_id, quantity} is
// written. False without a change when the marker exists, the product is missing or not
// "tracked", or checkout took no unit for the instance (local_stock_checkout.decremented false).
// The product row is locked only when a unit goes back to it. A missing instance throws
// RecordNotFoundError.
bool RestockReleasedInstanceTx(const Service& s, std::int64_t instanceID, std::string_view source,
                               std::string_view reason, std::string_view refundNo);

// The checkout block's key naming the product whose unit of stock a server holds after a package
// change (movePackageStockUnit); the block's product_id stays the product the server was sold as.
inline constexpr const char* kStockProductKey = "stock_product_id";

// The product whose unit of stock the instance holds: the checkout block's kStockProductKey, else
// its product_id (the product checkout took the unit from; an edit of the instance's product moves
// no unit), else the instance's product; nullopt once its unit went back (local_stock_restock) or
// when none was taken.
std::optional<std::int64_t> heldStockUnitProduct(const Instance& inst);

// The product that RestockReleasedInstanceTx would give the instance's unit back to now: the
// product of heldStockUnitProduct when its stock is "tracked"; nullopt otherwise. Read without a
// lock: a product row is shared by every buyer of the product, so a release locks it only when it
// changes it.
std::optional<std::int64_t> productToRestock(const db::Handle& h, const Instance& inst);

// Undoes the purchase of an instance whose provisioning failed for good; a no-op once its
// `provision_failure_refund` marker exists. Throws RecordNotFoundError for a missing instance or
// customer row. A claimed reward whose points were spent meanwhile is still taken back (the
// owner's points go into debt): the customer's refund never waits on them.
void CompensateProvisionFailureTx(const Service& s, std::int64_t instanceID, std::string_view reason);

// The instance's pending and claimable rewards become `cancelled`; claimed ones `reversed`, their
// points taken back through the points ledger even when the owner spent them (the balance may go
// below 0).
void reverseInstancePointRewards(const Service& s, std::int64_t instanceID, std::string_view reason);

// ---- package changes ----
//
// A package change moves the unit of stock a server holds, as checkout would have taken it:
//   - the quote and the paying transaction refuse a target whose stock is tracked and sold out
//     (409 "产品「<name>」已售罄", the checkout's words), and the paying transaction takes its unit,
//     recording that in the quote (kTargetStockTakenKey);
//   - the change's finalisation gives the unit the server held back to the product it came from
//     (heldStockUnitProduct) and records the target as the product of its unit (kStockProductKey),
//     so that a later release gives that one back;
//   - a change refunded instead gives the target's unit back.
//
//   takePackageStockUnit(txs, quote);               // paying transaction, after the owner's lock
//   movePackageStockUnit(txs, lockedInstance, quote);  // finalisation, instance locked
//   givePackageStockUnitBack(txs, quote);           // compensation, before its settlements
//
// Product rows are locked by primary key, one at a time, only when their stock changes (the lock
// order's place of products: after the customer's rows, before settlements and memberships).

// The quote key of an upgrade order that took a unit of its target's stock.
inline constexpr std::string_view kTargetStockTakenKey = "target_stock_taken";

// 409 "产品「<name>」已售罄" when the product's stock is tracked and none is left (as read).
void requirePackageInStock(const Product& target);

// Locks the quote's target product when its stock is tracked, refuses it sold out (409) and takes
// one unit; quote[kTargetStockTakenKey] says whether a unit was taken.
void takePackageStockUnit(const Service& txs, Json& quote);
// The same for a change the server already runs (the node applied it): a sold-out target is no
// reason to refuse it, and no unit is taken from it.
void takePackageStockUnitIfAny(const Service& txs, Json& quote);

// The finalised change of `inst` (locked, as read under that lock before the change) to the
// quote's target: the unit the server held goes back to its product (when that product's stock is
// still tracked) and the checkout block names the target, holding the unit taken for it. A server
// already released (its unit back) gives the target's taken unit back instead.
void movePackageStockUnit(const Service& txs, const Instance& inst, const Json& quote);

// The target's taken unit back to its product (a refunded change); nothing when none was taken.
void givePackageStockUnitBack(const Service& txs, const Json& quote);

}  // namespace orv::commerce
