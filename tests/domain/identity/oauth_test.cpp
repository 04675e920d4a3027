// OAuth sign-in through auth plugins: the routes under /api/v1/auth/oauth against the test
// MariaDB and Redis, with tests/domain/identity/fixtures/auth_plugin.sh playing the provider.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <sstream>

#include "auth/password.h"
#include "auth/token_maker.h"
#include "domain/identity/oauth.h"
#include "http/api.h"
#include "middleware/auth.h"
#include "net/http_client.h"
#include "plugins/service.h"
#include "support/db_fixture.h"
#include "support/redis_fixture.h"
#include "support/seed.h"
#include "support/server_burst.h"
#include "support/wait.h"

namespace orv::identity {
namespace {

namespace fs = std::filesystem;
using testsupport::SeedSetting;
using testsupport::SeedSettingRaw;
using testsupport::SeedUser;

const std::string kSecret = "oauth-test-secret";
const std::string kFrontend = "http://front.test";
const std::string kPrefix = "/api/v1/auth/oauth";

void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

Json ReadJSON(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return nullptr;
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str(), nullptr, false);
}

// A temporary plugin root holding copies of the fixture plugin.
class AuthPlugins {
 public:
  AuthPlugins() {
    std::string tmpl = (fs::temp_directory_path() / "orv-auth-plugins-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = fs::canonical(tmpl);
  }
  ~AuthPlugins() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void Install(const std::string& id, const std::string& type = "auth", bool enabled = true) {
    const char* src = std::getenv("ORV_SOURCE_DIR");
    fs::path script = fs::path(src ? src : ".") / "tests/domain/identity/fixtures/auth_plugin.sh";
    fs::create_directories(Dir(id));
    fs::copy_file(script, Dir(id) / "plugin.sh", fs::copy_options::overwrite_existing);
    fs::permissions(Dir(id) / "plugin.sh", fs::perms::owner_all);
    Json manifest = {{"id", id}, {"type", type}, {"name", id + " login"}, {"version", "1.0.0"},
                     {"entry", {{"default", "plugin.sh"}}}};
    WriteFile(Dir(id) / "plugin.json", manifest.dump());
    if (!enabled) WriteFile(Dir(id) / "plugin.state.json", R"({"enabled":false})");
  }
  // The profile "auth.exchange_code" answers for `code`.
  void Profile(const std::string& id, const std::string& code, const Json& profile) {
    WriteFile(Dir(id) / ("code-" + code + ".json"), profile.dump());
  }
  Json LastRequest(const std::string& id, const std::string& method) const {
    return ReadJSON(Dir(id) / (method + ".json"));
  }
  fs::path Dir(const std::string& id) const { return root_ / id; }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

struct Reply {
  int status = 0;
  Json body;
  std::string location;
  std::string detail() const { return body.is_object() ? body.value("detail", std::string()) : ""; }
};

class OAuthTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    testsupport::TestRedis::Get().Flush();
    plugins.Install("gh");
    plugins.Install("gl");
    plugins.Install("off", "auth", false);
    plugins.Install("texts", "sms");
    config::Bootstrap cfg = config::DefaultBootstrap();
    cfg.JWTSecretKey = kSecret;
    cfg.FrontendURL = kFrontend;
    auto host = plugins::NewService({plugins.root().string()}, testsupport::kCallDeadline, logger);
    service = NewService(pool(), redis(), cfg, logger, host);
    auto guard = middleware::NewAuth(service, logger);
    router = http::Router::New();
    // A trailing "/" in the configured front-end URL must not double the "/" of the redirects.
    router->Mount(kPrefix, NewOAuthHandler(service, guard, kFrontend + "//", logger)->Routes());
  }

  static redis::Client& redis() { return testsupport::TestRedis::Get().client(); }

  Reply Do(const std::string& method, const std::string& path, const std::string& bearer = "") {
    http::Request req = http::NewRequest(method, kPrefix + path);
    if (!bearer.empty()) req.headers.Set("Authorization", "Bearer " + bearer);
    http::Response res;
    router->Serve(req, res);
    Reply r;
    r.status = res.status;
    r.location = res.headers.Get("Location");
    r.body = Json::parse(res.body, nullptr, false);
    return r;
  }

  // A fresh state for the plugin, through the URL route; with a bearer token it is a bind state.
  std::string State(const std::string& plugin, const std::string& query = "", const std::string& bearer = "") {
    Reply r = Do("GET", "/" + plugin + "/url" + query, bearer);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body["data"].value("state", std::string());
  }

  Reply Callback(const std::string& plugin, const std::string& code, const std::string& state) {
    return Do("GET", "/" + plugin + "/callback?code=" + code + "&state=" + state);
  }

  std::string Bearer(std::int64_t userID) {
    return service->Tokens().Create(std::to_string(userID), "user", "access").Token;
  }

  std::int64_t Count(const std::string& sql, std::initializer_list<db::Value> params = {}) {
    return pool().QueryRow(sql, params)->Get<std::int64_t>(0);
  }
  std::optional<std::int64_t> LinkedUser(const std::string& plugin, const std::string& uid) {
    auto row = pool().QueryRow("SELECT user_id FROM user_oauth_connections WHERE plugin_id = ? AND provider_uid = ?",
                               {plugin, uid});
    if (!row) return std::nullopt;
    return row->Get<std::int64_t>(0);
  }

  AuthPlugins plugins;
  std::stringstream logs;
  log::LoggerPtr logger = std::make_shared<log::Logger>(logs, log::Level::Debug);
  std::shared_ptr<Service> service;
  std::shared_ptr<http::Router> router;
};

const std::string kErrorPage = kFrontend + "/login?oauth_error=1";

TEST_F(OAuthTest, ProvidersAreEnabledAuthPluginsNamedInTheSetting) {
  Reply r = Do("GET", "/providers");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Json({{"code", 200}, {"message", "success"}, {"data", Json::array()}}));

  struct Case { std::optional<std::string> raw; Json want; } cases[] = {
      // "off" is disabled and "texts" has no auth capability; names match exactly.
      {R"(" gl , off,texts,GH ")", Json::array({{{"id", "gl"}, {"name", "gl login"}}})},
      {R"("gh,gl")", Json::array({{{"id", "gh"}, {"name", "gh login"}}, {{"id", "gl"}, {"name", "gl login"}}})},
      {"gh", Json::array({{{"id", "gh"}, {"name", "gh login"}}})},  // not JSON: read as the raw text
      {R"(["gh","gl"])", Json::array()},                            // a JSON list names nothing
      {std::nullopt, Json::array()},
  };
  for (const auto& c : cases) {
    SeedSettingRaw(pool(), "auth.enabled_plugins", c.raw);
    r = Do("GET", "/providers");
    EXPECT_EQ(r.body["data"], c.want) << c.raw.value_or("NULL");
  }
}

TEST_F(OAuthTest, URLCarriesANewStateKeptFiveMinutes) {
  SeedSetting(pool(), "auth.enabled_plugins", "gh");
  WriteFile(plugins.Dir("gh") / "plugin.config.json", R"({"client_id":"abc"})");
  const std::string redirect = kFrontend + "/oauth/return";
  Reply r = Do("GET", "/gh/url?redirect_uri=" + redirect);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const Json& data = r.body["data"];
  EXPECT_EQ(data["url"], "https://provider.test/authorize");
  const std::string state = data["state"].get<std::string>();
  EXPECT_TRUE(std::regex_match(state, std::regex("[0-9a-f]{48}"))) << state;

  const std::string key = "vexa:oauth:state:" + state;
  EXPECT_EQ(Json::parse(*redis().Get(key)),
            Json({{"plugin_id", "gh"}, {"redirect_uri", redirect}, {"purpose", "login"}}));
  auto ttl = redis().TTL(key);
  EXPECT_GT(ttl, std::chrono::seconds(290));
  EXPECT_LE(ttl, std::chrono::seconds(300));

  Json params = plugins.LastRequest("gh", "auth.get_oauth_url")["params"];
  EXPECT_EQ(params["mode"], "get_url");
  EXPECT_EQ(params["state"], state);
  EXPECT_EQ(params["redirect_uri"], redirect);
  EXPECT_EQ(params["config"], Json({{"client_id", "abc"}}));

  EXPECT_NE(State("gh"), state);  // every request gets its own
}

TEST_F(OAuthTest, URLRefusals) {
  SeedSetting(pool(), "auth.enabled_plugins", "gh,off,texts");
  struct Case { std::string path; int status; std::string detail; } cases[] = {
      {"/" + std::string(65, 'a') + "/url", 400, "无效的 plugin_id"},
      {"/g.h/url", 400, "无效的 plugin_id"},
      {"/gl/url", 400, "OAuth 登录方式未启用"},  // installed but not in the setting
      // The code may only be sent back to our own front end.
      {"/gh/url?redirect_uri=https://evil.test/cb", 400, "无效的 redirect_uri"},
      {"/gh/url?redirect_uri=" + kFrontend + ".evil.test/cb", 400, "无效的 redirect_uri"},
  };
  for (const auto& c : cases) {
    Reply r = Do("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.detail(), c.detail) << c.path;
  }
  EXPECT_EQ(Do("GET", "/" + std::string(64, 'a') + "/url").detail(), "OAuth 登录方式未启用");

  // Plugin failures (disabled, wrong capability, a failing call) answer one fixed text; what the
  // plugin said is only in the log.
  WriteFile(plugins.Dir("gh") / "fail", "1");
  for (std::string id : {"gh", "off", "texts"}) {
    Reply r = Do("GET", "/" + id + "/url");
    EXPECT_EQ(r.status, 503) << id;
    EXPECT_EQ(r.detail(), "第三方登录服务暂时不可用，请稍后重试") << id;
    EXPECT_EQ(r.body.dump().find("on purpose"), std::string::npos) << id;
  }
  EXPECT_NE(logs.str().find("auth plugin failed on purpose"), std::string::npos);
  EXPECT_TRUE(redis().Scan("vexa:oauth:state:*").empty());
}

TEST_F(OAuthTest, CallbackSignsInANewUserAndRedirectsWithTokens) {
  SeedSetting(pool(), "auth.enabled_plugins", "gh");
  plugins.Profile("gh", "c1", {{"provider_user_id", "12345678901234567890"}, {"email", "new@example.com"}});
  const std::string redirect = kFrontend + "/oauth/return";
  const std::string state = State("gh", "?redirect_uri=" + redirect);

  // The redirect URI of the callback request is not trusted: the stored one is used.
  Reply r = Do("GET", "/gh/callback?code=c1&state=" + state + "&redirect_uri=https://evil.test/");
  ASSERT_EQ(r.status, 302);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.location, m,
                               std::regex("http://front\\.test/oauth/callback#access_token=([^&]+)&refresh_token=(.+)")))
      << r.location;
  Json params = plugins.LastRequest("gh", "auth.exchange_code")["params"];
  EXPECT_EQ(params, Json({{"mode", "exchange_code"}, {"code", "c1"}, {"state", state},
                          {"redirect_uri", redirect}, {"config", Json::object()}}));

  auto user = pool().QueryRow("SELECT id, username, email, hashed_password, role, status FROM users");
  ASSERT_TRUE(user);
  const std::int64_t id = user->Get<std::int64_t>(0);
  EXPECT_EQ(user->Get<std::string>(1), "gh_1234567890123456");
  EXPECT_TRUE(user->IsNull(2));  // the address was not vouched for
  EXPECT_TRUE(user->IsNull(3));
  EXPECT_EQ(user->Get<std::string>(4), "user");
  EXPECT_EQ(user->Get<std::string>(5), "active");
  EXPECT_EQ(LinkedUser("gh", "12345678901234567890"), id);

  auth::Claims access = service->Tokens().Parse(m[1].str());
  EXPECT_EQ(access.Type, "access");
  EXPECT_EQ(access.Sub, std::to_string(id));
  auth::Claims refresh = service->Tokens().Parse(m[2].str());
  EXPECT_EQ(refresh.Type, "refresh");
  EXPECT_EQ(redis().Get("vexa:refresh:" + std::to_string(id) + ":" + refresh.JTI), "1");
  EXPECT_EQ(IssueOAuthTokenPair(*service, service->findUserByID(id))["token_type"], "Bearer");

  // The next sign-in of that provider account finds the same user.
  r = Callback("gh", "c1", State("gh"));
  EXPECT_EQ(r.status, 302);
  EXPECT_NE(r.location, kErrorPage);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 1);
}

// A provider whose account ids are numbers sends them as JSON numbers, whole or written with a
// fraction point by its encoder: each reads as its digits and is one account with its text form;
// a fraction is no id and ends the sign-in on the error page.
TEST_F(OAuthTest, ANumericProviderIdIsReadAsItsDigits) {
  SeedSetting(pool(), "auth.enabled_plugins", "gh");
  plugins.Profile("gh", "int", {{"provider_user_id", 12345}});
  plugins.Profile("gh", "float", {{"provider_user_id", 12345.0}});
  plugins.Profile("gh", "text", {{"provider_user_id", "12345"}});
  plugins.Profile("gh", "half", {{"provider_user_id", 12345.5}});
  for (const char* code : {"int", "float", "text"}) {
    const Reply r = Callback("gh", code, State("gh"));
    EXPECT_EQ(r.location.find(kFrontend + "/oauth/callback#"), 0u) << code << " " << r.location;
  }
  EXPECT_TRUE(LinkedUser("gh", "12345"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(Callback("gh", "half", State("gh")).location, kErrorPage);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(OAuthTest, CallbackFailuresGoToTheLoginErrorPage) {
  SeedSetting(pool(), "auth.enabled_plugins", "gh,gl");
  plugins.Profile("gh", "ok", {{"provider_user_id", "u-1"}});
  plugins.Profile("gh", "blank", {{"provider_user_id", "  "}});
  plugins.Profile("gh", "banned", {{"provider_user_id", "u-banned"}});
  pool().Exec("INSERT INTO user_oauth_connections (user_id, plugin_id, provider_uid) VALUES (?, 'gh', 'u-banned')",
              {SeedUser(pool(), {{"status", "banned"}})});

  const std::string used = State("gh");
  ASSERT_EQ(Callback("gh", "ok", used).location.find(kFrontend + "/oauth/callback#"), 0u);
  const std::string expired = State("gh");
  redis().Del("vexa:oauth:state:" + expired);
  const std::string foreign = State("gl");
  const std::string unknownCode = State("gh");

  struct Case { std::string name, plugin, code, state; } cases[] = {
      {"reused state", "gh", "ok", used},
      {"expired state", "gh", "ok", expired},
      {"state of another plugin", "gh", "ok", foreign},
      {"no state", "gh", "ok", ""},
      {"plugin error", "gh", "nope", unknownCode},
      {"blank provider id", "gh", "blank", State("gh")},
      {"banned account", "gh", "banned", State("gh")},
      {"plugin not enabled", "off", "ok", State("gh")},
      {"bad plugin id", "g.h", "ok", State("gh")},
  };
  for (const auto& c : cases) {
    Reply r = Callback(c.plugin, c.code, c.state);
    EXPECT_EQ(r.status, 302) << c.name;
    EXPECT_EQ(r.location, kErrorPage) << c.name;
  }
  // A state presented to the wrong plugin is used up all the same.
  EXPECT_EQ(Callback("gl", "ok", foreign).location, kErrorPage);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 2);
}

// Closed registration closes this road too: an unknown provider account creates nothing and is
// sent back with the reason; a linked account, or one found by its vouched-for address, still
// signs in. Open again, the unknown account is created as before.
TEST_F(OAuthTest, ClosedRegistrationCreatesNoAccountButLinkedOnesSignIn) {
  SeedSetting(pool(), "auth.enabled_plugins", "gh");
  SeedSetting(pool(), "platform.registration_enabled", false);
  const std::int64_t linked = SeedUser(pool());
  pool().Exec("INSERT INTO user_oauth_connections (user_id, plugin_id, provider_uid) VALUES (?, 'gh', 'known')",
              {linked});
  const std::int64_t alice = SeedUser(pool(), {{"email", "alice@example.com"}});
  plugins.Profile("gh", "known", {{"provider_user_id", "known"}});
  plugins.Profile("gh", "stranger", {{"provider_user_id", "stranger"}, {"email", "s@example.com"}, {"email_verified", true}});
  plugins.Profile("gh", "alice", {{"provider_user_id", "alice-gh"}, {"email", "alice@example.com"}, {"email_verified", true}});

  Reply refused = Callback("gh", "stranger", State("gh"));
  EXPECT_EQ(refused.status, 302);
  EXPECT_EQ(refused.location, kErrorPage + "&detail=" + net::QueryEscape("当前暂停新用户注册"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_oauth_connections"), 1);
  EXPECT_TRUE(redis().Scan("vexa:refresh:*").empty());  // nobody signed in

  for (const auto& [code, user] : {std::pair{"known", linked}, std::pair{"alice", alice}}) {
    Reply r = Callback("gh", code, State("gh"));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.location, m, std::regex("http://front\\.test/oauth/callback#access_token=([^&]+)&.*")))
        << code << " " << r.location;
    EXPECT_EQ(service->Tokens().Parse(m[1].str()).Sub, std::to_string(user)) << code;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 2);

  SeedSetting(pool(), "platform.registration_enabled", true);
  ASSERT_EQ(Callback("gh", "stranger", State("gh")).location.find(kFrontend + "/oauth/callback#"), 0u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE email = 's@example.com'"), 1);
}

TEST_F(OAuthTest, OnlyAVerifiedEmailSignsInTheAccountHoldingIt) {
  SeedSetting(pool(), "auth.enabled_plugins", "gh");
  const std::int64_t alice = SeedUser(pool(), {{"username", "alice"}, {"email", "alice@example.com"}});
  plugins.Profile("gh", "claim", {{"provider_user_id", "attacker"}, {"email", "alice@example.com"}});
  plugins.Profile("gh", "claim2",
                  {{"provider_user_id", "attacker2"}, {"email", "alice@example.com"}, {"email_verified", "true"}});
  plugins.Profile("gh", "real",
                  {{"provider_user_id", "alice-gh"}, {"email", " Alice@Example.com"}, {"email_verified", true}});

  // Unverified (or not stated as a boolean): a separate account without the address.
  for (std::string code : {"claim", "claim2"}) {
    Reply r = Callback("gh", code, State("gh"));
    ASSERT_EQ(r.location.find(kFrontend + "/oauth/callback#"), 0u) << code;
  }
  EXPECT_NE(LinkedUser("gh", "attacker"), alice);
  EXPECT_NE(LinkedUser("gh", "attacker2"), alice);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE email IS NULL"), 2);

  Reply r = Callback("gh", "real", State("gh"));
  ASSERT_EQ(r.location.find(kFrontend + "/oauth/callback#"), 0u);
  EXPECT_EQ(LinkedUser("gh", "alice-gh"), alice);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 3);
}

// A provider's word about an e-mail address never opens an administrator's account.
TEST_F(OAuthTest, AVerifiedEmailNeverLinksAnAdministrator) {
  SeedSetting(pool(), "auth.enabled_plugins", "gh");
  const std::int64_t admin = SeedUser(pool(), {{"email", "boss@example.com"}, {"role", "admin"}});
  SeedUser(pool(), {{"email", "root@example.com"}, {"role", "super_admin"}});
  const std::int64_t alice = SeedUser(pool(), {{"email", "alice@example.com"}});
  plugins.Profile("gh", "boss", {{"provider_user_id", "gh-boss"}, {"email", "boss@example.com"}, {"email_verified", true}});
  plugins.Profile("gh", "root", {{"provider_user_id", "gh-root"}, {"email", "ROOT@example.com"}, {"email_verified", true}});
  plugins.Profile("gh", "alice", {{"provider_user_id", "gh-alice"}, {"email", "alice@example.com"}, {"email_verified", true}});

  for (std::string code : {"boss", "root"}) {
    Reply r = Callback("gh", code, State("gh"));
    EXPECT_EQ(r.status, 302) << code;
    EXPECT_EQ(r.location, kErrorPage) << code;  // no token
    EXPECT_FALSE(LinkedUser("gh", "gh-" + code).has_value()) << code;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 3);  // no stand-in account either
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_oauth_connections"), 0);
  EXPECT_EQ(logs.str().find("oauth account linked"), std::string::npos);

  // A customer's verified address still signs in and links, and the link is logged.
  ASSERT_EQ(Callback("gh", "alice", State("gh")).location.find(kFrontend + "/oauth/callback#"), 0u);
  EXPECT_EQ(LinkedUser("gh", "gh-alice"), alice);
  EXPECT_NE(logs.str().find("msg=\"oauth account linked\" user_id=" + std::to_string(alice) + " plugin=gh via=email"),
            std::string::npos)
      << logs.str();

  // Administrators link a provider while signed in.
  const std::string bind = State("gh", "", Bearer(admin));
  Reply bound = Do("POST", "/gh/bind?code=boss&state=" + bind, Bearer(admin));
  EXPECT_EQ(bound.status, 200) << bound.body.dump();
  EXPECT_EQ(LinkedUser("gh", "gh-boss"), admin);
  EXPECT_NE(logs.str().find("via=bind"), std::string::npos);
}

// A verified address the users.email collation takes for a customer's (accented domain or local
// part, a full-width letter, a zero-width character) links nothing and is not stored; a provider
// id that differs from a linked one only in letter case never signs in to that account.
TEST_F(OAuthTest, LookAlikeAddressesAndIDsLinkNoAccount) {
  SeedSetting(pool(), "auth.enabled_plugins", "gh");
  const std::int64_t alice = SeedUser(pool(), {{"username", "alice"}, {"email", "alice@example.com"}});
  const std::vector<std::string> spellings = {"alice@ex\u00e4mple.com", "\u00e4lice@example.com",
                                              "\uff41lice@example.com", "alice@example.com\u200b"};
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    const std::string code = "c" + std::to_string(i), uid = "twin-" + std::to_string(i);
    plugins.Profile("gh", code, {{"provider_user_id", uid}, {"email", spellings[i]}, {"email_verified", true}});
    Reply r = Callback("gh", code, State("gh"));
    EXPECT_EQ(r.location.find(kFrontend + "/oauth/callback#"), 0u) << spellings[i];
    auto linked = LinkedUser("gh", uid);
    ASSERT_TRUE(linked) << spellings[i];
    EXPECT_NE(*linked, alice) << spellings[i];
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE email IS NULL"), 4);

  plugins.Profile("gh", "real", {{"provider_user_id", "AliceGH"}, {"email", "alice@example.com"}, {"email_verified", true}});
  ASSERT_EQ(Callback("gh", "real", State("gh")).location.find(kFrontend + "/oauth/callback#"), 0u);
  plugins.Profile("gh", "case", {{"provider_user_id", "alicegh"}});
  Reply r = Callback("gh", "case", State("gh"));
  EXPECT_EQ(r.location.find(kFrontend + "/oauth/callback#"), std::string::npos) << r.location;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_oauth_connections WHERE user_id = " + std::to_string(alice)), 1);
}

TEST_F(OAuthTest, BindLinksTheCallersAccountOnce) {
  SeedSetting(pool(), "auth.enabled_plugins", "gh");
  const std::int64_t alice = SeedUser(pool());
  const std::int64_t bob = SeedUser(pool());
  plugins.Profile("gh", "a", {{"provider_user_id", "pa"}});

  EXPECT_EQ(Do("POST", "/gh/bind?code=a&state=" + State("gh")).status, 401);

  Reply r = Do("POST", "/gh/bind?code=a&state=" + State("gh", "", Bearer(alice)), Bearer(alice));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["data"], Json({{"ok", true}}));
  EXPECT_EQ(LinkedUser("gh", "pa"), alice);
  EXPECT_EQ(Do("POST", "/gh/bind?code=a&state=" + State("gh", "", Bearer(alice)), Bearer(alice)).status, 200);

  r = Do("POST", "/gh/bind?code=a&state=" + State("gh", "", Bearer(bob)), Bearer(bob));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.detail(), "该第三方账号已绑定其他用户");
  EXPECT_EQ(LinkedUser("gh", "pa"), alice);

  r = Do("POST", "/gh/bind?code=a&state=spent", Bearer(bob));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "OAuth state 无效或已过期");

  EXPECT_EQ(ListOAuthConnections(*service, alice).size(), 1u);
  EXPECT_EQ(ListOAuthConnections(*service, alice)[0]["plugin_id"], "gh");
  EXPECT_EQ(ListOAuthConnections(*service, bob), Json::array());
}

// A state serves only the purpose and the user it was issued for, once. Otherwise an attacker
// could finish a flow with their own provider account and have it linked to a victim's account
// (or sign in through a state meant for linking).
TEST_F(OAuthTest, AStateServesOnlyItsOwnPurposeAndUserOnce) {
  SeedSetting(pool(), "auth.enabled_plugins", "gh");
  const std::int64_t alice = SeedUser(pool());
  const std::int64_t bob = SeedUser(pool());
  plugins.Profile("gh", "mallory", {{"provider_user_id", "p-mallory"}});

  const std::string bindOfBob = State("gh", "", Bearer(bob));
  ASSERT_EQ(Json::parse(*redis().Get("vexa:oauth:state:" + bindOfBob)),
            Json({{"plugin_id", "gh"}, {"redirect_uri", ""}, {"purpose", "bind"}, {"user_id", bob}}));
  // A refused bearer token is no bind request: the state is a sign-in state.
  const std::string withBadToken = State("gh", "", "not-a-token");
  EXPECT_EQ(Json::parse(*redis().Get("vexa:oauth:state:" + withBadToken))["purpose"], "login");

  const std::string usedBind = State("gh", "", Bearer(alice));
  plugins.Profile("gh", "own", {{"provider_user_id", "p-alice"}});
  ASSERT_EQ(Do("POST", "/gh/bind?code=own&state=" + usedBind, Bearer(alice)).status, 200);
  ASSERT_EQ(LinkedUser("gh", "p-alice"), alice);

  struct Case { std::string name; std::string state; } binds[] = {
      {"sign-in state at bind", State("gh")},
      {"bind state of another user", bindOfBob},
      {"bind state used twice", usedBind},
  };
  for (const auto& c : binds) {
    Reply r = Do("POST", "/gh/bind?code=mallory&state=" + c.state, Bearer(alice));
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.detail(), "OAuth state 无效或已过期") << c.name;
  }
  // Bob's state was used up by the refused attempt too.
  EXPECT_EQ(Do("POST", "/gh/bind?code=mallory&state=" + bindOfBob, Bearer(bob)).status, 400);

  const std::string signIn = State("gh");
  ASSERT_EQ(Callback("gh", "mallory", signIn).status, 302);
  const std::int64_t usersBefore = Count("SELECT COUNT(*) FROM users");
  const std::int64_t refreshBefore = static_cast<std::int64_t>(redis().Scan("vexa:refresh:*").size());
  plugins.Profile("gh", "fresh", {{"provider_user_id", "p-fresh"}});
  for (const std::string& state : {State("gh", "", Bearer(alice)), signIn}) {
    EXPECT_EQ(Callback("gh", "fresh", state).location, kErrorPage) << state;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), usersBefore);
  EXPECT_EQ(static_cast<std::int64_t>(redis().Scan("vexa:refresh:*").size()), refreshBefore);
  EXPECT_FALSE(LinkedUser("gh", "p-fresh"));
  EXPECT_NE(LinkedUser("gh", "p-mallory"), alice);
  EXPECT_NE(LinkedUser("gh", "p-mallory"), bob);
}

// New account names come from the provider id: whole UTF-8 characters only, never an existing name.
TEST_F(OAuthTest, NewAccountNamesAreWholeCharactersAndNeverCollide) {
  SeedSetting(pool(), "auth.enabled_plugins", "gh");
  SeedUser(pool(), {{"username", "gh_taken"}});
  struct Case { std::string uid; std::string want; } cases[] = {
      {"0123456789abcdefXYZ", "gh_0123456789abcdef"},
      {"0123456789abcdefUVW", ""},            // same 16-byte prefix: another name
      {"taken", ""},                          // name held by a registered user
      {"用户名字很长的账号", "gh_用户名字很"},  // 3-byte characters: 15 bytes, not 16
      {"ab😀😀😀😀", "gh_ab😀😀😀"},              // 4-byte characters: 14 bytes
  };
  std::set<std::string> names = {"gh_taken"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string code = "c" + std::to_string(i);
    plugins.Profile("gh", code, {{"provider_user_id", c.uid}});
    ASSERT_EQ(Callback("gh", code, State("gh")).location.find(kFrontend + "/oauth/callback#"), 0u) << c.uid;
    auto row = pool().QueryRow("SELECT u.username FROM users u JOIN user_oauth_connections c ON c.user_id = u.id "
                               "WHERE c.provider_uid = ?", {c.uid});
    ASSERT_TRUE(row) << c.uid;
    const std::string name = row->Get<std::string>(0);
    if (!c.want.empty()) {
      EXPECT_EQ(name, c.want);
    }
    EXPECT_TRUE(names.insert(name).second) << name;
    Json checked = Json::parse("\"" + name + "\"", nullptr, false);
    EXPECT_FALSE(checked.is_discarded()) << "cut character in " << c.uid;
    // The same provider account signs in again to the same user.
    EXPECT_EQ(Callback("gh", code, State("gh")).location.find(kFrontend + "/oauth/callback#"), 0u) << c.uid;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), static_cast<std::int64_t>(std::size(cases)) + 1);
}

// Sixteen requests at once: one state serves exactly one of them, and sixteen new accounts whose
// provider ids share their first 16 bytes all get names of their own.
TEST_F(OAuthTest, ConcurrentFlowsUseAStateOnceAndNeverShareANewName) {
  SeedSetting(pool(), "auth.enabled_plugins", "gh");
  constexpr int kClaimants = 16;
  const std::int64_t alice = SeedUser(pool());
  const std::string bearer = Bearer(alice);
  const std::string state = State("gh", "", bearer);
  std::vector<std::string> logins;
  for (int i = 0; i < kClaimants; ++i) {
    plugins.Profile("gh", "b" + std::to_string(i), {{"provider_user_id", "bind-" + std::to_string(i)}});
    plugins.Profile("gh", "n" + std::to_string(i), {{"provider_user_id", "same-16-byte-pre" + std::to_string(i)}});
    logins.push_back(State("gh"));
  }
  std::vector<int> bindStatus(kClaimants);
  std::vector<std::string> loginPage(kClaimants);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClaimants; ++i) {
    threads.emplace_back([&, i] {
      bindStatus[i] = Do("POST", "/gh/bind?code=b" + std::to_string(i) + "&state=" + state, bearer).status;
      loginPage[i] = Callback("gh", "n" + std::to_string(i), logins[i]).location;
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(std::count(bindStatus.begin(), bindStatus.end(), 200), 1);
  EXPECT_EQ(std::count(bindStatus.begin(), bindStatus.end(), 400), kClaimants - 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_oauth_connections WHERE user_id = ?", {alice}), 1);
  for (const auto& page : loginPage) EXPECT_EQ(page.find(kFrontend + "/oauth/callback#"), 0u) << page;
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT u.username) FROM users u JOIN user_oauth_connections c ON c.user_id = u.id "
                  "WHERE c.provider_uid LIKE 'same-16-byte-pre%'"),
            kClaimants);
}

TEST_F(OAuthTest, UnbindKeepsTheLastWayIntoAPasswordlessAccount) {
  const std::int64_t nopass = SeedUser(pool());
  const std::int64_t withpass = SeedUser(pool(), {{"hashed_password", auth::HashPassword("a-password-1")}});
  auto link = [&](std::int64_t user, const std::string& plugin) {
    pool().Exec("INSERT INTO user_oauth_connections (user_id, plugin_id, provider_uid) VALUES (?, ?, ?)",
                {user, plugin, plugin + std::to_string(user)});
  };
  link(nopass, "gh");
  link(withpass, "gh");

  Reply r = Do("DELETE", "/gh/unbind", Bearer(nopass));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "无法解绑：账号没有密码且仅剩一种登录方式");

  link(nopass, "gl");
  r = Do("DELETE", "/gh/unbind", Bearer(nopass));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["data"], Json({{"ok", true}}));
  EXPECT_EQ(Do("DELETE", "/gl/unbind", Bearer(nopass)).status, 400);

  EXPECT_EQ(Do("DELETE", "/gh/unbind", Bearer(withpass)).status, 200);
  EXPECT_EQ(Do("DELETE", "/never/unbind", Bearer(withpass)).status, 200);
  EXPECT_EQ(Do("DELETE", "/g.h/unbind", Bearer(withpass)).detail(), "无效的 plugin_id");
  EXPECT_EQ(Do("DELETE", "/gh/unbind").status, 401);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_oauth_connections"), 1);
}

TEST_F(OAuthTest, TheServerRouterServesTheTree) {
  SeedSetting(pool(), "auth.enabled_plugins", "gh");
  auto app = std::make_shared<bootstrap::App>();
  app->Config = config::DefaultBootstrap();
  app->Config.JWTSecretKey = kSecret;
  app->Config.FrontendURL = kFrontend + "/";
  app->DB = pool();
  app->Redis = redis();
  app->Settings = std::make_shared<settings::MemoryStore>();
  app->Plugins = plugins::NewService({plugins.root().string()}, testsupport::kCallDeadline, logger);
  router = http::NewRouter(app, logger);

  EXPECT_EQ(Do("GET", "/providers").body["data"], Json::array({{{"id", "gh"}, {"name", "gh login"}}}));
  EXPECT_EQ(Callback("gh", "x", "none").location, kErrorPage);
  EXPECT_EQ(Do("POST", "/gh/bind").status, 401);
}

// An auth plugin that holds every call and a burst of anonymous URL calls through the real server:
// calls beyond the plugin's process slots are answered 503 with the busy text at once, none 500,
// and an unrelated public route keeps answering while the plugin holds its slots instead of
// queueing behind the burst.
TEST_F(OAuthTest, ASlowPluginCannotTakeTheServersWorkers) {
  SeedSetting(pool(), "auth.enabled_plugins", "gh");
  WriteFile(plugins.Dir("gh") / "hold", "");
  config::Bootstrap cfg = config::DefaultBootstrap();
  cfg.JWTSecretKey = kSecret;
  cfg.FrontendURL = kFrontend;
  auto host = plugins::NewService({plugins.root().string()}, testsupport::kCallDeadline, logger,
                                  plugins::ParseProcessLimits("auth=4"));
  auto slowService = NewService(pool(), redis(), cfg, logger, host);
  auto tree = http::Router::New();
  tree->Get("/api/v1/ping", [](http::Request&, http::Response& res) { res.Write("pong"); });
  tree->Mount(kPrefix,
              NewOAuthHandler(slowService, middleware::NewAuth(slowService, logger), kFrontend, logger)->Routes());

  const auto burst = testsupport::RunBurst(tree->AsHandler(), {"GET", kPrefix + "/gh/url", "", ""}, 100, "/api/v1/ping",
                                          [&] { WriteFile(plugins.Dir("gh") / "release", ""); });
  testsupport::ExpectServedOrBusy(burst, 4, 16);
}

}  // namespace
}  // namespace orv::identity
