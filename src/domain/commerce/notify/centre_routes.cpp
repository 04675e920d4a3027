// The /notifications tree: the centre, the channel preferences and the user side of
// announcements, every route behind RequireUser.

#include <cstdint>
#include <exception>
#include <optional>
#include <sstream>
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

constexpr char kBadRequest[] = "请求参数不正确";

// A body that does not fit its request record.
struct BadBody {};

// ---- request bodies (null stands for an absent member, as for a missing key) ----

const Json* Member(const Json& obj, const char* key) {
  if (obj.is_null()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

void RequireObject(const Json& v) {
  if (!v.is_null() && !v.is_object()) throw BadBody{};
}

bool Flag(const Json& obj, const char* key) {
  const Json* v = Member(obj, key);
  if (!v) return false;
  if (!v->is_boolean()) throw BadBody{};
  return v->get<bool>();
}

std::string Text(const Json& obj, const char* key) {
  const Json* v = Member(obj, key);
  if (!v) return {};
  if (!v->is_string()) throw BadBody{};
  return v->get<std::string>();
}

// Whole JSON numbers within the signed 64-bit range; "1", 1.5 and 1e3 are refused.
std::vector<std::int64_t> IDs(const Json& obj) {
  std::vector<std::int64_t> out;
  const Json* v = Member(obj, "ids");
  if (!v) return out;
  if (!v->is_array()) throw BadBody{};
  for (const Json& id : *v) {
    if (id.is_null()) {
      out.push_back(0);  // matches no row
    } else if (id.is_number_integer() && !(id.is_number_unsigned() && id.get<std::uint64_t>() > INT64_MAX)) {
      out.push_back(id.get<std::int64_t>());
    } else {
      throw BadBody{};
    }
  }
  return out;
}

struct BatchRequest {
  std::vector<std::int64_t> ids;
  bool flag = false;  // `archived` or `handled`
};

// Reads one JSON value from the body and shapes it with `shape`; otherwise answers 400 itself.
template <class T, class Shape>
std::optional<T> decodeNotificationJSON(http::Response& res, const http::Request& req, Shape shape) {
  try {
    std::istringstream in(req.body);
    Json body;
    in >> body;
    RequireObject(body);
    return shape(body);
  } catch (const BadBody&) {
  } catch (const Json::exception&) {
  }
  response::Detail(res, 400, kBadRequest);
  return std::nullopt;
}

std::optional<BatchRequest> decodeBatch(http::Response& res, const http::Request& req, const char* flagKey) {
  return decodeNotificationJSON<BatchRequest>(res, req, [&](const Json& body) {
    BatchRequest out;
    out.ids = IDs(body);
    if (flagKey) out.flag = Flag(body, flagKey);
    return out;
  });
}

std::optional<std::vector<NotificationPreferenceInput>> decodePreferences(http::Response& res,
                                                                          const http::Request& req) {
  return decodeNotificationJSON<std::vector<NotificationPreferenceInput>>(res, req, [](const Json& body) {
    std::vector<NotificationPreferenceInput> out;
    const Json* list = Member(body, "preferences");
    if (!list) return out;
    if (!list->is_array()) throw BadBody{};
    for (const Json& item : *list) {
      RequireObject(item);
      NotificationPreferenceInput in;
      in.Category = Text(item, "category");
      in.InAppEnabled = Flag(item, "in_app_enabled");
      in.EmailEnabled = Flag(item, "email_enabled");
      in.SMSEnabled = Flag(item, "sms_enabled");
      out.push_back(std::move(in));
    }
    return out;
  });
}

// ---- handler frame ----

using H = NotificationHandler;

NotificationQuery notificationQuery(const http::Request& req) {
  NotificationQuery q;
  q.Category = std::string(TrimSpace(req.Query("category")));
  q.Level = std::string(TrimSpace(req.Query("level")));
  q.UnreadOnly = queryBool(req.Query("unread_only"));
  q.ImportantOnly = queryBool(req.Query("important_only"));
  q.ArchivedOnly = queryBool(req.Query("archived_only"));
  q.HandledState = std::string(TrimSpace(req.Query("handled_state")));
  q.Limit = static_cast<int>(queryInt(req.Query("limit"), 20, 1, 100));
  q.Offset = static_cast<int>(queryInt(req.Query("offset"), 0, 0, 100000));
  return q;
}

// ---- routes ----

void unreadCount(const H& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  h.answer(res, [&] { return NotificationUnreadCount(*h.service, *user); });
}

void announcements(const H& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  const int limit = static_cast<int>(queryInt(req.Query("limit"), 20, 1, 100));
  const int offset = static_cast<int>(queryInt(req.Query("offset"), 0, 0, 100000));
  h.answer(res, [&] { return ListAnnouncements(*h.service, *user, limit, offset); });
}

void readAnnouncement(const H& h, http::Request& req, http::Response& res) {
  auto ids = notificationUserAndID(res, req, "announcement_id");
  if (!ids) return;
  h.answer(res, [&] { return MarkAnnouncementRead(*h.service, ids->first, ids->second); });
}

void preferences(const H& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  h.answer(res, [&] { return NotificationPreferences(*h.service, *user); });
}

void updatePreferences(const H& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  auto inputs = decodePreferences(res, req);
  if (!inputs) return;
  h.answer(res, [&] { return UpdateNotificationPreferences(*h.service, *user, *inputs); });
}

void readAll(const H& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  h.answer(res, [&] { return MarkAllNotificationsRead(*h.service, *user); });
}

void list(const H& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  const NotificationQuery q = notificationQuery(req);
  h.answer(res, [&] { return ListNotifications(*h.service, *user, q); });
}

using BatchOp = Json (*)(const Service&, std::int64_t, const std::vector<std::int64_t>&);

void batchIDs(const H& h, http::Request& req, http::Response& res, BatchOp op) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  auto body = decodeBatch(res, req, nullptr);
  if (!body) return;
  h.answer(res, [&] { return op(*h.service, *user, body->ids); });
}

void batchRead(const H& h, http::Request& req, http::Response& res) {
  batchIDs(h, req, res, MarkManyNotificationsRead);
}

void batchDelete(const H& h, http::Request& req, http::Response& res) {
  batchIDs(h, req, res, DeleteManyNotifications);
}

void batchArchive(const H& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  auto body = decodeBatch(res, req, "archived");
  if (!body) return;
  h.answer(res, [&] { return SetManyNotificationsArchived(*h.service, *user, body->ids, body->flag); });
}

void batchHandled(const H& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  auto body = decodeBatch(res, req, "handled");
  if (!body) return;
  h.answer(res, [&] { return SetManyNotificationsHandled(*h.service, *user, body->ids, body->flag); });
}

void readOne(const H& h, http::Request& req, http::Response& res) {
  auto ids = notificationUserAndID(res, req, "notification_id");
  if (!ids) return;
  h.answer(res, [&] { return MarkNotificationRead(*h.service, ids->first, ids->second); });
}

void deleteOne(const H& h, http::Request& req, http::Response& res) {
  auto ids = notificationUserAndID(res, req, "notification_id");
  if (!ids) return;
  h.answer(res, [&] { return DeleteNotification(*h.service, ids->first, ids->second); });
}

}  // namespace

std::shared_ptr<http::Router> NotificationHandler::Routes() const {
  auto tree = http::Router::New();
  if (auth) {
    tree->Use([a = auth](http::Handler next) { return a->RequireUser(std::move(next)); });
  }
  tree->Get("/unread-count", route(unreadCount));
  tree->Get("/announcements", route(announcements));
  tree->Post("/announcements/{announcement_id}/read", route(readAnnouncement));
  tree->Get("/preferences", route(preferences));
  tree->Put("/preferences", route(updatePreferences));
  tree->Post("/read-all", route(readAll));
  tree->Get("/", route(list));
  tree->Post("/batch/read", route(batchRead));
  tree->Post("/batch/delete", route(batchDelete));
  tree->Post("/batch/archive", route(batchArchive));
  tree->Post("/batch/handled", route(batchHandled));
  tree->Post("/{notification_id}/read", route(readOne));
  tree->Delete("/{notification_id}", route(deleteOne));
  return tree;
}

}  // namespace orv::commerce
