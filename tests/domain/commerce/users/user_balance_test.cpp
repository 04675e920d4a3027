// Balance adjustments and the refund, invite-code and verification quotas of the admin user tree.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "db/db.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/wallet/recharge.h"
#include "support/concurrent.h"
#include "user_admin_fixture.h"

namespace orv::commerce::testing {
namespace {

class UserBalance : public UserAdmin {
 protected:
  Reply Post(std::int64_t user, const std::string& tail, const Json& body = nullptr) {
    return Do("POST", UserPath(user, tail), AdminToken(), body);
  }
  std::int64_t Int(std::int64_t user, const std::string& column) { return std::stoll(*Column(user, column)); }
};

TEST_F(UserBalance, AdjustmentBodies) {
  const std::int64_t u = SeedUser(pool(), {{"balance", 300}});
  struct Case {
    Json body;
    int status;
    std::string detail;
    std::int64_t balanceAfter;
  };
  const std::vector<Case> cases = {
      {{{"delta", 500}, {"remark", "gift"}}, 200, "", 800},
      {{{"delta", 0}, {"amount", 500}}, 200, "", 1300},
      // Cents are a JSON number: text is refused naming the field, never read as 0 or as digits.
      {{{"delta", "250"}}, 400, "invalid value for delta: must be a whole number", 1300},
      {{{"delta", 0}, {"amount", "x"}}, 400, "invalid value for amount: must be a whole number", 1300},
      {{{"delta", true}}, 400, "invalid value for delta: must be a whole number", 1300},
      // Fractions of a cent are refused, not cut off.
      {{{"delta", -99.9}}, 400, "amount must be whole cents", 1300},
      {{{"delta", 0}, {"amount", 0.5}}, 400, "amount must be whole cents", 1300},
      {{{"delta", -99.0}}, 200, "", 1201},
      {{{"delta", -1202}}, 400, "balance cannot be negative", 1201},
      {{{"remark", "none"}}, 400, "delta must not be zero", 1201},
      {"[1]", 400, "请求参数不正确", 1201},
      {{{"delta", -1201}, {"remark", "  "}, {"reason", "close"}}, 200, "", 0},
  };
  for (const Case& c : cases) {
    Reply r = Post(u, "/adjust-balance", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << r.body.dump();
    EXPECT_EQ(r.detail(), c.detail) << c.body.dump();
    EXPECT_EQ(Int(u, "balance"), c.balanceAfter) << c.body.dump();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM balance_logs WHERE user_id = ?", {u}), 4);
  auto last = pool().QueryRow(
      "SELECT change_type, delta, balance_after, operator_id, remark, ref_no FROM balance_logs WHERE user_id = ? "
      "ORDER BY id DESC LIMIT 1",
      {u});
  EXPECT_EQ(last->Get<std::string>(0), "admin_adjust");
  EXPECT_EQ(last->Get<std::int64_t>(1), -1201);
  EXPECT_EQ(last->Get<std::int64_t>(2), 0);
  EXPECT_EQ(last->Get<std::int64_t>(3), admin);
  EXPECT_EQ(last->Get<std::string>(4), "close");
  EXPECT_EQ(last->Get<std::string>(5).rfind("ADMIN", 0), 0u);
}

TEST_F(UserBalance, UnknownUserOnEveryRouteWritesNothing) {
  const std::int64_t ghost = SeedUser(pool()) + 1000;
  for (const std::string tail : {"/adjust-balance", "/refund-quota/add", "/refund-quota/reduce", "/refund-quota/reset",
                                 "/invite-code-quota/add", "/invite-code-quota/reset", "/verification-quota/add",
                                 "/verification-quota/reduce", "/verification-quota/reset-free"}) {
    Reply r = Post(ghost, tail, {{"delta", 5}, {"reason", "r"}, {"count", 1}});
    EXPECT_EQ(r.status, 404) << tail << r.body.dump();
    EXPECT_EQ(r.detail(), "user not found") << tail;
  }
  for (const char* table : {"balance_logs", "user_refund_quota_logs", "user_invite_code_logs", "user_verification_quotas"}) {
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE user_id = ?", {ghost}), 0) << table;
  }
}

// Sixteen +1 adjustments, sixteen recharge credits and sixteen -1 adjustments on a balance of 16
// at once: every one of them lands exactly once and the balance never goes below 0.
TEST_F(UserBalance, ConcurrentAdjustmentsAndCreditsLoseNothing) {
  const std::int64_t u = SeedUser(pool(), {{"balance", 16}});
  for (int i = 0; i < 16; ++i) {
    InsertRow(pool(), "recharge_orders", {{"user_id", u}, {"out_trade_no", "RC" + std::to_string(i)}, {"amount", "1.00"},
                                          {"amount_cents", 100}, {"status", "pending"}});
  }
  const Service s = NewService(db::Handle(pool()), {}, logger);
  auto outcomes = testsupport::RunConcurrently(48, [&](int i) {
    if (i < 16) {
      if (Post(u, "/adjust-balance", {{"delta", 1}}).status != 200) throw std::runtime_error("add");
    } else if (i < 32) {
      if (Post(u, "/adjust-balance", {{"delta", -1}}).status != 200) throw std::runtime_error("take");
    } else {
      s.db.Transaction([&](db::Handle tx) {
        processRechargePaid(s.withDB(tx), "RC" + std::to_string(i - 32), {{"amount_cents", "100"}});
      });
    }
  });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 48);
  EXPECT_EQ(Int(u, "balance"), 16 + 1600);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM balance_logs WHERE user_id = ? AND change_type = 'admin_adjust'", {u}), 32);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM balance_logs WHERE user_id = ? AND balance_after < 0", {u}), 0);
}

// Fails, as a lost connection would, every read of the user document's balance-log count that runs
// outside a transaction: the database going away right after an adjustment's commit.
class FailedReadAfterCommit {
 public:
  FailedReadAfterCommit() {
    db::testing::setStatementFault([](std::string_view sql, bool inTransaction) {
      if (!inTransaction && sql.find("FROM balance_logs WHERE user_id") != std::string_view::npos) {
        throw db::Error(2013, "HY000", "Lost connection to server during query");
      }
    });
  }
  ~FailedReadAfterCommit() { db::testing::setStatementFault(nullptr); }
  FailedReadAfterCommit(const FailedReadAfterCommit&) = delete;
  FailedReadAfterCommit& operator=(const FailedReadAfterCommit&) = delete;
};

// A committed adjustment is answered as done, with the document of what it wrote, however the
// database fails after the commit: sixteen at once, sixteen 200s and sixteen logs.
TEST_F(UserBalance, AdjustmentsAnsweredDoneWhenTheReadAfterTheCommitFails) {
  const std::int64_t u = SeedUser(pool(), {{"balance", 0}});
  Reply one;
  std::vector<std::string> outcomes;
  std::vector<int> quotaStatuses;
  {
    FailedReadAfterCommit fault;
    one = Post(u, "/adjust-balance", {{"delta", 7}});
    outcomes = testsupport::RunConcurrently(16, [&](int) {
      Reply r = Post(u, "/adjust-balance", {{"delta", 1}});
      if (r.status != 200) throw std::runtime_error(std::to_string(r.status) + " " + r.detail());
    });
    // The quota actions answer the same document the same way.
    for (const std::string tail : {"/refund-quota/add", "/invite-code-quota/add", "/verification-quota/add"}) {
      quotaStatuses.push_back(Post(u, tail, {{"count", 1}, {"reason", "r"}}).status);
    }
  }
  ASSERT_EQ(one.status, 200) << one.body.dump();
  EXPECT_EQ(one.data()["stats"]["balance_logs_total"], 1) << one.body.dump();
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16) << outcomes.front();
  EXPECT_EQ(quotaStatuses, std::vector<int>({200, 200, 200}));
  EXPECT_EQ(Int(u, "balance"), 7 + 16);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM balance_logs WHERE user_id = ? AND change_type = 'admin_adjust'", {u}), 17);
}

// Sixteen -1 adjustments on a balance of 1: exactly one wins.
TEST_F(UserBalance, ConcurrentDebitsOfTheLastCentOneWins) {
  const std::int64_t u = SeedUser(pool(), {{"balance", 1}});
  auto outcomes = testsupport::RunConcurrently(16, [&](int) {
    Reply r = Post(u, "/adjust-balance", {{"delta", -1}});
    if (r.status != 200) throw std::runtime_error(r.detail());
  });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "balance cannot be negative"), 15);
  EXPECT_EQ(Int(u, "balance"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM balance_logs WHERE user_id = ?", {u}), 1);
}

// 199 ASCII bytes, then three-byte characters: byte 200 falls inside the first of them.
std::string LongReason() {
  std::string out(199, 'a');
  for (int i = 0; i < 40; ++i) out += "中";
  return out;
}

constexpr char kCountRange[] = "invalid value for count: must be a whole number from -1000000 to 1000000";

TEST_F(UserBalance, RefundAndInviteQuotas) {
  const std::int64_t u = SeedUser(pool(), {{"full_refund_quota_extra", 2}, {"invite_code_change_count", 4},
                                           {"invite_code_change_extra", -3}});
  struct Case {
    std::string tail;
    Json body;
    int status;
    std::string detail;
    std::int64_t extraAfter;
  };
  const std::vector<Case> cases = {
      {"/refund-quota/add", nullptr, 400, "reason is required", 2},
      {"/refund-quota/reduce", {{"count", 5}, {"reason", "r"}}, 200, "", 0},
      {"/refund-quota/add", {{"count", -2}, {"reason", "r"}, {"operator_id", 777}}, 200, "", 1},
      {"/refund-quota/add", {{"count", 3}, {"remark", "r"}}, 200, "", 4},
      {"/refund-quota/reset", {{"reason", LongReason()}}, 200, "", 4},
      // A count that is text is refused naming it, not taken as one.
      {"/refund-quota/add", {{"count", "x"}, {"reason", "r"}}, 400, kCountRange, 4},
      {"/refund-quota/add", {{"count", "2"}, {"reason", "r"}}, 400, kCountRange, 4},
  };
  for (const Case& c : cases) {
    Reply r = Post(u, c.tail, c.body);
    EXPECT_EQ(r.status, c.status) << c.tail << c.body.dump() << r.body.dump();
    EXPECT_EQ(r.detail(), c.detail) << c.tail;
    EXPECT_EQ(Int(u, "full_refund_quota_extra"), c.extraAfter) << c.tail << c.body.dump();
  }
  auto logs = pool().Query(
      "SELECT action, count, before_extra, after_extra, operator_id, reason, before_reset_at IS NULL, "
      "after_reset_at IS NULL FROM user_refund_quota_logs WHERE user_id = ? ORDER BY id",
      {u});
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0].Get<std::int64_t>(2), 2);
  EXPECT_EQ(logs[0].Get<std::int64_t>(3), 0);
  EXPECT_EQ(logs[1].Get<std::int64_t>(1), 0);
  EXPECT_EQ(logs[1].Get<std::int64_t>(4), admin) << "the client's operator_id is replaced";
  EXPECT_EQ(logs[3].Get<std::string>(0), "reset");
  EXPECT_EQ(logs[3].Get<std::string>(5), std::string(199, 'a')) << "cut before the character across byte 200";
  EXPECT_EQ(logs[3].Get<std::int64_t>(6), 1);
  EXPECT_EQ(logs[3].Get<std::int64_t>(7), 0);
  EXPECT_TRUE(Column(u, "full_refund_quota_reset_at"));

  Reply r = Post(u, "/invite-code-quota/add", {{"reason", "r"}});
  EXPECT_EQ(r.data()["invite_code_quota"]["extra"], 1);
  r = Post(u, "/invite-code-quota/reset", {{"reason", "r"}});
  EXPECT_EQ(Int(u, "invite_code_change_count"), 0);
  EXPECT_EQ(Int(u, "invite_code_change_extra"), 1);
  EXPECT_EQ(r.data()["invite_code_logs"].size(), 2u);
  EXPECT_EQ(r.data()["invite_code_logs"][0]["before_used"], 4);
}

TEST_F(UserBalance, VerificationQuota) {
  const std::int64_t u = SeedUser(pool());
  Reply r = Post(u, "/verification-quota/reset-free", Json::object());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_verification_quotas WHERE user_id = ?", {u}), 0);
  EXPECT_EQ(Post(u, "/verification-quota/add").detail(), "请求参数不正确");

  r = Post(u, "/verification-quota/add", {{"count", 0}});
  EXPECT_EQ(r.data()["verification_quota"]["paid_remaining"], 1);
  EXPECT_EQ(r.data()["verification_quota"]["paid_purchased"], 1);
  Post(u, "/verification-quota/add", {{"count", 2}});
  r = Post(u, "/verification-quota/reduce", {{"count", 10}});
  EXPECT_EQ(r.data()["verification_quota"]["paid_remaining"], 0);
  EXPECT_EQ(r.data()["verification_quota"]["paid_purchased"], 3);

  pool().Exec("UPDATE user_verification_quotas SET free_used = 5 WHERE user_id = ?", {u});
  EXPECT_EQ(Post(u, "/verification-quota/reset-free", Json::object()).data()["verification_quota"]["free_used"], 0);
}

// A count is a count: a grant past what a quota holds (a million) is refused naming it, with
// nothing written, and a limit made of a base and a stored extra never wraps into a negative one
// (a refund within the window would then come back prorated).
TEST_F(UserBalance, QuotaGrantsStayWithinWhatAQuotaHolds) {
  const std::int64_t u = SeedUser(pool());
  const std::string range = kCountRange;
  struct Route {
    std::string tail;
    std::string column;  // where the grant goes
  };
  const std::vector<Route> routes = {
      {"/refund-quota/add", "SELECT full_refund_quota_extra FROM users WHERE id = ?"},
      {"/invite-code-quota/add", "SELECT invite_code_change_extra FROM users WHERE id = ?"},
      {"/verification-quota/add", "SELECT COALESCE(MAX(paid_remaining), 0) FROM user_verification_quotas WHERE user_id = ?"},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.tail);
    for (const Json& count : {Json(INT64_MAX), Json(1000001), Json(-1000001), Json(9.3e18)}) {
      Reply r = Post(u, route.tail, {{"count", count}, {"reason", "r"}});
      EXPECT_EQ(r.status, 400) << count << r.body.dump();
      EXPECT_EQ(r.detail(), range) << count;
      EXPECT_EQ(Count(route.column, {u}), 0);
    }
    ASSERT_EQ(Post(u, route.tail, {{"count", 999999}, {"reason", "r"}}).status, 200);
    ASSERT_EQ(Post(u, route.tail, {{"count", 1}, {"reason", "r"}}).status, 200);
    Reply past = Post(u, route.tail, {{"count", 1}, {"reason", "r"}});
    EXPECT_EQ(past.status, 400) << past.body.dump();
    EXPECT_EQ(past.detail(), "invalid value for count: the quota would pass 1000000 (it holds 1000000)");
    EXPECT_EQ(Count(route.column, {u}), 1000000);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_refund_quota_logs WHERE user_id = ?", {u}), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_invite_code_logs WHERE user_id = ?", {u}), 2);

  // An extra stored before the bound reads as the most a limit holds, never as a negative limit.
  const std::int64_t old = SeedUser(pool(), {{"full_refund_quota_extra", INT64_MAX}, {"invite_code_change_extra", INT64_MAX}});
  pool().Exec("INSERT INTO user_verification_quotas (user_id, paid_remaining) VALUES (?, ?)", {old, INT64_MAX});
  Reply detail = Do("GET", UserPath(old), AdminToken());
  ASSERT_EQ(detail.status, 200) << detail.body.dump();
  EXPECT_EQ(detail.data()["refund_quota"]["limit"], INT64_MAX);
  EXPECT_EQ(detail.data()["refund_quota"]["remaining"], INT64_MAX);
  EXPECT_EQ(detail.data()["invite_code_quota"]["limit"], INT64_MAX);
  EXPECT_EQ(detail.data()["verification_quota"]["remaining_total"], INT64_MAX);
}

// Sixteen grants at once near the bound: each is counted against what the ones before left, so
// exactly as many as fit go in and the quota ends at the bound, never past it.
TEST_F(UserBalance, ConcurrentGrantsNeverPassTheBound) {
  const std::int64_t u = SeedUser(pool(), {{"full_refund_quota_extra", 500000}});
  auto outcomes = testsupport::RunConcurrently(16, [&](int) {
    Reply r = Post(u, "/refund-quota/add", {{"count", 100000}, {"reason", "r"}});
    if (r.status != 200) throw std::runtime_error(std::to_string(r.status));
  });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 5);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "400"), 11);
  EXPECT_EQ(Int(u, "full_refund_quota_extra"), 1000000);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_refund_quota_logs WHERE user_id = ?", {u}), 5);
}

// Sixteen first grants at once: one quota row, every grant counted.
TEST_F(UserBalance, ConcurrentFirstGrantsMakeOneRow) {
  const std::int64_t u = SeedUser(pool());
  auto outcomes = testsupport::RunConcurrently(16, [&](int) {
    Reply r = Post(u, "/verification-quota/add", {{"count", 1}});
    if (r.status != 200) throw std::runtime_error(r.body.dump());
  });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_verification_quotas WHERE user_id = ?", {u}), 1);
  EXPECT_EQ(Count("SELECT paid_remaining FROM user_verification_quotas WHERE user_id = ?", {u}), 16);
}

}  // namespace
}  // namespace orv::commerce::testing
