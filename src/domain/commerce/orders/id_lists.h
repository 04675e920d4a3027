#pragma once
// "?, ?, ?" lists for `IN (...)` conditions over a set of ids, whose values go as parameters.

#include <cstdint>
#include <string>

#include "db/value.h"

namespace orv::commerce {

// n placeholders separated by ", " (n > 0).
inline std::string inPlaceholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// The ids as parameters, in iteration order.
template <class Ids>
db::Params idParams(const Ids& ids) {
  db::Params out;
  out.reserve(ids.size());
  for (std::int64_t id : ids) out.emplace_back(id);
  return out;
}

}  // namespace orv::commerce
