#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

}  // namespace
}  // namespace orv::http
