// Staff replies, internal notes and reply templates.

#include "domain/commerce/tickets/ticket_admin_replies.h"

#include <exception>

#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/tickets/ticket_admin.h"
#include "domain/commerce/tickets/ticket_model.h"

namespace orv::commerce {

// Staff answers to tickets and the templates behind them. AdminReplyTicket is the one path that
// writes a reply or note; the template variant looks up an enabled template and hands its text to
// that path, so both obey the same checks, lock and event. The template functions read and write
// on the plain handle without a transaction and return the row through this mapper. Create and
// list go from request to SQL directly, while update changes a loaded row and a column list side
// by side.
Json ticketReplyTemplateMap(const TicketReplyTemplate& t) { return db::ToColumnJSON(t); }

Json AdminReplyTicket(const Service& s, std::int64_t adminID, std::int64_t ticketID,
                      const AdminTicketReplyRequest& req) {
  s.requireDB();
  // The trimmed text is both measured and stored, so a reply of spaces counts as length 0 and gets
  // the 400 before a transaction or row lock is taken.
  const std::string content(TrimSpace(req.Content));
  checkTicketTextLength(content, 1, 8000, "ticket reply length must be 1-8000");
  TicketMessage m = s.db.Transaction([&](db::Handle tx) {
    const Service txs = s.withDB(tx);
    // The lock comes first so that the status and assignee tested below cannot be changed by
    // another ticket write before this one commits.
    Ticket t = lockTicket(txs, ticketID);
    if (isFinishedTicketStatus(t.Status)) throw HTTPError(400, "ticket is closed, reopen it before replying");
    if (!t.AssigneeID) {
      // Taking an unassigned ticket by answering it is not an event of its own.
      t.AssigneeID = adminID;
      t.AssignedAt = db::Now();
      // The row and the in-memory ticket get the same assignee and time, because t is passed on to
      // the message step below.
      db::UpdateColumns<Ticket>(txs.db, t.ID, {{"assignee_id", adminID}, {"assigned_at", *t.AssignedAt}});
    }
    // Copied before the message step moves the ticket to "answered", so the event names the status
    // the ticket came from.
    const std::string before = t.Status;
    TicketMessage m =
        addTicketMessageWithOptions(txs, t, "admin", adminID, content, req.Attachments, "answered", req.IsInternal);
    addTicketEvent(txs, t.ID, "admin", adminID, req.IsInternal ? "internal_note" : "admin_replied", before, "answered",
                   "Admin replied", Json{{"is_internal", req.IsInternal}});
    return m;
  });
  return ticketMessageMap(m);
}

Json AdminReplyTicketWithTemplate(const Service& s, std::int64_t adminID, std::int64_t ticketID,
                                  const AdminTicketTemplateReplyRequest& req) {
  s.requireDB();
  if (req.TemplateID <= 0) throw HTTPError(400, "template_id is required");
  auto tpl = db::FindOne<TicketReplyTemplate>(s.db, "WHERE id = ? AND is_enabled = ?", {req.TemplateID, true});
  if (!tpl) throw HTTPError(404, "reply template not found");
  // Outside the try block: a failed reply reaches the caller and leaves the count alone, while a
  // failed count is just logged once the reply stands.
  Json message = AdminReplyTicket(s, adminID, ticketID, {tpl->Content, req.Attachments, req.IsInternal});
  try {
    // The addition is done in SQL, so two replies at once with a template at 4 leave it at 6, not
    // 5.
    s.db.Exec("UPDATE ticket_reply_templates SET usage_count = usage_count + 1, updated_at = ? WHERE id = ?",
              {db::Now(), tpl->ID});
  } catch (const std::exception& e) {
    if (s.logger) s.logger->Warn("ticket template usage count not raised", {{"error", e.what()}});
  }
  return message;
}

Json ListTicketReplyTemplates(const Service& s, const std::optional<std::int64_t>& departmentID,
                              bool includeDisabled) {
  s.requireDB();
  // The always-true condition lets each filter append itself with AND. Parameters must be pushed
  // in the order of their question marks: department 3 without disabled templates binds 3, then
  // true.
  std::string tail = "WHERE 1 = 1";
  db::Params params;
  if (departmentID) {
    tail += " AND (department_id IS NULL OR department_id = ?)";
    params.emplace_back(*departmentID);
  }
  if (!includeDisabled) {
    tail += " AND is_enabled = ?";
    params.emplace_back(true);
  }
  tail += " ORDER BY sort_order ASC, usage_count DESC, id DESC";
  Json out = Json::array();
  for (const TicketReplyTemplate& t : db::Find<TicketReplyTemplate>(s.db, tail, params)) {
    out.push_back(ticketReplyTemplateMap(t));
  }
  return out;
}

// Lengths are checked after trimming, so a title of blanks fails the minimum of 1. The title is
// checked first and its error wins when both are bad.
std::pair<std::string, std::string> validateTicketReplyTemplate(std::string_view title, std::string_view content) {
  std::string t(TrimSpace(title));
  std::string c(TrimSpace(content));
  checkTicketTextLength(t, 1, 120, "template title length must be 1-120");
  checkTicketTextLength(c, 1, 8000, "template content length must be 1-8000");
  return {std::move(t), std::move(c)};
}

Json CreateTicketReplyTemplate(const Service& s, std::int64_t adminID, const TicketReplyTemplateRequest& req) {
  s.requireDB();
  auto [title, content] = validateTicketReplyTemplate(req.Title, req.Content);
  // Called for its 404 alone; the name it returns is dropped. Here any given id is looked up,
  // whereas the update treats 0 or below as "no department".
  if (req.DepartmentID) departmentNameForTicket(s, *req.DepartmentID);
  TicketReplyTemplate t;
  t.Title = std::move(title);
  t.Content = std::move(content);
  t.DepartmentID = req.DepartmentID;
  t.IsEnabled = req.IsEnabled.value_or(true);
  t.SortOrder = req.SortOrder.value_or(0);
  t.CreatedByID = adminID;
  t.UpdatedByID = adminID;
  db::Insert(s.db, t);
  return ticketReplyTemplateMap(t);
}

Json UpdateTicketReplyTemplate(const Service& s, std::int64_t adminID, std::int64_t templateID,
                               const TicketReplyTemplateRequest& req) {
  s.requireDB();
  auto t = db::FindByID<TicketReplyTemplate>(s.db, templateID);
  if (!t) throw HTTPError(404, "reply template not found");
  // Each change below goes into both `set`, which is written, and `t`, which is returned. A field
  // added to one of them alone would make the reply differ from the row.
  db::Assignments set{{"updated_by_id", adminID}};
  t->UpdatedByID = adminID;
  // A missing or blank title keeps the stored one, so a request can replace a title but not empty
  // it. Content follows the same rule.
  if (std::string title(TrimSpace(req.Title)); !title.empty()) {
    checkTicketTextLength(title, 1, 120, "template title must be <= 120");
    set.emplace_back("title", title);
    t->Title = std::move(title);
  }
  if (std::string content(TrimSpace(req.Content)); !content.empty()) {
    checkTicketTextLength(content, 1, 8000, "template content must be <= 8000");
    set.emplace_back("content", content);
    t->Content = std::move(content);
  }
  if (req.DepartmentID) {
    if (*req.DepartmentID > 0) {
      departmentNameForTicket(s, *req.DepartmentID);
      t->DepartmentID = *req.DepartmentID;
    } else {
      t->DepartmentID.reset();  // serves every department
    }
    // A default-built Value stands for NULL here, which the list query matches for every
    // department.
    set.emplace_back("department_id", t->DepartmentID ? db::Value(*t->DepartmentID) : db::Value());
  }
  if (req.IsEnabled) {
    t->IsEnabled = *req.IsEnabled;
    set.emplace_back("is_enabled", *req.IsEnabled);
  }
  if (req.SortOrder) {
    t->SortOrder = *req.SortOrder;
    set.emplace_back("sort_order", *req.SortOrder);
  }
  t->UpdatedAt = db::Now();
  set.emplace_back("updated_at", t->UpdatedAt);
  db::UpdateColumns<TicketReplyTemplate>(s.db, t->ID, set);
  return ticketReplyTemplateMap(*t);
}

Json DeleteTicketReplyTemplate(const Service& s, std::int64_t templateID) {
  s.requireDB();
  // The number of deleted rows serves as the existence check, so no read is needed first and a
  // second delete of the same id gets the 404.
  if (db::DeleteByID<TicketReplyTemplate>(s.db, templateID) == 0) throw HTTPError(404, "reply template not found");
  return Json{{"deleted", true}, {"id", templateID}};
}

}  // namespace orv::commerce
