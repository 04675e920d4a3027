#include <gtest/gtest.h>

#include <thread>

#include "db/db.h"
#include "support/db_fixture.h"
#include "test_tables.h"

namespace orv::db {
namespace {

using orv::testsupport::TestDatabase;

class PoolTest : public orv::testsupport::DatabaseTest {
 protected:
  static void SetUpTestSuite() { testing_tables::Create(); }

  static Pool OpenPool(PoolOptions opts) { return Pool::Open(TestDatabase::Get().dsn_parts(), opts); }
};

TEST_F(PoolTest, ManyThreadsShareASmallPool) {
  pool().Exec("INSERT INTO dbt_counters (id, n) VALUES (1, 0)");
  PoolOptions opts;
  opts.max_open = 8;
  opts.max_idle = 8;
  Pool small = OpenPool(opts);
  constexpr int kThreads = 32, kRounds = 20;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Tx tx = small.Begin();
        tx.Exec("UPDATE dbt_counters SET n = n + 1 WHERE id = ?", {1});
        auto echo = tx.QueryRow("SELECT ? AS t, ? AS i", {t, i});
        if (echo->Get<int>("t") != t || echo->Get<int>("i") != i) ++wrong;
        tx.Commit();
      }
    });
  }
  for (auto& th : threads) th.join();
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
