/*
 * Puts the agent portal and the administrators' routes on one router over a single shared service,
 * so a change made through /admin shows in the next /agent request of the same test. Requests
 * travel through the mounted routes and their authenticators, while the seed helpers insert rows
 * straight into the tables and so can create states the routes would refuse. The read helpers go
 * back to the tables, letting a test check what was stored and not just what was replied.
 */
#pragma once
// The /agent tree and the /admin tree (named tasks with the real executor, agent administration)
// mounted as the router mounts them, with seeds for agents, tiers, orders and refunds.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "bootstrap/app.h"
#include "db/record.h"
#include "domain/commerce/membership/agents.h"
#include "jobs/task_executor.h"
#include "user_ops_fixture.h"

namespace orv::commerce::testing {

class AgentsTest : public UserOpsTest {
 protected:
  void SetUp() override {
    UserOpsTest::SetUp();
    // The task executor is built from an App, so the pool is set on it first; it is the same pool
    // the service handle and the seeds use.
    auto app = std::make_shared<bootstrap::App>();
    app->DB = pool();
    service_ = std::make_shared<const Service>(
        NewService(db::Handle(pool()), {}, logger_).WithTaskExecutor(jobs::NewTaskExecutor(app, logger_, nullptr)));
    // The two trees authenticate differently: the portal takes its caller from a user id, the
    // admin tree from a role name.
    auto users = NewUserOpsHandler(service_, middleware::NewAuth(std::make_shared<IDAuthenticator>(), logger_), logger_);
    auto admin = NewAdminHandler(service_, middleware::NewAuth(std::make_shared<RoleAuthenticator>(), logger_), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/agent", users->AgentRoutes());
    v1->Mount("/admin", admin->TaskRoutes());
    tree_ = http::Router::New();
    tree_->Mount("/api/v1", v1);
  }

  Reply Admin(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return Do(method, "/admin" + path, body, "admin");
  }

  // Adds enabled = true only when the caller gave no value, so the column is not listed twice in
  // the insert.
  static std::int64_t SeedTier(const std::string& code, const testsupport::Fields& extra = {}) {
    testsupport::Fields f{{"name", "Tier " + code}, {"code", code}};
    f.insert(f.end(), extra.begin(), extra.end());
    if (std::none_of(extra.begin(), extra.end(), [](const auto& e) { return e.first == "enabled"; })) {
      f.emplace_back("enabled", true);
    }
    return testsupport::InsertRow(pool(), "agent_tiers", f);
  }
  // An agent row for a new user; returns {user id, agent id}.
  static std::pair<std::int64_t, std::int64_t> SeedAgent(const std::string& status, std::optional<std::int64_t> tier,
                                                          const testsupport::Fields& extra = {}) {
    const std::int64_t user = testsupport::SeedUser(pool());
    testsupport::Fields f{{"user_id", user}, {"status", status}, {"agent_tier_id", tier}};
    f.insert(f.end(), extra.begin(), extra.end());
    return {user, testsupport::InsertRow(pool(), "user_agents", f)};
  }
  // The process-wide counter keeps order numbers distinct even for one user, for example AO1-7 and
  // then AO2-7. The caller passes createdAt, so an order can be placed in an earlier period.
  static std::int64_t SeedOrder(std::int64_t user, std::int64_t total, db::Time createdAt,
                                const std::string& status = "paid", std::int64_t discount = 0) {
    static std::atomic<int> n{0};
    return testsupport::InsertRow(pool(), "orders",
                                  {{"user_id", user},
                                   {"out_order_no", "AO" + std::to_string(++n) + "-" + std::to_string(user)},
                                   {"status", status},
                                   {"total_amount", total},
                                   {"discount_amount", discount},
                                   {"created_at", createdAt}});
  }
  static void SeedRefund(std::int64_t user, std::int64_t order, std::int64_t amount,
                         const std::string& status = "success") {
    static std::atomic<int> n{0};
    testsupport::InsertRow(pool(), "order_refunds",
                           {{"refund_no", "AR" + std::to_string(++n) + "-" + std::to_string(order)},
                            {"user_id", user},
                            {"order_id", order},
                            {"refund_amount", amount},
                            {"status", status}});
  }
  // Takes user ids on both sides, not the id of the user_agents row.
  static void BindCustomer(std::int64_t agentUser, std::int64_t customer) {
    testsupport::InsertRow(pool(), "agent_customers", {{"agent_user_id", agentUser},
                                                       {"customer_user_id", customer},
                                                       {"bind_source", "invite_code"},
                                                       {"bound_at", db::Now()},
                                                       {"status", "active"}});
  }
  // The row must exist, because the lookup result is dereferenced without a check.
  static UserAgent Agent(std::int64_t id) { return *db::FindByID<UserAgent>(pool(), id); }
  // Gives nullopt both for a user with no membership row and for a row whose tier code is null.
  static std::optional<std::string> MembershipTier(std::int64_t user) {
    auto m = db::FindOne<UserMembership>(pool(), "WHERE user_id = ?", {user});
    return m ? m->AgentTier : std::nullopt;
  }
  static db::Time DaysAgo(int days) { return db::Now() - std::chrono::hours(24 * days); }
};

}  // namespace orv::commerce::testing
