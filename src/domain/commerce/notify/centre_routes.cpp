// The /notifications tree: the centre, the channel preferences and the user side of
// announcements, every route behind RequireUser.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/notify/announcements.h"
#include "domain/commerce/notify/centre.h"
#include "domain/commerce/notify/writer.h"
#include "http/router.h"
#include "response/response.h"

namespace orv::commerce {

namespace {

// ---- request bodies (null stands for an absent member, as for a missing key) ----

void RequireObject(const Json& v) {
  // Null passes along with objects, so a null entry in a list is not refused. Arrays, strings,
  // numbers and booleans end the decoding with BadRequestBody.
  if (!v.is_null() && !v.is_object()) throw BadRequestBody{};
}

// Whole JSON numbers within the signed 64-bit range; "1", 1.5 and 1e3 are refused.
std::vector<std::int64_t> IDs(const Json& obj) {
  std::vector<std::int64_t> out;
  const Json* v = bodyMember(obj, "ids");
  // A body without ids gives an empty list, not an error, so the batch operation still runs, with
  // nothing to act on.
  if (!v) return out;
  if (!v->is_array()) throw BadRequestBody{};
  // The count is checked on the raw array, before the first element is converted or stored.
  checkRequestIDCount(*v);
  for (const Json& id : *v) {
    if (id.is_null()) {
      // The null keeps its place in the list: [5, null, 7] becomes {5, 0, 7}.
      out.push_back(0);  // matches no row
    } else {
      out.push_back(bodyIntValue(id));
    }
  }
  return out;
}

// The flag stays false for batch read and batch delete, which decode without a flag key and hand
// on the ids alone.
struct BatchRequest {
  std::vector<std::int64_t> ids;
  bool flag = false;  // `archived` or `handled`
};

// Pass a null flagKey for operations that take only ids. Callers return without writing anything
// when the optional is empty, so the refusal has to be in the response by then.
std::optional<BatchRequest> decodeBatch(http::Response& res, const http::Request& req, const char* flagKey) {
  return decodeRequestBody<BatchRequest>(res, req, [&](const Json& body) {
    BatchRequest out;
    out.ids = IDs(body);
    // An absent flag counts as false and not as an error: {"ids": [3]} sent to /batch/archive
    // calls SetManyNotificationsArchived with false for notice 3.
    if (flagKey) out.flag = bodyBool(body, flagKey).value_or(false);
    return out;
  });
}

// Turns the "preferences" array into inputs in request order. Category words are neither trimmed
// nor checked here; UpdateNotificationPreferences does the trimming and skips blank ones.
std::optional<std::vector<NotificationPreferenceInput>> decodePreferences(http::Response& res,
                                                                          const http::Request& req) {
  return decodeRequestBody<std::vector<NotificationPreferenceInput>>(res, req, [](const Json& body) {
    std::vector<NotificationPreferenceInput> out;
    const Json* list = bodyMember(body, "preferences");
    // Without a list the update stores nothing and simply answers the current preferences.
    if (!list) return out;
    if (!list->is_array()) throw BadRequestBody{};
    for (const Json& item : *list) {
      // Each entry is checked by itself, so one entry of the wrong type refuses the whole request
      // before anything is stored.
      RequireObject(item);
      NotificationPreferenceInput in;
      in.Category = bodyText(item, "category").value_or("");
      // A flag left out means off, not "keep what is stored": {"category": "order",
      // "email_enabled": true} turns e-mail on and also switches in-app and SMS off. Clients must
      // send all three flags.
      in.InAppEnabled = bodyBool(item, "in_app_enabled").value_or(false);
      in.EmailEnabled = bodyBool(item, "email_enabled").value_or(false);
      in.SMSEnabled = bodyBool(item, "sms_enabled").value_or(false);
      out.push_back(std::move(in));
    }
    return out;
  });
}

// ---- handler frame ----

NotificationQuery notificationQuery(const http::Request& req) {
  // Builds the filter for ListNotifications. Category, level and handled state are only trimmed
  // here, so an unknown word travels on to the service unchanged.
  NotificationQuery q;
  q.Category = std::string(TrimSpace(req.Query("category")));
  q.Level = std::string(TrimSpace(req.Query("level")));
  q.UnreadOnly = queryBool(req.Query("unread_only"));
  q.ImportantOnly = queryBool(req.Query("important_only"));
  q.ArchivedOnly = queryBool(req.Query("archived_only"));
  q.HandledState = std::string(TrimSpace(req.Query("handled_state")));
  // The numbers are the default, the lowest and the highest value: 20 entries per page within 1 to
  // 100. The narrowing to int loses nothing inside these bounds.
  q.Limit = static_cast<int>(queryInt(req.Query("limit"), 20, 1, 100));
  q.Offset = static_cast<int>(queryInt(req.Query("offset"), 0, 0, 100000));
  return q;
}

// ---- routes ----

void unreadCount(const NotificationHandler& h, http::Request& req, http::Response& res) {
  // Each handler here finds the user first and returns at once when there is none, so no service
  // call runs without a user id.
  auto user = notificationUserID(res, req);
  if (!user) return;
  // The service call is passed as a lambda so that it runs inside answer, which produces the
  // response. It captures locals by reference and must therefore finish before the handler
  // returns.
  h.answer(res, [&] { return NotificationUnreadCount(*h.service, *user); });
}

void announcements(const NotificationHandler& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  // Same default and bounds as in notificationQuery; keep the two in step if the paging limits
  // change.
  const int limit = static_cast<int>(queryInt(req.Query("limit"), 20, 1, 100));
  const int offset = static_cast<int>(queryInt(req.Query("offset"), 0, 0, 100000));
  h.answer(res, [&] { return ListAnnouncements(*h.service, *user, limit, offset); });
}

void readAnnouncement(const NotificationHandler& h, http::Request& req, http::Response& res) {
  // The name must match the placeholder in Routes. The pair holds the user id first and the id
  // from the path second, the order in which the service functions take them.
  auto ids = notificationUserAndID(res, req, "announcement_id");
  if (!ids) return;
  h.answer(res, [&] { return MarkAnnouncementRead(*h.service, ids->first, ids->second); });
}

void preferences(const NotificationHandler& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  h.answer(res, [&] { return NotificationPreferences(*h.service, *user); });
}

void updatePreferences(const NotificationHandler& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  // The body is decoded only after the user is known, so a request without a user is turned away
  // before its body matters.
  auto inputs = decodePreferences(res, req);
  if (!inputs) return;
  h.answer(res, [&] { return UpdateNotificationPreferences(*h.service, *user, *inputs); });
}

void readAll(const NotificationHandler& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  h.answer(res, [&] { return MarkAllNotificationsRead(*h.service, *user); });
}

void list(const NotificationHandler& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  // The filter is built outside the lambda, so only the service call itself runs inside answer.
  const NotificationQuery q = notificationQuery(req);
  h.answer(res, [&] { return ListNotifications(*h.service, *user, q); });
}

using BatchOp = Json (*)(const Service&, std::int64_t, const std::vector<std::int64_t>&);

// Common path of batch read and batch delete, whose service functions share the BatchOp signature.
// Archive and handled need an extra bool and so have handlers of their own.
void batchIDs(const NotificationHandler& h, http::Request& req, http::Response& res, BatchOp op) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  auto body = decodeBatch(res, req, nullptr);
  if (!body) return;
  h.answer(res, [&] { return op(*h.service, *user, body->ids); });
}

void batchRead(const NotificationHandler& h, http::Request& req, http::Response& res) {
  batchIDs(h, req, res, MarkManyNotificationsRead);
}

void batchDelete(const NotificationHandler& h, http::Request& req, http::Response& res) {
  batchIDs(h, req, res, DeleteManyNotifications);
}

void batchArchive(const NotificationHandler& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  // The same route sets and clears the state: the value of "archived" goes to the service for all
  // ids of the request.
  auto body = decodeBatch(res, req, "archived");
  if (!body) return;
  h.answer(res, [&] { return SetManyNotificationsArchived(*h.service, *user, body->ids, body->flag); });
}

void batchHandled(const NotificationHandler& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  // Works like batchArchive with its own key; a body that carries "archived" here instead would be
  // read as handled = false.
  auto body = decodeBatch(res, req, "handled");
  if (!body) return;
  h.answer(res, [&] { return SetManyNotificationsHandled(*h.service, *user, body->ids, body->flag); });
}

void readOne(const NotificationHandler& h, http::Request& req, http::Response& res) {
  auto ids = notificationUserAndID(res, req, "notification_id");
  if (!ids) return;
  h.answer(res, [&] { return MarkNotificationRead(*h.service, ids->first, ids->second); });
}

void deleteOne(const NotificationHandler& h, http::Request& req, http::Response& res) {
  auto ids = notificationUserAndID(res, req, "notification_id");
  if (!ids) return;
  h.answer(res, [&] { return DeleteNotification(*h.service, ids->first, ids->second); });
}

}  // namespace

std::shared_ptr<http::Router> NotificationHandler::Routes() const {
  auto tree = http::Router::New();
  if (auth) {
    // The closure takes its own copy of auth and does not refer back to this handler object.
    tree->Use([a = auth](http::Handler next) { return a->RequireUser(std::move(next)); });
  }
  tree->Get("/unread-count", route(unreadCount));
  tree->Get("/announcements", route(announcements));
  tree->Post("/announcements/{announcement_id}/read", route(readAnnouncement));
  tree->Get("/preferences", route(preferences));
  tree->Put("/preferences", route(updatePreferences));
  tree->Post("/read-all", route(readAll));
  tree->Get("/", route(list));
  // POST /batch/read also fits the pattern /{notification_id}/read further down, with "batch" as
  // the id. The fixed path has to win for batchRead to be reached, so keep it ahead of the
  // pattern.
  tree->Post("/batch/read", route(batchRead));
  tree->Post("/batch/delete", route(batchDelete));
  tree->Post("/batch/archive", route(batchArchive));
  tree->Post("/batch/handled", route(batchHandled));
  tree->Post("/{notification_id}/read", route(readOne));
  tree->Delete("/{notification_id}", route(deleteOne));
  return tree;
}

}  // namespace orv::commerce
