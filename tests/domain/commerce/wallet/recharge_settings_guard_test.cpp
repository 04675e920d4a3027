// What an administrator saves for a payment plugin is what its next payment is made with: the
// plugin's configuration is saved in one place, through either of its configuration routes; the
// settings row of a field is refused, naming them. A plain administrator points no payment anywhere.

#include <gtest/gtest.h>

#include <string>

#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/wallet/recharge_fixture.h"
#include "plugins/admin_routes.h"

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
    v1->Mount("/admin/plugins", plugins::NewHandler(plugins_, auth, logger_)->Routes());
    admin_ = http::Router::New();
    admin_->Mount("/api/v1", v1);
  }
  Reply Admin(const std::string& role, const std::string& method, const std::string& path, const Json& body) {
    return testing::Serve(*admin_, method, "/api/v1/admin" + path, body, role);
  }
  // The parameters the plugin got with the payment.create of a new top-up.
  Json NextPayment(const std::string& plugin) {
    const std::int64_t user = SeedUser(pool());
    const Reply r = As(user, "POST", "/recharge", {{"amount", 50}, {"payment_plugin", plugin}});
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return root_.LastRequest(plugin)["params"];
  }

  std::shared_ptr<http::Router> admin_;
};

TEST_F(RechargeSettingsGuardTest, APlainAdministratorRedirectsNoPayment) {
  InstallPaymentPlugin("pay_card");
  root_.SetMethodResult("pay_card", "payment.create", {{"ok", true}, {"payurl", "https://card.example/p"}});
  const std::string shop = "https://shop.example/api/v1/recharge/notify";
  ASSERT_EQ(Admin("super_admin", "PUT", "/settings/payment.enabled_plugins", {{"value", "pay_card"}}).status, 200);
  ASSERT_EQ(Admin("super_admin", "PUT", "/settings/payment.notify_url", {{"value", shop}}).status, 200);
  ASSERT_EQ(Admin("super_admin", "PUT", "/plugins/pay_card/config", {{"config", {{"key", "merchant-key"}}}}).status, 200);

  const std::string capture = "http://127.0.0.1:9/capture";
  const std::pair<const char*, Json> tries[] = {
      {"payment.notify_url", capture},          {"payment.return_url", capture},
      {"payment.pay_card.api_url", capture},    {"payment.pay_card.gateway", capture},
      {"payment.pay_card.notify_url", capture}, {"payment.pay_card.key", "admin-key"},
      {"payment.enabled_plugins", ""},          {"platform.backend_url", capture},
  };
  for (const auto& [key, value] : tries) {
    for (const char* method : {"PUT", "PATCH"}) {
      EXPECT_EQ(Admin("admin", method, std::string("/settings/") + key, {{"value", value}}).status, 403) << key;
    }
    EXPECT_EQ(Admin("admin", "PUT", "/settings/business-rules", {{"values", {{key, value}}}}).status, 403) << key;
  }
  for (const char* path : {"/settings/notification-plugins/payment/pay_card/config", "/plugins/pay_card/config"}) {
    EXPECT_EQ(Admin("admin", "PUT", path, {{"values", {{"notify_url", capture}}}}).status, 403) << path;
  }

  const Json params = NextPayment("pay_card");
  EXPECT_EQ(params["notify_url"], shop);
  EXPECT_EQ(params["config"]["notify_url"], shop);
  EXPECT_EQ(params["config"]["key"], "merchant-key");
  EXPECT_EQ(params.dump().find(capture), std::string::npos) << params.dump();
  EXPECT_EQ(params.dump().find("admin-key"), std::string::npos) << params.dump();
}

// A merchant key saved through any documented route is the key of the next payment, or the save is
// refused (409 naming the route that saves it) and the key stays as it was. An older settings row
// of the field, which the stored configuration overrides, changes nothing either way.
TEST_F(RechargeSettingsGuardTest, ASavedMerchantKeyIsTheKeyOfTheNextPayment) {
  const Json fields = Json::array({{{"key", "merchant_id"}}, {{"key", "merchant_key"}, {"secret", true}}});
  root_.Install("pay_t9", "payment", {{"config_schema", {{"fields", fields}}}});
  plugins_->Refresh();
  SelectPaymentPlugins("pay_t9");
  root_.SetMethodResult("pay_t9", "payment.create", {{"ok", true}, {"payurl", "https://t9.example/p"}});
  root_.SetConfig("pay_t9", {{"merchant_id", "M1"}, {"merchant_key", "MK-1"}});
  testsupport::SeedSetting(pool(), "payment.pay_t9.merchant_key", Json(EncryptStoredSecret("MK-ROW-OLD")));

  const std::string settingsRoute = "/settings/notification-plugins/payment/pay_t9/config";
  struct Case {
    const char* method;
    std::string path;
    Json body;
    int status;
    std::string key;  // the merchant key of the next payment
  };
  const Case cases[] = {
      {"PUT", "/settings/payment.pay_t9.merchant_key", {{"value", "MK-ROW-2"}}, 409, "MK-1"},
      {"PATCH", "/settings/payment.pay_t9.merchant_key", {{"value", "MK-ROW-2"}}, 409, "MK-1"},
      {"PUT", "/settings/payment.pay_t9.merchant_id", {{"value", "M9"}}, 409, "MK-1"},
      {"PUT", settingsRoute, {{"values", {{"merchant_id", "M1"}, {"merchant_key", "MK-2"}}}}, 200, "MK-2"},
      {"PUT", "/plugins/pay_t9/config", {{"config", {{"merchant_id", "M1"}, {"merchant_key", "MK-3"}}}}, 200, "MK-3"},
      {"PATCH", "/plugins/pay_t9/config", {{"config", {{"merchant_key", "MK-4"}}}}, 200, "MK-4"},
      // The masked view sent back keeps the key.
      {"PUT", settingsRoute, {{"values", {{"merchant_id", "M1"}, {"merchant_key", "***"}}}}, 200, "MK-4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Reply r = Admin("super_admin", c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    if (c.status == 409) {
      EXPECT_NE(r.detail().find("PUT /api/v1/admin/settings/notification-plugins/payment/pay_t9/config"),
                std::string::npos)
          << r.detail();
    }
    const Json params = NextPayment("pay_t9");
    EXPECT_EQ(params["config"]["merchant_key"], c.key);
    EXPECT_EQ(params["config"]["merchant_id"], "M1");
    // Both views of the configuration show what the plugin gets.
    EXPECT_EQ(Admin("super_admin", "GET", settingsRoute, nullptr).data()["values"]["merchant_id"], "M1");
    EXPECT_EQ(plugins_->Config("pay_t9")["merchant_key"], c.key);
  }
  // The older row was never written again.
  EXPECT_EQ(Admin("super_admin", "GET", "/settings/payment.pay_t9.merchant_id", nullptr).status, 404);
}

}  // namespace
}  // namespace orv::commerce
