// Points claim, owner suspension and monitoring history of one instance.
#include "domain/commerce/core/commit_markers.h"
#include "domain/commerce/instances/instance_owner_ops.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "db/record.h"
#include "db/time_convert.h"
#include "db/row_locks.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/audited_instance_path.h"
#include "domain/commerce/orders/points_ledger.h"
#include "domain/commerce/upstream/action_sync.h"
#include "domain/commerce/upstream/client.h"
#include "domain/commerce/upstream/expected_state.h"
#include "domain/commerce/upstream/power_state.h"
#include "net/error.h"

namespace orv::commerce {

namespace {

std::string orText(const std::optional<std::string>& text, std::string fallback) {
  return text && !TrimSpace(*text).empty() ? *text : fallback;
}

// Whether the product's provision plugin carries the instance's actions (its server cannot be read).
bool pluginServed(const Service& s, const Instance& instance) { return pluginRoadProduct(s.db, instance).has_value(); }

// Whether a member of staff may hold the instance suspended at its node: an administrator's suspend
// of it with no unsuspend after it, whatever its answer said (a lost one may have been applied),
// unless withdrawn or ignored. Its owner never lifts that.
bool staffSuspensionMayHold(const db::Handle& h, std::int64_t instanceID) {
  return h
      .QueryRow("SELECT a.`id` FROM `upstream_action_logs` a WHERE a.`instance_id` = ? AND a.`action_type` = 'suspend' "
                "AND a.`source` = ? AND a.`status` NOT IN ('superseded', 'ignored') AND NOT EXISTS ("
                "SELECT 1 FROM `upstream_action_logs` u WHERE u.`instance_id` = a.`instance_id` "
                "AND u.`action_type` IN ('unsuspend', 'instance_unsuspend') AND u.`id` > a.`id`) LIMIT 1",
                {instanceID, std::string(kActionSourceAdmin)})
      .has_value();
}

// Whether the node holds the paid, active instance suspended (a suspension it applied after the
// instance was renewed or its suspension was refused), so that its owner's unsuspend runs it again.
// A plugin's server, or one without its node, cannot be read: false. A node that cannot be read
// answers 502.
bool nodeHoldsActiveServerSuspended(const Service& s, const Instance& instance) {
  if (!instance.UpstreamID || !instance.CloudServerID || pluginServed(s, instance)) return false;
  if (staffSuspensionMayHold(s.db, instance.ID)) return false;
  UpstreamActionLog probe;
  probe.InstanceID = instance.ID;
  probe.CloudServerID = instance.CloudServerID;
  probe.UpstreamID = instance.UpstreamID;
  try {
    const UpstreamInstanceReading read = readUpstreamInstance(s, probe);
    return read.status != 404 && detailShowsSuspended(read.detail).value_or(false);
  } catch (const db::Error&) {
    throw;
  } catch (const HTTPError&) {
    throw;
  } catch (const std::exception& e) {
    throw HTTPError(502, std::string("读取上游实例失败：") + e.what());
  }
}

}  // namespace

InstanceActionResponse runReadBackPowerStep(const Service& s, const Instance& instance, std::string_view action,
                                            const Json& payload, std::string_view remark, std::string_view source,
                                            const Json& readBack, const std::function<void()>& whenAnswered) {
  InstanceActionResponse out;
  try {
    out = runAuditedInstancePath(s, instance.UserID, instance.ID, action, "POST", action, payload, remark, source,
                                 readBack);
  } catch (const HTTPError&) {
    throw;
  } catch (const db::Error&) {
    throw;
  } catch (const UpstreamError& e) {
    throw HTTPError(502, e.what());
  } catch (const net::Error& e) {
    throw HTTPError(502, e.what());
  }
  const std::int64_t rowID = out.Action.value("id", std::int64_t{0});
  if (out.Action.value("status", std::string()) == kActionStatusRunning && !out.TaskID && rowID > 0) {
    return readBackOpenPowerStep(s, rowID).value_or(out);
  }
  whenAnswered();
  return out;
}

std::optional<InstanceActionResponse> readBackOpenPowerStep(const Service& s, std::int64_t rowID) {
  try {
    syncOneUpstreamAction(s, rowID, SyncLock::WaitAny);
  } catch (const std::exception& e) {
    // The row stays open: the upstream_actions task reads it.
    if (s.logger) s.logger->Warn("power step not read back", {{"action_id", rowID}, {"error", e.what()}});
  }
  const std::optional<UpstreamActionLog> row = db::FindByID<UpstreamActionLog>(s.db, rowID);
  if (!row) return std::nullopt;
  InstanceActionResponse out = instanceActionResponseFromLog(*row);
  if (upstreamActionStatusOpen(row->Status)) (*out.Result)["message"] = std::string(kPowerStepBeingConfirmed);
  if (row->Status == kActionStatusFailed) throwRecordedRefusal(*row);
  return out;
}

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
  return runReadBackPowerStep(s, instance, "suspend", payload, "user suspend instance", kActionSourceUser,
                              expectedSuspensionState(true),
                              [&] { markInstance(s, instance, "suspended", std::string_view("user")); });
}

InstanceActionResponse UnsuspendInstance(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                         const Json& payload) {
  s.requireDB();
  const Instance instance = userInstance(s, userID, instanceID);
  const bool ownerSuspended = instance.Status == "suspended" && instance.SuspendType.value_or("") == "user";
  if (!ownerSuspended && instance.Status != "active") throw HTTPError(400, "instance does not need unsuspend");
  // An owner-suspended instance keeps its expiry (the lifecycle task releases it at its release
  // date), so its term may have run out meanwhile: it is renewed before it runs again.
  if (instance.ExpiresAt && *instance.ExpiresAt <= db::Now()) throw HTTPError(409, "实例已到期，请先续费");
  // A paid, active server is what its node holds: one the node shows suspended without a staff hold
  // (a suspension applied after its renewal, say) is run again; one it shows running needs nothing.
  if (!ownerSuspended && !nodeHoldsActiveServerSuspended(s, instance)) {
    throw HTTPError(400, "instance does not need unsuspend");
  }
  return runReadBackPowerStep(s, instance, "unsuspend", payload, "user unsuspend instance", kActionSourceUser,
                              expectedSuspensionState(false),
                              [&] { markInstance(s, instance, "active", std::nullopt); });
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
