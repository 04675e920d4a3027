#include "plugins/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace orv::plugins::internal {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
  int Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read.Reset(fds[0]);
    write.Reset(fds[1]);
    return 0;
  }
};

void SetNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Writing to a pipe whose reader is gone raises SIGPIPE in the writing thread. Block it for the
// call and swallow the one our own write raised, so a child that ignores its input cannot kill
// the server.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  void Swallow() {
    if (was_pending_) return;
    timespec zero{0, 0};
    while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

int Spawn(const ChildSpec& spec, int in_fd, int out_fd, int err_fd, pid_t& pid) {
  SpawnSetup s;
  int rc = 0;
  auto check = [&rc](int r) {
    if (rc == 0 && r != 0) rc = r;
  };
  check(posix_spawn_file_actions_adddup2(&s.actions, in_fd, STDIN_FILENO));
  check(posix_spawn_file_actions_adddup2(&s.actions, out_fd, STDOUT_FILENO));
  check(posix_spawn_file_actions_adddup2(&s.actions, err_fd, STDERR_FILENO));
  check(posix_spawn_file_actions_addchdir_np(&s.actions, spec.dir.c_str()));
  // Descriptors opened elsewhere in the server without close-on-exec stay with the server.
  check(posix_spawn_file_actions_addclosefrom_np(&s.actions, 3));

  // Own process group, so that a kill reaches what the plugin started; default signal
  // dispositions and an empty mask, whatever the server set for itself.
  check(posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  check(posix_spawnattr_setpgroup(&s.attr, 0));
  sigset_t empty;
  sigemptyset(&empty);
  check(posix_spawnattr_setsigmask(&s.attr, &empty));
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  check(posix_spawnattr_setsigdefault(&s.attr, &all));
  if (rc != 0) return rc;

  std::vector<char*> envp;
  envp.reserve(spec.env.size() + 1);
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(spec.program.c_str()), nullptr};
  return posix_spawn(&pid, spec.program.c_str(), &s.actions, &s.attr, argv, envp.data());
}

// Reads what is available; closes the descriptor at end of stream or on an error.
void Drain(Fd& fd, BoundedBuffer& buf) {
  char chunk[65536];
  for (int i = 0; i < 16; ++i) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      buf.Write(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.Close();
    return;
  }
}

pid_t WaitBlocking(pid_t pid, int& status) {
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

void BoundedBuffer::Write(const char* data, std::size_t n) {
  std::size_t room = limit_ - data_.size();
  if (n > room) {
    overflow_ = true;
    n = room;
  }
  data_.append(data, n);
}

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = sigdescr_np(sig);
    std::string text = name ? name : "signal " + std::to_string(sig);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  return "wait status " + std::to_string(status);
}

ChildResult RunChild(const ChildSpec& spec) {
  ChildResult res(spec.output_limit, spec.error_output_limit);
  Pipe in, out, err;
  for (Pipe* p : {&in, &out, &err}) {
    if (int e = p->Open(); e != 0) {
      res.start_error = e;
      return res;
    }
  }

  SigpipeBlock sigpipe;
  pid_t pid = -1;
  if (int e = Spawn(spec, in.read.get(), out.write.get(), err.write.get(), pid); e != 0) {
    res.start_error = e;
    return res;
  }
  // Registered before anything can block, so that a stop of the server reaches this group too.
  const bool tracked = !spec.started || spec.started(pid);
  if (!tracked) ::kill(-pid, SIGKILL);
  in.read.Close();
  out.write.Close();
  err.write.Close();
  SetNonBlocking(in.write.get());
  SetNonBlocking(out.read.get());
  SetNonBlocking(err.read.get());

  // A pidfd lets poll wake up on the child's exit; without one, the exit is polled for.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool reaped = false;
  std::size_t written = 0;
  if (spec.input.empty()) in.write.Close();

  // Someone else reaping our child (SIGCHLD ignored) counts as a failed wait, not a hang.
  auto poll_exit = [&] {
    pid_t w = ::waitpid(pid, &res.status, WNOHANG);
    if (w == pid) {
      reaped = true;
    } else if (w < 0 && errno != EINTR) {
      res.wait_error = errno;
      reaped = true;
    }
  };
  auto kill_and_reap = [&] {
    ::kill(-pid, SIGKILL);
    if (!reaped) {
      ::kill(pid, SIGKILL);
      if (WaitBlocking(pid, res.status) < 0 && res.wait_error == 0) res.wait_error = errno;
      reaped = true;
    }
  };

  for (;;) {
    if (!reaped && !pidfd.open()) poll_exit();
    if (reaped && !in.write.open() && !out.read.open() && !err.read.open()) break;

    auto now = std::chrono::steady_clock::now();
    if (now >= spec.deadline) {
      res.timed_out = true;
      kill_and_reap();
      break;
    }

    pollfd fds[4];
    int n = 0;
    int in_i = -1, out_i = -1, err_i = -1, pid_i = -1;
    if (in.write.open()) fds[in_i = n++] = {in.write.get(), POLLOUT, 0};
    if (out.read.open()) fds[out_i = n++] = {out.read.get(), POLLIN, 0};
    if (err.read.open()) fds[err_i = n++] = {err.read.get(), POLLIN, 0};
    if (!reaped && pidfd.open()) fds[pid_i = n++] = {pidfd.get(), POLLIN, 0};

    auto left = std::chrono::ceil<std::chrono::milliseconds>(spec.deadline - now).count();
    int wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
    if (!reaped && !pidfd.open()) wait_ms = std::min(wait_ms, 10);

    int r = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      res.wait_error = errno;
      kill_and_reap();
      break;
    }

    if (in_i >= 0 && fds[in_i].revents != 0) {
      ssize_t w = ::write(in.write.get(), spec.input.data() + written, spec.input.size() - written);
      if (w > 0) {
        written += static_cast<std::size_t>(w);
        if (written == spec.input.size()) in.write.Close();
      } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // The child stopped reading (EPIPE): what it makes of a partial request is its answer.
        if (errno == EPIPE) sigpipe.Swallow();
        in.write.Close();
      }
    }
    if (out_i >= 0 && fds[out_i].revents != 0) Drain(out.read, res.out);
    if (err_i >= 0 && fds[err_i].revents != 0) Drain(err.read, res.err);
    if (pid_i >= 0 && fds[pid_i].revents != 0) {
      poll_exit();
      if (reaped) pidfd.Close();
    }
  }
  if (tracked && spec.ended) spec.ended(pid);
  return res;
}

}  // namespace orv::plugins::internal
