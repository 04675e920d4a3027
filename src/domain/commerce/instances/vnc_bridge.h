#pragma once
// Pure pieces of the console bridge (instances/vnc_bridge.cpp), open to tests.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::commerce {

// "scheme://host[:port]" in lower case; none for an address without scheme or host.
std::optional<std::string> urlOrigin(std::string_view url);

// A browser may open the console when it sends no Origin, when the origin's host[:port] is the
// request's Host, or when the origin is one of the allowed front-end origins.
bool vncOriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& allowedOrigins);

// Where a ws(s) address leads: host (no brackets), port, the Host header, the request target and
// whether TLS is spoken. None when the address cannot be dialled.
struct vncDialTarget {
  std::string host;
  std::string port;
  std::string hostHeader;
  std::string target;
  bool tls = false;
};
std::optional<vncDialTarget> parseVNCDialTarget(std::string_view wsURL);

}  // namespace orv::commerce
