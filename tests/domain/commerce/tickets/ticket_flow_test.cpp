// The customer's ticket flow through the /tickets tree: creation rules, detail, reply, close,
// reopen and rating, and the frame (caller, ids, bodies, errors).
#include <regex>

#include "domain/commerce/tickets/ticket_model.h"
#include "tickets_fixture.h"
#include "text/utf8.h"

namespace orv::commerce::testing {
namespace {

// Sends customer requests to the ticket endpoints and checks both the reply and the rows left in
// the database. A typical test opens a ticket with Open, drives it with Do and a Path built from
// the returned JSON, then reads the stored state through Load or Count. States that the customer
// endpoints do not produce here, such as an internal note, a released server or a resolved ticket,
// are written by SQL. Steps within a test depend on their order, because later expectations count
// messages, events and unread totals left by earlier ones.
TEST_F(TicketsTest, CreationChecksLengthsInCharactersAfterTrimming) {
  struct Case {
    std::string subject, content;
    int status;
    const char* detail;
  };
  // The padded "  A  " is five characters raw but one after trimming, so it fails the minimum of
  // 2. The multi-byte rows tell characters from bytes: 160 times 磁 is 480 bytes in UTF-8 and must
  // still pass, as must 8000 times 盘 at 24000 bytes.
  const Case cases[] = {
      {"A", "content", 400, "ticket subject length must be 2-160"},
      {"  A  ", "content", 400, "ticket subject length must be 2-160"},
      {Repeat("a", 161), "content", 400, "ticket subject length must be 2-160"},
      {Repeat("磁", 160), "content", 200, ""},
      {"Disk", "x", 400, "ticket content length must be 2-8000"},
      {"Disk", "  x  ", 400, "ticket content length must be 2-8000"},
      {"Disk", Repeat("盘", 8001), 400, "ticket content length must be 2-8000"},
      {"Disk", Repeat("盘", 8000), 200, ""},
  };
  for (const Case& c : cases) {
    Reply r = Do("POST", "/", {{"department_id", dept_}, {"subject", c.subject}, {"content", c.content}});
    // Prints byte sizes instead of the texts, which run to thousands of characters.
    EXPECT_EQ(r.status, c.status) << c.subject.size() << "/" << c.content.size();
    if (c.status != 200) {
      EXPECT_EQ(r.detail(), c.detail);
    }
  }
  // Refusals wrote nothing.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tickets WHERE user_id = ?", user_), 2);
}

TEST_F(TicketsTest, CreationStoresTrimmedTextNormalisedPriorityAndANumber) {
  Json t = Open(0, {{"subject", "  Disk full  "}, {"content", "  help  "}, {"priority", " URGENT "}});
  EXPECT_EQ(t["subject"], "Disk full");
  EXPECT_EQ(t["priority"], "urgent");
  EXPECT_EQ(t["status"], "open");
  EXPECT_EQ(t["message_count"], 1);
  EXPECT_EQ(t["last_reply_by"], "user");
  EXPECT_EQ(t["department_name"], "Support");
  // regex_match must consume the whole string, so T, eight digits and six upper-case hex digits
  // fix the number at 15 characters; lower-case hex fails.
  EXPECT_TRUE(std::regex_match(t["ticket_no"].get<std::string>(), std::regex(R"(^T\d{8}[0-9A-F]{6}$)")));
  // Pins the shape of the ticket JSON: adding or dropping a field fails here even if no value
  // check mentions it.
  EXPECT_EQ(t.size(), 17u);
  Ticket row = Load(t["id"].get<std::int64_t>());
  // The customer's opening message counts as unread for the administrators, not for its author.
  EXPECT_EQ(row.AdminUnreadCount, 1);
  EXPECT_EQ(row.UserUnreadCount, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_messages WHERE ticket_id = ? AND content = 'help'", row.ID), 1);
  // This loop proves that creation stores whatever normalizeTicketPriority returns; the direct
  // checks after it pin the function's own results, such as the unknown "critical" becoming
  // "normal".
  for (const char* p : {"low", "HIGH", "", "critical"}) {
    Json o = Open(0, {{"priority", p}});
    EXPECT_EQ(o["priority"], normalizeTicketPriority(p)) << p;
  }
  EXPECT_EQ(normalizeTicketPriority("critical"), "normal");
  EXPECT_EQ(normalizeTicketPriority(" High "), "high");
}

TEST_F(TicketsTest, CreationNeedsAnEnabledDepartmentAndAnAttachableOwnServer) {
  const std::int64_t disabled = Department({{"is_enabled", false}});
  const std::int64_t mine = InsertRow(pool(), "instances", {{"user_id", user_}, {"order_id", std::int64_t{1}},
                                                            {"product_id", std::int64_t{1}}, {"status", "active"}});
  const std::int64_t stopped = InsertRow(pool(), "instances", {{"user_id", user_}, {"order_id", std::int64_t{1}},
                                                               {"product_id", std::int64_t{1}}, {"status", "released"}});
  const std::int64_t theirs = InsertRow(pool(), "instances", {{"user_id", other_}, {"order_id", std::int64_t{1}},
                                                              {"product_id", std::int64_t{1}}, {"status", "active"}});
  struct Case {
    Json extra;
    int status;
    const char* detail;
  };
  // Null means two things here. A null department_id is removed from the body below and tests a
  // missing field, while a null instance_id is really sent and means no server. Zero is not a
  // synonym for null: it is looked up and answers 404.
  const Case cases[] = {
      {{{"department_id", nullptr}}, 404, "ticket department not found"},
      {{{"department_id", disabled}}, 404, "ticket department not found"},
      {{{"instance_id", 0}}, 404, "instance not found"},
      {{{"instance_id", stopped}}, 404, "instance not found"},
      {{{"instance_id", theirs}}, 404, "instance not found"},
      {{{"instance_id", nullptr}}, 200, ""},
      {{{"instance_id", mine}}, 200, ""},
  };
  for (const Case& c : cases) {
    Json body = {{"department_id", dept_}, {"subject", "Disk"}, {"content", "full disk"}};
    // Overrides a valid body with the case's fields, so a refusal can come only from the field
    // under test.
    for (auto it = c.extra.begin(); it != c.extra.end(); ++it) body[it.key()] = it.value();
    if (c.extra.contains("department_id") && c.extra["department_id"].is_null()) body.erase("department_id");
    Reply r = Do("POST", "/", body);
    EXPECT_EQ(r.status, c.status) << c.extra.dump();
    if (c.status != 200) {
      EXPECT_EQ(r.detail(), c.detail) << c.extra.dump();
    }
  }
  // The card shows the server while it stays attachable, null once it is released.
  Reply list = Do("GET", "/");
  ASSERT_EQ(list.data().size(), 2u);
  // Newest first: index 0 is the ticket of the last case, with the server attached, and index 1
  // the one created with a null instance_id.
  EXPECT_EQ(list.data()[0]["instance"]["id"], mine);
  EXPECT_TRUE(list.data()[1]["instance"].is_null());
  // Only the server row changes, not the ticket, so the null that follows shows that the server's
  // status is judged on each read, in the list and in the detail alike.
  db::Handle(pool()).Exec("UPDATE instances SET status = 'released' WHERE id = ?", {mine});
  EXPECT_TRUE(Do("GET", "/").data()[0]["instance"].is_null());
  EXPECT_TRUE(Do("GET", Path(list.data()[0])).data()["instance"].is_null());
}

TEST_F(TicketsTest, AutomaticReplyAddsASystemMessageWithoutCounting) {
  struct Case {
    bool enabled;
    const char* text;
    int messages;
    const char* lastBy;
  };
  // Blank text switches the reply off even when it is enabled: three spaces leave one message, and
  // the customer stays the last to reply.
  for (const Case& c : {Case{true, "We will answer within a day.", 2, "system"}, Case{true, "   ", 1, "user"},
                        Case{false, "Hi", 1, "user"}}) {
    // Replacing dept_ directs the ticket opened next to this case's department.
    dept_ = Department({{"auto_reply_enabled", c.enabled}, {"auto_reply_content", c.text}});
    Json t = Open();
    EXPECT_EQ(t["message_count"], c.messages) << c.text;
    EXPECT_EQ(t["last_reply_by"], c.lastBy) << c.text;
    // Stays at 1 even in the case with two messages, since the automatic reply is nothing an
    // administrator has to read.
    EXPECT_EQ(Load(t["id"].get<std::int64_t>()).AdminUnreadCount, 1) << c.text;
  }
}

TEST_F(TicketsTest, DetailHidesInternalNotesShowsAllEventsAndResetsTheUnreadCount) {
  Json t = Open();
  const std::int64_t id = t["id"].get<std::int64_t>();
  db::Handle h(pool());
  h.Exec("INSERT INTO ticket_messages (ticket_id, sender_type, sender_id, content, attachments, is_internal) "
         "VALUES (?, 'admin', 9, 'note', '[]', 1)", {id});
  h.Exec("INSERT INTO ticket_events (ticket_id, actor_type, actor_id, event_type) VALUES (?, 'admin', 9, 'internal_note')",
         {id});
  // A non-zero start makes the reset visible; at 0, a detail request that resets nothing would
  // pass too.
  h.Exec("UPDATE tickets SET user_unread_count = 3 WHERE id = ?", {id});

  // The list counts the note; the detail shows only what the customer sees.
  EXPECT_EQ(Do("GET", "/").data()[0]["message_count"], 2);
  // An administrator's read-only session does not mark anything read.
  Reply imp = Do("GET", Path(t), nullptr, "imp-" + std::to_string(user_));
  EXPECT_EQ(imp.status, 200);
  // Must be checked before the customer's own request below, which sets the counter to 0.
  EXPECT_EQ(Load(id).UserUnreadCount, 3);

  Reply r = Do("GET", Path(t));
  ASSERT_EQ(r.status, 200);
  const Json& d = r.data();
  // The reply already carries the count after the reset, not the 3 that was stored when the
  // request came in.
  EXPECT_EQ(d["unread_count"], 0);
  EXPECT_EQ(Load(id).UserUnreadCount, 0);
  // One here against two in the list: the opening message remains and the internal note is left
  // out.
  EXPECT_EQ(d["message_count"], 1);
  ASSERT_EQ(d["messages"].size(), 1u);
  EXPECT_EQ(d["messages"][0].size(), 9u);
  EXPECT_EQ(d["messages"][0]["attachments"], Json::array());
  ASSERT_EQ(d["events"].size(), 2u);
  EXPECT_EQ(d["events"][0]["event_type"], "created");
  EXPECT_EQ(d["events"][0]["meta"], Json({{"subject", "Disk full"}, {"department_name", "Support"}}));
  // Hiding covers the note's message only; its event still reaches the customer.
  EXPECT_EQ(d["events"][1]["event_type"], "internal_note");
  EXPECT_EQ(d["events"][1].size(), 10u);

  for (const std::string& who : {std::to_string(other_)}) {
    Reply miss = Do("GET", Path(t), nullptr, who);
    EXPECT_EQ(miss.status, 404);
    // Another customer's ticket gets the same answer as an id that does not exist, so the reply
    // does not reveal that the ticket is there.
    EXPECT_EQ(miss.detail(), "ticket not found");
  }
  EXPECT_EQ(Do("GET", "/999999").detail(), "ticket not found");
}

TEST_F(TicketsTest, ReplyCloseReopenFollowTheStatusRules) {
  Json t = Open();
  const std::int64_t id = t["id"].get<std::int64_t>();
  // One character is enough after trimming, unlike the opening message, which needs two.
  Reply r = Do("POST", Path(t, "/messages"), {{"content", " k "}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["content"], "k");
  EXPECT_EQ(r.data()["attachments"], Json::array());
  EXPECT_EQ(Load(id).Status, "pending");
  // One for the opening message and one for this reply.
  EXPECT_EQ(Load(id).AdminUnreadCount, 2);
  EXPECT_EQ(Do("POST", Path(t, "/messages"), {{"content", "  "}}).detail(), "ticket reply length must be 1-8000");

  // Reopening an active ticket writes nothing.
  Reply same = Do("POST", Path(t, "/reopen"));
  EXPECT_EQ(same.data()["status"], "pending");
  // The two events come from opening and from the first reply; the blank reply and the reopen
  // request add none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_events WHERE ticket_id = ?", id), 2);

  for (const char* finished : {"resolved", "closed"}) {
    // Setting the status by SQL writes no event. The loop ends on "closed", which the event counts
    // below rely on.
    db::Handle(pool()).Exec("UPDATE tickets SET status = ? WHERE id = ?", {std::string(finished), id});
    Reply refused = Do("POST", Path(t, "/messages"), {{"content", "again"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.detail(), "ticket is closed, reopen it before replying");
  }

  // Closing twice renews closed_at and writes two events.
  EXPECT_EQ(Do("POST", Path(t, "/close")).data()["status"], "closed");
  Reply again = Do("POST", Path(t, "/close"));
  EXPECT_EQ(again.status, 200);
  // The ticket was already closed by the SQL above, so even the first close request records closed
  // to closed, which gives two matches rather than one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_events WHERE ticket_id = ? AND event_type = 'closed' "
                  "AND from_value = 'closed' AND to_value = 'closed'", id), 2);
  EXPECT_TRUE(Load(id).ClosedAt.has_value());

  Reply reopened = Do("POST", Path(t, "/reopen"));
  EXPECT_EQ(reopened.data()["status"], "open");
  EXPECT_EQ(reopened.data()["last_reply_by"], "system");
  Ticket row = Load(id);
  EXPECT_FALSE(row.ClosedAt.has_value());
  // Still the opening message and the one accepted reply: the system message about reopening is
  // not counted.
  EXPECT_EQ(row.AdminUnreadCount, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_messages WHERE ticket_id = ? AND sender_type = 'system' "
                  "AND content = 'User reopened ticket.' AND sender_id IS NULL", id), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_events WHERE ticket_id = ? AND event_type = 'reopened' "
                  "AND from_value = 'closed' AND to_value = 'open'", id), 1);
  EXPECT_EQ(Do("POST", Path(t, "/messages"), {{"content", "after"}}).status, 200);
  EXPECT_EQ(Load(id).Status, "pending");

  for (const char* action : {"/close", "/reopen", "/messages"}) {
    // The content is valid for a reply, so the 404 comes from the ownership check and not from the
    // length rule.
    Reply miss = Do("POST", Path(t, action), {{"content", "x"}}, std::to_string(other_));
    EXPECT_EQ(miss.status, 404) << action;
    EXPECT_EQ(miss.detail(), "ticket not found");
  }
}

TEST_F(TicketsTest, RatingNeedsAFinishedTicketAndReplacesTheEarlierOne) {
  // The ticket does not exist, yet the answer is 400 and not 404: the range is checked before the
  // ticket is looked up.
  for (int bad : {0, 6}) {
    Reply r = Do("POST", "/999999/rating", {{"rating", bad}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.detail(), "rating must be 1-5");
  }
  Json t = Open();
  const std::int64_t id = t["id"].get<std::int64_t>();
  EXPECT_EQ(Do("POST", Path(t, "/rating"), {{"rating", 4}}).detail(),
            "ticket can only be rated after closed or resolved");
  Do("POST", Path(t, "/close"));

  Reply first = Do("POST", Path(t, "/rating"), {{"rating", 4}, {"comment", Repeat("好", 1500)}});
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.data()["satisfaction"]["rating"], 4);
  // A comment that is too long is cut, not refused: 1500 characters become 1000, counted in
  // characters although 好 takes three bytes.
  EXPECT_EQ(text::utf8Length(first.data()["satisfaction"]["comment"].get<std::string>()), 1000u);

  Reply second = Do("POST", Path(t, "/rating"), {{"rating", 2}, {"comment", "   "}});
  EXPECT_EQ(second.data()["satisfaction"]["rating"], 2);
  // A blank comment is stored as null and clears the earlier one instead of keeping it.
  EXPECT_TRUE(second.data()["satisfaction"]["comment"].is_null());
  auto events = db::Find<TicketEvent>(db::Handle(pool()), "WHERE ticket_id = ? AND event_type = 'rated' ORDER BY id",
                                      {id});
  ASSERT_EQ(events.size(), 2u);
  // The first rating has no earlier value; the second records the change from "4" to "2".
  EXPECT_FALSE(events[0].FromValue.has_value());
  EXPECT_EQ(events[1].FromValue, "4");
  EXPECT_EQ(events[1].ToValue, "2");
  EXPECT_EQ(Json::parse(events[0].Meta.bytes()), Json({{"rating", 4}, {"has_comment", true}}));
  EXPECT_EQ(Json::parse(events[1].Meta.bytes()), Json({{"rating", 2}, {"has_comment", false}}));
}

TEST_F(TicketsTest, ListFiltersExactlyAndClampsPaging) {
  // Runs before any ticket exists, to make sure an empty list is an array and not null.
  EXPECT_EQ(Do("GET", "/").body["data"], Json::array());
  Json a = Open();
  Json b = Open();
  // Belongs to the other customer and must stay out of the counts below, which never exceed 2.
  Open(other_);
  Do("POST", Path(a, "/close"));
  struct Case {
    std::string query;
    std::size_t count;
  };
  // The status is trimmed but compared with case: %20closed%20 finds the closed ticket, Closed
  // finds none. A limit of 0 is raised to 1, an unreadable limit still shows both tickets, and a
  // negative offset starts at the beginning.
  for (const Case& c : {Case{"", 2}, Case{"?status=closed", 1}, Case{"?status=%20closed%20", 1},
                        Case{"?status=Closed", 0}, Case{"?status=nonsense", 0}, Case{"?limit=0", 1},
                        Case{"?limit=abc", 2}, Case{"?offset=-5", 2}, Case{"?offset=200000", 0},
                        Case{"?limit=500", 2}}) {
    Reply r = Do("GET", "/" + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.data().size(), c.count) << c.query;
  }
  // The newest message first.
  EXPECT_EQ(Do("GET", "/").data()[0]["id"], b["id"]);
}

TEST_F(TicketsTest, FrameRefusesBadIdsAndBodiesBeforeAnyStatement) {
  // This service has an empty database handle, so a 400 below shows that the request was refused
  // before a database was needed.
  auto offline = TreeFor(std::make_shared<const Service>(NewService(db::Handle(), {}, logger_)));
  for (const char* id : {"0", "-3", "abc"}) {
    for (const char* rest : {"", "/close", "/messages"}) {
      const std::string method = std::string(rest).empty() ? "GET" : "POST";
      Reply r = Serve(*offline, method, std::string("/api/v1/tickets/") + id + rest, nullptr, "5");
      EXPECT_EQ(r.status, 400) << id << rest;
      EXPECT_EQ(r.detail(), "请求参数不正确");
    }
  }
  // The counterpart to the loop above: a well-formed request does reach for the database and gets
  // 503. The request without a caller answers 401 instead, so the caller is checked earlier.
  EXPECT_EQ(Serve(*offline, "GET", "/api/v1/tickets/departments", nullptr, "5").status, 503);
  EXPECT_EQ(Serve(*offline, "GET", "/api/v1/tickets/5", nullptr, "").status, 401);

  Json t = Open();
  // Bodies of the wrong shape: plain strings instead of an object, a string where a list is
  // expected, a number as content, and numbers inside the attachment list.
  for (const Json& body : {Json(""), Json("{"), Json({{"attachments", "a.png"}}), Json({{"content", 5}}),
                           Json({{"attachments", {1, 2}}})}) {
    Reply r = Do("POST", Path(t, "/messages"), body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(r.detail(), "请求参数不正确");
  }
  // Unknown keys are ignored, so a client that sends extra fields is still served.
  EXPECT_EQ(Do("POST", Path(t, "/messages"), {{"content", "hi"}, {"unknown", 1}}).status, 200);
  // Fixed segments are never taken for a ticket id.
  EXPECT_EQ(Do("GET", "/departments").data()[0]["name"], "Support");
  EXPECT_EQ(Do("GET", "/departments").data()[0].size(), 11u);
  EXPECT_EQ(Do("GET", "/instances").body["data"], Json::array());
}

TEST_F(TicketsTest, FailedQueriesAnswer500AndAreLogged) {
  // Runs the request while the table is missing, which forces a real query failure.
  Reply r = WithoutTable("ticket_departments", [&] { return Do("GET", "/departments"); });
  EXPECT_EQ(r.status, 500);
  // The customer sees a general message; the failure itself is looked for in the log.
  EXPECT_EQ(r.detail(), "服务异常，请稍后重试");
  EXPECT_NE(log_.str().find("ticket handler error"), std::string::npos);
  // Remembers the log size to show that an ordinary 404 adds nothing to it.
  const std::size_t logged = log_.str().size();
  EXPECT_EQ(Do("GET", "/999999").status, 404);
  EXPECT_EQ(log_.str().size(), logged);
}

}  // namespace
}  // namespace orv::commerce::testing
