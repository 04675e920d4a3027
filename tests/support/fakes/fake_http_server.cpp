#include "support/fakes/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "support/fakes/test_cert.h"
#include "support/loopback_listener.h"

namespace orv::testsupport {

namespace http = boost::beast::http;
namespace asio = boost::asio;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string FakeHttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::string PercentDecode(std::string_view s, bool form) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
      i += 2;
    } else if (form && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view s, bool form) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!s.empty()) {
    auto amp = s.find('&');
    std::string_view part = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    out.emplace_back(PercentDecode(part.substr(0, eq), form),
                     eq == std::string_view::npos ? std::string() : PercentDecode(part.substr(eq + 1), form));
  }
  return out;
}

FakeHttpServer::FakeHttpServer(Handler handler, bool tls) : handler_(std::move(handler)), tls_(tls) {
  const LoopbackListener listener = ListenOnLoopback("fake http", 64);
  listen_fd_ = listener.fd;
  port_ = listener.port;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() { Stop(); }

void FakeHttpServer::Stop() {
  if (stopping_.exchange(true)) return;
  wake_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  wake_.notify_all();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  ::close(listen_fd_);
}

std::vector<FakeHttpRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeHttpServer::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mu_);
      // A client that polls opens thousands of connections; their threads are let go as they end.
      for (const std::thread::id id : finished_) {
        auto it = std::find_if(workers_.begin(), workers_.end(), [id](const std::thread& t) { return t.get_id() == id; });
        if (it == workers_.end()) continue;
        ended.push_back(std::move(*it));
        workers_.erase(it);
      }
      finished_.clear();
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
    for (std::thread& t : ended) t.join();
  }
}

void FakeHttpServer::Serve(int fd) {
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.assign(asio::ip::tcp::v4(), fd, ec);
  if (!ec) {
    if (tls_) {
      asio::ssl::context ctx(TestCertificate::Get().NewServerContext());
      asio::ssl::stream<asio::ip::tcp::socket&> stream(sock, ctx);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) ServeStream(stream);
    } else {
      ServeStream(sock);
    }
  }
  sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  {
    std::lock_guard lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  }
  sock.close(ec);  // closes fd
  std::lock_guard lock(mu_);
  finished_.push_back(std::this_thread::get_id());
}

template <class Stream>
void FakeHttpServer::ServeStream(Stream& sock) {
  boost::system::error_code ec;
  boost::beast::flat_buffer buffer;
  while (!ec && !stopping_) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(16u << 20);
    // Long query strings (a 10 kB search text) reach the handler instead of a dropped connection.
    parser.header_limit(1u << 20);
    http::read(sock, buffer, parser, ec);
    if (ec) break;
    http::request<http::string_body> req = parser.release();

    FakeHttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = req.body();
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }

    FakeHttpResponse out = handler_(r);
    if (out.delay.count() > 0) {
      std::unique_lock lock(mu_);
      wake_.wait_for(lock, out.delay, [this] { return stopping_.load(); });
    }
    if (out.close_without_reply || stopping_) break;
    if (out.cut_mid_body) {
      std::string head = "HTTP/1.1 " + std::to_string(out.status) + " OK\r\nContent-Type: application/json\r\n" +
                         "Content-Length: " + std::to_string(out.body.size()) + "\r\n\r\n";
      head += out.body.substr(0, out.body.size() / 2);
      boost::asio::write(sock, boost::asio::buffer(head), ec);
      break;
    }

    http::response<http::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(out.status));
    for (const auto& [k, v] : out.headers) res.set(k, v);
    if (res.find(http::field::content_type) == res.end()) res.set(http::field::content_type, "application/json");
    res.body() = out.body;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(sock, res, ec);
    if (!req.keep_alive()) break;
  }
}

}  // namespace orv::testsupport
