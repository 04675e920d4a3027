#include "domain/commerce/upstream/action_sync.h"

#include <algorithm>
#include <set>

#include "db/record.h"
#include "domain/commerce/admin/frame.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/advanced_orders.h"
#include "domain/commerce/orders/stock_compensation.h"
#include "domain/commerce/upstream/action_log.h"
#include "domain/commerce/upstream/dispatch.h"
#include "domain/commerce/upstream/secrets.h"

namespace orv::commerce {

namespace {

constexpr int kFailedChecksBeforeFailure = 5;
constexpr std::string_view kSyncFailurePrefix = "任务同步失败：";
constexpr std::string_view kManualHandlingLog = "上游任务失败，待人工处理";

bool oneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

Json member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

bool isTerminationType(std::string_view type) {
  return type == kActionTypeInstanceDelete || type == kActionTypeInstanceRefund;
}

// A ZJMF cancellation has no task id: the host's own state tells whether it is gone.
bool checksHostInsteadOfTask(const Service& s, const UpstreamActionLog& row) {
  if (!isTerminationType(row.ActionType) || !row.CloudServerID) return false;
  if (row.RequestMethod && ToLowerASCII(TrimSpace(*row.RequestMethod)) == "plugin") return false;
  auto server = db::FindByID<CloudServer>(s.db, *row.CloudServerID);
  return server && isZJMFServer(*server);
}

bool finalTaskStatus(std::string_view status) {
  return status == kActionStatusSuccess || status == kActionStatusFailed || status == kActionStatusNoTask;
}

// The task outcome written into `row`; answers the status and task object the local effects see.
std::pair<std::string, Json> recordCheck(const Service& s, UpstreamActionLog& row, db::Time now) {
  if (!row.UpstreamTaskID && !checksHostInsteadOfTask(s, row)) {
    row.Status = std::string(kActionStatusNoTask);
    row.CompletedAt = now;
    return {"", Json::object()};  // a row without task changes nothing else
  }
  upstreamTaskResult result;
  try {
    result = checkUpstreamTask(s, row);
  } catch (const std::exception& e) {
    const bool gaveUp = row.AttemptCount >= kFailedChecksBeforeFailure;
    row.Status = std::string(gaveUp ? kActionStatusFailed : kActionStatusRunning);
    if (gaveUp) row.CompletedAt = now;
    row.ErrorMessage = std::string(kSyncFailurePrefix) + e.what();
    return {row.Status, Json{{"message", *row.ErrorMessage}}};
  }
  const bool rawGiven = !result.Raw.is_null() && !(result.Raw.is_string() && result.Raw.get<std::string>().empty());
  row.TaskPayload = upstreamActionPayloadJSON(maskSecrets(rawGiven ? result.Raw : result.Task));
  row.Status = result.Status;
  if (finalTaskStatus(row.Status)) row.CompletedAt = now;
  if (row.Status == kActionStatusFailed) {
    if (!result.Error.empty()) row.ErrorMessage = result.Error;
  } else {
    row.ErrorMessage.reset();
  }
  return {row.Status, result.Task};
}

std::optional<UpstreamActionLog> lockRow(const db::Handle& tx, std::int64_t rowID, SyncLock lock) {
  const char* tail = lock == SyncLock::SkipBusyOrClosed
                         ? "WHERE id = ? AND status IN ('submitted', 'running') LIMIT 1 FOR UPDATE SKIP LOCKED"
                         : "WHERE id = ? LIMIT 1 FOR UPDATE";
  auto rows = db::Find<UpstreamActionLog>(tx, tail, {rowID});
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

bool effectsApplied(const db::Handle& tx, std::int64_t rowID) {
  auto row = tx.QueryRow("SELECT `effects_applied_at` IS NOT NULL FROM `upstream_action_logs` WHERE `id` = ?", {rowID});
  return row && row->Get<std::int64_t>(0) != 0;
}

void refreshRefundOf(const Service& s, std::int64_t rowID) {
  auto row = s.db.QueryRow("SELECT `order_refund_id` FROM `upstream_action_logs` WHERE `id` = ?", {rowID});
  if (row && row->GetOpt<std::int64_t>(0)) refreshRefundResourceStatus(s, *row->GetOpt<std::int64_t>(0));
}

// The row as the administrators see it: its columns (the effects marker left out), raw.
Json rawActionRow(const Service& s, std::int64_t rowID) {
  auto rows = rawRows(s.db, "SELECT " + db::SelectList<UpstreamActionLog>() + " FROM `upstream_action_logs` WHERE `id` = ?",
                      {rowID});
  if (rows.empty()) throw HTTPError(404, "record not found");
  return rows.front();
}

}  // namespace

void applyLocalTaskResult(const Service& s, const UpstreamActionLog& row, std::string_view status, const Json& task) {
  const std::string reason = firstString(member(task, "msg"), member(task, "message"), row.ErrorMessage.value_or(""));
  const std::string_view type = row.ActionType;
  const bool failed = status == kActionStatusFailed;
  const bool done = status == kActionStatusSuccess || status == kActionStatusNoTask;

  if (row.OrderID) {
    if (failed && oneOf(type, {kActionTypeInstanceRenew, "upgrade", "disk_create", "disk_resize"})) {
      compensateAdvancedPaidOrderTx(s, *row.OrderID, reason.empty() ? "upstream task failed" : reason);
    } else if (done && oneOf(type, {"upgrade", "disk_create", "disk_resize"})) {
      finalizeAdvancedPaidOrderTx(s, *row.OrderID);
    }
  }
  if (!row.InstanceID) return;
  const std::int64_t instanceID = *row.InstanceID;
  if (failed) {
    const std::string log = reason.empty() ? std::string(kManualHandlingLog) : std::string(kManualHandlingLog) + "：" + reason;
    db::UpdateColumns<Instance>(s.db, instanceID, {{"provision_log", db::Value(log)}});
    return;
  }
  if (status != kActionStatusSuccess) return;
  if (isTerminationType(type)) {
    db::UpdateColumns<Instance>(s.db, instanceID,
                                {{"status", db::Value("terminated")},
                                 {"suspend_type", db::Value()},
                                 {"terminated_at", db::Value(db::Now())}});
    const std::string remark(TrimSpace(row.Remark.value_or("")));
    RestockReleasedInstanceTx(s, instanceID, row.Source, remark.empty() ? "upstream delete completed" : remark, "");
  } else if (type == kActionTypeInstanceSuspend) {
    db::UpdateColumns<Instance>(s.db, instanceID, {{"status", db::Value("suspended")}, {"suspend_type", db::Value("due")}});
  } else if (type == kActionTypeInstanceUnsuspend) {
    db::UpdateColumns<Instance>(s.db, instanceID, {{"status", db::Value("active")}, {"suspend_type", db::Value()}});
  }
}

std::optional<std::string> syncOneUpstreamAction(const Service& s, std::int64_t rowID, SyncLock lock) {
  s.requireDB();
  const db::Time now = db::Now();
  std::optional<std::string> answer;
  s.db.Transaction([&](db::Handle tx) {
    const Service txs = s.withDB(tx);
    std::optional<UpstreamActionLog> locked = lockRow(tx, rowID, lock);
    if (!locked) {
      if (lock == SyncLock::WaitAny) throw RecordNotFoundError();
      return;
    }
    UpstreamActionLog row = std::move(*locked);
    const bool mayApply = upstreamActionStatusOpen(row.Status) && !effectsApplied(tx, rowID);
    row.AttemptCount += 1;
    row.LastCheckedAt = now;
    auto [status, task] = recordCheck(txs, row, now);
    const bool apply = mayApply && finalTaskStatus(row.Status);
    if (apply && !status.empty()) applyLocalTaskResult(txs, row, status, task);
    db::Update(tx, row);
    if (apply) {
      tx.Exec("UPDATE `upstream_action_logs` SET `effects_applied_at` = ? WHERE `id` = ?", {now, rowID});
    }
    answer = row.Status;
  });
  return answer;
}

Json SyncPendingUpstreamActions(const Service& s, std::int64_t limit) {
  s.requireDB();
  if (limit <= 0) limit = 100;
  const db::Rows picked = s.db.Query(
      "SELECT `id`, `order_refund_id` FROM `upstream_action_logs` WHERE `status` IN ('submitted', 'running')"
      " ORDER BY `last_checked_at` IS NOT NULL ASC, `last_checked_at` ASC, `id` ASC LIMIT ?",
      {limit});
  Json summary{{"checked", 0}, {"success", 0}, {"failed", 0}, {"running", 0}, {"no_task", 0}, {"errored", 0}};
  std::set<std::int64_t> refunds;
  for (const db::Row& r : picked) {
    const auto id = r.Get<std::int64_t>(0);
    std::string counter;
    try {
      std::optional<std::string> status = syncOneUpstreamAction(s, id, SyncLock::SkipBusyOrClosed);
      if (!status) continue;  // another run has it, or it closed meanwhile
      counter = summary.contains(*status) && *status != "checked" && *status != "errored" ? *status : "running";
    } catch (const std::exception& e) {
      counter = "errored";
      if (s.logger) s.logger->Warn("upstream action sync failed", {{"action_id", id}, {"error", e.what()}});
    }
    summary["checked"] = summary["checked"].get<std::int64_t>() + 1;
    summary[counter] = summary[counter].get<std::int64_t>() + 1;
    if (auto refund = r.GetOpt<std::int64_t>(1)) refunds.insert(*refund);
  }
  for (std::int64_t refund : refunds) refreshRefundResourceStatus(s, refund);
  return summary;
}

// ---- administration ----

Json AdminListUpstreamActions(const Service& s, const AdminUpstreamActionQuery& q) {
  s.requireDB();
  PreparedQuery pq;
  pq.select = db::SelectList<UpstreamActionLog>("a") + ", u.`username`, o.`out_order_no` AS `order_no`";
  pq.from = "`upstream_action_logs` a LEFT JOIN `users` u ON u.`id` = a.`user_id`"
            " LEFT JOIN `orders` o ON o.`id` = a.`order_id`";
  const auto textFilter = [&](const std::string& value, const char* condition) {
    if (value.empty()) return;
    pq.where.emplace_back(condition);
    pq.params.emplace_back(value);
  };
  const auto idFilter = [&](const std::optional<std::int64_t>& value, const char* condition) {
    if (!value) return;
    pq.where.emplace_back(condition);
    pq.params.emplace_back(*value);
  };
  textFilter(q.Status, "a.`status` = ?");
  textFilter(q.Source, "a.`source` = ?");
  textFilter(q.ActionType, "a.`action_type` = ?");
  idFilter(q.UserID, "a.`user_id` = ?");
  idFilter(q.OrderID, "a.`order_id` = ?");
  idFilter(q.InstanceID, "a.`instance_id` = ?");
  if (!q.Search.empty()) {
    pq.where.emplace_back(
        "(a.`action_type` LIKE ? OR a.`request_path` LIKE ? OR a.`resource_id` LIKE ? OR a.`error_message` LIKE ?"
        " OR a.`remark` LIKE ? OR o.`out_order_no` LIKE ? OR u.`username` LIKE ?)");
    for (int i = 0; i < 7; ++i) pq.params.emplace_back("%" + q.Search + "%");
  }
  pq.order = "a.`id` DESC";
  AdminListQuery page;
  page.Limit = q.Limit;
  page.Offset = q.Offset;
  return adminRawPage(s.db, pq, page);
}

Json AdminSyncUpstreamAction(const Service& s, std::int64_t actionID) {
  s.requireDB();
  try {
    syncOneUpstreamAction(s, actionID, SyncLock::WaitAny);
  } catch (const RecordNotFoundError&) {
    throw HTTPError(404, "upstream action not found");
  }
  refreshRefundOf(s, actionID);
  return rawActionRow(s, actionID);
}

Json AdminUpstreamActionUpdate(const Service& s, std::int64_t actionID, std::string_view status,
                               std::string_view remark) {
  s.requireDB();
  const db::Time now = db::Now();
  db::Assignments set{{"status", db::Value(std::string(status))}, {"updated_at", db::Value(now)},
                      {"last_checked_at", db::Value(now)}};
  if (status == kActionStatusManualHandled || status == kActionStatusIgnored) {
    set.emplace_back("completed_at", db::Value(now));
  } else if (status == kActionStatusSubmitted) {
    set.emplace_back("completed_at", db::Value());
    set.emplace_back("error_message", db::Value());
  }
  const std::string trimmed(TrimSpace(remark));
  if (!trimmed.empty()) set.emplace_back("remark", db::Value(trimmed));
  db::UpdateColumns<UpstreamActionLog>(s.db, actionID, set);
  Json row = rawActionRow(s, actionID);
  refreshRefundOf(s, actionID);
  return row;
}

}  // namespace orv::commerce
