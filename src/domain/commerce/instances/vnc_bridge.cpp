// The console bridge: the browser's WebSocket on one side, the upstream console's on the other,
// whole messages copied both ways on the connection's I/O thread.
#include "domain/commerce/instances/vnc_bridge.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <memory>

#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/settings_readers.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/instances/vnc_stream.h"
#include "domain/commerce/instances/vnc_ticket.h"
#include "domain/commerce/upstream/client.h"
#include "http/takeover.h"

namespace orv::commerce {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::size_t kMessageLimit = 32768;
constexpr auto kDialLimit = std::chrono::seconds(8);
constexpr auto kCloseLimit = std::chrono::seconds(10);

// The sub-protocol "binary" when the browser offers it.
bool offersBinary(std::string_view header) {
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    if (TrimSpace(header.substr(0, comma)) == "binary") return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

// Both sides speak WebSocket over the same erased byte stream (instances/vnc_stream.h).
using Socket = websocket::stream<VNCByteStream>;

// The TLS settings of an upstream console: the system's roots plus the operator's CA file. Built
// on the worker that admits the connection, since it reads files; throws when they do not load.
std::shared_ptr<ssl::context> upstreamTLSContext() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_default_verify_paths();
  if (const std::string caFile = UpstreamCAFile(); !caFile.empty()) ctx->load_verify_file(caFile);
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
}

// One class for plain and TLS upstreams, and one function per step: every asynchronous call below
// is made from one place only, so each of Beast's composed operations is compiled once.
class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  // `tls` is null for a plain ws upstream.
  Bridge(http::ConnectionTakeover& taken, vncDialTarget target, std::int64_t instanceID, log::LoggerPtr logger,
         std::shared_ptr<ssl::context> tls, std::chrono::nanoseconds idleTimeout)
      : browser_(std::move(taken.stream)),
        request_(std::move(taken.request)),
        target_(std::move(target)),
        instanceID_(instanceID),
        logger_(std::move(logger)),
        tls_(std::move(tls)),
        upstream_(browser_.get_executor(), tls_.get()),
        resolver_(browser_.get_executor()),
        dialTimer_(browser_.get_executor()),
        idleTimer_(browser_.get_executor()),
        idleTimeout_(idleTimeout) {}

  // The server's shutdown closes the bridge on its own executor; the registration lives as long
  // as the bridge, so the shutdown waits for the close handshakes.
  void WatchShutdown(http::ConnectionTakeover& taken) {
    if (!taken.on_shutdown) return;
    std::weak_ptr<Bridge> weak = shared_from_this();
    shutdownRegistration_ = taken.on_shutdown([weak, ex = browser_.get_executor()] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->Stop();
      });
    });
  }

  void Start() {
    browser_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    browser_.read_message_max(kMessageLimit);
    const bool binary = offersBinary(std::string_view(request_[beast::http::field::sec_websocket_protocol]));
    browser_.set_option(websocket::stream_base::decorator([binary](websocket::response_type& res) {
      if (binary) res.set(beast::http::field::sec_websocket_protocol, "binary");
    }));
    browser_.async_accept(request_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->accepted_ = true;
      if (self->stopping_) return self->DialFailed("server shutting down", websocket::close_code::going_away, "");
      self->Dial();
    });
  }

 private:
  // Connect, TLS and the WebSocket handshake, all within kDialLimit.
  void Dial() {
    dialTimer_.expires_after(kDialLimit);
    dialTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->opened_) return;
      self->DialFailed("upstream handshake timed out");
    });
    resolver_.async_resolve(target_.host, target_.port,
                            [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type found) {
                              if (self->dialDone_) return;
                              if (ec) return self->DialFailed(ec.message());
                              self->upstream_.next_layer().tcp().async_connect(
                                  found, [self](beast::error_code ec, const tcp::endpoint&) {
                                    if (self->dialDone_) return;
                                    if (ec) return self->DialFailed(ec.message());
                                    self->SecureThenHandshake();
                                  });
                            });
  }

  void SecureThenHandshake() {
    VNCByteStream::TLSStream* tls = upstream_.next_layer().tls();
    if (!tls) return Handshake();
    boost::system::error_code notIP;
    asio::ip::make_address(target_.host, notIP);
    if (notIP && !SSL_set_tlsext_host_name(tls->native_handle(), target_.host.c_str())) {
      return DialFailed("cannot set TLS server name");
    }
    tls->set_verify_callback(ssl::host_name_verification(target_.host));
    tls->async_handshake(ssl::stream_base::client, [self = shared_from_this()](beast::error_code ec) {
      if (self->dialDone_) return;
      if (ec) return self->DialFailed(ec.message());
      self->Handshake();
    });
  }

  void Handshake() {
    upstream_.set_option(websocket::stream_base::timeout{kDialLimit, websocket::stream_base::none(), false});
    upstream_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, "binary");
    }));
    upstream_.async_handshake(target_.hostHeader, target_.target, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->DialFailed(ec.message());
      self->Open();
    });
  }

  void DialFailed(const std::string& error, websocket::close_code code = websocket::close_code::internal_error,
                  std::string_view reason = "upstream connect failed") {
    if (dialDone_) return;
    dialDone_ = true;
    dialTimer_.cancel();
    resolver_.cancel();
    beast::error_code ignored;
    upstream_.next_layer().tcp().socket().close(ignored);
    logger_->Warn("vnc upstream websocket connect failed", {{"instance_id", instanceID_}, {"error", error}});
    Close(browser_, websocket::close_reason(code, reason));
  }

  // The server is stopping: an open bridge closes both sides with "going away"; one still
  // dialling tells the browser the same; a browser whose handshake is still running is closed
  // once it completes.
  void Stop() {
    if (stopping_) return;
    stopping_ = true;
    if (opened_) return End(websocket::close_code::going_away);
    if (accepted_) DialFailed("server shutting down", websocket::close_code::going_away, "");
  }

  // No message either way for idleTimeout_: both sides get a close frame.
  void WatchIdle() {
    idleTimer_.expires_at(lastMessage_ + idleTimeout_);
    idleTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->ended_) return;
      if (std::chrono::steady_clock::now() < self->lastMessage_ + self->idleTimeout_) return self->WatchIdle();
      self->logger_->Info("vnc bridge idle", {{"instance_id", self->instanceID_}});
      self->End(websocket::close_code::normal);
    });
  }

  void Open() {
    if (dialDone_) return;  // the time limit came first
    dialDone_ = true;
    opened_ = true;
    dialTimer_.cancel();
    upstream_.set_option(websocket::stream_base::timeout{kCloseLimit, websocket::stream_base::none(), false});
    upstream_.read_message_max(kMessageLimit);
    logger_->Info("vnc bridge opened", {{"instance_id", instanceID_}});
    if (stopping_) return End(websocket::close_code::going_away);
    lastMessage_ = std::chrono::steady_clock::now();
    WatchIdle();
    Copy(browser_, upstream_, toUpstream_);
    Copy(upstream_, browser_, toBrowser_);
  }

  // One message at a time: the next read starts only when the write of the last one completed,
  // so a slow reader holds the sender back instead of filling memory.
  void Copy(Socket& src, Socket& dst, beast::flat_buffer& buffer) {
    src.async_read(buffer, [self = shared_from_this(), &src, &dst, &buffer](beast::error_code ec, std::size_t) {
      if (ec) return self->End();
      self->lastMessage_ = std::chrono::steady_clock::now();
      dst.text(src.got_text());
      dst.async_write(buffer.data(), [self, &src, &dst, &buffer](beast::error_code ec, std::size_t) {
        buffer.consume(buffer.size());
        if (ec) return self->End();
        self->Copy(src, dst, buffer);
      });
    });
  }

  // The first side to end closes both; the other copy's pending read then ends with the close.
  void End(websocket::close_code code = websocket::close_code::normal) {
    if (ended_) return;
    ended_ = true;
    idleTimer_.cancel();
    logger_->Info("vnc bridge closed", {{"instance_id", instanceID_}});
    Close(upstream_, code);
    Close(browser_, code);
  }

  // The close handshake on one side; the bridge lives until it is over.
  void Close(Socket& side, const websocket::close_reason& reason) {
    side.async_close(reason, [self = shared_from_this()](beast::error_code) {});
  }

  Socket browser_;
  beast::http::request<beast::http::string_body> request_;
  vncDialTarget target_;
  std::int64_t instanceID_;
  log::LoggerPtr logger_;
  std::shared_ptr<ssl::context> tls_;  // before upstream_, which uses it; null for plain ws
  Socket upstream_;
  tcp::resolver resolver_;
  asio::steady_timer dialTimer_;
  asio::steady_timer idleTimer_;
  std::chrono::nanoseconds idleTimeout_;
  std::chrono::steady_clock::time_point lastMessage_;
  beast::flat_buffer toUpstream_, toBrowser_;
  std::shared_ptr<void> shutdownRegistration_;
  bool dialDone_ = false, opened_ = false, ended_ = false, accepted_ = false, stopping_ = false;
};

void plainReply(http::Response& res, int status, std::string_view text) {
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.WriteHeader(status);
  res.Write(text);
}

}  // namespace

std::optional<std::string> urlOrigin(std::string_view url) {
  auto parsed = boost::urls::parse_uri(TrimSpace(url));
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  std::string origin = ToLowerASCII(parsed->scheme()) + "://" + ToLowerASCII(parsed->encoded_host_and_port());
  return origin;
}

bool vncOriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& allowedOrigins) {
  if (TrimSpace(origin).empty()) return true;
  auto parsed = boost::urls::parse_uri(TrimSpace(origin));
  if (!parsed) return false;
  if (ToLowerASCII(parsed->encoded_host_and_port()) == ToLowerASCII(TrimSpace(host))) return true;
  const std::optional<std::string> mine = urlOrigin(origin);
  if (!mine) return false;
  for (const std::string& allowed : allowedOrigins) {
    if (urlOrigin(allowed) == mine) return true;
  }
  return false;
}

std::optional<vncDialTarget> parseVNCDialTarget(std::string_view wsURL) {
  auto parsed = boost::urls::parse_uri(wsURL);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  const std::string scheme = ToLowerASCII(parsed->scheme());
  if (scheme != "ws" && scheme != "wss") return std::nullopt;
  vncDialTarget out;
  out.tls = scheme == "wss";
  out.host = parsed->host_address();
  if (out.host.empty()) return std::nullopt;
  out.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : (out.tls ? "443" : "80");
  out.hostHeader = parsed->encoded_host_and_port();
  out.target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) out.target += "?" + std::string(parsed->encoded_query());
  return out;
}

void VNCBridgeHandler::ServeHTTP(http::Request& req, http::Response& res) const {
  const std::string ticket(TrimSpace(req.PathParam("ticket")));
  if (ticket.empty()) return plainReply(res, 400, "missing ticket");
  if (!service || !service->redis) return plainReply(res, 503, "vnc ticket store unavailable");
  vncTicketData record;
  try {
    record = consumeVNCTicket(*service, ticket);
  } catch (const std::exception& e) {
    logger->Warn("consume vnc ticket failed", {{"error", e.what()}});
    return plainReply(res, 401, "invalid or expired ticket");
  }
  // From here on the ticket is used up, whatever follows.
  std::vector<std::string> allowed{frontendURL};
  if (service->db) allowed.push_back(userOpsSettingString(*service, "platform.frontend_url", ""));
  if (!vncOriginAllowed(req.headers.Get("Origin"), req.headers.Get("Host"), allowed)) {
    return plainReply(res, 403, "origin not allowed");
  }
  const std::optional<std::string> dialURL = vncDialURL(record.VNCURL);
  std::optional<vncDialTarget> target = dialURL ? parseVNCDialTarget(*dialURL) : std::nullopt;
  if (!target) target = vncDialTarget{};  // an address that cannot be dialled fails as a failed dial
  std::shared_ptr<ssl::context> tls;
  if (target->tls) {
    try {
      tls = upstreamTLSContext();
    } catch (const std::exception& e) {
      logger->Error("vnc upstream tls setup failed", {{"error", e.what()}});
      return plainReply(res, 502, "upstream tls setup failed");
    }
  }
  res.status = 101;
  res.takeover = [target = *target, instanceID = record.InstanceID, logger = logger, tls = std::move(tls),
                  idle = idleTimeout](http::ConnectionTakeover& taken) {
    auto bridge = std::make_shared<Bridge>(taken, target, instanceID, logger, tls, idle);
    bridge->WatchShutdown(taken);
    bridge->Start();
  };
}

}  // namespace orv::commerce
