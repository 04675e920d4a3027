#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/fakes/fake_http_server.h"

namespace orv::net {
namespace {

using testsupport::FakeHttpRequest;
using testsupport::FakeHttpResponse;
using testsupport::FakeHttpServer;
using namespace std::chrono_literals;

// A loopback port nobody listens on.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

template <class F>
Error CatchNetError(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "expected a net::Error";
  return Error(Error::Kind::Other, "<none>");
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
  EXPECT_EQ(r.Header("x-reply"), "yes");
  EXPECT_EQ(r.body, R"({"ok":true})");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/items");
  EXPECT_EQ(reqs[0].query, "a=1&b=two");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-Trace"), "t-1");
  EXPECT_EQ(reqs[0].Header("Expect"), "");
  EXPECT_EQ(reqs[0].body, R"({"n":1})");
}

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
  EXPECT_NE(std::string(refused.what()).find("dial tcp 127.0.0.1:" + std::to_string(port)), std::string::npos) << refused.what();
  EXPECT_EQ(std::string(refused.what()).find("SECRET"), std::string::npos) << refused.what();

  FakeHttpServer slow([](const FakeHttpRequest&) { return FakeHttpResponse{.body = "late", .delay = 5s}; });
  Error timeout = CatchNetError([&] { HttpClient().Do({.url = slow.base_url() + "/", .timeout = 200ms}); });
  EXPECT_EQ(timeout.kind(), Error::Kind::Timeout);

  FakeHttpServer rude([](const FakeHttpRequest&) { return FakeHttpResponse{.close_without_reply = true}; });
  EXPECT_EQ(CatchNetError([&] { HttpClient().Do({.url = rude.base_url() + "/"}); }).kind(), Error::Kind::Transport);

  FakeHttpServer big([](const FakeHttpRequest&) { return FakeHttpResponse{.body = std::string(100, 'x')}; });
  HttpClient small({.max_body_bytes = 10});
  EXPECT_EQ(CatchNetError([&] { small.Do({.url = big.base_url() + "/"}); }).kind(), Error::Kind::Other);
}

TEST(HttpClientTest, RefusesHeaderInjectionBeforeSending) {
  FakeHttpServer server([](const FakeHttpRequest&) { return FakeHttpResponse{}; });
  Error e = CatchNetError(
      [&] { HttpClient().Do({.url = server.base_url() + "/", .headers = {{"X-A", "1\r\nX-Injected: 1"}}}); });
  EXPECT_EQ(e.kind(), Error::Kind::Other);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientTest, FormEncoding) {
  EXPECT_EQ(QueryEscape("a b+c&d=e/é~"), "a+b%2Bc%26d%3De%2F%C3%A9~");
  EXPECT_EQ(EncodeForm({{"sign", "x y"}, {"a", "1"}, {"lot", "a&b"}}), "a=1&lot=a%26b&sign=x+y");
  EXPECT_EQ(EncodeForm({}), "");
}

}  // namespace
}  // namespace orv::net
