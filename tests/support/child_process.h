#pragma once
// A program a test starts as a child process: in a working directory the test chose, with exactly
// the environment and arguments given, standard output and error going to one file that the test
// reads for its failure messages. Killed and reaped at the latest when the object goes away.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace orv::testsupport {

// The server binary of this build: $ORV_BUILD_DIR/orvane-api, else build/orvane-api.
std::string ServerBinary();

class ChildProcess {
 public:
  // Starts `binary` with argv[0] = `binary` followed by `args`; std::runtime_error when it cannot.
  ChildProcess(const std::string& binary, const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::filesystem::path& dir, const std::filesystem::path& output);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // False once the process has ended; its exit code (128 + signal for a killed one) is then kept.
  bool Alive();
  int ExitCode() const { return exit_code_; }
  void Signal(int sig);
  // SIGKILL and reap, when it still runs.
  void Kill();
  // Everything it wrote so far.
  std::string Output() const;

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

}  // namespace orv::testsupport
