#pragma once
// The administrators' order table and service-order desk: a paged, searchable order list, one
// order with its instances, a small status/remark edit, the service-order views of any customer
// with their owner and resource summary, and the unsubscription of an order on its owner's behalf.
//
// An order's status moves only along the words the system uses and never out of refunded or
// cancelled: money moves only through the unsubscription, so a status edit must not make a
// refunded order look live again to the settlement release or the refund policy.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/service.h"
#include "http/message.h"

namespace orv::commerce {

inline constexpr std::string_view kOrderNotFound = "order not found";
inline constexpr std::string_view kOrderStatusInvalid = "订单状态不正确";
inline constexpr std::string_view kOrderStatusFinal = "已退款或已取消的订单不能修改状态";
inline constexpr std::string_view kOrderPaidNeedsRefund = "已支付订单不能直接改为已退款或已取消，请通过退订或退款处理";

struct AdminServiceOrderQuery {
  std::string Status;
  std::string Search;
  std::string RefundStatus;
  std::string RefundType;
  std::string ResourceStatus;
  std::optional<std::int64_t> UserID;
  std::optional<std::int64_t> InstanceID;
  int Limit = 100;
  int Offset = 0;
};
// keyword before search; limit 1..300 (default 100); offset 0..1000000; unparsable ids no filter.
AdminServiceOrderQuery adminServiceOrderQuery(const http::Request& req);

// Body of the order edit; an absent or null key leaves its column alone.
struct AdminOrderUpdateRequest {
  std::optional<std::string> Status;
  std::optional<std::string> Remark;
};
// 400 "请求参数不正确" for a value that is neither text nor null.
AdminOrderUpdateRequest adminOrderUpdateRequest(const Json& body);

Json adminOrderMap(const Order& order);

// {items, total, limit, offset}, newest first; status equal, search on out_order_no and remark.
Json AdminListOrders(const Service& s, const AdminListQuery& q);
// The order with `instances` (every row whose order_id is the order); 404 "order not found".
Json AdminGetOrder(const Service& s, std::int64_t orderID);
// Status (one of the order words, never out of refunded/cancelled; logged) and remark (blank
// clears it); answers the detail afterwards. An order that is paid, or was paid for and moved on
// by hand since (money or points taken for it, instances or settlements of it), is never moved to
// refunded or cancelled here (409 kOrderPaidNeedsRefund): only the unsubscription and refund
// flows give its money back and close its settlements. A move to any other status than `paid`
// pays out the order's open settlements in the same transaction (settleOpenSettlements, forced):
// only a paid order's are released or reversed later. When that fails its error is the answer
// and nothing changes. Locks the owner's users row, the order, then its settlements.
Json AdminUpdateOrder(const Service& s, std::int64_t operatorID, std::int64_t orderID,
                      const AdminOrderUpdateRequest& req);

// The owners of the orders by user id, in one query.
std::map<std::int64_t, UserAccount> adminUsersByOrder(const Service& s, const std::vector<Order>& orders);
// The query narrowed to orders whose refunds or upstream actions are in that resource state; an
// unknown word leaves it alone.
void scopeServiceOrderResourceStatus(PreparedQuery& q, const std::string& status);
// none 无资源动作, running 处理中, finished 已完成, failed 处理失败, manual_handled 人工已处理,
// ignored 已忽略; any other word is its own label.
std::string resourceStatusLabel(std::string_view status);
// {status, label, failed_count, running_count} over the view's action entries and latest refund.
Json serviceOrderResourceSummary(const Json& actionEntries, const std::optional<OrderRefund>& latest);

// A page of admin service-order objects (no total): a fixed number of statements per page.
std::vector<Json> AdminListServiceOrders(const Service& s, const AdminServiceOrderQuery& q);
// 404 "order not found".
Json AdminGetServiceOrder(const Service& s, std::int64_t orderID);
// 404 "order not found" before the owner's unsubscription runs; then its reply or error.
Json AdminUnsubscribeServiceOrder(const Service& s, std::int64_t adminID, std::int64_t orderID);

}  // namespace orv::commerce
