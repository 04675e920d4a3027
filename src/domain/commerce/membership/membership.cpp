/*
 * Reads a user's membership, level, quarter spend and point history from the database and shapes
 * them as JSON. GetMyMembership starts from the membership row, then adds what the level lookup
 * and the quarter sum give. Those two turn a failed read into no level or 0, so the answer still
 * goes out, whereas errors from the membership row and the two list queries reach the caller.
 */
#include "domain/commerce/membership/membership.h"

#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "db/record.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/orders/points_ledger.h"

namespace orv::commerce {

std::string randomToken(int n) {
  if (n <= 0) return "";
  std::vector<unsigned char> bytes(static_cast<std::size_t>(n));
  if (RAND_bytes(bytes.data(), n) != 1) throw std::runtime_error("random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<std::size_t>(n) * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  // Each byte gave two digits, so half are dropped: n = 5 makes 10 digits and keeps the first 5. A
  // kept character carries 4 random bits; choose n by that.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Json memberLevelJSON(const MemberLevel& level) { return *mapFromJSON(level); }

std::optional<MemberLevel> membershipLevelRow(const Service& s, const UserMembership& m) {
  if (!m.MemberLevelID) return std::nullopt;
  try {
    return db::FindByID<MemberLevel>(s.db, *m.MemberLevelID);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::int64_t membershipLevel(const Service& s, const UserMembership& m) {
  auto level = membershipLevelRow(s, m);
  return level ? level->Level : 0;
}

std::int64_t membershipCommissionRate(const Service& s, const UserMembership& m) {
  auto level = membershipLevelRow(s, m);
  return level ? level->CommissionRate : 0;
}

std::int64_t currentQuarterSelfSpent(const Service& s, std::int64_t userID) {
  try {
    // The inner join drops events whose kind is disabled or has no config row. SUM over no rows is
    // NULL, hence COALESCE; the cast turns the decimal sum into an integer.
    auto row = s.db.QueryRow(
        "SELECT CAST(COALESCE(SUM(e.amount_cents), 0) AS SIGNED) FROM user_spend_events e "
        "JOIN spend_event_type_configs c ON c.code = e.event_type AND c.enabled = 1 "
        "WHERE e.user_id = ? AND e.created_at >= ?",
        {userID, currentQuarterStart(std::chrono::system_clock::now())});
    return row ? row->Get<std::int64_t>(0) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

Json ListMemberLevels(const Service& s) {
  s.requireDB();
  Json out = Json::array();
  for (const MemberLevel& l : db::Find<MemberLevel>(s.db, "WHERE enabled = 1 ORDER BY level ASC, id ASC")) {
    out.push_back(memberLevelJSON(l));
  }
  return out;
}

Json GetMyMembership(const Service& s, std::int64_t userID) {
  const UserMembership m = getOrCreateMembership(s, userID);
  Json out = *mapFromJSON(m);
  if (auto level = membershipLevelRow(s, m)) {
    out["member_level"] = memberLevelJSON(*level);
    out["level"] = level->Level;
    out["commission_rate"] = level->CommissionRate;
  } else {
    // Without a level only the rate is set; member_level and level stay as the membership row's
    // own JSON leaves them.
    out["commission_rate"] = 0;
  }
  const std::int64_t quarter = currentQuarterSelfSpent(s, userID);
  out["current_quarter_self_spent"] = quarter;
  out["current_quarter_spent"] = quarter;
  return out;
}

Json ListMyPointLogs(const Service& s, std::int64_t userID, int limit, int offset) {
  s.requireDB();
  // Ordering by id keeps pages free of ties.
  return mapFromList(
      db::Find<PointLog>(s.db, "WHERE user_id = ? ORDER BY id DESC LIMIT ? OFFSET ?", {userID, limit, offset}));
}

}  // namespace orv::commerce
