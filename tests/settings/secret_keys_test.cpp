// The stored-secret rule on its own (settings::secretsNotSentAnew and its helpers): which secrets
// a changed configuration must be sent anew, lists holding secrets included. A secret is a member
// its schema marks (the list passed in), never one whose name looks like a secret.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/secret_keys.h"

namespace orv::settings {
namespace {

using Json = nlohmann::ordered_json;

// The members the schemas of these configurations mark secret.
const std::vector<std::string> kMarked = {"secret_key", "password"};

Json Accounts(const Json& secret, const std::string& id = "a") {
  return Json::array({{{"id", id}, {"secret_key", secret}}});
}

Json Pair(const Json& first, const Json& second) {
  return Json::array({{{"secret_key", first}}, {{"secret_key", second}}});
}

// before: what is in force; after: what the request would put in force (masks already restored
// from `before`); supplied: what the request itself sent.
TEST(SecretsNotSentAnew, AListHoldingASecretIsSentAnewWholeOrNotAtAll) {
  const Json before = {{"api_url", "https://good"}, {"accounts", Accounts("S")}};
  auto with = [&](const Json& url, const Json& accounts) { return Json{{"api_url", url}, {"accounts", accounts}}; };
  const Json pools = Json::array({Json::array({{{"auth", {{"password", "P"}}}}})});
  struct Case {
    std::string label;
    Json before, after, supplied;
    std::vector<std::string> flagged;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"address changed, list left out", before, with("https://evil", Accounts("S")), {{"api_url", "https://evil"}},
       kMarked, {"accounts"}},
      {"address changed, list echoed masked", before, with("https://evil", Accounts("S")),
       {{"api_url", "https://evil"}, {"accounts", Accounts("***")}}, kMarked, {"accounts"}},
      {"address changed, one item of the list masked", with("https://good", Pair("S", "T")),
       with("https://evil", Pair("N", "T")), with("https://evil", Pair("N", " *** ")), kMarked, {"accounts"}},
      {"a value inside the list changed around the mask", before, with("https://good", Accounts("S", "evil")),
       {{"accounts", Accounts("***", "evil")}}, kMarked, {"accounts"}},
      {"deeper: a list of lists in an object", {{"smtp", {{"host", "h"}, {"pools", pools}}}},
       {{"smtp", {{"host", "evil"}, {"pools", pools}}}}, {{"smtp", {{"host", "evil"}}}}, kMarked, {"smtp/pools"}},
      {"a member the schema marks secret", {{"api_url", "https://good"}, {"accounts", Json::array({{{"sig", "S"}}})}},
       {{"api_url", "https://evil"}, {"accounts", Json::array({{{"sig", "S"}}})}}, {{"api_url", "https://evil"}},
       {"SIG"}, {"accounts"}},
      // A member whose name looks like a secret is a value unless its schema marks it: changing
      // where the plugin fetches its token moves the marked secret only when it is sent anew.
      {"unmarked token_url changed", {{"token_url", "https://good"}, {"api_secret", "S"}},
       {{"token_url", "https://capture"}, {"api_secret", "S"}}, {{"token_url", "https://capture"}}, {"api_secret"},
       {"api_secret"}},
      {"unmarked member named like a secret", {{"private_endpoint", "a"}, {"password", "P"}},
       {{"private_endpoint", "b"}, {"password", "P"}}, {{"private_endpoint", "b"}}, kMarked, {"password"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(secretsNotSentAnew(c.before, c.after, c.supplied, c.flagged), c.want);
  }
}

// What the rule leaves alone: an untouched configuration, a list sent anew, a list holding no
// secret, and a change of the secrets alone.
TEST(SecretsNotSentAnew, UntouchedOrSentAnewListsPass) {
  const Json before = {{"api_url", "https://good"}, {"accounts", Accounts("S")}};
  struct Case {
    std::string label;
    Json after, supplied;
  };
  const std::vector<Case> cases = {
      {"masked view echoed unchanged", before, {{"api_url", " https://good "}, {"accounts", Accounts("***")}}},
      {"address changed, list sent anew", {{"api_url", "https://evil"}, {"accounts", Accounts("N")}},
       {{"api_url", "https://evil"}, {"accounts", Accounts("N")}}},
      {"only the secret inside the list changed", {{"api_url", "https://good"}, {"accounts", Accounts("N")}},
       {{"accounts", Accounts("N")}}},
      {"the list's secret cleared, address changed", {{"api_url", "https://evil"}, {"accounts", Accounts(" ")}},
       {{"api_url", "https://evil"}, {"accounts", Accounts(" ")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(secretsNotSentAnew(before, c.after, c.supplied, kMarked), std::vector<std::string>{});
  }
  // A secret changed alone is no change of the values it goes with.
  EXPECT_FALSE(changesNonSecretValues(before, Json{{"api_url", "https://good"}, {"accounts", Accounts("N")}}, kMarked));
  EXPECT_TRUE(
      changesNonSecretValues(before, Json{{"api_url", "https://good"}, {"accounts", Accounts("S", "b")}}, kMarked));
  // Unmarked, a member is a value whatever its name: changing it is a change.
  EXPECT_TRUE(changesNonSecretValues(before, Json{{"api_url", "https://good"}, {"accounts", Accounts("N")}}, {}));
}

// A list left out of a call is blanked whole: nothing of it reaches the peer.
TEST(SecretsNotSentAnew, BlankedListCarriesNoSecret) {
  const Json before = {{"api_url", "https://good"}, {"accounts", Accounts("S")}};
  Json call = {{"api_url", "https://evil"}, {"accounts", Accounts("S")}};
  blankMembers(call, secretsNotSentAnew(before, call, Json{{"api_url", "https://evil"}}, kMarked));
  EXPECT_EQ(call.dump().find("\"S\""), std::string::npos) << call.dump();
  EXPECT_EQ(call["api_url"], "https://evil");
}

// The rule binds only a caller who may not write the secrets; its refusal says how to get through.
TEST(SecretsNotSentAnew, BindsOnlyACallerWhoMayNotWriteTheSecrets) {
  const Json before = {{"host", "a.example"}, {"password", "p"}};
  const Json after = {{"host", "b.example"}, {"password", "p"}};
  const Json supplied = {{"host", "b.example"}, {"password", "***"}};
  EXPECT_TRUE(secretsNotSentAnew(SecretRight::mayWrite, before, after, supplied, kMarked).empty());
  EXPECT_EQ(secretsNotSentAnew(SecretRight::mayNotWrite, before, after, supplied, kMarked),
            std::vector<std::string>{"password"});
  EXPECT_EQ(secretsNotSentAnew(SecretRight::mayNotWrite, before, after, supplied, kMarked),
            secretsNotSentAnew(before, after, supplied, kMarked));
  const Json fresh = {{"host", "b.example"}, {"password", "p"}};
  EXPECT_TRUE(secretsNotSentAnew(SecretRight::mayNotWrite, before, after, fresh, kMarked).empty());
  const std::string text = secretsNotSentAnewText({"password"});
  EXPECT_NE(text.find("password"), std::string::npos);
  EXPECT_NE(text.find("in the same request as the changed values"), std::string::npos);
}

}  // namespace
}  // namespace orv::settings
