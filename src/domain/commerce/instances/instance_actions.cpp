// The console operations of a customer instance.
#include "domain/commerce/instances/instance_actions.h"

#include <string>

#include "db/record.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/audited_instance_path.h"
#include "domain/commerce/instances/instance_sync.h"
#include "domain/commerce/upstream/audited_actions.h"
#include "net/http_client.h"

namespace orv::commerce {

namespace {

struct PowerPath {
  std::string_view action;
  std::string_view suffix;
};
constexpr PowerPath powerActionPaths[] = {
    {"power-on", "/on"}, {"shutdown", "/off"}, {"hard-shutdown", "/hardoff"}, {"reboot", "/reboot"}};

// The caller's instance with its upstream id (400 "instance has no upstream resource").
Instance upstreamInstance(const Service& s, std::int64_t userID, std::int64_t instanceID) {
  s.requireDB();
  Instance instance = userInstance(s, userID, instanceID);
  if (!instance.UpstreamID) throw HTTPError(400, "instance has no upstream resource");
  return instance;
}

std::string cloudPath(const Instance& instance, std::string_view rest) {
  return "/clouds/" + std::to_string(*instance.UpstreamID) + std::string(rest);
}

Json reading(const Service& s, std::int64_t userID, std::int64_t instanceID, std::string_view rest) {
  const Instance instance = upstreamInstance(s, userID, instanceID);
  const upstreamCallResult r = fetchInstanceUpstreamPath(s, cloudPath(instance, rest), "GET", {}, instance);
  return r.Payload.is_object() && !r.Payload.empty() ? r.Payload : r.Body;
}

// Reset and reinstall: a missing payload is {}, and password_type defaults to 0.
Json withPasswordType(const Json& payload) {
  Json out = payload.is_object() ? payload : Json::object();
  if (!out.contains("password_type")) out["password_type"] = 0;
  return out;
}

std::string_view orDefault(std::string_view remark, std::string_view fallback) {
  return remark.empty() ? fallback : remark;
}

std::string hostPath(std::string_view prefix, std::int64_t id, std::string_view rest, std::int64_t upstreamID) {
  return std::string(prefix) + std::to_string(id) + std::string(rest) + "?hostid=" + std::to_string(upstreamID);
}

}  // namespace

std::string upstreamQuerySuffix(const URLQuery& query, std::initializer_list<std::string_view> keys) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (std::string_view key : keys) {
    auto it = query.find(std::string(key));
    if (it == query.end() || it->second.empty()) continue;
    const std::string value(TrimSpace(it->second.front()));
    if (!value.empty()) kept.emplace_back(std::string(key), value);
  }
  if (kept.empty()) return "";
  return "?" + net::EncodeForm(std::move(kept));
}

Json ListInstanceActions(const Service& s, std::int64_t userID, std::int64_t instanceID) {
  s.requireDB();
  const Instance instance = userInstance(s, userID, instanceID);
  Json out = Json::array();
  for (const UpstreamActionLog& row :
       db::Find<UpstreamActionLog>(s.db, "WHERE instance_id = ? ORDER BY id DESC", {instance.ID})) {
    out.push_back(newUpstreamActionLogResponse(row));
  }
  return out;
}

InstanceActionResponse RunPowerAction(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                      std::string_view action, std::string_view source, std::string_view remark) {
  s.requireDB();
  const PowerPath* power = nullptr;
  for (const PowerPath& p : powerActionPaths) {
    if (p.action == action) power = &p;
  }
  if (power == nullptr) throw HTTPError(400, "不支持的实例动作");
  const Instance instance = userInstance(s, userID, instanceID);
  if (!instance.UpstreamID) throw HTTPError(400, "实例尚未绑定上游资源，无法提交电源动作");
  const UpstreamActionLog row =
      submitUpstreamActionWithAudit(s, instance, action, source, std::nullopt, std::nullopt, "POST",
                                    cloudPath(instance, power->suffix), nullptr, orDefault(remark, "用户实例电源动作"));
  InstanceActionResponse out = instanceActionResponseFromLog(row);
  (*out.Result)["message"] = "指令已下发";
  return out;
}

// ---- readings ----

Json ListInstanceNatACL(const Service& s, std::int64_t userID, std::int64_t instanceID, const URLQuery& query) {
  return reading(s, userID, instanceID,
                 "/nat_acl" + upstreamQuerySuffix(query, {"page", "per_page", "orderby", "sort", "search", "list_type"}));
}

Json ListInstanceSnapshots(const Service& s, std::int64_t userID, std::int64_t instanceID, const URLQuery& query) {
  return reading(s, userID, instanceID,
                 "/snapshots" + upstreamQuerySuffix(query, {"page", "per_page", "orderby", "sort", "search", "type"}));
}

Json ListCronSnapshots(const Service& s, std::int64_t userID, std::int64_t instanceID) {
  return reading(s, userID, instanceID, "/cron_snap");
}

Json GetInstanceFirewall(const Service& s, std::int64_t userID, std::int64_t instanceID) {
  return reading(s, userID, instanceID, "/firewall");
}

Json ListInstanceTasks(const Service& s, std::int64_t userID, std::int64_t instanceID, const URLQuery& query) {
  return reading(s, userID, instanceID, "/tasks" + upstreamQuerySuffix(query, {"page", "per_page", "orderby", "sort"}));
}

Json InstanceMonitorChart(const Service& s, std::int64_t userID, std::int64_t instanceID, const URLQuery& query) {
  URLQuery chart = query;
  auto& type = chart["type"];
  if (type.empty() || TrimSpace(type.front()).empty()) type = {"cpu"};
  return reading(s, userID, instanceID, "/charts" + upstreamQuerySuffix(chart, {"type", "select", "start", "end"}));
}

// ---- changing actions ----

InstanceActionResponse ResetInstancePassword(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                             const Json& payload) {
  s.requireDB();
  return runAuditedInstancePath(s, userID, instanceID, "reset_password", "PUT", "password", withPasswordType(payload),
                                "user reset instance password");
}

InstanceActionResponse ReinstallInstance(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                         const Json& payload) {
  s.requireDB();
  return runAuditedInstancePath(s, userID, instanceID, "reinstall", "PUT", "reinstall?image_client_hidden=0",
                                withPasswordType(payload), "user reinstall instance");
}

InstanceActionResponse CreateInstanceNatACL(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                            const Json& payload) {
  return CreateInstanceNatACL(s, userID, instanceID, payload, kActionSourceUser, {});
}

InstanceActionResponse CreateInstanceNatACL(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                            const Json& payload, std::string_view source, std::string_view remark) {
  s.requireDB();
  return runAuditedInstancePath(s, userID, instanceID, "nat_acl_create", "POST", "nat_acl", payload,
                                orDefault(remark, "user create NAT ACL"), source);
}

InstanceActionResponse CreateCronSnapshot(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                          const Json& payload) {
  s.requireDB();
  return runAuditedInstancePath(s, userID, instanceID, "cron_snapshot_create", "POST", "cron_snap", payload,
                                "user create cron snapshot");
}

InstanceActionResponse DeleteInstanceNatACL(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                            std::int64_t natACLID) {
  return DeleteInstanceNatACL(s, userID, instanceID, natACLID, kActionSourceUser, {});
}

InstanceActionResponse DeleteInstanceNatACL(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                            std::int64_t natACLID, std::string_view source, std::string_view remark) {
  const Instance instance = upstreamInstance(s, userID, instanceID);
  return submitInstanceAdvancedActionForOrder(s, instance, "nat_acl_delete", "DELETE",
                                              hostPath("/nat_acl/", natACLID, "", *instance.UpstreamID), nullptr,
                                              orDefault(remark, "user delete NAT ACL"), std::nullopt, source);
}

InstanceActionResponse CreateInstanceSnapshot(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                              std::int64_t diskID, const Json& payload) {
  const Instance instance = upstreamInstance(s, userID, instanceID);
  return submitInstanceAdvancedActionForOrder(s, instance, "snapshot_create", "POST",
                                              hostPath("/disks/", diskID, "/snapshots", *instance.UpstreamID), payload,
                                              "user create snapshot", std::nullopt);
}

InstanceActionResponse DeleteInstanceSnapshot(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                              std::int64_t snapshotID) {
  const Instance instance = upstreamInstance(s, userID, instanceID);
  return submitInstanceAdvancedActionForOrder(s, instance, "snapshot_delete", "DELETE",
                                              hostPath("/snapshots/", snapshotID, "", *instance.UpstreamID), nullptr,
                                              "user delete snapshot", std::nullopt);
}

InstanceActionResponse RestoreInstanceSnapshot(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                               std::int64_t snapshotID) {
  const Instance instance = upstreamInstance(s, userID, instanceID);
  return submitInstanceAdvancedActionForOrder(s, instance, "snapshot_restore", "POST",
                                              hostPath("/snapshots/", snapshotID, "/restore", *instance.UpstreamID),
                                              nullptr, "user restore snapshot", std::nullopt);
}

InstanceActionResponse DeleteCronSnapshot(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                          std::int64_t cronID) {
  const Instance instance = upstreamInstance(s, userID, instanceID);
  return submitInstanceAdvancedActionForOrder(s, instance, "cron_snapshot_delete", "DELETE",
                                              cloudPath(instance, "/cron_snap/" + std::to_string(cronID)), nullptr,
                                              "user delete cron snapshot", std::nullopt);
}

}  // namespace orv::commerce
