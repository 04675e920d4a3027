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

std::optional<createStep> doneCreateStep(const Service& s, std::int64_t orderID) {
  std::optional<UpstreamActionLog> row = db::FindOne<UpstreamActionLog>(
      s.db, "WHERE order_id = ? AND action_type = 'disk_create' ORDER BY id DESC", {orderID});
  if (!row) return std::nullopt;
  // Done by its answer, its task, a reading or an administrator's word (success, no_task).
  if (row->Status != kActionStatusSuccess && row->Status != kActionStatusNoTask) return std::nullopt;
  auto stored = s.db.QueryRow("SELECT `expected_state` FROM `upstream_action_logs` WHERE `id` = ?", {row->ID});
  Json expected = stored && stored->GetOpt<std::string>(0)
                      ? http::ParseJSONOrDiscarded<Json>(*stored->GetOpt<std::string>(0))
                      : Json();
  return createStep{std::move(*row), std::move(expected)};
}

std::vector<std::int64_t> namedDiskIDs(const Service& s, std::int64_t instanceID) {
  std::vector<std::int64_t> ids;
  for (const db::Row& r : s.db.Query("SELECT DISTINCT upstream_disk_id FROM instance_disk_addons "
                                     "WHERE instance_id = ? AND upstream_disk_id IS NOT NULL",
                                     {instanceID})) {
    ids.push_back(r.Get<std::int64_t>(0));
  }
  return ids;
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
      const std::optional<std::int64_t> id = createdDiskShown(*detail, step->expected, namedDiskIDs(s, instance.ID));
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

}  // namespace orv::commerce
