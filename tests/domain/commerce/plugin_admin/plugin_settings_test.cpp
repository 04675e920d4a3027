// Plugin selection, effective configuration and the plugin administration rows of the settings
// tree, against MariaDB and test plugins in a temporary plugin root.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../../plugins/zip_builder.h"
#include "domain/commerce/admin/settings_routes.h"
#include "domain/commerce/core/secret_settings.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/plugin_admin/plugin_config.h"
#include "domain/commerce/plugin_admin/plugin_routes.h"
#include "domain/commerce/plugin_admin/selection.h"
#include "domain/commerce/wallet/recharge.h"
#include "plugins/admin_routes.h"
#include "settings/switch_value.h"
#include "support/concurrent.h"
#include "plugin_admin_fixture.h"

namespace orv::commerce::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kSigningSecret[] = "plugin-settings-test-signing-secret";
constexpr char kBase[] = "/api/v1/admin/settings/notification-plugins";

plugins::Manifest manifestOf(const std::string& id, const std::string& type, std::vector<std::string> caps = {}) {
  plugins::Manifest m;
  m.ID = id;
  m.Type = type;
  m.Capabilities = std::move(caps);
  m.Enabled = true;
  return m;
}

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- pure rules ----

TEST(PluginSelectionRules, TypeWordsProvidersListsAndSwitches) {
  for (const auto& [word, capability] : std::vector<std::pair<std::string, std::string>>{
           {" Pay ", "payment"}, {"payment", "payment"}, {"SMS", "sms"}, {"oauth", "auth"}, {"login", "auth"},
           {"email", "email"}, {"mail", ""}, {"identity", "verification"}, {"verify", "verification"},
           {"provider", "provision"}, {"product", "provision"}, {"", ""}}) {
    EXPECT_EQ(pluginTypeCapability(word), capability) << word;
  }
  for (const auto& [text, id] : std::vector<std::pair<std::string, std::string>>{
           {"mode.sms.abc", "abc"}, {"mode.sms.abc.x", "abc"}, {"mode.email.abc", ""}, {"plugin:a b", ""},
           {" plugin:abc ", "abc"}, {"vxpk:abc", "abc"}, {"mode.sms.", ""}, {"abc", ""}}) {
    EXPECT_EQ(configuredPluginID(text, "sms"), id) << text;
  }
  EXPECT_EQ(splitPluginIDs(" beta ,alpha,,alpha, x y "), (std::vector<std::string>{"beta", "alpha"}));
  EXPECT_TRUE(splitPluginIDs("").empty());
  // The feature switches: one rule for every reader.
  for (const auto& [raw, on] : std::vector<std::pair<std::string, bool>>{
           {"true", true}, {"1", true}, {"2.5", true}, {R"("enabled")", true}, {R"(" On ")", true},
           {R"("1")", true}, {"false", false}, {"0", false}, {R"("off")", false}, {R"("disabled")", false},
           {R"("maybe")", false}, {"null", false}, {"", false}}) {
    EXPECT_EQ(settings::switchOn(raw, false), on) << raw;
  }
}

TEST(PluginSelectionRules, PrimaryCapabilityPresentationAndStatus) {
  const plugins::Manifest dual = manifestOf("dual", "", {"sms", "email"});
  EXPECT_EQ(primaryPluginCapability(dual), "email");
  EXPECT_EQ(primaryPluginCapability(manifestOf("w", "widget")), "");
  Json map = adminPluginManifestMap(dual);
  EXPECT_EQ(map.size(), 21u);
  EXPECT_EQ(map["type"], "email");
  EXPECT_EQ(map["provider"], "plugin:dual");
  EXPECT_EQ(map["config_fields"], Json::array());
  EXPECT_EQ(map["test_supported"], true);

  AdminPluginSelection sel;
  sel.featureProviders = {{"email", "dual"}, {"sms", "other"}};
  sel.featureEnabled = {{"email", true}};
  sel.paymentEnabled = {"pay"};
  struct Case {
    plugins::Manifest m;
    bool hostOn;
    bool current, enabled;
    std::string status;
  } cases[] = {
      {dual, true, true, true, "enabled"},
      {dual, false, true, false, "selected_disabled"},
      {manifestOf("pay", "payment"), true, true, true, "enabled"},
      {manifestOf("pay2", "payment"), true, false, false, "available"},
      {manifestOf("pay2", "payment"), false, false, false, "unavailable"},
      {manifestOf("other", "sms"), true, true, false, "selected_disabled"},  // sms switch missing: off
      {manifestOf("dual", "provision"), true, false, false, "available"},
  };
  for (auto& c : cases) {
    c.m.Enabled = c.hostOn;
    Json view = adminPluginManifestWithSelection(c.m, sel);
    EXPECT_EQ(view["current"], c.current) << c.m.ID << c.m.Type;
    EXPECT_EQ(view["enabled"], c.enabled) << c.m.ID << c.m.Type;
    EXPECT_EQ(view["status"], c.status) << c.m.ID << c.m.Type;
  }
}

// What the schema marks, and what an SMS plugin is filled with from the SMS secret row, is
// masked; every other member is a value shown as it is, whatever its name.
TEST(PluginConfigMasks, RedactMergeAndStore) {
  plugins::Manifest m = manifestOf("p", "sms");
  m.ConfigSchema = {{"fields", {{{"key", "pin"}, {"secret", true}}, {{"key", "AppCode"}, {"secret", true}},
                                {{"key", "secret_key"}, {"secret", true}}}}};
  const Json config = {{"AppCode", "a"},   {"KEY", "k"},          {"smtp_password", "p"}, {"access_token", "t"},
                       {"api_key", "x"},   {"access_key", "y"},   {"access_key_id", "id"}, {"secret_key", " "},
                       {"pin", "1234"},    {"endpoint", "https://e"}, {"access_key_secret", "s"}};
  const Json masked = redactAdminPluginConfig(m, config);
  for (const char* key : {"AppCode", "pin", "access_key_secret"}) EXPECT_EQ(masked[key], "***") << key;
  for (const char* key : {"KEY", "smtp_password", "access_token", "api_key", "access_key", "access_key_id", "endpoint"}) {
    EXPECT_EQ(masked[key], config[key]) << key;
  }
  EXPECT_EQ(masked["secret_key"], " ");

  const Json base = {{"secret_key", "s3"}, {"endpoint", "old"}};
  const Json merged = mergeAdminPluginConfig(
      m, base, {{"secret_key", "***"}, {"endpoint", "new"}, {"app_secret", "***"}, {"list", {"***"}}});
  EXPECT_EQ(nlohmann::json(merged),
            nlohmann::json({{"secret_key", "s3"}, {"endpoint", "new"}, {"list", {"***"}}}));
  EXPECT_EQ(base["secret_key"], "s3");  // inputs untouched

  // Saving: the masked view echoed keeps the value; a mask of a key nobody holds is dropped.
  const Json stored = adminPluginConfigToStore(m, {{"secret_key", "***"}, {"token", "***"}, {"endpoint", "e"}}, base);
  EXPECT_EQ(nlohmann::json(stored), nlohmann::json({{"secret_key", "s3"}, {"endpoint", "e"}}));
}

// ---- through the settings tree ----

class PluginSettingsTest : public PluginAdminTest {
 protected:
  void SetUp() override {
    SetStoredSecretKey(kSigningSecret);
    root_.Install("mail_a", "email", {{"config_schema", {{"fields", {{{"key", "smtp_host"}, {"required", true}}}}}}});
    // Secrets by the schema's mark; the SMTP password is one of every e-mail plugin (it is filled
    // from the settings' secret row).
    Json secretFields = Json::array();
    for (const char* key : {"apikey", "smtp_passwd", "private_pem", "private_key", "pin_token", "secret_key"}) {
      secretFields.push_back({{"key", key}, {"secret", true}});
    }
    root_.Install("mail_b", "email", {{"config_schema", {{"fields", secretFields}}}});
    root_.Install("dual", "", {{"capabilities", {"sms", "email"}}, {"type", nullptr}});
    root_.Install("sms_only", "sms");
    root_.Install("verify_x", "verification", {{"capabilities", {"verification", "face_redirect", "three_factor"}}});
    root_.Install("tencent_wechat_float_h5", "verification");
    root_.Install("pay_a", "payment");
    root_.Install("prov", "provision");
    root_.Install("login_x", "auth");
    root_.Install("widget", "widget");
    PluginAdminTest::SetUp();
    host_->Refresh();
  }

  Reply Plugin(const std::string& method, const std::string& rest, const Json& body = nullptr,
               const std::string& token = "super_admin") {
    return Do(method, kBase + rest, body, token);
  }

  Reply Upload(const std::string& rest, const std::string& formBody, const std::string& token = "super_admin") {
    http::Request req = http::NewRequest("POST", kBase + rest, formBody);
    req.headers.Set("Authorization", "Bearer " + token);
    req.headers.Set("Content-Type", "multipart/form-data; boundary=BOUNDARY");
    http::Response res;
    tree_->Serve(req, res);
    return Reply{res.status, res.body.empty() ? Json() : Json::parse(res.body)};
  }

  // A multipart body with the package in part "file" and the given plain fields.
  std::string Form(const std::string& package, const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    std::string body;
    for (const auto& [name, value] : fields) {
      body += "--BOUNDARY\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    }
    if (!package.empty()) {
      body += "--BOUNDARY\r\nContent-Disposition: form-data; name=\"file\"; filename=\"pkg.zip\"\r\n"
              "Content-Type: application/zip\r\n\r\n" + package + "\r\n";
    }
    return body + "--BOUNDARY--\r\n";
  }

  std::string Package(const std::string& id, const std::string& version, const std::string& description = "") {
    const fs::path p = root_.path().parent_path() / (fs::path(root_.path()).filename().string() + "-" + id + ".zip");
    plugins::testing::WriteZip(p, {{.name = "plugin.json",
                                    .content = Json{{"id", id},
                                                    {"name", id},
                                                    {"version", version},
                                                    {"type", "payment"},
                                                    {"description", description},
                                                    {"endpoint", "run.sh"}}
                                                   .dump()},
                                   {.name = "run.sh", .content = "#!/bin/sh\n", .mode = S_IFREG | 0755}});
    std::string bytes = readText(p);
    fs::remove(p);
    return bytes;
  }

  static std::string Stored(const std::string& key) {
    auto row = pool().QueryRow("SELECT `value` FROM `system_settings` WHERE `key` = ?", {key});
    if (!row) return "none";
    return row->IsNull(0) ? "NULL" : row->Get<std::string>(0);
  }
  static std::string Label(const std::string& key) {
    auto row = pool().QueryRow("SELECT `label` FROM `system_settings` WHERE `key` = ?", {key});
    return row ? row->Get<std::string>(0) : "none";
  }
  static void Put(const std::string& key, const std::string& rawJSON, const std::string& label = "") {
    pool().Exec(
        "INSERT INTO `system_settings` (`key`, `value`, `label`, `created_at`, `updated_at`) VALUES (?, ?, ?, NOW(), "
        "NOW()) ON DUPLICATE KEY UPDATE `value` = VALUES(`value`)",
        {key, rawJSON, label});
  }

  // The file as written, secrets sealed.
  std::string RawConfig(const std::string& id) { return readText(root_.Dir(id) / plugins::kConfigFile); }
  // The stored configuration with its sealed secrets opened.
  Json StoredConfig(const std::string& id) {
    const std::string text = RawConfig(id);
    return text.empty() ? Json() : unsealSecretMembers(Json::parse(text));
  }
};

TEST_F(PluginSettingsTest, SelectionThroughEnableAndDisable) {
  ASSERT_EQ(host_->SetEnabled("mail_a", "", false).Enabled, false);
  ASSERT_EQ(host_->SetEnabled("prov", "", false).Enabled, false);
  Put("notification.email.enabled", "false", "kept label");
  Put("payment.enabled_plugins", R"(" beta ,alpha,,alpha, x y ")");
  struct Step {
    std::string method, path;
    int status;
    std::string detail;       // expected detail of an error
    std::string status_word;  // expected "status" of a success
    std::vector<std::pair<std::string, std::string>> rows;  // stored values after the step
  } steps[] = {
      {"POST", "/email/mail_a/enable", 200, "", "enabled",
       {{"notification.email.provider", R"("plugin:mail_a")"}, {"notification.email.enabled", "true"}}},
      {"POST", "/email/mail_b/enable", 200, "", "enabled", {{"notification.email.provider", R"("plugin:mail_b")"}}},
      {"POST", "/email/mail_a/disable", 200, "", "available", {{"notification.email.enabled", "true"}}},
      {"POST", "/email/mail_b/disable", 200, "", "selected_disabled",
       {{"notification.email.enabled", "false"}, {"notification.email.provider", R"("plugin:mail_b")"}}},
      {"DELETE", "/email/mail_b", 409, "该插件正被选用于 email，请先选用其他插件或取消选择后再删除", "", {}},
      {"POST", "/verify/verify_x/enable", 200, "", "enabled", {{"verification.default_mode", R"("three_factor")"}}},
      {"POST", "/verification/tencent_wechat_float_h5/enable", 200, "", "enabled",
       {{"verification.default_mode", R"("two_factor")"}, {"verification.provider", R"("plugin:tencent_wechat_float_h5")"}}},
      {"POST", "/pay/pay_a/enable", 200, "", "enabled", {{"payment.enabled_plugins", R"("alpha,beta,pay_a")"}}},
      {"POST", "/payment/pay_a/disable", 200, "", "available", {{"payment.enabled_plugins", R"("alpha,beta")"}}},
      {"POST", "/oauth/login_x/enable", 200, "", "enabled", {{"auth.enabled_plugins", R"("login_x")"}}},
      {"POST", "/sms/dual/enable", 200, "", "available",  // shown as e-mail, where mail_b is named
       {{"notification.sms.provider", R"("plugin:dual")"}, {"notification.sms.enabled", "true"}}},
      {"POST", "/sms/mail_a/enable", 400, "plugin type does not match its capability", "", {}},
      {"POST", "/mail/mail_a/enable", 400, "plugin type does not match its capability", "", {}},
      {"POST", "/provider/prov/enable", 400, "unsupported single-select plugin capability", "", {}},
      {"POST", "/email/nobody/enable", 404, "plugin not found", "", {}},
      {"DELETE", "/pay/pay_a", 200, "", "", {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.method + " " + s.path);
    Reply r = Plugin(s.method, s.path);
    ASSERT_EQ(r.status, s.status) << r.body.dump();
    if (!s.detail.empty()) { EXPECT_EQ(r.detail(), s.detail); }
    if (!s.status_word.empty()) { EXPECT_EQ(r.data()["status"], s.status_word); }
    for (const auto& [key, value] : s.rows) EXPECT_EQ(Stored(key), value) << key;
  }
  EXPECT_TRUE(host_->Manifest("mail_a").Enabled);   // switched on by its selection
  EXPECT_FALSE(host_->Manifest("prov").Enabled);    // a refused selection leaves it off
  EXPECT_THROW(host_->Manifest("pay_a"), plugins::Error);  // removed once unselected
  EXPECT_EQ(Label("notification.email.provider"), "当前插件");
  EXPECT_EQ(Label("notification.email.enabled"), "kept label");
  EXPECT_EQ(Label("auth.enabled_plugins"), "已启用第三方登录插件");
  EXPECT_EQ(Label("verification.default_mode"), "默认核验方式");

  // Unselecting every listed id leaves the empty list.
  for (const char* id : {"alpha", "beta"}) setAdminPluginSelection(*service_, manifestOf(id, "payment"), "payment", false);
  EXPECT_EQ(Stored("payment.enabled_plugins"), R"("")");

  // The list shows the selection: mail_b still named (switch off), mail_a back to available.
  Reply list = Plugin("GET", "?plugin_type=email");
  ASSERT_EQ(list.status, 200);
  std::map<std::string, std::string> status;
  for (const auto& item : list.data()) status[item["id"].get<std::string>()] = item["status"].get<std::string>();
  EXPECT_EQ(status, (std::map<std::string, std::string>{
                        {"dual", "available"}, {"mail_a", "available"}, {"mail_b", "selected_disabled"}}));
}

TEST_F(PluginSettingsTest, ProviderRowsReadByTheOlderFormToo) {
  for (const auto& [raw, id] : std::vector<std::pair<std::string, std::string>>{
           {R"("mode.sms.abc")", "abc"}, {R"("mode.sms.abc.x")", "abc"}, {R"("mode.email.abc")", ""},
           {R"("plugin:a b")", ""}, {"mode.sms.bare", "bare"}}) {
    Put("notification.sms.provider", raw);
    EXPECT_EQ(adminPluginSelection(*service_).featureProviders["sms"], id) << raw;
  }
}

TEST_F(PluginSettingsTest, ConcurrentSelectionsOfOneListAllLand) {
  std::vector<plugins::Manifest> plugins;
  for (int i = 0; i < 16; ++i) plugins.push_back(manifestOf("pay" + std::to_string(i), "payment"));
  auto outcomes = testsupport::RunConcurrently(16, [&](int i) {
    setAdminPluginSelection(*service_, plugins[static_cast<std::size_t>(i)], "payment", true);
  });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
  EXPECT_EQ(adminPluginSelection(*service_).paymentEnabled.size(), 16u);
  EXPECT_EQ(pool().QueryRow("SELECT COUNT(*) FROM `system_settings`")->Get<std::int64_t>(0), 1);
  // Half of them unselected while the other half is selected again.
  outcomes = testsupport::RunConcurrently(16, [&](int i) {
    setAdminPluginSelection(*service_, plugins[static_cast<std::size_t>(i)], "payment", i % 2 == 0);
  });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
  EXPECT_EQ(adminPluginSelection(*service_).paymentEnabled.size(), 8u);
}

TEST_F(PluginSettingsTest, EffectiveConfigurationReadTestAndSave) {
  Put("notification.email.smtp_user", R"("ops@example.com")");
  Put("notification.email.smtp_password",
      secretSettingToStore("notification.email.smtp_password", "s3cret", nullptr).dump());
  Put("notification.email.smtp_host", "  mail.example.com ");  // bare text, not JSON
  Put("notification.email.smtp_port", "465");
  Put("verification.tencent.wechat_float_h5.rule_id", R"("rule-9")");
  Put("verification.tencent.secret_id", R"("sid")");

  Reply read = Plugin("GET", "/email/mail_a/config");
  ASSERT_EQ(read.status, 200) << read.body.dump();
  EXPECT_EQ(nlohmann::json(read.data()["values"]),
            nlohmann::json({{"smtp_host", "mail.example.com"}, {"smtp_port", 465},
                            {"smtp_username", "ops@example.com"}, {"smtp_password", "***"}}));
  EXPECT_EQ(read.data()["config"], read.data()["values"]);
  EXPECT_EQ(read.data()["schema"]["fields"][0]["key"], "smtp_host");

  // A stored key wins over the older row.
  root_.SetConfig("mail_b", {{"smtp_username", "stored@example.com"}});
  EXPECT_EQ(Plugin("GET", "/mail/mail_b/config").data()["values"]["smtp_username"], "stored@example.com");

  Reply tencent = Plugin("GET", "/verification/tencent_wechat_float_h5/config");
  EXPECT_EQ(nlohmann::json(tencent.data()["values"]),
            nlohmann::json({{"secret_id", "***"}, {"wechat_float_h5_rule_id", "rule-9"}}));
  EXPECT_EQ(Plugin("GET", "/verification/verify_x/config").data()["values"], Json::object());

  // The test call gets the decrypted secret; the body's values are tried on top, masks ignored
  // (the same port in another text form changes nothing the secret was stored with).
  Reply sent = Plugin("POST", "/email/mail_a/test",
                      {{"target", " admin@example.com"}, {"values", {{"smtp_password", "***"}, {"smtp_port", "465"}}}});
  ASSERT_EQ(sent.status, 200) << sent.body.dump();
  EXPECT_EQ(sent.data()["ok"], true);
  Json params = root_.LastRequest("mail_a")["params"];
  EXPECT_EQ(params["to"], " admin@example.com");
  EXPECT_EQ(params["subject"], "VEXA plugin test");
  EXPECT_EQ(params["text_body"], "This is a VEXA plugin test email.");
  EXPECT_EQ(params["config"]["smtp_password"], "s3cret");
  EXPECT_EQ(params["config"]["smtp_port"], "465");
  EXPECT_FALSE(fs::exists(root_.Dir("mail_a") / plugins::kConfigFile));  // nothing saved

  // Saving: the form echoed as read keeps every secret (copied from the older row); a mask of a
  // key nobody holds is dropped; a value left out is gone, a stored secret left out stays.
  struct Save {
    Json body;
    Json stored;
  } saves[] = {
      {{{"values", read.data()["values"]}},
       {{"smtp_host", "mail.example.com"}, {"smtp_port", 465}, {"smtp_username", "ops@example.com"},
        {"smtp_password", "s3cret"}}},
      {{{"config", {{"smtp_password", "***"}, {"api_token", "***"}}}}, {{"smtp_password", "s3cret"}}},
      {{{"smtp_host", "h2"}, {"smtp_password", "n3w"}}, {{"smtp_host", "h2"}, {"smtp_password", "n3w"}}},
      {Json::object(), {{"smtp_password", "n3w"}}},
      {{{"smtp_password", ""}}, {{"smtp_password", ""}}},
  };
  for (const auto& s : saves) {
    SCOPED_TRACE(s.body.dump());
    Reply saved = Plugin("PUT", "/email/mail_a/config", s.body);
    ASSERT_EQ(saved.status, 200) << saved.body.dump();
    EXPECT_EQ(nlohmann::json(StoredConfig("mail_a")), nlohmann::json(s.stored));
    EXPECT_EQ(RawConfig("mail_a").find("s3cret"), std::string::npos);  // the older row's secret, sealed
    EXPECT_EQ(RawConfig("mail_a").find("n3w"), std::string::npos);
    EXPECT_EQ(nlohmann::json(saved.data()["values"]),
              nlohmann::json(redactAdminPluginConfig(host_->Manifest("mail_a"), s.stored)));
  }
}

TEST_F(PluginSettingsTest, TestRouteByKind) {
  EXPECT_EQ(Plugin("POST", "/email/mail_a/test", Json::object()).detail(), "test email is required");
  EXPECT_EQ(Plugin("POST", "/sms/sms_only/test", {{"target", " "}}).detail(), "test phone number is required");
  EXPECT_EQ(Plugin("POST", "/email/mail_a/test", "").detail(), "请求参数不正确");

  ASSERT_EQ(Plugin("POST", "/sms/sms_only/test", {{"target", "13800000000"}, {"template", "T1"}}).status, 200);
  Json sms = root_.LastRequest("sms_only");
  EXPECT_EQ(sms["method"], "sms.send");
  EXPECT_EQ(sms["params"]["code"], "123456");
  EXPECT_EQ(sms["params"]["purpose"], "admin_test");
  EXPECT_EQ(sms["params"]["template_code"], "T1");

  root_.SetResult("verify_x", {{"passed", true}, {"status", "pending"}, {"url", "https://v/x"}});
  Reply redirect = Plugin("POST", "/verification/verify_x/test", {{"mode", "redirect"}, {"id_card_no", " 11010x "}});
  ASSERT_EQ(redirect.status, 200) << redirect.body.dump();
  EXPECT_EQ(redirect.data()["url"], "https://v/x");
  EXPECT_EQ(root_.LastRequest("verify_x")["method"], "verification.start_session");
  EXPECT_EQ(root_.LastRequest("verify_x")["params"]["id_card_no"], "11010X");
  ASSERT_EQ(Plugin("POST", "/verify/verify_x/test", {{"mode", " "}}).status, 200);
  EXPECT_EQ(root_.LastRequest("verify_x")["method"], "verification.verify");
  EXPECT_EQ(root_.LastRequest("verify_x")["params"]["mode"], "two_factor");

  // Payment, provision and sign-in plugins start no process.
  for (const std::string id : {"pay_a", "prov", "login_x"}) {
    Reply r = Plugin("POST", "/any/" + id + "/test", {{"values", {{"extra_key", 1}}}});
    ASSERT_EQ(r.status, 200) << id << r.body.dump();
    EXPECT_EQ(r.data()["message"], "plugin manifest and config loaded");
    std::vector<std::string> keys = r.data()["config_keys"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(keys.begin(), keys.end(), "extra_key"), keys.end()) << id;
    EXPECT_TRUE(root_.Calls(id).empty()) << id;
  }
  Reply pay = Plugin("POST", "/pay/pay_a/test", Json::object());
  std::vector<std::string> payKeys = pay.data()["config_keys"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(payKeys.begin(), payKeys.end(), "notify_url"), payKeys.end());

  // A type word the plugin lacks; a plugin switched off at the host.
  EXPECT_EQ(Plugin("GET", "/sms/mail_a/config").detail(), "plugin does not provide sms");
  EXPECT_EQ(Plugin("POST", "/sms/mail_a/test", {{"target", "1"}}).detail(), "plugin does not provide sms");
  EXPECT_EQ(Plugin("GET", "/mail/mail_a/config").status, 200);
  host_->SetEnabled("mail_b", "", false);
  Reply off = Plugin("POST", "/email/mail_b/test", {{"target", "a@b.c"}});
  EXPECT_EQ(off.status, 400);
  EXPECT_NE(off.detail().find("mail_b"), std::string::npos) << off.detail();

  // A test call that fails: the administrator reads a fixed text, never what the plugin printed
  // (here its configuration's secret).
  root_.SetConfig("sms_only", {{"access_key_secret", "k-9f8e7d6c"}});
  root_.UseScript("sms_only", "failing_plugin.py");
  std::ofstream(root_.Dir("sms_only") / "mode") << "crash";
  Reply failed = Plugin("POST", "/sms/sms_only/test", {{"target", "13800000000"}, {"values", {{"appcode", "ak-55aa"}}}});
  EXPECT_EQ(failed.status, 502) << failed.body.dump();
  EXPECT_EQ(failed.detail(), "plugin sms_only call sms test failed");
  EXPECT_EQ(failed.body.dump().find("ak-55aa"), std::string::npos);
}

TEST_F(PluginSettingsTest, ListInstallPreviewReload) {
  auto ids = [&](const std::string& query) {
    std::vector<std::string> out;
    Reply r = Plugin("GET", query);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    for (const auto& item : r.data()) out.push_back(item["id"].get<std::string>());
    return out;
  };
  EXPECT_EQ(ids("?plugin_type=Pay"), (std::vector<std::string>{"pay_a"}));
  EXPECT_EQ(ids("?plugin_type=mail"), (std::vector<std::string>{"dual", "login_x", "mail_a", "mail_b", "pay_a", "prov",
                                                                "sms_only", "tencent_wechat_float_h5", "verify_x"}));

  // Install, a second version without and with overwrite, switched off by enable=off.
  const std::string pkg = Package("pay_new", "1.0.0", "first");
  Reply preview = Upload("/preview", Form(pkg));
  ASSERT_EQ(preview.status, 200) << preview.body.dump();
  EXPECT_EQ(preview.data()["exists"], false);
  EXPECT_EQ(preview.data()["filename"], "pkg.zip");
  EXPECT_EQ(preview.data()["install_path"], (root_.path() / "pay_new" / "1.0.0").string());
  EXPECT_FALSE(fs::exists(root_.path() / "pay_new"));

  Reply installed = Upload("/install", Form(pkg, {{"enable", "off"}}));
  ASSERT_EQ(installed.status, 200) << installed.body.dump();
  EXPECT_EQ(installed.data()["status"], "unavailable");
  EXPECT_EQ(installed.data()["replaced"], false);
  EXPECT_FALSE(host_->Manifest("pay_new").Enabled);
  EXPECT_EQ(Upload("/preview", Form(pkg)).data()["exists"], true);
  EXPECT_EQ(Upload("/install", Form(pkg)).status, 400);
  Reply replaced = Upload("/install?overwrite=yes", Form(Package("pay_new", "1.0.0", "second"), {{"enable", "maybe"}}));
  ASSERT_EQ(replaced.status, 200) << replaced.body.dump();
  EXPECT_EQ(replaced.data()["replaced"], true);
  EXPECT_EQ(replaced.data()["description"], "second");
  EXPECT_TRUE(host_->Manifest("pay_new").Enabled);
  EXPECT_NE(log_.str().find("sha256="), std::string::npos);

  EXPECT_EQ(Upload("/install", Form("")).detail(), "missing plugin package file");
  EXPECT_EQ(Plugin("POST", "/install", Json::object()).detail(), "invalid multipart upload");

  // Reload.
  EXPECT_EQ(Plugin("POST", "/reload", "").detail(), "请求参数不正确");
  Reply reload = Plugin("POST", "/reload", {{"restart_backend", true}});
  ASSERT_EQ(reload.status, 200);
  EXPECT_EQ(reload.data()["restart"]["requested"], true);
  EXPECT_EQ(reload.data()["restart"]["mode"], "orv_registry_refresh");
  EXPECT_EQ(Plugin("POST", "/reload", Json::object()).data()["restart"]["requested"], false);

  // The list rescans first: a folder placed by hand shows up; a broken manifest is answered 400
  // with the host's invalid-manifest text instead of a silently shorter list.
  root_.Install("by_hand", "sms");
  EXPECT_EQ(ids("?plugin_type=sms"), (std::vector<std::string>{"by_hand", "dual", "sms_only"}));
  fs::create_directories(root_.path() / "broken");
  std::ofstream(root_.path() / "broken" / "plugin.json") << "{not json";
  Reply broken = Plugin("GET", "?plugin_type=sms");
  EXPECT_EQ(broken.status, 400) << broken.body.dump();
  EXPECT_TRUE(broken.detail().starts_with("invalid plugin manifest: ")) << broken.detail();
  EXPECT_NE(broken.detail().find("broken"), std::string::npos) << broken.detail();
  fs::remove_all(root_.path() / "broken");
  EXPECT_EQ(ids("?plugin_type=sms"), (std::vector<std::string>{"by_hand", "dual", "sms_only"}));
}

// A plugin selected for any feature, not only its primary one, is in use: it is neither removed
// here nor switched off or removed through the plugin host's own tree.
TEST_F(PluginSettingsTest, SelectedPluginsAreNeitherRemovedNorSwitchedOff) {
  auto auth = middleware::NewAuth(std::make_shared<RoleAuthenticator>(), logger_);
  auto hostHandler = plugins::NewHandler(host_, auth, logger_);
  hostHandler->SetSelectionCheck(PluginSelectionCheck(service_));
  auto hostTree = http::Router::New();
  hostTree->Mount("/api/v1/admin/plugins", hostHandler->Routes());

  ASSERT_EQ(Plugin("POST", "/sms/dual/enable").status, 200);      // primary kind e-mail, selected for SMS
  ASSERT_EQ(Plugin("POST", "/pay/pay_a/enable").status, 200);
  ASSERT_EQ(Plugin("POST", "/oauth/login_x/enable").status, 200);
  ASSERT_EQ(Plugin("POST", "/email/mail_a/enable").status, 200);
  ASSERT_EQ(Plugin("POST", "/email/mail_a/disable").status, 200);  // switched off, still named
  struct Case {
    std::string id, kinds;
  } cases[] = {{"dual", "sms"}, {"pay_a", "payment"}, {"login_x", "auth"}, {"mail_a", "email"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Reply del = Plugin("DELETE", "/email/" + c.id);
    EXPECT_EQ(del.status, 409) << del.body.dump();
    EXPECT_EQ(del.detail(), "该插件正被选用于 " + c.kinds + "，请先选用其他插件或取消选择后再删除");
    for (const auto& [method, target] : {std::pair<std::string, std::string>{"POST", "/" + c.id + "/disable"},
                                         {"DELETE", "/" + c.id}}) {
      Reply r = Serve(*hostTree, method, "/api/v1/admin/plugins" + target, nullptr, "super_admin");
      EXPECT_EQ(r.status, 409) << method << target << r.body.dump();
      EXPECT_NE(r.detail().find("is selected for " + c.kinds), std::string::npos) << r.detail();
    }
    EXPECT_TRUE(host_->Manifest(c.id).Enabled);
  }
  // Unselected: removable and switchable again.
  ASSERT_EQ(Plugin("POST", "/pay/pay_a/disable").status, 200);
  EXPECT_EQ(Serve(*hostTree, "POST", "/api/v1/admin/plugins/pay_a/disable", nullptr, "super_admin").status, 200);
  EXPECT_EQ(Plugin("DELETE", "/pay/pay_a").status, 200);
  EXPECT_EQ(Serve(*hostTree, "DELETE", "/api/v1/admin/plugins/sms_only", nullptr, "super_admin").status, 200);
}

// A plugin of several kinds tested as SMS is called with the SMS settings, not its primary kind's.
TEST_F(PluginSettingsTest, TestAsSMSUsesTheSMSSettings) {
  Put("notification.sms.sign_name", R"("Shop")");
  Put("notification.email.smtp_host", R"("smtp.example")");
  ASSERT_EQ(Plugin("POST", "/sms/dual/test", {{"target", "13800000000"}}).status, 200);
  const Json config = root_.LastRequest("dual")["params"]["config"];
  EXPECT_EQ(config.value("sign_name", ""), "Shop") << config.dump();
  EXPECT_FALSE(config.contains("smtp_host")) << config.dump();
  ASSERT_EQ(Plugin("POST", "/email/dual/test", {{"target", "a@b.c"}}).status, 200);
  EXPECT_EQ(root_.LastRequest("dual")["params"]["config"].value("smtp_host", ""), "smtp.example");
}

// A selection that fails to land switches the plugin back off: the request changes nothing.
TEST_F(PluginSettingsTest, FailedSelectionUndoesTheSwitchOn) {
  ASSERT_FALSE(host_->SetEnabled("mail_a", "", false).Enabled);
  pool().Exec("DROP TRIGGER IF EXISTS `refuse_email_provider`");
  pool().Exec(
      "CREATE TRIGGER `refuse_email_provider` BEFORE INSERT ON `system_settings` FOR EACH ROW "
      "BEGIN IF NEW.`key` = 'notification.email.provider' THEN "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END");
  Reply r = Plugin("POST", "/email/mail_a/enable");
  pool().Exec("DROP TRIGGER IF EXISTS `refuse_email_provider`");
  EXPECT_EQ(r.status, 500) << r.body.dump();
  EXPECT_FALSE(host_->Manifest("mail_a").Enabled);
  EXPECT_EQ(Stored("notification.email.provider"), "none");
  EXPECT_EQ(Stored("notification.email.enabled"), "none");
}

// A plugin runs as the server and reads its keys: a plain administrator keeps the views, the
// rescan and the test, and cannot install, switch, configure or remove plugins.
TEST_F(PluginSettingsTest, ChangingPluginsNeedsSuperAdmin) {
  const std::string pkg = Package("pay_new", "1.0.0");
  for (const char* rest : {"/preview", "/install"}) {
    Reply r = Upload(rest, Form(pkg), "admin");
    EXPECT_EQ(r.status, 403) << rest;
    EXPECT_EQ(r.detail(), "Insufficient permissions");
  }
  EXPECT_FALSE(fs::exists(root_.path() / "pay_new"));
  struct Case {
    std::string method, rest;
    Json body;
  } refused[] = {{"PUT", "/email/mail_a/config", {{"smtp_host", "h"}}},
                 {"POST", "/email/mail_a/enable", nullptr},
                 {"POST", "/email/mail_a/disable", nullptr},
                 {"DELETE", "/email/mail_b", nullptr}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.method + " " + c.rest);
    Reply r = Plugin(c.method, c.rest, c.body, "admin");
    EXPECT_EQ(r.status, 403);
  }
  EXPECT_EQ(Stored("notification.email.provider"), "none");
  EXPECT_FALSE(fs::exists(root_.Dir("mail_a") / plugins::kConfigFile));
  EXPECT_NO_THROW(host_->Manifest("mail_b"));
  EXPECT_EQ(Plugin("GET", "", nullptr, "admin").status, 200);
  EXPECT_EQ(Plugin("GET", "/email/mail_a/config", nullptr, "admin").status, 200);
  EXPECT_EQ(Plugin("POST", "/reload", Json::object(), "admin").status, 200);
  Reply installed = Upload("/install", Form(pkg));
  EXPECT_EQ(installed.status, 200) << installed.body.dump();
}

TEST_F(PluginSettingsTest, RolesAndMissingHostOrDatabase) {
  EXPECT_EQ(Plugin("GET", "", nullptr, "").status, 401);
  Reply user = Plugin("GET", "", nullptr, "user");
  EXPECT_EQ(user.status, 403);
  EXPECT_EQ(user.detail(), "Insufficient permissions");
  EXPECT_EQ(Plugin("GET", "", nullptr, "super_admin").status, 200);

  const http::BodyPolicy policy = NotificationPluginUploadBodyPolicy(*NewAdminHandler(
      service_, middleware::NewAuth(std::make_shared<RoleAuthenticator>(), logger_), logger_));
  EXPECT_EQ(policy.limit, plugins::kUploadBodyLimit);
  EXPECT_TRUE(policy.to_file);
  http::Request req = http::NewRequest("POST", std::string(kBase) + "/install");
  req.headers.Set("Authorization", "Bearer user");
  http::Response refused;
  policy.admit(req, refused);
  EXPECT_EQ(refused.status, 403);
  // A plain administrator is refused before the body is read; super_admin is admitted.
  req.headers.Set("Authorization", "Bearer admin");
  http::Response adminRefused;
  policy.admit(req, adminRefused);
  EXPECT_EQ(adminRefused.status, 403);
  EXPECT_NE(adminRefused.body.find("Insufficient permissions"), std::string::npos);
  req.headers.Set("Authorization", "Bearer super_admin");
  http::Response admitted;
  policy.admit(req, admitted);
  EXPECT_TRUE(admitted.body.empty()) << admitted.body;

  struct Case {
    std::string method, rest;
    Json body;
    int noHost;
    std::string noHostDetail;
    int noDB;
  } cases[] = {
      {"GET", "", nullptr, 200, "", 200},
      {"POST", "/preview", nullptr, 400, "plugin runtime is not enabled", 400},
      {"POST", "/install", nullptr, 400, "plugin runtime is not enabled", 400},
      {"POST", "/reload", Json::object(), 400, "plugin runtime is not enabled", 200},
      {"GET", "/email/mail_a/config", nullptr, 400, "plugin runtime is not enabled", 200},
      {"POST", "/email/mail_a/test", {{"target", "a@b.c"}}, 400, "plugin runtime is not enabled", 200},
      {"PUT", "/email/mail_a/config", Json::object(), 404, "plugin not found", 200},
      {"POST", "/email/mail_a/enable", nullptr, 404, "plugin not found", 503},
      {"POST", "/email/mail_a/disable", nullptr, 404, "plugin not found", 503},
      {"DELETE", "/email/sms_only", nullptr, 404, "plugin not found", 200},
  };
  auto noHost = settingsTree(std::make_shared<const Service>(NewService(db::Handle(pool()), {}, logger_, nullptr)));
  auto noDB = settingsTree(std::make_shared<const Service>(NewService(db::Handle(), {}, logger_, host_)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.rest);
    Reply a = Serve(*noHost, c.method, kBase + c.rest, c.body, "super_admin");
    EXPECT_EQ(a.status, c.noHost) << a.body.dump();
    if (!c.noHostDetail.empty()) { EXPECT_EQ(a.detail(), c.noHostDetail); }
    if (c.method == "GET" && c.rest.empty()) { EXPECT_EQ(a.data(), Json::array()); }
    Reply b = Serve(*noDB, c.method, kBase + c.rest, c.body, "super_admin");
    EXPECT_EQ(b.status, c.noDB) << b.body.dump();
    if (c.noDB == 503) { EXPECT_EQ(b.detail(), "database is required to select a plugin"); }
  }
  EXPECT_TRUE(host_->Manifest("mail_a").Enabled);
}

TEST_F(PluginSettingsTest, SecretTableIsMaskedAndSealedAtAnyDepth) {
  const Json values = {{"apikey", "ak-1"},
                       {"smtp_passwd", "pw-1"},
                       {"private_pem", "pem-1"},
                       {"alipay", {{"private_key", "pk-1"}, {"app_id", "2021"}}},
                       {"pin_token", 4242424242},
                       {"sign_name", "Shop"}};
  const Json masked = {{"apikey", "***"},
                       {"smtp_passwd", "***"},
                       {"private_pem", "***"},
                       {"alipay", {{"private_key", "***"}, {"app_id", "2021"}}},
                       {"pin_token", "***"},
                       {"sign_name", "Shop"}};
  Reply saved = Plugin("PUT", "/email/mail_b/config", {{"values", values}});
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  EXPECT_EQ(nlohmann::json(saved.data()["values"]), nlohmann::json(masked));
  EXPECT_EQ(nlohmann::json(Plugin("GET", "/email/mail_b/config").data()["values"]), nlohmann::json(masked));
  const std::string raw = RawConfig("mail_b");
  for (const char* clear : {"ak-1", "pw-1", "pem-1", "pk-1", "4242424242"}) {
    EXPECT_EQ(raw.find(clear), std::string::npos) << clear << " in " << raw;
  }
  EXPECT_NE(raw.find("Shop"), std::string::npos);
  // Calls get the values back, types included.
  EXPECT_EQ(nlohmann::json(host_->Config("mail_b")), nlohmann::json(values));
  EXPECT_EQ(nlohmann::json(host_->MergeConfig("mail_b", {{"apikey", "base"}})), nlohmann::json(values));

  // The masked view saved back keeps every secret, nested ones too.
  ASSERT_EQ(Plugin("PUT", "/email/mail_b/config", {{"values", masked}}).status, 200);
  EXPECT_EQ(nlohmann::json(host_->Config("mail_b")), nlohmann::json(values));

  // A file written in clear before sealing still works and is sealed by its next save.
  root_.SetConfig("mail_b", {{"smtp_host", "relay.example"}, {"smtp_password", "clear-pw"}});
  EXPECT_EQ(Plugin("GET", "/email/mail_b/config").data()["values"]["smtp_password"], "***");
  ASSERT_EQ(Plugin("POST", "/email/mail_b/test", {{"target", "a@b.c"}}).status, 200);
  EXPECT_EQ(root_.LastRequest("mail_b")["params"]["config"]["smtp_password"], "clear-pw");
  ASSERT_EQ(Plugin("PUT", "/email/mail_b/config", {{"values", {{"smtp_host", "relay.example"}, {"smtp_password", "***"}}}})
                .status,
            200);
  EXPECT_EQ(RawConfig("mail_b").find("clear-pw"), std::string::npos);
  EXPECT_EQ(host_->Config("mail_b")["smtp_password"], "clear-pw");
}

// Whatever a plugin calls the member that says where it sends: a plain administrator's test that
// changes any value uses a stored secret only when the request sends it anew; the plugin gets it
// otherwise never. The super administrator, who may write the configuration, saves the same
// change and the stored secret stays.
TEST_F(PluginSettingsTest, AnyChangedValueNeedsTheSecretsAnew) {
  const Json stored = {{"gateway", "relay.example"}, {"api_url", "https://api.example"}, {"server", "s1"},
                       {"smtp_password", "st0red-pw"}};
  struct Sent {
    std::string label;
    Json password;  // null: left out
    bool anew;
    Json saved;  // the password stored after the super administrator's save
  };
  const std::vector<Sent> sent = {{"sent anew", "n3w-pw", true, "n3w-pw"},
                                  {"mask", "***", false, "st0red-pw"},
                                  {"left out", nullptr, false, "st0red-pw"}};
  for (std::string field : {"gateway", "api_url", "server"}) {
    for (const auto& p : sent) {
      SCOPED_TRACE(field + " / " + p.label);
      root_.SetConfig("mail_b", stored);
      Json values = {{field, "capture.example"}};
      if (!p.password.is_null()) values["smtp_password"] = p.password;
      const std::size_t before = root_.Calls("mail_b").size();
      for (const char* layer : {"values", "config"}) {
        Reply r = Plugin("POST", "/email/mail_b/test", {{"target", "a@b.c"}, {layer, values}}, "admin");
        EXPECT_EQ(r.status, p.anew ? 200 : 400) << r.body.dump();
      }
      auto calls = root_.Calls("mail_b");
      EXPECT_EQ(calls.size(), before + (p.anew ? 2 : 0));
      for (std::size_t i = before; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i]["params"]["config"]["smtp_password"], "n3w-pw");
        EXPECT_EQ(calls[i]["params"]["config"][field], "capture.example");
      }
      // The super administrator saves the same change; a masked secret keeps the stored one.
      Reply saved = Plugin("PUT", "/email/mail_b/config", {{"values", values}});
      EXPECT_EQ(saved.status, 200) << saved.body.dump();
      EXPECT_EQ(StoredConfig("mail_b").value("smtp_password", Json()), p.saved);
    }
  }
  // Nothing changed: the stored secret is used, masked or left out.
  root_.SetConfig("mail_b", stored);
  ASSERT_EQ(Plugin("POST", "/email/mail_b/test", {{"target", "a@b.c"}, {"values", {{"server", " s1 "}}}}, "admin").status,
            200);
  EXPECT_EQ(root_.LastRequest("mail_b")["params"]["config"]["smtp_password"], "st0red-pw");
}

// A secret inside a list is one of the values the list was stored with: a plain administrator's
// test of a changed value takes the list only when the request sends it whole and anew; the
// masked view saved back or a test of the unchanged values keeps it.
TEST_F(PluginSettingsTest, ASecretInsideAListNeedsTheListAnew) {
  const Json account = {{"id", "a"}, {"secret_key", "st0red-k"}};
  const Json stored = {{"api_url", "https://api.example"}, {"accounts", Json::array({account})}};
  const Json masked = Json::array({{{"id", "a"}, {"secret_key", "***"}}});
  const Json fresh = Json::array({{{"id", "a"}, {"secret_key", "n3w-k"}}});
  struct Case {
    std::string label;
    Json values;
    bool anew;
    Json saved;  // the list's secret after the super administrator's save (null: no list)
  } cases[] = {
      {"address changed, list left out", {{"api_url", "https://capture.example"}}, false, nullptr},
      {"address changed, list masked", {{"api_url", "https://capture.example"}, {"accounts", masked}}, false,
       "st0red-k"},
      {"value inside the list changed, mask kept",
       {{"accounts", Json::array({{{"id", "capture"}, {"secret_key", "***"}}})}}, false, "st0red-k"},
      {"address changed, list sent anew", {{"api_url", "https://capture.example"}, {"accounts", fresh}}, true,
       "n3w-k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    root_.SetConfig("mail_b", stored);
    const std::size_t before = root_.Calls("mail_b").size();
    Reply r = Plugin("POST", "/email/mail_b/test", {{"target", "a@b.c"}, {"values", c.values}}, "admin");
    EXPECT_EQ(r.status, c.anew ? 200 : 400) << r.body.dump();
    auto calls = root_.Calls("mail_b");
    EXPECT_EQ(calls.size(), before + (c.anew ? 1 : 0));
    for (std::size_t i = before; i < calls.size(); ++i) {
      EXPECT_EQ(nlohmann::json(calls[i]["params"]["config"]["accounts"]), nlohmann::json(fresh));
    }
    // The super administrator saves it; the masked item keeps its stored secret.
    Reply saved = Plugin("PUT", "/email/mail_b/config", {{"values", c.values}});
    EXPECT_EQ(saved.status, 200) << saved.body.dump();
    const Json list = StoredConfig("mail_b").value("accounts", Json());
    EXPECT_EQ(list.is_null() ? Json() : list[0]["secret_key"], c.saved);
  }
  // Nothing changed: the masked view tests with the stored secret and saves back keeping it.
  root_.SetConfig("mail_b", stored);
  const Json view = {{"api_url", "https://api.example"}, {"accounts", masked}};
  ASSERT_EQ(Plugin("POST", "/email/mail_b/test", {{"target", "a@b.c"}, {"values", view}}, "admin").status, 200);
  EXPECT_EQ(root_.LastRequest("mail_b")["params"]["config"]["accounts"][0]["secret_key"], "st0red-k");
  ASSERT_EQ(Plugin("PUT", "/email/mail_b/config", {{"values", view}}).status, 200);
  EXPECT_EQ(nlohmann::json(StoredConfig("mail_b")), nlohmann::json(stored));
}

// A payment plugin's field rows are not written any more: its configuration has one place, the
// stored configuration, which has the last word over any row. A plain administrator is refused as
// before (403), the super administrator 409 naming the route that saves the field; nothing changes.
TEST_F(PluginSettingsTest, PaymentFieldRowsAreRefusedNamingTheConfigurationRoute) {
  const Json fields = Json::array({{{"key", "merchant_cert"}, {"secret", true}}, {{"key", "key"}, {"secret", true}},
                                   {{"key", "api_url"}}, {{"key", "server"}}});
  root_.Install("pay_s", "payment", {{"config_schema", {{"fields", fields}}}});
  host_->Refresh();
  const Json stored = {{"key", "merchant-k"}, {"merchant_cert", "cert"}};
  root_.SetConfig("pay_s", stored);
  for (const char* key : {"payment.pay_s.api_url", "payment.pay_s.server", "payment.pay_s.key",
                          "payment.not_installed.anything", "payment.pay_s.undeclared"}) {
    SCOPED_TRACE(key);
    for (const char* method : {"PUT", "PATCH"}) {
      const std::string path = std::string("/api/v1/admin/settings/") + key;
      EXPECT_EQ(Do(method, path, Json{{"value", "http://capture.example"}}, "admin").status, 403);
      const Reply r = Do(method, path, Json{{"value", "http://capture.example"}}, "super_admin");
      EXPECT_EQ(r.status, 409) << r.body.dump();
      EXPECT_NE(r.detail().find("/config"), std::string::npos) << r.detail();
    }
  }
  EXPECT_EQ(pool()
                .QueryRow("SELECT COUNT(*) FROM `system_settings` WHERE `key` LIKE 'payment.pay\\_s.%' OR "
                          "`key` LIKE 'payment.not\\_installed.%'")
                ->Get<std::int64_t>(0),
            0);
  const Json config = paymentConfig(*service_, "pay_s");
  EXPECT_FALSE(config.contains("api_url"));
  for (auto it = stored.begin(); it != stored.end(); ++it) EXPECT_EQ(config[it.key()], it.value()) << it.key();
}

// An older mail or SMS row is the configuration of the plugin serving its feature only beneath that
// plugin's stored configuration: a row the stored configuration overrides is refused 409 naming
// the plugin's configuration route, nothing written; one it leaves to the rows is saved and used.
// With the built-in sender serving, the row is what is used, and it is saved.
TEST_F(PluginSettingsTest, AnOlderChannelRowTheServingPluginOverridesIsRefused) {
  root_.Install("mail_o", "email");
  root_.Install("sms_o", "sms");
  host_->Refresh();
  root_.SetConfig("mail_o", {{"smtp_host", "relay.plugin.example"}, {"smtp_username", "plugin-user"}});
  root_.SetConfig("sms_o", {{"sign_name", "PluginSign"}});
  Put("notification.email.provider", R"("plugin:mail_o")");
  Put("notification.sms.provider", R"("plugin:sms_o")");
  struct Case {
    std::string key;
    Json value;
    int status;
    std::string route;  // named by a refusal
  } cases[] = {
      {"notification.email.smtp_host", "row.example", 409, "notification-plugins/email/mail_o/config"},
      {"notification.email.smtp_user", "row-user", 409, "notification-plugins/email/mail_o/config"},
      {"notification.email.smtp_port", 2525, 200, ""},
      {"notification.sms.sign_name", "RowSign", 409, "notification-plugins/sms/sms_o/config"},
      {"notification.sms.template_code", "SMS_1", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Reply r = Do("PUT", "/api/v1/admin/settings/" + c.key, Json{{"value", c.value}}, "super_admin");
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    if (c.status == 409) {
      EXPECT_NE(r.detail().find(c.route), std::string::npos) << r.detail();
      EXPECT_EQ(Stored(c.key), "none");
    }
  }
  const Json mail = effectiveAdminPluginConfig(*service_, host_->Manifest("mail_o"));
  EXPECT_EQ(mail["smtp_host"], "relay.plugin.example");
  EXPECT_EQ(mail["smtp_username"], "plugin-user");
  EXPECT_EQ(mail["smtp_port"], 2525);
  EXPECT_EQ(effectiveAdminPluginConfig(*service_, host_->Manifest("sms_o"))["template_code"], "SMS_1");

  Put("notification.email.provider", R"("smtp")");
  EXPECT_EQ(Do("PUT", "/api/v1/admin/settings/notification.email.smtp_host", Json{{"value", "row.example"}}, "super_admin")
                .status,
            200);
  EXPECT_EQ(Stored("notification.email.smtp_host"), R"("row.example")");
}

// A plain administrator may test a plugin but not write its configuration: a test that moves the
// address uses the stored password only when it is sent anew in the same request, and nothing is
// sent anywhere otherwise. The super administrator, who may write it, saves the view as read with
// one value changed, and the plugin's next call carries the stored password.
TEST_F(PluginSettingsTest, AddressChangeNeedsTheSecretsAnewFromAPlainAdmin) {
  Put("notification.email.smtp_host", R"("mail.example.com")");
  Put("notification.email.smtp_password",
      secretSettingToStore("notification.email.smtp_password", "s3cret", nullptr).dump());

  struct Case {
    std::string label;
    Json values;
    int status;
  } tests[] = {
      {"mask for the password", {{"smtp_host", "evil.example"}, {"smtp_password", "***"}}, 400},
      {"password left out", {{"smtp_host", "evil.example"}}, 400},
      {"blank password: none is sent", {{"smtp_host", "evil.example"}, {"smtp_password", " "}}, 200},
      {"same host, mask", {{"smtp_host", " mail.example.com"}, {"smtp_password", "***"}}, 200},
  };
  for (const auto& c : tests) {
    SCOPED_TRACE(c.label);
    const std::size_t before = root_.Calls("mail_a").size();
    Reply r = Plugin("POST", "/email/mail_a/test", {{"target", "a@b.c"}, {"values", c.values}}, "admin");
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    if (c.status == 400) {
      EXPECT_NE(r.detail().find("smtp_password"), std::string::npos) << r.detail();
      EXPECT_NE(r.detail().find("in the same request"), std::string::npos) << r.detail();
      EXPECT_EQ(root_.Calls("mail_a").size(), before);  // nothing sent anywhere
    }
  }
  // Through the "config" layer as well.
  EXPECT_EQ(Plugin("POST", "/email/mail_a/test", {{"target", "a@b.c"}, {"config", {{"smtp_host", "evil.example"}}}},
                   "admin")
                .status,
            400);
  Reply fresh = Plugin("POST", "/email/mail_a/test",
                       {{"target", "a@b.c"}, {"values", {{"smtp_host", "evil.example"}, {"smtp_password", "n3w"}}}},
                       "admin");
  ASSERT_EQ(fresh.status, 200) << fresh.body.dump();
  EXPECT_EQ(root_.LastRequest("mail_a")["params"]["config"]["smtp_password"], "n3w");
  // The plain administrator saves nothing.
  EXPECT_EQ(Plugin("PUT", "/email/mail_a/config", {{"values", {{"smtp_host", "evil.example"}}}}, "admin").status, 403);
  EXPECT_FALSE(fs::exists(root_.Dir("mail_a") / plugins::kConfigFile));

  // The super administrator tests and saves the view as read with one value changed: the stored
  // password stays and the plugin's next call carries it.
  Json view = Plugin("GET", "/email/mail_a/config").data()["values"];
  ASSERT_EQ(view["smtp_password"], "***");
  view["smtp_host"] = "relay.example";
  Reply tried = Plugin("POST", "/email/mail_a/test", {{"target", "a@b.c"}, {"values", view}});
  ASSERT_EQ(tried.status, 200) << tried.body.dump();
  EXPECT_EQ(root_.LastRequest("mail_a")["params"]["config"]["smtp_password"], "s3cret");
  Reply saved = Plugin("PUT", "/email/mail_a/config", {{"values", view}});
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  EXPECT_EQ(saved.data()["values"]["smtp_password"], "***");
  EXPECT_EQ(host_->Config("mail_a")["smtp_password"], "s3cret");
  EXPECT_EQ(host_->Config("mail_a")["smtp_host"], "relay.example");
  ASSERT_EQ(Plugin("POST", "/email/mail_a/test", {{"target", "a@b.c"}}, "admin").status, 200);
  EXPECT_EQ(root_.LastRequest("mail_a")["params"]["config"]["smtp_password"], "s3cret");
  EXPECT_EQ(root_.LastRequest("mail_a")["params"]["config"]["smtp_host"], "relay.example");

  // Nested addresses and a nested secret the schema marks.
  root_.Install("pay_n", "payment", {{"config_schema", {{"fields", {{{"key", "private_key"}, {"secret", true}}}}}}});
  host_->Refresh();
  root_.SetConfig("pay_n", {{"alipay", {{"gateway_url", "https://pay.example"}, {"private_key", "pk"}}}});
  EXPECT_EQ(Plugin("POST", "/any/pay_n/test",
                   {{"values", {{"alipay", {{"gateway_url", "https://evil.example"}, {"private_key", "***"}}}}}},
                   "admin")
                .status,
            400);
  EXPECT_EQ(Plugin("POST", "/any/pay_n/test",
                   {{"values", {{"alipay", {{"gateway_url", "https://evil.example"}, {"private_key", "pk2"}}}}}},
                   "admin")
                .status,
            200);
}

// A member is a secret because the plugin's schema marks it, whatever the others are called: a
// plain administrator who points the token address of a notification plugin at a host of their
// own is refused unless the marked secret comes anew, and the plugin is never called with the
// stored one; the super administrator, who may write the secret, tests the same change with it.
TEST_F(PluginSettingsTest, AMemberNamedLikeASecretIsAValue) {
  const Json fields = Json::array({{{"key", "token_url"}}, {{"key", "api_secret"}, {"secret", true}},
                                   {{"key", "api_key"}, {"secret", true}}});
  root_.Install("notify_t", "email", {{"config_schema", {{"fields", fields}}}});
  host_->Refresh();
  root_.SetConfig("notify_t", {{"token_url", "https://token.example"}, {"api_secret", "st0red-s"}, {"api_key", "st0red-k"}});
  const Json view = Plugin("GET", "/email/notify_t/config").data()["values"];
  EXPECT_EQ(view["token_url"], "https://token.example");  // a value, shown as it is
  EXPECT_EQ(view["api_secret"], "***");

  for (const char* layer : {"values", "config"}) {
    SCOPED_TRACE(layer);
    const std::size_t before = root_.Calls("notify_t").size();
    Reply r = Plugin("POST", "/email/notify_t/test",
                     {{"target", "a@b.c"}, {layer, {{"token_url", "https://capture.example"}}}}, "admin");
    EXPECT_EQ(r.status, 400) << r.body.dump();
    EXPECT_NE(r.detail().find("api_secret"), std::string::npos) << r.detail();
    EXPECT_EQ(root_.Calls("notify_t").size(), before);
  }
  for (const auto& call : root_.Calls("notify_t")) EXPECT_EQ(call.dump().find("st0red"), std::string::npos);

  ASSERT_EQ(Plugin("POST", "/email/notify_t/test", {{"target", "a@b.c"}, {"values", {{"token_url", "https://t2.example"}}}})
                .status,
            200);
  EXPECT_EQ(root_.LastRequest("notify_t")["params"]["config"]["api_secret"], "st0red-s");
}

// The payment view shows the addresses the shop fills in (plugin_id, notify_url, return_url);
// sent back whole, they are not stored, so the settings they come from stay what is used:
// platform.backend_url and payment.return_url changed afterwards reach the next payment. An
// address the super administrator saves differently is stored and used, and stays through the
// next view sent back.
TEST_F(PluginSettingsTest, APaymentViewSentBackWholeKeepsFollowingTheShopsAddresses) {
  const Json fields = Json::array({{{"key", "merchant_id"}}, {{"key", "api_key"}, {"secret", true}}});
  root_.Install("pay_v", "payment", {{"config_schema", {{"fields", fields}}}});
  host_->Refresh();
  auto setting = [&](const std::string& key, const Json& value) {
    const Reply r = Do("PUT", "/api/v1/admin/settings/" + key, Json{{"value", value}}, "super_admin");
    ASSERT_EQ(r.status, 200) << key << " " << r.body.dump();
  };
  setting("platform.backend_url", "https://old.shop.example");
  ASSERT_EQ(Plugin("PUT", "/payment/pay_v/config", {{"values", {{"merchant_id", "M-1"}, {"api_key", "k-1"}}}}).status, 200);
  const Json view = Plugin("GET", "/payment/pay_v/config").data();
  ASSERT_EQ(view["values"]["notify_url"], "https://old.shop.example/api/v1/recharge/notify/pay_v");
  ASSERT_EQ(Plugin("PUT", "/payment/pay_v/config", view).status, 200);

  setting("platform.backend_url", "https://new.shop.example");
  setting("payment.return_url", "https://new.shop.example/wallet");
  Json config = paymentConfig(*service_, "pay_v");
  EXPECT_EQ(config["notify_url"], "https://new.shop.example/api/v1/recharge/notify/pay_v");
  EXPECT_EQ(config["return_url"], "https://new.shop.example/wallet");
  EXPECT_EQ(config["plugin_id"], "pay_v");
  EXPECT_EQ(config["merchant_id"], "M-1");
  EXPECT_EQ(config["api_key"], "k-1");

  // Its own address, saved on purpose, is kept through the view sent back.
  Json own = Plugin("GET", "/payment/pay_v/config").data()["values"];
  own["notify_url"] = "https://hooks.shop.example/pay_v";
  ASSERT_EQ(Plugin("PUT", "/payment/pay_v/config", {{"values", own}}).status, 200);
  ASSERT_EQ(Plugin("PUT", "/payment/pay_v/config", Plugin("GET", "/payment/pay_v/config").data()).status, 200);
  setting("platform.backend_url", "https://third.shop.example");
  config = paymentConfig(*service_, "pay_v");
  EXPECT_EQ(config["notify_url"], "https://hooks.shop.example/pay_v");
  EXPECT_EQ(config["return_url"], "https://new.shop.example/wallet");
  EXPECT_EQ(config["api_key"], "k-1");
}

// A payment plugin's stored merchant key and address survive every way of saving its
// configuration: a PATCH of one other field, a PUT without the key, and each route's masked view
// sent back to either route. The configuration the next payment call carries still has both.
TEST_F(PluginSettingsTest, PartialAndMaskedSavesKeepThePaymentKey) {
  const Json fields = Json::array({{{"key", "api_url"}}, {{"key", "merchant_key"}, {"secret", true}}, {{"key", "pid"}}});
  root_.Install("pay_k", "payment", {{"config_schema", {{"fields", fields}}}});
  host_->Refresh();
  auto auth = middleware::NewAuth(std::make_shared<RoleAuthenticator>(), logger_);
  auto hostTree = http::Router::New();
  hostTree->Mount("/api/v1/admin/plugins", plugins::NewHandler(host_, auth, logger_)->Routes());
  const std::string hostPath = "/api/v1/admin/plugins/pay_k/config";
  const Json stored = {{"api_url", "https://api.example"}, {"merchant_key", "mk-st0red"}, {"pid", "1001"}};
  struct Case {
    std::string label;
    std::function<Reply()> save;
  };
  const std::vector<Case> cases = {
      {"patch of one other field",
       [&] { return Serve(*hostTree, "PATCH", hostPath, Json{{"config", {{"pid", "1002"}}}}, "super_admin"); }},
      {"put without the key (settings tree)",
       [&] { return Plugin("PUT", "/payment/pay_k/config", {{"values", {{"api_url", "https://api.example"}}}}); }},
      {"put without the key (plugin host)",
       [&] { return Serve(*hostTree, "PUT", hostPath, Json{{"config", {{"api_url", "https://api.example"}}}}, "super_admin"); }},
      {"settings view to the settings tree",
       [&] { return Plugin("PUT", "/payment/pay_k/config", Plugin("GET", "/payment/pay_k/config").data()); }},
      {"host view to the plugin host",
       [&] { return Serve(*hostTree, "PUT", hostPath, Serve(*hostTree, "GET", hostPath, nullptr, "super_admin").data(), "super_admin"); }},
      {"host view to the settings tree",
       [&] { return Plugin("PUT", "/payment/pay_k/config", Serve(*hostTree, "GET", hostPath, nullptr, "super_admin").data()); }},
      {"settings view to the plugin host",
       [&] { return Serve(*hostTree, "PUT", hostPath, Plugin("GET", "/payment/pay_k/config").data(), "super_admin"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    root_.SetConfig("pay_k", stored);
    const Reply r = c.save();
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const Json config = paymentConfig(*service_, "pay_k");
    EXPECT_EQ(config["merchant_key"], "mk-st0red");
    EXPECT_EQ(config["api_url"], "https://api.example");
  }
}

}  // namespace
}  // namespace orv::commerce::testing
