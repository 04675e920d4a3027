#pragma once
// Claimants that start at the same moment, for tests of paths that must happen once:
//
//   std::vector<std::string> out = RunConcurrently(16, [&](int i) { placeOrder(i); });
//   EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 1);
//
// Each claimant runs on its own thread; all wait at a barrier and are released together. The
// outcome of claimant i is "ok" when fn returns, else what `describe` makes of the exception
// (by default its what() text).

#include <algorithm>
#include <barrier>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace orv::testsupport {

inline std::string DescribeException(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

inline std::vector<std::string> RunConcurrently(
    int n, const std::function<void(int)>& fn,
    const std::function<std::string(const std::exception_ptr&)>& describe = DescribeException) {
  std::vector<std::string> outcomes(static_cast<std::size_t>(n));
  std::barrier start(n);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        fn(i);
        outcomes[static_cast<std::size_t>(i)] = "ok";
      } catch (...) {
        outcomes[static_cast<std::size_t>(i)] = describe(std::current_exception());
      }
    });
  }
  for (auto& t : threads) t.join();
  return outcomes;
}

// How many claimants ended with `what`.
inline std::int64_t Count(const std::vector<std::string>& outcomes, const std::string& what) {
  return std::count(outcomes.begin(), outcomes.end(), what);
}

}  // namespace orv::testsupport
