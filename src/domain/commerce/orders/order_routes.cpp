// The /orders tree: the signed-in customer's orders, every route behind RequireUser.
//
//   POST /preview             price a cart selection with coupon and points (CouponPreviewRequest)
//   POST /coupons/preview     the same
//   GET  /coupons/available   the coupons the customer holds: {"items", "agent_disabled"}
//   POST /checkout            place the order (CheckoutRequest, the preview's body) -> CheckoutResponse
//   GET  /                    the customer's orders, newest first, unpaged
//   GET  /service-orders      every order as a service-order view, newest first, unpaged
//   GET  /{order_id}          one order with its item snapshot and instances
//   POST /{order_id}/unsubscribe  give the order back (body ignored) -> the unsubscription reply
//
// Service-order views leave this tree through customerServiceOrderView (their action rows as a
// customer may see them).

#include <cstdint>
#include <optional>

#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/orders/checkout.h"
#include "domain/commerce/orders/coupon_preview.h"
#include "domain/commerce/orders/order_views.h"
#include "domain/commerce/orders/refunds.h"
#include "domain/commerce/orders/service_orders.h"
#include "http/router.h"

namespace orv::commerce {

namespace {

// The caller's id; answers 401 "Could not validate credentials" itself when there is none.
std::optional<std::int64_t> orderUserID(http::Response& res, const http::Request& req) {
  return notificationUserID(res, req);
}

void previewCoupon(const OrderHandler& h, http::Request& req, http::Response& res) {
  auto user = orderUserID(res, req);
  if (!user) return;
  auto body = decodeRequestBody<CouponPreviewRequest>(res, req, couponPreviewRequest);
  if (!body) return;
  h.answer(res, [&] { return Json(PreviewCoupon(*h.service, *user, *body)); });
}

void listAvailableCoupons(const OrderHandler& h, http::Request& req, http::Response& res) {
  auto user = orderUserID(res, req);
  if (!user) return;
  h.answer(res, [&] { return Json(ListAvailableCoupons(*h.service, *user)); });
}

void checkout(const OrderHandler& h, http::Request& req, http::Response& res) {
  auto user = orderUserID(res, req);
  if (!user) return;
  auto body = decodeRequestBody<CheckoutRequest>(res, req, couponPreviewRequest);
  if (!body) return;
  h.answer(res, [&] { return Json(Checkout(*h.service, *user, *body)); });
}

void listOrders(const OrderHandler& h, http::Request& req, http::Response& res) {
  auto user = orderUserID(res, req);
  if (!user) return;
  h.answer(res, [&] { return Json(ListOrders(*h.service, *user)); });
}

void listServiceOrders(const OrderHandler& h, http::Request& req, http::Response& res) {
  auto user = orderUserID(res, req);
  if (!user) return;
  h.answer(res, [&] {
    Json views = Json::array();
    for (const Json& view : ListServiceOrders(*h.service, *user)) views.push_back(customerServiceOrderView(view));
    return views;
  });
}

void getOrder(const OrderHandler& h, http::Request& req, http::Response& res) {
  auto user = orderUserID(res, req);
  if (!user) return;
  auto orderID = parseID(res, req.PathParam("order_id"));
  if (!orderID) return;
  h.answer(res, [&] { return Json(GetOrder(*h.service, *user, *orderID)); });
}

void unsubscribeOrder(const OrderHandler& h, http::Request& req, http::Response& res) {
  auto user = orderUserID(res, req);
  if (!user) return;
  auto orderID = parseID(res, req.PathParam("order_id"));
  if (!orderID) return;
  h.answer(res, [&] {
    Json reply = UnsubscribeOrder(*h.service, *user, *orderID);
    if (reply.is_object() && reply.contains("order")) reply["order"] = customerServiceOrderView(reply["order"]);
    return reply;
  });
}

}  // namespace

std::shared_ptr<http::Router> OrderHandler::Routes() const {
  auto tree = http::Router::New();
  if (auth) {
    tree->Use([a = auth](http::Handler next) { return a->RequireUser(std::move(next)); });
  }
  tree->Post("/preview", route(previewCoupon));
  tree->Post("/coupons/preview", route(previewCoupon));
  tree->Get("/coupons/available", route(listAvailableCoupons));
  tree->Post("/checkout", route(checkout));
  tree->Get("/", route(listOrders));
  tree->Get("/service-orders", route(listServiceOrders));
  tree->Get("/{order_id}", route(getOrder));
  tree->Post("/{order_id}/unsubscribe", route(unsubscribeOrder));
  return tree;
}

}  // namespace orv::commerce
