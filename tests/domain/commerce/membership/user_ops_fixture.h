/*
 * Builds customer and admin route trees over the test database before each test, so membership,
 * points and level behaviour can be checked through requests and through the rows they leave.
 * SetUp makes one Service, shared by both handlers, and mounts their routes under /api/v1; Do and
 * As then send requests into that tree. The seed helpers insert rows directly, past the service,
 * while Scalar and Membership read rows back.
 */
#pragma once
// The membership, points and member-level trees mounted as the router mounts them. Customer
// routes take the caller's user id as bearer token (IDAuthenticator); admin routes take the role.

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "db/record.h"
#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/models_accounts.h"
#include "http/router.h"
#include "middleware/auth.h"
#include "../admin_fixture.h"
#include "support/db_fixture.h"
#include "support/seed.h"

namespace orv::commerce::testing {

class UserOpsTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    // The base SetUp runs first, before the service takes its handle on pool().
    DatabaseTest::SetUp();
    logger_ = std::make_shared<log::Logger>(log_, log::Level::Debug);
    service_ = std::make_shared<const Service>(NewService(db::Handle(pool()), redis_, logger_));
    auto users = NewUserOpsHandler(service_, middleware::NewAuth(std::make_shared<IDAuthenticator>(), logger_), logger_);
    auto admin = NewAdminHandler(service_, middleware::NewAuth(std::make_shared<RoleAuthenticator>(), logger_), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/membership", users->MembershipRoutes());
    v1->Mount("/points", users->PointsRoutes());
    v1->Mount("/promotion", users->PromotionRoutes());
    v1->Mount("/admin/membership", admin->MembershipRoutes());
    tree_ = http::Router::New();
    tree_->Mount("/api/v1", v1);
  }

  // `path` below /api/v1.
  Reply Do(const std::string& method, const std::string& path, const Json& body = nullptr,
           const std::string& token = "") {
    return Serve(*tree_, method, "/api/v1" + path, body, token);
  }
  Reply As(std::int64_t user, const std::string& method, const std::string& path, const Json& body = nullptr) {
    // The decimal id is the whole token: As(7, ...) sends "7".
    return Do(method, path, body, std::to_string(user));
  }

  // A user with `points` available points and `balance` cents.
  static std::int64_t SeedMember(std::int64_t points, std::int64_t balance = 0) {
    // The balance lives on the users row and the points on a separate user_memberships row, whose
    // total_points starts equal to available_points.
    const std::int64_t user = testsupport::SeedUser(pool(), {{"balance", balance}});
    testsupport::InsertRow(pool(), "user_memberships",
                           {{"user_id", user}, {"available_points", points}, {"total_points", points}});
    return user;
  }
  static std::int64_t SeedLevel(const std::string& name, std::int64_t level, std::int64_t minSpent, bool enabled,
                                std::int64_t commission = 0) {
    return testsupport::InsertRow(pool(), "member_levels",
                                  {{"name", name},
                                   {"level", level},
                                   {"min_total_spent", minSpent},
                                   {"commission_rate", commission},
                                   {"enabled", enabled}});
  }
  static std::int64_t Scalar(const std::string& sql, const db::Params& params = {}) {
    // The result is dereferenced unchecked, so pass SQL that yields a row with an integer first
    // column, as COUNT(*) does.
    return db::Handle(pool()).QueryRow(sql, params)->Get<std::int64_t>(0);
  }
  static UserMembership Membership(std::int64_t user) {
    // Needs an existing membership row, such as the one SeedMember inserts; the result is
    // dereferenced unchecked.
    return *db::FindOne<UserMembership>(pool(), "WHERE user_id = ?", {user});
  }

  const Service& svc() const { return *service_; }

  // A stringstream cannot be copied, so logger_ works on this very object; declared first, it is
  // destroyed after the other members here.
  std::stringstream log_;
  log::LoggerPtr logger_;
  redis::Client redis_;  // none, unless a test sets one before SetUp
  std::shared_ptr<const Service> service_;
  std::shared_ptr<http::Router> tree_;
};

// "<status> <detail>" of the HTTPError that `fn` throws; "ok" when it returns.
template <class F>
std::string Outcome(F&& fn) {
  try {
    // Only HTTPError is turned into text; another exception leaves Outcome and fails the test.
    fn();
  } catch (const HTTPError& e) {
    return std::to_string(e.Status) + " " + e.Error();
  }
  return "ok";
}

}  // namespace orv::commerce::testing
