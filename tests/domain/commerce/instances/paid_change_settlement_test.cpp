// The agent's earnings from a paid upgrade or disk: written due with the payment, paid out after
// its commit, and left to the `settlement` task when that payout does not happen; a payout that
// fails refunds the order only while its upstream step is still unsent.
#include "domain/commerce/instances/advanced_orders.h"
#include "domain/commerce/orders/settlement_release.h"
#include "domain/commerce/upstream/action_sync.h"
#include "domain/commerce/upstream/outbox.h"
#include "paid_changes_fixture.h"

namespace orv::commerce::testing {
namespace {

using testsupport::RunConcurrently;

class PaidChangeSettlementTest : public PaidChangesTest {
 protected:
  void SetUp() override {
    PaidChangesTest::SetUp();
    tier_ = InsertRow(pool(), "agent_tiers", {{"name", "T"}, {"cost_rate", std::int64_t{8000}}});
    agent_ = testsupport::SeedUser(pool());
    RestoreAgent();
    db::Handle(pool()).Exec("UPDATE users SET bound_agent_id = ? WHERE id = ?", {agent_, user_});
  }
  void TearDown() override {
    outbox_testing::setAfterCommitHook({});
    PaidChangesTest::TearDown();
  }

  void RestoreAgent() {
    InsertRow(pool(), "user_agents", {{"user_id", agent_}, {"status", "active"}, {"agent_tier_id", tier_}});
  }
  void RemoveAgent() { db::Handle(pool()).Exec("DELETE FROM user_agents WHERE user_id = ?", {agent_}); }
  std::int64_t AgentBalance() { return scalar("SELECT agent_balance FROM user_agents WHERE user_id = ?", {agent_}); }
  // What the order's settlements owe the agent.
  static std::int64_t Owed(std::int64_t order) {
    return scalar("SELECT COALESCE(SUM(delta_amount), 0) FROM agent_settlements WHERE order_id = ?", {order});
  }
  static std::int64_t QueuedStepOf(std::int64_t order) {
    return scalar("SELECT id FROM upstream_action_logs WHERE order_id = ? AND status = 'queued'", {order});
  }
  static std::int64_t LastOrderID() { return scalar("SELECT MAX(id) FROM orders"); }

  std::int64_t tier_ = 0, agent_ = 0;
};

struct PaidRoute {
  const char* operation;  // the item type, as the after-commit hook sees it
  std::string route;
  std::string upstream;
};

// A stop between the payment's commit and the payout: the earnings are already due, and the
// settlement task, run by 16 claimants at once, pays the agent exactly once.
TEST_F(PaidChangeSettlementTest, AStopBeforeThePayoutLeavesTheEarningsToTheSettlementTask) {
  const PaidRoute routes[] = {{"package_upgrade", "/upgrade", "/clouds/12/upgrade"},
                              {"disk_addon", "/disks", "/clouds/12/disks"}};
  std::int64_t paidSoFar = 0;
  for (const PaidRoute& c : routes) {
    SCOPED_TRACE(c.operation);
    const std::int64_t id = Server(15);
    outbox_testing::setAfterCommitHook([&](std::string_view op) {
      if (op == c.operation) throw std::runtime_error("stopped after the commit");
    });
    const Json body = c.route == "/upgrade" ? Json{{"product_id", target_}} : Json{{"size", 30}};
    EXPECT_EQ(Do("POST", Path(id, c.route), body).status, 500);
    outbox_testing::setAfterCommitHook({});
    const std::int64_t order = LastOrderID();
    const std::int64_t owed = Owed(order);
    ASSERT_GT(owed, 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_settlements WHERE order_id = ? AND status = 'frozen' AND "
                     "frozen_until <= NOW(6)",
                     {order}),
              1);
    EXPECT_EQ(AgentBalance(), paidSoFar);

    std::vector<std::string> out = RunConcurrently(16, [&](int) { SettleDueRewards(*service_, 100); });
    EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 16);
    paidSoFar += owed;
    EXPECT_EQ(AgentBalance(), paidSoFar);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_balance_logs WHERE order_id = ? AND change_type = 'profit_settle'",
                     {order}),
              1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_settlements WHERE order_id = ? AND status = 'settled'", {order}), 1);
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
  }
}

// Without a stop the payout follows the commit at once, and a later run of the task finds nothing.
TEST_F(PaidChangeSettlementTest, APaidChangePaysTheAgentOnce) {
  const std::int64_t id = Server(15);
  ASSERT_EQ(Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}}).status, 200);
  const std::int64_t owed = Owed(LastOrderID());
  ASSERT_GT(owed, 0);
  EXPECT_EQ(AgentBalance(), owed);
  EXPECT_EQ(SettleDueRewards(*service_, 100).Settlements, 0);
  EXPECT_EQ(AgentBalance(), owed);
}

// The payout fails (the agent is gone by then) while the upgrade is still unsent: its step is
// closed unsent and the order refunded, together; the node never hears of it.
TEST_F(PaidChangeSettlementTest, AFailedPayoutBeforeTheSendWithdrawsTheChange) {
  const std::int64_t id = Server(15);
  SetBalance(10000);
  outbox_testing::setAfterCommitHook([&](std::string_view) { RemoveAgent(); });
  const Reply r = Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}});
  EXPECT_EQ(r.status, 400) << r.body.dump();
  EXPECT_EQ(r.detail(), "代理身份不存在，无法结算收益");
  const std::int64_t order = LastOrderID();
  EXPECT_EQ(Orders().back().Status, "refunded");
  EXPECT_EQ(Balance(), 10000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE order_id = ? AND status = 'failed' AND "
                   "error_message = 'order settlement failed before sending'",
                   {order}),
            1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_settlements WHERE order_id = ? AND status = 'reversed'", {order}), 1);
  SyncPendingUpstreamActions(*service_, 100);
  EXPECT_TRUE(node_.Calls("POST", "/clouds/12/upgrade").empty());
  EXPECT_EQ(Load(id).ProductID, current_);
}

// The payout fails after the step already left the queue (the task sent it meanwhile): the
// delivered change stands, the order stays paid, and the earnings wait due for the task, which
// pays them once the agent is back.
TEST_F(PaidChangeSettlementTest, AFailedPayoutAfterTheSendKeepsTheDeliveredChange) {
  const std::int64_t id = Server(15);
  SetBalance(10000);
  outbox_testing::setAfterCommitHook([&](std::string_view) {
    RemoveAgent();
    sendQueuedUpstreamAction(*service_, QueuedStepOf(LastOrderID()));
  });
  const Reply r = Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}});
  outbox_testing::setAfterCommitHook({});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const std::int64_t order = LastOrderID();
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/upgrade").size(), 1u);
  EXPECT_EQ(Orders().back().Status, "paid");
  EXPECT_EQ(Balance(), 10000 - 1500);
  EXPECT_EQ(Load(id).ProductID, target_);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ?", {order}), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_settlements WHERE order_id = ? AND status = 'frozen'", {order}), 1);

  RestoreAgent();
  SettleDueRewards(*service_, 100);
  EXPECT_EQ(AgentBalance(), Owed(order));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_settlements WHERE order_id = ? AND status = 'settled'", {order}), 1);
}

}  // namespace
}  // namespace orv::commerce::testing
