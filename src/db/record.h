#pragma once
// Table records: plain structs described with Boost.Describe and mapped to their table by name,
// so that inserts, updates and reads are written once here instead of per query.
//
//   struct Category {
//     std::int64_t ID = 0;
//     std::string Slug;
//     std::optional<std::string> Description;   // nullable column: absent = SQL NULL
//     db::Time CreatedAt{};
//     db::Time UpdatedAt{};
//
//     static constexpr std::string_view TableName() { return "product_categories"; }
//     static constexpr db::JSONNames kJSONNames = db::JSONNames::Columns;   // optional, see below
//   };
//   BOOST_DESCRIBE_STRUCT(Category, (), (ID, Slug, Description, CreatedAt, UpdatedAt))
//
//   db::Insert(h, cat);                                     // every field; ID stored back
//   std::optional<Category> c = db::FindByID<Category>(h, id);
//   db::Update(h, *c);                                      // every field; updated_at = now
//   db::UpdateColumns<Category>(h, id, {{"slug", "vps"}});  // named columns + updated_at
//
// Columns are the field names in snake case (ID -> id, CPUModel -> cpu_model, TargetUserIDs ->
// target_user_ids), in field order. Optional static members of a record adjust the mapping:
//   kColumns           {field, column} pairs for names the rule gets wrong
//   kJSONNames         Fields (default): JSON keys are the field names; Columns: the column names
//   kJSONColumnFields  fields written under their column name while the others keep field names
//   kHidden            fields never written to JSON
//   kStampsOnDatabaseClock  true: created_at and updated_at are stamped with the database's clock
//                      (DatabaseNow), for rows whose stamps an age is judged by (a claim, an
//                      in-flight window, how long a step has been open), so that processes whose
//                      clocks differ never write a future or past stamp
// Field types: integers, bool, std::string, db::Time, db::Decimal, db::JSONRaw, and std::optional
// of each. A NULL read into a non-optional field throws db::Error.

#include <boost/describe/members.hpp>
#include <boost/describe/class.hpp>
#include <boost/mp11/algorithm.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/decimal.h"
#include "db/handle.h"
#include "db/json_raw.h"
#include "db/value.h"

namespace orv::db {

enum class JSONNames { Fields, Columns };

struct RecordField {
  std::string field;   // "OutOrderNo"
  std::string column;  // "out_order_no"
  std::string json;    // key in JSON output
  bool hidden = false;
};

// Everything derived from a record type, built once on first use.
struct RecordInfo {
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  std::string table;
  std::vector<RecordField> fields;
  std::size_t id = npos, created_at = npos, updated_at = npos;  // field positions
  std::string select_list;                                      // "`id`, `slug`, ..."
  std::string insert_sql;          // without the id column (auto-increment)
  std::string insert_with_id_sql;  // with it
  std::string update_sql;          // every column but id, then WHERE id
  std::string find_by_id_sql;

  std::size_t Find(std::string_view column) const noexcept;
  // Checks the names and builds the statements; throws db::Error on a bad description.
  void Finish();
};

// A table record as described above.
template <class T>
concept Record = boost::describe::has_describe_members<T>::value && requires(T& t) {
  { T::TableName() } -> std::convertible_to<std::string_view>;
  { t.ID } -> std::convertible_to<std::int64_t>;
};

using Assignments = std::vector<std::pair<std::string, Value>>;

// The snake-case column name of a field name.
std::string ColumnNameOf(std::string_view field);
// `name` in backquotes; throws db::Error unless it is 1-64 letters, digits and '_'.
std::string QuoteIdentifier(std::string_view name);
// The time the mapping stamps into created_at/updated_at: now, in whole milliseconds.
Time Now();
// The database's clock (db/clock.h).
Time DatabaseNow(const Handle& h);

namespace detail {

// The stamp of T's created_at/updated_at: the database's clock for records that ask for it, else Now().
template <class T>
Time Stamp(const Handle& h, Time now) {
  if constexpr (requires { T::kStampsOnDatabaseClock; }) {
    if constexpr (T::kStampsOnDatabaseClock) return DatabaseNow(h);
  }
  return now;
}

template <class T>
struct IsOptionalField : std::false_type {};
template <class T>
struct IsOptionalField<std::optional<T>> : std::true_type {};

inline Value ToDB(bool v) { return Value(v); }
template <std::integral I>
  requires(!std::same_as<I, bool>)
Value ToDB(I v) {
  return Value(v);
}
inline Value ToDB(const std::string& v) { return Value(v); }
inline Value ToDB(const Time& v) { return Value(v); }
inline Value ToDB(const Decimal& v) { return Value(v.String()); }
inline Value ToDB(const JSONRaw& v) { return v.Value(); }
template <class F>
Value ToDB(const std::optional<F>& v) {
  return v ? ToDB(*v) : Value();
}

Decimal DecimalFromDB(const Value& v, std::string_view column);

template <class F>
void FromDB(const Value& v, std::string_view column, F& out) {
  if constexpr (IsOptionalField<F>::value) {
    if (v.is_null()) {
      out.reset();
    } else {
      typename F::value_type inner{};
      FromDB(v, column, inner);
      out = std::move(inner);
    }
  } else if constexpr (std::same_as<F, JSONRaw>) {
    out.Scan(v);
  } else if constexpr (std::same_as<F, Decimal>) {
    out = DecimalFromDB(v, column);
  } else if constexpr (std::same_as<F, bool>) {
    out = AsBool(v, column);
  } else if constexpr (std::signed_integral<F>) {
    std::int64_t n = AsInt64(v, column);
    if (n < std::numeric_limits<F>::min() || n > std::numeric_limits<F>::max()) ThrowOutOfRange(column);
    out = static_cast<F>(n);
  } else if constexpr (std::unsigned_integral<F>) {
    std::uint64_t n = AsUint64(v, column);
    if (n > std::numeric_limits<F>::max()) ThrowOutOfRange(column);
    out = static_cast<F>(n);
  } else if constexpr (std::same_as<F, std::string>) {
    out = AsString(v, column);
  } else if constexpr (std::same_as<F, Time>) {
    out = AsTime(v, column);
  } else {
    static_assert(sizeof(F) == 0, "record field of an unsupported type");
  }
}

template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;

// fn(position, field reference) for every described field, in order.
template <class T, class Fn>
void ForEachField(T& rec, Fn&& fn) {
  std::size_t i = 0;
  boost::mp11::mp_for_each<Members<std::remove_const_t<T>>>([&](auto D) { fn(i++, rec.*D.pointer); });
}

template <class T>
RecordInfo BuildInfo() {
  RecordInfo info;
  info.table = std::string(T::TableName());
  boost::mp11::mp_for_each<Members<T>>([&](auto D) {
    RecordField f;
    f.field = D.name;
    f.column = ColumnNameOf(D.name);
    info.fields.push_back(std::move(f));
  });
  auto field = [&](std::string_view name) -> RecordField& {
    for (auto& f : info.fields) {
      if (f.field == name) return f;
    }
    throw Error("db: record of " + info.table + " has no field " + std::string(name));
  };
  if constexpr (requires { T::kColumns; }) {
    for (const auto& [name, column] : T::kColumns) field(name).column = std::string(column);
  }
  JSONNames style = JSONNames::Fields;
  if constexpr (requires { T::kJSONNames; }) style = T::kJSONNames;
  for (auto& f : info.fields) f.json = style == JSONNames::Columns ? f.column : f.field;
  if constexpr (requires { T::kJSONColumnFields; }) {
    for (std::string_view name : T::kJSONColumnFields) {
      RecordField& f = field(name);
      f.json = f.column;
    }
  }
  if constexpr (requires { T::kHidden; }) {
    for (std::string_view name : T::kHidden) field(name).hidden = true;
  }
  info.Finish();
  return info;
}

Error NoSuchColumn(const RecordInfo& info, std::string_view column);
std::string UpdateColumnsSQL(std::string_view quoted_table, const Assignments& set);

}  // namespace detail

template <Record T>
const RecordInfo& Info() {
  static const RecordInfo info = detail::BuildInfo<T>();
  return info;
}

// Column list for SELECT, optionally qualified by a table alias: "`p`.`id`, `p`.`name`, ...".
template <Record T>
std::string SelectList(std::string_view alias = {}) {
  if (alias.empty()) return Info<T>().select_list;
  const std::string qa = QuoteIdentifier(alias);
  std::string out;
  for (const auto& f : Info<T>().fields) {
    if (!out.empty()) out += ", ";
    out += qa + "." + QuoteIdentifier(f.column);
  }
  return out;
}

// The record of a result row; every column of the record must be in the row (found by name).
template <Record T>
T ScanRow(const Row& row) {
  const RecordInfo& info = Info<T>();
  T rec{};
  const auto& cols = row.columns();
  detail::ForEachField(rec, [&](std::size_t i, auto& field) {
    const std::string& column = info.fields[i].column;
    std::size_t idx = i < cols.size() && cols[i] == column ? i : row.Index(column);
    detail::FromDB(row.at(idx), column, field);
  });
  return rec;
}

// Writes every field (zero values included; id only when it is set), stamps CreatedAt and
// UpdatedAt when they are zero, stores the new id in the record and returns it.
template <Record T>
std::int64_t Insert(const Handle& h, T& rec) {
  const RecordInfo& info = Info<T>();
  // Read once: both stamps of a new row are the same instant (and the database is asked at most once).
  std::optional<Time> stamp;
  const auto now = [&] {
    if (!stamp) stamp = detail::Stamp<T>(h, Now());
    return *stamp;
  };
  if constexpr (requires { rec.CreatedAt; }) {
    if (rec.CreatedAt == Time{}) rec.CreatedAt = now();
  }
  if constexpr (requires { rec.UpdatedAt; }) {
    if (rec.UpdatedAt == Time{}) rec.UpdatedAt = now();
  }
  const bool with_id = rec.ID != 0;
  std::vector<Value> params;
  params.reserve(info.fields.size());
  detail::ForEachField(rec, [&](std::size_t i, const auto& field) {
    if (i == info.id && !with_id) return;
    params.push_back(detail::ToDB(field));
  });
  ExecResult r = h.Exec(with_id ? info.insert_with_id_sql : info.insert_sql, params);
  if (!with_id) rec.ID = r.last_insert_id;
  return rec.ID;
}

// Writes every field but id to the row of rec.ID, with UpdatedAt set to now (on the database's
// clock where the record asks for it). Returns the rows changed (0 when the row is missing or
// already held these values).
template <Record T>
std::int64_t Update(const Handle& h, T& rec) {
  const RecordInfo& info = Info<T>();
  if (rec.ID == 0) throw Error("db: update of a " + info.table + " record without an id");
  if constexpr (requires { rec.UpdatedAt; }) rec.UpdatedAt = detail::Stamp<T>(h, Now());
  std::vector<Value> params;
  params.reserve(info.fields.size());
  detail::ForEachField(rec, [&](std::size_t i, const auto& field) {
    if (i != info.id) params.push_back(detail::ToDB(field));
  });
  params.emplace_back(rec.ID);
  return h.Exec(info.update_sql, params).affected_rows;
}

// Sets the named columns of one row of T's table, and updated_at (now) when T has it and the
// caller did not name it. Column names must belong to T. Returns the rows changed.
template <Record T>
std::int64_t UpdateColumns(const Handle& h, std::int64_t id, const Assignments& set) {
  const RecordInfo& info = Info<T>();
  Assignments all = set;
  bool has_updated = false;
  for (const auto& [column, value] : set) {
    std::size_t pos = info.Find(column);
    if (pos == RecordInfo::npos) throw detail::NoSuchColumn(info, column);
    if (pos == info.updated_at) has_updated = true;
  }
  if (info.updated_at != RecordInfo::npos && !has_updated) {
    all.emplace_back(info.fields[info.updated_at].column, Value(detail::Stamp<T>(h, Now())));
  }
  std::vector<Value> params;
  params.reserve(all.size() + 1);
  for (const auto& a : all) params.push_back(a.second);
  params.emplace_back(id);
  return h.Exec(detail::UpdateColumnsSQL(QuoteIdentifier(info.table), all), params).affected_rows;
}

// The same addressed to a bare table: only the named columns are set.
std::int64_t UpdateColumns(const Handle& h, std::string_view table, std::int64_t id, const Assignments& set);

template <Record T>
std::optional<T> FindByID(const Handle& h, std::int64_t id) {
  auto row = h.QueryRow(Info<T>().find_by_id_sql, {id});
  if (!row) return std::nullopt;
  return ScanRow<T>(*row);
}

// SELECT <every column> FROM <table> <tail>, with `tail` a fixed SQL text ("WHERE user_id = ?
// ORDER BY id DESC") whose values come as parameters.
template <Record T>
std::vector<T> Find(const Handle& h, std::string_view tail = {}, const std::vector<Value>& params = {}) {
  const RecordInfo& info = Info<T>();
  std::string sql = "SELECT " + info.select_list + " FROM " + QuoteIdentifier(info.table);
  if (!tail.empty()) {
    sql += ' ';
    sql += tail;
  }
  Rows rows = h.Query(sql, params);
  std::vector<T> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(ScanRow<T>(row));
  return out;
}

// The first record of Find with " LIMIT 1" added, or nullopt.
template <Record T>
std::optional<T> FindOne(const Handle& h, std::string_view tail = {}, const std::vector<Value>& params = {}) {
  std::string t(tail);
  t += " LIMIT 1";
  auto rows = Find<T>(h, t, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

template <Record T>
std::int64_t DeleteByID(const Handle& h, std::int64_t id) {
  return h.Exec("DELETE FROM " + QuoteIdentifier(Info<T>().table) + " WHERE `id` = ?", {id}).affected_rows;
}

}  // namespace orv::db
