#pragma once
// What one upstream answer means for the step it answered. Every sender of an upstream step (the
// outbox, the audited actions, the lifecycle task, provisioning, refund releases) reads the DCIM,
// ZJMF and plugin answers through these functions, so a 502 from a proxy means the same thing
// everywhere. An answer only says when to look; what the upstream shows decides:
//   - Done: a 2xx whose body reads as success (upstreamBodyReadsAsSuccess); a release (DCIM
//     DELETE, ZJMF cancel, plugin terminate) answered 404 or "not found": the thing is gone (a ZJMF
//     cancel's "not found" is then confirmed by reading the host: zjmfAnswerSaysNotFound).
//   - Refused: to a step's first send, a 4xx other than a release's 404, 408, 409, 423 and 429
//     that does not say the server is busy; a 2xx body or plugin reply that says it refused (a
//     ZJMF failure status, a plugin's ok:false).
//   - Unknown: everything else: a 5xx, 408, 409, 423, 429, a refusal whose message says the server
//     is busy or runs a task, a 2xx whose body does not read as success (a 2xx saying busy or
//     queued with no success code or status among them: read back like a 409), a time-out, a reset
//     connection, a cut or unreadable reply, and any refusal of a step already sent once
//     (outcomeOfResend): the node may still be running the first send. The step may have taken
//     effect; it is settled by reading the upstream once its settle time has passed.
// Only a refusal gives money back. An unknown step that is safe to repeat is sent again (after a
// wait when the answer said busy); an unknown paid step is checked by reading the instance.
//
//   UpstreamOutcome o = classifyDCIMAnswer(reply, UpstreamStepKind::Release);
//   if (resend) o = outcomeOfResend(o);
//   if (o == UpstreamOutcome::Refused) compensate(...);

#include <exception>
#include <string_view>

#include "domain/commerce/upstream/client.h"

namespace orv::commerce {

enum class UpstreamOutcome { Done, Refused, Unknown };

// A release, and the removal of an object inside an instance (a data disk), treat "not found" as
// done; any other step does not. A release, a suspension and a resumption (the unsuspend a paid
// renewal sends) are sent again after a busy answer; to any other step a busy answer is unknown
// too, and a paid one is read back.
enum class UpstreamStepKind { Release, Suspension, Resumption, Removal, Other };

// Whether "not found" to a step of this kind means it is done: what it deletes is gone.
inline bool upstreamNotFoundIsDone(UpstreamStepKind kind) {
  return kind == UpstreamStepKind::Release || kind == UpstreamStepKind::Removal;
}

// The word of an outcome: "done", "refused", "unknown" (logs and tests).
std::string_view upstreamOutcomeName(UpstreamOutcome outcome);

// The HTTP status alone: 2xx done; 404 to a release or a removal done; 408, 409, 423 (busy) and 429
// unknown; other 4xx refused; anything else (1xx, 3xx, 5xx, 0 for no status) unknown.
UpstreamOutcome classifyUpstreamStatus(long statusCode, UpstreamStepKind kind);

// A DCIM node's reply: its status decides, except that a refusal whose message says the server is
// busy is unknown, and so is a 2xx whose body does not read as success.
UpstreamOutcome classifyDCIMAnswer(const upstreamCallResult& reply, UpstreamStepKind kind);

// Whether a 2xx body of a node reads as success: an empty body, or a JSON object that names no
// failure. A body that is not JSON (a proxy's page, a reply cut short), `"success": false`, a
// numeric `code` or `status` other than 0, 1, 1001 or a 2xx status, a `status` word such as
// "error" or "failed", or a message (msg, message, error) saying the node is busy or queued the
// request when no success code, status or flag is named ({"msg":"cloud is busy, try later"}) says
// nothing certain about the step.
bool upstreamBodyReadsAsSuccess(const upstreamCallResult& reply);

// The outcome of an answer to a step that was sent before (a paid step sent again after a reading
// showed it not done): a refusal of it is unknown, as the node may be refusing the resend because
// it is still running, or has just applied, the first send ("another task running", "no change").
inline UpstreamOutcome outcomeOfResend(UpstreamOutcome outcome) {
  return outcome == UpstreamOutcome::Refused ? UpstreamOutcome::Unknown : outcome;
}

// A ZJMF panel's reply: a 2xx with a success status (200, 1001) is done; under a 2xx the body's
// status is read as an HTTP status: a 4xx one as classifyDCIMAnswer reads it (a refusal; done for a
// release or a removal answered 404 or "not found"; unknown for 408, 409, 423, 429 and for a
// message that says busy), and any other (500, none, one that is no number, a 2xx other than 200)
// unknown: the panel may have acted. Other HTTP statuses as classifyDCIMAnswer.
UpstreamOutcome classifyZJMFAnswer(const upstreamCallResult& reply, UpstreamStepKind kind);
// Whether the panel answered a release or a removal "not found" (HTTP 404, a 404 body status or a
// not-found message). A panel's "not found" to a cancellation is no proof that the host is gone
// (a wrong id, a panel that lost its index): the sender records the step as sent and the host is
// read until it shows gone or cancelled.
bool zjmfAnswerSaysNotFound(const upstreamCallResult& reply, UpstreamStepKind kind);
// The note such a step carries until the first reading of its host.
inline constexpr std::string_view kZJMFNotFoundReadHostNote = "魔方财务答复主机不存在，待读取主机确认已删除：";

// A plugin's reply: ok is done; not ok is a refusal, done for a release whose message says the
// resource is not found, unknown whatever the step when its message says it is busy.
UpstreamOutcome classifyPluginAnswer(bool ok, std::string_view message, UpstreamStepKind kind);

// A call that threw instead of answering (time-out, reset, cut reply, a plugin that crashed):
// always unknown. Whether the request never left (a refused connection, a failed login) is a
// separate question: upstreamStepNeverSent (dispatch.h).
inline UpstreamOutcome classifyUpstreamFailure(const std::exception&) { return UpstreamOutcome::Unknown; }

// Whether a message says the thing asked for does not exist ("not found", "不存在", ...).
bool upstreamMessageSaysNotFound(std::string_view message);
// Whether a message says the thing is busy with something else or queued the request behind it
// ("busy", "task running", "queued", "任务进行中", "排队", ...).
bool upstreamMessageSaysBusy(std::string_view message);
// Whether an answer says the thing is busy: 409, 423, a refusal (a 4xx other than 404, or a
// panel's failure status under a 2xx) whose message says so, or a 2xx whose message says so and
// that names no success code or status. Such an answer is unknown to any step; a release, a
// suspension or a resumption is sent again after a wait.
bool upstreamAnsweredBusy(const upstreamCallResult& reply);
// Whether a step of this kind waits out a busy server instead of taking its answer as a refusal.
inline bool upstreamStepWaitsWhenBusy(UpstreamStepKind kind) {
  return kind == UpstreamStepKind::Release || kind == UpstreamStepKind::Suspension ||
         kind == UpstreamStepKind::Resumption;
}

// Steps that may be sent again when their outcome is unknown: releases (delete, cancel,
// terminate), a data disk's delete, suspend, unsuspend and power actions. Paid steps (renew, upgrade, disk) are not.
bool upstreamStepRepeatable(std::string_view actionType);

// Paid changes whose unknown outcome is verified by reading the instance: instance_renew,
// upgrade, disk_create, disk_resize.
bool upstreamStepPaid(std::string_view actionType);
// The same action types as an SQL list, for `action_type IN ...`.
inline constexpr std::string_view kPaidStepTypesSQL = "('instance_renew', 'upgrade', 'disk_create', 'disk_resize')";

// The status of an action row whose step may or may not have taken effect: "queued" when it is
// safe to repeat, "running" (verified later) for a paid change, "failed" for anything else. A
// step a customer or an administrator asked for by hand (source "user" or "admin") is not
// repeated behind their back: they were told it failed and repeat it themselves.
std::string_view unknownOutcomeStatus(std::string_view actionType, std::string_view source = {});

// The kind of an action row's step: instance_delete, instance_refund and a plugin's terminate are
// releases; instance_suspend (the lifecycle's and the one holding a refunded server) is a suspension;
// disk_delete is a removal.
UpstreamStepKind upstreamStepKindOf(std::string_view actionType);
// The same for a row whose sender is known: the unsuspend a renewal queued (source "renewal") is a
// resumption; an owner's or an administrator's unsuspend stays a step they repeat themselves.
UpstreamStepKind upstreamStepKindOf(std::string_view actionType, std::string_view source);

}  // namespace orv::commerce
