#pragma once
// A console WebSocket server on 127.0.0.1, plain (ws) or TLS (wss, TestCertificate), as an
// upstream console node would serve it. It echoes what it receives (keeping text or binary),
// sends on demand to every open connection, can leave handshakes unanswered, and records what
// the clients sent and the close codes they closed with.
//
//   FakeConsoleWS node(/*tls=*/true);
//   std::string url = node.url();                    // "wss://127.0.0.1:<port>/console?k=1"
//   node.Send(std::string(40000, 'x'), /*binary=*/true);
//   node.WaitFor([&] { return node.Closes().size() == 1; });

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/wait.h"

namespace orv::testsupport {

class FakeConsoleWS {
 public:
  struct Message {
    std::string payload;
    bool binary = false;
  };

  explicit FakeConsoleWS(bool tls = false);
  ~FakeConsoleWS();
  FakeConsoleWS(const FakeConsoleWS&) = delete;
  FakeConsoleWS& operator=(const FakeConsoleWS&) = delete;

  std::string url() const;
  int port() const;

  void SetEcho(bool echo);
  // Connections accepted from now on get no TLS or WebSocket handshake reply.
  void StallHandshakes(bool stall);
  // Queued to every open connection, written in order, one at a time.
  void Send(std::string payload, bool binary);
  // Closes every open connection with status 1000.
  void CloseAll();

  std::size_t Handshakes() const;                 // WebSocket handshakes completed
  std::vector<std::string> Protocols() const;     // Sec-WebSocket-Protocol of each handshake
  std::vector<Message> Received() const;
  std::size_t SendsCompleted() const;             // writes of Send() that completed
  std::vector<int> Closes() const;                // per ended connection: the client's close code, or -1
  std::size_t Open() const;                       // connections not ended yet

  // Polls `done` until it holds or the time is up; returns its last value.
  static bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitDeadline);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orv::testsupport
