#include "http/worker_pool.h"

#include <chrono>

namespace orv::http {
namespace {

constexpr int kMaxSpinners = 2;
constexpr auto kSpinFor = std::chrono::microseconds(50);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

WorkerPool::WorkerPool(size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    queued_.fetch_add(1);
  }
  // A spinning worker will see the job; otherwise wake a sleeping one. A spinner that gives up
  // re-checks the queue under the lock before sleeping, so no job is left behind.
  if (spinning_.load() == 0) cv_.notify_one();
}

void WorkerPool::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

bool WorkerPool::TryPop(std::function<void()>& job) {
  std::lock_guard lock(mu_);
  if (jobs_.empty()) return false;
  job = std::move(jobs_.front());
  jobs_.pop_front();
  queued_.fetch_sub(1);
  return true;
}

bool WorkerPool::Spin() {
  if (spinning_.fetch_add(1) >= kMaxSpinners) {
    spinning_.fetch_sub(1);
    return false;
  }
  auto until = std::chrono::steady_clock::now() + kSpinFor;
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 64 && !seen; ++i) {
      seen = queued_.load(std::memory_order_relaxed) > 0;
      CpuRelax();
    }
  }
  spinning_.fetch_sub(1);
  return seen;
}

void WorkerPool::Run() {
  std::function<void()> job;
  while (true) {
    if (TryPop(job) || (Spin() && TryPop(job))) {
      job();
      job = nullptr;
      continue;
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    job = std::move(jobs_.front());
    jobs_.pop_front();
    queued_.fetch_sub(1);
    lock.unlock();
    job();
    job = nullptr;
  }
}

}  // namespace orv::http
