#pragma once
// The console of one customer instance: its audit trail, power actions, live readings at the
// upstream, and the changing actions (each recorded as one `upstream_action_logs` row). Every
// operation takes the caller and the instance id and loads the caller's own visible instance
// (404 "实例不存在").
//
//   InstanceActionResponse r = RunPowerAction(s, userID, instanceID, "reboot");
//   Json rules = ListInstanceNatACL(s, userID, instanceID, {{"page", {"2"}}});
//   r = ResetInstancePassword(s, userID, instanceID, Json{{"password", "..."}});

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/upstream/action_log.h"
#include "domain/commerce/upstream/client.h"

namespace orv::commerce {

// A request's URL query: every value of each key.
using URLQuery = FormValues;

// A changing action of the owner needs a running server: 409 naming the state unless the instance
// is active ("实例已暂停，无法执行该操作" for a suspended one; an owner who suspended it unsuspends
// first). Checked before anything is sent or recorded. Readings and administrators' actions do not
// ask.
void requireActiveInstance(const Instance& instance);

// The instance's rows, newest first (an empty list when there are none).
Json ListInstanceActions(const Service& s, std::int64_t userID, std::int64_t instanceID);

// "power-on", "shutdown", "hard-shutdown" or "reboot" (exactly; else 400 "不支持的实例动作"),
// posted to the upstream (never to a plugin) with source "user", on an active instance only
// (requireActiveInstance). Administrators pass their own source and remark (an empty remark keeps
// the owner's) and act in any state.
InstanceActionResponse RunPowerAction(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                      std::string_view action, std::string_view source = kActionSourceUser,
                                      std::string_view remark = {});

// ---- live readings: the upstream answer's data object when non-empty, else its body ----

Json ListInstanceNatACL(const Service& s, std::int64_t userID, std::int64_t instanceID, const URLQuery& query);
Json ListInstanceSnapshots(const Service& s, std::int64_t userID, std::int64_t instanceID, const URLQuery& query);
Json ListCronSnapshots(const Service& s, std::int64_t userID, std::int64_t instanceID);
Json GetInstanceFirewall(const Service& s, std::int64_t userID, std::int64_t instanceID);
Json ListInstanceTasks(const Service& s, std::int64_t userID, std::int64_t instanceID, const URLQuery& query);
// `type` defaults to "cpu".
Json InstanceMonitorChart(const Service& s, std::int64_t userID, std::int64_t instanceID, const URLQuery& query);

// The kept keys' first values, trimmed, the blank ones dropped, as "?k=v&..." in key order
// (form encoding); "" when none is left.
std::string upstreamQuerySuffix(const URLQuery& query, std::initializer_list<std::string_view> keys);

// ---- what a customer's request may name or carry upstream ----
//
// Every customer of a node shares the shop's one account there, so the node cannot tell whose
// object an id is or which fields a customer may set. An id a route names is first looked up in
// the instance's own listing at the upstream, and a body keeps only the documented fields of its
// action, each a plain value (text, number or boolean):
//
//   reset password    password, password_type
//   reinstall         os (an image the product offers), password, password_type, port, format_data_disk
//   NAT rule          name, int_port, ext_port, protocol
//   snapshot          name, remarks, type
//   cron snapshot     name, type, disk_id (a disk of the instance), cycle, day, week, hour, minute, keep_num

// Objects a customer route names inside one instance.
enum class instanceObjectKind { natRule, snapshot, cronSnapshot, disk };

// The caller's instance with its upstream id (400 "instance has no upstream resource"), once `id`
// is found in the instance's own listing: NAT rules in GET nat_acl and snapshots (backups too) in
// GET snapshots, both asked with per_page 100; scheduled snapshots in GET cron_snap; disks in the
// detail GET /clouds/<upstream id>. An id that is not listed answers 404 ("NAT 规则不存在", "快照不存在",
// "定时快照不存在", "磁盘不存在") and nothing is sent; a listing that fails passes its error.
Instance instanceOwningObject(const Service& s, std::int64_t userID, std::int64_t instanceID,
                              instanceObjectKind kind, std::int64_t id);

// The instance's detail as its node answers GET /clouds/<upstream id> (the disk listing of
// instanceOwningObject); an upstream failure throws.
Json instanceDetailReading(const Service& s, const Instance& instance);

// The ids a listing answer names (pure): the `id` (disks also `diskid`, `disk_id`) of each object
// in the lists found at the answer itself or under "list", "data", "rows", "items" and the kind's
// own keys (nat_acl, rules; snapshot(s), snap, backup(s); cron_snap, cron_snapshot; disk(s)),
// down to three levels. A disk listing is read from the detail with its host_data/host/cloud
// object merged over it.
std::vector<std::int64_t> listedObjectIDs(const Json& answer, instanceObjectKind kind);

// The payload's members of those names whose values are plain (text, number, boolean); an
// object in every case.
Json documentedFields(const Json& payload, std::initializer_list<std::string_view> keys);

// The image ids a product offers its instances (pure), normalized ("12|CentOS" is "12"): the
// image the instance was built with, the api_identifier of a dcim_cloud_image product, the value
// of its `os` provisioning field, and its group's OS options (a list of ids or of objects whose
// id, value, os, os_id, image_id or image names one, nested under children, images, list, items or
// options; an object of ids as keys).
std::vector<std::string> offeredImages(const Instance& instance, const std::optional<Product>& product,
                                       const std::optional<ProductGroup>& group);

// ---- changing actions ----
//
// Every one of them, deletes included, needs an active instance when the owner asks
// (requireActiveInstance), checked before anything is looked up at the node or sent.

// The owner's plugin management action (RunPluginManageAction without the administrator flag).
InstanceActionResponse RunCustomerPluginAction(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                               std::string_view action, const Json& payload);

// Through the plugin or "/clouds/<upstream id>/...": `password_type` 0 added when absent.
InstanceActionResponse ResetInstancePassword(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                             const Json& payload);
// An `os` the product does not offer: 400 "reinstall image is not offered for this product", nothing
// sent.
InstanceActionResponse ReinstallInstance(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                         const Json& payload);
InstanceActionResponse CreateInstanceNatACL(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                            const Json& payload);
// The NAT rule operations with the source and remark of another caller, as RunPowerAction takes them
// (an administrator acts in any state).
InstanceActionResponse CreateInstanceNatACL(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                            const Json& payload, std::string_view source, std::string_view remark);
InstanceActionResponse CreateCronSnapshot(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                          const Json& payload);

// Always to the upstream, once the named object is the instance's own (instanceOwningObject); 400
// "instance has no upstream resource" without an upstream id.
InstanceActionResponse DeleteInstanceNatACL(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                            std::int64_t natACLID);
InstanceActionResponse DeleteInstanceNatACL(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                            std::int64_t natACLID, std::string_view source, std::string_view remark);
InstanceActionResponse CreateInstanceSnapshot(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                              std::int64_t diskID, const Json& payload);
InstanceActionResponse DeleteInstanceSnapshot(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                              std::int64_t snapshotID);
InstanceActionResponse RestoreInstanceSnapshot(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                               std::int64_t snapshotID);
InstanceActionResponse DeleteCronSnapshot(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                          std::int64_t cronID);

}  // namespace orv::commerce
