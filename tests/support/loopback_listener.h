#pragma once
// A listening TCP socket on 127.0.0.1 at a port the system picks, for the fakes and proxies that
// tests start.

namespace orv::testsupport {

struct LoopbackListener {
  int fd = -1;
  int port = 0;
};

// Throws std::runtime_error("<who>: bind/listen failed") when the socket cannot be made.
LoopbackListener ListenOnLoopback(const char* who, int backlog);

}  // namespace orv::testsupport
