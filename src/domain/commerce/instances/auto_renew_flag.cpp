/*
 * Writes an owner's auto_renew switch as 1 or 0, on live instances only; false means the update
 * counted no matching row.
 */
#include "domain/commerce/instances/auto_renew_flag.h"

#include "domain/commerce/instances/admin_instance_edit.h"

namespace orv::commerce {

bool setInstanceAutoRenewFlag(const db::Handle& h, std::int64_t userID, std::int64_t instanceID, bool enabled) {
  return updateInstanceColumns(h, instanceID, userID, {{"auto_renew", db::Value(std::int64_t{enabled ? 1 : 0})}},
                               InstanceEditScope::LiveOnly) > 0;
}

}  // namespace orv::commerce
