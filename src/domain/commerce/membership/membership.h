#pragma once
// The customer's membership: member levels as JSON, the caller's membership row with its level
// and quarter spend, the points history, and the small helpers the user-operation areas share.

#include <cstdint>
#include <string>
#include <vector>

#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/core/values.h"

namespace orv::commerce {

// n lower-case hexadecimal characters from the cryptographic random source (throws when it fails).
std::string randomToken(int n);

// Each record as the object of its JSON keys, in order; an empty list stays an empty list.
template <db::Record T>
Json mapFromList(const std::vector<T>& records) {
  Json out = Json::array();
  for (const T& r : records) out.push_back(*mapFromJSON(r));
  return out;
}

// The member level as its JSON object.
Json memberLevelJSON(const MemberLevel& level);

// The member level `member_level_id` names (enabled or not); nullopt when it has none, the row is
// gone or cannot be read.
std::optional<MemberLevel> membershipLevelRow(const Service& s, const UserMembership& m);
// That level's `level` number, respectively `commission_rate`; 0 without a level.
std::int64_t membershipLevel(const Service& s, const UserMembership& m);
std::int64_t membershipCommissionRate(const Service& s, const UserMembership& m);

// The user's counted spend (events of enabled kinds) since the start of the current quarter in
// Asia/Shanghai; reversals count, so the sum may be negative. A failed read gives 0.
std::int64_t currentQuarterSelfSpent(const Service& s, std::int64_t userID);

// Enabled levels, lowest level first, ties by id.
Json ListMemberLevels(const Service& s);
// The caller's membership (created on first use) with its level, commission rate and quarter spend.
Json GetMyMembership(const Service& s, std::int64_t userID);
// The user's point_logs, newest first.
Json ListMyPointLogs(const Service& s, std::int64_t userID, int limit, int offset);

}  // namespace orv::commerce
