// What the customer's agent earns on a server and on each paid change of it (an upgrade, a disk):
// frozen in the paying transaction for that order's own full-refund window, as a purchase's is.
// Inside the window the agent has nothing to withdraw and a full refund takes nothing back from
// it; once the window has ended the `settlement` task pays each earning once.
#include <numeric>

#include "domain/commerce/membership/points_centre.h"
#include "domain/commerce/orders/settlement_release.h"
#include "domain/commerce/orders/settlements.h"
#include "domain/commerce/upstream/action_sync.h"
#include "domain/commerce/upstream/outbox.h"
#include "paid_changes_fixture.h"

namespace orv::commerce::testing {
namespace {

using testsupport::CutReply;
using testsupport::FakeHttpResponse;
using testsupport::RunConcurrently;

constexpr std::int64_t kServerPrice = 1000;  // the purchase: 10.00 a month

class PaidChangeSettlementTest : public PaidChangesTest {
 protected:
  void SetUp() override {
    PaidChangesTest::SetUp();
    // The agent buys at half the list price.
    const std::int64_t tier = InsertRow(pool(), "agent_tiers", {{"name", "T"}, {"cost_rate", std::int64_t{5000}}});
    agent_ = testsupport::SeedUser(pool());
    InsertRow(pool(), "user_agents", {{"user_id", agent_}, {"status", "active"}, {"agent_tier_id", tier}});
    db::Handle(pool()).Exec("UPDATE users SET bound_agent_id = ? WHERE id = ?", {agent_, user_});
  }
  void TearDown() override {
    outbox_testing::setAfterCommitHook({});
    outbox_testing::setSendDeadline(std::nullopt);
    PaidChangesTest::TearDown();
  }

  // A server bought today, with its agent earning as checkout writes it and provisioning freezes it.
  std::int64_t PurchasedServer() {
    const std::int64_t order =
        InsertRow(pool(), "orders", {{"user_id", user_}, {"out_order_no", "ORDP" + std::to_string(++seq_)},
                                     {"status", "paid"}, {"total_amount", kServerPrice},
                                     {"items_snapshot", R"([{"type":"server_purchase"}])"}});
    Order o = *db::FindByID<Order>(db::Handle(pool()), order);
    calculateOrderSettlement(*service_, o, user_, kServerPrice);
    FreezeOrderSettlements(*service_, order);
    return Server(15, "monthly", kServerPrice, {{"order_id", order}});
  }

  std::int64_t AgentBalance() { return scalar("SELECT agent_balance FROM user_agents WHERE user_id = ?", {agent_}); }
  std::int64_t AgentPoints() {
    return scalar("SELECT available_points FROM user_memberships WHERE user_id = ?", {agent_});
  }
  // What the customer's orders owe the agent, and in how many settlements.
  std::int64_t Owed() {
    return scalar("SELECT COALESCE(SUM(delta_amount), 0) FROM agent_settlements WHERE customer_user_id = ?", {user_});
  }
  std::int64_t Settlements(const std::string& status) {
    return scalar("SELECT COUNT(*) FROM agent_settlements WHERE customer_user_id = ? AND status = ?", {user_, status});
  }
  // Every earning of the customer's orders frozen until its own order's window ends.
  void ExpectFrozenForTheirWindow() {
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_settlements st JOIN orders o ON o.id = st.order_id WHERE "
                     "st.customer_user_id = ? AND (st.status <> 'frozen' OR st.frozen_until <> o.created_at + "
                     "INTERVAL 3 DAY)",
                     {user_}),
              0);
  }
  // The customer's orders as if made `days` days ago.
  void Age(int days) {
    db::Handle(pool()).Exec("UPDATE orders SET created_at = created_at - INTERVAL ? DAY WHERE user_id = ?",
                            {std::int64_t{days}, user_});
  }
  void Withdraw(std::int64_t points) { WithdrawPoints(*service_, agent_, points); }
  static std::int64_t Sum(const std::vector<std::int64_t>& v) {
    return std::accumulate(v.begin(), v.end(), std::int64_t{0});
  }

  std::int64_t agent_ = 0;
  int seq_ = 0;
};

// {the purchase, a disk, an upgrade} x {a full refund inside the window, a withdrawal inside it, a
// stop right after the change's payment}. Sixteen claimants at once each time: refunds,
// withdrawals, the tasks and settlement runs inside the window; settlement runs, then withdrawals,
// after it.
TEST_F(PaidChangeSettlementTest, AnEarningWaitsForItsOrdersFullRefundWindow) {
  enum class Then { Refund, Withdraw, StopAfterPayment };
  struct Case {
    const char* label;
    const char* operation;  // the paid change's item type, as the after-commit hook sees it; "" none
    Then then;
  };
  const Case cases[] = {
      {"purchase, refund", "", Then::Refund},
      {"disk, refund", "disk_addon", Then::Refund},
      {"upgrade, refund", "package_upgrade", Then::Refund},
      {"purchase, withdrawal", "", Then::Withdraw},
      {"disk, withdrawal", "disk_addon", Then::Withdraw},
      {"upgrade, withdrawal", "package_upgrade", Then::Withdraw},
      {"disk, stop after the payment", "disk_addon", Then::StopAfterPayment},
      {"upgrade, stop after the payment", "package_upgrade", Then::StopAfterPayment},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    const std::int64_t id = PurchasedServer();
    const std::int64_t balanceBefore = Balance();
    const bool change = *c.operation != '\0';
    const bool disk = std::string_view(c.operation) == "disk_addon";
    const std::string step = disk ? "/clouds/12/disks" : "/clouds/12/upgrade";
    const std::size_t sentBefore = node_.Calls("POST", step).size();
    if (change) {
      if (c.then == Then::StopAfterPayment) {
        outbox_testing::setAfterCommitHook([&](std::string_view op) {
          if (op == c.operation) throw std::runtime_error("stopped after the commit");
        });
      }
      const Reply paid =
          Do("POST", Path(id, disk ? "/disks" : "/upgrade"), disk ? Json{{"size", 30}} : Json{{"product_id", target_}});
      outbox_testing::setAfterCommitHook({});
      ASSERT_EQ(paid.status, c.then == Then::StopAfterPayment ? 500 : 200) << paid.body.dump();
    }
    const std::int64_t charged = balanceBefore - Balance();
    const std::int64_t orders = change ? 2 : 1;
    ASSERT_EQ(Settlements("frozen"), orders);
    ExpectFrozenForTheirWindow();
    ASSERT_GT(Owed(), 0);

    // Inside the window: the tasks that recover a stopped payment, settlement runs, the agent's
    // withdrawals and (in the refund cases) the customer's refunds, all at once.
    std::atomic<int> refunded{0}, withdrawn{0};
    std::vector<std::int64_t> settled(16, 0);
    std::vector<std::string> out = RunConcurrently(16, [&](int i) {
      switch (i % 4) {
        case 0:
          settled[static_cast<std::size_t>(i)] = SettleDueRewards(*service_, 100).Settlements;
          break;
        case 1:
          try {
            Withdraw(1000);
            ++withdrawn;
          } catch (const HTTPError&) {
          }
          break;
        case 2:
          SyncPendingUpstreamActions(*service_, 100);
          break;
        default:
          if (c.then == Then::Refund && Do("POST", Path(id, "/refund"), Json::object()).status == 200) ++refunded;
          settled[static_cast<std::size_t>(i)] = SettleDueRewards(*service_, 100).Settlements;
      }
    });
    EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 16);
    // A stopped payment's step is sent once, by the task.
    EXPECT_EQ(node_.Calls("POST", step).size(), sentBefore + (change ? 1 : 0));
    EXPECT_EQ(Sum(settled), 0);
    EXPECT_EQ(withdrawn.load(), 0);
    EXPECT_EQ(AgentBalance(), 0);
    EXPECT_EQ(AgentPoints(), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM point_logs WHERE user_id = ?", {agent_}), 0);

    if (c.then == Then::Refund) {
      // Given back in full, every order of the server once; the agent neither gained nor owes.
      EXPECT_EQ(refunded.load(), 1);
      EXPECT_EQ(Balance(), balanceBefore + kServerPrice);
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE user_id = ? AND refund_type = 'full' AND "
                       "refund_amount > 0",
                       {user_}),
                orders);
      EXPECT_EQ(Settlements("reversed"), orders);
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_balance_logs WHERE user_id = ?", {agent_}), 0);
      Age(4);
      SettleDueRewards(*service_, 100);
      EXPECT_EQ(AgentBalance(), 0);
      EXPECT_EQ(AgentPoints(), 0);
      continue;
    }

    // Past the window: each earning paid once, then withdrawn once.
    EXPECT_EQ(Balance(), balanceBefore - charged);
    Age(4);
    std::fill(settled.begin(), settled.end(), 0);
    out = RunConcurrently(
        16, [&](int i) { settled[static_cast<std::size_t>(i)] = SettleDueRewards(*service_, 100).Settlements; });
    EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 16);
    EXPECT_EQ(Sum(settled), orders);
    EXPECT_EQ(Settlements("settled"), orders);
    const std::int64_t owed = Owed();
    EXPECT_EQ(AgentBalance(), owed);
    EXPECT_EQ(AgentPoints(), owed * 10);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_balance_logs WHERE user_id = ? AND change_type = 'profit_settle'",
                     {agent_}),
              orders);
    out = RunConcurrently(16, [&](int) { Withdraw(owed * 10); });
    EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 1);
    EXPECT_GE(AgentPoints(), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM point_withdrawals WHERE user_id = ?", {agent_}), 1);
  }
}

// The node's answers to a paid upgrade: whatever it says, the agent's earning is frozen for the
// order's window; only a refusal gives the customer's money back, and with it the earning is
// reversed, never paid. Past the window a delivered change's earning is paid; one whose outcome is
// still undecided stays frozen, whatever withdrawals, settlement runs and the upstream_actions task
// do meanwhile (sixteen at once, with the administrator's "not delivered"), so the change given
// back as undelivered takes back nothing from the agent.
TEST_F(PaidChangeSettlementTest, TheNodesAnswerLeavesTheEarningFrozenOrReversed) {
  struct Case {
    const char* name;
    FakeHttpResponse reply;
    bool refused;
  };
  const Case cases[] = {
      {"2xx", JsonReply(200, {{"code", 0}, {"msg", "success"}}), false},
      {"refused", JsonReply(400, {{"msg", "package not allowed"}}), true},
      {"404", JsonReply(404, {{"msg", "not found"}}), true},
      {"5xx", JsonReply(502, {{"msg", "bad gateway"}}), false},
      {"deadline", testsupport::SilentReply(), false},
      {"reply cut mid-body", CutReply(JsonReply(200, {{"code", 0}, {"note", std::string(400, 'x')}})), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // A short deadline for the node that never answers only: the others answer at once.
    outbox_testing::setSendDeadline(testsupport::IsSilent(c.reply) ? std::optional(std::chrono::milliseconds(500))
                                                                   : std::nullopt);
    const std::int64_t id = Server(15);
    node_.Script("POST", "/clouds/12/upgrade", c.reply);
    const std::int64_t before = Balance();
    Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}});
    const Order o = Orders().back();
    EXPECT_EQ(o.Status, c.refused ? "refunded" : "paid");
    EXPECT_EQ(Balance(), c.refused ? before : before - o.TotalAmount);
    EXPECT_EQ(Settlements(c.refused ? "reversed" : "frozen"), 1);
    if (!c.refused) ExpectFrozenForTheirWindow();
    EXPECT_EQ(SettleDueRewards(*service_, 100).Settlements, 0);
    EXPECT_EQ(AgentBalance(), 0);
    EXPECT_EQ(AgentPoints(), 0);

    Age(4);
    const bool delivered = std::string_view(c.name) == "2xx";
    EXPECT_EQ(SettleDueRewards(*service_, 100).Settlements, delivered ? 1 : 0);
    if (c.refused || delivered) continue;
    EXPECT_EQ(Settlements("frozen"), 1);
    const std::int64_t step =
        scalar("SELECT id FROM upstream_action_logs WHERE order_id = ? AND action_type = 'upgrade'", {o.ID});
    std::vector<std::int64_t> settled(16, 0);
    const std::vector<std::string> out = RunConcurrently(16, [&](int i) {
      switch (i % 4) {
        case 0:
          settled[static_cast<std::size_t>(i)] = SettleDueRewards(*service_, 100).Settlements;
          break;
        case 1:
          try {
            Withdraw(1000);
          } catch (const HTTPError&) {
          }
          break;
        case 2:
          SyncPendingUpstreamActions(*service_, 100);
          break;
        default:
          AdminUpstreamActionUpdate(*service_, step, "manual_handled", "", "not_delivered");
      }
    });
    EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 16);
    EXPECT_EQ(Sum(settled), 0);
    EXPECT_EQ(Orders().back().Status, "refunded");
    EXPECT_EQ(Balance(), before);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ?", {o.ID}), 1);
    EXPECT_EQ(Settlements("reversed"), 1);
    EXPECT_EQ(AgentBalance(), 0);
    EXPECT_EQ(AgentPoints(), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM point_logs WHERE user_id = ?", {agent_}), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM point_withdrawals WHERE user_id = ?", {agent_}), 0);
  }
}

}  // namespace
}  // namespace orv::commerce::testing
