// What a refund gives back, and to whom: the days left valued at what was paid (a discount or
// points cover them in the same share as the days used), the customer's full-refund quota, orders
// paid nothing in cash, closing refunds of a part, and the compensation of every instance of an
// order one by one.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/record.h"
#include "domain/commerce/orders/refund_policy.h"
#include "domain/commerce/orders/refunds.h"
#include "domain/commerce/orders/service_orders.h"
#include "domain/commerce/orders/settlement_fixture.h"
#include "domain/commerce/orders/stock_compensation.h"
#include "support/concurrent.h"

namespace orv::commerce::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::RunConcurrently;

constexpr std::int64_t kPeriod = 30 * 86400;

class RefundSharesTest : public SettlementFixture {
 protected:
  void SetUp() override {
    SettlementFixture::SetUp();
    product = testsupport::SeedProduct(pool(), {{"stock", 100}, {"stock_policy", "tracked"}}, "").product_id;
  }

  Order purchase(std::int64_t buyer, db::Time createdAt, std::int64_t total, std::int64_t discount) {
    Order o = seedOrder(buyer, createdAt, "paid", total, discount);
    pool().Exec("UPDATE orders SET items_snapshot = ? WHERE id = ?", {R"([{"type":"server_purchase"}])", o.ID});
    return order(o.ID);
  }
  std::int64_t seedInstance(const Order& o, std::int64_t unitPrice, std::optional<db::Time> expires,
                            std::string status = "active", std::string payload = "{}") {
    Fields f{{"user_id", o.UserID}, {"order_id", o.ID},   {"product_id", product},        {"unit_price", unitPrice},
             {"cycle", "monthly"},  {"status", status},   {"upstream_payload", payload}};
    if (expires) f.emplace_back("expires_at", *expires);
    return InsertRow(pool(), "instances", f);
  }
  // The buyer used `pointsUsed` points on the order and has none left.
  void usedPoints(const Order& o, std::int64_t pointsUsed) {
    InsertRow(pool(), "user_memberships",
              {{"user_id", o.UserID}, {"available_points", 0}, {"total_points", pointsUsed}});
    InsertRow(pool(), "point_logs", {{"user_id", o.UserID}, {"change_type", "points_use"}, {"delta", -pointsUsed},
                                     {"balance_after", 0}, {"order_id", o.ID}});
  }
  std::int64_t balanceOf(std::int64_t user) {
    return pool().QueryRow("SELECT balance FROM users WHERE id = ?", {user})->Get<std::int64_t>(0);
  }
  std::int64_t loggedBalance(std::int64_t user) {
    auto row = pool().QueryRow("SELECT CAST(COALESCE(SUM(delta), 0) AS SIGNED) FROM balance_logs WHERE user_id = ?",
                               {user});
    return row->Get<std::int64_t>(0);
  }
  std::vector<OrderRefund> refundsOf(std::int64_t orderID) {
    return db::Find<OrderRefund>(pool(), "WHERE order_id = ? ORDER BY id", {orderID});
  }

  std::int64_t product = 0;
};

// Every way of paying × every moment of the refund: what goes back is what was paid for the days
// left (never the list price of those days), points by the same share, an agent's subsidy
// released whole by a full refund, and the balance always what its logs add up to.
TEST_F(RefundSharesTest, ARefundGivesBackWhatWasPaidForTheDaysLeft) {
  struct Kind {
    const char* label;
    std::int64_t discount;  // of a list price of 3000
    std::int64_t pointsUsed;
    bool agentCoupon;       // the discount is an agent's subsidy, frozen at checkout
  };
  const std::vector<Kind> kinds = {
      {"no discount", 0, 0, false},        {"shop coupon", 900, 0, false},
      {"points", 900, 9000, false},        {"agent coupon", 900, 0, true},
      {"paid 0 by points", 3000, 30000, false}, {"paid 0 by agent coupon", 3000, 0, true},
  };
  struct Timing {
    const char* label;
    int ageDays;
    std::chrono::seconds left;  // from now to the instance's expiry
    const char* type;
  };
  const std::vector<Timing> timings = {
      {"inside the window", 1, std::chrono::days(29), "full"},
      {"after it with days left", 9, std::chrono::days(21) + 30s, "prorated"},
      {"expired", 40, -1h, "no_refund"},
  };
  for (const Kind& k : kinds) {
    for (const Timing& t : timings) {
      SCOPED_TRACE(std::string(k.label) + ", " + t.label);
      const std::int64_t buyer = SeedUser(pool());
      const std::int64_t paid = 3000 - k.discount;
      const Order o = purchase(buyer, daysAgo(t.ageDays), 3000, k.discount);
      seedInstance(o, 3000, db::Now() + t.left);
      if (k.pointsUsed > 0) usedPoints(o, k.pointsUsed);
      std::int64_t agentUser = 0;
      if (k.agentCoupon) {
        agentUser = seedAgent(0, k.discount);
        seedSettlement(o, "agent_subsidy", agentUser, -k.discount, "frozen");
      }

      const Json reply = UnsubscribeOrder(s, buyer, o.ID);
      EXPECT_EQ(reply["refund"]["refund_type"], std::string(t.type));
      const std::int64_t refund = reply["total_refund"].get<std::int64_t>();
      const std::int64_t leftSeconds = std::max<std::int64_t>(t.left.count(), 0);
      const std::int64_t fair = paid * leftSeconds / kPeriod;
      if (std::string(t.type) == "full") {
        EXPECT_EQ(refund, paid);
        EXPECT_EQ(points(buyer), k.pointsUsed);
      } else {
        EXPECT_LE(refund, fair + 1);
        EXPECT_GE(refund, fair - 1);
        const std::int64_t pointsShare = k.pointsUsed * leftSeconds / kPeriod;
        EXPECT_LE(points(buyer), pointsShare + 1);
        EXPECT_GE(points(buyer), pointsShare - 1);
      }
      EXPECT_EQ(balanceOf(buyer), loggedBalance(buyer));
      EXPECT_EQ(balanceOf(buyer), refund);
      if (k.agentCoupon) {
        const UserAgent a = agent(agentUser);
        EXPECT_GE(a.AgentBalance, 0);
        EXPECT_GE(a.AgentFrozenBalance, 0);
        EXPECT_EQ(a.AgentFrozenBalance, 0);  // released or charged, never left frozen
        if (std::string(t.type) == "full") EXPECT_EQ(a.AgentBalance + a.AgentFrozenBalance, k.discount);
        if (std::string(t.type) == "no_refund") EXPECT_EQ(a.AgentBalance, 0);  // the days were all used
      }
    }
  }
}

// A coupon that went to one of two servers: each server's refund is what was paid for that server
// for its days left (half of a month: 2100 ÷ 2 and 3000 ÷ 2).
TEST_F(RefundSharesTest, AnInstanceRefundValuesItsDaysAtWhatWasPaidForIt) {
  const std::int64_t buyer = SeedUser(pool());
  const Order o = purchase(buyer, daysAgo(15), 6000, 900);
  const db::Time expires = db::Now() + std::chrono::days(15) + 30s;
  const std::int64_t a = seedInstance(o, 3000, expires, "active", R"({"local_billing":{"paid_amount_cents":2100}})");
  const std::int64_t b = seedInstance(o, 3000, expires, "active", R"({"local_billing":{"paid_amount_cents":3000}})");
  EXPECT_EQ(PreviewInstanceRefund(s, buyer, a).RefundAmount, 1050);
  EXPECT_EQ(RefundInstance(s, buyer, a, std::nullopt).refund.RefundAmount, 1050);
  EXPECT_EQ(RefundInstance(s, buyer, b, std::nullopt).refund.RefundAmount, 1500);
  EXPECT_EQ(order(o.ID).Status, "refunded");
  EXPECT_EQ(balanceOf(buyer), 2550);
  EXPECT_EQ(balanceOf(buyer), loggedBalance(buyer));
}

// "refund.full_refund_limit" 1: the first refund inside the window is full, the second prorated
// (and shown so beforehand); one extra quota lets the second be full too.
TEST_F(RefundSharesTest, TheFullRefundLimitHolds) {
  testsupport::SeedSetting(pool(), "refund.full_refund_limit", 1);
  for (const std::int64_t extra : {0, 1}) {
    SCOPED_TRACE("extra quota " + std::to_string(extra));
    const std::int64_t buyer = SeedUser(pool(), {{"full_refund_quota_extra", extra}});
    const Order first = purchase(buyer, daysAgo(1), 3000, 0);
    seedInstance(first, 3000, db::Now() + std::chrono::days(29) + 30s);
    const Order second = purchase(buyer, daysAgo(2), 3000, 0);
    const std::int64_t inst = seedInstance(second, 3000, db::Now() + std::chrono::days(28) + 30s);

    EXPECT_EQ(UnsubscribeOrder(s, buyer, first.ID)["refund"]["refund_type"], "full");
    const std::string want = extra > 0 ? "full" : "prorated";
    const RefundPolicyResponse preview = PreviewInstanceRefund(s, buyer, inst);
    EXPECT_EQ(preview.RefundType, want);
    EXPECT_TRUE(preview.WithinFullRefundWindow);
    const Json view = ListServiceOrders(s, buyer).front()["refund_policy"];  // newest first: the second
    EXPECT_EQ(view["refund_type"], want);
    EXPECT_EQ(view["full_refund_used"], 1);
    EXPECT_EQ(view["full_refund_limit"], 1 + extra);

    const RefundInstanceResponse r = RefundInstance(s, buyer, inst, std::nullopt);
    EXPECT_EQ(r.refund.RefundType, want);
    EXPECT_EQ(r.refund.RefundAmount, extra > 0 ? 3000 : 2800);
    EXPECT_EQ(balanceOf(buyer), loggedBalance(buyer));
  }
}

// Sixteen orders of one customer refunded at once inside the window with a limit of 1: the count
// is taken under the customer's lock, so exactly one is full.
TEST_F(RefundSharesTest, ConcurrentRefundsInsideTheWindowTakeTheLastFullRefundOnce) {
  testsupport::SeedSetting(pool(), "refund.full_refund_limit", 1);
  const std::int64_t buyer = SeedUser(pool());
  std::vector<Order> orders;
  for (int i = 0; i < 16; ++i) {
    orders.push_back(purchase(buyer, daysAgo(1), 3000, 0));
    seedInstance(orders.back(), 3000, db::Now() + std::chrono::days(15) + 30s);
  }
  const std::vector<std::string> out =
      RunConcurrently(16, [&](int i) { UnsubscribeOrder(s, buyer, orders[static_cast<std::size_t>(i)].ID); },
                      failureText);
  EXPECT_EQ(testsupport::Count(out, "ok"), 16);
  EXPECT_EQ(count("order_refunds", "refund_type = 'full'"), 1);
  EXPECT_EQ(count("order_refunds", "refund_type = 'prorated' AND refund_amount = 1500"), 15);
  EXPECT_EQ(balanceOf(buyer), 3000 + 15 * 1500);
  EXPECT_EQ(balanceOf(buyer), loggedBalance(buyer));
  EXPECT_EQ(count("balance_logs", "user_id = " + std::to_string(buyer)), 16);
}

// An order paid nothing in cash and given back inside the window returns what it used: the
// points, and the agent's frozen subsidy to the agent (released, not charged). Sixteen claimants:
// one refund, the subsidy released once.
TEST_F(RefundSharesTest, AZeroCashOrderGivenBackReturnsWhatItUsedOnce) {
  const std::int64_t buyer = SeedUser(pool());
  const Order o = purchase(buyer, daysAgo(1), 3000, 3000);
  seedInstance(o, 3000, db::Now() + std::chrono::days(29));
  usedPoints(o, 1000);
  const std::int64_t agentUser = seedAgent(0, 2000);
  const std::int64_t subsidy = seedSettlement(o, "agent_subsidy", agentUser, -2000, "frozen");
  const std::vector<std::string> out =
      RunConcurrently(16, [&](int) { UnsubscribeOrder(s, buyer, o.ID); }, failureText);
  EXPECT_EQ(testsupport::Count(out, "ok"), 1);
  EXPECT_EQ(count("order_refunds"), 1);
  EXPECT_EQ(points(buyer), 1000);
  EXPECT_EQ(count("point_logs", "change_type = 'points_refund'"), 1);
  EXPECT_EQ(agent(agentUser).AgentBalance, 2000);
  EXPECT_EQ(agent(agentUser).AgentFrozenBalance, 0);
  EXPECT_EQ(settlement(subsidy).Status, "reversed");
  EXPECT_EQ(count("agent_balance_logs", "change_type = 'subsidy_charge'"), 0);
  EXPECT_EQ(balanceOf(buyer), 0);
}

// A prorated refund of half that closes the order takes back half of what the agent earned: half
// of a profit already paid out; half of a frozen one, the other half paid out now. Sixteen
// claimants: one refund, each half moved once.
TEST_F(RefundSharesTest, AClosingRefundOfHalfReversesHalfAnEarning) {
  for (const std::string status : {"settled", "frozen"}) {
    SCOPED_TRACE(status);
    const std::int64_t buyer = SeedUser(pool());
    const Order o = purchase(buyer, daysAgo(15), 3000, 0);
    seedInstance(o, 3000, db::Now() + std::chrono::days(15) + 30s);
    const std::int64_t earner = seedAgent(status == "settled" ? 800 : 0);
    const std::int64_t profit = seedSettlement(o, "agent_profit", earner, 800, status);
    const std::vector<std::string> out =
        RunConcurrently(16, [&](int) { UnsubscribeOrder(s, buyer, o.ID); }, failureText);
    EXPECT_EQ(testsupport::Count(out, "ok"), 1);
    EXPECT_EQ(balanceOf(buyer), 1500);
    EXPECT_EQ(balanceOf(buyer), loggedBalance(buyer));
    EXPECT_EQ(count("agent_balance_logs", "user_id = " + std::to_string(earner) + " AND change_type = " +
                                              (status == "settled" ? "'profit_reverse'" : "'profit_settle'")),
              1);
    EXPECT_EQ(order(o.ID).Status, "refunded");
    EXPECT_NEAR(static_cast<double>(agent(earner).AgentBalance), 400.0, 1.0);
    EXPECT_EQ(settlement(profit).Status, "settled");
    EXPECT_NEAR(static_cast<double>(settlement(profit).DeltaAmount), 400.0, 1.0);
    EXPECT_EQ(count("agent_settlements", "status IN ('pending', 'frozen')"), 0);
  }
}

// Three instances whose provisioning failed, compensated one by one (or by sixteen claimants at
// once): every point used comes back (none left over by rounding, nothing twice) and the order is
// closed with the last.
TEST_F(RefundSharesTest, EveryInstanceCompensatedOneByOneReturnsAllPointsAndClosesTheOrder) {
  struct Case {
    const char* label;
    std::int64_t total, discount, unitPrice, paidEach;
    bool atOnce;  // sixteen claimants over the three instances
  };
  const std::vector<Case> cases = {
      {"paid 0 by points", 900, 900, 300, 0, false},
      {"paid in part by points", 1000, 1, 333, 333, false},
      {"paid in part by points, compensated at once", 1000, 1, 333, 333, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::int64_t buyer = SeedUser(pool());
    const Order o = purchase(buyer, daysAgo(1), c.total, c.discount);
    usedPoints(o, 1000);
    std::vector<std::int64_t> units;
    const std::string billing = R"({"local_billing":{"paid_amount_cents":)" + std::to_string(c.paidEach) + "}}";
    for (int i = 0; i < 3; ++i) {
      units.push_back(seedInstance(o, c.unitPrice, std::nullopt, "provision_failed", billing));
    }
    // As the provision worker runs it: re-checks under the customer's and the order's locks see
    // what the compensations before committed.
    const auto compensate = [&](std::int64_t unit) {
      db::Handle(pool()).Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
        CompensateProvisionFailureTx(s.withDB(tx), unit, "上游创建失败");
      });
    };
    if (c.atOnce) {
      const std::vector<std::string> out = RunConcurrently(
          16, [&](int i) { compensate(units[static_cast<std::size_t>(i) % units.size()]); }, failureText);
      EXPECT_EQ(testsupport::Count(out, "ok"), 16);
      EXPECT_EQ(count("point_logs", "user_id = " + std::to_string(buyer) + " AND change_type = 'points_refund'"), 3);
      EXPECT_EQ(order(o.ID).Status, "refunded");
    } else {
      for (std::size_t i = 0; i < units.size(); ++i) {
        compensate(units[i]);
        EXPECT_EQ(order(o.ID).Status, i + 1 < units.size() ? "paid" : "refunded") << "after unit " << i + 1;
      }
    }
    EXPECT_EQ(points(buyer), 1000);
    EXPECT_EQ(balanceOf(buyer), loggedBalance(buyer));
    EXPECT_EQ(balanceOf(buyer), 3 * c.paidEach);
  }
}

}  // namespace
}  // namespace orv::commerce::testing
