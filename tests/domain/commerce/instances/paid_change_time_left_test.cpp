// What a paid change costs when time was paid ahead, and when none is left: every change is charged
// for all the time up to the expiry, the refund right after gives back no more than that, a server
// whose expiry passed is refused before anything is paid or sent, and the state the charge is
// computed from is read under the owner's lock.
#include <future>

#include "domain/commerce/instances/paid_changes.h"
#include "domain/commerce/orders/lock_probe.h"
#include "domain/commerce/orders/refunds.h"
#include "domain/commerce/orders/service_orders.h"
#include "domain/commerce/upstream/outbox.h"
#include "paid_changes_fixture.h"

namespace orv::commerce::testing {
namespace {

using testsupport::RunConcurrently;

constexpr std::int64_t kMonth = 30 * 86400;

class PaidChangeTimeLeftTest : public PaidChangesTest {
 protected:
  void SetUp() override {
    PaidChangesTest::SetUp();
    // The node lists disk 4 at 10 GB, which a resize is priced from.
    node_.Script("GET", "/clouds/12", testsupport::JsonReply(200, {{"data", {{"id", 12}, {"status", "on"},
                                                                           {"disk", {{{"id", 4}, {"size", 10}}, {{"id", 9}}}}}}}));
  }
  // A server of the current package (50.00 a month) bought 15 days ago by a real purchase order,
  // 15 days left.
  std::int64_t PurchasedServer(int boughtDaysAgo = 15) {
    const std::int64_t order = InsertRow(
        pool(), "orders",
        {{"user_id", user_},
         {"out_order_no", "ORDP" + std::to_string(++seq_)},
         {"status", "paid"},
         {"total_amount", std::int64_t{5000}},
         {"discount_amount", std::int64_t{0}},
         {"items_snapshot", Json::array({Json{{"type", "server_purchase"}, {"product_id", current_},
                                              {"cycle", "monthly"}, {"quantity", 1}, {"unit_price_cents", 5000},
                                              {"addon_price_cents", 0}}})
                                .dump()},
         {"created_at", db::Now() - std::chrono::days(boughtDaysAgo)}});
    const Json markers{{"local_stock_checkout", {{"decremented", true}, {"product_id", current_}}},
                       {"local_billing", {{"paid_amount_cents", 5000}}}};
    return Server(15, "monthly", 5000, {{"order_id", order}, {"upstream_payload", markers.dump()}});
  }

  std::int64_t SecondsLeft(std::int64_t id, db::Time at) {
    return std::chrono::duration_cast<std::chrono::seconds>(*Load(id).ExpiresAt - at).count();
  }
  // Every balance equals its logs: the starting balance plus every logged change.
  void ExpectBalanceEqualsLogs(std::int64_t start) {
    EXPECT_EQ(Balance(), start + scalar("SELECT CAST(COALESCE(SUM(delta), 0) AS SIGNED) FROM balance_logs "
                                        "WHERE user_id = ?",
                                        {user_}));
    EXPECT_GE(Balance(), 0);
  }

  int seq_ = 0;
};

struct ChangeRoute {
  const char* label;
  const char* method;
  std::string path;
  Json body;
};

// Each change adds 3000 a month: the upgrade 50.00 -> 80.00, a 30 GB disk at 1.00 a GB, disk 4
// (10 GB at the node) resized to 40 GB.
std::vector<ChangeRoute> changeRoutes(std::int64_t target) {
  return {{"upgrade", "POST", "/upgrade", Json{{"product_id", target}}},
          {"disk add", "POST", "/disks", Json{{"size", 30}}},
          {"disk resize", "PUT", "/disks/4/resize", Json{{"size", 40}}}};
}

// {0, 1, 35 periods paid ahead} x {upgrade, disk add, disk resize}: the charge is 3000 x the
// seconds left / one month, rounded up (within a cent of the seconds the call took); the quote
// shows that time and that amount; the refund right after, outside the full-refund window, gives
// back no more than the change was charged, and the balance equals its logs.
TEST_F(PaidChangeTimeLeftTest, AChangeIsChargedForAllTheTimeLeft) {
  testsupport::SeedSetting(pool(), "refund.full_refund_days", -1);
  for (const std::int64_t prepaid : {0, 1, 35}) {
    for (const ChangeRoute& c : changeRoutes(target_)) {
      SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(prepaid) + " periods prepaid");
      const std::int64_t start = 10'000'000;
      SetBalance(start);
      db::Handle(pool()).Exec("DELETE FROM balance_logs WHERE user_id = ?", {user_});
      const std::int64_t id = PurchasedServer();
      if (prepaid > 0) {
        Reply renewed = Do("POST", Path(id, "/renew"), Json{{"cycles", prepaid}});
        ASSERT_EQ(renewed.status, 200) << renewed.body.dump();
      }
      const std::string quoteRoute = c.label == std::string("disk resize") ? "/disks/4/resize/quote"
                                     : c.label == std::string("upgrade")   ? "/upgrade/quote"
                                                                           : "/disks/quote";
      Reply quote = Do("POST", Path(id, quoteRoute), c.body);
      ASSERT_EQ(quote.status, 200) << quote.body.dump();

      const db::Time before = db::Now();
      const std::int64_t balanceBefore = Balance();
      Reply r = Do(c.method, Path(id, c.path), c.body);
      const db::Time after = db::Now();
      ASSERT_EQ(r.status, 200) << r.body.dump();
      const std::int64_t charged = r.data()["charged"].get<std::int64_t>();
      const auto expected = [](std::int64_t seconds) { return (3000 * seconds + kMonth - 1) / kMonth; };
      EXPECT_GE(charged, expected(SecondsLeft(id, after)) - 1);
      EXPECT_LE(charged, expected(SecondsLeft(id, before)) + 1);
      // 15 days plus the periods paid ahead: about 1,500 + 3,000 a period.
      EXPECT_NEAR(static_cast<double>(charged), 1500.0 + 3000.0 * static_cast<double>(prepaid), 2.0);
      EXPECT_EQ(Balance(), balanceBefore - charged);
      // The quote showed the time it charges for and about the same amount.
      EXPECT_NEAR(quote.data()["remaining_seconds"].get<double>(), static_cast<double>(SecondsLeft(id, before)), 5.0);
      EXPECT_EQ(quote.data()["charged_until"], db::FormatRFC3339(*Load(id).ExpiresAt));
      EXPECT_NEAR(quote.data()["current_charge"].get<double>(), static_cast<double>(charged), 1.0);

      const std::int64_t changeOrder = r.data()["order_id"].get<std::int64_t>();
      Reply refund = Do("POST", Path(id, "/refund"), Json::object());
      ASSERT_EQ(refund.status, 200) << refund.body.dump();
      const std::int64_t back =
          scalar("SELECT CAST(COALESCE(SUM(refund_amount), 0) AS SIGNED) FROM order_refunds WHERE order_id = ?",
                 {changeOrder});
      EXPECT_LE(back, charged);
      EXPECT_GE(back, charged - 2);  // a second or two of it used
      ExpectBalanceEqualsLogs(start);
    }
  }
}

// A server whose expiry passed but which the expiry pass has not suspended yet (still "active"),
// and one it has suspended: every paid change is refused before anything is charged or sent, and
// so is its quote (once answered 200 with a charge of 0 while the change was refused), before the
// node is asked for anything.
TEST_F(PaidChangeTimeLeftTest, AServerPastItsExpiryIsRefusedUntilRenewed) {
  SetBalance(100000);
  for (const char* status : {"active", "suspended"}) {
    const std::int64_t id = Server(-1, "monthly", 5000, {{"status", std::string(status)}});
    for (const ChangeRoute& c : changeRoutes(target_)) {
      SCOPED_TRACE(std::string(status) + ", " + c.label);
      Reply r = Do(c.method, Path(id, c.path), c.body);
      EXPECT_EQ(r.status, 409) << r.body.dump();
      if (std::string(status) == "active") EXPECT_EQ(r.detail(), kPaidChangeExpired);
    }
    for (const auto& [quote, body] : {std::pair{"/upgrade/quote", Json{{"product_id", target_}}},
                                      std::pair{"/disks/quote", Json{{"size", 20}}},
                                      std::pair{"/disks/4/resize/quote", Json{{"size", 50}}}}) {
      SCOPED_TRACE(std::string(status) + ", " + quote);
      Reply q = Do("POST", Path(id, quote), body);
      EXPECT_EQ(q.status, 409) << q.body.dump();
      if (std::string(status) == "active") EXPECT_EQ(q.detail(), kPaidChangeExpired);
    }
  }
  EXPECT_EQ(Balance(), 100000);
  EXPECT_TRUE(Orders().empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs"), 0);
  EXPECT_TRUE(node_.Calls().empty());
}

// The state the charge is computed from is read under the owner's lock: a change waiting for that
// lock while the holder ends the server (as a refund does) or lets its time run out is refused
// once it gets the lock, with nothing charged or sent; one waiting while the holder renews is
// charged for the renewed time.
TEST_F(PaidChangeTimeLeftTest, TheChargeIsDecidedUnderTheOwnersLock) {
  struct Case {
    const char* label;
    std::string change;  // what the holder commits while the change waits
    int status;
  };
  const Case cases[] = {
      {"ended meanwhile", "status = 'terminated'", 404},
      {"expired meanwhile", "expires_at = DATE_SUB(NOW(6), INTERVAL 1 SECOND)", 409},
      {"renewed meanwhile", "expires_at = DATE_ADD(expires_at, INTERVAL 30 DAY)", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetBalance(100000);
    const std::size_t ordersBefore = Orders().size();
    const std::size_t callsBefore = node_.Calls("POST", "/clouds/12/upgrade").size();
    const std::int64_t id = Server(15);

    db::Tx holder = pool().Begin();
    holder.Query("SELECT id FROM users WHERE id = ? FOR UPDATE", {user_});
    std::future<Reply> running =
        std::async(std::launch::async, [&] { return Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}}); });
    // Seen waiting in three polls in a row: a locking read that merely passes is not a wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int seen = 0;
    while (seen < 3 && std::chrono::steady_clock::now() < deadline &&
           running.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      seen = transactionsWaitingForALock(pool()) > 0 ? seen + 1 : 0;
    }
    if (seen < 3) holder.Rollback();
    ASSERT_EQ(seen, 3) << "the change never waited for the owner's lock";
    holder.Exec("UPDATE instances SET " + c.change + " WHERE id = ?", {id});
    holder.Commit();
    const Reply r = running.get();
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    if (c.status == 200) {
      // 15 days and the month renewed meanwhile: 3,000 x 45 / 30.
      EXPECT_NEAR(r.data()["charged"].get<double>(), 4500.0, 1.0);
      EXPECT_EQ(Balance(), 100000 - r.data()["charged"].get<std::int64_t>());
    } else {
      EXPECT_EQ(Balance(), 100000);
      EXPECT_EQ(Orders().size(), ordersBefore);
      EXPECT_EQ(node_.Calls("POST", "/clouds/12/upgrade").size(), callsBefore);
    }
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
  }
}

// 16 upgrades of 16 servers with 35 periods paid ahead, at once, on a balance that pays one of
// them: exactly one is charged (for all its time), the others are refused, the balance never goes
// below 0 and is written once.
TEST_F(PaidChangeTimeLeftTest, ConcurrentPrepaidUpgradesOnOneBalanceChargeOnce) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(Server(15 + 35 * 30));
  const std::int64_t one = 3000 * 35 + 1500;  // about what one costs
  SetBalance(one + 1000);
  std::vector<std::string> out = RunConcurrently(16, [&](int i) {
    Reply r = Do("POST", Path(ids[static_cast<std::size_t>(i)], "/upgrade"), Json{{"product_id", target_}});
    if (r.status != 200) throw std::runtime_error(std::to_string(r.status) + " " + r.detail());
  });
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 1);
  EXPECT_EQ(std::count(out.begin(), out.end(), "402 balance not enough"), 15);
  ASSERT_EQ(Orders().size(), 1u);
  EXPECT_NEAR(static_cast<double>(Orders().front().TotalAmount), static_cast<double>(one), 2.0);
  EXPECT_EQ(Balance(), one + 1000 - Orders().front().TotalAmount);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ?", {user_}), 1);
  EXPECT_EQ(node_.Calls("POST").size(), 1u);
}

// A package priced 0 (its renewal amount is only the paid disk it holds) changed to one of 80.00:
// the quote and the charge are the whole 80.00 for the time left, not 80.00 less the disk, which
// stays with the server and is paid on top at renewal. 16 upgrades of it at once: one charge.
TEST_F(PaidChangeTimeLeftTest, APackagePricedNothingPaysTheWholeTargetPrice) {
  const std::int64_t id = Server(15 + 30, "monthly", 0, {{"next_renew_amount", std::int64_t{1000}}});
  ActiveDisk(id, 1000);
  const Reply quote = Do("POST", Path(id, "/upgrade/quote"), Json{{"product_id", target_}});
  ASSERT_EQ(quote.status, 200) << quote.body.dump();
  EXPECT_EQ(quote.data()["current_unit_price"], 0);
  EXPECT_EQ(quote.data()["price_diff_cents"], 8000);
  EXPECT_NEAR(quote.data()["current_charge"].get<double>(), 12000.0, 1.0);
  EXPECT_EQ(quote.data()["new_renew_amount"], 9000);

  const std::int64_t start = 12000 + 500;
  SetBalance(start);
  std::vector<std::string> out = RunConcurrently(16, [&](int) {
    Reply r = Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}});
    if (r.status != 200) throw std::runtime_error(std::to_string(r.status) + " " + r.detail());
  });
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 1);
  ASSERT_EQ(Orders().size(), 1u);
  EXPECT_NEAR(static_cast<double>(Orders().front().TotalAmount), 12000.0, 1.0);
  EXPECT_EQ(Balance(), start - Orders().front().TotalAmount);
  ExpectBalanceEqualsLogs(start);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ?", {user_}), 1);
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/upgrade").size(), 1u);
  EXPECT_EQ(Load(id).ProductID, target_);
  EXPECT_EQ(Load(id).UnitPrice, 8000);
  EXPECT_EQ(Load(id).NextRenewAmount, 9000);
}

// A change to a package priced 0 costs nothing, and the server then renews at what the quote said:
// its paid disk alone, not the 50.00 of the package it left. 16 such changes at once: one order.
TEST_F(PaidChangeTimeLeftTest, AChangeToAPackagePricedNothingRenewsAtWhatItsQuoteSaid) {
  const std::int64_t free = Package(0.0);
  const std::int64_t id = Server(15, "monthly", 5000, {{"next_renew_amount", std::int64_t{6000}}});
  ActiveDisk(id, 1000);
  const Reply quote = Do("POST", Path(id, "/upgrade/quote"), Json{{"product_id", free}});
  ASSERT_EQ(quote.status, 200) << quote.body.dump();
  EXPECT_EQ(quote.data()["current_charge"], 0);
  EXPECT_EQ(quote.data()["new_unit_price"], 0);
  EXPECT_EQ(quote.data()["new_renew_amount"], 1000);

  const std::int64_t start = 500;
  SetBalance(start);
  std::vector<std::string> out = RunConcurrently(16, [&](int) {
    Reply r = Do("POST", Path(id, "/upgrade"), Json{{"product_id", free}});
    if (r.status != 200) throw std::runtime_error(std::to_string(r.status) + " " + r.detail());
  });
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 1);
  ASSERT_EQ(Orders().size(), 1u);
  EXPECT_EQ(Orders().front().TotalAmount, 0);
  ExpectBalanceEqualsLogs(start);
  EXPECT_EQ(Balance(), start);
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/upgrade").size(), 1u);
  EXPECT_EQ(Load(id).ProductID, free);
  EXPECT_EQ(Load(id).UnitPrice, 0);
  EXPECT_EQ(Load(id).NextRenewAmount, quote.data()["new_renew_amount"].get<std::int64_t>());
}

// A refund of the server and 15 upgrades of it at once: an upgrade paid before the refund is
// given back with it, none is paid after it (the server is gone under the owner's lock), and the
// balance equals its logs.
TEST_F(PaidChangeTimeLeftTest, ARefundRacingChangesLeavesNoChangePaidOnAnEndedServer) {
  testsupport::SeedSetting(pool(), "refund.full_refund_days", -1);
  const std::int64_t start = 100000;
  SetBalance(start);
  const std::int64_t id = PurchasedServer();
  std::vector<std::string> out = RunConcurrently(16, [&](int i) {
    Reply r = i == 0 ? Do("POST", Path(id, "/refund"), Json::object())
                     : Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}});
    if (r.status != 200) throw std::runtime_error(std::to_string(r.status) + " " + r.detail());
  });
  if (out.front() != "ok") {
    // Met an upgrade whose step was on its way: refused until it is decided, then given back.
    EXPECT_TRUE(out.front().starts_with("409 ")) << out.front();
    EXPECT_EQ(Do("POST", Path(id, "/refund"), Json::object()).status, 200);
  }
  EXPECT_LE(std::count(out.begin() + 1, out.end(), "ok"), 1);
  EXPECT_EQ(Load(id).Status, "terminated");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM orders WHERE user_id = ? AND status = 'paid'", {user_}), 0);
  EXPECT_LE(scalar("SELECT COUNT(*) FROM orders WHERE user_id = ? AND items_snapshot LIKE '%package_upgrade%'",
                   {user_}),
            1);
  ExpectBalanceEqualsLogs(start);
}

// Each answer the node gives an upgrade charged for 35 periods paid ahead: only a refusal gives
// the money back (all of it, once); an answer that says nothing keeps the order paid for the
// upstream_actions task to decide. A server holding a bought disk add-on (both packages offer the
// slider) pays the same difference and the node is sent the bought disk, whatever it answers.
TEST_F(PaidChangeTimeLeftTest, OnlyARefusalGivesAPrepaidChangeBack) {
  using testsupport::CutReply;
  using testsupport::FakeHttpResponse;
  struct Answer {
    std::string name;
    FakeHttpResponse reply;
    bool refusal;
  };
  const std::vector<Answer> answers = {
      {"2xx", JsonReply(200, {{"code", 0}, {"msg", "success"}}), false},
      {"400", JsonReply(400, {{"msg", "bad request"}}), true},
      {"404", JsonReply(404, {{"msg", "cloud not found"}}), true},
      {"500", JsonReply(500, {{"msg", "boom"}}), false},
      {"deadline", testsupport::SilentReply(), false},
      {"reply cut mid-body", CutReply(JsonReply(200, {{"code", 0}, {"note", std::string(400, 'x')}})), false},
  };
  struct Undeadline {
    ~Undeadline() { outbox_testing::setSendDeadline({}); }
  } undeadline;
  enum class Kind { plain, holdingAddOn, pricedNothing };
  for (const Kind kind : {Kind::plain, Kind::holdingAddOn, Kind::pricedNothing}) {
    const bool holdsAddOn = kind == Kind::holdingAddOn;
    if (holdsAddOn) {
      OfferDiskSlider(current_);
      OfferDiskSlider(target_);
    }
    for (const Answer& a : answers) {
      SCOPED_TRACE(a.name + (holdsAddOn ? ", holding a disk add-on" : "") +
                   (kind == Kind::pricedNothing ? ", a package priced 0 with a paid disk" : ""));
      SetBalance(1'000'000);
      // 50.00 + 90.00 a month with the disk at 100; the target 80.00 + 90.00. Priced 0 with a paid
      // disk of 10.00 a month: the whole 80.00 is the difference, the disk stays as it is.
      std::int64_t id = 0;
      if (holdsAddOn) {
        id = SoldServer(current_, Json{{"disk", 100}}, 14000, 15 + 35 * 30);
      } else if (kind == Kind::pricedNothing) {
        id = Server(15 + 35 * 30, "monthly", 0, {{"next_renew_amount", std::int64_t{1000}}});
        ActiveDisk(id, 1000);
      } else {
        id = Server(15 + 35 * 30);
      }
      const double difference = kind == Kind::pricedNothing ? 8000.0 : 3000.0;
      node_.Script("POST", "/clouds/12/upgrade", a.reply);
      // A short deadline for the node that never answers only: the others answer at once.
      outbox_testing::setSendDeadline(testsupport::IsSilent(a.reply) ? std::optional(std::chrono::milliseconds(500))
                                                                     : std::nullopt);
      Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}});
      const Order o = Orders().back();
      EXPECT_NEAR(static_cast<double>(o.TotalAmount), difference * 35.5, 2.0);
      EXPECT_EQ(Balance(), a.refusal ? 1'000'000 : 1'000'000 - o.TotalAmount);
      EXPECT_EQ(db::FindByID<Order>(db::Handle(pool()), o.ID)->Status, a.refusal ? "refunded" : "paid");
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ?", {o.ID}), a.refusal ? 1 : 0);
      EXPECT_EQ(Load(id).ProductID, a.refusal || a.name != "2xx" ? current_ : target_);
      if (holdsAddOn) {
        EXPECT_EQ(node_.Calls("POST", "/clouds/12/upgrade").back().Value("disk"), "100");
        EXPECT_EQ(Load(id).NextRenewAmount, a.refusal || a.name != "2xx" ? 14000 : 17000);
      }
      if (kind == Kind::pricedNothing) {
        EXPECT_EQ(Load(id).NextRenewAmount, a.refusal || a.name != "2xx" ? 1000 : 9000);
      }
      db::Handle(pool()).Exec("UPDATE upstream_action_logs SET status = 'ignored' WHERE status IN ('queued', "
                              "'submitted', 'running') OR (status = 'failed' AND effects_applied_at IS NULL)");
      db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
    }
  }
}

// A purchase, two renewals, an upgrade and a disk; the instance refund preview and the
// unsubscription preview (the purchase's service-order view) show what the refund then credits:
// exactly, inside the full-refund window (everything whole); outside it, within a cent per order
// for the second that passes between the two.
TEST_F(PaidChangeTimeLeftTest, APreviewShowsWhatTheRefundThenCredits) {
  struct Case {
    const char* label;
    bool insideWindow;
    bool viaInstance;
  };
  for (const Case& c : {Case{"inside the window, instance refund", true, true},
                        Case{"inside the window, unsubscription", true, false},
                        Case{"after it, instance refund", false, true},
                        Case{"after it, unsubscription", false, false}}) {
    SCOPED_TRACE(c.label);
    testsupport::SeedSetting(pool(), "refund.full_refund_days", c.insideWindow ? 3 : -1);
    SetBalance(1'000'000);
    const std::int64_t id = PurchasedServer(c.insideWindow ? 1 : 15);
    const std::int64_t purchase = Load(id).OrderID;
    ASSERT_EQ(Do("POST", Path(id, "/renew"), Json{{"cycles", 2}}).status, 200);
    ASSERT_EQ(Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}}).status, 200);
    ASSERT_EQ(Do("POST", Path(id, "/disks"), Json{{"size", 30}}).status, 200);

    Reply preview = Do("GET", Path(id, "/refund/preview"));
    ASSERT_EQ(preview.status, 200) << preview.body.dump();
    EXPECT_EQ(preview.data()["action_allowed"], true);
    Json view;
    for (const Json& v : ListServiceOrders(*service_, user_)) {
      if (v["id"] == purchase) view = v["refund_policy"];
      // An upgrade or disk order is unsubscribed only with its purchase: its view says so.
      if (v["status"] == "paid" && (v["order_type"] == "package_upgrade" || v["order_type"] == "disk_addon")) {
        EXPECT_EQ(v["refund_policy"]["action_allowed"], false);
        EXPECT_EQ(v["refund_policy"]["reason"], kRefundNeedsPurchase);
        try {
          UnsubscribeOrder(*service_, user_, v["id"].get<std::int64_t>());
          ADD_FAILURE() << "an upgrade or disk order was unsubscribed alone";
        } catch (const std::exception&) {
          auto http = FindHTTPError(std::current_exception());
          ASSERT_TRUE(http);
          EXPECT_EQ(http->Status, 400);
        }
      }
    }
    ASSERT_TRUE(view.is_object());
    const std::int64_t shown = (c.viaInstance ? preview.data() : view)["refund_amount"].get<std::int64_t>();
    const std::int64_t before = Balance();
    const std::int64_t paid = 5000 + (1'000'000 - before);  // the purchase and what the balance paid since
    if (c.viaInstance) {
      ASSERT_EQ(Do("POST", Path(id, "/refund"), Json::object()).status, 200);
    } else {
      UnsubscribeOrder(*service_, user_, purchase);
    }
    const std::int64_t credited = Balance() - before;
    if (c.insideWindow) {
      EXPECT_EQ(credited, shown);
      EXPECT_EQ(preview.data()["refund_type"], "full");
    } else {
      EXPECT_NEAR(static_cast<double>(credited), static_cast<double>(shown), 4.0);
      EXPECT_EQ(preview.data()["refund_type"], "prorated");
    }
    // The purchase, two renewals, the upgrade and the disk all went back with it.
    EXPECT_GT(credited, 5000 * 2);
    EXPECT_LE(credited, paid);
    if (c.insideWindow) EXPECT_EQ(credited, paid);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM orders WHERE user_id = ? AND status = 'paid'", {user_}), 0);
  }
}

// While a paid change's upstream step is still running the refund waits for it (409), and the
// preview says so instead of showing an amount the refund would not pay.
TEST_F(PaidChangeTimeLeftTest, APreviewShowsARefundWaitingForARunningChange) {
  SetBalance(100000);
  const std::int64_t id = PurchasedServer();
  Reply up = Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}});
  ASSERT_EQ(up.status, 200) << up.body.dump();
  const std::int64_t order = up.data()["order_id"].get<std::int64_t>();
  db::Handle(pool()).Exec("UPDATE upstream_action_logs SET status = 'running' WHERE order_id = ?", {order});
  Reply preview = Do("GET", Path(id, "/refund/preview"));
  ASSERT_EQ(preview.status, 200) << preview.body.dump();
  EXPECT_EQ(preview.data()["action_allowed"], false);
  EXPECT_EQ(preview.data()["reason"], Undecided("待读取上游实例核实结果"));
  EXPECT_EQ(Do("POST", Path(id, "/refund"), Json::object()).status, 409);

  db::Handle(pool()).Exec("UPDATE upstream_action_logs SET status = 'no_task' WHERE order_id = ?", {order});
  preview = Do("GET", Path(id, "/refund/preview"));
  EXPECT_EQ(preview.data()["action_allowed"], true);
  const std::int64_t before = Balance();
  ASSERT_EQ(Do("POST", Path(id, "/refund"), Json::object()).status, 200);
  EXPECT_EQ(Balance() - before, preview.data()["refund_amount"].get<std::int64_t>());
}

}  // namespace
}  // namespace orv::commerce::testing
