#pragma once
// Service-order views: an order with the instances it bought or changed, its point rewards, the
// upstream actions carried out for it, one newest-first timeline of all these, the refund policy
// that applies now and its latest refund. Read only, built afresh on every call.
//
// A page of views costs a fixed number of statements whatever its length: instances, latest
// refunds, compensated amounts, point rewards and upstream actions are each read once for all
// orders of the page (`IN` lists) and handed out per order in memory.
//
//   std::vector<Json> views = ListServiceOrders(s, userID);
//   std::vector<ServiceOrderSource> src = serviceOrderSources(s, orders, false);  // every status
//   std::vector<Json> page = newServiceOrderMaps(s, src);

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/value.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// One order with the instances its view shows and its latest refund.
struct ServiceOrderSource {
  Order order;
  std::vector<Instance> instances;
  std::optional<OrderRefund> latest;
};

// The instances of each order (keyed by order id; every order present): its owner's rows whose
// order_id is the order or whose id its snapshot names, ascending id; without the statuses hidden
// from owners when `ownerVisibleOnly`. One query.
std::map<std::int64_t, std::vector<Instance>> serviceOrderInstances(const Service& s, const std::vector<Order>& orders,
                                                                    bool ownerVisibleOnly);
// The newest refund row of each order that has one. One query.
std::map<std::int64_t, OrderRefund> latestRefunds(const Service& s, const std::vector<std::int64_t>& orderIDs);
// The orders with their instances and latest refunds (two queries); errors propagate.
std::vector<ServiceOrderSource> serviceOrderSources(const Service& s, std::vector<Order> orders,
                                                    bool ownerVisibleOnly);

// The snapshot's item type of smallest rank (package_upgrade, disk_resize, disk_addon,
// server_purchase, any other word; the earliest of equal rank); "server_purchase" without items.
std::string serviceOrderType(const Order& order);

// Point reward rows of the orders, ascending id, by order id. A failed read gives none.
std::map<std::int64_t, std::vector<PointReward>> serviceOrderPointRewards(const Service& s,
                                                                          const std::vector<std::int64_t>& orderIDs);
// Upstream action rows naming one of the orders, one of their instances or one of their latest
// refunds, newest first. A failed read gives none.
std::vector<UpstreamActionLog> serviceOrderUpstreamActions(const Service& s,
                                                           const std::vector<ServiceOrderSource>& sources);
// The rows of `rows` that belong to the view of `src` (same order kept).
std::vector<UpstreamActionLog> upstreamActionsOfOrder(const std::vector<UpstreamActionLog>& rows,
                                                      const ServiceOrderSource& src);
// One action entry: the row's view with status_label and action_type_label.
Json newServiceOrderActionEntry(const UpstreamActionLog& row);

// The events of the order, its instances, actions, rewards and latest refund, newest first (by
// creation time; equal times keep that build order). Pure.
Json serviceOrderTimeline(const Order& order, const std::vector<Instance>& instances,
                          const std::optional<OrderRefund>& latest, const std::vector<UpstreamActionLog>& actions,
                          const std::vector<PointReward>& rewards);

// The views of the sources, in their order, from one read per table for all of them.
std::vector<Json> newServiceOrderMaps(const Service& s, const std::vector<ServiceOrderSource>& sources);
// The view of one order. Never fails on its reward and action reads (their lists stay empty).
Json newServiceOrderMap(const Service& s, const Order& order, const std::vector<Instance>& instances,
                        const std::optional<OrderRefund>& latest);

// Every order of the customer as a view, newest first; instances hidden from owners left out.
// Administrator and customer routes share the views; the customer routes show them through
// customerServiceOrderView.
std::vector<Json> ListServiceOrders(const Service& s, std::int64_t userID);

// A view as its customer sees it: each upstream_actions entry through customerActionLogView
// (customer_view.h); an action's timeline event with its error_message, and its message when that
// is the same text, replaced by kCustomerActionFailure. Anything but an object is unchanged.
Json customerServiceOrderView(const Json& view);

}  // namespace orv::commerce
