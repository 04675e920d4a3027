#pragma once
// Which members of a plugin configuration hold secrets, the masked view that administrators read
// and the rule that keeps a stored secret when a masked view is saved back. Every place that shows
// or saves a plugin configuration goes through ConfigSecrets, so they all mask the same members.

#include <optional>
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

// The secret members of a plugin's configuration: the fields its config_schema marks secret and
// the members the shop fills from a secret of its own for a plugin of its kinds
// (settings/plugin_setting_rows.h: the older SMTP password, SMS and verification keys, the
// gateway key of epay_ payment plugins). Nothing else is a secret, whatever it is called.
std::vector<std::string> configSecretKeys(const Manifest& m);

class ConfigSecrets {
 public:
  // No secrets.
  ConfigSecrets() = default;
  // The secrets of the plugin's configuration (configSecretKeys).
  explicit ConfigSecrets(const Manifest& m);
  // The members `keys` names.
  explicit ConfigSecrets(std::vector<std::string> keys) : keys_(std::move(keys)) {}

  // Whether the member is one of the secrets (in any letter case).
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

  // `submitted` with every secret member of `stored` that it leaves out (at any depth of the
  // objects both hold) added back: a whole configuration saved without a secret keeps it. Clearing
  // one takes an explicit empty value. Not an object: {}.
  Json KeepLeftOutSecrets(const Json& submitted, const Json& stored) const;

  // The secret members, for the sealing of the stored file and the secret rule.
  const std::vector<std::string>& Keys() const { return keys_; }

 private:
  bool IsMasked(std::string_view key, const Json& value) const;
  Json KeepIn(const Json& submitted, const Json& stored) const;
  Json KeepInList(const Json& submitted, const Json& stored) const;

  std::vector<std::string> keys_;
};

// The configuration a partial save (PATCH) puts in place: `stored` with each top-level member of
// `patch` over it; a member sent as null is removed. Members the patch does not name stay.
Json patchedConfig(const Json& stored, const Json& patch);

// The configuration a save names in its JSON body, read the same way by both configuration
// routes (the plugin host's and the settings tree's): the member "values" when the body has it,
// else the member "config", else the whole body. The named member must be an object (null stands
// for {}). nullopt for a body that is not an object (null stands for {}) or a named member that is
// not one.
std::optional<Json> configFromSaveBody(const Json& body);

}  // namespace orv::plugins
