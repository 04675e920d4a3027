#include "plugins/call_failure.h"

#include <gtest/gtest.h>

#include <sstream>

#include "plugins/errors.h"

namespace orv::plugins {
namespace {

// What real plugins print when they fail, each holding something no log line may keep.
TEST(FailureScrubberTest, RemovesConfigurationPersonalDataAndTokens) {
  const Json config = {{"appcode", "ak-7f3e9c2d"},
                       {"endpoint", "https://idcert.example"},
                       {"nested", {{"client_secret", "s3cr3t-value"}, {"port", 8443}}},
                       {"short", "ab"}};
  FailureScrubber scrub(config);
  scrub.Personal("张三").Personal("11010519491231002X").Personal("13912345678");

  struct Case {
    std::string text;
    std::vector<std::string> gone;  // none of these may remain
    std::vector<std::string> kept;  // these stay readable
  };
  const std::vector<Case> cases = {
      {"requests.exceptions.HTTPError: 401 Client Error for url: "
       "https://idcert.example/idcard?appcode=ak-7f3e9c2d&name=%E5%BC%A0%E4%B8%89&idCard=11010519491231002X",
       {"ak-7f3e9c2d", "%E5%BC%A0%E4%B8%89", "11010519491231002X", "idcert.example"},
       {"401 Client Error"}},
      {R"(debug: params={"real_name": "\u5f20\u4e09", "id_card_no": "11010519491231002X"})",
       {"\\u5f20\\u4e09", "11010519491231002X"},
       {"debug: params="}},
      {"Traceback: KeyError: 'token' in {'access_token': 'tok_9a8b7c6d5e', 'phone': '13912345678'}",
       {"tok_9a8b7c6d5e", "13912345678"},
       {"Traceback: KeyError"}},
      {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl",
       {"eyJhbGciOiJIUzI1NiJ9"},
       {"Authorization"}},
      {"sign=0a1b2c3d&password: hunter22 client_secret=s3cr3t-value port 8443",
       {"0a1b2c3d", "hunter22", "s3cr3t-value", "8443"},
       {"port"}},
      {"mail to someone@example.com failed; other id 110105194912310021 and 1391234567",
       {"someone@example.com", "110105194912310021"},
       {"failed", "1391234567"}},  // ten digits are no mobile number
  };
  for (const Case& c : cases) {
    const std::string out = scrub.Scrub(c.text);
    for (const std::string& g : c.gone) EXPECT_EQ(out.find(g), std::string::npos) << g << " in " << out;
    for (const std::string& k : c.kept) EXPECT_NE(out.find(k), std::string::npos) << k << " not in " << out;
    EXPECT_NE(out.find("***"), std::string::npos) << out;
  }
  // A two-byte configuration value is too short to say anything and stays.
  EXPECT_EQ(scrub.Scrub("ab cd"), "ab cd");
}

// A secret the shop holds for a peer is found however the peer's words wrote it, and nothing else
// of them changes: ids, addresses and numbers stay as they were.
TEST(FailureScrubberTest, ASecretIsFoundHoweverItWasEncoded) {
  FailureScrubber secrets;
  secrets.Secret("SeCrEt/Key+42=&x y");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"key SeCrEt/Key+42=&x y", "key ***"},
      {"key=SeCrEt%2FKey%2B42%3D%26x%20y&id=15", "key=***&id=15"},              // every reserved byte
      {"key=SeCrEt/Key%2B42%3D%26x%20y (401)", "key=*** (401)"},                // Python quote() keeps "/"
      {"key=SeCrEt%2fKey%2b42%3d%26x+y", "key=***"},                            // lower-case hex, "+" blank
      {R"({"key":"SeCrEt\/Key+42=&x y","host":7000})", R"({"key":"***","host":7000})"},  // PHP's "\/"
      {"SeCrEt/Key+42= and SeCrEt", "SeCrEt/Key+42= and SeCrEt"},               // only the whole value
  };
  for (const auto& [text, cleared] : cases) EXPECT_EQ(secrets.ScrubKnown(text), cleared) << text;
  const Json reply = {{"msg", "bad SeCrEt%2FKey%2B42%3D%26x%20y"}, {"data", {{"id", 7000}, {"list", {"a", "b"}}}}};
  EXPECT_EQ(secrets.ScrubKnownIn(reply),
            (Json{{"msg", "bad ***"}, {"data", {{"id", 7000}, {"list", {"a", "b"}}}}}));
}

TEST(FailureScrubberTest, CutsToAFewKiBOnACharacterBoundary) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "错";
  const std::string out = FailureScrubber().Scrub(text);
  EXPECT_LE(out.size(), kFailureLogBytes + 40);
  EXPECT_TRUE(out.ends_with("bytes cut]")) << out.substr(out.size() - 30);
  const std::string kept = out.substr(0, out.find(" ...["));
  EXPECT_EQ(kept.size() % 3, 0u);  // whole characters only
}

TEST(CallFailureTest, OutcomesAndFixedTexts) {
  struct Case {
    Error::Kind kind;
    CallOutcome outcome;
    std::string fixed;
  };
  const std::string secret = "appcode=ak-7f3e9c2d";
  for (const Case& c : std::vector<Case>{
           {Error::Kind::Busy, CallOutcome::Busy, "plugin p1 call verification.verify busy"},
           {Error::Kind::CallTimeout, CallOutcome::TimedOut, "plugin p1 call verification.verify timed out"},
           {Error::Kind::CallFailed, CallOutcome::NoAnswer, "plugin p1 call verification.verify failed"},
           {Error::Kind::RemoteError, CallOutcome::NoAnswer, "plugin p1 call verification.verify failed"},
           {Error::Kind::InvalidResponse, CallOutcome::NoAnswer, "plugin p1 returned invalid json-rpc response"},
           {Error::Kind::ResultDecode, CallOutcome::NoAnswer, "plugin p1 returned invalid json-rpc response"},
           {Error::Kind::OutputLimit, CallOutcome::NoAnswer, "plugin p1 returned invalid json-rpc response"}}) {
    const Error e(c.kind, "plugin p1 said " + secret);
    EXPECT_EQ(OutcomeOf(e), c.outcome);
    EXPECT_EQ(FixedFailureText(e, "p1", "verification.verify"), c.fixed);
    try {
      RethrowWithFixedText(e, "p1", "verification.verify");
    } catch (const Error& again) {
      EXPECT_EQ(again.kind(), c.kind);
      EXPECT_EQ(std::string(again.what()), c.fixed);
    } catch (...) {
      ADD_FAILURE() << "not rethrown as plugins::Error";
    }
  }
  // The host's refusals hold no plugin output and keep their texts.
  EXPECT_EQ(FixedFailureText(Error::Wrap(Error::Kind::Disabled, "p1"), "p1", "m"), "plugin disabled: p1");
  EXPECT_EQ(OutcomeOf(std::runtime_error("x")), CallOutcome::NoAnswer);

  std::ostringstream out;
  auto logger = std::make_shared<log::Logger>(out, log::Level::Debug);
  LogCallFailure(logger.get(), "verification plugin call failed", "p1", "verification.verify",
                 Error(Error::Kind::CallFailed, "plugin p1 call verification.verify failed: " + secret),
                 FailureScrubber(Json{{"appcode", "ak-7f3e9c2d"}}));
  EXPECT_EQ(out.str().find("ak-7f3e9c2d"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("kind=failed"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace orv::plugins
