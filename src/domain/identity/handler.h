#pragma once
// HTTP face of the account service: `Routes` (mounted at /api/v1) and `AdminAuthRoutes`
// (mounted at /api/v1/admin/auth).

#include <memory>
#include <optional>
#include <string>

#include "domain/identity/captcha.h"
#include "domain/identity/service.h"
#include "http/message.h"
#include "http/router.h"
#include "log/logger.h"
#include "middleware/auth.h"

namespace orv::identity {

class BodyFields;

// Request bodies (JSON keys as the field names in snake case).
struct LoginRequest {
  std::string Email;  // any identifier: e-mail, user name or phone
  std::string Password;
  std::optional<GeetestPayload> Captcha;
  static LoginRequest Read(const BodyFields& f);
};
struct LoginByCodeRequest {
  std::string Email;
  std::string Code;
  std::optional<GeetestPayload> Captcha;
  static LoginByCodeRequest Read(const BodyFields& f);
};
struct LoginBySMSRequest {
  std::string Phone;
  std::string Code;
  std::optional<GeetestPayload> Captcha;
  static LoginBySMSRequest Read(const BodyFields& f);
};
struct RefreshRequest {
  std::string RefreshToken;
  static RefreshRequest Read(const BodyFields& f);
};

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  Handler(std::shared_ptr<Service> service, std::shared_ptr<middleware::Auth> auth, log::LoggerPtr logger)
      : service_(std::move(service)), auth_(std::move(auth)), logger_(std::move(logger)) {}

  // /auth/login, /auth/login-by-code, /auth/login-by-sms, /auth/refresh, /auth/logout (no guard);
  // /users/me behind RequireUser, which guards the whole /users group.
  std::shared_ptr<http::Router> Routes();
  // /login, /refresh, /logout (no guard); /me behind RequireRole("admin", "super_admin").
  std::shared_ptr<http::Router> AdminAuthRoutes();

  void login(http::Request& req, http::Response& res);
  void adminLogin(http::Request& req, http::Response& res);
  void loginByCode(http::Request& req, http::Response& res);
  void loginBySMS(http::Request& req, http::Response& res);
  void refresh(http::Request& req, http::Response& res);
  void logout(http::Request& req, http::Response& res);
  void me(http::Request& req, http::Response& res);
  void adminMe(http::Request& req, http::Response& res);

  const std::shared_ptr<Service>& service() const { return service_; }
  const std::shared_ptr<middleware::Auth>& auth() const { return auth_; }
  const log::LoggerPtr& logger() const { return logger_; }

 private:
  // A route handler that keeps this handler alive.
  http::Handler bind(void (Handler::*op)(http::Request&, http::Response&));
  void doLogin(http::Request& req, http::Response& res, bool adminOnly);

  std::shared_ptr<Service> service_;
  std::shared_ptr<middleware::Auth> auth_;
  log::LoggerPtr logger_;
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<Service> service, std::shared_ptr<middleware::Auth> auth,
                                    log::LoggerPtr logger);

}  // namespace orv::identity
