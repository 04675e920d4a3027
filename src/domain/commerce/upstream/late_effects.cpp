// Given-back paid steps read again for an effect the node shows late.
#include "domain/commerce/upstream/late_effects.h"

#include <optional>
#include <string>
#include <vector>

#include "db/clock.h"
#include "db/error.h"
#include "db/record.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/paid_disks.h"
#include "domain/commerce/upstream/action_log.h"
#include "domain/commerce/upstream/expected_state.h"
#include "domain/commerce/upstream/outbox.h"
#include "http/json_body.h"

namespace orv::commerce {

namespace {

constexpr auto kGivenBackRereadEvery = std::chrono::minutes(5);
constexpr std::string_view kLateEffectForPerson = "退款后上游显示该变更已生效，待管理员处理：";
constexpr std::string_view kLateDiskReleaseRemark = "退款后上游才创建的磁盘，释放";

Json storedExpected(const db::Handle& h, std::int64_t rowID) {
  auto r = h.QueryRow("SELECT `expected_state` FROM `upstream_action_logs` WHERE `id` = ?", {rowID});
  if (!r || !r->GetOpt<std::string>(0)) return nullptr;
  return http::ParseJSONOrDiscarded<Json>(*r->GetOpt<std::string>(0));
}

// What the node shows of the step's change, in words for the person who decides.
std::string describedEffect(const UpstreamActionLog& row, const Json& expected, std::optional<std::int64_t> disk) {
  const Json want = jsonMember(expected, "disk");
  if (row.ActionType == "disk_create") {
    const std::string size = plainText(jsonMember(want, "size"));
    return disk ? "上游出现新磁盘 " + std::to_string(*disk) + "（" + size + "GB）"
                : "上游出现新的 " + size + "GB 磁盘，无法确定是否为其他已付费磁盘";
  }
  if (row.ActionType == "disk_resize") {
    return "上游磁盘 " + plainText(jsonMember(want, "id")) + " 已扩容至 " + plainText(jsonMember(want, "size")) + "GB";
  }
  if (row.ActionType == "upgrade") {
    const Json pkg = jsonMember(expected, "package");
    return "上游套餐已变更为 " + (pkg.is_object() ? pkg.dump() : std::string("目标配置"));
  }
  return "上游实例的到期时间已延后";
}

// One given-back row: read the node, and act once on a late effect. Answers whether it showed one.
bool watchOne(const Service& s, const UpstreamActionLog& row, db::Time now) {
  const auto stamp = [&] {
    s.db.Exec("UPDATE `upstream_action_logs` SET `last_checked_at` = ? WHERE `id` = ?", {now, row.ID});
  };
  const Json expected = storedExpected(s.db, row.ID);
  const std::optional<Instance> instance = row.InstanceID ? db::FindByID<Instance>(s.db, *row.InstanceID) : std::nullopt;
  // A released server took whatever it held with it; a change of the same kind delivered since
  // (the owner bought it again) is what the node shows now.
  if (!instance || instance->Status == "terminated" || !instance->UpstreamID ||
      (row.ActionType != "disk_create" &&
       s.db.QueryRow("SELECT id FROM `upstream_action_logs` WHERE `instance_id` = ? AND `action_type` = ? AND `id` > ? "
                     "AND `status` IN ('success', 'no_task', 'submitted', 'running', 'queued') LIMIT 1",
                     {instance->ID, row.ActionType, row.ID}))) {
    stamp();
    return false;
  }
  UpstreamInstanceReading read;
  try {
    read = readUpstreamInstance(s, row);
  } catch (const db::Error&) {
    throw;
  } catch (const std::exception&) {
    stamp();  // read again by a later run
    return false;
  }
  if (read.status == 404 || !read.detail.is_object()) {
    stamp();
    return false;
  }
  std::optional<std::int64_t> disk;
  if (row.ActionType == "disk_create") {
    // A disk the owner paid for since (named by its create) is no late effect of this one.
    nameCreatedDisks(s, *instance);
    const lateCreatedDisk late = lateDiskOfGivenBackCreate(s, instance->ID, read.detail, expected);
    if (!late.shown) {
      stamp();
      return false;
    }
    disk = late.id;
  } else if (readExpectedEffect(read.detail, expected).shown != EffectShown::Yes) {
    stamp();
    return false;
  }
  const std::string effect = describedEffect(row, expected, disk);
  std::optional<std::int64_t> release;
  s.db.Transaction([&](db::Handle tx) {
    const Service txs = s.withDB(tx);
    std::vector<UpstreamActionLog> locked = db::Find<UpstreamActionLog>(tx, "WHERE id = ? LIMIT 1 FOR UPDATE", {row.ID});
    if (locked.empty()) return;
    const Json current = storedExpected(tx, row.ID);
    if (current.is_object() && current.contains("late_effect")) return;  // another run acted on it
    Json late{{"what", effect}, {"seen_at", db::FormatRFC3339(now)}};
    if (disk) {
      const UpstreamActionLog queued = queueInstancePathAction(
          txs, *instance, "disk_delete", kActionSourceSystem, std::nullopt, std::nullopt, "DELETE",
          "/clouds/" + std::to_string(*instance->UpstreamID) + "/disks/" + std::to_string(*disk), nullptr,
          std::string(kLateDiskReleaseRemark) + "（步骤 #" + std::to_string(row.ID) + "）");
      release = queued.ID;
      late["disk_id"] = *disk;
      late["release_id"] = queued.ID;
      tx.Exec("UPDATE `upstream_action_logs` SET `expected_state` = ?, `error_message` = ?, `last_checked_at` = ?, "
              "`updated_at` = ? WHERE `id` = ?",
              {withLateEffect(current, late).dump(),
               locked.front().ErrorMessage.value_or("") + "；" + effect + "，已提交释放（步骤 #" +
                   std::to_string(queued.ID) + "）",
               now, now, row.ID});
      return;
    }
    const std::string note = std::string(kLateEffectForPerson) + effect;
    tx.Exec("UPDATE `upstream_action_logs` SET `status` = 'failed', `expected_state` = ?, `error_message` = ?, "
            "`last_checked_at` = ?, `completed_at` = ?, `updated_at` = ? WHERE `id` = ?",
            {withLateEffect(current, late).dump(), note, now, now, now, row.ID});
    db::UpdateColumns<Instance>(tx, instance->ID, {{"provision_log", db::Value(note)}});
  });
  if (s.logger) s.logger->Warn("given back paid step shown applied late", {{"action_id", row.ID}, {"effect", effect}});
  if (release) {
    // A stop here leaves the release queued: the next run of the task sends it.
    afterMoneyCommit("late_disk_release");
    sendQueuedUpstreamActions(s, {*release});
  }
  return true;
}

}  // namespace

std::int64_t watchGivenBackSteps(const Service& s, std::int64_t limit) {
  s.requireDB();
  // The database's clock: the watch window and the reading stamps are judged alike by every process.
  const db::Time now = db::DatabaseNow(s.db);
  const std::vector<UpstreamActionLog> rows = db::Find<UpstreamActionLog>(
      s.db,
      "WHERE status IN ('failed', 'manual_handled') AND effects_applied_at IS NOT NULL "
      "AND action_type IN ('instance_renew', 'upgrade', 'disk_create', 'disk_resize') "
      "AND COALESCE(request_method, '') <> ? "
      "AND JSON_CONTAINS_PATH(expected_state, 'one', '$.given_back_at') "
      "AND NOT JSON_CONTAINS_PATH(expected_state, 'one', '$.late_effect') "
      "AND completed_at >= ? AND (last_checked_at IS NULL OR last_checked_at <= ?) "
      "ORDER BY last_checked_at ASC, id ASC LIMIT ?",
      {std::string(kActionMethodPlugin), now - kLateEffectWatch, now - kGivenBackRereadEvery, limit});
  std::int64_t seen = 0;
  for (const UpstreamActionLog& row : rows) {
    try {
      if (watchOne(s, row, now)) ++seen;
    } catch (const std::exception& e) {
      if (s.logger) s.logger->Warn("given back paid step not read", {{"action_id", row.ID}, {"error", e.what()}});
    }
  }
  return seen;
}

}  // namespace orv::commerce
