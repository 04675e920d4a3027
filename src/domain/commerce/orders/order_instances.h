#pragma once
// The servers an order stands for and the customer's other paid orders that changed them.
// A purchase names its servers by `instances.order_id`; an upgrade or disk order names the server
// it changed by `instance_id` in its item snapshot. Undoing a purchase undoes those orders first,
// in dependency order (upgrades, resizes, disk add-ons, then the orders that bought time, newest
// first).
//
//   std::vector<Instance> mine = orderInstancesForOrder(txs, order, true);   // FOR UPDATE
//   std::vector<Order> deps = sortOrdersByDependency(relatedPaidOrdersForInstances(txs, order, mine));

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/json_raw.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// 0 package_upgrade, 1 disk_resize, 2 disk_addon, 3 server_purchase (also a missing or blank
// type), 4 any other; the smallest over the snapshot's object entries, 5 when there is none.
int orderDependencyRank(const Order& order);
// At least one object entry of the snapshot is a server purchase.
bool isServerPurchaseOrder(const Order& order);
// The positive `instance_id`s of the snapshot's object entries, once each, in order of appearance.
std::vector<std::int64_t> instanceIDsFromOrderItems(const db::JSONRaw& itemsSnapshot);
// The snapshot's entries (an empty list when it is empty or not a list); an entry's item type
// ("server_purchase" when missing or blank) and the instance it names, if any.
Json orderItemList(const Order& order);
std::string orderItemType(const Json& entry);
std::optional<std::int64_t> orderItemInstanceID(const Json& entry);
// A stable copy: lower rank first; upgrades and disks (ranks 0-2) by ascending id, the orders
// that bought time (purchases, renewals: rank 3 and above) by descending id, so that refunded
// in this order each gives back the latest of the time still left, the time the newest bought.
std::vector<Order> sortOrdersByDependency(std::vector<Order> orders);

// The owner-visible instances bought by the order or named by its snapshot, ascending id;
// locked FOR UPDATE when `lock`.
std::vector<Instance> orderInstancesForOrder(const Service& s, const Order& order, bool lock);
// orderInstancesForOrder of the user's order, unlocked; RecordNotFoundError when missing.
std::vector<Instance> orderInstances(const Service& s, std::int64_t userID, std::int64_t orderID);
// The customer's paid orders and `orderID`, locked in ascending id: a refund takes its orders
// before any of their instances. The caller holds the customer's users row.
void lockCustomerOrders(const db::Handle& h, std::int64_t userID, std::int64_t orderID);

// What a refund or compensation of `orderIDs` goes on to lock, taken now in the global lock order
// (the caller holds the customer's users row, the orders and the instances): the products the
// instances' release gives a unit back to (tracked stock, productToRestock; ascending id), the
// orders' open settlements (pending, frozen, settled), their earners' user_agents rows (ascending
// id), then the user_memberships rows of the customer and those earners (ascending user id). The
// reversals that follow meet these rows already held, whatever order they touch them in; rows
// they leave unchanged (a product whose stock is not tracked, a closed settlement's earner) are
// not locked, so other customers' refunds do not wait on them.
void lockRefundRows(const Service& s, std::int64_t customerID, const std::vector<std::int64_t>& orderIDs,
                    const std::vector<std::int64_t>& instanceIDs);

// The customer's other paid orders naming one of the instances, ascending id; every candidate
// locked by id when `lock` (a refund), read plainly otherwise (a preview).
std::vector<Order> relatedPaidOrdersForInstances(const Service& s, const Order& order,
                                                 const std::vector<Instance>& instances, bool lock = true);
// The same chosen from candidate orders already read (pure).
std::vector<Order> relatedPaidOrdersAmong(const std::vector<Order>& candidates, const Order& order,
                                          const std::vector<Instance>& instances);

}  // namespace orv::commerce
