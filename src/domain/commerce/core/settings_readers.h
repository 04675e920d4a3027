#pragma once
// Readers of business settings (rows of system_settings, value a JSON column). The free
// functions decode a stored value; the Service overloads read the row of a key first. None
// fails: no row, a read error or a switched-off database gives the caller's fallback.

#include <cstdint>
#include <string>
#include <string_view>

#include "db/json_raw.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// A JSON value with a non-empty text form gives that text (a number its text form, so 1000000
// gives "1e+06"); otherwise the stored bytes trimmed and stripped of double quotes at either
// end (a stored null gives "null"); otherwise the fallback.
std::string settingStringCommerce(const db::JSONRaw& stored, std::string_view fallback);
// A JSON boolean; a JSON text "true", "yes", "on" (any case) or exactly "1" gives true and any
// other text false; anything else the fallback.
bool settingBool(const db::JSONRaw& stored, bool fallback);
// A JSON integer (null gives 0); a JSON text holding an integer; the whole trimmed text as an
// integer (+30, 007); otherwise the default.
std::int64_t settingInt(const db::JSONRaw& stored, std::int64_t fallback);

// The text of a secret setting (settings/secret_keys.h): the stored text read as
// settingStringCommerce does, decrypted with the stored-secret cipher; a text that does not
// decrypt (a row written in clear before secrets were encrypted) is used as it is. Blank: the
// fallback.
std::string settingSecretText(const db::JSONRaw& stored, std::string_view fallback);

// A stored setting as a configuration value: a key the settings table marks secret gives its
// settingSecretText ("" when blank); any other the JSON value decoded (a text sealed with the
// stored-secret cipher, as a payment plugin's secret field is stored, opened to its text, and
// sealed members inside opened), or bytes that are not JSON trimmed and stripped of double quotes
// at either end. Used where setting rows feed a plugin's configuration.
Json settingConfigValue(std::string_view key, const db::JSONRaw& stored);

// The same on the row of `key`.
std::string userOpsSettingString(const Service& s, std::string_view key, std::string_view fallback);
bool settingBool(const Service& s, std::string_view key, bool fallback);
std::int64_t settingInt(const Service& s, std::string_view key, std::int64_t fallback);
std::string settingSecretText(const Service& s, std::string_view key, std::string_view fallback);
// The stored text trimmed and stripped of double quotes at either end, as a base-10 integer;
// the fallback when blank or not an integer (null, 30.0 and true give the fallback).
std::int64_t intSetting(const Service& s, std::string_view key, std::int64_t fallback);
// The key's integer read by its rule in settings/setting_rules.h, the one its writers check: a
// JSON whole number or a text holding one, within the bounds; anything else (no row, null, a
// value outside the rule) gives the fallback.
std::int64_t ruledIntSetting(const Service& s, std::string_view key, std::int64_t fallback);
// intSetting held to the bounds businessSettingSpecs gives the key (none: unbounded).
std::int64_t boundedIntSetting(const Service& s, std::string_view key, std::int64_t fallback);

}  // namespace orv::commerce
