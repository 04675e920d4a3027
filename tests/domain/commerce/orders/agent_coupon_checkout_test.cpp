// Agent coupons from creation to checkout: the percent value is the percent taken off, a coupon
// that sells below the agent's cost needs the minimum agent balance to be created, and an order
// that uses it settles with the issuing agent whoever the buyer is bound to, the subsidy frozen
// from the issuer's balance or the order refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/record.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/membership/member_coupons.h"
#include "domain/commerce/orders/checkout_fixture.h"

namespace orv::commerce {
namespace {

using testing::CheckoutTest;
using testing::Reply;
using testsupport::InsertRow;
using testsupport::SeedUser;

// Creates percent coupons as agents of differing balance, checks out with them as buyers of
// differing binding, and compares the reply, the settlement and both balances with amounts worked
// out from the constants here. One test covers the grid of values, balances and bindings. The
// other drains the issuer after the coupon exists, so that the check at checkout is reached
// separately from the one at creation.
constexpr std::int64_t kCostRate = 5000;
constexpr std::int64_t kMinimumBalance = 12800;  // the setting's fallback
// Amounts are in cents and the cost rate is in hundredths of a percent, so the agent's cost of one
// product is 10000 * 5000 / 10000 = 5000.
constexpr std::int64_t kPrice = 10000;

class AgentCouponCheckoutTest : public CheckoutTest {
 protected:
  // An active agent of a tier with cost rate 50 %, holding `balance`.
  std::int64_t Agent(std::int64_t balance) {
    const std::int64_t user = SeedUser(pool());
    // The tier code contains the user id, so a test can create several agents without repeating a
    // code.
    const std::int64_t tier = InsertRow(pool(), "agent_tiers",
                                        {{"name", "T"}, {"code", "t" + std::to_string(user)}, {"cost_rate", kCostRate}});
    InsertRow(pool(), "user_agents",
              {{"user_id", user}, {"status", "active"}, {"agent_tier_id", tier}, {"agent_balance", balance}});
    return user;
  }
  // Turns the outcome into one string, "ok" or the status and message, so that success and refusal
  // are compared in the same way. Ten uses leave room for the checkouts made with one coupon.
  std::string Create(std::int64_t agent, const std::string& code, std::int64_t value) {
    PromotionCouponCreateRequest r;
    r.Code = code;
    r.Type = "percent";
    r.Value = value;
    r.MaxUses = 10;
    try {
      CreatePromotionCoupon(*service_, agent, r);
      return "ok";
    } catch (...) {
      return testing::outcomeText(std::current_exception());
    }
  }
  // Reads the row afresh on each call. The result is dereferenced unchecked, so the user must come
  // from `Agent`.
  UserAgent AgentRow(std::int64_t agent) { return *db::FindOne<UserAgent>(pool(), "WHERE user_id = ?", {agent}); }
  std::int64_t OrdersOf(std::int64_t buyer) {
    return pool().QueryRow("SELECT COUNT(*) FROM orders WHERE user_id = ?", {buyer})->Get<std::int64_t>(0);
  }
};

enum class Binding { Unbound, Issuer, OtherAgent };

TEST_F(AgentCouponCheckoutTest, ValueIsPercentOffAndTheIssuerPaysWhatSellsBelowCost) {
  int n = 0;
  // 30 sells above the agent's cost, 50 exactly at cost, 51 just below it, and 100 gives the
  // product away.
  for (std::int64_t value : {30, 50, 51, 100}) {
    for (std::int64_t balance : {std::int64_t{0}, kMinimumBalance}) {
      // A subsidy is needed when the buyer pays less than the cost rate. At 50 the sides are 5000
      // and 5000, so none is needed; at 51 they are 4900 and 5000, so the issuer must hold the
      // minimum balance.
      const bool subsidy = (100 - value) * 100 < kCostRate;
      const std::string code = "AGC" + std::to_string(++n);
      SCOPED_TRACE("value " + std::to_string(value) + ", balance " + std::to_string(balance));
      const std::int64_t issuer = Agent(balance);
      const std::string created = Create(issuer, code, value);
      if (subsidy && balance < kMinimumBalance) {
        EXPECT_EQ(created, "400 代理余额不足，创建补贴折扣券至少需要保留 ¥128.00");
        continue;
      }
      ASSERT_EQ(created, "ok");

      for (Binding binding : {Binding::Unbound, Binding::Issuer, Binding::OtherAgent}) {
        SCOPED_TRACE("binding " + std::to_string(static_cast<int>(binding)));
        // Taken again for each binding, because an earlier checkout in this loop may already have
        // frozen part of the balance.
        const UserAgent before = AgentRow(issuer);
        std::optional<std::int64_t> bound;
        if (binding == Binding::Issuer) bound = issuer;
        // This agent holds plenty of balance, so the refusal can come from the binding and not
        // from a lack of funds.
        if (binding == Binding::OtherAgent) bound = Agent(kMinimumBalance);
        const std::int64_t buyer = bound ? Buyer(100000, {{"bound_agent_id", *bound}}) : Buyer(100000);
        Reply r = PostCheckout(buyer, {{"cart_item_ids", {Line(buyer, Product(kPrice, -1))}}, {"coupon_code", code}});

        if (binding == Binding::OtherAgent) {
          EXPECT_EQ(std::to_string(r.status) + " " + r.detail(), "400 该优惠券不属于您绑定的代理");
          EXPECT_EQ(OrdersOf(buyer), 0);
          EXPECT_EQ(Balance(buyer), 100000);
          EXPECT_EQ(AgentRow(issuer).AgentBalance, before.AgentBalance);
          continue;
        }
        ASSERT_EQ(r.status, 200) << r.body;
        // At 51 the discount is 5100, the buyer pays 4900 and the delta is 4900 - 5000 = -100. At
        // 30 the buyer pays 7000 and the delta is 2000.
        const std::int64_t discount = kPrice * value / 100;
        const std::int64_t paid = kPrice - discount;
        const std::int64_t delta = paid - kPrice * kCostRate / 10000;
        EXPECT_EQ(r.data()["coupon_discount_amount"], discount);
        EXPECT_EQ(r.data()["paid_amount"], paid);
        EXPECT_EQ(Balance(buyer), 100000 - paid);

        auto rows = db::Find<AgentSettlement>(pool(), "WHERE customer_user_id = ?", {buyer});
        ASSERT_EQ(rows.size(), 1u) << "a discount nobody is charged for";
        EXPECT_EQ(rows[0].UserID, issuer);
        // A delta of exactly 0, as with value 50, is recorded as a profit and not as a subsidy.
        EXPECT_EQ(rows[0].SettlementType, delta < 0 ? "agent_subsidy" : "agent_profit");
        EXPECT_EQ(rows[0].CustomerPayAmount, paid);
        EXPECT_EQ(rows[0].AgentCostAmount, 5000);
        EXPECT_EQ(rows[0].DeltaAmount, delta);
        const auto order = *db::FindOne<Order>(pool(), "WHERE user_id = ?", {buyer});
        EXPECT_EQ(order.AgentID, issuer);
        EXPECT_EQ(order.AgentDeltaAmount, delta);

        // A subsidy moves from the available to the frozen balance, leaving their sum unchanged. A
        // profit moves nothing at checkout. At 100 each order freezes 5000, so two orders leave
        // 2800 of the 12800.
        const std::int64_t frozen = delta < 0 ? -delta : 0;
        const UserAgent after = AgentRow(issuer);
        EXPECT_EQ(after.AgentBalance, before.AgentBalance - frozen);
        EXPECT_EQ(after.AgentFrozenBalance, before.AgentFrozenBalance + frozen);
      }
    }
  }
}

TEST_F(AgentCouponCheckoutTest, IssuerShortOfTheSubsidyRefusesTheOrderWhoeverTheBuyerIs) {
  const std::int64_t issuer = Agent(kMinimumBalance);
  ASSERT_EQ(Create(issuer, "AGCSHORT", 51), "ok");
  // The balance went elsewhere after the coupon was made: 50 cents, the subsidy is 100.
  db::Handle(pool()).Exec("UPDATE user_agents SET agent_balance = 50 WHERE user_id = ?", {issuer});
  // Both an unbound buyer and one bound to the issuer are refused, since the issuer pays the
  // subsidy in either case.
  for (bool boundToIssuer : {false, true}) {
    const std::int64_t buyer = boundToIssuer ? Buyer(100000, {{"bound_agent_id", issuer}}) : Buyer(100000);
    Reply r = PostCheckout(buyer, {{"cart_item_ids", {Line(buyer, Product(kPrice, -1))}}, {"coupon_code", "AGCSHORT"}});
    EXPECT_EQ(std::to_string(r.status) + " " + r.detail(), "400 代理可用余额不足，无法补贴该订单") << boundToIssuer;
    EXPECT_EQ(OrdersOf(buyer), 0);
    EXPECT_EQ(Balance(buyer), 100000);
  }
  // The refusal must leave no trace: no settlement, no agent balance entry and no use counted
  // against the coupon.
  EXPECT_EQ(Count("agent_settlements") + Count("agent_balance_logs") + Count("promo_code_usages"), 0);
  EXPECT_EQ(AgentRow(issuer).AgentBalance, 50);
  EXPECT_EQ(AgentRow(issuer).AgentFrozenBalance, 0);
}

}  // namespace
}  // namespace orv::commerce
