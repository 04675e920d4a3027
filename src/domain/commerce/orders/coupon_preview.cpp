// The coupon preview and the customer's available coupons.

#include "domain/commerce/orders/coupon_preview.h"

#include <chrono>
#include <map>
#include <set>

#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/orders/checkout_context.h"
#include "domain/commerce/orders/id_lists.h"

namespace orv::commerce {

namespace {

std::string orDefault(const std::string& text, const char* fallback) {
  return TrimSpace(text).empty() ? std::string(fallback) : text;
}

// Coupons of the two sources in walk order, each id once.
std::vector<PromoCode> heldCoupons(const Service& s, std::int64_t userID, db::Time now) {
  // The inner joins demand both a claim by this customer and an active mall listing. They can
  // return a coupon more than once when several rows match, which the pass over the ids below
  // removes.
  const std::string mallSQL =
      "SELECT " + db::SelectList<PromoCode>("promo_codes") +
      " FROM promo_codes"
      " INNER JOIN coupon_mall_claims ON coupon_mall_claims.promo_code_id = promo_codes.id"
      " INNER JOIN coupon_mall_items ON coupon_mall_items.promo_code_id = promo_codes.id"
      " WHERE coupon_mall_claims.user_id = ? AND coupon_mall_claims.status = ? AND coupon_mall_items.status = ?"
      " AND promo_codes.is_enabled = ? AND (promo_codes.expires_at IS NULL OR promo_codes.expires_at > ?)";
  std::vector<PromoCode> walk;
  for (const db::Row& row : s.db.Query(mallSQL, {userID, "claimed", "active", true, now})) {
    walk.push_back(db::ScanRow<PromoCode>(row));
  }
  // The second source needs no claim row: these are coupons the customer issued himself that are
  // redeemed by typing the code. The expiry test is the same as above, so both sources agree on
  // what is current.
  for (PromoCode& own : db::Find<PromoCode>(
           s.db, "WHERE issuer_user_id = ? AND claim_method = ? AND is_enabled = ? AND (expires_at IS NULL OR expires_at > ?)",
           {userID, "code", true, now})) {
    walk.push_back(std::move(own));
  }
  std::set<std::int64_t> seen;
  std::vector<PromoCode> out;
  for (PromoCode& c : walk) {
    // The first occurrence is kept, so a coupon found in both sources stays at its mall position.
    if (seen.insert(c.ID).second) out.push_back(std::move(c));
  }
  return out;
}

// The caller's "used" usages of each coupon, in one grouped query.
std::map<std::int64_t, std::int64_t> usedCounts(const Service& s, std::int64_t userID,
                                                const std::set<std::int64_t>& couponIDs) {
  std::map<std::int64_t, std::int64_t> out;
  // An empty IN () list is not valid SQL, so the query is skipped when no coupon has a
  // per-customer limit.
  if (couponIDs.empty()) return out;
  // The parameters must follow the order of the placeholders: the user, the status, then one per
  // id.
  db::Params params{userID, "used"};
  for (std::int64_t id : couponIDs) params.emplace_back(id);
  db::Rows rows = s.db.Query("SELECT promo_code_id, COUNT(*) FROM promo_code_usages WHERE user_id = ? AND status = ?"
                             " AND promo_code_id IN (" + inPlaceholders(couponIDs.size()) + ") GROUP BY promo_code_id",
                             params);
  // A coupon without used usages produces no group and so no entry; the caller reads that as zero.
  for (const db::Row& row : rows) out[row.Get<std::int64_t>(0)] = row.Get<std::int64_t>(1);
  return out;
}

}  // namespace

CouponPreviewRequest couponPreviewRequest(const Json& body) {
  CouponPreviewRequest r;
  r.CartItemIDs = bodyIDList(body, "cart_item_ids");
  // A missing member means no points; rounding and negative numbers are left to
  // calculatePointsDiscount.
  r.UsePoints = bodyInt(body, "use_points").value_or(0);
  r.CouponCode = bodyText(body, "coupon_code");
  r.CouponID = bodyInt(body, "coupon_id");
  r.CouponTargetCartItemID = bodyInt(body, "coupon_target_cart_item_id");
  return r;
}

void to_json(Json& j, const CouponPreviewResponse& r) {
  j = Json::object();
  j["total_amount"] = r.TotalAmount;
  j["coupon_discount_amount"] = r.CouponDiscountAmount;
  j["points_discount_amount"] = r.PointsDiscountAmount;
  j["discount_amount"] = r.DiscountAmount;
  j["final_amount"] = r.FinalAmount;
  j["actual_use_points"] = r.ActualUsePoints;
  j["coupon"] = r.Coupon ? Json(*r.Coupon) : Json(nullptr);
  j["requires_target_selection"] = r.RequiresTargetSelection;
  // Set to an empty array first, so the client gets [] and not null when there is nothing to
  // choose.
  j["target_options"] = Json::array();
  for (const auto& o : r.TargetOptions) j["target_options"].push_back(o);
}

CouponPreviewResponse PreviewCoupon(const Service& s, std::int64_t userID, const CouponPreviewRequest& req) {
  s.requireDB();
  // Resolved before the cart is built, so an unknown coupon id is refused before any cart row is
  // repriced.
  const std::optional<std::string> code = resolveCouponCode(s, req.CouponID, req.CouponCode);
  const checkoutContext ctx = buildCheckoutContext(s, userID, req.CartItemIDs);
  const std::string normalized = normalizeCouponCode(code);

  CouponPreviewResponse out;
  out.TotalAmount = ctx.total;
  if (!normalized.empty() && !req.CouponTargetCartItemID) {
    // An order-level coupon gives nullopt here and the preview goes on to the normal calculation,
    // where the coupon is validated again. A normalised code that is not empty proves that code
    // holds a value, so it can be dereferenced.
    if (std::optional<targetSelection> selection = productCouponTargetSelection(s, userID, *code, ctx)) {
      // This reply carries no discount at all: requested points are not priced either, and the
      // point fields stay 0 until a line is chosen.
      out.FinalAmount = ctx.total;
      out.Coupon = std::move(selection->coupon);
      out.RequiresTargetSelection = true;
      out.TargetOptions = std::move(selection->options);
      return out;
    }
  }

  const std::optional<couponApplication> app =
      calculateCartCoupon(s, userID, code.value_or(""), req.CouponTargetCartItemID, ctx);
  // The coupon comes off first and points are worked out on what remains, so the order of these
  // two calls changes the price. With a total of 10000 and a coupon of 1500, 8500 is left; 1000
  // points then take 100, giving a discount of 1600 and a final amount of 8400.
  const std::int64_t afterCoupon = applyCouponToTotals(ctx.itemTotals, app);
  const pointsDiscount points = calculatePointsDiscount(s, userID, afterCoupon, req.UsePoints);
  out.CouponDiscountAmount = app ? app->discountAmount : 0;
  out.PointsDiscountAmount = points.discount;
  out.DiscountAmount = out.CouponDiscountAmount + points.discount;
  out.FinalAmount = maxInt(afterCoupon - points.discount, 0);
  out.ActualUsePoints = points.points;
  // The coupon record's final amount is the price after the coupon but before points, 8500 in that
  // example, so it can differ from the reply's own final amount.
  if (app) out.Coupon = newCouponApplicationResponse(afterCoupon, *app);
  return out;
}

void to_json(Json& j, const AvailableCouponResponse& r) {
  j = Json::object();
  j["id"] = r.ID;
  j["description"] = r.Description ? Json(*r.Description) : Json(nullptr);
  j["type"] = r.Type;
  j["value"] = r.Value;
  j["threshold_amount"] = r.ThresholdAmount;
  j["max_discount_amount"] = r.MaxDiscountAmount;
  j["discount_level"] = r.DiscountLevel;
  j["scope"] = r.Scope;
  // Whole seconds in UTC ("2031-05-06T07:08:09Z"), whatever the host's zone.
  j["expires_at"] = r.ExpiresAt ? Json(db::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(*r.ExpiresAt)))
                                : Json(nullptr);
}

void to_json(Json& j, const AvailableCouponsResponse& r) {
  j = Json::object();
  j["items"] = Json::array();
  for (const auto& item : r.Items) j["items"].push_back(item);
  j["agent_disabled"] = r.AgentDisabled;
}

AvailableCouponsResponse ListAvailableCoupons(const Service& s, std::int64_t userID) {
  s.requireDB();
  AvailableCouponsResponse out;
  // Checked before any coupon is read, so an agent gets the flag and an empty list from one query.
  if (isActiveAgent(s, userID)) {
    out.AgentDisabled = true;
    return out;
  }
  const db::Time now = std::chrono::system_clock::now();
  std::vector<PromoCode> held = heldCoupons(s, userID, now);

  // Gathers what the rules below need up front, so usages and earlier orders are each looked up at
  // most once and not per coupon.
  std::set<std::int64_t> limited;
  bool anyNewUsersOnly = false;
  for (const PromoCode& c : held) {
    if (c.MaxUsesPerUser > 0) limited.insert(c.ID);
    anyNewUsersOnly = anyNewUsersOnly || c.NewUsersOnly;
  }
  const auto used = usedCounts(s, userID, limited);
  // The order query runs just when some held coupon is for new users, thanks to the short circuit.
  const bool ordered = anyNewUsersOnly && hasPriorPaidOrder(s, userID);

  for (const PromoCode& c : held) {
    // A limit of 0 or less means unlimited, here and for the per-customer limit.
    if (c.MaxUses > 0 && c.UsedCount >= c.MaxUses) continue;
    if (c.MaxUsesPerUser > 0) {
      auto it = used.find(c.ID);
      if (it != used.end() && it->second >= c.MaxUsesPerUser) continue;
    }
    if (c.NewUsersOnly && ordered) continue;
    // A coupon without an issuer id does not equal the user's id, so it is not dropped by this
    // test.
    if (c.IssuerType.value_or("") == "agent" && c.IssuerUserID == userID) continue;
    // The initialiser is positional and must keep the field order of AvailableCouponResponse;
    // several neighbours share a type, so a swap would still compile.
    out.Items.push_back(AvailableCouponResponse{c.ID, c.Description, c.Type, c.Value, c.MinOrderAmount,
                                                c.MaxDiscountAmount, orDefault(c.DiscountLevel, "order"),
                                                orDefault(c.Scope, "all"), c.ExpiresAt});
  }
  return out;
}

}  // namespace orv::commerce
