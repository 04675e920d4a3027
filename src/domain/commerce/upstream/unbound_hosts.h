#pragma once
// Hosts a ZJMF panel bought for an instance that the instance does not hold. A settle whose answer
// was lost and that the panel's check did not find within the settle time counts as not bought,
// and the purchase is made again; when the panel later shows a host for the earlier settle (its
// check names it, or it pushes the host's state signed with the instance's token), that host may be
// paid for and running with no instance behind it. It is not bound, and nothing of it reaches the
// instance: it is handed to a person, who cancels it at the panel.
//
//   if (commerce::earlierSettlesNotFound(payload) && named != bound)
//     handOverUnboundZJMFHost(txs, instance, named, "魔方财务推送主机状态");

#include <cstdint>
#include <string_view>

#include "domain/commerce/core/service.h"

namespace orv::commerce {

// The action type of such a hand-over (a row that is never sent).
inline constexpr std::string_view kActionTypeZJMFUnboundHost = "zjmf_unbound_host";

// Whether the instance's payload lists settles the panel's check showed had bought nothing
// (kPayloadZJMFSettlesNotFound, pending_release.h): a purchase that may still have been made.
bool earlierSettlesNotFound(const Json& upstreamPayload);

// Writes, on txs (the caller's transaction, which holds the instance row locked), one `failed` row
// of `upstream_action_logs` for the panel's host `hostID` bought for `instance` and not held by it:
// action type kActionTypeZJMFUnboundHost, the instance's node, upstream_id the host, and a message
// and remark naming the instance, its order, the host it holds and `foundBy`. The row has no
// instance, owner or order (the host is no part of the customer's server, and no view of theirs
// shows it); it is counted with the failed steps on the dashboard and closed by a person
// (manual_handled or ignored; a retry only reads it back to failed). One row per node and host: a
// host handed over before is not handed over again. Answers whether a row was written (logged at
// warning level).
bool handOverUnboundZJMFHost(const Service& txs, const Instance& instance, std::int64_t hostID,
                             std::string_view foundBy);

}  // namespace orv::commerce
