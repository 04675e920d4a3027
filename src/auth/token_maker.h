#pragma once
// Signed bearer tokens: JSON Web Tokens in compact form, HS256 only.
//
//   auth::TokenMaker tokens = auth::NewTokenMaker(cfg.JWTSecretKey, 30, 7);
//   auth::IssuedToken t = tokens.Create("42", "user", "access");
//   auth::Claims c = tokens.Parse(t.Token);   // throws auth::TokenError when refused
//
// Header {"alg":"HS256","typ":"JWT"}; payload {"sub","role","type","exp","jti"} plus
// "impersonator_id" on impersonation tokens. Tokens are signed, not encrypted.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orv::auth {

// A token refused by Parse, or a signing failure. what() is the reason.
class TokenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Claims {
  std::string Sub;
  std::string Role;
  std::string Type;
  std::string JTI;
  std::int64_t Exp = 0;  // Unix seconds
  std::optional<std::int64_t> ImpersonatorID;
};

struct TokenPair {
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenType;
};

struct IssuedToken {
  std::string Token;
  std::string JTI;
  std::chrono::system_clock::time_point ExpiresAt;  // full precision; `exp` is its whole seconds
};

// Read-only after construction; safe to share between threads.
class TokenMaker {
 public:
  // Lifetimes as given (NewTokenMaker applies the defaults).
  TokenMaker(std::string secret, std::chrono::seconds access_expiry, std::chrono::seconds refresh_expiry);

  // Lifetime: the refresh lifetime when token_type is exactly "refresh", else the access lifetime.
  IssuedToken Create(std::string_view subject, std::string_view role, std::string_view token_type) const;
  // An "access" token carrying impersonator_id; lifetime `ttl` when within (0, 15 min], else 10 min.
  IssuedToken CreateImpersonation(std::string_view subject, std::string_view role, std::int64_t impersonator_id,
                                  std::chrono::nanoseconds ttl) const;
  // Verifies signature, algorithm and time claims, then the required claims; throws TokenError.
  Claims Parse(std::string_view raw) const;

  std::chrono::seconds AccessTTL() const { return access_expiry_; }
  std::chrono::seconds RefreshTTL() const { return refresh_expiry_; }

 private:
  IssuedToken create(std::string_view subject, std::string_view role, std::string_view token_type,
                     std::chrono::nanoseconds lifetime, std::optional<std::int64_t> impersonator_id) const;

  std::string secret_;
  std::chrono::seconds access_expiry_;
  std::chrono::seconds refresh_expiry_;
};

// access_minutes <= 0 means 30 minutes; refresh_days <= 0 means 7 days.
TokenMaker NewTokenMaker(std::string secret, std::int64_t access_minutes, std::int64_t refresh_days);

// A random version-4 UUID, 36 lower-case characters with dashes.
std::string NewUUID();

// base64url without padding (the token segment encoding).
std::string Base64URLEncode(std::string_view data);
// Strict inverse of Base64URLEncode: no padding, no foreign characters; nullopt when malformed.
std::optional<std::string> Base64URLDecode(std::string_view text);

}  // namespace orv::auth
