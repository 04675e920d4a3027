#include "domain/identity/handler.h"

#include "domain/identity/handler_helpers.h"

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
  tree->Post("/auth/login", bind(&Handler::login));
  tree->Post("/auth/login-by-code", bind(&Handler::loginByCode));
  tree->Post("/auth/login-by-sms", bind(&Handler::loginBySMS));
  tree->Post("/auth/refresh", bind(&Handler::refresh));
  tree->Post("/auth/logout", bind(&Handler::logout));

  auto users = http::Router::New();
  users->Use([auth = auth_](http::Handler next) { return auth->RequireUser(std::move(next)); });
  users->Get("/me", bind(&Handler::me));
  tree->Mount("/users", users);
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
