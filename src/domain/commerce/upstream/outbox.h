#pragma once
// Upstream steps that money pays for (create, delete, renew, upgrade, disk) are written as a
// `queued` row of `upstream_action_logs` inside the transaction that moves the money, and sent
// only after that transaction committed. A stop between the commit and the send loses nothing:
// the `upstream_actions` task sends every row still queued.
//
//   s.db.Transaction([&](db::Handle tx) {
//     ... take or give back the money ...
//     queued = queueTerminateUpstreamAction(s.withDB(tx), inst, orderID, refundID, payload);
//   });
//   afterMoneyCommit("refund");                      // crash tests throw here
//   sendQueuedUpstreamAction(s, queued.ID);          // on the pool, never inside a transaction
//
// A row is sent exactly once: the sender claims it by moving it from `queued` to `running` in a
// conditional update, so of two senders (the caller and a task run, or sixteen task runs) one
// wins and the others skip it. The call is made with no lock held; its outcome is recorded in a
// new short transaction:
// A paid step (renew, upgrade, disk) first records what the node shows of the thing it changes
// (expected_state.h): the reading that settles a lost answer is measured against it.
// Answers are read by answer_outcome.h, the same way for every sender:
//   - done with a task id: `submitted` (the synchronisation follows the task);
//   - done without task: `no_task` (a ZJMF cancellation: `submitted`, its host is watched);
//     a plugin's accepted action, a release answered "not found": `success` (a ZJMF
//     cancellation answered "not found": `submitted`, its host is read like an accepted one's);
//   - refused (a 4xx other than 408, 429 and a release's 404, a panel or plugin refusal, a call
//     that could not be made because the instance or its node does not allow it): `failed`, and
//     the failure's local effects (a paid order compensated) in the same transaction; a suspension
//     a node refused while it shows the server suspended all the same is `success`;
//   - the node could not be reached or its login failed (nothing was delivered): back to `queued`,
//     sent again by the next run of the task;
//   - unknown (5xx, 408, 429, time-out, a cut or unreadable reply, a crash after the claim): a step
//     that is safe to repeat (release, suspend, unsuspend, power) goes back to `queued` to wait
//     (busyResendWait) and is counted, failing for an administrator at the sixth; a paid
//     step stays `running` without task id, and the synchronisation reads the upstream instance
//     to verify it (action_sync.h). No money moves on a guess.
// Right before the call a paid step's row is marked with the time of its send (and the node's
// reading before it), while the row is still the sender's claim: a row claimed and never marked
// was never sent, and one whose node could not be read is not sent yet (it waits for a reading).
// A server that stops (beginUpstreamStop, client.h) claims nothing more and gives back a claim it
// has not sent yet: the request that wrote the step is answered and the task sends it later.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "domain/commerce/core/service.h"
#include "domain/commerce/upstream/action_log.h"

namespace orv::commerce {

// The start of the error_message of a row whose send ended without a usable answer: its sender is
// done with it, so a reading of the instance is all that can settle it.
inline constexpr std::string_view kUnknownOutcomeNote = "提交结果未知，待核实：";
// The start of the error_message of a row whose last reading could not be made (the node answered
// 5xx, timed out): it is read again by the next runs.
inline constexpr std::string_view kReadingFailedNote = "任务同步失败：";

// A step that is safe to repeat (a release, a suspension, a renewal's unsuspend, a disk delete)
// answered "busy" (answer_outcome.h) is queued again with the first note, one whose answer said
// nothing certain (a 5xx, a lost or cut reply, an error body) with the second; either is sent no
// sooner than busyResendWait(its answers so far) after the last one: 1, 2, 4, 8, 16 minutes, then
// at most 30. Both kinds of answer count alike: at the sixth it fails for an administrator, in the
// wording of its kind (a release's hold stays), and later runs still read it
// (recheckStepsLeftToAPerson).
inline constexpr std::string_view kBusyResendNote = "上游繁忙，稍后重新发送：";
inline constexpr std::string_view kUnknownResendNote = "上游未给出明确答复，稍后重新发送：";
inline constexpr std::int64_t kBusyAnswersBeforeAdministrator = 6;
inline constexpr std::chrono::seconds kBusyResendFirstWait{60};
std::chrono::seconds busyResendWait(std::int64_t busyAnswers);
// Whether a queued row is waiting out its wait after a busy or unknown answer at `now` (the task's
// runs skip it; the administrators' one-row poll sends it at once).
bool busyResendWaiting(const UpstreamActionLog& row, db::Time now);

// A renewal's unsuspend whose node showed the server running (before its send, or when it refused
// the unsuspend) is not closed on that one reading: an expiry suspension the node refused, answered
// busy or never answered may still be applied after the renewal. It is queued again with this note
// and read once more no sooner than the settle time (createSettlePeriod, pending_release.h) after
// that reading: suspended then, the unsuspend is sent; running, it is closed as superseded. The administrators' one-row poll reads it at once.
inline constexpr std::string_view kRunningRecheckNote = "上游实例显示运行中，结算期后再读取一次：";
bool runningRecheckWaiting(const Service& s, const UpstreamActionLog& row, db::Time now);

// A release the upstream refused, or whose answer was busy or said nothing, may leave the server
// running at the node after its owner was refunded or its term ended: the server is held suspended
// while the release waits to be sent again or stays failed for an administrator. Queues that hold
// on txs (one instance_suspend per instance, source system, the release's order: the plugin's
// "suspend" when it declares it, else POST /clouds/<id>/suspend; none on a ZJMF panel, which
// cancels its host itself, nor without an upstream id) and answers the id of the hold still queued
// (new or earlier), nullopt when none is. The hold is withdrawn unsent once the instance's newest
// release went through (done, or handled by an administrator). The sender records a release's
// answer with it and sends the hold at once; a release the synchronisation fails leaves it for the
// next run of the task.
std::optional<std::int64_t> holdUnreleasedServer(const Service& txs, const UpstreamActionLog& release);

// 409 while the instance has a paid step (renewal, upgrade, disk) whose outcome is not decided: one
// still queued or open upstream, or one failed for an administrator whose order is still paid and
// whose outcome was never applied. Its outcome decides what a new step would build on (the expiry
// a renewal extends, the package an upgrade replaces), so a new paid step waits; no money is taken.
// The detail names what the step waits for, in brackets after the text: "（待发送至上游）", "（上游任务
//执行中）", "（待读取上游实例核实结果）", "（上游暂时无法读取，稍后再次读取核实）" or "（待管理员确认）".
inline constexpr std::string_view kPaidStepUndecided = "该实例上一笔付费变更仍在确认中，请在其确认后再试";
struct PaidStepUndecided : HTTPError {
  explicit PaidStepUndecided(std::string_view waitsFor = {})
      : HTTPError(409, std::string(kPaidStepUndecided) + (waitsFor.empty() ? "" : "（" + std::string(waitsFor) + "）")) {}
};
// Throws PaidStepUndecided for such a step of the instance. Called in the paying transaction after
// the owner's users row was locked (every paid step of an instance locks that row first), as its
// first plain read, so two paying transactions see each other's committed step.
void requireNoUndecidedPaidStep(const db::Handle& h, std::int64_t instanceID);
// Whether the instance has such a step (the lifecycle leaves the server of one in place). The SQL
// condition of it for a query whose instance id is `instanceIDColumn` (an identifier fixed by the
// caller, never input).
bool hasUndecidedPaidStep(const db::Handle& h, std::int64_t instanceID);
std::string undecidedPaidStepOfInstanceSQL(std::string_view instanceIDColumn);
// The same for a refund of the instance, which only a step in doubt holds back: one whose answer
// was lost and is being read back, or one waiting for an administrator. Refunded meanwhile, its
// order would be valued as used and "not delivered" would have nothing left to give back. A step
// still on its way (queued, submitted) is settled by its answer as usual.
void requireNoPaidStepInDoubt(const db::Handle& h, std::int64_t instanceID);
// What such a step waits for (the bracketed part of PaidStepUndecided); nullopt without one.
std::optional<std::string> paidStepInDoubtWaitsFor(const db::Handle& h, std::int64_t instanceID);
// Whether a paid order (its status is the caller's to check) has such a step of its own: what it
// bought may still be given back as not delivered, so what it earned others waits (the settlement
// release). The SQL condition of it for a query whose order id is `orderIDColumn` (an identifier
// fixed by the caller, never input).
bool paidOrderHasUndecidedStep(const db::Handle& h, std::int64_t orderID);
std::string undecidedPaidStepOfPaidOrderSQL(std::string_view orderIDColumn);

// Closes, on txs (the refund's transaction, which holds the order), the order's steps that were
// paid for and never sent: its queued renewal, upgrade or disk step and a renewal's queued
// unsuspend become "superseded" with `reason`, so no sender sends them after the refund. A step
// already claimed is not touched (the refund waits for it: requireNoPaidStepInDoubt), nor any
// release; one claimed since the refund's check throws PaidStepUndecided (the refund rolls back).
// Answers how many were closed.
std::int64_t closeUnsentStepsOfRefundedOrder(const Service& txs, std::int64_t orderID, std::string_view reason);
// Whether the row is a step of those kinds whose order a refund closed (refunded, or cancelled when
// it gave nothing back): it is never sent again. The senders' claim (sendQueuedUpstreamAction)
// closes such a row as superseded instead of sending it; an administrator's retry refuses it.
bool stepOfRefundedOrder(const db::Handle& h, std::int64_t rowID);

// Writes the row as `queued` on txs (the caller's open transaction); blank resource type and
// source are filled as createUpstreamActionLog does. `expectedState`: members of the upstream
// instance's detail (GET /clouds/<id>) that show the step applied, used to verify an unknown
// outcome; null when there is nothing to compare (a deletion is verified by the instance being
// gone). Answers the stored row with its id.
UpstreamActionLog queueUpstreamAction(const Service& txs, UpstreamActionLog row, const Json& expectedState = nullptr);

// An instance path step ("POST /clouds/12/upgrade", ...) as queueUpstreamAction stores it.
UpstreamActionLog queueInstancePathAction(const Service& txs, const Instance& instance, std::string_view actionType,
                                          std::string_view source, std::optional<std::int64_t> orderID,
                                          std::optional<std::int64_t> refundID, std::string_view method,
                                          std::string_view path, const Json& payload, std::string_view remark,
                                          const Json& expectedState = nullptr);

// The release of an instance on the road submitTerminateUpstreamAction takes (plugin "terminate",
// ZJMF cancellation, DCIM DELETE). An instance that no provider can release gets a completed
// `failed` row instead (nothing is thrown: the caller's transaction goes on).
UpstreamActionLog queueTerminateUpstreamAction(const Service& txs, const Instance& instance,
                                               std::optional<std::int64_t> orderID,
                                               std::optional<std::int64_t> refundID, const Json& payload,
                                               std::string_view source = kActionSourceRefund);

// The renewal of an instance on the road submitRenewUpstreamAction takes (plugin "renew", ZJMF
// panel, DCIM POST /clouds/<id>/renew). An instance that no provider can renew gets a completed
// `failed` row; its compensation is the caller's (the row is failed before any send).
UpstreamActionLog queueRenewUpstreamAction(const Service& txs, const Instance& instance, std::int64_t orderID,
                                           std::int64_t cycles, std::int64_t amountCents, const Json& payload,
                                           const Json& expectedState = nullptr);

// What a renewal writes on an expiry suspension still queued that was never sent: withdrawn, it
// held nothing at the node. One queued again after an answer (busy, unknown) is withdrawn too,
// with another note: the node may have applied it.
inline constexpr std::string_view kSuspensionWithdrawnUnsent = "续费后撤回，未发送";
inline constexpr std::string_view kSuspensionWithdrawnAfterSend = "续费后撤回，不再重发";

// After a renewal's step was delivered (its success recorded, or an administrator's "delivered"):
// when the renewal brought back an instance the expiry pass had suspended ("suspended"/"due" in the
// order's item), or an expiry suspension of it was sent since the renewal's old expiry whatever its
// answer (refused, busy, unknown: the node may hold the server suspended all the same; a plugin's
// refusal excepted), queues one unsuspend of it on txs (source renewal, the renewal's order), unless the
// order has one already: POST /clouds/<id>/unsuspend at its node, or the plugin's "unsuspend" when a
// plugin carried the renewal and declares that action. A node's is sent when the node still shows
// the server suspended; a node that lifted the suspension with the renewal gets nothing (the row is
// superseded once a second reading after the settle time still shows it running:
// kRunningRecheckNote), and none is sent while a suspension of the server is on its way or once the instance
// is no longer active. Nothing is queued for a ZJMF panel's renewal, which lifts its host's
// suspension itself, nor for a plugin without "unsuspend". Answers the queued row, nullopt when none
// was queued.
// The unsuspend waits out a busy node like a suspension (busyResendWait); refused, or busy at its
// last answer, it fails for an administrator as a paid server that is not running, and its owner is
// told once (instance_lifecycle.h, tellOwnerOfStepOutcome).
std::optional<UpstreamActionLog> queueUnsuspendAfterRenewal(const Service& txs, const UpstreamActionLog& renewal);

// Reads the node of each renewal's unsuspend failed for an administrator (at most `limit`, each no
// more often than every 5 minutes) whose instance is still active here: one the node shows running
// after all closes as `success`. Plugin rows cannot be read and are left to the administrator.
// Answers how many closed. Run by the upstream_actions task.
std::int64_t recheckStoppedRenewedServers(const Service& s, std::int64_t limit);

// Sends one queued row (s must not be inside a transaction). Answers the row as recorded after
// the call, or nullopt when the row is not queued as it was read (another sender has it, or sent
// it and queued it again), when it is a step of a refunded order (stepOfRefundedOrder: closed as
// superseded by the claim, nothing sent) or, with honourBusyWait, still waits after a busy answer
// (busyResendWaiting). Database
// errors of the claim propagate; an upstream failure never does. A database failure after the
// claim and before the call gives the claim back (the row is queued again, nothing was sent). The
// answer, once known, is recorded whatever statement of the record fails: a COMMIT whose answer
// was lost is looked up by the row's new state, and any failure is recorded again on a fresh link
// for a few seconds (db::RetryWrite); only a database that cannot be reached at all in that time
// leaves the row `running` for the upstream_actions task (the error propagates).
// An administrator's poll passes honourBusyWait = false: it sends a row waiting after a busy answer
// at once.
std::optional<UpstreamActionLog> sendQueuedUpstreamAction(const Service& s, std::int64_t rowID,
                                                          bool honourBusyWait = true);

// Sends every queued row of these ids in turn (each failure logged, the rest still sent).
void sendQueuedUpstreamActions(const Service& s, const std::vector<std::int64_t>& rowIDs);

// Runs the after-commit hook of money paths: called right after a transaction that queued upstream
// steps committed and before those steps are sent. Does nothing unless a test set a hook.
void afterMoneyCommit(std::string_view operation);

namespace outbox_testing {
// A crash test makes the hook throw to stop the operation between its commit and its sends.
// Production never sets it. Pass an empty function to remove it.
void setAfterCommitHook(std::function<void(std::string_view operation)> hook);
// A crash test makes this hook throw to stop a sender after its claim: at "claimed" (before the
// send is marked) or at "marked" (right before the call). Pass an empty function to remove it.
void setSendStageHook(std::function<void(std::string_view stage)> hook);
// A node path step or a panel cancellation sent by the outbox gives up after `limit` instead of the
// client's time-out, so a test can meet the deadline without waiting it out. nullopt restores the
// time-out.
void setSendDeadline(std::optional<std::chrono::milliseconds> limit);
}  // namespace outbox_testing

}  // namespace orv::commerce
