#pragma once
// A small outgoing HTTP client over libcurl: one request, one fresh connection, the whole reply
// read into memory. Redirects, when followed at all, stay on the request's own scheme, host and
// port, so headers and bodies meant for one peer never reach another.
//
//   net::HttpClient client;
//   net::HttpResponse r = client.Do({.method = "POST", .url = url,
//                                    .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
//                                    .body = form, .timeout = std::chrono::seconds(5)});
//
// Every failure to get a complete reply throws net::Error; any HTTP status is a reply. Safe to use
// from many threads at once (a client holds only its options).

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/error.h"

namespace orv::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url{};  // http:// or https:// only
  Headers headers{};  // sent as given (a "Host" here replaces the one built from the URL)
  std::string body{};
  // Bound on the whole exchange, connection, redirects and reading of the reply included; zero:
  // none.
  std::chrono::milliseconds timeout{30000};
  // Bound on connecting alone (inside `timeout`); zero: only `timeout` applies.
  std::chrono::milliseconds connect_timeout{0};
  // Asked while the exchange runs; once it answers true the exchange is cut and fails with
  // Kind::Timeout (the peer may have acted on what it received). Empty: never cut.
  std::function<bool()> cancelled{};
};

struct HttpResponse {
  long status = 0;
  Headers headers{};  // of the final reply, in the order received
  std::string body{};

  // The first value of a header, name compared ignoring case; "" when absent.
  std::string Header(std::string_view name) const;
};

// A 2xx status: the peer accepted the request.
inline bool is2xx(long status) { return status >= 200 && status <= 299; }

struct HttpClientOptions {
  std::size_t max_body_bytes = 16u << 20;  // a longer reply fails with Kind::TooLarge
  // Follow up to 10 redirects to the same scheme, host and port: 307/308 repeat the method and
  // body, 301/302/303 go on as a GET without body. A redirect elsewhere is answered as the reply.
  bool follow_redirects = false;
  std::string user_agent = "orvane";
  // PEM file of the authorities trusted for https; empty: the system's store. Certificates and
  // host names are always verified.
  std::string ca_file{};
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {}) : options_(std::move(options)) {}

  // Throws net::Error: Connect (refused, unreachable, unresolved; the text names "dial tcp"),
  // Timeout, TLS, Transport (broken or empty reply), TooLarge or Other (bad URL or header).
  HttpResponse Do(const HttpRequest& request) const;

 private:
  // One exchange, no redirect followed.
  HttpResponse Perform(const HttpRequest& request) const;

  HttpClientOptions options_;
};

// Percent-encoding of a query component, spaces as "+" (the form encoding).
std::string QueryEscape(std::string_view value);

// "k=v&k=v" with QueryEscape, the pairs sorted by key (stable for equal keys).
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields);

}  // namespace orv::net
