#pragma once
// Waiting in tests, so that no outcome depends on how fast the machine is:
// - A test never sleeps a fixed time for something to happen: it polls for the state it needs with
//   WaitUntil, whose bound only ends a test whose state never comes.
// - A deadline a test sets for a call it expects to finish (a plugin call, an outside request, a
//   pool's wait for a connection) is kCallDeadline, which a machine ten times slower (a sanitizer
//   build on a loaded 2-core machine) still meets.
// - A case about a deadline sets a short one, for that case only, and gives it a peer that never
//   answers (SilentReply in fakes/upstream_fakes.h, a held plugin), never one that answers slowly.
//
//   ASSERT_TRUE(testsupport::WaitUntil([&] { return !node.Calls("DELETE", path).empty(); }));

#include <chrono>
#include <functional>
#include <thread>

namespace orv::testsupport {

inline constexpr std::chrono::milliseconds kWaitDeadline{120000};
inline constexpr std::chrono::seconds kCallDeadline{60};

// True once `done` returns true; false when it still does not after `limit`.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace orv::testsupport
