// docs/api.md says what the server reads and answers, and these tests hold it to the router:
//   - "Request bodies of the recharge, renewal and settings routes" lists every route of those trees
//     that reads a body, and each JSON example there is sent to its route and taken (2xx, or 404
//     where the example's path names a row that does not exist);
//   - "Lists" names every list route (without a path parameter) that answers a bare array or a
//     {"list", "meta"} envelope instead of {"items", "total"}, and nothing else.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "auth/token_maker.h"
#include "http/api.h"
#include "support/db_fixture.h"
#include "support/fakes/test_plugins.h"
#include "support/redis_fixture.h"
#include "support/seed.h"

namespace orv::http::shapes_doc {

constexpr const char* kSecret = "api-shapes-secret-of-32-bytes!!!";

std::string ReadDoc() {
  const char* root = std::getenv("ORV_SOURCE_DIR");
  std::ifstream in(std::filesystem::path(root ? root : ".") / "docs" / "api.md", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The text of the section "## <title>" up to the next "## "; empty when it is missing.
std::string Section(const std::string& doc, const std::string& title) {
  const std::size_t at = doc.find("\n## " + title + "\n");
  if (at == std::string::npos) return "";
  const std::size_t end = doc.find("\n## ", at + 1);
  return doc.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

struct BodyRow {
  std::string method, path, body;  // body: the cell without its backticks
  bool json = false;               // the cell is one `...` holding a JSON value
};

// The rows "| `METHOD path` | body | ... |" of a table.
std::vector<BodyRow> BodyRows(const std::string& section) {
  std::vector<BodyRow> rows;
  static const std::regex row(R"(^\| `(GET|POST|PUT|PATCH|DELETE) ([^`]+)` \| ([^|]*) \|)");
  std::istringstream in(section);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    BodyRow r{m[1], m[2], m[3]};
    r.body = r.body.substr(0, r.body.find_last_not_of(' ') + 1);
    if (r.body.size() > 2 && r.body.front() == '`' && r.body.back() == '`') {
      r.body = r.body.substr(1, r.body.size() - 2);
      r.json = true;
    }
    rows.push_back(r);
  }
  return rows;
}

// The /api/... paths named in backticks in a text.
std::set<std::string> NamedPaths(const std::string& text) {
  std::set<std::string> out;
  static const std::regex path(R"(`(/api/[^`\s]+)`)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), path); it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1]);
  }
  return out;
}

class ApiShapesTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    testsupport::TestRedis::Get().Flush();
    // A payment plugin the examples name, selected, with the shop's public address set.
    plugins_.Install("pay_demo", "payment",
                     {{"config_schema", {{"fields", {{{"key", "merchant_id"}}, {{"key", "api_key"}, {"secret", true}}}}}}});
    plugins_.SetMethodResult("pay_demo", "payment.create", {{"ok", true}, {"payurl", "https://pay.example/p"}});
    testsupport::SeedSetting(pool(), "payment.enabled_plugins", "pay_demo");
    testsupport::SeedSetting(pool(), "platform.backend_url", "https://api.shop.example");
    auto app = std::make_shared<bootstrap::App>();
    app->Config = config::DefaultBootstrap();
    app->Config.JWTSecretKey = kSecret;
    app->Config.PluginDirs = {plugins_.path().string()};
    app->DB = pool();
    app->Redis = testsupport::TestRedis::Get().client();
    app->Settings = std::make_shared<settings::MemoryStore>();
    app->Plugins = plugins::NewService(app->Config.PluginDirs, std::chrono::seconds(10), logger_);
    app->Plugins->Refresh();
    router_ = NewRouter(app, logger_);
    auto maker = auth::NewTokenMaker(kSecret, 30, 7);
    const std::int64_t admin = testsupport::SeedUser(pool(), {{"role", "super_admin"}});
    const std::int64_t customer = testsupport::SeedUser(pool(), {});
    admin_ = maker.Create(std::to_string(admin), "super_admin", "access").Token;
    customer_ = maker.Create(std::to_string(customer), "user", "access").Token;
  }

  // The reply to `method target` with `body`, as the super administrator under /api/v1/admin and
  // as a customer elsewhere.
  Response Call(const std::string& method, const std::string& target, const std::string& body) {
    Request req = NewRequest(method, target, body);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    const bool admin = target.starts_with("/api/v1/admin/");
    req.headers.Set("Authorization", "Bearer " + (admin ? admin_ : customer_));
    req.remote_addr = "127.0.0.1:40000";
    Response res;
    router_->Serve(req, res);
    return res;
  }

  std::stringstream logs_;
  log::LoggerPtr logger_ = std::make_shared<log::Logger>(logs_, log::Level::Error);
  testsupport::TestPluginRoot plugins_{true};
  std::shared_ptr<Router> router_;
  std::string admin_, customer_;
};

TEST_F(ApiShapesTest, DocsGiveEveryBodyTheRechargeRenewalAndSettingsRoutesReadAsTheyTakeIt) {
  const std::vector<BodyRow> rows = BodyRows(Section(ReadDoc(), "Request bodies of the recharge, renewal and settings routes"));
  ASSERT_FALSE(rows.empty()) << "docs/api.md has no table of request bodies";
  std::set<std::string> documented;
  for (const BodyRow& r : rows) documented.insert(r.method + " " + r.path);

  std::set<std::string> routes;
  for (const auto& r : router_->Routes()) routes.insert(r.method + " " + r.pattern);
  for (const auto& r : router_->Routes()) {
    if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH") continue;
    const bool inScope = r.pattern.starts_with("/api/v1/recharge") || r.pattern.starts_with("/api/v1/admin/settings") ||
                         r.pattern.find("renew") != std::string::npos;
    if (inScope) EXPECT_TRUE(documented.contains(r.method + " " + r.pattern)) << "not in docs/api.md: " << r.method << " " << r.pattern;
  }

  // Each example, in the table's order, to its route.
  const std::map<std::string, std::string> names = {
      {"{plugin_type}", "payment"}, {"{plugin_id}", "pay_demo"}, {"{setting_key}", "refund.full_refund_days"}};
  for (const BodyRow& r : rows) {
    SCOPED_TRACE(r.method + " " + r.path + " " + r.body);
    EXPECT_TRUE(routes.contains(r.method + " " + r.path)) << "no such route";
    if (!r.json && r.body != "none") continue;  // multipart forms and call-backs
    std::string target;
    bool namesNoRow = false;
    for (std::size_t i = 0; i < r.path.size();) {
      if (r.path[i] != '{') {
        target += r.path[i++];
        continue;
      }
      const std::size_t end = r.path.find('}', i) + 1;
      auto name = names.find(r.path.substr(i, end - i));
      namesNoRow = namesNoRow || name == names.end();
      target += name == names.end() ? "999999999" : name->second;
      i = end;
    }
    if (r.json) ASSERT_FALSE(nlohmann::json::parse(r.body, nullptr, false).is_discarded()) << "the example is no JSON";
    const Response res = Call(r.method, target, r.json ? r.body : "");
    const bool taken = (res.status >= 200 && res.status < 300) || (namesNoRow && res.status == 404);
    EXPECT_TRUE(taken) << res.status << " " << res.body;
  }
}

TEST_F(ApiShapesTest, DocsNameEveryListThatIsNotItemsAndTotal) {
  const std::string lists = Section(ReadDoc(), "Lists");
  ASSERT_FALSE(lists.empty()) << "docs/api.md has no section on list envelopes";
  std::set<std::string> bare, listed;
  std::istringstream in(lists);
  std::string bullet, text;
  auto flush = [&] {
    if (bullet.starts_with("- A bare JSON array")) bare = NamedPaths(bullet);
    if (bullet.starts_with("- `{\"list\"")) listed = NamedPaths(bullet);
    bullet.clear();
  };
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("- ") || line.empty()) flush();
    if (!line.empty() && (line.starts_with("- ") || !bullet.empty())) bullet += line + " ";
  }
  flush();
  ASSERT_FALSE(bare.empty());
  ASSERT_FALSE(listed.empty());

  for (const auto& r : router_->Routes()) {
    if (r.method != "GET" || r.pattern.find('{') != std::string::npos || !r.pattern.starts_with("/api/v1/")) continue;
    const Response res = Call("GET", r.pattern, "");
    const nlohmann::json reply = nlohmann::json::parse(res.body, nullptr, false);
    if (res.status != 200 || !reply.is_object() || !reply.contains("data")) continue;
    const nlohmann::json& data = reply["data"];
    SCOPED_TRACE(r.pattern + " " + res.body.substr(0, 200));
    EXPECT_EQ(data.is_array(), bare.contains(r.pattern));
    EXPECT_EQ(data.is_object() && data.contains("list") && data.contains("meta"), listed.contains(r.pattern));
  }
}

}  // namespace orv::http::shapes_doc
