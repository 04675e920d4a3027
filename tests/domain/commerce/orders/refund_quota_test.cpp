// The full-refund quota counts unsubscriptions, not refund rows: a purchase given back with the
// renewals and upgrades of its server is one full refund, in the refund decision, the customer's
// views and the administrators' user detail alike, and sixteen unsubscriptions at the edge of the
// quota take what is left exactly once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "db/record.h"
#include "domain/commerce/admin/user_detail.h"
#include "domain/commerce/orders/refund_policy.h"
#include "domain/commerce/orders/refunds.h"
#include "domain/commerce/orders/service_orders.h"
#include "domain/commerce/orders/settlement_fixture.h"
#include "support/concurrent.h"

namespace orv::commerce::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::RunConcurrently;

class RefundQuotaTest : public SettlementFixture {
 protected:
  void SetUp() override {
    SettlementFixture::SetUp();
    product = testsupport::SeedProduct(pool(), {{"stock", 100}, {"stock_policy", "tracked"}}, "").product_id;
    buyer = SeedUser(pool());
  }

  // A server bought `daysAgo` days ago at 3000 with an instance of 15 days left, and
  // `dependents` paid orders that changed it (a renewal and an upgrade), each of 1000.
  struct Bought {
    Order purchase;
    std::int64_t instance = 0;
    std::vector<std::int64_t> dependents;
  };
  Bought buy(int ago, int dependents, int instances = 1) {
    Bought b;
    b.purchase = seedOrder(buyer, daysAgo(ago), "paid", 3000 * instances);
    pool().Exec("UPDATE orders SET items_snapshot = ? WHERE id = ?",
                {R"([{"type":"server_purchase"}])", b.purchase.ID});
    for (int i = 0; i < instances; ++i) {
      b.instance = InsertRow(pool(), "instances",
                             {{"user_id", buyer}, {"order_id", b.purchase.ID}, {"product_id", product},
                              {"unit_price", 3000}, {"cycle", "monthly"}, {"status", "active"},
                              {"upstream_payload", "{}"}, {"expires_at", db::Now() + std::chrono::days(15) + 30s}});
    }
    const char* kinds[] = {"renewal", "package_upgrade"};
    for (int i = 0; i < dependents; ++i) {
      Order dep = seedOrder(buyer, daysAgo(ago), "paid", 1000);
      pool().Exec("UPDATE orders SET items_snapshot = ? WHERE id = ?",
                  {std::string(R"([{"type":")") + kinds[i % 2] + R"(","instance_id":)" + std::to_string(b.instance) +
                       "}]",
                   dep.ID});
      b.dependents.push_back(dep.ID);
    }
    return b;
  }
  std::int64_t balance() {
    return pool().QueryRow("SELECT balance FROM users WHERE id = ?", {buyer})->Get<std::int64_t>(0);
  }
  std::int64_t loggedBalance() {
    return pool()
        .QueryRow("SELECT CAST(COALESCE(SUM(delta), 0) AS SIGNED) FROM balance_logs WHERE user_id = ?", {buyer})
        ->Get<std::int64_t>(0);
  }
  // The count as every reader shows it: the refund's own, the service-order view, the admin detail.
  void expectUsed(std::int64_t used, std::int64_t limit) {
    EXPECT_EQ(fullRefundQuotaOf(s, buyer).used, used);
    const Json view = ListServiceOrders(s, buyer).front()["refund_policy"];
    EXPECT_EQ(view["full_refund_used"], used);
    EXPECT_EQ(view["full_refund_limit"], limit);
    const Json detail = AdminGetUser(s, buyer, "super_admin")["refund_quota"];
    EXPECT_EQ(detail["used"], used);
    EXPECT_EQ(detail["remaining"], std::max<std::int64_t>(limit - used, 0));
  }

  std::int64_t product = 0;
  std::int64_t buyer = 0;
};

// Limit 2. An unsubscription that gives back a purchase with its renewal and upgrade (three full
// rows) uses one full refund: the next in-window unsubscription is full too, and only the third
// finds the quota used up. An instance refund that takes a dependent along is one as well.
TEST_F(RefundQuotaTest, AnUnsubscriptionWithItsDependentsIsOneFullRefund) {
  testsupport::SeedSetting(pool(), "refund.full_refund_limit", 2);
  const Bought first = buy(1, 2);
  const Bought second = buy(1, 1, 2);  // two servers: refunded one by one, the upgrade with the last
  const Bought third = buy(1, 0);

  const Json reply = UnsubscribeOrder(s, buyer, first.purchase.ID);
  ASSERT_EQ(reply["refunds"].size(), 3u);
  for (const Json& r : reply["refunds"]) EXPECT_EQ(r["refund_type"], "full");
  expectUsed(1, 2);

  // One server of the second order, with the upgrade of that server: one more, the last.
  const RefundInstanceResponse r = RefundInstance(s, buyer, second.instance, std::nullopt);
  EXPECT_EQ(r.refund.RefundType, "full");
  EXPECT_EQ(count("order_refunds", "order_id = " + std::to_string(second.dependents.front()) +
                                       " AND refund_type = 'full'"),
            1);
  expectUsed(2, 2);

  EXPECT_EQ(PreviewInstanceRefund(s, buyer, third.instance).RefundType, "prorated");
  EXPECT_EQ(UnsubscribeOrder(s, buyer, third.purchase.ID)["refund"]["refund_type"], "prorated");
  expectUsed(2, 2);
  EXPECT_EQ(balance(), loggedBalance());
}

// A quota reset starts the count again: an unsubscription (three rows) written before it is not
// counted, the next one counts once.
TEST_F(RefundQuotaTest, AResetStartsTheCountAgain) {
  testsupport::SeedSetting(pool(), "refund.full_refund_limit", 1);
  UnsubscribeOrder(s, buyer, buy(1, 2).purchase.ID);
  expectUsed(1, 1);
  pool().Exec("UPDATE order_refunds SET created_at = ? WHERE user_id = ?", {db::Now() - 2h, buyer});
  pool().Exec("UPDATE users SET full_refund_quota_reset_at = ? WHERE id = ?", {db::Now() - 1h, buyer});
  expectUsed(0, 1);
  EXPECT_EQ(UnsubscribeOrder(s, buyer, buy(1, 1).purchase.ID)["refund"]["refund_type"], "full");
  expectUsed(1, 1);
}

// Sixteen unsubscriptions of one customer at once, each with a dependent, one full refund left
// (limit 2, one used by an earlier unsubscription of three rows): exactly one is full (with its
// dependent), fifteen prorated, every order refunded once, the balance what its logs add up to.
TEST_F(RefundQuotaTest, SixteenUnsubscriptionsAtTheEdgeTakeTheLastFullRefundOnce) {
  testsupport::SeedSetting(pool(), "refund.full_refund_limit", 2);
  UnsubscribeOrder(s, buyer, buy(1, 2).purchase.ID);
  const std::int64_t before = balance();
  std::vector<Bought> bought;
  for (int i = 0; i < 16; ++i) bought.push_back(buy(1, 1));

  const std::vector<std::string> out = RunConcurrently(
      16, [&](int i) { UnsubscribeOrder(s, buyer, bought[static_cast<std::size_t>(i)].purchase.ID); }, failureText);
  EXPECT_EQ(testsupport::Count(out, "ok"), 16);

  std::int64_t fullActs = 0, paid = 0;
  for (const Bought& b : bought) {
    const std::vector<OrderRefund> own = db::Find<OrderRefund>(pool(), "WHERE order_id = ?", {b.purchase.ID});
    const std::vector<OrderRefund> dep = db::Find<OrderRefund>(pool(), "WHERE order_id = ?", {b.dependents.front()});
    ASSERT_EQ(own.size(), 1u);
    ASSERT_EQ(dep.size(), 1u);
    EXPECT_EQ(own.front().RefundType, dep.front().RefundType);  // one act, weighed alike
    if (own.front().RefundType == "full") ++fullActs;
    paid += own.front().RefundAmount + dep.front().RefundAmount;
  }
  EXPECT_EQ(fullActs, 1);
  EXPECT_EQ(count("order_refunds", "refund_type = 'prorated'"), 30);
  EXPECT_EQ(balance() - before, paid);
  EXPECT_EQ(balance(), loggedBalance());
  EXPECT_EQ(count("balance_logs", "user_id = " + std::to_string(buyer)), 3 + 32);
  expectUsed(2, 2);
}

}  // namespace
}  // namespace orv::commerce::testing
