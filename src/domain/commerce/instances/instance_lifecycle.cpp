// The instance_lifecycle task body: auto-renewals, expiry reminders, suspension and release.
#include "domain/commerce/instances/instance_lifecycle.h"

#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include "db/error.h"
#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/package_tables.h"
#include "domain/commerce/core/settings_readers.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/audited_instance_path.h"
#include "domain/commerce/instances/paid_disks.h"
#include "domain/commerce/instances/renewal.h"
#include "domain/commerce/notify/business_emails.h"
#include "domain/commerce/notify/writer.h"
#include "domain/commerce/orders/stock_compensation.h"
#include "domain/commerce/upstream/action_log.h"
#include "domain/commerce/upstream/audited_actions.h"
#include "domain/commerce/upstream/outbox.h"
#include "domain/commerce/upstream/person_queue.h"
#include "domain/commerce/upstream/plugin_manage.h"

namespace orv::commerce {

namespace {

constexpr std::int64_t kDefaultLimit = 50;
constexpr std::string_view kWarning = "warning";
constexpr auto kAutoRenewWindow = std::chrono::hours(6);
constexpr auto kReminderWindow = std::chrono::days(7);

std::string instanceText(const char* format, std::int64_t id) {
  std::string out(format);
  out.replace(out.find("%d"), 2, std::to_string(id));
  return out;
}

std::string instanceLink(std::int64_t id) { return instanceText("/control/server/%d", id); }

std::vector<Instance> selectInstances(const Service& s, const std::string& where, db::Params params,
                                      std::int64_t limit) {
  params.emplace_back(limit);
  return db::Find<Instance>(s.db, "WHERE " + where + " ORDER BY expires_at ASC, id ASC LIMIT ?", params);
}

// A notice whose own failure must not change the outcome it reports.
void noticeQuietly(const Service& s, std::string_view title, const std::string& content, const Instance& inst) {
  try {
    createLifecycleNotification(s, title, content, kWarning, inst);
  } catch (...) {
  }
}

// Records the notice of `key` once; false when an earlier run (or a concurrent one) recorded it.
bool claimLifecycleNotice(const db::Handle& h, const Instance& inst, const std::string& key, std::string_view type) {
  try {
    const db::Time now = db::Now();
    h.Exec("INSERT INTO notification_events (event_key, event_type, user_id, resource_type, resource_id, created_at, "
           "updated_at) VALUES (?, ?, ?, 'instance', ?, ?, ?)",
           {key, std::string(type), inst.UserID, inst.ID, now, now});
    return true;
  } catch (const db::Error& e) {
    if (e.IsDuplicateKey()) return false;
    throw;
  }
}

constexpr std::string_view kExpiryReminderType = "instance_expiry_reminder";

// Records the reminder of `threshold` for the instance's current expiry once; false when an
// earlier run (or a concurrent one) recorded it. A record of the older form, one key per server
// and day count ("instance_expiry_reminder:<id>:<days>", written when exactly that many whole days
// were left), counts for this term when it was written in that day before this expiry.
bool claimReminder(const db::Handle& h, const Instance& inst, std::int64_t threshold) {
  const db::Time expiry = *inst.ExpiresAt;
  if (!claimLifecycleNotice(h, inst, expiryReminderKey(inst.ID, expiry, threshold), kExpiryReminderType)) return false;
  const std::string older =
      std::string(kExpiryReminderType) + ":" + std::to_string(inst.ID) + ":" + std::to_string(threshold);
  return !h.QueryRow("SELECT 1 FROM notification_events WHERE event_key = ? AND created_at > ? AND created_at <= ?",
                     {older, expiry - std::chrono::days(threshold + 1), expiry - std::chrono::days(threshold)});
}

constexpr std::string_view kAutoRenewFailedTitle = "Auto renewal failed";

// The automatic renewal of the instance's current expiry, when its last attempt was refused.
std::optional<AutoRenewalEvent> refusedAutoRenewal(const db::Handle& h, const Instance& inst) {
  if (!inst.ExpiresAt) return std::nullopt;
  std::optional<AutoRenewalEvent> ev =
      db::FindOne<AutoRenewalEvent>(h, "WHERE event_key = ?", {autoRenewalEventKey(inst.ID, *inst.ExpiresAt, 1)});
  if (!ev || !autoRenewalRefused(*ev)) return std::nullopt;
  return ev;
}

// What the owner is told of a refused attempt: whether and when the expiry is tried again.
std::string retryNote(const AutoRenewalEvent& ev) {
  if (const std::optional<db::Time> at = autoRenewalRetryAt(ev)) {
    return "; it will be tried again after " + db::FormatRFC3339(*at);
  }
  return "; it will not be tried again automatically, please renew by hand";
}

// Tells the owner that an automatic renewal failed. A refused attempt (its money given back) is
// told once, whether its refusal came with the renewal's own answer or later (the node's task, an
// administrator's "not delivered"): the notice is claimed for the event and its attempt in the
// transaction that writes it. `refusedAttempt` is that attempt; without it every failure (a short
// balance) is told each time. True when a notice went out.
bool tellAutoRenewalFailure(const Service& s, const Instance& inst, const std::string& reason,
                            const std::optional<AutoRenewalEvent>& refusedAttempt) {
  std::string content = instanceText("Instance #%d auto renewal failed: ", inst.ID) + reason;
  std::optional<NotificationChannels> channels;
  try {
    s.db.Transaction([&](db::Handle tx) {
      if (refusedAttempt) {
        const std::string key = "auto_renewal_refused:" + std::to_string(refusedAttempt->ID) + ":" +
                                std::to_string(refusedAttempt->AttemptCount);
        if (!claimLifecycleNotice(tx, inst, key, "auto_renewal_refused")) return;
        content += retryNote(*refusedAttempt);
      }
      channels = writeLifecycleNotice(s.withDB(tx), kAutoRenewFailedTitle, content, kWarning, inst);
    });
  } catch (...) {
    // A notice whose own failure must not change the outcome it reports.
    return false;
  }
  if (!channels) return false;
  mailLifecycleNotice(s, *channels, kAutoRenewFailedTitle, content, inst);
  return true;
}

// The reason a refused attempt records (the compensation's "upstream action failed: ...").
std::string refusalReason(const AutoRenewalEvent& ev) {
  const std::string message = ev.Message.value_or("");
  return message.empty() ? "upstream action failed" : message;
}

std::pair<std::int64_t, std::int64_t> processAutoRenewals(const Service& s, std::int64_t limit) {
  const db::Time now = db::Now();
  const std::vector<Instance> rows = selectInstances(
      s, "auto_renew = ? AND status IN (?, ?) AND expires_at IS NOT NULL AND expires_at <= ?",
      {std::int64_t{1}, std::string("active"), std::string("suspended"), now + kAutoRenewWindow}, limit);
  std::int64_t renewed = 0, failed = 0;
  for (const Instance& inst : rows) {
    // A refusal settled since the last run (by the node's task, or by an administrator) is told
    // here first; the expiry is then tried again once its wait is over.
    std::optional<AutoRenewalEvent> before;
    try {
      before = refusedAutoRenewal(s.db, inst);
    } catch (...) {
    }
    if (before && tellAutoRenewalFailure(s, inst, refusalReason(*before), before)) ++failed;
    try {
      renewInstance(s, inst.UserID, inst.ID, 1, kRenewSourceAuto, inst.ExpiresAt);
      ++renewed;
    } catch (const AutoRenewalAlreadyProcessed&) {
    } catch (const PaidStepUndecided&) {
      // An earlier paid step waits for its outcome: the renewal is tried again by a later run.
    } catch (...) {
      ++failed;
      const std::string reason = ErrorText(std::current_exception());
      // This run's attempt, refused and given back: told once, with when it is tried again.
      std::optional<AutoRenewalEvent> refused;
      try {
        refused = refusedAutoRenewal(s.db, inst);
      } catch (...) {
      }
      if (refused && before && refused->AttemptCount == before->AttemptCount) refused.reset();
      tellAutoRenewalFailure(s, inst, reason, refused);
    }
  }
  return {renewed, failed};
}

}  // namespace

std::int64_t sendExpirationReminders(const Service& s, std::int64_t limit, std::optional<db::Time> at) {
  const db::Time now = at ? *at : db::Now();
  // An owner's own suspension is released at the date like a running server, so it is reminded too.
  const std::vector<Instance> rows = selectInstances(
      s,
      "(status = 'active' OR (status = 'suspended' AND suspend_type = 'user')) AND expires_at IS NOT NULL "
      "AND expires_at > ? AND expires_at <= ?",
      {now, now + kReminderWindow}, limit);
  std::int64_t created = 0;
  for (const Instance& inst : rows) {
    const std::int64_t days = std::chrono::duration_cast<std::chrono::hours>(*inst.ExpiresAt - now).count() / 24;
    // Keyed by the expiry it warns of: a renewed server is reminded again before its new expiry.
    const std::int64_t threshold = expiryReminderThreshold(days);
    const std::string title =
        instanceText("Instance #%d expires in ", inst.ID) + std::to_string(days) + " days";
    const std::string content =
        instanceText("Instance #%d expires at ", inst.ID) + db::FormatRFC3339(*inst.ExpiresAt) + ".";
    std::optional<NotificationChannels> channels;
    s.db.Transaction([&](db::Handle tx) {
      if (claimReminder(tx, inst, threshold)) {
        channels = writeLifecycleNotice(s.withDB(tx), title, content, kWarning, inst);
      }
    });
    if (!channels) continue;
    // Sent after the commit: no row stays locked while the mail server answers.
    mailLifecycleNotice(s, *channels, title, content, inst);
    ++created;
  }
  return created;
}

namespace {

// An expiry suspension of the instance that failed since its current expiry (refused, busy past its
// last wait, or nothing could carry it): it waits for an administrator and is not sent again for
// this expiry. A renewal moves the expiry past it.
constexpr const char* kSuspensionFailedSinceExpiry =
    "EXISTS (SELECT 1 FROM upstream_action_logs a WHERE a.instance_id = instances.id AND a.action_type = "
    "'instance_suspend' AND a.source = 'lifecycle' AND a.status = 'failed' AND a.created_at >= instances.expires_at)";

bool suspensionFailedSinceExpiry(const db::Handle& h, const Instance& inst) {
  return h
      .QueryRow(std::string("SELECT 1 FROM instances WHERE id = ? AND ") + kSuspensionFailedSinceExpiry, {inst.ID})
      .has_value();
}

// An expiry suspension of the instance that failed at or after `since`.
bool suspensionFailedSince(const db::Handle& h, const Instance& inst, db::Time since) {
  return h
      .QueryRow("SELECT 1 FROM upstream_action_logs WHERE instance_id = ? AND action_type = 'instance_suspend' "
                "AND source = 'lifecycle' AND status = 'failed' AND created_at >= ? LIMIT 1",
                {inst.ID, since})
      .has_value();
}

// A release nothing could carry (no plugin "terminate", no upstream resource) since the current
// expiry: its failed row and notice wait for an administrator, and are not written again each pass.
constexpr const char* kReleaseFailedSinceExpiry =
    "EXISTS (SELECT 1 FROM upstream_action_logs a WHERE a.instance_id = instances.id AND a.action_type = "
    "'instance_delete' AND a.source = 'lifecycle' AND a.status = 'failed' AND a.created_at >= instances.expires_at)";

bool releaseFailedSinceExpiry(const db::Handle& h, const Instance& inst) {
  return h.QueryRow(std::string("SELECT 1 FROM instances WHERE id = ? AND ") + kReleaseFailedSinceExpiry, {inst.ID})
      .has_value();
}

// The cutoffs of one expiry pass. The release cutoff is never later than the suspension's.
struct expiryCutoffs {
  db::Time suspend, release;
};

// The selection of the expiry pass, tested again on the row read under its lock.
// An expired, unpaid server is released at its date whether or not its suspension held, and when
// its owner suspended it; only an administrator's suspension keeps it. One still running here is
// released once its suspension failed, or once the release date lies beyond the suspension's (the
// suspension had its days); with both dates equal the suspension comes first.
bool dueForRelease(const db::Handle& h, const Instance& inst, const expiryCutoffs& cut) {
  if (!inst.ExpiresAt || *inst.ExpiresAt > cut.release) return false;
  const std::string suspendType = inst.SuspendType.value_or("");
  bool due = false;
  if (inst.Status == "suspended") {
    due = suspendType == "due" || suspendType == "user";
  } else if (inst.Status == "active") {
    due = cut.release < cut.suspend || suspensionFailedSinceExpiry(h, inst);
  }
  return due && !releaseFailedSinceExpiry(h, inst);
}
bool dueForSuspension(const db::Handle& h, const Instance& inst, db::Time suspendCutoff) {
  return inst.Status == "active" && inst.ExpiresAt && *inst.ExpiresAt <= suspendCutoff &&
         !suspensionFailedSinceExpiry(h, inst);
}

// A server whose release is due but held back by a paid step still being decided ("delivered" must
// find it there) still stops running: it is suspended at its release date, once more when its
// suspension failed at the expiry or an administrator lifted it since (a refusal at the release
// date waits for an administrator like any other, and is not sent again for that date).
bool dueForHeldSuspension(const db::Handle& h, const Instance& inst, db::Time releaseDate) {
  return inst.Status == "active" && inst.ExpiresAt && !suspensionFailedSince(h, inst, releaseDate);
}

// The owner's row, then the instance's, as renewals and refunds take them; nullopt when the
// instance is gone or changed hands since the pass read it.
std::optional<Instance> lockSelected(const db::Handle& tx, const Instance& selected) {
  tx.Query("SELECT id FROM users WHERE id = ? FOR UPDATE", {selected.UserID});
  std::vector<Instance> rows = db::Find<Instance>(tx, "WHERE id = ? LIMIT 1 FOR UPDATE", {selected.ID});
  if (rows.empty() || rows.front().UserID != selected.UserID) return std::nullopt;
  return std::move(rows.front());
}

// One suspension or release as its transaction left it.
struct lifecycleStep {
  bool acted = false;             // false: the instance no longer qualifies and nothing was written
  std::exception_ptr refusal;     // refused before anything was queued; its audit row is committed
  bool noticeRefusal = false;     // whether the owner hears of that refusal
  std::int64_t queuedStepID = 0;  // the upstream step written with the instance's new state
  Instance instance;              // as read under the lock
};

// Runs `write` on the instance read under its owner's and its own lock when `stillDue` holds for
// it, and commits: the instance's new state and its queued upstream step together. No lock is
// held once the step goes out. A refusal found before anything was queued commits its audit row
// and is handed back; a database failure rolls everything back.
template <class Due, class Write>
lifecycleStep commitLifecycleStep(const Service& s, const Instance& selected, Due&& stillDue, Write&& write) {
  return s.db.Transaction([&](db::Handle tx) {
    lifecycleStep out;
    std::optional<Instance> inst = lockSelected(tx, selected);
    if (!inst || !stillDue(tx, *inst)) return out;
    out.acted = true;
    out.instance = std::move(*inst);
    try {
      write(s.withDB(tx), out);
    } catch (const db::Error&) {
      throw;
    } catch (...) {
      out.refusal = std::current_exception();
    }
    return out;
  });
}

// Sends the committed step; answers its row as recorded, or (another sender has it, or the send
// could not be recorded) as stored now: what is still open the upstream_actions task settles.
UpstreamActionLog sendLifecycleStep(const Service& s, std::int64_t rowID) {
  try {
    if (std::optional<UpstreamActionLog> sent = sendQueuedUpstreamAction(s, rowID)) return *sent;
  } catch (const std::exception& e) {
    if (s.logger) s.logger->Warn("upstream step send failed", {{"action_id", rowID}, {"error", e.what()}});
  }
  std::optional<UpstreamActionLog> now = db::FindByID<UpstreamActionLog>(s.db, rowID);
  if (!now) throw RecordNotFoundError();
  return std::move(*now);
}

// Sends the committed step and answers its row. A refusal, found before anything was queued or
// answered by the upstream, is told to the owner under `failedTitle` and thrown; a refusal of an
// expiry suspension is told when it is recorded (tellOwnerOfStepOutcome), so not here.
UpstreamActionLog finishLifecycleStep(const Service& s, const lifecycleStep& step, const char* failedTitle,
                                      const char* failedText, bool tellRecordedRefusal = true) {
  const auto tellOwner = [&](const std::string& why) {
    noticeQuietly(s, failedTitle, instanceText(failedText, step.instance.ID) + why, step.instance);
  };
  if (step.refusal) {
    if (step.noticeRefusal) tellOwner(ErrorText(step.refusal));
    try {
      std::rethrow_exception(step.refusal);
    } catch (const UpstreamActionRefused& e) {
      noteIfAwaitingPerson(s, e.Row);  // a row written failed: nothing could carry the step
      throw;
    }
  }
  afterMoneyCommit("instance_lifecycle");
  UpstreamActionLog sent = sendLifecycleStep(s, step.queuedStepID);
  if (sent.Status == kActionStatusFailed) {
    if (tellRecordedRefusal) tellOwner(sent.ErrorMessage.value_or(""));
    throwRecordedRefusal(sent);
  }
  return sent;
}

struct expiredCounts {
  std::int64_t suspended = 0, deleted = 0, failed = 0, pending = 0, awaitingPerson = 0;
};

// How a sent step stands: taken by the upstream, or still open for the upstream_actions task.
LifecycleStep sentStepOutcome(const UpstreamActionLog& sent) {
  const bool taken = sent.Status == kActionStatusSuccess || sent.Status == kActionStatusNoTask ||
                     sent.Status == kActionStatusSubmitted;
  return taken ? LifecycleStep::Done : LifecycleStep::Open;
}

}  // namespace

std::int64_t expirySuspendGraceDays(const Service& s) { return boundedIntSetting(s, kLifecycleSuspendDaysKey, 0); }

std::int64_t expiryReminderThreshold(std::int64_t daysLeft) {
  for (const std::int64_t threshold : {0, 1, 3}) {
    if (daysLeft <= threshold) return threshold;
  }
  return 7;
}

std::string expiryReminderKey(std::int64_t instanceID, db::Time expiresAt, std::int64_t thresholdDays) {
  return std::string(kExpiryReminderType) + ":" + std::to_string(instanceID) + ":" +
         db::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(expiresAt)) + ":" + std::to_string(thresholdDays);
}

namespace {

expiredCounts processExpiredInstances(const Service& s, std::int64_t limit) {
  const std::int64_t suspendDays = expirySuspendGraceDays(s);
  const std::int64_t deleteDays = boundedIntSetting(s, kLifecycleDeleteDaysKey, 7);
  const db::Time now = db::Now();
  const db::Time suspendCutoff = now - std::chrono::days(suspendDays);
  const std::int64_t releaseDays = maxInt(deleteDays, suspendDays);
  const db::Time releaseCutoff = now - std::chrono::days(releaseDays);
  const std::string failedSuspension(kSuspensionFailedSinceExpiry);
  // A release that waits for an undecided paid step leaves the pass nothing to do unless the server
  // still runs and was not refused a suspension since its release date (dueForHeldSuspension): such
  // servers are not read at all, so however many wait they never crowd out one due now.
  const std::string waiting = undecidedPaidStepOfInstanceSQL("instances.id");
  const std::string heldSuspensionFailed =
      "EXISTS (SELECT 1 FROM upstream_action_logs a WHERE a.instance_id = instances.id AND a.action_type = "
      "'instance_suspend' AND a.source = 'lifecycle' AND a.status = 'failed' AND a.created_at >= "
      "DATE_ADD(instances.expires_at, INTERVAL ? DAY))";
  const std::vector<Instance> rows = selectInstances(
      s,
      "expires_at IS NOT NULL AND ((status = 'active' AND expires_at <= ? AND NOT " + failedSuspension +
          ") OR (NOT " + std::string(kReleaseFailedSinceExpiry) +
          " AND ((status = 'suspended' AND suspend_type IN ('due', 'user') AND expires_at <= ? AND NOT " + waiting +
          ") OR (status = 'active' AND expires_at <= ? AND (? OR " + failedSuspension + ") AND NOT (" + waiting +
          " AND " + heldSuspensionFailed + ")))))",
      {suspendCutoff, releaseCutoff, releaseCutoff, std::int64_t{releaseCutoff < suspendCutoff ? 1 : 0}, releaseDays},
      limit);
  const expiryCutoffs cut{suspendCutoff, releaseCutoff};
  const auto releaseDelay = now - releaseCutoff;
  expiredCounts out;
  // A step the upstream took counts as done; one still open is not (yet) a suspension or release.
  const auto tally = [&](LifecycleStep step, std::int64_t& done) {
    if (step == LifecycleStep::Done) ++done;
    if (step == LifecycleStep::Open) ++out.pending;
  };
  for (const Instance& inst : rows) {
    try {
      if (dueForRelease(s.db, inst, cut)) {
        const LifecycleStep released = lifecycleDeleteInstance(s, inst, releaseCutoff, suspendCutoff);
        if (released != LifecycleStep::NotDue) {
          tally(released, out.deleted);
        } else if (hasUndecidedPaidStep(s.db, inst.ID) && dueForHeldSuspension(s.db, inst, *inst.ExpiresAt + releaseDelay)) {
          // The release waits for the step; the term has ended all the same.
          tally(lifecycleSuspendInstance(s, inst, suspendCutoff, *inst.ExpiresAt + releaseDelay), out.suspended);
        }
      } else if (dueForSuspension(s.db, inst, suspendCutoff)) {
        tally(lifecycleSuspendInstance(s, inst, suspendCutoff), out.suspended);
      }
    } catch (const UpstreamActionRefused& e) {
      ++out.failed;
      try {
        if (stepAwaitsPerson(s.db, e.Row.ID)) ++out.awaitingPerson;
      } catch (const std::exception&) {
        // Counted on the dashboard all the same.
      }
    } catch (...) {
      ++out.failed;
    }
  }
  return out;
}

// The suspension as a queued step: the plugin's "suspend" for a plugin product, else the node's
// POST /clouds/<id>/suspend.
UpstreamActionLog queueLifecycleSuspend(const Service& txs, const Instance& inst, const std::optional<Product>& plugin) {
  if (plugin) {
    return queueUpstreamAction(
        txs, newInstancePathActionRow(inst, kActionTypeInstanceSuspend, kActionSourceLifecycle, std::nullopt,
                                      std::nullopt, kActionMethodPlugin, "suspend", Json{{"type", "due"}},
                                      "plugin " + std::string(TrimSpace(plugin->APIIdentifier.value_or(""))) +
                                          " action suspend"));
  }
  return queueInstancePathAction(txs, inst, kActionTypeInstanceSuspend, kActionSourceLifecycle, std::nullopt,
                                 std::nullopt, "POST", "/clouds/" + std::to_string(*inst.UpstreamID) + "/suspend",
                                 Json{{"type", "due"}, {"free_gpu", 1}}, "instance expired auto suspend");
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const InstanceLifecycleSummary& s) {
  j = nlohmann::ordered_json{{"auto_renewed", s.AutoRenewed}, {"auto_renew_failed", s.AutoRenewFailed},
                             {"reminded", s.Reminded},        {"suspended", s.Suspended},
                             {"deleted", s.Deleted},          {"failed", s.Failed},
                             {"upstream_pending", s.UpstreamPending}, {"awaiting_person", s.AwaitingPerson}};
}

NotificationChannels writeLifecycleNotice(const Service& s, std::string_view title, std::string_view content,
                                          std::string_view level, const Instance& instance) {
  const NotificationChannels channels = notificationChannels(s, instance.UserID, "instance");
  if (channels.InApp) {
    Notification n;
    n.UserID = instance.UserID;
    n.Category = "instance";
    n.Level = std::string(level);
    n.SenderName = "Instances";
    n.SenderType = "instance";
    n.Title = std::string(title);
    n.Content = std::string(content);
    n.Link = instanceLink(instance.ID);
    n.ActionURL = n.Link;
    n.ActionLabel = "View";
    db::Insert(s.db, n);
  }
  return channels;
}

void mailLifecycleNotice(const Service& s, const NotificationChannels& channels, std::string_view title,
                         std::string_view content, const Instance& instance) {
  if (!channels.Email) return;
  try {
    SendInstanceLifecycleEmail(s.db, instance, title, content, s.plugins.get());
  } catch (const std::exception& e) {
    if (s.logger) {
      s.logger->Warn("instance lifecycle email skipped",
                     {{"instance_id", instance.ID}, {"title", std::string(title)}, {"error", e.what()}});
    }
  }
}

void createLifecycleNotification(const Service& s, std::string_view title, std::string_view content,
                                 std::string_view level, const Instance& instance) {
  const NotificationChannels channels = writeLifecycleNotice(s, title, content, level, instance);
  mailLifecycleNotice(s, channels, title, content, instance);
}

LifecycleStep lifecycleSuspendInstance(const Service& s, const Instance& selected, db::Time suspendCutoff,
                                       std::optional<db::Time> heldReleaseDate) {
  const lifecycleStep step = commitLifecycleStep(
      s, selected,
      [&](const db::Handle& tx, const Instance& inst) {
        if (heldReleaseDate) {
          return inst.ExpiresAt && *inst.ExpiresAt <= suspendCutoff && hasUndecidedPaidStep(tx, inst.ID) &&
                 dueForHeldSuspension(tx, inst, *heldReleaseDate);
        }
        return dueForSuspension(tx, inst, suspendCutoff);
      },
      [&](const Service& txs, lifecycleStep& out) {
        const Instance& inst = out.instance;
        std::optional<Product> product = pluginRoadProduct(txs.db, inst);
        const bool pluginProduct = product.has_value();
        // Nothing can carry the suspension: its failed row waits for an administrator, is not
        // written again for this expiry, and lets the release come at its date.
        if (pluginProduct && !pluginActionAllowedOrMissing(txs, *product, "suspend")) {
          recordUnsupportedResourceAction(txs, inst, kActionTypeInstanceSuspend, kActionSourceLifecycle, std::nullopt,
                                          std::nullopt, kActionMethodPlugin, "suspend", Json{{"type", "due"}},
                                          "provision plugin does not support action: suspend");
        }
        if (!pluginProduct && !inst.UpstreamID) {
          recordUnsupportedResourceAction(txs, inst, kActionTypeInstanceSuspend, kActionSourceLifecycle, std::nullopt,
                                          std::nullopt, "POST", "/suspend", Json{{"type", "due"}},
                                          "实例没有可执行暂停的插件或上游资源");
        }
        out.noticeRefusal = true;
        txs.db.Exec("UPDATE instances SET status = 'suspended', suspend_type = 'due', updated_at = ? WHERE id = ?",
                    {db::Now(), inst.ID});
        out.queuedStepID = queueLifecycleSuspend(txs, inst, pluginProduct ? product : std::nullopt).ID;
      });
  if (!step.acted) return LifecycleStep::NotDue;
  // The owner hears "suspended" once the node took it, and of a failure once: both when the outcome
  // is recorded (by this send, or by the task that sends a busy node the suspension again).
  return sentStepOutcome(
      finishLifecycleStep(s, step, "Instance suspend failed", "Instance #%d expired suspend failed: ", false));
}

void tellOwnerOfStepOutcome(const Service& s, const UpstreamActionLog& row) {
  if (!row.InstanceID) return;
  const bool expirySuspension = row.ActionType == kActionTypeInstanceSuspend && row.Source == kActionSourceLifecycle;
  const bool renewalUnsuspend = row.ActionType == kActionTypeInstanceUnsuspend && row.Source == kActionSourceRenewal;
  const bool failed = row.Status == kActionStatusFailed;
  const bool done = row.Status == kActionStatusSuccess || row.Status == kActionStatusNoTask;
  std::string key, title, content;
  if (expirySuspension && done) {
    key = "instance_expiry_suspended:";
    title = "Instance suspended";
    content = instanceText("Instance #%d has been suspended because it expired.", *row.InstanceID);
  } else if (expirySuspension && failed) {
    key = "instance_expiry_suspend_failed:";
    title = "Instance suspend failed";
    content = instanceText("Instance #%d expired suspend failed: ", *row.InstanceID) + row.ErrorMessage.value_or("");
  } else if (renewalUnsuspend && failed) {
    key = "renewed_instance_not_running:";
    title = "Renewed instance not running";
    content = instanceText("Instance #%d was renewed, but its server could not be started again: ", *row.InstanceID) +
              row.ErrorMessage.value_or("") + ". An administrator will start it.";
  } else {
    return;
  }
  key += std::to_string(row.ID);
  try {
    const std::optional<Instance> inst = db::FindByID<Instance>(s.db, *row.InstanceID);
    if (!inst) return;
    std::optional<NotificationChannels> channels;
    s.db.Transaction([&](db::Handle tx) {
      if (claimLifecycleNotice(tx, *inst, key, "instance_step_outcome")) {
        channels = writeLifecycleNotice(s.withDB(tx), title, content, kWarning, *inst);
      }
    });
    if (channels) mailLifecycleNotice(s, *channels, title, content, *inst);
  } catch (const std::exception& e) {
    if (s.logger) s.logger->Warn("instance step notice skipped", {{"action_id", row.ID}, {"error", e.what()}});
  }
}

bool requeueWithdrawnDueSuspension(const Service& txs, const Instance& inst) {
  const auto last = txs.db.QueryRow(
      "SELECT status FROM upstream_action_logs WHERE instance_id = ? AND action_type = ? AND source = ? "
      "ORDER BY id DESC LIMIT 1",
      {inst.ID, std::string(kActionTypeInstanceSuspend), std::string(kActionSourceLifecycle)});
  if (!last || last->Get<std::string>(0) != kActionStatusSuperseded) return true;
  std::optional<Product> product = pluginRoadProduct(txs.db, inst);
  const bool pluginProduct = product.has_value();
  if (pluginProduct && !pluginActionAllowedOrMissing(txs, *product, "suspend")) return false;
  if (!pluginProduct && !inst.UpstreamID) return false;
  queueLifecycleSuspend(txs, inst, pluginProduct ? product : std::nullopt);
  return true;
}

LifecycleStep lifecycleDeleteInstance(const Service& s, const Instance& selected, db::Time releaseCutoff,
                                      db::Time suspendCutoff) {
  const lifecycleStep step = commitLifecycleStep(
      s, selected,
      [&](const db::Handle& tx, const Instance& inst) {
        // A paid change still being decided keeps the server: "delivered" must find it there.
        return dueForRelease(tx, inst, {suspendCutoff, releaseCutoff}) && !hasUndecidedPaidStep(tx, inst.ID);
      },
      [&](const Service& txs, lifecycleStep& out) {
        const Instance& inst = out.instance;
        out.noticeRefusal = true;
        const UpstreamActionLog queued = queueTerminateUpstreamAction(
            txs, inst, std::nullopt, std::nullopt, Json{{"source", "lifecycle"}}, kActionSourceLifecycle);
        // Nothing can release it (no plugin, no upstream resource): its failed row is all that
        // is written, and the instance stays as it was.
        if (queued.Status == kActionStatusFailed) throw HTTPError(400, queued.ErrorMessage.value_or(""));
        const db::Time now = db::Now();
        txs.db.Exec("UPDATE instances SET suspend_type = NULL, status = 'terminated', terminated_at = ?, updated_at = ? "
                    "WHERE id = ?",
                    {now, now, inst.ID});
        RestockReleasedInstanceTx(txs, inst.ID, "lifecycle", "instance expired release", "");
        endPaidDisksOfReleasedInstance(txs.db, inst.ID, "实例到期释放");
        out.queuedStepID = queued.ID;
      });
  if (!step.acted) return LifecycleStep::NotDue;
  // A release the node refuses stays released here: its failed row and the instance's log hand
  // it to an administrator. One whose answer is unknown is sent again by the upstream_actions task.
  const UpstreamActionLog sent =
      finishLifecycleStep(s, step, "Instance release failed", "Instance #%d expired release failed: ");
  createLifecycleNotification(s, "Instance released",
                              instanceText("Instance #%d has been released because it expired.", step.instance.ID),
                              kWarning, step.instance);
  return sentStepOutcome(sent);
}

InstanceLifecycleSummary ProcessInstanceLifecycle(const Service& s, std::int64_t limit) {
  s.requireDB();
  if (limit <= 0) limit = kDefaultLimit;
  InstanceLifecycleSummary sum;
  auto fail = [&](const char* pass) {
    std::throw_with_nested(InstanceLifecycleError(std::string(pass) + ": " + ErrorText(std::current_exception()), sum));
  };
  try {
    std::tie(sum.AutoRenewed, sum.AutoRenewFailed) = processAutoRenewals(s, limit);
  } catch (...) {
    fail("auto renewals");
  }
  try {
    sum.Reminded = sendExpirationReminders(s, limit);
  } catch (...) {
    fail("expiry reminders");
  }
  try {
    const expiredCounts c = processExpiredInstances(s, limit);
    sum.Suspended = c.suspended;
    sum.Deleted = c.deleted;
    sum.Failed = c.failed;
    sum.UpstreamPending = c.pending;
    sum.AwaitingPerson = c.awaitingPerson;
  } catch (...) {
    fail("expired instances");
  }
  return sum;
}

}  // namespace orv::commerce
