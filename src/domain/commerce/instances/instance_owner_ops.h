#pragma once
// What an instance's owner does to it besides the console: claiming its points rewards, suspending
// and unsuspending it at the upstream, and reading its monitoring history.
//
//   Json summary = ClaimInstancePoints(s, userID, instanceID);   // {"claimed_points", ...}
//   InstanceActionResponse r = SuspendInstance(s, userID, instanceID, payload);
//   Json rows = InstanceRealDataHistory(s, userID, instanceID, "100");

#include <cstdint>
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
