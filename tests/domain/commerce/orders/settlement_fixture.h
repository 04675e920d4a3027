/*
 * Seeds rows through the test's pool and reads them back, so that a test can set up an order, run
 * a service call on the shared `s` and compare what the database then holds. Earner and buyer come
 * first, then the order, then its settlements, because a settlement copies the ids and number of
 * an order already stored. The readers query anew on each call, so a struct fetched before a
 * release keeps its old values.
 */
#pragma once
// Orders with their settlements, agents, members and instances, for the release, reversal and
// compensation tests.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/record.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"
#include "support/concurrent.h"
#include "support/db_fixture.h"
#include "support/seed.h"

namespace orv::commerce::testing {

using testsupport::Fields;
using testsupport::InsertRow;
using testsupport::SeedUser;

// "<status> <detail>" of an HTTPError, else the exception's text.
inline std::string failureText(const std::exception_ptr& e) {
  if (auto http = FindHTTPError(e)) return std::to_string(http->Status) + " " + http->Error();
  return testsupport::DescribeException(e);
}

class SettlementFixture : public testsupport::DatabaseTest {
 protected:
  // Built with the fixture object, before SetUp runs, and kept when a test calls SetUp again
  // inside a loop.
  Service s = NewService(pool(), redis::Client(), nullptr);

  static db::Time daysAgo(int days) { return db::Now() - std::chrono::days(days); }

  // A subsidy is charged to the frozen part: 300 frozen and a subsidy of -300 leave 0. No
  // membership row is inserted here.
  std::int64_t seedAgent(std::int64_t balance, std::int64_t frozen = 0) {
    const std::int64_t user = SeedUser(pool());
    InsertRow(pool(), "user_agents",
              {{"user_id", user}, {"status", "active"}, {"agent_balance", balance}, {"agent_frozen_balance", frozen}});
    return user;
  }
  std::int64_t seedMember(std::int64_t points) {
    const std::int64_t user = SeedUser(pool());
    InsertRow(pool(), "user_memberships", {{"user_id", user}, {"available_points", points}, {"total_points", points}});
    return user;
  }

  Order seedOrder(std::int64_t buyer, db::Time createdAt, std::string status = "paid", std::int64_t total = 10000,
                  std::int64_t discount = 0) {
    // The counter goes up before use, so the first order is ORD1 and no two orders of one test
    // share a number.
    const std::string no = "ORD" + std::to_string(++orderSeq_);
    const std::int64_t id = InsertRow(pool(), "orders",
                                      {{"user_id", buyer},
                                       {"out_order_no", no},
                                       {"status", status},
                                       {"total_amount", total},
                                       {"discount_amount", discount},
                                       {"created_at", createdAt}});
    // Read back rather than built from the arguments, so the result also carries the id and the
    // column defaults.
    return *db::FindByID<Order>(pool(), id);
  }
  // Points are ten times a positive delta, else 0: 1000 gives 10000, -300 gives 0. Without
  // frozenUntil the column is left out of the insert.
  std::int64_t seedSettlement(const Order& order, std::string type, std::int64_t earner, std::int64_t delta,
                              std::string status = "frozen", std::optional<db::Time> frozenUntil = std::nullopt,
                              const Fields& extra = {}) {
    Fields f{{"order_id", order.ID},
             {"order_no", order.OutOrderNo},
             {"settlement_type", type},
             {"user_id", earner},
             {"customer_user_id", order.UserID},
             {"delta_amount", delta},
             {"points_amount", delta > 0 ? delta * 10 : 0},
             {"status", status}};
    if (frozenUntil) f.emplace_back("frozen_until", *frozenUntil);
    f.insert(f.end(), extra.begin(), extra.end());
    return InsertRow(pool(), "agent_settlements", f);
  }

  AgentSettlement settlement(std::int64_t id) { return *db::FindByID<AgentSettlement>(pool(), id); }
  Order order(std::int64_t id) { return *db::FindByID<Order>(pool(), id); }
  UserAgent agent(std::int64_t user) { return *db::FindOne<UserAgent>(pool(), "WHERE user_id = ?", {user}); }
  // A user without a membership row reads as 0, the same as one with no points.
  std::int64_t points(std::int64_t user) {
    auto row = pool().QueryRow("SELECT available_points FROM user_memberships WHERE user_id = ?", {user});
    return row ? row->Get<std::int64_t>(0) : 0;
  }
  std::vector<PointLog> pointLogs(std::int64_t user) {
    return db::Find<PointLog>(pool(), "WHERE user_id = ? ORDER BY id", {user});
  }
  std::vector<AgentBalanceLog> agentLogs(std::int64_t user) {
    return db::Find<AgentBalanceLog>(pool(), "WHERE user_id = ? ORDER BY id", {user});
  }
  // Both arguments become SQL text as they stand; the default condition keeps the WHERE valid and
  // counts the whole table.
  std::int64_t count(const std::string& table, const std::string& where = "1=1") {
    return pool().QueryRow("SELECT COUNT(*) FROM " + table + " WHERE " + where)->Get<std::int64_t>(0);
  }

 private:
  int orderSeq_ = 0;
};

}  // namespace orv::commerce::testing
