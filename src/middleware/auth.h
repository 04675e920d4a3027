#pragma once
// Who is calling: bearer tokens resolved by an Authenticator into a Principal, and the two
// guards RequireUser (any signed-in caller, impersonation read-only) and RequireRole (a role in
// the set; never an impersonation session, whatever role its user holds now).

#include <any>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "http/message.h"
#include "log/logger.h"

namespace orv::middleware {

struct Principal {
  int64_t ID = 0;
  std::string Role;
  std::any User;  // the identity user record loaded for this request
  std::optional<int64_t> ImpersonatorID;
};

// Thrown by an Authenticator that cannot decide because a store it reads fails (the database is
// down or does not answer): the guards answer 503, not 401, so clients keep their tokens.
class AuthUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Resolves a bearer token into the caller; throws on any refusal (AuthUnavailable on an outage).
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual Principal Authenticate(const std::string& token) = 0;
};

class Auth {
 public:
  Auth(std::shared_ptr<Authenticator> authenticator, log::LoggerPtr logger)
      : authenticator_(std::move(authenticator)), logger_(std::move(logger)) {}

  http::Handler RequireUser(http::Handler next) const;
  http::Middleware RequireRole(std::initializer_list<std::string> roles) const;

 private:
  // Writes the refusal itself when it returns nothing.
  std::optional<Principal> authenticate(http::Response& res, const http::Request& req) const;

  std::shared_ptr<Authenticator> authenticator_;
  log::LoggerPtr logger_;
};

std::shared_ptr<Auth> NewAuth(std::shared_ptr<Authenticator> authenticator, log::LoggerPtr logger);

// The caller stored by a guard; nullptr on routes without one.
const Principal* PrincipalFromContext(const http::Request& req);

// "Bearer <token>" (case-sensitive prefix); the token trimmed and non-empty.
std::optional<std::string> bearerToken(std::string_view header);
bool isReadOnlyMethod(std::string_view method);

}  // namespace orv::middleware
