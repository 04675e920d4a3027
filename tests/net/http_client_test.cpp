/*
 * Drives HttpClient::Do over real loopback sockets against a FakeHttpServer whose handler lambda
 * decides each reply, then checks both ends: the HttpResponse or net::Error the caller gets, and
 * the requests the fake recorded. Failures become values through CatchNetError, so their kind and
 * text can be compared. Each fake lives in the scope of its test, and its base_url() is of use
 * only while it runs. The last test needs no server and pins the exact output of the form encoder.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "net/catch_net_error.h"
#include "support/fakes/fake_http_server.h"
#include "support/fakes/test_cert.h"

namespace orv::net {
namespace {

using testing::CatchNetError;
using testsupport::FakeHttpRequest;
using testsupport::FakeHttpResponse;
using testsupport::FakeHttpServer;
using namespace std::chrono_literals;

// A loopback port nobody listens on.
int ClosedPort() {
  // Binding with port 0 (left so by addr{}) lets the kernel pick a free port; once the socket is
  // closed the number has no listener. Nothing reserves it afterwards, so use it at once.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Passed in as the size of the buffer and overwritten with the size of the address returned,
  // hence a variable.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // sin_port is in network byte order; the URL needs the host's.
  return ntohs(addr.sin_port);
}

TEST(HttpClientTest, SendsTheRequestAndReadsTheWholeReply) {
  FakeHttpServer server([](const FakeHttpRequest&) {
    return FakeHttpResponse{.status = 201, .headers = {{"X-Reply", "yes"}}, .body = R"({"ok":true})"};
  });
  HttpResponse r = HttpClient().Do({.method = "POST",
                                    .url = server.base_url() + "/v1/items?a=1&b=two",
                                    .headers = {{"Content-Type", "application/json"}, {"X-Trace", "t-1"}},
                                    .body = R"({"n":1})"});
  EXPECT_EQ(r.status, 201);
  // Sent as X-Reply and asked for in lower case: looking up a reply header ignores case.
  EXPECT_EQ(r.Header("x-reply"), "yes");
  EXPECT_EQ(r.body, R"({"ok":true})");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/items");
  EXPECT_EQ(reqs[0].query, "a=1&b=two");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-Trace"), "t-1");
  // A client that announces Expect may hold its body back until an interim reply comes, so none
  // may be sent.
  EXPECT_EQ(reqs[0].Header("Expect"), "");
  EXPECT_EQ(reqs[0].body, R"({"n":1})");
}

// A 503 is returned like a 200, body included, so callers must look at the status themselves.
TEST(HttpClientTest, AnyStatusIsAReply) {
  FakeHttpServer server([](const FakeHttpRequest&) { return FakeHttpResponse{.status = 503, .body = "busy"}; });
  HttpResponse r = HttpClient().Do({.url = server.base_url() + "/"});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "busy");
}

TEST(HttpClientTest, FailuresCarryTheirKindAndNoQueryString) {
  int port = ClosedPort();
  Error refused = CatchNetError([&] {
    HttpClient().Do({.method = "POST", .url = "http://127.0.0.1:" + std::to_string(port) + "/validate?token=SECRET"});
  });
  EXPECT_EQ(refused.kind(), Error::Kind::Connect);
  EXPECT_TRUE(refused.IsNetwork());
  // The error names the address dialled, which is what one needs to diagnose it, yet leaves out
  // the query, where a caller may carry a token.
  EXPECT_NE(std::string(refused.what()).find("dial tcp 127.0.0.1:" + std::to_string(port)), std::string::npos) << refused.what();
  EXPECT_EQ(std::string(refused.what()).find("SECRET"), std::string::npos) << refused.what();

  // A server that never answers (its wait is cut short when the fake stops).
  FakeHttpServer slow([](const FakeHttpRequest&) { return FakeHttpResponse{.body = "late", .delay = std::chrono::hours(1)}; });
  // The time limit belongs to the request, while the body limit further down belongs to the client
  // and is set when it is built.
  Error timeout = CatchNetError([&] { HttpClient().Do({.url = slow.base_url() + "/", .timeout = 200ms}); });
  EXPECT_EQ(timeout.kind(), Error::Kind::Timeout);

  FakeHttpServer rude([](const FakeHttpRequest&) { return FakeHttpResponse{.close_without_reply = true}; });
  EXPECT_EQ(CatchNetError([&] { HttpClient().Do({.url = rude.base_url() + "/"}); }).kind(), Error::Kind::Transport);

  // 100 bytes against a limit of 10: the reply is given up with an error, not cut to fit.
  FakeHttpServer big([](const FakeHttpRequest&) { return FakeHttpResponse{.body = std::string(100, 'x')}; });
  HttpClient small({.max_body_bytes = 10});
  EXPECT_EQ(CatchNetError([&] { small.Do({.url = big.base_url() + "/"}); }).kind(), Error::Kind::TooLarge);
}

TEST(HttpClientTest, RefusesHeaderInjectionBeforeSending) {
  FakeHttpServer server([](const FakeHttpRequest&) { return FakeHttpResponse{}; });
  // The CR LF in the value would end the header line and start a second one. The check has to run
  // before anything is written, which the empty request list proves.
  Error e = CatchNetError(
      [&] { HttpClient().Do({.url = server.base_url() + "/", .headers = {{"X-A", "1\r\nX-Injected: 1"}}}); });
  EXPECT_EQ(e.kind(), Error::Kind::Other);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientTest, FollowsRedirectsOnlyWithinTheSameOrigin) {
  FakeHttpServer elsewhere([](const FakeHttpRequest&) { return FakeHttpResponse{.body = "elsewhere"}; });
  struct Case {
    int status;
    std::string location;  // "{self}" and "{other}" stand for the two servers' base addresses
    long want_status;
    std::string want_method;  // of the second request at the first server; "" when none
    std::string want_body;
  };
  // 307 and 308 repeat the POST with its body; 301, 302 and 303 turn it into a GET without one. A
  // redirect to another origin is no error: the 3xx reply itself is returned.
  const Case cases[] = {
      {307, "/next", 200, "POST", "a=1"},
      {308, "{self}/next", 200, "POST", "a=1"},
      {302, "/next", 200, "GET", ""},
      {303, "next", 200, "GET", ""},
      {301, "{self}/next", 200, "GET", ""},
      {307, "{other}/next", 307, "", ""},
      {302, "https://127.0.0.1:{port}/next", 302, "", ""},  // same host and port, other scheme
  };
  for (const auto& c : cases) {
    // Declared before the server because the handler captures it by reference, and filled in after
    // it, when the port is known. No request is made in between.
    std::string self;
    FakeHttpServer server([&](const FakeHttpRequest& r) {
      if (r.path == "/next") return FakeHttpResponse{.body = "arrived"};
      std::string loc = c.location;
      for (auto [key, value] : {std::pair<std::string, std::string>{"{self}", self}, {"{other}", elsewhere.base_url()}}) {
        if (auto at = loc.find(key); at != std::string::npos) loc.replace(at, key.size(), value);
      }
      if (auto at = loc.find("{port}"); at != std::string::npos) loc.replace(at, 6, self.substr(self.rfind(':') + 1));
      return FakeHttpResponse{.status = c.status, .headers = {{"Location", loc}}};
    });
    self = server.base_url();
    HttpClient client({.follow_redirects = true});
    HttpResponse r = client.Do({.method = "POST",
                                .url = self + "/start",
                                .headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"access-token", "t"}},
                                .body = "a=1"});
    EXPECT_EQ(r.status, c.want_status) << c.status << " " << c.location;
    auto reqs = server.requests();
    if (c.want_method.empty()) {
      EXPECT_EQ(reqs.size(), 1u) << c.status << " " << c.location;
      continue;
    }
    ASSERT_EQ(reqs.size(), 2u) << c.status << " " << c.location;
    EXPECT_EQ(reqs[1].method, c.want_method) << c.status;
    EXPECT_EQ(reqs[1].body, c.want_body) << c.status;
    // Custom headers travel along within the origin. Following a redirect elsewhere would hand
    // this token to another server.
    EXPECT_EQ(reqs[1].Header("access-token"), "t");
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

// Replies come at about 150 and 300 ms and the third would come at 450, past the 400 allowed, so
// at most three requests are seen. A timeout restarted for each hop would never run out, as 150 is
// below 400.
TEST(HttpClientTest, OneTimeoutCoversEveryRedirect) {
  // Atomic because the handler runs on a thread of the fake while Do blocks this one.
  std::atomic<int> hops{0};
  FakeHttpServer server([&](const FakeHttpRequest&) {
    ++hops;
    return FakeHttpResponse{.status = 307, .headers = {{"Location", "/again"}}, .delay = 150ms};
  });
  HttpClient client({.follow_redirects = true});
  Error e = CatchNetError([&] { client.Do({.url = server.base_url() + "/", .timeout = 400ms}); });
  EXPECT_EQ(e.kind(), Error::Kind::Timeout);
  EXPECT_LE(hops.load(), 3);
}

TEST(HttpClientTest, TrustsTheConfiguredCAFile) {
  FakeHttpServer server([](const FakeHttpRequest&) { return FakeHttpResponse{.body = "secure"}; }, /*tls=*/true);
  HttpClient trusting({.ca_file = testsupport::TestCertificate::Get().cert_file()});
  EXPECT_EQ(trusting.Do({.url = server.base_url() + "/"}).body, "secure");
  // The same server without the CA file: the default client must refuse its certificate.
  EXPECT_EQ(CatchNetError([&] { HttpClient().Do({.url = server.base_url() + "/"}); }).kind(), Error::Kind::TLS);
}

TEST(HttpClientTest, FormEncoding) {
  // A space becomes "+" and so a real "+" must be escaped; "é" is escaped as its two UTF-8 bytes,
  // and "~" is left alone.
  EXPECT_EQ(QueryEscape("a b+c&d=e/é~"), "a+b%2Bc%26d%3De%2F%C3%A9~");
  // Pairs come out ordered by key, not as given, and both separators inside a value are escaped.
  EXPECT_EQ(EncodeForm({{"sign", "x y"}, {"a", "1"}, {"lot", "a&b"}}), "a=1&lot=a%26b&sign=x+y");
  EXPECT_EQ(EncodeForm({}), "");
}

}  // namespace
}  // namespace orv::net
