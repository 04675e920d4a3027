#include "auth/token_maker.h"

#include "auth/digest.h"
#include "http/json_body.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace orv::auth {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
constexpr auto kImpersonationDefault = std::chrono::minutes(10);
constexpr auto kImpersonationMax = std::chrono::minutes(15);

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

Digest256 HMACSHA256(std::string_view key, std::string_view data) {
  try {
    return HmacSha256(key, data);
  } catch (const std::runtime_error&) {
    throw TokenError("token signing failed");
  }
}

// Parses one base64url segment as a JSON object.
std::optional<Json> DecodeSegment(std::string_view segment) {
  auto bytes = Base64URLDecode(segment);
  if (!bytes) return std::nullopt;
  Json j = http::ParseJSONOrDiscarded<Json>(*bytes);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A JSON number as seconds; nullopt for other types or values beyond int64.
std::optional<double> NumericDate(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
  return std::trunc(d);
}

bool NonEmptyText(const Json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

std::string Text(const Json& payload, const char* key) { return payload.at(key).get<std::string>(); }

// A whole JSON number above zero that fits int64.
std::optional<std::int64_t> PositiveWhole(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u == 0 || u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i <= 0) return std::nullopt;
    return i;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d) || d < 1 || d >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

std::string Base64URLEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    unsigned v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string NewUUID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw TokenError("random source failed");
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

TokenMaker::TokenMaker(std::string secret, std::chrono::seconds access_expiry, std::chrono::seconds refresh_expiry)
    : secret_(std::move(secret)), access_expiry_(access_expiry), refresh_expiry_(refresh_expiry) {}

TokenMaker NewTokenMaker(std::string secret, std::int64_t access_minutes, std::int64_t refresh_days) {
  std::chrono::seconds access = access_minutes > 0 ? std::chrono::seconds(access_minutes * 60) : std::chrono::minutes(30);
  std::chrono::seconds refresh = refresh_days > 0 ? std::chrono::seconds(refresh_days * 24 * 3600) : std::chrono::hours(24 * 7);
  return TokenMaker(std::move(secret), access, refresh);
}

IssuedToken TokenMaker::Create(std::string_view subject, std::string_view role, std::string_view token_type) const {
  std::chrono::nanoseconds lifetime = token_type == "refresh" ? refresh_expiry_ : access_expiry_;
  return create(subject, role, token_type, lifetime, std::nullopt);
}

IssuedToken TokenMaker::CreateImpersonation(std::string_view subject, std::string_view role,
                                            std::int64_t impersonator_id, std::chrono::nanoseconds ttl) const {
  std::chrono::nanoseconds lifetime = ttl > std::chrono::nanoseconds::zero() && ttl <= kImpersonationMax
                                          ? ttl
                                          : std::chrono::nanoseconds(kImpersonationDefault);
  return create(subject, role, "access", lifetime, impersonator_id);
}

IssuedToken TokenMaker::create(std::string_view subject, std::string_view role, std::string_view token_type,
                               std::chrono::nanoseconds lifetime, std::optional<std::int64_t> impersonator_id) const {
  // An empty HMAC key would let anyone forge tokens.
  if (secret_.empty()) throw TokenError("token signing key is empty");
  IssuedToken out;
  out.JTI = NewUUID();
  out.ExpiresAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(lifetime);
  Json payload;
  payload["sub"] = subject;
  payload["role"] = role;
  payload["type"] = token_type;
  payload["exp"] = std::chrono::duration_cast<std::chrono::seconds>(out.ExpiresAt.time_since_epoch()).count();
  payload["jti"] = out.JTI;
  if (impersonator_id) payload["impersonator_id"] = *impersonator_id;

  std::string signing_input = Base64URLEncode(kHeader);
  signing_input += '.';
  signing_input += Base64URLEncode(payload.dump());
  auto mac = HMACSHA256(secret_, signing_input);
  out.Token = std::move(signing_input);
  out.Token += '.';
  out.Token += Base64URLEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  return out;
}

Claims TokenMaker::Parse(std::string_view raw) const {
  // Step 1: structure, algorithm, signature, time claims.
  size_t d1 = raw.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : raw.find('.', d1 + 1);
  if (d2 == std::string_view::npos || raw.find('.', d2 + 1) != std::string_view::npos) {
    throw TokenError("token is malformed");
  }
  auto header = DecodeSegment(raw.substr(0, d1));
  if (!header) throw TokenError("token is malformed: invalid header");
  auto payload = DecodeSegment(raw.substr(d1 + 1, d2 - d1 - 1));
  if (!payload) throw TokenError("token is malformed: invalid payload");
  auto alg = header->find("alg");
  if (alg == header->end() || !alg->is_string() || alg->get_ref<const std::string&>() != "HS256") {
    throw TokenError("token is unverifiable: signing method is invalid");
  }
  if (secret_.empty()) throw TokenError("token is unverifiable: signing key is empty");
  auto signature = Base64URLDecode(raw.substr(d2 + 1));
  auto expected = HMACSHA256(secret_, raw.substr(0, d2));
  if (!signature || signature->size() != expected.size() ||
      CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
    throw TokenError("token signature is invalid");
  }
  const double now = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
  std::optional<double> exp;
  if (auto it = payload->find("exp"); it != payload->end()) {
    exp = NumericDate(*it);
    if (!exp) throw TokenError("token has invalid claims: exp is invalid");
    if (!(now < *exp)) throw TokenError("token has invalid claims: token is expired");
  }
  if (auto it = payload->find("nbf"); it != payload->end()) {
    auto nbf = NumericDate(*it);
    if (!nbf) throw TokenError("token has invalid claims: nbf is invalid");
    if (now < *nbf) throw TokenError("token has invalid claims: token is not valid yet");
  }

  // Steps 2 to 5: the claims this system requires.
  if (!NonEmptyText(*payload, "sub")) throw TokenError("invalid token subject");
  if (!exp) throw TokenError("invalid token expiry");
  if (!NonEmptyText(*payload, "role") || !NonEmptyText(*payload, "type") || !NonEmptyText(*payload, "jti")) {
    throw TokenError("invalid token payload");
  }
  Claims c;
  if (auto it = payload->find("impersonator_id"); it != payload->end()) {
    auto id = PositiveWhole(*it);
    if (!id) throw TokenError("invalid impersonator id");
    c.ImpersonatorID = *id;
  }
  c.Sub = Text(*payload, "sub");
  c.Role = Text(*payload, "role");
  c.Type = Text(*payload, "type");
  c.JTI = Text(*payload, "jti");
  c.Exp = static_cast<std::int64_t>(*exp);
  return c;
}

}  // namespace orv::auth
