#pragma once
// Text and integer readings of stored business settings (`system_settings.value`, raw JSON), and
// the small reads of those rows that the message channels make at every send.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"

namespace orv::identity {

// The text of a stored value: a non-blank JSON text trimmed; a JSON boolean as true/false; a JSON
// number in shortest form (exponent form from 1e+06 up and below 1e-04); anything else the raw
// text trimmed and stripped of surrounding double quotes. Empty or blank: `fallback`.
std::string settingString(std::string_view raw, std::string_view fallback);

// The integer of a stored value: a JSON number truncated toward zero, a JSON text holding a
// base-10 integer, or the raw text (trimmed, unquoted) parsed as one; otherwise `fallback`.
std::int64_t settingInt(std::string_view raw, std::int64_t fallback);

// The text of a secret setting (settings/secret_keys.h): settingString with an empty fallback,
// decrypted under `secret` (the token-signing secret, the key of the stored-secret cipher); a text
// that does not decrypt (a row kept in clear) is used as it is.
std::string settingSecretString(std::string_view raw, std::string_view secret);

// A number printed in shortest general form ("465", "1.5", "1e+06", "1e-05").
std::string formatSettingNumber(double value);

struct SettingRow {
  std::string key;
  std::string value;  // raw; NULL reads as empty
};

// Every row whose key starts with `prefix`, in id order. Query failures throw db::Error.
std::vector<SettingRow> settingRowsWithPrefix(db::Pool& pool, std::string_view prefix);

// The text reading (settingString) of one setting, `fallback` when there is no database, no row,
// or the read fails.
std::string readSettingString(db::Pool& pool, std::string_view key, std::string_view fallback) noexcept;

}  // namespace orv::identity
