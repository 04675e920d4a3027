// The console operations of a customer instance.
#include "domain/commerce/instances/instance_actions.h"

#include <algorithm>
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

Json readingOf(const Service& s, const Instance& instance, std::string_view rest) {
  const upstreamCallResult r = fetchInstanceUpstreamPath(s, cloudPath(instance, rest), "GET", {}, instance);
  return r.Payload.is_object() && !r.Payload.empty() ? r.Payload : r.Body;
}

Json reading(const Service& s, std::int64_t userID, std::int64_t instanceID, std::string_view rest) {
  return readingOf(s, upstreamInstance(s, userID, instanceID), rest);
}

const std::initializer_list<std::string_view> kNatACLListKeys = {"page", "per_page", "orderby",
                                                                 "sort", "search",   "list_type"};
const std::initializer_list<std::string_view> kSnapshotListKeys = {"page", "per_page", "orderby",
                                                                   "sort", "search",   "type"};

// Reset and reinstall: a missing payload is {}, and password_type defaults to 0.
Json withPasswordType(const Json& payload) {
  Json out = payload.is_object() ? payload : Json::object();
  if (!out.contains("password_type")) out["password_type"] = 0;
  return out;
}

struct objectListing {
  std::string_view notFound;
  std::vector<const char*> lists;  // the kind's own list keys, beside the common ones
  std::vector<const char*> ids;
};

const objectListing& listingOf(instanceObjectKind kind) {
  static const objectListing nat{"NAT 规则不存在", {"nat_acl", "rules"}, {"id"}};
  static const objectListing snapshot{
      "快照不存在", {"snapshot", "snapshots", "snap", "backup", "backups"}, {"id"}};
  static const objectListing cron{"定时快照不存在", {"cron_snap", "cron_snapshot"}, {"id"}};
  static const objectListing disk{"磁盘不存在", {"disk", "disks"}, {"id", "diskid", "disk_id"}};
  switch (kind) {
    case instanceObjectKind::natRule: return nat;
    case instanceObjectKind::snapshot: return snapshot;
    case instanceObjectKind::cronSnapshot: return cron;
    case instanceObjectKind::disk: return disk;
  }
  return nat;
}

void collectListedIDs(const Json& v, const objectListing& listing, int depth, std::vector<std::int64_t>& out) {
  if (depth > 3) return;
  if (v.is_array()) {
    for (const Json& e : v) {
      if (!e.is_object()) continue;
      for (const char* key : listing.ids) {
        auto it = e.find(key);
        if (it == e.end() || it->is_null()) continue;
        if (auto id = int64FromAny(*it)) out.push_back(*id);
        break;
      }
    }
    return;
  }
  if (!v.is_object()) return;
  for (const char* key : {"list", "data", "rows", "items"}) {
    if (auto it = v.find(key); it != v.end()) collectListedIDs(*it, listing, depth + 1, out);
  }
  for (const char* key : listing.lists) {
    if (auto it = v.find(key); it != v.end()) collectListedIDs(*it, listing, depth + 1, out);
  }
}

// The instance's own listing of one kind of object, as its console reads it.
Json objectListingOf(const Service& s, const Instance& instance, instanceObjectKind kind) {
  const URLQuery wide{{"per_page", {"100"}}};
  switch (kind) {
    case instanceObjectKind::natRule:
      return readingOf(s, instance, "/nat_acl" + upstreamQuerySuffix(wide, kNatACLListKeys));
    case instanceObjectKind::snapshot:
      return readingOf(s, instance, "/snapshots" + upstreamQuerySuffix(wide, kSnapshotListKeys));
    case instanceObjectKind::cronSnapshot:
      return readingOf(s, instance, "/cron_snap");
    case instanceObjectKind::disk:
      return readingOf(s, instance, "");
  }
  return Json::object();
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

std::vector<std::int64_t> listedObjectIDs(const Json& answer, instanceObjectKind kind) {
  std::vector<std::int64_t> ids;
  const Json& listing = kind == instanceObjectKind::disk ? upstreamDetail(answer) : answer;
  collectListedIDs(listing, listingOf(kind), 0, ids);
  return ids;
}

Instance instanceOwningObject(const Service& s, std::int64_t userID, std::int64_t instanceID,
                              instanceObjectKind kind, std::int64_t id) {
  Instance instance = upstreamInstance(s, userID, instanceID);
  const std::vector<std::int64_t> ids = listedObjectIDs(objectListingOf(s, instance, kind), kind);
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) throw HTTPError(404, std::string(listingOf(kind).notFound));
  return instance;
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
  return reading(s, userID, instanceID, "/nat_acl" + upstreamQuerySuffix(query, kNatACLListKeys));
}

Json ListInstanceSnapshots(const Service& s, std::int64_t userID, std::int64_t instanceID, const URLQuery& query) {
  return reading(s, userID, instanceID, "/snapshots" + upstreamQuerySuffix(query, kSnapshotListKeys));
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
  const Instance instance = instanceOwningObject(s, userID, instanceID, instanceObjectKind::natRule, natACLID);
  return submitInstanceAdvancedActionForOrder(s, instance, "nat_acl_delete", "DELETE",
                                              hostPath("/nat_acl/", natACLID, "", *instance.UpstreamID), nullptr,
                                              orDefault(remark, "user delete NAT ACL"), std::nullopt, source);
}

InstanceActionResponse CreateInstanceSnapshot(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                              std::int64_t diskID, const Json& payload) {
  const Instance instance = instanceOwningObject(s, userID, instanceID, instanceObjectKind::disk, diskID);
  return submitInstanceAdvancedActionForOrder(s, instance, "snapshot_create", "POST",
                                              hostPath("/disks/", diskID, "/snapshots", *instance.UpstreamID), payload,
                                              "user create snapshot", std::nullopt);
}

InstanceActionResponse DeleteInstanceSnapshot(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                              std::int64_t snapshotID) {
  const Instance instance = instanceOwningObject(s, userID, instanceID, instanceObjectKind::snapshot, snapshotID);
  return submitInstanceAdvancedActionForOrder(s, instance, "snapshot_delete", "DELETE",
                                              hostPath("/snapshots/", snapshotID, "", *instance.UpstreamID), nullptr,
                                              "user delete snapshot", std::nullopt);
}

InstanceActionResponse RestoreInstanceSnapshot(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                               std::int64_t snapshotID) {
  const Instance instance = instanceOwningObject(s, userID, instanceID, instanceObjectKind::snapshot, snapshotID);
  return submitInstanceAdvancedActionForOrder(s, instance, "snapshot_restore", "POST",
                                              hostPath("/snapshots/", snapshotID, "/restore", *instance.UpstreamID),
                                              nullptr, "user restore snapshot", std::nullopt);
}

InstanceActionResponse DeleteCronSnapshot(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                          std::int64_t cronID) {
  const Instance instance = instanceOwningObject(s, userID, instanceID, instanceObjectKind::cronSnapshot, cronID);
  return submitInstanceAdvancedActionForOrder(s, instance, "cron_snapshot_delete", "DELETE",
                                              cloudPath(instance, "/cron_snap/" + std::to_string(cronID)), nullptr,
                                              "user delete cron snapshot", std::nullopt);
}

}  // namespace orv::commerce
