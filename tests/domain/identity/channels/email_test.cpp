#include "domain/identity/email.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sstream>

#include "domain/identity/http_error.h"
#include "net/error.h"
#include "net/smtp.h"
#include "plugins/service.h"
#include "support/db_fixture.h"
#include "support/fakes/fake_smtp_server.h"
#include "support/fakes/test_plugins.h"
#include "support/seed.h"

namespace orv::identity {
namespace {

using nlohmann::json;
using testsupport::FakeMail;
using testsupport::FakeSmtpOptions;
using testsupport::DecodeHeaderWord;
using testsupport::FakeSmtpServer;
using testsupport::ParsedMail;
using testsupport::ParseMail;
using testsupport::SeedSetting;
using testsupport::SeedSettingRaw;
using testsupport::TestPluginRoot;


class EmailTest : public testsupport::DatabaseTest {
 protected:
  EmailTest() {
    cfg_.AppName = "App Name";
    cfg_.SMTPPort = 465;
  }

  // SMTP settings reaching `server` without TLS.
  void SeedSMTP(const FakeSmtpServer& server, std::string_view security = "none") {
    SeedSetting(pool(), "notification.email.enabled", true);
    SeedSetting(pool(), "notification.email.provider", "smtp");
    SeedSetting(pool(), "notification.email.smtp_host", "127.0.0.1");
    SeedSetting(pool(), "notification.email.smtp_port", server.port());
    SeedSetting(pool(), "notification.email.smtp_user", "mailer");
    SeedSetting(pool(), "notification.email.smtp_password", "s3cret");
    SeedSetting(pool(), "notification.email.smtp_from_email", "noreply@example.com");
    SeedSetting(pool(), "notification.email.smtp_from_name", "露玛 Shop");
    SeedSetting(pool(), "notification.email.smtp_security", security);
  }

  // "<status> <detail>" of a refusal, "" on success.
  std::string Send(const plugins::Service* svc, std::string_view to, std::string_view subject, const emailContent& content) {
    try {
      sendEmailContent(pool(), cfg_, svc, to, subject, content);
      return "";
    } catch (const HTTPError& e) {
      return std::to_string(e.Status) + " " + e.Detail.get<std::string>();
    }
  }
  std::string SendCode(const plugins::Service* svc = nullptr) {
    emailContent c;
    c.TextBody = verificationEmailBody("您正在注册账户", "123456");
    return Send(svc, "to@example.com", "注册验证码", c);
  }

  config::Bootstrap cfg_{};
};

TEST(EmailTextsTest, HeaderEncodingAndCodeMail) {
  EXPECT_EQ(encodeHeader("Hello"), "=?UTF-8?B?SGVsbG8=?=");
  EXPECT_EQ(encodeHeader(""), "=?UTF-8?B?" "?=");
  EXPECT_EQ(DecodeHeaderWord(encodeHeader("【Lumoranet】注册成功，欢迎加入")), "【Lumoranet】注册成功，欢迎加入");
  EXPECT_EQ(verificationEmailBody("您正在登录", "012345"),
            "您好：\n\n您正在登录。本次验证码为：012345\n验证码 10 分钟内有效，请勿向他人泄露。\n\n如非本人操作，请忽略此邮件。\n\n-- "
            "Lumoranet团队");
}

TEST(EmailTextsTest, WelcomeBodies) {
  EXPECT_EQ(welcomeEmailBody("alice", "a@example.com", true, "https://shop.example/"),
            "alice，您好：\n\n您已成功注册Lumoranet账户。\n  用户名：alice\n  邮箱：a@example.com\n\n"
            "您可以使用注册时设置的密码登录。\n登录入口：https://shop.example/login\n\n—— Lumoranet团队");
  EXPECT_EQ(welcomeEmailBody("  ", "a@example.com", false, "https://shop.example"),
            "a@example.com，您好：\n\n您已成功注册Lumoranet账户。\n  用户名：a@example.com\n  邮箱：a@example.com\n\n"
            "您注册时未设置密码，目前仅可使用邮箱验证码方式登录。\n如需启用密码登录，请登录后在“账户设置”中设置一个新密码。\n"
            "登录入口：https://shop.example/login\n\n—— Lumoranet团队");

  std::string html = welcomeEmailHTML("<b>&co", "a@example.com", false, "https://shop.example//");
  EXPECT_NE(html.find("&lt;b&gt;&amp;co，您好。您的账户已经注册成功。"), std::string::npos);
  EXPECT_EQ(html.find("<b>&co"), std::string::npos);
  EXPECT_NE(html.find("href=\"https://shop.example/login\""), std::string::npos);
  EXPECT_NE(html.find("您注册时未设置密码，目前可使用邮箱验证码登录；登录后可在账户设置中设置密码。"), std::string::npos);
  EXPECT_NE(html.find(">登录控制台</a>"), std::string::npos);
  EXPECT_NE(html.find("max-width:620px"), std::string::npos);
  EXPECT_NE(html.find("如非本人操作，请立即联系平台管理员。"), std::string::npos);
  EXPECT_EQ(html.find("<style"), std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_NE(welcomeEmailHTML("bob", "b@example.com", true, "x").find("您可以使用注册时设置的密码登录。"), std::string::npos);
  EXPECT_NE(welcomeEmailBody("<b>&co", "a@example.com", true, "x").find("<b>&co，您好："), std::string::npos);
}

TEST_F(EmailTest, ConfigurationThenSettings) {
  cfg_.SMTPHost = "smtp.example.com";
  cfg_.SMTPPort = 0;
  cfg_.SMTPFromEmail = "cfg@example.com";
  cfg_.SMTPInsecureSkipTLSVerify = true;
  emailConfig c = loadEmailConfig(db::Pool{}, cfg_);
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.Port, 465);
  EXPECT_EQ(c.Security, "ssl");
  EXPECT_FALSE(c.ValidateCerts);
  EXPECT_EQ(c.FromName, "");  // the after-steps only run with a database
  EXPECT_EQ(c.Timeout, 15);

  c = loadEmailConfig(pool(), cfg_);
  EXPECT_EQ(c.FromName, "Lumora Cloud");
  EXPECT_EQ(c.Host, "smtp.example.com");

  SeedSetting(pool(), "notification.email.smtp_port", "587");
  SeedSetting(pool(), "notification.email.smtp_security", "STARTTLS");
  SeedSetting(pool(), "notification.email.smtp_auth_enabled", false);
  SeedSetting(pool(), "notification.email.smtp_timeout", 30);
  SeedSettingRaw(pool(), "notification.email.smtp_from_name", "");
  SeedSettingRaw(pool(), "notification.email.smtp_validate_certs", "");
  c = loadEmailConfig(pool(), cfg_);
  EXPECT_EQ(c.Port, 587);
  EXPECT_EQ(c.Timeout, 30);
  EXPECT_EQ(c.FromName, "Lumora Cloud");
  EXPECT_TRUE(c.ValidateCerts);
  // No provider row: built-in SMTP, as the rows say.
  EXPECT_EQ(c.Provider, "");
  EXPECT_EQ(c.Security, "starttls");
  EXPECT_FALSE(c.AuthEnabled);

  SeedSetting(pool(), "notification.email.provider", "plugin:mailer");
  SeedSetting(pool(), "notification.email.smtp_port", 2525);
  c = loadEmailConfig(pool(), cfg_);
  EXPECT_EQ(c.Security, "starttls");
  EXPECT_FALSE(c.AuthEnabled);
  EXPECT_EQ(c.Port, 2525);
  SeedSetting(pool(), "notification.email.smtp_port", "not a port");
  EXPECT_EQ(loadEmailConfig(pool(), cfg_).Port, 465);

  SeedSettingRaw(pool(), "notification.email.smtp_host", "");
  SeedSettingRaw(pool(), "notification.email.enabled", "");
  c = loadEmailConfig(pool(), cfg_);
  EXPECT_EQ(c.Host, "");
  EXPECT_FALSE(c.Enabled);
}

TEST_F(EmailTest, PluginConfigurationBase) {
  emailConfig c;
  c.Host = "h";
  c.Port = 25;
  c.User = "u";
  c.Password = "p";
  c.FromEmail = "f@example.com";
  c.FromName = "N";
  c.ReplyTo = "r@example.com";
  EXPECT_EQ(emailPluginConfig(c).dump(),
            R"({"smtp_host":"h","smtp_port":25,"smtp_username":"u","smtp_password":"p","smtp_from":"f@example.com",)"
            R"("smtp_from_name":"N","smtp_security":"ssl","smtp_auth_enabled":true,"smtp_validate_certs":true,)"
            R"("smtp_timeout":15,"smtp_reply_to":"r@example.com"})");
}

TEST_F(EmailTest, CodeMailGoesOutAsPlainTextOverSMTP) {
  FakeSmtpServer server;
  SeedSMTP(server);
  EXPECT_EQ(SendCode(), "");
  auto mails = server.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].auth_user, "mailer");
  EXPECT_EQ(mails[0].helo, "localhost");
  EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"<to@example.com>"});
  EXPECT_EQ(mails[0].mail_from.substr(0, 21), "<noreply@example.com>");

  ParsedMail m = ParseMail(mails[0].data);
  std::vector<std::string> want = {
      "From: " + encodeHeader("露玛 Shop") + " <noreply@example.com>",
      "To: <to@example.com>",
      "Subject: " + encodeHeader("注册验证码"),
      "MIME-Version: 1.0",
      "Content-Type: text/plain; charset=UTF-8",
  };
  EXPECT_EQ(m.headers, want);
  EXPECT_EQ(m.body, net::NormalizeCRLF(verificationEmailBody("您正在注册账户", "123456")));
}

TEST_F(EmailTest, WelcomeMailOverSMTPCarriesOnlyTheHTML) {
  FakeSmtpServer server;
  SeedSMTP(server);
  SeedSetting(pool(), "notification.email.smtp_reply_to", "help@example.com");
  SeedSetting(pool(), "platform.frontend_url", "https://shop.example/");
  sendWelcomeEmail(pool(), cfg_, nullptr, std::string(" New@Example.com "), " newbie ", true);

  auto mails = server.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"<New@Example.com>"});
  ParsedMail m = ParseMail(mails[0].data);
  ASSERT_EQ(m.headers.size(), 6u);
  EXPECT_EQ(DecodeHeaderWord(m.headers[2].substr(9)), "【Lumoranet】注册成功，欢迎加入");
  EXPECT_EQ(m.headers[4], "Content-Type: text/html; charset=UTF-8");
  EXPECT_EQ(m.headers[5], "Reply-To: <help@example.com>");
  EXPECT_EQ(m.body, net::NormalizeCRLF(welcomeEmailHTML("newbie", "New@Example.com", true, "https://shop.example")));
}

TEST_F(EmailTest, NoAddressNoWelcomeMail) {
  FakeSmtpServer server;
  SeedSMTP(server);
  sendWelcomeEmail(pool(), cfg_, nullptr, std::nullopt, "phone_user", false);
  sendWelcomeEmail(pool(), cfg_, nullptr, std::string("  "), "phone_user", false);
  EXPECT_TRUE(server.commands().empty());
}

TEST_F(EmailTest, SecurityModes) {
  {
    // A blank provider is built-in SMTP, sent as the security setting says.
    FakeSmtpServer server({.offer_starttls = true});
    SeedSMTP(server, "starttls");
    SeedSettingRaw(pool(), "notification.email.provider", "");
    SeedSetting(pool(), "notification.email.smtp_validate_certs", false);
    EXPECT_EQ(SendCode(), "");
    ASSERT_EQ(server.mails().size(), 1u);
    EXPECT_TRUE(server.mails()[0].tls);
    EXPECT_EQ(server.mails()[0].auth_user, "mailer");
  }
  {
    FakeSmtpServer server({.offer_starttls = true});
    SeedSMTP(server, "StartTLS");
    SeedSetting(pool(), "notification.email.smtp_validate_certs", false);
    EXPECT_EQ(SendCode(), "");
    ASSERT_EQ(server.mails().size(), 1u);
    EXPECT_TRUE(server.mails()[0].tls);
  }
  {
    // "none" still upgrades when offered, and then always checks the certificate.
    FakeSmtpServer server({.offer_starttls = true});
    SeedSMTP(server, "none");
    SeedSetting(pool(), "notification.email.smtp_validate_certs", false);
    EXPECT_EQ(SendCode(), "503 " + std::string(kMailServerFailed));
    EXPECT_TRUE(server.mails().empty());
  }
  {
    FakeSmtpServer server;
    SeedSMTP(server, "tls");
    EXPECT_EQ(SendCode(), "400 SMTP_SECURITY must be one of: ssl, starttls, none");
    EXPECT_TRUE(server.commands().empty());
  }
}

// "starttls" is a promise of encryption: a server that offers no STARTTLS gets nothing.
TEST_F(EmailTest, StartTLSNotOfferedFailsTheSend) {
  for (bool auth : {true, false}) {
    FakeSmtpServer server;
    SeedSMTP(server, "starttls");
    SeedSetting(pool(), "notification.email.smtp_auth_enabled", auth);
    EXPECT_EQ(SendCode(), "503 " + std::string(kMailServerFailed)) << "auth " << auth;
    EXPECT_EQ(server.credentials_received(), 0);
    EXPECT_TRUE(server.mails().empty());
  }
}

TEST_F(EmailTest, StartTLSMissingWithCredentialsFailsBeforeThem) {
  FakeSmtpServer server;
  SeedSMTP(server, "starttls");
  SeedSetting(pool(), "notification.email.smtp_host", "127.1");  // not a name credentials may go to in clear
  EXPECT_EQ(SendCode(), "503 " + std::string(kMailServerFailed));
  EXPECT_EQ(server.credentials_received(), 0);
  EXPECT_TRUE(server.mails().empty());
}

TEST_F(EmailTest, Refusals) {
  EXPECT_EQ(SendCode(), "400 邮件服务未启用");  // nothing configured anywhere

  FakeSmtpServer server;
  SeedSMTP(server);
  SeedSetting(pool(), "notification.email.enabled", "off");
  EXPECT_EQ(SendCode(), "400 邮件服务未启用");
  SeedSetting(pool(), "notification.email.enabled", true);
  SeedSettingRaw(pool(), "notification.email.smtp_host", "");
  EXPECT_EQ(SendCode(), "503 邮件服务未配置完整");
  EXPECT_TRUE(server.commands().empty());
}

class EmailPluginTest : public EmailTest {
 protected:
  void SetUp() override {
    EmailTest::SetUp();
    plugins_.Install("test_mail", "email");
    SeedSetting(pool(), "notification.email.enabled", true);
    SeedSetting(pool(), "notification.email.provider", "plugin:test_mail");
    SeedSetting(pool(), "notification.email.smtp_user", "mailer");
    SeedSetting(pool(), "notification.email.smtp_from_email", "noreply@example.com");
  }
  TestPluginRoot plugins_;
};

TEST_F(EmailPluginTest, WelcomeMailReachesThePluginWithEverything) {
  SeedSetting(pool(), "platform.frontend_url", "https://shop.example/");
  auto svc = plugins_.NewService();
  sendWelcomeEmail(pool(), cfg_, svc.get(), std::string("a@example.com"), "alice", false);

  json req = plugins_.LastRequest("test_mail");
  EXPECT_EQ(req["method"], "email.send");
  const json& p = req["params"];
  EXPECT_EQ(p["to"], "a@example.com");
  EXPECT_EQ(p["subject"], "【Lumoranet】注册成功，欢迎加入");
  EXPECT_EQ(p["text_body"], welcomeEmailBody("alice", "a@example.com", false, "https://shop.example"));
  EXPECT_EQ(p["html_body"], welcomeEmailHTML("alice", "a@example.com", false, "https://shop.example"));
  EXPECT_EQ(p["template"], "identity.welcome");
  EXPECT_EQ(p["template_data"], (json{{"username", "alice"},
                                      {"email", "a@example.com"},
                                      {"password_set", false},
                                      {"login_url", "https://shop.example/login"}}));
  EXPECT_EQ(p["config"]["smtp_username"], "mailer");
  EXPECT_EQ(p["config"]["smtp_from"], "noreply@example.com");
  EXPECT_EQ(p["config"]["smtp_host"], "");  // no host needed for plugins
}

// Code mails answer anonymous callers: the plugin's own words are logged, the caller gets the
// fixed text.
TEST_F(EmailPluginTest, PluginFailuresAnswerTheFixedTextAndLogTheDetail) {
  EXPECT_EQ(SendCode(nullptr), "503 邮件插件运行时未启用");
  auto svc = plugins_.NewService();
  std::stringstream logs;
  log::Logger logger(logs, log::Level::Debug);
  auto send = [&] {
    emailContent c;
    c.TextBody = "code";
    try {
      sendEmailContent(pool(), cfg_, svc.get(), "to@example.com", "s", c, &logger);
      return std::string();
    } catch (const HTTPError& e) {
      return std::to_string(e.Status) + " " + e.Detail.get<std::string>();
    }
  };
  struct Case { std::string name; json result; bool failing; std::string logged; } cases[] = {
      {"refusal with a message", {{"ok", false}, {"message", " smtp.internal:25 mailbox full "}}, false,
       "smtp.internal:25 mailbox full"},
      {"refusal without a message", {{"ok", false}}, false, "email plugin rejected"},
      {"failing call", nullptr, true, "email plugin send failed"},
  };
  for (const auto& c : cases) {
    if (!c.result.is_null()) plugins_.SetResult("test_mail", c.result);
    plugins_.SetFailing("test_mail", c.failing);
    logs.str("");
    EXPECT_EQ(send(), "503 邮件插件发送失败") << c.name;
    EXPECT_NE(logs.str().find(c.logged), std::string::npos) << c.name << ": " << logs.str();
  }
}

}  // namespace
}  // namespace orv::identity
