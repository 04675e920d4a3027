// Ticket vocabulary, views, readers and the shared writers.

#include "domain/commerce/tickets/ticket_model.h"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>

#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/package_tables.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/tickets/ticket_claim.h"
#include "text/utf8.h"

namespace orv::commerce {

namespace {

// normalizeTicketStatus compares lower-cased input with these words, so an entry with a capital
// letter could never match. The array size is part of the type and has to grow with the list.
constexpr std::array<std::string_view, 7> kStatuses{"open",     "pending",  "processing", "waiting_user",
                                                    "answered", "resolved", "closed"};

Json timeOrNull(const std::optional<db::Time>& t) { return t ? Json(db::FormatRFC3339(*t)) : Json(nullptr); }
template <class T>
Json orNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
// The text is copied into the value, so the caller's view need not outlive the parameter list.
db::Value nullIfEmpty(std::string_view text) {
  return text.empty() ? db::Value() : db::Value(std::string(text));
}

// The "active" and "suspended" instances among the ids, of any owner, in one read; none for no
// ids or a failed read.
std::vector<Instance> attachableInstancesIn(const Service& s, const std::vector<std::int64_t>& ids) {
  // An empty list would produce "IN ()", which is not valid SQL, so it is answered without a
  // query.
  if (ids.empty()) return {};
  QueryScope scope = ticketAttachableInstanceScope();
  // Marks are matched by position: the scope's condition stands first in the WHERE text, so its
  // values go first and appendIDMarks adds the ids behind them.
  db::Params params = scope.params;
  const std::string tail = "WHERE " + scope.sql + " AND id IN (" + appendIDMarks(ids, params) + ")";
  try {
    return db::Find<Instance>(s.db, tail, params);
  } catch (const std::exception&) {
    // The read errors end here, so ticket views still render, only with null in place of the
    // instance.
    return {};  // a failed read shows no cards
  }
}

// "T" and the UTC date of `now` as eight digits.
std::string ticketNoPrefix(db::Time now) {
  // Rounding down to whole days drops the time of day, so every number made within one UTC day
  // shares its prefix.
  auto day = std::chrono::floor<std::chrono::days>(now);
  std::chrono::year_month_day ymd{day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "T%04d%02u%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

}  // namespace

// Three ids give "?,?,?" and three new values in the same order; a repeated id gets its own mark
// and value. An empty list gives "", so callers building an IN list have to handle that case
// first.
std::string appendIDMarks(const std::vector<std::int64_t>& ids, db::Params& params) {
  std::string marks;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    marks += i == 0 ? "?" : ",?";
    params.emplace_back(ids[i]);
  }
  return marks;
}

// ---- vocabulary ----

std::string normalizeTicketStatus(std::string_view value) {
  // " Closed " becomes "closed" and is accepted, while "close" gives "" because the whole word has
  // to match.
  std::string v = ToLowerASCII(TrimSpace(value));
  for (std::string_view s : kStatuses) {
    if (v == s) return v;
  }
  return "";
}

std::string normalizeTicketPriority(std::string_view value) {
  std::string v = ToLowerASCII(TrimSpace(value));
  if (v == "low" || v == "high" || v == "urgent") return v;
  return "normal";
}

std::string normalizeTicketActorType(std::string_view value) {
  std::string v = ToLowerASCII(TrimSpace(value));
  if (v == "admin" || v == "system") return v;
  return "user";
}

// The comparison is exact, so " Closed" counts as unfinished; pass a status that is already
// normalized.
bool isFinishedTicketStatus(std::string_view status) { return status == "resolved" || status == "closed"; }

// Both bounds are inclusive: with min 2 and max 5, lengths 2 and 5 pass while 1 and 6 throw. The
// text is measured as given, so surrounding blanks count unless the caller trimmed them.
void checkTicketTextLength(std::string_view text, std::size_t min, std::size_t max, const char* refusal) {
  std::size_t n = orv::text::utf8Length(text);
  if (n < min || n > max) throw HTTPError(400, refusal);
}

std::optional<std::string> trimTicketComment(const std::optional<std::string>& comment) {
  if (!comment) return std::nullopt;
  std::string_view t = TrimSpace(*comment);
  if (t.empty()) return std::nullopt;
  // The cut comes after the trim, so leading blanks don't use up the 1,000 characters. The result
  // can still end in a blank when the cut falls just behind one.
  return std::string(text::utf8Prefix(t, 1000));
}

// ---- views ----

Json ticketInstanceCard(const Instance& i) {
  Json j = Json::object();
  j["id"] = i.ID;
  j["status"] = i.Status;
  j["hostname"] = orNull(i.Hostname);
  j["main_ip"] = orNull(i.MainIP);
  j["cpu"] = orNull(i.CPU);
  j["memory"] = orNull(i.Memory);
  j["in_bw"] = orNull(i.InBW);
  j["out_bw"] = orNull(i.OutBW);
  j["expires_at"] = timeOrNull(i.ExpiresAt);
  return j;
}

// The card is placed in the view unchecked; the ownership and status rules are applied by the
// readers that build it, such as ticketInstance.
Json ticketSummaryView(const Ticket& t, std::int64_t messageCount, const Json& instanceCard) {
  Json j = Json::object();
  j["id"] = t.ID;
  j["ticket_no"] = t.TicketNo;
  j["subject"] = t.Subject;
  j["status"] = t.Status;
  j["priority"] = t.Priority;
  j["department_id"] = orNull(t.DepartmentID);
  j["department_name"] = orNull(t.DepartmentName);
  j["instance"] = instanceCard;
  j["assignee"] = nullptr;
  j["assigned_at"] = timeOrNull(t.AssignedAt);
  j["last_message_at"] = timeOrNull(t.LastMessageAt);
  j["last_reply_by"] = orNull(t.LastReplyBy);
  j["unread_count"] = t.UserUnreadCount;
  j["message_count"] = messageCount;
  // The rating alone decides whether this object exists: a stored comment or rating time without a
  // rating is not shown.
  if (t.SatisfactionRating) {
    j["satisfaction"] = Json{{"rating", *t.SatisfactionRating},
                             {"comment", orNull(t.SatisfactionComment)},
                             {"rated_at", timeOrNull(t.SatisfactionRatedAt)}};
  } else {
    j["satisfaction"] = nullptr;
  }
  j["created_at"] = db::FormatRFC3339(t.CreatedAt);
  j["updated_at"] = db::FormatRFC3339(t.UpdatedAt);
  return j;
}

Json ticketMessageMap(const TicketMessage& m) {
  Json list = jsonList(m.Attachments);
  Json j = Json::object();
  j["id"] = m.ID;
  j["ticket_id"] = m.TicketID;
  j["sender_type"] = m.SenderType;
  j["sender_id"] = orNull(m.SenderID);
  j["sender_name"] = nullptr;
  j["content"] = m.Content;
  // Clients can rely on a list here: stored text that does not yield an array is shown as an empty
  // one.
  j["attachments"] = list.is_array() ? list : Json::array();
  j["is_internal"] = m.IsInternal;
  j["created_at"] = db::FormatRFC3339(m.CreatedAt);
  return j;
}

Json ticketEventMaps(const std::vector<TicketEvent>& events) {
  Json out = Json::array();
  for (const TicketEvent& e : events) {
    std::optional<Json> meta = jsonObject(e.Meta);
    Json j = Json::object();
    j["id"] = e.ID;
    j["ticket_id"] = e.TicketID;
    j["actor_type"] = e.ActorType;
    j["actor_id"] = orNull(e.ActorID);
    j["event_type"] = e.EventType;
    j["from_value"] = orNull(e.FromValue);
    j["to_value"] = orNull(e.ToValue);
    j["message"] = orNull(e.Message);
    // Meta that does not read as a JSON object is shown as null, and the event itself stays in the
    // list.
    j["meta"] = meta ? *meta : Json(nullptr);
    j["created_at"] = db::FormatRFC3339(e.CreatedAt);
    out.push_back(std::move(j));
  }
  return out;
}

Json ticketDepartmentMap(const TicketDepartment& d) {
  Json j = Json::object();
  j["id"] = d.ID;
  j["code"] = orNull(d.Code);
  j["name"] = d.Name;
  j["description"] = orNull(d.Description);
  j["is_enabled"] = d.IsEnabled;
  j["sort_order"] = d.SortOrder;
  j["min_member_level"] = orNull(d.MinMemberLevel);
  j["auto_reply_enabled"] = d.AutoReplyEnabled;
  j["auto_reply_content"] = orNull(d.AutoReplyContent);
  j["created_at"] = db::FormatRFC3339(d.CreatedAt);
  j["updated_at"] = db::FormatRFC3339(d.UpdatedAt);
  return j;
}

// ---- readers ----

std::map<std::int64_t, std::int64_t> ticketMessageCounts(const Service& s, const std::vector<std::int64_t>& ids) {
  // A ticket without messages yields no group and so has no entry in the map; callers must treat a
  // missing id as 0. Unlike the instance card readers, this one lets a failed query throw.
  std::map<std::int64_t, std::int64_t> out;
  if (ids.empty()) return out;
  db::Params params;
  const std::string sql =
      "SELECT ticket_id, COUNT(*) FROM ticket_messages WHERE ticket_id IN (" + appendIDMarks(ids, params) + ") GROUP BY ticket_id";
  for (const db::Row& row : s.db.Query(sql, params)) {
    out[row.Get<std::int64_t>(0)] = row.Get<std::int64_t>(1);
  }
  return out;
}

std::map<std::int64_t, Json> ticketInstances(const Service& s, const std::vector<std::int64_t>& instanceIDs,
                                             std::int64_t userID) {
  std::map<std::int64_t, Json> out;
  for (const Instance& row : attachableInstancesIn(s, instanceIDs)) {
    // The query selects by id and scope, not by owner, so this test is what keeps another user's
    // instance out of the result.
    if (row.UserID == userID) out[row.ID] = ticketInstanceCard(row);
  }
  return out;
}

std::map<std::int64_t, Json> ticketInstanceCards(const Service& s, const std::vector<Ticket>& tickets) {
  std::vector<std::int64_t> ids;
  for (const Ticket& t : tickets) {
    if (t.InstanceID) ids.push_back(*t.InstanceID);
  }
  // Rows are indexed by instance id because several tickets can name the same instance. With
  // tickets 1 and 2 both on instance 7, the query returns one row and the second pass gives each
  // ticket its own card.
  std::map<std::int64_t, Instance> byID;
  for (Instance& row : attachableInstancesIn(s, ids)) byID.emplace(row.ID, std::move(row));
  std::map<std::int64_t, Json> out;
  for (const Ticket& t : tickets) {
    if (!t.InstanceID) continue;
    auto it = byID.find(*t.InstanceID);
    // The owner is compared ticket by ticket, since the list may hold tickets of different users.
    if (it != byID.end() && it->second.UserID == t.UserID) out[t.ID] = ticketInstanceCard(it->second);
  }
  return out;
}

Json ticketInstance(const Service& s, const std::optional<std::int64_t>& instanceID, std::int64_t userID) {
  if (!instanceID) return nullptr;
  auto cards = ticketInstances(s, {*instanceID}, userID);
  auto it = cards.find(*instanceID);
  return it == cards.end() ? Json(nullptr) : it->second;
}

Json ticketSummary(const Service& s, const Ticket& t, std::int64_t messageCount) {
  // A count of 0 is taken as "not known" and read from the table, except for a ticket with id 0,
  // which has no stored row to count for. A failed count leaves 0 and the summary is still
  // returned.
  if (messageCount == 0 && t.ID != 0) {
    try {
      auto counts = ticketMessageCounts(s, {t.ID});
      messageCount = counts.contains(t.ID) ? counts[t.ID] : 0;
    } catch (const std::exception&) {
      messageCount = 0;
    }
  }
  return ticketSummaryView(t, messageCount, ticketInstance(s, t.InstanceID, t.UserID));
}

// ---- writers ----

std::string newTicketNo(const Service& s) {
  const db::Time now = db::Now();
  const std::string prefix = ticketNoPrefix(now);
  // A failed random draw, a failed count and a number already in use each spend one of the ten
  // attempts, so the loop always ends.
  for (int attempt = 0; attempt < 10; ++attempt) {
    unsigned char b[3];
    if (RAND_bytes(b, sizeof b) != 1) continue;
    char hex[8];
    // Each byte becomes two digits with a leading zero, so bytes 10, 255 and 3 give "0AFF03". The
    // six digits and the terminator fit in the buffer's eight bytes.
    std::snprintf(hex, sizeof hex, "%02X%02X%02X", b[0], b[1], b[2]);
    std::string candidate = prefix + hex;
    try {
      auto row = s.db.QueryRow("SELECT COUNT(*) FROM tickets WHERE ticket_no = ?", {candidate});
      if (row && row->Get<std::int64_t>(0) == 0) return candidate;
    } catch (const std::exception&) {
      // a failed count counts as a clash
    }
  }
  // This path needs neither the database nor the random source, so it works when those are what
  // failed. The nanosecond count has 19 digits, making the number 28 characters long instead of
  // the usual 15.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return prefix + std::to_string(nanos);
}

Ticket lockUserTicket(const Service& s, std::int64_t userID, std::int64_t ticketID) {
  // The user id is part of the condition, so another user's ticket looks the same as a missing
  // one. The row lock lasts until the transaction ends, which makes later checks of the ticket's
  // status reliable within it.
  auto rows = db::Find<Ticket>(s.db, "WHERE id = ? AND user_id = ? LIMIT 1 FOR UPDATE", {ticketID, userID});
  if (rows.empty()) throw HTTPError(404, "ticket not found");
  return std::move(rows.front());
}

void ensureUserInstance(const Service& s, std::int64_t userID, std::int64_t instanceID) {
  QueryScope scope = ticketAttachableInstanceScope();
  // Here the scope's condition comes last in the SQL, so its values follow the two ids, the
  // reverse of attachableInstancesIn.
  db::Params params{instanceID, userID};
  params.insert(params.end(), scope.params.begin(), scope.params.end());
  auto row = s.db.QueryRow("SELECT COUNT(*) FROM instances WHERE id = ? AND user_id = ? AND " + scope.sql, params);
  // A failed query throws on to the caller and is not turned into "not found".
  if (!row || row->Get<std::int64_t>(0) == 0) throw HTTPError(404, "instance not found");
}

TicketMessage addTicketMessageWithOptions(const Service& s, Ticket& ticket, std::string_view senderType,
                                          std::optional<std::int64_t> senderID, const std::string& content,
                                          const std::optional<Json>& attachments, std::string_view nextStatus,
                                          bool internal) {
  // Bounding runs before the first write, so a refused list leaves no message row behind.
  const std::optional<Json> kept = boundedTicketAttachments(attachments);
  TicketMessage m;
  m.TicketID = ticket.ID;
  m.SenderType = std::string(senderType);
  m.SenderID = senderID;
  m.Content = content;
  m.Attachments = db::JSONRaw(kept ? kept->dump() : "[]");
  m.IsInternal = internal;
  // The insert precedes the claim because the claim is given the message, and the update below
  // finds the row by its id.
  db::Insert(s.db, m);

  Json claimed = claimMessageAttachments(s, ticket, m, senderType, senderID, content, kept);
  // The list is rewritten only when a user or staff message names at least one image token;
  // otherwise the row keeps the bounded list stored above. The message object is changed along
  // with the row, so the returned message matches what is stored.
  if (normalizeTicketActorType(senderType) != "system" && !attachmentTokens(content, kept).empty()) {
    m.Attachments = db::JSONRaw(claimed.dump());
    m.UpdatedAt = db::Now();
    s.db.Exec("UPDATE ticket_messages SET attachments = ?, updated_at = ? WHERE id = ?",
              {m.Attachments.Value(), m.UpdatedAt, m.ID});
  }

  const db::Time now = db::Now();
  // These comparisons are exact, unlike the normalized one above, so callers must pass "user" or
  // "admin" in just that form for a counter to move. A user message adds 1 to the staff counter
  // and a public staff reply adds 1 to the user's; internal notes and system messages add to
  // neither.
  const bool fromUser = senderType == "user";
  const bool fromStaff = senderType == "admin" && !internal;
  // The counters are raised in SQL from their stored values, not from the ticket object. Internal
  // notes also set the status, reply time and last sender, and the next status is written as
  // given, without a check against the vocabulary.
  s.db.Exec(
      "UPDATE tickets SET status = ?, last_message_at = ?, last_reply_by = ?, "
      "admin_unread_count = admin_unread_count + ?, user_unread_count = user_unread_count + ?, updated_at = ? "
      "WHERE id = ?",
      {std::string(nextStatus), now, std::string(senderType), std::int64_t{fromUser ? 1 : 0},
       std::int64_t{fromStaff ? 1 : 0}, now, ticket.ID});
  // The caller's ticket now matches the row except for the unread counters, which keep the values
  // they had when it was loaded.
  ticket.Status = std::string(nextStatus);
  ticket.LastMessageAt = now;
  ticket.LastReplyBy = std::string(senderType);
  ticket.UpdatedAt = now;
  return m;
}

void addTicketEvent(const Service& s, std::int64_t ticketID, std::string_view actorType,
                    std::optional<std::int64_t> actorID, std::string_view eventType, std::string_view from,
                    std::string_view to, std::string_view message, const std::optional<Json>& meta) {
  // One reading of the clock fills both timestamps, so a new event's creation and update times are
  // equal.
  const db::Time now = db::Now();
  // The values follow the column order, so a new column needs its mark and value at the same
  // position. Actor and event types are stored as given. Only an absent meta becomes NULL; one
  // that holds a JSON null is stored as the text "null".
  s.db.Exec(
      "INSERT INTO ticket_events (ticket_id, actor_type, actor_id, event_type, from_value, to_value, message, meta, "
      "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {ticketID, std::string(actorType), actorID ? db::Value(*actorID) : db::Value(), std::string(eventType),
       nullIfEmpty(from), nullIfEmpty(to), nullIfEmpty(message), meta ? db::Value(meta->dump()) : db::Value(), now,
       now});
}

}  // namespace orv::commerce
