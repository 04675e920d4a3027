#pragma once
// A JSON column value: the bytes of one JSON text, or nothing (SQL NULL, JSON null).
//
//   db::JSONRaw snapshot(items.dump());
//   conn.Exec("UPDATE orders SET items_snapshot = ? WHERE id = ?", {snapshot.Value(), id});
//
// The bytes are stored and read unchecked; only the JSON output looks at them: valid JSON is
// embedded as it stands, anything else is written as a JSON string.

#include <string>
#include <string_view>

#include "db/value.h"

namespace orv::db {

class JSONRaw {
 public:
  JSONRaw() = default;
  explicit JSONRaw(std::string bytes) : bytes_(std::move(bytes)) {}

  bool empty() const noexcept { return bytes_.empty(); }
  const std::string& bytes() const noexcept { return bytes_; }

  // Reads a column value: NULL makes it empty, text is copied. Any other kind throws db::Error
  // "unsupported JSON value type <type>" and leaves the value unchanged.
  void Scan(const db::Value& v);
  // The column value to write: NULL when empty, else the bytes as text.
  db::Value Value() const;
  // JSON output: null when empty, the bytes when they are valid JSON, else the bytes as one JSON
  // string (with <, >, & and U+2028/U+2029 escaped and invalid UTF-8 replaced by U+FFFD).
  std::string MarshalJSON() const;
  // JSON input: empty input or the literal null make it empty; anything else is kept as given.
  void UnmarshalJSON(std::string_view input);
  // True when the bytes are one valid JSON text.
  bool IsValidJSON() const;

  friend bool operator==(const JSONRaw&, const JSONRaw&) = default;

 private:
  std::string bytes_;
};

}  // namespace orv::db
