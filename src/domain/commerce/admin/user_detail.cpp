/*
 * Builds the JSON document an administrator sees for one user account: the account fields joined
 * with membership, quotas, invite codes, verification records, recent tickets and totals.
 * AdminGetUser loads the user row and hands it to adminUserDetail, which adds the sections one
 * after another through the helpers here. Queries run on the Service passed in, so one bound to an
 * open transaction, as the balance and quota changes pass it, shows that transaction's own writes.
 * The caller's role affects only how names and ID card numbers appear.
 */
#include "domain/commerce/admin/user_detail.h"

#include <algorithm>
#include <optional>
#include <string>

#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/admin_frame/user_map.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/settings_readers.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/membership/promotion.h"
#include "domain/commerce/orders/points_ledger.h"
#include "domain/commerce/orders/refund_policy.h"
#include "domain/identity/pii.h"
#include "domain/identity/service.h"

namespace orv::commerce {

namespace {

// Reported as base_limit and nothing more. The limit itself comes from inviteCodeChangeLimit, so
// changing this number alone alters the displayed base and not what is allowed.
constexpr std::int64_t kInviteCodeBaseLimit = 3;

// An absent value becomes an explicit null, so the key stays in the document.
Json optionalText(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optionalTime(const std::optional<db::Time>& t) { return t ? Json(db::FormatRFC3339(*t)) : Json(nullptr); }
Json optionalID(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// First column of the first row as an integer; no row and a NULL both give 0.
std::int64_t scalar(const Service& s, std::string_view sql, std::initializer_list<db::Value> params) {
  auto row = s.db.QueryRow(sql, params);
  return row && !row->IsNull(0) ? row->Get<std::int64_t>(0) : 0;
}

// How identity columns are shown to the caller: decrypted (blank or NULL gives null, text that
// does not decrypt is shown as stored) and, below super administrator, masked.
struct IdentityView {
  // Borrowed from the Service, so a view must not outlive it. decrypt dereferences it unchecked:
  // set it before any use.
  const identity::Service* identity = nullptr;
  bool full = false;

  std::optional<std::string> decrypt(const std::optional<std::string>& stored) const {
    if (!stored || TrimSpace(*stored).empty()) return std::nullopt;
    auto plain = identity->DecryptSensitiveOptional(stored);
    // Tested again after decryption, because stored text that is not blank can still decrypt to a
    // blank value.
    if (!plain || TrimSpace(*plain).empty()) return std::nullopt;
    return plain;
  }
  Json name(const std::optional<std::string>& stored) const {
    auto plain = decrypt(stored);
    // The mask is applied to the decrypted text; masking the stored form would show pieces of
    // ciphertext.
    return optionalText(full ? plain : identity::MaskName(plain));
  }
  Json idCard(const std::optional<std::string>& stored) const {
    auto plain = decrypt(stored);
    return optionalText(full ? plain : identity::MaskIDCard(plain));
  }
};

// Raw rows carry NULL as a JSON null; that or any other non-string gives nullopt, which the view
// shows as null.
std::optional<std::string> textOf(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// The quota the refunds weigh (fullRefundQuotaOf), with its parts.
Json refundQuota(const Service& s, const UserAccount& user) {
  // Read for display only: limit and used come from fullRefundQuotaOf and are not recomputed from
  // base and extra. With limit 3 and used 5, remaining is 0 and not -2; an unlimited quota has
  // null there.
  const std::int64_t base = settingInt(s, "refund.full_refund_limit", 3);
  const FullRefundQuota quota = fullRefundQuotaOf(s, user.ID);
  // A negative stored value shows as 0 here, while the top-level full_refund_quota_extra carries
  // the column unchanged.
  const std::int64_t extra = std::max<std::int64_t>(user.FullRefundQuotaExtra, 0);
  return Json{{"base_limit", base},
              {"extra", extra},
              {"limit", quota.limit},
              {"used", quota.used},
              {"remaining", quota.unlimited ? Json(nullptr) : Json(std::max<std::int64_t>(quota.limit - quota.used, 0))},
              {"unlimited", quota.unlimited},
              {"reset_at", optionalTime(user.FullRefundQuotaResetAt)}};
}

Json inviteCodeQuota(const UserAccount& user) {
  const std::int64_t limit = inviteCodeChangeLimit(user);
  // A negative count is read as 0, so it cannot raise remaining above the limit.
  const std::int64_t used = std::max<std::int64_t>(user.InviteCodeChangeCount, 0);
  return Json{{"current_code", optionalText(user.InviteCode)},
              {"base_limit", kInviteCodeBaseLimit},
              {"extra", std::max<std::int64_t>(user.InviteCodeChangeExtra, 0)},
              {"limit", limit},
              {"used", used},
              {"remaining", std::max<std::int64_t>(limit - used, 0)}};
}

// A user without a quota row keeps zero counters and still gets the free allowance. With a free
// quota of 1, free_used 1 and paid_remaining 2, free_remaining is 0, the total is 2 and can_submit
// is true.
Json verificationQuota(const Service& s, const UserAccount& user) {
  std::int64_t freeUsed = 0, paidRemaining = 0, paidPurchased = 0, paidUsed = 0;
  if (auto row = s.db.QueryRow(
          "SELECT free_used, paid_remaining, paid_purchased, paid_used FROM user_verification_quotas "
          "WHERE user_id = ? LIMIT 1",
          {user.ID})) {
    freeUsed = row->Get<std::int64_t>(0);
    paidRemaining = row->Get<std::int64_t>(1);
    paidPurchased = row->Get<std::int64_t>(2);
    paidUsed = row->Get<std::int64_t>(3);
  }
  const std::int64_t freeQuota = settingInt(s, "verification.free_quota_per_user", 1);
  const bool purchaseEnabled = settingBool(s, "verification.quota_purchase_enabled", true);
  const std::int64_t price = settingInt(s, "verification.quota_price_cents", 350);
  // The allowance is a current setting while the use is stored, so lowering the setting can leave
  // more used than allowed: 1 - 2 gives 0.
  const std::int64_t freeRemaining = std::max<std::int64_t>(freeQuota - freeUsed, 0);
  // Raised to 0 before the sum, or a paid count of -1 would cancel one free verification.
  paidRemaining = std::max<std::int64_t>(paidRemaining, 0);
  const std::int64_t total = addCapped(freeRemaining, paidRemaining);
  // can_purchase depends on the switch and a price that is not negative, so a price of 0
  // qualifies. It does not weigh the balance, which is given beside it.
  return Json{{"free_quota_per_user", freeQuota},
              {"purchase_enabled", purchaseEnabled},
              {"price_cents", price},
              {"free_used", std::max<std::int64_t>(freeUsed, 0)},
              {"free_remaining", freeRemaining},
              {"paid_remaining", paidRemaining},
              {"paid_purchased", std::max<std::int64_t>(paidPurchased, 0)},
              {"paid_used", std::max<std::int64_t>(paidUsed, 0)},
              {"remaining_total", total},
              {"balance_cents", std::max<std::int64_t>(user.Balance, 0)},
              {"can_submit", total > 0},
              {"can_purchase", purchaseEnabled && price >= 0}};
}

Json ticketSummary(const Ticket& t) {
  return Json{{"id", t.ID},
              {"ticket_no", t.TicketNo},
              {"subject", t.Subject},
              {"status", t.Status},
              {"priority", t.Priority},
              {"department_name", optionalText(t.DepartmentName)},
              {"instance_id", optionalID(t.InstanceID)},
              {"assignee_id", optionalID(t.AssigneeID)},
              {"admin_unread_count", t.AdminUnreadCount},
              {"user_unread_count", t.UserUnreadCount},
              {"satisfaction_rating", optionalID(t.SatisfactionRating)},
              {"last_message_at", optionalTime(t.LastMessageAt)},
              {"closed_at", optionalTime(t.ClosedAt)},
              {"created_at", db::FormatRFC3339(t.CreatedAt)}};
}

// Takes the rows by value and moves them out. No rows give an empty array, not null.
Json listOf(std::vector<Json> rows) {
  Json out = Json::array();
  for (auto& r : rows) out.push_back(std::move(r));
  return out;
}

}  // namespace

Json AdminGetUser(const Service& s, std::int64_t userID, std::string_view callerRole) {
  s.requireDB();
  auto user = db::FindByID<UserAccount>(s.db, userID);
  if (!user) throw HTTPError(404, "user not found");
  return adminUserDetail(s, *user, callerRole);
}

Json adminUserMembership(const Service& s, std::int64_t userID) {
  const UserMembership m = getOrCreateMembership(s, userID);
  Json out = *mapFromJSON(m);
  // Set first, so the key exists as null both without a level and when the level's row is not
  // found.
  out["member_level"] = nullptr;
  if (m.MemberLevelID) {
    if (auto level = db::FindByID<MemberLevel>(s.db, *m.MemberLevelID)) out["member_level"] = *mapFromJSON(*level);
  }
  return out;
}

std::int64_t adminFullRefundCount(const Service& s, const UserAccount& user) {
  return fullRefundQuotaOf(s, user.ID).used;
}

Json adminUserDetailStats(const Service& s, std::int64_t userID) {
  // Binds the user ID as the single parameter, so a query added here must have exactly one
  // placeholder.
  auto count = [&](std::string_view sql) { return scalar(s, sql, {userID}); };
  Json out = Json::object();
  out["instances_total"] = count("SELECT COUNT(*) FROM instances WHERE user_id = ?");
  out["instances_active"] = count("SELECT COUNT(*) FROM instances WHERE user_id = ? AND status = 'active'");
  out["instances_suspended"] = count("SELECT COUNT(*) FROM instances WHERE user_id = ? AND status = 'suspended'");
  out["orders_total"] = count("SELECT COUNT(*) FROM orders WHERE user_id = ?");
  out["balance_logs_total"] = count("SELECT COUNT(*) FROM balance_logs WHERE user_id = ?");
  out["verification_records_total"] = count("SELECT COUNT(*) FROM user_verification_records WHERE user_id = ?");
  out["tickets_total"] = count("SELECT COUNT(*) FROM tickets WHERE user_id = ?");
  // Open means one of these listed statuses; a new status is not counted until it is added here.
  out["tickets_open"] = count(
      "SELECT COUNT(*) FROM tickets WHERE user_id = ? AND status IN "
      "('open', 'pending', 'processing', 'waiting_user', 'answered')");
  // SUM over no rows is NULL, which COALESCE turns into 0, and the cast brings MySQL's DECIMAL sum
  // back to an integer. Orders of 1000 less 200 and 500 less 0 give 1300.
  out["orders_paid_amount"] =
      count("SELECT CAST(COALESCE(SUM(total_amount - discount_amount), 0) AS SIGNED) FROM orders WHERE user_id = ?");
  out["tickets_unread"] =
      count("SELECT CAST(COALESCE(SUM(admin_unread_count), 0) AS SIGNED) FROM tickets WHERE user_id = ?");
  return out;
}

// Uses the row as passed and does not reload it, while other sections query afresh. After a write,
// pass a row read since then, or the two will disagree.
Json adminUserDetail(const Service& s, const UserAccount& user, std::string_view callerRole) {
  s.requireDB();
  Json doc = adminUserMap(user);
  // A null and an empty hash both count as no password.
  doc["has_password"] = user.HashedPassword && !user.HashedPassword->empty();
  doc["id_card_verified"] = user.IDCardVerified;
  doc["id_card_front_image"] = optionalText(user.IDCardFrontImage);
  doc["id_card_back_image"] = optionalText(user.IDCardBackImage);
  doc["id_card_face_image"] = optionalText(user.IDCardFaceImage);
  doc["id_card_verify_remark"] = optionalText(user.IDCardVerifyRemark);
  doc["full_refund_quota_extra"] = user.FullRefundQuotaExtra;
  doc["full_refund_quota_reset_at"] = optionalTime(user.FullRefundQuotaResetAt);

  std::optional<IdentityView> view;
  // Only the exact role "super_admin" sees full values. Without an identity service there is no
  // view, and the steps that depend on it are skipped.
  if (s.identity) view = IdentityView{s.identity.get(), callerRole == "super_admin"};
  if (view) {
    doc["real_name"] = view->name(user.RealName);
    // Despite its key, the _full value equals the one beside it, so it is masked too for lesser
    // roles.
    doc["real_name_full"] = doc["real_name"];
    doc["id_card_no"] = view->idCard(user.IDCardNo);
    doc["id_card_no_full"] = doc["id_card_no"];
  }

  doc["membership"] = adminUserMembership(s, user.ID);
  doc["refund_quota"] = refundQuota(s, user);
  doc["invite_code_quota"] = inviteCodeQuota(user);
  // The current code comes first, then the newest. SELECT * means a column added to the table also
  // reaches this query's rows.
  doc["invite_codes"] = listOf(rawRows(
      s.db, "SELECT * FROM user_invite_codes WHERE user_id = ? ORDER BY is_current DESC, id DESC", {user.ID}));
  doc["invite_code_logs"] = listOf(
      rawRows(s.db, "SELECT * FROM user_invite_code_logs WHERE user_id = ? ORDER BY id DESC LIMIT 50", {user.ID}));
  doc["verification_quota"] = verificationQuota(s, user);

  auto records =
      rawRows(s.db, "SELECT * FROM user_verification_records WHERE user_id = ? ORDER BY id DESC LIMIT 20", {user.ID});
  if (view) {
    // Rewritten in place, so this must come before the rows are moved into the document.
    for (Json& r : records) {
      r["real_name"] = view->name(textOf(r["real_name"]));
      r["id_card_no"] = view->idCard(textOf(r["id_card_no"]));
    }
  }
  doc["verification_records"] = listOf(std::move(records));

  Json tickets = Json::array();
  // The IS NULL term sorts tickets without a last message (1) after dated ones (0), and id settles
  // ties. Only ten are listed, whereas the ticket totals in stats cover more than this list.
  for (const Ticket& t : db::Find<Ticket>(
           s.db, "WHERE user_id = ? ORDER BY last_message_at IS NULL, last_message_at DESC, id DESC LIMIT 10",
           {user.ID})) {
    tickets.push_back(ticketSummary(t));
  }
  doc["tickets"] = std::move(tickets);
  doc["stats"] = adminUserDetailStats(s, user.ID);
  return doc;
}

}  // namespace orv::commerce
