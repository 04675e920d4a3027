// The customer trees of memberships and points, served by UserOpsHandler:
//
//   /membership  GET /levels (public), GET /me, GET /points/logs (RequireUser)
//   /points      GET /center, POST /tasks/qq, /tasks/bilibili, /tasks/checkin, /withdraw (RequireUser)

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/membership/membership.h"
#include "domain/commerce/membership/points_centre.h"
#include "domain/commerce/membership/user_ops_frame.h"
#include "http/router.h"

namespace orv::commerce {

namespace {

struct TaskAnswerRequest {
  std::string answer;
};
struct WithdrawPointsRequest {
  std::int64_t points = 0;
};

// The one handler here that never asks for the caller, so it can serve visitors who are not signed
// in.
void memberLevels(const UserOpsHandler& h, http::Request&, http::Response& res) {
  h.answer(res, [&] { return ListMemberLevels(*h.service); });
}

void myMembership(const UserOpsHandler& h, http::Request& req, http::Response& res) {
  auto user = userID(res, req);
  if (!user) return;
  // The lambda captures the locals by reference, as in the other handlers, so answer has to run it
  // before this function returns.
  h.answer(res, [&] { return GetMyMembership(*h.service, *user); });
}

void pointLogs(const UserOpsHandler& h, http::Request& req, http::Response& res) {
  auto user = userID(res, req);
  if (!user) return;
  // Page size 20 unless asked otherwise, within 1 to 100; both ranges fit an int, so the casts
  // lose nothing.
  const int limit = static_cast<int>(queryInt(req.Query("limit"), 20, 1, 100));
  const int offset = static_cast<int>(queryInt(req.Query("offset"), 0, 0, 1000000));
  h.answer(res, [&] { return ListMyPointLogs(*h.service, *user, limit, offset); });
}

void pointsCenter(const UserOpsHandler& h, http::Request& req, http::Response& res) {
  auto user = userID(res, req);
  if (!user) return;
  h.answer(res, [&] { return PointsCenter(*h.service, *user); });
}

// Shared by the tasks that carry an answer. The caller is resolved before the body is read, so a
// request without a user gets its 401 even when its JSON is broken too, and the service runs only
// when both steps succeeded.
void completeTask(const UserOpsHandler& h, http::Request& req, http::Response& res, std::string_view taskType) {
  auto user = userID(res, req);
  if (!user) return;
  // A null body or a missing answer goes on as "", so judging an empty answer is left to
  // CompletePointTask.
  auto body = decodeUserOpsJSON<TaskAnswerRequest>(
      res, req, [](const Json& b) { return TaskAnswerRequest{bodyText(b, "answer").value_or("")}; });
  if (!body) return;
  h.answer(res, [&] { return CompletePointTask(*h.service, *user, taskType, body->answer); });
}

void qqTask(const UserOpsHandler& h, http::Request& req, http::Response& res) { completeTask(h, req, res, kTaskQQ); }
void bilibiliTask(const UserOpsHandler& h, http::Request& req, http::Response& res) {
  completeTask(h, req, res, kTaskBilibili);
}

// Does not go through completeTask, because decodeUserOpsJSON would refuse the empty body that is
// allowed here. The content of a body that is sent is checked for its form and then dropped.
void checkin(const UserOpsHandler& h, http::Request& req, http::Response& res) {
  auto user = userID(res, req);
  if (!user) return;
  // A body is optional here; when one is sent it must still be an object (or null).
  if (!req.body.empty() && !parseRequestBody(res, req)) return;
  h.answer(res, [&] { return CompletePointTask(*h.service, *user, kTaskCheckin, ""); });
}

void withdraw(const UserOpsHandler& h, http::Request& req, http::Response& res) {
  auto user = userID(res, req);
  if (!user) return;
  // A missing amount becomes 0, and no range is checked here: 0 and negative numbers reach
  // WithdrawPoints as they are.
  auto body = decodeUserOpsJSON<WithdrawPointsRequest>(
      res, req, [](const Json& b) { return WithdrawPointsRequest{bodyInt(b, "points").value_or(0)}; });
  if (!body) return;
  h.answer(res, [&] { return WithdrawPoints(*h.service, *user, body->points); });
}

}  // namespace

// Guards are set route by route because /levels must stay open; a guard on the whole tree would
// demand a sign-in there too.
std::shared_ptr<http::Router> UserOpsHandler::MembershipRoutes() const {
  auto tree = http::Router::New();
  tree->Get("/levels", route(memberLevels));
  tree->Get("/me", guarded(*this, route(myMembership)));
  tree->Get("/points/logs", guarded(*this, route(pointLogs)));
  return tree;
}

std::shared_ptr<http::Router> UserOpsHandler::PointsRoutes() const {
  auto tree = http::Router::New();
  // Every route of this tree needs a user, so one guard covers them all, routes added later
  // included. Without auth the guard is left out, but the handlers still refuse a request for
  // which userID finds no caller.
  if (auth) {
    tree->Use([a = auth](http::Handler next) { return a->RequireUser(std::move(next)); });
  }
  tree->Get("/center", route(pointsCenter));
  tree->Post("/tasks/qq", route(qqTask));
  tree->Post("/tasks/bilibili", route(bilibiliTask));
  tree->Post("/tasks/checkin", route(checkin));
  tree->Post("/withdraw", route(withdraw));
  return tree;
}

}  // namespace orv::commerce
