// Settling a COMMIT whose answer was lost: the marker row the transaction wrote is looked up on a
// new link. The pooled links are not used: they lead to the same server through the same path
// and carry the pool's long read timeout, so a stalled server would hold the request that long.

#include <mysql.h>

#include <algorithm>
#include <thread>

#include "db/connection.h"

namespace orv::db {

namespace {

// A private pool of one link at a time with short timeouts; the link is closed after each try.
std::shared_ptr<detail::PoolState> ProbeState(const detail::PoolState& from) {
  auto probe = std::make_shared<detail::PoolState>();
  probe->dsn = from.dsn;
  probe->settings = from.settings;
  probe->settings.connect_timeout_s = std::min(probe->settings.connect_timeout_s, 2u);
  probe->settings.read_timeout_s = 4;
  probe->settings.write_timeout_s = 2;
  probe->options = from.options;
  probe->options.max_idle = 0;
  probe->options.statement_cache_size = 0;
  probe->logger = from.logger;
  return probe;
}

std::string QuotedName(const std::string& name) {
  for (char ch : name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    if (!ok) throw Error("db: bad name in a commit marker");
  }
  return "`" + name + "`";
}

}  // namespace

Tx::Found Tx::LookUp(const CommitMarker& marker) const {
  if (!conn_ || !conn_->pool_) return Found::Unknown;
  const detail::PoolState& pool = *conn_->pool_;
  // A locking read waits for a transaction that still holds the row (the server may not have
  // finished the COMMIT, or not yet noticed the lost client and rolled back), then sees the
  // outcome; a plain read could miss a commit that lands a moment later.
  std::string sql = "SELECT 1 FROM " + QuotedName(marker.table) + " WHERE ";
  std::vector<Value> params;
  for (const auto& [column, value] : marker.where) {
    if (!params.empty()) sql += " AND ";
    sql += QuotedName(column) + " = ?";
    params.push_back(value);
  }
  sql += " LIMIT 1 LOCK IN SHARE MODE";
  auto probe = ProbeState(pool);
  const auto deadline = std::chrono::steady_clock::now() + pool.options.commit_lookup_window;
  for (int attempt = 1;; ++attempt) {
    try {
      {
        std::lock_guard lock(probe->mu);
        ++probe->open;
        ++probe->in_use;
      }
      std::unique_ptr<detail::Connection> link;
      try {
        link = probe->Connect();
      } catch (...) {
        std::lock_guard lock(probe->mu);
        --probe->open;
        --probe->in_use;
        throw;
      }
      Conn c(probe, std::move(link));
      c.Exec("SET SESSION innodb_lock_wait_timeout = 2");
      const bool found = c.QueryRow(sql, params).has_value();
      if (pool.logger) {
        pool.logger->Warn("commit answer lost; looked up",
                          {{"table", marker.table}, {"committed", found}, {"attempt", attempt}});
      }
      return found ? Found::Yes : Found::No;
    } catch (const Error& e) {
      if (pool.logger) {
        pool.logger->Warn("commit lookup failed", {{"table", marker.table}, {"errno", e.code()}, {"attempt", attempt}});
      }
    }
    if (std::chrono::steady_clock::now() + std::chrono::milliseconds(250) >= deadline) return Found::Unknown;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace orv::db
