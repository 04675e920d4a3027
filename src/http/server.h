#pragma once
// HTTP/1.1 server: Beast async I/O on a few threads, handlers on a bounded pool of worker
// threads (database, Redis and plugin calls block a worker, never an I/O thread).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/message.h"
#include "log/logger.h"

namespace orv::http {

// How a route wants its request body read, decided once the header has arrived.
struct BodyPolicy {
  uint64_t limit = 0;    // largest accepted body; 0 keeps ServerOptions::body_limit
  bool to_file = false;  // stream the body into a temporary file (Request::body_file) instead of memory
  // Runs on a worker before any of the body is read. When it writes a response, that response is
  // sent, the body is never read and the connection closes (a refused upload costs no disk).
  Handler admit;

  BodyPolicy() = default;
  // A bare limit keeps the body in memory.
  BodyPolicy(uint64_t limit_bytes, bool file = false, Handler admit_fn = nullptr)
      : limit(limit_bytes), to_file(file), admit(std::move(admit_fn)) {}
};

struct ServerOptions {
  std::string addr = ":8080";  // host:port; an empty host listens on every interface
  std::chrono::milliseconds read_header_timeout{5000};
  std::chrono::milliseconds read_timeout{15000};
  std::chrono::milliseconds write_timeout{30000};
  std::chrono::milliseconds idle_timeout{60000};
  size_t io_threads = 0;       // 0: one per core
  size_t workers = 64;         // handler threads
  // Requests that may wait for a free handler thread; past it a request is answered 503 at
  // once with the JSON envelope (0: no bound).
  size_t queue_limit = 4096;
  uint64_t body_limit = 1 << 20;
  // Routes that take uploads raise their own limit (and may ask for a file-backed body); called
  // with the request whose header was read. A default BodyPolicy (limit 0) keeps `body_limit`.
  std::function<BodyPolicy(const Request&)> body_limit_for;
  // Requests whose reply never blocks (see Router::AnswersInline) are answered on the I/O thread
  // that read them, without the hand-off to a worker and back.
  std::function<bool(const Request&)> answers_inline;
  // Runs once at the end of Shutdown, met or missed: ends work that would outlive the requests
  // on its own (the plugin processes of calls still running).
  std::function<void()> on_stop;
  // Runs at the start of Shutdown with its deadline, before the wait for running requests: tells
  // the work behind them to wind down (start nothing new, answer by the deadline).
  std::function<void(std::chrono::steady_clock::time_point deadline)> on_stopping;
};

// The detail of the 503 that sheds a request the server has no room for.
inline constexpr std::string_view kServerBusyDetail = "服务繁忙，请稍后重试";

class Server {
 public:
  Server(ServerOptions options, Handler handler, log::LoggerPtr logger);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listen address; throws std::system_error when it cannot (address in use...).
  void Listen();
  // Port actually bound (for ":0").
  uint16_t Port() const;
  // Serves until Shutdown; blocks the calling thread.
  void Serve();
  // Stops accepting, closes idle connections, asks taken-over connections (console bridges) to
  // close, and waits for running requests and those connections to end. Then runs on_stop.
  // Returns false when requests were still running at the deadline.
  bool Shutdown(std::chrono::nanoseconds timeout);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orv::http
