#include "domain/identity/settings_reader.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "domain/identity/pii.h"
#include "domain/identity/validation.h"
#include "http/json_body.h"

namespace orv::identity {

namespace {

std::string_view StripQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Base-10 with an optional sign, nothing else; false on overflow.
bool ParseInt(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return false;
    out = magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  } else {
    if (magnitude > kMax) return false;
    out = static_cast<std::int64_t>(magnitude);
  }
  return true;
}

double NumberOf(const nlohmann::json& j) {
  if (j.is_number_unsigned()) return static_cast<double>(j.get<std::uint64_t>());
  if (j.is_number_integer()) return static_cast<double>(j.get<std::int64_t>());
  return j.get<double>();
}

}  // namespace

std::string formatSettingNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  // Shortest round-trip digits, laid out like the general format with shortest precision:
  // exponent form when the decimal exponent is below -4 or at least 6.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  auto e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char ch : mant) {
    if (ch != '.') digits.push_back(ch);
  }
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  std::string out;
  if (exp < 0) {
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(exp) + 1) + "." + digits.substr(static_cast<std::size_t>(exp) + 1);
  }
  return sign + out;
}

std::string settingString(std::string_view raw, std::string_view fallback) {
  if (raw.empty()) return std::string(fallback);
  nlohmann::json j = http::ParseJSONOrDiscarded<nlohmann::json>(raw);
  if (!j.is_discarded()) {
    if (j.is_string()) {
      std::string t = trimSpace(j.get_ref<const std::string&>());
      if (!t.empty()) return t;
    } else if (j.is_boolean()) {
      return j.get<bool>() ? "true" : "false";
    } else if (j.is_number()) {
      return trimSpace(formatSettingNumber(NumberOf(j)));
    }
  }
  // Not JSON, null, an object or list, or a blank text: the stored text itself. A value that is
  // blank once unquoted (an empty JSON text) counts as not set.
  std::string text = trimSpace(raw);
  std::string unquoted = trimSpace(StripQuotes(text));
  if (unquoted.empty()) return std::string(fallback);
  return unquoted;
}

std::int64_t settingInt(std::string_view raw, std::int64_t fallback) {
  if (raw.empty()) return fallback;
  nlohmann::json j = http::ParseJSONOrDiscarded<nlohmann::json>(raw);
  if (!j.is_discarded()) {
    if (j.is_number_integer()) {
      if (j.is_number_unsigned()) {
        auto u = j.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
      } else {
        return j.get<std::int64_t>();
      }
    } else if (j.is_number_float()) {
      double d = std::trunc(j.get<double>());
      if (d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) return static_cast<std::int64_t>(d);
    } else if (j.is_string()) {
      std::int64_t n = 0;
      if (ParseInt(trimSpace(j.get_ref<const std::string&>()), n)) return n;
    }
  }
  std::int64_t n = 0;
  if (ParseInt(StripQuotes(trimSpace(raw)), n)) return n;
  return fallback;
}

std::vector<SettingRow> settingRowsWithPrefix(db::Pool& pool, std::string_view prefix) {
  // LIKE wildcards in the prefix are escaped so it matches literally.
  std::string pattern;
  for (char ch : prefix) {
    if (ch == '%' || ch == '_' || ch == '\\') pattern.push_back('\\');
    pattern.push_back(ch);
  }
  pattern.push_back('%');
  db::Rows rows = pool.Query("SELECT `key`, `value` FROM system_settings WHERE `key` LIKE ? ORDER BY id", {pattern});
  std::vector<SettingRow> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    out.push_back({row.Get<std::string>(0), row.GetOpt<std::string>(1).value_or("")});
  }
  return out;
}

std::string readSettingString(db::Pool& pool, std::string_view key, std::string_view fallback) noexcept {
  try {
    if (!pool) return std::string(fallback);
    auto row = pool.QueryRow("SELECT `value` FROM system_settings WHERE `key` = ? ORDER BY id LIMIT 1", {key});
    if (!row) return std::string(fallback);
    return settingString(row->GetOpt<std::string>(0).value_or(""), fallback);
  } catch (...) {
    return std::string(fallback);
  }
}

std::string settingSecretString(std::string_view raw, std::string_view secret) {
  std::string value = settingString(raw, "");
  if (value.empty()) return value;
  try {
    return decryptSecret(value, secret);
  } catch (const DecryptError&) {
    return value;  // kept in clear
  }
}

}  // namespace orv::identity
