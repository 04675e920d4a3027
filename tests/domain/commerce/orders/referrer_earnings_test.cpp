// What the referrer of a checkout earns is decided when the order is paid: an agent's profit while
// the referrer is an active agent, else the member commission. Activation and the payout keep to
// that decision when the referrer's agent status changes in between (an agent under review by
// then is paid after the approval).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/record.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/orders/checkout_fixture.h"
#include "domain/commerce/orders/settlement_release.h"
#include "domain/commerce/orders/settlements.h"

namespace orv::commerce {
namespace {

using testing::CheckoutTest;
using testing::Reply;
using testsupport::InsertRow;
using testsupport::SeedUser;

class ReferrerEarningsTest : public CheckoutTest {
 protected:
  // What the provisioning task does when the order's instance becomes active.
  void Activate(std::int64_t orderID) {
    db::Handle(pool()).Transaction([&](db::Handle tx) {
      const Service txs = service_->withDB(tx);
      CreateMemberCommissionSettlementForOrder(txs, orderID);
      FreezeOrderSettlements(txs, orderID);
    });
  }
  std::int64_t Scalar(const std::string& sql, const db::Params& params) {
    return pool().QueryRow(sql, params)->Get<std::int64_t>(0);
  }
};

TEST_F(ReferrerEarningsTest, OneEarningPerOrderDecidedAtPayment) {
  struct Case {
    std::string atPayment, atActivation;
    std::string earning;  // settlement type
    std::int64_t delta;   // cents earned
  };
  // A 100.00 order; the tier's cost is 80 %, the referrer's member level pays 10 %.
  const std::vector<Case> cases = {
      {"active", "active", "agent_profit", 2000},
      {"active", "pending", "agent_profit", 2000},
      {"pending", "active", "member_commission", 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.atPayment + "/" + c.atActivation);
    const std::int64_t tier = InsertRow(pool(), "agent_tiers",
                                        {{"name", "T"}, {"code", "t" + c.atPayment + c.atActivation}, {"cost_rate", 8000}});
    const std::int64_t level = InsertRow(pool(), "member_levels",
                                         {{"name", "L" + c.atPayment + c.atActivation}, {"level", 9}, {"commission_rate", 1000}});
    const std::int64_t referrer = SeedUser(pool());
    InsertRow(pool(), "user_agents", {{"user_id", referrer}, {"status", c.atPayment}, {"agent_tier_id", tier}});
    testing::SeedMembership(pool(), referrer, 0, level);
    const std::int64_t buyer = Buyer(100000, {{"bound_agent_id", referrer}});

    Reply r = PostCheckout(buyer, {{"cart_item_ids", {Line(buyer, Product(10000, -1))}}});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::int64_t orderID = r.data()["order_id"].get<std::int64_t>();
    db::Handle(pool()).Exec("UPDATE user_agents SET status = ? WHERE user_id = ?", {c.atActivation, referrer});
    Activate(orderID);
    Activate(orderID);  // a second activation step of a two-unit order adds nothing either
    if (c.atActivation == "pending") {
      // An agent under review is paid nothing: the earning waits for the approval.
      ASSERT_EQ(SettleOrder(*service_, orderID, true), 0);
      EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_logs WHERE user_id = ?", {referrer}), 0);
      EXPECT_EQ(Scalar("SELECT agent_balance FROM user_agents WHERE user_id = ?", {referrer}), 0);
      db::Handle(pool()).Exec("UPDATE user_agents SET status = 'active' WHERE user_id = ?", {referrer});
    }
    ASSERT_EQ(SettleOrder(*service_, orderID, true), 1);

    auto rows = db::Find<AgentSettlement>(pool(), "WHERE order_id = ?", {orderID});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].SettlementType, c.earning);
    EXPECT_EQ(rows[0].UserID, referrer);
    EXPECT_EQ(rows[0].DeltaAmount, c.delta);
    EXPECT_EQ(rows[0].Status, "settled");

    // Paid out exactly that: the points, and for an agent's profit also the balance.
    EXPECT_EQ(Scalar("SELECT CAST(COALESCE(SUM(delta), 0) AS SIGNED) FROM point_logs WHERE user_id = ?", {referrer}),
              c.delta * 10);
    const std::int64_t balance = Scalar("SELECT agent_balance FROM user_agents WHERE user_id = ?", {referrer});
    EXPECT_EQ(balance, c.earning == "agent_profit" ? c.delta : 0);
  }
}

}  // namespace
}  // namespace orv::commerce
