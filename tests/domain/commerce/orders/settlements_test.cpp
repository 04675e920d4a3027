// Agent settlements, subsidies and member commissions against a real database: the arithmetic,
// who earns and who does not, the frozen subsidy, the order's affiliate code, and concurrent
// orders of one agent's customers and concurrent commission writers of one order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/handle.h"
#include "db/record.h"
#include "domain/commerce/orders/settlements.h"
#include "domain/commerce/orders/coupon_fixture.h"
#include "support/concurrent.h"
#include "support/db_fixture.h"
#include "support/seed.h"

namespace orv::commerce {
namespace {

using testing::SeedMembership;
using testsupport::InsertRow;
using testsupport::RunConcurrently;
using testsupport::SeedUser;

// "<status> <detail>" of an HTTPError, else the exception's text.
std::string refusalText(const std::exception_ptr& e) {
  // This text serves both the catch block below and RunConcurrently as its formatter, so refusals
  // compare against the same "400 ..." strings in either place.
  if (auto http = FindHTTPError(e)) return std::to_string(http->Status) + " " + http->Error();
  return testsupport::DescribeException(e);
}

// The seeders insert rows straight into the tables and the readers fetch them again, so the checks
// look at what was stored and not just at what the calls returned.
class SettlementsTest : public testsupport::DatabaseTest {
 protected:
  // This initialiser runs when gtest constructs the fixture, before SetUp, so pool() must already
  // be usable then. The tests that need a transaction derive a second service from this one with
  // withDB.
  Service s = NewService(pool(), redis::Client(), nullptr);

  // Tier codes are unique, so each seeded tier gets its own.
  std::int64_t seedTier(std::int64_t costRate) {
    // The counter lives as long as the process and is not reset by TruncateAll, so the codes run
    // t1, t2 and so on across all tests.
    static int seeded = 0;
    return InsertRow(pool(), "agent_tiers",
                     {{"name", "T"}, {"code", "t" + std::to_string(++seeded)}, {"cost_rate", costRate}});
  }
  // An agent user with its agent row; returns the user id.
  std::int64_t seedAgent(std::string status, std::optional<std::int64_t> tier, std::int64_t balance = 0) {
    const std::int64_t user = SeedUser(pool(), {{"invite_code", " ag7x "}});
    testsupport::Fields f{{"user_id", user}, {"status", status}, {"agent_balance", balance}};
    // Without a tier the column is left out of the insert, and the row takes the column's default.
    if (tier) f.emplace_back("agent_tier_id", *tier);
    InsertRow(pool(), "user_agents", f);
    return user;
  }
  Order seedOrder(std::int64_t buyer, std::int64_t total, std::int64_t discount = 0, std::string status = "paid") {
    // Like the tier counter, this one runs on across tests, so an order number does not repeat
    // within one process.
    static int n = 0;
    const std::string no = "ORD" + std::to_string(++n);
    const std::int64_t id = InsertRow(pool(), "orders",
                                      {{"user_id", buyer},
                                       {"out_order_no", no},
                                       {"status", status},
                                       {"total_amount", total},
                                       {"discount_amount", discount}});
    // The order is read back so that it carries its id and the defaults the database filled in.
    // Dereferencing is fine here because the row was inserted just above.
    return *db::FindByID<Order>(pool(), id);
  }
  // The result is dereferenced unchecked, so the agent row must exist when this is called.
  UserAgent agentRow(std::int64_t user) { return *db::FindOne<UserAgent>(pool(), "WHERE user_id = ?", {user}); }
  // Ordering by id gives insertion order, which the indexed checks on rows and logs rely on.
  std::vector<AgentSettlement> settlements() { return db::Find<AgentSettlement>(pool(), "ORDER BY id"); }
  std::vector<AgentBalanceLog> balanceLogs() { return db::Find<AgentBalanceLog>(pool(), "ORDER BY id"); }

  // What checkout does for a paid order: the settlement, then the subsidy freeze on its result.
  void settle(const Service& txs, Order& order, std::int64_t pay) {
    // The calculation writes the agent and the delta into order, and the freeze works from those
    // fields. Both calls therefore need the same object, in this order. For a profit the second
    // call changes no balance.
    calculateOrderSettlement(txs, order, order.UserID, pay);
    freezeAgentSubsidyForOrder(txs, order);
  }
};

TEST(AgentSettlementSnapshotTest, CostIsTheTierRateOfTheListTotal) {
  struct Case {
    std::int64_t standard, pay, rate, cost, delta, points;
    std::string type;
  };
  // Rates are in ten-thousandths: 10000 x 8000 / 10000 = 8000 is the cost, and pay minus cost is
  // the delta. A positive delta earns ten points per cent, a negative one none. A delta of 0
  // counts as a profit. In the last row 33.33 is cut to 33, which leaves 67 cents and 670 points.
  const std::vector<Case> cases = {
      {10000, 9000, 8000, 8000, 1000, 10000, "agent_profit"},
      {10000, 7000, 8000, 8000, -1000, 0, "agent_subsidy"},
      {10000, 8000, 8000, 8000, 0, 0, "agent_profit"},
      {100, 100, 3333, 33, 67, 670, "agent_profit"},
  };
  for (const auto& c : cases) {
    agentSettlementCalc got = agentSettlementSnapshot(c.standard, c.pay, c.rate);
    EXPECT_EQ(got.costRate, c.rate);
    EXPECT_EQ(got.costAmount, c.cost) << c.standard << "/" << c.pay;
    EXPECT_EQ(got.deltaAmount, c.delta) << c.standard << "/" << c.pay;
    EXPECT_EQ(got.pointsAmount, c.points) << c.standard << "/" << c.pay;
    EXPECT_EQ(got.settlementType, c.type) << c.standard << "/" << c.pay;
  }
}

TEST_F(SettlementsTest, ProfitIsRecordedOnTheOrderTheSettlementAndTheAgent) {
  const std::int64_t tier = seedTier(8000);
  // An agent with the status "observing" still earns; the statuses that do not are listed in a
  // later test.
  const std::int64_t agent = seedAgent("observing", tier);
  const std::int64_t buyer = SeedUser(pool(), {{"bound_agent_id", agent}});
  Order order = seedOrder(buyer, 10000);
  // The amount paid is passed in separately. The order row itself has a discount of 0, so the 9000
  // in the settlement comes from this argument.
  settle(s, order, 9000);

  EXPECT_EQ(order.AgentID, agent);  // the caller's copy follows the database
  EXPECT_EQ(order.AgentDeltaAmount, 1000);
  Order stored = *db::FindByID<Order>(pool(), order.ID);
  EXPECT_EQ(stored.AgentID, agent);
  EXPECT_EQ(stored.AgentTierID, tier);
  EXPECT_EQ(stored.AgentCostRate, 8000);
  EXPECT_EQ(stored.AgentCostAmount, 8000);
  EXPECT_EQ(stored.AgentDeltaAmount, 1000);
  EXPECT_EQ(stored.SettlementStatus, "pending");

  auto rows = settlements();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].OrderID, order.ID);
  EXPECT_EQ(rows[0].OrderNo, order.OutOrderNo);
  EXPECT_EQ(rows[0].SettlementType, "agent_profit");
  EXPECT_EQ(rows[0].UserID, agent);
  EXPECT_EQ(rows[0].CustomerUserID, buyer);
  EXPECT_EQ(rows[0].AgentTierID, tier);
  EXPECT_EQ(rows[0].StandardAmount, 10000);
  EXPECT_EQ(rows[0].CustomerPayAmount, 9000);
  EXPECT_EQ(rows[0].AgentCostAmount, 8000);
  EXPECT_EQ(rows[0].DeltaAmount, 1000);
  EXPECT_EQ(rows[0].PointsAmount, 10000);
  // A commission rate belongs to member commissions and stays null on an agent row.
  EXPECT_EQ(rows[0].CommissionRate, std::nullopt);
  EXPECT_EQ(rows[0].Status, "pending");

  UserAgent a = agentRow(agent);
  // Sales count the list total of 10000, not the 9000 the customer paid.
  EXPECT_EQ(a.TotalSales, 10000);
  EXPECT_EQ(a.TotalProfit, 1000);
  EXPECT_EQ(a.TotalSubsidy, 0);
  EXPECT_EQ(a.AgentBalance, 0);  // profit reaches the balance only when settled
  EXPECT_TRUE(balanceLogs().empty());
}

TEST_F(SettlementsTest, SubsidyIsFrozenFromTheAgentsBalance) {
  // The cost of 8000 less the payment of 7000 needs a subsidy of 1000, so 500 of the 1500 stays
  // available.
  const std::int64_t agent = seedAgent("active", seedTier(8000), 1500);
  const std::int64_t buyer = SeedUser(pool(), {{"bound_agent_id", agent}});
  Order order = seedOrder(buyer, 10000);
  settle(s, order, 7000);

  auto rows = settlements();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].SettlementType, "agent_subsidy");
  // The settlement keeps the subsidy as a negative delta, while the agent's TotalSubsidy and the
  // frozen balance grow by the positive amount.
  EXPECT_EQ(rows[0].DeltaAmount, -1000);
  EXPECT_EQ(rows[0].PointsAmount, 0);
  UserAgent a = agentRow(agent);
  EXPECT_EQ(a.AgentBalance, 500);
  EXPECT_EQ(a.AgentFrozenBalance, 1000);
  EXPECT_EQ(a.TotalSubsidy, 1000);
  auto logs = balanceLogs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].UserID, agent);
  EXPECT_EQ(logs[0].ChangeType, "subsidy_freeze");
  EXPECT_EQ(logs[0].Delta, -1000);
  // The log row records both balances as they stand after the move: 1500 - 1000 = 500 available
  // and 0 + 1000 frozen.
  EXPECT_EQ(logs[0].BalanceAfter, 500);
  EXPECT_EQ(logs[0].FrozenBalanceAfter, 1000);
  EXPECT_EQ(logs[0].OrderID, order.ID);
  EXPECT_EQ(logs[0].RefNo, order.OutOrderNo);
  EXPECT_EQ(logs[0].Remark, "订单 " + order.OutOrderNo + " 冻结代理补贴 1000 分");
  EXPECT_EQ(logs[0].OperatorID, std::nullopt);
}

TEST_F(SettlementsTest, SubsidyRefusalsUndoTheWholePayment) {
  struct Case {
    std::string name;
    std::int64_t balance;
    bool dropAgentRow;
    std::string refusal;
  };
  // Each order needs a subsidy of 1000. The first agent has only 500; the second has enough, but
  // its row is deleted before the freeze.
  const std::vector<Case> cases = {
      {"balance short", 500, false, "400 代理可用余额不足，无法补贴该订单"},
      {"agent row gone", 5000, true, "400 代理身份不存在，无法冻结补贴"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one test body and gtest runs SetUp only once for it, so the tables are
    // emptied by hand. Otherwise the checks for empty tables would see earlier rows.
    testsupport::TestDatabase::Get().TruncateAll();
    const std::int64_t agent = seedAgent("active", seedTier(8000), c.balance);
    Order order = seedOrder(SeedUser(pool(), {{"bound_agent_id", agent}}), 10000);
    std::string got = "ok";
    try {
      // An exception leaving the lambda rolls the transaction back. The service must be bound to
      // tx, or its writes would go through the pool and survive the refusal.
      db::Handle(pool()).Transaction([&](db::Handle tx) {
        const Service txs = s.withDB(tx);
        calculateOrderSettlement(txs, order, order.UserID, 7000);
        // Deleting between the two calls lets the calculation find the agent and the freeze miss
        // it. The rollback undoes the delete as well, which is why agentRow can read the row again
        // below.
        if (c.dropAgentRow) tx.Exec("DELETE FROM user_agents WHERE user_id = ?", {agent});
        freezeAgentSubsidyForOrder(txs, order);
      });
    } catch (...) {
      got = refusalText(std::current_exception());
    }
    EXPECT_EQ(got, c.refusal);
    EXPECT_TRUE(settlements().empty());
    EXPECT_TRUE(balanceLogs().empty());
    // The order is read from the database because a rollback does not reach the caller's copy in
    // memory.
    EXPECT_EQ(db::FindByID<Order>(pool(), order.ID)->AgentID, std::nullopt);
    EXPECT_EQ(agentRow(agent).AgentBalance, c.balance);
    // The calculation had already added to the agent's totals before the freeze refused, so 0 here
    // shows that this update was undone too.
    EXPECT_EQ(agentRow(agent).TotalSales, 0);
  }
}

TEST_F(SettlementsTest, BuyersWithoutAnActiveAgentGetNoAgentSettlement) {
  struct Case {
    std::string name;
    std::string agentStatus;
    std::int64_t costRate;
    bool selfBound;
    bool unbound;
  };
  // At a payment of 7000 the 8000 rate would call for a subsidy of 1000, and the balance of 5000
  // could cover it. An unchanged balance therefore means the agent was passed over, not that he
  // was short of money.
  const std::vector<Case> cases = {
      {"unbound", "active", 8000, false, true},
      {"bound to himself", "active", 8000, true, false},
      {"pending agent", "pending", 8000, false, false},
      {"risk-locked agent", "risk_locked", 8000, false, false},
      {"suspended agent", "suspended", 8000, false, false},
      {"tier cost rate 0", "active", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TestDatabase::Get().TruncateAll();
    const std::int64_t agent = seedAgent(c.agentStatus, seedTier(c.costRate), 5000);
    std::int64_t buyer = c.selfBound ? agent : SeedUser(pool());
    // The binding is set by an update because a user bound to himself needs his own id, which
    // exists only after the insert.
    if (!c.unbound) pool().Exec("UPDATE users SET bound_agent_id = ? WHERE id = ?", {agent, buyer});
    Order order = seedOrder(buyer, 10000);
    // None of these cases is an error: the call returns normally and the order goes on without an
    // agent.
    settle(s, order, 7000);
    EXPECT_TRUE(settlements().empty());
    EXPECT_EQ(order.AgentID, std::nullopt);
    EXPECT_EQ(db::FindByID<Order>(pool(), order.ID)->SettlementStatus, std::nullopt);
    EXPECT_EQ(agentRow(agent).AgentBalance, 5000);
  }
}

TEST_F(SettlementsTest, MemberCommissionIsWrittenOnceForAPaidOrder) {
  const std::int64_t level = InsertRow(pool(), "member_levels", {{"name", "Gold"}, {"level", 2}, {"commission_rate", 500}});
  const std::int64_t referrer = SeedUser(pool());
  SeedMembership(pool(), referrer, 0, level);
  const std::int64_t buyer = SeedUser(pool(), {{"bound_agent_id", referrer}});
  // The customer pays 10000 - 2500 = 7500. At a rate of 500 ten-thousandths, or 5 percent, that
  // gives 375 cents and 3750 points.
  Order order = seedOrder(buyer, 10000, 2500);

  CreateMemberCommissionSettlementForOrder(s, order.ID);
  // The repeated call must find the existing commission and leave it alone, since the same order
  // can be processed more than once.
  CreateMemberCommissionSettlementForOrder(s, order.ID);

  auto rows = settlements();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].SettlementType, "member_commission");
  EXPECT_EQ(rows[0].UserID, referrer);
  EXPECT_EQ(rows[0].CustomerUserID, buyer);
  EXPECT_EQ(rows[0].AgentTierID, std::nullopt);
  EXPECT_EQ(rows[0].StandardAmount, 10000);
  EXPECT_EQ(rows[0].CustomerPayAmount, 7500);
  EXPECT_EQ(rows[0].CommissionRate, 500);
  EXPECT_EQ(rows[0].DeltaAmount, 375);
  EXPECT_EQ(rows[0].PointsAmount, 3750);
  EXPECT_EQ(rows[0].Status, "pending");
  EXPECT_EQ(rows[0].Remark, "普通推广奖励，实付7500分，比例5.00%，预计3750积分");
  // Only the id was passed in, so the local order is out of date and the row has to be read again.
  Order stored = *db::FindByID<Order>(pool(), order.ID);
  EXPECT_EQ(stored.MemberCommissionRate, 500);
  EXPECT_EQ(stored.MemberCommissionAmount, 375);
  EXPECT_EQ(stored.SettlementStatus, "pending");
}

TEST_F(SettlementsTest, NoMemberCommissionCases) {
  struct Case {
    std::string name;
    std::string orderStatus;
    std::string referrerAgentStatus;  // "" = no agent row
    bool referralLogExists;
    std::int64_t commissionRate;
    bool referrerHasLevel;
  };
  // Every row breaks one condition of the successful case above and keeps the others, so each
  // refusal can be traced to a single cause.
  const std::vector<Case> cases = {
      {"order refunded", "refunded", "", false, 500, true},
      {"referrer is an active agent", "paid", "active", false, 500, true},
      {"referral reward already paid", "paid", "", true, 500, true},
      {"level without commission", "paid", "", false, 0, true},
      {"referrer without level", "paid", "", false, 500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TestDatabase::Get().TruncateAll();
    const std::int64_t level =
        InsertRow(pool(), "member_levels", {{"name", "Gold"}, {"level", 2}, {"commission_rate", c.commissionRate}});
    const std::int64_t referrer = SeedUser(pool());
    // A nullopt level still creates the membership, so that case tests a member without a level
    // and not a missing membership.
    SeedMembership(pool(), referrer, 0, c.referrerHasLevel ? std::optional(level) : std::nullopt);
    // Inside orv::commerce the name testing means orv::commerce::testing. gtest's own namespace
    // has to be written with leading colons, as in ::testing::PrintToString below.
    if (!c.referrerAgentStatus.empty()) testing::SeedAgent(pool(), referrer, c.referrerAgentStatus);
    Order order = seedOrder(SeedUser(pool(), {{"bound_agent_id", referrer}}), 10000, 0, c.orderStatus);
    if (c.referralLogExists) {
      // A referral reward already logged for this order and referrer rules out a commission, so
      // the referrer is not rewarded twice for one purchase.
      InsertRow(pool(), "point_logs",
                {{"user_id", referrer}, {"change_type", "referral_reward"}, {"delta", 1}, {"balance_after", 1},
                 {"order_id", order.ID}});
    }
    CreateMemberCommissionSettlementForOrder(s, order.ID);
    EXPECT_TRUE(settlements().empty());
    EXPECT_EQ(db::FindByID<Order>(pool(), order.ID)->MemberCommissionAmount, std::nullopt);
  }
}

TEST_F(SettlementsTest, AffiliateCodeComesFromTheAgentCouponOrTheBinding) {
  // The codes are stored padded and in lower case; the result must be trimmed and upper-cased, so
  // " bnd1 " becomes "BND1".
  const std::int64_t bound = SeedUser(pool(), {{"invite_code", " bnd1 "}});
  const std::int64_t issuer = SeedUser(pool(), {{"invite_code", "iss9"}});
  const std::int64_t blank = SeedUser(pool(), {{"invite_code", "  "}});
  // The buyer exists only in memory; the test varies nothing but his binding.
  UserAccount buyer;
  buyer.BoundAgentID = bound;
  couponApplication agentCoupon;
  agentCoupon.coupon.IssuerType = "agent";
  agentCoupon.coupon.IssuerUserID = issuer;
  couponApplication adminCoupon;
  adminCoupon.coupon.IssuerType = "admin";
  // Both coupons name the same issuer, so the differing results below depend on the issuer type
  // alone. An agent's coupon overrides the binding, an admin's does not.
  adminCoupon.coupon.IssuerUserID = issuer;

  EXPECT_EQ(resolveOrderAffCode(s, buyer, nullptr), "BND1");
  EXPECT_EQ(resolveOrderAffCode(s, buyer, &agentCoupon), "ISS9");
  EXPECT_EQ(resolveOrderAffCode(s, buyer, &adminCoupon), "BND1");
  buyer.BoundAgentID = blank;
  // A code that is blank after trimming gives no code at all, not an empty string.
  EXPECT_EQ(resolveOrderAffCode(s, buyer, nullptr), std::nullopt);
  buyer.BoundAgentID = std::nullopt;
  EXPECT_EQ(resolveOrderAffCode(s, buyer, nullptr), std::nullopt);
  buyer.BoundAgentID = 999;  // no such user
  EXPECT_EQ(resolveOrderAffCode(s, buyer, nullptr), std::nullopt);
}

// 16 customers of one agent pay at once, each order needing a subsidy of 100 from an agent
// balance of 1000: exactly ten are paid, the balance never goes below 0, and totals, frozen
// balance and the log agree.
TEST_F(SettlementsTest, ConcurrentSubsidiesNeverOverdrawTheAgent) {
  const std::int64_t agent = seedAgent("active", seedTier(5000), 1000);
  std::vector<Order> orders;
  // At a cost rate of 5000 each order costs 500, and a payment of 400 leaves 100 for the agent to
  // cover. 16 x 100 exceeds the balance of 1000, so six orders must fail.
  for (int i = 0; i < 16; ++i) orders.push_back(seedOrder(SeedUser(pool(), {{"bound_agent_id", agent}}), 1000));

  auto out = RunConcurrently(
      16,
      [&](int i) {
        db::Handle(pool()).Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
          // Each thread settles its own element of orders, so the updated Order objects are not
          // shared; the agent row is the contended state.
          settle(s.withDB(tx), orders[static_cast<std::size_t>(i)], 400);  // cost 500: subsidy 100
        });
      },
      refusalText);
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 10) << ::testing::PrintToString(out);
  EXPECT_EQ(std::count(out.begin(), out.end(), "400 代理可用余额不足，无法补贴该订单"), 6);

  UserAgent a = agentRow(agent);
  EXPECT_EQ(a.AgentBalance, 0);
  EXPECT_EQ(a.AgentFrozenBalance, 1000);
  EXPECT_EQ(a.TotalSubsidy, 1000);
  // The six refused payments had also been through the calculation, so a total of ten sales shows
  // that their transactions were undone completely.
  EXPECT_EQ(a.TotalSales, 10 * 1000);
  EXPECT_EQ(settlements().size(), 10u);
  auto logs = balanceLogs();
  ASSERT_EQ(logs.size(), 10u);
  for (std::size_t i = 0; i < logs.size(); ++i) {
    // In id order the balances must fall 900, 800 down to 0 while the frozen side climbs 100, 200
    // up to 1000. A freeze working from an outdated balance would repeat a value and break the
    // sequence.
    EXPECT_EQ(logs[i].BalanceAfter, 900 - 100 * static_cast<std::int64_t>(i));
    EXPECT_EQ(logs[i].FrozenBalanceAfter, 100 + 100 * static_cast<std::int64_t>(i));
  }
}

// 16 writers of one order's settlements at once (the provisioning of several instances of one
// order, a retried renewal): one agent settlement counted once in the agent's totals, one
// member commission, and nobody fails.
TEST_F(SettlementsTest, ConcurrentWritersOfOneOrderSettleOnce) {
  // A balance of 0 is enough because the agent order makes a profit: 9000 paid against a cost of
  // 8000.
  const std::int64_t agent = seedAgent("active", seedTier(8000), 0);
  Order agentOrder = seedOrder(SeedUser(pool(), {{"bound_agent_id", agent}}), 10000);
  const std::int64_t level = InsertRow(pool(), "member_levels", {{"name", "Gold"}, {"level", 2}, {"commission_rate", 500}});
  const std::int64_t referrer = SeedUser(pool());
  SeedMembership(pool(), referrer, 0, level);
  Order memberOrder = seedOrder(SeedUser(pool(), {{"bound_agent_id", referrer}}), 10000);

  auto out = RunConcurrently(16, [&](int i) {
    db::Handle(pool()).Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
      const Service txs = s.withDB(tx);
      // Even indexes write the agent settlement and odd ones the member commission, eight writers
      // each, so both kinds compete at the same time.
      if (i % 2 == 0) {
        // The calculation writes into the Order, so each thread needs its own copy.
        Order copy = agentOrder;
        calculateOrderSettlement(txs, copy, copy.UserID, 9000);
      } else {
        CreateMemberCommissionSettlementForOrder(txs, memberOrder.ID);
      }
    });
  });
  // The writers that lose the race must end normally; an error here would undo a payment that is
  // otherwise valid.
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 16) << ::testing::PrintToString(out);
  auto rows = settlements();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](auto& r) { return r.SettlementType == "agent_profit"; }), 1);
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](auto& r) { return r.SettlementType == "member_commission"; }),
            1);
  UserAgent a = agentRow(agent);
  // Counted once, although eight transactions ran the calculation. Adding to the totals on every
  // attempt would give up to 80000.
  EXPECT_EQ(a.TotalSales, 10000);
  EXPECT_EQ(a.TotalProfit, 1000);
}

}  // namespace
}  // namespace orv::commerce
