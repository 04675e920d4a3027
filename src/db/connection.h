#pragma once
// Internals shared by the pool and the statement code; not for use outside src/db.

#include <mysql.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/pool.h"

namespace orv::db::detail {

// Connector settings taken from the DSN parameters.
struct ConnectSettings {
  unsigned connect_timeout_s = 10;
  unsigned read_timeout_s = 0;   // 0: connector default
  unsigned write_timeout_s = 0;  // 0: connector default
};

// Lets the statement cache be searched with a string_view, without copying the SQL text.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Connection {
  struct CachedStmt {
    MYSQL_STMT* stmt = nullptr;
    std::uint64_t last_use = 0;
  };

  MYSQL* mysql = nullptr;
  std::unordered_map<std::string, CachedStmt, TextHash, std::equal_to<>> stmts;
  std::uint64_t use_clock = 0;
  bool broken = false;   // the link to the server is lost or in an unknown state
  bool discard = false;  // close instead of reusing
  bool tx_open = false;  // a Tx is running on this connection
  // The error number that lost the open transaction, 0 while it stands: a deadlock (the server
  // rolled it back as a whole) or a lock wait that ran out (the server undid that statement
  // alone; the rest is rolled back when the Tx ends). Until the Tx ends, every statement fails
  // the same way and its commit is refused, so a caller that caught the first failure can neither
  // go on writing outside any transaction nor commit half of its change.
  unsigned tx_lost = 0;
  // A statement ran during the current lease, so the session may hold state (locks, variables)
  // that a replacement connection would not have.
  bool session_used = false;
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  void DropStatement(const std::string& sql);
};

struct PoolState {
  DSNParts dsn;
  ConnectSettings settings;
  PoolOptions options;
  log::LoggerPtr logger;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Connection>> idle;  // most recently used last
  int open = 0;
  int in_use = 0;
  std::uint64_t wait_count = 0;
  bool closed = false;

  std::unique_ptr<Connection> Connect() const;
  void Return(std::unique_ptr<Connection> c) noexcept;
};

// The statement fault of db::testing (unset in production: one relaxed load per statement).
std::atomic<bool>& statementFaultSet();
void RunStatementFault(std::string_view sql, bool in_transaction);

// Error of the connection or of a statement on it.
Error ConnectionError(MYSQL* m);
Error StatementError(MYSQL_STMT* s);
// What a statement or commit of a transaction lost by `code` gets: a deadlock (1213, 40001) or a
// lock wait timeout (1205, HY000).
Error TransactionLostError(unsigned code);
// Connector errors after which the connection cannot be trusted any more.
bool IsConnectionLost(unsigned code);
// Errors that mean a prepared statement no longer matches the tables it reads.
bool NeedsReprepare(unsigned code);
// False when the server has closed the link or sent something unasked (an idle connection that
// was killed); checks the socket without waiting.
bool LinkLooksAlive(MYSQL* m);

}  // namespace orv::db::detail
