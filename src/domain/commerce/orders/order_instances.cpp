#include "domain/commerce/orders/order_instances.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "db/record.h"
#include "db/row_locks.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/orders/stock_compensation.h"
#include "http/json_body.h"

namespace orv::commerce {

namespace {

Json snapshotList(const db::JSONRaw& raw) {
  if (raw.empty()) return Json::array();
  Json v = http::ParseJSONOrDiscarded<Json>(raw.bytes());
  return v.is_array() ? v : Json::array();
}

std::string itemType(const Json& entry) {
  auto it = entry.find("type");
  if (it == entry.end() || it->is_null()) return "server_purchase";
  std::string word(TrimSpace(textForm(*it)));
  return word.empty() ? "server_purchase" : word;
}

// Ranks from here on buy time (a purchase, a renewal) rather than change the server.
constexpr int kFirstTimeBuyingRank = 3;

int rankOfType(const std::string& type) {
  if (type == "package_upgrade") return 0;
  if (type == "disk_resize") return 1;
  if (type == "disk_addon") return 2;
  if (type == "server_purchase") return 3;
  return 4;
}

std::optional<std::int64_t> snapshotInstanceID(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) return int64FromAny(TrimSpace(v.get<std::string>()));
  return std::nullopt;
}

}  // namespace

Json orderItemList(const Order& order) { return snapshotList(order.ItemsSnapshot); }

std::string orderItemType(const Json& entry) { return itemType(entry); }

std::optional<std::int64_t> orderItemInstanceID(const Json& entry) {
  auto it = entry.find("instance_id");
  if (it == entry.end()) return std::nullopt;
  auto id = snapshotInstanceID(*it);
  if (!id || *id <= 0) return std::nullopt;
  return id;
}

int orderDependencyRank(const Order& order) {
  int rank = 5;
  for (const Json& entry : snapshotList(order.ItemsSnapshot)) {
    if (entry.is_object()) rank = std::min(rank, rankOfType(itemType(entry)));
  }
  return rank;
}

bool isServerPurchaseOrder(const Order& order) {
  const Json list = snapshotList(order.ItemsSnapshot);
  return std::any_of(list.begin(), list.end(),
                     [](const Json& e) { return e.is_object() && itemType(e) == "server_purchase"; });
}

std::vector<std::int64_t> instanceIDsFromOrderItems(const db::JSONRaw& itemsSnapshot) {
  std::vector<std::int64_t> ids;
  for (const Json& entry : snapshotList(itemsSnapshot)) {
    if (!entry.is_object()) continue;
    auto it = entry.find("instance_id");
    if (it == entry.end()) continue;
    auto id = snapshotInstanceID(*it);
    if (id && *id > 0 && std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  }
  return ids;
}

std::vector<Order> sortOrdersByDependency(std::vector<Order> orders) {
  std::stable_sort(orders.begin(), orders.end(), [](const Order& a, const Order& b) {
    const int ra = orderDependencyRank(a), rb = orderDependencyRank(b);
    if (ra != rb) return ra < rb;
    return ra >= kFirstTimeBuyingRank ? a.ID > b.ID : a.ID < b.ID;
  });
  return orders;
}

std::vector<Instance> orderInstancesForOrder(const Service& s, const Order& order, bool lock) {
  const QueryScope scope = publicVisibleInstanceScope();
  const std::vector<std::int64_t> ids = instanceIDsFromOrderItems(order.ItemsSnapshot);
  std::string where = "user_id = ? AND (order_id = ?";
  db::Params params{order.UserID, order.ID};
  if (!ids.empty()) {
    where += " OR id IN (";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      where += i == 0 ? "?" : ", ?";
      params.emplace_back(ids[i]);
    }
    where += ")";
  }
  where += ") AND " + scope.sql;
  params.insert(params.end(), scope.params.begin(), scope.params.end());
  if (!lock) return db::Find<Instance>(s.db, "WHERE " + where + " ORDER BY id", params);
  // Found by a plain read, locked by id: a locking read of this WHERE may run through the status
  // index and lock other customers' servers. The WHERE is tested again on the locked rows.
  return db::FindLockedByID<Instance>(s.db, where, params);
}

std::vector<Instance> orderInstances(const Service& s, std::int64_t userID, std::int64_t orderID) {
  std::vector<Order> rows = db::Find<Order>(s.db, "WHERE id = ? AND user_id = ? LIMIT 1", {orderID, userID});
  if (rows.empty()) throw RecordNotFoundError();
  return orderInstancesForOrder(s, rows.front(), false);
}

void lockCustomerOrders(const db::Handle& h, std::int64_t userID, std::int64_t orderID) {
  // Found by a plain read, locked by id (a locking read of this WHERE may merge the user and the
  // status index and lock every customer's paid orders). The caller holds the customer's users
  // row, which every change that makes an order of the customer paid takes first, so none is
  // missed; the rows are read again by whoever changes them.
  db::LockIDs(h, "orders",
              db::IDsOf(h.Query("SELECT id FROM orders WHERE user_id = ? AND (status = 'paid' OR id = ?)",
                                {userID, orderID})));
}

namespace {

std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

template <class Ids>
db::Params paramsOf(const Ids& ids) {
  return db::Params(ids.begin(), ids.end());
}

}  // namespace

void lockRefundRows(const Service& s, std::int64_t customerID, const std::vector<std::int64_t>& orderIDs,
                    const std::vector<std::int64_t>& instanceIDs) {
  const db::Handle& h = s.db;
  if (!instanceIDs.empty()) {
    // Only the products a unit goes back to: a product row is shared by every buyer of the
    // product, and a refund that leaves it as it is must not make them wait.
    std::set<std::int64_t> products;
    for (const Instance& inst :
         db::Find<Instance>(h, "WHERE id IN (" + placeholders(instanceIDs.size()) + ")", paramsOf(instanceIDs))) {
      if (auto product = productToRestock(h, inst)) products.insert(*product);
    }
    if (!products.empty()) {
      h.Query("SELECT id FROM products WHERE id IN (" + placeholders(products.size()) + ") ORDER BY id FOR UPDATE",
              paramsOf(products));
    }
  }
  std::set<std::int64_t> earners;
  if (!orderIDs.empty()) {
    // Found by a plain read, locked by id: the order ids are only a prefix of the unique key. A
    // settlement already closed (reversed, cancelled) is changed by nothing here, nor is its
    // earner's row on its account.
    for (const AgentSettlement& a : db::FindLockedByID<AgentSettlement>(
             h, "order_id IN (" + placeholders(orderIDs.size()) + ") AND status IN ('pending', 'frozen', 'settled')",
             paramsOf(orderIDs))) {
      earners.insert(a.UserID);
    }
  }
  if (!earners.empty()) {
    h.Query("SELECT id FROM user_agents WHERE user_id IN (" + placeholders(earners.size()) + ") ORDER BY id FOR UPDATE",
            paramsOf(earners));
  }
  earners.insert(customerID);
  h.Query("SELECT id FROM user_memberships WHERE user_id IN (" + placeholders(earners.size()) +
              ") ORDER BY user_id FOR UPDATE",
          paramsOf(earners));
}

std::vector<Order> relatedPaidOrdersAmong(const std::vector<Order>& candidates, const Order& order,
                                          const std::vector<Instance>& instances) {
  std::set<std::int64_t> wanted;
  for (const Instance& i : instances) wanted.insert(i.ID);
  std::vector<Order> related;
  for (const Order& o : candidates) {
    if (o.ID == order.ID || o.UserID != order.UserID || o.Status != "paid") continue;
    const std::vector<std::int64_t> ids = instanceIDsFromOrderItems(o.ItemsSnapshot);
    if (std::any_of(ids.begin(), ids.end(), [&](std::int64_t id) { return wanted.count(id) > 0; })) {
      related.push_back(o);
    }
  }
  return related;
}

std::vector<Order> relatedPaidOrdersForInstances(const Service& s, const Order& order,
                                                 const std::vector<Instance>& instances, bool lock) {
  // A refund finds them by a plain read and locks them by id (see lockCustomerOrders), still paid
  // once locked; a preview only reads.
  const std::vector<Order> candidates =
      lock ? db::FindLockedByID<Order>(s.db, "user_id = ? AND id <> ? AND status = 'paid'", {order.UserID, order.ID})
           : db::Find<Order>(s.db, "WHERE user_id = ? AND id <> ? AND status = 'paid' ORDER BY id",
                             {order.UserID, order.ID});
  return relatedPaidOrdersAmong(candidates, order, instances);
}

}  // namespace orv::commerce
