// The customer tree /promotion, served by UserOpsHandler, in registration order:
//
//   GET  /aff-info                      public
//   POST /aff-click                     public
//   GET  /me                            RequireUser (the rest as well)
//   PATCH /invite-code
//   GET  /coupons
//   POST /coupons
//   GET  /mall/items
//   POST /mall/claim
//   GET  /mall/my-claims
//   POST /coupons/{coupon_id}/disable
//   GET  /rewards

#include "domain/commerce/membership/promotion_routes.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/membership/coupon_mall.h"
#include "domain/commerce/membership/member_coupons.h"
#include "domain/commerce/membership/promotion.h"
#include "domain/commerce/membership/user_ops_frame.h"
#include "http/router.h"

namespace orv::commerce {

namespace {

// The decoded body of PATCH /invite-code.
struct InviteCodeUpdateRequest {
  std::string InviteCode;
};

// The fallback stands in whenever bodyInt yields no value, so after this call an absent key looks
// the same as the fallback sent explicitly.
std::int64_t bodyIntOr(const Json& b, std::string_view key, std::int64_t fallback) {
  return bodyInt(b, key).value_or(fallback);
}

// An RFC 3339 time; a text that is not one refuses the body.
std::optional<db::Time> bodyTime(const Json& b, std::string_view key) {
  // An absent or blank text means no time and is accepted. Otherwise the text is wrapped in a
  // one-key object, because timePtrFromMap reads its text from a map; no result then means the
  // text was not a time.
  auto text = bodyText(b, key);
  if (!text || TrimSpace(*text).empty()) return std::nullopt;
  auto t = timePtrFromMap(Json{{"t", *text}}, "t");
  if (!t) throw BadRequestBody{};
  return t;
}

// Builds the coupon request without judging its terms. Value, max_uses, max_uses_per_user and
// mall_sort_order become 0 when absent, while threshold, discount cap, points price and stock stay
// optional, so CreatePromotionCoupon can tell a missing one from 0. Only expires_at has a refusal
// written here, through bodyTime.
PromotionCouponCreateRequest couponRequest(const Json& b) {
  PromotionCouponCreateRequest r;
  r.Code = bodyText(b, "code");
  r.Description = bodyText(b, "description");
  r.Type = bodyText(b, "type").value_or("");
  r.Value = bodyIntOr(b, "value", 0);
  r.ThresholdAmount = bodyInt(b, "threshold_amount");
  r.MaxDiscountAmount = bodyInt(b, "max_discount_amount");
  r.MaxUses = bodyIntOr(b, "max_uses", 0);
  r.MaxUsesPerUser = bodyIntOr(b, "max_uses_per_user", 0);
  r.ExpiresAt = bodyTime(b, "expires_at");
  r.ClaimMethod = bodyText(b, "claim_method").value_or("");
  r.ListOnMall = bodyBool(b, "list_on_mall").value_or(false);
  r.PointsPrice = bodyInt(b, "points_price");
  r.StockTotal = bodyInt(b, "stock_total");
  r.MallTitle = bodyText(b, "mall_title");
  r.MallSubtitle = bodyText(b, "mall_subtitle");
  r.MallCoverImage = bodyText(b, "mall_cover_image");
  r.MallCategory = bodyText(b, "mall_category");
  r.MallScope = bodyText(b, "mall_scope").value_or("");
  r.MallSortOrder = bodyIntOr(b, "mall_sort_order", 0);
  return r;
}

// The pattern of the guarded handlers: get the caller's id, read the input, then run the service
// call inside h.answer. When userID yields nothing the handler just returns, leaving the response
// as userID left it.
void promotionOverview(const UserOpsHandler& h, http::Request& req, http::Response& res) {
  auto user = userID(res, req);
  if (!user) return;
  h.answer(res, [&] { return PromotionOverview(*h.service, *user); });
}

void updateInviteCode(const UserOpsHandler& h, http::Request& req, http::Response& res) {
  auto user = userID(res, req);
  if (!user) return;
  // A body without invite_code is not refused here: it becomes an empty text, which
  // UpdateInviteCode answers with 400 "invalid invite code". An empty optional means the decoding
  // itself failed and the handler stops.
  auto body = decodeUserOpsJSON<InviteCodeUpdateRequest>(
      res, req, [](const Json& b) { return InviteCodeUpdateRequest{bodyText(b, "invite_code").value_or("")}; });
  if (!body) return;
  h.answer(res, [&] { return UpdateInviteCode(*h.service, *user, body->InviteCode); });
}

void promotionRewards(const UserOpsHandler& h, http::Request& req, http::Response& res) {
  auto user = userID(res, req);
  if (!user) return;
  // The arguments are the default and the range: 20 rewards, from 1 to 100. The offset runs from 0
  // to 1000000, so both casts to int lose nothing.
  const int limit = static_cast<int>(queryInt(req.Query("limit"), 20, 1, 100));
  const int offset = static_cast<int>(queryInt(req.Query("offset"), 0, 0, 1000000));
  h.answer(res, [&] { return PromotionRewards(*h.service, *user, limit, offset); });
}

void listCoupons(const UserOpsHandler& h, http::Request& req, http::Response& res) {
  auto user = userID(res, req);
  if (!user) return;
  // Coupons default to 50 a page, not the 20 of the rewards list, with the same upper bound of
  // 100.
  const int limit = static_cast<int>(queryInt(req.Query("limit"), 50, 1, 100));
  const int offset = static_cast<int>(queryInt(req.Query("offset"), 0, 0, 1000000));
  h.answer(res, [&] { return ListPromotionCoupons(*h.service, *user, limit, offset); });
}

void createCoupon(const UserOpsHandler& h, http::Request& req, http::Response& res) {
  auto user = userID(res, req);
  if (!user) return;
  // couponRequest runs inside the decoder, so the BadRequestBody it may throw for expires_at is
  // raised there and not in the service call.
  auto body = decodeUserOpsJSON<PromotionCouponCreateRequest>(res, req, couponRequest);
  if (!body) return;
  // The body is moved because nothing reads it afterwards; the lambda must therefore run at most
  // once.
  h.answer(res, [&] { return CreatePromotionCoupon(*h.service, *user, std::move(*body)); });
}

void disableCoupon(const UserOpsHandler& h, http::Request& req, http::Response& res) {
  // Yields the caller's id and the coupon id from the path as a pair, in that order. Both are
  // plain numbers, so swapping them in the call below would still compile.
  auto ids = notificationUserAndID(res, req, "coupon_id");
  if (!ids) return;
  h.answer(res, [&] { return DisablePromotionCoupon(*h.service, ids->first, ids->second); });
}

void mallItems(const UserOpsHandler& h, http::Request& req, http::Response& res) {
  auto user = userID(res, req);
  if (!user) return;
  // Only these seven filters are passed on; any other query parameter is ignored. Each key is put
  // in the map whether or not the client sent it, and the paging values travel separately.
  std::map<std::string, std::string> query;
  for (const char* key : {"scope", "q", "type", "sort_by", "min_points", "max_points", "is_hot"}) {
    query[key] = req.Query(key);
  }
  const int limit = static_cast<int>(queryInt(req.Query("limit"), 50, 1, 100));
  const int offset = static_cast<int>(queryInt(req.Query("offset"), 0, 0, 1000000));
  h.answer(res, [&] { return ListMallItems(*h.service, *user, query, limit, offset); });
}

void claimMall(const UserOpsHandler& h, http::Request& req, http::Response& res) {
  auto user = userID(res, req);
  if (!user) return;
  // A missing mall_item_id becomes 0 and still goes to ClaimMallCoupon. The test below asks
  // whether the body was decoded, not whether the id is 0.
  auto itemID = decodeUserOpsJSON<std::int64_t>(res, req, [](const Json& b) { return bodyInt(b, "mall_item_id").value_or(0); });
  if (!itemID) return;
  h.answer(res, [&] { return ClaimMallCoupon(*h.service, *user, *itemID); });
}

void myMallClaims(const UserOpsHandler& h, http::Request& req, http::Response& res) {
  auto user = userID(res, req);
  if (!user) return;
  // Passed on as received, with no check against known statuses here.
  const std::string status = req.Query("status");
  h.answer(res, [&] { return ListMyMallClaims(*h.service, *user, status); });
}

}  // namespace

// Public, so no user id is asked for. The code goes on untrimmed, and one that points to nobody is
// answered with null, not an error.
void affInfo(const UserOpsHandler& h, http::Request& req, http::Response& res) {
  const std::string code = req.Query("code");
  h.answer(res, [&] { return AffiliateInfo(*h.service, code); });
}

void affClick(const UserOpsHandler& h, http::Request& req, http::Response& res) {
  // The fields are filled by position, so this order must match the declaration of
  // AffiliateClickRequest. The optional texts share one type, so two swapped lines would compile
  // and store the values in the wrong columns.
  auto body = decodeUserOpsJSON<AffiliateClickRequest>(res, req, [](const Json& b) {
    return AffiliateClickRequest{bodyText(b, "aff_code").value_or(""), bodyText(b, "landing_url"),
                                 bodyText(b, "utm_source"),            bodyText(b, "utm_medium"),
                                 bodyText(b, "utm_campaign"),          bodyText(b, "utm_content"),
                                 bodyText(b, "utm_term")};
  });
  if (!body) return;
  // Passing the request lets the click record the client address, User-Agent and Referer, which
  // are not taken from the body.
  h.answer(res, [&] { return RecordAffiliateClick(*h.service, &req, *body); });
}

// The two affiliate routes are registered without guarded, so visitors who are not signed in can
// use them. Every other handler here starts by asking for the user's id, so a new one of that kind
// needs the guarded wrapper as well.
std::shared_ptr<http::Router> UserOpsHandler::PromotionRoutes() const {
  auto tree = http::Router::New();
  tree->Get("/aff-info", route(affInfo));
  tree->Post("/aff-click", route(affClick));
  tree->Get("/me", guarded(*this, route(promotionOverview)));
  tree->Patch("/invite-code", guarded(*this, route(updateInviteCode)));
  tree->Get("/coupons", guarded(*this, route(listCoupons)));
  tree->Post("/coupons", guarded(*this, route(createCoupon)));
  tree->Get("/mall/items", guarded(*this, route(mallItems)));
  tree->Post("/mall/claim", guarded(*this, route(claimMall)));
  tree->Get("/mall/my-claims", guarded(*this, route(myMallClaims)));
  tree->Post("/coupons/{coupon_id}/disable", guarded(*this, route(disableCoupon)));
  tree->Get("/rewards", guarded(*this, route(promotionRewards)));
  return tree;
}

}  // namespace orv::commerce
