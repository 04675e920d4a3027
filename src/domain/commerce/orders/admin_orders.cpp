/*
 * Lets administrators list, read and edit orders, and see the same rows as service orders with
 * owner, refund and upstream state. Reads collect conditions and parameters in a PreparedQuery,
 * load the orders and turn them into JSON. The one edit made here, AdminUpdateOrder, locks the
 * customer and then the order in one transaction, checks the status change against payments and
 * open upstream steps, settles what agents earned and only then writes. Unsubscribing is handed to
 * UnsubscribeOrder with the order's own customer. Conditions and parameters must be added in the
 * same order, because placeholders are positional.
 */
#include "domain/commerce/orders/admin_orders.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/core/balance_ledger.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/json_fields.h"
#include "domain/commerce/orders/id_lists.h"
#include "domain/commerce/orders/order_views.h"
#include "domain/commerce/orders/refund_policy.h"
#include "domain/commerce/orders/refunds.h"
#include "domain/commerce/orders/service_orders.h"
#include "domain/commerce/orders/settlement_release.h"
#include "domain/commerce/upstream/refund_resource.h"
#include "http/json_body.h"

namespace orv::commerce {

namespace {

// The statuses an administrator may set by hand. "cancelled" and "refunded" can be entered but not
// left again; AdminUpdateOrder enforces that.
constexpr std::array<std::string_view, 7> kOrderStatuses{"pending",   "pending_payment", "processing", "paid",
                                                         "completed", "cancelled",       "refunded"};

// Whether the order was paid for: money or points taken for it, or what payment brings (its
// instances, its agents' settlements). Such an order keeps its way out through the refund flows
// whatever status it was moved to by hand since.
bool orderWentThroughPayment(const db::Handle& h, const Order& order) {
  // One row from any of the four tables is enough. Balance entries are matched by the order number
  // in ref_no, the other tables by order id, hence the mixed parameter list. Only a negative delta
  // counts, so a credit under the same number does not make an order paid.
  return h
      .QueryRow("SELECT 1 FROM balance_logs WHERE user_id = ? AND ref_no = ? AND delta < 0 "
                "UNION ALL SELECT 1 FROM point_logs WHERE user_id = ? AND order_id = ? AND change_type = 'points_use' "
                "UNION ALL SELECT 1 FROM agent_settlements WHERE order_id = ? "
                "UNION ALL SELECT 1 FROM instances WHERE order_id = ? LIMIT 1",
                {order.UserID, order.OutOrderNo, order.UserID, order.ID, order.ID, order.ID})
      .has_value();
}

constexpr std::string_view kOrderStepUndecided = "订单的上游动作尚未有结果，请待其完成或在上游动作中处理后再修改状态";

// An upstream step of the order that is still open, or a paid change that failed and waits for an
// administrator's outcome (its money not yet moved).
bool orderHasUndecidedStep(const db::Handle& h, std::int64_t orderID) {
  // A failed upgrade with no effects_applied_at counts as undecided; once that time is set, it no
  // longer does. A failed action of a type outside the four listed never blocks.
  return h
      .QueryRow("SELECT 1 FROM upstream_action_logs WHERE order_id = ? AND (status IN ('queued', 'submitted', "
                "'running') OR (status = 'failed' AND effects_applied_at IS NULL AND action_type IN "
                "('instance_renew', 'upgrade', 'disk_create', 'disk_resize'))) LIMIT 1",
                {orderID})
      .has_value();
}

// Throws the 404 itself, so callers can use the result without a check. Takes no lock; the edit
// reads its row separately with FOR UPDATE.
Order findOrder(const Service& s, std::int64_t orderID) {
  auto order = db::FindByID<Order>(s.db, orderID);
  if (!order) throw HTTPError(404, std::string(kOrderNotFound));
  return std::move(*order);
}

// A missing key and null both mean "leave this field alone". An empty string is kept as a value,
// which is how a remark can be emptied.
std::optional<std::string> textOrNull(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw HTTPError(400, "请求参数不正确");
  return it->get<std::string>();
}

// Which refund resource statuses and action statuses put an order in a resource state.
struct resourceState {
  // The word is what the resource_status filter accepts; the two lists give the stored values that
  // satisfy it, since refunds and actions use different words.
  std::string_view word;
  std::vector<std::string> refundStatuses;
  std::vector<std::string> actionStatuses;
};
// Built once on first use. "none" has no entry because it means the absence of rows and cannot be
// written as a list of statuses.
const std::vector<resourceState>& resourceStates() {
  static const std::vector<resourceState> states = {
      {"failed", {"failed"}, {"failed"}},
      {"running", {"running"}, {"submitted", "running"}},
      {"finished", {"finished"}, {"success", "no_task"}},
      {"manual_handled", {"manual_handled"}, {"manual_handled"}},
      {"ignored", {"ignored"}, {"ignored"}},
  };
  return states;
}

// An order whose user row was not found still gets a user object with the same keys, carrying the
// id from the order and null for the rest.
Json adminServiceOrderUserMap(std::int64_t userID, const UserAccount* owner) {
  if (!owner) {
    return Json{{"id", userID}, {"username", nullptr}, {"email", nullptr}, {"phone", nullptr}, {"nickname", nullptr}};
  }
  return Json{{"id", owner->ID},
              {"username", owner->Username},
              {"email", optionalJSON(owner->Email)},
              {"phone", optionalJSON(owner->Phone)},
              {"nickname", optionalJSON(owner->Nickname)}};
}

// The service-order views of the orders with their owners and resource summaries.
std::vector<Json> adminServiceOrderMaps(const Service& s, std::vector<Order> orders,
                                        const std::map<std::int64_t, UserAccount>& owners) {
  // The orders are moved away here, so from now on each one is read through its source.
  const std::vector<ServiceOrderSource> sources = serviceOrderSources(s, std::move(orders), false);
  std::vector<Json> views = newServiceOrderMaps(s, sources);
  // View i must belong to source i; the owner and the summary are attached by position.
  for (std::size_t i = 0; i < views.size(); ++i) {
    const Order& o = sources[i].order;
    auto owner = owners.find(o.UserID);
    views[i]["user"] = adminServiceOrderUserMap(o.UserID, owner == owners.end() ? nullptr : &owner->second);
    // The summary reads the actions back out of the finished view, so newServiceOrderMaps has to
    // run first.
    views[i]["resource_summary"] = serviceOrderResourceSummary(views[i]["upstream_actions"], sources[i].latest);
  }
  return views;
}

}  // namespace

AdminServiceOrderQuery adminServiceOrderQuery(const http::Request& req) {
  AdminServiceOrderQuery q;
  q.Status = trimmedQuery(req, "status");
  q.Search = trimmedQuery(req, "keyword");
  // "keyword" has precedence; "search" is looked at only when the first is missing or blank.
  if (q.Search.empty()) q.Search = trimmedQuery(req, "search");
  q.RefundStatus = trimmedQuery(req, "refund_status");
  q.RefundType = trimmedQuery(req, "refund_type");
  q.ResourceStatus = trimmedQuery(req, "resource_status");
  // Without a value the filter is not applied, which differs from filtering for user 0.
  q.UserID = queryInt64Ptr(req.Query("user_id"));
  q.InstanceID = queryInt64Ptr(req.Query("instance_id"));
  q.Limit = static_cast<int>(queryInt(req.Query("limit"), 100, 1, 300));
  q.Offset = static_cast<int>(queryInt(req.Query("offset"), 0, 0, 1000000));
  return q;
}

AdminOrderUpdateRequest adminOrderUpdateRequest(const Json& body) {
  return {textOrNull(body, "status"), textOrNull(body, "remark")};
}

Json adminOrderMap(const Order& o) {
  Json items = http::ParseJSONOrDiscarded<Json>(o.ItemsSnapshot.bytes());
  // An empty or unparsable snapshot is shown as null, so one bad row does not break a whole page
  // of orders.
  if (o.ItemsSnapshot.empty() || items.is_discarded()) items = nullptr;
  Json j = Json::object();
  j["id"] = o.ID;
  j["user_id"] = o.UserID;
  j["out_order_no"] = o.OutOrderNo;
  j["status"] = o.Status;
  j["total_amount"] = o.TotalAmount;
  j["discount_amount"] = o.DiscountAmount;
  j["promo_code_id"] = optionalJSON(o.PromoCodeID);
  j["items_snapshot"] = std::move(items);
  j["remark"] = optionalJSON(o.Remark);
  j["settlement_status"] = optionalJSON(o.SettlementStatus);
  j["points_claimed"] = o.PointsClaimed;
  j["points_claimed_at"] = optionalTimeJSON(o.PointsClaimedAt);
  j["created_at"] = db::FormatRFC3339(o.CreatedAt);
  j["updated_at"] = db::FormatRFC3339(o.UpdatedAt);
  return j;
}

Json AdminListOrders(const Service& s, const AdminListQuery& lq) {
  s.requireDB();
  PreparedQuery q;
  q.from = "`orders`";
  if (!lq.Status.empty()) {
    // Each condition is pushed together with its parameter, so the positions match whichever
    // filters are set.
    q.where.push_back("status = ?");
    q.params.emplace_back(lq.Status);
  }
  if (!lq.Search.empty()) {
    // Administrators only: % and _ in the text act as wildcards.
    q.where.push_back("(out_order_no LIKE ? OR remark LIKE ?)");
    // The text is bound twice, once for the order number and once for the remark.
    q.params.emplace_back("%" + lq.Search + "%");
    q.params.emplace_back("%" + lq.Search + "%");
  }
  q.order = "id DESC";
  return adminPage<Order>(s.db, q, lq, adminOrderMap);
}

Json AdminGetOrder(const Service& s, std::int64_t orderID) {
  s.requireDB();
  // Stands outside the try block, so an unknown order still ends in a 404; only the loading of
  // instances may fail quietly.
  Json j = adminOrderMap(findOrder(s, orderID));
  Json instances = Json::array();
  try {
    for (const Instance& i : db::Find<Instance>(s.db, "WHERE order_id = ? ORDER BY id", {orderID})) {
      instances.push_back(OrderInstanceResponse{i.ID, i.Status, i.MainIP, i.Hostname, i.ExpiresAt});
    }
  } catch (const std::exception&) {
    // Discards what was collected before the failure, so the answer never holds a partial list.
    instances = Json::array();  // the order is still shown
  }
  j["instances"] = std::move(instances);
  return j;
}

Json AdminUpdateOrder(const Service& s, std::int64_t operatorID, std::int64_t orderID,
                      const AdminOrderUpdateRequest& req) {
  s.requireDB();
  std::optional<std::string> status;
  if (req.Status) {
    // " paid " is accepted as "paid". An empty or blank status is not in the list and gets a 400;
    // it is not treated as absent.
    status = std::string(TrimSpace(*req.Status));
    if (std::find(kOrderStatuses.begin(), kOrderStatuses.end(), *status) == kOrderStatuses.end()) {
      throw HTTPError(400, std::string(kOrderStatusInvalid));
    }
  }
  // With nothing to change, the order is returned without opening a transaction or taking locks.
  if (!status && !req.Remark) return AdminGetOrder(s, orderID);

  // Lives outside the transaction because the log entry needs it afterwards. A repeated attempt
  // sets it again from the row it reads.
  std::string from;
  // A deadlock victim runs once more from the start: the server rolled all of it back.
  retryOnDeadlock(s.db, [&] {
    return s.db.Transaction([&](db::Handle tx) {
      // The customer first: leaving `paid` pays out the order's settlements, which the refunds of
      // that customer lock after their users row.
      lockOwnerOf(tx, OwnedRow::Order, orderID);
      // The lock keeps the status that the checks below rely on from changing until this
      // transaction ends.
      std::vector<Order> rows = db::Find<Order>(tx, "WHERE id = ? LIMIT 1 FOR UPDATE", {orderID});
      if (rows.empty()) throw HTTPError(404, std::string(kOrderNotFound));
      const Order& current = rows.front();
      from = current.Status;
      db::Assignments set;
      // Sending the current status again is no change, so none of the checks below run. That way
      // the remark of a refunded order can still be edited by a form that sends both fields.
      if (status && *status != from) {
        if (from == "refunded" || from == "cancelled") throw HTTPError(400, std::string(kOrderStatusFinal));
        // Closing a paid order by hand would keep the customer's money and strand its settlements,
        // also when it was first moved on from `paid` to another status.
        if ((*status == "refunded" || *status == "cancelled") &&
            (from == "paid" || orderWentThroughPayment(tx, current))) {
          // For example, an order moved from paid to completed and then to cancelled is stopped
          // here by the balance entry of its payment, though its status no longer says paid.
          throw HTTPError(409, std::string(kOrderPaidNeedsRefund));
        }
        // A paid order whose upstream step is still undecided stays `paid`: that step's outcome
        // finalises or refunds it, which only a paid order allows.
        if (from == "paid" && *status != "paid" && orderHasUndecidedStep(tx, current.ID)) {
          throw HTTPError(409, std::string(kOrderStepUndecided));
        }
        // Out of `paid` the order can no longer be refunded and the release task no longer sees it:
        // what its agents and referrers earned is paid out now, or the edit fails as a whole.
        if (*status != "paid") settleOpenSettlements(s.withDB(tx), current, true);
        // Reached only when the payout above did not throw. Both use tx, so the new status and the
        // payouts are stored together or not at all.
        set.emplace_back("status", db::Value(*status));
      }
      if (req.Remark) {
        // When stringPtr yields no value, the column is set to an empty db::Value, which clears
        // the remark. A request without a remark never gets here and leaves it as it was.
        std::optional<std::string> remark = stringPtr(TrimSpace(*req.Remark));
        set.emplace_back("remark", remark ? db::Value(*remark) : db::Value());
      }
      // Happens when the status equals the stored one and no remark was sent.
      if (set.empty()) return;
      db::UpdateColumns<Order>(tx, orderID, set);
    });
  });
  // Logged after the transaction has ended, so attempts that were rolled back leave no entry.
  if (status && *status != from && s.logger) {
    s.logger->Info("admin order status changed",
                   {{"operator_id", operatorID}, {"order_id", orderID}, {"from", from}, {"to", *status}});
  }
  return AdminGetOrder(s, orderID);
}

// Orders of users 7, 3 and 7 lead to one query for the ids 7 and 3. A user that is not found is
// missing from the map, and callers must allow for that. The linear search suits a single page of
// orders.
std::map<std::int64_t, UserAccount> adminUsersByOrder(const Service& s, const std::vector<Order>& orders) {
  std::vector<std::int64_t> ids;
  for (const Order& o : orders) {
    if (std::find(ids.begin(), ids.end(), o.UserID) == ids.end()) ids.push_back(o.UserID);
  }
  std::map<std::int64_t, UserAccount> out;
  // Needed because an IN with an empty list is not valid SQL in MySQL.
  if (ids.empty()) return out;
  for (UserAccount& u : db::Find<UserAccount>(s.db, "WHERE id IN (" + inPlaceholders(ids.size()) + ")", idParams(ids))) {
    // The id is copied before u is moved from, so the key does not depend on the order in which
    // the arguments are evaluated.
    const std::int64_t id = u.ID;
    out.emplace(id, std::move(u));
  }
  return out;
}

void scopeServiceOrderResourceStatus(PreparedQuery& q, const std::string& status) {
  // Matches orders without upstream actions whose refunds, if there are any, have no resource
  // status. NULL, an empty word and "none" all count as no status.
  if (status == "none") {
    q.where.push_back(
        "NOT EXISTS (SELECT 1 FROM order_refunds r WHERE r.order_id = orders.id "
        "AND COALESCE(r.resource_status, '') NOT IN ('', 'none')) "
        "AND NOT EXISTS (SELECT 1 FROM upstream_action_logs a WHERE a.order_id = orders.id)");
    return;
  }
  // An empty or unlisted word runs through the loop without a match and leaves the query
  // unfiltered.
  for (const resourceState& state : resourceStates()) {
    if (state.word != status) continue;
    q.where.push_back("(EXISTS (SELECT 1 FROM order_refunds r WHERE r.order_id = orders.id AND r.resource_status IN (" +
                      inPlaceholders(state.refundStatuses.size()) +
                      ")) OR EXISTS (SELECT 1 FROM upstream_action_logs a WHERE a.order_id = orders.id "
                      "AND a.status IN (" +
                      inPlaceholders(state.actionStatuses.size()) + ")))");
    // Refund statuses go first because their placeholders do. For "finished" the condition has one
    // placeholder and then two, filled with finished, success and no_task.
    for (const std::string& w : state.refundStatuses) q.params.emplace_back(w);
    for (const std::string& w : state.actionStatuses) q.params.emplace_back(w);
    return;
  }
}

// A word without a label is returned as it is, so a new status still shows up as something
// readable.
std::string resourceStatusLabel(std::string_view status) {
  if (status == "none") return "无资源动作";
  if (status == "running") return "处理中";
  if (status == "finished") return "已完成";
  if (status == "failed") return "处理失败";
  if (status == "manual_handled") return "人工已处理";
  if (status == "ignored") return "已忽略";
  return std::string(status);
}

Json serviceOrderResourceSummary(const Json& actionEntries, const std::optional<OrderRefund>& latest) {
  // Only Status is filled in; the rows exist just to give summarizeResourceStatus its input.
  std::vector<UpstreamActionLog> rows;
  std::int64_t failed = 0, running = 0;
  for (const Json& entry : actionEntries) {
    UpstreamActionLog row;
    row.Status = std::string(TrimSpace(entry.value("status", std::string())));
    if (row.Status == "failed") ++failed;
    // Submitted counts as running: actions with failed, submitted, running and success give one
    // failed and two running. Other statuses raise neither count.
    if (row.Status == "submitted" || row.Status == "running") ++running;
    rows.push_back(std::move(row));
  }
  std::string status;
  // The status of the latest refund goes before the actions, while the counts still come from the
  // actions. A refund marked manual_handled over one failed action gives that status with
  // failed_count 1.
  if (latest && !TrimSpace(latest->ResourceStatus).empty()) {
    status = latest->ResourceStatus;
  } else {
    status = summarizeResourceStatus(rows);
  }
  return Json{{"status", status},
              {"label", resourceStatusLabel(status)},
              {"failed_count", failed},
              {"running_count", running}};
}

std::vector<Json> AdminListServiceOrders(const Service& s, const AdminServiceOrderQuery& f) {
  s.requireDB();
  PreparedQuery q;
  q.from = "`orders`";
  // Adds a condition with one placeholder and its value in one step, so they cannot get out of
  // order.
  const auto equal = [&](const char* condition, const auto& value) {
    q.where.push_back(condition);
    q.params.emplace_back(value);
  };
  if (!f.Status.empty()) equal("orders.status = ?", f.Status);
  if (f.UserID) equal("orders.user_id = ?", *f.UserID);
  if (f.InstanceID) equal("orders.id IN (SELECT i.order_id FROM instances i WHERE i.id = ?)", *f.InstanceID);
  if (!f.RefundStatus.empty()) {
    equal("EXISTS (SELECT 1 FROM order_refunds r WHERE r.order_id = orders.id AND r.status = ?)", f.RefundStatus);
  }
  // Refund status and refund type are tested in separate subqueries, so with both set, two
  // different refunds of one order may each satisfy one of them.
  if (!f.RefundType.empty()) {
    equal("EXISTS (SELECT 1 FROM order_refunds r WHERE r.order_id = orders.id AND r.refund_type = ?)", f.RefundType);
  }
  // May add several parameters, so it has to stay between the filters above and the search below,
  // in line with its condition.
  scopeServiceOrderResourceStatus(q, f.ResourceStatus);
  if (!f.Search.empty()) {
    // Administrators only: % and _ in the text act as wildcards.
    q.where.push_back(
        "(orders.out_order_no LIKE ? OR orders.remark LIKE ? OR EXISTS (SELECT 1 FROM users u WHERE u.id = "
        "orders.user_id AND (u.username LIKE ? OR u.email LIKE ? OR u.phone LIKE ? OR u.nickname LIKE ?)) "
        "OR EXISTS (SELECT 1 FROM instances i WHERE i.order_id = orders.id AND (i.hostname LIKE ? OR i.main_ip LIKE ?)))");
    // Eight placeholders: two on the order, four on the user and two on the instance. Adding a
    // column to the search means raising this number.
    for (int i = 0; i < 8; ++i) q.params.emplace_back("%" + f.Search + "%");
  }
  q.order = "orders.id DESC";
  AdminListQuery page;
  // A filter that was not built by adminServiceOrderQuery may carry no positive limit; it then
  // gets the same default of 100.
  page.Limit = f.Limit > 0 ? f.Limit : 100;
  page.Offset = f.Offset;
  auto [tail, params] = q.PageTail(page);
  std::vector<Order> orders = db::Find<Order>(s.db, tail, params);
  // Has to run before the orders are moved into the next call.
  const std::map<std::int64_t, UserAccount> owners = adminUsersByOrder(s, orders);
  return adminServiceOrderMaps(s, std::move(orders), owners);
}

Json AdminGetServiceOrder(const Service& s, std::int64_t orderID) {
  s.requireDB();
  // A list of one lets the detail view share the code of the list, so both show the same fields.
  std::vector<Order> orders{findOrder(s, orderID)};
  const std::map<std::int64_t, UserAccount> owners = adminUsersByOrder(s, orders);
  return adminServiceOrderMaps(s, std::move(orders), owners).front();
}

Json AdminUnsubscribeServiceOrder(const Service& s, std::int64_t adminID, std::int64_t orderID) {
  s.requireDB();
  const Order order = findOrder(s, orderID);
  // The refund flow acts for the customer who owns the order, with the administrator's id passed
  // beside it.
  return UnsubscribeOrder(s, order.UserID, order.ID, adminID);
}

}  // namespace orv::commerce
