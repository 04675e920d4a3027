#pragma once
// Which rows an operation locks before a given one: the test holds that row, starts the operation,
// waits (polling the server, no fixed delay) until the operation waits for a lock, and then tries
// each of the named rows with FOR UPDATE NOWAIT. A row the operation took before the held one is
// still locked and the try fails.
//
//   ExpectLockedFirst(pool(), {"users", buyer}, [&] { SettleOrder(s, order, true); },
//                     {{"orders", order}});
//
// And which rows an operation holds while it runs: HeldTransaction stops it, transaction open, at
// a chosen statement, and rowLockedElsewhere tries a row meanwhile.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "db/error.h"
#include "db/pool.h"

namespace orv::commerce::testing {

struct LockedRow {
  std::string table;
  std::int64_t id = 0;
};

// Another session of this database in a locking statement: while the test holds the row, that is
// the operation waiting for it (a wait met while the optimiser reads a row by its key is not
// listed as a LOCK WAIT transaction, so the statement is looked for too). With a table, only
// statements that name it count: a locking read of another table the operation takes on its way
// is running, not waiting, and under load a poll can meet it.
inline std::int64_t transactionsWaitingForALock(db::Pool& pool, std::string_view table = {}) {
  const std::string naming = table.empty() ? "%" : "%`" + std::string(table) + "`%";
  return pool
      .QueryRow("SELECT (SELECT COUNT(*) FROM information_schema.INNODB_TRX t JOIN information_schema.PROCESSLIST p "
                "ON p.ID = t.trx_mysql_thread_id WHERE t.trx_state = 'LOCK WAIT' AND p.DB = DATABASE() "
                "AND p.INFO LIKE ?) + "
                "(SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() "
                "AND DB = DATABASE() AND COMMAND IN ('Query', 'Execute') "
                "AND (INFO LIKE '%FOR UPDATE%' OR INFO LIKE '%LOCK IN SHARE MODE%') AND INFO LIKE ?)",
                {naming, naming})
      ->Get<std::int64_t>(0);
}

// `op` must not throw; the rows in `after` must all be free while `op` waits for `first`.
inline void ExpectLockedFirst(db::Pool& pool, const LockedRow& first, const std::function<void()>& op,
                              const std::vector<LockedRow>& after) {
  db::Tx holder = pool.Begin();
  holder.Query("SELECT id FROM " + first.table + " WHERE id = ? FOR UPDATE", {first.id});
  std::future<void> running = std::async(std::launch::async, op);
  bool waiting = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (running.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
    if (transactionsWaitingForALock(pool) > 0) {
      waiting = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!waiting) {
    ADD_FAILURE() << "the operation never waited for " << first.table << " #" << first.id;
  } else {
    for (const LockedRow& row : after) {
      db::Tx probe = pool.Begin();
      EXPECT_NO_THROW(probe.Query("SELECT id FROM " + row.table + " WHERE id = ? FOR UPDATE NOWAIT", {row.id}))
          << row.table << " #" << row.id << " was locked before " << first.table << " #" << first.id;
      probe.Rollback();
    }
  }
  holder.Rollback();
  running.get();
}

// Whether another session could take the row now: FOR UPDATE NOWAIT fails while a transaction
// holds it.
inline bool rowLockedElsewhere(db::Pool& pool, const LockedRow& row) {
  db::Tx probe = pool.Begin();
  try {
    probe.Query("SELECT id FROM " + row.table + " WHERE id = ? FOR UPDATE NOWAIT", {row.id});
  } catch (const db::Error&) {
    return true;
  }
  probe.Rollback();
  return false;
}

// Whether another session could take a shared lock on the row now: false only while a
// transaction holds it for update.
inline bool rowSharableElsewhere(db::Pool& pool, const LockedRow& row) {
  db::Tx probe = pool.Begin();
  try {
    probe.Query("SELECT id FROM " + row.table + " WHERE id = ? LOCK IN SHARE MODE NOWAIT", {row.id});
  } catch (const db::Error&) {
    return false;
  }
  probe.Rollback();
  return true;
}

// Holds the transaction of the first operation that runs, inside a transaction, a statement
// starting with `prefix`: that statement waits (its transaction open, its locks kept) until
// Release() or the end of the holder. Other operations pass the statement freely.
//
//   std::future<std::string> first;           // before the hold: it is released first
//   HeldTransaction held("INSERT INTO order_refunds");
//   first = std::async(std::launch::async, [&] { return refund(a); });
//   ASSERT_TRUE(held.WaitUntilHeld(first));
//   ... what may run meanwhile ...
//   held.Release();
class HeldTransaction {
 public:
  explicit HeldTransaction(std::string prefix) : prefix_(std::move(prefix)) {
    db::testing::setStatementFault([this](std::string_view sql, bool inTransaction) { Hold(sql, inTransaction); });
  }
  ~HeldTransaction() {
    Release();
    db::testing::setStatementFault(nullptr);
  }
  HeldTransaction(const HeldTransaction&) = delete;
  HeldTransaction& operator=(const HeldTransaction&) = delete;

  // True once an operation is held; false when `op` ended without reaching the statement.
  template <class T>
  bool WaitUntilHeld(std::future<T>& op) {
    std::unique_lock lock(mu_);
    while (!held_) {
      if (op.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void Hold(std::string_view sql, bool inTransaction) {
    if (!inTransaction || !sql.starts_with(prefix_)) return;
    std::unique_lock lock(mu_);
    if (held_ || released_) return;
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
  }

  std::string prefix_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

}  // namespace orv::commerce::testing
