#include "config/listen_address.h"

#include <gtest/gtest.h>

namespace orv::config {
namespace {

TEST(ListenAddress, HostAndPortOrNothing) {
  struct Case {
    const char* addr;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {":8080", true, "", 8080},
      {"127.0.0.1:8091", true, "127.0.0.1", 8091},
      {"localhost:0", true, "localhost", 0},
      {"[::1]:9000", true, "::1", 9000},
      {"[::]:65535", true, "::", 65535},
      {"8091", false, "", 0},          // no colon: the port alone
      {"localhost", false, "", 0},
      {"127.0.0.1:", false, "", 0},    // no port
      {":65536", false, "", 0},
      {":80a", false, "", 0},
      {":-1", false, "", 0},
      {"::1:80", false, "", 0},        // IPv6 without brackets
      {"[::1:80", false, "", 0},
      {"[]:80", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    auto got = SplitListenAddress(c.addr);
    ASSERT_EQ(got.has_value(), c.ok) << c.addr;
    if (!c.ok) continue;
    EXPECT_EQ(got->host, c.host) << c.addr;
    EXPECT_EQ(got->port, c.port) << c.addr;
  }
}

}  // namespace
}  // namespace orv::config
