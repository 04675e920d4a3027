// The console bridge end to end: a browser-side Beast client, the real HTTP server with the bridge
// route, and a console WebSocket fake (ws and wss) as the upstream.
#include "domain/commerce/instances/vnc_bridge.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <sstream>
#include <thread>

#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/instances/vnc_ticket.h"
#include "domain/commerce/upstream/client.h"
#include "http/router.h"
#include "http/server.h"
#include "middleware/middleware.h"
#include "support/db_fixture.h"
#include "support/fakes/fake_console_ws.h"
#include "support/fakes/test_cert.h"
#include "support/redis_fixture.h"
#include "support/seed.h"

namespace orv::commerce::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using testsupport::FakeConsoleWS;

// A browser: one WebSocket client connection to the shop's server.
struct Browser {
  // Declared before ws, which is built on it. Nothing runs this context: the client uses blocking
  // calls only, so one thread per browser is enough.
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  websocket::response_type res;
  beast::error_code ec;

  // Connects and upgrades in the constructor. A refused upgrade does not throw: ec is set and res
  // holds the HTTP answer, so tests can check status and body. A failed TCP connect does throw.
  Browser(int port, const std::string& target, const std::string& origin = "", int receiveBuffer = 0) {
    if (receiveBuffer > 0) {
      // The socket is opened by hand because the receive buffer has to be set before connect: the
      // TCP window scale is agreed during the connection handshake.
      ws.next_layer().open(tcp::v4());
      ws.next_layer().set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    }
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
      req.set(beast::http::field::sec_websocket_protocol, "binary");
    }));
    // Zero lifts Beast's limit on incoming message size, so a read that ends early comes from the
    // bridge and not from this client.
    ws.read_message_max(0);
    ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
  }
  // The next message (payload, text?), or the error that ended the reads.
  std::pair<std::string, bool> Read() {
    // Each call overwrites ec, so a test must check it before the next Read. After a close frame
    // ec is websocket::error::closed and ws.reason() holds the code the bridge sent.
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    return {beast::buffers_to_string(buffer.data()), ws.got_text()};
  }
  // Sends one whole message as binary or text. Unlike Read it uses the throwing overload, so a
  // broken connection fails the test here.
  void Write(const std::string& payload, bool binary) {
    ws.binary(binary);
    ws.write(asio::buffer(payload));
  }
};

// Starts a real server for each test, with the bridge as its single route behind the access log.
// Tests issue a ticket, open a Browser with it and watch both ends: the browser's close reason and
// what the fake node recorded.
class ConsoleBridge : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    SetStoredSecretKey("test-secret");
    // Makes the fake's certificate verifiable, so wss dials succeed by default. The setting
    // outlives the fixture, so TearDown clears it; tests that need a failing dial change it after
    // SetUp.
    SetUpstreamCAFile(testsupport::TestCertificate::Get().cert_file());
    logger_ = std::make_shared<log::Logger>(log_, log::Level::Debug);
    service_ = std::make_shared<const Service>(
        NewService(db::Handle(pool()), testsupport::TestRedis::Get().client(), logger_));
    auto bridge = NewVNCBridgeHandler(service_, logger_);
    bridge->frontendURL = "https://shop.example/app/";
    // idle_ is read here once, so a derived fixture has to set it in its constructor; a change in
    // the test body comes too late.
    bridge->idleTimeout = idle_;
    auto root = http::Router::New();
    root->Use(middleware::AccessLog(logger_));
    root->Get("/api/v1/vnc/{ticket}", [bridge](http::Request& req, http::Response& res) { bridge->ServeHTTP(req, res); });
    http::ServerOptions options;
    // Port 0 lets the system pick a free port. Tests get the real one from server_->Port() after
    // Listen.
    options.addr = "127.0.0.1:0";
    options.io_threads = 2;
    options.workers = 8;
    server_ = std::make_unique<http::Server>(options, root->AsHandler(), logger_);
    // Listening before the thread starts means a browser can connect at once: connections queue in
    // the kernel until Serve takes them.
    server_->Listen();
    serving_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    StopServer();
    SetUpstreamCAFile("");
  }
  // After this the log is no longer written to.
  void StopServer() {
    // Makes a second call harmless. TearDown calls this after tests that have already stopped the
    // server or reset server_ themselves.
    if (!server_) return;
    // The order matters: Shutdown makes Serve return, join waits for that, and only then is the
    // server destroyed. Destroying it first would pull it from under the serving thread.
    server_->Shutdown(std::chrono::seconds(2));
    serving_.join();
    server_.reset();
  }

  // Issues a ticket by calling the service directly, with the fake node's URL as the console
  // address. The browser is given only the ticket, never that URL.
  std::string Ticket(const std::string& url) {
    Instance instance;
    instance.ID = 7;
    instance.UpstreamID = 42;
    return issueVNCTicket(*service_, 3, Json{{"vnc_url", url}}, instance)["ticket"].get<std::string>();
  }
  std::unique_ptr<Browser> Open(const std::string& url, const std::string& origin = "", int receiveBuffer = 0) {
    return std::make_unique<Browser>(server_->Port(), "/api/v1/vnc/" + Ticket(url), origin, receiveBuffer);
  }

  // Far longer than a test takes, so the idle close does not interfere except where
  // IdleConsoleBridge shortens it.
  std::chrono::nanoseconds idle_ = std::chrono::minutes(10);
  // A plain stringstream has no locking and server threads write to it through the logger, so
  // tests read it only after StopServer.
  std::stringstream log_;
  log::LoggerPtr logger_;
  std::shared_ptr<const Service> service_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

TEST_F(ConsoleBridge, MessagesCrossBothWaysWithTheirTypeUntilEitherSideCloses) {
  FakeConsoleWS node(/*tls=*/true);
  const std::string ticket = Ticket(node.url());
  Browser browser(server_->Port(), "/api/v1/vnc/" + ticket);
  ASSERT_FALSE(browser.ec) << browser.ec.message();
  EXPECT_EQ(browser.res[beast::http::field::sec_websocket_protocol], "binary");

  browser.Write("hello", false);
  EXPECT_EQ(browser.Read(), (std::pair<std::string, bool>{"hello", true}));
  // The explicit length 3 keeps the leading zero byte; built from the literal alone the string
  // would be empty. It shows that binary payloads are not cut at a NUL.
  browser.Write(std::string("\0\1\2", 3), true);
  EXPECT_EQ(browser.Read(), (std::pair<std::string, bool>{std::string("\0\1\2", 3), false}));
  // Sent by the node unprompted, so this direction is checked apart from the echo.
  node.Send("from node", false);
  EXPECT_EQ(browser.Read(), (std::pair<std::string, bool>{"from node", true}));
  EXPECT_EQ(node.Protocols(), std::vector<std::string>{"binary"});

  browser.ws.close(websocket::close_code::normal);
  EXPECT_TRUE(FakeConsoleWS::WaitFor([&] { return node.Closes().size() == 1; }));
  EXPECT_EQ(node.Closes(), std::vector<int>{1000});

  // The ticket was used once; the node closing reaches a second browser as 1000.
  Browser again(server_->Port(), "/api/v1/vnc/" + ticket);
  EXPECT_EQ(again.res.result_int(), 401u);
  EXPECT_EQ(again.res.body(), "invalid or expired ticket");
  auto second = Open(node.url());
  ASSERT_FALSE(second->ec);
  // The browser's upgrade completes before the bridge has connected to the node, so an open
  // browser does not prove an open node. Without this wait CloseAll could run with nothing to
  // close.
  ASSERT_TRUE(FakeConsoleWS::WaitFor([&] { return node.Open() == 1; }));
  node.CloseAll();
  second->Read();
  EXPECT_EQ(second->ec, websocket::error::closed);
  EXPECT_EQ(second->ws.reason().code, 1000);

  // Stops the writers before the log is read. The ticket is part of the request path, so this also
  // checks that the access log, at debug level, does not print it.
  StopServer();
  EXPECT_EQ(log_.str().find(ticket), std::string::npos);
  EXPECT_NE(log_.str().find("vnc bridge opened"), std::string::npos);
}

TEST_F(ConsoleBridge, RefusalsBeforeTheUpgradeAreTextAndUseTheTicketUp) {
  // A second allowed origin, taken from the settings table. It works alongside the handler's
  // frontendURL: the cases below accept both hosts.
  testsupport::SeedSetting(pool(), "platform.frontend_url", "https://admin.example/");
  FakeConsoleWS node;
  struct Case {
    std::string origin;
    unsigned status;  // 101: bridged
  };
  // The server's own origin, port included, which is what a page served from the same host and
  // port would send.
  const std::string self = "http://127.0.0.1:" + std::to_string(server_->Port());
  for (const Case& c : {Case{"", 101}, Case{self, 101}, Case{"https://shop.example", 101},
                        Case{"https://ADMIN.example", 101}, Case{"https://evil.example", 403},
                        Case{"http://shop.example", 403}, Case{"null", 403}}) {
    const std::string ticket = Ticket(node.url());
    Browser browser(server_->Port(), "/api/v1/vnc/" + ticket, c.origin);
    EXPECT_EQ(browser.res.result_int(), c.status) << c.origin;
    // Checked for the 403 cases as well: a refused request has still spent its ticket, so the same
    // ticket cannot be tried again with another origin.
    EXPECT_FALSE(testsupport::TestRedis::Get().client().Get(vncTicketKey(ticket)).has_value()) << c.origin;
    if (c.status == 101) browser.ws.close(websocket::close_code::normal);
  }
  // %20%20 decodes to two spaces, which count as no ticket at all: 400, not the 401 given to an
  // unknown ticket.
  Browser blank(server_->Port(), "/api/v1/vnc/%20%20");
  EXPECT_EQ(blank.res.result_int(), 400u);
  EXPECT_EQ(blank.res.body(), "missing ticket");
  Browser unknown(server_->Port(), "/api/v1/vnc/nope");
  EXPECT_EQ(unknown.res.result_int(), 401u);
  EXPECT_EQ(unknown.res[beast::http::field::content_type], "text/plain; charset=utf-8");

  // A service built without a Redis client. The handler is called directly, with no router to fill
  // path_params, so the ticket is set by hand. The answer is 503 and not 401, since the ticket
  // could not be looked up.
  auto offline = NewVNCBridgeHandler(std::make_shared<const Service>(NewService(db::Handle(pool()), {}, logger_)), logger_);
  http::Request req = http::NewRequest("GET", "/api/v1/vnc/abc");
  req.path_params["ticket"] = "abc";
  http::Response res;
  offline->ServeHTTP(req, res);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "vnc ticket store unavailable");
}

// The operator's CA file is read before the upgrade, on the worker: one that does not load is a
// plain 502, not a dropped connection.
TEST_F(ConsoleBridge, AnUnreadableCAFileIsRefusedBeforeTheUpgrade) {
  FakeConsoleWS trusted(/*tls=*/true);
  SetUpstreamCAFile("/nonexistent/console-ca.pem");
  const std::string ticket = Ticket(trusted.url());
  Browser browser(server_->Port(), "/api/v1/vnc/" + ticket);
  EXPECT_EQ(browser.res.result_int(), 502u);
  EXPECT_EQ(browser.res.body(), "upstream tls setup failed");
  EXPECT_EQ(trusted.Handshakes(), 0u);
}

TEST_F(ConsoleBridge, AFailedDialClosesTheBrowserWith1011) {
  FakeConsoleWS trusted(/*tls=*/true), stalled;
  stalled.StallHandshakes(true);
  SetUpstreamCAFile("");  // the test certificate is no longer trusted
  auto untrusted = Open(trusted.url());
  // The upgrade succeeds even though the dial will fail, because the bridge answers the browser
  // first. From then on a failure can only be reported in a close frame, here 1011.
  ASSERT_FALSE(untrusted->ec);
  untrusted->Read();
  EXPECT_EQ(untrusted->ec, websocket::error::closed);
  EXPECT_EQ(untrusted->ws.reason().code, 1011);
  EXPECT_EQ(untrusted->ws.reason().reason, "upstream connect failed");
  EXPECT_EQ(trusted.Handshakes(), 0u);

  // Taken before Open, so the measured time covers the upgrade and the whole dial. The check is a
  // lower bound: a slow node must be given at least seven seconds before the bridge gives up.
  const auto started = std::chrono::steady_clock::now();
  auto slow = Open(stalled.url());
  slow->Read();
  EXPECT_EQ(slow->ws.reason().code, 1011);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(7));
}

TEST_F(ConsoleBridge, AnOversizedUpstreamMessageEndsTheBridge) {
  FakeConsoleWS node;
  auto browser = Open(node.url());
  ASSERT_TRUE(FakeConsoleWS::WaitFor([&] { return node.Open() == 1; }));
  // Exactly 32768 bytes still pass and 40000 do not, so the limit accepts 32 KiB itself. The
  // browser sees an ordinary 1000 close; only the node's side is failed as too big.
  node.Send(std::string(32768, 'a'), true);
  EXPECT_EQ(browser->Read().first.size(), 32768u);
  node.Send(std::string(40000, 'b'), true);
  browser->Read();
  EXPECT_EQ(browser->ec, websocket::error::closed);
  EXPECT_EQ(browser->ws.reason().code, 1000);
  ASSERT_TRUE(FakeConsoleWS::WaitFor([&] { return node.Closes().size() == 1; }));
  // The bridge fails the upstream connection with 1009. Beast's teardown then closes the socket
  // with the rest of the oversized message unread, so the node may get a reset that overtakes the
  // close frame (-1), depending on which arrives before the node reads.
  const int nodeClose = node.Closes().front();
  EXPECT_TRUE(nodeClose == 1009 || nodeClose == -1) << nodeClose;
}

TEST_F(ConsoleBridge, ABrowserThatStopsReadingHoldsTheUpstreamBack) {
  FakeConsoleWS node;
  node.SetEcho(false);
  // The small receive buffer makes the browser's side fill quickly once it stops reading, so the
  // pressure reaches the bridge and then the node.
  auto browser = Open(node.url(), "", 4096);
  ASSERT_TRUE(FakeConsoleWS::WaitFor([&] { return node.Open() == 1; }));
  // 1500 messages of 30000 bytes are 45 MB, meant to be far more than the socket buffers on the
  // way can hold. Each message stays below the 32768-byte limit, so size does not end the bridge.
  constexpr int kMessages = 1500;
  for (int i = 0; i < kMessages; ++i) {
    // The index in front, as in "17:xxx", lets the reading loop check that nothing was lost,
    // repeated or reordered while the bridge was held up.
    std::string payload = std::to_string(i) + ":";
    payload.resize(30000, 'x');
    node.Send(std::move(payload), true);
  }
  // Gives the sends time to run until they block. If the bridge buffered without limit, all 1500
  // could complete here and the next check would fail.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::size_t whileStalled = node.SendsCompleted();
  EXPECT_LT(whileStalled, static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) {
    auto [payload, text] = browser->Read();
    ASSERT_FALSE(browser->ec) << i;
    ASSERT_EQ(payload.substr(0, payload.find(':')), std::to_string(i));
  }
  EXPECT_TRUE(FakeConsoleWS::WaitFor([&] { return node.SendsCompleted() == kMessages; }));
}

// Fifty bridges stay open on a server with eight workers and two I/O threads, so an open bridge
// must not occupy a worker. Every browser writes before any reads, and the distinct payloads show
// that traffic does not cross between bridges.
TEST_F(ConsoleBridge, FiftyBridgesAtOnce) {
  FakeConsoleWS node(/*tls=*/true);
  std::vector<std::unique_ptr<Browser>> browsers;
  for (int i = 0; i < 50; ++i) {
    browsers.push_back(Open(node.url()));
    ASSERT_FALSE(browsers.back()->ec) << i;
  }
  for (int i = 0; i < 50; ++i) browsers[static_cast<std::size_t>(i)]->Write("n" + std::to_string(i), false);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(browsers[static_cast<std::size_t>(i)]->Read().first, "n" + std::to_string(i));
  for (auto& b : browsers) b->ws.close(websocket::close_code::normal);
  EXPECT_TRUE(FakeConsoleWS::WaitFor([&] { return node.Closes().size() == 50; }));
  const std::vector<int> closes = node.Closes();
  EXPECT_EQ(std::count(closes.begin(), closes.end(), 1000), 50);
}

// The server's shutdown closes an open bridge on both sides with "going away", and waits for it,
// over a plain and a TLS upstream (whose close ends with the TLS shutdown).
class ConsoleBridgeShutdown : public ConsoleBridge, public ::testing::WithParamInterface<bool> {};

TEST_P(ConsoleBridgeShutdown, ShutdownClosesOpenBridgesOnBothSides) {
  FakeConsoleWS node(/*tls=*/GetParam());
  auto browser = Open(node.url());
  ASSERT_FALSE(browser->ec);
  browser->Write("hi", false);
  EXPECT_EQ(browser->Read().first, "hi");
  // The browser has to be reading during the shutdown: its read is what answers the close frame,
  // and Shutdown waits for the bridge to finish closing.
  auto closed = std::async(std::launch::async, [&] {
    browser->Read();
    return browser->ws.reason().code;
  });
  // True means the open bridge ended within the 30 seconds. The server is then joined and reset by
  // hand, which leaves TearDown's StopServer nothing to do.
  EXPECT_TRUE(server_->Shutdown(std::chrono::seconds(30)));
  serving_.join();
  server_.reset();
  // get() waits for the reading thread, so browser->ec can be read on the next line without a
  // race.
  EXPECT_EQ(closed.get(), 1001);
  EXPECT_EQ(browser->ec, websocket::error::closed);
  EXPECT_TRUE(FakeConsoleWS::WaitFor([&] { return node.Closes().size() == 1; }));
  EXPECT_EQ(node.Closes(), std::vector<int>{1001});
}

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, ConsoleBridgeShutdown, ::testing::Bool());

class IdleConsoleBridge : public ConsoleBridge {
 protected:
  // The constructor runs before SetUp, which copies idle_ into the handler.
  IdleConsoleBridge() { idle_ = std::chrono::milliseconds(300); }
};

// With no message either way for the idle time, both sides get a normal close frame.
TEST_F(IdleConsoleBridge, AnIdleBridgeClosesBothSides) {
  FakeConsoleWS node;
  auto browser = Open(node.url());
  ASSERT_FALSE(browser->ec);
  browser->Write("hi", false);
  EXPECT_EQ(browser->Read().first, "hi");
  browser->Read();  // nothing more comes: the next thing is the idle close
  EXPECT_EQ(browser->ec, websocket::error::closed);
  EXPECT_EQ(browser->ws.reason().code, 1000);
  EXPECT_TRUE(FakeConsoleWS::WaitFor([&] { return node.Closes().size() == 1; }));
  EXPECT_EQ(node.Closes(), std::vector<int>{1000});
  StopServer();
  EXPECT_NE(log_.str().find("vnc bridge idle"), std::string::npos);
}

TEST(ConsoleBridgeRules, OriginsAndDialTargets) {
  // The first entry has a path that must not affect matching. The empty entry stands for an unset
  // setting and must not let "garbage" through.
  const std::vector<std::string> allowed{"https://shop.example/app", "", "http://localhost:5173"};
  struct OriginCase {
    const char* origin;
    const char* host;
    bool ok;
  };
  for (const OriginCase& c : {OriginCase{"", "api.example", true}, OriginCase{"https://api.example", "api.example", true},
                              OriginCase{"https://api.example:8443", "api.example", false},
                              OriginCase{"https://Shop.Example", "api.example", true},
                              OriginCase{"http://localhost:5173", "api.example", true},
                              OriginCase{"http://localhost:5174", "api.example", false},
                              OriginCase{"garbage", "api.example", false}}) {
    EXPECT_EQ(vncOriginAllowed(c.origin, c.host, allowed), c.ok) << c.origin;
  }
  auto t = parseVNCDialTarget("wss://node.example:8443/ws/path?token=a%20b");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->host, "node.example");
  EXPECT_EQ(t->port, "8443");
  // The Host header keeps the explicit port while host and port are split for the dial. The target
  // keeps %20 as written, since decoding it would change the token sent to the node.
  EXPECT_EQ(t->hostHeader, "node.example:8443");
  EXPECT_EQ(t->target, "/ws/path?token=a%20b");
  EXPECT_TRUE(t->tls);
  // An IPv6 literal loses its brackets in host. With no port or path given, ws falls back to port
  // 80 and target "/".
  auto plain = parseVNCDialTarget("ws://[::1]");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->host, "::1");
  EXPECT_EQ(plain->port, "80");
  EXPECT_EQ(plain->target, "/");
  EXPECT_FALSE(parseVNCDialTarget("ftp://x/"));
  // Turns https into wss whatever its case and leaves the rest alone; ws URLs are kept with a
  // lower-case scheme. Other schemes give no URL.
  EXPECT_EQ(vncDialURL("HTTPS://a/b"), "wss://a/b");
  EXPECT_EQ(vncDialURL("Ws://a"), "ws://a");
  EXPECT_FALSE(vncDialURL("file:///etc/passwd"));
}

}  // namespace
}  // namespace orv::commerce::testing
