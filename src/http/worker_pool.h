#pragma once
// Fixed set of threads taking jobs from one queue. A job goes straight to the worker that became
// idle last (a stack of sleepers, each on its own condition variable), so at low load the same
// warm thread answers request after request instead of the pool cycling through all of them.
// Idle workers do not spin: on the 8-core VM of bench/README.md polling only took cores from
// the database and the I/O threads.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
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
  // Workers asleep waiting for a job right now.
  size_t IdleWorkers();

 private:
  // One per thread, owned by the pool: Post may still be notifying a worker's condition variable
  // when that worker has already run the job and ended at Stop.
  struct IdleWorker {
    std::condition_variable wake;
    std::function<void()> job;  // handed over by Post
  };
  void Run(IdleWorker& self);

  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;  // waiting for a worker
  std::vector<IdleWorker*> idle_;           // sleeping workers, the last to sleep at the back
  std::vector<std::unique_ptr<IdleWorker>> workers_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orv::http
