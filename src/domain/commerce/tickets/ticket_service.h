#pragma once
// The customer's ticket operations. Each demands the database (503), reports refusals as
// HTTPError and passes other failures up. Writes to an existing ticket run in one transaction
// whose first statement locks the caller's ticket row.

#include <cstdint>
#include <string_view>

#include "domain/commerce/core/service.h"
#include "domain/commerce/tickets/ticket_model.h"

namespace orv::commerce {

// Enabled departments by sort_order, then id.
Json ListTicketDepartments(const Service& s);
// The caller's "active" and "suspended" instances, newest first, as instance views (list form).
Json ListTicketInstances(const Service& s, std::int64_t userID);
// The caller's tickets by last_message_at, then id, both descending; `status` (trimmed) filters
// exactly when not blank. The instance cards of the page are read in one statement.
Json ListTickets(const Service& s, std::int64_t userID, std::string_view status, std::int64_t limit,
                 std::int64_t offset);
Json CreateTicket(const Service& s, std::int64_t userID, const TicketCreateRequest& req);
// The summary with `messages` (internal notes left out) and `events`. `markRead` false (a
// read-only session) leaves the owner's unread counter as it is.
Json GetTicket(const Service& s, std::int64_t userID, std::int64_t ticketID, bool markRead = true);
Json ReplyTicket(const Service& s, std::int64_t userID, std::int64_t ticketID, const TicketReplyRequest& req);
// Sets `status` (and closed_at for "closed") and writes the event, whatever the status was.
Json changeTicketStatus(const Service& s, std::int64_t userID, std::int64_t ticketID, std::string_view status,
                        std::string_view eventType, std::string_view eventMessage);
Json CloseTicket(const Service& s, std::int64_t userID, std::int64_t ticketID);
Json ReopenTicket(const Service& s, std::int64_t userID, std::int64_t ticketID);
Json RateTicket(const Service& s, std::int64_t userID, std::int64_t ticketID, const TicketRatingRequest& req);

}  // namespace orv::commerce
