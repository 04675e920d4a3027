/*
 * Tests here drive the handlers through a real router tree and then check what was stored. SetUp
 * builds the service over the test database, mounts its routes and seeds one user, group and
 * product, whose ids the helpers use as defaults. Do sends a request through that tree, while
 * NewInstance and Node write rows directly, bypassing the service. A derived fixture must
 * therefore run this SetUp before calling them.
 */
#pragma once
// The /instances tree mounted as the router mounts it, on a fresh database, with a DCIM node and
// a ZJMF panel fake. The bearer token is the caller's user id ("imp-<id>": an impersonation).

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "db/record.h"
#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/core/values.h"
#include "http/router.h"
#include "support/db_fixture.h"
#include "support/fakes/upstream_fakes.h"
#include "support/seed.h"
#include "../admin_fixture.h"

namespace orv::commerce::testing {

using testsupport::InsertRow;
using testsupport::JsonReply;
using UJson = testsupport::UpstreamJson;

class InstancesTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Set before any row is seeded, because Node encrypts its password with EncryptStoredSecret.
    SetStoredSecretKey("test-secret");
    logger_ = std::make_shared<log::Logger>(log_, log::Level::Debug);
    service_ = std::make_shared<const Service>(NewService(db::Handle(pool()), {}, logger_, pluginService()));
    tree_ = TreeFor(service_);
    user_ = testsupport::SeedUser(pool());
    group_ = testsupport::SeedGroup(pool(), {{"name", "Hong Kong"}, {"area", std::int64_t{3}}, {"node", std::int64_t{7}}});
    product_ = testsupport::SeedProduct(pool(), {{"group_id", group_}, {"name", "HK-1"}, {"vcpu", std::int64_t{2}},
                                                 {"memory", "2GB"}}).product_id;
  }

  std::shared_ptr<http::Router> TreeFor(std::shared_ptr<const Service> service) {
    auto auth = middleware::NewAuth(std::make_shared<IDAuthenticator>(), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/instances", NewInstanceHandler(std::move(service), auth, logger_)->Routes());
    auto tree = http::Router::New();
    tree->Mount("/api/v1", v1);
    return tree;
  }

  // SetUp calls this after construction, so an override can use the derived fixture's own members.
  virtual std::shared_ptr<plugins::Service> pluginService() { return nullptr; }

  // An empty token means the seeded user, so a request without a token cannot be sent through
  // here.
  Reply Do(const std::string& method, const std::string& path, const Json& body = nullptr, std::string token = "") {
    return Serve(*tree_, method, path, body, token.empty() ? std::to_string(user_) : token);
  }

  // The host is always loopback, so the port alone selects the fake that answers.
  static std::int64_t Node(const std::string& type, int port) {
    return InsertRow(pool(), "cloud_servers",
                     {{"name", "node"}, {"server_type", type}, {"account_type", ""}, {"hostname", "127.0.0.1"},
                      {"port", static_cast<std::int64_t>(port)}, {"username", "shop"},
                      {"password_encrypted", EncryptStoredSecret("pw")}});
  }

  // An active monthly instance of the user at 10.00 a month; `extra` overrides by column.
  std::int64_t NewInstance(const testsupport::Fields& extra = {}) {
    testsupport::Fields f = {{"user_id", user_}, {"order_id", std::int64_t{1}}, {"product_id", product_},
                             {"status", "active"}, {"cycle", "monthly"}, {"unit_price", std::int64_t{1000}}};
    // An override replaces its default instead of naming the column twice: unit_price 5000 erases
    // the 1000 entry, then is appended. A column without a default is just added.
    for (const auto& kv : extra) {
      std::erase_if(f, [&](const auto& have) { return have.first == kv.first; });
      f.push_back(kv);
    }
    return InsertRow(pool(), "instances", f);
  }
  // The id must exist, as the result is dereferenced directly.
  static Instance Load(std::int64_t id) { return *db::FindByID<Instance>(db::Handle(pool()), id); }
  static std::string Path(std::int64_t id, const std::string& rest = "") {
    return "/api/v1/instances/" + std::to_string(id) + rest;
  }

  // Declared first so that it is destroyed last, after the members that log to it.
  std::stringstream log_;
  log::LoggerPtr logger_;
  std::shared_ptr<const Service> service_;
  std::shared_ptr<http::Router> tree_;
  std::int64_t user_ = 0, group_ = 0, product_ = 0;
};

// True when any object at any depth (list elements included) has the key.
inline bool HasKeyDeep(const Json& v, const std::string& key) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      // The key counts even when its value is null: {"a": [{"b": null}]} has "b", found through
      // the list.
      if (it.key() == key || HasKeyDeep(it.value(), key)) return true;
    }
  }
  if (v.is_array()) {
    for (const Json& e : v) {
      if (HasKeyDeep(e, key)) return true;
    }
  }
  return false;
}

}  // namespace orv::commerce::testing
