// The audited dispatch of customer instance actions.
#include "domain/commerce/instances/audited_instance_path.h"

#include <string>

#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/upstream/audited_actions.h"
#include "domain/commerce/upstream/client.h"
#include "domain/commerce/upstream/dispatch.h"
#include "domain/commerce/upstream/outbox.h"
#include "domain/commerce/upstream/plugin_manage.h"
#include "http/server.h"
#include "plugins/call_failure.h"
#include "plugins/errors.h"

namespace orv::commerce {

namespace {

// What the caller of a plugin server's action hears when the call brought no answer.
constexpr std::string_view kPluginStepUnconfirmed = "指令可能已送达，插件未确认结果，请稍后查看实例状态，勿重复操作";

// Shared by the three places that test a plugin's declared actions, so a quote, a direct call and
// a queued step all refuse with the same status and text.
[[noreturn]] void refuseUndeclared(std::string_view action) {
  throw HTTPError(400, "provision plugin does not support action: " + std::string(action));
}

}  // namespace

// On a node's road `product` is empty and the check passes silently, so a normal return does not
// mean that a node will accept the action.
void requirePluginOffersAction(const Service& s, const Instance& instance, std::string_view action) {
  const std::optional<Product> product = pluginRoadProduct(s.db, instance);
  if (product && !pluginActionAllowedOrMissing(s, *product, action)) refuseUndeclared(action);
}

// `instance` is taken by value because the submission works on its own copy; a caller that is
// finished with its instance can move it in.
InstanceActionResponse runPluginRoadAction(const Service& s, Instance instance, const Product& product,
                                           std::string_view action, const Json& payload,
                                           std::optional<std::int64_t> orderID, std::string_view source) {
  // Tested here as well because runOnPluginRoad and runAuditedInstancePathForOrder arrive without
  // calling requirePluginOffersAction. It stands ahead of the submission, so an undeclared action
  // is refused before any call is attempted.
  if (!pluginActionAllowedOrMissing(s, product, action)) refuseUndeclared(action);
  // Only plugins::Error, a call without an answer, is translated below. An UpstreamActionRefused
  // from the submission passes through with its own status and row.
  try {
    return instanceActionResponseFromLog(
        submitPluginManageActionWithAudit(s, instance, product, action, payload, source, orderID, std::nullopt));
  } catch (const plugins::Error& e) {
    // The row is written and the plugin's words logged; the caller hears what it may do next.
    if (plugins::OutcomeOf(e) == plugins::CallOutcome::Busy) throw HTTPError(503, std::string(http::kServerBusyDetail));
    // The cases run from known to unknown: no free slot, never sent, then everything else. The 504
    // has to remain the fallback, since answering an unclassified failure with 400 would invite
    // the customer to repeat an action that may already have run.
    if (upstreamStepNeverSent(e)) throw HTTPError(400, std::string(kPluginUnusable));
    throw HTTPError(504, std::string(kPluginStepUnconfirmed));
  }
}

// An empty result means only "not a plugin server, carry on to the node". Refusals and failed
// calls are thrown, so a caller cannot mistake them for leave to send the node path.
std::optional<InstanceActionResponse> runOnPluginRoad(const Service& s, const Instance& instance,
                                                      std::string_view action, const Json& payload,
                                                      std::string_view source) {
  const std::optional<Product> product = pluginRoadProduct(s.db, instance);
  if (!product) return std::nullopt;
  // A null, array or scalar payload becomes {}, so the plugin action starts from an object here.
  // runAuditedInstancePathForOrder passes its payload on unchanged.
  return runPluginRoadAction(s, instance, *product, action, payload.is_object() ? payload : Json::object(),
                             std::nullopt, source);
}

// The message is constant whatever happened, so the outcome has to be read from `status`. A row
// with task 42 gives "taskid": 42, and a row without a task gives null rather than leaving the key
// out.
InstanceActionResponse instanceActionResponseFromLog(const UpstreamActionLog& row) {
  return InstanceActionResponse{
      newUpstreamActionLogResponse(row), row.UpstreamTaskID,
      Json{{"status", row.Status},
           {"taskid", row.UpstreamTaskID ? Json(*row.UpstreamTaskID) : Json(nullptr)},
           {"message", "action submitted"}}};
}

InstanceActionResponse submitInstanceAdvancedActionForOrder(const Service& s, const Instance& instance,
                                                            std::string_view action, std::string_view method,
                                                            std::string_view path, const Json& payload,
                                                            std::string_view remark,
                                                            std::optional<std::int64_t> orderID,
                                                            std::string_view source, const Json& readBack) {
  // Matters for direct callers, who bring a finished path; runAuditedInstancePathForOrder has
  // already sent plugin servers elsewhere by the time it gets here.
  requireNodeRoad(s.db, instance);
  return instanceActionResponseFromLog(submitUpstreamActionWithAudit(s, instance, action, source, orderID,
                                                                     std::nullopt, method, path, payload, remark,
                                                                     readBack));
}

InstanceActionResponse runAuditedInstancePathForOrder(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                                      std::string_view action, std::string_view method,
                                                      std::string_view suffix, const Json& payload,
                                                      std::string_view remark, std::optional<std::int64_t> orderID,
                                                      std::string_view source, const Json& readBack) {
  s.requireDB();
  Instance instance = userInstance(s, userID, instanceID);
  // The road is chosen before the upstream id is tested. A plugin server without an id is
  // therefore not refused, and one that has an id stored still goes to its plugin.
  if (const std::optional<Product> product = pluginRoadProduct(s.db, instance)) {
    return runPluginRoadAction(s, std::move(instance), *product, action, payload, orderID, source);
  }
  if (!instance.UpstreamID) throw HTTPError(400, "instance has no upstream resource");
  // The suffix carries no leading slash: upstream id 57 with "upgrade" gives "/clouds/57/upgrade".
  const std::string path = "/clouds/" + std::to_string(*instance.UpstreamID) + "/" + std::string(suffix);
  return submitInstanceAdvancedActionForOrder(s, instance, action, method, path, payload, remark, orderID, source,
                                              readBack);
}

// Makes the same choice of road as runAuditedInstancePathForOrder, so a change to one usually
// belongs in both. Every lookup and write uses `txs`, which lets a throw here undo the payment
// along with the row.
UpstreamActionLog queueInstancePathForOrder(const Service& txs, std::int64_t userID, std::int64_t instanceID,
                                            std::string_view action, std::string_view method, std::string_view suffix,
                                            const Json& payload, std::string_view remark, std::optional<std::int64_t> orderID,
                                            const Json& expectedState) {
  Instance instance = userInstance(txs, userID, instanceID);
  if (const std::optional<Product> product = pluginRoadProduct(txs.db, instance)) {
    if (!pluginActionAllowedOrMissing(txs, *product, action)) refuseUndeclared(action);
    UpstreamActionLog row = newInstanceActionRow(instance, action, kActionSourceUser, orderID, std::nullopt);
    // This marker is what throwRecordedRefusal later tests to recognise a plugin step. The path
    // column then holds the bare action name instead of a URL, and `method`, `suffix`, `remark`
    // and `expectedState` play no part on this road.
    row.RequestMethod = std::string(kActionMethodPlugin);
    row.RequestPath = std::string(action);
    row.RequestPayload = upstreamActionPayloadJSON(payload);
    row.Remark = "plugin " + instanceRoad(*product, std::nullopt).plugin + " action " + std::string(action);
    return queueUpstreamAction(txs, std::move(row));
  }
  if (!instance.UpstreamID) throw HTTPError(400, "instance has no upstream resource");
  const std::string path = "/clouds/" + std::to_string(*instance.UpstreamID) + "/" + std::string(suffix);
  return queueInstancePathAction(txs, instance, action, kActionSourceUser, orderID, std::nullopt, method, path, payload,
                                 remark, expectedState);
}

// The plugin test comes first, so a plugin row is never judged by whether it holds a reply. A row
// without a method counts as a node step.
void throwRecordedRefusal(const UpstreamActionLog& row) {
  const std::string reason = row.ErrorMessage.value_or("");
  if (row.RequestMethod.value_or("") == kActionMethodPlugin) {
    // A customer gets the fixed text while other sources get the recorded reason; the error
    // carries the row either way, so the reason is not lost.
    throw UpstreamActionRefused(400, row.Source == kActionSourceUser ? "插件管理动作执行失败" : reason, row);
  }
  // No reply recorded: refused before the call (no node, node disabled, no upstream id).
  if (row.ResponsePayload.empty()) throw UpstreamActionRefused(400, reason, row);
  // The node refused the step (its money is back): the row keeps the whole answer.
  throw UpstreamActionRefused(400, upstreamRefusalDetail(jsonAnyValue(row.ResponsePayload)), row);
}

std::string upstreamRefusalDetail(const Json& reply) {
  // The caller reads the node's own reason, the message member of its reply cut short, never the
  // reply itself (a page or a cut body says nothing to a customer and may say too much).
  const std::string said = trimmedSnippet(upstreamMessage(reply, ""), 200);
  // The empty fallback passed above makes a reply without a message detectable here, which avoids
  // ending the detail in a dangling colon. A message "disk busy" gives "上游拒绝了该操作：disk busy".
  return said.empty() ? std::string(kUpstreamRefusedStep) : std::string(kUpstreamRefusedStep) + "：" + said;
}

InstanceActionResponse runAuditedInstancePath(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                              std::string_view action, std::string_view method,
                                              std::string_view suffix, const Json& payload, std::string_view remark,
                                              std::string_view source, const Json& readBack) {
  return runAuditedInstancePathForOrder(s, userID, instanceID, action, method, suffix, payload, remark, std::nullopt,
                                        source, readBack);
}

}  // namespace orv::commerce
