#pragma once
// Values bound as statement parameters and read back from result rows.
//
//   conn.Exec("UPDATE users SET balance = balance - ? WHERE id = ?", {amount, id});
//   auto row = conn.QueryRow("SELECT email, balance FROM users WHERE id = ?", {id});
//   std::optional<std::string> email = row->GetOpt<std::string>("email");
//
// Date-times are std::chrono::system_clock time points in UTC, sent and read as DATETIME with
// microseconds; the session time zone is +00:00, so the host's zone never enters.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "db/error.h"

namespace orv::db {

using Time = std::chrono::system_clock::time_point;

class Value {
 public:
  // The alternatives, in the order of Kind.
  using Storage = std::variant<std::monostate, std::int64_t, std::uint64_t, double, bool, std::string, Time>;
  enum class Kind { Null, Int, Uint, Double, Bool, String, Time };

  Value() = default;  // NULL
  Value(std::nullptr_t) {}
  Value(std::nullopt_t) {}
  Value(bool v) : v_(v) {}
  template <std::signed_integral T>
  Value(T v) : v_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) : v_(static_cast<std::uint64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(const char* v) {
    if (v) v_ = std::string(v);
  }
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  template <class Duration>
  Value(std::chrono::sys_time<Duration> t) : v_(std::chrono::time_point_cast<Time::duration>(t)) {}
  // An empty optional is NULL.
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return v_.index() == 0; }
  const Storage& storage() const noexcept { return v_; }
  Storage& storage() noexcept { return v_; }

  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

// Name of a kind, for messages ("NULL", "int", "uint", "double", "bool", "string", "time").
std::string_view KindName(Value::Kind kind);

using Params = std::vector<Value>;

struct ExecResult {
  std::int64_t affected_rows = 0;
  std::int64_t last_insert_id = 0;
};

// Conversions used by Row::Get. They accept the natural source kinds (a DECIMAL arrives as text and
// reads as double; integer columns read as text) and throw db::Error on NULL or a mismatch.
namespace detail {
std::int64_t AsInt64(const Value& v, std::string_view column);
std::uint64_t AsUint64(const Value& v, std::string_view column);
double AsDouble(const Value& v, std::string_view column);
bool AsBool(const Value& v, std::string_view column);
std::string AsString(const Value& v, std::string_view column);
Time AsTime(const Value& v, std::string_view column);
[[noreturn]] void ThrowOutOfRange(std::string_view column);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSysTime : std::false_type {};
template <class D>
struct IsSysTime<std::chrono::sys_time<D>> : std::true_type {};
}  // namespace detail

// One result row. Columns are found by position or by name (exact first, then ignoring case).
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  std::size_t size() const noexcept { return values_.size(); }
  const std::vector<std::string>& columns() const noexcept { return *columns_; }
  // Position of a column; throws db::Error when the row has no such column.
  std::size_t Index(std::string_view name) const;

  const Value& at(std::size_t i) const;
  const Value& at(std::string_view name) const { return at(Index(name)); }
  bool IsNull(std::size_t i) const { return at(i).is_null(); }
  bool IsNull(std::string_view name) const { return at(name).is_null(); }

  // T: any integer type (range-checked), bool, double/float, std::string, a sys_time, Value, or
  // std::optional of one of these (same as GetOpt). A NULL column throws unless T is optional.
  template <class T>
  T Get(std::size_t i) const {
    return Convert<T>(at(i), ColumnName(i));
  }
  template <class T>
  T Get(std::string_view name) const {
    return Get<T>(Index(name));
  }
  // NULL reads as an absent optional.
  template <class T>
  std::optional<T> GetOpt(std::size_t i) const {
    const Value& v = at(i);
    if (v.is_null()) return std::nullopt;
    return Convert<T>(v, ColumnName(i));
  }
  template <class T>
  std::optional<T> GetOpt(std::string_view name) const {
    return GetOpt<T>(Index(name));
  }

  const std::vector<Value>& values() const noexcept { return values_; }

 private:
  std::string_view ColumnName(std::size_t i) const {
    return i < columns_->size() ? std::string_view((*columns_)[i]) : std::string_view();
  }

  template <class T>
  static T Convert(const Value& v, std::string_view column) {
    using U = std::remove_cvref_t<T>;
    if constexpr (detail::IsOptional<U>::value) {
      if (v.is_null()) return std::nullopt;
      return Convert<typename U::value_type>(v, column);
    } else if constexpr (std::same_as<U, Value>) {
      return v;
    } else if constexpr (std::same_as<U, bool>) {
      return detail::AsBool(v, column);
    } else if constexpr (std::signed_integral<U>) {
      std::int64_t n = detail::AsInt64(v, column);
      if (n < std::numeric_limits<U>::min() || n > std::numeric_limits<U>::max()) detail::ThrowOutOfRange(column);
      return static_cast<U>(n);
    } else if constexpr (std::unsigned_integral<U>) {
      std::uint64_t n = detail::AsUint64(v, column);
      if (n > std::numeric_limits<U>::max()) detail::ThrowOutOfRange(column);
      return static_cast<U>(n);
    } else if constexpr (std::floating_point<U>) {
      return static_cast<U>(detail::AsDouble(v, column));
    } else if constexpr (std::same_as<U, std::string>) {
      return detail::AsString(v, column);
    } else if constexpr (detail::IsSysTime<U>::value) {
      return std::chrono::time_point_cast<typename U::duration>(detail::AsTime(v, column));
    } else {
      static_assert(sizeof(U) == 0, "Row::Get: unsupported type");
    }
  }

  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

// A fully read result set.
class Rows {
 public:
  Rows() : columns_(std::make_shared<const std::vector<std::string>>()) {}
  Rows(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Row> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  const std::vector<std::string>& columns() const noexcept { return *columns_; }
  std::size_t size() const noexcept { return rows_.size(); }
  bool empty() const noexcept { return rows_.empty(); }
  const Row& operator[](std::size_t i) const { return rows_[i]; }
  const Row& front() const { return rows_.front(); }
  auto begin() const noexcept { return rows_.begin(); }
  auto end() const noexcept { return rows_.end(); }
  std::vector<Row>& rows() noexcept { return rows_; }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Row> rows_;
};

}  // namespace orv::db
