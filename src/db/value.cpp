#include "db/value.h"

#include <charconv>
#include <cmath>
#include <strings.h>

#include "db/time_convert.h"

namespace orv::db {

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null: return "NULL";
    case Value::Kind::Int: return "int";
    case Value::Kind::Uint: return "uint";
    case Value::Kind::Double: return "double";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::String: return "string";
    case Value::Kind::Time: return "time";
  }
  return "?";
}

namespace detail {

namespace {

[[noreturn]] void ThrowMismatch(const Value& v, std::string_view column, std::string_view target) {
  if (v.is_null()) throw Error("db: column '" + std::string(column) + "' is NULL; read it as an optional");
  throw Error("db: column '" + std::string(column) + "' holds " + std::string(KindName(v.kind())) +
              ", cannot read it as " + std::string(target));
}

template <class N>
bool ParseWhole(const std::string& s, N& out) {
  const char* first = s.data();
  const char* last = s.data() + s.size();
  auto [p, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && p == last && !s.empty();
}

}  // namespace

[[noreturn]] void ThrowOutOfRange(std::string_view column) {
  throw Error("db: value of column '" + std::string(column) + "' is out of range for the requested type");
}

std::int64_t AsInt64(const Value& v, std::string_view column) {
  const auto& s = v.storage();
  if (auto p = std::get_if<std::int64_t>(&s)) return *p;
  if (auto p = std::get_if<std::uint64_t>(&s)) {
    if (*p > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) ThrowOutOfRange(column);
    return static_cast<std::int64_t>(*p);
  }
  if (auto p = std::get_if<bool>(&s)) return *p ? 1 : 0;
  if (auto p = std::get_if<std::string>(&s)) {
    std::int64_t n = 0;
    if (ParseWhole(*p, n)) return n;
  }
  ThrowMismatch(v, column, "an integer");
}

std::uint64_t AsUint64(const Value& v, std::string_view column) {
  const auto& s = v.storage();
  if (auto p = std::get_if<std::uint64_t>(&s)) return *p;
  if (auto p = std::get_if<std::int64_t>(&s)) {
    if (*p < 0) ThrowOutOfRange(column);
    return static_cast<std::uint64_t>(*p);
  }
  if (auto p = std::get_if<bool>(&s)) return *p ? 1 : 0;
  if (auto p = std::get_if<std::string>(&s)) {
    std::uint64_t n = 0;
    if (ParseWhole(*p, n)) return n;
  }
  ThrowMismatch(v, column, "an unsigned integer");
}

double AsDouble(const Value& v, std::string_view column) {
  const auto& s = v.storage();
  if (auto p = std::get_if<double>(&s)) return *p;
  if (auto p = std::get_if<std::int64_t>(&s)) return static_cast<double>(*p);
  if (auto p = std::get_if<std::uint64_t>(&s)) return static_cast<double>(*p);
  if (auto p = std::get_if<std::string>(&s)) {
    double d = 0;
    if (ParseWhole(*p, d)) return d;
  }
  ThrowMismatch(v, column, "a number");
}

bool AsBool(const Value& v, std::string_view column) {
  const auto& s = v.storage();
  if (auto p = std::get_if<bool>(&s)) return *p;
  if (auto p = std::get_if<std::int64_t>(&s)) return *p != 0;
  if (auto p = std::get_if<std::uint64_t>(&s)) return *p != 0;
  if (auto p = std::get_if<std::string>(&s)) {
    if (*p == "1") return true;
    if (*p == "0") return false;
  }
  ThrowMismatch(v, column, "a bool");
}

std::string AsString(const Value& v, std::string_view column) {
  const auto& s = v.storage();
  if (auto p = std::get_if<std::string>(&s)) return *p;
  if (auto p = std::get_if<std::int64_t>(&s)) return std::to_string(*p);
  if (auto p = std::get_if<std::uint64_t>(&s)) return std::to_string(*p);
  if (auto p = std::get_if<double>(&s)) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *p);
    return std::string(buf, end);
  }
  if (auto p = std::get_if<Time>(&s)) return FormatDateTime(*p);
  ThrowMismatch(v, column, "a string");
}

Time AsTime(const Value& v, std::string_view column) {
  const auto& s = v.storage();
  if (auto p = std::get_if<Time>(&s)) return *p;
  if (auto p = std::get_if<std::string>(&s)) {
    if (auto t = ParseDateTime(*p)) return *t;
  }
  ThrowMismatch(v, column, "a time");
}

}  // namespace detail

std::size_t Row::Index(std::string_view name) const {
  const auto& cols = *columns_;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i] == name) return i;
  }
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].size() == name.size() && strncasecmp(cols[i].data(), name.data(), name.size()) == 0) return i;
  }
  throw Error("db: the result has no column '" + std::string(name) + "'");
}

const Value& Row::at(std::size_t i) const {
  if (i >= values_.size()) {
    throw Error("db: column index " + std::to_string(i) + " is past the " + std::to_string(values_.size()) +
                " columns of the row");
  }
  return values_[i];
}

}  // namespace orv::db
