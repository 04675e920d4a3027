#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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
  thread_ = std::thread([this] { Loop(); });
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (Pair& p : pairs_) ClosePair(p);
  ::close(listen_fd_);
}

void TcpProxy::Settle() {
  const std::uint64_t wanted = ++asked_;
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

    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
    if (mode == Mode::Forward) {
      for (const Pair& p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.upstream, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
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
    for (std::size_t i = 1; i + 1 < fds.size(); i += 2) {
      Pair& p = pairs_[(i - 1) / 2];
      bool ok = true;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ok = Pump(p.client, p.upstream);
      if (ok && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) ok = Pump(p.upstream, p.client);
      if (!ok) ClosePair(p);
    }
    std::erase_if(pairs_, [](const Pair& p) { return p.client < 0; });
  }
}

}  // namespace orv::testsupport
