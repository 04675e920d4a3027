#pragma once
// The account tree with real-name verification against the test MariaDB, mounted at /api/v1, an
// identity service with a short outside-call limit, a verification test plugin and a captured log.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>

#include "domain/identity/handler.h"
#include "domain/identity/service.h"
#include "domain/identity/verification.h"
#include "http/router.h"
#include "middleware/auth.h"
#include "support/fakes/fake_verification.h"
#include "plugins/service.h"
#include "support/db_fixture.h"
#include "support/fakes/test_plugins.h"
#include "support/seed.h"

namespace orv::identity {

inline const std::string kVerificationSecret = "verification-test-secret";
// The person the tests verify: a well-formed name and identity-card number.
inline const std::string kName = "张三丰";
inline const std::string kID = "11010119900307123X";

struct Reply {
  int status = 0;
  Json body;
  std::string detail() const { return body.contains("detail") && body["detail"].is_string() ? body["detail"].get<std::string>() : ""; }
  const Json& data() const { return body["data"]; }
};

class VerificationTest : public testsupport::DatabaseTest {
 protected:
  // Outside calls get a limit no honest fake reaches, even with a 2 MB image under sanitizers on
  // a loaded machine; a case about a silent provider shortens it (LimitCallsFor).
  static constexpr std::chrono::milliseconds kGenerousCallLimit{60000};
  static constexpr std::chrono::milliseconds kShortCallLimit{500};
  // A fake that stays silent (it never answers) meets the short limit, whatever the machine's load.
  void LimitCallsFor(const testsupport::FakeReply& reply) {
    service->SetVerificationCallTimeout(reply.delay > kShortCallLimit ? kShortCallLimit : kGenerousCallLimit);
  }

  void SetUp() override {
    DatabaseTest::SetUp();
    UsePluginHost();
  }
  // The service and its routes over a new host of pluginRoot, with these process limits and plugin
  // call deadline.
  void UsePluginHost(const plugins::ProcessLimits& limits = {},
                     std::chrono::nanoseconds callDeadline = testsupport::kCallDeadline) {
    config::Bootstrap cfg = config::DefaultBootstrap();
    cfg.JWTSecretKey = kVerificationSecret;
    plugins = pluginRoot.NewService(limits, callDeadline);
    service = NewService(pool(), redis::Client(), cfg, logger, plugins);
    service->SetVerificationCallTimeout(kGenerousCallLimit);
    handler = NewHandler(service, middleware::NewAuth(service, logger), logger);
    router = http::Router::New();
    router->Mount("/api/v1", handler->Routes());
  }

  void InstallVerificationPlugin(const std::string& id, const Json& result) {
    pluginRoot.Install(id, "verification");
    pluginRoot.SetResult(id, result);
    plugins->Refresh();
  }

  std::int64_t NewUser(const testsupport::Fields& overrides = {}) { return testsupport::SeedUser(pool(), overrides); }
  std::int64_t NewAdmin() { return NewUser({{"role", "admin"}}); }

  std::string Token(std::int64_t id, const std::string& role = "user") {
    return service->Tokens().Create(std::to_string(id), role, "access").Token;
  }

  Reply Do(const std::string& method, const std::string& target, std::int64_t asUser, const Json& body = Json::object(),
           const std::string& role = "user") {
    return DoRaw(method, target, "Bearer " + Token(asUser, role), body.dump(), "application/json");
  }

  Reply DoRaw(const std::string& method, const std::string& target, const std::string& authorization,
              const std::string& body, const std::string& contentType) {
    http::Request req = http::NewRequest(method, target, body);
    if (!authorization.empty()) req.headers.Set("Authorization", authorization);
    if (!contentType.empty()) req.headers.Set("Content-Type", contentType);
    http::Response res;
    router->Serve(req, res);
    Reply r;
    r.status = res.status;
    r.body = res.body.empty() ? Json() : Json::parse(res.body);
    return r;
  }

  static void Set(const std::string& key, const nlohmann::json& value) { testsupport::SeedSetting(pool(), key, value); }

  static std::int64_t Count(const std::string& sql, std::initializer_list<db::Value> params = {}) {
    return pool().QueryRow(sql, params)->Get<std::int64_t>(0);
  }
  static db::Row UserRow(std::int64_t id) { return *pool().QueryRow("SELECT * FROM users WHERE id = ?", {id}); }
  static std::int64_t Balance(std::int64_t id) { return UserRow(id).Get<std::int64_t>("balance"); }

  std::stringstream logs;
  log::LoggerPtr logger = std::make_shared<log::Logger>(logs, log::Level::Debug);
  testsupport::TestPluginRoot pluginRoot;
  std::shared_ptr<plugins::Service> plugins;
  std::shared_ptr<Service> service;
  std::shared_ptr<Handler> handler;
  std::shared_ptr<http::Router> router;
};

}  // namespace orv::identity
