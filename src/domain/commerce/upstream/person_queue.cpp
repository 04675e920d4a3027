// What waits for a person, and the steps left to one that are still read.
#include "domain/commerce/upstream/person_queue.h"

#include <optional>
#include <vector>

#include "db/clock.h"
#include "db/error.h"
#include "db/record.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/instance_lifecycle.h"
#include "domain/commerce/instances/paid_disks.h"
#include "domain/commerce/upstream/action_sync.h"
#include "domain/commerce/upstream/answer_outcome.h"
#include "domain/commerce/upstream/client.h"
#include "domain/commerce/upstream/dispatch.h"
#include "domain/commerce/upstream/expected_state.h"
#include "domain/commerce/upstream/outbox.h"
#include "domain/commerce/upstream/power_state.h"
#include "domain/commerce/upstream/refund_resource.h"

namespace orv::commerce {

namespace {

// Words of a provision log that asks for a person.
constexpr std::string_view kPersonWord = "人工";
constexpr std::string_view kManualProvisioning = "manual provisioning";
constexpr auto kLeftToAPersonRereadEvery = std::chrono::minutes(5);

// What a reading of the node shows of a step left to a person: done, or nothing certain.
bool readingShowsDone(const Service& s, const UpstreamActionLog& row) {
  const UpstreamInstanceReading read = readUpstreamInstance(s, row);
  const UpstreamStepKind kind = upstreamStepKindOf(row.ActionType);
  if (kind == UpstreamStepKind::Release) return read.status == 404;
  if (read.status == 404) return kind == UpstreamStepKind::Removal;  // the disk went with its server
  if (kind == UpstreamStepKind::Suspension) return detailShowsSuspended(read.detail).value_or(false);
  if (kind == UpstreamStepKind::Removal) {
    const std::optional<std::int64_t> disk = deletedDiskOf(row);
    return disk && diskListed(read.detail, *disk) == false;
  }
  return false;
}

// Closes the row as done by that reading, with its local effects, once: false when another run
// (or a person) changed it meanwhile.
bool closeShownDone(const Service& s, std::int64_t rowID, db::Time now) {
  std::optional<UpstreamActionLog> closed;
  s.db.Transaction([&](db::Handle tx) {
    const Service txs = s.withDB(tx);
    std::vector<UpstreamActionLog> locked =
        db::Find<UpstreamActionLog>(tx, "WHERE id = ? AND status = 'failed' LIMIT 1 FOR UPDATE SKIP LOCKED", {rowID});
    if (locked.empty()) return;
    UpstreamActionLog row = std::move(locked.front());
    const std::string note = "人工处理前读取到上游已完成：" + row.ErrorMessage.value_or("");
    row.Status = std::string(kActionStatusSuccess);
    row.CompletedAt = now;
    row.LastCheckedAt = now;
    applyLocalTaskResult(txs, row, kActionStatusSuccess, Json{{"message", note}});
    markEffectsApplied(txs, row, kActionStatusSuccess, now);
    row.ErrorMessage.reset();
    db::Update(tx, row);
    closed = row;
  });
  if (!closed) return false;
  if (s.logger) {
    s.logger->Info("upstream step left to a person shown done by the node",
                   {{"action_id", rowID}, {"action_type", closed->ActionType}});
  }
  tellOwnerOfStepOutcome(s, *closed);
  if (closed->OrderRefundID) refreshRefundResourceStatus(s, *closed->OrderRefundID);
  return true;
}

}  // namespace

std::string stepAwaitsPersonSQL(std::string_view alias) {
  const std::string a(alias);
  const std::string paid = a + ".`action_type` IN " + std::string(kPaidStepTypesSQL);
  // A paid step: sent with no order, shown applied after its money went back (unless the shop
  // released the disk it made itself), or with its money undecided; any other step: sent by the
  // shop on its own.
  const std::string paidWaits = a + ".`order_id` IS NULL OR (JSON_CONTAINS_PATH(" + a +
                                ".`expected_state`, 'one', '$.late_effect') AND NOT JSON_CONTAINS_PATH(" + a +
                                ".`expected_state`, 'one', '$.late_effect.release_id')) OR (" + a +
                                ".`effects_applied_at` IS NULL AND EXISTS (SELECT 1 FROM `orders` o WHERE o.`id` = " +
                                a + ".`order_id` AND o.`status` = 'paid'))";
  return "(" + a + ".`status` = 'failed' AND ((" + paid + " AND (" + paidWaits + ")) OR (NOT " + paid + " AND " + a +
         ".`source` NOT IN ('user', 'admin'))))";
}

bool stepAwaitsPerson(const db::Handle& h, std::int64_t rowID) {
  return h.QueryRow("SELECT 1 FROM `upstream_action_logs` a WHERE a.`id` = ? AND " + stepAwaitsPersonSQL("a"), {rowID})
      .has_value();
}

std::int64_t countStepsAwaitingPerson(const db::Handle& h) {
  auto row = h.QueryRow("SELECT COUNT(*) FROM `upstream_action_logs` a WHERE " + stepAwaitsPersonSQL("a"));
  return row ? row->Get<std::int64_t>(0) : 0;
}

bool noteIfAwaitingPerson(const Service& s, const UpstreamActionLog& row) {
  if (row.Status != kActionStatusFailed) return false;
  try {
    if (!stepAwaitsPerson(s.db, row.ID)) return false;
  } catch (const std::exception& e) {
    if (s.logger) s.logger->Warn("upstream step not weighed for a person", {{"action_id", row.ID}, {"error", e.what()}});
    return false;
  }
  if (s.logger) {
    s.logger->Warn("upstream step waits for a person",
                   {{"action_id", row.ID},
                    {"action_type", row.ActionType},
                    {"instance_id", row.InstanceID.value_or(0)},
                    {"order_id", row.OrderID.value_or(0)},
                    {"reason", row.ErrorMessage.value_or("")}});
  }
  return true;
}

bool provisionLogAwaitsPerson(std::string_view provisionLog) {
  return provisionLog.find(kPersonWord) != std::string_view::npos ||
         provisionLog.find(kManualProvisioning) != std::string_view::npos;
}

std::string instanceAwaitsPersonSQL() {
  return "(`status` = 'provisioning' AND (COALESCE(`provision_log`, '') LIKE '%" + std::string(kPersonWord) +
         "%' OR COALESCE(`provision_log`, '') LIKE '%" + std::string(kManualProvisioning) + "%'))";
}

std::int64_t countInstancesAwaitingPerson(const db::Handle& h) {
  auto row = h.QueryRow("SELECT COUNT(*) FROM `instances` WHERE " + instanceAwaitsPersonSQL());
  return row ? row->Get<std::int64_t>(0) : 0;
}

std::int64_t recheckStepsLeftToAPerson(const Service& s, std::int64_t limit) {
  s.requireDB();
  const db::Time now = db::DatabaseNow(s.db);
  db::Params params{kBusyAnswersBeforeAdministrator,          std::string(kActionTypeInstanceDelete),
                    std::string(kActionTypeInstanceRefund),   std::string(kActionTypeInstanceSuspend),
                    std::string(kActionMethodPlugin),         now - kLeftToAPersonRereadEvery,
                    std::string(kActionTypeInstanceSuspend)};
  // A suspension of a released instance has nothing left to show: its server went, or goes, with
  // the release, whose own row is read on, and a node that no longer has it never shows it
  // suspended, so the row would be read for good. A release of an ended instance is what must
  // still be read, and so is a disk's removal: the node's "not found" once the server went closes it.
  const std::string liveInstance = liveInstanceStatusCondition("i.`status`", params);
  params.emplace_back(limit);
  const std::vector<UpstreamActionLog> rows = db::Find<UpstreamActionLog>(
      s.db,
      "WHERE status = 'failed' AND attempt_count >= ? AND action_type IN (?, ?, ?, 'disk_delete') "
      "AND COALESCE(request_method, '') <> ? AND request_path LIKE '/clouds/%' "
      "AND (last_checked_at IS NULL OR last_checked_at <= ?) "
      "AND (action_type <> ? OR EXISTS (SELECT 1 FROM `instances` i "
      "WHERE i.`id` = `upstream_action_logs`.`instance_id` AND " + liveInstance + ")) "
      "ORDER BY last_checked_at ASC, id ASC LIMIT ?",
      params);
  std::int64_t closed = 0;
  for (const UpstreamActionLog& row : rows) {
    if (upstreamStopBegun()) break;
    // A panel's "not found" is no proof that its host is gone: its host reading decides.
    if (upstreamStepKindOf(row.ActionType) == UpstreamStepKind::Release && row.CloudServerID) {
      if (auto server = db::FindByID<CloudServer>(s.db, *row.CloudServerID); server && isZJMFServer(*server)) continue;
    }
    bool done = false;
    try {
      done = readingShowsDone(s, row);
    } catch (const db::Error&) {
      throw;
    } catch (const std::exception&) {
      // Not readable now: read again by a later run.
    }
    if (done && closeShownDone(s, row.ID, now)) {
      ++closed;
      continue;
    }
    s.db.Exec("UPDATE `upstream_action_logs` SET `last_checked_at` = ? WHERE `id` = ? AND `status` = 'failed'",
              {now, row.ID});
  }
  return closed;
}

}  // namespace orv::commerce
