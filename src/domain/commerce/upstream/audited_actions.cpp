// Audited submission of instance paths, and the renewal and release dispatch.
#include "domain/commerce/upstream/audited_actions.h"

#include "db/clock.h"
#include "db/record.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/audited_instance_path.h"
#include "domain/commerce/upstream/answer_outcome.h"
#include "domain/commerce/upstream/dispatch.h"
#include "domain/commerce/upstream/expected_state.h"
#include "domain/commerce/upstream/outbox.h"
#include "domain/commerce/upstream/plugin_manage.h"
#include "net/http_client.h"

namespace orv::commerce {

namespace {


// A step whose outcome is unknown (it may have reached the upstream) is never a refusal: a step
// that is safe to repeat is queued, so the task sends it again; a paid change stays open without
// task id and the synchronisation verifies it by reading the instance (unknownOutcomeStatus).
void markOutcomeUnknown(UpstreamActionLog& row, const std::string& message) {
  row.Status = std::string(unknownOutcomeStatus(row.ActionType, row.Source));
  if (row.Status == kActionStatusFailed) {
    row.ErrorMessage = message;
    row.CompletedAt = db::Now();
  } else {
    row.ErrorMessage = "提交结果未知，待核实：" + message;
    row.CompletedAt.reset();
  }
}

// Records a call that failed before any reply, then rethrows its error.
[[noreturn]] void recordCallFailure(const Service& s, UpstreamActionLog row, const std::exception& e) {
  if (upstreamStepNeverSent(e)) {
    row.Status = std::string(kActionStatusFailed);
    row.ErrorMessage = e.what();
    row.CompletedAt = db::Now();
  } else {
    markOutcomeUnknown(row, e.what());
  }
  writeActionRowAfterCall(s, std::move(row));
  throw;
}

// A release answered "not found": the thing is gone.
UpstreamActionLog recordAlreadyGone(const Service& s, UpstreamActionLog row) {
  row.Status = std::string(kActionStatusSuccess);
  row.ErrorMessage.reset();
  row.CompletedAt = db::Now();
  return writeActionRowAfterCall(s, std::move(row));
}

// A step whose answer said nothing, kept open to be read back: running without task id, with the
// state a reading shows once it took effect and the time it was sent, written together with the
// row (the synchronisation reads it, action_sync.h).
UpstreamActionLog keepOpenForReading(const Service& s, UpstreamActionLog row, const std::string& message,
                                     const Json& readBack, db::Time sentAt) {
  row.Status = std::string(kActionStatusRunning);
  row.UpstreamTaskID.reset();
  row.ErrorMessage = std::string(kUnknownOutcomeNote) + message;
  row.CompletedAt.reset();
  const std::string expected = withSendTime(readBack, sentAt).dump();
  try {
    return db::RetryWrite(s.db, [&] {
      return joinOrBeginTransaction(s, [&](const Service& txs) {
        UpstreamActionLog stored = createUpstreamActionLog(txs, row);
        txs.db.Exec("UPDATE `upstream_action_logs` SET `expected_state` = ? WHERE `id` = ?", {expected, stored.ID});
        return stored;
      });
    });
  } catch (const std::exception& e) {
    if (s.logger) {
      s.logger->Error("upstream action row write failed",
                      {{"error", e.what()},
                       {"instance_id", row.InstanceID.value_or(0)},
                       {"action_type", row.ActionType}});
    }
    throw;
  }
}

// The text of a step a plugin server's plugin does not declare: it is never carried to a node.
std::string undeclaredByPlugin(const Product& product, std::string_view action) {
  return "插件 " + instanceRoad(product, std::nullopt).plugin + " 未声明 " + std::string(action) + " 动作";
}

// The instance's node when it is a ZJMF finance panel.
std::optional<CloudServer> zjmfNode(const Service& s, const Instance& instance) {
  if (!instance.CloudServerID) return std::nullopt;
  std::optional<CloudServer> server;
  try {
    server = db::FindByID<CloudServer>(s.db, *instance.CloudServerID);
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable node goes the ordinary road, which reports it
  }
  if (!server || !isZJMFServer(*server)) return std::nullopt;
  return server;
}

// Records an answer that did not carry the step out (a refusal, or one that says nothing certain)
// and answers the caller 502 with its message.
[[noreturn]] void recordNotDone(const Service& s, UpstreamActionLog row, UpstreamOutcome outcome,
                                const std::string& message) {
  if (outcome == UpstreamOutcome::Refused) {
    row.Status = std::string(kActionStatusFailed);
    row.ErrorMessage = message;
    row.CompletedAt = db::Now();
  } else {
    markOutcomeUnknown(row, message);
  }
  throw UpstreamActionRefused(502, message, writeActionRowAfterCall(s, std::move(row)));
}

// Writes an accepted or refused ZJMF reply.
UpstreamActionLog finishZJMF(const Service& s, UpstreamActionLog row, const upstreamCallResult& r,
                             std::string_view refusalPrefix, bool submittedWithoutTask) {
  const db::Time now = db::Now();
  row.ResponsePayload = upstreamActionPayloadJSON(r.Body);
  const UpstreamOutcome outcome = classifyZJMFAnswer(r, upstreamStepKindOf(row.ActionType));
  if (zjmfAnswerSaysNotFound(r, upstreamStepKindOf(row.ActionType))) {
    // Not proof that the host is gone: it is read until it shows gone or cancelled.
    row.Status = std::string(kActionStatusSubmitted);
    row.ErrorMessage = std::string(kZJMFNotFoundReadHostNote) + upstreamMessage(r.Body, r.Text);
    return writeActionRowAfterCall(s, std::move(row));
  }
  if (outcome != UpstreamOutcome::Done) {
    recordNotDone(s, std::move(row), outcome, std::string(refusalPrefix) + upstreamMessage(r.Body, r.Text));
  }
  row.UpstreamTaskID = extractTaskID(r.Payload);
  if (row.UpstreamTaskID || submittedWithoutTask) {
    row.Status = std::string(kActionStatusSubmitted);
  } else {
    row.Status = std::string(kActionStatusNoTask);
    row.CompletedAt = now;
  }
  return writeActionRowAfterCall(s, std::move(row));
}

}  // namespace

UpstreamActionLog submitUpstreamActionWithAudit(const Service& s, const Instance& instance, std::string_view actionType,
                                                std::string_view source, std::optional<std::int64_t> orderID,
                                                std::optional<std::int64_t> refundID, std::string_view method,
                                                std::string_view path, const Json& payload, std::string_view remark,
                                                const Json& readBack) {
  UpstreamActionLog row = newInstancePathActionRow(instance, actionType, source, orderID, refundID, method, path, payload, remark);
  upstreamCallResult r;
  // A step to be read back is judged from its send on the database's clock, as every step is.
  const db::Time sentAt = readBack.is_null() ? db::Time{} : db::DatabaseNow(s.db);
  try {
    r = submitUpstreamPath(s, instance, path, method, payload.is_null() ? UpstreamPayload{} : UpstreamPayload{payload});
  } catch (const std::exception& e) {
    if (!readBack.is_null() && !upstreamStepNeverSent(e)) {
      return keepOpenForReading(s, std::move(row), e.what(), readBack, sentAt);
    }
    recordCallFailure(s, std::move(row), e);
  }
  const db::Time now = db::Now();
  row.ResponsePayload = upstreamActionPayloadJSON(r.Body);
  const UpstreamOutcome outcome = classifyDCIMAnswer(r, upstreamStepKindOf(actionType));
  if (outcome == UpstreamOutcome::Done && !net::is2xx(r.StatusCode)) return recordAlreadyGone(s, std::move(row));
  if (outcome == UpstreamOutcome::Unknown && !readBack.is_null()) {
    return keepOpenForReading(s, std::move(row), upstreamHTTPFailureMessage(r.StatusCode, r.Text), readBack, sentAt);
  }
  if (outcome == UpstreamOutcome::Refused) {
    // The node said no: the step did not happen, and the caller hears the node's reason as a
    // refusal (400), not as an unavailable node. The row keeps the whole answer.
    row.Status = std::string(kActionStatusFailed);
    row.ErrorMessage = upstreamHTTPFailureMessage(r.StatusCode, r.Text);
    row.CompletedAt = now;
    throw UpstreamActionRefused(400, upstreamRefusalDetail(r.Body), writeActionRowAfterCall(s, std::move(row)));
  }
  if (outcome != UpstreamOutcome::Done) {
    recordNotDone(s, std::move(row), outcome, upstreamHTTPFailureMessage(r.StatusCode, r.Text));
  }
  if (r.TaskID) {
    row.Status = std::string(kActionStatusSubmitted);
    row.UpstreamTaskID = r.TaskID;
  } else {
    row.Status = std::string(kActionStatusNoTask);
    row.CompletedAt = now;
  }
  return writeActionRowAfterCall(s, std::move(row));
}

UpstreamActionLog submitZJMFRenewWithAudit(const Service& s, const Instance& instance, const CloudServer& server,
                                           std::int64_t orderID, std::int64_t cycles, std::int64_t amountCents,
                                           const Json& payload) {
  UpstreamActionLog row =
      newInstancePathActionRow(instance, kActionTypeInstanceRenew, kActionSourceRenewal, orderID, std::nullopt, "POST", "/renew", payload,
              "魔方财务实例续费：cycles=" + std::to_string(cycles) + " amount=" + std::to_string(amountCents));
  upstreamCallResult r;
  try {
    r = submitZJMFRenew(server, instance);
  } catch (const std::exception& e) {
    recordCallFailure(s, std::move(row), e);
  }
  return finishZJMF(s, std::move(row), r, "魔方财务续费失败：", /*submittedWithoutTask=*/false);
}

UpstreamActionLog submitZJMFTerminateWithAudit(const Service& s, const Instance& instance, const CloudServer& server,
                                               std::optional<std::int64_t> orderID,
                                               std::optional<std::int64_t> refundID, const Json& payload,
                                               std::string_view source) {
  const std::string reason = firstString(payload.is_object() ? payload.value("reason", Json()) : Json(), "立即删除");
  Json logged = payload.is_object() ? payload : Json::object();
  logged["id"] = instance.UpstreamID ? Json(*instance.UpstreamID) : Json(nullptr);
  logged["type"] = "Immediate";
  logged["reason"] = reason;
  UpstreamActionLog row = newInstancePathActionRow(instance, kActionTypeInstanceDelete, source, orderID, refundID, "POST",
                                  "/host/cancel", logged, "魔方财务立即停用/删除请求");
  upstreamCallResult r;
  try {
    r = submitZJMFCancel(server, instance, reason);
  } catch (const std::exception& e) {
    recordCallFailure(s, std::move(row), e);
  }
  return finishZJMF(s, std::move(row), r, "魔方财务取消实例失败：", /*submittedWithoutTask=*/true);
}

UpstreamActionLog submitRenewUpstreamAction(const Service& s, Instance& instance, std::int64_t orderID,
                                            std::int64_t cycles, std::int64_t amountCents, const Json& payload) {
  if (const std::optional<Product> product = pluginRoadProduct(s.db, instance)) {
    if (pluginActionAllowedOrMissing(s, *product, "renew")) {
      return submitPluginManageActionWithAudit(s, instance, *product, "renew", payload, kActionSourceRenewal, orderID,
                                               std::nullopt);
    }
    recordUnsupportedResourceAction(s, instance, kActionTypeInstanceRenew, kActionSourceRenewal, orderID, std::nullopt,
                                    std::string(kActionMethodPlugin), "renew", payload,
                                    undeclaredByPlugin(*product, "renew"));
  }
  if (instance.UpstreamID) {
    if (auto server = zjmfNode(s, instance)) {
      return submitZJMFRenewWithAudit(s, instance, *server, orderID, cycles, amountCents, payload);
    }
    return submitUpstreamActionWithAudit(s, instance, kActionTypeInstanceRenew, kActionSourceRenewal, orderID,
                                         std::nullopt, "POST", "/clouds/" + std::to_string(*instance.UpstreamID) + "/renew",
                                         payload, "实例续费上游联动");
  }
  recordUnsupportedResourceAction(s, instance, kActionTypeInstanceRenew, kActionSourceRenewal, orderID, std::nullopt,
                                  "POST", "/renew", payload, "实例尚未绑定上游资源，无法提交真实续费动作");
}

UpstreamActionLog submitTerminateUpstreamAction(const Service& s, Instance& instance,
                                                std::optional<std::int64_t> orderID,
                                                std::optional<std::int64_t> refundID, const Json& payload,
                                                std::string_view source) {
  if (const std::optional<Product> product = pluginRoadProduct(s.db, instance)) {
    if (pluginActionAllowedOrMissing(s, *product, "terminate")) {
      return submitPluginManageActionWithAudit(s, instance, *product, "terminate", payload, source, orderID, refundID);
    }
    recordUnsupportedResourceAction(s, instance, kActionTypeInstanceDelete, source, orderID, refundID,
                                    std::string(kActionMethodPlugin), "terminate", payload,
                                    undeclaredByPlugin(*product, "terminate"));
  }
  if (instance.UpstreamID) {
    if (auto server = zjmfNode(s, instance)) {
      return submitZJMFTerminateWithAudit(s, instance, *server, orderID, refundID, payload, source);
    }
    return submitUpstreamActionWithAudit(s, instance, kActionTypeInstanceDelete, source, orderID, refundID, "DELETE",
                                         "/clouds/" + std::to_string(*instance.UpstreamID),
                                         Json{{"delete_data_only", 0}, {"force", 1}}, "退款/取消实例资源删除");
  }
  recordUnsupportedResourceAction(s, instance, kActionTypeInstanceDelete, source, orderID, refundID, "DELETE",
                                  "/resource", payload, "实例尚未绑定上游资源，无法提交真实删除动作");
}

}  // namespace orv::commerce
