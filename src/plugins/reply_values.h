#pragma once
// How a plugin's reply is read by what its values mean, not by how its JSON encoder spelled them:
// Python's and PHP's encoders write the whole number 1000 as 1000.0, and many plugins send
// numbers as texts. Every reader of a plugin's reply that wants a whole number or an id uses these.

#include <cstdint>
#include <optional>
#include <string>

#include "plugins/manifest.h"

namespace orv::plugins {

// 1000, 1000.0, 1e3, "1000", " 1000 " and "1000.00" are 1000; -5 and "-5" are -5. A fraction
// (1000.5, "1000.5"), a number past what a double holds exactly (beyond 2^53 when written with a
// fraction point or an exponent) or past 64 bits, any other text, a boolean, a list, an object or
// null: nullopt. Never rounded or truncated.
std::optional<std::int64_t> WholeNumber(const Json& v);

// An identifier as text: a text as it stands; a whole number (WholeNumber) as its decimal
// digits, so 12345 and 12345.0 are "12345". A fraction, a boolean, a list or an object: nullopt;
// null: "".
std::optional<std::string> IdentifierText(const Json& v);

}  // namespace orv::plugins
