// The admin frame: error mapping, product payload presence, raw-table guards, branding files and
// the mounts of the composed router.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "auth/token_maker.h"
#include "bootstrap/app.h"
#include "db/record_json.h"
#include "domain/commerce/admin/branding.h"
#include "domain/commerce/admin_frame/frame.h"
#include "http/api.h"
#include "net/error.h"
#include "plugins/errors.h"
#include "response/response.h"
#include "support/db_fixture.h"
#include "support/seed.h"

namespace orv::commerce {
namespace {

namespace fs = std::filesystem;

// Runs the admin commerce helpers from the inside out: first the pure functions that turn
// exceptions into replies and read payload fields, then raw table writes against a test database,
// then branding files over a small router, and last the fully composed router. The database suites
// build on a shared database fixture, and the branding suite adds a temporary folder that its
// handlers read. Where a request is served, it passes through a real router, so path matching and
// guards are tested along with the handlers. Several tests are sequences in which a later check
// relies on a row, setting or file created earlier.
TEST(AdminWriteError, MapsErrorsToReplies) {
  // WrapCurrent needs an exception in flight, so it is called inside the inner catch, and the
  // outer catch captures what it throws. The parameter is generic so that the inner error is
  // thrown with its own type, which the mapping depends on. If WrapCurrent returned normally, the
  // result would be an empty pointer.
  auto wrapped = [](auto inner) {
    try {
      try {
        throw inner;
      } catch (...) {
        WrapCurrent("save");
      }
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  };
  // The prefix "save: " shows up in the detail of wrapped plugin and net errors, but a wrapped
  // HTTPError keeps its own status and bare detail, here 409 and "conflict". For 500 and 503 the
  // detail is a fixed text, so "bad certificate" does not reach the client.
  struct Case {
    std::exception_ptr err;
    int status;
    std::string detail;
    bool loggedAsFailure = false;  // besides every 500
  } cases[] = {
      {wrapped(HTTPError(409, "conflict")), 409, "conflict"},
      {std::make_exception_ptr(plugins::Error::Sentinel(plugins::Error::Kind::NotFound)), 404, "plugin not found"},
      {wrapped(plugins::Error::Wrap(plugins::Error::Kind::Disabled, "vm")), 400, "save: plugin disabled: vm"},
      {std::make_exception_ptr(plugins::Error::Wrap(plugins::Error::Kind::InvalidManifest, "x")), 400,
       "invalid plugin manifest: x"},
      {std::make_exception_ptr(std::runtime_error("call: dial tcp 10.0.0.1:80: connection refused")), 502,
       "call: dial tcp 10.0.0.1:80: connection refused"},
      {std::make_exception_ptr(std::runtime_error("上游返回异常: 500")), 502, "上游返回异常: 500"},
      {wrapped(net::Error(net::Error::Kind::Timeout, "request timed out after 15s")), 502,
       "save: request timed out after 15s"},
      {std::make_exception_ptr(net::Error(net::Error::Kind::TLS, "bad certificate")), 500, "服务异常，请稍后重试"},
      // A failed plugin call reaches the frame with the fixed text its call site gave it.
      {std::make_exception_ptr(plugins::Error(plugins::Error::Kind::CallFailed, "plugin vm call provision failed")),
       502, "plugin vm call provision failed", true},
      {std::make_exception_ptr(plugins::Error(plugins::Error::Kind::Busy, "plugin vm call provision busy")), 503,
       "服务繁忙，请稍后重试"},
  };
  for (const auto& c : cases) {
    // A fresh stream for each case keeps a line logged by an earlier case from satisfying a later
    // one.
    std::stringstream logs;
    auto logger = std::make_shared<log::Logger>(logs, log::Level::Debug);
    http::Response res;
    AdminWriteError(res, c.err, logger);
    EXPECT_EQ(res.status, c.status) << c.detail;
    EXPECT_EQ(Json::parse(res.body)["detail"], c.detail);
    // The check works both ways: a case not expected to log must leave this message out. Two rows
    // with the same status can differ: the refused connection gives 502 without the line, the
    // failed plugin call gives 502 with it.
    EXPECT_EQ(logs.str().find("admin commerce handler error") != std::string::npos,
              c.status == 500 || c.loggedAsFailure)
        << c.detail;
  }
}

TEST(AdminFrame, ProductPayloadPresenceAndStatusWords) {
  using Keys = std::vector<std::string>;
  // Keeps "no usable payload" (nullopt) apart from a payload with no fields (an empty list), which
  // a plain vector could not do.
  auto keys = [](std::string_view body) -> std::optional<Keys> {
    auto m = productPayloadFields(body);
    if (!m) return std::nullopt;
    Keys out;
    for (const auto& [k, v] : *m) out.push_back(k);
    return out;
  };
  // A key sent as null still counts as present, so sku is listed. Presence is what separates
  // clearing a field from leaving it alone.
  EXPECT_EQ(keys(R"({"product": {"name": "x", "sku": null}, "pricings": []})"), (Keys{"name", "sku"}));
  // Without a "product" key the top-level object is the payload, minus "pricings". A "product"
  // that is null does not fall back to the top level; it yields nullopt, as a non-object body
  // does.
  EXPECT_EQ(keys(R"({"name": "x", "pricings": []})"), (Keys{"name"}));
  EXPECT_EQ(keys(R"({"product": null})"), std::nullopt);
  EXPECT_EQ(keys("[1]"), std::nullopt);

  EXPECT_EQ(boolStatus(" Enabled "), true);
  EXPECT_EQ(boolStatus("inactive"), false);
  // An unknown word gives nullopt rather than false, so callers can tell "no filter" from
  // "disabled".
  EXPECT_EQ(boolStatus("2"), std::nullopt);
  EXPECT_EQ(queryBoolPtr("All"), std::nullopt);
  EXPECT_EQ(queryBoolPtr("Off"), false);
}

TEST(AdminFrame, PayloadReaders) {
  // A missing key and an unreadable text both come back as "absent"; only a readable date that is
  // out of range throws.
  auto utc = [](const char* key) {
    auto t = timePtrFromMap(Json{{"a", "2024-05-01 08:00:00"}, {"b", "2024-05-01T08:00+08:00"},
                                 {"c", "2024-05-01T08:00:00+08:00"}, {"d", "2024-05-01T08:00"}},
                            key);
    return t ? db::FormatRFC3339(*t) : std::string("absent");
  };
  // A time without a zone is read as UTC, while an offset is applied: 08:00 at +08:00 becomes
  // 00:00Z. Seconds may be left out only when there is no offset, so "d" is read and "b" is not.
  EXPECT_EQ(utc("a"), "2024-05-01T08:00:00Z");
  EXPECT_EQ(utc("b"), "absent");
  EXPECT_EQ(utc("c"), "2024-05-01T00:00:00Z");
  EXPECT_EQ(utc("d"), "2024-05-01T08:00:00Z");
  EXPECT_EQ(utc("e"), "absent");
  // A date the server cannot hold is refused, never wrapped round (9999-12-31 once read as 1816).
  EXPECT_THROW(timePtrFromMap(Json{{"a", "9999-12-31 00:00:00"}}, "a"), HTTPError);

  std::string long_reason = std::string(199, 'x') + "中";  // the 200th byte starts a 3-byte character
  // The text is 199 + 3 = 202 bytes. A cut at exactly 200 would keep one byte of the last
  // character and leave invalid UTF-8, so the whole character goes and 199 bytes remain.
  EXPECT_EQ(requiredQuotaReason(Json{{"reason", long_reason}}), std::string(199, 'x'));
  // A null reason counts as not given, so the remark is used instead, trimmed.
  EXPECT_EQ(requiredQuotaReason(Json{{"reason", nullptr}, {"remark", " x "}}), "x");
  // Plain text is trimmed and wrapped as a one-element array. Text that already starts with a
  // bracket is passed through as it is, even when it is not complete JSON, as "[1" shows.
  EXPECT_EQ(jsonStringPtrFromAny(" a "), R"(["a"])");
  EXPECT_EQ(jsonStringPtrFromAny("[1"), "[1");
  EXPECT_EQ(jsonStringPtrFromAny(nullptr), std::nullopt);
  EXPECT_EQ(jsonArrayFromString(std::string("{}")), Json::array());
  EXPECT_EQ(withOperator(nullptr, 3), (Json{{"operator_id", 3}}));
}

class RawTables : public testsupport::DatabaseTest {};

TEST_F(RawTables, IdentifiersComeOnlyFromTheAllowList) {
  db::Handle h(pool());
  // An unlisted table is a programming error and throws logic_error, whereas a bad column comes
  // from the request and throws an HTTPError with status 400.
  EXPECT_THROW(rawSave(h, "users", 0, Json{{"role", "super_admin"}}), std::logic_error);
  EXPECT_THROW(deleteByID(h, "users", 1), std::logic_error);
  try {
    // Column names become part of the SQL text and cannot be bound as parameters, so a key holding
    // a backtick and SQL has to be refused by name before any statement is built.
    rawSave(h, "agent_tiers", 0, Json{{"name`) VALUES (1); --", "x"}});
    ADD_FAILURE() << "unknown column accepted";
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.Status, 400);
  }
  EXPECT_THROW(rawSave(h, "agent_tiers", 0, Json{{"name", Json::array({1})}}), HTTPError);

  // Id 0 inserts and returns the stored row, from which the new id is read; a non-zero id
  // addresses an existing row.
  Json row = rawSave(h, "agent_tiers", 0, Json{{"name", "Gold"}, {"code", "gold"}, {"enabled", false}});
  const std::int64_t id = row["id"].get<std::int64_t>();
  rawSave(h, "agent_tiers", 0, Json{{"name", "Silver"}, {"code", "s5x"}, {"enabled", true}});
  AdminListQuery q;
  q.Status = "disabled";
  EXPECT_EQ(AdminRawList(NewService(h, {}, nullptr), "agent_tiers", q)["total"], 1);
  // The query object is reused, so the status is cleared first; left at "disabled" it would filter
  // out the enabled Silver row.
  q.Status = "";
  // The percent sign acts as a wildcard here: "5%" finds Silver through its code "s5x", which
  // contains a 5 but no percent sign. Gold has no 5 and stays out.
  q.Search = "5%";
  Json page = AdminRawList(NewService(h, {}, nullptr), "agent_tiers", q);
  ASSERT_EQ(page["total"], 1);
  EXPECT_EQ(page["items"][0]["name"], "Silver");
  EXPECT_TRUE(page["items"][0]["created_at"].is_string());

  // A null payload for an existing id changes nothing and returns the current row, while an id
  // with no row is an error, as the 999 case shows.
  Json same = rawSave(h, "agent_tiers", id, nullptr);
  EXPECT_EQ(same["name"], "Gold");
  try {
    rawSave(h, "agent_tiers", 999, Json{{"name", "x"}});
    ADD_FAILURE();
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.Detail, "record not found");
  }
}

class Branding : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The process id in the name keeps test processes running at the same time out of each other's
    // folder.
    dir_ = fs::temp_directory_path() / ("orv-branding-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "assets");
    // Each byte equals its own offset, so a range result can be read off directly. The temporary
    // stream closes at the end of the statement, so the content is on disk before any request.
    std::ofstream(dir_ / "assets" / "1700000000000000000.mp4", std::ios::binary) << "0123456789";
    std::ofstream(dir_ / "secret.txt") << "not an asset";
    service_ = std::make_shared<const Service>(NewService(db::Handle(pool()), {}, nullptr));
    auto tree = http::Router::New();
    // Both handlers get the same root folder: the logo is looked up directly in it, assets in its
    // "assets" subfolder.
    tree->Get("/logo", BrandLogoHandler(service_, dir_.string()));
    tree->Get("/assets/{name}", BrandAssetHandler(service_, dir_.string()));
    tree_ = tree;
  }
  void TearDown() override { fs::remove_all(dir_); }

  http::Response Get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request req = http::NewRequest("GET", path);
    for (const auto& [k, v] : headers) req.headers.Set(k, v);
    http::Response res;
    tree_->Serve(req, res);
    return res;
  }

  fs::path dir_;
  ServicePtr service_;
  std::shared_ptr<http::Router> tree_;
};

TEST_F(Branding, AssetsAreServedWithCachingAndRanges) {
  http::Response full = Get("/assets/1700000000000000000.mp4");
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(http::BodyText(full), "0123456789");
  EXPECT_EQ(full.headers.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(full.headers.Get("Cache-Control"), "public, max-age=3600");
  // The file's time is set when the fixture runs, so the validator is taken from the reply and
  // echoed back. An equal time gives 304 with no body; a date older than the file gives the full
  // 200.
  const std::string modified = full.headers.Get("Last-Modified");
  ASSERT_FALSE(modified.empty());

  http::Response again = Get("/assets/1700000000000000000.mp4", {{"If-Modified-Since", modified}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(Get("/assets/1700000000000000000.mp4", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status, 200);

  // Both ends of a range are inclusive, so 2-4 is three bytes. "-2" means the last two: 10 - 2 =
  // 8, hence 8-9. A start of 20 lies past the 10 bytes and gets 416 with only the total size.
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=20-", 416, "", "bytes */10"},
  };
  for (const auto& c : cases) {
    http::Response r = Get("/assets/1700000000000000000.mp4", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(http::BodyText(r), c.body) << c.range;
    EXPECT_EQ(r.headers.Get("Content-Range"), c.content_range) << c.range;
  }

  // Only names inside the assets folder are served.
  for (const std::string path : {"/assets/..%2Fsecret.txt", "/assets/..", "/assets/missing.png"}) {
    // The file secret.txt does exist one level above the assets, so the 404 for its path cannot be
    // put down to a missing file.
    http::Response r = Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_NE(r.body.find("detail"), std::string::npos) << path;
  }
}

TEST_F(Branding, LogoNeedsTheSettingAndAFile) {
  http::Response none = Get("/logo");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(Json::parse(none.body)["detail"], "未配置站点 Logo");
  testsupport::SeedSetting(pool(), "platform.logo_url", "/api/v1/site-branding/logo");
  // The setting now exists but no logo file does, so the status stays 404 and only the detail
  // tells the two causes apart.
  EXPECT_EQ(Json::parse(Get("/logo").body)["detail"], "Logo 文件不存在");
  std::ofstream(dir_ / "logo.svg") << "<svg/>";
  // The same handler that just answered 404 must now find the file, so an earlier miss may not be
  // remembered.
  http::Response svg = Get("/logo");
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.headers.Get("Content-Type"), "image/svg+xml");
  EXPECT_EQ(SiteBranding(*service_)["site_name"], "网站");
}

class Mounts : public testsupport::DatabaseTest {};

TEST_F(Mounts, CallbackBrandingAndImpersonationGuards) {
  auto logger = std::make_shared<log::Logger>();
  auto app = std::make_shared<bootstrap::App>();
  app->Config = config::DefaultBootstrap();
  app->Config.JWTSecretKey = "mounts-secret";
  app->DB = pool();
  app->Settings = std::make_shared<settings::MemoryStore>();
  app->Plugins = plugins::NewService({}, std::chrono::seconds(1), logger);
  auto router = http::NewRouter(app, logger);
  // Must use the same secret as the app's config, or the router would reject each token made here
  // with 401.
  auto maker = auth::NewTokenMaker("mounts-secret", 30, 7);
  const std::int64_t admin = testsupport::SeedUser(pool(), {{"role", "admin"}});
  const std::int64_t root = testsupport::SeedUser(pool(), {{"role", "super_admin"}});
  const std::int64_t target = testsupport::SeedUser(pool());

  // An empty token sends no Authorization header at all, which is how the 401 cases are produced.
  auto serve = [&](std::string method, std::string path, std::string token = "", std::string body = "") {
    http::Request req = http::NewRequest(std::move(method), std::move(path), std::move(body));
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    req.headers.Set("Content-Type", "application/json");
    http::Response res;
    router->Serve(req, res);
    return res;
  };
  http::Response sync = serve("POST", "/api/host/sync", "", "{}");
  EXPECT_EQ(sync.status, 200);
  EXPECT_TRUE(Json::parse(sync.body).contains("msg"));
  // 405 rather than 404 shows that the path is mounted and only the method is wrong.
  EXPECT_EQ(serve("GET", "/api/host/sync").status, 405);
  EXPECT_EQ(serve("GET", "/api/v1/site-branding").status, 200);
  EXPECT_EQ(serve("GET", "/api/v1/site-branding/assets/nothing.png").status, 404);

  const std::string path = "/api/v1/admin/users/" + std::to_string(target) + "/impersonate";
  http::Response by_admin = serve("POST", path, maker.Create(std::to_string(admin), "admin", "access").Token, "{}");
  EXPECT_EQ(by_admin.status, 403);
  EXPECT_EQ(Json::parse(by_admin.body)["detail"], "Insufficient permissions");
  http::Response by_root = serve("POST", path, maker.Create(std::to_string(root), "super_admin", "access").Token,
                                 R"({"reason": "ticket"})");
  // Only the guard is under test: a super_admin must get past it, and whatever status the handler
  // then returns is left open.
  EXPECT_NE(by_root.status, 403) << by_root.body;
  EXPECT_NE(by_root.status, 401) << by_root.body;
  EXPECT_EQ(serve("GET", "/api/v1/admin/products", maker.Create(std::to_string(admin), "admin", "access").Token).status,
            200);
  EXPECT_EQ(
      serve("GET", "/api/v1/admin/cloud-servers", maker.Create(std::to_string(admin), "admin", "access").Token).status,
      200);
  // Without a token, a 401 instead of a 404 shows that the tree is mounted and that its guard
  // answers first. The later calls without a token check the same for their trees.
  EXPECT_EQ(serve("GET", "/api/v1/admin/cloud-servers").status, 401);
  EXPECT_EQ(
      serve("GET", "/api/v1/admin/announcements", maker.Create(std::to_string(admin), "admin", "access").Token).status,
      200);
  const std::string user_token = maker.Create(std::to_string(target), "user", "access").Token;
  EXPECT_EQ(serve("GET", "/api/v1/notifications/", user_token).status, 200);
  EXPECT_EQ(serve("GET", "/api/v1/notifications/unread-count", user_token).status, 200);
  EXPECT_EQ(serve("GET", "/api/v1/notifications").status, 401);
  EXPECT_EQ(serve("GET", "/api/v1/cart", user_token).status, 200);
  EXPECT_EQ(serve("GET", "/api/v1/cart").status, 401);
  EXPECT_EQ(serve("GET", "/api/v1/orders/coupons/available", user_token).status, 200);
  EXPECT_EQ(serve("POST", "/api/v1/orders/preview", "", "{}").status, 401);
  EXPECT_EQ(serve("GET", "/api/v1/admin/tasks", maker.Create(std::to_string(admin), "admin", "access").Token).status,
            200);
  EXPECT_EQ(serve("GET", "/api/v1/admin/tasks").status, 401);
  // The security-group trees answer from their own handlers (no node is configured here).
  for (const char* path : {"/api/v1/security-groups", "/api/v1/security-group-rule-protocols"}) {
    http::Response sg = serve("GET", path, user_token);
    // This 400 with its specific detail can only come from the handler, so the user token got
    // through the guard.
    EXPECT_EQ(sg.status, 400) << path;
    EXPECT_EQ(Json::parse(sg.body)["detail"], "未配置魔方云用户ID，无法管理安全组") << path;
    EXPECT_EQ(serve("GET", path).status, 401) << path;
  }
  EXPECT_EQ(serve("DELETE", "/api/v1/security-group-rules/1").status, 401);
}

}  // namespace
}  // namespace orv::commerce
