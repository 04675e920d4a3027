// Reversal of an order's settlements: subsidies released or refunded to the agent, settled profits
// and paid points taken back even into the negative, missing agents, and concurrent reversals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/commerce/orders/settlement_fixture.h"
#include "domain/commerce/orders/settlement_reversal.h"
#include "support/concurrent.h"

namespace orv::commerce::testing {
namespace {

using testsupport::RunConcurrently;

// The fixture supplies the service s, the seeding helpers and the readers agent, settlement,
// agentLogs, points and pointLogs. The tests seed rows with these, run the reversal and then check
// the stored rows.
class SettlementReversalTest : public SettlementFixture {};

TEST_F(SettlementReversalTest, SubsidiesGoBackToTheAgentsAvailableBalance) {
  struct Case {
    std::string status;
    std::int64_t frozenBefore;
    std::string changeType;
    std::int64_t frozenAfter;
  };
  // In every row the available balance goes from 100 to 100 + 500 = 600. The status decides
  // whether the frozen part moves too: 800 - 500 = 300 for a frozen row, 200 - 500 held at 0, and
  // 700 left alone for a settled one.
  const std::vector<Case> cases = {
      {"pending", 500, "subsidy_release", 0},
      {"frozen", 800, "subsidy_release", 300},
      {"frozen", 200, "subsidy_release", 0},  // never below zero
      {"settled", 700, "subsidy_refund", 700},  // charged already: only the available balance changes
  };
  for (const Case& c : cases) {
    // gtest has already run SetUp once before the body. Running it again makes each case go
    // through the fixture's setup before it seeds its own rows.
    SetUp();
    const std::int64_t agentUser = seedAgent(100, c.frozenBefore);
    Order o = seedOrder(SeedUser(pool()), daysAgo(1));
    // A subsidy is stored as a negative delta, so the reversal has to credit its magnitude: -500
    // becomes a log Delta of +500.
    const std::int64_t id = seedSettlement(o, "agent_subsidy", agentUser, -500, c.status);

    reverseOrderSettlements(s, o, "用户退订");
    EXPECT_EQ(o.SettlementStatus, "reversed") << c.status;
    const UserAgent a = agent(agentUser);
    EXPECT_EQ(a.AgentBalance, 600) << c.status;
    EXPECT_EQ(a.AgentFrozenBalance, c.frozenAfter) << c.status;
    const std::vector<AgentBalanceLog> logs = agentLogs(agentUser);
    ASSERT_EQ(logs.size(), 1u) << c.status;
    EXPECT_EQ(logs[0].ChangeType, c.changeType);
    EXPECT_EQ(logs[0].Delta, 500);
    EXPECT_EQ(logs[0].BalanceAfter, 600);
    EXPECT_EQ(logs[0].FrozenBalanceAfter, c.frozenAfter);
    EXPECT_EQ(logs[0].RefNo, o.OutOrderNo);
    EXPECT_EQ(logs[0].Remark, "订单 " + o.OutOrderNo + " 退订返还/释放代理补贴 500 分");
    const AgentSettlement st = settlement(id);
    EXPECT_EQ(st.Status, "reversed");
    EXPECT_TRUE(st.ReversedAt);
    EXPECT_EQ(st.Remark, "用户退订");
  }
}

TEST_F(SettlementReversalTest, PaidEarningsAreTakenBackEvenWhenAlreadySpent) {
  const std::int64_t agentUser = seedAgent(300);
  // The agent holds 1000 points but owes 8000, which forces the points balance below zero.
  InsertRow(pool(), "user_memberships", {{"user_id", agentUser}, {"available_points", 1000}});
  const std::int64_t referrer = seedMember(3750);
  Order o = seedOrder(SeedUser(pool()), daysAgo(9));
  // The row is both settled and linked to a point log. Its 800 cents are worth 8000 points at ten
  // points per cent, and both amounts must come back.
  const std::int64_t profit = seedSettlement(o, "agent_profit", agentUser, 800, "settled", std::nullopt,
                                             {{"point_log_id", 1}});
  const std::int64_t commission = seedSettlement(o, "member_commission", referrer, 375, "settled", std::nullopt,
                                                 {{"point_log_id", 2}});

  reverseOrderSettlements(s, o, "管理员退款");

  const UserAgent a = agent(agentUser);
  // 300 - 800 = -500: the debit is not cut off at the available balance.
  EXPECT_EQ(a.AgentBalance, -500);
  const std::vector<AgentBalanceLog> logs = agentLogs(agentUser);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].ChangeType, "profit_reverse");
  EXPECT_EQ(logs[0].Delta, -800);
  EXPECT_EQ(logs[0].BalanceAfter, -500);
  EXPECT_EQ(logs[0].Remark, "订单 " + o.OutOrderNo + " 退订扣回代理收益 800 分");

  EXPECT_EQ(points(agentUser), 1000 - 8000);  // the agent spent most of it: the debt stays
  EXPECT_EQ(points(referrer), 0);
  const std::vector<PointLog> agentPoints = pointLogs(agentUser);
  ASSERT_EQ(agentPoints.size(), 1u);
  EXPECT_EQ(agentPoints[0].ChangeType, "order_refund");
  EXPECT_EQ(agentPoints[0].Delta, -8000);
  EXPECT_EQ(agentPoints[0].OrderID, o.ID);
  // The reference ends in the settlement's id, so the two take-backs of this one order get
  // different references.
  EXPECT_EQ(agentPoints[0].RefNo, o.OutOrderNo + ":agent_reverse:" + std::to_string(profit));
  EXPECT_EQ(agentPoints[0].Remark, "代理/推广收益退订扣回：管理员退款");
  EXPECT_EQ(pointLogs(referrer).at(0).RefNo, o.OutOrderNo + ":agent_reverse:" + std::to_string(commission));
}

TEST_F(SettlementReversalTest, UnpaidOrAgentlessRowsAreOnlyMarkedReversed) {
  const std::int64_t agentUser = seedAgent(50);
  const std::int64_t gone = SeedUser(pool());  // earner without an agent row
  Order o = seedOrder(SeedUser(pool()), daysAgo(1));
  const std::int64_t unpaidProfit = seedSettlement(o, "agent_profit", agentUser, 800, "frozen");
  const std::int64_t orphanSubsidy = seedSettlement(o, "agent_subsidy", gone, -300, "frozen");
  // Seeded without a remark, so a null remark afterwards shows that the reversal did not write its
  // reason "r" to this row.
  const std::int64_t closed = seedSettlement(o, "member_commission", agentUser, 10, "reversed");

  reverseOrderSettlements(s, o, "r");
  EXPECT_EQ(settlement(unpaidProfit).Status, "reversed");
  EXPECT_EQ(settlement(orphanSubsidy).Status, "reversed");
  EXPECT_EQ(settlement(closed).Remark, std::nullopt);  // already final, not read again
  // The 800 was still frozen and had never reached the balance, so nothing may be deducted from
  // the 50.
  EXPECT_EQ(agent(agentUser).AgentBalance, 50);
  EXPECT_EQ(count("agent_balance_logs"), 0);
  EXPECT_EQ(count("point_logs"), 0);

  // A second pass finds nothing; an order without settlements keeps its status.
  Order again = order(o.ID);
  reverseOrderSettlements(s, again, "r");
  // The status is set on the caller's Order only when the pass reversed something. A caller can
  // therefore tell a pass that did the work from one that found nothing left.
  EXPECT_EQ(again.SettlementStatus, std::nullopt);
  EXPECT_EQ(count("agent_balance_logs"), 0);
}

TEST_F(SettlementReversalTest, ConcurrentReversalsOfOneOrderMoveMoneyOnce) {
  const std::int64_t agentUser = seedAgent(0, 1000);
  InsertRow(pool(), "user_memberships", {{"user_id", agentUser}, {"available_points", 20000}});
  const std::int64_t referrer = seedMember(100);
  const Order o = seedOrder(SeedUser(pool()), daysAgo(9));
  seedSettlement(o, "agent_subsidy", agentUser, -1000, "frozen");
  seedSettlement(o, "agent_profit", agentUser, 1200, "settled", std::nullopt, {{"point_log_id", 7}});
  seedSettlement(o, "member_commission", referrer, 375, "settled", std::nullopt, {{"point_log_id", 8}});

  // The element type is int, not bool, because std::vector<bool> packs its elements into shared
  // words, and threads writing neighbouring elements would race.
  std::vector<int> reversed(16, 0);
  auto outcomes = RunConcurrently(16, [&](int i) {
    // The reversal writes to the Order it gets, so each thread works on its own copy.
    Order mine = o;
    reverseOrderSettlements(s, mine, "并发退款");
    reversed[static_cast<std::size_t>(i)] = mine.SettlementStatus == std::optional<std::string>("reversed");
  });
  // The fifteen calls that come too late must return normally; finding nothing to reverse is not
  // an error.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
  EXPECT_EQ(std::count(reversed.begin(), reversed.end(), 1), 1);

  const UserAgent a = agent(agentUser);
  // The subsidy release adds 1000 and the profit take-back removes 1200, leaving -200. Each
  // movement has its own log row, hence two agent logs.
  EXPECT_EQ(a.AgentBalance, 1000 - 1200);
  EXPECT_EQ(a.AgentFrozenBalance, 0);
  EXPECT_EQ(agentLogs(agentUser).size(), 2u);
  EXPECT_EQ(points(agentUser), 20000 - 12000);
  EXPECT_EQ(points(referrer), 100 - 3750);
  // One row for the agent's 12000 points and one for the referrer's 3750. The subsidy writes no
  // point log.
  EXPECT_EQ(count("point_logs"), 2);
  EXPECT_EQ(count("agent_settlements", "status = 'reversed'"), 3);
}

}  // namespace
}  // namespace orv::commerce::testing
