#include "domain/commerce/core/named_lock.h"

namespace orv::commerce {

std::string taskLockName(std::string_view key) { return "vexa:task:" + std::string(key); }

TaskExecutionLock acquireTaskExecutionLock(const db::Handle& handle, std::string_view key) {
  return acquireNamedLock(handle, taskLockName(key));
}

}  // namespace orv::commerce
