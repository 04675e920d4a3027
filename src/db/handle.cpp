#include "db/handle.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

namespace orv::db {

std::string_view IsolationStatement(Isolation level) {
  switch (level) {
    case Isolation::ReadUncommitted:
      return "SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED";
    case Isolation::ReadCommitted:
      return "SET TRANSACTION ISOLATION LEVEL READ COMMITTED";
    case Isolation::RepeatableRead:
      return "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ";
    case Isolation::Serializable:
      return "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE";
  }
  throw Error("db: unknown isolation level");
}

Pool& Handle::Live() const {
  if (!pool_) throw Error("db: the database is not enabled");
  return pool_;
}

ExecResult Handle::Exec(std::string_view sql, std::initializer_list<Value> params) const {
  return conn_ ? conn_->Exec(sql, params) : Live().Exec(sql, params);
}
ExecResult Handle::Exec(std::string_view sql, const std::vector<Value>& params) const {
  return conn_ ? conn_->Exec(sql, params) : Live().Exec(sql, params);
}
Rows Handle::Query(std::string_view sql, std::initializer_list<Value> params) const {
  return conn_ ? conn_->Query(sql, params) : Live().Query(sql, params);
}
Rows Handle::Query(std::string_view sql, const std::vector<Value>& params) const {
  return conn_ ? conn_->Query(sql, params) : Live().Query(sql, params);
}
std::optional<Row> Handle::QueryRow(std::string_view sql, std::initializer_list<Value> params) const {
  return conn_ ? conn_->QueryRow(sql, params) : Live().QueryRow(sql, params);
}
std::optional<Row> Handle::QueryRow(std::string_view sql, const std::vector<Value>& params) const {
  return conn_ ? conn_->QueryRow(sql, params) : Live().QueryRow(sql, params);
}

namespace detail {

bool WaitBeforeRewrite(const Handle& h, const Error& e, int run,
                       std::optional<std::chrono::steady_clock::time_point>& until) {
  Handle copy = h;
  Pool* pool = copy.pool();
  if (!pool || !*pool) return false;
  const auto now = std::chrono::steady_clock::now();
  if (!until) until = now + pool->options().commit_lookup_window;
  // 20 ms, doubling, at most half a second.
  const auto pause = std::chrono::milliseconds(20) * (1 << std::min(run - 1, 5));
  const auto wait = std::min<std::chrono::steady_clock::duration>(pause, std::chrono::milliseconds(500));
  if (now + wait >= *until) return false;
  if (const log::LoggerPtr& logger = pool->logger()) {
    logger->Warn("write failed; writing again", {{"errno", e.code()}, {"attempt", run}, {"error", e.what()}});
  }
  std::this_thread::sleep_for(wait);
  return true;
}

}  // namespace detail

Handle::Savepoint::Savepoint(Conn& conn) : conn_(conn) {
  if (!conn_.InTransaction()) throw Error("db: a nested transaction needs an open transaction on the connection");
  static std::atomic<unsigned long long> counter{0};
  name_ = "orv_sp_" + std::to_string(++counter);
  conn_.Exec("SAVEPOINT " + name_);
}

void Handle::Savepoint::Release() {
  done_ = true;
  conn_.Exec("RELEASE SAVEPOINT " + name_);
}

Handle::Savepoint::~Savepoint() {
  if (done_) return;
  try {
    conn_.Exec("ROLLBACK TO SAVEPOINT " + name_);
  } catch (...) {
    // The outer transaction fails on its next statement or rolls back as a whole.
  }
}

}  // namespace orv::db
