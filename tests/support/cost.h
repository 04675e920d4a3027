#pragma once
// Cost tests compare two figures of one run, never a time against a fixed bound: the time of an
// operation on an input several times larger against the same operation on the smaller input,
// or against an operation of the same size that is cheap by nature. A busy machine or a sanitizer
// build slows both figures alike; a cost that grows with the square of the input does not hide
// behind a generous ratio. Speed figures belong in bench/.
//
//   const double ratio = testsupport::CostRatio([&] { read(small); }, [&] { read(large); });
//   EXPECT_LT(ratio, 3.0 * 8) << "8 times the input cost " << ratio << " times as much";

#include <algorithm>
#include <chrono>

namespace orv::testsupport {

// How many times `larger` costs `smaller`: each the least of `rounds` timings, taken in turn so
// that both meet the same moments of the machine.
template <class Smaller, class Larger>
double CostRatio(Smaller&& smaller, Larger&& larger, int rounds = 5) {
  using clock = std::chrono::steady_clock;
  auto time = [](auto& fn) {
    const auto start = clock::now();
    fn();
    return std::chrono::duration<double>(clock::now() - start).count();
  };
  double least_small = 1e300, least_large = 1e300;
  for (int i = 0; i < rounds; ++i) {
    least_small = std::min(least_small, time(smaller));
    least_large = std::min(least_large, time(larger));
  }
  return least_large / std::max(least_small, 1e-9);
}

}  // namespace orv::testsupport
