// The administrators' announcements (list, save, delete) and the broadcast of an in-app
// notification, with the /admin/announcements route tree.

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/notify/announcements.h"
#include "domain/commerce/orders/id_lists.h"
#include "http/router.h"
#include "middleware/auth.h"

namespace orv::commerce {

namespace {


[[noreturn]] void badBody() { throw HTTPError(400, kBadRequest); }

// Stored times are whole seconds (DATETIME), so a time set here compares as it is stored.
db::Time nowSeconds() { return std::chrono::floor<std::chrono::seconds>(db::Now()); }

// The unknown ids a refused broadcast names, at most.
constexpr int kUnknownIDsNamed = 10;

const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

void readText(const Json& obj, const char* key, std::string& out) {
  if (const Json* v = member(obj, key)) {
    if (!v->is_string()) badBody();
    out = v->get<std::string>();
  }
}

void readText(const Json& obj, const char* key, std::optional<std::string>& out) {
  if (const Json* v = member(obj, key)) {
    if (!v->is_string()) badBody();
    out = v->get<std::string>();
  }
}

void readFlag(const Json& obj, const char* key, bool& out) {
  if (const Json* v = member(obj, key)) {
    if (!v->is_boolean()) badBody();
    out = v->get<bool>();
  }
}

void readID(const Json& obj, const char* key, std::optional<std::int64_t>& out) {
  if (const Json* v = member(obj, key)) {
    if (!v->is_number_integer()) badBody();
    out = v->get<std::int64_t>();
  }
}

// An RFC 3339 time (a datetime-local form is read as UTC too); a blank text counts as absent.
void readTime(const Json& obj, const char* key, std::optional<db::Time>& out) {
  if (const Json* v = member(obj, key)) {
    if (!v->is_string()) badBody();
    if (TrimSpace(v->get<std::string>()).empty()) return;
    out = timePtrFromMap(obj, key);
    if (!out) badBody();
  }
}

// A broadcast field as text: a text as given, a number or flag in its plain form, then trimmed;
// absent or null is empty.
std::string broadcastText(const Json& body, const char* key) {
  const Json* v = member(body, key);
  return v ? std::string(TrimSpace(textForm(*v))) : std::string();
}

// The recipients: each listed id once, in the order given, when every one of them names a user;
// every user when none is listed. A listed id that names no user (0, a negative id, a deleted
// account) refuses the broadcast: sending to the others would not be what was asked.
std::vector<std::int64_t> broadcastRecipients(const Service& s, const std::vector<std::int64_t>& listed) {
  std::vector<std::int64_t> ids;
  if (listed.empty()) {
    for (const auto& row : s.db.Query("SELECT `id` FROM `users` ORDER BY `id`")) ids.push_back(row.Get<std::int64_t>(0));
    return ids;
  }
  std::set<std::int64_t> seen;
  for (std::int64_t id : listed) {
    if (seen.insert(id).second) ids.push_back(id);
  }
  std::set<std::int64_t> found;
  for (const auto& row : s.db.Query("SELECT `id` FROM `users` WHERE `id` IN (" + inPlaceholders(ids.size()) + ")",
                                    idParams(ids))) {
    found.insert(row.Get<std::int64_t>(0));
  }
  std::string unknown;
  int named = 0;
  for (std::int64_t id : ids) {
    if (found.contains(id)) continue;
    if (named++ < kUnknownIDsNamed) unknown += (unknown.empty() ? "" : ", ") + std::to_string(id);
  }
  if (named > 0) {
    if (named > kUnknownIDsNamed) unknown += ", ...";
    throw HTTPError(400, "user_ids names no such user: " + unknown);
  }
  return ids;
}

}  // namespace

Announcement announcementFromBody(const Json& body) {
  if (!body.is_object()) badBody();
  Announcement a;
  std::optional<std::int64_t> id;
  readID(body, "id", id);
  a.ID = id.value_or(0);
  readText(body, "title", a.Title);
  readText(body, "content", a.Content);
  readText(body, "category", a.Category);
  readText(body, "level", a.Level);
  readText(body, "link", a.Link);
  readText(body, "action_label", a.ActionLabel);
  readText(body, "action_url", a.ActionURL);
  readText(body, "target_type", a.TargetType);
  if (const Json* v = member(body, "target_user_ids")) a.TargetUserIDs = jsonRawFromAny(*v);
  readFlag(body, "is_pinned", a.IsPinned);
  readFlag(body, "is_published", a.IsPublished);
  readTime(body, "published_at", a.PublishedAt);
  readTime(body, "expires_at", a.ExpiresAt);
  readID(body, "created_by", a.CreatedBy);
  readID(body, "created_by_id", a.CreatedByID);
  readText(body, "target_audience", a.TargetAudience);
  return a;
}

Json AdminListAnnouncements(const Service& s, const AdminListQuery& lq) {
  s.requireDB();
  PreparedQuery q;
  q.from = "`announcements`";
  if (!lq.Status.empty()) {
    q.where.push_back("(`level` = ? OR `target_audience` = ?)");
    q.params.emplace_back(lq.Status);
    q.params.emplace_back(lq.Status);
  }
  if (!lq.Search.empty()) {
    q.where.push_back("(`title` LIKE ? OR `content` LIKE ?)");
    const std::string like = "%" + lq.Search + "%";
    q.params.emplace_back(like);
    q.params.emplace_back(like);
  }
  q.order = "`is_pinned` DESC, `id` DESC";
  return adminPage<Announcement>(s.db, q, lq, announcementMap);
}

Json AdminSaveAnnouncement(const Service& s, std::int64_t id, Announcement a, std::int64_t adminID) {
  s.requireDB();
  if (TrimSpace(a.Title).empty()) throw HTTPError(400, "announcement title is required");

  // Only the empty text counts as missing here; texts are stored as given.
  if (a.Level.empty()) a.Level = "info";
  if (a.Category.empty()) a.Category = "announcement";
  if (a.TargetType.empty()) a.TargetType = a.TargetAudience.empty() ? "all" : a.TargetAudience;
  if (a.TargetAudience.empty()) a.TargetAudience = a.TargetType;
  if (id == 0) a.IsPublished = true;

  const db::Time now = nowSeconds();
  if (a.IsPublished && !a.PublishedAt) a.PublishedAt = now;
  if (adminID > 0) {
    if (!a.CreatedByID) a.CreatedByID = adminID;
    if (!a.CreatedBy) a.CreatedBy = adminID;
  }

  if (id == 0) {
    a.ID = 0;
    a.CreatedAt = now;
    a.UpdatedAt = now;
    db::Insert(s.db, a);
    return announcementMap(a);
  }

  // The whole body is written, so an update can unpin, unpublish or clear the window; the row
  // keeps its creation time.
  a.ID = id;
  const db::RecordInfo& info = db::Info<Announcement>();
  db::Assignments set;
  db::detail::ForEachField(a, [&](std::size_t i, const auto& field) {
    if (i == info.id || i == info.created_at || i == info.updated_at) return;
    set.emplace_back(info.fields[i].column, db::detail::ToDB(field));
  });
  db::UpdateColumns<Announcement>(s.db, id, set);
  if (auto row = s.db.QueryRow("SELECT `created_at` FROM `announcements` WHERE `id` = ?", {id})) {
    a.CreatedAt = row->Get<db::Time>(0);
  }
  Json out = announcementMap(a);
  if (a.CreatedAt == db::Time{}) out["created_at"] = nullptr;  // no such row
  return out;
}

Json AdminDeleteAnnouncement(const Service& s, std::int64_t id) {
  s.requireDB();
  return deleteByID(s.db, "announcements", id);
}

BroadcastRequest broadcastRequestFromBody(const Json& body) {
  if (!body.is_null() && !body.is_object()) throw BadRequestBody{};
  const Json obj = body.is_object() ? body : Json::object();
  BroadcastRequest r;
  r.Title = broadcastText(obj, "title");
  r.Content = broadcastText(obj, "content");
  r.Level = broadcastText(obj, "level");
  r.Category = broadcastText(obj, "category");
  r.Link = broadcastText(obj, "link");
  r.UserIDs = bodyIDList(obj, "user_ids");
  return r;
}

Json AdminSendNotification(const Service& s, std::int64_t adminID, const BroadcastRequest& req) {
  s.requireDB();
  const std::string& title = req.Title;
  const std::string& content = req.Content;
  if (title.empty() || content.empty()) throw HTTPError(400, "notification title and content are required");
  const std::string level = defaultString(req.Level, "info");
  const std::string category = defaultString(req.Category, "system");
  const std::string& link = req.Link;
  const std::vector<std::int64_t> recipients = broadcastRecipients(s, req.UserIDs);

  // One statement per row and no transaction: rows written before a failure stay.
  std::int64_t created = 0;
  for (std::int64_t userID : recipients) {
    Notification n;
    n.UserID = userID;
    n.Category = category;
    n.Level = level;
    if (adminID > 0) n.SenderID = adminID;
    n.SenderName = "Admin";
    n.SenderType = "admin";
    n.Title = title;
    n.Content = content;
    if (!link.empty()) n.Link = link;
    db::Insert(s.db, n);
    ++created;
  }
  return Json{{"created", created}};
}

// ---- routes ----

namespace {

std::int64_t callerID(const http::Request& req) {
  const auto* p = middleware::PrincipalFromContext(req);
  return p ? p->ID : 0;
}

void listAnnouncements(const AdminHandler& h, http::Request& req, http::Response& res) {
  adminAnswer(h, res, [&] { return AdminListAnnouncements(*h.service, adminQuery(req)); });
}

void saveAnnouncement(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = optionalPathID(res, req, "announcement_id");
  if (!id) return;
  Json body;
  if (!decodeAdminObject(res, req, body)) return;
  adminAnswer(h, res,
              [&] { return AdminSaveAnnouncement(*h.service, *id, announcementFromBody(body), callerID(req)); });
}

void sendNotification(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto broadcast = decodeRequestBody<BroadcastRequest>(res, req, broadcastRequestFromBody);
  if (!broadcast) return;
  adminAnswer(h, res, [&] { return AdminSendNotification(*h.service, callerID(req), *broadcast); });
}

void deleteAnnouncement(const AdminHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("announcement_id"));
  if (!id) return;
  adminAnswer(h, res, [&] { return AdminDeleteAnnouncement(*h.service, *id); });
}

}  // namespace

std::shared_ptr<http::Router> AdminHandler::AnnouncementRoutes() const {
  auto tree = adminGuardedTree(*this);
  tree->Get("/", adminRoute(*this, listAnnouncements));
  tree->Post("/", adminRoute(*this, saveAnnouncement));
  tree->Post("/notifications", adminRoute(*this, sendNotification));
  tree->Put("/{announcement_id}", adminRoute(*this, saveAnnouncement));
  tree->Delete("/{announcement_id}", adminRoute(*this, deleteAnnouncement));
  return tree;
}

}  // namespace orv::commerce
