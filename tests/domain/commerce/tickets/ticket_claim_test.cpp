// Images named by a message: the token scan, the claim's refusals (which leave nothing behind),
// and concurrent writers on one ticket.
#include <algorithm>

#include "domain/commerce/tickets/ticket_claim.h"
#include "domain/commerce/tickets/ticket_service.h"
#include "support/concurrent.h"
#include "tickets_fixture.h"

namespace orv::commerce::testing {
namespace {

TEST(TicketImageTokens, ScanFindsEveryLinkWithoutOverlap) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"see /api/v1/tickets/attachments/images/file/abc123 and attachments/images/thumbnail/x_-Y.",
       {"abc123", "x_-Y"}},
      {"attachments/images/file/", {}},
      {"attachments/images/other/abc", {}},
      {"attachments/images/attachments/images/file/t1", {"t1"}},
      {"attachments/images/file/abcattachments/images/file/x", {"abcattachments"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ticketImageTokensIn(c.text), c.tokens) << c.text;
  // A very long link is scanned in place.
  std::string huge = "attachments/images/file/" + std::string(1 << 20, 'a');
  EXPECT_EQ(ticketImageTokensIn(huge).at(0).size(), std::size_t{1} << 20);
}

TEST(TicketImageTokens, MessageTokensComeFromTextAndObjectMembersSortedAndDistinct) {
  Json list = Json::array({
      {{"token", " zz "}},
      {{"attachment_token", 123}},
      {{"url", "/api/v1/tickets/attachments/images/file/bb"}},
      {{"thumbnail_url", "attachments/images/thumbnail/aa"}, {"token", nullptr}},
      {{"path", "ticket-images/2026/01/01/1_x.png"}},
      {{"legacy_url", "attachments/images/file/bb"}},
  });
  EXPECT_EQ(attachmentTokens("text attachments/images/file/cc", list),
            (std::vector<std::string>{"123", "aa", "bb", "cc", "zz"}));
  EXPECT_TRUE(attachmentTokens("no links", Json::array({{{"name", "x"}}})).empty());
}

TEST_F(TicketsTest, ClaimBindsOwnImagesInTokenOrder) {
  const std::string b = Upload(user_, std::string(32, 'b'));
  const std::string a = Upload(user_, std::string(32, 'a'));
  Json t = Open(0, {{"content", "look at attachments/images/file/" + b},
                    {"attachments", Json::array({{{"token", a}, {"name", "x"}}})}});
  Reply d = Do("GET", Path(t));
  const Json& att = d.data()["messages"][0]["attachments"];
  ASSERT_EQ(att.size(), 2u);
  EXPECT_EQ(att[0]["token"], a);
  EXPECT_EQ(att[1]["token"], b);
  EXPECT_EQ(att[0].size(), 12u);
  EXPECT_EQ(att[0]["is_claimed"], true);
  EXPECT_EQ(att[0]["url"], "/api/v1/tickets/attachments/images/file/" + a);
  EXPECT_EQ(att[0]["url"], att[0]["legacy_url"]);
  auto row = db::FindOne<TicketAttachment>(db::Handle(pool()), "WHERE token = ?", {a});
  EXPECT_EQ(row->TicketID, t["id"].get<std::int64_t>());
  EXPECT_TRUE(row->IsClaimed);

  // Objects naming no image are stored as sent.
  Json plain = Json::array({{{"name", "log.txt"}}});
  Reply r = Do("POST", Path(t, "/messages"), {{"content", "more"}, {"attachments", plain}});
  EXPECT_EQ(r.data()["attachments"], plain);
}

TEST_F(TicketsTest, RefusedClaimsLeaveNoMessageEventOrClaim) {
  Json t = Open();
  const std::int64_t id = t["id"];
  const std::string mine = Upload(user_, std::string(32, '1'));
  const std::string theirs = Upload(other_, std::string(32, '2'));
  const std::string staff = Upload(user_, std::string(32, '3'), "admin");
  const std::string used = Upload(user_, std::string(32, '4'));
  ASSERT_EQ(Do("POST", Path(t, "/messages"), {{"content", "attachments/images/file/" + used}}).status, 200);

  struct Case {
    Json attachments;
    const char* detail;
  };
  const Case cases[] = {
      {Json::array({{{"token", mine}}, {{"token", theirs}}}), "ticket attachment owner mismatch"},
      {Json::array({{{"token", staff}}}), "ticket attachment owner mismatch"},
      {Json::array({{{"token", mine}}, {{"url", "attachments/images/thumbnail/" + used}}}),
       "ticket attachment already claimed"},
      {Json::array({{{"token", 123}}}), "ticket attachment not found: 123"},
  };
  const std::int64_t messages = Count("SELECT COUNT(*) FROM ticket_messages WHERE ticket_id = ?", id);
  const std::int64_t events = Count("SELECT COUNT(*) FROM ticket_events WHERE ticket_id = ?", id);
  for (const Case& c : cases) {
    Reply r = Do("POST", Path(t, "/messages"), {{"content", "see"}, {"attachments", c.attachments}});
    EXPECT_EQ(r.status, 400) << c.attachments.dump();
    EXPECT_EQ(r.detail(), c.detail) << c.attachments.dump();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_messages WHERE ticket_id = ?", id), messages);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_events WHERE ticket_id = ?", id), events);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_attachments WHERE is_claimed = 1 AND id > ?", 0), 1);
  EXPECT_EQ(Load(id).Status, "pending");

  // A refused creation leaves no ticket either.
  const std::int64_t tickets = Count("SELECT COUNT(*) FROM tickets WHERE user_id = ?", user_);
  EXPECT_EQ(Do("POST", "/", {{"department_id", dept_}, {"subject", "Disk"}, {"content", "attachments/images/file/" + theirs}})
                .detail(),
            "ticket attachment owner mismatch");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tickets WHERE user_id = ?", user_), tickets);
}

TEST_F(TicketsTest, AnAutomaticReplyWithAnImageLinkStillCreatesTheTicket) {
  const std::string token = Upload(user_, std::string(32, 'c'));
  dept_ = Department({{"auto_reply_enabled", true},
                      {"auto_reply_content", "Example: /api/v1/tickets/attachments/images/file/" + token}});
  Json t = Open();
  EXPECT_EQ(t["message_count"], 2);
  EXPECT_EQ(t["last_reply_by"], "system");
  auto row = db::FindOne<TicketAttachment>(db::Handle(pool()), "WHERE token = ?", {token});
  EXPECT_FALSE(row->IsClaimed);
}

// Sixteen customers' requests on one ticket at once: every reply counts exactly once, and of
// sixteen messages naming one image exactly one claims it.
TEST_F(TicketsTest, ConcurrentWritersOnOneTicketAreSerialised) {
  Json t = Open();
  const std::int64_t id = t["id"];
  auto replies = testsupport::RunConcurrently(16, [&](int i) {
    TicketReplyRequest req{"reply " + std::to_string(i), std::nullopt};
    ReplyTicket(*service_, user_, id, req);
  });
  EXPECT_EQ(std::count(replies.begin(), replies.end(), "ok"), 16);
  EXPECT_EQ(Load(id).AdminUnreadCount, 17);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_events WHERE ticket_id = ? AND event_type = 'user_replied'", id), 16);

  const std::string token = Upload(user_, std::string(32, 'd'));
  auto claims = testsupport::RunConcurrently(16, [&](int i) {
    TicketReplyRequest req{"image " + std::to_string(i), Json::array({{{"token", token}}})};
    ReplyTicket(*service_, user_, id, req);
  });
  EXPECT_EQ(std::count(claims.begin(), claims.end(), "ok"), 1);
  EXPECT_EQ(std::count(claims.begin(), claims.end(), "ticket attachment already claimed"), 15);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_messages WHERE ticket_id = ? AND content LIKE 'image %'", id), 1);
  EXPECT_EQ(Load(id).AdminUnreadCount, 18);

  // Close and reopen racing each other: every close and every reopen of a closed ticket is logged once.
  auto flips = testsupport::RunConcurrently(16, [&](int i) {
    if (i % 2 == 0) CloseTicket(*service_, user_, id);
    else ReopenTicket(*service_, user_, id);
  });
  EXPECT_EQ(std::count(flips.begin(), flips.end(), "ok"), 16);
  const std::int64_t reopens = Count("SELECT COUNT(*) FROM ticket_events WHERE ticket_id = ? AND event_type = 'reopened'", id);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_messages WHERE ticket_id = ? AND sender_type = 'system'", id), reopens);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_events WHERE ticket_id = ? AND event_type = 'closed'", id), 8);
}

}  // namespace
}  // namespace orv::commerce::testing
