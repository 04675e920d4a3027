#pragma once
// The identity service: who is calling (the Authenticator of the guards), the three ways to sign
// in, token pairs with the Redis refresh registry, refresh, logout, revoking every session of a
// user, and the read-only impersonation token of super administrators.
//
// Refusals are HTTPError; database and Redis failures are thrown as they came (db::Error,
// redis::Error), and a missing user row as NotFoundError.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/token_maker.h"
#include "config/bootstrap.h"
#include "db/handle.h"
#include "db/named_lock.h"
#include "db/pool.h"
#include "domain/identity/captcha.h"
#include "domain/identity/http_error.h"
#include "domain/identity/models.h"
#include "log/logger.h"
#include "middleware/auth.h"
#include "redis/redis.h"

namespace orv::plugins {
class Service;
struct VerificationRequest;
}

namespace orv::identity {

// A verification call-back as it came: the query and the form or JSON members the shop reads
// (Payload), and the request itself for the plugin that reads its provider's own format.
struct VerificationNotifyRequest {
  Json Payload = Json::object();
  std::string Method;
  std::map<std::string, std::string> Headers;
  std::string Body;
  std::string CallerAddress;  // the real client address (the real-address middleware's)
};

class SMSProvider;
struct verificationConfig;
struct redirectSession;

// The database's "no such row" for a user look-up; callers tell it from other failures by type.
class NotFoundError : public std::runtime_error {
 public:
  NotFoundError() : std::runtime_error("record not found") {}
};

// {"access_token", "refresh_token", "token_type"}
Json TokenPairJSON(const auth::TokenPair& pair);

// Sign-in reply: {"user": UserResponse, "tokens": token pair}.
struct LoginResponse {
  UserResponse User;
  auth::TokenPair Tokens;
  Json ToJSON() const;
};

// {"access_token", "token_type", "expires_at", "user_id", "username", "user", "audit_id", "read_only"}
struct ImpersonationResponse {
  std::string AccessToken;
  std::string TokenType = "bearer";
  Time ExpiresAt{};
  std::int64_t UserID = 0;
  std::string Username;
  UserResponse User;
  std::int64_t AuditID = 0;
  bool ReadOnly = true;
  Json ToJSON() const;
};

inline constexpr auto kImpersonationTTL = std::chrono::minutes(10);
inline constexpr size_t kMaxImpersonationReason = 500;  // bytes

// One per process; shared read-only by every request.
class Service : public middleware::Authenticator {
 public:
  // `db` and `redis` may be empty (switched off); `plugins` may be null.
  Service(db::Pool db, redis::Client redis, config::Bootstrap cfg, log::LoggerPtr logger,
          std::shared_ptr<plugins::Service> plugins);

  // Access token of an active user -> the caller (role as stored now, the token's impersonator).
  middleware::Principal Authenticate(const std::string& token) override;

  // `identifier` is an e-mail address, user name or phone number. adminOnly refuses roles other
  // than admin and super_admin.
  LoginResponse Login(std::string_view identifier, std::string_view password,
                      const std::optional<GeetestPayload>& captcha, bool adminOnly);
  LoginResponse LoginByCode(std::string_view email, std::string_view code, const std::optional<GeetestPayload>& captcha);
  LoginResponse LoginBySMS(std::string_view phone, std::string_view code, const std::optional<GeetestPayload>& captcha);
  // One use per refresh token: the presented token leaves the registry, a new pair is issued.
  auth::TokenPair Refresh(std::string_view raw);
  // Removes the token's registry entry; a token that does not parse is a success.
  void Logout(std::string_view raw);
  // Every refresh token of the user; without Redis nothing happens.
  void RevokeAllRefresh(std::int64_t userID);
  // A 10-minute read-only access token for an active "user" account, with its audit row.
  ImpersonationResponse ImpersonateUser(std::int64_t operatorID, std::int64_t userID, std::string_view reason,
                                        std::string_view ipAddress, std::string_view userAgent);

  // ---- registration, profile, password and contact binding (accounts.cpp) ----
  // Code sending answers the cooldown in seconds (60).
  std::int64_t SendRegisterCode(std::string_view email, const std::optional<GeetestPayload>& captcha);
  std::int64_t SendLoginCode(std::string_view email, const std::optional<GeetestPayload>& captcha);
  std::int64_t SendRegisterSMSCode(std::string_view phone, const std::optional<GeetestPayload>& captcha);
  std::int64_t SendLoginSMSCode(std::string_view phone, const std::optional<GeetestPayload>& captcha);
  LoginResponse Register(std::string_view email, std::string_view username, std::string_view code,
                         const std::optional<std::string>& password, const std::optional<GeetestPayload>& captcha,
                         const std::optional<std::string>& inviteCode);
  LoginResponse RegisterBySMS(std::string_view phone, std::string_view username, std::string_view code,
                              const std::optional<std::string>& password,
                              const std::optional<GeetestPayload>& captcha,
                              const std::optional<std::string>& inviteCode);
  User UpdateMe(const User& caller, const std::optional<std::string>& nickname,
                const std::optional<std::string>& avatar);
  User ChangePassword(const User& caller, const std::optional<std::string>& oldPassword,
                      std::string_view newPassword);
  std::int64_t SendBindEmailCode(const User& caller, std::string_view email);
  std::int64_t SendBindSMSCode(const User& caller, std::string_view phone);
  User BindEmail(const User& caller, std::string_view email, std::string_view code);
  User BindPhone(const User& caller, std::string_view phone, std::string_view code);

  // The shared account creation of every sign-up path (e-mail, phone, OAuth): inserts the user
  // (defaults: role "user", status "active"), binds the invite code in the same transaction,
  // then issues the first token pair and sends the welcome mail when there is an e-mail address.
  // `email` must already be normalised and `phone`/`username` trimmed. A password that is present
  // and not empty is hashed; otherwise the account has none. A clash on e-mail, phone or user name
  // is HTTPError 400 "邮箱、手机号或用户名已被注册". `beforeCommit`, when set, runs inside the
  // transaction after the user row exists (e.g. to link an OAuth identity) and sees the new id.
  LoginResponse createUserWithTokens(std::string_view username, const std::optional<std::string>& email,
                                     const std::optional<std::string>& phone,
                                     const std::optional<std::string>& password, bool emailVerified,
                                     bool phoneVerified, const std::optional<std::string>& inviteCode,
                                     const std::function<void(db::Conn&, const User&)>& beforeCommit = nullptr);
  // `platform.registration_enabled` (missing row or empty value: open).
  bool registrationEnabled();

  // ---- real-name verification (verification_*.cpp) ----
  verificationConfig loadVerificationConfig();
  // The text of one setting row; the fallback when there is none or it cannot be read.
  std::string settingString(std::string_view key, std::string_view fallback);
  Json GetVerificationOptions();
  Json GetVerificationStatus(const User& caller);
  Json SubmitTwoFactorVerification(std::string_view realName, std::string_view idCardNo, const User& caller);
  Json SubmitThreeFactorVerification(std::string_view realName, std::string_view idCardNo, std::string_view phone,
                                     const User& caller);
  // `imageBase64` is the face image as standard base64 (or a data URL).
  Json SubmitFaceAPIVerification(std::string_view realName, std::string_view idCardNo, std::string_view imageBase64,
                                 const User& caller);
  Json PurchaseVerificationQuota(std::int64_t count, const User& caller);
  Json ListVerificationRecords(std::string_view status, std::int64_t userID, std::int64_t page, std::int64_t perPage);
  // Sets the user's real-name state by hand; an administrator's account only for a super
  // administrator (403 "Insufficient permissions").
  Json ManualVerifyUser(std::string_view callerRole, std::int64_t userID, bool verified,
                        const std::optional<std::string>& reason);
  // {cleaned_records, deleted_files}; limit <= 0 means 200.
  Json CleanupExpiredVerificationMaterials(std::int64_t limit);

  // The attempt gate: already verified, the ID number bound to another account, the daily limit.
  // Read without locks from the caller's record as authenticated: an early refusal only;
  // takeVerificationAttempt checks the same again under the customer's lock.
  void ensureVerificationAttemptAllowed(const User& caller, std::string_view idCardNo);
  // One attempt taken from a user's quota: the summary {free_used, free_remaining,
  // paid_remaining} after the change, whether a bought attempt was taken, and the two named
  // locks the attempt holds until it is destroyed (after its outcome is written): the
  // customer's and the ID number's. No database transaction is held while they are.
  struct TakenVerificationAttempt {
    Json Quota;
    bool Paid = false;
    db::NamedLock CustomerLock;
    db::NamedLock IDNumberLock;
  };
  // The one way an attempt that will reach a provider begins, before any provider is called:
  // 1. the customer's named lock, taken without waiting: held by another submission of the
  //    customer (any mode, direct or redirect) gives 409 "实名认证正在进行中，请勿重复提交";
  // 2. the ID number's named lock, likewise: held by a submission of another account gives 409
  //    "该身份证号正在其他账号认证中，请稍后再试";
  // 3. one transaction (read committed) that locks the `users` row and re-checks, from the rows
  //    as they are now, the verified flag (400), the number's owner (400) and the day's records
  //    (429), then takes one attempt from the quota row (402 when none is left).
  // The locks live in the session of a pooled connection each, so a process that dies holding
  // them frees them with its connections; while held, no second provider call can start for the
  // customer or for the number.
  TakenVerificationAttempt takeVerificationAttempt(const User& caller, const verificationConfig& cfg,
                                                   std::string_view idCardNo);
  // Takes one attempt (free before paid) under the user and quota row locks, in a transaction
  // of its own, and answers the summary; no gate and no named lock.
  Json consumeVerificationQuota(const User& caller, const verificationConfig& cfg);
  // Gives a taken attempt back, in a transaction of its own under the user and quota row locks,
  // when no provider verdict came back (the plugin could not be started, crashed, answered
  // unreadably, or the host refused it). `pendingRecordID`: the redirect record opened for the
  // attempt, removed in the same transaction while it still has no session (it then counts
  // towards nothing). A failure is logged; the customer's answer does not change.
  void giveBackVerificationAttempt(const User& caller, const TakenVerificationAttempt& attempt,
                                   std::optional<std::int64_t> pendingRecordID = std::nullopt);
  Json verificationQuotaSummary(const User& caller);
  // Writes the attempt's record and, when it passed, marks the user verified, in one transaction.
  // A passed result whose ID number another account holds (also when that account won a race) is
  // recorded as rejected with "该身份证号已绑定其他账号". Answers the record's public view.
  Json completeVerificationAttempt(std::int64_t userID, std::string_view realName, std::string_view idCardNo,
                                   Json result, std::string_view provider, std::string_view mode,
                                   const Json& quota, std::string_view remark);
  // Sets the verified name, ID number and hash on the user (inside `h`'s transaction when bound).
  // HTTPError 400 "该身份证号已绑定其他账号" when another account holds the ID number.
  // `at` is the verification time (default: now).
  void markUserVerified(db::Handle h, std::int64_t userID, std::string_view realName, std::string_view idCardNo,
                        std::string_view remark, std::optional<Time> at = std::nullopt);
  Json verifyAliyunIDCert(std::string_view realName, std::string_view idCardNo, const verificationConfig& cfg);
  Json verifyBaiduFaceAPI(std::string_view realName, std::string_view idCardNo, std::string_view image,
                          const verificationConfig& cfg);
  std::string baiduAccessToken(const verificationConfig& cfg);
  Json submitPluginVerification(const std::string& pluginID, std::string_view mode, std::string_view realName,
                                const User& caller, const verificationConfig& cfg, std::string_view idCardNo,
                                std::string_view phone, std::string_view image,
                                const TakenVerificationAttempt& attempt);

  // ---- redirect verification (verification_redirect*.cpp) ----
  // Opens a face session at the configured redirect provider or plugin after the gate and one
  // quota attempt: {record_id, url, qr_payload, external_id, expires_in, quota}. A client's
  // notify address is never used: call-backs always come to this back end.
  Json CreateRedirectVerificationSession(const User& caller, std::string_view realName, std::string_view idCardNo,
                                         const std::optional<std::string>& returnURL);
  // The caller's record by session id, else by record id (> 0), else the newest; asks the
  // provider while it is open and applies the answer. Answers the record's summary.
  Json QueryRedirectVerificationResult(const User& caller, const std::optional<std::string>& externalID,
                                       std::optional<std::int64_t> recordID);
  // The public call-back: the payload only names the session; the outcome is asked of the
  // provider (or of the plugin, a pass confirmed by its result query) before it is applied. A
  // call-back whose session the shop cannot find in it (XML, a nested or encrypted body) is read
  // by the plugin that owns the route, and the session it names must be an open one of that plugin;
  // such a plugin call runs in the slots of unnamed call-backs (plugins::UnnamedCallback: a few per
  // plugin and per caller address), never in those of call-backs naming an open session. A
  // call-back whose outcome could not be learnt (the plugin timed out, crashed, was busy or
  // answered unreadably; the provider could not be asked) is answered 503 so that it comes again.
  Json HandleRedirectVerificationNotify(std::string_view provider, const VerificationNotifyRequest& notify);

  struct AppliedResult {
    UserVerificationRecord Record;
    bool Changed = false;  // false: the record was already final, nothing written
  };
  // Applies one outcome to an open record in one transaction: the record row locked, nothing done
  // when it is final already, the user marked (ID number re-checked against other accounts) and
  // the record saved together. A pass whose number another account holds is stored rejected.
  AppliedResult applyVerificationResult(std::int64_t userID, std::int64_t recordID, Json result);
  UserVerificationRecord createPendingVerificationRecord(std::int64_t userID, std::string_view realName,
                                                         std::string_view idCardNo, const Json& creation,
                                                         std::string_view provider, Time materialExpiresAt);
  Json createPluginRedirectSession(const verificationConfig& cfg, const std::string& pluginID, const User& caller,
                                   const UserVerificationRecord& record, std::string_view realName,
                                   std::string_view idCardNo, const std::string& returnURL,
                                   const std::string& notifyURL, const TakenVerificationAttempt& attempt);
  // The caller's redirect record; HTTPError 404 when there is none.
  UserVerificationRecord findRedirectRecord(std::int64_t userID, const std::optional<std::string>& externalID,
                                            std::optional<std::int64_t> recordID);
  // A call-back's record: by stored session id, else among the provider's 50 newest open records
  // by the session's task id, task number or external id.
  std::optional<UserVerificationRecord> findRedirectRecordByProvider(std::string_view provider,
                                                                     std::string_view sessionID);
  // The plugin that answers for a record ("" for a built-in provider).
  std::string answeringPlugin(const verificationConfig& cfg, const UserVerificationRecord& record) const;
  plugins::VerificationRequest pluginRecordRequest(const verificationConfig& cfg, const std::string& pluginID,
                                                   const UserVerificationRecord& record);
  Json queryPluginVerificationResult(const verificationConfig& cfg, const std::string& pluginID,
                                     const UserVerificationRecord& record);
  Json notifyPluginVerification(const verificationConfig& cfg, const std::string& pluginID,
                                const UserVerificationRecord& record, const VerificationNotifyRequest& notify);
  // The plugin that owns the call-back route `provider` reads a call-back naming no session the
  // shop can find: the open session of that plugin its answer names and the result it reported,
  // or the reply to give the caller when there is none.
  struct PluginReadNotify {
    std::optional<UserVerificationRecord> Record;
    Json Result;  // the plugin's reading as a verification result
    Json Reply;
  };
  PluginReadNotify pluginReadsNotify(const verificationConfig& cfg, std::string_view provider,
                                     const VerificationNotifyRequest& notify);
  // The outcome of an open record, asked of its plugin or built-in provider.
  Json askRedirectOutcome(const verificationConfig& cfg, const UserVerificationRecord& record);
  std::string safeVerificationReturnURL(const std::optional<std::string>& supplied);
  std::string safeVerificationNotifyURL(std::string_view provider);
  redirectSession createRedirectProviderSession(const verificationConfig& cfg, std::string_view provider,
                                                std::string_view realName, std::string_view idCardNo,
                                                std::string_view returnURL, std::string_view notifyURL);
  Json queryRedirectProviderResult(const verificationConfig& cfg, std::string_view provider,
                                   std::string_view sessionID, std::string_view realName, std::string_view idCardNo);
  redirectSession createTencentRedirectSession(const verificationConfig& cfg, std::string_view provider,
                                               std::string_view realName, std::string_view idCardNo,
                                               std::string_view returnURL);
  Json queryTencentRedirectResult(const verificationConfig& cfg, std::string_view provider, std::string_view sessionID,
                                  std::string_view realName, std::string_view idCardNo);
  redirectSession createLeafSMRedirectSession(const verificationConfig& cfg, std::string_view realName,
                                              std::string_view idCardNo, std::string_view returnURL,
                                              std::string_view notifyURL);
  Json queryLeafSMRedirectResult(const verificationConfig& cfg, std::string_view sessionID);
  // The `Response` object of a signed FaceID call; its "Error" kept only when `errorsAllowed`.
  Json tencentFaceIDRequest(const verificationConfig& cfg, std::string_view action, const Json& payload,
                            bool errorsAllowed);
  // A signed LeafSM call; the decoded answer of a 2xx reply, HTTPError otherwise.
  Json leafSMRequest(const verificationConfig& cfg, std::string_view method, std::string_view path,
                     const Json* payload, const std::vector<std::pair<std::string, std::string>>& query);

  // Tells the owner of an account about something done to it (the shop's in-app notice), set
  // once by the composition root before serving. Unset, nothing is told; the event is logged.
  using AccountNotifier =
      std::function<void(std::int64_t userID, std::string_view title, std::string_view content)>;
  void SetAccountNotifier(AccountNotifier notify) { accountNotifier_ = std::move(notify); }

  // Bound on each outside call of a verification (ID-card check, token, face comparison, the
  // redirect providers); a call that runs out is that call's transport failure.
  void SetVerificationCallTimeout(std::chrono::milliseconds t) { verificationCallTimeout_ = t; }
  std::chrono::milliseconds VerificationCallTimeout() const { return verificationCallTimeout_; }

  // NewUserResponse with the configured secret.
  UserResponse UserResponseFor(const User& user) const;
  std::optional<std::string> EncryptSensitiveOptional(std::string_view value) const;
  std::optional<std::string> DecryptSensitiveOptional(const std::optional<std::string>& value) const;
  std::optional<std::string> SensitiveHash(std::string_view value) const;

  // For the other operations of the package.
  db::Pool& DB() { return db_; }
  redis::Client& Redis() { return redis_; }
  const config::Bootstrap& Config() const { return cfg_; }
  const auth::TokenMaker& Tokens() const { return tokens_; }
  const std::shared_ptr<SMSProvider>& SMS() const { return smsProvider_; }
  const std::shared_ptr<plugins::Service>& Plugins() const { return plugins_; }
  const log::LoggerPtr& Logger() const { return logger_; }

  // Issues the session, then stamps the sign-in and runs `beforeAnswer` (where a sign-in by code
  // uses its code up, last); a failure after the session was issued takes it back, so a sign-in
  // that fails (a store that cannot be reached) leaves no session behind and keeps its code.
  LoginResponse loginResponse(User user, const std::function<void()>& beforeAnswer = {});
  auth::TokenPair createTokens(const User& user);
  // Revokes the refresh token of a session issued by this request and never handed out.
  void takeBackTokens(std::int64_t userID, const auth::TokenPair& tokens) noexcept;
  // First matching row by ascending id; NotFoundError when none; HTTPError 503 without database.
  // Who someone is is decided by bytes: the identifier, address or number in its canonical form
  // (canonicalEmail, canonicalPhone, trimmed) equals the stored one exactly, never through the
  // columns' folding collation; a text without a canonical form finds nobody.
  User findUserByIdentifier(std::string_view identifier);
  User findUserByEmail(std::string_view email);
  User findUserByPhone(std::string_view phone);
  User findUserByID(std::int64_t id);
  // The user and claims of a valid access token (HTTPError 401 / 403 otherwise). An
  // impersonation token also needs its impersonator to be an active super_admin still (401).
  std::pair<User, auth::Claims> currentUserWithClaims(std::string_view raw);
  void addRefresh(std::int64_t userID, std::string_view jti);
  bool existsRefresh(std::int64_t userID, std::string_view jti);
  // True when the entry existed and was removed by this call.
  bool revokeRefresh(std::int64_t userID, std::string_view jti);
  static std::string refreshKey(std::int64_t userID, std::string_view jti);
  void requireDB() const;

 private:
  User findUserWhere(std::string_view where, const std::vector<db::Value>& params);
  redis::Client& requireRedis();
  // The code check of both sign-ins by code, under the account's daily cap of failed checks
  // (code_login_cap.h): 429 once the cap is spent, else codeMatches, a false answer 400. The
  // check that spends the cap tells the owner, once a day. A matching code is not used up here:
  // the sign-in uses it up as its last step (useSignInCode), so one that fails keeps it.
  void checkSignInCode(const User& user, std::string_view purpose, std::string_view target, std::string_view code);
  // Uses a checked sign-in code up; 400 kBadCode when it is no longer the stored one.
  void useSignInCode(std::string_view purpose, std::string_view target, std::string_view code);

  db::Pool db_;
  redis::Client redis_;
  config::Bootstrap cfg_;
  auth::TokenMaker tokens_;
  std::shared_ptr<SMSProvider> smsProvider_;
  std::shared_ptr<plugins::Service> plugins_;
  log::LoggerPtr logger_;
  std::chrono::milliseconds verificationCallTimeout_{15000};
  AccountNotifier accountNotifier_;
};

std::shared_ptr<Service> NewService(db::Pool db, redis::Client redis, const config::Bootstrap& cfg,
                                    log::LoggerPtr logger, std::shared_ptr<plugins::Service> plugins = nullptr);

// A decimal user id of a token subject (optional sign, digits, int64 range).
std::optional<std::int64_t> parseUserID(std::string_view sub);

}  // namespace orv::identity
