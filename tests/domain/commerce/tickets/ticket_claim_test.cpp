// Images named by a message: the token scan, the claim's refusals (which leave nothing behind),
// and concurrent writers on one ticket.
#include <algorithm>

#include "domain/commerce/tickets/ticket_claim.h"
#include "domain/commerce/tickets/ticket_service.h"
#include "http/json_body.h"
#include "support/concurrent.h"
#include "support/cost.h"
#include "tickets_fixture.h"

namespace orv::commerce::testing {
namespace {

// Each text is scanned left to right, and the characters that end a token matter as much as the
// prefix. The final full stop in the first case is not part of x_-Y, and a prefix followed by
// nothing or by a segment other than file or thumbnail yields no token.
TEST(TicketImageTokens, ScanFindsEveryLinkWithoutOverlap) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  // The fourth and fifth cases fix where the scan resumes. A prefix that leads nowhere must not
  // swallow the real link right behind it, so t1 is still found. A token that runs into the next
  // prefix takes its first word, giving abcattachments, and what remains, /images/file/x, no
  // longer holds a full prefix, so x is not reported.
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
  // The whole run of 1,048,576 characters must come back as one token. Using at(0) makes an empty
  // result throw and fail the test instead of reading past the end.
  EXPECT_EQ(ticketImageTokensIn(huge).at(0).size(), std::size_t{1} << 20);
}

// Tokens from the text and from the objects' members go into one sorted set, which is what gives
// the claim a fixed order.
TEST(TicketImageTokens, MessageTokensComeFromTextAndObjectMembersSortedAndDistinct) {
  // Traced through: " zz " is trimmed, the number 123 becomes text, the url and the legacy_url
  // both give bb and count once, and a null token does not stop the thumbnail_url beside it from
  // giving aa. A path names a stored file and gives no token. With cc from the text, the result is
  // 123, aa, bb, cc, zz.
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
  // An object with none of the link or token members adds nothing, so a message without images has
  // an empty list to claim.
  EXPECT_TRUE(attachmentTokens("no links", Json::array({{{"name", "x"}}})).empty());
}

TEST_F(TicketsTest, ClaimBindsOwnImagesInTokenOrder) {
  // The image b is uploaded first and named in the text, while a comes second and sits in an
  // object. The stored order a, b can therefore come neither from upload order nor from where the
  // message names them.
  const std::string b = Upload(user_, std::string(32, 'b'));
  const std::string a = Upload(user_, std::string(32, 'a'));
  Json t = Open(0, {{"content", "look at attachments/images/file/" + b},
                    {"attachments", Json::array({{{"token", a}, {"name", "x"}}})}});
  Reply d = Do("GET", Path(t));
  const Json& att = d.data()["messages"][0]["attachments"];
  // The size is asserted because the lines below index both entries.
  ASSERT_EQ(att.size(), 2u);
  EXPECT_EQ(att[0]["token"], a);
  EXPECT_EQ(att[1]["token"], b);
  // The exact member count makes this fail when a member is added to or dropped from the claimed
  // form, which clients read.
  EXPECT_EQ(att[0].size(), 12u);
  EXPECT_EQ(att[0]["is_claimed"], true);
  EXPECT_EQ(att[0]["url"], "/api/v1/tickets/attachments/images/file/" + a);
  EXPECT_EQ(att[0]["url"], att[0]["legacy_url"]);
  // The row is read from the table as well, since the reply alone would not show that the claim
  // was stored and tied to this ticket.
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
  const std::int64_t id = t["id"].get<std::int64_t>();
  const std::string mine = Upload(user_, std::string(32, '1'));
  const std::string theirs = Upload(other_, std::string(32, '2'));
  // This image carries the customer's own id but was uploaded as admin, so matching ids are not
  // enough to pass the owner check.
  const std::string staff = Upload(user_, std::string(32, '3'), "admin");
  const std::string used = Upload(user_, std::string(32, '4'));
  // This message claims the image for good, which sets up the already claimed case. It has to come
  // before the baseline counts below, or it would show up as a change.
  ASSERT_EQ(Do("POST", Path(t, "/messages"), {{"content", "attachments/images/file/" + used}}).status, 200);

  struct Case {
    Json attachments;
    const char* detail;
  };
  // Two cases pair the claimable image with one that is refused. If images were bound one at a
  // time and kept, mine would end up claimed and the count of 1 below would become 2. The number
  // 123 is looked up as the text 123, and the refusal quotes it.
  const Case cases[] = {
      {Json::array({{{"token", mine}}, {{"token", theirs}}}), "ticket attachment owner mismatch"},
      {Json::array({{{"token", staff}}}), "ticket attachment owner mismatch"},
      {Json::array({{{"token", mine}}, {{"url", "attachments/images/thumbnail/" + used}}}),
       "ticket attachment already claimed"},
      {Json::array({{{"token", 123}}}), "ticket attachment not found: 123"},
  };
  // Baselines are taken after the setup, so that whatever the accepted messages wrote is already
  // counted and only the refused requests could move the figures.
  const std::int64_t messages = Count("SELECT COUNT(*) FROM ticket_messages WHERE ticket_id = ?", id);
  const std::int64_t events = Count("SELECT COUNT(*) FROM ticket_events WHERE ticket_id = ?", id);
  for (const Case& c : cases) {
    Reply r = Do("POST", Path(t, "/messages"), {{"content", "see"}, {"attachments", c.attachments}});
    EXPECT_EQ(r.status, 400) << c.attachments.dump();
    EXPECT_EQ(r.detail(), c.detail) << c.attachments.dump();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_messages WHERE ticket_id = ?", id), messages);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_events WHERE ticket_id = ?", id), events);
  // The one claimed row is the image used in the setup. The condition id > 0 holds for every row
  // and only fills the bound value that Count takes.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_attachments WHERE is_claimed = 1 AND id > ?", 0), 1);
  EXPECT_EQ(Load(id).Status, "pending");

  // A refused creation leaves no ticket either.
  const std::int64_t tickets = Count("SELECT COUNT(*) FROM tickets WHERE user_id = ?", user_);
  // Here the image is named in the first message of a new ticket, so the refusal has to undo the
  // ticket as well as the message.
  EXPECT_EQ(Do("POST", "/", {{"department_id", dept_}, {"subject", "Disk"}, {"content", "attachments/images/file/" + theirs}})
                .detail(),
            "ticket attachment owner mismatch");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tickets WHERE user_id = ?", user_), tickets);
}

TEST_F(TicketsTest, AnAutomaticReplyWithAnImageLinkStillCreatesTheTicket) {
  const std::string token = Upload(user_, std::string(32, 'c'));
  // The department is replaced before Open, so the new ticket falls under the automatic reply. The
  // reply's text holds a link of the same form that would claim an image in a customer's message.
  dept_ = Department({{"auto_reply_enabled", true},
                      {"auto_reply_content", "Example: /api/v1/tickets/attachments/images/file/" + token}});
  Json t = Open();
  // The two messages are the customer's first one and the automatic reply.
  EXPECT_EQ(t["message_count"], 2);
  EXPECT_EQ(t["last_reply_by"], "system");
  auto row = db::FindOne<TicketAttachment>(db::Handle(pool()), "WHERE token = ?", {token});
  // A link in an automatic reply is plain text. If it claimed the image, the next ticket in this
  // department would name an image already taken, and a ticket could be refused for words its
  // customer never wrote.
  EXPECT_FALSE(row->IsClaimed);
}

// What a message stores of its attachment objects, shown to staff and the customer on every view:
// the members an attachment has, short scalars, links to http and https addresses, a bounded
// number of them. An object naming an uploaded image is replaced by the claim as before.
TEST_F(TicketsTest, AttachmentObjectsKeepTheirMembersAndWebLinksOnly) {
  constexpr const char* kLinks = "ticket attachment links must be http or https addresses";
  const Json web = {{"name", "log.txt"}, {"url", "https://files.example/log.txt"}, {"size", 12}};
  // 90,000 members beside the link: only the link is kept.
  std::string many = "{\"url\":\"http://files.example/a\"";
  // The names m0 to m89999 are distinct, so parsing cannot fold them together and the server
  // really receives 90,001 members.
  for (int i = 0; i < 90000; ++i) many += ",\"m" + std::to_string(i) + "\":\"v\"";
  const Json manyMembers = http::ParseJSON<Json>(many + "}");
  struct Case {
    std::string name;
    Json attachments;
    int status;
    Json stored;  // the reply's attachments (200), else the refusal's detail
  };
  // The limits are tried on both sides where that is cheap: 20 objects pass and 21 do not. A link
  // must be a text with an http or https address, so a relative path, a number and an address
  // holding a quote are refused with the same words as a script. A stored image path is the
  // exception: it is accepted without a scheme, and its leading /media/ is cut off.
  const Case cases[] = {
      {"web links and known members kept", Json::array({web}), 200, Json::array({web})},
      {"other members left out", Json::array({{{"url", "https://a.example/x#p2"}, {"onclick", "x"}, {"html", "<b>"}}}),
       200, Json::array({{{"url", "https://a.example/x#p2"}}})},
      {"90,000 members", Json::array({manyMembers}), 200, Json::array({{{"url", "http://files.example/a"}}})},
      {"stored image path kept clean", Json::array({{{"path", "/media/ticket-images/2026/01/01/1_a.png"}}}), 200,
       Json::array({{{"path", "ticket-images/2026/01/01/1_a.png"}}})},
      {"20 objects", Json(std::vector<Json>(20, {{"name", "x"}})), 200, Json(std::vector<Json>(20, {{"name", "x"}}))},
      {"21 objects", Json(std::vector<Json>(21, {{"name", "x"}})), 400, "ticket attachments must be at most 20"},
      {"javascript link", Json::array({{{"url", "javascript:alert(1)"}}}), 400, kLinks},
      {"javascript in capitals", Json::array({{{"legacy_url", " JaVaScRiPt:alert(1)"}}}), 400, kLinks},
      {"data link", Json::array({{{"url", "data:text/html,<script>alert(1)</script>"}}}), 400, kLinks},
      {"other scheme", Json::array({{{"thumbnail_url", "ftp://files.example/a"}}}), 400, kLinks},
      {"relative link", Json::array({{{"url", "/files/a.png"}}}), 400, kLinks},
      {"quote in a link", Json::array({{{"url", "https://a.example/\" onmouseover=\"x"}}}), 400, kLinks},
      {"path that is a link", Json::array({{{"path", "javascript:alert(1)"}}}), 400, kLinks},
      {"a number as link", Json::array({{{"url", 5}}}), 400, kLinks},
      {"nested member", Json::array({{{"name", {{"a", 1}}}}}), 400, "invalid ticket attachment"},
      {"long member", Json::array({{{"name", std::string(kMaxTicketAttachmentTextBytes + 1, 'a')}}}), 400,
       "invalid ticket attachment"},
  };
  Json t = Open();
  for (const Case& c : cases) {
    Reply r = Do("POST", Path(t, "/messages"), {{"content", "see"}, {"attachments", c.attachments}});
    // A wrong status stops the test, because the reply would then lack the part compared below.
    // The output is cut to 200 characters, since one case sends a very large object.
    ASSERT_EQ(r.status, c.status) << c.name << " " << r.body.dump().substr(0, 200);
    if (c.status == 200) {
      EXPECT_EQ(r.data()["attachments"], c.stored) << c.name;
    } else {
      EXPECT_EQ(r.detail(), c.stored) << c.name;
    }
  }
  // A refused message leaves nothing: only the accepted ones and the first are stored.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_messages WHERE ticket_id = ?", t["id"].get<std::int64_t>()), 6);

  // An object naming an uploaded image is replaced by the claim, whatever else it holds.
  const std::string token = Upload(user_, std::string(32, 'e'));
  // The token decides first: the object's own url is neither checked nor stored, so a link that
  // would be refused alone does no harm here, and the reply's url is built from the token.
  Reply claimed = Do("POST", Path(t, "/messages"),
                     {{"content", "img"}, {"attachments", Json::array({{{"token", token}, {"url", "javascript:x"}}})}});
  ASSERT_EQ(claimed.status, 200) << claimed.body.dump();
  EXPECT_EQ(claimed.data()["attachments"][0]["url"], "/api/v1/tickets/attachments/images/file/" + token);
}

// What a message stored costs every later view in proportion to its size, the customer's and the
// staff's alike (a message stored before the bounds above held 90,000 members).
TEST_F(TicketDeskTest, AViewCostsInProportionToWhatItsMessagesHold) {
  auto ticketHolding = [&](int members) {
    std::string object = "{";
    // Only the first member goes without a leading comma, giving {"m0":0,"m1":0 and so on.
    for (int i = 0; i < members; ++i) object += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":0";
    const std::int64_t id = NewTicket();
    // The row is written straight to the table, because the route would cut these members away
    // before storing them.
    db::Handle(pool()).Exec(
        "INSERT INTO ticket_messages (ticket_id, sender_type, sender_id, content, attachments, is_internal) "
        "VALUES (?, 'user', ?, 'old', ?, 0)",
        {id, user_, "[" + object + "}]"});
    return std::to_string(id);
  };
  const std::string small = ticketHolding(5000), large = ticketHolding(40000);
  for (const std::string tree : {"/api/v1/tickets/", "/api/v1/admin/tickets/"}) {
    // The test tokens tell the two sides apart: a bare id signs in a customer, and admin- before
    // the id signs in staff.
    const std::string token = tree == "/api/v1/tickets/" ? std::to_string(user_) : "admin-" + std::to_string(admin_);
    // The request is served into a plain response whose body is not parsed, which keeps the test's
    // own JSON work out of the measured cost. The assertion inside returns only from this lambda,
    // which is why it must return void.
    auto view = [&](const std::string& id) {
      http::Request req = http::NewRequest("GET", tree + id, "");
      req.headers.Set("Authorization", "Bearer " + token);
      http::Response res;
      tree_->Serve(req, res);
      ASSERT_EQ(res.status, 200) << res.body.substr(0, 200);
    };
    const double ratio = testsupport::CostRatio([&] { view(small); }, [&] { view(large); });
    // 8 times the members: linear is about 8, one lookup per member among those before it 64.
    EXPECT_LT(ratio, 24.0) << tree << ": 8 times the stored members cost " << ratio << " times as much";
  }
}

// Sixteen customers' requests on one ticket at once: every reply counts exactly once, and of
// sixteen messages naming one image exactly one claims it.
TEST_F(TicketsTest, ConcurrentWritersOnOneTicketAreSerialised) {
  Json t = Open();
  const std::int64_t id = t["id"].get<std::int64_t>();
  // Each call builds its own request and goes straight to the service, and its outcome comes back
  // as ok or as the refusal's text.
  auto replies = testsupport::RunConcurrently(16, [&](int i) {
    TicketReplyRequest req{"reply " + std::to_string(i), std::nullopt};
    ReplyTicket(*service_, user_, id, req);
  });
  EXPECT_EQ(std::count(replies.begin(), replies.end(), "ok"), 16);
  // The opening message counts 1 and the replies 16. If two writers read the same counter before
  // either wrote it back, the sum would fall short of 17.
  EXPECT_EQ(Load(id).AdminUnreadCount, 17);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_events WHERE ticket_id = ? AND event_type = 'user_replied'", id), 16);

  const std::string token = Upload(user_, std::string(32, 'd'));
  auto claims = testsupport::RunConcurrently(16, [&](int i) {
    TicketReplyRequest req{"image " + std::to_string(i), Json::array({{{"token", token}}})};
    ReplyTicket(*service_, user_, id, req);
  });
  EXPECT_EQ(std::count(claims.begin(), claims.end(), "ok"), 1);
  EXPECT_EQ(std::count(claims.begin(), claims.end(), "ticket attachment already claimed"), 15);
  // The pattern matches image 0 to image 15 but none of the earlier replies, so it counts only the
  // message that won the image.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_messages WHERE ticket_id = ? AND content LIKE 'image %'", id), 1);
  // Only the winner adds to the counter, from 17 to 18. The fifteen refused messages must take
  // their increment back with them.
  EXPECT_EQ(Load(id).AdminUnreadCount, 18);

  // Close and reopen racing each other: every close and every reopen of a closed ticket is logged once.
  auto flips = testsupport::RunConcurrently(16, [&](int i) {
    // Even indexes close and odd ones reopen, eight of each.
    if (i % 2 == 0) CloseTicket(*service_, user_, id);
    else ReopenTicket(*service_, user_, id);
  });
  EXPECT_EQ(std::count(flips.begin(), flips.end(), "ok"), 16);
  // How many reopens find the ticket closed depends on how the calls interleave, so no fixed
  // number can be expected. What must hold in every order is one system message for each reopened
  // event.
  const std::int64_t reopens = Count("SELECT COUNT(*) FROM ticket_events WHERE ticket_id = ? AND event_type = 'reopened'", id);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_messages WHERE ticket_id = ? AND sender_type = 'system'", id), reopens);
  // Closing does not depend on the status found, so the eight closes log eight events in any
  // order.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ticket_events WHERE ticket_id = ? AND event_type = 'closed'", id), 8);
}

}  // namespace
}  // namespace orv::commerce::testing
