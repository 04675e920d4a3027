/*
 * Sends mail through SendMail to a FakeSmtpServer on loopback and checks what the fake saw: the
 * mails delivered, the order of the commands and whether credentials arrived. Options takes the
 * port from a running server and Message gives a fixed mail, so a test changes just the field it
 * is about. The TLS modes are a table run by one parameterized test. A refused send must throw a
 * net::Error and leave no mail at the fake.
 */
#include "net/smtp.h"

#include <gtest/gtest.h>

#include "net/catch_net_error.h"
#include "support/fakes/fake_smtp_server.h"
#include "support/fakes/test_cert.h"

namespace orv::net {
namespace {

using testing::CatchNetError;
using testsupport::FakeSmtpOptions;
using testsupport::FakeSmtpServer;
using testsupport::TestCertificate;

// Mixes bare LF with CRLF, has lines starting with one and with two dots, and ends without a line
// break, so that both line-end conversion and dot-stuffing have work to do.
const char* kMessage =
    "From: <noreply@example.com>\r\nTo: <to@example.com>\r\nSubject: hi\r\n\r\nline one\n.leading dot\n..two dots\r\nlast";

SmtpOptions Options(const FakeSmtpServer& server, SmtpTLS tls, bool with_auth = true) {
  SmtpOptions o;
  o.host = "127.0.0.1";
  o.port = server.port();
  o.tls = tls;
  // Off unless a test turns it on: the fake's certificate passes verification only with the test
  // CA file.
  o.verify_certificate = false;
  // Without credentials SendMail skips the login, which the test of a server without AUTH relies
  // on.
  if (with_auth) {
    o.username = "mailer";
    o.password = "s3cret";
  }
  o.timeout = std::chrono::seconds(10);
  return o;
}

SmtpMessage Message() { return SmtpMessage{.from = "noreply@example.com", .to = {"to@example.com"}, .data = kMessage}; }

TEST(SmtpTest, PlainWithAuthPlainDeliversTheMessageVerbatim) {
  FakeSmtpServer server;
  SendMail(Options(server, SmtpTLS::None), Message());

  auto mails = server.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].helo, "localhost");
  EXPECT_FALSE(mails[0].tls);
  EXPECT_EQ(mails[0].auth_user, "mailer");
  // The address is 19 characters and the brackets make 21; cutting there allows for parameters
  // after it on the MAIL line.
  EXPECT_EQ(mails[0].mail_from.substr(0, 21), "<noreply@example.com>");
  EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"<to@example.com>"});
  // Bare line feeds went out as CRLF; dot-stuffing was applied and undone.
  EXPECT_EQ(mails[0].data, NormalizeCRLF(kMessage));
  // Spelled out as well, since a mistake inside NormalizeCRLF could be on both sides of the
  // comparison above.
  EXPECT_EQ(mails[0].data,
            "From: <noreply@example.com>\r\nTo: <to@example.com>\r\nSubject: hi\r\n\r\nline one\r\n.leading dot\r\n..two "
            "dots\r\nlast");
}

// The server member sets up the fake's side, the next three the client's. over_tls is looked at
// only when delivered is true.
struct TLSCase {
  const char* name;
  FakeSmtpOptions server;
  SmtpTLS tls;
  bool verify;
  bool trust_test_ca;
  bool delivered;
  bool over_tls;
};

class SmtpTLSTest : public ::testing::TestWithParam<TLSCase> {};

TEST_P(SmtpTLSTest, Modes) {
  const TLSCase& c = GetParam();
  FakeSmtpServer server(c.server);
  SmtpOptions o = Options(server, c.tls);
  o.verify_certificate = c.verify;
  if (c.trust_test_ca) o.ca_file = TestCertificate::Get().cert_file();

  if (c.delivered) {
    SendMail(o, Message());
    auto mails = server.mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].tls, c.over_tls);
    EXPECT_EQ(mails[0].auth_user, "mailer");
  } else {
    Error e = CatchNetError([&] { SendMail(o, Message()); });
    EXPECT_EQ(e.kind(), Error::Kind::TLS) << e.what();
    EXPECT_TRUE(server.mails().empty());
    // The failure must come before the login, not just before the mail.
    EXPECT_EQ(server.credentials_received(), 0);
  }
}

// StartTLSIfOffered goes on in clear when there is no offer, but once the server offers STARTTLS a
// bad certificate ends the send instead of falling back. The last argument turns each name into
// part of the test's name, so names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    All, SmtpTLSTest,
    ::testing::Values(
        TLSCase{"implicit_unverified", {.implicit_tls = true}, SmtpTLS::Implicit, false, false, true, true},
        TLSCase{"implicit_verified_by_ca", {.implicit_tls = true}, SmtpTLS::Implicit, true, true, true, true},
        TLSCase{"implicit_untrusted_cert", {.implicit_tls = true}, SmtpTLS::Implicit, true, false, false, false},
        TLSCase{"starttls_offered", {.offer_starttls = true}, SmtpTLS::StartTLS, false, false, true, true},
        TLSCase{"starttls_required_not_offered", {}, SmtpTLS::StartTLS, false, false, false, false},
        TLSCase{"starttls_if_offered_upgrades", {.offer_starttls = true}, SmtpTLS::StartTLSIfOffered, false, false, true, true},
        TLSCase{"starttls_if_offered_stays_plain_on_loopback", {}, SmtpTLS::StartTLSIfOffered, false, false, true, false},
        TLSCase{"starttls_upgrade_with_untrusted_cert", {.offer_starttls = true}, SmtpTLS::StartTLSIfOffered, true, false,
                false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SmtpTest, StartTLSIsOrderedBeforeAuthentication) {
  FakeSmtpServer server({.offer_starttls = true});
  SendMail(Options(server, SmtpTLS::StartTLS), Message());
  // EHLO is sent again after the handshake because what the server announced in clear no longer
  // counts; AUTH follows only then.
  std::vector<std::string> expected = {"EHLO", "STARTTLS", "EHLO", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"};
  EXPECT_EQ(server.commands(), expected);
}

TEST(SmtpTest, RequiredStartTLSMissingSaysSoAndSendsNothing) {
  FakeSmtpServer server;
  SmtpOptions o = Options(server, SmtpTLS::StartTLS);
  // With no credentials the rule about sending them in clear cannot be what fails, so the error
  // must come from the missing STARTTLS itself.
  o.username.clear();
  Error e = CatchNetError([&] { SendMail(o, Message()); });
  EXPECT_EQ(e.kind(), Error::Kind::TLS) << e.what();
  EXPECT_NE(std::string(e.what()).find("does not offer STARTTLS"), std::string::npos) << e.what();
  EXPECT_TRUE(server.mails().empty());
}

TEST(SmtpTest, CredentialsNeverTravelInClearToARemoteName) {
  // "127.1" reaches the loopback fake but is not one of the names plain credentials may go to.
  FakeSmtpServer server;
  SmtpOptions o = Options(server, SmtpTLS::StartTLSIfOffered);
  o.host = "127.1";
  Error e = CatchNetError([&] { SendMail(o, Message()); });
  EXPECT_EQ(e.kind(), Error::Kind::TLS) << e.what();
  EXPECT_NE(std::string(e.what()).find("unencrypted"), std::string::npos) << e.what();
  EXPECT_EQ(server.credentials_received(), 0);
  EXPECT_TRUE(server.mails().empty());

  // Asking for no TLS outright does not lift the rule. The other tests may log in without it
  // because Options uses 127.0.0.1.
  o.tls = SmtpTLS::None;
  EXPECT_EQ(CatchNetError([&] { SendMail(o, Message()); }).kind(), Error::Kind::TLS);
}

TEST(SmtpTest, RefusedLoginIsAProtocolErrorWithoutTheSecret) {
  // The fake expects "other" while Options sends "s3cret", so the login is answered with 535. That
  // code must reach the error text, the password must not.
  FakeSmtpServer server({.password = "other"});
  Error e = CatchNetError([&] { SendMail(Options(server, SmtpTLS::None), Message()); });
  EXPECT_EQ(e.kind(), Error::Kind::Protocol);
  EXPECT_NE(std::string(e.what()).find("535"), std::string::npos) << e.what();
  EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
  EXPECT_TRUE(server.mails().empty());
}

// Credentials that cannot be used are an error: the mail is not quietly sent without a login.
TEST(SmtpTest, ServerWithoutAuthGetsNoMessageWhenCredentialsAreSet) {
  FakeSmtpServer server({.offer_auth = false});
  Error e = CatchNetError([&] { SendMail(Options(server, SmtpTLS::None), Message()); });
  EXPECT_EQ(e.kind(), Error::Kind::Protocol);
  EXPECT_NE(std::string(e.what()).find("doesn't support AUTH"), std::string::npos) << e.what();
  EXPECT_TRUE(server.mails().empty());

  // Without credentials the same server takes the mail.
  SendMail(Options(server, SmtpTLS::None, false), Message());
  ASSERT_EQ(server.mails().size(), 1u);
  EXPECT_FALSE(server.mails()[0].auth_user.has_value());
}

TEST(SmtpTest, RefusesAddressesThatWouldBreakTheCommandLine) {
  FakeSmtpServer server;
  SmtpMessage m = Message();
  // The address closes its own bracket and adds a second RCPT line.
  m.to = {"a@example.com>\r\nRCPT TO:<b@example.com"};
  EXPECT_EQ(CatchNetError([&] { SendMail(Options(server, SmtpTLS::None), m); }).kind(), Error::Kind::Other);
  // Not even EHLO arrived, so the addresses are checked before the conversation starts.
  EXPECT_TRUE(server.commands().empty());
}

TEST(SmtpTest, NormalizeCRLF) {
  // Bare LF and bare CR each become CRLF, and an existing CRLF is kept as one line end, not
  // doubled.
  EXPECT_EQ(NormalizeCRLF("a\nb\r\nc\rd\n"), "a\r\nb\r\nc\r\nd\r\n");
  EXPECT_EQ(NormalizeCRLF(""), "");
}

}  // namespace
}  // namespace orv::net
