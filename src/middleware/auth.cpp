#include "middleware/auth.h"

#include <set>

#include "response/response.h"

namespace orv::middleware {
namespace {

// Private key type: only this file can store the principal.
struct PrincipalKey {
  Principal principal;
};

constexpr const char* kInvalidCredentials = "Could not validate credentials";

}  // namespace

std::optional<std::string> bearerToken(std::string_view header) {
  constexpr std::string_view prefix = "Bearer ";
  if (header.size() < prefix.size() || !header.starts_with(prefix)) return std::nullopt;
  std::string_view token = header.substr(prefix.size());
  size_t b = token.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return std::nullopt;
  size_t e = token.find_last_not_of(" \t\r\n\v\f");
  return std::string(token.substr(b, e - b + 1));
}

bool isReadOnlyMethod(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

std::optional<Principal> Auth::authenticate(http::Response& res, const http::Request& req) const {
  if (!authenticator_) {
    response::Detail(res, 503, "鉴权服务未启用");
    return std::nullopt;
  }
  auto token = bearerToken(req.headers.Get("Authorization"));
  if (!token) {
    response::Detail(res, 401, kInvalidCredentials);
    return std::nullopt;
  }
  try {
    return authenticator_->Authenticate(*token);
  } catch (const AuthUnavailable& e) {
    // Nothing is known against the token: an outage must not sign anyone out.
    if (logger_) logger_->Warn("auth unavailable", {{"error", e.what()}});
    response::Unavailable(res);
    return std::nullopt;
  } catch (const std::exception& e) {
    if (logger_) logger_->Debug("auth failed", {{"error", e.what()}});
    response::Detail(res, 401, kInvalidCredentials);
    return std::nullopt;
  }
}

http::Handler Auth::RequireUser(http::Handler next) const {
  return [self = *this, next = std::move(next)](http::Request& req, http::Response& res) {
    auto principal = self.authenticate(res, req);
    if (!principal) return;
    if (principal->ImpersonatorID && !isReadOnlyMethod(req.method)) {
      response::Detail(res, 403, "Impersonation sessions are read-only");
      return;
    }
    req.ctx.Set(PrincipalKey{std::move(*principal)});
    next(req, res);
  };
}

http::Middleware Auth::RequireRole(std::initializer_list<std::string> roles) const {
  auto allowed = std::make_shared<const std::set<std::string>>(roles);
  return [self = *this, allowed](http::Handler next) -> http::Handler {
    return [self, allowed, next = std::move(next)](http::Request& req, http::Response& res) {
      auto principal = self.authenticate(res, req);
      if (!principal) return;
      // An impersonation session acts as the customer it shows, never with a role of its own.
      if (principal->ImpersonatorID || !allowed->contains(principal->Role)) {
        response::Detail(res, 403, "Insufficient permissions");
        return;
      }
      req.ctx.Set(PrincipalKey{std::move(*principal)});
      next(req, res);
    };
  };
}

std::shared_ptr<Auth> NewAuth(std::shared_ptr<Authenticator> authenticator, log::LoggerPtr logger) {
  return std::make_shared<Auth>(std::move(authenticator), std::move(logger));
}

const Principal* PrincipalFromContext(const http::Request& req) {
  const auto* key = req.ctx.Get<PrincipalKey>();
  return key ? &key->principal : nullptr;
}

}  // namespace orv::middleware
