// The instance_lifecycle task against a DCIM node fake: automatic renewals, expiry reminders,
// suspension and release of expired instances, and the delay settings.
#include <future>
#include <mutex>
#include <numeric>

#include "domain/commerce/instances/advanced_orders.h"
#include "domain/commerce/instances/instance_lifecycle.h"
#include "domain/commerce/upstream/action_sync.h"
#include "domain/commerce/upstream/outbox.h"
#include "domain/commerce/wallet/recharge.h"
#include "paid_changes_fixture.h"
#include "support/fakes/fake_smtp_server.h"

namespace orv::commerce::testing {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;

class LifecycleTest : public PaidChangesTest {
 protected:
  InstanceLifecycleSummary Run() { return ProcessInstanceLifecycle(*service_, 100); }

  // An instance at upstream `upstream` whose expiry is `fromNow` away (negative: past).
  std::int64_t Expiring(db::Time::duration fromNow, const testsupport::Fields& extra = {}) {
    testsupport::Fields f{{"expires_at", db::Now() + fromNow}};
    f.insert(f.end(), extra.begin(), extra.end());
    return Server(std::nullopt, "monthly", 3000, f);
  }
  static std::int64_t Notices(std::int64_t instance, const std::string& title) {
    return scalar("SELECT COUNT(*) FROM notifications WHERE title = ? AND link = ?",
                  {title, "/control/server/" + std::to_string(instance)});
  }
  static void Setting(const std::string& key, const std::string& value) {
    InsertRow(pool(), "system_settings", {{"key", key}, {"value", value}, {"label", key}});
  }
  static void MailTo(int port) {
    testsupport::SeedPlainMail(pool(), port);
  }
  // The wait a busy or unknown answer set on the instance's queued steps is over.
  static void WaitOver(std::int64_t instance) {
    db::Handle(pool()).Exec("UPDATE upstream_action_logs SET last_checked_at = ? WHERE instance_id = ? "
                            "AND status = 'queued'",
                            {db::Now() - std::chrono::hours(1), instance});
  }
  // A paid upgrade of the instance (1000 taken) whose step failed to an administrator with its
  // money undecided; answers the step's id.
  std::int64_t UndecidedUpgrade(std::int64_t instance) {
    const std::int64_t order =
        createAdvancedPaidOrder(*service_, user_, instance, "package_upgrade", 1000,
                                Json{{"quote", {{"instance_id", instance}, {"target_product_id", target_}}},
                                     {"payload", Json::object()}})
            .order.ID;
    return InsertRow(pool(), "upstream_action_logs",
                     {{"user_id", user_}, {"instance_id", instance}, {"order_id", order}, {"action_type", "upgrade"},
                      {"status", "failed"}, {"request_method", "POST"}});
  }
};

// Holds the first call of a fake node route until the test opens it. Opened on destruction too,
// so a failing test never leaves the node's thread waiting.
class HeldCall {
 public:
  explicit HeldCall(testsupport::FakeDCIMNode& node, const std::string& method, const std::string& path) {
    node.Script(method, path, [this](const testsupport::UpstreamCall&) {
      if (!taken_.exchange(true)) {
        reached_.set_value();
        opened_.wait();
      }
      return JsonReply(200, {{"code", 0}, {"msg", "success"}});
    });
  }
  ~HeldCall() { Open(); }
  // True once the call is being held; false when it did not come within a generous deadline.
  bool Reached() { return reachedFuture_.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }
  void Open() {
    std::call_once(once_, [this] { open_.set_value(); });
  }

 private:
  std::atomic<bool> taken_{false};
  std::promise<void> reached_, open_;
  std::future<void> reachedFuture_ = reached_.get_future();
  std::shared_future<void> opened_ = open_.get_future().share();
  std::once_flag once_;
};

TEST_F(LifecycleTest, AutoRenewsWithinSixHoursOncePerExpiry) {
  const std::int64_t soon = Expiring(hours(5), {{"auto_renew", std::int64_t{1}}});
  const std::int64_t later = Expiring(hours(6) + minutes(1), {{"auto_renew", std::int64_t{1}}});
  const std::int64_t overdue =
      Expiring(-days(3), {{"auto_renew", std::int64_t{1}}, {"status", "suspended"}, {"suspend_type", "due"}});
  // The node took its expiry suspension: it did not run since, and is renewed from now.
  InsertRow(pool(), "upstream_action_logs", {{"instance_id", overdue}, {"action_type", "instance_suspend"},
                                             {"source", "lifecycle"}, {"status", "success"}});
  SetBalance(100000);

  const InstanceLifecycleSummary first = Run();
  EXPECT_EQ(first.AutoRenewed, 2);
  EXPECT_EQ(first.AutoRenewFailed, 0);
  for (std::int64_t id : {soon, overdue}) {
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM auto_renewal_events WHERE instance_id = ? AND status = 'success' AND "
                     "message = '自动续费成功'",
                     {id}),
              1);
    EXPECT_GT(*Load(id).ExpiresAt, db::Now() + days(29));
  }
  EXPECT_EQ(Load(overdue).Status, "active");
  EXPECT_LT(*Load(later).ExpiresAt, db::Now() + days(1));
  ASSERT_EQ(Orders().size(), 2u);
  for (const Order& o : Orders()) EXPECT_TRUE(o.OutOrderNo.starts_with("ARN")) << o.OutOrderNo;

  const InstanceLifecycleSummary second = Run();
  EXPECT_EQ(second.AutoRenewed, 0);
  EXPECT_EQ(second.AutoRenewFailed, 0);
  EXPECT_EQ(Orders().size(), 2u);
  EXPECT_EQ(Balance(), 100000 - 6000);
}

TEST_F(LifecycleTest, ShortBalanceNotifiesOnEveryRun) {
  const std::int64_t id = Expiring(hours(2), {{"auto_renew", std::int64_t{1}}});
  SetBalance(100);
  EXPECT_EQ(Run().AutoRenewFailed, 1);
  EXPECT_EQ(Run().AutoRenewFailed, 1);
  EXPECT_EQ(Notices(id, "Auto renewal failed"), 2);
  EXPECT_TRUE(Orders().empty());
  EXPECT_EQ(Balance(), 100);
}

// An automatic renewal waits while an earlier paid step of the instance waits for its outcome:
// nothing is charged, no failure is counted or notified, and the next run after the outcome renews.
TEST_F(LifecycleTest, AutoRenewalWaitsForAnUndecidedPaidStep) {
  const std::int64_t id = Expiring(hours(2), {{"auto_renew", std::int64_t{1}}});
  const std::int64_t step = UndecidedUpgrade(id);
  const InstanceLifecycleSummary first = Run();
  EXPECT_EQ(first.AutoRenewed, 0);
  EXPECT_EQ(first.AutoRenewFailed, 0);
  EXPECT_EQ(Notices(id, "Auto renewal failed"), 0);
  EXPECT_EQ(Orders().size(), 1u);
  EXPECT_EQ(Balance(), 99000);

  AdminUpstreamActionUpdate(*service_, step, "manual_handled", "", "not_delivered");
  EXPECT_EQ(Balance(), 100000);
  EXPECT_EQ(Run().AutoRenewed, 1);
  EXPECT_EQ(Balance(), 97000);
}

// An overdue server whose paid upgrade waits for the administrator is not released: "delivered"
// must find it. Once the step is decided, the next run releases it.
TEST_F(LifecycleTest, AnUndecidedPaidStepKeepsAnOverdueServer) {
  const std::int64_t id = Expiring(hours(2), {{"upstream_id", std::int64_t{24}}});
  const std::int64_t step = UndecidedUpgrade(id);
  db::Handle(pool()).Exec("UPDATE instances SET expires_at = ?, status = 'suspended', suspend_type = 'due' WHERE id = ?",
                          {db::Now() - days(7) - minutes(1), id});
  EXPECT_EQ(Run().Deleted, 0);
  EXPECT_EQ(Load(id).Status, "suspended");
  EXPECT_TRUE(node_.Calls("DELETE", "/clouds/24").empty());

  AdminUpstreamActionUpdate(*service_, step, "manual_handled", "", "not_delivered");
  EXPECT_EQ(Run().Deleted, 1);
  EXPECT_EQ(Load(id).Status, "terminated");
  EXPECT_EQ(node_.Calls("DELETE", "/clouds/24").size(), 1u);
}

// A threshold counts once the whole days left are at or below it: 3 days 5 hours and 2 days 23
// hours both get the 3-day reminder, 6 days 23 hours 50 minutes the 7-day one, each once. An
// expiry that moved (a renewal) is a new term and is reminded again.
TEST_F(LifecycleTest, RemindsOncePerThresholdAndExpiry) {
  const std::int64_t three = Expiring(days(3) + hours(5));
  const std::int64_t belowThree = Expiring(days(2) + hours(23));
  const std::int64_t belowSeven = Expiring(days(6) + hours(23) + minutes(50));
  const std::int64_t farOff = Expiring(days(7) + hours(1));
  // In-app off, e-mail on: no row to count, the reminder is still sent once.
  const std::int64_t other = testsupport::SeedUser(pool());
  InsertRow(pool(), "notification_preferences", {{"user_id", other}, {"category", "instance"},
                                                 {"in_app_enabled", false}, {"email_enabled", true}});
  const std::int64_t quiet = Expiring(days(3) + hours(5), {{"user_id", other}});
  // Held by its owner: released at the date all the same, so reminded as a running one is.
  const std::int64_t held = Expiring(days(1) + hours(1), {{"status", "suspended"}, {"suspend_type", "user"}});
  const std::int64_t byAdmin = Expiring(days(1) + hours(1), {{"status", "suspended"}, {"suspend_type", "admin"}});
  const auto notices = [](std::int64_t id) {
    return scalar("SELECT COUNT(*) FROM notifications WHERE link = ?", {"/control/server/" + std::to_string(id)});
  };

  EXPECT_EQ(Run().Reminded, 5);
  EXPECT_EQ(Run().Reminded, 0);
  EXPECT_EQ(Notices(three, "Instance #" + std::to_string(three) + " expires in 3 days"), 1);
  EXPECT_EQ(Notices(belowThree, "Instance #" + std::to_string(belowThree) + " expires in 2 days"), 1);
  EXPECT_EQ(Notices(belowSeven, "Instance #" + std::to_string(belowSeven) + " expires in 6 days"), 1);
  EXPECT_EQ(Notices(held, "Instance #" + std::to_string(held) + " expires in 1 days"), 1);
  EXPECT_EQ(notices(byAdmin), 0);
  EXPECT_EQ(notices(farOff), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notifications WHERE user_id = ?", {other}), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notification_events WHERE event_type = 'instance_expiry_reminder' AND "
                   "resource_id = ?",
                   {quiet}),
            1);

  // Renewed: the same threshold of the new expiry is a reminder of its own.
  db::Handle(pool()).Exec("UPDATE instances SET expires_at = expires_at + INTERVAL 2 HOUR WHERE id = ?", {three});
  EXPECT_EQ(Run().Reminded, 1);
  EXPECT_EQ(Notices(three, "Instance #" + std::to_string(three) + " expires in 3 days"), 2);
  EXPECT_EQ(Run().Reminded, 0);
}

// Each term is reminded of its own expiry: the first run inside seven days sends the 7-day
// reminder, later runs the nearer thresholds, each once; a server renewed once is reminded again
// before its new expiry. Sixteen passes at once write each reminder once.
TEST_F(LifecycleTest, EachTermGetsEachReminderOnce) {
  const db::Time firstExpiry = std::chrono::floor<std::chrono::seconds>(db::Now()) + days(30);
  const db::Time renewedExpiry = firstExpiry + days(30);
  struct Step {
    const char* label;
    db::Time expiry;          // the instance's expiry when the pass runs
    db::Time::duration left;  // the pass runs this long before it
    std::int64_t threshold;   // the reminder this pass sends, -1: none
  };
  const Step steps[] = {
      {"6 days 23 hours 50 minutes left", firstExpiry, days(6) + hours(23) + minutes(50), 7},
      {"6 days left", firstExpiry, days(6), -1},
      {"3 days 2 hours left", firstExpiry, days(3) + hours(2), 3},
      {"2 days 23 hours left", firstExpiry, days(2) + hours(23), -1},
      {"20 hours left", firstExpiry, hours(20), 0},
      {"renewed: 3 days 5 hours before the new expiry", renewedExpiry, days(3) + hours(5), 3},
      {"renewed: 1 day 3 hours left", renewedExpiry, days(1) + hours(3), 1},
  };
  const std::int64_t id = Expiring(days(30));
  std::vector<std::string> keys;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    db::Handle(pool()).Exec("UPDATE instances SET expires_at = ? WHERE id = ?", {step.expiry, id});
    std::vector<std::int64_t> sent(16, 0);
    auto outcomes = testsupport::RunConcurrently(16, [&](int i) {
      sent[static_cast<std::size_t>(i)] = sendExpirationReminders(*service_, 100, step.expiry - step.left);
    });
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
    EXPECT_EQ(std::accumulate(sent.begin(), sent.end(), std::int64_t{0}), step.threshold >= 0 ? 1 : 0);
    if (step.threshold >= 0) keys.push_back(expiryReminderKey(id, step.expiry, step.threshold));
    for (const std::string& key : keys) {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM notification_events WHERE event_key = ?", {key}), 1) << key;
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM notifications WHERE link = ?", {"/control/server/" + std::to_string(id)}),
              static_cast<std::int64_t>(keys.size()));
  }
}

// A server reminded under the older record (one per server and day count) is not reminded of the
// same threshold again in that term; the record of an earlier term does not count for this one.
TEST_F(LifecycleTest, OlderReminderRecordsCountForTheirOwnTerm) {
  const std::int64_t thisTerm = Expiring(days(3) + hours(5));
  const std::int64_t earlierTerm = Expiring(days(3) + hours(5));
  const auto older = [&](std::int64_t id, db::Time at) {
    InsertRow(pool(), "notification_events",
              {{"event_key", "instance_expiry_reminder:" + std::to_string(id) + ":3"},
               {"event_type", "instance_expiry_reminder"}, {"user_id", user_}, {"resource_type", "instance"},
               {"resource_id", id}, {"created_at", at}});
  };
  older(thisTerm, db::Now() - hours(1));
  older(earlierTerm, db::Now() - days(30));

  EXPECT_EQ(Run().Reminded, 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notifications WHERE link = ?", {"/control/server/" + std::to_string(thisTerm)}),
            0);
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM notifications WHERE link = ?", {"/control/server/" + std::to_string(earlierTerm)}),
      1);
  EXPECT_EQ(Run().Reminded, 0);
}

TEST_F(LifecycleTest, SuspendsExpiredAndReleasesOverdue) {
  db::Handle(pool()).Exec("UPDATE products SET stock_policy = 'tracked', stock = 0 WHERE id = ?", {current_});
  const std::int64_t expired = Expiring(-minutes(1), {{"upstream_id", std::int64_t{21}}});
  const std::int64_t overdue = Expiring(-(days(7) + minutes(1)), {{"upstream_id", std::int64_t{22}},
                                                                  {"status", "suspended"},
                                                                  {"suspend_type", "due"}});
  const std::int64_t owners = Expiring(-days(40), {{"upstream_id", std::int64_t{23}},
                                                   {"status", "suspended"},
                                                   {"suspend_type", "user"}});
  const std::int64_t plugin = testsupport::SeedProduct(pool(), {{"api_type", "plugin"}, {"api_identifier", "nope"}},
                                                       "monthly", 30.0).product_id;
  const std::int64_t unsupported = Expiring(-hours(1), {{"product_id", plugin}});

  const InstanceLifecycleSummary sum = Run();
  EXPECT_EQ(sum.Suspended, 1);
  EXPECT_EQ(sum.Deleted, 2);
  EXPECT_EQ(sum.Failed, 1);

  const auto suspends = node_.Calls("POST", "/clouds/21/suspend");
  ASSERT_EQ(suspends.size(), 1u);
  EXPECT_EQ(suspends[0].Value("type"), "due");
  EXPECT_EQ(suspends[0].Value("free_gpu"), "1");
  EXPECT_EQ(Load(expired).Status, "suspended");
  EXPECT_EQ(Load(expired).SuspendType, "due");
  EXPECT_EQ(Notices(expired, "Instance suspended"), 1);

  EXPECT_EQ(node_.Calls("DELETE", "/clouds/22").size(), 1u);
  EXPECT_EQ(Load(overdue).Status, "terminated");
  EXPECT_TRUE(Load(overdue).TerminatedAt.has_value());
  EXPECT_EQ(Notices(overdue, "Instance released"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ? AND source = 'lifecycle'",
                   {overdue}),
            1);
  EXPECT_EQ(scalar("SELECT stock FROM products WHERE id = ?", {current_}), 2);

  // The owner's own suspension does not keep an unpaid server past its release date.
  EXPECT_EQ(Load(owners).Status, "terminated");
  EXPECT_EQ(node_.Calls("DELETE", "/clouds/23").size(), 1u);
  EXPECT_TRUE(node_.Calls("POST", "/clouds/23/suspend").empty());
  EXPECT_EQ(Load(unsupported).Status, "active");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notifications WHERE link = ?",
                   {"/control/server/" + std::to_string(unsupported)}),
            0);

  // The released instances' stock comes back once; the suspended one is next due for release.
  Run();
  EXPECT_EQ(scalar("SELECT stock FROM products WHERE id = ?", {current_}), 2);
}

TEST_F(LifecycleTest, DelaySettingsAreHeldToTheirRanges) {
  struct Case {
    const char* name;
    const char* suspendDays;
    const char* deleteDays;
    db::Time::duration expiredAgo;
    const char* status;
    const char* suspend;
    const char* statusAfter;
  };
  const Case cases[] = {
      {"negative suspend delay reads as 0", "-5", "7", -days(1), "active", "", "active"},
      {"release delay 0 reads as 1", "0", "0", hours(12), "suspended", "due", "suspended"},
      {"release waits for the longer suspend delay", "10", "3", days(9), "suspended", "due", "suspended"},
      {"and happens after it", "10", "3", days(10) + minutes(1), "suspended", "due", "terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::Handle(pool()).Exec("DELETE FROM system_settings WHERE `key` LIKE 'lifecycle.%'");
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated'");
    Setting("lifecycle.expire_suspend_after_days", c.suspendDays);
    Setting("lifecycle.expire_delete_after_days", c.deleteDays);
    testsupport::Fields f{{"status", c.status}};
    if (*c.suspend) f.emplace_back("suspend_type", c.suspend);
    const std::int64_t id = Expiring(-c.expiredAgo, f);
    Run();
    EXPECT_EQ(Load(id).Status, c.statusAfter);
  }
}

// The expiry pass reads its instances once, then works through them one upstream call at a time.
// An instance renewed while the pass is busy with another is no longer overdue when its turn
// comes and is left alone; one renewed while its own release is at the node waits for the
// release and then finds the instance gone, paying nothing.
TEST_F(LifecycleTest, RenewalDuringThePassIsNotReleased) {
  const std::int64_t other = testsupport::SeedUser(pool());
  db::Handle(pool()).Exec("UPDATE users SET balance = 100000 WHERE id = ?", {other});
  const testsupport::Fields due{{"status", "suspended"}, {"suspend_type", "due"}};
  testsupport::Fields first = due, second = due;
  first.emplace_back("upstream_id", std::int64_t{21});
  second.emplace_back("upstream_id", std::int64_t{22});
  second.emplace_back("user_id", other);
  const std::int64_t releasedFirst = Expiring(-days(9), first);
  const std::int64_t renewedMeanwhile = Expiring(-days(8), second);

  HeldCall held(node_, "DELETE", "/clouds/21");
  auto pass = std::async(std::launch::async, [&] { return Run(); });
  ASSERT_TRUE(held.Reached());

  const Reply renewed = Do("POST", Path(renewedMeanwhile, "/renew"), Json{{"cycles", 1}}, std::to_string(other));
  ASSERT_EQ(renewed.status, 200) << renewed.body.dump();
  auto lateRenewal =
      std::async(std::launch::async, [&] { return Do("POST", Path(releasedFirst, "/renew"), Json{{"cycles", 1}}); });
  held.Open();

  const InstanceLifecycleSummary sum = pass.get();
  EXPECT_EQ(sum.Deleted, 1);
  EXPECT_EQ(sum.Failed, 0);
  EXPECT_EQ(Load(releasedFirst).Status, "terminated");
  EXPECT_EQ(Load(renewedMeanwhile).Status, "active");
  EXPECT_GT(*Load(renewedMeanwhile).ExpiresAt, db::Now() + days(20));
  EXPECT_TRUE(node_.Calls("DELETE", "/clouds/22").empty());
  EXPECT_EQ(Notices(renewedMeanwhile, "Instance released"), 0);

  const Reply late = lateRenewal.get();
  EXPECT_EQ(late.status, 404) << late.body.dump();
  EXPECT_EQ(Balance(), 100000);
  EXPECT_TRUE(Orders().empty());
  EXPECT_TRUE(node_.Calls("POST", "/clouds/21/renew").empty());
}

// The same for a suspension: an expired instance renewed before its turn stays active.
TEST_F(LifecycleTest, RenewalDuringThePassIsNotSuspended) {
  const std::int64_t other = testsupport::SeedUser(pool());
  db::Handle(pool()).Exec("UPDATE users SET balance = 100000 WHERE id = ?", {other});
  const std::int64_t suspendedFirst = Expiring(-hours(3), {{"upstream_id", std::int64_t{21}}});
  const std::int64_t renewedMeanwhile =
      Expiring(-hours(2), {{"upstream_id", std::int64_t{22}}, {"user_id", other}});

  HeldCall held(node_, "POST", "/clouds/21/suspend");
  auto pass = std::async(std::launch::async, [&] { return Run(); });
  ASSERT_TRUE(held.Reached());
  const Reply renewed = Do("POST", Path(renewedMeanwhile, "/renew"), Json{{"cycles", 1}}, std::to_string(other));
  ASSERT_EQ(renewed.status, 200) << renewed.body.dump();
  held.Open();

  const InstanceLifecycleSummary sum = pass.get();
  EXPECT_EQ(sum.Suspended, 1);
  EXPECT_EQ(Load(suspendedFirst).Status, "suspended");
  EXPECT_EQ(Load(renewedMeanwhile).Status, "active");
  EXPECT_TRUE(node_.Calls("POST", "/clouds/22/suspend").empty());
}

// Reminder, suspension and release e-mails leave after their transaction: when the mail server
// takes a message, the reminder's record is committed and the owner's row is free.
TEST_F(LifecycleTest, MailGoesOutAfterTheCommit) {
  const std::int64_t reminded = Expiring(days(3) + hours(5));
  Expiring(-minutes(5), {{"upstream_id", std::int64_t{21}}});
  Expiring(-(days(7) + minutes(5)), {{"upstream_id", std::int64_t{22}}, {"status", "suspended"}, {"suspend_type", "due"}});
  InsertRow(pool(), "notification_preferences",
            {{"user_id", user_}, {"category", "instance"}, {"in_app_enabled", true}, {"email_enabled", true}});
  const std::string claim = expiryReminderKey(reminded, *Load(reminded).ExpiresAt, 3);

  std::mutex mu;
  std::vector<std::string> seen;
  testsupport::FakeSmtpServer smtp({.offer_auth = false, .on_mail = [&](const testsupport::FakeMail&) {
    std::string note = "claim=" + std::to_string(scalar("SELECT COUNT(*) FROM notification_events WHERE event_key = ?",
                                                        {claim}));
    try {
      db::Tx probe = pool().Begin();
      probe.Query("SELECT id FROM users WHERE id = ? FOR UPDATE NOWAIT", {user_});
      probe.Rollback();
      note += " owner=free";
    } catch (const std::exception&) {
      note += " owner=locked";
    }
    std::lock_guard lock(mu);
    seen.push_back(note);
  }});
  MailTo(smtp.port());

  const InstanceLifecycleSummary sum = Run();
  EXPECT_EQ(sum.Reminded, 1);
  EXPECT_EQ(sum.Suspended, 1);
  EXPECT_EQ(sum.Deleted, 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<std::string>(3, "claim=1 owner=free"));
}

// While the node holds a release, the owner's renewal of another instance and a recharge go
// through: the release committed before its call, and no lock on the owner is held across it.
TEST_F(LifecycleTest, ASlowReleaseHoldsNoLockOnTheOwner) {
  const std::int64_t released =
      Expiring(-days(8), {{"upstream_id", std::int64_t{21}}, {"status", "suspended"}, {"suspend_type", "due"}});
  const std::int64_t kept = Expiring(days(20), {{"upstream_id", std::int64_t{22}}});
  SetBalance(100000);
  InsertRow(pool(), "recharge_orders", {{"user_id", user_}, {"out_trade_no", "RC1"}, {"amount", "1.00"},
                                        {"amount_cents", std::int64_t{100}}, {"status", "pending"}});

  HeldCall held(node_, "DELETE", "/clouds/21");
  auto pass = std::async(std::launch::async, [&] { return Run(); });
  ASSERT_TRUE(held.Reached());
  EXPECT_EQ(Load(released).Status, "terminated");  // committed before the call

  auto renewal = std::async(std::launch::async, [&] { return Do("POST", Path(kept, "/renew"), Json{{"cycles", 1}}); });
  auto recharge = std::async(std::launch::async, [&] {
    service_->db.Transaction(
        [&](db::Handle tx) { processRechargePaid(service_->withDB(tx), "RC1", {{"amount_cents", "100"}}); });
  });
  // A generous bound, not a speed test: waiting for the held call would never end on its own.
  const bool renewed = renewal.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const bool recharged = recharge.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  held.Open();
  ASSERT_TRUE(renewed) << "the renewal waited for the node";
  ASSERT_TRUE(recharged) << "the recharge waited for the node";
  const Reply r = renewal.get();
  EXPECT_EQ(r.status, 200) << r.body.dump();
  recharge.get();

  const InstanceLifecycleSummary sum = pass.get();
  EXPECT_EQ(sum.Deleted, 1);
  EXPECT_EQ(sum.Failed, 0);
  EXPECT_EQ(Balance(), 100000 - 3000 + 100);
  EXPECT_GT(*Load(kept).ExpiresAt, db::Now() + days(40));
  EXPECT_EQ(Notices(released, "Instance released"), 1);
}

// A stop after the release committed: the instance is released here and its step waits. After
// the restart one lifecycle run and one upstream_actions run finish it: terminated, its unit back
// in stock once, no failed row, whether the DELETE had gone out before the stop or not.
TEST_F(LifecycleTest, AStopAfterTheReleaseCommittedIsFinishedByTheTasks) {
  struct Case {
    const char* name;
    bool stopAfterCommit;           // the after-commit hook stops the run
    bool claimed;                   // the stop came after the send had claimed the row
    bool deletedBeforeStop;         // the node already carried out the DELETE
    std::optional<testsupport::FakeHttpResponse> firstReply;  // the answer of a send before the stop
    std::size_t deletesAtEnd;       // DELETE requests the node saw in all
  };
  const Case cases[] = {
      {"stopped before the send", true, false, false, std::nullopt, 1},
      // Its DELETE was simulated; the task reads the instance, finds it gone and sends nothing.
      {"stopped after the send", true, true, true, std::nullopt, 0},
      {"the answer to the send was lost", false, false, true, testsupport::DroppedReply(), 2},
      // Claimed, then stopped before the DELETE left: the server is still there, so it is sent.
      {"stopped after the claim, before the send", true, true, false, std::nullopt, 1},
  };
  db::Handle(pool()).Exec("UPDATE products SET stock_policy = 'tracked', stock = 0 WHERE id = ?", {current_});
  struct Unhook {
    ~Unhook() { outbox_testing::setAfterCommitHook({}); }
  } unhook;
  std::int64_t upstream = 30;
  std::int64_t stock = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/clouds/" + std::to_string(++upstream);
    const std::int64_t id =
        Expiring(-days(8), {{"upstream_id", upstream}, {"status", "suspended"}, {"suspend_type", "due"}});
    if (c.firstReply) node_.Script("DELETE", path, *c.firstReply);
    if (c.stopAfterCommit) {
      outbox_testing::setAfterCommitHook([](std::string_view op) {
        if (op == "instance_lifecycle") throw std::runtime_error("stopped after the commit");
      });
    }
    Run();
    outbox_testing::setAfterCommitHook({});
    EXPECT_EQ(Load(id).Status, "terminated");
    EXPECT_EQ(scalar("SELECT stock FROM products WHERE id = ?", {current_}), ++stock);
    const std::int64_t row =
        scalar("SELECT id FROM upstream_action_logs WHERE instance_id = ? AND source = 'lifecycle'", {id});
    ASSERT_GT(row, 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE id = ? AND status = 'queued'", {row}), 1);
    if (c.claimed) {
      // Claimed by a sender that stopped longer ago than a send can take: the task reads it back.
      db::Handle(pool()).Exec("UPDATE upstream_action_logs SET status = 'running', "
                              "updated_at = NOW(3) - INTERVAL 5 MINUTE WHERE id = ?",
                              {row});
    }
    if (c.deletedBeforeStop) {
      node_.Script("DELETE", path, JsonReply(404, {{"msg", "cloud not found"}}));
      node_.Script("GET", path, JsonReply(404, {{"msg", "cloud not found"}}));
    } else {
      node_.Unscript("DELETE", path);
    }

    const InstanceLifecycleSummary again = Run();
    EXPECT_EQ(again.Deleted + again.Failed, 0);
    WaitOver(id);  // a release whose answer was lost is sent again once its wait is over
    // The upstream_actions run, by 16 claimants at once: the step is finished exactly once.
    // (A claim with no answer that the instance does not confirm is queued again by the first run
    // and sent by the second.)
    for (int round = 0; round < 2; ++round) {
      std::vector<std::string> out =
          testsupport::RunConcurrently(16, [&](int) { SyncPendingUpstreamActions(*service_, 100); });
      EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 16);
    }
    EXPECT_EQ(node_.Calls("DELETE", path).size(), c.deletesAtEnd);
    EXPECT_EQ(Load(id).Status, "terminated");
    EXPECT_EQ(scalar("SELECT stock FROM products WHERE id = ?", {current_}), stock);
    // A release whose answer was lost held the server suspended while it waited.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ?", {id}), c.firstReply ? 2 : 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE id = ? AND status IN ('success', 'no_task')",
                     {row}),
              1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE status = 'failed'"), 0);
  }
}

// What the node answers to a lifecycle release. The instance is released here either way (its
// unit back in stock once); only a refusal leaves the step failed, for an administrator. An answer
// that says nothing certain is sent again by the next upstream_actions run, and the server is
// gone at the end; a delete answered 404 is done.
TEST_F(LifecycleTest, ReleaseAnswersOnlyARefusalFails) {
  using testsupport::CutReply;
  struct Case {
    const char* name;
    testsupport::FakeHttpResponse reply;
    const char* status;  // the row after the lifecycle's send
    bool sentAgain;      // by the next upstream_actions run
    bool refusedConnection = false;
    bool busy = false;  // answered busy; like an answer that said nothing, it waits, held suspended
  };
  const testsupport::FakeHttpResponse ok = JsonReply(200, {{"code", 0}, {"msg", "success"}});
  const Case cases[] = {
      {"2xx with task", JsonReply(200, {{"code", 0}, {"data", {{"taskid", 77}}}}), "submitted", false},
      {"2xx without task", ok, "no_task", false},
      {"400", JsonReply(400, {{"msg", "bad request"}}), "failed", false},
      {"404", JsonReply(404, {{"msg", "cloud not found"}}), "success", false},
      {"409 busy", JsonReply(409, {{"msg", "locked"}}), "queued", true, false, true},
      {"200 busy body", JsonReply(200, {{"msg", "cloud is busy, try later"}}), "queued", true, false, true},
      {"200 error body", JsonReply(200, {{"code", 500}, {"msg", "internal error"}}), "queued", true},
      {"429", JsonReply(429, {{"msg", "slow down"}}), "queued", true},
      {"500", JsonReply(500, {{"msg", "boom"}}), "queued", true},
      {"502", testsupport::TextReply(502, "<html>bad gateway</html>"), "queued", true},
      {"504", testsupport::TextReply(504, "<html>gateway timeout</html>"), "queued", true},
      {"connection refused", ok, "queued", true, true},
      {"deadline", testsupport::SilentReply(), "queued", true},
      {"reply cut mid-body", CutReply(JsonReply(200, {{"code", 0}, {"msg", "success"}, {"data", {{"taskid", 78}}}})),
       "queued", true},
  };
  db::Handle(pool()).Exec("UPDATE products SET stock_policy = 'tracked', stock = 0 WHERE id = ?", {current_});
  node_.SetTask(77, {UJson{{"status", "running"}}});
  // Nothing listens on port 1 of the loopback: connecting is refused.
  const std::int64_t closed = Node("dcim_cloud", 1);
  std::int64_t upstream = 40;
  std::int64_t stock = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/clouds/" + std::to_string(++upstream);
    testsupport::Fields f{{"upstream_id", upstream}, {"status", "suspended"}, {"suspend_type", "due"}};
    if (c.refusedConnection) f.emplace_back("cloud_server_id", closed);
    const std::int64_t id = Expiring(-days(8), f);
    node_.Script("DELETE", path, c.reply);

    const bool refused = std::string(c.status) == "failed";
    // A short deadline for the node that never answers only: the others answer at once.
    struct Undeadline {
      ~Undeadline() { outbox_testing::setSendDeadline(std::nullopt); }
    } undeadline;
    if (testsupport::IsSilent(c.reply)) outbox_testing::setSendDeadline(std::chrono::milliseconds(500));
    const InstanceLifecycleSummary sum = Run();
    outbox_testing::setSendDeadline(std::nullopt);
    // Released here either way; done at the node only when it took the delete.
    const bool open = std::string(c.status) == "queued";
    EXPECT_EQ(sum.Deleted, refused || open ? 0 : 1);
    EXPECT_EQ(sum.UpstreamPending, open ? 1 : 0);
    EXPECT_EQ(sum.Failed, refused ? 1 : 0);
    EXPECT_EQ(sum.AwaitingPerson, refused ? 1 : 0);
    EXPECT_EQ(Load(id).Status, "terminated");
    EXPECT_EQ(scalar("SELECT stock FROM products WHERE id = ?", {current_}), ++stock);
    const std::int64_t row = scalar("SELECT id FROM upstream_action_logs WHERE instance_id = ?", {id});
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE id = ? AND status = ?", {row, c.status}), 1)
        << "status " << scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE id = ?", {row});
    EXPECT_EQ(Notices(id, refused ? "Instance release failed" : "Instance released"), 1);
    if (refused) EXPECT_NE(Load(id).ProvisionLog.value_or("").find("待人工处理"), std::string::npos);

    // The server is gone by now, whatever became of the first send.
    const std::size_t sentBefore = node_.Calls("DELETE", path).size();
    EXPECT_EQ(sentBefore, c.refusedConnection ? 0u : 1u);
    node_.Script("DELETE", path, JsonReply(404, {{"msg", "cloud not found"}}));
    if (c.refusedConnection) db::Handle(pool()).Exec("UPDATE instances SET cloud_server_id = ? WHERE id = ?", {server_, id});
    // An answer that said nothing, or busy, set a wait: nothing is sent within it (a request that
    // never left has none).
    const bool waits = open && !c.refusedConnection;
    SyncPendingUpstreamActions(*service_, 100);
    EXPECT_EQ(node_.Calls("DELETE", path).size(), sentBefore + (c.sentAgain && !waits ? 1 : 0));
    if (waits) {
      EXPECT_EQ(scalar("SELECT attempt_count FROM upstream_action_logs WHERE id = ?", {row}), 1);
      WaitOver(id);
      SyncPendingUpstreamActions(*service_, 100);
    }
    EXPECT_EQ(node_.Calls("DELETE", path).size(), sentBefore + (c.sentAgain ? 1 : 0));
    if (c.sentAgain) {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE id = ? AND status = 'success'", {row}), 1);
    }
    EXPECT_EQ(Load(id).Status, "terminated");
    EXPECT_EQ(scalar("SELECT stock FROM products WHERE id = ?", {current_}), stock);
    // A release refused, busy or unanswered (not one that never left) held the server suspended
    // meanwhile, once.
    const bool held = refused || (std::string(c.status) == "queued" && !c.refusedConnection);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ?", {id}), held ? 2 : 1);
    EXPECT_EQ(node_.Calls("POST", path + "/suspend").size(), held ? 1u : 0u);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE status = 'failed'"), 1);
}

// A suspension whose answer was unknown waits to be sent again; a renewal before that withdraws
// it, so the renewed server is not suspended afterwards.
TEST_F(LifecycleTest, ARenewalWithdrawsASuspensionNotSentYet) {
  const std::int64_t id = Expiring(-hours(3), {{"upstream_id", std::int64_t{21}}});
  SetBalance(100000);
  node_.Script("POST", "/clouds/21/suspend", JsonReply(502, {{"msg", "bad gateway"}}));
  // Suspended here, not yet at the node: the pass reports it open, not done.
  const InstanceLifecycleSummary pass = Run();
  EXPECT_EQ(pass.Suspended, 0);
  EXPECT_EQ(pass.UpstreamPending, 1);
  EXPECT_EQ(Load(id).Status, "suspended");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ? AND status = 'queued'", {id}), 1);

  const Reply r = Do("POST", Path(id, "/renew"), Json{{"cycles", 1}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  node_.Unscript("POST", "/clouds/21/suspend");
  WaitOver(id);
  SyncPendingUpstreamActions(*service_, 100);
  EXPECT_EQ(node_.Calls("POST", "/clouds/21/suspend").size(), 1u);
  EXPECT_EQ(Load(id).Status, "active");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ? AND action_type = "
                   "'instance_suspend' AND status = 'superseded'",
                   {id}),
            1);
}

// The owner renews while the suspension is on its way and the node's answer says nothing: the
// suspension is withdrawn instead of queued again, and the owner is not told of it.
TEST_F(LifecycleTest, ARenewalDuringTheSuspensionsSendWithdrawsItsRepeat) {
  const std::int64_t id = Expiring(-hours(3), {{"upstream_id", std::int64_t{22}}});
  SetBalance(100000);
  node_.Script("POST", "/clouds/22/suspend", [&](const testsupport::UpstreamCall&) {
    const Reply r = Do("POST", Path(id, "/renew"), Json{{"cycles", 1}});
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return JsonReply(504, {{"msg", "gateway timeout"}});
  });
  Run();
  EXPECT_EQ(Load(id).Status, "active");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ? AND action_type = "
                   "'instance_suspend' AND status = 'superseded'",
                   {id}),
            1);
  node_.Unscript("POST", "/clouds/22/suspend");
  SyncPendingUpstreamActions(*service_, 100);
  EXPECT_EQ(node_.Calls("POST", "/clouds/22/suspend").size(), 1u);
  EXPECT_EQ(Notices(id, "Instance suspended"), 0);
}

}  // namespace
}  // namespace orv::commerce::testing
