// The admin view of one user account.

#include <gtest/gtest.h>

#include "domain/commerce/admin_frame/user_map.h"

namespace orv::commerce::testing {
namespace {

// Maps one filled account to its admin JSON and checks the key count, the nulls for unset fields,
// the UTC time text and that private values stay out.
TEST(AdminUserMap, SixteenKeysNullsAndNoIdentityColumns) {
  UserAccount u;
  u.ID = 7;
  u.Username = "alice";
  u.Balance = 1250;
  u.Role = "user";
  u.Status = "active";
  u.IsEmailVerified = true;
  u.IDCardNo = "secret";
  u.RealName = "secret";
  u.HashedPassword = "$2b$hash";
  u.BoundAgentID = 3;
  u.CreatedAt = db::Time(std::chrono::seconds(1700000000));
  u.UpdatedAt = u.CreatedAt;
  Json m = adminUserMap(u);
  // Counted before the lookups, since operator[] on a non-const Json adds a missing key as null.
  ASSERT_EQ(m.size(), 16u);
  EXPECT_EQ(m["id"], 7);
  EXPECT_EQ(m["balance"], 1250);
  EXPECT_TRUE(m["email"].is_null());
  EXPECT_TRUE(m["invite_code"].is_null());
  EXPECT_TRUE(m["last_login_at"].is_null());
  EXPECT_EQ(m["is_email_verified"], true);
  EXPECT_EQ(m["bound_agent_id"], 3);
  EXPECT_EQ(m["created_at"], "2023-11-14T22:13:20Z");
  // Searching the whole dump catches the value under any key.
  EXPECT_EQ(m.dump().find("secret"), std::string::npos);
  EXPECT_EQ(m.dump().find("hash"), std::string::npos);
}

}  // namespace
}  // namespace orv::commerce::testing
