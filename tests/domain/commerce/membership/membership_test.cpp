// The membership tree: public levels, the caller's membership with its level and quarter spend,
// the points history, and the shared helpers.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "domain/commerce/core/time_words.h"
#include "domain/commerce/membership/membership.h"
#include "domain/commerce/orders/points_ledger.h"
#include "user_ops_fixture.h"

namespace orv::commerce {
namespace {

using testing::UserOpsTest;
using testsupport::InsertRow;

// Seeds levels, users, spend events and point entries straight into the test database, then checks
// what the membership endpoints answer. Most requests go through the fixture's Do() without a
// caller or As() for a given user, and several tests also call the service functions directly, so
// that a reply and the function behind the same figure must agree. Scalar() reads the tables back
// where a reply alone would not show whether a row was written twice. Each test starts from the
// rows it seeds itself, so the order of seeding inside a test often matters.
class MembershipTest : public UserOpsTest {};

std::vector<std::string> Names(const Json& levels) {
  std::vector<std::string> out;
  for (const Json& l : levels) out.push_back(l["name"].get<std::string>());
  return out;
}

TEST(RandomToken, GivesLowerHexOfTheAskedLength) {
  // The odd lengths 1 and 33 matter: one byte prints as two hex digits, so a generator working in
  // whole bytes has to cut its last pair.
  for (int n : {1, 6, 8, 33}) {
    const std::string t = randomToken(n);
    EXPECT_EQ(t.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
  // Sixteen hex digits carry 64 bits, so two equal draws by chance are not a practical concern.
  EXPECT_NE(randomToken(16), randomToken(16));
}

TEST_F(MembershipTest, LevelsArePublicEnabledOnlyLowestFirstTiesByID) {
  // With no levels stored the reply is an empty array, not null.
  EXPECT_EQ(Do("GET", "/membership/levels").data(), Json::array());

  // The rows go in out of order on purpose. silver-a and silver-b share rank 1, and silver-a has
  // the higher spend threshold (1000 against 900) but the lower id, so its place in front proves
  // that ties go by id and not by threshold.
  SeedLevel("gold", 2, 5000, true);
  SeedLevel("off", 1, 100, false);
  SeedLevel("silver-a", 1, 1000, true);
  SeedLevel("base", 0, 0, true);
  SeedLevel("silver-b", 1, 900, true);

  auto r = Do("GET", "/membership/levels");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Names(r.data()), (std::vector<std::string>{"base", "silver-a", "silver-b", "gold"}));
  EXPECT_EQ(r.data()[3]["min_total_spent"], 5000);
  EXPECT_EQ(r.data()[3]["enabled"], true);
}

TEST_F(MembershipTest, MeNeedsACaller) {
  EXPECT_EQ(Do("GET", "/membership/me").status, 401);
  EXPECT_EQ(Do("GET", "/membership/me", nullptr, "0").detail(), "Could not validate credentials");
  EXPECT_EQ(Do("GET", "/membership/points/logs").status, 401);
}

TEST_F(MembershipTest, MeCreatesTheRowAtTheEntryLevel) {
  // The disabled level has the same rank 0 and the lower id, so it would be picked if the choice
  // of entry level ignored the enabled flag.
  SeedLevel("disabled-entry", 0, 0, false);
  const std::int64_t entry = SeedLevel("entry", 0, 0, true, 150);
  const std::int64_t user = testsupport::SeedUser(pool());

  auto r = As(user, "GET", "/membership/me");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data()["user_id"], user);
  EXPECT_EQ(r.data()["member_level_id"], entry);
  EXPECT_EQ(r.data()["member_level"]["name"], "entry");
  EXPECT_EQ(r.data()["level"], 0);
  EXPECT_EQ(r.data()["commission_rate"], 150);
  EXPECT_EQ(r.data()["current_quarter_spent"], 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM user_memberships WHERE user_id = ?", {user}), 1);

  // The second request has to find the row the first one created; the count staying at 1 shows
  // that reading is repeatable.
  As(user, "GET", "/membership/me");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM user_memberships WHERE user_id = ?", {user}), 1);
}

TEST_F(MembershipTest, ADeletedLevelReadsAsNoLevelADisabledOneStillShows) {
  const std::int64_t disabled = SeedLevel("retired", 3, 0, false, 700);
  const std::int64_t user = testsupport::SeedUser(pool());
  InsertRow(pool(), "user_memberships", {{"user_id", user}, {"member_level_id", disabled}});

  auto shown = As(user, "GET", "/membership/me").data();
  EXPECT_EQ(shown["level"], 3);
  EXPECT_EQ(shown["commission_rate"], 700);
  EXPECT_EQ(membershipLevel(svc(), Membership(user)), 3);
  EXPECT_EQ(membershipCommissionRate(svc(), Membership(user)), 700);

  // The membership row is left alone and now points to a missing level. Its member_level_id still
  // shows the old id, the level keys vanish from the reply instead of turning null, and the
  // commission rate falls to 0.
  db::Handle(pool()).Exec("DELETE FROM member_levels WHERE id = ?", {disabled});
  auto gone = As(user, "GET", "/membership/me").data();
  EXPECT_EQ(gone["commission_rate"], 0);
  EXPECT_FALSE(gone.contains("member_level"));
  EXPECT_FALSE(gone.contains("level"));
  EXPECT_EQ(gone["member_level_id"], disabled);
  EXPECT_EQ(membershipLevel(svc(), Membership(user)), 0);
  EXPECT_EQ(membershipCommissionRate(svc(), Membership(user)), 0);
}

TEST_F(MembershipTest, QuarterSpendCountsEnabledKindsFromTheShanghaiQuarterStart) {
  InsertRow(pool(), "spend_event_type_configs", {{"code", "server_purchase"}, {"enabled", true}});
  InsertRow(pool(), "spend_event_type_configs", {{"code", "gift"}, {"enabled", false}});
  const std::int64_t user = testsupport::SeedUser(pool());
  const db::Time start = currentQuarterStart(std::chrono::system_clock::now());
  int key = 0;
  // The running key gives every event its own event_key, so no two inserts can be taken for the
  // same event.
  auto event = [&](std::int64_t who, const char* type, std::int64_t cents, db::Time at) {
    InsertRow(pool(), "user_spend_events",
              {{"user_id", who}, {"event_type", type}, {"event_key", "k" + std::to_string(++key)},
               {"amount_cents", cents}, {"created_at", at}});
  };
  event(user, "server_purchase", 1000, start);                          // counts: at the start
  event(user, "server_purchase", 7000, start - std::chrono::seconds(1));  // last quarter
  event(user, "gift", 9000, start + std::chrono::hours(1));             // disabled kind
  event(user + 1, "server_purchase", 5000, start);                      // another user
  EXPECT_EQ(currentQuarterSelfSpent(svc(), user), 1000);

  // Sums are not held at zero: 1000 - 3500 gives -2500, and both quarter figures in the reply
  // carry the negative value.
  event(user, "server_purchase", -3500, start + std::chrono::hours(2));  // a reversal
  EXPECT_EQ(currentQuarterSelfSpent(svc(), user), -2500);
  auto me = As(user, "GET", "/membership/me").data();
  EXPECT_EQ(me["current_quarter_self_spent"], -2500);
  EXPECT_EQ(me["current_quarter_spent"], -2500);
}

TEST_F(MembershipTest, PointLogsAreABareArrayNewestFirstWithAClampedLimit) {
  const std::int64_t user = testsupport::SeedUser(pool());
  const std::int64_t other = testsupport::SeedUser(pool());
  for (int i = 1; i <= 120; ++i) addPoints(svc(), user, i, kActivityGift, 0, "r" + std::to_string(i), "");
  // This entry is the newest of all, so a list that forgot to filter by user would show it first.
  addPoints(svc(), other, 5, kActivityGift, 0, "theirs", "");

  struct Case {
    std::string query;
    std::size_t count;
  };
  // A missing or unreadable limit means 20, 0 is raised to 1 and 500 is lowered to 100. Offset 118
  // leaves 2 of the user's 120 entries.
  for (const Case& c : std::vector<Case>{{"", 20}, {"?limit=0", 1}, {"?limit=500", 100}, {"?limit=x", 20},
                                         {"?limit=5&offset=118", 2}}) {
    auto r = As(user, "GET", "/membership/points/logs" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    ASSERT_TRUE(r.data().is_array()) << c.query;
    EXPECT_EQ(r.data().size(), c.count) << c.query;
  }
  auto first = As(user, "GET", "/membership/points/logs?limit=1").data()[0];
  EXPECT_EQ(first["ref_no"], "r120");
  // Entry i adds i points, so the balance after the last one is 1 + 2 + ... + 120 = 7260.
  EXPECT_EQ(first["balance_after"], 120 * 121 / 2);
  EXPECT_EQ(first["change_type"], "activity_gift");
}

}  // namespace
}  // namespace orv::commerce
