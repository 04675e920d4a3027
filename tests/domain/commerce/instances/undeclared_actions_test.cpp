// A plugin server's action that its plugin does not declare is refused before anything is quoted,
// charged or sent: the server is the plugin's provider's, so the node path must never carry it.
#include "paid_changes_fixture.h"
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

TEST_F(UndeclaredActionTest, AnUndeclaredActionIsRefusedBeforeAnythingIsChargedOrSent) {
  const std::int64_t id = Server(15, "monthly", 5000, {{"product_id", product_}, {"cloud_server_id", nullptr}});
  struct Case {
    const char* method;
    std::string route;
    Json body;
    const char* action;
  };
  const std::vector<Case> cases{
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
  const std::int64_t balance = Balance();
  for (const Case& c : cases) {
    const Reply r = c.body.is_null() ? Do(c.method, Path(id, c.route)) : Do(c.method, Path(id, c.route), c.body);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.route << " " << r.body.dump();
    EXPECT_EQ(r.detail(), std::string("provision plugin does not support action: ") + c.action) << c.route;
  }
  EXPECT_EQ(Balance(), balance);
  EXPECT_TRUE(Orders().empty());
  EXPECT_TRUE(plugin_.Calls().empty());
  EXPECT_TRUE(node_.Calls().empty());
}

}  // namespace
}  // namespace orv::commerce::testing
