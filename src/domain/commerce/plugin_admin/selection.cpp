#include "domain/commerce/plugin_admin/selection.h"

#include <algorithm>
#include <array>
#include <utility>

#include "db/record.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/settings_readers.h"
#include "domain/commerce/core/values.h"
#include "plugins/manifest.h"

namespace orv::commerce {

namespace {

struct FeatureKeys {
  std::string_view capability, provider, enabled;
};
constexpr std::array<FeatureKeys, 3> kFeatureKeys = {{
    {"email", "notification.email.provider", "notification.email.enabled"},
    {"sms", "notification.sms.provider", "notification.sms.enabled"},
    {"verification", "verification.provider", "verification.enabled"},
}};
constexpr std::string_view kPaymentList = "payment.enabled_plugins";
constexpr std::string_view kAuthList = "auth.enabled_plugins";

}  // namespace

std::string configuredPluginID(std::string_view text, std::string_view capability) {
  if (std::string id = plugins::PluginIDFromProvider(text); !id.empty()) return id;
  const std::string_view t = TrimSpace(text);
  const std::string prefix = "mode." + std::string(capability) + ".";
  if (capability.empty() || !t.starts_with(prefix)) return "";
  std::string_view rest = t.substr(prefix.size());
  rest = rest.substr(0, rest.find('.'));
  return plugins::SafeID(rest) ? std::string(rest) : std::string();
}

std::vector<std::string> splitPluginIDs(std::string_view text) {
  std::vector<std::string> ids;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = TrimSpace(text.substr(0, comma));
    if (plugins::SafeID(piece) && std::find(ids.begin(), ids.end(), piece) == ids.end()) ids.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ids;
}

AdminPluginSelection adminPluginSelection(const Service& s) {
  AdminPluginSelection out;
  if (!s.db) return out;
  db::Params keys;
  for (const FeatureKeys& f : kFeatureKeys) {
    keys.emplace_back(std::string(f.provider));
    keys.emplace_back(std::string(f.enabled));
  }
  keys.emplace_back(std::string(kPaymentList));
  keys.emplace_back(std::string(kAuthList));
  const std::vector<SystemSetting> rows =
      db::Find<SystemSetting>(s.db, "WHERE `key` IN (?, ?, ?, ?, ?, ?, ?, ?) ORDER BY `id`", keys);
  for (const SystemSetting& row : rows) {
    // The key column compares without regard to case; only the exact keys count.
    const std::string text = settingStringCommerce(row.Value, "");
    for (const FeatureKeys& f : kFeatureKeys) {
      if (row.Key == f.provider) out.featureProviders[std::string(f.capability)] = configuredPluginID(text, f.capability);
      if (row.Key == f.enabled) out.featureEnabled[std::string(f.capability)] = settingBool(row.Value, false);
    }
    if (row.Key == kPaymentList || row.Key == kAuthList) {
      auto& set = row.Key == kPaymentList ? out.paymentEnabled : out.authEnabled;
      for (std::string& id : splitPluginIDs(text)) set.insert(std::move(id));
    }
  }
  return out;
}

}  // namespace orv::commerce
