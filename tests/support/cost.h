#pragma once
// Cost tests compare two figures of one run, never a time against a fixed bound: the time of an
// operation on an input several times larger against the same operation on the smaller input,
// or against an operation of the same size that is cheap by nature. A sanitizer build slows both
// figures alike; a cost that grows with the square of the input does not hide behind a generous
// ratio. Speed figures belong in bench/.
//
// The figures are processor time of this process (every thread of it, a server under test
// included), not the wall clock: on a busy machine a long operation is preempted many times where
// a short one often runs through, which stretched the larger figure's wall time alone. Work done
// elsewhere (the database's) is not counted.
//
//   const double ratio = testsupport::CostRatio([&] { read(small); }, [&] { read(large); });
//   EXPECT_LT(ratio, 3.0 * 8) << "8 times the input cost " << ratio << " times as much";

#include <time.h>

#include <algorithm>

namespace orv::testsupport {

// Seconds of processor time this process has used so far, all its threads together.
inline double ProcessSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// How many times `larger` costs `smaller`: each the least of `rounds` timings, taken in turn so
// that both meet the same moments of the machine.
template <class Smaller, class Larger>
double CostRatio(Smaller&& smaller, Larger&& larger, int rounds = 5) {
  auto time = [](auto& fn) {
    const double start = ProcessSeconds();
    fn();
    return ProcessSeconds() - start;
  };
  double least_small = 1e300, least_large = 1e300;
  for (int i = 0; i < rounds; ++i) {
    least_small = std::min(least_small, time(smaller));
    least_large = std::min(least_large, time(larger));
  }
  return least_large / std::max(least_small, 1e-9);
}

}  // namespace orv::testsupport
