#pragma once
// Coupons that customers issue themselves (promo_codes rows with issuer_type "member" or "agent").
//
// A member pays for a coupon in points when creating it: 10 points per cent of its per-use value,
// times its uses. Whatever has not been used comes back when the coupon is disabled or expires,
// and `point_refunded` records it, so each point is refunded once. An agent (an active or
// observing user_agents row with a tier) pays nothing, may issue percent coupons and is held to
// its tier's monthly coupon count. A percent value is the percent taken off, as checkout applies
// it (orders/coupons.h); the tier's max_coupon_discount_rate (basis points, 0: none) caps it, and a
// coupon that leaves the customer paying less than the tier's cost rate is a subsidy coupon, which
// needs the minimum agent balance of "promotion.min_agent_balance_for_subsidy_coupon_cents".
//
// Points movements, each in one transaction:
//   create (member): insert the coupon, then addPoints(-cost) and the mall offer. The unique key
//                    of promo_codes refuses a second coupon of one code, so a retried creation
//                    never charges twice.
//   create (agent):  lock the agent's user_agents row, then count the month's coupons, so the
//                    cap holds however many creations run at once.
//   refund:          the coupon row is locked first (refundUnusedMemberCoupon locks it again
//                    itself), then the points go back through the ledger; `point_refunded` read
//                    under that lock makes every later refund 0. A refund that pays several
//                    members (the issuer and the holders of mall claims, or the issuers of many
//                    expired coupons) locks all their membership rows first, ascending user id;
//                    a customer's own disable or list takes the customer's users row before the
//                    coupons and is run once more on a deadlock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/value.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/core/values.h"

namespace orv::commerce {

struct PromotionCouponCreateRequest {
  std::optional<std::string> Code;
  std::optional<std::string> Description;
  std::string Type;  // blank: "fixed"
  std::int64_t Value = 0;
  std::optional<std::int64_t> ThresholdAmount;
  std::optional<std::int64_t> MaxDiscountAmount;
  std::int64_t MaxUses = 0;
  std::int64_t MaxUsesPerUser = 0;
  std::optional<db::Time> ExpiresAt;
  std::string ClaimMethod;  // blank: "code"
  bool ListOnMall = false;
  std::optional<std::int64_t> PointsPrice;
  std::optional<std::int64_t> StockTotal;
  std::optional<std::string> MallTitle;
  std::optional<std::string> MallSubtitle;
  std::optional<std::string> MallCoverImage;
  std::optional<std::string> MallCategory;
  std::string MallScope;  // blank: "public"
  std::int64_t MallSortOrder = 0;
};

// Largest coupon amount (cents) and use counts accepted from customers; above them the point
// cost would no longer fit its arithmetic.
inline constexpr std::int64_t kMaxCustomerCouponCents = 100000000;
inline constexpr std::int64_t kMaxCustomerCouponUses = 1000000;

// {items, total} of the caller's coupons, newest first, after refunding the caller's expired
// member coupons (at most 100 per call).
Json ListPromotionCoupons(const Service& s, std::int64_t userID, int limit, int offset);
// {coupon, mall_item?, agent_balance | available_points}. Refusals are HTTPError 400.
Json CreatePromotionCoupon(const Service& s, std::int64_t userID, PromotionCouponCreateRequest req);
// {coupon, refunded_points, available_points?}; 404 "coupon not found" for a coupon that does
// not exist or is not the caller's.
Json DisablePromotionCoupon(const Service& s, std::int64_t userID, std::int64_t couponID);

// The request's mall fields and type rules for an agent or a member; HTTPError 400 on the first
// failure.
void validatePromotionCouponRequest(const PromotionCouponCreateRequest& req, bool issuesAsAgent);
// HTTPError 400 "本月代理发券数量已达上限：<n> 张" when the agent has issued the tier's monthly
// count since the first of the month 00:00 UTC (disabled coupons count). Callers hold the agent's
// user_agents row lock so that the count stays true until their insert commits.
void ensureAgentCouponQuota(const Service& s, const UserAgent& agent, const AgentTier& tier,
                            std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// `prefix` followed by 8 upper-case hex characters no coupon has (a failed look-up counts as
// free); after 20 taken candidates, 10 characters unchecked.
std::string generateCouponCode(const Service& s, std::string_view prefix);

// The most one use takes off: max_discount_amount for "percent", value for the other types.
std::int64_t couponMaxDiscountPerUse(const PromoCode& coupon);
// Points of a member coupon not yet used nor refunded (0 for other coupons), never negative.
std::int64_t couponRefundablePoints(const PromoCode& coupon);

// An administrator's change of a member coupon (`locked`, read under its row lock) to
// `enabledAfter` and `maxUsesAfter`: HTTPError 409 when it re-enables the coupon or raises its uses
// beyond what the points its issuer paid and kept (point_cost - point_refunded) cover at 10 points
// per cent of the per-use amount. A refunded coupon is covered for its used count only, so every
// further use would be one nobody paid for. Other coupons, and changes that widen nothing, pass.
void refuseUnpaidMemberCouponUses(const PromoCode& locked, bool enabledAfter, std::int64_t maxUsesAfter);

// Disables the coupon and gives its issuer the points not used ("activity_gift", ref
// "<code>:refund"); returns the points refunded (0 for coupons not issued by a member). Locks the
// coupon row and reads it afresh first, and updates `coupon` from it; joins the service's
// transaction when it has one.
std::int64_t refundUnusedMemberCoupon(const Service& s, PromoCode& coupon, std::string_view reason);
// What one pass over the expired member coupons did; filled as it goes, so a failed pass (whose
// transaction is undone) still tells how far it came.
struct ExpiredCouponRefunds {
  std::int64_t checked = 0;          // coupons locked and disabled
  std::int64_t refunded_count = 0;   // of them, those that gave points back
  std::int64_t refunded_points = 0;
};

// Locks the enabled member coupons expired by now (of one issuer when given: the earliest expired,
// at most `limit`, locked in ascending id), then their issuers' memberships, and refunds each with
// reason "expired", all in one transaction. With an issuer (a customer's path) the issuer's users
// row is locked first and a deadlock is run once more.
void refundExpiredMemberCoupons(const Service& s, std::optional<std::int64_t> userID, int limit,
                                ExpiredCouponRefunds* tally = nullptr);

// The coupon view returned to its issuer.
Json promoCodeMap(const PromoCode& coupon);

// Query readers of the mall: {number, present}. A blank text, a text that is not a decimal
// integer, or a negative one is (0, false).
std::pair<std::int64_t, bool> parseOptionalNonNegativeInt(std::string_view text);
// "1", "on", "yes", "true" give (true, true); "0", "no", "off", "false" (false, true); anything
// else (false, false). Trimmed and in any case.
std::pair<bool, bool> parseOptionalBool(std::string_view text);

// Locks the membership rows of everyone whose points a refund of these coupons may move (their
// issuers and the holders of their outstanding mall claims) in one statement, ascending user id,
// so that two refunds over members holding claims on each other's coupons queue instead of
// deadlocking. Callers hold the coupon rows already (they come before memberships).
void lockCouponPayeeMemberships(const db::Handle& h, const std::vector<std::int64_t>& couponIDs);

// Cancels the coupon's outstanding ("claimed") mall claims and gives each claimant back the
// points the claim cost, once per claim. Runs in the caller's transaction, which holds the
// coupon's row lock (claims take it first, so no claim of the coupon lands in between). Returns
// the points given back.
std::int64_t cancelOutstandingMallClaims(const Service& txs, std::int64_t couponID, std::string_view reason);

}  // namespace orv::commerce
