#pragma once
// Whether a node holds a server suspended, as its instance detail says, and the expected state of a
// step that suspends or runs a server again: what a reading of the instance shows once the step
// took effect.
//
//   if (detailShowsSuspended(read.detail) == true) ...          // the node holds it suspended
//   Json want = expectedSuspensionState(true);                  // {"suspended": true}
//   std::optional<bool> w = expectedSuspension(want);           // true
//   Json staff = expectedSuspensionState(true, "manual");       // {"suspended": true, "suspend_type": "manual"}
//   std::optional<std::string> k = expectedSuspendType(staff);  // "manual"
//   Json off = expectedPowerState("off");                       // {"power": "off"}

#include <optional>
#include <string>
#include <string_view>

#include "domain/commerce/core/service.h"

namespace orv::commerce {

// What a node's instance detail says of a suspension ("status" or "domainstatus", compared without
// case): true suspended ("suspend", "suspended"), false any other state, nullopt when it names none.
std::optional<bool> detailShowsSuspended(const Json& detail);

// The expected state of a step that leaves the server suspended (true) or running (false); `kind`:
// the suspension kind the shop writes once the node shows it (a member of staff's suspend).
Json expectedSuspensionState(bool suspended, std::optional<std::string_view> kind = std::nullopt);
// The suspension an expected state asks for; nullopt when it asks for none.
std::optional<bool> expectedSuspension(const Json& expected);
// The suspension kind an expected state names; nullopt when it names none.
std::optional<std::string> expectedSuspendType(const Json& expected);

// The power word a node's instance detail shows ("status" or "domainstatus", lower case, e.g. "on",
// "off", "suspend"); nullopt when it names none.
std::optional<std::string> detailPowerWord(const Json& detail);
// The expected state of a power step that leaves the server showing `word` ("on", "off").
Json expectedPowerState(std::string_view word);
// The power word an expected state asks for; nullopt when it asks for none.
std::optional<std::string> expectedPower(const Json& expected);

}  // namespace orv::commerce
