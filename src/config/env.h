#pragma once
// Reading the process environment: the .env merge and one reader per field type.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/duration.h"

namespace orv::config {

// Merges the KEY=VALUE lines of `path` into the process environment; a key already present in the
// environment (even if empty) is left alone. Syntax: one assignment per line (a line ends at LF,
// CR LF or a lone CR), optional "export " prefix, blanks around '=', blank lines and lines starting
// with '#' skipped, an unquoted value is trimmed and ends at a '#' that follows white space; a value in matching single quotes is literal, one in double quotes
// understands \n \r \t \" \\. A missing file changes nothing. A file that is there but cannot be
// read, or has a line that does not parse, throws ConfigError naming the file (and the line) and
// changes nothing: a start on defaults beside a broken file would go unnoticed.
void LoadDotEnv(const std::string& path = ".env");

// The trimmed value of `key`, or `fallback` when the key is unset or blank.
std::string envString(const char* key, const std::string& fallback);
// The readers below give `fallback` when the key is unset or blank, and throw ConfigError naming
// the key and its value when the value cannot be read: a setting is never silently replaced by
// its default.
// The trimmed value as 1/t/T/TRUE/true/True or 0/f/F/FALSE/false/False.
bool envBool(const char* key, bool fallback);
// The boolean spellings envBool accepts: 1/t/T/TRUE/true/True or 0/f/F/FALSE/false/False, else none.
std::optional<bool> parseBool(std::string_view s);
// The trimmed value as a decimal integer with optional sign, within int64.
int64_t envInt(const char* key, int64_t fallback);
// The trimmed value as ReadDurationSetting reads it ("30s", "1m30s", "250ms", or whole seconds).
Duration envDuration(const char* key, Duration fallback);
// envDuration for a wait that must be positive: zero or below is refused naming the key too.
Duration envPositiveDuration(const char* key, Duration fallback);

// Splits at every comma, trims each piece and drops empty ones; order and duplicates are kept.
std::vector<std::string> splitCSV(std::string_view value);

// The MySQL DSN built from DB_HOST, DB_PORT, DB_USER, DB_NAME (trimmed, with defaults
// 127.0.0.1, 3306, root, vexa) and DB_PASSWORD (as set, untrimmed, empty when unset).
std::string mysqlDSNFromEnv();
// "host:port" from REDIS_HOST/REDIS_PORT, or `fallback` when both are blank or unset. A blank one
// becomes 127.0.0.1 or 6379; a non-blank one is used exactly as set.
std::string redisAddrFromEnv(const std::string& fallback);

// A setting's value as a start-up message may show it: the value itself, or a note in its place
// when it holds a line break or another control character (a value read past a line end may hold
// the rest of its file, secrets included).
std::string ValueForMessage(std::string_view value);
// "KEY=value" for a message, or the key with that note when the value may not be shown.
std::string SettingForMessage(std::string_view key, std::string_view value);

// "host:port", with an IPv6 host (one containing ':') in square brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace orv::config
