#include "plugins/config_mask.h"

#include "plugins/internal.h"

namespace orv::plugins {
namespace {

using internal::EqualFold;
using internal::TrimSpace;

// Key lower-cased for the secret test; the Kelvin sign folds to 'k' as in Unicode lower-casing.
std::string LowerKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i).starts_with("\xE2\x84\xAA")) {
      out.push_back('k');
      i += 2;
      continue;
    }
    char c = key[i];
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

bool IsSecretName(std::string_view key) {
  std::string k = LowerKey(key);
  return k.ends_with("key") || k == "appcode" || k.find("secret") != std::string::npos ||
         k.find("password") != std::string::npos || k.find("token") != std::string::npos;
}

// The schema's "secret" flag, read as loosely as the rest of the system reads schema flags.
bool Flagged(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (!v.is_string()) return false;
  std::string_view t = TrimSpace(v.get_ref<const std::string&>());
  return t == "1" || EqualFold(t, "true") || EqualFold(t, "yes") || EqualFold(t, "on") || EqualFold(t, "required");
}

}  // namespace

std::vector<std::string> configSchemaSecretKeys(const Json& config_schema) {
  std::vector<std::string> keys;
  if (!config_schema.is_object()) return keys;
  auto fields = config_schema.find("fields");
  if (fields == config_schema.end() || !fields->is_array()) return keys;
  for (const auto& field : *fields) {
    if (!field.is_object()) continue;
    auto secret = field.find("secret");
    auto key = field.find("key");
    if (secret == field.end() || !Flagged(*secret) || key == field.end() || !key->is_string()) continue;
    std::string_view k = TrimSpace(key->get_ref<const std::string&>());
    if (!k.empty()) keys.emplace_back(k);
  }
  return keys;
}

ConfigSecrets::ConfigSecrets(const Json& config_schema) : schema_keys_(configSchemaSecretKeys(config_schema)) {}

bool ConfigSecrets::IsSecretKey(std::string_view key) const {
  if (IsSecretName(key)) return true;
  for (const auto& k : schema_keys_) {
    if (EqualFold(k, key)) return true;
  }
  return false;
}

bool ConfigSecrets::IsMasked(std::string_view key, const Json& value) const {
  return value.is_string() && !TrimSpace(value.get_ref<const std::string&>()).empty() && IsSecretKey(key);
}

Json ConfigSecrets::Redact(const Json& config) const {
  Json out = Json::object();
  if (!config.is_object()) return out;
  for (auto it = config.begin(); it != config.end(); ++it) {
    out[it.key()] = IsMasked(it.key(), it.value()) ? Json(kSecretMask) : it.value();
  }
  return out;
}

bool ConfigSecrets::EchoesMask(const Json& submitted) const {
  if (!submitted.is_object()) return false;
  for (auto it = submitted.begin(); it != submitted.end(); ++it) {
    if (it->is_string() && it->get_ref<const std::string&>() == kSecretMask && IsSecretKey(it.key())) return true;
  }
  return false;
}

Json ConfigSecrets::KeepMaskedSecrets(const Json& submitted, const Json& stored) const {
  Json out = Json::object();
  if (!submitted.is_object()) return out;
  for (auto it = submitted.begin(); it != submitted.end(); ++it) {
    out[it.key()] = it.value();
    bool echo = it->is_string() && it->get_ref<const std::string&>() == kSecretMask;
    if (!echo || !stored.is_object()) continue;
    auto old = stored.find(it.key());
    // Only a value the view really masked is restored; otherwise "***" was typed as the value.
    if (old != stored.end() && IsMasked(it.key(), *old)) out[it.key()] = *old;
  }
  return out;
}

Json redactConfig(const Json& config, const Json& config_schema) {
  return ConfigSecrets(config_schema).Redact(config);
}

Json keepMaskedSecrets(const Json& submitted, const Json& stored, const Json& config_schema) {
  return ConfigSecrets(config_schema).KeepMaskedSecrets(submitted, stored);
}

}  // namespace orv::plugins
