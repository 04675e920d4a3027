// The rate at which MariaDB answers the user select behind GET /users/me (the same statement,
// the same pool code), from N threads for D seconds.
//   bench_pk_select <dsn> <user id> [threads=64] [seconds=10]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "domain/identity/models.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <dsn> <user id> [threads] [seconds]\n", argv[0]);
    return 2;
  }
  const std::string dsn = argv[1];
  const std::int64_t id = std::atoll(argv[2]);
  const int threads = argc > 3 ? std::atoi(argv[3]) : 64;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 10;

  orv::db::PoolOptions opts;
  opts.max_open = threads;
  opts.max_idle = threads;
  orv::db::Pool pool = orv::db::Open(dsn, nullptr, opts);
  const std::string sql = "SELECT " + std::string(orv::identity::kUserColumns) +
                          " FROM users WHERE id = ? ORDER BY users.id LIMIT 1";
  pool.QueryRow(sql, {id}).value();  // warm up, and the user must exist

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      std::uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        auto row = pool.QueryRow(sql, {id});
        if (row) orv::identity::UserFromRow(*row);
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
