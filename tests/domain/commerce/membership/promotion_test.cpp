// Invite codes, promotion links, affiliate clicks, the overview and rewards, over the /promotion
// tree and the real database; concurrent first overviews, code changes and races between users.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "domain/commerce/membership/promotion.h"
#include "http/message.h"
#include "support/concurrent.h"
#include "support/redis_fixture.h"
#include "user_ops_fixture.h"

namespace orv::commerce {
namespace {

using testing::Outcome;
using testing::Reply;
using testing::UserOpsTest;
using testsupport::InsertRow;
using testsupport::RunConcurrently;
using testsupport::SeedSetting;
using testsupport::SeedUser;

// Checks how invite codes are made, changed and traced back to a user, and what is recorded and
// reported around them. A code lives in the users row, while user_invite_codes keeps the codes a
// user has held with one marked current, so tests that change codes look at both tables. Clicks
// store a row tied to the code's owner when there is one, and the overview adds up clicks,
// invitees and settlements for that owner. Redis is emptied before each test because click counts
// kept there would otherwise carry over. The concurrent tests compare the outcomes of all threads
// with the rows left behind.
class PromotionTest : public UserOpsTest {
 protected:
  // Clicks are counted in Redis.
  void SetUp() override {
    testsupport::TestRedis::Get().Flush();
    // The client is set before the base SetUp() runs, so it is already in place for whatever the
    // base class builds.
    redis_ = testsupport::TestRedis::Get().client();
    UserOpsTest::SetUp();
  }
  // Reads the code from the users row itself and not from a reply. NULL comes back as an empty
  // string; the user must exist, since the row is used without a test.
  static std::string CurrentCode(std::int64_t user) {
    auto row = db::Handle(pool()).QueryRow("SELECT invite_code FROM users WHERE id = ?", {user});
    return row->GetOpt<std::string>(0).value_or("");
  }
};

using testsupport::Count;

TEST(InviteCodeRules, ChangeLimitByRoleAndExtra) {
  struct Case {
    std::string role;
    std::int64_t extra, limit;
  };
  // An ordinary user has 3 changes plus the extra, and a negative extra counts as none. For both
  // admin roles the limit is 99 whatever the extra says, so -5 does not lower it and 40 does not
  // raise it.
  for (const Case& c : std::vector<Case>{
           {"user", 0, 3}, {"user", 2, 5}, {"user", -5, 3}, {"admin", -5, 99}, {"super_admin", 40, 99}}) {
    UserAccount u;
    u.Role = c.role;
    u.InviteCodeChangeExtra = c.extra;
    EXPECT_EQ(inviteCodeChangeLimit(u), c.limit) << c.role << " " << c.extra;
  }
}

TEST(InviteCodeRules, LinksAlphaNumAndFirstText) {
  // All slashes at the end of the base are dropped, a path in it is kept, and an empty base yields
  // a link relative to the site.
  EXPECT_EQ(promotionLink("https://shop.example///", "AB12"), "https://shop.example/register?ref=AB12");
  EXPECT_EQ(promotionLink("https://shop.example/app", "X"), "https://shop.example/app/register?ref=X");
  EXPECT_EQ(promotionLink("", "X"), "/register?ref=X");

  for (const char* ok : {"a", "AB12", "z9Z0"}) EXPECT_TRUE(alphaNum(ok)) << ok;
  // Only ASCII letters and digits pass. The empty string is refused as well, so callers need no
  // separate test for it.
  for (const char* bad : {"", "a-b1", "ab 1", "ÄB12", "ab_1"}) EXPECT_FALSE(alphaNum(bad)) << bad;

  // Missing and blank entries are skipped, and the first real text is returned trimmed. If none is
  // left the result is nullopt, not an empty string.
  EXPECT_EQ(firstStringPtr({std::nullopt, std::string("  "), std::string(" Title "), std::string("x")}), "Title");
  EXPECT_EQ(firstStringPtr({std::nullopt, std::string("\t")}), std::nullopt);
}

TEST_F(PromotionTest, FirstOverviewStoresAGeneratedCodeAndLaterOnesKeepIt) {
  const std::int64_t user = SeedMember(120);
  SeedSetting(pool(), "platform.frontend_url", "https://front.example///");

  Reply first = As(user, "GET", "/promotion/me");
  ASSERT_EQ(first.status, 200) << first.body.dump();
  const std::string code = first.data()["invite_code"].get<std::string>();
  // A generated code is six hex digits in upper case.
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9A-F]{6}"))) << code;
  EXPECT_EQ(CurrentCode(user), code);
  EXPECT_EQ(first.data()["invite_link"], "https://front.example/register?ref=" + code);
  EXPECT_EQ(first.data()["register_link"], first.data()["invite_link"]);
  EXPECT_EQ(first.data()["invite_code_change_limit"], 3);
  EXPECT_EQ(first.data()["invite_code_change_remaining"], 3);
  EXPECT_EQ(first.data()["available_points"], 120);
  // The number of keys is fixed so that a field added to or dropped from the overview is noticed
  // here.
  EXPECT_EQ(first.data().size(), 17u);

  // The second overview must read the stored code. Drawing a new one each time would break links
  // already handed out.
  EXPECT_EQ(As(user, "GET", "/promotion/me").data()["invite_code"], code);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM user_invite_codes WHERE user_id = ? AND code = ? AND is_current = 1 "
                   "AND source = 'generated'",
                   {user, code}),
            1);
  EXPECT_EQ(Do("GET", "/promotion/me").status, 401);
}

TEST_F(PromotionTest, LinkBasePrefersTheEditorKeyThenPromotionThenFrontend) {
  const std::int64_t user = SeedUser(pool(), {{"invite_code", "BASE1"}});
  struct Step {
    std::string key, value, link;
  };
  // Settings from earlier steps stay in place, so each step shows its key winning over those
  // before it. The last step blanks the editor key, and the link falls back to the promotion key
  // and not all the way to the frontend one. Blanks and closing slashes are removed on the way.
  for (const Step& s : std::vector<Step>{
           {"platform.frontend_url", "https://front.example", "https://front.example/register?ref=BASE1"},
           {"promotion.base_url", "https://promo.example/", "https://promo.example/register?ref=BASE1"},
           {"platform.promotion_base_url", " https://editor.example// ", "https://editor.example/register?ref=BASE1"},
           {"platform.promotion_base_url", "  ", "https://promo.example/register?ref=BASE1"}}) {
    SeedSetting(pool(), s.key, s.value);
    EXPECT_EQ(PromotionOverview(svc(), user)["invite_link"], s.link) << s.key << "=" << s.value;
  }
}

TEST_F(PromotionTest, OverviewCountsClicksInviteesRewardsAndLevel) {
  const std::int64_t level = SeedLevel("Gold", 3, 0, true, 750);
  const std::int64_t user = SeedUser(pool(), {{"invite_code", "OVR1"}});
  InsertRow(pool(), "user_memberships", {{"user_id", user}, {"member_level_id", level}, {"available_points", 9}});
  const std::int64_t other = SeedUser(pool());
  for (int i = 0; i < 2; ++i) InsertRow(pool(), "affiliate_clicks", {{"aff_code", "OVR1"}, {"agent_id", user}});
  // A click for another agent, which must not appear in this user's count.
  InsertRow(pool(), "affiliate_clicks", {{"aff_code", "X"}, {"agent_id", other}});
  // Being bound to the user is what makes this account count as registered through them.
  SeedUser(pool(), {{"bound_agent_id", user}});
  struct S {
    std::string type, status;
    std::int64_t points;
  };
  int n = 0;
  // Settled member commissions give 100 + 20 = 120, and pending and frozen ones together 5 + 7 =
  // 12. The reversed 3 are reported apart, and the agent profit of 1000 must not enter any of
  // these sums.
  for (const S& s : std::vector<S>{{"member_commission", "settled", 100},
                                   {"member_commission", "settled", 20},
                                   {"member_commission", "pending", 5},
                                   {"member_commission", "frozen", 7},
                                   {"member_commission", "reversed", 3},
                                   {"agent_profit", "settled", 1000}}) {
    InsertRow(pool(), "agent_settlements",
              {{"order_id", ++n}, {"order_no", "NO" + std::to_string(n)}, {"settlement_type", s.type},
               {"user_id", user}, {"status", s.status}, {"points_amount", s.points}});
  }

  Json o = PromotionOverview(svc(), user);
  EXPECT_EQ(o["click_count"], 2);
  EXPECT_EQ(o["registered_count"], 1);
  EXPECT_EQ(o["reward_points"], 120);
  EXPECT_EQ(o["settled_reward_points"], 120);
  EXPECT_EQ(o["frozen_reward_points"], 12);
  EXPECT_EQ(o["reversed_reward_points"], 3);
  EXPECT_EQ(o["available_points"], 9);
  // The reward rate is the commission rate of the member's level.
  EXPECT_EQ(o["reward_rate"], 750);
  EXPECT_EQ(o["member_level"], 3);
  EXPECT_EQ(o["member_level_name"], "Gold");
}

TEST_F(PromotionTest, ChangeStoresTheCodeAndTheOldOneStillPointsToTheUser) {
  const std::int64_t user = SeedUser(pool(), {{"invite_code", "OLD7"}});
  // The code is trimmed and put into upper case before it is stored, so " ab12 " becomes AB12.
  Reply r = As(user, "PATCH", "/promotion/invite-code", Json{{"invite_code", " ab12 "}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["invite_code"], "AB12");
  EXPECT_EQ(r.data()["invite_code_change_count"], 1);
  EXPECT_EQ(r.data()["invite_code_change_remaining"], 2);
  EXPECT_EQ(r.data()["invite_code_edit_enabled"], true);
  EXPECT_EQ(CurrentCode(user), "AB12");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM user_invite_codes WHERE user_id = ? AND is_current = 1", {user}), 1);

  // OLD7 was seeded only in the users row, with no history row. It still has to lead to its user
  // after the change, in either case, or links shared earlier would stop working.
  for (const char* old : {"OLD7", "old7", "AB12"}) {
    auto owner = inviteCodeOwner(svc(), old);
    ASSERT_TRUE(owner) << old;
    EXPECT_EQ(owner->ID, user);
  }
  EXPECT_FALSE(inviteCodeOwner(svc(), "NOBODY"));
  // A blank code has no owner, even though some users may have no code at all.
  EXPECT_FALSE(inviteCodeOwner(svc(), "  "));
}

TEST_F(PromotionTest, ChangeRefusals) {
  // The stored code is in lower case and the request below in upper case, so the clash is found
  // only if case is ignored.
  const std::int64_t holder = SeedUser(pool(), {{"invite_code", "taken1"}});
  // A code another user has given up stays reserved, since it still leads to that user. An agent's
  // code, seeded two lines further down, blocks a change in the same way.
  InsertRow(pool(), "user_invite_codes", {{"user_id", holder}, {"code", "FORMER"}, {"is_current", false}});
  const std::int64_t agentOwner = SeedUser(pool());
  InsertRow(pool(), "user_agents", {{"user_id", agentOwner}, {"status", "active"}, {"invite_code", "AGCODE"}});
  const std::int64_t user = SeedUser(pool(), {{"invite_code", "MINE1"}});
  InsertRow(pool(), "user_invite_codes", {{"user_id", user}, {"code", "MYOLD"}, {"is_current", false}});

  struct Case {
    std::string code, outcome;
  };
  // The rows run in turn on one user. Three characters are accepted, while two and nine are
  // refused. Refusals do not use up a change, so the three successes (myold, mine1, ABC) reach the
  // limit of 3, and ABCD, a valid and free code, is refused for that reason alone.
  for (const Case& c : std::vector<Case>{{"ab", "400 invalid invite code"},
                                         {"ABCDEFGHI", "400 invalid invite code"},
                                         {"a-b1", "400 invalid invite code"},
                                         {"ÄB12", "400 invalid invite code"},
                                         {"TAKEN1", "400 invite code already exists"},
                                         {"former", "400 invite code already exists"},
                                         {"agcode", "400 invite code already exists"},
                                         {"myold", "ok"},    // a code the user held before
                                         {"mine1", "ok"},    // the code held now, in another case
                                         {"ABC", "ok"},
                                         {"ABCD", "400 invite code change limit reached"}}) {
    EXPECT_EQ(Outcome([&] { UpdateInviteCode(svc(), user, c.code); }), c.outcome) << c.code;
  }
  EXPECT_EQ(CurrentCode(user), "ABC");
  EXPECT_EQ(Scalar("SELECT invite_code_change_count FROM users WHERE id = ?", {user}), 3);

  SeedSetting(pool(), "promotion.invite_code_edit_enabled", false);
  const std::int64_t fresh = SeedUser(pool());
  Reply off = As(fresh, "PATCH", "/promotion/invite-code", Json{{"invite_code", "FRESH1"}});
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(off.detail(), "invite code editing is disabled");
  EXPECT_EQ(As(fresh, "GET", "/promotion/me").data()["invite_code_edit_enabled"], false);
  // Editing is still switched off here, yet a broken body gets 400 and not 403: the body is read
  // before the switch is looked at.
  EXPECT_EQ(As(fresh, "PATCH", "/promotion/invite-code", "{").status, 400);
}

TEST_F(PromotionTest, UsersRacingForOneCodeLeaveOneOwner) {
  std::vector<std::int64_t> users;
  for (int i = 0; i < 16; ++i) users.push_back(SeedUser(pool()));
  // Half the threads send the code in lower case, so the race is also between two spellings of one
  // code. The last argument rethrows each exception inside Outcome(), which adds the status to the
  // text.
  auto out = RunConcurrently(16, [&](int i) { UpdateInviteCode(svc(), users[i], i % 2 ? "race9" : "RACE9"); },
                             [](const std::exception_ptr& e) { return Outcome([&] { std::rethrow_exception(e); }); });
  EXPECT_EQ(Count(out, "ok"), 1);
  EXPECT_EQ(Count(out, "400 invite code already exists"), 15);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM users WHERE invite_code = 'RACE9'"), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM user_invite_codes WHERE code = 'RACE9'"), 1);
  // The sum over all sixteen users shows that the losers were not charged a change for a code they
  // did not get.
  EXPECT_EQ(Scalar("SELECT SUM(invite_code_change_count) FROM users WHERE id BETWEEN ? AND ?",
                   {users.front(), users.back()}),
            1);
}

TEST_F(PromotionTest, ConcurrentChangesOfOneUserStopAtTheLimit) {
  const std::int64_t user = SeedUser(pool());
  // Every thread asks for a code of its own, so no call can fail over a taken code; only the limit
  // can stop them. If the count were read without holding off the other threads, more than 3 could
  // pass.
  auto out = RunConcurrently(16, [&](int i) { UpdateInviteCode(svc(), user, "LIM" + std::to_string(i)); },
                             [](const std::exception_ptr& e) { return Outcome([&] { std::rethrow_exception(e); }); });
  EXPECT_EQ(Count(out, "ok"), 3);
  EXPECT_EQ(Count(out, "400 invite code change limit reached"), 13);
  EXPECT_EQ(Scalar("SELECT invite_code_change_count FROM users WHERE id = ?", {user}), 3);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM user_invite_codes WHERE user_id = ?", {user}), 3);
  // Three changes leave three history rows, and each change has to clear the mark of the one
  // before it.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM user_invite_codes WHERE user_id = ? AND is_current = 1", {user}), 1);
}

TEST_F(PromotionTest, ConcurrentFirstOverviewsAgreeOnOneCode) {
  const std::int64_t user = SeedUser(pool());
  // The vector has its full size before the threads start, and each writes only its own slot, so
  // no lock is needed.
  std::vector<std::string> codes(16);
  auto out = RunConcurrently(
      16, [&](int i) { codes[i] = PromotionOverview(svc(), user)["invite_code"].get<std::string>(); });
  EXPECT_EQ(Count(out, "ok"), 16);
  // A thread that loses the race to store the first code must return the stored one, not the one
  // it drew itself.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), codes.front()), 16);
  EXPECT_EQ(CurrentCode(user), codes.front());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM user_invite_codes WHERE user_id = ?", {user}), 1);
}

TEST_F(PromotionTest, AffiliateClicksAndInfo) {
  // The nickname is only blanks, so the agent's public name falls back to the username.
  const std::int64_t agent = SeedUser(pool(), {{"invite_code", "CLK1"}, {"nickname", "  "}, {"username", "alice"}});
  const std::int64_t tier = InsertRow(pool(), "agent_tiers", {{"name", "Silver"}, {"code", "silver"}});
  // A suspended agent still gets clicks and is still shown with the tier name.
  InsertRow(pool(), "user_agents", {{"user_id", agent}, {"status", "suspended"}, {"agent_tier_id", tier}});

  // The click is matched to CLK1 without regard to case, but the code is stored as sent apart from
  // the blanks. With no landing_url in the body, the address of the request itself is kept, query
  // included.
  Reply hit = Do("POST", "/promotion/aff-click?x=1", Json{{"aff_code", " clk1 "}, {"utm_source", "mail"}});
  ASSERT_EQ(hit.status, 200) << hit.body.dump();
  EXPECT_EQ(hit.data(), (Json{{"ok", true}}));
  // A code that belongs to nobody is still recorded, with no agent, and the caller gets the same
  // status as for a hit.
  Reply miss = Do("POST", "/promotion/aff-click", Json{{"aff_code", "NOPE"}, {"landing_url", "/p?a=b"}});
  ASSERT_EQ(miss.status, 200);
  // A code that is too long is cut to 512 characters and does not fail the request.
  const std::string longCode(600, 'Z');
  EXPECT_EQ(Do("POST", "/promotion/aff-click", Json{{"aff_code", longCode}}).status, 200);

  auto clicks = db::Find<AffiliateClick>(pool(), "ORDER BY id");
  ASSERT_EQ(clicks.size(), 3u);
  EXPECT_EQ(clicks[0].AffCode, "clk1");
  EXPECT_EQ(clicks[0].AgentID, agent);
  EXPECT_EQ(clicks[0].LandingURL, "/api/v1/promotion/aff-click?x=1");
  EXPECT_EQ(clicks[0].IP, "127.0.0.1");
  EXPECT_EQ(clicks[0].UTMSource, "mail");
  EXPECT_EQ(clicks[0].UTMMedium, std::nullopt);
  EXPECT_EQ(clicks[0].UserAgent, std::nullopt);
  EXPECT_EQ(clicks[1].AgentID, std::nullopt);
  EXPECT_EQ(clicks[1].LandingURL, "/p?a=b");
  EXPECT_EQ(clicks[2].AffCode, std::string(512, 'Z'));

  http::Request req = http::NewRequest("POST", "/c", "");
  // This request is built by hand to set an address and headers of its own. The brackets and the
  // port must go, leaving the plain IPv6 address.
  req.remote_addr = "[2001:db8::1]:443";
  req.headers.Set("User-Agent", "  Bot/1 ");
  req.headers.Set("Referer", "https://ref.example/");
  // Every field of the body is left at its default, which stores an empty code and still records
  // the click.
  AffiliateClickRequest blank;
  RecordAffiliateClick(svc(), &req, blank);
  auto last = db::Find<AffiliateClick>(pool(), "ORDER BY id DESC LIMIT 1").front();
  EXPECT_EQ(last.IP, "2001:db8::1");
  EXPECT_EQ(last.UserAgent, "Bot/1");
  EXPECT_EQ(last.Referer, "https://ref.example/");
  EXPECT_EQ(last.AffCode, "");

  Reply info = Do("GET", "/promotion/aff-info?code=clk1");
  ASSERT_EQ(info.status, 200);
  // The reply repeats the code as it was asked, not as the owner has it stored.
  EXPECT_EQ(info.data(), (Json{{"aff_code", "clk1"}, {"agent_name", "alice"}, {"agent_tier", "Silver"}}));
  Reply nobody = Do("GET", "/promotion/aff-info?code=NOPE");
  EXPECT_EQ(nobody.status, 200);
  // An unknown code and a missing one both answer with null data and not with an error.
  EXPECT_TRUE(nobody.data().is_null());
  EXPECT_TRUE(Do("GET", "/promotion/aff-info").data().is_null());
}

// An anonymous caller stores little: a click's texts are cut to their lengths, and one client
// address stores kClicksPerClientWindow clicks a window, counted once for every server process
// (two services here) however many calls race.
TEST_F(PromotionTest, AnonymousClicksStoreShortFieldsAndFewRowsPerClient) {
  // 64 KiB, meant to be longer than every limit checked below.
  const std::string big(64 << 10, 'x');
  const AffiliateClickRequest body{"code", big, big, big, big, big, big};
  auto clickFrom = [&](const Service& s, const std::string& ip) {
    http::Request req = http::NewRequest("POST", "/api/v1/promotion/aff-click?" + big, "");
    req.remote_addr = ip + ":5000";
    req.headers.Set("User-Agent", big);
    req.headers.Set("Referer", big);
    EXPECT_EQ(RecordAffiliateClick(s, &req, body), (Json{{"ok", true}}));
  };
  // The second service has its own object but shares the database and the Redis client, as another
  // server process would.
  const Service other = NewService(db::Handle(pool()), redis_, logger_);
  auto out = RunConcurrently(16, [&](int i) {
    // Sixteen threads make 64 calls each, 1024 in all from one address. Calls past the limit also
    // answer ok, so the caller cannot tell whether a click was stored.
    for (int call = 0; call < 64; ++call) clickFrom(i % 2 ? svc() : other, "192.0.2.7");
  });
  EXPECT_EQ(Count(out, "ok"), 16);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM affiliate_clicks WHERE ip = '192.0.2.7'"), kClicksPerClientWindow);
  // Another client is counted on its own.
  clickFrom(svc(), "198.51.100.1");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM affiliate_clicks WHERE ip = '198.51.100.1'"), 1);

  struct Column {
    const char* name;
    std::size_t bytes;
  } columns[] = {{"landing_url", kClickURLBytes}, {"referer", kClickURLBytes}, {"user_agent", kClickUserAgentBytes},
                 {"utm_source", kClickUTMBytes},  {"utm_medium", kClickUTMBytes}, {"utm_campaign", kClickUTMBytes},
                 {"utm_content", kClickUTMBytes}, {"utm_term", kClickUTMBytes}};
  for (const Column& c : columns) {
    // The longest stored value must have exactly the limit's length: a smaller one would mean the
    // text was dropped or cut too far. The column name comes from the fixed list above, because a
    // placeholder can stand only for a value.
    EXPECT_EQ(Scalar(std::string("SELECT MAX(LENGTH(") + c.name + ")) FROM affiliate_clicks"),
              static_cast<std::int64_t>(c.bytes))
        << c.name;
  }

  // Without Redis no count holds across processes: the click is answered and not stored.
  const Service unbounded = NewService(db::Handle(pool()), {}, logger_);
  clickFrom(unbounded, "203.0.113.9");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM affiliate_clicks WHERE ip = '203.0.113.9'"), 0);
}

TEST_F(PromotionTest, RewardsListMemberCommissionsNewestFirst) {
  const std::int64_t user = SeedUser(pool());
  auto settle = [&](const std::string& type, const std::string& created, std::int64_t points) {
    // The counter is static so that every call gets a new order id and order number.
    static int n = 100;
    ++n;
    return InsertRow(pool(), "agent_settlements",
                     {{"order_id", n}, {"order_no", "R" + std::to_string(n)}, {"settlement_type", type},
                      {"user_id", user}, {"status", "settled"}, {"points_amount", points},
                      {"created_at", created}, {"remark", "r"}});
  };
  const std::int64_t older = settle("member_commission", "2026-01-01 00:00:00", 10);
  // A settlement of another kind dated between the two commissions; it would show up as a third
  // row if the list did not filter by type.
  settle("agent_profit", "2026-02-01 00:00:00", 99);
  const std::int64_t newer = settle("member_commission", "2026-03-01 00:00:00", 20);

  Reply r = As(user, "GET", "/promotion/rewards");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.data().size(), 2u);
  EXPECT_EQ(r.data()[0]["id"], "settlement-" + std::to_string(newer));
  EXPECT_EQ(r.data()[1]["id"], "settlement-" + std::to_string(older));
  EXPECT_EQ(r.data()[0]["source"], "settlement");
  EXPECT_EQ(r.data()[0]["points"], 20);
  EXPECT_EQ(r.data()[0]["created_at"], "2026-03-01T00:00:00Z");
  // A settlement with no settled time shows null, although its status here is settled.
  EXPECT_TRUE(r.data()[0]["settled_at"].is_null());
  EXPECT_EQ(r.data()[0].size(), 11u);
  // Skipping the newest entry leaves the older one with 10 points, so the offset is applied after
  // sorting.
  EXPECT_EQ(As(user, "GET", "/promotion/rewards?limit=1&offset=1").data()[0]["points"], 10);
}

}  // namespace
}  // namespace orv::commerce
