// Announcements: visibility, order and read marks on the user side; the administrators' tree
// (list, save, delete, broadcast) behind the role guard, against a real database.

#include <algorithm>
#include <chrono>
#include <vector>

#include "../admin_fixture.h"
#include "db/record_json.h"
#include "domain/commerce/notify/announcements.h"

namespace orv::commerce {
namespace {

using std::chrono::hours;
using std::chrono::seconds;
using testing::Reply;
using testsupport::Fields;
using testsupport::InsertRow;
using testsupport::SeedUser;

constexpr char kBase[] = "/api/v1/admin/announcements";

// Mounts just the announcement tree of the admin handler on top of what AdminTest prepares.
// Administrators' calls go through Do and the router, while the user side is called as plain
// functions on svc(). User ids such as 7 or 42 in those calls need no users row.
class AnnouncementsTest : public testing::AdminTest {
 protected:
  void SetUp() override {
    // service_ and logger_ come from the base class and are used right below, so its SetUp has to
    // run first.
    AdminTest::SetUp();
    auto auth = middleware::NewAuth(std::make_shared<testing::RoleAuthenticator>(), logger_);
    auto admin = NewAdminHandler(service_, auth, logger_);
    auto v1 = http::Router::New();
    v1->Mount("/admin/announcements", admin->AnnouncementRoutes());
    tree_ = http::Router::New();
    tree_->Mount("/api/v1", v1);
  }

  const Service& svc() const { return *service_; }

  // Inserts past the service, so columns that are not named keep their table defaults and none of
  // the service's completion rules apply. The content is added unconditionally, so a caller must
  // not pass its own; a title is added only when the caller gave none.
  std::int64_t seedAnnouncement(Fields fields) {
    fields.emplace_back("content", "body");
    if (std::none_of(fields.begin(), fields.end(), [](const auto& f) { return f.first == "title"; })) {
      fields.emplace_back("title", "T");
    }
    return InsertRow(pool(), "announcements", fields);
  }

  // Keeps the order of the items, so comparing the result with a vector checks sorting as well as
  // membership.
  static std::vector<std::int64_t> ids(const Json& items) {
    std::vector<std::int64_t> out;
    for (const auto& it : items) out.push_back(it["id"].get<std::int64_t>());
    return out;
  }

  // Meant for COUNT(*) queries, which yield exactly one row; the result is dereferenced unchecked.
  std::int64_t count(const std::string& sql, const db::Params& params = {}) {
    return db::Handle(pool()).QueryRow(sql, params)->Get<std::int64_t>(0);
  }
};

// Five rows are seeded and two qualify: one without dates and one inside its window. The other
// three each break a single condition (unpublished, not yet started, expired a second ago), so a
// dropped check shows up as a total of 3.
TEST_F(AnnouncementsTest, OnlyPublishedAnnouncementsInsideTheirWindowAreVisible) {
  const db::Time now = db::Now();
  const std::int64_t plain = seedAnnouncement({});
  const std::int64_t started = seedAnnouncement({{"published_at", now - hours(1)}, {"expires_at", now + hours(1)}});
  seedAnnouncement({{"is_published", false}});
  seedAnnouncement({{"published_at", now + hours(24)}});
  seedAnnouncement({{"expires_at", now - seconds(1)}});

  Json list = ListAnnouncements(svc(), 7, 20, 0);
  EXPECT_EQ(list["total"], 2);
  // The dated row comes before the undated one although both are visible and neither is pinned.
  EXPECT_EQ(ids(list["items"]), (std::vector<std::int64_t>{started, plain}));
  // The unread count has to apply the same visibility rules as the list; without them it would be
  // 5.
  EXPECT_EQ(unreadAnnouncementCount(svc(), 7), 2);

  Reply admin = Do("GET", kBase);
  ASSERT_EQ(admin.status, 200) << admin.body;
  // Administrators see all five rows, including the unpublished, future and expired ones.
  EXPECT_EQ(admin.data()["total"], 5);
}

// The pinned row has the oldest date and the lowest id, so nothing but the pin can put it first.
// Undated rows follow the dated ones, the higher id first, which is why undatedB precedes
// undatedA.
TEST_F(AnnouncementsTest, PinnedFirstThenNewestPublicationThenUndatedByID) {
  const db::Time now = db::Now();
  const std::int64_t pinnedOld = seedAnnouncement({{"is_pinned", true}, {"published_at", now - hours(48)}});
  const std::int64_t undatedA = seedAnnouncement({});
  const std::int64_t recent = seedAnnouncement({{"published_at", now - hours(1)}});
  const std::int64_t older = seedAnnouncement({{"published_at", now - hours(5)}});
  const std::int64_t undatedB = seedAnnouncement({});

  Json list = ListAnnouncements(svc(), 1, 20, 0);
  EXPECT_EQ(ids(list["items"]), (std::vector<std::int64_t>{pinnedOld, recent, older, undatedB, undatedA}));

  // Limit 2 and offset 1 skip pinnedOld and return the next two rows, while total still counts all
  // 5.
  Json page = ListAnnouncements(svc(), 1, 2, 1);
  EXPECT_EQ(page["total"], 5);
  EXPECT_EQ(ids(page["items"]), (std::vector<std::int64_t>{recent, older}));
}

// The mark on b is seeded with day 19000 after the epoch, 2022-01-08, so that a later overwrite of
// its time can be told from keeping it.
TEST_F(AnnouncementsTest, ReadMarksArePerUserKeepTheFirstTimeAndNeedNoAnnouncement) {
  const std::int64_t a = seedAnnouncement({});
  const std::int64_t b = seedAnnouncement({});
  const std::int64_t c = seedAnnouncement({});
  InsertRow(pool(), "announcement_reads",
            {{"announcement_id", b}, {"user_id", 7}, {"read_at", db::Time(std::chrono::sys_days{} + hours(24 * 19000))}});

  EXPECT_EQ(MarkAnnouncementRead(svc(), 7, b), (Json{{"ok", true}}));
  // Had the second mark replaced read_at with the current time, no row would lie before 2023 and
  // the count would be 0.
  EXPECT_EQ(count("SELECT COUNT(*) FROM announcement_reads WHERE user_id = 7 AND read_at < '2023-01-01'"), 1);

  Json list = ListAnnouncements(svc(), 7, 20, 0);
  EXPECT_EQ(list["total"], 3);
  // Only b carries a mark of user 7, so is_read has to be true for that item and false for the
  // other two.
  for (const auto& item : list["items"]) EXPECT_EQ(item["is_read"], item["id"] == b) << item;
  EXPECT_EQ(unreadAnnouncementCount(svc(), 7), 2);
  // User 8 has no marks and still finds all three unread, while user 7 is down to two.
  EXPECT_EQ(unreadAnnouncementCount(svc(), 8), 3);

  // Marks of a missing announcement are stored like any other and never counted.
  EXPECT_EQ(MarkAnnouncementRead(svc(), 7, 999), (Json{{"ok", true}}));
  EXPECT_EQ(MarkAnnouncementRead(svc(), 7, 999), (Json{{"ok", true}}));
  // Marking twice leaves one row, so a repeated mark neither fails nor adds a duplicate.
  EXPECT_EQ(count("SELECT COUNT(*) FROM announcement_reads WHERE announcement_id = 999"), 1);
  // Subtracting the number of marks from the number of announcements would give 3 - 2 = 1 here;
  // the mark on 999 must not lower the count.
  EXPECT_EQ(unreadAnnouncementCount(svc(), 7), 2);
  (void)a;
  (void)c;
}

// The body leaves some fields blank or absent and tries to set others that the server decides
// itself, so one request covers both the defaults and the overrides.
TEST_F(AnnouncementsTest, CreateCompletesTheRecordAndAlwaysPublishes) {
  Reply r = Do("POST", kBase,
               Json{{"title", "Maintenance"},
                    {"content", "tonight"},
                    {"category", ""},
                    {"is_published", false},
                    {"target_user_ids", {1, 2}},
                    {"link", "/status"},
                    {"id", 77}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json& d = r.data();
  const std::int64_t id = d["id"].get<std::int64_t>();
  // The id in the body is ignored and the row gets its own.
  EXPECT_NE(id, 77);
  EXPECT_EQ(d["category"], "announcement");
  EXPECT_EQ(d["level"], "info");
  EXPECT_EQ(d["target_type"], "all");
  EXPECT_EQ(d["target_audience"], "all");
  // Sent as false: creating publishes regardless, and published_at is filled in because the body
  // gave none.
  EXPECT_EQ(d["is_published"], true);
  EXPECT_FALSE(d["published_at"].is_null());
  EXPECT_EQ(d["created_by"], 1);
  EXPECT_EQ(d["target_user_ids"], Json::parse("[1,2]"));
  // No action_url was sent, so the reply falls back to link.
  EXPECT_EQ(d["action_url"], "/status");
  // Reads the stored row too, since the reply applies fallbacks of its own and could show values
  // that were never written.
  EXPECT_EQ(count("SELECT COUNT(*) FROM announcements WHERE id = ? AND is_published = 1 AND created_by_id = 1"
                  " AND JSON_LENGTH(target_user_ids) = 2 AND category = 'announcement' AND level = 'info'"
                  " AND target_type = 'all' AND target_audience = 'all'",
                  {id}),
            1);

  // Aimed at users 1 and 2, still shown to everybody, at once.
  Json list = ListAnnouncements(svc(), 42, 20, 0);
  // User 42 is not among the listed targets and still gets the announcement: target_user_ids is
  // stored and returned, but does not filter the list.
  ASSERT_EQ(list["total"], 1);
  EXPECT_EQ(list["items"][0]["target_user_ids"], Json::parse("[1,2]"));

  // A target_audience alone fills target_type too.
  Reply aud = Do("POST", kBase, Json{{"title", "x"}, {"target_audience", "vip"}});
  EXPECT_EQ(aud.data()["target_type"], "vip");
}

// Publishing and visibility are separate: the flag is set at once, and a published_at 24 hours
// ahead keeps the row out of both the list and the unread count.
TEST_F(AnnouncementsTest, ScheduledAnnouncementIsStoredPublishedButHiddenUntilItsTime) {
  const std::string tomorrow = db::FormatRFC3339(db::Now() + hours(24));
  Reply r = Do("POST", kBase, Json{{"title", "Soon"}, {"published_at", tomorrow}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data()["is_published"], true);
  EXPECT_EQ(ListAnnouncements(svc(), 1, 20, 0)["total"], 0);
  EXPECT_EQ(unreadAnnouncementCount(svc(), 1), 0);
}

// Covers a blank or missing title, fields of the wrong type, an unreadable body, and path ids that
// are zero or not a number. The PUT cases carry a valid body, so their refusal can only come from
// the path.
TEST_F(AnnouncementsTest, SaveRefusals) {
  struct Case {
    std::string method, path;
    Json body;
    std::string detail;
  } cases[] = {
      {"POST", kBase, Json{{"title", "   "}, {"content", "x"}}, "announcement title is required"},
      {"POST", kBase, Json{{"content", "x"}}, "announcement title is required"},
      {"POST", kBase, Json{{"title", "x"}, {"is_pinned", "yes"}}, "请求参数不正确"},
      {"POST", kBase, Json{{"title", "x"}, {"expires_at", "next week"}}, "请求参数不正确"},
      {"POST", kBase, Json("{not json"), "请求参数不正确"},
      {"PUT", std::string(kBase) + "/0", Json{{"title", "x"}}, "请求参数不正确"},
      {"PUT", std::string(kBase) + "/abc", Json{{"title", "x"}}, "请求参数不正确"},
  };
  for (const auto& c : cases) {
    Reply r = Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(r.detail(), c.detail) << c.body;
  }
  // A refused save leaves no row behind, whichever check stopped it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM announcements"), 0);
}

// PUT replaces rather than merges: fields missing from the body go back to empty values. The row
// is seeded with a pin, a link and an old created_at to tell what is reset from what is kept.
TEST_F(AnnouncementsTest, UpdateWritesTheWholeBodyOntoThePathRow) {
  const std::int64_t id = seedAnnouncement({{"title", "Old"},
                                            {"is_pinned", true},
                                            {"link", "/old"},
                                            {"created_at", db::Time(std::chrono::sys_days{} + hours(24 * 19000))}});
  const std::string path = std::string(kBase) + "/" + std::to_string(id);
  Reply r = Do("PUT", path, Json{{"id", id + 5}, {"title", "New"}, {"content", "c"}, {"is_published", true}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The path decides which row is written; the body's id, five higher, is ignored.
  EXPECT_EQ(r.data()["id"], id);
  // The body names neither is_pinned nor link, so the pin is dropped and the link becomes null.
  EXPECT_EQ(r.data()["is_pinned"], false);
  EXPECT_TRUE(r.data()["link"].is_null());
  // created_at survives the full replacement, and is still the seeded day 19000.
  EXPECT_EQ(r.data()["created_at"], "2022-01-08T00:00:00Z");
  // The seeded row had no published_at; saving it as published fills the time in, and created_by
  // is set as well.
  EXPECT_EQ(count("SELECT COUNT(*) FROM announcements WHERE id = ? AND title = 'New' AND is_pinned = 0"
                  " AND link IS NULL AND published_at IS NOT NULL AND created_by = 1"
                  " AND created_at = '2022-01-08 00:00:00'",
                  {id}),
            1);

  // Unpublishing hides it from users.
  ASSERT_EQ(Do("PUT", path, Json{{"title", "New"}, {"is_published", false}}).status, 200);
  // Unlike creating, updating honours is_published false.
  EXPECT_EQ(ListAnnouncements(svc(), 1, 20, 0)["total"], 0);

  // An id without a row changes nothing and still answers.
  Reply missing = Do("PUT", std::string(kBase) + "/9999", Json{{"title", "ghost"}});
  EXPECT_EQ(missing.status, 200);
  // The PUT to 9999 must not have inserted a row, so the one seeded here is still the only one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM announcements"), 1);
}

// The rows are built so that "warning" is the level of one and the audience of another, because
// the status parameter matches either column. Without a filter the pinned row comes first and the
// rest follow by falling id.
TEST_F(AnnouncementsTest, AdminListFiltersByLevelOrAudienceAndSearchesTitleAndContent) {
  const std::int64_t warn = seedAnnouncement({{"title", "Disk 100% full"}, {"level", "warning"}});
  const std::int64_t vip = seedAnnouncement({{"title", "Offer"}, {"target_audience", "warning"}, {"is_pinned", true}});
  const std::int64_t other = seedAnnouncement({{"title", "Hello"}});
  struct Case {
    std::string query;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"", {vip, other, warn}},
      {"?status=warning", {vip, warn}},
      {"?search=%25", {vip, other, warn}},  // "%" in the text is a LIKE wildcard
      {"?keyword=ell", {other}},
      {"?status=warning&search=Disk", {warn}},
      {"?search=body&limit=1&offset=1", {other}},
  };
  for (const auto& c : cases) {
    Reply r = Do("GET", kBase + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    // The last case matches all three rows through the seeded content "body"; offset 1 skips vip
    // and limit 1 leaves other.
    EXPECT_EQ(ids(r.data()["items"]), c.ids) << c.query;
  }
}

// The first DELETE answers with the id and the second finds no row, so deletion is not idempotent
// for the caller.
TEST_F(AnnouncementsTest, DeleteTwiceAnswers404AndKeepsReadMarks) {
  const std::int64_t id = seedAnnouncement({});
  MarkAnnouncementRead(svc(), 3, id);
  const std::string path = std::string(kBase) + "/" + std::to_string(id);
  Reply first = Do("DELETE", path);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.data(), (Json{{"deleted", true}, {"id", id}}));
  Reply second = Do("DELETE", path);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.detail(), "record not found");
  // Read marks are not removed along with their announcement; the mark of user 3 outlives it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM announcement_reads WHERE announcement_id = ?", {id}), 1);
}

// Sends b, a, b while a third user exists, which checks three things at once: duplicates collapse,
// the first appearance sets the order, and nobody outside the list is notified.
TEST_F(AnnouncementsTest, BroadcastToListedIds) {
  const std::int64_t a = SeedUser(pool());
  const std::int64_t b = SeedUser(pool());
  SeedUser(pool());  // not listed
  // The "system" in-app preference of user a is off: a broadcast does not ask.
  InsertRow(pool(), "notification_preferences",
            {{"user_id", a}, {"category", "system"}, {"in_app_enabled", false}, {"email_enabled", false},
             {"sms_enabled", false}});
  Reply r = Do("POST", std::string(kBase) + "/notifications",
               Json{{"title", " Hi "}, {"content", "there"}, {"user_ids", {b, a, b}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data(), (Json{{"created", 2}}));
  // Ordering by id shows the sequence of insertion, which the final comparison with {b, a} relies
  // on.
  db::Rows rows = db::Handle(pool()).Query(
      "SELECT user_id, category, level, sender_id, sender_name, sender_type, title, link, action_label, is_read"
      " FROM notifications ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::int64_t> users;
  for (const auto& row : rows) {
    users.push_back(row.Get<std::int64_t>("user_id"));
    EXPECT_EQ(row.Get<std::string>("category"), "system");
    EXPECT_EQ(row.Get<std::string>("level"), "info");
    EXPECT_EQ(row.Get<std::int64_t>("sender_id"), 1);
    EXPECT_EQ(row.Get<std::string>("sender_name"), "Admin");
    EXPECT_EQ(row.Get<std::string>("sender_type"), "admin");
    // The title was sent with surrounding spaces and is stored trimmed.
    EXPECT_EQ(row.Get<std::string>("title"), "Hi");
    // An omitted link or action label is stored as NULL, not as an empty string.
    EXPECT_TRUE(row.IsNull("link"));
    EXPECT_TRUE(row.IsNull("action_label"));
    EXPECT_FALSE(row.Get<bool>("is_read"));
  }
  EXPECT_EQ(users, (std::vector<std::int64_t>{b, a}));  // each listed user once
}

// An absent user_ids and an empty array both mean everyone, whatever the role or status: the
// administrator and the disabled user count among the three.
TEST_F(AnnouncementsTest, BroadcastWithoutUsableIdsReachesEveryUser) {
  const std::int64_t u1 = SeedUser(pool());
  const std::int64_t u2 = SeedUser(pool(), {{"role", "admin"}});
  const std::int64_t u3 = SeedUser(pool(), {{"status", "disabled"}});
  for (const Json& ids : {Json(nullptr), Json::array()}) {
    // Clears the previous round, so the count below belongs to this form of the list alone.
    pool().Exec("DELETE FROM notifications");
    // The link is sent as a number on purpose; the query below expects it stored as the text 42.
    Json body{{"title", "All"}, {"content", "hands"}, {"level", "warning"}, {"category", "promotion"}, {"link", 42}};
    // For the null case the key is left out of the body altogether instead of being sent as null.
    if (!ids.is_null()) body["user_ids"] = ids;
    Reply r = Do("POST", std::string(kBase) + "/notifications", body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.data()["created"], 3) << ids;
    EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE user_id IN (?, ?, ?) AND level = 'warning'"
                    " AND category = 'promotion' AND link = '42'",
                    {u1, u2, u3}),
              3)
        << ids;
  }
}

// The ids are read as every id list is: whole JSON numbers, at most 1,000, each naming a user.
// Anything else refuses the whole broadcast; it never turns into one to fewer users or to everyone.
TEST_F(AnnouncementsTest, BroadcastRefusesAListItCannotReadWhole) {
  // One listed user is real in several cases, so a handler that skipped bad entries would create a
  // row and be caught by the final count.
  const std::int64_t u = SeedUser(pool());
  SeedUser(pool());
  Json tooMany = Json::array();
  // The same valid id 1,001 times: the limit applies to the entries as sent, before duplicates
  // collapse to a single user.
  for (int i = 0; i < 1001; ++i) tooMany.push_back(u);
  const std::string unread = "请求参数不正确";
  struct Case { Json ids; std::string detail; } cases[] = {
      {Json::array({1.5}), unread},
      {Json::array({u, 5.0}), unread},
      {Json::array({std::to_string(u)}), unread},
      {Json::array({true}), unread},
      {Json::array({nullptr}), unread},
      {Json("1,2"), unread},
      {Json(5), unread},
      {Json::object({{"a", 1}}), unread},
      {Json::array({99999}), "user_ids names no such user: 99999"},
      {Json::array({u, 99999, 0, -3}), "user_ids names no such user: 99999, 0, -3"},
      {tooMany, "一次最多提交 1000 个 ID"},
  };
  for (const auto& c : cases) {
    Reply r = Do("POST", std::string(kBase) + "/notifications", Json{{"title", "t"}, {"content", "c"}, {"user_ids", c.ids}});
    EXPECT_EQ(r.status, 400) << c.ids;
    // The message for unknown ids names just those, in the order given: {u, 99999, 0, -3} reports
    // the last three. A value such as 5.0 is refused as unreadable, though it is numerically
    // whole.
    EXPECT_EQ(r.detail(), c.detail) << c.ids;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 0);
}

// A title of spaces, a missing content and a null content all count as blank and get the same
// message.
TEST_F(AnnouncementsTest, BroadcastRefusesBlankTitleOrContent) {
  SeedUser(pool());
  for (const Json& body : {Json{{"title", "  "}, {"content", "x"}}, Json{{"title", "x"}},
                           Json{{"title", "x"}, {"content", nullptr}}}) {
    Reply r = Do("POST", std::string(kBase) + "/notifications", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.detail(), "notification title and content are required") << body;
  }
  // A user exists, so a broadcast that went through would have left a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 0);
}

// Three tokens separate the outcomes: a known caller with the wrong role gets 403, no token gets
// 401, and super_admin passes like an administrator.
TEST_F(AnnouncementsTest, TreeIsForAdministratorsOnly) {
  Reply user = Do("POST", std::string(kBase) + "/notifications", Json{{"title", "x"}, {"content", "y"}}, "user");
  EXPECT_EQ(user.status, 403);
  EXPECT_EQ(user.detail(), "Insufficient permissions");
  EXPECT_EQ(Do("GET", kBase, nullptr, "").status, 401);
  EXPECT_EQ(Do("GET", kBase, nullptr, "super_admin").status, 200);
}

// Works on a struct filled by hand, without a database, to reach combinations that saving would
// have completed first, such as a blank category.
TEST(AnnouncementMapTest, FallbacksOfTheReplyShape) {
  Announcement a;
  a.ID = 5;
  a.Title = "t";
  a.Category = "  ";
  a.Level = " warn ";
  a.TargetType = " ";
  a.TargetAudience = "vip";
  a.Link = "/x";
  a.CreatedByID = 9;
  // Text that does not parse as JSON becomes null in the reply instead of raising an error.
  a.TargetUserIDs = db::JSONRaw("not json");
  Json m = announcementMap(a);
  EXPECT_EQ(m["category"], "announcement");
  // Only a blank level would be replaced; one with surrounding spaces passes through untrimmed.
  EXPECT_EQ(m["level"], " warn ");
  // The blank target_type borrows the audience, so both read "vip".
  EXPECT_EQ(m["target_type"], "vip");
  EXPECT_EQ(m["target_audience"], "vip");
  EXPECT_EQ(m["action_url"], "/x");
  EXPECT_TRUE(m["action_label"].is_null());
  EXPECT_EQ(m["created_by"], 9);
  EXPECT_TRUE(m["target_user_ids"].is_null());
  EXPECT_TRUE(m["expires_at"].is_null());

  // With both members of each pair set, ActionURL wins over Link and CreatedBy over CreatedByID,
  // so /y and 3 replace /x and 9.
  a.ActionURL = "/y";
  a.CreatedBy = 3;
  EXPECT_EQ(announcementMap(a)["action_url"], "/y");
  EXPECT_EQ(announcementMap(a)["created_by"], 3);
}

}  // namespace
}  // namespace orv::commerce
