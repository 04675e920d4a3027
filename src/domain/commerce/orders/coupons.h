#pragma once
// Coupons and the points discount of a checkout: whether a promo code may be used on the chosen
// cart lines, how large its discount is and how it spreads over the lines, how many points may be
// spent and what they are worth, and the proportional split of a paid amount.
//
//   checkoutContext ctx = buildCheckoutContext(s, user, ids);            // orders/checkout_context.h
//   std::optional<couponApplication> app = calculateCartCoupon(s, user, code, target, ctx);
//   std::int64_t afterCoupon = applyCouponToTotals(ctx.itemTotals, app ? &*app : nullptr);
//   pointsDiscount pts = calculatePointsDiscount(s, user, afterCoupon, usePoints);
//   std::int64_t paid = maxInt(afterCoupon - pts.discount, 0);
//
// Amounts are integer cents and rates basis points (10000 = 100 %). Refusals are HTTPError with
// the customer's message (404 for an unknown code, 400 otherwise); database errors propagate.
// Nothing here writes. The readers run on the service they are handed, so a transaction-bound
// copy (Service::withDB) makes them join that transaction.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/orders/snapshot.h"

namespace orv::commerce {

// How the checkout readers read the rows a checkout decides on.
//   Plain:   ordinary reads; the preview, whose answer a concurrent checkout may overtake.
//   Locking: inside the checkout transaction. buildCheckoutContext reads the selected cart rows
//            FOR UPDATE; the coupon readers (called after the coupon row is locked) read the coupon
//            row FOR UPDATE and the rows that count its uses (usages, mall claims, the buyer's paid
//            orders) LOCK IN SHARE MODE, so they see what an earlier checkout committed while this
//            one waited (a plain read in a REPEATABLE READ transaction would still see the snapshot
//            taken before the wait).
enum class CheckoutReads { Plain, Locking };

// ---- reply records ----

// The coupon part of a preview or checkout reply.
struct CouponApplicationResponse {
  std::optional<std::string> Description;
  std::optional<std::string> IssuerType;
  std::optional<std::int64_t> IssuerUserID;
  std::string Type;
  std::int64_t Value = 0;
  std::string DiscountLevel;  // blank shown as "order"
  std::optional<std::int64_t> TargetCartItemID;
  std::optional<std::int64_t> TargetProductID;
  std::int64_t OrderAmount = 0;
  std::int64_t EligibleAmount = 0;
  std::int64_t DiscountAmount = 0;
  std::map<std::int64_t, std::int64_t> ItemDiscounts;  // cart line id -> cents
  std::int64_t MaxDiscountAmount = 0;
  std::int64_t MinQuantity = 0;
  std::optional<std::int64_t> FinalAmount;  // left out of the JSON when absent
};

// One cart line a product-level coupon could be applied to.
struct CouponTargetOption {
  std::int64_t CartItemID = 0;
  std::int64_t ProductID = 0;
  std::string ProductName;
  std::string SKU;
  std::string Cycle;
  std::int64_t Quantity = 0;
  std::int64_t ItemTotal = 0;
  std::int64_t DiscountAmount = 0;
  std::int64_t FinalAmount = 0;  // item total - discount
};

// The lines a product-level coupon without a chosen line could go to.
struct targetSelection {
  CouponApplicationResponse coupon;  // summary: discount 0, no targets
  std::vector<CouponTargetOption> options;
};

void to_json(Json& j, const CouponApplicationResponse& r);
void to_json(Json& j, const CouponTargetOption& r);

// Points to spend and their value.
struct pointsDiscount {
  std::int64_t points = 0;    // a multiple of 1000
  std::int64_t discount = 0;  // cents
};

// ---- pure arithmetic and parsing ----

// Trimmed and upper-cased; "" for nothing or a blank code (no coupon).
std::string normalizeCouponCode(const std::optional<std::string>& code);
std::string normalizeCouponCode(std::string_view code);

// The discount of `coupon` on `eligible` cents, before it is bounded by the eligible amount:
//   fixed: min(E, v); percent: E * min(v, 100) / 100; override: max(E - v, 0);
//   threshold_fixed: 0 below a positive min_order_amount, else min(E, v); other types 0 (uncapped).
// v is the coupon's value (negative counts as 0); a positive max_discount_amount caps the result.
std::int64_t discountAmount(std::int64_t eligible, const PromoCode& coupon);

// A percent coupon's value is the percent taken off. These two tell what it leaves the customer
// to pay and whether an agent's coupon sells below the agent's cost; coupon creation and the
// discount at checkout both read the value through them.
//   percentCouponOffRate: the value held to 0..100, in basis points (30 -> 3000).
//   percentCouponPayRate: 10000 - the off rate (30 -> 7000: the customer pays 70 %).
//   isSubsidyPercentCoupon: a "percent" coupon whose pay rate is below `costRate` (basis points).
std::int64_t percentCouponOffRate(std::int64_t value);
std::int64_t percentCouponPayRate(std::int64_t value);
bool isSubsidyPercentCoupon(std::string_view type, std::int64_t value, std::int64_t costRate);

// An order discount spread over the lines with a positive total, in proportion (rounded down),
// the remainder one cent per line in ascending id order; lines whose share is 0 are left out.
// The shares add up to the discount (empty when the discount or the positive total is 0).
std::map<std::int64_t, std::int64_t> orderItemDiscounts(const std::map<std::int64_t, std::int64_t>& totals,
                                                        std::int64_t discount);

// What is left to pay after the coupon: the sum over the lines of (total - its discount), each
// total counted from 0 and each discount from 0 up to that total. `app` may be null.
std::int64_t applyCouponToTotals(const std::map<std::int64_t, std::int64_t>& totals, const couponApplication* app);
inline std::int64_t applyCouponToTotals(const std::map<std::int64_t, std::int64_t>& totals,
                                        const std::optional<couponApplication>& app) {
  return applyCouponToTotals(totals, app ? &*app : nullptr);
}

// `finalAmount` split over `amounts` in proportion to them (truncated), the remainder one unit
// per entry from the first. All 0 when `total` is not above 0; empty for an empty list.
std::vector<std::int64_t> allocateFinalAmounts(const std::vector<std::int64_t>& amounts, std::int64_t finalAmount,
                                               std::int64_t total);

// The coupon's own fields with the given amounts; discount 0, no line discounts, no targets.
CouponApplicationResponse couponSummary(std::int64_t orderAmount, std::int64_t eligibleAmount,
                                        const PromoCode& coupon);
// The reply of an application; `finalAmount` is the payable amount after the coupon.
CouponApplicationResponse newCouponApplicationResponse(std::optional<std::int64_t> finalAmount,
                                                       const couponApplication& app);

// A list column as a set of trimmed, lower-cased, non-empty texts: a JSON array (strings as they
// are, numbers in plain decimals, booleans as words; null gives nothing) or else a comma list.
std::set<std::string> parseStringSet(const std::optional<std::string>& text);
// parseStringSet read as integers the way a number scanner reads them: a sign, then 0x/0o/0b or a
// leading 0 selecting base 16/8/2/8, stopping at the first foreign character ("12abc" is 12).
// Members that start with no number or overflow 64 bits are dropped.
std::set<std::int64_t> parseIntSet(const std::optional<std::string>& text);

// ---- readers ----

// The coupon whose code equals the (normalised) code, ignoring case through the column's collation
// and its unique key; FOR UPDATE with CheckoutReads::Locking.
std::optional<PromoCode> findCouponByCode(const Service& s, std::string_view code,
                                          CheckoutReads reads = CheckoutReads::Plain);

// A user_agents row in status "active" or "observing".
bool isActiveAgent(const Service& s, std::int64_t userID);
// The user's usages of the coupon in status "used".
std::int64_t userCouponUsedCount(const Service& s, std::int64_t couponID, std::int64_t userID,
                                 CheckoutReads reads = CheckoutReads::Plain);
// Whether the user has an order in status "paid" or "refunded".
bool hasPriorPaidOrder(const Service& s, std::int64_t userID, CheckoutReads reads = CheckoutReads::Plain);
// Group id -> category id for the groups (id above 0) of the products; no query without groups.
std::map<std::int64_t, std::int64_t> categoryIDsForProducts(const Service& s,
                                                            const std::map<std::int64_t, Product>& products);

// ---- coupon rules ----

// The coupon of `code` when it may be used by the user on the context; nullopt for no code.
// Checks in order: exists (404 "优惠券不存在"), enabled, started, not expired, caller no active
// agent, total uses, the caller's uses, new users only, agent coupon owner, mall claim, advanced
// rules, min_order_amount against the context total.
std::optional<PromoCode> validateCoupon(const Service& s, std::int64_t userID, std::string_view code,
                                        const checkoutContext& ctx, CheckoutReads reads = CheckoutReads::Plain);
// Agent coupons: an issuer that is set, not the caller, an active agent, and the caller bound to
// no agent or to that one.
void validateAgentCouponOwner(const Service& s, std::int64_t userID, const PromoCode& coupon);
// Mall coupons: the caller holds a "claimed" claim of it.
void validateMallClaim(const Service& s, std::int64_t userID, const PromoCode& coupon,
                       CheckoutReads reads = CheckoutReads::Plain);
// Allowed users, minimum quantity, required products, groups and categories.
void validateAdvancedRules(const Service& s, std::int64_t userID, const PromoCode& coupon,
                           const checkoutContext& ctx);
// The cart line ids the coupon's scope and billing cycles admit.
std::set<std::int64_t> matchedItemIDs(const Service& s, const checkoutContext& ctx, const PromoCode& coupon);

// The coupon applied to the context; nullopt for no code. Order level takes the discount from the
// total and spreads it over every line; product level takes it from `targetCartItemID`, which
// must be an admitted line of the context.
std::optional<couponApplication> calculateCartCoupon(const Service& s, std::int64_t userID, std::string_view code,
                                                     std::optional<std::int64_t> targetCartItemID,
                                                     const checkoutContext& ctx,
                                                     CheckoutReads reads = CheckoutReads::Plain);
// For a product-level coupon: the admitted lines it gives a discount on, with a summary of the
// coupon; nullopt for no code or an order-level coupon.
std::optional<targetSelection> productCouponTargetSelection(const Service& s, std::int64_t userID,
                                                            std::string_view code, const checkoutContext& ctx);

// Points the user may spend on `orderAmount` (payable after the coupon) when asking for
// `requestedPoints`: whole thousands, at most what the membership holds and at most the level's
// max_points_discount_rate (3500 by default) of the amount; 1000 points are 100 cents. Reads the
// membership without a lock; spending it must check again under the lock.
pointsDiscount calculatePointsDiscount(const Service& s, std::int64_t userID, std::int64_t orderAmount,
                                       std::int64_t requestedPoints);

}  // namespace orv::commerce
