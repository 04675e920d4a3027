#pragma once
// Equality that decides by bytes on a text column whose collation folds (utf8mb4_unicode_ci
// takes letter case, accents and full-width forms as equal and ignores zero-width characters):
// the column's own comparison narrows the search through its index, the BINARY comparison
// decides, without padding. The value is bound twice:
//
//   h.QueryRow("SELECT id FROM users WHERE " + db::sameBytes("email"), {address, address});
//
// Used wherever text from outside picks out whose row it is (an account by its address, a
// provider account by its id); `column` is a fixed identifier of the caller, never input.

#include <string>
#include <string_view>

namespace orv::db {

inline std::string sameBytes(std::string_view column) {
  std::string c(column);
  return "(" + c + " = ? AND BINARY " + c + " = ?)";
}

}  // namespace orv::db
