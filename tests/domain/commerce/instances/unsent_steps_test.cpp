// Paid steps that never left: a refund closes its order's queued step (and no sender nor retry
// sends a step of a refunded order afterwards), a sender stopped between its claim and its call (a
// crash) leaves a step the task recognises and sends once, and a server that stops answers the
// requests it accepted and leaves their steps queued for the task.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include "domain/commerce/instances/paid_changes.h"
#include "domain/commerce/instances/renewal.h"
#include "domain/commerce/orders/refunds.h"
#include "domain/commerce/upstream/action_sync.h"
#include "domain/commerce/upstream/client.h"
#include "domain/commerce/upstream/outbox.h"
#include "http/server.h"
#include "net/http_client.h"
#include "domain/commerce/orders/lock_probe.h"
#include "paid_changes_fixture.h"

namespace orv::commerce::testing {
namespace {

using std::chrono::days;
using std::chrono::hours;
using testsupport::RunConcurrently;
using testsupport::UpstreamCall;
using testsupport::UpstreamJson;

class UnsentStepsTest : public PaidChangesTest {
 protected:
  void SetUp() override {
    PaidChangesTest::SetUp();
    // An upgrade sends the target's 4 cores, which the node then shows.
    db::Handle(pool()).Exec("UPDATE products SET provision_config = ? WHERE id = ?",
                            {std::string(R"([{"def":"cpu","type":"fixed","value":4}])"), target_});
  }
  void TearDown() override {
    outbox_testing::setSendStageHook({});
    resetUpstreamStop();
    Release();
    PaidChangesTest::TearDown();
  }

  // The node keeps each server's cores and due date: a renewal moves the due date a month on, an
  // upgrade sets 4 cores. While `Hold` is on, every reading and renewal waits until `Release`.
  void Keeps(std::int64_t up) {
    const std::string base = "/clouds/" + std::to_string(up);
    {
      std::lock_guard lock(mu_);
      cpu_[up] = 2;
      due_[up] = std::chrono::floor<std::chrono::seconds>(db::Now() + days(15));
    }
    node_.Script("GET", base, [this, up](const UpstreamCall&) {
      std::unique_lock lock(mu_);
      ++readsWaiting_;
      held_.notify_all();
      held_.wait(lock, [this] { return !holding_; });
      --readsWaiting_;
      return JsonReply(200, {{"data", {{"id", up}, {"status", "on"}, {"cpu", cpu_[up]},
                                       {"next_due_date", db::FormatRFC3339(due_[up])}}}});
    });
    node_.Script("POST", base + "/renew", [this, up](const UpstreamCall&) {
      std::unique_lock lock(mu_);
      held_.wait(lock, [this] { return !holding_; });
      due_[up] += days(30);
      return JsonReply(200, {{"code", 0}});
    });
    node_.Script("POST", base + "/upgrade", [this, up](const UpstreamCall&) {
      std::lock_guard lock(mu_);
      cpu_[up] = 4;
      return JsonReply(200, {{"code", 0}});
    });
  }
  void Hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    holding_ = false;
    held_.notify_all();
  }
  // True once `n` readings wait at the node; false when they did not come within a generous bound.
  bool ReadingsWaiting(int n) {
    std::unique_lock lock(mu_);
    return held_.wait_for(lock, std::chrono::seconds(60), [&] { return readsWaiting_ >= n; });
  }

  static UpstreamActionLog Step(std::int64_t instance, const std::string& type) {
    return *db::FindOne<UpstreamActionLog>(db::Handle(pool()), "WHERE instance_id = ? AND action_type = ? ORDER BY id DESC",
                                           {instance, type});
  }
  // The claim of a sender that stopped is as old as a restart finds it.
  static void ClaimedAgo(std::int64_t rowID) {
    db::Handle(pool()).Exec("UPDATE upstream_action_logs SET updated_at = ? WHERE id = ?", {db::Now() - hours(1), rowID});
  }
  Json Sync() { return SyncPendingUpstreamActions(*service_, 100); }

  std::mutex mu_;
  std::condition_variable held_;
  bool holding_ = false;
  int readsWaiting_ = 0;
  std::map<std::int64_t, int> cpu_;
  std::map<std::int64_t, db::Time> due_;
};

// A package change whose send could not reach the node stays queued; the owner refunds the server
// (sixteen refunds at once: one goes through) and gets the change's money back with it. The
// refund closed the queued change: sixteen task runs after the node is back send nothing.
TEST_F(UnsentStepsTest, ARefundedOrdersQueuedStepIsNeverSent) {
  const std::int64_t id = SoldServer(current_, Json::object(), 5000);
  db::Handle(pool()).Exec("UPDATE cloud_servers SET port = 1 WHERE id = ?", {server_});
  const Reply upgraded = Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}});
  ASSERT_EQ(upgraded.status, 200) << upgraded.body.dump();
  const std::int64_t order = upgraded.data()["order_id"].get<std::int64_t>();
  ASSERT_EQ(Step(id, "upgrade").Status, "queued");
  const std::int64_t before = Balance();

  std::atomic<int> refunded{0};
  RunConcurrently(16, [&](int) {
    if (Do("POST", Path(id, "/refund"), Json::object()).status == 200) ++refunded;
  });
  EXPECT_EQ(refunded.load(), 1);
  EXPECT_EQ(Step(id, "upgrade").Status, "superseded");
  EXPECT_EQ(scalar("SELECT status = 'refunded' FROM orders WHERE id = ?", {order}), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ?", {order}), 1);
  EXPECT_EQ(Balance() - before, scalar("SELECT SUM(refund_amount) FROM order_refunds WHERE user_id = ?", {user_}));

  db::Handle(pool()).Exec("UPDATE cloud_servers SET port = ? WHERE id = ?", {static_cast<std::int64_t>(node_.port()), server_});
  RunConcurrently(16, [&](int) { Sync(); });
  Sync();
  EXPECT_TRUE(node_.Calls("POST", "/clouds/12/upgrade").empty());
  EXPECT_EQ(Step(id, "upgrade").Status, "superseded");
}

// An administrator retries the package change the owner's refund closed unsent: 409, the step
// stays closed, and the task runs after the node is back send nothing (the owner has the money
// back, and would otherwise have the change too).
TEST_F(UnsentStepsTest, ARetryOfAChangeItsRefundClosedIsRefusedAndSendsNothing) {
  Keeps(12);
  const std::int64_t id = SoldServer(current_, Json::object(), 5000);
  db::Handle(pool()).Exec("UPDATE cloud_servers SET port = 1 WHERE id = ?", {server_});
  const Reply upgraded = Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}});
  ASSERT_EQ(upgraded.status, 200) << upgraded.body.dump();
  const std::int64_t order = upgraded.data()["order_id"].get<std::int64_t>();
  ASSERT_EQ(Do("POST", Path(id, "/refund"), Json::object()).status, 200);
  const UpstreamActionLog closed = Step(id, "upgrade");
  ASSERT_EQ(closed.Status, "superseded");
  const std::int64_t balance = Balance();
  db::Handle(pool()).Exec("UPDATE cloud_servers SET port = ? WHERE id = ?", {static_cast<std::int64_t>(node_.port()), server_});

  int status = 0;
  try {
    AdminUpstreamActionUpdate(*service_, closed.ID, "submitted", "send it after all");
  } catch (const HTTPError& e) {
    status = e.Status;
  }
  EXPECT_EQ(status, 409);
  const UpstreamActionLog after = Step(id, "upgrade");
  EXPECT_EQ(after.Status, "superseded");
  EXPECT_EQ(after.UpdatedAt, closed.UpdatedAt);
  EXPECT_EQ(after.Remark, closed.Remark);

  for (int run = 0; run < 3; ++run) RunConcurrently(16, [&](int) { Sync(); });
  EXPECT_TRUE(node_.Calls("POST", "/clouds/12/upgrade").empty());
  EXPECT_EQ(Step(id, "upgrade").Status, "superseded");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ?", {order}), 1);
  EXPECT_EQ(Balance(), balance);
}

// The node takes a package change as a task, then loses the task without doing the change; the
// owner refunds the server meanwhile (the change was on its way, so the refund goes through and
// gives its money back). The task run that finds the change undone past the settle period queues
// it to be sent again; every sender, sixteen at once, closes it at its claim instead of sending it:
// the task's runs, the administrators' poll, a sender such as the paying request's or the start-up
// send. The node got the change once, the money went back once.
TEST_F(UnsentStepsTest, AChangeQueuedAgainAfterItsOrderWasRefundedIsClosedAtItsClaim) {
  const std::string paths[] = {"task run", "administrators' poll", "sender"};
  std::int64_t up = 70;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    SetBalance(100000);
    Keeps(++up);
    const std::string upgrade = "/clouds/" + std::to_string(up) + "/upgrade";
    node_.Script("POST", upgrade, JsonReply(200, {{"data", {{"taskid", 700 + up}}}}));
    const std::int64_t id = SoldServer(current_, Json::object(), 5000);
    db::Handle(pool()).Exec("UPDATE instances SET upstream_id = ? WHERE id = ?", {up, id});
    const Reply upgraded = Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}});
    ASSERT_EQ(upgraded.status, 200) << upgraded.body.dump();
    const std::int64_t order = upgraded.data()["order_id"].get<std::int64_t>();
    const std::int64_t row = Step(id, "upgrade").ID;
    ASSERT_EQ(Step(id, "upgrade").Status, "submitted");
    const Reply refunded = Do("POST", Path(id, "/refund"), Json::object());
    ASSERT_EQ(refunded.status, 200) << refunded.body.dump();
    ASSERT_EQ(scalar("SELECT status = 'refunded' FROM orders WHERE id = ?", {order}), 1);
    const std::int64_t balance = Balance();

    SentAgo(row);
    Sync();
    ASSERT_EQ(Step(id, "upgrade").Status, "queued");
    ASSERT_EQ(node_.Calls("POST", upgrade).size(), 1u);

    const auto outcomes = RunConcurrently(16, [&](int) {
      if (path == "task run") {
        Sync();
      } else if (path == "administrators' poll") {
        AdminSyncUpstreamAction(*service_, row);
      } else {
        sendQueuedUpstreamAction(*service_, row);
      }
    });
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
    const UpstreamActionLog closed = Step(id, "upgrade");
    EXPECT_EQ(closed.Status, "superseded");
    EXPECT_EQ(closed.ErrorMessage.value_or(""), "订单已退款，未发送的上游步骤不再发送");
    Sync();
    EXPECT_EQ(Step(id, "upgrade").Status, "superseded");
    EXPECT_EQ(node_.Calls("POST", upgrade).size(), 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ?", {order}), 1);
    EXPECT_EQ(Balance(), balance);
  }
}

// The owner refunds the server while sixteen senders (task runs, administrators' polls, plain
// senders) race for its queued package change, the node holding every reading until the refund
// answered: either the refund wins, nothing is sent and the money comes back once, or a sender
// claimed the change first and the refund answers 409 with nothing given back, the change sent
// once (an administrators' poll that queues a claim not yet sent again lets one sender send it).
// Never both.
TEST_F(UnsentStepsTest, ARefundRacingSixteenSendersEitherTakesTheChangeBackOrWaitsForIt) {
  std::int64_t up = 80;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    SetBalance(100000);
    Keeps(++up);
    const std::string upgrade = "/clouds/" + std::to_string(up) + "/upgrade";
    const std::int64_t id = SoldServer(current_, Json::object(), 5000);
    db::Handle(pool()).Exec("UPDATE instances SET upstream_id = ? WHERE id = ?", {up, id});
    db::Handle(pool()).Exec("UPDATE cloud_servers SET port = 1 WHERE id = ?", {server_});
    const Reply upgraded = Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}});
    db::Handle(pool()).Exec("UPDATE cloud_servers SET port = ? WHERE id = ?", {static_cast<std::int64_t>(node_.port()), server_});
    ASSERT_EQ(upgraded.status, 200) << upgraded.body.dump();
    const std::int64_t order = upgraded.data()["order_id"].get<std::int64_t>();
    const std::int64_t row = Step(id, "upgrade").ID;
    ASSERT_EQ(Step(id, "upgrade").Status, "queued");
    const std::int64_t before = Balance();
    const std::int64_t lastRefund = scalar("SELECT COALESCE(MAX(id), 0) FROM order_refunds");

    Hold();
    std::atomic<int> refund{0};
    const std::vector<std::string> outcomes = RunConcurrently(17, [&](int i) {
      if (i == 0) {
        try {
          refund = Do("POST", Path(id, "/refund"), Json::object()).status;
        } catch (...) {
          Release();
          throw;
        }
        Release();
      } else if (i % 3 == 0) {
        Sync();
      } else if (i % 3 == 1) {
        AdminSyncUpstreamAction(*service_, row);
      } else {
        sendQueuedUpstreamAction(*service_, row);
      }
    });
    // An administrators' poll that meets a sender marking its send may be chosen as a deadlock
    // victim: rolled back whole, it is simply asked again. Nothing else fails.
    for (int i = 0; i < 17; ++i) {
      const std::string& outcome = outcomes[static_cast<std::size_t>(i)];
      if (outcome == "ok") continue;
      EXPECT_EQ(i % 3, 1) << outcome;
      EXPECT_NE(outcome.find("Deadlock"), std::string::npos) << outcome;
    }
    Sync();
    const std::size_t sent = node_.Calls("POST", upgrade).size();
    const std::int64_t refunds = scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ?", {order});
    if (refund.load() == 200) {
      EXPECT_EQ(sent, 0u);
      EXPECT_EQ(Step(id, "upgrade").Status, "superseded");
      EXPECT_EQ(refunds, 1);
      EXPECT_EQ(Balance() - before,
                scalar("SELECT SUM(refund_amount) FROM order_refunds WHERE user_id = ? AND id > ?", {user_, lastRefund}));
    } else {
      EXPECT_EQ(refund.load(), 409);
      EXPECT_EQ(sent, 1u);
      EXPECT_NE(Step(id, "upgrade").Status, "superseded");
      EXPECT_EQ(refunds, 0);
      EXPECT_EQ(Balance(), before);
      EXPECT_EQ(Load(id).ProductID, target_);
    }
  }
}

// A sender claims the queued package change while the owner's refund, past its check of the
// server's steps, writes its refund rows: the refund never gives the money back for a change that
// goes out after it passed. It answers 409 and the change is delivered; refunded afterwards, the
// server's money comes back once.
TEST_F(UnsentStepsTest, ARefundPassedByASenderClaimingItsQueuedStepGivesNothingBack) {
  Keeps(12);
  const std::int64_t id = SoldServer(current_, Json::object(), 5000);
  db::Handle(pool()).Exec("UPDATE cloud_servers SET port = 1 WHERE id = ?", {server_});
  const Reply upgraded = Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}});
  ASSERT_EQ(upgraded.status, 200) << upgraded.body.dump();
  const std::int64_t order = upgraded.data()["order_id"].get<std::int64_t>();
  const std::int64_t row = Step(id, "upgrade").ID;
  ASSERT_EQ(Step(id, "upgrade").Status, "queued");
  db::Handle(pool()).Exec("UPDATE cloud_servers SET port = ? WHERE id = ?", {static_cast<std::int64_t>(node_.port()), server_});
  const std::int64_t before = Balance();

  std::future<Reply> refund;
  std::future<void> sender;
  {
    HeldTransaction held("INSERT INTO order_refunds");
    refund = std::async(std::launch::async, [&] { return Do("POST", Path(id, "/refund"), Json::object()); });
    ASSERT_TRUE(held.WaitUntilHeld(refund));
    sender = std::async(std::launch::async, [&] { sendQueuedUpstreamAction(*service_, row); });
    bool sent = false;
    for (int n = 0; n < 6000 && !sent; ++n) {
      sent = !node_.Calls("POST", "/clouds/12/upgrade").empty();
      if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(sent);
  }
  const Reply refused = refund.get();
  sender.get();
  EXPECT_EQ(refused.status, 409) << refused.body.dump();
  EXPECT_NE(refused.body.dump().find(Undecided("待读取上游实例核实结果")), std::string::npos) << refused.body.dump();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ?", {order}), 0);
  EXPECT_EQ(Balance(), before);
  EXPECT_EQ(Step(id, "upgrade").Status, "no_task");
  EXPECT_EQ(Load(id).ProductID, target_);
  EXPECT_EQ(Do("POST", Path(id, "/refund"), Json::object()).status, 200);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ?", {order}), 1);
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/upgrade").size(), 1u);
}

// A sender stops (the process is killed) between its claim and its call, {right after the claim,
// right before the call} x {a renewal, a package change}: the owner was charged, the node never got
// the step. The task run after the restart recognises the step as never sent, or (marked as sent)
// reads the node unchanged once the settle period has passed, and sends it: sixteen runs at once
// send it once. The owner's next renewal and refund go through.
TEST_F(UnsentStepsTest, AStepClaimedAndNeverSentIsSentOnceAfterARestart) {
  std::int64_t up = 40;
  for (const std::string stage : {"claimed", "marked"}) {
    for (const std::string type : {"instance_renew", "upgrade"}) {
      SCOPED_TRACE(type + " stopped when " + stage);
      SetBalance(100000);
      Keeps(++up);
      const std::string base = "/clouds/" + std::to_string(up);
      const std::int64_t id = SoldServer(current_, Json::object(), 5000);
      db::Handle(pool()).Exec("UPDATE instances SET upstream_id = ? WHERE id = ?", {up, id});
      outbox_testing::setSendStageHook([stage](std::string_view at) {
        if (at == stage) throw std::runtime_error("killed at " + std::string(at));
      });
      const Reply paid = type == "upgrade" ? Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}})
                                           : Do("POST", Path(id, "/renew"), Json{{"cycles", 1}});
      outbox_testing::setSendStageHook({});
      ASSERT_EQ(paid.status, 200) << paid.body.dump();
      const std::string path = base + (type == "upgrade" ? "/upgrade" : "/renew");
      const std::int64_t row = Step(id, type).ID;
      ASSERT_EQ(Step(id, type).Status, "running");
      EXPECT_TRUE(node_.Calls("POST", path).empty());
      const std::int64_t charged = Balance();

      ClaimedAgo(row);
      for (int run = 0; run < 6 && Step(id, type).Status == "running"; ++run) {
        SentAgo(row);
        RunConcurrently(16, [&](int) { Sync(); });
      }
      RunConcurrently(16, [&](int) { Sync(); });
      EXPECT_EQ(node_.Calls("POST", path).size(), 1u);
      EXPECT_EQ(Step(id, type).Status, "no_task");
      EXPECT_EQ(Balance(), charged);
      if (type == "upgrade") EXPECT_EQ(Load(id).ProductID, target_);

      EXPECT_EQ(Do("POST", Path(id, "/renew"), Json{{"cycles", 1}}).status, 200);
      EXPECT_EQ(Do("POST", Path(id, "/refund"), Json::object()).status, 200);
    }
  }
}

// Sixteen paid renewals wait on a node that answers nothing (its readings and renewals are held)
// when the server stops: the stop answers every request it accepted before its deadline (the
// renewals charged, their steps left queued, nothing sent), and after the restart the task sends
// each renewal once. The owners' next renewal and refund go through.
TEST_F(UnsentStepsTest, AStoppingServerAnswersItsRequestsAndLeavesTheirStepsToTheTask) {
  constexpr int kRenewals = 16;
  std::vector<std::int64_t> ids;
  for (int n = 0; n < kRenewals; ++n) {
    const std::int64_t up = 500 + n;
    Keeps(up);
    ids.push_back(SoldServer(current_, Json::object(), 5000));
    db::Handle(pool()).Exec("UPDATE instances SET upstream_id = ? WHERE id = ?", {up, ids.back()});
  }
  http::ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  opts.on_stopping = stopUpstreamWorkBy;
  http::Server server(opts, tree_->AsHandler(), logger_);
  server.Listen();
  std::thread serving([&] { server.Serve(); });

  Hold();
  std::vector<long> answered(kRenewals, 0);
  std::vector<std::thread> customers;
  for (int n = 0; n < kRenewals; ++n) {
    customers.emplace_back([&, n] {
      try {
        answered[n] = net::HttpClient().Do({.method = "POST",
                                            .url = "http://127.0.0.1:" + std::to_string(server.Port()) + Path(ids[n], "/renew"),
                                            .headers = {{"Authorization", "Bearer " + std::to_string(user_)},
                                                        {"Content-Type", "application/json"}},
                                            .body = R"({"cycles": 1})",
                                            .timeout = std::chrono::seconds(120)})
                          .status;
      } catch (const std::exception&) {
        answered[n] = -1;
      }
    });
  }
  ASSERT_TRUE(ReadingsWaiting(kRenewals));
  // Shorter than a reading's own time-out (8 s): the stop itself must end what the requests wait on.
  const bool answeredInTime = server.Shutdown(std::chrono::seconds(7));
  EXPECT_TRUE(answeredInTime);
  if (!answeredInTime) server.Shutdown(std::chrono::seconds(120));  // ends the serving thread all the same
  for (std::thread& t : customers) t.join();
  serving.join();
  Release();

  for (int n = 0; n < kRenewals; ++n) {
    EXPECT_EQ(answered[n], 200) << n;
    EXPECT_EQ(Step(ids[n], "instance_renew").Status, "queued") << n;
    EXPECT_TRUE(node_.Calls("POST", "/clouds/" + std::to_string(500 + n) + "/renew").empty()) << n;
  }

  resetUpstreamStop();  // the restart
  RunConcurrently(16, [&](int) { Sync(); });
  Sync();
  for (int n = 0; n < kRenewals; ++n) {
    EXPECT_EQ(node_.Calls("POST", "/clouds/" + std::to_string(500 + n) + "/renew").size(), 1u) << n;
    EXPECT_EQ(Step(ids[n], "instance_renew").Status, "no_task") << n;
  }
  EXPECT_EQ(Do("POST", Path(ids[0], "/renew"), Json{{"cycles", 1}}).status, 200);
  EXPECT_EQ(Do("POST", Path(ids[1], "/refund"), Json::object()).status, 200);
}

}  // namespace
}  // namespace orv::commerce::testing
