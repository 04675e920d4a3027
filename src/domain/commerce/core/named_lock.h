#pragma once
// The commerce names of the shared named locks (db/named_lock.h): the lock of a named task's run,
// the provision worker's per-instance locks, per-instance changes and other writers that must not
// run twice at once, in this process or another on the database.
//
//   TaskExecutionLock lock = acquireNamedLock(s.db, "vexa:provision:42");
//   if (!lock.held()) return;  // another session holds it
//   // ... released when `lock` goes out of scope

#include <string>
#include <string_view>

#include "db/named_lock.h"

namespace orv::commerce {

// "vexa:task:" + key: the lock name, shared with every process on the database.
std::string taskLockName(std::string_view key);

using db::kNamedLockSQL;
using TaskExecutionLock = db::NamedLock;
// Any named lock, waiting up to `wait` (whole seconds) for a session that holds it:
//
//   TaskExecutionLock lock = acquireNamedLock(s.db, "vexa:security_group_create:3:42", 25s);
//   if (!lock.held()) throw HTTPError(409, ...);
using db::acquireNamedLock;

// GET_LOCK(taskLockName(key), 0): a held lock, or an empty one when another session holds it.
TaskExecutionLock acquireTaskExecutionLock(const db::Handle& handle, std::string_view key);

}  // namespace orv::commerce
