// Settlement freeze and release against a real database: the full-refund window, freezing before
// it ends, the payout of each settlement type, the `settlement` task through the admin route
// (including a run that goes on past a failing order), and concurrent releases of one order.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../admin_fixture.h"
#include "bootstrap/app.h"
#include "domain/commerce/admin/tasks.h"
#include "domain/commerce/orders/lock_probe.h"
#include "domain/commerce/orders/settlement_fixture.h"
#include "domain/commerce/orders/settlement_release.h"
#include "jobs/task_executor.h"
#include "support/concurrent.h"

namespace orv::commerce::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::RunConcurrently;

db::Time march1At10() {
  return db::Time(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1).time_since_epoch() + 10h);
}

class SettlementReleaseTest : public SettlementFixture {};

TEST_F(SettlementReleaseTest, FreezeHoldsOpenRowsForTheFullRefundWindow) {
  struct Case {
    std::optional<std::string> stored;  // nullopt: no setting row
    int days;
  };
  const std::vector<Case> cases = {{std::nullopt, 3}, {"3", 3},     {"7", 7},      {"\"7\"", 7},
                                   {"0", 3},          {"-1", 3},    {"\"abc\"", 3}, {"null", 3}};
  for (const Case& c : cases) {
    SetUp();
    if (c.stored) testsupport::SeedSettingRaw(pool(), "refund.full_refund_days", *c.stored);
    const std::int64_t agentUser = seedAgent(0);
    const Order o = seedOrder(SeedUser(pool()), march1At10());
    const std::int64_t open = seedSettlement(o, "agent_profit", agentUser, 1000, "pending");
    const std::int64_t done = seedSettlement(o, "member_commission", seedMember(0), 50, "settled");

    FreezeOrderSettlements(s, o.ID);
    const std::string label = c.stored.value_or("<none>");
    const AgentSettlement st = settlement(open);
    EXPECT_EQ(st.Status, "frozen") << label;
    EXPECT_EQ(st.FrozenUntil, march1At10() + std::chrono::days(c.days)) << label;
    EXPECT_EQ(st.Remark, "全额退款窗口内冻结，窗口结束后自动释放") << label;
    EXPECT_EQ(settlement(done).Status, "settled") << label;
    EXPECT_EQ(order(o.ID).SettlementStatus, "frozen") << label;
  }
  // The window read as it is stored: the refund policy shares it and reads 0 or less itself.
  testsupport::SeedSettingRaw(pool(), "refund.full_refund_days", "-1");
  EXPECT_EQ(settlementFreezeDays(s), -1);
  testsupport::SeedSettingRaw(pool(), "refund.full_refund_days", "null");
  EXPECT_EQ(settlementFreezeDays(s), 3);
  // Without a creation time the window starts now.
  const db::Time released = settlementReleaseAt(db::Time{}, 2);
  EXPECT_LE(released - db::Now(), std::chrono::days(2));
  EXPECT_GT(released - db::Now(), std::chrono::days(2) - 1min);
}

TEST_F(SettlementReleaseTest, FreezeLeavesOrdersWithoutOpenRowsOrNotPaidAlone) {
  const std::int64_t earner = seedAgent(0);
  const Order refunded = seedOrder(SeedUser(pool()), daysAgo(1), "refunded");
  const std::int64_t pendingOfRefunded = seedSettlement(refunded, "agent_profit", earner, 100, "pending");
  const Order closed = seedOrder(SeedUser(pool()), daysAgo(1));
  seedSettlement(closed, "agent_profit", earner, 100, "reversed");

  FreezeOrderSettlements(s, refunded.ID);
  FreezeOrderSettlements(s, closed.ID);
  FreezeOrderSettlements(s, 999);
  EXPECT_EQ(settlement(pendingOfRefunded).Status, "pending");
  EXPECT_EQ(order(refunded.ID).SettlementStatus, std::nullopt);
  EXPECT_EQ(order(closed.ID).SettlementStatus, std::nullopt);
}

TEST_F(SettlementReleaseTest, SettleOrderFreezesBeforeTheReleaseUnlessForced) {
  const std::int64_t agentUser = seedAgent(0);
  // Created 3 days less one minute ago: the window has one minute left.
  const Order o = seedOrder(SeedUser(pool()), db::Now() - std::chrono::days(3) + 1min);
  const std::int64_t id = seedSettlement(o, "agent_profit", agentUser, 1000, "pending");

  EXPECT_EQ(SettleOrder(s, o.ID, false), 0);
  EXPECT_EQ(settlement(id).Status, "frozen");
  EXPECT_EQ(settlement(id).FrozenUntil, o.CreatedAt + std::chrono::days(3));
  EXPECT_EQ(order(o.ID).SettlementStatus, "frozen");
  EXPECT_EQ(agent(agentUser).AgentBalance, 0);

  EXPECT_EQ(SettleOrder(s, o.ID, true), 1);
  EXPECT_EQ(settlement(id).Status, "settled");
  EXPECT_EQ(order(o.ID).SettlementStatus, "settled");
  EXPECT_EQ(SettleOrder(s, o.ID, true), 0);  // nothing open any more

  // Past the window no force is needed.
  const Order old = seedOrder(SeedUser(pool()), daysAgo(4));
  const std::int64_t oldRow = seedSettlement(old, "agent_profit", agentUser, 10, "pending");
  EXPECT_EQ(SettleOrder(s, old.ID, false), 1);
  EXPECT_EQ(settlement(oldRow).Status, "settled");
}

TEST_F(SettlementReleaseTest, OrdersNoLongerPaidAreNeverSettled) {
  const std::int64_t agentUser = seedAgent(0);
  const Order o = seedOrder(SeedUser(pool()), daysAgo(10), "refunded");
  const std::int64_t id = seedSettlement(o, "agent_profit", agentUser, 1000, "frozen", daysAgo(7));
  EXPECT_EQ(SettleOrder(s, o.ID, true), 0);
  EXPECT_EQ(SettleDueRewards(s, 10).Orders, 0);
  EXPECT_EQ(settlement(id).Status, "frozen");
  EXPECT_EQ(agent(agentUser).AgentBalance, 0);
  EXPECT_EQ(SettleOrder(s, 424242, true), 0);
}

TEST_F(SettlementReleaseTest, EachTypeIsPaidOutItsOwnWay) {
  const std::int64_t agentUser = seedAgent(200, 1500);
  const std::int64_t referrer = seedMember(0);
  const std::int64_t gifted = seedMember(0);
  const Order o = seedOrder(SeedUser(pool()), daysAgo(5));
  const std::int64_t profit = seedSettlement(o, "agent_profit", agentUser, 1000);
  const std::int64_t commission = seedSettlement(o, "member_commission", referrer, 375);
  const std::int64_t other = seedSettlement(o, "bonus", gifted, 7);
  const Order subsidised = seedOrder(SeedUser(pool()), daysAgo(5));
  const std::int64_t subsidy = seedSettlement(subsidised, "agent_subsidy", agentUser, -1000);
  const Order even = seedOrder(SeedUser(pool()), daysAgo(5));
  const std::int64_t zero = seedSettlement(even, "agent_profit", agentUser, 0);

  EXPECT_EQ(SettleOrder(s, o.ID, true), 3);
  EXPECT_EQ(SettleOrder(s, subsidised.ID, true), 1);
  EXPECT_EQ(SettleOrder(s, even.ID, true), 1);

  // Profit: available balance and points.
  const AgentSettlement p = settlement(profit);
  EXPECT_EQ(p.Status, "settled");
  EXPECT_TRUE(p.SettledAt);
  EXPECT_EQ(p.PointsAmount, 10000);
  EXPECT_EQ(p.Remark, "已结算代理收益 1000 分并发放 10000 积分");
  const std::vector<PointLog> agentPoints = pointLogs(agentUser);
  ASSERT_EQ(agentPoints.size(), 1u);
  EXPECT_EQ(p.PointLogID, agentPoints[0].ID);
  EXPECT_EQ(agentPoints[0].ChangeType, "agent_profit");
  EXPECT_EQ(agentPoints[0].Delta, 10000);
  EXPECT_EQ(agentPoints[0].OrderID, o.ID);
  EXPECT_EQ(agentPoints[0].RefNo, o.OutOrderNo);
  EXPECT_EQ(agentPoints[0].Remark, "agent_profit order " + o.OutOrderNo + " settled: 1000 cents -> 10000 points");

  // Subsidy: out of the frozen balance only, no points.
  const UserAgent a = agent(agentUser);
  EXPECT_EQ(a.AgentBalance, 200 + 1000);
  EXPECT_EQ(a.AgentFrozenBalance, 500);
  const std::vector<AgentBalanceLog> logs = agentLogs(agentUser);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].ChangeType, "profit_settle");
  EXPECT_EQ(logs[0].Delta, 1000);
  EXPECT_EQ(logs[0].BalanceAfter, 1200);
  EXPECT_EQ(logs[0].FrozenBalanceAfter, 1500);
  EXPECT_EQ(logs[0].Remark, "订单 " + o.OutOrderNo + " 结算代理收益 1000 分");
  EXPECT_EQ(logs[1].ChangeType, "subsidy_charge");
  EXPECT_EQ(logs[1].Delta, -1000);
  EXPECT_EQ(logs[1].BalanceAfter, 1200);
  EXPECT_EQ(logs[1].FrozenBalanceAfter, 500);
  EXPECT_EQ(logs[1].RefNo, subsidised.OutOrderNo);
  const std::string chargeText = "订单 " + subsidised.OutOrderNo + " 扣除代理补贴 1000 分";
  EXPECT_EQ(logs[1].Remark, chargeText);
  EXPECT_EQ(settlement(subsidy).Remark, chargeText);
  EXPECT_EQ(settlement(subsidy).PointsAmount, 0);
  EXPECT_EQ(settlement(subsidy).PointLogID, std::nullopt);

  // Nothing earned: settled without payout.
  EXPECT_EQ(settlement(zero).Status, "settled");
  EXPECT_EQ(settlement(zero).Remark, "非正向收益，无积分发放");

  // Commission: points and one notification.
  EXPECT_EQ(points(referrer), 3750);
  EXPECT_EQ(pointLogs(referrer).at(0).ChangeType, "referral_reward");
  EXPECT_EQ(settlement(commission).Remark, "已发放 3750 积分");
  auto note = pool().QueryRow("SELECT category, title, content, link, level FROM notifications WHERE user_id = ?",
                              {referrer});
  ASSERT_TRUE(note);
  EXPECT_EQ(note->Get<std::string>(0), "promotion");
  EXPECT_EQ(note->Get<std::string>(1), "推广奖励已到账");
  EXPECT_EQ(note->Get<std::string>(2), "您的推广奖励 3750 积分已发放到账，可在推广中心查看。");
  EXPECT_EQ(note->Get<std::string>(3), "/promotion");
  EXPECT_EQ(note->Get<std::string>(4), "success");

  // Any other type: points as a gift.
  EXPECT_EQ(points(gifted), 70);
  EXPECT_EQ(pointLogs(gifted).at(0).ChangeType, "activity_gift");
  EXPECT_EQ(pointLogs(gifted).at(0).Remark, "bonus order " + o.OutOrderNo + " settled: 7 cents -> 70 points");
  EXPECT_EQ(settlement(other).Remark, "已发放 70 积分");
}

TEST_F(SettlementReleaseTest, AFailingSettlementUndoesTheWholeOrder) {
  // The subsidy's agent has too little frozen: the profit paid before it in the same order goes too.
  const std::int64_t agentUser = seedAgent(0, 100);
  const std::int64_t referrer = seedMember(0);
  const Order o = seedOrder(SeedUser(pool()), daysAgo(5));
  const std::int64_t commission = seedSettlement(o, "member_commission", referrer, 10);
  seedSettlement(o, "agent_subsidy", agentUser, -500);
  try {
    SettleOrder(s, o.ID, true);
    ADD_FAILURE() << "no error";
  } catch (...) {
    EXPECT_EQ(failureText(std::current_exception()), "400 代理冻结余额不足，无法扣除补贴");
  }
  EXPECT_EQ(settlement(commission).Status, "frozen");
  EXPECT_EQ(points(referrer), 0);
  EXPECT_EQ(count("notifications"), 0);
  EXPECT_EQ(agent(agentUser).AgentFrozenBalance, 100);
  EXPECT_EQ(order(o.ID).SettlementStatus, std::nullopt);
}

// Due is what the window in force says of each order's creation, not a time stored earlier: an
// order past its window is due whatever its frozen_until reads, one inside it is not.
TEST_F(SettlementReleaseTest, DueOrdersGoOldestFirstUpToTheLimit) {
  const std::int64_t agentUser = seedAgent(0);
  const Order late = seedOrder(SeedUser(pool()), daysAgo(4));
  seedSettlement(late, "agent_profit", agentUser, 1, "frozen", daysAgo(1));
  const Order early = seedOrder(SeedUser(pool()), daysAgo(6));
  seedSettlement(early, "agent_profit", agentUser, 1, "frozen", daysAgo(3));
  seedSettlement(early, "member_commission", seedMember(0), 1, "frozen", daysAgo(2));
  const Order storedLater = seedOrder(SeedUser(pool()), daysAgo(5));
  seedSettlement(storedLater, "agent_profit", agentUser, 1, "frozen", db::Now() + 1h);
  const Order noDate = seedOrder(SeedUser(pool()), daysAgo(5));
  seedSettlement(noDate, "agent_profit", agentUser, 1, "frozen");
  const Order inside = seedOrder(SeedUser(pool()), daysAgo(2));
  seedSettlement(inside, "agent_profit", agentUser, 1, "frozen", db::Now() + 1h);

  SettlementReleaseSummary sum = SettleDueRewards(s, 1);
  EXPECT_EQ(sum.Orders, 1);
  EXPECT_EQ(sum.Settlements, 2);
  EXPECT_EQ(order(early.ID).SettlementStatus, "settled");
  EXPECT_NE(order(late.ID).SettlementStatus, "settled");

  sum = SettleDueRewards(s, 0);
  EXPECT_EQ(sum.Orders, 3);
  EXPECT_EQ(order(late.ID).SettlementStatus, "settled");
  EXPECT_EQ(order(storedLater.ID).SettlementStatus, "settled");
  EXPECT_EQ(order(noDate.ID).SettlementStatus, "settled");
  EXPECT_NE(order(inside.ID).SettlementStatus, "settled");
}

// The window's last second is inside, for the refund and the release alike; the count is read as
// given (0: only the creation's own second; negative: nothing).
TEST(FullRefundWindow, TheLastSecondIsInside) {
  const db::Time created = march1At10();
  struct Case {
    std::int64_t days;
    db::Time::duration after;
    bool inside;
  };
  const Case cases[] = {{3, std::chrono::days(3) + 999ms, true}, {3, std::chrono::days(3) + 1s, false},
                        {3, -1h, true},                          {0, 999ms, true},
                        {0, 1s, false},                          {-1, 0s, false},
                        {std::int64_t{1} << 50, std::chrono::days(40000), true}};
  for (const Case& c : cases) {
    EXPECT_EQ(withinFullRefundWindow(created, created + c.after, c.days), c.inside)
        << c.days << " days, " << std::chrono::duration_cast<std::chrono::milliseconds>(c.after).count() << " ms";
  }
}

// The release asks the window as it is set when it runs. Widened since an order was frozen, an
// order still refundable in full stays frozen (its frozen_until moves to the new end); narrowed,
// an order past the new window is paid although its stored time lies ahead. Sixteen runs at once
// pay an order once or not at all.
TEST_F(SettlementReleaseTest, TheReleaseReadsTheWindowInForce) {
  struct Case {
    const char* label;
    const char* window;                // "refund.full_refund_days" when the release runs
    db::Time::duration age;            // how long ago the order was created
    db::Time::duration storedHoldFor;  // frozen_until written at the freeze, from the creation
    bool paid;
  };
  const Case cases[] = {
      {"widened 3 -> 7, four days old", "7", std::chrono::days(4), std::chrono::days(3), false},
      {"widened 3 -> 7, eight days old", "7", std::chrono::days(8), std::chrono::days(3), true},
      {"narrowed 7 -> 3, four days old", "3", std::chrono::days(4), std::chrono::days(7), true},
      {"inside the window, a stored time already past", "3", std::chrono::days(2), std::chrono::days(1), false},
      {"no setting: 3 days, an hour left", nullptr, std::chrono::days(3) - 1h, std::chrono::hours(1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    if (c.window) testsupport::SeedSettingRaw(pool(), "refund.full_refund_days", c.window);
    const std::int64_t agentUser = seedAgent(0);
    const Order o = seedOrder(SeedUser(pool()), db::Now() - c.age);
    const std::int64_t id = seedSettlement(o, "agent_profit", agentUser, 1000, "frozen", o.CreatedAt + c.storedHoldFor);

    std::vector<std::int64_t> settled(16, 0);
    auto outcomes =
        RunConcurrently(16, [&](int i) { settled[static_cast<std::size_t>(i)] = SettleDueRewards(s, 10).Settlements; });
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
    std::int64_t total = 0;
    for (std::int64_t n : settled) total += n;
    EXPECT_EQ(total, c.paid ? 1 : 0);
    EXPECT_EQ(settlement(id).Status, c.paid ? "settled" : "frozen");
    EXPECT_EQ(agent(agentUser).AgentBalance, c.paid ? 1000 : 0);
    EXPECT_EQ(points(agentUser), c.paid ? 10000 : 0);
    EXPECT_EQ(count("agent_balance_logs", "change_type = 'profit_settle'"), c.paid ? 1 : 0);
    if (!c.paid) {
      const std::int64_t days = c.window ? std::stoll(c.window) : 3;
      EXPECT_EQ(settlement(id).FrozenUntil, o.CreatedAt + std::chrono::days(days));
    }
  }
}

// An order of two servers, one delivered and one still being created with nothing on the node
// when the window ends: the one not delivered can still be given back in full, so nothing of the
// order is paid out yet. Sixteen runs at once pay it once the second server is delivered.
TEST_F(SettlementReleaseTest, AnOrderWithAServerNotYetDeliveredStaysFrozen) {
  const std::int64_t agentUser = seedAgent(0);
  const std::int64_t buyer = SeedUser(pool());
  const Order o = seedOrder(buyer, daysAgo(4));
  const std::int64_t id = seedSettlement(o, "agent_profit", agentUser, 1000, "frozen", o.CreatedAt + std::chrono::days(3));
  InsertRow(pool(), "instances",
            {{"user_id", buyer}, {"order_id", o.ID}, {"product_id", 1}, {"status", "active"},
             {"upstream_id", 101}, {"expires_at", db::Now() + std::chrono::days(26)}});
  const std::int64_t waiting =
      InsertRow(pool(), "instances", {{"user_id", buyer}, {"order_id", o.ID}, {"product_id", 1}, {"status", "provisioning"}});

  auto runs = [&] {
    std::vector<std::int64_t> settled(16, 0);
    auto outcomes =
        RunConcurrently(16, [&](int i) { settled[static_cast<std::size_t>(i)] = SettleDueRewards(s, 10).Settlements; });
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
    std::int64_t total = 0;
    for (std::int64_t n : settled) total += n;
    return total;
  };
  EXPECT_EQ(runs(), 0);
  EXPECT_EQ(settlement(id).Status, "frozen");
  EXPECT_EQ(agent(agentUser).AgentBalance, 0);
  EXPECT_EQ(points(agentUser), 0);

  pool().Exec("UPDATE instances SET status = 'active', upstream_id = 102, expires_at = ? WHERE id = ?",
              {db::Now() + std::chrono::days(26), waiting});
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(settlement(id).Status, "settled");
  EXPECT_EQ(agent(agentUser).AgentBalance, 1000);
  EXPECT_EQ(points(agentUser), 10000);
  EXPECT_EQ(count("agent_balance_logs", "change_type = 'profit_settle'"), 1);
}

// The `settlement` task as an administrator runs it: the real executor behind the task routes.
class SettlementTaskRouteTest : public SettlementFixture {
 protected:
  void SetUp() override {
    SettlementFixture::SetUp();
    logger_ = std::make_shared<log::Logger>(log_, log::Level::Debug);
    auto app = std::make_shared<bootstrap::App>();
    app->DB = pool();
    app->Config.SettlementWorkerBatchSize = 100;
    auto service = std::make_shared<const Service>(
        NewService(db::Handle(pool()), {}, logger_).WithTaskExecutor(jobs::NewTaskExecutor(app, logger_, nullptr)));
    auto auth = middleware::NewAuth(std::make_shared<RoleAuthenticator>(), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/admin", NewAdminHandler(service, auth, logger_)->TaskRoutes());
    tree_ = http::Router::New();
    tree_->Mount("/api/v1", v1);
  }
  Reply run() { return Serve(*tree_, "POST", "/api/v1/admin/tasks/settlement/run", nullptr, "admin"); }
  static nlohmann::json unordered(const Json& j) { return nlohmann::json::parse(j.dump()); }
  Json lastRun() {
    auto row = pool().QueryRow("SELECT status, summary, error_message FROM task_run_logs ORDER BY id DESC LIMIT 1");
    return Json{{"status", row->Get<std::string>(0)},
                {"summary", Json::parse(row->Get<std::string>(1))},
                {"error", row->IsNull(2) ? Json() : Json(row->Get<std::string>(2))}};
  }

  std::ostringstream log_;
  log::LoggerPtr logger_;
  std::shared_ptr<http::Router> tree_;
};

TEST_F(SettlementTaskRouteTest, ARunSettlesWhatIsDueOnce) {
  const std::int64_t agentUser = seedAgent(0);
  const Order o = seedOrder(SeedUser(pool()), daysAgo(4));
  const std::int64_t id = seedSettlement(o, "agent_profit", agentUser, 1000);
  FreezeOrderSettlements(s, o.ID);

  Reply r = run();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data()["summary"], (Json{{"orders", 1}, {"settlements", 1}}));
  EXPECT_EQ(agent(agentUser).AgentBalance, 1000);
  EXPECT_EQ(points(agentUser), 10000);
  EXPECT_EQ(settlement(id).Remark, "已结算代理收益 1000 分并发放 10000 积分");

  r = run();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data()["summary"], (Json{{"orders", 0}, {"settlements", 0}}));
  EXPECT_EQ(agent(agentUser).AgentBalance, 1000);
  EXPECT_EQ(count("point_logs"), 1);
}

// A broken order is undone alone and recorded with its reason; the orders after it are paid out.
TEST_F(SettlementTaskRouteTest, ARunGoesOnPastAFailingOrderAndListsIt) {
  const std::int64_t agentUser = seedAgent(0, 5000);
  const Order first = seedOrder(SeedUser(pool()), daysAgo(9));
  seedSettlement(first, "agent_profit", agentUser, 100, "frozen", daysAgo(3));
  const std::int64_t orphanAgent = seedAgent(0, 1000);
  const Order second = seedOrder(SeedUser(pool()), daysAgo(9));
  const std::int64_t secondRow = seedSettlement(second, "agent_subsidy", orphanAgent, -1000, "frozen", daysAgo(2));
  pool().Exec("DELETE FROM user_agents WHERE user_id = ?", {orphanAgent});
  const Order third = seedOrder(SeedUser(pool()), daysAgo(9));
  const std::int64_t thirdRow = seedSettlement(third, "agent_profit", agentUser, 100, "frozen", daysAgo(1));

  Reply r = run();
  ASSERT_EQ(r.status, 200) << r.body;
  const Json failures = Json::array({{{"order_id", second.ID}, {"error", "代理身份不存在，无法扣除补贴"}}});
  EXPECT_EQ(r.data()["summary"], (Json{{"orders", 3}, {"settlements", 2}, {"failures", failures}}));
  EXPECT_EQ(lastRun()["status"], "success");
  EXPECT_EQ(unordered(lastRun()["summary"]), unordered(r.data()["summary"]));  // the stored JSON reorders keys
  EXPECT_EQ(order(first.ID).SettlementStatus, "settled");
  EXPECT_EQ(settlement(thirdRow).Status, "settled");
  EXPECT_EQ(agent(agentUser).AgentBalance, 200);
  EXPECT_EQ(settlement(secondRow).Status, "frozen");
  EXPECT_EQ(settlement(secondRow).Remark, "结算失败：代理身份不存在，无法扣除补贴");
  EXPECT_NE(log_.str().find("settlement release failed"), std::string::npos) << log_.str();

  // Until the cause is removed every run meets it again, and only it.
  r = run();
  EXPECT_EQ(unordered(lastRun()["summary"]), unordered(Json{{"orders", 1}, {"settlements", 0}, {"failures", failures}}));
}

TEST_F(SettlementReleaseTest, ConcurrentReleasesOfOneOrderPayOnce) {
  const std::int64_t agentUser = seedAgent(0, 300);
  const std::int64_t referrer = seedMember(0);
  const Order o = seedOrder(SeedUser(pool()), daysAgo(5));
  seedSettlement(o, "agent_profit", agentUser, 1000, "frozen", daysAgo(2));
  seedSettlement(o, "agent_subsidy", agentUser, -300, "frozen", daysAgo(2));
  seedSettlement(o, "member_commission", referrer, 375, "frozen", daysAgo(2));

  std::vector<std::int64_t> settled(16, 0);
  auto outcomes = RunConcurrently(16, [&](int i) {
    // Half through the order, half through the due-order scan, all at once.
    settled[static_cast<std::size_t>(i)] = i % 2 ? SettleOrder(s, o.ID, true) : SettleDueRewards(s, 10).Settlements;
  });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
  std::int64_t total = 0;
  for (std::int64_t n : settled) total += n;
  EXPECT_EQ(total, 3);
  EXPECT_EQ(std::count(settled.begin(), settled.end(), 3), 1);  // one claimant did all of it

  const UserAgent a = agent(agentUser);
  EXPECT_EQ(a.AgentBalance, 1000);
  EXPECT_EQ(a.AgentFrozenBalance, 0);
  EXPECT_EQ(agentLogs(agentUser).size(), 2u);
  EXPECT_EQ(points(agentUser), 10000);
  EXPECT_EQ(points(referrer), 3750);
  EXPECT_EQ(count("point_logs"), 2);
  EXPECT_EQ(count("notifications"), 1);
}


// The release and the freeze take the order's customer before the order and its settlements, as
// the refunds that reverse them do.
TEST_F(SettlementReleaseTest, ReleaseAndFreezeLockTheCustomerFirst) {
  const std::int64_t buyer = SeedUser(pool());
  const std::int64_t earner = seedAgent(0);
  struct Case {
    const char* label;
    bool release;
  };
  for (const Case& c : {Case{"release", true}, Case{"freeze", false}}) {
    SCOPED_TRACE(c.label);
    const Order o = seedOrder(buyer, daysAgo(1));
    const std::int64_t st = seedSettlement(o, "agent_profit", earner, 100, "pending");
    ExpectLockedFirst(
        pool(), {"users", buyer},
        [&] {
          if (c.release) {
            SettleOrder(s, o.ID, true);
          } else {
            FreezeOrderSettlements(s, o.ID);
          }
        },
        {{"orders", o.ID}, {"agent_settlements", st}});
    EXPECT_EQ(settlement(st).Status, c.release ? "settled" : "frozen");
  }
}

}  // namespace
}  // namespace orv::commerce::testing
