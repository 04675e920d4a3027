// Money routes whose COMMIT answer is lost: the whole API on a pool that reaches MariaDB through
// a proxy cutting the link at COMMIT, with the COMMIT passed on (the change is durable), dropped
// (it is not), or passed on with the database unreachable afterwards. The reply follows the rows:
// 2xx when they are there, 503 (the link was lost) when they are not, 503 "outcome unknown" when nobody
// can tell; rows are written once in every case.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "response/response.h"
#include "support/concurrent.h"
#include "support/proxied_database.h"
#include "users/user_admin_fixture.h"

namespace orv::commerce::testing {
namespace {

using testsupport::TcpProxy;

class CommitUnknown : public UserAdmin {
 public:
  using UserAdmin::AdminToken;
  using UserAdmin::Count;
  using UserAdmin::Do;
  using UserAdmin::Token;
  using UserAdmin::UserPath;
  using testsupport::DatabaseTest::pool;

 protected:
  void SetUp() override {
    UserAdmin::SetUp();
    db_.emplace(logger);
    auto app = std::make_shared<bootstrap::App>();
    app->Config = config::DefaultBootstrap();
    app->Config.JWTSecretKey = kSecret;
    app->DB = db_->pool;
    app->Redis = testsupport::TestRedis::Get().client();
    app->Settings = std::make_shared<settings::MemoryStore>();
    app->Plugins = plugins::NewService({}, std::chrono::seconds(1), logger);
    router = http::NewRouter(app, logger);
  }
  void TearDown() override { db_.reset(); }

  std::optional<testsupport::ProxiedDatabase> db_;
};

// One money route: how to call it for a customer `u`, and how many rows it has written.
struct MoneyRoute {
  const char* name;
  std::function<void(CommitUnknown&, std::int64_t u)> seed;
  std::function<Reply(CommitUnknown&, std::int64_t u)> call;
  std::function<std::int64_t(CommitUnknown&, std::int64_t u)> rows;
};

std::vector<MoneyRoute> MoneyRoutes() {
  auto member = [](CommitUnknown& t, std::int64_t u) {
    InsertRow(t.pool(), "user_memberships", {{"user_id", u}, {"available_points", 5000}, {"total_points", 5000}});
  };
  auto nothing = [](CommitUnknown&, std::int64_t) {};
  return {
      {"admin balance adjustment", nothing,
       [](CommitUnknown& t, std::int64_t u) {
         return t.Do("POST", t.UserPath(u, "/adjust-balance"), t.AdminToken(), {{"delta", 7}});
       },
       [](CommitUnknown& t, std::int64_t u) {
         return t.Count("SELECT COUNT(*) FROM balance_logs WHERE user_id = ? AND change_type = 'admin_adjust'", {u});
       }},
      {"admin refund quota", nothing,
       [](CommitUnknown& t, std::int64_t u) {
         return t.Do("POST", t.UserPath(u, "/refund-quota/add"), t.AdminToken(), {{"count", 1}, {"reason", "r"}});
       },
       [](CommitUnknown& t, std::int64_t u) {
         return t.Count("SELECT COUNT(*) FROM user_refund_quota_logs WHERE user_id = ?", {u});
       }},
      {"admin invite-code quota", nothing,
       [](CommitUnknown& t, std::int64_t u) {
         return t.Do("POST", t.UserPath(u, "/invite-code-quota/add"), t.AdminToken(), {{"count", 1}, {"reason", "r"}});
       },
       [](CommitUnknown& t, std::int64_t u) {
         return t.Count("SELECT COUNT(*) FROM user_invite_code_logs WHERE user_id = ?", {u});
       }},
      {"points check-in", member,
       [](CommitUnknown& t, std::int64_t u) {
         return t.Do("POST", "/api/v1/points/tasks/checkin", t.Token(u, "user"));
       },
       [](CommitUnknown& t, std::int64_t u) {
         return t.Count("SELECT COUNT(*) FROM point_tasks WHERE user_id = ?", {u}) +
                t.Count("SELECT COUNT(*) FROM point_logs WHERE user_id = ?", {u});
       }},
      {"points withdrawal", member,
       [](CommitUnknown& t, std::int64_t u) {
         return t.Do("POST", "/api/v1/points/withdraw", t.Token(u, "user"), {{"points", 2041}});
       },
       [](CommitUnknown& t, std::int64_t u) {
         return t.Count("SELECT COUNT(*) FROM point_withdrawals WHERE user_id = ?", {u}) +
                t.Count("SELECT COUNT(*) FROM balance_logs WHERE user_id = ?", {u});
       }},
  };
}

enum class Fate { Durable, NotDurable, Unreachable };

TEST_F(CommitUnknown, MoneyRoutesAnswerWhatTheDatabaseHolds) {
  struct Case {
    Fate fate;
    int status;
    bool written;
  };
  // Not durable: the link was lost at the COMMIT and the change is found not made, so the route
  // answers the outage (503, may be sent again), not a fault.
  const Case cases[] = {{Fate::Durable, 200, true}, {Fate::NotDurable, 503, false}, {Fate::Unreachable, 503, true}};
  for (const MoneyRoute& route : MoneyRoutes()) {
    for (const Case& c : cases) {
      const std::string label = std::string(route.name) + " / fate " + std::to_string(static_cast<int>(c.fate));
      const std::int64_t u = SeedUser(pool(), {{"balance", 1000}});
      route.seed(*this, u);
      // The route's own transaction is the first to commit through the proxy.
      db_->CutNextCommit(c.fate != Fate::NotDurable, c.fate == Fate::Unreachable);
      const Reply r = route.call(*this, u);
      const int cuts = db_->proxy.commitsCut();
      db_->proxy.Forward();
      EXPECT_EQ(cuts, 1) << label;
      EXPECT_EQ(r.status, c.status) << label << " " << r.body.dump();
      if (c.status == 503) {
        EXPECT_EQ(r.detail(), c.fate == Fate::Unreachable ? response::kOutcomeUnknown : response::kServiceUnavailable)
            << label;
      }
      const std::int64_t rows = route.rows(*this, u);
      EXPECT_EQ(rows > 0, c.written) << label << " rows " << rows;
      if (c.written) {
        // Each route writes its own rows once: the same call without a fault writes as many.
        const std::int64_t u2 = SeedUser(pool(), {{"balance", 1000}});
        route.seed(*this, u2);
        const Reply clean = route.call(*this, u2);
        EXPECT_EQ(clean.status, 200) << label << clean.body.dump();
        EXPECT_EQ(rows, route.rows(*this, u2)) << label;
      }
    }
  }
}

// Sixteen adjustments at once, every COMMIT cut, every other one passed on to the server: as many
// 200s as rows, and every other answer 503 (the link was lost, nothing written).
TEST_F(CommitUnknown, ConcurrentAdjustmentsAnswerAsManyDoneAsWritten) {
  const std::int64_t u = SeedUser(pool(), {{"balance", 0}});
  db_->proxy.CutAtCommits(16, [](int i) { return TcpProxy::CommitCut{i % 2 == 0, false}; });
  std::vector<int> statuses(16);
  testsupport::RunConcurrently(16, [&](int i) {
    statuses[static_cast<std::size_t>(i)] =
        Do("POST", UserPath(u, "/adjust-balance"), AdminToken(), {{"delta", 1}}).status;
  });
  const int cuts = db_->proxy.commitsCut();
  db_->proxy.Forward();
  EXPECT_EQ(cuts, 16);
  const auto done = std::count(statuses.begin(), statuses.end(), 200);
  const auto failed = std::count(statuses.begin(), statuses.end(), 503);
  const std::int64_t rows =
      Count("SELECT COUNT(*) FROM balance_logs WHERE user_id = ? AND change_type = 'admin_adjust'", {u});
  EXPECT_EQ(done, 8);
  EXPECT_EQ(done + failed, 16);
  EXPECT_EQ(done, rows);
  EXPECT_EQ(std::stoll(*Column(u, "balance")), rows);
}

}  // namespace
}  // namespace orv::commerce::testing
