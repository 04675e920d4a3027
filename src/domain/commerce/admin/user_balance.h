#pragma once
// Administrators' changes of one user's money and allowances: the balance adjustment, the
// full-refund and invite-code quotas (each change logged with its reason) and the real-name
// verification quota. Each is one transaction that locks the user row first (404 "user not found"
// before any write; 403 "Insufficient permissions" for an administrator's account unless the
// caller is a super administrator) and answers the user's detail document, read inside that
// transaction so that a database failure after the commit cannot turn the done change into an
// error.

#include <cstdint>
#include <string_view>

#include "domain/commerce/admin/user_admin.h"
#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// Adds `delta` cents (not 0) to the balance, never below 0, with one "admin_adjust" balance log.
Json AdminAdjustBalance(const Service& s, const AdminCaller& caller, std::int64_t userID, std::int64_t delta,
                        std::string_view remark);
// One quota action word ("refund_add", "refund_reduce", "refund_reset", "invite_add", "invite_reset",
// "verification_add", "verification_reduce") with its payload ("count", "reason"/"remark", "operator_id").
// A count is a whole number from -1,000,000 to 1,000,000 (0 or below counts as one), and an
// addition that would take the quota past 1,000,000 is refused: 400 "invalid value for count: …".
Json AdminUserQuotaAction(const Service& s, const AdminCaller& caller, std::int64_t userID, std::string_view action,
                          const Json& payload);
// mode "add", "reduce" or "reset"; HTTPError 400 "reason is required" for an empty reason.
Json adjustRefundQuota(const Service& s, const AdminCaller& caller, std::int64_t userID, std::int64_t count,
                       std::string_view mode, std::int64_t operatorID, std::string_view reason);
// mode "add" or "reset".
Json adjustInviteCodeQuota(const Service& s, const AdminCaller& caller, std::int64_t userID, std::int64_t count,
                           std::string_view mode, std::int64_t operatorID, std::string_view reason);
// A positive delta grants paid verifications (left and bought); a negative one takes left ones away, not below 0.
Json adjustVerificationQuota(const Service& s, const AdminCaller& caller, std::int64_t userID, std::int64_t delta);
// Free use back to 0 on the user's quota row (none is created).
Json AdminResetFreeVerifications(const Service& s, const AdminCaller& caller, std::int64_t userID);

}  // namespace orv::commerce
