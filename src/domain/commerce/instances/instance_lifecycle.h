#pragma once
// The instance_lifecycle task: automatic renewals of instances about to expire, expiry reminders,
// and the suspension and later release of expired instances.
//
//   InstanceLifecycleSummary sum = ProcessInstanceLifecycle(s, 100);
//
// Each pass reads at most `limit` instances, longest overdue first, and calls the upstream one
// instance at a time. An automatic renewal the upstream refused (money given back, at once or
// later by the node's task or an administrator) is told to the owner once per attempt, and the
// same expiry is attempted again by a later run within the limits of renewal.h. A pass that fails ends the run with InstanceLifecycleError, which carries the
// counts of the passes that finished before it.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "db/value.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/notify/writer.h"

namespace orv::commerce {

// Suspended and Deleted count the steps the upstream took (done, or accepted with a task); a step
// whose answer was busy or said nothing is counted in UpstreamPending (the upstream_actions task
// sends it again, or reads it back), a refused one in Failed. AwaitingPerson counts the failed steps
// this pass left waiting for a person (upstream/person_queue.h).
struct InstanceLifecycleSummary {
  std::int64_t AutoRenewed = 0;
  std::int64_t AutoRenewFailed = 0;
  std::int64_t Reminded = 0;
  std::int64_t Suspended = 0;
  std::int64_t Deleted = 0;
  std::int64_t Failed = 0;
  std::int64_t UpstreamPending = 0;
  std::int64_t AwaitingPerson = 0;
};
// {"auto_renewed", "auto_renew_failed", "reminded", "suspended", "deleted", "failed",
//  "upstream_pending", "awaiting_person"}
void to_json(nlohmann::ordered_json& j, const InstanceLifecycleSummary& s);

// A run that ended early; `Summary` holds what the finished passes did. The cause is nested.
class InstanceLifecycleError : public std::runtime_error {
 public:
  InstanceLifecycleError(const std::string& what, InstanceLifecycleSummary summary)
      : std::runtime_error(what), Summary(summary) {}
  InstanceLifecycleSummary Summary;
};

inline constexpr std::string_view kLifecycleSuspendDaysKey = "lifecycle.expire_suspend_after_days";
inline constexpr std::string_view kLifecycleDeleteDaysKey = "lifecycle.expire_delete_after_days";

// Days an active instance runs past its expiry before the expiry pass suspends it.
std::int64_t expirySuspendGraceDays(const Service& s);

// 503 "数据库未启用" without a database; a limit <= 0 reads as 50.
InstanceLifecycleSummary ProcessInstanceLifecycle(const Service& s, std::int64_t limit);

// Expiry reminders warn of one term's end: an active instance (or one its owner suspended) whose
// expiry is within seven days gets the reminder of the nearest threshold (7, 3, 1 or 0 days) that
// its whole days left have reached, once per server, expiry and threshold, so every term (after
// each renewal) is reminded again. A run that first sees a server with 6 days 23 hours left sends
// the 7-day reminder; thresholds passed between two runs are not sent late.
//
// The reminder pass of the task, at `now` (the current time when absent): the number of reminders
// sent. A reminder's record and its in-app row are written in one transaction; its e-mail leaves
// after the commit.
std::int64_t sendExpirationReminders(const Service& s, std::int64_t limit,
                                     std::optional<db::Time> now = std::nullopt);
// The threshold reached with `daysLeft` whole days left (0 .. 7): the smallest of 0, 1, 3, 7 not
// below it.
std::int64_t expiryReminderThreshold(std::int64_t daysLeft);
// "instance_expiry_reminder:<instance>:<expiry, RFC 3339 in whole seconds>:<threshold>", the
// notification_events key that records that reminder.
std::string expiryReminderKey(std::int64_t instanceID, db::Time expiresAt, std::int64_t thresholdDays);

// Suspension and release act on what is current, not on what the pass read: one transaction
// locks the owner's row and then the instance, tests the pass's selection again (status,
// suspend_type, expiry against the cutoff), writes the new state (suspended "due", or terminated
// with the unit back in stock) and queues the upstream step (upstream/outbox.h). The step is sent
// after the commit, with no lock held, so the owner's checkout, recharge or renewal never waits
// for the node. A renewal that committed first makes the step a no-op; one that comes after finds
// the new state. A stop after the commit leaves the step to the upstream_actions task (a release
// the node no longer knows is done). Owner notices and their e-mails go out after the send.
//
// How a suspension or a release of the expiry pass ended: NotDue, the instance no longer qualifies
// (nothing written); Done, the upstream took the step (or accepted it with a task); Open, its answer
// was busy or said nothing: the upstream_actions task sends it again or reads it back.
enum class LifecycleStep { NotDue, Done, Open };

// Suspends an expired instance: suspended "due" here, then its plugin or node. NotDue when the
// instance no longer qualifies (nothing written); throws a refusal (of a plugin without the
// action or an instance without any upstream resource, instance unchanged; of the node, recorded
// on the step's failed row, the instance active again as the node shows it). A node busy with a
// task gets the suspension again after a growing wait (outbox.h); the instance stays suspended
// meanwhile. A suspension that failed (refused, or busy past its last wait) is not sent again for
// the same expiry: one failed row waits for an administrator, and the release still comes at its
// date. The owner hears of the outcome once, when it is recorded (tellOwnerOfStepOutcome).
// With `heldReleaseDate`: the instance is past that release date and its release waits for an
// undecided paid step; it is suspended unless a suspension failed since that date (an earlier
// failed one, or an administrator's lift of one, does not keep it running).
LifecycleStep lifecycleSuspendInstance(const Service& s, const Instance& instance, db::Time suspendCutoff,
                                       std::optional<db::Time> heldReleaseDate = std::nullopt);
// Releases an overdue instance: terminated here with its unit back to stock, then released at its
// plugin, panel or node. It qualifies when it expired by the release cutoff and is suspended for its
// expiry or by its owner, or still runs here while its expiry suspension failed or the release
// cutoff lies before the suspension's (the suspension had its days and did not hold); an
// administrator's suspension keeps it, and so does a paid step of it still undecided ("delivered"
// must find the server), while the expiry pass suspends it (lifecycleSuspendInstance with its
// release date) and releases it on the first run after the step is decided. NotDue when the
// instance no longer qualifies (nothing written); throws a refusal (nothing can release it: instance unchanged; the node refused: the
// step's failed row and the instance's log leave it to an administrator).
LifecycleStep lifecycleDeleteInstance(const Service& s, const Instance& instance, db::Time releaseCutoff,
                                      db::Time suspendCutoff);

// For a refused renewal that gave an instance back its "suspended"/"due" state: when the last
// expiry suspension of the instance never took effect at the node (the renewal withdrew it unsent,
// or it was not sent again after an answer that said nothing), it is queued again on txs, in the
// caller's transaction, as the expiry pass queues one; the upstream_actions task sends it. False
// when nothing can suspend the instance (no plugin "suspend", no upstream resource): the caller
// leaves it active, and the expiry pass treats it as any expired active instance. True otherwise,
// also when there was nothing to put back.
bool requeueWithdrawnDueSuspension(const Service& txs, const Instance& instance);

// Tells the owner, once per row, what an expiry suspension or a renewal's unsuspend came to, when
// its outcome is recorded (by its sender or by the poll of its task): "Instance suspended" only once
// the node took the suspension (success, no_task), "Instance suspend failed" when it was refused or
// stayed busy past its last wait, and "Renewed instance not running" when the unsuspend of a renewed
// server failed for an administrator. Any other row or status tells nothing. Call outside any
// transaction; a failure of the notice is logged and otherwise ignored.
void tellOwnerOfStepOutcome(const Service& s, const UpstreamActionLog& row);

// An owner notice of category "instance": the in-app row on the service's handle (so inside the
// caller's transaction when it has one), answering the owner's channels ...
NotificationChannels writeLifecycleNotice(const Service& s, std::string_view title, std::string_view content,
                                          std::string_view level, const Instance& instance);
// ... and its e-mail, when the owner wants one; sent after the caller's commit, never inside a
// transaction. A failed send is logged ("instance lifecycle email skipped") and otherwise ignored.
void mailLifecycleNotice(const Service& s, const NotificationChannels& channels, std::string_view title,
                         std::string_view content, const Instance& instance);
// Both, for a caller outside any transaction.
void createLifecycleNotification(const Service& s, std::string_view title, std::string_view content,
                                 std::string_view level, const Instance& instance);

}  // namespace orv::commerce
