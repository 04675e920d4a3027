/*
 * Checks business emails from the settings rows to the delivered message. The tests follow that
 * path: loadBusinessEmailConfig turns settings into a config, newBusinessEmailMessage builds the
 * text, HTML and template data, and sendBusinessEmail picks SMTP or a named plugin. SMTP runs
 * against a fake server on loopback, whose recorded commands and mails show what was sent; the
 * plugin path uses an installed test plugin that keeps its last request. FailedMessage and
 * SMTPConfig supply the common input, and each test changes only the fields it is about.
 */
#include "domain/commerce/notify/business_email.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/commerce/core/values.h"
#include "net/error.h"
#include "net/smtp.h"
#include "plugins/errors.h"
#include "plugins/service.h"
#include "support/db_fixture.h"
#include "support/fakes/fake_smtp_server.h"
#include "support/fakes/test_plugins.h"
#include "support/seed.h"

namespace orv::commerce {
namespace {

using testsupport::FakeSmtpOptions;
using testsupport::DecodeHeaderWord;
using testsupport::FakeSmtpServer;
using testsupport::ParsedMail;
using testsupport::ParseMail;
using testsupport::SeedSetting;
using testsupport::SeedSettingRaw;
using testsupport::SeedUser;
using testsupport::TestPluginRoot;


// The content carries the awkward cases on purpose: a line holding a single dot, which SMTP would
// read as the end of the message unless it is escaped, markup in a row value, and a non-ASCII
// subject.
businessEmailMessage FailedMessage() {
  return newBusinessEmailMessage("commerce.instance_failed", "【Lumoranet】服务开通失败", "您好：\n.\n失败原因：x",
                                 "服务开通失败", "很抱歉，系统未能完成本次服务开通。",
                                 {{"服务", "Plan A"}, {"失败原因", "<b>quota</b>"}}, "客服人员会根据失败记录继续处理。",
                                 "进入控制台", "https://shop.example/console");
}

// Enabled SMTP settings pointing at a fake server on loopback, with credentials.
businessEmailConfig SMTPConfig(const FakeSmtpServer& server, std::string security) {
  businessEmailConfig c;
  c.Enabled = true;
  c.Provider = "smtp";
  c.Host = "127.0.0.1";
  // The port comes from the running fake, so the server has to exist before its config is built.
  c.Port = server.port();
  c.User = "mailer";
  c.Password = "s3cret";
  c.FromEmail = "noreply@example.com";
  // Non-ASCII characters make the From header depend on the encoding.
  c.FromName = "露玛 Shop";
  c.Security = std::move(security);
  return c;
}

// ---- settings ----

class BusinessEmailDBTest : public testsupport::DatabaseTest {};

// With no rows at all, mail is off and the rest falls back to implicit TLS on port 465 with login
// and certificate checks enabled.
TEST_F(BusinessEmailDBTest, SettingsDefaultsWithoutRows) {
  businessEmailConfig c = loadBusinessEmailConfig(pool());
  EXPECT_FALSE(c.Enabled);
  EXPECT_EQ(c.Provider, "");  // built-in SMTP
  EXPECT_EQ(c.Host, "");
  EXPECT_EQ(c.Port, 465);
  EXPECT_EQ(c.FromName, "Lumora Cloud");
  EXPECT_EQ(c.Security, "ssl");
  EXPECT_TRUE(c.AuthEnabled);
  EXPECT_TRUE(c.ValidateCerts);
  EXPECT_EQ(c.ReplyTo, "");
  EXPECT_EQ(c.FrontendURL, "http://localhost:5173");
}

// Each key is seeded in a form that exercises its reader: "Yes" as a boolean, a padded provider, a
// port given as text, an upper-case security word. SeedSettingRaw stores the text as it stands,
// for values that are not JSON.
TEST_F(BusinessEmailDBTest, SettingsReadersPerKey) {
  SeedSetting(pool(), "notification.email.enabled", "Yes");
  SeedSetting(pool(), "notification.email.provider", " plugin:mailer ");
  SeedSettingRaw(pool(), "notification.email.smtp_host", "smtp.example.com");  // raw, not JSON
  SeedSetting(pool(), "notification.email.smtp_port", "587");
  SeedSetting(pool(), "notification.email.smtp_user", "mailer");
  SeedSetting(pool(), "notification.email.smtp_password", "pw");
  SeedSetting(pool(), "notification.email.smtp_from_email", "noreply@example.com");
  SeedSetting(pool(), "notification.email.smtp_from_name", "");
  SeedSetting(pool(), "notification.email.smtp_security", "STARTTLS");
  SeedSetting(pool(), "notification.email.smtp_auth_enabled", false);
  SeedSettingRaw(pool(), "notification.email.smtp_validate_certs", "not json");
  SeedSetting(pool(), "notification.email.smtp_reply_to", "help@example.com");
  SeedSetting(pool(), "platform.frontend_url", "https://shop.example//");
  SeedSetting(pool(), "notification.email.smtp_timeout", 1);  // no such setting here
  SeedSetting(pool(), "notification.sms.enabled", false);

  businessEmailConfig c = loadBusinessEmailConfig(pool());
  EXPECT_TRUE(c.Enabled);
  // The surrounding spaces of the provider are trimmed, whereas the frontend URL keeps its
  // trailing slashes.
  EXPECT_EQ(c.Provider, "plugin:mailer");
  EXPECT_EQ(c.Host, "smtp.example.com");
  EXPECT_EQ(c.Port, 587);
  EXPECT_EQ(c.User, "mailer");
  EXPECT_EQ(c.Password, "pw");
  EXPECT_EQ(c.FromEmail, "noreply@example.com");
  EXPECT_EQ(c.FromName, "Lumora Cloud");  // an empty text keeps the default
  EXPECT_EQ(c.Security, "starttls");
  EXPECT_FALSE(c.AuthEnabled);
  EXPECT_TRUE(c.ValidateCerts);  // invalid JSON keeps the fallback
  EXPECT_EQ(c.ReplyTo, "help@example.com");
  EXPECT_EQ(c.FrontendURL, "https://shop.example//");

  SeedSetting(pool(), "notification.email.enabled", "off");
  SeedSetting(pool(), "notification.email.smtp_port", "not a port");
  SeedSettingRaw(pool(), "notification.email.provider", "\"\"");
  c = loadBusinessEmailConfig(pool());
  EXPECT_FALSE(c.Enabled);
  // Text that is not a number brings back the default port instead of failing the whole load.
  EXPECT_EQ(c.Port, 465);
  // The raw value is a JSON empty string, which selects the built-in SMTP just as a missing row
  // does.
  EXPECT_EQ(c.Provider, "");
}

// An unknown user throws instead of giving an empty account, so a caller has to expect
// RecordNotFoundError. For a known one, the account and the settings come back together.
TEST_F(BusinessEmailDBTest, UserAndConfig) {
  EXPECT_THROW(emailUserAndConfig(pool(), 999), RecordNotFoundError);

  std::int64_t id = SeedUser(pool(), {{"username", "alice"}, {"email", "a@example.com"}});
  SeedSetting(pool(), "notification.email.smtp_host", "smtp.example.com");
  auto [user, cfg] = emailUserAndConfig(pool(), id);
  EXPECT_EQ(user.ID, id);
  EXPECT_EQ(user.Email, "a@example.com");
  EXPECT_EQ(displayUsername(user), "alice");
  EXPECT_EQ(cfg.Host, "smtp.example.com");
}

// ---- texts ----

TEST(BusinessEmailTextTest, DisplayUsername) {
  struct Case {
    std::string username;
    std::string want;
  };
  // Blank names become 用户 followed by the id, here 用户7. A name with content is returned untouched,
  // so " bob " keeps its spaces.
  for (const Case& c : std::vector<Case>{{"alice", "alice"}, {" bob ", " bob "}, {"  ", "用户7"}, {"", "用户7"}}) {
    UserAccount u;
    u.ID = 7;
    u.Username = c.username;
    EXPECT_EQ(displayUsername(u), c.want) << "[" << c.username << "]";
  }
}

TEST(BusinessEmailTextTest, FirstPluginService) {
  int dummy = 0;
  auto svc = reinterpret_cast<const plugins::Service*>(&dummy);  // only compared, never used
  // An empty list gives null, the same as a list whose first entry is null.
  EXPECT_EQ(firstPluginService({}), nullptr);
  EXPECT_EQ(firstPluginService({svc, nullptr}), svc);
  // Just the first entry counts: a null there is returned as it is, without looking on to the
  // usable service behind it.
  EXPECT_EQ(firstPluginService({nullptr, svc}), nullptr);
}

// Plain ASCII is encoded too, and 200 characters stay in one word of 268 Base64 characters rather
// than being folded into several.
TEST(BusinessEmailTextTest, HeaderWordIsOneBase64Word) {
  EXPECT_EQ(encodeBusinessHeader("Hello"), "=?UTF-8?B?SGVsbG8=?=");
  std::string longText(200, 'x');
  std::string word = encodeBusinessHeader(longText);
  EXPECT_EQ(word.find(' '), std::string::npos);
  EXPECT_EQ(DecodeHeaderWord(word), longText);
}

// The same inputs go two ways: TemplateData keeps them raw for whoever renders the template, while
// the HTML escapes them. Each input holds a character that matters in HTML, so a single forgotten
// escape is noticed.
TEST(BusinessEmailTextTest, MessageHTMLAndTemplateData) {
  businessEmailMessage m = newBusinessEmailMessage("commerce.x", "S", "plain", "T<i>", "L&'\"", {{"a", "<b>v</b>"}, {"b", "2"}},
                                                   "N>", "Go", " https://shop.example/c?a=1&b=2 ");
  EXPECT_EQ(m.Subject, "S");
  EXPECT_EQ(m.TextBody, "plain");
  EXPECT_EQ(m.Template, "commerce.x");
  EXPECT_EQ(m.TemplateData, (Json{{"title", "T<i>"},
                                  {"lead", "L&'\""},
                                  {"rows", Json::array({Json{{"label", "a"}, {"value", "<b>v</b>"}},
                                                        Json{{"label", "b"}, {"value", "2"}}})},
                                  {"note", "N>"},
                                  {"cta_label", "Go"},
                                  {"cta_url", " https://shop.example/c?a=1&b=2 "}}));
  const std::string& h = m.HTMLBody;
  EXPECT_EQ(h, renderBusinessEmailHTML("T<i>", "L&'\"", {{"a", "<b>v</b>"}, {"b", "2"}}, "N>", "Go",
                                       " https://shop.example/c?a=1&b=2 "));
  // rfind with position 0 can match only at the start, so this checks that the document begins
  // with the doctype.
  EXPECT_EQ(h.rfind("<!DOCTYPE html>", 0), 0u);
  // Every inserted text escaped; nothing raw gets through.
  for (const char* raw : {"<b>v</b>", "T<i>", "N><", "&'"}) EXPECT_EQ(h.find(raw), std::string::npos) << raw;
  // The patterns include the closing tag, which ties each escaped text to its own element.
  EXPECT_NE(h.find(">T&lt;i&gt;</h1>"), std::string::npos);
  EXPECT_NE(h.find(">L&amp;&#39;&#34;</p>"), std::string::npos);
  EXPECT_NE(h.find(">&lt;b&gt;v&lt;/b&gt;</td>"), std::string::npos);
  EXPECT_NE(h.find(">N&gt;</p>"), std::string::npos);
  // The address is escaped for the attribute, & becoming &amp;, but its surrounding spaces are
  // left alone.
  EXPECT_NE(h.find("href=\" https://shop.example/c?a=1&amp;b=2 \""), std::string::npos);
  EXPECT_NE(h.find(">Go</a>"), std::string::npos);
  EXPECT_NE(h.find(">Lumoranet</td>"), std::string::npos);
  EXPECT_NE(h.find("max-width:620px"), std::string::npos);
  EXPECT_NE(h.find("此邮件由系统自动发送，请勿直接回复。"), std::string::npos);
  // Only rows after the first carry the separating top border (two cells each).
  std::size_t borders = 0;
  for (auto p = h.find("border-top:1px solid #e4e9ed"); p != std::string::npos;
       p = h.find("border-top:1px solid #e4e9ed", p + 1))
    ++borders;
  // Two rows with two cells each: the first row adds no border and the second adds one per cell,
  // giving 2.
  EXPECT_EQ(borders, 2u);
}

// A blank address drops the whole button, label included, because a link without a target would
// lead nowhere.
TEST(BusinessEmailTextTest, BlankCallToActionAndNoRows) {
  std::string h = renderBusinessEmailHTML("T", "L", {}, "N", "Go", "  ");
  EXPECT_EQ(h.find("<a "), std::string::npos);
  EXPECT_EQ(h.find(">Go<"), std::string::npos);
  EXPECT_EQ(h.find("<tr><td style=\"padding:12px 16px"), std::string::npos);
  EXPECT_NE(h.find("#f7f9fa"), std::string::npos);  // the detail table is still there, empty
}

// ---- transport choice and SMTP ----

TEST(BusinessEmailSendTest, NothingToDoSendsNothing) {
  // One server serves all cases, so a single look at its commands at the end proves that none of
  // them talked to it.
  FakeSmtpServer server;
  struct Case {
    const char* name;
    std::function<void(businessEmailConfig&)> change;
  };
  std::vector<Case> cases = {
      {"disabled", [](businessEmailConfig& c) { c.Enabled = false; }},
      {"disabled with plugin", [](businessEmailConfig& c) { c.Enabled = false, c.Provider = "plugin:m"; }},
      {"no host", [](businessEmailConfig& c) { c.Host = ""; }},
      {"no sender", [](businessEmailConfig& c) { c.FromEmail = ""; }},
      {"default provider, no host", [](businessEmailConfig& c) { c.Provider = std::string(kBusinessEmailDefaultProvider), c.Host = ""; }},
  };
  for (const Case& tc : cases) {
    businessEmailConfig c = SMTPConfig(server, "plain");
    tc.change(c);
    // Missing host or sender counts as not configured and is skipped silently; it is not reported
    // as an error.
    EXPECT_NO_THROW(sendBusinessEmail(c, nullptr, "to@example.com", FailedMessage())) << tc.name;
  }
  EXPECT_TRUE(server.commands().empty());
}

// The message is sent twice, first as HTML without a reply address, then as plain text with one,
// and the headers are compared as a complete ordered list.
TEST(BusinessEmailSendTest, SMTPMessageHeadersAndBody) {
  FakeSmtpServer server;
  businessEmailConfig c = SMTPConfig(server, "plain");
  businessEmailMessage msg = FailedMessage();
  sendBusinessEmail(c, nullptr, "to@example.com", msg);

  auto mails = server.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].helo, "localhost");
  EXPECT_EQ(mails[0].auth_user, "mailer");
  // The expected address with its angle brackets is 21 characters long; cutting there ignores any
  // parameters that may follow it.
  EXPECT_EQ(mails[0].mail_from.substr(0, 21), "<noreply@example.com>");
  EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"<to@example.com>"});

  ParsedMail m = ParseMail(mails[0].data);
  std::vector<std::string> want = {
      "From: " + encodeBusinessHeader("露玛 Shop") + " <noreply@example.com>",
      "To: <to@example.com>",
      "Subject: =?UTF-8?B?44CQTHVtb3JhbmV044CR5pyN5Yqh5byA6YCa5aSx6LSl?=",
      "MIME-Version: 1.0",
      "Content-Type: text/html; charset=UTF-8",
  };
  EXPECT_EQ(m.headers, want);  // no Reply-To line without a reply address
  // "Subject: " takes 9 characters, so the rest is the encoded word alone.
  EXPECT_EQ(DecodeHeaderWord(m.headers[2].substr(9)), "【Lumoranet】服务开通失败");
  // Lines travel with CRLF endings, so the expected body has to be normalised before comparing.
  EXPECT_EQ(m.body, net::NormalizeCRLF(msg.HTMLBody));
  EXPECT_NE(m.body.find("&lt;b&gt;quota&lt;/b&gt;"), std::string::npos);

  // A reply address adds its line; a message without HTML goes out as its plain text.
  c.ReplyTo = "help@example.com";
  // Whitespace alone counts as no HTML, which switches both the body and the Content-Type to plain
  // text.
  msg.HTMLBody = " \n ";
  sendBusinessEmail(c, nullptr, "to@example.com", msg);
  mails = server.mails();
  ASSERT_EQ(mails.size(), 2u);
  m = ParseMail(mails[1].data);
  ASSERT_EQ(m.headers.size(), 6u);
  EXPECT_EQ(m.headers[4], "Content-Type: text/plain; charset=UTF-8");
  EXPECT_EQ(m.headers[5], "Reply-To: <help@example.com>");
  EXPECT_EQ(m.body, net::NormalizeCRLF(msg.TextBody));  // the lone "." line survives dot-stuffing
}

// A line break inside an address would start a header line of its own. The recipient is tried with
// CRLF and the reply address with a bare LF, and both are refused before a single command reaches
// the server.
TEST(BusinessEmailSendTest, HeaderInjectionRefused) {
  FakeSmtpServer server;
  businessEmailConfig c = SMTPConfig(server, "plain");
  EXPECT_THROW(sendBusinessEmail(c, nullptr, "to@example.com\r\nBcc: x@example.com", FailedMessage()), net::Error);
  c.ReplyTo = "a@example.com\nBcc: x@example.com";
  EXPECT_THROW(sendBusinessEmail(c, nullptr, "to@example.com", FailedMessage()), net::Error);
  EXPECT_TRUE(server.commands().empty());
}

// The senders take the words the settings table lists, by one rule: "plain" is "none", and a word
// no sender knows is refused before anything is sent, never taken as plain.
TEST(BusinessEmailSendTest, SecurityWordsAsTheTableListsThem) {
  {
    FakeSmtpServer server;
    // Upper case is accepted, so the word is compared without regard to case.
    sendBusinessEmail(SMTPConfig(server, "PLAIN"), nullptr, "to@example.com", FailedMessage());
    EXPECT_EQ(server.mails().size(), 1u);
  }
  FakeSmtpServer server;
  // "tls" resembles a valid word but is none; it raises BusinessEmailError, not the net::Error of
  // a failed connection.
  EXPECT_THROW(sendBusinessEmail(SMTPConfig(server, "tls"), nullptr, "to@example.com", FailedMessage()),
               BusinessEmailError);
  EXPECT_TRUE(server.commands().empty());
}

// Each row combines a server's abilities with the client's settings and states whether the mail
// arrives, over TLS or not, and under which login. The fake's certificate does not pass
// verification: the two ssl rows differ only in validateCerts, and only the one without the check
// delivers.
TEST(BusinessEmailSendTest, SecurityModes) {
  struct Case {
    const char* name;
    FakeSmtpOptions server;
    std::string security;
    bool validateCerts;
    bool authEnabled;
    bool delivered;
    bool tls;
    std::optional<std::string> authUser;
  };
  // In mode "none" an offered STARTTLS is still taken up, and verification then applies although
  // validateCerts is false, so that row fails. The wrong password row changes what the server
  // expects, while the client keeps sending its usual one.
  std::vector<Case> cases = {
      {"ssl", {.implicit_tls = true}, "ssl", false, true, true, true, "mailer"},
      {"ssl verifies certificates", {.implicit_tls = true}, "ssl", true, true, false, false, std::nullopt},
      {"starttls upgrades", {.offer_starttls = true}, "starttls", false, true, true, true, "mailer"},
      // Asked for encryption: never in clear, with or without credentials.
      {"starttls not offered fails", {}, "starttls", true, true, false, false, std::nullopt},
      {"starttls not offered fails without credentials", {}, "starttls", true, false, false, false, std::nullopt},
      {"plain upgrade always verifies", {.offer_starttls = true}, "none", false, true, false, false, std::nullopt},
      {"auth switched off", {}, "plain", true, false, true, false, std::nullopt},
      {"auth prepared, none offered", {.offer_auth = false}, "plain", true, true, false, false, std::nullopt},
      {"wrong password", {.password = "other"}, "plain", true, true, false, false, std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeSmtpServer server(tc.server);
    businessEmailConfig c = SMTPConfig(server, tc.security);
    // Set after SMTPConfig, which leaves both switches at the struct's defaults.
    c.ValidateCerts = tc.validateCerts;
    c.AuthEnabled = tc.authEnabled;
    if (tc.delivered) {
      sendBusinessEmail(c, nullptr, "to@example.com", FailedMessage());
      auto mails = server.mails();
      ASSERT_EQ(mails.size(), 1u);
      EXPECT_EQ(mails[0].tls, tc.tls);
      // An empty optional means that no login took place, as when AuthEnabled is off.
      EXPECT_EQ(mails[0].auth_user, tc.authUser);
    } else {
      try {
        sendBusinessEmail(c, nullptr, "to@example.com", FailedMessage());
        // Reached only if the send returned normally; without it, a wrongly delivered mail would
        // skip the catch block unnoticed.
        ADD_FAILURE() << "sent";
      } catch (const net::Error& e) {
        // The error text may end up in a log, so it must not contain the password.
        EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
      }
      EXPECT_TRUE(server.mails().empty());
    }
  }
}

TEST(BusinessEmailSendTest, CredentialsNeverCrossAnUnencryptedLinkToAnotherHost) {
  FakeSmtpServer server;
  businessEmailConfig c = SMTPConfig(server, "starttls");
  c.Host = "127.1";  // reaches the fake, but is not a name credentials may go to in clear
  EXPECT_THROW(sendBusinessEmail(c, nullptr, "to@example.com", FailedMessage()), net::Error);
  // Counts what the server saw of a login; zero means the attempt ended before credentials were
  // sent, not merely that the mail was rejected afterwards.
  EXPECT_EQ(server.credentials_received(), 0);
  EXPECT_TRUE(server.mails().empty());
}

// ---- plugin path ----

class BusinessEmailPluginTest : public testsupport::DatabaseTest {
 protected:
  // Names a plugin as provider and leaves the SMTP host and sender unset, values without which the
  // built-in SMTP would send nothing. The database has to be ready before the settings are seeded.
  void SetUp() override {
    DatabaseTest::SetUp();
    plugins_.Install("test_mail", "email");
    SeedSetting(pool(), "notification.email.enabled", true);
    SeedSetting(pool(), "notification.email.provider", "plugin:test_mail");
    SeedSetting(pool(), "notification.email.smtp_user", "mailer");
    SeedSetting(pool(), "notification.email.smtp_password", "pw");
    SeedSetting(pool(), "notification.email.smtp_reply_to", "help@example.com");
  }
  TestPluginRoot plugins_;
};

TEST_F(BusinessEmailPluginTest, PluginGetsTheWholeMessageWithoutSMTPHost) {
  // Set before the service is created, so the plugin's own options are in place for the call.
  plugins_.SetConfig("test_mail", {{"smtp_host", "relay.example.com"}, {"api_key", "k"}});
  auto svc = plugins_.NewService();
  businessEmailMessage msg = FailedMessage();
  // Callers may add their own template data after building the message; the addition has to reach
  // the plugin next to the standard fields.
  msg.TemplateData["instance_id"] = 42;
  sendBusinessEmail(loadBusinessEmailConfig(pool()), svc.get(), "to@example.com", msg);

  Json req = Json::parse(plugins_.LastRequest("test_mail").dump());
  EXPECT_EQ(req["method"], "email.send");
  const Json& p = req["params"];
  EXPECT_EQ(p["to"], "to@example.com");
  EXPECT_EQ(p["subject"], msg.Subject);
  EXPECT_EQ(p["text_body"], msg.TextBody);
  EXPECT_EQ(p["html_body"], msg.HTMLBody);
  EXPECT_EQ(p["template"], "commerce.instance_failed");
  EXPECT_EQ(p["template_data"]["instance_id"], 42);
  // Index 1 is the failure reason, the second row of FailedMessage. The plugin receives it
  // unescaped, unlike the copy in html_body.
  EXPECT_EQ(p["template_data"]["rows"][1]["value"], "<b>quota</b>");
  // The expected config mixes three sources: the plugin's own options (relay host and api_key),
  // the seeded settings (login and reply address), and defaults such as port 465. The plugin's
  // host stands here while the settings name none, and smtp_from stays empty.
  Json wantConfig = {{"smtp_host", "relay.example.com"}, {"smtp_port", 465},
                     {"smtp_username", "mailer"},        {"smtp_password", "pw"},
                     {"smtp_from", ""},                  {"smtp_from_name", "Lumora Cloud"},
                     {"smtp_security", "ssl"},           {"smtp_auth_enabled", true},
                     {"smtp_validate_certs", true},      {"smtp_reply_to", "help@example.com"},
                     {"api_key", "k"}};
  EXPECT_EQ(nlohmann::json::parse(p["config"].dump()), nlohmann::json::parse(wantConfig.dump()));  // any key order
}

// Walks through the failures from the outside in: no plugin runtime, a plugin that answers ok
// false, a call that fails, and a plugin that does not exist. A usable SMTP host and sender are
// set so that a silent fallback would be possible.
TEST_F(BusinessEmailPluginTest, PluginFailures) {
  businessEmailConfig c = loadBusinessEmailConfig(pool());
  c.Host = "127.0.0.1";  // SMTP is never tried once a plugin is named
  c.FromEmail = "noreply@example.com";
  // Turns the result into text, with an empty string for success. Another type of exception passes
  // through and fails the test, so the type is checked along with the words.
  auto send = [&](const plugins::Service* svc) -> std::string {
    try {
      sendBusinessEmail(c, svc, "to@example.com", FailedMessage());
      return "";
    } catch (const BusinessEmailError& e) {
      return e.what();
    }
  };
  EXPECT_EQ(send(nullptr), "email plugin runtime is not enabled");

  auto svc = plugins_.NewService();
  EXPECT_EQ(send(svc.get()), "");
  plugins_.SetResult("test_mail", {{"ok", false}, {"message", " mailbox full "}});
  // The plugin's own message becomes the error text, trimmed; the next case shows that a blank one
  // is replaced by a general sentence.
  EXPECT_EQ(send(svc.get()), "mailbox full");
  plugins_.SetResult("test_mail", {{"ok", false}, {"message", "  "}});
  EXPECT_EQ(send(svc.get()), "email plugin send failed");

  // A failed call is a BusinessEmailError for the caller's log, the plugin's words scrubbed.
  plugins_.SetFailing("test_mail", true);
  // The error code stands in parentheses before the detail, "failed" here and "not_found" below,
  // so the two causes can be told apart.
  EXPECT_EQ(send(svc.get()), "email plugin send failed (failed): plugin test_mail call email.send failed: "
                             "channel plugin failed on purpose");
  c.Provider = "plugin:missing_mail";
  EXPECT_EQ(send(svc.get()), "email plugin send failed (not_found): plugin not found");
}

}  // namespace
}  // namespace orv::commerce
