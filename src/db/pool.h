#pragma once
// Connection pool, pooled connections and transactions over MariaDB Connector/C.
//
//   db::Pool pool = db::Pool::Open(db::ParseDSN(dsn), {}, logger);
//   pool.Exec("UPDATE users SET status = ? WHERE id = ?", {"banned", id});
//
//   db::Tx tx = pool.Begin();          // rolls back when it goes out of scope uncommitted
//   tx.Exec("UPDATE users SET balance = balance - ? WHERE id = ?", {amount, id});
//   DebitHelper(tx.conn(), ...);       // helpers take db::Conn& and so join the transaction
//   tx.Commit();
//
// Every value reaches the server as a bound parameter of a prepared statement; statements without
// parameters may go as plain text. Sessions run with time_zone +00:00 and utf8mb4. Statements slower
// than the slow threshold and failed statements are logged at warning level with their SQL text and
// error number, never with their parameter values.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/dsn.h"
#include "db/error.h"
#include "db/value.h"
#include "log/logger.h"

namespace orv::db {

namespace detail {
struct Connection;
struct PoolState;
}  // namespace detail

class Tx;

struct PoolOptions {
  int max_open = 100;  // connections open at once (idle + in use); 0 = no limit
  int max_idle = -1;   // idle connections kept for reuse; below 0: as many as max_open, so a
                       // steady load never closes and reopens (and re-prepares) connections
  std::chrono::milliseconds acquire_timeout{10000};   // wait for a free connection at most this long
  // Each read from and write to the server waits at most this long (whole seconds, rounded up;
  // 0: no limit), so a server that stops answering fails a statement instead of holding the
  // request. Reads wait longer than the server's row-lock wait (innodb_lock_wait_timeout, 50 s by
  // default), so a long lock wait still ends in the server's own error (1205). The DSN parameters
  // readTimeout and writeTimeout take precedence. A new link waits for the server's greeting at
  // most the DSN's timeout; without one, 10 s or the read timeout when that is shorter.
  std::chrono::milliseconds read_timeout{60000};
  std::chrono::milliseconds write_timeout{30000};
  std::chrono::milliseconds slow_threshold{1000};     // statements at least this slow are logged
  std::chrono::milliseconds ping_after_idle{1000};    // reused connections idle this long are pinged first
  int statement_cache_size = 32;  // prepared statements kept per connection (the server caps the total)
  // How long a commit whose answer was lost is looked up (Tx::Commit(marker)) before it is given
  // up as unknown; each try runs on a new link with short timeouts of its own.
  std::chrono::milliseconds commit_lookup_window{5000};
};

// A row that a transaction writes and that exists in that form only once it has committed: the
// row of `table` whose columns equal the values in `where` (a unique key, the id its insert was
// given, or a key plus the state the transaction moved the row to). Table and column names are
// the code's own, never request input.
//
//   db::CommitMarker{"orders", {{"out_order_no", order.OutOrderNo}}}
//   db::CommitMarker{"recharge_orders", {{"out_trade_no", no}, {"status", "paid"}}}
struct CommitMarker {
  std::string table;
  std::vector<std::pair<std::string, Value>> where;
  bool named() const noexcept { return !table.empty() && !where.empty(); }
};

struct PoolStats {
  int open = 0;
  int in_use = 0;
  int idle = 0;
  int max_open = 0;
  std::uint64_t wait_count = 0;  // acquisitions that had to wait for a connection
};

// A connection leased from a pool, for one thread at a time. Returned to the pool when destroyed;
// a connection left inside a transaction is rolled back first, a broken one is closed.
class Conn {
 public:
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  ExecResult Exec(std::string_view sql, std::initializer_list<Value> params = {});
  ExecResult Exec(std::string_view sql, const std::vector<Value>& params);
  Rows Query(std::string_view sql, std::initializer_list<Value> params = {});
  Rows Query(std::string_view sql, const std::vector<Value>& params);
  // The first row, or nullopt when there is none (a miss is not logged).
  std::optional<Row> QueryRow(std::string_view sql, std::initializer_list<Value> params = {});
  std::optional<Row> QueryRow(std::string_view sql, const std::vector<Value>& params);
  // Runs a text of several statements separated by ';' (schema files). No parameters.
  void ExecScript(std::string_view script);

  // Starts a transaction on this connection; the Tx must not outlive the Conn.
  Tx Begin();
  bool InTransaction() const;

  // Close the connection instead of returning it to the pool (after changing session settings).
  void Discard();

 private:
  friend class Pool;
  friend class Tx;
  Conn(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::Connection> c);
  detail::Connection& Live();
  void Release() noexcept;

  struct Outcome;
  Outcome Run(std::string_view sql, const Value* params, std::size_t n, bool want_rows);

  std::shared_ptr<detail::PoolState> pool_;
  std::unique_ptr<detail::Connection> c_;
};

// A transaction. Rolls back when destroyed without Commit, so an exception never leaves a
// half-written change. Converts to Conn& so it can be passed wherever a connection is taken.
class Tx {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx();

  // Throws db::Error when the commit fails; the transaction is over either way. When the answer to
  // COMMIT is lost (the link dropped or timed out after it was sent) it throws db::CommitUnknown.
  void Commit();
  // Commit() that settles a lost answer by looking `marker` up on a new link (a locking read, so a
  // transaction the server is still finishing is waited for), retrying for the pool's
  // commit_lookup_window: the row is there -> returns as a commit would; it is not -> throws a
  // plain db::Error (the change was not made); the server cannot be asked -> throws CommitUnknown.
  // An unnamed marker leaves the CommitUnknown as it is.
  void Commit(const CommitMarker& marker);
  void Rollback();
  bool done() const noexcept { return done_; }

  Conn& conn() noexcept { return *conn_; }
  operator Conn&() noexcept { return *conn_; }

  ExecResult Exec(std::string_view sql, std::initializer_list<Value> params = {}) { return conn_->Exec(sql, params); }
  ExecResult Exec(std::string_view sql, const std::vector<Value>& params) { return conn_->Exec(sql, params); }
  Rows Query(std::string_view sql, std::initializer_list<Value> params = {}) { return conn_->Query(sql, params); }
  Rows Query(std::string_view sql, const std::vector<Value>& params) { return conn_->Query(sql, params); }
  std::optional<Row> QueryRow(std::string_view sql, std::initializer_list<Value> params = {}) {
    return conn_->QueryRow(sql, params);
  }
  std::optional<Row> QueryRow(std::string_view sql, const std::vector<Value>& params) {
    return conn_->QueryRow(sql, params);
  }

 private:
  friend class Conn;
  friend class Pool;
  explicit Tx(Conn& borrowed);
  explicit Tx(Conn&& owned);
  void Start();
  enum class Found { Yes, No, Unknown };
  Found LookUp(const CommitMarker& marker) const;

  std::optional<Conn> owned_;
  Conn* conn_ = nullptr;
  bool done_ = false;
};

// Thread-safe pool. A Pool is a handle: copies share the same connections. Connections are opened
// lazily up to max_open; Acquire waits up to acquire_timeout for a free one.
class Pool {
 public:
  Pool() = default;  // no pool; every use throws
  // Opens one connection at once, so a server that does not answer fails here (db::Error).
  static Pool Open(const DSNParts& dsn, PoolOptions options = {}, log::LoggerPtr logger = nullptr);

  explicit operator bool() const noexcept { return static_cast<bool>(state_); }

  Conn Acquire();
  Tx Begin();

  // One statement on a connection of its own.
  ExecResult Exec(std::string_view sql, std::initializer_list<Value> params = {});
  ExecResult Exec(std::string_view sql, const std::vector<Value>& params);
  Rows Query(std::string_view sql, std::initializer_list<Value> params = {});
  Rows Query(std::string_view sql, const std::vector<Value>& params);
  std::optional<Row> QueryRow(std::string_view sql, std::initializer_list<Value> params = {});
  std::optional<Row> QueryRow(std::string_view sql, const std::vector<Value>& params);

  // Checks that the server answers on a pooled connection; throws db::Error otherwise.
  void Ping();
  PoolStats Stats() const;
  const PoolOptions& options() const;
  // The logger the pool was opened with (may be null).
  const log::LoggerPtr& logger() const;
  // Closes idle connections and refuses new leases; leased ones close when returned.
  void Close();

 private:
  explicit Pool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}
  detail::PoolState& State() const;
  std::shared_ptr<detail::PoolState> state_;
};

namespace testing {
// Runs before every statement with its SQL text and whether a transaction is open on its
// connection; a throw fails the statement as a database error would. Lets a test fail one read
// at a chosen point (after a commit). Production never sets it; an empty function removes it.
// Replacing or removing it returns once no statement still runs the one it replaces, so the
// fault may use the setter's locals.
void setStatementFault(std::function<void(std::string_view sql, bool in_transaction)> fault);
}  // namespace testing

// Parses the DSN and opens a pool with the default options (connection timeouts come from the DSN
// parameters timeout, readTimeout and writeTimeout, e.g. "timeout=5s").
Pool Open(std::string_view dsn, log::LoggerPtr logger = nullptr, PoolOptions options = {});

// Throws db::Error when the DSN is malformed or its timeout parameters cannot be read, as Open
// would, without connecting: the configuration check refuses such a DSN before anything starts.
void CheckDSN(std::string_view dsn);

}  // namespace orv::db
