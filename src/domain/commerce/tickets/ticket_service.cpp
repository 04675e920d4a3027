// The customer's ticket operations.

#include "domain/commerce/tickets/ticket_service.h"

#include <exception>
#include <string>
#include <vector>

#include "db/error.h"
#include "db/record.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/package_tables.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/instance_views.h"

namespace orv::commerce {

namespace {

// The ticket row inserted with a fresh number; a number taken meanwhile by another creation
// (the unique key) is drawn once more.
void insertTicket(const Service& txs, Ticket& t) {
  t.TicketNo = newTicketNo(txs);
  try {
    db::Insert(txs.db, t);
  } catch (const db::Error& e) {
    // Only a duplicate key earns a second attempt; any other error goes up at once. A duplicate on
    // the second insert is not caught either, so it ends the creation.
    if (!e.IsDuplicateKey()) throw;
    t.TicketNo = newTicketNo(txs);
    // Clears whatever id the failed attempt may have left, so the second insert starts as a new
    // row again.
    t.ID = 0;
    db::Insert(txs.db, t);
  }
}

}  // namespace

// Uses the same is_enabled condition as CreateTicket, so a department missing from this list is
// also refused there.
Json ListTicketDepartments(const Service& s) {
  s.requireDB();
  Json out = Json::array();
  for (const TicketDepartment& d :
       db::Find<TicketDepartment>(s.db, "WHERE is_enabled = ? ORDER BY sort_order ASC, id ASC", {true})) {
    out.push_back(ticketDepartmentMap(d));
  }
  return out;
}

Json ListTicketInstances(const Service& s, std::int64_t userID) {
  s.requireDB();
  QueryScope scope = ticketAttachableInstanceScope();
  db::Params params{userID};
  // The values must follow the order of the placeholders: the user id first, because user_id = ?
  // comes first in the statement, then those of the scope.
  params.insert(params.end(), scope.params.begin(), scope.params.end());
  std::vector<Instance> rows = db::Find<Instance>(s.db, "WHERE user_id = ? AND " + scope.sql + " ORDER BY id DESC", params);
  // Products and groups are fetched once for the whole list, which avoids a query for each
  // instance.
  auto [products, groups] = productsAndGroupsForInstances(s, rows);
  Json out = Json::array();
  for (const Instance& row : rows) {
    std::optional<Product> product;
    std::optional<ProductGroup> group;
    // The group is looked up through the product, so an instance whose product is not found has
    // neither. It is still listed, with both left empty.
    if (auto p = products.find(row.ProductID); p != products.end()) {
      product = p->second;
      if (auto g = groups.find(p->second.GroupID); g != groups.end()) group = g->second;
    }
    out.push_back(Json(newInstanceResponse(s, row, product, group, {}, false)));
  }
  return out;
}

Json ListTickets(const Service& s, std::int64_t userID, std::string_view status, std::int64_t limit,
                 std::int64_t offset) {
  s.requireDB();
  std::string_view wanted = TrimSpace(status);
  std::string tail = "WHERE user_id = ?";
  db::Params params{userID};
  if (!wanted.empty()) {
    tail += " AND status = ? COLLATE utf8mb4_bin";  // exact: the column's collation ignores case
    params.emplace_back(std::string(wanted));
  }
  // The id breaks ties between equal last_message_at values. Without it, tickets sharing a
  // timestamp could change places between two pages and be shown twice or skipped.
  tail += " ORDER BY last_message_at DESC, id DESC LIMIT ? OFFSET ?";
  params.emplace_back(limit);
  params.emplace_back(offset);
  std::vector<Ticket> rows = db::Find<Ticket>(s.db, tail, params);

  // Collects the keys of the page so that message counts and instance cards are each fetched in
  // one call. Tickets without an instance add nothing to instanceIDs.
  std::vector<std::int64_t> ids, instanceIDs;
  for (const Ticket& t : rows) {
    ids.push_back(t.ID);
    if (t.InstanceID) instanceIDs.push_back(*t.InstanceID);
  }
  auto counts = ticketMessageCounts(s, ids);
  auto cards = ticketInstances(s, instanceIDs, userID);
  Json out = Json::array();
  for (const Ticket& t : rows) {
    // Stays null when the ticket names no instance and also when ticketInstances returned no card
    // for it. The ticket is listed either way.
    Json card = nullptr;
    if (t.InstanceID) {
      if (auto c = cards.find(*t.InstanceID); c != cards.end()) card = c->second;
    }
    auto n = counts.find(t.ID);
    out.push_back(ticketSummaryView(t, n == counts.end() ? 0 : n->second, card));
  }
  return out;
}

Json CreateTicket(const Service& s, std::int64_t userID, const TicketCreateRequest& req) {
  s.requireDB();
  // Trimming comes before the length checks, so a subject of one letter surrounded by spaces
  // counts as length 1 and is refused. The trimmed text is also what gets stored.
  const std::string subject(TrimSpace(req.Subject));
  const std::string content(TrimSpace(req.Content));
  checkTicketTextLength(subject, 2, 160, "ticket subject length must be 2-160");
  checkTicketTextLength(content, 2, 8000, "ticket content length must be 2-8000");
  const std::string priority = normalizeTicketPriority(req.Priority);

  // The ticket, its created event and its first messages are written in one transaction, so a
  // failure at any of these steps leaves no half-made ticket.
  Ticket t = inNewTransaction(s, [&](const Service& txs) {
    std::optional<TicketDepartment> dept;
    if (req.DepartmentID) {
      dept = db::FindOne<TicketDepartment>(txs.db, "WHERE id = ? AND is_enabled = ?", {*req.DepartmentID, true});
    }
    // Reached with no department id, an unknown one or a disabled one; all three give the same
    // 404.
    if (!dept) throw HTTPError(404, "ticket department not found");
    // The result is not used: the check refuses by throwing, and it stands before the insert so
    // that nothing is written for a refused instance.
    if (req.InstanceID) ensureUserInstance(txs, userID, *req.InstanceID);

    Ticket t;
    t.UserID = userID;
    t.DepartmentID = dept->ID;
    // The name is copied next to the id, so the ticket keeps the name the department had when it
    // was opened.
    t.DepartmentName = dept->Name;
    t.InstanceID = req.InstanceID;
    t.Subject = subject;
    t.Priority = priority;
    t.Status = "open";
    t.LastMessageAt = db::Now();
    t.LastReplyBy = "user";
    // Must come before the event and the messages, which need the ticket's id.
    insertTicket(txs, t);

    // The previous status is empty because the ticket had none before this event.
    addTicketEvent(txs, t.ID, "user", userID, "created", "", "open", "User created ticket",
                   Json{{"subject", subject}, {"department_name", dept->Name}});
    addTicketMessage(txs, t, "user", userID, content, req.Attachments, "open");
    t.AdminUnreadCount += 1;
    // Kept in a named string because autoReply is only a view into it; trimming a temporary would
    // leave that view dangling.
    const std::string autoReplyText = dept->AutoReplyContent.value_or("");
    std::string_view autoReply = TrimSpace(autoReplyText);
    // Needs both the switch and some visible text; a reply made only of spaces sends nothing. The
    // message comes from "system" with no user id, and the status stays "open".
    if (dept->AutoReplyEnabled && !autoReply.empty()) {
      addTicketMessage(txs, t, "system", std::nullopt, std::string(autoReply), std::nullopt, "open");
    }
    return t;
  });
  return ticketSummary(s, t, 0);
}

Json GetTicket(const Service& s, std::int64_t userID, std::int64_t ticketID, bool markRead) {
  s.requireDB();
  // The owner is part of the condition, so somebody else's ticket gives the same 404 as one that
  // does not exist.
  auto t = db::FindOne<Ticket>(s.db, "WHERE id = ? AND user_id = ?", {ticketID, userID});
  if (!t) throw HTTPError(404, "ticket not found");
  if (markRead) {
    try {
      db::UpdateColumns<Ticket>(s.db, t->ID, {{"user_unread_count", std::int64_t{0}}});
      // Set only after the update went through, so if the write fails the answer still shows the
      // count that is stored.
      t->UserUnreadCount = 0;
    } catch (const std::exception&) {
      // the counter is a convenience; the detail is answered anyway
    }
  }
  auto messages = db::Find<TicketMessage>(s.db, "WHERE ticket_id = ? AND is_internal = ? ORDER BY id ASC",
                                          {t->ID, false});
  auto events = db::Find<TicketEvent>(s.db, "WHERE ticket_id = ? ORDER BY id ASC", {t->ID});
  // The count is the size of the list just read, so internal notes are not included in it and it
  // agrees with the messages sent.
  Json out = ticketSummaryView(*t, static_cast<std::int64_t>(messages.size()),
                               ticketInstance(s, t->InstanceID, t->UserID));
  Json list = Json::array();
  for (const TicketMessage& m : messages) list.push_back(ticketMessageMap(m));
  out["messages"] = std::move(list);
  out["events"] = ticketEventMaps(events);
  return out;
}

Json ReplyTicket(const Service& s, std::int64_t userID, std::int64_t ticketID, const TicketReplyRequest& req) {
  s.requireDB();
  const std::string content(TrimSpace(req.Content));
  checkTicketTextLength(content, 1, 8000, "ticket reply length must be 1-8000");
  TicketMessage m = inNewTransaction(s, [&](const Service& txs) {
    Ticket t = lockUserTicket(txs, userID, ticketID);
    // Checked after the row is locked. Checking earlier would let a concurrent close slip in
    // between the test and the message.
    if (isFinishedTicketStatus(t.Status)) throw HTTPError(400, "ticket is closed, reopen it before replying");
    // Copied before addTicketMessage, which receives the ticket together with its new status. The
    // event below then still names the old one, for example "open" to "pending".
    const std::string before = t.Status;
    TicketMessage m = addTicketMessage(txs, t, "user", userID, content, req.Attachments, "pending");
    addTicketEvent(txs, t.ID, "user", userID, "user_replied", before, "pending", "User replied");
    return m;
  });
  return ticketMessageMap(m);
}

Json changeTicketStatus(const Service& s, std::int64_t userID, std::int64_t ticketID, std::string_view status,
                        std::string_view eventType, std::string_view eventMessage) {
  s.requireDB();
  Ticket t = inNewTransaction(s, [&](const Service& txs) {
    Ticket t = lockUserTicket(txs, userID, ticketID);
    const std::string before = t.Status;
    // Each change is made twice, in t for the answer and in set for the row. A column added to one
    // and not the other would make the answer differ from what is stored.
    db::Assignments set{{"status", std::string(status)}};
    t.Status = std::string(status);
    // Other statuses leave closed_at as it was. Closing a ticket that is already closed moves
    // closed_at forward and writes another event.
    if (status == "closed") {
      t.ClosedAt = db::Now();
      set.emplace_back("closed_at", *t.ClosedAt);
    }
    t.UpdatedAt = db::Now();
    set.emplace_back("updated_at", t.UpdatedAt);
    db::UpdateColumns<Ticket>(txs.db, t.ID, set);
    addTicketEvent(txs, t.ID, "user", userID, eventType, before, status, eventMessage);
    return t;
  });
  return ticketSummary(s, t, 0);
}

Json CloseTicket(const Service& s, std::int64_t userID, std::int64_t ticketID) {
  return changeTicketStatus(s, userID, ticketID, "closed", "closed", "User closed ticket");
}

Json ReopenTicket(const Service& s, std::int64_t userID, std::int64_t ticketID) {
  s.requireDB();
  Ticket t = inNewTransaction(s, [&](const Service& txs) {
    Ticket t = lockUserTicket(txs, userID, ticketID);
    // A ticket that is still active is returned unchanged, with no message and no event, so
    // sending the reopen twice has the effect of sending it once.
    if (activeTicketStatuses.contains(t.Status)) return t;
    const std::string before = t.Status;
    // The new status "open" is handed over here; the column update below writes only closed_at and
    // updated_at.
    addTicketMessage(txs, t, "system", std::nullopt, "User reopened ticket.", std::nullopt, "open");
    addTicketEvent(txs, t.ID, "user", userID, "reopened", before, "open", "User reopened ticket");
    t.ClosedAt.reset();
    t.UpdatedAt = db::Now();
    // The empty db::Value stands for NULL and clears the closing time, matching the reset of
    // t.ClosedAt.
    db::UpdateColumns<Ticket>(txs.db, t.ID, {{"closed_at", db::Value()}, {"updated_at", t.UpdatedAt}});
    return t;
  });
  return ticketSummary(s, t, 0);
}

Json RateTicket(const Service& s, std::int64_t userID, std::int64_t ticketID, const TicketRatingRequest& req) {
  // Tested before the database is asked for, so a bad rating gives 400 even when no database is
  // available.
  if (req.Rating < 1 || req.Rating > 5) throw HTTPError(400, "rating must be 1-5");
  s.requireDB();
  Ticket t = inNewTransaction(s, [&](const Service& txs) {
    Ticket t = lockUserTicket(txs, userID, ticketID);
    if (!isFinishedTicketStatus(t.Status)) {
      throw HTTPError(400, "ticket can only be rated after closed or resolved");
    }
    std::optional<std::string> comment = trimTicketComment(req.Comment);
    // Read before it is overwritten, so the event can show the change: a first rating of 5 is
    // logged as "" to "5", and a later change to 3 as "5" to "3".
    std::optional<std::int64_t> previous = t.SatisfactionRating;
    t.SatisfactionRating = req.Rating;
    t.SatisfactionComment = comment;
    t.SatisfactionRatedAt = db::Now();
    t.UpdatedAt = *t.SatisfactionRatedAt;
    db::UpdateColumns<Ticket>(txs.db, t.ID,
                              {{"satisfaction_rating", req.Rating},
                               {"satisfaction_comment", comment ? db::Value(*comment) : db::Value()},
                               {"satisfaction_rated_at", *t.SatisfactionRatedAt},
                               {"updated_at", t.UpdatedAt}});
    // The event records only whether a comment was given; its text stays on the ticket row.
    addTicketEvent(txs, t.ID, "user", userID, "rated", previous ? std::to_string(*previous) : "",
                   std::to_string(req.Rating), "User rated ticket",
                   Json{{"rating", req.Rating}, {"has_comment", comment.has_value()}});
    return t;
  });
  return ticketSummary(s, t, 0);
}

}  // namespace orv::commerce
