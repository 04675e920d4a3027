// The notification centre's operations: list, unread counts, marks and deletion of the caller's
// own rows.

#include "domain/commerce/notify/centre.h"

#include <map>
#include <string>

#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/notify/announcements.h"
#include "domain/commerce/notify/writer.h"

namespace orv::commerce {

namespace {

// Columns a batch may stamp; the SQL text only ever holds one of these fixed names.
enum class TimeColumn { Archived, Handled };

// A missing time becomes an explicit null, so the key stays in the reply.
Json TimeOrNull(const std::optional<db::Time>& t) { return t ? Json(db::FormatRFC3339(*t)) : Json(nullptr); }

Json TextOrNull(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

// " AND `id` IN (?, ...)" with the ids appended to params.
std::string IDList(const std::vector<std::int64_t>& ids, db::Params& params) {
  // Ids 5 and 9 give " AND `id` IN (?, ?)" and append 5 and 9 to params. Placeholders bind by
  // position, so params must already hold the values of all earlier ones. An empty list would give
  // "IN ()", which is why each caller returns before getting here.
  std::string sql = " AND `id` IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    params.emplace_back(ids[i]);
  }
  sql += ")";
  return sql;
}

Json Count(std::int64_t n) { return Json{{"count", n}}; }

Json setManyNotificationTime(const Service& s, std::int64_t userID, const std::vector<std::int64_t>& ids,
                             TimeColumn column, bool enabled) {
  // Comes before the empty-list shortcut, so a switched-off database is reported even when there
  // is nothing to do.
  s.requireDB();
  if (ids.empty()) return Count(0);
  const db::Time now = db::Now();
  // The order follows the placeholders: the mark, updated_at, user_id, then the ids added by
  // IDList. An empty Value clears the mark.
  db::Params params{enabled ? db::Value(now) : db::Value(), db::Value(now), db::Value(userID)};
  // The present mark is not tested, so archiving an archived row again moves archived_at to the
  // new time.
  std::string sql = column == TimeColumn::Archived ? "UPDATE `notifications` SET `archived_at` = ?"
                                                   : "UPDATE `notifications` SET `handled_at` = ?";
  // IDList extends params while the SQL is built, so this must be finished before Exec is called.
  // Doing both inside one call would leave their order to the compiler.
  sql += ", `updated_at` = ? WHERE `user_id` = ?" + IDList(ids, params);
  return Count(s.db.Exec(sql, params).affected_rows);
}

}  // namespace

Json notificationMap(const Notification& n) {
  const std::string_view source = notificationSourceName(n.Category);
  // A blank sender name counts as none, and the source label takes its place in the reply.
  const bool hasSender = n.SenderName && !TrimSpace(*n.SenderName).empty();
  // The link steps in only when no action address is stored at all; a stored empty string is kept.
  // The reply's "link" field still shows the stored link.
  const std::optional<std::string> actionURL = n.ActionURL ? n.ActionURL : n.Link;
  // Stays null when the row has neither address, even if it has a label. With only the link
  // "/orders/5" and no label, the action is {"label": "View", "url": "/orders/5"} while
  // action_label stays null.
  Json action = nullptr;
  if (actionURL) {
    const bool hasLabel = n.ActionLabel && !n.ActionLabel->empty();
    action = Json{{"label", hasLabel ? *n.ActionLabel : std::string("View")}, {"url", *actionURL}};
  }
  return Json{
      {"id", n.ID},
      {"category", n.Category},
      {"level", n.Level},
      {"sender_id", n.SenderID ? Json(*n.SenderID) : Json(nullptr)},
      {"sender_name", hasSender ? *n.SenderName : std::string(source)},
      {"sender_type", n.SenderType},
      {"source_label", source},
      {"title", n.Title},
      {"content", n.Content},
      {"link", TextOrNull(n.Link)},
      {"action_label", TextOrNull(n.ActionLabel)},
      {"action_url", TextOrNull(actionURL)},
      {"action", action},
      {"is_read", n.IsRead},
      {"read_at", TimeOrNull(n.ReadAt)},
      {"handled_at", TimeOrNull(n.HandledAt)},
      {"archived_at", TimeOrNull(n.ArchivedAt)},
      {"created_at", db::FormatRFC3339(n.CreatedAt)},
  };
}

Json ListNotifications(const Service& s, std::int64_t userID, const NotificationQuery& q) {
  s.requireDB();
  // The condition and params grow in step: each "?" added below needs its value appended at the
  // same point. User-supplied values are bound, while the fixed words stand in the SQL itself.
  std::string where = "WHERE `user_id` = ?";
  db::Params params{userID};
  if (!q.Category.empty()) {
    where += " AND `category` = ?";
    params.emplace_back(q.Category);
  }
  if (!q.Level.empty()) {
    where += " AND `level` = ?";
    params.emplace_back(q.Level);
  }
  if (q.ImportantOnly) where += " AND `level` IN ('warning', 'error', 'urgent')";
  if (q.UnreadOnly) where += " AND `is_read` = 0";
  where += q.ArchivedOnly ? " AND `archived_at` IS NOT NULL" : " AND `archived_at` IS NULL";
  // The handled filter combines with the archive filter above, so "handled" alone still leaves out
  // archived rows.
  if (q.HandledState == "handled") where += " AND `handled_at` IS NOT NULL";
  if (q.HandledState == "unhandled") where += " AND `handled_at` IS NULL";

  // COUNT without GROUP BY yields one row even when nothing matches, so the result can be
  // dereferenced directly.
  const std::int64_t total = s.db.QueryRow("SELECT COUNT(*) FROM `notifications` " + where, params)->Get<std::int64_t>(0);
  // Limit and offset go into a copy, in the order of the two placeholders that end the page query.
  // Limit 20 with offset 40 gives the third page.
  db::Params pageParams = params;
  pageParams.emplace_back(q.Limit);
  pageParams.emplace_back(q.Offset);
  Json items = Json::array();
  // Ordering by id gives pages a fixed order. The count and the page are separate statements, so a
  // row arriving between them can make total differ from what the pages show.
  for (const Notification& n : db::Find<Notification>(s.db, where + " ORDER BY `id` DESC LIMIT ? OFFSET ?", pageParams)) {
    items.push_back(notificationMap(n));
  }
  return Json{{"items", std::move(items)}, {"total", total}};
}

Json NotificationUnreadCount(const Service& s, std::int64_t userID) {
  s.requireDB();
  std::map<std::string, std::int64_t> byCategory;  // keys in byte order
  std::int64_t notifications = 0;
  for (const db::Row& row : s.db.Query(
           "SELECT `category`, COUNT(*) FROM `notifications` WHERE `user_id` = ? AND `is_read` = 0 "
           "AND `archived_at` IS NULL GROUP BY `category`",
           {userID})) {
    const std::int64_t n = row.Get<std::int64_t>(1);
    byCategory[row.Get<std::string>(0)] += n;
    // Summed from the groups rather than queried again, so the by_category figures add up to this
    // number.
    notifications += n;
  }
  const std::int64_t announcements = unreadAnnouncementCount(s, userID);
  // Starts as an object so that no unread rows gives {} and not null. Categories without unread
  // rows are absent. Announcements have no entry here: 3 and 2 unread in two categories plus 1
  // announcement give notifications 5 and total 6.
  Json by = Json::object();
  for (const auto& [category, n] : byCategory) by[category] = n;
  return Json{{"notifications", notifications},
              {"announcements", announcements},
              {"total", notifications + announcements},
              {"by_category", std::move(by)}};
}

// There is no test of is_read, so marking a read row again replaces read_at with the present time.
Json MarkNotificationRead(const Service& s, std::int64_t userID, std::int64_t id) {
  s.requireDB();
  const db::Time now = db::Now();
  auto r = s.db.Exec(
      "UPDATE `notifications` SET `is_read` = 1, `read_at` = ?, `updated_at` = ? WHERE `id` = ? AND `user_id` = ?",
      {now, now, id, userID});
  return Json{{"ok", r.affected_rows > 0}};
}

// The is_read = 0 condition keeps the read_at of rows read earlier and leaves them out of the
// count.
Json MarkAllNotificationsRead(const Service& s, std::int64_t userID) {
  s.requireDB();
  const db::Time now = db::Now();
  auto r = s.db.Exec(
      "UPDATE `notifications` SET `is_read` = 1, `read_at` = ?, `updated_at` = ? WHERE `user_id` = ? AND `is_read` = 0",
      {now, now, userID});
  return Count(r.affected_rows);
}

// Like the single mark, this stamps rows that are already read. An id given twice still matches
// its row once.
Json MarkManyNotificationsRead(const Service& s, std::int64_t userID, const std::vector<std::int64_t>& ids) {
  s.requireDB();
  if (ids.empty()) return Count(0);
  const db::Time now = db::Now();
  db::Params params{now, now, userID};
  const std::string sql =
      "UPDATE `notifications` SET `is_read` = 1, `read_at` = ?, `updated_at` = ? WHERE `user_id` = ?" +
      IDList(ids, params);
  return Count(s.db.Exec(sql, params).affected_rows);
}

// Removes the row itself, whether read, archived or handled. An id that is unknown or belongs to
// someone else gives ok false, not an error.
Json DeleteNotification(const Service& s, std::int64_t userID, std::int64_t id) {
  s.requireDB();
  auto r = s.db.Exec("DELETE FROM `notifications` WHERE `id` = ? AND `user_id` = ?", {id, userID});
  return Json{{"ok", r.affected_rows > 0}};
}

Json DeleteManyNotifications(const Service& s, std::int64_t userID, const std::vector<std::int64_t>& ids) {
  s.requireDB();
  if (ids.empty()) return Count(0);
  // The user id goes in first because its placeholder precedes the id list.
  db::Params params{userID};
  const std::string sql = "DELETE FROM `notifications` WHERE `user_id` = ?" + IDList(ids, params);
  return Count(s.db.Exec(sql, params).affected_rows);
}

Json SetManyNotificationsArchived(const Service& s, std::int64_t userID, const std::vector<std::int64_t>& ids,
                                  bool archived) {
  return setManyNotificationTime(s, userID, ids, TimeColumn::Archived, archived);
}

// Handled and archived are independent marks: setting one leaves the other, and the read state, as
// they were.
Json SetManyNotificationsHandled(const Service& s, std::int64_t userID, const std::vector<std::int64_t>& ids,
                                 bool handled) {
  return setManyNotificationTime(s, userID, ids, TimeColumn::Handled, handled);
}

}  // namespace orv::commerce
