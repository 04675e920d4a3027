/*
 * Reads JSON values typed by staff into numbers, flags, prices, ids and times, or throws a 400
 * that names the field. The readers that take an object treat a non-object, an absent key and a
 * null alike as nullopt, and hand a present value to a strict check. Whole numbers, flags and
 * numeric ids share one integer check, whose error some callers catch to give their own wording.
 * Nothing here touches the database or keeps state between calls.
 */
#include "domain/commerce/admin_frame/staff_values.h"

#include <charconv>
#include <cmath>

#include "domain/commerce/admin_frame/frame.h"
#include "http/json_body.h"

namespace orv::commerce {

namespace {

// The largest whole number a double holds exactly; past it a JSON number may not be what was typed.
constexpr double kExactDouble = 9007199254740992.0;  // 2^53

// The wording drops a bound that sits at the 64-bit limit: {0, INT64_MAX} gives "of at least 0",
// while {0, 1} gives "from 0 to 1".
std::string rangeText(IntRange range) {
  if (range.min == INT64_MIN && range.max == INT64_MAX) return "must be a whole number";
  if (range.max == INT64_MAX) return "must be a whole number of at least " + std::to_string(range.min);
  return "must be a whole number from " + std::to_string(range.min) + " to " + std::to_string(range.max);
}

}  // namespace

void refuseStaffValue(std::string_view field, std::string_view problem) {
  throw HTTPError(400, "invalid value for " + std::string(field) + ": " + std::string(problem));
}

// A value that fits no branch, or fails a branch's test, leaves `n` empty, so the wrong kind and
// the wrong range end in the same refusal.
std::int64_t staffWholeNumberValue(const Json& v, std::string_view field, IntRange range) {
  std::optional<std::int64_t> n;
  // Unsigned comes first because is_number_integer() is true for unsigned values too, and reading
  // one above INT64_MAX as signed would wrap to a negative number.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) n = static_cast<std::int64_t>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    n = v.get<std::int64_t>();
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // 1000.0 passes as 1000; 0.5 fails the trunc test and 1e19 the size test. The bound also keeps
    // the cast within the 64-bit range, outside which it is undefined.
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

bool staffFlagValue(const Json& v, std::string_view field) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) {
    // The range error is swallowed so that 2 or 0.5 falls through to the flag wording below
    // instead of "from 0 to 1".
    try {
      return staffWholeNumberValue(v, field, IntRange{0, 1}) == 1;
    } catch (const HTTPError&) {
    }
  }
  refuseStaffValue(field, "must be true or false (or 1 or 0)");
}

std::optional<bool> staffFlag(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return staffFlagValue(*it, key);
}

bool staffSwitchValue(const Json& v, std::string_view field, bool ifNull) {
  if (v.is_null()) return ifNull;
  if (v.is_string()) {
    // A blank text and "all" read as absent in queryBoolPtr, so they are refused here; only a JSON
    // null takes `ifNull`.
    if (auto b = queryBoolPtr(v.get_ref<const std::string&>())) return *b;
    refuseStaffValue(field, "must be true or false (or 1 or 0)");
  }
  return staffFlagValue(v, field);
}

// The sign and leading zeros are set aside only for the digit checks; the parser still gets the
// whole trimmed text.
std::optional<db::Decimal> staffPriceText(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  std::string_view digits = t;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  const std::size_t dot = digits.find('.');
  std::string_view whole = digits.substr(0, dot);
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  // Ten digits reach at most 9999999999, which keeps the amount below the column's limit;
  // "00000000012" counts as two digits.
  if (whole.size() > 10) return std::nullopt;
  if (dot != std::string_view::npos) {
    // Starts at the third decimal: "30.500" passes and is cut to 30.50 below, while "30.005" stops
    // at its 5.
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
  // The number is checked through its JSON text, so 30.5 follows the same rules as "30.5". A
  // boolean, list or object leaves `d` empty and is refused.
  if (it->is_number()) d = staffPriceText(it->dump());
  else if (it->is_string()) d = staffPriceText(it->get_ref<const std::string&>());
  if (!d) refuseStaffValue(key, kStaffPriceProblem);
  return d;
}

void requireStaffWord(std::string_view field, std::string_view value, const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    if (w == value) return;
  }
  std::string listed;
  for (const std::string& w : words) listed += (listed.empty() ? "" : ", ") + w;
  refuseStaffValue(field, "must be one of " + listed + " (as written)");
}

namespace {

// An id as a text element of a stored list: decimal digits without a leading zero (the reader
// takes "010" as octal), within the signed 64-bit range.
bool isIDText(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty() || text.front() < '1' || text.front() > '9') return false;
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The parse must use up the whole text, so "12a" fails although from_chars reads 12 from it; a
  // number past the 64-bit range fails through `ec`.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<std::int64_t> staffID(const Json& v, std::string_view field) {
  if (v.is_null() || (v.is_string() && TrimSpace(v.get_ref<const std::string&>()).empty())) return std::nullopt;
  if (!v.is_string()) return staffWholeNumberValue(v, field, kNonNegativeRange);
  std::optional<std::int64_t> id = int64FromAny(v);
  if (!id || *id < 0) refuseStaffValue(field, "must be an id (a whole number of at least 1)");
  return id;
}

std::optional<std::string> staffIDListText(const Json& v, std::string_view field) {
  std::optional<std::string> text = jsonStringPtrFromAny(v);
  if (!text) return text;
  auto refuse = [&] { refuseStaffValue(field, "must be a list of ids (whole numbers of at least 1)"); };
  // A plain text such as "12" has already become a one-element list by now, and a number 12 the
  // bare text 12. An empty list has no element to check and is returned as it is.
  const Json parsed = http::ParseJSONOrDiscarded<Json>(*text);
  if (parsed.is_array()) {
    for (const Json& id : parsed) {
      if (id.is_string()) {
        if (!isIDText(id.get_ref<const std::string&>())) refuse();
      } else if (!id.is_number()) {
        refuse();
      } else {
        try {
          // Called only for its check; the stored text keeps the element as written. The catch
          // swaps the single-number wording for the list's.
          staffWholeNumberValue(id, field, IntRange{1, INT64_MAX});
        } catch (const HTTPError&) {
          refuse();
        }
      }
    }
    return text;
  }
  // Not a list (one id typed as a number, or a text that is no JSON list): read as ids separated
  // by commas.
  std::string_view rest = *text;
  while (true) {
    const std::size_t comma = rest.find(',');
    // The bare text 12 passes as one id. Broken JSON such as "[12" also lands here and is refused
    // for its bracket.
    if (!isIDText(rest.substr(0, comma))) refuse();
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return text;
}

std::optional<db::Time> staffTime(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return std::nullopt;
  // Blank is settled before the reader runs, because timePtrFromMap answers nullopt for blank and
  // for unreadable text alike; after this line its nullopt can only mean unreadable, which is
  // refused.
  if (it->is_string() && TrimSpace(it->get_ref<const std::string&>()).empty()) return std::nullopt;
  if (it->is_string()) {
    if (auto t = timePtrFromMap(obj, key)) return t;
  }
  refuseStaffValue(key, "must be a date and time: RFC 3339 (2026-12-31T23:59:59+08:00), \"YYYY-MM-DDTHH:MM\" or "
                        "\"YYYY-MM-DD HH:MM:SS\" (UTC)");
}

}  // namespace orv::commerce
