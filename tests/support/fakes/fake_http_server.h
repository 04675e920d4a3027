#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for the fakes of outside
// services. Each connection runs in a thread of its own; the handler may be called from several
// threads at once.
//
//   FakeHttpServer server([](const FakeHttpRequest& r) { return FakeHttpResponse{200, {}, "{}"}; });
//   client.Do({.url = server.base_url() + "/validate"});

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orv::testsupport {

struct FakeHttpRequest {
  std::string method;
  std::string target;  // path and query as received
  std::string path;
  std::string query;   // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value by case-insensitive name; "" when absent.
  std::string Header(std::string_view name) const;
};

struct FakeHttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::chrono::milliseconds delay{0};  // wait this long before answering (cut short by Stop)
  bool close_without_reply = false;    // drop the connection instead of answering
  bool cut_mid_body = false;           // announce the whole body, send half of it, then close
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeHttpResponse(const FakeHttpRequest&)>;

  explicit FakeHttpServer(Handler handler) : FakeHttpServer(std::move(handler), false) {}
  // With `tls`, connections are served over TLS with TestCertificate (clients trust it through
  // its file as their CA file) and base_url() is https.
  FakeHttpServer(Handler handler, bool tls);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }
  // Every request received so far, in arrival order.
  std::vector<FakeHttpRequest> requests() const;

  // Stops accepting, wakes delayed answers and closes open connections; idempotent.
  void Stop();

 private:
  struct Impl;
  void AcceptLoop();
  void Serve(int fd);

  template <class Stream>
  void ServeStream(Stream& stream);

  Handler handler_;
  bool tls_ = false;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::vector<FakeHttpRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> finished_;  // workers whose connection ended, joined at the next accept
  std::thread acceptor_;
};

// Percent-decoding ("+" as a space when `form`).
std::string PercentDecode(std::string_view s, bool form);
// "a=1&b=2" into pairs, decoded.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view s, bool form);

}  // namespace orv::testsupport
