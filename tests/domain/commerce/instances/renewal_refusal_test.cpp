// What a renewal that the node refused leaves behind: an automatic renewal is told to its owner
// once and tried again for the same expiry after a growing wait, a bounded number of times, with
// one charge per attempt; a renewal that had withdrawn the expiry suspension of its instance puts
// that suspension back, so the instance is never shown suspended while its server runs.
#include <algorithm>
#include <thread>

#include "domain/commerce/instances/instance_lifecycle.h"
#include "domain/commerce/instances/renewal.h"
#include "domain/commerce/upstream/action_sync.h"
#include "domain/commerce/upstream/outbox.h"
#include "paid_changes_fixture.h"
#include "support/wait.h"

namespace orv::commerce::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using testsupport::CutReply;
using testsupport::FakeHttpResponse;
using testsupport::RunConcurrently;

constexpr const char* kRenewPath = "/clouds/12/renew";
constexpr const char* kSuspendPath = "/clouds/12/suspend";

class RenewalRefusalTest : public PaidChangesTest {
 protected:
  void TearDown() override {
    outbox_testing::setAfterCommitHook({});
    outbox_testing::setSendDeadline(std::nullopt);
    PaidChangesTest::TearDown();
  }
  InstanceLifecycleSummary Lifecycle() { return ProcessInstanceLifecycle(*service_, 100); }
  void Sync() { SyncPendingUpstreamActions(*service_, 100); }

  // An instance at the node (upstream 12) whose expiry is `fromNow` away, renewed at 30.00.
  std::int64_t Expiring(db::Time::duration fromNow, const testsupport::Fields& extra = {}) {
    testsupport::Fields f{{"expires_at", db::Now() + fromNow}};
    f.insert(f.end(), extra.begin(), extra.end());
    return Server(std::nullopt, "monthly", 3000, f);
  }
  std::int64_t AutoRenewing(db::Time::duration fromNow) { return Expiring(fromNow, {{"auto_renew", std::int64_t{1}}}); }

  static std::int64_t Notices(std::int64_t instance, const std::string& title = "Auto renewal failed") {
    return scalar("SELECT COUNT(*) FROM notifications WHERE title = ? AND link = ?",
                  {title, "/control/server/" + std::to_string(instance)});
  }
  static std::string LastNotice(std::int64_t instance) {
    auto row = db::Handle(pool()).QueryRow(
        "SELECT content FROM notifications WHERE title = 'Auto renewal failed' AND link = ? ORDER BY id DESC LIMIT 1",
        {"/control/server/" + std::to_string(instance)});
    return row ? row->Get<std::string>(0) : "";
  }
  // Moves the settled refusal of the instance's automatic renewal `by` into the past.
  static void RefusalAged(std::int64_t instance, db::Time::duration by) {
    db::Handle(pool()).Exec("UPDATE auto_renewal_events SET processed_at = ? WHERE instance_id = ?",
                            {db::Now() - by, instance});
  }
  static std::int64_t Charges(std::int64_t user) {
    return scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ? AND change_type = 'order_pay'", {user});
  }
  std::size_t RenewCalls() { return node_.Calls("POST", kRenewPath).size(); }
  std::size_t SuspendCalls() { return node_.Calls("POST", kSuspendPath).size(); }
  std::int64_t RenewStep(std::int64_t instance) {
    return scalar("SELECT id FROM upstream_action_logs WHERE instance_id = ? AND action_type = 'instance_renew' "
                  "ORDER BY id DESC LIMIT 1",
                  {instance});
  }
};

db::Time secondsOf(db::Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

// What the node may answer a renewal: only a refusal says no. The node that never answers meets a
// deadline of 500 ms (SendDeadlineFor), the others the client's own.
struct NodeAnswer {
  std::string name;
  FakeHttpResponse reply;
  bool refusal;
};
std::vector<NodeAnswer> NodeAnswers() {
  return {
      {"2xx", JsonReply(200, {{"code", 0}, {"msg", "success"}}), false},
      {"400", JsonReply(400, {{"msg", "bad request"}}), true},
      {"404", JsonReply(404, {{"msg", "cloud not found"}}), true},
      {"500", JsonReply(500, {{"msg", "boom"}}), false},
      {"deadline", testsupport::SilentReply(), false},
      {"reply cut mid-body", CutReply(JsonReply(200, {{"code", 0}, {"note", std::string(400, 'x')}})), false},
  };
}
void SendDeadlineFor(const NodeAnswer& a) {
  outbox_testing::setSendDeadline(testsupport::IsSilent(a.reply) ? std::optional(std::chrono::milliseconds(500))
                                                                 : std::nullopt);
}

// The node refuses the automatic renewal: the money goes back and the owner is told, once; the same
// expiry is tried again by a run after the wait, and that attempt is charged once and renews.
TEST_F(RenewalRefusalTest, ARefusedAutomaticRenewalIsToldOnceAndTriedAgainAfterAWait) {
  const std::int64_t id = AutoRenewing(hours(2));
  const db::Time expiry = *Load(id).ExpiresAt;
  node_.Script("POST", kRenewPath, JsonReply(400, {{"msg", "renew rejected"}}));

  const InstanceLifecycleSummary first = Lifecycle();
  EXPECT_EQ(first.AutoRenewed, 0);
  EXPECT_EQ(first.AutoRenewFailed, 1);
  EXPECT_EQ(Balance(), 100000);
  EXPECT_EQ(Notices(id), 1);
  EXPECT_NE(LastNotice(id).find("renew rejected"), std::string::npos) << LastNotice(id);
  EXPECT_EQ(secondsOf(*Load(id).ExpiresAt), secondsOf(expiry));

  // Within the wait: no charge, nothing told again.
  const InstanceLifecycleSummary second = Lifecycle();
  EXPECT_EQ(second.AutoRenewed + second.AutoRenewFailed, 0);
  RefusalAged(id, minutes(30));
  EXPECT_EQ(Lifecycle().AutoRenewed, 0);
  EXPECT_EQ(Orders().size(), 1u);
  EXPECT_EQ(Notices(id), 1);
  EXPECT_EQ(RenewCalls(), 1u);

  // After the wait the same expiry is renewed.
  RefusalAged(id, minutes(61));
  node_.Script("POST", kRenewPath, JsonReply(200, {{"code", 0}, {"msg", "success"}}));
  EXPECT_EQ(Lifecycle().AutoRenewed, 1);
  EXPECT_EQ(Balance(), 97000);
  EXPECT_EQ(Orders().size(), 2u);
  EXPECT_EQ(Charges(user_), 2);
  EXPECT_GT(*Load(id).ExpiresAt, expiry + std::chrono::days(29));
  const auto ev = db::FindOne<AutoRenewalEvent>(db::Handle(pool()), "WHERE instance_id = ?", {id});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Status, "success");
  EXPECT_EQ(ev->OrderID, Orders().back().ID);
  EXPECT_EQ(scalar("SELECT attempt_count FROM auto_renewal_events WHERE id = ?", {ev->ID}), 2);
  EXPECT_EQ(Notices(id), 1);
}

// A refusal settled after the pass (the node's task fails later, or an administrator says "not
// delivered" for a lost answer): the pass tells the owner once, under sixteen runs at once, and
// after the wait sixteen runs charge the next attempt once.
TEST_F(RenewalRefusalTest, ARefusalSettledAfterThePassIsToldOnceAndRetriedOnce) {
  enum class Settle { TaskFails, Administrator };
  for (const Settle settle : {Settle::TaskFails, Settle::Administrator}) {
    SCOPED_TRACE(settle == Settle::TaskFails ? "the node's task fails" : "the administrator: not delivered");
    SetBalance(100000);
    const std::int64_t id = AutoRenewing(hours(3));
    const std::int64_t ordersBefore = static_cast<std::int64_t>(Orders().size());
    if (settle == Settle::TaskFails) {
      node_.Script("POST", kRenewPath, JsonReply(200, {{"data", {{"taskid", 701}}}}));
      node_.SetTask(701, {testsupport::UpstreamJson{{"status", "failed"}, {"msg", "renew task failed"}}});
    } else {
      node_.Script("POST", kRenewPath, JsonReply(502, {{"msg", "bad gateway"}}));
    }
    EXPECT_EQ(Lifecycle().AutoRenewed, 1);
    EXPECT_EQ(Balance(), 97000);
    if (settle == Settle::TaskFails) {
      Sync();
    } else {
      for (int run = 0; run < 5; ++run) Sync();
      AdminUpstreamActionUpdate(*service_, RenewStep(id), "manual_handled", "", "not_delivered");
    }
    ASSERT_EQ(Balance(), 100000);
    EXPECT_EQ(Notices(id), 0);

    std::vector<std::string> runs = RunConcurrently(16, [&](int) { Lifecycle(); });
    EXPECT_EQ(testsupport::Count(runs, "ok"), 16);
    EXPECT_EQ(Notices(id), 1);
    EXPECT_EQ(static_cast<std::int64_t>(Orders().size()), ordersBefore + 1);

    RefusalAged(id, minutes(61));
    node_.Script("POST", kRenewPath, JsonReply(200, {{"code", 0}, {"msg", "success"}}));
    runs = RunConcurrently(16, [&](int) { Lifecycle(); });
    EXPECT_EQ(testsupport::Count(runs, "ok"), 16);
    EXPECT_EQ(Balance(), 97000);
    EXPECT_EQ(static_cast<std::int64_t>(Orders().size()), ordersBefore + 2);
    EXPECT_EQ(Notices(id), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM auto_renewal_events WHERE instance_id = ? AND status = 'success'", {id}), 1);
    EXPECT_GT(*Load(id).ExpiresAt, db::Now() + std::chrono::days(29));
    node_.Unscript("POST", kRenewPath);
  }
}

// Sixteen automatic renewals of an expiry whose first attempt was refused, after the wait: one
// charge, one order, one debit; the others find the renewal done.
TEST_F(RenewalRefusalTest, SixteenRetriesOfARefusedExpiryChargeOnce) {
  const std::int64_t id = AutoRenewing(hours(1));
  const db::Time expiry = *Load(id).ExpiresAt;
  node_.Script("POST", kRenewPath, JsonReply(400, {{"msg", "renew rejected"}}));
  EXPECT_THROW(renewInstance(*service_, user_, id, 1, kRenewSourceAuto, expiry), std::exception);
  ASSERT_EQ(Balance(), 100000);
  RefusalAged(id, minutes(61));
  node_.Script("POST", kRenewPath, JsonReply(200, {{"code", 0}, {"msg", "success"}}));
  const std::vector<std::string> out =
      RunConcurrently(16, [&](int) { renewInstance(*service_, user_, id, 1, kRenewSourceAuto, expiry); });
  EXPECT_EQ(testsupport::Count(out, "ok"), 1);
  for (const std::string& o : out) {
    if (o != "ok") EXPECT_EQ(o, "auto renewal already processed");
  }
  EXPECT_EQ(Balance(), 97000);
  EXPECT_EQ(Orders().size(), 2u);
  EXPECT_EQ(Charges(user_), 2);
  EXPECT_EQ(RenewCalls(), 2u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM auto_renewal_events WHERE instance_id = ?", {id}), 1);
}

// An expiry the node keeps refusing is tried three times, the second wait longer than the first;
// the last notice says it is not tried again.
TEST_F(RenewalRefusalTest, AnExpiryIsTriedABoundedNumberOfTimes) {
  const std::int64_t id = AutoRenewing(hours(1));
  node_.Script("POST", kRenewPath, JsonReply(400, {{"msg", "renew rejected"}}));
  EXPECT_EQ(Lifecycle().AutoRenewFailed, 1);
  RefusalAged(id, minutes(61));
  EXPECT_EQ(Lifecycle().AutoRenewFailed, 1);
  EXPECT_EQ(RenewCalls(), 2u);
  RefusalAged(id, minutes(61));  // the second wait is longer
  Lifecycle();
  EXPECT_EQ(RenewCalls(), 2u);
  RefusalAged(id, minutes(121));
  EXPECT_EQ(Lifecycle().AutoRenewFailed, 1);
  EXPECT_EQ(RenewCalls(), 3u);
  EXPECT_NE(LastNotice(id).find("not be tried again"), std::string::npos) << LastNotice(id);
  RefusalAged(id, hours(48));
  Lifecycle();
  EXPECT_EQ(RenewCalls(), 3u);
  EXPECT_EQ(Notices(id), 3);
  EXPECT_EQ(Balance(), 100000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM orders WHERE user_id = ? AND status = 'refunded'", {user_}), 3);
}

// Each answer the node gives an automatic renewal: only a refusal gives the money back and lets a
// later run try the expiry again; an answer that says nothing keeps the money and the renewal
// until it is decided, and nothing is tried again meanwhile.
TEST_F(RenewalRefusalTest, OnlyARefusalIsRefundedAndTriedAgain) {
  for (const NodeAnswer& a : NodeAnswers()) {
    SCOPED_TRACE(a.name);
    SetBalance(100000);
    const std::int64_t id = AutoRenewing(hours(2));
    node_.Script("POST", kRenewPath, a.reply);
    SendDeadlineFor(a);
    Lifecycle();
    outbox_testing::setSendDeadline(std::nullopt);
    EXPECT_EQ(Balance(), a.refusal ? 100000 : 97000);
    EXPECT_EQ(Notices(id), a.refusal ? 1 : 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE user_id = ?", {user_}) > 0, a.refusal);

    RefusalAged(id, minutes(61));
    node_.Script("POST", kRenewPath, JsonReply(200, {{"code", 0}, {"msg", "success"}}));
    const std::size_t before = RenewCalls();
    Lifecycle();
    EXPECT_EQ(RenewCalls() - before, a.refusal ? 1u : 0u);
    EXPECT_EQ(Balance(), 97000);
    EXPECT_EQ(Charges(user_), a.refusal ? 2 : 1);
    db::Handle(pool()).Exec("DELETE FROM balance_logs WHERE user_id = ?", {user_});
    db::Handle(pool()).Exec("DELETE FROM order_refunds WHERE user_id = ?", {user_});
    db::Handle(pool()).Exec("UPDATE upstream_action_logs SET status = 'ignored' WHERE status IN ('queued', 'submitted', "
                            "'running') OR (status = 'failed' AND effects_applied_at IS NULL)");
    db::Handle(pool()).Exec("UPDATE instances SET auto_renew = 0 WHERE id = ?", {id});
  }
}

// An hourly server still running 9 minutes past its expiry, with a 15 GB disk at 50 a GB for 30
// days, renewed one hour: its term counts from the old expiry and the disk is charged for that hour
// rounded once. Each answer of the node: only a refusal gives the money back (and the old expiry);
// any other keeps the charge and the new expiry until it is decided.
class RunningExpiredRenewalTest : public RenewalRefusalTest {
 protected:
  std::int64_t RunningPastExpiry() {
    const std::int64_t id = Server(std::nullopt, "hourly", 12,
                                   {{"expires_at", db::Now() - minutes(9)}, {"next_renew_amount", std::int64_t{12}}});
    ActiveDisk(id, 2, {{"payload_snapshot", Json{{"quote", {{"recurring_per_30_days", 750}}}}.dump()}});
    return id;
  }
  std::int64_t Quoted(std::int64_t id) {
    const Reply q = Do("POST", Path(id, "/renew/preview"), Json{{"cycles", 1}});
    EXPECT_EQ(q.status, 200) << q.body.dump();
    return q.data()["total_amount"].get<std::int64_t>();
  }
};

TEST_F(RunningExpiredRenewalTest, MoneyGoesBackOnlyOnARefusal) {
  for (const NodeAnswer& a : NodeAnswers()) {
    SCOPED_TRACE(a.name);
    SendDeadlineFor(a);
    SetBalance(1000);
    const std::int64_t id = RunningPastExpiry();
    const db::Time old = *Load(id).ExpiresAt;
    const std::int64_t total = Quoted(id);
    EXPECT_GE(total, 11);  // 10 for the hour, the disk's 750 / 720 rounded once: 1 or 2
    EXPECT_LE(total, 12);
    node_.Script("POST", kRenewPath, a.reply);
    try {
      renewInstance(*service_, user_, id, 1, kRenewSourceManual, std::nullopt);
    } catch (const std::exception&) {
    }
    EXPECT_EQ(Balance(), a.refusal ? 1000 : 1000 - total);
    EXPECT_EQ(*Load(id).ExpiresAt, a.refusal ? old : old + hours(1));
    EXPECT_EQ(Charges(user_), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE user_id = ?", {user_}), a.refusal ? 1 : 0);
    db::Handle(pool()).Exec("DELETE FROM balance_logs WHERE user_id = ?", {user_});
    db::Handle(pool()).Exec("DELETE FROM order_refunds WHERE user_id = ?", {user_});
    db::Handle(pool()).Exec("UPDATE upstream_action_logs SET status = 'ignored' WHERE status IN ('queued', 'submitted', "
                            "'running') OR (status = 'failed' AND effects_applied_at IS NULL)");
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
  }
}

// A stop right after that renewal committed: the upstream_actions task sends it once (sixteen runs
// at once); the node refuses and the money goes back once, with the old expiry.
TEST_F(RunningExpiredRenewalTest, AStopAfterTheCommitIsSentOnceAndRefundedOnce) {
  SetBalance(1000);
  const std::int64_t id = RunningPastExpiry();
  const db::Time old = *Load(id).ExpiresAt;
  const std::int64_t total = Quoted(id);
  node_.Script("POST", kRenewPath, JsonReply(400, {{"msg", "renew rejected"}}));
  outbox_testing::setAfterCommitHook([](std::string_view op) {
    if (op == "renewal") throw std::runtime_error("stopped after commit");
  });
  EXPECT_THROW(renewInstance(*service_, user_, id, 1, kRenewSourceManual, std::nullopt), std::runtime_error);
  outbox_testing::setAfterCommitHook({});
  ASSERT_EQ(Balance(), 1000 - total);
  ASSERT_EQ(*Load(id).ExpiresAt, old + hours(1));
  EXPECT_EQ(RenewCalls(), 0u);

  const std::vector<std::string> runs = RunConcurrently(16, [&](int) { Sync(); });
  EXPECT_EQ(testsupport::Count(runs, "ok"), 16);
  EXPECT_EQ(RenewCalls(), 1u);
  EXPECT_EQ(Balance(), 1000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE user_id = ?", {user_}), 1);
  EXPECT_EQ(*Load(id).ExpiresAt, old);
}

// A stop right after the automatic renewal committed: the upstream_actions task sends the step
// once (sixteen runs at once), the node refuses, the money goes back once; the lifecycle then tells
// the owner and, after the wait, renews the expiry once.
TEST_F(RenewalRefusalTest, AStopAfterTheCommitIsSentOnceAndItsRefusalRetriedLater) {
  const std::int64_t id = AutoRenewing(hours(2));
  const db::Time expiry = *Load(id).ExpiresAt;
  node_.Script("POST", kRenewPath, JsonReply(400, {{"msg", "renew rejected"}}));
  outbox_testing::setAfterCommitHook([](std::string_view op) {
    if (op == "renewal") throw std::runtime_error("stopped after commit");
  });
  EXPECT_THROW(renewInstance(*service_, user_, id, 1, kRenewSourceAuto, expiry), std::runtime_error);
  outbox_testing::setAfterCommitHook({});
  ASSERT_EQ(Balance(), 97000);
  EXPECT_EQ(RenewCalls(), 0u);

  const std::vector<std::string> runs = RunConcurrently(16, [&](int) { Sync(); });
  EXPECT_EQ(testsupport::Count(runs, "ok"), 16);
  EXPECT_EQ(RenewCalls(), 1u);
  EXPECT_EQ(Balance(), 100000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE user_id = ?", {user_}), 1);

  EXPECT_EQ(Lifecycle().AutoRenewFailed, 1);
  EXPECT_EQ(Notices(id), 1);
  RefusalAged(id, minutes(61));
  node_.Script("POST", kRenewPath, JsonReply(200, {{"code", 0}, {"msg", "success"}}));
  EXPECT_EQ(Lifecycle().AutoRenewed, 1);
  EXPECT_EQ(Balance(), 97000);
  EXPECT_EQ(RenewCalls(), 2u);
}

// An expired server whose suspension had not reached the node is renewed, and the renewal is
// refused (at once, by its task, or by the administrator after a lost answer): the instance goes
// back to suspended for its old expiry and the suspension is queued again, so the node is actually
// suspended by the next upstream_actions run (once under sixteen runs). A suspension the node had
// carried out before the renewal is not sent again; an instance nothing can suspend any more (its
// upstream resource gone) stays active, as the expiry pass leaves such an instance.
TEST_F(RenewalRefusalTest, ARefusedRenewalPutsBackTheSuspensionItWithdrew) {
  enum class Refusal { AtOnce, ByTask, ByAdministrator, SuspensionDoneBefore, NothingCanSuspend };
  struct Case {
    const char* name;
    Refusal refusal;
  };
  const Case cases[] = {{"refused at once", Refusal::AtOnce},
                        {"refused by its task", Refusal::ByTask},
                        {"not delivered by the administrator", Refusal::ByAdministrator},
                        {"suspension carried out before the renewal", Refusal::SuspensionDoneBefore},
                        {"nothing can suspend it any more", Refusal::NothingCanSuspend}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetBalance(100000);
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE user_id = ?", {user_});
    const std::int64_t id = Expiring(-hours(3));
    const db::Time expiry = *Load(id).ExpiresAt;
    const bool suspendedBefore = c.refusal == Refusal::SuspensionDoneBefore;
    node_.Script("POST", kSuspendPath,
                 suspendedBefore ? JsonReply(200, {{"code", 0}, {"msg", "success"}}) : JsonReply(502, {{"msg", "bad gateway"}}));
    const InstanceLifecycleSummary pass = Lifecycle();
    ASSERT_EQ(pass.Suspended + pass.UpstreamPending, 1);
    ASSERT_EQ(Load(id).Status, "suspended");
    const std::size_t suspendsBefore = SuspendCalls();

    switch (c.refusal) {
      case Refusal::AtOnce:
      case Refusal::SuspensionDoneBefore:
        node_.Script("POST", kRenewPath, JsonReply(400, {{"msg", "renew rejected"}}));
        break;
      case Refusal::ByTask:
        node_.Script("POST", kRenewPath, JsonReply(200, {{"data", {{"taskid", 702}}}}));
        node_.SetTask(702, {testsupport::UpstreamJson{{"status", "failed"}, {"msg", "renew task failed"}}});
        break;
      case Refusal::ByAdministrator:
        node_.Script("POST", kRenewPath, JsonReply(502, {{"msg", "bad gateway"}}));
        break;
      case Refusal::NothingCanSuspend:
        // Nothing can renew it either: the renewal is refunded in its own transaction.
        db::Handle(pool()).Exec("UPDATE instances SET upstream_id = NULL WHERE id = ?", {id});
        break;
    }
    Do("POST", Path(id, "/renew"), Json{{"cycles", 1}});
    if (c.refusal == Refusal::ByTask) Sync();
    if (c.refusal == Refusal::ByAdministrator) {
      for (int run = 0; run < 5; ++run) Sync();
      AdminUpstreamActionUpdate(*service_, RenewStep(id), "manual_handled", "", "not_delivered");
    }
    ASSERT_EQ(Balance(), 100000);
    const Instance restored = Load(id);
    EXPECT_EQ(secondsOf(*restored.ExpiresAt), secondsOf(expiry));

    node_.Script("POST", kSuspendPath, JsonReply(200, {{"code", 0}, {"msg", "success"}}));
    const std::vector<std::string> runs = RunConcurrently(16, [&](int) { Sync(); });
    EXPECT_EQ(testsupport::Count(runs, "ok"), 16);
    // Whatever the local state says, the node is suspended by now, once.
    const bool unsuspendable = c.refusal == Refusal::NothingCanSuspend;
    EXPECT_EQ(SuspendCalls() - suspendsBefore, suspendedBefore || unsuspendable ? 0u : 1u);
    EXPECT_EQ(Load(id).Status, unsuspendable ? "active" : "suspended");
    EXPECT_EQ(Load(id).SuspendType.value_or(""), unsuspendable ? "" : "due");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ? AND action_type = "
                     "'instance_suspend' AND status IN ('queued', 'running')",
                     {id}),
              0);
    db::Handle(pool()).Exec("UPDATE upstream_action_logs SET status = 'ignored' WHERE status IN ('queued', "
                            "'submitted', 'running')");
    node_.Unscript("POST", kRenewPath);
  }
}

// A first automatic renewal takes no gap lock on the event keys. Another customer's first renewal
// holding the gap where this key falls, and inserting there while this renewal waits to insert,
// must not deadlock with it: with a locking read of the missing key both held the gap and waited
// on each other's insert, and the lighter transaction (here the renewal) was rolled back.
TEST_F(RenewalRefusalTest, AFirstAttemptHoldsNoGapOfTheEventKeys) {
  const std::int64_t id = AutoRenewing(hours(2));
  node_.Script("POST", kRenewPath, JsonReply(200, {{"code", 0}, {"msg", "success"}}));
  db::Handle(pool()).Exec("CREATE TABLE IF NOT EXISTS gap_ballast (id INT PRIMARY KEY) ENGINE=InnoDB");

  db::Conn other = pool().Acquire();
  db::Handle h(other);
  h.Exec("START TRANSACTION");
  // Heavier than the renewal, so that a deadlock would roll the renewal back.
  h.Exec("INSERT INTO gap_ballast (id) WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 400) "
         "SELECT n FROM s");
  h.Query("SELECT id FROM auto_renewal_events WHERE event_key = 'auto_renew:~' FOR UPDATE");
  InstanceLifecycleSummary summary;
  std::thread pass([&] { summary = Lifecycle(); });
  // The renewal reaches its insert and waits behind the gap held here (a waiting insert is not
  // always listed as a LOCK WAIT transaction: its statement is looked for).
  EXPECT_TRUE(testsupport::WaitUntil([] {
    return pool()
               .QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() "
                         "AND DB = DATABASE() AND COMMAND IN ('Query', 'Execute') "
                         "AND INFO LIKE 'INSERT INTO `auto_renewal_events`%'")
               ->Get<std::int64_t>(0) > 0;
  }));
  h.Exec("INSERT INTO auto_renewal_events (event_key, user_id, instance_id, old_expires_at) VALUES "
         "('auto_renew:~', 0, 0, NOW())");
  h.Exec("COMMIT");
  pass.join();

  EXPECT_EQ(summary.AutoRenewed, 1);
  EXPECT_EQ(summary.AutoRenewFailed, 0);
  EXPECT_EQ(Notices(id), 0);
  EXPECT_EQ(Balance(), 97000);
}

}  // namespace
}  // namespace orv::commerce::testing
