// The /tickets tree: the signed-in customer's support tickets, every route behind RequireUser.
//
//   GET  /departments              enabled departments
//   POST /attachments/images       upload an image (multipart part "file" or "image")
//   GET, HEAD /attachments/images/file/{token}, /thumbnail/{token}, /thumbnail?path=  an image
//   GET  /instances                servers a ticket may name
//   GET  /                         the caller's tickets (status, limit 1-100, offset 0-100000)
//   POST /                         open a ticket
//   GET  /{ticket_id}              detail with messages and events
//   POST /{ticket_id}/messages     reply
//   POST /{ticket_id}/close        close
//   POST /{ticket_id}/rating       rate a finished ticket
//   POST /{ticket_id}/reopen       reopen a finished ticket

#include <optional>
#include <string>

#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/tickets/ticket_admin_routes.h"
#include "domain/commerce/tickets/ticket_attachments.h"
#include "domain/commerce/tickets/ticket_routes.h"
#include "domain/commerce/tickets/ticket_service.h"
#include "http/multipart.h"
#include "http/router.h"
#include "middleware/auth.h"

namespace orv::commerce {

namespace {

// False when no principal is attached or when it carries no ImpersonatorID. ticketDetail negates
// the result to decide whether opening a ticket resets the owner's unread counter.
bool isImpersonation(const http::Request& req) {
  const middleware::Principal* p = middleware::PrincipalFromContext(req);
  return p != nullptr && p->ImpersonatorID.has_value();
}

// Departments do not depend on the caller, so no user id is read here; the other handlers of this
// tree start by taking one.
void departments(const TicketHandler& h, http::Request&, http::Response& res) {
  h.answer(res, [&] { return ListTicketDepartments(*h.service); });
}

void instances(const TicketHandler& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  h.answer(res, [&] { return ListTicketInstances(*h.service, *user); });
}

// The status is copied into its own string because the lambda captures by reference. The same
// holds for the other locals in these handlers: h.answer has to run the lambda before the handler
// returns.
void list(const TicketHandler& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  const std::int64_t limit = queryInt(req.Query("limit"), 50, 1, 100);
  const std::int64_t offset = queryInt(req.Query("offset"), 0, 0, 100000);
  const std::string status(TrimSpace(req.Query("status")));
  h.answer(res, [&] { return ListTickets(*h.service, *user, status, limit, offset); });
}

// Absent texts become empty strings instead of failing here, so CreateTicket gives the refusal: a
// body without a subject reaches it as "" and fails the 2-160 length check. The two ids stay
// optional because absence means different things: no department ends in a 404, no instance is a
// valid ticket.
void create(const TicketHandler& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  auto body = decodeTicketJSON<TicketCreateRequest>(res, req, [](const Json& b) {
    TicketCreateRequest r;
    r.DepartmentID = bodyInt(b, "department_id");
    r.Subject = bodyText(b, "subject").value_or("");
    r.Content = bodyText(b, "content").value_or("");
    r.Priority = bodyText(b, "priority").value_or("");
    r.InstanceID = bodyInt(b, "instance_id");
    r.Attachments = ticketAttachmentList(b);
    return r;
  });
  if (!body) return;
  h.answer(res, [&] { return CreateTicket(*h.service, *user, *body); });
}

void ticketDetail(const TicketHandler& h, http::Request& req, http::Response& res) {
  // ids holds the user id first and the ticket id second, the order in which the service functions
  // take them. Swapping them would still compile, as both are integers.
  auto ids = notificationUserAndID(res, req, "ticket_id");
  if (!ids) return;
  // An administrator's read-only session leaves the owner's unread counter alone.
  h.answer(res, [&] { return GetTicket(*h.service, ids->first, ids->second, !isImpersonation(req)); });
}

void reply(const TicketHandler& h, http::Request& req, http::Response& res) {
  auto ids = notificationUserAndID(res, req, "ticket_id");
  if (!ids) return;
  // Fields are filled by position: content, then attachments. A missing content becomes "" and is
  // refused by ReplyTicket's minimum length of 1.
  auto body = decodeTicketJSON<TicketReplyRequest>(res, req, [](const Json& b) {
    return TicketReplyRequest{bodyText(b, "content").value_or(""), ticketAttachmentList(b)};
  });
  if (!body) return;
  h.answer(res, [&] { return ReplyTicket(*h.service, ids->first, ids->second, *body); });
}

void close(const TicketHandler& h, http::Request& req, http::Response& res) {
  auto ids = notificationUserAndID(res, req, "ticket_id");
  if (!ids) return;
  h.answer(res, [&] { return CloseTicket(*h.service, ids->first, ids->second); });
}

void rating(const TicketHandler& h, http::Request& req, http::Response& res) {
  auto ids = notificationUserAndID(res, req, "ticket_id");
  if (!ids) return;
  auto body = decodeTicketJSON<TicketRatingRequest>(res, req, [](const Json& b) {
    // A missing rating is sent on as 0, which lies outside 1-5, so RateTicket refuses it with the
    // same message as a rating of 6. The comment stays optional because a rating may come without
    // one.
    return TicketRatingRequest{bodyInt(b, "rating").value_or(0), bodyText(b, "comment")};
  });
  if (!body) return;
  h.answer(res, [&] { return RateTicket(*h.service, ids->first, ids->second, *body); });
}

void reopen(const TicketHandler& h, http::Request& req, http::Response& res) {
  auto ids = notificationUserAndID(res, req, "ticket_id");
  if (!ids) return;
  h.answer(res, [&] { return ReopenTicket(*h.service, ids->first, ids->second); });
}

// ---- images (both trees) ----

constexpr std::uint64_t kUploadBodyLimit = (5u << 20) + (64u << 10);

// Admin is fixed when the routes are registered and only selects the uploader word, "admin" or
// "user", handed to UploadTicketImage. The request itself cannot influence it.
template <bool Admin>
void uploadImage(const TicketHandler& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  // Declared outside the try block because file points into the form, and the form must live until
  // h.answer has finished with it.
  http::MultipartForm form;
  try {
    http::MultipartLimits limits;
    limits.max_value_bytes = 1 << 20;
    form = http::ParseMultipartForm(req, limits);
  } catch (const http::MultipartError&) {
    // A malformed or over-limit form is answered here as a bad body. It happens before h.answer,
    // so the parser's own error type never reaches the service error mapping.
    writeBadRequestBody(res);
    return;
  }
  const http::FormFile* file = form.File("file");
  // "file" wins when both parts are sent. If neither is there, the null pointer goes on to
  // UploadTicketImage, which has to handle it.
  if (file == nullptr) file = form.File("image");
  h.answer(res, [&] {
    return UploadTicketImage(*h.service, Admin ? "admin" : "user", *user, file);
  });
}

// Sends a file instead of a JSON value, so it does not go through h.answer and needs its own
// catch. The lookup and the sending share one try block, and a failure in either goes to
// h.writeError.
template <bool Admin, bool Thumbnail>
void serveImage(const TicketHandler& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  try {
    const TicketFileResponse file =
        TicketAttachmentFile(*h.service, *user, req.PathParam("token"), Admin, Thumbnail, h.attachmentRoot);
    serveTicketFile(req, res, file, h.service->db);
  } catch (...) {
    h.writeError(res, std::current_exception());
  }
}

// Finds the image by the path query value instead of a token. There is no full-size form of this
// route: the thumbnail argument is fixed to true.
template <bool Admin>
void serveLegacyImage(const TicketHandler& h, http::Request& req, http::Response& res) {
  auto user = notificationUserID(res, req);
  if (!user) return;
  try {
    const TicketFileResponse file =
        TicketAttachmentFileByPath(*h.service, *user, req.Query("path"), Admin, true, h.attachmentRoot);
    serveTicketFile(req, res, file, h.service->db);
  } catch (...) {
    h.writeError(res, std::current_exception());
  }
}

// Registers the same paths for either tree; the template argument carries the difference down to
// the service calls. A new image route added here appears in both the customer and the
// administrator tree.
template <bool Admin>
void addImageRoutes(const TicketHandler& h, http::Router& tree) {
  tree.Post("/attachments/images", h.route(uploadImage<Admin>));
  // GET and HEAD share one handler, so a HEAD request goes through the same user check and file
  // lookup. serveTicketFile receives the request and can tell the two apart.
  for (const char* method : {"GET", "HEAD"}) {
    tree.Handle(method, "/attachments/images/file/{token}", h.route(serveImage<Admin, false>));
    tree.Handle(method, "/attachments/images/thumbnail/{token}", h.route(serveImage<Admin, true>));
    tree.Handle(method, "/attachments/images/thumbnail", h.route(serveLegacyImage<Admin>));
  }
}

}  // namespace

// An empty array gives an engaged, empty list, which is different from nullopt. One item that is
// not an object rejects the whole list: [{}, 5] throws. The throw is meant to happen inside a
// decodeTicketJSON shape, which turns it into the 400 answer.
std::optional<Json> ticketAttachmentList(const Json& body) {
  const Json* v = bodyMember(body, "attachments");
  if (!v) return std::nullopt;
  if (!v->is_array()) throw BadRequestBody{};
  for (const Json& item : *v) {
    if (!item.is_object()) throw BadRequestBody{};
  }
  return *v;
}

http::BodyPolicy TicketHandler::UploadBodyPolicy() const {
  // The empty handler is only something for the guard to wrap: running the result performs the
  // RequireUser check and nothing else. The policy can thus ask who is calling without running
  // uploadImage.
  http::Handler admitted = [](http::Request&, http::Response&) {};
  return http::BodyPolicy(kUploadBodyLimit, true, auth->RequireUser(admitted));
}

// The same limit with the role check of AdminRoutes. The role list is written out in both places
// and has to change in both, or the policy and the tree would admit different people.
http::BodyPolicy TicketHandler::AdminUploadBodyPolicy() const {
  http::Handler admitted = [](http::Request&, http::Response&) {};
  return http::BodyPolicy(kUploadBodyLimit, true, auth->RequireRole({"admin", "super_admin"})(admitted));
}

std::shared_ptr<http::Router> TicketHandler::AdminRoutes() const {
  auto tree = http::Router::New();
  if (auth) {
    // Set on the whole tree, so one check covers the image routes and the desk routes added below.
    tree->Use(auth->RequireRole({"admin", "super_admin"}));
  }
  addImageRoutes<true>(*this, *tree);
  addTicketDeskRoutes(*this, *tree);
  return tree;
}

std::shared_ptr<http::Router> TicketHandler::Routes() const {
  auto tree = http::Router::New();
  if (auth) {
    // The closure keeps its own copy of auth and does not capture this.
    tree->Use([a = auth](http::Handler next) { return a->RequireUser(std::move(next)); });
  }
  // GET /departments and GET /instances also have the shape of GET /{ticket_id}. They are
  // registered ahead of it; keep that order unless the router is known to prefer fixed segments.
  tree->Get("/departments", route(departments));
  tree->Get("/instances", route(instances));
  addImageRoutes<false>(*this, *tree);
  tree->Get("/", route(list));
  tree->Post("/", route(create));
  tree->Get("/{ticket_id}", route(ticketDetail));
  tree->Post("/{ticket_id}/messages", route(reply));
  tree->Post("/{ticket_id}/close", route(close));
  tree->Post("/{ticket_id}/rating", route(rating));
  tree->Post("/{ticket_id}/reopen", route(reopen));
  return tree;
}

}  // namespace orv::commerce
