#pragma once
// Which members of a plugin configuration hold secrets, the masked view that administrators read
// and the rule that keeps a stored secret when a masked view is saved back. Every place that shows
// or saves a plugin configuration goes through ConfigSecrets, so they all mask the same members.

#include <string>
#include <string_view>
#include <vector>

#include "plugins/manifest.h"

namespace orv::plugins {

// What a masked value reads as.
inline constexpr std::string_view kSecretMask = "***";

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

  // A key whose lower-cased form contains "secret", "password" or "token", ends in "key" or is
  // "appcode" (api_key, access_key, private_key, access_key_secret, ...; access_key_id, an
  // identifier, is not), or a key marked secret by the schema (any letter case).
  bool IsSecretKey(std::string_view key) const;

  // A copy of the configuration object with the value of every secret key that holds a non-blank
  // text replaced by "***"; other values (numbers, lists, objects, blank texts) and nested members
  // are shown as they are. Not an object: {}.
  Json Redact(const Json& config) const;

  // Whether a submitted configuration sends any secret back as exactly "***".
  bool EchoesMask(const Json& submitted) const;

  // The configuration to store for `submitted`: every top-level member that comes back as exactly
  // "***" where Redact masks the member of `stored` (same key) gets the stored value again, so
  // saving a masked view keeps the secrets. Anything else, nested members included, is kept as
  // sent. Not an object: {}.
  Json KeepMaskedSecrets(const Json& submitted, const Json& stored) const;

 private:
  bool IsMasked(std::string_view key, const Json& value) const;

  std::vector<std::string> schema_keys_;
};

// ConfigSecrets(config_schema).Redact(config).
Json redactConfig(const Json& config, const Json& config_schema = nullptr);
// ConfigSecrets(config_schema).KeepMaskedSecrets(submitted, stored).
Json keepMaskedSecrets(const Json& submitted, const Json& stored, const Json& config_schema = nullptr);

}  // namespace orv::plugins
