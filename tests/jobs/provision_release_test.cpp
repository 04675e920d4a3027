// A DCIM create whose answer is unknown, and the release of what the node may hold: the marker
// kept on anything but a refusal, the look-up by remark, a refund while the create is out, a final
// failure that releases its server, and many task runs and refunds on one instance.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "domain/commerce/instances/admin_instances.h"
#include "domain/commerce/orders/refunds.h"
#include "domain/commerce/upstream/action_sync.h"
#include "domain/commerce/upstream/outbox.h"
#include "jobs/provision_fixture.h"
#include "support/concurrent.h"

namespace orv::jobs::testing {
namespace {

using testsupport::FakeHttpResponse;
using testsupport::JsonReply;
using testsupport::UpstreamCall;
using testsupport::UpstreamJson;

// A node that keeps the servers it creates, lists them by remark and deletes them, as a real node
// does. `createReply` shapes the answer to a create the node has carried out.
class KeepingNode {
 public:
  explicit KeepingNode(testsupport::FakeDCIMNode& node) {
    node.Script("POST", "/clouds", [this](const UpstreamCall& call) {
      std::function<FakeHttpResponse(std::int64_t)> reply;
      std::int64_t id = 0;
      {
        std::lock_guard lock(mu_);
        id = nextID_++;
        (holdStores ? held_ : servers_)[id] = call.Value("remarks");
        ++creates_;
        reply = createReply;
      }
      return reply ? reply(id) : JsonReply(200, {{"data", {{"id", id}}}});
    });
    node.Script("GET", "/clouds", [this](const UpstreamCall& call) {
      std::lock_guard lock(mu_);
      UpstreamJson list = UpstreamJson::array();
      for (const auto& [id, remark] : servers_) {
        if (remark.find(call.Value("search")) != std::string::npos) list.push_back({{"id", id}, {"remarks", remark}});
      }
      return JsonReply(200, {{"data", {{"list", list}}}});
    });
    for (std::int64_t id = 100; id < 120; ++id) {
      node.Script("GET", "/clouds/" + std::to_string(id),
                  JsonReply(200, {{"data", {{"id", id}, {"mainip", "10.0.0.5"}, {"hostname", "vm"}}}}));
      node.Script("DELETE", "/clouds/" + std::to_string(id), [this, id](const UpstreamCall&) {
        std::lock_guard lock(mu_);
        ++deletes_;
        return servers_.erase(id) ? JsonReply(200, {{"msg", "ok"}}) : JsonReply(404, {{"msg", "not found"}});
      });
      node.SetTask(id, {UpstreamJson{{"status", "success"}}});  // the id also reads as the task id
    }
  }
  // The node's threads wrote the servers under the lock; taking it orders their writes before the
  // members are destroyed (a reply seen over a socket is no ordering the race detector knows).
  ~KeepingNode() { std::lock_guard lock(mu_); }
  KeepingNode(const KeepingNode&) = delete;
  KeepingNode& operator=(const KeepingNode&) = delete;

  std::size_t Servers() {
    std::lock_guard lock(mu_);
    return servers_.size();
  }
  int Creates() {
    std::lock_guard lock(mu_);
    return creates_;
  }
  int Deletes() {
    std::lock_guard lock(mu_);
    return deletes_;
  }

  // A slow node: the creates it takes while holdStores is set are stored only at StoreHeld.
  void StoreHeld() {
    std::lock_guard lock(mu_);
    servers_.merge(held_);
    held_.clear();
  }

  std::function<FakeHttpResponse(std::int64_t id)> createReply;
  std::atomic<bool> holdStores{false};

 private:
  std::mutex mu_;
  std::map<std::int64_t, std::string> servers_;
  std::map<std::int64_t, std::string> held_;  // creates a slow node has not stored yet
  std::int64_t nextID_ = 100;
  int creates_ = 0;
  int deletes_ = 0;
};

class ProvisionReleaseTest : public ProvisionTest {
 protected:
  commerce::Service Svc() const { return commerce::NewService(db::Handle(pool()), redis::Client(), logger_, nullptr); }
  // A refundable purchase: the order a server purchase paid just now.
  Bought BuyRefundable() {
    const Bought b = BuyDCIM({{"type", "server_purchase"}});
    pool().Exec("UPDATE orders SET created_at = ? WHERE id = ?", {db::Now(), b.order});
    return b;
  }
  void Refund(std::int64_t user, std::int64_t instance) { commerce::RefundInstance(Svc(), user, instance, std::nullopt); }
  void RunActions() { commerce::SyncPendingUpstreamActions(Svc(), 100); }
  std::int64_t Balance(std::int64_t user) { return Scalar("SELECT balance FROM users WHERE id = ?", user); }
  std::int64_t Releases(std::int64_t instance, const std::string& status = "") {
    return Count("upstream_action_logs", "action_type = 'instance_delete' AND instance_id = " + std::to_string(instance) +
                                             (status.empty() ? "" : " AND status = '" + status + "'"));
  }
};

// {the node creates, then answers 502 | the node creates, the reply is lost} x {no refund | a refund
// while the create is out}: after the passes and the action runs the node holds one server when
// the instance is paid, none when it was refunded; one create; money back once or never.
TEST_F(ProvisionReleaseTest, AnUnknownCreateIsFoundOrReleasedNeverCreatedTwice) {
  struct Case {
    std::string name;
    std::function<FakeHttpResponse(std::int64_t)> reply;
  };
  const std::vector<Case> replies = {
      {"502 after create", [](std::int64_t) { return JsonReply(502, {{"msg", "bad gateway"}}); }},
      {"reply lost", [](std::int64_t) { return testsupport::DroppedReply(); }},
  };
  for (const Case& c : replies) {
    for (const bool refund : {false, true}) {
      SetUp();
      KeepingNode node(node_);
      const Bought b = BuyRefundable();
      bool refunded = false;
      node.createReply = [&](std::int64_t id) {
        if (refund && !refunded) {
          refunded = true;
          Refund(b.user, b.instance);
        }
        return c.reply(id);
      };
      ProvisionWorker w = Worker(3);
      for (int n = 0; n < 4; ++n) {
        Pass(w);
        RunActions();
      }
      const std::string name = c.name + (refund ? " + refund" : "");
      const Instance i = Inst(b.instance);
      EXPECT_EQ(node.Creates(), 1) << name;
      if (refund) {
        EXPECT_EQ(i.Status, "terminated") << name;
        EXPECT_EQ(node.Servers(), 0u) << name;
        EXPECT_EQ(Balance(b.user), 100 + 3000) << name;
        EXPECT_EQ(Count("balance_logs"), 1) << name;
        EXPECT_EQ(Releases(b.instance, "no_task"), 1) << name;
        EXPECT_EQ(node.Deletes(), 1) << name;
      } else {
        EXPECT_EQ(i.Status, "active") << name << " " << i.ProvisionLog.value_or("");
        EXPECT_EQ(i.UpstreamID, 100) << name;
        EXPECT_EQ(node.Servers(), 1u) << name;
        EXPECT_EQ(Balance(b.user), 100) << name;
        EXPECT_EQ(Count("balance_logs"), 0) << name;
        EXPECT_EQ(Releases(b.instance), 0) << name;
      }
    }
  }
}

// A node that stores a create after the shop stopped waiting for its answer (deadline 1 s through
// the settings; the node never answers and stores the server when the test lets it): the pass
// right after finds nothing listed yet and, inside the settle period, neither creates again nor
// lets a refund's release close as "never created". At the end the node holds one server bound to
// the instance, or none after a refund.
TEST_F(ProvisionReleaseTest, ACreateTheNodeStoresLateIsNeverMadeTwice) {
  for (const bool refund : {false, true}) {
    SCOPED_TRACE(refund ? "refund during the create" : "no refund");
    SetUp();
    testsupport::SeedSetting(pool(), "upstream.dcim_create_timeout_seconds", 1);
    testsupport::SeedSetting(pool(), "upstream.create_settle_seconds", 600);
    KeepingNode node(node_);
    node.holdStores = true;
    node.createReply = [](std::int64_t) { return testsupport::SilentReply(); };
    const Bought b = BuyRefundable();
    ProvisionWorker w = Worker(3);
    Pass(w);  // the create goes out; the shop gives up after a second
    EXPECT_EQ(Inst(b.instance).Status, "provisioning");
    Pass(w);  // before the node stored it: not listed, not proven absent
    EXPECT_EQ(node.Servers(), 0u);
    EXPECT_EQ(Inst(b.instance).Status, "provisioning");
    if (refund) {
      Refund(b.user, b.instance);
      RunActions();
      EXPECT_EQ(Releases(b.instance, "queued"), 1);  // not closed as never created
      EXPECT_EQ(Scalar("SELECT resource_status = 'running' FROM order_refunds WHERE order_id = ?", b.order), 1);
    }
    node.StoreHeld();
    ASSERT_EQ(node.Servers(), 1u);
    for (int n = 0; n < 3; ++n) {
      Pass(w);
      RunActions();
    }
    EXPECT_EQ(node.Creates(), 1);
    const Instance i = Inst(b.instance);
    if (refund) {
      EXPECT_EQ(i.Status, "terminated");
      EXPECT_EQ(node.Servers(), 0u);
      EXPECT_EQ(node.Deletes(), 1);
      EXPECT_EQ(Balance(b.user), 100 + 3000);
      EXPECT_EQ(Count("balance_logs"), 1);
      EXPECT_EQ(Scalar("SELECT resource_status = 'finished' FROM order_refunds WHERE order_id = ?", b.order), 1);
    } else {
      EXPECT_EQ(i.Status, "active") << i.ProvisionLog.value_or("");
      EXPECT_EQ(i.UpstreamID, 100);
      EXPECT_EQ(node.Servers(), 1u);
      EXPECT_EQ(Count("balance_logs"), 0);
    }
  }
}

// Two workers in processes whose clocks differ by the settle time (300 s): the one ahead meets a
// create the other sent, whose answer was lost and which the node stores late. On the database's
// clock, which both judge by, the send is seconds old: nothing listed proves nothing, so nothing is
// created again, and the server the node then stores becomes the instance's.
TEST_F(ProvisionReleaseTest, AWorkerWhoseClockIsAheadNeverMakesALostCreateTwice) {
  KeepingNode node(node_);
  node.holdStores = true;
  node.createReply = [](std::int64_t) { return testsupport::DroppedReply(); };
  const Bought b = BuyDCIM();
  ProvisionWorker sender = Worker(3);
  ProvisionWorker ahead = Worker(3);
  sender.databaseClock = nullptr;
  ahead.databaseClock = nullptr;
  ahead.clock = [this] { return now_ + std::chrono::seconds(300); };
  // The claim window passes on the database's clock too: each pass meets the instance a while
  // after the one before.
  const auto aWhileLater = [&] {
    pool().Exec("UPDATE instances SET last_provision_at = last_provision_at - INTERVAL 2 MINUTE WHERE id = ?",
                {b.instance});
  };
  sender.processInstance(b.instance);
  ASSERT_EQ(node.Creates(), 1);
  for (int pass = 0; pass < 3; ++pass) {
    aWhileLater();
    EXPECT_TRUE(ahead.processInstance(b.instance));
  }
  EXPECT_EQ(node.Creates(), 1);
  EXPECT_EQ(Inst(b.instance).Status, "provisioning");
  node.StoreHeld();
  aWhileLater();
  ahead.processInstance(b.instance);
  EXPECT_EQ(node.Creates(), 1);
  EXPECT_EQ(node.Servers(), 1u);
  EXPECT_EQ(Inst(b.instance).Status, "active") << Inst(b.instance).ProvisionLog.value_or("");
  EXPECT_EQ(Inst(b.instance).UpstreamID, 100);
}

// Past the settle period a look-up that finds nothing proves the lost create never arrived: the
// next pass creates once. A server whose host name repeats the shop's remark is not taken for it.
TEST_F(ProvisionReleaseTest, NothingListedPastTheSettlePeriodProvesTheCreateNeverArrived) {
  KeepingNode node(node_);
  const Bought b = BuyDCIM();
  node_.Script("GET", "/clouds", [&](const UpstreamCall& call) {
    // A customer's server named like the remark the shop gives its creates.
    return JsonReply(200, {{"data", {{"list", {{{"id", 7}, {"hostname", call.Value("search")}, {"name", call.Value("search")},
                                               {"remarks", "customer"}}}}}}});
  });
  pool().Exec("UPDATE instances SET upstream_payload = JSON_SET(upstream_payload, '$.dcim_create_sent', "
              "JSON_OBJECT('remarks', ?, 'sent_at', ?)) WHERE id = ?",
              {dcimCreateRemark(b.instance), db::FormatRFC3339(now_), b.instance});
  ProvisionWorker w = Worker(3);
  Pass(w);  // two minutes after the send: not proven yet
  EXPECT_EQ(node.Creates(), 0);
  EXPECT_EQ(Inst(b.instance).Status, "provisioning");
  EXPECT_FALSE(Inst(b.instance).UpstreamID);
  now_ += std::chrono::minutes(5);
  Pass(w);
  EXPECT_EQ(node.Creates(), 1);
  EXPECT_EQ(Inst(b.instance).UpstreamID, 100);
}

// The create's answers: only a refusal gives the money back (limit 1); anything that may have
// created the server waits, its marker kept, and no money moves.
TEST_F(ProvisionReleaseTest, OnlyARefusedCreateGivesMoneyBack) {
  struct Case {
    std::string name;
    FakeHttpResponse reply;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"2xx", JsonReply(200, {{"data", {{"id", 100}}}}), "active"},
      {"422 refusal", JsonReply(422, {{"msg", "bad plan"}}), "provision_failed"},
      {"404 to a create", JsonReply(404, {{"msg", "no such image"}}), "provision_failed"},
      {"500", JsonReply(500, {{"msg", "oops"}}), "provisioning"},
      {"408", JsonReply(408, {{"msg", "slow"}}), "provisioning"},
      {"2xx without id", JsonReply(200, {{"data", {{"id", 0}}}}), "provisioning"},
      // A time-out ends like a cut reply: the call throws after the request left.
      {"cut reply", testsupport::DroppedReply(), "provisioning"},
  };
  for (const Case& c : cases) {
    SetUp();
    KeepingNode node(node_);
    const FakeHttpResponse reply = c.reply;
    node.createReply = [reply](std::int64_t) { return reply; };
    const Bought b = BuyDCIM();
    ProvisionWorker w = Worker(1);
    Pass(w);
    const Instance i = Inst(b.instance);
    EXPECT_EQ(i.Status, c.status) << c.name << " " << i.ProvisionLog.value_or("");
    const bool refunded = c.status == "provision_failed";
    EXPECT_EQ(Balance(b.user), refunded ? 3100 : 100) << c.name;
    EXPECT_EQ(Count("balance_logs"), refunded ? 1 : 0) << c.name;
    EXPECT_EQ(Payload(b.instance).contains(kDCIMCreateSent), c.status == "provisioning") << c.name;
    // A refused create made nothing: nothing to release.
    EXPECT_EQ(Releases(b.instance), 0) << c.name;
  }
}

// The node reports the create failed after the server got its id: the compensation queues the
// server's release in its transaction. A crash right after that commit leaves it queued; the
// action task sends it once.
TEST_F(ProvisionReleaseTest, AFinalFailureReleasesTheServerItMayHold) {
  KeepingNode node(node_);
  node_.SetTask(100, {UpstreamJson{{"status", "failed"}, {"msg", "disk"}}});
  const Bought b = BuyDCIM();
  commerce::outbox_testing::setAfterCommitHook([](std::string_view op) {
    if (op == "provision_failure") throw std::runtime_error("crash after commit");
  });
  ProvisionWorker w = Worker(1);
  Pass(w);
  commerce::outbox_testing::setAfterCommitHook({});
  Instance i = Inst(b.instance);
  EXPECT_EQ(i.Status, "provision_failed");
  EXPECT_EQ(Balance(b.user), 3100);
  EXPECT_EQ(Releases(b.instance, "queued"), 1);
  EXPECT_EQ(node.Servers(), 1u);

  RunActions();
  RunActions();
  EXPECT_EQ(node.Servers(), 0u);
  EXPECT_EQ(node.Deletes(), 1);
  EXPECT_EQ(Releases(b.instance), 1);
  EXPECT_EQ(Count("balance_logs"), 1);
}

// The answers to a release whose server is found by remark: a server listed is deleted; none
// listed closes the row; a list that cannot be read, or a delete whose outcome is unknown, leaves
// it queued, as does a list that cannot show the server (no remarks shown, or cut short); a
// refused delete fails it. No money moves on any of them.
TEST_F(ProvisionReleaseTest, AReleaseByRemarkFollowsTheNodesAnswers) {
  struct Case {
    std::string name;
    bool created;  // the node holds the server
    std::function<void(testsupport::FakeDCIMNode&)> script;
    std::string status;
    bool pastSettle = false;  // the create went out an hour ago
  };
  const std::vector<Case> cases = {
      {"found, deleted", true, nullptr, "no_task"},
      {"none listed", false, nullptr, "success"},
      {"list 502", true, [](auto& n) { n.Script("GET", "/clouds", JsonReply(502, {{"msg", "x"}})); }, "queued"},
      // Not settled by trying again: an administrator decides.
      {"list 403", true, [](auto& n) { n.Script("GET", "/clouds", JsonReply(403, {{"msg", "no"}})); }, "failed"},
      // Lists that cannot show the server: not proof that it is absent, so the row waits.
      {"listed without remarks", true,
       [](auto& n) {
         n.Script("GET", "/clouds", [](const UpstreamCall&) {
           return JsonReply(200, {{"data", {{"list", {{{"id", 100}, {"hostname", "vm"}}}}}}});
         });
       },
       "queued", true},
      {"search ignored, a page of others", true,
       [](auto& n) {
         n.Script("GET", "/clouds", [](const UpstreamCall&) {
           testsupport::UpstreamJson list = testsupport::UpstreamJson::array();
           for (int id = 500; id < 600; ++id) list.push_back({{"id", id}, {"remarks", "other"}});
           return JsonReply(200, {{"data", {{"list", list}, {"total", 101}}}});
         });
       },
       "queued", true},
      {"two carry the remark", true,
       [](auto& n) {
         n.Script("GET", "/clouds", [](const UpstreamCall& call) {
           const std::string remark = call.Value("search");
           return JsonReply(200, {{"data", {{"list", {{{"id", 100}, {"remarks", remark}}, {{"id", 101}, {"remarks", remark}}}}}}});
         });
       },
       "failed"},
      {"delete 500", true, [](auto& n) { n.Script("DELETE", "/clouds/100", JsonReply(500, {{"msg", "x"}})); },
       "queued"},
      {"delete cut", true, [](auto& n) { n.Script("DELETE", "/clouds/100", testsupport::DroppedReply()); }, "queued"},
      {"delete 404", true, [](auto& n) { n.Script("DELETE", "/clouds/100", JsonReply(404, {{"msg", "x"}})); },
       "success"},
      {"delete 403", true, [](auto& n) { n.Script("DELETE", "/clouds/100", JsonReply(403, {{"msg", "no"}})); },
       "failed"},
  };
  for (const Case& c : cases) {
    SetUp();
    KeepingNode node(node_);
    const Bought b = BuyRefundable();
    if (c.created) {
      // The create went out and reached the node; its reply was lost.
      node.createReply = [](std::int64_t) { return testsupport::DroppedReply(); };
      ProvisionWorker w = Worker();
      Pass(w);
      ASSERT_EQ(node.Servers(), 1u) << c.name;
      if (c.pastSettle) {
        pool().Exec("UPDATE instances SET upstream_payload = JSON_SET(upstream_payload, '$.dcim_create_sent.sent_at', ?) "
                    "WHERE id = ?",
                    {db::FormatRFC3339(db::Now() - std::chrono::hours(1)), b.instance});
      }
    } else {
      // Sent an hour ago: past the settle period, a look-up that finds nothing proves it never arrived.
      pool().Exec("UPDATE instances SET upstream_payload = JSON_SET(upstream_payload, '$.dcim_create_sent', "
                  "JSON_OBJECT('remarks', ?, 'sent_at', ?)) WHERE id = ?",
                  {dcimCreateRemark(b.instance), db::FormatRFC3339(db::Now() - std::chrono::hours(1)), b.instance});
    }
    if (c.script) c.script(node_);
    Refund(b.user, b.instance);
    EXPECT_EQ(Balance(b.user), 3100) << c.name;
    RunActions();
    const auto row = pool().QueryRow(
        "SELECT status, request_path FROM upstream_action_logs WHERE instance_id = ? AND action_type = 'instance_delete'",
        {b.instance});
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(row->Get<std::string>(0), c.status) << c.name;
    EXPECT_EQ(Releases(b.instance), 1) << c.name;
    EXPECT_EQ(Count("balance_logs"), 1) << c.name;
    EXPECT_EQ(Balance(b.user), 3100) << c.name;
    if (c.status == "no_task") {
      EXPECT_EQ(row->Get<std::string>(1), "/clouds/100") << c.name;
      EXPECT_EQ(node.Servers(), 0u) << c.name;
    }
  }
}

// The refund stops right after its commit, before it sends the release of a create whose reply was
// lost: the release stays queued, and the action task finds the server by its remark and deletes
// it once however often it runs.
TEST_F(ProvisionReleaseTest, ARefundStoppedAfterItsCommitIsReleasedByTheTaskOnce) {
  KeepingNode node(node_);
  const Bought b = BuyRefundable();
  node.createReply = [](std::int64_t) { return testsupport::DroppedReply(); };
  ProvisionWorker w = Worker();
  Pass(w);
  ASSERT_EQ(node.Servers(), 1u);

  commerce::outbox_testing::setAfterCommitHook([](std::string_view op) {
    if (op == "refund") throw std::runtime_error("crash after commit");
  });
  EXPECT_THROW(Refund(b.user, b.instance), std::runtime_error);
  commerce::outbox_testing::setAfterCommitHook({});
  EXPECT_EQ(Balance(b.user), 3100);
  EXPECT_EQ(Releases(b.instance, "queued"), 1);
  EXPECT_EQ(node.Servers(), 1u);

  for (int n = 0; n < 3; ++n) RunActions();
  Pass(w);  // terminated: never provisioned again
  EXPECT_EQ(node.Servers(), 0u);
  EXPECT_EQ(node.Deletes(), 1);
  EXPECT_EQ(node.Creates(), 1);
  EXPECT_EQ(Releases(b.instance), 1);
  EXPECT_EQ(Count("balance_logs"), 1);
}

// Sixteen claimants at once on one instance whose create reply was lost: eight provisioning task
// runs and action runs, eight refunds. One create, one release that deletes the server, the money
// back once.
TEST_F(ProvisionReleaseTest, SixteenTaskRunsAndRefundsOnOneInstance) {
  KeepingNode node(node_);
  const Bought b = BuyRefundable();
  node.createReply = [](std::int64_t) { return testsupport::DroppedReply(); };
  ProvisionWorker first = Worker();
  Pass(first);
  ASSERT_EQ(node.Servers(), 1u);

  std::vector<ProvisionWorker> workers;
  for (int n = 0; n < 8; ++n) workers.push_back(Worker());
  now_ += std::chrono::minutes(2);
  testsupport::RunConcurrently(16, [&](int n) {
    if (n % 2 == 0) {
      workers[static_cast<std::size_t>(n / 2)].processInstance(b.instance);
      RunActions();
    } else {
      try {
        Refund(b.user, b.instance);
      } catch (const commerce::HTTPError&) {
        // refunded already
      }
    }
  });
  RunActions();
  RunActions();

  const Instance i = Inst(b.instance);
  EXPECT_EQ(node.Creates(), 1);
  // A refund in the window is allowed whether the server is running yet or not.
  EXPECT_EQ(i.Status, "terminated");
  EXPECT_EQ(Count("order_refunds"), 1);
  EXPECT_EQ(Count("balance_logs"), 1);
  EXPECT_EQ(Balance(b.user), 3100);
  EXPECT_EQ(node.Servers(), 0u);
  EXPECT_EQ(node.Deletes(), 1);
  EXPECT_EQ(Releases(b.instance) - Releases(b.instance, "superseded"), 1);
}

// A server being created is not held by a staff click: the local suspend and unsuspend and the
// batch suspend are refused 409, nothing written, and the next pass creates the server.
TEST_F(ProvisionReleaseTest, AStaffClickOnAServerBeingCreatedIsRefusedAndThePassCreatesIt) {
  KeepingNode node(node_);
  const Bought b = BuyDCIM();
  const Instance before = Inst(b.instance);
  for (const auto& [status, type] : {std::pair{"suspended", Json("admin")}, std::pair{"active", Json()}}) {
    EXPECT_THROW(commerce::AdminSetInstanceStatus(Svc(), b.instance, status, Json{{"suspend_type", type}}, 1),
                 commerce::HTTPError)
        << status;
  }
  const Json batch = commerce::AdminBatchInstances(Svc(), commerce::AdminCaller{1, "admin"}, "suspend", {b.instance});
  EXPECT_EQ(batch["items"][0]["ok"], false);
  EXPECT_EQ(batch["items"][0].value("error", ""), "instance is provisioning and cannot be set suspended");
  EXPECT_EQ(Inst(b.instance).UpdatedAt, before.UpdatedAt);

  ProvisionWorker w = Worker();
  Pass(w);
  RunActions();
  const Instance i = Inst(b.instance);
  EXPECT_EQ(i.Status, "active") << i.ProvisionLog.value_or("");
  EXPECT_EQ(i.UpstreamID, 100);
  EXPECT_EQ(node.Servers(), 1u);
}

// A staff end of a server whose create is out (answered 502 after the node made it, or its reply
// lost) releases what the node made, as a refund would: one create, and no server left at the node.
TEST_F(ProvisionReleaseTest, AStaffEndWhileTheCreateIsOutReleasesWhatTheNodeMade) {
  const std::pair<const char*, std::function<FakeHttpResponse(std::int64_t)>> replies[] = {
      {"502 after create", [](std::int64_t) { return JsonReply(502, {{"msg", "bad gateway"}}); }},
      {"reply lost", [](std::int64_t) { return testsupport::DroppedReply(); }},
  };
  for (const auto& [name, answer] : replies) {
    SCOPED_TRACE(name);
    const std::function<FakeHttpResponse(std::int64_t)> reply = answer;
    SetUp();
    KeepingNode node(node_);
    const Bought b = BuyDCIM();
    bool ended = false;
    node.createReply = [&](std::int64_t id) {
      if (!ended) {
        ended = true;
        commerce::AdminSetInstanceStatus(Svc(), b.instance, "terminated", Json::object(), 1);
      }
      return reply(id);
    };
    ProvisionWorker w = Worker(3);
    for (int n = 0; n < 4; ++n) {
      Pass(w);
      RunActions();
    }
    EXPECT_EQ(Inst(b.instance).Status, "terminated");
    EXPECT_EQ(node.Creates(), 1);
    EXPECT_EQ(node.Servers(), 0u);
    EXPECT_EQ(node.Deletes(), 1);
    EXPECT_EQ(Releases(b.instance) - Releases(b.instance, "superseded"), 1);
  }
}

// A staff end stopped right after its commit: its release is queued with it, and the task sends it
// once.
TEST_F(ProvisionReleaseTest, AStaffEndStoppedAfterItsCommitIsReleasedByTheTaskOnce) {
  KeepingNode node(node_);
  const Bought b = BuyDCIM();
  ProvisionWorker w = Worker();
  Pass(w);
  ASSERT_EQ(Inst(b.instance).Status, "active");
  ASSERT_EQ(node.Servers(), 1u);

  commerce::outbox_testing::setAfterCommitHook([](std::string_view op) {
    if (op == "staff_end") throw std::runtime_error("crash after commit");
  });
  EXPECT_THROW(commerce::AdminSetInstanceStatus(Svc(), b.instance, "terminated", Json::object(), 1),
               std::runtime_error);
  commerce::outbox_testing::setAfterCommitHook({});
  EXPECT_EQ(Inst(b.instance).Status, "terminated");
  EXPECT_EQ(Releases(b.instance, "queued"), 1);
  EXPECT_EQ(node.Servers(), 1u);

  for (int n = 0; n < 3; ++n) RunActions();
  EXPECT_EQ(node.Servers(), 0u);
  EXPECT_EQ(node.Deletes(), 1);
  EXPECT_EQ(Releases(b.instance), 1);
}

}  // namespace
}  // namespace orv::jobs::testing
