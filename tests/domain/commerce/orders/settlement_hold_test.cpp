// Earnings of an agent who is risk-locked or pending stay frozen through the release, are paid
// once after the agent is restored, and a rejected agent's unpaid profit is reversed; the agent's
// and the administrators' settlement lists say which.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/membership/agents.h"
#include "domain/commerce/orders/settlement_fixture.h"
#include "domain/commerce/orders/settlement_release.h"
#include "support/concurrent.h"

namespace orv::commerce::testing {
namespace {

using testsupport::RunConcurrently;

constexpr char kHeldText[] = "代理权益已冻结，收益暂停发放，恢复后发放";

// An agent's status can be changed in two ways here: manualAction goes through the administrators'
// operation, setAgentStatus writes the column and so reaches any status without a transition.
class SettlementHoldTest : public SettlementFixture {
 protected:
  // The administrators' action takes the id of the user_agents row, not the user's id that the
  // seeding helpers return.
  std::int64_t agentRowID(std::int64_t user) { return agent(user).ID; }
  void setAgentStatus(std::int64_t user, const std::string& status) {
    pool().Exec("UPDATE user_agents SET status = ? WHERE user_id = ?", {status, user});
  }
  void manualAction(std::int64_t user, const std::string& action) {
    AdminAgentManualAction(s, agentRowID(user), Json{{"action", action}, {"reason", "风控核查"}},
                           AdminCaller{1, "super_admin"});
  }
  // One row stands for one profit paid into the balance, so a count of 1 rules out a second payout
  // that the balance alone might not explain.
  std::int64_t profitLogs(std::int64_t user) {
    return count("agent_balance_logs", "change_type = 'profit_settle' AND user_id = " + std::to_string(user));
  }
};

TEST_F(SettlementHoldTest, ALockedAgentIsPaidNothingUntilRestoredThenOnce) {
  const std::int64_t agentUser = seedAgent(0);
  const Order o = seedOrder(SeedUser(pool()), daysAgo(5));
  // The order is five days old and its hold ended two days ago, so time no longer keeps the row
  // frozen and only the agent's status can.
  const std::int64_t profit = seedSettlement(o, "agent_profit", agentUser, 1000, "frozen", daysAgo(2));
  manualAction(agentUser, "lock");
  ASSERT_EQ(agent(agentUser).Status, "risk_locked");

  const SettlementReleaseSummary run = SettleDueRewards(s, 10);
  // An order whose earnings are all held is not counted as processed, so both numbers stay 0.
  EXPECT_EQ(run.Orders, 0);
  EXPECT_EQ(run.Settlements, 0);
  // Paying the order directly (a paid change, a closing refund) holds it too.
  EXPECT_EQ(SettleOrder(s, o.ID, true), 0);
  const AgentSettlement held = settlement(profit);
  EXPECT_EQ(held.Status, "frozen");
  EXPECT_EQ(held.Remark, kSettlementHeldRemark);
  EXPECT_EQ(held.PointLogID, std::nullopt);
  EXPECT_EQ(order(o.ID).SettlementStatus, "frozen");
  EXPECT_EQ(agent(agentUser).AgentBalance, 0);
  EXPECT_EQ(points(agentUser), 0);
  EXPECT_EQ(profitLogs(agentUser), 0);
  // Counted over all users, so points credited to the wrong account would show as well.
  EXPECT_EQ(count("point_logs"), 0);

  // Both lists say why it waits.
  Json mine = ListAgentSettlements(s, agentUser, 20, 0);
  // An ASSERT, because the next line indexes the first item and must not run on an empty list.
  ASSERT_EQ(mine["items"].size(), 1u);
  EXPECT_EQ(mine["items"][0]["status_text"], kHeldText);
  AdminAgentSettlementQuery q;
  q.UserID = agentUser;
  Json listed = AdminListAgentSettlements(s, q);
  ASSERT_EQ(listed["items"].size(), 1u);
  EXPECT_EQ(listed["items"][0]["status_text"], kHeldText);

  manualAction(agentUser, "restore");
  // Each run writes only the slot of its own index, so the vector needs no lock.
  std::vector<std::int64_t> settled(16, 0);
  auto outcomes = RunConcurrently(16, [&](int i) {
    settled[static_cast<std::size_t>(i)] = SettleDueRewards(s, 10).Settlements;
  });
  // Runs that find the order already taken must end normally with 0, not with an error.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
  std::int64_t total = 0;
  for (std::int64_t n : settled) total += n;
  // The sum over all sixteen runs is the number of payouts: 1 means that a single run settled the
  // row and the other fifteen reported nothing.
  EXPECT_EQ(total, 1);

  EXPECT_EQ(settlement(profit).Status, "settled");
  EXPECT_EQ(order(o.ID).SettlementStatus, "settled");
  EXPECT_EQ(agent(agentUser).AgentBalance, 1000);
  // 1000 cents of profit give ten points each, 10000 in all.
  EXPECT_EQ(points(agentUser), 10000);
  EXPECT_EQ(profitLogs(agentUser), 1);
  EXPECT_EQ(count("point_logs"), 1);
  EXPECT_EQ(ListAgentSettlements(s, agentUser, 20, 0)["items"][0]["status_text"], "已结算");
  EXPECT_EQ(SettleDueRewards(s, 10).Orders, 0);
}

// Each case puts a profit of 1000 and a commission of 50 on one order and a subsidy of -300 on
// another. When both earnings are paid, the points are 10000 + 500 = 10500; a rejected agent loses
// the profit but keeps the commission, which leaves balance 0 and 500 points.
TEST_F(SettlementHoldTest, WhatTheReleaseDoesByTheEarnersAgentStatus) {
  struct Case {
    std::string agentStatus;
    std::string profit, commission;  // settlement status after the run
    std::int64_t balance, points;
  };
  // A subsidy is the agent's own cost of a discount the customer kept: charged in every case.
  const std::vector<Case> cases = {
      {"active", "settled", "settled", 1000, 10500},   {"observing", "settled", "settled", 1000, 10500},
      {"suspended", "settled", "settled", 1000, 10500}, {"risk_locked", "frozen", "frozen", 0, 0},
      {"pending", "frozen", "frozen", 0, 0},            {"rejected", "reversed", "settled", 0, 500},
  };
  for (const Case& c : cases) {
    // Called again for each case, on top of the call gtest makes before the body; `s` is not
    // rebuilt by it.
    SetUp();
    // The 300 frozen are exactly what the subsidy takes, so the frozen balance must end at 0
    // whatever the status.
    const std::int64_t agentUser = seedAgent(0, 300);
    setAgentStatus(agentUser, c.agentStatus);
    const Order o = seedOrder(SeedUser(pool()), daysAgo(5));
    const std::int64_t profit = seedSettlement(o, "agent_profit", agentUser, 1000, "frozen", daysAgo(2));
    const std::int64_t commission = seedSettlement(o, "member_commission", agentUser, 50, "frozen", daysAgo(2));
    // The subsidy sits on an order of its own, so it can settle while the earnings on the first
    // order are still held.
    const Order subsidised = seedOrder(SeedUser(pool()), daysAgo(5));
    const std::int64_t subsidy = seedSettlement(subsidised, "agent_subsidy", agentUser, -300, "frozen", daysAgo(2));

    SettleDueRewards(s, 10);
    // Where the run above has already paid, this second call must add nothing: the balance, the
    // points and the single profit log checked below would all show a double payout.
    SettleOrder(s, o.ID, true);  // a direct payout decides the same way
    const std::string& label = c.agentStatus;
    EXPECT_EQ(settlement(profit).Status, c.profit) << label;
    EXPECT_EQ(settlement(commission).Status, c.commission) << label;
    EXPECT_EQ(settlement(subsidy).Status, "settled") << label;
    const UserAgent a = agent(agentUser);
    EXPECT_EQ(a.AgentBalance, c.balance) << label;
    EXPECT_EQ(a.AgentFrozenBalance, 0) << label;
    EXPECT_EQ(points(agentUser), c.points) << label;
    // Only the profit reaches the balance, so a log is expected just where the case's balance is
    // above 0.
    EXPECT_EQ(profitLogs(agentUser), c.balance > 0 ? 1 : 0) << label;
    // A reversal must leave a reason and a time but no link to a point log, since no points were
    // given for the profit.
    if (c.profit == "reversed") {
      const AgentSettlement r = settlement(profit);
      EXPECT_EQ(r.Remark, kSettlementRejectedRemark) << label;
      EXPECT_NE(r.ReversedAt, std::nullopt) << label;
      EXPECT_EQ(r.PointLogID, std::nullopt) << label;
    }
  }
}

// The locked agent's order is the older one and due orders go oldest first, so with a limit of 1
// it would use up the only place if held orders counted towards the limit.
TEST_F(SettlementHoldTest, HeldEarningsDoNotCrowdOutTheOthers) {
  const std::int64_t locked = seedAgent(0);
  setAgentStatus(locked, "risk_locked");
  const std::int64_t fine = seedAgent(0);
  const Order older = seedOrder(SeedUser(pool()), daysAgo(9));
  seedSettlement(older, "agent_profit", locked, 1000, "frozen", daysAgo(6));
  const Order newer = seedOrder(SeedUser(pool()), daysAgo(5));
  const std::int64_t paid = seedSettlement(newer, "agent_profit", fine, 700, "frozen", daysAgo(2));

  // The run must pass over the held order and spend its one place on the newer order, paying 700.
  const SettlementReleaseSummary run = SettleDueRewards(s, 1);
  EXPECT_EQ(run.Orders, 1);
  EXPECT_EQ(run.Settlements, 1);
  EXPECT_EQ(settlement(paid).Status, "settled");
  EXPECT_EQ(agent(fine).AgentBalance, 700);
  EXPECT_EQ(agent(locked).AgentBalance, 0);
}

TEST_F(SettlementHoldTest, EarningsHeldOnAnOrderClosedMeanwhileArePaidAfterTheRestore) {
  const std::int64_t agentUser = seedAgent(0);
  setAgentStatus(agentUser, "risk_locked");
  const Order o = seedOrder(SeedUser(pool()), daysAgo(5));
  const std::int64_t profit = seedSettlement(o, "agent_profit", agentUser, 1000, "frozen", daysAgo(2));
  // Closing the order pays what stands on it: held here, and then the order leaves `paid`.
  EXPECT_EQ(SettleOrder(s, o.ID, true), 0);
  // Only the order's status changes; the frozen settlement stays as it was, still waiting for the
  // agent.
  pool().Exec("UPDATE orders SET status = 'cancelled' WHERE id = ?", {o.ID});
  // The agent is still locked, so the closed order must not be released yet.
  EXPECT_EQ(SettleDueRewards(s, 10).Orders, 0);

  setAgentStatus(agentUser, "active");
  const SettlementReleaseSummary run = SettleDueRewards(s, 10);
  // The order is still `cancelled` here: restoring the agent is enough to make the held earnings
  // due.
  EXPECT_EQ(run.Orders, 1);
  EXPECT_EQ(run.Settlements, 1);
  EXPECT_EQ(settlement(profit).Status, "settled");
  EXPECT_EQ(agent(agentUser).AgentBalance, 1000);
  EXPECT_EQ(points(agentUser), 10000);
  // Once paid, the order is no longer due, so a further run finds nothing.
  EXPECT_EQ(SettleDueRewards(s, 10).Orders, 0);
}

}  // namespace
}  // namespace orv::commerce::testing
