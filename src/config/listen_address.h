#pragma once
// The server's listen address as operators write it: "host:port", "[v6]:port" or ":port" (every
// interface). Read once by the configuration check and again by the server that binds it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::config {

struct ListenAddress {
  std::string host;  // empty: every interface; an IPv6 address without its brackets
  uint16_t port = 0;
};

// Splits `addr` at its last ':'; the port is 0 to 65535 in decimal digits. A missing colon or
// port, a port that is not a number, a bracket that does not close, or a bare IPv6 address
// without brackets gives nullopt.
std::optional<ListenAddress> SplitListenAddress(std::string_view addr);

}  // namespace orv::config
