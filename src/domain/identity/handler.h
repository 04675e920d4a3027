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
#include "http/server.h"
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

struct SendCodeRequest {
  std::string Email;
  std::optional<GeetestPayload> Captcha;
  static SendCodeRequest Read(const BodyFields& f);
};
struct SendSMSRequest {
  std::string Phone;
  std::optional<GeetestPayload> Captcha;
  static SendSMSRequest Read(const BodyFields& f);
};
struct RegisterRequest {
  std::string Email;
  std::string Username;
  std::string Code;
  std::optional<std::string> Password;
  std::optional<GeetestPayload> Captcha;
  std::optional<std::string> InviteCode;
  static RegisterRequest Read(const BodyFields& f);
};
struct RegisterBySMSRequest {
  std::string Phone;
  std::string Username;
  std::string Code;
  std::optional<std::string> Password;
  std::optional<GeetestPayload> Captcha;
  std::optional<std::string> InviteCode;
  static RegisterBySMSRequest Read(const BodyFields& f);
};
// Absent or null fields change nothing.
struct UserUpdateRequest {
  std::optional<std::string> Nickname;
  std::optional<std::string> Avatar;
  static UserUpdateRequest Read(const BodyFields& f);
};
struct PasswordChangeRequest {
  std::optional<std::string> OldPassword;
  std::string NewPassword;
  static PasswordChangeRequest Read(const BodyFields& f);
};
struct BindEmailRequest {
  std::string Email;
  std::string Code;
  static BindEmailRequest Read(const BodyFields& f);
};
struct BindPhoneRequest {
  std::string Phone;
  std::string Code;
  static BindPhoneRequest Read(const BodyFields& f);
};

struct VerificationIdentityRequest {
  std::string RealName;
  std::string IDCardNo;
  static VerificationIdentityRequest Read(const BodyFields& f);
};
struct VerificationThreeFactorRequest {
  std::string RealName;
  std::string IDCardNo;
  std::string Phone;
  static VerificationThreeFactorRequest Read(const BodyFields& f);
};
struct VerificationQuotaPurchaseRequest {
  std::int64_t Count = 0;
  static VerificationQuotaPurchaseRequest Read(const BodyFields& f);
};
struct VerificationRedirectRequest {
  std::string RealName;
  std::string IDCardNo;
  std::optional<std::string> ReturnURL;
  std::optional<std::string> NotifyURL;  // read, never used: call-backs always come to this back end
  static VerificationRedirectRequest Read(const BodyFields& f);
};
struct VerificationRedirectResultRequest {
  std::optional<std::string> ExternalID;
  std::optional<std::int64_t> RecordID;
  static VerificationRedirectResultRequest Read(const BodyFields& f);
};
struct AdminManualVerifyRequest {
  bool Verified = false;
  std::optional<std::string> Reason;
  static AdminManualVerifyRequest Read(const BodyFields& f);
};

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  Handler(std::shared_ptr<Service> service, std::shared_ptr<middleware::Auth> auth, log::LoggerPtr logger)
      : service_(std::move(service)), auth_(std::move(auth)), logger_(std::move(logger)) {}

  // The account tree: the /auth group (no guard: codes, registration, sign-in, refresh, logout);
  // the /users group (profile, password, contact binding, OAuth links) and the /me group
  // (real-name verification) each behind one RequireUser; /verification/notify (no guard); and the
  // two verification routes of the administration behind RequireRole("admin", "super_admin").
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
  void sendRegisterCode(http::Request& req, http::Response& res);
  void sendLoginCode(http::Request& req, http::Response& res);
  void sendRegisterSMSCode(http::Request& req, http::Response& res);
  void sendLoginSMSCode(http::Request& req, http::Response& res);
  void registerByEmail(http::Request& req, http::Response& res);
  void registerBySMS(http::Request& req, http::Response& res);
  void updateMe(http::Request& req, http::Response& res);
  void changePassword(http::Request& req, http::Response& res);
  void sendBindEmailCode(http::Request& req, http::Response& res);
  void sendBindPhoneCode(http::Request& req, http::Response& res);
  void bindEmail(http::Request& req, http::Response& res);
  void bindPhone(http::Request& req, http::Response& res);
  void listOAuthConnections(http::Request& req, http::Response& res);
  void adminMe(http::Request& req, http::Response& res);

  // Real-name verification (verification_handlers.cpp).
  void verificationStatus(http::Request& req, http::Response& res);
  void verificationOptions(http::Request& req, http::Response& res);
  void submitTwoFactor(http::Request& req, http::Response& res);
  void submitThreeFactor(http::Request& req, http::Response& res);
  void submitFaceAPI(http::Request& req, http::Response& res);
  void purchaseVerificationQuota(http::Request& req, http::Response& res);
  void createRedirectSession(http::Request& req, http::Response& res);
  void queryRedirectResult(http::Request& req, http::Response& res);
  void redirectNotify(http::Request& req, http::Response& res);
  void listVerificationRecords(http::Request& req, http::Response& res);
  void manualVerifyUser(http::Request& req, http::Response& res);
  // The face upload's body: up to 4 MiB + 64 KiB, read only for a signed-in caller.
  http::BodyPolicy FaceUploadBodyPolicy() const;
  // The public verification call-backs: bodies up to 64 KiB (413 beyond).
  static bool IsVerificationNotifyPath(std::string_view path);
  static http::BodyPolicy NotifyBodyPolicy();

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
