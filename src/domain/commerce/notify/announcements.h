#pragma once
// Announcements: the user list with read marks, the unread count the notification centre shows,
// and the administrators' announcements and broadcast.
//
// Visible now = published, published_at null or not after now, expires_at null or after now.
// The target fields are shown only; every signed-in user sees every visible announcement.

#include <cstdint>
#include <string>
#include <vector>

#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

struct AdminListQuery;

// ---- user side ----

// {"items", "total"} of the announcements visible now, pinned first; each with `is_read`.
Json ListAnnouncements(const Service& s, std::int64_t userID, int limit, int offset);
// {"ok": true}.
Json MarkAnnouncementRead(const Service& s, std::int64_t userID, std::int64_t announcementID);
// Announcements visible now that the user has not read.
std::int64_t unreadAnnouncementCount(const Service& s, std::int64_t userID);

// ---- announcement objects ----

// The reply shape of an announcement (lists and the save reply): fallbacks filled in
// ("announcement", "info", "all"), action_url falling back to link, created_by to created_by_id,
// target_user_ids parsed (null when absent or not valid JSON).
Json announcementMap(const Announcement& a);
// The save body read by its JSON keys: absent texts empty, flags false, times and ids null;
// created_at/updated_at are the server's and are not read. A value of the wrong kind throws
// HTTPError 400 "请求参数不正确".
Announcement announcementFromBody(const Json& body);

// ---- administrators ----

// {"items", "total", "limit", "offset"} over all announcements; Status matches level or
// target_audience, Search is a LIKE on title or content; pinned first, then newest.
Json AdminListAnnouncements(const Service& s, const AdminListQuery& lq);
// Create (id 0, always published) or update (every editable column written from the body);
// answers the completed record.
Json AdminSaveAnnouncement(const Service& s, std::int64_t id, Announcement a, std::int64_t adminID);
// {"deleted": true, "id"}; 404 "record not found". Read marks stay.
Json AdminDeleteAnnouncement(const Service& s, std::int64_t id);
// The broadcast body: texts as given (a number or flag in its plain form), and the listed user ids
// read as every id list of a body is (bodyIDList: whole JSON numbers, at most 1,000; anything
// else is BadRequestBody, a longer list HTTPError 400). No list, null or [] means every user.
struct BroadcastRequest {
  std::string Title;
  std::string Content;
  std::string Level;
  std::string Category;
  std::string Link;
  std::vector<std::int64_t> UserIDs;
};
BroadcastRequest broadcastRequestFromBody(const Json& body);
// One "admin" notification row per recipient (each listed user once, else every user);
// {"created": n}. A listed id that names no user refuses the whole broadcast with 400 before
// anything is written.
Json AdminSendNotification(const Service& s, std::int64_t adminID, const BroadcastRequest& req);

}  // namespace orv::commerce
