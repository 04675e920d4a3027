/*
 * Builds the JSON views of service orders from the order rows, their instances, refunds, point
 * rewards and upstream action logs. serviceOrderSources gathers the rows, and newServiceOrderMaps
 * reads what the whole page shares once, weighs a refund policy per order and hands everything to
 * serviceOrderMapFrom. For a paid server purchase, the preview of the whole unsubscription run
 * replaces the order's own policy when it could be computed. Several of the reads may fail without
 * failing the list, and the view then goes on with empty data. customerServiceOrderView afterwards
 * replaces upstream error texts in a finished view.
 */
#include "domain/commerce/orders/service_orders.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <utility>

#include "db/record.h"
#include "domain/commerce/core/customer_view.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/settings_readers.h"
#include "domain/commerce/core/point_reward.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/json_fields.h"
#include "domain/commerce/orders/id_lists.h"
#include "domain/commerce/orders/order_instances.h"
#include "domain/commerce/orders/refund_policy.h"
#include "domain/commerce/orders/refunds.h"
#include "domain/commerce/orders/settlement_release.h"
#include "domain/commerce/upstream/action_labels.h"
#include "domain/commerce/upstream/action_log.h"

namespace orv::commerce {

namespace {

std::vector<std::int64_t> orderIDsOf(const std::vector<Order>& orders) {
  std::vector<std::int64_t> ids;
  ids.reserve(orders.size());
  for (const Order& o : orders) ids.push_back(o.ID);
  return ids;
}

// Linear search, used on the short id lists that an order's snapshot names.
template <class T>
bool contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// A snapshot that does not parse to an array becomes an empty array, so callers can loop over it
// and the view's items_snapshot keeps one shape.
Json snapshotList(const Order& order) {
  Json items = jsonAnyValue(order.ItemsSnapshot);
  return items.is_array() ? items : Json::array();
}

// Lower ranks win in serviceOrderType. An unknown word ranks 4, behind server_purchase, so it
// names the order only when no known type is present. This is separate from the view's
// dependency_rank, which comes from orderDependencyRank.
int orderTypeRank(const std::string& type) {
  if (type == "package_upgrade") return 0;
  if (type == "disk_resize") return 1;
  if (type == "disk_addon") return 2;
  if (type == "server_purchase") return 3;
  return 4;
}

Json instanceEntry(const Instance& i) {
  Json j = Json::object();
  j["id"] = i.ID;
  j["status"] = i.Status;
  j["main_ip"] = optionalJSON(i.MainIP);
  j["hostname"] = optionalJSON(i.Hostname);
  j["expires_at"] = optionalTimeJSON(i.ExpiresAt);
  j["alias"] = optionalJSON(i.Alias);
  j["cycle"] = i.Cycle;
  j["unit_price"] = i.UnitPrice;
  j["created_at"] = db::FormatRFC3339(i.CreatedAt);
  j["terminated_at"] = optionalTimeJSON(i.TerminatedAt);
  j["cpu"] = optionalJSON(i.CPU);
  j["memory"] = optionalJSON(i.Memory);
  j["system_disk_size"] = optionalJSON(i.SystemDiskSize);
  j["data_disk_size"] = optionalJSON(i.DataDiskSize);
  j["in_bw"] = optionalJSON(i.InBW);
  j["out_bw"] = optionalJSON(i.OutBW);
  j["ip_num"] = optionalJSON(i.IPNum);
  j["os_image"] = optionalJSON(i.OSImage);
  return j;
}

// An instance without a hostname, or with an empty one, is named by its id: instance 30 becomes
// "实例 #30".
std::string instanceDisplayName(const Instance& i) {
  if (i.Hostname && !i.Hostname->empty()) return *i.Hostname;
  return "实例 #" + std::to_string(i.ID);
}

// Any status other than the three listed falls back to the "created" title; the raw status still
// appears in the event's message.
std::string instanceEventTitle(const std::string& status) {
  if (status == "active") return "实例已开通";
  if (status == "provision_failed") return "实例开通失败";
  if (status == "terminated") return "实例已释放";
  return "实例已创建";
}

// "￥123.45" from 12345 cents, exact in integers.
std::string yuanText(std::int64_t cents) {
  const bool negative = cents < 0;
  // Negating in unsigned arithmetic also covers the smallest int64, whose positive value does not
  // fit in a signed one. For -1205 this gives 1205, and the division and remainder by 100 then
  // print "-12.05".
  const unsigned long long abs =
      negative ? 0ULL - static_cast<unsigned long long>(cents) : static_cast<unsigned long long>(cents);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%llu.%02llu", negative ? "-" : "", abs / 100, abs % 100);
  return buf;
}

// Pairs the finished JSON with its sort time, so the timeline is ordered by the time value and not
// by its formatted text.
struct timelineEvent {
  db::Time at;
  Json body;
};

// The one text goes out under both message and description, so code that later rewrites one must
// rewrite the other, as customerServiceOrderView does. createdAt and at differ only for upstream
// actions that have a completion time.
Json event(std::string key, std::string type, std::string kind, std::string title, const std::string& message,
           const std::string& status, db::Time createdAt, db::Time at, std::int64_t refID) {
  Json j = Json::object();
  j["key"] = std::move(key);
  j["type"] = std::move(type);
  j["kind"] = std::move(kind);
  j["title"] = std::move(title);
  j["message"] = message;
  j["description"] = message;
  j["status"] = status;
  j["created_at"] = db::FormatRFC3339(createdAt);
  j["at"] = db::FormatRFC3339(at);
  j["ref_id"] = refID;
  return j;
}

// Starts from the policy's own JSON and adds the order's claimed points and the owner's quota. The
// quota is for display here: whether it still allows a full refund was already weighed into the
// policy by the caller.
Json refundPolicyView(const Order& order, const RefundPolicyResponse& policy, const FullRefundQuota& quota) {
  Json j = policy;
  j["points_claimed"] = order.PointsClaimed;
  j["full_refund_used"] = quota.used;
  j["full_refund_limit"] = quota.limit;
  return j;
}

// The owners' quotas, as the refund weighs them.
std::map<std::int64_t, FullRefundQuota> fullRefundQuotas(const Service& s, const std::vector<ServiceOrderSource>& sources) {
  // The set reduces the page to distinct owners, so ten orders of one customer ask for one quota.
  std::set<std::int64_t> owners;
  for (const ServiceOrderSource& src : sources) owners.insert(src.order.UserID);
  return fullRefundQuotasOf(s, std::vector<std::int64_t>(owners.begin(), owners.end()));
}

// The instances the policy weighs: those not given back on their own already.
std::vector<Instance> openInstancesOf(const std::vector<Instance>& instances, const priorRefunds& prior) {
  std::vector<Instance> out;
  for (const Instance& i : instances) {
    if (std::find(prior.InstanceIDs.begin(), prior.InstanceIDs.end(), i.ID) == prior.InstanceIDs.end()) {
      out.push_back(i);
    }
  }
  return out;
}

// Pure assembly: the policy, quota, actions and rewards must already be those of this order. The
// instances and content arrays run in parallel, one entry per instance in the source.
Json serviceOrderMapFrom(const ServiceOrderSource& src, const RefundPolicyResponse& policy, const FullRefundQuota& quota,
                         const std::vector<UpstreamActionLog>& actions, const std::vector<PointReward>& rewards) {
  const Order& o = src.order;
  Json instances = Json::array(), content = Json::array(), rewardEntries = Json::array(),
       actionEntries = Json::array(), instanceIDs = Json::array();
  for (const Instance& i : src.instances) {
    instances.push_back(instanceEntry(i));
    content.push_back(instanceDisplayName(i));
  }
  for (const PointReward& r : rewards) rewardEntries.push_back(newPointRewardResponse(r));
  for (const UpstreamActionLog& a : actions) actionEntries.push_back(newServiceOrderActionEntry(a));
  // These ids come from the snapshot and not from the loaded rows, so an instance left out by the
  // visibility scope still has its id here while it is absent from instances.
  for (std::int64_t id : instanceIDsFromOrderItems(o.ItemsSnapshot)) instanceIDs.push_back(id);

  Json j = Json::object();
  j["id"] = o.ID;
  j["out_order_no"] = o.OutOrderNo;
  j["status"] = o.Status;
  j["total_amount"] = o.TotalAmount;
  j["discount_amount"] = o.DiscountAmount;
  j["paid_amount"] = orderPaidAmount(o);
  j["created_at"] = db::FormatRFC3339(o.CreatedAt);
  j["remark"] = optionalJSON(o.Remark);
  j["items_snapshot"] = snapshotList(o);
  j["order_type"] = serviceOrderType(o);
  j["dependency_rank"] = orderDependencyRank(o);
  j["instance_ids"] = std::move(instanceIDs);
  j["content"] = std::move(content);
  j["instances"] = std::move(instances);
  j["point_rewards"] = std::move(rewardEntries);
  j["upstream_actions"] = std::move(actionEntries);
  j["timeline"] = serviceOrderTimeline(o, src.instances, src.latest, actions, rewards);
  j["points_claimed"] = o.PointsClaimed;
  j["refund_policy"] = refundPolicyView(o, policy, quota);
  j["refund"] = src.latest ? newRefundResponse(*src.latest) : Json(nullptr);
  return j;
}

// What unsubscribing each paid server purchase of the page pays now: the run UnsubscribeOrder makes
// (the customer's other paid orders that changed its servers, in dependency order, then the
// purchase), each weighed by refundRunStepPolicy as that refund weighs it, as one policy. The
// owners' paid orders, their instances, latest and earlier refunds and compensations are read once
// for the whole page.
std::map<std::int64_t, RefundPolicyResponse> unsubscriptionPreviews(
    const Service& s, const std::vector<ServiceOrderSource>& sources, std::int64_t fullRefundDays,
    const std::map<std::int64_t, FullRefundQuota>& quotas, db::Time now) {
  std::map<std::int64_t, RefundPolicyResponse> out;
  std::set<std::int64_t> owners;
  for (const ServiceOrderSource& src : sources) {
    // Only owners of paid purchases matter, since no other order gets a run. A page without one
    // returns below before any query is built.
    if (src.order.Status == "paid" && isServerPurchaseOrder(src.order)) owners.insert(src.order.UserID);
  }
  if (owners.empty()) return out;
  // Reads the owners' paid orders beyond those on the page, because an upgrade or disk order that
  // belongs to a purchase's run may not be among the sources passed in.
  const std::vector<Order> paid = db::Find<Order>(
      s.db, "WHERE user_id IN (" + inPlaceholders(owners.size()) + ") AND status = 'paid' ORDER BY id", idParams(owners));
  std::map<std::int64_t, std::vector<Instance>> instances = serviceOrderInstances(s, paid, true);
  const std::vector<std::int64_t> ids = orderIDsOf(paid);
  const std::map<std::int64_t, OrderRefund> latest = latestRefunds(s, ids);
  const std::map<std::int64_t, priorRefunds> prior = priorRefundsOf(s, ids);
  const std::map<std::int64_t, std::int64_t> compensated = compensatedAmounts(s, ids);
  // Turns one order into a step using the maps read above. An order missing from them counts as
  // having no latest refund, no earlier refunds and 0 compensated.
  const auto stepOf = [&](const Order& o) {
    const auto l = latest.find(o.ID);
    const auto p = prior.find(o.ID);
    const auto c = compensated.find(o.ID);
    return refundRunStepFrom(o, instances[o.ID], false,
                             l == latest.end() ? std::nullopt : std::optional<OrderRefund>(l->second),
                             p == prior.end() ? priorRefunds{} : p->second, c == compensated.end() ? 0 : c->second);
  };
  for (const ServiceOrderSource& src : sources) {
    if (src.order.Status != "paid" || !isServerPurchaseOrder(src.order)) continue;
    // The run is valued from the fresh read, not from the source's copy. An order that was no
    // longer paid at that read is not found and gets no preview.
    const auto self = std::find_if(paid.begin(), paid.end(), [&](const Order& o) { return o.ID == src.order.ID; });
    if (self == paid.end()) continue;
    const auto quota = quotas.find(self->UserID);
    try {
      std::vector<RefundRunStep> steps;
      // The related orders come first in dependency order and the purchase itself is appended
      // last; the steps are valued in that sequence, so it must match the order in which the
      // unsubscription gives them back.
      for (const Order& dep : sortOrdersByDependency(relatedPaidOrdersAmong(paid, *self, instances[self->ID]))) {
        steps.push_back(stepOf(dep));
      }
      steps.push_back(stepOf(*self));
      // A missing quota counts as one that still has room. The right side is evaluated before the
      // map entry is made, so a run that throws leaves no entry and the order keeps the policy
      // weighed for it alone.
      out[self->ID] = combinedRunPolicy(
          refundRunPolicies(steps, now, fullRefundDays, quota == quotas.end() || quota->second.left()));
    } catch (const HTTPError&) {
      // A run that cannot be valued is shown as its order alone, with that order's refusal; the
      // other purchases of the page keep their whole runs.
    }
  }
  return out;
}

}  // namespace

// Finds the instances of many orders with one query, then deals the rows out in memory. An
// instance belongs to an order when it was created by it or when the order's snapshot names it, so
// a server can appear under its purchase and again under a later upgrade.
std::map<std::int64_t, std::vector<Instance>> serviceOrderInstances(const Service& s, const std::vector<Order>& orders,
                                                                    bool ownerVisibleOnly) {
  std::map<std::int64_t, std::vector<Instance>> out;
  if (orders.empty()) return out;
  std::set<std::int64_t> owners, named;
  std::map<std::int64_t, std::vector<std::int64_t>> namedBy;
  for (const Order& o : orders) {
    // Creates the entry even when no instance is found, so every order passed in has a key in the
    // result.
    out[o.ID];
    owners.insert(o.UserID);
    namedBy[o.ID] = instanceIDsFromOrderItems(o.ItemsSnapshot);
    named.insert(namedBy[o.ID].begin(), namedBy[o.ID].end());
  }
  const std::vector<std::int64_t> orderIDs = orderIDsOf(orders);
  std::string sql = "WHERE user_id IN (" + inPlaceholders(owners.size()) + ") AND (order_id IN (" +
                    inPlaceholders(orderIDs.size()) + ")";
  // Parameters must be appended in the order of the placeholders in the SQL: owners, order ids,
  // named ids, then those of the visibility scope.
  db::Params params = idParams(owners);
  for (std::int64_t id : orderIDs) params.emplace_back(id);
  // With no named ids the branch is left out, as an empty IN list is not valid standard SQL.
  if (!named.empty()) {
    sql += " OR id IN (" + inPlaceholders(named.size()) + ")";
    for (std::int64_t id : named) params.emplace_back(id);
  }
  // Closes the group around the OR, so that the owner condition before it and the visibility
  // condition after it apply to both branches.
  sql += ")";
  if (ownerVisibleOnly) {
    const QueryScope scope = publicVisibleInstanceScope();
    sql += " AND " + scope.sql;
    params.insert(params.end(), scope.params.begin(), scope.params.end());
  }
  sql += " ORDER BY id";
  const std::vector<Instance> rows = db::Find<Instance>(s.db, sql, params);
  for (const Order& o : orders) {
    const std::vector<std::int64_t>& ids = namedBy[o.ID];
    for (const Instance& i : rows) {
      // The query mixes the ids of all owners, so ownership is checked again per order. If an
      // order of user 1 names instance 30 but that instance belongs to user 2, whose order is on
      // the same page, the row is returned by the query and rejected here.
      if (i.UserID == o.UserID && (i.OrderID == o.ID || contains(ids, i.ID))) out[o.ID].push_back(i);
    }
  }
  return out;
}

// Rows arrive by ascending id and each overwrites the one before, so the highest id stays: refunds
// 4 and 9 of one order leave 9. Orders without a refund have no key.
std::map<std::int64_t, OrderRefund> latestRefunds(const Service& s, const std::vector<std::int64_t>& orderIDs) {
  std::map<std::int64_t, OrderRefund> out;
  if (orderIDs.empty()) return out;
  for (OrderRefund& r : db::Find<OrderRefund>(s.db, "WHERE order_id IN (" + inPlaceholders(orderIDs.size()) +
                                                        ") ORDER BY id",
                                              idParams(orderIDs))) {
    const std::int64_t orderID = r.OrderID;
    out.insert_or_assign(orderID, std::move(r));
  }
  return out;
}

// Joins orders with their instances and latest refund and keeps the order of the input, which
// decides the order of the list shown.
std::vector<ServiceOrderSource> serviceOrderSources(const Service& s, std::vector<Order> orders,
                                                    bool ownerVisibleOnly) {
  std::map<std::int64_t, std::vector<Instance>> instances = serviceOrderInstances(s, orders, ownerVisibleOnly);
  std::map<std::int64_t, OrderRefund> refunds = latestRefunds(s, orderIDsOf(orders));
  std::vector<ServiceOrderSource> out;
  out.reserve(orders.size());
  for (Order& o : orders) {
    ServiceOrderSource src;
    src.instances = std::move(instances[o.ID]);
    if (auto it = refunds.find(o.ID); it != refunds.end()) src.latest = it->second;
    // The order is moved last because the lookups above still read its id.
    src.order = std::move(o);
    out.push_back(std::move(src));
  }
  return out;
}

// Names the whole order by its lowest-ranked entry. Entries of server_purchase (3) and disk_resize
// (1) give "disk_resize". An object without a usable type counts as server_purchase, and so does a
// snapshot with no objects at all.
std::string serviceOrderType(const Order& order) {
  std::string best;
  // One above the rank of an unknown word, so that even an unknown type is taken when it is the
  // first entry seen.
  int bestRank = 5;
  for (const Json& entry : snapshotList(order)) {
    if (!entry.is_object()) continue;
    std::string type = "server_purchase";
    if (auto it = entry.find("type"); it != entry.end() && !it->is_null()) {
      std::string word(TrimSpace(textForm(*it)));
      if (!word.empty()) type = std::move(word);
    }
    // The strict comparison keeps the first of several types with equal rank, which decides
    // between two unknown words.
    if (const int rank = orderTypeRank(type); rank < bestRank) {
      bestRank = rank;
      best = std::move(type);
    }
  }
  return best.empty() ? "server_purchase" : best;
}

// Rewards grouped by order, oldest id first. They only decorate the view, so a failed read gives
// an empty map instead of an error.
std::map<std::int64_t, std::vector<PointReward>> serviceOrderPointRewards(const Service& s,
                                                                          const std::vector<std::int64_t>& orderIDs) {
  std::map<std::int64_t, std::vector<PointReward>> out;
  if (orderIDs.empty()) return out;
  try {
    for (PointReward& r : db::Find<PointReward>(
             s.db, "WHERE order_id IN (" + inPlaceholders(orderIDs.size()) + ") ORDER BY id", idParams(orderIDs))) {
      // The id is copied out first because the row is moved into the list that the id selects.
      const std::int64_t orderID = r.OrderID;
      out[orderID].push_back(std::move(r));
    }
  } catch (const std::exception&) {
    out.clear();  // the views go without rewards
  }
  return out;
}

// Loads the action rows of a whole page at once, linked by order, by instance or by latest refund,
// newest id first. The result is not grouped; upstreamActionsOfOrder picks each order's rows from
// it.
std::vector<UpstreamActionLog> serviceOrderUpstreamActions(const Service& s,
                                                           const std::vector<ServiceOrderSource>& sources) {
  std::set<std::int64_t> orderIDs, instanceIDs, refundIDs;
  for (const ServiceOrderSource& src : sources) {
    orderIDs.insert(src.order.ID);
    for (const Instance& i : src.instances) instanceIDs.insert(i.ID);
    if (src.latest) refundIDs.insert(src.latest->ID);
  }
  if (orderIDs.empty()) return {};
  std::string sql = "WHERE order_id IN (" + inPlaceholders(orderIDs.size()) + ")";
  db::Params params = idParams(orderIDs);
  // Extends the text and the parameters together so they stay aligned. An empty id set adds
  // nothing; the order branch before it is present in any case, so a leading OR is correct.
  const auto orIn = [&](const char* column, const std::set<std::int64_t>& ids) {
    if (ids.empty()) return;
    sql += std::string(" OR ") + column + " IN (" + inPlaceholders(ids.size()) + ")";
    for (std::int64_t id : ids) params.emplace_back(id);
  };
  orIn("instance_id", instanceIDs);
  orIn("order_refund_id", refundIDs);
  try {
    return db::Find<UpstreamActionLog>(s.db, sql + " ORDER BY id DESC", params);
  } catch (const std::exception&) {
    return {};  // the views go without actions
  }
}

// Applies the same three links as the query, per order. One row may go to several orders, such as
// a purchase and an upgrade sharing an instance, but at most once to each even when several links
// match.
std::vector<UpstreamActionLog> upstreamActionsOfOrder(const std::vector<UpstreamActionLog>& rows,
                                                      const ServiceOrderSource& src) {
  std::vector<UpstreamActionLog> out;
  for (const UpstreamActionLog& a : rows) {
    const bool byOrder = a.OrderID && *a.OrderID == src.order.ID;
    const bool byInstance = a.InstanceID && std::any_of(src.instances.begin(), src.instances.end(),
                                                        [&](const Instance& i) { return i.ID == *a.InstanceID; });
    const bool byRefund = a.OrderRefundID && src.latest && *a.OrderRefundID == src.latest->ID;
    if (byOrder || byInstance || byRefund) out.push_back(a);
  }
  return out;
}

Json newServiceOrderActionEntry(const UpstreamActionLog& row) {
  Json j = newUpstreamActionLogResponse(row);
  j["status_label"] = upstreamActionStatusLabel(row.Status);
  j["action_type_label"] = upstreamActionTypeLabel(row.ActionType);
  return j;
}

// Merges one event for the order, one per instance, action and reward, and one for the latest
// refund if there is one. Order and instance events show the present status, not a history of
// changes.
Json serviceOrderTimeline(const Order& order, const std::vector<Instance>& instances,
                          const std::optional<OrderRefund>& latest, const std::vector<UpstreamActionLog>& actions,
                          const std::vector<PointReward>& rewards) {
  std::vector<timelineEvent> events;
  events.push_back({order.CreatedAt, event("order:" + std::to_string(order.ID) + ":created", "order_created", "order",
                                           "订单已创建", "订单 " + order.OutOrderNo + " 已创建", order.Status,
                                           order.CreatedAt, order.CreatedAt, order.ID)});
  for (const Instance& i : instances) {
    // The update time is part of the event key, so an instance whose row changes gets a new key,
    // while the other events are keyed by id alone.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(i.UpdatedAt.time_since_epoch()).count();
    Json e = event("instance:" + std::to_string(i.ID) + ":" + std::to_string(nanos), "instance", "instance",
                   instanceEventTitle(i.Status), "实例 #" + std::to_string(i.ID) + " 当前状态：" + i.Status, i.Status,
                   i.UpdatedAt, i.UpdatedAt, i.ID);
    e["instance_id"] = i.ID;
    events.push_back({i.UpdatedAt, std::move(e)});
  }
  for (const UpstreamActionLog& a : actions) {
    const std::string statusLabel = upstreamActionStatusLabel(a.Status);
    // The first non-empty text wins: remark, then error, then status label.
    // customerServiceOrderView relies on this when it compares the message with the trimmed error.
    std::string message = firstNonEmpty({TrimSpace(a.Remark.value_or("")), TrimSpace(a.ErrorMessage.value_or("")),
                                         TrimSpace(statusLabel)});
    Json e = event("upstream_action:" + std::to_string(a.ID), "upstream_action", "resource",
                   upstreamActionTypeLabel(a.ActionType), message, a.Status, a.CreatedAt,
                   a.CompletedAt.value_or(a.CreatedAt), a.ID);
    e["action_id"] = a.ID;
    e["action_type"] = a.ActionType;
    e["instance_id"] = optionalJSON(a.InstanceID);
    e["refund_id"] = optionalJSON(a.OrderRefundID);
    e["completed_at"] = optionalTimeJSON(a.CompletedAt);
    e["status_label"] = statusLabel;
    e["request_path"] = optionalJSON(a.RequestPath);
    e["error_message"] = optionalJSON(a.ErrorMessage);
    // Placed by creation time, although the body's at field carries the completion time when there
    // is one.
    events.push_back({a.CreatedAt, std::move(e)});
  }
  for (const PointReward& r : rewards) {
    Json e = event("point_reward:" + std::to_string(r.ID), "point_reward", "points", "积分奖励",
                   "奖励积分：" + std::to_string(r.Points), r.Status, r.CreatedAt, r.CreatedAt, r.ID);
    e["instance_id"] = optionalJSON(r.InstanceID);
    e["reward_id"] = r.ID;
    events.push_back({r.CreatedAt, std::move(e)});
  }
  if (latest) {
    Json e = event("refund:" + std::to_string(latest->ID), "refund", "refund", "退订记录",
                   "退款金额：￥" + yuanText(latest->RefundAmount), latest->Status, latest->CreatedAt,
                   latest->CreatedAt, latest->ID);
    e["refund_id"] = latest->ID;
    events.push_back({latest->CreatedAt, std::move(e)});
  }
  // Newest first. The sort is stable, so events with the same time keep the order in which they
  // were added: order, instances, actions, rewards, refund.
  std::stable_sort(events.begin(), events.end(),
                   [](const timelineEvent& a, const timelineEvent& b) { return a.at > b.at; });
  Json out = Json::array();
  for (timelineEvent& e : events) out.push_back(std::move(e.body));
  return out;
}

// Returns one view per source, in the same order. The shared reads come first and the loop then
// works from their maps; each order's own policy is computed first, then replaced by its run
// preview if there is one, then refused if the order is not a purchase.
std::vector<Json> newServiceOrderMaps(const Service& s, const std::vector<ServiceOrderSource>& sources) {
  std::vector<Json> out;
  if (sources.empty()) return out;
  std::vector<std::int64_t> orderIDs;
  for (const ServiceOrderSource& src : sources) orderIDs.push_back(src.order.ID);
  const std::int64_t fullRefundDays = settlementFreezeDays(s);
  std::map<std::int64_t, std::int64_t> compensated;
  try {
    compensated = compensatedAmounts(s, orderIDs);
  } catch (const std::exception&) {
    // Shown without the compensation; the refund itself reads it again under lock.
  }
  std::map<std::int64_t, priorRefunds> prior;
  std::map<std::int64_t, FullRefundQuota> quotas;
  try {
    // The order of these two reads matters on failure: if the quotas fail, the earlier refunds
    // already read are kept, and if the refunds fail, the quotas stay empty as well.
    prior = priorRefundsOf(s, orderIDs);
    quotas = fullRefundQuotas(s, sources);
  } catch (const std::exception&) {
    // Shown without them; the refund itself reads the refunds again under lock.
  }
  std::map<std::int64_t, std::vector<PointReward>> rewards = serviceOrderPointRewards(s, orderIDs);
  const std::vector<UpstreamActionLog> actions = serviceOrderUpstreamActions(s, sources);
  const db::Time now = db::Now();
  // Without the quotas read, the window is shown as it stands; the refund weighs the quota.
  const bool quotaRead = !quotas.empty();
  out.reserve(sources.size());
  std::map<std::int64_t, RefundPolicyResponse> unsubscriptions;
  try {
    // The assignment happens only when the call returns, so an exception leaves the map empty and
    // the loop keeps the policies of the single orders.
    unsubscriptions = unsubscriptionPreviews(s, sources, fullRefundDays, quotas, now);
  } catch (const std::exception&) {
    // Shown as each order alone; the unsubscription weighs its whole run again under lock.
  }
  for (const ServiceOrderSource& src : sources) {
    const auto comp = compensated.find(src.order.ID);
    const priorRefunds& before = prior[src.order.ID];
    const std::vector<Instance> open = openInstancesOf(src.instances, before);
    // Looking up a missing owner adds a default quota to the map, which is why quotaRead is taken
    // before this loop starts.
    const FullRefundQuota& quota = quotas[src.order.UserID];
    RefundPolicyResponse policy;
    try {
      // Weighs this order by itself, on the instances still open. An order with no entry among the
      // compensations counts as 0 compensated.
      policy = refundPolicyFrom(src.order, open, src.latest, now, fullRefundDays,
                                comp == compensated.end() ? 0 : comp->second, std::nullopt, nullptr, &before,
                                !quotaRead || quota.left());
    } catch (const HTTPError& refused) {
      // An order whose time cannot be valued (a server under a cycle word the shop cannot count)
      // is shown with the refusal its refund would answer; the rest of the list is shown as usual.
      policy = RefundPolicyResponse{};
      policy.PaidAmount = orderPaidAmount(src.order);
      policy.Reason = refused.Detail.get<std::string>();
      policy.FullRefundDays = fullRefundDays;
      policy.LatestRefund = src.latest;
    }
    // The run's policy replaces the single one even where that was a refusal, as the
    // unsubscription acts on the run as a whole.
    if (auto run = unsubscriptions.find(src.order.ID); run != unsubscriptions.end()) policy = run->second;
    // An upgrade or disk order is given up only with the purchase of its server, as the
    // unsubscription answers.
    if (policy.ActionAllowed && !isServerPurchaseOrder(src.order)) {
      // Only a policy that would allow the action is rewritten, so an order already refused for
      // another reason keeps that reason. The amount is cleared too, so that no payout is shown
      // beside the refusal.
      policy.ActionAllowed = false;
      policy.RefundType = "unavailable";
      policy.RefundAmount = 0;
      policy.Reason = kRefundNeedsPurchase;
    }
    out.push_back(serviceOrderMapFrom(src, policy, quota, upstreamActionsOfOrder(actions, src),
                                      rewards[src.order.ID]));
  }
  return out;
}

// A list of one source gives exactly one view, so front() has an element to return. It does the
// same reads as a page, so use newServiceOrderMaps for several orders.
Json newServiceOrderMap(const Service& s, const Order& order, const std::vector<Instance>& instances,
                        const std::optional<OrderRefund>& latest) {
  return newServiceOrderMaps(s, {ServiceOrderSource{order, instances, latest}}).front();
}

// Works on a copy and leaves the given view unchanged. Both places that carry upstream actions are
// handled, the action list and the timeline, since the same error text can stand in either.
Json customerServiceOrderView(const Json& view) {
  if (!view.is_object()) return view;
  Json out = view;
  if (auto actions = out.find("upstream_actions"); actions != out.end() && actions->is_array()) {
    for (Json& entry : *actions) entry = customerActionLogView(entry);
  }
  if (auto timeline = out.find("timeline"); timeline != out.end() && timeline->is_array()) {
    for (Json& event : *timeline) {
      if (!event.is_object() || event.value("type", Json()) != "upstream_action") continue;
      auto error = event.find("error_message");
      if (error == event.end() || !error->is_string()) continue;
      const std::string text(TrimSpace(error->get<std::string>()));
      if (text.empty()) continue;
      // An open row waits for its outcome: shown by its status label, not as a failure.
      const bool open = actionRowStillOpen(event);
      // The event's text is the row's error when the row has no remark.
      if (event.value("message", Json()) == text) {
        // The message equals the error only when the row had no remark. With no remark and the
        // error "timeout", both texts become the status label for an open row and the general
        // failure text otherwise; a message taken from a remark stays.
        const Json shown = open ? event.value("status_label", Json("")) : Json(kCustomerActionFailure);
        event["message"] = shown;
        event["description"] = shown;
      }
      *error = open ? Json(nullptr) : Json(kCustomerActionFailure);
    }
  }
  return out;
}

// One user's orders, newest id first, with instances limited to the publicly visible scope.
// requireDB runs before the handle is used for the query.
std::vector<Json> ListServiceOrders(const Service& s, std::int64_t userID) {
  s.requireDB();
  return newServiceOrderMaps(
      s, serviceOrderSources(s, db::Find<Order>(s.db, "WHERE user_id = ? ORDER BY id DESC", {userID}), true));
}

}  // namespace orv::commerce
