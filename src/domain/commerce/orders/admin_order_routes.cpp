// Two admin trees, each behind RequireRole(admin, super_admin):
//
// /admin/orders:          GET /, GET /{order_id}, PATCH /{order_id} ({status?, remark?})
// /admin/service-orders:  GET /, GET /{order_id}, POST /{order_id}/unsubscribe (no body read)

#include "domain/commerce/admin_frame/account_reach.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/orders/admin_orders.h"
#include "http/router.h"

namespace orv::commerce {

namespace {

void listOrders(const AdminHandler& h, http::Request& req, http::Response& res) {
  // The query is read before adminAnswer; only the service call runs inside it.
  const AdminListQuery q = adminQuery(req);
  adminAnswer(h, res, [&] { return AdminListOrders(*h.service, q); });
}

void getOrder(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("order_id"));
  // No answer is written here when the id does not parse, so parseID must have filled the response
  // already.
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminGetOrder(*h.service, *id); });
}

void updateOrder(const AdminHandler& h, http::Request& req, http::Response& res) {
  // This is the signed-in administrator, not the customer of the order. AdminUpdateOrder logs it
  // as the operator of a status change.
  auto admin = notificationUserID(res, req);
  if (!admin) return;
  auto id = parseID(res, req.PathParam("order_id"));
  if (!id) return;
  Json body;
  if (!decodeAdminObject(res, req, body)) return;
  // The fields are read inside the lambda on purpose: adminOrderUpdateRequest throws a 400 for a
  // status or remark that is not a string, and adminAnswer then handles it like an error of the
  // service.
  adminAnswer(h, res, [&] { return AdminUpdateOrder(*h.service, *admin, *id, adminOrderUpdateRequest(body)); });
}

void listServiceOrders(const AdminHandler& h, http::Request& req, http::Response& res) {
  const AdminServiceOrderQuery q = adminServiceOrderQuery(req);
  // The service returns a vector of views; the conversion makes one JSON array of it.
  adminAnswer(h, res, [&] { return Json(AdminListServiceOrders(*h.service, q)); });
}

void getServiceOrder(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("order_id"));
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminGetServiceOrder(*h.service, *id); });
}

void unsubscribeServiceOrder(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto admin = notificationUserID(res, req);
  if (!admin) return;
  auto id = parseID(res, req.PathParam("order_id"));
  if (!id) return;
  // The customer's id is not needed here, because the service takes it from the order itself.
  adminAnswer(h, res, [&] { return AdminUnsubscribeServiceOrder(*h.service, *admin, *id); });
}

}  // namespace

std::shared_ptr<http::Router> AdminHandler::OrderRoutes() const {
  // The placeholder must stay named order_id in these paths, since the handlers read it by that
  // name.
  AccountReachTree t(*this, adminGuardedTree(*this), roleOfPathOrderOwner);
  t.Get("/", adminRoute(*this, listOrders));
  t.Get("/{order_id}", adminRoute(*this, getOrder));
  t.Patch("/{order_id}", adminRoute(*this, updateOrder));
  return t.tree();
}

std::shared_ptr<http::Router> AdminHandler::ServiceOrderRoutes() const {
  // A service order is a row of the same orders table, so its path id is an order id and the same
  // owner lookup fits both trees.
  AccountReachTree t(*this, adminGuardedTree(*this), roleOfPathOrderOwner);
  t.Get("/", adminRoute(*this, listServiceOrders));
  t.Get("/{order_id}", adminRoute(*this, getServiceOrder));
  t.Post("/{order_id}/unsubscribe", adminRoute(*this, unsubscribeServiceOrder));
  return t.tree();
}

}  // namespace orv::commerce
