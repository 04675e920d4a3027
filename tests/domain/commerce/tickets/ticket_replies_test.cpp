// Staff replies and internal notes, reply templates, and staff and customers writing one ticket
// at once.
#include <algorithm>

#include "domain/commerce/tickets/ticket_admin_replies.h"
#include "domain/commerce/tickets/ticket_service.h"
#include "support/concurrent.h"
#include "tickets_fixture.h"

namespace orv::commerce::testing {
namespace {

TEST_F(TicketDeskTest, ReplyTextMustFitAndTheTicketMustBeOpen) {
  struct Case {
    std::string status, content;
    int code;
    std::string detail;
  };
  // The limit counts characters and not bytes: 8000 of these take 24,000 bytes in UTF-8 and are
  // accepted, and one more is refused. The first case holds only white space, which is trimmed to
  // nothing and so counts as too short.
  const Case cases[] = {
      {"open", "  \n ", 400, "ticket reply length must be 1-8000"},
      {"open", Repeat("答", 8001), 400, "ticket reply length must be 1-8000"},
      {"open", Repeat("答", 8000), 200, ""},
      {"resolved", "hello", 400, "ticket is closed, reopen it before replying"},
      {"closed", "hello", 400, "ticket is closed, reopen it before replying"},
  };
  for (const Case& c : cases) {
    // Each case gets its own ticket, so an assignee or message left by one cannot satisfy the
    // checks of the next.
    const std::int64_t id = NewTicket({{"status", c.status}});
    Reply r = Staff("POST", "/" + std::to_string(id) + "/messages", {{"content", c.content}});
    EXPECT_EQ(r.status, c.code) << c.status << " " << c.content.size();
    EXPECT_EQ(r.detail(), c.detail);
    // A reply takes an unassigned ticket, so the assignee doubles as a sign of whether anything
    // was written: a refused reply must leave it unset and add no message.
    EXPECT_EQ(Load(id).AssigneeID.has_value(), c.code == 200) << c.status;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_messages WHERE ticket_id = ?", id), c.code == 200 ? 1 : 0);
  }
}

TEST_F(TicketDeskTest, RepliesAndNotesAnswerTheTicketAndDifferInWhatTheCustomerSees) {
  struct Case {
    std::string name;
    testsupport::Fields start;
    bool internal;
    std::int64_t assignee, userUnread;
    std::string event;
  };
  // The cases cross two questions: who holds the ticket before, and whether the text is a reply or
  // a note. An unassigned ticket goes to the writer, while one held by admin2_ stays there. Only a
  // reply raises the customer's unread count. Each event string gives the type and then the old
  // and new status.
  const Case cases[] = {
      {"reply, unassigned", {}, false, admin_, 1, "admin_replied open>answered"},
      {"reply, another's ticket", {{"assignee_id", admin2_}}, false, admin2_, 1, "admin_replied open>answered"},
      {"note, waiting", {{"status", "waiting_user"}}, true, admin_, 0, "internal_note waiting_user>answered"},
      {"note, pending", {{"status", "pending"}, {"assignee_id", admin2_}}, true, admin2_, 0,
       "internal_note pending>answered"},
  };
  for (const Case& c : cases) {
    const std::int64_t id = NewTicket(c.start);
    Reply r = Staff("POST", "/" + std::to_string(id) + "/messages",
                    {{"content", "  checked  "}, {"is_internal", c.internal}});
    ASSERT_EQ(r.status, 200) << c.name << r.body.dump();
    EXPECT_EQ(r.data()["content"], "checked");
    EXPECT_EQ(r.data()["is_internal"], c.internal);
    EXPECT_EQ(r.data()["sender_type"], "admin");
    EXPECT_EQ(r.data()["sender_id"], admin_);
    const commerce::Ticket t = Load(id);
    EXPECT_EQ(t.Status, "answered") << c.name;
    EXPECT_EQ(t.LastReplyBy, "admin") << c.name;
    EXPECT_TRUE(t.LastMessageAt.has_value());
    EXPECT_EQ(t.AssigneeID, c.assignee) << c.name;
    EXPECT_EQ(t.UserUnreadCount, c.userUnread) << c.name;
    EXPECT_EQ(t.AdminUnreadCount, 0) << c.name;
    // Comparing the whole list also shows that nothing else was recorded, such as a separate event
    // for taking the ticket.
    EXPECT_EQ(Events(id), std::vector<std::string>{c.event}) << c.name;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_events WHERE ticket_id = ? AND message = 'Admin replied' AND "
                    "JSON_VALUE(meta, '$.is_internal') = " +
                        std::string(c.internal ? "true" : "false"),
                    id),
              1)
        << c.name;
    // The customer sees the event and the new status, never the note.
    Reply mine = Do("GET", "/" + std::to_string(id));
    EXPECT_EQ(mine.data()["messages"].size(), c.internal ? 0u : 1u) << c.name;
    // The event is visible to the customer even for a note, so a note shows up as a change of
    // status without its text.
    EXPECT_EQ(mine.data()["events"].size(), 1u);
    Reply staff = Staff("GET", "/" + std::to_string(id));
    ASSERT_EQ(staff.data()["messages"].size(), 1u);
    EXPECT_EQ(staff.data()["messages"][0]["is_internal"], c.internal);
  }
}

TEST_F(TicketDeskTest, AReplyNamingSomeoneElsesImageLeavesNothingBehind) {
  // One image from each kind of owner: another admin, the customer, and the admin who will write
  // the reply.
  const std::string theirs = Upload(admin2_, std::string(32, 'a'), "admin");
  const std::string customers = Upload(user_, std::string(32, 'b'));
  const std::string own = Upload(admin_, std::string(32, 'c'), "admin");
  const std::int64_t id = NewTicket();
  // The last body has no attachments list and names the image only by a link in its text, so links
  // must pass the same owner check.
  const Json refused[] = {
      {{"content", "see"}, {"attachments", Json::array({{{"token", theirs}}})}},
      {{"content", "see"}, {"attachments", Json::array({{{"token", customers}}})}},
      {{"content", "see /api/v1/tickets/attachments/images/thumbnail/" + customers}},
  };
  for (const Json& body : refused) {
    Reply r = Staff("POST", "/" + std::to_string(id) + "/messages", body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(r.detail(), "ticket attachment owner mismatch");
  }
  // All three refusals hit the same ticket, so one look afterwards covers them together: no
  // assignee, no new status, no message and no event may remain from any of them.
  commerce::Ticket t = Load(id);
  EXPECT_FALSE(t.AssigneeID.has_value());
  EXPECT_EQ(t.Status, "open");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_messages WHERE ticket_id = ?", id), 0);
  EXPECT_TRUE(Events(id).empty());

  // The same ticket then accepts the admin's own image, which shows that ownership was the reason
  // for the refusals, and the reply reports the image as claimed.
  Reply ok = Staff("POST", "/" + std::to_string(id) + "/messages",
                   {{"content", "see"}, {"attachments", Json::array({{{"token", own}}})}});
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.data()["attachments"][0]["token"], own);
  EXPECT_EQ(ok.data()["attachments"][0]["is_claimed"], true);
}

// ---- templates ----

TEST_F(TicketDeskTest, TemplateRepliesUseEnabledTemplatesAndCountOnlySuccess) {
  const std::int64_t tpl = InsertRow(pool(), "ticket_reply_templates",
                                     {{"title", "Restart"}, {"content", "Please restart."}, {"is_enabled", true}});
  const std::int64_t off = InsertRow(pool(), "ticket_reply_templates",
                                     {{"title", "Old"}, {"content", "Old text"}, {"is_enabled", false}});
  const std::int64_t open = NewTicket();
  const std::int64_t closed = NewTicket({{"status", "closed"}});
  struct Case {
    std::int64_t ticket;
    Json body;
    int status;
    std::string detail;
  };
  // The order of the rows does not matter to the count, but their mix does: the enabled template
  // is tried on a closed ticket, on a missing one and on the open one, and only the last succeeds.
  // A zero id is treated like an absent one, and a disabled template like one that does not exist.
  const Case cases[] = {
      {open, {{"template_id", 0}}, 400, "template_id is required"},
      {open, Json::object(), 400, "template_id is required"},
      {open, {{"template_id", off}}, 404, "reply template not found"},
      {open, {{"template_id", 999999}}, 404, "reply template not found"},
      {closed, {{"template_id", tpl}}, 400, "ticket is closed, reopen it before replying"},
      {999999, {{"template_id", tpl}}, 404, "ticket not found"},
      {open, {{"template_id", tpl}, {"is_internal", true}}, 200, ""},
  };
  for (const Case& c : cases) {
    Reply r = Staff("POST", "/" + std::to_string(c.ticket) + "/template-replies", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << r.body.dump();
    EXPECT_EQ(r.detail(), c.detail) << c.body.dump();
  }
  // Three attempts named this template and one succeeded, so the count must be 1; counting before
  // the reply is accepted would give more.
  EXPECT_EQ(Count("SELECT usage_count FROM ticket_reply_templates WHERE id = ?", tpl), 1);
  EXPECT_EQ(Count("SELECT usage_count FROM ticket_reply_templates WHERE id = ?", off), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_messages WHERE ticket_id = ? AND content = 'Please restart.' AND "
                  "is_internal = 1",
                  open),
            1);
}

TEST_F(TicketDeskTest, TemplatesAreListedCreatedUpdatedAndDeleted) {
  const std::int64_t d3 = Department({{"name", "Three"}});
  const std::int64_t off = Department({{"name", "Off"}, {"is_enabled", false}});
  // Inserts a row directly, filling in title and content, and enabling the template unless the
  // caller said otherwise. The check on is_enabled avoids naming that column twice in the insert.
  auto tpl = [&](const testsupport::Fields& extra) {
    testsupport::Fields f = extra;
    for (const char* key : {"title", "content"}) f.emplace_back(key, "text");
    if (std::none_of(f.begin(), f.end(), [](const auto& kv) { return kv.first == "is_enabled"; })) {
      f.emplace_back("is_enabled", true);
    }
    return InsertRow(pool(), "ticket_reply_templates", f);
  };
  const std::int64_t all = tpl({{"sort_order", 1}});
  const std::int64_t used = tpl({{"department_id", d3}, {"usage_count", 9}});
  const std::int64_t fresh = tpl({{"department_id", d3}});
  const std::int64_t other = tpl({{"department_id", dept_}});
  const std::int64_t disabled = tpl({{"department_id", d3}, {"is_enabled", false}, {"sort_order", 2}});
  struct ListCase {
    std::string query;
    std::vector<std::int64_t> ids;
  };
  // The lists fix an order as well as a selection. The template with sort order 1 follows the
  // three that set none, the one used nine times leads, and of the two unused ones the later
  // insert comes first. A department filter also keeps templates without a department, and a
  // department that is not a number is ignored.
  const ListCase lists[] = {
      {"", {used, other, fresh, all}},
      {"?department_id=" + std::to_string(d3), {used, fresh, all}},
      {"?department_id=" + std::to_string(d3) + "&include_disabled=YES", {used, fresh, all, disabled}},
      {"?department_id=x", {used, other, fresh, all}},
  };
  for (const ListCase& c : lists) {
    Reply r = Staff("GET", "/reply-templates" + c.query);
    ASSERT_EQ(r.status, 200);
    std::vector<std::int64_t> ids;
    for (const Json& t : r.data()) ids.push_back(t["id"].get<std::int64_t>());
    EXPECT_EQ(ids, c.ids) << c.query;
  }

  Reply created = Staff("POST", "/reply-templates", {{"title", " Hello "}, {"content", " Hi there "}});
  ASSERT_EQ(created.status, 200) << created.body.dump();
  const Json& t = created.data();
  // Pins the number of fields in the reply, so a new or dropped field has to be a deliberate
  // change here too.
  EXPECT_EQ(t.size(), 11u);
  EXPECT_EQ(t["title"], "Hello");
  EXPECT_EQ(t["content"], "Hi there");
  EXPECT_EQ(t["is_enabled"], true);
  EXPECT_EQ(t["sort_order"], 0);
  EXPECT_TRUE(t["department_id"].is_null());
  EXPECT_EQ(t["created_by_id"], admin_);
  const std::string path = "/reply-templates/" + t["id"].dump();

  // The rows run in order against the template created above, and the two accepted edits come
  // last, so the state checked afterwards is theirs alone. Department 0 differs by method:
  // creating with it is a 404, while editing with it clears the department.
  const RequestCase cases[] = {
      {"POST", "/reply-templates", {{"title", " "}, {"content", " "}}, 400, "template title length must be 1-120"},
      {"POST", "/reply-templates", {{"title", Repeat("标", 121)}, {"content", "x"}}, 400,
       "template title length must be 1-120"},
      {"POST", "/reply-templates", {{"title", "x"}, {"content", Repeat("文", 8001)}}, 400,
       "template content length must be 1-8000"},
      {"POST", "/reply-templates", {{"title", "x"}, {"content", "y"}, {"department_id", 0}}, 404,
       "ticket department not found"},
      {"POST", "/reply-templates", {{"title", "x"}, {"content", "y"}, {"department_id", off}}, 404,
       "ticket department not found"},
      {"PATCH", path, {{"title", Repeat("标", 121)}}, 400, "template title must be <= 120"},
      {"PATCH", path, {{"content", Repeat("文", 8001)}}, 400, "template content must be <= 8000"},
      {"PATCH", path, {{"department_id", off}}, 404, "ticket department not found"},
      {"PATCH", "/reply-templates/999999", {{"title", "x"}}, 404, "reply template not found"},
      {"PATCH", "/reply-templates/x", {{"title", "x"}}, 400, "请求参数不正确"},
      {"PATCH", path, {{"department_id", d3}, {"is_enabled", false}, {"sort_order", 4}}, 200, ""},
      {"PATCH", path, {{"title", "  "}, {"content", "New text"}, {"department_id", 0}}, 200, ""},
  };
  for (const RequestCase& c : cases) {
    // The edits are sent as admin2_, so that the editor and the creator recorded on the template
    // can be told apart.
    Reply r = Staff(c.method, c.path, c.body, admin2_);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body.dump().substr(0, 80) << r.body.dump().substr(0, 200);
    EXPECT_EQ(r.detail(), c.detail);
  }
  // An empty edit changes none of the named fields and returns the template as it stands. The
  // disabled flag and sort order 4 come from the first accepted edit and must have survived the
  // second, which did not mention them.
  Reply last = Staff("PATCH", path, Json::object(), admin2_);
  EXPECT_EQ(last.data()["title"], "Hello");  // a blank title keeps the title
  EXPECT_EQ(last.data()["content"], "New text");
  EXPECT_TRUE(last.data()["department_id"].is_null());  // 0: every department
  EXPECT_EQ(last.data()["is_enabled"], false);
  EXPECT_EQ(last.data()["sort_order"], 4);
  EXPECT_EQ(last.data()["updated_by_id"], admin2_);
  EXPECT_EQ(last.data()["created_by_id"], admin_);
  // No template has a higher id than the created one, so none of the refused creations left a row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_reply_templates WHERE id > ?", t["id"].get<std::int64_t>()), 0);

  EXPECT_EQ(Staff("DELETE", path).data(), Json({{"deleted", true}, {"id", t["id"]}}));
  // Deleting the same template again finds nothing, which shows that the first call really removed
  // the row.
  EXPECT_EQ(Staff("DELETE", path).detail(), "reply template not found");
}

// ---- one ticket, many writers ----

// Staff and customer writes on one ticket at once are serialised by the ticket row lock: every
// reply counts once, the first staff reply takes the ticket, and concurrent template edits lose
// no usage count.
TEST_F(TicketDeskTest, StaffAndCustomerWritingOneTicketAtOnceCountEveryReplyOnce) {
  const std::int64_t id = NewTicket();
  const std::int64_t tpl = InsertRow(pool(), "ticket_reply_templates",
                                     {{"title", "Hi"}, {"content", "On it."}, {"is_enabled", true}});
  std::vector<std::int64_t> admins;
  for (int i = 0; i < 8; ++i) admins.push_back(testsupport::SeedUser(pool(), {{"role", "admin"}}));

  // Even numbers are eight customer replies. Odd numbers are the eight admins, one each, as i / 2
  // runs from 0 to 7. Of those, 1, 5, 9 and 13 satisfy i % 4 == 1 and write notes, while 3, 7, 11
  // and 15 write visible replies.
  auto outcomes = testsupport::RunConcurrently(16, [&](int i) {
    if (i % 2 == 0) {
      ReplyTicket(*service_, user_, id, TicketReplyRequest{"customer " + std::to_string(i), std::nullopt});
    } else {
      AdminReplyTicketWithTemplate(*service_, admins[static_cast<std::size_t>(i / 2)], id,
                                   AdminTicketTemplateReplyRequest{tpl, std::nullopt, i % 4 == 1});
    }
  });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
  const commerce::Ticket t = Load(id);
  EXPECT_EQ(t.AdminUnreadCount, 8);
  EXPECT_EQ(t.UserUnreadCount, 4);  // four replies, four notes
  ASSERT_TRUE(t.AssigneeID.has_value());
  // Which admin comes first is up to the scheduler, so the test only asks that the holder is one
  // of the eight.
  EXPECT_NE(std::find(admins.begin(), admins.end(), *t.AssigneeID), admins.end());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_messages WHERE ticket_id = ?", id), 16);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_events WHERE ticket_id = ? AND event_type IN "
                  "('user_replied', 'admin_replied', 'internal_note')",
                  id),
            16);
  // Taking a ticket by replying is not logged as an assignment, so even eight admins competing for
  // it leave no such event.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_events WHERE ticket_id = ? AND event_type = 'assigned'", id), 0);
  // Notes use the template just as replies do, so all eight staff writes count, not only the four
  // visible ones.
  EXPECT_EQ(Count("SELECT usage_count FROM ticket_reply_templates WHERE id = ?", tpl), 8);

  // Twenty template replies raced by template edits: every use is counted.
  auto more = testsupport::RunConcurrently(24, [&](int i) {
    if (i < 20) {
      AdminReplyTicketWithTemplate(*service_, admin_, id, AdminTicketTemplateReplyRequest{tpl, std::nullopt, false});
    } else {
      // Only title and sort order are set. An edit that read the whole row and wrote it back would
      // also restore an old usage count and lose the uses made in between.
      TicketReplyTemplateRequest edit;
      edit.Title = "Hi " + std::to_string(i);
      edit.SortOrder = i;
      UpdateTicketReplyTemplate(*service_, admin2_, tpl, edit);
    }
  });
  EXPECT_EQ(std::count(more.begin(), more.end(), "ok"), 24);
  // The eight uses from the first round and the twenty from this one make 28. The unread count
  // grows in the same way from 4 to 24, as all twenty are visible replies.
  EXPECT_EQ(Count("SELECT usage_count FROM ticket_reply_templates WHERE id = ?", tpl), 28);
  EXPECT_EQ(Load(id).UserUnreadCount, 24);
}

}  // namespace
}  // namespace orv::commerce::testing
