#include "support/fakes/fake_console_ws.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <mutex>
#include <thread>

#include "support/fakes/test_cert.h"

namespace orv::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct ConnBase {
  virtual ~ConnBase() = default;
  virtual void Queue(std::string payload, bool binary, bool counted) = 0;
  virtual void Close() = 0;
};

struct FakeConsoleWS::Impl {
  bool tls = false;
  asio::io_context ioc;
  ssl::context ctx{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  mutable std::mutex mu;
  bool echo = true, stall = false;
  std::size_t handshakes = 0, sendsCompleted = 0, open = 0;
  std::vector<std::string> protocols;
  std::vector<Message> received;
  std::vector<int> closes;
  std::vector<std::weak_ptr<ConnBase>> conns;   // only the I/O thread touches it
  std::vector<std::shared_ptr<void>> stalled;   // sockets held without a reply

  void Accept();
};

namespace {

template <class Stream>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  // The fake owns the event loop that owns every connection's handlers, so a plain pointer to it
  // cannot dangle while a handler runs.
  Conn(FakeConsoleWS::Impl* fake, Stream ws) : fake_(fake), ws_(std::move(ws)) {}

  void Start() {
    if constexpr (std::is_same_v<Stream, websocket::stream<beast::ssl_stream<tcp::socket>>>) {
      ws_.next_layer().async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->Ended(-1);
        self->AcceptWebSocket();
      });
    } else {
      AcceptWebSocket();
    }
  }

  void AcceptWebSocket() {
    ws_.read_message_max(0);  // the fake reads anything
    ws_.set_option(websocket::stream_base::decorator([this](websocket::response_type& res) {
      if (!req_[beast::http::field::sec_websocket_protocol].empty()) {
        res.set(beast::http::field::sec_websocket_protocol, "binary");
      }
    }));
    beast::http::async_read(ws_.next_layer(), buffer_, req_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Ended(-1);
      self->ws_.async_accept(self->req_, [self](beast::error_code ec) { self->Accepted(ec); });
    });
  }

  void Close() override {
    ws_.async_close(websocket::close_code::normal, [self = this->shared_from_this()](beast::error_code) {});
  }

  void Queue(std::string payload, bool binary, bool counted) override {
    out_.push_back({std::move(payload), binary, counted});
    if (out_.size() == 1) WriteNext();
  }

 private:
  void Accepted(beast::error_code ec) {
    if (ec) return Ended(-1);
    {
      std::lock_guard lock(fake_->mu);
      ++fake_->handshakes;
      ++fake_->open;
      fake_->protocols.push_back(std::string(req_[beast::http::field::sec_websocket_protocol]));
    }
    fake_->conns.push_back(this->shared_from_this());
    Read();
  }

  void Read() {
    ws_.async_read(in_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        // A close frame that arrived counts even when the reply to it could not be written: a
        // client that failed the connection may leave before reading the server's answer.
        const bool closeReceived = self->ws_.reason().code != websocket::close_code::none;
        self->Ended(ec == websocket::error::closed || closeReceived ? self->ws_.reason().code : -1, true);
        return;
      }
      std::string payload = beast::buffers_to_string(self->in_.data());
      self->in_.consume(self->in_.size());
      bool echo;
      {
        std::lock_guard lock(self->fake_->mu);
        self->fake_->received.push_back({payload, !self->ws_.got_text()});
        echo = self->fake_->echo;
      }
      if (echo) self->Queue(std::move(payload), !self->ws_.got_text(), false);
      self->Read();
    });
  }

  void WriteNext() {
    ws_.binary(out_.front().binary);
    ws_.async_write(asio::buffer(out_.front().payload), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (self->out_.front().counted) {
        std::lock_guard lock(self->fake_->mu);
        ++self->fake_->sendsCompleted;
      }
      self->out_.pop_front();
      if (!self->out_.empty()) self->WriteNext();
    });
  }

  void Ended(int code, bool wasOpen = false) {
    std::lock_guard lock(fake_->mu);
    fake_->closes.push_back(code);
    if (wasOpen) --fake_->open;
  }

  struct Out {
    std::string payload;
    bool binary;
    bool counted;
  };
  FakeConsoleWS::Impl* fake_;
  Stream ws_;
  beast::http::request<beast::http::string_body> req_;
  beast::flat_buffer buffer_, in_;
  std::deque<Out> out_;
};

}  // namespace

void FakeConsoleWS::Impl::Accept() {
  acceptor.async_accept([self = this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    bool hold;
    {
      std::lock_guard lock(self->mu);
      hold = self->stall;
    }
    if (hold) {
      self->stalled.push_back(std::make_shared<tcp::socket>(std::move(socket)));
    } else if (self->tls) {
      using Stream = websocket::stream<beast::ssl_stream<tcp::socket>>;
      std::make_shared<Conn<Stream>>(self, Stream(std::move(socket), self->ctx))->Start();
    } else {
      using Stream = websocket::stream<tcp::socket>;
      std::make_shared<Conn<Stream>>(self, Stream(std::move(socket)))->Start();
    }
    self->Accept();
  });
}

FakeConsoleWS::FakeConsoleWS(bool tls) : impl_(std::make_shared<Impl>()) {
  impl_->tls = tls;
  if (tls) {
    impl_->ctx.use_certificate_chain_file(TestCertificate::Get().cert_file());
    impl_->ctx.use_private_key_file(TestCertificate::Get().key_file(), ssl::context::pem);
  }
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->Accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeConsoleWS::~FakeConsoleWS() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeConsoleWS::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeConsoleWS::url() const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + "/console?k=1";
}

void FakeConsoleWS::SetEcho(bool echo) {
  std::lock_guard lock(impl_->mu);
  impl_->echo = echo;
}

void FakeConsoleWS::StallHandshakes(bool stall) {
  std::lock_guard lock(impl_->mu);
  impl_->stall = stall;
}

void FakeConsoleWS::Send(std::string payload, bool binary) {
  asio::post(impl_->ioc, [impl = impl_.get(), payload = std::move(payload), binary] {
    for (auto& weak : impl->conns) {
      if (auto conn = weak.lock()) conn->Queue(payload, binary, true);
    }
  });
}

void FakeConsoleWS::CloseAll() {
  asio::post(impl_->ioc, [impl = impl_.get()] {
    for (auto& weak : impl->conns) {
      if (auto conn = weak.lock()) conn->Close();
    }
  });
}

std::size_t FakeConsoleWS::Handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

std::vector<std::string> FakeConsoleWS::Protocols() const {
  std::lock_guard lock(impl_->mu);
  return impl_->protocols;
}

std::vector<FakeConsoleWS::Message> FakeConsoleWS::Received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::size_t FakeConsoleWS::SendsCompleted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sendsCompleted;
}

std::vector<int> FakeConsoleWS::Closes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closes;
}

std::size_t FakeConsoleWS::Open() const {
  std::lock_guard lock(impl_->mu);
  return impl_->open;
}

bool FakeConsoleWS::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace orv::testsupport
