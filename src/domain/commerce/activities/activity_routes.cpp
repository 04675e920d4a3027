// The activity trees.
//
// /admin/activities, every route behind RequireRole(admin, super_admin):
//   GET    /options          products and promo codes for the editor
//   GET    /                 page of activities with products (search/keyword, published, limit, offset)
//   POST   /                 create
//   PUT    /{activity_id}    update
//   DELETE /{activity_id}    delete with its product rows
//
// /activities, public:
//   GET    /                 published activities without products (status filter)
//   GET    /{activity_id}    one published activity with products

#include <cstdint>

#include "domain/commerce/activities/activity_service.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/values.h"
#include "http/router.h"

namespace orv::commerce {

namespace {

void activityOptions(const AdminHandler& h, http::Request&, http::Response& res) {
  adminAnswer(h, res, [&] { return AdminActivityOptions(*h.service); });
}

void listActivities(const AdminHandler& h, http::Request& req, http::Response& res) {
  AdminListQuery q = adminQuery(req);
  const std::string keyword_text = req.Query("keyword");  // the trimmed view below points into it
  if (auto keyword = TrimSpace(keyword_text); !keyword.empty()) q.Search = std::string(keyword);
  auto published = queryBoolPtr(req.Query("published"));
  adminAnswer(h, res, [&] { return AdminListActivities(*h.service, published, q); });
}

void saveActivity(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = optionalPathID(res, req, "activity_id");
  if (!id) return;
  Json body;
  if (!decodeAdminObject(res, req, body)) return;
  auto admin = notificationUserID(res, req);
  if (!admin) return;
  adminAnswer(h, res, [&] { return AdminSaveActivity(*h.service, *id, body, *admin); });
}

void deleteActivity(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("activity_id"));
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminDeleteActivity(*h.service, *id); });
}

void publicActivities(const Handler& h, http::Request& req, http::Response& res) {
  std::string status(TrimSpace(req.Query("status")));
  h.answer(res, [&] { return ListActivities(*h.service, status); });
}

void publicActivity(const Handler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("activity_id"));
  if (!id) return;
  h.answer(res, [&] { return GetActivity(*h.service, *id); });
}

}  // namespace

std::shared_ptr<http::Router> AdminHandler::ActivityRoutes() const {
  auto tree = adminGuardedTree(*this);
  tree->Get("/options", adminRoute(*this, activityOptions));
  tree->Get("/", adminRoute(*this, listActivities));
  tree->Post("/", adminRoute(*this, saveActivity));
  tree->Put("/{activity_id}", adminRoute(*this, saveActivity));
  tree->Delete("/{activity_id}", adminRoute(*this, deleteActivity));
  return tree;
}

std::shared_ptr<http::Router> Handler::ActivityRoutes() const {
  auto tree = http::Router::New();
  tree->Get("/", route(publicActivities));
  tree->Get("/{activity_id}", route(publicActivity));
  return tree;
}

}  // namespace orv::commerce
