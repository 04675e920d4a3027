#pragma once
// A TCP proxy on 127.0.0.1 in front of a real service (MariaDB, Redis), so a test can make that
// service look frozen, down or restarted without touching the shared server.
//
//   TcpProxy proxy("127.0.0.1", 3307);
//   ... open a pool on 127.0.0.1:proxy.port() ...
//   proxy.Freeze();   // bytes stop moving both ways; connections stay open (a network partition)
//   proxy.Forward();  // bytes move again, held connections included
//   proxy.Refuse();   // every connection cut, new ones closed at once (the service is down)
//   proxy.DropAll();  // every connection cut once, new ones forwarded (the service restarted)
//   proxy.CutAtCommits(1, [](int) { return TcpProxy::CommitCut{.deliver = true}; });
//                     // the next MariaDB COMMIT is passed on (or not), then its link is cut: the
//                     // client never gets the answer

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orv::testsupport {

class TcpProxy {
 public:
  TcpProxy(std::string target_host, int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }

  void Forward();
  void Freeze();
  void Refuse();
  void DropAll();

  // What happens at a COMMIT that is cut: `deliver` passes the COMMIT on to the server first and
  // waits for its answer, which is thrown away (the server commits; only the answer is lost);
  // without it the COMMIT is dropped (the server sees its client go and rolls back).
  // `then_refuse` makes the proxy refuse every connection afterwards (Refuse()): the database is
  // unreachable for whoever asks next.
  struct CommitCut {
    bool deliver = true;
    bool then_refuse = false;
  };
  // Cuts the links of the next `count` MariaDB COMMITs sent through the proxy (count < 0: every
  // one until the next call), each as plan(i) says for the i-th cut (from 0). Other traffic is
  // forwarded as in Forward().
  void CutAtCommits(int count, std::function<CommitCut(int index)> plan);
  // Commits cut so far since the last CutAtCommits.
  int commitsCut() const { return cut_.load(); }

  // Cuts the link of the next `count` chunks a client sends that `match` holds for (a statement's
  // text, a Redis command and key), without passing them on: the service never sees them and the
  // client finds its connection lost. Other traffic is forwarded as in Forward().
  //   proxy.CutWhen(1, [](std::string_view sent) { return sent.find("START TRANSACTION") != sent.npos; });
  void CutWhen(int count, std::function<bool(std::string_view sent)> match);
  // Chunks cut so far since the last CutWhen.
  int chunksCut() const { return chunk_cut_.load(); }

  // Each change has taken effect when it returns. Client connections accepted so far:
  int accepted() const { return accepted_.load(); }

 private:
  enum class Mode { Forward, Freeze, Refuse };
  struct Pair {
    int client = -1;
    int upstream = -1;  // -1 until forwarded (a connection accepted while frozen waits)
  };

  void Loop();
  // Waits until the loop has taken in every change asked for so far.
  void Settle();
  void Wake();
  void ClosePair(Pair& p);
  bool Pump(int from, int to);
  // Client to server: false when the link is to be closed (the peer went, or a COMMIT was cut).
  bool PumpClient(Pair& p);

  std::string host_;
  int target_port_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: a change asked for
  int port_ = 0;
  std::atomic<Mode> mode_{Mode::Forward};
  std::atomic<bool> drop_{false};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> asked_{0};
  std::atomic<std::uint64_t> applied_{0};
  std::atomic<int> accepted_{0};
  std::mutex cut_mu_;
  int cut_left_ = 0;
  std::function<CommitCut(int)> cut_plan_;
  std::atomic<int> cut_{0};
  int chunk_cut_left_ = 0;
  std::function<bool(std::string_view)> chunk_match_;
  std::atomic<int> chunk_cut_{0};
  std::vector<Pair> pairs_;  // the loop thread's own
  std::thread thread_;
};

}  // namespace orv::testsupport
