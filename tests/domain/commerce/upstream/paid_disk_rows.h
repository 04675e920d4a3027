// Paid disk rows seeded and read by the tests of the paths that end a server: every end releases
// the instance's active rows once and leaves rows already ended or still pending as they are.
#pragma once

#include <cstdint>
#include <string>

#include "db/handle.h"
#include "db/pool.h"
#include "support/seed.h"

namespace orv::testsupport {

// A paid disk row of the instance in the given status.
inline std::int64_t InsertPaidDisk(db::Pool& pool, std::int64_t userID, std::int64_t instanceID, std::int64_t orderID,
                                   const std::string& status, std::int64_t recurringAmount) {
  return InsertRow(pool, "instance_disk_addons",
                                {{"user_id", userID}, {"instance_id", instanceID}, {"order_id", orderID},
                                 {"kind", "create_disk"}, {"recurring_amount", recurringAmount}, {"status", status}});
}

inline std::string PaidDiskStatus(db::Pool& pool, std::int64_t row) {
  return db::Handle(pool).QueryRow("SELECT status FROM instance_disk_addons WHERE id = ?", {row})->Get<std::string>(0);
}

// Every paid disk row of the instance as written (id, status, remark, updated_at): equal before and
// after a second report when it wrote nothing.
inline std::string PaidDiskRowsAsWritten(db::Pool& pool, std::int64_t instanceID) {
  return db::Handle(pool)
      .QueryRow("SELECT GROUP_CONCAT(id, status, COALESCE(remark, ''), updated_at ORDER BY id) "
                "FROM instance_disk_addons WHERE instance_id = ?",
                {instanceID})
      ->Get<std::string>(0);
}

}  // namespace orv::testsupport
