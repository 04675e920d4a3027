#pragma once
// The staff side of tickets: the queue, the detail, updates of status, priority, department and
// assignee, and the staff close and reopen. Every staff write runs in one transaction whose first
// statement locks the ticket row (lockTicket), as the customer's writes do, so writes to one
// ticket are serialised. History events carry actor "admin" and the acting administrator's id.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

struct PreparedQuery;

// The queue filters as the handler read them from the query string.
struct AdminTicketQuery {
  std::string Status;
  std::string Priority;
  std::optional<std::int64_t> UserID;
  std::optional<std::int64_t> DepartmentID;
  std::optional<std::int64_t> AssigneeID;  // 0 or below: the unassigned tickets
  std::string Search;
  int Limit = 50;
  int Offset = 0;
};

// Absent members leave their field as it is.
struct AdminTicketUpdateRequest {
  std::optional<std::string> Status;
  std::optional<std::string> Priority;
  std::optional<std::int64_t> DepartmentID;
  std::optional<std::int64_t> AssigneeID;  // 0 or below removes the assignee
};

// {"list": admin summaries, "meta": {total, limit, offset}}, by last_message_at (none last), then
// id, both descending. The cards and message counts of a page come from one read each, whatever
// its size.
Json ListAdminTickets(const Service& s, const AdminTicketQuery& q);
// The admin summary with `messages` (internal notes included) and `events`; resets the staff's
// unread counter (a failed reset is ignored).
Json GetAdminTicket(const Service& s, std::int64_t ticketID);
// Events in the order status, priority, department, assignee, then at most one UPDATE; the
// admin summary after the change.
Json UpdateAdminTicket(const Service& s, std::int64_t adminID, std::int64_t ticketID,
                       const AdminTicketUpdateRequest& req);
Json AdminCloseTicket(const Service& s, std::int64_t adminID, std::int64_t ticketID);
Json AdminReopenTicket(const Service& s, std::int64_t adminID, std::int64_t ticketID);
// Sets `status` whatever it was (closed_at now for "closed"/"resolved", else NULL) and writes the
// event from the previous status.
Json adminChangeTicketStatus(const Service& s, std::int64_t adminID, std::int64_t ticketID, std::string_view status,
                             std::string_view eventType, std::string_view eventMessage);

// The ticket row FOR UPDATE inside the caller's transaction; 404 "ticket not found".
Ticket lockTicket(const Service& s, std::int64_t ticketID);
// The name of the enabled department; 404 "ticket department not found".
std::string departmentNameForTicket(const Service& s, std::int64_t departmentID);
// 404 "user not found" unless the id is an "admin" or "super_admin" account.
void ensureStaffExists(const Service& s, std::int64_t userID);

// The queue filters joined with AND: status and priority compared exactly (case included),
// assignee 0 or below as "unassigned", search over ticket_no and subject with LIKE wildcards.
void applyAdminTicketFilters(PreparedQuery& q, const AdminTicketQuery& f);

// null for no id or one not above 0; {id} when the users row cannot be read; else
// {id, username, email, phone}.
Json ticketUserPtr(const Service& s, const std::optional<std::int64_t>& userID);
// The ticket summary with the staff's unread counter as `unread_count`, and user_id, the owner
// and assignee cards and both counters added. A messageCount of 0 is counted afresh.
Json adminTicketSummary(const Service& s, std::int64_t messageCount, const Ticket& t);

}  // namespace orv::commerce
