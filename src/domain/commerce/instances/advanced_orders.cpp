#include "domain/commerce/instances/advanced_orders.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/record.h"
#include "db/row_locks.h"
#include "domain/commerce/core/balance_ledger.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/instance_lifecycle.h"
#include "domain/commerce/orders/checkout.h"
#include "domain/commerce/orders/order_instances.h"
#include "domain/commerce/orders/refund_reversals.h"
#include "domain/commerce/orders/refunds.h"
#include "domain/commerce/orders/rewards.h"
#include "domain/commerce/orders/settlement_release.h"
#include "domain/commerce/orders/settlement_reversal.h"
#include "domain/commerce/orders/settlements.h"
#include "domain/commerce/orders/snapshot.h"
#include "domain/commerce/orders/stock_compensation.h"
#include "domain/commerce/upstream/outbox.h"
#include "http/json_body.h"

namespace orv::commerce {

namespace {

std::string orderText(std::string_view format, std::int64_t orderID) {
  std::string out(format);
  const std::size_t at = out.find("%d");
  if (at != std::string::npos) out.replace(at, 2, std::to_string(orderID));
  return out;
}

[[noreturn]] void orderError(std::string_view format, std::int64_t orderID) {
  throw std::runtime_error(orderText(format, orderID));
}

Order lockOrder(const db::Handle& h, std::int64_t orderID) {
  std::vector<Order> rows = db::Find<Order>(h, "WHERE id = ? LIMIT 1 FOR UPDATE", {orderID});
  if (rows.empty()) throw RecordNotFoundError();
  return std::move(rows.front());
}

bool isDiskItem(std::string_view type) { return type == kItemDiskAddon || type == kItemDiskResize; }

// A positive number of the object, else NULL.
db::Value positiveOrNull(const Json& obj, std::string_view key) {
  const std::int64_t v = quoteInt(obj, key);
  return v > 0 ? db::Value(v) : db::Value();
}

// The disk the row is about: the payload's disk_id, else its upstream_disk_id, else the disk the
// quote was made for (a resize names it in the path), when it reads as an integer.
std::optional<std::int64_t> upstreamDiskID(const Json& quote, const Json& payload) {
  for (const Json& v : {jsonMember(payload, "disk_id"), jsonMember(payload, "upstream_disk_id"), jsonMember(quote, "disk_id")}) {
    if (v.is_null()) continue;
    return remoteObjectID(v);  // 15.7 names no disk, not disk 15
  }
  return std::nullopt;
}

AdvancedPaidOrder payAdvancedOrder(const Service& txs, std::int64_t userID, std::int64_t instanceID,
                                   std::string_view itemType, const PriceUnderLock& price) {
  const db::Handle& h = txs.db;
  UserAccount user = lockUserForUpdate(h, userID);
  // After the owner's lock, as a renewal checks: one undecided paid step per instance.
  requireNoUndecidedPaidStep(h, instanceID);
  const PricedChange priced = price(txs);
  const std::int64_t amount = priced.amount;
  const Json& snapshot = priced.snapshot;
  if (amount < 0) throw HTTPError(400, "advanced action amount cannot be negative");
  requireBalance(user, amount, [] { return "balance not enough"; });

  Order order;
  order.UserID = userID;
  order.Status = "paid";
  order.TotalAmount = amount;
  order.DiscountAmount = 0;
  Json item = Json::object();
  item["type"] = itemType;
  item["instance_id"] = instanceID;
  item["amount_cents"] = amount;
  item["detail"] = snapshot;
  order.ItemsSnapshot = jsonRawFromAny(Json::array({item}));
  order.Remark = stringPtr(TrimSpace(itemType));
  insertOrder(txs, order);

  AdvancedPaidOrder out{order, user.Balance};
  if (amount <= 0) return out;

  const std::string remark = std::string(itemType) + " " + order.OutOrderNo;
  out.balanceAfter = debitBalance(h, user, amount, order.OutOrderNo, remark);

  calculateOrderSettlement(txs, order, userID, amount);
  freezeAgentSubsidyForOrder(txs, order);
  // The change can be refunded in full for the order's own full-refund window, as a purchase can:
  // what the agent earned on it waits frozen for that window's end, when the `settlement` task
  // pays it out. Written with the payment, so no earning is left pending where no task takes it.
  FreezeOrderSettlements(txs, order.ID);
  if (auto stored = db::FindByID<Order>(h, order.ID)) order.SettlementStatus = stored->SettlementStatus;
  createSelfPurchasePointReward(txs, userID, order.ID, order.OutOrderNo, instanceID, amount, itemType, "claimable");
  // Last: it recalculates the membership, whose row is the last lock an order takes.
  recordSpendEvent(txs, userID, order.ID, order.OutOrderNo, itemType, order.TotalAmount, remark, snapshot);
  out.order = order;
  return out;
}

// Whether moving the server onto `target` keeps the road its actions take (instance_binding.h): the
// finalisation leaves the node as it is, so the road after is the target's on the server's node.
// A target deleted meanwhile, or a product either side that cannot be read, keeps nothing.
bool targetKeepsRoad(const db::Handle& h, const Instance& inst, std::int64_t target) {
  const std::optional<Product> current = db::FindByID<Product>(h, inst.ProductID);
  const std::optional<Product> next = db::FindByID<Product>(h, target);
  return current && next && instanceRoad(*current, inst.CloudServerID) == instanceRoad(*next, inst.CloudServerID);
}

// Applies a delivered package change. The server moves onto the target only while that keeps its
// road; otherwise (the target was deleted or moved to another road while the change was pending)
// it keeps its product, the prices of the package it now runs are still written, and its log asks
// a person to look: the money stays paid, since the upstream carried the change out.
// Returns whether the server moved.
bool applyPackageUpgrade(const Service& txs, const Order& order, const Instance& inst, const Json& quote) {
  db::Assignments changes;
  const std::int64_t target = quoteInt(quote, "target_product_id");
  const bool moves = target > 0 && targetKeepsRoad(txs.db, inst, target);
  // A target priced 0 is a price too: the server renews at the package it now runs, never at the
  // one it left. Only a quote without the price (or without a target for a price of 0) leaves
  // the amounts as they were.
  const Json quotedUnit = jsonMember(quote, "new_unit_price");
  const std::optional<std::int64_t> quotedPrice =
      quotedUnit.is_number() ? int64FromAny(quotedUnit) : std::optional<std::int64_t>{};
  const std::int64_t unitPrice = quotedPrice.value_or(0);
  if (moves) changes.emplace_back("product_id", target);
  if (target > 0 && !moves) {
    changes.emplace_back("provision_log", std::string("套餐变更订单 ") + order.OutOrderNo +
                                              " 已在上游完成，但目标产品已删除或已改为其他开通线路：实例保留原产品与线路，待人工处理");
    if (txs.logger) {
      txs.logger->Warn("package change delivered onto a target off the server's road; product kept",
                       {{"order_id", order.ID}, {"instance_id", inst.ID}, {"target_product_id", target}});
    }
  }
  if (quotedPrice && (unitPrice > 0 || (unitPrice == 0 && target > 0))) {
    changes.emplace_back("unit_price", unitPrice);
    changes.emplace_back("next_renew_amount", unitPrice + activeDiskAddonTotal(txs, inst.ID));
    // The add-ons' price per 30 days that renewals charge by goes with the package that prices
    // them: the quote's when it carries one, else none (the unit price is then charged per cycle).
    Json payload = jsonObject(inst.UpstreamPayload).value_or(Json::object());
    const Json addon = jsonMember(quote, kAddonPer30DaysKey);
    const bool priced = addon.is_number_integer() && addon.get<std::int64_t>() > 0;
    if (priced || payload.contains(kLocalResourcesKey)) {
      if (priced) {
        payload[std::string(kLocalResourcesKey)] = Json{{std::string(kAddonPer30DaysKey), addon}};
      } else {
        payload.erase(std::string(kLocalResourcesKey));
      }
      changes.emplace_back("upstream_payload", jsonRawFromAny(payload).Value());
    }
  }
  if (changes.empty()) orderError("advanced action order %d has no upgrade target", order.ID);
  std::string sql = "UPDATE instances SET ";
  db::Params params;
  for (const auto& [column, value] : changes) {
    sql += column + " = ?, ";
    params.push_back(value);
  }
  sql += "updated_at = ? WHERE id = ?";
  params.push_back(db::Now());
  params.push_back(inst.ID);
  txs.db.Exec(sql, params);
  return moves;
}

void activateDiskRows(const Service& txs, const Order& order, const Instance& inst, const Json& quote) {
  const db::Time now = db::Now();
  // Delivered to a server released meanwhile: the disk ended with it.
  if (inst.Status == "terminated" || inst.Status == "deleted") {
    txs.db.Exec("UPDATE instance_disk_addons SET status = 'released', remark = ?, updated_at = ? "
                "WHERE order_id = ? AND status = 'pending'",
                {std::string("实例已释放"), now, order.ID});
    return;
  }
  const db::ExecResult moved = txs.db.Exec(
      "UPDATE instance_disk_addons SET status = 'active', activated_at = ?, updated_at = ? "
      "WHERE order_id = ? AND status = 'pending'",
      {now, now, order.ID});
  if (moved.affected_rows == 0) return;
  const std::int64_t recurring = quoteInt(quote, "recurring_amount");
  if (recurring < 0) orderError("advanced action order %d has invalid recurring amount", order.ID);
  txs.db.Exec("UPDATE instances SET next_renew_amount = next_renew_amount + ?, updated_at = ? WHERE id = ?",
              {recurring, now, inst.ID});
}

// Takes a refused renewal's span off its instance, but only while the row still shows the expiry
// that renewal wrote: a later renewal (or an administrator) built on it since, and going back to
// the snapshot would take their time away too, so such a row is left for manual handling. A
// released instance stays released. The renewal's amount goes back only while it is still the
// one the renewal wrote.
void restoreRenewedInstance(const Service& txs, const Order& order, const Json& item, const std::string& reason,
                            db::Time now) {
  const std::int64_t instanceID = quoteInt(item, "instance_id");
  if (instanceID <= 0) orderError("renewal order %d has no instance id", order.ID);
  txs.db.Exec("UPDATE auto_renewal_events SET status = 'failed', error_code = 'upstream_failure', message = ?, "
              "processed_at = ?, updated_at = ? WHERE order_id = ?",
              {reason, now, now, order.ID});

  // After the order: the lock order of refunds.
  std::vector<Instance> rows =
      db::Find<Instance>(txs.db, "WHERE id = ? AND user_id = ? LIMIT 1 FOR UPDATE", {instanceID, order.UserID});
  if (rows.empty()) return;
  const Instance& inst = rows.front();
  if (inst.Status == "terminated" || inst.Status == "deleted") return;

  const std::optional<db::Time> renewedTo = timeValueAny(jsonMember(item, "new_expires_at"));
  if (!renewedTo || !inst.ExpiresAt || wholeSeconds(*inst.ExpiresAt) != wholeSeconds(*renewedTo)) {
    const std::string note = "续费订单 " + order.OutOrderNo + " 已退款，到期时间已有后续变更，未回退，待人工处理";
    txs.db.Exec("UPDATE instances SET provision_log = ?, updated_at = ? WHERE id = ?", {note, now, inst.ID});
    if (txs.logger) {
      txs.logger->Warn("renewal compensation left the expiry for manual handling",
                       {{"order_id", order.ID}, {"instance_id", inst.ID}});
    }
    return;
  }

  const std::optional<db::Time> expires = timeValueAny(jsonMember(item, "old_expires_at"));
  const Json renewedAmount = jsonMember(item, "unit_price_cents");
  const std::int64_t renewAmount = renewedAmount.is_null() || quoteInt(item, "unit_price_cents") == inst.NextRenewAmount
                                       ? quoteInt(item, "old_next_renew_amount")
                                       : inst.NextRenewAmount;
  const Json oldStatus = jsonMember(item, "old_status");
  const Json oldSuspend = jsonMember(item, "old_suspend_type");
  db::Value suspend;
  if (oldSuspend.is_string() && !oldSuspend.get<std::string>().empty()) suspend = oldSuspend.get<std::string>();
  if (oldStatus.is_string() && !oldStatus.get<std::string>().empty()) {
    std::string status = oldStatus.get<std::string>();
    // Suspended for being due again: the node must be suspended too. A suspension that never took
    // effect there (the renewal withdrew it) is queued again; with nothing that can suspend the
    // server it stays active, as an expired server the expiry pass could not suspend does.
    if (status == "suspended" && oldSuspend.is_string() && oldSuspend.get<std::string>() == "due") {
      Instance restored = inst;
      restored.Status = status;
      restored.SuspendType = "due";
      restored.ExpiresAt = expires;
      if (!requeueWithdrawnDueSuspension(txs, restored)) {
        status = "active";
        suspend = db::Value();
      }
    }
    txs.db.Exec("UPDATE instances SET expires_at = ?, next_renew_amount = ?, status = ?, suspend_type = ?, "
                "updated_at = ? WHERE id = ?",
                {expires, renewAmount, status, suspend, now, inst.ID});
  } else {
    txs.db.Exec("UPDATE instances SET expires_at = ?, next_renew_amount = ?, suspend_type = ?, updated_at = ? "
                "WHERE id = ?",
                {expires, renewAmount, suspend, now, inst.ID});
  }
}

AdvancedOrderItem readOrderItem(const Order& order, bool allowRenewal) {
  Json items;
  try {
    items = http::ParseJSON<Json>(order.ItemsSnapshot.bytes());
  } catch (const std::exception& e) {
    throw std::runtime_error(orderText("decode advanced action order %d: ", order.ID) + e.what());
  }
  if (!items.is_array()) {
    throw std::runtime_error(orderText("decode advanced action order %d: ", order.ID) + "not a list");
  }
  for (const Json& it : items) {
    if (!it.is_object()) {
      throw std::runtime_error(orderText("decode advanced action order %d: ", order.ID) + "not a list of objects");
    }
  }
  if (items.size() != 1) orderError("advanced action order %d has invalid item count", order.ID);
  const Json& item = items.front();
  const Json type = jsonMember(item, "type");
  AdvancedOrderItem out;
  out.type = type.is_string() ? std::string(TrimSpace(type.get<std::string>())) : "";
  if (out.type == kItemRenewal) {
    if (!allowRenewal) orderError("order %d is a renewal, not an advanced action", order.ID);
    out.snapshot = item;
    return out;
  }
  const Json detail = jsonMember(item, "detail");
  if (!detail.is_object()) orderError("advanced action order %d has no detail", order.ID);
  const Json quote = jsonMember(detail, "quote");
  if (!quote.is_object()) orderError("advanced action order %d has no quote", order.ID);
  out.snapshot = quote;
  return out;
}

}  // namespace

std::int64_t quoteInt(const Json& obj, std::string_view key) { return int64FromAny(jsonMember(obj, key)).value_or(0); }

std::optional<db::Time> timeValueAny(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string_view text = TrimSpace(v.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return parseRFC3339(std::string(text));
}

std::string valueOrDefaultString(const Json& v, std::string_view fallback) {
  std::string text(TrimSpace(textForm(v)));
  if (text.empty() || text == "<nil>") return std::string(fallback);
  return text;
}

AdvancedPaidOrder createAdvancedPaidOrder(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                          std::string_view itemType, std::int64_t amountCents, const Json& snapshot,
                                          const std::function<void(const Service&, const Order&)>& inTransaction) {
  if (amountCents < 0) throw HTTPError(400, "advanced action amount cannot be negative");
  return createAdvancedPaidOrder(
      s, userID, instanceID, itemType, [&](const Service&) { return PricedChange{amountCents, snapshot}; },
      inTransaction);
}

AdvancedPaidOrder createAdvancedPaidOrder(const Service& s, std::int64_t userID, std::int64_t instanceID,
                                          std::string_view itemType, const PriceUnderLock& price,
                                          const std::function<void(const Service&, const Order&)>& inTransaction) {
  s.requireDB();
  db::CommitMarker marker;
  // A deadlock victim is priced and paid once more from the start; the step is sent only after the
  // commit.
  AdvancedPaidOrder paid = retryOnDeadlock(s.db, [&] {
    return s.db.Transaction(db::Isolation::ReadCommitted, marker, [&](db::Handle tx) {
      const Service txs = s.withDB(tx);
      AdvancedPaidOrder out = payAdvancedOrder(txs, userID, instanceID, itemType, price);
      if (inTransaction) inTransaction(txs, out.order);
      marker = orderMarker(out.order.OutOrderNo);
      return out;
    });
  });
  afterMoneyCommit(itemType);
  return paid;
}

void createDiskAddonRecord(const Service& s, std::int64_t userID, std::int64_t instanceID, std::int64_t orderID,
                           std::string_view kind, const Json& quote, const Json& payload,
                           std::optional<std::int64_t> taskID) {
  const Json sizeValue = jsonMember(quote, "size").is_null() ? jsonMember(quote, "delta_size") : jsonMember(quote, "size");
  const db::Time now = db::Now();
  db::Params params{userID,
                    instanceID,
                    orderID,
                    std::string(kind),
                    int64FromAny(sizeValue).value_or(0),
                    positiveOrNull(quote, "current_size"),
                    positiveOrNull(quote, "size"),
                    positiveOrNull(quote, "delta_size"),
                    quoteInt(payload, "store_id"),
                    nullStringAny(jsonMember(payload, "driver")),
                    nullStringAny(jsonMember(payload, "cache")),
                    nullStringAny(jsonMember(payload, "io")),
                    quoteInt(payload, "iops_min"),
                    quoteInt(payload, "iops_max"),
                    valueOrDefaultString(jsonMember(payload, "cycle"), "month"),
                    quoteInt(quote, "current_charge"),
                    quoteInt(quote, "recurring_amount"),
                    jsonRawFromAny(Json{{"quote", quote}, {"payload", payload}}).Value(),
                    taskID,
                    upstreamDiskID(quote, payload),
                    now,
                    now};
  s.db.Exec("INSERT INTO instance_disk_addons (user_id, instance_id, order_id, kind, size_gb, source_size_gb, "
            "target_size_gb, delta_size_gb, store_id, driver, cache, io, iops_min, iops_max, cycle, "
            "current_charge_amount, recurring_amount, status, payload_snapshot, upstream_task_id, upstream_disk_id, "
            "charged_until, activated_at, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', ?, ?, ?, NULL, NULL, ?, ?)",
            params);
}

void updateDiskAddonTask(const Service& s, std::int64_t orderID, std::optional<std::int64_t> taskID) {
  if (!taskID) return;
  s.db.Exec("UPDATE instance_disk_addons SET upstream_task_id = ?, updated_at = ? WHERE order_id = ?",
            {*taskID, db::Now(), orderID});
}

std::int64_t activeDiskAddonTotal(const Service& s, std::int64_t instanceID) {
  auto row = s.db.QueryRow(
      "SELECT COALESCE(SUM(recurring_amount), 0) AS total FROM instance_disk_addons "
      "WHERE instance_id = ? AND status = ?",
      {instanceID, "active"});
  return row ? row->Get<std::int64_t>("total") : 0;
}

void finalizeAdvancedPaidOrderTx(const Service& s, std::int64_t orderID) {
  // The customer's row first, then the order and its instance: the lock order of refunds.
  auto unlocked = db::FindByID<Order>(s.db, orderID);
  if (!unlocked) throw RecordNotFoundError();
  lockUserForUpdate(s.db, unlocked->UserID);
  const Order order = lockOrder(s.db, orderID);
  if (order.Status == "refunded") throw HTTPError(409, "advanced action order was already refunded");
  if (order.Status != "paid") throw HTTPError(409, "advanced action order is not paid");
  const AdvancedOrderItem item = advancedOrderSnapshot(order);
  const std::int64_t instanceID = quoteInt(item.snapshot, "instance_id");
  if (instanceID <= 0) orderError("advanced action order %d has no instance id", order.ID);
  std::vector<Instance> inst =
      db::Find<Instance>(s.db, "WHERE id = ? AND user_id = ? LIMIT 1 FOR UPDATE", {instanceID, order.UserID});
  if (inst.empty()) throw RecordNotFoundError();

  if (item.type == kItemPackageUpgrade) {
    // A server that keeps its product keeps its unit of stock; the target's goes back.
    if (applyPackageUpgrade(s, order, inst.front(), item.snapshot)) {
      movePackageStockUnit(s, inst.front(), item.snapshot);
    } else {
      givePackageStockUnitBack(s, item.snapshot);
    }
  } else if (isDiskItem(item.type)) {
    activateDiskRows(s, order, inst.front(), item.snapshot);
  } else {
    orderError("order %d is not an advanced paid action", order.ID);
  }
}

std::vector<std::int64_t> instancesChangingPackageInto(const db::Handle& h, std::int64_t productID) {
  std::vector<std::int64_t> out;
  for (const Order& order : db::Find<Order>(
           h, "WHERE `status` = 'paid' AND `id` IN (SELECT `order_id` FROM `upstream_action_logs` WHERE "
              "`action_type` = 'upgrade' AND `order_id` IS NOT NULL) AND " +
                  undecidedPaidStepOfPaidOrderSQL("`orders`.`id`"))) {
    AdvancedOrderItem item;
    try {
      item = advancedOrderSnapshot(order);
    } catch (const std::runtime_error&) {
      continue;  // its finalisation stops at the same reading
    }
    if (item.type != kItemPackageUpgrade || quoteInt(item.snapshot, "target_product_id") != productID) continue;
    if (const std::int64_t instance = quoteInt(item.snapshot, "instance_id"); instance > 0) out.push_back(instance);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void finalizeAdvancedPaidOrder(const Service& s, std::int64_t orderID) {
  s.requireDB();
  retryOnDeadlockWhenOnItsOwn(s.db, [&] {
    transactionReadCommitted(s.db, [&](db::Handle tx) { finalizeAdvancedPaidOrderTx(s.withDB(tx), orderID); });
  });
}

void compensateAdvancedPaidOrderTx(const Service& s, std::int64_t orderID, std::string_view failure) {
  const db::Handle& h = s.db;
  // The customer's row first, then the order: the lock order of refunds and settlements.
  auto unlocked = db::FindByID<Order>(h, orderID);
  if (!unlocked) throw RecordNotFoundError();
  UserAccount user = lockUserForUpdate(h, unlocked->UserID);
  Order order = lockOrder(h, orderID);

  const AdvancedOrderItem item = compensatablePaidOrderSnapshot(order);
  if (item.type != kItemPackageUpgrade && !isDiskItem(item.type) && item.type != kItemRenewal) {
    orderError("order %d is not compensatable advanced action", order.ID);
  }
  if (order.Status == "refunded") return;
  if (order.Status != "paid") {
    throw std::runtime_error(orderText("cannot compensate order %d in status ", order.ID) + order.Status);
  }
  // The package's unit of stock taken with the payment goes back (products before settlements).
  if (item.type == kItemPackageUpgrade) givePackageStockUnitBack(s, item.snapshot);
  lockRefundRows(s, user.ID, {order.ID}, {});

  const std::string_view why = TrimSpace(failure);
  const std::string reason = why.empty() ? "upstream action failed" : "upstream action failed: " + std::string(why);
  const db::Time now = db::Now();
  const std::int64_t paid = maxInt(order.TotalAmount - order.DiscountAmount, 0);

  OrderRefund refund;
  refund.UserID = order.UserID;
  refund.OrderID = order.ID;
  refund.RefundType = "upstream_failure";
  refund.RefundAmount = paid;
  refund.Status = "success";
  refund.ResourceStatus = "failed";
  refund.ResourceError = reason;
  refund.ResourceCompletedAt = now;
  refund.Reason = reason;
  refund.PayloadSnapshot = jsonRawFromAny(Json{{"order_id", order.ID},
                                               {"order_no", order.OutOrderNo},
                                               {"action_type", item.type},
                                               {"failure", std::string(failure)},
                                               {"compensated_by", "orvane"}});
  insertRefundRow(h, refund);
  if (paid > 0) creditBalance(h, user, paid, refund.RefundNo, reason);

  reverseSpendEventsForOrder(s, user.ID, order.ID, refund.RefundNo, reason, RefundShare::Rest());
  refundUsedPointsForOrder(s, user.ID, order.ID, order.OutOrderNo, RefundShare::Rest(), reason);
  // A cashback the customer claimed and spent meanwhile is taken back into debt: what was never
  // delivered is given back whatever happened to its reward.
  reverseOrderPointRewards(s, order.ID, reason, std::nullopt, /*allowDebt=*/true);
  reverseOrderSettlements(s, order, reason);
  order.Status = "refunded";
  order.Remark = reason;
  db::Update(h, order);

  if (isDiskItem(item.type)) {
    markOrderDiskAddonsRefunded(h, order.ID, reason, now);
  } else if (item.type == kItemRenewal) {
    restoreRenewedInstance(s, order, item.snapshot, reason, now);
  }
}

void compensateAdvancedPaidOrder(const Service& s, std::int64_t orderID, std::string_view failure) {
  s.requireDB();
  retryOnDeadlockWhenOnItsOwn(s.db, [&] {
    transactionReadCommitted(s.db, [&](db::Handle tx) { compensateAdvancedPaidOrderTx(s.withDB(tx), orderID, failure); });
  });
}

AdvancedOrderItem compensatablePaidOrderSnapshot(const Order& order) { return readOrderItem(order, true); }
AdvancedOrderItem advancedOrderSnapshot(const Order& order) { return readOrderItem(order, false); }

}  // namespace orv::commerce
