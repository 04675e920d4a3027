#pragma once
// Fixed set of threads taking jobs from one queue. Under load a few idle workers poll the queue
// briefly before sleeping, so most hand-offs need no futex wake-up.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orv::http {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  void Post(std::function<void()> job);
  // Finishes queued jobs, then joins the threads.
  void Stop();

 private:
  void Run();
  bool TryPop(std::function<void()>& job);
  // Polls the queue for a short while; true when a job may be waiting.
  bool Spin();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<size_t> queued_{0};
  std::atomic<int> spinning_{0};
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orv::http
