// Checkout over the /api/v1/orders tree against a real database: what a paid order writes,
// refusals that leave nothing behind, coupon, points, rewards and agent settlements, the unit and
// quantity bounds, and the order list and detail.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/orders/cart.h"
#include "domain/commerce/notify/business_emails.h"
#include "domain/commerce/orders/checkout_fixture.h"
#include "domain/commerce/orders/statement_count.h"

namespace orv::commerce {
namespace {

using testing::CheckoutTest;
using testing::Reply;
using testing::SeedAgent;
using testing::SeedClaim;
using testing::SeedCoupon;
using testing::SeedMembership;
using testsupport::FakeSmtpServer;
using testsupport::InsertRow;
using testsupport::SeedUser;

// The share is the base divided by the quantity with the remainder handed out one cent at a time
// from the front: 1000 over 3 is 333 with 1 left, so 334, 333, 333. With 2 over 3 the whole share
// is 0 and two units get a cent. For a positive quantity the shares add up to the base again; a
// quantity of 0 gives an empty list.
TEST(SplitAmountTest, FirstUnitsTakeTheLeftoverCents) {
  struct Case {
    std::int64_t base, quantity;
    std::vector<std::int64_t> shares;
  };
  const std::vector<Case> cases = {
      {1000, 3, {334, 333, 333}}, {1000, 1, {1000}}, {2, 3, {1, 1, 0}}, {0, 2, {0, 0}}, {500, 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitAmount(c.base, c.quantity), c.shares) << c.base << "/" << c.quantity;
}

// Two limits apply: 100 units in one line and 200 over the whole checkout. The case 1 + 101 totals
// only 102, so it is the line limit that refuses it, while 100 + 100 + 1 respects every line and
// fails on the sum of 201.
TEST(QuantityBoundsTest, LinesAndCheckoutsAreBounded) {
  struct Case {
    std::vector<std::int64_t> quantities;
    std::string refusal;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {{100}, ""},
      {{101}, "购买数量最多为 100"},
      {{100, 100}, ""},
      {{100, 100, 1}, "单次结算数量最多为 200 台"},
      {{1, 101}, "购买数量最多为 100"},
  };
  for (const auto& c : cases) {
    // Only the quantity is filled in, since the check has to decide without product, cycle or
    // price.
    std::vector<CartItem> lines;
    for (std::int64_t q : c.quantities) {
      CartItem line;
      line.Quantity = q;
      lines.push_back(line);
    }
    // An empty text stands for "accepted". Only HTTPError is caught, so an exception of another
    // type would fail the test instead of passing as a refusal.
    std::string got;
    try {
      checkCheckoutUnits(lines);
    } catch (const HTTPError& e) {
      got = e.Error();
    }
    EXPECT_EQ(got, c.refusal) << ::testing::PrintToString(c.quantities);
  }
  // Adding a line checks the same bound.
  for (std::int64_t q : {100, 101}) {
    // Product and cycle hold values that pass, as the 100 round shows, so the refusal at 101 can
    // only come from the quantity.
    CartItemCreateRequest add;
    add.ProductID = 1;
    add.Cycle = "monthly";
    add.Quantity = q;
    std::string got;
    try {
      validateCartCreate(add);
    } catch (const HTTPError& e) {
      got = e.Error();
    }
    EXPECT_EQ(got, q > 100 ? "购买数量最多为 100" : "") << q;
  }
}

// Follows one paid order of 600 cents through every place it leaves a trace: response, balance,
// stock, cart, order row, balance log, instance and e-mail. The counts of exactly one row catch a
// step that runs twice.
TEST_F(CheckoutTest, PaidOrderWritesEverythingOnce) {
  FakeSmtpServer smtp;
  MailTo(smtp.port());
  const std::int64_t buyer = Buyer(1000);
  // A stock of 5 makes the product tracked, so the checkout has to take one unit. The memory is
  // given as the text "2GB" and must reach the instance as the number 2048.
  const std::int64_t product = Product(600, 5, {{"vcpu", 2}, {"memory", "2GB"}});
  const std::int64_t line = Line(buyer, product, 1, {{"alias", "web"}, {"auto_renew", true}});

  // The extra key shows that unknown body fields are ignored and do not cause a refusal.
  Reply r = PostCheckout(buyer, {{"cart_item_ids", {line}}, {"unknown_key", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json& d = r.data();
  const std::string no = d["out_order_no"].get<std::string>();
  EXPECT_TRUE(std::regex_match(no, std::regex("^ORD\\d{20}$"))) << no;
  // Comparing the whole object also fails on an added or missing key. The order id is generated,
  // so it is compared with itself and proved later through the order row.
  EXPECT_EQ(d, (Json{{"order_id", d["order_id"]},
                     {"out_order_no", no},
                     {"total_amount", 600},
                     {"discount_amount", 0},
                     {"coupon_discount_amount", 0},
                     {"points_discount_amount", 0},
                     {"paid_amount", 600},
                     {"coupon", nullptr},
                     {"instance_count", 1}}));

  EXPECT_EQ(Balance(buyer), 400);
  EXPECT_EQ(Stock(product), 4);
  EXPECT_EQ(Count("cart_items"), 0);
  // Looking the row up by the number from the response ties the reply to what was stored.
  auto order = *db::FindOne<Order>(pool(), "WHERE out_order_no = ?", {no});
  EXPECT_EQ(order.UserID, buyer);
  EXPECT_EQ(order.Status, "paid");
  EXPECT_EQ(order.TotalAmount, 600);
  EXPECT_EQ(order.DiscountAmount, 0);
  // Without a coupon or a bound agent these columns stay null, which differs from zero or an empty
  // text.
  EXPECT_EQ(order.PromoCodeID, std::nullopt);
  EXPECT_EQ(order.AffCode, std::nullopt);
  EXPECT_EQ(order.SettlementStatus, std::nullopt);
  Json items = Json::parse(order.ItemsSnapshot.bytes());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["cart_item_id"], line);
  EXPECT_EQ(items[0]["item_total_cents"], 600);

  // The log holds a signed change and the balance after it: 1000 - 600 = 400, the same figure the
  // user row must show.
  auto logs = db::Find<BalanceLog>(pool());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].ChangeType, "order_pay");
  EXPECT_EQ(logs[0].Delta, -600);
  EXPECT_EQ(logs[0].BalanceAfter, 400);
  EXPECT_EQ(logs[0].RefNo, no);
  EXPECT_EQ(logs[0].Remark, "购买服务 " + no);
  EXPECT_EQ(logs[0].OperatorID, std::nullopt);

  auto instances = db::Find<Instance>(pool());
  ASSERT_EQ(instances.size(), 1u);
  const Instance& i = instances[0];
  EXPECT_EQ(i.OrderID, order.ID);
  EXPECT_EQ(i.ProductID, product);
  EXPECT_EQ(i.Status, "provisioning");
  EXPECT_EQ(i.Internet, 1);
  EXPECT_EQ(i.IsLocked, 0);
  EXPECT_EQ(i.Cycle, "monthly");
  EXPECT_EQ(i.UnitPrice, 600);
  EXPECT_EQ(i.NextRenewAmount, 600);
  EXPECT_EQ(i.AutoRenew, 1);
  EXPECT_EQ(i.Alias, "web");
  EXPECT_EQ(i.CPU, 2);
  EXPECT_EQ(i.Memory, 2048);
  // The instance is still being provisioned, and no expiry is set at this point.
  EXPECT_EQ(i.ExpiresAt, std::nullopt);
  // The payload records that local stock was taken, for which product and cart line, and what was
  // paid for this one unit. Both parts are compared exactly, so a new key in either one breaks
  // this check.
  EXPECT_EQ(Json::parse(i.UpstreamPayload.bytes()),
            (Json{{"local_stock_checkout", {{"decremented", true}, {"product_id", product}, {"cart_item_id", line}}},
                  {"local_billing", {{"paid_amount_cents", 600}}}}));

  auto mails = smtp.mails();
  ASSERT_EQ(mails.size(), 1u);
  // Only the order number is looked for, which leaves the wording of the e-mail free to change.
  EXPECT_NE(mails[0].data.find(no), std::string::npos);
}

// A slider unit price is a price per 30 days: the 90.00 add-on (slider 10..100 at 1.00 a unit)
// costs its cycle's share of it at checkout and in the server's renewal price, whatever the cycle;
// the server keeps the 30-day price its renewals are charged by, and the catalogue's cycle word. A
// line stored under another spelling of a cycle is refused, nothing taken.
TEST_F(CheckoutTest, SliderAddOnsCostTheirCyclesShareOfThirtyDays) {
  // The slider's minimum is not charged: a value of 100 with a minimum of 10 leaves 90 units at
  // 1.00, which is the 9000 cents per 30 days used below.
  const Json config = Json::array({Json{{"type", "slider"}, {"def", "disk|Disk"}, {"slider_min", 10},
                                        {"slider_max", 100}, {"slider_unit_price", 1}}});
  const std::int64_t product = Product(1000, -1, {{"provision_config", config.dump()}});
  // Product() has already seeded the monthly price. The other cycles get the same 10.00, so the
  // base is 1000 cents in each case and only the add-on differs.
  for (const char* cycle : {"hourly", "annually", "one_time"}) testsupport::SeedPricing(pool(), product, cycle, 10.0);
  struct Case {
    const char* cycle;
    std::int64_t addon;  // 9,000 x cycle length / 30 days, rounded up
  };
  // An hour is 1/720 of 30 days: 9000 / 720 = 12.5, rounded up to 13. A year is 9000 x 365 / 30 =
  // 109500, and one_time counts as ten such years, 3650 days, giving 1095000.
  for (const Case& c : {Case{"hourly", 13}, Case{"monthly", 9000}, Case{"annually", 109500},
                        Case{"one_time", 1095000}}) {
    SCOPED_TRACE(c.cycle);
    // The balance must cover the dearest case, 1000 + 1095000 cents.
    const std::int64_t buyer = Buyer(2'000'000);
    const std::int64_t line = InsertRow(pool(), "cart_items", {{"user_id", buyer}, {"product_id", product},
                                                               {"cycle", c.cycle}, {"quantity", std::int64_t{1}},
                                                               {"slider_values", Json{{"disk", 100}}.dump()}});
    const Reply r = PostCheckout(buyer, {{"cart_item_ids", {line}}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.data()["paid_amount"], 1000 + c.addon);
    EXPECT_EQ(Balance(buyer), 2'000'000 - 1000 - c.addon);
    const std::int64_t orderID = r.data()["order_id"].get<std::int64_t>();
    EXPECT_EQ(pool().QueryRow("SELECT unit_price FROM instances WHERE order_id = ?", {orderID})->Get<std::int64_t>(0),
              1000 + c.addon);
    const auto inst = db::FindOne<Instance>(db::Handle(pool()), "WHERE order_id = ?", {orderID});
    ASSERT_TRUE(inst);
    EXPECT_EQ(inst->Cycle, c.cycle);
    // The 30-day price cannot be recovered from the rounded hourly share, as 13 x 720 is 9360. It
    // has to come out as 9000 for each cycle.
    EXPECT_EQ(soldAddonCentsPer30Days(*inst), 9000);
  }
  // A new buyer keeps this attempt apart from the four orders placed above. For the same reason
  // the order count below is limited to this user.
  const std::int64_t buyer = Buyer(2'000'000);
  const std::int64_t line = InsertRow(pool(), "cart_items", {{"user_id", buyer}, {"product_id", product},
                                                             {"cycle", "HOURLY"}, {"quantity", std::int64_t{1}}});
  const Reply r = PostCheckout(buyer, {{"cart_item_ids", {line}}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.detail(), "计费周期不正确：HOURLY");
  EXPECT_EQ(Balance(buyer), 2'000'000);
  EXPECT_EQ(pool().QueryRow("SELECT COUNT(*) FROM orders WHERE user_id = ?", {buyer})->Get<std::int64_t>(0), 0);
}

// Each case posts a checkout that must fail and then checks that money, stock, orders, instances,
// logs, coupon usages and cart lines are as before. The cases share one database, which works
// because none of them places an order; one that did would also upset the table-wide counts of the
// cases after it.
TEST_F(CheckoutTest, RefusalsLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::int64_t balance;
    std::vector<std::int64_t> quantities;  // lines of one product at 1234 cents, stock 4
    Json extra;                            // more body keys
    std::string refusal;
  };
  // The code is stored in capitals and sent in small letters. The refusal asks for a target
  // product instead of saying the coupon does not exist, so the lookup ignores case.
  SeedCoupon(pool(), "PRODLVL", {{"discount_level", "product"}});
  // Lines of 2 and 3 each fit a stock of 4, but their sum of 5 does not, so stock is checked per
  // product and not per line. The line of 101 units exceeds the stock too, yet gets the quantity
  // message, so that bound is tested first.
  const std::vector<Case> cases = {
      {"balance short", 500, {1}, Json::object(), "402 余额不足，需要 ¥12.34，当前余额 ¥5.00"},
      {"summed quantity above stock", 100000, {2, 3}, Json::object(), "409 产品「Plan」库存不足，当前仅剩 4 台"},
      {"product coupon without target", 100000, {1}, {{"coupon_code", "prodlvl"}},
       "400 请先选择要使用产品级优惠券的商品"},
      {"code without coupon", 100000, {1}, {{"coupon_code", "NOPE"}}, "400 优惠券不存在"},
      {"coupon id without coupon", 100000, {1}, {{"coupon_id", 999}}, "404 优惠券不存在"},
      {"line above 100 units", 100000, {101}, Json::object(), "400 购买数量最多为 100"},
      {"empty selection", 100000, {}, Json::object(), "400 请选择要结算的商品"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t buyer = Buyer(c.balance);
    const std::int64_t product = Product(1234, 4, {{"name", "Plan"}});
    // Starting from an array makes the empty selection go out as [] and not as null.
    Json ids = Json::array();
    // The stored price of 1.00 differs on purpose from the product's 12.34. If a refused checkout
    // kept its repricing, the count of lines at 1.00 below would come up short.
    for (std::int64_t q : c.quantities) ids.push_back(Line(buyer, product, q, {{"unit_price", "1.00"}}));
    Json body = c.extra;
    body["cart_item_ids"] = ids;
    Reply r = PostCheckout(buyer, body);
    EXPECT_EQ(std::to_string(r.status) + " " + r.detail(), c.refusal);
    EXPECT_EQ(Balance(buyer), c.balance);
    EXPECT_EQ(Stock(product), 4);
    EXPECT_EQ(Count("orders") + Count("instances") + Count("balance_logs") + Count("promo_code_usages"), 0);
    // The lines are still there with the prices they had (the repricing was undone).
    EXPECT_EQ(pool().QueryRow("SELECT COUNT(*) FROM cart_items WHERE user_id = ? AND unit_price = 1.00", {buyer})
                  ->Get<std::int64_t>(0),
              static_cast<std::int64_t>(c.quantities.size()));
  }
}

// The order costs 3000 cents and 60000 points, worth 6000 cents, are offered. The discount must
// stop at 3000, so 30000 points are taken and 100000 - 30000 = 70000 remain, whichever rate the
// level has.
TEST_F(CheckoutTest, PointsNeverPayMoreThanTheOrder) {
  // 10000 is the most a level can be saved with; 20000 stands for a row stored before that.
  for (const std::int64_t rate : {10000, 20000}) {
    // SetUp runs again for each rate because the checks below expect exactly one point log and
    // read the first order, which holds only if the rows of the previous round are gone.
    SetUp();
    // The rate is in ten-thousandths, so 10000 allows points to cover the whole order and 20000
    // would allow twice its price.
    const std::int64_t level =
        InsertRow(pool(), "member_levels", {{"name", "VIP"}, {"level", 1}, {"max_points_discount_rate", rate}});
    const std::int64_t buyer = Buyer(0);
    SeedMembership(pool(), buyer, 100000, level);
    const std::int64_t line = Line(buyer, Product(3000, -1), 1);
    Reply r = PostCheckout(buyer, {{"cart_item_ids", {line}}, {"use_points", 60000}});
    ASSERT_EQ(r.status, 200) << rate << r.body;
    const Json& d = r.data();
    EXPECT_EQ(d["total_amount"], 3000) << rate;
    EXPECT_EQ(d["points_discount_amount"], 3000) << rate;
    EXPECT_EQ(d["discount_amount"], 3000) << rate;
    EXPECT_EQ(d["paid_amount"], 0) << rate;
    auto logs = db::Find<PointLog>(pool());
    ASSERT_EQ(logs.size(), 1u) << rate;
    EXPECT_EQ(logs[0].Delta, -30000) << rate;  // 1000 points are 100 cents
    EXPECT_EQ(pool().QueryRow("SELECT available_points FROM user_memberships WHERE user_id = ?", {buyer})
                  ->Get<std::int64_t>(0),
              70000)
        << rate;
    EXPECT_EQ(db::Find<Order>(pool())[0].DiscountAmount, 3000) << rate;
  }
}

TEST_F(CheckoutTest, CouponAndPointsCoveringEverythingTakeNoMoney) {
  const std::int64_t level = InsertRow(pool(), "member_levels",
                                       {{"name", "VIP"}, {"level", 1}, {"max_points_discount_rate", 10000},
                                        {"points_cashback_rate", 150}});
  // With a balance of 0 the checkout can succeed only if nothing is left to pay in money.
  const std::int64_t buyer = Buyer(0);
  SeedMembership(pool(), buyer, 6000, level);
  // A coupon of the mall kind is backed by the buyer's claim seeded next, and the checkout must
  // mark that claim used along with counting the coupon's use.
  const std::int64_t coupon = SeedCoupon(pool(), "MALL1", {{"type", "fixed"}, {"value", 1500}, {"claim_method", "mall"}});
  SeedClaim(pool(), coupon, buyer);
  // 3 units of 7.00 = 2100, less 1500 by the coupon = 600, less 6000 points (of 6999 asked) = 0.
  const std::int64_t line = Line(buyer, Product(700, -1), 3);
  Reply r = PostCheckout(buyer, {{"cart_item_ids", {line}}, {"coupon_code", "mall1"}, {"use_points", 6999}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json& d = r.data();
  EXPECT_EQ(d["total_amount"], 2100);
  EXPECT_EQ(d["coupon_discount_amount"], 1500);
  EXPECT_EQ(d["points_discount_amount"], 600);
  EXPECT_EQ(d["discount_amount"], 2100);
  EXPECT_EQ(d["paid_amount"], 0);
  // The coupon's final amount is taken before points: 2100 - 1500 = 600. The points then pay these
  // 600, while discount_amount adds both up to 2100.
  EXPECT_EQ(d["coupon"]["final_amount"], 600);
  EXPECT_EQ(d["instance_count"], 3);
  const std::string no = d["out_order_no"].get<std::string>();

  EXPECT_EQ(Balance(buyer), 0);
  // The level grants cashback, but rewards and spend follow the money paid. At zero there is no
  // balance log, reward or spend event.
  EXPECT_EQ(Count("balance_logs") + Count("point_rewards") + Count("user_spend_events"), 0);
  for (const Instance& i : db::Find<Instance>(pool())) {
    EXPECT_EQ(Json::parse(i.UpstreamPayload.bytes())["local_billing"]["paid_amount_cents"], 0);
  }
  auto pointLogs = db::Find<PointLog>(pool());
  ASSERT_EQ(pointLogs.size(), 1u);
  EXPECT_EQ(pointLogs[0].ChangeType, "points_use");
  EXPECT_EQ(pointLogs[0].Delta, -6000);
  EXPECT_EQ(pointLogs[0].BalanceAfter, 0);
  EXPECT_EQ(pointLogs[0].RefNo, no);
  EXPECT_EQ(pointLogs[0].Remark, "订单积分抵扣 6000 积分");
  auto usages = db::Find<PromoCodeUsage>(pool());
  ASSERT_EQ(usages.size(), 1u);
  EXPECT_EQ(usages[0].Status, "used");
  EXPECT_EQ(usages[0].CodeSnapshot, "MALL1");
  EXPECT_EQ(usages[0].DiscountAmount, 1500);
  // The coupon's discount is kept per cart line, keyed by the line's id as text.
  EXPECT_EQ(Json::parse(usages[0].PayloadSnapshot.bytes())["item_discounts"], (Json{{std::to_string(line), 1500}}));
  EXPECT_EQ(pool().QueryRow("SELECT used_count FROM promo_codes WHERE id = ?", {coupon})->Get<std::int64_t>(0), 1);
  EXPECT_EQ(pool().QueryRow("SELECT status FROM coupon_mall_claims")->Get<std::string>(0), "used");
  EXPECT_EQ(db::Find<Order>(pool())[0].PromoCodeID, coupon);
}

TEST_F(CheckoutTest, PaidSharesDriveMarkersRewardsAndSpend) {
  const std::int64_t level = InsertRow(pool(), "member_levels", {{"name", "L"}, {"level", 1}, {"points_cashback_rate", 150}});
  const std::int64_t buyer = Buyer(100000);
  SeedMembership(pool(), buyer, 0, level);
  SeedCoupon(pool(), "TWOK", {{"type", "fixed"}, {"value", 2000}});
  // 3 x 10.00 = 3000 less 2000: 1000 over three units.
  const std::int64_t line = Line(buyer, Product(1000, -1), 3);
  Reply r = PostCheckout(buyer, {{"cart_item_ids", {line}}, {"coupon_code", "TWOK"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string no = r.data()["out_order_no"].get<std::string>();

  std::vector<std::int64_t> paid;
  // The order by id matters, since the first unit created carries the leftover cent.
  for (const Instance& i : db::Find<Instance>(pool(), "ORDER BY id")) {
    paid.push_back(Json::parse(i.UpstreamPayload.bytes())["local_billing"]["paid_amount_cents"].get<std::int64_t>());
  }
  EXPECT_EQ(paid, (std::vector<std::int64_t>{334, 333, 333}));
  // Each unit gets its own reward from its own paid share. For the first, 334 x 150 / 10000 = 5.01
  // cents; at ten points a cent that is 50.1, cut to 50.
  auto rewards = db::Find<PointReward>(pool(), "ORDER BY id");
  ASSERT_EQ(rewards.size(), 3u);
  EXPECT_EQ(rewards[0].AmountCents, 334);
  EXPECT_EQ(rewards[0].Points, 50);  // 5.01 cents
  EXPECT_EQ(rewards[0].Status, "pending");
  // Spend, unlike rewards, is recorded once for the order, with the order number in its key and
  // the full 1000 cents paid.
  auto events = db::Find<UserSpendEvent>(pool());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].EventKey, no + ":server_purchase");
  EXPECT_EQ(events[0].AmountCents, 1000);
  EXPECT_EQ(pool().QueryRow("SELECT total_spent FROM user_memberships WHERE user_id = ?", {buyer})->Get<std::int64_t>(0),
            1000);
}

// Every buyer of a product waits for the statements that run while its row is locked: a first
// order of one unit (membership created, reward written) sends seven between the product's
// FOR UPDATE and the COMMIT: the stock, the membership row locked and created, the reward, the
// spend event, the spend sums and the membership's totals.
TEST_F(CheckoutTest, APlainCheckoutSendsSevenStatementsUnderTheProductLock) {
  // The buyer has no membership yet, so the checkout must create one, and the check at the end
  // expects it to land on this level 0 entry.
  const std::int64_t level =
      InsertRow(pool(), "member_levels", {{"name", "Entry"}, {"level", 0}, {"points_cashback_rate", 100}});
  InsertRow(pool(), "spend_event_type_configs",
            {{"code", "server_purchase"}, {"label", "Server purchase"}, {"enabled", true}, {"sort_order", 10}});
  const std::int64_t buyer = Buyer(1000, {{"email", "buyer@example.com"}});
  const std::int64_t product = Product(600, 5);
  const std::int64_t line = Line(buyer, product);
  CheckoutRequest req;
  req.CartItemIDs = {line};

  CheckoutResponse placed;
  const std::vector<std::string> sent = testing::statementLog([&](const Service& c) { placed = Checkout(c, buyer, req); });
  // The order-placed e-mail reads after the commit; its statements are counted on their own.
  const std::string snapshot = db::FindByID<Order>(pool(), placed.OrderID)->ItemsSnapshot.bytes();
  // Sending the same e-mail again with the same arguments gives the number of statements to take
  // off the end of the log.
  const std::size_t mail = testing::statementsOf(
      [&](const Service& c) { SendOrderPlacedEmail(c.db, buyer, placed.OutOrderNo, 600, snapshot, nullptr); });

  auto lock = std::find_if(sent.begin(), sent.end(), [](const std::string& l) {
    return l.find("FROM `products` WHERE id IN") != std::string::npos && l.find("FOR UPDATE") != std::string::npos;
  });
  ASSERT_NE(lock, sent.end());
  // The lock statement itself is left out, so this counts what follows it, the e-mail's reads
  // included.
  const std::size_t after = static_cast<std::size_t>(sent.end() - lock) - 1;
  // Both numbers are unsigned. Without this guard the subtraction below could wrap around, and the
  // loop's end could fall before its start.
  ASSERT_GE(after, mail);
  // The statements are joined so that a wrong count shows which one was added or dropped.
  std::string underLock;
  for (auto it = lock + 1; it != sent.end() - static_cast<std::ptrdiff_t>(mail); ++it) underLock += *it + "\n";
  EXPECT_EQ(after - mail, 7u) << underLock;

  EXPECT_EQ(Stock(product), 4);
  auto m = *db::FindOne<UserMembership>(pool(), "WHERE user_id = ?", {buyer});
  EXPECT_EQ(m.MemberLevelID, level);
  EXPECT_EQ(m.TotalSpent, 600);
  auto rewards = db::Find<PointReward>(pool());
  ASSERT_EQ(rewards.size(), 1u);
  EXPECT_EQ(rewards[0].Points, 60);  // 1% of 6.00 is 6 cents
  EXPECT_EQ(Count("user_spend_events"), 1);
}

// The tier's cost rate of 8000 means the agent owes 80% of the list price, 8000 on a 10000 order.
// A coupon of 1000 leaves 9000 paid and a profit of 1000; one of 3000 leaves 7000, and the agent
// must add 1000. With a balance of only 500 the order is refused.
TEST_F(CheckoutTest, AgentCustomersSettleWithTheirAgent) {
  struct Case {
    std::string name;
    std::int64_t couponValue;  // on a 10000 order
    std::int64_t agentBalance;
    std::string refusal;  // "" when paid
    std::string type;
    std::int64_t delta;
  };
  const std::vector<Case> cases = {
      {"profit", 1000, 0, "", "agent_profit", 1000},
      {"subsidy", 3000, 1500, "", "agent_subsidy", -1000},
      {"subsidy beyond the balance", 3000, 500, "400 代理可用余额不足，无法补贴该订单", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty tables, because the checks read the first row found and expect
    // single or zero rows.
    testsupport::TestDatabase::Get().TruncateAll();
    const std::int64_t tier = InsertRow(pool(), "agent_tiers", {{"name", "T"}, {"code", "t"}, {"cost_rate", 8000}});
    const std::int64_t agent = SeedUser(pool(), {{"invite_code", "agt1"}});
    InsertRow(pool(), "user_agents",
              {{"user_id", agent}, {"status", "active"}, {"agent_tier_id", tier}, {"agent_balance", c.agentBalance}});
    const std::int64_t buyer = Buyer(100000, {{"bound_agent_id", agent}});
    SeedCoupon(pool(), "OFF", {{"type", "fixed"}, {"value", c.couponValue}});
    Reply r = PostCheckout(buyer, {{"cart_item_ids", {Line(buyer, Product(10000, -1))}}, {"coupon_code", "OFF"}});
    if (!c.refusal.empty()) {
      EXPECT_EQ(std::to_string(r.status) + " " + r.detail(), c.refusal);
      EXPECT_EQ(Count("orders") + Count("agent_settlements") + Count("agent_balance_logs"), 0);
      EXPECT_EQ(Balance(buyer), 100000);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    auto order = db::Find<Order>(pool())[0];
    // The invite code is stored as "agt1" and appears on the order in capitals.
    EXPECT_EQ(order.AffCode, "AGT1");
    EXPECT_EQ(order.AgentID, agent);
    EXPECT_EQ(order.AgentDeltaAmount, c.delta);
    auto rows = db::Find<AgentSettlement>(pool());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].SettlementType, c.type);
    EXPECT_EQ(rows[0].CustomerPayAmount, 10000 - c.couponValue);
    // A profit is also expressed in points, ten to the cent: 1000 cents are 10000 points. A
    // subsidy earns none.
    EXPECT_EQ(rows[0].PointsAmount, c.delta > 0 ? c.delta * 10 : 0);
    if (c.delta < 0) {
      EXPECT_EQ(db::Find<AgentBalanceLog>(pool())[0].Remark, "订单 " + order.OutOrderNo + " 冻结代理补贴 1000 分");
    }
  }
}

TEST_F(CheckoutTest, FailingMailDoesNotFailTheOrder) {
  // The server is started only to obtain a port and then stopped, so that connecting to it fails.
  FakeSmtpServer closed;
  const int port = closed.port();
  closed.Stop();
  MailTo(port);
  const std::int64_t buyer = Buyer(1000);
  Reply r = PostCheckout(buyer, {{"cart_item_ids", {Line(buyer, Product(100))}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Count("orders"), 1);
  // The caller sees a normal 200, so the log is where the failed e-mail shows. The order id must
  // be in it to tell which order was affected.
  EXPECT_NE(log_.str().find("order placed email skipped"), std::string::npos) << log_.str();
  EXPECT_NE(log_.str().find("order_id=" + std::to_string(r.data()["order_id"].get<std::int64_t>())),
            std::string::npos);
}

TEST_F(CheckoutTest, RequestShapeAndCaller) {
  const std::int64_t buyer = Buyer(1000);
  const std::int64_t line = Line(buyer, Product(100));
  // A string body is sent as it stands, so this request has an empty body and not a JSON value.
  Reply empty = PostCheckout(buyer, "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.detail(), "请求参数不正确");
  Reply wrongKind = PostCheckout(buyer, {{"cart_item_ids", "1"}});
  EXPECT_EQ(wrongKind.status, 400);
  // The body is one the buyer could check out with, so the 403 comes from the impersonation token
  // alone.
  Reply impersonated = Do("POST", "/checkout", buyer, {{"cart_item_ids", {line}}}, "imp-");
  EXPECT_EQ(impersonated.status, 403);
  EXPECT_EQ(impersonated.detail(), "Impersonation sessions are read-only");
  // The second buyer could afford the order. The refusal is about ownership, and its text does not
  // tell a missing line from someone else's.
  Reply foreign = PostCheckout(Buyer(1000), {{"cart_item_ids", {line}}});
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.detail(), "部分购物车项不存在或不属于当前用户");
  EXPECT_EQ(Count("orders"), 0);
}

TEST_F(CheckoutTest, OrderListAndDetail) {
  const std::int64_t buyer = Buyer(100000);
  const std::int64_t other = Buyer(0);
  EXPECT_EQ(Do("GET", "/", buyer).data(), Json::array());

  const std::int64_t first =
      PostCheckout(buyer, {{"cart_item_ids", {Line(buyer, Product(100), 2)}}}).data()["order_id"].get<std::int64_t>();
  const std::int64_t second =
      PostCheckout(buyer, {{"cart_item_ids", {Line(buyer, Product(250))}}}).data()["order_id"].get<std::int64_t>();
  // The first order has two units, and only the lower instance id is terminated, so the detail can
  // be checked for a live and a terminated server together.
  pool().Exec("UPDATE instances SET status = 'terminated', main_ip = '10.0.0.1' WHERE order_id = ? ORDER BY id LIMIT 1",
              {first});
  // This order has no instances, and its snapshot is an object where a list is expected. The
  // detail must answer with empty lists for both and not fail.
  const std::int64_t bare = InsertRow(pool(), "orders", {{"user_id", buyer}, {"out_order_no", "ORDX"}, {"status", "paid"},
                                                        {"items_snapshot", "{\"not\":\"a list\"}"}});

  Reply list = Do("GET", "/", buyer);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.data().size(), 3u);
  // The list runs from the newest order to the oldest.
  EXPECT_EQ(list.data()[0]["id"], bare);
  EXPECT_EQ(list.data()[1]["id"], second);
  EXPECT_EQ(list.data()[2]["id"], first);
  // The keys are compared in order as well as by name, and the snapshot and instances must be
  // absent from the list view.
  std::vector<std::string> keys;
  for (auto it = list.data()[1].begin(); it != list.data()[1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "out_order_no", "status", "total_amount", "discount_amount", "created_at"}));
  EXPECT_EQ(list.data()[1]["total_amount"], 250);

  Reply detail = Do("GET", "/" + std::to_string(first), buyer);
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_EQ(detail.data()["items_snapshot"].size(), 1u);
  ASSERT_EQ(detail.data()["instances"].size(), 2u);
  Json statuses = Json::array();
  for (const Json& i : detail.data()["instances"]) statuses.push_back(i["status"]);
  // Terminated servers stay in the order's detail. Searching the statuses avoids relying on the
  // order of the instances.
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "terminated"), statuses.end());
  EXPECT_EQ(Do("GET", "/" + std::to_string(bare), buyer).data()["items_snapshot"], Json::array());
  EXPECT_EQ(Do("GET", "/" + std::to_string(bare), buyer).data()["instances"], Json::array());

  struct Case {
    std::string path;
    std::int64_t user;
    int status;
    std::string detail;
  };
  // Ids that are not positive numbers are refused with 400. Another user's order gets the same 404
  // as an id that does not exist, so the reply does not reveal that the order is there.
  const std::vector<Case> cases = {
      {"/0", buyer, 400, "请求参数不正确"},
      {"/abc", buyer, 400, "请求参数不正确"},
      {"/-3", buyer, 400, "请求参数不正确"},
      {"/" + std::to_string(first), other, 404, "订单不存在"},
      {"/999999", buyer, 404, "订单不存在"},
  };
  for (const auto& c : cases) {
    Reply r = Do("GET", c.path, c.user);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.detail(), c.detail) << c.path;
  }
}

}  // namespace
}  // namespace orv::commerce
