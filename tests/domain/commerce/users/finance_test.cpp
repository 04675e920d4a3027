// The admin finance tree: recharge orders and balance logs paged without counting, and the
// recharge figures with today's start in Asia/Shanghai.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "domain/commerce/core/time_words.h"
#include "user_admin_fixture.h"

namespace orv::commerce::testing {
namespace {

using namespace std::chrono_literals;

// Every recharge order seeded here belongs to admin, so the tests tell orders apart by status,
// channel, amount and time, not by user.
class Finance : public UserAdmin {
 protected:
  Reply Get(const std::string& path) { return Do("GET", "/api/v1/admin/finance" + path, AdminToken()); }
  // The caller sets updated_at because the daily figures depend on it: moving an order across the
  // day's start changes whether it counts for today.
  void SeedOrder(const std::string& no, const std::string& status, std::int64_t cents, db::Time updated,
                 const std::string& channel = "epay") {
    InsertRow(pool(), "recharge_orders", {{"user_id", admin}, {"out_trade_no", no}, {"status", status},
                                          {"amount_cents", cents}, {"channel", channel}, {"updated_at", updated}});
  }
};

TEST_F(Finance, FiguresFollowTheShanghaiDay) {
  const Json zeros = {{"total_paid_count", 0}, {"total_paid_cents", 0}, {"today_paid_count", 0},
                      {"today_paid_cents", 0}, {"pending_count", 0}};
  // With no orders stored, the sums must come back as 0 and not as null.
  EXPECT_EQ(Get("/recharge-orders/stats").data(), zeros);
  // Midnight in Shanghai is 16:00 UTC of the day before, so a day cut at UTC midnight would sort A
  // and B wrongly.
  const db::Time today = todayStartUTC();
  SeedOrder("A", "paid", 100, today - 1min);  // 23:59 yesterday
  SeedOrder("B", "paid", 200, today + 1min);
  SeedOrder("C", "pending", 400, today + 1min);
  SeedOrder("D", "failed", 800, today + 1min);
  // Paid orders are A and B, 100 + 200 = 300, and only B falls in today. Each amount is double the
  // one before, so a wrong sum reveals which orders were let in.
  const Json want = {{"total_paid_count", 2}, {"total_paid_cents", 300}, {"today_paid_count", 1},
                     {"today_paid_cents", 200}, {"pending_count", 1}};
  EXPECT_EQ(Get("/recharge-orders/stats").data(), want);
  EXPECT_EQ(Do("GET", "/api/v1/admin/finance/recharge-orders/stats", Token(SeedUser(pool()), "user")).status, 403);
}

TEST_F(Finance, PagesWithoutCountingAndFilters) {
  // Orders 0 to 99 are epay and 100 to 106 alipay, which gives the 7 expected for that channel.
  for (int i = 0; i < 107; ++i) {
    SeedOrder("N" + std::to_string(i), i % 2 ? "paid" : "pending", 100, db::Now(), i < 100 ? "epay" : "alipay");
  }
  struct Case {
    std::string query;
    std::int64_t total;
    std::size_t items;
  };
  // The expected total is the offset plus the rows returned: 100 + 7 = 107, but 50 + 50 = 100 for
  // a full page although 107 exist, and 500 + 0 past the end. A channel of blanks filters nothing.
  const std::vector<Case> cases = {
      {"?offset=100&limit=50", 107, 7},
      {"?offset=50&limit=50", 100, 50},
      {"?offset=500", 500, 0},
      {"?channel=%20%20&limit=200", 107, 107},
      {"?channel=alipay", 7, 7},
  };
  for (const Case& c : cases) {
    Reply r = Get("/recharge-orders" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.data()["total"], c.total) << c.query;
    EXPECT_EQ(r.data()["items"].size(), c.items) << c.query;
  }
  // N10, N100..N106: the odd ones are paid.
  Reply search = Get("/recharge-orders?keyword=N10&status=paid");
  EXPECT_EQ(search.data()["items"].size(), 3u);
  // Of N101, N103 and N105 the last one inserted leads.
  EXPECT_EQ(search.data()["items"][0]["out_trade_no"], "N105");

  const std::int64_t u = SeedUser(pool());
  for (int i = 0; i < 3; ++i) {
    InsertRow(pool(), "balance_logs", {{"user_id", u}, {"change_type", "recharge"}, {"delta", 1}, {"balance_after", i},
                                       {"ref_no", "REF" + std::to_string(i)}});
  }
  InsertRow(pool(), "balance_logs", {{"user_id", admin}, {"change_type", "admin_adjust"}, {"delta", 1}, {"balance_after", 1},
                                     {"remark", "gift"}});
  const std::string spaced = "%20" + std::to_string(u) + "%20";
  struct LogCase {
    std::string query;
    std::size_t items;
  };
  // Four logs exist, three of them for u. A user_id that is not a number and the unknown status
  // parameter are ignored rather than refused, and search looks in both ref_no and remark.
  const std::vector<LogCase> logCases = {{"?user_id=abc", 4}, {"?user_id=" + spaced, 3}, {"?change_type=admin_adjust", 1},
                                         {"?search=REF1", 1},  {"?search=gift", 1},         {"?status=whatever", 4}};
  for (const LogCase& c : logCases) {
    Reply r = Get("/balance-logs" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.data()["items"].size(), c.items) << c.query;
    EXPECT_EQ(r.data()["total"], static_cast<std::int64_t>(c.items)) << c.query;
  }
  Reply first = Get("/balance-logs?user_id=" + spaced);
  EXPECT_EQ(first.data()["items"][0]["ref_no"], "REF2");
  EXPECT_TRUE(first.data()["items"][0]["operator_id"].is_null());
  // Pins the number of fields in an entry, so adding or dropping one in the answer fails here.
  EXPECT_EQ(first.data()["items"][0].size(), 9u);
}

}  // namespace
}  // namespace orv::commerce::testing
