/*
 * Turns a customer's order rows into JSON replies. The list reads table columns straight into its
 * reply records, while the detail path loads the order first, then its instances, and copies both
 * into one reply. The to_json overloads then fix the key names the client sees.
 */
#include "domain/commerce/orders/order_views.h"

#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/core/values.h"

namespace orv::commerce {

namespace {

// An unset value becomes JSON null, so its key stays in the reply.
Json optionalTime(const std::optional<db::Time>& t) { return t ? Json(db::FormatRFC3339(*t)) : Json(nullptr); }
template <class T>
Json optionalValueJson(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

void to_json(Json& j, const OrderListItemResponse& r) {
  j = Json::object();
  j["id"] = r.ID;
  j["out_order_no"] = r.OutOrderNo;
  j["status"] = r.Status;
  j["total_amount"] = r.TotalAmount;
  j["discount_amount"] = r.DiscountAmount;
  j["created_at"] = db::FormatRFC3339(r.CreatedAt);
}

void to_json(Json& j, const OrderInstanceResponse& r) {
  j = Json::object();
  j["id"] = r.ID;
  j["status"] = r.Status;
  j["main_ip"] = optionalValueJson(r.MainIP);
  j["hostname"] = optionalValueJson(r.Hostname);
  j["expires_at"] = optionalTime(r.ExpiresAt);
}

void to_json(Json& j, const OrderDetailResponse& r) {
  j = Json::object();
  j["id"] = r.ID;
  j["out_order_no"] = r.OutOrderNo;
  j["status"] = r.Status;
  j["total_amount"] = r.TotalAmount;
  j["discount_amount"] = r.DiscountAmount;
  j["items_snapshot"] = r.ItemsSnapshot;
  j["created_at"] = db::FormatRFC3339(r.CreatedAt);
  j["instances"] = r.Instances;
}

OrderDetailResponse newOrderDetailResponse(const Order& order, const std::vector<Instance>& instances) {
  OrderDetailResponse r;
  r.ID = order.ID;
  r.OutOrderNo = order.OutOrderNo;
  r.Status = order.Status;
  r.TotalAmount = order.TotalAmount;
  r.DiscountAmount = order.DiscountAmount;
  Json items = jsonAnyValue(order.ItemsSnapshot);
  // A snapshot that does not parse to a list, such as an object, is replaced by [].
  r.ItemsSnapshot = items.is_array() ? std::move(items) : Json::array();
  r.CreatedAt = order.CreatedAt;
  for (const Instance& inst : instances) {
    // Filled by position, so this order must match the struct's fields: MainIP and Hostname share
    // a type, and swapping them would still compile.
    r.Instances.push_back({inst.ID, inst.Status, inst.MainIP, inst.Hostname, inst.ExpiresAt});
  }
  return r;
}

std::vector<OrderListItemResponse> ListOrders(const Service& s, std::int64_t userID) {
  s.requireDB();
  return db::Find<OrderListItemResponse>(s.db, "WHERE user_id = ? ORDER BY id DESC", {userID});
}

OrderDetailResponse GetOrder(const Service& s, std::int64_t userID, std::int64_t orderID) {
  s.requireDB();
  auto order = db::FindOne<Order>(s.db, "WHERE id = ? AND user_id = ?", {orderID, userID});
  if (!order) throw HTTPError(404, "订单不存在");
  // Matches order_id alone: the lookup above has already tied the order to the user. A server
  // named only by the snapshot's instance_id is not listed.
  return newOrderDetailResponse(*order, db::Find<Instance>(s.db, "WHERE order_id = ?", {orderID}));
}

}  // namespace orv::commerce
