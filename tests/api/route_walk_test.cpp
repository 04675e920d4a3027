// Every route the composed router registers, walked as an anonymous caller, a customer and an
// administrator with hostile bodies, queries and path ids: no reply may be a 5xx, and the server
// keeps answering. The routes come from the router itself, so a new route is walked without
// touching this file. Failures are listed per route (method, path, caller, case).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

#include "auth/token_maker.h"
#include "domain/commerce/core/stored_secret.h"
#include "http/api.h"
#include "support/db_fixture.h"
#include "support/fakes/test_plugins.h"
#include "support/fakes/upstream_fakes.h"
#include "support/redis_fixture.h"
#include "support/seed.h"
#include "support/tcp_proxy.h"
#include "support/wait.h"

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
    plugins_ = std::make_unique<testsupport::TestPluginRoot>(true);
    plugin_dir_ = plugins_->path();
    auto app = std::make_shared<bootstrap::App>();
    app->Config = config::DefaultBootstrap();
    app->Config.JWTSecretKey = kSecret;
    app->Config.PluginDirs = {plugin_dir_.string()};
    app->DB = pool();
    app->Redis = testsupport::TestRedis::Get().client();
    app->Settings = std::make_shared<settings::MemoryStore>();
    app->Plugins = plugins::NewService(app->Config.PluginDirs, testsupport::kCallDeadline, logger_);
    app_ = app;
    router_ = NewRouter(app, logger_);
    commerce::SetStoredSecretKey(kSecret);
    SeedFixture();
  }
  void TearDown() override {
    for (const auto& t : snapshots_) pool().Exec("DROP TABLE IF EXISTS " + Quoted(Snapshot(t)));
  }

  static std::string Quoted(const std::string& name) { return "`" + name + "`"; }
  static std::string Snapshot(const std::string& table) { return "walk_snapshot_" + table; }

  // One row of every table, id 1, owned by the customer where it has a user_id, so that routes
  // naming an order, an instance, a ticket, a disk... reach past their lookup. Columns without a
  // default get a plain value of their type; the rows a route reads closely get real words.
  void SeedFixture() {
    admin_ = SeedUser(pool(), {{"role", "super_admin"}, {"balance", 100000}});
    customer_ = SeedUser(pool(), {{"balance", 100000}});
    const db::Time soon = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
    // Upstream calls go to a fake node on 127.0.0.1 that knows the fixture's security group.
    node_.AddSecurityGroup({{"id", 1}, {"name", "walk"}, {"description", "walk"}, {"uid", customer_}});
    node_.AddSecurityGroupRule(1, {{"protocol", "tcp"}, {"port", "22"}});
    // The fixture's server has a console the browser opens directly.
    node_.Script("POST", "/clouds/1/vnc",
                 testsupport::JsonReply(200, {{"data", {{"vnc_url", "https://127.0.0.1/console/1"}}}}));
    const std::map<std::string, testsupport::Fields> words = {
        {"instances", {{"status", "running"}, {"cloud_server_id", 1}, {"expires_at", soon}, {"cycle", "monthly"},
                       {"unit_price", 1000}, {"next_renew_amount", 1000}, {"main_ip", "127.0.0.1"},
                       {"upstream_id", 1}, {"hostname", "walk"}, {"system_disk_size", 20}, {"cpu", 1},
                       {"memory", 1024}, {"nat_acl_limit", 2}}},
        {"cloud_servers", {{"hostname", "127.0.0.1"}, {"port", static_cast<std::int64_t>(node_.port())},
                           {"status", "active"}, {"server_type", "dcim_cloud"}, {"username", "shop"},
                           {"password_encrypted", commerce::EncryptStoredSecret("walk")}}},
        {"instance_disk_addons", {{"status", "active"}, {"kind", "data"}, {"size_gb", 10}, {"recurring_amount", 100},
                                  {"charged_until", soon}, {"upstream_disk_id", 1}}},
        {"orders", {{"status", "pending"}, {"out_order_no", "O1"}, {"total_amount", 1000}, {"items_snapshot", "[]"}}},
        {"recharge_orders", {{"status", "pending"}, {"out_trade_no", "R1"}}},
        {"tickets", {{"status", "open"}, {"ticket_no", "T1"}, {"subject", "walk"}, {"department_id", 1}}},
        {"user_verification_records", {{"status", "processing"}, {"provider", "walk-plugin"}}},
        {"product_categories", {{"slug", "cat1"}, {"status", "active"}}},
        {"product_groups", {{"slug", "group1"}, {"status", "active"}}},
        {"products", {{"status", "active"}, {"stock", 100}}},
        {"promo_codes", {{"code", "WALK"}}},
        {"provision_interfaces", {{"plugin_id", "walk-plugin"}}},
    };
    const std::set<std::string> skipped = {"users", "system_settings"};
    auto columns = pool().Query(
        "SELECT TABLE_NAME, COLUMN_NAME, DATA_TYPE, IS_NULLABLE, COLUMN_DEFAULT IS NULL, "
        "COALESCE(CHARACTER_MAXIMUM_LENGTH, 0) FROM information_schema.COLUMNS "
        "WHERE TABLE_SCHEMA = DATABASE() ORDER BY TABLE_NAME, ORDINAL_POSITION");
    std::map<std::string, testsupport::Fields> rows;
    std::set<std::string> known;  // table.column
    for (const auto& c : columns) {
      std::string table = c.Get<std::string>(0), col = c.Get<std::string>(1), type = c.Get<std::string>(2);
      if (skipped.count(table) || table.starts_with("walk_snapshot_")) continue;
      auto& row = rows[table];
      known.insert(table + "." + col);
      bool required = c.Get<std::string>(3) == "NO" && c.Get<std::int64_t>(4) == 1;
      std::int64_t length = c.Get<std::int64_t>(5);
      if (col == "id") row.emplace_back(col, 1);
      else if (col == "user_id") row.emplace_back(col, customer_);
      else if (col.ends_with("_id") && (type == "bigint" || type == "int")) row.emplace_back(col, 1);
      else if (col == "status") row.emplace_back(col, "active");
      else if (!required) continue;
      else if (type.find("int") != std::string::npos || type == "decimal" || type == "double") row.emplace_back(col, 1);
      else if (type == "json") row.emplace_back(col, "{}");
      else if (type == "datetime" || type == "timestamp" || type == "date") row.emplace_back(col, soon);
      else row.emplace_back(col, std::string("walk").substr(0, length > 0 ? length : 4));
    }
    for (auto& [table, row] : rows) {
      if (auto w = words.find(table); w != words.end()) {
        for (const auto& [column, value] : w->second) {
          const std::string& col = column;  // a lambda may not capture a structured binding in clang 14
          auto it = std::find_if(row.begin(), row.end(), [&](const auto& f) { return f.first == col; });
          if (it != row.end()) it->second = value;
          else if (known.count(table + "." + col)) row.emplace_back(col, value);
        }
      }
      InsertRow(pool(), table, row);
      pool().Exec("CREATE TABLE " + Quoted(Snapshot(table)) + " LIKE " + Quoted(table));
      pool().Exec("INSERT INTO " + Quoted(Snapshot(table)) + " SELECT * FROM " +
                  Quoted(table));
      snapshots_.push_back(table);
    }
    // One installed plugin of each kind a route names, answering at once.
    plugins_->Install("walk-plugin", "payment");
    plugins_->Install("walk-sms", "sms");
  }

  // The checksum of each named table's rows, in one statement.
  std::map<std::string, std::int64_t> Checksums(const std::vector<std::string>& tables) {
    std::string sql = "CHECKSUM TABLE ";
    for (size_t i = 0; i < tables.size(); ++i) sql += (i ? ", " : "") + Quoted(tables[i]);
    std::map<std::string, std::int64_t> out;
    for (const auto& row : pool().Query(sql)) {
      std::string name = row.Get<std::string>(0);  // schema.table
      out[name.substr(name.find('.') + 1)] = row.Get<std::int64_t>(1);
    }
    return out;
  }

  // The tables of `tables` whose rows differ from when the walk last put them back (all of them
  // the first time). Most routes and callers change nothing, and copying every table back before
  // each of them was most of the database's work in the walk.
  std::vector<std::string> Changed(const std::vector<std::string>& tables) {
    std::vector<std::string> changed;
    const auto now = Checksums(tables);
    for (const auto& t : tables) {
      auto was = put_back_.find(t);
      auto is = now.find(t);
      if (was == put_back_.end() || is == now.end() || was->second != is->second) changed.push_back(t);
    }
    return changed;
  }
  void PutBack(const std::vector<std::string>& tables) {
    if (tables.empty()) return;
    for (const auto& [t, sum] : Checksums(tables)) put_back_[t] = sum;
  }

  // The fixture rows as seeded, whatever the previous route changed or deleted. Rows a route
  // added stay; they name other ids.
  void RestoreFixture() {
    const std::vector<std::string> changed = Changed(snapshots_);
    for (const auto& t : changed) {
      pool().Exec("REPLACE INTO " + Quoted(t) + " SELECT * FROM " + Quoted(Snapshot(t)));
    }
    PutBack(changed);
  }

  // The callers' rows as the walk needs them, whatever the previous route did to them.
  void RestoreCallers() {
    if (Changed({"users"}).empty()) return;
    for (auto [id, role] : {std::pair<std::int64_t, const char*>{admin_, "super_admin"}, {customer_, "user"}}) {
      pool().Exec("UPDATE users SET status = 'active', role = ?, balance = 100000 WHERE id = ?", {role, id});
    }
    PutBack({"users"});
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
  testsupport::FakeDCIMNode node_;
  std::unique_ptr<testsupport::TestPluginRoot> plugins_;
  std::filesystem::path plugin_dir_;
  std::vector<std::string> snapshots_;
  std::map<std::string, std::int64_t> put_back_;  // table: its checksum when last put back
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

namespace scan {

bool IsWord(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsKeyChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void SkipSpace(std::string_view t, size_t& i) {
  while (i < t.size() && IsSpace(t[i])) ++i;
}

// A quoted key at `i`: a lower-case letter, then letters, digits or '_', `min`..41 characters in
// all, then the closing quote. Moves `i` past the closing quote.
bool Key(std::string_view t, size_t& i, size_t min, std::string& key) {
  if (i >= t.size() || t[i] != '"') return false;
  size_t b = i + 1, e = b;
  if (e >= t.size() || t[e] < 'a' || t[e] > 'z') return false;
  while (e < t.size() && IsKeyChar(t[e])) ++e;
  if (e - b < min || e - b > 41 || e >= t.size() || t[e] != '"') return false;
  key.assign(t.substr(b, e - b));
  i = e + 1;
  return true;
}

// `reader(arg, "key"`: a name of letters and '_' starting a word, then a first argument of an
// identifier, member access or dereference, then the key. Answers the end of the match or 0.
size_t Call(std::string_view t, size_t p, std::string& fn, std::string& key) {
  if (p > 0 && IsWord(t[p - 1])) return 0;
  size_t i = p;
  while (i < t.size() && (IsLetter(t[i]) || t[i] == '_')) ++i;
  if (i == p || i >= t.size() || t[i] != '(') return 0;
  const size_t name_end = i++;
  SkipSpace(t, i);
  if (i >= t.size() || !(IsLetter(t[i]) || t[i] == '_')) return 0;
  ++i;
  while (i < t.size() && (IsWord(t[i]) || t[i] == '.' || t[i] == '*' || t[i] == '>' || t[i] == '-')) ++i;
  SkipSpace(t, i);
  if (i >= t.size() || t[i] != ',') return 0;
  ++i;
  SkipSpace(t, i);
  if (!Key(t, i, 2, key)) return 0;
  fn.assign(t.substr(p, name_end - p));
  return i;
}

// `.value("key"`, `.contains("key"`, `.find("key"`, `.at("key"`.
size_t Access(std::string_view t, size_t p, std::string& key) {
  if (t[p] != '.') return 0;
  for (std::string_view m : {"value(", "contains(", "find(", "at("}) {
    if (t.substr(p + 1, m.size()) == m) {
      size_t i = p + 1 + m.size();
      return Key(t, i, 2, key) ? i : 0;
    }
  }
  return 0;
}

// `Query("key"`, `queryInt(req, "key"`...: "query" or "Query" and more letters, the request
// optionally first.
size_t QueryCall(std::string_view t, size_t p, std::string& key) {
  if ((t[p] != 'q' && t[p] != 'Q') || t.substr(p + 1, 4) != "uery") return 0;
  size_t i = p + 5;
  while (i < t.size() && IsLetter(t[i])) ++i;
  if (i >= t.size() || t[i] != '(') return 0;
  ++i;
  SkipSpace(t, i);
  if (t.substr(i, 3) == "req") {
    i += 3;
    SkipSpace(t, i);
    if (i >= t.size() || t[i] != ',') return 0;
    ++i;
    SkipSpace(t, i);
  }
  return Key(t, i, 1, key) ? i : 0;
}

}  // namespace scan

FieldNames ScanSourceForFields() {
  const char* root = std::getenv("ORV_SOURCE_DIR");
  std::filesystem::path src = std::filesystem::path(root ? root : ".") / "src";
  static const std::set<std::string> int_readers = {"bodyInt", "ReadInt", "readID", "readInt", "bodyIntOr",
                                                    "quoteInt", "numberOr", "positiveOrNull", "wholeNumber"};
  static const std::set<std::string> bool_readers = {"bodyBool", "ReadBool", "readBool", "readFlag"};
  FieldNames out;
  std::string fn, key;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    if (entry.path().extension() != ".cpp") continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string_view t = text;
    // Each pattern is matched left to right, the next search starting where a match ended.
    for (size_t p = 0; p < t.size();) {
      if (size_t end = scan::Call(t, p, fn, key)) {
        Kind kind = Kind::Text;
        if (int_readers.count(fn) || key.ends_with("_id") || key == "id") kind = Kind::Int;
        else if (bool_readers.count(fn) || key.starts_with("is_") || key.starts_with("enable")) kind = Kind::Bool;
        else if (key.ends_with("_ids")) kind = Kind::List;
        auto [pos, fresh] = out.body.emplace(key, kind);
        if (!fresh && kind != Kind::Text) pos->second = kind;
        p = end;
      } else {
        ++p;
      }
    }
    for (size_t p = 0; p < t.size();) {
      if (size_t end = scan::Access(t, p, key)) {
        out.body.emplace(key, key.ends_with("_id") ? Kind::Int : key.ends_with("_ids") ? Kind::List : Kind::Text);
        p = end;
      } else {
        ++p;
      }
    }
    for (size_t p = 0; p < t.size();) {
      if (size_t end = scan::QueryCall(t, p, key)) {
        out.query.insert(key);
        p = end;
      } else {
        ++p;
      }
    }
  }
  return out;
}

// Read once per process: both walks name the same fields.
const FieldNames& SourceFields() {
  static const FieldNames fields = ScanSourceForFields();
  return fields;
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

// Path parameters: a fixture row's id (or a real name), then hostile values. Every fixture row
// has id 1 but the users: `user_id` names the customer.
std::string FillPath(const std::string& pattern, const std::string& value_for_all, std::int64_t customer) {
  static const std::map<std::string, std::string> names = {
      {"{action}", "start"},          {"{cat_slug}", "cat1"},        {"{group_slug}", "group1"},
      {"{chart_type}", "cpu"},        {"{code}", "checkout"},       {"{kind}", "images"},
      {"{name}", "logo.png"},         {"{out_trade_no}", "R1"},     {"{plugin_type}", "sms"},
      {"{plugin_id}", "walk-plugin"}, {"{provider_name}", "walk-plugin"}, {"{setting_key}", "site.name"},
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
      else if (param == "{user_id}") out += std::to_string(customer);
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
  const FieldNames& fields = SourceFields();
  ASSERT_GT(fields.body.size(), 50u);
  ASSERT_GT(fields.query.size(), 10u);
  std::vector<Case> cases = HostileCases(fields);
  const std::vector<std::string> hostile_ids = {"0", "-1", "99999999999999999999", "2147483648", "010", "abc",
                                                std::string(10 * 1024, 'a'), "%ff%fe"};

  // The fixture is restored before each route (and each caller of a writing route), so the
  // order of the routes does not matter.
  std::vector<Router::RouteInfo> routes = router_->Routes();
  ASSERT_GT(routes.size(), 300u);
  std::vector<Caller> callers = Callers();

  std::vector<std::string> failures;
  size_t sent = 0;
  auto check = [&](const Router::RouteInfo& r, const Caller& c, const std::string& name, const std::string& method,
                   const std::string& target, const std::string& body) {
    Response res = Send(method, target, body, c.token);
    ++sent;
    if (res.status >= 500 || res.status < 100) {
      // The server's own log line says why.
      std::string logged = logs_.str();
      while (!logged.empty() && logged.back() == '\n') logged.pop_back();
      if (auto nl = logged.rfind('\n'); nl != std::string::npos) logged = logged.substr(nl + 1);
      failures.push_back(r.method + " " + r.pattern + " as " + c.name + ": " + name + " -> " +
                         std::to_string(res.status) + " " + res.body.substr(0, 160) + " | " + logged.substr(0, 300));
    }
    logs_.str("");
  };
  for (size_t ri = 0; ri < routes.size(); ++ri) {
    const auto& r = routes[ri];
    if (r.method == "GET") RestoreFixture();
    for (const Caller& c : callers) {
      if (r.method != "GET") RestoreFixture();
      RestoreCallers();
      std::string path = FillPath(r.pattern, "", customer_);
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
          check(r, c, "path " + hostile_ids[hi].substr(0, 24), r.method, FillPath(r.pattern, hostile_ids[hi], customer_), "{}");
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

// Every route, as each caller, with MariaDB unreachable (a proxy in front of it refuses every
// connection): the outage is answered 503, never another 5xx. Routes that need no database, or
// turn the caller away first, answer as usual. (Redis outages: the identity tests, whose routes
// are the ones that reach Redis.)
TEST_F(RouteWalkTest, NoRouteAnswersAnUnreachableDatabaseWithA5xxOtherThan503) {
  const FieldNames& fields = SourceFields();
  const std::string body = BodyOf(fields, [](const std::string&, Kind k) { return Plain(k); });
  const db::DSNParts server = testsupport::TestServerDSN();
  testsupport::TcpProxy mariadb(server.host, server.port);
  db::DSNParts via = testsupport::TestDatabase::Get().dsn_parts();
  via.host = "127.0.0.1";
  via.port = static_cast<std::uint16_t>(mariadb.port());
  auto app = std::make_shared<bootstrap::App>(*app_);
  app->DB = db::Pool::Open(via, {});
  const std::shared_ptr<Router> router = NewRouter(app, logger_);

  std::vector<std::string> failures;
  std::size_t unavailable = 0;  // replies that met the outage
  const std::vector<Router::RouteInfo> routes = router_->Routes();
  for (const auto& r : routes) {
    RestoreFixture();
    RestoreCallers();
    mariadb.Refuse();
    for (const Caller& c : Callers()) {
      Request req = NewRequest(r.method, FillPath(r.pattern, "", customer_), body);
      if (!c.token.empty()) req.headers.Set("Authorization", "Bearer " + c.token);
      req.headers.Set("Content-Type", "application/json");
      req.remote_addr = "127.0.0.1:40000";
      Response res;
      router->Serve(req, res);
      if (res.status == 503) ++unavailable;
      if (res.status >= 500 && res.status != 503) {
        failures.push_back(r.method + " " + r.pattern + " as " + c.name + " -> " + std::to_string(res.status) + " " +
                           res.body.substr(0, 160));
      }
    }
    mariadb.Forward();
  }
  std::cout << "walked " << routes.size() << " routes with the database down: " << unavailable << " replies 503\n";
  EXPECT_GT(unavailable, routes.size());
  std::string listing;
  for (const auto& f : failures) listing += "  " + f + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " replies were another 5xx:\n" << listing;
}

}  // namespace
}  // namespace orv::http
