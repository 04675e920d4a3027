#pragma once
// The formats checkout leaves behind for later readers: the order number, the frozen item
// snapshot of `orders.items_snapshot`, and the checkout markers in a new instance's
// `upstream_payload` (read again by the restock on release and the provision-failure refund).
//
//   std::string no = generateOrderNo();                       // "ORD20250304050607" + 6 digits
//   Json items = buildItemsSnapshot(ctx, coupon ? &*coupon : nullptr);
//   order.ItemsSnapshot = db::JSONRaw(items.dump());
//   inst.UpstreamPayload = db::JSONRaw(checkoutInstanceState(product, share));

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/json_raw.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/models_operations.h"

namespace orv::commerce {

// The priced cart selection of one checkout (or coupon preview).
struct checkoutContext {
  std::vector<CartItem> cartItems;                  // repriced rows, in the order they were loaded
  std::map<std::int64_t, Product> products;         // by product id
  std::map<std::int64_t, std::int64_t> itemTotals;  // cart row id -> line total in cents
  std::int64_t total = 0;                           // sum of the line totals, cents
  // cart row id -> the slider add-on of one unit per 30 days, cents (before scaling to the cycle)
  std::map<std::int64_t, std::int64_t> itemAddonsPer30Days;
};

// A coupon applied to a checkout context.
struct couponApplication {
  PromoCode coupon;
  std::int64_t orderAmount = 0;
  std::int64_t eligibleAmount = 0;
  std::int64_t discountAmount = 0;
  std::optional<std::int64_t> targetCartItemID;
  std::optional<std::int64_t> targetProductID;
  std::map<std::int64_t, std::int64_t> itemDiscounts;  // cart row id -> cents
};

// `prefix` + the UTC time as YYYYMMDDhhmmss + six random digits ("ORD", "REN", "ARN", "RF").
// Unique only by chance: two numbers of the same second share everything but the digits.
std::string businessRecordNo(std::string_view prefix, std::chrono::system_clock::time_point now);
// "ORD" + now.
std::string generateOrderNo();
std::string generateOrderNo(std::chrono::system_clock::time_point now);
// n decimal digits from the cryptographic random source; throws std::runtime_error when it fails.
std::string randomDigits(std::size_t n);

// One object per cart row of the context, in order, every object's keys in ascending byte order
// (nested objects too). `coupon` may be null. Yuan prices become cents through double-precision
// arithmetic (1.005 yuan is 100 cents); the line totals are taken from the context as they are.
Json buildItemsSnapshot(const checkoutContext& ctx, const couponApplication* coupon);

// The JSON text of a new instance's markers: local_stock_checkout {decremented, product_id, and
// cart_item_id, the line of the items snapshot that sold it, when given}, local_billing
// {paid_amount_cents = share, 0 when negative} and, when the line has slider add-ons,
// local_resources {addon_cents_per_30_days}: what the add-ons cost per 30 days as sold, which the
// renewals charge for the time they buy (renew_preview.h).
std::string checkoutInstanceState(const Product& product, std::int64_t shareCents,
                                  std::optional<std::int64_t> cartItemID = std::nullopt,
                                  std::int64_t addonCentsPer30Days = 0);

// The instance's marker of its add-ons' price per 30 days, and its reader: the amount when the
// marker holds one above 0.
inline constexpr std::string_view kLocalResourcesKey = "local_resources";
inline constexpr std::string_view kAddonPer30DaysKey = "addon_cents_per_30_days";
std::optional<std::int64_t> soldAddonCentsPer30Days(const Instance& instance);

// The payload (read as an object; empty or not an object counts as {}) with its local_billing
// entry replaced by {paid_amount_cents = cents, 0 when negative}; every other block is kept.
std::string withLocalBilling(const db::JSONRaw& payload, std::int64_t paidCents);

}  // namespace orv::commerce
