// Member-level administration, spend event kinds and the recalculation of every user's spend
// and level.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "domain/commerce/core/time_words.h"
#include "user_ops_fixture.h"

namespace orv::commerce {
namespace {

using testing::UserOpsTest;
using testsupport::InsertRow;

// Sends requests through the administration routes and then reads the rows back, so the reply and
// the stored state are checked separately. Levels, memberships and spend events that a test needs
// beforehand are written straight to the database. Recalculation is the one operation here that
// spans tables: it reads spend events, their kinds and the levels, and writes the total and level
// of each user's membership, creating the row where there is none.
class LevelAdminTest : public UserOpsTest {
 protected:
  testing::Reply Admin(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return Do(method, "/admin/membership" + path, body, "admin");
  }
  // Dereferences the lookup at once, so the level must exist; after a delete, the tests rely on
  // the route's 404 instead.
  static MemberLevel Level(std::int64_t id) { return *db::FindByID<MemberLevel>(pool(), id); }
};

TEST_F(LevelAdminTest, OnlyAdministrators) {
  // No role at all gives 401, while a signed-in customer gives 403.
  EXPECT_EQ(Do("GET", "/admin/membership/levels").status, 401);
  EXPECT_EQ(Do("GET", "/admin/membership/levels", nullptr, "user").status, 403);
  EXPECT_EQ(Do("POST", "/admin/membership/spend/recalculate", nullptr, "user").status, 403);
}

TEST_F(LevelAdminTest, CreateListAndDelete) {
  // A name of blanks counts as missing, the same as no name at all in the next request.
  EXPECT_EQ(Admin("POST", "/levels", Json{{"name", "  "}}).detail(), "member level name is required");
  EXPECT_EQ(Admin("POST", "/levels", Json{{"level", 1}}).detail(), "member level name is required");
  // The name is fine here; a level sent as text fails as a malformed request, with the general
  // message.
  EXPECT_EQ(Admin("POST", "/levels", Json{{"name", "x"}, {"level", "1"}}).detail(), "请求参数不正确");

  auto made = Admin("POST", "/levels",
                    Json{{"name", "Gold"}, {"level", 2}, {"min_total_spent", 5000}, {"commission_rate", 300}, {"enabled", true}});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::int64_t gold = made.data()["id"].get<std::int64_t>();
  EXPECT_EQ(Level(gold).CommissionRate, 300);
  Admin("POST", "/levels", Json{{"name", "Off"}, {"level", 1}, {"enabled", false}});

  // The total covers both levels although the limit cuts the page to one, and status=enabled does
  // not remove the disabled level.
  auto page = Admin("GET", "/levels?limit=1&status=enabled").data();
  EXPECT_EQ(page["total"], 2);
  ASSERT_EQ(page["items"].size(), 1u);
  EXPECT_EQ(page["items"][0]["name"], "Off");  // disabled ones are listed, lowest level first

  EXPECT_EQ(Admin("DELETE", "/levels/" + std::to_string(gold)).data(), (Json{{"deleted", true}, {"id", gold}}));
  // Deleting again is an error and not a silent success.
  EXPECT_EQ(Admin("DELETE", "/levels/" + std::to_string(gold)).status, 404);
  EXPECT_EQ(Admin("DELETE", "/levels/abc").status, 400);
}

// A level members hold is not deleted under them (their cashback, discount and commission come
// from it): refused naming how many hold it, disabled or not, and done once they are moved.
TEST_F(LevelAdminTest, AHeldLevelIsNotDeletedUnderItsMembers) {
  const std::int64_t gold = SeedLevel("Gold", 2, 5000, true, 300);
  const std::int64_t silver = SeedLevel("Silver", 1, 1000, true, 200);
  std::vector<std::int64_t> members;
  for (int i = 0; i < 2; ++i) {
    members.push_back(testsupport::SeedUser(pool()));
    InsertRow(pool(), "user_memberships", {{"user_id", members.back()}, {"member_level_id", gold}});
  }
  const std::string path = "/levels/" + std::to_string(gold);
  // The first round leaves the level enabled and the second disables it before trying again; the
  // refusal depends on the members alone.
  for (const Json& change : {Json(nullptr), Json{{"enabled", false}}}) {
    if (!change.is_null()) ASSERT_EQ(Admin("PUT", path, change).status, 200);
    auto r = Admin("DELETE", path);
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(r.detail(), "该会员等级仍有 2 位会员，请先停用该等级，或把这些会员移到其他等级后再删除");
    EXPECT_EQ(Level(gold).Name, "Gold");
  }
  // Moves both members to Silver directly in the table, after which nothing holds Gold and the
  // same request succeeds.
  pool().Exec("UPDATE user_memberships SET member_level_id = ? WHERE member_level_id = ?", {silver, gold});
  EXPECT_EQ(Admin("DELETE", path).data(), (Json{{"deleted", true}, {"id", gold}}));
  EXPECT_EQ(Admin("DELETE", path).status, 404);
}

TEST_F(LevelAdminTest, RatesOutsideBasisPointsAndANegativeSpendAreRefused) {
  const std::int64_t id = SeedLevel("Silver", 1, 1000, true, 250);
  // Rates are basis points from 0 to 10000, where 10000 is 100%. The list includes the first value
  // beyond each end, 10001 and -1, and a negative spend threshold.
  const std::vector<Json> refused = {
      {{"max_points_discount_rate", 10001}}, {{"max_points_discount_rate", 20000}},
      {{"max_points_discount_rate", -1}},    {{"commission_rate", 10001}},
      {{"commission_rate", 99999}},          {{"commission_rate", -1}},
      {{"points_cashback_rate", 20000}},     {{"points_cashback_rate", -1}},
      {{"min_total_spent", -5}},
  };
  for (const Json& fields : refused) {
    // Creation needs a name, so one is added to a copy; without it the refusal could come from the
    // missing name. The update sends the bad field alone.
    Json body = fields;
    body["name"] = "Bent";
    auto created = Admin("POST", "/levels", body);
    EXPECT_EQ(created.status, 400) << body;
    EXPECT_EQ(created.detail(), "请求参数不正确") << body;
    auto updated = Admin("PUT", "/levels/" + std::to_string(id), fields);
    EXPECT_EQ(updated.status, 400) << fields;
  }
  // Just the seeded level remains, so no refused creation left a row, and the values below show
  // that no refused update changed it.
  EXPECT_EQ(pool().QueryRow("SELECT COUNT(*) FROM member_levels")->Get<std::int64_t>(0), 1);
  const MemberLevel kept = Level(id);
  EXPECT_EQ(kept.Name, "Silver");
  EXPECT_EQ(kept.MinTotalSpent, 1000);
  EXPECT_EQ(kept.CommissionRate, 250);
  EXPECT_EQ(kept.MaxPointsDiscountRate, 0);
  EXPECT_EQ(kept.PointsCashbackRate, 0);

  // The bounds themselves are rates.
  const Json edge{{"max_points_discount_rate", 10000}, {"commission_rate", 0}, {"points_cashback_rate", 10000},
                  {"min_total_spent", 0}};
  EXPECT_EQ(Admin("PUT", "/levels/" + std::to_string(id), edge).status, 200);
  EXPECT_EQ(Level(id).MaxPointsDiscountRate, 10000);
  // Creation must accept the same end values as the update.
  Json full = edge;
  full["name"] = "Full";
  EXPECT_EQ(Admin("POST", "/levels", full).status, 200);
}

TEST_F(LevelAdminTest, UpdateWritesThePresentKeysZeroAndFalseIncluded) {
  const std::int64_t id = SeedLevel("Silver", 1, 1000, true, 250);
  struct Case {
    Json body;
    std::string name;
    std::int64_t minSpent, commission;
    bool enabled;
  };
  // The cases run in order on one row, and each expects what the earlier ones left. The commission
  // goes from 250 to 0 in the second case and stays 0 in the rest, and the empty body at the end
  // changes nothing.
  for (const Case& c : std::vector<Case>{{Json{{"enabled", false}}, "Silver", 1000, 250, false},
                                         {Json{{"commission_rate", 0}}, "Silver", 1000, 0, false},
                                         {Json{{"name", "Silver+"}, {"min_total_spent", 0}, {"enabled", true}},
                                          "Silver+", 0, 0, true},
                                         {Json::object(), "Silver+", 0, 0, true}}) {
    auto r = Admin("PUT", "/levels/" + std::to_string(id), c.body);
    ASSERT_EQ(r.status, 200) << c.body << r.body;
    const MemberLevel stored = Level(id);
    EXPECT_EQ(stored.Name, c.name) << c.body;
    EXPECT_EQ(stored.MinTotalSpent, c.minSpent) << c.body;
    EXPECT_EQ(stored.CommissionRate, c.commission) << c.body;
    EXPECT_EQ(stored.Enabled, c.enabled) << c.body;
    EXPECT_EQ(r.data()["commission_rate"], c.commission);
    EXPECT_EQ(r.data()["level"], 1);
  }
  // An absent name keeps the old one, as the cases above show, but a name that is present and
  // empty is refused.
  EXPECT_EQ(Admin("PUT", "/levels/" + std::to_string(id), Json{{"name", ""}}).detail(), "member level name is required");
  auto missing = Admin("PUT", "/levels/999", Json{{"name", "Ghost"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.detail(), "record not found");
  // Updating an unknown id must not create a level.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM member_levels"), 1);
}

TEST_F(LevelAdminTest, SpendEventKinds) {
  InsertRow(pool(), "spend_event_type_configs",
            {{"code", "server_purchase"}, {"label", "Servers"}, {"enabled", true}, {"sort_order", 2}});
  InsertRow(pool(), "spend_event_type_configs", {{"code", "gift"}, {"label", "Gifts"}, {"enabled", false}, {"sort_order", 1}});

  auto disabled = Admin("GET", "/spend-event-types?status=disabled").data();
  ASSERT_EQ(disabled["items"].size(), 1u);
  EXPECT_EQ(disabled["items"][0]["code"], "gift");
  EXPECT_EQ(Admin("GET", "/spend-event-types?status=all").data()["total"], 2);

  struct Case {
    Json body;
    int status;
    std::string detail;
  };
  // The code and id that identify a kind cannot be patched, an unknown column is refused, and a
  // flag must be a real boolean and not text.
  for (const Case& c : std::vector<Case>{{Json{{"code", "other"}}, 400, "请求参数不正确"},
                                         {Json{{"no_such_column", 1}}, 400, "请求参数不正确"},
                                         {Json{{"enabled", "yes"}}, 400, "请求参数不正确"},
                                         {Json{{"id", 5}}, 400, "请求参数不正确"}}) {
    auto r = Admin("PATCH", "/spend-event-types/gift", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.detail(), c.detail) << c.body;
  }
  EXPECT_EQ(Admin("PATCH", "/spend-event-types/nope", Json{{"enabled", true}}).status, 404);

  // The key " enabled " is trimmed before it is matched, an empty key is skipped whatever its
  // value, and null clears the description.
  auto r = Admin("PATCH", "/spend-event-types/gift",
                 Json{{" enabled ", true}, {"label", "Gift cards"}, {"description", nullptr}, {"sort_order", 7}, {"", 1}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply uses capitalised field names. The ID is 2 because gift was inserted second.
  EXPECT_EQ(r.data(), (Json{{"ID", 2}, {"Code", "gift"}, {"Label", "Gift cards"}, {"Description", nullptr},
                            {"Enabled", true}, {"SortOrder", 7}}));
  EXPECT_EQ(Admin("GET", "/spend-event-types?status=disabled").data()["total"], 0);
}

TEST_F(LevelAdminTest, RecalculationFollowsCheckoutsRuleAndKeepsLockedLevels) {
  InsertRow(pool(), "spend_event_type_configs", {{"code", "server_purchase"}, {"enabled", true}});
  InsertRow(pool(), "spend_event_type_configs", {{"code", "gift"}, {"enabled", false}});
  const std::int64_t base = SeedLevel("base", 0, 0, true);
  const std::int64_t silverA = SeedLevel("silver-a", 1, 4000, true);
  SeedLevel("silver-b", 1, 3000, true);  // same level, higher id: the lower id wins
  SeedLevel("gold", 2, 8000, true);
  SeedLevel("hidden", 9, 100, false);  // never assigned

  // Events are placed relative to the start of the quarter, so the test gives the same result on
  // any day of the year.
  const db::Time start = currentQuarterStart(std::chrono::system_clock::now());
  int key = 0;
  // Numbers the events k1, k2 and so on, so that no two share an event_key.
  auto event = [&](std::int64_t user, const char* type, std::int64_t cents, db::Time at) {
    InsertRow(pool(), "user_spend_events", {{"user_id", user}, {"event_type", type},
                                            {"event_key", "k" + std::to_string(++key)}, {"amount_cents", cents},
                                            {"created_at", at}});
  };
  // climber: 5000 this quarter, 3000 last quarter, 90000 of a disabled kind.
  const std::int64_t climber = testsupport::SeedUser(pool());
  event(climber, "server_purchase", 5000, start);
  // One second before the boundary, so it belongs to the previous quarter.
  event(climber, "server_purchase", 3000, start - std::chrono::seconds(1));
  event(climber, "gift", 90000, start + std::chrono::hours(1));
  // locked: enough for gold, but the administrator fixed the level.
  const std::int64_t locked = testsupport::SeedUser(pool());
  InsertRow(pool(), "user_memberships", {{"user_id", locked}, {"member_level_id", base}, {"member_level_locked", true}});
  event(locked, "server_purchase", 9000, start);
  // idle: no events, no membership row yet.
  const std::int64_t idle = testsupport::SeedUser(pool());

  auto r = Admin("POST", "/spend/recalculate");
  ASSERT_EQ(r.status, 200) << r.body;
  // The locked user counts as updated too, though the level is kept.
  EXPECT_EQ(r.data(), (Json{{"updated", 3}, {"total_users", 3}}));

  // The total covers both quarters, 5000 + 3000, and leaves out the 90000 of the disabled kind.
  EXPECT_EQ(Membership(climber).TotalSpent, 8000);
  // The level follows this quarter's 5000 and not the total: 8000 would have reached gold. Both
  // silver levels are within reach at 4000 and 3000, and the lower id decides.
  EXPECT_EQ(Membership(climber).MemberLevelID, silverA);
  EXPECT_EQ(Membership(locked).MemberLevelID, base);
  EXPECT_TRUE(Membership(locked).MemberLevelLocked);
  // With no spend the user still gets a level, the one whose threshold is 0.
  EXPECT_EQ(Membership(idle).MemberLevelID, base);
  EXPECT_EQ(Membership(idle).TotalSpent, 0);
  // One row was there before; the other two were created by the recalculation.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM user_memberships"), 3);

  // Running again changes nothing.
  Admin("POST", "/spend/recalculate");
  EXPECT_EQ(Membership(climber).MemberLevelID, silverA);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM user_memberships"), 3);
}

TEST_F(LevelAdminTest, RecalculationWalksUsersInBatches) {
  // None of these users has a membership row. A user skipped or handled twice where one batch ends
  // and the next begins would make the counts differ from 501.
  for (int i = 0; i < 501; ++i) testsupport::SeedUser(pool());
  auto r = Admin("POST", "/spend/recalculate");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data(), (Json{{"updated", 501}, {"total_users", 501}}));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM user_memberships"), 501);
}

}  // namespace
}  // namespace orv::commerce
