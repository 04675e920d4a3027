// Sign-in, tokens, the refresh registry and impersonation, driven through the composed router
// against the test MariaDB and Redis.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>

#include "auth/password.h"
#include "auth/token_maker.h"
#include "db/clock.h"
#include "domain/identity/code_login_cap.h"
#include "domain/identity/codes.h"
#include "domain/identity/service.h"
#include "http/api.h"
#include "support/concurrent.h"
#include "support/db_fixture.h"
#include "support/redis_fixture.h"
#include "support/seed.h"
#include "support/tcp_proxy.h"

namespace orv::identity {
namespace {

using testsupport::SeedUser;

// Sends HTTP requests straight into a composed router and checks the replies along with the
// database rows and Redis keys they leave. SetUp flushes Redis and builds a router and a Service
// over the same pool, Redis client and signing secret, so a token made by hand in a test is
// readable by the routes. Login, Tokens and TryCode all pass through Do, which can be pointed at a
// second router built over a proxied, missing or differently configured backend. Accounts are
// seeded as rows, and their status or role is changed by plain SQL between requests. The later
// fixture adds helpers for the daily cap on wrong sign-in codes.
const std::string kSecret = "session-test-secret";
const std::string kPassword = "correct-horse-1";

// The hash is computed on the first call and kept, so the many seeded accounts share one hashing
// run. Accounts from SeedAccount therefore accept kPassword.
const std::string& PasswordHash() {
  static const std::string hash = auth::HashPassword(kPassword);
  return hash;
}

// A body without a detail key gives an empty string, so case tables can write "" as the expected
// detail of a successful reply.
struct Reply {
  int status = 0;
  Json body;
  std::string detail() const { return body.value("detail", std::string()); }
};

class SessionTest : public testsupport::DatabaseTest {
 protected:
  // The base SetUp runs first because the lines after it use pool(). Redis is flushed because its
  // keys contain user ids, and ids recur between tests (one test relies on its first account being
  // 1), so a leftover token or failure count would be taken for another account's.
  void SetUp() override {
    DatabaseTest::SetUp();
    testsupport::TestRedis::Get().Flush();
    router = NewRouterWith(pool(), redis());
    service = NewService(pool(), redis(), Config(), logger);
  }

  static redis::Client& redis() { return testsupport::TestRedis::Get().client(); }

  // The fixed secret is what lets tests parse the router's tokens, and forge their own, with
  // NewTokenMaker(kSecret, ...).
  static config::Bootstrap Config() {
    config::Bootstrap cfg = config::DefaultBootstrap();
    cfg.JWTSecretKey = kSecret;
    return cfg;
  }

  // The pool and Redis client are parameters so that a test can put a proxied pool or a
  // default-constructed, switched-off client behind an otherwise equal router. Settings live in
  // memory and the plugin list is empty, so neither depends on stored state.
  std::shared_ptr<http::Router> NewRouterWith(db::Pool db, redis::Client rc, config::Bootstrap cfg = Config()) {
    auto app = std::make_shared<bootstrap::App>();
    app->Config = cfg;
    app->DB = db;
    app->Redis = rc;
    app->Settings = std::make_shared<settings::MemoryStore>();
    app->Plugins = plugins::NewService({}, std::chrono::seconds(1), logger);
    return http::NewRouter(app, logger);
  }

  // A null body is sent as an empty string, not as the text null, and an empty bearer leaves the
  // Authorization header out altogether. The via pointer does not own its router, so the caller
  // must hold the shared_ptr during the call. The reply is always parsed, so a route that answers
  // with something other than JSON throws here.
  Reply Do(const std::string& method, const std::string& target, const Json& body = nullptr,
           const std::string& bearer = "", http::Router* via = nullptr) {
    http::Request req = http::NewRequest(method, target, body.is_null() ? "" : body.dump());
    if (!bearer.empty()) req.headers.Set("Authorization", "Bearer " + bearer);
    http::Response res;
    (via ? via : router.get())->Serve(req, res);
    Reply r;
    r.status = res.status;
    r.body = Json::parse(res.body);
    return r;
  }

  // The identifier travels in the email field even when it is a user name or a phone number.
  Reply Login(const std::string& identifier, const std::string& password = kPassword,
              const std::string& path = "/api/v1/auth/login") {
    return Do("POST", path, {{"email", identifier}, {"password", password}});
  }

  // Signs in and returns the session reply's tokens.
  Json Tokens(const std::string& identifier) {
    // EXPECT is used because gtest's ASSERT macros can only return from void functions, and this
    // one returns the tokens.
    Reply r = Login(identifier);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body["data"]["tokens"];
  }

  // The address is always the name plus @example.com; the code sign-in helpers rebuild it by the
  // same rule, so the two must stay in step. Extra fields are appended after the defaults.
  std::int64_t SeedAccount(const std::string& name, testsupport::Fields extra = {}) {
    testsupport::Fields f = {{"username", name}, {"email", name + "@example.com"}, {"hashed_password", PasswordHash()}};
    for (auto& e : extra) f.push_back(e);
    return SeedUser(pool(), f);
  }

  // The column is written directly, so nothing the service might do on a status change, such as
  // revoking tokens, takes part in the result.
  void SetStatus(std::int64_t id, const std::string& status) {
    pool().Exec("UPDATE users SET status = ? WHERE id = ?", {status, id});
  }

  // The logger is built on this stream, so logs must stay declared above it: members are
  // constructed in order and destroyed in reverse, which keeps the stream alive until the logger,
  // router and service are gone.
  std::stringstream logs;
  log::LoggerPtr logger = std::make_shared<log::Logger>(logs, log::Level::Debug);
  std::shared_ptr<http::Router> router;
  std::shared_ptr<Service> service;
};

TEST_F(SessionTest, PasswordSignInByEmailUserNameOrPhone) {
  std::int64_t id = SeedAccount("alice", {{"phone", "13800138000"}});
  // Used only to parse here; the tokens it reads were issued by the router, which shares the
  // secret.
  auth::TokenMaker tokens = auth::NewTokenMaker(kSecret, 0, 0);
  for (std::string identifier : {"  ALICE@Example.com ", "alice", " 13800138000"}) {
    Reply r = Login(identifier);
    ASSERT_EQ(r.status, 200) << identifier << r.body.dump();
    EXPECT_EQ(r.body["code"], 200);
    EXPECT_EQ(r.body["message"], "success");
    const Json& data = r.body["data"];
    EXPECT_EQ(data["user"]["id"], id);
    EXPECT_EQ(data["user"]["username"], "alice");
    EXPECT_EQ(data["user"]["has_password"], true);
    // The field is absent on the second and third sign-in too, although the row holds a login time
    // by the end of the test.
    EXPECT_FALSE(data["user"].contains("last_login_at"));
    EXPECT_EQ(data["tokens"]["token_type"], "bearer");

    auth::Claims access = tokens.Parse(data["tokens"]["access_token"].get<std::string>());
    EXPECT_EQ(access.Type, "access");
    EXPECT_EQ(access.Sub, std::to_string(id));
    auth::Claims refresh = tokens.Parse(data["tokens"]["refresh_token"].get<std::string>());
    EXPECT_EQ(refresh.Type, "refresh");
    // A refresh token is live while the key made of its user id and JTI exists with the value 1.
    // Deleting that key is how tests and service tell a revoked token from a merely well-signed
    // one.
    std::string key = "vexa:refresh:" + std::to_string(id) + ":" + refresh.JTI;
    EXPECT_EQ(redis().Get(key), "1");
    // The lifetime is seven days; the bound is 167 hours, leaving an hour of slack for the time
    // already passed.
    EXPECT_GT(redis().TTL(key), std::chrono::hours(24 * 7 - 1));
  }
  auto row = pool().QueryRow("SELECT last_login_at FROM users WHERE id = ?", {id});
  EXPECT_FALSE(row->IsNull(0));
}

TEST_F(SessionTest, PasswordSignInRefusals) {
  SeedAccount("ok");
  // Seeded without a password hash, so that an empty password can be shown not to match a missing
  // one.
  SeedUser(pool(), {{"username", "nopass"}});
  std::int64_t banned = SeedAccount("banned", {{"status", "banned"}});
  SeedAccount("idle", {{"status", "inactive"}});
  SeedAccount("boss", {{"role", "admin"}});
  SeedAccount("root", {{"role", "super_admin"}});
  SeedAccount("idleboss", {{"role", "admin"}, {"status", "inactive"}});
  const std::string user_path = "/api/v1/auth/login", admin_path = "/api/v1/admin/auth/login";
  // Wrong credentials share one 401 text whether the name is unknown, the password is wrong or
  // none is set. Account state is told only after the right password: banned gets 403 with
  // kPassword but 401 with a wrong one. The admin path also checks the role, and admin and
  // super_admin both pass.
  struct Case { std::string path, identifier, password; int status; std::string detail; } cases[] = {
      {user_path, "nobody", kPassword, 401, "账号或密码错误"},
      {user_path, "ok", "wrong-password", 401, "账号或密码错误"},
      {user_path, "ok", kPassword + " ", 401, "账号或密码错误"},  // used exactly as received
      {user_path, "nopass", "", 401, "账号或密码错误"},
      {user_path, "banned", kPassword, 403, "账户已被封禁"},
      {user_path, "banned", "wrong-password", 401, "账号或密码错误"},
      {user_path, "idle", kPassword, 403, "账户当前不可登录"},
      {admin_path, "ok", kPassword, 403, "该账号无后台访问权限"},
      {admin_path, "idleboss", kPassword, 403, "账户当前不可登录"},
      {admin_path, "boss", kPassword, 200, ""},
      {admin_path, "root", kPassword, 200, ""},
      {user_path, "boss", kPassword, 200, ""},
  };
  for (const auto& c : cases) {
    Reply r = Login(c.identifier, c.password, c.path);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.identifier;
    if (c.status != 200) {
      EXPECT_EQ(r.detail(), c.detail) << c.path << " " << c.identifier;
    }
  }
  // The banned account did present its right password in one case, so a null here shows that the
  // login time is written only once the sign-in is allowed.
  auto row = pool().QueryRow("SELECT last_login_at FROM users WHERE id = ?", {banned});
  EXPECT_TRUE(row->IsNull(0));
}

TEST_F(SessionTest, BadBodiesAnswer400) {
  for (std::string body : {"[]", R"({"email":5,"password":"x"})", "", R"({"email":"a","captcha":"x"})"}) {
    // The request is built by hand to send these exact bytes: an array, a numeric email, nothing
    // at all, and an object with no password and a string as captcha. Each must give the same
    // whole body, not just the status.
    http::Request req = http::NewRequest("POST", "/api/v1/auth/login", body);
    http::Response res;
    router->Serve(req, res);
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(Json::parse(res.body), Json({{"detail", "请求参数不正确"}})) << body;
  }
}

TEST_F(SessionTest, RefreshRotatesAndIsSingleUse) {
  SeedAccount("alice");
  Json first = Tokens("alice");
  const std::string refresh1 = first["refresh_token"].get<std::string>();

  Reply r = Do("POST", "/api/v1/auth/refresh", {{"refresh_token", refresh1}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // Copied rather than referenced, because r is assigned again below while the pair is still
  // needed.
  const Json pair = r.body["data"];
  EXPECT_EQ(pair["token_type"], "bearer");
  EXPECT_NE(pair["refresh_token"], refresh1);
  EXPECT_EQ(Do("GET", "/api/v1/users/me", nullptr, pair["access_token"].get<std::string>()).status, 200);

  // The token is still correctly signed and unexpired; it is refused because its registration was
  // used up by the first refresh.
  r = Do("POST", "/api/v1/auth/refresh", {{"refresh_token", refresh1}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.detail(), "Refresh token revoked");

  // The admin path takes any user's refresh token.
  r = Do("POST", "/api/v1/admin/auth/refresh", {{"refresh_token", pair["refresh_token"]}});
  EXPECT_EQ(r.status, 200);

  auth::TokenMaker foreign = auth::NewTokenMaker("another-secret", 30, 7);
  // One case for each way to fail: a valid token of the wrong type, a signature from another
  // secret, text that is no token, a subject that is not a number, and a proper token whose JTI
  // was never registered. The last gets the same answer as a revoked one.
  struct Case { std::string token; std::string detail; } cases[] = {
      {first["access_token"].get<std::string>(), "Invalid token type"},
      {foreign.Create("1", "user", "refresh").Token, "Invalid refresh token"},
      {"garbage", "Invalid refresh token"},
      {auth::NewTokenMaker(kSecret, 30, 7).Create("abc", "user", "refresh").Token, "Invalid token payload"},
      {auth::NewTokenMaker(kSecret, 30, 7).Create("1", "user", "refresh").Token, "Refresh token revoked"},
  };
  for (const auto& c : cases) {
    r = Do("POST", "/api/v1/auth/refresh", {{"refresh_token", c.token}});
    EXPECT_EQ(r.status, 401) << c.detail;
    EXPECT_EQ(r.detail(), c.detail);
  }
}

// The database down while customers are signed in: their requests and refreshes answer 503, never
// 401 (which clients take as a sign-out), and the same tokens work once it is back. A user who is
// really gone is still refused with 401.
TEST_F(SessionTest, DatabaseOutageIsNotABadToken) {
  SeedAccount("carol");
  const Json tokens = Tokens("carol");
  const std::string access = tokens["access_token"].get<std::string>(),
                    refresh = tokens["refresh_token"].get<std::string>();
  // The proxied DSN keeps the test database's name and credentials and changes only host and port.
  // Both routers therefore see the same rows, while only viaProxy loses its connection when the
  // proxy refuses.
  const db::DSNParts server = testsupport::TestServerDSN();
  testsupport::TcpProxy proxy(server.host, server.port);
  db::DSNParts via = testsupport::TestDatabase::Get().dsn_parts();
  via.host = "127.0.0.1";
  via.port = static_cast<std::uint16_t>(proxy.port());
  auto viaProxy = NewRouterWith(db::Pool::Open(via, {}), redis());
  // Proves the proxied route works before it is cut, so the 503 replies below can be put down to
  // the outage.
  ASSERT_EQ(Do("GET", "/api/v1/users/me", nullptr, access, viaProxy.get()).status, 200);

  proxy.Refuse();
  // The admin route answers 503 as well, not 403: the role is read from the database, so during an
  // outage it is unknown rather than insufficient.
  for (const char* path : {"/api/v1/users/me", "/api/v1/admin/users"}) {
    Reply r = Do("GET", path, nullptr, access, viaProxy.get());
    EXPECT_EQ(r.status, 503) << path << r.body.dump();
    EXPECT_EQ(r.detail(), "服务暂时不可用，请稍后重试") << path;
  }
  // The failed refresh must not use up the token, since the same one is presented again after
  // Forward and has to succeed.
  Reply r = Do("POST", "/api/v1/auth/refresh", {{"refresh_token", refresh}}, "", viaProxy.get());
  EXPECT_EQ(r.status, 503) << r.body.dump();

  proxy.Forward();
  EXPECT_EQ(Do("GET", "/api/v1/users/me", nullptr, access, viaProxy.get()).status, 200);
  EXPECT_EQ(Do("POST", "/api/v1/auth/refresh", {{"refresh_token", refresh}}, "", viaProxy.get()).status, 200);

  // A correctly signed token for an id with no row. With the database reachable, a missing user is
  // a definite answer and gives 401, which keeps it apart from the outage.
  auth::TokenMaker maker = auth::NewTokenMaker(kSecret, 30, 7);
  r = Do("GET", "/api/v1/users/me", nullptr, maker.Create("987654", "user", "access").Token, viaProxy.get());
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.detail(), "Could not validate credentials");
}

// The database frozen (a network partition): requests that need it answer within the read
// timeout plus a second, /health answers throughout, and the same server serves again afterwards.
TEST_F(SessionTest, FrozenDatabaseAnswersWithinTheTimeout) {
  using namespace std::chrono_literals;
  SeedAccount("dave");
  const std::string access = Tokens("dave")["access_token"].get<std::string>();
  const db::DSNParts server = testsupport::TestServerDSN();
  testsupport::TcpProxy proxy(server.host, server.port);
  db::DSNParts via = testsupport::TestDatabase::Get().dsn_parts();
  via.host = "127.0.0.1";
  via.port = static_cast<std::uint16_t>(proxy.port());
  db::PoolOptions opts;
  // Short timeouts keep the test quick and set the bound checked below: 2 s plus one second of
  // slack makes 3 s for each request.
  opts.read_timeout = 2s;
  opts.write_timeout = 2s;
  auto viaProxy = NewRouterWith(db::Pool::Open(via, opts), redis());
  ASSERT_EQ(Do("GET", "/api/v1/users/me", nullptr, access, viaProxy.get()).status, 200);

  proxy.Freeze();
  struct Case {
    std::string method, path;
    Json body;
    std::string bearer;
    int status;
    std::string detail;
  };
  // The first two need a database read, one to load the token's user and one to find the account
  // signing in. The health route must answer without waiting for the database.
  const Case cases[] = {
      {"GET", "/api/v1/users/me", nullptr, access, 503, "服务暂时不可用，请稍后重试"},
      {"POST", "/api/v1/auth/login", {{"email", "dave"}, {"password", kPassword}}, "", 503, "服务暂时不可用，请稍后重试"},
      {"GET", "/health", nullptr, "", 200, ""},
  };
  for (const Case& c : cases) {
    // Each request is timed on its own, by the steady clock, so an adjustment of the wall clock
    // cannot distort the bound.
    const auto start = std::chrono::steady_clock::now();
    Reply r = Do(c.method, c.path, c.body, c.bearer, viaProxy.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s + 1s) << c.path;
    EXPECT_EQ(r.status, c.status) << c.path << r.body.dump();
    EXPECT_EQ(r.detail(), c.detail) << c.path;
  }

  // The same router and pool are used again without being rebuilt, so connections that timed out
  // have to be replaced by the pool itself.
  proxy.Forward();
  EXPECT_EQ(Do("GET", "/api/v1/users/me", nullptr, access, viaProxy.get()).status, 200);
  EXPECT_EQ(Do("POST", "/api/v1/auth/login", {{"email", "dave"}, {"password", kPassword}}, "", viaProxy.get()).status,
            200);
}

TEST_F(SessionTest, RefreshOfABannedUserKeepsTheToken) {
  std::int64_t id = SeedAccount("alice");
  const std::string refresh = Tokens("alice")["refresh_token"].get<std::string>();
  SetStatus(id, "banned");
  // The status must be checked before the token is used up. If rotation came first, the refresh
  // after reactivation would answer 401 with a revoked token instead of 200.
  Reply r = Do("POST", "/api/v1/auth/refresh", {{"refresh_token", refresh}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.detail(), "账户当前不可登录");
  SetStatus(id, "active");
  EXPECT_EQ(Do("POST", "/api/v1/auth/refresh", {{"refresh_token", refresh}}).status, 200);
}

TEST_F(SessionTest, LogoutRevokesAndAlwaysSucceeds) {
  SeedAccount("alice");
  Json tokens = Tokens("alice");
  // The real token goes first; the others have nothing to revoke. All four must get an identical
  // reply, so a client can sign out whatever it holds.
  for (std::string token : {std::string(tokens["refresh_token"]), std::string("garbage"),
                            std::string(tokens["access_token"]), std::string()}) {
    Reply r = Do("POST", "/api/v1/auth/logout", {{"refresh_token", token}});
    EXPECT_EQ(r.status, 200) << token;
    EXPECT_EQ(r.body, Json({{"code", 200}, {"message", "success"}, {"data", nullptr}}));
  }
  Reply r = Do("POST", "/api/v1/auth/refresh", {{"refresh_token", tokens["refresh_token"]}});
  EXPECT_EQ(r.detail(), "Refresh token revoked");
  // Access tokens are not registered: it keeps working until it expires.
  EXPECT_EQ(Do("GET", "/api/v1/users/me", nullptr, tokens["access_token"].get<std::string>()).status, 200);
}

TEST_F(SessionTest, RevokeAllRefreshTouchesOneUserOnly) {
  std::int64_t one = SeedAccount("alice");
  // The Redis keys below are written with a literal 1, so the test means nothing unless alice has
  // that id.
  ASSERT_EQ(one, 1);
  // Id 12 begins with alice's id 1. A pattern without the closing colon, vexa:refresh:1*, would
  // also match vexa:refresh:12: and sign bob out.
  SeedAccount("bob", {{"id", 12}});
  std::vector<std::string> refresh = {Tokens("alice")["refresh_token"].get<std::string>(),
                                      Tokens("alice")["refresh_token"].get<std::string>()};
  const std::string bob = Tokens("bob")["refresh_token"].get<std::string>();
  // With the two real tokens this makes 252 keys. Redis SCAN hands keys out in batches, so a
  // deletion that stopped after the first batch would leave some behind.
  for (int i = 0; i < 250; ++i) redis().Set("vexa:refresh:1:extra-" + std::to_string(i), "1");

  service->RevokeAllRefresh(1);
  EXPECT_TRUE(redis().Scan("vexa:refresh:1:*").empty());
  for (const auto& t : refresh) {
    EXPECT_EQ(Do("POST", "/api/v1/auth/refresh", {{"refresh_token", t}}).detail(), "Refresh token revoked");
  }
  EXPECT_EQ(Do("POST", "/api/v1/auth/refresh", {{"refresh_token", bob}}).status, 200);
}

TEST_F(SessionTest, CurrentUserRoutes) {
  std::int64_t id = SeedAccount("alice", {{"nickname", "Al"}});
  std::int64_t admin = SeedAccount("boss", {{"role", "admin"}});
  Json tokens = Tokens("alice");
  const std::string access = tokens["access_token"].get<std::string>();

  Reply me = Do("GET", "/api/v1/users/me", nullptr, access);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body["data"]["id"], id);
  EXPECT_EQ(me.body["data"]["nickname"], "Al");

  auth::TokenMaker maker = auth::NewTokenMaker(kSecret, 30, 7);
  // A refresh token does not open an access route. The two hand-made admin-route tokens carry role
  // claims opposite to the stored roles, and the stored role wins both ways: alice claiming admin
  // gets 403, boss claiming user gets 200.
  struct Case { std::string method, path, token; int status; std::string detail; } cases[] = {
      {"GET", "/api/v1/users/me", "", 401, "Could not validate credentials"},
      {"GET", "/api/v1/users/me", tokens["refresh_token"].get<std::string>(), 401, "Could not validate credentials"},
      {"GET", "/api/v1/users/unknown", "", 401, "Could not validate credentials"},  // the guard covers the group
      {"GET", "/api/v1/admin/auth/me", access, 403, "Insufficient permissions"},
      // The role claim is not trusted: the stored role decides.
      {"GET", "/api/v1/admin/auth/me", maker.Create(std::to_string(id), "admin", "access").Token, 403,
       "Insufficient permissions"},
      {"GET", "/api/v1/admin/auth/me", maker.Create(std::to_string(admin), "user", "access").Token, 200, ""},
      {"GET", "/api/v1/users/me", maker.Create("999", "user", "access").Token, 401, "Could not validate credentials"},
  };
  for (const auto& c : cases) {
    Reply r = Do(c.method, c.path, nullptr, c.token);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.token;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail) << c.path;
    }
  }
  // With a valid token the same unknown path gets as far as routing and answers 404, with its text
  // under message instead of detail.
  Reply unknown = Do("GET", "/api/v1/users/unknown", nullptr, access);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["message"], "Orvane route not implemented");

  // A user who is no longer active loses access at once.
  SetStatus(id, "banned");
  EXPECT_EQ(Do("GET", "/api/v1/users/me", nullptr, access).status, 401);
  // Refused credentials leave a trace in the log as well; the fixture's logger runs at Debug
  // level, so low-level lines are captured too.
  EXPECT_NE(logs.str().find("auth failed"), std::string::npos);
}

TEST_F(SessionTest, ImpersonationIsReadOnlyAndAudited) {
  std::int64_t root = SeedAccount("root", {{"role", "super_admin"}});
  std::int64_t target = SeedAccount("alice");
  auto before = std::chrono::system_clock::now();
  // The padding is deliberate: reason and address are expected back trimmed, and a user agent of
  // blanks alone is stored as NULL.
  ImpersonationResponse imp = service->ImpersonateUser(root, target, "  ticket 42  ", " 10.0.0.1 ", "   ");
  Json j = imp.ToJSON();
  EXPECT_EQ(j["token_type"], "bearer");
  EXPECT_EQ(j["user_id"], target);
  EXPECT_EQ(j["username"], "alice");
  EXPECT_EQ(j["user"]["id"], target);
  EXPECT_EQ(j["read_only"], true);
  EXPECT_EQ(j["audit_id"], imp.AuditID);
  // Measured from just before the call and cut to whole seconds, so ten minutes may show as
  // slightly more or less than 600; two seconds are allowed either way.
  auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(imp.ExpiresAt - before).count();
  EXPECT_NEAR(static_cast<double>(lifetime), 600.0, 2.0);

  auth::Claims claims = auth::NewTokenMaker(kSecret, 30, 7).Parse(imp.AccessToken);
  EXPECT_EQ(claims.ImpersonatorID, root);
  EXPECT_EQ(claims.Sub, std::to_string(target));

  auto row = pool().QueryRow(
      "SELECT operator_id, target_user_id, reason, ip_address, user_agent, token_jti, token_expires_at "
      "FROM admin_impersonation_audits WHERE id = ?",
      {imp.AuditID});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Get<std::int64_t>("operator_id"), root);
  EXPECT_EQ(row->Get<std::int64_t>("target_user_id"), target);
  EXPECT_EQ(row->Get<std::string>("reason"), "ticket 42");
  EXPECT_EQ(row->GetOpt<std::string>("ip_address"), "10.0.0.1");
  EXPECT_TRUE(row->IsNull("user_agent"));
  // The JTI ties the audit row to this one token, so a session can be traced back to its operator
  // and reason.
  EXPECT_EQ(row->Get<std::string>("token_jti"), claims.JTI);
  // Exact equality requires the returned expiry to carry no finer fraction of a second than the
  // column can store.
  EXPECT_EQ(row->Get<Time>("token_expires_at"), imp.ExpiresAt);
  EXPECT_EQ(j["expires_at"], FormatTime(row->Get<Time>("token_expires_at")));

  Reply me = Do("GET", "/api/v1/users/me", nullptr, imp.AccessToken);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body["data"]["id"], target);
  // The path is the one just read successfully, so it is the method that gets refused.
  Reply write = Do("POST", "/api/v1/users/me", Json::object(), imp.AccessToken);
  EXPECT_EQ(write.status, 403);
  EXPECT_EQ(write.detail(), "Impersonation sessions are read-only");
  // The session cannot be prolonged: its token has the access type, which the refresh route turns
  // away.
  EXPECT_EQ(Do("POST", "/api/v1/auth/refresh", {{"refresh_token", imp.AccessToken}}).detail(), "Invalid token type");
  EXPECT_EQ(Do("GET", "/api/v1/admin/auth/me", nullptr, imp.AccessToken).status, 403);
}

// An impersonation session never gains a role and ends with its administrator's power.
TEST_F(SessionTest, ImpersonationEndsWithTheImpersonatorsStanding) {
  std::int64_t root = SeedAccount("root", {{"role", "super_admin"}});
  std::int64_t target = SeedAccount("alice");
  const std::string token = service->ImpersonateUser(root, target, "ticket 7", "", "").AccessToken;
  ASSERT_EQ(Do("GET", "/api/v1/users/me", nullptr, token).status, 200);

  // The customer made an administrator meanwhile: the session still passes no role check.
  pool().Exec("UPDATE users SET role = 'admin' WHERE id = ?", {target});
  Reply admin = Do("GET", "/api/v1/admin/auth/me", nullptr, token);
  EXPECT_EQ(admin.status, 403);
  EXPECT_EQ(admin.detail(), "Insufficient permissions");
  // Restored so that the cases below change nothing but the administrator's row.
  pool().Exec("UPDATE users SET role = 'user' WHERE id = ?", {target});

  // Each case spoils one column of the impersonator and the end of the loop restores both, so no
  // refusal can come from an earlier case. The role admin fails too: the operator must still be a
  // super_admin, not just some administrator.
  struct Case { std::string column, value; } cases[] = {{"role", "admin"}, {"role", "user"}, {"status", "inactive"},
                                                      {"status", "banned"}};
  for (const auto& c : cases) {
    // A placeholder can bind a value but not a column name, so the name is concatenated; it comes
    // from the literal table above.
    pool().Exec("UPDATE users SET " + c.column + " = ? WHERE id = ?", {c.value, root});
    Reply r = Do("GET", "/api/v1/users/me", nullptr, token);
    EXPECT_EQ(r.status, 401) << c.column << "=" << c.value;
    EXPECT_EQ(r.detail(), "Could not validate credentials");
    pool().Exec("UPDATE users SET role = 'super_admin', status = 'active' WHERE id = ?", {root});
  }
  // The token works again once the row is restored, so the refusals came from looking up the
  // impersonator on each request and did not revoke anything.
  EXPECT_EQ(Do("GET", "/api/v1/users/me", nullptr, token).status, 200);
  pool().Exec("DELETE FROM users WHERE id = ?", {root});
  EXPECT_EQ(Do("GET", "/api/v1/users/me", nullptr, token).status, 401);
}

TEST_F(SessionTest, ImpersonationRefusals) {
  std::int64_t root = SeedAccount("root", {{"role", "super_admin"}});
  std::int64_t idle_root = SeedAccount("idleroot", {{"role", "super_admin"}, {"status", "inactive"}});
  std::int64_t admin = SeedAccount("boss", {{"role", "admin"}});
  std::int64_t user = SeedAccount("alice");
  std::int64_t banned = SeedAccount("banned", {{"status", "banned"}});
  // Only one thing is wrong in each case. The reason limit is tested from both sides: 501
  // characters are refused here and 500 are accepted at the end of the test.
  struct Case { std::int64_t op, target; std::string reason; int status; std::string detail; } cases[] = {
      {root, user, "   ", 400, "impersonation reason is required"},
      {root, user, std::string(501, 'r'), 400, "impersonation reason is too long"},
      {admin, user, "why", 403, "only active super administrators can impersonate users"},
      {idle_root, user, "why", 403, "only active super administrators can impersonate users"},
      {root, admin, "why", 400, "administrator accounts cannot be impersonated"},
      {root, banned, "why", 400, "only active users can be impersonated"},
  };
  for (const auto& c : cases) {
    try {
      service->ImpersonateUser(c.op, c.target, c.reason, "", "");
      // Reached only when the call returns without throwing, which would otherwise pass unnoticed.
      ADD_FAILURE() << c.detail;
    } catch (const HTTPError& e) {
      EXPECT_EQ(e.Status, c.status);
      EXPECT_EQ(std::string(e.what()), c.detail);
    }
  }
  EXPECT_THROW(service->ImpersonateUser(root, 999, "why", "", ""), NotFoundError);
  // Counted before the last call, because a successful impersonation writes an audit row. A
  // refusal must leave none.
  EXPECT_EQ(pool().QueryRow("SELECT COUNT(*) FROM admin_impersonation_audits")->Get<std::int64_t>(0), 0);
  EXPECT_NO_THROW(service->ImpersonateUser(root, user, std::string(500, 'r'), "", ""));
}

TEST_F(SessionTest, CodeSignIn) {
  std::int64_t id = SeedAccount("alice", {{"phone", "13800138000"}});
  SeedAccount("banned", {{"status", "banned"}});
  // The code is put in Redis directly, so nothing is sent by mail or SMS. It is filed under the
  // lower-case address, and the sign-in below uses mixed case, so the route must normalise before
  // looking it up.
  saveCode(redis(), "email_login", "alice@example.com", "123456");
  saveCode(redis(), "sms_login", "13800138000", "654321");
  saveCode(redis(), "email_login", "banned@example.com", "111111");

  Reply ok = Do("POST", "/api/v1/auth/login-by-code", {{"email", " ALICE@example.com "}, {"code", "123456"}});
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body["data"]["user"]["id"], id);
  Reply sms = Do("POST", "/api/v1/auth/login-by-sms", {{"phone", "13800138000 "}, {"code", " 654321"}});
  ASSERT_EQ(sms.status, 200) << sms.body.dump();

  // The first and last cases repeat sign-ins that succeeded above: a code works once. A malformed
  // address, phone or five-digit code is rejected as bad input, an unregistered target gets its
  // own message, and the banned account gets 403 even with its right code.
  struct Case { std::string path; Json body; int status; std::string detail; } cases[] = {
      {"/api/v1/auth/login-by-code", {{"email", "alice@example.com"}, {"code", "123456"}}, 400, "验证码错误或已失效"},
      {"/api/v1/auth/login-by-code", {{"email", "not-an-address"}, {"code", "123456"}}, 400, "请求参数不正确"},
      {"/api/v1/auth/login-by-code", {{"email", "alice@example.com"}, {"code", "12345"}}, 400, "请求参数不正确"},
      {"/api/v1/auth/login-by-code", {{"email", "nobody@example.com"}, {"code", "123456"}}, 400, "该邮箱尚未注册"},
      {"/api/v1/auth/login-by-code", {{"email", "banned@example.com"}, {"code", "111111"}}, 403, "账户已被封禁"},
      {"/api/v1/auth/login-by-sms", {{"phone", "13900000000"}, {"code", "654321"}}, 400, "该手机号尚未注册"},
      {"/api/v1/auth/login-by-sms", {{"phone", "12345"}, {"code", "654321"}}, 400, "请求参数不正确"},
      {"/api/v1/auth/login-by-sms", {{"phone", "13800138000"}, {"code", "654321"}}, 400, "验证码错误或已失效"},
  };
  for (const auto& c : cases) {
    Reply r = Do("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.detail(), c.detail) << c.body.dump();
  }
}

// ---- the daily cap of failed sign-ins by code ----

struct CodeChannel {
  // The three values belong together: the route, the JSON field naming the recipient, and the
  // purpose under which that route looks up its code. A mismatched purpose would store codes the
  // route never finds.
  std::string path, field, purpose;
};
const CodeChannel kEmailCodes{"/api/v1/auth/login-by-code", "email", "email_login"};
const CodeChannel kSMSCodes{"/api/v1/auth/login-by-sms", "phone", "sms_login"};

class CodeCapTest : public SessionTest {
 protected:
  // An account with both an address and a number, so that either channel reaches it.
  std::int64_t SeedCodeAccount(const std::string& name, const std::string& phone) {
    return SeedAccount(name, {{"phone", phone}});
  }
  // Takes both name and phone and picks the recipient by the channel's field, so a test can switch
  // channel without changing its other arguments.
  Reply TryCode(const CodeChannel& c, const std::string& name, const std::string& phone, const std::string& code) {
    const std::string target = c.field == "email" ? name + "@example.com" : phone;
    return Do("POST", c.path, {{c.field, target}, {"code", code}});
  }
  // A fresh right code on the channel, so the per-code limit never hides the daily one.
  void IssueCode(const CodeChannel& c, const std::string& name, const std::string& phone) {
    saveCode(redis(), c.purpose, c.field == "email" ? name + "@example.com" : phone, "123456");
  }
  // Counts each notification the user has, of whatever kind, so another notice sent during sign-in
  // would upset the checks for exactly one.
  std::int64_t Notices(std::int64_t id) {
    return pool().QueryRow("SELECT COUNT(*) FROM notifications WHERE user_id = ?", {id})->Get<std::int64_t>(0);
  }
};

// After the day's cap of wrong codes the right code no longer signs in, on either channel, and the
// owner is told once; the count is the account's, whichever channel the guesses came by.
TEST_F(CodeCapTest, AfterTheDailyCapTheRightCodeIsRefusedAndTheOwnerToldOnce) {
  struct Case {
    std::string name, phone;
    std::vector<const CodeChannel*> guesses;  // taken in turn
  } cases[] = {
      {"mailonly", "13800000001", {&kEmailCodes}},
      {"smsonly", "13800000002", {&kSMSCodes}},
      {"mixed", "13800000003", {&kEmailCodes, &kSMSCodes}},
  };
  for (const Case& c : cases) {
    const std::int64_t id = SeedCodeAccount(c.name, c.phone);
    for (std::int64_t i = 0; i < kCodeLoginDailyFailures; ++i) {
      // Cycles through the listed channels: for the mixed account guesses 0, 2, 4 go by mail and
      // 1, 3, 5 by SMS. Neither channel reaches the cap alone, so only a count shared by both can
      // stop the sign-in.
      const CodeChannel& ch = *c.guesses[static_cast<std::size_t>(i) % c.guesses.size()];
      IssueCode(ch, c.name, c.phone);
      Reply r = TryCode(ch, c.name, c.phone, "000000");
      ASSERT_EQ(r.status, 400) << c.name << " guess " << i << r.body.dump();
      EXPECT_EQ(r.detail(), "验证码错误或已失效");
    }
    // The notice is already there after the last permitted wrong guess, before any attempt has
    // been refused.
    EXPECT_EQ(Notices(id), 1) << c.name;
    // Both channels are tried for each account, including the one no guess came through.
    for (const CodeChannel* ch : {&kEmailCodes, &kSMSCodes}) {
      IssueCode(*ch, c.name, c.phone);
      Reply r = TryCode(*ch, c.name, c.phone, "123456");
      EXPECT_EQ(r.status, 429) << c.name << " " << ch->path << r.body.dump();
      EXPECT_EQ(r.detail(), "验证码错误次数过多，今日已暂停验证码登录，请明天再试或使用密码登录");
      // Nothing was compared: the code is still there, unused.
      EXPECT_EQ(redis().Get(codeKey(ch->purpose, ch == &kEmailCodes ? c.name + "@example.com" : c.phone)), "123456");
    }
    EXPECT_EQ(Notices(id), 1) << c.name << ": told once";
    // The password still signs in.
    EXPECT_EQ(Login(c.name).status, 200);
  }
  const auto notice = pool().QueryRow("SELECT category, title FROM notifications ORDER BY id LIMIT 1");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->Get<std::string>(0), "system");
  EXPECT_EQ(notice->Get<std::string>(1), "验证码登录已暂停");
}

// The count belongs to one Asia/Shanghai day: it ends with that day, and another day's count
// (yesterday's, spent) does not stop today's sign-in.
TEST_F(CodeCapTest, TheCountEndsWithTheShanghaiDay) {
  const std::int64_t id = SeedCodeAccount("daily", "13800000009");
  const auto now = std::chrono::system_clock::now();
  const CalendarDay today = shanghaiDay(now);
  // Going back 24 hours lands on the previous Shanghai date, and the assertion below confirms that
  // the two keys differ.
  const CalendarDay yesterday = shanghaiDay(now - std::chrono::hours(24));
  ASSERT_NE(today.Date, yesterday.Date);
  // 999 is far over the cap. If the key ignored the date, the first guess of today would get 429
  // instead of 400.
  redis().Set(codeLoginChecksKey(id, yesterday), "999", std::chrono::minutes(5));
  IssueCode(kEmailCodes, "daily", "13800000009");
  ASSERT_EQ(TryCode(kEmailCodes, "daily", "13800000009", "000000").status, 400);
  const std::string key = codeLoginChecksKey(id, today);
  EXPECT_EQ(redis().Get(key), "1");
  const auto ttl = redis().TTL(key);
  EXPECT_GT(ttl, std::chrono::milliseconds(0));
  // The count may live until Shanghai midnight and no longer. Since now was read before the guess,
  // End - now is an upper bound, with a second for rounding: at 23:00 local time the limit is one
  // hour and one second.
  EXPECT_LE(ttl, std::chrono::duration_cast<std::chrono::milliseconds>(today.End - now) + std::chrono::seconds(1));
  // A right code gives its place back: checks that pass are no failures.
  for (int i = 0; i < kCodeLoginDailyFailures + 3; ++i) {
    IssueCode(kSMSCodes, "daily", "13800000009");
    ASSERT_EQ(TryCode(kSMSCodes, "daily", "13800000009", "123456").status, 200) << i;
  }
  EXPECT_EQ(redis().Get(key), "1");
}

// A process whose own clock is a day behind (or ahead of) Redis's still stops the 21st wrong code
// of the day: the count's day and its lifetime come from one clock for every process.
TEST_F(CodeCapTest, AProcessClockADayOffDoesNotVoidTheCap) {
  // Behind, a day end worked out from the process clock may already be past for Redis: at a true
  // noon on 2 May the process sees noon on 1 May, whose day ended twelve hours ago. A count
  // expiring at that moment would vanish at once and the cap would never be reached.
  for (const auto skew : {-std::chrono::hours(24), std::chrono::hours(24)}) {
    SCOPED_TRACE(skew.count());
    testsupport::TestRedis::Get().Flush();
    // Both rounds use the same database, so each needs its own name and number.
    const std::string name = skew.count() < 0 ? "behind" : "ahead";
    const std::string phone = skew.count() < 0 ? "13800000012" : "13800000013";
    SeedCodeAccount(name, phone);
    // The account is seeded before the skew starts; the object lives to the end of the loop body,
    // so the guesses and the final right code are all sent under it.
    db::testing::ProcessClockSkew skewed(skew);
    for (std::int64_t i = 0; i < kCodeLoginDailyFailures; ++i) {
      IssueCode(kEmailCodes, name, phone);
      ASSERT_EQ(TryCode(kEmailCodes, name, phone, "000000").status, 400) << "guess " << i;
    }
    IssueCode(kEmailCodes, name, phone);
    Reply r = TryCode(kEmailCodes, name, phone, "123456");
    EXPECT_EQ(r.status, 429) << r.body.dump();
  }
}

TEST(ShanghaiDay, DateAndEndAroundLocalMidnight) {
  using std::chrono::sys_days;
  using namespace std::chrono_literals;
  // Shanghai is at UTC+8, so 16:00 UTC on 30 April is the first instant of 1 May there.
  const auto midnight = sys_days{std::chrono::year{2025} / 4 / 30} + 16h;  // 2025-05-01 00:00 in Shanghai
  struct Case {
    std::chrono::system_clock::time_point at;
    std::string date;
    std::chrono::system_clock::time_point end;
  } cases[] = {
      {midnight - 1s, "2025-04-30", midnight},
      {midnight, "2025-05-01", midnight + 24h},
      {midnight - 16h, "2025-04-30", midnight},  // 08:00 local
  };
  // Midnight itself belongs to the new day and has the full 24 hours left. One second earlier the
  // date is still 30 April with one second left, and 08:00 local leaves 16 hours.
  for (const Case& c : cases) {
    const CalendarDay d = shanghaiDay(c.at);
    EXPECT_EQ(d.Date, c.date);
    EXPECT_EQ(d.End, c.end) << c.date;
    EXPECT_EQ(d.Left, c.end - c.at) << c.date;
  }
}

// Sixteen guessers at once, three wrong codes each: exactly the cap of them is compared, every
// other one is refused unseen, and the owner is told once.
TEST_F(CodeCapTest, ConcurrentGuessersDoNotGetPastTheCap) {
  const std::int64_t id = SeedCodeAccount("target", "13800000010");
  // Atomic because sixteen threads count into them. The third one catches unexpected replies,
  // which must not hide in the other two.
  std::atomic<int> compared{0}, refused{0}, other{0};
  testsupport::RunConcurrently(16, [&](int i) {
    for (int k = 0; k < 3; ++k) {
      // Neighbouring guessers start on different channels and each alternates, so both routes
      // compete for the same count at once. No code has been issued, and a guess without a stored
      // code still counts as a failure.
      const CodeChannel& ch = (i + k) % 2 ? kSMSCodes : kEmailCodes;
      Reply r = TryCode(ch, "target", "13800000010", "000000");
      // The status alone is not enough, as malformed input also answers 400; the text shows that
      // the guess got as far as the comparison.
      if (r.status == 400 && r.detail() == "验证码错误或已失效") ++compared;
      else if (r.status == 429) ++refused;
      else ++other;
    }
  });
  EXPECT_EQ(compared.load(), kCodeLoginDailyFailures);
  // 16 guessers with 3 tries make 48 requests. A count that was read first and raised later would
  // let several threads through on the last place, and the sums would not match.
  EXPECT_EQ(refused.load(), 48 - kCodeLoginDailyFailures);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(Notices(id), 1);
  IssueCode(kEmailCodes, "target", "13800000010");
  EXPECT_EQ(TryCode(kEmailCodes, "target", "13800000010", "123456").status, 429);
}

// Without Redis the day's count cannot be taken, so nothing is compared: sign-in by code is shut.
TEST_F(CodeCapTest, WithoutRedisSignInByCodeIsRefused) {
  SeedCodeAccount("closed", "13800000011");
  IssueCode(kEmailCodes, "closed", "13800000011");
  // The code was saved through the working client, so the refusal comes from the router's
  // switched-off client and not from a missing code.
  auto no_redis = NewRouterWith(pool(), redis::Client());
  Reply r = Do("POST", kEmailCodes.path, {{"email", "closed@example.com"}, {"code", "123456"}}, "", no_redis.get());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.detail(), "Redis 未启用");
}

TEST_F(SessionTest, CaptchaComesAfterInputChecks) {
  SeedAccount("alice");
  config::Bootstrap cfg = Config();
  cfg.GeetestCaptchaID = "captcha-id";
  cfg.GeetestAPIServer = "http://127.0.0.1:9";  // never reached in these cases
  // Needs its own router: the fixture's configuration sets no captcha, which is why the other
  // tests sign in without one.
  auto guarded = NewRouterWith(pool(), redis(), cfg);
  // The captcha is missing here too, yet the reply names the bad parameters, so input is checked
  // first. The next request is well formed with a right password and is stopped at the captcha.
  Reply r = Do("POST", "/api/v1/auth/login-by-code", {{"email", "bad"}, {"code", "1"}}, "", guarded.get());
  EXPECT_EQ(r.detail(), "请求参数不正确");
  r = Do("POST", "/api/v1/auth/login", {{"email", "alice"}, {"password", kPassword}}, "", guarded.get());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "请先完成人机验证");
}

TEST_F(SessionTest, SwitchedOffDatabaseAndRedis) {
  std::int64_t id = SeedAccount("alice");
  // A default-constructed pool stands for a database switched off by configuration, as opposed to
  // the outage tests, where one is configured but unreachable.
  auto no_db = NewRouterWith(db::Pool(), redis());
  Reply r = Do("POST", "/api/v1/auth/login", {{"email", "alice"}, {"password", kPassword}}, "", no_db.get());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.detail(), "数据库未启用");
  const std::string access = Tokens("alice")["access_token"].get<std::string>();
  // With no database configured a signed-in request gets 401, unlike the 503 given while a
  // configured database is down.
  EXPECT_EQ(Do("GET", "/api/v1/users/me", nullptr, access, no_db.get()).status, 401);

  auto no_redis = NewRouterWith(pool(), redis::Client());
  // The password is right, but sign-in also has to register a refresh token in Redis, so it cannot
  // be completed.
  r = Do("POST", "/api/v1/auth/login", {{"email", "alice"}, {"password", kPassword}}, "", no_redis.get());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.detail(), "Redis 未启用");
  const std::string refresh = Tokens("alice")["refresh_token"].get<std::string>();
  // A genuine refresh token cannot be revoked without Redis, so logout admits the failure. Garbage
  // needs no revoking, so the next call still succeeds.
  EXPECT_EQ(Do("POST", "/api/v1/auth/logout", {{"refresh_token", refresh}}, "", no_redis.get()).status, 503);
  EXPECT_EQ(Do("POST", "/api/v1/auth/logout", {{"refresh_token", "garbage"}}, "", no_redis.get()).status, 200);
  EXPECT_EQ(Do("POST", "/api/v1/auth/refresh", {{"refresh_token", refresh}}, "", no_redis.get()).status, 503);
  // Access tokens are checked by signature and user row, not through the registry, so they keep
  // working without Redis.
  EXPECT_EQ(Do("GET", "/api/v1/users/me", nullptr, access, no_redis.get()).status, 200);
  // Has no expectation of its own: the call must simply return, as an exception would fail the
  // test.
  NewService(pool(), redis::Client(), Config(), logger)->RevokeAllRefresh(id);  // nothing to do
}

}  // namespace
}  // namespace orv::identity
