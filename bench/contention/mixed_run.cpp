// Different customers moving money and points at the same moment, through the service operations
// the routes call, on a database loaded with schema/. It seeds C customers (money, points, a paid
// server for an instance refund and one for an unsubscription, a pending recharge, a cart line of
// the one product, whose stock is tracked, and twelve months-old orders with their refunds and
// servers) and one mall coupon, then runs R rounds: in each, every customer at once does one
// of checkout, check-in, points task, points withdrawal, instance refund, unsubscription, mall
// claim and recharge call-back (customer i takes kind i + round, so no customer repeats a kind).
// Prints one line:
//   answers=<n> ok=<2xx> s4xx=<n> s5xx=<n> retried=<answers whose transaction needed a second run>
//   retried_share=<retried / answers> busy=<answered 503 after every run> seconds=<all> ledgers=<ok|MISMATCH>
// The exit status is 1 when any answer was a 5xx or a balance or points balance differs from its logs.
//   bench_contention_mixed <dsn> [customers=64] [rounds=3]

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "db/handle.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/membership/coupon_mall.h"
#include "domain/commerce/membership/points_centre.h"
#include "domain/commerce/orders/checkout.h"
#include "domain/commerce/orders/refunds.h"
#include "domain/commerce/wallet/epay_gateway.h"
#include "domain/commerce/wallet/recharge.h"

namespace {

using namespace orv;
using commerce::Json;

constexpr long long kBalance = 1000000;
constexpr long long kPoints = 100000;
constexpr int kKinds = 8;
constexpr int kHistoryOrders = 12;  // earlier orders per customer

struct Customer {
  long long id = 0, refundInstance = 0, unsubscribeOrder = 0, cartLine = 0;
  std::string recharge;
};

long long insert(const db::Handle& h, const std::string& sql, const db::Params& params) {
  return static_cast<long long>(h.Exec(sql, params).last_insert_id);
}

long long scalar(const db::Handle& h, const std::string& sql) {
  auto row = h.QueryRow(sql);
  return row ? row->GetOpt<long long>(0).value_or(0) : 0;
}

Customer seedCustomer(const db::Handle& h, int n, long long product) {
  Customer c;
  const std::string name = "mixed" + std::to_string(n);
  c.id = insert(h, "INSERT INTO users (username, email, role, status, balance) VALUES (?, ?, 'user', 'active', ?)",
                {name, name + "@example.com", kBalance});
  insert(h, "INSERT INTO user_memberships (user_id, available_points, total_points) VALUES (?, ?, ?)",
         {c.id, kPoints, kPoints});
  long long orders[2] = {};
  for (int k = 0; k < 2; ++k) {
    orders[k] = insert(h,
                       "INSERT INTO orders (user_id, out_order_no, status, total_amount, discount_amount, items_snapshot) "
                       "VALUES (?, ?, 'paid', 3000, 0, '[{\"type\":\"server_purchase\"}]')",
                       {c.id, "ORDMX" + std::to_string(n) + "-" + std::to_string(k)});
  }
  for (int k = 0; k < 2; ++k) {
    const long long inst = insert(h,
                                  "INSERT INTO instances (user_id, order_id, product_id, status, cycle, unit_price, expires_at) "
                                  "VALUES (?, ?, ?, 'active', 'monthly', 3000, NOW(3) + INTERVAL 20 DAY)",
                                  {c.id, orders[k], product});
    if (k == 0) c.refundInstance = inst;
  }
  c.unsubscribeOrder = orders[1];
  // Months of earlier business: server purchases, two of every three refunded with their servers
  // terminated, the rest paid with a server still live. With it the planner answers "a customer's
  // paid orders" by merging the user and the status index, as in a live shop.
  for (int k = 0; k < kHistoryOrders; ++k) {
    const bool paid = k % 3 == 0;
    const long long order = insert(
        h,
        "INSERT INTO orders (user_id, out_order_no, status, total_amount, discount_amount, items_snapshot, created_at) "
        "VALUES (?, ?, ?, 3000, 0, '[{\"type\":\"server_purchase\"}]', NOW(3) - INTERVAL 400 DAY)",
        {c.id, "ORDHX" + std::to_string(n) + "-" + std::to_string(k), paid ? "paid" : "refunded"});
    insert(h,
           "INSERT INTO instances (user_id, order_id, product_id, status, cycle, unit_price, expires_at, created_at) "
           "VALUES (?, ?, ?, ?, 'monthly', 3000, NOW(3) + INTERVAL 20 DAY, NOW(3) - INTERVAL 400 DAY)",
           {c.id, order, product, paid ? "active" : "terminated"});
    if (!paid) {
      insert(h,
             "INSERT INTO order_refunds (refund_no, user_id, order_id, instance_id, refund_type, refund_amount, "
             "status, resource_status, created_at) VALUES (?, ?, ?, 0, 'full', 3000, 'success', 'success', "
             "NOW(3) - INTERVAL 400 DAY)",
             {"RFHX" + std::to_string(order), c.id, order});
    }
  }
  c.recharge = "RCMX" + std::to_string(n);
  insert(h,
         "INSERT INTO recharge_orders (user_id, out_trade_no, payment_plugin, payment_method, channel, amount, "
         "amount_cents, status) VALUES (?, ?, 'epay_alipay', 'alipay', 'alipay', 49.90, 4990, 'pending')",
         {c.id, c.recharge});
  c.cartLine = insert(h,
                      "INSERT INTO cart_items (user_id, product_id, cycle, quantity, unit_price) "
                      "VALUES (?, ?, 'monthly', 1, 10.00)",
                      {c.id, product});
  return c;
}

// The gateway's signed call-back of a paid recharge (the service checks the sign).
commerce::RechargeNotifyRequest paidCallback(const std::string& no) {
  commerce::EpayParams p = {{"pid", std::getenv("EPAY_PID")},
                            {"out_trade_no", no},
                            {"money", "49.90"},
                            {"type", "alipay"},
                            {"trade_no", "GW" + no},
                            {"trade_status", "TRADE_SUCCESS"}};
  p["sign"] = commerce::epaySign(p, std::getenv("EPAY_KEY"));
  p["sign_type"] = "MD5";
  commerce::RechargeNotifyRequest req;
  req.Method = "POST";
  req.Params = commerce::NotifyParams(p.begin(), p.end());
  return req;
}

void act(const commerce::Service& s, const Customer& c, int kind, int round, long long mallItem) {
  const auto day = std::chrono::system_clock::now() + std::chrono::hours(24 * round);
  switch (kind) {
    case 0: {
      commerce::CheckoutRequest req;
      req.CartItemIDs = {c.cartLine};
      commerce::Checkout(s, c.id, req);
      return;
    }
    case 1: commerce::CompletePointTask(s, c.id, commerce::kTaskCheckin, "", day); return;
    case 2: commerce::CompletePointTask(s, c.id, commerce::kTaskQQ, "", day); return;
    case 3: commerce::WithdrawPoints(s, c.id, 2000); return;
    case 4: commerce::RefundInstance(s, c.id, c.refundInstance, std::nullopt); return;
    case 5: commerce::UnsubscribeOrder(s, c.id, c.unsubscribeOrder); return;
    case 6: commerce::ClaimMallCoupon(s, c.id, mallItem); return;
    default: commerce::HandleRechargeNotify(s, paidCallback(c.recharge)); return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !std::getenv("EPAY_PID") || !std::getenv("EPAY_KEY")) {
    std::fprintf(stderr, "usage: EPAY_PID=.. EPAY_KEY=.. %s <dsn> [customers] [rounds]\n", argv[0]);
    return 2;
  }
  const int customers = argc > 2 ? std::atoi(argv[2]) : 64;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  db::PoolOptions opts;
  opts.max_open = customers + 8;
  opts.max_idle = customers + 8;
  const db::Handle pool = db::Open(argv[1], nullptr, opts);
  const commerce::Service service = commerce::NewService(pool, {}, nullptr);

  insert(pool, "INSERT INTO product_categories (slug, name, status) VALUES ('mixed', 'Mixed', 'active')", {});
  const long long group = insert(pool, "INSERT INTO product_groups (category_id, slug, name) "
                                       "SELECT id, 'mixed', 'Mixed' FROM product_categories WHERE slug = 'mixed'",
                                 {});
  const long long product =
      insert(pool,
             "INSERT INTO products (group_id, sku, name, status, base_price, stock_policy, stock, min_quantity, "
             "max_quantity) VALUES (?, 'SKU-MIXED', 'Plan', 'active', 10.00, 'tracked', ?, 1, 10)",
             {group, customers * rounds + 1000});
  insert(pool,
         "INSERT INTO product_pricings (product_id, cycle, price, setup_fee, is_enabled, sort_order) "
         "VALUES (?, 'monthly', 10.00, 0, 1, 1)",
         {product});
  const long long coupon = insert(pool, "INSERT INTO promo_codes (code, type, value, is_enabled) "
                                        "VALUES ('MIXED', 'fixed', 500, 1)",
                                  {});
  const long long mallItem =
      insert(pool,
             "INSERT INTO coupon_mall_items (promo_code_id, issuer_user_id, title, points_price, stock_total, "
             "stock_remaining, status) VALUES (?, 0, 'Coupon', 10, ?, ?, 'active')",
             {coupon, customers * rounds, customers * rounds});
  std::vector<Customer> all;
  for (int i = 0; i < customers; ++i) all.push_back(seedCustomer(pool, i, product));
  pool.Query("ANALYZE TABLE orders, instances, order_refunds");

  std::atomic<long> ok{0}, s4xx{0}, s5xx{0};
  const commerce::DeadlockRetryCounts before = commerce::deadlockRetryCounts();
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    std::barrier together(customers);
    std::vector<std::thread> threads;
    for (int i = 0; i < customers; ++i) {
      threads.emplace_back([&, i] {
        together.arrive_and_wait();
        try {
          act(service, all[static_cast<std::size_t>(i)], (i + round) % kKinds, round, mallItem);
          ++ok;
        } catch (...) {
          const auto http = commerce::FindHTTPError(std::current_exception());
          if (http && http->Status < 500) {
            ++s4xx;
          } else {
            ++s5xx;
            std::fprintf(stderr, "5xx: %s\n", commerce::ErrorText(std::current_exception()).c_str());
          }
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const commerce::DeadlockRetryCounts after = commerce::deadlockRetryCounts();

  const long long moneyDrift =
      scalar(pool, "SELECT CAST(SUM(balance) AS SIGNED) FROM users") - customers * kBalance -
      scalar(pool, "SELECT CAST(COALESCE(SUM(delta), 0) AS SIGNED) FROM balance_logs");
  const long long pointsDrift =
      scalar(pool, "SELECT CAST(SUM(available_points) AS SIGNED) FROM user_memberships") - customers * kPoints -
      scalar(pool, "SELECT CAST(COALESCE(SUM(delta), 0) AS SIGNED) FROM point_logs");
  const bool ledgers = moneyDrift == 0 && pointsDrift == 0;
  const long answers = ok + s4xx + s5xx;
  const auto retried = after.retried - before.retried;
  std::printf("answers=%ld ok=%ld s4xx=%ld s5xx=%ld retried=%llu retried_share=%.4f busy=%llu seconds=%.2f ledgers=%s\n",
              answers, ok.load(), s4xx.load(), s5xx.load(), static_cast<unsigned long long>(retried),
              answers > 0 ? static_cast<double>(retried) / static_cast<double>(answers) : 0.0,
              static_cast<unsigned long long>(after.busy - before.busy), seconds, ledgers ? "ok" : "MISMATCH");
  return s5xx == 0 && ledgers ? 0 : 1;
}
