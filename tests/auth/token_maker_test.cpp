#include "auth/token_maker.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

namespace orv::auth {
namespace {

using nlohmann::json;
using Clock = std::chrono::system_clock;

const std::string kSecret = "test-secret";

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

// A token signed by hand, so that headers and payloads the maker never writes can be tried.
std::string Sign(const std::string& header, const json& payload, const std::string& secret,
                 const EVP_MD* md = EVP_sha256()) {
  std::string input = Base64URLEncode(header) + "." + Base64URLEncode(payload.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return input + "." + Base64URLEncode(std::string(reinterpret_cast<char*>(mac), len));
}

const std::string kHS256 = R"({"alg":"HS256","typ":"JWT"})";

json Payload(json extra = json::object()) {
  json p = {{"sub", "42"}, {"role", "user"}, {"type", "access"}, {"exp", NowSeconds() + 600}, {"jti", "j-1"}};
  for (auto& [k, v] : extra.items()) {
    if (v.is_null() && k.starts_with("-")) {
      p.erase(k.substr(1));
    } else {
      p[k] = v;
    }
  }
  return p;
}

json DecodePart(const std::string& token, int index) {
  size_t a = token.find('.');
  size_t b = token.find('.', a + 1);
  std::string part = index == 0 ? token.substr(0, a) : token.substr(a + 1, b - a - 1);
  return json::parse(*Base64URLDecode(part));
}

TEST(TokenMakerTest, DefaultLifetimes) {
  TokenMaker m = NewTokenMaker(kSecret, 0, -1);
  EXPECT_EQ(m.AccessTTL(), std::chrono::minutes(30));
  EXPECT_EQ(m.RefreshTTL(), std::chrono::hours(24 * 7));
  TokenMaker n = NewTokenMaker(kSecret, 5, 2);
  EXPECT_EQ(n.AccessTTL(), std::chrono::minutes(5));
  EXPECT_EQ(n.RefreshTTL(), std::chrono::hours(48));
}

TEST(TokenMakerTest, CreateWritesTheTokenLayout) {
  TokenMaker m = NewTokenMaker(kSecret, 30, 7);
  IssuedToken t = m.Create("42", "admin", "access");
  EXPECT_EQ(DecodePart(t.Token, 0), json::parse(kHS256));
  json p = DecodePart(t.Token, 1);
  EXPECT_EQ(p.size(), 5u);
  EXPECT_EQ(p["sub"], "42");
  EXPECT_EQ(p["role"], "admin");
  EXPECT_EQ(p["type"], "access");
  EXPECT_EQ(p["jti"], t.JTI);
  EXPECT_TRUE(p["exp"].is_number_integer());
  EXPECT_EQ(t.JTI.size(), 36u);
  EXPECT_EQ(t.JTI[14], '4');
  EXPECT_EQ(t.Token.find('='), std::string::npos);
  EXPECT_NE(m.Create("42", "admin", "access").JTI, t.JTI);

  Claims c = m.Parse(t.Token);
  EXPECT_EQ(c.Sub, "42");
  EXPECT_EQ(c.Role, "admin");
  EXPECT_EQ(c.Type, "access");
  EXPECT_EQ(c.JTI, t.JTI);
  EXPECT_EQ(c.Exp, p["exp"].get<std::int64_t>());
  EXPECT_FALSE(c.ImpersonatorID);
}

TEST(TokenMakerTest, LifetimeFollowsTheExactTypeRefresh) {
  TokenMaker m = NewTokenMaker(kSecret, 30, 7);
  struct Case { std::string type; std::int64_t lifetime; } cases[] = {
      {"refresh", 7 * 24 * 3600}, {"Refresh", 30 * 60}, {"access", 30 * 60}};
  for (const auto& c : cases) {
    std::int64_t before = NowSeconds();
    IssuedToken t = m.Create("1", "user", c.type);
    std::int64_t exp = DecodePart(t.Token, 1)["exp"].get<std::int64_t>();
    EXPECT_GE(exp, before + c.lifetime) << c.type;
    EXPECT_LE(exp, NowSeconds() + c.lifetime) << c.type;
  }
}

TEST(TokenMakerTest, ImpersonationLifetimeAndClaim) {
  TokenMaker m = NewTokenMaker(kSecret, 30, 7);
  using std::chrono::minutes;
  struct Case { std::chrono::nanoseconds ttl; std::int64_t lifetime; } cases[] = {
      {minutes(0), 600}, {minutes(16), 600}, {minutes(15), 900}, {minutes(-1), 600}, {minutes(3), 180}};
  for (const auto& c : cases) {
    auto before = Clock::now();
    IssuedToken t = m.CreateImpersonation("7", "user", 3, c.ttl);
    json p = DecodePart(t.Token, 1);
    EXPECT_EQ(p["type"], "access");
    EXPECT_EQ(p["impersonator_id"], 3);
    auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(t.ExpiresAt - before).count();
    EXPECT_NEAR(static_cast<double>(lifetime), static_cast<double>(c.lifetime), 1.0);
    EXPECT_EQ(p["exp"].get<std::int64_t>(),
              std::chrono::duration_cast<std::chrono::seconds>(t.ExpiresAt.time_since_epoch()).count());
    EXPECT_EQ(m.Parse(t.Token).ImpersonatorID, 3);
  }
}

TEST(TokenMakerTest, ParseRulesInOrder) {
  TokenMaker m = NewTokenMaker(kSecret, 30, 7);
  const std::string step1 = "<step 1>";  // wording free, but none of the claim messages
  struct Case {
    std::string name;
    std::string token;
    std::string error;
  } cases[] = {
      {"other secret", Sign(kHS256, Payload(), "other"), step1},
      {"HS512 under the right secret", Sign(R"({"alg":"HS512","typ":"JWT"})", Payload(), kSecret, EVP_sha512()), step1},
      {"HS512 header, HS256 signature", Sign(R"({"alg":"HS512","typ":"JWT"})", Payload(), kSecret), step1},
      {"alg none", Base64URLEncode(R"({"alg":"none"})") + "." + Base64URLEncode(Payload().dump()) + ".", step1},
      {"expired", Sign(kHS256, Payload({{"exp", NowSeconds() - 1}}), kSecret), step1},
      {"exp as text", Sign(kHS256, Payload({{"exp", "9999999999"}}), kSecret), step1},
      {"nbf in the future", Sign(kHS256, Payload({{"nbf", NowSeconds() + 600}}), kSecret), step1},
      {"two parts", "abc.def", step1},
      {"padded segment", Sign(kHS256, Payload(), kSecret) + "=", step1},
      {"expired without sub", Sign(kHS256, Payload({{"exp", NowSeconds() - 5}, {"-sub", nullptr}}), kSecret), step1},
      {"no sub", Sign(kHS256, Payload({{"-sub", nullptr}}), kSecret), "invalid token subject"},
      {"numeric sub", Sign(kHS256, Payload({{"sub", 42}}), kSecret), "invalid token subject"},
      {"empty sub", Sign(kHS256, Payload({{"sub", ""}}), kSecret), "invalid token subject"},
      {"no exp", Sign(kHS256, Payload({{"-exp", nullptr}}), kSecret), "invalid token expiry"},
      {"no exp and no role", Sign(kHS256, Payload({{"-exp", nullptr}, {"-role", nullptr}}), kSecret),
       "invalid token expiry"},
      {"no role", Sign(kHS256, Payload({{"-role", nullptr}}), kSecret), "invalid token payload"},
      {"numeric type", Sign(kHS256, Payload({{"type", 1}}), kSecret), "invalid token payload"},
      {"empty jti", Sign(kHS256, Payload({{"jti", ""}}), kSecret), "invalid token payload"},
      {"impersonator 0", Sign(kHS256, Payload({{"impersonator_id", 0}}), kSecret), "invalid impersonator id"},
      {"impersonator -3", Sign(kHS256, Payload({{"impersonator_id", -3}}), kSecret), "invalid impersonator id"},
      {"impersonator 2.5", Sign(kHS256, Payload({{"impersonator_id", 2.5}}), kSecret), "invalid impersonator id"},
      {"impersonator text", Sign(kHS256, Payload({{"impersonator_id", "7"}}), kSecret), "invalid impersonator id"},
      {"impersonator null", Sign(kHS256, Payload({{"impersonator_id", nullptr}}), kSecret), "invalid impersonator id"},
  };
  const std::set<std::string> claim_messages = {"invalid token subject", "invalid token expiry",
                                                "invalid token payload", "invalid impersonator id"};
  for (const auto& c : cases) {
    try {
      m.Parse(c.token);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const TokenError& e) {
      if (c.error == step1) {
        EXPECT_FALSE(claim_messages.contains(e.what())) << c.name << ": " << e.what();
      } else {
        EXPECT_EQ(std::string(e.what()), c.error) << c.name;
      }
    }
  }
}

TEST(TokenMakerTest, ParseAcceptsHandSignedClaims) {
  TokenMaker m = NewTokenMaker(kSecret, 30, 7);
  Claims c = m.Parse(Sign(kHS256, Payload({{"impersonator_id", 7}}), kSecret));
  EXPECT_EQ(c.ImpersonatorID, 7);
  EXPECT_EQ(m.Parse(Sign(kHS256, Payload({{"impersonator_id", 7.0}}), kSecret)).ImpersonatorID, 7);
  // The header's typ is not checked, the exp fraction is cut off.
  Claims d = m.Parse(Sign(R"({"alg":"HS256"})", Payload({{"exp", NowSeconds() + 60.75}}), kSecret));
  EXPECT_EQ(d.Exp, NowSeconds() + 60);
}

TEST(TokenMakerTest, TamperedPayloadFails) {
  TokenMaker m = NewTokenMaker(kSecret, 30, 7);
  std::string t = m.Create("1", "user", "access").Token;
  size_t a = t.find('.'), b = t.find('.', a + 1);
  std::string forged = t.substr(0, a + 1) + Base64URLEncode(Payload({{"sub", "1"}, {"role", "super_admin"}}).dump()) +
                       t.substr(b);
  EXPECT_THROW(m.Parse(forged), TokenError);
}

TEST(TokenMakerTest, EmptySecretNeitherSignsNorVerifies) {
  TokenMaker m = NewTokenMaker("", 30, 7);
  EXPECT_THROW(m.Create("1", "user", "access"), TokenError);
  EXPECT_THROW(m.Parse(Sign(kHS256, Payload(), "")), TokenError);
}

TEST(Base64URLTest, RoundTripAndStrictness) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "\xff\xfe\x00"}) {
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(s)), s);
  }
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_FALSE(Base64URLDecode("Zg=="));
  EXPECT_FALSE(Base64URLDecode("Z"));
  EXPECT_FALSE(Base64URLDecode("Zm+v"));
}

}  // namespace
}  // namespace orv::auth
