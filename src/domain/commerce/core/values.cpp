/*
 * Reads values whose type is not known in advance, such as decoded JSON, number texts and raw JSON
 * columns, and turns them into text, integers, cents or column contents. The functions share no
 * state, and unusable input becomes nullopt, null, an empty container or a fallback. Blank tests
 * trim with TrimSpace first, and integer texts end in ParseInt64. Two number styles exist side by
 * side: textForm goes through a double and may print an exponent, plainText writes finite numbers
 * without one. Columns are encoded either by canonicalJSONText, with sorted keys, or by Dump,
 * which keeps the container's own order.
 */
#include "domain/commerce/core/values.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <limits>
#include <vector>

#include "http/json_body.h"
#include "text/utf8.h"

namespace orv::commerce {

namespace {

// Length of the Unicode white-space character at the start of s (0 when there is none).
std::size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && c == 0xC2) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    if (d == 0x85 || d == 0xA0) return 2;  // NEL, NBSP
  }
  if (s.size() >= 3) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    unsigned char e = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
    // In UTF-8 these are U+2000 to U+200A, the line and paragraph separators U+2028 and U+2029,
    // and U+202F.
    if (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
    if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the Unicode white-space character at the end of s (0 when there is none).
std::size_t TrailingSpace(std::string_view s) {
  // Tries suffixes of one to three bytes and accepts one only when a single space fills it
  // exactly. For "a" followed by E3 80 80, the suffixes 80 and 80 80 match nothing and the third
  // try returns 3.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (LeadingSpace(tail) == n) return n;
  }
  return 0;
}

// Compact output; the replace handler turns invalid UTF-8 into U+FFFD, where the default handler
// would throw.
std::string Dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Base-10 signed 64-bit integer: optional sign, then digits only.
std::optional<std::int64_t> ParseInt64(std::string_view s) {
  // std::from_chars takes a minus sign but no plus, so the plus is removed here. The second test
  // keeps "+-5" from being read as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  // Success needs the whole text consumed: "12a" stops at the "a" and a value past 64 bits sets
  // ec, so both give nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

}  // namespace

// The result is a view into the caller's bytes, so it must not outlive them. Each pass removes one
// white-space character, which may be up to three bytes long.
std::string_view TrimSpace(std::string_view s) {
  while (std::size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (std::size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::string cutUTF8(std::string_view s, std::size_t maxBytes) { return std::string(text::utf8BytePrefix(s, maxBytes)); }

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string formatFloat(double v) {
  // NaN and the infinities leave first, because their to_chars text has no exponent for the search
  // below to find.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The exponent is read from the shortest scientific text, so it belongs to exactly the digits
  // printed. 1234567 gives "1.234567e+06", exponent 6, and is returned as it stands; 123456 gives
  // exponent 5 and is written again as "123456".
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string out(buf, sci.ptr);
  std::size_t e = out.find('e');
  int exp = std::atoi(out.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return out;  // to_chars writes at least two exponent digits, like %e
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

namespace {

std::string plainDecimal(double v) {
  if (!std::isfinite(v)) return formatFloat(v);
  // Shortest round-trip digits in fixed notation: never an exponent.
  char buf[400];
  // The largest doubles need 309 digits and the smallest well over 300 decimals, hence the large
  // buffer.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (res.ec != std::errc()) return formatFloat(v);
  return std::string(buf, res.ptr);
}

}  // namespace

std::string plainText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "";
    case Json::value_t::string:
      return v.get_ref<const std::string&>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    // Integers are printed from their own 64-bit type, not through a double, so long ids keep
    // every digit.
    case Json::value_t::number_integer:
      return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return plainDecimal(v.get<double>());
    default:
      return v.dump();  // objects and lists: their JSON text
  }
}

std::string textForm(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      // A marker for an absent value, which nullStringAny and firstString recognise and treat as
      // empty; a string that really holds this text is treated the same way there.
      return "<nil>";
    case Json::value_t::string:
      return v.get_ref<const std::string&>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Integers are converted to double as well, so digits past 2^53 are rounded:
      // 9007199254740993 prints as "9.007199254740992e+15".
      return formatFloat(v.get<double>());
    default:
      return Dump(v);
  }
}

std::optional<std::string> stringFromAny(std::string_view v) {
  std::string_view t = TrimSpace(v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> stringFromAny(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return stringFromAny(std::string_view(v.get_ref<const std::string&>()));
}

std::optional<std::string> stringFromAny(const JSONNumber& v) { return stringFromAny(std::string_view(v.text)); }

std::optional<std::int64_t> int64FromAny(double v) {
  // NaN has to be stopped here: both range comparisons below are false for it, and converting it
  // to an integer is undefined.
  if (!std::isfinite(v)) return std::nullopt;
  double t = std::trunc(v);
  // -2^63 is representable; 2^63 is the first double out of range.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

std::optional<std::int64_t> int64FromAny(std::string_view v) { return ParseInt64(TrimSpace(v)); }

// No trimming here, so " 5" gives nullopt, as does "12.50", where parsing stops at the dot.
std::optional<std::int64_t> int64FromAny(const JSONNumber& v) { return ParseInt64(v.text); }

std::optional<std::int64_t> int64FromAny(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return v.get<std::int64_t>();
    case Json::value_t::number_unsigned:
      // Goes to the integer template in the header, which refuses values above INT64_MAX; a plain
      // conversion would turn 2^63 into a negative number.
      return int64FromAny(v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return int64FromAny(v.get<double>());
    case Json::value_t::string:
      // A text must be a whole integer: the string "15.7" gives nullopt, while the number 15.7 is
      // truncated to 15.
      return int64FromAny(std::string_view(v.get_ref<const std::string&>()));
    default:
      return std::nullopt;
  }
}

// A value that reads as 0 stays 0; the fallback covers input that yields no integer, such as true
// or "12px".
std::int64_t intValueAny(const Json& v, std::int64_t fallback) { return int64FromAny(v).value_or(fallback); }

std::optional<std::int64_t> remoteObjectID(const Json& v) {
  std::optional<std::int64_t> id;
  switch (v.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::string:
      // These kinds are read exactly by int64FromAny. Floats need their own branch, since
      // int64FromAny would cut 15.7 to 15 and name a different object.
      id = int64FromAny(v);
      break;
    case Json::value_t::number_float: {
      // Beyond 2^53 a double no longer tells neighbouring whole numbers apart.
      const double d = v.get<double>();
      if (std::isfinite(d) && d == std::trunc(d) && d > 0 && d <= 9007199254740992.0) id = static_cast<std::int64_t>(d);
      break;
    }
    default:
      break;
  }
  // Applies to all branches, so the text "-7" and the number 0 are refused alike.
  if (!id || *id <= 0) return std::nullopt;
  return id;
}

bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return v.get<double>() != 0;
    case Json::value_t::string: {
      std::string t = ToLowerASCII(TrimSpace(v.get_ref<const std::string&>()));
      // Texts are matched against these words, not read as numbers: the string "2" is false
      // although the number 2 is true.
      return t == "1" || t == "true" || t == "yes" || t == "on" || t == "required";
    }
    default:
      return false;
  }
}

std::optional<std::string> nullStringAny(const Json& v) {
  // Numbers take the textForm style, so Json 1000000 becomes "1e+06"; false becomes the text
  // "false", not nullopt.
  std::string t(TrimSpace(textForm(v)));
  if (t.empty() || t == "<nil>") return std::nullopt;
  return t;
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!TrimSpace(t).empty()) return std::string(t);
  }
  return "";
}

Json firstNonNil(std::initializer_list<Json> values) {
  for (const Json& v : values) {
    // Null alone is skipped: false, 0 and an empty string all count as found.
    if (!v.is_null()) return v;
  }
  return nullptr;
}

std::string defaultString(std::string_view value, std::string_view fallback) {
  return std::string(TrimSpace(value).empty() ? fallback : value);
}

std::string valueOrDefault(const std::optional<std::string>& value, std::string_view fallback) {
  if (value && !TrimSpace(*value).empty()) return *value;
  return std::string(fallback);
}

std::optional<std::string> stringPtr(std::string_view text) {
  if (TrimSpace(text).empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> trimPtr(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = TrimSpace(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Rounding absorbs binary error: 0.29 * 100 is 28.999999999999996, which a plain cast would cut to
// 28 but llround makes 29.
std::int64_t yuanToCents(double amount) { return static_cast<std::int64_t>(std::llround(amount * 100)); }

std::string centsYuanText(std::int64_t cents) {
  const bool negative = cents < 0;
  // Unsigned, so the most negative value has a magnitude too.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  // The sign is written separately because the whole part may be 0: -5 cents has magnitude 5,
  // whole part 0 and fraction 5, giving "-0.05".
  const std::uint64_t fraction = magnitude % 100;
  return std::string(negative ? "-" : "") + std::to_string(magnitude / 100) + (fraction < 10 ? ".0" : ".") +
         std::to_string(fraction);
}

std::optional<std::int64_t> parseMemoryMB(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string lower = ToLowerASCII(TrimSpace(*text));
  if (lower.empty()) return std::nullopt;
  std::string number;
  // Text before the first digit or dot is skipped, and the run ends at the next other character,
  // so "ram 2gb x4" yields "2".
  for (char c : lower) {
    if ((c >= '0' && c <= '9') || c == '.') {
      number += c;
    } else if (!number.empty()) {
      break;
    }
  }
  if (number.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The collected run may not be a number: "1.2.3" parses only up to its second dot, and a lone
  // "." not at all.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  // The unit is looked for in the whole lower-cased text, not just after the number: "1.5GB" is
  // 1.5 * 1024 = 1536.
  if (lower.find('g') != std::string::npos) value *= 1024;
  return static_cast<std::int64_t>(std::llround(value));
}

Json asSlice(const Json& v) { return v.is_array() ? v : Json::array(); }

Json cloneMap(const Json& v) { return v.is_object() ? v : Json::object(); }

Json mergeMapsAny(const Json& base, const Json& extra) {
  Json out = cloneMap(base);
  if (extra.is_object()) {
    // Replaces whole members without merging nested objects: {"a":{"x":1}} with {"a":{"y":2}}
    // gives {"a":{"y":2}}.
    for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
  }
  return out;
}

Json jsonMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // A missing key and a member holding null look the same to the caller.
  return it == object.end() ? Json(nullptr) : *it;
}

Json extractPayload(const Json& body) {
  if (body.is_object()) {
    auto it = body.find("data");
    // A "data" member that is a list, a text or null does not count as a wrapper, and the whole
    // body is returned with it.
    if (it != body.end() && it->is_object()) return *it;
    return body;
  }
  if (body.is_null()) return Json::object();
  return body;
}

Json pluginConfigFields(const Json& schema) {
  if (schema.is_object()) {
    auto it = schema.find("fields");
    if (it != schema.end()) return *it;
  }
  return Json::array();
}

bool errorsIsRecordNotFound(const std::exception_ptr& err) {
  if (!err) return false;
  try {
    std::rethrow_exception(err);
  } catch (const RecordNotFoundError&) {
    return true;
  } catch (const std::nested_exception& n) {
    // Errors thrown with std::throw_with_nested are unwrapped one level per call. The recursion
    // ends when nested_ptr is null, which the check at the top answers with false.
    return errorsIsRecordNotFound(n.nested_ptr());
  } catch (...) {
  }
  return false;
}

Json jsonAnyValue(const db::JSONRaw& raw) {
  if (raw.empty()) return nullptr;
  Json v = http::ParseJSONOrDiscarded<Json>(raw.bytes());
  if (v.is_discarded()) return nullptr;
  return v;
}

std::optional<Json> jsonObject(const db::JSONRaw& raw) {
  Json v = jsonAnyValue(raw);
  // jsonAnyValue gives null for empty and invalid columns, so this one test covers those, a stored
  // null and every other kind.
  if (!v.is_object()) return std::nullopt;
  return v;
}

Json jsonList(const db::JSONRaw& raw) {
  if (raw.empty()) return Json::array();
  // Parsed here and not through jsonAnyValue, which would give null for invalid text too; here
  // null must mean the stored text null.
  Json v = http::ParseJSONOrDiscarded<Json>(raw.bytes());
  if (v.is_null()) return nullptr;  // the stored text null
  if (!v.is_array()) return Json::array();
  return v;
}

namespace {

// A number as the canonical text writes it: the shortest decimal that reads back to the same
// double, plain from 1e-6 up to 1e21, else in exponent form ("1e-7", "1e+21"); nullopt for NaN
// and infinities, which JSON cannot hold.
std::optional<std::string> CanonicalFloat(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  const double a = std::fabs(v);
  char buf[400];
  // Zero is excluded because it is below 1e-6 and would otherwise be written as "0e+00".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // to_chars pads the exponent to two digits. Only a single-digit negative exponent is affected:
    // this branch's positive exponents start at 21, and "1e-100" has no padding.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string out(buf, res.ptr);
    // "1e-07" -> "1e-7": a negative exponent loses its padding zero.
    if (auto e = out.find("e-0"); e != std::string::npos && out.size() == e + 4) out.erase(e + 2, 1);
    return out;
  }
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// A string (or key) as a JSON string, with <, > and & escaped so the text is safe inside HTML.
void AppendCanonicalString(std::string& out, const std::string& s) {
  const std::string quoted = Dump(Json(s));
  for (char c : quoted) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
}

// Writes the value depth first and returns false at the first part JSON cannot hold. By then `out`
// may have a partial text, so the caller must discard it: one NaN deep in a list makes the whole
// value unencodable.
bool AppendCanonical(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return true;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return true;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return true;
    case Json::value_t::number_float: {
      auto text = CanonicalFloat(v.get<double>());
      if (!text) return false;
      out += *text;
      return true;
    }
    case Json::value_t::string:
      AppendCanonicalString(out, v.get_ref<const std::string&>());
      return true;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (!AppendCanonical(out, item)) return false;
      }
      out += ']';
      return true;
    }
    case Json::value_t::object: {
      // Members are sorted with their values: looking each key up again would scan the object
      // once per member.
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(v.size());
      // The pointers refer into `v`, which stays unchanged while they are used, so no key or
      // subtree is copied.
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      // std::string compares as unsigned bytes, so the order does not depend on locale or
      // insertion: {"b":1,"a":2} is written as {"a":2,"b":1}.
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (const auto& [k, member] : members) {
        if (!first) out += ',';
        first = false;
        AppendCanonicalString(out, *k);
        out += ':';
        if (!AppendCanonical(out, *member)) return false;
      }
      out += '}';
      return true;
    }
    // Discarded and binary values have no canonical text.
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> canonicalJSONText(const Json& v) {
  std::string out;
  if (!AppendCanonical(out, v)) return std::nullopt;
  return out;
}

db::JSONRaw jsonRawFromAny(const Json& v) {
  if (v.is_null() || v.is_discarded()) return db::JSONRaw();
  auto text = canonicalJSONText(v);
  // A value without a canonical text is stored as an empty column, the same as null.
  return text ? db::JSONRaw(std::move(*text)) : db::JSONRaw();
}

db::JSONRaw jsonRawFromMap(const std::optional<Json>& obj) {
  if (!obj || obj->is_null()) return db::JSONRaw();
  return db::JSONRaw(Dump(*obj));
}

Json parseJSONMap(const Json& v) {
  if (v.is_object()) return v;
  if (v.is_string()) {
    Json parsed = http::ParseJSONOrDiscarded<Json>(v.get_ref<const std::string&>());
    // One level of text is decoded, and a text holding a valid list or number still ends as the
    // empty object.
    if (parsed.is_object()) return parsed;
  }
  return Json::object();
}

std::optional<Json> mapFromJSON(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (v.is_object()) return v;
  // Texts are not decoded here, unlike in parseJSONMap: a string holding {"a":1} gives an empty
  // object.
  return Json::object();
}

}  // namespace orv::commerce
