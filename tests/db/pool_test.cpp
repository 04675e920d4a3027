#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "db/db.h"
#include "support/db_fixture.h"
#include "support/tcp_proxy.h"
#include "support/wait.h"
#include "test_tables.h"

namespace orv::db {
namespace {

using orv::testsupport::TestDatabase;

class PoolTest : public orv::testsupport::DatabaseTest {
 protected:
  static void SetUpTestSuite() { testing_tables::Create(); }

  static Pool OpenPool(PoolOptions opts) { return Pool::Open(TestDatabase::Get().dsn_parts(), opts); }

  // Kills a session from another connection and waits until the server has let it go.
  static void Kill(int64_t id) {
    pool().Exec("KILL CONNECTION " + std::to_string(id));
    const bool gone = orv::testsupport::WaitUntil([&] {
      return pool().QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", {id})->Get<int64_t>(0) == 0;
    });
    if (!gone) FAIL() << "session " << id << " still listed after KILL";
  }

  static int64_t Counter() { return pool().QueryRow("SELECT n FROM dbt_counters WHERE id = 1")->Get<int64_t>(0); }
};

TEST_F(PoolTest, SteadyLoadReusesItsConnections) {
  PoolOptions opts;
  opts.max_open = 16;  // the default idle count keeps every connection
  Pool sixteen = OpenPool(opts);
  std::mutex mu;
  std::set<int64_t> sessions;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        int64_t id = sixteen.QueryRow("SELECT CONNECTION_ID()")->Get<int64_t>(0);
        std::lock_guard lock(mu);
        sessions.insert(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(sessions.size(), 16u);  // none closed and opened again
  PoolStats st = sixteen.Stats();
  EXPECT_EQ(st.idle, st.open);
}

TEST_F(PoolTest, IdleConnectionsKeptUpToTheIdleCount) {
  struct Case {
    int max_idle;
    int kept;
  };
  for (const Case& c : {Case{-1, 6}, Case{2, 2}, Case{0, 0}}) {
    SCOPED_TRACE(c.max_idle);
    PoolOptions opts;
    opts.max_open = 6;
    opts.max_idle = c.max_idle;
    Pool six = OpenPool(opts);
    {
      std::vector<Conn> held;
      for (int i = 0; i < 6; ++i) held.push_back(six.Acquire());
    }
    EXPECT_EQ(six.Stats().idle, c.kept);
    EXPECT_EQ(six.Stats().open, c.kept);
  }
}

// A link killed after the lease began: replaced and run again where that cannot repeat an effect,
// failed otherwise; the dead connection is never handed out again.
TEST_F(PoolTest, LinkLostDuringALease) {
  const std::string kAdd = "UPDATE dbt_counters SET n = n + ? WHERE id = ?";
  using Step = std::function<void(Conn&, std::optional<Tx>&)>;
  struct Case {
    const char* name;
    bool prepare_first;  // the write is already prepared on the connection
    Step before_kill;
    Step after_kill;
    bool succeeds;
  };
  const Step nothing = [](Conn&, std::optional<Tx>&) {};
  const Case cases[] = {
      {"read at the start", false, nothing, [](Conn& c, std::optional<Tx>&) { c.QueryRow("SELECT CONNECTION_ID()"); }, true},
      {"write not yet prepared", false, nothing, [&](Conn& c, std::optional<Tx>&) { c.Exec(kAdd, {1, 1}); }, true},
      {"transaction at the start", true, nothing,
       [&](Conn& c, std::optional<Tx>& tx) {
         tx.emplace(c.Begin());
         // The open transaction is marked on the new link, not on the dead one.
         EXPECT_TRUE(c.InTransaction());
         tx->Exec(kAdd, {1, 1});
         tx->Commit();
       },
       true},
      // The server may or may not have run it: never sent twice.
      {"prepared write", true, nothing, [&](Conn& c, std::optional<Tx>&) { c.Exec(kAdd, {1, 1}); }, false},
      {"after a statement of the lease", false, [](Conn& c, std::optional<Tx>&) { c.QueryRow("SELECT 1"); },
       [](Conn& c, std::optional<Tx>&) { c.QueryRow("SELECT 2"); }, false},
      {"inside a transaction", false, [](Conn& c, std::optional<Tx>& tx) { tx.emplace(c.Begin()); },
       [&](Conn&, std::optional<Tx>& tx) {
         tx->Exec(kAdd, {1, 1});
         tx->Commit();
       },
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    pool().Exec("DELETE FROM dbt_counters");
    pool().Exec("INSERT INTO dbt_counters (id, n) VALUES (1, 0)");
    PoolOptions opts;
    opts.max_open = 1;
    Pool one = OpenPool(opts);
    if (k.prepare_first) one.Exec(kAdd, {0, 1});
    const int64_t old_id = one.QueryRow("SELECT CONNECTION_ID()")->Get<int64_t>(0);
    {
      Conn c = one.Acquire();
      std::optional<Tx> tx;
      k.before_kill(c, tx);
      Kill(old_id);
      if (k.succeeds) {
        EXPECT_NO_THROW(k.after_kill(c, tx));
      } else {
        EXPECT_THROW(k.after_kill(c, tx), Error);
      }
    }
    const bool wrote = k.succeeds && std::string(k.name) != "read at the start";
    EXPECT_EQ(Counter(), wrote ? 1 : 0);
    EXPECT_NE(one.QueryRow("SELECT CONNECTION_ID()")->Get<int64_t>(0), old_id);
    EXPECT_EQ(one.Stats().open, 1);
  }
}

// A killed idle connection is noticed when it is handed out, however short its idle time.
TEST_F(PoolTest, KilledIdleConnectionIsNotHandedOut) {
  pool().Exec("INSERT INTO dbt_counters (id, n) VALUES (1, 0)");
  PoolOptions opts;
  opts.max_open = 1;
  opts.ping_after_idle = std::chrono::hours(1);
  Pool one = OpenPool(opts);
  const std::string kAdd = "UPDATE dbt_counters SET n = n + ? WHERE id = ?";
  one.Exec(kAdd, {0, 1});
  Kill(one.QueryRow("SELECT CONNECTION_ID()")->Get<int64_t>(0));
  EXPECT_EQ(one.Exec(kAdd, {1, 1}).affected_rows, 1);  // a prepared write, on a new link
  EXPECT_EQ(Counter(), 1);
}

// A schema change under a cached statement: prepared again and answered, never an error.
TEST_F(PoolTest, StatementIsPreparedAgainAfterASchemaChange) {
  pool().Exec("DROP TABLE IF EXISTS dbt_reshaped");
  pool().Exec("CREATE TABLE dbt_reshaped (id BIGINT PRIMARY KEY, a INT NOT NULL)");
  pool().Exec("INSERT INTO dbt_reshaped (id, a) VALUES (1, 5)");
  PoolOptions opts;
  opts.max_open = 1;
  Pool one = OpenPool(opts);
  const std::string kRead = "SELECT * FROM dbt_reshaped WHERE id = ?";
  EXPECT_EQ(one.QueryRow(kRead, {1})->size(), 2u);
  const int64_t id = one.QueryRow("SELECT CONNECTION_ID()")->Get<int64_t>(0);

  struct Change {
    const char* ddl;
    std::size_t columns;
  };
  for (const Change& c : {Change{"ALTER TABLE dbt_reshaped ADD COLUMN b INT NOT NULL DEFAULT 7", 3},
                          Change{"ALTER TABLE dbt_reshaped DROP COLUMN a", 2},
                          Change{"ALTER TABLE dbt_reshaped ADD COLUMN c VARCHAR(20) NOT NULL DEFAULT 'x', "
                                 "ADD COLUMN d INT NULL",
                                 4}}) {
    SCOPED_TRACE(c.ddl);
    pool().Exec(c.ddl);
    auto row = one.QueryRow(kRead, {1});
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->size(), c.columns);
    EXPECT_EQ(row->Get<int64_t>("id"), 1);
  }
  EXPECT_EQ(one.QueryRow("SELECT CONNECTION_ID()")->Get<int64_t>(0), id);  // the same connection
  pool().Exec("DROP TABLE dbt_reshaped");
}

TEST_F(PoolTest, ManyThreadsShareASmallPool) {
  pool().Exec("INSERT INTO dbt_counters (id, n) VALUES (1, 0)");
  PoolOptions opts;
  opts.max_open = 8;
  opts.max_idle = 8;
  // Thirty-two threads queue for eight connections on a database the other test programs share:
  // the wait for a connection is not what this test is about.
  opts.acquire_timeout = orv::testsupport::kCallDeadline;
  Pool small = OpenPool(opts);
  constexpr int kThreads = 32, kRounds = 20;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  std::mutex failedMu;
  std::vector<std::string> failed;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < kRounds; ++i) {
          Tx tx = small.Begin();
          tx.Exec("UPDATE dbt_counters SET n = n + 1 WHERE id = ?", {1});
          auto echo = tx.QueryRow("SELECT ? AS t, ? AS i", {t, i});
          if (echo->Get<int>("t") != t || echo->Get<int>("i") != i) ++wrong;
          tx.Commit();
        }
      } catch (const std::exception& e) {
        std::lock_guard lock(failedMu);
        failed.push_back(e.what());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(failed.empty()) << failed.front();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(pool().QueryRow("SELECT n FROM dbt_counters WHERE id = 1")->Get<int64_t>(0), kThreads * kRounds);
  PoolStats st = small.Stats();
  EXPECT_LE(st.open, 8);
  EXPECT_EQ(st.in_use, 0);
  EXPECT_EQ(st.max_open, 8);
}

TEST_F(PoolTest, AcquireGivesUpAfterTheTimeout) {
  PoolOptions opts;
  opts.max_open = 1;
  opts.acquire_timeout = std::chrono::milliseconds(50);
  Pool one = OpenPool(opts);
  {
    Conn held = one.Acquire();
    EXPECT_THROW(one.Acquire(), Error);
    EXPECT_EQ(one.Stats().wait_count, 1u);
  }
  EXPECT_EQ(one.QueryRow("SELECT 1")->Get<int>(0), 1);  // free again once returned
  one.Close();
  EXPECT_THROW(one.Acquire(), Error);
}

TEST_F(PoolTest, KilledConnectionIsReplaced) {
  PoolOptions opts;
  opts.max_open = 1;
  opts.ping_after_idle = std::chrono::milliseconds(0);  // check every reused connection
  Pool one = OpenPool(opts);
  int64_t first_id = one.QueryRow("SELECT CONNECTION_ID()")->Get<int64_t>(0);
  pool().Exec("KILL CONNECTION " + std::to_string(first_id));
  int64_t second_id = one.QueryRow("SELECT CONNECTION_ID()")->Get<int64_t>(0);
  EXPECT_NE(second_id, first_id);
  EXPECT_EQ(one.QueryRow("SELECT @@session.time_zone")->Get<std::string>(0), "+00:00");

  // A link lost in use fails that statement with a connector error and is not reused.
  {
    Conn c = one.Acquire();
    c.QueryRow("SELECT 0");  // the lease has begun: its session may hold state
    pool().Exec("KILL CONNECTION " + std::to_string(second_id));
    try {
      c.QueryRow("SELECT 1");
      FAIL() << "statement on a killed connection succeeded";
    } catch (const Error& e) {
      EXPECT_NE(e.code(), 0u);
    }
  }
  EXPECT_EQ(one.QueryRow("SELECT 2")->Get<int>(0), 2);
  EXPECT_EQ(one.Stats().open, 1);
}

// A server that stops answering (a network partition, a frozen host): every way a statement meets
// it fails within the read timeout plus a second, the failed transaction's row lock is let go
// once the link works again, and the same pool serves again without being reopened.
TEST_F(PoolTest, FrozenServerFailsWithinTheTimeoutAndThePoolRecovers) {
  using namespace std::chrono_literals;
  pool().Exec("DELETE FROM dbt_counters");
  pool().Exec("INSERT INTO dbt_counters (id, n) VALUES (1, 0)");
  const DSNParts server = orv::testsupport::TestServerDSN();
  orv::testsupport::TcpProxy proxy(server.host, server.port);
  DSNParts via = TestDatabase::Get().dsn_parts();
  via.host = "127.0.0.1";
  via.port = static_cast<std::uint16_t>(proxy.port());
  via.params["timeout"] = "2s";
  PoolOptions opts;
  opts.max_open = 2;
  opts.read_timeout = 2s;
  opts.write_timeout = 2s;
  opts.acquire_timeout = 2s;
  const auto bound = 2s + 1s;

  struct Case {
    const char* name;
    std::chrono::milliseconds ping_after_idle;  // 0: the pool pings the link before the statement
    bool in_transaction;                        // the statement runs in a transaction holding a row lock
  };
  const Case cases[] = {
      {"prepared read", 1h, false},
      {"pinged link", 0ms, false},
      {"transaction holding a row lock", 1h, true},
  };
  // The pool's reads wait 2 s at most, which a loaded machine (the sanitizer run beside the other
  // test binaries) can overrun now and then: the statements around the frozen one get a few tries.
  auto withTries = [](auto&& statement) {
    for (int attempt = 1;; ++attempt) {
      try {
        return statement();
      } catch (const Error&) {
        if (attempt == 5) throw;
        std::this_thread::sleep_for(100ms);
      }
    }
  };
  for (const Case& c : cases) {
    opts.ping_after_idle = c.ping_after_idle;
    Pool p = Pool::Open(via, opts);
    withTries([&] { return p.QueryRow("SELECT n FROM dbt_counters WHERE id = ?", {1}); });  // the link is open and idle
    std::optional<Tx> locked;
    if (c.in_transaction) {
      withTries([&] {
        locked.reset();
        locked.emplace(p.Begin());
        return locked->Exec("UPDATE dbt_counters SET n = n + 1 WHERE id = ?", {1});
      });
    }
    proxy.Freeze();
    const auto start = std::chrono::steady_clock::now();
    if (locked) {
      EXPECT_THROW(locked->Exec("UPDATE dbt_counters SET n = n + 1 WHERE id = ?", {1}), Error) << c.name;
    } else {
      EXPECT_THROW(p.QueryRow("SELECT n FROM dbt_counters WHERE id = ?", {1}), Error) << c.name;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound) << c.name;
    locked.reset();  // the broken link is closed, never rolled back over the frozen network
    proxy.Forward();

    // The server learns of the closed link and lets its row lock go; the pool answers again.
    bool free = false;
    for (int i = 0; i < 1000 && !free; ++i) {
      try {
        Tx probe = pool().Begin();
        probe.Exec("SET SESSION innodb_lock_wait_timeout = 1");
        probe.QueryRow("SELECT n FROM dbt_counters WHERE id = 1 FOR UPDATE");
        free = true;
      } catch (const Error&) {
        std::this_thread::sleep_for(10ms);
      }
    }
    EXPECT_TRUE(free) << c.name;
    // The frozen pool answers again on a new link.
    EXPECT_EQ(withTries([&] { return p.QueryRow("SELECT n FROM dbt_counters WHERE id = ?", {1})->Get<int64_t>(0); }), 0)
        << c.name;
  }
}

// Every connection refused (the server is down): statements fail at once, and the pool serves
// again as soon as the server does.
TEST_F(PoolTest, RefusedConnectionsFailFastAndThePoolRecovers) {
  using namespace std::chrono_literals;
  const DSNParts server = orv::testsupport::TestServerDSN();
  orv::testsupport::TcpProxy proxy(server.host, server.port);
  DSNParts via = TestDatabase::Get().dsn_parts();
  via.host = "127.0.0.1";
  via.port = static_cast<std::uint16_t>(proxy.port());
  Pool p = Pool::Open(via, {});
  EXPECT_EQ(p.QueryRow("SELECT 1")->Get<int>(0), 1);
  proxy.Refuse();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(p.QueryRow("SELECT 2"), Error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  proxy.Forward();
  EXPECT_EQ(p.QueryRow("SELECT 3")->Get<int>(0), 3);
}

TEST_F(PoolTest, StatementCacheEvictsOldStatements) {
  PoolOptions opts;
  opts.max_open = 1;
  opts.statement_cache_size = 2;
  Pool one = OpenPool(opts);
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 5; ++k) {
      std::string sql = "SELECT ? + " + std::to_string(k);
      EXPECT_EQ(one.QueryRow(sql, {round})->Get<int64_t>(0), round + k);
    }
  }
}

}  // namespace
}  // namespace orv::db
