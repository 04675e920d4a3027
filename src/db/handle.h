#pragma once
// The database as the services see it: either the pool (each statement on a connection of its
// own) or one connection inside an open transaction, so that helpers called with a handle join
// whatever transaction their caller holds.
//
//   db::Handle h = pool;                        // or db::Handle() when the database is off
//   h.Transaction([&](db::Handle tx) {          // BEGIN ... COMMIT, or a savepoint when h is
//     DebitBalance(tx, user_id, amount);        // already inside a transaction
//     db::Insert(tx, log_row);
//   });
//
// A handle is a small value: copies share the pool, or point at the same borrowed connection,
// which must outlive them.
//
// A transaction that must see rows committed by others after its first read (re-checks under
// a row lock) names its isolation level; the level applies to that transaction only:
//
//   h.Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) { ... });

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/pool.h"

namespace orv::db {

enum class Isolation { ReadUncommitted, ReadCommitted, RepeatableRead, Serializable };

// "SET TRANSACTION ISOLATION LEVEL ...": the statement that sets the level of the next transaction.
std::string_view IsolationStatement(Isolation level);

class Handle {
 public:
  Handle() = default;  // absent: the database is switched off; every use throws db::Error
  Handle(Pool pool) : pool_(std::move(pool)) {}
  Handle(Conn& conn) : conn_(&conn) {}
  Handle(Tx& tx) : conn_(&tx.conn()) {}

  // False for an absent handle.
  explicit operator bool() const noexcept { return conn_ != nullptr || static_cast<bool>(pool_); }
  // True when bound to one connection (inside a transaction).
  bool bound() const noexcept { return conn_ != nullptr; }
  // The pool of an unbound handle; nullptr otherwise.
  Pool* pool() noexcept { return conn_ ? nullptr : (pool_ ? &pool_ : nullptr); }
  // The connection of a bound handle; nullptr otherwise.
  Conn* conn() const noexcept { return conn_; }

  ExecResult Exec(std::string_view sql, std::initializer_list<Value> params = {}) const;
  ExecResult Exec(std::string_view sql, const std::vector<Value>& params) const;
  Rows Query(std::string_view sql, std::initializer_list<Value> params = {}) const;
  Rows Query(std::string_view sql, const std::vector<Value>& params) const;
  std::optional<Row> QueryRow(std::string_view sql, std::initializer_list<Value> params = {}) const;
  std::optional<Row> QueryRow(std::string_view sql, const std::vector<Value>& params) const;

  // Runs fn(Handle) in a transaction and returns what fn returns. Outside a transaction: a new
  // one, committed when fn returns and rolled back when it throws. Inside one: a
  // savepoint inside the caller's transaction, released when fn returns and rolled back to when it
  // throws, so the caller's transaction stays usable. The exception always propagates.
  template <class F>
  decltype(auto) Transaction(F&& fn) const {
    using R = std::invoke_result_t<F&, Handle>;
    if (conn_ && conn_->InTransaction()) {
      Savepoint sp(*conn_);
      if constexpr (std::is_void_v<R>) {
        fn(Handle(*conn_));
        sp.Release();
      } else {
        R out = fn(Handle(*conn_));
        sp.Release();
        return out;
      }
    } else {
      Tx tx = conn_ ? conn_->Begin() : Live().Begin();
      return Run(tx, fn, nullptr);
    }
  }

  // Transaction(fn) for a change whose outcome must be known even when the answer to its COMMIT
  // is lost: fn names, in `marker`, the row it writes that exists only once it has committed
  // (Tx::Commit(marker)). When the lookup finds the row, the call returns what fn returned, as
  // after any commit, so the steps that follow the commit run; when it does not, a db::Error is
  // thrown; when the server cannot be asked, db::CommitUnknown. Inside an open transaction this is
  // the savepoint of Transaction(fn): the outer commit decides.
  //
  //   db::CommitMarker marker;
  //   return h.Transaction(marker, [&](db::Handle tx) {
  //     ... writes balance_logs with ref_no = ref ...
  //     marker = {"balance_logs", "ref_no", ref};
  //     return reply;
  //   });
  template <class F>
  decltype(auto) Transaction(const CommitMarker& marker, F&& fn) const {
    if (conn_ && conn_->InTransaction()) return Transaction(std::forward<F>(fn));
    Tx tx = conn_ ? conn_->Begin() : Live().Begin();
    return Run(tx, fn, &marker);
  }

  // A new transaction at the given isolation level (the session's level is left as it was). The
  // level is set on the connection just before BEGIN; inside an open transaction it cannot be
  // changed any more, so that throws db::Error before fn runs.
  template <class F>
  decltype(auto) Transaction(Isolation level, F&& fn) const {
    return TransactionAt(level, nullptr, fn);
  }
  // The same with a commit marker (see Transaction(marker, fn)).
  template <class F>
  decltype(auto) Transaction(Isolation level, const CommitMarker& marker, F&& fn) const {
    return TransactionAt(level, &marker, fn);
  }

 private:
  template <class F>
  decltype(auto) TransactionAt(Isolation level, const CommitMarker* marker, F& fn) const {
    if (conn_ && conn_->InTransaction()) {
      throw Error("db: an isolation level cannot be set inside an open transaction");
    }
    std::optional<Conn> leased;
    Conn* conn = conn_;
    if (!conn) conn = &leased.emplace(Live().Acquire());
    conn->Exec(IsolationStatement(level));
    Tx tx = conn->Begin();
    return Run(tx, fn, marker);
  }

  template <class F>
  static decltype(auto) Run(Tx& tx, F& fn, const CommitMarker* marker) {
    using R = std::invoke_result_t<F&, Handle>;
    if constexpr (std::is_void_v<R>) {
      fn(Handle(tx));
      Finish(tx, marker);
    } else {
      R out = fn(Handle(tx));
      Finish(tx, marker);
      return out;
    }
  }
  static void Finish(Tx& tx, const CommitMarker* marker) {
    if (marker) tx.Commit(*marker);
    else tx.Commit();
  }

  // SAVEPOINT on construction; rolled back to unless released.
  class Savepoint {
   public:
    explicit Savepoint(Conn& conn);
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    ~Savepoint();
    void Release();

   private:
    Conn& conn_;
    std::string name_;
    bool done_ = false;
  };

  Pool& Live() const;

  mutable Pool pool_;
  Conn* conn_ = nullptr;
};

namespace detail {
// After run `run` of RetryWrite failed with `e`: logs it, waits a little (longer after each run)
// and answers true, or answers false once the retry window of the handle's pool has passed since
// the first failure (`until`, set at that failure).
bool WaitBeforeRewrite(const Handle& h, const Error& e, int run,
                       std::optional<std::chrono::steady_clock::time_point>& until);
}  // namespace detail

// Writes what only this process knows now (an outside party's answer to a call already made), so
// that a database failure does not lose it: `fn` opens one transaction of its own on the pool of
// `h`, writes only inside it and commits it; it is run again, on a new link from the pool (a lost
// one is closed), while it fails with a db::Error that leaves nothing written, which is any
// db::Error but CommitUnknown: a statement refused, a link lost at any statement before the
// COMMIT (the server rolls the transaction back), a deadlock or a lock wait that ran out, a COMMIT
// that Transaction(marker, fn) looked up and found not applied. The runs go on for the pool's
// commit_lookup_window from the first failure, then the last failure is thrown;
// CommitUnknown is thrown at once (its look-up already spent the window: the database cannot be
// reached, and whoever settles such rows later takes over). Every run starts from the beginning,
// so `fn` decides from what it reads inside its transaction (a row's status), never from what an
// earlier run saw: a run after one that did commit finds the change made and writes nothing again.
// On a handle bound to a connection fn runs once (inside an open transaction the caller's
// transaction decides).
//
//   db::RetryWrite(pool, [&] { return pool.Transaction([&](db::Handle tx) { ... }); });
template <class F>
decltype(auto) RetryWrite(const Handle& h, F&& fn) {
  if (h.bound()) return fn();
  std::optional<std::chrono::steady_clock::time_point> until;
  for (int run = 1;; ++run) {
    try {
      return fn();
    } catch (const CommitUnknown&) {
      throw;
    } catch (const Error& e) {
      if (!detail::WaitBeforeRewrite(h, e, run, until)) throw;
    }
  }
}

}  // namespace orv::db
