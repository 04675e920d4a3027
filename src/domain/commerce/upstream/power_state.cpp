// A server's suspension as a node shows it.
#include "domain/commerce/upstream/power_state.h"

#include <string>

#include "domain/commerce/core/values.h"

namespace orv::commerce {

// "status" is tried before "domainstatus", and a value that is no string or is blank falls through
// to the next key: {"status": " ", "domainstatus": "Suspended"} gives "suspended".
std::optional<std::string> detailPowerWord(const Json& detail) {
  for (const char* key : {"status", "domainstatus"}) {
    const Json word = jsonMember(detail, key);
    if (!word.is_string()) continue;
    std::string w = ToLowerASCII(TrimSpace(word.get<std::string>()));
    if (!w.empty()) return w;
  }
  return std::nullopt;
}

std::optional<bool> detailShowsSuspended(const Json& detail) {
  const std::optional<std::string> w = detailPowerWord(detail);
  // No word means unknown, which has to stay apart from false: a detail that names no state must
  // not pass for a server seen running.
  if (!w) return std::nullopt;
  return *w == "suspend" || *w == "suspended";
}

Json expectedSuspensionState(bool suspended, std::optional<std::string_view> kind) {
  Json want{{"suspended", suspended}};
  if (kind) want["suspend_type"] = std::string(*kind);
  return want;
}

std::optional<bool> expectedSuspension(const Json& expected) {
  const Json want = jsonMember(expected, "suspended");
  // Only a real boolean counts; the text "true" reads as no suspension asked for.
  if (!want.is_boolean()) return std::nullopt;
  return want.get<bool>();
}

std::optional<std::string> expectedSuspendType(const Json& expected) {
  const Json kind = jsonMember(expected, "suspend_type");
  if (!kind.is_string()) return std::nullopt;
  return kind.get<std::string>();
}


Json expectedPowerState(std::string_view word) { return Json{{"power", std::string(word)}}; }

// The word comes back as stored, while detailPowerWord lower-cases what it reads, so only a
// lower-case expected word can equal a node's.
std::optional<std::string> expectedPower(const Json& expected) {
  const Json want = jsonMember(expected, "power");
  if (!want.is_string()) return std::nullopt;
  return want.get<std::string>();
}

}  // namespace orv::commerce
