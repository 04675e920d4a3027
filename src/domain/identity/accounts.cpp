// Registration, code sending, profile, password and contact binding of the identity service.
//
// Every flow answers the first failure in a fixed order: database switch, input, captcha,
// registration switch, look-ups, one-time code; only then does it write.

#include <chrono>

#include "auth/password.h"
#include "domain/identity/codes.h"
#include "domain/identity/email.h"
#include "domain/identity/http_error.h"
#include "domain/identity/invite_binding.h"
#include "domain/identity/service.h"
#include "domain/identity/sms.h"
#include "domain/identity/validation.h"
#include "text/utf8.h"

namespace orv::identity {
namespace {

// Runs the account flows on the users table, with one-time codes kept in Redis. A sending method
// brings the address to its canonical form, checks it and issues a code under a purpose and that
// address; the matching registration or binding method canonicalises again and looks the code up
// under the same pair, so both sides must use the same purpose text. Matching a code does not use
// it up: that happens inside the database transaction, after the writes. Both registrations end in
// createUserWithTokens, and refusals leave as HTTPError.
constexpr const char* kBadEmail = "邮箱格式不正确";
constexpr const char* kBadPhone = "手机号格式不正确";
// One text names all three because the duplicate-key error is not examined for which column
// collided.
constexpr const char* kAccountTaken = "邮箱、手机号或用户名已被注册";
constexpr const char* kEmailHeldByOther = "该邮箱已被其他账号占用";
constexpr const char* kPhoneHeldByOther = "该手机号已被其他账号占用";
// The limit is spelled out in the text while the check reads auth::kMaxPasswordBytes, so the two
// have to agree.
constexpr const char* kPasswordTooLong = "密码不能超过 72 个字节";
// Reported to the client after a code is sent. It is not passed to issueCode, so changing it here
// alters only the reply.
constexpr std::int64_t kCooldownSeconds = 60;

// Column sizes of users.nickname and users.avatar, in characters.
constexpr std::size_t kMaxNickname = 128;
constexpr std::size_t kMaxAvatar = 512;


// What sets one kind of code mail apart: the purpose its code is issued under, the subject line,
// and the phrase put into the body. The purpose is repeated as a literal in Register and BindEmail
// and must stay equal to it there.
struct CodeMail {
  const char* purpose;
  const char* subject;
  const char* action;
};
constexpr CodeMail kRegisterMail{"email_register", "【Lumoranet】注册验证码", "您正在注册Lumoranet账号"};
constexpr CodeMail kLoginMail{"email_login", "【Lumoranet】登录验证码", "您正在登录Lumoranet账号"};
constexpr CodeMail kBindMail{"email_bind", "【Lumoranet】邮箱绑定验证码", "您正在将该邮箱绑定到Lumoranet账号"};

// A password of a new account or a password change: 8 to 128 bytes, and no more than bcrypt
// reads, so a long password is refused here instead of failing at hashing after the code is used.
void CheckNewPassword(std::string_view password) {
  // The general length rule comes first, so a password that is too short gets that message; one of
  // 100 bytes passes here and is refused by the next check.
  if (!validatePassword(password)) throw HTTPError(400, kPasswordLengthMessage);
  // Bytes count, not characters: 25 Chinese characters take 75 bytes in UTF-8 and exceed a limit
  // of 72.
  if (password.size() > auth::kMaxPasswordBytes) throw HTTPError(400, kPasswordTooLong);
  // Where bcrypt takes its input as a C string it stops at a zero byte, and the characters after
  // it would not count.
  if (password.find('\0') != std::string_view::npos) throw HTTPError(400, kBadInput);
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// An avatar is an http(s) URL with a host or a path on this site; "" clears it.
bool ValidAvatar(std::string_view v) {
  if (v.empty()) return true;
  // Refuses spaces and control characters. The bytes are read as unsigned so that those of
  // non-ASCII characters, 0x80 and up, do not turn negative and fall under the first test.
  for (unsigned char c : v) {
    if (c <= 0x20 || c == 0x7F) return false;
  }
  std::string_view rest;
  if (StartsWithNoCase(v, "https://")) {
    rest = v.substr(8);
  } else if (StartsWithNoCase(v, "http://")) {
    rest = v.substr(7);
  } else {
    // Site-relative; "//host/..." would leave the site and "/\host" is read that way by browsers.
    return v.front() == '/' && (v.size() == 1 || (v[1] != '/' && v[1] != '\\'));
  }
  return !rest.empty() && rest.front() != '/';
}

// Reads the first column of the first row; no row counts as 0.
std::int64_t CountWhere(db::Pool& db, std::string_view sql, std::initializer_list<db::Value> params) {
  auto row = db.QueryRow(sql, params);
  return row ? row->Get<std::int64_t>(0) : 0;
}

}  // namespace

// ---- settings ----

bool Service::registrationEnabled() {
  requireDB();
  // The key column is quoted because KEY is a reserved word in MySQL. Should the setting occur
  // twice, the row with the lowest id decides.
  auto row = db_.QueryRow("SELECT value FROM system_settings WHERE `key` = ? ORDER BY id LIMIT 1",
                          {"platform.registration_enabled"});
  // Registration is open unless a stored setting says otherwise.
  if (!row) return true;
  return SettingValue::Scan(row->at(0)).Bool(true);
}

// ---- code sending ----

namespace {

// Issues a code and hands it to `deliver`. A delivery refused for the request keeps the code and
// its cooldown (the caller waits it out); one answered 503 (the database, Redis, the mail server or
// the SMS service cannot be reached or failed) takes them back: the caller is told to try again
// later, so that request leaves nothing behind that would refuse the retry.
template <class Deliver>
std::int64_t IssueAndDeliver(Service& s, std::string_view purpose, const std::string& target, Deliver&& deliver) {
  // Issued before anything is sent, so if this throws no message goes out and there is nothing to
  // take back.
  std::string code = issueCode(s.Redis(), purpose, target);
  try {
    deliver(code);
  } catch (const std::exception& e) {
    // Null for an exception that is not an HTTPError, which is why the status is read only behind
    // the pointer test.
    const auto* reply = dynamic_cast<const HTTPError*>(&e);
    if (db::IsUnreachable(e) || redis::IsUnreachable(e) || (reply && reply->Status == 503)) {
      withdrawCode(s.Redis(), purpose, target, code);
    }
    // A bare throw passes on the original exception with its type and status, whether or not the
    // code was withdrawn.
    throw;
  }
  return kCooldownSeconds;
}

// The same address serves as the key of the code and as the recipient, so the code proves control
// of exactly the address it is later matched with.
std::int64_t SendCodeMail(Service& s, const CodeMail& mail, const std::string& email) {
  return IssueAndDeliver(s, mail.purpose, email, [&](const std::string& code) {
    sendEmail(s.DB(), s.Config(), s.Plugins().get(), email, mail.subject, verificationEmailBody(mail.action, code),
              s.Logger().get());
  });
}

// Takes two purposes: the first keys the stored code, such as "sms_register", the other is handed
// to the SMS service, such as "register".
std::int64_t SendCodeSMS(Service& s, std::string_view purpose, const std::string& phone, std::string_view smsPurpose) {
  return IssueAndDeliver(s, purpose, phone,
                         [&](const std::string& code) { s.SMS()->SendVerificationCode(phone, code, smsPurpose); });
}

}  // namespace

std::int64_t Service::SendRegisterCode(std::string_view email, const std::optional<GeetestPayload>& captcha) {
  requireDB();
  // The canonical form is used for the look-up, the code and the delivery. Register derives it
  // again from its own input, so differences in typing that canonicalEmail removes do not lose the
  // code.
  const std::optional<std::string> canonical = canonicalEmail(email);
  if (!canonical) throw HTTPError(400, kBadEmail);
  const std::string& address = *canonical;
  // Nothing is returned to test here: a refused captcha leaves as an exception. Standing before
  // the look-up, it also keeps the answer about a registered address from being given without a
  // captcha.
  verifyCaptcha(cfg_, logger_.get(), captcha);
  if (!registrationEnabled()) throw ErrRegistrationClosed();
  // An early answer that spares the user a useless code. The address may still be taken before
  // registration, and there the duplicate-key error of the insert decides.
  if (CountWhere(db_, "SELECT COUNT(*) FROM users WHERE email = ?", {address}) > 0) {
    throw HTTPError(400, "该邮箱已被注册");
  }
  return SendCodeMail(*this, kRegisterMail, address);
}

// Does not ask for the registration switch, so existing users can still get a login code while
// registration is closed.
std::int64_t Service::SendLoginCode(std::string_view email, const std::optional<GeetestPayload>& captcha) {
  requireDB();
  const std::optional<std::string> address = canonicalEmail(email);
  if (!address) throw HTTPError(400, kBadEmail);
  verifyCaptcha(cfg_, logger_.get(), captcha);
  User user;
  try {
    user = findUserByEmail(*address);
  } catch (const NotFoundError&) {
    // Only a missing account becomes this reply; a database error passes through unchanged.
    throw HTTPError(400, "该邮箱尚未注册");
  }
  // Checked before a code is issued, so a banned account receives no message and starts no
  // cooldown.
  if (user.Status == "banned") throw HTTPError(403, kBanned);
  // The code goes to the address stored on the account, never to the text typed.
  return SendCodeMail(*this, kLoginMail, *user.Email);
}

// The SMS counterpart of SendRegisterCode, with the same order of checks. The purpose
// "sms_register" has to match the one RegisterBySMS uses.
std::int64_t Service::SendRegisterSMSCode(std::string_view phone, const std::optional<GeetestPayload>& captcha) {
  requireDB();
  const std::optional<std::string> canonical = canonicalPhone(phone);
  if (!canonical) throw HTTPError(400, kBadPhone);
  const std::string& number = *canonical;
  verifyCaptcha(cfg_, logger_.get(), captcha);
  if (!registrationEnabled()) throw ErrRegistrationClosed();
  if (CountWhere(db_, "SELECT COUNT(*) FROM users WHERE phone = ?", {number}) > 0) {
    throw HTTPError(400, "该手机号已被注册");
  }
  return SendCodeSMS(*this, "sms_register", number, "register");
}

std::int64_t Service::SendLoginSMSCode(std::string_view phone, const std::optional<GeetestPayload>& captcha) {
  requireDB();
  const std::optional<std::string> number = canonicalPhone(phone);
  if (!number) throw HTTPError(400, kBadPhone);
  verifyCaptcha(cfg_, logger_.get(), captcha);
  User user;
  try {
    user = findUserByPhone(*number);
  } catch (const NotFoundError&) {
    throw HTTPError(400, "该手机号尚未注册");
  }
  if (user.Status == "banned") throw HTTPError(403, kBanned);
  // Sent to the number stored on the account, which was found by its phone and so has one.
  return SendCodeSMS(*this, "sms_login", *user.Phone, "login");
}

// ---- registration ----

LoginResponse Service::Register(std::string_view email, std::string_view username, std::string_view code,
                                const std::optional<std::string>& password,
                                const std::optional<GeetestPayload>& captcha,
                                const std::optional<std::string>& inviteCode) {
  requireDB();
  const std::optional<std::string> canonical = canonicalEmail(email);
  const std::optional<std::string> canonicalName = canonicalUsername(username);
  // The three inputs share one message, so the reply does not tell which of them was malformed.
  if (!canonical || !canonicalName || !validateCode(code)) throw HTTPError(400, kBadInput);
  const std::string& address = *canonical;
  const std::string& name = *canonicalName;
  // An absent password is accepted, but one that is sent has to satisfy the rules, so an empty
  // string is refused and not read as absent.
  if (password) CheckNewPassword(*password);
  verifyCaptcha(cfg_, logger_.get(), captcha);
  if (!registrationEnabled()) throw ErrRegistrationClosed();
  // Only compares. It stands before createUserWithTokens, so a wrong code costs neither a password
  // hash nor a transaction.
  if (!codeMatches(redis_, "email_register", address, code)) throw HTTPError(400, kBadCode);
  // The code is used up inside the transaction: a registration that fails keeps it.
  return createUserWithTokens(name, address, std::nullopt, password, true, false, inviteCode,
                              [&](db::Conn&, const User&) { consumeCode(redis_, "email_register", address, code); });
}

LoginResponse Service::RegisterBySMS(std::string_view phone, std::string_view username, std::string_view code,
                                     const std::optional<std::string>& password,
                                     const std::optional<GeetestPayload>& captcha,
                                     const std::optional<std::string>& inviteCode) {
  requireDB();
  const std::optional<std::string> canonical = canonicalPhone(phone);
  const std::optional<std::string> canonicalName = canonicalUsername(username);
  if (!canonical || !canonicalName || !validateCode(code)) throw HTTPError(400, kBadInput);
  const std::string& number = *canonical;
  const std::string& name = *canonicalName;
  if (password) CheckNewPassword(*password);
  verifyCaptcha(cfg_, logger_.get(), captcha);
  if (!registrationEnabled()) throw ErrRegistrationClosed();
  if (!codeMatches(redis_, "sms_register", number, code)) throw HTTPError(400, kBadCode);
  // The flags mark the email as unverified and the phone as verified: the code has proved the
  // number, and no email is stored.
  return createUserWithTokens(name, std::nullopt, number, password, false, true, inviteCode,
                              [&](db::Conn&, const User&) { consumeCode(redis_, "sms_register", number, code); });
}

// Stores the new user, binds the invite code and runs beforeCommit in one transaction, then
// creates the tokens and sends the welcome mail after the commit. An exception from beforeCommit
// skips the commit.
LoginResponse Service::createUserWithTokens(std::string_view username, const std::optional<std::string>& email,
                                            const std::optional<std::string>& phone,
                                            const std::optional<std::string>& password, bool emailVerified,
                                            bool phoneVerified, const std::optional<std::string>& inviteCode,
                                            const std::function<void(db::Conn&, const User&)>& beforeCommit) {
  requireDB();
  User user;
  // At this level an empty password means none and leaves the hash null. The rules are applied
  // again so that they hold for a caller that has not checked them.
  if (password && !password->empty()) {
    CheckNewPassword(*password);
    user.HashedPassword = auth::HashPassword(*password);
  }
  // Read once, so created_at and updated_at of a new row are equal.
  const Time now = NowMillis();
  user.Username = std::string(username);
  user.Email = email;
  user.Phone = phone;
  user.IDCardVerified = "unverified";
  user.Role = "user";
  user.Status = "active";
  user.IsEmailVerified = emailVerified;
  user.IsPhoneVerified = phoneVerified;
  user.CreatedAt = now;
  user.UpdatedAt = now;

  // Begun after the password is hashed: bcrypt is slow on purpose and would otherwise keep the
  // transaction open.
  db::Tx tx = db_.Begin();
  try {
    // The eleven placeholders are filled by position from the list at the end, so a column that is
    // added or moved needs the same change in the names, the VALUES and, if it is bound, the list.
    auto res = tx.Exec(
        "INSERT INTO users (email, username, hashed_password, phone, id_card_no, id_card_no_hash, real_name, "
        "id_card_verified, id_card_verified_at, id_card_front_image, id_card_back_image, id_card_face_image, "
        "id_card_verify_remark, role, status, is_email_verified, is_phone_verified, avatar, nickname, balance, "
        "last_login_at, full_refund_quota_extra, full_refund_quota_reset_at, invite_code_change_count, "
        "invite_code_change_extra, invite_code, bound_agent_id, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, NULL, NULL, NULL, ?, NULL, NULL, NULL, NULL, NULL, ?, ?, ?, ?, NULL, NULL, 0, NULL, 0, "
        "NULL, 0, 0, NULL, NULL, ?, ?)",
        {user.Email, user.Username, user.HashedPassword, user.Phone, user.IDCardVerified, user.Role, user.Status,
         user.IsEmailVerified, user.IsPhoneVerified, now, now});
    // The generated id is needed from here on by the invite binding, the tokens and the reply.
    user.ID = res.last_insert_id;
  } catch (const db::Error& e) {
    // Reached when another registration took the email, phone or username after the earlier
    // checks; the username is not looked up beforehand in either registration.
    if (e.IsDuplicateKey()) throw HTTPError(400, kAccountTaken);
    throw;
  }
  // Works on the transaction's connection, so what it writes there is committed together with the
  // user row.
  bindInviteCode(tx.conn(), user, inviteCode, logger_.get());
  // Redis is not part of the database transaction, so the code is used up only after the insert
  // and the invite binding, either of which can end the registration.
  if (beforeCommit) beforeCommit(tx.conn(), user);
  tx.Commit();

  LoginResponse out;
  // Created after the commit, so tokens are not handed out for an account that was never stored.
  out.Tokens = createTokens(user);
  out.User = UserResponseFor(user);

  // Skipped for registrations by phone, which have no email. The account already exists by now, so
  // a failed mail is only logged and the login reply still goes out.
  if (user.Email && !trimSpace(*user.Email).empty()) {
    const bool passwordSet = password && !trimSpace(*password).empty();
    try {
      sendWelcomeEmail(db_, cfg_, plugins_.get(), user.Email, user.Username, passwordSet, logger_.get());
    } catch (const std::exception& e) {
      if (logger_) {
        logger_->Warn("welcome email skipped", {{"user_id", user.ID}, {"email", *user.Email}, {"error", e.what()}});
      }
    }
  }
  return out;
}

// ---- profile and password ----

User Service::UpdateMe(const User& caller, const std::optional<std::string>& nickname,
                       const std::optional<std::string>& avatar) {
  requireDB();
  // Counts characters, not bytes: 128 Chinese characters take 384 bytes in UTF-8 and still fit.
  if (nickname && text::utf8Length(*nickname) > kMaxNickname) {
    throw HTTPError(400, "昵称不能超过 " + std::to_string(kMaxNickname) + " 个字符");
  }
  if (avatar && (text::utf8Length(*avatar) > kMaxAvatar || !ValidAvatar(*avatar))) {
    throw HTTPError(400, "头像地址不正确");
  }
  // With nothing to change the caller is returned as it is, and updated_at does not move.
  if (!nickname && !avatar) return caller;

  // Each optional piece ends in a comma and updated_at always closes the list, so the statement is
  // valid for any combination. A nickname alone gives "SET nickname = ?, updated_at = ? WHERE id =
  // ?" with three values, which must be added in the order of their placeholders.
  std::string sql = "UPDATE users SET ";
  std::vector<db::Value> params;
  if (nickname) {
    sql += "nickname = ?, ";
    params.emplace_back(*nickname);
  }
  if (avatar) {
    sql += "avatar = ?, ";
    params.emplace_back(*avatar);
  }
  sql += "updated_at = ? WHERE id = ?";
  params.emplace_back(NowMillis());
  params.emplace_back(caller.ID);
  db_.Exec(sql, params);
  return findUserByID(caller.ID);
}

User Service::ChangePassword(const User& caller, const std::optional<std::string>& oldPassword,
                             std::string_view newPassword) {
  requireDB();
  // The new password is checked first, so an unusable one is refused before the old one is
  // verified.
  CheckNewPassword(newPassword);
  // An account created without a password sets its first one without an old one.
  if (caller.HashedPassword) {
    // A missing old password gets its own message instead of being reported as wrong.
    if (!oldPassword || oldPassword->empty()) throw HTTPError(400, "请输入当前密码");
    if (!auth::VerifyPassword(*oldPassword, *caller.HashedPassword)) throw HTTPError(400, "当前密码不正确");
  }
  std::string hash = auth::HashPassword(newPassword);
  // Comes after hashing, so a failure there leaves the sessions alone, and before the update, so
  // the new password is not stored if the revocation throws.
  RevokeAllRefresh(caller.ID);
  db_.Exec("UPDATE users SET hashed_password = ?, updated_at = ? WHERE id = ?", {hash, NowMillis(), caller.ID});
  return findUserByID(caller.ID);
}

// ---- contact binding ----

std::int64_t Service::SendBindEmailCode(const User& caller, std::string_view email) {
  requireDB();
  const std::optional<std::string> canonical = canonicalEmail(email);
  if (!canonical) throw HTTPError(400, kBadEmail);
  const std::string& address = *canonical;
  // Compared in canonical form, so retyping the current address in another accepted spelling is
  // refused as well, without a query.
  if (caller.Email && *caller.Email == address) throw HTTPError(400, "新邮箱与当前邮箱相同");
  // The caller's own row is left out, so only an address held by another account counts.
  if (CountWhere(db_, "SELECT COUNT(*) FROM users WHERE email = ? AND id <> ?", {address, caller.ID}) > 0) {
    throw HTTPError(400, kEmailHeldByOther);
  }
  return SendCodeMail(*this, kBindMail, address);
}

std::int64_t Service::SendBindSMSCode(const User& caller, std::string_view phone) {
  requireDB();
  const std::optional<std::string> canonical = canonicalPhone(phone);
  if (!canonical) throw HTTPError(400, kBadPhone);
  const std::string& number = *canonical;
  if (caller.Phone && *caller.Phone == number) throw HTTPError(400, "新手机号与当前手机号相同");
  if (CountWhere(db_, "SELECT COUNT(*) FROM users WHERE phone = ? AND id <> ?", {number, caller.ID}) > 0) {
    throw HTTPError(400, kPhoneHeldByOther);
  }
  // "sms_bind" is the purpose BindPhone matches against; the login and registration codes are
  // issued under other purposes.
  return SendCodeSMS(*this, "sms_bind", number, "bind");
}

User Service::BindEmail(const User& caller, std::string_view email, std::string_view code) {
  requireDB();
  const std::optional<std::string> canonical = canonicalEmail(email);
  if (!canonical || !validateCode(code)) throw HTTPError(400, kBadInput);
  const std::string& address = *canonical;
  // Matched for the new address, so a code sent to one address cannot bind another.
  if (!codeMatches(redis_, "email_bind", address, code)) throw HTTPError(400, kBadCode);
  try {
    // The code is used up last, inside the transaction: a binding that fails keeps it.
    db::Handle(db_).Transaction([&](db::Handle tx) {
      // Address and verified flag change in one statement: the code has just proved this address,
      // and the flag must not describe a different one.
      tx.Exec("UPDATE users SET email = ?, is_email_verified = 1, updated_at = ? WHERE id = ?",
              {address, NowMillis(), caller.ID});
      consumeCode(redis_, "email_bind", address, code);
    });
  } catch (const db::Error& e) {
    // Taken by another account since the code was sent.
    if (e.IsDuplicateKey()) throw HTTPError(400, kEmailHeldByOther);
    throw;
  }
  // Reread after the transaction, because the caller object still holds the previous address.
  return findUserByID(caller.ID);
}

User Service::BindPhone(const User& caller, std::string_view phone, std::string_view code) {
  requireDB();
  const std::optional<std::string> canonical = canonicalPhone(phone);
  if (!canonical || !validateCode(code)) throw HTTPError(400, kBadInput);
  const std::string& number = *canonical;
  if (!codeMatches(redis_, "sms_bind", number, code)) throw HTTPError(400, kBadCode);
  try {
    // The code is used up last, inside the transaction: a binding that fails keeps it.
    db::Handle(db_).Transaction([&](db::Handle tx) {
      // As in BindEmail, the number and its verified flag are written together, before the code is
      // used up.
      tx.Exec("UPDATE users SET phone = ?, is_phone_verified = 1, updated_at = ? WHERE id = ?",
              {number, NowMillis(), caller.ID});
      consumeCode(redis_, "sms_bind", number, code);
    });
  } catch (const db::Error& e) {
    // The number was free when the code was sent but has since gone to another account; other
    // database errors are passed on.
    if (e.IsDuplicateKey()) throw HTTPError(400, kPhoneHeldByOther);
    throw;
  }
  return findUserByID(caller.ID);
}

}  // namespace orv::identity
