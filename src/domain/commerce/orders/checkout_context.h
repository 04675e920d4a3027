#pragma once
// The priced cart selection that the coupon preview and checkout both start from, and the coupon
// code they work with.
//
//   std::optional<std::string> code = resolveCouponCode(s, req.CouponID, req.CouponCode);
//   s.db.Transaction([&](db::Handle tx) {
//     Service txs = s.withDB(tx);
//     checkoutContext ctx = buildCheckoutContext(txs, user, req.CartItemIDs, CheckoutReads::Locking);
//     ...
//   });
//
// Refusals are HTTPError; database errors propagate.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/commerce/core/service.h"
#include "domain/commerce/orders/coupons.h"
#include "domain/commerce/orders/snapshot.h"

namespace orv::commerce {

// The code to use: with a coupon id above 0 that coupon's stored code exactly (404 "优惠券不存在"
// when there is none), else the typed code normalised; nullopt for no coupon (a blank code too).
std::optional<std::string> resolveCouponCode(const Service& s, std::optional<std::int64_t> couponID,
                                             const std::optional<std::string>& couponCode);

// The caller's selected cart rows, repriced, with their products and line totals. Refuses an empty
// selection (400 "请选择要结算的商品"), ids that are missing, another user's or repeated (400
// "部分购物车项不存在或不属于当前用户"), a product needing real-name verification the caller has not
// done (403 {"code": "REAL_NAME_REQUIRED", ...}), and per row a missing, withdrawn, unbound plugin
// or out-of-stock product and the pricing refusals. Each row's cycle, unit price, add-on price and
// setup fee are written back from the current pricing. With CheckoutReads::Locking the rows are
// read FOR UPDATE, so an overlapping checkout of the same rows waits and then finds them gone.
checkoutContext buildCheckoutContext(const Service& s, std::int64_t userID, const std::vector<std::int64_t>& cartItemIDs,
                                     CheckoutReads reads = CheckoutReads::Plain);

}  // namespace orv::commerce
