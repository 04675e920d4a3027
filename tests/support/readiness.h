#pragma once
// Waiting for something a test started (the server binary, a child process, a fake) to be usable.
// A test waits by polling what it is about to use, never by a log line: a process logs before it
// binds, and under sanitizers or a loaded machine the gap between the two can be long.

#include <chrono>
#include <functional>
#include <string>

namespace orv::testsupport {

// Generous on purpose: a sanitised binary on a busy 2-core machine can take many seconds to start.
inline constexpr std::chrono::milliseconds kReadyDeadline{120000};

// Status code of a plain `GET path` on 127.0.0.1:port, or 0 when nothing answers.
int HttpGetStatus(int port, const std::string& path);

// A TCP port on 127.0.0.1 nobody listens on right now (for a process the test is about to start).
int FreeLocalPort();

// True once 127.0.0.1:port accepts a connection.
bool WaitUntilAccepting(int port, std::chrono::milliseconds limit = kReadyDeadline);

// True once `GET path` on 127.0.0.1:port answers `status`. Gives up early when `alive` (if given)
// says the process behind the port has ended.
bool WaitForHttpStatus(int port, const std::string& path, int status,
                       const std::function<bool()>& alive = {},
                       std::chrono::milliseconds limit = kReadyDeadline);

}  // namespace orv::testsupport
