// What a paid step changes upstream, the node's state before it was sent, and reading it back.
#include "domain/commerce/upstream/expected_state.h"

#include <algorithm>
#include <initializer_list>

#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/instance_sync.h"
#include "domain/commerce/upstream/client.h"
#include "domain/commerce/upstream/dispatch.h"
#include "net/http_client.h"

namespace orv::commerce {

namespace {

// Parameters of a package that name the server rather than size it: never compared.
constexpr std::initializer_list<const char*> kIdentityParams = {"os", "rid", "hostname", "rootpass", "password",
                                                                "product_id", "client", "remarks"};
// Members of an expected state that are not conditions of their own.
constexpr std::initializer_list<const char*> kStateMeta = {"before",        "before_unreadable", "unsent",
                                                             "sent_at",       "resends",           "unread_since",
                                                             "given_back_at", "late_effect"};

constexpr auto kReadTimeout = std::chrono::seconds(8);

bool oneOfKeys(std::string_view key, std::initializer_list<const char*> keys) {
  return std::any_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; });
}

// What the node's detail shows of a package parameter: under its own name, else under the names a
// node reports that resource by (a parameter "bw" is shown as "out_bw", "memory" as "mem", ...).
Json shownPackageValue(const Json& detail, const std::string& key) {
  if (Json v = jsonMember(detail, key.c_str()); !v.is_null()) return v;
  static const std::vector<std::vector<const char*>> kSameResource = {
      {"cpu", "vcpu", "cpus"},
      {"memory", "mem", "ram"},
      {"bw", "out_bw", "bandwidth"},
      {"in_bw", "inbound_bw"},
      {"system_disk", "system_disk_size"},
      {"ip_num", "ipnum"},
  };
  for (const auto& names : kSameResource) {
    if (std::none_of(names.begin(), names.end(), [&](const char* n) { return key == n; })) continue;
    for (const char* n : names) {
      if (Json v = jsonMember(detail, n); !v.is_null()) return v;
    }
  }
  return nullptr;
}

bool sameReading(const Json& shown, const Json& want) {
  const std::optional<std::int64_t> a = intFromAny({shown});
  const std::optional<std::int64_t> b = intFromAny({want});
  if (a && b) return *a == *b;
  return TrimSpace(plainText(shown)) == TrimSpace(plainText(want));
}

// The disks an instance detail lists ("disk", "disks", "data_disks"); nullopt when it lists none.
std::optional<std::vector<Json>> listedDisks(const Json& detail) {
  for (const char* key : {"disks", "disk", "data_disks"}) {
    const Json list = jsonMember(detail, key);
    if (!list.is_array()) continue;
    std::vector<Json> out;
    for (const Json& d : list) {
      if (d.is_object()) out.push_back(d);
    }
    return out;
  }
  return std::nullopt;
}

// The first id member the disk shows decides; one that is no whole id (15.7, "15abc", -3) names
// no disk, so the disk counts as listed without an id (never as the disk of a truncated id).
std::optional<std::int64_t> diskIDOf(const Json& disk) {
  for (const char* key : {"id", "diskid", "disk_id"}) {
    const Json v = jsonMember(disk, key);
    if (v.is_null() || TrimSpace(plainText(v)).empty()) continue;
    return remoteObjectID(v);
  }
  return std::nullopt;
}

std::optional<std::int64_t> diskSizeOf(const Json& disk) {
  return intFromAny({jsonMember(disk, "size"), jsonMember(disk, "capacity"), jsonMember(disk, "disk_size")});
}

bool isSystemDisk(const Json& disk) { return ToLowerASCII(TrimSpace(plainText(jsonMember(disk, "type")))) == "system"; }

// Whether every data disk the detail lists carries an id: only then is its id list the whole list.
bool everyDataDiskHasAnID(const std::vector<Json>& disks) {
  return std::all_of(disks.begin(), disks.end(), [](const Json& d) { return isSystemDisk(d) || diskIDOf(d); });
}

// The ids listed before the send that the detail no longer lists, less those in `deletedSince`:
// the node changed its ids (or lost a disk), so a new id in its list proves nothing.
bool listedIDsChanged(const std::vector<Json>& disks, const Json& idsBefore,
                      const std::vector<std::int64_t>& deletedSince = {}) {
  for (const Json& v : idsBefore.is_array() ? idsBefore : Json::array()) {
    const std::optional<std::int64_t> id = remoteObjectID(v);
    if (!id) return true;
    if (std::find(deletedSince.begin(), deletedSince.end(), *id) != deletedSince.end()) continue;
    if (std::none_of(disks.begin(), disks.end(), [&](const Json& d) { return diskIDOf(d) == id; })) return true;
  }
  return false;
}

// The node's due date as its detail shows it: nullopt when it shows none; a shown value that
// does not read as a time is an error text.
struct DueShown {
  bool present = false;
  std::optional<db::Time> due;
};
DueShown shownDue(const Json& detail) {
  for (const char* key : {"nextduedate", "next_due_date", "expires_at", "due_time"}) {
    const Json v = jsonMember(detail, key);
    if (v.is_null()) continue;
    return {true, upstreamExpiry(v)};
  }
  return {};
}

// The package values a state asks for: its "package" object, or the flat members of a row written
// before that form.
Json packageWanted(const Json& expected) {
  if (const Json pkg = jsonMember(expected, "package"); pkg.is_object()) return pkg;
  Json flat = Json::object();
  for (const auto& [key, want] : expected.items()) {
    if (oneOfKeys(key, kStateMeta) || oneOfKeys(key, {"due", "due_after", "disk", "gone", "unreadable"})) continue;
    flat[key] = want;
  }
  return flat;
}

bool wantsDue(const Json& expected) { return expected.contains("due") || expected.contains("due_after"); }

EffectReading unreadable(std::string why) { return {EffectShown::Unreadable, std::move(why)}; }
EffectReading notShown(std::string why) { return {EffectShown::No, std::move(why)}; }
EffectReading shown() { return {EffectShown::Yes, ""}; }

EffectReading readDue(const Json& detail, const Json& before) {
  const std::optional<db::Time> dueBefore = parseRFC3339(plainText(jsonMember(before, "due")));
  if (!dueBefore) return unreadable("发送前上游实例未显示到期时间");
  const DueShown now = shownDue(detail);
  if (!now.present) return unreadable("上游实例不显示到期时间");
  if (!now.due) return unreadable("上游实例的到期时间无法读取");
  if (*now.due > *dueBefore) return shown();
  return notShown("上游实例的到期时间未比发送前延后");
}

EffectReading readPackage(const Json& detail, const Json& want, const Json& before) {
  int changed = 0;
  for (const auto& [key, target] : want.items()) {
    const Json was = jsonMember(before, key.c_str());
    // What the node did not show before, or showed at the target already, proves nothing.
    if (was.is_null() || sameReading(was, target)) continue;
    const Json now = shownPackageValue(detail, key);
    if (now.is_null()) return unreadable("上游实例不显示 " + key);
    if (!sameReading(now, target)) return notShown("上游实例的 " + key + " 未变更");
    ++changed;
  }
  if (changed == 0) return unreadable("升级前上游实例已显示目标配置或不显示这些配置，读数无法证明变更");
  return shown();
}

EffectReading readDisk(const Json& detail, const Json& want, const Json& before) {
  const std::optional<std::vector<Json>> disks = listedDisks(detail);
  if (!disks) return unreadable("上游实例不显示磁盘列表");
  const std::int64_t size = int64FromAny(jsonMember(want, "size")).value_or(0);
  if (const Json id = jsonMember(want, "id"); !id.is_null()) {
    const std::optional<std::int64_t> diskID = remoteObjectID(id);
    if (!diskID) return unreadable("磁盘 ID 无法识别");
    const std::optional<std::int64_t> sizeBefore = int64FromAny(jsonMember(before, "disk_size"));
    if (!sizeBefore) return unreadable("发送前上游实例未显示该磁盘的容量");
    if (*sizeBefore >= size) return unreadable("该磁盘发送前已达目标容量，读数无法证明扩容");
    for (const Json& d : *disks) {
      if (diskIDOf(d) == diskID) return diskSizeOf(d).value_or(0) >= size ? shown() : notShown("磁盘容量尚未变更");
    }
    return notShown("上游实例未列出该磁盘");
  }
  const Json idsBefore = jsonMember(before, "disk_ids");
  if (!idsBefore.is_array()) return unreadable("发送前上游实例未列出磁盘或所列磁盘缺少 ID");
  if (listedIDsChanged(*disks, idsBefore)) return unreadable("上游实例的磁盘 ID 与发送前所列不一致");
  std::vector<std::int64_t> known;
  for (const Json& list : {idsBefore, jsonMember(want, "not_ids")}) {
    for (const Json& v : list.is_array() ? list : Json::array()) {
      if (auto n = remoteObjectID(v)) known.push_back(*n);
    }
  }
  for (const Json& d : *disks) {
    // Only a disk with an id the node did not list before is new; one without an id proves nothing.
    const std::optional<std::int64_t> id = diskIDOf(d);
    if (!id || std::find(known.begin(), known.end(), *id) != known.end()) continue;
    if (isSystemDisk(d)) continue;
    if (diskSizeOf(d) == size) return shown();
  }
  return notShown("上游实例未列出新磁盘");
}

// The detail object of a GET /clouds/<id> reply (DCIM nesting, ZJMF host_data).
Json cloudDetail(const Json& payload) {
  for (const char* key : {"host_data", "host", "cloud"}) {
    const Json nested = jsonMember(payload, key);
    if (nested.is_object()) return nested;
  }
  return payload;
}

}  // namespace

std::vector<std::int64_t> listedDiskIDs(const Json& detail) {
  std::vector<std::int64_t> ids;
  for (const Json& d : listedDisks(detail).value_or(std::vector<Json>{})) {
    if (auto id = diskIDOf(d)) ids.push_back(*id);
  }
  return ids;
}

std::optional<bool> diskListed(const Json& detail, std::int64_t diskID) {
  const std::optional<std::vector<Json>> disks = listedDisks(detail);
  if (!disks) return std::nullopt;
  bool unnamed = false;
  for (const Json& d : *disks) {
    const std::optional<std::int64_t> id = diskIDOf(d);
    if (id == diskID) return true;
    unnamed = unnamed || (!id && !isSystemDisk(d));
  }
  // A data disk listed without its id may be this one.
  if (unnamed) return std::nullopt;
  return false;
}

std::optional<std::int64_t> listedDiskSize(const Json& detail, std::int64_t diskID) {
  for (const Json& d : listedDisks(detail).value_or(std::vector<Json>{})) {
    if (diskIDOf(d) == diskID) return diskSizeOf(d);
  }
  return std::nullopt;
}

std::optional<std::int64_t> createdDiskShown(const Json& detail, const Json& expected,
                                             const std::vector<std::int64_t>& taken,
                                             const std::vector<std::int64_t>& deletedSince) {
  const std::optional<std::int64_t> size = int64FromAny(jsonMember(jsonMember(expected, "disk"), "size"));
  const Json idsBefore = jsonMember(jsonMember(expected, "before"), "disk_ids");
  if (!size || !idsBefore.is_array()) return std::nullopt;
  const std::vector<Json> disks = listedDisks(detail).value_or(std::vector<Json>{});
  if (listedIDsChanged(disks, idsBefore, deletedSince)) return std::nullopt;
  std::vector<std::int64_t> known(taken);
  for (const Json& id : idsBefore) {
    if (auto v = remoteObjectID(id)) known.push_back(*v);
  }
  std::optional<std::int64_t> found;
  for (const Json& d : disks) {
    if (isSystemDisk(d)) continue;
    const std::optional<std::int64_t> id = diskIDOf(d);
    // A data disk listed without an id may be the one bought: which one it is cannot be told.
    if (!id) {
      const std::optional<std::int64_t> listedSize = diskSizeOf(d);
      if (!listedSize || *listedSize == *size) return std::nullopt;
      continue;
    }
    if (std::find(known.begin(), known.end(), *id) != known.end()) continue;
    if (diskSizeOf(d) != size) continue;
    if (found) return std::nullopt;  // two candidates: which one was bought cannot be told
    found = id;
  }
  return found;
}

Json expectedRenewalState() { return Json{{"due", "later"}}; }

Json expectedPackageChange(const Json& currentParams, const Json& targetParams) {
  Json changed = Json::object();
  if (targetParams.is_object()) {
    for (const auto& [key, target] : targetParams.items()) {
      if (oneOfKeys(key, kIdentityParams) || TrimSpace(plainText(target)).empty()) continue;
      const Json current = jsonMember(currentParams, key.c_str());
      if (!current.is_null() && sameReading(current, target)) continue;
      changed[key] = target;
    }
  }
  if (changed.empty()) return unreadableEffectState("升级前后套餐没有可核对的配置差异");
  return Json{{"package", changed}};
}

Json expectedNewDiskState(std::int64_t sizeGB) { return Json{{"disk", {{"size", sizeGB}}}}; }

Json expectedDiskSizeState(std::int64_t diskID, std::int64_t sizeGB) {
  return Json{{"disk", {{"id", diskID}, {"size", sizeGB}}}};
}

Json expectedGoneState() { return Json{{"gone", true}}; }

Json unreadableEffectState(std::string_view why) { return Json{{"unreadable", std::string(why)}}; }

std::optional<std::string> effectUnreadableReason(const Json& expected) {
  // Send marks alone (a step that is not paid carries only its send time) say nothing of the effect.
  bool saysNothing = true;
  if (expected.is_object()) {
    for (const auto& [key, value] : expected.items()) {
      if (!oneOfKeys(key, kStateMeta)) saysNothing = false;
    }
  }
  if (saysNothing) return std::string("没有可核对的预期状态");
  if (auto it = expected.find("unreadable"); it != expected.end()) {
    const std::string why(TrimSpace(plainText(*it)));
    return why.empty() ? std::string("结果无法从上游读取") : why;
  }
  return std::nullopt;
}

bool needsReadingBefore(const Json& expected) {
  if (effectUnreadableReason(expected) || expected.contains("gone")) return false;
  return !expected.contains("before") && !expected.contains("before_unreadable");
}

Json withReadingBefore(const Json& expected, const Json& detailBefore) {
  Json before = Json::object();
  if (wantsDue(expected)) {
    if (const DueShown due = shownDue(detailBefore); due.due) before["due"] = db::FormatRFC3339(*due.due);
  }
  if (const Json disk = jsonMember(expected, "disk"); disk.is_object()) {
    const std::optional<std::vector<Json>> disks = listedDisks(detailBefore);
    // A detail that lists no disks at all is a server without data disks (a node lists them once
    // there is one): none before, so the disk a create adds is told apart by its id all the same.
    // A data disk listed without an id makes the ids not the whole list: none are recorded, so no
    // disk listed later is taken for new.
    if (detailBefore.is_object() && everyDataDiskHasAnID(disks.value_or(std::vector<Json>{}))) {
      before["disk_ids"] = listedDiskIDs(detailBefore);
    }
    if (disks) {
      if (const std::optional<std::int64_t> id = remoteObjectID(jsonMember(disk, "id"))) {
        for (const Json& d : *disks) {
          if (diskIDOf(d) == id) {
            if (auto size = diskSizeOf(d)) before["disk_size"] = *size;
          }
        }
      }
    }
  }
  Json package = Json::object();
  const Json wanted = packageWanted(expected);
  for (const auto& [key, want] : wanted.items()) {
    const Json was = shownPackageValue(detailBefore, key);
    if (!was.is_null()) package[key] = was;
  }
  if (!package.empty()) before["package"] = package;
  Json out = expected;
  out["before"] = before;
  return out;
}

Json withSendPending(const Json& expected) {
  Json out = expected.is_object() ? expected : Json::object();
  out.erase("sent_at");
  out["unsent"] = true;
  return out;
}

Json withSendTime(const Json& expected, db::Time at) {
  Json out = expected.is_object() ? expected : Json::object();
  out.erase("unsent");
  out["sent_at"] = db::FormatRFC3339(at);
  return out;
}

Json withoutSend(const Json& expected) {
  if (!expected.is_object()) return expected;
  Json out = expected;
  // A step sent before keeps what the node showed before its first send: a resend that did not go
  // out changes nothing of that baseline, which the node may already have moved from by applying
  // the first send.
  const bool sentBefore = resendCount(expected) > 0;
  if (!sentBefore) out.erase("before_unreadable");
  if (out.contains("sent_at") || out.contains("unsent")) {
    out.erase("sent_at");
    if (!sentBefore) out.erase("before");
    out["unsent"] = true;
  }
  return out;
}

bool sendNeverMade(const Json& expected) {
  return expected.is_object() && expected.contains("unsent") && !expected.contains("sent_at");
}

std::optional<db::Time> sendTime(const Json& expected) {
  if (!expected.is_object() || !expected.contains("sent_at")) return std::nullopt;
  return parseRFC3339(plainText(expected["sent_at"]));
}

std::int64_t resendCount(const Json& expected) {
  return int64FromAny(jsonMember(expected, "resends")).value_or(0);
}

Json withResendCounted(const Json& expected) {
  Json out = expected.is_object() ? expected : Json::object();
  out["resends"] = resendCount(expected) + 1;
  // The reading before the first send stays the baseline: a node that applies the first send
  // between the reading and the resend would otherwise make its own change the "before".
  return withoutSend(out);
}

std::optional<db::Time> readingsFailingSince(const Json& expected) {
  if (!expected.is_object() || !expected.contains("unread_since")) return std::nullopt;
  return parseRFC3339(plainText(expected["unread_since"]));
}

Json withReadingsFailingSince(const Json& expected, db::Time since) {
  Json out = expected.is_object() ? expected : Json::object();
  if (!out.contains("unread_since")) out["unread_since"] = db::FormatRFC3339(since);
  return out;
}

Json withReadingsAnswered(const Json& expected) {
  if (!expected.is_object() || !expected.contains("unread_since")) return expected;
  Json out = expected;
  out.erase("unread_since");
  return out;
}

Json withGivenBack(const Json& expected, db::Time at) {
  Json out = expected.is_object() ? expected : Json::object();
  out["given_back_at"] = db::FormatRFC3339(at);
  return out;
}

Json withLateEffect(const Json& expected, const Json& effect) {
  Json out = expected.is_object() ? expected : Json::object();
  out["late_effect"] = effect;
  return out;
}

Json withBeforeUnreadable(const Json& expected, std::string_view why) {
  Json out = expected;
  out["before_unreadable"] = std::string(why);
  return out;
}

EffectReading readExpectedEffect(const Json& detail, const Json& expected) {
  if (auto why = effectUnreadableReason(expected)) return unreadable(*why);
  if (expected.contains("gone")) return notShown("上游实例仍存在");
  const Json before = jsonMember(expected, "before");
  if (!before.is_object()) {
    const std::string why(TrimSpace(plainText(jsonMember(expected, "before_unreadable"))));
    return unreadable(why.empty() ? "发送前未记录上游实例状态，读数无法证明变更" : "发送前读取上游实例失败：" + why);
  }
  std::vector<EffectReading> readings;
  if (wantsDue(expected)) readings.push_back(readDue(detail, before));
  if (const Json disk = jsonMember(expected, "disk"); disk.is_object()) readings.push_back(readDisk(detail, disk, before));
  if (const Json pkg = packageWanted(expected); !pkg.empty()) {
    readings.push_back(readPackage(detail, pkg, jsonMember(before, "package")));
  }
  if (readings.empty()) return unreadable("没有可核对的预期状态");
  for (EffectReading& r : readings) {
    if (r.shown != EffectShown::Yes) return std::move(r);
  }
  return shown();
}

UpstreamInstanceReading readUpstreamInstance(const Service& s, const UpstreamActionLog& row) {
  if (!row.CloudServerID || !row.InstanceID) throw UpstreamError("缺少云节点或实例，无法读取上游实例");
  std::optional<CloudServer> server = db::FindByID<CloudServer>(s.db, *row.CloudServerID);
  std::optional<Instance> instance = db::FindByID<Instance>(s.db, *row.InstanceID);
  if (!server || !instance) throw RecordNotFoundError();
  requireNodeRoadOfRow(s, row);
  const std::optional<std::int64_t> upstreamID = instance->UpstreamID ? instance->UpstreamID : row.UpstreamID;
  if (!upstreamID) throw UpstreamError("实例缺少上游 ID，无法读取上游实例");
  const std::string path = "/clouds/" + std::to_string(*upstreamID);
  const upstreamCallResult r = isZJMFServer(*server) ? callZJMFPath(*server, *instance, path, "GET", Json::object())
                                                     : callDCIMPath(*server, path, "GET", {}, kReadTimeout);
  if (r.StatusCode == 404) return {404, nullptr};
  if (!net::is2xx(r.StatusCode)) {
    throw UpstreamError("上游实例读取失败：HTTP " + std::to_string(r.StatusCode) + ": " + trimmedSnippet(r.Text, 200));
  }
  return {r.StatusCode, cloudDetail(r.Payload)};
}

}  // namespace orv::commerce
