// Member and agent coupons: the point charge and its refund, the agent's monthly count and
// subsidy balance, the request rules, and concurrent creations, disables and expiry refunds on
// the real database.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "domain/commerce/admin/maintenance.h"
#include "domain/commerce/membership/member_coupons.h"
#include "support/concurrent.h"
#include "user_ops_fixture.h"

namespace orv::commerce {
namespace {

using testing::Outcome;
using testing::Reply;
using testing::UserOpsTest;
using testsupport::InsertRow;
using testsupport::RunConcurrently;
using testsupport::SeedSetting;
using testsupport::SeedUser;

// Exercises coupon creation, disabling, listing and expiry refunds against the real tables,
// through direct calls and HTTP replies. Most tests seed a member or agent, create coupons through
// the service, then shift used_count, expires_at or created_at by SQL to reach a state that normal
// calls would need time or orders for. They then check the reply, the point balance, the
// promo_codes row and the point_logs rows against each other. Concurrent tests pass their
// exceptions through Describe, which rethrows them inside Outcome so a refusal reads as in the
// sequential tests, and falls back to what() for exceptions Outcome lets through.
std::string Describe(const std::exception_ptr& e) {
  try {
    return Outcome([&] { std::rethrow_exception(e); });
  } catch (const std::exception& other) {
    return other.what();
  }
}

using testsupport::Count;

// Builds the smallest valid request; a test then changes just the field it is about. The type is
// left at the request's default, which the service treats as "fixed", and leaving out the code
// makes the service generate one.
PromotionCouponCreateRequest Fixed(std::int64_t value, std::int64_t uses, std::optional<std::string> code = {}) {
  PromotionCouponCreateRequest r;
  r.Code = std::move(code);
  r.Value = value;
  r.MaxUses = uses;
  return r;
}

// A member pays 10 points per cent of value and use, so Fixed(500, 3) costs 500 x 3 x 10 = 15,000
// points. The seeded balances below are chosen from this rate, often to the exact point.
class MemberCouponsTest : public UserOpsTest {
 protected:
  // An active agent with a tier of the given cost rate and monthly coupon count.
  static std::int64_t SeedAgent(std::int64_t costRate, std::int64_t monthly, std::int64_t balance = 0) {
    // The user comes first because its id makes the tier code unique, so one test can seed several
    // agents. The tier must exist before the user_agents row that refers to it. Rates are in
    // hundredths of a percent: 5000 is 50 %. A monthly count of 0 sets no limit.
    const std::int64_t user = SeedUser(pool());
    const std::int64_t tier = InsertRow(pool(), "agent_tiers",
                                        {{"name", "T"},
                                         {"code", "t" + std::to_string(user)},
                                         {"cost_rate", costRate},
                                         {"max_monthly_coupon_count", monthly}});
    InsertRow(pool(), "user_agents",
              {{"user_id", user}, {"status", "active"}, {"agent_tier_id", tier}, {"agent_balance", balance}});
    return user;
  }
  // The result is dereferenced without a check, so the code must already be stored when this is
  // called.
  static PromoCode Coupon(const std::string& code) {
    return *db::FindOne<PromoCode>(pool(), "WHERE code = ?", {code});
  }
  static std::int64_t Points(std::int64_t user) { return Membership(user).AvailablePoints; }
};

// Needs no database: couponRefundablePoints works from the coupon's fields alone, as cost minus
// the used part minus what was already refunded, held at zero or above.
TEST(CouponArithmetic, RefundablePointsAndParsers) {
  struct Case {
    std::string issuer, type;
    std::int64_t value, maxDiscount, cost, used, refunded, refundable;
  };
  // One use of a 500 coupon is worth 5,000 points, so 15,000 paid with one use leaves 10,000, and
  // nothing once 10,000 has been refunded. A percent coupon is valued by its maximum discount, not
  // its percentage: 200 x 10 = 2,000 per use, so 6,000 - 2,000 = 4,000. The INT64_MAX row would
  // overflow a plain multiplication and must still give 0. Issuers other than "member" have paid
  // no points and get none.
  for (const Case& c : std::vector<Case>{{"member", "fixed", 500, 0, 15000, 1, 0, 10000},
                                         {"member", "fixed", 500, 0, 15000, 3, 0, 0},
                                         {"member", "fixed", 500, 0, 15000, 5, 0, 0},       // never negative
                                         {"member", "fixed", 500, 0, 15000, -2, 0, 15000},  // negative use count as 0
                                         {"member", "fixed", 500, 0, 15000, 1, 10000, 0},
                                         {"member", "percent", 30, 200, 6000, 1, 0, 4000},
                                         {"member", "fixed", INT64_MAX, 0, 15000, INT64_MAX, 0, 0},
                                         {"agent", "fixed", 500, 0, 15000, 0, 0, 0},
                                         {" ", "fixed", 500, 0, 15000, 0, 0, 0}}) {
    PromoCode p;
    p.IssuerType = c.issuer;
    p.Type = c.type;
    p.Value = c.value;
    p.MaxDiscountAmount = c.maxDiscount;
    p.PointCost = c.cost;
    p.UsedCount = c.used;
    p.PointRefunded = c.refunded;
    EXPECT_EQ(couponRefundablePoints(p), c.refundable) << c.issuer << " " << c.type << " used " << c.used;
  }

  using IntResult = std::pair<std::int64_t, bool>;
  // The second half of the pair tells whether the text was valid. It is what separates a real 0
  // from a refused text, since both carry the value 0.
  EXPECT_EQ(parseOptionalNonNegativeInt(" 42 "), IntResult(42, true));
  EXPECT_EQ(parseOptionalNonNegativeInt("0"), IntResult(0, true));
  // The last text is all digits but larger than an int64 can hold; it must be refused, not wrapped
  // or clamped.
  for (const char* bad : {"", "-1", "4x", "1.5", "99999999999999999999"}) {
    EXPECT_EQ(parseOptionalNonNegativeInt(bad), IntResult(0, false)) << bad;
  }
  using BoolResult = std::pair<bool, bool>;
  EXPECT_EQ(parseOptionalBool(" YES "), BoolResult(true, true));
  EXPECT_EQ(parseOptionalBool("on"), BoolResult(true, true));
  EXPECT_EQ(parseOptionalBool("Off"), BoolResult(false, true));
  EXPECT_EQ(parseOptionalBool("0"), BoolResult(false, true));
  // A "2" and a "0" both yield false; only the flag shows that "2" was not understood.
  EXPECT_EQ(parseOptionalBool("2"), BoolResult(false, false));
  EXPECT_EQ(parseOptionalBool(""), BoolResult(false, false));
}

TEST_F(MemberCouponsTest, MemberPaysPointsUpFrontOrNothingIsStored) {
  // Exactly the price of the coupon below, 500 x 3 x 10, so the balance has to land on 0 and
  // spending the last point has to be allowed.
  const std::int64_t rich = SeedMember(15000);
  Reply r = As(rich, "POST", "/promotion/coupons", Json{{"code", "save10"}, {"value", 500}, {"max_uses", 3}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["available_points"], 0);
  const Json& view = r.data()["coupon"];
  // The code was sent in lower case; the stored form is upper case, and the log reference below is
  // built from that form.
  EXPECT_EQ(view["code"], "SAVE10");
  EXPECT_EQ(view["issuer_type"], "member");
  EXPECT_EQ(view["point_cost"], 15000);
  EXPECT_EQ(view["refundable_points"], 15000);
  EXPECT_EQ(view["type"], "fixed");
  EXPECT_EQ(view["claim_method"], "code");
  EXPECT_EQ(view["applies_to_renewals"], true);
  // Pins the number of fields in the coupon view, so a field added to or dropped from the API
  // fails here and this count has to change with it.
  EXPECT_EQ(view.size(), 26u);
  auto logs = db::Find<PointLog>(pool(), "WHERE user_id = ?", {rich});
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].ChangeType, "points_use");
  EXPECT_EQ(logs[0].Delta, -15000);
  EXPECT_EQ(logs[0].RefNo, "coupon:create:SAVE10");

  // One point short. The refusal names the full price of 15,000, not the single missing point, and
  // neither a coupon row nor a charge may remain.
  const std::int64_t poor = SeedMember(14999);
  Reply short_ = As(poor, "POST", "/promotion/coupons", Json{{"code", "SAVE11"}, {"value", 500}, {"max_uses", 3}});
  EXPECT_EQ(short_.status, 400);
  EXPECT_EQ(short_.detail(), "积分不足，当前可用 14999，仍需 15000");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM promo_codes WHERE issuer_user_id = ?", {poor}), 0);
  EXPECT_EQ(Points(poor), 14999);

  // Uses below 1 count as 1, for the row and for the charge; a blank code is generated.
  const std::int64_t one = SeedMember(5000);
  Json made = CreatePromotionCoupon(svc(), one, Fixed(500, 0));
  EXPECT_EQ(made["coupon"]["max_uses"], 1);
  EXPECT_EQ(made["coupon"]["max_uses_per_user"], 1);
  EXPECT_EQ(made["available_points"], 0);
  EXPECT_TRUE(std::regex_match(made["coupon"]["code"].get<std::string>(), std::regex("MC[0-9A-F]{8}")));
}

// Each case starts from a valid request, Fixed(100, 1), and edits it into one that must be
// refused. Two closing counts prove that no refusal stored a coupon or took points.
TEST_F(MemberCouponsTest, RequestRefusals) {
  const std::int64_t member = SeedMember(1000000);
  const std::int64_t agent = SeedAgent(0, 0);
  // The "taken" case asks for " taken1 ", so it collides with this row only if the code is trimmed
  // and upper-cased before the lookup.
  InsertRow(pool(), "promo_codes", {{"code", "TAKEN1"}, {"type", "fixed"}});
  const auto past = std::chrono::system_clock::now() - std::chrono::hours(1);

  struct Case {
    std::string name;
    bool asAgent;
    std::function<void(PromotionCouponCreateRequest&)> edit;
    std::string outcome;
  };
  // The outcome also fixes which check answers first: the value cap case would cost over a billion
  // points, far beyond the member's million, yet the answer is about the request and not about the
  // balance. The "mall no stock" case never sets ListOnMall, so a claim method of "mall" alone
  // brings in the mall rules.
  const std::vector<Case> cases{
      {"expired", false, [&](auto& r) { r.ExpiresAt = past; }, "400 优惠券有效期必须晚于当前时间"},
      {"claim", false, [](auto& r) { r.ClaimMethod = "post"; }, "400 请选择有效的领取方式"},
      {"mall no price", false, [](auto& r) { r.ListOnMall = true; r.StockTotal = 5; },
       "400 上架积分商城时必须填写领取所需积分"},
      {"mall no stock", false, [](auto& r) { r.ClaimMethod = "mall"; r.PointsPrice = 5; },
       "400 上架积分商城时必须填写库存数量"},
      {"zero value", false, [](auto& r) { r.Value = 0; }, "400 优惠金额必须大于 0"},
      {"member percent", false, [](auto& r) { r.Type = "percent"; r.Value = 30; },
       "400 当前账号还不是代理，不能创建折扣券；普通会员只能创建立减券或满减券"},
      {"agent percent 0", true, [](auto& r) { r.Type = "percent"; r.Value = 0; },
       "400 折扣数值必须在 1 到 100 之间，表示减免的百分比，例如 30 表示减 30%（7 折）"},
      {"agent percent 101", true, [](auto& r) { r.Type = "percent"; r.Value = 101; },
       "400 折扣数值必须在 1 到 100 之间，表示减免的百分比，例如 30 表示减 30%（7 折）"},
      {"threshold", false, [](auto& r) { r.Type = "threshold_fixed"; }, "400 满减券必须填写满减门槛"},
      {"type", false, [](auto& r) { r.Type = "override"; }, "400 不支持的优惠券类型"},
      {"short code", false, [](auto& r) { r.Code = "abc"; }, "400 优惠码只能包含 4-16 位字母或数字"},
      {"long code", false, [](auto& r) { r.Code = std::string(17, 'A'); }, "400 优惠码只能包含 4-16 位字母或数字"},
      {"hyphen", false, [](auto& r) { r.Code = "ab-12"; }, "400 优惠码只能包含 4-16 位字母或数字"},
      {"taken", false, [](auto& r) { r.Code = " taken1 "; }, "400 优惠码已存在，请换一个"},
      {"value cap", false, [](auto& r) { r.Value = 100000001; }, "400 请求参数不正确"},
      {"uses cap", false, [](auto& r) { r.MaxUses = 1000001; }, "400 请求参数不正确"},
      {"per-user cap", false, [](auto& r) { r.MaxUsesPerUser = 1000001; }, "400 请求参数不正确"},
      {"discount cap", true, [](auto& r) { r.Type = "percent"; r.Value = 10; r.MaxDiscountAmount = 100000001; },
       "400 请求参数不正确"},
      {"overflowing cost", false, [](auto& r) { r.Value = INT64_MAX / 2; r.MaxUses = 1000; }, "400 请求参数不正确"},
  };
  for (const Case& c : cases) {
    PromotionCouponCreateRequest r = Fixed(100, 1);
    c.edit(r);
    EXPECT_EQ(Outcome([&] { CreatePromotionCoupon(svc(), c.asAgent ? agent : member, r); }), c.outcome) << c.name;
  }
  // The one row is the seeded TAKEN1.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM promo_codes"), 1);
  EXPECT_EQ(Points(member), 1000000);

  // Limits that are accepted: percent 1 and 100 for the agent, 16 characters.
  for (std::int64_t v : {1, 100}) {
    PromotionCouponCreateRequest r = Fixed(v, 1);
    r.Type = "percent";
    EXPECT_EQ(Outcome([&] { CreatePromotionCoupon(svc(), agent, r); }), "ok") << v;
  }
  EXPECT_EQ(Outcome([&] { CreatePromotionCoupon(svc(), member, Fixed(1, 1, std::string(16, 'q'))); }), "ok");
  // These two go through the route because the faults are in the JSON itself, a number sent as
  // text and an unreadable date, which the typed request struct cannot express.
  EXPECT_EQ(As(member, "POST", "/promotion/coupons", Json{{"value", "10"}}).status, 400);
  EXPECT_EQ(As(member, "POST", "/promotion/coupons", Json{{"value", 10}, {"expires_at", "soon"}}).status, 400);
}

TEST_F(MemberCouponsTest, OneCodeSentSixteenTimesAtOnceChargesOnce) {
  // Enough for six coupons at 15,000 each, so the fifteen refusals come from the code being taken
  // and not from a lack of points.
  const std::int64_t user = SeedMember(100000);
  auto out = RunConcurrently(
      16, [&](int) { CreatePromotionCoupon(svc(), user, Fixed(500, 3, "SAVE10")); }, Describe);
  EXPECT_EQ(Count(out, "ok"), 1);
  EXPECT_EQ(Count(out, "400 优惠码已存在，请换一个"), 15);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM promo_codes WHERE code = 'SAVE10'"), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_logs WHERE user_id = ?", {user}), 1);
  EXPECT_EQ(Points(user), 85000);
}

TEST_F(MemberCouponsTest, ConcurrentCreationsSpendOnlyThePointsThereAre) {
  // Pays for three coupons of 5,000. Each call uses its own code, so the points are the only thing
  // the calls compete for.
  const std::int64_t user = SeedMember(15000);
  auto out = RunConcurrently(
      16, [&](int i) { CreatePromotionCoupon(svc(), user, Fixed(500, 1, "PAR" + std::to_string(i))); }, Describe);
  EXPECT_EQ(Count(out, "ok"), 3);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM promo_codes WHERE issuer_user_id = ?", {user}), 3);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_logs WHERE user_id = ?", {user}), 3);
  EXPECT_EQ(Points(user), 0);
  // A final balance of 0 could hide an overdraft that was later made good; the balance written
  // with each log entry would show it.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_logs WHERE balance_after < 0"), 0);
}

// The cost is 15,000 and one of three uses is spent, so the first disable returns 15,000 - 5,000 =
// 10,000 and the second returns 0.
TEST_F(MemberCouponsTest, DisableRefundsTheUnusedPartOnceAndPausesActiveOffers) {
  const std::int64_t user = SeedMember(15000);
  PromotionCouponCreateRequest r = Fixed(500, 3, "DIS1");
  r.ListOnMall = true;
  r.PointsPrice = 100;
  r.StockTotal = 3;  // no more than the coupon's uses
  r.Description = " Spring ";
  Json made = CreatePromotionCoupon(svc(), user, r);
  // The mall title is taken from the description, with its surrounding spaces removed.
  EXPECT_EQ(made["mall_item"]["Title"], "Spring");
  EXPECT_EQ(made["mall_item"]["StockRemaining"], 3);
  EXPECT_EQ(made["mall_item"]["Status"], "active");
  const std::int64_t id = made["coupon"]["id"].get<std::int64_t>();
  // A second offer of the same coupon that is already sold out. Disabling must pause only the
  // active one, so this row has to keep its status.
  InsertRow(pool(), "coupon_mall_items", {{"promo_code_id", id}, {"issuer_user_id", user}, {"status", "sold_out"}});
  // Marks one use as spent directly in the row, without placing an order.
  db::Handle(pool()).Exec("UPDATE promo_codes SET used_count = 1 WHERE id = ?", {id});

  Reply off = As(user, "POST", "/promotion/coupons/" + std::to_string(id) + "/disable");
  ASSERT_EQ(off.status, 200) << off.body.dump();
  EXPECT_EQ(off.data()["refunded_points"], 10000);
  EXPECT_EQ(off.data()["available_points"], 10000);
  EXPECT_EQ(off.data()["coupon"]["is_enabled"], false);
  EXPECT_EQ(off.data()["coupon"]["point_refunded"], 10000);
  // The refund is logged under the change type "activity_gift"; the reference, code plus
  // ":refund", is what identifies it as a coupon refund.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_logs WHERE user_id = ? AND change_type = 'activity_gift' "
                   "AND ref_no = 'DIS1:refund'",
                   {user}),
            1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM coupon_mall_items WHERE promo_code_id = ? AND status = 'paused'", {id}), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM coupon_mall_items WHERE promo_code_id = ? AND status = 'sold_out'", {id}), 1);

  // The points recorded in point_refunded are deducted from the refundable amount: 15,000 - 5,000
  // - 10,000 = 0. Repeating the call is therefore no error, just a refund of nothing.
  EXPECT_EQ(As(user, "POST", "/promotion/coupons/" + std::to_string(id) + "/disable").data()["refunded_points"], 0);
  EXPECT_EQ(Points(user), 10000);
  const std::int64_t stranger = SeedMember(0);
  // Someone else's coupon is answered like one that does not exist, so the reply does not reveal
  // that the id is in use.
  EXPECT_EQ(As(stranger, "POST", "/promotion/coupons/" + std::to_string(id) + "/disable").status, 404);
  EXPECT_EQ(As(user, "POST", "/promotion/coupons/abc/disable").status, 400);
}

TEST_F(MemberCouponsTest, ConcurrentDisablesRefundOnce) {
  const std::int64_t user = SeedMember(30000);
  const std::int64_t id =
      CreatePromotionCoupon(svc(), user, Fixed(1000, 3, "RACE1"))["coupon"]["id"].get<std::int64_t>();
  // Sized before the threads start, and each call writes only its own slot, so no lock is needed.
  std::vector<std::int64_t> refunded(16);
  auto out = RunConcurrently(
      16,
      [&](int i) { refunded[i] = DisablePromotionCoupon(svc(), user, id)["refunded_points"].get<std::int64_t>(); },
      Describe);
  EXPECT_EQ(Count(out, "ok"), 16);
  // Every call succeeds, but only one may report the 30,000 points; the others have to see the
  // coupon as already refunded.
  EXPECT_EQ(std::count(refunded.begin(), refunded.end(), 30000), 1);
  EXPECT_EQ(std::count(refunded.begin(), refunded.end(), 0), 15);
  EXPECT_EQ(Points(user), 30000);
  EXPECT_EQ(Scalar("SELECT point_refunded FROM promo_codes WHERE id = ?", {id}), 30000);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_logs WHERE ref_no = 'RACE1:refund'"), 1);
}

TEST_F(MemberCouponsTest, ExpiredCouponIsRefundedOnceByListsAndTheJobAtOnce) {
  const std::int64_t user = SeedMember(20000);
  const std::int64_t other = SeedMember(5000);
  const std::int64_t id = CreatePromotionCoupon(svc(), user, Fixed(500, 4, "EXP1"))["coupon"]["id"].get<std::int64_t>();
  const std::int64_t foreign =
      CreatePromotionCoupon(svc(), other, Fixed(500, 1, "EXP2"))["coupon"]["id"].get<std::int64_t>();
  // The expiry is set by SQL because creation refuses a date in the past.
  db::Handle(pool()).Exec("UPDATE promo_codes SET expires_at = ? WHERE id IN (?, ?)",
                          {db::Now() - std::chrono::minutes(1), id, foreign});

  // Ten lists of the owner and the expiry job, all at once.
  auto out = RunConcurrently(
      11,
      [&](int i) {
        // Indexes 0 to 9 are the owner's lists and index 10 is the job.
        if (i == 10) {
          refundExpiredMemberCoupons(svc(), std::nullopt, 100);
          return;
        }
        Reply r = As(user, "GET", "/promotion/coupons");
        // An HTTP error is an ordinary return value, which would count as "ok"; throwing makes it
        // show up in the outcomes with the reply body.
        if (r.status != 200) throw std::runtime_error(r.body.dump());
      },
      Describe);
  EXPECT_EQ(Count(out, "ok"), 11) << ::testing::PrintToString(out);
  // All 20,000 points went into the coupon (500 x 4 x 10), so a missing refund leaves 0 and a
  // double one 40,000.
  EXPECT_EQ(Points(user), 20000);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_logs WHERE ref_no = 'EXP1:refund'"), 1);
  EXPECT_EQ(Scalar("SELECT is_enabled FROM promo_codes WHERE id = ?", {id}), 0);
}

// The expiry task run 16 times at once: each expired coupon is disabled and refunded by exactly
// one run, a used-up one is disabled without points, one not yet expired is left alone.
TEST_F(MemberCouponsTest, ExpiryTaskRefundsEachExpiredCouponOnceAcrossConcurrentRuns) {
  // The owner's three coupons cost 20,000 + 5,000 + 5,000, which leaves 10,000 of these points.
  const std::int64_t owner = SeedMember(40000);
  const std::int64_t other = SeedMember(5000);
  const std::int64_t unused =
      CreatePromotionCoupon(svc(), owner, Fixed(500, 4, "TASKEXP1"))["coupon"]["id"].get<std::int64_t>();
  const std::int64_t usedUp =
      CreatePromotionCoupon(svc(), owner, Fixed(500, 1, "TASKEXP2"))["coupon"]["id"].get<std::int64_t>();
  const std::int64_t current =
      CreatePromotionCoupon(svc(), owner, Fixed(500, 1, "TASKEXP3"))["coupon"]["id"].get<std::int64_t>();
  const std::int64_t foreign =
      CreatePromotionCoupon(svc(), other, Fixed(500, 1, "TASKEXP4"))["coupon"]["id"].get<std::int64_t>();
  const std::int64_t ownerAfterCreate = Points(owner);
  // Checked to be above 0 further down: the missing refund of the used-up coupon then comes from
  // its use, not from a coupon that cost nothing.
  const std::int64_t usedUpCost = Coupon("TASKEXP2").PointCost;
  db::Handle(pool()).Exec("UPDATE promo_codes SET used_count = 1 WHERE id = ?", {usedUp});
  db::Handle(pool()).Exec("UPDATE promo_codes SET expires_at = ? WHERE id IN (?, ?, ?)",
                          {db::Now() - std::chrono::minutes(1), unused, usedUp, foreign});

  std::vector<Json> summaries(16);
  auto out = RunConcurrently(
      16, [&](int i) { summaries[i] = ProcessExpiredMemberCoupons(svc(), 0); }, Describe);
  EXPECT_EQ(Count(out, "ok"), 16) << ::testing::PrintToString(out);
  std::int64_t checked = 0, refundedCount = 0, refundedPoints = 0;
  for (const Json& sm : summaries) {
    checked += sm["checked"].get<std::int64_t>();
    refundedCount += sm["refunded_count"].get<std::int64_t>();
    refundedPoints += sm["refunded_points"].get<std::int64_t>();
  }
  // The sums run over all 16 summaries. Three expired coupons counted three times in total means
  // no two runs took the same one, and the used-up coupon is checked but not counted as refunded.
  // The points add up to 20,000 + 5,000 = 25,000.
  EXPECT_EQ(checked, 3);
  EXPECT_EQ(refundedCount, 2);
  EXPECT_EQ(Points(other), 5000);  // its one coupon never used: all back
  EXPECT_EQ(Points(owner), ownerAfterCreate + Coupon("TASKEXP1").PointCost);
  EXPECT_EQ(refundedPoints, Coupon("TASKEXP1").PointCost + Coupon("TASKEXP4").PointCost);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_logs WHERE ref_no LIKE 'TASKEXP%:refund'"), 2);
  EXPECT_EQ(Scalar("SELECT point_refunded FROM promo_codes WHERE id = ?", {usedUp}), 0);
  EXPECT_GT(usedUpCost, 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM promo_codes WHERE id IN (?, ?, ?) AND is_enabled = 0",
                   {unused, usedUp, foreign}), 3);
  EXPECT_EQ(Scalar("SELECT is_enabled FROM promo_codes WHERE id = ?", {current}), 1);

  // Disabled coupons are never picked again.
  EXPECT_EQ(ProcessExpiredMemberCoupons(svc(), 0)["checked"], 0);
}

// Listing has a side effect: it refunds the caller's own expired coupons before answering. Another
// member's expired coupon stays enabled and unrefunded.
TEST_F(MemberCouponsTest, ListingRefundsOnlyTheCallersExpiredCoupons) {
  const std::int64_t user = SeedMember(10000);
  const std::int64_t other = SeedMember(5000);
  const std::int64_t mine =
      CreatePromotionCoupon(svc(), user, Fixed(500, 1, "MINE1"))["coupon"]["id"].get<std::int64_t>();
  CreatePromotionCoupon(svc(), user, Fixed(500, 1, "MINE2"));
  const std::int64_t theirs =
      CreatePromotionCoupon(svc(), other, Fixed(500, 1, "THEIR1"))["coupon"]["id"].get<std::int64_t>();
  db::Handle(pool()).Exec("UPDATE promo_codes SET expires_at = ? WHERE id IN (?, ?)",
                          {db::Now() - std::chrono::minutes(1), mine, theirs});

  Reply list = As(user, "GET", "/promotion/coupons?limit=1");
  ASSERT_EQ(list.status, 200);
  // The refunded coupon is disabled, not deleted, so it still counts in the total, while the limit
  // of 1 cuts the page to MINE2.
  EXPECT_EQ(list.data()["total"], 2);
  ASSERT_EQ(list.data()["items"].size(), 1u);
  EXPECT_EQ(list.data()["items"][0]["code"], "MINE2");
  // Both coupons together took all 10,000 points; only the expired MINE1 gives its 5,000 back.
  EXPECT_EQ(Points(user), 5000);
  EXPECT_EQ(Points(other), 0);
  EXPECT_EQ(Scalar("SELECT is_enabled FROM promo_codes WHERE id = ?", {theirs}), 1);
}

TEST_F(MemberCouponsTest, AgentMonthlyCountHoldsAndCountsDisabledCoupons) {
  const std::int64_t agent = SeedAgent(5000, 2);
  const std::int64_t lastMonth = InsertRow(pool(), "promo_codes",
                                           {{"code", "OLDAC1"}, {"issuer_user_id", agent}, {"issuer_type", "agent"}});
  // No month has more than 31 days, so 40 days back is outside the current month on whatever day
  // the test runs, and this coupon must not use up one of the two places.
  db::Handle(pool()).Exec("UPDATE promo_codes SET created_at = DATE_SUB(NOW(3), INTERVAL 40 DAY) WHERE id = ?",
                          {lastMonth});
  Json first = CreatePromotionCoupon(svc(), agent, Fixed(300, 1));
  EXPECT_TRUE(std::regex_match(first["coupon"]["code"].get<std::string>(), std::regex("AC[0-9A-F]{8}")));
  EXPECT_EQ(first["coupon"]["point_cost"], 0);
  EXPECT_EQ(first["agent_balance"], 0);
  // An agent pays no points, so the reply carries the agent balance in place of the point balance.
  EXPECT_FALSE(first.contains("available_points"));
  // Disabling must not free a place. The next creation is the second of the month and the one
  // after it is refused, although only one of the two coupons is still enabled.
  DisablePromotionCoupon(svc(), agent, first["coupon"]["id"].get<std::int64_t>());
  CreatePromotionCoupon(svc(), agent, Fixed(300, 1));
  EXPECT_EQ(Outcome([&] { CreatePromotionCoupon(svc(), agent, Fixed(300, 1)); }), "400 本月代理发券数量已达上限：2 张");

  // The cap is counted from the first of this month, 00:00 UTC.
  AgentTier tier;
  tier.MaxMonthlyCouponCount = 2;
  UserAgent row;
  row.UserID = agent;
  // 32 days ahead is in a later month whatever today's date is. Counting from the start of that
  // month finds none of the coupons created above, so the same agent is within the limit again.
  const auto nextMonth = std::chrono::system_clock::now() + std::chrono::hours(24 * 32);
  EXPECT_EQ(Outcome([&] { ensureAgentCouponQuota(svc(), row, tier, nextMonth); }), "ok");
}

TEST_F(MemberCouponsTest, ConcurrentAgentCreationsStopAtTheMonthlyCount) {
  const std::int64_t agent = SeedAgent(5000, 2);
  // No code is given, so each call gets a generated one and the monthly count is the only limit in
  // play. Without serialising the count and the insert, several calls could see a free place and
  // exceed 2.
  auto out = RunConcurrently(16, [&](int) { CreatePromotionCoupon(svc(), agent, Fixed(300, 1)); }, Describe);
  EXPECT_EQ(Count(out, "ok"), 2);
  EXPECT_EQ(Count(out, "400 本月代理发券数量已达上限：2 张"), 14);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM promo_codes WHERE issuer_user_id = ?", {agent}), 2);
}

TEST_F(MemberCouponsTest, SubsidyCouponsNeedTheMinimumAgentBalance) {
  // The value is the percent off: with a cost rate of 50 %, 51 % off and more sells below cost.
  struct Case {
    std::int64_t balance, value;
    std::string outcome;
  };
  const std::string shortBalance = "400 代理余额不足，创建补贴折扣券至少需要保留 ¥128.00";
  // At 50 % off the price still equals the cost, so an empty balance is accepted; at 51 % it falls
  // below and the balance must be at least 12,800 cents. 12,799 is one cent short, and 12,800 is
  // enough even for 100 % off.
  for (const Case& c : std::vector<Case>{{0, 30, "ok"},
                                         {0, 50, "ok"},
                                         {0, 51, shortBalance},
                                         {12799, 100, shortBalance},
                                         {12800, 51, "ok"},
                                         {12800, 100, "ok"}}) {
    const std::int64_t agent = SeedAgent(5000, 0, c.balance);
    PromotionCouponCreateRequest r = Fixed(c.value, 1);
    r.Type = "percent";
    EXPECT_EQ(Outcome([&] { CreatePromotionCoupon(svc(), agent, r); }), c.outcome) << c.balance << " " << c.value;
  }
  // The setting replaces the default minimum of 12,800 cents. With 5 cents required and 4 held the
  // creation is refused, and the message shows the configured amount.
  SeedSetting(pool(), "promotion.min_agent_balance_for_subsidy_coupon_cents", 5);
  const std::int64_t agent = SeedAgent(5000, 0, 4);
  PromotionCouponCreateRequest r = Fixed(90, 1);
  r.Type = "percent";
  EXPECT_EQ(Outcome([&] { CreatePromotionCoupon(svc(), agent, r); }), "400 代理余额不足，创建补贴折扣券至少需要保留 ¥0.05");
}

TEST_F(MemberCouponsTest, TierCapsThePercentTakenOff) {
  struct Case {
    std::int64_t cap, value;
    std::string outcome;
  };
  // The cap is in hundredths of a percent while the coupon's value is in whole percent: 31 becomes
  // 3,100 and exceeds 3,000, and 26 becomes 2,600 and exceeds 2,550. The message shows decimals
  // only when the cap has them, and a cap of 0 means none. All values stay below 50, so the
  // subsidy balance rule cannot be what refuses them.
  for (const Case& c : std::vector<Case>{{3000, 30, "ok"},
                                         {3000, 31, "400 折扣超过代理等级上限，最多减 30%"},
                                         {2550, 26, "400 折扣超过代理等级上限，最多减 25.50%"},
                                         {0, 45, "ok"}}) {
    const std::int64_t agent = SeedAgent(5000, 0, 0);
    // SeedAgent does not set this rate, so it is written to the agent's own tier, found through
    // the user_agents row.
    db::Handle(pool()).Exec(
        "UPDATE agent_tiers SET max_coupon_discount_rate = ? WHERE id = (SELECT agent_tier_id FROM user_agents "
        "WHERE user_id = ?)",
        {c.cap, agent});
    PromotionCouponCreateRequest r = Fixed(c.value, 1);
    r.Type = "percent";
    EXPECT_EQ(Outcome([&] { CreatePromotionCoupon(svc(), agent, r); }), c.outcome) << c.cap << " " << c.value;
    // A fixed coupon is no percent and is not capped by the rate.
    EXPECT_EQ(Outcome([&] { CreatePromotionCoupon(svc(), agent, Fixed(100000, 1)); }), "ok");
  }
}

}  // namespace
}  // namespace orv::commerce
