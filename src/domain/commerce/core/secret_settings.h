#pragma once
// The write and reply sides of secret settings (settings/secret_keys.h). Every path that writes a
// business setting from an administrator's request stores secretSettingToStore(...), and every
// reply that shows one goes through secretSettingToShow, so a secret is kept encrypted at rest and
// never answered; readers use settingSecretText (core/settings_readers.h).
//
//   Json stored = jsonAnyValue(row.Value);                        // null when there is no row
//   Json toStore = secretSettingToStore(key, submitted, stored);  // throws StoredSecretError
//   reply["value"] = secretSettingToShow(key, jsonAnyValue(row.Value));

#include <string_view>

#include "domain/commerce/core/errors.h"

namespace orv::commerce {

// For a key that is not secret, `submitted` with its secret members (any depth) sealed, a member
// sent back as "***" keeping the member of `stored` at the same place. For a secret key: exactly "***" keeps
// `stored`; null, booleans and blank texts are stored as sent; a text (trimmed), a number (its
// plain digits) or a list or object (its canonical JSON text) is stored as the stored-secret
// ciphertext in a JSON string, unless the text already is a ciphertext of the current key.
// Throws StoredSecretError when the cipher has no key.
Json secretSettingToStore(std::string_view key, const Json& submitted, const Json& stored);

// "***" in place of the value of a secret key when it is neither null nor a blank text; any
// other value with its secret members, at any depth, masked the same way.
Json secretSettingToShow(std::string_view key, const Json& value);

}  // namespace orv::commerce
