#pragma once
// The admin catalogue trees mounted as the router mounts them, behind guards fed by a fake
// authenticator: the bearer token is the caller's role ("admin", "super_admin", "user"). Customer
// trees use IDAuthenticator, whose token is the caller's user id.

#include <gtest/gtest.h>

#include <sstream>

#include "domain/commerce/core/handlers.h"
#include "http/router.h"
#include "middleware/auth.h"
#include "support/db_fixture.h"
#include "support/seed.h"

namespace orv::commerce::testing {

class RoleAuthenticator : public middleware::Authenticator {
 public:
  middleware::Principal Authenticate(const std::string& token) override {
    if (token != "admin" && token != "super_admin" && token != "user") throw std::runtime_error("bad token");
    middleware::Principal p;
    p.ID = 1;
    p.Role = token;
    return p;
  }
};

// The bearer token is the caller's user id (role "user"); "imp-<id>" is an impersonation session
// of that user.
class IDAuthenticator : public middleware::Authenticator {
 public:
  middleware::Principal Authenticate(const std::string& token) override {
    middleware::Principal p;
    std::string id = token;
    if (id.rfind("imp-", 0) == 0) {
      id = id.substr(4);
      p.ImpersonatorID = 99;
    }
    p.ID = std::stoll(id);  // throws on anything else: a rejected token
    p.Role = "user";
    return p;
  }
};

struct Reply {
  int status = 0;
  Json body;
  std::string detail() const { return body.value("detail", std::string()); }
  const Json& data() const { return body["data"]; }
};

// One request through `tree` with the bearer `token` (none when empty); `body` is sent as its
// JSON text, a string body as it stands.
inline Reply Serve(http::Router& tree, const std::string& method, const std::string& path, const Json& body,
                   const std::string& token) {
  std::string text = body.is_string() ? body.get<std::string>() : (body.is_null() ? "" : body.dump());
  http::Request req = http::NewRequest(method, path, text);
  if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
  http::Response res;
  tree.Serve(req, res);
  Reply r;
  r.status = res.status;
  r.body = res.body.empty() ? Json() : Json::parse(res.body);
  return r;
}

class AdminTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    logger_ = std::make_shared<log::Logger>(log_, log::Level::Debug);
    service_ = std::make_shared<const Service>(NewService(db::Handle(pool()), {}, logger_, pluginService()));
    auto auth = middleware::NewAuth(std::make_shared<RoleAuthenticator>(), logger_);
    auto admin = NewAdminHandler(service_, auth, logger_);
    auto v1 = http::Router::New();
    v1->Mount("/admin/product-categories", admin->CategoryRoutes());
    v1->Mount("/admin/product-groups", admin->GroupRoutes());
    v1->Mount("/admin/product-catalog", admin->ProductCatalogRoutes());
    v1->Mount("/admin/products", admin->ProductRoutes());
    tree_ = http::Router::New();
    tree_->Mount("/api/v1", v1);
  }

  // `body` is sent as its JSON text; a string body is sent as it stands.
  Reply Do(const std::string& method, const std::string& path, const Json& body = nullptr,
           const std::string& token = "admin") {
    return Serve(*tree_, method, path, body, token);
  }

  // The plugin host of the service; none unless a test overrides this.
  virtual std::shared_ptr<plugins::Service> pluginService() { return nullptr; }

  std::stringstream log_;
  log::LoggerPtr logger_;
  std::shared_ptr<const Service> service_;
  std::shared_ptr<http::Router> tree_;
};

}  // namespace orv::commerce::testing
