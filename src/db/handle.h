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

#include <initializer_list>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/pool.h"

namespace orv::db {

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
      if constexpr (std::is_void_v<R>) {
        fn(Handle(tx));
        tx.Commit();
      } else {
        R out = fn(Handle(tx));
        tx.Commit();
        return out;
      }
    }
  }

 private:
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

}  // namespace orv::db
