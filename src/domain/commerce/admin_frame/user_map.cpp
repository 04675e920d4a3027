#include "domain/commerce/admin_frame/user_map.h"

#include "db/record_json.h"

namespace orv::commerce {

namespace {

Json optionalText(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optionalTime(const std::optional<db::Time>& t) { return t ? Json(db::FormatRFC3339(*t)) : Json(nullptr); }

}  // namespace

Json adminUserMap(const UserAccount& u) {
  Json out = Json::object();
  out["id"] = u.ID;
  out["email"] = optionalText(u.Email);
  out["username"] = u.Username;
  out["phone"] = optionalText(u.Phone);
  out["balance"] = u.Balance;
  out["role"] = u.Role;
  out["status"] = u.Status;
  out["nickname"] = optionalText(u.Nickname);
  out["avatar"] = optionalText(u.Avatar);
  out["is_email_verified"] = u.IsEmailVerified;
  out["is_phone_verified"] = u.IsPhoneVerified;
  out["last_login_at"] = optionalTime(u.LastLoginAt);
  out["invite_code"] = optionalText(u.InviteCode);
  out["bound_agent_id"] = u.BoundAgentID ? Json(*u.BoundAgentID) : Json(nullptr);
  out["created_at"] = db::FormatRFC3339(u.CreatedAt);
  out["updated_at"] = db::FormatRFC3339(u.UpdatedAt);
  return out;
}

}  // namespace orv::commerce
