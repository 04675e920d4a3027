#pragma once
// Telling a value the server refused apart from other database failures, for the error replies
// of the handlers.

#include <exception>

namespace orv::db {

// Whether `e` is or wraps (std::nested_exception) a server refusal of a value for its column
// (SQLSTATE class 22: too long, out of range, not valid in the column's character set; a value cut
// to fit its column, 1265; null for a column without null, 1048). Every
// value reaches the database as a bound parameter, so such a refusal is bad input, not a fault.
bool IsRefusedColumnValue(const std::exception& e);
bool IsRefusedColumnValue(const std::exception_ptr& e);

}  // namespace orv::db
