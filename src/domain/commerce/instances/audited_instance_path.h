#pragma once
// The audited dispatch of an action on one customer instance: the product's provision plugin when
// it serves the product, else the instance's upstream path. Each call writes one
// `upstream_action_logs` row and answers from it; a refusal after the row was written is thrown
// as UpstreamActionRefused (an HTTPError carrying the row).
//
//   InstanceActionResponse r = runAuditedInstancePath(s, userID, instanceID, "suspend", "POST", "suspend",
//                                                     payload, "user suspend instance");
//   r = runAuditedInstancePathForOrder(s, userID, instanceID, "upgrade", "PUT", "upgrade", payload,
//                                      "paid upgrade", orderID);
//   r = submitInstanceAdvancedActionForOrder(s, instance, "snapshot_delete", "DELETE",
//                                            "/snapshots/9?hostid=12", nullptr, "user delete snapshot", {});

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/upstream/action_log.h"

namespace orv::commerce {

// 400 "provision plugin does not support action: <action>" when the instance's road goes through a
// provision plugin (pluginRoadProduct) whose manifest does not declare the action. Called before
// anything is paid, quoted, read or sent, so a quote and its paid step agree. A plugin server is
// never carried to a node, whether or not a node id is stored with it.
void requirePluginOffersAction(const Service& s, const Instance& instance, std::string_view action);

// An action of a server on the plugin road (`product` from pluginRoadProduct), with `payload` as
// the action's payload: refused as requirePluginOffersAction says, else one audited manage call
// whose row answers (a refusal is thrown as UpstreamActionRefused 400). A call that brought no
// answer (its row written) is answered 503 "服务繁忙，请稍后重试" when no process slot was free,
// 400 "插件配置不可用" when the host refused it before a start, and otherwise 504 (the plugin may
// have acted: "指令可能已送达，插件未确认结果，请稍后查看实例状态，勿重复操作").
InstanceActionResponse runPluginRoadAction(const Service& s, Instance instance, const Product& product,
                                           std::string_view action, const Json& payload,
                                           std::optional<std::int64_t> orderID,
                                           std::string_view source = kActionSourceUser);

// A direct action (one naming an object of the server: a snapshot, a rule, a disk, or a power
// action) of a server on the plugin road goes to its plugin with the object's id in `payload`, or
// is refused when the plugin does not declare it; nullopt on a node's road, whose caller checks the
// object at the node and sends its path there.
std::optional<InstanceActionResponse> runOnPluginRoad(const Service& s, const Instance& instance,
                                                      std::string_view action, const Json& payload,
                                                      std::string_view source = kActionSourceUser);

// The answer of a written row: its view, its upstream task id, and the result
// {status, taskid (null when none), message "action submitted"}.
InstanceActionResponse instanceActionResponseFromLog(const UpstreamActionLog& row);

// The audited submission of `path` (a whole node path) with the action as the row's action type, no
// refund. A server on the plugin road is refused (requireNodeRoad) before anything is sent: its
// callers hand such a server's action to its plugin (runPluginRoadAction) instead.
InstanceActionResponse submitInstanceAdvancedActionForOrder(const Service& s, const Instance& instance,
                                                            std::string_view action, std::string_view method,
                                                            std::string_view path, const Json& payload,
                                                            std::string_view remark,
                                                            std::optional<std::int64_t> orderID,
                                                            std::string_view source = kActionSourceUser,
                                                            const Json& readBack = nullptr);

// The caller's instance (404 "实例不存在"). A server on the plugin road (pluginRoadProduct) goes to
// its plugin when the plugin declares the action (400 "provision plugin does not support action:
// <action>" otherwise; method, suffix and remark unused); any other needs an upstream id
// (400 "instance has no upstream resource") and goes to "/clouds/<upstream id>/<suffix>".
// `readBack`: the state a reading of the instance shows once the step took effect; a node's answer
// that says nothing then leaves the row open to be read back (submitUpstreamActionWithAudit), and
// the answer carries it as `running`. A plugin's step is answered as its plugin says.
InstanceActionResponse runAuditedInstancePathForOrder(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                                      std::string_view action, std::string_view method,
                                                      std::string_view suffix, const Json& payload,
                                                      std::string_view remark, std::optional<std::int64_t> orderID,
                                                      std::string_view source = kActionSourceUser,
                                                      const Json& readBack = nullptr);

// The same road for a step that money pays for, written as a `queued` row on txs (the paying
// transaction) and sent after its commit (upstream/outbox.h). The refusals before any call (404,
// the plugin's missing action, no upstream resource) are thrown inside the transaction, so
// nothing is paid for a step that cannot be sent.
UpstreamActionLog queueInstancePathForOrder(const Service& txs, std::int64_t userID, std::int64_t instanceID,
                                            std::string_view action, std::string_view method, std::string_view suffix,
                                            const Json& payload, std::string_view remark, std::optional<std::int64_t> orderID,
                                            const Json& expectedState = nullptr);

// The error a step recorded as `failed` answers: an UpstreamActionRefused carrying the row, always
// 400: after an upstream reply "上游拒绝了该操作：<the reply's message, cut to 200 bytes>" (the row
// keeps the whole reply), the row's reason for a refusal before any call, and for a plugin's
// refusal its message (the fixed text for a customer's own action).
inline constexpr std::string_view kUpstreamRefusedStep = "上游拒绝了该操作";
[[noreturn]] void throwRecordedRefusal(const UpstreamActionLog& row);

// The detail a node's refusal answers the caller: "上游拒绝了该操作：<the reply's msg/message/error,
// cut to 200 bytes>", the fixed words alone when the reply names no message.
std::string upstreamRefusalDetail(const Json& reply);

// runAuditedInstancePathForOrder without an order.
InstanceActionResponse runAuditedInstancePath(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                              std::string_view action, std::string_view method,
                                              std::string_view suffix, const Json& payload, std::string_view remark,
                                              std::string_view source = kActionSourceUser,
                                              const Json& readBack = nullptr);

}  // namespace orv::commerce
