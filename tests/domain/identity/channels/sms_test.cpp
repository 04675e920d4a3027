#include "domain/identity/sms.h"

#include <gtest/gtest.h>

#include <sstream>

#include "domain/identity/http_error.h"
#include "domain/identity/pii.h"
#include "plugins/service.h"
#include "support/db_fixture.h"
#include "support/fakes/fake_aliyun_sms.h"
#include "support/fakes/test_plugins.h"
#include "support/seed.h"

namespace orv::identity {
namespace {

using nlohmann::json;
using testsupport::FakeAliyunSMS;
using testsupport::SeedSetting;
using testsupport::SeedSettingRaw;
using testsupport::TestPluginRoot;

class SMSTest : public testsupport::DatabaseTest {
 protected:
  SMSTest() : aliyun_("AKID-test", "ak-secret-value") {}

  // A complete built-in configuration pointing at the fake endpoint.
  void SeedBuiltin() {
    SeedSetting(pool(), "notification.sms.enabled", true);
    SeedSetting(pool(), "notification.sms.provider", "mode.sms.aliyunsms.provider:create_provider");
    SeedSetting(pool(), "notification.sms.access_key_id", "AKID-test");
    SeedSetting(pool(), "notification.sms.access_key_secret", "ak-secret-value");
    SeedSetting(pool(), "notification.sms.endpoint", aliyun_.endpoint());
    SeedSetting(pool(), "notification.sms.sign_name", "露玛云");
  }

  std::unique_ptr<DBSMSProvider> Provider(std::shared_ptr<const plugins::Service> svc = nullptr) {
    return std::make_unique<DBSMSProvider>(pool(), logger_, std::move(svc));
  }

  // The refusal as "<status> <detail>", or "" when the send succeeded.
  std::string Send(SMSProvider& p, std::string_view purpose = "register", std::string_view code = "123456") {
    try {
      p.SendVerificationCode("13800138000", code, purpose);
      return "";
    } catch (const HTTPError& e) {
      return std::to_string(e.Status) + " " + e.Detail.get<std::string>();
    }
  }

  FakeAliyunSMS aliyun_;
  std::stringstream log_;
  log::LoggerPtr logger_ = std::make_shared<log::Logger>(log_, log::Level::Debug);
};

TEST_F(SMSTest, LoggingProviderNeverLogsTheCode) {
  LoggingSMSProvider p(logger_);
  EXPECT_EQ(Send(p, "login", "987654"), "");
  EXPECT_NE(log_.str().find("sms provider is not migrated yet; verification code saved but not sent"), std::string::npos);
  EXPECT_NE(log_.str().find("phone=13800138000"), std::string::npos);
  EXPECT_NE(log_.str().find("purpose=login"), std::string::npos);
  EXPECT_EQ(log_.str().find("987654"), std::string::npos);
}

TEST_F(SMSTest, SettingsAreRequired) {
  DBSMSProvider no_db(db::Pool{}, logger_, nullptr);
  EXPECT_EQ(Send(no_db), "503 数据库未启用，无法读取短信配置");
  EXPECT_EQ(Send(*Provider()), "400 短信服务未启用");  // no rows at all
  SeedBuiltin();
  SeedSetting(pool(), "notification.sms.enabled", "off");
  EXPECT_EQ(Send(*Provider()), "400 短信服务未启用");
  EXPECT_TRUE(aliyun_.calls().empty());
}

TEST_F(SMSTest, BuiltInClientSendsTheSignedVerifyCodeRequest) {
  SeedBuiltin();
  SeedSetting(pool(), "notification.sms.template_code", "SMS_999");  // not used for known purposes
  EXPECT_EQ(Send(*Provider(), "register", "012345"), "");

  auto calls = aliyun_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].signature_ok) << calls[0].problem;
  EXPECT_EQ(calls[0].method, "POST");
  std::map<std::string, std::string> expected = {
      {"PhoneNumber", "13800138000"}, {"CountryCode", "86"},       {"SignName", "露玛云"},
      {"TemplateCode", "100001"},     {"TemplateParam", R"({"code":"012345","min":"10"})"},
      {"ValidTime", "600"},           {"CodeLength", "6"},         {"CodeType", "1"},
      {"DuplicatePolicy", "1"},       {"Interval", "60"},          {"ReturnVerifyCode", "false"},
      {"SchemeName", "Lumora Cloud"},
  };
  EXPECT_EQ(calls[0].params, expected);

  const std::map<std::string, std::string> templates = {{"login", "100001"}, {"bind", "100004"}};
  for (const auto& [purpose, code] : templates) {
    EXPECT_EQ(Send(*Provider(), purpose), "");
    EXPECT_EQ(aliyun_.calls().back().params["TemplateCode"], code) << purpose;
  }
}

TEST_F(SMSTest, TemplateCodeOfUnknownPurposesComesFromTheSettings) {
  SeedBuiltin();
  EXPECT_EQ(Send(*Provider(), "other"), "503 短信模板 Code 未配置");
  EXPECT_TRUE(aliyun_.calls().empty());
  SeedSetting(pool(), "notification.sms.template_code", "SMS_777");
  EXPECT_EQ(Send(*Provider(), "other"), "");
  EXPECT_EQ(aliyun_.calls().back().params["TemplateCode"], "SMS_777");
}

TEST_F(SMSTest, ServiceRefusalsAndFailures) {
  SeedBuiltin();
  struct Case {
    int status;
    std::string body;
    std::string result;
    std::string logged;
  };
  std::vector<Case> cases = {
      // The service's own words are logged, never shown to the anonymous caller.
      {200, R"({"Success":true,"Code":"isv.BUSINESS_LIMIT_CONTROL","Message":"触发流控"})", "400 短信发送失败", "触发流控"},
      {200, R"({"Success":false,"Code":"OK"})", "400 短信发送失败", "aliyun sms rejected"},
      {200, R"({"Code":"OK"})", "400 短信发送失败", "aliyun sms rejected"},
      {200, "", "400 短信发送失败", "aliyun sms rejected"},
      {500, R"({"Code":"InternalError","Message":"boom"})", "503 短信发送失败，请稍后重试", "aliyun sms send failed"},
      {200, "not json", "503 短信发送失败，请稍后重试", "aliyun sms send failed"},
  };
  for (const auto& c : cases) {
    aliyun_.SetReply(c.status, c.body);
    log_.str("");
    EXPECT_EQ(Send(*Provider()), c.result) << c.body;
    EXPECT_NE(log_.str().find(c.logged), std::string::npos) << log_.str();
  }
}

TEST_F(SMSTest, BadSignatureIsACallFailureAndTheSecretIsNotLogged) {
  SeedBuiltin();
  SeedSetting(pool(), "notification.sms.access_key_secret", "a-different-secret");
  EXPECT_EQ(Send(*Provider()), "503 短信发送失败，请稍后重试");
  ASSERT_EQ(aliyun_.calls().size(), 1u);
  EXPECT_FALSE(aliyun_.calls()[0].signature_ok);
  EXPECT_NE(log_.str().find("SignatureDoesNotMatch"), std::string::npos) << log_.str();
  EXPECT_EQ(log_.str().find("a-different-secret"), std::string::npos);
}

TEST_F(SMSTest, EncryptedAccessKeySecretSignsAndClearRowsStillWork) {
  const std::string signing = "sms-test-signing-secret";
  SeedBuiltin();  // the secret in clear, as older rows hold it
  DBSMSProvider provider(pool(), logger_, nullptr, signing);
  EXPECT_EQ(Send(provider), "");
  SeedSetting(pool(), "notification.sms.access_key_secret", encryptSecret("ak-secret-value", signing));
  EXPECT_EQ(Send(provider), "");
  // Under another signing secret the stored text does not decrypt and is used as it is: refused.
  DBSMSProvider other(pool(), logger_, nullptr, "another-signing-secret");
  EXPECT_EQ(Send(other), "503 短信发送失败，请稍后重试");
  auto calls = aliyun_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].signature_ok) << calls[0].problem;
  EXPECT_TRUE(calls[1].signature_ok) << calls[1].problem;
  EXPECT_FALSE(calls[2].signature_ok);
  EXPECT_EQ(log_.str().find("ak-secret-value"), std::string::npos);
}

TEST_F(SMSTest, IncompleteOrUnsupportedConfiguration) {
  SeedBuiltin();
  SeedSettingRaw(pool(), "notification.sms.sign_name", "");
  EXPECT_EQ(Send(*Provider()), "503 短信服务未配置完整：sign_name");
  SeedSetting(pool(), "notification.sms.access_key_id", "   ");
  EXPECT_EQ(Send(*Provider()), "503 短信服务未配置完整：access_key_id, sign_name");
  SeedSetting(pool(), "notification.sms.provider", "mode.sms.tencent.provider:create_provider");
  EXPECT_EQ(Send(*Provider()), "503 当前短信插件尚未支持 Orvane 原生发送");
  EXPECT_TRUE(aliyun_.calls().empty());
}

TEST_F(SMSTest, ConfigurationDefaultsAndReadings) {
  SeedSetting(pool(), "notification.sms.enabled", "yes");
  SeedSetting(pool(), "notification.sms.endpoint", "");
  SeedSettingRaw(pool(), "notification.sms.provider", "");
  SeedSetting(pool(), "notification.sms.sign_name", " Sign ");
  SeedSetting(pool(), "notification.sms.unknown", "x");
  smsConfig cfg = Provider()->loadConfig();
  EXPECT_TRUE(cfg.Enabled);
  EXPECT_EQ(cfg.Endpoint, "dypnsapi.aliyuncs.com");
  EXPECT_EQ(cfg.Provider, "mode.sms.aliyunsms.provider:create_provider");
  EXPECT_EQ(cfg.SignName, "Sign");
  EXPECT_EQ(missingSMSConfig(cfg), (std::vector<std::string>{"access_key_id", "access_key_secret"}));
  EXPECT_EQ(smsConfigMap(cfg).dump(),
            R"({"enabled":true,"provider":"mode.sms.aliyunsms.provider:create_provider","access_key_id":"",)"
            R"("access_key_secret":"","endpoint":"dypnsapi.aliyuncs.com","sign_name":"Sign","template_code":""})");
}

class SMSPluginTest : public SMSTest {
 protected:
  void SetUp() override {
    SMSTest::SetUp();
    plugins_.Install("test_sms", "sms");
    SeedSetting(pool(), "notification.sms.enabled", true);
    SeedSetting(pool(), "notification.sms.provider", "plugin:test_sms");
    SeedSetting(pool(), "notification.sms.sign_name", "FromSettings");
  }
  TestPluginRoot plugins_;
};

TEST_F(SMSPluginTest, PluginGetsTheCodeAndTheMergedConfiguration) {
  plugins_.SetConfig("test_sms", {{"sign_name", "FromPlugin"}, {"api_key", "k"}});
  EXPECT_EQ(Send(*Provider(plugins_.NewService()), "bind", "555666"), "");
  json req = plugins_.LastRequest("test_sms");
  EXPECT_EQ(req["method"], "sms.send");
  const json& p = req["params"];
  EXPECT_EQ(p["phone"], "13800138000");
  EXPECT_EQ(p["code"], "555666");
  EXPECT_EQ(p["purpose"], "bind");
  EXPECT_FALSE(p.contains("template_code"));  // none configured
  EXPECT_EQ(p["template_data"], (json{{"code", "555666"}, {"purpose", "bind"}}));
  EXPECT_EQ(p["config"]["sign_name"], "FromPlugin");
  EXPECT_EQ(p["config"]["api_key"], "k");
  EXPECT_EQ(p["config"]["provider"], "plugin:test_sms");
  EXPECT_EQ(p["config"]["enabled"], true);

  SeedSetting(pool(), "notification.sms.template_code", "SMS_1");
  EXPECT_EQ(Send(*Provider(plugins_.NewService()), "register"), "");
  EXPECT_EQ(plugins_.LastRequest("test_sms")["params"]["template_code"], "SMS_1");
}

TEST_F(SMSPluginTest, PluginFailures) {
  EXPECT_EQ(Send(*Provider()), "503 短信插件运行时未启用");

  // The callers are anonymous: the plugin's words go to the log, they get the fixed text.
  struct Case { std::string name; json result; bool failing; std::string logged; } cases[] = {
      {"refusal with a message", {{"ok", false}, {"message", "  quota exceeded for key AK-123  "}}, false,
       "quota exceeded for key AK-123"},
      {"refusal without a message", {{"ok", false}, {"message", " "}}, false, "sms plugin rejected"},
      {"failing call", nullptr, true, "sms plugin send failed"},
  };
  for (const auto& c : cases) {
    if (!c.result.is_null()) plugins_.SetResult("test_sms", c.result);
    plugins_.SetFailing("test_sms", c.failing);
    log_.str("");
    EXPECT_EQ(Send(*Provider(plugins_.NewService())), "503 短信插件发送失败") << c.name;
    EXPECT_NE(log_.str().find(c.logged), std::string::npos) << c.name << ": " << log_.str();
  }
}

}  // namespace
}  // namespace orv::identity
