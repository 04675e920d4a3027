// Upstream steps written with the money that pays for them, and their sending after the commit.
#include "domain/commerce/upstream/outbox.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "db/clock.h"
#include "db/error.h"
#include "db/record.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/instance_lifecycle.h"
#include "domain/commerce/upstream/action_sync.h"
#include "domain/commerce/upstream/answer_outcome.h"
#include "domain/commerce/upstream/dispatch.h"
#include "domain/commerce/upstream/expected_state.h"
#include "domain/commerce/upstream/pending_release.h"
#include "domain/commerce/upstream/person_queue.h"
#include "domain/commerce/upstream/plugin_manage.h"
#include "domain/commerce/upstream/power_state.h"
#include "http/json_body.h"
#include "net/http_client.h"

namespace orv::commerce {

namespace {

constexpr std::string_view kNotSentPrefix = "上游暂不可达，待重新发送：";
// What a renewal's unsuspend the node refused tells the administrators in the failed-steps list.
constexpr std::string_view kResumptionRefusedPrefix = "已续费实例未恢复运行，待管理员处理：";
// How often a renewed server left stopped is read again to see whether it runs after all.
constexpr auto kStoppedServerRecheckEvery = std::chrono::minutes(5);
// The remark of the suspension that holds a refunded server while its release waits for a busy node.
constexpr std::string_view kReleaseHoldRemark = "释放等待期间暂停实例";
constexpr std::string_view kZJMFCancelPath = "/host/cancel";
constexpr std::string_view kZJMFRenewPath = "/renew";
// The steps a refund of their order takes back while they are unsent: the paid ones and a renewal's
// unsuspend (closeUnsentStepsOfRefundedOrder).
constexpr std::string_view kStepsTakenBackByRefund =
    "('instance_renew', 'upgrade', 'disk_create', 'disk_resize', 'instance_unsuspend')";
constexpr std::string_view kRefundedOrderStepClosed = "订单已退款，未发送的上游步骤不再发送";

// The condition, on a row of `upstream_action_logs`, that it is such a step of an order a refund
// closed ("refunded", or "cancelled" when it gave nothing back): it is never sent.
std::string stepOfRefundedOrderSQL() {
  return "(`upstream_action_logs`.`action_type` IN " + std::string(kStepsTakenBackByRefund) +
         " AND EXISTS (SELECT 1 FROM `orders` o WHERE o.`id` = `upstream_action_logs`.`order_id` "
         "AND o.`status` IN ('refunded', 'cancelled')))";
}

std::mutex hookMu;
std::function<void(std::string_view)>& hookSlot() {
  static std::function<void(std::string_view)> hook;
  return hook;
}
std::function<void(std::string_view)>& stageHookSlot() {
  static std::function<void(std::string_view)> hook;
  return hook;
}
// Runs the crash tests' hook at a stage of a send; production never sets it.
void sendStage(std::string_view stage) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(hookMu);
    hook = stageHookSlot();
  }
  if (hook) hook(stage);
}

// A shorter end for each send than the client's own time-out; tests only.
std::optional<std::chrono::milliseconds>& sendLimitSlot() {
  static std::optional<std::chrono::milliseconds> limit;
  return limit;
}

UpstreamDeadline sendDeadline() {
  std::lock_guard lock(hookMu);
  if (!sendLimitSlot()) return std::nullopt;
  return std::chrono::steady_clock::now() + *sendLimitSlot();
}


// A step no provider can carry: recorded as a completed failure in the caller's transaction (one
// that leaves a server for a person to release says so in the log).
UpstreamActionLog unsupportedRow(const Service& txs, UpstreamActionLog row, std::string_view message) {
  row.Status = std::string(kActionStatusFailed);
  row.ErrorMessage = std::string(message);
  row.CompletedAt = db::Now();
  UpstreamActionLog stored = createUpstreamActionLog(txs, std::move(row));
  noteIfAwaitingPerson(txs, stored);
  return stored;
}

// The product of a server on the plugin road whose plugin declares the action.
std::optional<Product> pluginProductFor(const Service& s, const Instance& instance, std::string_view action) {
  std::optional<Product> product = pluginRoadProduct(s.db, instance);
  if (product && pluginActionAllowedOrMissing(s, *product, action)) return product;
  return std::nullopt;
}

// The plugin of a server on the plugin road as texts for staff name it.
std::string pluginNamed(const Product& product) {
  const std::string plugin = instanceRoad(product, std::nullopt).plugin;
  return plugin.empty() ? "（未指定）" : plugin;
}

std::optional<CloudServer> zjmfServerOf(const Service& s, const Instance& instance) {
  if (!instance.CloudServerID) return std::nullopt;
  std::optional<CloudServer> server = db::FindByID<CloudServer>(s.db, *instance.CloudServerID);
  if (!server || !isZJMFServer(*server)) return std::nullopt;
  return server;
}

// How a send ended.
// ReadAgain: nothing was sent; the node is read once more after a wait (runningRecheckWaiting).
enum class Outcome { Accepted, Refused, Unknown, NotSent, Superseded, ReadAgain };
struct Delivery {
  Outcome outcome = Outcome::Unknown;
  std::string status;  // the row's status when accepted
  std::optional<std::int64_t> taskID;
  Json response;  // response_payload
  std::string error;
  // A plugin's accepted result, applied to the instance with the record.
  std::optional<Json> pluginResult;
  std::string pluginAction;
  // A release or suspension the upstream could not take now (busy with a task): sent again after a
  // wait.
  bool busy = false;
  // A refusal the upstream answered to the request itself: it may have acted all the same (part of
  // the change, or before it refused), so a paid step given back on it is watched (late_effects.h).
  bool answered = false;
};

Delivery failedCall(const std::exception& e) {
  Delivery d;
  d.outcome = upstreamStepNeverSent(e) ? Outcome::NotSent : Outcome::Unknown;
  d.error = e.what();
  return d;
}

// An answer that did not carry the step out: a refusal, one that says nothing certain (a 5xx,
// 408, 429, an unreadable reply), or a step withdrawn before it was sent.
Delivery notDone(Outcome outcome, std::string message = {}, Json response = nullptr) {
  Delivery d;
  d.outcome = outcome;
  d.error = std::move(message);
  d.response = std::move(response);
  return d;
}

Delivery refused(std::string message, Json response = nullptr) {
  return notDone(Outcome::Refused, std::move(message), std::move(response));
}

Delivery busyAnswer(std::string message, Json response = nullptr) {
  Delivery d = notDone(Outcome::Unknown, std::move(message), std::move(response));
  d.busy = true;
  return d;
}

// A release answered "not found": the thing is gone, which is what the step wanted.
Delivery alreadyGone(Json response = nullptr) {
  Delivery d;
  d.outcome = Outcome::Accepted;
  d.status = std::string(kActionStatusSuccess);
  d.response = std::move(response);
  return d;
}

Delivery fromPlugin(const Service& s, Instance& instance, const Product& product, const std::string& action,
                    const Json& payload, UpstreamStepKind kind) {
  const std::string pluginID(TrimSpace(product.APIIdentifier.value_or("")));
  provisionManageResponse r;
  try {
    r = callProvisionManage(s, s.db, instance, product, pluginID, action, payload);
  } catch (const db::Error&) {
    throw;
  } catch (const std::exception& e) {
    // The plugin may have acted before it broke off: unknown, never a refusal (unless no
    // process was started at all).
    return failedCall(e);
  }
  const Json response = sanitizePluginManageResult(r.Result);
  if (!r.OK) {
    const std::string message(TrimSpace(r.Message));
    switch (classifyPluginAnswer(false, message, kind)) {
      case UpstreamOutcome::Done:
        return alreadyGone(response);
      case UpstreamOutcome::Unknown:
        return busyAnswer(message, response);
      case UpstreamOutcome::Refused:
        break;
    }
    return refused(message.empty() ? "插件管理动作执行失败" : r.Message, response);
  }
  auto [task, failure] = pluginManageResultOutcome(r.Result.value_or(Json::object()));
  if (!failure.empty()) return refused(failure, response);
  Delivery d;
  d.outcome = Outcome::Accepted;
  d.status = std::string(kActionStatusSuccess);
  d.taskID = task;
  d.response = response;
  d.pluginResult = r.Result;
  d.pluginAction = action;
  return d;
}

Delivery fromZJMF(const upstreamCallResult& r, std::string_view refusalPrefix, bool watchHost, UpstreamStepKind kind) {
  switch (classifyZJMFAnswer(r, kind)) {
    case UpstreamOutcome::Refused: {
      Delivery d = refused(std::string(refusalPrefix) + upstreamMessage(r.Body, r.Text), r.Body);
      d.answered = true;
      return d;
    }
    case UpstreamOutcome::Unknown: {
      Delivery d = notDone(Outcome::Unknown, std::string(refusalPrefix) + upstreamMessage(r.Body, r.Text), r.Body);
      d.busy = upstreamStepWaitsWhenBusy(kind) && upstreamAnsweredBusy(r);
      return d;
    }
    case UpstreamOutcome::Done:
      break;
  }
  Delivery d;
  d.outcome = Outcome::Accepted;
  d.response = r.Body;
  if (zjmfAnswerSaysNotFound(r, kind)) {
    // Not proof that the host is gone: it is read until it shows gone or cancelled.
    d.status = std::string(kActionStatusSubmitted);
    d.error = std::string(kZJMFNotFoundReadHostNote) + upstreamMessage(r.Body, r.Text);
    return d;
  }
  d.taskID = extractTaskID(r.Payload);
  d.status = std::string(d.taskID || watchHost ? kActionStatusSubmitted : kActionStatusNoTask);
  return d;
}

// A lifecycle suspension of an instance that is no longer suspended (its owner renewed since) is
// not sent: it would suspend a server just paid for. One left active by a refused suspension is
// still expired (its expiry not after the step): an administrator's retry sends it. Nor is a
// renewal's unsuspend of an instance that is no longer active (suspended again since): it would run
// a server that is to stay stopped.
bool stepWithdrawnByInstanceState(const UpstreamActionLog& row, const Instance& instance) {
  if (row.ActionType == kActionTypeInstanceSuspend && row.Source == kActionSourceLifecycle) {
    if (instance.Status == "suspended") return false;
    const bool stillExpired = instance.Status == "active" && instance.ExpiresAt && *instance.ExpiresAt <= row.CreatedAt;
    return !stillExpired;
  }
  return row.ActionType == kActionTypeInstanceUnsuspend && row.Source == kActionSourceRenewal &&
         instance.Status != "active";
}

// A suspension of the instance whose answer or task is still open: the node may yet suspend it.
bool suspensionOnItsWay(const db::Handle& h, std::int64_t instanceID) {
  return h
      .QueryRow("SELECT id FROM `upstream_action_logs` WHERE `instance_id` = ? AND `action_type` = ? "
                "AND `status` IN ('submitted', 'running') LIMIT 1",
                {instanceID, std::string(kActionTypeInstanceSuspend)})
      .has_value();
}

// The unsuspend a delivered renewal queued for a server the expiry pass had suspended: sent only
// when the node still shows it suspended (a node that lifted the suspension with the renewal gets
// nothing more), and not while a suspension of it is still on its way (the node would suspend it
// again after the unsuspend). A node that cannot be read now is read again by the next run of the
// task; a plugin's server cannot be read and gets its unsuspend. nullopt: send it.
// A node that shows the server running is read once more after the settle time
// (runningRecheckWaiting) before the unsuspend is closed: an expiry suspension it refused, answered
// busy or left unanswered may still be applied late, after the renewal. `runningSeenBefore`: that
// first reading was made and its wait is over.
std::optional<Delivery> renewalUnsuspendSettled(const Service& s, const UpstreamActionLog& row,
                                                bool runningSeenBefore) {
  if (suspensionOnItsWay(s.db, *row.InstanceID)) {
    return notDone(Outcome::NotSent, "实例的暂停仍在进行，恢复稍后发送");
  }
  if (row.RequestMethod.value_or("") == kActionMethodPlugin) return std::nullopt;
  std::optional<bool> suspended;
  try {
    const UpstreamInstanceReading read = readUpstreamInstance(s, row);
    if (read.status == 404) return refused("上游实例不存在");
    suspended = detailShowsSuspended(read.detail);
  } catch (const db::Error&) {
    throw;
  } catch (const std::exception& e) {
    return notDone(Outcome::NotSent, std::string("读取上游实例失败，恢复稍后发送：") + e.what());
  }
  // A detail that names no state leaves it to the node.
  if (suspended && !*suspended) {
    if (!runningSeenBefore) return notDone(Outcome::ReadAgain, "上游实例显示运行中");
    return notDone(Outcome::Superseded, "上游实例已在运行，无需恢复");
  }
  return std::nullopt;
}

// Whether the instance's newest release went through (done at the node, or closed by an
// administrator who handled it): only then is there no server left to hold. One still open, one
// refused and one an administrator ignored may leave the server running at the node.
bool releaseWentThrough(const db::Handle& h, std::int64_t instanceID) {
  auto last = h.QueryRow("SELECT `status` FROM `upstream_action_logs` WHERE `instance_id` = ? "
                         "AND `action_type` IN (?, ?) ORDER BY `id` DESC LIMIT 1",
                         {instanceID, std::string(kActionTypeInstanceDelete), std::string(kActionTypeInstanceRefund)});
  if (!last) return false;
  const std::string status = last->Get<std::string>(0);
  return status == kActionStatusSuccess || status == kActionStatusNoTask || status == kActionStatusManualHandled;
}

}  // namespace

std::optional<std::int64_t> holdUnreleasedServer(const Service& txs, const UpstreamActionLog& release) {
  if (!release.InstanceID || upstreamStepKindOf(release.ActionType) != UpstreamStepKind::Release) return std::nullopt;
  // One hold per instance: a queued one is answered for sending; one sent, refused or closed by an
  // administrator is not queued again (a release sent again on every run would otherwise queue a
  // suspension the node already refused on every run). One withdrawn unsent may be queued anew.
  if (auto held = txs.db.QueryRow("SELECT `id`, `status` FROM `upstream_action_logs` WHERE `instance_id` = ? "
                                  "AND `remark` = ? AND `status` <> 'superseded' ORDER BY `id` DESC LIMIT 1",
                                  {*release.InstanceID, std::string(kReleaseHoldRemark)})) {
    if (held->Get<std::string>(1) == kActionStatusQueued) return held->Get<std::int64_t>(0);
    return std::nullopt;
  }
  std::optional<Instance> instance = db::FindByID<Instance>(txs.db, *release.InstanceID);
  if (!instance) return std::nullopt;
  UpstreamActionLog row;
  if (pluginRoadProduct(txs.db, *instance)) {
    if (!pluginProductFor(txs, *instance, "suspend")) return std::nullopt;
    row = newInstancePathActionRow(*instance, kActionTypeInstanceSuspend, kActionSourceSystem, release.OrderID, std::nullopt,
                                   kActionMethodPlugin, "suspend", Json{{"type", "refund"}}, kReleaseHoldRemark);
  } else {
    const std::optional<std::int64_t> upstreamID = instance->UpstreamID ? instance->UpstreamID : release.UpstreamID;
    if (!upstreamID || zjmfServerOf(txs, *instance)) return std::nullopt;
    row = newInstancePathActionRow(*instance, kActionTypeInstanceSuspend, kActionSourceSystem, release.OrderID, std::nullopt,
                                   "POST", "/clouds/" + std::to_string(*upstreamID) + "/suspend",
                                   Json{{"type", "due"}, {"free_gpu", 1}}, kReleaseHoldRemark);
  }
  return queueUpstreamAction(txs, std::move(row)).ID;
}

namespace {

// The row's expected state as stored; null when it has none.
Json storedExpectedState(const db::Handle& h, std::int64_t rowID) {
  auto stored = h.QueryRow("SELECT `expected_state` FROM `upstream_action_logs` WHERE `id` = ?", {rowID});
  if (!stored || !stored->GetOpt<std::string>(0)) return nullptr;
  return http::ParseJSONOrDiscarded<Json>(*stored->GetOpt<std::string>(0));
}

// How the claimed row stands right before its call.
enum class SendMark { Marked, ReadingFailed, Lost };
struct sendMark {
  SendMark how = SendMark::Marked;
  std::string why;  // ReadingFailed: what the reading answered
};

// Records, right before the call, the time of the send: how long its task has been open counts
// from it, and so does the settle period of a paid step's reading (a paid row claimed without it
// was never sent). A paid step also records what its lost answer will be measured against: the
// node's state of what the step changes (its due date, disk ids, package values). Written only
// while the row is still this sender's claim (`claimedAt`): Lost when another sender or the
// synchronisation took it meanwhile, and nothing may go out. A node that cannot be read now gives
// ReadingFailed: the step waits for a reading rather than going out with an outcome no reading
// could settle. One that says the server does not exist is sent as it is (its answer decides).
sendMark markSending(const Service& s, const UpstreamActionLog& row, db::Time claimedAt) {
  Json expected = storedExpectedState(s.db, row.ID);
  const bool paid = upstreamStepPaid(row.ActionType);
  if (paid && !expected.is_object()) return {};
  if (paid && row.RequestMethod.value_or("") != kActionMethodPlugin && needsReadingBefore(expected)) {
    try {
      const UpstreamInstanceReading read = readUpstreamInstance(s, row);
      expected = read.status == 404 ? withBeforeUnreadable(expected, "上游实例不存在") : withReadingBefore(expected, read.detail);
    } catch (const db::Error&) {
      throw;
    } catch (const std::exception& e) {
      return {SendMark::ReadingFailed, e.what()};
    }
  }
  // On the database's clock, like every age that decides a step: any process judges the settle
  // time from it alike.
  expected = withSendTime(expected, db::DatabaseNow(s.db));
  const db::ExecResult marked = s.db.Exec(
      "UPDATE `upstream_action_logs` SET `expected_state` = ? WHERE `id` = ? AND `status` = 'running' "
      "AND `updated_at` = ?",
      {expected.dump(), row.ID, claimedAt});
  if (marked.affected_rows != 1) return {SendMark::Lost, ""};
  return {};
}

// Whether the node shows the row's instance suspended now: a suspension it refused (already
// suspended, say) then took effect all the same. A node that cannot be read shows nothing.
bool nodeShowsSuspended(const Service& s, const UpstreamActionLog& row) {
  try {
    const UpstreamInstanceReading read = readUpstreamInstance(s, row);
    return read.status != 404 && detailShowsSuspended(read.detail).value_or(false);
  } catch (const db::Error&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

// Whether the node shows the row's instance running now: an unsuspend it refused (not suspended,
// say) has what it wanted all the same. A node that cannot be read shows nothing.
bool nodeShowsRunning(const Service& s, const UpstreamActionLog& row) {
  try {
    const UpstreamInstanceReading read = readUpstreamInstance(s, row);
    return read.status != 404 && !detailShowsSuspended(read.detail).value_or(true);
  } catch (const db::Error&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

Delivery suspendedAlready(Json response) {
  Delivery d;
  d.outcome = Outcome::Accepted;
  d.status = std::string(kActionStatusSuccess);
  d.response = std::move(response);
  return d;
}

// The call itself, with no lock held. `readAgainDue`: the row waited out a reading that showed its
// server running (renewalUnsuspendSettled).
Delivery deliver(const Service& s, const UpstreamActionLog& row, bool readAgainDue) {
  if (!row.InstanceID) return refused("缺少实例");
  std::optional<Instance> found = db::FindByID<Instance>(s.db, *row.InstanceID);
  if (!found) return refused("实例不存在");
  Instance instance = std::move(*found);
  if (stepWithdrawnByInstanceState(row, instance)) {
    return notDone(Outcome::Superseded, row.ActionType == kActionTypeInstanceUnsuspend ? "实例已不在运行，恢复不再发送" : "");
  }
  if (row.Remark.value_or("") == kReleaseHoldRemark && releaseWentThrough(s.db, instance.ID)) {
    return notDone(Outcome::Superseded, "实例已释放，无需暂停");  // nothing left to hold
  }
  if (row.ActionType == kActionTypeInstanceUnsuspend && row.Source == kActionSourceRenewal) {
    if (std::optional<Delivery> settled = renewalUnsuspendSettled(s, row, readAgainDue)) return *settled;
  }
  const Json payload = jsonAnyValue(row.RequestPayload);
  const std::string method(TrimSpace(row.RequestMethod.value_or("")));
  const std::string path(TrimSpace(row.RequestPath.value_or("")));
  const UpstreamStepKind kind = upstreamStepKindOf(row.ActionType, row.Source);
  try {
    if (method == kActionMethodPlugin) {
      std::optional<Product> product = productAndGroup(s, instance.ProductID).first;
      if (!product) return refused("实例商品不存在");
      return fromPlugin(s, instance, *product, path, payload, kind);
    }
    // A node's step of a server on the plugin road (queued before its road was read as it is) is
    // sent nowhere: its remote id names another server at any node or panel.
    if (pluginRoadProduct(s.db, instance)) return refused(std::string(kPluginServerHasNoNode));
    if (auto server = zjmfServerOf(s, instance)) {
      if (path == kZJMFCancelPath) {
        const std::string reason = firstString(payload.is_object() ? payload.value("reason", Json()) : Json(), "立即删除");
        return fromZJMF(submitZJMFCancel(*server, instance, reason, sendDeadline()), "魔方财务取消实例失败：", true, kind);
      }
      if (path == kZJMFRenewPath) return fromZJMF(submitZJMFRenew(*server, instance), "魔方财务续费失败：", false, kind);
    }
    std::string sentPath = path;
    if (path == kReleaseByRemarkPath) {
      // A create sent without its answer on record: the server is found by its remark first.
      const RemarkRelease resolved = resolveReleaseByRemark(s, instance, row);
      if (!resolved.closed.empty()) return alreadyGone(Json{{"message", resolved.closed}});
      if (resolved.path.empty()) {
        // Several servers carrying the remark, or a refused list, go to an administrator; a list
        // that could not be read, or a create not settled yet, is looked up again by the next run:
        // no release went out, so nothing is counted against it.
        return resolved.refused ? refused(resolved.problem) : notDone(Outcome::NotSent, resolved.problem);
      }
      sentPath = resolved.path;
    }
    // A paid step sent again after a reading showed it not done: the node may refuse it because it
    // still runs, or has just applied, the first send. Read before the call: nothing after it may
    // need the database.
    const bool resend = upstreamStepPaid(row.ActionType) && resendCount(storedExpectedState(s.db, row.ID)) > 0;
    const upstreamCallResult r =
        submitUpstreamPath(s, instance, sentPath, method,
                           payload.is_null() ? UpstreamPayload{} : UpstreamPayload{payload}, sendDeadline());
    UpstreamOutcome outcome = classifyDCIMAnswer(r, kind);
    if (resend) outcome = outcomeOfResend(outcome);
    switch (outcome) {
      case UpstreamOutcome::Refused: {
        bool holdsAlready = false;
        try {
          if (kind == UpstreamStepKind::Suspension) holdsAlready = nodeShowsSuspended(s, row);
          if (kind == UpstreamStepKind::Resumption) holdsAlready = nodeShowsRunning(s, row);
        } catch (const db::Error&) {
          // The refusal could not be weighed against the node: a step safe to repeat is sent
          // again rather than closed on half an answer.
          return notDone(Outcome::Unknown, upstreamHTTPFailureMessage(r.StatusCode, r.Text), r.Body);
        }
        // A renewal's unsuspend refused while the node shows the server running is read once more
        // after the settle time, as before its send: a late suspension would stop it again.
        if (holdsAlready && kind == UpstreamStepKind::Resumption && !readAgainDue) {
          return notDone(Outcome::ReadAgain, "上游拒绝恢复，实例显示运行中：" + upstreamHTTPFailureMessage(r.StatusCode, r.Text),
                         r.Body);
        }
        if (holdsAlready) return suspendedAlready(r.Body);
        Delivery d = refused(upstreamHTTPFailureMessage(r.StatusCode, r.Text), r.Body);
        d.answered = true;
        return d;
      }
      case UpstreamOutcome::Unknown: {
        Delivery d = notDone(Outcome::Unknown, upstreamHTTPFailureMessage(r.StatusCode, r.Text), r.Body);
        d.busy = upstreamAnsweredBusy(r);
        return d;
      }
      case UpstreamOutcome::Done:
        if (!net::is2xx(r.StatusCode)) return alreadyGone(r.Body);
        break;
    }
    Delivery d;
    d.outcome = Outcome::Accepted;
    d.response = r.Body;
    d.taskID = r.TaskID;
    d.status = std::string(r.TaskID ? kActionStatusSubmitted : kActionStatusNoTask);
    return d;
  } catch (const db::Error&) {
    throw;
  } catch (const HTTPError& e) {
    // Refused before anything was sent (no node, node disabled, no upstream id).
    return refused(e.what());
  } catch (const std::exception& e) {
    return failedCall(e);
  }
}

// The administrators' wording of a step that stayed undecided past its last wait: why (busy, or
// answers that said nothing), then what did not happen.
std::string gaveUpPrefix(const UpstreamActionLog& row, bool busy) {
  std::string out(busy ? "上游持续繁忙，" : "上游多次未给出明确答复，");
  switch (upstreamStepKindOf(row.ActionType, row.Source)) {
    case UpstreamStepKind::Suspension:
      out += row.Remark.value_or("") == kReleaseHoldRemark ? "释放等待期间的暂停未生效，待管理员处理："
                                                          : "到期暂停未生效，待管理员处理：";
      break;
    case UpstreamStepKind::Resumption:
      out += "已续费实例仍未恢复运行，待管理员处理：";
      break;
    case UpstreamStepKind::Release:
      out += "释放待管理员处理：";
      break;
    case UpstreamStepKind::Removal:
    case UpstreamStepKind::Other:
      out += "操作待管理员处理：";
      break;
  }
  return out;
}

bool effectsApplied(const db::Handle& tx, std::int64_t rowID) {
  auto r = tx.QueryRow("SELECT `effects_applied_at` IS NOT NULL FROM `upstream_action_logs` WHERE `id` = ?", {rowID});
  return r && r->Get<std::int64_t>(0) != 0;
}

// The row as its record left it: its id with the time the record stamped (in whole milliseconds,
// never the claim's), which exists only once that transaction committed.
db::CommitMarker recordedRowMarker(const UpstreamActionLog& row) {
  return {"upstream_action_logs", {{"id", db::Value(row.ID)}, {"updated_at", db::Value(row.UpdatedAt)}}};
}

// One record of the delivery in its own transaction (record() runs it again after a failure).
UpstreamActionLog recordOnce(const Service& s, std::int64_t rowID, const Delivery& d, std::optional<std::int64_t>& hold,
                             db::Time now) {
  db::CommitMarker marker;
  // A deadlock victim records the same delivery once more from the start (nothing is sent again).
  return retryOnDeadlock(s.db, [&] {
    hold.reset();
    return s.db.Transaction(db::Isolation::ReadCommitted, marker, [&](db::Handle tx) {
      const Service txs = s.withDB(tx);
      std::vector<UpstreamActionLog> locked =
          db::Find<UpstreamActionLog>(tx, "WHERE id = ? LIMIT 1 FOR UPDATE", {rowID});
      if (locked.empty()) throw RecordNotFoundError();
      UpstreamActionLog row = std::move(locked.front());
      // The synchronisation verified the row meanwhile: its record stands (and nothing is written).
      if (row.Status != kActionStatusRunning || row.UpstreamTaskID || effectsApplied(tx, rowID)) {
        marker = recordedRowMarker(row);
        return row;
      }

      if (!d.response.is_null()) row.ResponsePayload = upstreamActionPayloadJSON(d.response);
      std::string effects;  // the status whose local effects apply now
      switch (d.outcome) {
        case Outcome::Accepted:
          row.Status = d.status;
          row.UpstreamTaskID = d.taskID;
          row.ErrorMessage = d.error.empty() ? std::nullopt : std::optional<std::string>(d.error);
          if (upstreamActionStatusFinal(row.Status)) {
            row.CompletedAt = now;
            effects = row.Status;
          }
          break;
        case Outcome::Refused:
          row.Status = std::string(kActionStatusFailed);
          row.ErrorMessage = upstreamStepKindOf(row.ActionType, row.Source) == UpstreamStepKind::Resumption
                                 ? std::string(kResumptionRefusedPrefix) + d.error
                                 : d.error;
          row.CompletedAt = now;
          effects = row.Status;
          // The node may have applied it and refused all the same: its money goes back with the
          // record, and later runs read it for a late effect as after a reading that showed it
          // not done.
          if (d.answered && upstreamStepPaid(row.ActionType)) {
            if (const Json expected = storedExpectedState(tx, rowID); expected.is_object()) {
              tx.Exec("UPDATE `upstream_action_logs` SET `expected_state` = ? WHERE `id` = ?",
                      {withGivenBack(expected, now).dump(), rowID});
            }
          }
          break;
        case Outcome::Unknown:
          row.ErrorMessage = std::string(kUnknownOutcomeNote) + d.error;
          if (upstreamStepRepeatable(row.ActionType)) {
            // Busy, or an answer that said nothing (5xx, lost, cut, an error body): sent again after
            // a wait that grows with each such answer, until a person takes over (and later runs
            // still read it: recheckStepsLeftToAPerson). attempt_count counts the answers,
            // last_checked_at dates the last one.
            row.AttemptCount += 1;
            row.LastCheckedAt = now;
            if (row.AttemptCount >= kBusyAnswersBeforeAdministrator) {
              row.Status = std::string(kActionStatusFailed);
              row.ErrorMessage = gaveUpPrefix(row, d.busy) + d.error;
              row.CompletedAt = now;
              effects = row.Status;
            } else {
              row.Status = std::string(kActionStatusQueued);
              row.ErrorMessage = std::string(d.busy ? kBusyResendNote : kUnknownResendNote) + d.error;
            }
          }
          // A paid step stays running without task id and is verified by reading the instance.
          break;
        case Outcome::NotSent:
          // Nothing reached the upstream: back in the queue for the next run of the task, which
          // reads the node's state again before it sends.
          row.Status = std::string(kActionStatusQueued);
          row.ErrorMessage = std::string(kNotSentPrefix) + d.error;
          if (const Json expected = storedExpectedState(tx, rowID); expected.is_object()) {
            const Json unsent = withoutSend(expected);
            if (unsent != expected) {
              tx.Exec("UPDATE `upstream_action_logs` SET `expected_state` = ? WHERE `id` = ?", {unsent.dump(), rowID});
            }
          }
          break;
        case Outcome::ReadAgain:
          // Nothing went out: queued to be read once more after its wait, dated by last_checked_at.
          row.Status = std::string(kActionStatusQueued);
          row.ErrorMessage = std::string(kRunningRecheckNote) + d.error;
          row.LastCheckedAt = now;
          break;
        case Outcome::Superseded:
          row.Status = std::string(kActionStatusSuperseded);
          row.ErrorMessage = d.error.empty() ? std::string("实例已续费恢复，暂停不再发送") : d.error;
          row.CompletedAt = now;
          break;
      }
      // A suspension whose answer said nothing is not sent again once the instance was renewed, nor
      // a renewal's unsuspend once the instance was suspended again.
      if (row.Status == kActionStatusQueued) {
        auto inst = db::FindByID<Instance>(tx, row.InstanceID.value_or(0));
        if (inst && stepWithdrawnByInstanceState(row, *inst)) {
          row.Status = std::string(kActionStatusSuperseded);
          row.CompletedAt = now;
        }
      }
      if (!effects.empty()) {
        applyLocalTaskResult(txs, row, effects, Json{{"message", row.ErrorMessage.value_or("")}});
        if (d.pluginResult && row.InstanceID) {
          if (auto inst = db::FindByID<Instance>(tx, *row.InstanceID)) {
            Instance instance = std::move(*inst);
            // The step's recorded effects above decide the status; the plugin's answer adds its
            // password and its entry in the action history.
            applyPluginManageResult(tx, instance, d.pluginAction, d.pluginResult, now, PluginStatusWord::Ignored);
          }
        }
        markEffectsApplied(txs, row, effects, now);
      }
      // A release the node refused, or whose answer said nothing (busy, lost, 5xx), may leave the
      // server running there: it is held suspended while the release waits (sent again, or failed
      // for an administrator).
      if (d.outcome == Outcome::Refused || d.outcome == Outcome::Unknown) hold = holdUnreleasedServer(txs, row);
      db::Update(tx, row);
      marker = recordedRowMarker(row);
      return row;
    });
  });
}

// Records the delivery on the claimed row, with the local effects of a final outcome. A release
// answered busy is queued again to wait (busyResendWaiting), or handed to an administrator after
// kBusyAnswersBeforeAdministrator answers; refused, busy or unanswered, the server is held
// suspended meanwhile (holdUnreleasedServer): the id of that queued hold goes to `hold`.
// The answer is known only here, so no database failure may lose it: whatever statement of the
// record fails, it is made again on a fresh link for a few seconds (db::RetryWrite); a COMMIT whose
// answer was lost is looked up by its marker first. Made again, it meets the row as the failed run
// left it (that run was rolled back) or as a run that did commit left it (no longer `running`:
// nothing is written twice, no money moves twice). Only a database that cannot be reached at all
// leaves the row `running` for the upstream_actions task (the error propagates).
UpstreamActionLog record(const Service& s, std::int64_t rowID, const Delivery& d, std::optional<std::int64_t>& hold) {
  // One stamp for every run, read on the database's clock (a busy answer's wait counts from it).
  std::optional<db::Time> now;
  return db::RetryWrite(s.db, [&] {
    if (!now) now = db::DatabaseNow(s.db);
    return recordOnce(s, rowID, d, hold, *now);
  });
}

}  // namespace

UpstreamActionLog queueUpstreamAction(const Service& txs, UpstreamActionLog row, const Json& expectedState) {
  row.Status = std::string(kActionStatusQueued);
  row.UpstreamTaskID.reset();
  row.CompletedAt.reset();
  Json expected = expectedState;
  if (upstreamStepKindOf(row.ActionType) == UpstreamStepKind::Release && expected.is_null()) {
    expected = expectedGoneState();
  }
  // A paid step always says what shows it applied, or that nothing can: a plugin's result and an
  // instance without upstream resource cannot be read back.
  if (upstreamStepPaid(row.ActionType)) {
    if (row.RequestMethod.value_or("") == kActionMethodPlugin) {
      expected = unreadableEffectState("插件动作的结果无法向上游核实");
    } else if (!row.CloudServerID || !row.UpstreamID) {
      expected = unreadableEffectState("实例缺少云节点或上游 ID，无法核实");
    } else if (expected.is_null()) {
      expected = unreadableEffectState("没有可核对的预期状态");
    }
  }
  // A paid step says when it went out (markSending): until then it was never sent.
  if (upstreamStepPaid(row.ActionType)) expected = withSendPending(expected);
  UpstreamActionLog stored = createUpstreamActionLog(txs, std::move(row));
  if (!expected.is_null()) {
    txs.db.Exec("UPDATE `upstream_action_logs` SET `expected_state` = ? WHERE `id` = ?", {expected.dump(), stored.ID});
  }
  return stored;
}

UpstreamActionLog queueInstancePathAction(const Service& txs, const Instance& instance, std::string_view actionType,
                                          std::string_view source, std::optional<std::int64_t> orderID,
                                          std::optional<std::int64_t> refundID, std::string_view method,
                                          std::string_view path, const Json& payload, std::string_view remark,
                                          const Json& expectedState) {
  return queueUpstreamAction(
      txs, newInstancePathActionRow(instance, actionType, source, orderID, refundID, method, path, payload, remark), expectedState);
}

namespace {
// A plugin server whose plugin declares no terminate: the server is the plugin's provider's, not
// a node's, so nothing this shop can send releases it. The release is recorded for a person
// (failed, naming the remote id), never taken to a node's delete.
std::optional<UpstreamActionLog> releaseForAPerson(const Service& txs, const Instance& instance,
                                                   std::optional<std::int64_t> orderID,
                                                   std::optional<std::int64_t> refundID, const Json& payload,
                                                   std::string_view source) {
  const std::optional<Product> product = pluginRoadProduct(txs.db, instance);
  if (!product) return std::nullopt;
  const std::string plugin = pluginNamed(*product);
  std::string why;
  if (instance.UpstreamID) {
    why = "插件 " + plugin + " 未声明 terminate 动作，无法自动释放远端 ID " + std::to_string(*instance.UpstreamID) +
          " 的服务器，等待人工核对并释放";
  } else if (upstreamMayHoldResource(instance)) {
    why = "插件 " + plugin + " 未声明 terminate 动作，上游可能已受理本实例的订单但尚无远端 ID，等待人工核对并释放";
  } else {
    why = "实例尚未绑定上游资源，无法提交真实删除动作";
  }
  return unsupportedRow(txs,
                        newInstancePathActionRow(instance, kActionTypeInstanceDelete, source, orderID, refundID,
                                                 kActionMethodPlugin, "terminate", payload, why),
                        why);
}
}  // namespace

UpstreamActionLog queueTerminateUpstreamAction(const Service& txs, const Instance& instance,
                                               std::optional<std::int64_t> orderID,
                                               std::optional<std::int64_t> refundID, const Json& payload,
                                               std::string_view source) {
  if (auto product = pluginProductFor(txs, instance, "terminate")) {
    UpstreamActionLog row = newInstancePathActionRow(instance, kActionTypeInstanceDelete, source, orderID, refundID, kActionMethodPlugin,
                                    "terminate", payload, "plugin " + pluginNamed(*product) + " action terminate");
    return queueUpstreamAction(txs, std::move(row));
  }
  if (std::optional<UpstreamActionLog> manual = releaseForAPerson(txs, instance, orderID, refundID, payload, source)) {
    return *manual;
  }
  if (instance.UpstreamID) {
    if (zjmfServerOf(txs, instance)) {
      const std::string reason = firstString(payload.is_object() ? payload.value("reason", Json()) : Json(), "立即删除");
      Json logged = payload.is_object() ? payload : Json::object();
      logged["id"] = *instance.UpstreamID;
      logged["type"] = "Immediate";
      logged["reason"] = reason;
      return queueInstancePathAction(txs, instance, kActionTypeInstanceDelete, source, orderID, refundID, "POST",
                                     kZJMFCancelPath, logged, "魔方财务立即停用/删除请求");
    }
    return queueInstancePathAction(txs, instance, kActionTypeInstanceDelete, source, orderID, refundID, "DELETE",
                                   "/clouds/" + std::to_string(*instance.UpstreamID),
                                   Json{{"delete_data_only", 0}, {"force", 1}}, "退款/取消实例资源删除");
  }
  if (auto pending = queueReleaseByRemark(txs, instance, orderID, refundID, source)) return *pending;
  // Something may be held upstream without an id to release it by: a person checks it.
  const std::string none = upstreamMayHoldResource(instance) ? "上游可能已受理本实例的订单，但尚无上游 ID，等待人工核对并释放"
                                                             : "实例尚未绑定上游资源，无法提交真实删除动作";
  return unsupportedRow(txs,
                        newInstancePathActionRow(instance, kActionTypeInstanceDelete, source, orderID, refundID, "DELETE", "/resource",
                                payload, none),
                        none);
}

namespace {
// A plugin server whose plugin declares no renew: the paid term is the shop's own and the plugin
// has nothing to renew, so the renewal is complete here (recorded done, nothing sent), and a due
// suspension is lifted through the plugin's unsuspend when it declares one. Never taken to a node.
std::optional<UpstreamActionLog> renewOnTheShopsTerm(const Service& txs, const Instance& instance,
                                                     std::int64_t orderID, const Json& payload) {
  const std::optional<Product> product = pluginRoadProduct(txs.db, instance);
  if (!product) return std::nullopt;
  UpstreamActionLog row = newInstancePathActionRow(
      instance, kActionTypeInstanceRenew, kActionSourceRenewal, orderID, std::nullopt, kActionMethodPlugin, "renew",
      payload, "plugin " + pluginNamed(*product) + " declares no renew: renewed on the shop's term");
  row.Status = std::string(kActionStatusSuccess);
  row.CompletedAt = db::Now();
  UpstreamActionLog stored = createUpstreamActionLog(txs, std::move(row));
  queueUnsuspendAfterRenewal(txs, stored);
  return stored;
}
}  // namespace

UpstreamActionLog queueRenewUpstreamAction(const Service& txs, const Instance& instance, std::int64_t orderID,
                                           std::int64_t cycles, std::int64_t amountCents, const Json& payload,
                                           const Json& expectedState) {
  if (auto product = pluginProductFor(txs, instance, "renew")) {
    UpstreamActionLog row =
        newInstancePathActionRow(instance, kActionTypeInstanceRenew, kActionSourceRenewal, orderID, std::nullopt, kActionMethodPlugin,
                "renew", payload, "plugin " + pluginNamed(*product) + " action renew");
    return queueUpstreamAction(txs, std::move(row), expectedState);
  }
  if (std::optional<UpstreamActionLog> local = renewOnTheShopsTerm(txs, instance, orderID, payload)) return *local;
  if (instance.UpstreamID) {
    if (zjmfServerOf(txs, instance)) {
      return queueInstancePathAction(
          txs, instance, kActionTypeInstanceRenew, kActionSourceRenewal, orderID, std::nullopt, "POST", kZJMFRenewPath,
          payload, "魔方财务实例续费：cycles=" + std::to_string(cycles) + " amount=" + std::to_string(amountCents),
          expectedState);
    }
    return queueInstancePathAction(txs, instance, kActionTypeInstanceRenew, kActionSourceRenewal, orderID,
                                   std::nullopt, "POST", "/clouds/" + std::to_string(*instance.UpstreamID) + "/renew",
                                   payload, "实例续费上游联动", expectedState);
  }
  return unsupportedRow(txs,
                        newInstancePathActionRow(instance, kActionTypeInstanceRenew, kActionSourceRenewal, orderID, std::nullopt, "POST",
                                "/renew", payload, "实例尚未绑定上游资源，无法提交真实续费动作"),
                        "实例尚未绑定上游资源，无法提交真实续费动作");
}

namespace {
// Whether the renewal order's item renewed an instance the expiry pass had suspended.
bool renewedADueSuspension(const Order& order) {
  const Json items = jsonAnyValue(order.ItemsSnapshot);
  if (!items.is_array()) return false;
  for (const Json& item : items) {
    if (jsonMember(item, "type") != Json("renewal")) continue;
    return jsonMember(item, "old_status") == Json("suspended") && jsonMember(item, "old_suspend_type") == Json("due");
  }
  return false;
}

// The renewal order's old expiry (its item's old_expires_at), nullopt without one.
std::optional<db::Time> renewedFromExpiry(const Order& order) {
  const Json items = jsonAnyValue(order.ItemsSnapshot);
  if (!items.is_array()) return std::nullopt;
  for (const Json& item : items) {
    if (jsonMember(item, "type") != Json("renewal")) continue;
    const Json old = jsonMember(item, "old_expires_at");
    return old.is_string() ? parseRFC3339(old.get<std::string>()) : std::nullopt;
  }
  return std::nullopt;
}

// Whether an expiry suspension of the instance was sent since the renewal's old expiry, whatever it
// was answered: a node that refused it, stayed busy or did not answer may hold the server suspended
// all the same. A suspension withdrawn before it was ever sent held nothing, nor did a plugin's
// that its plugin refused (a plugin answers for what it did).
bool expirySuspensionSentSince(const db::Handle& h, std::int64_t instanceID, db::Time since, bool plugin) {
  std::string sql =
      "SELECT id FROM `upstream_action_logs` WHERE `instance_id` = ? AND `action_type` = ? AND `source` = ? "
      "AND `created_at` >= ? AND NOT (`status` = 'superseded' AND `error_message` = ?)";
  db::Params params{instanceID, std::string(kActionTypeInstanceSuspend), std::string(kActionSourceLifecycle),
                    std::chrono::floor<std::chrono::seconds>(since), std::string(kSuspensionWithdrawnUnsent)};
  if (plugin) {
    sql += " AND NOT (`status` = 'failed' AND `attempt_count` < ?)";
    params.emplace_back(kBusyAnswersBeforeAdministrator);
  }
  return h.QueryRow(sql + " LIMIT 1", params).has_value();
}

// The queued unsuspend a delivered renewal left for the sender to carry out after its record.
std::optional<std::int64_t> queuedRenewalUnsuspend(const db::Handle& h, const UpstreamActionLog& renewal) {
  if (renewal.ActionType != kActionTypeInstanceRenew || !renewal.OrderID) return std::nullopt;
  auto row = h.QueryRow("SELECT `id` FROM `upstream_action_logs` WHERE `order_id` = ? AND `action_type` = ? "
                        "AND `source` = ? AND `status` = 'queued' LIMIT 1",
                        {*renewal.OrderID, std::string(kActionTypeInstanceUnsuspend),
                         std::string(kActionSourceRenewal)});
  if (!row) return std::nullopt;
  return row->Get<std::int64_t>(0);
}
}  // namespace

std::optional<UpstreamActionLog> queueUnsuspendAfterRenewal(const Service& txs, const UpstreamActionLog& renewal) {
  if (renewal.ActionType != kActionTypeInstanceRenew || !renewal.OrderID || !renewal.InstanceID) return std::nullopt;
  const std::optional<Order> order = db::FindByID<Order>(txs.db, *renewal.OrderID);
  if (!order) return std::nullopt;
  // The road is the instance's: a plugin server's renewal never unsuspends it at a node.
  const std::optional<Instance> instance = db::FindByID<Instance>(txs.db, *renewal.InstanceID);
  if (!instance) return std::nullopt;
  const bool plugin = pluginRoadProduct(txs.db, *instance).has_value();
  // Not only what the instance showed here: a suspension the node refused, answered busy or left
  // unanswered may have been applied by the node after all. The unsuspend's reading before its
  // send closes it when the node shows the server running.
  const std::optional<db::Time> oldExpiry = renewedFromExpiry(*order);
  if (!renewedADueSuspension(*order) &&
      !(oldExpiry && expirySuspensionSentSince(txs.db, *renewal.InstanceID, *oldExpiry, plugin))) {
    return std::nullopt;
  }
  // Suspended again since, or released: nothing to run.
  if (instance->Status != "active") return std::nullopt;
  const auto queuedAlready = [&] {
    return txs.db
        .QueryRow("SELECT `id` FROM `upstream_action_logs` WHERE `order_id` = ? AND `action_type` = ? LIMIT 1",
                  {*renewal.OrderID, std::string(kActionTypeInstanceUnsuspend)})
        .has_value();
  };
  // A plugin suspended the server through its own "suspend", so its "unsuspend" runs it again; a
  // plugin without that action is left to carry the renewal to its server as it does.
  if (plugin) {
    const std::optional<Product> product = pluginProductFor(txs, *instance, "unsuspend");
    if (!product || queuedAlready()) return std::nullopt;
    return queueUpstreamAction(
        txs, newInstancePathActionRow(*instance, kActionTypeInstanceUnsuspend, kActionSourceRenewal, renewal.OrderID,
                                      std::nullopt, kActionMethodPlugin, "unsuspend", Json{{"type", "due"}},
                                      "plugin " + pluginNamed(*product) + " action unsuspend"));
  }
  // A panel lifts its host's suspension itself.
  if (!instance->UpstreamID || zjmfServerOf(txs, *instance)) return std::nullopt;
  if (queuedAlready()) return std::nullopt;
  return queueInstancePathAction(txs, *instance, kActionTypeInstanceUnsuspend, kActionSourceRenewal, renewal.OrderID,
                                 std::nullopt, "POST", "/clouds/" + std::to_string(*instance->UpstreamID) + "/unsuspend",
                                 nullptr, "续费后恢复到期暂停的实例");
}

std::optional<UpstreamActionLog> sendQueuedUpstreamAction(const Service& s, std::int64_t rowID, bool honourBusyWait) {
  s.requireDB();
  // Also not inside a deadlock retry: a second run would send the step again, and recording its
  // answer (a retry of its own) would fail after the call was made.
  if (detail::retryDepth > 0 || (s.db.bound() && s.db.conn()->InTransaction())) {
    throw std::logic_error("upstream steps are sent after their transaction committed");
  }
  // A stopping server claims nothing more: the row stays queued for the task after the restart,
  // and the request that wrote it is answered at once.
  if (upstreamStopBegun()) return std::nullopt;
  const db::Time now = db::DatabaseNow(s.db);
  const std::optional<UpstreamActionLog> waiting = db::FindByID<UpstreamActionLog>(s.db, rowID);
  if (!waiting || waiting->Status != kActionStatusQueued) return std::nullopt;
  if (honourBusyWait && (busyResendWaiting(*waiting, now) || runningRecheckWaiting(s, *waiting, now))) {
    return std::nullopt;
  }
  const bool readAgainDue = waiting->ErrorMessage.value_or("").starts_with(kRunningRecheckNote);
  // The claim: of all senders, the one whose update moves the row out of `queued` as it was read
  // sends it. Every write of the row stamps updated_at, so a sender that read it before another
  // sender sent it and queued it again (a busy or unknown answer) finds it changed and leaves it to
  // a later run, which also honours the wait a busy answer set.
  // A step of a refunded order is closed as superseded instead, whatever queued it again after the
  // refund. Its order is read after the row was read queued, and the close and the claim both need
  // the row as read: a refund committed before that read is seen by it, and one committing after it
  // closed this queued row itself (closeUnsentStepsOfRefundedOrder), so the claim finds it changed;
  // a refund that meets the row claimed first answers 409. Plain statements, each its own commit:
  // no lock is taken on the order a refund may be holding.
  if (stepOfRefundedOrder(s.db, rowID)) {
    const db::ExecResult closed = s.db.Exec(
        "UPDATE `upstream_action_logs` SET `status` = 'superseded', `error_message` = ?, `completed_at` = ?, "
        "`updated_at` = ? WHERE `id` = ? AND `status` = 'queued' AND `updated_at` = ?",
        {std::string(kRefundedOrderStepClosed), now, now, rowID, waiting->UpdatedAt});
    if (closed.affected_rows == 1 && s.logger) {
      s.logger->Info("upstream step of a refunded order closed unsent",
                     {{"action_id", rowID}, {"action_type", waiting->ActionType}});
    }
    return std::nullopt;
  }
  // The claim's stamp is what marks the row as this sender's (markSending): taken now, later than
  // the stamp it replaces, so that a sender which claimed the row before it was queued again (an
  // administrator's poll found that claim never sent) cannot take this claim for its own. On the
  // database's clock: another process judges from it whether the call may still be in flight.
  const db::Time claimedAt = std::max(db::DatabaseNow(s.db), waiting->UpdatedAt + std::chrono::milliseconds(1));
  const db::ExecResult claim = s.db.Exec(
      "UPDATE `upstream_action_logs` SET `status` = 'running', `error_message` = NULL, `updated_at` = ? "
      "WHERE `id` = ? AND `status` = 'queued' AND `updated_at` = ?",
      {claimedAt, rowID, waiting->UpdatedAt});
  if (claim.affected_rows != 1) return std::nullopt;
  std::string actionType;
  Delivery d;
  try {
    std::optional<UpstreamActionLog> row = db::FindByID<UpstreamActionLog>(s.db, rowID);
    if (!row) throw RecordNotFoundError();
    actionType = row->ActionType;
    sendStage("claimed");
    const sendMark mark = markSending(s, *row, claimedAt);
    if (mark.how == SendMark::Lost) return std::nullopt;  // no longer this sender's: nothing goes out
    if (mark.how == SendMark::ReadingFailed) {
      d = notDone(Outcome::NotSent, "发送前读取上游实例失败，稍后重新发送：" + mark.why);
    } else if (upstreamStopBegun()) {
      // The server is stopping: the step is left queued for the task after the restart.
      d = notDone(Outcome::NotSent, "服务停止中，未发送");
    } else {
      sendStage("marked");
      d = deliver(s, *row, readAgainDue);
    }
  } catch (const db::Error& e) {
    // Every read and write of a send comes before its call (deliver weighs a refusal it cannot
    // read against the node as unknown): nothing went out, so the claim is given back.
    d = notDone(Outcome::NotSent, std::string("数据库暂不可用：") + e.what());
  }
  if (d.outcome != Outcome::Accepted && s.logger) {
    s.logger->Warn(d.outcome == Outcome::Refused   ? "upstream step refused"
                   : d.outcome == Outcome::NotSent ? "upstream step not sent"
                                                   : "upstream step outcome unknown",
                   {{"action_id", rowID}, {"action_type", actionType}, {"error", d.error}});
  }
  std::optional<std::int64_t> hold;
  UpstreamActionLog recorded = record(s, rowID, d, hold);
  noteIfAwaitingPerson(s, recorded);
  tellOwnerOfStepOutcome(s, recorded);
  if (hold) sendQueuedUpstreamActions(s, {*hold});
  // A renewal delivered to a server the node holds suspended runs it again at once.
  if (auto unsuspend = queuedRenewalUnsuspend(s.db, recorded)) sendQueuedUpstreamActions(s, {*unsuspend});
  return recorded;
}

std::int64_t recheckStoppedRenewedServers(const Service& s, std::int64_t limit) {
  s.requireDB();
  const db::Time now = db::DatabaseNow(s.db);
  const std::vector<UpstreamActionLog> rows = db::Find<UpstreamActionLog>(
      s.db,
      "WHERE status = 'failed' AND action_type = ? AND source = ? AND COALESCE(request_method, '') <> ? "
      "AND (last_checked_at IS NULL OR last_checked_at <= ?) "
      // Only servers still meant to run: rows of suspended or released ones are never stamped, so
      // left in the batch they would fill it for good and hide every other stopped server.
      "AND EXISTS (SELECT 1 FROM `instances` i WHERE i.`id` = `upstream_action_logs`.`instance_id` "
      "AND i.`status` = 'active') ORDER BY id ASC LIMIT ?",
      {std::string(kActionTypeInstanceUnsuspend), std::string(kActionSourceRenewal), std::string(kActionMethodPlugin),
       now - kStoppedServerRecheckEvery, limit});
  std::int64_t closed = 0;
  for (const UpstreamActionLog& row : rows) {
    if (!row.InstanceID) continue;
    const std::optional<Instance> instance = db::FindByID<Instance>(s.db, *row.InstanceID);
    // Suspended again or released since the read: nothing to run any more; the administrator closes it.
    if (!instance || instance->Status != "active") continue;
    const bool running = nodeShowsRunning(s, row);
    const db::ExecResult r =
        running ? s.db.Exec("UPDATE `upstream_action_logs` SET `status` = 'success', `error_message` = NULL, "
                            "`completed_at` = ?, `last_checked_at` = ?, `updated_at` = ? WHERE `id` = ? AND `status` = 'failed'",
                            {now, now, now, row.ID})
                : s.db.Exec("UPDATE `upstream_action_logs` SET `last_checked_at` = ?, `updated_at` = ? "
                            "WHERE `id` = ? AND `status` = 'failed'",
                            {now, now, row.ID});
    if (running && r.affected_rows == 1) ++closed;
  }
  return closed;
}

std::chrono::seconds busyResendWait(std::int64_t busyAnswers) {
  const std::int64_t doublings = std::clamp<std::int64_t>(busyAnswers - 1, 0, 5);
  return std::min(kBusyResendFirstWait * (std::int64_t{1} << doublings), std::chrono::seconds(std::chrono::minutes(30)));
}

bool runningRecheckWaiting(const Service& s, const UpstreamActionLog& row, db::Time now) {
  if (row.Status != kActionStatusQueued || !row.LastCheckedAt) return false;
  if (!row.ErrorMessage.value_or("").starts_with(kRunningRecheckNote)) return false;
  return now < *row.LastCheckedAt + createSettlePeriod(s);
}

bool busyResendWaiting(const UpstreamActionLog& row, db::Time now) {
  if (row.Status != kActionStatusQueued || !row.LastCheckedAt) return false;
  const std::string note = row.ErrorMessage.value_or("");
  if (!note.starts_with(kBusyResendNote) && !note.starts_with(kUnknownResendNote)) return false;
  return now < *row.LastCheckedAt + busyResendWait(row.AttemptCount);
}

void sendQueuedUpstreamActions(const Service& s, const std::vector<std::int64_t>& rowIDs) {
  for (std::int64_t id : rowIDs) {
    try {
      sendQueuedUpstreamAction(s, id);
    } catch (const std::exception& e) {
      // The row stays queued (or running, when the claim went through): the task takes it.
      if (s.logger) s.logger->Warn("upstream step send failed", {{"action_id", id}, {"error", e.what()}});
    }
  }
}

namespace {
constexpr std::string_view kUndecidedStatuses = "'queued', 'submitted', 'running'";

// The rows `a` (joined to their orders `o`) that are paid steps of the instance `instanceID` (an
// SQL expression fixed by the callers) in one of the open statuses given (an SQL list of status
// words, fixed by the callers), or failed for an administrator with their money undecided.
std::string paidStepOpenSQL(std::string_view instanceID, std::string_view openStatuses) {
  return "FROM `upstream_action_logs` a LEFT JOIN `orders` o ON o.`id` = a.`order_id` "
         "WHERE a.`instance_id` = " + std::string(instanceID) + " AND a.`order_id` IS NOT NULL "
         "AND a.`action_type` IN " + std::string(kPaidStepTypesSQL) + " "
         "AND (a.`status` IN (" + std::string(openStatuses) + ") "
         "OR (a.`status` = 'failed' AND a.`effects_applied_at` IS NULL AND o.`status` = 'paid'))";
}

// The instance's paid step in one of the open statuses given, or one failed for an administrator
// with its money undecided: its status and note. nullopt when it has none.
struct openPaidStep {
  std::string status;
  std::string note;  // its error_message
};
std::optional<openPaidStep> paidStepOpenIn(const db::Handle& h, std::int64_t instanceID, std::string_view openStatuses) {
  auto row = h.QueryRow("SELECT a.`status`, a.`error_message` " + paidStepOpenSQL("?", openStatuses) + " LIMIT 1",
                        {instanceID});
  if (!row) return std::nullopt;
  return openPaidStep{row->Get<std::string>(0), row->GetOpt<std::string>(1).value_or("")};
}

bool hasPaidStepOpenIn(const db::Handle& h, std::int64_t instanceID, std::string_view openStatuses) {
  return paidStepOpenIn(h, instanceID, openStatuses).has_value();
}

// What the owner is told a step waits for: its status, and for one being read back whether the
// node could not be read (it is read again) or the settle time since its send still runs.
std::string_view paidStepWaitsFor(const openPaidStep& step) {
  if (step.status == kActionStatusQueued) return "待发送至上游";
  if (step.status == kActionStatusSubmitted) return "上游任务执行中";
  if (step.status == kActionStatusRunning) {
    if (step.note.starts_with(kReadingFailedNote)) return "上游暂时无法读取，稍后再次读取核实";
    return "待读取上游实例核实结果";
  }
  return "待管理员确认";
}
}  // namespace

std::string undecidedPaidStepOfPaidOrderSQL(std::string_view orderIDColumn) {
  return "EXISTS (SELECT 1 FROM `upstream_action_logs` a WHERE a.`order_id` = " + std::string(orderIDColumn) +
         " AND a.`action_type` IN " + std::string(kPaidStepTypesSQL) + " AND (a.`status` IN (" +
         std::string(kUndecidedStatuses) + ") OR (a.`status` = 'failed' AND a.`effects_applied_at` IS NULL)))";
}

std::string undecidedPaidStepOfInstanceSQL(std::string_view instanceIDColumn) {
  return "EXISTS (SELECT 1 " + paidStepOpenSQL(instanceIDColumn, kUndecidedStatuses) + ")";
}

std::int64_t closeUnsentStepsOfRefundedOrder(const Service& txs, std::int64_t orderID, std::string_view reason) {
  const db::Time now = db::Now();
  std::int64_t closed = 0;
  // Found by a plain read of the order's rows, each closed by its key while still queued: a sender
  // that claimed one first keeps it (its claim needs the row queued as it read it).
  for (const db::Row& r : txs.db.Query("SELECT `id` FROM `upstream_action_logs` WHERE `order_id` = ? AND `status` = 'queued' "
                                       "AND `action_type` IN " + std::string(kStepsTakenBackByRefund),
                                       {orderID})) {
    closed += txs.db.Exec("UPDATE `upstream_action_logs` SET `status` = 'superseded', `error_message` = ?, "
                          "`completed_at` = ?, `updated_at` = UTC_TIMESTAMP(3) WHERE `id` = ? AND `status` = 'queued'",
                          {std::string(reason), now, r.Get<std::int64_t>(0)})
                  .affected_rows;
  }
  // A sender that claimed one after the refund checked the server's steps sends it: the refund
  // waits for its outcome like any step in doubt (its check read the row still queued).
  if (auto claimed = txs.db.QueryRow("SELECT `status` FROM `upstream_action_logs` WHERE `order_id` = ? "
                                     "AND `status` = 'running' AND `action_type` IN " + std::string(kPaidStepTypesSQL) +
                                         " LIMIT 1",
                                     {orderID})) {
    throw PaidStepUndecided(paidStepWaitsFor(openPaidStep{claimed->Get<std::string>(0), ""}));
  }
  return closed;
}

bool stepOfRefundedOrder(const db::Handle& h, std::int64_t rowID) {
  return h.QueryRow("SELECT 1 FROM `upstream_action_logs` WHERE `id` = ? AND " + stepOfRefundedOrderSQL(), {rowID})
      .has_value();
}

bool paidOrderHasUndecidedStep(const db::Handle& h, std::int64_t orderID) {
  return h.QueryRow("SELECT 1 FROM `orders` o WHERE o.`id` = ? AND " + undecidedPaidStepOfPaidOrderSQL("o.`id`"),
                    {orderID})
      .has_value();
}

bool hasUndecidedPaidStep(const db::Handle& h, std::int64_t instanceID) {
  return hasPaidStepOpenIn(h, instanceID, kUndecidedStatuses);
}

void requireNoUndecidedPaidStep(const db::Handle& h, std::int64_t instanceID) {
  if (auto step = paidStepOpenIn(h, instanceID, kUndecidedStatuses)) throw PaidStepUndecided(paidStepWaitsFor(*step));
}

void requireNoPaidStepInDoubt(const db::Handle& h, std::int64_t instanceID) {
  if (auto step = paidStepOpenIn(h, instanceID, "'running'")) throw PaidStepUndecided(paidStepWaitsFor(*step));
}

std::optional<std::string> paidStepInDoubtWaitsFor(const db::Handle& h, std::int64_t instanceID) {
  if (auto step = paidStepOpenIn(h, instanceID, "'running'")) return std::string(paidStepWaitsFor(*step));
  return std::nullopt;
}

void afterMoneyCommit(std::string_view operation) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(hookMu);
    hook = hookSlot();
  }
  if (hook) hook(operation);
}

namespace outbox_testing {
void setAfterCommitHook(std::function<void(std::string_view operation)> hook) {
  std::lock_guard lock(hookMu);
  hookSlot() = std::move(hook);
}
void setSendStageHook(std::function<void(std::string_view stage)> hook) {
  std::lock_guard lock(hookMu);
  stageHookSlot() = std::move(hook);
}
void setSendDeadline(std::optional<std::chrono::milliseconds> limit) {
  std::lock_guard lock(hookMu);
  sendLimitSlot() = limit;
}
}  // namespace outbox_testing

}  // namespace orv::commerce
