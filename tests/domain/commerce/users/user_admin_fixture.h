/*
 * Drives admin requests in process, with no socket: a test signs a token, Do builds the request,
 * and Send hands it to the router and parses the JSON answer into a Reply. SetUp builds a new app
 * and router per test over the shared pool and a flushed Redis, so the helpers work once it has
 * run. Column and Count read the database directly, which lets a test check what a request wrote
 * as well as what it answered. Send uses whatever `router` holds, so a derived fixture may install
 * its own after calling this SetUp.
 */
#pragma once
// The admin user tree through the composed router, with real tokens signed by the router's
// secret, against the test MariaDB and Redis. Seeds an "admin" and a "super_admin" caller.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "auth/token_maker.h"
#include "domain/commerce/admin_fixture.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/identity/service.h"
#include "http/api.h"
#include "support/db_fixture.h"
#include "support/redis_fixture.h"
#include "support/seed.h"

namespace orv::commerce::testing {

using testsupport::InsertRow;
using testsupport::SeedUser;
using Json = nlohmann::ordered_json;

// Both the router's config and `maker` take this value; with two different secrets the router
// could not verify the tokens.
const std::string kSecret = "user-admin-secret";
const std::string kPassword = "old-password-1";

class UserAdmin : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    testsupport::TestRedis::Get().Flush();
    auto app = std::make_shared<bootstrap::App>();
    app->Config = config::DefaultBootstrap();
    app->Config.JWTSecretKey = kSecret;
    app->DB = pool();
    app->Redis = testsupport::TestRedis::Get().client();
    app->Settings = std::make_shared<settings::MemoryStore>();
    app->Plugins = plugins::NewService({}, std::chrono::seconds(1), logger);
    router = http::NewRouter(app, logger);
    identity = identity::NewService(pool(), app->Redis, app->Config, logger);
    admin = SeedUser(pool(), {{"role", "admin"}});
    root = SeedUser(pool(), {{"role", "super_admin"}});
  }

  // Signs whatever it is given without looking at the users table, so the role passed should match
  // the seeded row.
  std::string Token(std::int64_t id, const std::string& role) {
    return maker.Create(std::to_string(id), role, "access").Token;
  }
  std::string AdminToken() { return Token(admin, "admin"); }
  std::string RootToken() { return Token(root, "super_admin"); }

  // A null body is sent as zero bytes, not as the JSON text null; an empty bearer sends no
  // Authorization header.
  Reply Do(const std::string& method, const std::string& target, const std::string& bearer,
           const Json& body = nullptr) {
    http::Request req = http::NewRequest(method, target, body.is_null() ? "" : body.dump());
    if (!bearer.empty()) req.headers.Set("Authorization", "Bearer " + bearer);
    return Send(req);
  }
  // A request built by the test, through the router.
  Reply Send(http::Request& req) {
    http::Response res;
    router->Serve(req, res);
    Reply r;
    r.status = res.status;
    r.body = res.body.empty() ? Json() : Json::parse(res.body);
    return r;
  }
  static std::string UserPath(std::int64_t id, const std::string& tail = "") {
    return "/api/v1/admin/users/" + std::to_string(id) + tail;
  }
  // Gives nullopt both for a NULL value and for a missing row. The column name goes into the SQL
  // as it is, so pass literals.
  std::optional<std::string> Column(std::int64_t id, const std::string& column) {
    auto row = pool().QueryRow("SELECT CAST(" + column + " AS CHAR) FROM users WHERE id = ?", {id});
    return row ? row->GetOpt<std::string>(0) : std::nullopt;
  }
  // Dereferences the row unchecked: the query must return one, as COUNT(*) does.
  std::int64_t Count(const std::string& sql, std::initializer_list<db::Value> params) {
    return pool().QueryRow(sql, params)->Get<std::int64_t>(0);
  }
  // A DCIM node at a fake on 127.0.0.1:port, signed in as "shop" with "pw" (the stored-secret key
  // must be set).
  static std::int64_t SeedDCIMNode(int port) {
    return InsertRow(pool(), "cloud_servers",
                     {{"name", "node"}, {"server_type", "dcim"}, {"account_type", ""}, {"hostname", "127.0.0.1"},
                      {"port", static_cast<std::int64_t>(port)}, {"username", "shop"},
                      {"password_encrypted", EncryptStoredSecret("pw")}});
  }

  // Declared before `logger`, which writes into it, so it is built first and destroyed last.
  std::stringstream logs;
  log::LoggerPtr logger = std::make_shared<log::Logger>(logs, log::Level::Debug);
  auth::TokenMaker maker = auth::NewTokenMaker(kSecret, 30, 7);
  std::shared_ptr<http::Router> router;
  std::shared_ptr<identity::Service> identity;
  std::int64_t admin = 0, root = 0;
};

}  // namespace orv::commerce::testing
