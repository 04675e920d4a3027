// The bcrypt ceiling of this machine: cost-10 verifications per second on one core, times the
// number of cores; and, for reference, the rate measured with one thread per core at once.
//   bench_bcrypt_rate [seconds=5]   prints "<single-core rate> <cores> <ceiling> <all-cores rate>"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "auth/password.h"

namespace {

const char* kPassword = "bench-password-1";

double Rate(const std::string& hash, unsigned threads, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::vector<std::thread> workers;
  auto start = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      std::uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!orv::auth::VerifyPassword(kPassword, hash)) std::abort();
        ++n;
      }
      done += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : workers) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(done.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const std::string hash = orv::auth::HashPassword(kPassword);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const double single = Rate(hash, 1, seconds);
  const double all = Rate(hash, cores, seconds);
  std::printf("%.2f %u %.2f %.2f\n", single, cores, single * cores, all);
  return 0;
}
