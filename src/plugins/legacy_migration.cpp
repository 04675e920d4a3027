#include "plugins/legacy_migration.h"

#include <array>
#include <utility>

#include "plugins/internal.h"
#include "http/json_body.h"

namespace orv::plugins {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kProviderSettings = {{
    {"notification.email.provider", "email"},
    {"notification.sms.provider", "sms"},
    {"verification.provider", "verification"},
}};

std::string_view LegacyCapabilityOf(std::string_view key) {
  for (const auto& [k, capability] : kProviderSettings) {
    if (k == key) return capability;
  }
  return {};
}

// The setting's text: a JSON string decoded, else the raw value trimmed and unquoted (older
// rows hold bare text).
std::string ProviderText(const std::string& raw) {
  try {
    Json v = http::ParseJSON<Json>(raw);
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
  } catch (const std::exception&) {
  }
  std::string_view s = internal::TrimSpace(raw);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

bool IsIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string legacyProviderPluginID(std::string_view provider, std::string_view capability) {
  std::string_view p = internal::TrimSpace(provider);
  std::string prefix = "mode." + std::string(capability) + ".";
  if (!p.starts_with(prefix)) return {};
  std::string_view rest = p.substr(prefix.size());
  std::string_view id = rest.substr(0, rest.find('.'));
  if (id.empty()) return {};
  for (char c : id) {
    if (!IsIDChar(c)) return {};
  }
  return std::string(id);
}

void migrateLegacyPluginProviders(db::Pool& db, const std::shared_ptr<Service>& plugins, const log::LoggerPtr& logger) {
  if (!db || !plugins) return;
  // A convenience rewrite: whatever goes wrong is logged and the server starts all the same.
  auto warn = [&](std::string_view msg, std::initializer_list<log::Attr> attrs) {
    if (logger) logger->Warn(msg, attrs);
  };
  db::Rows rows;
  try {
    rows = db.Query("SELECT `key`, `value` FROM `system_settings` WHERE `key` IN (?, ?, ?)",
                    {kProviderSettings[0].first, kProviderSettings[1].first, kProviderSettings[2].first});
  } catch (const std::exception& e) {
    return warn("legacy provider migration failed", {{"error", e.what()}});
  }
  for (const db::Row& row : rows) {
    std::string key = row.Get<std::string>("key");
    // The key column compares without letter case; only the exact keys are ours.
    std::string_view capability = LegacyCapabilityOf(key);
    if (capability.empty()) continue;
    std::string id = legacyProviderPluginID(ProviderText(row.GetOpt<std::string>("value").value_or("")), capability);
    if (id.empty()) continue;

    Manifest m;
    try {
      m = plugins->Manifest(id);
    } catch (const std::exception&) {
      continue;  // not installed: the setting stays as it is
    }
    if (!m.HasCapability(capability)) continue;
    try {
      // Only the install root can be switched; a plugin placed by hand elsewhere stays as it is,
      // and so does the setting, which would otherwise name a disabled plugin.
      if (!m.Enabled) plugins->SetEnabled(id, m.Version, true);
      db.Exec("UPDATE `system_settings` SET `value` = ? WHERE `key` = ?", {Json("plugin:" + id).dump(), key});
    } catch (const std::exception& e) {
      warn("legacy provider migration skipped", {{"setting", key}, {"plugin", id}, {"error", e.what()}});
      continue;
    }
    if (logger) logger->Info("migrated legacy provider to Orvane plugin", {{"setting", key}, {"plugin", id}});
  }
}

}  // namespace orv::plugins
