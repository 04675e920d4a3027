// The staff side of /admin/tickets: the queue, the detail, updates, close and reopen, the route
// order, departments and the counts by status.
#include <chrono>
#include <functional>

#include "db/record_json.h"
#include "tickets_fixture.h"

namespace orv::commerce::testing {
namespace {

using std::chrono::hours;

// The time is taken anew on each call, so two values differ by slightly more or less than whole
// hours. Tests using it compare order or a margin, not exact times.
db::Value HoursAgo(int h) { return db::Value(db::Now() - hours(h)); }

// The order of the list is kept, so comparing the result checks sorting as well as membership.
std::vector<std::int64_t> IDs(const Json& list) {
  std::vector<std::int64_t> out;
  for (const Json& t : list) out.push_back(t["id"].get<std::int64_t>());
  return out;
}

// The newest message comes first, so the tickets at 1, 2 and 3 hours give b, c, a, and d, which
// has no message time, goes last instead of first.
TEST_F(TicketDeskTest, QueueFiltersExactlyPagesAndPutsSilentTicketsLast) {
  const std::int64_t dept2 = Department({{"name", "Billing"}});
  // T2025 stands in this ticket's number and in the next one's subject, so one search has to look
  // at both columns to find the pair.
  const std::int64_t a = NewTicket({{"ticket_no", "T20250101AAAAAA"}, {"subject", "Disk full"},
                                    {"last_message_at", HoursAgo(3)}, {"assignee_id", admin_}});
  const std::int64_t b = NewTicket({{"ticket_no", "T20260101BBBBBB"}, {"subject", "Network T2025 issue"},
                                    {"last_message_at", HoursAgo(1)}, {"status", "pending"}, {"priority", "high"},
                                    {"user_id", other_}});
  const std::int64_t c = NewTicket({{"ticket_no", "T20260101CCCCCC"}, {"subject", "Invoice"},
                                    {"last_message_at", HoursAgo(2)}, {"department_id", dept2}});
  const std::int64_t d = NewTicket({{"ticket_no", "X1"}, {"subject", "Silent"}});
  const std::vector<std::int64_t> all{b, c, a, d};

  // The limit and offset are what the reply must report, which are the values in force after
  // clamping and not those sent. The defaults here are the page's own, 50 and 0.
  struct Case {
    std::string query;
    std::vector<std::int64_t> ids;
    int limit = 50, offset = 0;
  };
  // Filters differ in how they treat odd values. An assignee of 0 or below means unassigned, while
  // department 0 is matched as it stands and finds nothing. A user id that is no number is
  // ignored. A status is trimmed but keeps its case, so OPEN finds no open ticket. In a search, _
  // and % work as SQL wildcards: T2026_101 matches T20260101, and a lone % matches all four.
  // Limits are held between 1 and 100, and offsets between 0 and 100000.
  const Case cases[] = {
      {"", all},
      {"?assignee_id=0", {b, c, d}},
      {"?assignee_id=-1", {b, c, d}},
      {"?assignee_id=" + std::to_string(admin_), {a}},
      {"?user_id=x", all},
      {"?user_id=" + std::to_string(other_), {b}},
      {"?status=OPEN", {}},
      {"?status=%20pending%20", {b}},
      {"?priority=high", {b}},
      {"?department_id=0", {}},
      {"?department_id=" + std::to_string(dept2), {c}},
      {"?search=T2025", {b, a}},
      {"?search=T2026_101", {b, c}},
      {"?search=%25", all},
      {"?limit=2&offset=1", {c, a}, 2, 1},
      {"?limit=0", {b}, 1},
      {"?limit=500", all, 100},
      {"?limit=x&offset=-5", all},
      {"?offset=200000", {}, 50, 100000},
  };
  for (const Case& c : cases) {
    Reply r = Staff("GET", "/" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.body.dump();
    EXPECT_EQ(IDs(r.data()["list"]), c.ids) << c.query;
    EXPECT_EQ(r.data()["meta"]["limit"], c.limit) << c.query;
    EXPECT_EQ(r.data()["meta"]["offset"], c.offset) << c.query;
  }
  // The total counts what the filters match before paging, so a page of one ticket still reports
  // 4.
  EXPECT_EQ(Staff("GET", "/?limit=1").data()["meta"]["total"], 4);
  EXPECT_EQ(Staff("GET", "/?status=pending").data()["meta"]["total"], 1);
}

TEST_F(TicketDeskTest, QueueRowsCarryOwnerAssigneeInstanceAndBothCounters) {
  // The first server belongs to the ticket's owner and the next to another customer. The queue
  // must show the one and hide the other, although both tickets point to an existing row.
  const std::int64_t server = InsertRow(pool(), "instances", {{"user_id", user_}, {"order_id", std::int64_t{1}},
                                                              {"product_id", std::int64_t{1}}, {"status", "active"},
                                                              {"hostname", "web-1"}});
  const std::int64_t theirs = InsertRow(pool(), "instances", {{"user_id", other_}, {"order_id", std::int64_t{1}},
                                                              {"product_id", std::int64_t{1}}, {"status", "active"}});
  // The message times of 1 and 2 hours ago fix the order of the rows, which the checks below rely
  // on when they index 0 and 1.
  const std::int64_t mine = NewTicket({{"assignee_id", admin_}, {"instance_id", server}, {"admin_unread_count", 3},
                                       {"user_unread_count", 2}, {"last_message_at", HoursAgo(1)}});
  InsertRow(pool(), "ticket_messages", {{"ticket_id", mine}, {"sender_type", "user"}, {"content", "a"}});
  // An internal note counts in the staff's message_count, which is why 2 is expected for one
  // customer message and one note.
  InsertRow(pool(), "ticket_messages", {{"ticket_id", mine}, {"sender_type", "admin"}, {"content", "n"},
                                        {"is_internal", true}});
  // No account has this assignee id, and the server is the other customer's, so both lookups for
  // this row come back without something to show.
  NewTicket({{"assignee_id", std::int64_t{999999}}, {"instance_id", theirs}, {"last_message_at", HoursAgo(2)}});

  Reply r = Staff("GET", "/");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const Json& first = r.data()["list"][0];
  // The exact sizes here and for the user below catch a member that is added without notice, such
  // as a further column of the account.
  EXPECT_EQ(first.size(), 21u);
  // For staff, unread_count repeats the staff counter and not the customer's, which is why the two
  // counters start at different values, 3 and 2.
  EXPECT_EQ(first["unread_count"], 3);
  EXPECT_EQ(first["admin_unread_count"], 3);
  EXPECT_EQ(first["user_unread_count"], 2);
  EXPECT_EQ(first["message_count"], 2);
  EXPECT_EQ(first["user_id"], user_);
  EXPECT_EQ(first["user"]["id"], user_);
  // Searching backwards from position 0 can match only at the start, so this asks whether the name
  // begins with user.
  EXPECT_EQ(first["user"]["username"].get<std::string>().rfind("user", 0), 0u);
  EXPECT_TRUE(first["user"]["phone"].is_null());
  EXPECT_EQ(first["user"].size(), 4u);
  EXPECT_EQ(first["assignee"]["id"], admin_);
  EXPECT_EQ(first["instance"]["hostname"], "web-1");
  // An assignee whose account is gone keeps its id; another owner's server is not shown.
  const Json& second = r.data()["list"][1];
  EXPECT_EQ(second["assignee"], Json({{"id", 999999}}));
  EXPECT_TRUE(second["instance"].is_null());
  // A ticket without messages has no row in a grouped count, and must still show 0.
  EXPECT_EQ(second["message_count"], 0);
}

// A page's statements, read from MariaDB's own counter on a one-connection pool.
TEST_F(TicketDeskTest, AQueuePageCostsTheSameStatementsForFiveAndAHundredTickets) {
  auto statements = [&] {
    // Questions counts per session, so the counter and the request must share a connection. With a
    // single one in the pool, neither can run elsewhere. The service is built on this pool for the
    // same reason.
    db::PoolOptions one;
    one.max_open = 1;
    one.max_idle = 1;
    db::Pool single = db::Pool::Open(testsupport::TestDatabase::Get().dsn_parts(), one);
    auto tree = TreeFor(std::make_shared<const Service>(NewService(db::Handle(single), {}, logger_)));
    auto questions = [&] {
      // Each result row holds the variable's name in column 0 and its value in column 1.
      return std::stoll(single.QueryRow("SHOW SESSION STATUS LIKE 'Questions'")->Get<std::string>(1));
    };
    const std::int64_t before = questions();
    Reply r = Serve(*tree, "GET", "/api/v1/admin/tickets?limit=100", nullptr, "admin-" + std::to_string(admin_));
    EXPECT_EQ(r.status, 200);
    // The first reading already includes its own SHOW, so the difference holds the request's
    // statements and the second SHOW. A difference of 6, for example, means 5 for the page.
    const std::int64_t n = questions() - before - 1;  // less the SHOW itself
    single.Close();
    return n;
  };
  // Each ticket gets its own customer, server and message, so a lookup made per row would add
  // statements with every ticket. Shared rows could hide that behind a cache.
  auto addTickets = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const std::int64_t owner = testsupport::SeedUser(pool());
      const std::int64_t server = InsertRow(pool(), "instances", {{"user_id", owner}, {"order_id", std::int64_t{1}},
                                                                  {"product_id", std::int64_t{1}}, {"status", "active"}});
      const std::int64_t t = NewTicket({{"user_id", owner}, {"assignee_id", i % 2 ? admin_ : admin2_},
                                        {"instance_id", server}});
      InsertRow(pool(), "ticket_messages", {{"ticket_id", t}, {"sender_type", "user"}, {"content", "m"}});
    }
  };
  addTickets(5);
  const std::int64_t five = statements();
  // This brings the queue to 100 tickets, which fills the requested page exactly.
  addTickets(95);
  EXPECT_EQ(statements(), five);
  // Equal counts alone would also pass for a page that is costly at any size, so the number itself
  // has a ceiling.
  EXPECT_LE(five, 5);
}

// Viewing the detail marks the ticket as read by staff only. The customer's counter must survive,
// or the customer would never learn of an answer.
TEST_F(TicketDeskTest, DetailResetsTheStaffCounterAndListsInternalNotes) {
  const std::int64_t t = NewTicket({{"admin_unread_count", 4}, {"user_unread_count", 1}});
  InsertRow(pool(), "ticket_messages", {{"ticket_id", t}, {"sender_type", "user"}, {"content", "help"}});
  InsertRow(pool(), "ticket_messages", {{"ticket_id", t}, {"sender_type", "admin"}, {"content", "note"},
                                        {"is_internal", true}});
  Reply r = Staff("GET", "/" + std::to_string(t));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // The reply already carries the counter after the reset, not the 4 that was stored when the
  // request came in.
  EXPECT_EQ(r.data()["unread_count"], 0);
  EXPECT_EQ(r.data()["admin_unread_count"], 0);
  EXPECT_EQ(r.data()["user_unread_count"], 1);
  EXPECT_EQ(r.data()["message_count"], 2);
  ASSERT_EQ(r.data()["messages"].size(), 2u);
  EXPECT_EQ(r.data()["messages"][1]["is_internal"], true);
  // The stored row is checked too, since a reply showing 0 does not prove that the reset was
  // written.
  EXPECT_EQ(Load(t).AdminUnreadCount, 0);
  EXPECT_EQ(Load(t).UserUnreadCount, 1);
  // The queue does not reset it.
  db::Handle(pool()).Exec("UPDATE tickets SET admin_unread_count = 2 WHERE id = ?", {t});
  Staff("GET", "/");
  EXPECT_EQ(Load(t).AdminUnreadCount, 2);
}

TEST_F(TicketDeskTest, UpdateWritesOneEventPerChangeAndRefusesWithoutWriting) {
  // The two enabled departments serve as source and target of the moves, and the disabled one as a
  // target that must be refused.
  const std::int64_t d3 = Department({{"name", "Sales"}});
  const std::int64_t d5 = Department({{"name", "Abuse"}});
  const std::int64_t off = Department({{"name", "Old"}, {"is_enabled", false}});
  const std::string nil = "<nil>";
  const std::string a = std::to_string(admin_);
  // Each case gives the ticket's starting columns, the body sent, the expected refusal and the
  // events in order, written as type, old value and new value. The last member may be empty when
  // the events say enough.
  struct Case {
    std::string name;
    testsupport::Fields start;
    Json body;
    int status;
    std::string detail;
    std::vector<std::string> events;
    std::function<void(const commerce::Ticket&)> check;
  };
  // An update checks and writes status, priority, department and assignee in that order, as the
  // case with every change shows. An unknown status is refused, but an unknown priority becomes
  // normal, which from high is a change and from normal is none. A department is looked up even
  // when it is the ticket's own, so a disabled one gives 404. An assignee of 0 clears the
  // assignment and logs no event.
  const std::vector<Case> cases = {
      {"empty body", {}, Json::object(), 200, "", {}, nullptr},
      {"resolved in capitals", {}, {{"status", " RESOLVED "}}, 200, "", {"status_changed open>resolved"},
       [](const commerce::Ticket& t) {
         // Resolved counts as an end state like closed, so it sets the closing time, and the later
         // cases show that going back to open or pending clears it.
         EXPECT_EQ(t.Status, "resolved");
         EXPECT_TRUE(t.ClosedAt.has_value());
       }},
      {"bad status with a move", {}, {{"status", "bogus"}, {"department_id", d5}}, 400, "invalid ticket status", {},
       [&](const commerce::Ticket& t) { EXPECT_EQ(t.DepartmentID, dept_); }},
      {"closed to open clears closed_at", {{"status", "closed"}, {"closed_at", HoursAgo(5)}}, {{"status", "open"}},
       200, "", {"status_changed closed>open"}, [](const commerce::Ticket& t) { EXPECT_FALSE(t.ClosedAt.has_value()); }},
      {"resolved to pending clears closed_at", {{"status", "resolved"}, {"closed_at", HoursAgo(5)}},
       {{"status", "pending"}}, 200, "", {"status_changed resolved>pending"},
       [](const commerce::Ticket& t) { EXPECT_FALSE(t.ClosedAt.has_value()); }},
      {"resolved to closed sets closed_at anew", {{"status", "resolved"}, {"closed_at", HoursAgo(5)}},
       {{"status", "closed"}}, 200, "", {"status_changed resolved>closed"},
       [](const commerce::Ticket& t) { EXPECT_GT(*t.ClosedAt, db::Now() - std::chrono::minutes(1)); }},
      {"unknown priority from high", {{"priority", "high"}}, {{"priority", "x"}}, 200, "",
       {"priority_changed high>normal"}, nullptr},
      {"unknown priority already normal", {}, {{"priority", "x"}}, 200, "", {}, nullptr},
      {"move 3 to 5", {{"department_id", d3}}, {{"department_id", d5}}, 200, "",
       {"department_changed " + std::to_string(d3) + ">" + std::to_string(d5)},
       [&](const commerce::Ticket& t) { EXPECT_EQ(t.DepartmentName, "Abuse"); }},
      {"move from none", {{"department_id", nullptr}}, {{"department_id", d5}}, 200, "",
       {"department_changed <nil>>" + std::to_string(d5)}, nullptr},
      {"own department disabled", {{"department_id", off}}, {{"department_id", off}}, 404,
       "ticket department not found", {}, nullptr},
      {"assign", {}, {{"assignee_id", admin_}}, 200, "", {"assigned " + nil + ">" + a},
       [&](const commerce::Ticket& t) { EXPECT_TRUE(t.AssignedAt.has_value()); }},
      {"same assignee", {{"assignee_id", admin_}}, {{"assignee_id", admin_}}, 200, "", {}, nullptr},
      {"unassign", {{"assignee_id", admin_}, {"assigned_at", HoursAgo(1)}}, {{"assignee_id", 0}}, 200, "", {},
       [](const commerce::Ticket& t) {
         // Both columns go together, as an assignment time without an assignee would have no
         // meaning.
         EXPECT_FALSE(t.AssigneeID.has_value());
         EXPECT_FALSE(t.AssignedAt.has_value());
       }},
      {"unassign of an unassigned ticket", {}, {{"assignee_id", 0}}, 200, "", {},
       [](const commerce::Ticket& t) { EXPECT_FALSE(t.AssigneeID.has_value()); }},
      {"customer as assignee", {}, {{"assignee_id", user_}}, 404, "user not found", {}, nullptr},
      {"missing assignee", {}, {{"assignee_id", 999999}}, 404, "user not found", {}, nullptr},
      {"every change at once", {}, {{"status", "pending"}, {"priority", "urgent"}, {"department_id", d5},
                                    {"assignee_id", admin2_}},
       200, "",
       {"status_changed open>pending", "priority_changed normal>urgent",
        "department_changed " + std::to_string(dept_) + ">" + std::to_string(d5),
        "assigned <nil>>" + std::to_string(admin2_)},
       nullptr},
      {"refused late: nothing stays", {}, {{"status", "pending"}, {"assignee_id", user_}}, 404, "user not found", {},
       [](const commerce::Ticket& t) { EXPECT_EQ(t.Status, "open"); }},
  };
  for (const Case& c : cases) {
    // Every case starts from a ticket of its own, so events and columns left by one case cannot
    // reach the next.
    const std::int64_t id = NewTicket(c.start);
    // The old date makes any later write to the row visible, even one within the same second as
    // its creation.
    db::Handle(pool()).Exec("UPDATE tickets SET updated_at = '2020-01-01' WHERE id = ?", {id});
    Reply r = Staff("PATCH", "/" + std::to_string(id), c.body);
    EXPECT_EQ(r.status, c.status) << c.name << r.body.dump();
    EXPECT_EQ(r.detail(), c.detail) << c.name;
    EXPECT_EQ(Events(id), c.events) << c.name;
    const commerce::Ticket row = Load(id);
    // Only a change (an event, or an unassignment) updates the row.
    const bool changed = c.status == 200 && (!c.events.empty() || c.name == "unassign");
    // An unassignment changes the row without an event, so that case is recognised by its name.
    // Renaming it, or adding another change that logs nothing, means adjusting the condition
    // above.
    EXPECT_EQ(db::FormatRFC3339(row.UpdatedAt) != "2020-01-01T00:00:00Z", changed) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(r.data()["status"], row.Status) << c.name;
    }
    // This runs for refusals too, which is how the cases with a bad status or a late refusal show
    // that the earlier parts of the update were undone.
    if (c.check) c.check(row);
  }
  // One more move is made for the event's details, which the table above does not compare: the
  // acting administrator and the new department's name.
  const std::int64_t moved = NewTicket({{"department_id", d3}});
  Staff("PATCH", "/" + std::to_string(moved), {{"department_id", d5}});
  // Count binds a single value, the ticket's id, so the administrator's id is joined into the
  // text. It is an integer, so it needs no quoting.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_events WHERE ticket_id = ? AND actor_type = 'admin' AND actor_id = " +
                      std::to_string(admin_) + " AND JSON_VALUE(meta, '$.department_name') = 'Abuse'",
                  moved),
            1);
}

TEST_F(TicketDeskTest, CloseAndReopenActWhateverTheStatus) {
  // Closing a closed ticket is still a close: the time moves from five hours ago to now, and an
  // event with equal old and new status is logged.
  const std::int64_t closed = NewTicket({{"status", "closed"}, {"closed_at", HoursAgo(5)}});
  // The ticket is open and yet has a closing time, so reopening it has something to clear even
  // though the status stays the same.
  const std::int64_t open = NewTicket({{"closed_at", HoursAgo(5)}, {"assignee_id", admin2_}, {"user_unread_count", 2}});
  Reply c = Staff("POST", "/" + std::to_string(closed) + "/close");
  ASSERT_EQ(c.status, 200) << c.body.dump();
  EXPECT_GT(*Load(closed).ClosedAt, db::Now() - std::chrono::minutes(1));
  EXPECT_EQ(Events(closed), std::vector<std::string>{"closed closed>closed"});

  Reply o = Staff("POST", "/" + std::to_string(open) + "/reopen");
  ASSERT_EQ(o.status, 200) << o.body.dump();
  EXPECT_EQ(o.data()["assignee"]["id"], admin2_);
  const commerce::Ticket row = Load(open);
  EXPECT_FALSE(row.ClosedAt.has_value());
  // Staff reopening a ticket leaves the customer's unread counter and the assignee as they were.
  EXPECT_EQ(row.UserUnreadCount, 2);
  EXPECT_EQ(row.AssigneeID, admin2_);
  EXPECT_EQ(Events(open), std::vector<std::string>{"reopened open>open"});
  EXPECT_EQ(Staff("POST", "/999999/close").detail(), "ticket not found");
}

TEST_F(TicketDeskTest, FixedSegmentsComeBeforeTheTicketIdAndOnlyStaffGetIn) {
  // If the route taking a ticket id were tried first, these words would be read as ids and refused
  // with 400, as abc is below.
  EXPECT_TRUE(Staff("GET", "/stats").data().contains("waiting_user"));
  EXPECT_TRUE(Staff("GET", "/staff").data().is_array());
  EXPECT_TRUE(Staff("GET", "/reply-templates").data().is_array());
  EXPECT_TRUE(Staff("GET", "/departments").data().contains("items"));
  struct Case {
    std::string method, path, token;
    int status;
    std::string detail;
  };
  // The caller is checked before the path matters: no token gives 401 and a customer 403. For
  // staff, a malformed id is 400 and a well-formed but unknown one 404, even when the update sent
  // is empty and would change nothing.
  const Case cases[] = {
      {"GET", "/", std::to_string(user_), 403, "Insufficient permissions"},
      {"GET", "/stats", "", 401, "Could not validate credentials"},
      {"GET", "/abc", "admin-" + std::to_string(admin_), 400, "请求参数不正确"},
      {"GET", "/999999", "admin-" + std::to_string(admin_), 404, "ticket not found"},
      {"PATCH", "/999999", "admin-" + std::to_string(admin_), 404, "ticket not found"},
  };
  for (const Case& c : cases) {
    Reply r = Serve(*tree_, c.method, "/api/v1/admin/tickets" + c.path, Json::object(), c.token);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.detail(), c.detail) << c.path;
  }
  const std::int64_t t = NewTicket();
  // A status of the wrong type is refused, not converted to text, and a body that is no object is
  // refused as well.
  EXPECT_EQ(Staff("PATCH", "/" + std::to_string(t), Json::parse(R"({"status": 5})")).status, 400);
  EXPECT_EQ(Staff("PATCH", "/" + std::to_string(t), std::string("[1]")).status, 400);
}

// ---- departments ----

TEST_F(TicketDeskTest, DepartmentsAreListedSavedAndDeletedAsRawRows) {
  // The table is emptied first, so that the lists and totals below hold exactly the three
  // departments made here. No ticket in this test may rely on the fixture's department afterwards.
  db::Handle(pool()).Exec("DELETE FROM ticket_departments");
  // This department is made first and listed last, and the one made last is listed first, so the
  // expected order cannot be the order of insertion.
  const std::int64_t late = Department({{"name", "Late"}, {"sort_order", 5}, {"code", "late"}});
  const std::int64_t off = Department({{"name", "Off"}, {"is_enabled", false}, {"description", "retired desk"}});
  const std::int64_t first = Department({{"name", "First"}});
  struct ListCase {
    std::string query;
    std::vector<std::int64_t> ids;
  };
  // Unlike the ticket queue, this status filter ignores case, and an unknown value filters
  // nothing. The word retired stands only in a description, so the search must cover that column
  // too.
  const ListCase lists[] = {
      {"", {first, off, late}},
      {"?status=Disabled", {off}},
      {"?status=enabled", {first, late}},
      {"?status=whatever", {first, off, late}},
      {"?search=retired", {off}},
      {"?search=lat", {late}},
      {"?limit=1&offset=1", {off}},
  };
  for (const ListCase& c : lists) {
    Reply r = Staff("GET", "/departments" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(IDs(r.data()["items"]), c.ids) << c.query;
    // With a limit the total still counts all 3 departments. The other queries return everything
    // they match, so their total equals the number of ids.
    EXPECT_EQ(r.data()["total"], c.query.find("limit") != std::string::npos ? 3 : c.ids.size()) << c.query;
  }
  // The largest page here is 200, not the 100 of the ticket queue.
  EXPECT_EQ(Staff("GET", "/departments?limit=500").data()["limit"], 200);

  // An id in the body is dropped without a refusal, and the database assigns its own.
  Reply created = Staff("POST", "/departments",
                        {{"id", 77777}, {"code", "ops"}, {"name", "Ops"}, {"is_enabled", false}, {"sort_order", 3}});
  ASSERT_EQ(created.status, 200) << created.body.dump();
  const std::int64_t ops = created.data()["id"].get<std::int64_t>();
  EXPECT_NE(ops, 77777);
  EXPECT_EQ(created.data()["name"], "Ops");
  // The reply is the table's row, where a switch is 0 or 1 and not a JSON boolean.
  EXPECT_EQ(created.data()["is_enabled"], 0);

  const std::string opsPath = "/departments/" + std::to_string(ops);
  // Apart from id, a member that may not be set refuses the whole save, as do the timestamps. A
  // name must be present on creation and may not be blank on either route. Path id 0 is invalid
  // and gives 400, while an unknown id gives 404. The last case is accepted and shows that spaces
  // around a member's name are trimmed.
  const RequestCase saves[] = {
      {"POST", "/departments", {{"name", "X"}, {"created_at", "2020-01-01T00:00:00Z"}}, 400, "请求参数不正确"},
      {"POST", "/departments", {{"name", "X"}, {"colour", "red"}}, 400, "请求参数不正确"},
      {"POST", "/departments", {{"code", "nameless"}}, 400, "请求参数不正确"},
      {"POST", "/departments", {{"name", "   "}}, 400, "请求参数不正确"},
      {"POST", "/departments", {{"name", "X"}, {"description", Json::array()}}, 400, "请求参数不正确"},
      {"POST", "/departments", std::string("[]"), 400, "请求参数不正确"},
      {"PATCH", opsPath, {{"updated_at", "2020-01-01T00:00:00Z"}}, 400, "请求参数不正确"},
      {"PATCH", opsPath, {{"name", ""}}, 400, "请求参数不正确"},
      {"PATCH", "/departments/999999", {{"name", "Y"}}, 404, "record not found"},
      {"PATCH", "/departments/0", {{"name", "Y"}}, 400, "请求参数不正确"},
      {"DELETE", "/departments/999999", nullptr, 404, "record not found"},
      {"PATCH", opsPath, {{" description ", "night shift"}, {"auto_reply_enabled", true}}, 200, ""},
  };
  for (const RequestCase& c : saves) {
    Reply r = Staff(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.dump() << r.body.dump();
    EXPECT_EQ(r.detail(), c.detail) << c.body.dump();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_departments WHERE id > ?", ops), 0);  // no refused insert stayed
  // Finding the department by a word from the new description proves that the value sent under the
  // padded name reached the right column.
  Reply patched = Staff("GET", "/departments?search=night");
  ASSERT_EQ(patched.data()["items"].size(), 1u);
  EXPECT_EQ(patched.data()["items"][0]["name"], "Ops");
  EXPECT_EQ(patched.data()["items"][0]["auto_reply_enabled"], 1);

  // A deleted department's tickets keep its id and name; moving a ticket there is refused.
  const std::int64_t t = NewTicket({{"department_id", first}, {"department_name", "First"}});
  EXPECT_EQ(Staff("DELETE", "/departments/" + std::to_string(first)).data(), Json({{"deleted", true}, {"id", first}}));
  // A second deletion finds no row, so it answers 404 instead of repeating the success.
  EXPECT_EQ(Staff("DELETE", "/departments/" + std::to_string(first)).status, 404);
  EXPECT_EQ(Load(t).DepartmentID, first);
  EXPECT_EQ(Load(t).DepartmentName, "First");
  // The target must exist even when it is the department the ticket already has.
  EXPECT_EQ(Staff("PATCH", "/" + std::to_string(t), {{"department_id", first}}).detail(), "ticket department not found");
}

// A department's order, member level and switches are read as typed or refused naming the field:
// the columns would round 1.5 to 2 and convert a text; nothing is stored.
TEST_F(TicketDeskTest, DepartmentNumbersAndSwitchesAreReadAsTyped) {
  // The starting values 3 and 2 differ from what the refused requests send, so a partial or
  // converted write would show in the stored row.
  Reply created = Staff("POST", "/departments", {{"name", "Ops"}, {"sort_order", 3}, {"min_member_level", 2}});
  ASSERT_EQ(created.status, 200) << created.body.dump();
  const std::int64_t ops = created.data()["id"].get<std::int64_t>();
  const std::string path = "/departments/" + std::to_string(ops);
  const std::string order = "invalid value for sort_order: must be a whole number";
  const std::string level = "invalid value for min_member_level: must be a whole number of at least 0";
  const std::string enabled = "invalid value for is_enabled: must be true or false (or 1 or 0)";
  // Text is refused even when it spells a number, so "3" fails like "1e3". Null is refused for
  // sort_order, and a switch takes 0 and 1 but not 2. A level may not be negative, whereas an
  // order may, as the last save shows.
  const RequestCase cases[] = {
      {"POST", "/departments", {{"name", "X"}, {"sort_order", 1.5}}, 400, order},
      {"POST", "/departments", {{"name", "X"}, {"sort_order", "1e3"}}, 400, order},
      {"POST", "/departments", {{"name", "X"}, {"sort_order", nullptr}}, 400, order},
      {"POST", "/departments", {{"name", "X"}, {"min_member_level", 1.5}}, 400, level},
      {"POST", "/departments", {{"name", "X"}, {"min_member_level", "1e3"}}, 400, level},
      {"POST", "/departments", {{"name", "X"}, {"min_member_level", -1}}, 400, level},
      {"POST", "/departments", {{"name", "X"}, {"is_enabled", "yes"}}, 400, enabled},
      {"PATCH", path, {{"sort_order", 2.5}}, 400, order},
      {"PATCH", path, {{"min_member_level", "3"}}, 400, level},
      {"PATCH", path, {{"is_enabled", 2}}, 400, enabled},
      {"PATCH", path, {{"auto_reply_enabled", "on"}}, 400,
       "invalid value for auto_reply_enabled: must be true or false (or 1 or 0)"},
  };
  for (const RequestCase& c : cases) {
    Reply r = Staff(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.dump() << r.body.dump();
    EXPECT_EQ(r.detail(), c.detail) << c.body.dump();
  }
  // Ids rise with each insert, so a department left by a refused creation would have an id above
  // this one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_departments WHERE id > ?", ops), 0);
  // The refused updates were aimed at this department, so its row is read directly to show that it
  // kept its order, level and switch.
  const auto stored = db::FindByID<TicketDepartment>(db::Handle(pool()), ops);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->SortOrder, 3);
  EXPECT_EQ(stored->MinMemberLevel, 2);
  EXPECT_TRUE(stored->IsEnabled);

  // These are the accepted edges: an order below zero, a level of null, which is stored as null
  // and not as 0, and the number 0 for a switch.
  Reply saved = Staff("PATCH", path, {{"sort_order", -1}, {"min_member_level", nullptr}, {"is_enabled", 0}});
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  EXPECT_EQ(saved.data()["sort_order"], -1);
  EXPECT_TRUE(saved.data()["min_member_level"].is_null());
  EXPECT_EQ(saved.data()["is_enabled"], 0);
}

// ---- staff ----

TEST_F(TicketDeskTest, StaffListsEveryAdministratorByIdAndNoCustomer) {
  // A disabled administrator is still listed, with the status shown, so that tickets assigned to
  // that account can be matched to a name.
  const std::int64_t banned = testsupport::SeedUser(pool(), {{"role", "admin"}, {"status", "disabled"}});
  Reply r = Staff("GET", "/staff");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // The exact list also proves that the fixture's customers are left out.
  EXPECT_EQ(IDs(r.data()), (std::vector<std::int64_t>{admin_, admin2_, banned}));
  EXPECT_EQ(r.data()[2]["status"], "disabled");
  EXPECT_EQ(r.data()[1]["role"], "super_admin");
  // The member count guards against further account columns slipping into the list, and the
  // password hash is checked by name as well.
  EXPECT_EQ(r.data()[0].size(), 16u);
  EXPECT_FALSE(r.data()[0].contains("hashed_password"));
}

// ---- stats ----

TEST_F(TicketDeskTest, StatsCountEveryStatusFromOneReadAndFailWhole) {
  // Each known status is present even at zero, so a client can read any of them without testing
  // whether it exists.
  Json zeros = {{"open", 0},     {"pending", 0},  {"processing", 0}, {"waiting_user", 0},
                {"answered", 0}, {"resolved", 0}, {"closed", 0},     {"total", 0}};
  EXPECT_EQ(Staff("GET", "/stats").data(), zeros);
  // The status archived has no member of its own. It counts only in the total, so the named
  // statuses add up to 4 while the total is 5.
  for (const char* s : {"open", "open", "closed", "waiting_user", "archived"}) NewTicket({{"status", s}});
  Json counts = zeros;
  counts["open"] = 2;
  counts["closed"] = 1;
  counts["waiting_user"] = 1;
  counts["total"] = 5;
  EXPECT_EQ(Staff("GET", "/stats").data(), counts);

  // With the table gone the read fails, and the answer must be an error. Zeros would look like an
  // empty queue.
  Reply r = WithoutTable("tickets", [&] { return Staff("GET", "/stats"); });
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.detail(), "服务异常，请稍后重试");
}

}  // namespace
}  // namespace orv::commerce::testing
