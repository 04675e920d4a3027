// A COMMIT whose answer is lost: the link is cut by a proxy right after the COMMIT, which the
// server got (durable) or did not (rolled back), or got with the server unreachable afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "db/db.h"
#include "db/handle.h"
#include "support/db_fixture.h"
#include "support/tcp_proxy.h"
#include "support/wait.h"
#include "test_tables.h"

namespace orv::db {
namespace {

using orv::testsupport::TcpProxy;
using orv::testsupport::TestDatabase;

class CommitOutcomeTest : public orv::testsupport::DatabaseTest {
 protected:
  static void SetUpTestSuite() { testing_tables::Create(); }
  void SetUp() override {
    DatabaseTest::SetUp();
    pool().Exec("DELETE FROM dbt_items");
    const DSNParts server = orv::testsupport::TestServerDSN();
    proxy.emplace(server.host, server.port);
    DSNParts via = TestDatabase::Get().dsn_parts();
    via.host = "127.0.0.1";
    via.port = static_cast<std::uint16_t>(proxy->port());
    via.params["timeout"] = "2s";
    PoolOptions opts;
    opts.commit_lookup_window = std::chrono::milliseconds(1200);
    proxied = Pool::Open(via, opts);
  }
  void TearDown() override {
    proxy->Forward();
    proxied.Close();
    proxy.reset();
  }
  void CutNext(bool deliver, bool then_refuse = false) {
    proxy->CutAtCommits(1, [=](int) { return TcpProxy::CommitCut{deliver, then_refuse}; });
  }
  static std::int64_t Rows(const std::string& name) {
    return pool().QueryRow("SELECT COUNT(*) FROM dbt_items WHERE name = ?", {name})->Get<std::int64_t>(0);
  }

  std::optional<TcpProxy> proxy;
  Pool proxied;
};

// Without a marker the lost answer is reported as unknown, never as an ordinary failure, whether
// or not the server committed.
TEST_F(CommitOutcomeTest, LostAnswerIsUnknownWhateverTheServerDid) {
  for (bool deliver : {true, false}) {
    const std::string name = deliver ? "delivered" : "dropped";
    CutNext(deliver);
    Tx tx = proxied.Begin();
    tx.Exec("INSERT INTO dbt_items (name) VALUES (?)", {name});
    try {
      tx.Commit();
      ADD_FAILURE() << name << ": commit answered";
    } catch (const CommitUnknown& e) {
      EXPECT_TRUE(e.code() == 2013 || e.code() == 2006 || e.code() == 2055) << e.what();
    }
    EXPECT_EQ(proxy->commitsCut(), 1);
    proxy->Forward();
    EXPECT_EQ(Rows(name), deliver ? 1 : 0) << name;
  }
}

// A refused commit is not unknown: a deadlock or any server error keeps its own number.
TEST(CommitUnknownType, IsFoundThroughNestingAndIsADatabaseError) {
  try {
    try {
      throw CommitUnknown(2013, "HY000", "Lost connection to server during query");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("checkout"));
    }
  } catch (const std::exception& e) {
    EXPECT_TRUE(IsCommitUnknown(e));
    EXPECT_TRUE(IsCommitUnknown(std::current_exception()));
  }
  EXPECT_FALSE(IsCommitUnknown(std::make_exception_ptr(Error(1213, "40001", "Deadlock found"))));
  const CommitUnknown u(2013, "HY000", "lost");
  EXPECT_EQ(static_cast<const Error&>(u).code(), 2013u);
}

// With the marker the transaction wrote, the lost answer is looked up: there -> committed (the
// transaction's value is returned), not there -> an ordinary failure, server unreachable ->
// still unknown. The row exists once in every case where the server committed.
TEST_F(CommitOutcomeTest, MarkerLookupSettlesTheOutcome) {
  struct Case {
    const char* name;
    bool deliver, then_refuse;
    const char* outcome;  // "value", "failed", "unknown"
    std::int64_t rows;
  };
  const Case cases[] = {
      {"durable", true, false, "value", 1},
      {"not durable", false, false, "failed", 0},
      {"unreachable", true, true, "unknown", 1},
  };
  for (const Case& c : cases) {
    CutNext(c.deliver, c.then_refuse);
    std::string outcome;
    const auto start = std::chrono::steady_clock::now();
    try {
      CommitMarker marker;
      const int v = Handle(proxied).Transaction(marker, [&](Handle tx) {
        tx.Exec("INSERT INTO dbt_items (name) VALUES (?)", {std::string(c.name)});
        marker = {"dbt_items", {{"name", Value(std::string(c.name))}}};
        return 42;
      });
      outcome = v == 42 ? "value" : "wrong value";
    } catch (const CommitUnknown&) {
      outcome = "unknown";
    } catch (const Error&) {
      outcome = "failed";
    }
    // The lookup is bounded by its window and one try's timeouts.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << c.name;
    proxy->Forward();
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(Rows(c.name), c.rows) << c.name;
  }
  // The pool serves again once the server is back.
  EXPECT_EQ(proxied.QueryRow("SELECT 1")->Get<int>(0), 1);
}

// A lookup that meets the transaction still holding its row waits for it to end: a marker read
// while the writer is open (not yet committed) is not taken for "absent".
TEST_F(CommitOutcomeTest, LookupWaitsForATransactionStillHoldingTheMarker) {
  Tx writer = pool().Begin();
  writer.Exec("INSERT INTO dbt_items (name) VALUES (?)", {std::string("late")});
  // Another transaction that loses its answer names the writer's row as its marker.
  CutNext(true);
  std::thread finish([&] {
    // The writer commits once the lookup waits for its row (its locking read is running: a wait met
    // while the row is read by its key is not listed as a LOCK WAIT transaction).
    orv::testsupport::WaitUntil([] {
      return pool()
                 .QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() "
                           "AND DB = DATABASE() AND INFO LIKE '%LOCK IN SHARE MODE%'")
                 ->Get<std::int64_t>(0) > 0;
    });
    writer.Commit();
  });
  std::string outcome;
  try {
    Handle(proxied).Transaction(CommitMarker{"dbt_items", {{"name", Value(std::string("late"))}}}, [&](Handle tx) {
      tx.Exec("INSERT INTO dbt_items (name) VALUES (?)", {std::string("other")});
    });
    outcome = "committed";
  } catch (const Error& e) {
    outcome = e.what();
  }
  finish.join();
  EXPECT_EQ(outcome, "committed");
}

}  // namespace
}  // namespace orv::db
