#pragma once
// The byte stream under both WebSockets of the console bridge (instances/vnc_bridge.cpp): the
// browser's TCP connection, or the upstream console's TCP or TLS connection. One type for all of
// them means one websocket::stream type, so Beast's composed operations (accept, handshake, read,
// write, close) are compiled once instead of once per transport. Reads, writes and the teardown
// go through type-erased completion handlers to the stream underneath. Included by the bridge only.

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <variant>

namespace orv::commerce {

class VNCByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using TLSStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using IOHandler = boost::asio::any_completion_handler<void(boost::beast::error_code, std::size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(boost::beast::error_code)>;

  // Up to kMaxBuffers non-empty buffers of a sequence, held by value. A write or read of the
  // first buffers of a longer sequence is a short write or read, which every caller of
  // async_write_some / async_read_some handles.
  template <class Buffer>
  struct Buffers {
    static constexpr std::size_t kMaxBuffers = 16;
    using value_type = Buffer;
    using const_iterator = const Buffer*;
    std::array<Buffer, kMaxBuffers> items;
    std::size_t count = 0;

    template <class Sequence>
    explicit Buffers(const Sequence& sequence) {
      const auto end = boost::asio::buffer_sequence_end(sequence);
      for (auto it = boost::asio::buffer_sequence_begin(sequence); it != end && count < kMaxBuffers; ++it) {
        Buffer buffer(*it);
        if (buffer.size() > 0) items[count++] = buffer;
      }
    }
    const Buffer* begin() const { return items.data(); }
    const Buffer* end() const { return items.data() + count; }
  };
  using MutableBuffers = Buffers<boost::asio::mutable_buffer>;
  using ConstBuffers = Buffers<boost::asio::const_buffer>;

  // The browser's connection, as the server hands it over.
  explicit VNCByteStream(boost::beast::tcp_stream tcp)
      : ex_(tcp.get_executor()), stream_(std::in_place_type<boost::beast::tcp_stream>, std::move(tcp)) {}
  // An upstream connection, not connected yet: TLS with `tls`, plain TCP without.
  VNCByteStream(const executor_type& ex, boost::asio::ssl::context* tls) : ex_(ex), stream_(plainOrTLS(ex, tls)) {}

  executor_type get_executor() const noexcept { return ex_; }

  // The TCP connection at the bottom: connect and close go here.
  boost::beast::tcp_stream& tcp() {
    if (TLSStream* s = tls()) return s->next_layer();
    return std::get<boost::beast::tcp_stream>(stream_);
  }
  // The TLS layer; null on a plain connection.
  TLSStream* tls() { return std::get_if<TLSStream>(&stream_); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](IOHandler handler, const MutableBuffers& buffers) { readSome(buffers, std::move(handler)); }, token,
        MutableBuffers(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](IOHandler handler, const ConstBuffers& buffers) { writeSome(buffers, std::move(handler)); }, token,
        ConstBuffers(buffers));
  }

  // How the WebSocket stream ends the connection after the close handshake or a failure: the
  // stream underneath's own teardown (TLS shutdown, then the TCP one).
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, VNCByteStream& stream, Handler&& handler) {
    stream.teardown(role, DoneHandler(std::forward<Handler>(handler)));
  }
  // How the WebSocket stream drops the connection on a timeout.
  friend void beast_close_socket(VNCByteStream& stream) {
    boost::beast::error_code ignored;
    stream.tcp().socket().close(ignored);
  }

 private:
  static std::variant<boost::beast::tcp_stream, TLSStream> plainOrTLS(const executor_type& ex,
                                                                      boost::asio::ssl::context* tls) {
    if (tls) return std::variant<boost::beast::tcp_stream, TLSStream>(std::in_place_type<TLSStream>, ex, *tls);
    return std::variant<boost::beast::tcp_stream, TLSStream>(std::in_place_type<boost::beast::tcp_stream>, ex);
  }

  // The erased handlers run on the connection's executor, as the callers' handlers did (an
  // erased handler's own executor cannot be asked for a non-blocking post).
  template <class Handler>
  auto onStream(Handler handler) {
    return boost::asio::bind_executor(ex_, std::move(handler));
  }
  void readSome(const MutableBuffers& buffers, IOHandler handler) {
    if (TLSStream* s = tls()) return s->async_read_some(buffers, onStream(std::move(handler)));
    std::get<boost::beast::tcp_stream>(stream_).async_read_some(buffers, onStream(std::move(handler)));
  }
  void writeSome(const ConstBuffers& buffers, IOHandler handler) {
    if (TLSStream* s = tls()) return s->async_write_some(buffers, onStream(std::move(handler)));
    std::get<boost::beast::tcp_stream>(stream_).async_write_some(buffers, onStream(std::move(handler)));
  }
  void teardown(boost::beast::role_type role, DoneHandler handler) {
    using boost::beast::websocket::async_teardown;
    if (TLSStream* s = tls()) return async_teardown(role, *s, onStream(std::move(handler)));
    async_teardown(role, std::get<boost::beast::tcp_stream>(stream_), onStream(std::move(handler)));
  }

  executor_type ex_;
  std::variant<boost::beast::tcp_stream, TLSStream> stream_;
};

}  // namespace orv::commerce
