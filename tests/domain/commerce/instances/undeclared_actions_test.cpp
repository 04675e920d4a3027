// A plugin server's action that its plugin does not declare is refused before anything is quoted,
// charged or sent: the server is the plugin's provider's, so the node path must never carry it.
// Its remote id is the plugin's: at the node it names another customer's server, so no action,
// reading or console of it ever reaches a node, whether or not a node id is stored with it.
#include "paid_changes_fixture.h"
#include "domain/commerce/upstream/plugin_manage.h"
#include "support/fakes/test_provision_plugin.h"

namespace orv::commerce::testing {
namespace {

using OJson = nlohmann::ordered_json;

// A plugin that declares only create and terminate; its server (remote id 12) still names the
// node it would have been sent to, so a fall-through to the node path shows as a node call.
class UndeclaredActionTest : public PaidChangesTest {
 protected:
  std::shared_ptr<plugins::Service> pluginService() override { return root_.NewService(); }
  void SetUp() override {
    PaidChangesTest::SetUp();
    plugin_.Reply("provision.manage", "*", {{"ok", true}, {"result", {{"message", "done"}}}});
    product_ = Package(50.0, {{"api_type", "plugin"}, {"api_identifier", "bare_cloud"}});
    target_ = Package(80.0, {{"api_type", "plugin"}, {"api_identifier", "bare_cloud"}});
    OfferDiskSlider(product_);
  }

  testsupport::TestPluginRoot root_;
  testsupport::TestProvisionPlugin plugin_{root_, "bare_cloud", OJson::parse(R"([{"key":"terminate"}])")};
  std::int64_t product_ = 0, target_ = 0;
};

struct RouteCase {
  const char* method;
  std::string route;
  Json body;
  const char* action;
};

// Every owner's action that names an action word, with and without a node id stored beside the
// plugin's remote id.
TEST_F(UndeclaredActionTest, AnUndeclaredActionIsRefusedBeforeAnythingIsChargedOrSent) {
  const std::vector<RouteCase> cases{
      {"POST", "/upgrade/quote", Json{{"product_id", target_}}, "upgrade"},
      {"POST", "/upgrade", Json{{"product_id", target_}}, "upgrade"},
      {"POST", "/disks/quote", Json{{"size", 20}}, "disk_create"},
      {"POST", "/disks", Json{{"size", 20}}, "disk_create"},
      {"POST", "/disks/7/resize/quote", Json{{"size", 40}}, "disk_resize"},
      {"PUT", "/disks/7/resize", Json{{"size", 40}}, "disk_resize"},
      {"POST", "/disks/7/mount", Json::object(), "disk_mount"},
      {"DELETE", "/disks/7/detach", nullptr, "disk_detach"},
      {"DELETE", "/disks/7", nullptr, "disk_delete"},
      {"POST", "/power-on", nullptr, "power-on"},
      {"POST", "/shutdown", nullptr, "shutdown"},
      {"POST", "/hard-shutdown", nullptr, "hard-shutdown"},
      {"POST", "/reboot", nullptr, "reboot"},
      {"POST", "/suspend", Json::object(), "suspend"},
      {"PUT", "/reinstall", Json{{"os", 1}, {"password", "New-pass-123"}}, "reinstall"},
      {"POST", "/reset-password", Json{{"password", "New-pass-123"}}, "reset_password"},
      {"POST", "/disks/7/snapshots", Json::object(), "snapshot_create"},
      {"DELETE", "/snapshots/3", nullptr, "snapshot_delete"},
      {"POST", "/snapshots/3/restore", nullptr, "snapshot_restore"},
      {"DELETE", "/cron-snapshots/4", nullptr, "cron_snapshot_delete"},
      {"DELETE", "/nat-acl/5", nullptr, "nat_acl_delete"},
  };
  for (const bool withNode : {false, true}) {
    SCOPED_TRACE(withNode ? "node id stored" : "no node id");
    const std::int64_t id = Server(15, "monthly", 5000,
                                   {{"product_id", product_}, {"cloud_server_id", withNode ? db::Value(server_) : db::Value(nullptr)}});
    const std::int64_t balance = Balance();
    for (const RouteCase& c : cases) {
      const Reply r = c.body.is_null() ? Do(c.method, Path(id, c.route)) : Do(c.method, Path(id, c.route), c.body);
      EXPECT_EQ(r.status, 400) << c.method << " " << c.route << " " << r.body.dump();
      EXPECT_EQ(r.detail(), std::string("provision plugin does not support action: ") + c.action) << c.route;
    }
    EXPECT_EQ(Balance(), balance);
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(plugin_.Calls().empty());
    EXPECT_TRUE(node_.Calls().empty()) << node_.Calls().size();
  }
}

// The readings and the console of a plugin server whose product or instance names a node: its
// remote id 12 is another customer's server there, so the node is never asked, and the detail
// shows nothing of that server.
TEST_F(UndeclaredActionTest, APluginServerWithANodeIdIsNeverReadAtTheNode) {
  node_.Script("GET", "/clouds/12", testsupport::JsonReply(200, {{"data", {{"id", 12}, {"status", "on"},
                                                                          {"rootpassword", "B-root-secret"},
                                                                          {"mainip", "203.0.113.7"}}}}));
  const std::int64_t id = Server(15, "monthly", 5000, {{"product_id", product_}});
  const std::vector<std::pair<const char*, std::string>> readings{
      {"POST", "/vnc"},          {"POST", "/sync"},           {"GET", "/nat-acl"},
      {"GET", "/snapshots"},     {"GET", "/cron-snapshots"},  {"GET", "/tasks"},
      {"GET", "/monitor"},       {"GET", "/monitor/disk"},    {"GET", "/finance-firewall"},
  };
  for (const auto& [method, route] : readings) {
    const Reply r = Do(method, Path(id, route));
    EXPECT_EQ(r.status, 400) << method << " " << route << " " << r.body.dump();
    EXPECT_EQ(r.detail(), kPluginServerHasNoNode) << route;
  }
  const Reply detail = Do("GET", Path(id));
  ASSERT_EQ(detail.status, 200) << detail.body.dump();
  EXPECT_EQ(detail.body.dump().find("B-root-secret"), std::string::npos) << detail.body.dump();
  EXPECT_EQ(detail.body.dump().find("203.0.113.7"), std::string::npos) << detail.body.dump();
  EXPECT_TRUE(node_.Calls().empty()) << node_.Calls().size();
  EXPECT_TRUE(plugin_.Calls().empty());
}

// A plugin that declares the power and object actions is asked for them, with the object's id in
// the payload; the node stored beside it is never called.
class DeclaredActionTest : public UndeclaredActionTest {
 protected:
  testsupport::TestProvisionPlugin declaring_{
      root_, "full_cloud",
      OJson::parse(R"([{"key":"reboot"},{"key":"power-on"},{"key":"hard-shutdown"},{"key":"snapshot_restore"},
                       {"key":"snapshot_delete"},{"key":"nat_acl_delete"},{"key":"disk_detach"}])")};
};

TEST_F(DeclaredActionTest, ADeclaredActionGoesToThePluginWithTheObjectNamed) {
  declaring_.Reply("provision.manage", "*", {{"ok", true}, {"result", {{"message", "done"}}}});
  const std::int64_t product = Package(50.0, {{"api_type", "plugin"}, {"api_identifier", "full_cloud"}});
  const std::int64_t id = Server(15, "monthly", 5000, {{"product_id", product}});
  const std::vector<std::tuple<const char*, std::string, const char*, Json>> cases{
      {"POST", "/reboot", "reboot", Json::object()},
      {"POST", "/power-on", "power-on", Json::object()},
      {"POST", "/hard-shutdown", "hard-shutdown", Json::object()},
      {"POST", "/snapshots/3/restore", "snapshot_restore", Json{{"snapshot_id", 3}}},
      {"DELETE", "/snapshots/3", "snapshot_delete", Json{{"snapshot_id", 3}}},
      {"DELETE", "/nat-acl/5", "nat_acl_delete", Json{{"nat_acl_id", 5}}},
      {"DELETE", "/disks/7/detach", "disk_detach", Json{{"disk_id", 7}}},
  };
  for (const auto& [method, route, action, payload] : cases) {
    const std::size_t before = declaring_.Calls().size();
    const Reply r = Do(method, Path(id, route));
    EXPECT_EQ(r.status, 200) << route << " " << r.body.dump();
    ASSERT_EQ(declaring_.Calls().size(), before + 1) << route;
    const OJson params = declaring_.Calls().back()["params"];
    EXPECT_EQ(params["action"], action);
    EXPECT_EQ(Json::parse(params.value("action_payload", OJson::object()).dump()), payload) << route;
  }
  EXPECT_TRUE(node_.Calls().empty()) << node_.Calls().size();
}

// A declared action whose plugin broke off without an answer may have been carried out: the owner
// is told so (504), never a server error, and the step's row is kept for staff.
TEST_F(DeclaredActionTest, APluginThatBrokeOffIsAnsweredAsMaybeDelivered) {
  declaring_.SetFailing(true);
  const std::int64_t product = Package(50.0, {{"api_type", "plugin"}, {"api_identifier", "full_cloud"}});
  const std::int64_t id = Server(15, "monthly", 5000, {{"product_id", product}});
  const Reply r = Do("POST", Path(id, "/reboot"));
  EXPECT_EQ(r.status, 504) << r.body.dump();
  EXPECT_EQ(r.detail(), "指令可能已送达，插件未确认结果，请稍后查看实例状态，勿重复操作");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ? AND request_path = 'reboot'", {id}),
            1);
  EXPECT_TRUE(node_.Calls().empty());
}

// A call that cannot be built (its interface disabled, another plugin's, or holding a secret that
// does not decrypt) sends nothing: the owner hears the plugin is unusable (400, never a server
// error) and the step's row is failed and closed, not left to be settled.
TEST_F(DeclaredActionTest, ACallThatCannotBeBuiltIsRefusedAsNeverSent) {
  SetStoredSecretKey("replaced-key");
  const std::string foreign = EncryptStoredSecret("k1");
  SetStoredSecretKey("test-secret");
  const std::vector<std::pair<const char*, testsupport::Fields>> cases{
      {"disabled", {{"plugin_id", "full_cloud"}, {"enabled", false}}},
      {"another plugin's", {{"plugin_id", "bare_cloud"}, {"enabled", true}}},
      {"unreadable secret",
       {{"plugin_id", "full_cloud"}, {"enabled", true},
        {"config", Json{{"values", {{"api_key", foreign}}}, {"secret_keys", {"api_key"}}}.dump()}}},
  };
  for (const auto& [name, fields] : cases) {
    SCOPED_TRACE(name);
    testsupport::Fields row{{"name", std::string(name)}};
    row.insert(row.end(), fields.begin(), fields.end());
    const std::int64_t iface = InsertRow(pool(), "provision_interfaces", row);
    const std::int64_t product = Package(50.0, {{"api_type", "plugin"}, {"api_identifier", "full_cloud"},
                                                {"provision_interface_id", iface}});
    const std::int64_t id = Server(15, "monthly", 5000, {{"product_id", product}});
    const Reply r = Do("POST", Path(id, "/reboot"));
    EXPECT_EQ(r.status, 400) << r.body.dump();
    EXPECT_EQ(r.detail(), kPluginUnusable);
    const auto step = db::FindOne<UpstreamActionLog>(db::Handle(pool()), "WHERE instance_id = ?", {id});
    ASSERT_TRUE(step);
    EXPECT_EQ(step->Status, "failed");
    EXPECT_TRUE(step->CompletedAt);
  }
  EXPECT_TRUE(declaring_.Calls().empty());
  EXPECT_TRUE(node_.Calls().empty());
}

}  // namespace
}  // namespace orv::commerce::testing
