#pragma once
// The connection a handler takes over by setting Response::takeover (a WebSocket upgrade). The
// server calls the function on the connection's I/O thread once the handler has returned,
// instead of writing a reply; the connection's HTTP timers are off and the server no longer
// tracks it. Only code that speaks Beast includes this header.

#include <boost/beast/core.hpp>
#include <functional>
#include <memory>
#include <boost/beast/http.hpp>

#include "http/message.h"

namespace orv::http {

struct ConnectionTakeover {
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;  // bytes read past the request, if any
  boost::beast::http::request<boost::beast::http::string_body> request;  // as parsed
  // Registers how to end the connection when the server shuts down. `close` is called once,
  // from the thread running Shutdown (post to the connection's executor), or at once when the
  // server is already stopping. Shutdown waits, within its timeout, until every registration
  // returned here has been dropped: hold it as long as the connection lives.
  std::function<std::shared_ptr<void>(std::function<void()> close)> on_shutdown;
};

}  // namespace orv::http
