// The crediting that one paid call-back carries out, sent straight to MariaDB through the same pool
// code from N threads: BEGIN; order FOR UPDATE by number; user FOR UPDATE; balance + cents; order
// paid; INSERT balance log; COMMIT. Each order of the list is credited once. Prints
//   credits=<n> errors=<database failures> seconds=<time> tx_per_s=<credits / seconds>
//   bench_recharge_tx <dsn> <numbers file: one out_trade_no a line> [threads=64]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "db/handle.h"

namespace {

using namespace orv;

bool Credit(const db::Handle& pool, const std::string& no) {
  return pool.Transaction([&](db::Handle tx) {
    const auto order = tx.QueryRow(
        "SELECT id, user_id, amount_cents, status FROM recharge_orders WHERE out_trade_no = ? ORDER BY id LIMIT 1 FOR UPDATE",
        {no});
    if (!order || order->Get<std::string>(3) != "pending") return false;
    const long long user = order->Get<long long>(1), cents = order->Get<long long>(2);
    const long long balance = tx.QueryRow("SELECT balance FROM users WHERE id = ? FOR UPDATE", {user})->Get<long long>(0);
    tx.Exec("UPDATE users SET balance = ?, updated_at = NOW(3) WHERE id = ?", {balance + cents, user});
    tx.Exec("UPDATE recharge_orders SET status = 'paid', callback_raw = ?, updated_at = NOW(3) WHERE id = ?",
            {"{\"amount_cents\":\"" + std::to_string(cents) + "\"}", order->Get<long long>(0)});
    tx.Exec("INSERT INTO balance_logs (user_id, change_type, delta, balance_after, ref_no, remark, created_at, updated_at) "
            "VALUES (?, 'recharge', ?, ?, ?, 'User recharge', NOW(3), NOW(3))",
            {user, cents, balance + cents, no});
    return true;
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <dsn> <numbers file> [threads]\n", argv[0]);
    return 2;
  }
  const int threads = argc > 3 ? std::atoi(argv[3]) : 64;
  std::vector<std::string> numbers;
  std::ifstream in(argv[2]);
  for (std::string no; in >> no;) numbers.push_back(no);

  db::PoolOptions opts;
  opts.max_open = threads;
  opts.max_idle = threads;
  db::Handle pool = db::Open(argv[1], nullptr, opts);
  std::atomic<std::size_t> next{0};
  std::atomic<long> credits{0}, errors{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < numbers.size();) {
        try {
          if (Credit(pool, numbers[i])) ++credits;
        } catch (const std::exception& e) {
          ++errors;
          std::fprintf(stderr, "credit failed: %s\n", e.what());
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  const double seconds =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count() / 1e6;
  std::printf("credits=%ld errors=%ld seconds=%.3f tx_per_s=%.1f\n", credits.load(), errors.load(), seconds,
              seconds > 0 ? static_cast<double>(credits.load()) / seconds : 0.0);
  return 0;
}
