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
  // `max_queued`: jobs that may wait for a worker at once (0: no bound).
  explicit WorkerPool(size_t threads, size_t max_queued = 0);
  ~WorkerPool();
  // Always takes the job, past the bound too.
  void Post(std::function<void()> job);
  // Takes the job unless every worker is busy and `max_queued` jobs already wait; then returns
  // false at once and the job is dropped. Under overload the caller sheds the request instead
  // of letting the queue, and every reply's wait, grow without limit.
  bool TryPost(std::function<void()> job);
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

  bool Enqueue(std::function<void()>& job, bool bounded);

  size_t max_queued_;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;  // waiting for a worker
  std::vector<IdleWorker*> idle_;           // sleeping workers, the last to sleep at the back
  std::vector<std::unique_ptr<IdleWorker>> workers_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orv::http
