#pragma once
// The customer's own orders: the list (every order, newest first, no paging) and one order with
// its item snapshot and its instances. Both read without locks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "db/value.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

struct OrderListItemResponse {
  std::int64_t ID = 0;
  std::string OutOrderNo;
  std::string Status;
  std::int64_t TotalAmount = 0;
  std::int64_t DiscountAmount = 0;
  db::Time CreatedAt{};

  // The list reads exactly these columns of `orders` into this record.
  static constexpr std::string_view TableName() { return "orders"; }
};
BOOST_DESCRIBE_STRUCT(OrderListItemResponse, (), (ID, OutOrderNo, Status, TotalAmount, DiscountAmount, CreatedAt))
void to_json(Json& j, const OrderListItemResponse& r);

struct OrderInstanceResponse {
  std::int64_t ID = 0;
  std::string Status;
  std::optional<std::string> MainIP;
  std::optional<std::string> Hostname;
  std::optional<db::Time> ExpiresAt;
};
void to_json(Json& j, const OrderInstanceResponse& r);

struct OrderDetailResponse {
  std::int64_t ID = 0;
  std::string OutOrderNo;
  std::string Status;
  std::int64_t TotalAmount = 0;
  std::int64_t DiscountAmount = 0;
  Json ItemsSnapshot = Json::array();  // always a list
  db::Time CreatedAt{};
  std::vector<OrderInstanceResponse> Instances;
};
void to_json(Json& j, const OrderDetailResponse& r);

OrderDetailResponse newOrderDetailResponse(const Order& order, const std::vector<Instance>& instances);

// Every order of the caller, newest first; an empty list when there are none.
std::vector<OrderListItemResponse> ListOrders(const Service& s, std::int64_t userID);
// The caller's order with all its instances (terminated and failed included); 404 "订单不存在"
// when it is missing or another customer's.
OrderDetailResponse GetOrder(const Service& s, std::int64_t userID, std::int64_t orderID);

}  // namespace orv::commerce
