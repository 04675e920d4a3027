#pragma once
// The shared half of support tickets: the vocabulary, the JSON views, and the writers every
// ticket operation (customer and staff) goes through. Writers take a Service bound to the
// caller's transaction (Service::withDB), whose first statement locked the ticket row:
//
//   s.db.Transaction([&](db::Handle tx) {
//     Service txs = s.withDB(tx);
//     Ticket t = lockUserTicket(txs, userID, ticketID);
//     TicketMessage m = addTicketMessage(txs, t, "user", userID, content, attachments, "pending");
//     addTicketEvent(txs, t.ID, "user", userID, "user_replied", before, "pending", "User replied");
//   });

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// ---- vocabulary ----

// The trimmed, lower-cased word when it is one of the seven statuses, else "".
std::string normalizeTicketStatus(std::string_view value);
// "low", "high" or "urgent" (trimmed, any case); everything else "normal".
std::string normalizeTicketPriority(std::string_view value);
// "admin" or "system" (trimmed, any case); everything else "user".
std::string normalizeTicketActorType(std::string_view value);
// "resolved" or "closed".
bool isFinishedTicketStatus(std::string_view status);

// HTTPError 400 `refusal` unless the text has min..max characters.
void checkTicketTextLength(std::string_view text, std::size_t min, std::size_t max, const char* refusal);
// None stays none; trimmed; blank gives none; cut to its first 1,000 characters.
std::optional<std::string> trimTicketComment(const std::optional<std::string>& comment);

// ---- request records ----

struct TicketCreateRequest {
  std::optional<std::int64_t> DepartmentID;
  std::string Subject;
  std::string Content;
  std::string Priority;
  std::optional<std::int64_t> InstanceID;  // null counts as absent
  std::optional<Json> Attachments;         // a list of objects, as sent
};

struct TicketReplyRequest {
  std::string Content;
  std::optional<Json> Attachments;
};

struct TicketRatingRequest {
  std::int64_t Rating = 0;
  std::optional<std::string> Comment;
};

// ---- views ----

// 17 keys; `instance` is the card given (null when none) and `unread_count` the owner's counter.
Json ticketSummaryView(const Ticket& t, std::int64_t messageCount, const Json& instanceCard);
// id, status, hostname, main_ip, cpu, memory, in_bw, out_bw, expires_at.
Json ticketInstanceCard(const Instance& instance);
Json ticketMessageMap(const TicketMessage& m);
Json ticketEventMaps(const std::vector<TicketEvent>& events);
Json ticketDepartmentMap(const TicketDepartment& d);

// ---- readers ----

// "?,?,..." for an IN list of the ids, whose values are appended to `params`.
std::string appendIDMarks(const std::vector<std::int64_t>& ids, db::Params& params);

// Ticket id -> number of messages (internal notes included); no query for an empty list.
std::map<std::int64_t, std::int64_t> ticketMessageCounts(const Service& s, const std::vector<std::int64_t>& ids);
// The card of the owner's instance when it is "active" or "suspended"; null otherwise, also when
// the read fails.
Json ticketInstance(const Service& s, const std::optional<std::int64_t>& instanceID, std::int64_t userID);
// The cards of several of the owner's instances in one read (the same rule per id); a failed
// read gives no cards.
std::map<std::int64_t, Json> ticketInstances(const Service& s, const std::vector<std::int64_t>& instanceIDs,
                                             std::int64_t userID);
// Ticket id -> the card of its instance, for the tickets whose instance is the owner's and
// "active" or "suspended" (the rule of ticketInstance); one read for all of them.
std::map<std::int64_t, Json> ticketInstanceCards(const Service& s, const std::vector<Ticket>& tickets);
// The summary with `messageCount`, read afresh when it is 0.
Json ticketSummary(const Service& s, const Ticket& t, std::int64_t messageCount);

// ---- writers (inside the caller's transaction) ----

// "T" + UTC date (8 digits) + 6 upper-case hex digits not yet used; after 10 clashes "T" + date +
// nanoseconds. Never fails.
std::string newTicketNo(const Service& s);
// The caller's ticket, locked FOR UPDATE; 404 "ticket not found" when missing or another's.
Ticket lockUserTicket(const Service& s, std::int64_t userID, std::int64_t ticketID);
// 404 "instance not found" unless the user owns an "active" or "suspended" instance with that id.
void ensureUserInstance(const Service& s, std::int64_t userID, std::int64_t instanceID);

// Inserts the message with its attachments bounded (boundedTicketAttachments, whose refusals
// fail the message), claims the images it names (the claim's list replaces the sent list),
// moves the ticket to `nextStatus` with its reply time, sender and unread counters, and copies
// status, last_message_at and last_reply_by into `ticket`. Returns the stored message.
TicketMessage addTicketMessageWithOptions(const Service& s, Ticket& ticket, std::string_view senderType,
                                          std::optional<std::int64_t> senderID, const std::string& content,
                                          const std::optional<Json>& attachments, std::string_view nextStatus,
                                          bool internal);
inline TicketMessage addTicketMessage(const Service& s, Ticket& ticket, std::string_view senderType,
                                      std::optional<std::int64_t> senderID, const std::string& content,
                                      const std::optional<Json>& attachments, std::string_view nextStatus) {
  return addTicketMessageWithOptions(s, ticket, senderType, senderID, content, attachments, nextStatus, false);
}
// One ticket_events row; empty texts and an absent meta are stored as NULL.
void addTicketEvent(const Service& s, std::int64_t ticketID, std::string_view actorType,
                    std::optional<std::int64_t> actorID, std::string_view eventType, std::string_view from,
                    std::string_view to, std::string_view message, const std::optional<Json>& meta = std::nullopt);

}  // namespace orv::commerce
