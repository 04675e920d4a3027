#include "domain/commerce/upstream/action_sync.h"

#include <algorithm>
#include <set>

#include "db/clock.h"
#include "db/record.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/admin_instances.h"
#include "domain/commerce/instances/advanced_orders.h"
#include "domain/commerce/instances/instance_lifecycle.h"
#include "domain/commerce/instances/paid_disks.h"
#include "domain/commerce/orders/stock_compensation.h"
#include "domain/commerce/upstream/action_log.h"
#include "domain/commerce/upstream/answer_outcome.h"
#include "domain/commerce/upstream/client.h"
#include "domain/commerce/upstream/dispatch.h"
#include "domain/commerce/upstream/expected_state.h"
#include "domain/commerce/upstream/late_effects.h"
#include "domain/commerce/upstream/outbox.h"
#include "domain/commerce/upstream/pending_release.h"
#include "domain/commerce/upstream/person_queue.h"
#include "domain/commerce/upstream/power_state.h"
#include "domain/commerce/upstream/secrets.h"
#include "http/json_body.h"

namespace orv::commerce {

namespace {

constexpr int kFailedChecksBeforeFailure = 5;
constexpr std::string_view kSyncFailurePrefix = kReadingFailedNote;
constexpr std::string_view kResendAfterStopPrefix = "发送结果未记录，待重新发送：";
constexpr std::string_view kRetriedForReading = "管理员重试：待读取上游实例核实结果";
constexpr std::string_view kUnreadablePrefix = "结果无法从上游核实，待管理员确认：";
constexpr std::string_view kManualHandlingLog = "上游任务失败，待人工处理";

bool oneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool isTerminationType(std::string_view type) {
  return type == kActionTypeInstanceDelete || type == kActionTypeInstanceRefund;
}

bool isPaidOrderType(std::string_view type) {
  return oneOf(type, {kActionTypeInstanceRenew, "upgrade", "disk_create", "disk_resize"});
}

bool isPluginRow(const UpstreamActionLog& row) {
  return row.RequestMethod && ToLowerASCII(TrimSpace(*row.RequestMethod)) == "plugin";
}

// A ZJMF cancellation has no task id: the host's own state tells whether it is gone.
bool checksHostInsteadOfTask(const Service& s, const UpstreamActionLog& row) {
  if (!isTerminationType(row.ActionType) || !row.CloudServerID) return false;
  if (row.RequestMethod && ToLowerASCII(TrimSpace(*row.RequestMethod)) == "plugin") return false;
  auto server = db::FindByID<CloudServer>(s.db, *row.CloudServerID);
  return server && isZJMFServer(*server);
}

bool finalTaskStatus(std::string_view status) {
  return status == kActionStatusSuccess || status == kActionStatusFailed || status == kActionStatusNoTask;
}

// A row sent without an answer (or whose sender stopped after claiming it): running, no task id.
// A ZJMF cancellation is followed by its host instead and is not one of these.
bool outcomeUnknown(const Service& s, const UpstreamActionLog& row) {
  return row.Status == kActionStatusRunning && !row.UpstreamTaskID && !checksHostInsteadOfTask(s, row);
}

// The sender of a row without task id recorded that its answer said nothing (or an administrator
// reopened it to be read): nobody has the call in flight.
bool sendRecordedUnknown(const UpstreamActionLog& row) {
  const std::string_view note = row.ErrorMessage ? std::string_view(*row.ErrorMessage) : std::string_view();
  return note.starts_with(kUnknownOutcomeNote) || note.starts_with(kRetriedForReading);
}

// How long after its claim a row without a recorded answer may still have its call on the way (the
// longest send deadline, with room to record).
constexpr auto kSendInFlightWindow = std::chrono::seconds(90);

// A run leaves such a row alone: checks of a call still on its way would count towards giving it
// up (and fail it for an administrator) before its sender could record the answer. A sender that
// stopped after its claim leaves the row to the runs once the window has passed.
bool sendMayBeInFlight(const Service& s, const UpstreamActionLog& row, db::Time now) {
  // The claim clears the message; the sender's record and every check write one.
  return outcomeUnknown(s, row) && row.ErrorMessage.value_or("").empty() &&
         row.UpdatedAt > now - kSendInFlightWindow;
}

Json expectedStateOf(const Service& s, std::int64_t rowID) {
  auto r = s.db.QueryRow("SELECT `expected_state` FROM `upstream_action_logs` WHERE `id` = ?", {rowID});
  if (!r || !r->GetOpt<std::string>(0)) return nullptr;
  return http::ParseJSONOrDiscarded<Json>(*r->GetOpt<std::string>(0));
}

void storeExpectedState(const Service& s, std::int64_t rowID, const Json& expected) {
  s.db.Exec("UPDATE `upstream_action_logs` SET `expected_state` = ? WHERE `id` = ?", {expected.dump(), rowID});
}

// A reading the node answered ends a run of readings that could not be made.
void noteReadingAnswered(const Service& s, std::int64_t rowID) {
  const Json expected = expectedStateOf(s, rowID);
  if (readingsFailingSince(expected)) storeExpectedState(s, rowID, withReadingsAnswered(expected));
}

// A reading that could not be made: answers whether such readings have now failed over the whole
// settle period (the first of the run is dated on the row).
bool readingsFailedOverSettlePeriod(const Service& s, std::int64_t rowID, db::Time now) {
  const Json expected = expectedStateOf(s, rowID);
  const std::optional<db::Time> since = readingsFailingSince(expected);
  if (!since) {
    storeExpectedState(s, rowID, withReadingsFailingSince(expected, now));
    return false;
  }
  return now - *since >= createSettlePeriod(s);
}

// A step whose effect no reading can show: checking again changes nothing, so the row goes to an
// administrator at its first check.
struct EffectUnreadable : UpstreamError {
  using UpstreamError::UpstreamError;
};
// The node still shows the state from before the send, and the settle period since the send has
// not passed: a node slow to apply may yet show it. Read again by the next run, never given up.
struct EffectNotYetShown : UpstreamError {
  using UpstreamError::UpstreamError;
};
// The node still shows the state from before the send once the settle period since the send has
// passed: the step did not happen.
struct EffectDidNotHappen : UpstreamError {
  using UpstreamError::UpstreamError;
};

constexpr std::string_view kNeverSentPrefix = "发送前中断，未发出，待重新发送：";
// A step whose task the node still shows open this long after the step was sent.
constexpr auto kOpenTaskForAPerson = std::chrono::hours(24);
constexpr std::string_view kOpenTaskPrefix = "上游任务超过 24 小时仍未结束，待管理员处理：";
// A reading the node answered without the change while the settle period since the last send runs.
constexpr std::string_view kAwaitingSettlePrefix = "待结算期后核实：";
constexpr std::string_view kDidNotHappenPrefix = "结算期后上游实例仍显示发送前的状态，视为未执行：";
constexpr std::string_view kSentAgainPrefix = "上游未执行，重新发送：";
constexpr std::string_view kUnreadableSentAgainPrefix = "结果无法从上游读取，重新发送以取得答复：";
// How often a paid step that visibly did not happen (or whose effect no reading shows) is sent
// again before its money goes back (or it goes to an administrator).
constexpr std::int64_t kPaidStepResends = 2;

// Whether sending the row's step once more cannot buy twice: it sets the server to a state (a
// package, a disk size), or it extends a node's own due date, which the shop's term does not
// follow. A new disk, a panel's renewal (paid from the shop's credit there) and a plugin's step are
// not sent again.
bool paidStepSafeToSendAgain(const UpstreamActionLog& row) {
  if (isPluginRow(row)) return false;
  if (row.ActionType == "upgrade" || row.ActionType == "disk_resize") return true;
  return row.ActionType == kActionTypeInstanceRenew && row.RequestPath.value_or("").starts_with("/clouds/");
}

// Whether a step of unknown outcome took effect, read from the upstream instance: a deletion is
// done when the instance is gone, any other step when the instance shows its expected state. A
// read that cannot decide throws, so it counts as a check that could not be made.
upstreamTaskResult verifyByReadingInstance(const Service& s, const UpstreamActionLog& row) {
  const Json expected = expectedStateOf(s, row.ID);
  if (!isTerminationType(row.ActionType)) {
    if (auto why = effectUnreadableReason(expected)) throw EffectUnreadable(*why);
  }
  if (isPluginRow(row)) throw EffectUnreadable("插件动作的结果无法向上游核实");
  if (!row.CloudServerID || !row.InstanceID) throw EffectUnreadable("缺少云节点或实例，无法核实");
  // A suspension, its lifting or a power state is shown by the state itself, whatever the node showed before.
  const std::optional<bool> wantSuspended = expectedSuspension(expected);
  const std::optional<std::string> wantPower = expectedPower(expected);
  if (!isTerminationType(row.ActionType) && !wantSuspended && !wantPower) {
    // Measured against the node's state before the send: without it no reading proves anything.
    if (!jsonMember(expected, "before").is_object()) throw EffectUnreadable(readExpectedEffect(Json::object(), expected).why);
  }
  const std::optional<Instance> instance = db::FindByID<Instance>(s.db, *row.InstanceID);
  if (!instance) throw RecordNotFoundError();
  if (!instance->UpstreamID && !row.UpstreamID) throw EffectUnreadable("实例缺少上游 ID，无法核实");
  const UpstreamInstanceReading read = readUpstreamInstance(s, row);
  if (read.status == 404 && isTerminationType(row.ActionType)) {
    return {std::string(kActionStatusSuccess), Json{{"status", "deleted"}, {"message", "上游实例已不存在"}}, nullptr, ""};
  }
  if (read.status == 404) throw UpstreamError("上游实例读取失败：HTTP 404");
  if (isTerminationType(row.ActionType)) throw UpstreamError("上游实例仍存在，删除结果待核实");
  EffectReading reading;
  if (wantSuspended) {
    const std::optional<bool> shown = detailShowsSuspended(read.detail);
    if (!shown) throw UpstreamError("上游实例未显示运行状态");
    reading.shown = *shown == *wantSuspended ? EffectShown::Yes : EffectShown::No;
    reading.why = *wantSuspended ? "上游实例仍在运行" : "上游实例仍处于暂停状态";
  } else if (wantPower) {
    const std::optional<std::string> shown = detailPowerWord(read.detail);
    if (!shown) throw UpstreamError("上游实例未显示运行状态");
    reading.shown = *shown == *wantPower ? EffectShown::Yes : EffectShown::No;
    reading.why = "上游实例显示 " + *shown;
  } else {
    reading = readExpectedEffect(read.detail, expected);
  }
  if (reading.shown == EffectShown::Unreadable) throw EffectUnreadable(reading.why);
  if (reading.shown == EffectShown::No) {
    // Counted from the send: only a step sent with its time on record is judged by it.
    if (const std::optional<db::Time> sent = sendTime(expected)) {
      if (db::DatabaseNow(s.db) - *sent >= createSettlePeriod(s)) throw EffectDidNotHappen(reading.why);
      throw EffectNotYetShown("上游实例暂未显示变更：" + reading.why);
    }
    throw UpstreamError("上游实例未显示变更已生效：" + reading.why);
  }
  return {std::string(kActionStatusSuccess), read.detail, read.detail, ""};
}

// A paid step sent once more: back in the queue with its send marks reset (the node is read again
// before the send) and the resend counted; its checks start again.
void queuePaidStepAgain(const Service& txs, UpstreamActionLog& row, std::string_view prefix, const std::string& why) {
  const Json expected = expectedStateOf(txs, row.ID);
  txs.db.Exec("UPDATE `upstream_action_logs` SET `expected_state` = ? WHERE `id` = ?",
              {withResendCounted(expected).dump(), row.ID});
  row.Status = std::string(kActionStatusQueued);
  row.UpstreamTaskID.reset();
  row.AttemptCount = 0;
  row.ErrorMessage = std::string(prefix) + why;
}

// The task outcome written into `row`; answers the status and task object the local effects see.
// `checkFailed`: the status comes from checks that could not be made (no money moves on it).
struct checkOutcome {
  std::string status;
  Json task;
  bool checkFailed = false;
};
checkOutcome recordCheck(const Service& s, UpstreamActionLog& row, db::Time now) {
  const bool unknown = outcomeUnknown(s, row);
  if (!row.UpstreamTaskID && !unknown && !checksHostInsteadOfTask(s, row)) {
    row.Status = std::string(kActionStatusNoTask);
    row.CompletedAt = now;
    return {"", Json::object()};  // a row without task changes nothing else
  }
  upstreamTaskResult result;
  try {
    if (unknown && upstreamStepPaid(row.ActionType)) {
      // Claimed, and its sender stopped before the call: nothing went out, so it is sent now.
      if (sendNeverMade(expectedStateOf(s, row.ID))) {
        row.Status = std::string(kActionStatusQueued);
        row.ErrorMessage = std::string(kNeverSentPrefix) + "认领后未记录发送";
        return {"", Json::object()};
      }
    }
    if (unknown) {
      result = verifyByReadingInstance(s, row);
    } else {
      try {
        result = checkUpstreamTask(s, row);
      } catch (const UpstreamTaskMissing&) {
        // The node dropped the task record: the instance tells whether the step took effect.
        result = verifyByReadingInstance(s, row);
      }
    }
  } catch (const db::Error&) {
    throw;
  } catch (const std::exception& e) {
    // A caller's power step kept open after an answer that said nothing is settled by reading the
    // state it asked for, never sent again behind the caller's back (who may have acted since).
    if (unknown && upstreamStepRepeatable(row.ActionType) && !expectedPower(expectedStateOf(s, row.ID))) {
      // A step safe to repeat whose sender stopped before recording an answer, and whose effect
      // the instance does not show: it is sent again rather than given up on a guess.
      row.Status = std::string(kActionStatusQueued);
      row.ErrorMessage = std::string(kResendAfterStopPrefix) + e.what();
      return {"", Json::object()};
    }
    if (dynamic_cast<const EffectNotYetShown*>(&e) != nullptr) {
      // A reading the node answered is a check that was made: it never counts towards the checks
      // that hand the row to an administrator.
      row.AttemptCount -= 1;
      row.Status = std::string(kActionStatusRunning);
      row.ErrorMessage = std::string(kAwaitingSettlePrefix) + e.what();
      noteReadingAnswered(s, row.ID);
      return {"", Json::object()};
    }
    const bool resendsLeft = resendCount(expectedStateOf(s, row.ID)) < kPaidStepResends;
    if (dynamic_cast<const EffectDidNotHappen*>(&e) != nullptr) {
      noteReadingAnswered(s, row.ID);
      // Sent again where that cannot buy twice; otherwise (or once its resends are spent) its
      // money goes back, as after a refusal.
      if (paidStepSafeToSendAgain(row) && resendsLeft) {
        queuePaidStepAgain(s, row, kSentAgainPrefix, e.what());
        return {"", Json::object()};
      }
      row.Status = std::string(kActionStatusFailed);
      row.CompletedAt = now;
      row.ErrorMessage = std::string(kDidNotHappenPrefix) + e.what();
      // The node may still apply it late: later runs keep reading the step for that.
      storeExpectedState(s, row.ID, withGivenBack(expectedStateOf(s, row.ID), now));
      return {row.Status, Json{{"message", *row.ErrorMessage}}};
    }
    if (unknown && dynamic_cast<const EffectUnreadable*>(&e) != nullptr && paidStepSafeToSendAgain(row) &&
        resendsLeft && !row.UpstreamTaskID) {
      // No reading can show it, but sending it again cannot buy twice: the node's next answer
      // decides it (done, or refused and given back).
      queuePaidStepAgain(s, row, kUnreadableSentAgainPrefix, e.what());
      return {"", Json::object()};
    }
    // Only a step sent without answer (or retried to be read) goes to an administrator at once: a
    // row whose sender has not recorded its answer may still be in flight, and a task the node
    // does not show may yet appear, so reading those is only a check that could not be made.
    const bool unreadable =
        dynamic_cast<const EffectUnreadable*>(&e) != nullptr && !row.UpstreamTaskID && sendRecordedUnknown(row);
    // Readings that could not be made go to a person only once they failed over the settle period
    // as well as kFailedChecksBeforeFailure times: a node down for a few minutes is read again.
    const bool spreadOverSettle = !unreadable && readingsFailedOverSettlePeriod(s, row.ID, now);
    const bool gaveUp = unreadable || (row.AttemptCount >= kFailedChecksBeforeFailure && spreadOverSettle);
    row.Status = std::string(gaveUp ? kActionStatusFailed : kActionStatusRunning);
    if (gaveUp) row.CompletedAt = now;
    row.ErrorMessage = std::string(unreadable ? kUnreadablePrefix : kSyncFailurePrefix) + e.what();
    return {row.Status, Json{{"message", *row.ErrorMessage}}, true};
  }
  const bool rawGiven = !result.Raw.is_null() && !(result.Raw.is_string() && result.Raw.get<std::string>().empty());
  row.TaskPayload = upstreamActionPayloadJSON(maskSecrets(rawGiven ? result.Raw : result.Task));
  row.Status = result.Status;
  // Counted from the last send (a row written after its call was written as it was sent).
  const db::Time sentAt = sendTime(expectedStateOf(s, row.ID)).value_or(row.CreatedAt);
  if (!finalTaskStatus(row.Status) && now - sentAt >= kOpenTaskForAPerson) {
    // A task the node still runs a day after the step was sent will not end by waiting: a person
    // looks, no money moves, and the row is still read.
    row.Status = std::string(kActionStatusFailed);
    row.CompletedAt = now;
    row.ErrorMessage = std::string(kOpenTaskPrefix) + "上游任务仍显示进行中";
    noteReadingAnswered(s, row.ID);
    return {row.Status, Json{{"message", *row.ErrorMessage}}, true};
  }
  if (finalTaskStatus(row.Status)) row.CompletedAt = now;
  if (row.Status == kActionStatusFailed) {
    if (!result.Error.empty()) row.ErrorMessage = result.Error;
  } else {
    row.ErrorMessage.reset();
  }
  noteReadingAnswered(s, row.ID);
  return {row.Status, result.Task};
}

// A failure that no check could confirm goes to an administrator: the instance's log says so,
// nothing else moves.
void noteManualHandling(const Service& s, const UpstreamActionLog& row, const std::string& reason) {
  if (!row.InstanceID) return;
  db::UpdateColumns<Instance>(s.db, *row.InstanceID,
                              {{"provision_log", db::Value(std::string(kManualHandlingLog) + "：" + reason)}});
}

std::optional<UpstreamActionLog> lockRow(const db::Handle& tx, std::int64_t rowID, SyncLock lock) {
  const char* tail = lock == SyncLock::SkipBusyOrClosed
                         ? "WHERE id = ? AND status IN ('submitted', 'running') LIMIT 1 FOR UPDATE SKIP LOCKED"
                         : "WHERE id = ? LIMIT 1 FOR UPDATE";
  auto rows = db::Find<UpstreamActionLog>(tx, tail, {rowID});
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

bool effectsApplied(const db::Handle& tx, std::int64_t rowID) {
  auto row = tx.QueryRow("SELECT `effects_applied_at` IS NOT NULL FROM `upstream_action_logs` WHERE `id` = ?", {rowID});
  return row && row->Get<std::int64_t>(0) != 0;
}

void refreshRefundOf(const Service& s, std::int64_t rowID) {
  auto row = s.db.QueryRow("SELECT `order_refund_id` FROM `upstream_action_logs` WHERE `id` = ?", {rowID});
  if (row && row->GetOpt<std::int64_t>(0)) refreshRefundResourceStatus(s, *row->GetOpt<std::int64_t>(0));
}

// The row as the administrators see it: its columns (the effects marker left out), raw.
Json rawActionRow(const Service& s, std::int64_t rowID) {
  auto rows = rawRows(s.db, "SELECT " + db::SelectList<UpstreamActionLog>() + " FROM `upstream_action_logs` WHERE `id` = ?",
                      {rowID});
  if (rows.empty()) throw HTTPError(404, "record not found");
  return rows.front();
}

// Where a retried row goes: a row with a task polls it again; without one the step is sent again
// when that is safe, else its outcome is read from the instance. Never closed without a call or
// a reading.
std::string retriedStatus(const UpstreamActionLog& row) {
  if (row.UpstreamTaskID) return std::string(kActionStatusSubmitted);
  return std::string(upstreamStepRepeatable(row.ActionType) ? kActionStatusQueued : kActionStatusRunning);
}

// A step with a path was recorded for the remote server the instance held then: the path carries
// that server's upstream id, and a send or a reading goes to the node the instance is bound to
// now. Once the instance was moved to another node or upstream id (the old server may be another
// instance's by now), the step is not sent or read again by hand: 409, a person closes it. Plugin
// steps act through the instance's current binding, and a step recorded before the instance had
// an upstream id names no server; neither is refused here.
void requireStepOfCurrentBinding(const db::Handle& h, const UpstreamActionLog& row) {
  if (!row.InstanceID || !row.UpstreamID) return;
  if (TrimSpace(row.RequestMethod.value_or("")) == kActionMethodPlugin) return;
  auto instance = h.QueryRow("SELECT `cloud_server_id`, `upstream_id` FROM `instances` WHERE `id` = ?", {*row.InstanceID});
  if (!instance) return;  // the sender refuses a step of a missing instance itself
  if (instance->GetOpt<std::int64_t>(0) != row.CloudServerID || instance->GetOpt<std::int64_t>(1) != row.UpstreamID) {
    throw HTTPError(409, "the instance is no longer bound to the remote server this step was recorded for");
  }
}

constexpr std::string_view kRetryRefundedOrder = "该上游动作所属订单已退款，不再向上游发送，不能重试";
constexpr std::string_view kRetryWithdrawn = "该上游动作已撤回，未曾发送，不能重试";

// A retry reopens only what may still be sent or read: never a step whose order a refund closed
// (its money went back: the change must not reach the node, whatever status the step stands in),
// nor a step withdrawn before it was ever sent (superseded: what withdrew it still stands).
void requireRetryable(const db::Handle& tx, const UpstreamActionLog& row) {
  if (stepOfRefundedOrder(tx, row.ID)) throw HTTPError(409, std::string(kRetryRefundedOrder));
  if (row.Status == kActionStatusSuperseded) throw HTTPError(409, std::string(kRetryWithdrawn));
}

// A paid step whose money has not been settled either way: only an administrator's outcome
// closes it.
bool awaitsAdministratorOutcome(const db::Handle& tx, const UpstreamActionLog& row) {
  const bool openOrFailed = upstreamActionStatusOpen(row.Status) || row.Status == kActionStatusFailed;
  return row.OrderID && isPaidOrderType(row.ActionType) && openOrFailed && !effectsApplied(tx, row.ID);
}

constexpr std::string_view kOutcomeDelivered = "delivered";
constexpr std::string_view kOutcomeNotDelivered = "not_delivered";

// A paid step whose money was settled one way or the other (by a reading, a refusal or an
// administrator's outcome): it stays decided.
bool decidedPaidStep(const db::Handle& tx, const UpstreamActionLog& row) {
  return row.OrderID && isPaidOrderType(row.ActionType) && effectsApplied(tx, row.ID);
}

// How a decided paid step was settled: its order's money went back (not delivered) or not.
std::string_view settledOutcome(const db::Handle& tx, const UpstreamActionLog& row) {
  auto order = tx.QueryRow("SELECT `status` FROM `orders` WHERE `id` = ?", {*row.OrderID});
  return order && order->Get<std::string>(0) == "refunded" ? kOutcomeNotDelivered : kOutcomeDelivered;
}

// A retry would reopen a settled step: the owner's renewals and changes would wait on it again and
// nothing would close it. A second outcome other than the one applied would move nothing and say
// success: both are refused, nothing changed; the same outcome again is answered as it stands.
void requireUndecidedOrSameOutcome(const db::Handle& tx, const UpstreamActionLog& row, std::string_view status,
                                   std::string_view outcome) {
  if (!decidedPaidStep(tx, row)) return;
  if (status == kActionStatusSubmitted) {
    throw HTTPError(409, "该付费上游动作已结算，不能重试");
  }
  if (status == kActionStatusManualHandled && !outcome.empty()) {
    if (outcome != kOutcomeDelivered && outcome != kOutcomeNotDelivered) {
      throw HTTPError(400, R"(outcome is required for a paid upstream step: "delivered" or "not_delivered")");
    }
    const std::string_view applied = settledOutcome(tx, row);
    if (outcome != applied) {
      throw HTTPError(409, "该付费上游动作已按 " + std::string(applied) + " 结算，不能改为其他结果");
    }
  }
}

// The administrator's word on a paid step no reading could settle, applied on the locked row:
// delivered finalises the change (a renewal is already on the instance), not delivered gives the
// money back as a refusal does. Either is recorded as the row's effects, so nothing applies twice.
void settleByAdministrator(const Service& txs, const UpstreamActionLog& row, std::string_view outcome, db::Time now) {
  if (outcome == kOutcomeDelivered) {
    if (row.ActionType != kActionTypeInstanceRenew) finalizeAdvancedPaidOrderTx(txs, *row.OrderID);
    queueUnsuspendAfterRenewal(txs, row);
    markEffectsApplied(txs, row, kActionStatusSuccess, now);
  } else if (outcome == kOutcomeNotDelivered) {
    compensateAdvancedPaidOrderTx(txs, *row.OrderID, "管理员确认上游未执行");
    markEffectsApplied(txs, row, kActionStatusFailed, now);
    // Given back while the node may still apply it: later runs keep reading it for that.
    storeExpectedState(txs, row.ID, withGivenBack(expectedStateOf(txs, row.ID), now));
  } else {
    throw HTTPError(400, R"(outcome is required for a paid upstream step: "delivered" or "not_delivered")");
  }
}

}  // namespace

void applyLocalTaskResult(const Service& s, const UpstreamActionLog& row, std::string_view status, const Json& task) {
  const std::string reason = firstString(jsonMember(task, "msg"), jsonMember(task, "message"), row.ErrorMessage.value_or(""));
  const std::string_view type = row.ActionType;
  const bool failed = status == kActionStatusFailed;
  const bool done = status == kActionStatusSuccess || status == kActionStatusNoTask;

  if (row.OrderID) {
    if (failed && isPaidOrderType(type)) {
      compensateAdvancedPaidOrderTx(s, *row.OrderID, reason.empty() ? "upstream task failed" : reason);
    } else if (done && oneOf(type, {"upgrade", "disk_create", "disk_resize"})) {
      finalizeAdvancedPaidOrderTx(s, *row.OrderID);
    } else if (done && type == kActionTypeInstanceRenew) {
      queueUnsuspendAfterRenewal(s, row);
    }
  }
  if (!row.InstanceID) return;
  const std::int64_t instanceID = *row.InstanceID;
  // A data disk deleted at the node is no longer paid for: its paid rows end here, with the step.
  if (done) {
    if (const std::optional<std::int64_t> disk = deletedDiskOf(row)) endDeletedPaidDisk(s, instanceID, *disk);
  }
  if (failed && type == kActionTypeInstanceSuspend && row.Source == kActionSourceLifecycle) {
    // The node refused the expiry suspension: the server runs there, so it is active here too, and
    // the next expiry pass suspends it again. Only while no later suspension of the instance is
    // open or done, which would be the one the node shows.
    s.db.Exec("UPDATE `instances` SET `status` = 'active', `suspend_type` = NULL, `updated_at` = ? "
              "WHERE `id` = ? AND `status` = 'suspended' AND `suspend_type` = 'due' AND NOT EXISTS ("
              "SELECT 1 FROM `upstream_action_logs` a WHERE a.`instance_id` = ? AND a.`action_type` = ? "
              "AND a.`id` > ? AND a.`status` NOT IN ('failed', 'superseded', 'ignored'))",
              {db::Now(), instanceID, instanceID, std::string(kActionTypeInstanceSuspend), row.ID});
  }
  // A release that failed (its task failed at the node, or no check could confirm it) may leave
  // the server running: it is held suspended while a person decides (the next run sends the hold).
  if (failed && isTerminationType(type)) holdUnreleasedServer(s, row);
  if (failed) {
    const std::string log = reason.empty() ? std::string(kManualHandlingLog) : std::string(kManualHandlingLog) + "：" + reason;
    db::UpdateColumns<Instance>(s.db, instanceID, {{"provision_log", db::Value(log)}});
    return;
  }
  if (done && type == kActionTypeInstanceSuspend && row.Source == kActionSourceLifecycle) {
    // An expiry suspension an administrator sent again after a refusal left the instance active:
    // suspended here too, unless a renewal moved its expiry past the step.
    s.db.Exec("UPDATE `instances` SET `status` = 'suspended', `suspend_type` = 'due', `updated_at` = ? "
              "WHERE `id` = ? AND `status` = 'active' AND `expires_at` IS NOT NULL AND `expires_at` <= ?",
              {db::Now(), instanceID, row.CreatedAt});
  }
  if (status != kActionStatusSuccess) return;
  if (isTerminationType(type)) {
    db::UpdateColumns<Instance>(s.db, instanceID,
                                {{"status", db::Value("terminated")},
                                 {"suspend_type", db::Value()},
                                 {"terminated_at", db::Value(db::Now())}});
    const std::string remark(TrimSpace(row.Remark.value_or("")));
    RestockReleasedInstanceTx(s, instanceID, row.Source, remark.empty() ? "upstream delete completed" : remark, "");
    endPaidDisksOfReleasedInstance(s.db, instanceID, "实例已释放");
  } else if (type == kActionTypeInstanceSuspend && row.Source != kActionSourceLifecycle) {
    // Only from the state the suspension was sent from: a finished suspension never revives a
    // terminated or failed instance, nor undoes a renewal that reactivated it meanwhile. The
    // lifecycle suspended its instance when it queued the step; a renewal since then stands.
    s.db.Exec("UPDATE `instances` SET `status` = 'suspended', `suspend_type` = 'due', `updated_at` = ? "
              "WHERE `id` = ? AND `status` = 'active'",
              {db::Now(), instanceID});

  } else if (type == kActionTypeInstanceUnsuspend) {
    s.db.Exec("UPDATE `instances` SET `status` = 'active', `suspend_type` = NULL, `updated_at` = ? "
              "WHERE `id` = ? AND `status` = 'suspended'",
              {db::Now(), instanceID});
  } else if (row.Source == kActionSourceUser && !row.UpstreamTaskID && (type == "suspend" || type == "unsuspend")) {
    // An owner's suspend or unsuspend whose answer was lost, read back from the node: written as
    // the owner's route writes an answered one, only from the state it was sent from (an owner's
    // later action, or any other suspension, stands).
    if (type == "suspend") {
      s.db.Exec("UPDATE `instances` SET `status` = 'suspended', `suspend_type` = 'user', `updated_at` = ? "
                "WHERE `id` = ? AND `status` = 'active'",
                {db::Now(), instanceID});
    } else {
      s.db.Exec("UPDATE `instances` SET `status` = 'active', `suspend_type` = NULL, `updated_at` = ? "
                "WHERE `id` = ? AND `status` = 'suspended' AND `suspend_type` = 'user'",
                {db::Now(), instanceID});
    }
  } else if (row.Source == kActionSourceAdmin && !row.UpstreamTaskID && (type == "suspend" || type == "unsuspend")) {
    // A member of staff's suspend or unsuspend whose answer was lost, read back from the node:
    // written as the administrator's route writes an answered one (instances/admin_instances.h).
    const Json expected = expectedStateOf(s, row.ID);
    const std::optional<bool> suspended = expectedSuspension(expected);
    const std::optional<Instance> now = db::FindByID<Instance>(s.db, instanceID);
    if (suspended && now && now->Status == (*suspended ? "active" : "suspended")) {
      markStaffPowerStep(s, *now, *suspended, expectedSuspendType(expected).value_or("manual"));
    }
  }
}

void markEffectsApplied(const Service& s, const UpstreamActionLog& row, std::string_view status, db::Time now) {
  // A failure whose only effect is the note on the instance stays retryable: an administrator's
  // retry that then sees the step done still applies it.
  if (status == kActionStatusFailed && !(row.OrderID && isPaidOrderType(row.ActionType))) return;
  s.db.Exec("UPDATE `upstream_action_logs` SET `effects_applied_at` = ? WHERE `id` = ?", {now, row.ID});
}

namespace {

// The local effects of a final outcome a check found, in a savepoint of the row's transaction.
void applyCheckedOutcome(const Service& s, db::Handle& tx, UpstreamActionLog& row, const checkOutcome& check,
                         db::Time now) {
  const Service txs = s.withDB(tx);
  try {
    tx.Transaction([&](db::Handle effects) { applyLocalTaskResult(s.withDB(effects), row, check.status, check.task); });
    markEffectsApplied(txs, row, check.status, now);
  } catch (const HTTPError& e) {
    // A conflict that no later poll resolves (the paid order was refunded meanwhile): the row
    // closes with the reason instead of rolling back at the head of every run.
    if (e.Status != 409) throw;
    row.ErrorMessage = "本地处理被拒绝：" + std::string(e.what());
    markEffectsApplied(txs, row, kActionStatusSuccess, now);
  }
}

// How often a step handed to a person, or one given back, is read again.
constexpr auto kPersonStepRereadEvery = std::chrono::minutes(5);

// A paid step handed to a person because its readings failed is read once more, as the open step
// it was: the node showing the change decides it done, showing the state from before decides it
// not done (sent again where that cannot buy twice, else its money back once). A reading that
// still cannot be made leaves it with the person as it was. Answers the row's status when this
// reading decided it (or queued it again), nullopt otherwise.
std::optional<std::string> rereadStepAwaitingPerson(const Service& s, std::int64_t rowID) {
  const db::Time now = db::DatabaseNow(s.db);
  std::optional<std::string> answer;
  std::optional<UpstreamActionLog> settled;
  db::CommitMarker checked;
  s.db.Transaction(checked, [&](db::Handle tx) {
    const Service txs = s.withDB(tx);
    std::vector<UpstreamActionLog> locked = db::Find<UpstreamActionLog>(
        tx, "WHERE id = ? AND status = 'failed' AND effects_applied_at IS NULL LIMIT 1 FOR UPDATE SKIP LOCKED", {rowID});
    if (locked.empty()) return;
    UpstreamActionLog row = std::move(locked.front());
    const UpstreamActionLog handed = row;
    row.Status = std::string(kActionStatusRunning);
    row.CompletedAt.reset();
    row.AttemptCount += 1;
    row.LastCheckedAt = now;
    const checkOutcome check = recordCheck(txs, row, now);
    const bool decided = !check.checkFailed && finalTaskStatus(row.Status) && !check.status.empty();
    if (decided) {
      applyCheckedOutcome(s, tx, row, check, now);
      settled = row;
      answer = row.Status;
    } else if (row.Status == kActionStatusQueued) {
      answer = row.Status;  // shown not done: sent again
    } else {
      // Still nothing the node shows: the person keeps it, with what they were told.
      const std::int64_t attempts = row.AttemptCount;
      row = handed;
      row.AttemptCount = attempts;
      row.LastCheckedAt = now;
    }
    db::Update(tx, row);
    checked = {"upstream_action_logs", {{"id", db::Value(row.ID)}, {"updated_at", db::Value(row.UpdatedAt)}}};
  });
  if (settled) tellOwnerOfStepOutcome(s, *settled);
  return answer;
}

// The paid steps handed to a person after failed readings, still paid and undecided, each read no
// more often than kPersonStepRereadEvery. Plugin steps and those no reading can show are left out.
void rereadStepsAwaitingPerson(const Service& s, std::int64_t limit) {
  const db::Rows rows = s.db.Query(
      "SELECT a.`id` FROM `upstream_action_logs` a JOIN `orders` o ON o.`id` = a.`order_id` "
      "WHERE a.`status` = 'failed' AND a.`effects_applied_at` IS NULL AND o.`status` = 'paid' "
      "AND a.`action_type` IN " + std::string(kPaidStepTypesSQL) + " "
      "AND COALESCE(a.`request_method`, '') <> ? AND COALESCE(a.`error_message`, '') NOT LIKE ? "
      "AND (a.`last_checked_at` IS NULL OR a.`last_checked_at` <= ?) ORDER BY a.`last_checked_at` ASC, a.`id` ASC LIMIT ?",
      {std::string(kActionMethodPlugin), std::string(kUnreadablePrefix) + "%", db::DatabaseNow(s.db) - kPersonStepRereadEvery, limit});
  for (const db::Row& r : rows) {
    if (upstreamStopBegun()) return;
    const auto id = r.Get<std::int64_t>(0);
    try {
      rereadStepAwaitingPerson(s, id);
    } catch (const std::exception& e) {
      if (s.logger) s.logger->Warn("upstream step awaiting a person not read", {{"action_id", id}, {"error", e.what()}});
    }
  }
}

}  // namespace

std::optional<std::string> syncOneUpstreamAction(const Service& s, std::int64_t rowID, SyncLock lock) {
  s.requireDB();
  if (lock == SyncLock::WaitAny) {
    // A queued step is sent, not polled: polling would close it unsent. The administrator's poll
    // sends it at once, busy wait or not; one it cannot claim (another sender has it, or sent it
    // and queued it again since it was read) is left as it is for the next run.
    const auto statusNow = [&] {
      auto status = s.db.QueryRow("SELECT `status` FROM `upstream_action_logs` WHERE `id` = ?", {rowID});
      if (!status) throw RecordNotFoundError();
      return status->Get<std::string>(0);
    };
    if (statusNow() == kActionStatusQueued) {
      if (auto sent = sendQueuedUpstreamAction(s, rowID, /*honourBusyWait=*/false)) return sent->Status;
      if (std::string now = statusNow(); now == kActionStatusQueued) return now;
    }
  }
  // The database's clock: the in-flight window and the check's stamps are judged alike by every process.
  const db::Time now = db::DatabaseNow(s.db);
  std::optional<std::string> answer;
  std::optional<UpstreamActionLog> settled;  // the row when this check gave it a final status
  // The row as this check stamped it: a COMMIT whose answer was lost is looked up by it, as the
  // sender's record is (outbox.h); one that did not apply is simply checked again by the next run.
  db::CommitMarker checked;
  s.db.Transaction(checked, [&](db::Handle tx) {
    const Service txs = s.withDB(tx);
    std::optional<UpstreamActionLog> locked = lockRow(tx, rowID, lock);
    if (!locked) {
      if (lock == SyncLock::WaitAny) throw RecordNotFoundError();
      return;
    }
    UpstreamActionLog row = std::move(*locked);
    if (lock == SyncLock::SkipBusyOrClosed && sendMayBeInFlight(txs, row, now)) return;
    // Read again under the lock: a row queued again since its status was read (another poll found
    // its claim never sent) is the senders', and one withdrawn unsent (superseded: its order was
    // refunded, say) was never sent. Polled, either would be recorded as finished without a call.
    if (row.Status == kActionStatusQueued || row.Status == kActionStatusSuperseded) {
      answer = row.Status;
      return;
    }
    const bool mayApply = upstreamActionStatusOpen(row.Status) && !effectsApplied(tx, rowID);
    row.AttemptCount += 1;
    row.LastCheckedAt = now;
    checkOutcome check = recordCheck(txs, row, now);
    const bool apply = mayApply && finalTaskStatus(row.Status) && !check.status.empty();
    if (apply && check.checkFailed) {
      noteManualHandling(txs, row, row.ErrorMessage.value_or(""));
    } else if (apply) {
      applyCheckedOutcome(s, tx, row, check, now);
    }
    db::Update(tx, row);
    checked = {"upstream_action_logs", {{"id", db::Value(row.ID)}, {"updated_at", db::Value(row.UpdatedAt)}}};
    answer = row.Status;
    if (mayApply && finalTaskStatus(row.Status)) settled = row;
  });
  if (settled) {
    noteIfAwaitingPerson(s, *settled);
    tellOwnerOfStepOutcome(s, *settled);
  }
  return answer;
}

Json SyncPendingUpstreamActions(const Service& s, std::int64_t limit) {
  s.requireDB();
  if (limit <= 0) limit = 100;
  Json summary{{"checked", 0}, {"success", 0},  {"failed", 0},         {"running", 0},
               {"no_task", 0}, {"errored", 0}, {"awaiting_person", 0}};
  std::set<std::int64_t> refunds;
  const auto add = [&](const char* counter, std::int64_t n) {
    summary[counter] = summary[counter].get<std::int64_t>() + n;
  };
  const auto count = [&](const std::string& status) {
    const bool counted =
        summary.contains(status) && status != "checked" && status != "errored" && status != "awaiting_person";
    add("checked", 1);
    add(counted ? status.c_str() : "running", 1);
  };
  // A row this run failed for a person (its send or its check): the run reports it.
  const auto handedToPerson = [&](std::int64_t id, const std::string& status) {
    if (status != kActionStatusFailed) return;
    try {
      if (stepAwaitsPerson(s.db, id)) add("awaiting_person", 1);
    } catch (const std::exception& e) {
      if (s.logger) s.logger->Warn("upstream step not weighed for a person", {{"action_id", id}, {"error", e.what()}});
    }
  };

  // Steps still queued first (their money moved already); a run that loses the claim skips one.
  // A step answered busy or unknown waits before it is sent again (outbox.h); the rows inside their
  // shortest wait are left out here, the send itself honours the longer waits. So are the renewals'
  // unsuspends waiting to read a running server once more (kRunningRecheckNote).
  std::set<std::int64_t> sent;
  const db::Time now = db::DatabaseNow(s.db);
  const db::Rows queued = s.db.Query(
      "SELECT `id`, `order_refund_id` FROM `upstream_action_logs` "
      "WHERE `status` = 'queued' AND NOT (`last_checked_at` IS NOT NULL AND `last_checked_at` > ? "
      "AND (COALESCE(`error_message`, '') LIKE ? OR COALESCE(`error_message`, '') LIKE ?)) "
      "AND NOT (`last_checked_at` IS NOT NULL AND `last_checked_at` > ? "
      "AND COALESCE(`error_message`, '') LIKE ?) ORDER BY `id` ASC LIMIT ?",
      {now - kBusyResendFirstWait, std::string(kBusyResendNote) + "%", std::string(kUnknownResendNote) + "%",
       now - createSettlePeriod(s), std::string(kRunningRecheckNote) + "%", limit});
  for (const db::Row& r : queued) {
    const auto id = r.Get<std::int64_t>(0);
    try {
      std::optional<UpstreamActionLog> row = sendQueuedUpstreamAction(s, id);
      if (!row) continue;
      sent.insert(id);
      count(row->Status);
      handedToPerson(id, row->Status);
    } catch (const std::exception& e) {
      count("errored");
      if (s.logger) s.logger->Warn("upstream step send failed", {{"action_id", id}, {"error", e.what()}});
    }
    if (auto refund = r.GetOpt<std::int64_t>(1)) refunds.insert(*refund);
  }

  const std::int64_t left = limit - static_cast<std::int64_t>(sent.size());
  const db::Rows picked =
      left <= 0 ? db::Rows{}
                : s.db.Query("SELECT `id`, `order_refund_id` FROM `upstream_action_logs` WHERE `status` IN ('submitted', 'running')"
                             " ORDER BY `last_checked_at` IS NOT NULL ASC, `last_checked_at` ASC, `id` ASC LIMIT ?",
                             {left + static_cast<std::int64_t>(sent.size())});
  std::int64_t polled = 0;
  for (const db::Row& r : picked) {
    // A stopping server reads nothing more: a reading cut short would count as a check that could
    // not be made. The rows wait for the run after the restart.
    if (upstreamStopBegun()) break;
    const auto id = r.Get<std::int64_t>(0);
    if (sent.count(id) || polled >= left) continue;  // just sent: its first poll is the next run's
    ++polled;
    try {
      std::optional<std::string> status = syncOneUpstreamAction(s, id, SyncLock::SkipBusyOrClosed);
      if (!status) {
        --polled;
        continue;  // another run has it, or it closed meanwhile
      }
      count(*status);
      handedToPerson(id, *status);
    } catch (const std::exception& e) {
      count("errored");
      if (s.logger) s.logger->Warn("upstream action sync failed", {{"action_id", id}, {"error", e.what()}});
    }
    if (auto refund = r.GetOpt<std::int64_t>(1)) refunds.insert(*refund);
  }
  // A renewed server its unsuspend left stopped is read again: one the node shows running closes;
  // so are releases and suspensions left to a person after answers that said nothing.
  try {
    if (!upstreamStopBegun()) recheckStoppedRenewedServers(s, limit);
    if (!upstreamStopBegun()) recheckStepsLeftToAPerson(s, limit);
  } catch (const std::exception& e) {
    if (s.logger) s.logger->Warn("stopped renewed servers not read", {{"error", e.what()}});
  }
  // Paid steps handed to a person after failed readings are read again, and steps given back are
  // watched for an effect the node shows late (one a person has to decide is reported).
  try {
    if (!upstreamStopBegun()) rereadStepsAwaitingPerson(s, limit);
    if (!upstreamStopBegun()) add("awaiting_person", watchGivenBackSteps(s, limit).handedToPerson);
  } catch (const std::exception& e) {
    if (s.logger) s.logger->Warn("undecided or given back paid steps not read", {{"error", e.what()}});
  }
  for (std::int64_t refund : refunds) refreshRefundResourceStatus(s, refund);
  return summary;
}

// ---- administration ----

Json AdminListUpstreamActions(const Service& s, const AdminUpstreamActionQuery& q) {
  s.requireDB();
  PreparedQuery pq;
  pq.select = db::SelectList<UpstreamActionLog>("a") + ", u.`username`, o.`out_order_no` AS `order_no`";
  pq.from = "`upstream_action_logs` a LEFT JOIN `users` u ON u.`id` = a.`user_id`"
            " LEFT JOIN `orders` o ON o.`id` = a.`order_id`";
  const auto textFilter = [&](const std::string& value, const char* condition) {
    if (value.empty()) return;
    pq.where.emplace_back(condition);
    pq.params.emplace_back(value);
  };
  const auto idFilter = [&](const std::optional<std::int64_t>& value, const char* condition) {
    if (!value) return;
    pq.where.emplace_back(condition);
    pq.params.emplace_back(*value);
  };
  textFilter(q.Status, "a.`status` = ?");
  textFilter(q.Source, "a.`source` = ?");
  textFilter(q.ActionType, "a.`action_type` = ?");
  idFilter(q.UserID, "a.`user_id` = ?");
  idFilter(q.OrderID, "a.`order_id` = ?");
  idFilter(q.InstanceID, "a.`instance_id` = ?");
  if (!q.Search.empty()) {
    pq.where.emplace_back(
        "(a.`action_type` LIKE ? OR a.`request_path` LIKE ? OR a.`resource_id` LIKE ? OR a.`error_message` LIKE ?"
        " OR a.`remark` LIKE ? OR o.`out_order_no` LIKE ? OR u.`username` LIKE ?)");
    for (int i = 0; i < 7; ++i) pq.params.emplace_back("%" + q.Search + "%");
  }
  pq.order = "a.`id` DESC";
  AdminListQuery page;
  page.Limit = q.Limit;
  page.Offset = q.Offset;
  return adminRawPage(s.db, pq, page);
}

Json AdminSyncUpstreamAction(const Service& s, std::int64_t actionID) {
  s.requireDB();
  if (auto row = db::FindByID<UpstreamActionLog>(s.db, actionID)) requireStepOfCurrentBinding(s.db, *row);
  try {
    syncOneUpstreamAction(s, actionID, SyncLock::WaitAny);
  } catch (const RecordNotFoundError&) {
    throw HTTPError(404, "upstream action not found");
  }
  refreshRefundOf(s, actionID);
  return rawActionRow(s, actionID);
}

Json AdminUpstreamActionUpdate(const Service& s, std::int64_t actionID, std::string_view status,
                               std::string_view remark, std::string_view outcome) {
  s.requireDB();
  // A change the node applied after its money went back is billed, waived or sent back.
  if (decideLateEffect(s, actionID, status, remark, outcome)) {
    Json row = rawActionRow(s, actionID);
    refreshRefundOf(s, actionID);
    return row;
  }
  // The database's clock: a step given back here is watched for a late effect by that clock.
  const db::Time now = db::DatabaseNow(s.db);
  // The row stamped with this decision's time shows that the decision committed.
  const db::CommitMarker decided{"upstream_action_logs", {{"id", db::Value(actionID)}, {"updated_at", db::Value(now)}}};
  // A deadlock victim runs once more from the start: the server rolled all of it back.
  retryOnDeadlock(s.db, [&] {
    return s.db.Transaction(db::Isolation::ReadCommitted, decided, [&](db::Handle tx) {
      const Service txs = s.withDB(tx);
      std::optional<UpstreamActionLog> locked = lockRow(tx, actionID, SyncLock::WaitAny);
      if (!locked) throw HTTPError(404, "record not found");
      const UpstreamActionLog& row = *locked;
      std::string next(status);
      db::Assignments set{{"updated_at", db::Value(now)}, {"last_checked_at", db::Value(now)}};
      if (status == kActionStatusSubmitted) {
        requireRetryable(tx, row);
        requireStepOfCurrentBinding(tx, row);
        requireUndecidedOrSameOutcome(tx, row, status, outcome);
        next = retriedStatus(row);
        set.emplace_back("completed_at", db::Value());
        // Sent again from the first of its waits: answers counted before the retry are spent.
        if (next == kActionStatusQueued) set.emplace_back("attempt_count", db::Value(std::int64_t{0}));
        // A row to be read again says why it is open (and that no sender has it in flight).
        set.emplace_back("error_message",
                         next == kActionStatusRunning ? db::Value(std::string(kRetriedForReading)) : db::Value());
      } else {
        set.emplace_back("completed_at", db::Value(now));
        requireUndecidedOrSameOutcome(tx, row, status, outcome);
        if (awaitsAdministratorOutcome(tx, row)) {
          // Closing a paid step decides where its money goes: only mark-handled with an outcome does.
          if (status != kActionStatusManualHandled) {
            throw HTTPError(409, "该上游动作涉及已付款项，请通过标记处理并选择 delivered 或 not_delivered 结算");
          }
          settleByAdministrator(txs, row, outcome, now);
        }
      }
      set.emplace_back("status", db::Value(next));
      const std::string trimmed(TrimSpace(remark));
      if (!trimmed.empty()) set.emplace_back("remark", db::Value(trimmed));
      db::UpdateColumns<UpstreamActionLog>(tx, actionID, set);
    });
  });
  Json row = rawActionRow(s, actionID);
  refreshRefundOf(s, actionID);
  return row;
}

}  // namespace orv::commerce
