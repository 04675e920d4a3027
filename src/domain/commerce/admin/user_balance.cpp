#include "domain/commerce/admin/user_balance.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "db/record.h"
#include "domain/commerce/admin_frame/staff_values.h"
#include "domain/commerce/admin/user_detail.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/balance_ledger.h"
#include "domain/commerce/core/commit_markers.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "domain/identity/models.h"

namespace orv::commerce {

namespace {

constexpr char kUserNotFound[] = "user not found";
constexpr char kReasonRequired[] = "reason is required";

void requireAuthority(const AdminCaller& caller, std::string_view targetRole) {
  if (!identity::mayAdministerAccount(caller.Role, targetRole)) throw HTTPError(403, "Insufficient permissions");
}

// The user's row under a lock for the rest of the transaction; 404 when there is none, 403 when
// the caller may not change this account.
db::Row lockUser(const db::Handle& tx, const AdminCaller& caller, std::int64_t userID, std::string_view columns) {
  auto row = tx.QueryRow("SELECT role, " + std::string(columns) + " FROM users WHERE id = ? FOR UPDATE", {userID});
  if (!row) throw HTTPError(404, kUserNotFound);
  requireAuthority(caller, row->Get<std::string>(0));
  return *row;
}

db::Value operatorOrNull(std::int64_t operatorID) { return operatorID > 0 ? db::Value(operatorID) : db::Value(); }

std::string adminRefNo() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return "ADMIN" + std::to_string(ns.count());
}

// The most one quota grant may add, and the most a quota may hold: far beyond any allowance a
// shop gives, far within the BIGINT columns and the limits summed from them (base + extra), so
// no grant or sum wraps into a negative limit.
constexpr std::int64_t kMaxQuotaCount = 1000000;

// 400 when adding `n` to `held` would take the quota past kMaxQuotaCount; nothing is written.
void requireQuotaRoom(std::int64_t held, std::int64_t n) {
  if (held > kMaxQuotaCount - n) {
    refuseStaffValue("count", "the quota would pass " + std::to_string(kMaxQuotaCount) + " (it holds " +
                                  std::to_string(held) + ")");
  }
}

// The count of a logged quota change: `kept` for the log (negatives as 0), `n` to apply (at least 1).
struct QuotaCount {
  std::int64_t kept = 0, n = 1;
};
QuotaCount quotaCount(const Service& s, std::int64_t count, std::string_view reason) {
  if (reason.empty()) throw HTTPError(400, kReasonRequired);
  s.requireDB();
  const std::int64_t kept = std::max<std::int64_t>(count, 0);
  return {kept, std::max<std::int64_t>(kept, 1)};
}

// The reply of a change, read inside its transaction: once the commit is through, nothing is left
// to fail, so a done change is never answered as failed.
Json committedUserDetail(const Service& s, const db::Handle& tx, std::int64_t userID, const AdminCaller& caller) {
  return AdminGetUser(s.withDB(tx), userID, caller.Role);
}

}  // namespace

Json AdminAdjustBalance(const Service& s, const AdminCaller& caller, std::int64_t userID, std::int64_t delta,
                        std::string_view remark) {
  if (delta == 0) throw HTTPError(400, "delta must not be zero");
  s.requireDB();
  const std::string refNo = adminRefNo();
  // A deadlock victim runs once more from the start: the server rolled all of it back.
  return retryOnDeadlock(s.db, [&] {
    return s.db.Transaction(balanceLogMarker(refNo), [&](db::Handle tx) {
      std::optional<UserAccount> user = findUserForUpdate(tx, userID);
      if (!user) throw HTTPError(404, kUserNotFound);
      requireAuthority(caller, user->Role);
      const std::optional<std::int64_t> after = balanceAfter(*user, delta);
      if (!after) throw HTTPError(400, "请求参数不正确");
      if (*after < 0) throw HTTPError(400, "balance cannot be negative");
      creditBalance(tx, *user, delta, {"admin_adjust", refNo, std::string(remark), "admin adjustment", caller.ID});
      return committedUserDetail(s, tx, userID, caller);
    });
  });
}

Json adjustRefundQuota(const Service& s, const AdminCaller& caller, std::int64_t userID, std::int64_t count,
                       std::string_view mode, std::int64_t operatorID, std::string_view reason) {
  const QuotaCount c = quotaCount(s, count, reason);
  const std::int64_t kept = c.kept, n = c.n;
  db::CommitMarker marker;
  return s.db.Transaction(marker, [&](db::Handle tx) {
    const db::Row row = lockUser(tx, caller, userID, "full_refund_quota_extra, full_refund_quota_reset_at");
    const std::int64_t before = std::max<std::int64_t>(row.Get<std::int64_t>(1), 0);
    const auto beforeReset = row.GetOpt<db::Time>(2);
    const db::Time now = db::Now();
    std::int64_t after = before;
    std::optional<db::Time> afterReset = beforeReset;
    if (mode == "add") {
      requireQuotaRoom(before, n);
      after = before + n;
    } else if (mode == "reduce") after = std::max<std::int64_t>(before - n, 0);
    else afterReset = now;
    tx.Exec("UPDATE users SET full_refund_quota_extra = ?, full_refund_quota_reset_at = ?, updated_at = ? WHERE id = ?",
            {after, afterReset, now, userID});
    marker = insertedRowMarker("user_refund_quota_logs", tx.Exec(
        "INSERT INTO user_refund_quota_logs (user_id, action, count, before_extra, after_extra, before_reset_at, "
        "after_reset_at, reason, operator_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {userID, std::string(mode), mode == "reset" ? 0 : kept, before, after, beforeReset, afterReset,
         std::string(reason), operatorOrNull(operatorID), now, now}).last_insert_id);
    return committedUserDetail(s, tx, userID, caller);
  });
}

Json adjustInviteCodeQuota(const Service& s, const AdminCaller& caller, std::int64_t userID, std::int64_t count,
                           std::string_view mode, std::int64_t operatorID, std::string_view reason) {
  const QuotaCount c = quotaCount(s, count, reason);
  const std::int64_t kept = c.kept, n = c.n;
  db::CommitMarker marker;
  return s.db.Transaction(marker, [&](db::Handle tx) {
    const db::Row row = lockUser(tx, caller, userID, "invite_code_change_count, invite_code_change_extra");
    const std::int64_t beforeUsed = row.Get<std::int64_t>(1);
    const std::int64_t beforeExtra = std::max<std::int64_t>(row.Get<std::int64_t>(2), 0);
    std::int64_t used = beforeUsed, extra = beforeExtra;
    if (mode == "add") {
      requireQuotaRoom(beforeExtra, n);
      extra = beforeExtra + n;
    } else {
      used = 0;
    }
    const db::Time now = db::Now();
    tx.Exec("UPDATE users SET invite_code_change_count = ?, invite_code_change_extra = ?, updated_at = ? WHERE id = ?",
            {used, extra, now, userID});
    marker = insertedRowMarker("user_invite_code_logs", tx.Exec(
        "INSERT INTO user_invite_code_logs (user_id, action, count, before_used, after_used, before_extra, "
        "after_extra, reason, operator_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {userID, std::string(mode), mode == "reset" ? 0 : kept, beforeUsed, used, beforeExtra, extra,
         std::string(reason), operatorOrNull(operatorID), now, now}).last_insert_id);
    return committedUserDetail(s, tx, userID, caller);
  });
}

Json adjustVerificationQuota(const Service& s, const AdminCaller& caller, std::int64_t userID, std::int64_t delta) {
  s.requireDB();
  return s.db.Transaction([&](db::Handle tx) {
    // Lock order user -> quota row, as the purchase takes them.
    lockUser(tx, caller, userID, "id");
    const db::Time now = db::Now();
    tx.Exec(
        "INSERT INTO user_verification_quotas (user_id, free_used, paid_remaining, paid_purchased, paid_used, "
        "created_at, updated_at) VALUES (?, 0, 0, 0, 0, ?, ?) ON DUPLICATE KEY UPDATE id = id",
        {userID, now, now});
    auto held = tx.QueryRow("SELECT paid_remaining, paid_purchased FROM user_verification_quotas WHERE user_id = ? FOR UPDATE",
                            {userID});
    if (held && delta > 0) {
      requireQuotaRoom(std::max(held->Get<std::int64_t>(0), held->Get<std::int64_t>(1)), delta);
    }
    if (delta < 0) {
      const std::int64_t take = delta == INT64_MIN ? INT64_MAX : -delta;
      tx.Exec("UPDATE user_verification_quotas SET paid_remaining = GREATEST(paid_remaining - ?, 0), updated_at = ? "
              "WHERE user_id = ?",
              {take, now, userID});
    } else {
      tx.Exec("UPDATE user_verification_quotas SET paid_remaining = paid_remaining + ?, "
              "paid_purchased = paid_purchased + ?, updated_at = ? WHERE user_id = ?",
              {delta, delta, now, userID});
    }
    return committedUserDetail(s, tx, userID, caller);
  });
}

Json AdminResetFreeVerifications(const Service& s, const AdminCaller& caller, std::int64_t userID) {
  s.requireDB();
  // A missing user writes nothing and is answered 404 by the detail below.
  if (auto target = s.db.QueryRow("SELECT role FROM users WHERE id = ?", {userID})) {
    requireAuthority(caller, target->Get<std::string>(0));
  }
  s.db.Exec("UPDATE user_verification_quotas SET free_used = 0, updated_at = ? WHERE user_id = ?", {db::Now(), userID});
  return AdminGetUser(s, userID, caller.Role);
}

Json AdminUserQuotaAction(const Service& s, const AdminCaller& caller, std::int64_t userID, std::string_view action,
                          const Json& payload) {
  auto field = [&](const char* key) { return payload.is_object() && payload.contains(key) ? payload[key] : Json(); };
  // A count typed as text or a fraction is refused naming it, and so is one past what a quota
  // holds; without one it is one.
  const std::int64_t count = staffWholeNumber(payload, "count", IntRange{-kMaxQuotaCount, kMaxQuotaCount}).value_or(1);
  const std::int64_t operatorID = int64FromAny(field("operator_id")).value_or(0);
  const std::string reason = requiredQuotaReason(payload);
  if (action == "refund_add") return adjustRefundQuota(s, caller, userID, count, "add", operatorID, reason);
  if (action == "refund_reduce") return adjustRefundQuota(s, caller, userID, count, "reduce", operatorID, reason);
  if (action == "refund_reset") return adjustRefundQuota(s, caller, userID, 0, "reset", operatorID, reason);
  if (action == "invite_add") return adjustInviteCodeQuota(s, caller, userID, count, "add", operatorID, reason);
  if (action == "invite_reset") return adjustInviteCodeQuota(s, caller, userID, 0, "reset", operatorID, reason);
  // A count of 0 or below means one on both routes, so a reduction never grants.
  const std::int64_t n = count <= 0 ? 1 : count;
  if (action == "verification_add") return adjustVerificationQuota(s, caller, userID, n);
  if (action == "verification_reduce") return adjustVerificationQuota(s, caller, userID, -n);
  return AdminGetUser(s, userID, caller.Role);
}

}  // namespace orv::commerce
