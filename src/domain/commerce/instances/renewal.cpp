// Renewal from the owner's balance, its upstream step and compensation, and the auto-renew switch.
#include "domain/commerce/core/commit_markers.h"
#include "domain/commerce/instances/renewal.h"
#include "domain/commerce/instances/instance_lifecycle.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "db/error.h"
#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/core/balance_ledger.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/package_tables.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/advanced_orders.h"
#include "domain/commerce/instances/audited_instance_path.h"
#include "domain/commerce/instances/json_fields.h"
#include "domain/commerce/instances/paid_disks.h"
#include "domain/commerce/orders/checkout.h"
#include "domain/commerce/orders/refund_reversals.h"
#include "domain/commerce/orders/refunds.h"
#include "domain/commerce/orders/rewards.h"
#include "domain/commerce/orders/settlement_release.h"
#include "domain/commerce/orders/settlements.h"
#include "domain/commerce/orders/snapshot.h"
#include "domain/commerce/upstream/audited_actions.h"
#include "domain/commerce/upstream/dispatch.h"
#include "domain/commerce/upstream/expected_state.h"
#include "domain/commerce/upstream/outbox.h"

namespace orv::commerce {

namespace {

constexpr std::string_view kRenewalSpendType = "server_renewal";

// True when the renewal is carried to a ZJMF panel: a non-plugin product on a ZJMF node. The panel
// renews one billing cycle per request.
bool renewsAtZJMFPanel(const db::Handle& h, const Instance& inst) {
  if (!inst.CloudServerID) return false;
  const std::optional<CloudServer> server = db::FindByID<CloudServer>(h, *inst.CloudServerID);
  if (!server || !isZJMFServer(*server)) return false;
  return !pluginRoadProduct(h, inst);
}

// What the renewal amount carries of resources priced per 30 days: the line's slider add-ons as
// sold (the checkout marker) and each active paid disk (its quote's price per 30 days; a quote
// written before that key by its billable size x price per GB).
// A paid disk whose delete is still open (queued, sent, or queued again after an answer that said
// nothing) is leaving: the renewal does not charge it. Its delete, once done, ends its paid rows
// and takes it off the renewal amount (endDeletedPaidDisk); refused, the disk stays on the
// renewal amount for the renewals that follow.
std::vector<std::int64_t> disksBeingDeleted(const db::Handle& h, std::int64_t instanceID) {
  std::vector<std::int64_t> out;
  for (const UpstreamActionLog& row : db::Find<UpstreamActionLog>(
           h, "WHERE instance_id = ? AND action_type = 'disk_delete' AND status IN ('queued', 'running', 'submitted')",
           {instanceID})) {
    if (const std::optional<std::int64_t> disk = deletedDiskOf(row)) out.push_back(*disk);
  }
  return out;
}

std::vector<RenewedResource> renewedResources(const db::Handle& h, const Instance& inst) {
  std::vector<RenewedResource> out;
  if (const std::optional<std::int64_t> addon = soldAddonCentsPer30Days(inst)) {
    out.push_back({*addon, resourcePriceForCycle(*addon, inst.Cycle).value_or(0)});
  }
  const std::vector<std::int64_t> leaving = disksBeingDeleted(h, inst.ID);
  for (const db::Row& row : h.Query("SELECT recurring_amount, payload_snapshot, upstream_disk_id FROM "
                                    "instance_disk_addons WHERE instance_id = ? AND status = 'active' ORDER BY id",
                                    {inst.ID})) {
    const std::optional<std::int64_t> disk = row.Get<std::optional<std::int64_t>>(2);
    const bool deleting = disk && std::find(leaving.begin(), leaving.end(), *disk) != leaving.end();
    if (deleting) {
      out.push_back({0, row.Get<std::int64_t>(0), true});
      continue;
    }
    const Json quote = jsonMember(jsonObject(db::JSONRaw(row.Get<std::optional<std::string>>(1).value_or("")))
                                      .value_or(Json::object()),
                                  "quote");
    std::optional<std::int64_t> per30Days = int64FromAny(jsonMember(quote, "recurring_per_30_days"));
    if (!per30Days) {
      const auto size = int64FromAny(jsonMember(quote, "billable_size"));
      const auto price = int64FromAny(jsonMember(quote, "unit_price_cents"));
      std::int64_t product = 0;
      if (size && price && !__builtin_mul_overflow(*size, *price, &product)) per30Days = product;
    }
    if (per30Days && *per30Days > 0) out.push_back({*per30Days, row.Get<std::int64_t>(0)});
  }
  return out;
}

// The renewal's quote and the refusals it shares with the renewal itself: an earlier paid step
// still undecided (409), the quote's own (renewPreview), and several cycles at a ZJMF panel.
RenewPreviewResponse renewalQuote(const db::Handle& h, const Instance& inst, std::int64_t balance, std::int64_t cycles,
                                  db::Time now) {
  requireNoUndecidedPaidStep(h, inst.ID);
  RenewPreviewResponse quote =
      renewPreview(inst, balance, cycles, now, renewedResources(h, inst), heldSuspendedSinceExpiry(h, inst));
  // Several cycles at a panel would be several requests, any of which may fail after others
  // renewed: refused before anything is charged.
  if (quote.Cycles > 1 && renewsAtZJMFPanel(h, inst)) {
    throw HTTPError(400, "魔方财务实例每次只能续费 1 个周期，请分次续费");
  }
  return quote;
}

// The owner's visible instance, locked.
Instance lockOwnedInstance(const db::Handle& h, std::int64_t userID, std::int64_t instanceID) {
  const QueryScope scope = publicVisibleInstanceScope();
  db::Params params{instanceID, userID};
  params.insert(params.end(), scope.params.begin(), scope.params.end());
  std::vector<Instance> rows =
      db::Find<Instance>(h, "WHERE id = ? AND user_id = ? AND " + scope.sql + " ORDER BY id LIMIT 1 FOR UPDATE", params);
  if (rows.empty()) throw HTTPError(404, "实例不存在");
  return std::move(rows.front());
}

// The processing row of an automatic renewal; AutoRenewalAlreadyProcessed when the key is taken.
// A refused attempt whose retry is due is taken up again on its own row (locked here, after the
// owner's and the instance's rows), so one key never carries two charges at once.
// The key is looked up without a lock and an existing row locked by its id: a locking read of a
// key that is not there yet takes a gap lock, and two first attempts of different customers whose
// keys fall into one gap then deadlock on their inserts. A row the plain read misses is still
// caught by the unique key on insert.
AutoRenewalEvent openAutoRenewalEvent(const db::Handle& h, const Instance& inst, db::Time expected,
                                      const RenewPreviewResponse& quote, db::Time now) {
  const std::string key = autoRenewalEventKey(inst.ID, expected, quote.Cycles);
  std::vector<AutoRenewalEvent> existing;
  if (auto probe = h.QueryRow("SELECT id FROM auto_renewal_events WHERE event_key = ? LIMIT 1", {key})) {
    existing = db::Find<AutoRenewalEvent>(h, "WHERE id = ? FOR UPDATE", {probe->Get<std::int64_t>(0)});
  }
  if (!existing.empty()) {
    AutoRenewalEvent ev = std::move(existing.front());
    const std::optional<db::Time> retryAt = autoRenewalRetryAt(ev);
    if (!retryAt || now < *retryAt) throw ErrAutoRenewalAlreadyProcessed();
    h.Exec("UPDATE auto_renewal_events SET status = 'processing', attempt_count = attempt_count + 1, order_id = NULL, "
           "cycles = ?, amount_cents = ?, new_expires_at = NULL, error_code = NULL, message = NULL, "
           "processed_at = NULL, updated_at = ? WHERE id = ?",
           {quote.Cycles, quote.TotalAmount, now, ev.ID});
    ev.AttemptCount += 1;
    return ev;
  }
  AutoRenewalEvent ev;
  ev.EventKey = key;
  ev.UserID = inst.UserID;
  ev.InstanceID = inst.ID;
  ev.Status = "processing";
  ev.Cycles = quote.Cycles;
  ev.AmountCents = quote.TotalAmount;
  ev.OldExpiresAt = expected;
  ev.AttemptCount = 1;
  ev.CreatedAt = db::Now();
  try {
    db::Insert(h, ev);
  } catch (const db::Error& e) {
    if (e.IsDuplicateKey()) throw ErrAutoRenewalAlreadyProcessed();
    throw;
  }
  return ev;
}

Json renewalItem(const Instance& inst, std::string_view source, const RenewPreviewResponse& quote) {
  Json item = Json::object();
  item["type"] = kItemRenewal;
  item["source"] = source;
  item["instance_id"] = inst.ID;
  item["product_id"] = inst.ProductID;
  item["cycle"] = inst.Cycle;
  item["cycles"] = quote.Cycles;
  item["unit_price_cents"] = quote.UnitAmount;
  item["item_total_cents"] = quote.TotalAmount;
  item["old_expires_at"] = optionalTimeJSON(inst.ExpiresAt);
  item["new_expires_at"] = optionalTimeJSON(quote.NewExpiresAt);
  item["old_next_renew_amount"] = inst.NextRenewAmount;
  item["old_status"] = inst.Status;
  item["old_suspend_type"] = optionalJSON(inst.SuspendType);
  return item;
}

struct committedRenewal {
  RenewInstanceResponse reply;
  UpstreamActionLog step;  // the queued upstream renewal, or its failed row when nothing can renew it
};

committedRenewal chargeRenewal(const Service& txs, std::int64_t userID, std::int64_t instanceID, std::int64_t cycles,
                               std::string_view source, std::optional<db::Time> expectedExpiry) {
  const db::Handle& h = txs.db;
  // The owner's row before the instance, as refunds and compensations lock them.
  UserAccount user = lockUserForUpdate(h, userID);
  Instance inst = lockOwnedInstance(h, userID, instanceID);
  const bool automatic = source == kRenewSourceAuto;
  if (automatic) {
    if (!expectedExpiry) throw HTTPError(400, "自动续费缺少原到期时间");
    // Renewed by someone else between the caller's read and this lock: not charged again.
    if (!inst.ExpiresAt || wholeSeconds(*inst.ExpiresAt) != wholeSeconds(*expectedExpiry)) {
      throw ErrAutoRenewalAlreadyProcessed();
    }
  }
  // Read after the owner's lock, so two paid steps of one instance see each other's step.
  const db::Time now = db::Now();
  const RenewPreviewResponse quote = renewalQuote(h, inst, user.Balance, cycles, now);
  requireBalance(user, quote.TotalAmount, [&] {
    return "余额不足，需 " + centsYuanText(quote.TotalAmount) + " 元，当前 " + centsYuanText(user.Balance) + " 元";
  });
  std::optional<AutoRenewalEvent> event;
  if (automatic) event = openAutoRenewalEvent(h, inst, *expectedExpiry, quote, now);

  const std::int64_t total = quote.TotalAmount;

  const Json item = renewalItem(inst, source, quote);
  Order order;
  order.UserID = userID;
  order.Status = "paid";
  order.TotalAmount = total;
  order.DiscountAmount = 0;
  order.ItemsSnapshot = jsonRawFromAny(Json::array({item}));
  const std::string remark =
      "实例 #" + std::to_string(inst.ID) + " 续费 " + std::to_string(quote.Cycles) + " 个周期";
  order.Remark = remark;
  insertOrder(txs, order, automatic ? "ARN" : "REN");

  const std::int64_t balanceAfter = debitBalance(h, user, total, order.OutOrderNo, remark);

  calculateOrderSettlement(txs, order, userID, total);
  freezeAgentSubsidyForOrder(txs, order);
  CreateMemberCommissionSettlementForOrder(txs, order.ID);
  FreezeOrderSettlements(txs, order.ID);
  createSelfPurchasePointReward(txs, userID, order.ID, order.OutOrderNo, inst.ID, total, kRenewalSpendType,
                                "claimable");
  // Last: it recalculates the membership, whose row is the last lock an order takes.
  recordSpendEvent(txs, userID, order.ID, order.OutOrderNo, kRenewalSpendType, total, remark,
                   Json{{"instance_id", inst.ID}, {"cycles", quote.Cycles}});

  // The node shows the renewal by a due date later than the one it showed before the send.
  const Json expectedState = expectedRenewalState();
  inst.ExpiresAt = quote.NewExpiresAt;
  inst.NextRenewAmount = quote.UnitAmount;
  if (inst.Status == "suspended" && inst.SuspendType.value_or("") == "due") {
    inst.Status = "active";
    inst.SuspendType.reset();
    // An expiry suspension not sent yet would suspend the renewed server later: withdrawn. One
    // already sent (queued again after a busy or unknown answer) is noted so: the node may hold
    // it, and the renewal's unsuspend reads the node before it is sent (outbox.h).
    h.Exec("UPDATE upstream_action_logs SET status = 'superseded', "
           "error_message = IF(error_message IS NULL, ?, CONCAT(?, '：', error_message)), completed_at = ?, "
           "updated_at = UTC_TIMESTAMP(3) WHERE instance_id = ? AND action_type = 'instance_suspend' "
           "AND source = 'lifecycle' AND status = 'queued'",
           {std::string(kSuspensionWithdrawnUnsent), std::string(kSuspensionWithdrawnAfterSend), now, inst.ID});
  }
  db::Update(h, inst);

  if (event) {
    const db::Time done = db::Now();
    h.Exec("UPDATE auto_renewal_events SET order_id = ?, status = 'success', processed_at = ?, new_expires_at = ?, "
           "message = ?, updated_at = ? WHERE id = ?",
           {order.ID, done, inst.ExpiresAt, std::string("自动续费成功"), done, event->ID});
  }

  committedRenewal out;
  out.reply = RenewInstanceResponse{order.ID, order.OutOrderNo, total, balanceAfter, inst.ExpiresAt, inst.ID};
  // The upstream renewal is written with the money that pays for it and sent after the commit.
  const Json payload{{"cycles", quote.Cycles},
                     {"amount", total},
                     {"old_expires_at", item["old_expires_at"]},
                     {"new_expires_at", item["new_expires_at"]}};
  out.step = queueRenewUpstreamAction(txs, inst, order.ID, quote.Cycles, total, payload, expectedState);
  // Nothing can renew it upstream (no plugin, no upstream resource): refunded in this same
  // transaction, so no paid renewal is left without its step.
  if (out.step.Status == kActionStatusFailed) {
    compensateAdvancedPaidOrderTx(txs, order.ID, out.step.ErrorMessage.value_or(""));
  }
  return out;
}

}  // namespace

void to_json(Json& j, const RenewInstanceResponse& r) {
  j = Json{{"order_id", r.OrderID}, {"order_no", r.OrderNo},   {"amount", r.Amount},
           {"balance", r.Balance},  {"expires_at", optionalTimeJSON(r.ExpiresAt)}, {"instance_id", r.InstanceID}};
}

void to_json(Json& j, const UpdateAutoRenewResponse& r) { j = Json{{"id", r.ID}, {"auto_renew", r.AutoRenew}}; }

std::string autoRenewalEventKey(std::int64_t instanceID, db::Time expiresAt, std::int64_t cycles) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(wholeSeconds(expiresAt));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return "auto_renew:" + std::to_string(instanceID) + ":" + stamp + ":" + std::to_string(cycles);
}

std::chrono::seconds autoRenewalRetryWait(std::int64_t attemptsMade) {
  return std::chrono::hours(1) * (std::int64_t{1} << std::clamp<std::int64_t>(attemptsMade - 1, 0, 4));
}

bool autoRenewalRefused(const AutoRenewalEvent& ev) {
  return ev.Status == "failed" && ev.ErrorCode.value_or("") == "upstream_failure";
}

std::optional<db::Time> autoRenewalRetryAt(const AutoRenewalEvent& ev) {
  if (!autoRenewalRefused(ev) || ev.AttemptCount >= kAutoRenewalAttempts) return std::nullopt;
  return ev.ProcessedAt.value_or(ev.UpdatedAt) + autoRenewalRetryWait(ev.AttemptCount);
}

bool heldSuspendedSinceExpiry(const db::Handle& h, const Instance& inst) {
  if (inst.Status != "suspended" || !inst.ExpiresAt) return false;
  if (inst.SuspendType.value_or("") != "due") return true;
  const auto last = h.QueryRow(
      "SELECT status FROM upstream_action_logs WHERE instance_id = ? AND action_type IN (?, 'suspend') "
      "AND created_at >= ? ORDER BY id DESC LIMIT 1",
      {inst.ID, std::string(kActionTypeInstanceSuspend), wholeSeconds(*inst.ExpiresAt)});
  if (!last) return false;
  const std::string status = last->Get<std::string>(0);
  return status == kActionStatusSuccess || status == kActionStatusNoTask || status == kActionStatusSubmitted;
}

RenewPreviewResponse PreviewRenew(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                  std::int64_t cycles) {
  s.requireDB();
  const Instance inst = userInstance(s, userID, instanceID);
  const UserAccount user = userAccount(s, userID);
  return renewalQuote(s.db, inst, user.Balance, cycles, db::Now());
}

RenewInstanceResponse RenewInstance(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                    std::int64_t cycles) {
  return renewInstance(s, userID, instanceID, cycles, kRenewSourceManual, std::nullopt);
}

RenewInstanceResponse renewInstance(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                    std::int64_t cycles, std::string_view source,
                                    std::optional<db::Time> expectedExpiry) {
  s.requireDB();
  if (source.empty()) source = kRenewSourceManual;
  db::CommitMarker marker;
  // A deadlock victim (with another payment or refund of the owner) is charged once more from
  // the start: the server rolled the whole charge back, and nothing was sent or told yet.
  committedRenewal done = retryOnDeadlock(s.db, [&] {
    return s.db.Transaction(db::Isolation::ReadCommitted, marker, [&](db::Handle tx) {
      committedRenewal charged = chargeRenewal(s.withDB(tx), userID, instanceID, cycles, source, expectedExpiry);
      marker = orderMarker(charged.reply.OrderNo);
      return charged;
    });
  });
  if (done.step.Status == kActionStatusFailed) throw HTTPError(400, done.step.ErrorMessage.value_or(""));
  afterMoneyCommit("renewal");
  std::optional<UpstreamActionLog> sent;
  try {
    sent = sendQueuedUpstreamAction(s, done.step.ID);
  } catch (const std::exception& e) {
    // The row stays queued or running: the upstream_actions task sends or verifies it.
    if (s.logger) s.logger->Warn("upstream step send failed", {{"action_id", done.step.ID}, {"error", e.what()}});
  }
  // A refusal was refunded, and the instance given back its expiry, with its record. An unknown
  // outcome keeps the renewal paid until the upstream_actions task has verified it.
  if (sent && sent->Status == kActionStatusFailed) throwRecordedRefusal(*sent);
  return done.reply;
}

UpdateAutoRenewResponse UpdateAutoRenew(const Service& s, std::int64_t userID, std::int64_t instanceID, bool enabled) {
  s.requireDB();
  return s.db.Transaction([&](db::Handle tx) {
    Instance inst = lockOwnedInstance(tx, userID, instanceID);
    inst.AutoRenew = enabled ? 1 : 0;
    db::Update(tx, inst);
    return UpdateAutoRenewResponse{inst.ID, inst.AutoRenew};
  });
}

}  // namespace orv::commerce
