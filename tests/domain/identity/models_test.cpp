#include "domain/identity/models.h"

#include <gtest/gtest.h>

#include <sstream>

#include "domain/identity/handler_helpers.h"
#include "domain/identity/http_error.h"
#include "domain/identity/pii.h"
#include "domain/identity/validation.h"
#include "http/message.h"

namespace orv::identity {
namespace {

TEST(ValidationTest, Validators) {
  struct Case { bool (*fn)(std::string_view); std::string input; bool ok; } cases[] = {
      {validateUsername, "ab", false},
      {validateUsername, "abc", true},
      {validateUsername, std::string(50, 'a'), true},
      {validateUsername, std::string(51, 'a'), false},
      {validateUsername, "  abc  ", true},
      {validateUsername, "ab-c", false},
      {validatePhone, "12345678901", false},
      {validatePhone, "13800138000", true},
      {validatePhone, " 13800138000 ", true},
      {validatePhone, "138001380001", false},
      {validateCode, "012345", true},
      {validateCode, "01234", false},
      {validateCode, "\xef\xbc\x90\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95", false},  // full-width
      {validateCode, " 123456\t", true},
      {validateEmail, "", false},
      {validateEmail, "   ", false},
      {validateEmail, "user@example.com", true},
      {validateEmail, "  user@example.com\t", true},
      {validateEmail, "\"quoted local\"@example.com", true},
      {validateEmail, "user@[192.0.2.1]", true},
      // Only bare addresses: each of these names the mailbox of a bare address that the unique
      // index on users.email would not see as the same.
      {validateEmail, "Jane Doe <jane@example.com>", false},
      {validateEmail, "x <a@b.c>", false},
      {validateEmail, "<jane@example.com>", false},
      {validateEmail, "\"quoted name\" <jane@example.com>", false},
      {validateEmail, "user @example.com", false},
      {validateEmail, "user@ example.com", false},
      {validateEmail, "user@", false},
      {validateEmail, "@example.com", false},
      {validateEmail, "user.@example.com", false},
      {validateEmail, "user@example..com", false},
      {validateEmail, "a@b@c", false},
      {validateEmail, "two@example.com, three@example.com", false},
      {validateEmail, "Jane <jane@example.com", false},
      {validatePassword, "1234567", false},
      {validatePassword, "12345678", true},
      {validatePassword, std::string(128, 'x'), true},
      {validatePassword, std::string(129, 'x'), false},
      {validatePassword, "密码密码密码密码", true},  // 8 characters, 24 bytes
      {validatePassword, "密码", false},            // 6 bytes
      {validatePluginID, "my_plugin-1", true},
      {validatePluginID, std::string(65, 'a'), false},
      {validatePluginID, "a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.input), c.ok) << c.input;
}

TEST(ValidationTest, NormalizeAndTrim) {
  EXPECT_EQ(normalizeEmail("  User@Example.COM \n"), "user@example.com");
  EXPECT_EQ(trimSpace("\xe3\x80\x80 abc\xc2\xa0"), "abc");  // ideographic and no-break spaces
  EXPECT_EQ(trimSpace("\xa0" "abc"), "\xa0" "abc");         // a stray byte is not a space
  EXPECT_EQ(smsTemplateByPurpose.at("bind"), "100004");
  EXPECT_EQ(smsTemplateByPurpose.count("unknown"), 0u);
}

// The one spelling of an address: what the database would fold into a stored address has none.
TEST(ValidationTest, CanonicalEmail) {
  struct Case { std::string in; std::optional<std::string> want; } cases[] = {
      {"  Boss@Shop.TEST \t", "boss@shop.test"},
      {"b\u00f3ss@shop.test", "b\u00f3ss@shop.test"},  // a non-ASCII local part stays as typed
      {"boss@sh\u00f3p.test", std::nullopt},           // non-ASCII domain
      {"boss@\uff53hop.test", std::nullopt},           // full-width letter in the domain
      {"boss@shop.test\u200b", std::nullopt},          // zero-width space
      {"bo\u200dss@shop.test", std::nullopt},          // zero-width joiner
      {"boss\u00ad@shop.test", std::nullopt},          // soft hyphen
      {"\u202eboss@shop.test", std::nullopt},          // bidi override
      {"boss\u00a0@shop.test", std::nullopt},          // no-break space inside
      {"boss@shop.test\xff", std::nullopt},            // not UTF-8
      {"bo\xc1\x93s@shop.test", std::nullopt},          // overlong form of 'S'
      {"boss\x01@shop.test", std::nullopt},            // control character
      {"\"b s\"@shop.test", std::nullopt},              // a blank inside quotes
      {"Boss <boss@shop.test>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalEmail(c.in), c.want) << c.in;
  EXPECT_EQ(canonicalPhone(" 13800138000 "), "13800138000");
  EXPECT_EQ(canonicalPhone("1380013800\u200b0"), std::nullopt);
  EXPECT_EQ(canonicalUsername(" alice "), "alice");
  EXPECT_EQ(canonicalUsername("al\u00efce"), std::nullopt);
}

TEST(SettingValueTest, TruthyString) {
  struct Case { std::string in; bool def; bool want; } cases[] = {
      {" Enabled ", false, true}, {"", false, true}, {"", true, true}, {"maybe", true, true},
      {"maybe", false, false},    {"2", false, false}, {"2", true, true}, {"TRUE", false, true},
      {"T", false, true},         {"F", true, false},  {"off", true, false}, {"disabled", true, false},
      {"yes", false, true},       {"On", false, true},
  };
  for (const auto& c : cases) EXPECT_EQ(truthyString(c.in, c.def), c.want) << "'" << c.in << "' " << c.def;
}

TEST(SettingValueTest, Bool) {
  struct Case { std::string raw; bool def; bool want; } cases[] = {
      {"", true, true},          {"", false, false},       {"null", true, true},      {"null", false, false},
      {"0.0", true, false},      {"1", false, true},       {"\"0\"", true, false},    {"[1]", true, true},
      {"[1]", false, false},     {"{}", false, false},     {"true", false, true},     {"false", true, false},
      {"\"yes\"", false, true},  {"\"on\"", false, true},  {"\"\"", false, true},     {"yes", false, true},
      {"   ", false, true},      {"\"off\"", true, false}, {"\"disabled\"", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(SettingValue(c.raw).Bool(c.def), c.want) << c.raw << " " << c.def;
}

TEST(SettingValueTest, ScanAndValue) {
  EXPECT_TRUE(SettingValue::Scan(db::Value()).empty());
  EXPECT_EQ(SettingValue::Scan(db::Value("{\"a\":1}")).raw(), "{\"a\":1}");
  try {
    SettingValue::Scan(db::Value(int64_t{5}));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unsupported setting value type int64");
  }
  EXPECT_TRUE(SettingValue().Value().is_null());
  EXPECT_EQ(SettingValue("true").Value(), db::Value("true"));
}

TEST(UserResponseTest, KeysAndMaskedName) {
  const std::string secret = "s3cret";
  User u;
  u.ID = 9;
  u.Username = "alice";
  u.Email = "alice@example.com";
  u.RealName = EncryptOptional("张三丰", secret);
  u.IDCardVerified = "verified";
  u.Role = "user";
  u.Status = "active";
  u.HashedPassword = "";  // present, even though empty
  u.Balance = 1234;
  u.CreatedAt = std::chrono::sys_days(std::chrono::year{2024} / 5 / 1) + std::chrono::hours(8) +
                std::chrono::milliseconds(250);
  Json j = NewUserResponse(secret, u).ToJSON();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "email", "username", "phone", "avatar", "nickname", "real_name",
                                            "id_card_verified", "role", "status", "is_email_verified",
                                            "has_password", "balance", "created_at"}));
  EXPECT_EQ(j["real_name"], "张**");
  EXPECT_TRUE(j["phone"].is_null());
  EXPECT_EQ(j["has_password"], true);
  EXPECT_EQ(j["created_at"], "2024-05-01T08:00:00.25Z");

  u.HashedPassword.reset();
  u.RealName = "李四";  // stored in plain text: shown masked as it is
  j = NewUserResponse(secret, u).ToJSON();
  EXPECT_EQ(j["has_password"], false);
  EXPECT_EQ(j["real_name"], "李*");
}

TEST(HTTPErrorTest, TextIsTheDetail) {
  EXPECT_STREQ(HTTPError(400, "邮箱格式不正确").what(), "邮箱格式不正确");
  HTTPError obj(409, Json{{"code", "dup"}, {"message", "x"}});
  EXPECT_STREQ(obj.what(), R"({"code":"dup","message":"x"})");
}

struct ErrorReply {
  int status;
  Json body;
};

TEST(HandlerHelpersTest, WriteErrorMapsHTTPErrorAndHidesTheRest) {
  std::stringstream logs;
  auto logger = std::make_shared<log::Logger>(logs, log::Level::Info);
  auto run = [&](const std::exception& e) {
    http::Response res;
    writeError(res, logger, e);
    return ErrorReply{res.status, Json::parse(res.body)};
  };
  ErrorReply a = run(HTTPError(429, "请 30 秒后重试"));
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.body, Json({{"detail", "请 30 秒后重试"}}));
  EXPECT_EQ(logs.str(), "");

  try {
    try {
      throw HTTPError(404, "gone");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("wrapped"));
    }
  } catch (const std::exception& e) {
    ErrorReply b = run(e);
    EXPECT_EQ(b.status, 404);
    EXPECT_EQ(b.body["detail"], "gone");
  }

  ErrorReply c = run(std::runtime_error("Error 1146: table missing"));
  EXPECT_EQ(c.status, 500);
  EXPECT_EQ(c.body, Json({{"detail", "服务异常，请稍后重试"}}));
  EXPECT_NE(logs.str().find("identity handler error"), std::string::npos);
  EXPECT_NE(logs.str().find("table missing"), std::string::npos);
}

TEST(HandlerHelpersTest, DecodeBodies) {
  struct Rec {
    std::string Email;
    std::optional<GeetestPayload> Captcha;
    static Rec Read(const BodyFields& f) { return {f.Text("email"), f.Captcha()}; }
  };
  struct Case { std::string body; bool ok; std::string email; bool captcha; } cases[] = {
      {R"({"email":"a@b.c","extra":[1,2]})", true, "a@b.c", false},
      {R"({"EMAIL":"a@b.c"})", true, "a@b.c", false},
      {"null", true, "", false},
      {R"({"email":null,"captcha":null})", true, "", false},
      {R"({"captcha":{"lot_number":"l","gen_time":"1"}})", true, "", true},
      {R"({"email":"x"} trailing garbage)", true, "x", false},
      {"", false, "", false},
      {"   ", false, "", false},
      {"[]", false, "", false},
      {"42", false, "", false},
      {R"({"email":5})", false, "", false},
      {R"({"captcha":"token"})", false, "", false},
      {R"({"captcha":{"lot_number":1}})", false, "", false},
      {R"({"email":)", false, "", false},
  };
  for (const auto& c : cases) {
    http::Request req = http::NewRequest("POST", "/x", c.body);
    http::Response res;
    Rec rec;
    EXPECT_EQ(decode(res, req, rec), c.ok) << c.body;
    if (c.ok) {
      EXPECT_FALSE(res.Written()) << c.body;
      EXPECT_EQ(rec.Email, c.email) << c.body;
      EXPECT_EQ(rec.Captcha.has_value(), c.captcha) << c.body;
    } else {
      EXPECT_EQ(res.status, 400) << c.body;
      EXPECT_EQ(Json::parse(res.body), Json({{"detail", "请求参数不正确"}})) << c.body;
    }
  }
}

TEST(HandlerHelpersTest, CurrentUserNeedsAGuardedPrincipal) {
  http::Request req = http::NewRequest("GET", "/users/me");
  http::Response res;
  EXPECT_FALSE(currentUser(res, req));
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(Json::parse(res.body)["detail"], "Could not validate credentials");
}

TEST(FormatTimeTest, RFC3339InUTC) {
  using namespace std::chrono;
  Time t = sys_days(year{2023} / 1 / 2) + hours(3) + minutes(4) + seconds(5);
  EXPECT_EQ(FormatTime(t), "2023-01-02T03:04:05Z");
  EXPECT_EQ(FormatTime(t + microseconds(120)), "2023-01-02T03:04:05.00012Z");
}

}  // namespace
}  // namespace orv::identity
