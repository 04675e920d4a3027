#pragma once
// Coercions of loosely typed values (request bodies and JSON columns decoded into Json, upstream
// replies, typed integers) and the JSON column helpers shared by every commerce area. None of
// them fails: an unusable input gives the documented empty, absent or fallback result.
//
// A number held in a Json counts as a JSON number, that is a 64-bit float, whatever nlohmann kept
// it as: its text form is the shortest decimal, in exponent form from 1e+06 up and below 1e-04
// (textForm(Json(1000000)) == "1e+06"). Typed integers print their digits (textForm(1000000) ==
// "1000000"). An absent value (Json null) prints as "<nil>", which the helpers treat as empty.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "db/decimal.h"
#include "db/json_raw.h"
#include "db/record_json.h"
#include "domain/commerce/core/errors.h"

namespace orv::commerce {

// A JSON number kept as its text (for example "12.50" as an upstream sent it).
struct JSONNumber {
  std::string text;
};

// A lookup found no row. Thrown by helpers that report a missing row as an error.
class RecordNotFoundError : public std::runtime_error {
 public:
  RecordNotFoundError() : std::runtime_error("record not found") {}
};

// White space removed at both ends: ASCII and Unicode white space (like Go's strings.TrimSpace).
std::string_view TrimSpace(std::string_view s);
// ASCII letters lower-cased; other bytes unchanged.
std::string ToLowerASCII(std::string_view s);
// At most `maxBytes` bytes of `s`, never ending inside a multi-byte UTF-8 character.
std::string cutUTF8(std::string_view s, std::size_t maxBytes);
// The text trimmed and cut to `maxBytes` (the usual shape of an upstream reply in a message).
inline std::string trimmedSnippet(std::string_view s, std::size_t maxBytes = 200) {
  return cutUTF8(TrimSpace(s), maxBytes);
}

// ---- text form ----

// Shortest decimal that reads back to v; exponent form ("1.234567e+06", "1e-05") when the
// decimal exponent is below -4 or at least 6.
std::string formatFloat(double v);
std::string textForm(const Json& v);
// The plain text form used for upstream forms, signatures and messages: texts as they are,
// integral numbers in plain digits (1000000, never 1e+06), other numbers in shortest fixed form,
// booleans "true"/"false", null and missing as "", objects and lists as their JSON text.
std::string plainText(const Json& v);
inline std::string textForm(const JSONNumber& v) { return v.text; }
inline std::string textForm(std::string_view v) { return std::string(v); }
inline std::string textForm(const std::string& v) { return v; }
inline std::string textForm(const char* v) { return v; }
inline std::string textForm(double v) { return formatFloat(v); }
inline std::string textForm(float v) { return formatFloat(static_cast<double>(v)); }
template <std::integral T>
std::string textForm(T v) {
  if constexpr (std::same_as<T, bool>) {
    return v ? "true" : "false";
  } else {
    return std::to_string(v);
  }
}
inline std::string textForm(const db::Decimal& v) { return v.String(); }

// ---- value coercions ----

// A text, trimmed, when not empty; a JSON number kept as text likewise. Numbers, booleans and
// everything else: nullopt.
std::optional<std::string> stringFromAny(const Json& v);
std::optional<std::string> stringFromAny(const JSONNumber& v);
std::optional<std::string> stringFromAny(std::string_view v);
inline std::optional<std::string> stringFromAny(const std::string& v) { return stringFromAny(std::string_view(v)); }
inline std::optional<std::string> stringFromAny(const char* v) { return stringFromAny(std::string_view(v)); }

// Integers as they are (unsigned above INT64_MAX: nullopt); JSON numbers truncated toward zero;
// texts trimmed and parsed as base-10 integers (sign allowed, nothing else); a JSON number kept
// as text parsed untrimmed. Booleans, 32-bit floats, lists, objects and null: nullopt.
std::optional<std::int64_t> int64FromAny(const Json& v);
std::optional<std::int64_t> int64FromAny(const JSONNumber& v);
std::optional<std::int64_t> int64FromAny(std::string_view v);
inline std::optional<std::int64_t> int64FromAny(const std::string& v) { return int64FromAny(std::string_view(v)); }
inline std::optional<std::int64_t> int64FromAny(const char* v) { return int64FromAny(std::string_view(v)); }
std::optional<std::int64_t> int64FromAny(double v);
inline std::optional<std::int64_t> int64FromAny(float) { return std::nullopt; }
inline std::optional<std::int64_t> int64FromAny(bool) { return std::nullopt; }
template <std::integral T>
  requires(!std::same_as<T, bool>)
std::optional<std::int64_t> int64FromAny(T v) {
  if constexpr (std::unsigned_integral<T> && sizeof(T) >= sizeof(std::int64_t)) {
    if (v > static_cast<T>(INT64_MAX)) return std::nullopt;
  }
  return static_cast<std::int64_t>(v);
}

// int64FromAny when it succeeds, else the fallback.
std::int64_t intValueAny(const Json& v, std::int64_t fallback);

// The id of a remote object (a server, host, disk, invoice, task) as an upstream answer names it:
// a whole JSON number or a text of decimal digits, above zero, held exactly (a JSON number with a
// fraction point at most 2^53). A fraction (15.7, "15.7"), a sign below zero, a number past what
// can be held exactly (1e30), any other text, a boolean, a list or an object identifies nothing:
// nullopt. Never truncated, so an answer is never read as naming another object.
std::optional<std::int64_t> remoteObjectID(const Json& v);

// A boolean as it is; a number: not zero; a text, trimmed and lower-cased: "1", "true", "yes",
// "on" or "required". Anything else false. truthyAny is the same rule.
bool truthy(const Json& v);
inline bool truthyAny(const Json& v) { return truthy(v); }

// The trimmed text form, or nullopt (SQL NULL) when it is empty or "<nil>".
std::optional<std::string> nullStringAny(const Json& v);

// The first value whose trimmed text form is neither empty nor "<nil>", trimmed; "" when none.
template <class... T>
std::string firstString(const T&... values) {
  std::string out;
  auto take = [&](const auto& v) {
    if (!out.empty()) return;
    std::string t(TrimSpace(textForm(v)));
    if (!t.empty() && t != "<nil>") out = std::move(t);
  };
  (take(values), ...);
  return out;
}

// The first text that is not blank after trimming, untrimmed; "" when none.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
// The first value that is not null; null when none.
Json firstNonNil(std::initializer_list<Json> values);
// The value (untrimmed) unless it is blank, else the fallback.
std::string defaultString(std::string_view value, std::string_view fallback);
// The text (untrimmed) when present and not blank, else the fallback.
std::string valueOrDefault(const std::optional<std::string>& value, std::string_view fallback);
// nullopt when blank, else the text untrimmed.
std::optional<std::string> stringPtr(std::string_view text);
// nullopt when absent or blank, else the trimmed text.
std::optional<std::string> trimPtr(const std::optional<std::string>& text);

inline std::int64_t maxInt(std::int64_t a, std::int64_t b) { return a > b ? a : b; }
// Rates are basis points: 10,000 is 100 %.
inline constexpr std::int64_t kFullRateBps = 10000;
// amount x rate / 10,000 (a rate in basis points) with the fraction dropped, without overflow on the way.
inline std::int64_t applyBasisPoints(std::int64_t amount, std::int64_t rateBps) {
  return static_cast<std::int64_t>(static_cast<__int128>(amount) * rateBps / kFullRateBps);
}

// The values an integer column may be saved with; the admin saves answer 400 outside it.
struct IntRange {
  std::int64_t min = INT64_MIN;
  std::int64_t max = INT64_MAX;
  constexpr bool contains(std::int64_t v) const { return v >= min && v <= max; }
};
inline constexpr IntRange kRateBpsRange{0, kFullRateBps};
inline constexpr IntRange kNonNegativeRange{0, INT64_MAX};
inline std::int64_t minInt(std::int64_t a, std::int64_t b) { return a < b ? a : b; }
// a + b held to the int64 range instead of wrapping (a limit made of a base and a stored extra).
inline std::int64_t addCapped(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// amount x 100 rounded half away from zero. The decimal form is exact.
std::int64_t yuanToCents(double amount);
// Cents as yuan with two decimals ("12.50", "-0.05"), from the integer alone.
std::string centsYuanText(std::int64_t cents);
inline std::int64_t yuanToCents(const db::Decimal& amount) { return amount.Cents(); }

// Whole megabytes of a memory text: the first run of digits and dots, x 1024 when the text holds
// a "g" anywhere, rounded half away from zero ("2GB" 2048, "512 MB" 512, "0.5" 1); nullopt when
// absent, blank, without digits or not a number.
std::optional<std::int64_t> parseMemoryMB(const std::optional<std::string>& text);

// A list as it is; anything else an empty list. valuesFromAny is the same rule.
Json asSlice(const Json& v);
inline Json valuesFromAny(const Json& v) { return asSlice(v); }
// A shallow copy of an object; anything else a new empty object.
Json cloneMap(const Json& v);
// Every entry of base, then of extra (extra wins); non-objects count as empty.
Json mergeMapsAny(const Json& base, const Json& extra);
// body["data"] when it is an object, else the body; null gives an empty object.
Json extractPayload(const Json& body);
// object[key] when the value is an object holding the key, else null.
Json jsonMember(const Json& object, std::string_view key);
// schema["fields"] when the key exists (whatever it holds), else an empty list.
Json pluginConfigFields(const Json& schema);
// True when the error is, or wraps, a RecordNotFoundError.
bool errorsIsRecordNotFound(const std::exception_ptr& err);

// ---- JSON columns ----

// The decoded value; null when empty or not valid JSON.
Json jsonAnyValue(const db::JSONRaw& raw);
// The decoded object; nullopt when empty, invalid, null or not an object. jsonMap is the same.
std::optional<Json> jsonObject(const db::JSONRaw& raw);
inline std::optional<Json> jsonMap(const db::JSONRaw& raw) { return jsonObject(raw); }
// The decoded list; [] when empty, invalid or not a list; null for the stored text null.
Json jsonList(const db::JSONRaw& raw);
// The canonical JSON text of a value: compact, object keys in ascending byte order at every
// depth, integers in their digits, other numbers in the shortest form that reads back to the same
// double (plain from 1e-6 up to 1e21: 1000.0 is "1000", 1e-7 "1e-7"), and <, > and & in strings
// as \u003c, \u003e and \u0026. nullopt when the value holds NaN or an infinity.
std::optional<std::string> canonicalJSONText(const Json& v);
// The canonical JSON text of a value; empty (NULL) for null and for a value it cannot encode.
db::JSONRaw jsonRawFromAny(const Json& v);
// A record as its JSON object (keys of the record's JSON form).
template <db::Record T>
db::JSONRaw jsonRawFromAny(const T& rec) {
  return db::JSONRaw(db::ToJSON(rec).dump());
}
// An absent record encodes as the text null, which is stored as that text.
template <db::Record T>
db::JSONRaw jsonRawFromAny(const std::optional<T>& rec) {
  return rec ? jsonRawFromAny(*rec) : db::JSONRaw("null");
}
// The JSON text of an object; empty when absent or null.
db::JSONRaw jsonRawFromMap(const std::optional<Json>& obj);
// Never absent: an object as it is; a text decoded as a JSON object; anything else, or a failed
// decoding, a new empty object.
Json parseJSONMap(const Json& v);
// The value as an object: an object as it is, null gives nullopt, anything else {}.
std::optional<Json> mapFromJSON(const Json& v);
// A record as the object of its JSON keys.
template <db::Record T>
std::optional<Json> mapFromJSON(const T& rec) {
  return db::ToJSON(rec);
}

}  // namespace orv::commerce
