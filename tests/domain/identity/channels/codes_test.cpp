#include "domain/identity/codes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "domain/identity/http_error.h"
#include "support/redis_fixture.h"

namespace orv::identity {
namespace {

using testsupport::TestRedis;

class CodesTest : public ::testing::Test {
 protected:
  void SetUp() override { TestRedis::Get().Flush(); }
  redis::Client& rc() { return TestRedis::Get().client(); }
  std::int64_t TTL(const std::string& key) { return rc().Command({"TTL", key}).integer; }

  // Lets the cooldown pass without waiting for it.
  void EndCooldown(std::string_view purpose, std::string_view target) { rc().Del(cooldownKey(purpose, target)); }
};

template <class F>
HTTPError CatchHTTPError(F&& f) {
  try {
    f();
  } catch (const HTTPError& e) {
    return e;
  }
  ADD_FAILURE() << "expected an HTTPError";
  return HTTPError(0, "<none>");
}

TEST_F(CodesTest, IssuingStoresTheCodeAndStartsTheCooldown) {
  std::string code = issueCode(rc(), " Email_Register ", "  User@Example.COM ");
  EXPECT_TRUE(std::regex_match(code, std::regex("^[0-9]{6}$"))) << code;

  const std::string key = "vexa:verification_code:email_register:user@example.com";
  EXPECT_EQ(rc().Get(key), code);
  EXPECT_GE(TTL(key), 599);
  EXPECT_LE(TTL(key), 600);
  const std::string cooldown = "vexa:verification_code_cooldown:email_register:user@example.com";
  EXPECT_EQ(rc().Get(cooldown), "1");
  EXPECT_GE(TTL(cooldown), 59);
  EXPECT_LE(TTL(cooldown), 60);

  EXPECT_THAT(canSend(rc(), "email_register", "user@example.com"), ::testing::AllOf(::testing::Ge(59), ::testing::Le(60)));
  EXPECT_EQ(canSend(rc(), "email_register", "other@example.com"), 0);
  EXPECT_EQ(canSend(rc(), "email_login", "user@example.com"), 0);

  HTTPError again = CatchHTTPError([&] { issueCode(rc(), "email_register", "USER@example.com"); });
  EXPECT_EQ(again.Status, 429);
  std::smatch m;
  std::string detail = again.Detail.get<std::string>();
  ASSERT_TRUE(std::regex_match(detail, m, std::regex("^请 ([0-9]+) 秒后重试$"))) << detail;
  EXPECT_GE(std::stoi(m[1]), 1);
  EXPECT_LE(std::stoi(m[1]), 60);
  EXPECT_EQ(rc().Get(key), code);  // the refused send changed nothing
}

TEST_F(CodesTest, ARightCodePassesOnceAndOnlyForItsPurposeAndTarget) {
  saveCode(rc(), "email_login", "a@example.com", "012345");
  EXPECT_FALSE(verifyCode(rc(), "email_register", "a@example.com", "012345"));
  EXPECT_FALSE(verifyCode(rc(), "email_login", "b@example.com", "012345"));
  EXPECT_TRUE(verifyCode(rc(), "email_login", " A@EXAMPLE.com", " 012345 "));
  EXPECT_FALSE(verifyCode(rc(), "email_login", "a@example.com", "012345"));
  EXPECT_EQ(CatchHTTPError([&] { consumeCode(rc(), "email_login", "a@example.com", "012345"); }).Detail,
            "验证码错误或已失效");
}

TEST_F(CodesTest, FailuresAreCountedAndTheFifthDestroysTheCode) {
  saveCode(rc(), "sms_login", "13800138000", "111111");
  const std::string attempts = attemptKey("sms_login", "13800138000");
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(verifyCode(rc(), "sms_login", "13800138000", "222222"));
  EXPECT_EQ(rc().Get(attempts), "4");
  EXPECT_GE(TTL(attempts), 599);
  // Four failures still leave the right code usable, and passing clears the count.
  EXPECT_TRUE(verifyCode(rc(), "sms_login", "13800138000", "111111"));
  EXPECT_EQ(rc().Exists(attempts), 0);

  saveCode(rc(), "sms_login", "13800138000", "111111");
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(verifyCode(rc(), "sms_login", "13800138000", "222222"));
  EXPECT_EQ(rc().Exists(codeKey("sms_login", "13800138000"), attempts), 0);
  HTTPError e = CatchHTTPError([&] { consumeCode(rc(), "sms_login", "13800138000", "111111"); });
  EXPECT_EQ(e.Status, 400);
  EXPECT_EQ(e.Detail, "验证码错误或已失效");
}

TEST_F(CodesTest, ANewCodeAfterTheCooldownReplacesTheOldOneAndClearsFailures) {
  std::string first = issueCode(rc(), "email_bind", "a@example.com");
  EXPECT_FALSE(verifyCode(rc(), "email_bind", "a@example.com", first == "000000" ? "000001" : "000000"));
  EndCooldown("email_bind", "a@example.com");
  std::string second = issueCode(rc(), "email_bind", "a@example.com");
  EXPECT_EQ(rc().Exists(attemptKey("email_bind", "a@example.com")), 0);
  if (first != second) {
    EXPECT_FALSE(verifyCode(rc(), "email_bind", "a@example.com", first));
  }
  EXPECT_TRUE(verifyCode(rc(), "email_bind", "a@example.com", second));
}

TEST_F(CodesTest, ExpiredCodeFails) {
  saveCode(rc(), "email_login", "a@example.com", "123456");
  rc().Del(codeKey("email_login", "a@example.com"));  // what 600 s do
  EXPECT_FALSE(verifyCode(rc(), "email_login", "a@example.com", "123456"));
}

TEST_F(CodesTest, SimultaneousUsesAndSendsHaveOneWinner) {
  saveCode(rc(), "email_login", "race@example.com", "424242");
  std::atomic<int> passed{0};
  std::atomic<int> issued{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (verifyCode(rc(), "email_login", "race@example.com", "424242")) ++passed;
      try {
        issueCode(rc(), "email_register", "race@example.com");
        ++issued;
      } catch (const HTTPError& e) {
        if (e.Status == 429) ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed, 1);
  EXPECT_EQ(issued, 1);
  EXPECT_EQ(refused, 7);
}

TEST_F(CodesTest, WithoutRedisEveryOperationAnswers503) {
  redis::Client none;
  auto expect503 = [](auto&& f) {
    HTTPError e = CatchHTTPError(f);
    EXPECT_EQ(e.Status, 503);
    EXPECT_EQ(e.Detail, "Redis 未启用");
  };
  expect503([&] { canSend(none, "email_login", "a@example.com"); });
  expect503([&] { saveCode(none, "email_login", "a@example.com", "123456"); });
  expect503([&] { verifyCode(none, "email_login", "a@example.com", "123456"); });
  expect503([&] { issueCode(none, "email_login", "a@example.com"); });
}

TEST(GenerateCodeTest, SixDigitsSpreadOverTheRange) {
  std::set<std::string> seen;
  bool low = false;
  for (int i = 0; i < 2000; ++i) {
    std::string c = generateCode();
    ASSERT_TRUE(std::regex_match(c, std::regex("^[0-9]{6}$"))) << c;
    if (c[0] == '0') low = true;  // leading zeros are kept (about 10% of draws)
    seen.insert(c);
  }
  EXPECT_TRUE(low);
  EXPECT_GT(seen.size(), 1900u);
}

}  // namespace
}  // namespace orv::identity
