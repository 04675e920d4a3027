#include "domain/identity/models.h"

#include <ctime>
#include <stdexcept>

#include "domain/identity/pii.h"
#include "domain/identity/validation.h"
#include "settings/switch_value.h"

namespace orv::identity {
namespace {

Json OptText(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

const std::string_view kUserColumns =
    "id, email, username, hashed_password, phone, id_card_no, id_card_no_hash, real_name, id_card_verified, "
    "id_card_verified_at, id_card_front_image, id_card_back_image, id_card_face_image, id_card_verify_remark, "
    "role, status, is_email_verified, is_phone_verified, avatar, nickname, balance, last_login_at, "
    "full_refund_quota_extra, full_refund_quota_reset_at, invite_code_change_count, invite_code_change_extra, "
    "invite_code, bound_agent_id, created_at, updated_at";

User UserFromRow(const db::Row& row) {
  User u;
  u.ID = row.Get<std::int64_t>("id");
  u.Email = row.GetOpt<std::string>("email");
  u.Username = row.Get<std::string>("username");
  u.HashedPassword = row.GetOpt<std::string>("hashed_password");
  u.Phone = row.GetOpt<std::string>("phone");
  u.IDCardNo = row.GetOpt<std::string>("id_card_no");
  u.IDCardNoHash = row.GetOpt<std::string>("id_card_no_hash");
  u.RealName = row.GetOpt<std::string>("real_name");
  u.IDCardVerified = row.Get<std::string>("id_card_verified");
  u.IDCardVerifiedAt = row.GetOpt<Time>("id_card_verified_at");
  u.IDCardFrontImage = row.GetOpt<std::string>("id_card_front_image");
  u.IDCardBackImage = row.GetOpt<std::string>("id_card_back_image");
  u.IDCardFaceImage = row.GetOpt<std::string>("id_card_face_image");
  u.IDCardVerifyRemark = row.GetOpt<std::string>("id_card_verify_remark");
  u.Role = row.Get<std::string>("role");
  u.Status = row.Get<std::string>("status");
  u.IsEmailVerified = row.Get<bool>("is_email_verified");
  u.IsPhoneVerified = row.Get<bool>("is_phone_verified");
  u.Avatar = row.GetOpt<std::string>("avatar");
  u.Nickname = row.GetOpt<std::string>("nickname");
  u.Balance = row.Get<std::int64_t>("balance");
  u.LastLoginAt = row.GetOpt<Time>("last_login_at");
  u.FullRefundQuotaExtra = row.Get<std::int64_t>("full_refund_quota_extra");
  u.FullRefundQuotaResetAt = row.GetOpt<Time>("full_refund_quota_reset_at");
  u.InviteCodeChangeCount = row.Get<std::int64_t>("invite_code_change_count");
  u.InviteCodeChangeExtra = row.Get<std::int64_t>("invite_code_change_extra");
  u.InviteCode = row.GetOpt<std::string>("invite_code");
  u.BoundAgentID = row.GetOpt<std::int64_t>("bound_agent_id");
  u.CreatedAt = row.Get<Time>("created_at");
  u.UpdatedAt = row.Get<Time>("updated_at");
  return u;
}

Json UserJSON(const User& u) {
  Json j;
  j["id"] = u.ID;
  j["email"] = OptText(u.Email);
  j["username"] = u.Username;
  j["phone"] = OptText(u.Phone);
  j["id_card_verified"] = u.IDCardVerified;
  if (u.IDCardVerifiedAt) j["id_card_verified_at"] = FormatTime(*u.IDCardVerifiedAt);
  j["role"] = u.Role;
  j["status"] = u.Status;
  j["is_email_verified"] = u.IsEmailVerified;
  j["is_phone_verified"] = u.IsPhoneVerified;
  j["avatar"] = OptText(u.Avatar);
  j["nickname"] = OptText(u.Nickname);
  j["balance"] = u.Balance;
  if (u.LastLoginAt) j["last_login_at"] = FormatTime(*u.LastLoginAt);
  j["created_at"] = FormatTime(u.CreatedAt);
  j["updated_at"] = FormatTime(u.UpdatedAt);
  return j;
}

Json UserResponse::ToJSON() const {
  Json j;
  j["id"] = ID;
  j["email"] = OptText(Email);
  j["username"] = Username;
  j["phone"] = OptText(Phone);
  j["avatar"] = OptText(Avatar);
  j["nickname"] = OptText(Nickname);
  j["real_name"] = OptText(RealName);
  j["id_card_verified"] = IDCardVerified;
  j["role"] = Role;
  j["status"] = Status;
  j["is_email_verified"] = IsEmailVerified;
  j["has_password"] = HasPassword;
  j["balance"] = Balance;
  j["created_at"] = FormatTime(CreatedAt);
  return j;
}

UserResponse NewUserResponse(std::string_view secret, const User& u) {
  UserResponse r;
  r.ID = u.ID;
  r.Email = u.Email;
  r.Username = u.Username;
  r.Phone = u.Phone;
  r.Avatar = u.Avatar;
  r.Nickname = u.Nickname;
  r.RealName = MaskName(DecryptOptional(u.RealName, secret));
  r.IDCardVerified = u.IDCardVerified;
  r.Role = u.Role;
  r.Status = u.Status;
  r.IsEmailVerified = u.IsEmailVerified;
  r.HasPassword = u.HashedPassword.has_value();
  r.Balance = u.Balance;
  r.CreatedAt = u.CreatedAt;
  return r;
}

SettingValue SettingValue::Scan(const db::Value& source) {
  switch (source.kind()) {
    case db::Value::Kind::Null:
      return SettingValue();
    case db::Value::Kind::String:
      return SettingValue(std::get<std::string>(source.storage()));
    case db::Value::Kind::Int: throw std::invalid_argument("unsupported setting value type int64");
    case db::Value::Kind::Uint: throw std::invalid_argument("unsupported setting value type uint64");
    case db::Value::Kind::Double: throw std::invalid_argument("unsupported setting value type float64");
    case db::Value::Kind::Bool: throw std::invalid_argument("unsupported setting value type bool");
    case db::Value::Kind::Time: throw std::invalid_argument("unsupported setting value type time.Time");
  }
  throw std::invalid_argument("unsupported setting value type");
}

db::Value SettingValue::Value() const {
  if (raw_.empty()) return db::Value();
  return db::Value(raw_);
}

bool mayAdministerAccount(std::string_view callerRole, std::string_view targetRole) {
  if (callerRole == "super_admin") return true;
  return targetRole != "admin" && targetRole != "super_admin";
}

bool truthyString(std::string_view value, bool default_value) { return settings::switchWord(value, default_value); }

bool SettingValue::Bool(bool default_value) const { return settings::switchOn(raw_, default_value); }

std::string FormatTime(Time t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

}  // namespace orv::identity
