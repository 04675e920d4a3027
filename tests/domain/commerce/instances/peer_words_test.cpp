// What a plugin or a node writes back is cleared of the secrets the shop holds for it before it is
// stored, logged or shown: a provider's error that quotes its request URL (with the shop's key in
// it) reaches no customer answer, no customer view, no row and no log line, on any road.
#include "domain/commerce/provision/interfaces.h"
#include "paid_changes_fixture.h"
#include "support/fakes/test_provision_plugin.h"

namespace orv::commerce::testing {
namespace {

using OJson = nlohmann::ordered_json;

// The shop's key at the provider (the plugin's stored secret) and the provision interface's own
// secret: the plugin quotes both, plain and URL-encoded, in every refusal.
constexpr const char* kPluginKey = "K3y/of+the-shop";
constexpr const char* kPluginKeyEncoded = "K3y%2Fof%2Bthe-shop";
constexpr const char* kInterfaceKey = "iface-s3cret-77";

class PeerWordsTest : public PaidChangesTest {
 protected:
  std::shared_ptr<plugins::Service> pluginService() override { return root_.NewService(); }
  void SetUp() override {
    PaidChangesTest::SetUp();
    root_.SetConfig("talky_cloud", {{"api_key", kPluginKey}, {"region", "cn-east"}});
    const std::string quoted = std::string("HTTP 401 for https://api.example/v1/act?key=") + kPluginKeyEncoded +
                               "&sub=" + kInterfaceKey + " (" + kPluginKey + ")";
    plugin_.Reply("provision.manage", "*",
                  {{"ok", false}, {"message", quoted}, {"result", {{"msg", quoted}, {"detail", {{"url", quoted}}}}}});
    const Json iface = AdminSaveProvisionInterface(
        *service_, "super_admin", 0,
        Json{{"name", "account"}, {"plugin_id", "talky_cloud"}, {"config", {{"api_key", kInterfaceKey}}}});
    product_ = Package(50.0, {{"api_type", "plugin"}, {"api_identifier", "talky_cloud"},
                              {"provision_interface_id", iface["id"].get<std::int64_t>()}});
  }

  // Whether the text holds either secret in any of its forms.
  static bool Quotes(const std::string& text) {
    for (const char* secret : {kPluginKey, kPluginKeyEncoded, kInterfaceKey}) {
      if (text.find(secret) != std::string::npos) return true;
    }
    return false;
  }
  // Everything the shop stored of the instance and its steps, as text.
  static std::string Stored(std::int64_t id) {
    std::string all;
    for (const db::Row& row :
         db::Handle(pool()).Query("SELECT CONCAT_WS('|', error_message, response_payload, task_payload, remark) "
                                  "FROM upstream_action_logs WHERE instance_id = ?",
                                  {id})) {
      all += row.GetOpt<std::string>(0).value_or("");
    }
    const Instance inst = Load(id);
    return all + inst.ProvisionLog.value_or("") + std::string(inst.UpstreamPayload.bytes());
  }

  testsupport::TestPluginRoot root_;
  testsupport::TestProvisionPlugin plugin_{root_, "talky_cloud",
                                           OJson::parse(R"([{"key":"reboot"},{"key":"renew"},{"key":"terminate"}])")};
  std::int64_t product_ = 0;
};

// The owner's action, the owner's renewal and the owner's refund (its release) are refused by the
// plugin with its secrets quoted: the owner's answers and views, the rows, the instance and the
// log hold none of them.
TEST_F(PeerWordsTest, APluginsRefusalReachesNoOneWithTheShopsSecrets) {
  const std::int64_t id = SoldServer(product_, Json::object(), 5000);
  const std::vector<std::tuple<const char*, std::string, Json>> roads{
      {"POST", "/reboot", nullptr},
      {"POST", "/renew", Json{{"cycles", 1}}},
  };
  const auto ask = [&](const char* method, const std::string& route, const Json& body) {
    const Reply r = body.is_null() ? Do(method, Path(id, route)) : Do(method, Path(id, route), body);
    EXPECT_FALSE(Quotes(r.body.dump())) << method << " " << route << " " << r.body.dump();
    return r;
  };
  for (const auto& [method, route, body] : roads) ask(method, route, body);
  SyncPendingUpstreamActions(*service_, 100);
  for (const std::string view : {"", "/actions"}) EXPECT_EQ(ask("GET", view, nullptr).status, 200) << view;
  // The refund last: its release refused, the server is the owner's no more.
  ask("DELETE", "", nullptr);
  SyncPendingUpstreamActions(*service_, 100);
  std::vector<std::string> actions;
  for (const auto& call : plugin_.Calls()) actions.push_back(call["params"].value("action", ""));
  EXPECT_EQ(actions, (std::vector<std::string>{"reboot", "renew", "terminate"}));
  EXPECT_FALSE(Quotes(Stored(id))) << Stored(id);
  EXPECT_FALSE(Quotes(log_.str())) << log_.str();
  // What the plugin said is still there for staff, cleared.
  EXPECT_NE(Stored(id).find("HTTP 401 for https://api.example/v1/act?key=***"), std::string::npos) << Stored(id);
}

// A node's reply that echoes the shop's password for it is cleared of it before the step's row
// keeps it or the owner reads it.
TEST_F(PeerWordsTest, ANodesReplyIsClearedOfTheShopsPassword) {
  const std::int64_t node = InsertRow(pool(), "cloud_servers",
                                      {{"name", "node"}, {"server_type", "dcim_cloud"}, {"account_type", ""},
                                       {"hostname", "127.0.0.1"}, {"port", static_cast<std::int64_t>(node_.port())},
                                       {"username", "shop"}, {"password_encrypted", EncryptStoredSecret("n0de/pa55")}});
  node_.Script("POST", "/clouds/12/reboot",
               testsupport::JsonReply(400, {{"msg", "login n0de/pa55 refused for shop (n0de%2Fpa55, n0de%2fpa55)"}}));
  const std::int64_t id = Server(15, "monthly", 5000, {{"cloud_server_id", node}});
  const Reply r = Do("POST", Path(id, "/reboot"));
  EXPECT_EQ(r.status, 400) << r.body.dump();
  EXPECT_EQ(r.body.dump().find("n0de"), std::string::npos) << r.body.dump();
  const std::string stored = Stored(id);
  EXPECT_EQ(stored.find("n0de"), std::string::npos) << stored;
  EXPECT_NE(stored.find("login *** refused for shop"), std::string::npos) << stored;
}

}  // namespace
}  // namespace orv::commerce::testing
