#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace orv::http {
namespace {

// Jobs posted from many threads at once each run exactly once, and Stop runs what is still
// queued before it returns.
TEST(WorkerPoolTest, EveryPostedJobRunsOnceAndStopDrainsTheQueue) {
  constexpr int kPosters = 16;
  constexpr int kJobsEach = 200;
  std::vector<std::atomic<int>> runs(kPosters * kJobsEach);
  {
    WorkerPool pool(4);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int j = 0; j < kJobsEach; ++j) {
          pool.Post([&runs, i = p * kJobsEach + j] {
            if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // keep a queue
            runs[i].fetch_add(1);
          });
        }
      });
    }
    for (auto& t : posters) t.join();
    pool.Stop();
    for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "job " << i;
    pool.Stop();  // a second Stop is harmless
  }
}

// Jobs posted one after another go to the worker that went idle last, not round the pool: at low
// load one warm thread keeps answering. Each job is posted once every worker is asleep again, so
// the outcome does not depend on how fast the previous worker got back to sleep.
TEST(WorkerPoolTest, SequentialJobsStayOnTheWarmestWorkers) {
  constexpr size_t kWorkers = 8;
  WorkerPool pool(kWorkers);
  auto allAsleep = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pool.IdleWorkers() < kWorkers) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  std::set<std::thread::id> seen;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(allAsleep());
    std::promise<std::thread::id> ran;
    pool.Post([&ran] { ran.set_value(std::this_thread::get_id()); });
    seen.insert(ran.get_future().get());
  }
  EXPECT_EQ(seen.size(), 1u);
}

// With every worker held and the queue at its bound, the next job is refused at once (never run)
// while Post still takes it; once the queue drains new jobs are taken again.
TEST(WorkerPoolTest, BoundedQueueRefusesPastTheBound) {
  constexpr size_t kWorkers = 4;
  constexpr size_t kBound = 100;
  WorkerPool pool(kWorkers, kBound);
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> started{0}, ran{0};
  auto blocked = [&] {
    started.fetch_add(1);
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
    ran.fetch_add(1);
  };
  for (size_t i = 0; i < kWorkers; ++i) ASSERT_TRUE(pool.TryPost(blocked));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (started.load() < static_cast<int>(kWorkers) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(started.load(), static_cast<int>(kWorkers));

  for (size_t i = 0; i < kBound; ++i) ASSERT_TRUE(pool.TryPost([&] { ran.fetch_add(1); })) << i;
  std::atomic<bool> refusedRan{false};
  EXPECT_FALSE(pool.TryPost([&] { refusedRan = true; }));
  pool.Post([&] { ran.fetch_add(1); });  // the unbounded road still queues

  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  pool.Stop();
  EXPECT_EQ(ran.load(), static_cast<int>(kWorkers + kBound + 1));
  EXPECT_FALSE(refusedRan.load());

  WorkerPool fresh(1, 1);
  std::promise<void> done;
  ASSERT_TRUE(fresh.TryPost([&] { done.set_value(); }));
  done.get_future().get();
  EXPECT_TRUE(fresh.TryPost([] {}));
}

}  // namespace
}  // namespace orv::http
