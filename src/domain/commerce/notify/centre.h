#pragma once
// The signed-in user's notification centre over `notifications`: the filtered list, unread
// counts, read, handled and archive marks, and deletion. Every statement carries the caller's
// user id, so ids of other users' rows are simply not found. Each operation throws HTTPError 503
// when the database is switched off.

#include <cstdint>
#include <string>
#include <vector>

#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// The list filter of GET /notifications/.
struct NotificationQuery {
  std::string Category;      // empty: any
  std::string Level;         // empty: any
  bool UnreadOnly = false;
  bool ImportantOnly = false;  // level warning, error or urgent
  bool ArchivedOnly = false;   // true: archived rows only; false: unarchived rows only
  std::string HandledState;    // "handled", "unhandled"; any other word: no filter
  int Limit = 20;
  int Offset = 0;
};

// The reply object of one row (sender name, source label and action filled in).
Json notificationMap(const Notification& n);

// {"items", "total"}, newest first.
Json ListNotifications(const Service& s, std::int64_t userID, const NotificationQuery& q);
// {"notifications", "announcements", "total", "by_category"} over unread, unarchived rows and
// the visible announcements the user has not read.
Json NotificationUnreadCount(const Service& s, std::int64_t userID);
// {"ok": a row changed}.
Json MarkNotificationRead(const Service& s, std::int64_t userID, std::int64_t id);
Json DeleteNotification(const Service& s, std::int64_t userID, std::int64_t id);
// {"count": rows changed}; archived rows included.
Json MarkAllNotificationsRead(const Service& s, std::int64_t userID);
// {"count": rows changed}; an empty id list touches nothing.
Json MarkManyNotificationsRead(const Service& s, std::int64_t userID, const std::vector<std::int64_t>& ids);
Json DeleteManyNotifications(const Service& s, std::int64_t userID, const std::vector<std::int64_t>& ids);
// Sets archived_at / handled_at to now (flag true) or clears it (false).
Json SetManyNotificationsArchived(const Service& s, std::int64_t userID, const std::vector<std::int64_t>& ids,
                                  bool archived);
Json SetManyNotificationsHandled(const Service& s, std::int64_t userID, const std::vector<std::int64_t>& ids,
                                 bool handled);

}  // namespace orv::commerce
