// The admin user tree through the composed router, with real tokens, against the test MariaDB
// and Redis: the detail document, the list, the profile update, ban, password reset and
// impersonation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>

#include "auth/password.h"
#include "support/concurrent.h"
#include "user_admin_fixture.h"

namespace orv::commerce::testing {
namespace {

// ---- detail ----

TEST_F(UserAdmin, DetailQuotasMembershipAndCounts) {
  // With nothing used yet, this setting of 2 is what comes back as free_remaining.
  testsupport::SeedSetting(pool(), "verification.free_quota_per_user", 2);
  // The test never assigns this level to the user, yet the detail has to report it and one
  // user_memberships row has to exist after the GET.
  const std::int64_t level0 = InsertRow(pool(), "member_levels", {{"name", "basic"}, {"level", 0}, {"enabled", true}});
  // Negative extras are stored as they are but must not lower an allowance: the detail repeats the
  // raw -2 for the refund extra, while both quota blocks report extra 0 and keep the limit at 3
  // instead of 1. The reset time is the start of the refund count.
  const std::int64_t u = SeedUser(pool(), {{"invite_code_change_extra", -2},
                                           {"full_refund_quota_extra", -2},
                                           {"full_refund_quota_reset_at", db::Value(std::string("2024-01-01 00:00:00"))}});
  // The orders are cancelled on purpose: they still count in orders_total and in
  // orders_paid_amount, which sums total less discount.
  auto seedOrder = [&](const std::string& no, std::int64_t total, std::int64_t discount) {
    return InsertRow(pool(), "orders", {{"user_id", u}, {"out_order_no", no}, {"total_amount", total},
                                        {"discount_amount", discount}, {"status", "cancelled"}});
  };
  struct Refund {
    std::string status;
    std::int64_t amount;
    std::string created;
    // False deletes the order before its refund is inserted, leaving a refund whose order_id
    // points at nothing.
    bool orderKept;
  };
  // The first two count (a full refund of nothing in cash, as of an order paid by points, counts
  // too); another status, before the reset and a missing order do not.
  const std::vector<Refund> refunds = {{"success", 100, "2024-02-01", true},
                                       {"success", 0, "2024-02-01", true},
                                       {"failed", 100, "2024-02-01", true},
                                       {"success", 100, "2023-12-01", true},
                                       {"success", 100, "2024-02-01", false}};
  int n = 0;
  // Five orders are made and one is deleted, so four remain at 200 - 40 = 160, which gives the 640
  // expected below. The refunds keep their order ids, and two of them count against the quota.
  for (const Refund& r : refunds) {
    const std::string no = std::to_string(++n);
    const std::int64_t order = seedOrder("O" + no, 200, 40);
    if (!r.orderKept) pool().Exec("DELETE FROM orders WHERE id = ?", {order});
    InsertRow(pool(), "order_refunds", {{"refund_no", "R" + no}, {"user_id", u}, {"order_id", order},
                                        {"refund_type", "full"}, {"refund_amount", r.amount}, {"status", r.status},
                                        {"created_at", r.created + " 00:00:00"}});
  }
  // Twelve tickets exceed the ten the detail lists, so the list size and the totals can be told
  // apart: 12 in all, 3 open (i = 0, 1, 2), and 12 unread at one per ticket.
  for (int i = 0; i < 12; ++i) {
    InsertRow(pool(), "tickets", {{"ticket_no", "T" + std::to_string(i)}, {"user_id", u}, {"subject", "s"},
                                  {"status", i < 3 ? "open" : "closed"}, {"admin_unread_count", 1}});
  }
  // Five more than the 50 log entries the detail returns, to show the cap.
  for (int i = 0; i < 55; ++i) InsertRow(pool(), "user_invite_code_logs", {{"user_id", u}, {"action", "add"}, {"reason", "r"}});

  Reply r = Do("GET", UserPath(u), AdminToken());
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const Json& d = r.data();
  EXPECT_EQ(d["id"], u);
  EXPECT_EQ(d["full_refund_quota_extra"], -2);
  EXPECT_EQ(d["has_password"], false);
  EXPECT_EQ(d["invite_code_quota"]["extra"], 0);
  EXPECT_EQ(d["invite_code_quota"]["limit"], 3);
  EXPECT_EQ(d["invite_code_quota"]["base_limit"], 3);
  EXPECT_EQ(d["refund_quota"]["used"], 2);
  EXPECT_EQ(d["refund_quota"]["extra"], 0);
  EXPECT_EQ(d["refund_quota"]["limit"], 3);
  // Limit 3 less the 2 counted refunds.
  EXPECT_EQ(d["refund_quota"]["remaining"], 1);
  EXPECT_EQ(d["refund_quota"]["unlimited"], false);
  const Json& vq = d["verification_quota"];
  EXPECT_EQ(vq["free_used"], 0);
  EXPECT_EQ(vq["free_remaining"], 2);
  EXPECT_EQ(vq["paid_remaining"], 0);
  EXPECT_EQ(vq["can_submit"], true);
  EXPECT_EQ(d["membership"]["member_level_id"], level0);
  EXPECT_EQ(d["membership"]["member_level"]["name"], "basic");
  // Counts rows after the GET, so a read that filled in the membership twice would show up here.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_memberships WHERE user_id = ?", {u}), 1);
  EXPECT_EQ(d["invite_code_logs"].size(), 50u);
  EXPECT_EQ(d["tickets"].size(), 10u);
  EXPECT_EQ(d["stats"]["orders_total"], 4);
  EXPECT_EQ(d["stats"]["orders_paid_amount"], 640);
  EXPECT_EQ(d["stats"]["tickets_total"], 12);
  EXPECT_EQ(d["stats"]["tickets_open"], 3);
  EXPECT_EQ(d["stats"]["tickets_unread"], 12);
  EXPECT_TRUE(d["invite_codes"].is_array());

  // An administrator's allowance is 99; an active agent has no refund limit.
  const std::int64_t staff = SeedUser(pool(), {{"role", "admin"}});
  EXPECT_EQ(Do("GET", UserPath(staff), RootToken()).data()["invite_code_quota"]["limit"], 99);
  InsertRow(pool(), "user_agents", {{"user_id", u}, {"status", "active"}});
  // Becoming an active agent changes the limit but not the history: `used` stays 2, and
  // `remaining` is null rather than a large number.
  const Json q = Do("GET", UserPath(u), AdminToken()).data()["refund_quota"];
  EXPECT_EQ(q["unlimited"], true);
  EXPECT_TRUE(q["remaining"].is_null());
  EXPECT_EQ(q["used"], 2);

  EXPECT_EQ(Do("GET", UserPath(u + 1000), AdminToken()).detail(), "user not found");
  // An id that is no number is a bad request, unlike the well-formed but absent id above, which is
  // reported as a user not found.
  EXPECT_EQ(Do("GET", "/api/v1/admin/users/abc", AdminToken()).status, 400);
}

// One account is read by both kinds of administrator. The stored values are encrypted through the
// identity service, as the router has to decrypt them with the same configuration.
TEST_F(UserAdmin, IdentityDataFullToSuperAdminMaskedToAdmin) {
  const std::int64_t u = SeedUser(pool(), {{"real_name", *identity->EncryptSensitiveOptional("张三丰")},
                                           {"id_card_no", *identity->EncryptSensitiveOptional("11010119900307123X")}});
  // The card number here is plain text on purpose: a record whose value cannot be decrypted must
  // come back unchanged instead of failing the whole detail.
  InsertRow(pool(), "user_verification_records",
            {{"user_id", u}, {"real_name", *identity->EncryptSensitiveOptional("张三丰")}, {"id_card_no", "not-encrypted"}});
  const Json full = Do("GET", UserPath(u), RootToken()).data();
  EXPECT_EQ(full["real_name"], "张三丰");
  EXPECT_EQ(full["real_name_full"], "张三丰");
  EXPECT_EQ(full["id_card_no_full"], "11010119900307123X");
  EXPECT_EQ(full["verification_records"][0]["real_name"], "张三丰");
  EXPECT_EQ(full["verification_records"][0]["id_card_no"], "not-encrypted");
  // Searches the whole serialized document, so a full value in any nested field, the verification
  // records included, fails the test. dump() leaves UTF-8 unescaped by default, which is what lets
  // the name be found as written.
  const std::string masked = Do("GET", UserPath(u), AdminToken()).data().dump();
  EXPECT_EQ(masked.find("张三丰"), std::string::npos);
  EXPECT_EQ(masked.find("11010119900307123X"), std::string::npos);
}

// ---- list ----

TEST_F(UserAdmin, ListFiltersAndClamps) {
  // The three users differ so that every filter matters: a is banned but has no admin role, c is
  // an admin but not banned, and b alone meets all three conditions.
  SeedUser(pool(), {{"username", "findme-a"}, {"status", "banned"}});
  const std::int64_t hit = SeedUser(pool(), {{"username", "findme-b"}, {"status", "banned"}, {"role", "admin"}});
  SeedUser(pool(), {{"username", "findme-c"}, {"role", "admin"}});
  struct Case {
    std::string query;
    std::int64_t total;
    int limit;
  };
  // `search` wins over `keyword` when both are sent: findme-c with findme gives 1, not 3. A limit
  // of 0 is raised to 1 and 500 is cut to 200, while the total stays 3 because it counts matches
  // and not the page. Without a limit the page is 50.
  const std::vector<Case> cases = {
      {"?search=findme&status=banned&role=admin", 1, 50},
      {"?keyword=findme", 3, 50},
      {"?search=findme-c&keyword=findme", 1, 50},
      {"?search=findme&limit=0", 3, 1},
      {"?search=findme&limit=500", 3, 200},
  };
  for (const Case& c : cases) {
    Reply r = Do("GET", "/api/v1/admin/users/" + c.query, AdminToken());
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.data()["total"], c.total) << c.query;
    EXPECT_EQ(r.data()["limit"], c.limit) << c.query;
  }
  Reply one = Do("GET", "/api/v1/admin/users/?search=findme&status=banned&role=admin", AdminToken());
  EXPECT_EQ(one.data()["items"][0]["id"], hit);
  // The size of a JSON object is its number of keys, so adding or dropping a field of the list
  // item has to be matched here.
  EXPECT_EQ(one.data()["items"][0].size(), 16u);
  Reply newest = Do("GET", "/api/v1/admin/users/?search=findme", AdminToken());
  // The user seeded last comes first.
  EXPECT_EQ(newest.data()["items"][0]["username"], "findme-c");
  EXPECT_EQ(Do("GET", "/api/v1/admin/users/", Token(SeedUser(pool()), "user")).status, 403);
}

// ---- update ----

TEST_F(UserAdmin, CallerChecks) {
  // A plain user for the value checks; `otherAdmin` is a target that a plain administrator may not
  // write.
  const std::int64_t u = SeedUser(pool());
  const std::int64_t otherAdmin = SeedUser(pool(), {{"role", "admin"}});
  struct Case {
    std::string name;
    std::string token;
    std::string method, path;
    Json body;
    int status;
    std::string detail;
  };
  // Several cases fix the order of the checks. A plain admin on their own account gets 403 before
  // the 400 about changing oneself, which only the super administrator reaches. The level
  // 18446744073709551615 is 2^64 - 1: valid JSON, but beyond a signed 64-bit id, so it has to be
  // refused and not wrapped to -1. Cases with a null body send no body at all.
  const std::vector<Case> cases = {
      {"role by admin", AdminToken(), "PATCH", UserPath(u), {{"role", "admin"}}, 403, "仅超级管理员可修改用户角色"},
      // A plain admin's own account is an administrator's: refused before anything else.
      {"own role by admin", AdminToken(), "PATCH", UserPath(admin), {{"role", "user"}}, 403, "Insufficient permissions"},
      {"own status", AdminToken(), "PATCH", UserPath(admin), {{"status", "banned"}}, 403, "Insufficient permissions"},
      {"own status by root", RootToken(), "PATCH", UserPath(root), {{"status", "banned"}}, 400, "不能修改自己的角色或状态"},
      {"own role by root", RootToken(), "PATCH", UserPath(root), {{"role", "user"}}, 400, "不能修改自己的角色或状态"},
      {"own ban", AdminToken(), "POST", UserPath(admin, "/ban"), nullptr, 403, "Insufficient permissions"},
      {"own ban by root", RootToken(), "POST", UserPath(root, "/ban"), nullptr, 400, "不能修改自己的状态"},
      {"missing user", AdminToken(), "PATCH", UserPath(u + 1000), Json::object(), 404, "user not found"},
      {"missing ban", AdminToken(), "POST", UserPath(u + 1000, "/ban"), nullptr, 404, "user not found"},
      {"bad role", RootToken(), "PATCH", UserPath(u), {{"role", "boss"}}, 400, "invalid role"},
      {"bad status", AdminToken(), "PATCH", UserPath(u), {{"status", "gone"}}, 400, "invalid status"},
      {"bad state", AdminToken(), "PATCH", UserPath(u), {{"id_card_verified", "x"}}, 400, "invalid verification status"},
      {"wrong kind", AdminToken(), "PATCH", UserPath(u), {{"nickname", 5}}, 400, "请求参数不正确"},
      {"level beyond int64", AdminToken(), "PATCH", UserPath(u), {{"member_level_id", 18446744073709551615ull}}, 400,
       "请求参数不正确"},
      {"bad email", AdminToken(), "PATCH", UserPath(u), {{"email", "not-mail"}}, 400, "邮箱格式不正确"},
      {"bad phone", AdminToken(), "PATCH", UserPath(u), {{"phone", "12"}}, 400, "手机号格式不正确"},
      {"admin's status", AdminToken(), "PATCH", UserPath(otherAdmin), {{"status", "banned"}}, 403, "Insufficient permissions"},
      {"admin's ban", AdminToken(), "POST", UserPath(otherAdmin, "/ban"), nullptr, 403, "Insufficient permissions"},
  };
  // The detail is compared as well as the status, since several different refusals share 400 or
  // 403.
  for (const Case& c : cases) {
    Reply r = Do(c.method, c.path, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body.dump();
    EXPECT_EQ(r.detail(), c.detail) << c.name;
  }
  // The table tried to ban this account by PATCH and by the ban route; neither may have written
  // anything before being refused.
  EXPECT_EQ(Column(otherAdmin, "status"), "active");
  // A null role is no change, also for oneself; a plain admin's own account is still not theirs to write.
  EXPECT_EQ(Do("PATCH", UserPath(u), AdminToken(), {{"role", nullptr}}).status, 200);
  EXPECT_EQ(Do("PATCH", UserPath(admin), AdminToken(), {{"role", nullptr}}).status, 403);
  // The rule against changing one's own role looks at the value, not at the presence of the key: a
  // null role passes and the nickname beside it is written.
  EXPECT_EQ(Do("PATCH", UserPath(root), RootToken(), {{"role", nullptr}, {"nickname", "me"}}).status, 200);
  EXPECT_EQ(Column(root, "nickname"), "me");
  // The super administrator may change another administrator.
  EXPECT_EQ(Do("PATCH", UserPath(otherAdmin), RootToken(), {{"status", "inactive"}}).status, 200);
}

// An administrator's account is written only by a super administrator: a plain admin's request
// that would write any field of it, by any route, is refused and leaves every table as it was.
TEST_F(UserAdmin, PlainAdminWritesNothingOfAnAdministratorsAccount) {
  // The balance covers the -100 adjustment tried below, so a refusal cannot be put down to missing
  // funds.
  const std::int64_t otherAdmin = SeedUser(pool(), {{"role", "admin"}, {"balance", 500}});
  // Gives the super administrator a nickname and a balance too, so that clearing the one or
  // lowering the other would change the row.
  pool().Exec("UPDATE users SET balance = 500, nickname = 'root' WHERE id = ?", {root});
  // The level and the gold tier are enabled, which makes the requests naming them valid apart from
  // their target.
  const std::int64_t level = InsertRow(pool(), "member_levels", {{"name", "vip"}, {"level", 2}, {"enabled", true}});
  InsertRow(pool(), "agent_tiers", {{"name", "Gold"}, {"code", "gold"}, {"enabled", true}});
  // One string of table checksums, equal before and after when no row of these tables changed.
  // Column 1 of the CHECKSUM TABLE result is the checksum; it is NULL for a table that does not
  // exist, and the dereference needs a value, so every name listed must be a real table. A new
  // route that writes elsewhere needs its table added.
  auto snapshot = [&] {
    std::string out;
    for (const char* table : {"users", "user_memberships", "user_agents", "user_verification_quotas", "balance_logs",
                              "user_refund_quota_logs", "user_invite_code_logs"}) {
      out += std::string(table) + "=" + *pool().QueryRow(std::string("CHECKSUM TABLE ") + table)->GetOpt<std::string>(1) + " ";
    }
    return out;
  };
  struct Case {
    std::string name, method, tail;
    Json body;
  };
  // An empty tail is the PATCH on the user itself; the others name a sub-route. A new writing
  // route of the tree belongs in this list, as nothing here finds it by itself.
  const std::vector<Case> cases = {
      {"email verified", "PATCH", "", {{"is_email_verified", true}}},
      {"phone verified", "PATCH", "", {{"is_phone_verified", true}}},
      {"nickname", "PATCH", "", {{"nickname", "taken over"}}},
      {"nickname cleared", "PATCH", "", {{"nickname", nullptr}}},
      {"avatar", "PATCH", "", {{"avatar", "/x.png"}}},
      {"member level", "PATCH", "", {{"member_level_id", level}}},
      {"level cleared", "PATCH", "", {{"member_level_id", nullptr}}},
      {"level lock", "PATCH", "", {{"member_level_locked", true}}},
      {"agent tier", "PATCH", "", {{"agent_tier", "gold"}}},
      {"id card state", "PATCH", "", {{"id_card_verified", "verified"}}},
      {"ban", "POST", "/ban", nullptr},
      {"unban", "POST", "/unban", nullptr},
      {"password", "POST", "/reset-password", Json::object()},
      {"balance", "POST", "/adjust-balance", {{"delta", -100}, {"remark", "x"}}},
      {"refund quota", "POST", "/refund-quota/add", {{"count", 1}, {"reason", "x"}}},
      {"invite quota", "POST", "/invite-code-quota/reset", {{"reason", "x"}}},
      {"verification quota", "POST", "/verification-quota/add", {{"count", 1}, {"reason", "x"}}},
      {"free verifications", "POST", "/verification-quota/reset-free", Json::object()},
      {"manual verification", "POST", "/verification", {{"verified", true}}},
  };
  const std::string before = snapshot();
  // Three targets: the super administrator, another administrator and the caller's own account.
  for (const std::int64_t target : {root, otherAdmin, admin}) {
    for (const Case& c : cases) {
      Reply r = Do(c.method, UserPath(target, c.tail), AdminToken(), c.body);
      EXPECT_EQ(r.status, 403) << target << " " << c.name << " " << r.body.dump();
      EXPECT_EQ(r.detail(), "Insufficient permissions") << c.name;
    }
  }
  // Compared once after all 57 requests (3 targets by 19 cases). A mismatch does not name the
  // request, but the checks inside the loop do when one was accepted.
  EXPECT_EQ(snapshot(), before);
  // Every writing route of the tree is refused, a request that would write nothing included.
  EXPECT_EQ(Do("PATCH", UserPath(root), AdminToken(), Json::object()).status, 403);
  // The same body is accepted for a plain user in CallerChecks, so here it is the target that
  // decides.
  EXPECT_EQ(Do("PATCH", UserPath(root), AdminToken(), {{"role", nullptr}}).status, 403);
  // The super administrator still may.
  Reply r = Do("PATCH", UserPath(otherAdmin), RootToken(),
               {{"is_email_verified", true}, {"nickname", "set by root"}, {"member_level_id", level}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // These writes show that the earlier refusals came from the caller's role and not from the
  // requests being unusable.
  EXPECT_EQ(Column(otherAdmin, "nickname"), "set by root");
  EXPECT_EQ(r.data()["membership"]["member_level_id"], level);
  EXPECT_EQ(Do("POST", UserPath(otherAdmin, "/adjust-balance"), RootToken(), {{"delta", 100}, {"remark", "x"}}).status,
            200);
  EXPECT_EQ(Do("POST", UserPath(otherAdmin, "/verification"), RootToken(), {{"verified", true}}).status, 200);
}

// Each step builds on the values the previous one left on `u` and `other`, so the order of the
// requests matters.
TEST_F(UserAdmin, ProfileFieldsIdentityAndContacts) {
  // The nickname, the remark and the verification time start out filled, so that finding them NULL
  // later proves they were cleared.
  const std::int64_t u = SeedUser(pool(), {{"nickname", "nick"}, {"id_card_verify_remark", "old"},
                                           {"id_card_verified_at", db::Value(std::string("2024-01-01 00:00:00"))}});
  const std::int64_t other = SeedUser(pool(), {{"phone", "13800138000"}});

  // One request mixes clearing and writing: the unverified state empties the identity columns, yet
  // the real name sent with it is still stored. Values are trimmed, a nickname of blanks becomes
  // NULL, and the email is lower-cased.
  Reply r = Do("PATCH", UserPath(u), AdminToken(),
               {{"id_card_verified", "unverified"}, {"real_name", " 李四 "}, {"nickname", "  "}, {"email", " Mixed@Example.COM "}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // The column holds ciphertext, so it is decrypted before it is compared.
  EXPECT_EQ(identity->DecryptSensitiveOptional(Column(u, "real_name")), "李四");
  // Column also gives nullopt for a missing row; the email check after the loop shows that the row
  // is there.
  for (const char* column : {"id_card_no", "id_card_no_hash", "id_card_verified_at", "id_card_verify_remark", "nickname"}) {
    EXPECT_FALSE(Column(u, column)) << column;
  }
  EXPECT_EQ(Column(u, "email"), "mixed@example.com");

  // The number is trimmed and its final x raised to X before it is encrypted and hashed.
  r = Do("PATCH", UserPath(u), AdminToken(), {{"id_card_no", " 11010119900307123x "}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(identity->DecryptSensitiveOptional(Column(u, "id_card_no")), "11010119900307123X");
  // The hash is taken from the normalized number, so different spellings of one number meet in the
  // same value. The next request relies on this: the number with a blank inside is accepted as the
  // user's own.
  EXPECT_EQ(Column(u, "id_card_no_hash"), identity->SensitiveHash("11010119900307123X"));
  // The user's own number is no duplicate; another user's is.
  EXPECT_EQ(Do("PATCH", UserPath(u), AdminToken(), {{"id_card_no", "110101 19900307123X"}}).status, 200);
  EXPECT_EQ(Do("PATCH", UserPath(other), AdminToken(), {{"id_card_no", "11010119900307123X"}}).detail(),
            "身份证号已被其他用户使用");
  EXPECT_EQ(Do("PATCH", UserPath(u), AdminToken(), {{"phone", "13800138000"}}).detail(), "该手机号已被其他账号占用");
  // The stored address is lower case and the one sent is not; the two still collide.
  EXPECT_EQ(Do("PATCH", UserPath(other), AdminToken(), {{"email", "MIXED@example.com"}}).detail(), "该邮箱已被其他账号占用");
  // A nickname key left out leaves it; null clears it.
  EXPECT_EQ(Do("PATCH", UserPath(other), AdminToken(), {{"nickname", "x"}}).status, 200);
  EXPECT_EQ(Do("PATCH", UserPath(other), AdminToken(), {{"is_phone_verified", true}}).status, 200);
  EXPECT_EQ(Column(other, "nickname"), "x");
  EXPECT_EQ(Do("PATCH", UserPath(other), AdminToken(), {{"nickname", nullptr}}).status, 200);
  EXPECT_FALSE(Column(other, "nickname"));
}

TEST_F(UserAdmin, MembershipLevelAndAgentTier) {
  // The nickname is there to show whether a refused request wrote part of itself.
  const std::int64_t u = SeedUser(pool(), {{"nickname", "before"}});
  const std::int64_t gold = InsertRow(pool(), "agent_tiers", {{"name", "Gold"}, {"code", "gold"}, {"enabled", true}});
  // Disabled, like the level `off` below: both exist, so their refusal is about being switched off
  // and not about a missing row.
  InsertRow(pool(), "agent_tiers", {{"name", "Old"}, {"code", "old"}, {"enabled", false}});
  const std::int64_t level = InsertRow(pool(), "member_levels", {{"name", "vip"}, {"level", 2}, {"enabled", true}});
  const std::int64_t off = InsertRow(pool(), "member_levels", {{"name", "off"}, {"level", 3}, {"enabled", false}});

  Reply r = Do("PATCH", UserPath(u), AdminToken(), {{"nickname", "after"}, {"member_level_id", off}});
  EXPECT_EQ(r.detail(), "会员等级不存在或已停用");
  // The valid nickname came in the same request as the disabled level, so a refusal must leave the
  // whole request unwritten.
  EXPECT_EQ(Column(u, "nickname"), "before");

  r = Do("PATCH", UserPath(u), AdminToken(), {{"member_level_id", level}, {"member_level_locked", true}, {"agent_tier", "gold"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["membership"]["member_level_id"], level);
  EXPECT_EQ(r.data()["membership"]["member_level_locked"], true);
  EXPECT_EQ(r.data()["membership"]["agent_tier"], "gold");
  // Read from the table to check the columns behind the answer: the tier is stored by id, and the
  // approver is the administrator who sent the request.
  auto agent = pool().QueryRow("SELECT status, agent_tier_id, approved_by FROM user_agents WHERE user_id = ?", {u});
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->Get<std::string>(0), "active");
  EXPECT_EQ(agent->Get<std::int64_t>(1), gold);
  EXPECT_EQ(agent->Get<std::int64_t>(2), admin);

  EXPECT_EQ(Do("PATCH", UserPath(u), AdminToken(), {{"agent_tier", "old"}}).detail(), "代理档位不存在或已停用");
  // An empty tier code and a level of 0 both mean "none"; neither is looked up as a code or an id.
  r = Do("PATCH", UserPath(u), AdminToken(), {{"agent_tier", ""}, {"member_level_id", 0}});
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.data()["membership"]["agent_tier"].is_null());
  EXPECT_TRUE(r.data()["membership"]["member_level_id"].is_null());
  // The agent row is kept and marked terminated with its tier set to NULL, not deleted, so the
  // query must still find it.
  agent = pool().QueryRow("SELECT status, agent_tier_id FROM user_agents WHERE user_id = ?", {u});
  EXPECT_EQ(agent->Get<std::string>(0), "terminated");
  EXPECT_TRUE(agent->IsNull(1));
}

// Sixteen administrators give sixteen users one ID number at once: exactly one keeps it.
TEST_F(UserAdmin, ConcurrentIDCardClaimsOneWins) {
  // Sixteen different users, so no request can pass as a user repeating their own number.
  std::vector<std::int64_t> users;
  for (int i = 0; i < 16; ++i) users.push_back(SeedUser(pool()));
  // Each call has its own request and response and shares the router. The throw turns a refusal
  // into that call's outcome text, while a call that returns normally is reported as "ok".
  auto outcomes = testsupport::RunConcurrently(16, [&](int i) {
    Reply r = Do("PATCH", UserPath(users[static_cast<std::size_t>(i)]), AdminToken(), {{"id_card_no", "11010119900307123X"}});
    if (r.status != 200) throw std::runtime_error(std::to_string(r.status) + " " + r.detail());
  });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 1);
  for (const auto& o : outcomes) {
    // A loser of the race must get the same 400 and message as an ordinary duplicate, not a server
    // error from the database.
    if (o != "ok") { EXPECT_EQ(o, "400 身份证号已被其他用户使用"); }
  }
  // Counts over the whole table, which works because no user seeded for this test has a card
  // number. It confirms that the losers stored no hash.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE id_card_no_hash IS NOT NULL", {}), 1);
}

// ---- ban, reset, impersonation ----

TEST_F(UserAdmin, BanEndsTheSessionUnbanRestores) {
  // The token is made once and used before and after the ban. The 401 therefore shows that a token
  // already issued stops working, not merely that a new login fails.
  const std::int64_t u = SeedUser(pool());
  const std::string token = Token(u, "user");
  EXPECT_EQ(Do("GET", "/api/v1/cart", token).status, 200);
  Reply r = Do("POST", UserPath(u, "/ban"), AdminToken());
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["status"], "banned");
  EXPECT_EQ(Do("GET", "/api/v1/cart", token).status, 401);
  // Unban has to lead to active from a status other than banned too, so the row is moved to
  // inactive first.
  pool().Exec("UPDATE users SET status = 'inactive' WHERE id = ?", {u});
  EXPECT_EQ(Do("POST", UserPath(u, "/unban"), AdminToken()).data()["status"], "active");
}

// Covers the refused resets first, then a generated password, then given ones. The refusals must
// leave both the hash and the sessions alone.
TEST_F(UserAdmin, PasswordReset) {
  const std::int64_t u = SeedUser(pool(), {{"username", "resetme"}, {"email", "resetme@example.com"},
                                           {"hashed_password", auth::HashPassword(kPassword)}});
  // Logs in with the username in the `email` field. It works while the password is still
  // kPassword, so it must not be called after a successful reset.
  auto refreshToken = [&] {
    http::Request req = http::NewRequest("POST", "/api/v1/auth/login",
                                         Json{{"email", "resetme"}, {"password", kPassword}}.dump());
    http::Response res;
    router->Serve(req, res);
    return Json::parse(res.body)["data"]["tokens"]["refresh_token"].get<std::string>();
  };
  // Sends no bearer: the refresh token in the body is the credential under test.
  auto refreshes = [&](const std::string& t) {
    return Do("POST", "/api/v1/auth/refresh", "", {{"refresh_token", t}}).status == 200;
  };
  const std::string before = refreshToken();
  const std::string hashBefore = *Column(u, "hashed_password");

  // Eighty one-byte characters, eight over the limit named in the message.
  EXPECT_EQ(Do("POST", UserPath(u, "/reset-password"), AdminToken(), {{"new_password", std::string(80, 'a')}}).detail(),
            "密码不能超过 72 个字节");
  EXPECT_EQ(Column(u, "hashed_password"), hashBefore);
  EXPECT_EQ(Do("POST", UserPath(u + 1000, "/reset-password"), AdminToken()).detail(), "user not found");
  EXPECT_EQ(Do("POST", UserPath(root, "/reset-password"), AdminToken()).detail(), "Insufficient permissions");
  EXPECT_TRUE(refreshes(before)) << "nothing revoked by the refused resets";

  // A second login gives a token that has not been refreshed yet, so its later refusal cannot be
  // blamed on the refresh made with `before`.
  const std::string current = refreshToken();
  // With no password in the body, one is generated and returned in the answer.
  Reply r = Do("POST", UserPath(u, "/reset-password"), AdminToken(), Json::object());
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const std::string generated = r.data()["password"].get<std::string>();
  EXPECT_EQ(generated.size(), 14u);
  // The four checks ask for a lower-case letter, a capital, a digit and a symbol. They hold on
  // every run only if the generator guarantees each kind; a free draw of 14 characters would miss
  // one now and then.
  EXPECT_TRUE(std::any_of(generated.begin(), generated.end(), ::islower));
  EXPECT_TRUE(std::any_of(generated.begin(), generated.end(), ::isupper));
  EXPECT_TRUE(std::any_of(generated.begin(), generated.end(), ::isdigit));
  EXPECT_NE(generated.find_first_of("!@#$%^&*"), std::string::npos);
  EXPECT_EQ(r.data()["refresh_revoked"], true);
  // The returned password must be the one that was stored, as the caller has no other way to learn
  // it.
  EXPECT_TRUE(auth::VerifyPassword(generated, *Column(u, "hashed_password")));
  EXPECT_FALSE(refreshes(current));

  struct Case {
    Json body;
    std::string password;
  };
  // `new_password` is used before `password`, and is trimmed: " given-1 " becomes given-1 and
  // "other" is ignored. When it is blank, `password` takes its place.
  const std::vector<Case> cases = {{{{"new_password", " given-1 "}, {"password", "other"}}, "given-1"},
                                   {{{"new_password", "  "}, {"password", "second"}}, "second"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Do("POST", UserPath(u, "/reset-password"), AdminToken(), c.body).data()["password"], c.password);
    // Checks the trimmed text against the hash, so the answer and the stored password cannot
    // differ by blanks.
    EXPECT_TRUE(auth::VerifyPassword(c.password, *Column(u, "hashed_password")));
  }
}

// The refused calls run first, so that the audit count after the one success also covers them.
TEST_F(UserAdmin, Impersonation) {
  const std::int64_t u = SeedUser(pool());
  const std::int64_t staff = SeedUser(pool(), {{"role", "admin"}});
  struct Case {
    std::string token;
    std::int64_t target;
    Json body;
    int status;
    std::string detail;
  };
  // The caller's role is tested with an otherwise valid request. A blank reason has its own
  // message, while a reason of the wrong type and a missing body are malformed requests. The last
  // case has a valid caller and reason, so the target's role alone refuses it.
  const std::vector<Case> cases = {
      {AdminToken(), u, {{"reason", "ticket"}}, 403, "Insufficient permissions"},
      {RootToken(), u, {{"reason", "   "}}, 400, "impersonation reason is required"},
      {RootToken(), u, {{"reason", 5}}, 400, "请求参数不正确"},
      {RootToken(), u, nullptr, 400, "请求参数不正确"},
      {RootToken(), staff, {{"reason", "ticket"}}, 400, "administrator accounts cannot be impersonated"},
  };
  for (const Case& c : cases) {
    Reply r = Do("POST", UserPath(c.target, "/impersonate"), c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << r.body.dump();
    EXPECT_EQ(r.detail(), c.detail) << c.body.dump();
  }
  Reply ok = Do("POST", UserPath(u, "/impersonate"), RootToken(), {{"reason", " ticket 42 "}});
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.data()["read_only"], true);
  // Four refused calls above were aimed at this user, so a count of 1 means that the successful
  // one alone was recorded.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM admin_impersonation_audits WHERE target_user_id = ?", {u}), 1);
  // The token is used as a bearer on a writing route: read_only has to be enforced by the router,
  // not just reported in the answer.
  EXPECT_EQ(Do("POST", "/api/v1/cart/", ok.data()["access_token"].get<std::string>(), Json::object()).status, 403);
}

}  // namespace
}  // namespace orv::commerce::testing
