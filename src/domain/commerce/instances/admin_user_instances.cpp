// Administrators' changes to one user's instance that reach its upstream or its billing.
#include <string>

#include "db/record.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/admin_instance_edit.h"
#include "domain/commerce/instances/admin_instances.h"
#include "domain/commerce/instances/audited_instance_path.h"
#include "domain/commerce/instances/auto_renew_flag.h"
#include "domain/commerce/instances/instance_owner_ops.h"
#include "domain/commerce/instances/paid_disks.h"
#include "domain/commerce/upstream/audited_actions.h"

namespace orv::commerce {

InstanceActionResponse AdminSuspendUserInstance(const Service& s, std::int64_t adminID, std::int64_t userID,
                                                std::int64_t instanceID, const Json& payload) {
  const Instance instance = adminUserInstance(s, userID, instanceID);
  if (instance.Status != "active") throw HTTPError(400, "instance status does not support suspend");
  Json body = payload.is_object() ? payload : Json::object();
  std::string type(TrimSpace(stringFromAny(body.value("type", Json())).value_or("")));
  if (type.empty()) type = "manual";
  requireSuspendTypeAsWritten(s.db, type);
  body["type"] = type;
  InstanceActionResponse out =
      runAuditedInstancePathForOrder(s, userID, instanceID, "suspend", "POST", "suspend", body,
                                     "admin " + std::to_string(adminID) + " suspend user instance", std::nullopt,
                                     kActionSourceAdmin);
  markInstance(s, instance, "suspended", type);
  return out;
}

InstanceActionResponse AdminUnsuspendUserInstance(const Service& s, std::int64_t adminID, std::int64_t userID,
                                                  std::int64_t instanceID, const Json& payload) {
  const Instance instance = adminUserInstance(s, userID, instanceID);
  if (instance.Status != "suspended") throw HTTPError(400, "instance does not need unsuspend");
  InstanceActionResponse out =
      runAuditedInstancePathForOrder(s, userID, instanceID, "unsuspend", "POST", "unsuspend", payload,
                                     "admin " + std::to_string(adminID) + " unsuspend user instance", std::nullopt,
                                     kActionSourceAdmin);
  markInstance(s, instance, "active", std::nullopt);
  // The days the server was held by staff are not sold again: an expiry that passed meanwhile
  // moves to the lift.
  const db::Time now = db::Now();
  if (const std::optional<db::Time> moved = expiryAfterStaffHold(instance, now)) {
    s.db.Exec("UPDATE `instances` SET `expires_at` = ?, `updated_at` = ? WHERE `id` = ? AND `user_id` = ? "
              "AND `status` = 'active' AND `expires_at` < ?",
              {*moved, now, instance.ID, instance.UserID, *moved});
  }
  return out;
}

Json AdminDeleteUserInstance(const Service& s, std::int64_t adminID, std::int64_t userID, std::int64_t instanceID) {
  Instance instance = adminUserInstance(s, userID, instanceID);
  if (instance.Status == "terminated") return Json{{"instance_id", instanceID}, {"taskid", nullptr}};
  Json taskID = nullptr, action = nullptr;
  if (instance.UpstreamID) {
    const UpstreamActionLog row =
        submitTerminateUpstreamAction(s, instance, std::nullopt, std::nullopt,
                                      Json{{"source", "admin"}, {"operator_id", adminID}}, kActionSourceAdmin);
    if (row.UpstreamTaskID) taskID = *row.UpstreamTaskID;
    action = newUpstreamActionLogResponse(row);
  }
  const db::Time now = db::Now();
  updateInstanceColumns(s.db, instanceID, userID,
                        {{"status", db::Value(std::string("terminated"))}, {"terminated_at", db::Value(now)}});
  endPaidDisksOfReleasedInstance(s.db, instanceID, "管理员删除实例");
  return Json{{"instance_id", instanceID}, {"taskid", taskID}, {"action", action}};
}

Json AdminUpdateUserInstanceAutoRenew(const Service& s, std::int64_t userID, std::int64_t instanceID, bool enabled) {
  adminUserInstance(s, userID, instanceID);
  setInstanceAutoRenewFlag(s.db, userID, instanceID, enabled);
  return Json{{"id", instanceID}, {"auto_renew", enabled ? 1 : 0}};
}

Json AdminUpdateUserInstanceBilling(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                    const Json& payload) {
  adminUserInstance(s, userID, instanceID);
  Json picked = Json::object();
  if (payload.is_object()) {
    for (std::string_view key : kBillingInstanceColumns) {
      if (payload.contains(key)) picked[std::string(key)] = payload[std::string(key)];
    }
  }
  const db::Assignments set = editableInstanceColumns(picked, kBillingInstanceColumns);
  if (!set.empty()) updateInstanceColumns(s.db, instanceID, userID, set, InstanceEditScope::LiveOnly);
  return AdminGetUserInstance(s, userID, instanceID);
}

}  // namespace orv::commerce
