#include "domain/commerce/core/secret_settings.h"

#include <string>

#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/core/values.h"
#include "plugins/config_mask.h"
#include "plugins/errors.h"
#include "plugins/service.h"
#include "settings/secret_keys.h"

namespace orv::commerce {

namespace {

bool isBlank(const Json& v) { return v.is_null() || (v.is_string() && TrimSpace(v.get_ref<const std::string&>()).empty()); }

std::string Seal(const std::string& plain) {
  try {
    decryptStoredSecret(plain);
    return plain;  // already sealed under the current key
  } catch (const StoredSecretError&) {
  }
  return EncryptStoredSecret(plain);
}

// Nested "***" sent back where the stored value has a sealed secret member keeps that member;
// list items pair by position, as the view masked them (a list changed around a mask is refused
// before it gets here for a caller who may not write the secrets: settings::secretsNotSentAnew).
Json keepNestedMasks(const Json& submitted, const Json& stored, const std::vector<std::string>& marks) {
  if (submitted.is_array() && stored.is_array()) {
    Json out = submitted;
    for (std::size_t i = 0; i < out.size() && i < stored.size(); ++i) out[i] = keepNestedMasks(out[i], stored[i], marks);
    return out;
  }
  if (!submitted.is_object() || !stored.is_object()) return submitted;
  Json out = submitted;
  for (auto it = out.begin(); it != out.end(); ++it) {
    auto old = stored.find(it.key());
    if (old == stored.end()) continue;
    if (settings::isMarkedSecret(it.key(), marks) && it->is_string() &&
        it->get_ref<const std::string&>() == settings::kSecretMask && settings::isMaskableSecretValue(*old)) {
      *it = *old;
    } else if (it->is_object() || it->is_array()) {
      *it = keepNestedMasks(*it, *old, marks);
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> pluginSecretMarks(const Service& s, std::string_view pluginID) {
  if (!s.plugins) return std::nullopt;
  try {
    return plugins::configSecretKeys(s.plugins->Manifest(pluginID));
  } catch (const plugins::Error& e) {
    if (e.kind() != plugins::Error::Kind::NotFound) throw;
  }
  return std::nullopt;
}

std::vector<std::string> settingSecretMarks(const Service& s, std::string_view key) {
  const settings::SettingRule* rule = settings::findSettingRule(key);
  if (rule == nullptr || rule->shape != settings::KeyShape::pluginField) return {};
  std::string_view rest = key.substr(rule->key.size());
  const std::string_view pluginID = rest.substr(0, rest.find('.'));
  if (auto marks = pluginSecretMarks(s, pluginID)) return *marks;
  return {std::string(rest.substr(rest.find('.') + 1))};
}

Json secretSettingToStore(std::string_view key, const Json& submitted, const Json& stored,
                          const std::vector<std::string>& marks) {
  if (!settings::isSecretSettingKey(key, marks)) {
    // A list or object value: the members its plugin marks secret are sealed one by one.
    if (marks.empty() || !(submitted.is_object() || submitted.is_array())) return submitted;
    return sealSecretMembers(keepNestedMasks(submitted, stored, marks), marks);
  }
  if (submitted.is_string() && submitted.get_ref<const std::string&>() == settings::kSecretMask) return stored;
  if (isBlank(submitted) || submitted.is_boolean()) return submitted;
  if (submitted.is_string()) return Seal(std::string(TrimSpace(submitted.get_ref<const std::string&>())));
  if (submitted.is_number()) return Seal(plainText(submitted));
  return Seal(canonicalJSONText(submitted).value_or(""));
}

Json secretSettingToShow(std::string_view key, const Json& value, const std::vector<std::string>& marks) {
  if (settings::isSecretSettingKey(key, marks)) return settings::maskSettingValue(key, value, marks);
  // A value sealed while an earlier rule counted it a secret is shown as the value it is; the
  // members its plugin marks secret inside a list or object value are masked.
  if (value.is_string()) {
    try {
      return decryptStoredSecret(value.get_ref<const std::string&>());
    } catch (const StoredSecretError&) {
      return value;
    }
  }
  return settings::maskSecretValues(unsealSecretMembers(value), marks);
}

}  // namespace orv::commerce
