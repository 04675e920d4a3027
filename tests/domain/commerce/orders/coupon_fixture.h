#pragma once
// Rows of the coupon world for tests: coupons, their uses and mall claims, agents, orders and
// memberships, each with overrides by column name.

#include <chrono>
#include <cstdint>
#include <string>

#include "db/value.h"
#include "support/db_fixture.h"
#include "support/seed.h"

namespace orv::commerce::testing {

using testsupport::Fields;
using testsupport::InsertRow;

// A promo code (type fixed, value 100, enabled) with the given overrides.
inline std::int64_t SeedCoupon(db::Pool& pool, const std::string& code, const Fields& overrides = {}) {
  Fields f{{"code", code}, {"type", "fixed"}, {"value", 100}, {"is_enabled", true}};
  for (const auto& o : overrides) {
    std::erase_if(f, [&](const auto& d) { return d.first == o.first; });
    f.push_back(o);
  }
  return InsertRow(pool, "promo_codes", f);
}

inline std::int64_t SeedAgent(db::Pool& pool, std::int64_t userID, const std::string& status = "active") {
  return InsertRow(pool, "user_agents", {{"user_id", userID}, {"status", status}});
}

inline std::int64_t SeedUsage(db::Pool& pool, std::int64_t couponID, std::int64_t userID,
                              const std::string& status = "used") {
  return InsertRow(pool, "promo_code_usages",
                   {{"promo_code_id", couponID}, {"code_snapshot", "X"}, {"user_id", userID}, {"order_id", 1},
                    {"status", status}, {"used_at", db::Time(std::chrono::system_clock::now())}});
}

inline std::int64_t SeedOrder(db::Pool& pool, std::int64_t userID, const std::string& status) {
  static int n = 0;
  return InsertRow(pool, "orders",
                   {{"user_id", userID}, {"out_order_no", "ORD-T-" + std::to_string(++n)}, {"status", status}});
}

// A mall item of the coupon (status "active" unless given) and the user's claim of it.
inline std::int64_t SeedClaim(db::Pool& pool, std::int64_t couponID, std::int64_t userID,
                              const std::string& status = "claimed", const std::string& itemStatus = "active") {
  std::int64_t item = InsertRow(pool, "coupon_mall_items",
                                {{"promo_code_id", couponID}, {"issuer_user_id", 0}, {"status", itemStatus}});
  return InsertRow(pool, "coupon_mall_claims",
                   {{"mall_item_id", item}, {"promo_code_id", couponID}, {"user_id", userID}, {"status", status}});
}

inline std::int64_t SeedMembership(db::Pool& pool, std::int64_t userID, std::int64_t points,
                                   std::optional<std::int64_t> levelID = std::nullopt) {
  Fields f{{"user_id", userID}, {"available_points", points}, {"total_points", points}};
  if (levelID) f.emplace_back("member_level_id", *levelID);
  return InsertRow(pool, "user_memberships", f);
}

}  // namespace orv::commerce::testing
