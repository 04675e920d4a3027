/*
 * Starts a program with posix_spawn, sends its output to a file and tracks it through pid_. A
 * positive pid_ means a child not yet reaped; Alive and Kill reset it to -1 after reaping, so no
 * later signal can hit a process that has since been given the same number.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orv::testsupport {

std::string ServerBinary() {
  const char* build = std::getenv("ORV_BUILD_DIR");
  return std::string(build ? build : "build") + "/orvane-api";
}

ChildProcess::ChildProcess(const std::string& binary, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::filesystem::path& dir,
                           const std::filesystem::path& output)
    : output_(output) {
  std::vector<std::string> argvText = {binary};
  // Both string vectors must be complete before pointers into them are taken, since growing one
  // could move its strings.
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<std::string> envText = env;
  std::vector<char*> argv, envp;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open: descriptor 2 then shares the file and its offset with descriptor 1, so
  // neither stream overwrites the other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  int rc = posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + binary);
  }
}

ChildProcess::~ChildProcess() { Kill(); }

bool ChildProcess::Alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  pid_ = -1;
  // A child ended by SIGKILL (9) yields 137.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

void ChildProcess::Signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string ChildProcess::Output() const {
  std::ifstream in(output_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace orv::testsupport
