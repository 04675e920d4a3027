#pragma once
// Following open upstream actions until their task ends, and the local consequences of the end:
// a released instance terminated and restocked, a suspension or its reversal written, a paid
// change finalised or compensated, a failure noted on the instance. Also the administrators'
// view of the action rows and their hand-made status changes.
//
//   Json summary = SyncPendingUpstreamActions(s, 100);
//   // {"checked", "success", "failed", "running", "no_task", "errored", "awaiting_person"}
//   std::string status = syncOneUpstreamAction(s, rowID);   // the admin one-row poll
//
// Local effects happen at most once per row: on the first check that takes an open row to a
// final status, recorded in `effects_applied_at` within the row's transaction. A later poll of a
// final row (or of a retried row) records status and task payload only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/upstream/refund_resource.h"

namespace orv::commerce {

// Sends the queued rows (outbox.h; oldest first, one a concurrent run claimed is skipped), then
// polls open rows (0 or less: 100 rows in all), never-polled first, then the oldest check, then
// id; a row another run holds is skipped, as is one that stopped being open before its lock. A
// sent row counts as checked, under the counter of its status after the send ("running" for
// "submitted"); "awaiting_person" counts the rows this run failed for a person (person_queue.h),
// late effects it found included. Then refreshes the resource status of every refund touched; the
// first refresh error is thrown.
//
// A row sent without an answer (running, no task id) is verified by reading the upstream
// instance: gone for a deletion, showing the row's expected state for anything else. A DCIM task
// the node no longer has is verified the same way. Checks that cannot be made fail the row at the
// fifth for an administrator: the instance's provision log says so and no money moves.
// A paid step whose sender stopped between its claim and its call (no send mark) goes back to the
// queue: nothing went out. One the node still shows undone is read again, never given up, until the
// settle period since its send (createSettlePeriod) has passed; then it did not happen: an upgrade,
// a disk resize or a node's renewal (which cannot buy twice) is sent again, at most twice, and
// anything else (or one whose resends are spent) gets its money back once, as after a refusal. A
// step whose effect no reading can show is sent again where that cannot buy twice (the node's next
// answer decides), else it goes to an administrator at its first check. A task the node still shows
// open 24 hours after its step was written goes to an administrator (no money moves; later checks
// still read it). While the server stops, no row is read.
Json SyncPendingUpstreamActions(const Service& s, std::int64_t limit);

// How a poll takes its row: a run skips rows locked elsewhere or no longer open; the admin poll
// waits for the lock and polls the row whatever its status.
enum class SyncLock { SkipBusyOrClosed, WaitAny };

// One check of the row's task in the row's own transaction (the admin poll of a queued row sends
// it instead, at once even inside a busy wait; a queued row it cannot claim is left queued and
// answered "queued", never polled, as is one found queued again under the row's lock; a superseded
// row, never sent, is answered as it stands). Answers the row's status after the check, or nullopt when the run skipped the row.
// Local effects refused with 409 (a paid order refunded meanwhile) close the row with the reason
// in error_message instead of rolling it back. A missing row throws RecordNotFoundError; an
// error of the local effects rolls the whole check back and propagates.
std::optional<std::string> syncOneUpstreamAction(const Service& s, std::int64_t rowID,
                                                 SyncLock lock = SyncLock::WaitAny);

// The local consequences of a task result (`status` "failed", "success" or "no_task"), on s's
// transaction; an error rolls the caller back.
// A suspension applies only to an active instance, its reversal only to a suspended one. A refused
// expiry suspension makes its instance active again (the server runs at the node) unless a later
// suspension of it is open or done; a delivered renewal of an instance the expiry pass suspended
// queues its unsuspend (queueUnsuspendAfterRenewal, outbox.h).
void applyLocalTaskResult(const Service& s, const UpstreamActionLog& row, std::string_view status, const Json& task);

// Records that the row's effects were applied, so no later poll applies them again. A failure of a
// row that pays for nothing (its only effect the note on the instance) is left unmarked: a retried
// row that is then confirmed still applies its success.
void markEffectsApplied(const Service& s, const UpstreamActionLog& row, std::string_view status, db::Time now);

// ---- administration ----

struct AdminUpstreamActionQuery {
  std::string Status, Search, Source, ActionType;  // empty: no filter
  std::optional<std::int64_t> UserID, OrderID, InstanceID;
  int Limit = 100;
  int Offset = 0;
};

// {"items": raw rows with username and order_no, "total", "limit", "offset"}, newest first.
Json AdminListUpstreamActions(const Service& s, const AdminUpstreamActionQuery& q);
// Polls the row (404 "upstream action not found") and answers it raw; refreshes its refund.
Json AdminSyncUpstreamAction(const Service& s, std::int64_t actionID);
// Sets the status by hand under the row's lock (so a decision and a retry landing together are
// applied one after the other, the second judged on what the first left), the remark when not blank; answers the row raw
// (404 "record not found") and refreshes its refund.
//   - submitted (retry) reopens without closing anything: a row with a task id is polled again;
//     without one it is queued to be sent again when the step is safe to repeat, else running, to
//     be read from the instance. 409, nothing changed, for a step whose order was refunded
//     (stepOfRefundedOrder, outbox.h: it is never sent, whatever its status), for a superseded
//     step (withdrawn before it was ever sent) and for a paid step already settled either way
//     (reopened, it would hold the owner's renewals and changes with nothing left to close it);
//   - manual_handled on a paid step (renew, upgrade, disk) whose money is not settled, open or
//     failed, needs `outcome`: "delivered" finalises the change, "not_delivered" refunds it as a
//     refusal does; anything else is 400. Applied once: a later call with the same outcome finds
//     the row settled and moves nothing; one with the other outcome is 409, nothing changed;
//   - manual_handled on any other row, and ignored, close the row as they are;
//   - a change the node applied after its money went back (a late effect handed to a person) is
//     decided by decideLateEffect (late_effects.h): "delivered", "waived" or "not_delivered".
Json AdminUpstreamActionUpdate(const Service& s, std::int64_t actionID, std::string_view status,
                               std::string_view remark, std::string_view outcome = {});

}  // namespace orv::commerce
