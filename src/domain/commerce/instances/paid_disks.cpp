// Paid data disks tied to the node's disk ids: naming them, their size, and ending them on delete.
#include "domain/commerce/instances/paid_disks.h"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "db/record.h"
#include "domain/commerce/core/balance_ledger.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/advanced_orders.h"
#include "domain/commerce/upstream/expected_state.h"
#include "http/json_body.h"

namespace orv::commerce {

namespace {

constexpr std::string_view kDiskDeleteAction = "disk_delete";

// The create step of a disk order, with the state it expected and what the node showed before.
struct createStep {
  UpstreamActionLog row;
  Json expected;
};

std::optional<createStep> createStepOf(const Service& s, std::int64_t orderID) {
  std::optional<UpstreamActionLog> row = db::FindOne<UpstreamActionLog>(
      s.db, "WHERE order_id = ? AND action_type = 'disk_create' ORDER BY id DESC", {orderID});
  if (!row) return std::nullopt;
  auto stored = s.db.QueryRow("SELECT `expected_state` FROM `upstream_action_logs` WHERE `id` = ?", {row->ID});
  Json expected = stored && stored->GetOpt<std::string>(0)
                      ? http::ParseJSONOrDiscarded<Json>(*stored->GetOpt<std::string>(0))
                      : Json();
  return createStep{std::move(*row), std::move(expected)};
}

std::optional<createStep> doneCreateStep(const Service& s, std::int64_t orderID) {
  std::optional<createStep> step = createStepOf(s, orderID);
  // Done by its answer, its task, a reading or an administrator's word (success, no_task).
  if (!step) return std::nullopt;
  if (step->row.Status != kActionStatusSuccess && step->row.Status != kActionStatusNoTask) return std::nullopt;
  return step;
}

// The disks bought by the instance's creates that are known by id. A resize names the disk it
// grew, which may be a bought disk whose create is not named yet: it takes no id from a create.
std::vector<std::int64_t> boughtDiskIDs(const Service& s, std::int64_t instanceID) {
  std::vector<std::int64_t> ids;
  for (const db::Row& r : s.db.Query("SELECT DISTINCT upstream_disk_id FROM instance_disk_addons "
                                     "WHERE instance_id = ? AND kind = ? AND upstream_disk_id IS NOT NULL",
                                     {instanceID, std::string(kDiskKindCreate)})) {
    ids.push_back(r.Get<std::int64_t>(0));
  }
  return ids;
}

constexpr std::string_view kDiskDetachAction = "disk_detach";

// The disk a "disk_detach" step's path names (".../disks/<id>/detach").
std::optional<std::int64_t> detachedDiskOf(const UpstreamActionLog& row) {
  if (row.ActionType != kDiskDetachAction) return std::nullopt;
  std::string path(TrimSpace(row.RequestPath.value_or("")));
  constexpr std::string_view tail = "/detach";
  if (!path.ends_with(tail)) return std::nullopt;
  UpstreamActionLog asDelete = row;
  asDelete.ActionType = std::string(kDiskDeleteAction);
  asDelete.RequestPath = path.substr(0, path.size() - tail.size());
  return deletedDiskOf(asDelete);
}

// The disks of the instance this shop deleted or detached (the step done): they may be gone from
// the node's list since a create's reading before its send without the node having changed its ids.
std::vector<std::int64_t> disksDeletedHere(const Service& s, std::int64_t instanceID) {
  std::vector<std::int64_t> ids;
  for (const UpstreamActionLog& row : db::Find<UpstreamActionLog>(
           s.db, "WHERE instance_id = ? AND action_type IN (?, ?) AND status IN (?, ?)",
           {instanceID, std::string(kDiskDeleteAction), std::string(kDiskDetachAction),
            std::string(kActionStatusSuccess), std::string(kActionStatusNoTask)})) {
    if (auto id = row.ActionType == kDiskDeleteAction ? deletedDiskOf(row) : detachedDiskOf(row)) ids.push_back(*id);
  }
  return ids;
}

// Whether the node listed the disk before the create step was sent: then that create did not make it.
bool listedBeforeTheStep(const createStep& step, std::int64_t diskID) {
  const Json ids = jsonMember(jsonMember(step.expected, "before"), "disk_ids");
  if (!ids.is_array()) return false;
  return std::any_of(ids.begin(), ids.end(), [&](const Json& v) { return remoteObjectID(v) == diskID; });
}

}  // namespace

void nameCreatedDisks(const Service& s, const Instance& instance) {
  // Newest first: a later create saw the earlier disks before it was sent, so it can be told apart
  // from them, and the id it takes is then out of the earlier rows' way.
  const db::Rows unnamed = s.db.Query(
      "SELECT id, order_id FROM instance_disk_addons WHERE instance_id = ? AND kind = ? AND "
      "upstream_disk_id IS NULL AND status IN ('pending', 'active') ORDER BY id DESC",
      {instance.ID, std::string(kDiskKindCreate)});
  if (unnamed.empty()) return;
  std::optional<Json> detail;
  try {
    for (const db::Row& disk : unnamed) {
      const std::optional<createStep> step = doneCreateStep(s, disk.Get<std::int64_t>("order_id"));
      if (!step) continue;
      if (!detail) {
        const UpstreamInstanceReading read = readUpstreamInstance(s, step->row);
        if (read.status == 404 || !read.detail.is_object()) return;
        detail = read.detail;
      }
      const std::optional<std::int64_t> id = createdDiskShown(*detail, step->expected, boughtDiskIDs(s, instance.ID),
                                                              disksDeletedHere(s, instance.ID));
      if (!id) continue;
      s.db.Exec("UPDATE instance_disk_addons SET upstream_disk_id = ?, updated_at = ? "
                "WHERE id = ? AND upstream_disk_id IS NULL",
                {*id, db::Now(), disk.Get<std::int64_t>("id")});
    }
  } catch (const db::Error&) {
    throw;
  } catch (const std::exception& e) {
    // The node could not be read: the disk stays unnamed, and what needs its id says so itself.
    if (s.logger) s.logger->Warn("paid disk ids not read back", {{"instance_id", instance.ID}, {"error", e.what()}});
  }
}

lateCreatedDisk lateDiskOfGivenBackCreate(const Service& s, std::int64_t instanceID, const Json& detail,
                                          const Json& expected) {
  std::vector<std::int64_t> known = boughtDiskIDs(s, instanceID);
  const std::vector<std::int64_t> deleted = disksDeletedHere(s, instanceID);
  known.insert(known.end(), deleted.begin(), deleted.end());
  // Read as a create that must show a disk none of those are: any other new disk of its size.
  Json probe = expected;
  if (!probe.is_object() || !jsonMember(probe, "disk").is_object()) return {};
  probe["disk"]["not_ids"] = known;
  if (readExpectedEffect(detail, probe).shown != EffectShown::Yes) return {};
  lateCreatedDisk out{true, std::nullopt};
  const bool unnamedPaidCreate =
      s.db.QueryRow("SELECT id FROM instance_disk_addons WHERE instance_id = ? AND kind = ? AND upstream_disk_id IS NULL "
                    "AND status IN ('pending', 'active') LIMIT 1",
                    {instanceID, std::string(kDiskKindCreate)})
          .has_value();
  if (!unnamedPaidCreate) out.id = createdDiskShown(detail, expected, known, deleted);
  return out;
}

bool reportedDiskCanBeNew(const Service& s, std::int64_t instanceID, std::int64_t orderID, std::int64_t diskID) {
  if (const std::optional<createStep> step = createStepOf(s, orderID); step && listedBeforeTheStep(*step, diskID)) {
    return false;
  }
  return !s.db
              .QueryRow("SELECT id FROM instance_disk_addons WHERE instance_id = ? AND kind = ? AND upstream_disk_id = ? "
                        "AND order_id <> ? AND status IN ('pending', 'active') LIMIT 1",
                        {instanceID, std::string(kDiskKindCreate), diskID, orderID})
              .has_value();
}

std::optional<std::int64_t> paidDiskSize(const Service& s, std::int64_t instanceID, std::int64_t diskID) {
  auto row = s.db.QueryRow(
      "SELECT COALESCE(target_size_gb, size_gb) AS size FROM instance_disk_addons "
      "WHERE instance_id = ? AND upstream_disk_id = ? AND status = 'active' ORDER BY id DESC LIMIT 1",
      {instanceID, diskID});
  if (!row) return std::nullopt;
  const std::int64_t size = row->Get<std::int64_t>("size");
  return size > 0 ? std::optional<std::int64_t>(size) : std::nullopt;
}

std::optional<std::int64_t> deletedDiskOf(const UpstreamActionLog& row) {
  if (row.ActionType != kDiskDeleteAction) return std::nullopt;
  // A plugin server's delete names its disk in the action's payload.
  if (row.RequestMethod.value_or("") == kActionMethodPlugin) {
    return remoteObjectID(jsonMember(jsonAnyValue(row.RequestPayload), "disk_id"));
  }
  const std::string path(TrimSpace(row.RequestPath.value_or("")));
  constexpr std::string_view marker = "/disks/";
  const std::size_t at = path.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  const std::string rest = path.substr(at + marker.size());
  if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return int64FromAny(Json(rest));
}

void requirePaidDiskIdentified(const Service& s, std::int64_t instanceID, std::int64_t diskID) {
  const db::Rows unnamed = s.db.Query(
      "SELECT id, order_id, kind FROM instance_disk_addons WHERE instance_id = ? AND upstream_disk_id IS NULL "
      "AND status IN ('pending', 'active')",
      {instanceID});
  if (unnamed.empty()) return;
  // A disk a create is known to have bought is that create's, not another's.
  const bool boughtByACreate =
      s.db.QueryRow("SELECT id FROM instance_disk_addons WHERE instance_id = ? AND kind = ? AND upstream_disk_id = ? "
                    "AND status IN ('pending', 'active') LIMIT 1",
                    {instanceID, std::string(kDiskKindCreate), diskID})
          .has_value();
  for (const db::Row& r : unnamed) {
    if (r.Get<std::string>("kind") == kDiskKindCreate) {
      if (boughtByACreate) continue;
      const std::optional<createStep> step = createStepOf(s, r.Get<std::int64_t>("order_id"));
      if (step && listedBeforeTheStep(*step, diskID)) continue;
    }
    // This disk may be the one the row pays for: deleting it could leave that row billed.
    if (s.logger) {
      s.logger->Warn("disk delete refused: a paid disk names no node disk",
                     {{"instance_id", instanceID}, {"disk_id", diskID}, {"paid_disk_row", r.Get<std::int64_t>("id")}});
    }
    throw HTTPError(409, std::string(kPaidDiskUnidentified));
  }
}

std::int64_t endDeletedPaidDisk(const Service& txs, std::int64_t instanceID, std::int64_t diskID) {
  const db::Handle& h = txs.db;
  auto owner = h.QueryRow("SELECT user_id FROM instances WHERE id = ?", {instanceID});
  if (!owner) return 0;
  // The owner's row, then the instance: the lock order of renewals and paid changes, so the
  // renewal amount read by a renewal and the one written here never cross.
  lockUserForUpdate(h, owner->Get<std::int64_t>(0));
  if (h.Query("SELECT id FROM instances WHERE id = ? FOR UPDATE", {instanceID}).empty()) return 0;
  const db::Rows rows = h.Query(
      "SELECT id, recurring_amount FROM instance_disk_addons WHERE instance_id = ? AND upstream_disk_id = ? "
      "AND status = 'active'",
      {instanceID, diskID});
  if (rows.empty()) return 0;
  const db::Time now = db::Now();
  std::int64_t off = 0;
  for (const db::Row& r : rows) {
    h.Exec("UPDATE instance_disk_addons SET status = 'deleted', remark = ?, updated_at = ? WHERE id = ?",
           {std::string("磁盘已删除"), now, r.Get<std::int64_t>("id")});
    off += maxInt(r.Get<std::int64_t>("recurring_amount"), 0);
  }
  h.Exec("UPDATE instances SET next_renew_amount = GREATEST(next_renew_amount - ?, 0), updated_at = ? WHERE id = ?",
         {off, now, instanceID});
  return off;
}

std::int64_t endPaidDisksOfReleasedInstance(const db::Handle& h, std::int64_t instanceID, std::string_view reason) {
  const db::Time now = db::Now();
  std::int64_t ended = 0;
  // Found by a plain read, each ended by its key: nothing but these rows is locked.
  for (const db::Row& r : h.Query("SELECT id FROM instance_disk_addons WHERE instance_id = ? AND status = 'active'",
                                  {instanceID})) {
    ended += h.Exec("UPDATE instance_disk_addons SET status = 'released', remark = ?, updated_at = ? "
                    "WHERE id = ? AND status = 'active'",
                    {std::string(reason), now, r.Get<std::int64_t>(0)})
                 .affected_rows;
  }
  return ended;
}

}  // namespace orv::commerce
