/*
 * Selects waiting instances, claims each one, runs the provider chosen by its product's api_type
 * and writes the outcome. The pass's state travels in a ProvisionDraft: the claim fills it from
 * the locked row, providers change its record and payload keys, and writeDraft puts those changes
 * back once a transaction has locked the row again. No row lock is held between these
 * transactions, so each one re-reads the status, and a row that has left `provisioning` never
 * receives the draft's status. The order to keep is claim, markSent before a buying request,
 * recordFacts after its answer, then one finish method.
 */
#include "jobs/provision_worker.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>

#include "db/clock.h"
#include "db/record.h"
#include "domain/commerce/core/balance_ledger.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/named_lock.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/notify/business_emails.h"
#include "domain/commerce/notify/writer.h"
#include "domain/commerce/orders/settlement_release.h"
#include "domain/commerce/orders/settlements.h"
#include "domain/commerce/orders/refunds.h"
#include "domain/commerce/orders/stock_compensation.h"
#include "domain/commerce/upstream/action_log.h"
#include "domain/commerce/upstream/dispatch.h"
#include "domain/commerce/upstream/outbox.h"
#include "domain/commerce/upstream/person_queue.h"
#include "domain/commerce/upstream/plugin_manage.h"

namespace orv::jobs {

using commerce::Instance;
using commerce::Product;

namespace {

constexpr std::string_view kProvisioning = "provisioning";

// FOR UPDATE holds the row only until the surrounding transaction ends, so `tx` must be a
// transaction handle. A row that no longer exists gives nullopt, which callers treat as a skip or
// as an error.
std::optional<Instance> lockInstance(const db::Handle& tx, std::int64_t id) {
  std::vector<Instance> rows = db::Find<Instance>(tx, "WHERE id = ? LIMIT 1 FOR UPDATE", {id});
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// The value of one column the providers write, read from the record.
// Texts an upstream chose are fitted to their columns: a value too long for one never costs the
// rest of the answer its record.
db::Value columnValue(const Instance& i, std::string_view column) {
  // A null text stays null in the database instead of turning into an empty string; the fitting
  // function runs only on a present value.
  const auto fitted = [](const std::optional<std::string>& v, auto fit) {
    return v ? db::Value(fit(*v)) : db::Value();
  };
  if (column == "hostname") return fitted(i.Hostname, [](const std::string& v) { return fitColumnText(v, kHostnameChars); });
  if (column == "main_ip") return fitted(i.MainIP, [](const std::string& v) { return fitMainIP(v); });
  if (column == "provision_log") {
    return fitted(i.ProvisionLog, [](const std::string& v) { return fitColumnText(v, kProvisionLogChars); });
  }
  if (column == "root_password") return db::detail::ToDB(i.RootPassword);
  if (column == "ssh_port") return db::detail::ToDB(i.SSHPort);
  if (column == "expires_at") return db::detail::ToDB(i.ExpiresAt);
  if (column == "upstream_id") return db::detail::ToDB(i.UpstreamID);
  if (column == "upstream_task_id") return db::detail::ToDB(i.UpstreamTaskID);
  if (column == "upstream_invoice_id") return db::detail::ToDB(i.UpstreamInvoiceID);
  if (column == "status") return db::detail::ToDB(i.Status);
  if (column == "downstream_token") return db::detail::ToDB(i.DownstreamToken);
  if (column == "provision_attempts") return db::detail::ToDB(i.ProvisionAttempts);
  if (column == "last_provision_at") return db::detail::ToDB(i.LastProvisionAt);
  // A column that a provider touches but this list lacks stops the write with an exception, since
  // skipping it would lose the value unnoticed. A new draft column needs its own line above.
  throw std::logic_error("provision worker does not write column " + std::string(column));
}

// Writes the draft's columns (those in `columns`) and merges its payload keys over the stored
// object, on a row the caller holds locked. `stored` is that locked row; it is updated to match.
void writeDraft(const db::Handle& tx, Instance& stored, const ProvisionDraft& d,
                const std::vector<std::string>& columns) {
  db::Assignments set;
  for (const std::string& c : columns) set.emplace_back(c, columnValue(d.instance, c));
  if (!d.ownPayload.empty() || !d.erasedPayload.empty()) {
    // The merge starts from the locked row's payload, not the draft's copy, so keys written by
    // others since the claim survive. Erasing comes last and wins over setting: stored {a:1, b:2}
    // with own {b:3} and erased [a] becomes {b:3}.
    Json payload = upstreamPayloadMap(stored);
    for (const auto& [key, value] : d.ownPayload.items()) payload[key] = value;
    for (const std::string& key : d.erasedPayload) payload.erase(key);
    stored.UpstreamPayload = commerce::jsonRawFromAny(payload);
    set.emplace_back("upstream_payload", db::detail::ToDB(stored.UpstreamPayload));
  }
  // A draft that changed nothing must not reach UpdateColumns with an empty assignment list.
  if (set.empty()) return;
  db::UpdateColumns<Instance>(tx, stored.ID, set);
}

// For writes that may only record facts. finishSuccess sets the draft to `active` before it knows
// the row's state, so writing that column to a refunded row would bring the instance back.
std::vector<std::string> withoutStatus(const std::vector<std::string>& columns) {
  std::vector<std::string> out;
  for (const auto& c : columns) {
    if (c != "status") out.push_back(c);
  }
  return out;
}

// The outbox word of a release step that the upstream actions task sends.
constexpr std::string_view kActionStatusQueued = "queued";

// A resource the upstream created for an instance that left `provisioning` meanwhile (refunded:
// the refund saw no upstream id and released nothing) is queued for release, once.
void queueReleaseOfLearnedResource(const db::Handle& tx, const Instance& stored, const ProvisionDraft& d) {
  const Instance& i = d.instance;
  // Acts only on an id this pass is the first to store. If the row already had one, the id was
  // visible to whatever changed the status, and a repeated run after a committed one also stops
  // here.
  if (!i.UpstreamID || stored.UpstreamID) return;
  // The locked row does not carry the new id yet, so the action row is built from a copy that
  // does.
  Instance learned = stored;
  learned.UpstreamID = i.UpstreamID;
  // The status of the found row is not tested: a delete already sent for this upstream id counts
  // as much as a queued one, so the same resource is not queued for deletion twice.
  if (tx.QueryRow("SELECT id FROM upstream_action_logs WHERE instance_id = ? AND action_type = ? AND upstream_id = ? "
                  "LIMIT 1",
                  {i.ID, std::string(commerce::kActionTypeInstanceDelete), *i.UpstreamID})) {
    return;
  }
  // A release by remark still open resolves to this server itself.
  if (commerce::releaseByRemarkOpen(tx, i.ID)) return;
  // A plugin's answer is its plugin's to release (below), whatever node id the instance stores.
  if (commerce::pluginRoadProduct(tx, stored)) return;
  // Stays empty when the instance names no server or the server's row is gone; the release then
  // depends on the draft's provision_provider alone.
  std::optional<commerce::CloudServer> server;
  if (stored.CloudServerID) server = db::FindByID<commerce::CloudServer>(tx, *stored.CloudServerID);
  const bool zjmf = server && commerce::isZJMFServer(*server);
  // Only the node and panel creates are released here; a plugin's answer is released below.
  if (!zjmf && jsonAt(upstreamPayloadMap(i), "provision_provider") != Json("dcim_cloud")) return;
  commerce::UpstreamActionLog row = commerce::newInstanceActionRow(
      learned, commerce::kActionTypeInstanceDelete, commerce::kActionSourceSystem, stored.OrderID, std::nullopt);
  row.Status = std::string(kActionStatusQueued);
  if (zjmf) {
    row.RequestMethod = "POST";
    row.RequestPath = "/host/cancel";
    row.RequestPayload = commerce::upstreamActionPayloadJSON(
        Json{{"id", *i.UpstreamID}, {"type", "Immediate"}, {"reason", "立即删除"}});
  } else {
    row.RequestMethod = "DELETE";
    row.RequestPath = "/clouds/" + std::to_string(*i.UpstreamID);
    row.RequestPayload = commerce::upstreamActionPayloadJSON(Json{{"delete_data_only", 0}, {"force", 1}});
  }
  row.Remark = "开通期间实例已不在开通中（" + stored.Status + "），释放上游已创建的资源";
  // Inserted through the caller's transaction, so the release and the upstream id that made it
  // necessary are committed or rolled back together.
  commerce::createUpstreamActionLog(commerce::NewService(tx, redis::Client(), nullptr, nullptr), row);
}

// A plugin answered for an instance that left `provisioning` meanwhile: a terminate the refund
// sent may have reached the plugin before the resource existed, so one more is queued unless one
// is still waiting to be sent.
void queueReleaseOfPluginAnswer(const commerce::Service& txs, const Instance& stored) {
  if (txs.db.QueryRow("SELECT id FROM upstream_action_logs WHERE instance_id = ? AND action_type = ? AND "
                      "request_method = ? AND status = 'queued' LIMIT 1",
                      {stored.ID, std::string(commerce::kActionTypeInstanceDelete),
                       std::string(commerce::kActionMethodPlugin)})) {
    return;
  }
  commerce::queueTerminateUpstreamAction(txs, stored, stored.OrderID, std::nullopt,
                                         Json{{"reason", "开通期间实例已不在开通中，释放插件已开通的资源"}},
                                         commerce::kActionSourceSystem);
}

// The plugin's answer learned by this pass, for an instance no longer provisioning (the draft is
// already written).
void releaseLearnedPluginAnswer(const commerce::Service& txs, const ProvisionDraft& d) {
  // Looks at the keys this pass set, not the stored payload, so an answer kept by an earlier pass
  // queues nothing here. The generic_blank path is filled in without asking a plugin service, so
  // there is nothing to terminate.
  const Json& answer = jsonAt(d.ownPayload, "provision_plugin");
  if (!answer.is_object() || jsonAt(answer, "plugin_id") == Json("generic_blank")) return;
  // Read again because the caller has just written the draft; the terminate is then built from the
  // row including the plugin's answer.
  std::optional<Instance> stored = db::FindByID<Instance>(txs.db, d.instance.ID);
  if (stored) queueReleaseOfPluginAnswer(txs, *stored);
}

constexpr std::string_view kManualCheckSuffix = "（上游可能已受理本实例的订单或资源，等待人工核对）";

}  // namespace

// What the claim transaction hands to the rest of the pass. `next` stays None when no provider is
// to run: the product waits for manual work, or it was not found and the instance has already been
// failed.
struct ProvisionWorker::Claim {
  enum class Next { None, DCIM, ZJMF, Plugin, Fallback, GenericBlank };
  ProvisionDraft draft;
  Product product;
  Next next = Next::None;
};

// Takes the numbers as given. Only NewProvisionWorker replaces zero or negative values, so code
// constructing the class directly must pass usable ones.
ProvisionWorker::ProvisionWorker(db::Handle db, log::LoggerPtr logger, std::chrono::milliseconds interval,
                                 std::int64_t batchSize, std::int64_t maxAttempts,
                                 std::shared_ptr<plugins::Service> plugins)
    : db_(std::move(db)), logger_(std::move(logger)), interval_(interval), batchSize_(batchSize),
      maxAttempts_(maxAttempts), plugins_(std::move(plugins)) {}

ProvisionWorker NewProvisionWorker(db::Handle db, log::LoggerPtr logger, std::chrono::milliseconds interval,
                                   std::int64_t batchSize, std::int64_t maxAttempts,
                                   std::shared_ptr<plugins::Service> plugins) {
  if (interval <= std::chrono::milliseconds::zero()) interval = std::chrono::seconds(30);
  if (batchSize <= 0) batchSize = 20;
  if (maxAttempts <= 0) maxAttempts = 3;
  return ProvisionWorker(std::move(db), std::move(logger), interval, batchSize, maxAttempts, std::move(plugins));
}

std::string trimmedText(std::string_view s) { return std::string(commerce::TrimSpace(s)); }

// Nothing notifies this condition variable and the predicate is constantly false, so the wait ends
// only by time-out or stop. wait_for therefore returns false in both cases, and stop_requested()
// tells them apart.
bool stoppedDuring(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return cv.wait_for(lock, stop, d, [] { return false; }) || stop.stop_requested();
}

// The handle decides the scope: given a transaction, the commerce calls write inside it; given
// db_, they run on their own.
commerce::Service ProvisionWorker::service(db::Handle h) const {
  return commerce::NewService(std::move(h), redis::Client(), logger_, plugins_);
}

db::Time ProvisionWorker::decidingNow() const { return databaseClock ? databaseClock() : db::DatabaseNow(db_); }

ProvisionWorker::PassSummary ProvisionWorker::ProcessOnce(std::stop_token stop) {
  PassSummary pass;
  // Reset per pass, not per instance; a direct call of processInstance adds to whatever count is
  // already there.
  newlyAwaitingPerson_ = 0;
  const db::Time cutoff = decidingNow() - interval_;
  std::vector<std::int64_t> ids;
  // Read without locks, so the ids are only candidates. claim() tests status and age again under
  // the row lock, as another process may have taken the row since.
  for (const db::Row& row : db_.Query("SELECT id FROM instances WHERE status = ? AND "
                                      "(last_provision_at IS NULL OR last_provision_at < ?) ORDER BY id ASC LIMIT ?",
                                      {std::string(kProvisioning), cutoff, batchSize_})) {
    ids.push_back(row.Get<std::int64_t>(0));
  }
  for (std::int64_t id : ids) {
    if (stop.stop_requested()) break;
    try {
      if (processInstance(id, stop)) ++pass.processed;
    } catch (const ProvisionStopped&) {
      // A stop writes no outcome: the row stays `provisioning` with the attempt counted by its
      // claim, and can be taken again once the interval has passed.
      break;
    } catch (...) {
      if (logger_) {
        logger_->Error("provision instance failed",
                       {{"instance_id", id}, {"error", commerce::ErrorText(std::current_exception())}});
      }
    }
  }
  pass.awaitingPerson = newlyAwaitingPerson_;
  return pass;
}

void ProvisionWorker::noteIfNowAwaitingPerson(const Instance& before, const Instance& after) {
  const bool was = commerce::provisionLogAwaitsPerson(before.ProvisionLog.value_or(""));
  if (was || !commerce::provisionLogAwaitsPerson(after.ProvisionLog.value_or(""))) return;
  ++newlyAwaitingPerson_;
  if (logger_) {
    logger_->Warn("instance waits for a person",
                  {{"instance_id", after.ID}, {"order_id", after.OrderID}, {"reason", after.ProvisionLog.value_or("")}});
  }
}

// Only reports. The snapshot that snapshotForManagedInstance builds is discarded and just the list
// of adjusted keys is used; a standard exception becomes a warning, so this check cannot fail the
// provisioning.
void ProvisionWorker::noteSoldValueAdjustments(const Instance& i) {
  if (!logger_) return;
  try {
    const std::optional<commerce::Order> order = db::FindByID<commerce::Order>(db_, i.OrderID);
    if (!order) return;
    std::vector<std::string> adjusted;
    commerce::snapshotForManagedInstance(order->ItemsSnapshot.bytes(), i, &adjusted);
    if (adjusted.empty()) return;
    std::string keys;
    for (const std::string& key : adjusted) keys += (keys.empty() ? "" : ",") + key;
    logger_->Warn("sold values do not fit the product configuration; provisioning the configured and priced values",
                  {{"order_id", order->ID}, {"order_no", order->OutOrderNo}, {"instance_id", i.ID}, {"keys", keys}});
  } catch (const std::exception& e) {
    logger_->Warn("sold values check failed", {{"instance_id", i.ID}, {"error", e.what()}});
  }
}

bool ProvisionWorker::processInstance(std::int64_t instanceID, std::stop_token stop) {
  // The lock object stays in scope to the end of the method, so the provider calls and the outcome
  // run under the same named lock as the claim, although the row lock is released in between.
  commerce::TaskExecutionLock lock = commerce::acquireNamedLock(db_, provisionLockName(instanceID));
  if (!lock.held()) return false;
  // Must be read before claim(), which may overwrite provision_log; noteIfNowAwaitingPerson needs
  // the earlier text to tell a new wait from a continuing one.
  const std::optional<Instance> before = db::FindByID<Instance>(db_, instanceID);
  std::optional<Claim> c = claim(instanceID);
  if (!c) return false;
  // A product that was not found also ends here, but claim() has then already set
  // `provision_failed`, so the status test keeps it out of the count of waiting instances.
  if (c->next == Claim::Next::None) {
    // A product provisioned by hand (or none that can be) waits for a person from its first pass.
    if (before && c->draft.instance.Status == kProvisioning) noteIfNowAwaitingPerson(*before, c->draft.instance);
    return true;
  }

  ProvisionDraft& d = c->draft;
  std::optional<ProvisionFailure> failure;
  bool pending = false;
  const bool fallback = c->next == Claim::Next::Fallback;
  if (c->next != Claim::Next::GenericBlank) noteSoldValueAdjustments(d.instance);
  // The inner try turns provider exceptions into a pending or failed result. The outer one catches
  // ProvisionAbandoned from both the providers and the finish methods; any other error while
  // writing the outcome goes on to ProcessOnce.
  try {
    try {
      // A term is granted by its cycle's length: a stored word that is no cycle grants none and is
      // refunded before anything is created or bought.
      if (!commerce::BillingCycle::Parse(d.instance.Cycle)) {
        failure = ProvisionFailure{"计费周期「" + d.instance.Cycle + "」未知，无法开通", false};
      } else {
        switch (c->next) {
          case Claim::Next::GenericBlank:
            applyGenericBlankProvision(d, c->product, clock());
            break;
          case Claim::Next::DCIM:
            failure = provisionDCIM(d, c->product, stop);
            break;
          case Claim::Next::ZJMF:
            failure = provisionZJMF(d, c->product, stop);
            break;
          // Covers Plugin and Fallback, which differ only in the flag passed on; None has returned
          // earlier.
          default:
            failure = provisionPlugin(d, c->product, fallback);
            break;
        }
      }
    } catch (const ProvisionStopped&) {
      // Stop and abandonment must pass the catch-all below, which would otherwise turn them into a
      // provisioning failure that can end in compensation.
      throw;
    } catch (const ProvisionAbandoned&) {
      throw;
    } catch (...) {
      if (isProvisionPending(std::current_exception())) {
        pending = true;
      } else {
        // An unexpected exception is retryable, except in the fallback search, where it ends the
        // instance at once.
        failure = ProvisionFailure{commerce::ErrorText(std::current_exception()), !fallback};
      }
    }
    // Something may be bought upstream already: only the upstream's own failure report ends the
    // instance (and refunds it); anything else waits for the upstream or a person.
    const bool upstreamProvider = c->next == Claim::Next::DCIM || c->next == Claim::Next::ZJMF;
    // For example, a node call that times out after an upstream id was learned comes back as a
    // plain failure. It becomes pending here: the text gets the manual-check suffix, finishPending
    // returns the attempt, and no compensation runs. Plugin providers are left out because they
    // report this state by throwing ProvisionPending.
    if (failure && upstreamProvider && !failure->definite && upstreamMayHoldPurchase(d.instance)) {
      d.instance.ProvisionLog = failure->message + std::string(kManualCheckSuffix);
      failure.reset();
      pending = true;
    }
    if (pending) {
      finishPending(d);
      if (before) noteIfNowAwaitingPerson(*before, d.instance);
    } else if (failure) {
      finishFailure(d, std::move(*failure));
    } else {
      finishSuccess(d);
    }
  } catch (const ProvisionAbandoned&) {
    if (logger_) logger_->Warn("provision abandoned: instance left provisioning", {{"instance_id", instanceID}});
  }
  // Abandoned and failed passes also return true, because the claim was taken and its attempt
  // written.
  return true;
}

std::optional<ProvisionWorker::Claim> ProvisionWorker::claim(std::int64_t instanceID) {
  // One reading serves as both the age limit and the new last_provision_at, so the spacing between
  // attempts is measured on a single clock.
  const db::Time now = decidingNow();
  const db::Time cutoff = now - interval_;
  return db_.Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) -> std::optional<Claim> {
    // Same lock order as in finishLocked. The branch for a missing product compensates the order
    // within this transaction, and locking the instance first could deadlock with a checkout or
    // refund.
    commerce::lockBeforeInstance(tx, instanceID);
    std::optional<Instance> inst = lockInstance(tx, instanceID);
    if (!inst || inst->Status != kProvisioning) return std::nullopt;
    // The exact opposite of the selection's `<`. With a 30 s interval at 12:00:00, a row last
    // taken at 11:59:30 is skipped and one taken at 11:59:29 is claimed.
    if (inst->LastProvisionAt && *inst->LastProvisionAt >= cutoff) return std::nullopt;

    Claim c;
    // The draft gets a copy; `inst` stays as it was read, because writeDraft merges the payload
    // over the stored record.
    c.draft.instance = *inst;
    Instance& i = c.draft.instance;
    // Counted and committed before any provider runs, so a process that dies in the middle of a
    // call has still used up an attempt.
    i.ProvisionAttempts += 1;
    i.LastProvisionAt = now;
    std::vector<std::string> columns = {"provision_attempts", "last_provision_at"};

    std::optional<Product> product;
    std::string readError = "record not found";
    try {
      product = db::FindByID<Product>(tx, i.ProductID);
    } catch (const std::exception& e) {
      readError = e.what();
    }
    if (!product) {
      const std::string text = "Orvane provision worker: product " + std::to_string(i.ProductID) +
                               " not found: " + readError;
      i.ProvisionLog = text;
      i.Status = "provision_failed";
      columns.insert(columns.end(), {"provision_log", "status"});
      writeDraft(tx, *inst, c.draft, columns);
      // Runs in the transaction that sets `provision_failed`, so the status and the compensation
      // are committed together. `next` is still None, so no provider follows.
      commerce::CompensateProvisionFailureTx(service(tx), instanceID, text);
      return c;
    }
    c.product = *product;
    const std::string apiType = trimmedText(product->APIType);
    const std::string identifier = trimmedText(product->APIIdentifier.value_or(""));
    // Tested before api_type, so switching automatic provisioning off overrides any provider. Only
    // the log changes: the row stays `provisioning` and is claimed again after each interval,
    // without reaching finishFailure and its attempt limit.
    if (!product->AutoProvision) {
      i.ProvisionLog = "Orvane provision worker: product auto_provision=false, waiting for manual provisioning";
      columns.push_back("provision_log");
    } else if (apiType.empty() || apiType == "none") {
      i.ProvisionLog =
          "Orvane provision worker: product api_type has no automatic provider; waiting for manual provisioning";
      columns.push_back("provision_log");
    } else if (apiType == "plugin") {
      c.next = identifier == "generic_blank" ? Claim::Next::GenericBlank : Claim::Next::Plugin;
    } else if (apiType == "zjmf_finance") {
      c.next = Claim::Next::ZJMF;
    } else if (apiType == "dcim_cloud_rid" || apiType == "dcim_cloud_image") {
      c.next = Claim::Next::DCIM;
    } else {
      // An api_type not listed above is not an error; provisionPlugin gets it with the fallback
      // flag set.
      c.next = Claim::Next::Fallback;
    }
    writeDraft(tx, *inst, c.draft, columns);
    return c;
  });
}

void ProvisionWorker::recordFacts(ProvisionDraft& d) {
  // Each run writes the same values over what it reads under the lock, and queues a release only
  // when none is there: a run after one that committed changes nothing more.
  const bool still = db::RetryWrite(db_, [&] {
    return db_.Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
      std::optional<Instance> stored = lockInstance(tx, d.instance.ID);
      if (!stored) throw commerce::RecordNotFoundError();
      if (stored->Status != kProvisioning) {
        // The upstream acted for an instance refunded or changed meanwhile: keep the fact, release
        // what it created, touch nothing else, and make it visible.
        if (logger_) {
          logger_->Error("provision fact recorded after status change",
                         {{"instance_id", d.instance.ID}, {"status", stored->Status}});
        }
        queueReleaseOfLearnedResource(tx, *stored, d);
      }
      writeDraft(tx, *stored, d, withoutStatus(d.columns));
      // Must follow writeDraft, because it reads the row again and needs the facts just written.
      if (stored->Status != kProvisioning) releaseLearnedPluginAnswer(service(tx), d);
      return stored->Status == kProvisioning;
    });
  });
  // Thrown only after the transaction has returned. Throwing inside it would roll back the learned
  // facts and the queued release.
  if (!still) throw ProvisionAbandoned();
}

void ProvisionWorker::markSent(ProvisionDraft& d, const char* marker, Json value) {
  d.SetPayload(marker, std::move(value));
  const bool still = db_.Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
    std::optional<Instance> stored = lockInstance(tx, d.instance.ID);
    if (!stored) throw commerce::RecordNotFoundError();
    // Unlike recordFacts, this writes nothing once the status has changed: the request has not
    // gone out yet, so there is no upstream fact to keep. A database error also reaches the caller
    // before the request is sent.
    if (stored->Status != kProvisioning) return false;
    writeDraft(tx, *stored, d, withoutStatus(d.columns));
    return true;
  });
  if (!still) throw ProvisionAbandoned();
  // Runs after the commit, so the marker stays stored even if the observer throws.
  if (onSentMarked) onSentMarked(marker);
}

// A row stored with 2 attempts is claimed as 3 and ends at 2 again, so long waiting cannot use up
// maxAttempts_. The status is untouched, and last_provision_at from the claim still spaces the
// next pass.
void ProvisionWorker::finishPending(ProvisionDraft& d) {
  // Waiting is not trying: the claim's attempt is given back.
  d.instance.ProvisionAttempts = std::max<std::int64_t>(0, d.instance.ProvisionAttempts - 1);
  d.Touch("provision_attempts");
  d.Touch("provision_log");
  recordFacts(d);
}

// After a deadlock the whole transaction runs again, `apply` included. Callbacks must therefore
// limit themselves to work through `tx`, or to results that a second run simply overwrites.
bool ProvisionWorker::finishLocked(ProvisionDraft& d, const char* changedMessage,
                                   const std::function<void(const db::Handle&)>& apply) {
  const Instance& i = d.instance;
  // A deadlock with the customer's own checkout or refund is run again.
  return commerce::retryOnDeadlock(db_, [&] {
    return db_.Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
      commerce::lockBeforeInstance(tx, i.ID);
      std::optional<Instance> stored = lockInstance(tx, i.ID);
      if (!stored) throw commerce::RecordNotFoundError();
      // The success notice and the e-mails are addressed from the draft, so a row that now belongs
      // to another user must not be finished with it; the exception rolls everything back.
      if (stored->UserID != i.UserID) throw std::runtime_error("instance owner changed during provisioning");
      if (stored->Status != kProvisioning) {
        if (logger_) logger_->Error(changedMessage, {{"instance_id", i.ID}, {"status", stored->Status}});
        queueReleaseOfLearnedResource(tx, *stored, d);
        writeDraft(tx, *stored, d, withoutStatus(d.columns));
        releaseLearnedPluginAnswer(service(tx), d);
        // Returns normally so that the facts and any queued release are committed; false tells the
        // caller to skip its e-mail.
        return false;
      }
      // Written before `apply`, so a callback that reads the instance again, as finishFailure's
      // does, sees the new values.
      writeDraft(tx, *stored, d, d.columns);
      apply(tx);
      return true;
    });
  });
}

// The new status is set only on the draft at first. It reaches the database, and the rest of the
// success work runs, only if finishLocked still finds the row `provisioning`.
void ProvisionWorker::finishSuccess(ProvisionDraft& d) {
  Instance& i = d.instance;
  i.Status = "active";
  d.Touch("status");
  d.Touch("provision_log");
  const bool done = finishLocked(d, "provision succeeded after status change", [&](const db::Handle& tx) {
    const commerce::Service txs = service(tx);
    // Rewards, commission and settlements share the transaction that sets `active`; an exception
    // from any of them undoes the status as well. Only rewards still `pending` for this instance
    // and order become claimable.
    tx.Exec("UPDATE point_rewards SET status = 'claimable', updated_at = ? "
            "WHERE instance_id = ? AND order_id = ? AND status = 'pending'",
            {db::Now(), i.ID, i.OrderID});
    commerce::CreateMemberCommissionSettlementForOrder(txs, i.OrderID);
    commerce::FreezeOrderSettlements(txs, i.OrderID);
    try {
      // The notice has its own nested transaction, so its failure is logged without undoing the
      // activation around it.
      tx.Transaction([&](db::Handle sp) {
        if (!commerce::notificationInAppEnabled(service(sp), i.UserID, "instance")) return;
        const std::string link = "/control/server/" + std::to_string(i.ID);
        commerce::Notification n;
        n.UserID = i.UserID;
        n.Category = "instance";
        n.Level = "success";
        n.SenderName = "云服务器中心";
        n.SenderType = "instance";
        n.Title = "服务开通成功";
        n.Content = "您的服务 #" + std::to_string(i.ID) + " 已开通成功。";
        n.Link = link;
        n.ActionURL = link;
        n.ActionLabel = "查看服务";
        db::Insert(sp, n);
      });
    } catch (...) {
      if (logger_) {
        logger_->Warn("provision success notification skipped",
                      {{"instance_id", i.ID}, {"error", commerce::ErrorText(std::current_exception())}});
      }
    }
  });
  if (!done) return;
  try {
    // Sent after the commit, so a mail failure can only be logged and an activation that was
    // rolled back is not announced.
    commerce::SendInstanceActiveEmail(db_, i, plugins_.get());
  } catch (...) {
    if (logger_) {
      logger_->Warn("provision success email skipped",
                    {{"instance_id", i.ID}, {"error", commerce::ErrorText(std::current_exception())}});
    }
  }
}

void ProvisionWorker::finishFailure(ProvisionDraft& d, ProvisionFailure failure) {
  Instance& i = d.instance;
  std::string message = trimmedText(failure.message).empty() ? "unknown provision error" : failure.message;
  // The claim has already counted the current attempt. With maxAttempts_ at 3, retryable failures
  // on attempts 1 and 2 leave the row `provisioning`, and the one on attempt 3 is final; a failure
  // that is not retryable is final at once.
  const bool final = !failure.retryable || i.ProvisionAttempts >= maxAttempts_;
  // Only a failure that used up its retries gets the prefix naming their number; one that was
  // final from the start keeps its own text.
  if (final && failure.retryable) {
    message = "自动开通失败（已重试" + std::to_string(maxAttempts_) + "次）：" + message;
  }
  i.ProvisionLog = message;
  d.Touch("provision_log");
  if (final) {
    i.Status = "provision_failed";
    d.Touch("status");
  }
  // Carries the queued action's id out of the transaction, because it is sent only after the
  // commit.
  std::optional<std::int64_t> release;
  const bool failed = finishLocked(d, "provision failure after status change", [&](const db::Handle& tx) {
    // A failure that will be retried needs only the log text, which finishLocked has already
    // written.
    if (!final) return;
    commerce::CompensateProvisionFailureTx(service(tx), i.ID, message);
    // The money goes back: whatever the upstream may hold for the instance is released with it.
    std::optional<Instance> stored = db::FindByID<Instance>(tx, i.ID);
    if (stored && upstreamMayHoldPurchase(*stored)) {
      release = commerce::queueTerminateUpstreamAction(service(tx), *stored, stored->OrderID, std::nullopt,
                                                       Json{{"reason", message}}, commerce::kActionSourceSystem)
                    .ID;
    }
  });
  // Nothing is sent when the row had left `provisioning` or when another attempt follows.
  if (!failed || !final) return;
  // The upstream call starts once the money has been committed and the row locks are gone. If the
  // process dies before sending, the committed row is still queued for the upstream actions task.
  if (release) {
    commerce::afterMoneyCommit("provision_failure");
    commerce::sendQueuedUpstreamActions(service(db_), {*release});
  }
  try {
    commerce::SendInstanceFailedEmail(db_, i, message, plugins_.get());
  } catch (...) {
    if (logger_) {
      logger_->Warn("provision failed email skipped",
                    {{"instance_id", i.ID}, {"error", commerce::ErrorText(std::current_exception())}});
    }
  }
}

}  // namespace orv::jobs
