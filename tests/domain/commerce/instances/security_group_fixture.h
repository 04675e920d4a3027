#pragma once
// The three security-group trees mounted as the router mounts them, over a real database and a
// fake DCIM node whose client id is 3. The bearer token is the caller's user id.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "db/record.h"
#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/instances/security_groups.h"
#include "http/router.h"
#include "middleware/auth.h"
#include "../admin_fixture.h"
#include "support/db_fixture.h"
#include "support/fakes/upstream_fakes.h"
#include "support/seed.h"

namespace orv::commerce::testing {

using testsupport::FakeDCIMNode;
using testsupport::InsertRow;
using testsupport::JsonReply;
using testsupport::TextReply;
using testsupport::UpstreamJson;

class SecurityGroupTest : public testsupport::DatabaseTest {
 protected:
  static constexpr std::int64_t kClientID = 3;

  void SetUp() override {
    DatabaseTest::SetUp();
    SetStoredSecretKey("test-secret");
    logger_ = std::make_shared<log::Logger>(log_, log::Level::Debug);
    service_ = std::make_shared<const Service>(NewService(db::Handle(pool()), {}, logger_));
    tree_ = Mount(service_);
    node_id_ = Node(node_.port(), kClientID);
  }

  std::shared_ptr<http::Router> Mount(std::shared_ptr<const Service> service) const {
    auto handler =
        NewSecurityGroupHandler(service, middleware::NewAuth(std::make_shared<IDAuthenticator>(), logger_), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/security-groups", handler->Routes());
    v1->Mount("/security-group-rules", handler->RuleRoutes());
    v1->Mount("/security-group-rule-protocols", handler->ProtocolRoutes());
    auto root = http::Router::New();
    root->Mount("/api/v1", v1);
    return root;
  }

  // `path` below /api/v1, as user `user` (no token when 0).
  Reply As(std::int64_t user, const std::string& method, const std::string& path, const Json& body = nullptr) {
    return Serve(*tree_, method, "/api/v1" + path, body, user == 0 ? "" : std::to_string(user));
  }

  // A DCIM node row; no client id when clientID is 0.
  static std::int64_t Node(int port, std::int64_t clientID, const testsupport::Fields& extra = {}) {
    testsupport::Fields f = {{"name", "node"},         {"server_type", "dcim"}, {"account_type", ""},
                             {"hostname", "127.0.0.1"}, {"port", static_cast<std::int64_t>(port)},
                             {"username", "shop"},     {"password_encrypted", EncryptStoredSecret("pw")}};
    if (clientID != 0) f.emplace_back("client_id", clientID);
    for (const auto& field : extra) {
      auto it = std::find_if(f.begin(), f.end(), [&field](const auto& kv) { return kv.first == field.first; });
      if (it != f.end()) {
        it->second = field.second;
      } else {
        f.push_back(field);
      }
    }
    return InsertRow(pool(), "cloud_servers", f);
  }
  // A user with exactly this id.
  static std::int64_t User(std::int64_t id) { return testsupport::SeedUser(pool(), {{"id", id}}); }
  // An active instance of `user` on `node` (none when 0) with that upstream id (none when 0).
  static std::int64_t Instance(std::int64_t user, std::int64_t node, std::int64_t upstreamID,
                               std::int64_t product = 1) {
    testsupport::Fields f = {{"user_id", user}, {"order_id", std::int64_t{1}}, {"product_id", product},
                             {"status", "active"}, {"cycle", "monthly"}};
    if (node != 0) f.emplace_back("cloud_server_id", node);
    if (upstreamID != 0) f.emplace_back("upstream_id", upstreamID);
    return InsertRow(pool(), "instances", f);
  }
  // A group at the node owned (by marker and uid) by `user`.
  std::int64_t Group(std::int64_t user, const std::string& name, UpstreamJson extra = UpstreamJson::object()) {
    UpstreamJson g{{"name", name}, {"description", securityGroupCustomerDescription(user)}, {"uid", kClientID},
                   {"type", "host"}};
    g.update(extra);
    return node_.AddSecurityGroup(std::move(g));
  }
  // Requests that change something at the node.
  std::size_t Writes(const FakeDCIMNode& node) const {
    std::size_t n = 0;
    for (const auto& c : node.Calls()) n += c.method != "GET";
    return n;
  }

  std::stringstream log_;
  log::LoggerPtr logger_;
  std::shared_ptr<const Service> service_;
  std::shared_ptr<http::Router> tree_;
  FakeDCIMNode node_;
  std::int64_t node_id_ = 0;
};

}  // namespace orv::commerce::testing
