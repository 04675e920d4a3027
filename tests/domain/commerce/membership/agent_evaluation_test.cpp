// The agent evaluation: metrics, the decision table, its logs and notices, and the named task.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "agents_fixture.h"
#include "domain/commerce/admin_frame/frame.h"
#include "support/concurrent.h"

namespace orv::commerce::testing {
namespace {

using std::chrono::hours;
using testsupport::InsertRow;
using testsupport::SeedUser;

class AgentEvaluationTest : public AgentsTest {
 protected:
  // Goes through the admin route, so the task's accepted or skipped reply is tested too. Tests of
  // a single decision call evaluateOneAgent instead.
  Reply RunTask() { return Admin("POST", "/tasks/agent_lifecycle_evaluate/run"); }
  // The table name is joined into the SQL because a placeholder cannot stand for an identifier;
  // callers pass fixed names.
  std::int64_t Count(const std::string& table, std::int64_t agent) {
    return Scalar("SELECT COUNT(*) FROM " + table + " WHERE agent_id = ?", {agent});
  }
  // Matches on title and category, so a test can tell one particular notice from others sent to
  // the same user.
  std::int64_t Notices(std::int64_t user, const std::string& title) {
    return Scalar("SELECT COUNT(*) FROM notifications WHERE user_id = ? AND title = ? AND category = 'agent'",
                  {user, title});
  }
};

TEST_F(AgentEvaluationTest, MetricsWindowRefundCapAndBuyers) {
  // Cut to whole milliseconds so that the order placed at exactly now - 720 h stays on the
  // window's edge when stored, and the one a millisecond earlier falls outside.
  const db::Time now = std::chrono::floor<std::chrono::milliseconds>(db::Now());
  auto [agentUser, agent] = SeedAgent("active", std::nullopt);
  const std::int64_t customer = SeedUser(pool());
  const std::int64_t stranger = SeedUser(pool());
  // The binding is what makes the customer's orders count towards the agent. The stranger has no
  // binding, so the 5000 order below is left out.
  BindCustomer(agentUser, customer);

  // An order has at most one refund row.
  const std::int64_t first = SeedOrder(agentUser, 1000, now - hours(720));       // exactly at the start: counts
  SeedOrder(agentUser, 7000, now - hours(720) - std::chrono::milliseconds(1));  // just before: not
  const std::int64_t over = SeedOrder(customer, 600, now - hours(1), "refunded", 100);  // paid 500
  SeedRefund(customer, over, 800);                 // 800 refunded, only 500 counts
  SeedRefund(agentUser, first, 900, "failed");     // not successful
  SeedOrder(customer, 300, now - hours(2), "pending");  // not paid
  SeedOrder(stranger, 5000, now - hours(2));             // not a participant
  // A loss is stored as a negative delta and reported as a positive amount: -70 gives 70. The
  // reversed row of -900 must not add to it.
  InsertRow(pool(), "agent_settlements", {{"order_id", 1}, {"order_no", "S1"}, {"settlement_type", "agent_subsidy"},
                                          {"user_id", agentUser}, {"status", "settled"}, {"delta_amount", -70}});
  InsertRow(pool(), "agent_settlements", {{"order_id", 2}, {"order_no", "S2"}, {"settlement_type", "agent_subsidy"},
                                          {"user_id", agentUser}, {"status", "reversed"}, {"delta_amount", -900}});

  const AgentEvaluationMetrics m = calculateAgentEvaluationMetrics(svc(), agentUser, now);
  // 1000 from the agent plus 500 paid by the customer. The refund of 800 is capped at those 500,
  // which leaves net 1000 and a rate of 500 * 10000 / 1500 = 3333 basis points, rounded down.
  EXPECT_EQ(m.GrossSales, 1500);
  EXPECT_EQ(m.RefundAmount, 500);
  EXPECT_EQ(m.NetSales, 1000);
  EXPECT_EQ(m.RefundRateBPS, 3333);
  EXPECT_EQ(m.ActiveCustomers, 1);  // the agent; the customer's net is 0
  EXPECT_EQ(m.SubsidyLoss, 70);
  EXPECT_EQ(m.PeriodStart, now - hours(720));
}

TEST_F(AgentEvaluationTest, TierRankOrdersBySalesThenCustomersThenCostRate) {
  AgentTier a, b;
  a.MonthlySalesRequired = b.MonthlySalesRequired = 100;
  // With equal sales requirements the customer count decides: 2 against 1 puts a above b. Once
  // that is equal too, the cost rate decides.
  a.MonthlyActiveCustomersRequired = 2;
  b.MonthlyActiveCustomersRequired = 1;
  EXPECT_EQ(compareAgentTierRank(a, b), 1);
  b.MonthlyActiveCustomersRequired = 2;
  a.CostRate = 5000;
  b.CostRate = 4000;  // lower cost rate ranks higher
  EXPECT_EQ(compareAgentTierRank(a, b), -1);
  b.CostRate = 5000;
  EXPECT_EQ(compareAgentTierRank(a, b), 0);
}

TEST_F(AgentEvaluationTest, ActiveAgentShortOfSalesGoesUnderObservation) {
  // observe_days is left unset, which the test relies on for the default of one week.
  const std::int64_t gold = SeedTier("gold", {{"monthly_sales_required", 10000}, {"auto_downgrade_enabled", true}});
  auto [user, agent] = SeedAgent("active", gold);
  // 2500 is short of the 10000 required, and with automatic downgrade on this starts an
  // observation instead of taking the tier away at once.
  SeedOrder(user, 2500, DaysAgo(3));
  const db::Time before = db::Now();
  Reply r = RunTask();
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["summary"]["observe"], 1);
  EXPECT_EQ(r.data()["summary"]["checked"], 1);
  const UserAgent a = Agent(agent);
  EXPECT_EQ(a.Status, "observing");
  ASSERT_TRUE(a.ObserveUntil && a.ObserveStartedAt);
  EXPECT_EQ(*a.ObserveUntil - *a.ObserveStartedAt, hours(24 * 7));  // observe_days 0: a week
  // The stored start has millisecond precision, so the earlier clock reading is floored too;
  // otherwise a start in the same millisecond could seem to lie before it.
  EXPECT_GE(*a.ObserveStartedAt, std::chrono::floor<std::chrono::milliseconds>(before));
  EXPECT_EQ(Notices(user, "代理进入降级观察期"), 1);
  EXPECT_EQ(Count("agent_status_logs", agent), 1);
  EXPECT_EQ(Count("agent_evaluation_logs", agent), 1);
  auto log = pool().QueryRow("SELECT reason, passed, net_sales FROM agent_evaluation_logs WHERE agent_id = ?", {agent});
  EXPECT_EQ(log->Get<std::string>(0), "net sales 2500 < 10000");
  EXPECT_EQ(log->Get<std::int64_t>(1), 0);
  // The agent row keeps its own copy of the metrics as JSON, which must agree with the evaluation
  // log.
  EXPECT_EQ(Json::parse(Agent(agent).LastEvaluationSnapshot.bytes())["net_sales"], 2500);
}

// Runs one agent through each branch of evaluateOneAgent, then checks what each action leaves
// behind: status, tier, membership, logs and notices.
TEST_F(AgentEvaluationTest, DecisionTable) {
  const std::int64_t gold = SeedTier("gold", {{"monthly_sales_required", 10000}, {"auto_downgrade_enabled", true},
                                              {"observe_days", 3}});
  // The only tier a downgrade can land on: sales of 2000 miss gold's 10000 but meet silver's 1000,
  // while sales of 10 meet neither.
  const std::int64_t silver = SeedTier("silver", {{"monthly_sales_required", 1000}, {"auto_downgrade_enabled", true}});
  // Automatic downgrade is not enabled, so a shortfall is logged as an evaluation and a status
  // entry but changes neither status nor tier.
  const std::int64_t manual = SeedTier("manual", {{"monthly_sales_required", 10000}});
  // Ranks above gold, so never a downgrade target here.
  const std::int64_t risky = SeedTier("risky", {{"max_refund_rate_bps", 2000}, {"monthly_sales_required", 20000}});
  const std::int64_t off = SeedTier("off", {{"enabled", false}});
  const db::Time past = DaysAgo(1);
  const db::Time future = db::Now() + hours(24);
  struct Case {
    std::string name;
    std::string status;
    std::int64_t tier;
    std::optional<db::Time> observeUntil;
    std::int64_t sales;
    std::int64_t refund;
    std::string action;
    std::string statusAfter;
    std::optional<std::int64_t> tierAfter;
    std::optional<std::string> membershipCode;  // checked when the action changes the tier
  };
  // An observation acts only once its end has passed; a future or unset end gives "none", but
  // recovered sales restore the agent before the end. The refund case has 200 of 1000 refunded,
  // 2000 basis points, and reaching the limit is enough to lock. It is also short of 20000 in
  // sales, so risk is decided first.
  const std::vector<Case> cases{
      {"due, lower tier met", "observing", gold, past, 2000, 0, "downgrade", "active", silver, "silver"},
      {"due, nothing met", "observing", gold, past, 10, 0, "return_member", "suspended", std::nullopt, std::nullopt},
      {"not yet due", "observing", gold, future, 10, 0, "none", "observing", gold, std::nullopt},
      {"due time unset", "observing", gold, std::nullopt, 10, 0, "none", "observing", gold, std::nullopt},
      {"recovered", "observing", gold, future, 20000, 0, "restore_active", "active", gold, std::nullopt},
      {"manual only", "active", manual, std::nullopt, 10, 0, "not_pass_manual_only", "active", manual, std::nullopt},
      {"refund rate", "active", risky, std::nullopt, 1000, 200, "risk_locked", "risk_locked", risky, std::nullopt},
      {"passes", "active", silver, std::nullopt, 5000, 0, "none", "active", silver, std::nullopt},
      {"not an agent", "pending", gold, std::nullopt, 0, 0, "skipped", "pending", gold, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [user, agent] = SeedAgent(c.status, c.tier, {{"observe_until", c.observeUntil}});
    // Starts as gold, so a downgrade must visibly change it to silver and a return to member must
    // clear it.
    testsupport::InsertRow(pool(), "user_memberships", {{"user_id", user}, {"agent_tier", "gold"}});
    const std::int64_t order = SeedOrder(user, c.sales, DaysAgo(2));
    if (c.refund) SeedRefund(user, order, c.refund);
    EXPECT_EQ(evaluateOneAgent(svc(), agent), c.action);
    const UserAgent a = Agent(agent);
    EXPECT_EQ(a.Status, c.statusAfter);
    EXPECT_EQ(a.AgentTierID, c.tierAfter);
    if (c.action == "downgrade" || c.action == "return_member") {
      EXPECT_EQ(MembershipTier(user), c.membershipCode);
      EXPECT_FALSE(a.ObserveUntil);
    }
    // Three levels of record: a skipped agent gets none, "none" gets just an evaluation log, and
    // other actions add a status log. A notice follows too, except for the manual-only result,
    // which changes nothing for the agent.
    const bool logged = c.action != "none" && c.action != "skipped";
    EXPECT_EQ(Count("agent_status_logs", agent), logged ? 1 : 0);
    EXPECT_EQ(Count("agent_evaluation_logs", agent), c.action == "skipped" ? 0 : 1);
    const bool noticed = logged && c.action != "not_pass_manual_only";
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM notifications WHERE user_id = ?", {user}), noticed ? 1 : 0);
  }
  // The risk lock leaves its event with the reason.
  auto ev = pool().QueryRow("SELECT event_type, severity, status, reason FROM agent_risk_events");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Get<std::string>(0), "auto_risk_lock");
  EXPECT_EQ(ev->Get<std::string>(3), "refund rate 2000bps >= 2000bps");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM agent_risk_events"), 1);

  // A disabled tier is skipped with a warning and stamped evaluated; nothing else is written.
  auto [offUser, offAgent] = SeedAgent("active", off);
  EXPECT_EQ(evaluateOneAgent(svc(), offAgent), "skipped");
  EXPECT_EQ(Count("agent_evaluation_logs", offAgent), 0);
  EXPECT_EQ(Count("agent_status_logs", offAgent), 0);
  EXPECT_TRUE(Agent(offAgent).LastEvaluatedAt);
  EXPECT_EQ(Agent(offAgent).Status, "active");
  EXPECT_EQ(Agent(offAgent).AgentTierID, off);
  EXPECT_NE(log_.str().find("agent tier unavailable, evaluation skipped"), std::string::npos);
  // A limit of 0 does not mean an empty batch: at least one agent is still checked. The agent on
  // the disabled tier must not count as a failure.
  const Json summary = EvaluateAgents(svc(), 0);
  EXPECT_EQ(summary["failed"], 0);
  EXPECT_GE(summary["checked"], 1);
}

// Agents on a disabled or deleted tier come first in the oldest-first batch; they must not hold
// it up for ever.
TEST_F(AgentEvaluationTest, AgentsOnAnUnavailableTierDoNotStarveTheBatch) {
  const std::int64_t off = SeedTier("off", {{"enabled", false}});
  const std::int64_t gone = SeedTier("gone", {});
  const std::int64_t silver = SeedTier("silver", {{"monthly_sales_required", 0}});
  auto [u1, onOff] = SeedAgent("active", off);
  auto [u2, onGone] = SeedAgent("active", gone);
  // Deleted after the agent was seeded, so the agent is left pointing at a tier that no longer
  // exists.
  pool().Exec("DELETE FROM agent_tiers WHERE id = ?", {gone});
  // The other two have never been evaluated and sort before this one, though it was last evaluated
  // a day ago.
  auto [u3, healthy] = SeedAgent("active", silver, {{"last_evaluated_at", DaysAgo(1)}});
  for (int run = 0; run < 2; ++run) {
    // With a batch of two, the first run takes only the two agents without a usable tier and
    // stamps them. That makes the healthy agent the oldest for the second run. Without the stamp
    // the same two would fill every batch.
    const Json summary = EvaluateAgents(svc(), 2);
    EXPECT_EQ(summary["failed"], 0) << run;
  }
  // Exactly one: the first run does not reach this agent and the second does.
  EXPECT_EQ(Count("agent_evaluation_logs", healthy), 1);
  EXPECT_TRUE(Agent(onOff).LastEvaluatedAt);
  EXPECT_TRUE(Agent(onGone).LastEvaluatedAt);
  EXPECT_EQ(Count("agent_evaluation_logs", onOff) + Count("agent_evaluation_logs", onGone), 0);
}

TEST_F(AgentEvaluationTest, SubsidyRuleNeedsLowBalanceAndBothReasonsJoin) {
  const std::int64_t tier = SeedTier("t", {{"max_refund_rate_bps", 100},
                                           {"max_monthly_subsidy_cents", 50},
                                           {"min_balance_for_subsidy_cents", 1000}});
  // The limit is strict: 999 is below 1000 and adds the subsidy reason, while 1000 does not. The
  // agent is locked in both rounds because the refund rate, 100 of 1000 or 1000 basis points, is
  // over 100 by itself.
  for (std::int64_t balance : {999, 1000}) {
    auto [user, agent] = SeedAgent("active", tier, {{"agent_balance", balance}});
    const std::int64_t order = SeedOrder(user, 1000, DaysAgo(1));
    SeedRefund(user, order, 100);
    // A frozen settlement counts towards the loss as a settled one does, so 60 exceeds the allowed
    // 50.
    testsupport::InsertRow(pool(), "agent_settlements",
                           {{"order_id", order}, {"order_no", "S" + std::to_string(order)},
                            {"settlement_type", "agent_subsidy"}, {"user_id", user}, {"status", "frozen"},
                            {"delta_amount", -60}});
    EXPECT_EQ(evaluateOneAgent(svc(), agent), "risk_locked");
    const std::string want = balance < 1000 ? "refund rate 1000bps >= 100bps; subsidy loss 60 with balance 999"
                                            : "refund rate 1000bps >= 100bps";
    EXPECT_EQ(Agent(agent).RiskReason, want);
  }
}

// Sixteen administrators start the task at once: one run evaluates, the others are skipped, and
// the agent is evaluated, logged and told once.
TEST_F(AgentEvaluationTest, ConcurrentRunsEvaluateOnce) {
  const std::int64_t gold = SeedTier("gold", {{"monthly_sales_required", 10000}, {"auto_downgrade_enabled", true}});
  auto [user, agent] = SeedAgent("active", gold);
  std::vector<Reply> replies(16);
  // Each thread writes only its own element of a vector sized beforehand, so no lock is needed.
  testsupport::RunConcurrently(16, [&](int i) { replies[static_cast<std::size_t>(i)] = RunTask(); });
  int accepted = 0, skipped = 0;
  for (const Reply& r : replies) {
    ASSERT_EQ(r.status, 200) << r.body.dump();
    if (r.data()["accepted"] == true) ++accepted;
    else if (r.data()["status"] == "skipped") ++skipped;
  }
  // A run that starts after the first one ended evaluates again (nothing left to change).
  EXPECT_GE(accepted, 1);
  EXPECT_EQ(accepted + skipped, 16);
  EXPECT_EQ(Agent(agent).Status, "observing");
  // Later accepted runs find the agent observing with a week still to go, so they decide "none":
  // no second status log or notice, though each adds an evaluation log.
  EXPECT_EQ(Count("agent_status_logs", agent), 1);
  EXPECT_EQ(Count("agent_evaluation_logs", agent), accepted);
  EXPECT_EQ(Notices(user, "代理进入降级观察期"), 1);
}

// Evaluations and administrator moves on one agent at once: each waits for the other's row lock,
// every move is logged and the last log names the final state.
TEST_F(AgentEvaluationTest, AdminMovesAndEvaluationsSerialiseOnTheAgentRow) {
  const std::int64_t gold = SeedTier("gold", {{"monthly_sales_required", 10000}, {"auto_downgrade_enabled", true}});
  // Kept as a pair and copied into plain variables because the lambda below captures agent, and
  // capturing a structured binding is not allowed before C++20.
  const auto seeded = SeedAgent("active", gold);
  const std::int64_t user = seeded.first, agent = seeded.second;
  std::vector<std::string> actions(16);
  auto out = testsupport::RunConcurrently(16, [&](int i) {
    // Even threads evaluate and odd ones act as administrator: 1, 5, 9 and 13 restore, 3, 7, 11
    // and 15 observe. The two moves pull in opposite directions, so evaluations meet the agent in
    // different states.
    if (i % 2 == 0) {
      actions[static_cast<std::size_t>(i)] = evaluateOneAgent(svc(), agent);
    } else {
      AdminAgentManualAction(svc(), agent, Json{{"action", i % 4 == 1 ? "restore" : "observe"}, {"reason", "x"}},
                             AdminCaller{1, "super_admin"});
      actions[static_cast<std::size_t>(i)] = "admin";
    }
  });
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 16);
  // The order of the threads is not fixed, so the expected counts come from what each call
  // returned. An evaluation that changed nothing still has an evaluation log but no status log.
  const std::int64_t evaluated =
      std::count_if(actions.begin(), actions.end(), [](const std::string& a) { return a != "admin" && a != "skipped"; });
  const std::int64_t changed = std::count_if(actions.begin(), actions.end(), [](const std::string& a) {
    return a != "admin" && a != "skipped" && a != "none";
  });
  EXPECT_EQ(Count("agent_evaluation_logs", agent), evaluated);
  // The 8 are the administrator moves, one log each, even when the agent was already in the
  // requested state.
  EXPECT_EQ(Count("agent_status_logs", agent), 8 + changed);
  // The highest id is the last log written. It can match the agent's status only if the log and
  // the change happen under the same row lock; otherwise a later change could be logged first.
  auto last = pool().QueryRow("SELECT after_status FROM agent_status_logs WHERE agent_id = ? ORDER BY id DESC LIMIT 1",
                              {agent});
  EXPECT_EQ(last->Get<std::string>(0), Agent(agent).Status);
  // Neither observing nor restoring ends the tier, so the membership stays gold whatever the
  // order.
  EXPECT_EQ(MembershipTier(user), "gold");
}

}  // namespace
}  // namespace orv::commerce::testing
