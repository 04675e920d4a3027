// Two admin trees, each behind RequireRole(admin, super_admin):
//
// /admin/mall:         GET /items, POST /items, PUT /items/{item_id}, DELETE /items/{item_id},
//                      GET /claims
// /admin/promo-codes:  GET /, POST /, GET /{coupon_id}, PUT /{coupon_id}, DELETE /{coupon_id}

#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/membership/mall_admin.h"
#include "domain/commerce/membership/promo_code_admin.h"
#include "http/router.h"

namespace orv::commerce {

namespace {

void listMallItems(const AdminHandler& h, http::Request& req, http::Response& res) {
  const AdminListQuery q = adminQuery(req);
  const std::string category = req.Query("category");
  // The category is passed untrimmed: AdminListMallItems trims it and drops the filter when
  // nothing is left.
  adminAnswer(h, res, [&] { return AdminListMallItems(*h.service, q, category); });
}

void createMallCoupon(const AdminHandler& h, http::Request& req, http::Response& res) {
  // The acting user's id is needed because it is stored as issuer of both the coupon and the mall
  // item.
  auto admin = notificationUserID(res, req);
  if (!admin) return;
  Json body;
  if (!decodeAdminObject(res, req, body)) return;
  adminAnswer(h, res, [&] { return AdminCreateMallCoupon(*h.service, *admin, body); });
}

void updateMallItem(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("item_id"));
  if (!id) return;
  Json body;
  // AdminUpdateMallItem looks keys up in the payload without testing that it is an object, so that
  // test belongs to this decoding step.
  if (!decodeAdminObject(res, req, body)) return;
  adminAnswer(h, res, [&] { return AdminUpdateMallItem(*h.service, *id, body); });
}

// Despite the verb, the row stays: the item is set to "paused" and its claims remain listed.
// Repeating the call on a paused item succeeds too, and only a missing item gives 404.
void deleteMallItem(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("item_id"));
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminDeleteMallItem(*h.service, *id); });
}

void listMallClaims(const AdminHandler& h, http::Request& req, http::Response& res) {
  const AdminListQuery q = adminQuery(req);
  // When this is empty, AdminListMallClaims adds no item condition and lists the claims of every
  // item.
  const std::optional<std::int64_t> item = queryInt64Ptr(req.Query("mall_item_id"));
  adminAnswer(h, res, [&] { return AdminListMallClaims(*h.service, q, item); });
}

void listPromoCodes(const AdminHandler& h, http::Request& req, http::Response& res) {
  AdminListQuery q = adminQuery(req);
  // A non-blank `keyword` replaces the search text adminQuery produced; a blank one leaves that
  // text in force.
  if (const std::string keyword{TrimSpace(req.Query("keyword"))}; !keyword.empty()) q.Search = keyword;
  const std::string level{TrimSpace(req.Query("discount_level"))};
  // The optional keeps "not given" apart from false, so leaving the parameter out is not the same
  // as asking for disabled codes.
  const std::optional<bool> enabled = queryBoolPtr(req.Query("enabled"));
  adminAnswer(h, res, [&] { return AdminListPromoCodes(*h.service, q, level, enabled); });
}

// Shared by POST on the collection and PUT on one coupon; the id handed on is what tells the two
// apart.
void savePromoCode(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = optionalPathID(res, req, "coupon_id");
  if (!id) return;
  Json body;
  if (!decodeAdminObject(res, req, body)) return;
  adminAnswer(h, res, [&] { return AdminSavePromoCode(*h.service, *id, body); });
}

void getPromoCode(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("coupon_id"));
  if (!id) return;
  adminAnswer(h, res, [&] {
    // This handler reads the table directly, with no service function in between to make the
    // database check, so it makes the check itself. It sits inside the lambda so that a refusal is
    // raised within adminAnswer, as for the other handlers.
    h.service->requireDB();
    return rawByID(h.service->db, "promo_codes", *id);
  });
}

void deletePromoCode(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("coupon_id"));
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminDeletePromoCode(*h.service, *id); });
}

}  // namespace

// Creating and updating items have separate handlers here, since creation also needs the acting
// user's id and makes a coupon along with the item.
std::shared_ptr<http::Router> AdminHandler::MallRoutes() const {
  auto t = adminGuardedTree(*this);
  t->Get("/items", adminRoute(*this, listMallItems));
  t->Post("/items", adminRoute(*this, createMallCoupon));
  t->Put("/items/{item_id}", adminRoute(*this, updateMallItem));
  t->Delete("/items/{item_id}", adminRoute(*this, deleteMallItem));
  t->Get("/claims", adminRoute(*this, listMallClaims));
  return t;
}

// The collection sits at the root of this tree, so the segment after it is taken as the coupon id;
// a fixed word added at that level would share its position with {coupon_id}.
std::shared_ptr<http::Router> AdminHandler::PromoCodeRoutes() const {
  auto t = adminGuardedTree(*this);
  t->Get("/", adminRoute(*this, listPromoCodes));
  t->Post("/", adminRoute(*this, savePromoCode));
  t->Get("/{coupon_id}", adminRoute(*this, getPromoCode));
  t->Put("/{coupon_id}", adminRoute(*this, savePromoCode));
  t->Delete("/{coupon_id}", adminRoute(*this, deletePromoCode));
  return t;
}

}  // namespace orv::commerce
