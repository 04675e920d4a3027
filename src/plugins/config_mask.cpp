#include "plugins/config_mask.h"

#include "plugins/internal.h"
#include "settings/plugin_setting_rows.h"

namespace orv::plugins {
namespace {

using internal::EqualFold;
using internal::TrimSpace;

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

std::vector<std::string> configSecretKeys(const Manifest& m) {
  std::vector<std::string> keys = configSchemaSecretKeys(m.ConfigSchema);
  std::vector<std::string> kinds;
  for (std::string_view kind : {"email", "sms", "verification", "payment"}) {
    if (m.HasCapability(kind)) kinds.emplace_back(kind);
  }
  for (auto& member : settings::pluginSettingSecretMembers(kinds, m.ID)) {
    if (!settings::isMarkedSecret(member, keys)) keys.push_back(std::move(member));
  }
  return keys;
}

ConfigSecrets::ConfigSecrets(const Manifest& m) : keys_(configSecretKeys(m)) {}

bool ConfigSecrets::IsSecretKey(std::string_view key) const { return settings::isMarkedSecret(key, keys_); }

bool ConfigSecrets::IsMasked(std::string_view key, const Json& value) const {
  return IsSecretKey(key) && settings::isMaskableSecretValue(value);
}

Json ConfigSecrets::Redact(const Json& config) const {
  if (!config.is_object()) return Json::object();
  return settings::maskSecretValues(config, keys_);
}

namespace {

bool IsExactMask(const Json& v) { return v.is_string() && v.get_ref<const std::string&>() == kSecretMask; }

bool EchoesIn(const ConfigSecrets& secrets, const Json& value) {
  if (value.is_array()) {
    for (const auto& item : value) {
      if (EchoesIn(secrets, item)) return true;
    }
    return false;
  }
  if (!value.is_object()) return false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (IsExactMask(*it) && secrets.IsSecretKey(it.key())) return true;
    if (EchoesIn(secrets, *it)) return true;
  }
  return false;
}

}  // namespace

bool ConfigSecrets::EchoesMask(const Json& submitted) const {
  return submitted.is_object() && EchoesIn(*this, submitted);
}

Json ConfigSecrets::KeepIn(const Json& submitted, const Json& stored) const {
  Json out = Json::object();
  for (auto it = submitted.begin(); it != submitted.end(); ++it) {
    out[it.key()] = it.value();
    if (!stored.is_object()) continue;
    auto old = stored.find(it.key());
    if (old == stored.end()) continue;
    if (IsExactMask(*it)) {
      // Only a value the view really masked is restored; otherwise "***" was typed as the value.
      if (IsMasked(it.key(), *old)) out[it.key()] = *old;
    } else if (it->is_object() && old->is_object()) {
      out[it.key()] = KeepIn(*it, *old);
    } else if (it->is_array() && old->is_array()) {
      out[it.key()] = KeepInList(*it, *old);
    }
  }
  return out;
}

// Items pair by position, as Redact masked them. A list sent back reordered or otherwise changed
// around a mask restores secrets to other items, but then its values differ from the stored ones
// and the save is refused (settings::secretsNotSentAnew) unless the secrets come anew.
Json ConfigSecrets::KeepInList(const Json& submitted, const Json& stored) const {
  Json out = Json::array();
  for (std::size_t i = 0; i < submitted.size(); ++i) {
    const Json& item = submitted[i];
    if (i < stored.size() && item.is_object() && stored[i].is_object()) {
      out.push_back(KeepIn(item, stored[i]));
    } else if (i < stored.size() && item.is_array() && stored[i].is_array()) {
      out.push_back(KeepInList(item, stored[i]));
    } else {
      out.push_back(item);
    }
  }
  return out;
}

Json ConfigSecrets::KeepMaskedSecrets(const Json& submitted, const Json& stored) const {
  if (!submitted.is_object()) return Json::object();
  return KeepIn(submitted, stored);
}

Json ConfigSecrets::KeepLeftOutSecrets(const Json& submitted, const Json& stored) const {
  if (!submitted.is_object()) return Json::object();
  Json out = submitted;
  if (!stored.is_object()) return out;
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    auto sent = out.find(it.key());
    if (sent == out.end()) {
      if (IsMasked(it.key(), *it)) out[it.key()] = *it;
    } else if (sent->is_object() && it->is_object() && !IsSecretKey(it.key())) {
      *sent = KeepLeftOutSecrets(*sent, *it);
    }
  }
  return out;
}

Json patchedConfig(const Json& stored, const Json& patch) {
  Json out = stored.is_object() ? stored : Json::object();
  if (!patch.is_object()) return out;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it->is_null()) {
      out.erase(it.key());
    } else {
      out[it.key()] = *it;
    }
  }
  return out;
}

std::optional<Json> configFromSaveBody(const Json& body) {
  if (body.is_null()) return Json::object();
  if (!body.is_object()) return std::nullopt;
  for (const char* member : {"values", "config"}) {
    auto it = body.find(member);
    if (it == body.end()) continue;
    if (it->is_null()) return Json::object();
    if (!it->is_object()) return std::nullopt;
    return *it;
  }
  return body;
}

}  // namespace orv::plugins
