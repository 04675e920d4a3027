#include "domain/commerce/orders/checkout.h"

#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "db/error.h"
#include "db/handle.h"
#include "db/record.h"
#include "domain/commerce/core/balance_ledger.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/notify/business_emails.h"
#include "domain/commerce/orders/checkout_context.h"
#include "domain/commerce/orders/id_lists.h"
#include "domain/commerce/orders/rewards.h"
#include "domain/commerce/orders/settlements.h"
#include "domain/commerce/orders/snapshot.h"

namespace orv::commerce {

namespace {

constexpr int kOrderNoAttempts = 3;

std::string yuanAmountText(std::int64_t cents) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(cents) / 100);
  return buf;
}

// The coupon row of the code, locked; found the way the coupon rules find it, so the lock is on
// the row they then read.
PromoCode lockCouponForCheckout(const Service& s, std::string_view code) {
  auto coupon = findCouponByCode(s, code, CheckoutReads::Locking);
  if (!coupon) throw HTTPError(400, "优惠券不存在");
  return *coupon;
}

// Locks the order's products in ascending id order and takes the stock of those whose stock is
// tracked. A tracked product's row is locked for update (its stock changes); any other product's
// row is share-locked: buyers of it do not wait for each other, while a delete of the product
// (which locks it for update) waits for the checkouts holding it and is waited for by those that
// come after, which then find it gone. Consecutive products of one kind go in one statement. The
// status is read again under the lock.
void lockAndDecrementStock(const Service& s, const checkoutContext& ctx) {
  std::map<std::int64_t, std::int64_t> wanted;  // product id -> units, ascending
  for (const CartItem& item : ctx.cartItems) wanted[item.ProductID] += item.Quantity;
  auto tracked = [&](std::int64_t id) {
    auto product = ctx.products.find(id);
    return product == ctx.products.end() || product->second.StockPolicy == "tracked";
  };
  std::map<std::int64_t, Product> locked;
  std::vector<std::int64_t> run;
  auto lockRun = [&] {
    if (run.empty()) return;
    const char* mode = tracked(run.front()) ? " FOR UPDATE" : " LOCK IN SHARE MODE";
    for (Product& p : db::Find<Product>(s.db, "WHERE id IN (" + inPlaceholders(run.size()) + ") ORDER BY id" + mode,
                                        idParams(run))) {
      const std::int64_t id = p.ID;
      locked.emplace(id, std::move(p));
    }
    run.clear();
  };
  for (const auto& [id, units] : wanted) {
    if (!run.empty() && tracked(run.front()) != tracked(id)) lockRun();
    run.push_back(id);
  }
  lockRun();
  for (const auto& [id, units] : wanted) {
    auto it = locked.find(id);
    if (it == locked.end()) throw HTTPError(400, "产品 " + std::to_string(id) + " 不存在");
    const Product& p = it->second;
    if (p.Status != "active") throw HTTPError(400, "产品「" + p.Name + "」已下架");
    // Stock is taken only where it was read as tracked (and so locked for update), as the order
    // snapshot records it.
    if (!tracked(id) || p.StockPolicy != "tracked") continue;
    if (p.Stock <= 0) throw HTTPError(409, "产品「" + p.Name + "」已售罄");
    if (p.Stock < units) {
      throw HTTPError(409, "产品「" + p.Name + "」库存不足，当前仅剩 " + std::to_string(p.Stock) + " 台");
    }
    s.db.Exec("UPDATE products SET stock = ? WHERE id = ?", {p.Stock - units, id});
  }
}

UserAccount lockBuyer(const Service& s, std::int64_t userID) {
  std::optional<UserAccount> buyer = findUserForUpdate(s.db, userID);
  if (!buyer) throw HTTPError(401, "Could not validate credentials");
  return std::move(*buyer);
}

// Inserts the order under a fresh number; a number that is taken already (unique key) is drawn
// again, up to three times, inside the same transaction (only the failed statement is undone).
void recordCouponUsage(const Service& s, std::int64_t userID, std::int64_t orderID, const couponApplication& app) {
  const PromoCode& c = app.coupon;
  const db::Time now = db::Now();
  Json itemDiscounts = Json::object();
  for (const auto& [itemID, cents] : app.itemDiscounts) itemDiscounts[std::to_string(itemID)] = cents;
  auto orNull = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  const Json payload = {
      {"type", c.Type},
      {"value", c.Value},
      {"description", orNull(c.Description)},
      {"issuer_type", orNull(c.IssuerType)},
      {"issuer_user_id", orNull(c.IssuerUserID)},
      {"discount_level", defaultString(TrimSpace(c.DiscountLevel), "order")},
      {"target_cart_item_id", orNull(app.targetCartItemID)},
      {"target_product_id", orNull(app.targetProductID)},
      {"item_discounts", itemDiscounts},
      {"max_discount_amount", c.MaxDiscountAmount},
      {"min_quantity", c.MinQuantity},
  };
  PromoCodeUsage usage;
  usage.PromoCodeID = c.ID;
  usage.CodeSnapshot = c.Code;
  usage.UserID = userID;
  usage.OrderID = orderID;
  usage.OrderAmount = app.orderAmount;
  usage.EligibleAmount = app.eligibleAmount;
  usage.DiscountAmount = app.discountAmount;
  usage.Status = "used";
  usage.UsedAt = now;
  usage.PayloadSnapshot = db::JSONRaw(payload.dump());
  db::Insert(s.db, usage);
  s.db.Exec("UPDATE promo_codes SET used_count = used_count + 1 WHERE id = ?", {c.ID});
  if (c.ClaimMethod == "mall") {
    s.db.Exec(
        "UPDATE coupon_mall_claims SET status = 'used', used_at = ?, order_id = ? "
        "WHERE promo_code_id = ? AND user_id = ? AND status = 'claimed'",
        {now, orderID, c.ID, userID});
  }
}

// Returns the membership row, locked and with the points taken, for the reward and spend steps.
UserMembership usePointsForOrder(const Service& s, std::int64_t userID, std::int64_t points, std::int64_t orderID,
                                 const std::string& orderNo) {
  std::vector<UserMembership> rows =
      db::Find<UserMembership>(s.db, "WHERE user_id = ? ORDER BY id LIMIT 1 FOR UPDATE", {userID});
  if (rows.empty() || rows.front().AvailablePoints < points) throw HTTPError(400, "积分不足");
  UserMembership& m = rows.front();
  const std::int64_t after = m.AvailablePoints - points;
  db::UpdateColumns<UserMembership>(s.db, m.ID, {{"available_points", db::Value(after)}});
  PointLog log;
  log.UserID = userID;
  log.ChangeType = "points_use";
  log.Delta = -points;
  log.BalanceAfter = after;
  log.OrderID = orderID;
  log.RefNo = orderNo;
  log.Remark = "订单积分抵扣 " + std::to_string(points) + " 积分";
  db::Insert(s.db, log);
  m.AvailablePoints = after;
  return std::move(m);
}

// Writes the rows in one multi-row INSERT and stores their ids back. The ids of one statement
// rise in row order, so when more than one row went in they are read back by `order_id`.
void insertInstances(const Service& s, std::int64_t orderID, std::vector<createdInstance>& rows) {
  if (rows.empty()) return;
  const db::RecordInfo& info = db::Info<Instance>();
  const std::string& one = info.insert_sql;
  const std::string::size_type values = one.rfind(" VALUES ");
  const std::string tuple = one.substr(values + 8);
  std::string sql = one;
  sql.reserve(one.size() + (rows.size() - 1) * (tuple.size() + 2));
  for (std::size_t i = 1; i < rows.size(); ++i) sql += ", " + tuple;

  const db::Time now = db::Now();
  std::vector<db::Value> params;
  params.reserve(rows.size() * info.fields.size());
  for (createdInstance& row : rows) {
    Instance& inst = row.instance;
    if (inst.CreatedAt == db::Time{}) inst.CreatedAt = now;
    if (inst.UpdatedAt == db::Time{}) inst.UpdatedAt = now;
    db::detail::ForEachField(inst, [&](std::size_t i, const auto& field) {
      if (i != info.id) params.push_back(db::detail::ToDB(field));
    });
  }
  const db::ExecResult r = s.db.Exec(sql, params);
  if (rows.size() == 1) {
    rows.front().instance.ID = r.last_insert_id;
    return;
  }
  const auto ids = s.db.Query("SELECT id FROM instances WHERE order_id = ? ORDER BY id", {orderID});
  if (ids.size() != rows.size()) {
    throw std::runtime_error("checkout: instances of order " + std::to_string(orderID) + " not read back");
  }
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].instance.ID = ids[i].Get<std::int64_t>(0);
}

// One instance per unit, each with its base (its share of the line after the coupon) and, in its
// checkout markers, its part of the paid amount. The paid amount is allocated over the bases
// before the rows are written, so each row is written once with its final markers.
std::vector<createdInstance> createInstances(const Service& s, std::int64_t userID, std::int64_t orderID,
                                             const checkoutContext& ctx, const couponApplication* app,
                                             std::int64_t paidAmount, std::int64_t afterCoupon) {
  std::vector<createdInstance> out;
  std::vector<const Product*> productOf;
  std::vector<const CartItem*> lineOf;
  for (const CartItem& item : ctx.cartItems) {
    std::int64_t base = maxInt(ctx.itemTotals.at(item.ID), 0);
    std::int64_t discount = 0;
    if (app) {
      if (auto d = app->itemDiscounts.find(item.ID); d != app->itemDiscounts.end()) discount = d->second;
    }
    base -= minInt(maxInt(discount, 0), base);
    for (std::int64_t share : splitAmount(base, item.Quantity)) {
      out.push_back(createdInstance{Instance{}, share});
      productOf.push_back(&ctx.products.at(item.ProductID));
      lineOf.push_back(&item);
    }
  }
  std::vector<std::int64_t> bases;
  for (const createdInstance& ci : out) bases.push_back(ci.baseAmount);
  const std::vector<std::int64_t> paid = allocateFinalAmounts(bases, paidAmount, afterCoupon);

  for (std::size_t i = 0; i < out.size(); ++i) {
    const CartItem& item = *lineOf[i];
    const Product& product = *productOf[i];
    Instance& inst = out[i].instance;
    inst.UserID = userID;
    inst.OrderID = orderID;
    inst.ProductID = item.ProductID;
    inst.CloudServerID = product.CloudServerID;
    inst.Status = "provisioning";
    inst.IsLocked = 0;
    inst.Internet = 1;
    inst.Cycle = item.Cycle;
    inst.UnitPrice = yuanToCents(item.UnitPrice) + yuanToCents(item.AddonPrice);
    inst.NextRenewAmount = inst.UnitPrice;
    inst.AutoRenew = item.AutoRenew ? 1 : 0;
    inst.Alias = item.Alias;
    inst.OSImage = item.OSImage;
    inst.CPU = product.VCPU;
    inst.Memory = parseMemoryMB(product.Memory);
    const auto addon = ctx.itemAddonsPer30Days.find(item.ID);
    inst.UpstreamPayload = db::JSONRaw(checkoutInstanceState(
        product, paid[i], item.ID, addon == ctx.itemAddonsPer30Days.end() ? 0 : addon->second));
    inst.ProvisionAttempts = 0;
  }
  insertInstances(s, orderID, out);
  return out;
}

void deleteBoughtLines(const Service& s, std::int64_t userID, const std::vector<std::int64_t>& ids) {
  db::Params params = idParams(ids);
  params.emplace_back(userID);
  const db::ExecResult r =
      s.db.Exec("DELETE FROM cart_items WHERE id IN (" + inPlaceholders(ids.size()) + ") AND user_id = ?", params);
  // The lines were locked first, so they are all still there; anything else undoes the order.
  if (r.affected_rows != static_cast<std::int64_t>(ids.size())) {
    throw HTTPError(409, "部分购物车项不存在或不属于当前用户");
  }
}

struct PlacedOrder {
  CheckoutResponse reply;
  std::string itemsSnapshot;
};

PlacedOrder placeOrder(const Service& txs, std::int64_t userID, const CheckoutRequest& req,
                       const std::optional<std::string>& code) {
  // The buyer first, as every money path of a customer does: a refund holds the customer and then
  // restocks products, so taking the products first would deadlock against it. Held to the end,
  // so the balance read here is the one paid from.
  UserAccount buyer = lockBuyer(txs, userID);
  checkoutContext ctx = buildCheckoutContext(txs, userID, req.CartItemIDs, CheckoutReads::Locking);
  const bool withCoupon = code && !TrimSpace(*code).empty();
  if (withCoupon) lockCouponForCheckout(txs, TrimSpace(*code));
  // Plain reads suffice after the lock: at READ COMMITTED they see what the previous holder of
  // the coupon committed.
  const std::optional<couponApplication> app = calculateCartCoupon(
      txs, userID, withCoupon ? *code : std::string(), req.CouponTargetCartItemID, ctx, CheckoutReads::Plain);
  const couponApplication* appPtr = app ? &*app : nullptr;
  const std::int64_t couponDiscount = app ? app->discountAmount : 0;
  const std::int64_t afterCoupon = applyCouponToTotals(ctx.itemTotals, appPtr);
  const pointsDiscount points = calculatePointsDiscount(txs, userID, afterCoupon, req.UsePoints);
  const std::int64_t discount = couponDiscount + points.discount;
  const std::int64_t paid = maxInt(afterCoupon - points.discount, 0);

  // A tracked product's row is hot: one checkout of it waits for the commit of the one before.
  // So all that does not depend on stock is decided and written before the products are locked,
  // in the lock order (the buyer's order, balance, coupon use and instances come before the
  // products); the refusals keep their order, a stock refusal first.
  //
  // Two first orders with two different new-user coupons lock different coupon rows; the buyer
  // lock orders them, and the second sees the first's order. Asked before this order exists.
  const bool notFirstOrder = app && app->coupon.NewUsersOnly && hasPriorPaidOrder(txs, userID);
  const bool canPay = buyer.Balance >= paid;

  Order order;
  std::string snapshot;
  std::vector<createdInstance> instances;
  checkoutMembershipInputs membershipInputs;
  if (!notFirstOrder && canPay) {
    order.UserID = userID;
    order.Status = "paid";
    order.TotalAmount = ctx.total;
    order.DiscountAmount = discount;
    if (app) order.PromoCodeID = app->coupon.ID;
    snapshot = buildItemsSnapshot(ctx, appPtr).dump();
    order.ItemsSnapshot = db::JSONRaw(snapshot);
    order.AffCode = resolveOrderAffCode(txs, buyer, appPtr);
    insertOrder(txs, order);
    if (paid > 0) debitBalance(txs.db, buyer, paid, order.OutOrderNo, "购买服务 " + order.OutOrderNo);
    if (app) recordCouponUsage(txs, userID, order.ID, *app);
    instances = createInstances(txs, userID, order.ID, ctx, appPtr, paid, afterCoupon);
    deleteBoughtLines(txs, userID, req.CartItemIDs);
    // Settings and this order's own records: nothing under the product lock changes them.
    membershipInputs = readCheckoutMembershipInputs(txs, order.ID, order.OutOrderNo, paid);
  }

  // Held to the commit: from here on only what needs the stock or the rows that come after the
  // products in the lock order (agent rows, the membership).
  lockAndDecrementStock(txs, ctx);
  if (notFirstOrder) throw HTTPError(400, "该优惠券仅限新用户首单使用");
  // `buyer` carries the balance after the debit once the order is written.
  if (!canPay) {
    requireBalance(buyer, paid,
                   [&] { return "余额不足，需要 ¥" + yuanAmountText(paid) + "，当前余额 ¥" + yuanAmountText(buyer.Balance); });
  }

  calculateOrderSettlement(txs, order, buyer, paid, appPtr);
  freezeAgentSubsidyForOrder(txs, Order(order));
  // What the referrer earns is decided now, as the order is paid: an agent settlement above, or
  // else the member commission. Activation keeps to it, whatever the referrer's status by then.
  if (!order.AgentID && buyer.BoundAgentID && *buyer.BoundAgentID != userID) {
    CreateMemberCommissionSettlementForOrder(txs, order.ID);
  }
  std::optional<UserMembership> membership;
  if (points.points > 0) membership = usePointsForOrder(txs, userID, points.points, order.ID, order.OutOrderNo);
  recordCheckoutMembership(txs, membershipInputs, userID, order.ID, order.OutOrderNo, instances, paid, afterCoupon,
                           ctx.total, discount, std::move(membership));

  PlacedOrder placed;
  CheckoutResponse& r = placed.reply;
  r.OrderID = order.ID;
  r.OutOrderNo = order.OutOrderNo;
  r.TotalAmount = ctx.total;
  r.DiscountAmount = discount;
  r.CouponDiscountAmount = couponDiscount;
  r.PointsDiscountAmount = points.discount;
  r.PaidAmount = paid;
  if (app) r.Coupon = newCouponApplicationResponse(afterCoupon, *app);
  r.InstanceCount = static_cast<std::int64_t>(instances.size());
  placed.itemsSnapshot = snapshot;
  return placed;
}

}  // namespace

void insertOrder(const Service& s, Order& order, std::string_view prefix) {
  for (int attempt = 1;; ++attempt) {
    order.OutOrderNo = businessRecordNo(prefix, std::chrono::system_clock::now());
    try {
      db::Insert(s.db, order);
      return;
    } catch (const db::Error& e) {
      if (!e.IsDuplicateKey() || attempt == kOrderNoAttempts) throw;
    }
  }
}

std::vector<std::int64_t> splitAmount(std::int64_t base, std::int64_t quantity) {
  std::vector<std::int64_t> out;
  if (quantity <= 0) return out;
  out.reserve(static_cast<std::size_t>(quantity));
  const std::int64_t each = base / quantity, extra = base % quantity;
  for (std::int64_t i = 0; i < quantity; ++i) out.push_back(each + (i < extra ? 1 : 0));
  return out;
}

void to_json(Json& j, const CheckoutResponse& r) {
  j = Json::object();
  j["order_id"] = r.OrderID;
  j["out_order_no"] = r.OutOrderNo;
  j["total_amount"] = r.TotalAmount;
  j["discount_amount"] = r.DiscountAmount;
  j["coupon_discount_amount"] = r.CouponDiscountAmount;
  j["points_discount_amount"] = r.PointsDiscountAmount;
  j["paid_amount"] = r.PaidAmount;
  j["coupon"] = r.Coupon ? Json(*r.Coupon) : Json(nullptr);
  j["instance_count"] = r.InstanceCount;
}

CheckoutResponse Checkout(const Service& s, std::int64_t userID, const CheckoutRequest& req) {
  s.requireDB();
  const std::optional<std::string> code = resolveCouponCode(s, req.CouponID, req.CouponCode);
  db::CommitMarker marker;
  PlacedOrder placed = retryOnDeadlock(s.db, [&] {
    return s.db.Transaction(db::Isolation::ReadCommitted, marker, [&](db::Handle tx) {
      PlacedOrder p = placeOrder(s.withDB(tx), userID, req, code);
      marker = orderMarker(p.reply.OutOrderNo);
      return p;
    });
  });
  try {
    SendOrderPlacedEmail(s.db, userID, placed.reply.OutOrderNo, placed.reply.PaidAmount, placed.itemsSnapshot,
                         s.plugins.get());
  } catch (const std::exception& e) {
    if (s.logger) s.logger->Warn("order placed email skipped", {{"order_id", placed.reply.OrderID}, {"error", e.what()}});
  }
  return placed.reply;
}

}  // namespace orv::commerce
