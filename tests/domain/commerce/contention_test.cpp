// Different customers moving money or points at the same moment on the real database: none of
// them waits on a row or a gap that another customer's rows share, a deadlock victim is run again
// before anything is answered, and one that never gets through is answered busy (503), never 500.
// Each route is driven by 32 customers at once over three rounds, each customer with months of
// earlier orders, refunds and servers (so the planner picks the plans of a live shop): every
// answer is a success, every customer's change is done once, and every balance and points
// balance equals the sum of its logs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "db/error.h"
#include "db/handle.h"
#include "domain/commerce/core/transaction.h"
#include "db/row_locks.h"
#include "domain/commerce/instances/paid_changes_fixture.h"
#include "domain/commerce/instances/renewal.h"
#include "domain/commerce/membership/coupon_mall.h"
#include "domain/commerce/membership/points_centre.h"
#include "domain/commerce/orders/checkout.h"
#include "domain/commerce/orders/refunds.h"
#include "domain/commerce/wallet/recharge.h"
#include "support/concurrent.h"
#include "support/fakes/fake_epay.h"

namespace orv::commerce::testing {
namespace {

using testsupport::RunConcurrently;

constexpr int kCustomers = 32;
constexpr int kRounds = 3;
constexpr std::int64_t kStartBalance = 1000000;
constexpr std::int64_t kStartPoints = 100000;
constexpr char kMerchantKey[] = "merchant-key-contention";
constexpr char kMerchantID[] = "2002";

// What a handler answers for a failure: the status of an HTTPError, 503 for a deadlock or a lock
// wait that ran out (the busy answer), 500 for anything else; with its text.
std::string answerOf(const std::exception_ptr& e) {
  if (auto http = FindHTTPError(e)) return std::to_string(http->Status) + " " + http->Error();
  if (isLockContention(e)) return "503 " + testsupport::DescribeException(e);
  return "500 " + testsupport::DescribeException(e);
}

class ContentionTest : public PaidChangesTest {
 protected:
  void SetUp() override {
    PaidChangesTest::SetUp();
    ::setenv("EPAY_PID", kMerchantID, 1);
    ::setenv("EPAY_KEY", kMerchantKey, 1);
  }

  // A new customer with money and points of its own.
  std::int64_t Customer() {
    const std::int64_t id = testsupport::SeedUser(pool(), {{"balance", kStartBalance}});
    InsertRow(pool(), "user_memberships",
              {{"user_id", id}, {"available_points", kStartPoints}, {"total_points", kStartPoints}});
    return id;
  }
  // A paid server purchase of `user` made today (inside the full-refund window) and its server.
  std::int64_t PurchasedServer(std::int64_t user) {
    static int seq = 0;
    const std::int64_t order =
        InsertRow(pool(), "orders", {{"user_id", user}, {"out_order_no", "ORDCT" + std::to_string(++seq)},
                                     {"status", "paid"}, {"total_amount", std::int64_t{3000}},
                                     {"items_snapshot", R"([{"type":"server_purchase"}])"}});
    return InsertRow(pool(), "instances", {{"user_id", user}, {"order_id", order}, {"product_id", current_},
                                          {"status", "active"}, {"cycle", "monthly"}, {"unit_price", std::int64_t{3000}},
                                          {"expires_at", db::Now() + std::chrono::days(20)}});
  }
  static std::int64_t OrderOf(std::int64_t instance) {
    return scalar("SELECT order_id FROM instances WHERE id = ?", {instance});
  }
  std::string RechargeOrder(std::int64_t user) {
    static int seq = 0;
    const std::string no = "RCCT" + std::to_string(1700000000000 + (++seq));
    commerce::RechargeOrder o;
    o.UserID = user;
    o.OutTradeNo = no;
    o.PaymentPlugin = "epay_alipay";
    o.PaymentMethod = "alipay";
    o.Channel = "alipay";
    o.Amount = db::Decimal::FromCents(4990);
    o.AmountCents = 4990;
    o.Status = "pending";
    db::Insert(db::Handle(pool()), o);
    return no;
  }
  static void NotifyPaid(const Service& s, const std::string& no) {
    RechargeNotifyRequest req;
    req.Method = "POST";
    req.Params = testsupport::SignedEpayCallback({{"pid", kMerchantID},
                                                  {"out_trade_no", no},
                                                  {"money", "49.90"},
                                                  {"type", "alipay"},
                                                  {"trade_no", "GW" + no},
                                                  {"trade_status", "TRADE_SUCCESS"}},
                                                 kMerchantKey);
    HandleRechargeNotify(s, req);
  }
  // A mall coupon of 10 points with stock for every claim of the test.
  std::int64_t MallItem() {
    const std::int64_t coupon = InsertRow(pool(), "promo_codes", {{"code", "MALL-CT"}, {"type", "fixed"},
                                                                  {"value", std::int64_t{500}}, {"is_enabled", true}});
    const std::int64_t stock = kCustomers * kRounds;
    return InsertRow(pool(), "coupon_mall_items",
                     {{"promo_code_id", coupon}, {"issuer_user_id", std::int64_t{0}}, {"title", "Coupon"},
                      {"points_price", std::int64_t{10}}, {"stock_total", stock}, {"stock_remaining", stock},
                      {"status", "active"}});
  }
  void Post(std::int64_t user, const std::string& path, const Json& body) {
    const Reply r = Do("POST", path, body, std::to_string(user));
    if (r.status != 200) throw HTTPError(r.status, r.body.dump());
  }
  // Earlier business of `customer`, months old: `orders` server purchases of `product`, two of
  // every three refunded with their servers terminated, the rest paid with a server still live.
  // With a few hundred such orders the planner answers "this customer's paid orders" by merging
  // the user and the status index, as in a live shop, instead of the user index alone.
  void SeedHistory(std::int64_t customer, std::int64_t product, int orders = 12) {
    static std::atomic<int> seq{0};
    const db::Handle h(pool());
    const db::Time then = db::Now() - std::chrono::days(400);
    std::string sql = "INSERT INTO orders (user_id, out_order_no, status, total_amount, items_snapshot, created_at, "
                      "updated_at) VALUES ";
    db::Params params;
    for (int i = 0; i < orders; ++i) {
      sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?)";
      params.insert(params.end(), {customer, "HIST" + std::to_string(++seq), i % 3 == 0 ? "paid" : "refunded",
                                   std::int64_t{3000}, R"([{"type":"server_purchase"}])", then, then});
    }
    h.Exec(sql, params);
    h.Exec("INSERT INTO instances (user_id, order_id, product_id, status, cycle, unit_price, expires_at, created_at, "
           "updated_at) SELECT user_id, id, ?, IF(status = 'paid', 'active', 'terminated'), 'monthly', 3000, ?, ?, ? "
           "FROM orders WHERE user_id = ? AND out_order_no LIKE 'HIST%'",
           {product, db::Now() + std::chrono::days(20), then, then, customer});
    h.Exec("INSERT INTO order_refunds (refund_no, user_id, order_id, instance_id, refund_type, refund_amount, status, "
           "resource_status, created_at, updated_at) SELECT CONCAT('HISTR', id), user_id, id, 0, 'full', 3000, "
           "'success', 'success', ?, ? FROM orders WHERE user_id = ? AND status = 'refunded' "
           "AND out_order_no LIKE 'HIST%'",
           {then, then, customer});
  }
  // Fresh index statistics, and the plan a locking read of a customer's paid orders would get.
  static std::string PaidOrdersPlan(std::int64_t customer) {
    const db::Handle h(pool());
    h.Query("ANALYZE TABLE orders, instances, order_refunds");
    auto row = h.QueryRow("EXPLAIN SELECT id FROM orders WHERE user_id = ? AND id <> 0 AND status = 'paid' ORDER BY id",
                          {customer});
    return row ? row->Get<std::string>(3) : "";
  }

  // Every customer's balance and points are where its logs say they are.
  static void ExpectLedgersMatch(const std::vector<std::int64_t>& customers) {
    for (std::int64_t u : customers) {
      EXPECT_EQ(scalar("SELECT balance FROM users WHERE id = ?", {u}),
                kStartBalance + scalar("SELECT CAST(COALESCE(SUM(delta), 0) AS SIGNED) FROM balance_logs "
                                       "WHERE user_id = ?",
                                       {u}))
          << "customer " << u;
      EXPECT_EQ(scalar("SELECT available_points FROM user_memberships WHERE user_id = ?", {u}),
                kStartPoints + scalar("SELECT CAST(COALESCE(SUM(delta), 0) AS SIGNED) FROM point_logs "
                                      "WHERE user_id = ?",
                                      {u}))
          << "customer " << u;
    }
  }
};

// The count of a customer's paid orders apart from its history; parameters: customer, subject.
constexpr char kNewPaidOrders[] =
    "SELECT COUNT(*) FROM orders WHERE user_id = ? AND ? > 0 AND status = 'paid' AND out_order_no NOT LIKE 'HIST%'";

// One money or points route: what a customer needs before it (returns the id it acts on), the
// request, and the count that is 1 once the customer's change is done (customer id, that id).
struct Route {
  std::string name;
  std::function<std::int64_t(std::int64_t customer)> prepare;
  std::function<void(std::int64_t customer, std::int64_t subject)> request;
  std::string doneOnce;  // SQL counting the change; parameters: customer, subject
};

TEST_F(ContentionTest, ThirtyTwoCustomersAtOnceOnEachMoneyAndPointsRouteAreAllServedOnce) {
  const std::int64_t product = testsupport::SeedProduct(pool(), {{"stock_policy", "unlimited"}}, "monthly", 10.0).product_id;
  const std::int64_t mallItem = MallItem();
  std::map<std::int64_t, std::string> recharges;
  std::mutex rechargesMu;
  const std::vector<Route> routes = {
      {"checkout",
       [&](std::int64_t u) {
         return InsertRow(pool(), "cart_items", {{"user_id", u}, {"product_id", product}, {"cycle", "monthly"},
                                                 {"quantity", std::int64_t{1}}});
       },
       [&](std::int64_t u, std::int64_t line) {
         CheckoutRequest req;
         req.CartItemIDs = {line};
         Checkout(*service_, u, req);
       },
       kNewPaidOrders},
      {"renewal", [&](std::int64_t u) { return Server(15, "monthly", 3000, {{"user_id", u}}); },
       [&](std::int64_t u, std::int64_t id) { Post(u, Path(id, "/renew"), Json{{"cycles", 1}}); },
       kNewPaidOrders},
      {"paid upgrade", [&](std::int64_t u) { return Server(15, "monthly", 5000, {{"user_id", u}}); },
       [&](std::int64_t u, std::int64_t id) { Post(u, Path(id, "/upgrade"), Json{{"product_id", target_}}); },
       kNewPaidOrders},
      {"instance refund", [&](std::int64_t u) { return PurchasedServer(u); },
       [&](std::int64_t u, std::int64_t id) { Post(u, Path(id, "/refund"), Json::object()); },
       "SELECT COUNT(*) FROM order_refunds r JOIN instances i ON i.order_id = r.order_id "
       "WHERE r.user_id = ? AND i.id = ? AND i.status = 'terminated'"},
      {"unsubscribe", [&](std::int64_t u) { return OrderOf(PurchasedServer(u)); },
       [&](std::int64_t u, std::int64_t order) { UnsubscribeOrder(*service_, u, order); },
       "SELECT COUNT(*) FROM order_refunds WHERE user_id = ? AND order_id = ?"},
      {"check-in", [](std::int64_t) { return std::int64_t{0}; },
       [&](std::int64_t u, std::int64_t) { CompletePointTask(*service_, u, kTaskCheckin, "", db::Now()); },
       "SELECT COUNT(*) FROM point_tasks WHERE user_id = ? AND ? = 0"},
      {"points task", [](std::int64_t) { return std::int64_t{0}; },
       [&](std::int64_t u, std::int64_t) { CompletePointTask(*service_, u, kTaskQQ, "", db::Now()); },
       "SELECT COUNT(*) FROM point_tasks WHERE user_id = ? AND ? = 0"},
      {"points withdrawal", [](std::int64_t) { return std::int64_t{0}; },
       [&](std::int64_t u, std::int64_t) { WithdrawPoints(*service_, u, 2000); },
       "SELECT COUNT(*) FROM point_withdrawals WHERE user_id = ? AND ? = 0"},
      {"mall claim", [&](std::int64_t) { return mallItem; },
       [&](std::int64_t u, std::int64_t item) { ClaimMallCoupon(*service_, u, item); },
       "SELECT COUNT(*) FROM coupon_mall_claims WHERE user_id = ? AND mall_item_id = ?"},
      {"recharge call-back",
       [&](std::int64_t u) {
         const std::string no = RechargeOrder(u);
         std::lock_guard lock(rechargesMu);
         recharges[u] = no;
         return u;
       },
       [&](std::int64_t, std::int64_t u) {
         std::string no;
         {
           std::lock_guard lock(rechargesMu);
           no = recharges.at(u);
         }
         NotifyPaid(*service_, no);
       },
       "SELECT COUNT(*) FROM balance_logs WHERE user_id = ? AND change_type = 'recharge' AND ? > 0"},
  };

  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    for (int round = 1; round <= kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::vector<std::int64_t> customers, subjects;
      for (int i = 0; i < kCustomers; ++i) {
        customers.push_back(Customer());
        SeedHistory(customers.back(), product);
        subjects.push_back(route.prepare(customers.back()));
      }
      const std::vector<std::string> out = RunConcurrently(
          kCustomers,
          [&](int i) { route.request(customers[static_cast<std::size_t>(i)], subjects[static_cast<std::size_t>(i)]); },
          answerOf);
      EXPECT_EQ(testsupport::Count(out, "ok"), kCustomers) << ::testing::PrintToString(out);
      for (int i = 0; i < kCustomers; ++i) {
        const auto k = static_cast<std::size_t>(i);
        EXPECT_EQ(scalar(route.doneOnce, {customers[k], subjects[k]}), 1) << "customer " << customers[k];
      }
      ExpectLedgersMatch(customers);
    }
  }
}

// A victim is run again after a short wait, up to five runs in all; one still a victim after the
// fifth is answered busy, and nothing else is retried.
TEST_F(ContentionTest, AVictimIsRunAgainAFewTimesThenAnsweredBusy) {
  const db::Handle h(pool());
  const auto deadlock = [] { return db::Error(1213, "40001", "Deadlock found when trying to get lock"); };
  struct Case {
    int deadlocks;
    int wantRuns;
    std::string want;
  };
  const Case cases[] = {
      {0, 1, "ok"},
      {1, 2, "ok"},
      {4, 5, "ok"},
      {5, 5, "503 服务繁忙，请稍后重试"},
      {100, 5, "503 服务繁忙，请稍后重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deadlocks);
    const DeadlockRetryCounts before = deadlockRetryCounts();
    int runs = 0;
    std::string got = "ok";
    try {
      retryOnDeadlock(h, [&] {
        if (++runs <= c.deadlocks) throw deadlock();
      });
    } catch (...) {
      got = answerOf(std::current_exception());
    }
    EXPECT_EQ(runs, c.wantRuns);
    EXPECT_EQ(got, c.want);
    const DeadlockRetryCounts after = deadlockRetryCounts();
    EXPECT_EQ(after.retried - before.retried, c.deadlocks > 0 ? 1u : 0u);
    EXPECT_EQ(after.busy - before.busy, c.deadlocks >= 5 ? 1u : 0u);
  }
  int runs = 0;
  EXPECT_THROW(retryOnDeadlock(h, [&] {
                 ++runs;
                 throw db::Error(1205, "HY000", "Lock wait timeout exceeded");
               }),
               db::Error);
  EXPECT_EQ(runs, 1);

  // A deadlock that reaches a customer's handler on its own is the busy answer too.
  http::Response res;
  WriteError(res, std::make_exception_ptr(deadlock()), logger_, "test");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(Json::parse(res.body)["detail"], "服务繁忙，请稍后重试");
}


// Sixteen customers with months of history each buy a server of one product with tracked stock
// and refund it at once, three rounds: they share the product row and nothing else, so every
// one is served, each order is refunded once and every balance equals its logs.
TEST_F(ContentionTest, SixteenCustomersBuyAndRefundTheirOwnServersAmidHistory) {
  constexpr int kBuyers = 16;
  constexpr std::int64_t kStock = 1000;
  const std::int64_t product =
      testsupport::SeedProduct(pool(), {{"stock_policy", "tracked"}, {"stock", kStock}}, "monthly", 10.0).product_id;
  std::vector<std::int64_t> customers;
  for (int i = 0; i < kBuyers; ++i) {
    customers.push_back(Customer());
    SeedHistory(customers.back(), product);
  }
  for (int i = 0; i < 24; ++i) SeedHistory(Customer(), product);
  ASSERT_NE(PaidOrdersPlan(customers.front()), "ref") << "the history is too thin for the plans of a live shop";

  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::int64_t> lines, orders(kBuyers);
    for (std::int64_t u : customers) {
      lines.push_back(InsertRow(pool(), "cart_items", {{"user_id", u}, {"product_id", product}, {"cycle", "monthly"},
                                                       {"quantity", std::int64_t{1}}}));
    }
    const std::vector<std::string> out = RunConcurrently(
        kBuyers,
        [&](int i) {
          const auto k = static_cast<std::size_t>(i);
          CheckoutRequest req;
          req.CartItemIDs = {lines[k]};
          orders[k] = Checkout(*service_, customers[k], req).OrderID;
          RefundInstance(*service_, customers[k], scalar("SELECT id FROM instances WHERE order_id = ?", {orders[k]}),
                         std::nullopt);
        },
        answerOf);
    EXPECT_EQ(testsupport::Count(out, "ok"), kBuyers) << ::testing::PrintToString(out);
    for (std::size_t k = 0; k < customers.size(); ++k) {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ?", {orders[k]}), 1)
          << "customer " << customers[k];
    }
    ExpectLedgersMatch(customers);
    EXPECT_GE(scalar("SELECT stock FROM products WHERE id = ?", {product}), 0);
  }
}

// Locks the index entries of `customer`'s rows of `table` (read by `user_id`) inside `tx`, as
// transactions that read or change them through those indexes hold them: the primary key and, for
// each (index, column), the entries of the customer's rows only (an index whose entries go
// (column, id), so that `column = ? AND id IN (...)` passes no other entry).
void LockAllOf(const db::Handle& tx, std::int64_t customer, const std::string& table,
               const std::vector<std::pair<std::string, std::string>>& indexes) {
  const std::vector<std::int64_t> ids = db::IDsOf(tx.Query("SELECT id FROM " + table + " WHERE user_id = ?", {customer}));
  if (ids.empty()) return;
  db::LockIDs(tx, table, ids);
  std::string in;
  db::Params idParams;
  for (std::int64_t id : ids) {
    in += in.empty() ? "?" : ", ?";
    idParams.emplace_back(id);
  }
  for (const auto& [index, column] : indexes) {
    for (const db::Row& v : tx.Query("SELECT DISTINCT " + column + " FROM " + table + " WHERE id IN (" + in + ") AND " +
                                         column + " IS NOT NULL",
                                     idParams)) {
      db::Params params{v.Get<db::Value>(0)};
      params.insert(params.end(), idParams.begin(), idParams.end());
      tx.Query("SELECT id FROM " + table + " FORCE INDEX (" + index + ") WHERE " + column + " = ? AND id IN (" + in +
                   ") FOR UPDATE",
               params);
    }
  }
}

// While one connection holds customer A's users row and every entry of A's orders, servers,
// refunds, points and balance rows, customer B's money and points changes on another connection
// (its lock wait cut to 2 s) all go through: none of them waits on a row of A.
TEST_F(ContentionTest, ACustomersChangesNeverWaitOnAnotherCustomersLockedRows) {
  const std::int64_t product =
      testsupport::SeedProduct(pool(), {{"stock_policy", "tracked"}, {"stock", std::int64_t{1000}}}, "monthly", 10.0)
          .product_id;
  const std::int64_t a = Customer(), b = Customer();
  SeedHistory(a, product);
  SeedHistory(b, product);
  for (int i = 0; i < 40; ++i) SeedHistory(Customer(), product);
  PurchasedServer(a);
  WithdrawPoints(*service_, a, 2000);
  ASSERT_NE(PaidOrdersPlan(b), "ref") << "the history is too thin for the plans of a live shop";

  const std::int64_t refunded = PurchasedServer(b);
  const std::int64_t unsubscribed = OrderOf(PurchasedServer(b));
  const std::int64_t renewed = Server(15, "monthly", 3000, {{"user_id", b}});
  const std::int64_t line = InsertRow(pool(), "cart_items", {{"user_id", b}, {"product_id", product},
                                                             {"cycle", "monthly"}, {"quantity", std::int64_t{1}}});
  db::Conn conn = pool().Acquire();
  conn.Discard();  // the session setting below must not reach other tests
  conn.Exec("SET SESSION innodb_lock_wait_timeout = 2");
  const Service sb = service_->withDB(db::Handle(conn));
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"refund", [&] { RefundInstance(sb, b, refunded, std::nullopt); }},
      {"unsubscription", [&] { UnsubscribeOrder(sb, b, unsubscribed); }},
      {"renewal", [&] { RenewInstance(sb, b, renewed, 1); }},
      {"checkout",
       [&] {
         CheckoutRequest req;
         req.CartItemIDs = {line};
         Checkout(sb, b, req);
       }},
      {"check-in", [&] { CompletePointTask(sb, b, kTaskCheckin, "", db::Now()); }},
      {"withdrawal", [&] { WithdrawPoints(sb, b, 2000); }},
  };

  std::map<std::string, std::string> got;
  db::Handle(pool()).Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
    tx.Query("SELECT id FROM users WHERE id = ? FOR UPDATE", {a});
    LockAllOf(tx, a, "orders", {{"idx_orders_user_id", "user_id"}, {"idx_orders_status", "status"}});
    LockAllOf(tx, a, "instances",
              {{"idx_instances_user_status", "user_id"}, {"idx_instances_order_id", "order_id"},
               {"idx_instances_status_id", "status"}});
    LockAllOf(tx, a, "order_refunds", {{"idx_order_refunds_user_id", "user_id"}});
    LockAllOf(tx, a, "user_memberships", {});
    LockAllOf(tx, a, "balance_logs", {{"idx_balance_logs_user_id_id", "user_id"}});
    LockAllOf(tx, a, "point_logs", {{"idx_point_logs_user_id", "user_id"}});
    LockAllOf(tx, a, "point_withdrawals", {{"idx_point_withdrawals_user_id", "user_id"}});
    for (const auto& [name, change] : changes) {
      try {
        change();
        got[name] = "ok";
      } catch (...) {
        got[name] = answerOf(std::current_exception());
      }
    }
  });
  for (const auto& [name, change] : changes) EXPECT_EQ(got[name], "ok") << name;
  ExpectLedgersMatch({a, b});
}

// A lock wait that runs out is the busy answer, never 500, and nothing of its change is kept:
// B's checkout writes its order and pays before it waits for the product row held here.
TEST_F(ContentionTest, ALockWaitThatRunsOutIsAnsweredBusyAndKeepsNothing) {
  const std::int64_t product =
      testsupport::SeedProduct(pool(), {{"stock_policy", "tracked"}, {"stock", std::int64_t{10}}}, "monthly", 10.0)
          .product_id;
  const std::int64_t b = Customer();
  const std::int64_t line = InsertRow(pool(), "cart_items", {{"user_id", b}, {"product_id", product},
                                                             {"cycle", "monthly"}, {"quantity", std::int64_t{1}}});
  db::Conn conn = pool().Acquire();
  conn.Discard();  // the session setting below must not reach other tests
  conn.Exec("SET SESSION innodb_lock_wait_timeout = 1");
  const Service sb = service_->withDB(db::Handle(conn));

  std::exception_ptr failure;
  db::Handle(pool()).Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
    tx.Query("SELECT id FROM products WHERE id = ? FOR UPDATE", {product});
    try {
      CheckoutRequest req;
      req.CartItemIDs = {line};
      Checkout(sb, b, req);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  ASSERT_TRUE(failure) << "the checkout did not wait for the product row";
  EXPECT_TRUE(isLockWaitTimeout(failure)) << testsupport::DescribeException(failure);
  http::Response res;
  WriteError(res, failure, logger_, "test");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(Json::parse(res.body)["detail"], "服务繁忙，请稍后重试");

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM orders WHERE user_id = ?", {b}), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM instances WHERE user_id = ?", {b}), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM cart_items WHERE id = ?", {line}), 1);
  EXPECT_EQ(scalar("SELECT stock FROM products WHERE id = ?", {product}), 10);
  ExpectLedgersMatch({b});
  EXPECT_EQ(scalar("SELECT balance FROM users WHERE id = ?", {b}), kStartBalance);
}

}  // namespace
}  // namespace orv::commerce::testing
