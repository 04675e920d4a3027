// Administrators' changes to one user's instance that reach its upstream or its billing.
#include <string>

#include "db/record.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/admin_instance_edit.h"
#include "domain/commerce/instances/admin_instances.h"
#include "domain/commerce/instances/audited_instance_path.h"
#include "domain/commerce/instances/auto_renew_flag.h"
#include "domain/commerce/instances/instance_owner_ops.h"
#include "domain/commerce/instances/staff_instance_writes.h"
#include "domain/commerce/upstream/audited_actions.h"
#include "domain/commerce/upstream/outbox.h"
#include "domain/commerce/upstream/power_state.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/balance_ledger.h"
#include "domain/commerce/core/transaction.h"

namespace orv::commerce {

bool markStaffPowerStep(const Service& s, const Instance& from, bool suspended, std::string_view kind) {
  if (suspended) return markInstance(s, from, "suspended", kind);
  // The days the server was held by staff are not sold again: an expiry that passed meanwhile
  // moves to the lift, written with the status (an expiry pass must never find the server running
  // with the date that passed during the hold, which it would release at once).
  const db::Time now = db::Now();
  bool written = false;
  s.db.Transaction([&](db::Handle tx) {
    const Service txs = s.withDB(tx);
    if (!markInstance(txs, from, "active", std::nullopt)) return;
    written = true;
    if (const std::optional<db::Time> moved = expiryAfterStaffHold(from, now)) {
      tx.Exec("UPDATE `instances` SET `expires_at` = ?, `updated_at` = ? WHERE `id` = ? AND `user_id` = ? "
              "AND `status` = 'active' AND `expires_at` < ?",
              {*moved, now, from.ID, from.UserID, *moved});
    }
  });
  return written;
}

InstanceActionResponse AdminSuspendUserInstance(const Service& s, std::int64_t adminID, std::int64_t userID,
                                                std::int64_t instanceID, const Json& payload) {
  const Instance instance = adminUserInstance(s, userID, instanceID);
  if (instance.Status != "active") throw HTTPError(400, "instance status does not support suspend");
  Json body = payload.is_object() ? payload : Json::object();
  std::string type(TrimSpace(stringFromAny(body.value("type", Json())).value_or("")));
  if (type.empty()) type = "manual";
  requireSuspendTypeAsWritten(s.db, type);
  body["type"] = type;
  return runReadBackPowerStep(s, instance, "suspend", body,
                              "admin " + std::to_string(adminID) + " suspend user instance", kActionSourceAdmin,
                              expectedSuspensionState(true, type),
                              [&] { markStaffPowerStep(s, instance, true, type); });
}

InstanceActionResponse AdminUnsuspendUserInstance(const Service& s, std::int64_t adminID, std::int64_t userID,
                                                  std::int64_t instanceID, const Json& payload) {
  const Instance instance = adminUserInstance(s, userID, instanceID);
  if (instance.Status != "suspended") throw HTTPError(400, "instance does not need unsuspend");
  return runReadBackPowerStep(s, instance, "unsuspend", payload,
                              "admin " + std::to_string(adminID) + " unsuspend user instance", kActionSourceAdmin,
                              expectedSuspensionState(false),
                              [&] { markStaffPowerStep(s, instance, false, ""); });
}

Json AdminDeleteUserInstance(const Service& s, std::int64_t adminID, std::int64_t userID, std::int64_t instanceID) {
  adminUserInstance(s, userID, instanceID);
  // Ended here before the node is asked, with its release queued in the same transaction: a
  // renewal, paid change or refund of the owner that comes after finds it ended and takes no money
  // for a server being deleted; one that came first is what the release ends. The release is sent
  // after the commit; one whose answer said nothing is sent again by the upstream_actions task.
  std::optional<UpstreamActionLog> queued;
  bool ended = false;
  retryOnDeadlock(s.db, [&] {
    queued.reset();
    ended = false;
    s.db.Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
      // The owner's row, then the instance: the lock order of renewals and refunds.
      lockUserForUpdate(tx, userID);
      std::vector<Instance> rows = db::Find<Instance>(tx, "WHERE id = ? AND user_id = ? LIMIT 1 FOR UPDATE",
                                                      {instanceID, userID});
      if (rows.empty()) return;
      const Instance& instance = rows.front();
      if (instance.Status != "terminated") {
        updateInstanceColumns(tx, instanceID, userID,
                              {{"status", db::Value(std::string("terminated"))}, {"terminated_at", db::Value(db::Now())}});
        ended = true;
      }
      // Also for a server ended by a local status write before its release was recorded: the node
      // is told now.
      queued = releaseStaffEndedInstanceTx(s.withDB(tx), instanceID, instance.Status, adminID, "管理员删除实例");
    });
  });
  if (!queued) {
    if (!ended) return Json{{"instance_id", instanceID}, {"taskid", nullptr}};
    return Json{{"instance_id", instanceID}, {"taskid", nullptr}, {"action", nullptr}};
  }
  const UpstreamActionLog row = sendStaffRelease(s, *queued);
  Json taskID = nullptr;
  if (row.UpstreamTaskID) taskID = *row.UpstreamTaskID;
  return Json{{"instance_id", instanceID}, {"taskid", taskID}, {"action", Json(newUpstreamActionLogResponse(row))}};
}

Json AdminUpdateUserInstanceAutoRenew(const Service& s, std::int64_t userID, std::int64_t instanceID, bool enabled) {
  adminUserInstance(s, userID, instanceID);
  setInstanceAutoRenewFlag(s.db, userID, instanceID, enabled);
  return Json{{"id", instanceID}, {"auto_renew", enabled ? 1 : 0}};
}

Json AdminUpdateUserInstanceBilling(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                    const Json& payload) {
  const Instance current = adminUserInstance(s, userID, instanceID);
  Json picked = Json::object();
  if (payload.is_object()) {
    for (std::string_view key : kBillingInstanceColumns) {
      if (payload.contains(key)) picked[std::string(key)] = payload[std::string(key)];
    }
    if (payload.contains(kSeenExpiryKey)) picked[std::string(kSeenExpiryKey)] = payload[std::string(kSeenExpiryKey)];
  }
  const std::optional<std::optional<db::Time>> seen = takeSeenExpiry(picked, current);
  StaffInstanceWrite w;
  w.set = editableInstanceColumns(picked, kBillingInstanceColumns);
  if (!w.set.empty()) {
    w.userID = userID;
    w.scope = InstanceEditScope::LiveOnly;
    w.seenExpiry = seen;
    writeStaffInstanceChange(s, instanceID, std::move(w));
  }
  return AdminGetUserInstance(s, userID, instanceID);
}

Json AdminListInstanceDiskAddons(const Service& s, std::int64_t instanceID) {
  s.requireDB();
  if (!db::FindByID<Instance>(s.db, instanceID)) throw HTTPError(404, "instance not found");
  return Json(rawRows(s.db, "SELECT * FROM `instance_disk_addons` WHERE `instance_id` = ? ORDER BY `id` DESC",
                      {instanceID}));
}

Json AdminEndInstanceDiskAddon(const Service& s, std::int64_t adminID, std::int64_t instanceID, std::int64_t addonID) {
  s.requireDB();
  const std::optional<Instance> found = db::FindByID<Instance>(s.db, instanceID);
  if (!found) throw HTTPError(404, "instance not found");
  return retryOnDeadlock(s.db, [&] {
    return s.db.Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
      // The owner's row, then the instance, then the paid row: the order of renewals and of the
      // end of a deleted disk, so the renewal amount read there and written here never cross.
      lockUserForUpdate(tx, found->UserID);
      if (tx.Query("SELECT id FROM instances WHERE id = ? FOR UPDATE", {instanceID}).empty()) {
        throw HTTPError(404, "instance not found");
      }
      // A create or resize still undecided would put its disk back on the renewal amount.
      requireNoUndecidedPaidStep(tx, instanceID);
      const auto row = tx.QueryRow(
          "SELECT status, recurring_amount FROM instance_disk_addons WHERE id = ? AND instance_id = ? FOR UPDATE",
          {addonID, instanceID});
      if (!row) throw HTTPError(404, "paid disk not found");
      if (row->Get<std::string>(0) != "active") throw HTTPError(409, "paid disk is not active");
      const std::int64_t recurring = maxInt(row->Get<std::int64_t>(1), 0);
      const db::Time now = db::Now();
      tx.Exec("UPDATE instance_disk_addons SET status = 'deleted', remark = ?, updated_at = ? WHERE id = ?",
              {"管理员 " + std::to_string(adminID) + " 结束该磁盘计费", now, addonID});
      tx.Exec("UPDATE instances SET next_renew_amount = GREATEST(next_renew_amount - ?, 0), updated_at = ? WHERE id = ?",
              {recurring, now, instanceID});
      const auto renew = tx.QueryRow("SELECT next_renew_amount FROM instances WHERE id = ?", {instanceID});
      return Json{{"id", addonID},
                  {"status", "deleted"},
                  {"recurring_amount", recurring},
                  {"next_renew_amount", renew ? renew->Get<std::int64_t>(0) : 0}};
    });
  });
}

}  // namespace orv::commerce
