/*
 * Builds the plugin diagnostics report as one JSON document, running only reads through the
 * service's database handle. AdminPluginDiagnostics starts from a zeroed skeleton, refreshes and
 * lists the plugins, reads the current selection, then hands both to the channel check and the
 * plugin list to the provision check; the verification check needs the database alone. The checks
 * return their section together with their warnings, and the caller merges the two into the
 * report, so a check that throws leaves its skeleton section in place. The summary is filled from
 * the finished sections, and finishPluginDiagnostics has to run last because it adds the warning
 * counts to that summary.
 */
#include "domain/commerce/plugin_admin/diagnostics.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/package_tables.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/plugin_admin/plugin_config.h"
#include "domain/commerce/upstream/secrets.h"
#include "domain/commerce/wallet/recharge.h"
#include "plugins/service.h"
#include "http/json_body.h"

namespace orv::commerce {

namespace {

// Admin page paths used both as the path of a warning and as the target of a section's action, so
// the two lead to the same place.
constexpr char kPluginsPage[] = "/admin/notification-plugins";
constexpr char kProvisionPage[] = "/admin/provision-plugins";
// A limit in bytes, not characters: a log of three-byte UTF-8 characters is cut after 333 of them.
constexpr std::size_t kProvisionLogBytes = 1000;
// The warning text in diagnosticProvision spells out 30 minutes as a literal, so a change here has
// to be made there too.
constexpr auto kStuckAfter = std::chrono::minutes(30);

// Verification providers built into the shop: a selection naming one of them is served without
// an installed plugin.
constexpr std::array<std::string_view, 5> kBuiltinVerificationProviders = {
    "aliyun_idcert", "baidu_face_v3", "tencent_wechat_h5", "tencent_wechat_float_h5", "leafsm_h5_face"};

// An unknown capability is returned as it is, so a newly added channel still gets a readable
// label.
std::string capabilityLabel(std::string_view capability) {
  if (capability == "email") return "邮件";
  if (capability == "sms") return "短信";
  if (capability == "verification") return "实名认证";
  if (capability == "payment") return "支付";
  return std::string(capability);
}

// The separator is added only once the output holds text, so empty leading parts leave no stray
// separator: "", "a", "b" with ", " gives "a, b".
std::string joinTexts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// A value that does not convert to an integer, such as null or a missing column, becomes 0 instead
// of raising an error.
std::int64_t intOf(const Json& v) { return int64FromAny(v).value_or(0); }

std::string textOf(const Json& row, std::string_view key) { return stringFromMap(row, key); }

// Reads the first column of the first row; a query that returns no row counts as 0. Errors of the
// query itself pass through to the caller.
std::int64_t countQuery(const Service& s, const std::string& sql, const db::Params& params = {}) {
  auto row = s.db.QueryRow(sql, params);
  return row ? row->Get<std::int64_t>(0) : 0;
}

// Turns a GROUP BY result into an object of status to count, for example {"active": 12, "failed":
// 2}. The query must name its columns `status` and `n`, because the lookups on the const row
// expect both keys to exist.
Json statusCounts(const Service& s, const std::string& sql) {
  Json out = Json::object();
  for (const Json& row : rawRows(s.db, sql, {})) out[textForm(row["status"])] = intOf(row["n"]);
  return out;
}

// A provision log as shown: secrets of a JSON log masked, cut to whole characters.
Json shownProvisionLog(const Json& log) {
  // A null log, or one the driver did not deliver as text, passes through unchanged.
  if (!log.is_string()) return log;
  const std::string& text = log.get_ref<const std::string&>();
  Json parsed = http::ParseJSONOrDiscarded<Json>(text);
  // Masking comes before the cut: a JSON log shortened first would no longer parse, and its
  // secrets would then be shown as plain text. A bare JSON scalar such as 42 is treated as
  // ordinary text.
  std::string shown = (!parsed.is_discarded() && (parsed.is_object() || parsed.is_array())) ? maskSecrets(parsed).dump()
                                                                                             : text;
  return cutUTF8(shown, kProvisionLogBytes);
}

// Collects over all interfaces of one pass. Empty secrets appear in items but in neither counter,
// so items.size() minus both counters is the number of secrets without a value.
struct SecretTotals {
  Json items = Json::array();
  std::int64_t encrypted = 0;
  std::int64_t plaintext = 0;
};

// Classifies each key the interface lists under "secret_keys" as empty, encrypted or plaintext by
// trying to decrypt its value. The entry added to the totals carries the key and its status but
// not the value.
void addInterfaceSecrets(const Json& row, const std::string& pluginID, const std::string& name, SecretTotals& totals) {
  // The config is read twice because "secret_keys" sits at the top level of the stored object
  // while the values may be nested under "values", where diagnosticStoredConfig finds them.
  const Json stored = parseJSONMap(row.value("config", Json()));
  const Json values = diagnosticStoredConfig(row.value("config", Json()));
  for (const Json& entry : valuesFromAny(stored.value("secret_keys", Json()))) {
    const std::string key(TrimSpace(entry.is_null() ? std::string() : textForm(entry)));
    if (key.empty()) continue;
    auto it = values.find(key);
    const std::string value = (it == values.end() || it->is_null()) ? std::string() : textForm(*it);
    std::string status = "plaintext";
    // "***" counts as no value, like a blank text, so a mask stored in place of a secret is not
    // reported as plaintext.
    if (TrimSpace(value).empty() || value == "***") {
      status = "empty";
    } else {
      // Plaintext is the starting assumption and only a successful decryption changes it. The
      // exception is the expected outcome for an unencrypted value, so it is swallowed; the
      // decrypted text is discarded.
      try {
        decryptStoredSecret(value);
        status = "encrypted";
      } catch (const std::exception&) {
      }
    }
    if (status == "encrypted") ++totals.encrypted;
    if (status == "plaintext") ++totals.plaintext;
    totals.items.push_back({{"scope", "provision_interface"}, {"key", key}, {"label", key}, {"plugin", pluginID},
                            {"interface_id", row.value("id", Json())}, {"interface_name", name}, {"status", status}});
  }
}

// Also used with empty totals for the skeleton, so the section has the same keys whether or not
// the check ran.
Json securitySection(const SecretTotals& t) {
  return {{"secret_count", t.items.size()},
          {"encrypted_secret_count", t.encrypted},
          {"plaintext_secret_count", t.plaintext},
          {"items", t.items}};
}

}  // namespace

Json diagnosticWarning(std::string_view level, std::string_view scope, std::string_view message,
                       std::string_view suggestion, std::string_view path) {
  return {{"level", level}, {"scope", scope}, {"message", message}, {"suggestion", suggestion}, {"path", path}};
}

Json diagnosticActions(std::string_view path, std::string_view label) {
  // The explicit Json::array keeps the result a list even though it holds a single object.
  return Json::array({Json{{"path", path}, {"label", label}}});
}

// Its provision and verification sections carry the same keys as the ones built by
// diagnosticProvision and diagnosticVerification. A key added there belongs here as well, or it
// would vanish from the report when that check fails.
Json emptyPluginDiagnostics() {
  Json provisionSummary = Json::object();
  for (const char* key : {"plugin_count", "interface_count", "enabled_interfaces", "product_count",
                          "active_product_count", "product_binding_issues", "failed_instances", "stuck_provisioning"}) {
    provisionSummary[key] = 0;
  }
  return {{"summary", Json::object()},
          {"warnings", Json::array()},
          {"channels", Json::array()},
          {"provision",
           {{"summary", provisionSummary},
            {"plugins", Json::array()},
            {"interfaces", Json::array()},
            {"product_issues", Json::array()},
            {"recent_failures", Json::array()},
            {"instance_status_counts", Json::object()},
            {"actions", diagnosticActions(kProvisionPage, "配置开通插件")}}},
          {"security", securitySection(SecretTotals{})},
          {"verification",
           {{"pending_redirect", 0},
            {"processing_records", Json::array()},
            {"status_counts", Json::object()},
            {"actions", diagnosticActions(kPluginsPage, "配置实名插件")}}}};
}

// Anything that is not an error counts as a warning: five entries with two errors give issue_count
// 5, error_count 2 and warning_count 3. Other summary keys are kept, so this has to follow the
// assignment of the summary; called earlier, its counts would be overwritten.
void finishPluginDiagnostics(Json& report, const Json& warnings) {
  std::int64_t errors = 0;
  for (const Json& w : warnings) errors += w.value("level", std::string()) == "error" ? 1 : 0;
  if (!report["summary"].is_object()) report["summary"] = Json::object();
  report["summary"]["issue_count"] = warnings.size();
  report["summary"]["error_count"] = errors;
  report["summary"]["warning_count"] = static_cast<std::int64_t>(warnings.size()) - errors;
  report["warnings"] = warnings;
}

bool diagnosticPresent(const Json& value) {
  if (value.is_null() || value.is_discarded()) return false;
  if (value.is_string()) return !TrimSpace(value.get_ref<const std::string&>()).empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// Walks the fields of the plugin's config schema and reports the required ones without a usable
// value. A configuration that is not an object lacks every required field.
Json diagnosticMissingFields(const plugins::Manifest& m, const Json& config) {
  Json out = Json::array();
  for (const Json& field : asSlice(pluginConfigFields(m.ConfigSchema))) {
    if (!field.is_object() || !truthy(field.value("required", Json()))) continue;
    const std::string key = stringFromMap(field, "key");
    // A field without a key cannot be looked up in the configuration, so it is not reported.
    if (key.empty()) continue;
    // The contains check has to come first: config is const, and indexing a const object with an
    // absent key is undefined.
    if (config.is_object() && config.contains(key) && diagnosticPresent(config[key])) continue;
    out.push_back({{"plugin_id", m.ID},
                   {"plugin_name", m.Name},
                   {"key", key},
                   {"label", firstString(stringFromMap(field, "label"), key)}});
  }
  return out;
}

std::string diagnosticFieldLabels(const Json& missing) {
  std::vector<std::string> labels;
  for (const Json& entry : missing) labels.push_back(entry.value("label", std::string()));
  return joinTexts(labels, ", ");
}

// Counts manifests, not capabilities: a plugin offering both email and sms adds 1 when both are
// asked for.
std::int64_t diagnosticManifestCount(const std::vector<plugins::Manifest>& manifests,
                                     const std::vector<std::string>& capabilities) {
  return std::count_if(manifests.begin(), manifests.end(), [&](const plugins::Manifest& m) {
    return std::any_of(capabilities.begin(), capabilities.end(), [&](const std::string& c) { return m.HasCapability(c); });
  });
}

Json diagnosticPluginLite(const plugins::Manifest& m, bool current, bool enabled) {
  const std::string provider(TrimSpace(m.Provider));
  // A manifest without its own provider is named after its id, so id "mailer" gives
  // "plugin:mailer". An empty capability list is written as null, not as an empty array.
  return {{"id", m.ID},
          {"type", primaryPluginCapability(m)},
          {"name", m.Name},
          {"version", m.Version},
          {"provider", provider.empty() ? "plugin:" + m.ID : provider},
          {"enabled", enabled},
          {"current", current},
          {"capabilities", m.Capabilities.empty() ? Json(nullptr) : Json(m.Capabilities)}};
}

// For each channel, matches the selected ids against the manifests that offer the capability,
// first collecting selected plugins and then explaining ids that matched none. The manifests must
// outlive the call's loops, as plugins holds pointers into them.
DiagnosticChannelReport diagnosticChannels(const Service& s, const std::vector<plugins::Manifest>& manifests,
                                           const AdminPluginSelection& selection) {
  DiagnosticChannelReport out;
  for (const std::string& capability : diagnosticCapabilities) {
    std::vector<const plugins::Manifest*> plugins;
    for (const plugins::Manifest& m : manifests) {
      if (m.HasCapability(capability)) plugins.push_back(&m);
    }
    std::vector<std::string> selected;
    bool featureOn = false;
    // Payment can have several plugins selected at once and counts as on as soon as one is. The
    // other channels have at most one provider plus a separate switch, so a provider may be
    // selected while its feature is off.
    if (capability == "payment") {
      selected.assign(selection.paymentEnabled.begin(), selection.paymentEnabled.end());
      featureOn = !selected.empty();
    } else {
      auto p = selection.featureProviders.find(capability);
      if (p != selection.featureProviders.end() && !p->second.empty()) selected.push_back(p->second);
      auto on = selection.featureEnabled.find(capability);
      featureOn = on != selection.featureEnabled.end() && on->second;
    }
    auto isSelected = [&](const std::string& id) { return std::find(selected.begin(), selected.end(), id) != selected.end(); };

    Json current = Json::array(), active = Json::array(), missing = Json::array();
    std::vector<std::string> warnings;
    for (const plugins::Manifest* m : plugins) {
      if (!isSelected(m->ID)) continue;
      // Both the channel and the plugin itself must be on. A plugin that fails this is still
      // listed as current, but its configuration is not examined, so missing fields of an unused
      // plugin raise no error.
      const bool on = featureOn && m->Enabled;
      current.push_back(diagnosticPluginLite(*m, true, on));
      if (!on) continue;
      active.push_back(diagnosticPluginLite(*m, true, true));
      // Counted once per channel, so one plugin active for both email and sms adds 2 to the total.
      ++out.activePlugins;
      // A configuration that cannot be read becomes a warning of this channel, and the remaining
      // plugins are still checked.
      try {
        for (Json& f : diagnosticMissingFields(*m, effectiveAdminPluginConfig(s, *m))) missing.push_back(std::move(f));
      } catch (const std::exception& e) {
        warnings.push_back(std::string("插件配置读取失败：") + e.what());
      }
      // A payment plugin without a call-back address is not offered to customers (its gateway
      // could never report a payment).
      if (capability == "payment" && !paymentCallbackProblem(s, m->ID).empty()) {
        warnings.push_back("支付插件 " + m->ID +
                           " 没有回调地址，未向用户提供：请设置 platform.backend_url（本站公开地址）或 payment.notify_url");
      }
    }
    for (const std::string& id : selected) {
      // The search covers the plugins with this capability only; an id found there was already
      // handled by the loop above. An installed plugin therefore takes precedence over a built-in
      // provider of the same id.
      if (std::any_of(plugins.begin(), plugins.end(), [&](const plugins::Manifest* m) { return m->ID == id; })) continue;
      const bool builtin = capability == "verification" &&
                           std::find(kBuiltinVerificationProviders.begin(), kBuiltinVerificationProviders.end(), id) !=
                               kBuiltinVerificationProviders.end();
      // This warning does not depend on the feature switch: a dangling selection puts the channel
      // in error even while the feature is off.
      if (!builtin) {
        warnings.push_back("已选择的插件未安装：" + id);
        continue;
      }
      // A provider built into the shop serves the feature without a plugin.
      plugins::Manifest provider;
      provider.ID = id;
      provider.Name = id;
      provider.Provider = id;
      provider.Capabilities = {"verification"};
      // There is no plugin state to consult for a built-in provider, so the feature switch alone
      // decides whether it is enabled.
      current.push_back(diagnosticPluginLite(provider, true, featureOn));
      if (featureOn) {
        active.push_back(diagnosticPluginLite(provider, true, true));
        ++out.activePlugins;
      }
    }
    // Problems outrank activity: a channel with two active plugins, one of them lacking a required
    // field, is "error". Without problems it is "ok" when something is active and "disabled"
    // otherwise.
    const std::string status = (!warnings.empty() || !missing.empty()) ? "error" : !active.empty() ? "ok" : "disabled";
    const std::string label = capabilityLabel(capability);
    out.channels.push_back({{"type", capability},
                            {"label", label},
                            {"status", status},
                            {"total_plugins", plugins.size()},
                            {"enabled_count", active.size()},
                            {"current_count", current.size()},
                            {"current_plugins", current},
                            {"enabled_plugins", active},
                            {"missing_required", missing},
                            {"warnings", warnings},
                            {"actions", diagnosticActions(kPluginsPage, "配置插件")}});
    // The channel's findings are folded into a single report warning, so a channel with three
    // problems adds 1 to the error count, not 3.
    if (status == "error") {
      std::vector<std::string> parts = warnings;
      if (!missing.empty()) parts.push_back("缺少必填项：" + diagnosticFieldLabels(missing));
      out.warnings.push_back(
          diagnosticWarning("error", "通知与业务通道", label + "插件配置异常", joinTexts(parts, "；"), kPluginsPage));
    }
  }
  return out;
}

// Accepts both layouts: {"secret_keys": ["token"], "values": {"token": "x"}} yields {"token":
// "x"}, and a flat {"token": "x"} yields itself. A "values" entry that is not an object is ignored
// and the whole object is returned.
Json diagnosticStoredConfig(const Json& stored) {
  const Json config = parseJSONMap(stored);
  auto values = config.find("values");
  if (values != config.end() && values->is_object()) return *values;
  return config;
}

// Keeps "not tested yet" (null) apart from "test failed" (0 or false), which diagnosticProvision
// reports with different statuses.
std::optional<bool> diagnosticNullableBool(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_integer() || value.is_number_unsigned()) return intOf(value) != 0;
  if (value.is_boolean()) return value.get<bool>();
  return truthy(value);
}

std::vector<std::string> stringSliceFromAny(const Json& value) {
  std::vector<std::string> out;
  for (const Json& entry : asSlice(value)) {
    std::string text = firstString(entry);
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}

// Checks the plugin, the interface, their agreement and the automatic provisioning independently,
// so one product can collect several issues in its row. Products without issues are left out,
// which makes the size of the result the number of affected products.
Json diagnosticProductIssues(const Json& products, const std::map<std::int64_t, Json>& interfaces,
                             const std::map<std::string, plugins::Manifest>& provisionPlugins) {
  Json out = Json::array();
  for (const Json& p : products) {
    const std::string pluginID = textOf(p, "api_identifier");
    Json issues = Json::array();
    if (pluginID.empty()) issues.push_back("未选择开通插件");
    else if (!provisionPlugins.contains(pluginID)) issues.push_back("选择的开通插件未安装");
    const Json interfaceID = p.value("provision_interface_id", Json());
    // Null means no interface was ever bound, while an id absent from the map points to a row that
    // no longer matches; the two get different messages.
    if (interfaceID.is_null()) {
      issues.push_back("未绑定开通接口");
    } else if (auto it = interfaces.find(intOf(interfaceID)); it == interfaces.end()) {
      issues.push_back("绑定的开通接口不存在");
    } else {
      if (!truthy(it->second.value("enabled", Json()))) issues.push_back("绑定的开通接口已禁用");
      // Compared only when the product names a plugin, since an empty identifier was already
      // reported above. A product on plugin "a" bound to an interface of plugin "b" ends up here
      // even if both plugins are installed.
      if (!pluginID.empty() && pluginID != textOf(it->second, "plugin_id")) issues.push_back("开通接口所属插件不一致");
    }
    // Only products on sale are held to this; a product in another status may have automatic
    // provisioning off without an issue.
    if (textOf(p, "status") == "active" && !truthy(p.value("auto_provision", Json()))) {
      issues.push_back("在售商品未开启自动开通");
    }
    if (issues.empty()) continue;
    out.push_back({{"product_id", intOf(p.value("id", Json()))},
                   {"product_name", textOf(p, "name")},
                   {"sku", textOf(p, "sku")},
                   {"status", textOf(p, "status")},
                   {"auto_provision", truthy(p.value("auto_provision", Json()))},
                   {"plugin_id", pluginID.empty() ? Json(nullptr) : Json(pluginID)},
                   {"interface_id", interfaceID.is_null() ? Json(nullptr) : Json(intOf(interfaceID))},
                   {"issues", issues}});
  }
  return out;
}

// Counts by scanning all interfaces and products for this plugin's id: interfaces refer to it
// through plugin_id, products through api_identifier.
Json diagnosticProvisionPlugin(const plugins::Manifest& m, const Json& interfaces, const Json& products) {
  std::int64_t interfaceCount = 0, enabledInterfaces = 0, productCount = 0, activeProducts = 0;
  for (const Json& row : interfaces) {
    if (textOf(row, "plugin_id") != m.ID) continue;
    ++interfaceCount;
    enabledInterfaces += truthy(row.value("enabled", Json())) ? 1 : 0;
  }
  for (const Json& p : products) {
    if (textOf(p, "api_identifier") != m.ID) continue;
    ++productCount;
    activeProducts += textOf(p, "status") == "active" ? 1 : 0;
  }
  // A missing or malformed list counts as 0, so an incomplete manifest still gets its row.
  auto listSize = [](const Json& v) -> std::int64_t { return v.is_array() ? static_cast<std::int64_t>(v.size()) : 0; };
  const Json purchase = m.ProductPage.is_object() ? m.ProductPage.value("purchase_fields", Json()) : Json();
  return {{"id", m.ID},
          {"name", m.Name},
          {"version", m.Version},
          {"status", m.Status},
          {"capabilities", m.Capabilities.empty() ? Json(nullptr) : Json(m.Capabilities)},
          {"interface_count", interfaceCount},
          {"enabled_interface_count", enabledInterfaces},
          {"product_count", productCount},
          {"active_product_count", activeProducts},
          {"config_field_count", listSize(pluginConfigFields(m.ConfigSchema))},
          {"purchase_field_count", listSize(purchase)},
          {"manage_action_count", listSize(m.ManageActions)}};
}

// Loads interfaces and plugin products once, derives the issues, secrets and per-plugin counts
// from those rows in memory, and queries instances separately. The result is assembled after the
// last query, so a failed query gives the caller no partial section.
DiagnosticProvisionReport diagnosticProvision(const Service& s, const std::vector<plugins::Manifest>& manifests) {
  std::map<std::string, plugins::Manifest> provisionPlugins;
  std::vector<const plugins::Manifest*> provisionOrder;
  for (const plugins::Manifest& m : manifests) {
    if (!m.HasCapability("provision")) continue;
    // The map serves lookups by id and keeps the first manifest of a repeated id. The pointer list
    // beside it preserves the order of the manifests, which the map, sorted by id, would lose; it
    // points into the caller's vector.
    provisionPlugins.emplace(m.ID, m);
    provisionOrder.push_back(&m);
  }
  const Json skeleton = emptyPluginDiagnostics();
  // Starts from the skeleton sections so that the return without a database already carries the
  // full shape. The values follow the field order of the struct.
  DiagnosticProvisionReport out{skeleton["provision"], Json::array(), skeleton["security"], Json::array()};
  if (!s.db) {
    out.provisionWarnings.push_back(diagnosticWarning("warning", "数据库", "数据库未启用，无法执行开通巡检",
                                                      "启用数据库后可检查接口、商品绑定和失败实例。", kProvisionPage));
    return out;
  }
  Json warnings = Json::array();
  const Json interfaces = rawRows(s.db,
                                  "SELECT `id`, `name`, `plugin_id`, `enabled`, `config`, `last_test_ok`, "
                                  "`last_test_message`, `updated_at` FROM `provision_interfaces` ORDER BY `id`",
                                  {});
  std::map<std::int64_t, Json> interfacesByID;
  Json interfaceRows = Json::array();
  SecretTotals secrets;
  std::int64_t enabledInterfaces = 0;
  for (const Json& row : interfaces) {
    const std::int64_t id = intOf(row.value("id", Json()));
    // Keeps the whole row, because diagnosticProductIssues later needs the interface's plugin_id
    // and enabled flag.
    interfacesByID[id] = row;
    const std::string pluginID = textOf(row, "plugin_id");
    const std::string name = textOf(row, "name");
    const Json config = diagnosticStoredConfig(row.value("config", Json()));
    std::vector<std::string> issues;
    Json missing = Json::array();
    std::string pluginName = pluginID;
    auto plugin = provisionPlugins.find(pluginID);
    // Required fields can only be judged against an installed plugin's schema. Without the plugin,
    // missing stays empty and the absence itself is the issue; the plugin id then stands in for
    // the name.
    if (plugin != provisionPlugins.end()) {
      missing = diagnosticMissingFields(plugin->second, config);
      if (!missing.empty()) issues.push_back("缺少必填配置");
      if (!TrimSpace(plugin->second.Name).empty()) pluginName = std::string(TrimSpace(plugin->second.Name));
    } else {
      issues.push_back("绑定的开通插件未安装");
    }
    const bool enabled = truthy(row.value("enabled", Json()));
    enabledInterfaces += enabled ? 1 : 0;
    if (!enabled) issues.push_back("接口已禁用");
    const std::optional<bool> lastTest = diagnosticNullableBool(row.value("last_test_ok", Json()));
    // The comparison is with an optional: an empty one equals neither false nor true, so an
    // untested interface does not count as failed. The stored test message, when present, replaces
    // the generic text.
    if (enabled && lastTest == false) {
      const std::string message = textOf(row, "last_test_message");
      issues.push_back(message.empty() ? "最近一次接口测试失败" : message);
    }
    if (enabled && !lastTest) issues.push_back("接口尚未完成连通性测试");
    // Sound says nothing about the connection test, only that the plugin is installed and its
    // required fields are filled.
    const bool sound = plugin != provisionPlugins.end() && missing.empty();
    // The order decides: disabled hides everything else, and an unsound interface is an error even
    // if its last test passed. A sound, enabled interface follows its last test: passed is "ok",
    // failed is "error", never tested is "warning".
    const std::string status = !enabled                ? "disabled"
                               : !sound               ? "error"
                               : lastTest == true     ? "ok"
                               : lastTest == false    ? "error"
                                                      : "warning";
    interfaceRows.push_back({{"id", id},
                             {"name", name},
                             {"plugin_id", pluginID},
                             {"plugin_name", pluginName},
                             {"enabled", enabled},
                             {"status", status},
                             {"missing_required", missing},
                             {"warnings", issues},
                             {"last_test_ok", lastTest ? Json(*lastTest) : Json(nullptr)},
                             {"last_test_message", row.value("last_test_message", Json())},
                             {"updated_at", row.value("updated_at", Json())}});
    // A disabled interface keeps its issues in its own row but adds no report warning, since being
    // switched off may be intended.
    if (status == "error" || status == "warning") {
      warnings.push_back(diagnosticWarning(status, "开通接口", "开通接口 " + name + " 需要处理", joinTexts(issues, "；"),
                                           kProvisionPage));
    }
    // Runs for disabled interfaces too, as their stored secrets matter regardless of use.
    addInterfaceSecrets(row, pluginID, name, secrets);
  }

  // This condition restricts every product and instance query below to the same set of products.
  // It is written for the alias p, so each query that uses it must call the products table p.
  const std::string pluginProducts = pluginRoadProductCondition(s.db, "p.`id`");
  const Json products = rawRows(s.db,
                                "SELECT p.`id`, p.`name`, p.`sku`, p.`status`, p.`auto_provision`, p.`sort_order`, "
                                "p.`api_type`, p.`api_identifier`, p.`provision_interface_id` FROM `products` p WHERE " +
                                    pluginProducts + " ORDER BY p.`sort_order` ASC, p.`id` DESC",
                                {});
  const Json productIssues = diagnosticProductIssues(products, interfacesByID, provisionPlugins);
  // One warning per product, with its issues joined into the message and a path to that product's
  // own page.
  for (const Json& issue : productIssues) {
    warnings.push_back(diagnosticWarning("error", "商品绑定", "商品 " + issue["product_name"].get<std::string>() + " 的开通绑定异常",
                                         joinTexts(stringSliceFromAny(issue["issues"]), "；"),
                                         "/admin/products/" + std::to_string(issue["product_id"].get<std::int64_t>())));
  }

  const std::string pluginInstances =
      " FROM `instances` i JOIN `products` p ON p.`id` = i.`product_id` WHERE " + pluginProducts;
  // Shared by the count and the list of failures so that both mean the same statuses. It begins
  // with AND because it is appended to an existing WHERE condition.
  constexpr char kFailed[] = " AND i.`status` IN ('failed', 'provision_failed')";
  const std::int64_t failed = countQuery(s, std::string("SELECT COUNT(*)") + pluginInstances + kFailed);
  const Json statusCountsByInstance =
      statusCounts(s, std::string("SELECT i.`status` AS `status`, COUNT(*) AS `n`") + pluginInstances + " GROUP BY i.`status`");
  // Only the ten most recently updated failures are listed, which is why the total comes from its
  // own COUNT query: with 25 failures the summary says 25 and the list holds 10. The id breaks
  // ties between equal timestamps.
  Json failures = rawRows(s.db,
                          std::string("SELECT i.`id` AS `instance_id`, i.`product_id`, p.`name` AS `product_name`, "
                                      "p.`api_identifier` AS `plugin_id`, i.`order_id`, o.`out_order_no`, i.`user_id`, "
                                      "u.`username`, i.`status`, i.`provision_attempts` AS `attempts`, "
                                      "i.`last_provision_at`, i.`updated_at`, i.`provision_log` FROM `instances` i "
                                      "JOIN `products` p ON p.`id` = i.`product_id` JOIN `orders` o ON o.`id` = i.`order_id` "
                                      "JOIN `users` u ON u.`id` = i.`user_id` WHERE ") +
                              pluginProducts + kFailed + " ORDER BY i.`updated_at` DESC, i.`id` DESC LIMIT 10",
                          {});
  // Replaces the raw log in each row before the rows enter the report.
  for (Json& row : failures) row["provision_log"] = shownProvisionLog(row["provision_log"]);
  if (failed > 0) {
    warnings.push_back(diagnosticWarning("error", "开通实例", "存在开通失败实例", "修复对应配置后，再确认是否需要重新开通。",
                                         "/admin/instances"));
  }
  // The limit is inclusive: at 12:00 an instance in "provisioning" last updated at 11:30 counts as
  // stuck, one updated at 11:31 does not. Any update to the row restarts the wait, as updated_at
  // is what is compared.
  const db::Time cutoff = db::Now() - kStuckAfter;
  const std::int64_t stuck = countQuery(
      s, std::string("SELECT COUNT(*)") + pluginInstances + " AND i.`status` = 'provisioning' AND i.`updated_at` <= ?",
      {cutoff});
  if (stuck > 0) {
    warnings.push_back(diagnosticWarning("warning", "开通实例", "存在超过 30 分钟仍在开通中的实例",
                                         "请检查上游动作日志和任务执行状态。", "/admin/tasks"));
  }

  Json pluginRows = Json::array();
  for (const plugins::Manifest* m : provisionOrder) pluginRows.push_back(diagnosticProvisionPlugin(*m, interfaces, products));
  const std::int64_t activeProducts = std::count_if(products.begin(), products.end(),
                                                    [](const Json& p) { return textOf(p, "status") == "active"; });
  out.provision = {{"summary",
                    {{"plugin_count", provisionOrder.size()},
                     {"interface_count", interfaces.size()},
                     {"enabled_interfaces", enabledInterfaces},
                     {"product_count", products.size()},
                     {"active_product_count", activeProducts},
                     {"product_binding_issues", productIssues.size()},
                     {"failed_instances", failed},
                     {"stuck_provisioning", stuck}}},
                   {"plugins", pluginRows},
                   {"interfaces", interfaceRows},
                   {"product_issues", productIssues},
                   {"recent_failures", failures},
                   {"instance_status_counts", statusCountsByInstance},
                   {"actions", diagnosticActions(kProvisionPage, "配置开通插件")}};
  out.provisionWarnings = warnings;
  out.security = securitySection(secrets);
  if (secrets.plaintext > 0) {
    out.securityWarnings.push_back(diagnosticWarning("error", "安全", "发现明文插件密钥",
                                                     "请重新保存开通接口配置，使密钥字段以加密方式存储。",
                                                     "/admin/plugin-diagnostics"));
  }
  return out;
}

// Gathers the figures in three queries and writes them into the section only after all have
// succeeded. The LEFT JOIN keeps records whose user row is gone, with a null username.
DiagnosticVerificationReport diagnosticVerification(const Service& s) {
  DiagnosticVerificationReport out{emptyPluginDiagnostics()["verification"], Json::array()};
  // Adds no warning of its own, because diagnosticProvision already reports the disabled database
  // in the same report.
  if (!s.db) return out;
  // Narrower than the list of records below: only face_redirect records in processing that already
  // have a provider task count as pending, while the list takes any mode and also the status
  // "pending". The list can therefore have rows while this count is 0.
  const std::int64_t pending = countQuery(s,
                                          "SELECT COUNT(*) FROM `user_verification_records` WHERE `mode` = 'face_redirect' "
                                          "AND `status` = 'processing' AND `provider_task_id` IS NOT NULL");
  const Json counts =
      statusCounts(s, "SELECT `status`, COUNT(*) AS `n` FROM `user_verification_records` GROUP BY `status`");
  const Json records = rawRows(s.db,
                               "SELECT r.`id`, r.`user_id`, u.`username`, r.`provider`, r.`mode`, r.`status`, "
                               "r.`provider_task_id` AS `external_id`, r.`created_at`, r.`updated_at` "
                               "FROM `user_verification_records` r LEFT JOIN `users` u ON u.`id` = r.`user_id` "
                               "WHERE r.`status` IN ('pending', 'processing') ORDER BY r.`updated_at` DESC, r.`id` DESC "
                               "LIMIT 10",
                               {});
  out.section["pending_redirect"] = pending;
  out.section["processing_records"] = records;
  out.section["status_counts"] = counts;
  if (pending > 0) {
    out.warnings.push_back(diagnosticWarning("warning", "实名认证", "存在仍在处理中的 H5 实名记录",
                                             "请检查实名插件回调地址及服务商回调投递情况。", "/admin/users"));
  }
  return out;
}

// Without a plugin host, or when its refresh fails, the report ends early: the skeleton sections,
// one error and a summary holding just the three warning counts. Later failures are recorded and
// the remaining checks go on.
Json AdminPluginDiagnostics(const Service& s) {
  Json report = emptyPluginDiagnostics();
  Json warnings = Json::array();
  auto runtimeWarning = [&](std::string_view message, std::string_view suggestion) {
    warnings.push_back(diagnosticWarning("error", "插件运行环境", message, suggestion, kPluginsPage));
  };
  if (!s.plugins) {
    runtimeWarning("插件运行环境未启用", "请检查 ORV_PLUGIN_DIRS 配置并重启 API 服务。");
    finishPluginDiagnostics(report, warnings);
    return report;
  }
  try {
    s.plugins->Refresh();
  } catch (const std::exception& e) {
    runtimeWarning("插件目录刷新失败", e.what());
    finishPluginDiagnostics(report, warnings);
    return report;
  }
  std::vector<plugins::Manifest> manifests;
  // If listing fails, the manifests stay empty and the checks continue. Selected plugins and
  // interface bindings may then be reported as not installed as a consequence of this first error.
  try {
    manifests = s.plugins->ListAll();
  } catch (const std::exception& e) {
    runtimeWarning("插件清单读取失败", e.what());
  }
  AdminPluginSelection selection;
  try {
    selection = adminPluginSelection(s);
  } catch (const std::exception& e) {
    warnings.push_back(diagnosticWarning("error", "插件配置", "当前插件选择读取失败", e.what(), kPluginsPage));
  }
  DiagnosticChannelReport channels = diagnosticChannels(s, manifests, selection);
  report["channels"] = channels.channels;
  for (const Json& w : channels.warnings) warnings.push_back(w);
  try {
    // Evaluated completely before the report is touched, so an exception leaves both the provision
    // and the security section at their zeroed defaults.
    DiagnosticProvisionReport provision = diagnosticProvision(s, manifests);
    report["provision"] = provision.provision;
    report["security"] = provision.security;
    for (const Json& w : provision.provisionWarnings) warnings.push_back(w);
    for (const Json& w : provision.securityWarnings) warnings.push_back(w);
  } catch (const std::exception& e) {
    warnings.push_back(diagnosticWarning("error", "开通巡检", "开通巡检数据读取失败", e.what(), kProvisionPage));
  }
  try {
    DiagnosticVerificationReport verification = diagnosticVerification(s);
    report["verification"] = verification.section;
    for (const Json& w : verification.warnings) warnings.push_back(w);
  } catch (const std::exception& e) {
    warnings.push_back(diagnosticWarning("error", "实名巡检", "实名巡检数据读取失败", e.what(), "/admin/users"));
  }
  // A reference into the report, which holds either the checked figures or the skeleton's zeros.
  // It stays valid because the assignment below replaces only the separate top-level summary.
  const Json& provisionSummary = report["provision"]["summary"];
  // Replaces the whole summary object. The enabled_plugins figure adds two kinds of things: with 3
  // active channel plugins and 2 enabled provision interfaces it is 5, so it can exceed
  // total_plugins.
  report["summary"] = {
      {"generated_at", db::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(db::Now()))},
      {"total_plugins", manifests.size()},
      {"notification_plugins", diagnosticManifestCount(manifests, diagnosticCapabilities)},
      {"provision_plugins", diagnosticManifestCount(manifests, {"provision"})},
      {"enabled_plugins", channels.activePlugins + intOf(provisionSummary.value("enabled_interfaces", Json()))},
      {"recent_failed_instances", intOf(provisionSummary.value("failed_instances", Json()))},
      {"pending_redirect_verifications", intOf(report["verification"].value("pending_redirect", Json()))},
      {"product_binding_issues", intOf(provisionSummary.value("product_binding_issues", Json()))},
      {"plaintext_secret_count", intOf(report["security"].value("plaintext_secret_count", Json()))}};
  // Comes after the summary assignment and after every check has added its warnings, so the counts
  // cover all of them.
  finishPluginDiagnostics(report, warnings);
  return report;
}

}  // namespace orv::commerce
