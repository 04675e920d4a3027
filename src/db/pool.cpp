#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "config/duration.h"
#include "config/env.h"
#include "db/connection.h"

namespace orv::db {

namespace detail {

namespace {

void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Go duration text as the Go MySQL driver takes it in timeout parameters ("5s", "500ms", "1m30s").
// Gives whole seconds rounded up, since that is what the connector accepts.
// A DSN timeout read like every other duration setting (config::ReadDurationSetting: "30s",
// "1m30s", "250ms" or whole seconds), rounded up to whole seconds for the connector.
unsigned DurationSeconds(const std::string& name, std::string_view text) {
  auto d = config::ReadDurationSetting(text);
  if (!d || *d < std::chrono::nanoseconds::zero()) {
    throw Error("invalid DSN: " + config::SettingForMessage(name, text) +
                " is not a duration (write whole seconds, or a number with a unit: 30s, 1m30s, 250ms)");
  }
  if (*d > std::chrono::hours(24 * 365)) throw Error("invalid DSN: " + name + " too large");
  return static_cast<unsigned>(std::chrono::ceil<std::chrono::seconds>(*d).count());
}

unsigned WholeSeconds(std::chrono::milliseconds d) {
  if (d.count() <= 0) return 0;
  return static_cast<unsigned>((d.count() + 999) / 1000);
}

// The DSN's own timeouts win; the pool's options fill in what it leaves out.
ConnectSettings SettingsFrom(const DSNParts& dsn, const PoolOptions& options) {
  ConnectSettings s;
  s.read_timeout_s = WholeSeconds(options.read_timeout);
  s.write_timeout_s = WholeSeconds(options.write_timeout);
  for (const auto& [key, value] : dsn.params) {
    if (key == "timeout") s.connect_timeout_s = std::max(1u, DurationSeconds(key, value));
    else if (key == "readTimeout") s.read_timeout_s = DurationSeconds(key, value);
    else if (key == "writeTimeout") s.write_timeout_s = DurationSeconds(key, value);
    // charset, collation, parseTime and loc are fixed here: utf8mb4, UTC, typed times.
  }
  // The connector waits for the server's greeting as long as the connect timeout: without a
  // timeout of its own in the DSN, a new link waits no longer than a statement would.
  if (!dsn.params.contains("timeout") && s.read_timeout_s > 0) {
    s.connect_timeout_s = std::min(s.connect_timeout_s, s.read_timeout_s);
  }
  return s;
}

}  // namespace

std::atomic<bool>& statementFaultSet() {
  static std::atomic<bool> set{false};
  return set;
}
namespace {
// The fault set now, with the number of statements running it: a fault may use its setter's
// locals, so replacing it waits until no statement still runs the one it replaces.
struct StatementFaultHook {
  std::function<void(std::string_view, bool)> fault;
  int running = 0;
};
struct StatementFaultSlot {
  std::mutex mu;
  std::condition_variable idle;
  std::shared_ptr<StatementFaultHook> hook;
};
StatementFaultSlot& statementFaultSlot() {
  static StatementFaultSlot slot;
  return slot;
}
}  // namespace

void RunStatementFault(std::string_view sql, bool in_transaction) {
  StatementFaultSlot& slot = statementFaultSlot();
  std::shared_ptr<StatementFaultHook> hook;
  {
    std::lock_guard lock(slot.mu);
    if (!slot.hook) return;
    hook = slot.hook;
    ++hook->running;
  }
  struct Done {
    StatementFaultSlot& slot;
    StatementFaultHook& hook;
    ~Done() {
      std::lock_guard lock(slot.mu);
      --hook.running;
      slot.idle.notify_all();
    }
  } done{slot, *hook};
  hook->fault(sql, in_transaction);
}

Error ConnectionError(MYSQL* m) { return Error(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }

Error TransactionLostError(unsigned code) {
  if (code == Error::kLockWaitTimeout) {
    return Error(Error::kLockWaitTimeout, "HY000",
                 "a lock wait of the transaction ran out; it is rolled back and nothing of it is kept");
  }
  return Error(Error::kDeadlock, "40001", "the transaction was rolled back by a deadlock; nothing of it was kept");
}

Error StatementError(MYSQL_STMT* s) {
  return Error(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

bool IsConnectionLost(unsigned code) {
  switch (code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_UNKNOWN_ERROR:
    case ER_CONNECTION_KILLED:
      return true;
    default:
      return false;
  }
}

bool NeedsReprepare(unsigned code) { return code == ER_NEED_REPREPARE || code == CR_NEW_STMT_METADATA; }

bool LinkLooksAlive(MYSQL* m) {
  pollfd p{};
  p.fd = static_cast<int>(mysql_get_socket(m));
  if (p.fd < 0) return false;
  p.events = POLLIN | POLLRDHUP;
  int n = ::poll(&p, 1, 0);
  // Between statements the server sends nothing; anything readable is a farewell (an error
  // packet of a KILL, or the end of the stream).
  return n == 0;
}

Connection::~Connection() {
  for (auto& [sql, cached] : stmts) mysql_stmt_close(cached.stmt);
  if (mysql) mysql_close(mysql);
}

void Connection::DropStatement(const std::string& sql) {
  auto it = stmts.find(sql);
  if (it == stmts.end()) return;
  mysql_stmt_close(it->second.stmt);
  stmts.erase(it);
}

std::unique_ptr<Connection> PoolState::Connect() const {
  LibraryInit();
  auto c = std::make_unique<Connection>();
  c->mysql = mysql_init(nullptr);
  if (!c->mysql) throw Error("db: out of memory creating a connection");
  MYSQL* m = c->mysql;
  unsigned protocol = dsn.net == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  my_bool off = 0;
  unsigned zero = 0;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(m, MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
  // A silent reconnect would lose the session (and any transaction); the pool replaces dead links.
  mysql_options(m, MYSQL_OPT_RECONNECT, &off);
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &zero);
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &settings.connect_timeout_s);
  if (settings.read_timeout_s) mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &settings.read_timeout_s);
  if (settings.write_timeout_s) mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &settings.write_timeout_s);

  const bool unix_socket = dsn.net == "unix";
  if (!mysql_real_connect(m, unix_socket ? nullptr : dsn.host.c_str(), dsn.user.c_str(), dsn.password.c_str(),
                          dsn.database.empty() ? nullptr : dsn.database.c_str(), unix_socket ? 0 : dsn.port,
                          unix_socket ? dsn.socket.c_str() : nullptr, 0)) {
    throw ConnectionError(m);
  }
  return c;
}

void PoolState::Return(std::unique_ptr<Connection> c) noexcept {
  if (!c->broken && !c->discard && c->mysql && (c->mysql->server_status & SERVER_STATUS_IN_TRANS)) {
    // Left inside a transaction without a Tx (or by a failed rollback): never hand that on.
    if (mysql_rollback(c->mysql) != 0) c->broken = true;
  }
  c->tx_open = false;
  c->tx_lost = 0;
  c->last_used = std::chrono::steady_clock::now();
  std::unique_ptr<Connection> to_close;
  {
    std::lock_guard lock(mu);
    --in_use;
    if (c->broken || c->discard || closed || static_cast<int>(idle.size()) >= options.max_idle) {
      --open;
      to_close = std::move(c);
    } else {
      idle.push_back(std::move(c));
    }
  }
  cv.notify_one();
  to_close.reset();  // mysql_close outside the lock
}

}  // namespace detail

// ---- Conn lifecycle ----

Conn::Conn(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::Connection> c)
    : pool_(std::move(pool)), c_(std::move(c)) {}

Conn::Conn(Conn&& other) noexcept = default;

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    c_ = std::move(other.c_);
  }
  return *this;
}

Conn::~Conn() { Release(); }

void Conn::Release() noexcept {
  if (c_ && pool_) pool_->Return(std::move(c_));
  c_.reset();
  pool_.reset();
}

detail::Connection& Conn::Live() {
  if (!c_) throw Error("db: use of a moved-from connection");
  if (c_->broken) throw Unavailable("db: the connection to the server was lost");
  return *c_;
}

void Conn::Discard() {
  if (c_) c_->discard = true;
}

bool Conn::InTransaction() const { return c_ && c_->tx_open; }

Tx Conn::Begin() { return Tx(*this); }

// ---- Tx ----

Tx::Tx(Conn& borrowed) : conn_(&borrowed) { Start(); }

Tx::Tx(Conn&& owned) : owned_(std::move(owned)) {
  conn_ = &*owned_;
  Start();
}

Tx::Tx(Tx&& other) noexcept : owned_(std::move(other.owned_)), done_(other.done_) {
  conn_ = owned_ ? &*owned_ : other.conn_;
  other.done_ = true;
  other.conn_ = nullptr;
}

void Tx::Start() {
  if (conn_->Live().tx_open) throw Error("db: a transaction is already open on this connection");
  conn_->Exec("START TRANSACTION");
  // Read the link again: a statement retried on a lost link runs on a new connection.
  conn_->Live().tx_open = true;
  conn_->Live().tx_lost = 0;
}

void Tx::Commit() {
  if (done_) throw Error("db: transaction already finished");
  done_ = true;
  detail::Connection& c = conn_->Live();
  c.tx_open = false;
  if (c.tx_lost) {
    // Nothing of the transaction is left to commit: the caller learns it as the failure it was.
    const unsigned lost = c.tx_lost;
    c.tx_lost = 0;
    if (mysql_rollback(c.mysql) != 0) c.broken = true;
    throw detail::TransactionLostError(lost);
  }
  if (mysql_commit(c.mysql) != 0) {
    Error e = detail::ConnectionError(c.mysql);
    const bool lost = detail::IsConnectionLost(e.code());
    if (lost || mysql_rollback(c.mysql) != 0) c.broken = true;
    if (conn_->pool_ && conn_->pool_->logger) {
      conn_->pool_->logger->Warn("sql failed", {{"sql", "COMMIT"}, {"errno", e.code()}, {"sqlstate", e.sqlstate()}});
    }
    // Out of sync: the COMMIT never left this side, so the server rolls the transaction back.
    if (lost && e.code() != CR_COMMANDS_OUT_OF_SYNC) throw CommitUnknown(e.code(), e.sqlstate(), e.what());
    throw e;
  }
}

void Tx::Commit(const CommitMarker& marker) {
  try {
    Commit();
  } catch (const CommitUnknown& e) {
    if (!marker.named()) throw;
    switch (LookUp(marker)) {
      case Found::Yes:
        return;
      case Found::No:
        throw Error(e.code(), e.sqlstate(), std::string("commit not applied (looked up after its answer was lost): ") + e.what());
      case Found::Unknown:
        throw;
    }
  }
}

void Tx::Rollback() {
  if (done_) return;
  done_ = true;
  if (!conn_ || !conn_->c_) return;
  detail::Connection& c = *conn_->c_;
  c.tx_open = false;
  c.tx_lost = 0;
  if (c.broken) return;
  if (mysql_rollback(c.mysql) != 0) {
    c.broken = true;
    throw detail::ConnectionError(c.mysql);
  }
}

Tx::~Tx() {
  if (done_) return;
  try {
    Rollback();
  } catch (...) {
    // The connection is marked broken and will be closed on return to the pool.
  }
}

// ---- Pool ----

detail::PoolState& Pool::State() const {
  if (!state_) throw Error("db: no database pool");
  return *state_;
}

Pool Pool::Open(const DSNParts& dsn, PoolOptions options, log::LoggerPtr logger) {
  auto state = std::make_shared<detail::PoolState>();
  state->dsn = dsn;
  state->settings = detail::SettingsFrom(dsn, options);
  // A negative idle count keeps every connection: a steady load never closes and reopens them.
  if (options.max_idle < 0) options.max_idle = options.max_open > 0 ? options.max_open : INT_MAX;
  if (options.max_open > 0 && options.max_idle > options.max_open) options.max_idle = options.max_open;
  if (options.statement_cache_size < 0) options.statement_cache_size = 0;
  state->options = options;
  state->logger = std::move(logger);
  Pool pool(state);
  // Prove the server answers and keep that first connection.
  auto first = state->Connect();
  std::lock_guard lock(state->mu);
  state->open = 1;
  if (state->options.max_idle > 0) {
    state->idle.push_back(std::move(first));
  } else {
    state->open = 0;
  }
  return pool;
}

Conn Pool::Acquire() {
  auto& s = State();
  std::unique_lock lock(s.mu);
  const auto deadline = std::chrono::steady_clock::now() + s.options.acquire_timeout;
  bool counted_wait = false;
  for (;;) {
    if (s.closed) throw Unavailable("db: the pool is closed");
    if (!s.idle.empty()) {
      auto c = std::move(s.idle.back());
      s.idle.pop_back();
      ++s.in_use;
      lock.unlock();
      if (!detail::LinkLooksAlive(c->mysql)) {
        c.reset();  // closed by the server; count it out and try again
        lock.lock();
        --s.in_use;
        --s.open;
        continue;
      }
      if (std::chrono::steady_clock::now() - c->last_used >= s.options.ping_after_idle) {
        const auto ping_start = std::chrono::steady_clock::now();
        if (mysql_ping(c->mysql) != 0) {
          Error e = detail::ConnectionError(c->mysql);
          c.reset();
          lock.lock();
          --s.in_use;
          --s.open;
          // A ping that waited a second or more met a server that does not answer; the other
          // idle links lead to the same server, so the caller gets the error now instead of
          // one read timeout per link.
          if (std::chrono::steady_clock::now() - ping_start >= std::chrono::seconds(1)) {
            std::vector<std::unique_ptr<detail::Connection>> stale;
            stale.swap(s.idle);
            s.open -= static_cast<int>(stale.size());
            lock.unlock();
            s.cv.notify_all();
            throw e;
          }
          continue;
        }
      }
      c->session_used = false;
      return Conn(state_, std::move(c));
    }
    if (s.options.max_open <= 0 || s.open < s.options.max_open) {
      ++s.open;
      ++s.in_use;
      lock.unlock();
      try {
        return Conn(state_, s.Connect());
      } catch (...) {
        lock.lock();
        --s.open;
        --s.in_use;
        lock.unlock();
        s.cv.notify_one();
        throw;
      }
    }
    if (!counted_wait) {
      ++s.wait_count;
      counted_wait = true;
    }
    if (s.cv.wait_until(lock, deadline) == std::cv_status::timeout && s.idle.empty() &&
        !(s.options.max_open <= 0 || s.open < s.options.max_open)) {
      throw Unavailable("db: timed out waiting for a free connection");
    }
  }
}

Tx Pool::Begin() { return Tx(Acquire()); }

ExecResult Pool::Exec(std::string_view sql, std::initializer_list<Value> params) { return Acquire().Exec(sql, params); }
ExecResult Pool::Exec(std::string_view sql, const std::vector<Value>& params) { return Acquire().Exec(sql, params); }
Rows Pool::Query(std::string_view sql, std::initializer_list<Value> params) { return Acquire().Query(sql, params); }
Rows Pool::Query(std::string_view sql, const std::vector<Value>& params) { return Acquire().Query(sql, params); }
std::optional<Row> Pool::QueryRow(std::string_view sql, std::initializer_list<Value> params) {
  return Acquire().QueryRow(sql, params);
}
std::optional<Row> Pool::QueryRow(std::string_view sql, const std::vector<Value>& params) {
  return Acquire().QueryRow(sql, params);
}

void Pool::Ping() {
  Conn c = Acquire();
  detail::Connection& live = c.Live();
  if (mysql_ping(live.mysql) != 0) {
    live.broken = true;
    throw detail::ConnectionError(live.mysql);
  }
}

PoolStats Pool::Stats() const {
  auto& s = State();
  std::lock_guard lock(s.mu);
  PoolStats st;
  st.open = s.open;
  st.in_use = s.in_use;
  st.idle = static_cast<int>(s.idle.size());
  st.max_open = s.options.max_open;
  st.wait_count = s.wait_count;
  return st;
}

const PoolOptions& Pool::options() const { return State().options; }

const log::LoggerPtr& Pool::logger() const { return State().logger; }

void Pool::Close() {
  if (!state_) return;
  std::vector<std::unique_ptr<detail::Connection>> to_close;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    to_close.swap(state_->idle);
    state_->open -= static_cast<int>(to_close.size());
  }
  state_->cv.notify_all();
}

namespace testing {
void setStatementFault(std::function<void(std::string_view sql, bool in_transaction)> fault) {
  auto& slot = detail::statementFaultSlot();
  std::unique_lock lock(slot.mu);
  std::shared_ptr<detail::StatementFaultHook> replaced = std::move(slot.hook);
  if (fault) slot.hook = std::make_shared<detail::StatementFaultHook>(detail::StatementFaultHook{std::move(fault)});
  detail::statementFaultSet().store(static_cast<bool>(slot.hook));
  if (replaced) slot.idle.wait(lock, [&] { return replaced->running == 0; });
}
}  // namespace testing

Pool Open(std::string_view dsn, log::LoggerPtr logger, PoolOptions options) {
  return Pool::Open(ParseDSN(dsn), options, std::move(logger));
}

void CheckDSN(std::string_view dsn) { (void)detail::SettingsFrom(ParseDSN(dsn), PoolOptions{}); }

}  // namespace orv::db
