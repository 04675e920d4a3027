#pragma once
// Named locks (MySQL GET_LOCK), each held on a pooled connection of its own: the lock of a named
// task's run, the provision worker's per-instance locks, per-instance changes and other writers
// that must not run twice at once, in this process or another on the database. GET_LOCK names are
// server-wide, so each name is taken within the connection's database (kNamedLockSQL): shops or
// test databases that share one server never wait for each other's instance 42.
//
//   TaskExecutionLock lock = acquireNamedLock(s.db, "vexa:provision:42");
//   if (!lock.held()) return;  // another session holds it
//   // ... released when `lock` goes out of scope

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/handle.h"

namespace orv::commerce {

// "vexa:task:" + key: the lock name, shared with every process on the database.
std::string taskLockName(std::string_view key);

// The server-side name of the lock named by the one placeholder: "<database>/<name>".
inline constexpr std::string_view kNamedLockSQL = "CONCAT(IFNULL(DATABASE(), ''), '/', ?)";

// A held task lock on a dedicated pooled connection, released (on that connection) when
// destroyed or by Release(). An empty lock is one that was not acquired.
class TaskExecutionLock {
 public:
  TaskExecutionLock() = default;
  TaskExecutionLock(db::Conn conn, std::string name) : conn_(std::move(conn)), name_(std::move(name)) {}
  // The source is left empty, so only the new owner releases the lock.
  TaskExecutionLock(TaskExecutionLock&& other) noexcept
      : conn_(std::exchange(other.conn_, std::nullopt)), name_(std::move(other.name_)) {}
  TaskExecutionLock& operator=(TaskExecutionLock&& other) noexcept;
  TaskExecutionLock(const TaskExecutionLock&) = delete;
  TaskExecutionLock& operator=(const TaskExecutionLock&) = delete;
  ~TaskExecutionLock() { Release(); }

  bool held() const noexcept { return conn_.has_value(); }
  // RELEASE_LOCK on the holding connection, which then goes back to the pool. A connection whose
  // release failed is closed instead, so the server drops the lock with it. Never throws.
  void Release() noexcept;

 private:
  std::optional<db::Conn> conn_;
  std::string name_;
};

// GET_LOCK(name, 0) on a connection of its own from the handle's pool: a held lock, or an empty
// one when another session holds it. Connection and statement failures (a NULL result included)
// are thrown, with the connection back in the pool.
TaskExecutionLock acquireTaskExecutionLock(const db::Handle& handle, std::string_view key);
// Any named lock the same way (the provision worker's per-instance locks, the
// security-group creates), waiting up to `wait` (whole seconds) for a session that holds it: a
// held lock, or an empty one when the wait ran out.
//
//   TaskExecutionLock lock = acquireNamedLock(s.db, "vexa:security_group_create:3:42", 25s);
//   if (!lock.held()) throw HTTPError(409, ...);
TaskExecutionLock acquireNamedLock(const db::Handle& handle, std::string name,
                                   std::chrono::seconds wait = std::chrono::seconds(0));

}  // namespace orv::commerce
