// The console operations of a customer instance.
#include "domain/commerce/instances/instance_actions.h"

#include <algorithm>
#include <string>

#include "db/record.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/package_tables.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/audited_instance_path.h"
#include "domain/commerce/instances/instance_owner_ops.h"
#include "domain/commerce/instances/instance_sync.h"
#include "domain/commerce/orders/cart_pricing.h"
#include "domain/commerce/provision/product_config.h"
#include "domain/commerce/upstream/audited_actions.h"
#include "domain/commerce/upstream/dispatch.h"
#include "domain/commerce/upstream/plugin_manage.h"
#include "domain/commerce/upstream/power_state.h"
#include "net/http_client.h"

namespace orv::commerce {

namespace {

// The caller's instance with its upstream id (400 "instance has no upstream resource"), on a node's
// road: a plugin server's readings and objects are its plugin's, never asked of a node.
Instance upstreamInstance(const Service& s, std::int64_t userID, std::int64_t instanceID) {
  // Ownership is settled first, then the road, then the upstream id, so a plugin server is turned
  // away by requireNodeRoad and not by the missing id. An instance returned from here has
  // UpstreamID set, which the path builders below rely on.
  s.requireDB();
  Instance instance = userInstance(s, userID, instanceID);
  requireNodeRoad(s.db, instance);
  if (!instance.UpstreamID) throw HTTPError(400, "instance has no upstream resource");
  return instance;
}


// The instance must have an UpstreamID, as it is dereferenced unchecked. With upstream id 42 and
// rest "/nat_acl" the path is "/clouds/42/nat_acl".
std::string cloudPath(const Instance& instance, std::string_view rest) {
  return "/clouds/" + std::to_string(*instance.UpstreamID) + std::string(rest);
}

// Prefers the answer's payload when it is an object with content; an empty object, an array or any
// other payload falls back to the whole body.
Json readingOf(const Service& s, const Instance& instance, std::string_view rest) {
  const upstreamCallResult r = fetchInstanceUpstreamPath(s, cloudPath(instance, rest), "GET", {}, instance);
  return r.Payload.is_object() && !r.Payload.empty() ? r.Payload : r.Body;
}

// Loads and checks the instance anew for each reading, so the public readings below need no checks
// of their own.
Json reading(const Service& s, std::int64_t userID, std::int64_t instanceID, std::string_view rest) {
  return readingOf(s, upstreamInstance(s, userID, instanceID), rest);
}

// The query keys each listing forwards. They differ in the last one: list_type for NAT rules, type
// for snapshots. Keys outside these lists never reach the node.
const std::initializer_list<std::string_view> kNatACLListKeys = {"page", "per_page", "orderby",
                                                                 "sort", "search",   "list_type"};
const std::initializer_list<std::string_view> kSnapshotListKeys = {"page", "per_page", "orderby",
                                                                   "sort", "search",   "type"};

// The documented body of each action (see the header).
const std::initializer_list<std::string_view> kResetPasswordFields = {"password", "password_type"};
// These lists are the only filter on what a customer's body may send: documentedFields drops
// whatever is not named here, so a new field must be added here to take effect.
const std::initializer_list<std::string_view> kReinstallFields = {"os", "password", "password_type", "port",
                                                                  "format_data_disk"};
const std::initializer_list<std::string_view> kNatACLFields = {"name", "int_port", "ext_port", "protocol"};
const std::initializer_list<std::string_view> kSnapshotFields = {"name", "remarks", "type"};
// A disk_id in this body names an object, so CreateCronSnapshot checks on the node's road that it
// belongs to the instance.
const std::initializer_list<std::string_view> kCronSnapshotFields = {
    "name", "type", "disk_id", "cycle", "day", "week", "hour", "minute", "keep_num"};

// Reset and reinstall: password_type defaults to 0.
Json withPasswordType(Json body) {
  // Only a missing key is filled; a value the caller gave stays. Since documentedFields drops
  // null, a null password_type also ends up as 0.
  if (!body.contains("password_type")) body["password_type"] = 0;
  return body;
}

// How one kind of object is recognised in a node's answer: the words of its 404, the keys its list
// may sit under, and the keys an entry may carry its id under, in order of preference.
struct objectListing {
  std::string_view notFound;
  std::vector<const char*> lists;  // the kind's own list keys, beside the common ones
  std::vector<const char*> ids;
};

// The tables are function statics, so the returned reference stays valid. The return after the
// switch only serves a value outside the enum.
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

// Walks an answer whose nesting varies and appends the ids it finds. In
// {"data":{"list":[{"id":7}]}} the object at depth 0 leads to data at 1 and to list at 2, where 7
// is taken; anything below depth 3 is ignored. Entries of an array are read for their id but not
// descended into. An id listed under two keys is appended twice, which a membership test does not
// mind.
void collectListedIDs(const Json& v, const objectListing& listing, int depth, std::vector<std::int64_t>& out) {
  if (depth > 3) return;
  if (v.is_array()) {
    for (const Json& e : v) {
      if (!e.is_object()) continue;
      // The first id key that is present and not null decides. If its value is no whole id the
      // entry yields nothing; the later keys are not tried.
      for (const char* key : listing.ids) {
        auto it = e.find(key);
        if (it == e.end() || it->is_null()) continue;
        if (auto id = remoteObjectID(*it)) out.push_back(*id);  // 15.7 is no object's id, not 15's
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
  // One request with a page of 100. per_page must stay in both key lists, or upstreamQuerySuffix
  // would drop it.
  const URLQuery wide{{"per_page", {"100"}}};
  switch (kind) {
    case instanceObjectKind::natRule:
      return readingOf(s, instance, "/nat_acl" + upstreamQuerySuffix(wide, kNatACLListKeys));
    case instanceObjectKind::snapshot:
      return readingOf(s, instance, "/snapshots" + upstreamQuerySuffix(wide, kSnapshotListKeys));
    case instanceObjectKind::cronSnapshot:
      return readingOf(s, instance, "/cron_snap");
    case instanceObjectKind::disk:
      // Disks have no listing path of their own here; they are read out of the instance's detail,
      // at "/clouds/<id>" with nothing after it.
      return readingOf(s, instance, "");
  }
  return Json::object();
}

// Null, arrays and objects are not plain; this keeps nested data out of the bodies sent upstream
// and out of the image comparison.
bool plainValue(const Json& v) { return v.is_string() || v.is_number() || v.is_boolean(); }

// The text under which images are compared, so that the wanted and the offered one go through the
// same normalization. An empty result means the value names no image.
std::string imageKey(const Json& v) {
  const std::optional<Json> normalized = normalizeUpstreamValue(v);
  return normalized && plainValue(*normalized) ? plainText(*normalized) : std::string();
}

void addImage(const Json& v, std::vector<std::string>& out) {
  if (std::string key = imageKey(v); !key.empty()) out.push_back(std::move(key));
}

// Gathers image ids from options of loosely known shape. In [{"id":3,"children":[{"value":"5"}]}]
// the outer entry gives 3 at depth 1, children is the array at depth 2 and its entry gives 5 at
// depth 3. Nothing below depth 4 is read. Unlike the object ids above, every matching key of an
// entry counts, so one entry can offer several values.
void collectOfferedImages(const Json& v, int depth, std::vector<std::string>& out) {
  if (depth > 4) return;
  if (v.is_array()) {
    for (const Json& e : v) {
      if (plainValue(e)) {
        addImage(e, out);
      } else {
        collectOfferedImages(e, depth + 1, out);
      }
    }
    return;
  }
  if (!v.is_object()) return;
  for (const char* key : {"id", "value", "os", "os_id", "image_id", "image"}) {
    if (auto it = v.find(key); it != v.end() && plainValue(*it)) addImage(*it, out);
  }
  for (const char* key : {"children", "images", "list", "items", "options"}) {
    if (auto it = v.find(key); it != v.end()) collectOfferedImages(*it, depth + 1, out);
  }
}

// The reinstall image, normalized, when the product offers it; 400 otherwise.
Json offeredReinstallImage(const Service& s, const Instance& instance, const Json& os) {
  // An empty key is refused below even before the search, so a nested or blank os cannot match. A
  // non-empty one also proves that normalizeUpstreamValue gave a value, which the dereference in
  // the return needs.
  const std::string wanted = imageKey(os);
  const auto [product, group] = productAndGroup(s, instance.ProductID);
  const std::vector<std::string> offered = offeredImages(instance, product, group);
  if (wanted.empty() || std::find(offered.begin(), offered.end(), wanted) == offered.end()) {
    throw HTTPError(400, "reinstall image is not offered for this product");
  }
  return *normalizeUpstreamValue(os);
}

// Returns a view of one of its arguments, so it must be used while both still live, as in the
// calls below within a single expression.
std::string_view orDefault(std::string_view remark, std::string_view fallback) {
  return remark.empty() ? fallback : remark;
}

// For objects addressed by their own id, with the instance only as hostid: "/snapshots/", 9,
// "/restore" and 42 give "/snapshots/9/restore?hostid=42".
std::string hostPath(std::string_view prefix, std::int64_t id, std::string_view rest, std::int64_t upstreamID) {
  return std::string(prefix) + std::to_string(id) + std::string(rest) + "?hostid=" + std::to_string(upstreamID);
}

}  // namespace

// Keeps the listed keys only, with the first value of each, trimmed; a blank value counts as
// absent. For page {" 2 ", "3"} and search {""} the NAT keys give "?page=2", and when nothing is
// left the suffix is empty, without a question mark.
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
  // Disks sit inside the detail, which is unwrapped first; the other kinds are searched from the
  // top of the answer.
  const Json& listing = kind == instanceObjectKind::disk ? upstreamDetail(answer) : answer;
  collectListedIDs(listing, listingOf(kind), 0, ids);
  return ids;
}

// Shares the disk case because both read the same path. There is no check of the instance here:
// the caller must pass one with an UpstreamID.
Json instanceDetailReading(const Service& s, const Instance& instance) {
  return upstreamDetail(objectListingOf(s, instance, instanceObjectKind::disk));
}

// Ties an object id to the caller's instance by looking for it in the instance's own listing. The
// delete, restore and create calls below address the object by its id, so this must run before
// they are submitted. The returned instance has UpstreamID set.
Instance instanceOwningObject(const Service& s, std::int64_t userID, std::int64_t instanceID,
                              instanceObjectKind kind, std::int64_t id) {
  Instance instance = upstreamInstance(s, userID, instanceID);
  const std::vector<std::int64_t> ids = listedObjectIDs(objectListingOf(s, instance, kind), kind);
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) throw HTTPError(404, std::string(listingOf(kind).notFound));
  return instance;
}

// Copies the allowed keys whose values are plain; null and nested values are left out, and a
// payload that is no object gives {}. With the NAT keys, {"name":"web","protocol":null,"x":1}
// becomes {"name":"web"}.
Json documentedFields(const Json& payload, std::initializer_list<std::string_view> keys) {
  Json out = Json::object();
  if (!payload.is_object()) return out;
  for (std::string_view key : keys) {
    auto it = payload.find(key);
    if (it != payload.end() && plainValue(*it)) out[std::string(key)] = *it;
  }
  return out;
}

// Adds up four sources: the image the instance has now, the product's identifier, its configured
// os fields and the group's options. A missing product or group only shortens the list. Duplicates
// stay, as the list is searched for membership.
std::vector<std::string> offeredImages(const Instance& instance, const std::optional<Product>& product,
                                       const std::optional<ProductGroup>& group) {
  std::vector<std::string> out;
  if (instance.OSImage) addImage(Json(*instance.OSImage), out);
  if (product) {
    // The identifier names an image only for this API type; for other types it is left out of the
    // offer.
    if (product->APIIdentifier && TrimSpace(product->APIType) == "dcim_cloud_image") {
      addImage(Json(*product->APIIdentifier), out);
    }
    // Takes the value of each provision config field whose definition resolves to the key "os";
    // fields with another key are passed over.
    for (const Json& field : asSlice(jsonAnyValue(product->ProvisionConfig))) {
      if (field.is_object() && configFieldKeyCommerce(field.value("def", Json())) == "os") {
        addImage(field.value("value", Json()), out);
      }
    }
  }
  if (group) {
    const Json options = jsonAnyValue(group->OSOptions);
    // Options may be a map with the image id as the key, such as {"101":"Debian"}. The collector
    // looks only under fixed keys and would miss 101, so the keys are added here before it runs.
    if (options.is_object()) {
      for (auto it = options.begin(); it != options.end(); ++it) addImage(Json(it.key()), out);
    }
    collectOfferedImages(options, 0, out);
  }
  return out;
}

// Throws 409 for any status but "active", with words that tell the customer which state is in the
// way. A status without words of its own is shown as it is stored.
void requireActiveInstance(const Instance& instance) {
  if (instance.Status == "active") return;
  std::string state;
  if (instance.Status == "suspended") {
    state = "实例已暂停";
  } else if (instance.Status == "expired") {
    state = "实例已到期";
  } else if (instance.Status == "pending" || instance.Status == "provisioning") {
    state = "实例开通中";
  } else {
    state = "实例状态为 " + instance.Status;
  }
  throw HTTPError(409, state + "，无法执行该操作");
}

namespace {

// The caller's instance once it is active.
Instance activeUserInstance(const Service& s, std::int64_t userID, std::int64_t instanceID) {
  // Ownership comes before status, so the state of an instance is told only once userInstance has
  // returned it for this user.
  Instance instance = userInstance(s, userID, instanceID);
  requireActiveInstance(instance);
  return instance;
}

}  // namespace

Json ListInstanceActions(const Service& s, std::int64_t userID, std::int64_t instanceID) {
  s.requireDB();
  const Instance instance = userInstance(s, userID, instanceID);
  Json out = Json::array();
  // Newest first by row id. The query filters by instance alone; it is the userInstance call above
  // that ties the rows to the user.
  for (const UpstreamActionLog& row :
       db::Find<UpstreamActionLog>(s.db, "WHERE instance_id = ? ORDER BY id DESC", {instance.ID})) {
    out.push_back(newUpstreamActionLogResponse(row));
  }
  return out;
}

namespace {

// What a reboot whose answer was lost (or said nothing: a 5xx, a cut reply) is answered: it may
// have run, and no reading can tell. 504, so that the words reach the caller as they stand (a 502
// is answered with the generic upstream failure, which would invite a second reboot); what the node
// said stays in the row and the log.
constexpr std::string_view kPowerStepUnconfirmed = "电源指令可能已送达，上游未确认结果，请稍后查看实例状态，勿重复操作";

// The power word the node shows once a power action took effect; nullopt for a reboot.
std::optional<std::string_view> powerWordAfter(std::string_view action) {
  // Both shutdown words lead to the same reading, so a read-back shows that the server is off, not
  // which of the two did it.
  if (action == "power-on") return "on";
  if (action == "shutdown" || action == "hard-shutdown") return "off";
  return std::nullopt;
}

}  // namespace

// Checks the word, the owner and the status, then tries the plugin's road and only then the
// node's. The node's step is recorded as an audit row, and its outcome is sorted into accepted,
// refused, never sent or unconfirmed.
InstanceActionResponse RunPowerAction(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                      std::string_view action, std::string_view source, std::string_view remark) {
  s.requireDB();
  // An unknown word is refused before the instance is loaded. The entry found also holds the
  // path's tail used for the submit below.
  const auto power = powerActionPaths.find(action);
  if (power == powerActionPaths.end()) throw HTTPError(400, "不支持的实例动作");
  const Instance instance = userInstance(s, userID, instanceID);
  // Only the customer's own calls need an active instance; any other source may power one that is
  // suspended or expired.
  if (source == kActionSourceUser) requireActiveInstance(instance);
  // A filled result means the plugin handled the action. This stands before the UpstreamID test
  // because a server on the plugin's road need not have an upstream id and would be refused there.
  if (std::optional<InstanceActionResponse> plugin = runOnPluginRoad(s, instance, action, Json::object(), source)) {
    (*plugin->Result)["message"] = "指令已下发";
    return *plugin;
  }
  if (!instance.UpstreamID) throw HTTPError(400, "实例尚未绑定上游资源，无法提交电源动作");
  // Power on and off leave a state the node shows, so an answer that says nothing leaves the step
  // open to be read back; a reboot leaves none to tell it from the server before it.
  const std::optional<std::string_view> shows = powerWordAfter(action);
  // Declared outside the try because the read-back and the reply after it use the row.
  UpstreamActionLog row;
  // Builds the error without throwing, so that one handler can take its text and another can throw
  // it. The reason goes to the log only; the customer gets the fixed words.
  const auto unconfirmed = [&](std::string_view why) {
    if (s.logger) {
      s.logger->Warn("power step outcome unknown",
                     {{"instance_id", instance.ID}, {"action", std::string(action)}, {"error", std::string(why)}});
    }
    return HTTPError(504, std::string(kPowerStepUnconfirmed));
  };
  try {
    // For on and off the expected state goes along with the step; for a reboot it is null, as
    // there is no state to compare with.
    row = submitUpstreamActionWithAudit(s, instance, action, source, std::nullopt, std::nullopt, "POST",
                                        cloudPath(instance, power->second), nullptr,
                                        orDefault(remark, "用户实例电源动作"),
                                        shows ? expectedPowerState(*shows) : Json(nullptr));
  } catch (const UpstreamActionRefused& e) {
    // A node's answer that said nothing certain (502 here; a refusal is 400): it may have run. The
    // row, with what the node said, goes with the answer (a staff batch shows it).
    if (e.Status == 502) throw UpstreamActionRefused(504, unconfirmed(e.what()).Error(), e.Row);
    // A refusal with any other status is certain, so it goes on unchanged with its own words and
    // row.
    throw;
  } catch (const HTTPError&) {
    // These already carry the status and words meant for the caller. Without this handler the last
    // one would catch them and could turn them into a 504.
    throw;
  } catch (const db::Error&) {
    // A database failure says nothing about the node's step and must not be reported as an
    // unconfirmed one, so it too is passed on ahead of the general handler.
    throw;
  } catch (const std::exception& e) {
    // Never 500: a request that never left is a gateway failure; one that may have reached the
    // node (a reboot whose answer was lost) is said to be unconfirmed.
    if (upstreamStepNeverSent(e)) throw HTTPError(502, e.what());
    // Whatever is not known to have stayed unsent is treated as possibly done, so the customer is
    // told not to repeat it.
    throw unconfirmed(e.what());
  }
  // A running row without a task id has no task to follow, so the node's power state is read
  // instead. When that settles nothing, the ordinary reply below is given from the row as
  // submitted.
  if (row.Status == kActionStatusRunning && !row.UpstreamTaskID) {
    if (std::optional<InstanceActionResponse> read = readBackOpenPowerStep(s, row.ID)) return *read;
  }
  InstanceActionResponse out = instanceActionResponseFromLog(row);
  (*out.Result)["message"] = "指令已下发";
  return out;
}

// ---- readings ----

Json ListInstanceNatACL(const Service& s, std::int64_t userID, std::int64_t instanceID, const URLQuery& query) {
  // The customer's query is cut to the listing's own keys before it becomes part of the path.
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
  // Tasks take paging and ordering only; a search or type in the query is dropped.
  return reading(s, userID, instanceID, "/tasks" + upstreamQuerySuffix(query, {"page", "per_page", "orderby", "sort"}));
}

Json InstanceMonitorChart(const Service& s, std::int64_t userID, std::int64_t instanceID, const URLQuery& query) {
  // A copy, because the default below changes the map and the caller's query is const.
  URLQuery chart = query;
  auto& type = chart["type"];
  // A missing, empty or blank type becomes cpu, so the chart request always names one. Only the
  // first value is tested because only the first is sent.
  if (type.empty() || TrimSpace(type.front()).empty()) type = {"cpu"};
  return reading(s, userID, instanceID, "/charts" + upstreamQuerySuffix(chart, {"type", "select", "start", "end"}));
}

// ---- changing actions ----

InstanceActionResponse ResetInstancePassword(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                             const Json& payload) {
  s.requireDB();
  // Called for its exceptions alone; the instance itself is not needed, as runAuditedInstancePath
  // takes the ids.
  activeUserInstance(s, userID, instanceID);
  return runAuditedInstancePath(s, userID, instanceID, "reset_password", "PUT", "password",
                                withPasswordType(documentedFields(payload, kResetPasswordFields)),
                                "user reset instance password");
}

InstanceActionResponse ReinstallInstance(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                         const Json& payload) {
  s.requireDB();
  const Instance instance = activeUserInstance(s, userID, instanceID);
  // Before the offered images are read from the node a plugin server has none of.
  requirePluginOffersAction(s, instance, "reinstall");
  Json body = withPasswordType(documentedFields(payload, kReinstallFields));
  // Three cases: no os leaves the body without one, an os that normalizes to nothing is removed as
  // if not given, and any other must be offered by the product or the request ends with 400. What
  // is sent is the normalized value, the same one that was checked.
  if (auto os = body.find("os"); os != body.end()) {
    if (normalizeUpstreamValue(*os)) {
      *os = offeredReinstallImage(s, instance, *os);
    } else {
      body.erase(os);
    }
  }
  return runAuditedInstancePath(s, userID, instanceID, "reinstall", "PUT", "reinstall?image_client_hidden=0", body,
                                "user reinstall instance");
}

// Puts the active-status check in front of RunPluginManageAction, which receives the action word
// and the payload unfiltered.
InstanceActionResponse RunCustomerPluginAction(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                               std::string_view action, const Json& payload) {
  s.requireDB();
  activeUserInstance(s, userID, instanceID);
  return RunPluginManageAction(s, userID, instanceID, action, payload, false);
}

// The customer's form: the user as source, and an empty remark that makes the other overload use
// its default text.
InstanceActionResponse CreateInstanceNatACL(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                            const Json& payload) {
  return CreateInstanceNatACL(s, userID, instanceID, payload, kActionSourceUser, {});
}

InstanceActionResponse CreateInstanceNatACL(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                            const Json& payload, std::string_view source, std::string_view remark) {
  s.requireDB();
  // Here, as in RunPowerAction, the status binds only the customer; another source may add a rule
  // to an instance that is not active.
  if (source == kActionSourceUser) activeUserInstance(s, userID, instanceID);
  const Json body = documentedFields(payload, kNatACLFields);
  // A port the node is asked to forward is a whole number 1 to 65535.
  for (const char* key : {"int_port", "ext_port"}) {
    auto it = body.find(key);
    if (it == body.end()) continue;
    const std::optional<std::int64_t> port = int64FromAny(*it);
    // A port that is absent is let through, but one that is given must be whole and in range. The
    // comparison as double catches a fraction lost in the conversion: 80.5 read as 80 differs from
    // 80.0 and is refused, while 80.0 passes. The body keeps the value as given; the converted
    // number serves the check only.
    if (!port || *port < 1 || *port > 65535 || (it->is_number_float() && it->get<double>() != static_cast<double>(*port))) {
      throw HTTPError(400, "端口范围无效，请输入 1-65535 之间的端口");
    }
  }
  return runAuditedInstancePath(s, userID, instanceID, "nat_acl_create", "POST", "nat_acl", body,
                                orDefault(remark, "user create NAT ACL"), source);
}

InstanceActionResponse CreateCronSnapshot(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                          const Json& payload) {
  s.requireDB();
  // The instance is kept, unlike in ResetInstancePassword, because the product's road decides
  // whether the disk is checked here.
  const Instance instance = activeUserInstance(s, userID, instanceID);
  const Json body = documentedFields(payload, kCronSnapshotFields);
  // A plugin server's disks are its plugin's to check.
  if (auto disk = body.find("disk_id"); disk != body.end() && !pluginRoadProduct(s.db, instance)) {
    // The disk checked is the disk sent: an id that is not whole (15.7) names none.
    const std::optional<std::int64_t> diskID = remoteObjectID(*disk);
    // Uses the same words as for a disk that is not in the listing, so both cases look alike to
    // the caller.
    if (!diskID) throw HTTPError(404, std::string(listingOf(instanceObjectKind::disk).notFound));
    // The returned instance is dropped; the call is there for its 404 when the disk is not this
    // instance's. The disk travels in the body, so no path ties it to the instance.
    instanceOwningObject(s, userID, instanceID, instanceObjectKind::disk, *diskID);
  }
  return runAuditedInstancePath(s, userID, instanceID, "cron_snapshot_create", "POST", "cron_snap", body,
                                "user create cron snapshot");
}

InstanceActionResponse DeleteInstanceNatACL(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                            std::int64_t natACLID) {
  // Customer's form of the delete, with the default remark filled in by the overload below.
  return DeleteInstanceNatACL(s, userID, instanceID, natACLID, kActionSourceUser, {});
}

InstanceActionResponse DeleteInstanceNatACL(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                            std::int64_t natACLID, std::string_view source, std::string_view remark) {
  s.requireDB();
  if (source == kActionSourceUser) activeUserInstance(s, userID, instanceID);
  // Loads the instance without a status check, since the line above has already applied it where
  // the source calls for it. Ownership is still checked for every source.
  if (auto plugin = runOnPluginRoad(s, userInstance(s, userID, instanceID), "nat_acl_delete",
                                 Json{{"nat_acl_id", natACLID}}, source)) {
    return *plugin;
  }
  // The rule is looked up in this instance's NAT listing before the delete goes out, and a rule
  // that is not there ends in 404. UpstreamID can be dereferenced below because of this call.
  const Instance instance = instanceOwningObject(s, userID, instanceID, instanceObjectKind::natRule, natACLID);
  return submitInstanceAdvancedActionForOrder(s, instance, "nat_acl_delete", "DELETE",
                                              hostPath("/nat_acl/", natACLID, "", *instance.UpstreamID), nullptr,
                                              orDefault(remark, "user delete NAT ACL"), std::nullopt, source);
}

InstanceActionResponse CreateInstanceSnapshot(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                              std::int64_t diskID, const Json& payload) {
  s.requireDB();
  // Before the node is asked whose object it is: a plugin server has no node to ask.
  Json pluginPayload = documentedFields(payload, kSnapshotFields);
  // The plugin gets the disk as a field. For the node it stands in the path instead, which is why
  // the body for the node is built afresh below without it.
  pluginPayload["disk_id"] = diskID;
  // The status check runs as the argument is built, so an instance that is not active throws
  // before either road is tried.
  if (auto plugin = runOnPluginRoad(s, activeUserInstance(s, userID, instanceID), "snapshot_create", pluginPayload)) {
    return *plugin;
  }
  // Only the node's road reaches this line. The disk must be in the instance's detail, or nothing
  // is submitted.
  const Instance instance = instanceOwningObject(s, userID, instanceID, instanceObjectKind::disk, diskID);
  return submitInstanceAdvancedActionForOrder(s, instance, "snapshot_create", "POST",
                                              hostPath("/disks/", diskID, "/snapshots", *instance.UpstreamID),
                                              documentedFields(payload, kSnapshotFields), "user create snapshot",
                                              std::nullopt);
}

InstanceActionResponse DeleteInstanceSnapshot(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                              std::int64_t snapshotID) {
  s.requireDB();
  // Before the node is asked whose object it is: a plugin server has no node to ask.
  if (auto plugin = runOnPluginRoad(s, activeUserInstance(s, userID, instanceID), "snapshot_delete",
                                 Json{{"snapshot_id", snapshotID}})) {
    return *plugin;
  }
  // Confirms against the instance's snapshot listing that the id is its own; the delete path leads
  // with the snapshot's id and names the instance only as hostid.
  const Instance instance = instanceOwningObject(s, userID, instanceID, instanceObjectKind::snapshot, snapshotID);
  return submitInstanceAdvancedActionForOrder(s, instance, "snapshot_delete", "DELETE",
                                              hostPath("/snapshots/", snapshotID, "", *instance.UpstreamID), nullptr,
                                              "user delete snapshot", std::nullopt);
}

// Follows the same order as the delete: active status, plugin's road, ownership on the node, then
// the submit. The POST has no body, as the path already says which snapshot to restore.
InstanceActionResponse RestoreInstanceSnapshot(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                               std::int64_t snapshotID) {
  s.requireDB();
  // Before the node is asked whose object it is: a plugin server has no node to ask.
  if (auto plugin = runOnPluginRoad(s, activeUserInstance(s, userID, instanceID), "snapshot_restore",
                                 Json{{"snapshot_id", snapshotID}})) {
    return *plugin;
  }
  // Left out, a snapshot id from another server could be sent together with this instance's
  // hostid.
  const Instance instance = instanceOwningObject(s, userID, instanceID, instanceObjectKind::snapshot, snapshotID);
  return submitInstanceAdvancedActionForOrder(s, instance, "snapshot_restore", "POST",
                                              hostPath("/snapshots/", snapshotID, "/restore", *instance.UpstreamID),
                                              nullptr, "user restore snapshot", std::nullopt);
}

// The plugin is given the id under cron_snapshot_id, while the route's path parameter is called
// cron_id; the two names are independent.
InstanceActionResponse DeleteCronSnapshot(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                          std::int64_t cronID) {
  s.requireDB();
  // Before the node is asked whose object it is: a plugin server has no node to ask.
  if (auto plugin = runOnPluginRoad(s, activeUserInstance(s, userID, instanceID), "cron_snapshot_delete",
                                 Json{{"cron_snapshot_id", cronID}})) {
    return *plugin;
  }
  const Instance instance = instanceOwningObject(s, userID, instanceID, instanceObjectKind::cronSnapshot, cronID);
  // Unlike the snapshot calls, this path lies under the instance itself: upstream id 42 and cron
  // id 5 give "/clouds/42/cron_snap/5", with no hostid.
  return submitInstanceAdvancedActionForOrder(s, instance, "cron_snapshot_delete", "DELETE",
                                              cloudPath(instance, "/cron_snap/" + std::to_string(cronID)), nullptr,
                                              "user delete cron snapshot", std::nullopt);
}

}  // namespace orv::commerce
