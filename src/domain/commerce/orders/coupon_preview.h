#pragma once
// What the customer sees before paying: the price of a cart selection with a coupon and points
// (`PreviewCoupon`), and the coupons he holds (`ListAvailableCoupons`). Both only read, except that
// the preview writes the current pricing back into the selected cart rows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/value.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/orders/coupons.h"

namespace orv::commerce {

// Body of the preview (and of checkout, which takes the same five keys).
struct CouponPreviewRequest {
  std::vector<std::int64_t> CartItemIDs;
  std::int64_t UsePoints = 0;
  std::optional<std::string> CouponCode;
  std::optional<std::int64_t> CouponID;  // wins over CouponCode when above 0
  std::optional<std::int64_t> CouponTargetCartItemID;
};
// The request record of a decoded JSON body; throws BadRequestBody (request_helpers.h) for a
// member of the wrong kind.
CouponPreviewRequest couponPreviewRequest(const Json& body);

struct CouponPreviewResponse {
  std::int64_t TotalAmount = 0;
  std::int64_t CouponDiscountAmount = 0;
  std::int64_t PointsDiscountAmount = 0;
  std::int64_t DiscountAmount = 0;
  std::int64_t FinalAmount = 0;
  std::int64_t ActualUsePoints = 0;
  std::optional<CouponApplicationResponse> Coupon;
  bool RequiresTargetSelection = false;
  std::vector<CouponTargetOption> TargetOptions;
};
void to_json(Json& j, const CouponPreviewResponse& r);

// Prices the selection as checkout would, without locks and without taking anything. A code for a
// product-level coupon without a chosen line answers the lines it could go to instead
// (requires_target_selection, final amount = total).
CouponPreviewResponse PreviewCoupon(const Service& s, std::int64_t userID, const CouponPreviewRequest& req);

// One coupon the customer holds.
struct AvailableCouponResponse {
  std::int64_t ID = 0;
  std::optional<std::string> Description;
  std::string Type;
  std::int64_t Value = 0;
  std::int64_t ThresholdAmount = 0;    // min_order_amount
  std::int64_t MaxDiscountAmount = 0;
  std::string DiscountLevel;           // blank shown as "order"
  std::string Scope;                   // blank shown as "all"
  std::optional<db::Time> ExpiresAt;   // RFC 3339 to the second; null when it never expires
};
void to_json(Json& j, const AvailableCouponResponse& r);

struct AvailableCouponsResponse {
  std::vector<AvailableCouponResponse> Items;
  bool AgentDisabled = false;
};
void to_json(Json& j, const AvailableCouponsResponse& r);

// The mall coupons the customer has claimed and the typed-in coupons he issued, enabled and not
// expired, once each, without those whose total or per-customer uses are spent, new-user coupons
// once he has ordered, and his own agent coupons. Cart rules are not applied. Agents get
// {"items": [], "agent_disabled": true}. A fixed number of statements, whatever the count.
AvailableCouponsResponse ListAvailableCoupons(const Service& s, std::int64_t userID);

}  // namespace orv::commerce
