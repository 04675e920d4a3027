/*
 * Builds what administrators see of a plugin's manifest, and works out, masks and merges its
 * configuration. Reading starts from a base, either older settings rows or the payment
 * configuration, over which the plugin host merges what it stores; the result is redacted before
 * it is shown. Writing goes the other way: masks sent back become the values they hid, payment
 * members the shop fills are taken out, and a check compares the values before and after. No state
 * is kept here; everything comes from the service, the manifest and the arguments.
 */
#include "domain/commerce/plugin_admin/plugin_config.h"

#include <array>

#include "db/record.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/settings_readers.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/wallet/recharge.h"
#include "plugins/config_mask.h"
#include "settings/plugin_setting_rows.h"
#include "settings/secret_keys.h"
#include "plugins/errors.h"
#include "plugins/service.h"

namespace orv::commerce {

namespace {

constexpr std::array<std::string_view, 6> kListedCapabilities = {"sms",     "email",     "verification",
                                                                 "payment", "provision", "auth"};

// The is_string test must come first, because get_ref on another JSON type throws.
bool isEchoedMask(const Json& v) { return v.is_string() && v.get_ref<const std::string&>() == plugins::kSecretMask; }

}  // namespace

Json adminPluginManifestMap(const plugins::Manifest& m) {
  const std::string type(TrimSpace(m.Type));
  Json out = Json::object();
  out["schema_version"] = m.SchemaVersion;
  out["id"] = m.ID;
  out["plugin_id"] = m.ID;
  // A type that is empty or only spaces is replaced by the primary capability.
  out["type"] = type.empty() ? primaryPluginCapability(m) : type;
  out["name"] = m.Name;
  out["version"] = m.Version;
  out["runtime"] = m.Runtime;
  // No capabilities are answered as null, not as an empty array.
  out["capabilities"] = m.Capabilities.empty() ? Json(nullptr) : Json(m.Capabilities);
  out["description"] = m.Description;
  out["config_schema"] = m.ConfigSchema;
  out["config_fields"] =
      m.ConfigSchema.is_object() && m.ConfigSchema.contains("fields") ? m.ConfigSchema["fields"] : Json::array();
  out["requirements"] = m.Requirements;
  out["permissions"] = m.Permissions;
  out["configurable"] = true;
  out["config_prefix"] = m.ID;
  out["test_supported"] = m.HasCapability("email") || m.HasCapability("sms") || m.HasCapability("verification");
  out["available"] = m.Enabled;
  out["enabled"] = false;
  out["current"] = false;
  out["status"] = m.Enabled ? "available" : "unavailable";
  out["provider"] = "plugin:" + m.ID;
  return out;
}

Json adminPluginManifestWithSelection(const plugins::Manifest& m, const AdminPluginSelection& selection) {
  Json out = adminPluginManifestMap(m);
  const std::string capability = primaryPluginCapability(m);
  bool current = false;
  bool enabled = false;
  // Several payment or auth plugins can be on at once, so these two kinds test membership. Any
  // other kind has one provider per capability, and the id must equal it.
  if (capability == "payment" || capability == "auth") {
    current = (capability == "payment" ? selection.paymentEnabled : selection.authEnabled).contains(m.ID);
    enabled = current && m.Enabled;
  } else if (!capability.empty()) {
    auto provider = selection.featureProviders.find(capability);
    current = provider != selection.featureProviders.end() && provider->second == m.ID;
    auto on = selection.featureEnabled.find(capability);
    enabled = current && on != selection.featureEnabled.end() && on->second && m.Enabled;
  }
  out["current"] = current;
  out["enabled"] = enabled;
  // The order matters: a selected plugin whose switch is off has current true and enabled false,
  // and gives "selected_disabled" before its availability is looked at.
  out["status"] = enabled ? "enabled" : current ? "selected_disabled" : m.Enabled ? "available" : "unavailable";
  return out;
}

bool isAdminListedPlugin(const plugins::Manifest& m) {
  for (std::string_view c : kListedCapabilities) {
    if (m.HasCapability(c)) return true;
  }
  return false;
}

Json legacyPluginConfig(const Service& s, std::string_view prefix, const LegacyKeyTable& keys) {
  Json out = Json::object();
  if (!s.db || keys.empty()) return out;
  // One "?" per key keeps the keys out of the SQL text: three table rows give "?, ?, ?" and three
  // parameters in the same order.
  std::string placeholders;
  db::Params params;
  for (const auto& [suffix, key] : keys) {
    placeholders += placeholders.empty() ? "?" : ", ?";
    params.emplace_back(std::string(prefix) + std::string(suffix));
  }
  std::vector<SystemSetting> rows;
  try {
    // Sorted by id so that the result is settled when two rows hold the same key: the one with the
    // higher id is written last and wins.
    rows = db::Find<SystemSetting>(s.db, "WHERE `key` IN (" + placeholders + ") ORDER BY `id`", params);
  } catch (const std::exception&) {
    return out;
  }
  for (const SystemSetting& row : rows) {
    // The key column ignores case; only the exact keys count.
    if (!row.Key.starts_with(prefix)) continue;
    // With prefix "a." the key "a.x" leaves "x". The view points into row.Key, so it is good only
    // while the row lives.
    const std::string_view suffix = std::string_view(row.Key).substr(prefix.size());
    // The loop does not stop at a match, so one older suffix may fill several configuration keys.
    for (const auto& [older, key] : keys) {
      if (older == suffix) out[std::string(key)] = settingConfigValue(row.Key, row.Value);
    }
  }
  return out;
}

Json legacyVerificationPluginConfig(const Service& s, std::string_view pluginID) {
  const settings::PluginSettingRows* rows = settings::pluginSettingRows("verification", pluginID);
  return rows ? legacyPluginConfig(s, rows->prefix, rows->rows) : Json::object();
}

Json effectiveAdminPluginConfig(const Service& s, const plugins::Manifest& m) {
  return effectiveAdminPluginConfigAs(s, m, primaryPluginCapability(m));
}

Json effectiveAdminPluginConfigAs(const Service& s, const plugins::Manifest& m, std::string_view capability) {
  if (!s.plugins) throw plugins::Error::Sentinel(plugins::Error::Kind::NotFound);
  if (capability == "payment") return paymentConfig(s, m.ID);
  Json base = Json::object();
  if (capability == "email" || capability == "sms" || capability == "verification") {
    if (const settings::PluginSettingRows* rows = settings::pluginSettingRows(capability, m.ID)) {
      base = legacyPluginConfig(s, rows->prefix, rows->rows);
    }
  }
  return s.plugins->MergeConfig(m.ID, base);
}

Json redactAdminPluginConfig(const plugins::Manifest& m, const Json& config) {
  return plugins::ConfigSecrets(m).Redact(config);
}

Json adminPluginConfigToStore(const plugins::Manifest& m, const Json& submitted, const Json& effective) {
  Json out = plugins::ConfigSecrets(m).KeepMaskedSecrets(submitted, effective);
  // Only top-level members are looked at. With secrets a and b both sent as "***" and effective
  // {"a": "x"}, a has already become "x" and b is erased. erase returns the next position, so only
  // the other branch steps forward.
  for (auto it = out.begin(); it != out.end();) {
    if (isEchoedMask(*it) && !(effective.is_object() && effective.contains(it.key()))) {
      it = out.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

Json withoutEchoedShopMembers(const Service& s, const plugins::Manifest& m, Json toStore, const Json& storedFile) {
  if (!toStore.is_object() || primaryPluginCapability(m) != "payment") return toStore;
  const Json beneath = paymentConfigBeneathStored(s, m.ID);
  const Json shopFilled = paymentShopConfig(s, m.ID);
  for (auto it = shopFilled.begin(); it != shopFilled.end(); ++it) {
    const std::string& key = it.key();
    if (storedFile.is_object() && storedFile.contains(key)) continue;  // saved on purpose before
    const auto sent = toStore.find(key);
    const auto shown = beneath.find(key);
    // A member goes only if it equals what was shown: a notify_url sent back unchanged is dropped,
    // an edited one stays and is saved.
    if (sent != toStore.end() && shown != beneath.end() && *sent == *shown) toStore.erase(sent);
  }
  return toStore;
}

Json mergeAdminPluginConfig(const plugins::Manifest& m, const Json& base, const Json& extra) {
  Json out = base.is_object() ? base : Json::object();
  // Masks are resolved against base before the overlay; otherwise "***" would replace the real
  // value. Base {"a": 1, "b": 2} with extra {"b": 3} gives {"a": 1, "b": 3}.
  const Json overlay = adminPluginConfigToStore(m, extra, base);
  for (auto it = overlay.begin(); it != overlay.end(); ++it) out[it.key()] = it.value();
  return out;
}

void requireSecretsForChangedValues(const plugins::Manifest& m, const AdminCaller& by, const Json& before,
                                    const Json& after, const Json& supplied) {
  // Any role text other than exactly "super_admin" gets the stricter right.
  const settings::SecretRight right =
      by.Role == "super_admin" ? settings::SecretRight::mayWrite : settings::SecretRight::mayNotWrite;
  const auto missing =
      settings::secretsNotSentAnew(right, before, after, supplied, plugins::configSecretKeys(m));
  if (!missing.empty()) throw HTTPError(400, settings::secretsNotSentAnewText(missing));
}

}  // namespace orv::commerce
