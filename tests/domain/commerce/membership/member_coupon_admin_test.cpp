// Member coupons changed by administrators and refunded by several paths at once: no use of a
// member coupon is left that its issuer has not paid points for, every unused point goes back
// exactly once, and refunds over members holding claims on each other's coupons never deadlock.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "domain/commerce/membership/mall_admin.h"
#include "domain/commerce/membership/member_coupons.h"
#include "domain/commerce/membership/promo_code_admin.h"
#include "support/concurrent.h"
#include "user_ops_fixture.h"

namespace orv::commerce {
namespace {

using testing::Outcome;
using testing::UserOpsTest;
using testsupport::InsertRow;
using testsupport::RunConcurrently;

constexpr char kUnpaid[] = "409 会员优惠券的积分已退还或不足以支付新增的可用次数，不能启用或增加次数";

PromotionCouponCreateRequest Coupon(const std::string& code, std::int64_t value, std::int64_t uses) {
  PromotionCouponCreateRequest r;
  r.Code = code;
  r.Value = value;
  r.MaxUses = uses;
  return r;
}

class MemberCouponAdminTest : public UserOpsTest {
 protected:
  static std::int64_t Points(std::int64_t user) { return Membership(user).AvailablePoints; }
  static PromoCode Stored(std::int64_t id) { return *db::FindByID<PromoCode>(pool(), id); }
};

TEST_F(MemberCouponAdminTest, AdministratorCannotHandOutUsesNobodyPaidFor) {
  const std::int64_t member = SeedMember(100000);
  // 3.00 x 2 uses: 6,000 points.
  const std::int64_t id =
      CreatePromotionCoupon(svc(), member, Coupon("ADM1", 300, 2))["coupon"]["id"].get<std::int64_t>();
  ASSERT_EQ(Points(member), 94000);

  struct Case {
    std::string name;
    Json payload;
    std::string outcome;
  };
  const std::vector<Case> enabled = {
      {"more uses", {{"max_uses", 3}}, kUnpaid},
      {"no limit", {{"max_uses", 0}}, kUnpaid},
      {"fewer uses", {{"max_uses", 1}}, "ok"},
      {"back to the uses paid for", {{"max_uses", 2}}, "ok"},
      {"a text", {{"description", "spring"}}, "ok"},
  };
  for (const Case& c : enabled) {
    EXPECT_EQ(Outcome([&] { AdminSavePromoCode(svc(), id, c.payload); }), c.outcome) << c.name;
  }
  EXPECT_EQ(Stored(id).MaxUses, 2);

  // The member disables it: 6,000 points back. Re-enabling would make every use free.
  EXPECT_EQ(DisablePromotionCoupon(svc(), member, id)["refunded_points"], 6000);
  EXPECT_EQ(Outcome([&] { AdminSavePromoCode(svc(), id, {{"is_enabled", true}}); }), kUnpaid);
  EXPECT_EQ(Outcome([&] { AdminSavePromoCode(svc(), id, {{"is_enabled", true}, {"max_uses", 1}}); }), kUnpaid);
  EXPECT_FALSE(Stored(id).IsEnabled);
  EXPECT_EQ(Points(member), 100000);

  // A coupon partly used and then refunded is covered for its used count only.
  const std::int64_t used =
      CreatePromotionCoupon(svc(), member, Coupon("ADM2", 300, 2))["coupon"]["id"].get<std::int64_t>();
  db::Handle(pool()).Exec("UPDATE promo_codes SET used_count = 1 WHERE id = ?", {used});
  EXPECT_EQ(DisablePromotionCoupon(svc(), member, used)["refunded_points"], 3000);
  EXPECT_EQ(Outcome([&] { AdminSavePromoCode(svc(), used, {{"is_enabled", true}}); }), kUnpaid);
  EXPECT_EQ(Outcome([&] { AdminSavePromoCode(svc(), used, {{"max_uses", 1}}); }), "ok");  // still disabled
}

TEST_F(MemberCouponAdminTest, AdministratorsDisableRefundsTheUnusedPointsOnce) {
  const std::int64_t member = SeedMember(100000);
  const std::int64_t id =
      CreatePromotionCoupon(svc(), member, Coupon("ADM3", 300, 2))["coupon"]["id"].get<std::int64_t>();
  db::Handle(pool()).Exec("UPDATE promo_codes SET used_count = 1 WHERE id = ?", {id});
  ASSERT_EQ(Outcome([&] { AdminSavePromoCode(svc(), id, {{"is_enabled", false}}); }), "ok");
  EXPECT_EQ(Points(member), 97000);  // the unused use
  EXPECT_EQ(Stored(id).PointRefunded, 3000);
  // Again by the administrator, then by the member: nothing more.
  ASSERT_EQ(Outcome([&] { AdminSavePromoCode(svc(), id, {{"is_enabled", false}}); }), "ok");
  EXPECT_EQ(DisablePromotionCoupon(svc(), member, id)["refunded_points"], 0);
  EXPECT_EQ(Points(member), 97000);
  EXPECT_EQ(Outcome([&] { AdminSavePromoCode(svc(), id, {{"is_enabled", true}}); }), kUnpaid);
}

TEST_F(MemberCouponAdminTest, MallStockCannotWidenAMemberCoupon) {
  const std::int64_t member = SeedMember(100000);
  PromotionCouponCreateRequest r = Coupon("ADM4", 300, 2);
  r.ListOnMall = true;
  r.PointsPrice = 10;
  r.StockTotal = 2;
  Json made = CreatePromotionCoupon(svc(), member, r);
  const std::int64_t id = made["coupon"]["id"].get<std::int64_t>();
  const std::int64_t item = made["mall_item"]["ID"].get<std::int64_t>();
  EXPECT_EQ(Outcome([&] { AdminUpdateMallItem(svc(), item, {{"stock_total", 5}}); }), kUnpaid);
  EXPECT_EQ(Stored(id).MaxUses, 2);
  EXPECT_EQ(Outcome([&] { AdminUpdateMallItem(svc(), item, {{"stock_total", 1}}); }), "ok");
  EXPECT_EQ(Stored(id).MaxUses, 1);
  EXPECT_EQ(Outcome([&] { AdminUpdateMallItem(svc(), item, {{"stock_total", 2}}); }), "ok");
  // The stock of an administrator's own mall coupon stays free to raise.
  const std::int64_t own = InsertRow(pool(), "promo_codes", {{"code", "ADMOWN"}, {"type", "fixed"}, {"value", 100},
                                                              {"max_uses", 1}, {"claim_method", "mall"}});
  const std::int64_t ownItem = InsertRow(
      pool(), "coupon_mall_items",
      {{"promo_code_id", own}, {"issuer_user_id", 0}, {"status", "active"}, {"stock_total", 1}, {"stock_remaining", 1}});
  EXPECT_EQ(Outcome([&] { AdminUpdateMallItem(svc(), ownItem, {{"stock_total", 5}}); }), "ok");
}

// Two members, each holding a mall claim of the other's coupon; both coupons have expired. Their
// disables, their coupon lists and the expiry task run at once, over several rounds: nothing fails,
// each coupon's points and each claim's points come back exactly once.
TEST_F(MemberCouponAdminTest, CrossedRefundsRunAtOnceWithoutDeadlock) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::int64_t a = SeedMember(100000);
    const std::int64_t b = SeedMember(100000);
    auto listed = [&](std::int64_t member, const std::string& code) {
      PromotionCouponCreateRequest r = Coupon(code, 300, 2);
      r.ClaimMethod = "mall";
      r.PointsPrice = 50;
      r.StockTotal = 2;
      return CreatePromotionCoupon(svc(), member, r);
    };
    const Json ofA = listed(a, "XA" + std::to_string(round) + "CPN");
    const Json ofB = listed(b, "XB" + std::to_string(round) + "CPN");
    const std::int64_t couponA = ofA["coupon"]["id"].get<std::int64_t>(),
                       couponB = ofB["coupon"]["id"].get<std::int64_t>();
    auto claim = [&](const Json& offer, std::int64_t holder) {
      InsertRow(pool(), "coupon_mall_claims",
                {{"mall_item_id", offer["mall_item"]["ID"].get<std::int64_t>()},
                 {"promo_code_id", offer["coupon"]["id"].get<std::int64_t>()},
                 {"user_id", holder}, {"status", "claimed"}, {"points_paid", 50}});
    };
    claim(ofA, b);
    claim(ofB, a);
    db::Handle(pool()).Exec("UPDATE promo_codes SET expires_at = ? WHERE id IN (?, ?)",
                            {db::Now() - std::chrono::minutes(1), couponA, couponB});
    const std::int64_t pointsA = Points(a), pointsB = Points(b);

    auto out = RunConcurrently(
        16,
        [&](int i) {
          switch (i % 4) {
            case 0: DisablePromotionCoupon(svc(), a, couponA); break;
            case 1: DisablePromotionCoupon(svc(), b, couponB); break;
            case 2: refundExpiredMemberCoupons(svc(), std::nullopt, 100); break;
            default: ListPromotionCoupons(svc(), i % 8 == 3 ? a : b, 20, 0); break;
          }
        });
    EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 16) << ::testing::PrintToString(out);
    // Each gets their coupon's 6,000 points and their claim's 50 back, once.
    EXPECT_EQ(Points(a), pointsA + 6000 + 50);
    EXPECT_EQ(Points(b), pointsB + 6000 + 50);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM coupon_mall_claims WHERE promo_code_id IN (?, ?) AND status = 'cancelled'",
                     {couponA, couponB}),
              2);
  }
}

}  // namespace
}  // namespace orv::commerce
