#pragma once
// Operations that write several rows but are also called inside a caller's transaction (the
// settlements and spend records of checkout, renewal and provisioning) run their writes through
// joinOrBeginTransaction: on a transaction-bound service they simply join that transaction (its
// failure undoes the caller's work anyway), otherwise they get one of their own, so that a call
// on the pool never leaves half of its rows behind.
//
//   joinOrBeginTransaction(s, [&](const Service& txs) { insertRow(txs); updateOrder(txs); });
//
// Rows that a unique key allows once (a reward per order and instance, a spend event per key, a
// settlement per order and type) are written with insertOnce: a duplicate is "already there",
// not a failure. An insert that meets a concurrent writer's uncommitted row waits for it and then
// meets the key; the failed statement alone is undone, the transaction goes on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "db/error.h"
#include "db/record.h"
#include "domain/commerce/core/commit_markers.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/service.h"
#include "http/server.h"

namespace orv::commerce {

template <class F>
decltype(auto) joinOrBeginTransaction(const Service& s, F&& fn) {
  s.requireDB();
  if (s.db.bound() && s.db.conn()->InTransaction()) return fn(s);
  return s.db.Transaction([&](db::Handle tx) { return fn(s.withDB(tx)); });
}

// Runs `fn` with a service bound to a new transaction, committed when `fn` returns.
template <class F>
decltype(auto) inNewTransaction(const Service& s, F&& fn) {
  return s.db.Transaction([&](db::Handle tx) { return fn(s.withDB(tx)); });
}

namespace detail {
// Whether `e`, or an error nested in it (a wrapped refund failure), is a db::Error that `is` holds for.
template <class Is>
bool isNestedDBError(const std::exception_ptr& e, const Is& is) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const db::Error& err) {
    if (is(err)) return true;
    try {
      std::rethrow_if_nested(err);
    } catch (...) {
      return isNestedDBError(std::current_exception(), is);
    }
  } catch (const std::exception& other) {
    try {
      std::rethrow_if_nested(other);
    } catch (...) {
      return isNestedDBError(std::current_exception(), is);
    }
  } catch (...) {
  }
  return false;
}
}  // namespace detail

// Whether `e`, or an error nested in it (a wrapped refund failure), is a MySQL deadlock (1213).
inline bool isDeadlock(const std::exception_ptr& e) {
  return detail::isNestedDBError(e, [](const db::Error& err) { return err.IsDeadlock(); });
}

// Whether `e`, or an error nested in it, is a row lock wait that ran out (1205). The database
// layer rolls the whole transaction back (nothing of it is kept), so like a deadlock it is
// answered busy; it is not run again, as its wait already took the server's whole limit.
inline bool isLockWaitTimeout(const std::exception_ptr& e) {
  return detail::isNestedDBError(e, [](const db::Error& err) { return err.IsLockWaitTimeout(); });
}

// Whether `e` is answered 503 busy: a transaction lost to another's locks, with nothing done.
inline bool isLockContention(const std::exception_ptr& e) { return isDeadlock(e) || isLockWaitTimeout(e); }

// How many times a deadlock victim is run in all before the busy answer.
inline constexpr int kDeadlockRuns = 5;

// Counts of retryOnDeadlock since the process started: `retried` runs that needed a second run
// or more, `busy` runs that were answered busy after the last one. For the benchmarks and logs.
struct DeadlockRetryCounts {
  std::uint64_t retried = 0;
  std::uint64_t busy = 0;
};

namespace detail {
inline thread_local int retryDepth = 0;
inline std::atomic<std::uint64_t> retriedRuns{0};
inline std::atomic<std::uint64_t> busyRuns{0};

// A short random wait before run `run` + 1, growing with each run, so that two victims of one
// deadlock do not meet again at once.
inline void pauseBeforeRerun(int run) {
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<int> ms(1, 10 * run);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms(engine)));
}
}  // namespace detail

inline DeadlockRetryCounts deadlockRetryCounts() {
  return {detail::retriedRuns.load(std::memory_order_relaxed), detail::busyRuns.load(std::memory_order_relaxed)};
}

// Runs `fn` (which opens and commits its own transaction on `h`) and runs it again, after a
// short random wait, when the server chose it as a deadlock victim: the server already rolled it
// back, and the next run meets the other transaction's committed rows. After kDeadlockRuns
// deadlocks in a row it throws HTTPError 503 with the server's busy text (nothing was written);
// any other failure is thrown as it is. Only at the top level: inside an open transaction (or another
// retryOnDeadlock) the deadlock has already undone the caller's earlier work, and a second run
// would commit the rest alone, so that is a std::logic_error before `fn` runs.
template <class F>
decltype(auto) retryOnDeadlock(const db::Handle& h, F&& fn) {
  if (detail::retryDepth > 0 || (h.bound() && h.conn()->InTransaction())) {
    throw std::logic_error("retryOnDeadlock must not run inside an open transaction");
  }
  struct depthGuard {
    depthGuard() { ++detail::retryDepth; }
    ~depthGuard() { --detail::retryDepth; }
    depthGuard(const depthGuard&) = delete;
    depthGuard& operator=(const depthGuard&) = delete;
  } guard;
  for (int run = 1;; ++run) {
    try {
      return fn();
    } catch (...) {
      if (!isDeadlock(std::current_exception())) throw;
      if (run == 1) detail::retriedRuns.fetch_add(1, std::memory_order_relaxed);
      if (run >= kDeadlockRuns) {
        detail::busyRuns.fetch_add(1, std::memory_order_relaxed);
        throw HTTPError(503, std::string(http::kServerBusyDetail));
      }
    }
    detail::pauseBeforeRerun(run);
  }
}

// retryOnDeadlock for an operation that may also run inside a caller's transaction (or inside
// another retryOnDeadlock): there it simply runs, and the caller's own retry covers it; on its
// own it is retried as retryOnDeadlock retries.
template <class F>
decltype(auto) retryOnDeadlockWhenOnItsOwn(const db::Handle& h, F&& fn) {
  if (detail::retryDepth > 0 || (h.bound() && h.conn()->InTransaction())) return fn();
  return retryOnDeadlock(h, fn);
}

// h.Transaction(fn) at READ COMMITTED when it begins a transaction of its own (no gap locks: a
// locking read takes the rows it finds, never the gaps that other customers' rows share); inside
// a caller's transaction, a savepoint of it at the caller's level.
template <class F>
decltype(auto) transactionReadCommitted(const db::Handle& h, F&& fn) {
  if (h.bound() && h.conn()->InTransaction()) return h.Transaction(std::forward<F>(fn));
  return h.Transaction(db::Isolation::ReadCommitted, std::forward<F>(fn));
}

// The reply of a change that has committed: what `reread` reads now, or `written` (built inside
// the transaction) when that read fails. The change is done, so a failing database after the
// commit must not answer it as failed: a client that retries would apply it twice.
template <class T, class F>
T rereadAfterCommit(const Service& s, std::string_view reply, T written, F&& reread) {
  try {
    return reread();
  } catch (const std::exception& e) {
    if (s.logger) s.logger->Warn("read after commit failed", {{"reply", reply}, {"error", e.what()}});
    return written;
  }
}

// Inserts `row` (its id stored back) and returns true, or false when the unique key holds it already.
template <db::Record T>
bool insertOnce(const db::Handle& h, T& row) {
  try {
    db::Insert(h, row);
    return true;
  } catch (const db::Error& e) {
    if (!e.IsDuplicateKey()) throw;
    return false;
  }
}

}  // namespace orv::commerce
