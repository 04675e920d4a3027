/*
 * Turns one JSON value into a signed 64-bit whole number or an identifier text, giving nullopt
 * instead of an exception when the value does not fit. WholeNumber chooses a route by JSON type
 * and hands texts to WholeText, which checks every character before it converts. IdentifierText
 * uses WholeNumber for numbers only, so a text id passes unchanged.
 */
#include "plugins/reply_values.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace orv::plugins {
namespace {

// Above 2^53 neighbouring whole numbers share a double (2^53 + 1 reads as 2^53), so a larger value
// may not be the one sent.
constexpr double kExactDoubleLimit = 9007199254740992.0;  // 2^53

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// "1000", "-7", "1000.00": an optional sign, digits, and an optional fraction of zeros only.
std::optional<std::int64_t> WholeText(std::string_view s) {
  s = Trim(s);
  const std::size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  if (dot != std::string_view::npos) {
    const std::string_view fraction = s.substr(dot + 1);
    // "5." is refused here; ".0" is refused below for having no digits.
    if (fraction.empty()) return std::nullopt;
    for (char c : fraction) {
      if (c != '0') return std::nullopt;
    }
  }
  // from_chars takes a leading minus but no plus.
  if (!whole.empty() && whole.front() == '+') whole.remove_prefix(1);
  const std::string_view digits = !whole.empty() && whole.front() == '-' ? whole.substr(1) : whole;
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), out);
  // Overflow shows up in ec: "9223372036854775808" gives nullopt.
  if (ec != std::errc() || end != whole.data() + whole.size()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::int64_t> WholeNumber(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
      return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      // A larger value would turn negative in the cast.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > kExactDoubleLimit) return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    case Json::value_t::string:
      return WholeText(v.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

std::optional<std::string> IdentifierText(const Json& v) {
  if (v.is_null()) return std::string();
  // Neither trimmed nor normalised: "007" stays "007".
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_number()) return std::nullopt;
  const auto n = WholeNumber(v);
  if (!n) return std::nullopt;
  return std::to_string(*n);
}

}  // namespace orv::plugins
