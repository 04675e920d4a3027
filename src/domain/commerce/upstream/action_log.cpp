// The upstream action log: its writer, the unsupported-action recorder and the JSON views.

#include "domain/commerce/upstream/action_log.h"

#include <cmath>
#include <string>

#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/upstream/secrets.h"
#include "http/json_body.h"

namespace orv::commerce {

namespace {

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

// Only tests the trimmed form; text that is not blank is returned with its surrounding spaces.
std::optional<std::string> NullWhenBlank(std::string_view s) {
  if (Blank(s)) return std::nullopt;
  return std::string(s);
}

// False when a non-finite number sits anywhere in the value: JSON has no form for it, and
// writing it as null would store something the caller never sent.
bool Serialisable(const Json& v) {
  // Only floating-point values can be infinite or NaN, so integers, strings, booleans and null
  // fall through to true.
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    // Iterating an object yields its member values, so the same loop serves arrays and objects.
    // The first bad number ends the search.
    for (const auto& item : v) {
      if (!Serialisable(item)) return false;
    }
  }
  return true;
}

// The column with its secret values masked. Text that is not JSON is left as it is: nothing this
// system writes stores such text.
db::JSONRaw maskedColumn(const db::JSONRaw& raw) {
  // An empty column is passed through before parsing, so it stays empty.
  if (raw.empty()) return raw;
  Json value = http::ParseJSONOrDiscarded<Json>(raw.bytes());
  if (value.is_discarded()) return raw;
  return db::JSONRaw(maskSecrets(value).dump());
}

}  // namespace

// requireNoOpenStepOfBinding lists the same three words in its SQL; a new open status has to be
// added in both places.
bool upstreamActionStatusOpen(std::string_view status) {
  return status == kActionStatusQueued || status == kActionStatusSubmitted || status == kActionStatusRunning;
}

// Not the opposite of upstreamActionStatusOpen: "superseded" and unknown words give false in both,
// so a caller should ask the question it means.
bool upstreamActionStatusFinal(std::string_view status) {
  return status == kActionStatusSuccess || status == kActionStatusFailed || status == kActionStatusNoTask ||
         status == kActionStatusManualHandled || status == kActionStatusIgnored;
}

// Takes the row by value, completes that copy and returns it after the insert, leaving the
// caller's object alone. Masking sits here, at the write, so every row passing through this
// function gets it, however its payload was built.
UpstreamActionLog createUpstreamActionLog(const Service& s, UpstreamActionLog row) {
  if (Blank(row.ResourceType)) row.ResourceType = std::string(kActionResourceInstance);
  if (Blank(row.Source)) row.Source = std::string(kActionSourceSystem);
  if (Blank(row.Status)) row.Status = std::string(kActionStatusSubmitted);
  // Rows are shown to administrators and owners: reset and reinstall passwords never reach them.
  row.RequestPayload = maskedColumn(row.RequestPayload);
  row.ResponsePayload = maskedColumn(row.ResponsePayload);
  row.TaskPayload = maskedColumn(row.TaskPayload);
  db::Insert(s.db, row);
  return row;
}

void recordUnsupportedResourceAction(const Service& s, const Instance& instance, std::string_view actionType,
                                     std::string_view source, std::optional<std::int64_t> orderID,
                                     std::optional<std::int64_t> refundID, std::string_view method,
                                     std::string_view path, const Json& payload, std::string_view message) {
  const db::Time now = db::Now();
  // One trimmed text is used for error_message, remark and the exception, so the stored row and
  // the reply say the same thing.
  std::string text(TrimSpace(message));
  if (text.empty()) text = std::string(kUnsupportedActionDefaultMessage);

  UpstreamActionLog row = newInstanceActionRow(instance, actionType, source, orderID, refundID);
  row.Status = std::string(kActionStatusFailed);
  row.RequestMethod = NullWhenBlank(method);
  row.RequestPath = NullWhenBlank(path);
  row.RequestPayload = upstreamActionPayloadJSON(payload);
  row.ErrorMessage = text;
  row.Remark = text;
  // The action ends the moment it is recorded, so the row is written as failed with its completion
  // time and never passes through an open status.
  row.CompletedAt = now;
  // Stored before the throw so that the exception can carry the row with its id. If s is bound to
  // a transaction, the row lasts only if that transaction is committed.
  UpstreamActionLog stored = createUpstreamActionLog(s, std::move(row));
  throw UpstreamActionRefused(400, text, std::move(stored));
}

// Fills only what follows from the instance and the arguments. Status, payloads and the request
// fields are left for the caller, and a status still blank at createUpstreamActionLog becomes
// "submitted".
UpstreamActionLog newInstanceActionRow(const Instance& instance, std::string_view actionType, std::string_view source,
                                       std::optional<std::int64_t> orderID, std::optional<std::int64_t> refundID) {
  UpstreamActionLog row;
  row.UserID = instance.UserID;
  row.OrderID = orderID;
  row.OrderRefundID = refundID;
  row.InstanceID = instance.ID;
  row.CloudServerID = instance.CloudServerID;
  row.UpstreamID = instance.UpstreamID;
  row.ActionType = std::string(actionType);
  row.ResourceType = std::string(kActionResourceInstance);
  row.ResourceID = resourceIDForInstance(instance);
  row.Source = std::string(source);
  return row;
}

// Nothing is inserted here. The payload is masked only when the row goes through
// createUpstreamActionLog, so until then it may still hold secrets and should not be shown or
// logged.
UpstreamActionLog newInstancePathActionRow(const Instance& instance, std::string_view actionType,
                                           std::string_view source, std::optional<std::int64_t> orderID,
                                           std::optional<std::int64_t> refundID, std::string_view method,
                                           std::string_view path, const Json& payload, std::string_view remark) {
  UpstreamActionLog row = newInstanceActionRow(instance, actionType, source, orderID, refundID);
  row.RequestMethod = stringPtr(method);
  row.RequestPath = stringPtr(path);
  row.RequestPayload = upstreamActionPayloadJSON(payload);
  row.Remark = stringPtr(remark);
  return row;
}

std::string resourceIDForInstance(const Instance& instance) {
  // With upstream id 9001 and own id 42 this gives "9001"; without an upstream id it gives "42".
  // The text alone does not tell which of the two it is.
  return std::to_string(instance.UpstreamID ? *instance.UpstreamID : instance.ID);
}

db::JSONRaw upstreamActionPayloadJSON(const Json& payload) {
  // One non-finite number drops the whole payload: {"a": 1, "b": NaN} gives an empty column, not
  // {"a": 1, "b": null}.
  if (!Serialisable(payload)) return db::JSONRaw();
  return jsonRawFromAny(payload);
}

std::string upstreamHTTPFailureMessage(long statusCode, std::string_view replyText) {
  return "上游返回异常（HTTP " + std::to_string(statusCode) + "）：" + trimmedSnippet(replyText, 200);
}

UpstreamActionLogResponse newUpstreamActionLogResponse(const UpstreamActionLog& row) {
  Json view = db::ToColumnJSON(row);
  // The three payload columns replace what the record view put under the same keys, so readers get
  // nested JSON there. They must be assigned after the view is built.
  view["request_payload"] = jsonAnyValue(row.RequestPayload);
  view["response_payload"] = jsonAnyValue(row.ResponsePayload);
  view["task_payload"] = jsonAnyValue(row.TaskPayload);
  return view;
}

void to_json(Json& j, const InstanceActionResponse& r) {
  j = Json::object();
  j["action"] = r.Action;
  if (r.TaskID) j["taskid"] = *r.TaskID;
  // A result holding JSON null is left out just like an absent one. A task id of 0 is still
  // written, since only its presence is tested.
  if (r.Result && !r.Result->is_null()) j["result"] = *r.Result;
}

void requireNoOpenStepOfBinding(const db::Handle& tx, std::int64_t instanceID, const InstanceBinding& before,
                                const InstanceBinding& after) {
  if (!before.UpstreamID) return;  // a step recorded without an upstream id names no server
  // Both halves must be equal for the pair to count as unchanged: going from node 3, upstream 500
  // to node 4, upstream 500 is a move and is checked. Clearing the upstream id is a move too.
  if (before.CloudServerID == after.CloudServerID && before.UpstreamID == after.UpstreamID) return;
  // BINARY makes the comparisons exact, whatever the collation of the columns. COALESCE is needed
  // because NULL <> 'PLUGIN' is not true in SQL: without it, a step with no request_method would
  // drop out and the move would be allowed. One row is enough to refuse, and ordering by id makes
  // the message name the open step with the lowest id.
  auto open = tx.QueryRow(
      "SELECT `id` FROM `upstream_action_logs` WHERE `instance_id` = ? AND `upstream_id` IS NOT NULL "
      "AND BINARY `status` IN (?, ?, ?) AND BINARY COALESCE(`request_method`, '') <> ? ORDER BY `id` LIMIT 1",
      {instanceID, std::string(kActionStatusQueued), std::string(kActionStatusSubmitted),
       std::string(kActionStatusRunning), std::string(kActionMethodPlugin)});
  if (open) {
    throw HTTPError(409, "the instance has open upstream steps for its current server (action " +
                             std::to_string(open->Get<std::int64_t>(0)) + "); close them first");
  }
}

}  // namespace orv::commerce
