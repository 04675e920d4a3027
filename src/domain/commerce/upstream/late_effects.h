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
// Each row is read no more often than every 5 minutes, for kLateEffectWatch after it was given back
// (after a reading showed it not done, an administrator's "not delivered", or a refusal of its
// first send the node answered, which it may have applied all the same), and acted on once
// ("late_effect" in its expected state).
//
//   watchGivenBackSteps(s, 100);   // by the upstream_actions task

#include <chrono>
#include <cstdint>

#include "domain/commerce/core/service.h"

namespace orv::commerce {

inline constexpr std::chrono::hours kLateEffectWatch{24};

// A person decides a late effect the watch handed them (an upgrade, a disk resize, or a new disk
// that cannot be told apart), by mark-handled with an `outcome`, applied once:
//   - "delivered": the change is billed: a new paid order of the given-back order's item and amount,
//     paid from the owner's balance (402 "balance not enough" when it falls short, nothing changed),
//     finalised at once (the node has the change: the package or the disk is the instance's);
//   - "waived": the same order at 0 (a person waives the charge), finalised the same way;
//   - "not_delivered": an upgrade's old package is sent back: an unpaid "upgrade" step (source
//     admin) to the package the instance is on, written with the decision and sent after its
//     commit, read back like any upgrade; a disk cannot be shrunk or told apart: 409.
// The row closes as manual_handled, its remark naming what was done. Without an outcome 400 naming
// the three; ignore is 409 (it would keep the change unbilled); the same outcome again answers the
// row as it stands, another one 409, nothing changed. The rows are locked in the lock order of a
// payment: the owner's users row, then the action row.
// Answers false when the row holds no late effect for a person, nor one decided: the caller
// handles it as any row.
bool decideLateEffect(const Service& s, std::int64_t rowID, std::string_view status, std::string_view remark,
                      std::string_view outcome);

// Reads the given-back paid steps due for a reading (at most `limit`): how many showed their effect
// late, and of those how many went to a person. Outside calls are made with no transaction or lock
// held; a node that cannot be read is read again later.
struct LateEffectsSeen {
  std::int64_t seen = 0;
  std::int64_t handedToPerson = 0;
};
LateEffectsSeen watchGivenBackSteps(const Service& s, std::int64_t limit);

}  // namespace orv::commerce
