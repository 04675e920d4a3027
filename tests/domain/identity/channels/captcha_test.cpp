#include "domain/identity/captcha.h"

#include <gtest/gtest.h>

#include <sstream>

#include "domain/identity/http_error.h"
#include "support/fakes/fake_geetest.h"
#include "support/wait.h"

namespace orv::identity {
namespace {

using testsupport::FakeGeetest;
using namespace std::chrono_literals;

GeetestPayload Payload() {
  return {.LotNumber = "lot+1 &x", .CaptchaOutput = "out/=", .PassToken = "pass token", .GenTime = "1700000000"};
}

class CaptchaTest : public ::testing::Test {
 protected:
  CaptchaTest() : geetest_("geetest-key") {
    cfg_.GeetestCaptchaID = "id &1";
    cfg_.GeetestCaptchaKey = "geetest-key";
    cfg_.GeetestAPIServer = geetest_.base_url();
  }

  // The refusal detail, or "" when the check passed.
  std::string Check(const std::optional<GeetestPayload>& payload, std::chrono::milliseconds deadline = kCaptchaDeadline) {
    try {
      verifyCaptcha(cfg_, &logger_, payload, deadline);
      return "";
    } catch (const HTTPError& e) {
      EXPECT_EQ(e.Status, 400);
      return e.Detail.get<std::string>();
    }
  }

  FakeGeetest geetest_;
  config::Bootstrap cfg_{};
  std::stringstream log_;
  log::Logger logger_{log_, log::Level::Debug};
};

TEST_F(CaptchaTest, OffWithoutCaptchaID) {
  cfg_.GeetestCaptchaID = "";
  EXPECT_EQ(Check(std::nullopt), "");
  EXPECT_TRUE(geetest_.calls().empty());
  EXPECT_EQ(log_.str(), "");
}

TEST_F(CaptchaTest, IncompleteAnswersAreRefusedWithoutCallingTheService) {
  std::vector<std::optional<GeetestPayload>> cases = {std::nullopt};
  for (int field = 0; field < 4; ++field) {
    GeetestPayload p = Payload();
    std::string* fields[] = {&p.LotNumber, &p.CaptchaOutput, &p.PassToken, &p.GenTime};
    fields[field]->clear();
    cases.emplace_back(p);
  }
  for (const auto& c : cases) EXPECT_EQ(Check(c), "请先完成人机验证");
  EXPECT_TRUE(geetest_.calls().empty());
}

TEST_F(CaptchaTest, SendsTheSignedFormAndPassesOnSuccess) {
  EXPECT_EQ(Check(Payload()), "");
  auto calls = geetest_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/validate");
  EXPECT_EQ(calls[0].captcha_id, "id &1");
  EXPECT_EQ(calls[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_TRUE(calls[0].sign_ok);
  EXPECT_EQ(calls[0].form.size(), 5u);
  EXPECT_EQ(calls[0].form["lot_number"], "lot+1 &x");
  EXPECT_EQ(calls[0].form["captcha_output"], "out/=");
  EXPECT_EQ(calls[0].form["pass_token"], "pass token");
  EXPECT_EQ(calls[0].form["gen_time"], "1700000000");
  EXPECT_EQ(calls[0].form["sign_token"], geetestSignToken("geetest-key", "lot+1 &x"));
}

TEST_F(CaptchaTest, EmptyKeyStillSigns) {
  FakeGeetest unkeyed("");
  cfg_.GeetestCaptchaKey = "";
  cfg_.GeetestAPIServer = unkeyed.base_url();
  EXPECT_EQ(Check(Payload()), "");
  ASSERT_EQ(unkeyed.calls().size(), 1u);
  EXPECT_TRUE(unkeyed.calls()[0].sign_ok);
}

TEST_F(CaptchaTest, RefusalsOfTheService) {
  struct Case {
    std::string body;
    std::string detail;
  };
  std::vector<Case> cases = {
      {R"({"result":"fail","reason":"pass_token expired"})", "人机验证失败：pass_token expired"},
      {R"({"result":"Success","reason":""})", "人机验证失败：人机验证未通过"},
      {R"({"result":"fail"})", "人机验证失败：人机验证未通过"},
      {R"({"result":"success","reason":"","extra":{"a":1}})", ""},
  };
  for (const auto& c : cases) {
    geetest_.SetReply(200, c.body);
    EXPECT_EQ(Check(Payload()), c.detail) << c.body;
  }
  cfg_.GeetestCaptchaKey = "wrong-key";
  EXPECT_EQ(Check(Payload()), "人机验证失败：sign_token error");
}

TEST_F(CaptchaTest, OutagesFailClosedUnlessConfiguredOpen) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string logged;
  };
  std::vector<Case> cases = {
      {"status", [&] { geetest_.SetReply(500, "oops"); }, "geetest non-200: 500"},
      {"not json", [&] { geetest_.SetReply(200, "<html>"); }, "geetest decode failed: "},
      {"wrong type", [&] { geetest_.SetReply(200, R"({"result":1})"); }, "geetest decode failed: "},
      {"timeout",
       [&] {
         geetest_.SetReply(200, R"({"result":"success"})");
         geetest_.SetDelay(std::chrono::hours(1));  // never answers
       },
       "geetest request failed: "},
      {"refused", [&] { cfg_.GeetestAPIServer = "http://127.0.0.1:1"; }, "geetest request failed: "},
  };
  for (const auto& c : cases) {
    c.arrange();
    for (bool open : {false, true}) {
      cfg_.GeetestFailOpen = open;
      log_.str("");
      // A short deadline for the service that never answers only: the others answer at once.
      const std::chrono::milliseconds deadline = std::string(c.name) == "timeout" ? 300ms : testsupport::kCallDeadline;
      EXPECT_EQ(Check(Payload(), deadline), open ? "" : "人机验证服务暂时不可用，请稍后重试") << c.name;
      EXPECT_NE(log_.str().find("level=WARN"), std::string::npos) << c.name;
      EXPECT_NE(log_.str().find(c.logged), std::string::npos) << c.name << ": " << log_.str();
      EXPECT_NE(log_.str().find(open ? "fail_open=true" : "fail_open=false"), std::string::npos) << log_.str();
    }
  }
}

}  // namespace
}  // namespace orv::identity
