#pragma once
// The settings tree mounted as the router mounts it, over a plugin host whose plugins lie in a
// temporary root laid out as the package installer lays them out.

#include <memory>

#include "support/fakes/test_plugins.h"
#include "../admin_fixture.h"

namespace orv::commerce::testing {

class PluginAdminTest : public AdminTest {
 protected:
  void SetUp() override {
    host_ = root_.NewService();
    AdminTest::SetUp();
    tree_ = settingsTree(service_);
  }

  std::shared_ptr<plugins::Service> pluginService() override { return host_; }

  // /api/v1/admin/settings over `service`.
  std::shared_ptr<http::Router> settingsTree(std::shared_ptr<const Service> service) {
    auto auth = middleware::NewAuth(std::make_shared<RoleAuthenticator>(), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/admin/settings", NewAdminHandler(std::move(service), auth, logger_)->SettingRoutes());
    auto tree = http::Router::New();
    tree->Mount("/api/v1", v1);
    return tree;
  }

  testsupport::TestPluginRoot root_{true};
  std::shared_ptr<plugins::Service> host_;
};

}  // namespace orv::commerce::testing
