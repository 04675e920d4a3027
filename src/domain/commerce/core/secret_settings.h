#pragma once
// The write and reply sides of secret settings (settings/secret_keys.h). Every path that writes a
// business setting from an administrator's request stores secretSettingToStore(...), and every
// reply that shows one goes through secretSettingToShow, so a secret is kept encrypted at rest and
// never answered; readers use settingSecretText (core/settings_readers.h). A key is secret by the
// settings table's mark; a payment plugin's field row by the plugin's own (settingSecretMarks).
//
//   const auto marks = settingSecretMarks(s, key);
//   Json stored = jsonAnyValue(row.Value);                               // null when there is no row
//   Json toStore = secretSettingToStore(key, submitted, stored, marks);  // throws StoredSecretError
//   reply["value"] = secretSettingToShow(key, jsonAnyValue(row.Value), marks);

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// The secret members of an installed plugin's configuration (plugins::configSecretKeys); nullopt
// when the host has no such plugin.
std::optional<std::vector<std::string>> pluginSecretMarks(const Service& s, std::string_view pluginID);

// For a payment plugin's field row ("payment.<plugin id>.<field>"): the plugin's secret members
// (plugins::configSecretKeys). A plugin the host does not have cannot say which of its fields are
// secrets, so every field of it counts as one (stored sealed, shown masked) until it is installed.
// Empty for every other key.
std::vector<std::string> settingSecretMarks(const Service& s, std::string_view key);

// For a key that is not secret, `submitted` with the members `marks` names (at any depth) sealed,
// a member sent back as "***" keeping the member of `stored` at the same place. For a secret
// key: exactly "***" keeps
// `stored`; null, booleans and blank texts are stored as sent; a text (trimmed), a number (its
// plain digits) or a list or object (its canonical JSON text) is stored as the stored-secret
// ciphertext in a JSON string, unless the text already is a ciphertext of the current key.
// Throws StoredSecretError when the cipher has no key.
Json secretSettingToStore(std::string_view key, const Json& submitted, const Json& stored,
                          const std::vector<std::string>& marks = {});

// "***" in place of the value of a secret key when it is neither null nor a blank text; any
// other value with texts sealed under an earlier rule opened and the members `marks` names (at
// any depth) masked the same way.
Json secretSettingToShow(std::string_view key, const Json& value, const std::vector<std::string>& marks = {});

}  // namespace orv::commerce
