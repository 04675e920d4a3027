// Handlers of the account routes: code sending, registration, profile, password, contact binding
// and the list of OAuth links.

#include "db/error.h"
#include "domain/identity/handler.h"
#include "domain/identity/handler_helpers.h"
#include "domain/identity/oauth.h"
#include "response/response.h"

namespace orv::identity {
namespace {

// Turns the account routes' HTTP requests into calls on the identity service and writes the
// outcome as JSON. The public handlers decode the body and go straight to the service; the
// signed-in ones first resolve the caller, so a request without one ends before its body is read.
// The service call sits in a lambda that respond runs, while the OAuth listing does its own error
// mapping. Once currentUser or decode fails, a handler returns without writing anything more to
// the response.
Json CooldownJSON(std::int64_t seconds) { return Json{{"cooldown", seconds}}; }

}  // namespace

// The braces in these readers fill the request by position, so the order of the values has to
// follow the order of the fields.
SendCodeRequest SendCodeRequest::Read(const BodyFields& f) { return {f.Text("email"), f.Captcha()}; }
SendSMSRequest SendSMSRequest::Read(const BodyFields& f) { return {f.Text("phone"), f.Captcha()}; }
// Password and invite code stay optional: an account can be registered without either, and an
// absent password is stored as no hash at all.
RegisterRequest RegisterRequest::Read(const BodyFields& f) {
  return {f.Text("email"), f.Text("username"), f.Text("code"), f.OptText("password"), f.Captcha(),
          f.OptText("invite_code")};
}
RegisterBySMSRequest RegisterBySMSRequest::Read(const BodyFields& f) {
  return {f.Text("phone"), f.Text("username"), f.Text("code"), f.OptText("password"), f.Captcha(),
          f.OptText("invite_code")};
}
// An absent field leaves its column alone in UpdateMe, whereas an avatar sent as "" clears it;
// optional values keep the two cases apart.
UserUpdateRequest UserUpdateRequest::Read(const BodyFields& f) { return {f.OptText("nickname"), f.OptText("avatar")}; }
// The old password is optional because an account that has none yet sets its first one here.
PasswordChangeRequest PasswordChangeRequest::Read(const BodyFields& f) {
  return {f.OptText("old_password"), f.Text("new_password")};
}
BindEmailRequest BindEmailRequest::Read(const BodyFields& f) { return {f.Text("email"), f.Text("code")}; }
BindPhoneRequest BindPhoneRequest::Read(const BodyFields& f) { return {f.Text("phone"), f.Text("code")}; }

// ---- public ----

void Handler::sendRegisterCode(http::Request& req, http::Response& res) {
  SendCodeRequest body;
  if (!decode(res, req, body)) return;
  // The service returns the seconds to wait, so a code that was sent is answered as {"cooldown":
  // 60}.
  respond(res, logger_, [&] { return CooldownJSON(service_->SendRegisterCode(body.Email, body.Captcha)); });
}

void Handler::sendLoginCode(http::Request& req, http::Response& res) {
  SendCodeRequest body;
  if (!decode(res, req, body)) return;
  respond(res, logger_, [&] { return CooldownJSON(service_->SendLoginCode(body.Email, body.Captcha)); });
}

void Handler::sendRegisterSMSCode(http::Request& req, http::Response& res) {
  SendSMSRequest body;
  if (!decode(res, req, body)) return;
  respond(res, logger_, [&] { return CooldownJSON(service_->SendRegisterSMSCode(body.Phone, body.Captcha)); });
}

void Handler::sendLoginSMSCode(http::Request& req, http::Response& res) {
  SendSMSRequest body;
  if (!decode(res, req, body)) return;
  respond(res, logger_, [&] { return CooldownJSON(service_->SendLoginSMSCode(body.Phone, body.Captcha)); });
}

void Handler::registerByEmail(http::Request& req, http::Response& res) {
  RegisterRequest b;
  if (!decode(res, req, b)) return;
  // The lambda holds the decoded body by reference, so it has to run before this handler returns.
  respond(res, logger_, [&] {
    return service_->Register(b.Email, b.Username, b.Code, b.Password, b.Captcha, b.InviteCode).ToJSON();
  });
}

void Handler::registerBySMS(http::Request& req, http::Response& res) {
  RegisterBySMSRequest b;
  if (!decode(res, req, b)) return;
  respond(res, logger_, [&] {
    return service_->RegisterBySMS(b.Phone, b.Username, b.Code, b.Password, b.Captcha, b.InviteCode).ToJSON();
  });
}

// ---- signed in ----

void Handler::updateMe(http::Request& req, http::Response& res) {
  auto caller = currentUser(res, req);
  if (!caller) return;
  UserUpdateRequest body;
  if (!decode(res, req, body)) return;
  respond(res, logger_, [&] {
    // UpdateMe returns the account as reread after the write, or the caller as it was if neither
    // field came; UserResponseFor shapes it for the client.
    return service_->UserResponseFor(service_->UpdateMe(*caller, body.Nickname, body.Avatar)).ToJSON();
  });
}

void Handler::changePassword(http::Request& req, http::Response& res) {
  auto caller = currentUser(res, req);
  if (!caller) return;
  PasswordChangeRequest body;
  if (!decode(res, req, body)) return;
  respond(res, logger_, [&] {
    // The reply is built from the user alone: the service revokes the caller's refresh tokens, and
    // no new ones are issued here.
    return service_->UserResponseFor(service_->ChangePassword(*caller, body.OldPassword, body.NewPassword)).ToJSON();
  });
}

void Handler::sendBindEmailCode(http::Request& req, http::Response& res) {
  auto caller = currentUser(res, req);
  if (!caller) return;
  SendCodeRequest body;  // the captcha is not checked here
  if (!decode(res, req, body)) return;
  respond(res, logger_, [&] { return CooldownJSON(service_->SendBindEmailCode(*caller, body.Email)); });
}

void Handler::sendBindPhoneCode(http::Request& req, http::Response& res) {
  auto caller = currentUser(res, req);
  if (!caller) return;
  // The request type is shared with the public SMS routes; only its phone is passed on.
  SendSMSRequest body;
  if (!decode(res, req, body)) return;
  respond(res, logger_, [&] { return CooldownJSON(service_->SendBindSMSCode(*caller, body.Phone)); });
}

void Handler::bindEmail(http::Request& req, http::Response& res) {
  auto caller = currentUser(res, req);
  if (!caller) return;
  BindEmailRequest body;
  if (!decode(res, req, body)) return;
  respond(res, logger_, [&] {
    // The code is matched against the new address in the body, not against the one on the account.
    return service_->UserResponseFor(service_->BindEmail(*caller, body.Email, body.Code)).ToJSON();
  });
}

void Handler::bindPhone(http::Request& req, http::Response& res) {
  auto caller = currentUser(res, req);
  if (!caller) return;
  BindPhoneRequest body;
  if (!decode(res, req, body)) return;
  respond(res, logger_, [&] {
    return service_->UserResponseFor(service_->BindPhone(*caller, body.Phone, body.Code)).ToJSON();
  });
}

// Takes the caller's id from the principal; a failure is the 500 envelope with the error's text.
void Handler::listOAuthConnections(http::Request& req, http::Response& res) {
  // Only the id is needed, so the principal is enough and the account itself is not loaded.
  const middleware::Principal* p = middleware::PrincipalFromContext(req);
  if (!p) {
    response::Detail(res, 401, "Could not validate credentials");
    return;
  }
  Json list;
  try {
    list = ListOAuthConnections(*service_, p->ID);
  } catch (const HTTPError& e) {
    // Caught ahead of std::exception, so the service's own refusals are answered without a log
    // entry.
    response::Error(res, 500, e.what());
    return;
  } catch (const std::exception& e) {
    // An unreachable database is an outage, not a failed request: it is logged as a warning and
    // answered as unavailable, so it has to be told apart before the general 500 below.
    if (db::IsUnreachable(e)) {
      if (logger_) logger_->Warn("list oauth connections failed", {{"error", e.what()}});
      response::Unavailable(res);
      return;
    }
    if (logger_) logger_->Error("list oauth connections failed", {{"error", e.what()}});
    response::Error(res, 500, e.what());
    return;
  }
  // Written outside the try block, so an error while writing is not taken for a failed listing.
  writeResult(res, list);
}

}  // namespace orv::identity
