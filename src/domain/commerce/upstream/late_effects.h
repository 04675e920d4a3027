#pragma once
// A paid step whose money went back while the node might still act (a reading after the settle
// time showed it not done, or an administrator said "not delivered") is read again for a while: a
// node slow enough may apply it after all. What it then shows is never left running unbilled and
// unrecorded:
//   - a data disk the node made after its create was given back is released (a disk_delete step
//     of that disk, source "system"), and the given-back row names it;
//   - any other change (a package, a disk size, a node's due date), or a new disk that cannot be
//     told apart from one the owner paid for, puts the given-back row back to `failed` for a
//     person, its error_message naming what the node shows; the instance's provision_log says so.
// Each row is read no more often than every 5 minutes, for kLateEffectWatch after it was given back,
// and acted on once ("late_effect" in its expected state).
//
//   watchGivenBackSteps(s, 100);   // by the upstream_actions task

#include <chrono>
#include <cstdint>

#include "domain/commerce/core/service.h"

namespace orv::commerce {

inline constexpr std::chrono::hours kLateEffectWatch{24};

// Reads the given-back paid steps due for a reading (at most `limit`); answers how many showed
// their effect late. Outside calls are made with no transaction or lock held; a node that cannot be
// read is read again later.
std::int64_t watchGivenBackSteps(const Service& s, std::int64_t limit);

}  // namespace orv::commerce
