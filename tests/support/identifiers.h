#pragma once
// Backquoted SQL identifiers for the test helpers, which name tables and columns at run time.

#include <stdexcept>
#include <string>
#include <string_view>

namespace orv::testsupport {

// Only letters, digits, '_' and '$' are accepted, so the quoted name cannot break out.
inline std::string QuoteIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 64) throw std::invalid_argument("bad SQL identifier");
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    if (!ok) throw std::invalid_argument("bad SQL identifier: " + std::string(name));
  }
  return "`" + std::string(name) + "`";
}

}  // namespace orv::testsupport
