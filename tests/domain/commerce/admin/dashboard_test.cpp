// The administrators' dashboard over the commerce tables, on MariaDB.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "db/record.h"
#include "domain/commerce/admin/dashboard.h"
#include "domain/commerce/core/time_words.h"
#include "../admin_fixture.h"

namespace orv::commerce::testing {
namespace {

using namespace std::chrono_literals;

// Asks the dashboard endpoint through a router and compares its figures and its event feed with
// rows written by plain SQL just before. The helpers fill the tables the dashboard reads, and
// Dashboard() then fetches the reply through the mounted route, so a test seeds first and reads
// second. Some expectations spell out row ids, such as user-1, and need tables that start empty
// with ids counted from 1. The rounding and money rules are checked on their own, without the
// fixture.
class DashboardTest : public AdminTest {
 protected:
  // The base set-up runs first because service_, logger_ and tree_ are inherited from it. The two
  // mounts join into /api/v1/admin/dashboard, the path Dashboard() asks for.
  void SetUp() override {
    AdminTest::SetUp();
    auto auth = middleware::NewAuth(std::make_shared<RoleAuthenticator>(), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/admin/dashboard", NewAdminHandler(service_, auth, logger_)->DashboardRoutes());
    tree_ = http::Router::New();
    tree_->Mount("/api/v1", v1);
  }

  // EXPECT is used because a gtest ASSERT cannot stand in a function that returns a value. On
  // another status the body is printed and the test goes on.
  Json Dashboard() {
    Reply r = Do("GET", "/api/v1/admin/dashboard");
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.data();
  }

  static db::Time At(std::int64_t unixSeconds) { return db::Time(std::chrono::seconds(unixSeconds)); }

  // One time fills both created_at and updated_at, so these tests do not show which of the two the
  // feed sorts by.
  static void User(const std::string& username, const std::optional<std::string>& nickname, db::Time at) {
    pool().Exec("INSERT INTO `users` (`username`, `nickname`, `status`, `created_at`, `updated_at`) VALUES (?, ?, 'active', ?, ?)",
                {username, nickname, at, at});
  }
  static void Order(const std::string& no, const std::string& status, std::int64_t total = 0, std::int64_t discount = 0,
                    db::Time at = At(1700000000)) {
    pool().Exec("INSERT INTO `orders` (`user_id`, `out_order_no`, `status`, `total_amount`, `discount_amount`,"
                " `created_at`, `updated_at`) VALUES (1, ?, ?, ?, ?, ?, ?)",
                {no, status, total, discount, at, at});
  }
  static void Recharge(const std::string& no, const std::string& status, std::int64_t cents, db::Time updated) {
    pool().Exec("INSERT INTO `recharge_orders` (`user_id`, `out_trade_no`, `amount_cents`, `status`, `created_at`,"
                " `updated_at`) VALUES (1, ?, ?, ?, ?, ?)",
                {no, cents, status, updated, updated});
  }
  static void Node(const std::string& status, bool disabled) {
    pool().Exec("INSERT INTO `cloud_servers` (`name`, `password_encrypted`, `status`, `disabled`) VALUES ('n', '', ?, ?)",
                {status, disabled});
  }
  // The source column is left to its default, which the dashboard counts as a step of the shop's
  // own and not a user's.
  static void Action(const std::string& status, db::Time at) {
    pool().Exec("INSERT INTO `upstream_action_logs` (`action_type`, `resource_type`, `status`, `created_at`, `updated_at`)"
                " VALUES ('power_on', 'instance', ?, ?, ?)",
                {status, at, at});
  }
};

TEST(DashboardRules, PercentAndYuan) {
  // Halves round up (1/8 is 12.5, so 13), a part above the total is capped at 100, and a total of
  // zero or less gives 0 instead of a division.
  struct Case {
    std::int64_t part, total, percent;
  } cases[] = {{1, 8, 13}, {1, 3, 33}, {2, 3, 67}, {2, 1, 100}, {0, 0, 0}, {5, -1, 0}, {0, 7, 0}};
  for (const auto& c : cases) EXPECT_EQ(dashboardPercent(c.part, c.total), c.percent) << c.part << "/" << c.total;
  EXPECT_EQ(yuanFromCents(0), "¥0.00");
  EXPECT_EQ(yuanFromCents(1205), "¥12.05");
  // The minus sign follows the currency sign, and five cents are padded to two digits.
  EXPECT_EQ(yuanFromCents(-5), "¥-0.05");
  EXPECT_EQ(yuanFromCents(123456789012345), "¥1234567890123.45");
}

TEST_F(DashboardTest, EmptyDatabase) {
  Json d = Dashboard();
  // Members outside recent_events must all equal the number 0, so a text or null member added to a
  // section fails here.
  for (auto& [section, members] : d.items()) {
    if (section == "recent_events") continue;
    for (auto& [key, value] : members.items()) EXPECT_EQ(value, 0) << section << "." << key;
  }
  EXPECT_EQ(d["recent_events"], Json::array());
  EXPECT_EQ(Do("GET", "/api/v1/admin/dashboard", nullptr, "user").status, 403);
}

TEST_F(DashboardTest, CountsPercentagesAndTodayIncome) {
  // One completed order out of eight is 12.5 percent, reported as 13.
  Order("C1", "completed");
  for (int i = 0; i < 7; ++i) Order("P" + std::to_string(i), "pending");
  Node("online", false);
  Node("online", false);
  Node("offline", false);
  Node("online", true);  // online but disabled: counts online, not enabled
  // The first instant of the day counts as today and the second before it does not. The 900 is
  // recent enough but unpaid, so the income is 1500.
  const db::Time today = todayStartUTC();
  Recharge("R-today", "paid", 1500, today);
  Recharge("R-yesterday", "paid", 700, today - 1s);
  Recharge("R-open", "pending", 900, today + 1s);
  Action("failed", today);
  Action("success", today);

  Json d = Dashboard();
  EXPECT_EQ(d["overview"]["order_processing_percent"], 13);
  EXPECT_EQ(d["overview"]["pending_orders"], 7);
  EXPECT_EQ(d["stats"]["cloud_nodes_total"], 4);
  EXPECT_EQ(d["stats"]["cloud_nodes_online"], 3);
  EXPECT_EQ(d["stats"]["cloud_nodes_enabled"], 3);
  // The online count of 3, which includes the disabled node, is taken over the 3 enabled nodes.
  EXPECT_EQ(d["overview"]["cloud_connectivity_percent"], 100);
  EXPECT_EQ(d["stats"]["today_income_cents"], 1500);
  // Two of the three recharges are paid, and 66.7 rounds to 67.
  EXPECT_EQ(d["overview"]["finance_reconcile_percent"], 67);
  EXPECT_EQ(d["overview"]["pending_recharges"], 1);
  EXPECT_EQ(d["overview"]["failed_resource_actions"], 1);
  EXPECT_EQ(d["overview"]["awaiting_person_steps"], 1);  // a step the shop sent on its own
  EXPECT_EQ(d["overview"]["awaiting_person_instances"], 0);

  // A customer's own step that failed was answered to them; a server left in provisioning for a
  // person is counted, one still waiting for its node is not.
  pool().Exec("INSERT INTO `upstream_action_logs` (`action_type`, `resource_type`, `source`, `status`) "
              "VALUES ('reboot', 'instance', 'user', 'failed')");
  // Both instances have the same status and differ only in provision_log, so the count has to
  // depend on that text.
  for (const char* log : {"插件开通答复未说明成功或失败（插件可能已开通资源，等待人工核对）", "等待主机开通"}) {
    pool().Exec("INSERT INTO `instances` (`user_id`, `order_id`, `product_id`, `status`, `provision_log`) "
                "VALUES (1, 1, 1, 'provisioning', ?)",
                {std::string(log)});
  }
  d = Dashboard();
  // Failed actions are counted whatever their source, so the user's reboot raises this to 2 while
  // the steps awaiting a person stay at 1.
  EXPECT_EQ(d["overview"]["failed_resource_actions"], 2);
  EXPECT_EQ(d["overview"]["awaiting_person_steps"], 1);
  EXPECT_EQ(d["overview"]["awaiting_person_instances"], 1);

  // Two of three enabled nodes online.
  pool().Exec("DELETE FROM `cloud_servers` WHERE `disabled` = 1");
  // Removing the disabled node lowers the online count from 3 to 2 and leaves 3 enabled.
  EXPECT_EQ(Dashboard()["overview"]["cloud_connectivity_percent"], 67);
}

// Paid steps whose money went back and that the node applied late: a change a person must bill,
// waive or send back is counted; a disk the shop released itself waits for nobody.
TEST_F(DashboardTest, ALateDiskTheShopReleasedItselfWaitsForNobody) {
  // The first order in the empty table gets id 1, the order_id that the steps below carry.
  Order("O-late", "refunded");
  const struct {
    const char* type;
    const char* lateEffect;
  } steps[] = {
      {"upgrade", R"({"what": "cpu 4"})"},
      {"disk_create", R"({"what": "disk 9", "disk_id": 9})"},
      {"disk_create", R"({"what": "disk 9", "disk_id": 9, "release_id": 77})"},
  };
  for (const auto& step : steps) {
    // JSON_EXTRACT turns the bound text into a JSON value. Without it JSON_OBJECT would store
    // late_effect as one quoted string, and release_id could not be read as a member.
    pool().Exec("INSERT INTO `upstream_action_logs` (`order_id`, `action_type`, `resource_type`, `source`, `status`, "
                "`effects_applied_at`, `expected_state`) VALUES (1, ?, 'instance', 'user', 'failed', UTC_TIMESTAMP(3), "
                "JSON_OBJECT('given_back_at', '2026-01-01T00:00:00Z', 'late_effect', JSON_EXTRACT(?, '$')))",
                {std::string(step.type), std::string(step.lateEffect)});
  }
  // The upgrade and the disk without a release_id count, although their source is the user; the
  // disk with release_id 77 does not.
  EXPECT_EQ(Dashboard()["overview"]["awaiting_person_steps"], 2);
}

TEST_F(DashboardTest, EventTexts) {
  const db::Time t = At(1700000000);
  User("alice", "  ", t);                       // blank nickname: the username
  User("  ", std::nullopt, t + 1s);             // id 2: the id
  User("bob", " Bobby ", t + 2s);
  Order("O-1", "paid", 1000, 1500, t + 3s);     // discount above the total: ¥0.00
  Recharge("T-1", "paid", 1205, t + 4s);
  Action("failed", t + 5s);
  Json events = Dashboard()["recent_events"];
  // ASSERT stops the test here, since the loop below indexes six entries.
  ASSERT_EQ(events.size(), 6u);
  // The feed runs newest first, so this is the insertion order reversed.
  struct Want {
    const char *key, *type, *action, *status;
  } want[] = {
      {"upstream-1", "上游", "instance power_on", "failed"}, {"recharge-1", "充值", "充值订单 T-1 ¥12.05", "paid"},
      {"order-1", "订单", "服务订单 O-1 ¥0.00", "paid"},     {"user-3", "用户", "Bobby 注册", "active"},
      {"user-2", "用户", "用户 #2 注册", "active"},          {"user-1", "用户", "alice 注册", "active"},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i]["key"], want[i].key);
    EXPECT_EQ(events[i]["type"], want[i].type);
    EXPECT_EQ(events[i]["action"], want[i].action);
    EXPECT_EQ(events[i]["status"], want[i].status);
  }
  EXPECT_EQ(events[5]["time"], "2023-11-14T22:13:20Z");
}

TEST_F(DashboardTest, FeedKeepsSourceOrderForEqualTimes) {
  const db::Time t = At(1700000000);
  // Twenty events share one time and are inserted interleaved, so neither the time nor the
  // insertion order can explain the result. The feed holds 8 entries: the five users, highest id
  // first, and then three recharges.
  for (int i = 1; i <= 5; ++i) {
    User("u" + std::to_string(i), std::nullopt, t);
    Recharge("T" + std::to_string(i), "paid", 100, t);
    Order("O" + std::to_string(i), "paid", 100, 0, t);
    Action("success", t);
  }
  Json events = Dashboard()["recent_events"];
  std::vector<std::string> keys;
  for (const auto& e : events) keys.push_back(e["key"].get<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"user-5", "user-4", "user-3", "user-2", "user-1", "recharge-5",
                                            "recharge-4", "recharge-3"}));
}

}  // namespace
}  // namespace orv::commerce::testing
