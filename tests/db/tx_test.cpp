#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "db/db.h"
#include "db/handle.h"
#include "support/db_fixture.h"
#include "test_tables.h"

namespace orv::db {
namespace {

class TxTest : public orv::testsupport::DatabaseTest {
 protected:
  static void SetUpTestSuite() { testing_tables::Create(); }

  static int64_t Count() { return pool().QueryRow("SELECT COUNT(*) FROM dbt_items")->Get<int64_t>(0); }
};

// A helper that joins whatever transaction its caller runs.
void AddItem(Conn& conn, const std::string& name) { conn.Exec("INSERT INTO dbt_items (name) VALUES (?)", {name}); }

TEST_F(TxTest, CommitKeepsAndDestructionRollsBack) {
  {
    Tx tx = pool().Begin();
    AddItem(tx, "kept");
    tx.Commit();
  }
  {
    Tx tx = pool().Begin();
    AddItem(tx.conn(), "dropped");
    EXPECT_EQ(tx.QueryRow("SELECT COUNT(*) FROM dbt_items")->Get<int64_t>(0), 2);  // visible inside
  }
  EXPECT_EQ(Count(), 1);
  EXPECT_THROW(
      {
        Tx tx = pool().Begin();
        AddItem(tx, "thrown");
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_EQ(Count(), 1);
}

TEST_F(TxTest, TransactionOnALeasedConnection) {
  Conn conn = pool().Acquire();
  {
    Tx tx = conn.Begin();
    EXPECT_TRUE(conn.InTransaction());
    EXPECT_THROW(conn.Begin(), Error);  // no silent commit by a second START TRANSACTION
    AddItem(conn, "a");
    tx.Rollback();
  }
  EXPECT_FALSE(conn.InTransaction());
  AddItem(conn, "b");  // outside any transaction: autocommit
  EXPECT_EQ(Count(), 1);
}

TEST_F(TxTest, ConnectionReturnedInsideATransactionIsRolledBack) {
  {
    Conn conn = pool().Acquire();
    conn.Exec("START TRANSACTION");
    AddItem(conn, "left open");
  }
  EXPECT_EQ(Count(), 0);
}

TEST_F(TxTest, DuplicateKeyInsideATransaction) {
  Tx tx = pool().Begin();
  AddItem(tx, "same");
  try {
    AddItem(tx, "same");
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.IsDuplicateKey());
  }
  tx.Commit();  // the statement failed, the transaction goes on
  EXPECT_EQ(Count(), 1);
}

TEST_F(TxTest, OppositeLockOrderEndsInDeadlock1213) {
  pool().Exec("INSERT INTO dbt_counters (id, n) VALUES (1, 0), (2, 0)");
  std::barrier both_locked(2);
  std::atomic<int> deadlocks{0}, commits{0}, others{0};
  auto worker = [&](int first, int second) {
    try {
      Tx tx = pool().Begin();
      tx.Exec("UPDATE dbt_counters SET n = n + 1 WHERE id = ?", {first});
      both_locked.arrive_and_wait();
      tx.Exec("UPDATE dbt_counters SET n = n + 1 WHERE id = ?", {second});
      tx.Commit();
      ++commits;
    } catch (const Error& e) {
      if (e.IsDeadlock()) ++deadlocks;
      else ++others;
    }
  };
  std::thread a(worker, 1, 2), b(worker, 2, 1);
  a.join();
  b.join();
  EXPECT_EQ(deadlocks.load(), 1);
  EXPECT_EQ(commits.load(), 1);
  EXPECT_EQ(others.load(), 0);
  // The victim was rolled back entirely: each row was raised once, by the survivor.
  auto rows = pool().Query("SELECT n FROM dbt_counters ORDER BY id");
  EXPECT_EQ(rows[0].Get<int64_t>(0), 1);
  EXPECT_EQ(rows[1].Get<int64_t>(0), 1);
}

// A deadlock rolls the victim's whole transaction back at the server. A caller that catches that
// failure and goes on (a best-effort step inside a larger change) must not write the rest outside
// any transaction: every later statement, a savepoint's release and the commit fail as the same
// deadlock, and nothing written after it is kept.
TEST_F(TxTest, AfterADeadlockTheVictimWritesNothingMore) {
  pool().Exec("INSERT INTO dbt_counters (id, n) VALUES (1, 0), (2, 0)");
  std::barrier both_locked(2);
  std::atomic<int> lost{0}, commits{0};
  auto worker = [&](int first, int second) {
    Tx tx = pool().Begin();
    tx.Exec("UPDATE dbt_counters SET n = n + 1 WHERE id = ?", {first});
    both_locked.arrive_and_wait();
    try {
      Handle(tx).Transaction([&](Handle sp) { sp.Exec("UPDATE dbt_counters SET n = n + 1 WHERE id = ?", {second}); });
    } catch (const Error& e) {
      if (!e.IsDeadlock()) throw;
      ++lost;
      // What a careless caller would do next: every step fails as the deadlock did.
      try {
        AddItem(tx, "after the deadlock");
        ADD_FAILURE() << "a statement ran after the transaction was lost";
      } catch (const Error& again) {
        EXPECT_TRUE(again.IsDeadlock()) << again.what();
      }
      try {
        Handle(tx).Transaction([&](Handle sp) { sp.Exec("SELECT 1"); });
        ADD_FAILURE() << "a savepoint was taken after the transaction was lost";
      } catch (const Error& again) {
        EXPECT_TRUE(again.IsDeadlock()) << again.what();
      }
      try {
        tx.Commit();
        ADD_FAILURE() << "a lost transaction committed";
      } catch (const Error& again) {
        EXPECT_TRUE(again.IsDeadlock()) << again.what();
      }
      return;
    }
    AddItem(tx, "survivor");
    tx.Commit();
    ++commits;
  };
  std::thread a(worker, 1, 2), b(worker, 2, 1);
  a.join();
  b.join();
  EXPECT_EQ(lost.load(), 1);
  EXPECT_EQ(commits.load(), 1);
  EXPECT_EQ(Count(), 1);  // the survivor's item only
  auto rows = pool().Query("SELECT n FROM dbt_counters ORDER BY id");
  EXPECT_EQ(rows[0].Get<int64_t>(0), 1);
  EXPECT_EQ(rows[1].Get<int64_t>(0), 1);
  // The connection is usable again once the transaction has ended.
  Tx next = pool().Begin();
  AddItem(next, "next");
  next.Commit();
  EXPECT_EQ(Count(), 2);
}

TEST_F(TxTest, BlockedRowLockEndsInLockWaitTimeout1205) {
  pool().Exec("INSERT INTO dbt_counters (id, n) VALUES (1, 0)");
  Tx holder = pool().Begin();
  holder.Exec("UPDATE dbt_counters SET n = 1 WHERE id = ?", {1});

  Conn waiter = pool().Acquire();
  waiter.Discard();  // the session setting below must not reach other tests
  waiter.Exec("SET SESSION innodb_lock_wait_timeout = 1");
  try {
    waiter.Exec("UPDATE dbt_counters SET n = 2 WHERE id = ?", {1});
    FAIL() << "the update did not wait for the lock";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), 1205u);
    EXPECT_TRUE(e.IsLockWaitTimeout());
  }
  holder.Commit();
  EXPECT_EQ(pool().QueryRow("SELECT n FROM dbt_counters WHERE id = 1")->Get<int64_t>(0), 1);
}

// A lock wait that runs out undoes only the waiting statement at the server, so a caller that
// catches it and goes on would commit the rest of a half change. The transaction is lost as after
// a deadlock: every later statement and the commit fail as that timeout, and nothing of it is kept.
TEST_F(TxTest, AfterALockWaitTimeoutTheTransactionWritesNothingMore) {
  pool().Exec("INSERT INTO dbt_counters (id, n) VALUES (1, 0)");
  Tx holder = pool().Begin();
  holder.Exec("UPDATE dbt_counters SET n = 1 WHERE id = ?", {1});

  Conn waiter = pool().Acquire();
  waiter.Discard();  // the session setting below must not reach other tests
  waiter.Exec("SET SESSION innodb_lock_wait_timeout = 1");
  {
    Tx tx = waiter.Begin();
    AddItem(tx, "before the wait");
    try {
      Handle(tx).Transaction([&](Handle sp) { sp.Exec("UPDATE dbt_counters SET n = 2 WHERE id = ?", {1}); });
      FAIL() << "the update did not wait for the lock";
    } catch (const Error& e) {
      EXPECT_TRUE(e.IsLockWaitTimeout()) << e.what();
    }
    // What a careless caller would do next: every step fails as the timeout did.
    try {
      AddItem(tx, "after the wait");
      ADD_FAILURE() << "a statement ran after the transaction was lost";
    } catch (const Error& again) {
      EXPECT_TRUE(again.IsLockWaitTimeout()) << again.what();
    }
    try {
      tx.Commit();
      ADD_FAILURE() << "a lost transaction committed";
    } catch (const Error& again) {
      EXPECT_TRUE(again.IsLockWaitTimeout()) << again.what();
    }
  }
  holder.Commit();
  EXPECT_EQ(Count(), 0);
  // The connection is usable again once the transaction has ended.
  Tx next = waiter.Begin();
  AddItem(next, "next");
  next.Commit();
  EXPECT_EQ(Count(), 1);
}

// What a transaction reads of a row that another session changes and commits between two plain
// reads: READ COMMITTED sees the new value, the session default (REPEATABLE READ) keeps its
// first snapshot. The level holds for that one transaction: the next one on the same
// connection is back to the default.
TEST_F(TxTest, IsolationLevelAppliesToThatTransactionOnly) {
  pool().Exec("INSERT INTO dbt_counters (id, n) VALUES (1, 0)");
  Conn conn = pool().Acquire();
  Handle h(conn);
  int n = 0;
  auto secondRead = [&](Handle tx) {
    tx.QueryRow("SELECT n FROM dbt_counters WHERE id = 1");
    pool().Exec("UPDATE dbt_counters SET n = ? WHERE id = 1", {++n});
    return tx.QueryRow("SELECT n FROM dbt_counters WHERE id = 1")->Get<int64_t>(0);
  };
  EXPECT_EQ(h.Transaction(Isolation::ReadCommitted, secondRead), 1);
  EXPECT_EQ(h.Transaction(secondRead), 1);  // the snapshot of its first read, before n became 2
  EXPECT_EQ(Handle(pool()).Transaction(Isolation::ReadCommitted, secondRead), 3);  // on a leased connection
  EXPECT_EQ(h.Transaction(Isolation::RepeatableRead, secondRead), 3);
}

TEST_F(TxTest, IsolationLevelInsideAnOpenTransactionIsRefused) {
  bool ran = false;
  Handle(pool()).Transaction([&](Handle tx) {
    AddItem(*tx.conn(), "kept");
    EXPECT_THROW(tx.Transaction(Isolation::ReadCommitted, [&](Handle) { ran = true; }), Error);
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(Count(), 1);  // the open transaction went on and committed
}

}  // namespace
}  // namespace orv::db
