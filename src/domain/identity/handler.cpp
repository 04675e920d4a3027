#include "domain/identity/handler.h"

#include "domain/identity/handler_helpers.h"
#include "response/response.h"

namespace orv::identity {

LoginRequest LoginRequest::Read(const BodyFields& f) {
  return {f.Text("email"), f.Text("password"), f.Captcha()};
}
LoginByCodeRequest LoginByCodeRequest::Read(const BodyFields& f) {
  return {f.Text("email"), f.Text("code"), f.Captcha()};
}
LoginBySMSRequest LoginBySMSRequest::Read(const BodyFields& f) {
  return {f.Text("phone"), f.Text("code"), f.Captcha()};
}
RefreshRequest RefreshRequest::Read(const BodyFields& f) { return {f.Text("refresh_token")}; }

std::shared_ptr<Handler> NewHandler(std::shared_ptr<Service> service, std::shared_ptr<middleware::Auth> auth,
                                    log::LoggerPtr logger) {
  return std::make_shared<Handler>(std::move(service), std::move(auth), std::move(logger));
}

http::Handler Handler::bind(void (Handler::*op)(http::Request&, http::Response&)) {
  return [self = shared_from_this(), op](http::Request& req, http::Response& res) { ((*self).*op)(req, res); };
}

std::shared_ptr<http::Router> Handler::Routes() {
  auto tree = http::Router::New();
  tree->Post("/auth/send-code", bind(&Handler::sendRegisterCode));
  tree->Post("/auth/send-login-code", bind(&Handler::sendLoginCode));
  tree->Post("/auth/send-sms-code", bind(&Handler::sendRegisterSMSCode));
  tree->Post("/auth/send-login-sms-code", bind(&Handler::sendLoginSMSCode));
  tree->Post("/auth/register", bind(&Handler::registerByEmail));
  tree->Post("/auth/register-by-sms", bind(&Handler::registerBySMS));
  tree->Post("/auth/login", bind(&Handler::login));
  tree->Post("/auth/login-by-code", bind(&Handler::loginByCode));
  tree->Post("/auth/login-by-sms", bind(&Handler::loginBySMS));
  tree->Post("/auth/refresh", bind(&Handler::refresh));
  tree->Post("/auth/logout", bind(&Handler::logout));

  auto requireUser = [auth = auth_](http::Handler next) { return auth->RequireUser(std::move(next)); };

  auto users = http::Router::New();
  users->Use(requireUser);
  users->Get("/me", bind(&Handler::me));
  users->Patch("/me", bind(&Handler::updateMe));
  users->Put("/me/password", bind(&Handler::changePassword));
  users->Post("/me/send-bind-email-code", bind(&Handler::sendBindEmailCode));
  users->Post("/me/send-bind-phone-code", bind(&Handler::sendBindPhoneCode));
  users->Post("/me/bind-email", bind(&Handler::bindEmail));
  users->Post("/me/bind-phone", bind(&Handler::bindPhone));
  users->Get("/me/oauth-connections", bind(&Handler::listOAuthConnections));
  tree->Mount("/users", users);

  // Real-name verification.
  auto me = http::Router::New();
  me->Use(requireUser);
  me->Get("/verification-status", bind(&Handler::verificationStatus));
  me->Get("/verification-options", bind(&Handler::verificationOptions));
  me->Post("/verification/two-factor", bind(&Handler::submitTwoFactor));
  me->Post("/verification/three-factor", bind(&Handler::submitThreeFactor));
  me->Post("/verification/face-api", bind(&Handler::submitFaceAPI));
  me->Post("/verification/quota/purchase", bind(&Handler::purchaseVerificationQuota));
  me->Post("/verification/redirect-session", bind(&Handler::createRedirectSession));
  me->Post("/verification/redirect-result", bind(&Handler::queryRedirectResult));
  tree->Mount("/me", me);

  // Public: a call-back only names a session; its outcome is asked of the provider.
  tree->Get("/verification/notify/{provider_name}", bind(&Handler::redirectNotify));
  tree->Post("/verification/notify/{provider_name}", bind(&Handler::redirectNotify));

  auto admin = http::Router::New();
  admin->Use(auth_->RequireRole({"admin", "super_admin"}));
  admin->Get("/verification-records", bind(&Handler::listVerificationRecords));
  admin->Post("/users/{user_id}/verification", bind(&Handler::manualVerifyUser));
  tree->Mount("/admin", admin);
  return tree;
}

std::shared_ptr<http::Router> Handler::AdminAuthRoutes() {
  auto tree = http::Router::New();
  tree->Post("/login", bind(&Handler::adminLogin));
  tree->Post("/refresh", bind(&Handler::refresh));
  tree->Post("/logout", bind(&Handler::logout));
  tree->Get("/me", auth_->RequireRole({"admin", "super_admin"})(bind(&Handler::adminMe)));
  return tree;
}

void Handler::doLogin(http::Request& req, http::Response& res, bool adminOnly) {
  LoginRequest body;
  if (!decode(res, req, body)) return;
  respond(res, logger_, [&] { return service_->Login(body.Email, body.Password, body.Captcha, adminOnly).ToJSON(); });
}

void Handler::login(http::Request& req, http::Response& res) { doLogin(req, res, false); }
void Handler::adminLogin(http::Request& req, http::Response& res) { doLogin(req, res, true); }

void Handler::loginByCode(http::Request& req, http::Response& res) {
  LoginByCodeRequest body;
  if (!decode(res, req, body)) return;
  respond(res, logger_, [&] { return service_->LoginByCode(body.Email, body.Code, body.Captcha).ToJSON(); });
}

void Handler::loginBySMS(http::Request& req, http::Response& res) {
  LoginBySMSRequest body;
  if (!decode(res, req, body)) return;
  respond(res, logger_, [&] { return service_->LoginBySMS(body.Phone, body.Code, body.Captcha).ToJSON(); });
}

void Handler::refresh(http::Request& req, http::Response& res) {
  RefreshRequest body;
  if (!decode(res, req, body)) return;
  respond(res, logger_, [&] { return TokenPairJSON(service_->Refresh(body.RefreshToken)); });
}

void Handler::logout(http::Request& req, http::Response& res) {
  RefreshRequest body;
  if (!decode(res, req, body)) return;
  respond(res, logger_, [&] {
    service_->Logout(body.RefreshToken);
    return Json(nullptr);
  });
}

void Handler::me(http::Request& req, http::Response& res) {
  auto user = currentUser(res, req);
  if (!user) return;
  writeResult(res, service_->UserResponseFor(*user).ToJSON());
}

void Handler::adminMe(http::Request& req, http::Response& res) { me(req, res); }

}  // namespace orv::identity
