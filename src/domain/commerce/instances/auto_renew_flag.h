#pragma once
// The auto-renew flag of one instance, as administrators set it.

#include <cstdint>

#include "db/handle.h"

namespace orv::commerce {

// auto_renew = 1 or 0 (and updated_at) on the user's instance unless it is terminated; true when a
// row was changed.
bool setInstanceAutoRenewFlag(const db::Handle& h, std::int64_t userID, std::int64_t instanceID, bool enabled);

}  // namespace orv::commerce
