#pragma once
// Runs one child process to completion with its standard streams on pipes: used by the plugin
// caller; not part of the plugin host's interface.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::plugins::internal {

// Keeps at most `limit` bytes; anything beyond is read and dropped, and remembered.
class BoundedBuffer {
 public:
  explicit BoundedBuffer(std::size_t limit) : limit_(limit) {}
  void Write(const char* data, std::size_t n);
  const std::string& data() const { return data_; }
  bool overflow() const { return overflow_; }

 private:
  std::size_t limit_;
  std::string data_;
  bool overflow_ = false;
};

struct ChildSpec {
  std::string program;           // absolute path; started with no arguments
  std::string dir;               // working directory
  std::vector<std::string> env;  // the whole environment, "KEY=value"
  std::string_view input;        // written to standard input, which is then closed
  std::chrono::steady_clock::time_point deadline;
  std::size_t output_limit;        // standard output
  std::size_t error_output_limit;  // standard error
  // Told the child's process group once it runs; returning false has the group killed at once.
  std::function<bool(int pgid)> started = {};
  // Told once the child has been reaped (after a true `started`).
  std::function<void(int pgid)> ended = {};
};

struct ChildResult {
  int start_error = 0;     // errno when the child could not be started
  int wait_error = 0;      // errno when waiting on the child failed (child killed and reaped)
  bool timed_out = false;  // killed at the deadline
  int status = 0;          // wait status once reaped
  BoundedBuffer out;
  BoundedBuffer err;
  ChildResult(std::size_t out_limit, std::size_t err_limit) : out(out_limit), err(err_limit) {}
};

// Starts the child in its own process group, feeds its input, drains both outputs and waits for
// it, all bounded by the deadline; at the deadline the group is killed. The child is always
// reaped and every descriptor closed before this returns.
ChildResult RunChild(const ChildSpec& spec);

// "exit status 2", "signal: killed", ... for a wait status.
std::string DescribeWaitStatus(int status);

}  // namespace orv::plugins::internal
