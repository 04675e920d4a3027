// Maintenance jobs against a real database and the upstream fakes: coupon expiry reminders,
// recharge expiry, cloud node health and the ZJMF stock sync.
#include "domain/commerce/admin/maintenance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "db/record_json.h"
#include "domain/commerce/core/interfaces.h"
#include "domain/commerce/core/stored_secret.h"
#include "support/concurrent.h"
#include "support/db_fixture.h"
#include "support/fakes/upstream_fakes.h"
#include "support/seed.h"
#include "upstream_job_fixture.h"

namespace orv::commerce {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeDCIMNode;
using testsupport::FakeZJMFPanel;
using testsupport::InsertRow;
using testsupport::JsonReply;
using testsupport::TextReply;

// 2025-03-07 00:00:00 UTC.
const db::Time kNow = db::Time(std::chrono::sys_days(std::chrono::year_month_day(
    std::chrono::year(2025), std::chrono::month(3), std::chrono::day(7))).time_since_epoch());

// Reads single values back from the database after a job has run. The coupon, recharge and stock
// fixtures below build on it and add their own seeding, while the node health tests use it
// directly.
class MaintenanceTest : public testing::UpstreamJobTest {
 protected:
  // The row is dereferenced without a check, so the query must return one. A COUNT does so even on
  // an empty table.
  static std::int64_t Scalar(const std::string& sql, std::initializer_list<db::Value> params = {}) {
    return pool().QueryRow(sql, params)->Get<std::int64_t>(0);
  }
  static std::string Text(const std::string& sql, std::initializer_list<db::Value> params = {}) {
    return pool().QueryRow(sql, params)->Get<std::string>(0);
  }
};

// ---- coupon reminders ----

class CouponReminderTest : public MaintenanceTest {
 protected:
  // A mall claim of a new coupon expiring at `expires`.
  static std::int64_t Claim(std::int64_t user, const std::string& code, db::Time expires,
                            const std::string& status = "claimed") {
    // The expiry belongs to the promo code and not to the claim, so the code is inserted first and
    // its id goes into the claim. The returned id is the claim's, which the event keys contain.
    const std::int64_t promo = InsertRow(pool(), "promo_codes", {{"code", code}, {"expires_at", expires}});
    return InsertRow(pool(), "coupon_mall_claims",
                     {{"mall_item_id", std::int64_t{1}}, {"promo_code_id", promo}, {"user_id", user}, {"status", status}});
  }
};

TEST_F(CouponReminderTest, WindowIncludesItsEndButNotNowAndARerunSkips) {
  // The message shows local time at UTC+8: midnight plus 9 h 5 min is 09:05 UTC, written as 17:05
  // below.
  const std::int64_t a = Claim(7, "SAVE5", kNow + 9h + 5min);
  Claim(7, "NOW", kNow);                       // expiring exactly now: not reminded
  const std::int64_t c = Claim(8, "END", kNow + 24h);  // exactly the window end: reminded
  Claim(8, "LATE", kNow + 24h + 1s);
  Claim(8, "USED", kNow + 1h, "used");

  // Zero hours and a zero limit fall back to usable defaults: the window reaches 24 hours, as END
  // is found and LATE, one second later, is not. NOW, LATE and USED are missing even from the
  // checked count.
  EXPECT_EQ(NotifyExpiringCoupons(service(), 0, 0, kNow), (Json{{"checked", 2}, {"notified", 2}, {"skipped", 0}}));
  EXPECT_EQ(Text("SELECT content FROM notifications WHERE user_id = 7"),
            "优惠券 SAVE5 将于 2025-03-07 17:05 过期，请及时使用。");
  // User 8 has three claims but gets a reminder only for END, so this query has one row to find.
  auto n = pool().QueryRow(
      "SELECT category, level, sender_name, sender_type, title, link, action_url, is_read, sender_id IS NULL"
      " FROM notifications WHERE user_id = 8");
  EXPECT_EQ(n->Get<std::string>(0), "promotion");
  EXPECT_EQ(n->Get<std::string>(1), "warning");
  EXPECT_EQ(n->Get<std::string>(2), "promotion");
  EXPECT_EQ(n->Get<std::string>(3), "promotion");
  EXPECT_EQ(n->Get<std::string>(4), "优惠券即将过期");
  EXPECT_EQ(n->Get<std::string>(5), "/promotion");
  EXPECT_EQ(n->Get<std::string>(6), "/promotion");
  EXPECT_EQ(n->Get<std::int64_t>(7), 0);
  EXPECT_EQ(n->Get<std::int64_t>(8), 1);
  // The event key is made of the event type, the user id and the claim id, so two claims of one
  // user get different keys.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM notification_events WHERE event_type = 'coupon_expire_reminder'"
                   " AND resource_type = 'coupon_mall_claim' AND event_key IN (?, ?)",
                   {"coupon_expire_reminder:7:" + std::to_string(a), "coupon_expire_reminder:8:" + std::to_string(c)}),
            2);

  // The same claims are found again but counted as skipped, and no second notification is written.
  // The explicit 24 and 200 select the same two claims as the zeros did.
  EXPECT_EQ(NotifyExpiringCoupons(service(), 24, 200, kNow), (Json{{"checked", 2}, {"notified", 0}, {"skipped", 2}}));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM notifications"), 2);
}

TEST_F(CouponReminderTest, SixteenRunsAtOnceRemindEachClaimOnce) {
  for (int i = 0; i < 5; ++i) Claim(100 + i, "C" + std::to_string(i), kNow + std::chrono::hours(i + 1));
  // The slots exist before the threads start and a run writes only to its own, so the vector needs
  // no lock.
  std::vector<Json> summaries(16);
  auto outcomes = testsupport::RunConcurrently(16, [&](int i) {
    summaries[static_cast<std::size_t>(i)] = NotifyExpiringCoupons(service(), 24, 200, kNow);
  });
  std::int64_t notified = 0, skipped = 0;
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    EXPECT_EQ(outcomes[i], "ok");
    // A run that threw leaves its slot null and has no counts to add; its failure shows in
    // outcomes.
    if (summaries[i].is_null()) continue;
    notified += summaries[i]["notified"].get<std::int64_t>();
    skipped += summaries[i]["skipped"].get<std::int64_t>();
  }
  // The 16 runs look at 5 claims each, 80 looks in total. One run wins each claim, which makes 5
  // reminders and 75 skips.
  EXPECT_EQ(notified, 5);
  EXPECT_EQ(skipped, 15 * 5);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM notifications"), 5);
  // Five rows for five different users mean that nobody was reminded twice.
  EXPECT_EQ(Scalar("SELECT COUNT(DISTINCT user_id) FROM notifications"), 5);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM notification_events"), 5);
}

TEST_F(CouponReminderTest, AFailedWriteUndoesTheWholeRunAndKeepsItsCounts) {
  Claim(7, "FIRST", kNow + 1h);
  // This claim expires after FIRST, and the summary below shows one reminder already made when
  // this one fails.
  Claim(999, "BROKEN", kNow + 2h);
  // SIGNAL makes the database itself refuse the insert for user 999, so the failure comes in the
  // middle of the run's writes, and its text must reach the thrown error.
  pool().Exec(
      "CREATE TRIGGER refuse_user_999 BEFORE INSERT ON notifications FOR EACH ROW BEGIN"
      " IF NEW.user_id = 999 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END");
  // A plain try block is used because the summary carried by the error has to be read, not just
  // its type.
  try {
    NotifyExpiringCoupons(service(), 24, 200, kNow);
    ADD_FAILURE() << "no error";
  } catch (const TaskRunError& e) {
    // The counts tell how far the run got, not what was kept: notified is 1 although that
    // notification is rolled back with the rest.
    EXPECT_EQ(e.Summary, (Json{{"checked", 2}, {"notified", 1}, {"skipped", 0}}));
    EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
  }
  // Emptying a table does not remove its triggers, so this one is dropped by hand before it can
  // affect other tests.
  pool().Exec("DROP TRIGGER refuse_user_999");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM notifications"), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM notification_events"), 0);
}

// ---- recharge expiry ----

class RechargeExpiryTest : public MaintenanceTest {
 protected:
  // The counter is static and goes on across tests, which keeps out_trade_no different for the
  // orders made in one process.
  static std::int64_t Order(db::Time created, const std::string& status = "pending") {
    static int n = 0;
    return InsertRow(pool(), "recharge_orders",
                     {{"user_id", std::int64_t{1}}, {"out_trade_no", "R" + std::to_string(++n)}, {"status", status},
                      {"created_at", created}});
  }
  static std::string Status(std::int64_t id) { return Text("SELECT status FROM recharge_orders WHERE id = ?", {id}); }
};

TEST_F(RechargeExpiryTest, UnusableSettingsMeanThirtyMinutes) {
  // The odd milliseconds show that the cutoff is not rounded to whole seconds.
  const db::Time now = kNow + 123ms;
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // nullopt: no row
    std::int64_t minutes;
  };
  // Stored values are JSON text: a number in quotes is still accepted as 10 minutes, while zero, a
  // negative number or a word falls back to 30.
  for (const Case& c : std::vector<Case>{{"absent", std::nullopt, 30},
                                         {"zero", "0", 30},
                                         {"negative", "-5", 30},
                                         {"not a number", "\"abc\"", 30},
                                         {"ten as text", "\"10\"", 10}}) {
    SCOPED_TRACE(c.name);
    // The expected counts cover the whole table, so the orders of the previous case have to go
    // first.
    testsupport::TestDatabase::Get().TruncateAll();
    if (c.stored) testsupport::SeedSettingRaw(pool(), "recharge.expire_minutes", c.stored);
    // An order created exactly at the cutoff is expired, and one created a second later stays
    // pending. The paid order is far older than the cutoff and is left alone because of its
    // status.
    const std::int64_t due = Order(now - std::chrono::minutes(c.minutes));
    const std::int64_t young = Order(now - std::chrono::minutes(c.minutes) + 1s);
    const std::int64_t paid = Order(now - 10h, "paid");
    EXPECT_EQ(ProcessRechargeMaintenance(service(), now),
              (Json{{"expired", 1},
                    {"pending", 1},
                    {"cutoff", db::FormatRFC3339(now - std::chrono::minutes(c.minutes))},
                    {"reconciled", 0},
                    {"reconciliation_supported", false}}));
    EXPECT_EQ(Status(due), "expired");
    EXPECT_EQ(Status(young), "pending");
    EXPECT_EQ(Status(paid), "paid");
  }
  // Half an hour before 00:00:00.123 on 7 March falls on the day before, with the milliseconds
  // kept.
  EXPECT_EQ(db::FormatRFC3339(now - 30min), "2025-03-06T23:30:00.123Z");
}

TEST_F(RechargeExpiryTest, AnOrderPaidDuringTheRunIsNeverExpired) {
  // The run below gets no time and uses the present, so the ages are counted from db::Now(). Two
  // hours is well past the default of 30 minutes.
  const std::int64_t order = Order(db::Now() - 2h);
  const std::int64_t other = Order(db::Now() - 2h);
  // The payment call-back has marked the order paid and not yet committed when the run starts.
  db::Tx payment = pool().Begin();
  // The uncommitted update holds the row lock on this order, so the run has to wait for it while
  // the other order stays unlocked.
  payment.Exec("UPDATE recharge_orders SET status = 'paid' WHERE id = ? AND status = 'pending'", {order});
  // The run needs its own thread, because it blocks until this one commits.
  auto run = std::async(std::launch::async, [&] { return ProcessRechargeMaintenance(service()); });
  ASSERT_EQ(run.wait_for(300ms), std::future_status::timeout);  // waiting on the row lock
  payment.Commit();
  const Json summary = run.get();
  // Once the lock is released the run meets the status paid and passes the order over, so only the
  // other order is counted.
  EXPECT_EQ(summary["expired"], 1);
  EXPECT_EQ(Status(order), "paid");
  EXPECT_EQ(Status(other), "expired");
}

// ---- node health ----

TEST_F(MaintenanceTest, NodeHealthByHowTheNodeAnswers) {
  FakeDCIMNode notFound, broken;
  // An administrator renames the node while it is being checked.
  notFound.Script("GET", "/tasks", [](const testsupport::UpstreamCall&) {
    pool().Exec("UPDATE cloud_servers SET name = 'renamed' WHERE id = 1");
    return TextReply(404, "no such route");
  });
  broken.Script("GET", "/tasks", TextReply(500, "boom"));
  FakeZJMFPanel panel;
  std::string longMessage;
  for (int i = 0; i < 200; ++i) longMessage += "错";  // 600 bytes
  panel.Script("GET", "/host/header", JsonReply(500, {{"msg", longMessage}}));

  // The cases are built from first to last, so the node answering 404 gets id 1, the id the rename
  // uses. Port 1 stands for a node that refuses the connection. A 404 still means online, because
  // the node did answer.
  struct Case {
    std::string name;
    std::int64_t id;
    std::string status;
    std::string message;
  };
  // The check records how the node answered, never what it said (the test's fixed texts).
  const std::vector<Case> cases = {
      {"404 answered", Node("dcim_cloud", notFound.port()), "online", "上游节点可达"},
      {"500 answered", Node("dcim_cloud", broken.port()), "offline", "上游节点响应异常（HTTP 500）"},
      {"refused", Node("dcim_cloud", 1), "offline", "上游登录失败"},
      {"long message", Node("zjmf_finance", panel.port()), "offline", "上游节点响应异常（HTTP 500）"},
  };
  // If this node were checked, the refused connection would turn it offline, so an unchanged
  // online status shows that it was left out.
  const std::int64_t disabled = Node("dcim_cloud", 1, {{"disabled", true}, {"status", "online"}});
  // Backdating the rows lets the test see that a check moves updated_at forward.
  pool().Exec("UPDATE cloud_servers SET updated_at = '2020-01-01'");

  // A limit of 0 does not mean no nodes: the four enabled ones are checked.
  const Json summary = CheckCloudNodeHealth(service(), 0);
  EXPECT_EQ(summary["checked"], 4);
  EXPECT_EQ(summary["healthy"], 1);
  EXPECT_EQ(summary["failed"], 3);
  ASSERT_EQ(summary["failures"].size(), 3u);
  // Failures are listed in node order, so index 2 is the panel with the long message, and its own
  // text is not repeated here.
  EXPECT_EQ(summary["failures"][2]["error"], "上游节点响应异常（HTTP 500）");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = pool().QueryRow(
        "SELECT status, last_check_message, last_check_at IS NOT NULL, updated_at > '2020-01-02', name"
        " FROM cloud_servers WHERE id = ?",
        {c.id});
    EXPECT_EQ(row->Get<std::string>(0), c.status);
    EXPECT_EQ(row->Get<std::string>(1), c.message);
    EXPECT_EQ(row->Get<std::int64_t>(2), 1);
    EXPECT_EQ(row->Get<std::int64_t>(3), 1);
    EXPECT_EQ(row->Get<std::string>(4), c.id == 1 ? "renamed" : "node");
  }
  EXPECT_EQ(Text("SELECT status FROM cloud_servers WHERE id = ?", {disabled}), "online");
  EXPECT_EQ(Scalar("SELECT last_check_at IS NULL FROM cloud_servers WHERE id = ?", {disabled}), 1);
}

TEST_F(MaintenanceTest, ThirtyFiveFailingNodesListTheFirstThirty) {
  for (int i = 0; i < 35; ++i) Node("dcim_cloud", 1);
  const Json summary = CheckCloudNodeHealth(service(), 200);
  EXPECT_EQ(summary["checked"], 35);
  EXPECT_EQ(summary["failed"], 35);
  // The list stops at 30 entries while the failed count still covers all 35. The entries kept are
  // those with the lowest ids, 1 to 30.
  ASSERT_EQ(summary["failures"].size(), 30u);
  EXPECT_EQ(summary["failures"][0]["server_id"], 1);
  EXPECT_EQ(summary["failures"][29]["server_id"], 30);
  EXPECT_EQ(summary["failures"][0]["name"], "node");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM cloud_servers WHERE status = 'offline'"), 35);
}

// ---- ZJMF stock sync ----

TEST(ZJMFStockProductTest, FindsTheProductObjectDepthFirst) {
  // An empty found means that no product was recognised, which differs from a product whose
  // stock_control is null.
  struct Case {
    std::string name;
    Json payload;
    std::optional<Json> found;
  };
  // Used as input and as the expected result: the object comes back whole, with its values still
  // as text.
  const Json inner{{"stock_control", "1"}, {"qty", "-3"}};
  // In the first case the outer object has a qty of its own, yet the nested product is returned,
  // so children are searched before their parent is accepted. A list is searched under products
  // but is refused as the payload itself.
  for (const Case& c : std::vector<Case>{
           {"nested product wins over outer fields", {{"qty", 1}, {"data", {{"product", inner}}}}, inner},
           {"data before products", {{"products", {{{"qty", 2}}}}, {"data", {{"qty", 3}}}}, Json{{"qty", 3}}},
           {"list elements that are not objects are passed over", {{"products", {1, "x", {{"qty", 4}}}}},
            Json{{"qty", 4}}},
           {"stock_control alone, null value", {{"stock_control", nullptr}}, Json{{"stock_control", nullptr}}},
           {"no stock fields anywhere", {{"data", {{"name", "x"}}}}, std::nullopt},
           {"not an object", Json::array({inner}), std::nullopt},
       }) {
    EXPECT_EQ(zjmfStockProduct(c.payload), c.found) << c.name;
  }
}

class StockSyncTest : public MaintenanceTest {
 protected:
  // The handler looks up its reply when the call arrives, so a test can fill replies_ and onCall_
  // after the set-up. The base set-up comes first because Node() needs the database.
  void SetUp() override {
    MaintenanceTest::SetUp();
    panel_.Script("GET", "/cart/get_product_config", [this](const testsupport::UpstreamCall& call) {
      // This runs before the reply is chosen, so whatever it changes in the database happens while
      // the sync is still waiting.
      if (onCall_) onCall_(call.Value("pid"));
      auto it = replies_.find(call.Value("pid"));
      return it == replies_.end() ? JsonReply(404, {{"msg", "no product"}}) : it->second;
    });
    node_ = Node("zjmf_finance", panel_.port());
  }

  // The extra fields are appended to the three set here. Without a node the product belongs to the
  // enabled panel node made in SetUp.
  std::int64_t Product(const std::string& pid, testsupport::Fields extra = {}, std::optional<std::int64_t> node = {}) {
    testsupport::Fields f = {{"api_type", "zjmf_finance"}, {"cloud_server_id", node.value_or(node_)},
                             {"api_identifier", pid}};
    f.insert(f.end(), extra.begin(), extra.end());
    return testsupport::SeedProduct(pool(), f, "").product_id;
  }
  std::pair<std::string, std::int64_t> Stock(std::int64_t id) {
    auto row = pool().QueryRow("SELECT stock_policy, stock FROM products WHERE id = ?", {id});
    return {row->Get<std::string>(0), row->Get<std::int64_t>(1)};
  }

  FakeZJMFPanel panel_;
  std::int64_t node_ = 0;
  // Keyed by upstream product id as text; an id without an entry is answered with 404.
  std::map<std::string, testsupport::FakeHttpResponse> replies_;
  std::function<void(const std::string&)> onCall_;
};

TEST_F(StockSyncTest, UpstreamRepliesDecideThePolicyAndStock) {
  // Text values are read as numbers, and the negative quantity is stored as a stock of 0.
  replies_["11"] = JsonReply(200, {{"status", 200}, {"data", {{"product", {{"stock_control", "1"}, {"qty", "-3"}}}}}});
  // A quantity without stock_control does not make the product tracked: it becomes unlimited with
  // stock 0, whatever the quantity says.
  replies_["12"] = JsonReply(200, {{"status", 200}, {"data", {{"qty", 5}}}});
  // The missing status field is no failure, and the number 1 in the list is passed over on the way
  // to the product.
  replies_["13"] = JsonReply(200, {{"data", {{"products", {1, {{"stock_control", true}, {"qty", 7}, {"hidden", 1}}}}}}});
  replies_["14"] = JsonReply(200, {{"status", 200}, {"data", {{"name", "x"}}}});
  replies_["15"] = JsonReply(500, {{"msg", "维护中"}});
  replies_["16"] = JsonReply(200, {{"data", {{"stock_control", 0}, {"retired", "yes"}}}});
  const std::int64_t outOfStock = Product("11", {{"stock_policy", "tracked"}, {"stock", 9}});
  // The identifier is trimmed before it is sent, so the panel sees 12, and the summary reports it
  // in that form too.
  const std::int64_t qtyOnly = Product(" 12 ", {{"stock_policy", "tracked"}, {"stock", 4}});
  const std::int64_t tracked = Product("13", {{"stock_policy", "unlimited"}, {"stock", 0}});
  const std::int64_t noProduct = Product("14", {{"stock_policy", "tracked"}, {"stock", 2}});
  const std::int64_t httpFail = Product("15", {{"stock_policy", "tracked"}, {"stock", 2}});
  // The values already match the reply for 16, so this row must not be written at all, as its
  // untouched updated_at shows.
  const std::int64_t same = Product("16", {{"stock_policy", "unlimited"}, {"stock", 0}});
  // This product and the next two are the skipped ones, and no call is made for them.
  Product("  ");                                           // blank upstream id
  Product("17", {}, Node("dcim_cloud", panel_.port()));    // not a ZJMF node
  Product("18", {}, Node("zjmf_finance", panel_.port(), {{"disabled", true}}));
  pool().Exec("UPDATE products SET updated_at = '2020-01-01'");
  // An administrator renames a product while the sync asks its upstream.
  onCall_ = [&](const std::string& pid) {
    if (pid == "11") pool().Exec("UPDATE products SET name = 'renamed' WHERE id = ?", {outOfStock});
  };

  const Json summary = SyncZJMFProductStocks(service(), 0);
  EXPECT_EQ(Stock(outOfStock), std::make_pair(std::string("tracked"), std::int64_t{0}));
  EXPECT_EQ(Stock(qtyOnly), std::make_pair(std::string("unlimited"), std::int64_t{0}));
  EXPECT_EQ(Stock(tracked), std::make_pair(std::string("tracked"), std::int64_t{7}));
  // A product whose upstream failed keeps its old policy and stock instead of being reset.
  EXPECT_EQ(Stock(noProduct), std::make_pair(std::string("tracked"), std::int64_t{2}));
  EXPECT_EQ(Stock(httpFail), std::make_pair(std::string("tracked"), std::int64_t{2}));
  EXPECT_EQ(Scalar("SELECT updated_at = '2020-01-01' FROM products WHERE id = ?", {same}), 1);
  EXPECT_EQ(Text("SELECT name FROM products WHERE id = ?", {outOfStock}), "renamed");

  // Checked covers the products that got a usable answer, 3 updated and 1 unchanged; the 2
  // failures are counted apart. Products 11 and 13 are tracked, 12 and 16 unlimited. The hidden
  // mark comes from 13 and the retired mark from 16.
  for (auto [key, value] : std::vector<std::pair<std::string, int>>{
           {"checked", 4}, {"updated", 3}, {"unchanged", 1}, {"failed", 2}, {"skipped", 3}, {"tracked", 2},
           {"unlimited", 2}, {"out_of_stock", 1}, {"hidden", 1}, {"retired", 1}}) {
    EXPECT_EQ(summary[key], value) << key;
  }
  EXPECT_EQ(summary["failures"], (Json{{{"product_id", noProduct}, {"upstream_pid", "14"}, {"error", "魔方财务库存响应未包含产品配置"}},
                                       {{"product_id", httpFail}, {"upstream_pid", "15"}, {"error", "维护中"}}}));
  ASSERT_EQ(summary["updates"].size(), 3u);
  EXPECT_EQ(summary["updates"][0]["product_id"], outOfStock);
  EXPECT_EQ(summary["updates"][0]["stock_policy"], (Json{{"old", "tracked"}, {"new", "tracked"}}));
  // The old value is the stock before the sync, so 9 to 0 is reported even though the policy
  // stayed tracked.
  EXPECT_EQ(summary["updates"][0]["stock"], (Json{{"old", 9}, {"new", 0}}));
  EXPECT_EQ(summary["updates"][1]["upstream_pid"], "12");
  EXPECT_EQ(summary["updates"][2]["hidden"], true);
  // Six products were asked about, 11 to 16, once each.
  EXPECT_EQ(panel_.Calls("GET", "/cart/get_product_config").size(), 6u);
}

}  // namespace
}  // namespace orv::commerce
