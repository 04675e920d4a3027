// The notice writer, channel preferences and the notification centre, through the
// /api/v1/notifications tree against a real database.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "db/record.h"
#include "domain/commerce/core/handlers.h"
#include "domain/commerce/notify/centre.h"
#include "domain/commerce/notify/writer.h"
#include "http/router.h"
#include "middleware/auth.h"
#include "../admin_fixture.h"
#include "support/db_fixture.h"
#include "support/seed.h"

namespace orv::commerce {
namespace {

using testsupport::Fields;
using testsupport::InsertRow;

using testing::IDAuthenticator;
using testing::Reply;

constexpr std::int64_t kMe = 1;
constexpr std::int64_t kOther = 2;

class CentreTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    logger_ = std::make_shared<log::Logger>(log_, log::Level::Debug);
    service_ = std::make_shared<const Service>(NewService(db::Handle(pool()), {}, logger_));
    auto auth = middleware::NewAuth(std::make_shared<IDAuthenticator>(), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/notifications", NewNotificationHandler(service_, auth, logger_)->Routes());
    tree_ = http::Router::New();
    tree_->Mount("/api/v1", v1);
  }

  // `path` is relative to /api/v1/notifications; "" (or a bare query) is the list. `body` is sent
  // as its JSON text; a string body is sent as it stands.
  Reply Do(const std::string& method, const std::string& path, const Json& body = nullptr,
           const std::string& token = std::to_string(kMe)) {
    std::string text = body.is_string() ? body.get<std::string>() : (body.is_null() ? "" : body.dump());
    http::Request req = http::NewRequest(method, "/api/v1/notifications" + path, text);
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    http::Response res;
    tree_->Serve(req, res);
    Reply r;
    r.status = res.status;
    r.body = res.body.empty() ? Json() : Json::parse(res.body);
    return r;
  }

  static std::int64_t Note(std::int64_t user, const Fields& extra = {}) {
    Fields f{{"user_id", user}, {"title", "t"}, {"content", "c"}};
    f.insert(f.end(), extra.begin(), extra.end());
    return InsertRow(pool(), "notifications", f);
  }

  static std::int64_t Count(const std::string& where, const db::Params& params = {}) {
    return db::Handle(pool()).QueryRow("SELECT COUNT(*) FROM notifications WHERE " + where, params)->Get<std::int64_t>(0);
  }

  static std::vector<std::int64_t> IDsOf(const Json& items) {
    std::vector<std::int64_t> out;
    for (const auto& it : items) out.push_back(it["id"].get<std::int64_t>());
    return out;
  }

  const Service& svc() const { return *service_; }

  std::stringstream log_;
  log::LoggerPtr logger_;
  std::shared_ptr<const Service> service_;
  std::shared_ptr<http::Router> tree_;
};

// ---- writer ----

TEST_F(CentreTest, SafeNotifyWritesTheRowAndRespectsTheInAppSwitch) {
  safeNotify(svc(), kMe, "finance", "Paid", "Commission released", "", "success");
  auto rows = db::Find<Notification>(db::Handle(pool()));
  ASSERT_EQ(rows.size(), 1u);
  const Notification& n = rows[0];
  EXPECT_EQ(n.UserID, kMe);
  EXPECT_EQ(n.Category, "finance");
  EXPECT_EQ(n.Level, "success");
  EXPECT_EQ(n.SenderName, "系统通知");
  EXPECT_EQ(n.SenderType, "finance");
  EXPECT_EQ(n.Link, "");  // empty text, not NULL
  EXPECT_EQ(n.ActionURL, "");
  EXPECT_FALSE(n.SenderID);
  EXPECT_FALSE(n.ActionLabel);
  EXPECT_FALSE(n.IsRead);

  // The centre then offers a "View" action with an empty URL.
  Reply list = Do("GET", "");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.data()["items"][0]["action"], (Json{{"label", "View"}, {"url", ""}}));

  // Switched off for one user and category: nothing for it, other categories and users still written.
  ASSERT_EQ(Do("PUT", "/preferences", Json{{"preferences", {{{"category", "promotion"}, {"email_enabled", true}}}}}).status,
            200);
  safeNotify(svc(), kMe, "promotion", "x", "y", "/p", "info");
  safeNotify(svc(), kOther, "promotion", "x", "y", "/p", "info");
  safeNotify(svc(), kMe, "order", "x", "y", "/o", "info");
  EXPECT_EQ(Count("user_id = 1 AND category = 'promotion'"), 0);
  EXPECT_EQ(Count("user_id = 2 AND category = 'promotion'"), 1);
  EXPECT_EQ(Count("user_id = 1 AND category = 'order' AND sender_name = '订单中心' AND action_url = '/o'"), 1);
}

TEST_F(CentreTest, SafeNotifyNeverThrowsAndFollowsTheCallersTransaction) {
  Service off = NewService(db::Handle(), {}, logger_);
  EXPECT_NO_THROW(safeNotify(off, kMe, "order", "t", "c", "", "info"));

  // A refused insert (level too long for its column) leaves the caller's transaction usable.
  db::Handle(pool()).Transaction([&](db::Handle tx) {
    Service txs = svc().withDB(tx);
    safeNotify(txs, kMe, "order", "kept", "c", "", "info");
    EXPECT_NO_THROW(safeNotify(txs, kMe, "order", "refused", "c", "", std::string(40, 'x')));
  });
  EXPECT_EQ(Count("title = 'kept'"), 1);
  EXPECT_EQ(Count("title = 'refused'"), 0);

  // A notice written inside a transaction that is rolled back is gone with it.
  EXPECT_THROW(db::Handle(pool()).Transaction([&](db::Handle tx) {
    safeNotify(svc().withDB(tx), kMe, "order", "rolled back", "c", "", "info");
    throw std::runtime_error("caller failed");
  }),
               std::runtime_error);
  EXPECT_EQ(Count("title = 'rolled back'"), 0);
}

TEST_F(CentreTest, CategoryNames) {
  struct Case {
    const char* category;
    const char* sender;
    const char* source;
  } cases[] = {
      {"system", "系统通知", "System"},         {"order", "订单中心", "Orders"},
      {"instance", "云服务器中心", "Instances"}, {"finance", "系统通知", "Finance"},
      {"ticket", "系统通知", "Tickets"},        {"promotion", "推广中心", "Promotion"},
      {"membership", "会员中心", "Membership"}, {"announcement", "系统通知", "Announcements"},
      {"news", "系统通知", "System"},           {"Order", "系统通知", "System"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notificationSenderName(c.category), c.sender) << c.category;
    EXPECT_EQ(notificationSourceName(c.category), c.source) << c.category;
  }
}

// ---- preferences ----

TEST_F(CentreTest, PreferencesDefaultAndUpdate) {
  Reply defaults = Do("GET", "/preferences");
  ASSERT_EQ(defaults.status, 200);
  const char* order[] = {"system", "order", "instance", "finance", "ticket", "promotion", "membership", "announcement"};
  ASSERT_EQ(defaults.data().size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(defaults.data()[i],
              (Json{{"category", order[i]}, {"in_app_enabled", true}, {"email_enabled", false}, {"sms_enabled", false}}));
  }

  Json update = {{"preferences",
                  {{{"category", " order "}},  // absent flags: all off
                   {{"category", "  "}, {"in_app_enabled", false}},
                   {{"category", "news"}, {"in_app_enabled", false}},
                   {{"category", "ticket"}, {"in_app_enabled", false}},
                   {{"category", "ticket"}, {"in_app_enabled", true}, {"sms_enabled", true}},
                   {{"category", "instance"}, {"in_app_enabled", true}, {"email_enabled", true}}}}};
  Reply r = Do("PUT", "/preferences", update);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.data().size(), 8u);
  EXPECT_EQ(r.data()[1],
            (Json{{"category", "order"}, {"in_app_enabled", false}, {"email_enabled", false}, {"sms_enabled", false}}));
  EXPECT_EQ(r.data()[2],
            (Json{{"category", "instance"}, {"in_app_enabled", true}, {"email_enabled", true}, {"sms_enabled", false}}));
  EXPECT_EQ(r.data()[4],
            (Json{{"category", "ticket"}, {"in_app_enabled", true}, {"email_enabled", false}, {"sms_enabled", true}}));
  EXPECT_EQ(r.data()[0]["in_app_enabled"], true);
  EXPECT_EQ(Do("GET", "/preferences").data(), r.data());
  // Stored for the word but not listed; the blank category is skipped; the other user is untouched.
  EXPECT_FALSE(notificationInAppEnabled(svc(), kMe, "news"));
  EXPECT_FALSE(notificationInAppEnabled(svc(), kMe, "order"));
  EXPECT_TRUE(notificationInAppEnabled(svc(), kOther, "order"));
  EXPECT_EQ(db::Handle(pool()).QueryRow("SELECT COUNT(*) FROM notification_preferences")->Get<int>(0), 4);

  // An empty list changes nothing and answers the current list.
  EXPECT_EQ(Do("PUT", "/preferences", Json{{"preferences", Json::array()}}).data(), r.data());
  EXPECT_EQ(Do("PUT", "/preferences", Json::object()).data(), r.data());
}

TEST_F(CentreTest, PreferenceUpdateIsAllOrNothing) {
  // The second entry cannot be stored (category longer than its column): a bad body, and the
  // first is undone too.
  Json update = {{"preferences",
                  {{{"category", "system"}, {"in_app_enabled", false}}, {{"category", std::string(40, 'c')}}}}};
  Reply r = Do("PUT", "/preferences", update);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "请求参数不正确");
  EXPECT_NE(log_.str().find("notification handler error"), std::string::npos);
  EXPECT_TRUE(notificationInAppEnabled(svc(), kMe, "system"));
}

// ---- list ----

TEST_F(CentreTest, ListFilters) {
  const db::Time now = db::Now();
  const std::int64_t plain = Note(kMe, {{"category", "order"}, {"level", "info"}});
  const std::int64_t warnRead = Note(kMe, {{"category", "instance"}, {"level", "warning"}, {"is_read", 1}});
  const std::int64_t urgentHandled = Note(kMe, {{"category", "order"}, {"level", "urgent"}, {"handled_at", now}});
  const std::int64_t archived = Note(kMe, {{"category", "order"}, {"archived_at", now}});
  Note(kOther, {{"category", "order"}});

  struct Case {
    std::string query;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"", {urgentHandled, warnRead, plain}},
      {"?archived_only=1", {archived}},
      {"?archived_only=0", {urgentHandled, warnRead, plain}},
      {"?category=order", {urgentHandled, plain}},
      {"?category=%20order%20&level=info", {plain}},
      {"?important_only=TRUE", {urgentHandled, warnRead}},
      {"?important_only=true&level=info", {}},
      {"?unread_only=yes", {urgentHandled, plain}},
      {"?handled_state=handled", {urgentHandled}},
      {"?handled_state=unhandled", {warnRead, plain}},
      {"?handled_state=Handled", {urgentHandled, warnRead, plain}},
  };
  for (const auto& c : cases) {
    Reply r = Do("GET", c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(IDsOf(r.data()["items"]), c.ids) << c.query;
    EXPECT_EQ(r.data()["total"], c.ids.size()) << c.query;
  }
}

TEST_F(CentreTest, ListPaging) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 25; ++i) ids.push_back(Note(kMe));
  struct Case {
    std::string query;
    std::size_t count;
    std::int64_t first;  // id of the first item; 0 when none
  } cases[] = {
      {"", 20, ids[24]},          {"?limit=abc", 20, ids[24]}, {"?limit=-5", 1, ids[24]},
      {"?limit=500", 25, ids[24]}, {"?offset=20", 5, ids[4]},  {"?offset=200000", 0, 0},
  };
  for (const auto& c : cases) {
    Reply r = Do("GET", c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.data()["total"], 25) << c.query;
    ASSERT_EQ(r.data()["items"].size(), c.count) << c.query;
    if (c.count > 0) {
      EXPECT_EQ(r.data()["items"][0]["id"], c.first) << c.query;
    }
  }
}

TEST_F(CentreTest, NotificationObject) {
  Notification n;
  n.ID = 7;
  n.Category = "promotion";
  n.Level = "info";
  n.SenderType = "admin";
  n.SenderName = "  ";
  struct Case {
    std::optional<std::string> link, label, url;
    Json actionURL, action;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, nullptr, nullptr},
      {"/a", std::nullopt, std::nullopt, "/a", {{"label", "View"}, {"url", "/a"}}},
      {"/a", "", "/b", "/b", {{"label", "View"}, {"url", "/b"}}},
      {std::nullopt, "Open", "/b", "/b", {{"label", "Open"}, {"url", "/b"}}},
  };
  for (const auto& c : cases) {
    n.Link = c.link;
    n.ActionLabel = c.label;
    n.ActionURL = c.url;
    Json m = notificationMap(n);
    EXPECT_EQ(m["action_url"], c.actionURL) << m;
    EXPECT_EQ(m["action"], c.action) << m;
    EXPECT_EQ(m["link"], c.link ? Json(*c.link) : Json(nullptr));
  }
  EXPECT_EQ(notificationMap(n)["sender_name"], "Promotion");  // blank name: the source label
  EXPECT_EQ(notificationMap(n)["source_label"], "Promotion");
  n.SenderName = "Alice";
  EXPECT_EQ(notificationMap(n)["sender_name"], "Alice");
  EXPECT_EQ(notificationMap(n)["read_at"], nullptr);
}

// ---- unread counts ----

TEST_F(CentreTest, UnreadCount) {
  Reply empty = Do("GET", "/unread-count");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.data(),
            (Json{{"notifications", 0}, {"announcements", 0}, {"total", 0}, {"by_category", Json::object()}}));

  const db::Time now = db::Now();
  Note(kMe, {{"category", "order"}});
  Note(kMe, {{"category", "order"}});
  Note(kMe, {{"category", "instance"}});
  Note(kMe, {{"category", "ticket"}, {"is_read", 1}});
  Note(kMe, {{"category", "finance"}, {"archived_at", now}});  // unread but archived
  Note(kOther, {{"category", "system"}});

  auto announcement = [](bool published, const Fields& extra = {}) {
    Fields f{{"title", "a"}, {"content", "c"}, {"is_published", published}};
    f.insert(f.end(), extra.begin(), extra.end());
    return InsertRow(pool(), "announcements", f);
  };
  announcement(true);
  const std::int64_t read = announcement(true);
  announcement(true, {{"expires_at", now - std::chrono::hours(1)}});
  announcement(false);
  InsertRow(pool(), "announcement_reads", {{"announcement_id", read}, {"user_id", kMe}, {"read_at", now}});

  Reply r = Do("GET", "/unread-count");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data(), (Json{{"notifications", 3},
                            {"announcements", 1},
                            {"total", 4},
                            {"by_category", {{"instance", 1}, {"order", 2}}}}));
}

// ---- marks and deletion ----

TEST_F(CentreTest, SingleMarksTouchOnlyTheCallersRow) {
  const std::int64_t mine = Note(kMe);
  const std::int64_t theirs = Note(kOther);

  EXPECT_EQ(Do("POST", "/" + std::to_string(mine) + "/read").data(), (Json{{"ok", true}}));
  EXPECT_EQ(Count("id = ? AND is_read = 1 AND read_at IS NOT NULL", {mine}), 1);
  EXPECT_EQ(Do("POST", "/" + std::to_string(theirs) + "/read").data(), (Json{{"ok", false}}));
  EXPECT_EQ(Do("POST", "/999/read").data(), (Json{{"ok", false}}));
  EXPECT_EQ(Count("id = ? AND is_read = 0 AND read_at IS NULL", {theirs}), 1);

  EXPECT_EQ(Do("DELETE", "/" + std::to_string(theirs)).data(), (Json{{"ok", false}}));
  EXPECT_EQ(Do("DELETE", "/" + std::to_string(mine)).data(), (Json{{"ok", true}}));
  EXPECT_EQ(Count("id = ?", {mine}), 0);
  EXPECT_EQ(Count("id = ?", {theirs}), 1);
}

TEST_F(CentreTest, BatchesTouchOnlyTheCallersRows) {
  // Whole seconds, as the columns keep them; every mark below really changes a row's values.
  const db::Time past = std::chrono::floor<std::chrono::seconds>(db::Now()) - std::chrono::hours(24);
  const std::int64_t a = Note(kMe, {{"archived_at", past}, {"handled_at", past}});
  const std::int64_t b = Note(kMe, {{"archived_at", past}, {"handled_at", past}});
  const std::int64_t c = Note(kMe);
  const std::int64_t theirs = Note(kOther, {{"archived_at", past}, {"handled_at", past}});
  const Json ids = {a, b, theirs, 12345};
  auto untouched = [&] {
    EXPECT_EQ(Count("id = ? AND is_read = 0 AND archived_at = ? AND handled_at = ?", {theirs, past, past}), 1);
  };

  // Without `archived` the mark is cleared; with it, set to now.
  EXPECT_EQ(Do("POST", "/batch/archive", Json{{"ids", ids}}).data(), (Json{{"count", 2}}));
  EXPECT_EQ(Count("archived_at IS NULL AND user_id = 1"), 3);
  EXPECT_EQ(Do("POST", "/batch/archive", Json{{"ids", ids}, {"archived", true}}).data(), (Json{{"count", 2}}));
  EXPECT_EQ(Count("archived_at > ?", {past}), 2);

  EXPECT_EQ(Do("POST", "/batch/handled", Json{{"ids", ids}, {"handled", false}}).data(), (Json{{"count", 2}}));
  EXPECT_EQ(Do("POST", "/batch/handled", Json{{"ids", ids}, {"handled", true}}).data(), (Json{{"count", 2}}));
  EXPECT_EQ(Count("handled_at > ?", {past}), 2);

  EXPECT_EQ(Do("POST", "/batch/read", Json{{"ids", ids}}).data(), (Json{{"count", 2}}));
  EXPECT_EQ(Count("is_read = 1"), 2);
  untouched();

  // Read-all takes the caller's remaining unread rows, archived ones included.
  Note(kMe, {{"archived_at", past}});
  EXPECT_EQ(Do("POST", "/read-all").data(), (Json{{"count", 2}}));
  EXPECT_EQ(Count("user_id = 1 AND is_read = 0"), 0);
  untouched();

  EXPECT_EQ(Do("POST", "/batch/delete", Json{{"ids", {a, c, theirs}}}).data(), (Json{{"count", 2}}));
  EXPECT_EQ(Count("id IN (?, ?)", {a, c}), 0);
  untouched();

  // No ids: nothing to do.
  for (const char* path : {"/batch/read", "/batch/delete", "/batch/archive", "/batch/handled"}) {
    EXPECT_EQ(Do("POST", path, Json{{"ids", Json::array()}}).data(), (Json{{"count", 0}})) << path;
    EXPECT_EQ(Do("POST", path, Json::object()).data(), (Json{{"count", 0}})) << path;
  }
  EXPECT_EQ(Count("id = ?", {b}), 1);
}

// ---- refusals ----

TEST_F(CentreTest, BadRequestsAreRefused) {
  struct Case {
    std::string method, path;
    Json body;
  } cases[] = {
      {"DELETE", "/0", nullptr},
      {"DELETE", "/abc", nullptr},
      {"POST", "/-1/read", nullptr},
      {"POST", "/announcements/abc/read", nullptr},
      {"POST", "/batch/delete", Json{{"ids", {"1"}}}},
      {"POST", "/batch/read", Json{{"ids", {1.5}}}},
      {"POST", "/batch/read", Json{{"ids", 1}}},
      {"POST", "/batch/read", Json::array()},
      {"POST", "/batch/read", ""},
      {"POST", "/batch/read", "{not json"},
      {"POST", "/batch/archive", Json{{"ids", {1}}, {"archived", "true"}}},
      {"PUT", "/preferences", Json{{"preferences", {{{"category", "order"}, {"in_app_enabled", 1}}}}}},
      {"PUT", "/preferences", Json{{"preferences", {{{"category", 5}}}}}},
      {"PUT", "/preferences", Json{{"preferences", "order"}}},
  };
  const std::int64_t row = Note(kMe);
  for (const auto& c : cases) {
    Reply r = Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(r.detail(), "请求参数不正确") << c.method << " " << c.path;
  }
  EXPECT_EQ(Count("id = ? AND is_read = 0", {row}), 1);
  EXPECT_EQ(db::Handle(pool()).QueryRow("SELECT COUNT(*) FROM notification_preferences")->Get<int>(0), 0);
}

TEST_F(CentreTest, CallerIsRequired) {
  const std::int64_t row = Note(kMe);
  for (const char* token : {"", "nobody"}) {
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", ""}, {"GET", "/unread-count"}, {"GET", "/preferences"}, {"POST", "/read-all"},
             {"DELETE", "/1"}, {"GET", "/announcements"}}) {
      Reply r = Do(method, path, nullptr, token);
      EXPECT_EQ(r.status, 401) << method << " " << path;
      EXPECT_EQ(r.detail(), "Could not validate credentials");
    }
  }
  // An impersonation session reads but does not change.
  EXPECT_EQ(Do("GET", "", nullptr, "imp-1").status, 200);
  Reply r = Do("POST", "/read-all", nullptr, "imp-1");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.detail(), "Impersonation sessions are read-only");
  EXPECT_EQ(Count("id = ? AND is_read = 0", {row}), 1);

  // The handler checks again behind a guard that lets a principal without an id through.
  EXPECT_EQ(Do("GET", "", nullptr, "0").status, 401);
}

TEST_F(CentreTest, DatabaseSwitchedOff) {
  Service off = NewService(db::Handle(), {}, logger_);
  EXPECT_THROW(NotificationPreferences(off, kMe), HTTPError);
  EXPECT_THROW(MarkManyNotificationsRead(off, kMe, {}), HTTPError);
  try {
    ListNotifications(off, kMe, NotificationQuery{});
    FAIL();
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.Status, 503);
    EXPECT_EQ(e.Error(), "数据库未启用");
  }
}

}  // namespace
}  // namespace orv::commerce
