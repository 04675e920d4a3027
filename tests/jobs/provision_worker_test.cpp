// The provision worker against a real database and a DCIM node fake: the success steps, resuming
// after a create, retries to the limit with compensation, the selection rules, and concurrent
// workers on the same instances.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "domain/commerce/admin/tasks.h"
#include "domain/commerce/orders/lock_probe.h"
#include "jobs/provision_fixture.h"
#include "jobs/task_executor.h"
#include "support/concurrent.h"

namespace orv::jobs::testing {
namespace {

using testsupport::DelayedReply;
using testsupport::FakeHttpResponse;
using testsupport::JsonReply;
using testsupport::TestPluginRoot;
using testsupport::UpstreamCall;

const std::string kManualCheck = "（上游可能已受理本实例的订单或资源，等待人工核对）";

const Json kDetail = {{"id", 100},           {"mainip", "10.0.0.5"},        {"port", 2222},
                      {"hostname", "vm-100"}, {"rootpassword", "NodePass1"}, {"extra", {{"vnc_pass", "x"}}}};

TEST_F(ProvisionTest, DCIMCreatesWaitsForTheTaskAndActivates) {
  testsupport::FakeSmtpServer smtp;
  MailTo(smtp.port());
  node_.SetTask(500, {Json{{"status", "running"}}, Json{{"status", 2}}});
  node_.Script("GET", "/clouds/100", JsonReply(200, {{"data", kDetail}}));
  const Json item = {{"slider_values", {{"rootpass", "Customer#1"}}},
                     {"provision_config", Json::array({Json{{"def", "rootpass|密码"}, {"type", "input"}},
                                                       Json{{"def", "cpu"}, {"type", "fixed"}, {"value", 4}}})}};
  const Bought b = BuyDCIM(item, {{"cpu", 2}});
  ProvisionWorker w = Worker();
  Pass(w);

  const Instance i = Inst(b.instance);
  EXPECT_EQ(i.Status, "active") << i.ProvisionLog.value_or("");
  EXPECT_EQ(i.MainIP, "10.0.0.5");
  EXPECT_EQ(i.SSHPort, 2222);
  EXPECT_EQ(i.Hostname, "vm-100");
  EXPECT_EQ(i.ExpiresAt, now_ + std::chrono::days(30));
  EXPECT_EQ(i.ProvisionLog, "开通成功 upstream_id=100");
  EXPECT_EQ(i.UpstreamID, 100);
  EXPECT_EQ(i.UpstreamTaskID, 500);
  EXPECT_EQ(i.ProvisionAttempts, 1);
  EXPECT_EQ(commerce::decryptStoredSecret(i.RootPassword.value_or("")), "NodePass1");

  const auto creates = node_.Calls("POST", "/clouds");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].Value("rootpass"), "Customer#1");
  EXPECT_EQ(creates[0].Value("os"), "debian-12");
  EXPECT_EQ(creates[0].Value("cpu"), "4");  // the product's field wins over the column

  const Json p = Payload(b.instance);
  EXPECT_TRUE(p["local_stock_checkout"]["decremented"].get<bool>());
  EXPECT_EQ(p["local_billing"]["paid_amount_cents"], 3000);
  EXPECT_EQ(p["provision_provider"], "dcim_cloud");
  EXPECT_EQ(p["upstream_id"], 100);
  EXPECT_EQ(p["task_id"], 500);
  EXPECT_EQ(p["params"]["os"], "debian-12");
  EXPECT_EQ(p["detail"]["mainip"], "10.0.0.5");
  EXPECT_FALSE(holdsSecretKey(p)) << p.dump();

  EXPECT_EQ(Count("point_rewards", "status = 'claimable'"), 1);
  EXPECT_EQ(Count("agent_settlements", "status = 'frozen'"), 1);
  EXPECT_EQ(Count("notifications", "title = '服务开通成功' AND link = '/control/server/" +
                                       std::to_string(b.instance) + "'"),
            1);
  EXPECT_EQ(smtp.mails().size(), 1u);

  Pass(w);  // active: never taken again
  EXPECT_EQ(node_.Calls("POST", "/clouds").size(), 1u);
  EXPECT_EQ(Inst(b.instance).ProvisionAttempts, 1);
}

// A server runs out one cycle after it starts, as its price pays for: by the hour for an hourly
// price. A stored word that is no cycle grants no term: the instance fails before anything is
// created and its money goes back once (such a word once ran 30 days).
TEST_F(ProvisionTest, TheFirstExpiryIsOneCycleOfTheInstancesPrice) {
  const std::pair<const char*, std::chrono::seconds> cycles[] = {
      {"hourly", std::chrono::hours(1)}, {" daily ", std::chrono::hours(24)}, {"weekly", std::chrono::days(7)}};
  for (const auto& [cycle, length] : cycles) {
    SCOPED_TRACE(cycle);
    node_.SetTask(500, {Json{{"status", 2}}});
    node_.Script("GET", "/clouds/100", JsonReply(200, {{"data", kDetail}}));
    const Bought b = BuyDCIM();
    db::Handle(pool()).Exec("UPDATE instances SET cycle = ?, unit_price = 10 WHERE id = ?", {cycle, b.instance});
    ProvisionWorker w = Worker();
    Pass(w);
    const Instance i = Inst(b.instance);
    ASSERT_EQ(i.Status, "active") << i.ProvisionLog.value_or("");
    EXPECT_EQ(i.ExpiresAt, now_ + length);
  }
  for (const char* cycle : {" Daily ", "hourl\xc3\xbd", "fortnightly"}) {
    SCOPED_TRACE(cycle);
    const std::size_t creates = node_.Calls("POST", "/clouds").size();
    const Bought b = BuyDCIM();
    db::Handle(pool()).Exec("UPDATE instances SET cycle = ? WHERE id = ?", {cycle, b.instance});
    ProvisionWorker w = Worker();
    Pass(w);
    Pass(w);
    const Instance i = Inst(b.instance);
    EXPECT_EQ(i.Status, "provision_failed");
    EXPECT_EQ(i.ProvisionLog, "计费周期「" + std::string(cycle) + "」未知，无法开通");
    EXPECT_FALSE(i.ExpiresAt);
    EXPECT_EQ(Scalar("SELECT balance FROM users WHERE id = ?", b.user), 100 + 3000);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ? AND change_type = 'order_refund'", b.user), 1);
    EXPECT_EQ(node_.Calls("POST", "/clouds").size(), creates);
  }
}

// Create answered, then the wait ends without a result: the upstream id is kept and the next pass
// finishes the same server. The server exists upstream, so the timeout waits instead of failing,
// and a pass that only waited is not an attempt.
TEST_F(ProvisionTest, APassThatEndsAfterTheCreateIsFinishedWithoutASecondServer) {
  for (const bool stopped : {false, true}) {
    SetUp();
    node_.SetTask(500, {Json{{"status", "running"}}});
    std::stop_source stop;
    node_.Script("POST", "/clouds", [&](const UpstreamCall&) {
      if (stopped) stop.request_stop();
      return JsonReply(200, {{"data", {{"id", 100}, {"taskid", 500}}}});
    });
    const Bought b = BuyDCIM();
    ProvisionWorker w = Worker();
    w.pollLimit = kWaitThatEnds;  // the task stays running
    Pass(w, stop.get_token());

    Instance i = Inst(b.instance);
    EXPECT_EQ(i.Status, "provisioning");
    EXPECT_EQ(i.UpstreamID, 100);
    EXPECT_EQ(i.UpstreamTaskID, 500);
    EXPECT_EQ(Payload(b.instance)["provision_provider"], "dcim_cloud");
    EXPECT_EQ(i.ProvisionLog.value_or(""), stopped ? "" : "魔方云实例创建超时" + std::string(kManualCheck));
    EXPECT_EQ(i.ProvisionAttempts, stopped ? 1 : 0);

    node_.SetTask(500, {Json{{"status", "done"}}});
    w.pollLimit = testsupport::kWaitDeadline;
    Pass(w);
    i = Inst(b.instance);
    EXPECT_EQ(i.Status, "active") << stopped;
    EXPECT_EQ(i.ProvisionAttempts, stopped ? 2 : 1);
    EXPECT_EQ(node_.Calls("POST", "/clouds").size(), stopped ? 2u : 1u) << "one per round of this loop";
  }
}

TEST_F(ProvisionTest, RetriesToTheLimitThenFailsAndCompensatesOnce) {
  testsupport::FakeSmtpServer smtp;
  MailTo(smtp.port());
  node_.SetTask(500, {Json{{"status", "failed"}, {"msg", "boom"}}});
  const Bought b = BuyDCIM();
  ProvisionWorker w = Worker(3);
  const std::string bare = "魔方云实例创建任务失败：boom";
  for (int run = 1; run <= 2; ++run) {
    Pass(w);
    const Instance i = Inst(b.instance);
    EXPECT_EQ(i.Status, "provisioning");
    EXPECT_EQ(i.ProvisionAttempts, run);
    EXPECT_EQ(i.ProvisionLog, bare);
  }
  Pass(w);
  Instance i = Inst(b.instance);
  EXPECT_EQ(i.Status, "provision_failed");
  EXPECT_EQ(i.ProvisionLog, "自动开通失败（已重试3次）：" + bare);
  EXPECT_EQ(Scalar("SELECT balance FROM users WHERE id = ?", b.user), 100 + 3000);
  EXPECT_EQ(Count("balance_logs", "change_type = 'order_refund'"), 1);
  EXPECT_EQ(Scalar("SELECT stock FROM products WHERE id = ?", b.product), 6);
  EXPECT_EQ(Count("point_rewards", "status = 'cancelled'"), 1);
  EXPECT_EQ(node_.Calls("POST", "/clouds").size(), 1u);
  EXPECT_EQ(smtp.mails().size(), 1u);  // the failure e-mail, after the commit

  Pass(w);
  i = Inst(b.instance);
  EXPECT_EQ(i.ProvisionAttempts, 3);
  EXPECT_EQ(smtp.mails().size(), 1u);
  EXPECT_EQ(Count("balance_logs"), 1);
}

TEST_F(ProvisionTest, ProviderFailuresTable) {
  struct Case {
    std::string name;
    std::function<void(testsupport::FakeDCIMNode&)> script;
    Fields instance;
    std::string log;
    bool markerKept = false;
  };
  const std::vector<Case> cases = {
      // Only a refusal says nothing was created.
      {"create 422", [](auto& n) { n.Script("POST", "/clouds", JsonReply(422, {{"msg", "no stock"}})); }, {},
       R"(魔方云开通返回异常（HTTP 422）：{"msg":"no stock"})"},
      // The node answered but may hold a server (5xx, 429, sent with no id) or holds one (known
      // id): waiting, the marker kept for the look-up by remark.
      {"create 500", [](auto& n) { n.Script("POST", "/clouds", JsonReply(500, {{"msg", "no stock"}})); }, {},
       R"(魔方云开通返回异常（HTTP 500）：{"msg":"no stock"})" + kManualCheck, true},
      {"create 429", [](auto& n) { n.Script("POST", "/clouds", JsonReply(429, {{"msg", "slow"}})); }, {},
       R"(魔方云开通返回异常（HTTP 429）：{"msg":"slow"})" + kManualCheck, true},
      {"no id", [](auto& n) { n.Script("POST", "/clouds", JsonReply(200, {{"data", {{"id", 0}}}})); }, {},
       R"(魔方云未返回实例 ID：{"data":{"id":0}})" + kManualCheck, true},
      {"detail 404", [](auto& n) { n.Script("GET", "/clouds/7", JsonReply(404, {{"msg", "gone"}})); },
       {{"upstream_id", 7}}, R"(获取魔方云实例详情异常（HTTP 404）：{"msg":"gone"})" + kManualCheck},
  };
  for (const Case& c : cases) {
    SetUp();
    c.script(node_);
    const Bought b = BuyDCIM({}, c.instance);
    ProvisionWorker w = Worker();
    Pass(w);
    const Instance i = Inst(b.instance);
    EXPECT_EQ(i.Status, "provisioning") << c.name;
    EXPECT_EQ(i.ProvisionLog, c.log) << c.name;
    EXPECT_EQ(Payload(b.instance).contains(kDCIMCreateSent), c.markerKept) << c.name;
  }
  // Node rules before any call.
  SetUp();
  const std::size_t callsBefore = node_.Calls().size();
  const Bought unbound = Buy({{"api_type", "dcim_cloud_rid"}});
  const Bought disabled = Buy({{"api_type", "dcim_cloud_rid"}}, {}, {{"cloud_server_id", Node(true)}});
  ProvisionWorker w = Worker();
  Pass(w);
  EXPECT_EQ(Inst(unbound.instance).ProvisionLog, "DCIM 开通失败：实例未绑定云节点");
  EXPECT_EQ(Inst(disabled.instance).ProvisionLog, "DCIM 开通失败：云节点已禁用");
  EXPECT_EQ(node_.Calls().size(), callsBefore);
}

TEST_F(ProvisionTest, SelectionAndDispatchBeforeAnyProvider) {
  TestPluginRoot root;
  const Bought cutoff = BuyDCIM();
  const Bought manual = BuyDCIM();
  pool().Exec("UPDATE products SET auto_provision = 0 WHERE id = ?", {manual.product});
  const Bought none = Buy({{"api_type", " none "}});
  const Bought unknown = Buy({{"api_type", "None"}});
  const Bought zjmf = Buy({{"api_type", "zjmf_finance"}});
  const Bought orphan = BuyDCIM();
  pool().Exec("DELETE FROM products WHERE id = ?", {orphan.product});

  ProvisionWorker w = Worker(3, root.NewService());
  now_ += std::chrono::minutes(2);
  pool().Exec("UPDATE instances SET last_provision_at = ? WHERE id = ?", {now_ - w.interval(), cutoff.instance});
  w.ProcessOnce();

  EXPECT_EQ(Inst(cutoff.instance).ProvisionAttempts, 0);  // taken exactly at the cutoff: not selected
  for (const auto& [b, log] : std::vector<std::pair<Bought, std::string>>{
           {manual, "Orvane provision worker: product auto_provision=false, waiting for manual provisioning"},
           {none, "Orvane provision worker: product api_type has no automatic provider; waiting for manual "
                  "provisioning"},
           {zjmf, "魔方财务开通失败：实例未绑定云节点"}}) {
    const Instance i = Inst(b.instance);
    EXPECT_EQ(i.Status, "provisioning");
    EXPECT_EQ(i.ProvisionAttempts, 1);
    EXPECT_EQ(i.ProvisionLog, log);
  }
  Instance i = Inst(unknown.instance);
  EXPECT_EQ(i.Status, "provision_failed");
  EXPECT_EQ(i.ProvisionLog,
            "unsupported api_type \"None\": no enabled Orvane provision plugin matched api_identifier/api_type");
  EXPECT_EQ(Scalar("SELECT balance FROM users WHERE id = ?", unknown.user), 3100);
  i = Inst(orphan.instance);
  EXPECT_EQ(i.Status, "provision_failed");
  EXPECT_EQ(i.ProvisionLog, "Orvane provision worker: product " + std::to_string(orphan.product) +
                                " not found: record not found");
  EXPECT_EQ(Scalar("SELECT balance FROM users WHERE id = ?", orphan.user), 3100);
  EXPECT_TRUE(node_.Calls().empty());

  const ProvisionWorker defaults = NewProvisionWorker(db::Handle(pool()), nullptr, {}, -1, 0, nullptr);
  EXPECT_EQ(defaults.interval(), std::chrono::seconds(30));
  EXPECT_EQ(defaults.batchSize(), 20);
  EXPECT_EQ(defaults.maxAttempts(), 3);
}

// Two workers on their own pools over the same instances, against a slow node: each instance is
// created and activated once, and while the node works on an instance its row can be locked and
// written by anyone else at once (NOWAIT).
TEST_F(ProvisionTest, TwoWorkersProvisionEachInstanceOnceWithoutHoldingTheRow) {
  std::atomic<int> blocked{0};
  node_.Script("POST", "/clouds", [&](const UpstreamCall& call) {
    const std::int64_t instance = std::stoll(call.Value("os").substr(4));  // "img-<instance id>"
    try {
      db::Handle(pool()).Transaction([&](db::Handle tx) {
        tx.Query("SELECT id FROM instances WHERE id = ? FOR UPDATE NOWAIT", {instance});
        tx.Exec("UPDATE instances SET alias = 'mine' WHERE id = ?", {instance});
      });
    } catch (const std::exception&) {
      ++blocked;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return JsonReply(200, {{"data", {{"id", 1000 + instance}}}});
  });
  std::vector<Bought> bought;
  for (int n = 0; n < 5; ++n) {
    bought.push_back(BuyDCIM());
    pool().Exec("UPDATE instances SET os_image = ? WHERE id = ?",
                {"img-" + std::to_string(bought.back().instance), bought.back().instance});
    node_.SetTask(1000 + bought.back().instance, {Json{{"status", "running"}}, Json{{"status", "finished"}}});
  }
  db::Pool other = db::Pool::Open(testsupport::TestDatabase::Get().dsn_parts());
  ProvisionWorker a = Worker(3, nullptr);
  ProvisionWorker b = Worker(3, nullptr, &other);
  now_ += std::chrono::minutes(2);
  testsupport::RunConcurrently(2, [&](int n) { (n == 0 ? a : b).ProcessOnce(); });

  EXPECT_EQ(node_.Calls("POST", "/clouds").size(), 5u);
  for (const Bought& x : bought) {
    const Instance i = Inst(x.instance);
    EXPECT_EQ(i.Status, "active");
    EXPECT_EQ(i.Alias, "mine");  // the concurrent write survived the outcome
  }
  EXPECT_EQ(blocked.load(), 0);
  EXPECT_EQ(Count("notifications"), 5);
  EXPECT_EQ(Count("agent_settlements", "status = 'frozen'"), 5);
}

// Sixteen workers at one instance at once: one provider run, one outcome, whatever the outcome.
TEST_F(ProvisionTest, SixteenWorkersOnOneInstance) {
  for (const bool succeeds : {true, false}) {
    SetUp();
    if (!succeeds) node_.Script("POST", "/clouds", JsonReply(422, {{"msg", "no"}}));
    node_.SetTask(500, {Json{{"status", 2}}});
    const std::size_t createsBefore = node_.Calls("POST", "/clouds").size();
    const Bought b = BuyDCIM();
    SixteenWorkersAtOnce(b.instance);

    const Instance i = Inst(b.instance);
    EXPECT_EQ(i.ProvisionAttempts, 1);
    EXPECT_EQ(node_.Calls("POST", "/clouds").size(), createsBefore + 1);
    if (succeeds) {
      EXPECT_EQ(i.Status, "active");
      EXPECT_EQ(Count("notifications"), 1);
      EXPECT_EQ(Count("point_rewards", "status = 'claimable'"), 1);
    } else {
      EXPECT_EQ(i.Status, "provision_failed");
      EXPECT_EQ(Count("balance_logs"), 1);
      EXPECT_EQ(Scalar("SELECT balance FROM users WHERE id = ?", b.user), 3100);
      EXPECT_EQ(Scalar("SELECT stock FROM products WHERE id = ?", b.product), 6);
    }
  }
}

// A refund lands while the node is creating: the upstream id is still recorded (and logged as an
// error), the server is queued for release (the refund saw no upstream id), the pass ends there,
// and status and money stay as the refund left them.
TEST_F(ProvisionTest, AFactLearnedAfterARefundIsRecordedAndNothingElseChanges) {
  std::int64_t instance = 0;
  node_.Script("POST", "/clouds", [&](const UpstreamCall&) {
    pool().Exec("UPDATE instances SET status = 'cancelled' WHERE id = ?", {instance});
    return JsonReply(200, {{"data", {{"id", 100}}}});
  });
  node_.SetTask(100, {Json{{"status", "success"}}});  // the id also reads as the task id
  const Bought b = BuyDCIM();
  instance = b.instance;
  ProvisionWorker w = Worker();
  Pass(w);
  const Instance i = Inst(b.instance);
  EXPECT_EQ(i.Status, "cancelled");
  EXPECT_EQ(i.UpstreamID, 100);
  EXPECT_EQ(Payload(b.instance)["provision_provider"], "dcim_cloud");
  EXPECT_EQ(Count("point_rewards", "status = 'pending'"), 1);
  EXPECT_EQ(Count("notifications"), 0);
  EXPECT_NE(log_.str().find("provision fact recorded after status change"), std::string::npos);
  EXPECT_TRUE(node_.Calls("GET", "/tasks/100").empty());
  const auto release = pool().QueryRow(
      "SELECT status, request_method, request_path, upstream_id, action_type FROM upstream_action_logs WHERE instance_id = ?",
      {b.instance});
  ASSERT_TRUE(release);
  EXPECT_EQ(release->Get<std::string>(0), "queued");
  EXPECT_EQ(release->Get<std::string>(1), "DELETE");
  EXPECT_EQ(release->Get<std::string>(2), "/clouds/100");
  EXPECT_EQ(release->Get<std::int64_t>(3), 100);
  EXPECT_EQ(release->Get<std::string>(4), "instance_delete");
  Pass(w);  // not provisioning: never taken again, never queued twice
  EXPECT_EQ(Count("upstream_action_logs"), 1);
}

// A refund that lands between the claim and the create: nothing is created, nothing is queued.
TEST_F(ProvisionTest, ARefundedInstanceStartsNoCreate) {
  const Bought b = BuyDCIM();
  ProvisionWorker w = Worker();
  // The claim reads the product; the refund lands right after it, before the create (when the
  // create's send time is read).
  w.databaseClock = [&] {
    if (Inst(b.instance).ProvisionAttempts == 1) pool().Exec("UPDATE instances SET status = 'cancelled' WHERE id = ?", {b.instance});
    return now_;
  };
  Pass(w);
  EXPECT_TRUE(node_.Calls("POST", "/clouds").empty());
  EXPECT_EQ(Inst(b.instance).Status, "cancelled");
  EXPECT_FALSE(Payload(b.instance).contains(kDCIMCreateSent));
  EXPECT_EQ(Count("upstream_action_logs"), 0);
}

// A node that keeps the servers it creates and lists them by their remark, as a real node does.
class ListingNode {
 public:
  explicit ListingNode(testsupport::FakeDCIMNode& node) {
    node.Script("POST", "/clouds", [this](const UpstreamCall& call) {
      std::lock_guard lock(mu_);
      const std::int64_t id = 100 + static_cast<std::int64_t>(servers_.size());
      servers_.push_back({{"id", id}, {"remarks", call.Value("remarks")}, {"hostname", "vm"}});
      if (drop_) {
        drop_ = false;
        return testsupport::DroppedReply();
      }
      return JsonReply(200, {{"data", {{"id", id}}}});
    });
    node.Script("GET", "/clouds", [this](const UpstreamCall& call) {
      std::lock_guard lock(mu_);
      testsupport::UpstreamJson list = testsupport::UpstreamJson::array();
      for (const auto& s : servers_) {
        if (s["remarks"].get<std::string>().find(call.Value("search")) != std::string::npos) list.push_back(s);
      }
      return JsonReply(200, {{"data", {{"list", list}}}});
    });
    node.Script("GET", "/clouds/100", JsonReply(200, {{"data", kDetail}}));
    node.SetTask(100, {testsupport::UpstreamJson{{"status", "success"}}});  // the id also reads as the task id
  }
  void DropNextReply() { drop_ = true; }
  std::size_t Servers() {
    std::lock_guard lock(mu_);
    return servers_.size();
  }

 private:
  std::mutex mu_;
  std::vector<testsupport::UpstreamJson> servers_;
  bool drop_ = false;
};

// The create's reply is lost: the node made the server, the shop does not know its id. The next
// passes (sixteen at once) find it by its remark and finish it; nothing is created again and
// nothing is refunded.
TEST_F(ProvisionTest, ADCIMCreateWhoseReplyIsLostIsFoundNotCreatedAgain) {
  ListingNode listing(node_);
  listing.DropNextReply();
  const Bought b = BuyDCIM();
  ProvisionWorker w = Worker(1);
  Pass(w);
  Instance i = Inst(b.instance);
  EXPECT_EQ(i.Status, "provisioning");  // limit 1, but the node may hold the server: no failure
  EXPECT_EQ(i.ProvisionAttempts, 0);
  EXPECT_NE(i.ProvisionLog.value_or("").find("人工核对"), std::string::npos) << i.ProvisionLog.value_or("");
  EXPECT_EQ(Payload(b.instance)[kDCIMCreateSent]["remarks"], dcimCreateRemark(b.instance));
  EXPECT_EQ(node_.Calls("POST", "/clouds").at(0).Value("remarks"), dcimCreateRemark(b.instance));

  SixteenWorkersAtOnce(b.instance);

  i = Inst(b.instance);
  EXPECT_EQ(i.Status, "active") << i.ProvisionLog.value_or("");
  EXPECT_EQ(i.UpstreamID, 100);
  EXPECT_EQ(i.MainIP, "10.0.0.5");
  EXPECT_EQ(listing.Servers(), 1u);
  EXPECT_EQ(node_.Calls("POST", "/clouds").size(), 1u);
  EXPECT_FALSE(Payload(b.instance).contains(kDCIMCreateSent));
  EXPECT_EQ(Count("notifications"), 1);
  EXPECT_EQ(Count("balance_logs"), 0);
}

// The create's reply is lost and the node's list of servers cannot show whether it holds the
// server: its entries carry no remark, or it ignores the search and lists a page of other servers
// with more beyond it. Not listed there is no proof that the create never arrived: sixteen passes
// at once, past the settle period, create nothing again and refund nothing; the instance waits for
// a person. A list that shows the remark of every server it holds, in full, still proves it absent.
TEST_F(ProvisionTest, ASentCreateIsNotProvedAbsentByAListThatCannotShowIt) {
  struct Case {
    const char* name;
    bool remarksShown;
    bool searchIgnored;
    bool provedAbsent;
  };
  for (const Case& c : {Case{"entries without a remark", false, false, false},
                        Case{"search ignored, one page of others", true, true, false},
                        Case{"a full list of other remarks", true, false, true}}) {
    SCOPED_TRACE(c.name);
    auto created = std::make_shared<std::atomic<int>>(0);
    node_.Script("POST", "/clouds", [created](const UpstreamCall&) {
      if (created->fetch_add(1) == 0) return testsupport::DroppedReply();
      return JsonReply(200, {{"data", {{"id", 100}}}});
    });
    node_.Script("GET", "/clouds", [c, created](const UpstreamCall& call) {
      testsupport::UpstreamJson list = testsupport::UpstreamJson::array();
      const std::int64_t others = c.searchIgnored ? 100 : 2;
      for (std::int64_t n = 0; n < others; ++n) {
        testsupport::UpstreamJson s{{"id", 500 + n}, {"hostname", "other"}};
        if (c.remarksShown) s["remarks"] = "other-" + std::to_string(n);
        list.push_back(s);
      }
      if (!c.provedAbsent && !c.searchIgnored && created->load() > 0) {
        testsupport::UpstreamJson ours{{"id", 100}, {"hostname", "vm"}};
        list.push_back(ours);  // the server made by the lost create, its remark not shown
      }
      (void)call;
      testsupport::UpstreamJson data{{"list", list}};
      if (c.searchIgnored) data["total"] = 101;
      return JsonReply(200, {{"data", data}});
    });
    node_.Script("GET", "/clouds/100", JsonReply(200, {{"data", kDetail}}));
    node_.SetTask(100, {testsupport::UpstreamJson{{"status", "success"}}});
    const std::size_t postsBefore = node_.Calls("POST", "/clouds").size();
    const std::int64_t balanceLogs = Count("balance_logs");
    const Bought b = BuyDCIM();
    ProvisionWorker first = Worker(1);
    Pass(first);
    ASSERT_EQ(node_.Calls("POST", "/clouds").size(), postsBefore + 1);

    SixteenWorkersAtOnce(b.instance, std::chrono::minutes(10));

    const Instance i = Inst(b.instance);
    EXPECT_EQ(Count("balance_logs"), balanceLogs);
    if (c.provedAbsent) {
      EXPECT_EQ(node_.Calls("POST", "/clouds").size(), postsBefore + 2);
      EXPECT_EQ(i.Status, "active") << i.ProvisionLog.value_or("");
    } else {
      EXPECT_EQ(node_.Calls("POST", "/clouds").size(), postsBefore + 1);
      EXPECT_EQ(i.Status, "provisioning");
      EXPECT_TRUE(Payload(b.instance).contains(kDCIMCreateSent));
      EXPECT_NE(i.ProvisionLog.value_or("").find("人工核对"), std::string::npos) << i.ProvisionLog.value_or("");
    }
    pool().Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {b.instance});
  }
}

// The node answers a create, or the look-up of a create whose reply was lost, with the id of a
// server another live instance holds: this instance is not bound to it, the answer is kept for a
// person, and sixteen passes at once neither create again nor refund; the holder keeps its server.
TEST_F(ProvisionTest, AServerIdAnotherInstanceHoldsIsNotBound) {
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "found by its remark" : "the create's answer");
    ListingNode listing(node_);  // its first server is 100, an id another instance of the node holds
    if (lost) listing.DropNextReply();
    const std::size_t postsBefore = node_.Calls("POST", "/clouds").size();
    const Bought holder = BuyDCIM();
    const Bought b = BuyDCIM();
    pool().Exec("UPDATE instances SET status = 'active', upstream_id = 100, cloud_server_id = "
                "(SELECT cloud_server_id FROM (SELECT cloud_server_id FROM instances WHERE id = ?) AS o) WHERE id = ?",
                {b.instance, holder.instance});
    const std::int64_t balanceLogs = Count("balance_logs");
    ProvisionWorker first = Worker(1);
    Pass(first);
    SixteenWorkersAtOnce(b.instance, std::chrono::minutes(10));

    const Instance i = Inst(b.instance);
    EXPECT_FALSE(i.UpstreamID);
    EXPECT_EQ(i.Status, "provisioning");
    EXPECT_NE(i.ProvisionLog.value_or("").find("人工核对"), std::string::npos) << i.ProvisionLog.value_or("");
    EXPECT_TRUE(Payload(b.instance).contains(kDCIMCreateSent));
    EXPECT_EQ(node_.Calls("POST", "/clouds").size(), postsBefore + 1);
    EXPECT_EQ(Count("balance_logs"), balanceLogs);
    EXPECT_EQ(Inst(holder.instance).UpstreamID, 100);
    pool().Exec("UPDATE instances SET status = 'terminated' WHERE id IN (?, ?)", {holder.instance, b.instance});
  }
}

// The node answers a create, and lists the server it made, with an id that is no whole id: 100.7
// is not server 100, nor is "100.7", -100 or 1e30. Nothing is bound; sixteen passes at once find
// the server by its remark, cannot read its id either, and leave it for a person: nothing is
// created again and nothing refunded.
TEST_F(ProvisionTest, ACreateAnswerNamingNoWholeIdBindsNothing) {
  for (const testsupport::UpstreamJson& odd :
       {testsupport::UpstreamJson(100.7), testsupport::UpstreamJson("100.7"), testsupport::UpstreamJson(-100),
        testsupport::UpstreamJson(1e30)}) {
    SCOPED_TRACE(odd.dump());
    auto remarks = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    node_.Script("POST", "/clouds", [odd, remarks, mu](const UpstreamCall& call) {
      std::lock_guard lock(*mu);
      remarks->push_back(call.Value("remarks"));
      return JsonReply(200, {{"data", {{"id", odd}}}});
    });
    node_.Script("GET", "/clouds", [odd, remarks, mu](const UpstreamCall& call) {
      std::lock_guard lock(*mu);
      testsupport::UpstreamJson list = testsupport::UpstreamJson::array();
      for (const std::string& r : *remarks) {
        if (r == call.Value("search")) list.push_back({{"id", odd}, {"remarks", r}, {"hostname", "vm"}});
      }
      return JsonReply(200, {{"data", {{"list", list}}}});
    });
    node_.Script("GET", "/clouds/100", JsonReply(200, {{"data", kDetail}}));
    node_.SetTask(100, {testsupport::UpstreamJson{{"status", "success"}}});
    const std::size_t postsBefore = node_.Calls("POST", "/clouds").size();
    const std::int64_t balanceLogs = Count("balance_logs");
    const Bought b = BuyDCIM();
    ProvisionWorker first = Worker(1);
    Pass(first);
    EXPECT_FALSE(Inst(b.instance).UpstreamID);
    SixteenWorkersAtOnce(b.instance, std::chrono::minutes(10));

    const Instance i = Inst(b.instance);
    EXPECT_FALSE(i.UpstreamID);
    EXPECT_EQ(i.Status, "provisioning");
    EXPECT_NE(i.ProvisionLog.value_or("").find("人工核对"), std::string::npos) << i.ProvisionLog.value_or("");
    EXPECT_TRUE(Payload(b.instance).contains(kDCIMCreateSent));
    EXPECT_EQ(node_.Calls("POST", "/clouds").size(), postsBefore + 1);
    EXPECT_EQ(Count("balance_logs"), balanceLogs);
    pool().Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {b.instance});
  }
}

// The pass stops right after the commit that marks the create sent, before the request: the
// provision task's next pass asks the node, learns the create never arrived, and creates once.
TEST_F(ProvisionTest, AStopRightAfterTheSentMarkerIsFinishedByTheNextPassOnce) {
  ListingNode listing(node_);
  const Bought b = BuyDCIM();
  ProvisionWorker crashing = Worker();
  crashing.onSentMarked = [](std::string_view) { throw ProvisionStopped(); };
  Pass(crashing);
  EXPECT_TRUE(Payload(b.instance).contains(kDCIMCreateSent));
  EXPECT_TRUE(node_.Calls("POST", "/clouds").empty());

  // The look-up proves the create never arrived only once the settle period has passed.
  now_ += std::chrono::minutes(5);
  ProvisionWorker w = Worker();
  Pass(w);
  Pass(w);
  const Instance i = Inst(b.instance);
  EXPECT_EQ(i.Status, "active") << i.ProvisionLog.value_or("");
  EXPECT_EQ(node_.Calls("GET", "/clouds").size(), 1u);
  EXPECT_EQ(node_.Calls("POST", "/clouds").size(), 1u);
  EXPECT_EQ(listing.Servers(), 1u);
  EXPECT_EQ(Count("point_rewards", "status = 'claimable'"), 1);
}

// A node that cannot be asked leaves a sent create waiting for a person, however often it runs.
TEST_F(ProvisionTest, ASentCreateThatCannotBeLookedUpWaits) {
  const Bought b = BuyDCIM();
  pool().Exec("UPDATE instances SET upstream_payload = ? WHERE id = ?",
              {std::string(R"({"dcim_create_sent":{"remarks":"x"}})"), b.instance});
  node_.Script("GET", "/clouds", JsonReply(502, {{"msg", "bad gateway"}}));
  ProvisionWorker w = Worker(1);
  for (int n = 0; n < 3; ++n) Pass(w);
  const Instance i = Inst(b.instance);
  EXPECT_EQ(i.Status, "provisioning");
  EXPECT_EQ(i.ProvisionAttempts, 0);
  EXPECT_NE(i.ProvisionLog.value_or("").find("魔方云开通待人工核对"), std::string::npos);
  EXPECT_TRUE(node_.Calls("POST", "/clouds").empty());
  EXPECT_EQ(Count("balance_logs"), 0);
}

// The outcome locks the owner's users row before the instance, like every money path: while
// someone holds the owner's row, the outcome waits without holding the instance.
TEST_F(ProvisionTest, TheOutcomeLocksTheOwnerBeforeTheInstance) {
  for (const bool succeeds : {true, false}) {
    SetUp();
    node_.SetTask(500, {Json{{"status", 2}}});
    node_.Script("POST", "/clouds", succeeds ? JsonReply(200, {{"data", {{"id", 100}, {"taskid", 500}}}})
                                              : JsonReply(422, {{"msg", "no"}}));
    const Bought b = BuyDCIM();
    ProvisionWorker w = Worker(1);
    now_ += std::chrono::minutes(2);
    commerce::testing::ExpectLockedFirst(pool(), {"users", b.user}, [&] { w.ProcessOnce(); },
                                         {{"instances", b.instance}});
    EXPECT_EQ(Inst(b.instance).Status, succeeds ? "active" : "provision_failed");
  }
}

TEST_F(ProvisionTest, TheTaskRunsOnePass) {
  node_.SetTask(500, {Json{{"status", "success"}}});
  const Bought b = BuyDCIM();
  auto app = std::make_shared<bootstrap::App>();
  app->DB = pool();
  auto executor = NewTaskExecutor(app, logger_, nullptr);
  EXPECT_EQ(executor->Execute("provision"),
            (nlohmann::ordered_json{{"processed", true}, {"instances", 1}, {"awaiting_person", 0}}));
  EXPECT_EQ(Inst(b.instance).Status, "active");
}

TEST(ProvisionValues, DCIMTaskStatusAndMainIP) {
  const std::vector<std::pair<Json, std::string>> tasks = {
      {{{"status", "Done"}}, "success"},   {{{"status", "2"}}, "running"},
      {{{"status", 2}}, "success"},        {{{"status", 1}, {"progress", 100}}, "success"},
      {{{"status", -1}}, "failed"},        {{{"status", "Cancelled"}}, "failed"},
      {{{"progress", "99"}}, "running"},   {Json::object(), "running"},
  };
  for (const auto& [task, want] : tasks) EXPECT_EQ(dcimTaskStatus(task), want) << task.dump();
  EXPECT_EQ(dcimMainIP({{"ip", Json::array({Json{{"ip", ""}}, "1.2.3.4"})}}), "1.2.3.4");
  EXPECT_EQ(dcimMainIP({{"ip", "1.2.3.4"}}), "");
  EXPECT_EQ(dcimMainIP({{"main_ip", " 5.6.7.8 "}, {"dedicatedip", "9.9.9.9"}}), "5.6.7.8");
}

TEST(ProvisionValues, ParamsAndLocation) {
  Instance inst;
  inst.Hostname = "my-host";
  inst.OSImage = " ubuntu | Ubuntu 22 ";
  inst.OutBW = 50;
  commerce::Product product;
  product.APIType = "dcim_cloud_rid";
  product.APIIdentifier = "7";
  commerce::CloudServer server;
  server.ClientID = 9;
  const Json snapshot = {
      {"slider_values", {{"memory", 4096}}},
      {"product_group_node", 0},
      {"product_group_area", 3},
      {"provision_config", Json::array({Json{{"def", "hostname"}, {"type", "input"}, {"value", "x"}},
                                        Json{{"def", "memory"}, {"type", "slider"}, {"slider_min", 1024}},
                                        Json{{"def", "disk"}, {"type", "slider"}, {"slider_min", 20}},
                                        Json{{"def", "rootpass"}, {"type", "input"}, {"value", "p"}},
                                        Json{{"def", "client_name"}, {"value", "c"}},
                                        Json{{"def", "rid"}, {"value", "11|plan"}}})}};
  const Json params = buildDCIMProvisionParams(inst, product, server, snapshot);
  EXPECT_EQ(params, (Json{{"hostname", "my-host"},
                          {"memory", 4096},
                          {"disk", 20},
                          {"rid", "11"},
                          {"os", "ubuntu"},
                          {"client", 9},
                          {"out_bw", 50},
                          {"bw", 50},
                          {"node", 0}}));
  EXPECT_FALSE(hasDCIMLocation(params));  // node 0 is no location

  EXPECT_EQ(timeValue(Json("2026-01-02T03:04:05+08:00")), timeValue(Json("2026-01-01T19:04:05Z")));
  EXPECT_TRUE(timeValue(Json("2026-01-01T19:04:05.25Z")).has_value());
  EXPECT_FALSE(timeValue(Json("yesterday")).has_value());
}

}  // namespace
}  // namespace orv::jobs::testing
