// Restock of released instances and the compensation of failed provisioning against a real
// database: the once-only markers, the checkout markers that decide what goes back, the refund
// with its logs, points and settlements, and concurrent callers on one instance.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/handle.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/orders/settlement_fixture.h"
#include "domain/commerce/orders/lock_probe.h"
#include "domain/commerce/orders/settlement_release.h"
#include "domain/commerce/orders/settlements.h"
#include "domain/commerce/orders/stock_compensation.h"
#include "support/concurrent.h"

namespace orv::commerce::testing {
namespace {

using testsupport::RunConcurrently;

// Each test seeds rows through the pool, runs the compensation or restock in a transaction of its
// own and then reads the tables back, so what it checks is what was committed. The helpers keep to
// that split: inTx, restock and compensate write through a service bound to a transaction, while
// payload, stock, balance and balanceLogs read straight from the pool. Tests that walk a table of
// cases call SetUp again for each case to start from fresh data.
class StockCompensationTest : public SettlementFixture {
 protected:
  std::int64_t seedProduct(std::int64_t stock, std::string policy = "tracked") {
    return testsupport::SeedProduct(pool(), {{"stock", stock}, {"stock_policy", policy}}, "").product_id;
  }
  // An instance of `order` with the given payload (JSON text, or NULL).
  std::int64_t seedInstance(const Order& o, std::int64_t product, std::optional<std::string> payload,
                            std::int64_t unitPrice = 3000, std::string status = "provision_failed") {
    // The default price of 3000 is what a refund falls back to when the payload names no usable
    // paid amount, so a test that leaves both out expects 30.00 back.
    Fields f{{"user_id", o.UserID}, {"order_id", o.ID},     {"product_id", product},
             {"unit_price", unitPrice}, {"status", status}};
    // Without a payload the column is left out of the insert altogether, which stands for an
    // instance that has no checkout, billing or restock marker.
    if (payload) f.emplace_back("upstream_payload", *payload);
    return InsertRow(pool(), "instances", f);
  }
  // The reward carries both the order and the instance. Compensation picks rewards by instance, so
  // two servers of one order can be told apart.
  std::int64_t seedReward(const Order& o, std::int64_t instance, std::string status, std::int64_t pts,
                          std::string source = "server_purchase") {
    return InsertRow(pool(), "point_rewards",
                     {{"user_id", o.UserID}, {"order_id", o.ID},   {"instance_id", instance},
                      {"source_type", source}, {"status", status}, {"points", pts},
                      {"ref_no", o.OutOrderNo}});
  }

  // Runs fn on a service bound to a fresh transaction and commits.
  template <class F>
  auto inTx(F&& fn) {
    // Hands back whatever fn returns, which is how restock gets its bool out of the transaction.
    // An exception from fn passes through to the caller, as the test for a missing instance relies
    // on.
    return db::Handle(pool()).Transaction([&](db::Handle tx) { return fn(s.withDB(tx)); });
  }
  bool restock(std::int64_t instance, std::string source = "refund", std::string reason = "r",
               std::string refundNo = "") {
    return inTx([&](const Service& txs) { return RestockReleasedInstanceTx(txs, instance, source, reason, refundNo); });
  }
  void compensate(std::int64_t instance, std::string reason = "上游创建失败") {
    inTx([&](const Service& txs) {
      CompensateProvisionFailureTx(txs, instance, reason);
      // The value is dropped; it only gives the lambda a result for inTx to pass along, since the
      // compensation itself has none.
      return 0;
    });
  }

  Json payload(std::int64_t instance) {
    // A payload that is NULL or no JSON object reads as an empty object, so a test can ask for a
    // marker with contains() without checking the column first. The instance itself must exist,
    // because the lookup is dereferenced unchecked.
    return jsonObject(db::FindByID<Instance>(pool(), instance)->UpstreamPayload).value_or(Json::object());
  }
  std::int64_t stock(std::int64_t product) {
    return pool().QueryRow("SELECT stock FROM products WHERE id = ?", {product})->Get<std::int64_t>(0);
  }
  std::int64_t balance(std::int64_t user) {
    return pool().QueryRow("SELECT balance FROM users WHERE id = ?", {user})->Get<std::int64_t>(0);
  }
  std::vector<BalanceLog> balanceLogs(std::int64_t user) {
    return db::Find<BalanceLog>(pool(), "WHERE user_id = ? ORDER BY id", {user});
  }
};

TEST_F(StockCompensationTest, RestockFollowsTheCheckoutMarkerOfTrackedProducts) {
  struct Case {
    std::int64_t stock;
    std::string policy;
    std::optional<std::string> payload;
    bool restocked;
    std::int64_t stockAfter;
  };
  // The first row shows that a negative stock is lifted to 0 before the unit is added: -3 becomes
  // 1, not -2. In the others a missing or malformed marker counts as a unit taken, as does "yes",
  // while false, "0" and an explicit null mean that none was. The policy is matched by exact case,
  // so "Tracked" is not a tracked product.
  const std::vector<Case> cases = {
      {-3, "tracked", std::nullopt, true, 1},
      {4, "tracked", R"({"local_stock_checkout":{"decremented":true,"product_id":1}})", true, 5},
      // The unit goes back to the product it was taken from: here another one, since gone.
      {4, "tracked", R"({"local_stock_checkout":{"product_id":7}})", false, 4},
      {4, "tracked", R"({"local_stock_checkout":{"decremented":"yes"}})", true, 5},
      {4, "tracked", R"({"local_stock_checkout":"not an object"})", true, 5},
      {4, "tracked", R"({"local_stock_checkout":{"decremented":false}})", false, 4},
      {4, "tracked", R"({"local_stock_checkout":{"decremented":"0"}})", false, 4},
      {4, "tracked", R"({"local_stock_checkout":{"decremented":null}})", false, 4},
      {4, "unlimited", std::nullopt, false, 4},
      {4, "Tracked", std::nullopt, false, 4},
  };
  for (const Case& c : cases) {
    // The second case names product 1 in its payload, and that is the product seeded here only if
    // ids start over. Without the reset its unit would be looked for in a row other than the one
    // checked.
    SetUp();
    const std::int64_t product = seedProduct(c.stock, c.policy);
    const std::int64_t inst = seedInstance(seedOrder(SeedUser(pool()), daysAgo(1)), product, c.payload);
    const std::string label = c.policy + " " + c.payload.value_or("<null>");
    EXPECT_EQ(restock(inst), c.restocked) << label;
    EXPECT_EQ(stock(product), c.stockAfter) << label;
    // The marker is written just when a unit went back. A refused restock leaves the payload
    // without it.
    EXPECT_EQ(payload(inst).contains("local_stock_restock"), c.restocked) << label;
    // The second call returns false in both kinds of case: where the first restocked, the marker
    // now stops it; where it refused, the same reason still holds.
    EXPECT_FALSE(restock(inst)) << label;  // once per instance
    EXPECT_EQ(stock(product), c.stockAfter) << label;
  }
}

TEST_F(StockCompensationTest, RestockMarkerRecordsWhyAndKeepsOtherBlocks) {
  const std::int64_t product = seedProduct(0);
  // A restock key that is present but null does not count as a marker, so this instance can still
  // be restocked. The zjmf block beside it must survive the rewrite of the payload.
  const std::int64_t inst = seedInstance(seedOrder(SeedUser(pool()), daysAgo(1)), product,
                                         R"({"zjmf":{"host_id":9},"local_stock_restock":null})");
  // Source, reason and refund number are passed with blanks around them and expected without: they
  // are trimmed before they are stored.
  EXPECT_TRUE(restock(inst, " refund ", " 用户退订 ", " RF1 "));
  const Json p = payload(inst);
  EXPECT_EQ(p["zjmf"], (Json{{"host_id", 9}}));
  const Json& m = p["local_stock_restock"];
  EXPECT_EQ(m["source"], "refund");
  EXPECT_EQ(m["reason"], "用户退订");
  EXPECT_EQ(m["refund_no"], "RF1");
  EXPECT_EQ(m["product_id"], product);
  EXPECT_EQ(m["quantity"], 1);
  const std::string at = m["at"].get<std::string>();
  EXPECT_EQ(at.size(), 20u) << at;  // 2026-01-02T03:04:05Z
  EXPECT_EQ(at.back(), 'Z');

  // A missing product: nothing, no marker.
  pool().Exec("DELETE FROM products WHERE id = ?", {product});
  // The new instance points at the product just deleted. The restock returns false rather than
  // throwing, and it leaves no marker that would claim a unit went back.
  const std::int64_t orphan = seedInstance(seedOrder(SeedUser(pool()), daysAgo(1)), product, std::nullopt);
  EXPECT_FALSE(restock(orphan));
  EXPECT_FALSE(payload(orphan).contains("local_stock_restock"));
}

TEST_F(StockCompensationTest, AllThreeRefuseAServiceWithoutATransaction) {
  const std::int64_t inst = seedInstance(seedOrder(SeedUser(pool()), daysAgo(1)), seedProduct(1), std::nullopt);
  // The fixture's own service s is bound to the pool and not to a transaction. Refusing it keeps
  // the stock, the money and the markers from being written in separate commits.
  EXPECT_THROW(RestockReleasedInstanceTx(s, inst, "refund", "", ""), std::logic_error);
  EXPECT_THROW(CompensateProvisionFailureTx(s, inst, "x"), std::logic_error);
  EXPECT_THROW(reverseInstancePointRewards(s, inst, "x"), std::logic_error);
  // restock opens a transaction, so this call gets past that check and fails on the unknown
  // instance instead.
  EXPECT_THROW(restock(424242), RecordNotFoundError);
}

TEST_F(StockCompensationTest, CompensationRefundsWhatWasPaidForTheInstanceOnce) {
  const std::int64_t buyer = SeedUser(pool(), {{"balance", 100}});
  // 3000 less a discount of 420 leaves 2580 paid, the same figure as in the billing marker below.
  // The unit price stays at 3000, so a refund taken from the price would show up as 420 too much.
  const Order o = seedOrder(buyer, daysAgo(1), "paid", 3000, 420);
  const std::int64_t product = seedProduct(2);
  const std::int64_t inst = seedInstance(
      o, product, R"({"local_stock_checkout":{"decremented":true},"local_billing":{"paid_amount_cents":2580}})");
  std::string reason;
  // The character takes three bytes in UTF-8, so the reason is 450 bytes long: enough to be cut in
  // the balance log, yet kept whole in the payload marker.
  for (int i = 0; i < 150; ++i) reason += "败";

  compensate(inst, reason);
  EXPECT_EQ(balance(buyer), 100 + 2580);
  const std::vector<BalanceLog> logs = balanceLogs(buyer);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].ChangeType, "order_refund");
  EXPECT_EQ(logs[0].Delta, 2580);
  EXPECT_EQ(logs[0].BalanceAfter, 2680);
  EXPECT_EQ(logs[0].RefNo, o.OutOrderNo);
  // The prefix is 7 characters or 21 bytes, and with 99 bytes of the reason the remark comes to
  // 120. The cut falls between characters; one made inside a character would leave invalid UTF-8.
  EXPECT_EQ(logs[0].Remark, "开通失败退款：" + reason.substr(0, 99));  // 33 whole characters

  // The refund is booked as a negative event of the purchase type, so the customer's spending
  // drops by the 2580. The instance id in the key keeps the refunds of two servers of one order
  // apart.
  auto events = db::Find<UserSpendEvent>(pool(), "WHERE user_id = ?", {buyer});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].EventType, "server_purchase");
  EXPECT_EQ(events[0].EventKey, o.OutOrderNo + ":instance_" + std::to_string(inst) + ":server_purchase_refund");
  EXPECT_EQ(events[0].AmountCents, -2580);
  EXPECT_EQ(events[0].OrderID, o.ID);
  EXPECT_EQ(jsonObject(events[0].PayloadSnapshot), (Json{{"instance_id", inst}}));
  EXPECT_EQ(count("spend_event_type_configs", "code = 'server_purchase'"), 1);

  EXPECT_EQ(stock(product), 3);
  const Json p = payload(inst);
  // The compensation restocks under a source of its own, which tells this unit from one returned
  // by a plain refund. Stock goes from 2 to 3.
  EXPECT_EQ(p["local_stock_restock"]["source"], "provision_failed");
  EXPECT_EQ(p["provision_failure_refund"]["amount_cents"], 2580);
  EXPECT_EQ(p["provision_failure_refund"]["reason"], reason);  // 450 bytes, under the limit
  EXPECT_EQ(p["local_billing"]["paid_amount_cents"], 2580);

  // The second run finds the work done and changes nothing: a repeated credit would bring the
  // balance to 5260 and the stock to 4.
  compensate(inst, reason);
  EXPECT_EQ(balance(buyer), 2680);
  EXPECT_EQ(balanceLogs(buyer).size(), 1u);
  EXPECT_EQ(stock(product), 3);
}

TEST_F(StockCompensationTest, TheRefundedAmountComesFromTheBillingMarkerElseTheUnitPrice) {
  struct Case {
    std::optional<std::string> payload;
    std::int64_t refunded;
  };
  // An explicit 0 is a valid amount and refunds nothing; it does not fall back to the price. A
  // numeric string is read as a number and a fraction is cut off, so 1999.9 gives 1999. A negative
  // amount or plain text is unusable, and the unit price of 3000 is refunded.
  const std::vector<Case> cases = {
      {std::nullopt, 3000},
      {R"({"local_billing":{"paid_amount_cents":0}})", 0},
      {R"({"local_billing":{"paid_amount_cents":"1200"}})", 1200},
      {R"({"local_billing":{"paid_amount_cents":1999.9}})", 1999},
      {R"({"local_billing":{"paid_amount_cents":-5}})", 3000},
      {R"({"local_billing":{"paid_amount_cents":"abc"}})", 3000},
  };
  for (const Case& c : cases) {
    SetUp();
    const std::int64_t buyer = SeedUser(pool());
    const Order o = seedOrder(buyer, daysAgo(1));
    const std::int64_t inst = seedInstance(o, seedProduct(0, "unlimited"), c.payload);
    const std::int64_t pending = seedReward(o, inst, "pending", 100);
    const std::string label = c.payload.value_or("<null>");

    compensate(inst);
    EXPECT_EQ(balance(buyer), c.refunded) << label;
    // Nothing to refund means no balance log, but the refund marker is still written with 0 and
    // the pending reward is still cancelled. A free server is thus compensated like a paid one.
    EXPECT_EQ(balanceLogs(buyer).size(), c.refunded > 0 ? 1u : 0u) << label;
    EXPECT_EQ(payload(inst)["provision_failure_refund"]["amount_cents"], c.refunded) << label;
    EXPECT_EQ(db::FindByID<PointReward>(pool(), pending)->Status, "cancelled") << label;
  }
}

TEST_F(StockCompensationTest, WithoutItsOrderTheRefundHasNoReferenceAndNoSpendEvent) {
  const std::int64_t buyer = SeedUser(pool());
  const Order o = seedOrder(buyer, daysAgo(1));
  const std::int64_t inst = seedInstance(o, seedProduct(0), std::nullopt);
  // With the order gone there is no number to refer to, but the amount needs only the instance: no
  // billing marker, so the unit price of 3000 goes back.
  pool().Exec("DELETE FROM orders WHERE id = ?", {o.ID});

  compensate(inst);
  EXPECT_EQ(balance(buyer), 3000);
  ASSERT_EQ(balanceLogs(buyer).size(), 1u);
  EXPECT_EQ(balanceLogs(buyer)[0].RefNo, std::nullopt);
  EXPECT_EQ(count("user_spend_events"), 0);
}

TEST_F(StockCompensationTest, RewardsOfTheInstanceAreCancelledOrTakenBack) {
  const std::int64_t buyer = SeedUser(pool());
  InsertRow(pool(), "user_memberships", {{"user_id", buyer}, {"available_points", 500}});
  const Order o = seedOrder(buyer, daysAgo(1));
  // Nothing was paid, which keeps money out of this test. The point log checked below can then
  // come only from the rewards.
  const std::int64_t inst = seedInstance(o, seedProduct(0, "unlimited"), R"({"local_billing":{"paid_amount_cents":0}})");
  const std::int64_t other = seedInstance(o, seedProduct(0, "unlimited"), std::nullopt, 3000, "active");
  // Points of a claimable reward were not credited yet, so cancelling it moves none. The claimed
  // one was paid out and has to be taken back, whatever its source type; here it is a renewal.
  const std::int64_t claimable = seedReward(o, inst, "claimable", 50);
  const std::int64_t claimed = seedReward(o, inst, "claimed", 300, "server_renewal");
  // Same order, other server: this reward must stay claimed, which a reversal by order id would
  // get wrong.
  const std::int64_t otherReward = seedReward(o, other, "claimed", 40);

  compensate(inst, " 超时 ");
  const PointReward c = *db::FindByID<PointReward>(pool(), claimable);
  EXPECT_EQ(c.Status, "cancelled");
  EXPECT_TRUE(c.CancelledAt);
  EXPECT_EQ(c.Remark, " 超时 ");  // as passed in
  const PointReward r = *db::FindByID<PointReward>(pool(), claimed);
  EXPECT_EQ(r.Status, "reversed");
  EXPECT_TRUE(r.ReversedAt);
  EXPECT_EQ(db::FindByID<PointReward>(pool(), otherReward)->Status, "claimed");
  // 500 - 300 = 200. The claimable 50 and the other server's 40 leave no trace in the balance.
  EXPECT_EQ(points(buyer), 200);
  const std::vector<PointLog> logs = pointLogs(buyer);
  ASSERT_EQ(logs.size(), 1u);
  // The reversed reward keeps the id of the log that took its points back, so each can be found
  // from the other side.
  EXPECT_EQ(r.ReversePointLogID, logs[0].ID);
  EXPECT_EQ(logs[0].ChangeType, "order_refund");
  EXPECT_EQ(logs[0].Delta, -300);
  EXPECT_EQ(logs[0].RefNo, o.OutOrderNo + ":provision_reverse");
  // Here the reason is trimmed, although the cancelled reward above keeps its blanks.
  EXPECT_EQ(logs[0].Remark, "开通失败扣回积分：超时");
}

// Points the customer spent meanwhile are taken back into debt; the refund itself never waits on
// them. Sixteen claimants at once apply it once.
TEST_F(StockCompensationTest, SpentRewardPointsGoIntoDebtAndTheRefundGoesThroughOnce) {
  const std::int64_t buyer = SeedUser(pool());
  InsertRow(pool(), "user_memberships", {{"user_id", buyer}, {"available_points", 50}});
  const Order o = seedOrder(buyer, daysAgo(1));
  const std::int64_t product = seedProduct(5);
  const std::int64_t inst = seedInstance(o, product, R"({"local_billing":{"paid_amount_cents":2580}})");
  const std::int64_t reward = seedReward(o, inst, "claimed", 200);

  auto outcomes = RunConcurrently(16, [&](int) { compensate(inst); });
  // Fifteen of the callers find the instance already compensated. They must return normally, as an
  // exception would show up as an outcome other than "ok".
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
  EXPECT_EQ(balance(buyer), 2580);
  EXPECT_EQ(count("balance_logs"), 1);
  EXPECT_EQ(stock(product), 6);
  // Only 50 of the 200 points are left, so the balance ends at -150. Stopping at 0 would make a
  // gift of 150 points, and refusing would block the refund.
  EXPECT_EQ(points(buyer), 50 - 200);
  EXPECT_EQ(count("point_logs", "change_type = 'order_refund'"), 1);
  EXPECT_EQ(db::FindByID<PointReward>(pool(), reward)->Status, "reversed");
  EXPECT_EQ(payload(inst)["provision_failure_refund"]["amount_cents"], 2580);
}

TEST_F(StockCompensationTest, TheInstancesShareOfUsedPointsGoesBackOnce) {
  struct Case {
    std::int64_t total, discount;  // paid = total - discount
    std::string billing;           // local_billing of each of the two instances
    std::int64_t back;             // points given back for the first instance
  };
  const std::vector<Case> cases = {
      {6000, 840, R"({"local_billing":{"paid_amount_cents":2580}})", 750},  // 1500 x 2580 / 5160
      {1500, 1500, R"({"local_billing":{"paid_amount_cents":0}})", 750},    // paid in points only: per instance
  };
  for (const Case& c : cases) {
    SetUp();
    const std::int64_t buyer = SeedUser(pool());
    // Starting at 0 makes the balance equal to the points given back.
    InsertRow(pool(), "user_memberships", {{"user_id", buyer}, {"available_points", 0}});
    const Order o = seedOrder(buyer, daysAgo(1), "paid", c.total, c.discount);
    // This log is the record of the points spent on the order. The amount to give back is worked
    // out from it: 1500 for the order, of which each server gets its share.
    InsertRow(pool(), "point_logs", {{"user_id", buyer}, {"change_type", "points_use"}, {"delta", -1500},
                                     {"balance_after", 0}, {"order_id", o.ID}, {"ref_no", o.OutOrderNo}});
    const std::int64_t first = seedInstance(o, seedProduct(0, "unlimited"), c.billing);
    const std::int64_t second = seedInstance(o, seedProduct(0, "unlimited"), c.billing);

    compensate(first, "失败");
    // The repeat must add nothing: a second share would make it 1500 here already, before the
    // other server is compensated.
    compensate(first, "失败");
    EXPECT_EQ(points(buyer), c.back) << c.total;
    auto refund = db::FindOne<PointLog>(pool(), "WHERE change_type = 'points_refund'");
    ASSERT_TRUE(refund);
    // The reference names the instance, so the second server's refund is an entry of its own and
    // not taken for a repeat of this one.
    EXPECT_EQ(refund->RefNo, o.OutOrderNo + ":instance_" + std::to_string(first) + ":points_refund");
    EXPECT_EQ(refund->OrderID, o.ID);

    compensate(second, "失败");
    // Both shares are 750 and add up to the 1500 used. The second is still measured against the
    // whole order, not against what is left after the first.
    EXPECT_EQ(points(buyer), 1500) << c.total;  // all of it back, nothing more
    EXPECT_EQ(count("point_logs", "change_type = 'points_refund'"), 2);
  }
}

// A two-instance order (30.00 each) with an agent subsidy, an agent profit and a referrer's
// commission: one instance compensated cuts the earnings by its share, and a commission written
// after it is worked out on what is still paid; the last compensation reverses the rest.
TEST_F(StockCompensationTest, SettlementsFollowTheShareOfTheCompensatedInstances) {
  for (const bool both : {false, true}) {
    SCOPED_TRACE(both ? "both compensated" : "one compensated");
    SetUp();
    const std::int64_t level =
        InsertRow(pool(), "member_levels", {{"name", "Gold"}, {"level", 2}, {"commission_rate", 500}});
    const std::int64_t referrer = SeedUser(pool());
    InsertRow(pool(), "user_memberships", {{"user_id", referrer}, {"available_points", 0}, {"member_level_id", level}});
    // 0 available and 1000 frozen: the frozen part covers the subsidy of -1000 seeded below. The
    // two balances add up to 1000 throughout, as a cut only moves money from frozen to available.
    const std::int64_t subsidizer = seedAgent(0, 1000);
    const std::int64_t earner = seedAgent(0);
    // The binding to the referrer is what makes an order of this buyer earn a member commission.
    const std::int64_t buyer = SeedUser(pool(), {{"bound_agent_id", referrer}});
    const Order o = seedOrder(buyer, daysAgo(1), "paid", 6000);
    const std::int64_t subsidy = seedSettlement(o, "agent_subsidy", subsidizer, -1000, "frozen");
    const std::int64_t profit = seedSettlement(o, "agent_profit", earner, 800, "frozen");
    // The order row has a settlement status of its own, set here to agree with its two frozen
    // settlements.
    pool().Exec("UPDATE orders SET settlement_status = 'frozen' WHERE id = ?", {o.ID});
    const std::string billing = R"({"local_billing":{"paid_amount_cents":3000}})";
    const std::int64_t first = seedInstance(o, seedProduct(0, "unlimited"), billing);
    const std::int64_t second = seedInstance(o, seedProduct(0, "unlimited"), billing, 3000, "provisioning");

    compensate(first);
    // The first server stands for 3000 of the 6000 paid, so half of each settlement goes: -1000
    // becomes -500 and 800 becomes 400. The 500 no longer needed for the subsidy returns to the
    // subsidizer's available balance.
    EXPECT_EQ(settlement(subsidy).DeltaAmount, -500);
    EXPECT_EQ(settlement(subsidy).Status, "frozen");  // the second server may still come
    EXPECT_EQ(settlement(profit).DeltaAmount, 400);
    EXPECT_EQ(agent(subsidizer).AgentFrozenBalance, 500);
    EXPECT_EQ(agent(subsidizer).AgentBalance, 500);

    if (!both) {
      // The second server is delivered. An order with agent earnings earns no member commission
      // besides them; one without counts the delivered server's 30.00 alone.
      CreateMemberCommissionSettlementForOrder(s, o.ID);
      EXPECT_FALSE(
          db::FindOne<AgentSettlement>(pool(), "WHERE order_id = ? AND settlement_type = 'member_commission'", {o.ID}));
      // The same purchase without agent settlements. Its commission is created after one server
      // was compensated, so it must start from the reduced amount.
      const Order plain = seedOrder(buyer, daysAgo(1), "paid", 6000);
      const std::int64_t lost = seedInstance(plain, seedProduct(0, "unlimited"), billing);
      seedInstance(plain, seedProduct(0, "unlimited"), billing, 3000, "provisioning");
      compensate(lost);
      CreateMemberCommissionSettlementForOrder(s, plain.ID);
      const auto commission = db::FindOne<AgentSettlement>(
          pool(), "WHERE order_id = ? AND settlement_type = 'member_commission'", {plain.ID});
      ASSERT_TRUE(commission);
      // 5 % of the 3000 still paid is 150. Counting the compensated server as well would give 300
      // on 6000.
      EXPECT_EQ(commission->DeltaAmount, 150);
      EXPECT_EQ(commission->CustomerPayAmount, 3000);
      // The steps below belong to the round in which the second server fails too.
      continue;
    }
    // The second server was seeded as still provisioning; this puts it in the same failed state as
    // the first before it is compensated.
    pool().Exec("UPDATE instances SET status = 'provision_failed' WHERE id = ?", {second});
    compensate(second);
    EXPECT_EQ(settlement(subsidy).Status, "reversed");
    EXPECT_EQ(settlement(profit).Status, "reversed");
    EXPECT_EQ(order(o.ID).SettlementStatus, "reversed");
    EXPECT_EQ(order(o.ID).Status, "refunded");  // nothing of it was delivered: closed with the last
    const UserAgent a = agent(subsidizer);
    // The remaining 500 is released as well, so the subsidizer is back at the full 1000 with
    // nothing frozen.
    EXPECT_EQ(a.AgentBalance, 1000);
    EXPECT_EQ(a.AgentFrozenBalance, 0);
    // The profit was still frozen when it was reversed, so it had not reached the earner's balance
    // and nothing has to be taken from it.
    EXPECT_EQ(agent(earner).AgentBalance, 0);
    // Nothing of a reversed order is ever paid out.
    EXPECT_EQ(SettleOrder(s, o.ID, true), 0);
    EXPECT_EQ(agent(earner).AgentBalance, 0);
  }
}

// An order paid nothing in cash (a 100 % agent coupon) for two servers sold at 30.00 each, one
// upgraded since to 60.00 by an order of its own: the failed one's share of the subsidy is half,
// as sold, not a third as the upgraded price would make it.
TEST_F(StockCompensationTest, AZeroCashShareFollowsThePricesTheOrderSoldAt) {
  const std::int64_t subsidizer = seedAgent(0, 1000);
  const std::int64_t buyer = SeedUser(pool());
  const Order o = seedOrder(buyer, daysAgo(1), "paid", 6000, 6000);
  // The snapshot holds the price at the time of sale, two units at 3000. With no cash paid there
  // are no amounts to weigh the servers by, so the share is taken from these prices: 3000 / 6000.
  pool().Exec("UPDATE orders SET items_snapshot = ? WHERE id = ?",
              {R"([{"type":"server_purchase","cycle":"monthly","quantity":2,"unit_price_cents":3000}])", o.ID});
  const std::int64_t subsidy = seedSettlement(o, "agent_subsidy", subsidizer, -1000, "frozen");
  const std::string billing = R"({"local_billing":{"paid_amount_cents":0}})";
  const std::int64_t failed = seedInstance(o, seedProduct(0, "unlimited"), billing);
  // The upgrade shows in the instance's unit price only. Weighing by that column would give 3000 /
  // 9000 and leave the subsidy at about -667.
  seedInstance(o, seedProduct(0, "unlimited"), billing, 6000, "active");
  compensate(failed);
  EXPECT_EQ(settlement(subsidy).DeltaAmount, -500);
  EXPECT_EQ(agent(subsidizer).AgentFrozenBalance, 500);
  EXPECT_EQ(agent(subsidizer).AgentBalance, 500);
}

// Sixteen compensations at once of one instance of a two-instance order: the share is cut once.
TEST_F(StockCompensationTest, ConcurrentCompensationsCutTheShareOnce) {
  const std::int64_t subsidizer = seedAgent(0, 1000);
  const std::int64_t buyer = SeedUser(pool());
  const Order o = seedOrder(buyer, daysAgo(1), "paid", 6000);
  const std::int64_t subsidy = seedSettlement(o, "agent_subsidy", subsidizer, -1000, "frozen");
  const std::string billing = R"({"local_billing":{"paid_amount_cents":3000}})";
  const std::int64_t first = seedInstance(o, seedProduct(0, "unlimited"), billing);
  seedInstance(o, seedProduct(0, "unlimited"), billing, 3000, "active");
  // Each caller runs in a transaction of its own, so the cut has to be guarded by what is stored
  // in the database. A second cut would leave less than 500 frozen and more than 500 available.
  auto outcomes = RunConcurrently(16, [&](int) { compensate(first); });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16) << ::testing::PrintToString(outcomes);
  EXPECT_EQ(settlement(subsidy).DeltaAmount, -500);
  EXPECT_EQ(agent(subsidizer).AgentFrozenBalance, 500);
  EXPECT_EQ(agent(subsidizer).AgentBalance, 500);
  EXPECT_EQ(balance(buyer), 3000);
  EXPECT_EQ(count("balance_logs"), 1);
}

TEST_F(StockCompensationTest, ConcurrentCompensationsOfOneInstanceRefundOnce) {
  const std::int64_t buyer = SeedUser(pool());
  InsertRow(pool(), "user_memberships", {{"user_id", buyer}, {"available_points", 1000}});
  const Order o = seedOrder(buyer, daysAgo(1), "paid", 3000, 420);
  // 600 points were used on the order, and its single server carries all that was paid, so its
  // share is the whole 600.
  InsertRow(pool(), "point_logs", {{"user_id", buyer}, {"change_type", "points_use"}, {"delta", -600},
                                   {"balance_after", 1000}, {"order_id", o.ID}, {"ref_no", o.OutOrderNo}});
  const std::int64_t product = seedProduct(0);
  const std::int64_t inst = seedInstance(o, product, R"({"local_billing":{"paid_amount_cents":2580}})");
  seedReward(o, inst, "claimed", 300);

  auto outcomes = RunConcurrently(16, [&](int) { compensate(inst, "并发"); });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
  EXPECT_EQ(balance(buyer), 2580);
  EXPECT_EQ(count("balance_logs"), 1);
  EXPECT_EQ(count("user_spend_events"), 1);
  EXPECT_EQ(stock(product), 1);
  // Two movements meet in one balance: the claimed reward of 300 is taken back and the 600 used
  // are returned, which gives 1300. The two counts below check that each was booked once, since
  // they have separate change types.
  EXPECT_EQ(points(buyer), 1000 - 300 + 600);
  EXPECT_EQ(count("point_logs", "change_type = 'points_refund'"), 1);
  EXPECT_EQ(count("point_logs", "change_type = 'order_refund'"), 1);
}

TEST_F(StockCompensationTest, ConcurrentRestocksOfOneInstanceGiveOneUnit) {
  const std::int64_t product = seedProduct(0);
  const std::int64_t inst = seedInstance(seedOrder(SeedUser(pool()), daysAgo(1)), product, std::nullopt);
  // Each thread writes its own slot. The elements are int because std::vector<bool> packs its
  // bits, and writes to neighbouring ones from several threads would be a data race.
  std::vector<int> restocked(16, 0);
  auto outcomes =
      RunConcurrently(16, [&](int i) { restocked[static_cast<std::size_t>(i)] = restock(inst, "lifecycle") ? 1 : 0; });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
  // Exactly one caller is told that it restocked; the others get false and no exception. A caller
  // can therefore rely on the result to know whether its own call gave the unit back.
  EXPECT_EQ(std::count(restocked.begin(), restocked.end(), 1), 1);
  EXPECT_EQ(stock(product), 1);
}


// The compensation takes the customer's row before the instance and its product (as a refund or
// checkout of the same customer does), and the order before the instance.
TEST_F(StockCompensationTest, CompensationLocksTheCustomerAndTheOrderBeforeTheInstance) {
  const std::int64_t buyer = SeedUser(pool());
  const std::int64_t product = seedProduct(0);
  struct Case {
    const char* label;
    bool holdOrder;  // else the customer
  };
  for (const Case& c : {Case{"customer first", false}, Case{"order before instance", true}}) {
    SCOPED_TRACE(c.label);
    // A fresh order and instance for each round, because a compensated instance would refund
    // nothing the second time. Customer and product are shared.
    const Order o = seedOrder(buyer, daysAgo(1), "paid", 3000);
    const std::int64_t inst = seedInstance(o, product, R"({"local_billing":{"paid_amount_cents":1000}})");
    // The customer carries the first round's refund into the second, so the check below compares
    // the change and not the total.
    const std::int64_t before = balance(buyer);
    ExpectLockedFirst(pool(), c.holdOrder ? LockedRow{"orders", o.ID} : LockedRow{"users", buyer},
                      [&] { compensate(inst); }, {{"instances", inst}, {"products", product}});
    EXPECT_EQ(balance(buyer), before + 1000);
  }
}

// Sixteen claimants at once on one failed instance: half compensate it, half release its order's
// settlements. One credit, the settlement paid out and reversed at most once, nothing below 0.
TEST_F(StockCompensationTest, CompensationsAndReleasesOfOneOrderAtOnce) {
  const std::int64_t buyer = SeedUser(pool());
  const Order o = seedOrder(buyer, daysAgo(1), "paid", 3000);
  const std::int64_t inst = seedInstance(o, seedProduct(0), R"({"local_billing":{"paid_amount_cents":3000}})");
  // The 500 held beforehand makes a wrong reversal visible in either direction: a profit left in
  // place would give 1300, one taken back without having been paid would give -300.
  const std::int64_t earner = seedAgent(500);
  seedSettlement(o, "agent_profit", earner, 800, "frozen", daysAgo(1));
  auto outcomes = RunConcurrently(16, [&](int i) {
    if (i % 2 == 0) {
      compensate(inst);
    } else {
      // Called on the plain service, as the release does not ask its caller for a transaction the
      // way the compensation does.
      SettleOrder(s, o.ID, true);
    }
  });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16) << ::testing::PrintToString(outcomes);
  EXPECT_EQ(balance(buyer), 3000);
  EXPECT_EQ(count("balance_logs"), 1);
  // Either order of events ends here. If a release comes first, 800 is paid out and then taken
  // back; if a compensation comes first, the settlement is reversed while frozen and later
  // releases find nothing to pay.
  EXPECT_EQ(agent(earner).AgentBalance, 500);
  EXPECT_GE(points(earner), 0);
  EXPECT_LE(count("agent_balance_logs", "change_type = 'profit_settle'"), 1);
  // The pair is 1 and 1 when a release won and 0 and 0 when a compensation did. Unequal counts
  // would mean a payout that was kept or a reversal of money not paid.
  EXPECT_EQ(count("agent_balance_logs", "change_type = 'profit_settle'"),
            count("agent_balance_logs", "change_type = 'profit_reverse'"));
}

}  // namespace
}  // namespace orv::commerce::testing
