// The test helpers whose figures must not depend on how busy the machine is.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "support/cost.h"

namespace orv::testsupport {
namespace {

// Spends about `seconds` of this process's processor time.
void Spin(double seconds) {
  const double until = ProcessSeconds() + seconds;
  volatile std::uint64_t turns = 0;
  while (ProcessSeconds() < until) turns = turns + 1;
}

// Time a figure spends not running (preempted by the machine's other work, or asleep) is no cost:
// the same work with and without a wait of ten times its length costs alike.
TEST(CostRatio, TimeNotRunningIsNoCost) {
  const double ratio = CostRatio([] { Spin(0.02); },
                                 [] {
                                   Spin(0.02);
                                   std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                 },
                                 3);
  EXPECT_LT(ratio, 2.0) << "a wait made the same work cost " << ratio << " times as much";
}

}  // namespace
}  // namespace orv::testsupport
