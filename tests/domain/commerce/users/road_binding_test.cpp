// The road a live server's actions take, from the staff side, through the composed router: a node,
// a provision interface or a provision plugin that live servers act through is not deleted under
// them by any administrator; an edit that sends a binding column unchanged is no change; and an
// upstream id another live instance holds on the same plugin road is bound by nobody.
#include <filesystem>

#include "db/record.h"
#include "support/fakes/test_provision_plugin.h"
#include "support/fakes/upstream_fakes.h"
#include "user_admin_fixture.h"

namespace orv::commerce::testing {
namespace {

using OJson = nlohmann::ordered_json;

class RoadBinding : public UserAdmin {
 protected:
  void SetUp() override {
    UserAdmin::SetUp();
    SetStoredSecretKey("test-secret");
    // The same router with the test provision plugins installed as the package installer lays
    // them out, so that removing one works.
    auto app = std::make_shared<bootstrap::App>();
    app->Config = config::DefaultBootstrap();
    app->Config.JWTSecretKey = kSecret;
    app->DB = pool();
    app->Redis = testsupport::TestRedis::Get().client();
    app->Settings = std::make_shared<settings::MemoryStore>();
    app->Plugins = root_.NewService();
    router = http::NewRouter(app, logger);
    plugin_.Reply("provision.manage", "*", {{"ok", true}, {"result", {{"message", "done"}}}});
    customer = SeedUser(pool());
    node = SeedDCIMNode(dcim.port());
    ifaceX = Interface("account-X");
    ifaceY = Interface("account-Y");
    pluginX = NewProduct({{"api_type", "plugin"}, {"api_identifier", "acct_cloud"}, {"provision_interface_id", ifaceX}});
    pluginY = NewProduct({{"api_type", "plugin"}, {"api_identifier", "acct_cloud"}, {"provision_interface_id", ifaceY}});
    nodeProduct = NewProduct({{"api_type", "dcim_cloud_rid"}, {"cloud_server_id", node}});
  }

  std::int64_t Interface(const std::string& account) {
    return InsertRow(pool(), "provision_interfaces",
                     {{"name", account}, {"plugin_id", "acct_cloud"}, {"enabled", true},
                      {"config", Json{{"values", {{"account", account}}}, {"with_plugin_secrets", true}}.dump()}});
  }
  static std::int64_t NewProduct(const testsupport::Fields& fields) {
    return testsupport::SeedProduct(pool(), fields).product_id;
  }
  std::int64_t NewInstance(std::int64_t product, std::optional<std::int64_t> onNode, std::int64_t upstream) {
    testsupport::Fields f{{"user_id", customer},   {"order_id", std::int64_t{1}}, {"product_id", product},
                          {"status", "active"},     {"cycle", "monthly"},          {"unit_price", std::int64_t{100}},
                          {"upstream_id", upstream}, {"expires_at", db::Now() + std::chrono::days(30)}};
    if (onNode) f.emplace_back("cloud_server_id", *onNode);
    return InsertRow(pool(), "instances", f);
  }
  void End(std::int64_t instance) {
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {instance});
  }
  static bool Exists(const std::string& table, std::int64_t id) {
    return pool().QueryRow("SELECT 1 FROM `" + table + "` WHERE id = ?", {id}).has_value();
  }
  static std::string Customer(std::int64_t instance, const std::string& tail) {
    return "/api/v1/instances/" + std::to_string(instance) + tail;
  }
  static std::string AdminInstance(std::int64_t instance) {
    return "/api/v1/admin/instances/" + std::to_string(instance);
  }

  testsupport::TestPluginRoot root_{true};
  testsupport::TestProvisionPlugin plugin_{root_, "acct_cloud", OJson::parse(R"([{"key":"reboot"}])")};
  testsupport::FakeDCIMNode dcim;
  std::int64_t customer = 0, node = 0, ifaceX = 0, ifaceY = 0, pluginX = 0, pluginY = 0, nodeProduct = 0;
};

// A node, an interface and a plugin that one live server acts through: refused for a plain and a
// super administrator, the row (or plugin) kept, the plugin not switched off, and the server's
// action still reaching it; once the server ends, the delete goes through.
TEST_F(RoadBinding, WhatLiveServersActThroughIsNotDeleted) {
  const std::int64_t onNode = NewInstance(nodeProduct, node, 7001);
  const std::int64_t onPlugin = NewInstance(pluginX, std::nullopt, 555);
  const std::string nodePath = "/api/v1/admin/cloud-servers/" + std::to_string(node);
  const std::string ifacePath = "/api/v1/admin/products/provision-interfaces/" + std::to_string(ifaceX);
  const std::string pluginPath = "/api/v1/admin/plugins/acct_cloud";
  for (const std::string& token : {AdminToken(), RootToken()}) {
    Reply r = Do("DELETE", nodePath, token);
    EXPECT_EQ(r.status, 409) << r.body.dump();
    EXPECT_EQ(r.detail(), "cloud server is used by 1 live instances");
    r = Do("DELETE", ifacePath, token);
    EXPECT_EQ(r.status, 409) << r.body.dump();
    EXPECT_EQ(r.detail(), "provision interface is used by 1 live instances");
  }
  const Reply removal = Do("DELETE", pluginPath, RootToken());
  EXPECT_EQ(removal.status, 409) << removal.body.dump();
  EXPECT_EQ(removal.detail(), "plugin acct_cloud carries the actions of 1 live instances; it is removed once none does");
  // Nor is it switched off: its server's actions would be refused with no call.
  const Reply off = Do("POST", pluginPath + "/disable", RootToken());
  EXPECT_EQ(off.status, 409) << off.body.dump();
  EXPECT_EQ(off.detail(), "plugin acct_cloud carries the actions of 1 live instances; it is disabled once none does");
  EXPECT_TRUE(Exists("cloud_servers", node));
  EXPECT_TRUE(Exists("provision_interfaces", ifaceX));
  EXPECT_TRUE(std::filesystem::exists(root_.Dir("acct_cloud")));

  const std::string token = Token(customer, "user");
  EXPECT_EQ(Do("POST", Customer(onNode, "/reboot"), token).status, 200);
  EXPECT_EQ(dcim.Calls("POST", "/clouds/7001/reboot").size(), 1u);
  ASSERT_EQ(Do("POST", Customer(onPlugin, "/plugin-actions/reboot"), token).status, 200);
  EXPECT_EQ(plugin_.Calls().back()["params"]["interface_config"]["account"], "account-X");

  // An interface no live server uses goes as before; so does everything once the servers end.
  EXPECT_EQ(Do("DELETE", "/api/v1/admin/products/provision-interfaces/" + std::to_string(ifaceY), AdminToken()).status,
            200);
  End(onNode);
  End(onPlugin);
  EXPECT_EQ(Do("DELETE", nodePath, AdminToken()).status, 200);
  EXPECT_EQ(Do("DELETE", ifacePath, AdminToken()).status, 200);
  EXPECT_EQ(Do("DELETE", pluginPath, RootToken()).status, 200);
  EXPECT_FALSE(Exists("cloud_servers", node));
  EXPECT_FALSE(Exists("provision_interfaces", ifaceX));
  EXPECT_FALSE(std::filesystem::exists(root_.Dir("acct_cloud")));
}

// A plain administrator's edit that sends the instance's own binding values with an ordinary
// field is accepted and writes the field; a changed one is still refused.
TEST_F(RoadBinding, AnUnchangedBindingValueIsNoChange) {
  const std::int64_t id = NewInstance(nodeProduct, node, 7001);
  Reply r = Do("PATCH", AdminInstance(id), AdminToken(),
               Json{{"product_id", nodeProduct}, {"cloud_server_id", node}, {"upstream_id", 7001}, {"alias", "web"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["alias"], "web");
  const std::int64_t unbound = NewInstance(pluginX, std::nullopt, 555);
  EXPECT_EQ(Do("PATCH", AdminInstance(unbound), AdminToken(), Json{{"cloud_server_id", nullptr}, {"alias", "p"}}).status,
            200);
  for (const Json& body : {Json{{"product_id", pluginX}}, Json{{"upstream_id", 7002}}, Json{{"upstream_id", "7001"}}}) {
    r = Do("PATCH", AdminInstance(id), AdminToken(), body);
    EXPECT_EQ(r.status, 403) << body.dump();
  }
  EXPECT_EQ(db::FindByID<commerce::Instance>(db::Handle(pool()), id)->ProductID, nodeProduct);
}

// A super administrator binds no instance to a remote id another live instance holds on the same
// plugin and interface, by its id, by its product or by moving its product's interface; the same id
// on another interface is free.
TEST_F(RoadBinding, OneRemoteServerOneLiveInstanceOnAPluginRoad) {
  const std::int64_t held = NewInstance(pluginX, std::nullopt, 7001);
  const std::int64_t mine = NewInstance(pluginY, std::nullopt, 7001);
  const std::int64_t other = NewInstance(pluginX, std::nullopt, 7002);
  Reply r = Do("PATCH", AdminInstance(other), RootToken(), Json{{"upstream_id", 7001}});
  EXPECT_EQ(r.status, 409) << r.body.dump();
  r = Do("PATCH", AdminInstance(mine), RootToken(), Json{{"product_id", pluginX}});
  EXPECT_EQ(r.status, 409) << r.body.dump();
  EXPECT_EQ(db::FindByID<commerce::Instance>(db::Handle(pool()), mine)->ProductID, pluginY);
  // Nor by moving a product's servers onto that road: the product of `mine` onto interface X.
  const std::string productPath = "/api/v1/admin/products/" + std::to_string(pluginY);
  r = Do("PUT", productPath, RootToken(), Json{{"provision_interface_id", ifaceX}});
  EXPECT_EQ(r.status, 409) << r.body.dump();
  EXPECT_EQ(r.detail(), "upstream server of instance " + std::to_string(mine) + " already bound to live instance " +
                            std::to_string(held));
  EXPECT_EQ(db::FindByID<commerce::Product>(db::Handle(pool()), pluginY)->ProvisionInterfaceID, ifaceY);
  EXPECT_EQ(Do("PATCH", AdminInstance(other), RootToken(), Json{{"product_id", pluginY}, {"upstream_id", 7003}}).status,
            200);
}

}  // namespace
}  // namespace orv::commerce::testing
