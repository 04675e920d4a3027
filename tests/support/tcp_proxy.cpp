#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "support/loopback_listener.h"

namespace orv::testsupport {

namespace {

int connectTo(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

TcpProxy::TcpProxy(std::string target_host, int target_port) : host_(std::move(target_host)), target_port_(target_port) {
  const LoopbackListener listener = ListenOnLoopback("proxy", 128);
  listen_fd_ = listener.fd;
  port_ = listener.port;
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) throw std::runtime_error(std::string("proxy: eventfd: ") + std::strerror(errno));
  thread_ = std::thread([this] { Loop(); });
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  Wake();
  if (thread_.joinable()) thread_.join();
  for (Pair& p : pairs_) ClosePair(p);
  ::close(listen_fd_);
  ::close(wake_fd_);
}

void TcpProxy::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void TcpProxy::Settle() {
  const std::uint64_t wanted = ++asked_;
  Wake();
  while (applied_.load() < wanted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TcpProxy::Forward() {
  mode_ = Mode::Forward;
  Settle();
}
void TcpProxy::Freeze() {
  mode_ = Mode::Freeze;
  Settle();
}
void TcpProxy::Refuse() {
  mode_ = Mode::Refuse;
  Settle();
}
void TcpProxy::DropAll() {
  drop_ = true;
  Settle();
}

void TcpProxy::CutAtCommits(int count, std::function<CommitCut(int index)> plan) {
  {
    std::lock_guard lock(cut_mu_);
    cut_left_ = count;
    cut_plan_ = std::move(plan);
    cut_ = 0;
  }
  Settle();
}

void TcpProxy::CutWhen(int count, std::function<bool(std::string_view sent)> match) {
  {
    std::lock_guard lock(cut_mu_);
    chunk_cut_left_ = count;
    chunk_match_ = std::move(match);
    chunk_cut_ = 0;
  }
  Settle();
}

void TcpProxy::ClosePair(Pair& p) {
  if (p.client >= 0) ::close(p.client);
  if (p.upstream >= 0) ::close(p.upstream);
  p.client = p.upstream = -1;
}

bool TcpProxy::Pump(int from, int to) {
  char buf[16384];
  ssize_t n = ::recv(from, buf, sizeof buf, 0);
  if (n <= 0) return false;
  for (ssize_t off = 0; off < n;) {
    ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

bool TcpProxy::PumpClient(Pair& p) {
  char buf[16384];
  ssize_t n = ::recv(p.client, buf, sizeof buf, 0);
  if (n <= 0) return false;
  // The text protocol's COMMIT (what mysql_commit sends): payload length 7, sequence 0,
  // COM_QUERY (3), "COMMIT".
  static constexpr char kCommit[] = {7, 0, 0, 0, 3, 'C', 'O', 'M', 'M', 'I', 'T'};
  const bool commit = n == static_cast<ssize_t>(sizeof kCommit) && std::memcmp(buf, kCommit, sizeof kCommit) == 0;
  std::optional<CommitCut> cut;
  {
    std::lock_guard lock(cut_mu_);
    if (commit && cut_left_ != 0 && cut_plan_) {
      if (cut_left_ > 0) --cut_left_;
      cut = cut_plan_(cut_.load());
    } else if (chunk_cut_left_ > 0 && chunk_match_ && chunk_match_(std::string_view(buf, static_cast<size_t>(n)))) {
      --chunk_cut_left_;
      ++chunk_cut_;
      return false;
    }
  }
  if (cut) {
    if (cut->deliver) {
      ::send(p.upstream, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      // The server's answer marks the commit done; it never reaches the client.
      pollfd answer{p.upstream, POLLIN, 0};
      ::poll(&answer, 1, 5000);
    }
    if (cut->then_refuse) mode_ = Mode::Refuse;
    ++cut_;
    return false;
  }
  for (ssize_t off = 0; off < n;) {
    ssize_t w = ::send(p.upstream, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

void TcpProxy::Loop() {
  while (!stop_) {
    const std::uint64_t asked = asked_.load();
    const Mode mode = mode_.load();
    if (drop_.exchange(false) || mode == Mode::Refuse) {
      for (Pair& p : pairs_) ClosePair(p);
      pairs_.clear();
    }
    if (mode == Mode::Forward) {
      for (Pair& p : pairs_) {
        if (p.upstream < 0) {
          p.upstream = connectTo(host_, target_port_);
          if (p.upstream < 0) ClosePair(p);
        }
      }
      std::erase_if(pairs_, [](const Pair& p) { return p.client < 0; });
    }
    applied_ = asked;

    // A change asked for wakes the poll at once, so that Settle() does not wait out its timeout.
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (mode == Mode::Forward) {
      for (const Pair& p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.upstream, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
    if (fds[0].revents & POLLIN) {
      int c = ::accept(listen_fd_, nullptr, nullptr);
      if (c >= 0) {
        ++accepted_;
        if (mode_.load() == Mode::Refuse) {
          ::close(c);
        } else {
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          pairs_.push_back({c, -1});
        }
      }
    }
    if (mode != Mode::Forward) continue;
    for (std::size_t i = 2; i + 1 < fds.size(); i += 2) {
      Pair& p = pairs_[(i - 2) / 2];
      bool ok = true;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ok = PumpClient(p);
      if (ok && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) ok = Pump(p.upstream, p.client);
      if (!ok) ClosePair(p);
    }
    std::erase_if(pairs_, [](const Pair& p) { return p.client < 0; });
  }
}

}  // namespace orv::testsupport
