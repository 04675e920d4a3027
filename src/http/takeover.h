#pragma once
// The connection a handler takes over by setting Response::takeover (a WebSocket upgrade). The
// server calls the function on the connection's I/O thread once the handler has returned,
// instead of writing a reply; the connection's HTTP timers are off and the server no longer
// tracks it. Only code that speaks Beast includes this header.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/message.h"

namespace orv::http {

struct ConnectionTakeover {
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;  // bytes read past the request, if any
  boost::beast::http::request<boost::beast::http::string_body> request;  // as parsed
};

}  // namespace orv::http
