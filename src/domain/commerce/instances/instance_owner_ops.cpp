// Points claim, owner suspension and monitoring history of one instance.
#include "domain/commerce/core/commit_markers.h"
#include "domain/commerce/instances/instance_owner_ops.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string>

#include "db/record.h"
#include "db/time_convert.h"
#include "db/row_locks.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/audited_instance_path.h"
#include "domain/commerce/orders/points_ledger.h"

namespace orv::commerce {

namespace {

std::string orText(const std::optional<std::string>& text, std::string fallback) {
  return text && !TrimSpace(*text).empty() ? *text : fallback;
}

}  // namespace

// Sets the instance's local status after an accepted upstream action. The upstream has acted, so
// a failed write is logged loudly before it is answered as an error.
bool markInstance(const Service& s, const Instance& instance, std::string_view status,
                  std::optional<std::string_view> suspendType) {
  try {
    // A plugin's answer to this same call may have written the new status already (with a
    // suspension kind of its own): the kind is still this action's.
    const db::ExecResult r = s.db.Exec(
        "UPDATE `instances` SET `status` = ?, `suspend_type` = ?, `updated_at` = ? WHERE `id` = ? AND `user_id` = ? "
        "AND ((`status` = ? AND `suspend_type` <=> ?) OR `status` = ?)",
        {std::string(status), suspendType ? db::Value(std::string(*suspendType)) : db::Value(nullptr), db::Now(),
         instance.ID, instance.UserID, instance.Status,
         instance.SuspendType ? db::Value(*instance.SuspendType) : db::Value(nullptr), std::string(status)});
    if (r.affected_rows == 1) return true;
    if (s.logger) {
      s.logger->Warn("instance status left as found: it changed during the upstream action",
                     {{"instance_id", instance.ID}, {"status", std::string(status)}});
    }
    return false;
  } catch (const std::exception& e) {
    if (s.logger) {
      s.logger->Error("instance status update after upstream action failed", {{"instance_id", instance.ID},
                                                                              {"status", std::string(status)},
                                                                              {"error", e.what()}});
    }
    throw;
  }
}

Json ClaimInstancePoints(const Service& s, std::int64_t userID, std::int64_t instanceID) {
  s.requireDB();
  db::CommitMarker marker;
  // A deadlock victim runs once more from the start: the server rolled all of it back.
  return retryOnDeadlock(s.db, [&] {
    return s.db.Transaction(db::Isolation::ReadCommitted, marker, [&](db::Handle tx) {
      const Service txs = s.withDB(tx);
      // The caller's user row first, as every order or points change of the user takes it: the
      // reward, order and membership locks that follow are then never taken in another order.
      tx.Exec("SELECT `id` FROM `users` WHERE `id` = ? FOR UPDATE", {userID});
      // Found by a plain read, locked by id (and tested again), never through an index scan.
      const std::vector<PointReward> rewards = db::FindLockedByID<PointReward>(
          tx, "`user_id` = ? AND `instance_id` = ? AND `status` = ?", {userID, instanceID, "claimable"});
      if (rewards.empty()) return Json{{"claimed_points", 0}, {"claimed_count", 0}, {"pending_count", 0}};

      std::set<std::int64_t> orders;
      for (const PointReward& r : rewards) orders.insert(r.OrderID);
      for (std::int64_t order : orders) tx.Exec("SELECT `id` FROM `orders` WHERE `id` = ? FOR UPDATE", {order});

      const db::Time now = db::Now();
      std::int64_t claimed = 0, available = 0;
      for (const PointReward& r : rewards) {
        const std::string ref = orText(r.RefNo ? std::optional<std::string>(std::string(TrimSpace(*r.RefNo))) : std::nullopt,
                                       "reward:" + std::to_string(r.ID));
        const std::string remark = orText(r.Remark, "claim self purchase reward");
        const PointLog entry = addPoints(txs, userID, r.Points, "self_purchase_reward", r.OrderID, ref, remark);
        tx.Exec("UPDATE `point_rewards` SET `status` = ?, `claimed_at` = ?, `point_log_id` = ?, `updated_at` = ? "
                "WHERE `id` = ? AND `status` = ?",
                {"claimed", now, entry.ID, now, r.ID, "claimable"});
        tx.Exec("UPDATE `orders` SET `points_claimed` = ?, `points_claimed_at` = ?, "
                "`points_claimed_amount` = `points_claimed_amount` + ?, `updated_at` = ? WHERE `id` = ?",
                {true, now, r.Points, now, r.OrderID});
        claimed += r.Points;
        available = entry.BalanceAfter;
        marker = insertedRowMarker("point_logs", entry.ID);
      }
      auto pending = tx.QueryRow(
          "SELECT COUNT(*) FROM `point_rewards` WHERE `user_id` = ? AND `instance_id` = ? AND `status` = ?",
          {userID, instanceID, "claimable"});
      return Json{{"claimed_points", claimed},
                  {"claimed_count", static_cast<std::int64_t>(rewards.size())},
                  {"pending_count", pending ? pending->Get<std::int64_t>(0) : 0},
                  {"available_points", available},
                  {"claimed_at", db::FormatRFC3339(now)}};
    });
  });
}

InstanceActionResponse SuspendInstance(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                       const Json& payload) {
  s.requireDB();
  const Instance instance = userInstance(s, userID, instanceID);
  if (instance.Status != "active") throw HTTPError(400, "instance status does not support suspend");
  // A server running past its expiry used that time, and a renewal counts it from the old expiry
  // only while the server is not suspended: stopped by its owner now, the time would go unpaid.
  if (instance.ExpiresAt && *instance.ExpiresAt <= db::Now()) throw HTTPError(409, "实例已到期，请先续费");
  InstanceActionResponse out = runAuditedInstancePath(s, userID, instanceID, "suspend", "POST", "suspend", payload,
                                                      "user suspend instance");
  markInstance(s, instance, "suspended", "user");
  return out;
}

InstanceActionResponse UnsuspendInstance(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                         const Json& payload) {
  s.requireDB();
  const Instance instance = userInstance(s, userID, instanceID);
  if (instance.Status != "suspended" || instance.SuspendType.value_or("") != "user") {
    throw HTTPError(400, "instance does not need unsuspend");
  }
  // An owner-suspended instance keeps its expiry (the lifecycle task releases it at its release
  // date), so its term may have run out meanwhile: it is renewed before it runs again.
  if (instance.ExpiresAt && *instance.ExpiresAt <= db::Now()) throw HTTPError(409, "实例已到期，请先续费");
  InstanceActionResponse out = runAuditedInstancePath(s, userID, instanceID, "unsuspend", "POST", "unsuspend",
                                                      payload, "user unsuspend instance");
  markInstance(s, instance, "active", std::nullopt);
  return out;
}

Json InstanceRealDataHistory(const Service& s, std::int64_t userID, std::int64_t instanceID, std::string_view limit) {
  s.requireDB();
  const Instance instance = userInstance(s, userID, instanceID);
  const std::int64_t n = queryInt(limit, 100, 1, 500);
  const db::Time since = db::Now() - std::chrono::hours(24);
  std::vector<Json> rows = rawRows(s.db,
                                   "SELECT * FROM `instance_real_data_snapshots` WHERE `instance_id` = ? AND "
                                   "`collected_at` >= ? ORDER BY `collected_at` DESC, `id` DESC LIMIT ?",
                                   {instance.ID, since, n});
  std::reverse(rows.begin(), rows.end());
  return Json(rows);
}

}  // namespace orv::commerce
