#pragma once
// Administration of every promo_codes row: plain promo codes created here, and the member, agent
// and mall coupons made elsewhere, which administrators may switch, bound or delete.
//
// Deleting a member coupon first gives its issuer back the points not used, in the delete's
// transaction under the coupon's row lock. The terms a member paid for (type, value,
// max_discount_amount) are fixed: changing them would mint or destroy refundable points.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/core/values.h"

namespace orv::commerce {

struct AdminListQuery;

// {"items", "total", "limit", "offset"} in the admin view, newest first.
Json AdminListPromoCodes(const Service& s, const AdminListQuery& lq, const std::string& discountLevel,
                         std::optional<bool> enabled);
// id 0 creates, a positive id updates; the saved code in the admin view. A save that makes the
// coupon an `override` (a new one, or one of another type) must name its `value`, the price paid:
// 400 "invalid value for value: ..." otherwise.
Json AdminSavePromoCode(const Service& s, std::int64_t id, const Json& payload);
// {"deleted": true, "id": id}; 404 "record not found".
Json AdminDeletePromoCode(const Service& s, std::int64_t id);

// Applies the payload's present keys to `item` and returns the columns they name. A count, amount
// or date that cannot be read is refused 400 naming the field (admin_frame/staff_values.h).
std::set<std::string> applyPromoPayload(PromoCode& item, const Json& payload);
// The terms staff give a coupon, as checkout prices them (discountAmount): `type` exactly one of
// couponTypes, and a percent coupon's `value` the percent taken off, 1 to 100; else 400 "invalid
// value for type: ..." / "invalid value for value: ...". A percent of 500 is a slip, not 100 % off.
void requireStaffCouponTerms(std::string_view type, std::int64_t value);
// The 27-key admin view of a promo code.
Json adminPromoCodeMap(const PromoCode& item);

}  // namespace orv::commerce
