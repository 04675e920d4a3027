#pragma once
// Staff writes of an instance's status, expiry or end: the column edit (PATCH /admin/instances/{id}
// and its /billing and /auto-renew), the local status routes and the batch, the per-user billing
// edit and the per-user delete. Each reads the row it overwrites under its lock, in one READ
// COMMITTED transaction that takes the owner's `users` row first and then the instance (the lock
// order of renewals and refunds, so no write falls between a renewal's read and its write), and
// refuses what it would overwrite wrongly (requireStaffStatusChange, the expiry the writer saw).
// Every end of a server by staff is one act (releaseStaffEndedInstanceTx): the node is told to
// release what it may hold, whichever route ended it.
//
//   StaffInstanceWrite w;
//   w.set = {{"status", db::Value(std::string("suspended"))}};
//   w.route = StaffWriteRoute::StatusRoute;
//   writeStaffInstanceChange(s, instanceID, std::move(w));

#include <cstdint>
#include <optional>
#include <string_view>

#include "db/record.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/instances/admin_instance_edit.h"

namespace orv::commerce {

// The column edit may write any status (a repair); the local status routes and the batch write
// one fixed status and are held to what the per-user routes allow.
enum class StaffWriteRoute { ColumnEdit, StatusRoute };
// Whether a lift to "active" moves an expiry that passed during a staff hold to the lift
// (expiryAfterStaffHold), or keeps the expiry the edit sets itself.
enum class ExpiryOnLift { MoveToLift, AsSent };

struct StaffInstanceWrite {
  db::Assignments set;                 // checked column values (editableInstanceColumns) or the route's own
  std::optional<std::int64_t> userID;  // the per-user routes: that user's instance only (404)
  InstanceEditScope scope = InstanceEditScope::AnyStatus;
  StaffWriteRoute route = StaffWriteRoute::ColumnEdit;
  ExpiryOnLift expiryOnLift = ExpiryOnLift::MoveToLift;
  // The expiry the writer saw (an unset one as an empty inner value), compared in whole seconds
  // with the row under its lock; nullopt compares nothing.
  std::optional<std::optional<db::Time>> seenExpiry;
  std::optional<std::int64_t> operatorID;  // the administrator, named on a release the write queues
};

// The refusals of a status written over `before` (the row as read under its lock), when the status
// changes:
//   - a server that ended (terminated, deleted, cancelled, or whose provisioning failed) is never set
//     to a status that runs, holds or creates it, and a released one (terminated, deleted, cancelled)
//     is not marked failed either (the provision route would create it again): 409 "instance is
//     <status> and cannot be set <status>";
//   - a server being created (provisioning, pending) is not set active or suspended by a status
//     route: the same 409 (the per-user routes refuse it too; the create pass still runs it);
//   - nor is one in the create pass parked as pending (its create may be out), and no status is
//     set provision_failed or failed (the create pass's own outcome, which gives the money and the
//     unit back; staff end a server with terminated): the same 409;
//   - "active", or a running status for a server being created (the column edit's manual
//     provisioning), needs an upstream id or an expiry after the write (`set` may bring them): else
//     409 "instance has no upstream server and no expiry and cannot be set <status>".
void requireStaffStatusChange(const Instance& before, std::string_view status, const db::Assignments& set,
                              StaffWriteRoute route);

// Writes `w.set` (with updated_at) over the instance, in the transaction described above: 404
// "instance not found" (also for another user's instance); a terminated instance is left unchanged
// under InstanceEditScope::LiveOnly; 409 "instance expiry has changed since it was read (now <RFC
// 3339 or unset>); reload and edit again" when seenExpiry differs from the row's expiry; the status
// refusals of requireStaffStatusChange; the binding refusals of updateInstanceColumns. A status
// write to "terminated" stamps terminated_at unless the row was terminated already or the set holds
// it; a lift to "active" moves an expiry that passed during a staff hold (ExpiryOnLift::MoveToLift).
// A status that ends the server ends it as every staff end does (releaseStaffEndedInstanceTx), and
// the release it queued is sent after the commit (sendStaffRelease: a refusal is thrown while the
// write stands).
void writeStaffInstanceChange(const Service& s, std::int64_t instanceID, StaffInstanceWrite w);

// On txs, the owner's row and the instance locked and the ended status already written
// (`statusBefore` the status read under the lock before it): the paid disks of a server that was
// live end, its unit of stock goes back (once per server), and its release is queued, source
// "admin" with the operator, on the instance's own road (queueTerminateUpstreamAction: its plugin
// for a plugin product, else its panel or node) when the upstream may hold something of it
// (upstreamMayHoldResource) and no release of the instance is recorded yet (in any state).
// Answers the queued row (a release nothing can carry is its completed failed row), nullopt when
// none was queued.
std::optional<UpstreamActionLog> releaseStaffEndedInstanceTx(const Service& txs, std::int64_t instanceID,
                                                             std::string_view statusBefore,
                                                             std::optional<std::int64_t> operatorID,
                                                             std::string_view reason);

// Sends the queued release after the commit (s outside any transaction; a stop before the send, or
// an answer that says nothing, leaves it to the upstream_actions task; the after-commit hook runs
// as afterMoneyCommit("staff_end")) and answers the row as recorded; a failed row (the node
// refused, or nothing can carry it) is thrown as throwRecordedRefusal throws it.
UpstreamActionLog sendStaffRelease(const Service& s, UpstreamActionLog row);

}  // namespace orv::commerce
