// A plain administrator cannot point a payment plugin anywhere: the addresses and keys a recharge
// sends to the plugin come from what the super administrator wrote, whatever the administrator
// tried through the settings editor.

#include <gtest/gtest.h>

#include <string>

#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/wallet/recharge_fixture.h"

namespace orv::commerce {
namespace {

using testing::RechargeTest;
using testing::Reply;
using testsupport::SeedUser;

class RechargeSettingsGuardTest : public RechargeTest {
 protected:
  void SetUp() override {
    RechargeTest::SetUp();
    SetStoredSecretKey("recharge-settings-guard-secret");
    auto auth = middleware::NewAuth(std::make_shared<testing::RoleAuthenticator>(), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/admin/settings", NewAdminHandler(service_, auth, logger_)->SettingRoutes());
    admin_ = http::Router::New();
    admin_->Mount("/api/v1", v1);
  }
  Reply Admin(const std::string& role, const std::string& method, const std::string& path, const Json& body) {
    return testing::Serve(*admin_, method, "/api/v1/admin/settings" + path, body, role);
  }
  // The configuration the plugin got with its last payment.create.
  Json RechargeConfig() {
    const std::int64_t user = SeedUser(pool());
    const Reply r =
        As(user, "POST", "/recharge", {{"amount", 50}, {"payment_plugin", "pay_card"}, {"payment_method", "card"}});
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return root_.LastRequest("pay_card")["params"];
  }

  std::shared_ptr<http::Router> admin_;
};

TEST_F(RechargeSettingsGuardTest, APlainAdministratorRedirectsNoPayment) {
  InstallPaymentPlugin("pay_card");
  root_.SetMethodResult("pay_card", "payment.create", {{"ok", true}, {"payurl", "https://card.example/p"}});
  const std::string shop = "https://shop.example/api/v1/recharge/notify";
  ASSERT_EQ(Admin("super_admin", "PUT", "/payment.enabled_plugins", {{"value", "pay_card"}}).status, 200);
  ASSERT_EQ(Admin("super_admin", "PUT", "/payment.notify_url", {{"value", shop}}).status, 200);
  ASSERT_EQ(Admin("super_admin", "PUT", "/payment.pay_card.key", {{"value", "merchant-key"}}).status, 200);

  const std::string capture = "http://127.0.0.1:9/capture";
  const std::pair<const char*, Json> tries[] = {
      {"payment.notify_url", capture},          {"payment.return_url", capture},
      {"payment.pay_card.api_url", capture},    {"payment.pay_card.gateway", capture},
      {"payment.pay_card.notify_url", capture}, {"payment.pay_card.key", "admin-key"},
      {"payment.enabled_plugins", ""},
  };
  for (const auto& [key, value] : tries) {
    for (const char* method : {"PUT", "PATCH"}) {
      EXPECT_EQ(Admin("admin", method, std::string("/") + key, {{"value", value}}).status, 403) << key;
    }
    EXPECT_EQ(Admin("admin", "PUT", "/business-rules", {{"values", {{key, value}}}}).status, 403) << key;
  }

  const Json params = RechargeConfig();
  EXPECT_EQ(params["notify_url"], shop);
  EXPECT_EQ(params["config"]["notify_url"], shop);
  EXPECT_EQ(params["config"]["key"], "merchant-key");
  EXPECT_EQ(params.dump().find(capture), std::string::npos) << params.dump();
  EXPECT_EQ(params.dump().find("admin-key"), std::string::npos) << params.dump();

  // The super administrator's own change does reach the plugin, and the stored merchant key,
  // theirs to write, stays with it.
  ASSERT_EQ(Admin("super_admin", "PUT", "/payment.pay_card.merchant", {{"value", "m-2"}}).status, 200);
  const Json config = RechargeConfig()["config"];
  EXPECT_EQ(config["merchant"], "m-2");
  EXPECT_EQ(config["key"], "merchant-key");
}

// A plugin that declares its configuration fields takes rows of those fields only (and of the
// ones the shop fills itself); an undeclared one is a typo nothing would read.
TEST_F(RechargeSettingsGuardTest, APluginsRowsAreTheFieldsItDeclares) {
  const Json fields = Json::array({{{"key", "merchant"}}, {{"key", "key"}, {"secret", true}}});
  root_.Install("pay_decl", "payment", {{"config_schema", {{"fields", fields}}}});
  plugins_->Refresh();
  for (const char* key : {"payment.pay_decl.merchant", "payment.pay_decl.notify_url", "payment.pay_decl.key",
                          "payment.not_installed.anything"}) {
    Reply r = Admin("super_admin", "PUT", std::string("/") + key, {{"value", "v"}});
    EXPECT_EQ(r.status, 200) << key << " " << r.body.dump();
  }
  Reply typo = Admin("super_admin", "PUT", "/payment.pay_decl.merchnat", {{"value", "v"}});
  EXPECT_EQ(typo.status, 400);
  EXPECT_NE(typo.detail().find("payment.pay_decl.merchnat"), std::string::npos) << typo.detail();
}

}  // namespace
}  // namespace orv::commerce
