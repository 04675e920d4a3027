#include "domain/commerce/core/settings_readers.h"

#include <optional>

#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/package_tables.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/core/values.h"
#include "http/json_body.h"
#include "settings/secret_keys.h"
#include "settings/setting_rules.h"

namespace orv::commerce {

namespace {

std::string_view StripQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// The stored value of `key`, or nullopt when there is no row, no database or the read fails.
std::optional<db::JSONRaw> StoredSetting(const Service& s, std::string_view key) {
  if (!s.db) return std::nullopt;
  try {
    auto row = db::FindOne<SystemSetting>(s.db, "WHERE `key` = ? ORDER BY `id`", {std::string(key)});
    if (!row) return std::nullopt;
    return row->Value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string settingStringCommerce(const db::JSONRaw& stored, std::string_view fallback) {
  Json v = http::ParseJSONOrDiscarded<Json>(stored.bytes());
  if (!v.is_discarded()) {
    std::string t(TrimSpace(textForm(v)));
    if (!t.empty() && t != "<nil>") return t;
  }
  std::string_view raw = StripQuotes(TrimSpace(stored.bytes()));
  if (!raw.empty()) return std::string(raw);
  return std::string(fallback);
}

bool settingBool(const db::JSONRaw& stored, bool fallback) {
  Json v = http::ParseJSONOrDiscarded<Json>(stored.bytes());
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) {
    const std::string& t = v.get_ref<const std::string&>();
    std::string lower = ToLowerASCII(t);
    return lower == "true" || lower == "yes" || lower == "on" || t == "1";
  }
  return fallback;
}

std::int64_t settingInt(const db::JSONRaw& stored, std::int64_t fallback) {
  if (stored.empty()) return fallback;
  Json v = http::ParseJSONOrDiscarded<Json>(stored.bytes());
  if (v.is_null()) return 0;  // a stored null decodes into an untouched zero
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    if (auto n = int64FromAny(v.get<std::uint64_t>())) return *n;
  }
  if (v.is_string()) {
    if (auto n = int64FromAny(std::string_view(v.get_ref<const std::string&>()))) return *n;
  }
  if (auto n = int64FromAny(std::string_view(stored.bytes()))) return *n;
  return fallback;
}

std::string settingSecretText(const db::JSONRaw& stored, std::string_view fallback) {
  if (stored.empty() || http::ParseJSONOrDiscarded<Json>(stored.bytes()).is_null()) return std::string(fallback);
  std::string text = settingStringCommerce(stored, "");
  if (text.empty()) return std::string(fallback);
  try {
    return decryptStoredSecret(text);
  } catch (const StoredSecretError&) {
    return text;  // kept in clear
  }
}

Json settingConfigValue(std::string_view key, const db::JSONRaw& stored) {
  if (settings::isSecretSettingKey(key)) return settingSecretText(stored, "");
  Json value = http::ParseJSONOrDiscarded<Json>(stored.bytes());
  if (value.is_string()) {
    try {
      return decryptStoredSecret(value.get_ref<const std::string&>());
    } catch (const StoredSecretError&) {
      return value;  // kept in clear
    }
  }
  if (!value.is_discarded()) return unsealSecretMembers(std::move(value));
  return std::string(StripQuotes(TrimSpace(stored.bytes())));
}

std::string settingSecretText(const Service& s, std::string_view key, std::string_view fallback) {
  auto stored = StoredSetting(s, key);
  return stored ? settingSecretText(*stored, fallback) : std::string(fallback);
}

std::string userOpsSettingString(const Service& s, std::string_view key, std::string_view fallback) {
  auto stored = StoredSetting(s, key);
  return stored ? settingStringCommerce(*stored, fallback) : std::string(fallback);
}

bool settingBool(const Service& s, std::string_view key, bool fallback) {
  auto stored = StoredSetting(s, key);
  return stored ? settingBool(*stored, fallback) : fallback;
}

std::int64_t settingInt(const Service& s, std::string_view key, std::int64_t fallback) {
  auto stored = StoredSetting(s, key);
  return stored ? settingInt(*stored, fallback) : fallback;
}

std::int64_t intSetting(const Service& s, std::string_view key, std::int64_t fallback) {
  auto stored = StoredSetting(s, key);
  if (!stored) return fallback;
  std::string_view t = TrimSpace(stored->bytes());
  if (t.empty()) return fallback;
  t = StripQuotes(t);
  if (t.empty()) return fallback;
  // Sign allowed, nothing else: the strict integer parse of a JSON number kept as text.
  return int64FromAny(JSONNumber{std::string(t)}).value_or(fallback);
}

std::int64_t ruledIntSetting(const Service& s, std::string_view key, std::int64_t fallback) {
  auto stored = StoredSetting(s, key);
  if (!stored) return fallback;
  const Json v = http::ParseJSONOrDiscarded<Json>(stored->bytes());
  if (v.is_discarded()) return fallback;
  return settings::ruledSettingInteger(key, v).value_or(fallback);
}

std::int64_t boundedIntSetting(const Service& s, std::string_view key, std::int64_t fallback) {
  std::int64_t v = intSetting(s, key, fallback);
  auto spec = businessSettingSpecs.find(key);
  if (spec == businessSettingSpecs.end()) return v;
  if (spec->second.MinValue && v < *spec->second.MinValue) v = *spec->second.MinValue;
  if (spec->second.MaxValue && v > *spec->second.MaxValue) v = *spec->second.MaxValue;
  return v;
}

}  // namespace orv::commerce
