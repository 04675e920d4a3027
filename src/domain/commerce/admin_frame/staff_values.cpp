#include "domain/commerce/admin_frame/staff_values.h"

#include <cmath>

#include "domain/commerce/admin_frame/frame.h"

namespace orv::commerce {

namespace {

// The largest whole number a double holds exactly; past it a JSON number may not be what was typed.
constexpr double kExactDouble = 9007199254740992.0;  // 2^53

std::string rangeText(IntRange range) {
  if (range.min == INT64_MIN && range.max == INT64_MAX) return "must be a whole number";
  if (range.max == INT64_MAX) return "must be a whole number of at least " + std::to_string(range.min);
  return "must be a whole number from " + std::to_string(range.min) + " to " + std::to_string(range.max);
}

}  // namespace

void refuseStaffValue(std::string_view field, std::string_view problem) {
  throw HTTPError(400, "invalid value for " + std::string(field) + ": " + std::string(problem));
}

std::int64_t staffWholeNumberValue(const Json& v, std::string_view field, IntRange range) {
  std::optional<std::int64_t> n;
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) n = static_cast<std::int64_t>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    n = v.get<std::int64_t>();
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= kExactDouble) n = static_cast<std::int64_t>(d);
  }
  if (!n || !range.contains(*n)) refuseStaffValue(field, rangeText(range));
  return *n;
}

std::optional<std::int64_t> staffWholeNumber(const Json& obj, std::string_view key, IntRange range) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return staffWholeNumberValue(*it, key, range);
}

std::optional<db::Decimal> staffPriceText(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  std::string_view digits = t;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  const std::size_t dot = digits.find('.');
  std::string_view whole = digits.substr(0, dot);
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  if (whole.size() > 10) return std::nullopt;
  if (dot != std::string_view::npos) {
    for (std::size_t i = dot + 3; i < digits.size(); ++i) {
      if (digits[i] != '0') return std::nullopt;
    }
  }
  std::optional<db::Decimal> d = db::Decimal::TryParse(t);
  if (d && d->scale() > 2) d = d->WithScale(2);  // only zeros past the cents
  return d;
}

std::optional<db::Decimal> staffPrice(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return std::nullopt;
  std::optional<db::Decimal> d;
  if (it->is_number()) d = staffPriceText(it->dump());
  else if (it->is_string()) d = staffPriceText(it->get_ref<const std::string&>());
  if (!d) refuseStaffValue(key, kStaffPriceProblem);
  return d;
}

std::optional<db::Time> staffTime(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (it->is_string() && TrimSpace(it->get_ref<const std::string&>()).empty()) return std::nullopt;
  if (it->is_string()) {
    if (auto t = timePtrFromMap(obj, key)) return t;
  }
  refuseStaffValue(key, "must be a date and time: RFC 3339 (2026-12-31T23:59:59+08:00), \"YYYY-MM-DDTHH:MM\" or "
                        "\"YYYY-MM-DD HH:MM:SS\" (UTC)");
}

}  // namespace orv::commerce
