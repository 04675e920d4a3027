#pragma once
// Numbers and dates that staff type into the admin saves (mall items, promo codes, product prices
// and the other admin bodies that carry money, a count or a limit), read strictly: the value is
// what was meant, or the save is refused 400 naming the field and nothing is stored. A value is
// never replaced by a fallback (least of all 0, which in these columns means free, unlimited or
// no cap), however it was typed.
//
//   auto price = staffWholeNumber(payload, "points_price", kNonNegativeRange);  // nullopt: absent
//   auto expires = staffTime(payload, "expires_at");   // only for a present key; nullopt: cleared

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/decimal.h"
#include "db/value.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/values.h"

namespace orv::commerce {

// HTTPError 400 "invalid value for <field>: <problem>", the refusal of every reader below.
[[noreturn]] void refuseStaffValue(std::string_view field, std::string_view problem);

// A whole number within `range`: a JSON integer, or a JSON number without a fraction that a double
// holds exactly (1e3, 1000.0). A text (even "100" or "100.0"), a boolean, a fraction (0.5), a
// number past the range or the column (1e19), a list or an object is refused.
std::int64_t staffWholeNumberValue(const Json& v, std::string_view field, IntRange range);
// The member `key` read so; nullopt when it is absent or null.
std::optional<std::int64_t> staffWholeNumber(const Json& obj, std::string_view key, IntRange range);

// An on/off column as staff type it: true or false, or the whole number 0 or 1 (as the column
// stores it and the views show it). A text ("yes", "1"), another number (2, 0.5) or a list is
// refused naming the field. staffFlag reads the member `key` so; nullopt when absent or null.
bool staffFlagValue(const Json& v, std::string_view field);
std::optional<bool> staffFlag(const Json& obj, std::string_view key);

// A switch of a form that sends words too: true or false, the whole number 0 or 1, or one of the
// words queryBoolPtr reads ("true", "yes", "on", "1", "false", "no", "off", "0", any case);
// `ifNull` for null. Any other value ("maybe", 2) is refused naming the field, never taken as
// the switch's default: a coupon meant for new users only is not opened to everyone by a typo.
bool staffSwitchValue(const Json& v, std::string_view field, bool ifNull);

// A price in yuan as staff type it into a DECIMAL(12,2) column, as a text ("30.00") or a JSON
// number (30, 30.5): sign allowed, at most two decimals that are not zero, below 10,000,000,000.
// nullopt for anything else (an exponent, a third decimal the column would round away, a value
// past the column). staffPrice reads the member `key` so (nullopt when absent or null) and
// refuses what it cannot read.
inline constexpr char kStaffPriceProblem[] =
    "must be an amount in yuan with at most two decimals, below 10000000000 (\"30.00\" or 30)";
std::optional<db::Decimal> staffPriceText(std::string_view text);
std::optional<db::Decimal> staffPrice(const Json& obj, std::string_view key);

// A word the code compares byte for byte (a stock policy, a coupon type): exactly one of `words`,
// as listed, else 400 "invalid value for <field>: must be one of a, b, c (as written)". A case,
// white space or a look-alike letter the column's collation would fold is not that word.
void requireStaffWord(std::string_view field, std::string_view value, const std::vector<std::string>& words);

// One id as staff type it: a whole number (0 for none) or its decimal digits as text; null or a
// blank text is none (nullopt). A fraction (12.7 would name 12), a text that is no number or a
// negative id is refused naming the field.
std::optional<std::int64_t> staffID(const Json& v, std::string_view field);

// A list of ids as staff type it for a column that checkout reads as a set of ids (parseIntSet),
// where an empty set means anyone or anything: the text to store (jsonStringPtrFromAny: a JSON
// list, its text, or one id), or nullopt for null and a blank text. Each id must read back as
// typed: a whole number of at least 1 (staffWholeNumberValue) or a text of its decimal digits. A
// list the reader would read as other ids or none ("[12", "u12", "1,2", "010", [12.5], [true])
// is refused naming the field.
std::optional<std::string> staffIDListText(const Json& v, std::string_view field);

// A date and time as the admin date reader takes it (timePtrFromMap: RFC 3339, or
// "YYYY-MM-DDTHH:MM" / "YYYY-MM-DD HH:MM:SS" read as UTC) for the member `key`, which the caller
// knows is present: null or a blank text clears it (nullopt); anything the reader cannot read
// ("2026-12-31", a number) is refused.
std::optional<db::Time> staffTime(const Json& obj, std::string_view key);

}  // namespace orv::commerce
