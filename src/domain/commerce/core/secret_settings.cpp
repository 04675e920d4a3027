#include "domain/commerce/core/secret_settings.h"

#include <string>

#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/core/values.h"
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

}  // namespace

namespace {

// Nested "***" sent back where the stored value has a sealed secret member keeps that member;
// list items pair by position, as the view masked them (a list changed around a mask is refused
// before it gets here for a caller who may not write the secrets: settings::secretsNotSentAnew).
Json keepNestedMasks(const Json& submitted, const Json& stored) {
  if (submitted.is_array() && stored.is_array()) {
    Json out = submitted;
    for (std::size_t i = 0; i < out.size() && i < stored.size(); ++i) out[i] = keepNestedMasks(out[i], stored[i]);
    return out;
  }
  if (!submitted.is_object() || !stored.is_object()) return submitted;
  Json out = submitted;
  for (auto it = out.begin(); it != out.end(); ++it) {
    auto old = stored.find(it.key());
    if (old == stored.end()) continue;
    if (settings::isSecretName(it.key()) && it->is_string() &&
        it->get_ref<const std::string&>() == settings::kSecretMask && settings::isMaskableSecretValue(*old)) {
      *it = *old;
    } else if (it->is_object() || it->is_array()) {
      *it = keepNestedMasks(*it, *old);
    }
  }
  return out;
}

}  // namespace

Json secretSettingToStore(std::string_view key, const Json& submitted, const Json& stored) {
  if (!settings::isSecretSettingKey(key)) {
    // Secret members inside a list or object value are sealed one by one.
    return sealSecretMembers(keepNestedMasks(submitted, stored));
  }
  if (submitted.is_string() && submitted.get_ref<const std::string&>() == settings::kSecretMask) return stored;
  if (isBlank(submitted) || submitted.is_boolean()) return submitted;
  if (submitted.is_string()) return Seal(std::string(TrimSpace(submitted.get_ref<const std::string&>())));
  if (submitted.is_number()) return Seal(plainText(submitted));
  return Seal(canonicalJSONText(submitted).value_or(""));
}

Json secretSettingToShow(std::string_view key, const Json& value) {
  return settings::maskSettingValue(key, value);
}

}  // namespace orv::commerce
