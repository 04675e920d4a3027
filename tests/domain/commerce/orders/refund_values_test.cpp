// What each order of a server is worth when it is given back: its own price (the purchase its
// line's, an upgrade or disk what it added), the same through the instance refund and the
// unsubscription; a server never delivered comes back whole and uses no full refund; every full
// refund counts, also one that gave back points alone.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/record.h"
#include "domain/commerce/orders/refund_policy.h"
#include "domain/commerce/orders/refunds.h"
#include "domain/commerce/orders/settlement_fixture.h"
#include "support/concurrent.h"

namespace orv::commerce::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::RunConcurrently;

constexpr std::int64_t kMonthSeconds = 30 * 86400;

class RefundValuesTest : public SettlementFixture {
 protected:
  void SetUp() override {
    SettlementFixture::SetUp();
    product = testsupport::SeedProduct(pool(), {{"stock", 100}, {"stock_policy", "tracked"}}, "").product_id;
  }

  // A purchase of one server of product A (1000 a month) as checkout writes it.
  Order purchase(std::int64_t buyer, db::Time createdAt, std::int64_t total = 1000, std::int64_t discount = 0) {
    Order o = seedOrder(buyer, createdAt, "paid", total, discount);
    pool().Exec("UPDATE orders SET items_snapshot = ? WHERE id = ?",
                {R"([{"type":"server_purchase","product_id":)" + std::to_string(product) +
                     R"(,"cycle":"monthly","quantity":1,"unit_price_cents":1000,"addon_price_cents":0}])",
                 o.ID});
    return order(o.ID);
  }
  // With the checkout markers: the product it was bought as and its share of the paid amount.
  std::int64_t seedInstance(const Order& o, std::int64_t unitPrice, std::optional<db::Time> expires,
                            std::string status = "active", const Json& upstream = Json::object(),
                            std::optional<std::int64_t> upstreamID = std::nullopt) {
    Json payload{{"local_stock_checkout", {{"decremented", true}, {"product_id", product}}},
                 {"local_billing", {{"paid_amount_cents", o.TotalAmount - o.DiscountAmount}}}};
    payload.update(upstream);
    Fields f{{"user_id", o.UserID}, {"order_id", o.ID},   {"product_id", product},
             {"unit_price", unitPrice}, {"cycle", "monthly"}, {"status", status},
             {"upstream_payload", payload.dump()}};
    if (expires) f.emplace_back("expires_at", *expires);
    if (upstreamID) f.emplace_back("upstream_id", *upstreamID);
    return InsertRow(pool(), "instances", f);
  }
  // A renewal of `cycles` periods at `unitPrice` as the renewal flow writes it; `credit` is what
  // the resources it carries cost less for its term than their rounded price a cycle × cycles.
  Order renewal(std::int64_t buyer, std::int64_t instance, db::Time createdAt, std::int64_t unitPrice,
                std::int64_t cycles = 1, std::int64_t credit = 0) {
    const std::int64_t charged = unitPrice * cycles - credit;
    Order o = seedOrder(buyer, createdAt, "paid", charged);
    const std::string cycle =
        pool().QueryRow("SELECT cycle FROM instances WHERE id = ?", {instance})->Get<std::string>(0);
    const Json item{{"type", "renewal"},        {"instance_id", instance},
                    {"cycle", cycle},           {"cycles", cycles},
                    {"unit_price_cents", unitPrice}, {"item_total_cents", charged}};
    pool().Exec("UPDATE orders SET items_snapshot = ? WHERE id = ?", {Json::array({item}).dump(), o.ID});
    return order(o.ID);
  }
  // Refunds the server by one route; the total given back.
  std::int64_t refundBy(bool viaInstance, std::int64_t buyer, const Order& purchased, std::int64_t inst) {
    if (!viaInstance) return UnsubscribeOrder(s, buyer, purchased.ID)["total_refund"].get<std::int64_t>();
    RefundInstance(s, buyer, inst, std::nullopt);
    return refundedTo(buyer);
  }
  std::int64_t refundedTo(std::int64_t buyer) {
    std::int64_t total = 0;
    for (const OrderRefund& r : db::Find<OrderRefund>(pool(), "WHERE user_id = ?", {buyer})) total += r.RefundAmount;
    return total;
  }
  std::int64_t refundOf(const Order& o) {
    std::int64_t total = 0;
    for (const OrderRefund& r : db::Find<OrderRefund>(pool(), "WHERE order_id = ?", {o.ID})) total += r.RefundAmount;
    return total;
  }
  // A paid change of the server as the paid-change flow writes it.
  Order paidChange(std::int64_t buyer, std::int64_t instance, const std::string& kind, db::Time createdAt,
                   std::int64_t paid, const Json& quote) {
    Order o = seedOrder(buyer, createdAt, "paid", paid);
    const Json item{{"type", kind}, {"instance_id", instance}, {"amount_cents", paid}, {"detail", {{"quote", quote}}}};
    pool().Exec("UPDATE orders SET items_snapshot = ? WHERE id = ?", {Json::array({item}).dump(), o.ID});
    return order(o.ID);
  }
  // The buyer used `pointsUsed` points on the order and has none left.
  void usedPoints(const Order& o, std::int64_t pointsUsed) {
    InsertRow(pool(), "user_memberships", {{"user_id", o.UserID}, {"available_points", 0}, {"total_points", pointsUsed}});
    InsertRow(pool(), "point_logs", {{"user_id", o.UserID}, {"change_type", "points_use"}, {"delta", -pointsUsed},
                                     {"balance_after", 0}, {"order_id", o.ID}});
  }
  std::int64_t balanceOf(std::int64_t user) {
    return pool().QueryRow("SELECT balance FROM users WHERE id = ?", {user})->Get<std::int64_t>(0);
  }
  std::int64_t loggedBalance(std::int64_t user) {
    return pool()
        .QueryRow("SELECT CAST(COALESCE(SUM(delta), 0) AS SIGNED) FROM balance_logs WHERE user_id = ?", {user})
        ->Get<std::int64_t>(0);
  }

  std::int64_t product = 0;
};

// {no change, paid upgrade, paid disk} × {instance refund, unsubscription} × {inside the window,
// after it}: a server of A (1000 a month); the upgrade to B (2000) and the disk (600 a month) were
// bought with 20 days left, charged for those days. Inside the window everything paid goes back;
// after it each order gives back what it was paid for the days left (the purchase 1000 × 15 ÷ 30,
// the upgrade 1000 × 15 ÷ 30, the disk 600 × 15 ÷ 30), the same by both routes.
TEST_F(RefundValuesTest, EachOrderIsValuedAtItsOwnPriceByBothRoutes) {
  struct Change {
    const char* label;
    const char* kind;  // empty: none
    std::int64_t perPeriod;
    Json quote;
  };
  const std::vector<Change> changes = {
      {"no change", "", 0, Json()},
      {"paid upgrade", "package_upgrade", 1000,
       Json{{"price_diff_cents", 1000}, {"current_unit_price", 1000}, {"new_unit_price", 2000}}},
      {"paid disk", "disk_addon", 600, Json{{"recurring_amount", 600}, {"size", 6}}},
  };
  struct Window {
    const char* label;
    int purchaseAge, changeAge;
    bool inside;
  };
  const std::vector<Window> windows = {{"inside the window", 1, 0, true}, {"after it", 15, 5, false}};
  for (const Change& c : changes) {
    for (const Window& w : windows) {
      std::optional<std::int64_t> other;  // the other route's total
      for (const bool viaInstance : {true, false}) {
        SCOPED_TRACE(std::string(c.label) + ", " + w.label + (viaInstance ? ", instance refund" : ", unsubscription"));
        const std::int64_t buyer = SeedUser(pool());
        const std::chrono::seconds left = w.inside ? std::chrono::days(29) : std::chrono::days(15);
        const Order p = purchase(buyer, daysAgo(w.purchaseAge));
        const bool upgrade = std::string(c.kind) == "package_upgrade";
        const std::int64_t inst = seedInstance(p, upgrade ? 2000 : 1000, db::Now() + left);
        struct Paid {
          std::int64_t amount, coveredSeconds;
        };
        std::vector<Paid> paid{{1000, kMonthSeconds}};
        if (*c.kind) {
          // Charged for the days the server had left when it was bought, rounded up.
          const std::int64_t covered = left.count() + std::int64_t{w.changeAge} * 86400;
          const std::int64_t charge = (c.perPeriod * covered + kMonthSeconds - 1) / kMonthSeconds;
          paidChange(buyer, inst, c.kind, daysAgo(w.changeAge), charge, c.quote);
          paid.push_back({charge, covered});
        }

        std::int64_t total = 0;
        if (viaInstance) {
          RefundInstance(s, buyer, inst, std::nullopt);
          for (const OrderRefund& r : db::Find<OrderRefund>(pool(), "WHERE user_id = ?", {buyer})) {
            total += r.RefundAmount;
          }
        } else {
          total = UnsubscribeOrder(s, buyer, p.ID)["total_refund"].get<std::int64_t>();
        }
        const auto orders = static_cast<std::int64_t>(paid.size());
        EXPECT_EQ(count("order_refunds", "user_id = " + std::to_string(buyer)), orders);
        std::int64_t whole = 0, fair = 0;
        for (const Paid& x : paid) {
          whole += x.amount;
          fair += x.amount * left.count() / x.coveredSeconds;
        }
        if (w.inside) {
          EXPECT_EQ(total, whole);
        } else {
          EXPECT_LE(total, fair + orders);
          EXPECT_GE(total, fair - orders);
        }
        EXPECT_EQ(balanceOf(buyer), total);
        EXPECT_EQ(balanceOf(buyer), loggedBalance(buyer));
        if (other) EXPECT_LE(std::abs(*other - total), 1);
        other = total;
      }
    }
  }
}

// A server never delivered (manual provisioning still open, or pending; no expiry), given back
// after the full-refund window and with the full refunds used up: all that was paid goes back,
// the points used on it too, the agent's frozen profit is reversed rather than paid out, the
// server's release is queued with the refund, and no full refund is used up.
TEST_F(RefundValuesTest, AnUndeliveredServerComesBackWhole) {
  testsupport::SeedSetting(pool(), "refund.full_refund_limit", 0);
  for (const char* status : {"provisioning", "pending"}) {
    for (const bool viaInstance : {true, false}) {
      SCOPED_TRACE(std::string(status) + (viaInstance ? ", instance refund" : ", unsubscription"));
      const std::int64_t buyer = SeedUser(pool());
      const Order p = purchase(buyer, daysAgo(10), 1000, 200);  // 200 off by 2000 points
      usedPoints(p, 2000);
      const std::int64_t inst = seedInstance(p, 1000, std::nullopt, status);
      const std::int64_t agentUser = seedAgent(0);
      const std::int64_t profit = seedSettlement(p, "agent_profit", agentUser, 80, "frozen", daysAgo(1));

      EXPECT_EQ(PreviewInstanceRefund(s, buyer, inst).RefundAmount, 800);
      if (viaInstance) {
        const RefundInstanceResponse r = RefundInstance(s, buyer, inst, std::nullopt);
        EXPECT_EQ(r.refund.RefundType, "full");
        EXPECT_EQ(r.refund.Reason.value_or(""), std::string(kRefundUndelivered));
      } else {
        EXPECT_EQ(UnsubscribeOrder(s, buyer, p.ID)["refund"]["refund_type"], "full");
      }
      EXPECT_EQ(balanceOf(buyer), 800);
      EXPECT_EQ(balanceOf(buyer), loggedBalance(buyer));
      EXPECT_EQ(points(buyer), 2000);
      EXPECT_EQ(settlement(profit).Status, "reversed");
      EXPECT_EQ(agent(agentUser).AgentBalance, 0);
      EXPECT_TRUE(agentLogs(agentUser).empty());
      EXPECT_EQ(points(agentUser), 0);
      EXPECT_EQ(order(p.ID).Status, "refunded");
      EXPECT_EQ(db::FindByID<Instance>(pool(), inst)->Status, "terminated");
      EXPECT_EQ(count("upstream_action_logs", "instance_id = " + std::to_string(inst)), 1);
      EXPECT_EQ(fullRefundQuotaOf(s, buyer).used, 0);
    }
  }
}

// Sixteen refunds of one undelivered server at once (instance refunds and unsubscriptions of its
// order): exactly one gives it back, once.
TEST_F(RefundValuesTest, ConcurrentRefundsOfAnUndeliveredServerPayOnce) {
  const std::int64_t buyer = SeedUser(pool());
  const Order p = purchase(buyer, daysAgo(10), 1000, 200);
  usedPoints(p, 2000);
  const std::int64_t inst = seedInstance(p, 1000, std::nullopt, "provisioning");
  const std::vector<std::string> out = RunConcurrently(
      16,
      [&](int i) {
        if (i % 2 == 0) {
          RefundInstance(s, buyer, inst, std::nullopt);
        } else {
          UnsubscribeOrder(s, buyer, p.ID);
        }
      },
      failureText);
  EXPECT_EQ(testsupport::Count(out, "ok"), 1);
  EXPECT_EQ(balanceOf(buyer), 800);
  EXPECT_EQ(balanceOf(buyer), loggedBalance(buyer));
  EXPECT_EQ(points(buyer), 2000);
  EXPECT_EQ(count("point_logs", "change_type = 'points_refund'"), 1);
  EXPECT_EQ(count("order_refunds"), 1);
  EXPECT_EQ(count("balance_logs", "delta < 0"), 0);
}

// Limit 1: an order paid by points alone (or a 100 % coupon) given back in full uses the full
// refund, though no cash went back; the next order inside the window is prorated.
TEST_F(RefundValuesTest, AFullRefundWithoutCashCounts) {
  testsupport::SeedSetting(pool(), "refund.full_refund_limit", 1);
  for (const bool byPoints : {true, false}) {
    SCOPED_TRACE(byPoints ? "points" : "100 % coupon");
    const std::int64_t buyer = SeedUser(pool());
    const Order free = purchase(buyer, daysAgo(1), 1000, 1000);
    if (byPoints) usedPoints(free, 10000);
    seedInstance(free, 1000, db::Now() + std::chrono::days(29));
    EXPECT_EQ(UnsubscribeOrder(s, buyer, free.ID)["refund"]["refund_type"], "full");
    if (byPoints) EXPECT_EQ(points(buyer), 10000);
    EXPECT_EQ(fullRefundQuotaOf(s, buyer).used, 1);

    const Order cash = purchase(buyer, daysAgo(1));
    const std::int64_t inst = seedInstance(cash, 1000, db::Now() + std::chrono::days(29));
    EXPECT_EQ(PreviewInstanceRefund(s, buyer, inst).RefundType, "prorated");
    const Json reply = UnsubscribeOrder(s, buyer, cash.ID);
    EXPECT_EQ(reply["refund"]["refund_type"], "prorated");
    EXPECT_LT(reply["total_refund"].get<std::int64_t>(), 1000);
    EXPECT_EQ(balanceOf(buyer), loggedBalance(buyer));
  }
}

// An upgrade or a disk is charged for all the time the server had left; the time after it is paid
// by renewals at the new price. Outside the window, a server of A (1000 a month) changed 29 days
// ago and renewed for 12 months at its new price: the change gives back the unused share of what
// it was charged, up to the expiry its quote saw, by both routes.
TEST_F(RefundValuesTest, AnUpgradeOrDiskGivesBackOnlyTheTimeItWasChargedFor) {
  struct Case {
    const char* label;
    const char* kind;
    std::int64_t charge;     // what the change order was paid
    std::int64_t perPeriod;  // what it added a period
    std::function<Json(db::Time changedAt)> quote;
    std::int64_t due;  // what it holds now
  };
  const std::vector<Case> cases = {
      // 30 days left when upgraded: charged the whole difference, 1 day of it left.
      {"upgrade with a month left", "package_upgrade", 1000, 1000,
       [](db::Time) {
         return Json{{"price_diff_cents", 1000}, {"current_unit_price", 1000}, {"new_unit_price", 2000},
                     {"remaining_seconds", kMonthSeconds}};
       },
       1000 * 1 / 30},
      // 300 prepaid days left when upgraded: charged for all of them, 271 of them left.
      {"upgrade of a prepaid year", "package_upgrade", 10000, 1000,
       [](db::Time) {
         return Json{{"price_diff_cents", 1000}, {"current_unit_price", 1000}, {"new_unit_price", 2000},
                     {"remaining_seconds", 300 * 86400}, {"current_charge", 10000}};
       },
       10000 * 271 / 300},
      // The same charged for one period only (as once quoted): the unused share of that charge,
      // never the difference for the days it was not charged for.
      {"upgrade of a prepaid year charged one period", "package_upgrade", 1000, 1000,
       [](db::Time) {
         return Json{{"price_diff_cents", 1000}, {"current_unit_price", 1000}, {"new_unit_price", 2000},
                     {"remaining_seconds", 300 * 86400}};
       },
       1000 * 271 / 300},
      // A disk added with 300 prepaid days left: charged up to that expiry, 271 days of it left.
      {"disk of a prepaid year", "disk_addon", 6000, 600,
       [](db::Time changedAt) {
         return Json{{"recurring_amount", 600}, {"size", 6}, {"current_charge", 6000},
                     {"charged_until", db::FormatRFC3339(changedAt + std::chrono::days(300))}};
       },
       6000 * 271 / 300},
      // 20 days left when added: charged up to the expiry then, which has passed.
      {"disk with 20 days left", "disk_addon", 400, 600,
       [](db::Time changedAt) {
         return Json{{"recurring_amount", 600}, {"size", 6},
                     {"charged_until", db::FormatRFC3339(changedAt + std::chrono::days(20))}};
       },
       0},
      // A month left when added: 1 day of its charge left.
      {"disk with a month left", "disk_addon", 600, 600,
       [](db::Time changedAt) {
         return Json{{"recurring_amount", 600}, {"size", 6},
                     {"charged_until", db::FormatRFC3339(changedAt + std::chrono::days(30))}};
       },
       600 * 1 / 30},
  };
  for (const Case& c : cases) {
    for (const bool viaInstance : {true, false}) {
      SCOPED_TRACE(std::string(c.label) + (viaInstance ? ", instance refund" : ", unsubscription"));
      const std::int64_t buyer = SeedUser(pool());
      const Order p = purchase(buyer, daysAgo(59));
      const std::int64_t inst = seedInstance(p, 2000, db::Now() + std::chrono::days(1 + 360));
      const db::Time changedAt = daysAgo(29);
      const Order change = paidChange(buyer, inst, c.kind, changedAt, c.charge, c.quote(changedAt));
      const Order renewed = renewal(buyer, inst, changedAt + 1h, 1000 + c.perPeriod, 12);

      const std::int64_t total = refundBy(viaInstance, buyer, p, inst);
      EXPECT_NEAR(refundOf(change), c.due, 1);
      // The year of renewals was all still ahead: it comes back whole; the purchase's last day.
      EXPECT_EQ(refundOf(renewed), renewed.TotalAmount);
      EXPECT_NEAR(refundOf(p), 1000 / 30, 1);
      EXPECT_EQ(total, refundOf(change) + refundOf(renewed) + refundOf(p));
      EXPECT_EQ(balanceOf(buyer), total);
      EXPECT_EQ(balanceOf(buyer), loggedBalance(buyer));
    }
  }
}

// Renewals at different prices: each gives back the time it bought. The purchase (1000) bought
// month 1, R1 (1000) month 2, R2 (2000) month 3; halfway through month 2, 45 days left: R2 its
// whole month (2000), R1 half of its (500), the purchase nothing, by both routes.
TEST_F(RefundValuesTest, RenewalsGiveBackTheTimeEachBought) {
  for (const bool viaInstance : {true, false}) {
    SCOPED_TRACE(viaInstance ? "instance refund" : "unsubscription");
    const std::int64_t buyer = SeedUser(pool());
    const Order p = purchase(buyer, daysAgo(45));
    const std::int64_t inst = seedInstance(p, 1000, db::Now() + std::chrono::days(45));
    const Order r1 = renewal(buyer, inst, daysAgo(40), 1000);
    const Order r2 = renewal(buyer, inst, daysAgo(35), 2000);

    const std::int64_t total = refundBy(viaInstance, buyer, p, inst);
    EXPECT_EQ(refundOf(r2), 2000);
    EXPECT_NEAR(refundOf(r1), 500, 1);
    EXPECT_EQ(refundOf(p), 0);
    EXPECT_NEAR(total, 2500, 1);
    EXPECT_EQ(balanceOf(buyer), total);
    EXPECT_EQ(balanceOf(buyer), loggedBalance(buyer));
  }
}

// A renewal pays its resources for the term it buys, rounded once, so it can be charged less than
// its unit price x cycles: an hourly server sold at 0.10 with a slider add-on of 0.50 per 30 days
// (0.11 an hour, the add-on rounded up to a cent), renewed twice for 36 hours at 3.96 less 0.33.
// With 60 hours left the later renewal gives back all it was charged for its 36 hours and the one
// before it 24 of its 36 hours: no hour is paid back twice. Sixteen refunds at once, by both
// routes: one gives back, once.
TEST_F(RefundValuesTest, ARenewalChargedLessThanItsUnitPriceGivesBackTheTimeItBought) {
  const std::int64_t buyer = SeedUser(pool());
  const Order p = purchase(buyer, daysAgo(5), 11);
  pool().Exec("UPDATE orders SET items_snapshot = ? WHERE id = ?",
              {R"([{"type":"server_purchase","product_id":)" + std::to_string(product) +
                   R"(,"cycle":"hourly","quantity":1,"unit_price_cents":10,"addon_price_cents":1}])",
               p.ID});
  const std::int64_t inst = seedInstance(p, 11, db::Now() + 60h);
  pool().Exec("UPDATE instances SET cycle = 'hourly' WHERE id = ?", {inst});
  const Order earlier = renewal(buyer, inst, daysAgo(4), 11, 36, 33);
  const Order later = renewal(buyer, inst, daysAgo(4) + 1h, 11, 36, 33);

  const std::vector<std::string> out = RunConcurrently(
      16,
      [&](int i) {
        if (i % 2 == 0) {
          RefundInstance(s, buyer, inst, std::nullopt);
        } else {
          UnsubscribeOrder(s, buyer, p.ID);
        }
      },
      failureText);
  EXPECT_EQ(testsupport::Count(out, "ok"), 1);
  EXPECT_EQ(refundOf(later), 363);
  EXPECT_NEAR(refundOf(earlier), 363 * 24 / 36, 1);
  EXPECT_NEAR(refundOf(p), 0, 1);
  for (const Order& o : {p, earlier, later}) EXPECT_EQ(count("order_refunds", "order_id = " + std::to_string(o.ID)), 1);
  EXPECT_NEAR(balanceOf(buyer), 363 + 242, 1);
  EXPECT_EQ(balanceOf(buyer), loggedBalance(buyer));
  EXPECT_EQ(count("balance_logs", "delta < 0"), 0);
}

// A dependent given back in full counts toward the limit only when money went back with it: a
// downgrade paid 0, inside its own window, leaves a prorated unsubscription uncounted; a paid
// upgrade inside its window makes it a full refund, as before. Limit 1.
TEST_F(RefundValuesTest, ADependentsFullRefundCountsOnlyWithMoney) {
  testsupport::SeedSetting(pool(), "refund.full_refund_limit", 1);
  struct Case {
    const char* label;
    std::int64_t paid;
    Json quote;
    std::int64_t used;
  };
  const std::vector<Case> cases = {
      {"0-paid downgrade", 0, Json{{"price_diff_cents", -500}, {"current_unit_price", 1000}, {"new_unit_price", 500}},
       0},
      {"paid upgrade", 500,
       Json{{"price_diff_cents", 1000}, {"current_unit_price", 1000}, {"new_unit_price", 2000},
            {"remaining_seconds", 15 * 86400}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::int64_t buyer = SeedUser(pool());
    const Order p = purchase(buyer, daysAgo(15));
    const std::int64_t inst = seedInstance(p, 1000, db::Now() + std::chrono::days(15));
    const Order change = paidChange(buyer, inst, "package_upgrade", db::Now() - 1h, c.paid, c.quote);
    const Json reply = UnsubscribeOrder(s, buyer, p.ID);
    EXPECT_EQ(reply["refund"]["refund_type"], "prorated");
    EXPECT_EQ(db::Find<OrderRefund>(pool(), "WHERE order_id = ?", {change.ID}).front().RefundType, "full");
    EXPECT_EQ(fullRefundQuotaOf(s, buyer).used, c.used);

    const Order next = purchase(buyer, daysAgo(1));
    seedInstance(next, 1000, db::Now() + std::chrono::days(29));
    EXPECT_EQ(UnsubscribeOrder(s, buyer, next.ID)["refund"]["refund_type"], c.used == 0 ? "full" : "prorated");
  }
}

// A server still "provisioning" that the upstream may already run (it has an upstream id, or a
// create was sent without its answer) may have been used: outside the window with no full
// refund left it is not given back whole; inside the window it uses a full refund.
TEST_F(RefundValuesTest, AServerTheUpstreamMayHoldIsNotUndelivered) {
  testsupport::SeedSetting(pool(), "refund.full_refund_limit", 1);
  struct Case {
    const char* label;
    Json upstream;
    std::optional<std::int64_t> upstreamID;
  };
  const std::vector<Case> cases = {
      {"upstream id", Json::object(), 9001},
      {"create sent", Json{{"dcim_create_sent", {{"sent_at", db::FormatRFC3339(db::Now())}}}}, std::nullopt},
  };
  for (const Case& c : cases) {
    for (const bool viaInstance : {true, false}) {
      SCOPED_TRACE(std::string(c.label) + (viaInstance ? ", instance refund" : ", unsubscription"));
      const std::int64_t buyer = SeedUser(pool());
      // The limit is used up.
      const Order used = purchase(buyer, daysAgo(1));
      seedInstance(used, 1000, db::Now() + std::chrono::days(29));
      UnsubscribeOrder(s, buyer, used.ID);
      ASSERT_EQ(fullRefundQuotaOf(s, buyer).used, 1);

      const Order p = purchase(buyer, daysAgo(10));
      const std::int64_t inst = seedInstance(p, 1000, std::nullopt, "provisioning", c.upstream, c.upstreamID);
      EXPECT_NE(PreviewInstanceRefund(s, buyer, inst).RefundType, "full");
      const std::int64_t before = balanceOf(buyer);
      refundBy(viaInstance, buyer, p, inst);
      EXPECT_NE(db::Find<OrderRefund>(pool(), "WHERE order_id = ?", {p.ID}).front().RefundType, "full");
      EXPECT_EQ(refundOf(p), 0);
      EXPECT_EQ(balanceOf(buyer), before);
      EXPECT_EQ(balanceOf(buyer), loggedBalance(buyer));
    }
  }
}

}  // namespace
}  // namespace orv::commerce::testing
