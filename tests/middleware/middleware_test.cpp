/*
 * Checks the guards and the logging chain by calling handlers directly with built requests,
 * without a network. A guard reads the bearer token, asks the authenticator for a principal and
 * stores it in the request, where the inner handler finds it. The fake authenticator chooses its
 * outcome from the token text, so each case picks a user, a role, an impersonation or a failure by
 * name. The chain test uses a real router, because there the order in which the layers are added
 * decides the result.
 */
#include "middleware/middleware.h"

#include <gtest/gtest.h>

#include <sstream>

#include "http/router.h"
#include "middleware/auth.h"
#include "response/response.h"

namespace orv::middleware {
namespace {

// The last field of the principal marks an impersonation: 99 for the "imp" tokens and empty for
// the others. Unknown tokens throw a plain error, while "outage" throws AuthUnavailable, and the
// guards must tell the two apart.
class FakeAuthenticator : public Authenticator {
 public:
  Principal Authenticate(const std::string& token) override {
    // Counted before any outcome is chosen, so calls that end in an exception are included.
    ++calls;
    last_token = token;
    if (token == "user") return Principal{1, "user", {}, std::nullopt};
    if (token == "admin") return Principal{2, "admin", {}, std::nullopt};
    if (token == "Admin") return Principal{3, "Admin", {}, std::nullopt};
    if (token == "imp") return Principal{4, "user", {}, 99};
    if (token == "imp-admin") return Principal{5, "admin", {}, 99};  // impersonated user since promoted
    if (token == "outage") throw AuthUnavailable("Lost connection to server during query");
    throw std::runtime_error("token expired");
  }
  int calls = 0;
  std::string last_token;
};

struct Reply {
  int status;
  std::string body;
};

Reply Call(const http::Handler& h, std::string method, std::string auth_header) {
  http::Request req = http::NewRequest(std::move(method), "/x");
  // An empty string sends no Authorization header at all, which is a different case from a header
  // with an empty token.
  if (!auth_header.empty()) req.headers.Set("Authorization", auth_header);
  http::Response res;
  h(req, res);
  return {res.status, res.body};
}

// Answers with the principal's id, so the body shows whether the guard let the request through and
// whom it stored. "none" means that no guard ran.
http::Handler Echo() {
  return [](http::Request& req, http::Response& res) {
    const Principal* p = PrincipalFromContext(req);
    res.Write(p ? std::to_string(p->ID) : "none");
  };
}

TEST(AuthTest, RequireUserRulesInOrder) {
  auto fake = std::make_shared<FakeAuthenticator>();
  std::stringstream logs;
  auto logger = std::make_shared<log::Logger>(logs, log::Level::Debug);
  Auth auth(fake, logger);
  auto h = auth.RequireUser(Echo());
  const std::string bad = "{\"detail\":\"Could not validate credentials\"}\n";
  // The scheme must be written exactly "Bearer", while spaces around the token are trimmed. An
  // impersonation session may use GET, HEAD and OPTIONS. The method is compared with case, so
  // "get" counts as a write and gets 403. An ordinary user's DELETE passes, which shows that the
  // limit belongs to the impersonation and not to the method.
  struct Case { std::string method, header; int status; std::string body; } cases[] = {
      {"GET", "", 401, bad},
      {"GET", "bearer user", 401, bad},
      {"GET", "Bearer    ", 401, bad},
      {"GET", "Bearer  user ", 200, "1"},
      {"GET", "Bearer nope", 401, bad},
      {"GET", "Bearer imp", 200, "4"},
      {"HEAD", "Bearer imp", 200, "4"},
      {"OPTIONS", "Bearer imp", 200, "4"},
      {"POST", "Bearer imp", 403, "{\"detail\":\"Impersonation sessions are read-only\"}\n"},
      {"get", "Bearer imp", 403, "{\"detail\":\"Impersonation sessions are read-only\"}\n"},
      {"DELETE", "Bearer user", 200, "1"},
  };
  for (const auto& c : cases) {
    auto r = Call(h, c.method, c.header);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.header;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.header;
  }
  EXPECT_NE(logs.str().find("auth failed"), std::string::npos);
  EXPECT_EQ(logs.str().find("token expired\" path"), std::string::npos);
}

// A header with the wrong scheme or a blank token is refused by the guard alone, which spares the
// authenticator a lookup. The last call shows that a well-formed header does arrive, with its
// spaces removed.
TEST(AuthTest, MalformedHeadersNeverReachAuthenticator) {
  auto fake = std::make_shared<FakeAuthenticator>();
  Auth auth(fake, nullptr);
  auto h = auth.RequireUser(Echo());
  Call(h, "GET", "bearer user");
  Call(h, "GET", "Bearer ");
  Call(h, "GET", "Token user");
  EXPECT_EQ(fake->calls, 0);
  Call(h, "GET", "Bearer  abc ");
  EXPECT_EQ(fake->last_token, "abc");
}

TEST(AuthTest, RequireRoleIsExactAndAuthenticationComesFirst) {
  Auth auth(std::make_shared<FakeAuthenticator>(), nullptr);
  // RequireRole takes the list of roles and returns a wrapper, which is then applied to the
  // handler. It authenticates by itself, so it needs no RequireUser around it.
  auto h = auth.RequireRole({"admin", "super_admin"})(Echo());
  EXPECT_EQ(Call(h, "GET", "Bearer admin").status, 200);
  EXPECT_EQ(Call(h, "GET", "Bearer user").body, "{\"detail\":\"Insufficient permissions\"}\n");
  // "Admin" is a valid login but not the listed "admin", so it gets 403 and not 401.
  EXPECT_EQ(Call(h, "GET", "Bearer Admin").status, 403);
  // An impersonation session passes no role check, whatever role its user holds.
  EXPECT_EQ(Call(h, "GET", "Bearer imp-admin").body, "{\"detail\":\"Insufficient permissions\"}\n");
  EXPECT_EQ(Call(h, "GET", "Bearer nope").status, 401);
  EXPECT_EQ(Call(h, "GET", "").status, 401);
}

// An authenticator that cannot reach its store says nothing against the token: both guards
// answer 503, which clients do not take as a sign-out.
TEST(AuthTest, AnOutageIsNotABadToken) {
  std::stringstream logs;
  Auth auth(std::make_shared<FakeAuthenticator>(), std::make_shared<log::Logger>(logs, log::Level::Info));
  // Both guards are tried because each must handle the outage in the same way. Without separate
  // handling, the exception would end as a 401 like any other failed token.
  for (const http::Handler& h : {auth.RequireUser(Echo()), auth.RequireRole({"admin"})(Echo())}) {
    auto r = Call(h, "GET", "Bearer outage");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "{\"detail\":\"服务暂时不可用，请稍后重试\"}\n");
  }
  EXPECT_NE(logs.str().find("auth unavailable"), std::string::npos);
}

// The token would be valid with the fake, so the 503 comes from the missing authenticator alone.
// The text differs from the one for an outage.
TEST(AuthTest, WithoutAuthenticatorGuardsAnswer503) {
  Auth auth(nullptr, nullptr);
  auto r = Call(auth.RequireUser(Echo()), "GET", "Bearer user");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\"detail\":\"鉴权服务未启用\"}\n");
  EXPECT_EQ(Call(Echo(), "GET", "").body, "none");  // unguarded: no principal
}

TEST(ChainTest, PanicIsAnsweredAndNotAccessLogged) {
  std::stringstream logs;
  auto logger = std::make_shared<log::Logger>(logs, log::Level::Info);
  auto r = http::Router::New();
  // The layers run in the order they are added, so Recover encloses AccessLog. An exception from
  // the handler passes through AccessLog without an access line, and Recover then logs it and
  // answers 500. Swapping the two would let the access log see a finished 500 response and write a
  // line for it.
  r->Use(RequestID);
  r->Use(RealIP);
  r->Use(Recover(logger));
  r->Use(AccessLog(logger));
  r->Get("/api/boom", [](http::Request&, http::Response&) { throw std::runtime_error("boom"); });
  r->Get("/api/ip", [](http::Request& req, http::Response& res) { res.Write(req.RemoteIP()); });
  r->Get("/plain", [](http::Request&, http::Response& res) { res.Write("p"); });

  http::Request req = http::NewRequest("GET", "/api/boom");
  http::Response res;
  r->Serve(req, res);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"code\":500,\"message\":\"internal server error\",\"data\":null}\n");
  EXPECT_NE(logs.str().find("msg=\"panic recovered\" path=/api/boom panic=boom"), std::string::npos);
  EXPECT_EQ(logs.str().find("http request"), std::string::npos);

  http::Request plain = http::NewRequest("GET", "/plain");
  http::Response plain_res;
  r->Serve(plain, plain_res);
  // A path outside /api leaves no access line. This has to be checked before the address requests
  // below, which do write such lines to the same stream.
  EXPECT_EQ(logs.str().find("http request"), std::string::npos);

  // With a list of forwarded addresses the leftmost one counts. A header that holds no valid
  // address is ignored, and the request keeps the remote address it started with.
  struct Case { std::string header, value, ip; } cases[] = {
      {"X-Forwarded-For", "203.0.113.7, 10.0.0.1", "203.0.113.7"},
      {"X-Real-IP", "2001:db8::1", "2001:db8::1"},
      {"True-Client-IP", "not-an-ip", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    http::Request ipreq = http::NewRequest("GET", "/api/ip");
    ipreq.headers.Set(c.header, c.value);
    http::Response ipres;
    r->Serve(ipreq, ipres);
    EXPECT_EQ(ipres.body, c.ip) << c.header;
  }
  EXPECT_NE(logs.str().find("msg=\"http request\" method=GET path=/api/ip status=200 duration_ms="), std::string::npos);
}

}  // namespace
}  // namespace orv::middleware
