// Announcements on the user side: the visible list with the caller's read marks, the read mark
// and the unread count; and the reply shape shared with the administrators' routes.

#include "domain/commerce/notify/announcements.h"

#include <algorithm>
#include <set>
#include <string>

#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/core/values.h"

namespace orv::commerce {

namespace {

// The visibility window; both placeholders take the same "now".
constexpr char kVisible[] =
    "`is_published` = 1 AND (`published_at` IS NULL OR `published_at` <= ?) AND "
    "(`expires_at` IS NULL OR `expires_at` > ?)";

// An absent value becomes an explicit null, so the key is present in every reply.
Json timeOrNull(const std::optional<db::Time>& t) { return t ? Json(db::FormatRFC3339(*t)) : Json(nullptr); }

Json textOrNull(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

}  // namespace

// The two target fields stand in for each other before "all" applies: an empty TargetType with
// TargetAudience "vip" answers "vip" for both, and two empty ones answer "all" for both.
Json announcementMap(const Announcement& a) {
  Json out = Json::object();
  out["id"] = a.ID;
  out["title"] = a.Title;
  out["content"] = a.Content;
  out["category"] = defaultString(a.Category, "announcement");
  out["level"] = defaultString(a.Level, "info");
  out["link"] = textOrNull(a.Link);
  out["action_label"] = textOrNull(a.ActionLabel);
  // The test is for presence, not for content: an action URL stored as "" is answered as "" and
  // does not fall back to the link.
  out["action_url"] = textOrNull(a.ActionURL ? a.ActionURL : a.Link);
  out["target_type"] = defaultString(firstNonEmpty({a.TargetType, a.TargetAudience}), "all");
  out["target_user_ids"] = jsonAnyValue(a.TargetUserIDs);
  out["is_published"] = a.IsPublished;
  out["is_pinned"] = a.IsPinned;
  out["published_at"] = timeOrNull(a.PublishedAt);
  out["expires_at"] = timeOrNull(a.ExpiresAt);
  const auto author = a.CreatedBy ? a.CreatedBy : a.CreatedByID;
  out["created_by"] = author ? Json(*author) : Json(nullptr);
  out["target_audience"] = defaultString(firstNonEmpty({a.TargetAudience, a.TargetType}), "all");
  out["created_at"] = db::FormatRFC3339(a.CreatedAt);
  return out;
}

// Works in up to three queries: the count of all visible announcements, the requested page, and
// the caller's read marks for that page. The total therefore does not depend on limit or offset.
Json ListAnnouncements(const Service& s, std::int64_t userID, int limit, int offset) {
  s.requireDB();
  // Out-of-range values are pulled to the nearest bound, not refused: a limit of 500 becomes 100,
  // an offset of -5 becomes 0.
  limit = std::clamp(limit, 1, 100);
  offset = std::clamp(offset, 0, 100000);
  // Read once and used for both the count and the page, so an announcement that starts or expires
  // in between is judged alike by the two.
  const db::Time now = db::Now();
  const std::string where = std::string(" WHERE ") + kVisible;

  auto count = s.db.QueryRow("SELECT COUNT(*) FROM `announcements`" + where, {now, now});
  const std::int64_t total = count ? count->Get<std::int64_t>(0) : 0;

  // MariaDB sorts NULL published_at after the dated rows in a descending sort.
  const auto page = db::Find<Announcement>(
      s.db, where + " ORDER BY `is_pinned` DESC, `published_at` DESC, `id` DESC LIMIT ? OFFSET ?",
      {now, now, static_cast<std::int64_t>(limit), static_cast<std::int64_t>(offset)});

  std::set<std::int64_t> read;
  // An empty page skips the query, since IN () without any placeholder is not valid SQL.
  if (!page.empty()) {
    std::string marks;
    // The parameters must follow the placeholders: the user first, then one id for each mark.
    // Three announcements give "?, ?, ?" and four parameters.
    db::Params params{userID};
    for (const auto& a : page) {
      marks += marks.empty() ? "?" : ", ?";
      params.emplace_back(a.ID);
    }
    db::Rows rows = s.db.Query(
        "SELECT `announcement_id` FROM `announcement_reads` WHERE `user_id` = ? AND `announcement_id` IN (" + marks +
            ")",
        params);
    for (const auto& row : rows) read.insert(row.Get<std::int64_t>(0));
  }

  Json items = Json::array();
  for (const auto& a : page) {
    Json item = announcementMap(a);
    item["is_read"] = read.count(a.ID) > 0;
    items.push_back(std::move(item));
  }
  return Json{{"items", std::move(items)}, {"total", total}};
}

Json MarkAnnouncementRead(const Service& s, std::int64_t userID, std::int64_t announcementID) {
  s.requireDB();
  // The first read time stays; the announcement itself is not looked up.
  auto existing = s.db.QueryRow("SELECT `id` FROM `announcement_reads` WHERE `announcement_id` = ? AND `user_id` = ?",
                                {announcementID, userID});
  // The lookup spares a repeated call the insert. It cannot exclude a second request running at
  // the same time, so the insert below still has to accept a duplicate key; any other database
  // error goes to the caller.
  if (!existing) {
    AnnouncementRead mark;
    mark.AnnouncementID = announcementID;
    mark.UserID = userID;
    mark.ReadAt = db::Now();
    try {
      db::Insert(s.db, mark);
    } catch (const db::Error& e) {
      // A concurrent request of the same user stored the mark first: the outcome is the same.
      if (!e.IsDuplicateKey()) throw;
    }
  }
  return Json{{"ok", true}};
}

// Uses the same visibility condition as ListAnnouncements, so both agree on what can be seen.
// Counting starts from the announcements, so a read mark left behind by a deleted one changes
// nothing.
std::int64_t unreadAnnouncementCount(const Service& s, std::int64_t userID) {
  s.requireDB();
  const db::Time now = db::Now();
  // The two window placeholders come first in the text, so the parameters are now, now and then
  // the user.
  auto row = s.db.QueryRow(std::string("SELECT COUNT(*) FROM `announcements` a WHERE ") + kVisible +
                               " AND NOT EXISTS (SELECT 1 FROM `announcement_reads` r"
                               " WHERE r.`announcement_id` = a.`id` AND r.`user_id` = ?)",
                           {now, now, userID});
  return row ? row->Get<std::int64_t>(0) : 0;
}

}  // namespace orv::commerce
