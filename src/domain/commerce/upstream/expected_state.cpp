// The state a step leaves behind, and reading it back from the upstream instance.
#include "domain/commerce/upstream/expected_state.h"

#include <algorithm>
#include <initializer_list>

#include "db/record_json.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/instance_sync.h"

namespace orv::commerce {

namespace {

// The sizes of a package that an instance detail carries under the same names.
constexpr std::initializer_list<const char*> kPackageSizeKeys = {"cpu", "memory", "system_disk_size",
                                                                 "data_disk_size", "in_bw", "out_bw"};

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

std::optional<std::int64_t> diskIDOf(const Json& disk) {
  return intFromAny({jsonMember(disk, "id"), jsonMember(disk, "diskid"), jsonMember(disk, "disk_id")});
}

std::optional<std::int64_t> diskSizeOf(const Json& disk) {
  return intFromAny({jsonMember(disk, "size"), jsonMember(disk, "capacity"), jsonMember(disk, "disk_size")});
}

EffectReading unreadable(std::string why) { return {EffectShown::Unreadable, std::move(why)}; }
EffectReading notShown(std::string why) { return {EffectShown::No, std::move(why)}; }

EffectReading readDue(const Json& detail, const Json& want) {
  const std::optional<db::Time> after = parseRFC3339(plainText(want));
  if (!after) return unreadable("预期到期时间无法读取");
  for (const char* key : {"nextduedate", "next_due_date", "expires_at", "due_time"}) {
    const Json v = jsonMember(detail, key);
    if (v.is_null()) continue;
    const std::optional<db::Time> due = upstreamExpiry(v);
    if (!due) return unreadable("上游实例的到期时间无法读取");
    if (*due > *after) return {EffectShown::Yes, ""};
    return notShown("上游实例的到期时间尚未延后");
  }
  return unreadable("上游实例不显示到期时间");
}

EffectReading readDisk(const Json& detail, const Json& want) {
  const std::optional<std::vector<Json>> disks = listedDisks(detail);
  if (!disks) return unreadable("上游实例不显示磁盘列表");
  const std::int64_t size = int64FromAny(jsonMember(want, "size")).value_or(0);
  if (const Json id = jsonMember(want, "id"); !id.is_null()) {
    const std::optional<std::int64_t> diskID = int64FromAny(id);
    for (const Json& d : *disks) {
      if (diskIDOf(d) == diskID) {
        return diskSizeOf(d).value_or(0) >= size ? EffectReading{EffectShown::Yes, ""} : notShown("磁盘容量尚未变更");
      }
    }
    return notShown("上游实例未列出该磁盘");
  }
  std::vector<std::int64_t> known;
  for (const Json& v : jsonMember(want, "not_ids")) {
    if (auto n = int64FromAny(v)) known.push_back(*n);
  }
  for (const Json& d : *disks) {
    const std::optional<std::int64_t> id = diskIDOf(d);
    if (id && std::find(known.begin(), known.end(), *id) != known.end()) continue;
    if (ToLowerASCII(TrimSpace(plainText(jsonMember(d, "type")))) == "system") continue;
    if (diskSizeOf(d) == size) return {EffectShown::Yes, ""};
  }
  return notShown("上游实例未列出新磁盘");
}

}  // namespace

std::vector<std::int64_t> listedDiskIDs(const Json& detail) {
  std::vector<std::int64_t> ids;
  for (const Json& d : listedDisks(detail).value_or(std::vector<Json>{})) {
    if (auto id = diskIDOf(d)) ids.push_back(*id);
  }
  return ids;
}

Json expectedRenewalState(db::Time dueBefore) { return Json{{"due_after", db::FormatRFC3339(dueBefore)}}; }

Json expectedPackageState(const Json& sentBody) {
  Json want = Json::object();
  for (const char* key : kPackageSizeKeys) {
    const Json v = jsonMember(sentBody, key);
    if (!v.is_null() && !TrimSpace(plainText(v)).empty()) want[key] = v;
  }
  if (want.empty()) return unreadableEffectState("升级参数不含可核对的配置");
  return want;
}

Json expectedNewDiskState(std::int64_t sizeGB, const std::vector<std::int64_t>& knownDiskIDs) {
  return Json{{"disk", {{"size", sizeGB}, {"not_ids", knownDiskIDs}}}};
}

Json expectedDiskSizeState(std::int64_t diskID, std::int64_t sizeGB) {
  return Json{{"disk", {{"id", diskID}, {"size", sizeGB}}}};
}

Json expectedGoneState() { return Json{{"gone", true}}; }

Json unreadableEffectState(std::string_view why) { return Json{{"unreadable", std::string(why)}}; }

std::optional<std::string> effectUnreadableReason(const Json& expected) {
  if (!expected.is_object() || expected.empty()) return std::string("没有可核对的预期状态");
  if (auto it = expected.find("unreadable"); it != expected.end()) {
    const std::string why(TrimSpace(plainText(*it)));
    return why.empty() ? std::string("结果无法从上游读取") : why;
  }
  return std::nullopt;
}

EffectReading readExpectedEffect(const Json& detail, const Json& expected) {
  if (auto why = effectUnreadableReason(expected)) return unreadable(*why);
  for (const auto& [key, want] : expected.items()) {
    if (key == "gone") return notShown("上游实例仍存在");
    EffectReading r;
    if (key == "due_after") {
      r = readDue(detail, want);
    } else if (key == "disk") {
      r = readDisk(detail, want);
    } else {
      const Json shown = jsonMember(detail, key);
      if (shown.is_null()) {
        r = unreadable("上游实例不显示 " + key);
      } else if (!sameReading(shown, want)) {
        r = notShown("上游实例的 " + key + " 尚未变更");
      } else {
        r.shown = EffectShown::Yes;
      }
    }
    if (r.shown != EffectShown::Yes) return r;
  }
  return {EffectShown::Yes, ""};
}

}  // namespace orv::commerce
