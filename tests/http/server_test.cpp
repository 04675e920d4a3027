#include "http/server.h"
#include "http/takeover.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace orv::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

// Starts a server on a free loopback port and serves until the test ends.
class ServerFixture {
 public:
  explicit ServerFixture(Handler h, ServerOptions opts = {}) {
    opts.addr = "127.0.0.1:0";
    opts.io_threads = 2;
    opts.workers = 4;
    server_ = std::make_unique<Server>(opts, std::move(h), std::make_shared<log::Logger>(log_, log::Level::Debug));
    server_->Listen();
    port_ = server_->Port();
    thread_ = std::thread([this] { server_->Serve(); });
  }
  ~ServerFixture() {
    server_->Shutdown(std::chrono::seconds(5));
    thread_.join();
  }
  bool Shutdown(std::chrono::milliseconds t) { return server_->Shutdown(t); }
  uint16_t port() const { return port_; }

 private:
  std::stringstream log_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::thread thread_;
};

bhttp::response<bhttp::string_body> Send(uint16_t port, bhttp::request<bhttp::string_body> req) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  req.set(bhttp::field::host, "127.0.0.1");
  req.prepare_payload();
  bhttp::write(stream, req);
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(stream, buf, res);
  return res;
}

TEST(ServerTest, ServesHandlerReplyAndKeepsConnectionAlive) {
  ServerFixture srv([](Request& req, Response& res) {
    res.headers.Set("Content-Type", "text/plain");
    res.Write(req.method + " " + req.path + " " + req.Query("q") + " " + req.body + " " + req.RemoteIP());
  });
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port()));
  beast::flat_buffer buf;
  for (int i = 0; i < 3; ++i) {
    bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/a%20b?q=1", 11);
    req.set(bhttp::field::host, "x");
    req.body() = "payload";
    req.prepare_payload();
    bhttp::write(stream, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buf, res);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "POST /a b 1 payload 127.0.0.1");
  }
}

// A reply too large for the socket's send buffer, to a client that is slow to read: what the
// socket does not take at once is finished by the connection's loop, byte for byte, and the
// connection then serves the next request.
TEST(ServerTest, LargeReplyToSlowReaderArrivesWholeAndConnectionIsKept) {
  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ServerFixture srv([&big](Request& req, Response& res) { res.Write(req.path == "/big" ? big : "small"); });
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port()));
  beast::flat_buffer buf;
  for (const std::string path : {"/big", "/small", "/big"}) {
    bhttp::request<bhttp::string_body> req(bhttp::verb::get, path, 11);
    req.set(bhttp::field::host, "x");
    bhttp::write(stream, req);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(16 << 20);
    bhttp::read(stream, buf, parser);
    EXPECT_EQ(parser.get().result_int(), 200);
    EXPECT_TRUE(parser.get().body() == (path == "/big" ? big : "small")) << path;
  }
}

// HEAD keeps the length and sends no body; "Connection: close" ends the connection after the reply.
TEST(ServerTest, HeadAndCloseRepliesFromTheWorker) {
  ServerFixture srv([](Request&, Response& res) { res.Write("twelve bytes"); });
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port()));
  beast::flat_buffer buf;
  bhttp::request<bhttp::string_body> head(bhttp::verb::head, "/", 11);
  head.set(bhttp::field::host, "x");
  bhttp::write(stream, head);
  bhttp::response_parser<bhttp::empty_body> hp;
  hp.skip(true);
  bhttp::read(stream, buf, hp);
  EXPECT_EQ(hp.get()[bhttp::field::content_length], "12");

  bhttp::request<bhttp::string_body> last(bhttp::verb::get, "/", 11);
  last.set(bhttp::field::host, "x");
  last.set(bhttp::field::connection, "close");
  bhttp::write(stream, last);
  bhttp::response<bhttp::string_body> res;
  bhttp::read(stream, buf, res);
  EXPECT_EQ(res.body(), "twelve bytes");
  beast::error_code ec;
  bhttp::read(stream, buf, res, ec);
  EXPECT_EQ(ec, bhttp::error::end_of_stream);
}

// A file reply is written from the open file: exactly the slice asked for, the descriptor closed
// once sent; HEAD gets the slice's length and no body.
TEST(ServerTest, FileBodyIsStreamedFromTheFile) {
  fs::path path = fs::temp_directory_path() / ("orv-file-body-" + std::to_string(getpid()));
  std::string content(300 * 1024, 'x');  // several write chunks
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  std::ofstream(path, std::ios::binary) << content;
  const uint64_t offset = 1000, length = 200 * 1024;
  std::weak_ptr<const FileBody> sent;
  std::mutex mu;
  ServerFixture srv([&](Request&, Response& res) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto body = std::make_shared<const FileBody>(fd, offset, length);
    {
      std::lock_guard lock(mu);
      sent = body;
    }
    res.headers.Set("Content-Type", "application/octet-stream");
    res.file = std::move(body);
    res.WriteHeader(200);
  });
  auto get = Send(srv.port(), bhttp::request<bhttp::string_body>(bhttp::verb::get, "/f", 11));
  EXPECT_EQ(get.result_int(), 200u);
  EXPECT_TRUE(get.body() == content.substr(offset, length));
  EXPECT_EQ(get[bhttp::field::content_length], std::to_string(length));

  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port()));
  bhttp::request<bhttp::empty_body> head(bhttp::verb::head, "/f", 11);
  head.set(bhttp::field::host, "x");
  bhttp::write(stream, head);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.skip(true);
  bhttp::read(stream, buf, parser);
  EXPECT_EQ(parser.get()[bhttp::field::content_length], std::to_string(length));
  stream.close();

  orv::testsupport::WaitUntil([&] {
    std::lock_guard lock(mu);
    return sent.expired();
  });
  std::lock_guard lock(mu);
  EXPECT_TRUE(sent.expired());  // the reply let go of the file
  fs::remove(path);
}

TEST(ServerTest, OversizedBodyIsRefusedAndServerStaysUp) {
  ServerFixture srv([](Request&, Response& res) { res.Write("ok"); });
  bhttp::request<bhttp::string_body> big(bhttp::verb::post, "/json", 11);
  big.body() = std::string(2 << 20, 'x');
  EXPECT_EQ(Send(srv.port(), big).result_int(), 413);

  // Chunked bodies have no length up front; the limit still holds.
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port()));
  std::string head = "POST /json HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  asio::write(stream, asio::buffer(head));
  std::string chunk(64 * 1024, 'y');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  boost::system::error_code ec;
  for (int i = 0; i < 20 && !ec; ++i) {
    asio::write(stream, asio::buffer(std::string(size_line) + chunk + "\r\n"), ec);
  }
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(stream, buf, res, ec);
  EXPECT_EQ(res.result_int(), 413);

  bhttp::request<bhttp::string_body> small(bhttp::verb::get, "/", 11);
  EXPECT_EQ(Send(srv.port(), small).body(), "ok");
}

TEST(ServerTest, RouteCanRaiseItsBodyLimit) {
  ServerOptions opts;
  opts.body_limit = 16;
  opts.body_limit_for = [](const Request& r) -> uint64_t { return r.path == "/upload" ? 1024 : 0; };
  ServerFixture srv([](Request& req, Response& res) { res.Write(std::to_string(req.body.size())); }, opts);
  bhttp::request<bhttp::string_body> up(bhttp::verb::post, "/upload", 11);
  up.body() = std::string(500, 'x');
  EXPECT_EQ(Send(srv.port(), up).body(), "500");
  bhttp::request<bhttp::string_body> other(bhttp::verb::post, "/other", 11);
  other.body() = std::string(500, 'x');
  EXPECT_EQ(Send(srv.port(), other).result_int(), 413);
}

// Points the temporary directory at a fresh folder for one test.
class ScopedTmpDir {
 public:
  ScopedTmpDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orv-server-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    const char* old = std::getenv("TMPDIR");
    if (old) old_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~ScopedTmpDir() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    std::filesystem::remove_all(dir_);
  }
  // Files left in the folder, once the server has had time to finish its clean-up.
  size_t Leftovers() const {
    if (orv::testsupport::WaitUntil([&] { return std::filesystem::is_empty(dir_); })) return 0;
    return std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator());
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::optional<std::string> old_;
};

TEST(ServerTest, FileBackedBodyIsStreamedToTemporaryFileAndRemovedAfterReply) {
  ScopedTmpDir tmp;
  ServerOptions opts;
  opts.body_limit = 16;
  opts.body_limit_for = [](const Request& r) -> BodyPolicy {
    if (r.path == "/upload") return BodyPolicy(1 << 20, true);
    return {};
  };
  std::mutex mu;
  std::string seen_path;
  ServerFixture srv(
      [&](Request& req, Response& res) {
        std::ifstream in(req.body_file, std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        struct stat st{};
        ::stat(req.body_file.c_str(), &st);
        {
          std::lock_guard lock(mu);
          seen_path = req.body_file;
        }
        res.Write(std::to_string(req.body.size()) + " " + std::to_string(st.st_mode & 0777) + " " +
                  std::to_string(content.str().size()) + " " + content.str().substr(0, 5));
      },
      opts);

  std::string payload(300 * 1024, 'z');
  payload.replace(0, 5, "head:");
  {
    // The file goes once the reply is written, while the connection stays open.
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port()));
    bhttp::request<bhttp::string_body> up(bhttp::verb::post, "/upload", 11);
    up.set(bhttp::field::host, "x");
    up.body() = payload;
    up.prepare_payload();
    bhttp::write(stream, up);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buf, res);
    // 0600 = 384: the body is only in the file, and the file is the caller's own.
    EXPECT_EQ(res.body(), "0 384 307200 head:");
    EXPECT_TRUE(res.keep_alive());
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(std::filesystem::path(seen_path).parent_path(), std::filesystem::path(tmp.dir()));
    }
    EXPECT_EQ(tmp.Leftovers(), 0u);
  }

  // Over the route's limit: 413 whether the length is announced or the body is chunked, and no
  // partial file stays behind.
  bhttp::request<bhttp::string_body> big(bhttp::verb::post, "/upload", 11);
  big.body() = std::string((1 << 20) + 1, 'x');
  EXPECT_EQ(Send(srv.port(), big).result_int(), 413);
  {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port()));
    std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    asio::write(stream, asio::buffer(head));
    std::string chunk(64 * 1024, 'y');
    boost::system::error_code ec;
    for (int i = 0; i < 20 && !ec; ++i) asio::write(stream, asio::buffer("10000\r\n" + chunk + "\r\n"), ec);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buf, res, ec);
    EXPECT_EQ(res.result_int(), 413);
  }
  EXPECT_EQ(tmp.Leftovers(), 0u);

  // A client that disconnects in the middle of the body leaves no file either.
  {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port()));
    std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'a');
    asio::write(stream, asio::buffer(head));
    // Disconnects once the server has begun the body's file.
    EXPECT_TRUE(orv::testsupport::WaitUntil([&] { return !std::filesystem::is_empty(tmp.dir()); }));
  }
  EXPECT_EQ(tmp.Leftovers(), 0u);

  // Other routes keep their in-memory body and the server's limit.
  bhttp::request<bhttp::string_body> other(bhttp::verb::post, "/other", 11);
  other.body() = std::string(17, 'x');
  EXPECT_EQ(Send(srv.port(), other).result_int(), 413);
}

TEST(ServerTest, AdmissionCheckRefusesBeforeTheBodyIsRead) {
  ScopedTmpDir tmp;
  std::atomic<int> handled{0};
  ServerOptions opts;
  opts.body_limit_for = [](const Request& r) -> BodyPolicy {
    return BodyPolicy(64 << 20, true, [](Request& req, Response& res) {
      if (req.headers.Get("Authorization") != "ok") {
        res.WriteHeader(401);
        res.Write("no");
      }
    });
  };
  ServerFixture srv([&](Request& req, Response& res) {
    ++handled;
    res.Write(req.body_file.empty() ? "memory" : "file");
  }, opts);

  // Refused with the body announced but never sent: the reply arrives anyway.
  {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port()));
    std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\nExpect: 100-continue\r\n\r\n";
    asio::write(stream, asio::buffer(head));
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buf, res);
    EXPECT_EQ(res.result_int(), 401);
    EXPECT_EQ(res.body(), "no");
    EXPECT_FALSE(res.keep_alive());
  }
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(tmp.Leftovers(), 0u);

  bhttp::request<bhttp::string_body> ok(bhttp::verb::post, "/upload", 11);
  ok.set(bhttp::field::authorization, "ok");
  ok.body() = "data";
  EXPECT_EQ(Send(srv.port(), ok).body(), "file");
  EXPECT_EQ(handled.load(), 1);
}

TEST(ServerTest, ShutdownWaitsForRunningRequestThenReportsTimeout) {
  std::promise<void> entered;
  std::atomic<bool> release{false};
  ServerFixture srv([&](Request&, Response& res) {
    entered.set_value();
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.Write("done");
  });
  auto reply = std::async(std::launch::async, [&] {
    bhttp::request<bhttp::string_body> req(bhttp::verb::get, "/slow", 11);
    return Send(srv.port(), req);
  });
  entered.get_future().wait();
  EXPECT_FALSE(srv.Shutdown(std::chrono::milliseconds(100)));  // still running
  release = true;
  EXPECT_EQ(reply.get().body(), "done");
}

// Whatever outlives the requests (a plugin call far from its own deadline) is ended by on_stop
// at the end of Shutdown, also when the wait ran out.
TEST(ServerTest, ShutdownRunsOnStopWhenRequestsOutliveTheWait) {
  std::promise<void> entered;
  std::atomic<bool> stopped{false};
  ServerOptions opts;
  opts.on_stop = [&] { stopped = true; };
  ServerFixture srv(
      [&](Request&, Response& res) {
        entered.set_value();
        while (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        res.Write("ended");
      },
      opts);
  auto reply = std::async(std::launch::async, [&] {
    return Send(srv.port(), bhttp::request<bhttp::string_body>(bhttp::verb::get, "/call", 11));
  });
  entered.get_future().wait();
  EXPECT_FALSE(srv.Shutdown(std::chrono::milliseconds(100)));
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(reply.get().body(), "ended");
}

// A taken-over connection (a console bridge) is asked to close at shutdown, and Shutdown waits
// until it has.
TEST(ServerTest, ShutdownClosesTakenOverConnectionsAndWaitsForThem) {
  struct Held : std::enable_shared_from_this<Held> {
    beast::tcp_stream stream;
    std::shared_ptr<void> registration;
    std::array<char, 16> sink{};
    std::atomic<bool>& gone;
    Held(beast::tcp_stream s, std::atomic<bool>& g) : stream(std::move(s)), gone(g) {}
    ~Held() { gone = true; }
    void Read() {
      stream.async_read_some(asio::buffer(sink), [self = shared_from_this()](beast::error_code ec, size_t) {
        if (!ec) self->Read();
      });
    }
  };
  std::atomic<bool> taken{false}, gone{false};
  ServerFixture srv([&](Request&, Response& res) {
    res.status = 101;
    res.takeover = [&](ConnectionTakeover& t) {
      auto held = std::make_shared<Held>(std::move(t.stream), gone);
      std::weak_ptr<Held> weak = held;
      held->registration = t.on_shutdown([weak, ex = held->stream.get_executor()] {
        asio::post(ex, [weak] {
          if (auto h = weak.lock()) h->stream.close();
        });
      });
      held->Read();
      taken = true;
    };
  });
  asio::io_context ioc;
  beast::tcp_stream client(ioc);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port()));
  bhttp::request<bhttp::string_body> req(bhttp::verb::get, "/console", 11);
  req.set(bhttp::field::host, "127.0.0.1");
  bhttp::write(client, req);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!taken && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(taken.load());

  EXPECT_TRUE(srv.Shutdown(std::chrono::seconds(30)));
  EXPECT_TRUE(gone.load());  // closed and released before Shutdown returned
  std::array<char, 16> buf{};
  beast::error_code ec;
  client.socket().read_some(asio::buffer(buf), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// Past the queue bound a request is shed at once with the JSON envelope, while every worker is
// still busy; the one that was queued is served once they free up.
TEST(ServerTest, RequestsPastTheQueueBoundAreShedAtOnce) {
  std::atomic<int> entered{0};
  std::atomic<bool> release{false};
  ServerOptions opts;
  opts.queue_limit = 1;
  ServerFixture srv(
      [&](Request&, Response& res) {
        ++entered;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        res.Write("slow");
      },
      opts);
  auto get = [&] {
    return std::async(std::launch::async, [&] {
      return Send(srv.port(), bhttp::request<bhttp::string_body>(bhttp::verb::get, "/slow", 11));
    });
  };
  // Whatever fails below, the held workers are let go, or the server could not stop.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } let_go{release};

  // One at a time, each taken by a worker before the next is sent: sent together, two could meet
  // in the one queue place and the second be refused.
  std::vector<std::future<bhttp::response<bhttp::string_body>>> held;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < 4; ++i) {  // as many as the fixture has workers
    held.push_back(get());
    while (entered.load() < i + 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(entered.load(), i + 1);
  }

  // Of two more, one takes the only queue place and the other is refused; which one is up to
  // the order they arrive in.
  std::vector<std::future<bhttp::response<bhttp::string_body>>> extra;
  extra.push_back(get());
  extra.push_back(get());
  std::optional<size_t> refused;
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < extra.size(); ++i) {
      if (extra[i].wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) refused = i;
    }
  }
  ASSERT_TRUE(refused.has_value());
  auto busy = extra[*refused].get();
  EXPECT_EQ(busy.result_int(), 503u);
  EXPECT_EQ(busy[bhttp::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(busy.body(), "{\"detail\":\"服务繁忙，请稍后重试\"}\n");
  EXPECT_EQ(entered.load(), 4);  // refused while every worker was still held

  release = true;
  for (auto& f : held) EXPECT_EQ(f.get().body(), "slow");
  EXPECT_EQ(extra[1 - *refused].get().body(), "slow");
}

// Replies that never block are answered on the I/O thread: they get through while every worker
// is busy, and the slow request still gets its own reply afterwards.
TEST(ServerTest, InlineRepliesNeedNoWorker) {
  std::atomic<int> entered{0};
  std::atomic<bool> release{false};
  ServerOptions opts;
  opts.answers_inline = [](const Request& r) { return r.path == "/quick"; };
  ServerFixture srv(
      [&](Request& req, Response& res) {
        if (req.path == "/quick") return res.Write("quick");
        ++entered;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        res.Write("slow");
      },
      opts);
  std::vector<std::future<bhttp::response<bhttp::string_body>>> slow;
  for (int i = 0; i < 4; ++i) {  // as many as the fixture has workers
    slow.push_back(std::async(std::launch::async, [&] {
      return Send(srv.port(), bhttp::request<bhttp::string_body>(bhttp::verb::get, "/slow", 11));
    }));
  }
  while (entered.load() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(Send(srv.port(), bhttp::request<bhttp::string_body>(bhttp::verb::get, "/quick", 11)).body(), "quick");
  release = true;
  for (auto& f : slow) EXPECT_EQ(f.get().body(), "slow");
}

TEST(ServerTest, ServerIsFreedOnceShutDownAndDestroyed) {
  // The handler holds the only other reference: it is dropped with the server's state, which a
  // handler left in the stopped loop used to keep alive (with its loop and sockets) for ever.
  for (int round = 0; round < 10; ++round) {
    auto alive = std::make_shared<int>(0);
    {
      ServerFixture srv([alive](Request&, Response& res) { res.Write("up"); });
      bhttp::request<bhttp::string_body> req(bhttp::verb::get, "/", 11);
      EXPECT_EQ(Send(srv.port(), req).body(), "up");
    }
    EXPECT_EQ(alive.use_count(), 1) << "round " << round;
  }
}

TEST(ServerTest, ListenOnBusyPortFails) {
  ServerFixture first([](Request&, Response&) {});
  ServerOptions opts;
  opts.addr = "127.0.0.1:" + std::to_string(first.port());
  Server second(opts, [](Request&, Response&) {}, std::make_shared<log::Logger>());
  EXPECT_THROW(second.Listen(), std::system_error);
}

}  // namespace
}  // namespace orv::http
