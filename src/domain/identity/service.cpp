#include "domain/identity/service.h"

#include <charconv>

#include "auth/password.h"
#include "db/exact_match.h"
#include "domain/identity/code_login_cap.h"
#include "domain/identity/codes.h"
#include "domain/identity/http_error.h"
#include "domain/identity/pii.h"
#include "domain/identity/sms.h"
#include "domain/identity/validation.h"
#include "response/response.h"

namespace orv::identity {
namespace {

using Clock = std::chrono::system_clock;

constexpr const char* kInvalidCredentials = "Could not validate credentials";
constexpr const char* kWrongPassword = "账号或密码错误";
constexpr const char* kCannotLogin = "账户当前不可登录";
constexpr const char* kCodeLoginLocked = "验证码错误次数过多，今日已暂停验证码登录，请明天再试或使用密码登录";
constexpr const char* kCodeLoginLockedTitle = "验证码登录已暂停";
constexpr const char* kCodeLoginLockedNotice =
    "今天您的账号验证码登录失败次数已达上限，为保护账号安全，今日已暂停验证码登录，明天自动恢复。"
    "如非本人操作，请尽快修改密码。";
// A well-formed cost-10 hash for the dummy comparison of Login; its result is never used.
constexpr const char* kTimingHash = "$2b$10$gLTgU2of8ZonT/5Bq7jJ3OzE7FBilxRBSTpT6MI0ivL/AWA1IK0ZS";

// MySQL keeps DATETIME(3): times written and handed back agree to the millisecond.

std::string UserSelect(std::string_view where) {
  std::string sql = "SELECT ";
  sql += kUserColumns;
  sql += " FROM users WHERE ";
  sql += where;
  sql += " ORDER BY users.id LIMIT 1";
  return sql;
}

std::optional<std::string> TrimmedOrNull(std::string_view v) {
  std::string t = trimSpace(v);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::optional<std::int64_t> parseUserID(std::string_view sub) {
  if (!sub.empty() && sub.front() == '+') sub.remove_prefix(1);
  if (sub.empty() || sub.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(sub.data(), sub.data() + sub.size(), v, 10);
  if (ec != std::errc() || p != sub.data() + sub.size()) return std::nullopt;
  return v;
}

Json TokenPairJSON(const auth::TokenPair& pair) {
  Json j;
  j["access_token"] = pair.AccessToken;
  j["refresh_token"] = pair.RefreshToken;
  j["token_type"] = pair.TokenType;
  return j;
}

Json LoginResponse::ToJSON() const {
  Json j;
  j["user"] = User.ToJSON();
  j["tokens"] = TokenPairJSON(Tokens);
  return j;
}

Json ImpersonationResponse::ToJSON() const {
  Json j;
  j["access_token"] = AccessToken;
  j["token_type"] = TokenType;
  j["expires_at"] = FormatTime(ExpiresAt);
  j["user_id"] = UserID;
  j["username"] = Username;
  j["user"] = User.ToJSON();
  j["audit_id"] = AuditID;
  j["read_only"] = ReadOnly;
  return j;
}

Service::Service(db::Pool db, redis::Client redis, config::Bootstrap cfg, log::LoggerPtr logger,
                 std::shared_ptr<plugins::Service> plugins)
    : db_(std::move(db)),
      redis_(std::move(redis)),
      cfg_(std::move(cfg)),
      tokens_(auth::NewTokenMaker(cfg_.JWTSecretKey, cfg_.AccessTokenExpireMinutes, cfg_.RefreshTokenExpireDays)),
      plugins_(std::move(plugins)),
      logger_(std::move(logger)) {
  if (db_) {
    smsProvider_ = std::make_shared<DBSMSProvider>(db_, logger_, plugins_, cfg_.JWTSecretKey);
  } else {
    smsProvider_ = std::make_shared<LoggingSMSProvider>(logger_);
  }
}

std::shared_ptr<Service> NewService(db::Pool db, redis::Client redis, const config::Bootstrap& cfg,
                                    log::LoggerPtr logger, std::shared_ptr<plugins::Service> plugins) {
  return std::make_shared<Service>(std::move(db), std::move(redis), cfg, std::move(logger), std::move(plugins));
}

void Service::requireDB() const {
  if (!db_) throw ErrDatabaseDisabled();
}

redis::Client& Service::requireRedis() {
  if (!redis_) throw ErrRedisDisabled();
  return redis_;
}

// ---- users ----

User Service::findUserWhere(std::string_view where, const std::vector<db::Value>& params) {
  requireDB();
  auto row = db_.QueryRow(UserSelect(where), params);
  if (!row) throw NotFoundError();
  return UserFromRow(*row);
}

User Service::findUserByIdentifier(std::string_view identifier) {
  std::string trimmed = trimSpace(identifier);
  std::string where;
  std::vector<db::Value> params;
  auto either = [&](const char* column, const std::string& value) {
    if (!where.empty()) where += " OR ";
    where += db::sameBytes(column);
    params.emplace_back(value);
    params.emplace_back(value);
  };
  if (auto address = canonicalEmail(trimmed)) either("email", *address);
  // User names are matched as stored: names made for OAuth accounts need not follow the pattern.
  if (!trimmed.empty() && visibleText(trimmed)) either("username", trimmed);
  if (auto number = canonicalPhone(trimmed)) either("phone", *number);
  if (where.empty()) throw NotFoundError();
  return findUserWhere(where, params);
}

User Service::findUserByEmail(std::string_view email) {
  auto address = canonicalEmail(email);
  if (!address) throw NotFoundError();
  return findUserWhere(db::sameBytes("email"), {*address, *address});
}

User Service::findUserByPhone(std::string_view phone) {
  auto number = canonicalPhone(phone);
  if (!number) throw NotFoundError();
  return findUserWhere(db::sameBytes("phone"), {*number, *number});
}

User Service::findUserByID(std::int64_t id) { return findUserWhere("id = ?", {id}); }

UserResponse Service::UserResponseFor(const User& user) const { return NewUserResponse(cfg_.JWTSecretKey, user); }

std::optional<std::string> Service::EncryptSensitiveOptional(std::string_view value) const {
  return EncryptOptional(value, cfg_.JWTSecretKey);
}
std::optional<std::string> Service::DecryptSensitiveOptional(const std::optional<std::string>& value) const {
  return DecryptOptional(value, cfg_.JWTSecretKey);
}
std::optional<std::string> Service::SensitiveHash(std::string_view value) const {
  return DeterministicHash(value, cfg_.JWTSecretKey);
}

// ---- the caller ----

std::pair<User, auth::Claims> Service::currentUserWithClaims(std::string_view raw) {
  auth::Claims claims;
  try {
    claims = tokens_.Parse(raw);
  } catch (const auth::TokenError&) {
    throw HTTPError(401, kInvalidCredentials);
  }
  if (claims.Type != "access") throw HTTPError(401, kInvalidCredentials);
  auto id = parseUserID(claims.Sub);
  if (!id) throw HTTPError(401, kInvalidCredentials);
  User user;
  try {
    user = findUserByID(*id);
  } catch (const db::Error& e) {
    // The database failed, not the token.
    throw middleware::AuthUnavailable(e.what());
  } catch (const std::exception&) {
    throw HTTPError(401, kInvalidCredentials);
  }
  if (user.Status != "active") throw HTTPError(403, "账户当前不可访问");
  // An impersonation session lives only while its administrator may still impersonate: one
  // primary-key read, and only for such tokens.
  if (claims.ImpersonatorID) {
    std::optional<db::Row> op;
    try {
      op = db_.QueryRow("SELECT 1 FROM users WHERE id = ? AND role = ? AND status = ? LIMIT 1",
                        {*claims.ImpersonatorID, "super_admin", "active"});
    } catch (const db::Error& e) {
      throw middleware::AuthUnavailable(e.what());
    } catch (const std::exception&) {
      throw HTTPError(401, kInvalidCredentials);
    }
    if (!op) throw HTTPError(401, kInvalidCredentials);
  }
  return {std::move(user), std::move(claims)};
}

middleware::Principal Service::Authenticate(const std::string& token) {
  auto [user, claims] = currentUserWithClaims(token);
  middleware::Principal p;
  p.ID = user.ID;
  p.Role = user.Role;
  p.ImpersonatorID = claims.ImpersonatorID;
  p.User = std::make_shared<const User>(std::move(user));
  return p;
}

// ---- sign-in ----

LoginResponse Service::Login(std::string_view identifier, std::string_view password,
                             const std::optional<GeetestPayload>& captcha, bool adminOnly) {
  requireDB();
  verifyCaptcha(cfg_, logger_.get(), captcha);
  std::optional<User> found;
  try {
    found = findUserByIdentifier(identifier);
  } catch (const NotFoundError&) {
  }
  // Unknown accounts and accounts without a password cost one bcrypt comparison too, so the
  // reply time does not tell which identifiers exist.
  const bool match = found && found->HashedPassword ? auth::VerifyPassword(password, *found->HashedPassword)
                                                    : (auth::VerifyPassword(password, kTimingHash), false);
  if (!match) throw HTTPError(401, kWrongPassword);
  User user = std::move(*found);
  if (user.Status == "banned") throw HTTPError(403, kBanned);
  if (adminOnly && user.Role != "admin" && user.Role != "super_admin") {
    throw HTTPError(403, "该账号无后台访问权限");
  }
  return loginResponse(std::move(user));
}

LoginResponse Service::LoginByCode(std::string_view email, std::string_view code,
                                   const std::optional<GeetestPayload>& captcha) {
  requireDB();
  auto address = canonicalEmail(email);
  if (!address || !validateCode(code)) throw HTTPError(400, kBadInput);
  verifyCaptcha(cfg_, logger_.get(), captcha);
  User user;
  try {
    user = findUserByEmail(*address);
  } catch (const NotFoundError&) {
    throw HTTPError(400, "该邮箱尚未注册");
  }
  if (user.Status == "banned") throw HTTPError(403, kBanned);
  // The code was issued for the address stored on the account (SendLoginCode).
  if (!user.Email) throw HTTPError(400, kBadCode);
  checkSignInCode(user, "email_login", *user.Email, code);
  const std::string target = *user.Email;
  return loginResponse(std::move(user), [&] { useSignInCode("email_login", target, code); });
}

LoginResponse Service::LoginBySMS(std::string_view phone, std::string_view code,
                                  const std::optional<GeetestPayload>& captcha) {
  requireDB();
  auto number = canonicalPhone(phone);
  if (!number || !validateCode(code)) throw HTTPError(400, kBadInput);
  verifyCaptcha(cfg_, logger_.get(), captcha);
  User user;
  try {
    user = findUserByPhone(*number);
  } catch (const NotFoundError&) {
    throw HTTPError(400, "该手机号尚未注册");
  }
  if (user.Status == "banned") throw HTTPError(403, kBanned);
  if (!user.Phone) throw HTTPError(400, kBadCode);
  checkSignInCode(user, "sms_login", *user.Phone, code);
  const std::string target = *user.Phone;
  return loginResponse(std::move(user), [&] { useSignInCode("sms_login", target, code); });
}

void Service::checkSignInCode(const User& user, std::string_view purpose, std::string_view target,
                              std::string_view code) {
  redis::Client& rc = requireRedis();
  // The day of Redis, which keeps the count: the same for every process, whatever its clock.
  const CalendarDay day = codeLoginDay(rc);
  const std::int64_t taken = takeCodeLoginCheck(rc, user.ID, day);
  if (taken > kCodeLoginDailyFailures) throw HTTPError(429, kCodeLoginLocked);
  bool matches = false;
  try {
    matches = codeMatches(rc, purpose, target, code);
  } catch (...) {
    returnCodeLoginCheck(rc, user.ID, day);  // nothing was compared
    throw;
  }
  if (matches) {
    returnCodeLoginCheck(rc, user.ID, day);
    return;
  }
  if (taken >= kCodeLoginDailyFailures && claimCodeLoginNotice(rc, user.ID, day)) {
    if (logger_) logger_->Warn("sign-in by code locked for the day", {{"user_id", user.ID}, {"day", day.Date}});
    if (accountNotifier_) {
      try {
        accountNotifier_(user.ID, kCodeLoginLockedTitle, kCodeLoginLockedNotice);
      } catch (const std::exception& e) {
        if (logger_) logger_->Error("sign-in lock notice failed", {{"user_id", user.ID}, {"error", e.what()}});
      }
    }
  }
  throw HTTPError(400, kBadCode);
}

void Service::useSignInCode(std::string_view purpose, std::string_view target, std::string_view code) {
  // Used up meanwhile by a sign-in with the same code: this one does not pass.
  if (!useCode(requireRedis(), purpose, target, code)) throw HTTPError(400, kBadCode);
}

LoginResponse Service::loginResponse(User user, const std::function<void()>& beforeAnswer) {
  if (user.Status != "active") throw HTTPError(403, kCannotLogin);
  requireDB();
  LoginResponse out;
  out.Tokens = createTokens(user);
  try {
    const Time now = NowMillis();
    db_.Exec("UPDATE users SET last_login_at = ?, updated_at = ? WHERE id = ?", {now, now, user.ID});
    user.LastLoginAt = now;
    user.UpdatedAt = now;
    if (beforeAnswer) beforeAnswer();
  } catch (...) {
    takeBackTokens(user.ID, out.Tokens);
    throw;
  }
  out.User = UserResponseFor(user);
  return out;
}

void Service::takeBackTokens(std::int64_t userID, const auth::TokenPair& tokens) noexcept {
  try {
    revokeRefresh(userID, tokens_.Parse(tokens.RefreshToken).JTI);
  } catch (const std::exception& e) {
    // Never handed out: it only lives until it expires.
    if (logger_) logger_->Warn("unused refresh token not revoked", {{"user_id", userID}, {"error", e.what()}});
  }
}

// ---- tokens and the refresh registry ----

auth::TokenPair Service::createTokens(const User& user) {
  const std::string sub = std::to_string(user.ID);
  auth::IssuedToken access = tokens_.Create(sub, user.Role, "access");
  auth::IssuedToken refresh = tokens_.Create(sub, user.Role, "refresh");
  addRefresh(user.ID, refresh.JTI);
  return auth::TokenPair{std::move(access.Token), std::move(refresh.Token), "bearer"};
}

std::string Service::refreshKey(std::int64_t userID, std::string_view jti) { return redis::Key("refresh", userID, jti); }

void Service::addRefresh(std::int64_t userID, std::string_view jti) {
  requireRedis().Set(refreshKey(userID, jti), "1", tokens_.RefreshTTL());
}

bool Service::existsRefresh(std::int64_t userID, std::string_view jti) {
  return requireRedis().Exists(refreshKey(userID, jti)) > 0;
}

bool Service::revokeRefresh(std::int64_t userID, std::string_view jti) {
  return requireRedis().Del(refreshKey(userID, jti)) > 0;
}

auth::TokenPair Service::Refresh(std::string_view raw) {
  auth::Claims claims;
  try {
    claims = tokens_.Parse(raw);
  } catch (const auth::TokenError&) {
    throw HTTPError(401, "Invalid refresh token");
  }
  if (claims.Type != "refresh") throw HTTPError(401, "Invalid token type");
  auto id = parseUserID(claims.Sub);
  if (!id || claims.JTI.empty()) throw HTTPError(401, "Invalid token payload");
  if (!existsRefresh(*id, claims.JTI)) throw HTTPError(401, "Refresh token revoked");
  User user;
  try {
    user = findUserByID(*id);
  } catch (const db::Error&) {
    // An outage, not a gone user: the refresh token stays registered for the next attempt.
    throw HTTPError(503, response::kServiceUnavailable);
  } catch (const std::exception&) {
    throw HTTPError(401, "User not found");
  }
  if (user.Status != "active") throw HTTPError(403, kCannotLogin);
  // The new session first, then the old token is used up: a refresh that fails (a store that
  // cannot be reached) leaves the old token as it was.
  auth::TokenPair fresh = createTokens(user);
  bool owned = false;
  try {
    // Whoever removes the entry owns this use; a concurrent refresh with the same token loses.
    owned = revokeRefresh(*id, claims.JTI);
  } catch (...) {
    takeBackTokens(user.ID, fresh);
    throw;
  }
  if (!owned) {
    takeBackTokens(user.ID, fresh);
    throw HTTPError(401, "Refresh token revoked");
  }
  return fresh;
}

void Service::Logout(std::string_view raw) {
  auth::Claims claims;
  try {
    claims = tokens_.Parse(raw);
  } catch (const auth::TokenError&) {
    return;
  }
  auto id = parseUserID(claims.Sub);
  if (!id || claims.JTI.empty()) return;
  revokeRefresh(*id, claims.JTI);
}

void Service::RevokeAllRefresh(std::int64_t userID) {
  if (!redis_) return;
  const std::string pattern = redis::Key("refresh", userID, "*");
  std::string cursor = "0";
  do {
    redis::Reply page = redis_.Command({"SCAN", cursor, "MATCH", pattern, "COUNT", "100"});
    if (page.type != redis::Reply::Type::Array || page.elements.size() != 2) {
      throw redis::Error("unexpected SCAN reply", false);
    }
    cursor = page.elements[0].str;
    std::vector<std::string> keys;
    for (const auto& k : page.elements[1].elements) keys.push_back(k.str);
    if (!keys.empty()) redis_.Del(keys);
  } while (cursor != "0");
}

// ---- impersonation ----

ImpersonationResponse Service::ImpersonateUser(std::int64_t operatorID, std::int64_t userID, std::string_view reason,
                                               std::string_view ipAddress, std::string_view userAgent) {
  requireDB();
  std::string why = trimSpace(reason);
  if (why.empty()) throw HTTPError(400, "impersonation reason is required");
  if (why.size() > kMaxImpersonationReason) throw HTTPError(400, "impersonation reason is too long");
  User op = findUserByID(operatorID);
  if (op.Role != "super_admin" || op.Status != "active") {
    throw HTTPError(403, "only active super administrators can impersonate users");
  }
  User target = findUserByID(userID);
  if (target.Status != "active") throw HTTPError(400, "only active users can be impersonated");
  if (target.Role != "user") throw HTTPError(400, "administrator accounts cannot be impersonated");

  auth::IssuedToken token =
      tokens_.CreateImpersonation(std::to_string(target.ID), target.Role, op.ID, kImpersonationTTL);
  // The audit row keeps milliseconds; the reply shows the same instant.
  const Time expires = std::chrono::time_point_cast<std::chrono::milliseconds>(token.ExpiresAt);
  const Time now = NowMillis();
  auto res = db_.Exec(
      "INSERT INTO admin_impersonation_audits (operator_id, target_user_id, reason, ip_address, user_agent, "
      "token_jti, token_expires_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {op.ID, target.ID, why, TrimmedOrNull(ipAddress), TrimmedOrNull(userAgent), token.JTI, expires, now});

  ImpersonationResponse out;
  out.AccessToken = std::move(token.Token);
  out.ExpiresAt = expires;
  out.UserID = target.ID;
  out.Username = target.Username;
  out.User = UserResponseFor(target);
  out.AuditID = res.last_insert_id;
  return out;
}

}  // namespace orv::identity
