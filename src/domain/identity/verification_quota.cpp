// The attempt gate, the per-user quota row (free allowance from the settings, bought attempts
// stored), taking one attempt, the quota summary and buying attempts from the balance.
//
// Lock order: the customer's named lock, the ID number's named lock (an attempt that will reach a
// provider), then the user's `users` row, then the quota row.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "db/named_lock.h"
#include "domain/identity/http_error.h"
#include "domain/identity/pii.h"
#include "domain/identity/service.h"
#include "domain/identity/verification.h"

namespace orv::identity {
namespace {

using Clock = std::chrono::system_clock;


constexpr const char* kQuotaColumns =
    "id, user_id, free_used, paid_remaining, paid_purchased, paid_used, created_at, updated_at";

UserVerificationQuota QuotaFromRow(const db::Row& row) {
  UserVerificationQuota q;
  q.ID = row.Get<std::int64_t>(0);
  q.UserID = row.Get<std::int64_t>(1);
  q.FreeUsed = row.Get<std::int64_t>(2);
  q.PaidRemaining = row.Get<std::int64_t>(3);
  q.PaidPurchased = row.Get<std::int64_t>(4);
  q.PaidUsed = row.Get<std::int64_t>(5);
  q.CreatedAt = row.Get<Time>(6);
  q.UpdatedAt = row.Get<Time>(7);
  return q;
}

std::int64_t FreeRemaining(const verificationConfig& cfg, const UserVerificationQuota& q) {
  return std::max<std::int64_t>(0, cfg.FreeQuotaPerUser - q.FreeUsed);
}

Json QuotaRequired() {
  Json detail;
  detail["code"] = "VERIFICATION_QUOTA_REQUIRED";
  detail["message"] = "实名认证免费次数已用完，请先购买实名认证次数";
  return detail;
}

void LockUser(db::Handle& h, std::int64_t userID) {
  if (!h.QueryRow("SELECT id FROM users WHERE id = ? FOR UPDATE", {userID})) throw NotFoundError();
}

// The gate's checks that read other rows: the ID number held by another account, and the
// caller's records since 00:00 UTC.
void CheckNumberAndDay(db::Handle h, std::int64_t userID, std::string_view idCardNo,
                       const std::optional<std::string>& hash) {
  auto bound = h.QueryRow("SELECT COUNT(*) FROM users WHERE (id_card_no_hash = ? OR id_card_no = ?) AND id <> ?",
                          {hash, std::string(idCardNo), userID});
  if (bound && bound->Get<std::int64_t>(0) > 0) throw HTTPError(400, "该身份证号已绑定其他账号");
  auto dayStart = std::chrono::floor<std::chrono::days>(Clock::now());
  auto today = h.QueryRow("SELECT COUNT(*) FROM user_verification_records WHERE user_id = ? AND created_at >= ?",
                          {userID, Time(dayStart)});
  if (today && today->Get<std::int64_t>(0) >= kDailyVerificationAttempts) {
    throw HTTPError(429, "每天最多提交 5 次实名认证");
  }
}

// One attempt (free before paid) from the quota row of a user whose `users` row `tx` holds
// locked: the summary after the change, and whether a bought attempt was taken.
std::pair<Json, bool> TakeFromQuota(db::Handle& tx, std::int64_t userID, const verificationConfig& cfg) {
  UserVerificationQuota q = getOrCreateVerificationQuota(tx, userID, true);
  bool paid = false;
  if (q.FreeUsed < cfg.FreeQuotaPerUser) {
    q.FreeUsed += 1;
  } else if (q.PaidRemaining <= 0) {
    throw HTTPError(402, QuotaRequired());
  } else {
    q.PaidRemaining -= 1;
    q.PaidUsed += 1;
    paid = true;
  }
  tx.Exec("UPDATE user_verification_quotas SET free_used = ?, paid_remaining = ?, paid_used = ?, updated_at = ? "
          "WHERE id = ?",
          {q.FreeUsed, q.PaidRemaining, q.PaidUsed, NowMillis(), q.ID});
  Json summary;
  summary["free_used"] = q.FreeUsed;
  summary["free_remaining"] = FreeRemaining(cfg, q);
  summary["paid_remaining"] = q.PaidRemaining;
  return {std::move(summary), paid};
}

// The named locks of an attempt in flight: one per customer, one per ID number (a prefix of its
// keyed hash names it, long enough that two numbers never share one in practice).
std::string CustomerLockName(std::int64_t userID) { return "vexa:verification:user:" + std::to_string(userID); }
std::string IDNumberLockName(const std::optional<std::string>& hash) {
  return "vexa:verification:id_card:" + hash.value_or("").substr(0, 32);
}

}  // namespace

// The user's quota row (lowest id), created when missing; `lock` reads it FOR UPDATE.
UserVerificationQuota getOrCreateVerificationQuota(db::Handle h, std::int64_t userID, bool lock) {
  const std::string select = std::string("SELECT ") + kQuotaColumns +
                             " FROM user_verification_quotas WHERE user_id = ? ORDER BY id LIMIT 1";
  // The row is made to exist before it is locked: a locking read of a missing row would hold a
  // gap lock, and two new users' inserts into the same gap would deadlock.
  if (auto row = h.QueryRow(select, {userID})) {
    if (!lock) return QuotaFromRow(*row);
  } else {
    Time now = NowMillis();
    try {
      h.Exec("INSERT INTO user_verification_quotas (user_id, created_at, updated_at) VALUES (?, ?, ?)",
             {userID, now, now});
    } catch (const db::Error& e) {
      if (!e.IsDuplicateKey()) throw;  // created meanwhile by another request
    }
  }
  auto row = h.QueryRow(lock ? select + " FOR UPDATE" : select, {userID});
  if (!row) throw db::Error("verification quota row vanished");
  return QuotaFromRow(*row);
}

void Service::ensureVerificationAttemptAllowed(const User& caller, std::string_view idCardNo) {
  requireDB();
  if (caller.IDCardVerified == "verified") throw HTTPError(400, "您已完成实名认证");
  CheckNumberAndDay(db_, caller.ID, idCardNo, SensitiveHash(idCardNo));
}

Service::TakenVerificationAttempt Service::takeVerificationAttempt(const User& caller, const verificationConfig& cfg,
                                                                   std::string_view idCardNo) {
  requireDB();
  const std::optional<std::string> hash = SensitiveHash(idCardNo);
  TakenVerificationAttempt taken;
  // Lock order: the customer, then the number; neither waits, so two customers can never wait
  // on each other.
  taken.CustomerLock = db::acquireNamedLock(db_, CustomerLockName(caller.ID));
  if (!taken.CustomerLock.held()) throw HTTPError(409, "实名认证正在进行中，请勿重复提交");
  taken.IDNumberLock = db::acquireNamedLock(db_, IDNumberLockName(hash));
  if (!taken.IDNumberLock.held()) throw HTTPError(409, "该身份证号正在其他账号认证中，请稍后再试");
  // Read committed: the re-checks see what an attempt that just released these locks wrote.
  auto [quota, paid] = db::Handle(db_).Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
    auto row = tx.QueryRow("SELECT id_card_verified FROM users WHERE id = ? FOR UPDATE", {caller.ID});
    if (!row) throw NotFoundError();
    if (row->GetOpt<std::string>(0).value_or("") == "verified") throw HTTPError(400, "您已完成实名认证");
    CheckNumberAndDay(tx, caller.ID, idCardNo, hash);
    return TakeFromQuota(tx, caller.ID, cfg);
  });
  taken.Quota = std::move(quota);
  taken.Paid = paid;
  return taken;
}

Json Service::consumeVerificationQuota(const User& caller, const verificationConfig& cfg) {
  requireDB();
  return db::Handle(db_).Transaction([&](db::Handle tx) {
    LockUser(tx, caller.ID);
    return TakeFromQuota(tx, caller.ID, cfg).first;
  });
}

void Service::giveBackVerificationAttempt(const User& caller, const TakenVerificationAttempt& attempt,
                                          std::optional<std::int64_t> pendingRecordID) {
  try {
    requireDB();
    db::Handle(db_).Transaction([&](db::Handle tx) {
      LockUser(tx, caller.ID);
      UserVerificationQuota q = getOrCreateVerificationQuota(tx, caller.ID, true);
      if (attempt.Paid) {
        tx.Exec("UPDATE user_verification_quotas SET paid_remaining = paid_remaining + 1, "
                "paid_used = GREATEST(paid_used - 1, 0), updated_at = ? WHERE id = ?",
                {NowMillis(), q.ID});
      } else if (q.FreeUsed > 0) {
        tx.Exec("UPDATE user_verification_quotas SET free_used = free_used - 1, updated_at = ? WHERE id = ?",
                {NowMillis(), q.ID});
      }
      if (pendingRecordID) {
        // Only the attempt's own record, and only while nothing can have reached it yet.
        tx.Exec("DELETE FROM user_verification_records WHERE id = ? AND user_id = ? AND status = 'processing' "
                "AND provider_task_id IS NULL",
                {*pendingRecordID, caller.ID});
      }
    });
    if (logger_) {
      logger_->Info("verification attempt given back", {{"user_id", caller.ID}, {"paid", attempt.Paid}});
    }
  } catch (const std::exception& e) {
    if (logger_) logger_->Error("verification attempt not given back", {{"user_id", caller.ID}, {"error", e}});
  }
}

Json Service::verificationQuotaSummary(const User& caller) {
  verificationConfig cfg = loadVerificationConfig();
  UserVerificationQuota q = getOrCreateVerificationQuota(db_, caller.ID, false);
  const std::int64_t freeRemaining = FreeRemaining(cfg, q);
  // Held to the most a count holds: a paid quota granted before grants were bounded would wrap.
  std::int64_t total = 0;
  if (__builtin_add_overflow(freeRemaining, q.PaidRemaining, &total)) total = INT64_MAX;
  Json out;
  out["free_quota_per_user"] = cfg.FreeQuotaPerUser;
  out["purchase_enabled"] = cfg.QuotaPurchaseEnabled;
  out["price_cents"] = cfg.QuotaPriceCents;
  out["free_used"] = q.FreeUsed;
  out["paid_remaining"] = q.PaidRemaining;
  out["paid_purchased"] = q.PaidPurchased;
  out["paid_used"] = q.PaidUsed;
  out["free_remaining"] = freeRemaining;
  out["remaining_total"] = total;
  out["balance_cents"] = caller.Balance;
  out["can_submit"] = total > 0;
  out["can_purchase"] = cfg.QuotaPurchaseEnabled;
  return out;
}

Json Service::PurchaseVerificationQuota(std::int64_t count, const User& caller) {
  if (count < 1 || count > 100) throw HTTPError(400, "购买次数必须在 1-100 之间");
  verificationConfig cfg = loadVerificationConfig();
  if (!cfg.QuotaPurchaseEnabled) throw HTTPError(400, "实名认证次数购买未启用");
  // A negative price would credit the balance.
  if (cfg.QuotaPriceCents < 0) throw HTTPError(400, "实名认证次数价格配置无效");
  const std::int64_t amount = count * cfg.QuotaPriceCents;  // at most 100 x a stored int64 price
  if (cfg.QuotaPriceCents > 0 && amount / cfg.QuotaPriceCents != count) {
    throw HTTPError(400, "实名认证次数价格配置无效");
  }
  // The balance log line of the purchase shows that it committed (a free purchase writes none).
  db::CommitMarker paid;
  db::Handle(db_).Transaction(paid, [&](db::Handle tx) {
    auto user = tx.QueryRow("SELECT balance FROM users WHERE id = ? FOR UPDATE", {caller.ID});
    if (!user) throw NotFoundError();
    const std::int64_t balance = user->Get<std::int64_t>(0);
    if (balance < amount) throw HTTPError(400, "余额不足");
    UserVerificationQuota q = getOrCreateVerificationQuota(tx, caller.ID, true);
    Time now = NowMillis();
    if (amount > 0) {
      tx.Exec("UPDATE users SET balance = balance - ?, updated_at = ? WHERE id = ?", {amount, now, caller.ID});
      const db::ExecResult logged = tx.Exec(
          "INSERT INTO balance_logs (user_id, change_type, delta, balance_after, remark, created_at, updated_at) "
          "VALUES (?, 'verification_quota', ?, ?, ?, ?, ?)",
          {caller.ID, -amount, balance - amount, "购买实名认证次数 " + std::to_string(count) + " 次", now, now});
      paid = {"balance_logs", {{"id", db::Value(logged.last_insert_id)}}};
    }
    tx.Exec("UPDATE user_verification_quotas SET paid_remaining = paid_remaining + ?, "
            "paid_purchased = paid_purchased + ?, updated_at = ? WHERE id = ?",
            {count, count, now, q.ID});
  });
  return verificationQuotaSummary(findUserByID(caller.ID));
}

}  // namespace orv::identity
