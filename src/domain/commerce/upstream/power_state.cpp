// A server's suspension as a node shows it.
#include "domain/commerce/upstream/power_state.h"

#include <string>

#include "domain/commerce/core/values.h"

namespace orv::commerce {

std::optional<bool> detailShowsSuspended(const Json& detail) {
  for (const char* key : {"status", "domainstatus"}) {
    const Json word = jsonMember(detail, key);
    if (!word.is_string()) continue;
    const std::string w = ToLowerASCII(TrimSpace(word.get<std::string>()));
    if (w.empty()) continue;
    return w == "suspend" || w == "suspended";
  }
  return std::nullopt;
}

Json expectedSuspensionState(bool suspended) { return Json{{"suspended", suspended}}; }

std::optional<bool> expectedSuspension(const Json& expected) {
  const Json want = jsonMember(expected, "suspended");
  if (!want.is_boolean()) return std::nullopt;
  return want.get<bool>();
}

}  // namespace orv::commerce
