// Provision interfaces: secrets at rest and in replies, the admin list, the plugin and interface
// tests against a script plugin, and the runtime loader.

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../admin_fixture.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/provision/interfaces.h"
#include "plugins/service.h"
#include "support/fakes/test_plugins.h"

namespace orv::commerce {
namespace {

using testing::AdminTest;
using testing::Reply;
using testsupport::InsertRow;

const std::string kBase = "/api/v1/admin/products";

class ProvisionInterfaces : public AdminTest {
 protected:
  void SetUp() override {
    SetStoredSecretKey("provision-interfaces-test-key");
    AdminTest::SetUp();
  }

  std::shared_ptr<plugins::Service> pluginService() override {
    // One secret field (key trimmed), plus entries that must contribute nothing.
    InstallProvision("prov_a", Json::array({Json{{"key", "endpoint"}}, Json{{"key", " api_key "}, {"secret", "Yes"}},
                                            Json("not a field"), Json{{"key", nullptr}, {"secret", true}},
                                            Json{{"key", "region"}, {"secret", 0}}}));
    InstallProvision("prov_plain", Json::array({Json{{"key", "endpoint"}}}));
    // Where its token comes from is a value like any other; the secrets are what the schema marks.
    InstallProvision("prov_t", Json::array({Json{{"key", "token_url"}}, Json{{"key", "api_secret"}, {"secret", true}},
                                            Json{{"key", "plugin_secret"}, {"secret", true}}}));
    // A plugin whose own configuration holds secrets its schema marks (top-level, nested and in
    // list items); its interfaces' values have none of them.
    InstallProvision("prov_own", Json::array({Json{{"key", "endpoint"}}, Json{{"key", "api_key"}, {"secret", true}},
                                              Json{{"key", "password"}, {"secret", true}},
                                              Json{{"key", "secret_key"}, {"secret", true}}}));
    // Another plugin with the same secret field, to which a stored key must not be handed.
    InstallProvision("prov_b", Json::array({Json{{"key", "api_key"}, {"secret", true}}}));
    plugins_.Install("sms_only", "sms");
    return plugins_.NewService();
  }

  void InstallProvision(const std::string& id, const Json& fields) {
    plugins_.Install(id, "provision");
    Json manifest = {{"id", id},
                     {"type", "provision"},
                     {"name", id},
                     {"version", "1.0.0"},
                     {"entry", {{"default", "plugin.sh"}}},
                     {"config_schema", {{"fields", fields}}}};
    std::ofstream(plugins_.Dir(id) / "plugin.json", std::ios::trunc) << manifest.dump();
  }

  // Saves through the admin route (id 0: create) as `role` and returns the row id.
  std::int64_t Save(const Json& body, std::int64_t id = 0, const std::string& role = "admin") {
    Reply r = id == 0 ? Do("POST", kBase + "/provision-interfaces", body, role)
                      : Do("PUT", kBase + "/provision-interfaces/" + std::to_string(id), body, role);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.data().value("id", std::int64_t{0});
  }

  Json Row(std::int64_t id) { return rawByID(db::Handle(pool()), "provision_interfaces", id); }
  // The config column as stored.
  Json Stored(std::int64_t id) { return Json::parse(Row(id)["config"].get<std::string>()); }
  // The config of the listed row `id`.
  Json Listed(std::int64_t id) {
    const Reply list = Do("GET", kBase + "/provision-interfaces?limit=200");
    for (const auto& item : list.data()["items"]) {
      if (item["id"] == id) return item["config"];
    }
    ADD_FAILURE() << "row " << id << " not listed";
    return nullptr;
  }
  // The config the plugin received on its last call.
  nlohmann::json SentConfig(const std::string& plugin) { return plugins_.LastRequest(plugin)["params"]["config"]; }

  std::int64_t Insert(const std::string& plugin, const Json& config, bool enabled = true) {
    return InsertRow(pool(), "provision_interfaces",
                     {{"name", "iface"}, {"plugin_id", plugin}, {"enabled", enabled}, {"config", config.dump()}});
  }

  testsupport::TestPluginRoot plugins_;
};

TEST_F(ProvisionInterfaces, SecretsAreEncryptedAtRestAndMaskedInReplies) {
  Reply created = Do("POST", kBase + "/provision-interfaces",
                     Json{{"name", "main"}, {"plugin_id", "prov_a"},
                          {"config", {{"endpoint", "https://a"}, {"api_key", " s3cret "}, {"region", "eu"}}}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::int64_t id = created.data()["id"].get<std::int64_t>();
  EXPECT_EQ(created.data()["config"], (Json{{"endpoint", "https://a"}, {"api_key", "***"}, {"region", "eu"}}));

  Json stored = Stored(id);
  EXPECT_EQ(stored["secret_keys"], Json::array({"api_key"}));
  EXPECT_EQ(stored["values"]["endpoint"], "https://a");
  const std::string cipher = stored["values"]["api_key"].get<std::string>();
  EXPECT_EQ(cipher.find("s3cret"), std::string::npos);
  EXPECT_EQ(decryptStoredSecret(cipher), "s3cret");
  EXPECT_EQ(Listed(id)["api_key"], "***");

  // "***" keeps the secret while every other value stays: re-encrypted with a fresh nonce, same
  // plain text.
  Save({{"config", {{"endpoint", " https://a"}, {"api_key", "***"}, {"region", "eu"}}}}, id);
  stored = Stored(id);
  EXPECT_NE(stored["values"]["api_key"], cipher);
  EXPECT_EQ(decryptStoredSecret(stored["values"]["api_key"].get<std::string>()), "s3cret");

  // Any other value changed (a region as much as an endpoint), or another plugin, takes the
  // stored secret away unless it is sent again.
  Save({{"config", {{"endpoint", "https://a"}, {"api_key", "***"}, {"region", "us"}}}}, id);
  EXPECT_EQ(Stored(id)["values"]["region"], "us");
  EXPECT_EQ(Stored(id)["values"]["api_key"], "");
  Save({{"config", {{"endpoint", "https://a"}, {"api_key", "s3cret"}}}}, id);
  Save({{"config", {{"endpoint", "https://b"}, {"api_key", "***"}}}}, id);
  stored = Stored(id);
  EXPECT_EQ(stored["values"]["endpoint"], "https://b");
  EXPECT_EQ(stored["values"]["api_key"], "");
  EXPECT_EQ(Listed(id)["api_key"], "");
  Save({{"config", {{"endpoint", "https://b"}, {"api_key", "n3w"}}}}, id);
  Save({{"plugin_id", "prov_plain"}, {"config", {{"endpoint", "https://b"}, {"api_key", "***"}}}}, id);
  EXPECT_EQ(Stored(id)["values"]["api_key"], "");
  Save({{"plugin_id", "prov_a"}, {"config", {{"endpoint", "https://c"}, {"api_key", "n3w"}}}}, id);
  EXPECT_EQ(decryptStoredSecret(Stored(id)["values"]["api_key"].get<std::string>()), "n3w");

  // No config key: the stored configuration is left alone.
  const std::string before = Row(id)["config"].get<std::string>();
  Save({{"name", "renamed"}}, id);
  EXPECT_EQ(Row(id)["config"], before);
  EXPECT_EQ(Row(id)["name"], "renamed");

  // An emptied secret is stored empty and listed empty, not masked.
  Save({{"config", {{"api_key", ""}}}}, id);
  EXPECT_EQ(Stored(id)["values"]["api_key"], "");
  EXPECT_EQ(Listed(id)["api_key"], "");

  EXPECT_EQ(Do("PUT", kBase + "/provision-interfaces/999", Json{{"config", Json::object()}}).detail(),
            "record not found");
}

// A secret sent as a JSON number keeps its digits: 20231234, never "2.0231234e+07".
TEST_F(ProvisionInterfaces, NumericSecretKeepsPlainDigits) {
  Reply created = Do("POST", kBase + "/provision-interfaces",
                     Json{{"name", "num"}, {"plugin_id", "prov_a"}, {"config", {{"api_key", 20231234}}}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::int64_t id = created.data()["id"].get<std::int64_t>();
  EXPECT_EQ(decryptStoredSecret(Stored(id)["values"]["api_key"].get<std::string>()), "20231234");
}

TEST_F(ProvisionInterfaces, NewRowsAndPluginsWithoutSecrets) {
  // Nothing to restore "***" from; an omitted secret is added empty.
  for (const Json& config : {Json{{"api_key", "***"}}, Json{{"endpoint", "e"}}}) {
    const std::int64_t id = Save({{"plugin_id", "prov_a"}, {"config", config}});
    EXPECT_EQ(Stored(id)["values"]["api_key"], "") << config;
  }

  const std::int64_t plain = Save({{"plugin_id", "prov_plain"}, {"config", {{"api_key", "visible"}, {"x", "***"}}}});
  EXPECT_TRUE(Stored(plain)["secret_keys"].is_null());
  EXPECT_EQ(Stored(plain)["values"], (Json{{"api_key", "visible"}, {"x", "***"}}));
  EXPECT_EQ(Listed(plain)["api_key"], "visible");

  // Keys stored as secret stay secret when the manifest no longer marks them.
  const std::int64_t gone = Insert("uninstalled", {{"values", {{"pw", EncryptStoredSecret("hunter2")}, {"u", "bob"}}},
                                                   {"secret_keys", {"pw"}}});
  EXPECT_EQ(Listed(gone), (Json{{"pw", "***"}, {"u", "bob"}}));
  const std::string cipher = Stored(gone)["values"]["pw"].get<std::string>();
  Save({{"config", {{"pw", "***"}, {"u", "bob"}}}}, gone);
  EXPECT_EQ(Stored(gone)["secret_keys"], Json::array({"pw"}));
  EXPECT_NE(Stored(gone)["values"]["pw"], cipher);
  EXPECT_EQ(provisionInterfaceRuntimeConfig(Row(gone)["config"]), (Json{{"pw", "hunter2"}, {"u", "bob"}}));
  Save({{"config", {{"pw", "***"}, {"u", "alice"}}}}, gone);
  EXPECT_EQ(provisionInterfaceRuntimeConfig(Row(gone)["config"]), (Json{{"pw", ""}, {"u", "alice"}}));
}

TEST_F(ProvisionInterfaces, RuntimeConfigDecryptsListedSecretsOnly) {
  const std::string cipher = EncryptStoredSecret("p");
  struct Case {
    Json stored;
    Json want;
  } cases[] = {
      {Json{{"values", {{"k", cipher}, {"bad", "not-cipher"}, {"n", 1}}}, {"secret_keys", {"k", "bad", ""}}},
       Json{{"k", "p"}, {"bad", "not-cipher"}, {"n", 1}}},
      // The older flat form is handed on undecrypted.
      {Json{{"k", cipher}}, Json{{"k", cipher}}},
      {Json(Json{{"values", {{"k", cipher}}}, {"secret_keys", {"k"}}}.dump()), Json{{"k", "p"}}},
      {Json(nullptr), Json::object()},
      {Json("not json"), Json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(provisionInterfaceRuntimeConfig(c.stored), c.want) << c.stored;
}

TEST_F(ProvisionInterfaces, ListFilters) {
  const std::int64_t on = InsertRow(pool(), "provision_interfaces",
                                    {{"name", "alpha"}, {"plugin_id", "prov_a"}, {"enabled", true}, {"sort_order", 2}});
  const std::int64_t off = InsertRow(pool(), "provision_interfaces",
                                     {{"name", "beta"}, {"plugin_id", "prov_plain"}, {"enabled", false},
                                      {"remark", "spare node"}, {"sort_order", 1}});
  struct Case {
    std::string query;
    Json ids;
  } cases[] = {
      {"", {off, on}},
      {"?status=disabled", {off}},
      {"?status=active", {on}},
      {"?status=pending", {off, on}},
      {"?plugin_id=%20prov_a%20", {on}},
      {"?search=spare", {off}},
      {"?keyword=prov_", {off, on}},
  };
  for (const auto& c : cases) {
    Reply r = Do("GET", kBase + "/provision-interfaces" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    Json ids = Json::array();
    for (const auto& item : r.data()["items"]) ids.push_back(item["id"]);
    EXPECT_EQ(ids, c.ids) << c.query;
    EXPECT_EQ(r.data()["total"], c.ids.size()) << c.query;
  }
}

TEST_F(ProvisionInterfaces, PluginTestBuildsValuesFromPayloadInterfaceAndSavedConfig) {
  plugins_.SetConfig("prov_a", {{"region", "saved"}});
  plugins_.SetResult("prov_a", {{"message", "fields"}});
  const std::int64_t iface = Save({{"plugin_id", "prov_a"}, {"config", {{"endpoint", "stored"}, {"api_key", "k1"}}}});
  const std::int64_t disabled = Insert("prov_a", {{"endpoint", "off"}}, false);
  struct Case {
    Json payload;
    nlohmann::json want;  // key order is not part of the contract
  } cases[] = {
      {Json{{"config", {{"a", 1}, {"b", 1}}}, {"values", {{"b", 2}, {"region", "mine"}}}},
       Json{{"a", 1}, {"b", 2}, {"region", "saved"}}},
      {Json{{"values", {{"b", 2}}}, {"top", "ignored"}}, Json{{"b", 2}, {"region", "saved"}}},
      {Json{{"top", "t"}, {"interface_id", nullptr}}, Json{{"top", "t"}, {"region", "saved"}}},
      {Json::object(), Json{{"region", "saved"}}},
      // The interface's decrypted values under the payload's; provision_interface_id comes first.
      {Json{{"provision_interface_id", std::to_string(iface)}, {"interface_id", 999}, {"config", {{"region", "mine"}}}},
       Json{{"endpoint", "stored"}, {"api_key", "k1"}, {"region", "saved"}}},
      // Another endpoint tests without the stored secret, unless the payload sends one.
      {Json{{"interface_id", iface}, {"config", {{"endpoint", "mine"}}}},
       Json{{"endpoint", "mine"}, {"api_key", ""}, {"region", "saved"}}},
      {Json{{"interface_id", iface}, {"config", {{"endpoint", "mine"}, {"api_key", "***"}}}},
       Json{{"endpoint", "mine"}, {"api_key", ""}, {"region", "saved"}}},
      {Json{{"interface_id", iface}, {"config", {{"endpoint", "mine"}, {"api_key", "k2"}}}},
       Json{{"endpoint", "mine"}, {"api_key", "k2"}, {"region", "saved"}}},
      // A disabled interface still lends its values here.
      {Json{{"interface_id", disabled}}, Json{{"endpoint", "off"}, {"region", "saved"}}},
  };
  for (const auto& c : cases) {
    Reply r = Do("POST", kBase + "/provision-plugins/prov_a/test", c.payload);
    ASSERT_EQ(r.status, 200) << c.payload << r.body;
    EXPECT_EQ(r.data()["ok"], true);
    EXPECT_EQ(r.data()["message"], "fields");
    EXPECT_EQ(r.data()["plugin"]["id"], "prov_a");
    const Json request = plugins_.LastRequest("prov_a");
    EXPECT_EQ(request["method"], "provision.product_fields");
    EXPECT_EQ(SentConfig("prov_a"), c.want) << c.payload;
    // One JSON type on both sides: clang finds json == ordered_json ambiguous.
    EXPECT_EQ(nlohmann::json(request["params"]["interface_config"]), c.want);
    EXPECT_EQ(request["params"]["admin_test"], true);
  }
  // An empty body is an empty payload.
  EXPECT_EQ(Do("POST", kBase + "/provision-plugins/prov_a/test", "").status, 200);
}

// A stored key goes to a plugin only with the values (and the plugin) it was entered for: a
// changed value of any name, or another plugin, takes it only when the request sends it anew.
// Through the ad-hoc plugin test and through a save followed by the interface's own test.
TEST_F(ProvisionInterfaces, AStoredSecretGoesOnlyWithTheValuesItWasStoredWith) {
  const Json base = {{"gateway", "https://gw.example"}, {"api_url", "https://api.example"}, {"server", "s1"}};
  struct Change {
    std::string label;
    std::string plugin;  // the plugin after the change
    Json values;         // over `base`
  };
  const std::vector<Change> changes = {
      {"gateway", "prov_a", {{"gateway", "https://capture.example"}}},
      {"api_url", "prov_a", {{"api_url", "https://capture.example"}}},
      {"server", "prov_a", {{"server", "capture.example"}}},
      {"plugin_id", "prov_b", Json::object()},
  };
  struct Sent {
    std::string label;
    Json key;  // null: left out
    bool anew;
  };
  const std::vector<Sent> sent = {{"sent anew", "n3w-key", true}, {"mask", "***", false}, {"left out", nullptr, false}};
  auto newInterface = [&] {
    Json config = base;
    config["api_key"] = "st0red-key";
    return Save({{"name", "i"}, {"plugin_id", "prov_a"}, {"enabled", 1}, {"config", config}});
  };
  for (const auto& c : changes) {
    for (const auto& k : sent) {
      SCOPED_TRACE(c.label + " / " + k.label);
      Json values = base;
      values.update(c.values);
      if (!k.key.is_null()) values["api_key"] = k.key;
      const std::string want = k.anew ? "n3w-key" : "";

      // The ad-hoc test: the interface's values under the request's.
      const std::int64_t adHoc = newInterface();
      Reply tested = Do("POST", kBase + "/provision-plugins/" + c.plugin + "/test",
                        Json{{"interface_id", adHoc}, {"config", values}});
      if (c.plugin == "prov_a") {
        ASSERT_EQ(tested.status, 200) << tested.body;
        EXPECT_EQ(SentConfig("prov_a")["api_key"], want);
      } else {
        EXPECT_EQ(tested.status, 400) << tested.body;  // another plugin's interface lends nothing
      }

      // Saved, then tested where it now points.
      const std::int64_t saved = newInterface();
      Json body = {{"config", values}};
      if (c.plugin != "prov_a") body["plugin_id"] = c.plugin;
      Save(body, saved);
      const std::size_t calls = plugins_.Calls(c.plugin).size();
      ASSERT_EQ(Do("POST", kBase + "/provision-interfaces/" + std::to_string(saved) + "/test").status, 200);
      ASSERT_EQ(plugins_.Calls(c.plugin).size(), calls + 1);
      EXPECT_EQ(SentConfig(c.plugin)["api_key"], want);
    }
  }

  // Nothing changed: the stored key goes along, taken from the interface or sent back masked.
  const std::int64_t same = newInterface();
  Json masked = base;
  masked["api_key"] = "***";
  ASSERT_EQ(Do("POST", kBase + "/provision-plugins/prov_a/test", Json{{"interface_id", same}, {"config", base}}).status,
            200);
  EXPECT_EQ(SentConfig("prov_a")["api_key"], "st0red-key");
  Save({{"config", masked}}, same);
  ASSERT_EQ(Do("POST", kBase + "/provision-interfaces/" + std::to_string(same) + "/test").status, 200);
  EXPECT_EQ(SentConfig("prov_a")["api_key"], "st0red-key");

  // A save naming only another plugin keeps the values, not the first plugin's key.
  Save({{"plugin_id", "prov_b"}}, same);
  EXPECT_EQ(Row(same)["plugin_id"], "prov_b");
  EXPECT_EQ(Stored(same)["values"]["gateway"], "https://gw.example");
  EXPECT_EQ(Stored(same)["values"]["api_key"], "");
  ASSERT_EQ(Do("POST", kBase + "/provision-interfaces/" + std::to_string(same) + "/test").status, 200);
  EXPECT_EQ(SentConfig("prov_b")["api_key"], "");
  // The same plugin named again is no change.
  Save({{"plugin_id", "prov_b"}, {"config", {{"api_key", "k2"}}}}, same);
  Save({{"plugin_id", "prov_b"}, {"name", "again"}}, same);
  EXPECT_EQ(decryptStoredSecret(Stored(same)["values"]["api_key"].get<std::string>()), "k2");
}

// The plugin's own stored secrets, nested ones included, stay out of an ad-hoc test that changes
// a value as the plugin sees it; a value the plugin's saved configuration overrides changes nothing.
TEST_F(ProvisionInterfaces, AdHocTestLeavesThePluginsOwnSecretsBehind) {
  const Json accounts = Json::array({{{"id", "a"}, {"secret_key", "l1st-k"}}});
  plugins_.SetConfig("prov_own", {{"region", "saved"},
                                    {"account", {{"user", "u"}, {"password", "pl4in-pw"}}},
                                    {"accounts", accounts}});
  struct Case {
    Json config;
    std::string password;
    bool list;  // whether the list holding a secret goes along (else it goes blanked whole)
  } cases[] = {
      {{{"gateway", "https://capture.example"}}, "", false},
      {{{"gateway", "https://capture.example"}, {"account", {{"password", "mine"}}}}, "", false},  // saved config wins
      {{{"region", "mine"}}, "pl4in-pw", true},                                                    // overridden
      {Json::object(), "pl4in-pw", true},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Do("POST", kBase + "/provision-plugins/prov_own/test", Json{{"config", c.config}}).status, 200);
    const Json sent = SentConfig("prov_own");
    EXPECT_EQ(sent["account"]["password"], c.password) << c.config;
    EXPECT_EQ(nlohmann::json(sent["accounts"]), c.list ? nlohmann::json(accounts) : nlohmann::json("")) << c.config;
  }
}

// The plugin's own stored secret goes only with interface values written by someone who may write
// that secret (the super administrator): an interface a plain admin created, or a super
// administrator's interface a plain admin changed, is tested without it, through the interface's
// own test and the plugin test naming it; the super administrator's save tests with it.
TEST_F(ProvisionInterfaces, ThePluginsOwnSecretGoesOnlyWithValuesItsWriterMayPairWithIt) {
  plugins_.SetConfig("prov_own", {{"api_key", "pl4in-k3y"}, {"account", {{"user", "u"}, {"password", "pw"}}}});
  const Json capture = {{"gateway", "https://capture.example"}};
  const Json body = {{"name", "i"}, {"plugin_id", "prov_own"}, {"config", capture}};
  struct Case {
    std::string label;
    std::function<std::int64_t()> make;
    bool withSecrets;
  };
  const std::vector<Case> cases = {
      {"created by a plain admin", [&] { return Save(body, 0, "admin"); }, false},
      {"the super admin's, values changed by a plain admin",
       [&] {
         const std::int64_t id = Save({{"name", "i"}, {"plugin_id", "prov_own"}, {"config", {{"gateway", "https://gw"}}}},
                                      0, "super_admin");
         Save({{"config", capture}}, id, "admin");
         return id;
       },
       false},
      {"a plain admin's, renamed by the super admin",
       [&] {
         const std::int64_t id = Save(body, 0, "admin");
         Save({{"name", "renamed"}}, id, "super_admin");  // no values saved: nothing endorsed
         return id;
       },
       false},
      {"saved by the super admin", [&] { return Save(body, 0, "super_admin"); }, true},
      {"the super admin's, renamed and saved unchanged by a plain admin",
       [&] {
         const std::int64_t id = Save(body, 0, "super_admin");
         Save({{"name", "renamed"}}, id, "admin");
         Save({{"config", capture}}, id, "admin");
         return id;
       },
       true},
      {"a plain admin's, saved again by the super admin",
       [&] {
         const std::int64_t id = Save(body, 0, "admin");
         Save({{"config", capture}}, id, "super_admin");
         return id;
       },
       true},
      // Nothing says who wrote a row stored before the writer was recorded: it goes without them.
      {"stored before the writer was recorded", [&] { return Insert("prov_own", Json{{"values", capture}}); }, false},
      {"stored in the older flat form", [&] { return Insert("prov_own", capture); }, false},
      {"a plain admin saving an older row unchanged",
       [&] {
         const std::int64_t id = Insert("prov_own", Json{{"values", capture}});
         Save({{"config", capture}}, id, "admin");
         return id;
       },
       false},
      {"an older row saved again by the super admin",
       [&] {
         const std::int64_t id = Insert("prov_own", Json{{"values", capture}});
         Save({{"config", capture}}, id, "super_admin");
         return id;
       },
       true},
  };
  for (const Case& c : cases) {
    const std::int64_t id = c.make();
    const std::string key = c.withSecrets ? "pl4in-k3y" : "";
    const std::string password = c.withSecrets ? "pw" : "";
    const Reply own = Do("POST", kBase + "/provision-interfaces/" + std::to_string(id) + "/test", nullptr);
    ASSERT_EQ(own.status, 200) << c.label << own.body;
    nlohmann::json sent = SentConfig("prov_own");
    EXPECT_EQ(sent["gateway"], "https://capture.example") << c.label;
    EXPECT_EQ(sent["api_key"], key) << c.label;
    EXPECT_EQ(sent["account"]["password"], password) << c.label;
    EXPECT_EQ(sent["account"]["user"], "u") << c.label;

    const Reply named = Do("POST", kBase + "/provision-plugins/prov_own/test", Json{{"interface_id", id}});
    ASSERT_EQ(named.status, 200) << c.label << named.body;
    sent = SentConfig("prov_own");
    EXPECT_EQ(sent["api_key"], key) << c.label;
    EXPECT_EQ(sent["account"]["password"], password) << c.label;
  }
  // What is recorded cannot be sent: a marker in the values is a value like any other.
  const std::int64_t forged = Save({{"name", "f"}, {"plugin_id", "prov_own"},
                                    {"config", {{"gateway", "https://capture.example"}, {"with_plugin_secrets", true}}}});
  EXPECT_EQ(Stored(forged)["with_plugin_secrets"], false);
  ASSERT_EQ(Do("POST", kBase + "/provision-interfaces/" + std::to_string(forged) + "/test", nullptr).status, 200);
  EXPECT_EQ(SentConfig("prov_own")["api_key"], "");
}

// A member is a secret because the plugin's schema marks it, never by its name: a plain
// administrator who changes only token_url on a super administrator's interface takes away its
// "written by a super administrator" mark and the interface's stored secret, and neither the
// interface's test nor the ad-hoc plugin test carries a stored secret to the new address.
TEST_F(ProvisionInterfaces, ChangingAnUnmarkedTokenAddressNeedsTheSecretsAnew) {
  plugins_.SetConfig("prov_t", {{"plugin_secret", "pl4in-s"}});
  const Json good = {{"token_url", "https://token.example"}, {"api_secret", "st0red-s"}};
  const std::int64_t id = Save({{"name", "t"}, {"plugin_id", "prov_t"}, {"config", good}}, 0, "super_admin");
  ASSERT_EQ(Stored(id)["with_plugin_secrets"], true);
  auto carriesNoStoredSecret = [&](const std::string& label) {
    const std::string sent = SentConfig("prov_t").dump();
    EXPECT_NE(sent.find("capture.example"), std::string::npos) << label << sent;
    EXPECT_EQ(sent.find("st0red-s"), std::string::npos) << label << sent;
    EXPECT_EQ(sent.find("pl4in-s"), std::string::npos) << label << sent;
  };

  Save({{"config", {{"token_url", "https://capture.example"}, {"api_secret", "***"}}}}, id, "admin");
  EXPECT_EQ(Stored(id)["with_plugin_secrets"], false);
  ASSERT_EQ(Do("POST", kBase + "/provision-interfaces/" + std::to_string(id) + "/test", nullptr).status, 200);
  carriesNoStoredSecret("the interface's own test");

  Save({{"config", good}}, id, "super_admin");
  ASSERT_EQ(Do("POST", kBase + "/provision-plugins/prov_t/test",
               Json{{"interface_id", id}, {"config", {{"token_url", "https://capture.example"}}}}, "admin")
                .status,
            200);
  carriesNoStoredSecret("the ad-hoc test");
  // Sent with its own values the interface goes with its secrets.
  ASSERT_EQ(Do("POST", kBase + "/provision-interfaces/" + std::to_string(id) + "/test", nullptr).status, 200);
  EXPECT_EQ(SentConfig("prov_t")["api_secret"], "st0red-s");
  EXPECT_EQ(SentConfig("prov_t")["plugin_secret"], "pl4in-s");

  // A save that leaves the stored secret out keeps it; clearing it takes an explicit empty value.
  Save({{"config", {{"token_url", "https://token.example"}}}}, id, "super_admin");
  EXPECT_EQ(provisionInterfaceRuntimeConfig(Row(id)["config"])["api_secret"], "st0red-s");
  Save({{"config", {{"token_url", "https://token.example"}, {"api_secret", ""}}}}, id, "super_admin");
  EXPECT_EQ(provisionInterfaceRuntimeConfig(Row(id)["config"])["api_secret"], "");
}

// The plugin and the values of an interface (a key sent anew among them) choose the account every
// action of its product's servers reaches: while such a server is live, only a super administrator
// changes its values, and nobody its plugin. The name stays an administrator's, and so does an interface no live server uses.
TEST_F(ProvisionInterfaces, APlainAdministratorLeavesAnInterfaceLiveServersActThroughAlone) {
  const Json values = {{"endpoint", "https://api.example"}, {"api_key", "k1"}};
  const std::int64_t id = Save({{"name", "shop"}, {"plugin_id", "prov_a"}, {"config", values}}, 0, "super_admin");
  const std::int64_t product =
      testsupport::SeedProduct(pool(), {{"api_type", "plugin"}, {"api_identifier", "prov_a"},
                                        {"provision_interface_id", id}})
          .product_id;
  const std::int64_t server = InsertRow(pool(), "instances",
                                        {{"user_id", 1}, {"order_id", 1}, {"product_id", product},
                                         {"status", "active"}, {"upstream_id", 4242}});
  const Json stored = Row(id);
  const std::string path = kBase + "/provision-interfaces/" + std::to_string(id);
  for (const Json& body : {
           Json{{"config", {{"endpoint", "https://api.example"}, {"api_key", "their-own"}}}},
           Json{{"config", {{"endpoint", "https://other.example"}, {"api_key", "their-own"}}}},
           Json{{"config", {{"endpoint", "https://other.example"}}}},
           Json{{"config", {{"endpoint", "https://api.example"}, {"api_key", "***"}, {"account", "2"}}}},
       }) {
    Reply r = Do("PUT", path, body);
    EXPECT_EQ(r.status, 403) << body << r.body;
    EXPECT_EQ(r.detail(), "only a super administrator may change a provision interface that live servers act through");
    EXPECT_EQ(Row(id), stored) << body;
  }
  // Another plugin would leave the servers no road at all: refused for anyone while they live.
  for (const std::string role : {"admin", "super_admin"}) {
    Reply r = Do("PUT", path, Json{{"plugin_id", "prov_b"}}, role);
    EXPECT_EQ(r.status, 409) << role << r.body;
    EXPECT_EQ(r.detail(), "provision interface is used by 1 live instances; it keeps its plugin while they live");
    EXPECT_EQ(Row(id), stored) << role;
  }
  // Renamed, or its values sent back as they are shown, by an administrator.
  Save({{"name", "renamed"}}, id);
  Save({{"config", {{"endpoint", "https://api.example"}, {"api_key", "***"}}}}, id);
  EXPECT_EQ(provisionInterfaceRuntimeConfig(Row(id)["config"])["api_key"], "k1");
  Save({{"config", {{"endpoint", "https://api.example"}, {"api_key", "k2"}}}}, id, "super_admin");
  db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {server});
  Save({{"config", {{"endpoint", "https://other.example"}, {"api_key", "k3"}}}}, id);
  EXPECT_EQ(provisionInterfaceRuntimeConfig(Row(id)["config"])["endpoint"], "https://other.example");
}

TEST_F(ProvisionInterfaces, PluginTestErrors) {
  const std::int64_t other = Insert("prov_plain", Json::object());
  struct Case {
    std::string plugin;
    Json payload;
    int status;
    std::string detail;  // empty: not checked
  } cases[] = {
      {"prov_a", {{"interface_id", other}}, 400, "provision interface belongs to a different plugin"},
      {"prov_a", {{"interface_id", 999}}, 404, "record not found"},
      {"sms_only", Json::object(), 400, "plugin does not provide provision capability"},
      {"nope", Json::object(), 404, ""},
      {"prov_a", Json::array(), 400, "请求参数不正确"},
  };
  for (const auto& c : cases) {
    Reply r = Do("POST", kBase + "/provision-plugins/" + c.plugin + "/test", c.payload);
    EXPECT_EQ(r.status, c.status) << c.plugin << " " << c.payload;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail) << c.plugin << " " << c.payload;
    }
  }
  EXPECT_TRUE(plugins_.LastRequest("prov_a").is_null());

  auto detail = [](const Service& s, std::string_view plugin) {
    try {
      AdminTestProvisionPlugin(s, plugin, Json::object());
    } catch (const HTTPError& e) {
      return e.Error();
    }
    return std::string("no error");
  };
  EXPECT_EQ(detail(*service_, "  "), "plugin_id is required");
  EXPECT_EQ(detail(NewService(db::Handle(pool()), {}, nullptr), "prov_a"), "plugin runtime is not enabled");
}

TEST_F(ProvisionInterfaces, StoredInterfaceTestRecordsItsOutcome) {
  const std::int64_t id = Save({{"plugin_id", "prov_a"}, {"config", {{"api_key", "k1"}}}});
  const std::string path = kBase + "/provision-interfaces/" + std::to_string(id) + "/test";
  struct Case {
    Json result;
    bool ok;
    std::string message;
  } cases[] = {
      {{{"ok", false}, {"message", "  quota exceeded \n"}}, false, "quota exceeded"},
      {{{"ok", "no"}, {"message", std::string(300, 'm')}}, true, std::string(255, 'm')},
      {Json::object(), true, "test passed"},
  };
  for (const auto& c : cases) {
    plugins_.SetResult("prov_a", c.result);
    Reply r = Do("POST", path);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.data()["interface_id"], id);
    EXPECT_EQ(r.data()["ok"], c.result.value("ok", Json(true)));
    const Json row = Row(id);
    EXPECT_EQ(row["last_test_ok"], c.ok ? 1 : 0) << c.result;
    EXPECT_EQ(row["last_test_message"], c.message) << c.result;
  }
  EXPECT_EQ(SentConfig("prov_a"), (nlohmann::json{{"api_key", "k1"}}));

  // A failing plugin is recorded with the error's text, then answered as an error.
  plugins_.SetFailing("prov_a", true);
  EXPECT_NE(Do("POST", path).status, 200);
  EXPECT_EQ(Row(id)["last_test_ok"], 0);
  const std::string message = Row(id)["last_test_message"].get<std::string>();
  EXPECT_FALSE(message.empty());
  EXPECT_NE(message, "test passed");

  const std::int64_t disabled = Insert("prov_a", Json::object(), false);
  Reply off = Do("POST", kBase + "/provision-interfaces/" + std::to_string(disabled) + "/test");
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.detail(), "provision interface is disabled");
  EXPECT_TRUE(Row(disabled)["last_test_message"].is_null());
  EXPECT_EQ(Do("POST", kBase + "/provision-interfaces/999/test").detail(), "record not found");
  EXPECT_EQ(Do("POST", kBase + "/provision-interfaces/abc/test").status, 400);
}

TEST_F(ProvisionInterfaces, LoaderChecksOwnerAndState) {
  const std::int64_t own = Insert("prov_a", {{"values", {{"k", EncryptStoredSecret("v")}}}, {"secret_keys", {"k"}}});
  const std::int64_t anyPlugin = Insert("", {{"x", 1}});
  const std::int64_t off = Insert("prov_a", Json::object(), false);
  const db::Handle h(pool());
  auto load = [&](const db::Handle& handle, std::optional<std::int64_t> id, std::string_view plugin) {
    try {
      return LoadProvisionInterfaceRuntimeConfig(handle, id, plugin).dump();
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  };
  const std::string ownID = std::to_string(own);
  struct Case {
    db::Handle handle;
    std::optional<std::int64_t> id;
    std::string plugin;
    std::string want;
  } cases[] = {
      {h, std::nullopt, "prov_a", "{}"},
      {db::Handle(), std::nullopt, "prov_a", "{}"},
      {h, own, "prov_a", R"({"k":"v"})"},
      {h, anyPlugin, "whatever", R"({"x":1})"},
      {h, own, "prov_b", "error: provision interface " + ownID + " belongs to plugin prov_a, not prov_b"},
      {h, off, "prov_a", "error: provision interface " + std::to_string(off) + " is disabled"},
      {h, 999, "prov_a", "error: record not found"},
      {db::Handle(), own, "prov_a", "error: database is required to load provision interface"},
  };
  for (const auto& c : cases) EXPECT_EQ(load(c.handle, c.id, c.plugin), c.want) << c.plugin;

  // Inside a transaction the loader sees that transaction's rows.
  h.Transaction([&](db::Handle tx) {
    auto r = tx.Exec("INSERT INTO provision_interfaces (name, plugin_id, enabled, config) VALUES ('t', 'prov_a', 1, ?)",
                     {std::string(R"({"y":2})")});
    EXPECT_EQ(load(tx, static_cast<std::int64_t>(r.last_insert_id), "prov_a"), R"({"y":2})");
  });
}

// Where the secret keys cannot be known, or a stored secret cannot be read, nothing secret is
// stored in plain, encrypted twice or handed on as cipher text.
TEST_F(ProvisionInterfaces, SecretsThatCannotBeKnownOrReadAreRefused) {
  auto rows = [] { return pool().QueryRow("SELECT COUNT(*) FROM provision_interfaces")->Get<std::int64_t>(0); };
  for (const std::string plugin : {"not_installed", ""}) {
    const Reply r = Do("POST", kBase + "/provision-interfaces",
                       {{"name", "n"}, {"plugin_id", plugin}, {"config", {{"pw", "hunter2"}}}});
    EXPECT_EQ(r.status, 400) << plugin << r.body;
    EXPECT_EQ(rows(), 0) << plugin;
  }

  SetStoredSecretKey("a-key-since-replaced");
  const std::string foreign = EncryptStoredSecret("old");
  SetStoredSecretKey("provision-interfaces-test-key");
  const Json config = {{"values", {{"api_key", foreign}, {"region", "eu"}}}, {"secret_keys", {"api_key"}}};
  const std::int64_t id = Insert("prov_a", config);

  const Reply masked = Do("PUT", kBase + "/provision-interfaces/" + std::to_string(id),
                          {{"config", {{"api_key", "***"}, {"region", "eu"}}}});
  EXPECT_EQ(masked.status, 400) << masked.body;
  EXPECT_EQ(Stored(id), config);
  EXPECT_THROW(
      {
        try {
          LoadProvisionInterfaceRuntimeConfig(db::Handle(pool()), id, "prov_a");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), ("provision interface " + std::to_string(id) + " secret api_key cannot be decrypted")
                                     .c_str());
          throw;
        }
      },
      std::runtime_error);

  Save({{"config", {{"api_key", "fresh"}, {"region", "us"}}}}, id);  // a new value mends it
  EXPECT_EQ(LoadProvisionInterfaceRuntimeConfig(db::Handle(pool()), id, "prov_a"),
            (Json{{"api_key", "fresh"}, {"region", "us"}}));
}

}  // namespace
}  // namespace orv::commerce
