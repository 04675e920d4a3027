// The settings editor, business rules and secret settings through the admin tree, on MariaDB.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "db/record.h"
#include "domain/commerce/admin/settings.h"
#include "domain/commerce/core/secret_settings.h"
#include "domain/commerce/core/settings_readers.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/notify/business_email.h"
#include "domain/commerce/wallet/recharge.h"
#include "domain/identity/email.h"
#include "domain/identity/pii.h"
#include "domain/identity/settings_reader.h"
#include "domain/identity/sms.h"
#include "net/mail_text.h"
#include "settings/secret_keys.h"
#include "settings/setting_key.h"
#include "settings/setting_rules.h"
#include "support/concurrent.h"
#include "support/fakes/fake_aliyun_sms.h"
#include "support/fakes/fake_smtp_server.h"
#include "support/fakes/test_plugins.h"
#include "../admin_fixture.h"

namespace orv::commerce::testing {
namespace {

constexpr char kSigningSecret[] = "settings-test-signing-secret";

class SettingsTest : public AdminTest {
 protected:
  // The payment plugin "x" whose rows the tests write: its schema declares the fields and marks
  // the secrets, top-level ones and those inside list or object values.
  std::shared_ptr<plugins::Service> pluginService() override {
    Json fields = Json::array({{{"key", "gateway"}}, {{"key", "api_url"}}, {{"key", "accounts"}}});
    for (const char* key : {"apikey", "secret", "private_key", "pin_token", "secret_key"}) {
      fields.push_back({{"key", key}, {"secret", true}});
    }
    plugins_.Install("x", "payment", {{"config_schema", {{"fields", fields}}}});
    return plugins_.NewService();
  }

  void SetUp() override {
    AdminTest::SetUp();
    SetStoredSecretKey(kSigningSecret);
    auto auth = middleware::NewAuth(std::make_shared<RoleAuthenticator>(), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/admin/settings", NewAdminHandler(service_, auth, logger_)->SettingRoutes());
    tree_ = http::Router::New();
    tree_->Mount("/api/v1", v1);
  }

  // As a super_admin, who may write every key.
  Reply Set(const std::string& key, const Json& body, const std::string& method = "PUT") {
    return Do(method, "/api/v1/admin/settings/" + key, body, "super_admin");
  }

  // The stored text of the key's value; "NULL" for SQL NULL, "none" without a row.
  static std::string Stored(const std::string& key) {
    auto row = pool().QueryRow("SELECT `value` FROM `system_settings` WHERE `key` = ?", {key});
    if (!row) return "none";
    return row->IsNull(0) ? "NULL" : row->Get<std::string>(0);
  }

  static std::int64_t Rows(const std::string& key) {
    return pool().QueryRow("SELECT COUNT(*) FROM `system_settings` WHERE `key` = ?", {key})->Get<std::int64_t>(0);
  }

  static std::vector<std::string> Keys(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item["key"].get<std::string>());
    return out;
  }

  testsupport::TestPluginRoot plugins_;
};

TEST(CanonicalJSONText, SortedCompactShortestAndHTMLSafe) {
  struct Case {
    Json value;
    std::string text;
  } cases[] = {
      {Json(1000.0), "1000"},
      {Json(1.5), "1.5"},
      {Json(0.1), "0.1"},
      {Json(0.000001), "0.000001"},
      {Json(1e-7), "1e-7"},
      {Json(-2.5e-9), "-2.5e-9"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e21), "1e+21"},
      {Json(30), "30"},
      {Json("30"), "\"30\""},
      {Json(std::int64_t{9007199254740993}), "9007199254740993"},
      {Json("<b>&</b>"), R"("\u003cb\u003e\u0026\u003c/b\u003e")"},
      {Json::parse(R"({"b":{"d":1,"c":[2.0,{"z":1,"y":2}]},"a":null,"<":true})"),
       R"({"\u003c":true,"a":null,"b":{"c":[2,{"y":2,"z":1}],"d":1}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(canonicalJSONText(c.value).value_or("?"), c.text);
    EXPECT_EQ(nlohmann::json(Json::parse(c.text)), nlohmann::json(c.value));  // reads back to the same value
  }
  EXPECT_TRUE(jsonRawFromAny(Json()).empty());
  EXPECT_TRUE(jsonRawFromAny(Json(std::numeric_limits<double>::quiet_NaN())).empty());
}

TEST(SettingKey, OneSpelling) {
  struct Case { std::string in; std::optional<std::string> want; } cases[] = {
      {"notification.email.smtp_host", "notification.email.smtp_host"},
      {" payment.MyPay.api-key\t", "payment.MyPay.api-key"},
      {"notificati\u00f3n.email.smtp_host", std::nullopt},
      {"\uff4eotification.email.smtp_host", std::nullopt},
      {"notification.email.smtp_host\u200b", std::nullopt},
      {"notification email", std::nullopt},
      {"a/b", std::nullopt},
      {std::string(192, 'k'), std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(settings::canonicalSettingKey(c.in), c.want) << c.in;
}

// The spelling the code reads a key by: lower case, but for the plugin's part of a payment
// plugin's own key.
TEST(SettingKey, AsRead) {
  struct Case { std::string in; std::optional<std::string> want; } cases[] = {
      {"platform.site_name", "platform.site_name"},
      {" Platform.Registration_Enabled\t", "platform.registration_enabled"},
      {"NOTIFICATION.EMAIL.SMTP_HOST", "notification.email.smtp_host"},
      {"Payment.Notify_URL", "payment.notify_url"},
      {"payment.MyPay.api-key", "payment.MyPay.api-key"},
      {"PAYMENT.MyPay.AppId", "payment.MyPay.AppId"},
      {"payment.", "payment."},
      {"notificati\u00f3n.email.smtp_host", std::nullopt},
      {"\uff4eotification.email.smtp_host", std::nullopt},
      {"Notification.Email.Smtp_Host\u200b", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(settings::settingKeyAsRead(c.in), c.want) << c.in;
}

// A setting is a secret because the settings table marks it, or, for a payment plugin's field
// row, because the plugin marks the field; its name decides nothing.
TEST(SecretSettingKey, TheMarkDecidesNotTheName) {
  struct Case {
    const char* key;
    std::vector<std::string> pluginMarked;
    bool secret;
  } cases[] = {
      {"notification.email.smtp_password", {}, true},    {"notification.sms.access_key_secret", {}, true},
      {"notification.sms.access_key_id", {}, false},     {"verification.aliyun_idcert.appcode", {}, true},
      {"verification.baidu_face_v3.access_key", {}, true}, {"verification.tencent.secret_id", {}, true},
      {"payment.epay.key", {}, false},                   {"payment.epay.key", {"key"}, true},
      {"payment.epay.KEY", {"key"}, true},               {"payment.x.apikey", {"key"}, false},
      {"payment.x.token_url", {"key"}, false},           {"payment.notify_url", {"notify_url"}, false},
      {"auth.enabled_plugins", {}, false},
      {"points.qq_answer", {}, false},                   {"platform.site_name", {}, false},
      // A key the table does not know cannot be told a value: it is never shown.
      {"auth.github.client_secret", {}, true},           {"legacy.smtp_passwd", {}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(settings::isSecretSettingKey(c.key, c.pluginMarked), c.secret) << c.key;
  EXPECT_EQ(settings::secretSettingKeys().size(), 8u);
}

// Who writes a key comes from its family, whatever the rest of its name: every key under the
// payment, sign-in, verification, mail and SMS families and every address people or gateways are
// sent to is a super_admin's; the business rules and the storefront's look are an admin's.
TEST(SettingRules, WriterByFamilyNotByName) {
  struct Case {
    std::string key;
    settings::WriterRole want;
  } cases[] = {
      {"payment.enabled_plugins", settings::WriterRole::super_admin},
      {"payment.notify_url", settings::WriterRole::super_admin},
      {"payment.return_url", settings::WriterRole::super_admin},
      {"payment.pay_card.gateway", settings::WriterRole::super_admin},  // no host/url/endpoint in its name
      {"payment.pay_card.merchant", settings::WriterRole::super_admin},
      {"payment.anything", settings::WriterRole::super_admin},          // unknown, still the family's
      {"auth.enabled_plugins", settings::WriterRole::super_admin},
      {"auth.github.client_id", settings::WriterRole::super_admin},
      {"verification.enabled", settings::WriterRole::super_admin},
      {"verification.default_mode", settings::WriterRole::super_admin},
      {"verification.quota_price_cents", settings::WriterRole::super_admin},
      {"notification.sms.template_code", settings::WriterRole::super_admin},
      {"notification.email.smtp_from_name", settings::WriterRole::super_admin},
      {"platform.frontend_url", settings::WriterRole::super_admin},
      {"platform.backend_url", settings::WriterRole::super_admin},
      {"platform.promotion_base_url", settings::WriterRole::super_admin},
      {"promotion.base_url", settings::WriterRole::super_admin},
      {"platform.site_name", settings::WriterRole::admin},
      {"platform.logo_url", settings::WriterRole::admin},
      {"frontend.hero_video_url", settings::WriterRole::admin},
      {"refund.full_refund_days", settings::WriterRole::admin},
      {"finance.recharge_min_cents", settings::WriterRole::admin},
  };
  for (const auto& c : cases) EXPECT_EQ(settings::settingWriter(c.key), c.want) << c.key;

  // Known: the keys the shop reads and a payment plugin's own fields; nothing else.
  for (const char* key : {"refund.full_refund_days", "notification.sms.template_code", "verification.tencent.endpoint",
                          "payment.pay_card.merchant", "payment.MyPay.api-key", "auth.enabled_plugins",
                          "disk.price_per_gb_cents"}) {
    EXPECT_NE(settings::findSettingRule(key), nullptr) << key;
  }
  for (const char* key : {"refund.full_refund_limt", "platform.site_nam", "foo.bar", "payment.pay_card",
                          "payment.pay_card.", "payment..key", "auth.github.client_secret", "verification.foo",
                          "notification.email.smtp_hots", "Refund.Full_Refund_Days"}) {
    EXPECT_EQ(settings::findSettingRule(key), nullptr) << key;
  }
}

// What a rule takes: the forms every reader of its type reads alike, inside the bounds; null (the
// default) always.
TEST(SettingRules, ValuesOutsideTheirRuleAreNamed) {
  auto rule = [](const char* key) { return *settings::findSettingRule(key); };
  struct Case {
    const char* key;
    Json value;
    bool fits;
  } cases[] = {
      {"refund.full_refund_days", 3, true},
      {"refund.full_refund_days", "3", true},
      {"refund.full_refund_days", " +7 ", true},
      {"refund.full_refund_days", 5.0, true},
      {"refund.full_refund_days", nullptr, true},
      {"refund.full_refund_days", 0, true},
      {"refund.full_refund_days", 30, true},
      {"refund.full_refund_days", "three", false},
      {"refund.full_refund_days", 31, false},
      {"refund.full_refund_days", -1, false},
      {"refund.full_refund_days", 2.5, false},
      {"refund.full_refund_days", "", false},
      {"refund.full_refund_days", true, false},
      {"refund.full_refund_days", Json::array({3}), false},
      {"refund.full_refund_days", 18446744073709551615ull, false},
      {"platform.registration_enabled", false, true},
      {"platform.registration_enabled", "On", true},
      {"platform.registration_enabled", "0", true},
      {"platform.registration_enabled", "maybe", false},
      {"platform.registration_enabled", 1, false},  // a number reads differently in the two switch readers
      {"platform.site_name", "My Cloud", true},
      {"platform.site_name", "云", false},          // 1 character, 2 .. 40
      {"platform.site_name", "云主机", true},
      {"platform.site_name", 42, false},
      {"platform.site_name", std::string(41, 'x'), false},
      {"platform.frontend_url", "https://shop.example.com", true},
      {"platform.frontend_url", "shop.example.com", false},
      {"platform.frontend_url", "https://shop example.com", false},
      {"platform.frontend_url", "javascript:alert(1)", false},
      {"platform.backend_url", "", true},  // lower bound 0: empty means "use the storefront's"
      // Call-back routes are added to it: a query or fragment would swallow them.
      {"platform.backend_url", "https://shop.example.com/backend/", true},
      {"platform.backend_url", "https://shop.example.com/?tenant=7", false},
      {"platform.backend_url", "https://shop.example.com#api", false},
      // Where gateways report payments and payers return: addresses, or blank for the default.
      {"payment.notify_url", "https://hooks.example.com/pay?src=shop", true},
      {"payment.notify_url", "", true},
      {"payment.notify_url", "hooks.example.com/pay", false},
      {"payment.notify_url", Json{{"url", "https://hooks.example.com"}}, false},
      {"payment.return_url", "https://shop.example.com/wallet", true},
      {"payment.return_url", "javascript:alert(1)", false},
      {"frontend.hero_slides", Json::array({1, "x"}), true},  // no type: any JSON value
  };
  for (const auto& c : cases) {
    const std::string problem = settings::settingValueProblem(rule(c.key), c.value);
    EXPECT_EQ(problem.empty(), c.fits) << c.key << " " << c.value.dump() << " " << problem;
  }
}

// A typo, a key nothing reads, a value of the wrong type or outside its bounds: 400 naming the key,
// on the one-key write (PUT and PATCH) and on the business rules, and nothing is stored, the other
// keys of a business-rules body included. A rule that fits is written and read back.
TEST_F(SettingsTest, UnknownKeysAndValuesOutsideTheirRuleAreRefusedOnBothRoutes) {
  ASSERT_EQ(Set("refund.full_refund_days", {{"value", 3}}).status, 200);
  ASSERT_EQ(Set("points.qq_reward", {{"value", 100}}).status, 200);
  auto snapshot = [] {
    std::vector<std::string> out;
    for (const auto& row : pool().Query("SELECT `key`, `value` FROM `system_settings` ORDER BY id")) {
      out.push_back(row.Get<std::string>(0) + "=" + (row.IsNull(1) ? "NULL" : row.Get<std::string>(1)));
    }
    return out;
  };
  const auto before = snapshot();
  struct Case {
    std::string key;
    Json value;
    std::string detail;  // part of the refusal
  } cases[] = {
      {"refund.full_refund_limt", 1, "refund.full_refund_limt"},
      {"platform.site_nam", "X", "platform.site_nam"},
      {"foo.bar", 1, "foo.bar"},
      {"refund.full_refund_days", "three", "invalid value for refund.full_refund_days: must be a whole number"},
      {"refund.full_refund_days", 31, "invalid value for refund.full_refund_days: must be a whole number from 0 to 30"},
      {"refund.full_refund_limit", -1, "refund.full_refund_limit"},
      {"finance.recharge_enabled", "maybe", "finance.recharge_enabled"},
      {"platform.site_name", "", "platform.site_name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.value.dump());
    for (const char* method : {"PUT", "PATCH"}) {
      Reply r = Set(c.key, {{"value", c.value}}, method);
      EXPECT_EQ(r.status, 400) << method << " " << r.body.dump();
      EXPECT_NE(r.detail().find(c.detail), std::string::npos) << method << " " << r.detail();
    }
    // Alone, and beside a rule that fits: the whole body is refused.
    for (const Json& values : {Json{{c.key, c.value}}, Json{{"points.qq_reward", 5}, {c.key, c.value}}}) {
      Reply r = Do("PUT", "/api/v1/admin/settings/business-rules", {{"values", values}}, "super_admin");
      EXPECT_EQ(r.status, 400) << r.body.dump();
      EXPECT_NE(r.detail().find(c.detail), std::string::npos) << r.detail();
    }
  }
  for (const Json& body : {Json::object(), Json{{"values", nullptr}}, Json{{"values", "refund.full_refund_days=5"}}}) {
    Reply r = Do("PUT", "/api/v1/admin/settings/business-rules", body, "super_admin");
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_NE(r.detail().find("values"), std::string::npos) << r.detail();
  }
  EXPECT_EQ(snapshot(), before);

  // Rules that fit are taken and read back, as sent.
  Reply r = Do("PUT", "/api/v1/admin/settings/business-rules",
               {{"values", {{"refund.full_refund_days", 7}, {"platform.registration_enabled", false}}}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(Stored("refund.full_refund_days"), "7");
  EXPECT_EQ(Stored("platform.registration_enabled"), "false");
  ASSERT_EQ(Set("refund.full_refund_days", {{"value", "10"}}).status, 200);
  EXPECT_EQ(Do("GET", "/api/v1/admin/settings/refund.full_refund_days").data()["value"], "10");
  // The keys the shop reads outside the rules stay writable: mail, SMS, verification.
  for (const char* key : {"notification.email.smtp_timeout", "notification.sms.template_code",
                          "verification.leafsm_h5_face.timeout", "verification.retention_days",
                          "recharge.expire_minutes"}) {
    EXPECT_EQ(Set(key, {{"value", "15"}}).status, 200) << key;
  }
}

// The keys outside the business rules have a type and bounds as well, and every writer applies
// them: the one-key write (PUT and PATCH), the business rules and, for its keys, the front-end
// configuration. Nothing is stored on a refusal; the readers then keep their defaults.
TEST_F(SettingsTest, TypedKeysAreRefusedOutsideTheirRuleOnEveryWriter) {
  ASSERT_EQ(Set("platform.site_name", {{"value", "My Shop"}}).status, 200);
  auto snapshot = [] {
    std::vector<std::string> out;
    for (const auto& row : pool().Query("SELECT `key`, `value` FROM `system_settings` ORDER BY id")) {
      out.push_back(row.Get<std::string>(0) + "=" + (row.IsNull(1) ? "NULL" : row.Get<std::string>(1)));
    }
    return out;
  };
  const auto before = snapshot();
  struct Case {
    std::string key;
    Json value;
    const char* role;  // one who may write the key
  } cases[] = {
      {"disk.price_per_gb_cents", -100, "admin"},
      {"disk.price_per_gb_cents", "abc", "admin"},
      {"disk.price_per_gb_cents", 100000000, "admin"},
      {"recharge.expire_minutes", -1, "admin"},
      {"recharge.expire_minutes", "abc", "admin"},
      {"notification.email.smtp_port", "abc", "super_admin"},
      {"notification.email.smtp_port", 0, "super_admin"},
      {"notification.email.smtp_security", "tls", "super_admin"},
      {"notification.email.smtp_security", Json::object(), "super_admin"},
      {"notification.email.smtp_timeout", -5, "super_admin"},
      {"notification.email.enabled", "maybe", "super_admin"},
      {"notification.email.smtp_from_name", "Shop\r\nBcc: x@capture.example", "super_admin"},
      {"notification.sms.sign_name", Json::array({"x"}), "super_admin"},
      {"platform.site_name", Json{{"name", "Shop"}}, "admin"},
      {"platform.site_name", "My\r\nShop", "admin"},
      {"platform.site_name", std::string(300, 'x'), "admin"},
      {"frontend.hero_title", Json{{"t", 1}}, "admin"},
      {"frontend.auth_background_type", "gif", "admin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.value.dump());
    for (const char* method : {"PUT", "PATCH"}) {
      Reply r = Do(method, "/api/v1/admin/settings/" + c.key, {{"value", c.value}}, c.role);
      EXPECT_EQ(r.status, 400) << method << " " << r.body.dump();
      EXPECT_NE(r.detail().find(c.key), std::string::npos) << r.detail();
    }
    Reply rules = Do("PUT", "/api/v1/admin/settings/business-rules",
                     {{"values", {{"refund.full_refund_days", 5}, {c.key, c.value}}}}, c.role);
    EXPECT_EQ(rules.status, 400) << rules.body.dump();
    Reply front = Do("PUT", "/api/v1/admin/settings/frontend-config",
                     {{"frontend.hero_description", "Welcome"}, {c.key, c.value}}, c.role);
    EXPECT_EQ(front.status, 400) << front.body.dump();
  }
  EXPECT_EQ(snapshot(), before);

  // What fits is taken on each writer, in the forms the readers take.
  EXPECT_EQ(Set("disk.price_per_gb_cents", {{"value", "250"}}).status, 200);
  EXPECT_EQ(Do("PUT", "/api/v1/admin/settings/business-rules", {{"values", {{"recharge.expire_minutes", 45}}}}, "admin")
                .status,
            200);
  Reply front = Do("PUT", "/api/v1/admin/settings/frontend-config",
                   {{"platform.site_name", "Cloud Shop"}, {"frontend.auth_background_type", "IMAGE"}}, "admin");
  ASSERT_EQ(front.status, 200) << front.body.dump();
  EXPECT_EQ(front.data()["site_name"], "Cloud Shop");
  EXPECT_EQ(Stored("disk.price_per_gb_cents"), "\"250\"");
  EXPECT_EQ(ruledIntSetting(*service_, "disk.price_per_gb_cents", 100), 250);
  EXPECT_EQ(ruledIntSetting(*service_, "recharge.expire_minutes", 30), 45);
}

// A row stored before the rules (or by hand) that its rule refuses is read as the default by the
// readers, never as what it says: a negative disk price gives no disk away.
TEST_F(SettingsTest, IntegerReadersReadByTheWritersRule) {
  struct Case {
    const char* key;
    const char* stored;
    std::int64_t fallback, want;
  } cases[] = {
      {"disk.price_per_gb_cents", "-100", 100, 100},
      {"disk.price_per_gb_cents", "\"abc\"", 100, 100},
      {"disk.price_per_gb_cents", "\" 250 \"", 100, 250},
      {"disk.price_per_gb_cents", "0", 100, 0},
      {"disk.price_per_gb_cents", "300.0", 100, 300},
      {"recharge.expire_minutes", "0", 30, 30},
      {"recharge.expire_minutes", "-1", 30, 30},
      {"recharge.expire_minutes", "100000000", 30, 30},
      {"recharge.expire_minutes", "60", 30, 60},
      {"recharge.expire_minutes", "null", 30, 30},
  };
  for (const auto& c : cases) {
    pool().Exec("DELETE FROM `system_settings` WHERE `key` = ?", {std::string(c.key)});
    pool().Exec("INSERT INTO `system_settings` (`key`, `value`, `label`, `created_at`, `updated_at`)"
                " VALUES (?, ?, '', NOW(), NOW())",
                {std::string(c.key), std::string(c.stored)});
    EXPECT_EQ(ruledIntSetting(*service_, c.key, c.fallback), c.want) << c.key << " " << c.stored;
  }
  EXPECT_EQ(rechargeExpireMinutes(*service_), 30);  // the last row: null
}

// Each word the table lists for the mail security is taken by the editor and works at the code
// mail sender; a word no sender knows is refused before it is stored.
TEST_F(SettingsTest, EverySecurityWordTheTableListsWorks) {
  const settings::SettingRule* rule = settings::findSettingRule("notification.email.smtp_security");
  ASSERT_NE(rule, nullptr);
  const auto words = settings::settingWords(*rule);
  ASSERT_EQ(words.size(), 4u);
  config::Bootstrap cfg = config::DefaultBootstrap();
  cfg.JWTSecretKey = kSigningSecret;
  ASSERT_EQ(Set("notification.email.provider", {{"value", "smtp"}}).status, 200);
  for (std::string_view word : words) {
    SCOPED_TRACE(std::string(word));
    testsupport::FakeSmtpOptions opts;
    opts.implicit_tls = word == "ssl";
    opts.offer_starttls = word == "starttls";
    testsupport::FakeSmtpServer smtp(opts);
    const std::pair<const char*, Json> rows[] = {
        {"notification.email.enabled", true},
        {"notification.email.smtp_host", "127.0.0.1"},
        {"notification.email.smtp_port", smtp.port()},
        {"notification.email.smtp_user", "mailer"},
        {"notification.email.smtp_from_email", "noreply@example.com"},
        {"notification.email.smtp_validate_certs", false},
        {"notification.email.smtp_security", std::string(word)},
        {"notification.email.smtp_password", "s3cret"},
    };
    for (const auto& [key, value] : rows) ASSERT_EQ(Set(key, {{"value", value}}).status, 200) << key;
    identity::sendEmail(pool(), cfg, nullptr, "boss@shop.test", "code", "123456");
    auto mails = smtp.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].tls, word == "ssl" || word == "starttls");
    EXPECT_EQ(mails[0].auth_user, "mailer");
  }
  Reply r = Set("notification.email.smtp_security", {{"value", "tls"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.detail().find("ssl, starttls, none or plain"), std::string::npos) << r.detail();
}

TEST_F(SettingsTest, EditorCases) {
  // Rows the list cases read, some of keys the shop does not read (written before it refused them).
  for (const char* key : {"platform.site_name", "platform.a", "platformx.b", "finance.x"}) {
    AdminSettingRequest req;
    req.Value = key;
    AdminSetSetting(*service_, key, req);
  }
  struct Case {
    std::string label, method, path;
    Json body;
    int status;
    Json expect;  // members of the reply data (or "detail")
  } cases[] = {
      {"first write with metadata", "PUT", "refund.full_refund_days", {{"value", 7}}, 200,
       {{"key", "refund.full_refund_days"}, {"value", 7}, {"label", "全额退订天数"}, {"value_type", "integer"},
        {"unit", "天"}, {"group", "refund"}, {"min_value", 0}, {"max_value", 30}, {"description", nullptr}}},
      {"update trims the label", "PUT", "refund.full_refund_days", {{"value", 5}, {"label", "  退订天数 "}}, 200,
       {{"value", 5}, {"label", "退订天数"}}},
      {"30 as a string", "PUT", "points.qq_reward", {{"value", "30"}}, 200, {{"value", "30"}}},
      {"30 as a number", "PUT", "points.bilibili_reward", {{"value", 30}}, 200, {{"value", 30}}},
      {"spaces around the key", "GET", "%20refund.full_refund_days%20", nullptr, 200,
       {{"key", "refund.full_refund_days"}, {"value", 5}}},
      {"key without metadata", "PUT", "frontend.hero_title", {{"value", "Hi"}, {"description", " d "}}, 200,
       {{"value_type", "text"}, {"unit", ""}, {"group", "platform"}, {"min_value", nullptr},
        {"max_value", nullptr}, {"label", ""}, {"description", "d"}}},
      {"missing row", "GET", "misc.none", nullptr, 404, {{"detail", "setting not found"}}},
      {"blank key", "PUT", "%20%20", {{"value", 1}}, 400, {{"detail", "setting key is required"}}},
      {"label of a wrong kind", "PUT", "frontend.hero_title", {{"label", 3}}, 400, {{"detail", "请求参数不正确"}}},
      {"body not JSON", "PUT", "frontend.hero_title", "{", 400, {{"detail", "请求参数不正确"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reply r = Do(c.method, "/api/v1/admin/settings/" + c.path, c.body);
    ASSERT_EQ(r.status, c.status) << r.body.dump();
    const Json& got = c.status == 200 ? r.data() : r.body;
    for (auto it = c.expect.begin(); it != c.expect.end(); ++it) EXPECT_EQ(got[it.key()], it.value()) << it.key();
  }
  EXPECT_EQ(Stored("points.qq_reward"), "\"30\"");
  EXPECT_EQ(Stored("points.bilibili_reward"), "30");
  EXPECT_EQ(Rows("refund.full_refund_days"), 1);

  Reply list = Do("GET", "/api/v1/admin/settings/?prefix=%20platform.%20");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(Keys(list.data()), (std::vector<std::string>{"platform.a", "platform.site_name"}));
  Reply all = Do("GET", "/api/v1/admin/settings/");
  std::vector<std::string> keys = Keys(all.data());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 8u);  // 4 seeded, refund.full_refund_days, 2 points rules, frontend.hero_title
}

TEST_F(SettingsTest, AbsentValueKeepsOnPatchAndClearsOnPut) {
  ASSERT_EQ(Set("frontend.hero_slides", {{"value", {{"b", 1000.0}, {"a", "<x>"}}}}).status, 200);
  EXPECT_EQ(Stored("frontend.hero_slides"), R"({"a":"\u003cx\u003e","b":1000})");

  Reply patched = Set("frontend.hero_slides", {{"label", "x"}}, "PATCH");
  ASSERT_EQ(patched.status, 200);
  EXPECT_EQ(patched.data()["label"], "x");
  EXPECT_EQ(patched.data()["value"], Json({{"a", "<x>"}, {"b", 1000}}));

  Reply put = Set("frontend.hero_slides", {{"label", "y"}});
  ASSERT_EQ(put.status, 200);
  EXPECT_EQ(put.data()["value"], nullptr);
  EXPECT_EQ(Stored("frontend.hero_slides"), "NULL");

  ASSERT_EQ(Set("frontend.hero_video_url", {{"value", nullptr}}).status, 200);
  EXPECT_EQ(Stored("frontend.hero_video_url"), "NULL");
  // Null stands for the default of a typed rule too, on PUT and PATCH alike.
  ASSERT_EQ(Set("refund.full_refund_days", {{"value", nullptr}}).status, 200);
  ASSERT_EQ(Set("refund.full_refund_days", {{"label", "z"}}, "PATCH").status, 200);
  EXPECT_EQ(Stored("refund.full_refund_days"), "NULL");
}

TEST_F(SettingsTest, OnlyAdministrators) {
  EXPECT_EQ(Do("GET", "/api/v1/admin/settings/", nullptr, "user").status, 403);
  EXPECT_EQ(Do("PUT", "/api/v1/admin/settings/a.b", {{"value", 1}}, "").status, 401);
  EXPECT_EQ(Rows("a.b"), 0);
  EXPECT_EQ(Do("GET", "/api/v1/admin/settings/business-rules", nullptr, "super_admin").status, 200);
}

TEST_F(SettingsTest, BusinessRulesListAndAllOrNothingUpdate) {
  for (const char* key : {"payment.enabled_plugins", "notification.sms.provider", "verification.provider",
                          "verification.quota_price_cents", "auth.enabled_plugins", "refund.full_refund_days"}) {
    // The SMS provider is a text.
    const Json value = std::string(key) == "notification.sms.provider" ? Json("1") : Json(1);
    ASSERT_EQ(Set(key, {{"value", value}}).status, 200);
  }
  const std::vector<std::string> rules = {"auth.enabled_plugins", "refund.full_refund_days",
                                          "verification.quota_price_cents"};
  EXPECT_EQ(Keys(Do("GET", "/api/v1/admin/settings/business-rules").data()), rules);

  Reply refused = Do("PUT", "/api/v1/admin/settings/business-rules",
                     {{"values", {{"refund.full_refund_days", 5}, {"payment.notify_url", 1}}}}, "super_admin");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.detail(), "unknown business rule setting: payment.notify_url");
  EXPECT_EQ(Stored("refund.full_refund_days"), "1");
  EXPECT_EQ(Stored("payment.notify_url"), "none");

  // Only an object of values is an update: anything else is refused, never taken as "no change".
  for (const Json& body : {Json::object(), Json({{"values", nullptr}}), Json({{"values", {{"  ", 3}}}}),
                           Json({{"values", {1, 2}}}), Json({{"value", {{"refund.full_refund_days", 5}}}})}) {
    Reply r = Do("PUT", "/api/v1/admin/settings/business-rules", body);
    EXPECT_EQ(r.status, 400) << body.dump();
  }
  Reply same = Do("PUT", "/api/v1/admin/settings/business-rules", {{"values", Json::object()}});
  ASSERT_EQ(same.status, 200);
  EXPECT_EQ(Keys(same.data()), rules);
  EXPECT_EQ(Stored("refund.full_refund_days"), "1");

  Reply written = Do("PUT", "/api/v1/admin/settings/business-rules",
                     {{"values", {{" refund.full_refund_days ", 5}, {"points.qq_reward", "20"}}}});
  ASSERT_EQ(written.status, 200);
  EXPECT_EQ(Stored("refund.full_refund_days"), "5");
  EXPECT_EQ(Stored("points.qq_reward"), "\"20\"");
  EXPECT_EQ(written.data().size(), 4u);
}

TEST_F(SettingsTest, ConcurrentFirstWritesOfOneKeyLeaveOneRow) {
  auto outcomes = testsupport::RunConcurrently(16, [&](int i) {
    AdminSettingRequest req;
    req.Value = i;
    AdminSetSetting(*service_, "race.first_write", req);
  });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16) << ::testing::PrintToString(outcomes);
  EXPECT_EQ(Rows("race.first_write"), 1);

  // The same through business-rule updates that write two keys each, in one transaction.
  outcomes = testsupport::RunConcurrently(16, [&](int i) {
    AdminUpdateBusinessRules(*service_, Json{{"points.qq_reward", i}, {"points.bilibili_reward", i}},
                             AdminCaller{1, "admin"});
  });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16) << ::testing::PrintToString(outcomes);
  EXPECT_EQ(Rows("points.qq_reward"), 1);
  EXPECT_EQ(Rows("points.bilibili_reward"), 1);
  // each update wrote both of its keys together
  EXPECT_EQ(Stored("points.qq_reward"), Stored("points.bilibili_reward"));
}

TEST_F(SettingsTest, SecretsAreStoredEncryptedAndNeverAnswered) {
  const std::string key = "notification.email.smtp_password";
  Reply put = Set(key, {{"value", "p@ss"}});
  ASSERT_EQ(put.status, 200);
  EXPECT_EQ(put.data()["value"], "***");
  const Json stored = Json::parse(Stored(key));
  ASSERT_TRUE(stored.is_string());
  EXPECT_EQ(stored.get<std::string>().find("p@ss"), std::string::npos);
  EXPECT_EQ(decryptStoredSecret(stored.get<std::string>()), "p@ss");

  EXPECT_EQ(Do("GET", "/api/v1/admin/settings/" + key).data()["value"], "***");
  EXPECT_EQ(Do("GET", "/api/v1/admin/settings/?prefix=notification.").data()[0]["value"], "***");
  // A secret row of an older release that the business-rules list shows is masked there too.
  {
    AdminSettingRequest older;
    older.Value = "gh";
    AdminSetSetting(*service_, "auth.github.client_secret", older);
  }
  EXPECT_EQ(Do("GET", "/api/v1/admin/settings/business-rules").data()[0]["value"], "***");

  // The mask sent back keeps the secret; a PATCH of the label too.
  ASSERT_EQ(Set(key, {{"value", "***"}}).status, 200);
  ASSERT_EQ(Set(key, {{"label", "SMTP"}}, "PATCH").status, 200);
  EXPECT_EQ(settingSecretText(db::JSONRaw(Stored(key)), ""), "p@ss");
  // Nothing reads it, so it is not written again, masked or not.
  EXPECT_EQ(Do("PUT", "/api/v1/admin/settings/business-rules", {{"values", {{"auth.github.client_secret", "***"}}}},
               "super_admin")
                .status,
            400);
  EXPECT_EQ(settingSecretText(db::JSONRaw(Stored("auth.github.client_secret")), ""), "gh");

  // A blank secret stays blank and shows as it is; a number is sealed like a text.
  EXPECT_EQ(Set(key, {{"value", ""}}).data()["value"], "");
  ASSERT_EQ(Set("notification.sms.access_key_secret", {{"value", 12345}}).status, 200);
  EXPECT_EQ(settingSecretText(db::JSONRaw(Stored("notification.sms.access_key_secret")), ""), "12345");

  // Nothing secret in the log.
  EXPECT_EQ(log_.str().find("p@ss"), std::string::npos);
}

TEST_F(SettingsTest, SecretReadersTakeClearRowsAndBothSidesShareTheCipher) {
  struct Case {
    std::string label;
    db::JSONRaw stored;
    std::string want;
  } cases[] = {
      {"sealed", db::JSONRaw(Json(EncryptStoredSecret("s1")).dump()), "s1"},
      {"clear, older row", db::JSONRaw("\"plain-pass\""), "plain-pass"},
      {"null", db::JSONRaw("null"), "fb"},
      {"no value", db::JSONRaw(), "fb"},
  };
  for (const auto& c : cases) EXPECT_EQ(settingSecretText(c.stored, "fb"), c.want) << c.label;
  // Identity and commerce read each other's ciphertext.
  EXPECT_EQ(identity::decryptSecret(EncryptStoredSecret("from-commerce"), kSigningSecret), "from-commerce");
  EXPECT_EQ(decryptStoredSecret(identity::encryptSecret("from-identity", kSigningSecret)), "from-identity");
  EXPECT_EQ(identity::settingSecretString(Json(EncryptStoredSecret("x")).dump(), kSigningSecret), "x");
}

TEST_F(SettingsTest, BusinessEmailAuthenticatesWithTheDecryptedPassword) {
  testsupport::FakeSmtpOptions opts;
  opts.password = "p@ss";
  testsupport::FakeSmtpServer smtp(opts);
  const std::pair<const char*, Json> rows[] = {
      {"notification.email.enabled", true},        {"notification.email.smtp_host", "127.0.0.1"},
      {"notification.email.smtp_port", smtp.port()}, {"notification.email.smtp_user", "mailer"},
      {"notification.email.smtp_from_email", "noreply@example.com"}, {"notification.email.smtp_security", "plain"},
      {"notification.email.smtp_password", "p@ss"},
  };
  for (const auto& [key, value] : rows) ASSERT_EQ(Set(key, {{"value", value}}).status, 200) << key;

  businessEmailConfig cfg = loadBusinessEmailConfig(db::Handle(pool()));
  EXPECT_EQ(cfg.Password, "p@ss");
  businessEmailMessage msg;
  msg.Subject = "s";
  msg.TextBody = "t";
  sendBusinessEmail(cfg, nullptr, "to@example.com", msg);
  auto mails = smtp.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].auth_user, "mailer");
}

// One secret table for the settings view and the plugin view: every entry is masked in replies and
// sealed in the table, nested members and numbers included.
// A payment plugin's older rows (written sealed by earlier releases; no longer written) are shown
// masked at any depth, in an object or a list, and read back in clear with their types.
TEST_F(SettingsTest, OlderPaymentRowsAreMaskedAtAnyDepthAndReadInClear) {
  const Json gateway = {{"alipay", {{"private_key", "pk-1"}, {"app_id", "2021"}}}, {"pin_token", 4242424242}};
  const Json accounts = Json::array({{{"id", "a"}, {"secret_key", "sk-1"}}});
  struct Case {
    std::string key;
    Json value, shown;
    std::vector<std::string> clear;  // texts that must not be in the table
  } cases[] = {
      {"payment.x.gateway", gateway,
       {{"alipay", {{"private_key", "***"}, {"app_id", "2021"}}}, {"pin_token", "***"}}, {"pk-1", "4242424242"}},
      {"payment.x.accounts", accounts, Json::array({{{"id", "a"}, {"secret_key", "***"}}}), {"sk-1"}},
      {"payment.x.apikey", "ak-1", "***", {"ak-1"}},
      {"payment.x.secret", 9876543210, "***", {"9876543210"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // As the editor of an earlier release stored them: the members plugin x marks sealed.
    const std::vector<std::string> marks = {"apikey", "secret", "private_key", "pin_token", "secret_key"};
    testsupport::SeedSettingRaw(pool(), c.key, secretSettingToStore(c.key, c.value, nullptr, marks).dump());
    for (const auto& text : c.clear) EXPECT_EQ(Stored(c.key).find(text), std::string::npos) << text;
    EXPECT_EQ(nlohmann::json(Do("GET", "/api/v1/admin/settings/" + c.key).data()["value"]), nlohmann::json(c.shown));
    // A number sealed alone comes back as its text.
    const Json read = c.value.is_number() ? Json(c.value.dump()) : c.value;
    EXPECT_EQ(nlohmann::json(settingConfigValue(c.key, db::JSONRaw(Stored(c.key)))), nlohmann::json(read));
  }
  const Reply listed = Do("GET", "/api/v1/admin/settings/?prefix=payment.x.");
  ASSERT_EQ(listed.data().size(), 4u);
  for (const auto& row : listed.data()) {
    for (const auto& c : cases) {
      if (row["key"] == c.key) EXPECT_EQ(nlohmann::json(row["value"]), nlohmann::json(c.shown)) << c.key;
    }
  }
}

// The super administrator may write the SMTP password and the SMS secret, so they change any other
// value of the channel with the secret stored: switching it on and off, the sender name, the
// timeout, the signature, the template, even the server. The stored secret stays and is used.
TEST_F(SettingsTest, SuperAdminChangesAChannelAndItsStoredSecretStays) {
  testsupport::FakeSmtpServer smtp({.password = "p@ss"});
  testsupport::FakeAliyunSMS aliyun("id-1", "sms-secret");
  const std::pair<const char*, Json> rows[] = {
      {"notification.email.enabled", true},
      {"notification.email.provider", "smtp"},
      {"notification.email.smtp_host", "mail.invalid"},
      {"notification.email.smtp_port", smtp.port()},
      {"notification.email.smtp_user", "mailer"},
      {"notification.email.smtp_from_email", "noreply@example.com"},
      {"notification.email.smtp_security", "none"},
      {"notification.email.smtp_password", "p@ss"},
      {"notification.sms.enabled", true},
      {"notification.sms.provider", "mode.sms.aliyunsms.provider:create_provider"},
      {"notification.sms.endpoint", aliyun.endpoint()},
      {"notification.sms.access_key_id", "id-1"},
      {"notification.sms.sign_name", "Shop"},
      {"notification.sms.template_code", "SMS_1"},
      {"notification.sms.access_key_secret", "sms-secret"},
  };
  for (const auto& [key, value] : rows) ASSERT_EQ(Set(key, {{"value", value}}).status, 200) << key;

  struct Change {
    const char* key;
    Json value;
    const char* method;
  } changes[] = {
      {"notification.email.enabled", false, "PUT"},
      {"notification.email.enabled", "on", "PATCH"},
      {"notification.email.smtp_from_name", "Other Shop", "PUT"},
      {"notification.email.smtp_timeout", 20, "PATCH"},
      {"notification.email.smtp_reply_to", "help@example.com", "PUT"},
      {"notification.email.smtp_host", "127.0.0.1", "PUT"},
      {"notification.sms.enabled", false, "PUT"},
      {"notification.sms.enabled", true, "PATCH"},
      {"notification.sms.sign_name", "Other", "PUT"},
      {"notification.sms.template_code", "SMS_2", "PATCH"},
  };
  for (const auto& c : changes) {
    Reply r = Set(c.key, {{"value", c.value}}, c.method);
    EXPECT_EQ(r.status, 200) << c.key << " " << r.body.dump();
  }
  EXPECT_EQ(settingSecretText(db::JSONRaw(Stored("notification.email.smtp_password")), ""), "p@ss");
  EXPECT_EQ(settingSecretText(db::JSONRaw(Stored("notification.sms.access_key_secret")), ""), "sms-secret");
  EXPECT_EQ(Stored("notification.email.smtp_from_name"), "\"Other Shop\"");
  EXPECT_EQ(Stored("notification.sms.template_code"), "\"SMS_2\"");

  // A code mail reaches the server, signed in with the stored password.
  config::Bootstrap cfg = config::DefaultBootstrap();
  cfg.JWTSecretKey = kSigningSecret;
  identity::sendEmail(pool(), cfg, nullptr, "boss@shop.test", "code", "123456");
  auto mails = smtp.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].auth_user, "mailer");
  EXPECT_NE(mails[0].data.find(net::EncodeHeaderWord("Other Shop")), std::string::npos);
  // A code SMS is signed with the stored secret, under the new signature.
  identity::DBSMSProvider sms(pool(), logger_, nullptr, kSigningSecret);
  sms.SendVerificationCode("13800138000", "123456", "register");
  auto calls = aliyun.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].signature_ok) << calls[0].problem;
  EXPECT_EQ(calls[0].params["SignName"], "Other");

  // The business rules take several keys of one feature at once for the super administrator too.
  EXPECT_EQ(Do("PUT", "/api/v1/admin/settings/business-rules",
               {{"values", {{"refund.full_refund_days", 4}, {"platform.site_name", "Shop Two"}}}}, "super_admin")
                .status,
            200);
}

// A secret a plain administrator may write (a row of an older release under an admin's family)
// does not hold the admin's other changes back either: the rule binds only those who may not
// write the secret.
TEST_F(SettingsTest, ASecretTheCallerMayWriteDoesNotHoldItsFeatureBack) {
  AdminSettingRequest older;
  older.Value = "tok-1";
  AdminSetSetting(*service_, "points.api_token", older);
  ASSERT_EQ(Set("points.qq_answer", {{"value", "12345"}}).status, 200);
  Reply r = Do("PUT", "/api/v1/admin/settings/points.qq_answer", {{"value", "67890"}}, "admin");
  EXPECT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(settingSecretText(db::JSONRaw(Stored("points.api_token")), ""), "tok-1");
}

// Where sign-in codes and identity documents go is a super_admin's setting: a plain administrator
// is refused on every route that writes settings, the whole request, and reads stay open.
TEST_F(SettingsTest, DeliveryKeysAreWrittenBySuperAdminOnly) {
  struct Key {
    std::string path;    // as sent in the path
    std::string stored;  // the row it addresses
    bool delivery;
  } keys[] = {
      {"notification.email.smtp_host", "notification.email.smtp_host", true},
      {"notification.email.provider", "notification.email.provider", true},
      {"notification.sms.endpoint", "notification.sms.endpoint", true},
      {"notification.sms.provider", "notification.sms.provider", true},
      {"verification.provider", "verification.provider", true},
      {"verification.aliyun_idcert.endpoint", "verification.aliyun_idcert.endpoint", true},
      {"verification.tencent.endpoint", "verification.tencent.endpoint", true},
      // Another letter case addresses the row the code reads, guarded all the same.
      {"%20Notification.SMS.Provider%20", "notification.sms.provider", true},
      {"frontend.hero_title", "frontend.hero_title", false},
      {"payment.enabled_plugins", "payment.enabled_plugins", true},
      {"verification.default_mode", "verification.default_mode", true},
      {"platform.site_name", "platform.site_name", false},
  };
  for (const auto& k : keys) ASSERT_EQ(Set(k.stored, {{"value", "before"}}).status, 200) << k.stored;
  int n = 0;
  for (const char* role : {"admin", "super_admin"}) {
    for (const char* method : {"PUT", "PATCH"}) {
      for (const auto& k : keys) {
        SCOPED_TRACE(std::string(role) + " " + method + " " + k.path);
        const std::string value = "v" + std::to_string(++n);
        const std::string before = Stored(k.stored);
        Reply r = Do(method, "/api/v1/admin/settings/" + k.path, {{"value", value}}, role);
        const bool refused = k.delivery && std::string(role) == "admin";
        ASSERT_EQ(r.status, refused ? 403 : 200) << r.body.dump();
        if (refused) {
          EXPECT_EQ(r.detail(), "Insufficient permissions");
          EXPECT_EQ(Stored(k.stored), before);
        } else {
          EXPECT_EQ(Stored(k.stored), Json(value).dump());
        }
        // Reads stay open to both roles.
        EXPECT_EQ(Do("GET", "/api/v1/admin/settings/" + k.path, nullptr, role).status, 200);
      }
    }
  }
  EXPECT_EQ(Do("GET", "/api/v1/admin/settings/?prefix=notification.", nullptr, "admin").data().size(), 4u);

  // The bulk writes refuse the whole request; the rule in front of them keeps its own answer.
  const std::string rulesBefore = Stored("refund.full_refund_days");
  struct Bulk {
    std::string path, role;
    Json body;
    int status;
  } bulks[] = {
      {"business-rules", "admin", {{"values", {{"refund.full_refund_days", 9}, {"notification.sms.provider", "x"}}}}, 403},
      {"business-rules", "admin", {{"values", {{"refund.full_refund_days", 9}, {"Notification.Sms.Endpoint", "x"}}}}, 403},
      {"business-rules", "admin", {{"values", {{"verification.provider", "x"}, {"payment.notify_url", 1}}}}, 403},
      {"business-rules", "super_admin", {{"values", {{"refund.full_refund_days", 9}, {"notification.sms.provider", "x"}}}}, 400},
      {"frontend-config", "admin", {{"platform.site_name", "x"}, {"notification.email.smtp_host", "x"}}, 403},
      {"frontend-config", "super_admin", {{"notification.email.smtp_host", "x"}}, 400},
  };
  for (const auto& b : bulks) {
    SCOPED_TRACE(b.role + " " + b.path + " " + b.body.dump());
    Reply r = Do("PUT", "/api/v1/admin/settings/" + b.path, b.body, b.role);
    EXPECT_EQ(r.status, b.status) << r.body.dump();
    if (b.status == 403) EXPECT_EQ(r.detail(), "Insufficient permissions");
  }
  EXPECT_EQ(Stored("refund.full_refund_days"), rulesBefore);
  EXPECT_EQ(Stored("platform.site_name"), Json("v48").dump());
  EXPECT_EQ(Stored("notification.sms.endpoint"), Json("v39").dump());
  EXPECT_EQ(Stored("notification.email.smtp_host"), Json("v37").dump());
  EXPECT_EQ(Do("PUT", "/api/v1/admin/settings/business-rules", {{"values", {{"refund.full_refund_days", 9}}}}, "admin")
                .status,
            200);

  // Every change of a delivery key is logged with who made it; refusals write no such line.
  const std::string logged = log_.str();
  EXPECT_NE(logged.find("delivery setting changed"), std::string::npos);
  EXPECT_NE(logged.find("actor_role=super_admin"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("actor_role=admin"), std::string::npos) << logged;
}

// Every spelling of a delivery key that is not the key itself, on every writer, as a plain
// administrator: refused (400 for a spelling outside the one form, 403 for the key's own letters
// in another case or with blanks around them), nothing written, and the shop's mail, with its
// codes and its SMTP password, still goes to the shop's server, never to the administrator's.
TEST_F(SettingsTest, LookAlikeKeysNeverReachADeliveryRow) {
  testsupport::FakeSmtpServer shop, sink;
  const std::pair<const char*, Json> rows[] = {
      {"notification.email.enabled", true},
      {"notification.email.provider", "smtp"},
      {"notification.email.smtp_host", "127.0.0.1"},
      {"notification.email.smtp_port", shop.port()},
      {"notification.email.smtp_user", "mailer"},
      {"notification.email.smtp_from_email", "noreply@example.com"},
      {"notification.email.smtp_security", "none"},
      {"notification.email.smtp_password", "s3cret"},  // last: entered for the values above
  };
  for (const auto& [key, value] : rows) ASSERT_EQ(Set(key, {{"value", value}}).status, 200) << key;
  auto snapshot = [] {
    std::vector<std::string> out;
    for (const auto& row : pool().Query("SELECT `key`, `value` FROM `system_settings` ORDER BY id")) {
      out.push_back(row.Get<std::string>(0) + "=" + (row.IsNull(1) ? "NULL" : row.Get<std::string>(1)));
    }
    return out;
  };
  const auto before = snapshot();

  struct Spelling {
    std::string key;
    int status;
  } spellings[] = {
      {"notification.email.smtp_port", 403},
      {"NOTIFICATION.EMAIL.SMTP_PORT", 403},
      {" notification.email.smtp_port ", 403},
      {"notificati\u00f3n.email.smtp_port", 400},
      {"\uff4eotification.email.smtp_port", 400},
      {"notification.email.smtp_port\u200b", 400},
      {"notification.email\u200b.smtp_port", 400},
  };
  auto pathOf = [](const std::string& key) {
    std::string out;
    for (unsigned char c : key) {
      static const char* hex = "0123456789ABCDEF";
      if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
        out.push_back(static_cast<char>(c));
      } else {
        out += {'%', hex[c >> 4], hex[c & 15]};
      }
    }
    return out;
  };
  for (const auto& sp : spellings) {
    SCOPED_TRACE(sp.key);
    const Json value = sink.port();
    for (const char* method : {"PUT", "PATCH"}) {
      Reply r = Do(method, "/api/v1/admin/settings/" + pathOf(sp.key), {{"value", value}}, "admin");
      EXPECT_EQ(r.status, sp.status) << method << " " << r.body.dump();
    }
    Reply r = Do("PUT", "/api/v1/admin/settings/business-rules", {{"values", {{sp.key, value}}}}, "admin");
    EXPECT_EQ(r.status, sp.status) << r.body.dump();
    r = Do("PUT", "/api/v1/admin/settings/frontend-config", {{sp.key, value}}, "admin");
    EXPECT_EQ(r.status, sp.status) << r.body.dump();
  }
  EXPECT_EQ(snapshot(), before);

  config::Bootstrap cfg = config::DefaultBootstrap();
  cfg.JWTSecretKey = kSigningSecret;  // the stored SMTP password is sealed under it
  identity::sendEmail(pool(), cfg, nullptr, "boss@shop.test", "code", "123456");
  EXPECT_EQ(shop.mails().size(), 1u);
  EXPECT_TRUE(sink.mails().empty());
  EXPECT_EQ(sink.credentials_received(), 0);

  // The super administrator, who may write the password, still moves the mail with the key
  // itself, and the stored password goes with it.
  ASSERT_EQ(Set("notification.email.smtp_port", {{"value", sink.port()}}).status, 200);
  identity::sendEmail(pool(), cfg, nullptr, "boss@shop.test", "code", "123456");
  ASSERT_EQ(sink.mails().size(), 1u);
  EXPECT_EQ(sink.mails()[0].auth_user, "mailer");
}

// A refused move of the mail server leaves the mail going where it went.
TEST_F(SettingsTest, RefusedDeliveryChangeSendsNothingToTheNewAddress) {
  testsupport::FakeSmtpServer smtp;
  const std::pair<const char*, Json> rows[] = {
      {"notification.email.enabled", true},
      {"notification.email.provider", "smtp"},
      {"notification.email.smtp_host", "mail.invalid"},
      {"notification.email.smtp_port", 25},
      {"notification.email.smtp_from_email", "noreply@example.com"},
      {"notification.email.smtp_security", "plain"},
      {"notification.email.smtp_auth_enabled", false},
  };
  for (const auto& [key, value] : rows) ASSERT_EQ(Set(key, {{"value", value}}).status, 200) << key;
  EXPECT_EQ(Do("PUT", "/api/v1/admin/settings/notification.email.smtp_host", {{"value", "127.0.0.1"}}, "admin").status,
            403);
  EXPECT_EQ(Do("PATCH", "/api/v1/admin/settings/notification.email.smtp_port", {{"value", smtp.port()}}, "admin").status,
            403);
  businessEmailMessage msg;
  msg.Subject = "s";
  msg.TextBody = "code 123456";
  try {
    sendBusinessEmail(loadBusinessEmailConfig(db::Handle(pool())), nullptr, "to@example.com", msg);
  } catch (const std::exception&) {
    // mail.invalid does not resolve
  }
  EXPECT_TRUE(smtp.mails().empty());
  EXPECT_EQ(loadBusinessEmailConfig(db::Handle(pool())).Host, "mail.invalid");
}

// As a plain administrator, every key of the payment, sign-in and verification families, every
// plugin selection key and every address people or gateways are sent to, on every writer that
// takes a key: 403, and no row changes. A super administrator writes them all.
TEST_F(SettingsTest, SuperAdminKeysOnEveryWriter) {
  const std::pair<const char*, Json> keys[] = {
      {"payment.enabled_plugins", "pay_card"},
      {"auth.enabled_plugins", "github"},
      {"verification.enabled", true},
      {"verification.default_mode", "two_factor"},
      {"verification.quota_price_cents", 100},
      {"payment.notify_url", "https://shop.example/notify"},
      {"payment.return_url", "https://shop.example/wallet"},
      {"platform.frontend_url", "https://shop.example"},
      {"platform.backend_url", "https://api.shop.example"},
      {"platform.promotion_base_url", "https://shop.example"},
      {"promotion.base_url", "https://shop.example"},
      // A payment plugin's field rows are no longer written (409 for the super administrator).
      {"payment.pay_card.api_url", nullptr},
      {"payment.pay_card.notify_url", nullptr},
      {"payment.pay_card.key", nullptr},
  };
  auto snapshot = [] {
    std::vector<std::string> out;
    for (const auto& row : pool().Query("SELECT `key`, `value` FROM `system_settings` ORDER BY id")) {
      out.push_back(row.Get<std::string>(0) + "=" + (row.IsNull(1) ? "NULL" : row.Get<std::string>(1)));
    }
    return out;
  };
  for (const auto& [key, value] : keys) {
    ASSERT_EQ(Set(key, {{"value", value.is_null() ? Json("x") : value}}).status, value.is_null() ? 409 : 200) << key;
  }
  const auto before = snapshot();
  const std::string capture = "http://127.0.0.1:9/capture";
  for (const auto& [key, value] : keys) {
    SCOPED_TRACE(key);
    const Json other = value.is_string() || value.is_null() ? Json(capture) : value;
    for (const char* method : {"PUT", "PATCH"}) {
      Reply r = Do(method, std::string("/api/v1/admin/settings/") + key, {{"value", other}}, "admin");
      EXPECT_EQ(r.status, 403) << method << " " << r.body.dump();
    }
    Reply rules = Do("PUT", "/api/v1/admin/settings/business-rules",
                     {{"values", {{"refund.full_refund_days", 4}, {key, other}}}}, "admin");
    EXPECT_EQ(rules.status, 403) << rules.body.dump();
    Reply front = Do("PUT", "/api/v1/admin/settings/frontend-config", {{"platform.site_name", "Shop"}, {key, other}},
                     "admin");
    EXPECT_EQ(front.status, 403) << front.body.dump();
  }
  // Plugin selection writes these rows as well: a super_admin's route.
  EXPECT_EQ(Do("POST", "/api/v1/admin/settings/notification-plugins/pay/pay_card/enable", nullptr, "admin").status,
            403);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(Stored("refund.full_refund_days"), "none");

  // The super administrator moves them (a payment plugin's secrets sent along with its address).
  Reply moved = Do("PUT", "/api/v1/admin/settings/platform.frontend_url", {{"value", "https://new.example"}},
                   "super_admin");
  EXPECT_EQ(moved.status, 200) << moved.body.dump();
  EXPECT_EQ(Stored("platform.frontend_url"), Json("https://new.example").dump());
}

}  // namespace
}  // namespace orv::commerce::testing
