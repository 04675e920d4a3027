// The /api/v1/orders tree: the coupon preview over a real cart, the checkout context it shares
// with checkout, and the available-coupons list.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/record.h"
#include "domain/commerce/core/handlers.h"
#include "domain/commerce/orders/checkout_context.h"
#include "domain/commerce/orders/coupon_preview.h"
#include "domain/commerce/orders/coupon_fixture.h"
#include "http/router.h"
#include "middleware/auth.h"
#include "../admin_fixture.h"
#include "support/db_fixture.h"
#include "support/seed.h"

namespace orv::commerce {
namespace {

using namespace std::chrono_literals;
using testing::IDAuthenticator;
using testing::Reply;
using testing::SeedAgent;
using testing::SeedClaim;
using testing::SeedCoupon;
using testing::SeedMembership;
using testing::SeedOrder;
using testing::SeedUsage;
using testsupport::Fields;
using testsupport::InsertRow;
using testsupport::SeedProduct;

// Sends requests through an in-process router to a service that runs on the test database, then
// checks status, detail and amounts in the reply. SetUp builds the logger, service, routes and a
// default user in that order, and the tests seed rows before asking. Lines, points and coupons
// hang on the calling user, so a request made as somebody else needs lines seeded for that same
// user. Most amounts are whole cents, though product prices are seeded in currency units. The list
// tests at the end derive from this fixture and use the same routes and seeding helpers.
class OrderTreeTest : public testsupport::DatabaseTest {
 protected:
  // The base SetUp has to run first, since pool() is used right after it to build the service. The
  // two nested mounts make the routes answer under their full /api/v1/orders path, which is what
  // Do prepends.
  void SetUp() override {
    DatabaseTest::SetUp();
    logger_ = std::make_shared<log::Logger>(log_, log::Level::Debug);
    service_ = std::make_shared<const Service>(NewService(db::Handle(pool()), {}, logger_));
    auto auth = middleware::NewAuth(std::make_shared<IDAuthenticator>(), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/orders", NewOrderHandler(service_, auth, logger_)->Routes());
    tree_ = http::Router::New();
    tree_->Mount("/api/v1", v1);
    me_ = testsupport::SeedUser(pool());
  }

  // `path` is relative to /api/v1/orders. A string body is sent as it stands, null as no body.
  Reply Do(const std::string& method, const std::string& path, const Json& body = nullptr, std::int64_t user = 0) {
    // The token is simply the user id as text. Zero stands for me_, a positive id for that user,
    // and a negative one takes the other branch, which the tests use for a caller who is not
    // signed in (401).
    const std::string token = user >= 0 ? std::to_string(user ? user : me_) : "";
    return testing::Serve(*tree_, method, "/api/v1/orders" + path, body, token);
  }

  Reply Preview(const Json& body, std::int64_t user = 0) { return Do("POST", "/preview", body, user); }

  // A product priced at `cents` a month and a cart line of it; returns the line id.
  std::int64_t Line(std::int64_t cents, std::int64_t quantity = 1, const Fields& product = {},
                    std::optional<std::int64_t> id = std::nullopt, std::int64_t user = 0) {
    // The price is seeded in currency units while the assertions count cents, so 999 is stored as
    // 9.99.
    auto p = SeedProduct(pool(), product, "monthly", static_cast<double>(cents) / 100);
    return LineOf(p.product_id, quantity, id, user);
  }
  // The product id is inserted unchecked, which lets RowRefusals create a line whose product does
  // not exist. The line id is set only when one is given; otherwise the database assigns it.
  std::int64_t LineOf(std::int64_t product, std::int64_t quantity = 1, std::optional<std::int64_t> id = std::nullopt,
                      std::int64_t user = 0) {
    Fields f{{"user_id", user ? user : me_}, {"product_id", product}, {"cycle", "monthly"}, {"quantity", quantity}};
    if (id) f.emplace_back("id", *id);
    return InsertRow(pool(), "cart_items", f);
  }
  // Line returns only the line id, so tests that need the product behind it read it back here. The
  // row is dereferenced without a test, so the line must still exist.
  static std::int64_t ProductOf(std::int64_t line) {
    return db::Handle(pool()).QueryRow("SELECT product_id FROM cart_items WHERE id = ?", {line})->Get<std::int64_t>(0);
  }

  // Declared before logger_, which writes into it. Members are destroyed in reverse order, so the
  // stream outlives this fixture's router, service and logger pointers.
  std::stringstream log_;
  log::LoggerPtr logger_;
  std::shared_ptr<const Service> service_;
  std::shared_ptr<http::Router> tree_;
  // Stays 0 until the last step of SetUp. Because 0 also means "the default user" in Do and
  // LineOf, neither is of use before that.
  std::int64_t me_ = 0;
};

// ---- preview ----

TEST_F(OrderTreeTest, OneLineDiscounts) {
  // A filled refusal marks a case as refused, and its discount is then not read. Worked values: 15
  // % of 999 is 149.85 and gives 149; an override of 800 on 1000 takes off 200; an override of 100
  // on 1000 would take off 900 but is capped at 100.
  struct Case {
    const char* name;
    std::int64_t cents;
    Fields coupon;
    std::int64_t discount;   // when accepted
    std::string refusal;     // when refused
  } cases[] = {
      {"fixed above the amount", 300, {{"type", "fixed"}, {"value", 500}}, 300, ""},
      {"percent rounds down", 999, {{"type", "percent"}, {"value", 15}}, 149, ""},
      {"percent above 100", 999, {{"type", "percent"}, {"value", 150}}, 999, ""},
      {"override", 1000, {{"type", "override"}, {"value", 800}}, 200, ""},
      {"override above the amount", 700, {{"type", "override"}, {"value", 800}}, 0, "该优惠券未产生可用优惠"},
      {"fixed capped", 1000, {{"type", "fixed"}, {"value", 500}, {"max_discount_amount", 100}}, 100, ""},
      {"percent capped", 1000, {{"type", "percent"}, {"value", 50}, {"max_discount_amount", 100}}, 100, ""},
      {"override capped", 1000, {{"type", "override"}, {"value", 100}, {"max_discount_amount", 100}}, 100, ""},
      {"threshold capped", 2000,
       {{"type", "threshold_fixed"}, {"value", 500}, {"min_order_amount", 2000}, {"max_discount_amount", 100}}, 100, ""},
      {"threshold reached", 2000, {{"type", "threshold_fixed"}, {"value", 500}, {"min_order_amount", 2000}}, 500, ""},
      {"threshold missed", 1999, {{"type", "threshold_fixed"}, {"value", 500}, {"min_order_amount", 2000}}, 0,
       "订单金额需满 ¥20.00 才可使用该优惠券"},
  };
  // All cases share one database within this test, so the counter gives each coupon its own code:
  // ONE1, ONE2 and so on.
  int n = 0;
  for (const auto& c : cases) {
    const std::string code = "ONE" + std::to_string(++n);
    SeedCoupon(pool(), code, c.coupon);
    const std::int64_t line = Line(c.cents);
    Reply r = Preview({{"cart_item_ids", {line}}, {"coupon_code", code}});
    // A refused preview carries no amounts to compare, so only its status and message are checked
    // before the next case.
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_EQ(r.detail(), c.refusal) << c.name;
      continue;
    }
    // A failed ASSERT leaves the whole test, later cases included, because the amounts below mean
    // nothing without a 200.
    ASSERT_EQ(r.status, 200) << c.name << " " << r.body;
    const Json& d = r.data();
    EXPECT_EQ(d["total_amount"], c.cents) << c.name;
    EXPECT_EQ(d["coupon_discount_amount"], c.discount) << c.name;
    EXPECT_EQ(d["discount_amount"], c.discount) << c.name;
    EXPECT_EQ(d["final_amount"], c.cents - c.discount) << c.name;
    EXPECT_EQ(d["coupon"]["final_amount"], c.cents - c.discount) << c.name;
    // Discounts per line are keyed by the line id as text. With a single line in the selection,
    // that line carries the whole discount.
    EXPECT_EQ(d["coupon"]["item_discounts"], (Json{{std::to_string(line), c.discount}})) << c.name;
    EXPECT_EQ(d["requires_target_selection"], false) << c.name;
    EXPECT_EQ(d["target_options"], Json::array()) << c.name;
  }
}

TEST_F(OrderTreeTest, OrderLevelSpreadOverLines) {
  SeedCoupon(pool(), "SPREAD", {{"type", "fixed"}, {"value", 100}});
  // The ids are fixed so the expected JSON can be written out, and they are out of order so that
  // id order and request order differ.
  for (std::int64_t id : {5, 9, 2}) Line(1000, 1, {}, id);
  Reply r = Preview({{"cart_item_ids", {5, 9, 2}}, {"coupon_code", "spread"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data()["coupon"]["item_discounts"], Json::parse(R"({"2":34,"5":33,"9":33})"));
  EXPECT_EQ(r.data()["final_amount"], 2900);
}

TEST_F(OrderTreeTest, CodeLookupAndNoCoupon) {
  SeedCoupon(pool(), "ABC", {{"value", 50}, {"description", "fifty"}});
  const std::int64_t line = Line(1000);
  // The code is matched without its surrounding spaces and regardless of case.
  Reply found = Preview({{"cart_item_ids", {line}}, {"coupon_code", " abc "}});
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.data()["coupon"]["description"], "fifty");
  EXPECT_EQ(found.data()["final_amount"], 950);

  // A code of only spaces and a null code both mean "no coupon": the preview succeeds at the full
  // 1000 with a null coupon. A code that is filled but unknown is a 404 instead, as the last check
  // shows.
  for (const Json& blank : {Json("   "), Json(nullptr)}) {
    Reply none = Preview({{"cart_item_ids", {line}}, {"coupon_code", blank}});
    ASSERT_EQ(none.status, 200) << none.body;
    EXPECT_EQ(none.data()["coupon"], nullptr);
    EXPECT_EQ(none.data()["target_options"], Json::array());
    EXPECT_EQ(none.data()["final_amount"], 1000);
  }
  EXPECT_EQ(Preview({{"cart_item_ids", {line}}, {"coupon_code", "NOPE"}}).status, 404);
}

TEST_F(OrderTreeTest, CouponPickedByID) {
  const std::int64_t id = SeedCoupon(pool(), "Stored-Code", {{"value", 70}});
  const std::int64_t line = Line(1000);
  // The id wins over a typed code.
  Reply r = Preview({{"cart_item_ids", {line}}, {"coupon_id", id}, {"coupon_code", "OTHER"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data()["coupon_discount_amount"], 70);
  // Only one coupon is seeded here, so an id 100 above it matches nothing. This answers 404 with
  // its own message.
  Reply missing = Preview({{"cart_item_ids", {line}}, {"coupon_id", id + 100}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.detail(), "优惠券不存在");
  // coupon_id 0 falls back to the code.
  EXPECT_EQ(Preview({{"cart_item_ids", {line}}, {"coupon_id", 0}, {"coupon_code", "stored-code"}}).data()["final_amount"], 930);
}

TEST_F(OrderTreeTest, ProductLevelWithoutTargetOffersLines) {
  // The line totals are 2000, 3000 and 50, so the selection comes to 5050.
  const std::int64_t a = Line(1000, 2), b = Line(3000), c = Line(50);
  // Admitted: a and c (by product); b is outside the scope; c gets no discount from "override 100".
  SeedCoupon(pool(), "PICK", {{"type", "override"}, {"value", 100}, {"discount_level", "product"}, {"scope", "product"},
                              {"scope_ids", std::to_string(ProductOf(a)) + "," + std::to_string(ProductOf(c))}});
  // No target is named, so the preview answers 200 and asks for a choice rather than refusing. The
  // totals stay undiscounted until a target is sent.
  Reply r = Preview({{"cart_item_ids", {a, b, c}}, {"coupon_code", "pick"}, {"use_points", 5000}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json& d = r.data();
  EXPECT_EQ(d["requires_target_selection"], true);
  EXPECT_EQ(d["total_amount"], 5050);
  EXPECT_EQ(d["final_amount"], 5050);
  EXPECT_EQ(d["coupon_discount_amount"], 0);
  EXPECT_EQ(d["actual_use_points"], 0);
  EXPECT_EQ(d["coupon"]["discount_amount"], 0);
  // Only line a counts here. Line c is in scope, but its 50 is already below the override of 100,
  // so it adds nothing to the eligible amount and is not offered as a target.
  EXPECT_EQ(d["coupon"]["eligible_amount"], 2000);
  // The key is left out altogether, not set to null, so a client has to test for its presence.
  EXPECT_FALSE(d["coupon"].contains("final_amount"));
  ASSERT_EQ(d["target_options"].size(), 1u);
  const Json& o = d["target_options"][0];
  EXPECT_EQ(o["cart_item_id"], a);
  EXPECT_EQ(o["quantity"], 2);
  EXPECT_EQ(o["item_total"], 2000);
  // The override replaces the total of the line, not the price of each unit: 2000 - 100 = 1900,
  // where a price per unit would have given 1800.
  EXPECT_EQ(o["discount_amount"], 1900);
  EXPECT_EQ(o["final_amount"], 100);

  // The second round trip, with the offered line sent back as the target. The discount now equals
  // the one shown in the option, and the other two lines stay at full price.
  Reply chosen = Preview({{"cart_item_ids", {a, b, c}}, {"coupon_code", "PICK"}, {"coupon_target_cart_item_id", a}});
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(chosen.data()["coupon_discount_amount"], 1900);
  EXPECT_EQ(chosen.data()["coupon"]["target_product_id"], ProductOf(a));
  EXPECT_EQ(chosen.data()["final_amount"], 5050 - 1900);

  // This line is in the same user's cart but not in the selection. A target has to be one of the
  // cart_item_ids sent with the request.
  const std::int64_t elsewhere = Line(1000);
  Reply outside = Preview({{"cart_item_ids", {a, b}}, {"coupon_code", "PICK"}, {"coupon_target_cart_item_id", elsewhere}});
  EXPECT_EQ(outside.status, 400);
  EXPECT_EQ(outside.detail(), "所选商品不在当前购物车中");
}

TEST_F(OrderTreeTest, PointsOnTheAmountAfterTheCoupon) {
  // Previews do not spend points, so this one balance of 10000 serves every case below.
  SeedMembership(pool(), me_, 10000);
  struct Case {
    std::int64_t cents;
    std::int64_t asked;
    std::int64_t points, discount;
  } cases[] = {{10000, 20000, 10000, 1000}, {1234, 5000, 4000, 400}, {200, 5000, 0, 0}};
  for (const auto& c : cases) {
    Reply r = Preview({{"cart_item_ids", {Line(c.cents)}}, {"use_points", c.asked}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.data()["actual_use_points"], c.points) << c.cents;
    EXPECT_EQ(r.data()["points_discount_amount"], c.discount) << c.cents;
    EXPECT_EQ(r.data()["final_amount"], c.cents - c.discount) << c.cents;
  }
  // The cap is taken from what is left after the coupon: 35 % of 2000 is 700, so 7000 points.
  SeedCoupon(pool(), "HALF", {{"type", "percent"}, {"value", 50}});
  Reply both = Preview({{"cart_item_ids", {Line(4000)}}, {"use_points", 20000}, {"coupon_code", "HALF"}});
  ASSERT_EQ(both.status, 200) << both.body;
  EXPECT_EQ(both.data()["coupon_discount_amount"], 2000);
  EXPECT_EQ(both.data()["actual_use_points"], 7000);
  EXPECT_EQ(both.data()["discount_amount"], 2700);
  EXPECT_EQ(both.data()["final_amount"], 1300);
  // The coupon's own final amount stops before the points: 4000 - 2000 = 2000, while the top-level
  // figure also takes off the 700 and ends at 1300.
  EXPECT_EQ(both.data()["coupon"]["final_amount"], 2000);
  // Without a membership row, no points.
  const std::int64_t stranger = testsupport::SeedUser(pool());
  // The line is seeded for the stranger as well, since a line of another user would be refused
  // before points came into play.
  Reply none = Preview({{"cart_item_ids", {Line(10000, 1, {}, std::nullopt, stranger)}}, {"use_points", 5000}}, stranger);
  EXPECT_EQ(none.data()["actual_use_points"], 0);
}

TEST_F(OrderTreeTest, RealNameRequirement) {
  // The requirement sits on the product's group here; the product itself is seeded without the
  // flag.
  const std::int64_t group = testsupport::SeedGroup(pool(), {{"requires_real_name", true}});
  auto p = SeedProduct(pool(), {{"group_id", group}});
  // The stored status is compared without regard to spaces and case, so " Verified " counts as
  // verified while "pending" does not.
  const std::int64_t verified = testsupport::SeedUser(pool(), {{"id_card_verified", " Verified "}});
  const std::int64_t pending = testsupport::SeedUser(pool(), {{"id_card_verified", "pending"}});
  Reply ok = Preview({{"cart_item_ids", {LineOf(p.product_id, 1, std::nullopt, verified)}}}, verified);
  EXPECT_EQ(ok.status, 200) << ok.body;
  Reply refused = Preview({{"cart_item_ids", {LineOf(p.product_id, 1, std::nullopt, pending)}}}, pending);
  EXPECT_EQ(refused.status, 403);
  // Here detail is an object, not the plain text the other refusals carry, so the whole body is
  // compared. The code and the URL are part of what the caller receives.
  EXPECT_EQ(refused.body, Json::parse(R"({"detail":{"code":"REAL_NAME_REQUIRED","message":"购买该产品前需要先完成实名认证",
      "verification_url":"/settings?tab=verification"}})"));
  // The product's own flag counts too.
  const std::int64_t own = Line(1000, 1, {{"requires_real_name", true}}, std::nullopt, pending);
  EXPECT_EQ(Preview({{"cart_item_ids", {own}}}, pending).status, 403);
}

TEST_F(OrderTreeTest, SelectionRefusals) {
  const std::int64_t mine = Line(1000);
  const std::int64_t other = testsupport::SeedUser(pool());
  const std::int64_t theirs = Line(1000, 1, {}, std::nullopt, other);
  // A repeated id, another user's line and an unknown line share one message, so the answer does
  // not tell the caller which of them it was. Ids sent as strings are refused, not converted to
  // numbers.
  struct Case {
    const char* name;
    Json body;
    int status;
    std::string detail;
  } cases[] = {
      {"nothing selected", Json{{"cart_item_ids", Json::array()}}, 400, "请选择要结算的商品"},
      {"no ids at all", Json::object(), 400, "请选择要结算的商品"},
      {"repeated id", Json{{"cart_item_ids", {mine, mine}}}, 400, "部分购物车项不存在或不属于当前用户"},
      {"another user's line", Json{{"cart_item_ids", {mine, theirs}}}, 400, "部分购物车项不存在或不属于当前用户"},
      {"unknown line", Json{{"cart_item_ids", {mine + 1000}}}, 400, "部分购物车项不存在或不属于当前用户"},
      {"empty body", Json(""), 400, "请求参数不正确"},
      {"not JSON", Json("{"), 400, "请求参数不正确"},
      {"ids of the wrong kind", Json{{"cart_item_ids", {"1"}}}, 400, "请求参数不正确"},
      {"code of the wrong kind", Json{{"cart_item_ids", {mine}}, {"coupon_code", 5}}, 400, "请求参数不正确"},
  };
  for (const auto& c : cases) {
    // Both paths run through the whole table, so a change to one route that misses the other shows
    // up here.
    for (const char* path : {"/preview", "/coupons/preview"}) {
      Reply r = Do("POST", path, c.body);
      EXPECT_EQ(r.status, c.status) << c.name << " " << path;
      EXPECT_EQ(r.detail(), c.detail) << c.name << " " << path;
    }
  }
  // Unknown keys are ignored, and both paths answer alike.
  Json body{{"cart_item_ids", {mine}}, {"extra", "x"}};
  Reply a = Do("POST", "/preview", body), b = Do("POST", "/coupons/preview", body);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(Do("POST", "/preview", body, -1).status, 401);
}

TEST_F(OrderTreeTest, ImpersonationIsReadOnly) {
  const std::int64_t line = Line(1000);
  for (const char* path : {"/preview", "/coupons/preview"}) {
    // The request is built by hand because Do can only send a bare user id as the token, and this
    // case needs the "imp-" form.
    http::Request req = http::NewRequest("POST", std::string("/api/v1/orders") + path,
                                         Json{{"cart_item_ids", {line}}}.dump());
    req.headers.Set("Authorization", "Bearer imp-" + std::to_string(me_));
    http::Response res;
    tree_->Serve(req, res);
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(Json::parse(res.body)["detail"], "Impersonation sessions are read-only") << path;
  }
  // The same kind of token passes on a GET, so the refusal above hangs on the POST and not on the
  // session as such. A preview is not a pure read either: it writes current pricing into the cart
  // row.
  http::Request req = http::NewRequest("GET", "/api/v1/orders/coupons/available");
  req.headers.Set("Authorization", "Bearer imp-" + std::to_string(me_));
  http::Response res;
  tree_->Serve(req, res);
  EXPECT_EQ(res.status, 200);
}

TEST_F(OrderTreeTest, RowRefusals) {
  // No product is seeded under this id, so the cart line points at nothing.
  const std::int64_t gone = LineOf(424242);
  // Stock problems answer 409 and the other refusals 400. A plugin identifier of one space counts
  // as missing. Stock 0 gets the sold-out message, while 2 left for a quantity of 3 names the
  // remaining number. The last case has stock 0 too, but its policy does not track it, so it
  // passes.
  struct Case {
    const char* name;
    std::int64_t line;
    int status;
    std::string detail;
  } cases[] = {
      {"product missing", gone, 400, "产品 424242 不存在"},
      {"withdrawn", Line(1000, 1, {{"name", "Old"}, {"status", "inactive"}}), 400, "产品「Old」已下架"},
      {"plugin without plugin", Line(1000, 1, {{"name", "Plug"}, {"api_type", "plugin"}, {"api_identifier", " "}}), 400,
       "plugin product Plug is not bound to a provision plugin"},
      {"sold out", Line(1000, 1, {{"name", "Rare"}, {"stock_policy", "tracked"}, {"stock", 0}}), 409, "产品「Rare」已售罄"},
      {"stock short", Line(1000, 3, {{"name", "Few"}, {"stock_policy", "tracked"}, {"stock", 2}}), 409,
       "产品「Few」库存不足，当前仅剩 2 台"},
      {"untracked stock ignored", Line(1000, 3, {{"stock_policy", "unlimited"}, {"stock", 0}}), 200, ""},
  };
  for (const auto& c : cases) {
    Reply r = Preview({{"cart_item_ids", {c.line}}});
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    EXPECT_EQ(r.detail(), c.detail) << c.name;
  }
}

TEST_F(OrderTreeTest, PreviewWritesTheCurrentPricingBack) {
  auto p = SeedProduct(pool(), {}, "monthly", 12.5);
  // Inserted directly because LineOf sets neither prices nor a padded cycle. The stale 1.0 and 9.0
  // differ from the current 12.5 and 3, so a preview that used the stored values would give
  // another total.
  const std::int64_t line = InsertRow(pool(), "cart_items",
                                      {{"user_id", me_}, {"product_id", p.product_id}, {"cycle", " monthly "},
                                       {"quantity", 2}, {"unit_price", 1.0}, {"setup_fee", 9.0}});
  testsupport::SeedPricing(pool(), p.product_id, "weekly", 1.0);  // another cycle is not used
  pool().Exec("UPDATE product_pricings SET setup_fee = 3 WHERE id = ?", {p.pricing_id});
  Reply r = Preview({{"cart_item_ids", {line}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The setup fee is charged once per line, not per unit: 2 * 1250 + 300 = 2800.
  EXPECT_EQ(r.data()["total_amount"], 2 * 1250 + 300);
  // The amounts are turned into whole cents in SQL, which keeps the comparison exact. The cycle is
  // expected back without its spaces, so the row is normalised as well as repriced.
  auto row = db::Handle(pool()).QueryRow(
      "SELECT cycle, CAST(unit_price * 100 AS SIGNED), CAST(setup_fee * 100 AS SIGNED) FROM cart_items WHERE id = ?",
      {line});
  EXPECT_EQ(row->Get<std::string>(0), "monthly");
  EXPECT_EQ(row->Get<std::int64_t>(1), 1250);
  EXPECT_EQ(row->Get<std::int64_t>(2), 300);
}

TEST_F(OrderTreeTest, CouponRefusalsReachTheCaller) {
  const std::int64_t line = Line(1000);
  SeedCoupon(pool(), "USEDUP", {{"max_uses", 1}, {"used_count", 1}});
  const std::int64_t mall = SeedCoupon(pool(), "MALLX", {{"claim_method", "mall"}});
  // The only claim on this coupon is already used, and a used claim does not count as holding it.
  SeedClaim(pool(), mall, me_, "used");
  const std::int64_t agent = testsupport::SeedUser(pool());
  SeedAgent(pool(), agent, "observing");
  const std::int64_t rival = testsupport::SeedUser(pool());
  SeedAgent(pool(), rival);
  SeedCoupon(pool(), "AGENTC", {{"issuer_type", "agent"}, {"issuer_user_id", rival}});
  const std::int64_t bound = testsupport::SeedUser(pool(), {{"bound_agent_id", agent}});
  // The agent's case uses a coupon that is also used up, which pins the order of the checks: the
  // agent refusal comes first. An agent in "observing" status is treated as an agent. The user in
  // the last case is bound to one agent while the coupon was issued by another.
  struct Case {
    std::int64_t user;
    const char* code;
    std::string detail;
  } cases[] = {
      {agent, "USEDUP", "代理身份用户不可使用优惠券"},
      {me_, "USEDUP", "优惠券已被领用完"},
      {me_, "MALLX", "该优惠券需先在积分商城领取"},
      {me_, "AGENTC", ""},
      {bound, "AGENTC", "该优惠券不属于您绑定的代理"},
  };
  for (const auto& c : cases) {
    // Each caller needs a line of their own; with me_'s line the selection would be refused before
    // the coupon was looked at.
    const std::int64_t l = c.user == me_ ? line : Line(1000, 1, {}, std::nullopt, c.user);
    Reply r = Preview({{"cart_item_ids", {l}}, {"coupon_code", c.code}}, c.user);
    EXPECT_EQ(r.detail(), c.detail) << c.code << " for " << c.user << " " << r.body;
  }
}

// Sixteen previews of one selection at once: each gets the same answer and none records a use,
// spends points or takes stock.
TEST_F(OrderTreeTest, ConcurrentPreviewsAgreeAndMoveNothing) {
  SeedMembership(pool(), me_, 10000);
  // With a single use allowed, a preview that recorded one would make later previews fail.
  const std::int64_t coupon = SeedCoupon(pool(), "SAME", {{"value", 100}, {"max_uses", 1}});
  // The quantity equals the stock, so a preview that took stock would leave too little for the
  // others.
  const std::int64_t line = Line(5000, 2, {{"stock_policy", "tracked"}, {"stock", 2}});
  const Json body{{"cart_item_ids", {line}}, {"coupon_code", "SAME"}, {"use_points", 3000}};
  // Sized before any thread starts and never grown, so the references stay valid. Each thread
  // writes only its own element, which is why no lock is needed.
  std::vector<Reply> replies(16);
  std::vector<std::thread> threads;
  for (auto& reply : replies) threads.emplace_back([&] { reply = Preview(body); });
  // The replies may be read only after all threads have been joined.
  for (auto& t : threads) t.join();
  for (const Reply& r : replies) {
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.data(), replies[0].data());
  }
  // 5000 * 2 = 10000, less 100 for the coupon and 300 for the 3000 points, gives 9600.
  EXPECT_EQ(replies[0].data()["final_amount"], 10000 - 100 - 300);
  db::Handle h(pool());
  EXPECT_EQ(h.QueryRow("SELECT used_count FROM promo_codes WHERE id = ?", {coupon})->Get<std::int64_t>(0), 0);
  EXPECT_EQ(h.QueryRow("SELECT COUNT(*) FROM promo_code_usages")->Get<std::int64_t>(0), 0);
  EXPECT_EQ(h.QueryRow("SELECT available_points FROM user_memberships WHERE user_id = ?", {me_})->Get<std::int64_t>(0), 10000);
  EXPECT_EQ(h.QueryRow("SELECT stock FROM products WHERE id = ?", {ProductOf(line)})->Get<std::int64_t>(0), 2);
  EXPECT_EQ(h.QueryRow("SELECT COUNT(*) FROM cart_items")->Get<std::int64_t>(0), 1);
}

// With locking reads, sixteen checkouts of the same rows at once: the first takes the rows and
// removes them; the others wait for it and then find the rows gone.
TEST_F(OrderTreeTest, LockedContextLetsOneOverlappingCheckoutThrough) {
  // The lines come to 1000 + 2 * 2000 = 5000, the total the winning checkout expects below.
  const std::vector<std::int64_t> ids{Line(1000), Line(2000, 2)};
  std::atomic<int> won{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      // An exception that leaves a thread's function ends the process, so the expected refusal is
      // caught inside the thread and counted.
      try {
        db::Handle(pool()).Transaction([&](db::Handle tx) {
          // The context has to be built through a service bound to this transaction. Otherwise the
          // row locks would not belong to it and would not last until the delete.
          Service txs = service_->withDB(tx);
          checkoutContext ctx = buildCheckoutContext(txs, me_, ids, CheckoutReads::Locking);
          EXPECT_EQ(ctx.total, 5000);
          std::this_thread::sleep_for(20ms);  // let the others queue on the row locks
          // The rows go while this transaction still holds their locks, so a waiting checkout
          // finds them missing once it gets its turn.
          tx.Exec("DELETE FROM cart_items WHERE id IN (?, ?) AND user_id = ?", {ids[0], ids[1], me_});
        });
        // Reached only after Transaction has returned normally, so a checkout that threw is never
        // counted as a winner.
        ++won;
      } catch (const HTTPError& e) {
        EXPECT_EQ(e.Error(), "部分购物车项不存在或不属于当前用户");
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), 15);
  EXPECT_EQ(db::Handle(pool()).QueryRow("SELECT COUNT(*) FROM cart_items")->Get<std::int64_t>(0), 0);
}

TEST_F(OrderTreeTest, DatabaseSwitchedOff) {
  auto auth = middleware::NewAuth(std::make_shared<IDAuthenticator>(), logger_);
  // A default-constructed handle stands for a service without a database. The fixture's own
  // database is still up and has already supplied me_.
  auto off = std::make_shared<const Service>(NewService(db::Handle(), {}, logger_));
  auto v1 = http::Router::New();
  v1->Mount("/orders", NewOrderHandler(off, auth, logger_)->Routes());
  // Replaces the fixture's router, so Do reaches the service without a database from here on.
  tree_ = http::Router::New();
  tree_->Mount("/api/v1", v1);
  for (const auto& [method, path] : {std::pair{"POST", "/preview"}, {"POST", "/coupons/preview"},
                                     {"GET", "/coupons/available"}}) {
    // No such line has to exist: the 503 comes before any cart row could be read. Wrapping "POST"
    // in std::string makes this compare text and not pointers.
    Reply r = Do(method, path, method == std::string("POST") ? Json{{"cart_item_ids", {1}}} : Json());
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.detail(), "数据库未启用") << path;
  }
}

// A failure that is no refusal is logged under the handler's message and answered 500: here the
// caller's own users row is gone when the real-name test reads it.
TEST_F(OrderTreeTest, OtherErrorsAreLoggedAs500) {
  const std::int64_t ghost = 987654;
  // The line belongs to an id that was never seeded as a user. The product needs real-name
  // verification, which is what makes the handler go and read the missing row.
  const std::int64_t line = Line(1000, 1, {{"requires_real_name", true}}, std::nullopt, ghost);
  Reply r = Preview({{"cart_item_ids", {line}}}, ghost);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.detail(), "服务异常，请稍后重试");
  // The caller sees only the general message; the log line is where the failure can be found.
  EXPECT_NE(log_.str().find("order handler error"), std::string::npos);
}

// ---- available coupons ----

class AvailableCouponsTest : public OrderTreeTest {
 protected:
  // Returns ids in ascending order, so the checks say nothing about the order of the list.
  // Duplicates are kept, so a coupon listed twice would fail. EXPECT is used because a fatal
  // ASSERT cannot appear in a function that returns a value.
  std::vector<std::int64_t> ListedIDs(std::int64_t user = 0) {
    Reply r = Do("GET", "/coupons/available", nullptr, user);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.data()["agent_disabled"], false);
    std::vector<std::int64_t> ids;
    for (const Json& item : r.data()["items"]) ids.push_back(item["id"].get<std::int64_t>());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Adds the issuer fields to its own copy of the extras, so callers should not pass them too. A
  // coupon from another kind of issuer has to be seeded directly, as MYAGENT is below.
  std::int64_t Own(const std::string& code, Fields extra = {}) {
    extra.emplace_back("issuer_user_id", me_);
    extra.emplace_back("issuer_type", "member");
    return SeedCoupon(pool(), code, extra);
  }
};

TEST_F(AvailableCouponsTest, NothingHeld) {
  Reply r = Do("GET", "/coupons/available");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data(), Json::parse(R"({"items":[],"agent_disabled":false})"));
}

TEST_F(AvailableCouponsTest, AgentsAreToldTheyCannot) {
  for (const char* status : {"active", "observing"}) {
    const std::int64_t agent = testsupport::SeedUser(pool());
    SeedAgent(pool(), agent, status);
    // The agent really holds a claimed coupon, so the empty list comes from the agent rule and not
    // from having nothing.
    SeedClaim(pool(), SeedCoupon(pool(), std::string("A-") + status), agent);
    Reply r = Do("GET", "/coupons/available", nullptr, agent);
    EXPECT_EQ(r.data(), Json::parse(R"({"items":[],"agent_disabled":true})")) << status;
  }
}

TEST_F(AvailableCouponsTest, WhatIsListed) {
  const db::Time now = std::chrono::system_clock::now();
  const std::int64_t other = testsupport::SeedUser(pool());
  // Claimed twice but expected once. The next coupon, both claimed and issued by the user, must
  // also appear only once.
  const std::int64_t twice = SeedCoupon(pool(), "TWICE");
  SeedClaim(pool(), twice, me_);
  SeedClaim(pool(), twice, me_);
  const std::int64_t claimedAndOwn = Own("BOTH");
  SeedClaim(pool(), claimedAndOwn, me_);
  // A coupon that has not started yet is still listed, whereas one that expired a second ago is
  // not.
  const std::int64_t future = Own("FUTURE", {{"starts_at", now + 24h}});
  const std::int64_t own = Own("OWN");
  Own("EXPIRED", {{"expires_at", now - 1s}});
  Own("OFF", {{"is_enabled", false}});
  Own("MALLOWN", {{"claim_method", "mall"}});  // own coupons count only when typed in
  SeedClaim(pool(), SeedCoupon(pool(), "CLAIMUSED"), me_, "used");
  SeedClaim(pool(), SeedCoupon(pool(), "ITEMOFF"), me_, "claimed", "inactive");
  SeedClaim(pool(), SeedCoupon(pool(), "OTHERS"), other);
  Own("SPENT", {{"max_uses", 2}, {"used_count", 2}});
  const std::int64_t once = Own("ONCE", {{"max_uses_per_user", 1}});
  // Issued by the same user but as an agent, so it is not listed as an own coupon.
  const std::int64_t agentOwn = SeedCoupon(pool(), "MYAGENT", {{"issuer_user_id", me_}, {"issuer_type", "agent"}});
  const std::int64_t firstOnly = Own("FIRST", {{"new_users_only", true}});

  // Expected ids stand in seeding order, which matches the ascending order ListedIDs returns.
  EXPECT_EQ(ListedIDs(), (std::vector<std::int64_t>{twice, claimedAndOwn, future, own, once, firstOnly}));
  (void)agentOwn;
  // Neither a refunded use nor another user's use counts towards the limit of one per user, so the
  // list stays the same.
  SeedUsage(pool(), once, me_, "refunded");
  SeedUsage(pool(), once, other);
  EXPECT_EQ(ListedIDs(), (std::vector<std::int64_t>{twice, claimedAndOwn, future, own, once, firstOnly}));
  // This use does count, so ONCE drops out. The order below, although refunded, ends the user's
  // standing as a new user and takes FIRST off the list too.
  SeedUsage(pool(), once, me_);
  SeedOrder(pool(), me_, "refunded");
  EXPECT_EQ(ListedIDs(), (std::vector<std::int64_t>{twice, claimedAndOwn, future, own}));
}

TEST_F(AvailableCouponsTest, ItemShape) {
  // The extra half second shows that fractions are dropped: the reply must say 07:08:09, and
  // rounding up would give 07:08:10.
  const db::Time expires = db::Time(std::chrono::sys_days(std::chrono::year(2031) / 5 / 6)) + 7h + 8min + 9s + 500ms;
  // The stored min_order_amount comes back under the name threshold_amount, and a blank
  // discount_level comes back as "order".
  const std::int64_t id = Own("SHAPE", {{"description", "d"}, {"type", "percent"}, {"value", 15},
                                        {"min_order_amount", 2000}, {"max_discount_amount", 300},
                                        {"discount_level", " "}, {"scope", ""}, {"expires_at", expires}});
  const std::int64_t forever = Own("FOREVER", {{"discount_level", "product"}, {"scope", "group"}});
  Reply r = Do("GET", "/coupons/available");
  ASSERT_EQ(r.status, 200);
  // Indexed by id so the checks do not depend on the order of the list; JSON object keys must be
  // text, hence the conversion.
  Json byID = Json::object();
  for (const Json& item : r.data()["items"]) byID[std::to_string(item["id"].get<std::int64_t>())] = item;
  EXPECT_EQ(byID[std::to_string(id)], Json::parse(R"({"id":)" + std::to_string(id) + R"(,"description":"d","type":"percent",
      "value":15,"threshold_amount":2000,"max_discount_amount":300,"discount_level":"order","scope":"all",
      "expires_at":"2031-05-06T07:08:09Z"})"));
  // Without an end date the key is present and null, not left out.
  EXPECT_EQ(byID[std::to_string(forever)]["expires_at"], nullptr);
  EXPECT_EQ(byID[std::to_string(forever)]["discount_level"], "product");
  EXPECT_EQ(byID[std::to_string(forever)]["scope"], "group");
}

}  // namespace
}  // namespace orv::commerce
