// The /admin/users tree, behind RequireRole(admin, super_admin):
//
//   GET /, GET /{user_id}, PATCH /{user_id}, POST /{user_id}/reset-password,
//   POST /{user_id}/adjust-balance, POST /{user_id}/ban, POST /{user_id}/unban,
//   POST /{user_id}/impersonate (super_admin only),
//   POST /{user_id}/refund-quota/{add,reduce,reset}, POST /{user_id}/invite-code-quota/{add,reset},
//   POST /{user_id}/verification-quota/{add,reduce,reset-free}
//   /{user_id}/instances/... (instances/admin_instance_routes.cpp)

#include <cmath>
#include <string>

#include "domain/commerce/admin/user_admin.h"
#include "domain/commerce/admin_frame/account_reach.h"
#include "domain/commerce/admin/user_balance.h"
#include "domain/commerce/admin/user_detail.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/admin_frame/staff_values.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/admin_instances.h"
#include "http/router.h"
#include "middleware/auth.h"
#include "response/response.h"

namespace orv::commerce {

namespace {


void listUsers(const AdminHandler& h, http::Request& req, http::Response& res) {
  adminAnswer(h, res, [&] { return AdminListUsers(*h.service, adminQuery(req)); });
}

void getUser(const AdminHandler& h, http::Request& req, http::Response& res) {
  // A null id means parseID has already written the refusal, so the handler just returns. The
  // other handlers follow the same rule for the caller and the body; writing again here would
  // answer twice.
  auto userID = parseID(res, req.PathParam("user_id"));
  if (!userID) return;
  auto caller = adminCaller(res, req);
  if (!caller) return;
  adminAnswer(h, res, [&] { return AdminGetUser(*h.service, *userID, caller->Role); });
}

void updateUser(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto userID = parseID(res, req.PathParam("user_id"));
  if (!userID) return;
  Json body;
  if (!decodeAdminJSON(res, req, body)) return;
  auto caller = adminCaller(res, req);
  if (!caller) return;
  adminAnswer(h, res, [&] {
    // The typed decode and both checks sit inside the adminAnswer callback because they throw
    // HTTPError; the steps above it write their own refusals instead.
    const AdminUserUpdateRequest update = decodeAdminUserUpdate(body);
    // The test is whether the request names a role at all, not whether it differs, so a plain
    // administrator who sends back the unchanged role gets 403 too.
    if (update.Role && caller->Role != "super_admin") throw HTTPError(403, "仅超级管理员可修改用户角色");
    // This holds for super administrators as well. Their other fields stay editable through this
    // route; only role and status are closed to the account's own holder.
    if (*userID == caller->ID && (update.Role || update.Status)) throw HTTPError(400, "不能修改自己的角色或状态");
    return AdminUpdateUser(*h.service, *caller, *userID, update);
  });
}

// The status is a template argument so that ban and unban each become a plain function that
// adminRoute can take. It must be a named array with static storage such as kBanned, since a
// string literal cannot be a template argument.
template <const char* Status>
void userStatus(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto userID = parseID(res, req.PathParam("user_id"));
  if (!userID) return;
  auto caller = adminCaller(res, req);
  if (!caller) return;
  if (*userID == caller->ID) {
    response::Detail(res, 400, "不能修改自己的状态");
    return;
  }
  // Only Status is set, so AdminUpdateUser receives a change of one field and the shared update
  // path serves ban, unban and PATCH alike.
  AdminUserUpdateRequest update;
  update.Status = Status;
  adminAnswer(h, res, [&] { return AdminUpdateUser(*h.service, *caller, *userID, update); });
}

constexpr char kBanned[] = "banned";
constexpr char kActive[] = "active";

void resetUserPassword(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto userID = parseID(res, req.PathParam("user_id"));
  if (!userID) return;
  Json body = Json::object();
  // The body is optional: an empty one skips the decoder and leaves the {} above, while a body
  // that is present must still be an object.
  if (!req.body.empty() && !decodeAdminObject(res, req, body)) return;
  auto caller = adminCaller(res, req);
  if (!caller) return;
  std::string password = stringFromMap(body, "new_password");
  // new_password wins, and password is read only when it is missing or blank. stringFromMap trims,
  // so " abc " arrives as "abc"; with neither key, an empty string is handed on to
  // AdminResetUserPassword.
  if (password.empty()) password = stringFromMap(body, "password");
  adminAnswer(h, res, [&] { return AdminResetUserPassword(*h.service, *caller, *userID, password); });
}

void impersonateUser(const AdminHandler& h, http::Request& req, http::Response& res) {
  if (!h.impersonator) {
    response::Detail(res, 503, "impersonation is not configured");
    return;
  }
  auto userID = parseID(res, req.PathParam("user_id"));
  if (!userID) return;
  Json body;
  if (!decodeAdminJSON(res, req, body)) return;
  auto reason = body.is_object() ? body.find("reason") : body.end();
  // The is_object test comes first because the iterator is only dereferenced for a body that is an
  // object and holds the key. A missing or non-string reason gets the general 400, a blank one the
  // specific message below.
  if (!body.is_object() || reason == body.end() || !reason->is_string()) {
    response::Detail(res, 400, kBadRequest);
    return;
  }
  const std::string text = reason->get<std::string>();
  if (TrimSpace(text).empty()) {
    response::Detail(res, 400, "impersonation reason is required");
    return;
  }
  auto caller = adminCaller(res, req);
  if (!caller) return;
  adminAnswer(h, res, [&] {
    // The reason is passed as typed, untrimmed, together with the caller's id, address and browser
    // string; the trimmed copy served only the blank test.
    return h.impersonator->ImpersonateUser(caller->ID, *userID, text, req.RemoteIP(), req.headers.Get("User-Agent"));
  });
}

void adjustBalance(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto caller = adminCaller(res, req);
  if (!caller) return;
  auto userID = parseID(res, req.PathParam("user_id"));
  if (!userID) return;
  Json body;
  if (!decodeAdminObject(res, req, body)) return;
  // Money moves in whole cents: a fraction is refused rather than cut off.
  for (const char* key : {"delta", "amount"}) {
    // Both keys are checked even though only one is used, so {"delta": 100, "amount": 0.5} is
    // refused. 12.0 passes this test because it equals its truncated value; 12.5 does not.
    auto it = body.find(key);
    if (it != body.end() && it->is_number_float() && std::isfinite(it->get<double>()) &&
        it->get<double>() != std::trunc(it->get<double>())) {
      response::Detail(res, 400, "amount must be whole cents");
      return;
    }
  }
  std::string remark = stringFromMap(body, "remark");
  if (remark.empty()) remark = stringFromMap(body, "reason");
  adminAnswer(h, res, [&] {
    // Whole cents as a JSON number, or refused naming the field: text is not read as 0.
    std::int64_t delta = staffWholeNumber(body, "delta", IntRange{}).value_or(0);
    // A delta that is missing or 0 gives way to amount: {"delta": 0, "amount": 500} moves 500, and
    // {"delta": 300, "amount": 500} moves 300. With neither key, 0 reaches AdminAdjustBalance.
    if (delta == 0) delta = staffWholeNumber(body, "amount", IntRange{}).value_or(0);
    return AdminAdjustBalance(*h.service, *caller, *userID, delta, remark);
  });
}

// The refund and invite quota routes: an optional body, the caller as the operator.
template <const char* Action>
void userQuota(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto userID = parseID(res, req.PathParam("user_id"));
  if (!userID) return;
  Json body = Json::object();
  if (!req.body.empty() && !decodeAdminObject(res, req, body)) return;
  auto caller = adminCaller(res, req);
  if (!caller) return;
  // This runs after decoding so that an operator_id sent by the client is overwritten with the
  // signed-in caller's id.
  body = withOperator(std::move(body), caller->ID);
  adminAnswer(h, res, [&] { return AdminUserQuotaAction(*h.service, *caller, *userID, Action, body); });
}

// The verification quota routes: a required body.
template <const char* Action>
void verificationQuota(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto userID = parseID(res, req.PathParam("user_id"));
  if (!userID) return;
  Json body;
  // The body must parse even for reset-free, which then ignores what it holds. A literal null
  // counts as {}.
  if (!decodeAdminObject(res, req, body)) return;
  auto caller = adminCaller(res, req);
  if (!caller) return;
  adminAnswer(h, res, [&] {
    // The string_view forces a comparison of characters; comparing the two char pointers would
    // compare addresses.
    if (std::string_view(Action) == "verification_reset_free") {
      return AdminResetFreeVerifications(*h.service, *caller, *userID);
    }
    return AdminUserQuotaAction(*h.service, *caller, *userID, Action, body);
  });
}

// These strings do double duty as template arguments and as the action names passed to
// AdminUserQuotaAction. kVerificationResetFree must stay equal to the text compared in
// verificationQuota, or its route would fall through to the general quota action.
constexpr char kRefundAdd[] = "refund_add";
constexpr char kRefundReduce[] = "refund_reduce";
constexpr char kRefundReset[] = "refund_reset";
constexpr char kInviteAdd[] = "invite_add";
constexpr char kInviteReset[] = "invite_reset";
constexpr char kVerificationAdd[] = "verification_add";
constexpr char kVerificationReduce[] = "verification_reduce";
constexpr char kVerificationResetFree[] = "verification_reset_free";

}  // namespace

std::shared_ptr<http::Router> AdminHandler::UserRoutes() const {
  // Every change below is one user's: the account rule is asked before each writing route runs.
  AccountReachTree t(*this, adminGuardedTree(*this), roleOfPathUser);
  // The two GET routes pass through the tree unguarded, so any caller admitted by adminGuardedTree
  // may read an administrator's account; masking in the document depends on the caller's role.
  t.Get("/", adminRoute(*this, listUsers));
  t.Get("/{user_id}", adminRoute(*this, getUser));
  t.Patch("/{user_id}", adminRoute(*this, updateUser));
  t.Post("/{user_id}/reset-password", adminRoute(*this, resetUserPassword));
  t.Post("/{user_id}/adjust-balance", adminRoute(*this, adjustBalance));
  t.Post("/{user_id}/ban", adminRoute(*this, userStatus<kBanned>));
  t.Post("/{user_id}/unban", adminRoute(*this, userStatus<kActive>));
  // The super administrator's role is asked before the account rule reads the path.
  http::Handler impersonate = t.guarded(adminRoute(*this, impersonateUser));
  // Wrapping the guarded handler puts the role check outermost: role, then account rule, then
  // impersonateUser.
  if (auth) impersonate = auth->RequireRole({"super_admin"})(std::move(impersonate));
  // Registered on the inner tree because the handler is already guarded. t.Post would wrap it
  // again and ask the account rule ahead of the role.
  t.tree()->Post("/{user_id}/impersonate", std::move(impersonate));
  t.Post("/{user_id}/refund-quota/add", adminRoute(*this, userQuota<kRefundAdd>));
  t.Post("/{user_id}/refund-quota/reduce", adminRoute(*this, userQuota<kRefundReduce>));
  t.Post("/{user_id}/refund-quota/reset", adminRoute(*this, userQuota<kRefundReset>));
  t.Post("/{user_id}/invite-code-quota/add", adminRoute(*this, userQuota<kInviteAdd>));
  t.Post("/{user_id}/invite-code-quota/reset", adminRoute(*this, userQuota<kInviteReset>));
  t.Post("/{user_id}/verification-quota/add", adminRoute(*this, verificationQuota<kVerificationAdd>));
  t.Post("/{user_id}/verification-quota/reduce", adminRoute(*this, verificationQuota<kVerificationReduce>));
  t.Post("/{user_id}/verification-quota/reset-free", adminRoute(*this, verificationQuota<kVerificationResetFree>));
  // The instance routes receive the same AccountReachTree, so a write registered through it is
  // also checked against the user in {user_id}.
  mountAdminUserInstanceRoutes(*this, t);
  return t.tree();
}

}  // namespace orv::commerce
