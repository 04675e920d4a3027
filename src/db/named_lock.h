#pragma once
// Named locks (MySQL GET_LOCK), each held on a pooled connection of its own: for work that must
// not run twice at once, in this process or another on the database (a named task's run, the
// provision worker's per-instance locks, a customer's real-name check). The server drops such a
// lock with the session that holds it, so a process that dies holding one never leaves it behind.
// GET_LOCK names are server-wide, so each name is taken within the connection's database
// (kNamedLockSQL): shops or test databases that share one server never wait for each other's 42.
//
//   db::NamedLock lock = db::acquireNamedLock(pool, "vexa:provision:42");
//   if (!lock.held()) return;  // another session holds it
//   // ... released when `lock` goes out of scope

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/handle.h"

namespace orv::db {

// The server-side name of the lock named by the one placeholder: "<database>/<name>".
inline constexpr std::string_view kNamedLockSQL = "CONCAT(IFNULL(DATABASE(), ''), '/', ?)";

// A held named lock on a dedicated pooled connection, released (on that connection) when
// destroyed or by Release(). An empty lock is one that was not acquired.
class NamedLock {
 public:
  NamedLock() = default;
  NamedLock(Conn conn, std::string name) : conn_(std::move(conn)), name_(std::move(name)) {}
  // The source is left empty, so only the new owner releases the lock.
  NamedLock(NamedLock&& other) noexcept
      : conn_(std::exchange(other.conn_, std::nullopt)), name_(std::move(other.name_)) {}
  NamedLock& operator=(NamedLock&& other) noexcept;
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;
  ~NamedLock() { Release(); }

  bool held() const noexcept { return conn_.has_value(); }
  // RELEASE_LOCK on the holding connection, which then goes back to the pool. A connection whose
  // release failed is closed instead, so the server drops the lock with it. Never throws.
  void Release() noexcept;

 private:
  std::optional<Conn> conn_;
  std::string name_;
};

// GET_LOCK(name, wait) on a connection of its own from the handle's pool, waiting up to `wait`
// (whole seconds) for a session that holds it: a held lock, or an empty one when the wait ran out
// (at once for a wait of 0). Connection and statement failures (a NULL result included) are
// thrown, with the connection back in the pool.
NamedLock acquireNamedLock(const Handle& handle, std::string name, std::chrono::seconds wait = std::chrono::seconds(0));

}  // namespace orv::db
