#include "http/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "config/listen_address.h"
#include "http/takeover.h"
#include "http/worker_pool.h"

namespace orv::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

constexpr size_t kHeaderLimit = 64 * 1024;
// Bytes of a refused upload read and dropped before the connection closes.
constexpr size_t kDrainLimit = 8 << 20;

// Beast body for a FileBody reply: the slice is read in chunks as the socket takes them, so a
// reply never holds more than one chunk of the file in memory.
struct FileSliceBody {
  using value_type = std::shared_ptr<const FileBody>;

  static std::uint64_t size(const value_type& body) { return body ? body->length() : 0; }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const bhttp::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (!body_ || done_ >= body_->length()) return boost::none;
      size_t n = 0;
      try {
        n = body_->ReadAt(done_, chunk_.data(), chunk_.size());
      } catch (const std::system_error& e) {
        ec = beast::error_code(e.code().value(), boost::system::generic_category());
        return boost::none;
      }
      done_ += n;
      return std::make_pair(const_buffers_type(chunk_.data(), n), done_ < body_->length());
    }

   private:
    const value_type& body_;
    std::uint64_t done_ = 0;
    std::array<char, 64 * 1024> chunk_{};
  };
};

tcp::endpoint ResolveListen(asio::io_context& ioc, const std::string& addr) {
  auto parsed = config::SplitListenAddress(addr);
  if (!parsed) throw std::system_error(EINVAL, std::generic_category(), "listen tcp " + addr + ": not host:port");
  if (parsed->host.empty()) return tcp::endpoint(tcp::v6(), parsed->port);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(parsed->host, ec);
  if (!ec) return tcp::endpoint(ip, parsed->port);
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(parsed->host, std::to_string(parsed->port), ec);
  if (ec || results.empty()) {
    throw std::system_error(EINVAL, std::generic_category(), "listen tcp " + addr + ": cannot resolve " + parsed->host);
  }
  return *results.begin();
}

// A temporary file that holds one request body; unlinked when reset or destroyed.
class BodyFile {
 public:
  BodyFile() = default;
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  ~BodyFile() { Remove(); }

  // Creates the file (0600) in the system's temporary directory; -1 when that fails.
  int Create() {
    Remove();
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    std::string tmpl = (ec ? std::string("/tmp") : dir.string()) + "/orv-body-XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd >= 0) path_ = tmpl;
    return fd;
  }
  void Remove() {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string EndpointText(const tcp::endpoint& ep) {
  auto ip = ep.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v6()) return "[" + ip.to_string() + "]:" + std::to_string(ep.port());
  return ip.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

class Session;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  ServerOptions opts;
  Handler handler;
  log::LoggerPtr logger;
  // One event loop per I/O thread: a connection lives on one loop and its completions never
  // wake, or wait for, another thread. loops[0] holds the acceptor and is run by Serve's caller;
  // the others are made when serving starts.
  struct Loop {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  };
  std::vector<std::unique_ptr<Loop>> loops = MakeLoops(1);
  size_t next_loop = 0;  // round robin of accepted connections; only the acceptor's loop touches it
  tcp::acceptor acceptor{loops[0]->ioc};
  std::unique_ptr<WorkerPool> workers;
  std::atomic<bool> stopping{false};
  std::vector<std::thread> io_threads;

  static std::vector<std::unique_ptr<Loop>> MakeLoops(size_t n) {
    std::vector<std::unique_ptr<Loop>> v;
    for (size_t i = 0; i < n; ++i) v.push_back(std::make_unique<Loop>());
    return v;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<std::shared_ptr<Session>> sessions;  // guarded by mu
  // How to close each taken-over connection (console bridges) at shutdown; guarded by mu.
  std::map<uint64_t, std::function<void()>> taken;
  uint64_t next_taken = 0;
  bool stopped_work = false;  // on_stop has run; guarded by mu

  // See ConnectionTakeover::on_shutdown.
  std::shared_ptr<void> RegisterTaken(std::function<void()> close) {
    uint64_t id = 0;
    bool late = false;
    {
      std::lock_guard lock(mu);
      id = next_taken++;
      taken.emplace(id, close);
      late = stopping;
    }
    if (late) close();
    std::weak_ptr<Impl> weak = weak_from_this();
    return std::shared_ptr<void>(nullptr, [weak, id](void*) {
      if (auto impl = weak.lock()) {
        std::lock_guard lock(impl->mu);
        impl->taken.erase(id);
        impl->cv.notify_all();
      }
    });
  }
  void StopWork() {
    {
      std::lock_guard lock(mu);
      if (stopped_work) return;
      stopped_work = true;
    }
    if (opts.on_stop) opts.on_stop();
  }

  void Accept();
  void Remove(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
    cv.notify_all();
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Server::Impl> server)
      : stream_(std::move(socket)), server_(std::move(server)) {
    boost::system::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    remote_ = ec ? std::string() : EndpointText(ep);
  }

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->WaitForRequest(true); });
  }

  // Called at shutdown: idle connections close now, busy ones after their reply.
  void CloseIfIdle() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->Close();
    });
  }

 private:
  void WaitForRequest(bool first) {
    if (server_->stopping) return Close();
    idle_ = true;
    if (buffer_.size() > 0) return ReadHeader();
    // Keep-alive wait for the first byte of the next request, then the header limit.
    stream_.expires_after(first ? server_->opts.read_header_timeout : server_->opts.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) return self->Close();
      self->buffer_.commit(n);
      self->ReadHeader();
    });
  }

  void ReadHeader() {
    idle_ = false;
    file_parser_.reset();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    read_started_ = std::chrono::steady_clock::now();
    stream_.expires_after(server_->opts.read_header_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->OnHeader(ec);
    });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) {
      if (ec == bhttp::error::end_of_stream || ec == asio::error::operation_aborted || ec == beast::error::timeout ||
          ec == asio::error::eof || ec == asio::error::connection_reset) {
        return Close();
      }
      return SendPlainError(400);
    }
    auto& msg = parser_->get();
    req_ = Request{};
    req_.method = std::string(msg.method_string());
    req_.target = std::string(msg.target());
    if (!ParseTarget(req_)) return SendPlainError(400);
    for (const auto& f : msg) req_.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req_.remote_addr = remote_;

    BodyPolicy policy;
    if (server_->opts.body_limit_for) policy = server_->opts.body_limit_for(req_);
    limit_ = policy.limit != 0 ? policy.limit : server_->opts.body_limit;
    to_file_ = policy.to_file;
    if (auto len = parser_->content_length(); len && *len > limit_) return SendTooLarge();
    if (policy.admit) return Admit(std::move(policy.admit));
    StartBody();
  }

  // The admission check may block (database, Redis), so it runs on a worker against a copy of the
  // request; the stream waits without a timer meanwhile, and that time does not count against
  // the read limit.
  void Admit(Handler admit) {
    stream_.expires_never();
    auto asked = std::chrono::steady_clock::now();
    bool queued = server_->workers->TryPost([self = shared_from_this(), admit = std::move(admit), asked] {
      auto res = std::make_shared<Response>();
      try {
        Request probe = self->req_;
        admit(probe, *res);
      } catch (const std::exception& e) {
        self->server_->logger->Error("panic recovered", {{"path", self->req_.path}, {"panic", e.what()}});
        *res = Response{};
        res->status = 500;
      } catch (...) {
        *res = Response{};
        res->status = 500;
      }
      asio::post(self->stream_.get_executor(), [self, res, asked] {
        self->read_started_ += std::chrono::steady_clock::now() - asked;
        if (res->Written()) return self->SendRefusal(*res);
        self->StartBody();
      });
    });
    if (!queued) {
      Response busy = BusyReply();
      SendRefusal(busy);
    }
  }

  // Every worker is busy and the queue is full: the request is shed at once.
  static Response BusyReply() {
    Response r;
    r.status = 503;
    r.headers.Set("Content-Type", "application/json; charset=utf-8");
    r.headers.Set("Retry-After", "1");
    r.body = "{\"detail\":\"" + std::string(kServerBusyDetail) + "\"}\n";
    return r;
  }

  void StartBody() {
    if (to_file_) {
      int fd = body_file_.Create();
      if (fd < 0) {
        server_->logger->Error("request body file", {{"path", req_.path}, {"error", std::strerror(errno)}});
        return SendPlainError(500);
      }
      beast::file file;
      beast::error_code ec;
      file.native_handle(fd);
      file_parser_.emplace(std::move(*parser_));
      parser_.reset();
      file_parser_->body_limit(limit_);
      file_parser_->get().body().reset(std::move(file), ec);
      if (ec) return SendPlainError(500);
    } else {
      parser_->body_limit(limit_);
    }
    auto deadline = server_->opts.read_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - read_started_);
    stream_.expires_after(std::max(deadline, std::chrono::milliseconds(1)));
    bool done = file_parser_ ? file_parser_->is_done() : parser_->is_done();
    const auto& head = file_parser_ ? file_parser_->get().base() : parser_->get().base();
    if (!done && beast::iequals(head[bhttp::field::expect], "100-continue")) {
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, head.version());
      return bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, size_t) {
        if (ec) return self->Close();
        self->ReadBody();
      });
    }
    ReadBody();
  }

  void ReadBody() {
    auto next = [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == bhttp::error::body_limit) return self->SendTooLarge();
      if (ec) return self->Close();
      self->Dispatch();
    };
    if (file_parser_) return bhttp::async_read(stream_, buffer_, *file_parser_, std::move(next));
    bhttp::async_read(stream_, buffer_, *parser_, std::move(next));
  }

  void Dispatch() {
    if (file_parser_) {
      auto msg = file_parser_->release();
      file_parser_.reset();
      keep_alive_ = msg.keep_alive();
      version_ = msg.version();
      beast::error_code ec;
      msg.body().file().close(ec);
      if (ec) return SendPlainError(500);
      req_.body_file = body_file_.path();
    } else {
      auto msg = parser_->release();
      keep_alive_ = msg.keep_alive();
      version_ = msg.version();
      req_.body = std::move(msg.body());
    }
    if (server_->opts.answers_inline && server_->opts.answers_inline(req_)) {
      Response res;
      Handle(res);
      return WriteResponse(res);
    }
    stream_.expires_never();
    bool queued = server_->workers->TryPost([self = shared_from_this()] {
      auto res = std::make_shared<Response>();
      self->Handle(*res);
      self->ReplyFromWorker(std::move(res));
    });
    if (!queued) {
      Response busy = BusyReply();
      WriteResponse(busy);
    }
  }

  // Runs on the worker that made the reply. While a request is being handled nothing else uses
  // the socket (no read, write or timer is pending on it), so the worker may send the reply
  // itself: most replies fit the socket's send buffer and leave in one non-blocking sendmsg,
  // without waiting for the connection's loop to wake. The loop is then only told to wait for
  // the next request. What the socket does not take at once, replies that stream a file and
  // replies that take the connection over go to the loop as before.
  void ReplyFromWorker(std::shared_ptr<Response> res) {
    if (res->file || res->takeover) {
      asio::post(stream_.get_executor(), [self = shared_from_this(), res] { self->WriteResponse(*res); });
      return;
    }
    auto out = StringReply(*res);
    auto sr = std::make_shared<bhttp::serializer<false, bhttp::string_body>>(*out);
    beast::error_code ec = SendWithoutWaiting(*sr);
    asio::post(stream_.get_executor(), [self = shared_from_this(), out, sr, ec] {
      if (ec) return self->Close();
      if (!sr->is_done()) return self->SendRest(out, sr);
      self->AfterReply(out->keep_alive());
    });
  }

  // Hands the serializer's buffers to the socket until it is done or the socket is full.
  beast::error_code SendWithoutWaiting(bhttp::serializer<false, bhttp::string_body>& sr) {
    const int fd = stream_.socket().native_handle();
    beast::error_code ec;
    while (!sr.is_done()) {
      std::array<iovec, 8> iov{};
      size_t count = 0;
      sr.next(ec, [&](beast::error_code&, const auto& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers) && count < iov.size(); ++it) {
          const asio::const_buffer b = *it;
          if (b.size() == 0) continue;
          iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
        }
      });
      if (ec) return ec;
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = count;
      const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        return beast::error_code(errno, boost::system::system_category());
      }
      sr.consume(static_cast<size_t>(n));
    }
    return {};
  }

  void SendRest(std::shared_ptr<bhttp::response<bhttp::string_body>> out,
                std::shared_ptr<bhttp::serializer<false, bhttp::string_body>> sr) {
    stream_.expires_after(server_->opts.write_timeout);
    bhttp::async_write(stream_, *sr, [self = shared_from_this(), out, sr](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->AfterReply(out->keep_alive());
    });
  }

  void AfterReply(bool keep) {
    body_file_.Remove();
    if (!keep) return Close();
    WaitForRequest(false);
  }

  void Handle(Response& res) {
    try {
      server_->handler(req_, res);
    } catch (const std::exception& e) {
      // The router's recovery middleware normally answers first; this is the last line.
      server_->logger->Error("panic recovered", {{"path", req_.path}, {"panic", e.what()}});
      res = Response{};
      res.status = 500;
    } catch (...) {
      res = Response{};
      res.status = 500;
    }
  }

  template <class Body>
  std::shared_ptr<bhttp::response<Body>> ReplyHead(const Response& r) {
    auto out = std::make_shared<bhttp::response<Body>>();
    out->version(version_);
    out->result(static_cast<unsigned>(r.status == 0 ? 200 : r.status));
    for (const auto& [k, v] : r.headers.All()) out->insert(k, v);
    out->keep_alive(keep_alive_ && !server_->stopping);
    return out;
  }

  void WriteResponse(Response& r) {
    if (r.takeover) return TakeOver(r);
    bool head = req_.method == "HEAD";
    if (r.file && !head) {
      auto out = ReplyHead<FileSliceBody>(r);
      out->body() = std::move(r.file);
      out->prepare_payload();
      return Send(out);
    }
    Send(StringReply(r));
  }

  // The reply as a Beast message with a text body (a HEAD reply keeps the length, not the body).
  std::shared_ptr<bhttp::response<bhttp::string_body>> StringReply(Response& r) {
    bool head = req_.method == "HEAD";
    auto out = ReplyHead<bhttp::string_body>(r);
    uint64_t length = r.file ? r.file->length() : r.body.size();
    out->body() = head ? std::string() : std::move(r.body);
    out->prepare_payload();
    if (head) out->content_length(length);
    return out;
  }

  // The handler keeps the connection: it gets the stream (timers off) and the request as parsed,
  // and this session forgets the connection without closing it.
  void TakeOver(Response& r) {
    TakeoverFn takeover = std::move(r.takeover);
    bhttp::request<bhttp::string_body> head;
    head.version(version_);
    head.method_string(req_.method);
    head.target(req_.target);
    for (const auto& [k, v] : req_.headers.All()) head.insert(k, v);
    head.body() = req_.body;
    stream_.expires_never();
    body_file_.Remove();
    closed_ = true;
    ConnectionTakeover handed{std::move(stream_), std::move(buffer_), std::move(head),
                              [impl = server_](std::function<void()> close) {
                                return impl->RegisterTaken(std::move(close));
                              }};
    server_->Remove(shared_from_this());
    try {
      takeover(handed);
    } catch (const std::exception& e) {
      server_->logger->Error("connection takeover failed", {{"path", req_.path}, {"error", e.what()}});
    }
  }

  template <class Message>
  void Send(std::shared_ptr<Message> out) {
    stream_.expires_after(server_->opts.write_timeout);
    bool keep = out->keep_alive();
    bhttp::async_write(stream_, *out, [self = shared_from_this(), out, keep](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->AfterReply(keep);
    });
  }

  void SendPlainError(int status) {
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(status), 11);
    out->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    out->body() = std::string(StatusText(status));
    out->keep_alive(false);
    out->prepare_payload();
    Send(out);
  }

  void SendTooLarge() {
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>(bhttp::status::payload_too_large, 11);
    out->set(bhttp::field::content_type, "application/json; charset=utf-8");
    out->body() = "{\"detail\":\"Request Entity Too Large\"}\n";
    SendAndDrain(out);
  }

  // An admission check answered: its reply goes out and the body is never read.
  void SendRefusal(Response& r) {
    auto out = std::make_shared<bhttp::response<bhttp::string_body>>();
    out->version(parser_ ? parser_->get().version() : 11);
    out->result(static_cast<unsigned>(r.status));
    for (const auto& [k, v] : r.headers.All()) out->insert(k, v);
    out->body() = std::move(r.body);
    SendAndDrain(out);
  }

  // The body is never read into memory: after the reply the rest of the upload is read and
  // dropped for a bounded while, so that the client sees the reply instead of a reset.
  void SendAndDrain(std::shared_ptr<bhttp::response<bhttp::string_body>> out) {
    body_file_.Remove();
    file_parser_.reset();
    out->keep_alive(false);
    out->prepare_payload();
    stream_.expires_after(server_->opts.write_timeout);
    bhttp::async_write(stream_, *out, [self = shared_from_this(), out](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      self->stream_.expires_after(std::chrono::seconds(2));
      self->Drain(kDrainLimit);
    });
  }

  void Drain(size_t budget) {
    auto sink = std::make_shared<std::array<char, 16 * 1024>>();
    stream_.async_read_some(asio::buffer(*sink), [self = shared_from_this(), sink, budget](beast::error_code ec, size_t n) {
      if (ec || n >= budget) return self->Close();
      self->Drain(budget - n);
    });
  }

  void Close() {
    body_file_.Remove();
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    server_->Remove(shared_from_this());
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Server::Impl> server_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::request_parser<bhttp::file_body>> file_parser_;  // file-backed bodies
  BodyFile body_file_;
  uint64_t limit_ = 0;
  bool to_file_ = false;
  Request req_;
  bool keep_alive_ = true;
  unsigned version_ = 11;
  bool idle_ = false;
  bool closed_ = false;
  std::chrono::steady_clock::time_point read_started_;
};

void Server::Impl::Accept() {
  auto& loop = loops[next_loop++ % loops.size()]->ioc;
  acceptor.async_accept(loop, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (self->stopping || ec == asio::error::operation_aborted) return;
      return self->Accept();
    }
    if (self->stopping) return;
    auto session = std::make_shared<Session>(std::move(socket), self);
    {
      std::lock_guard lock(self->mu);
      self->sessions.insert(session);
    }
    session->Start();
    self->Accept();
  });
}

Server::Server(ServerOptions options, Handler handler, log::LoggerPtr logger) : impl_(std::make_shared<Impl>()) {
  impl_->opts = std::move(options);
  impl_->handler = std::move(handler);
  impl_->logger = std::move(logger);
}

Server::~Server() {
  if (!impl_->io_threads.empty() || impl_->workers) Shutdown(std::chrono::seconds(1));
  // Handlers left queued in a stopped loop (the acceptor close, an aborted accept) hold the
  // Impl that owns the loop, so neither would ever be freed; run them out now.
  for (auto& loop : impl_->loops) {
    if (loop->ioc.stopped()) {
      loop->ioc.restart();
      loop->ioc.poll();
    }
  }
}

void Server::Listen() {
  auto ep = ResolveListen(impl_->loops[0]->ioc, impl_->opts.addr);
  auto& acc = impl_->acceptor;
  boost::system::error_code ec;
  const char* op = "socket";
  acc.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6() && ep.address().is_unspecified()) {
    boost::system::error_code ignored;
    acc.set_option(asio::ip::v6_only(false), ignored);
  }
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) op = "bind", acc.bind(ep, ec);
  if (!ec) op = "listen", acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // The failure's own code: closing the acceptor must not overwrite it with "Success". what()
    // reads "listen tcp <addr>: bind: Address already in use".
    const int code = ec.value();
    boost::system::error_code ignored;
    acc.close(ignored);
    throw std::system_error(code, std::system_category(), "listen tcp " + impl_->opts.addr + ": " + op);
  }
}

uint16_t Server::Port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::Serve() {
  size_t n = impl_->opts.io_threads ? impl_->opts.io_threads : std::max(1u, std::thread::hardware_concurrency());
  {
    // Under the lock a Shutdown racing the start either comes first (nothing is started) or
    // finds every thread it has to join.
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->workers = std::make_unique<WorkerPool>(impl_->opts.workers, impl_->opts.queue_limit);
    for (size_t i = 1; i < n; ++i) impl_->loops.push_back(std::make_unique<Impl::Loop>());
    impl_->Accept();
    for (size_t i = 1; i < n; ++i) impl_->io_threads.emplace_back([this, i] { impl_->loops[i]->ioc.run(); });
  }
  impl_->loops[0]->ioc.run();
}

bool Server::Shutdown(std::chrono::nanoseconds timeout) {
  auto& s = *impl_;
  bool first = false;
  {
    std::lock_guard lock(s.mu);
    first = !s.stopping;
    s.stopping = true;
  }
  if (first && s.opts.on_stopping) {
    s.opts.on_stopping(std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }
  asio::post(s.loops[0]->ioc, [impl = impl_] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
  std::vector<std::shared_ptr<Session>> current;
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lock(s.mu);
    current.assign(s.sessions.begin(), s.sessions.end());
    for (const auto& [id, close] : s.taken) closers.push_back(close);
  }
  for (auto& session : current) session->CloseIfIdle();
  for (auto& close : closers) close();
  bool finished;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait_for(lock, timeout, [&] { return s.sessions.empty() && s.taken.empty(); });
    // A taken-over connection still closing at the deadline ends with its loop below.
    finished = s.sessions.empty();
  }
  // Whatever still runs past the wait (a plugin call whose own deadline is far off) is ended now,
  // not left to outlive the server.
  s.StopWork();
  if (!finished) return false;
  for (auto& loop : s.loops) {
    loop->work.reset();
    loop->ioc.stop();
  }
  std::vector<std::thread> threads;
  WorkerPool* workers;
  {
    std::lock_guard lock(s.mu);
    threads.swap(s.io_threads);
    workers = s.workers.get();
  }
  for (auto& t : threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    // A Shutdown from one of the server's own threads leaves that thread to end by itself.
    if (t.joinable()) t.detach();
  }
  if (workers) workers->Stop();
  return true;
}

}  // namespace orv::http
