// Staff writes of an instance's status, expiry or end, read under the owner's and the row's lock.
#include "domain/commerce/instances/staff_instance_writes.h"

#include <algorithm>
#include <string>
#include <vector>

#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/instances/admin_instances.h"
#include "domain/commerce/instances/audited_instance_path.h"
#include "domain/commerce/instances/paid_disks.h"
#include "domain/commerce/orders/stock_compensation.h"
#include "domain/commerce/upstream/outbox.h"
#include "domain/commerce/upstream/pending_release.h"

namespace orv::commerce {

namespace {

// An ended server (released, cancelled, or one whose provisioning failed): the node no longer has
// it, or never had it.
bool endedForStaff(std::string_view status) {
  return !isLiveInstanceStatus(status) || status == "provision_failed" || status == "failed";
}

const db::Value* assigned(const db::Assignments& set, std::string_view column) {
  const auto it = std::find_if(set.begin(), set.end(), [&](const auto& kv) { return kv.first == column; });
  return it == set.end() ? nullptr : &it->second;
}

// Whether the column holds a value after the write: the set's when it writes it, else the row's.
bool heldAfter(const db::Assignments& set, std::string_view column, bool heldBefore) {
  const db::Value* v = assigned(set, column);
  return v ? !v->is_null() : heldBefore;
}

std::string expiryText(const std::optional<db::Time>& t) { return t ? db::FormatRFC3339(wholeSeconds(*t)) : "unset"; }

void requireSeenExpiry(const Instance& locked, const std::optional<std::optional<db::Time>>& seen) {
  if (!seen) return;
  const auto whole = [](const std::optional<db::Time>& t) {
    return t ? std::optional<db::Time>(wholeSeconds(*t)) : std::nullopt;
  };
  if (whole(*seen) == whole(locked.ExpiresAt)) return;
  throw HTTPError(409, "instance expiry has changed since it was read (now " + expiryText(locked.ExpiresAt) +
                           "); reload and edit again");
}

// Whether a release of the instance was ever recorded, in any state (sent, failed for a person,
// handled): a staff end then leaves the release to it.
bool releaseRecorded(const db::Handle& h, std::int64_t instanceID) {
  return h
      .QueryRow("SELECT 1 FROM `upstream_action_logs` WHERE `instance_id` = ? AND `action_type` = ? LIMIT 1",
                {instanceID, std::string(kActionTypeInstanceDelete)})
      .has_value();
}

}  // namespace

void requireStaffStatusChange(const Instance& before, std::string_view status, const db::Assignments& set,
                              StaffWriteRoute route) {
  if (status == before.Status) return;
  const std::string refusal = "instance is " + before.Status + " and cannot be set " + std::string(status);
  if (endedForStaff(before.Status) && !endedForStaff(status)) throw HTTPError(409, refusal);
  // A failed provisioning is the create pass's own outcome, which gives the money and the unit
  // back; a member of staff ends a server with "terminated", which releases what it holds. Nor is
  // a released one marked failed, from where the provision route would create it again.
  if (status == "provision_failed" || status == "failed") throw HTTPError(409, refusal);
  const bool creating = before.Status == "provisioning" || before.Status == "pending";
  // Parked as pending, a server whose create may be out would leave the create pass and the
  // queue of those waiting for a person, while the node may run it.
  if (before.Status == "provisioning" && status == "pending") throw HTTPError(409, refusal);
  const bool runs = status == "active" || status == "suspended" || status == "expired";
  if (!runs) return;
  // A local click on a server being created would take it out of the create pass for good.
  if (creating && route == StaffWriteRoute::StatusRoute) throw HTTPError(409, refusal);
  const bool bound = heldAfter(set, "upstream_id", before.UpstreamID.has_value()) ||
                     heldAfter(set, "expires_at", before.ExpiresAt.has_value());
  if ((creating || status == "active") && !bound) {
    throw HTTPError(409, "instance has no upstream server and no expiry and cannot be set " + std::string(status));
  }
}

std::optional<UpstreamActionLog> releaseStaffEndedInstanceTx(const Service& txs, std::int64_t instanceID,
                                                             std::string_view statusBefore,
                                                             std::optional<std::int64_t> operatorID,
                                                             std::string_view reason) {
  if (isLiveInstanceStatus(statusBefore)) endPaidDisksOfReleasedInstance(txs.db, instanceID, reason);
  // The unit goes back with the end, whatever the node answers to the release: a release finished
  // later finds it back already and gives nothing twice.
  RestockReleasedInstanceTx(txs, instanceID, kActionSourceAdmin, reason, "");
  // The row as written: its binding is what the release names.
  const std::optional<Instance> ended = db::FindByID<Instance>(txs.db, instanceID);
  if (!ended || !upstreamMayHoldResource(*ended) || releaseRecorded(txs.db, instanceID)) return std::nullopt;
  Json payload{{"source", "admin"}};
  if (operatorID) payload["operator_id"] = *operatorID;
  return queueTerminateUpstreamAction(txs, *ended, std::nullopt, std::nullopt, payload, kActionSourceAdmin);
}

UpstreamActionLog sendStaffRelease(const Service& s, UpstreamActionLog row) {
  // A stop here leaves the release queued for the upstream_actions task.
  afterMoneyCommit("staff_end");
  if (row.Status == kActionStatusQueued) {
    try {
      if (std::optional<UpstreamActionLog> sent = sendQueuedUpstreamAction(s, row.ID)) row = *sent;
    } catch (const std::exception& e) {
      if (s.logger) s.logger->Warn("upstream step send failed", {{"action_id", row.ID}, {"error", e.what()}});
    }
  }
  // A refusal stays with the ended instance for an administrator (the failed steps list); it is
  // answered as the node gave it.
  if (row.Status == kActionStatusFailed) throwRecordedRefusal(row);
  return row;
}

void writeStaffInstanceChange(const Service& s, std::int64_t instanceID, StaffInstanceWrite w) {
  s.requireDB();
  const db::Value* statusValue = assigned(w.set, "status");
  const std::optional<std::string> status =
      statusValue ? std::optional<std::string>(std::get<std::string>(statusValue->storage())) : std::nullopt;
  const std::optional<db::Row> owner = s.db.QueryRow("SELECT user_id FROM instances WHERE id = ?", {instanceID});
  if (!owner || (w.userID && owner->Get<std::int64_t>(0) != *w.userID)) throw HTTPError(404, "instance not found");
  const db::Time now = db::Now();
  std::optional<UpstreamActionLog> release;
  retryOnDeadlock(s.db, [&] {
    release.reset();
    s.db.Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
      tx.Query("SELECT id FROM users WHERE id = ? FOR UPDATE", {owner->Get<std::int64_t>(0)});
      const std::vector<Instance> locked = db::Find<Instance>(tx, "WHERE id = ? LIMIT 1 FOR UPDATE", {instanceID});
      if (locked.empty() || (w.userID && locked.front().UserID != *w.userID)) {
        throw HTTPError(404, "instance not found");
      }
      const Instance& before = locked.front();
      if (w.scope == InstanceEditScope::LiveOnly && before.Status == "terminated") return;
      requireSeenExpiry(before, w.seenExpiry);
      db::Assignments write = w.set;
      if (status) {
        requireStaffStatusChange(before, *status, write, w.route);
        if (*status == "terminated" && before.Status != "terminated" && !assigned(write, "terminated_at")) {
          write.emplace_back("terminated_at", db::Value(now));
        }
        if (w.expiryOnLift == ExpiryOnLift::MoveToLift && *status == "active") {
          if (const std::optional<db::Time> moved = expiryAfterStaffHold(before, now)) {
            write.emplace_back("expires_at", db::Value(*moved));
          }
        }
      }
      updateInstanceColumns(tx, instanceID, w.userID, write);
      if (status && !isLiveInstanceStatus(*status)) {
        release = releaseStaffEndedInstanceTx(s.withDB(tx), instanceID, before.Status, w.operatorID, "管理员终止实例");
      }
    });
  });
  if (release) sendStaffRelease(s, *release);
}

}  // namespace orv::commerce
