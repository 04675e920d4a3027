// The road a live server's actions take, from the staff side, through the composed router: a node,
// a provision interface or a provision plugin that live servers act through is not deleted under
// them by any administrator, nor replaced by an upload of a version that lacks what they need; an
// edit that sends a binding column unchanged is no change; and an upstream id another live instance
// holds on the same plugin road is bound by nobody.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../../plugins/zip_builder.h"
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
  // A package of acct_cloud as its provider would ship a new version: `manifest` over the id and an
  // entry.
  std::string Package(const OJson& manifest) {
    OJson m = {{"id", "acct_cloud"}, {"name", "acct_cloud"}, {"endpoint", "run.sh"}};
    for (const auto& [key, value] : manifest.items()) m[key] = value;
    const std::filesystem::path p = root_.path().parent_path() / (root_.path().filename().string() + "-pkg.zip");
    plugins::testing::WriteZip(p, {{.name = "plugin.json", .content = m.dump()},
                                   {.name = "run.sh", .content = "#!/bin/sh\n", .mode = S_IFREG | 0755}});
    std::stringstream bytes;
    bytes << std::ifstream(p, std::ios::binary).rdbuf();
    std::filesystem::remove(p);
    return bytes.str();
  }
  // The package POSTed as a multipart form with these fields, by the super administrator.
  Reply Upload(const std::string& target, const std::string& package,
               const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
      body += "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    }
    body += "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.zip\"\r\n"
            "Content-Type: application/zip\r\n\r\n" + package + "\r\n--B--\r\n";
    http::Request req = http::NewRequest("POST", target, body);
    req.headers.Set("Authorization", "Bearer " + RootToken());
    req.headers.Set("Content-Type", "multipart/form-data; boundary=B");
    return Send(req);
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

// What live servers act through stays a provision plugin: an upload that would be served (a higher
// version, switched on; or the served version replaced) without the provision capability is refused
// 409 on both upload routes while a live server uses the plugin, nothing is installed, and the
// owner's reboot still reaches the provision plugin. A version that keeps provision but declares no
// action an open step of the plugin's servers waits for is refused too; one that keeps both goes in.
TEST_F(RoadBinding, AnUploadKeepsWhatLiveServersActThrough) {
  const std::int64_t onPlugin = NewInstance(pluginX, std::nullopt, 555);
  const std::string sms = "plugin acct_cloud carries the actions of 1 live instances; it is replaced by a version "
                          "without provision once none does";
  const std::string hostRoute = "/api/v1/admin/plugins/upload";
  const std::string settingsRoute = "/api/v1/admin/settings/notification-plugins/install";
  struct Case {
    std::string route, version;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  const Case cases[] = {
      {hostRoute, "2.0.0", {{"enable", "1"}}},
      {hostRoute, "1.0.0", {{"replace", "on"}}},
      {settingsRoute, "2.0.0", {{"enable", "1"}}},
      {settingsRoute, "1.0.0", {{"overwrite", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route + " " + c.version);
    const Reply r = Upload(c.route, Package({{"version", c.version}, {"type", "sms"}}), c.fields);
    EXPECT_EQ(r.status, 409) << r.body.dump();
    EXPECT_EQ(r.detail(), sms);
  }
  // Nor by a version that keeps provision but cannot be started: every call would fail alike.
  const std::string unstartable = "plugin acct_cloud carries the actions of 1 live instances; it is replaced by a "
                                  "version that cannot be started (";
  for (const OJson& broken : {OJson{{"version", "2.0.0"}, {"type", "provision"}, {"runtime", "http"}},
                              OJson{{"version", "2.0.0"}, {"type", "provision"}, {"entry", {{"default", "nope.py"}}}}}) {
    const Reply r = Upload(hostRoute, Package(broken), {{"enable", "1"}});
    EXPECT_EQ(r.status, 409) << broken.dump() << r.body.dump();
    EXPECT_EQ(r.detail().rfind(unstartable, 0), 0u) << r.detail();
  }
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "acct_cloud" / "2.0.0"));
  ASSERT_EQ(Do("POST", Customer(onPlugin, "/plugin-actions/reboot"), Token(customer, "user")).status, 200);
  EXPECT_EQ(plugin_.Calls().back()["params"]["action"], "reboot");

  // A release of an ended server still waits to be sent through the plugin.
  const std::int64_t ended = NewInstance(pluginX, std::nullopt, 556);
  End(ended);
  InsertRow(pool(), "upstream_action_logs",
            {{"instance_id", ended}, {"action_type", "instance_delete"}, {"source", "refund"},
             {"request_method", "PLUGIN"}, {"request_path", "terminate"}, {"status", "queued"}});
  const OJson rebootOnly = OJson::parse(R"([{"key":"reboot"}])");
  Reply dropped = Upload(hostRoute, Package({{"version", "2.0.0"}, {"type", "provision"}, {"manage_actions", rebootOnly}}),
                         {{"enable", "1"}});
  EXPECT_EQ(dropped.status, 409) << dropped.body.dump();
  EXPECT_EQ(dropped.detail(), "plugin acct_cloud 2.0.0 declares no terminate, which open steps of 1 instances wait for; "
                              "it is installed once they are done");
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "acct_cloud" / "2.0.0"));
  const OJson both = OJson::parse(R"([{"key":"reboot"},{"key":"terminate"}])");
  const Reply kept = Upload(hostRoute, Package({{"version", "2.0.0"}, {"type", "provision"}, {"manage_actions", both}}),
                            {{"enable", "1"}});
  EXPECT_EQ(kept.status, 200) << kept.body.dump();
  EXPECT_TRUE(std::filesystem::exists(root_.path() / "acct_cloud" / "2.0.0"));
}

// A product whose road word is stored with blanks (and a tab) around it is on the plugin road all
// the same: its live server keeps the plugin from being switched off, and its open step keeps out a
// version that does not declare the step's action.
TEST_F(RoadBinding, ARoadWordStoredWithBlanksHoldsThePluginAlike) {
  db::Handle(pool()).Exec("UPDATE products SET api_type = ' plugin\t' WHERE id = ?", {pluginX});
  const std::int64_t live = NewInstance(pluginX, std::nullopt, 555);
  InsertRow(pool(), "upstream_action_logs",
            {{"instance_id", live}, {"action_type", "instance_delete"}, {"source", "refund"},
             {"request_method", "PLUGIN"}, {"request_path", "terminate"}, {"status", "queued"}});
  const Reply off = Do("POST", "/api/v1/admin/plugins/acct_cloud/disable", RootToken());
  EXPECT_EQ(off.status, 409) << off.body.dump();
  EXPECT_EQ(off.detail(), "plugin acct_cloud carries the actions of 1 live instances; it is disabled once none does");
  const Reply dropped = Upload("/api/v1/admin/plugins/upload",
                               Package({{"version", "2.0.0"}, {"type", "provision"},
                                        {"manage_actions", OJson::parse(R"([{"key":"reboot"}])")}}),
                               {{"enable", "1"}});
  EXPECT_EQ(dropped.status, 409) << dropped.body.dump();
  EXPECT_EQ(dropped.detail(), "plugin acct_cloud 2.0.0 declares no terminate, which open steps of 1 instances wait for; "
                              "it is installed once they are done");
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
