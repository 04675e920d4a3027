// The /admin/membership tree, behind RequireRole(admin, super_admin):
//
//   GET /levels, POST /levels, PUT /levels/{level_id}, DELETE /levels/{level_id}
//   GET /spend-event-types, PATCH /spend-event-types/{code}, POST /spend/recalculate

#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/membership/level_admin.h"
#include "http/router.h"

namespace orv::commerce {

namespace {

void listMemberLevels(const AdminHandler& h, http::Request& req, http::Response& res) {
  // The lambda captures by reference, so it has to run before this handler returns.
  adminAnswer(h, res, [&] { return AdminListMemberLevels(*h.service, adminQuery(req)); });
}

// Bound to both POST and PUT. The id alone picks the branch: AdminSaveMemberLevel creates for 0 or
// less and updates for a positive one.
void saveMemberLevel(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = optionalPathID(res, req, "level_id");
  // The helper was handed `res`; on an empty result the handler stops and adds nothing to the
  // response.
  if (!id) return;
  Json body;
  if (!decodeAdminJSON(res, req, body)) return;
  adminAnswer(h, res, [&] { return AdminSaveMemberLevel(*h.service, *id, body); });
}

void deleteMemberLevel(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("level_id"));
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminDeleteMemberLevel(*h.service, *id); });
}

void listSpendEventTypes(const AdminHandler& h, http::Request& req, http::Response& res) {
  // The table name is a literal, so the request influences only the list query, not which table is
  // read.
  adminAnswer(h, res, [&] { return AdminRawList(*h.service, "spend_event_type_configs", adminQuery(req)); });
}

void updateSpendEventType(const AdminHandler& h, http::Request& req, http::Response& res) {
  Json body;
  if (!decodeAdminJSON(res, req, body)) return;
  // The code goes on as it came from the path; the service function trims it and refuses a blank
  // one.
  adminAnswer(h, res, [&] { return AdminUpdateSpendEventType(*h.service, req.PathParam("code"), body); });
}

void recalculateMembershipSpend(const AdminHandler& h, http::Request&, http::Response& res) {
  // The walk over all users happens inside this request, so the reply comes only after the last of
  // them.
  adminAnswer(h, res, [&] { return AdminRecalculateMembershipSpend(*h.service); });
}

}  // namespace

// The handlers test no role themselves; access control rests on registering them on the tree from
// adminGuardedTree.
std::shared_ptr<http::Router> AdminHandler::MembershipRoutes() const {
  auto t = adminGuardedTree(*this);
  t->Get("/levels", adminRoute(*this, listMemberLevels));
  t->Post("/levels", adminRoute(*this, saveMemberLevel));
  // The placeholder name must match the string the handler passes to its path helper.
  t->Put("/levels/{level_id}", adminRoute(*this, saveMemberLevel));
  t->Delete("/levels/{level_id}", adminRoute(*this, deleteMemberLevel));
  t->Get("/spend-event-types", adminRoute(*this, listSpendEventTypes));
  t->Patch("/spend-event-types/{code}", adminRoute(*this, updateSpendEventType));
  t->Post("/spend/recalculate", adminRoute(*this, recalculateMembershipSpend));
  return t;
}

}  // namespace orv::commerce
