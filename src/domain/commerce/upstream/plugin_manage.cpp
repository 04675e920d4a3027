// The provision plugin manage bridge and the audited manage actions.
#include "domain/commerce/upstream/plugin_manage.h"

#include <exception>

#include "db/error.h"
#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/catalog/plugin_views.h"
#include "domain/commerce/core/customer_view.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/paid_disks.h"
#include "domain/commerce/provision/interfaces.h"
#include "domain/commerce/provision/product_config.h"
#include "domain/commerce/upstream/answer_outcome.h"
#include "domain/commerce/upstream/dispatch.h"
#include "domain/commerce/upstream/secrets.h"
#include "http/json_body.h"
#include "plugins/errors.h"
#include "http/server.h"
#include "plugins/call_failure.h"
#include "plugins/service.h"
#include "settings/secret_keys.h"

namespace orv::commerce {

namespace {

constexpr std::size_t kPluginActionHistory = 20;
constexpr std::string_view kManageFailedDefault = "插件管理动作执行失败";
constexpr std::string_view kAdminOnlyAction = "该操作仅限管理员执行";

// Actions whose effect is paid for or decided elsewhere (renewal, refund, the lifecycle, paid
// upgrades and disks); a customer must not reach them through the plugin's own action list.
constexpr std::string_view kReservedPluginActions[] = {"renew", "suspend", "unsuspend", "terminate", "upgrade"};
constexpr std::string_view kReservedPluginActionPrefix = "disk_";

// What a customer may see of a plugin's result: status, addresses, ports, operating system,
// task progress and messages.
constexpr std::string_view kCustomerResultKeys[] = {
    "status", "instance_status", "power_status", "state", "success",                                  // status
    "ip", "main_ip", "ipv4", "ipv6", "ips", "ip_address", "ip_addresses", "addresses", "hostname",   // addresses
    "port", "ports", "ssh_port", "rdp_port",                                                          // ports
    "os", "os_name", "os_image", "image", "image_name",                                               // OS
    "task_id", "taskid", "progress", "percent", "step",                                               // task progress
    "message", "msg",                                                                                 // messages
    "payload"};  // the result's own payload object, kept with the same keys

template <class T>
Json nullable(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json timeText(const std::optional<db::Time>& t) { return t ? Json(db::FormatRFC3339(*t)) : Json(nullptr); }

// The first object entry of manage_actions whose trimmed key equals the action.
std::optional<Json> declaredAction(const Json& manifest, std::string_view action) {
  for (const Json& entry : asSlice(jsonMember(manifest, "manage_actions"))) {
    if (!entry.is_object()) continue;
    if (TrimSpace(plainText(jsonMember(entry, "key"))) == action) return entry;
  }
  return std::nullopt;
}

Json objectOrNull(const Json& v) { return v.is_object() ? v : Json(nullptr); }
Json objectOrEmpty(const Json& v) { return v.is_object() ? v : Json::object(); }

std::string statusWord(const Json& result) {
  auto word = stringFromAny(jsonMember(result, "status"));
  return word ? ToLowerASCII(*word) : "";
}

// The canonical action type of an audited plugin action.
std::string auditedActionType(std::string_view source, std::string_view action, bool hasOrder) {
  if (source == kActionSourceRenewal && action == "renew") return std::string(kActionTypeInstanceRenew);
  if (source == kActionSourceRefund && action == "terminate") return std::string(kActionTypeInstanceDelete);
  if (source == kActionSourceLifecycle && action == "suspend") return std::string(kActionTypeInstanceSuspend);
  if (source == kActionSourceLifecycle && action == "unsuspend") return std::string(kActionTypeInstanceUnsuspend);
  if (hasOrder && (action == "upgrade" || action == "disk_create" || action == "disk_resize")) return std::string(action);
  return std::string(kActionTypePluginPrefix) + std::string(action);
}

UpstreamActionLog pluginRow(const Instance& instance, std::string_view pluginID, std::string_view action,
                            std::string actionType, std::string_view source, std::optional<std::int64_t> orderID,
                            std::optional<std::int64_t> refundID, const Json& payload) {
  UpstreamActionLog row = newInstanceActionRow(instance, actionType, source, orderID, refundID);
  row.RequestMethod = std::string(kActionMethodPlugin);
  row.RequestPath = std::string(action);
  row.RequestPayload = upstreamActionPayloadJSON(payload);
  row.Remark = "plugin " + std::string(pluginID) + " action " + std::string(action);
  return row;
}

// How one call ended, as the row and the reply record it.
struct ManageOutcome {
  std::string status;
  std::string message;
  std::optional<std::int64_t> taskID;
  std::optional<Json> response;  // the response_payload
};

ManageOutcome judge(const provisionManageResponse& r) {
  ManageOutcome out;
  out.response = sanitizePluginManageResult(r.Result);
  if (!r.OK) {
    std::string message(TrimSpace(r.Message));
    out.message = message.empty() ? std::string(kManageFailedDefault) : r.Message;
    out.status = std::string(kActionStatusFailed);
    return out;
  }
  auto [task, failure] = pluginManageResultOutcome(r.Result.value_or(Json::object()));
  out.taskID = task;
  out.message = failure;
  out.status = std::string(failure.empty() ? kActionStatusSuccess : kActionStatusFailed);
  return out;
}

// The failure text of a bridge call as rows and answers keep it: the plugin's own output
// (standard error, a broken answer) is left out; the caller logs the whole error.
std::string bridgeFailureText(const std::exception& e, std::string_view pluginID) {
  // A fixed text per failure: what the plugin said goes to the log only.
  return plugins::FixedFailureText(e, pluginID, "provision.manage");
}

void logBridgeFailure(const Service& s, const Instance& instance, std::string_view pluginID, std::string_view action,
                      const std::exception& e) {
  if (!s.logger) return;
  // A plugin's own words were logged, scrubbed, by callProvisionManage; this text is fixed.
  s.logger->Warn("plugin manage call failed", {{"instance_id", instance.ID},
                                               {"plugin", pluginID},
                                               {"action", action},
                                               {"kind", plugins::FailureKindName(e)},
                                               {"error", e.what()}});
}

// A call that could not be built (no plugin runtime; the interface disabled, another plugin's or
// with a secret that does not decrypt) sent nothing: it is thrown as a refusal by the host before
// a start, which every caller reads as a step never sent, with its own text.
[[noreturn]] void throwNeverSent(const std::exception& e) {
  if (upstreamStepNeverSent(e)) throw;
  throw plugins::Error(plugins::Error::Kind::InvalidManifest, e.what());
}

bool customerResultKey(std::string_view key) {
  for (std::string_view k : kCustomerResultKeys) {
    if (k == key) return true;
  }
  return false;
}

// Keeps the customer's keys of every object, at any depth; lists keep their order.
Json customerView(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(customerView(item));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (customerResultKey(it.key())) out[it.key()] = customerView(it.value());
  }
  return out;
}

}  // namespace

// ---- the bridge ----

bool pluginActionAllowed(const Json& manifest, std::string_view action) {
  return declaredAction(manifest, action).has_value();
}

std::string pluginActionAudience(const Json& manifest, std::string_view action) {
  auto entry = declaredAction(manifest, action);
  if (!entry) return "both";
  std::string audience(TrimSpace(plainText(jsonMember(*entry, "audience"))));
  return audience.empty() ? "both" : audience;
}

Json snapshotForManagedInstance(std::string_view itemsSnapshot, const Instance& instance,
                                std::vector<std::string>* adjusted) {
  Json items = http::ParseJSONOrDiscarded<Json>(itemsSnapshot);
  if (!items.is_array()) return Json::object();
  // The instance's own line, also after a package change has given it another product.
  if (soldLine own = soldLineOfInstance(items, instance); own.match == soldLineMatch::found) {
    return soldItemForProvisioning(own.item, adjusted);
  }
  for (const Json& item : items) {
    if (item.is_object() && int64FromAny(jsonMember(item, "product_id")) == instance.ProductID) {
      return soldItemForProvisioning(item, adjusted);
    }
  }
  for (const Json& item : items) {
    if (item.is_object()) return soldItemForProvisioning(item, adjusted);
  }
  return Json::object();
}

Json instanceManageBridgeMap(const Instance& i) {
  return Json{{"id", i.ID},
              {"user_id", i.UserID},
              {"order_id", i.OrderID},
              {"product_id", i.ProductID},
              {"cloud_server_id", nullable(i.CloudServerID)},
              {"status", i.Status},
              {"suspend_type", nullable(i.SuspendType)},
              {"cycle", i.Cycle},
              {"unit_price", i.UnitPrice},
              {"auto_renew", i.AutoRenew},
              {"next_renew_amount", i.NextRenewAmount},
              {"alias", nullable(i.Alias)},
              {"hostname", nullable(i.Hostname)},
              {"os_image", nullable(i.OSImage)},
              {"cpu", nullable(i.CPU)},
              {"memory", nullable(i.Memory)},
              {"expires_at", timeText(i.ExpiresAt)},
              {"upstream_id", nullable(i.UpstreamID)},
              {"upstream_task_id", nullable(i.UpstreamTaskID)},
              {"upstream_invoice_id", nullable(i.UpstreamInvoiceID)},
              {"upstream_payload", withoutBlocksHeldForStaff(jsonAnyValue(i.UpstreamPayload))},
              {"main_ip", nullable(i.MainIP)},
              {"ssh_port", nullable(i.SSHPort)},
              {"provision_attempts", i.ProvisionAttempts},
              {"last_provision_at", timeText(i.LastProvisionAt)},
              {"provision_log", nullable(customerProvisionLog(i))},
              {"terminated_at", timeText(i.TerminatedAt)},
              {"created_at", db::FormatRFC3339(i.CreatedAt)},
              {"updated_at", db::FormatRFC3339(i.UpdatedAt)}};
}

Json productManageBridgeMap(const Product& p) {
  return Json{{"id", p.ID},
              {"group_id", p.GroupID},
              {"sku", p.SKU},
              {"name", p.Name},
              {"type", p.Type},
              {"status", p.Status},
              {"api_type", p.APIType},
              {"api_identifier", nullable(p.APIIdentifier)},
              {"provision_interface_id", nullable(p.ProvisionInterfaceID)},
              {"provision_config", jsonAnyValue(p.ProvisionConfig)}};
}

Json provisionManageRequest(const db::Handle& h, const Instance& instance, const Product& product,
                            std::string_view pluginID, std::string_view action, const Json& payload) {
  auto order = db::FindOne<Order>(h, "WHERE id = ? ORDER BY id", {instance.OrderID});
  auto user = db::FindOne<UserAccount>(h, "WHERE id = ? ORDER BY id", {instance.UserID});

  const Json snapshot = snapshotForManagedInstance(order ? order->ItemsSnapshot.bytes() : "", instance);
  const Json sliders = jsonMember(snapshot, "slider_values");
  const Json pluginFields = objectOrNull(jsonMember(sliders, "__plugin_fields"));
  const Json upstreamParams = objectOrNull(jsonMember(snapshot, "upstream_params"));
  const Json provisionConfig = jsonMember(snapshot, "provision_config");

  Json interfaceConfig = LoadProvisionInterfaceRuntimeConfig(h, product.ProvisionInterfaceID, pluginID);
  if (!interfaceConfig.is_object()) interfaceConfig = Json::object();
  interfaceConfig = mergeMapsAny(interfaceConfig, jsonMember(snapshot, "interface_config"));

  Json instanceView = instanceManageBridgeMap(instance);
  if (action == "open-panel" && instance.RootPassword) {
    instanceView["root_password"] = decryptStoredSecret(*instance.RootPassword);
  }

  Json orderView = nullptr;
  if (order) {
    orderView = Json{{"id", order->ID},
                     {"user_id", order->UserID},
                     {"out_order_no", order->OutOrderNo},
                     {"status", order->Status},
                     {"total_amount", order->TotalAmount},
                     {"discount_amount", order->DiscountAmount},
                     {"promo_code_id", nullable(order->PromoCodeID)},
                     {"aff_code", nullable(order->AffCode)}};
  }
  Json userView = nullptr;
  if (user) {
    userView = Json{{"id", user->ID},
                    {"balance", user->Balance},
                    {"invite_code", nullable(user->InviteCode)},
                    {"bound_agent_id", nullable(user->BoundAgentID)}};
  }
  return Json{{"plugin_id", std::string(pluginID)},
              {"action", std::string(action)},
              {"payload", objectOrEmpty(payload)},
              {"instance", instanceView},
              {"product", productManageBridgeMap(product)},
              {"order", orderView},
              {"user", userView},
              {"snapshot", snapshot},
              {"upstream_params", upstreamParams},
              {"interface_config", interfaceConfig},
              {"plugin_fields", pluginFields},
              {"product_config_values", provisionConfig.is_array() ? provisionConfig : Json(nullptr)}};
}

ProvisionCallConfig provisionCallPluginConfig(const plugins::Service& plugins, const db::Handle& h,
                                              const Product& product, std::string_view pluginID,
                                              const Json& sentInterfaceConfig) {
  const ProvisionInterfaceRuntime iface = LoadProvisionInterfaceRuntime(h, product.ProvisionInterfaceID, pluginID);
  const bool withSecrets =
      iface.withPluginSecrets &&
      !settings::changesNonSecretValues(iface.values, objectOrEmpty(sentInterfaceConfig), iface.secretKeys);
  ProvisionCallConfig out{provisionPluginCallConfig(plugins, pluginID, Json::object(), withSecrets),
                          plugins.SecretValues(pluginID)};
  for (std::string& value : settings::secretMemberTexts(iface.values, iface.secretKeys)) {
    out.secrets.push_back(std::move(value));
  }
  return out;
}

void scrubProvisionAnswer(plugins::ProvisionResponse& answer, const std::vector<std::string>& secrets,
                          const plugins::ProvisionRequest& request) {
  plugins::FailureScrubber known;
  for (const std::string& value : secrets) known.Secret(value);
  answer.Result = known.ScrubKnownIn(answer.Result);
  answer.Unclear = known.ScrubKnownIn(answer.Unclear);
  plugins::FailureScrubber words = known;
  words.Config(request.Config).Config(request.InterfaceConfig).Config(request.PluginFields);
  answer.Message = words.Scrub(answer.Message);
}

plugins::ProvisionRequest provisionManageRequestFromContext(std::string_view pluginID, std::string_view action,
                                                            const Json& payload, const Json& bridge) {
  plugins::ProvisionRequest r;
  r.PluginID = std::string(pluginID);
  r.Instance = objectOrEmpty(jsonMember(bridge, "instance"));
  r.Product = objectOrEmpty(jsonMember(bridge, "product"));
  r.Order = objectOrEmpty(jsonMember(bridge, "order"));
  r.User = objectOrEmpty(jsonMember(bridge, "user"));
  r.Snapshot = objectOrEmpty(jsonMember(bridge, "snapshot"));
  r.UpstreamParams = objectOrEmpty(jsonMember(bridge, "upstream_params"));
  r.InterfaceConfig = objectOrEmpty(jsonMember(bridge, "interface_config"));
  r.PluginFields = objectOrEmpty(jsonMember(bridge, "plugin_fields"));
  const Json values = jsonMember(bridge, "product_config_values");
  if (values.is_array()) r.ProductConfigValues = values;
  r.Action = std::string(action);
  r.ActionPayload = objectOrEmpty(payload);
  r.BackwardCompatible = bridge;
  return r;
}

provisionManageResponse callProvisionManage(const Service& s, const db::Handle& h, const Instance& instance,
                                            const Product& product, std::string_view pluginID,
                                            std::string_view action, const Json& payload) {
  plugins::ProvisionRequest request;
  std::vector<std::string> secrets;  // gathered before the call: clearing its answer reads nothing
  try {
    if (!s.plugins) throw std::runtime_error("Orvane provision plugin runtime is not enabled");
    const Json bridge = provisionManageRequest(h, instance, product, pluginID, action, payload);
    request = provisionManageRequestFromContext(pluginID, action, payload, bridge);
    ProvisionCallConfig config = provisionCallPluginConfig(*s.plugins, h, product, pluginID, request.InterfaceConfig);
    request.Config = std::move(config.config);
    secrets = std::move(config.secrets);
  } catch (const db::Error&) {
    throw;
  } catch (const std::exception& e) {
    throwNeverSent(e);
  }
  plugins::ProvisionResponse r;
  try {
    r = s.plugins->ManageProvision(pluginID, request);
    scrubProvisionAnswer(r, secrets, request);
  } catch (const plugins::Error& e) {
    // What the plugin said goes to the log, scrubbed; every caller gets a fixed text of the same
    // kind, so that it still tells a time-out from a refusal by the host.
    if (s.logger) {
      const plugins::FailureScrubber scrub =
          plugins::FailureScrubber(request.Config).Config(request.InterfaceConfig).Config(request.PluginFields);
      s.logger->Warn("provision plugin call failed", {{"instance_id", instance.ID},
                                                      {"plugin", pluginID},
                                                      {"method", "provision.manage"},
                                                      {"action", action},
                                                      {"kind", plugins::FailureKindName(e)},
                                                      {"error", scrub.Scrub(e.what())}});
    }
    throw plugins::Error(e.kind(), bridgeFailureText(e, pluginID));
  }
  if (!r.OKStated) {
    // A null result, a null document or a result without ok says neither yes nor no: the plugin
    // may have acted, so it is read like an answer that was cut off (its outcome unknown), never
    // as its refusal.
    if (s.logger) {
      s.logger->Warn("provision plugin answer unclear", {{"instance_id", instance.ID},
                                                        {"plugin", pluginID},
                                                        {"method", "provision.manage"},
                                                        {"action", action}});
    }
    throw plugins::Error(plugins::Error::Kind::InvalidResponse,
                         "plugin " + std::string(pluginID) + " returned invalid json-rpc response");
  }
  provisionManageResponse out{r.OK, r.Message, r.Retryable, std::nullopt};
  if (r.Result.is_object()) out.Result = r.Result;
  return out;
}

Json sanitizePluginManageResult(const std::optional<Json>& result) {
  if (!result || !result->is_object()) return Json::object();
  return maskSecrets(*result);
}

void applyPluginManageResult(const db::Handle& h, Instance& instance, std::string_view action,
                             const std::optional<Json>& result, db::Time now, PluginStatusWord statusWord) {
  const Json r = result && result->is_object() ? *result : Json::object();
  const Json payload = objectOrEmpty(jsonMember(r, "payload"));

  // The first present, non-null password decides alone: a non-text or blank one changes nothing.
  std::optional<std::string> encrypted;
  for (const Json& v : {jsonMember(r, "root_password"), jsonMember(r, "password"), jsonMember(payload, "root_password"),
                        jsonMember(payload, "password")}) {
    if (v.is_null()) continue;
    if (auto text = stringFromAny(v)) encrypted = EncryptStoredSecret(*text);
    break;
  }

  Json statusValue = jsonMember(r, "instance_status");
  if (statusValue.is_null()) statusValue = jsonMember(payload, "instance_status");
  const std::string word(TrimSpace(plainText(statusValue)));

  Json entry = {{"action", std::string(action)},
                {"message", jsonMember(r, "message")},
                {"task_id", jsonMember(r, "task_id")},
                {"payload", maskSecrets(payload)},
                {"created_at", db::FormatRFC3339(now)}};

  // The plugin has acted: its answer (a new root password) is written again on a fresh link after
  // a database failure. Each run re-reads the row under its lock.
  db::RetryWrite(h, [&] {
    h.Transaction([&](db::Handle tx) {
      auto rows = db::Find<Instance>(tx, "WHERE id = ? LIMIT 1 FOR UPDATE", {instance.ID});
      if (rows.empty()) throw RecordNotFoundError();
      Instance current = std::move(rows.front());

      if (encrypted) current.RootPassword = encrypted;
      // The plugin's word on the status is written only from the state the call started from: a
      // refund, release or suspension that landed during the call stands.
      const bool unchanged = current.Status == instance.Status;
      bool terminates = false;
      if (!unchanged || statusWord == PluginStatusWord::Ignored) {
      } else if (word == "active" && statusWord == PluginStatusWord::Any) {
        current.Status = "active";
        current.SuspendType.reset();
      } else if (word == "suspended") {
        current.Status = "suspended";
        if (!current.SuspendType) current.SuspendType = "manual";
      } else if (word == "terminated") {
        terminates = current.Status != "terminated";
        current.Status = "terminated";
        if (!current.TerminatedAt) current.TerminatedAt = now;
      } else if (word == "provision_failed") {
        current.Status = "provision_failed";
      }

      Json stored = jsonObject(current.UpstreamPayload).value_or(Json::object());
      Json history = asSlice(jsonMember(stored, "plugin_actions"));
      Json kept = Json::array();
      const std::size_t drop = history.size() >= kPluginActionHistory ? history.size() - (kPluginActionHistory - 1) : 0;
      for (std::size_t i = drop; i < history.size(); ++i) kept.push_back(history[i]);
      kept.push_back(entry);
      stored["plugin_actions"] = std::move(kept);
      current.UpstreamPayload = db::JSONRaw(stored.dump());

      db::UpdateColumns<Instance>(tx, current.ID,
                                  {{"root_password", db::detail::ToDB(current.RootPassword)},
                                   {"status", db::Value(current.Status)},
                                   {"suspend_type", db::detail::ToDB(current.SuspendType)},
                                   {"terminated_at", db::detail::ToDB(current.TerminatedAt)},
                                   {"upstream_payload", current.UpstreamPayload.Value()}});
      // A server the plugin reports terminated ends with its paid disks, as any release does.
      if (terminates) endPaidDisksOfReleasedInstance(tx, current.ID, "插件报告实例已终止");
      instance.RootPassword = current.RootPassword;
      instance.Status = current.Status;
      instance.SuspendType = current.SuspendType;
      instance.TerminatedAt = current.TerminatedAt;
      instance.UpstreamPayload = current.UpstreamPayload;
    });
  });
}

// ---- audited manage actions ----

std::pair<std::optional<std::int64_t>, std::string> pluginManageResultOutcome(const Json& result) {
  std::optional<std::int64_t> task = int64FromAny(jsonMember(result, "taskid"));
  if (!task) task = int64FromAny(jsonMember(result, "task_id"));
  auto failure = [&] {
    std::string text = firstString(jsonMember(result, "message"), jsonMember(result, "msg"));
    return text.empty() ? std::string(kManageFailedDefault) : text;
  };
  const Json success = jsonMember(result, "success");
  if (success.is_boolean()) return {task, success.get<bool>() ? "" : failure()};
  const std::string word = statusWord(result);
  if (word == "done" || word == "success" || word == "succeeded" || word == "completed" || word == "finished") {
    return {task, ""};
  }
  if (word == "error" || word == "failed" || word == "failure" || word == "canceled" || word == "cancelled") {
    return {task, failure()};
  }
  if (word == "running" || word == "pending" || word == "submitted" || word == "processing") {
    return {task, "插件返回了异步任务，但当前 provision 插件协议未提供任务查询能力"};
  }
  if (task) return {task, "插件返回了异步任务 ID，但未声明可验证的完成状态"};
  return {std::nullopt, ""};
}

bool pluginActionReserved(std::string_view action) {
  const std::string word = ToLowerASCII(TrimSpace(action));
  for (std::string_view reserved : kReservedPluginActions) {
    if (word == reserved) return true;
  }
  return word.starts_with(kReservedPluginActionPrefix);
}

Json customerPluginManageView(const Json& result) {
  return result.is_object() ? customerView(result) : Json::object();
}

bool pluginActionAllowedOrMissing(const Service& s, const Product& product, std::string_view action) {
  std::optional<Json> manifest = publicPluginForProduct(s, product);
  return manifest && pluginActionAllowed(*manifest, action);
}

UpstreamActionLog writeActionRowAfterCall(const Service& s, UpstreamActionLog row) {
  try {
    // The call was made, so its answer is written again on a fresh link after a database failure;
    // in a transaction of its own, so that a failed run leaves nothing behind (db::RetryWrite).
    return db::RetryWrite(s.db, [&] {
      return joinOrBeginTransaction(s, [&](const Service& txs) { return createUpstreamActionLog(txs, row); });
    });
  } catch (const std::exception& e) {
    if (s.logger) {
      s.logger->Error("upstream action row write failed",
                      {{"error", e.what()},
                       {"instance_id", row.InstanceID.value_or(0)},
                       {"action_type", row.ActionType},
                       {"upstream_task_id", row.UpstreamTaskID ? std::to_string(*row.UpstreamTaskID) : std::string()}});
    }
    throw;
  }
}

InstanceActionResponse RunPluginManageAction(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                             std::string_view rawAction, const Json& payload, bool byAdmin,
                                             std::int64_t operatorID) {
  s.requireDB();
  const std::string action(TrimSpace(rawAction));
  if (action.empty()) throw HTTPError(400, "插件动作不能为空");
  const Json body = payload.is_object() ? payload : Json::object();

  // Checked on plain reads: no row lock is held across the plugin call. The owner sees only
  // instances visible to owners.
  Instance instance;
  if (byAdmin) {
    auto row = db::FindOne<Instance>(s.db, "WHERE id = ? AND user_id = ? ORDER BY id", {instanceID, userID});
    if (!row) throw HTTPError(404, "实例不存在");
    instance = std::move(*row);
  } else {
    instance = userInstance(s, userID, instanceID);
  }
  if (instance.Status != "active" && instance.Status != "suspended" && instance.Status != "provision_failed") {
    throw HTTPError(400, "当前实例状态不允许执行插件管理动作");
  }
  std::optional<Product> product = db::FindByID<Product>(s.db, instance.ProductID);
  if (!product) throw HTTPError(400, "实例商品不存在");
  const ProvisionRoad road = instanceRoad(*product, std::nullopt);
  const std::string& pluginID = road.plugin;
  if (!road.viaPlugin() || pluginID.empty()) throw HTTPError(400, "该实例不是插件开通产品");
  std::optional<Json> manifest = publicPluginForProduct(s, *product);
  if (!manifest) throw HTTPError(400, std::string(kPluginUnusable));
  if (!pluginActionAllowed(*manifest, action)) throw HTTPError(400, "插件未声明管理动作：" + action);
  if (!byAdmin && (ToLowerASCII(pluginActionAudience(*manifest, action)) == "admin" || pluginActionReserved(action))) {
    throw HTTPError(403, std::string(kAdminOnlyAction));
  }

  ManageOutcome outcome;
  std::optional<Json> unmasked;
  try {
    provisionManageResponse r = callProvisionManage(s, s.db, instance, *product, pluginID, action, body);
    outcome = judge(r);
    if (!r.OK) outcome.response = Json{{"message", outcome.message}, {"retryable", r.Retryable}};
    unmasked = r.Result;
  } catch (const db::Error&) {
    throw;
  } catch (const std::exception& e) {
    logBridgeFailure(s, instance, pluginID, action, e);
    // No process slot was free: nothing was sent, the caller is asked to come back.
    if (plugins::OutcomeOf(e) == plugins::CallOutcome::Busy) throw HTTPError(503, std::string(http::kServerBusyDetail));
    const std::string text = bridgeFailureText(e, pluginID);
    outcome = ManageOutcome{std::string(kActionStatusFailed), text, std::nullopt, Json{{"message", text}}};
  }
  const db::Time now = db::Now();

  // The call was made: its row is written whatever follows, then a success is applied under the
  // instance row lock.
  UpstreamActionLog row = pluginRow(instance, pluginID, action, std::string(kActionTypePluginPrefix) + action,
                                    byAdmin ? kActionSourceAdmin : kActionSourceUser, instance.OrderID, std::nullopt,
                                    body);
  // The audit names who acted: the administrator, the way the admin power actions record it.
  if (byAdmin) row.Remark = "admin " + std::to_string(operatorID) + " " + row.Remark.value_or("");
  row.Status = outcome.status;
  row.UpstreamTaskID = outcome.taskID;
  row.ResponsePayload = upstreamActionPayloadJSON(outcome.response.value_or(Json(nullptr)));
  if (outcome.status != kActionStatusSuccess) row.ErrorMessage = outcome.message;
  row.CompletedAt = now;
  UpstreamActionLog stored = writeActionRowAfterCall(s, std::move(row));

  if (outcome.status != kActionStatusSuccess) {
    // Customers get a fixed text; the row keeps the reason for administrators.
    throw UpstreamActionRefused(400, byAdmin ? outcome.message : std::string(kManageFailedDefault), stored);
  }
  // Only an administrator's action may bring an instance back to active.
  applyPluginManageResult(s.db, instance, action, unmasked, now,
                          byAdmin ? PluginStatusWord::Any : PluginStatusWord::NotActive);

  InstanceActionResponse reply;
  reply.Action = newUpstreamActionLogResponse(stored);
  reply.TaskID = outcome.taskID;
  reply.Result = outcome.response;
  if (!byAdmin) {
    const Json shown = customerPluginManageView(outcome.response.value_or(Json::object()));
    reply.Action["response_payload"] = shown;
    reply.Result = shown;
  }
  return reply;
}

UpstreamActionLog submitPluginManageActionWithAudit(const Service& s, Instance& instance, const Product& product,
                                                    std::string_view action, const Json& payload,
                                                    std::string_view source, std::optional<std::int64_t> orderID,
                                                    std::optional<std::int64_t> refundID) {
  const std::string pluginID(TrimSpace(product.APIIdentifier.value_or("")));
  UpstreamActionLog row = pluginRow(instance, pluginID, action, auditedActionType(source, action, orderID.has_value()),
                                    source, orderID, refundID, payload);

  provisionManageResponse r;
  try {
    r = callProvisionManage(s, s.db, instance, product, pluginID, action, payload);
  } catch (const std::exception& e) {
    logBridgeFailure(s, instance, pluginID, action, e);
    // The plugin may have acted before it broke off: a step safe to repeat is sent again by the
    // task, a paid change waits for a check, anything else is failed. A call that found no free
    // process slot started nothing and is failed as not sent.
    row.Status = upstreamStepNeverSent(e) ? std::string(kActionStatusFailed)
                                          : std::string(unknownOutcomeStatus(row.ActionType, source));
    row.ErrorMessage = bridgeFailureText(e, pluginID);
    if (row.Status == kActionStatusFailed) row.CompletedAt = db::Now();
    writeActionRowAfterCall(s, std::move(row));
    throw;
  }
  const db::Time now = db::Now();
  ManageOutcome outcome = judge(r);
  if (!r.OK && classifyPluginAnswer(false, r.Message, upstreamStepKindOf(row.ActionType)) == UpstreamOutcome::Done) {
    outcome.status = std::string(kActionStatusSuccess);  // a release of something already gone
    outcome.message.clear();
  }
  row.ResponsePayload = upstreamActionPayloadJSON(*outcome.response);
  row.UpstreamTaskID = outcome.taskID;
  row.Status = outcome.status;
  row.CompletedAt = now;
  if (outcome.status != kActionStatusSuccess) row.ErrorMessage = outcome.message;
  UpstreamActionLog stored = writeActionRowAfterCall(s, std::move(row));
  // A customer's own action (source "user") is answered with a fixed text and never brings the
  // instance back to active; the row keeps the plugin's reason.
  const bool byCustomer = source == kActionSourceUser;
  if (outcome.status != kActionStatusSuccess) {
    throw UpstreamActionRefused(400, byCustomer ? std::string(kManageFailedDefault) : outcome.message, stored);
  }
  applyPluginManageResult(s.db, instance, action, r.Result, now,
                          byCustomer ? PluginStatusWord::NotActive : PluginStatusWord::Any);
  return stored;
}

}  // namespace orv::commerce
