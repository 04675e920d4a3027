#pragma once
// Which members of a plugin configuration hold secrets, the masked view that administrators read
// and the rule that keeps a stored secret when a masked view is saved back. Every place that shows
// or saves a plugin configuration goes through ConfigSecrets, so they all mask the same members.

#include <string>
#include <string_view>
#include <vector>

#include "plugins/manifest.h"
#include "settings/secret_keys.h"

namespace orv::plugins {

// What a masked value reads as.
inline constexpr std::string_view kSecretMask = settings::kSecretMask;

// The keys that a config_schema marks secret: the trimmed "key" of every object in its "fields"
// list whose "secret" is true (true, a non-zero number, or "1", "true", "yes", "on" or "required"
// in any letter case). Anything else gives none.
std::vector<std::string> configSchemaSecretKeys(const Json& config_schema);

class ConfigSecrets {
 public:
  // Secrets by name only.
  ConfigSecrets() = default;
  // Secrets by name and the fields that the plugin's config_schema marks secret.
  explicit ConfigSecrets(const Json& config_schema);

  // The system's one secret rule (settings::isSecretName) with the schema's secret fields.
  bool IsSecretKey(std::string_view key) const;

  // A copy of the configuration object with the value of every secret member, at any depth, that
  // is neither null nor a blank text (numbers, lists and objects included) replaced by "***".
  // Not an object: {}.
  Json Redact(const Json& config) const;

  // Whether a submitted configuration sends any secret back as exactly "***", at any depth.
  bool EchoesMask(const Json& submitted) const;

  // The configuration to store for `submitted`: every member, at any depth, that comes back as
  // exactly "***" where Redact masks the member of `stored` at the same place (list items by
  // position) gets the stored value again, so saving a masked view keeps the secrets. Anything
  // else is kept as sent. Not an object: {}.
  Json KeepMaskedSecrets(const Json& submitted, const Json& stored) const;

  // The schema's secret fields, for the sealing of the stored file.
  const std::vector<std::string>& SchemaKeys() const { return schema_keys_; }

 private:
  bool IsMasked(std::string_view key, const Json& value) const;
  Json KeepIn(const Json& submitted, const Json& stored) const;
  Json KeepInList(const Json& submitted, const Json& stored) const;

  std::vector<std::string> schema_keys_;
};

// ConfigSecrets(config_schema).Redact(config).
Json redactConfig(const Json& config, const Json& config_schema = nullptr);
// ConfigSecrets(config_schema).KeepMaskedSecrets(submitted, stored).
Json keepMaskedSecrets(const Json& submitted, const Json& stored, const Json& config_schema = nullptr);

}  // namespace orv::plugins
