#pragma once
// Which remote server an instance acts on is its binding: the node (`cloud_server_id`) and the
// server's id there (`upstream_id`). One remote server is bound to one live instance: a change
// that binds an instance to a node and id that another live instance holds is refused, whoever
// asks. A change binds a pair when it writes a pair other than the one the instance had, or when
// it brings an instance back from a released status (endedInstanceStatuses) to a live one.
// Statuses compare byte for byte, here and in the look-up: a word the list does not hold counts as
// live, never as released.
//
// Binders of one node take their turn on the node's row (cloud_servers, locked by primary key to
// the commit), after their own instance row; the other holders are then read without a lock at
// READ COMMITTED, so a binder that waited sees the one that went before. The caller runs in its
// own READ COMMITTED transaction with the instance row locked:
//
//   InstanceBinding before = ...;                 // read with SELECT ... FOR UPDATE
//   InstanceBinding after = before;
//   after.UpstreamID = 7001;
//   requireUnheldUpstreamBinding(tx, instanceID, before, after);  // 409 when another holds it
//   tx.Exec("UPDATE instances SET upstream_id = ? ...");

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/handle.h"

namespace orv::commerce {

struct InstanceBinding {
  std::string Status;
  std::optional<std::int64_t> CloudServerID;
  std::optional<std::int64_t> UpstreamID;
};

// True unless the status is one of endedInstanceStatuses (byte for byte).
bool isLiveInstanceStatus(std::string_view status);

// The same test in SQL: "BINARY <statusColumn> NOT IN (?, ...)", the ended statuses appended to
// `params`. `statusColumn` is a column reference the caller writes, never input.
//   db::Params params{productID};
//   h.QueryRow("SELECT 1 FROM `instances` WHERE `product_id` = ? AND " +
//              liveInstanceStatusCondition("`status`", params) + " LIMIT 1", params);
std::string liveInstanceStatusCondition(std::string_view statusColumn, db::Params& params);

// Whether going from `before` to `after` binds a complete pair: the pair changes, or a released
// instance comes back live with its pair.
bool holdsNewUpstreamBinding(const InstanceBinding& before, const InstanceBinding& after);

// The live instance other than `instanceID` that holds the node's server `upstreamID`, read as it
// stands (no lock); nullopt when none does.
std::optional<std::int64_t> liveUpstreamHolder(const db::Handle& h, std::int64_t instanceID, std::int64_t cloudServerID,
                                               std::int64_t upstreamID);

// When holdsNewUpstreamBinding: locks the node's row (a node without a row is only looked up) and
// throws HTTPError 409 "upstream server already bound to live instance <id>" when another live
// instance holds the pair. Otherwise does nothing.
void requireUnheldUpstreamBinding(const db::Handle& tx, std::int64_t instanceID, const InstanceBinding& before,
                                  const InstanceBinding& after);

}  // namespace orv::commerce
