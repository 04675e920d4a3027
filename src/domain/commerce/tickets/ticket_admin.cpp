// The staff side of tickets: queue, detail, updates, close and reopen.

#include "domain/commerce/tickets/ticket_admin.h"

#include <exception>
#include <set>
#include <utility>

#include "db/record.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/tickets/ticket_model.h"

namespace orv::commerce {

namespace {

Json textOrNull(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json userCard(const UserAccount& u) {
  return Json{{"id", u.ID}, {"username", u.Username}, {"email", textOrNull(u.Email)}, {"phone", textOrNull(u.Phone)}};
}

// User id -> card for every id above 0 among `ids`, in one read; {id} alone for a row that is
// missing or when the read fails.
std::map<std::int64_t, Json> ticketUserCards(const Service& s, const std::set<std::int64_t>& ids) {
  std::map<std::int64_t, Json> out;
  std::vector<std::int64_t> wanted;
  for (std::int64_t id : ids) {
    if (id > 0) {
      wanted.push_back(id);
      out[id] = Json{{"id", id}};
    }
  }
  // Without this return the statement would end in "IN ()", which MySQL rejects as a syntax error.
  if (wanted.empty()) return out;
  db::Params params;
  const std::string tail = "WHERE id IN (" + appendIDMarks(wanted, params) + ")";
  try {
    // Rows found replace the id-only cards set above; ids without a row keep theirs.
    for (const UserAccount& u : db::Find<UserAccount>(s.db, tail, params)) out[u.ID] = userCard(u);
  } catch (const std::exception&) {
    // the cards keep their ids only
  }
  return out;
}

// Null means that nobody is named (no id, or one not above 0). An id without a card still answers
// as {id}, so a deleted user can be told from an unassigned ticket.
Json cardOf(const std::map<std::int64_t, Json>& cards, const std::optional<std::int64_t>& id) {
  if (!id || *id <= 0) return nullptr;
  auto it = cards.find(*id);
  return it == cards.end() ? Json{{"id", *id}} : it->second;
}

// The admin summaries of `tickets` with the given message counts, reading the owner and assignee
// cards in one statement and the instance cards in another.
std::vector<Json> adminTicketSummaries(const Service& s, const std::vector<Ticket>& tickets,
                                       const std::map<std::int64_t, std::int64_t>& counts) {
  // The set merges owners and assignees: twenty tickets held by one staff member ask for that user
  // once.
  std::set<std::int64_t> userIDs;
  for (const Ticket& t : tickets) {
    userIDs.insert(t.UserID);
    if (t.AssigneeID) userIDs.insert(*t.AssigneeID);
  }
  const auto users = ticketUserCards(s, userIDs);
  const auto instances = ticketInstanceCards(s, tickets);
  std::vector<Json> out;
  out.reserve(tickets.size());
  for (const Ticket& t : tickets) {
    auto count = counts.find(t.ID);
    auto instance = instances.find(t.ID);
    Json j = ticketSummaryView(t, count == counts.end() ? 0 : count->second,
                               instance == instances.end() ? Json(nullptr) : instance->second);
    j["assignee"] = cardOf(users, t.AssigneeID);
    // On the staff side the plain unread_count is the admin counter, the same number as
    // admin_unread_count below.
    j["unread_count"] = t.AdminUnreadCount;
    j["user_id"] = t.UserID;
    j["user"] = cardOf(users, t.UserID);
    j["admin_unread_count"] = t.AdminUnreadCount;
    j["user_unread_count"] = t.UserUnreadCount;
    out.push_back(std::move(j));
  }
  return out;
}

// The count only decorates a summary, so a failed read gives 0 instead of failing the request. A
// ticket without an entry in the counts gives 0 too.
std::int64_t countMessages(const Service& s, std::int64_t ticketID) {
  try {
    auto counts = ticketMessageCounts(s, {ticketID});
    return counts.contains(ticketID) ? counts[ticketID] : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// Event texts need a word for "no id": a first assignment to user 5 is recorded as from "<nil>" to
// "5".
std::string idText(const std::optional<std::int64_t>& id) { return id ? std::to_string(*id) : "<nil>"; }

}  // namespace

// ---- lookups ----

Ticket lockTicket(const Service& s, std::int64_t ticketID) {
  // FOR UPDATE holds the row until the surrounding transaction ends, so call this with a
  // transaction's service. Outside one the lock would be gone before the caller writes, and two
  // staff changes could each start from the same old values.
  auto rows = db::Find<Ticket>(s.db, "WHERE id = ? LIMIT 1 FOR UPDATE", {ticketID});
  if (rows.empty()) throw HTTPError(404, "ticket not found");
  return std::move(rows.front());
}

std::string departmentNameForTicket(const Service& s, std::int64_t departmentID) {
  // A disabled department is answered like a missing one, so tickets cannot be moved into it.
  auto row = s.db.QueryRow("SELECT name FROM ticket_departments WHERE id = ? AND is_enabled = ?", {departmentID, true});
  if (!row) throw HTTPError(404, "ticket department not found");
  return row->Get<std::string>(0);
}

void ensureStaffExists(const Service& s, std::int64_t userID) {
  // The role is part of the condition: the id of an ordinary customer gets the same 404 as an
  // unknown one, and a ticket cannot be assigned to a customer.
  auto row = s.db.QueryRow("SELECT COUNT(*) FROM users WHERE id = ? AND role IN ('admin', 'super_admin')", {userID});
  if (!row || row->Get<std::int64_t>(0) == 0) throw HTTPError(404, "user not found");
}

Json ticketUserPtr(const Service& s, const std::optional<std::int64_t>& userID) {
  if (!userID || *userID <= 0) return nullptr;
  return cardOf(ticketUserCards(s, {*userID}), userID);
}

Json adminTicketSummary(const Service& s, std::int64_t messageCount, const Ticket& t) {
  // A count of 0 means "not known", and the messages are then counted here. Callers without a
  // count pass 0; a ticket that really has no messages costs one extra read. An unsaved ticket (id
  // 0) is not looked up.
  if (messageCount == 0 && t.ID != 0) messageCount = countMessages(s, t.ID);
  return adminTicketSummaries(s, {t}, {{t.ID, messageCount}}).front();
}

// The marks are filled by position, so every condition must push its values right after its text
// and in the same order. The caller's q may already hold conditions; these are appended to them.
void applyAdminTicketFilters(PreparedQuery& q, const AdminTicketQuery& f) {
  // The columns compare without case; the filters are exact.
  if (std::string_view status = TrimSpace(f.Status); !status.empty()) {
    q.where.push_back("status = ? COLLATE utf8mb4_bin");
    q.params.emplace_back(std::string(status));
  }
  if (std::string_view priority = TrimSpace(f.Priority); !priority.empty()) {
    q.where.push_back("priority = ? COLLATE utf8mb4_bin");
    q.params.emplace_back(std::string(priority));
  }
  if (f.UserID) {
    q.where.push_back("user_id = ?");
    q.params.emplace_back(*f.UserID);
  }
  if (f.DepartmentID) {
    q.where.push_back("department_id = ?");
    q.params.emplace_back(*f.DepartmentID);
  }
  // Three cases: no AssigneeID leaves the queue unfiltered, an id above 0 selects that person's
  // tickets, and 0 or below selects tickets nobody holds.
  if (f.AssigneeID) {
    if (*f.AssigneeID > 0) {
      q.where.push_back("assignee_id = ?");
      q.params.emplace_back(*f.AssigneeID);
    } else {
      q.where.push_back("assignee_id IS NULL");
    }
  }
  if (std::string_view search = TrimSpace(f.Search); !search.empty()) {
    // One pattern serves two marks, so it is pushed twice below.
    const std::string pattern = "%" + std::string(search) + "%";
    q.where.push_back("(ticket_no LIKE ? OR subject LIKE ?)");
    q.params.emplace_back(pattern);
    q.params.emplace_back(pattern);
  }
}

// ---- operations ----

Json ListAdminTickets(const Service& s, const AdminTicketQuery& query) {
  s.requireDB();
  PreparedQuery q;
  q.from = "`tickets`";
  applyAdminTicketFilters(q, query);
  // Tickets with the same last_message_at are ordered by id, which keeps their order fixed from
  // one page to the next.
  q.order = "last_message_at DESC, id DESC";
  AdminListQuery page;
  page.Limit = query.Limit;
  page.Offset = query.Offset;
  // The total is counted over the filters alone, so it covers all pages and not just the one read
  // next.
  const std::int64_t total = q.Count(s.db);
  auto [tail, params] = q.PageTail(page);
  std::vector<Ticket> tickets = db::Find<Ticket>(s.db, tail, params);
  std::vector<std::int64_t> ids;
  for (const Ticket& t : tickets) ids.push_back(t.ID);
  Json list = Json::array();
  // The summaries come back in the order of `tickets`, so the list keeps the query's order. The
  // message counts of the page are fetched together instead of ticket by ticket.
  for (Json& j : adminTicketSummaries(s, tickets, ticketMessageCounts(s, ids))) list.push_back(std::move(j));
  return Json{{"list", std::move(list)},
              {"meta", Json{{"total", total}, {"limit", query.Limit}, {"offset", query.Offset}}}};
}

Json GetAdminTicket(const Service& s, std::int64_t ticketID) {
  s.requireDB();
  auto t = db::FindByID<Ticket>(s.db, ticketID);
  if (!t) throw HTTPError(404, "ticket not found");
  try {
    // Opening the detail marks the ticket as read for staff. Only this column is written, so
    // updated_at keeps its value.
    db::UpdateColumns<Ticket>(s.db, t->ID, {{"admin_unread_count", std::int64_t{0}}});
  } catch (const std::exception&) {
    // the counter is a convenience; the detail is answered anyway
  }
  // The row was read before the reset. Without this line the answer would still show the old
  // counter.
  t->AdminUnreadCount = 0;
  auto messages = db::Find<TicketMessage>(s.db, "WHERE ticket_id = ? ORDER BY id ASC", {t->ID});
  auto events = db::Find<TicketEvent>(s.db, "WHERE ticket_id = ? ORDER BY id ASC", {t->ID});
  // The messages are already loaded, so their number is passed on and no count query is needed.
  Json out = adminTicketSummaries(s, {*t}, {{t->ID, static_cast<std::int64_t>(messages.size())}}).front();
  Json list = Json::array();
  for (const TicketMessage& m : messages) list.push_back(ticketMessageMap(m));
  out["messages"] = std::move(list);
  out["events"] = ticketEventMaps(events);
  return out;
}

// Each field of the request is compared with the locked row. A real change adds an event, updates
// `t` and puts its columns into `set`; one UPDATE at the end writes them together. Events and
// columns go through the same transaction, so a later refusal, such as a 404 for the assignee
// after a status change, concerns them all.
Json UpdateAdminTicket(const Service& s, std::int64_t adminID, std::int64_t ticketID,
                       const AdminTicketUpdateRequest& req) {
  s.requireDB();
  return inNewTransaction(s, [&](const Service& txs) {
    Ticket t = lockTicket(txs, ticketID);
    const db::Time now = db::Now();
    db::Assignments set;
    // Call this before assigning the new value to `t`: `from` is read from `t`, and afterwards
    // both texts would be the same.
    auto event = [&](std::string_view type, const std::string& from, const std::string& to, std::string_view message,
                     const std::optional<Json>& meta = std::nullopt) {
      addTicketEvent(txs, t.ID, "admin", adminID, type, from, to, message, meta);
    };

    if (req.Status) {
      const std::string status = normalizeTicketStatus(*req.Status);
      if (status.empty()) throw HTTPError(400, "invalid ticket status");
      // Sending the current status again adds no event and leaves closed_at alone.
      if (status != t.Status) {
        event("status_changed", t.Status, status, "Admin changed status");
        t.Status = status;
        set.emplace_back("status", status);
        if (isFinishedTicketStatus(status)) {
          t.ClosedAt = now;
          set.emplace_back("closed_at", now);
        } else if (t.ClosedAt) {
          // Reopened: a ticket that is being worked on again has no closing time.
          t.ClosedAt.reset();
          set.emplace_back("closed_at", db::Value());
        }
      }
    }
    if (req.Priority) {
      const std::string priority = normalizeTicketPriority(*req.Priority);
      if (priority != t.Priority) {
        event("priority_changed", t.Priority, priority, "Admin changed priority");
        t.Priority = priority;
        set.emplace_back("priority", priority);
      }
    }
    if (req.DepartmentID) {
      const std::int64_t department = *req.DepartmentID;
      // The name is looked up before the comparison, so a missing or disabled department is
      // refused even when the ticket is already in it.
      const std::string name = departmentNameForTicket(txs, department);
      if (t.DepartmentID != department) {
        event("department_changed", idText(t.DepartmentID), std::to_string(department), "Admin changed department",
              Json{{"department_name", name}});
        t.DepartmentID = department;
        t.DepartmentName = name;
        set.emplace_back("department_id", department);
        set.emplace_back("department_name", name);
      }
    }
    if (req.AssigneeID) {
      const std::int64_t assignee = *req.AssigneeID;
      if (assignee > 0) {
        ensureStaffExists(txs, assignee);
        // An empty AssigneeID differs from every id, so a first assignment passes. Naming the
        // present holder again keeps the original assigned_at.
        if (t.AssigneeID != assignee) {
          event("assigned", idText(t.AssigneeID), std::to_string(assignee), "Admin assigned ticket");
          t.AssigneeID = assignee;
          t.AssignedAt = now;
          set.emplace_back("assignee_id", assignee);
          set.emplace_back("assigned_at", now);
        }
      } else if (t.AssigneeID || t.AssignedAt) {
        // Unassigning a ticket nobody holds changes nothing, so nothing is written.
        t.AssigneeID.reset();
        t.AssignedAt.reset();
        // An empty db::Value stores NULL, which is what the "assignee_id IS NULL" filter of the
        // queue looks for.
        set.emplace_back("assignee_id", db::Value());
        set.emplace_back("assigned_at", db::Value());
      }
    }
    // A request that changes nothing writes nothing, and updated_at stays as it was.
    if (!set.empty()) {
      t.UpdatedAt = now;
      set.emplace_back("updated_at", now);
      db::UpdateColumns<Ticket>(txs.db, t.ID, set);
    }
    // `t` already carries every change, so the row is not read again; the 0 makes
    // adminTicketSummary count the messages.
    return adminTicketSummary(txs, 0, t);
  });
}

// The status is written as given, without the normalizing or the comparison of UpdateAdminTicket:
// the caller must pass a valid one. Closing a closed ticket therefore sets closed_at to now again.
Json adminChangeTicketStatus(const Service& s, std::int64_t adminID, std::int64_t ticketID, std::string_view status,
                             std::string_view eventType, std::string_view eventMessage) {
  s.requireDB();
  return inNewTransaction(s, [&](const Service& txs) {
    Ticket t = lockTicket(txs, ticketID);
    // Copied because t.Status is overwritten before the event is added, and the event needs the
    // old status.
    const std::string before = t.Status;
    const db::Time now = db::Now();
    t.Status = std::string(status);
    // closed_at follows the new status alone: now for a finished one, otherwise empty, which the
    // update below stores as NULL.
    t.ClosedAt = isFinishedTicketStatus(status) ? std::optional<db::Time>(now) : std::nullopt;
    t.UpdatedAt = now;
    db::UpdateColumns<Ticket>(txs.db, t.ID,
                              {{"status", t.Status},
                               {"closed_at", t.ClosedAt ? db::Value(*t.ClosedAt) : db::Value()},
                               {"updated_at", now}});
    addTicketEvent(txs, t.ID, "admin", adminID, eventType, before, status, eventMessage);
    return adminTicketSummary(txs, 0, t);
  });
}

Json AdminCloseTicket(const Service& s, std::int64_t adminID, std::int64_t ticketID) {
  return adminChangeTicketStatus(s, adminID, ticketID, "closed", "closed", "Admin closed ticket");
}

// The event type differs from the status here: the ticket becomes "open" while its history says
// "reopened".
Json AdminReopenTicket(const Service& s, std::int64_t adminID, std::int64_t ticketID) {
  return adminChangeTicketStatus(s, adminID, ticketID, "open", "reopened", "Admin reopened ticket");
}

}  // namespace orv::commerce
