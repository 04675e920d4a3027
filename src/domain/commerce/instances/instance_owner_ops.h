#pragma once
// What an instance's owner does to it besides the console: claiming its points rewards, suspending
// and unsuspending it at the upstream, and reading its monitoring history.
//
//   Json summary = ClaimInstancePoints(s, userID, instanceID);   // {"claimed_points", ...}
//   InstanceActionResponse r = SuspendInstance(s, userID, instanceID, payload);
//   Json rows = InstanceRealDataHistory(s, userID, instanceID, "100");

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "domain/commerce/core/service.h"
#include "domain/commerce/upstream/action_log.h"

namespace orv::commerce {

// Sets the instance's local status (and suspension kind) after an accepted upstream action, only
// while the row is still in the state `instance` was read in before the call (status and
// suspension kind), or already has the new status (a plugin's answer to the call wrote it): a
// refund, a release or an expiry suspension that landed during the call wins, and nothing is
// written (false). A failed write is logged as such and then propagates.
bool markInstance(const Service& s, const Instance& instance, std::string_view status,
                  std::optional<std::string_view> suspendType);

// What the caller is told of a suspend or unsuspend the node has not confirmed yet.
inline constexpr std::string_view kPowerStepBeingConfirmed = "指令已下发，结果确认中";

// A suspend or unsuspend of `instance` at its node (`action` as the row's type and the path's
// suffix), recorded with `source` and `remark`; `readBack` is the state a reading shows once it took
// effect (power_state.h expectedSuspensionState). A clear success runs `whenAnswered` (the caller's
// local write). An answer that says nothing (lost, cut, 5xx) leaves the row open: the node is read
// back once at once and then by the upstream_actions task, whose reading writes the instance
// (action_sync.h); the caller gets 200 with the state shown, or with the row `running` and the
// message kPowerStepBeingConfirmed. A refusal is thrown as recorded; a request that never left the
// shop answers 502, never 500.
InstanceActionResponse runReadBackPowerStep(const Service& s, const Instance& instance, std::string_view action,
                                            const Json& payload, std::string_view remark, std::string_view source,
                                            const Json& readBack, const std::function<void()>& whenAnswered);

// A power step kept open to be read back (its row `running` without task id): the node is read once
// at once; answers the row as it then stands (message kPowerStepBeingConfirmed while still open), or
// throws its refusal when the reading shows the step did not happen. nullopt: the row is gone.
std::optional<InstanceActionResponse> readBackOpenPowerStep(const Service& s, std::int64_t rowID);

// Books every claimable reward of the caller for the instance (whatever the instance's status)
// into the points ledger in one transaction: {"claimed_points", "claimed_count", "pending_count"}
// and, when something was claimed, "available_points" and "claimed_at".
Json ClaimInstancePoints(const Service& s, std::int64_t userID, std::int64_t instanceID);

// An "active" instance (else 400 "instance status does not support suspend", nothing sent) is
// suspended through the audited dispatch, then marked suspended by "user". One whose term has run
// out answers 409 "实例已到期，请先续费" and nothing is sent: it ran past its expiry, which its
// renewal pays for from the old expiry (renew_preview.h renewalBase) while it is not suspended.
// A node's answer that says nothing (lost, cut, 5xx) leaves the step open, read back from the node
// at once and then by the upstream_actions task, which writes the instance once the node shows it
// (action_sync.h): the owner is answered 200 with the state shown, or with the row `running` and
// the message "指令已下发，结果确认中"; a request that never left answers 502, never 500.
InstanceActionResponse SuspendInstance(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                       const Json& payload);
// An instance the owner suspended is unsuspended, then marked active without a suspension kind. A
// paid "active" instance whose node shows it suspended (a suspension applied after its renewal)
// while no administrator's suspend may hold it is unsuspended too; one the node shows running, a
// plugin's (which cannot be read) and any other status answer 400 "instance does not need
// unsuspend" with nothing sent; a node that cannot be read answers 502. One whose term has run out
// answers 409 "实例已到期，请先续费" and nothing is sent. Lost answers as for the suspend.
InstanceActionResponse UnsuspendInstance(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                         const Json& payload);

// The newest `limit` (default 100, clamped to 1..500) snapshots of the last 24 hours, oldest first.
Json InstanceRealDataHistory(const Service& s, std::int64_t userID, std::int64_t instanceID,
                             std::string_view limit);

}  // namespace orv::commerce
