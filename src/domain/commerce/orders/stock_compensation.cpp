#include "domain/commerce/orders/stock_compensation.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/record.h"
#include "db/record_json.h"
#include "db/row_locks.h"
#include "domain/commerce/core/balance_ledger.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/orders/order_instances.h"
#include "domain/commerce/orders/points_ledger.h"
#include "domain/commerce/orders/refund_policy.h"
#include "domain/commerce/orders/refund_reversals.h"
#include "domain/commerce/orders/refund_values.h"
#include "domain/commerce/orders/rewards.h"
#include "domain/commerce/orders/settlement_reversal.h"

namespace orv::commerce {

namespace {

constexpr std::size_t kRemarkReasonBytes = 100;
constexpr std::size_t kMarkerReasonBytes = 500;

void requireTransaction(const Service& s, const char* operation) {
  s.requireDB();
  if (!s.db.bound() || !s.db.conn()->InTransaction()) {
    throw std::logic_error(std::string(operation) + " must run on a service bound to an open transaction");
  }
}

Instance lockInstance(const db::Handle& h, std::int64_t instanceID) {
  std::vector<Instance> rows = db::Find<Instance>(h, "WHERE id = ? LIMIT 1 FOR UPDATE", {instanceID});
  if (rows.empty()) throw RecordNotFoundError();
  return std::move(rows.front());
}

Json payloadOf(const Instance& inst) { return jsonObject(inst.UpstreamPayload).value_or(Json::object()); }

bool hasBlock(const Json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && !it->is_null();
}

void savePayload(const db::Handle& h, std::int64_t instanceID, const Json& payload) {
  db::UpdateColumns<Instance>(h, instanceID, {{"upstream_payload", jsonRawFromAny(payload).Value()}});
}

std::string markerTime() { return db::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(db::Now())); }

// Whether a products row read with `stock_policy` first keeps count of its stock.
bool stockTracked(const db::Row& product) { return !product.IsNull(0) && product.Get<std::string>(0) == "tracked"; }

// Whether checkout took a unit of stock for the instance: yes unless its checkout block says no.
bool checkoutDecremented(const Json& payload) {
  auto block = payload.find("local_stock_checkout");
  if (block == payload.end() || !block->is_object()) return true;
  auto flag = block->find("decremented");
  return flag == block->end() || truthy(*flag);
}


std::int64_t sumOf(const db::Handle& h, std::string_view sql, const std::vector<db::Value>& params) {
  auto row = h.QueryRow(sql, params);
  return row && !row->IsNull(0) ? row->Get<std::int64_t>(0) : 0;
}

// The balance credit of the compensation: users.balance and one `order_refund` balance log.
void creditRefund(const db::Handle& h, std::int64_t userID, std::int64_t amount, const std::optional<Order>& order,
                  const std::string& remark) {
  UserAccount user = lockUserForUpdate(h, userID);
  std::optional<std::string> refNo;
  if (order) refNo = order->OutOrderNo;
  creditBalance(h, user, amount, {"order_refund", refNo, remark, "provision refund"});
}

void recordRefundSpendEvent(const Service& s, const Instance& inst, const Order& order, std::int64_t amount,
                            const std::string& remark) {
  ensureSpendEventTypeConfig(s, kServerPurchase);
  UserSpendEvent e;
  e.UserID = inst.UserID;
  e.EventType = std::string(kServerPurchase);
  e.EventKey = order.OutOrderNo + ":instance_" + std::to_string(inst.ID) + ":server_purchase_refund";
  e.AmountCents = -amount;
  e.OrderID = order.ID;
  e.RefNo = order.OutOrderNo;
  e.Remark = remark;
  e.PayloadSnapshot = jsonRawFromAny(Json{{"instance_id", inst.ID}});
  insertOnce(s.db, e);  // the unique event key keeps it to one per instance
  recalculateMembershipSpent(s, inst.UserID);
}

// The instance's share of the points the order used as a discount: in proportion of the amount
// refunded to the order's paid amount, or an equal share per instance when nothing was paid in
// cash; never more than the order's used points not yet given back, and all of those when no
// other instance of the order is left (`last`), so no share rounded down stays behind. Once per
// instance.
void refundInstanceUsedPoints(const Service& s, const Instance& inst, const Order& order, std::int64_t refunded,
                              bool last, const std::string& reason) {
  const db::Handle& h = s.db;
  const std::string ref = order.OutOrderNo + ":instance_" + std::to_string(inst.ID) + ":points_refund";
  if (h.QueryRow("SELECT id FROM point_logs WHERE ref_no = ? LIMIT 1", {ref})) return;
  const std::int64_t used = sumOf(h,
                                  "SELECT CAST(SUM(-delta) AS SIGNED) FROM point_logs WHERE user_id = ? AND order_id = ? "
                                  "AND change_type = 'points_use' AND delta < 0",
                                  {order.UserID, order.ID});
  if (used <= 0) return;
  const std::int64_t givenBack = sumOf(
      h, "SELECT CAST(SUM(delta) AS SIGNED) FROM point_logs WHERE user_id = ? AND order_id = ? AND change_type = ?",
      {order.UserID, order.ID, std::string(kPointsRefund)});

  const std::int64_t paid = maxInt(order.TotalAmount - order.DiscountAmount, 0);
  std::int64_t share = 0;
  if (paid > 0) {
    share = reversalShare(used, refunded, paid);
  } else {
    const std::int64_t instances = maxInt(
        sumOf(h, "SELECT COUNT(*) FROM instances WHERE order_id = ?", {order.ID}), 1);
    share = used / instances;
  }
  share = last ? used - givenBack : minInt(share, used - givenBack);
  if (share <= 0) return;
  addPoints(s, order.UserID, share, kPointsRefund, order.ID, ref, "开通失败返还积分抵扣：" + reason);
}

// Whether another instance of the order is still alive (neither failed nor terminated).
bool otherInstancesAlive(const db::Handle& h, const Order& order, const Instance& inst) {
  return sumOf(h,
               "SELECT COUNT(*) FROM instances WHERE order_id = ? AND id <> ? AND status NOT IN ('provision_failed', "
               "'terminated')",
               {order.ID, inst.ID}) > 0;
}

// The order's agent and referrer earnings follow what is still paid: while another instance of
// the order is alive they are cut by this instance's share of what was still open (as a refund of
// one instance does); once none is, nothing was delivered and the rest goes back (a subsidy frozen
// at checkout is released to the agent). Runs before this compensation's marker is written.
void reverseSettlementsOfCompensatedShare(const Service& s, const Order& order, const Instance& inst,
                                          std::int64_t amount, const std::string& reason) {
  const db::Handle& h = s.db;
  const bool othersAlive = otherInstancesAlive(h, order, inst);
  // Locked like SettleOrder does, so a release running at the same time waits for this one.
  std::vector<Order> locked = db::Find<Order>(h, "WHERE id = ? LIMIT 1 FOR UPDATE", {order.ID});
  if (locked.empty()) return;
  Order& current = locked.front();
  if (othersAlive) {
    const std::int64_t open = refundableAmount(s, current) - priorRefundsOf(s, current.ID).Amount;
    const std::string part = "provision_failed_" + std::to_string(inst.ID);
    if (orderPaidAmount(current) > 0) {
      reverseOrderSettlements(s, current, reason, settlementShare{amount, open, part});
    } else {
      // Nothing paid in cash (points, a 100 % coupon): the instance's part of the list price of
      // what is still alive, so the subsidy of the delivered instances is still charged. Each at
      // the price the order sold it at: an upgrade since was paid by its own order.
      std::int64_t aliveList = 0;
      for (const Instance& alive : db::Find<Instance>(
               h, "WHERE order_id = ? AND id <> ? AND status NOT IN ('provision_failed', 'terminated')",
               {current.ID, inst.ID})) {
        aliveList += boughtRateOf(current, alive).perPeriod;
      }
      const std::int64_t own = boughtRateOf(current, inst).perPeriod;
      if (own > 0) reverseOrderSettlements(s, current, reason, settlementShare{own, own + aliveList, part});
    }
    return;
  }
  const std::optional<std::string> before = current.SettlementStatus;
  reverseOrderSettlements(s, current, reason);
  if (current.SettlementStatus != before) {
    db::UpdateColumns<Order>(h, current.ID, {{"settlement_status", db::Value(*current.SettlementStatus)}});
  }
}

}  // namespace

std::int64_t paidForInstance(const Instance& inst, const Json& payload) {
  std::int64_t amount = maxInt(inst.UnitPrice, 0);
  auto billing = payload.find("local_billing");
  if (billing != payload.end() && billing->is_object()) {
    auto paid = billing->find("paid_amount_cents");
    if (paid != billing->end()) {
      if (auto cents = int64FromAny(*paid); cents && *cents >= 0) amount = *cents;
    }
  }
  return amount;
}

std::int64_t paidForInstance(const Instance& inst) { return paidForInstance(inst, payloadOf(inst)); }

std::optional<std::int64_t> heldStockUnitProduct(const Instance& inst) {
  const Json payload = payloadOf(inst);
  if (hasBlock(payload, "local_stock_restock") || !checkoutDecremented(payload)) return std::nullopt;
  // The product the unit was taken from: a package change's target, else the product checkout
  // sold (an edit of the instance's product moves no unit), else, for rows without the block, the
  // product the instance runs.
  const Json block = jsonMember(payload, "local_stock_checkout");
  for (const char* key : {kStockProductKey, "product_id"}) {
    if (const std::optional<std::int64_t> id = int64FromAny(jsonMember(block, key)); id && *id > 0) return id;
  }
  return inst.ProductID;
}

std::optional<std::int64_t> productToRestock(const db::Handle& h, const Instance& inst) {
  const std::optional<std::int64_t> from = heldStockUnitProduct(inst);
  if (!from) return std::nullopt;
  auto product = h.QueryRow("SELECT stock_policy FROM products WHERE id = ?", {*from});
  if (!product || !stockTracked(*product)) return std::nullopt;
  return from;
}

bool RestockReleasedInstanceTx(const Service& s, std::int64_t instanceID, std::string_view source,
                               std::string_view reason, std::string_view refundNo) {
  requireTransaction(s, "RestockReleasedInstanceTx");
  const db::Handle& h = s.db;
  const Instance inst = lockInstance(h, instanceID);
  const std::optional<std::int64_t> productID = productToRestock(h, inst);
  if (!productID) return false;
  Json payload = payloadOf(inst);

  // Locked only now that a unit goes back, and read again under the lock.
  auto product = h.QueryRow("SELECT stock_policy, stock FROM products WHERE id = ? FOR UPDATE", {*productID});
  if (!product || !stockTracked(*product)) return false;

  h.Exec("UPDATE products SET stock = ?, updated_at = ? WHERE id = ?",
         {stockAfterReturn(product->Get<std::int64_t>(1)), db::Now(), *productID});
  payload["local_stock_restock"] = Json{{"at", markerTime()},
                                        {"source", std::string(TrimSpace(source))},
                                        {"reason", std::string(TrimSpace(reason))},
                                        {"refund_no", std::string(TrimSpace(refundNo))},
                                        {"product_id", *productID},
                                        {"quantity", 1}};
  savePayload(h, instanceID, payload);
  return true;
}

void CompensateProvisionFailureTx(const Service& s, std::int64_t instanceID, std::string_view reason) {
  requireTransaction(s, "CompensateProvisionFailureTx");
  const db::Handle& h = s.db;
  lockBeforeInstance(h, instanceID);
  const Instance locked = lockInstance(h, instanceID);
  if (hasBlock(payloadOf(locked), "provision_failure_refund")) return;
  lockRefundRows(s, locked.UserID, {locked.OrderID}, {instanceID});

  RestockReleasedInstanceTx(s, instanceID, "provision_failed", reason, "");
  const Instance inst = lockInstance(h, instanceID);  // the restock may have changed the payload
  Json payload = payloadOf(inst);
  const std::optional<Order> order = db::FindByID<Order>(h, inst.OrderID);

  const std::string shortReason = cutUTF8(TrimSpace(reason), kRemarkReasonBytes);
  const std::string remark = "开通失败退款：" + shortReason;
  const std::int64_t amount = paidForInstance(inst, payload);
  if (amount > 0) {
    creditRefund(h, inst.UserID, amount, order, remark);
    if (order) recordRefundSpendEvent(s, inst, *order, amount, remark);
  }
  // The last of the order to be given back: no other instance alive or failed and not yet
  // compensated.
  const bool last =
      order && sumOf(h,
                     "SELECT COUNT(*) FROM instances WHERE order_id = ? AND id <> ? AND (status NOT IN "
                     "('provision_failed', 'terminated') OR (status = 'provision_failed' AND "
                     "JSON_EXTRACT(upstream_payload, '$.provision_failure_refund') IS NULL))",
                     {order->ID, inst.ID}) == 0;
  if (order) refundInstanceUsedPoints(s, inst, *order, amount, last, shortReason);
  reverseInstancePointRewards(s, instanceID, reason);
  if (order) reverseSettlementsOfCompensatedShare(s, *order, inst, amount, "开通失败：" + shortReason);
  // The last instance of a paid order given back: nothing of it is delivered, so it is closed.
  if (last) {
    h.Exec("UPDATE orders SET status = 'refunded', remark = ?, updated_at = ? WHERE id = ? AND status = 'paid'",
           {remark, db::Now(), order->ID});
  }

  payload["provision_failure_refund"] = Json{{"at", markerTime()},
                                             {"amount_cents", amount},
                                             {"reason", cutUTF8(TrimSpace(reason), kMarkerReasonBytes)}};
  savePayload(h, instanceID, payload);
}

void reverseInstancePointRewards(const Service& s, std::int64_t instanceID, std::string_view reason) {
  requireTransaction(s, "reverseInstancePointRewards");
  const db::Handle& h = s.db;
  // Locked by id: the plan of a locking read of this WHERE could pass other instances' rewards.
  std::vector<PointReward> rows = db::FindLockedByID<PointReward>(
      h, "instance_id = ? AND status IN ('pending', 'claimable', 'claimed')", {instanceID});
  takeBackPointRewards(s, rows, [](const PointReward& r) { return "reward:" + std::to_string(r.ID); },
                       ":provision_reverse", "开通失败扣回积分：" + cutUTF8(TrimSpace(reason), kRemarkReasonBytes),
                       reason, /*allowDebt=*/true);
}

namespace {

// ---- package changes ----

constexpr const char* kCheckoutBlock = "local_stock_checkout";

[[noreturn]] void refuseSoldOut(const std::string& name) { throw HTTPError(409, "产品「" + name + "」已售罄"); }

std::int64_t targetOf(const Json& quote) {
  return int64FromAny(jsonMember(quote, "target_product_id")).value_or(0);
}

bool unitTaken(const Json& quote) {
  const Json& taken = jsonMember(quote, kTargetStockTakenKey);
  return taken.is_boolean() && taken.get<bool>();
}

// The product row locked by primary key: (stock_policy, stock, name).
std::optional<db::Row> lockProductStock(const db::Handle& h, std::int64_t productID) {
  return h.QueryRow("SELECT `stock_policy`, `stock`, `name` FROM `products` WHERE `id` = ? FOR UPDATE", {productID});
}

bool stockKept(const db::Row& row) { return !row.IsNull(0) && row.Get<std::string>(0) == "tracked"; }

// One unit back to a product whose stock is still tracked.
void giveUnitBack(const db::Handle& h, std::int64_t productID) {
  const std::optional<db::Row> row = lockProductStock(h, productID);
  if (!row || !stockKept(*row)) return;
  h.Exec("UPDATE `products` SET `stock` = ?, `updated_at` = ? WHERE `id` = ?",
         {stockAfterReturn(row->Get<std::int64_t>(1)), db::Now(), productID});
}

}  // namespace

void requirePackageInStock(const Product& target) {
  if (target.StockPolicy == "tracked" && target.Stock <= 0) refuseSoldOut(target.Name);
}

namespace {
void takeTargetUnit(const Service& txs, Json& quote, bool refuseSoldOutTarget) {
  quote[std::string(kTargetStockTakenKey)] = false;
  const std::int64_t target = targetOf(quote);
  if (target <= 0) return;
  const std::optional<db::Row> row = lockProductStock(txs.db, target);
  if (!row || !stockKept(*row)) return;
  if (row->Get<std::int64_t>(1) <= 0) {
    if (refuseSoldOutTarget) refuseSoldOut(row->Get<std::string>(2));
    return;
  }
  txs.db.Exec("UPDATE `products` SET `stock` = `stock` - 1, `updated_at` = ? WHERE `id` = ?", {db::Now(), target});
  quote[std::string(kTargetStockTakenKey)] = true;
}
}  // namespace

void takePackageStockUnit(const Service& txs, Json& quote) { takeTargetUnit(txs, quote, true); }

void takePackageStockUnitIfAny(const Service& txs, Json& quote) { takeTargetUnit(txs, quote, false); }

void movePackageStockUnit(const Service& txs, const Instance& inst, const Json& quote) {
  const std::int64_t target = targetOf(quote);
  if (target <= 0) return;
  const bool taken = unitTaken(quote);
  // Read again under the lock the caller holds: the finalisation may have written the payload (and
  // the product).
  const std::vector<Instance> rows = db::Find<Instance>(txs.db, "WHERE id = ? LIMIT 1 FOR UPDATE", {inst.ID});
  if (rows.empty()) return;
  const Instance& now = rows.front();
  Json payload = jsonObject(now.UpstreamPayload).value_or(Json::object());
  if (payload.contains("local_stock_restock") && !payload["local_stock_restock"].is_null()) {
    // Released meanwhile: its unit went back, and nothing holds the one taken for the target.
    if (taken) giveUnitBack(txs.db, target);
    return;
  }
  // The unit's product as the server held it before the change (`inst`: its product then).
  if (const std::optional<std::int64_t> from = heldStockUnitProduct(inst)) giveUnitBack(txs.db, *from);
  Json block = jsonMember(payload, kCheckoutBlock);
  if (!block.is_object()) block = Json::object();
  // product_id stays the product the server was sold as (what its purchase is valued by).
  block["decremented"] = taken;
  block[kStockProductKey] = target;
  payload[kCheckoutBlock] = std::move(block);
  db::UpdateColumns<Instance>(txs.db, inst.ID, {{"upstream_payload", jsonRawFromAny(payload).Value()}});
}

void givePackageStockUnitBack(const Service& txs, const Json& quote) {
  const std::int64_t target = targetOf(quote);
  if (target > 0 && unitTaken(quote)) giveUnitBack(txs.db, target);
}

}  // namespace orv::commerce
