// The staff desk of /admin/tickets (the tree's guard is RequireRole(admin, super_admin)):
//
//   GET    /departments                    departments (status, search, limit 1-200, offset)
//   POST   /departments                    create a department
//   PATCH  /departments/{department_id}    update a department
//   DELETE /departments/{department_id}    delete a department
//   GET    /staff                          accounts tickets can be assigned to
//   GET    /stats                          ticket counts by status
//   GET    /reply-templates                templates (department_id, include_disabled)
//   POST   /reply-templates                create a template
//   PATCH  /reply-templates/{template_id}  update a template
//   DELETE /reply-templates/{template_id}  delete a template
//   GET    /                               the queue (status, priority, user_id, department_id,
//                                          assignee_id, search, limit 1-100, offset 0-100000)
//   GET    /{ticket_id}                    detail with internal notes; marks it read for staff
//   PATCH  /{ticket_id}                    status, priority, department, assignee
//   POST   /{ticket_id}/messages           reply or internal note
//   POST   /{ticket_id}/template-replies   reply from a template
//   POST   /{ticket_id}/close              close
//   POST   /{ticket_id}/reopen             reopen

#include "domain/commerce/tickets/ticket_admin_routes.h"

#include <optional>
#include <string>

#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/tickets/ticket_admin.h"
#include "domain/commerce/tickets/ticket_admin_replies.h"
#include "domain/commerce/tickets/ticket_desk.h"
#include "domain/commerce/tickets/ticket_routes.h"
#include "http/router.h"

namespace orv::commerce {

namespace {

// ---- departments, staff, stats ----

void adminDepartments(const TicketHandler& h, http::Request& req, http::Response& res) {
  // Blanks around a filter are dropped before the service sees it, so a parameter of spaces
  // arrives as an empty string.
  const std::string status(TrimSpace(req.Query("status")));
  const std::string search(TrimSpace(req.Query("search")));
  // The three numbers are the default and the bounds: 100 when no limit is given, within 1 to 200.
  // The bounds keep the narrowing to int lossless.
  const int limit = static_cast<int>(queryInt(req.Query("limit"), 100, 1, 200));
  const int offset = static_cast<int>(queryInt(req.Query("offset"), 0, 0, 100000));
  // The lambda borrows the locals by reference, so it has to run before this handler returns. The
  // service call sits inside it so that answer can deal with both the result and a thrown
  // HTTPError.
  h.answer(res, [&] { return AdminListTicketDepartments(*h.service, status, search, limit, offset); });
}

// Serves both create and update. The POST route has no department_id segment, so id stays 0 and
// the service is called for a new department; PATCH supplies the id from the path.
void saveDepartment(const TicketHandler& h, http::Request& req, http::Response& res) {
  std::int64_t id = 0;
  if (!req.PathParam("department_id").empty()) {
    // parseID is given the response, so an empty result ends the handler with nothing further
    // written here. The other handlers treat their parsing helpers the same way.
    auto parsed = parseID(res, req.PathParam("department_id"));
    if (!parsed) return;
    id = *parsed;
  }
  // The reader returns the JSON unchanged: the service gets the whole body and can itself tell an
  // absent member from one that was sent.
  auto body = decodeTicketJSON<Json>(res, req, [](const Json& b) { return b; });
  if (!body) return;
  h.answer(res, [&] { return AdminSaveTicketDepartment(*h.service, id, *body); });
}

void deleteDepartment(const TicketHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("department_id"));
  if (!id) return;
  h.answer(res, [&] { return AdminDeleteTicketDepartment(*h.service, *id); });
}

// The request is left unnamed because this list takes no filters or paging.
void staff(const TicketHandler& h, http::Request&, http::Response& res) {
  h.answer(res, [&] { return AdminListTicketStaff(*h.service); });
}

void stats(const TicketHandler& h, http::Request&, http::Response& res) {
  h.answer(res, [&] { return AdminTicketStats(*h.service); });
}

// ---- reply templates ----

std::optional<TicketReplyTemplateRequest> templateBody(http::Response& res, const http::Request& req) {
  // Shared by create and update. A missing title or content becomes "", which create rejects by
  // its minimum length and update reads as "keep the stored text". The other members stay
  // optional, so a sent false or 0 remains distinct from an absent one.
  return decodeTicketJSON<TicketReplyTemplateRequest>(res, req, [](const Json& b) {
    TicketReplyTemplateRequest r;
    r.Title = bodyText(b, "title").value_or("");
    r.Content = bodyText(b, "content").value_or("");
    r.DepartmentID = bodyInt(b, "department_id");
    r.IsEnabled = bodyBool(b, "is_enabled");
    r.SortOrder = bodyInt(b, "sort_order");
    return r;
  });
}

void listTemplates(const TicketHandler& h, http::Request& req, http::Response& res) {
  // An absent department leaves the list unfiltered by department; a given one also brings in the
  // templates that serve all departments.
  const auto department = queryInt64Ptr(req.Query("department_id"));
  const bool includeDisabled = queryBool(req.Query("include_disabled"));
  h.answer(res, [&] { return ListTicketReplyTemplates(*h.service, department, includeDisabled); });
}

void createTemplate(const TicketHandler& h, http::Request& req, http::Response& res) {
  // The acting administrator's id comes from the request's identity, not from the body, and is
  // stored as both creator and last editor. It is read before the body, so a request without it is
  // not decoded.
  auto admin = notificationUserID(res, req);
  if (!admin) return;
  auto body = templateBody(res, req);
  if (!body) return;
  h.answer(res, [&] { return CreateTicketReplyTemplate(*h.service, *admin, *body); });
}

void updateTemplate(const TicketHandler& h, http::Request& req, http::Response& res) {
  // The pair holds the acting administrator first and the path id second. Both are 64-bit
  // integers, so swapping them in the service call would still compile and would act on the wrong
  // row.
  auto ids = notificationUserAndID(res, req, "template_id");
  if (!ids) return;
  auto body = templateBody(res, req);
  if (!body) return;
  h.answer(res, [&] { return UpdateTicketReplyTemplate(*h.service, ids->first, ids->second, *body); });
}

// Needs just the path id, as the delete records no acting administrator.
void deleteTemplate(const TicketHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("template_id"));
  if (!id) return;
  h.answer(res, [&] { return DeleteTicketReplyTemplate(*h.service, *id); });
}

// ---- tickets ----

void queue(const TicketHandler& h, http::Request& req, http::Response& res) {
  AdminTicketQuery q;
  // These replace the struct's own defaults. A page holds at most 100 tickets, half the cap of the
  // department list.
  q.Limit = static_cast<int>(queryInt(req.Query("limit"), 50, 1, 100));
  q.Offset = static_cast<int>(queryInt(req.Query("offset"), 0, 0, 100000));
  q.Status = TrimSpace(req.Query("status"));
  q.Priority = TrimSpace(req.Query("priority"));
  q.Search = TrimSpace(req.Query("search"));
  // An id left absent sets no filter. For the assignee that differs from 0 or below, which selects
  // the unassigned tickets.
  q.UserID = queryInt64Ptr(req.Query("user_id"));
  q.DepartmentID = queryInt64Ptr(req.Query("department_id"));
  q.AssigneeID = queryInt64Ptr(req.Query("assignee_id"));
  h.answer(res, [&] { return ListAdminTickets(*h.service, q); });
}

// Although a GET, this changes data: the service clears the staff's unread counter. No
// administrator id is passed, so the counter is cleared for the staff as a whole and not per
// person.
void adminDetail(const TicketHandler& h, http::Request& req, http::Response& res) {
  auto id = parseID(res, req.PathParam("ticket_id"));
  if (!id) return;
  h.answer(res, [&] { return GetAdminTicket(*h.service, *id); });
}

void update(const TicketHandler& h, http::Request& req, http::Response& res) {
  auto ids = notificationUserAndID(res, req, "ticket_id");
  if (!ids) return;
  auto body = decodeTicketJSON<AdminTicketUpdateRequest>(res, req, [](const Json& b) {
    // The members are filled by position, so their order must match the struct: two texts, then
    // two ids. Swapping two of the same type would compile and write the wrong column. Absent
    // members stay absent and keep their field, while an assignee_id of 0 removes the assignee.
    return AdminTicketUpdateRequest{bodyText(b, "status"), bodyText(b, "priority"), bodyInt(b, "department_id"),
                                    bodyInt(b, "assignee_id")};
  });
  if (!body) return;
  h.answer(res, [&] { return UpdateAdminTicket(*h.service, ids->first, ids->second, *body); });
}

void adminReply(const TicketHandler& h, http::Request& req, http::Response& res) {
  auto ids = notificationUserAndID(res, req, "ticket_id");
  if (!ids) return;
  auto body = decodeTicketJSON<AdminTicketReplyRequest>(res, req, [](const Json& b) {
    // Missing content becomes "", which the service turns into its length error. A missing
    // is_internal means a reply the customer can see, so a note has to be asked for explicitly.
    return AdminTicketReplyRequest{bodyText(b, "content").value_or(""), ticketAttachmentList(b),
                                   bodyBool(b, "is_internal").value_or(false)};
  });
  if (!body) return;
  h.answer(res, [&] { return AdminReplyTicket(*h.service, ids->first, ids->second, *body); });
}

void templateReply(const TicketHandler& h, http::Request& req, http::Response& res) {
  auto ids = notificationUserAndID(res, req, "ticket_id");
  if (!ids) return;
  auto body = decodeTicketJSON<AdminTicketTemplateReplyRequest>(res, req, [](const Json& b) {
    // A missing template_id becomes 0, which the service rejects with 400 before it looks for a
    // template or touches the ticket.
    return AdminTicketTemplateReplyRequest{bodyInt(b, "template_id").value_or(0), ticketAttachmentList(b),
                                           bodyBool(b, "is_internal").value_or(false)};
  });
  if (!body) return;
  h.answer(res, [&] { return AdminReplyTicketWithTemplate(*h.service, ids->first, ids->second, *body); });
}

// Reads no body: the path id and the acting administrator are all a close needs. Reopen works
// alike.
void adminClose(const TicketHandler& h, http::Request& req, http::Response& res) {
  auto ids = notificationUserAndID(res, req, "ticket_id");
  if (!ids) return;
  h.answer(res, [&] { return AdminCloseTicket(*h.service, ids->first, ids->second); });
}

void adminReopen(const TicketHandler& h, http::Request& req, http::Response& res) {
  auto ids = notificationUserAndID(res, req, "ticket_id");
  if (!ids) return;
  h.answer(res, [&] { return AdminReopenTicket(*h.service, ids->first, ids->second); });
}

}  // namespace

// Paths are relative to the tree the caller passes in. A path such as /staff or /stats also has
// the shape of /{ticket_id}, so new fixed paths belong above that group.
void addTicketDeskRoutes(const TicketHandler& h, http::Router& tree) {
  tree.Get("/departments", h.route(adminDepartments));
  tree.Post("/departments", h.route(saveDepartment));
  // The same handler as the POST above; the path parameter alone turns the create into an update.
  tree.Patch("/departments/{department_id}", h.route(saveDepartment));
  tree.Delete("/departments/{department_id}", h.route(deleteDepartment));
  tree.Get("/staff", h.route(staff));
  tree.Get("/stats", h.route(stats));
  tree.Get("/reply-templates", h.route(listTemplates));
  tree.Post("/reply-templates", h.route(createTemplate));
  tree.Patch("/reply-templates/{template_id}", h.route(updateTemplate));
  tree.Delete("/reply-templates/{template_id}", h.route(deleteTemplate));
  // From here on the routes concern tickets themselves, and the writes under /{ticket_id} all pass
  // the acting administrator on for the history.
  tree.Get("/", h.route(queue));
  tree.Get("/{ticket_id}", h.route(adminDetail));
  tree.Patch("/{ticket_id}", h.route(update));
  tree.Post("/{ticket_id}/messages", h.route(adminReply));
  tree.Post("/{ticket_id}/template-replies", h.route(templateReply));
  tree.Post("/{ticket_id}/close", h.route(adminClose));
  tree.Post("/{ticket_id}/reopen", h.route(adminReopen));
}

}  // namespace orv::commerce
