#pragma once
// Staff replies and internal notes, and the reply templates. A reply and a note differ only in
// the message's is_internal flag, the event type and the customer's unread counter; both move
// the ticket to "answered" and assign an unassigned ticket to the replier.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

struct AdminTicketReplyRequest {
  std::string Content;
  std::optional<Json> Attachments;
  bool IsInternal = false;
};

struct AdminTicketTemplateReplyRequest {
  std::int64_t TemplateID = 0;
  std::optional<Json> Attachments;
  bool IsInternal = false;
};

struct TicketReplyTemplateRequest {
  std::string Title;
  std::string Content;
  std::optional<std::int64_t> DepartmentID;
  std::optional<bool> IsEnabled;
  std::optional<std::int64_t> SortOrder;
};

// The message object of the new message. One transaction: the ticket row lock, the assignment,
// the message with its image claims, the ticket's new state and the event.
Json AdminReplyTicket(const Service& s, std::int64_t adminID, std::int64_t ticketID, const AdminTicketReplyRequest& req);
// The reply with an enabled template's text; the template's usage_count is raised by one after
// the reply committed (a failure of that increment is ignored).
Json AdminReplyTicketWithTemplate(const Service& s, std::int64_t adminID, std::int64_t ticketID,
                                  const AdminTicketTemplateReplyRequest& req);

// The templates of the department and of all departments (every template without a department
// id), enabled only unless includeDisabled; by sort_order, most used, newest.
Json ListTicketReplyTemplates(const Service& s, const std::optional<std::int64_t>& departmentID,
                              bool includeDisabled);
Json CreateTicketReplyTemplate(const Service& s, std::int64_t adminID, const TicketReplyTemplateRequest& req);
// Writes only the columns the request changes (and updated_by_id, updated_at), so a concurrent
// usage count increment is kept.
Json UpdateTicketReplyTemplate(const Service& s, std::int64_t adminID, std::int64_t templateID,
                               const TicketReplyTemplateRequest& req);
Json DeleteTicketReplyTemplate(const Service& s, std::int64_t templateID);

// Trimmed title (1-120 characters) and content (1-8000), else 400.
std::pair<std::string, std::string> validateTicketReplyTemplate(std::string_view title, std::string_view content);
Json ticketReplyTemplateMap(const TicketReplyTemplate& t);

}  // namespace orv::commerce
