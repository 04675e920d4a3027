#pragma once
// The audited log of upstream actions: one `upstream_action_logs` row per action the system carries
// to an upstream platform (or a provision plugin) for an instance, its word lists, the row writer
// and the JSON views of a row.
//
//   UpstreamActionLog row;
//   row.InstanceID = inst.ID; ... row.Status = std::string(kActionStatusSubmitted);
//   UpstreamActionLog stored = createUpstreamActionLog(txs, row);   // joins txs's transaction
//   Json view = newUpstreamActionLogResponse(stored);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/json_raw.h"
#include "db/value.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// ---- statuses (`status`) ----
// Open rows are polled by the synchronisation; final rows carry completed_at. "superseded" is
// neither: a lifecycle suspension withdrawn unsent by a renewal; the refund roll-up skips it.
// "queued": a step written with the money that pays for it and not yet sent (outbox.h); it counts
// as open.
inline constexpr std::string_view kActionStatusQueued = "queued";
inline constexpr std::string_view kActionStatusSubmitted = "submitted";
inline constexpr std::string_view kActionStatusRunning = "running";
inline constexpr std::string_view kActionStatusSuccess = "success";
inline constexpr std::string_view kActionStatusFailed = "failed";
inline constexpr std::string_view kActionStatusNoTask = "no_task";
inline constexpr std::string_view kActionStatusManualHandled = "manual_handled";
inline constexpr std::string_view kActionStatusIgnored = "ignored";
inline constexpr std::string_view kActionStatusSuperseded = "superseded";

// queued, submitted or running (exact words).
bool upstreamActionStatusOpen(std::string_view status);
// success, failed, no_task, manual_handled or ignored (exact words).
bool upstreamActionStatusFinal(std::string_view status);

// ---- sources (`source`) ----
inline constexpr std::string_view kActionSourceUser = "user";
inline constexpr std::string_view kActionSourceAdmin = "admin";  // an administrator acting on a customer's instance
inline constexpr std::string_view kActionSourceRenewal = "renewal";
inline constexpr std::string_view kActionSourceRefund = "refund";
inline constexpr std::string_view kActionSourceLifecycle = "lifecycle";
inline constexpr std::string_view kActionSourceSystem = "system";  // the writer's default

// ---- action types (`action_type`) and fixed column words ----
inline constexpr std::string_view kActionTypeInstanceRenew = "instance_renew";
inline constexpr std::string_view kActionTypeInstanceDelete = "instance_delete";
inline constexpr std::string_view kActionTypeInstanceSuspend = "instance_suspend";
inline constexpr std::string_view kActionTypeInstanceUnsuspend = "instance_unsuspend";
// Written by nothing here; the synchronisation treats it exactly like instance_delete.
inline constexpr std::string_view kActionTypeInstanceRefund = "instance_refund";
// Prefix of the action type of any other plugin manage action ("plugin_" + action).
inline constexpr std::string_view kActionTypePluginPrefix = "plugin_";

inline constexpr std::string_view kActionResourceInstance = "instance";  // the only resource_type
inline constexpr std::string_view kActionMethodPlugin = "PLUGIN";        // request_method of plugin calls

// The message of an unsupported action whose caller gave a blank one.
inline constexpr std::string_view kUnsupportedActionDefaultMessage =
    "Orvane upstream provider is not implemented and no enabled plugin handled this action";

// An action that ended in a refusal after its row was written: the reply error (HTTPError: status
// and detail, found by FindHTTPError like any other) together with the stored row, so that a
// caller can still show the row.
class UpstreamActionRefused : public HTTPError {
 public:
  UpstreamActionRefused(int status, const std::string& detail, UpstreamActionLog row)
      : HTTPError(status, detail), Row(std::move(row)) {}

  UpstreamActionLog Row;
};

// ---- writing rows ----

// Inserts the row on s.db (inside s's transaction when s is bound to one) and answers it with its
// id, created_at and updated_at. A blank (after trimming) resource_type becomes "instance", a
// blank source "system", a blank status "submitted"; everything else is stored as given. An
// insert error propagates unchanged and no row exists.
UpstreamActionLog createUpstreamActionLog(const Service& s, UpstreamActionLog row);

// Records an action that neither a plugin nor an upstream node can carry out, as a completed,
// failed row (error_message and remark the trimmed message, or kUnsupportedActionDefaultMessage
// when blank), then throws UpstreamActionRefused 400 with the message and the row. A failed
// write throws the write's error instead. Never returns.
[[noreturn]] void recordUnsupportedResourceAction(const Service& s, const Instance& instance, std::string_view actionType,
                                                  std::string_view source, std::optional<std::int64_t> orderID,
                                                  std::optional<std::int64_t> refundID, std::string_view method,
                                                  std::string_view path, const Json& payload, std::string_view message);

// A new row about the instance: owner, instance, node, upstream id and resource id copied from it,
// with the order, refund, action type and source given; resource_type "instance".
UpstreamActionLog newInstanceActionRow(const Instance& instance, std::string_view actionType, std::string_view source,
                                       std::optional<std::int64_t> orderID, std::optional<std::int64_t> refundID);

// The same, for a request `method path` with its (masked) payload and a remark.
UpstreamActionLog newInstancePathActionRow(const Instance& instance, std::string_view actionType,
                                           std::string_view source, std::optional<std::int64_t> orderID,
                                           std::optional<std::int64_t> refundID, std::string_view method,
                                           std::string_view path, const Json& payload, std::string_view remark);

// The instance's upstream_id in decimal when set, else its own id in decimal.
std::string resourceIDForInstance(const Instance& instance);

// The payload column of a value: its JSON text; empty (NULL) for null and for a value that cannot
// be written as JSON (a non-finite number anywhere in it).
db::JSONRaw upstreamActionPayloadJSON(const Json& payload);

// "上游返回异常（HTTP <status>）：<reply>", the reply trimmed and cut to its first 200 bytes without
// splitting a character: the error text of an upstream reply outside 2xx.
std::string upstreamHTTPFailureMessage(long statusCode, std::string_view replyText);

// ---- JSON views ----

// One row as it is answered: the record's JSON view (every column under its snake-case name,
// nullable columns null, times RFC 3339 UTC) with the three payload columns decoded (null when
// empty or not valid JSON).
using UpstreamActionLogResponse = Json;

// Pure.
UpstreamActionLogResponse newUpstreamActionLogResponse(const UpstreamActionLog& row);

// The answer of an instance action: the row's view, the upstream task id and a result object
// given by the operation ("taskid" and "result" left out when absent).
struct InstanceActionResponse {
  UpstreamActionLogResponse Action;
  std::optional<std::int64_t> TaskID;
  std::optional<Json> Result;
};

// nlohmann: Json j = response;
void to_json(Json& j, const InstanceActionResponse& r);

// A step still open (queued, submitted or running) was recorded for the pair the instance held
// then: its path names that server, and the background task sends or reads it against the node the
// instance is bound to at that time. Moving the instance to another pair while such a step is open
// would send it to a server the instance no longer holds (perhaps another instance's): 409 "the
// instance has open upstream steps for its current server (action <id>); close them first". Plugin
// steps act through the current binding and are not counted. Nothing is checked when the pair stays.
void requireNoOpenStepOfBinding(const db::Handle& tx, std::int64_t instanceID, const InstanceBinding& before,
                                const InstanceBinding& after);

}  // namespace orv::commerce
