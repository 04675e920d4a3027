// Every route the composed router registers, walked as an anonymous caller, a customer and an
// administrator with hostile bodies, queries and path ids: no reply may be a 5xx, and the server
// keeps answering. The routes come from the router itself, so a new route is walked without
// touching this file. Failures are listed per route (method, path, caller, case).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "auth/token_maker.h"
#include "http/api.h"
#include "support/db_fixture.h"
#include "support/redis_fixture.h"
#include "support/seed.h"

namespace orv::http {
namespace {

using Json = nlohmann::ordered_json;
using testsupport::InsertRow;
using testsupport::SeedUser;

constexpr const char* kSecret = "route-walk-secret";

struct Caller {
  std::string name;
  std::string token;  // empty: anonymous
};

struct Case {
  std::string name;
  std::string query;  // appended to the path, without '?'
  std::string body;
};

TEST(RouteListTest, ListsMountedTreesWithParameterNames) {
  auto inner = Router::New();
  inner->Get("/", [](Request&, Response&) {});
  inner->Post("/{order_id}/items/{item_id}", [](Request&, Response&) {});
  auto root = Router::New();
  root->Get("/health", [](Request&, Response&) {});
  root->Mount("/orders", inner);
  auto v1 = Router::New();
  v1->Mount("/", inner);
  root->Mount("/api/v1", v1);
  std::set<std::string> got;
  for (const auto& r : root->Routes()) got.insert(r.method + " " + r.pattern);
  EXPECT_EQ(got, (std::set<std::string>{"GET /health", "GET /orders", "POST /orders/{order_id}/items/{item_id}",
                                        "GET /api/v1", "POST /api/v1/{order_id}/items/{item_id}"}));
}

class RouteWalkTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    testsupport::TestRedis::Get().Flush();
    plugin_dir_ = std::filesystem::temp_directory_path() / ("orv-route-walk-" + std::to_string(::getpid()));
    std::filesystem::create_directories(plugin_dir_);
    auto app = std::make_shared<bootstrap::App>();
    app->Config = config::DefaultBootstrap();
    app->Config.JWTSecretKey = kSecret;
    app->Config.PluginDirs = {plugin_dir_.string()};
    app->DB = pool();
    app->Redis = testsupport::TestRedis::Get().client();
    app->Settings = std::make_shared<settings::MemoryStore>();
    app->Plugins = plugins::NewService(app->Config.PluginDirs, std::chrono::seconds(2), logger_);
    app_ = app;
    router_ = NewRouter(app, logger_);
    SeedFixture();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(plugin_dir_, ec);
  }

  // One row of each kind a route can name, each with id 1 where the table allows; the callers
  // are users 1 (administrator) and 2 (customer).
  void SeedFixture() {
    admin_ = SeedUser(pool(), {{"role", "super_admin"}, {"balance", 100000}});
    customer_ = SeedUser(pool(), {{"balance", 100000}});
  }

  // The callers' rows as the walk needs them, whatever the previous route did to them.
  void RestoreCallers() {
    for (auto [id, role] : {std::pair<std::int64_t, const char*>{admin_, "super_admin"}, {customer_, "user"}}) {
      pool().Exec("UPDATE users SET status = 'active', role = ? WHERE id = ?", {role, id});
    }
  }

  std::vector<Caller> Callers() {
    auto maker = auth::NewTokenMaker(kSecret, 30, 7);
    return {{"anonymous", ""},
            {"customer", maker.Create(std::to_string(customer_), "user", "access").Token},
            {"admin", maker.Create(std::to_string(admin_), "super_admin", "access").Token}};
  }

  Response Send(const std::string& method, const std::string& target, const std::string& body,
                const std::string& token) {
    Request req = NewRequest(method, target, body);
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    req.remote_addr = "127.0.0.1:40000";
    Response res;
    router_->Serve(req, res);
    return res;
  }

  std::stringstream logs_;
  log::LoggerPtr logger_ = std::make_shared<log::Logger>(logs_, log::Level::Error);
  std::filesystem::path plugin_dir_;
  std::shared_ptr<bootstrap::App> app_;
  std::shared_ptr<Router> router_;
  std::int64_t admin_ = 0;
  std::int64_t customer_ = 0;
};

// Field and query names the handlers read, taken from the source so that a new field is covered
// without a list kept here. The kind steers which hostile value a field gets in each case.
enum class Kind { Int, Bool, List, Text };

struct FieldNames {
  std::map<std::string, Kind> body;
  std::set<std::string> query;
};

FieldNames ScanSourceForFields() {
  const char* root = std::getenv("ORV_SOURCE_DIR");
  std::filesystem::path src = std::filesystem::path(root ? root : ".") / "src";
  static const std::regex call(R"re(\b([A-Za-z_]+)\(\s*[A-Za-z_][A-Za-z0-9_.*>-]*\s*,\s*"([a-z][a-z0-9_]{1,40})")re");
  static const std::regex access(R"re(\.(?:value|contains|find|at)\("([a-z][a-z0-9_]{1,40})")re");
  static const std::regex query(R"re((?:Query|[qQ]uery[A-Za-z]*)\((?:\s*req\s*,)?\s*"([a-z][a-z0-9_]{0,40})")re");
  static const std::set<std::string> int_readers = {"bodyInt", "ReadInt", "readID", "readInt", "bodyIntOr",
                                                    "quoteInt", "numberOr", "positiveOrNull", "wholeNumber"};
  static const std::set<std::string> bool_readers = {"bodyBool", "ReadBool", "readBool", "readFlag"};
  FieldNames out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    if (entry.path().extension() != ".cpp") continue;
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
      std::string fn = (*it)[1], key = (*it)[2];
      Kind kind = Kind::Text;
      if (int_readers.count(fn) || key.ends_with("_id") || key == "id") kind = Kind::Int;
      else if (bool_readers.count(fn) || key.starts_with("is_") || key.starts_with("enable")) kind = Kind::Bool;
      else if (key.ends_with("_ids")) kind = Kind::List;
      auto [pos, fresh] = out.body.emplace(key, kind);
      if (!fresh && kind != Kind::Text) pos->second = kind;
    }
    for (std::sregex_iterator it(text.begin(), text.end(), access), end; it != end; ++it) {
      std::string key = (*it)[1];
      out.body.emplace(key, key.ends_with("_id") ? Kind::Int : key.ends_with("_ids") ? Kind::List : Kind::Text);
    }
    for (std::sregex_iterator it(text.begin(), text.end(), query), end; it != end; ++it) out.query.insert((*it)[1]);
  }
  return out;
}

std::string InvalidUTF8() { return std::string("bad\xff\xfe\xc3(", 8); }

// A body naming every known field, each of its kind unless `hostile` says otherwise.
std::string BodyOf(const FieldNames& f, const std::function<Json(const std::string&, Kind)>& value) {
  Json body = Json::object();
  for (const auto& [key, kind] : f.body) body[key] = value(key, kind);
  return body.dump(-1, ' ', false, Json::error_handler_t::ignore);
}

Json Plain(Kind kind) {
  switch (kind) {
    case Kind::Int: return 1;
    case Kind::Bool: return true;
    case Kind::List: return Json::array({1});
    case Kind::Text: return "x";
  }
  return nullptr;
}

std::string QueryOf(const FieldNames& f, const std::string& value) {
  std::string q;
  for (const auto& key : f.query) {
    if (!q.empty()) q += '&';
    q += key + "=" + value;
  }
  return q;
}

std::vector<Case> HostileCases(const FieldNames& f) {
  // Path and query values get 10 kB; body texts 2 kB, beyond every short column, since one body
  // names every field and parsing megabytes per request would dominate the walk.
  const std::string big(10 * 1024, 'a');
  const std::string long_text(2 * 1024, 'a');
  auto ints = [&](Json v) {
    return BodyOf(f, [v](const std::string&, Kind k) { return k == Kind::Int ? v : Plain(k); });
  };
  auto texts = [&](Json v) {
    return BodyOf(f, [v](const std::string&, Kind k) { return k == Kind::Text ? v : Plain(k); });
  };
  std::vector<Case> cases = {
      {"empty body", "", ""},
      {"body []", "", "[]"},
      {"body null", "", "null"},
      {"body {}", "", "{}"},
      {"body text", "", "\"text\""},
      {"body number", "", "99999999999999999999"},
      {"body not json", "", "{\"a\":"},
      {"body invalid utf-8", "", "{\"name\":\"" + InvalidUTF8() + "\"}"},
      {"plain fields", "", BodyOf(f, [](const std::string&, Kind k) { return Plain(k); })},
      {"ints beyond int32", QueryOf(f, "2147483648"), ints(Json(2147483648LL))},
      {"ints at int64 max", "", ints(Json(INT64_MAX))},
      {"ints beyond int64", "", ints(Json(9223372036854775808ULL))},
      {"ints beyond uint64", QueryOf(f, "99999999999999999999"), ints(Json::parse("99999999999999999999"))},
      {"ints negative", QueryOf(f, "-1"), ints(Json(-1))},
      {"ints int64 min", "", ints(Json(INT64_MIN))},
      {"ints zero", QueryOf(f, "0"), ints(Json(0))},
      {"ints fractional", "", ints(Json(1.5))},
      {"long texts", QueryOf(f, big), texts(Json(long_text))},
      {"texts invalid utf-8", QueryOf(f, "%ff%fe%c3%28"), texts(Json(InvalidUTF8()))},
      {"texts 010", QueryOf(f, "010"), texts(Json("010"))},
      {"texts huge number", "", texts(Json("99999999999999999999"))},
      {"texts negative number", "", texts(Json("-1"))},
      {"wrong types", QueryOf(f, "abc"),
       BodyOf(f,
              [](const std::string&, Kind k) -> Json {
                switch (k) {
                  case Kind::Int: return "abc";
                  case Kind::Bool: return "yes";
                  case Kind::List: return Json::object({{"a", 1}});
                  case Kind::Text: return 123;
                }
                return nullptr;
              })},
      {"objects everywhere", "", BodyOf(f, [](const std::string&, Kind) { return Json::object({{"a", 1}}); })},
      {"lists everywhere", "", BodyOf(f, [](const std::string&, Kind) { return Json::array({"a"}); })},
      {"nulls everywhere", "", BodyOf(f, [](const std::string&, Kind) { return Json(nullptr); })},
  };
  return cases;
}

// Path parameters: a fixture row's id (or a real name), then hostile values.
std::string FillPath(const std::string& pattern, const std::string& value_for_all) {
  static const std::map<std::string, std::string> names = {
      {"{action}", "start"},          {"{cat_slug}", "cat1"},        {"{group_slug}", "group1"},
      {"{chart_type}", "cpu"},        {"{code}", "checkout"},       {"{kind}", "images"},
      {"{name}", "logo.png"},         {"{out_trade_no}", "R1"},     {"{plugin_type}", "email"},
      {"{plugin_id}", "walk-plugin"}, {"{provider_name}", "walk"},  {"{setting_key}", "site.name"},
      {"{task_key}", "coupon_expiry"}, {"{ticket}", "t1"},           {"{token}", "tok"},
  };
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == '{') {
      size_t close = pattern.find('}', i);
      std::string param = pattern.substr(i, close - i + 1);
      if (!value_for_all.empty()) out += value_for_all;
      else if (auto it = names.find(param); it != names.end()) out += it->second;
      else out += "1";
      i = close + 1;
    } else {
      out.push_back(pattern[i++]);
    }
  }
  return out;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kCaseStride = 4;  // sanitizer builds walk a rotating quarter of the table per route
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kCaseStride = 4;
#else
constexpr size_t kCaseStride = 1;
#endif
#else
constexpr size_t kCaseStride = 1;
#endif

TEST_F(RouteWalkTest, NoRouteAnswersHostileInputWith5xx) {
  FieldNames fields = ScanSourceForFields();
  ASSERT_GT(fields.body.size(), 50u);
  ASSERT_GT(fields.query.size(), 10u);
  std::vector<Case> cases = HostileCases(fields);
  const std::vector<std::string> hostile_ids = {"0", "-1", "99999999999999999999", "2147483648", "010", "abc",
                                                std::string(10 * 1024, 'a'), "%ff%fe"};

  // Deleting routes go last so that the rows the others name are still there.
  std::vector<Router::RouteInfo> routes = router_->Routes();
  ASSERT_GT(routes.size(), 300u);
  std::stable_partition(routes.begin(), routes.end(), [](const auto& r) { return r.method != "DELETE"; });
  std::vector<Caller> callers = Callers();

  std::vector<std::string> failures;
  size_t sent = 0;
  auto check = [&](const Router::RouteInfo& r, const Caller& c, const std::string& name, const std::string& method,
                   const std::string& target, const std::string& body) {
    Response res = Send(method, target, body, c.token);
    ++sent;
    if (res.status >= 500 || res.status < 100) {
      failures.push_back(r.method + " " + r.pattern + " as " + c.name + ": " + name + " -> " +
                         std::to_string(res.status) + " " + res.body.substr(0, 160));
    }
  };
  for (size_t ri = 0; ri < routes.size(); ++ri) {
    const auto& r = routes[ri];
    for (const Caller& c : callers) {
      RestoreCallers();
      std::string path = FillPath(r.pattern, "");
      // A caller the route's guard turns away gets a few cases only: the guard answers before
      // anything of the request is read.
      Response probe = Send(r.method, path, "{}", c.token);
      bool guarded = probe.status == 401 || probe.status == 403;
      for (size_t ci = 0; ci < cases.size(); ++ci) {
        if ((ci + ri) % kCaseStride != 0) continue;
        if (guarded && ci % 8 != 0) continue;
        const Case& k = cases[ci];
        check(r, c, k.name, r.method, k.query.empty() ? path : path + "?" + k.query, k.body);
      }
      if (r.pattern.find('{') != std::string::npos) {
        for (size_t hi = 0; hi < hostile_ids.size(); ++hi) {
          if ((hi + ri) % kCaseStride != 0) continue;
          check(r, c, "path " + hostile_ids[hi].substr(0, 24), r.method, FillPath(r.pattern, hostile_ids[hi]), "{}");
        }
      }
    }
    // The server still answers after each route.
    Response health = Send("GET", "/health", "", "");
    ASSERT_EQ(health.status, 200) << "after " << r.method << " " << r.pattern;
  }
  std::cout << "walked " << routes.size() << " routes with " << sent << " requests\n";
  std::string listing;
  for (const auto& f : failures) listing += "  " + f + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " replies were 5xx:\n" << listing;
}

}  // namespace
}  // namespace orv::http
