// The refund policy, the unsubscription of orders and the refund of an instance's order against a
// real database: amounts, what is taken back, the cascade over dependent orders, refusals that
// change nothing, and concurrent refunds of one order.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "db/record.h"
#include "db/error.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/orders/order_instances.h"
#include "domain/commerce/orders/refund_policy.h"
#include "domain/commerce/orders/refund_reversals.h"
#include "domain/commerce/orders/refunds.h"
#include "domain/commerce/orders/service_orders.h"
#include "domain/commerce/orders/settlement_release.h"
#include "domain/commerce/orders/stock_compensation.h"
#include "domain/commerce/orders/settlement_fixture.h"
#include "domain/commerce/orders/lock_probe.h"
#include "support/concurrent.h"

namespace orv::commerce::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::RunConcurrently;

// Builds an Instance in memory with just what the refund arithmetic reads: cycle word, unit price
// and expiry. It has no ID and no row, so it suits the functions that take instances as arguments,
// not those that load them from the database.
Instance instanceWith(std::string cycle, std::int64_t unitPrice, std::optional<db::Time> expires) {
  Instance i;
  i.Cycle = std::move(cycle);
  i.UnitPrice = unitPrice;
  i.ExpiresAt = expires;
  return i;
}

TEST(ProratedRefund, CountsWholeSecondsLeftPerInstanceAtThePaidShare) {
  // The added 300ms gives now a fraction of a second, so a result can't depend on now falling on a
  // whole second. The first case leaves 882003 whole seconds: 3000 × 882003 / 2592000 (30 days) is
  // 1020.8, and 1020 is wanted, rounded down.
  const db::Time now = std::chrono::floor<std::chrono::seconds>(db::Now()) + 300ms;
  Order o;
  o.TotalAmount = 3000;
  struct Case {
    const char* label;
    std::int64_t total, discount;
    std::vector<Instance> instances;
    std::int64_t want;
  };
  const auto left = [&](auto d) { return std::optional<db::Time>(now + d); };
  // Worked values: 20 of 30 days at 3000 is 2000, cut to the 1000 paid; 365000 over 3650 days is
  // 100 a day, so half the period gives 182500; 6 of 24 hours of 2400 is 600. A discount above the
  // total makes the paid amount negative, and the refund must then be 0, not a negative sum.
  const std::vector<Case> cases = {
      {"10d5h3.7s monthly", 3000, 0, {instanceWith("monthly", 3000, left(10 * 24h + 5h + 3700ms))}, 1020},
      // 3000 of list value left, at the 4000 ÷ 5000 the order paid of its list price.
      {"two halves of a discounted order", 5000, 1000,
       {instanceWith("monthly", 3000, left(15 * 24h)), instanceWith("monthly", 3000, left(15 * 24h))}, 2400},
      {"capped by paid", 1000, 0, {instanceWith("monthly", 3000, left(20 * 24h))}, 1000},
      {"expired and open-ended count nothing", 3000, 0,
       {instanceWith("monthly", 3000, left(-1s)), instanceWith("monthly", 3000, std::nullopt)}, 0},
      {"one_time counts 3650 days", 900000, 0, {instanceWith(" one_time ", 365000, left(3650 * 24h / 2))}, 182500},
      {"hourly counts one hour", 10, 0, {instanceWith(" hourly ", 10, left(30min))}, 5},
      {"daily counts one day", 2400, 0, {instanceWith("daily", 2400, left(6h))}, 600},
      {"nothing paid", 1000, 1500, {instanceWith("monthly", 3000, left(15 * 24h))}, 0},
  };
  // One Order serves all cases, so both amounts are set on every pass; a discount left from the
  // case before would change the paid share.
  for (const Case& c : cases) {
    o.TotalAmount = c.total;
    o.DiscountAmount = c.discount;
    EXPECT_EQ(proratedRefund(o, c.instances, now), c.want) << c.label;
  }
  // A word that is no cycle has no period to value the time left by (it once counted 30 days).
  o.TotalAmount = 3000;
  o.DiscountAmount = 0;
  // Spaces around a cycle word are accepted in the table above (" one_time ", " hourly "), but
  // letter case is not: " One_Time " must be refused just like a word that names no cycle.
  for (const char* word : {"fortnightly", " One_Time "}) {
    try {
      proratedRefund(o, {instanceWith(word, 3000, left(15 * 24h))}, now);
      // ADD_FAILURE records the failure and goes on, where FAIL would leave the test before the
      // second word is tried. An exception other than HTTPError is not caught here and fails the
      // test by itself.
      ADD_FAILURE() << word << " was valued";
    } catch (const HTTPError& e) {
      EXPECT_EQ(e.Status, 409) << word;
    }
  }
}

TEST(OrderInstances, SnapshotIDsRanksAndPurchases) {
  // The number 7 and the string "7" are the same ID and give one entry, and " 9 " is read without
  // its spaces. Zero, negative and non-numeric values and the bare 3, which is no object, are
  // skipped without an error. 7.9 adds no entry of its own.
  EXPECT_EQ(instanceIDsFromOrderItems(db::JSONRaw(
                R"([{"instance_id":7},{"instance_id":"7"},{"instance_id":7.9},{"instance_id":0},{"instance_id":-3},{"instance_id":"x"},3,{"instance_id":" 9 "}])")),
            (std::vector<std::int64_t>{7, 9}));
  struct Case {
    const char* snapshot;
    int rank;
    bool purchase;
  };
  // The lowest rank among the items decides: a disk add-on together with an upgrade ranks 0. An
  // item with a missing or blank type counts as a server purchase, so a blank one beside a renewal
  // gives 3 and not 4. An empty array, a plain object and an array without objects all fall to
  // rank 5 and are no purchase.
  const std::vector<Case> cases = {
      {R"([{"type":"disk_addon"},{"type":"package_upgrade"}])", 0, false},
      {R"([{"instance_id":1}])", 3, true},
      {R"([{"type":"  "},{"type":"renewal"}])", 3, true},
      {R"([{"type":"renewal"}])", 4, false},
      {R"([])", 5, false},
      {R"({"type":"server_purchase"})", 5, false},
      {R"([1,"server_purchase"])", 5, false},
  };
  for (const Case& c : cases) {
    Order o;
    o.ItemsSnapshot = db::JSONRaw(c.snapshot);
    EXPECT_EQ(orderDependencyRank(o), c.rank) << c.snapshot;
    EXPECT_EQ(isServerPurchaseOrder(o), c.purchase) << c.snapshot;
  }
}

// Base of the database tests here: a buyer and a product with 4 units of tracked stock, so one
// released server shows as stock 5. The helpers write rows directly, which lets a test start from
// states such as an expired or failed instance without going through checkout.
class RefundsTest : public SettlementFixture {
 protected:
  // The base runs first because the seeding below goes through pool(). The policy test calls this
  // again for each of its cases, so it has to work more than once within one test and must replace
  // both buyer and product.
  void SetUp() override {
    SettlementFixture::SetUp();
    buyer = SeedUser(pool());
    product = testsupport::SeedProduct(pool(), {{"stock", 4}, {"stock_policy", "tracked"}}, "").product_id;
  }

  // Seeds a paid order of the buyer and marks it as a server purchase. What was paid is total less
  // discount. The order is read again before it is returned, because the snapshot is written to
  // the row after seedOrder has already built its Order.
  Order purchase(db::Time createdAt, std::int64_t total = 3000, std::int64_t discount = 0) {
    Order o = seedOrder(buyer, createdAt, "paid", total, discount);
    setSnapshot(o, R"([{"type":"server_purchase"}])");
    return order(o.ID);
  }
  // Changes the row only: an Order the caller already holds keeps its old ItemsSnapshot. That is
  // enough where the test later uses just its ID or OutOrderNo.
  void setSnapshot(const Order& o, const std::string& snapshot) {
    pool().Exec("UPDATE orders SET items_snapshot = ? WHERE id = ?", {snapshot, o.ID});
  }
  // The instance goes to the user of the order, not to buyer, so the same helper seeds servers of
  // other customers. It takes whatever product holds at the time of the call; a test that wants
  // another product must assign the member first. The payload can record what this instance cost
  // within the order, which then takes the place of the unit price as its share.
  std::int64_t seedInstance(const Order& o, std::int64_t unitPrice = 3000, std::string cycle = "monthly",
                            std::optional<db::Time> expires = std::nullopt, std::string status = "active",
                            std::string payload = "{}") {
    Fields f{{"user_id", o.UserID}, {"order_id", o.ID},   {"product_id", product},       {"unit_price", unitPrice},
             {"cycle", cycle},      {"status", status},   {"upstream_payload", payload}};
    // Without an expiry the column is left out of the insert. Such an instance is open-ended, has
    // no time left to prorate, and gives money back only inside the full-refund window.
    if (expires) f.emplace_back("expires_at", *expires);
    return InsertRow(pool(), "instances", f);
  }
  std::int64_t balance() { return pool().QueryRow("SELECT balance FROM users WHERE id = ?", {buyer})->Get<std::int64_t>(0); }
  std::int64_t stock() {
    return pool().QueryRow("SELECT stock FROM products WHERE id = ?", {product})->Get<std::int64_t>(0);
  }
  std::string instanceStatus(std::int64_t id) { return db::FindByID<Instance>(pool(), id)->Status; }
  // Sorted by ID, so index 0 is the order's first refund, whatever order the server would return
  // the rows in.
  std::vector<OrderRefund> refundsOf(std::int64_t orderID) {
    return db::Find<OrderRefund>(pool(), "WHERE order_id = ? ORDER BY id", {orderID});
  }
  // Runs fn and answers "ok" or "<status> <detail>".
  template <class F>
  std::string outcome(F&& fn) {
    try {
      fn();
      return "ok";
    } catch (...) {
      // std::current_exception answers only while the exception is being handled, so the text has
      // to be made inside this handler.
      return failureText(std::current_exception());
    }
  }
  // Acts as buyer whoever owns the order, which is what lets the refusal test pass in a stranger's
  // order.
  Json unsubscribe(const Order& o) { return UnsubscribeOrder(s, buyer, o.ID); }

  // Read by the helpers at each call. Some tests assign product again to get another stock policy,
  // and from then on seedInstance and stock() follow the new product.
  std::int64_t buyer = 0, product = 0;
};

TEST_F(RefundsTest, PolicyWindowAndRefusalsInRuleOrder) {
  // Cut to whole seconds so that the creation times on the edge of the window, 48h and 48h plus
  // one second, lose no fraction on their way through the order row.
  const db::Time now = std::chrono::floor<std::chrono::seconds>(db::Now());
  struct Case {
    const char* label;
    std::optional<std::string> days;  // stored JSON text; none = row missing
    db::Time created;
    std::string status;
    bool withRefund, withInstance;
    std::string type, reason;
  };
  // The refund-row case also has a cancelled status, so its reason shows that an existing refund
  // is checked before the status. With -1 days the window ends before the order was created, so
  // even an order created now is outside; with 0 days its end is the creation time itself, which
  // still counts as inside.
  const std::vector<Case> cases = {
      {"end of window is inside", "2", now - 48h, "paid", false, true, "full", "全额退款窗口内，可全额退订"},
      {"a second later outside", "2", now - 48h - 1s, "paid", false, true, "prorated", "按剩余服务时间折算退款"},
      {"missing setting is 3 days", std::nullopt, now - 71h, "paid", false, true, "full", "全额退款窗口内，可全额退订"},
      {"zero days: only now", "0", now, "paid", false, true, "full", "全额退款窗口内，可全额退订"},
      {"negative days: never", "-1", now, "paid", false, true, "prorated", "按剩余服务时间折算退款"},
      {"refund row first", "3", now, "cancelled", true, true, "unavailable", "订单已退订"},
      {"not paid", "3", now, "refunded", false, true, "unavailable", "订单状态不支持退订"},
      {"no instance", "3", now, "paid", false, false, "unavailable", "订单没有可退订实例"},
  };
  for (const Case& c : cases) {
    // Starts every case afresh. The missing-setting case depends on it: with the 2 days of an
    // earlier case still stored, an order 71 hours old would be outside the window instead of
    // inside the default 3 days.
    SetUp();
    if (c.days) testsupport::SeedSetting(pool(), "refund.full_refund_days", Json::parse(*c.days));
    Order o = seedOrder(buyer, c.created, c.status, 3000);
    std::vector<Instance> insts;
    if (c.withInstance) insts.push_back(instanceWith("monthly", 3000, now + 10 * 24h));
    // The latest refund exists in memory alone and no order_refunds row is written, so the policy
    // has to judge by the argument it is given.
    std::optional<OrderRefund> latest;
    if (c.withRefund) {
      OrderRefund r;
      r.RefundNo = "RF1";
      r.CreatedAt = now;
      latest = r;
    }
    const RefundPolicyResponse p = refundPolicy(s, o, insts, latest, now);
    EXPECT_EQ(p.RefundType, c.type) << c.label;
    EXPECT_EQ(p.Reason, c.reason) << c.label;
    EXPECT_EQ(p.ActionAllowed, c.type != "unavailable") << c.label;
    EXPECT_EQ(p.PaidAmount, 3000) << c.label;
    // A full refund gives the 3000 paid; a prorated one gives 3000 × 10 / 30 days = 1000. The paid
    // amount checked above is reported even when the refund is unavailable and its amount is 0.
    EXPECT_EQ(p.RefundAmount, c.type == "full" ? 3000 : (c.type == "prorated" ? 1000 : 0)) << c.label;
    EXPECT_EQ(Json(p)["latest_refund"].is_null(), !c.withRefund) << c.label;
  }
}

TEST_F(RefundsTest, UnsubscribeInsideTheWindowGivesEverythingBackOnce) {
  // No window setting is seeded, so the default of 3 days applies and a day-old order gets all
  // 3000 back. Prorating the 20 days left would give 2000, so the balance tells the two rules
  // apart.
  const Order o = purchase(daysAgo(1));
  const std::int64_t inst = seedInstance(o, 3000, "monthly", db::Now() + 20 * 24h);
  const Json reply = unsubscribe(o);

  EXPECT_EQ(balance(), 3000);
  const std::vector<BalanceLog> logs = db::Find<BalanceLog>(pool(), "WHERE user_id = ?", {buyer});
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].ChangeType, "order_refund");
  // regex_match has to cover the whole string: RF and exactly 20 digits, with nothing before or
  // after. The same number must come back in the reply, which ties the balance log to the refund.
  EXPECT_TRUE(std::regex_match(*logs[0].RefNo, std::regex("RF[0-9]{20}")));
  EXPECT_EQ(order(o.ID).Status, "refunded");
  EXPECT_EQ(*order(o.ID).Remark, "全额退款窗口内，可全额退订");
  const std::vector<OrderRefund> refunds = refundsOf(o.ID);
  ASSERT_EQ(refunds.size(), 1u);
  EXPECT_EQ(refunds[0].RefundType, "full");
  EXPECT_EQ(refunds[0].RefundAmount, 3000);
  EXPECT_EQ(refunds[0].Status, "success");
  EXPECT_EQ(instanceStatus(inst), "terminated");
  EXPECT_EQ(stock(), 5);
  // The instance has no upstream resource: the release is recorded as a failed delete action.
  EXPECT_EQ(count("upstream_action_logs", "action_type = 'instance_delete' AND order_refund_id = " +
                                              std::to_string(refunds[0].ID)),
            1);
  // The refund's own Status is success although the release failed: the two results are kept
  // apart, and a failed release neither stops nor undoes the payment.
  EXPECT_EQ(refunds[0].ResourceStatus, "failed");
  EXPECT_EQ(reply["total_refund"], 3000);
  EXPECT_EQ(reply["refund"]["refund_no"], *logs[0].RefNo);
  EXPECT_EQ(reply["order"]["instances"], Json::array());

  // The second call is refused for having no instance left, although the order now also has a
  // refund row and a closed status. The balance check after it shows that the refusal paid
  // nothing.
  EXPECT_EQ(outcome([&] { unsubscribe(o); }), "400 订单没有可退订实例");
  EXPECT_EQ(balance(), 3000);
}

TEST_F(RefundsTest, ProratedRefundReversesSpendAndUsedPointsByRatio) {
  const Order o = purchase(daysAgo(10), 1000);
  // The extra 30 seconds keep the time left above ten full days while the test runs. They are
  // worth about 0.01 here, so the rounded result stays 333.
  seedInstance(o, 999, "monthly", db::Now() + 10 * 24h + 30s);  // 999 × 10/30 days = 333
  // What the refund has to take back: a spend of 1000 and 1500 points used on the order. The share
  // is the amount refunded over the amount paid, 333 / 1000.
  InsertRow(pool(), "user_spend_events", {{"user_id", buyer}, {"event_type", "server_purchase"},
                                          {"event_key", o.OutOrderNo + ":server_purchase"}, {"amount_cents", 1000},
                                          {"order_id", o.ID}});
  InsertRow(pool(), "user_memberships", {{"user_id", buyer}, {"available_points", 0}, {"total_points", 1500}});
  InsertRow(pool(), "point_logs", {{"user_id", buyer}, {"change_type", "points_use"}, {"delta", -1500},
                                   {"balance_after", 0}, {"order_id", o.ID}});
  const Json reply = unsubscribe(o);
  EXPECT_EQ(reply["refund"]["refund_type"], "prorated");
  EXPECT_EQ(reply["refund"]["refund_amount"], 333);
  auto reversal = pool().QueryRow("SELECT amount_cents FROM user_spend_events WHERE amount_cents < 0");
  ASSERT_TRUE(reversal);
  EXPECT_EQ(reversal->Get<std::int64_t>(0), -333);
  // 1500 × 333 / 1000 is 499.5, rounded down to 499. The membership starts with no available
  // points, so this is exactly what the refund returned.
  EXPECT_EQ(points(buyer), 499);
  EXPECT_EQ(count("point_logs", "ref_no = '" + o.OutOrderNo + ":points_refund'"), 1);
}

TEST(ReversalShare, TakesTheExactProportionRoundedDown) {
  struct Case {
    std::int64_t amount, part, whole, want;
  };
  // The result is amount × part / whole, rounded down: 1000 × 333333 / 1000000 gives 333. A part
  // above the whole counts as the whole. A part of zero or less gives 0, and so does a whole of
  // zero, which must never reach the division.
  const Case cases[] = {
      {1000000, 333333, 1000000, 333333},  // no basis-point step: not 333300
      {1000, 333333, 1000000, 333},
      {1000, 1, 3, 333},
      {INT64_MAX, INT64_MAX - 1, INT64_MAX, INT64_MAX - 1},  // the product needs 128 bits
      {500, 700, 600, 500},                                   // never more than the whole
      {500, 0, 600, 0},
      {500, -5, 600, 0},
      {500, 100, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reversalShare(c.amount, c.part, c.whole), c.want) << c.amount << " " << c.part << "/" << c.whole;
  }
}

// A three-unit order of 10,000.00 (a thousand points used on it), given back unit by unit, or one
// unit compensated and the rest unsubscribed: at the end the order's spend and points are
// exactly zero, with no cent left over by rounding.
class ExactReversalTest : public RefundsTest {
 protected:
  // In cents. threeUnits adds 10000 to the list price and takes it off again as discount, so kPaid
  // is what was really paid and the base of every share.
  static constexpr std::int64_t kPaid = 1000000;
  static constexpr std::int64_t kPointsUsed = 1000;

  // Appends the three instance IDs to units in the order they are seeded; the tests pick units by
  // index. It also books the order's spend and the points used on it, so that both can be followed
  // down to zero.
  Order threeUnits(std::vector<std::int64_t>& units) {
    const Order o = purchase(daysAgo(1), kPaid + 10000, 10000);
    // The three recorded shares add up to kPaid exactly; the last carries the odd cent. The unit
    // price is the same for all three, so only the recorded paid amount can tell the last one
    // apart.
    for (const std::int64_t paid : {333333, 333333, 333334}) {
      units.push_back(seedInstance(o, 333333, "monthly", std::nullopt, "active",
                                   R"({"local_billing":{"paid_amount_cents":)" + std::to_string(paid) + "}}"));
    }
    InsertRow(pool(), "user_spend_events", {{"user_id", buyer}, {"event_type", "server_purchase"},
                                            {"event_key", o.OutOrderNo + ":server_purchase"}, {"amount_cents", kPaid},
                                            {"order_id", o.ID}});
    InsertRow(pool(), "user_memberships", {{"user_id", buyer}, {"available_points", 0}, {"total_points", kPointsUsed}});
    InsertRow(pool(), "point_logs", {{"user_id", buyer}, {"change_type", "points_use"}, {"delta", -kPointsUsed},
                                     {"balance_after", 0}, {"order_id", o.ID}});
    // Refunds inside the window count against a quota of full refunds. The extra keeps that quota
    // from deciding the outcome when one buyer makes several.
    pool().Exec("UPDATE users SET full_refund_quota_extra = 10 WHERE id = ?", {buyer});
    return o;
  }
  // Sums the original spend and its negative reversals; 0 means all of it was taken back. SUM of
  // an integer column is a DECIMAL in MySQL, hence the cast before it is read as an integer.
  // Without rows the sum would be NULL, so the order needs its spend event first.
  std::int64_t netSpend(const Order& o) {
    return pool().QueryRow("SELECT CAST(SUM(amount_cents) AS SIGNED) FROM user_spend_events WHERE order_id = ?", {o.ID})
        ->Get<std::int64_t>(0);
  }
  // Points used are stored as a negative delta and returned ones as a positive, so this climbs
  // from -1000 to 0 as units are refunded.
  std::int64_t netPoints(const Order& o) {
    return pool().QueryRow("SELECT CAST(SUM(delta) AS SIGNED) FROM point_logs WHERE user_id = ? AND order_id = ?",
                           {buyer, o.ID})
        ->Get<std::int64_t>(0);
  }
};

TEST_F(ExactReversalTest, UnitByUnitRefundsBringTheOrderToZero) {
  std::vector<std::int64_t> units;
  const Order o = threeUnits(units);
  // These values fit a share taken from what is still open. Points: 1000 × 333333 / 1000000 gives
  // 333 and leaves 667; 667 × 333333 / 666667 gives 333 and leaves 334; the last unit is all that
  // remains and takes the 334. Taking 333 of the first 1000 three times would leave one point
  // over.
  const std::int64_t spendLeft[] = {666667, 333334, 0};
  const std::int64_t pointsOut[] = {-667, -334, 0};
  for (std::size_t i = 0; i < units.size(); ++i) {
    RefundInstance(s, buyer, units[i], std::nullopt);
    EXPECT_EQ(netSpend(o), spendLeft[i]) << "after unit " << i + 1;
    EXPECT_EQ(netPoints(o), pointsOut[i]) << "after unit " << i + 1;
  }
  EXPECT_EQ(order(o.ID).Status, "refunded");
  EXPECT_EQ(balance(), kPaid);
  EXPECT_EQ(points(buyer), kPointsUsed);
}

// The last two units refunded by sixteen claimants at once, eight on each: each unit once, and
// whichever refund comes last takes back exactly what the first left.
TEST_F(ExactReversalTest, TheLastUnitsRefundedAtOnceStillBringTheOrderToZero) {
  std::vector<std::int64_t> units;
  const Order o = threeUnits(units);
  // The first unit goes back before the race, so the claimants start from an order that is already
  // partly refunded and whose open amounts are no longer the original ones.
  RefundInstance(s, buyer, units[0], std::nullopt);
  const std::vector<std::string> out = RunConcurrently(
      16, [&](int i) { RefundInstance(s, buyer, units[1 + static_cast<std::size_t>(i % 2)], std::nullopt); },
      failureText);
  // Two successes, one for each unit. A claimant that comes too late finds its instance already
  // given back and gets the same 404 as for one that doesn't exist, not a deadlock or lock error.
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 2);
  for (const std::string& x : out) {
    if (x != "ok") { EXPECT_EQ(x, "404 实例不存在"); }
  }
  EXPECT_EQ(count("order_refunds", "order_id = " + std::to_string(o.ID)), 3);
  EXPECT_EQ(netSpend(o), 0);
  EXPECT_EQ(netPoints(o), 0);
  EXPECT_EQ(balance(), kPaid);
  EXPECT_EQ(points(buyer), kPointsUsed);
  EXPECT_EQ(order(o.ID).Status, "refunded");
}

TEST_F(ExactReversalTest, ACompensatedUnitAndTheUnsubscribedRestBringTheOrderToZero) {
  std::vector<std::int64_t> units;
  const Order o = threeUnits(units);
  // The status is written directly, because no real provisioning runs here and the compensation is
  // meant for a server that could not be created.
  pool().Exec("UPDATE instances SET status = 'provision_failed' WHERE id = ?", {units[0]});
  // The compensation works in the transaction of its caller, so it gets a service bound to tx;
  // with the plain s it would write outside that transaction.
  db::Handle(pool()).Transaction([&](db::Handle tx) { CompensateProvisionFailureTx(s.withDB(tx), units[0], "上游创建失败"); });
  EXPECT_EQ(netSpend(o), 666667);
  EXPECT_EQ(netPoints(o), -667);
  // The compensated unit's 333333 is already paid, so the unsubscription covers the other two:
  // 333333 + 333334 = 666667. Paying by the order's full amount would credit the first unit twice.
  EXPECT_EQ(unsubscribe(o)["total_refund"], 666667);
  EXPECT_EQ(netSpend(o), 0);
  EXPECT_EQ(netPoints(o), 0);
  EXPECT_EQ(order(o.ID).Status, "refunded");
  EXPECT_EQ(balance(), kPaid);
  EXPECT_EQ(points(buyer), kPointsUsed);
}

TEST_F(RefundsTest, NothingLeftCancelsAndOnlyUnclaimedRewards) {
  const Order o = purchase(daysAgo(40));
  // Outside the window and expired an hour ago, so nothing is left to pay. The order then closes
  // as cancelled instead of refunded, with a refund of type no_refund and no balance log.
  const std::int64_t inst = seedInstance(o, 3000, "monthly", db::Now() - 1h);
  InsertRow(pool(), "user_memberships", {{"user_id", buyer}, {"available_points", 500}});
  const std::int64_t pending = InsertRow(pool(), "point_rewards", {{"user_id", buyer}, {"order_id", o.ID}, {"instance_id", inst},
                                                                    {"source_type", "server_purchase"}, {"status", "pending"}, {"points", 100}});
  // With nothing paid back, a reward already claimed stays with the buyer and the 500 points are
  // untouched; just the pending one is cancelled. When money does go back, claimed rewards are
  // reversed, as the instance refund tests show.
  const std::int64_t claimed = InsertRow(pool(), "point_rewards", {{"user_id", buyer}, {"order_id", o.ID}, {"instance_id", inst},
                                                                    {"source_type", "x"}, {"status", "claimed"}, {"points", 100}});
  const Json reply = unsubscribe(o);
  EXPECT_EQ(reply["refund"]["refund_type"], "no_refund");
  EXPECT_EQ(order(o.ID).Status, "cancelled");
  EXPECT_EQ(count("balance_logs"), 0);
  EXPECT_EQ(db::FindByID<PointReward>(pool(), pending)->Status, "cancelled");
  EXPECT_EQ(db::FindByID<PointReward>(pool(), claimed)->Status, "claimed");
  EXPECT_EQ(points(buyer), 500);
}

TEST_F(RefundsTest, ClaimedRewardWhosePointsWereSpentRefusesAndChangesNothing) {
  const Order o = purchase(daysAgo(1));
  const std::int64_t inst = seedInstance(o);
  // The buyer claimed 200 points and has 50 left, so they can't be taken back. The refusal must
  // undo the whole refund; the checks below look at money, order, instance, refund rows and stock
  // one by one, since a half-done refund could show in any of them.
  InsertRow(pool(), "user_memberships", {{"user_id", buyer}, {"available_points", 50}});
  InsertRow(pool(), "point_rewards", {{"user_id", buyer}, {"order_id", o.ID}, {"instance_id", inst},
                                      {"source_type", "server_purchase"}, {"status", "claimed"}, {"points", 200}});
  const std::string got = outcome([&] { unsubscribe(o); });
  EXPECT_EQ(got, "400 积分不足，当前可用 50，仍需 200");
  EXPECT_EQ(balance(), 0);
  EXPECT_EQ(order(o.ID).Status, "paid");
  EXPECT_EQ(instanceStatus(inst), "active");
  EXPECT_EQ(count("order_refunds"), 0);
  EXPECT_EQ(stock(), 4);
}

TEST_F(RefundsTest, SettlementsAreReversedWithTheRefund) {
  const Order o = purchase(daysAgo(1));
  seedInstance(o);
  // The profit of 800 has already been paid out, so the reversal takes it from the earner's
  // balance: 1000 - 800 = 200. The subsidy is a negative settlement that is still frozen, and it
  // has to end as reversed as well.
  const std::int64_t earner = seedAgent(1000, 500);
  const std::int64_t profit = seedSettlement(o, "agent_profit", earner, 800, "settled");
  const std::int64_t subsidy = seedSettlement(o, "agent_subsidy", seedAgent(0, 500), -500, "frozen");
  unsubscribe(o);
  EXPECT_EQ(agent(earner).AgentBalance, 200);
  EXPECT_EQ(settlement(profit).Status, "reversed");
  EXPECT_EQ(settlement(subsidy).Status, "reversed");
  EXPECT_EQ(*order(o.ID).SettlementStatus, "reversed");
  EXPECT_EQ(agentLogs(earner).back().ChangeType, "profit_reverse");
}

TEST_F(RefundsTest, PurchaseCascadesOverDependentOrdersInDependencyOrder) {
  const Order p = purchase(daysAgo(1));
  const std::int64_t inst = seedInstance(p);
  // %s is a placeholder for the order type, filled in by regex_replace; the percent sign has no
  // special meaning in a regular expression.
  const std::string names = R"([{"type":"%s","instance_id":)" + std::to_string(inst) + "}]";
  // The disk order is created before the upgrade, yet the upgrade must be refunded first. Refunds
  // in order of ID or creation would fail the checks on the reply below.
  Order disk = seedOrder(buyer, daysAgo(1), "paid", 500);
  setSnapshot(disk, std::regex_replace(names, std::regex("%s"), "disk_addon"));
  Order upgrade = seedOrder(buyer, daysAgo(1), "paid", 700);
  setSnapshot(upgrade, std::regex_replace(names, std::regex("%s"), "package_upgrade"));
  // Its snapshot names another instance, so the cascade has to leave it alone although it belongs
  // to the same buyer and has the same type as an order that is taken along.
  Order other = seedOrder(buyer, daysAgo(1), "paid", 900);
  setSnapshot(other, R"([{"type":"package_upgrade","instance_id":999999}])");
  const std::int64_t addon = InsertRow(pool(), "instance_disk_addons", {{"user_id", buyer}, {"instance_id", inst},
                                                                        {"order_id", disk.ID}, {"status", "active"}});

  const Json reply = unsubscribe(p);
  ASSERT_EQ(reply["refunds"].size(), 3u);
  EXPECT_EQ(reply["refunds"][0]["id"], refundsOf(upgrade.ID).at(0).ID);
  EXPECT_EQ(reply["refunds"][1]["id"], refundsOf(disk.ID).at(0).ID);
  EXPECT_EQ(reply["refunds"][2]["id"], refundsOf(p.ID).at(0).ID);
  // The two dependent orders have nothing of their own to release upstream and succeed at once.
  // The server is released with the purchase, which is why one upstream action is logged for three
  // refunds.
  EXPECT_EQ(reply["refunds"][0]["resource_status"], "success");
  EXPECT_EQ(reply["refunds"][1]["resource_status"], "success");
  EXPECT_EQ(reply["total_refund"], 3000 + 500 + 700);
  EXPECT_EQ(balance(), 4200);
  EXPECT_EQ(order(other.ID).Status, "paid");
  auto addonStatus = pool().QueryRow("SELECT status FROM instance_disk_addons WHERE id = ?", {addon});
  EXPECT_EQ(addonStatus->Get<std::string>(0), "refunded");
  EXPECT_EQ(stock(), 5);  // one release
  EXPECT_EQ(count("upstream_action_logs"), 1);
}

TEST_F(RefundsTest, RefusalsOfTheUnsubscription) {
  // An order of another user answers 404, as if it did not exist.
  const Order foreign = seedOrder(SeedUser(pool()), daysAgo(1));
  EXPECT_EQ(outcome([&] { unsubscribe(foreign); }), "404 订单不存在");

  const Order p = purchase(daysAgo(1));
  const std::int64_t inst = seedInstance(p);
  Order upgrade = seedOrder(buyer, daysAgo(1), "paid", 700);
  setSnapshot(upgrade, R"([{"type":"package_upgrade","instance_id":)" + std::to_string(inst) + "}]");
  // An upgrade can't be given back on its own while its server runs on; it goes only together with
  // the purchase. The refusal must leave the instance active.
  EXPECT_EQ(outcome([&] { unsubscribe(upgrade); }), "400 该订单需随原购买订单一起退订");
  EXPECT_EQ(instanceStatus(inst), "active");
}

TEST_F(RefundsTest, InnerFailureIsWrappedWithTheOrderNumberAndKeepsItsStatus) {
  const Order p = purchase(daysAgo(1));
  const std::int64_t inst = seedInstance(p);
  Order upgrade = seedOrder(buyer, daysAgo(1), "paid", 700);
  setSnapshot(upgrade, R"([{"type":"package_upgrade","instance_id":)" + std::to_string(inst) + "}]");
  InsertRow(pool(), "user_memberships", {{"user_id", buyer}, {"available_points", 0}});
  // The reward belongs to the upgrade, so the failure comes from a dependent order while the
  // purchase is being unsubscribed. The message has to name the upgrade's order number, not that
  // of the order the caller asked for.
  InsertRow(pool(), "point_rewards", {{"user_id", buyer}, {"order_id", upgrade.ID}, {"source_type", "x"},
                                      {"status", "claimed"}, {"points", 10}});
  try {
    unsubscribe(p);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "订单 " + upgrade.OutOrderNo + " 退订失败：积分不足，当前可用 0，仍需 10");
    // The outer exception carries the wrapped text, and the HTTP status is found through it, so
    // the caller still gets a 400. As with failureText, this works only inside the handler.
    auto http = FindHTTPError(std::current_exception());
    ASSERT_TRUE(http);
    EXPECT_EQ(http->Status, 400);
  }
  // The failure of one dependent order undoes the whole cascade: no refund row remains for the
  // purchase or the upgrade.
  EXPECT_EQ(count("order_refunds"), 0);
}

TEST_F(RefundsTest, InstanceRefundPaysThatInstancesShareAndASiblingMeetsTheRefund) {
  const Order o = purchase(daysAgo(1), 6000);
  // This instance records 3500 as its paid share, above its unit price of 3000, and the recorded
  // amount wins. The sibling records none and falls back on its unit price, limited by what the
  // order still has open: 6000 - 3500 = 2500.
  const std::int64_t a = seedInstance(o, 3000, "monthly", std::nullopt, "active",
                                      R"({"local_billing":{"paid_amount_cents":3500}})");
  const std::int64_t b = seedInstance(o);
  InsertRow(pool(), "user_memberships", {{"user_id", buyer}, {"available_points", 1000}});
  const std::int64_t rewardA = InsertRow(pool(), "point_rewards", {{"user_id", buyer}, {"order_id", o.ID}, {"instance_id", a},
                                                                   {"source_type", "server_purchase"}, {"status", "claimed"}, {"points", 300}});
  const std::int64_t rewardB = InsertRow(pool(), "point_rewards", {{"user_id", buyer}, {"order_id", o.ID}, {"instance_id", b},
                                                                   {"source_type", "server_purchase"}, {"status", "claimed"}, {"points", 300}});
  Order upgrade = seedOrder(buyer, daysAgo(1), "paid", 700);
  setSnapshot(upgrade, R"([{"type":"package_upgrade","instance_id":)" + std::to_string(a) + "}]");
  // What the refund credits: that server's upgrade with its share of the purchase.
  EXPECT_EQ(PreviewInstanceRefund(s, buyer, a).RefundAmount, 3500 + 700);

  // A reason made of blanks counts as none, so the stored reason is the policy's own text.
  const RefundInstanceResponse r = RefundInstance(s, buyer, a, std::string("   "));
  // The returned refund covers the purchase share alone, while policy.PaidAmount speaks of the
  // whole order and balance already includes the upgrade. The three figures are not meant to
  // agree.
  EXPECT_EQ(r.refund.RefundAmount, 3500);
  EXPECT_EQ(r.policy.PaidAmount, 6000);
  EXPECT_EQ(*r.refund.Reason, "全额退款窗口内，可全额退订");
  EXPECT_EQ(r.balance, 3500 + 700);  // the upgrade of that server went back first
  EXPECT_EQ(order(upgrade.ID).Status, "refunded");
  EXPECT_EQ(instanceStatus(a), "terminated");
  EXPECT_EQ(instanceStatus(b), "active");
  EXPECT_EQ(db::FindByID<PointReward>(pool(), rewardA)->Status, "reversed");
  EXPECT_EQ(db::FindByID<PointReward>(pool(), rewardB)->Status, "claimed");
  // Only the rewards of the refunded instance are taken back: 1000 - 300 = 700 now, and 400 once
  // the sibling is refunded too.
  EXPECT_EQ(points(buyer), 700);
  EXPECT_EQ(order(o.ID).Status, "paid");
  EXPECT_EQ(outcome([&] { RefundInstance(s, buyer, a, std::nullopt); }), "404 实例不存在");
  EXPECT_EQ(outcome([&] { PreviewInstanceRefund(s, buyer, a); }), "404 实例不存在");

  // The sibling gets its own share of what is left: 3000 of its own, 2500 still open.
  EXPECT_EQ(PreviewInstanceRefund(s, buyer, b).RefundAmount, 2500);
  EXPECT_EQ(RefundInstance(s, buyer, b, std::nullopt).refund.RefundAmount, 2500);
  EXPECT_EQ(balance(), 3500 + 700 + 2500);
  EXPECT_EQ(order(o.ID).Status, "refunded");
  EXPECT_EQ(db::FindByID<PointReward>(pool(), rewardB)->Status, "reversed");
  EXPECT_EQ(points(buyer), 400);
  // Both instance refunds are recorded under the purchase order. The refund of the upgrade is not
  // among them, because it is stored under its own order.
  EXPECT_EQ(refundsOf(o.ID).size(), 2u);
  EXPECT_EQ(outcome([&] { UnsubscribeOrder(s, buyer, o.ID); }), "400 订单没有可退订实例");
}

// Two instances (3500 + 2500) refunded one by one inside the window: each gets its share, the order
// stays paid until the last, and what agents earned is taken back by the same share of what was
// still open (profit 1000: 583, then the remaining 417; a frozen subsidy of 600: 350, then 250).
TEST_F(RefundsTest, InstancesAreRefundedOneByOneAndSettlementsFollowByShare) {
  const Order o = purchase(daysAgo(1), 6000);
  const std::int64_t a = seedInstance(o, 3000, "monthly", std::nullopt, "active",
                                      R"({"local_billing":{"paid_amount_cents":3500}})");
  const std::int64_t b = seedInstance(o, 3000, "monthly", std::nullopt, "active",
                                      R"({"local_billing":{"paid_amount_cents":2500}})");
  const std::int64_t earner = seedAgent(1000);
  const std::int64_t profit = seedSettlement(o, "agent_profit", earner, 1000, "settled");
  const std::int64_t subsidizer = seedAgent(0, 600);
  const std::int64_t subsidy = seedSettlement(o, "agent_subsidy", subsidizer, -600, "frozen");

  const RefundInstanceResponse first = RefundInstance(s, buyer, a, std::nullopt);
  EXPECT_EQ(first.refund.RefundAmount, 3500);
  EXPECT_EQ(balance(), 3500);
  EXPECT_EQ(order(o.ID).Status, "paid");
  // 1000 × 3500 / 6000 is 583.3, rounded down to 583. The settlement keeps its status and its
  // amount shrinks to the open 417, so the next refund works from the rest and not from the
  // original sum.
  EXPECT_EQ(agent(earner).AgentBalance, 1000 - 583);
  EXPECT_EQ(settlement(profit).Status, "settled");
  EXPECT_EQ(settlement(profit).DeltaAmount, 417);
  // A subsidy is held from the agent, so its reversal goes the other way: 600 × 3500 / 6000 = 350
  // moves from the frozen balance to the available one, and 250 stays frozen.
  EXPECT_EQ(agent(subsidizer).AgentBalance, 350);
  EXPECT_EQ(agent(subsidizer).AgentFrozenBalance, 250);
  EXPECT_EQ(settlement(subsidy).DeltaAmount, -250);

  // The views show what is still allowed: the sibling's 2500, and one of the owner's full refunds
  // used out of the three of the setting and two extra.
  pool().Exec("UPDATE users SET full_refund_quota_extra = 2 WHERE id = ?", {buyer});
  const std::vector<Json> views = ListServiceOrders(s, buyer);
  ASSERT_EQ(views.size(), 1u);
  const Json& policy = views.front()["refund_policy"];
  EXPECT_EQ(policy["action_allowed"], true);
  EXPECT_EQ(policy["refund_amount"], 2500);
  EXPECT_EQ(policy["full_refund_used"], 1);
  EXPECT_EQ(policy["full_refund_limit"], 5);
  EXPECT_EQ(PreviewInstanceRefund(s, buyer, b).RefundAmount, 2500);

  EXPECT_EQ(RefundInstance(s, buyer, b, std::nullopt).refund.RefundAmount, 2500);
  EXPECT_EQ(balance(), 6000);
  EXPECT_EQ(order(o.ID).Status, "refunded");
  EXPECT_EQ(*order(o.ID).SettlementStatus, "reversed");
  EXPECT_EQ(agent(earner).AgentBalance, 0);
  EXPECT_EQ(settlement(profit).Status, "reversed");
  EXPECT_EQ(agent(subsidizer).AgentBalance, 600);
  EXPECT_EQ(agent(subsidizer).AgentFrozenBalance, 0);
  EXPECT_EQ(settlement(subsidy).Status, "reversed");
  // The log must show two debits that add up to exactly 1000. A second debit worked out from the
  // original profit would be 416 and leave a cent with the agent.
  std::vector<std::int64_t> taken;
  for (const AgentBalanceLog& l : agentLogs(earner)) taken.push_back(l.Delta);
  EXPECT_EQ(taken, (std::vector<std::int64_t>{-583, -417}));
  const Json closed = ListServiceOrders(s, buyer).front()["refund_policy"];
  EXPECT_EQ(closed["action_allowed"], false);
  // Each instance refund inside the window uses up one full refund of its owner, even when both
  // belong to the same order.
  EXPECT_EQ(closed["full_refund_used"], 2);
  EXPECT_EQ(closed["full_refund_limit"], 5);
}

// A frozen profit cut by an instance refund pays out only the rest when it is released, and the
// unsubscription of the rest of the order pays what is left of it.
TEST_F(RefundsTest, AfterAnInstanceRefundTheReleaseAndTheUnsubscriptionPayOnlyTheRest) {
  const Order o = purchase(daysAgo(1), 6000);
  const std::int64_t a = seedInstance(o, 3000, "monthly", std::nullopt, "active",
                                      R"({"local_billing":{"paid_amount_cents":3500}})");
  seedInstance(o, 3000, "monthly", std::nullopt, "active", R"({"local_billing":{"paid_amount_cents":2500}})");
  const std::int64_t earner = seedAgent(0);
  const std::int64_t profit = seedSettlement(o, "agent_profit", earner, 1000, "frozen");
  RefundInstance(s, buyer, a, std::nullopt);
  EXPECT_EQ(settlement(profit).DeltaAmount, 417);
  // The release pays the reduced amount and returns the number of settlements it paid out, one
  // here. The earner also gets ten points for each cent paid, 4170 for 417.
  EXPECT_EQ(SettleOrder(s, o.ID, true), 1);
  EXPECT_EQ(agent(earner).AgentBalance, 417);
  EXPECT_EQ(points(earner), 4170);

  // The release turned the profit from frozen into paid, so this refund has to take the 417 from
  // the balance together with the 4170 points. The buyer gets the remaining 2500, which makes 6000
  // with the first refund.
  EXPECT_EQ(unsubscribe(o)["total_refund"], 2500);
  EXPECT_EQ(balance(), 6000);
  EXPECT_EQ(order(o.ID).Status, "refunded");
  EXPECT_EQ(agent(earner).AgentBalance, 0);
  EXPECT_EQ(points(earner), 0);
}

// Closing an order with nothing to give back leaves no settlement open: the customer kept what
// they paid for, so the agent's profit is paid out in the same transaction.
TEST_F(RefundsTest, AZeroAmountCancellationPaysOutTheOpenSettlements) {
  const Order o = purchase(daysAgo(40));
  seedInstance(o);  // no expiry: nothing left to prorate
  const std::int64_t earner = seedAgent(0);
  const std::int64_t profit = seedSettlement(o, "agent_profit", earner, 800, "frozen");
  EXPECT_EQ(unsubscribe(o)["total_refund"], 0);
  EXPECT_EQ(order(o.ID).Status, "cancelled");
  // Settled and not reversed: with a refund of 0 there is no share to take back, and the earner
  // gets the full 800. A settlement left frozen here would belong to an order that is already
  // closed.
  EXPECT_EQ(settlement(profit).Status, "settled");
  EXPECT_EQ(*order(o.ID).SettlementStatus, "settled");
  EXPECT_EQ(agent(earner).AgentBalance, 800);
  EXPECT_EQ(count("agent_settlements", "status IN ('pending', 'frozen')"), 0);
}

// Sixteen claimants refund the same instance of a two-instance order at once: one refund, one
// credit, and the sibling stays refundable.
TEST_F(RefundsTest, ConcurrentRefundsOfOneInstancePayOnce) {
  const Order o = purchase(daysAgo(1), 6000);
  const std::int64_t a = seedInstance(o, 3000, "monthly", std::nullopt, "active",
                                      R"({"local_billing":{"paid_amount_cents":3500}})");
  const std::int64_t b = seedInstance(o, 3000, "monthly", std::nullopt, "active",
                                      R"({"local_billing":{"paid_amount_cents":2500}})");
  const std::int64_t earner = seedAgent(1000);
  seedSettlement(o, "agent_profit", earner, 1000, "settled");
  // All claimants go for instance a. The losers must see it as gone, and the earner's balance
  // shows that the profit was cut just once: 1000 - 583 = 417.
  const std::vector<std::string> out =
      RunConcurrently(16, [&](int) { RefundInstance(s, buyer, a, std::nullopt); }, failureText);
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 1);
  for (const std::string& o2 : out) {
    if (o2 != "ok") { EXPECT_EQ(o2, "404 实例不存在"); }
  }
  EXPECT_EQ(balance(), 3500);
  EXPECT_EQ(count("order_refunds"), 1);
  EXPECT_EQ(count("balance_logs"), 1);
  EXPECT_EQ(agent(earner).AgentBalance, 417);
  EXPECT_EQ(order(o.ID).Status, "paid");
  EXPECT_EQ(instanceStatus(b), "active");
}

TEST_F(RefundsTest, CompensatedInstancesAreNotPaidTwice) {
  const Order o = purchase(daysAgo(1), 6000);
  // The failed instance carries a note of 2500 already compensated. This is seeded in its payload
  // alone, without a refund row or a credit, so the refund has to read it there: 6000 - 2500 =
  // 3500 is the limit for the rest of the order.
  seedInstance(o, 3000, "monthly", std::nullopt, "provision_failed",
               R"({"provision_failure_refund":{"amount_cents":2500}})");
  const std::int64_t alive = seedInstance(o, 4000);  // its own share is not the limit here
  EXPECT_EQ(PreviewInstanceRefund(s, buyer, alive).RefundAmount, 3500);
  EXPECT_EQ(unsubscribe(o)["total_refund"], 3500);
  EXPECT_EQ(balance(), 3500);
}

TEST_F(RefundsTest, ConcurrentRefundsOfOneOrderPayOnce) {
  const Order o = purchase(daysAgo(1));
  const std::int64_t inst = seedInstance(o);
  InsertRow(pool(), "user_spend_events", {{"user_id", buyer}, {"event_type", "server_purchase"},
                                          {"event_key", o.OutOrderNo + ":server_purchase"}, {"amount_cents", 3000},
                                          {"order_id", o.ID}});
  const std::vector<std::string> out = RunConcurrently(
      16,
      [&](int i) {
        // Half the claimants enter through the order and half through the instance. Both ways must
        // exclude each other, and they have their own words for arriving late: no refundable
        // instance for the order, 404 for the instance.
        if (i % 2 == 0) {
          UnsubscribeOrder(s, buyer, o.ID);
        } else {
          RefundInstance(s, buyer, inst, std::nullopt);
        }
      },
      failureText);
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 1);
  for (const std::string& o2 : out) {
    if (o2 != "ok") { EXPECT_TRUE(o2 == "400 订单没有可退订实例" || o2 == "404 实例不存在") << o2; }
  }
  EXPECT_EQ(balance(), 3000);
  EXPECT_EQ(count("order_refunds"), 1);
  EXPECT_EQ(count("balance_logs"), 1);
  // One reversal of the spend, one unit of stock and one upstream action: the effects beside the
  // money must not be repeated by a late claimant either.
  EXPECT_EQ(count("user_spend_events", "amount_cents < 0"), 1);
  EXPECT_EQ(stock(), 5);
  EXPECT_EQ(count("upstream_action_logs"), 1);
}

// A purchase of 3000 a month, 20 days old with 10 days left, priced by its line as checkout writes
// it, and a paid change of its server as the paid-change flow writes it: an upgrade adds its price
// difference per month, a disk its recurring amount, a renewal one more month at the same price.
struct cascadeDependent {
  const char* kind;
  int ageDays;
  // Both amounts are in cents. paid is what the order cost and is given back in full inside the
  // window; perPeriod is what the change adds for one cycle and is the base for the days left.
  std::int64_t paid, perPeriod;
};
// Each kind keeps its price in another place of the item: an upgrade in a quote with the price
// difference and both unit prices, a disk in a quote with its recurring amount, a renewal directly
// in cycles, unit price and total. A refund that read the wrong field would find no price for the
// order.
std::string dependentSnapshot(const cascadeDependent& d, std::int64_t instance) {
  Json item{{"type", d.kind}, {"instance_id", instance}, {"amount_cents", d.paid}};
  // kind is a plain character pointer; turned into a std::string, it is compared by its text and
  // not by its address.
  if (std::string(d.kind) == "package_upgrade") {
    item["detail"] = {{"quote", {{"price_diff_cents", d.perPeriod}, {"current_unit_price", 3000},
                                 {"new_unit_price", 3000 + d.perPeriod}}}};
  } else if (std::string(d.kind) == "disk_addon") {
    item["detail"] = {{"quote", {{"recurring_amount", d.perPeriod}}}};
  } else {
    item["cycles"] = 1;
    item["unit_price_cents"] = d.perPeriod;
    item["item_total_cents"] = d.paid;
  }
  return Json::array({item}).dump();
}

// Each order of a cascade gives back what it bought at its own price, never at the server's price
// of today: the purchase its line's 3000 a month for the 10 days left (1000), an upgrade or a disk
// what it added per month for those days, a renewal (refunded before the purchase) the latest
// month it bought; the instance refund the same as the unsubscription.
TEST_F(RefundsTest, CascadePaysEachOrderAtItsOwnPrice) {
  struct Case {
    const char* label;
    cascadeDependent dep;
    bool viaInstance;
    std::int64_t wantDependent;
  };
  // Ten of thirty days are left, so the upgrade's 1500 a month is worth 500 and the disk's 600 is
  // worth 200. Within its window the upgrade returns the 1000 paid instead. The renewal bought a
  // whole month that has not begun, so all 3000 come back.
  const std::vector<Case> cases = {
      {"upgrade inside its window, paid in full", {"package_upgrade", 1, 1000, 1500}, false, 1000},
      {"upgrade after its window, its difference for the days left", {"package_upgrade", 10, 1000, 1500}, false, 500},
      {"the same through the instance refund", {"package_upgrade", 10, 1000, 1500}, true, 500},
      {"disk after its window", {"disk_addon", 10, 400, 600}, false, 200},
      {"disk through the instance refund", {"disk_addon", 10, 400, 600}, true, 200},
      {"renewal: the latest month", {"renewal", 10, 3000, 3000}, false, 3000},
      {"renewal through the instance refund", {"renewal", 10, 3000, 3000}, true, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Order p = purchase(daysAgo(20));
    setSnapshot(p, R"([{"type":"server_purchase","cycle":"monthly","unit_price_cents":3000,"addon_price_cents":0}])");
    const bool renewal = std::string(c.dep.kind) == "renewal";
    const bool upgrade = std::string(c.dep.kind) == "package_upgrade";
    // After an upgrade the server is priced at 4500. Ten days at that price would give the
    // purchase 1500 in place of 1000, and the upgrade would be paid twice. A renewal leaves 40
    // days; once its 30 are given back, the purchase is valued on the remaining 10.
    const std::int64_t inst = seedInstance(p, upgrade ? 3000 + c.dep.perPeriod : 3000, "monthly",
                                           db::Now() + std::chrono::days(renewal ? 40 : 10) + 30s);
    Order dep = seedOrder(buyer, daysAgo(c.dep.ageDays), "paid", c.dep.paid);
    setSnapshot(dep, dependentSnapshot(c.dep, inst));
    // The cases share one buyer and their credits add up, so only the difference against this
    // balance belongs to the current case.
    const std::int64_t before = balance();
    if (c.viaInstance) {
      RefundInstance(s, buyer, inst, std::nullopt);
    } else {
      unsubscribe(p);
    }
    EXPECT_EQ(refundsOf(dep.ID).at(0).RefundAmount, c.wantDependent);
    EXPECT_EQ(refundsOf(p.ID).at(0).RefundAmount, 1000);
    EXPECT_EQ(order(p.ID).Status, "refunded");
    EXPECT_EQ(balance() - before, c.wantDependent + 1000);
  }
}

TEST_F(RefundsTest, ConcurrentCascadesPayTheRemainingDaysOnce) {
  const Order p = purchase(daysAgo(20));
  setSnapshot(p, R"([{"type":"server_purchase","cycle":"monthly","unit_price_cents":3000}])");
  const std::int64_t inst = seedInstance(p, 4500, "monthly", db::Now() + std::chrono::days(10) + 30s);
  Order upgrade = seedOrder(buyer, daysAgo(10), "paid", 1000);
  setSnapshot(upgrade, dependentSnapshot({"package_upgrade", 10, 1000, 1500}, inst));
  const std::vector<std::string> out = RunConcurrently(
      16,
      [&](int i) {
        if (i % 2 == 0) {
          UnsubscribeOrder(s, buyer, p.ID);
        } else {
          RefundInstance(s, buyer, inst, std::nullopt);
        }
      },
      failureText);
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 1);
  // 1000 for the purchase and 500 for the upgrade, paid by the one claimant that succeeds. This
  // makes two refunds and two credits, and no negative entry that would correct a double payment
  // afterwards.
  EXPECT_EQ(balance(), 1500);
  EXPECT_EQ(count("order_refunds"), 2);
  EXPECT_EQ(count("balance_logs"), 2);
  EXPECT_EQ(count("balance_logs", "delta < 0"), 0);
}

// The deadlock retry runs only at the top level: a refund called inside a caller's transaction
// would otherwise run again after the server undid the caller's work. It refuses before anything
// runs; at the top level a deadlock victim runs once more.
TEST_F(RefundsTest, DeadlockRetryRunsOnlyAtTheTopLevel) {
  const Order o = purchase(daysAgo(1));
  const std::int64_t inst = seedInstance(o);
  const db::Handle h(pool());
  // A service bound to tx is already inside a transaction. After a deadlock MySQL rolls back the
  // entire transaction, so running only the refund again would lose what the caller had done
  // before it.
  EXPECT_THROW(h.Transaction([&](db::Handle tx) { RefundInstance(s.withDB(tx), buyer, inst, std::nullopt); }),
               std::logic_error);
  EXPECT_THROW(h.Transaction([&](db::Handle tx) { UnsubscribeOrder(s.withDB(tx), buyer, o.ID); }), std::logic_error);
  int runs = 0;
  // A retry inside a retry is refused even without an open transaction. runs stays 0 because the
  // inner call throws before it touches its function.
  EXPECT_THROW(retryOnDeadlock(h, [&] { retryOnDeadlock(h, [&] { ++runs; }); }), std::logic_error);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(balance(), 0);
  EXPECT_EQ(count("order_refunds"), 0);
  EXPECT_EQ(instanceStatus(inst), "active");

  // Throws MySQL's deadlock error on the first run and succeeds on the second. runs is still 0 at
  // this point, so the returned 2 counts exactly the failed run and its repeat.
  const int attempts = retryOnDeadlock(h, [&] {
    if (++runs == 1) throw db::Error(1213, "40001", "Deadlock found when trying to get lock");
    return runs;
  });
  EXPECT_EQ(attempts, 2);
  EXPECT_NO_THROW(RefundInstance(s, buyer, inst, std::nullopt));
  EXPECT_EQ(balance(), 3000);

  // An operation that may run either way (a payout, a compensation): on its own it is retried;
  // inside a transaction or another retry it runs once and the deadlock reaches the caller.
  auto victimOnce = [&] {
    return [n = 0]() mutable {
      if (++n == 1) throw db::Error(1213, "40001", "Deadlock found when trying to get lock");
      return n;
    };
  };
  EXPECT_EQ(retryOnDeadlockWhenOnItsOwn(h, victimOnce()), 2);
  // Inside the transaction the function runs once, and the caller gets the db::Error itself, not
  // an HTTPError, so the owner of the transaction can still tell that it was a deadlock.
  EXPECT_THROW(h.Transaction([&](db::Handle tx) { retryOnDeadlockWhenOnItsOwn(tx, victimOnce()); }), db::Error);
  // The outer retry runs it again, a fresh victim each time, and answers busy after its last run.
  EXPECT_THROW(retryOnDeadlock(h, [&] { retryOnDeadlockWhenOnItsOwn(h, victimOnce()); }), HTTPError);
}

// A refund locks the customer, the orders, the instance, its product, the settlements, the agents
// and the memberships, in that order: whichever of those rows another transaction holds, the
// refund waits for it holding none of the rows that come after it.
TEST_F(RefundsTest, RefundsLockInTheGlobalOrder) {
  const std::int64_t membership =
      InsertRow(pool(), "user_memberships", {{"user_id", buyer}, {"available_points", 0}, {"total_points", 0}});
  // Each case refunds inside the window: more full refunds than the default quota.
  pool().Exec("UPDATE users SET full_refund_quota_extra = 10 WHERE id = ?", {buyer});
  // held names the row that another transaction keeps locked, free the row that comes later in the
  // order and must still be unlocked while the refund waits. They are functions because most of
  // those rows are created anew for each case.
  struct Case {
    const char* label;
    bool unsubscribe;
    std::function<LockedRow(const Order&, std::int64_t inst, std::int64_t dependent, std::int64_t settlement,
                            std::int64_t agentRow)>
        held;
    std::function<LockedRow(const Order&, std::int64_t inst, std::int64_t settlement)> free;
  };
  // Each case checks one step of the order. A refund that took the free row first would hold it
  // while waiting for the held one, and a second transaction working in the global order could
  // then form a deadlock with it.
  const std::vector<Case> cases = {
      {"the order before its instance", false,
       [](const Order& o, auto, auto, auto, auto) { return LockedRow{"orders", o.ID}; },
       [](const Order&, std::int64_t inst, auto) { return LockedRow{"instances", inst}; }},
      {"a dependent order before the instances", true,
       [](const Order&, auto, std::int64_t dependent, auto, auto) { return LockedRow{"orders", dependent}; },
       [](const Order&, std::int64_t inst, auto) { return LockedRow{"instances", inst}; }},
      {"the product before the settlements", false,
       [this](const Order&, auto, auto, auto, auto) { return LockedRow{"products", product}; },
       [](const Order&, auto, std::int64_t settlement) { return LockedRow{"agent_settlements", settlement}; }},
      {"the agents before the memberships", false,
       [](const Order&, auto, auto, auto, std::int64_t agentRow) { return LockedRow{"user_agents", agentRow}; },
       [membership](const Order&, auto, auto) { return LockedRow{"user_memberships", membership}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case needs its own order, instance, dependent order and settlement, since the refund
    // uses them up. Buyer, product and membership are shared.
    const Order o = purchase(daysAgo(1));
    const std::int64_t inst = seedInstance(o);
    const Order dependent = seedOrder(buyer, daysAgo(1), "paid", 500);
    setSnapshot(dependent, R"([{"type":"disk_addon","instance_id":)" + std::to_string(inst) + "}]");
    InsertRow(pool(), "user_spend_events", {{"user_id", buyer}, {"event_type", "server_purchase"},
                                            {"event_key", o.OutOrderNo + ":server_purchase"}, {"amount_cents", 3000},
                                            {"order_id", o.ID}});
    const std::int64_t earner = seedAgent(1000);
    const std::int64_t st = seedSettlement(o, "agent_profit", earner, 800, "settled");
    // The lock is on the row of user_agents, which is found by its own ID. seedAgent returns the
    // user's ID, and locking by that could hit another row or none.
    const std::int64_t agentRow =
        pool().QueryRow("SELECT id FROM user_agents WHERE user_id = ?", {earner})->Get<std::int64_t>(0);
    const std::int64_t before = balance();
    std::string result;
    ExpectLockedFirst(
        pool(), c.held(o, inst, dependent.ID, st, agentRow),
        [&] {
          // The result is kept as text, so a refund that fails after its wait shows its status and
          // message in the comparison below.
          result = outcome([&] {
            if (c.unsubscribe) {
              unsubscribe(o);
            } else {
              RefundInstance(s, buyer, inst, std::nullopt);
            }
          });
        },
        {c.free(o, inst, st)});
    EXPECT_EQ(result, "ok");
    // The exact amounts are checked in other tests; here it is enough that the refund went through
    // to its end once the row was free.
    EXPECT_GT(balance(), before);
    EXPECT_EQ(instanceStatus(inst), "terminated");
    EXPECT_EQ(settlement(st).Status, "reversed");
  }
}

// A refund changes a product row only when it gives a unit of tracked stock back, and an agent's
// row only through a settlement still open: while one customer's refund holds its transaction
// open, those rows are free unless it changes them, and another customer's refund of a server of
// the same product goes through meanwhile.
TEST_F(RefundsTest, ARefundLocksOnlyTheRowsItChanges) {
  struct Case {
    const char* label;
    const char* stockPolicy;
    const char* settlementStatus;
    bool changesProduct, changesAgent;
  };
  // With a stock policy other than tracked there is no unit to give back, and a reversed
  // settlement has nothing left to take, so neither the product nor the agent is changed. In the
  // second case both are changed and therefore have to be locked.
  const Case cases[] = {
      {"stock not tracked, settlement closed", "finite", "reversed", false, false},
      {"tracked stock, settlement open", "tracked", "settled", true, true},
  };
  pool().Exec("UPDATE users SET full_refund_quota_extra = 10 WHERE id = ?", {buyer});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A product for each case, because the stock policy differs. It has to be assigned before the
    // instances are seeded, as seedInstance takes the product from the member.
    product = testsupport::SeedProduct(pool(), {{"stock", 4}, {"stock_policy", c.stockPolicy}}, "").product_id;
    const std::int64_t mine = seedInstance(purchase(daysAgo(1)));
    const std::int64_t other = SeedUser(pool());
    const Order theirs = seedOrder(other, daysAgo(1), "paid", 3000);
    setSnapshot(theirs, R"([{"type":"server_purchase"}])");
    const std::int64_t theirInstance = seedInstance(order(theirs.ID));
    const std::int64_t earner = seedAgent(1000);
    seedSettlement(order(db::FindByID<Instance>(pool(), mine)->OrderID), "agent_profit", earner, 800,
                   c.settlementStatus);
    const std::int64_t agentRow =
        pool().QueryRow("SELECT id FROM user_agents WHERE user_id = ?", {earner})->Get<std::int64_t>(0);

    // Declared before held on purpose: locals are destroyed in reverse order, and a future from
    // std::async waits in its destructor until its task ends. On an early return the hold has to
    // go first, or that wait could last for ever.
    std::future<std::string> first;
    // Stops the refund at its insert into order_refunds. By then it has locked whatever product
    // and agent rows it is going to change, so the probes below see its full set of those locks.
    HeldTransaction held("INSERT INTO order_refunds");
    first = std::async(std::launch::async,
                       [&] { return outcome([&] { RefundInstance(s, buyer, mine, std::nullopt); }); });
    ASSERT_TRUE(held.WaitUntilHeld(first)) << first.get();
    const bool productHeld = rowLockedElsewhere(pool(), {"products", product});
    EXPECT_EQ(productHeld, c.changesProduct);
    EXPECT_EQ(rowLockedElsewhere(pool(), {"user_agents", agentRow}), c.changesAgent);
    // If the product row is locked, the other customer's refund would wait for it while this
    // thread still had to release the first, and the test would hang. So it is tried only where
    // the product is free.
    if (!productHeld) {
      // Nothing the held refund locks is on this one's way: it ends while the first is still open.
      EXPECT_EQ(outcome([&] { RefundInstance(s, other, theirInstance, std::nullopt); }), "ok");
      // A wait of zero just asks whether the first refund is done. A timeout means it is still
      // open, so the second one really finished beside it and not after it.
      EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    }
    held.Release();
    EXPECT_EQ(first.get(), "ok");
    EXPECT_EQ(instanceStatus(mine), "terminated");
    EXPECT_EQ(pool().QueryRow("SELECT stock FROM products WHERE id = ?", {product})->Get<std::int64_t>(0),
              c.changesProduct ? 5 : 4);
  }
}

// Sixteen customers refund servers of one product whose stock is not tracked, two claimants each,
// all at once: each customer is paid back exactly once, nobody waits on the product, and the
// product row is left as it was.
TEST_F(RefundsTest, CustomersRefundServersOfOneProductAtOnce) {
  product = testsupport::SeedProduct(pool(), {{"stock", 0}, {"stock_policy", "finite"}}, "").product_id;
  constexpr int kCustomers = 16;
  std::vector<std::int64_t> customers, instances;
  for (int i = 0; i < kCustomers; ++i) {
    customers.push_back(SeedUser(pool()));
    const Order o = seedOrder(customers.back(), daysAgo(1), "paid", 3000);
    setSnapshot(o, R"([{"type":"server_purchase"}])");
    instances.push_back(seedInstance(order(o.ID)));
  }
  // updated_at is part of the text, so a write to the row is noticed even when it leaves the stock
  // at the same number.
  const auto productRow = [&] {
    return pool()
        .QueryRow("SELECT CONCAT(stock, ' ', updated_at) FROM products WHERE id = ?", {product})
        ->Get<std::string>(0);
  };
  const std::string before = productRow();
  const std::vector<std::string> out = RunConcurrently(
      2 * kCustomers,
      [&](int i) {
        // Claimants 2k and 2k + 1 share customer k, which puts both results for a customer side by
        // side in out.
        const auto k = static_cast<std::size_t>(i / 2);
        RefundInstance(s, customers[k], instances[k], std::nullopt);
      },
      failureText);
  for (std::size_t k = 0; k < customers.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ((out[2 * k] == "ok") + (out[2 * k + 1] == "ok"), 1);
    EXPECT_TRUE(out[2 * k] == "ok" || out[2 * k] == "404 实例不存在") << out[2 * k];
    EXPECT_TRUE(out[2 * k + 1] == "ok" || out[2 * k + 1] == "404 实例不存在") << out[2 * k + 1];
    // An aggregate without GROUP BY returns one row even when nothing matches, so the result can
    // be dereferenced. COALESCE turns the NULL sum of a customer without refunds into 0.
    const db::Row paid = *pool().QueryRow(
        "SELECT COUNT(*), COALESCE(SUM(refund_amount), 0) FROM order_refunds WHERE user_id = ?", {customers[k]});
    EXPECT_EQ(paid.Get<std::int64_t>(0), 1);
    EXPECT_GT(paid.Get<std::int64_t>(1), 0);
    // The balance must equal the sum of the recorded refunds, so a credit without a refund row, or
    // a refund without its credit, would show here.
    EXPECT_EQ(pool().QueryRow("SELECT balance FROM users WHERE id = ?", {customers[k]})->Get<std::int64_t>(0),
              paid.Get<std::int64_t>(1));
  }
  EXPECT_EQ(productRow(), before);
}

// Sixteen claimants at once: half refund the instance, half release the order's settlements. One
// refund pays, the release either pays out before it (and the refund takes it back) or finds the
// order closed; no agent balance or points end below 0 and nothing is written twice.
TEST_F(RefundsTest, RefundsAndReleasesOfOneOrderAtOnce) {
  const Order o = purchase(daysAgo(1));
  const std::int64_t inst = seedInstance(o);
  const std::int64_t earner = seedAgent(1000);
  seedSettlement(o, "agent_profit", earner, 800, "frozen", daysAgo(1));
  const std::vector<std::string> out = RunConcurrently(
      16,
      [&](int i) {
        if (i % 2 == 0) {
          RefundInstance(s, buyer, inst, std::nullopt);
        } else {
          SettleOrder(s, o.ID, true);
        }
      },
      failureText);
  std::int64_t ok = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i % 2 == 1) {
      // A release that comes after the refund finds nothing left to pay and still succeeds; only
      // the refunds have losers.
      EXPECT_EQ(out[i], "ok");
    } else if (out[i] == "ok") {
      ++ok;
    } else {
      EXPECT_EQ(out[i], "404 实例不存在");
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(balance(), 3000);
  EXPECT_EQ(count("order_refunds"), 1);
  EXPECT_EQ(count("balance_logs"), 1);
  // Both orders of events end at 1000. Released first, the earner goes to 1800 and the refund
  // takes 800 back; refunded first, the frozen profit is never paid.
  EXPECT_EQ(agent(earner).AgentBalance, 1000);
  EXPECT_GE(points(earner), 0);
  // A payout must be matched by a reversal: one of each if a release came first, none if the
  // refund did. The check below rules out two of each, which would leave the same balance.
  EXPECT_EQ(count("agent_balance_logs", "change_type = 'profit_settle'"),
            count("agent_balance_logs", "change_type = 'profit_reverse'"));
  EXPECT_LE(count("agent_balance_logs", "change_type = 'profit_settle'"), 1);
  EXPECT_EQ(order(o.ID).Status, "refunded");
}

}  // namespace
}  // namespace orv::commerce::testing
