#include "db/named_lock.h"

#include <stdexcept>

namespace orv::db {

NamedLock& NamedLock::operator=(NamedLock&& other) noexcept {
  if (this != &other) {
    Release();
    conn_ = std::move(other.conn_);
    other.conn_.reset();
    name_ = std::move(other.name_);
  }
  return *this;
}

void NamedLock::Release() noexcept {
  if (!conn_) return;
  try {
    conn_->QueryRow("SELECT RELEASE_LOCK(" + std::string(kNamedLockSQL) + ")", {name_});
  } catch (...) {
    // The lock may still be held by this session; closing the session frees it.
    conn_->Discard();
  }
  conn_.reset();
}

NamedLock acquireNamedLock(const Handle& handle, std::string name, std::chrono::seconds wait) {
  Handle h = handle;
  Pool* pool = h.pool();
  if (pool == nullptr) throw std::runtime_error("named lock " + name + " needs the connection pool");
  Conn conn = pool->Acquire();
  auto row = conn.QueryRow("SELECT GET_LOCK(" + std::string(kNamedLockSQL) + ", ?)",
                           {name, static_cast<std::int64_t>(wait.count())});
  if (!row || row->size() == 0 || row->IsNull(0)) throw std::runtime_error("lock " + name + " gave no result");
  if (row->Get<std::int64_t>(0) != 1) return NamedLock();
  return NamedLock(std::move(conn), std::move(name));
}

}  // namespace orv::db
