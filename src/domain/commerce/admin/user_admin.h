#pragma once
// The administrators' operations on user accounts: the user list, the profile update (role,
// status, contact and real-name data, member level, reseller tier), the reseller tier itself and
// the password reset.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// The body of the profile update. A field is set when its key carried a non-null value;
// `present` holds every top-level key of the body, null values included.
struct AdminUserUpdateRequest {
  std::optional<std::string> Role;
  std::optional<std::string> Status;
  std::optional<std::string> Nickname;
  std::optional<std::string> Phone;
  std::optional<std::string> Email;
  std::optional<std::string> Avatar;
  std::optional<std::string> RealName;
  std::optional<std::string> IDCardNo;
  std::optional<std::string> IDCardVerified;
  std::optional<std::int64_t> MemberLevelID;
  std::optional<bool> MemberLevelLocked;
  std::optional<std::string> AgentTier;
  std::optional<bool> IsEmailVerified;
  std::optional<bool> IsPhoneVerified;
  std::set<std::string, std::less<>> present;

  bool has(std::string_view key) const { return present.contains(key); }
};

// The request from a JSON object (null counts as {}); HTTPError 400 "请求参数不正确" for another
// JSON value or a field of the wrong kind.
AdminUserUpdateRequest decodeAdminUserUpdate(const Json& body);

// {"items", "total", "limit", "offset"} of admin user views, newest account first.
Json AdminListUsers(const Service& s, const AdminListQuery& q);
// Applies the update in one transaction (the user row locked first) and answers the user's detail
// document. A request that writes anything to an administrator's account is refused with 403
// "Insufficient permissions" unless the caller is a super administrator (mayAdministerAccount);
// one that writes nothing ({} or a null role) answers the document.
Json AdminUpdateUser(const Service& s, const AdminCaller& caller, std::int64_t userID,
                     const AdminUserUpdateRequest& req);
// Gives the user the enabled tier `code` (an active reseller record) or, for an empty code, ends
// the record. Joins the caller's transaction.
void adminSetUserAgentTier(const Service& s, std::int64_t adminID, std::int64_t userID, std::string_view code);
// Sets the password (trimmed; a generated one of 14 characters when blank) and ends every refresh
// session of the user: {"id", "password", "refresh_revoked"}. An administrator's password only by
// a super administrator (403).
Json AdminResetUserPassword(const Service& s, const AdminCaller& caller, std::int64_t userID,
                            std::string_view password);

}  // namespace orv::commerce
