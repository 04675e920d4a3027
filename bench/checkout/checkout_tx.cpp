// The bare sale that one checkout carries out, sent straight to MariaDB through the same pool
// code from N threads at READ COMMITTED, on one product row of tracked stock: BEGIN; product
// FOR UPDATE; stock - 1; buyer FOR UPDATE; balance - price; INSERT order, balance log, instance;
// DELETE the buyer's line; COMMIT. Each buyer of the given list buys once; a buyer whose balance
// is short, or who comes after the stock is gone, rolls back. Prints
//   sales=<n> errors=<database failures> seconds=<time to the last sale> tx_per_s=<sales / seconds>
//   bench_checkout_tx <dsn> <product id> <price cents> <pairs file: "user_id line_id"> [threads=64]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "db/handle.h"

namespace {

using namespace orv;

struct Pair {
  long long user = 0;
  long long line = 0;
};

std::atomic<unsigned long long> serial{0};

// A sale that cannot happen (sold out, balance short): the transaction rolls back.
struct NoSale {};

// True when the sale happened.
bool Sell(const db::Handle& pool, long long product, long long price, const Pair& p) {
  return pool.Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
    const long long stock = tx.QueryRow("SELECT stock FROM products WHERE id = ? FOR UPDATE", {product})->Get<long long>(0);
    if (stock <= 0) throw NoSale{};
    tx.Exec("UPDATE products SET stock = ? WHERE id = ?", {stock - 1, product});
    const long long balance = tx.QueryRow("SELECT balance FROM users WHERE id = ? FOR UPDATE", {p.user})->Get<long long>(0);
    if (balance < price) throw NoSale{};
    tx.Exec("UPDATE users SET balance = ? WHERE id = ?", {balance - price, p.user});
    // Numbered per product: a database that several runs sell from (curve.sh) keeps them apart.
    const std::string no = "TXB" + std::to_string(product) + "-" + std::to_string(++serial);
    const long long order =
        tx.Exec("INSERT INTO orders (user_id, out_order_no, status, total_amount, discount_amount, created_at, updated_at) "
                "VALUES (?, ?, 'paid', ?, 0, NOW(3), NOW(3))",
                {p.user, no, price})
            .last_insert_id;
    tx.Exec("INSERT INTO balance_logs (user_id, change_type, delta, balance_after, ref_no, remark, created_at, updated_at) "
            "VALUES (?, 'order_pay', ?, ?, ?, ?, NOW(3), NOW(3))",
            {p.user, -price, balance - price, no, "购买服务 " + no});
    tx.Exec("INSERT INTO instances (user_id, order_id, product_id, status, internet, cycle, unit_price, next_renew_amount, "
            "upstream_payload, created_at, updated_at) VALUES (?, ?, ?, 'provisioning', 1, 'monthly', ?, ?, ?, NOW(3), NOW(3))",
            {p.user, order, product, price, price, "{\"local_billing\":{\"paid_amount_cents\":" + std::to_string(price) + "}}"});
    tx.Exec("DELETE FROM cart_items WHERE id = ? AND user_id = ?", {p.line, p.user});
    return true;
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <dsn> <product id> <price cents> <pairs file> [threads]\n", argv[0]);
    return 2;
  }
  const long long product = std::atoll(argv[2]);
  const long long price = std::atoll(argv[3]);
  const int threads = argc > 5 ? std::atoi(argv[5]) : 64;
  std::vector<Pair> pairs;
  std::ifstream in(argv[4]);
  for (Pair p; in >> p.user >> p.line;) pairs.push_back(p);

  db::PoolOptions opts;
  opts.max_open = threads;
  opts.max_idle = threads;
  db::Handle pool = db::Open(argv[1], nullptr, opts);
  std::atomic<std::size_t> next{0};
  std::atomic<long> sales{0}, errors{0};
  std::atomic<long long> lastSaleMicros{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < pairs.size();) {
        try {
          if (!Sell(pool, product, price, pairs[i])) continue;
        } catch (const NoSale&) {
          continue;
        } catch (const std::exception& e) {
          ++errors;
          std::fprintf(stderr, "sale failed: %s\n", e.what());
          continue;
        }
        ++sales;
        const long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - start).count();
        for (long long seen = lastSaleMicros.load(); us > seen && !lastSaleMicros.compare_exchange_weak(seen, us);) {
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  const double seconds = static_cast<double>(lastSaleMicros.load()) / 1e6;
  std::printf("sales=%ld errors=%ld seconds=%.3f tx_per_s=%.1f\n", sales.load(), errors.load(), seconds,
              seconds > 0 ? static_cast<double>(sales.load()) / seconds : 0.0);
  return 0;
}
