#include "support/server_burst.h"

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <sstream>
#include <thread>

#include "http/server.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orv::testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

BurstReply SendOne(std::uint16_t port, const BurstRequest& r) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.expires_after(kWaitDeadline);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(r.method), r.target, 11);
  req.set(bhttp::field::host, "127.0.0.1");
  if (!r.contentType.empty()) req.set(bhttp::field::content_type, r.contentType);
  req.body() = r.body;
  req.prepare_payload();
  bhttp::write(stream, req);
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(stream, buf, res);
  return {res.result_int(), res.body()};
}

}  // namespace

BurstResult RunBurst(http::Handler handler, const BurstRequest& request, int calls, const std::string& pingTarget,
                     const std::function<void()>& release, std::size_t workers) {
  std::stringstream serverLog;
  http::ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  opts.io_threads = 2;
  opts.workers = workers;
  http::Server server(opts, std::move(handler), std::make_shared<log::Logger>(serverLog, log::Level::Warn));
  server.Listen();
  const std::uint16_t port = server.Port();
  std::thread serving([&] { server.Serve(); });

  BurstResult result;
  result.replies.resize(static_cast<std::size_t>(calls));
  std::vector<std::thread> callers;
  callers.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    callers.emplace_back([&, i] {
      try {
        result.replies[static_cast<std::size_t>(i)] = SendOne(port, request);
      } catch (const std::exception& e) {
        result.replies[static_cast<std::size_t>(i)] = {0, e.what()};
      }
    });
  }
  for (int i = 0; i < 5; ++i) {
    BurstReply ping;
    try {
      ping = SendOne(port, {"GET", pingTarget, "", ""});
    } catch (const std::exception& e) {
      ping = {0, e.what()};
    }
    result.pings.push_back(std::move(ping));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // spreads the pings over the burst
  }
  if (release) release();
  for (auto& t : callers) t.join();
  server.Shutdown(std::chrono::seconds(10));
  serving.join();
  return result;
}

void ExpectServedOrBusy(const BurstResult& burst, int minServed, int maxServed) {
  for (std::size_t i = 0; i < burst.pings.size(); ++i) {
    EXPECT_EQ(burst.pings[i].status, 200u) << "ping " << i << ": " << burst.pings[i].body;
  }
  int served = 0;
  for (const BurstReply& r : burst.replies) {
    if (r.status == 200) {
      ++served;
      continue;
    }
    EXPECT_EQ(r.status, 503u) << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body, nullptr, false).value("detail", std::string()), http::kServerBusyDetail)
        << r.body;
  }
  EXPECT_GE(served, minServed);
  EXPECT_LE(served, maxServed);
}

}  // namespace orv::testsupport
