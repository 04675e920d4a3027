// One reading of upstream answers for every sender.
#include "domain/commerce/upstream/answer_outcome.h"

#include <algorithm>
#include <array>
#include <string>

#include "domain/commerce/core/package_tables.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/upstream/action_log.h"
#include "http/json_body.h"
#include "net/http_client.h"

namespace orv::commerce {

namespace {

// Texts upstreams use for a resource they do not have.
constexpr std::array<std::string_view, 6> kNotFoundWords{"not found", "not exist", "no such", "不存在", "未找到",
                                                         "找不到"};

// Texts upstreams use for a resource that is running a task and takes no other request now, or
// that put the request in a queue behind one.
constexpr std::array<std::string_view, 16> kBusyWords{
    "busy",     "task running", "task is running", "running task", "in progress", "another task",
    "任务进行中", "任务执行中",     "正在执行",          "繁忙",          "忙碌",          "有任务",
    "queued",   "in queue",     "排队",             "队列中"};

// The status member of a ZJMF body is readable at all (a number or a numeric text).
bool successNumber(std::int64_t v) { return v == 0 || v == 1 || v == 1001 || (v >= 200 && v <= 299); }

bool zjmfStatusReadable(const Json& body) {
  if (!body.is_object()) return false;
  auto it = body.find("status");
  return it != body.end() && int64FromAny(*it).has_value();
}

// The message members of a node's JSON body (msg, message, error), never its data.
std::string bodyMessage(const Json& body) {
  std::string out;
  for (const char* key : {"msg", "message", "error"}) {
    auto it = body.find(key);
    if (it != body.end() && it->is_string()) out += it->get<std::string>() + " ";
  }
  return out;
}

// Whether a JSON object names success itself: `"success": true`, or a `code` or `status` that reads
// as success (0, 1, 1001, a 2xx, "success", "ok").
bool bodyNamesSuccess(const Json& body) {
  if (auto it = body.find("success"); it != body.end() && it->is_boolean() && it->get<bool>()) return true;
  for (const char* key : {"code", "status"}) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) continue;
    if (it->is_boolean()) {
      if (it->get<bool>()) return true;
      continue;
    }
    if (it->is_string()) {
      const std::string word = ToLowerASCII(TrimSpace(it->get<std::string>()));
      if (word == "success" || word == "ok") return true;
    }
    if (const std::optional<std::int64_t> n = int64FromAny(*it); n && successNumber(*n)) return true;
  }
  return false;
}

// A 2xx body that names no success and whose message says the node is busy or queued the request:
// nothing was carried out yet.
bool bodySaysBusyWithoutSuccess(const upstreamCallResult& reply) {
  if (!net::is2xx(reply.StatusCode)) return false;
  const Json parsed = http::ParseJSONOrDiscarded<Json>(TrimSpace(reply.Text));
  return parsed.is_object() && !bodyNamesSuccess(parsed) && upstreamMessageSaysBusy(bodyMessage(parsed));
}

}  // namespace

std::string_view upstreamOutcomeName(UpstreamOutcome outcome) {
  switch (outcome) {
    case UpstreamOutcome::Done:
      return "done";
    case UpstreamOutcome::Refused:
      return "refused";
    case UpstreamOutcome::Unknown:
      break;
  }
  return "unknown";
}

UpstreamOutcome classifyUpstreamStatus(long statusCode, UpstreamStepKind kind) {
  if (net::is2xx(statusCode)) return UpstreamOutcome::Done;
  if (statusCode == 404 && upstreamNotFoundIsDone(kind)) return UpstreamOutcome::Done;
  // A server busy with a task (409 Conflict, 423 Locked) may have queued the step behind it, or
  // take it once the task ended: what the node shows later decides.
  if (statusCode == 408 || statusCode == 409 || statusCode == 423 || statusCode == 429) return UpstreamOutcome::Unknown;
  if (statusCode >= 400 && statusCode <= 499) return UpstreamOutcome::Refused;
  return UpstreamOutcome::Unknown;
}

UpstreamOutcome classifyDCIMAnswer(const upstreamCallResult& reply, UpstreamStepKind kind) {
  const UpstreamOutcome byStatus = classifyUpstreamStatus(reply.StatusCode, kind);
  if (byStatus == UpstreamOutcome::Refused && upstreamAnsweredBusy(reply)) return UpstreamOutcome::Unknown;
  if (net::is2xx(reply.StatusCode) && !upstreamBodyReadsAsSuccess(reply)) return UpstreamOutcome::Unknown;
  return byStatus;
}

UpstreamOutcome classifyZJMFAnswer(const upstreamCallResult& reply, UpstreamStepKind kind) {
  if (!net::is2xx(reply.StatusCode)) return classifyDCIMAnswer(reply, kind);
  if (zjmfSuccess(reply.Body)) return UpstreamOutcome::Done;
  // A 2xx from a proxy's error page or a reply cut short says nothing about the step.
  if (!zjmfStatusReadable(reply.Body)) return UpstreamOutcome::Unknown;
  // The body's status reads as an HTTP status would: only a 4xx refuses. A panel that failed
  // inside (500) or answers with a status of no known meaning may have acted before it did.
  const std::int64_t status = int64FromAny(reply.Body.at("status")).value_or(0);
  if (status < 400 || status > 499) return UpstreamOutcome::Unknown;
  const UpstreamOutcome byStatus = classifyUpstreamStatus(status, kind);
  if (byStatus != UpstreamOutcome::Refused) return byStatus;
  const std::string message = upstreamMessage(reply.Body, reply.Text);
  if (upstreamNotFoundIsDone(kind) && upstreamMessageSaysNotFound(message)) return UpstreamOutcome::Done;
  if (upstreamMessageSaysBusy(message)) return UpstreamOutcome::Unknown;
  return UpstreamOutcome::Refused;
}

bool zjmfAnswerSaysNotFound(const upstreamCallResult& reply, UpstreamStepKind kind) {
  return classifyZJMFAnswer(reply, kind) == UpstreamOutcome::Done &&
         !(net::is2xx(reply.StatusCode) && zjmfSuccess(reply.Body));
}

UpstreamOutcome classifyPluginAnswer(bool ok, std::string_view message, UpstreamStepKind kind) {
  if (ok) return UpstreamOutcome::Done;
  if (upstreamNotFoundIsDone(kind) && upstreamMessageSaysNotFound(message)) return UpstreamOutcome::Done;
  if (upstreamMessageSaysBusy(message)) return UpstreamOutcome::Unknown;
  return UpstreamOutcome::Refused;
}

bool upstreamBodyReadsAsSuccess(const upstreamCallResult& reply) {
  const std::string_view text = TrimSpace(reply.Text);
  if (text.empty()) return true;
  // Body is {} for anything that is not a JSON object: only a text that is one reads as an answer.
  const Json parsed = http::ParseJSONOrDiscarded<Json>(text);
  if (!parsed.is_object()) return false;
  if (auto it = parsed.find("success"); it != parsed.end() && it->is_boolean() && !it->get<bool>()) return false;
  for (const char* key : {"code", "status"}) {
    auto it = parsed.find(key);
    if (it == parsed.end() || it->is_null()) continue;
    if (it->is_string()) {
      const std::string word = ToLowerASCII(TrimSpace(it->get<std::string>()));
      if (word == "error" || word == "fail" || word == "failed" || word == "failure" || word == "false") return false;
      if (const std::optional<std::int64_t> n = int64FromAny(*it); n && !successNumber(*n)) return false;
      continue;
    }
    if (it->is_boolean()) {
      if (!it->get<bool>()) return false;
      continue;
    }
    if (const std::optional<std::int64_t> n = int64FromAny(*it); n && !successNumber(*n)) return false;
  }
  // "cloud is busy, try later" with no success code or status: the node took nothing yet.
  return bodyNamesSuccess(parsed) || !upstreamMessageSaysBusy(bodyMessage(parsed));
}

bool upstreamMessageSaysNotFound(std::string_view message) {
  const std::string lower = ToLowerASCII(message);
  return std::any_of(kNotFoundWords.begin(), kNotFoundWords.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

bool upstreamMessageSaysBusy(std::string_view message) {
  const std::string lower = ToLowerASCII(message);
  return std::any_of(kBusyWords.begin(), kBusyWords.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

bool upstreamAnsweredBusy(const upstreamCallResult& reply) {
  if (reply.StatusCode == 409 || reply.StatusCode == 423) return true;
  const bool refusalStatus = reply.StatusCode >= 400 && reply.StatusCode <= 499 && reply.StatusCode != 404;
  const bool panelRefusal = net::is2xx(reply.StatusCode) && zjmfStatusReadable(reply.Body) && !zjmfSuccess(reply.Body);
  if (bodySaysBusyWithoutSuccess(reply)) return true;
  return (refusalStatus || panelRefusal) && upstreamMessageSaysBusy(upstreamMessage(reply.Body, reply.Text));
}

bool upstreamStepRepeatable(std::string_view actionType) {
  if (actionType == kActionTypeInstanceDelete || actionType == kActionTypeInstanceRefund ||
      actionType == kActionTypeInstanceSuspend || actionType == kActionTypeInstanceUnsuspend ||
      actionType == "disk_delete") {
    return true;
  }
  if (powerActionPaths.count(std::string(actionType)) != 0) return true;
  // Plugin manage rows carry "plugin_<action>"; the release and power words are safe to repeat.
  if (actionType.starts_with(kActionTypePluginPrefix)) {
    const std::string_view action = actionType.substr(kActionTypePluginPrefix.size());
    for (std::string_view word : {"terminate", "suspend", "unsuspend", "power-on", "shutdown", "hard-shutdown", "reboot"}) {
      if (action == word) return true;
    }
  }
  return false;
}

bool upstreamStepPaid(std::string_view actionType) {
  return actionType == kActionTypeInstanceRenew || actionType == "upgrade" || actionType == "disk_create" ||
         actionType == "disk_resize";
}

std::string_view unknownOutcomeStatus(std::string_view actionType, std::string_view source) {
  if (upstreamStepPaid(actionType)) return kActionStatusRunning;
  const bool byHand = source == kActionSourceUser || source == kActionSourceAdmin;
  if (upstreamStepRepeatable(actionType) && !byHand) return kActionStatusQueued;
  return kActionStatusFailed;
}

UpstreamStepKind upstreamStepKindOf(std::string_view actionType) {
  if (actionType == kActionTypeInstanceDelete || actionType == kActionTypeInstanceRefund ||
      actionType == "plugin_terminate") {
    return UpstreamStepKind::Release;
  }
  if (actionType == kActionTypeInstanceSuspend) return UpstreamStepKind::Suspension;
  if (actionType == "disk_delete") return UpstreamStepKind::Removal;
  return UpstreamStepKind::Other;
}

UpstreamStepKind upstreamStepKindOf(std::string_view actionType, std::string_view source) {
  if (actionType == kActionTypeInstanceUnsuspend && source == kActionSourceRenewal) return UpstreamStepKind::Resumption;
  return upstreamStepKindOf(actionType);
}

}  // namespace orv::commerce
