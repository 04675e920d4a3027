// Coupons and the points discount: the discount arithmetic, spreads and splits, list columns,
// and the coupon rules and points readers against a real database.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "domain/commerce/orders/cart.h"
#include "domain/commerce/orders/coupons.h"
#include "domain/commerce/orders/coupon_fixture.h"
#include "support/db_fixture.h"
#include "support/seed.h"

namespace orv::commerce {
namespace {

using namespace std::chrono_literals;
using testing::SeedAgent;
using testing::SeedClaim;
using testing::SeedCoupon;
using testing::SeedMembership;
using testing::SeedOrder;
using testing::SeedUsage;
using testsupport::Fields;
using testsupport::SeedProduct;

using Totals = std::map<std::int64_t, std::int64_t>;

// Runs fn and turns its outcome into one string to compare: the status, a space and the message of
// an HTTPError, or "ok" on a normal return. What fn returns is dropped, so a call that yields an
// empty optional also reads "ok"; tests that care about that call the function directly. An
// exception of another type passes through and fails the test.
template <class F>
std::string Refusal(F&& fn) {
  try {
    fn();
  } catch (const HTTPError& e) {
    return std::to_string(e.Status) + " " + e.Error();
  }
  return "ok";
}

// Builds a coupon in memory, with no row behind it. A cap of 0 means uncapped and a threshold of 0
// means no minimum: the cases below expect a fixed 500 to take the full 500 off 800, and a
// threshold_fixed without a threshold to apply to 300.
PromoCode Coupon(const std::string& type, std::int64_t value, std::int64_t cap = 0, std::int64_t threshold = 0) {
  PromoCode c;
  c.Type = type;
  c.Value = value;
  c.MaxDiscountAmount = cap;
  c.MinOrderAmount = threshold;
  return c;
}

// ---- arithmetic ----

TEST(CouponMath, DiscountOfOneAmount) {
  // Amounts are cents and percentages round down: 15 % of 999 is 149.85, expected as 149. An
  // override value is the new price, so 800 on 1000 takes off 200, on 700 nothing, and a negative
  // price counts as 0. The discount stays between 0 and the eligible amount, and the cap limits it
  // further. Types match exactly, so "Fixed" is as unknown as "gift" and gives 0.
  struct Case {
    PromoCode coupon;
    std::int64_t eligible, want;
  } cases[] = {
      {Coupon("fixed", 500), 300, 300},
      {Coupon("fixed", 500), 800, 500},
      {Coupon("fixed", -5), 800, 0},
      {Coupon("percent", 15), 999, 149},
      {Coupon("percent", 150), 999, 999},
      {Coupon("override", 800), 1000, 200},
      {Coupon("override", 800), 700, 0},
      {Coupon("override", -1), 700, 700},
      {Coupon("threshold_fixed", 500, 0, 2000), 2000, 500},
      {Coupon("threshold_fixed", 500, 0, 2000), 1999, 0},
      {Coupon("threshold_fixed", 500), 300, 300},
      {Coupon("fixed", 500, 100), 800, 100},
      {Coupon("percent", 50, 100), 1000, 100},
      {Coupon("override", 100, 100), 1000, 100},
      {Coupon("threshold_fixed", 500, 100, 2000), 2000, 100},
      {Coupon("gift", 500, 100), 1000, 0},
      {Coupon("Fixed", 500), 1000, 0},
      // No overflow on the way to a percentage of a huge amount.
      {Coupon("percent", 50), INT64_MAX, INT64_MAX / 2},
  };
  // The type alone does not tell the cases apart, so a failure also prints the value and the
  // amount.
  for (const auto& c : cases) {
    EXPECT_EQ(discountAmount(c.eligible, c.coupon), c.want)
        << c.coupon.Type << " " << c.coupon.Value << " on " << c.eligible;
  }
}

TEST(CouponMath, OrderDiscountSpread) {
  // Shares are rounded down and the cents left over go to the lowest id. 100 over three lines of
  // 1000 gives 33 each, 99 in all, and the missing cent makes id 2's share 34. Lines whose share
  // ends up 0 are absent from the result, not present with a 0, so the maps must match in their
  // keys too.
  struct Case {
    const char* name;
    Totals totals;
    std::int64_t discount;
    Totals want;
  } cases[] = {
      {"remainder to the lowest id", {{5, 1000}, {9, 1000}, {2, 1000}}, 100, {{2, 34}, {5, 33}, {9, 33}}},
      {"one cent: zero shares dropped", {{3, 10}, {1, 10}, {2, 10}}, 1, {{1, 1}}},
      {"proportional", {{1, 100}, {2, 300}}, 40, {{1, 10}, {2, 30}}},
      {"lines without a positive total get nothing", {{1, 0}, {2, -50}, {3, 200}}, 20, {{3, 20}}},
      {"no discount", {{1, 100}}, 0, {}},
      {"nothing to spread over", {{1, 0}}, 10, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(orderItemDiscounts(c.totals, c.discount), c.want) << c.name;

  // The shares always add up to the discount.
  Totals uneven{{1, 333}, {2, 1}, {3, 7777}, {4, 12}, {7, 999}};
  // The totals add up to 9122, so the last discount takes the whole order, while the first is
  // smaller than the number of lines and leaves nearly all shares at zero. The values between
  // leave remainders to hand out.
  for (std::int64_t d : {1, 7, 100, 4567, 9122}) {
    std::int64_t sum = 0;
    for (const auto& [id, share] : orderItemDiscounts(uneven, d)) sum += share;
    EXPECT_EQ(sum, d) << d;
  }
}

TEST(CouponMath, PayableAfterCoupon) {
  couponApplication app;
  // Id 9 belongs to no line in the totals, so its discount must change nothing.
  app.itemDiscounts = {{1, 50}, {2, 900}, {3, -20}, {9, 5}};
  const Totals totals{{1, 100}, {2, 300}, {3, 400}, {4, -70}};
  // 50 off line 1, line 2 capped at its total, a negative discount ignored, negative totals add nothing.
  EXPECT_EQ(applyCouponToTotals(totals, &app), 50 + 0 + 400);
  EXPECT_EQ(applyCouponToTotals(totals, nullptr), 800);
  EXPECT_EQ(applyCouponToTotals(totals, std::optional<couponApplication>()), 800);
}

TEST(CouponMath, ProportionalAllocation) {
  using V = std::vector<std::int64_t>;
  // Shares are rounded to the nearest cent and the last entry takes what remains, so the parts add
  // up to finalAmount. For 999 of 1000, 300 becomes 299.7 and rounds to 300, twice, which leaves
  // 399 for the last. Halves go up: 499.5 becomes 500, then 499. A total of 0 gives zeros, as
  // there is nothing to divide by.
  struct Case {
    V amounts;
    std::int64_t finalAmount, total;
    V want;
  } cases[] = {
      {{300, 300, 400}, 999, 1000, {300, 300, 399}},
      {{300, 300, 400}, 999, 0, {0, 0, 0}},
      {{500, 500}, 999, 1000, {500, 499}},
      {{334, 333, 333}, 0, 1000, {0, 0, 0}},
      {{}, 999, 1000, {}},
      {{1, 1, 1}, 5, 3, {2, 2, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allocateFinalAmounts(c.amounts, c.finalAmount, c.total), c.want) << c.finalAmount << "/" << c.total;
  }
}

TEST(CouponMath, ListColumns) {
  using S = std::set<std::string>;
  using I = std::set<std::int64_t>;
  // Entries are trimmed and lower-cased, and empty ones dropped, so later comparisons with these
  // sets have to use lower case.
  EXPECT_EQ(parseStringSet(" A, b ,, D "), (S{"a", "b", "d"}));
  // In a JSON list the numbers and booleans become their text, a large number written out in full
  // and not as 1e21. The null and the blank string disappear.
  EXPECT_EQ(parseStringSet(R"(["A", 12, true, 1.5, 1e21, null, " "])"),
            (S{"a", "12", "true", "1.5", "1000000000000000000000"}));
  EXPECT_EQ(parseStringSet("Monthly,Quarterly"), (S{"monthly", "quarterly"}));
  // The text null parses as JSON null and gives an empty set, not a set holding the word "null".
  EXPECT_EQ(parseStringSet("null"), S{});
  EXPECT_EQ(parseStringSet("   "), S{});
  EXPECT_EQ(parseStringSet(std::nullopt), S{});
  EXPECT_EQ(parseStringSet("12"), S{"12"});  // JSON, but not a list: read as a comma list

  // An entry counts by the number it starts with, so 42abc is 42, and one that starts with no
  // number is skipped. Prefixes choose the base: 0x1F is 31, 0o17 is 15, 0b101 is 5, and a bare
  // leading zero means octal, so 012 is 10. A number beyond 64 bits is dropped, not clamped to the
  // limit.
  struct Case {
    std::optional<std::string> text;
    I want;
  } ints[] = {
      {"12, x, 007", {12, 7}},
      {"[3, 7]", {3, 7}},
      {"3, 7", {3, 7}},
      {"42abc, -5, +6", {42, -5, 6}},
      {"0x1F, 0o17, 0b101, 012, 0", {31, 15, 5, 10, 0}},
      {"08, 0x, 0b2, -", {0}},  // 08: the octal 0 then a foreign 8; the others start no number
      {"9223372036854775807, 9223372036854775808, -9223372036854775808", {INT64_MAX, INT64_MIN}},
      {"1,1, 01", {1}},
      {std::nullopt, {}},
  };
  for (const auto& c : ints) EXPECT_EQ(parseIntSet(c.text), c.want) << c.text.value_or("(null)");
}

TEST(CouponMath, CodesAndReplies) {
  // Codes are trimmed and upper-cased. Blank and missing input both give the empty string, so
  // callers have a single "no code" value to test for.
  EXPECT_EQ(normalizeCouponCode(std::optional<std::string>(" abc ")), "ABC");
  EXPECT_EQ(normalizeCouponCode(std::optional<std::string>("  ")), "");
  EXPECT_EQ(normalizeCouponCode(std::optional<std::string>()), "");

  PromoCode c = Coupon("percent", 10, 300);
  c.Description = "ten";
  // A blank level must be reported as "order", the level that applies when none is stored.
  c.DiscountLevel = "  ";
  c.MinQuantity = 2;
  // The fields are filled by position: coupon, the two amounts of 1000 (order and eligible),
  // discount 100, target cart item 7, no target product, then the shares. Reordering the struct's
  // members would silently change what this test builds. The shares 60 + 40 match the discount.
  couponApplication app{c, 1000, 1000, 100, 7, std::nullopt, {{7, 60}, {8, 40}}};
  Json got = newCouponApplicationResponse(900, app);
  Json want = Json::parse(R"({"description":"ten","issuer_type":null,"issuer_user_id":null,"type":"percent",
      "value":10,"discount_level":"order","target_cart_item_id":7,"target_product_id":null,"order_amount":1000,
      "eligible_amount":1000,"discount_amount":100,"item_discounts":{"7":60,"8":40},"max_discount_amount":300,
      "min_quantity":2,"final_amount":900})");
  EXPECT_EQ(got, want);
  // The summary describes a coupon before a discount is worked out: the eligible amount is known,
  // the discount is 0, the shares are an empty object, and the final amount is absent rather than
  // null.
  Json summary = couponSummary(1000, 400, c);
  EXPECT_FALSE(summary.contains("final_amount"));
  EXPECT_EQ(summary["discount_amount"], 0);
  EXPECT_EQ(summary["item_discounts"], Json::object());
  EXPECT_EQ(summary["eligible_amount"], 400);
}

// ---- rules against the database ----

class CouponRulesTest : public testsupport::DatabaseTest {
 protected:
  // The base class goes first, since the seeding below needs its pool. The two products differ in
  // id, cycle and quantity, and only product A is put into cat_, through its group, so a rule can
  // admit one line and not the other. The cart adds up to 3 units and 4000 cents, the figures the
  // minimum-quantity and minimum-amount cases sit right beside.
  void SetUp() override {
    DatabaseTest::SetUp();
    svc_ = NewService(db::Handle(pool()), {}, nullptr);
    me_ = testsupport::SeedUser(pool());
    cat_ = testsupport::SeedCategory(pool());
    auto a = SeedProduct(pool(), {{"group_id", testsupport::SeedGroup(pool(), {{"category_id", cat_}})}});
    auto b = SeedProduct(pool());
    // The rows are read back through the service because the cart needs whole products, among them
    // the GroupID that the group and category rules use. Dereferencing relies on the product
    // having just been seeded.
    productA_ = *findProductByID(svc_, a.product_id);
    productB_ = *findProductByID(svc_, b.product_id);
    // Line 11: product A, monthly, 2 units, 1000 cents; line 12: product B, yearly, 1 unit, 3000 cents.
    ctx_ = Context({{11, productA_, "monthly", 2, 1000}, {12, productB_, "yearly", 1, 3000}});
  }

  // One cart line to build. The total is that of the whole line in cents, not a unit price: 2
  // units at total 1000 add 1000 to the order.
  struct Line {
    std::int64_t id;
    Product product;
    std::string cycle;
    std::int64_t quantity, total;
  };
  // Fills a cart in memory only. The line ids are made up and have no cart rows, so code under
  // test must take lines from the context. Products are keyed by product id, so two lines of one
  // product would share an entry, while totals are keyed by line id.
  static checkoutContext Context(const std::vector<Line>& lines) {
    checkoutContext ctx;
    for (const auto& l : lines) {
      CartItem item;
      item.ID = l.id;
      item.ProductID = l.product.ID;
      item.Cycle = l.cycle;
      item.Quantity = l.quantity;
      ctx.cartItems.push_back(item);
      ctx.products[l.product.ID] = l.product;
      ctx.itemTotals[l.id] = l.total;
      ctx.total += l.total;
    }
    return ctx;
  }

  // Validates against the shared cart with plain pool access. User 0 stands for me_, so pass a
  // seeded id to test another caller.
  std::string Validate(const std::string& code, std::int64_t user = 0) {
    return Refusal([&] { validateCoupon(svc_, user ? user : me_, code, ctx_); });
  }

  // The service works directly on the pool; a test that needs a transaction derives its own with
  // withDB. me_ starts without agent row, orders, claims or membership, so each test adds just the
  // history it needs.
  Service svc_;
  std::int64_t me_ = 0, cat_ = 0;
  Product productA_, productB_;
  checkoutContext ctx_;
};

TEST_F(CouponRulesTest, LookupIgnoresCaseAndBlanks) {
  std::int64_t id = SeedCoupon(pool(), "ABC");
  // Called directly because the id matters: the padded lower-case code must find the row stored as
  // ABC.
  auto found = validateCoupon(svc_, me_, " abc ", ctx_);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, id);
  // A blank code means that no coupon was entered: the result is empty and no error is thrown,
  // unlike the unknown code below.
  EXPECT_FALSE(validateCoupon(svc_, me_, "   ", ctx_));
  EXPECT_EQ(Validate("ABD"), "404 优惠券不存在");
}

TEST_F(CouponRulesTest, ChecksInTheirOrder) {
  // All offsets count from this one instant. The future ones leave at least a minute, so the time
  // spent on seeding and earlier cases does not tip them over.
  const db::Time now = std::chrono::system_clock::now();
  const std::int64_t other = testsupport::SeedUser(pool());
  const std::int64_t agent = testsupport::SeedUser(pool());
  SeedAgent(pool(), agent);
  // This user has an agent row, but a pending one, which is not enough for an issuer.
  const std::int64_t idleAgent = testsupport::SeedUser(pool());
  SeedAgent(pool(), idleAgent, "pending");
  // Where a coupon breaks two rules, the expected message fixes which check comes first: disabled
  // before expired, quantity before amount. The coupon issued by me_ does so as well: me_ is no
  // active agent, yet the answer is about using one's own coupon, so that check precedes the one
  // on the issuer's status. Amounts in messages are cents shown as yuan, 4001 as ¥40.01.
  struct Case {
    const char* name;
    Fields coupon;
    std::string want;
  } cases[] = {
      {"plain coupon", {}, "ok"},
      {"disabled, even when expired", {{"is_enabled", false}, {"expires_at", now - 1h}}, "400 优惠券已停用"},
      {"not started", {{"starts_at", now + 1h}}, "400 优惠券尚未开始"},
      {"started", {{"starts_at", now - 1s}}, "ok"},
      {"expired one second ago", {{"expires_at", now - 1s}}, "400 优惠券已过期"},
      {"expires later", {{"expires_at", now + 1min}}, "ok"},
      {"used up", {{"max_uses", 3}, {"used_count", 3}}, "400 优惠券已被领用完"},
      {"max_uses 0 is unlimited", {{"max_uses", 0}, {"used_count", 99}}, "ok"},
      {"new users only, no prior order", {{"new_users_only", true}}, "ok"},
      {"agent coupon without issuer", {{"issuer_type", "agent"}}, "400 代理优惠券归属异常，暂不可使用"},
      {"agent coupon of the caller", {{"issuer_type", "agent"}, {"issuer_user_id", me_}}, "400 不能使用自己创建的代理优惠券"},
      {"agent coupon of an inactive agent", {{"issuer_type", "agent"}, {"issuer_user_id", idleAgent}},
       "400 该代理优惠券所属代理未激活，暂不可使用"},
      {"agent coupon, caller bound to nobody", {{"issuer_type", "agent"}, {"issuer_user_id", agent}}, "ok"},
      {"member coupon of someone else", {{"issuer_type", "member"}, {"issuer_user_id", other}}, "ok"},
      {"mall coupon not claimed", {{"claim_method", "mall"}}, "400 该优惠券需先在积分商城领取"},
      {"allowed users without the caller", {{"allowed_user_ids", std::to_string(other)}}, "400 该优惠券仅限指定用户使用"},
      {"allowed users with the caller", {{"allowed_user_ids", "[" + std::to_string(me_) + "]"}}, "ok"},
      {"minimum quantity", {{"min_quantity", 4}}, "400 订单商品数量需满 4 件才可使用该优惠券"},
      {"minimum quantity reached", {{"min_quantity", 3}}, "ok"},
      {"required product missing", {{"required_product_ids", "999"}}, "400 订单需包含指定产品才可使用该优惠券"},
      {"required product present", {{"required_product_ids", "999," + std::to_string(productB_.ID)}}, "ok"},
      {"required group missing", {{"required_group_ids", "999"}}, "400 订单需包含指定产品组才可使用该优惠券"},
      {"required group present", {{"required_group_ids", std::to_string(productA_.GroupID)}}, "ok"},
      {"required category missing", {{"required_category_ids", "999"}}, "400 订单需包含指定分类产品才可使用该优惠券"},
      {"required category present", {{"required_category_ids", std::to_string(cat_)}}, "ok"},
      {"minimum amount", {{"min_order_amount", 4001}}, "400 订单金额需满 ¥40.01 才可使用该优惠券"},
      {"minimum amount reached", {{"min_order_amount", 4000}}, "ok"},
      {"advanced rules before the amount", {{"min_quantity", 9}, {"min_order_amount", 9999}},
       "400 订单商品数量需满 9 件才可使用该优惠券"},
  };
  // Each case gets a code of its own, as the coupons of earlier cases stay in the table and the
  // lookup goes by code.
  int n = 0;
  for (const auto& c : cases) {
    const std::string code = "C" + std::to_string(++n);
    SeedCoupon(pool(), code, c.coupon);
    EXPECT_EQ(Validate(code), c.want) << c.name;
  }
}

TEST_F(CouponRulesTest, UsesCountOnlyTheCallersUsedRows) {
  const std::int64_t other = testsupport::SeedUser(pool());
  // The limit of 2 is chosen so that counting the refunded row, or the two rows of the other user,
  // would already refuse the first validation.
  std::int64_t id = SeedCoupon(pool(), "ONCE", {{"max_uses_per_user", 2}});
  SeedUsage(pool(), id, me_);
  SeedUsage(pool(), id, me_, "refunded");
  SeedUsage(pool(), id, other);
  SeedUsage(pool(), id, other);
  EXPECT_EQ(userCouponUsedCount(svc_, id, me_), 1);
  EXPECT_EQ(Validate("ONCE"), "ok");
  // The second used row brings the count to 2, which equals the limit: the check refuses on
  // reaching it, not only past it.
  SeedUsage(pool(), id, me_);
  EXPECT_EQ(Validate("ONCE"), "400 该账号已达到优惠券使用次数上限");
}

TEST_F(CouponRulesTest, NewUsersOnlyLooksAtPaidAndRefundedOrders) {
  SeedCoupon(pool(), "FIRST", {{"new_users_only", true}});
  // Orders that were never paid leave the caller a new user.
  SeedOrder(pool(), me_, "pending");
  SeedOrder(pool(), me_, "cancelled");
  EXPECT_EQ(Validate("FIRST"), "ok");
  // A separate user, so that the refunded order is the only one on the account and must refuse by
  // itself. me_ then shows the same for a paid order.
  const std::int64_t refunded = testsupport::SeedUser(pool());
  SeedOrder(pool(), refunded, "refunded");
  EXPECT_EQ(Validate("FIRST", refunded), "400 该优惠券仅限新用户首单使用");
  SeedOrder(pool(), me_, "paid");
  EXPECT_EQ(Validate("FIRST"), "400 该优惠券仅限新用户首单使用");
}

// Inside a checkout transaction whose snapshot predates another checkout's commit, only the
// locking reads see the use that checkout recorded.
TEST_F(CouponRulesTest, LockingReadsSeePastTheSnapshot) {
  // Each coupon has exactly one condition that a concurrent checkout can use up: total uses, uses
  // per user, the mall claim, and the first order.
  std::int64_t total = SeedCoupon(pool(), "TOTAL", {{"max_uses", 1}});
  std::int64_t per = SeedCoupon(pool(), "PER", {{"max_uses_per_user", 1}});
  std::int64_t mall = SeedCoupon(pool(), "MALL1", {{"claim_method", "mall"}});
  SeedCoupon(pool(), "NEW", {{"new_users_only", true}});
  std::int64_t claim = SeedClaim(pool(), mall, me_);
  // The service bound to this transaction reads through its connection, while the changes further
  // down go through the pool and so commit independently of it. If the snapshot were taken only
  // after those changes, the plain reads would see them and the first expectation in the loop
  // would fail.
  db::Tx tx = pool().Begin();
  Service txs = svc_.withDB(db::Handle(tx));
  tx.Query("SELECT COUNT(*) FROM promo_codes");  // the transaction's snapshot starts here
  // What another checkout commits meanwhile.
  pool().Exec("UPDATE promo_codes SET used_count = 1 WHERE id = ?", {total});
  SeedUsage(pool(), per, me_);
  pool().Exec("UPDATE coupon_mall_claims SET status = 'used' WHERE id = ?", {claim});
  SeedOrder(pool(), me_, "paid");
  struct Case {
    const char* code;
    std::string locking;
  } cases[] = {
      {"TOTAL", "400 优惠券已被领用完"},
      {"PER", "400 该账号已达到优惠券使用次数上限"},
      {"MALL1", "400 该优惠券需先在积分商城领取"},
      {"NEW", "400 该优惠券仅限新用户首单使用"},
  };
  // Plain reads still find the state before the commits, such as used_count 0 and a claim in
  // "claimed", and accept. Locking reads return the latest committed rows even in an older
  // snapshot, and refuse. The same transaction runs both, so the mode of reading is the only
  // difference.
  for (const auto& c : cases) {
    EXPECT_EQ(Refusal([&] { validateCoupon(txs, me_, c.code, ctx_, CheckoutReads::Plain); }), "ok") << c.code;
    EXPECT_EQ(Refusal([&] { validateCoupon(txs, me_, c.code, ctx_, CheckoutReads::Locking); }), c.locking) << c.code;
  }
  // Ends the transaction and gives up the row locks that the locking reads took.
  tx.Rollback();
}

TEST_F(CouponRulesTest, AgentsUseNoCouponsEvenUsedUpOnes) {
  // The coupon is used up on purpose: an agent must be told about being an agent, which shows that
  // this check runs before the one on uses.
  SeedCoupon(pool(), "GONE", {{"max_uses", 1}, {"used_count", 1}, {"max_uses_per_user", 1}});
  for (const char* status : {"active", "observing"}) {
    const std::int64_t agent = testsupport::SeedUser(pool());
    SeedAgent(pool(), agent, status);
    EXPECT_EQ(Validate("GONE", agent), "400 代理身份用户不可使用优惠券") << status;
  }
  // A rejected agent counts as an ordinary user, passes the agent check and gets as far as the
  // used-up message.
  const std::int64_t former = testsupport::SeedUser(pool());
  SeedAgent(pool(), former, "rejected");
  EXPECT_EQ(Validate("GONE", former), "400 优惠券已被领用完");
}

TEST_F(CouponRulesTest, AgentCouponFollowsTheBinding) {
  // Both agents are active, so the refusal of the user bound to the rival can only come from the
  // binding, not from an inactive issuer.
  const std::int64_t issuer = testsupport::SeedUser(pool());
  SeedAgent(pool(), issuer);
  const std::int64_t rival = testsupport::SeedUser(pool());
  SeedAgent(pool(), rival);
  SeedCoupon(pool(), "AG", {{"issuer_type", "agent"}, {"issuer_user_id", issuer}});
  const std::int64_t own = testsupport::SeedUser(pool(), {{"bound_agent_id", issuer}});
  const std::int64_t foreign = testsupport::SeedUser(pool(), {{"bound_agent_id", rival}});
  // A caller bound to no agent may use the coupon; the binding matters only once there is one.
  EXPECT_EQ(Validate("AG"), "ok");
  EXPECT_EQ(Validate("AG", own), "ok");
  EXPECT_EQ(Validate("AG", foreign), "400 该优惠券不属于您绑定的代理");
  // The issuer is an active agent here, so the check on the caller's identity answers before the
  // one on using one's own coupon.
  EXPECT_EQ(Validate("AG", issuer), "400 代理身份用户不可使用优惠券");
}

TEST_F(CouponRulesTest, MallCouponNeedsAClaimStillClaimed) {
  std::int64_t id = SeedCoupon(pool(), "MALL", {{"claim_method", "mall"}});
  // A claim already spent does not count. The second claim below is enough although the used one
  // is still there, so the check looks for some claim in "claimed" rather than at the first row it
  // finds.
  SeedClaim(pool(), id, me_, "used");
  EXPECT_EQ(Validate("MALL"), "400 该优惠券需先在积分商城领取");
  SeedClaim(pool(), id, me_);
  EXPECT_EQ(Validate("MALL"), "ok");
}

TEST_F(CouponRulesTest, ScopeAndCyclesAdmitLines) {
  const std::string a = std::to_string(productA_.ID), b = std::to_string(productB_.ID);
  // A line has to pass both the scope and the cycles. In the last case product B passes the scope
  // but is yearly, and the monthly line is product A, so nothing is left. The scope word is
  // compared as stored, without trimming, whereas the id lists may be JSON or comma lists.
  struct Case {
    const char* name;
    Fields coupon;
    std::set<std::int64_t> want;
  } cases[] = {
      {"empty scope is all", {{"scope", ""}}, {11, 12}},
      {"all", {{"scope", "all"}}, {11, 12}},
      {"scope with blanks matches nothing", {{"scope", " all "}}, {}},
      {"unknown scope", {{"scope", "brand"}}, {}},
      {"product ids", {{"scope", "product"}, {"scope_ids", "[" + b + "]"}}, {12}},
      {"group ids", {{"scope", "group"}, {"scope_ids", std::to_string(productA_.GroupID)}}, {11}},
      {"category ids", {{"scope", "category"}, {"scope_ids", std::to_string(cat_)}}, {11}},
      {"cycles in any case", {{"applicable_cycles", "Monthly,Quarterly"}}, {11}},
      {"cycles and scope together", {{"scope", "product"}, {"scope_ids", b}, {"applicable_cycles", "monthly"}}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string code = "S" + std::to_string(++n);
    SeedCoupon(pool(), code, c.coupon);
    // Matching is called on the looked-up coupon directly, without validation, so an empty set is
    // visible as such and not as a refusal.
    EXPECT_EQ(matchedItemIDs(svc_, ctx_, *findCouponByCode(svc_, code)), c.want) << c.name;
  }
}

TEST_F(CouponRulesTest, OrderLevelSpreadsOverEveryLine) {
  // Only line 12 is admitted, yet the discount comes off the whole 4000 and spreads over both lines.
  SeedCoupon(pool(), "ORD", {{"type", "fixed"}, {"value", 400}, {"scope", "product"},
                             {"scope_ids", std::to_string(productB_.ID)}});
  auto app = calculateCartCoupon(svc_, me_, "ord", 777, ctx_);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->eligibleAmount, 4000);
  EXPECT_EQ(app->discountAmount, 400);
  // In proportion to the line totals: 400 × 1000 / 4000 = 100 and 400 × 3000 / 4000 = 300.
  EXPECT_EQ(app->itemDiscounts, (Totals{{11, 100}, {12, 300}}));
  EXPECT_EQ(app->targetCartItemID, 777);  // echoed unchecked
  // An order-level coupon resolves no target product, even when a target line was passed.
  EXPECT_FALSE(app->targetProductID);
  EXPECT_EQ(applyCouponToTotals(ctx_.itemTotals, &*app), 3600);
}

TEST_F(CouponRulesTest, ProductLevelTakesTheChosenLine) {
  SeedCoupon(pool(), "PL", {{"type", "percent"}, {"value", 10}, {"discount_level", "product"}, {"scope", "product"},
                            {"scope_ids", std::to_string(productB_.ID)}});
  auto apply = [&](std::optional<std::int64_t> target) {
    return Refusal([&] { calculateCartCoupon(svc_, me_, "PL", target, ctx_); });
  };
  EXPECT_EQ(apply(std::nullopt), "400 请先选择要使用产品级优惠券的商品");
  EXPECT_EQ(apply(99), "400 所选商品不在当前购物车中");
  EXPECT_EQ(apply(11), "400 所选商品不符合该优惠券的使用范围");
  auto app = calculateCartCoupon(svc_, me_, "PL", 12, ctx_);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->eligibleAmount, 3000);
  EXPECT_EQ(app->discountAmount, 300);
  EXPECT_EQ(app->targetProductID, productB_.ID);
  EXPECT_EQ(app->itemDiscounts, (Totals{{12, 300}}));

  auto selection = productCouponTargetSelection(svc_, me_, "PL", ctx_);
  ASSERT_TRUE(selection);
  ASSERT_EQ(selection->options.size(), 1u);
  EXPECT_EQ(selection->options[0].CartItemID, 12);
  EXPECT_EQ(selection->options[0].FinalAmount, 2700);
  EXPECT_EQ(selection->coupon.EligibleAmount, 3000);
  EXPECT_EQ(selection->coupon.DiscountAmount, 0);
  // An order-level coupon offers no targets.
  SeedCoupon(pool(), "OL");
  EXPECT_FALSE(productCouponTargetSelection(svc_, me_, "OL", ctx_));
}

TEST_F(CouponRulesTest, ApplicationRefusals) {
  // Validation accepts these coupons; the refusals come from applying them. The level must match
  // exactly, so " product " is as unsupported as "shop". ZERO sets a price of 5000 on an order of
  // 4000 and therefore takes nothing off, which is refused and not applied as a discount of 0.
  SeedCoupon(pool(), "NOLINE", {{"scope", "product"}, {"scope_ids", "999"}});
  SeedCoupon(pool(), "LEVEL", {{"discount_level", "shop"}});
  SeedCoupon(pool(), "PADDED", {{"discount_level", " product "}});
  SeedCoupon(pool(), "ZERO", {{"type", "override"}, {"value", 5000}});
  SeedCoupon(pool(), "WHOLELINE", {{"type", "fixed"}, {"value", 5000}, {"discount_level", "product"}, {"max_discount_amount", 0}});
  auto apply = [&](const char* code, std::optional<std::int64_t> target = std::nullopt) {
    return Refusal([&] { calculateCartCoupon(svc_, me_, code, target, ctx_); });
  };
  EXPECT_EQ(apply("NOLINE"), "400 当前购物车中没有可使用该优惠券的商品");
  EXPECT_EQ(apply("LEVEL"), "400 优惠券层级不支持");
  EXPECT_EQ(apply("PADDED"), "400 优惠券层级不支持");
  EXPECT_EQ(apply("ZERO"), "400 该优惠券未产生可用优惠");
  // The fixed 5000 is limited to the line's 1000, and a line that becomes free is accepted. The
  // stored cap of 0 means no cap.
  EXPECT_EQ(apply("WHOLELINE", 11), "ok");
  // Checked directly, since Refusal would read an empty result as "ok" and hide the difference.
  EXPECT_FALSE(calculateCartCoupon(svc_, me_, "", std::nullopt, ctx_));
  // Target selection: no admitted line with a discount.
  SeedCoupon(pool(), "PZERO", {{"type", "override"}, {"value", 5000}, {"discount_level", "product"}});
  EXPECT_EQ(Refusal([&] { productCouponTargetSelection(svc_, me_, "PZERO", ctx_); }),
            "400 当前购物车中没有可使用该优惠券的商品");
}

TEST_F(CouponRulesTest, PointsDiscount) {
  const std::int64_t noMember = testsupport::SeedUser(pool());
  // Inserted without a rate, so the column's default applies; the case that uses this level
  // expects it to act like 3500.
  const std::int64_t zeroRate = testsupport::InsertRow(pool(), "member_levels", {{"name", "L0"}});
  const std::int64_t gold = testsupport::InsertRow(pool(), "member_levels", {{"name", "Gold"}, {"max_points_discount_rate", 5000}});
  const std::int64_t plain = testsupport::SeedUser(pool()), leveled = testsupport::SeedUser(pool()),
                     golden = testsupport::SeedUser(pool()), missingLevel = testsupport::SeedUser(pool());
  SeedMembership(pool(), plain, 10000);
  SeedMembership(pool(), leveled, 10000, zeroRate);
  SeedMembership(pool(), golden, 10000, gold);
  // No member level with this id is seeded, so the lookup of the level comes back empty.
  SeedMembership(pool(), missingLevel, 10000, 12345);
  // Whole rates, and one stored before the level save refused rates above 100 %.
  const std::int64_t whole =
      testsupport::InsertRow(pool(), "member_levels", {{"name", "All"}, {"max_points_discount_rate", 10000}});
  // At this rate the cap on 3000 cents would be 6000 cents, worth 60000 points. The case below
  // requests exactly that, so its 30000 points show the payable amount as a limit of its own, next
  // to the rate.
  const std::int64_t bent =
      testsupport::InsertRow(pool(), "member_levels", {{"name", "Bent"}, {"max_points_discount_rate", 20000}});
  const std::int64_t allIn = testsupport::SeedUser(pool()), overRate = testsupport::SeedUser(pool());
  // Balances of 100000 points exceed the requests of these two users, so the rate, the amount or
  // the request decides the result.
  SeedMembership(pool(), allIn, 100000, whole);
  SeedMembership(pool(), overRate, 100000, bent);
  // Ten points are worth one cent and are spent in blocks of 1000 points, or 100 cents. Rates are
  // in hundredths of a percent. With 3500, 1234 cents allow 431, rounded down to 400 cents or 4000
  // points; 200 cents allow only 70, less than a block, so nothing. The request is cut to blocks
  // as well: 2500 becomes 2000, and 999 becomes 0.
  struct Case {
    const char* name;
    std::int64_t user, payable, requested, points, cents;
  } cases[] = {
      {"whole worth below the cap", plain, 10000, 20000, 10000, 1000},
      {"cap not a whole 100 cents", plain, 1234, 5000, 4000, 400},
      {"cap below one block", plain, 200, 5000, 0, 0},
      {"requested below the most", plain, 10000, 2500, 2000, 200},
      {"no membership", noMember, 10000, 5000, 0, 0},
      {"nothing requested", plain, 10000, 999, 0, 0},
      {"negative request", plain, 10000, -5000, 0, 0},
      {"nothing to pay", plain, 0, 5000, 0, 0},
      {"level rate 0 means 3500", leveled, 1234, 5000, 4000, 400},
      {"missing level means 3500", missingLevel, 1234, 5000, 4000, 400},
      {"level rate", golden, 1234, 9000, 6000, 600},
      {"rate 10000 takes the whole amount", allIn, 3000, 60000, 30000, 3000},
      {"rate 10000, amount not whole blocks", allIn, 1234, 60000, 12000, 1200},
      {"rate above 10000 still stops at the amount", overRate, 3000, 60000, 30000, 3000},
      {"rate above 10000, request below the amount", overRate, 3000, 20000, 20000, 2000},
  };
  // Nothing is deducted between cases: several reuse plain and rely on its balance still being
  // 10000 points.
  for (const auto& c : cases) {
    pointsDiscount got = calculatePointsDiscount(svc_, c.user, c.payable, c.requested);
    EXPECT_EQ(got.points, c.points) << c.name;
    EXPECT_EQ(got.discount, c.cents) << c.name;
  }
}

}  // namespace
}  // namespace orv::commerce
