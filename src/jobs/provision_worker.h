#pragma once
// The provision worker: turns instances left in `provisioning` by checkout into running servers at
// a DCIM cloud node or through a provision plugin, with retries and failure compensation.
//
//   ProvisionWorker w = NewProvisionWorker(db, logger, interval, batch, maxAttempts, plugins);
//   w.ProcessOnce();                  // one pass; the interval only spaces attempts at one instance
//
// One instance goes through three short steps, never holding its row lock across an upstream call:
//   1. claim: under the server-wide named lock "vexa:provision:<id>" (busy: skipped), one
//      transaction locks the row, re-checks it is still `provisioning` and not taken since the
//      cutoff, counts the attempt and decides whether a provider runs at all;
//   2. provider: DCIM or plugin calls with no row lock; every fact learned upstream (an upstream
//      id, a task id, a plugin's answer) is committed at once into its own columns and payload
//      keys, so a later pass resumes from it instead of buying a second server;
//   3. outcome: one transaction that locks the owner's `users` row and then the instance (the
//      lock order of every money path), acting only while the row is still `provisioning`:
//      success (active, rewards claimable, settlements frozen, notice) or the failure rule
//      (retry, or `provision_failed` with the compensation). E-mails are sent after that commit.
// Two processes therefore never provision one instance twice, and a dead process frees its lock.
//
// A call that creates or pays upstream is preceded by a committed sent marker, written only
// while the row is still `provisioning` (a refunded instance starts nothing). While the upstream
// may hold something bought for the instance (a marker without its answer, a resource id, a paid
// panel order) no failure is final unless the upstream itself reported it: the pass ends pending
// with a manual-check log, and no money moves. A pending pass does not count as an attempt.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <exception>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/handle.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"
#include "jobs/provision_draft.h"
#include "log/logger.h"
#include "plugins/types.h"

namespace orv::plugins {
class Service;
}

namespace orv::jobs {

using commerce::Json;

class ProvisionWorker {
 public:
  // Steps of the DCIM task and ZJMF host polls: wait between polls, and the whole wait.
  std::chrono::milliseconds pollStep{3000};
  std::chrono::milliseconds pollLimit{120000};
  // The deadline of a purchase or payment sent to a ZJMF panel.
  std::chrono::milliseconds panelPurchaseLimit{45000};
  // The clock of business times (expiries, the dates written into the payload).
  std::function<db::Time()> clock = [] { return std::chrono::system_clock::now(); };
  // The clock of the ages that decide: a claim's window, and a request's send time from which its
  // settle time counts. Empty: the database's clock (db::DatabaseNow), so workers in processes
  // whose own clocks differ decide alike. Tests set a clock they move.
  std::function<db::Time()> databaseClock;
  // Called right after a sent marker is committed and before its request goes out (observers;
  // an exception thrown here ends the pass as a stop would).
  std::function<void(std::string_view marker)> onSentMarked;

  ProvisionWorker(db::Handle db, log::LoggerPtr logger, std::chrono::milliseconds interval, std::int64_t batchSize,
                  std::int64_t maxAttempts, std::shared_ptr<plugins::Service> plugins);

  // One pass over at most batchSize instances in `provisioning` not taken since now - interval,
  // in id order. Throws only when the selection fails; every instance's failure is logged as
  // "provision instance failed". A stop request ends the pass after the current instance.
  // An instance a pass leaves waiting for a person (its provision log asks for one:
  // commerce::provisionLogAwaitsPerson), when it was not waiting before, is logged once
  // ("instance waits for a person") and counted in the pass's awaitingPerson.
  struct PassSummary {
    std::int64_t processed = 0;       // instances taken (claimed) by this pass
    std::int64_t awaitingPerson = 0;  // of those, left waiting for a person by it
  };
  PassSummary ProcessOnce(std::stop_token stop = {});
  // One instance: claim, provider, outcome. Returns false when skipped (lock busy, row gone,
  // changed or taken since the cutoff).
  bool processInstance(std::int64_t instanceID, std::stop_token stop = {});

  std::chrono::milliseconds interval() const { return interval_; }
  std::int64_t batchSize() const { return batchSize_; }
  std::int64_t maxAttempts() const { return maxAttempts_; }

  // ---- providers (public for tests) ----
  // DCIM cloud node: create once (facts recorded), poll the task, read the detail.
  std::optional<ProvisionFailure> provisionDCIM(ProvisionDraft& d, const commerce::Product& product,
                                                std::stop_token stop);
  // Throws ProvisionPending, the node's answer kept, when another live instance holds the server
  // id the node named for this instance's create.
  void requireServerNotHeldElsewhere(ProvisionDraft& d, std::int64_t upstreamID, const Json& answer);
  // Waits for the node's task; a failure or the limit gives the failure text.
  std::optional<ProvisionFailure> pollDCIMTask(const commerce::CloudServer& server, std::int64_t taskID,
                                               std::stop_token stop);
  // The named plugin or the fallback search; the call is marked sent first and the answer is
  // recorded before it is applied. Only the plugin's ok:false refuses; a time-out, a crash, an
  // answer without ok or a broken reply leaves the instance pending and the plugin is never asked to provision it again.
  // The answer is kept sealed in the payload (plugin_provision_answer) in every record made of it; a
  // pass that finds one kept applies it instead of asking the plugin.
  std::optional<ProvisionFailure> provisionPlugin(ProvisionDraft& d, const commerce::Product& product,
                                                  bool fallback);
  // Throws ProvisionPending, the plugin's answer kept and nothing of it applied, when another live
  // instance on the same plugin and provision interface holds the remote id the answer names.
  void requirePluginServerNotHeldElsewhere(ProvisionDraft& d, const commerce::Product& product,
                                           std::string_view pluginID, const Json& result);
  // A create answer without ok (null result or document too): kept sealed, the sent marker kept,
  // a remote id it names (in its result or at its top level) bound when no other live instance
  // holds it; throws ProvisionPending.
  std::optional<ProvisionFailure> heldUnclearPluginAnswer(ProvisionDraft& d, const commerce::Product& product,
                                                          const std::string& pluginID,
                                                          const plugins::ProvisionResponse& answer);
  // Applies a plugin's create answer and records it; an answer that names a remote id another live
  // instance holds, or that cannot be read, leaves the instance pending for a person, the answer kept.
  std::optional<ProvisionFailure> finishFromPluginAnswer(ProvisionDraft& d, const commerce::Product& product,
                                                         const std::string& pluginID, const Json& result);
  // ZJMF finance panel: buy the host, pay its invoice from the shop's credit there, wait for the
  // host. Throws ProvisionPending while the host is not ready, or while a purchase or payment sent
  // without an answer that reads as success awaits the panel's check (or a manual check); other
  // errors are retryable failures, a host the panel gave up is final. A host only the check names
  // is adopted once the panel's reading of it matches what the purchase sent (zjmfHostMismatch),
  // else the instance waits for a person; while settles the check showed had bought nothing are on
  // record, each pass asks the check again and hands any other host it names to a person
  // (unbound_hosts.h).
  std::optional<ProvisionFailure> provisionZJMF(ProvisionDraft& d, const commerce::Product& product,
                                                std::stop_token stop);
  // Reads the host until it is ready or the poll limit passes: (last good detail, ready).
  std::pair<Json, bool> pollZJMFHostDetail(const commerce::CloudServer& server, std::int64_t hostID,
                                           std::stop_token stop);

 private:
  // databaseClock's time, or the database's.
  db::Time decidingNow() const;
  struct Claim;
  std::optional<Claim> claim(std::int64_t instanceID);
  // Commits the draft's columns and payload keys now (row locked, payload re-read and merged).
  // When the row left `provisioning` meanwhile, a resource first learned by this pass is queued
  // for release and ProvisionAbandoned is thrown after the commit. What the upstream answered is
  // known only here, so a database failure is written again on a fresh link (db::RetryWrite).
  void recordFacts(ProvisionDraft& d);
  // Sets and commits a sent marker, only while the row is still `provisioning` (else throws
  // ProvisionAbandoned with nothing written); then onSentMarked.
  void markSent(ProvisionDraft& d, const char* marker, Json value);
  // The outcome transaction: owner's users row, then the instance; `apply` runs after the draft
  // is written, only while the row is still `provisioning` (else the facts are kept, false).
  bool finishLocked(ProvisionDraft& d, const char* changedMessage, const std::function<void(const db::Handle&)>& apply);
  void finishSuccess(ProvisionDraft& d);
  void finishFailure(ProvisionDraft& d, ProvisionFailure failure);
  void finishPending(ProvisionDraft& d);
  // Logs and counts an instance whose pass left it waiting for a person when it was not before.
  void noteIfNowAwaitingPerson(const commerce::Instance& before, const commerce::Instance& after);
  commerce::Service service(db::Handle h) const;
  // Logs the order whose stored values did not fit its configuration (sold before they were
  // checked): provisioning sends the fixed fields as configured and the values as priced.
  void noteSoldValueAdjustments(const commerce::Instance& i);

  db::Handle db_;
  log::LoggerPtr logger_;
  std::chrono::milliseconds interval_;
  std::int64_t batchSize_;
  std::int64_t maxAttempts_;
  std::shared_ptr<plugins::Service> plugins_;
  // Instances processInstance left waiting for a person since the pass began.
  std::int64_t newlyAwaitingPerson_ = 0;
};

// Zero or less: 30 s, 20, 3.
ProvisionWorker NewProvisionWorker(db::Handle db, log::LoggerPtr logger, std::chrono::milliseconds interval,
                                   std::int64_t batchSize, std::int64_t maxAttempts,
                                   std::shared_ptr<plugins::Service> plugins);

// "vexa:provision:<id>".
using commerce::provisionLockName;

// True while the upstream may hold something bought for the instance: a resource id, a sent
// marker without its answer, or a panel order recorded as paid.
inline bool upstreamMayHoldPurchase(const commerce::Instance& inst) { return commerce::upstreamMayHoldResource(inst); }

// The remark a DCIM create carries, by which a create whose answer was lost is found again.
using commerce::dcimCreateRemark;

// The text with white space trimmed at both ends.
std::string trimmedText(std::string_view s);

// Waits `d` unless the stop token fires first (then true).
bool stoppedDuring(std::stop_token stop, std::chrono::milliseconds d);

// ---- DCIM and plugin provider values ----

// "success", "failed" or "running" of a DCIM task record.
std::string dcimTaskStatus(const Json& task);
std::string dcimMainIP(const Json& detail);
Json buildDCIMProvisionParams(const commerce::Instance& inst, const commerce::Product& product,
                              const commerce::CloudServer& server, const Json& snapshot);
bool hasDCIMLocation(const Json& params);
void applyDCIMSnapshotLocation(Json& params, const Json& snapshot);
void applyDCIMProductGroupLocation(const db::Handle& h, const commerce::Product& product, Json& params);
void applyDCIMProvisionDetail(ProvisionDraft& d, const Json& detail, db::Time now);

void applyGenericBlankProvision(ProvisionDraft& d, const commerce::Product& product, db::Time now);
void applyPluginProvisionResult(ProvisionDraft& d, std::string_view pluginID, const Json& result, db::Time now);

}  // namespace orv::jobs
