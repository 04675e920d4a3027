#pragma once
// What an upstream instance shows once a step has taken effect (`expected_state` of an action
// row), written with the step in the paying transaction and compared with a reading of the
// instance when the step's answer was lost. One object, each member a condition:
//   {"cpu": 4, "memory": 4096}                 members of the instance detail, equal as numbers or texts
//   {"due_after": "2027-01-01T00:00:00Z"}      a due date (nextduedate, next_due_date, expires_at) later than this
//   {"disk": {"size": 50, "not_ids": [3]}}     a listed disk of that size other than these ids
//   {"disk": {"id": 7, "size": 80}}            that disk, at least that size
//   {"gone": true}                             the instance no longer exists
//   {"unreadable": "why"}                      no reading can tell: an administrator decides
//
//   Json want = expectedPackageState(body);            // {"cpu": 4} or unreadable
//   switch (readExpectedEffect(detail, want).shown) { ... }

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/value.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// A renewal is shown by a due date later than the one before it.
Json expectedRenewalState(db::Time dueBefore);
// An upgrade is shown by the sizes it sent (cpu, memory, disks, bandwidth); a body without any of
// them cannot be read back.
Json expectedPackageState(const Json& sentBody);
// A new disk of `sizeGB`, not one of the disks the instance had (`knownDiskIDs`).
Json expectedNewDiskState(std::int64_t sizeGB, const std::vector<std::int64_t>& knownDiskIDs);
// The disk `diskID` at `sizeGB` or more.
Json expectedDiskSizeState(std::int64_t diskID, std::int64_t sizeGB);
// A release: the instance is gone.
Json expectedGoneState();
// No reading can tell whether the step took effect.
Json unreadableEffectState(std::string_view why);

// The reason a row's effect cannot be read, when its expected state says so (or says nothing).
std::optional<std::string> effectUnreadableReason(const Json& expected);

// The ids of the disks an instance detail lists (its "disks", "disk" or "data_disks" list).
std::vector<std::int64_t> listedDiskIDs(const Json& detail);

enum class EffectShown { Yes, No, Unreadable };
struct EffectReading {
  EffectShown shown = EffectShown::No;
  std::string why;  // for No and Unreadable
};
// Compares an instance detail (the object of a GET of the instance) with an expected state. A
// condition whose member the detail does not carry at all is unreadable: no later reading of that
// node will show it either.
EffectReading readExpectedEffect(const Json& detail, const Json& expected);

}  // namespace orv::commerce
