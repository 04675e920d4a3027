#pragma once
// Manage actions of provision plugins: the bridge that builds and makes one "provision.manage"
// call for an instance, and the two audited operations over it.
//
//   if (pluginActionAllowedOrMissing(s, product, "renew"))
//     row = submitPluginManageActionWithAudit(s, inst, product, "renew", payload, "renewal", order, {});
//
//   InstanceActionResponse r = RunPluginManageAction(s, userID, instanceID, "reboot", body, false);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/handle.h"
#include "db/value.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/upstream/action_log.h"
#include "plugins/types.h"

namespace orv::plugins {
class Service;
}

namespace orv::commerce {

// ---- the bridge ----

struct provisionManageResponse {
  bool OK = false;
  std::string Message;
  bool Retryable = false;
  std::optional<Json> Result;  // the plugin's result object; nullopt when it sent none
};

// An object entry of the manifest's manage_actions whose trimmed key equals the action exactly.
bool pluginActionAllowed(const Json& manifest, std::string_view action);
// That entry's trimmed audience as written; "both" when empty, null or no entry matches.
std::string pluginActionAudience(const Json& manifest, std::string_view action);
// The order item that sold this instance (soldLineOfInstance of provision/product_config.h), else
// the item of its current product, else the first object item, else {}; its slider_values as
// provisioning reads them (soldItemForProvisioning of provision/product_config.h,
// which appends the keys that did not fit to `adjusted` when given).
Json snapshotForManagedInstance(std::string_view itemsSnapshot, const Instance& instance,
                                std::vector<std::string>* adjusted = nullptr);
// The instance as its plugin reads it. Blocks held for staff (customer_view.h) are left out of its
// upstream_payload and its provisioning log is the owner's: they name another customer's server.
Json instanceManageBridgeMap(const Instance& instance);
Json productManageBridgeMap(const Product& product);
// The bridge object (plugin_id, action, payload, instance, product, order, user, snapshot,
// upstream_params, interface_config, plugin_fields, product_config_values), read through `h`.
Json provisionManageRequest(const db::Handle& h, const Instance& instance, const Product& product,
                            std::string_view pluginID, std::string_view action, const Json& payload);
// The plugin's stored configuration for a provisioning or manage call of `product` that hands the
// plugin `sentInterfaceConfig` (the bridge's interface_config): the plugin's stored secrets are
// left out (blank) unless the product's interface values may travel with them
// (LoadProvisionInterfaceRuntime) and what is sent changes none of those values. With it, what the
// shop holds for the plugin (its stored secrets, plugins::Service::SecretValues, and the secret
// values of the product's provision interface), read now so that clearing the answer after the
// call needs no database.
struct ProvisionCallConfig {
  Json config;
  std::vector<std::string> secrets;
};
ProvisionCallConfig provisionCallPluginConfig(const plugins::Service& plugins, const db::Handle& h,
                                              const Product& product, std::string_view pluginID,
                                              const Json& sentInterfaceConfig);
// Clears a provision plugin's answer of what the shop holds for it (`secrets`, from
// provisionCallPluginConfig before the call), before anything of it is stored, logged or shown:
// they go from every text of its result (ids, addresses and numbers stay readable), and from its
// message also every value the call sent and any credential it names
// (plugins::FailureScrubber::Scrub). Reads nothing.
void scrubProvisionAnswer(plugins::ProvisionResponse& answer, const std::vector<std::string>& secrets,
                          const plugins::ProvisionRequest& request);
plugins::ProvisionRequest provisionManageRequestFromContext(std::string_view pluginID, std::string_view action,
                                                            const Json& payload, const Json& bridge);
// One "provision.manage" call. A plugin failure (not installed, disabled, busy, process,
// time-out, protocol) is logged scrubbed and propagates as a plugins::Error of the same kind with
// a fixed text ("plugin <id> call provision.manage failed", "... timed out", ...); an answer with
// ok false is no error. A call that cannot be built (no plugin runtime, the interface disabled,
// another plugin's or with a secret that does not decrypt) is sent nothing and thrown as a
// plugins::Error that upstreamStepNeverSent (dispatch.h) reads as never sent, with its own text;
// a db::Error propagates as it is.
provisionManageResponse callProvisionManage(const Service& s, const db::Handle& h, const Instance& instance,
                                            const Product& product, std::string_view pluginID,
                                            std::string_view action, const Json& payload);
// A copy of the result with every secret value masked at any depth; {} without a result.
Json sanitizePluginManageResult(const std::optional<Json>& result);
// What the "instance_status" of a plugin's result may change: any status (an administrator's
// action), any but "active" (a customer's action never lifts a suspension), or nothing (a queued
// step, whose own recorded effects decide the status: the plugin's word describes the server as the
// call found it, which a renewal, a release or its hold has since moved on from).
enum class PluginStatusWord { Any, NotActive, Ignored };

// Applies a successful result: root password, status, and one more entry of plugin_actions
// (the last 20 kept). Only those columns are written, the payload re-read under the row lock so
// that other writers' blocks survive; `instance` is updated to match. The status changes only as
// `statusWord` allows, and only from the status `instance` had before the call. A status moved to
// "terminated" ends the instance's paid disks in the same transaction (endPaidDisksOfReleasedInstance).
void applyPluginManageResult(const db::Handle& h, Instance& instance, std::string_view action,
                             const std::optional<Json>& result, db::Time now, PluginStatusWord statusWord);

// The refusal of a call to a provision plugin that cannot be used (no manifest, or the host
// refused to start it).
inline constexpr std::string_view kPluginUnusable = "插件配置不可用";

// ---- audited manage actions ----

// (task id, failure text): the text is empty when the action counts as done.
std::pair<std::optional<std::int64_t>, std::string> pluginManageResultOutcome(const Json& result);
// The product's plugin manifest can be read and declares the action.
bool pluginActionAllowedOrMissing(const Service& s, const Product& product, std::string_view action);
// Actions that only their own paid or decided road, or an administrator, may run: renew, suspend,
// unsuspend, terminate, upgrade and every disk_ action (trimmed, any letter case).
bool pluginActionReserved(std::string_view action);
// What a customer is shown of a plugin's result: only the keys of status, addresses, ports,
// operating system, task progress and messages, at any depth; {} for a non-object.
Json customerPluginManageView(const Json& result);

// An action asked for by name on one instance. The checks read without locks, the plugin is
// called with no transaction open, then its row is written and a success applied (commit, call,
// record). A failed call writes its failed row and throws UpstreamActionRefused 400.
// Without `byAdmin` (the owner's route): hidden instances are 404 "实例不存在"; actions of the
// audience "admin" and reserved actions are 403 "该操作仅限管理员执行" before any call; a
// failure is answered with the fixed text "插件管理动作执行失败"; the result never makes the
// instance active; the reply shows only customerPluginManageView of the result.
// With `byAdmin` the row is recorded with source "admin" and `operatorID` in its remark;
// otherwise with source "user".
InstanceActionResponse RunPluginManageAction(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                             std::string_view action, const Json& payload, bool byAdmin,
                                             std::int64_t operatorID = 0);

// The plugin road of another operation (renew, terminate, suspend, console actions): one row with
// the canonical action type. Refusals throw UpstreamActionRefused 400 carrying the row (with the
// fixed text "插件管理动作执行失败" for the source "user"); a bridge failure propagates unchanged
// after its row is written. A result of a "user" action never makes the instance active. Rows
// never keep the plugin's own output (standard error); the whole failure is logged.
UpstreamActionLog submitPluginManageActionWithAudit(const Service& s, Instance& instance, const Product& product,
                                                    std::string_view action, const Json& payload,
                                                    std::string_view source, std::optional<std::int64_t> orderID,
                                                    std::optional<std::int64_t> refundID);

// Writes an action row after its call was made, again on a fresh link after a database failure
// (db::RetryWrite); a write that still fails is logged at error level with the instance, action
// type and task id (the upstream may have acted) and then propagates.
UpstreamActionLog writeActionRowAfterCall(const Service& s, UpstreamActionLog row);

}  // namespace orv::commerce
