// The rate at which MariaDB answers the one settings query behind the public brand document
// (the eight brand keys of system_settings), through the same pool, from N threads for D seconds.
// Prints documents per second.
//   bench_branding_queries <dsn> [threads=64] [seconds=10]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "db/handle.h"

namespace {

using namespace orv;

const char* const kKeys[] = {"platform.site_name",          "platform.logo_url",
                             "frontend.hero_video_url",     "frontend.hero_title",
                             "frontend.hero_description",   "frontend.hero_slides",
                             "frontend.auth_background_type", "frontend.auth_background_url"};

void LoadDocument(const db::Handle& h) {
  db::Params params;
  for (const char* key : kKeys) params.emplace_back(std::string(key));
  h.Query("SELECT `key`, `value`, `updated_at` FROM `system_settings` WHERE `key` IN (?, ?, ?, ?, ?, ?, ?, ?)"
          " ORDER BY `id`",
          params);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <dsn> [threads] [seconds]\n", argv[0]);
    return 2;
  }
  const int threads = argc > 2 ? std::atoi(argv[2]) : 64;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  db::PoolOptions opts;
  opts.max_open = threads;
  opts.max_idle = threads;
  db::Handle h = db::Open(argv[1], nullptr, opts);
  LoadDocument(h);  // warm up

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      std::uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        LoadDocument(h);
        ++n;
      }
      done += n;
    });
  }
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : workers) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.2f\n", static_cast<double>(done.load()) / elapsed);
  return 0;
}
