// Registration, code sending, profile, password, contact binding and invite binding, driven
// through the composed router against the test MariaDB and Redis, with fake SMTP, Geetest and
// SMS services.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "auth/password.h"
#include "db/schema_compat.h"
#include "domain/identity/codes.h"
#include "domain/identity/email.h"
#include "domain/identity/service.h"
#include "http/api.h"
#include "support/db_fixture.h"
#include "support/fakes/fake_aliyun_sms.h"
#include "support/fakes/fake_geetest.h"
#include "support/fakes/fake_smtp_server.h"
#include "support/proxied_database.h"
#include "support/redis_fixture.h"
#include "support/seed.h"
#include "support/tcp_proxy.h"

namespace orv::identity {
namespace {

using testsupport::Fields;
using testsupport::InsertRow;
using testsupport::SeedSetting;
using testsupport::SeedSettingRaw;
using testsupport::SeedUser;

// Config() passes this as the JWT key on every build, so a token signed by `service` in one build
// is accepted by the router of that build and of later ones. BindEmail relies on this when it
// turns the captcha on halfway through.
const std::string kSecret = "accounts-test-secret";
// Shared by the fake Geetest server and by WithCaptcha's config. The two sides must hold the same
// key.
const std::string kCaptchaKey = "captcha-key";
// The captcha answer as a client posts it under "captcha". The tests that need one reuse this
// value unchanged.
const Json kCaptcha = {{"lot_number", "lot"}, {"captcha_output", "out"}, {"pass_token", "pass"}, {"gen_time", "1"}};

// A response reduced to what the tests look at. A response without content gives a null `body`, so
// detail() and data() are meant for replies that carried a JSON object.
struct Reply {
  int status = 0;
  Json body;
  // Gives an empty string when the reply has no "detail", which lets a table of cases compare
  // successes and refusals in the same way.
  std::string detail() const { return body.value("detail", std::string()); }
  // Returns a reference into `body`. A reference kept from it, such as `user` in the first
  // registration test, must not be used after the Reply is assigned again.
  const Json& data() const { return body["data"]; }
};

// Base fixture. SetUp empties Redis, stores mail settings that point at the fake SMTP server and
// builds a router and a service over the same stores. Tests then act through Do(), prepare state
// with StoreCode or seeded rows, and check the outcome in the reply, the database, Redis and the
// fakes.
class AccountsTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Codes and refresh sessions live in Redis, and the tests reuse fixed addresses and the code
    // 123456. Without the flush, a key left by an earlier test could satisfy or refuse a request
    // here.
    testsupport::TestRedis::Get().Flush();
    // These rows are the starting point for every test. Several tests change them later without
    // calling Build again and expect the next send to follow the new values, so they describe
    // settings read while a request is served, not at construction.
    SeedSetting(pool(), "notification.email.enabled", true);
    SeedSetting(pool(), "notification.email.provider", "smtp");
    SeedSetting(pool(), "notification.email.smtp_host", "127.0.0.1");
    SeedSetting(pool(), "notification.email.smtp_port", smtp.port());
    SeedSetting(pool(), "notification.email.smtp_user", "mailer");
    SeedSetting(pool(), "notification.email.smtp_password", "s3cret");
    SeedSetting(pool(), "notification.email.smtp_from_email", "noreply@example.com");
    SeedSetting(pool(), "notification.email.smtp_security", "none");
    Build(Config());
  }

  static redis::Client& redis() { return testsupport::TestRedis::Get().client(); }

  // Sets no Geetest values, so the tests that post no captcha can register. WithCaptcha adds the
  // missing fields to a copy of this config.
  static config::Bootstrap Config() {
    config::Bootstrap cfg = config::DefaultBootstrap();
    cfg.JWTSecretKey = kSecret;
    return cfg;
  }

  // Replaces `router` and `service` with new ones over the given stores; rows and keys already
  // stored stay as they are. Both get the same pool, Redis client and config, so state made by
  // calling the service directly is visible to requests. The defaults use the direct connections;
  // OutageTest passes proxied ones, and a default-made db::Pool stands for running without a
  // database.
  void Build(const config::Bootstrap& cfg, db::Pool db = pool(), redis::Client rc = redis()) {
    auto app = std::make_shared<bootstrap::App>();
    app->Config = cfg;
    app->DB = db;
    app->Redis = rc;
    app->Settings = std::make_shared<settings::MemoryStore>();
    app->Plugins = plugins::NewService({}, std::chrono::seconds(1), logger);
    router = http::NewRouter(app, logger);
    service = NewService(db, rc, cfg, logger);
  }

  // Turns the captcha on against the fake service.
  void WithCaptcha() {
    // Starts again from Config(), so the JWT key is unchanged and access tokens handed out before
    // this call keep working.
    config::Bootstrap cfg = Config();
    cfg.GeetestCaptchaID = "captcha-id";
    cfg.GeetestCaptchaKey = kCaptchaKey;
    cfg.GeetestAPIServer = geetest.base_url();
    Build(cfg);
  }

  // Runs one request through the router in this process, without a listening socket. A `body` that
  // is a JSON string is sent as its raw text, anything else is serialised: passing "[]" sends the
  // two characters [], while an object sends its JSON. This is how a test posts a body that is not
  // an object. Without a `bearer` no Authorization header is set.
  Reply Do(const std::string& method, const std::string& target, const Json& body = Json::object(),
           const std::string& bearer = "") {
    http::Request req = http::NewRequest(method, target, body.is_string() ? body.get<std::string>() : body.dump());
    if (!bearer.empty()) req.headers.Set("Authorization", "Bearer " + bearer);
    http::Response res;
    router->Serve(req, res);
    Reply r;
    r.status = res.status;
    // Parsing throws if a route answers with something other than JSON, which fails the test at
    // once.
    r.body = res.body.empty() ? Json() : Json::parse(res.body);
    return r;
  }

  // A code stored as if it had been sent.
  static void StoreCode(const std::string& purpose, const std::string& target, const std::string& code = "123456") {
    // Goes through the helper from the identity code, so the key matches what the routes look up.
    // `purpose` keeps the flows apart: a code stored as email_register is not found by
    // email_login. `target` must already be in the form the route normalises to, trimmed and in
    // lower case for an address.
    saveCode(redis(), purpose, target, code);
  }
  // Tells whether a code is still unspent. The key is built from `target` as given, so pass the
  // normalised address or number, not the one the client typed.
  static bool CodeStored(const std::string& purpose, const std::string& target) {
    return redis().Get(codeKey(purpose, target)).has_value();
  }

  // Fills in the default code of StoreCode when the case names none, and keeps a code the case
  // sets itself, such as the seven-digit one in the input checks. `body` is taken by value, so the
  // caller's copy does not change.
  Reply RegisterEmail(Json body) {
    if (!body.contains("code")) body["code"] = "123456";
    return Do("POST", "/api/v1/auth/register", body);
  }

  // Issues tokens directly, without a login request. It also leaves a refresh session in Redis, so
  // calling it twice for one user gives RefreshKeys of 2. The user row must exist.
  std::string AccessToken(std::int64_t id) { return service->createTokens(service->findUserByID(id)).AccessToken; }

  std::int64_t UserCount() { return pool().QueryRow("SELECT COUNT(*) FROM users")->Get<std::int64_t>(0); }
  // Empty when no row matches. Tests that dereference the result at once depend on the row being
  // there.
  std::optional<db::Row> UserRow(std::string_view username) {
    return pool().QueryRow("SELECT * FROM users WHERE username = ?", {username});
  }
  // Counts a user's sessions by key pattern. The colon before the star matters: the pattern for
  // user 1 is vexa:refresh:1:* and does not pick up vexa:refresh:12:..., which belongs to user 12.
  std::int64_t RefreshKeys(std::int64_t id) {
    redis::Reply r = redis().Command({"KEYS", "vexa:refresh:" + std::to_string(id) + ":*"});
    return static_cast<std::int64_t>(r.elements.size());
  }

  // Must be declared before `logger`, which writes into it: members are built in this order and
  // destroyed in reverse. It keeps collecting across Build calls, because each build is given the
  // same logger.
  std::stringstream logs;
  log::LoggerPtr logger = std::make_shared<log::Logger>(logs, log::Level::Debug);
  // The fakes are declared before `router` and `service`, so they are destroyed after them. SetUp
  // needs the SMTP port, which is known once this member is constructed.
  testsupport::FakeSmtpServer smtp;
  testsupport::FakeGeetest geetest{kCaptchaKey};
  std::shared_ptr<http::Router> router;
  std::shared_ptr<Service> service;
};

// ---- code sending ----

TEST_F(AccountsTest, SendCodeMailsTheCodeAndStartsTheCooldown) {
  // Blanks and capitals are part of the input on purpose. The key in Redis and the recipient of
  // the mail must both be the trimmed, lower-case address.
  Reply r = Do("POST", "/api/v1/auth/send-code", {{"email", "  New.User@Example.COM "}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body, (Json{{"code", 200}, {"message", "success"}, {"data", {{"cooldown", 60}}}}));
  // The code is generated by the route, so the test reads it back from Redis and then looks for
  // that same value in the mail text.
  auto code = redis().Get(codeKey("email_register", "new.user@example.com"));
  ASSERT_TRUE(code);
  auto mails = smtp.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"<new.user@example.com>"});
  EXPECT_NE(mails[0].data.find("您正在注册Lumoranet账号。本次验证码为：" + *code), std::string::npos);

  r = Do("POST", "/api/v1/auth/send-code", {{"email", "new.user@example.com"}});
  EXPECT_EQ(r.status, 429);
  // The seconds left depend on how fast the test runs, so the check covers the words around the
  // number. The second request used the normalised spelling, which shows that the cooldown belongs
  // to the address and not to the typed text.
  EXPECT_TRUE(r.detail().starts_with("请 ") && r.detail().ends_with(" 秒后重试")) << r.detail();
  EXPECT_EQ(smtp.mails().size(), 1u);
}

// Built-in SMTP (no provider row, or a blank one) sends the sign-up code as smtp_security says,
// signing in with the stored password only when smtp_auth_enabled is on. A mail server that
// cannot take the mail as configured answers 503 about mail, not a server error.
TEST_F(AccountsTest, SendCodeOverBuiltInSMTPHonoursSecurityAndSignIn) {
  // Gives every combination its own address. The loops run 3 x 2 x 2 = 12 times, for user0 to
  // user11, and a repeated address would be refused by the cooldown of the earlier round.
  int n = 0;
  for (std::string security : {"ssl", "starttls", "none"}) {
    for (bool blankProvider : {false, true}) {
      for (bool auth : {true, false}) {
        SCOPED_TRACE(security + (blankProvider ? " / blank provider" : " / no provider") + (auth ? " / auth" : ""));
        // A new server per round, so its mail list holds what this round sent and the count of one
        // needs no subtraction. It offers the one kind of TLS that matches `security`, or none.
        testsupport::FakeSmtpServer server({.implicit_tls = security == "ssl", .offer_starttls = security == "starttls"});
        SeedSetting(pool(), "notification.email.smtp_port", server.port());
        SeedSetting(pool(), "notification.email.smtp_security", security);
        SeedSetting(pool(), "notification.email.smtp_auth_enabled", auth);
        SeedSetting(pool(), "notification.email.smtp_validate_certs", false);  // the fake's certificate
        if (blankProvider) {
          SeedSetting(pool(), "notification.email.provider", "");
        } else {
          // Removes the row that SetUp or the previous round stored. Having no row and having a
          // blank one are separate cases that must lead to the same sending path.
          pool().Exec("DELETE FROM system_settings WHERE `key` = 'notification.email.provider'");
        }
        Reply r = Do("POST", "/api/v1/auth/send-code", {{"email", "user" + std::to_string(n++) + "@example.com"}});
        ASSERT_EQ(r.status, 200) << r.body.dump();
        auto mails = server.mails();
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_EQ(mails[0].tls, security != "none");
        // smtp_user and smtp_password stay stored when `auth` is false, so an empty auth_user
        // proves that the switch, and not missing credentials, kept the client from signing in.
        EXPECT_EQ(mails[0].auth_user, auth ? std::optional<std::string>("mailer") : std::nullopt);
      }
    }
  }
  // starttls asked of a server that offers none: nothing goes out in clear, and the caller hears
  // that mail failed.
  SeedSetting(pool(), "notification.email.smtp_port", smtp.port());
  SeedSetting(pool(), "notification.email.smtp_security", "starttls");
  Reply r = Do("POST", "/api/v1/auth/send-code", {{"email", "late@example.com"}});
  EXPECT_EQ(r.status, 503) << r.body.dump();
  EXPECT_EQ(r.detail(), kMailServerFailed);
  EXPECT_TRUE(smtp.mails().empty());
  EXPECT_NE(logs.str().find("smtp send failed"), std::string::npos);
  // Answered "try again later", it keeps no cooldown: once the setting is right, the same address
  // gets its code at once.
  SeedSetting(pool(), "notification.email.smtp_security", "none");
  r = Do("POST", "/api/v1/auth/send-code", {{"email", "late@example.com"}});
  EXPECT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(smtp.mails().size(), 1u);
}

// Refused requests for a code, on both the mail and the phone routes. The upper-case TAKEN address
// must find the lower-case account, and a banned account gets 403 where an unknown one gets 400.
// The last two cases send an array and a number in place of the expected text, and count as bad
// input, not as a server error.
TEST_F(AccountsTest, SendCodeRefusals) {
  SeedUser(pool(), {{"username", "taken"}, {"email", "taken@example.com"}, {"phone", "13800138000"}});
  SeedUser(pool(), {{"username", "gone"}, {"email", "gone@example.com"}, {"status", "banned"}});
  struct Case { std::string path; Json body; int status; std::string detail; } cases[] = {
      {"/api/v1/auth/send-code", {{"email", "not-an-address"}}, 400, "邮箱格式不正确"},
      {"/api/v1/auth/send-code", {{"email", "TAKEN@example.com"}}, 400, "该邮箱已被注册"},
      {"/api/v1/auth/send-login-code", {{"email", "nobody@example.com"}}, 400, "该邮箱尚未注册"},
      {"/api/v1/auth/send-login-code", {{"email", "gone@example.com"}}, 403, "账户已被封禁"},
      {"/api/v1/auth/send-sms-code", {{"phone", "12345"}}, 400, "手机号格式不正确"},
      {"/api/v1/auth/send-sms-code", {{"phone", "13800138000"}}, 400, "该手机号已被注册"},
      {"/api/v1/auth/send-login-sms-code", {{"phone", "13900139000"}}, 400, "该手机号尚未注册"},
      {"/api/v1/auth/send-code", "[]", 400, "请求参数不正确"},
      {"/api/v1/auth/send-code", {{"email", 5}}, 400, "请求参数不正确"},
  };
  for (const auto& c : cases) {
    Reply r = Do("POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.dump();
    EXPECT_EQ(r.detail(), c.detail) << c.path << " " << c.body.dump();
  }
  // Covers the whole table at once: none of the refusals may have sent a mail first.
  EXPECT_TRUE(smtp.mails().empty());
}

// Tries stored forms of the registration switch. With no row, or with true, registration is open;
// the JSON value false and the JSON strings "0" and "off" close it. Sending a code and registering
// must agree for each form.
TEST_F(AccountsTest, RegistrationSwitch) {
  struct Case { std::optional<std::string> raw; bool open; } cases[] = {
      {std::nullopt, true}, {"", true}, {"\"\"", true}, {"true", true},
      {"false", false},     {"\"0\"", false}, {"\"off\"", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Clears the value of the previous round, so that the case without a raw value really runs
    // with no row.
    pool().Exec("DELETE FROM system_settings WHERE `key` = 'platform.registration_enabled'");
    if (c.raw) SeedSettingRaw(pool(), "platform.registration_enabled", *c.raw);
    std::string email = "switch" + std::to_string(++n) + "@example.com";
    Reply r = Do("POST", "/api/v1/auth/send-code", {{"email", email}});
    EXPECT_EQ(r.status, c.open ? 200 : 403) << (c.raw ? *c.raw : "<no row>");
    if (!c.open) {
      EXPECT_EQ(r.detail(), "当前暂停新用户注册");
    }

    // Registration checks the switch again, also with a right code.
    StoreCode("email_register", email);
    // StoreCode has just put 123456 under this address, replacing a code the open rounds had
    // mailed and supplying one where the switch refused to send. A 403 here therefore comes from
    // the switch and not from a wrong code.
    r = RegisterEmail({{"email", email}, {"username", "switch" + std::to_string(n)}});
    EXPECT_EQ(r.status, c.open ? 200 : 403) << (c.raw ? *c.raw : "<no row>") << r.body.dump();
  }
}

// The fake is built with the same key id and secret that the settings hold. The number is typed
// with blanks around it, and both the call to the SMS service and the key in Redis must carry it
// trimmed.
TEST_F(AccountsTest, SMSCodeGoesThroughTheSMSChannel) {
  testsupport::FakeAliyunSMS aliyun("AKID-test", "ak-secret-value");
  SeedSetting(pool(), "notification.sms.enabled", true);
  SeedSetting(pool(), "notification.sms.access_key_id", "AKID-test");
  SeedSetting(pool(), "notification.sms.access_key_secret", "ak-secret-value");
  SeedSetting(pool(), "notification.sms.endpoint", aliyun.endpoint());
  SeedSetting(pool(), "notification.sms.sign_name", "露玛云");
  Reply r = Do("POST", "/api/v1/auth/send-sms-code", {{"phone", " 13800138000 "}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data(), (Json{{"cooldown", 60}}));
  auto calls = aliyun.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].params["PhoneNumber"], "13800138000");
  EXPECT_TRUE(CodeStored("sms_register", "13800138000"));
}

// ---- registration ----

TEST_F(AccountsTest, RegisterWithCodeSignsInAndSendsTheWelcomeMail) {
  // The code is stored under the normalised address while the request types capitals and a leading
  // blank, so registering works only if the route normalises before it looks the code up.
  StoreCode("email_register", "alice@example.com");
  Reply r = RegisterEmail({{"email", " Alice@Example.com"}, {"username", " alice "}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const Json& user = r.data()["user"];
  EXPECT_EQ(user["email"], "alice@example.com");
  EXPECT_EQ(user["username"], "alice");
  EXPECT_EQ(user["has_password"], false);
  EXPECT_EQ(user["role"], "user");
  EXPECT_EQ(user["status"], "active");
  EXPECT_EQ(user["id_card_verified"], "unverified");
  EXPECT_EQ(user["is_email_verified"], true);
  EXPECT_EQ(r.data()["tokens"]["token_type"], "bearer");
  // One refresh key shows that registering also signed the new user in.
  EXPECT_EQ(RefreshKeys(user["id"].get<std::int64_t>()), 1);
  EXPECT_FALSE(CodeStored("email_register", "alice@example.com"));

  auto row = UserRow("alice");
  EXPECT_TRUE(row->IsNull("hashed_password"));
  EXPECT_FALSE(row->Get<bool>("is_phone_verified"));
  // Tokens were issued, yet the sign-in time stays null: registering does not count as a login in
  // this column.
  EXPECT_TRUE(row->IsNull("last_login_at"));

  auto mails = smtp.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"<alice@example.com>"});
  // This text belongs to accounts made without a password, which is why the request above leaves
  // the password out.
  EXPECT_NE(mails[0].data.find("您注册时未设置密码"), std::string::npos);

  // The same code cannot register twice.
  r = RegisterEmail({{"email", "alice@example.com"}, {"username", "alice2"}});
  // The address is taken by now as well, but the answer names the code. The spent code decides the
  // reply before the duplicate address does.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "验证码错误或已失效");
}

// Proves that the password stored at registration is the one login checks. The login field is
// called "email" but is given the user name here, and it must accept that too.
TEST_F(AccountsTest, RegisterWithPasswordCanSignIn) {
  StoreCode("email_register", "bob@example.com");
  Reply r = RegisterEmail({{"email", "bob@example.com"}, {"username", "bob"}, {"password", "long-enough"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["user"]["has_password"], true);
  r = Do("POST", "/api/v1/auth/login", {{"email", "bob"}, {"password", "long-enough"}});
  EXPECT_EQ(r.status, 200) << r.body.dump();
}

// Fixes the order of the checks: input first, then the captcha, then the code. Bad input must cost
// the user neither the captcha answer nor the code, so one stored code has to outlast every
// refusal and still serve the valid request at the end.
TEST_F(AccountsTest, InputIsRefusedBeforeTheCaptchaAndKeepsTheCode) {
  WithCaptcha();
  StoreCode("email_register", "carol@example.com");
  // Length is checked in two ways. The last case has 73 ASCII letters, so 73 bytes: it passes the
  // limit of 8 to 128 characters and fails the limit of 72 bytes, with a message of its own.
  struct Case { Json body; std::string detail; } cases[] = {
      {{{"username", "ab"}}, "请求参数不正确"},
      {{{"username", "a-b"}}, "请求参数不正确"},
      {{{"username", "carol"}, {"code", "1234567"}}, "请求参数不正确"},
      {{{"username", "carol"}, {"email", "carol@"}}, "请求参数不正确"},
      {{{"username", "carol"}, {"password", ""}}, "密码至少 8 位，最大 128 位"},
      {{{"username", "carol"}, {"password", "short"}}, "密码至少 8 位，最大 128 位"},
      {{{"username", "carol"}, {"password", std::string(73, 'p')}}, "密码不能超过 72 个字节"},
  };
  // Copies each case, because the loop adds the address and the captcha to the body. A case that
  // brings its own address keeps it.
  for (auto c : cases) {
    if (!c.body.contains("email")) c.body["email"] = "carol@example.com";
    c.body["captcha"] = kCaptcha;
    Reply r = RegisterEmail(c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(r.detail(), c.detail) << c.body.dump();
  }
  EXPECT_TRUE(geetest.calls().empty());
  EXPECT_TRUE(CodeStored("email_register", "carol@example.com"));

  // Valid input goes through the captcha.
  Reply r = RegisterEmail({{"email", "carol@example.com"}, {"username", "carol"}, {"captcha", kCaptcha}});
  EXPECT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(geetest.calls().size(), 1u);
  // No code was stored for carol2 and no captcha is sent. The reply asks for the captcha, so that
  // check comes before the code is looked at.
  r = RegisterEmail({{"email", "carol2@example.com"}, {"username", "carol2"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "请先完成人机验证");
}

// DAVE differs from the stored dave in letter case alone and must still count as taken. The count
// of one is the seeded user, so the refused request added no row.
TEST_F(AccountsTest, TakenUserNameIsRefusedAndTheCodeSurvives) {
  SeedUser(pool(), {{"username", "dave"}, {"email", "dave@example.com"}});
  StoreCode("email_register", "other@example.com");
  Reply r = RegisterEmail({{"email", "other@example.com"}, {"username", "DAVE"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "邮箱、手机号或用户名已被注册");
  EXPECT_EQ(UserCount(), 1);
  // Nothing was written, so the code still registers under another name.
  r = RegisterEmail({{"email", "other@example.com"}, {"username", "dave2"}});
  EXPECT_EQ(r.status, 200) << r.body.dump();
}

// The phone counterpart of registering by mail: the number becomes verified, the address stays
// null and unverified, and there is nowhere to send a welcome mail.
TEST_F(AccountsTest, RegisterBySMSSendsNoWelcomeMail) {
  StoreCode("sms_register", "13800138000");
  Reply r = Do("POST", "/api/v1/auth/register-by-sms",
               {{"phone", " 13800138000"}, {"username", "erin"}, {"code", "123456"}, {"password", "erin-password"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["user"]["phone"], "13800138000");
  EXPECT_EQ(r.data()["user"]["email"], nullptr);
  EXPECT_EQ(r.data()["user"]["is_email_verified"], false);
  EXPECT_TRUE(UserRow("erin")->Get<bool>("is_phone_verified"));
  EXPECT_TRUE(smtp.mails().empty());
}

// Two registrations run at once with one address and one code but different user names, so they
// can clash over the address and the code and not over the name. They call the service directly,
// and exactly one may succeed.
TEST_F(AccountsTest, ConcurrentRegistrationsCreateOneAccount) {
  StoreCode("email_register", "race@example.com");
  std::string outcomes[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    // `i` is captured by value because the loop goes on changing it while the thread runs. Each
    // thread writes its own element of `outcomes`, so the array needs no lock.
    threads[i] = std::thread([&, i] {
      // An exception that leaves a thread function ends the whole process through std::terminate,
      // so each one is turned into text here.
      try {
        service->Register("race@example.com", "racer" + std::to_string(i), "123456", std::nullopt, std::nullopt,
                          std::nullopt);
        outcomes[i] = "ok";
      } catch (const HTTPError& e) {
        outcomes[i] = e.what();
      } catch (const std::exception& e) {
        // The prefix keeps an unexpected error, such as a raw database one, from matching the two
        // refusals accepted below.
        outcomes[i] = std::string("500 ") + e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(UserCount(), 1);
  int ok = (outcomes[0] == "ok") + (outcomes[1] == "ok");
  EXPECT_EQ(ok, 1) << outcomes[0] << " / " << outcomes[1];
  // Timing decides which refusal the loser gets: it either finds the code already spent or runs
  // into the row that the winner inserted. Both are proper answers.
  for (const auto& o : outcomes) {
    EXPECT_TRUE(o == "ok" || o == "邮箱、手机号或用户名已被注册" || o == "验证码错误或已失效") << o;
  }
}

TEST_F(AccountsTest, WithoutDatabaseEveryFlowAnswers503) {
  // A default-made pool stands for a server started without a database. The body sent below is not
  // valid for these routes, so the 503 must come before the input is checked.
  Build(Config(), db::Pool());
  for (const char* path : {"/api/v1/auth/send-code", "/api/v1/auth/send-sms-code", "/api/v1/auth/register",
                           "/api/v1/auth/register-by-sms"}) {
    Reply r = Do("POST", path, {{"email", "x"}});
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.detail(), "数据库未启用") << path;
  }
}

// ---- outages ----

// The identity routes with Redis and MariaDB reached through proxies that make them unreachable,
// frozen or cut at a chosen command.
class OutageTest : public AccountsTest {
 protected:
  // Builds the routes over the proxied pool and client. The seeds, flushes and checks in these
  // tests use pool() and redis(), which connect directly, so they work while a proxy is down.
  void SetUp() override {
    AccountsTest::SetUp();
    redis::Options o = testsupport::TestRedis::Get().options();
    o.Addr = "127.0.0.1:" + std::to_string(redisProxy->port());
    // Bounds the wait on a frozen link. A frozen proxy gives no error, so the request ends in this
    // timeout.
    o.ReadTimeout = std::chrono::milliseconds(500);
    viaProxy = redis::Open(o);
    Build(Config(), db.pool, viaProxy);
    // A real hash is stored because SignIn and the outage test log in with the password over the
    // login route.
    alice = SeedUser(pool(), {{"username", "alice"}, {"email", "alice@example.com"},
                              {"hashed_password", auth::HashPassword("alice-password-1")}});
    SeedUser(pool(), {{"username", "root"}, {"email", "root@example.com"}, {"role", "super_admin"},
                      {"hashed_password", auth::HashPassword("root-password-1")}});
  }
  // Restores both links also after a failed assertion has ended the test early, since GoogleTest
  // still runs TearDown then.
  void TearDown() override {
    redisProxy->Forward();
    db.proxy.Forward();
  }

  static std::unique_ptr<testsupport::TcpProxy> RedisProxy() {
    const std::string& addr = testsupport::TestRedis::Get().options().Addr;
    const auto colon = addr.rfind(':');
    return std::make_unique<testsupport::TcpProxy>(addr.substr(0, colon), std::stoi(addr.substr(colon + 1)));
  }

  // Logs in over the route and returns its own copy of the tokens, which stays valid after the
  // local Reply is gone.
  Json SignIn() {
    Reply r = Do("POST", "/api/v1/auth/login", {{"email", "alice"}, {"password", "alice-password-1"}});
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.data()["tokens"];
  }
  Reply SignInByCode(const std::string& code = "123456") {
    return Do("POST", "/api/v1/auth/login-by-code", {{"email", "alice@example.com"}, {"code", code}});
  }
  // A sign-in code sent earlier, its cooldown over.
  static void CodeSentEarlier() { redis().Set(codeKey("email_login", "alice@example.com"), "123456", kCodeLifetime); }
  // Looks at raw bytes on their way to Redis. The Redis protocol puts every argument on a line of
  // its own, so matching the command between line breaks accepts SET and not SETEX or GETSET. The
  // key may stand anywhere in the chunk, and a prefix of it is enough.
  static bool IsSet(std::string_view command, std::string_view key, std::string_view sent) {
    return sent.find(std::string("\r\n") + std::string(command) + "\r\n") != sent.npos && sent.find(key) != sent.npos;
  }

  // Initialised with the fixture object, so the proxy is already listening when SetUp asks for its
  // port.
  std::unique_ptr<testsupport::TcpProxy> redisProxy = RedisProxy();
  testsupport::ProxiedDatabase db;
  redis::Client viaProxy;
  std::int64_t alice = 0;
};

// Redis stopped or frozen, MariaDB stopped: every identity route answers 503 "服务暂时不可用，请稍后
// 重试", never 500, and leaves nothing behind. Once the store is back, the code stored before still
// signs in, the same send-code is not refused as too early, and the refresh token still works.
TEST_F(OutageTest, AnUnreachableStoreAnswers503AndLeavesNothingBehind) {
  struct Outage {
    const char* name;
    testsupport::TcpProxy* proxy;
    bool frozen;        // else stopped
    bool logoutNeedsIt;  // logout only asks Redis
  };
  const Outage outages[] = {
      {"Redis stopped", redisProxy.get(), false, true},
      {"Redis frozen", redisProxy.get(), true, true},
      {"MariaDB stopped", &db.proxy, false, false},
  };
  for (const Outage& o : outages) {
    SCOPED_TRACE(o.name);
    // Goes straight to Redis, not through the proxy. It removes the code and the cooldown that the
    // last round left when its final send succeeded.
    testsupport::TestRedis::Get().Flush();
    // Each round ends with one successful send, so mails are counted against this number and not
    // against zero.
    const std::size_t mailsBefore = smtp.mails().size();
    const std::string refresh = SignIn()["refresh_token"].get<std::string>();
    // Sets the code by itself, without a cooldown. The send after the outage must be accepted, so
    // a refusal there could only come from a cooldown that the failed send left behind.
    CodeSentEarlier();
    if (o.frozen) {
      o.proxy->Freeze();
    } else {
      o.proxy->Refuse();
    }
    const struct {
      const char* path;
      Json body;
    } calls[] = {
        {"/api/v1/auth/login", {{"email", "alice"}, {"password", "alice-password-1"}}},
        {"/api/v1/admin/auth/login", {{"email", "root"}, {"password", "root-password-1"}}},
        {"/api/v1/auth/login-by-code", {{"email", "alice@example.com"}, {"code", "123456"}}},
        {"/api/v1/auth/send-login-code", {{"email", "alice@example.com"}}},
        {"/api/v1/auth/refresh", {{"refresh_token", refresh}}},
        {"/api/v1/auth/logout", {{"refresh_token", refresh}}},
    };
    for (const auto& c : calls) {
      // Skips logout while MariaDB is down, because it does not need that store and the 503
      // expected below would be wrong for it.
      if (std::string_view(c.path) == "/api/v1/auth/logout" && !o.logoutNeedsIt) continue;
      Reply r = Do("POST", c.path, c.body);
      EXPECT_EQ(r.status, 503) << c.path << " " << r.body.dump();
      EXPECT_EQ(r.detail(), "服务暂时不可用，请稍后重试") << c.path;
    }
    o.proxy->Forward();
    EXPECT_EQ(smtp.mails().size(), mailsBefore);
    // Has to come before the next send, which stores a new code under the same key. At this point
    // the code from before the outage must still be unspent, although a sign-in with it was tried
    // during the outage.
    Reply r = SignInByCode();
    EXPECT_EQ(r.status, 200) << r.body.dump();
    r = Do("POST", "/api/v1/auth/send-login-code", {{"email", "alice@example.com"}});
    EXPECT_EQ(r.status, 200) << r.body.dump();
    r = Do("POST", "/api/v1/auth/refresh", {{"refresh_token", refresh}});
    EXPECT_EQ(r.status, 200) << r.body.dump();
  }
}

// The link to Redis is cut at the one command that registers the new session: the sign-in by code
// and the refresh answer 503 and keep what they would have used up, so the same code and the same
// refresh token work once the link is back.
TEST_F(OutageTest, ASignInCutBeforeItsSessionKeepsTheCodeAndTheToken) {
  const std::string refresh = SignIn()["refresh_token"].get<std::string>();
  StoreCode("email_login", "alice@example.com");
  // Cut twice: the client sends a command once more on a new link when the old one was closed.
  const auto cutSessionWrite = [&] {
    // Cuts the write of the new session and nothing else: reads of refresh keys pass, and so do
    // writes of other keys. The request therefore gets as far as it can before it fails.
    redisProxy->CutWhen(2, [](std::string_view sent) { return IsSet("SET", "vexa:refresh:", sent); });
  };
  cutSessionWrite();
  Reply r = SignInByCode();
  // Shows that the cut hit both the first attempt and the repeat. Without this check, a 503 with
  // some other cause would pass as well. The count starts again with every CutWhen, so it is 2
  // once more in the second half.
  EXPECT_EQ(redisProxy->chunksCut(), 2);
  EXPECT_EQ(r.status, 503) << r.body.dump();
  // No Forward() is needed: after its two cuts the proxy lets traffic through again.
  EXPECT_EQ(SignInByCode().status, 200);

  cutSessionWrite();
  r = Do("POST", "/api/v1/auth/refresh", {{"refresh_token", refresh}});
  EXPECT_EQ(redisProxy->chunksCut(), 2);
  EXPECT_EQ(r.status, 503) << r.body.dump();
  // Presents the same token a second time. It can work only if the failed refresh had not
  // withdrawn the old session before the new one was stored.
  r = Do("POST", "/api/v1/auth/refresh", {{"refresh_token", refresh}});
  EXPECT_EQ(r.status, 200) << r.body.dump();
}

// MariaDB lost at a statement after the code step: the request answers 503 and spends nothing, so
// the same send-code is not refused as too early and the same code still binds or signs in.
TEST_F(OutageTest, ADatabaseLostAfterTheCodeStepSpendsNothing) {
  // Taken once for the whole table. The flush in each round removes the refresh session that came
  // with it, but the bind-email case still passes, because its request presents the access token.
  const std::string token = AccessToken(alice);
  struct Case {
    const char* name;
    // A piece of SQL text. The first statement that contains it is the one that fails, which
    // places the loss at a known step of the request.
    const char* lostAt;
    std::function<void()> before;  // what was sent before the request (the code)
    std::function<Reply()> call;
  };
  const Case cases[] = {
      {"send-code, reading the mail settings", "system_settings", [] {},
       [&] { return Do("POST", "/api/v1/auth/send-login-code", {{"email", "alice@example.com"}}); }},
      {"sign-in by code, stamping the sign-in", "UPDATE users SET last_login_at",
       [] { StoreCode("email_login", "alice@example.com"); }, [&] { return SignInByCode(); }},
      {"bind-email, writing the address", "UPDATE users SET email",
       [] { StoreCode("email_bind", "alice.new@example.com"); },
       [&] {
         return Do("POST", "/api/v1/users/me/bind-email", {{"email", "alice.new@example.com"}, {"code", "123456"}},
                   token);
       }},
  };
  // Returns to the direct connections. Here the loss is produced by the statement hook, so the
  // proxies have no part in it.
  Build(Config());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TestRedis::Get().Flush();
    c.before();
    std::atomic<bool> lost{false};
    db::testing::setStatementFault([&](std::string_view sql, bool) {
      // Fails once. The first matching statement finds the flag false, sets it and throws; a later
      // match finds it true and runs. The flag is touched only on a match, because the text is
      // compared first. 2013 is the client error for a connection lost during a query.
      if (sql.find(c.lostAt) != sql.npos && !lost.exchange(true)) throw db::Error(2013, "HY000", "Lost connection");
    });
    Reply r = c.call();
    // The hook refers to `lost` and `c`, which end with this round, so it must be removed before
    // they do. It also has to be gone before the call is repeated below.
    db::testing::setStatementFault(nullptr);
    // Guards the test itself: if the SQL text changed and nothing matched, the case would no
    // longer test a loss at that step.
    EXPECT_TRUE(lost.load());
    EXPECT_EQ(r.status, 503) << r.body.dump();
    EXPECT_EQ(r.detail(), "服务暂时不可用，请稍后重试");
    // The flush cleared earlier sessions, so a key here would be one that the failed request left
    // behind.
    EXPECT_EQ(RefreshKeys(alice), 0);
    // The identical request, with no new code stored in between. A spent code or a cooldown that
    // was kept would refuse it.
    r = c.call();
    EXPECT_EQ(r.status, 200) << r.body.dump();
  }
}

// ---- invite binding ----

class InviteBindingTest : public AccountsTest {
 protected:
  // Registers over the route with a fresh code and returns the new user's id. `name` serves as
  // user name and as mailbox, so it must satisfy the user name rules. A null `inviteCode` leaves
  // the field out, which differs from sending a blank one.
  std::int64_t Register(const std::string& name, const Json& inviteCode) {
    StoreCode("email_register", name + "@example.com");
    Json body = {{"email", name + "@example.com"}, {"username", name}};
    if (!inviteCode.is_null()) body["invite_code"] = inviteCode;
    Reply r = RegisterEmail(body);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.data()["user"].value("id", std::int64_t{0});
  }
  // An empty result means the user exists and is bound to nobody. The user row itself must exist,
  // because the query result is dereferenced unchecked.
  std::optional<std::int64_t> BoundAgent(std::int64_t id) {
    return pool().QueryRow("SELECT bound_agent_id FROM users WHERE id = ?", {id})->GetOpt<std::int64_t>(0);
  }
  std::optional<db::Row> Customer(std::int64_t id) {
    return pool().QueryRow("SELECT * FROM agent_customers WHERE customer_user_id = ?", {id});
  }
  // Stores a visit through an invite link. Without `registered` the column is null, which marks
  // the visit as not yet converted.
  std::int64_t Click(const std::string& code, std::optional<std::int64_t> registered = std::nullopt) {
    return InsertRow(pool(), "affiliate_clicks", {{"aff_code", code}, {"registered_user_id", registered}});
  }
  std::optional<std::int64_t> ClickUser(std::int64_t click) {
    return pool().QueryRow("SELECT registered_user_id FROM affiliate_clicks WHERE id = ?", {click})->GetOpt<std::int64_t>(0);
  }
};

// An invite code can be stored in three places: on the user, among the user's former codes, and on
// the agent row. All of them bind the new user. A customer row is expected as well when the owner
// is an agent in status active or observing; a risk-locked agent and a user with no agent row get
// the binding alone.
TEST_F(InviteBindingTest, EachCodeSourceBinds) {
  struct Case { std::string name, agentStatus; std::function<void(std::int64_t)> seed; bool customer; } cases[] = {
      {"own", "active", [&](std::int64_t a) { pool().Exec("UPDATE users SET invite_code = 'OWN1' WHERE id = ?", {a}); }, true},
      {"former", "observing", [&](std::int64_t a) {
         InsertRow(pool(), "user_invite_codes", {{"user_id", a}, {"code", "FORMER1"}, {"is_current", false}});
       }, true},
      {"agentrow", "risk_locked", [&](std::int64_t) {}, false},
      {"plain", "", [&](std::int64_t a) { pool().Exec("UPDATE users SET invite_code = 'PLAIN1' WHERE id = ?", {a}); }, false},
  };
  // What the new user types, in another letter case than the stored code and once with blanks
  // around it: " own1 " has to find OWN1.
  const std::map<std::string, std::string> codes = {
      {"own", " own1 "}, {"former", "former1"}, {"agentrow", "Agent1"}, {"plain", "plain1"}};
  for (const auto& c : cases) {
    std::int64_t agent = SeedUser(pool(), {{"username", c.name + "_agent"}, {"email", c.name + "_agent@example.com"}});
    c.seed(agent);
    if (!c.agentStatus.empty()) {
      Fields f = {{"user_id", agent}, {"status", c.agentStatus}};
      // This code is put on the agent row and nowhere else, so the case passes only if that table
      // is searched too. It is added here because the row does not exist yet when `seed` runs.
      if (c.name == "agentrow") f.push_back({"invite_code", "AGENT1"});
      InsertRow(pool(), "user_agents", f);
    }
    std::int64_t id = Register(c.name + "_new", codes.at(c.name));
    EXPECT_EQ(BoundAgent(id), agent) << c.name;
    auto customer = Customer(id);
    EXPECT_EQ(customer.has_value(), c.customer) << c.name;
    if (customer) {
      EXPECT_EQ(customer->Get<std::int64_t>("agent_user_id"), agent);
      EXPECT_EQ(customer->Get<std::string>("bind_source"), "invite_code");
      EXPECT_EQ(customer->Get<std::string>("status"), "active");
      EXPECT_TRUE(customer->IsNull("first_order_id"));
    }
  }
}

// Of three visits with the same code, the last one already belongs to another user. The new user
// must get the middle one, the newest still free, while the oldest stays free and the converted
// one keeps its user.
TEST_F(InviteBindingTest, NewestUnconvertedClickIsConverted) {
  std::int64_t agent = SeedUser(pool(), {{"invite_code", "CLICK1"}});
  std::int64_t earlier = SeedUser(pool());
  std::int64_t older = Click("CLICK1");
  std::int64_t newer = Click("CLICK1");
  std::int64_t converted = Click("CLICK1", earlier);
  std::int64_t id = Register("clicker", "click1");
  EXPECT_EQ(ClickUser(newer), id);
  EXPECT_EQ(ClickUser(older), std::nullopt);
  EXPECT_EQ(ClickUser(converted), earlier);
  // The visit gets a conversion time along with the user id.
  EXPECT_FALSE(pool().QueryRow("SELECT converted_at FROM affiliate_clicks WHERE id = ?", {newer})->IsNull(0));
  EXPECT_EQ(BoundAgent(id), agent);
}

// User 9999 does not exist, so ORPHAN is a code whose owner is gone. A bad invite code must not
// stop a registration: Register expects 200, and the user simply ends up unbound.
TEST_F(InviteBindingTest, UnknownOrOrphanedCodesChangeNothing) {
  InsertRow(pool(), "user_invite_codes", {{"user_id", 9999}, {"code", "ORPHAN"}});
  for (const char* code : {"", "NOPE", "orphan"}) {
    std::int64_t id = Register(std::string("u") + (code[0] ? code : "empty"), code);
    EXPECT_EQ(BoundAgent(id), std::nullopt) << code;
  }
  // Of these cases it is the orphaned code that leaves a trace in the log, since it points at
  // inconsistent data and not at a typing error.
  EXPECT_NE(logs.str().find("invite code owner missing"), std::string::npos);
}

TEST_F(InviteBindingTest, AFailedBindingLeavesNoAccountAndKeepsTheCode) {
  SeedUser(pool(), {{"invite_code", "BROKEN"}});
  // Refers to the user seeded just above by the id 1, so that user must be the first row in the
  // table. The active status is what makes the binding try to write a customer row.
  InsertRow(pool(), "user_agents", {{"user_id", 1}, {"status", "active"}});
  // A customer row that cannot be written: the table is gone.
  pool().Exec("RENAME TABLE agent_customers TO agent_customers_away");
  StoreCode("email_register", "half@example.com");
  Reply r = RegisterEmail({{"email", "half@example.com"}, {"username", "half"}, {"invite_code", "broken"}});
  // Puts the table back before the checks, so that it is there for whatever runs next.
  pool().Exec("RENAME TABLE agent_customers_away TO agent_customers");
  // A missing table is a server error and not an outage, so the answer is 500 here and not the 503
  // of the outage tests.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.detail(), "服务异常，请稍后重试");
  // The user row and the binding stand or fall together. With no account left and the code
  // unspent, the user can try again.
  EXPECT_FALSE(UserRow("half"));
  EXPECT_TRUE(CodeStored("email_register", "half@example.com"));
}

// ---- profile, password, binding ----

TEST_F(AccountsTest, UpdateMe) {
  std::int64_t id = SeedUser(pool(), {{"username", "frank"}, {"nickname", "Frank"}});
  std::string token = AccessToken(id);
  auto before = UserRow("frank")->Get<Time>("updated_at");

  Reply r = Do("PATCH", "/api/v1/users/me", Json::object(), token);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["nickname"], "Frank");
  // An empty patch must not touch the row, not even its update time.
  EXPECT_EQ(UserRow("frank")->Get<Time>("updated_at"), before);

  // Null and a blank text are different values: the blank nickname is kept as text, while null
  // clears the avatar.
  r = Do("PATCH", "/api/v1/users/me", {{"nickname", ""}, {"avatar", nullptr}}, token);
  EXPECT_EQ(r.data()["nickname"], "");
  EXPECT_EQ(r.data()["avatar"], nullptr);

  // Accepts https addresses and paths on this site. A start of two slashes looks like a path, but
  // browsers read it as another host. The last case is 10 + 510 = 520 characters long and
  // otherwise well formed, so its length is what gets it refused.
  struct Case { std::string avatar; bool ok; } cases[] = {
      {"https://cdn.example.com/a.png", true}, {"/static/a.png", true}, {"", true},
      {"javascript:alert(1)", false},          {"//evil.example/a.png", false},
      {"https:///x", false},                   {"/a b.png", false},
      {"https://x/" + std::string(510, 'a'), false},
  };
  for (const auto& c : cases) {
    r = Do("PATCH", "/api/v1/users/me", {{"avatar", c.avatar}}, token);
    EXPECT_EQ(r.status, c.ok ? 200 : 400) << c.avatar;
    if (c.ok) {
      EXPECT_EQ(r.data()["avatar"], c.avatar);
    }
  }
  // Characters are counted, not bytes.
  std::string longName;
  // The character takes three bytes in UTF-8, so 128 of them make 384 bytes and must pass. One
  // more makes 129 characters and is refused.
  for (int i = 0; i < 128; ++i) longName += "名";
  r = Do("PATCH", "/api/v1/users/me", {{"nickname", longName}}, token);
  EXPECT_EQ(r.status, 200);
  longName += "名";
  r = Do("PATCH", "/api/v1/users/me", {{"nickname", longName}}, token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "昵称不能超过 128 个字符");
}

TEST_F(AccountsTest, ChangePassword) {
  std::int64_t bare = SeedUser(pool(), {{"username", "grace"}});
  std::string token = AccessToken(bare);
  AccessToken(bare);  // a second session
  ASSERT_EQ(RefreshKeys(bare), 2);
  // An account without a password may set its first one without giving an old one.
  Reply r = Do("PUT", "/api/v1/users/me/password", {{"new_password", "first-password"}}, token);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["has_password"], true);
  // Changing the password ends every session of the user, including the one that made the request.
  EXPECT_EQ(RefreshKeys(bare), 0);

  std::int64_t held = SeedUser(pool(), {{"username", "heidi"}, {"hashed_password", auth::HashPassword("old-password")}});
  token = AccessToken(held);
  // The order matters: the success stands last, because it changes the password that the earlier
  // cases are checked against. Those must leave the old one in force, or the last case would fail.
  struct Case { Json body; int status; std::string detail; } cases[] = {
      {{{"new_password", "short"}}, 400, "密码至少 8 位，最大 128 位"},
      {{{"new_password", "new-password"}}, 400, "请输入当前密码"},
      {{{"old_password", ""}, {"new_password", "new-password"}}, 400, "请输入当前密码"},
      {{{"old_password", "wrong-password"}, {"new_password", "new-password"}}, 400, "当前密码不正确"},
      {{{"old_password", "old-password"}, {"new_password", "new-password"}}, 200, ""},
  };
  for (const auto& c : cases) {
    r = Do("PUT", "/api/v1/users/me/password", c.body, token);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.detail(), c.detail) << c.body.dump();
  }
  r = Do("POST", "/api/v1/auth/login", {{"email", "heidi"}, {"password", "new-password"}});
  EXPECT_EQ(r.status, 200);
}

TEST_F(AccountsTest, BindEmail) {
  std::int64_t id = SeedUser(pool(), {{"username", "ivan"}, {"email", "ivan@example.com"}});
  SeedUser(pool(), {{"username", "judy"}, {"email", "judy@example.com"}});
  std::string token = AccessToken(id);
  // The first case is the user's own address in other letter case, which must be recognised as the
  // current one and not reported as taken.
  struct Case { std::string email; int status; std::string detail; } cases[] = {
      {"IVAN@Example.com", 400, "新邮箱与当前邮箱相同"},
      {"judy@example.com", 400, "该邮箱已被其他账号占用"},
      {"bad", 400, "邮箱格式不正确"},
  };
  for (const auto& c : cases) {
    Reply r = Do("POST", "/api/v1/users/me/send-bind-email-code", {{"email", c.email}}, token);
    EXPECT_EQ(r.status, c.status) << c.email;
    EXPECT_EQ(r.detail(), c.detail) << c.email;
  }
  WithCaptcha();  // not asked for on this route
  Reply r = Do("POST", "/api/v1/users/me/send-bind-email-code", {{"email", " Ivan.New@example.com"}}, token);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data(), (Json{{"cooldown", 60}}));
  EXPECT_TRUE(geetest.calls().empty());
  auto code = redis().Get(codeKey("email_bind", "ivan.new@example.com"));
  ASSERT_TRUE(code);

  // A wrong code must leave the stored one usable, since the next request binds with it.
  r = Do("POST", "/api/v1/users/me/bind-email", {{"email", "ivan.new@example.com"}, {"code", "000000"}}, token);
  // The real code is generated, so it could happen to be 000000. In that case the request above
  // did not carry a wrong code and there is no refusal to check.
  if (*code != "000000") {
    EXPECT_EQ(r.detail(), "验证码错误或已失效");
  }
  r = Do("POST", "/api/v1/users/me/bind-email", {{"email", "IVAN.NEW@example.com"}, {"code", *code}}, token);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["email"], "ivan.new@example.com");
  EXPECT_EQ(r.data()["is_email_verified"], true);
  // Binding an address verifies the address and leaves the phone flag alone.
  EXPECT_FALSE(UserRow("ivan")->Get<bool>("is_phone_verified"));

  // Taken by another account after the code was sent.
  StoreCode("email_bind", "judy@example.com");
  r = Do("POST", "/api/v1/users/me/bind-email", {{"email", "judy@example.com"}, {"code", "123456"}}, token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "该邮箱已被其他账号占用");
}

// ---- one spelling of a person ----

// Spellings the users.email collation takes for a super administrator's address: accented domain
// and local part, a full-width letter, a trailing zero-width space. Through every flow that takes
// an address, none finds the account, none has a code mailed anywhere but to a stored address,
// none signs in to the account, and none becomes another account's address. The stored address,
// typed in upper case with blanks, still works.
TEST_F(AccountsTest, LookAlikeAddressesNeverReachAnotherAccount) {
  const std::int64_t boss =
      SeedUser(pool(), {{"username", "boss"}, {"email", "boss@shop.test"}, {"role", "super_admin"}});
  const std::int64_t mallory = SeedUser(pool(), {{"username", "mallory"}, {"email", "mallory@evil.test"}});
  const std::string token = AccessToken(mallory);
  // The list also has a soft hyphen (u00ad) at the end of the domain. Like the zero-width space it
  // is usually not visible, so the text looks equal to the stored address while its bytes differ.
  const std::vector<std::string> lookalikes = {"boss@sh\u00f3p.test", "b\u00f3ss@shop.test", "\uff42oss@shop.test",
                                               "boss@shop.test\u200b", "boss@shop.test\u00ad"};
  for (const std::string& typed : lookalikes) {
    Reply r = Do("POST", "/api/v1/auth/send-login-code", {{"email", typed}});
    // The test fixes that these requests fail and leaves open how, because the spellings may be
    // stopped by different checks.
    EXPECT_NE(r.status, 200) << typed;
    r = Do("POST", "/api/v1/auth/send-code", {{"email", typed}});
    EXPECT_NE(r.status, 200) << typed;
    r = Do("POST", "/api/v1/users/me/send-bind-email-code", {{"email", typed}}, token);
    EXPECT_NE(r.status, 200) << typed;

    // Even holding a code issued for the typed text, the look-alike signs in to nobody.
    StoreCode("email_login", typed);
    r = Do("POST", "/api/v1/auth/login-by-code", {{"email", typed}, {"code", "123456"}});
    EXPECT_NE(r.status, 200) << typed << " " << r.body.dump();
    StoreCode("email_register", typed);
    r = RegisterEmail({{"email", typed}, {"username", "twin"}});
    EXPECT_NE(r.status, 200) << typed << " " << r.body.dump();
    StoreCode("email_bind", typed);
    r = Do("POST", "/api/v1/users/me/bind-email", {{"email", typed}, {"code", "123456"}}, token);
    EXPECT_NE(r.status, 200) << typed << " " << r.body.dump();
  }
  // Reports each mail with its recipient, which says more on a failure than a wrong count would.
  for (const auto& mail : smtp.mails()) ADD_FAILURE() << "mailed to " << mail.rcpt_to.at(0);
  EXPECT_EQ(UserCount(), 2);
  EXPECT_EQ(UserRow("mallory")->Get<std::string>("email"), "mallory@evil.test");

  // The stored address in another letter case: the code goes to the stored address and signs in.
  Reply sent = Do("POST", "/api/v1/auth/send-login-code", {{"email", " BOSS@Shop.Test "}});
  ASSERT_EQ(sent.status, 200) << sent.body.dump();
  ASSERT_EQ(smtp.mails().size(), 1u);
  EXPECT_EQ(smtp.mails()[0].rcpt_to, std::vector<std::string>{"<boss@shop.test>"});
  // The code is filed under the stored address, so the later sign-in has to reduce the typed
  // spelling to the same key.
  auto code = redis().Get(codeKey("email_login", "boss@shop.test"));
  ASSERT_TRUE(code);
  Reply in = Do("POST", "/api/v1/auth/login-by-code", {{"email", " BOSS@Shop.Test "}, {"code", *code}});
  ASSERT_EQ(in.status, 200) << in.body.dump();
  EXPECT_EQ(in.data()["user"]["id"], boss);
}

// Rows stored before sign-in compared canonical spellings by bytes: an address kept with capitals
// and a setting key in another letter case. After the start-up step the address typed in lower
// case reaches the account (password and code), and the registration switch is read again.
TEST_F(AccountsTest, RowsStoredInAnotherSpellingWorkAfterStartUp) {
  const std::int64_t carol = SeedUser(pool(), {{"username", "carol"},
                                               {"email", "Carol.Smith@Example.COM"},
                                               {"hashed_password", auth::HashPassword("carol-password")}});
  SeedSettingRaw(pool(), "Platform.Registration_Enabled", "false");
  // Must run after the rows are seeded, since it rewrites what is already stored. The checks below
  // then use the normal spellings.
  db::EnsureCompatibility(pool(), logger);

  EXPECT_EQ(UserRow("carol")->Get<std::string>("email"), "carol.smith@example.com");
  Reply r = Do("POST", "/api/v1/auth/login", {{"email", "carol.smith@example.com"}, {"password", "carol-password"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["user"]["id"], carol);
  r = Do("POST", "/api/v1/auth/send-login-code", {{"email", "carol.smith@example.com"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  ASSERT_EQ(smtp.mails().size(), 1u);
  EXPECT_EQ(smtp.mails()[0].rcpt_to, std::vector<std::string>{"<carol.smith@example.com>"});
  auto code = redis().Get(codeKey("email_login", "carol.smith@example.com"));
  ASSERT_TRUE(code);
  r = Do("POST", "/api/v1/auth/login-by-code", {{"email", "carol.smith@example.com"}, {"code", *code}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["user"]["id"], carol);

  // The switch was stored as false under a key in mixed case. The 403 shows that it is found now;
  // the login code sent above was not affected, because the switch concerns new accounts.
  r = Do("POST", "/api/v1/auth/send-code", {{"email", "newcomer@example.com"}});
  EXPECT_EQ(r.status, 403) << r.body.dump();
  EXPECT_EQ(r.detail(), "当前暂停新用户注册");
}

// A code for the account's number goes to the number stored on it; a number with an invisible
// character finds nobody.
TEST_F(AccountsTest, LookAlikeNumbersNeverReachAnotherAccount) {
  SeedUser(pool(), {{"username", "kai"}, {"phone", "13800138000"}});
  for (std::string typed : {"13800138000\u200b", "\uff113800138000", "1380013800\u200b0"}) {
    StoreCode("sms_login", typed, "654321");
    Reply r = Do("POST", "/api/v1/auth/login-by-sms", {{"phone", typed}, {"code", "654321"}});
    EXPECT_NE(r.status, 200) << typed;
    r = Do("POST", "/api/v1/auth/send-login-sms-code", {{"phone", typed}});
    EXPECT_NE(r.status, 200) << typed;
  }
}

TEST_F(AccountsTest, BindPhone) {
  // The address is seeded as verified so that the end of the test can show that binding a phone
  // does not reset that flag.
  std::int64_t id = SeedUser(pool(), {{"username", "kim"}, {"phone", "13800138000"}, {"is_email_verified", true}});
  SeedUser(pool(), {{"username", "lee"}, {"phone", "13900139000"}});
  std::string token = AccessToken(id);
  Reply r = Do("POST", "/api/v1/users/me/send-bind-phone-code", {{"phone", "13800138000"}}, token);
  EXPECT_EQ(r.detail(), "新手机号与当前手机号相同");
  r = Do("POST", "/api/v1/users/me/send-bind-phone-code", {{"phone", "13900139000"}}, token);
  EXPECT_EQ(r.detail(), "该手机号已被其他账号占用");

  StoreCode("sms_bind", "13700137000");
  // Five digits are refused as malformed input before the stored code is compared, so the next
  // request can still use that code.
  r = Do("POST", "/api/v1/users/me/bind-phone", {{"phone", "13700137000"}, {"code", "12345"}}, token);
  EXPECT_EQ(r.detail(), "请求参数不正确");
  r = Do("POST", "/api/v1/users/me/bind-phone", {{"phone", "13700137000"}, {"code", "123456"}}, token);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["phone"], "13700137000");
  auto row = UserRow("kim");
  EXPECT_TRUE(row->Get<bool>("is_phone_verified"));
  EXPECT_TRUE(row->Get<bool>("is_email_verified"));
}

// ---- the rest of the tree ----

TEST_F(AccountsTest, GuardsAndPendingRoutes) {
  std::int64_t user = SeedUser(pool());
  std::int64_t admin = SeedUser(pool(), {{"role", "admin"}});
  std::string userToken = AccessToken(user), adminToken = AccessToken(admin);
  const Json pending = {{"code", 404}, {"message", "Orvane route not implemented"}, {"data", nullptr}};

  Reply r = Do("GET", "/api/v1/users/me/oauth-connections", Json::object(), userToken);
  EXPECT_EQ(r.status, 200);
  // A user without connections gets an empty list and not null.
  EXPECT_EQ(r.data(), Json::array());

  // Every verification route is served; the public call-back needs no token.
  struct Case { std::string method, path, token; int status; bool pending = false; } cases[] = {
      {"PATCH", "/api/v1/users/me", "", 401},
      {"GET", "/api/v1/users/me/oauth-connections", "", 401},
      {"GET", "/api/v1/me/verification-status", "", 401},
      {"GET", "/api/v1/me/verification-status", userToken, 200},
      {"POST", "/api/v1/me/verification/quota/purchase", userToken, 400},
      {"GET", "/api/v1/verification/notify/alipay", "", 200},
      {"POST", "/api/v1/verification/notify/alipay", "", 200},
      {"POST", "/api/v1/me/verification/redirect-session", "", 401},
      {"POST", "/api/v1/me/verification/redirect-result", "", 401},
      {"GET", "/api/v1/admin/verification-records", userToken, 403},
      {"GET", "/api/v1/admin/verification-records", adminToken, 200},
      {"POST", "/api/v1/admin/users/7/verification", adminToken, 404},
  };
  // Do() sends an empty object as the body, also with GET, and leaves out the header when the
  // token is blank. The expected statuses then separate the guards: 401 without a token, 403 for a
  // plain user on an admin route, and 200, 400 or 404 once the request has reached the route
  // itself.
  for (const auto& c : cases) {
    r = Do(c.method, c.path, Json::object(), c.token);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.pending) {
      EXPECT_EQ(r.body, pending) << c.path;
    }
  }
}

}  // namespace
}  // namespace orv::identity
