#pragma once
// Checkout: the caller's selected cart lines become one order paid at once from the balance,
// after an optional coupon and points discount. One READ COMMITTED transaction takes the rows in
// the global lock order (the buyer's user row, cart lines, coupon, the products by ascending id:
// for update where the stock is tracked, shared otherwise, so that a product is not deleted under
// a checkout; agent rows, the buyer's membership row) and writes the order with its
// number and item snapshot, the settlements, the coupon use, the balance and points logs, one
// `provisioning` instance per unit with its share of the paid amount, the rewards and the spend
// event, and deletes the lines.
// After the commit the order-placed e-mail is sent; its failure is only logged. A transaction the
// server picks as a deadlock victim is run once more before answering.
//
// READ COMMITTED because every decision is re-made under a row lock, and a read after waiting for
// a lock must see what the previous holder committed (the coupon's use counts, the buyer's earlier
// orders, the lines another checkout has just deleted), not the snapshot of the first read.

#include <cstdint>
#include <optional>
#include <string>

#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/orders/coupon_preview.h"
#include "domain/commerce/orders/coupons.h"

namespace orv::commerce {

// The body of POST /orders/checkout has the preview's five keys.
using CheckoutRequest = CouponPreviewRequest;

struct CheckoutResponse {
  std::int64_t OrderID = 0;
  std::string OutOrderNo;
  std::int64_t TotalAmount = 0;
  std::int64_t DiscountAmount = 0;  // coupon + points
  std::int64_t CouponDiscountAmount = 0;
  std::int64_t PointsDiscountAmount = 0;
  std::int64_t PaidAmount = 0;
  std::optional<CouponApplicationResponse> Coupon;  // final_amount = the amount after the coupon
  std::int64_t InstanceCount = 0;
};
void to_json(Json& j, const CheckoutResponse& r);

// Places the order. Refusals are HTTPError: those of the checkout context and the coupon rules,
// 400 "优惠券不存在" for a code without a coupon, 409 for stock, 401 without the buyer's row,
// 402 "余额不足，需要 ¥x.xx，当前余额 ¥y.yy", the agent subsidy refusals, 400 "积分不足" when the
// points went meanwhile, 409 when a selected line vanished under the lock. Nothing is left behind.
CheckoutResponse Checkout(const Service& s, std::int64_t userID, const CheckoutRequest& req);

// Inserts the order under a fresh businessRecordNo(prefix, now) (written into `order`), drawing
// again when the number is taken; other errors propagate.
void insertOrder(const Service& s, Order& order, std::string_view prefix = "ORD");

// `base` cents over `quantity` units: base / quantity each, one cent more for the first
// base % quantity units (1000 over 3: 334, 333, 333). Empty for a quantity <= 0.
std::vector<std::int64_t> splitAmount(std::int64_t base, std::int64_t quantity);

}  // namespace orv::commerce
