/*
 * Turns field names into column names, checks them as SQL identifiers and builds each record
 * type's statements. BuildInfo in the header names the columns with ColumnNameOf, then calls
 * Finish, which validates the set and assembles SQL whose placeholders follow field order; the
 * header's Insert and Update bind values in that same order. Identifiers are spliced into the text
 * after QuoteIdentifier has accepted them, while values travel as parameters. A bad name, a
 * duplicate column or a missing id ends in db::Error.
 */
#include "db/record.h"

#include <cctype>
#include <chrono>
#include <stdexcept>

#include "db/clock.h"

namespace orv::db {

namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool SafeIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!IsUpper(c) && !IsLower(c) && !IsDigit(c) && c != '_') return false;
  }
  return true;
}

}  // namespace

std::string ColumnNameOf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i > 0 && IsUpper(c)) {
      char prev = s[i - 1];
      // '\0' stands for the end of the name and is neither lower nor upper case, so a trailing run
      // stays whole: "UserID" gives user_id.
      char next = i + 1 < s.size() ? s[i + 1] : '\0';
      // A capital after a lowercase letter or digit starts a word: "IPv4Address" breaks before the
      // A. In "CPUModel" the P and U follow capitals and precede no lowercase letter, so the break
      // comes at M: cpu_model.
      bool boundary = IsLower(prev) || IsDigit(prev);
      // The last capital of a run starts the next word ("IDCard" -> id, card), except for a
      // plural initialism ending the word ("UserIDs" -> user, ids).
      if (!boundary && IsUpper(prev) && IsLower(next)) {
        char after = i + 2 < s.size() ? s[i + 2] : '\0';
        bool plural = next == 's' && (after == '\0' || IsUpper(after));
        boundary = !plural;
      }
      if (boundary && !out.empty() && out.back() != '_') out.push_back('_');
    }
    // The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined
    // behaviour.
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

std::string QuoteIdentifier(std::string_view name) {
  // The message quotes at most 64 characters, so an oversized name cannot flood it.
  if (!SafeIdentifier(name)) throw Error("db: invalid SQL identifier '" + std::string(name.substr(0, 64)) + "'");
  return "`" + std::string(name) + "`";
}

Time Now() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() +
                                                                 testing::ThreadClockSkew());
}

std::size_t RecordInfo::Find(std::string_view column) const noexcept {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].column == column) return i;
  }
  return npos;
}

void RecordInfo::Finish() {
  const std::string qt = QuoteIdentifier(table);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& col = fields[i].column;
    // Called just for its exception; the second loop can then add backquotes without checking
    // again.
    QuoteIdentifier(col);
    // Different fields can meet in one column, as UserID and UserId both become user_id.
    for (std::size_t j = 0; j < i; ++j) {
      if (fields[j].column == col) throw Error("db: record of " + table + " maps two fields to " + col);
    }
    if (col == "id") id = i;
    if (col == "created_at") created_at = i;
    if (col == "updated_at") updated_at = i;
  }
  if (id == npos) throw Error("db: record of " + table + " has no id column");

  std::string cols, cols_no_id, marks, marks_no_id, sets;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The column lists and their marks grow in the same pass, which keeps each "?" aligned with
    // its column. Fields ID, Slug, Name give "`slug`, `name`" with "?, ?" for the insert without
    // id.
    std::string q = "`" + fields[i].column + "`";
    if (!cols.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += q;
    marks += "?";
    if (i == id) continue;
    // Tests its own list rather than i, because id may stand at any position, including the first.
    if (!cols_no_id.empty()) {
      cols_no_id += ", ";
      marks_no_id += ", ";
      sets += ", ";
    }
    cols_no_id += q;
    marks_no_id += "?";
    sets += q + " = ?";
  }
  select_list = cols;
  insert_sql = "INSERT INTO " + qt + " (" + cols_no_id + ") VALUES (" + marks_no_id + ")";
  insert_with_id_sql = "INSERT INTO " + qt + " (" + cols + ") VALUES (" + marks + ")";
  update_sql = "UPDATE " + qt + " SET " + sets + " WHERE `id` = ?";
  find_by_id_sql = "SELECT " + cols + " FROM " + qt + " WHERE `id` = ? LIMIT 1";
}

namespace detail {

Decimal DecimalFromDB(const Value& v, std::string_view column) {
  const auto& s = v.storage();
  if (const auto* p = std::get_if<std::string>(&s)) {
    // Text that does not parse falls through to the final throw, as does an unsigned value above
    // the int64 maximum.
    if (auto d = Decimal::TryParse(*p)) return *d;
  } else if (const auto* p = std::get_if<std::int64_t>(&s)) {
    return Decimal::FromInt(*p);
  } else if (const auto* p = std::get_if<std::uint64_t>(&s)) {
    if (*p <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Decimal::FromInt(static_cast<std::int64_t>(*p));
    }
  } else if (const auto* p = std::get_if<double>(&s)) {
    // A failed conversion is swallowed here so that the error raised below can name the column.
    try {
      return Decimal::FromDouble(*p, Decimal::kMaxScale);
    } catch (const std::exception&) {
    }
  } else if (v.is_null()) {
    throw Error("db: column '" + std::string(column) + "' is NULL; read it as an optional");
  }
  throw Error("db: column '" + std::string(column) + "' does not hold a decimal of at most four places");
}

Error NoSuchColumn(const RecordInfo& info, std::string_view column) {
  return Error("db: table " + info.table + " has no column '" + std::string(column.substr(0, 64)) + "' in its record");
}

std::string UpdateColumnsSQL(std::string_view quoted_table, const Assignments& set) {
  if (set.empty()) throw Error("db: update without columns");
  std::string sql = "UPDATE " + std::string(quoted_table) + " SET ";
  // One "?" per assignment in the order of set, then one for the id; callers must bind their
  // parameters in exactly that order.
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i) sql += ", ";
    sql += QuoteIdentifier(set[i].first) + " = ?";
  }
  sql += " WHERE `id` = ?";
  return sql;
}

}  // namespace detail

std::int64_t UpdateColumns(const Handle& h, std::string_view table, std::int64_t id, const Assignments& set) {
  std::vector<Value> params;
  params.reserve(set.size() + 1);
  for (const auto& a : set) params.push_back(a.second);
  params.emplace_back(id);
  // The SQL is built before Exec runs, so an empty set or a bad name throws without touching the
  // database.
  return h.Exec(detail::UpdateColumnsSQL(QuoteIdentifier(table), set), params).affected_rows;
}

}  // namespace orv::db
