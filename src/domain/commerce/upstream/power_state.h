#pragma once
// Whether a node holds a server suspended, as its instance detail says, and the expected state of a
// step that suspends or runs a server again: what a reading of the instance shows once the step
// took effect.
//
//   if (detailShowsSuspended(read.detail) == true) ...          // the node holds it suspended
//   Json want = expectedSuspensionState(true);                  // {"suspended": true}
//   std::optional<bool> w = expectedSuspension(want);           // true

#include <optional>

#include "domain/commerce/core/service.h"

namespace orv::commerce {

// What a node's instance detail says of a suspension ("status" or "domainstatus", compared without
// case): true suspended ("suspend", "suspended"), false any other state, nullopt when it names none.
std::optional<bool> detailShowsSuspended(const Json& detail);

// The expected state of a step that leaves the server suspended (true) or running (false).
Json expectedSuspensionState(bool suspended);
// The suspension an expected state asks for; nullopt when it asks for none.
std::optional<bool> expectedSuspension(const Json& expected);

}  // namespace orv::commerce
