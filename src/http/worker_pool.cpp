/*
 * Passes jobs to threads under one mutex: into a sleeping worker's own slot, or onto a queue when
 * nobody sleeps. Each worker empties the queue before it sleeps or exits, so Stop lets queued jobs
 * finish.
 */
#include "http/worker_pool.h"

#include <algorithm>

namespace orv::http {

WorkerPool::WorkerPool(size_t threads, size_t max_queued) : max_queued_(max_queued) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.push_back(std::make_unique<IdleWorker>());
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this, i] { Run(*workers_[i]); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Post(std::function<void()> job) { Enqueue(job, false); }

bool WorkerPool::TryPost(std::function<void()> job) { return Enqueue(job, true); }

bool WorkerPool::Enqueue(std::function<void()>& job, bool bounded) {
  std::unique_lock lock(mu_);
  if (idle_.empty()) {
    // With a bound of 2 and two jobs waiting, TryPost gets false here, while Post still queues a
    // third.
    if (bounded && max_queued_ != 0 && jobs_.size() >= max_queued_) return false;
    jobs_.push_back(std::move(job));
    return true;
  }
  // The worker that went idle last: its stack, caches and core are the warmest.
  IdleWorker* worker = idle_.back();
  // Leaving the list under the lock keeps a second job from overwriting this worker's slot.
  idle_.pop_back();
  worker->job = std::move(job);
  lock.unlock();
  worker->wake.notify_one();
  return true;
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    for (IdleWorker* worker : idle_) worker->wake.notify_one();
  }
  // Joined without the lock, which the workers need to drain the queue.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

size_t WorkerPool::IdleWorkers() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

void WorkerPool::Run(IdleWorker& self) {
  std::function<void()> job;
  while (true) {
    {
      std::unique_lock lock(mu_);
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      } else if (stopping_) {
        return;
      } else {
        idle_.push_back(&self);
        self.wake.wait(lock, [&] { return self.job || stopping_; });
        if (!self.job) {  // stopping: leave the idle list, then drain what is queued
          // Still listed here, because Enqueue unlists a worker and fills its slot under one lock.
          idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
          continue;
        }
        job = std::move(self.job);
        self.job = nullptr;
      }
    }
    job();
    // Frees the job's captures now instead of holding them through the next sleep.
    job = nullptr;
  }
}

}  // namespace orv::http
