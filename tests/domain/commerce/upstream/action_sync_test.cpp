// Following upstream actions at the node fakes until their task ends, the local consequences
// (termination and restock, paid-order finalisation and compensation), the refund roll-up and
// the administrators' routes, on a real database.
#include "domain/commerce/upstream/action_sync.h"

#include <algorithm>
#include <numeric>

#include "../instances/paid_changes_fixture.h"
#include "domain/commerce/instances/advanced_orders.h"
#include "domain/commerce/upstream/action_log.h"
#include "domain/commerce/upstream/audited_actions.h"
#include "domain/commerce/upstream/outbox.h"

namespace orv::commerce::testing {
namespace {

using testsupport::FakeZJMFPanel;
using testsupport::RunConcurrently;

class ActionSyncTest : public PaidChangesTest {
 protected:
  void SetUp() override {
    PaidChangesTest::SetUp();
    db::Handle(pool()).Exec("UPDATE products SET stock_policy = 'tracked', stock = 3 WHERE id = ?", {current_});
    instance_ = Server();
    auto auth = middleware::NewAuth(std::make_shared<RoleAuthenticator>(), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/admin/upstream-actions", NewAdminHandler(service_, auth, logger_)->UpstreamActionRoutes());
    admin_ = http::Router::New();
    admin_->Mount("/api/v1", v1);
  }

  // An open row about the instance at the DCIM node; `extra` overrides by column.
  std::int64_t Action(const std::string& type, std::optional<std::int64_t> task, const testsupport::Fields& extra = {}) {
    testsupport::Fields f{{"user_id", user_}, {"instance_id", instance_}, {"cloud_server_id", server_},
                          {"action_type", type}, {"status", "submitted"}, {"request_method", "POST"}};
    if (task) f.emplace_back("upstream_task_id", *task);
    for (const auto& kv : extra) {
      std::erase_if(f, [&](const auto& have) { return have.first == kv.first; });
      f.push_back(kv);
    }
    return InsertRow(pool(), "upstream_action_logs", f);
  }
  UpstreamActionLog Row(std::int64_t id) { return *db::FindByID<UpstreamActionLog>(db::Handle(pool()), id); }
  std::int64_t Stock() { return scalar("SELECT stock FROM products WHERE id = ?", {current_}); }
  Json Sync(std::int64_t limit = 100) { return SyncPendingUpstreamActions(*service_, limit); }
  Reply Admin(const std::string& method, const std::string& path, const Json& body = nullptr,
              const std::string& role = "admin") {
    return Serve(*admin_, method, "/api/v1/admin/upstream-actions" + path, body, role);
  }
  // A paid upgrade order of the instance: 30.00 from the balance.
  std::int64_t UpgradeOrder() {
    return createAdvancedPaidOrder(*service_, user_, instance_, "package_upgrade", 3000,
                                   Json{{"quote", {{"instance_id", instance_}, {"target_product_id", target_},
                                                   {"new_unit_price", 8000}}},
                                        {"payload", Json::object()}})
        .order.ID;
  }
  static Json Counts(std::int64_t checked, std::int64_t success, std::int64_t failed, std::int64_t running,
                     std::int64_t noTask, std::int64_t errored) {
    return Json{{"checked", checked}, {"success", success}, {"failed", failed},
                {"running", running}, {"no_task", noTask}, {"errored", errored}};
  }

  std::int64_t instance_ = 0;
  std::shared_ptr<http::Router> admin_;
};

TEST_F(ActionSyncTest, AFinishedDeletionTerminatesAndRestocksOnce) {
  db::Handle(pool()).Exec("UPDATE instances SET status = 'suspended', suspend_type = 'due' WHERE id = ?", {instance_});
  const std::int64_t id = Action("instance_delete", 7);
  node_.SetTask(7, {UJson{{"status", "done"}, {"password", "hunter2"}}});
  EXPECT_EQ(Sync(), Counts(1, 1, 0, 0, 0, 0));
  UpstreamActionLog row = Row(id);
  EXPECT_EQ(row.Status, "success");
  EXPECT_EQ(row.AttemptCount, 1);
  EXPECT_TRUE(row.CompletedAt);
  EXPECT_EQ(row.TaskPayload.bytes().find("hunter2"), std::string::npos);  // stored masked
  Instance inst = Load(instance_);
  EXPECT_EQ(inst.Status, "terminated");
  EXPECT_FALSE(inst.SuspendType);
  ASSERT_TRUE(inst.TerminatedAt);
  EXPECT_EQ(Stock(), 4);

  // Polling the finished row again records the check and nothing else.
  const Reply again = Admin("POST", "/" + std::to_string(id) + "/sync");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.data()["attempt_count"], 2);
  EXPECT_FALSE(again.data().contains("effects_applied_at"));
  EXPECT_EQ(Load(instance_).TerminatedAt, inst.TerminatedAt);
  EXPECT_EQ(Stock(), 4);
}

TEST_F(ActionSyncTest, RunsTakeNeverPolledRowsFirstThenTheOldestCheck) {
  const db::Time now = db::Now();
  const std::int64_t justNow = Action("reboot", 1, {{"last_checked_at", now}});
  const std::int64_t aMinuteAgo = Action("reboot", 1, {{"last_checked_at", now - std::chrono::minutes(1)}});
  const std::int64_t never = Action("reboot", 1);
  node_.SetTask(1, {UJson{{"status", "running"}}});
  EXPECT_EQ(Sync(2), Counts(2, 0, 0, 2, 0, 0));
  EXPECT_EQ(Row(never).AttemptCount, 1);
  EXPECT_EQ(Row(aMinuteAgo).AttemptCount, 1);
  EXPECT_EQ(Row(justNow).AttemptCount, 0);
}

TEST_F(ActionSyncTest, RowsWithoutTaskId) {
  // A DCIM row: no_task at once, nothing asked and nothing else touched.
  const std::int64_t dcim = Action("instance_delete", std::nullopt, {{"error_message", "earlier"}});
  EXPECT_EQ(Sync(), Counts(1, 0, 0, 0, 1, 0));
  EXPECT_EQ(Row(dcim).Status, "no_task");
  EXPECT_EQ(Row(dcim).ErrorMessage, "earlier");
  EXPECT_TRUE(Row(dcim).CompletedAt);
  EXPECT_EQ(Load(instance_).Status, "active");
  EXPECT_TRUE(node_.Calls().empty());

  // A ZJMF cancellation asks the panel for the host: still cancelling, then gone.
  FakeZJMFPanel panel;
  const std::int64_t zjmf = Node("zjmf_finance", panel.port());
  db::Handle(pool()).Exec("UPDATE instances SET cloud_server_id = ? WHERE id = ?", {zjmf, instance_});
  panel.SetHost(12, {{"domainstatus", "Cancelling"}});
  const std::int64_t cancel = Action("instance_delete", std::nullopt, {{"cloud_server_id", zjmf}});
  EXPECT_EQ(Sync(), Counts(1, 0, 0, 1, 0, 0));
  EXPECT_EQ(Load(instance_).Status, "active");
  panel.RemoveHost(12);
  EXPECT_EQ(Sync(), Counts(1, 1, 0, 0, 0, 0));
  EXPECT_EQ(Row(cancel).Status, "success");
  EXPECT_EQ(Load(instance_).Status, "terminated");
  EXPECT_EQ(Stock(), 4);
}

TEST_F(ActionSyncTest, ARefusingNodeFailsTheRowAtItsFifthCheck) {
  const std::int64_t id = Action("instance_suspend", 9);
  node_.Refuse();
  for (int check = 1; check <= 5; ++check) {
    const Json want = check < 5 ? Counts(1, 0, 0, 1, 0, 0) : Counts(1, 0, 1, 0, 0, 0);
    EXPECT_EQ(Sync(), want) << check;
    UpstreamActionLog row = Row(id);
    EXPECT_EQ(row.Status, check < 5 ? "running" : "failed") << check;
    EXPECT_EQ(row.ErrorMessage.value_or("").rfind("任务同步失败：", 0), 0u) << check;
    EXPECT_EQ(row.AttemptCount, check);
  }
  EXPECT_EQ(Load(instance_).ProvisionLog.value_or(""), "上游任务失败，待人工处理：" + *Row(id).ErrorMessage);
  EXPECT_EQ(Load(instance_).Status, "active");
}

TEST_F(ActionSyncTest, PaidChangesAreCompensatedOrFinalisedOnceUnderSixteenPolls) {
  struct Case {
    std::string task;  // the node's final status word
    std::int64_t refunds, balance, productChanged;
  };
  for (const Case& c : {Case{"failed", 1, 100000, 0}, Case{"done", 0, 97000, 1}}) {
    SCOPED_TRACE(c.task);
    db::Handle(pool()).Exec("UPDATE instances SET product_id = ? WHERE id = ?", {current_, instance_});
    SetBalance(100000);
    const std::int64_t order = UpgradeOrder();
    const std::int64_t logsBefore = scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ?", {user_});
    const std::int64_t id = Action("upgrade", 40, {{"order_id", order}});
    node_.SetTask(40, {UJson{{"status", c.task}}});
    auto outcomes = RunConcurrently(16, [&](int i) {
      if (i % 2 == 0) {
        AdminSyncUpstreamAction(*service_, id);
      } else {
        Sync();
      }
    });
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ?", {order}), c.refunds);
    EXPECT_EQ(Balance(), c.balance);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ?", {user_}) - logsBefore, c.refunds);
    EXPECT_EQ(Load(instance_).ProductID == target_, c.productChanged == 1);

    // Retried, the row finishes again without moving money or erroring.
    ASSERT_EQ(Admin("POST", "/" + std::to_string(id) + "/retry").status, 200);
    node_.SetTask(40, {UJson{{"status", "done"}}});
    EXPECT_EQ(Sync(), Counts(1, 1, 0, 0, 0, 0));
    EXPECT_EQ(Balance(), c.balance);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ?", {order}), c.refunds);
  }
}

TEST_F(ActionSyncTest, ARefusedFinalisationClosesTheRowWithItsReason) {
  const std::int64_t order = UpgradeOrder();
  compensateAdvancedPaidOrder(*service_, order, "refunded elsewhere");
  const std::int64_t balance = Balance();
  const std::int64_t id = Action("upgrade", 41, {{"order_id", order}});
  node_.SetTask(41, {UJson{{"status", "done"}}});
  EXPECT_EQ(Sync(), Counts(1, 1, 0, 0, 0, 0));
  UpstreamActionLog row = Row(id);
  EXPECT_EQ(row.Status, "success");
  EXPECT_TRUE(row.CompletedAt);
  EXPECT_NE(row.ErrorMessage.value_or("").find("advanced action order was already refunded"), std::string::npos);
  // Closed: the next run does not meet it again, and nothing was paid twice.
  EXPECT_EQ(Sync(), Counts(0, 0, 0, 0, 0, 0));
  EXPECT_EQ(Balance(), balance);
  EXPECT_EQ(Load(instance_).ProductID, current_);
}

TEST_F(ActionSyncTest, TwoRunsTogetherPollEachRowOnce) {
  for (int i = 0; i < 10; ++i) Action("reboot", 50);
  node_.SetTask(50, {UJson{{"status", "done"}}});
  auto outcomes = RunConcurrently(2, [&](int) { Sync(); });
  EXPECT_EQ(outcomes, std::vector<std::string>(2, "ok"));
  EXPECT_EQ(scalar("SELECT SUM(attempt_count) FROM upstream_action_logs"), 10);
}

TEST_F(ActionSyncTest, RefundRollUp) {
  struct Case {
    std::vector<std::string> statuses;  // newest first
    std::string want;
  };
  const Case cases[] = {
      {{"failed", "running"}, "failed"},         {{"running", "manual_handled"}, "running"},
      {{"ignored", "success"}, "ignored"},       {{"superseded"}, "none"},
      {{}, "none"},                              {{"no_task", "success"}, "finished"},
  };
  for (const Case& c : cases) {
    std::vector<UpstreamActionLog> rows;
    for (const std::string& st : c.statuses) {
      UpstreamActionLog row;
      row.Status = st;
      rows.push_back(row);
    }
    EXPECT_EQ(summarizeResourceStatus(rows), c.want) << c.want;
  }

  // A hand-handled failure closes the refund's resource status too.
  const std::int64_t refund =
      InsertRow(pool(), "order_refunds", {{"refund_no", "RF1"}, {"user_id", user_}, {"order_id", std::int64_t{1}},
                                          {"refund_type", "manual"}, {"refund_amount", std::int64_t{0}},
                                          {"status", "success"}, {"resource_status", "failed"}});
  const std::int64_t id = Action("instance_delete", 60, {{"order_refund_id", refund}, {"status", "running"}});
  node_.SetTask(60, {UJson{{"status", "running"}}});
  Sync();
  EXPECT_EQ(scalar("SELECT resource_completed_at IS NULL FROM order_refunds WHERE id = ?", {refund}), 1);
  db::Handle(pool()).Exec("UPDATE upstream_action_logs SET status = 'failed' WHERE id = ?", {id});
  ASSERT_EQ(Admin("POST", "/" + std::to_string(id) + "/mark-handled", Json{{"remark", " by hand "}}).status, 200);
  auto row = pool().QueryRow("SELECT resource_status, resource_completed_at IS NOT NULL FROM order_refunds WHERE id = ?",
                             {refund});
  EXPECT_EQ(row->Get<std::string>(0), "manual_handled");
  EXPECT_EQ(row->Get<std::int64_t>(1), 1);
  EXPECT_EQ(Row(id).Remark, "by hand");
}

TEST_F(ActionSyncTest, AdminRoutes) {
  for (int i = 0; i < 3; ++i) Action("reboot", std::nullopt, {{"remark", i == 2 ? "find abc here" : "other"}});
  const std::int64_t failed = Action("reboot", 70, {{"status", "failed"}, {"attempt_count", std::int64_t{5}},
                                                    {"error_message", "boom"}, {"completed_at", db::Now()}});
  struct Case {
    std::string query;
    std::int64_t items, total;
  };
  const Case lists[] = {
      {"?keyword=abc&search=zzz", 1, 1}, {"?keyword=%20&search=abc", 1, 1}, {"?limit=0", 1, 4},
      {"?limit=1000", 4, 4},             {"?limit=x&offset=-5", 4, 4},       {"?user_id=abc", 4, 4},
      {"?status=failed", 1, 1},          {"?user_id=999", 0, 0},
  };
  for (const Case& c : lists) {
    const Reply r = Admin("GET", "/" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.data()["items"].size(), static_cast<std::size_t>(c.items)) << c.query;
    EXPECT_EQ(r.data()["total"], c.total) << c.query;
  }
  const Reply listed = Admin("GET", "/?limit=1000");
  EXPECT_EQ(listed.data()["limit"], 500);
  EXPECT_EQ(listed.data()["items"][0]["id"], failed);
  EXPECT_TRUE(listed.data()["items"][0].contains("username"));
  EXPECT_TRUE(listed.data()["items"][0]["order_no"].is_null());

  const Reply retried = Admin("POST", "/" + std::to_string(failed) + "/retry");
  ASSERT_EQ(retried.status, 200);
  EXPECT_EQ(retried.data()["status"], "submitted");
  EXPECT_TRUE(retried.data()["completed_at"].is_null());
  EXPECT_TRUE(retried.data()["error_message"].is_null());
  EXPECT_EQ(retried.data()["attempt_count"], 5);

  // The run's body limit counts: four open rows, two polled.
  const Reply run = Admin("POST", "/sync?limit=1", Json{{"limit", "2"}});
  ASSERT_EQ(run.status, 200);
  EXPECT_EQ(run.data()["checked"], 2);

  struct Refusal {
    std::string method, path;
    Json body;
    std::string role;
    int status;
    std::string detail;
  };
  const Refusal refusals[] = {
      {"POST", "/999/mark-handled", nullptr, "admin", 404, "record not found"},
      {"POST", "/999/sync", nullptr, "admin", 404, "upstream action not found"},
      {"POST", "/abc/retry", nullptr, "admin", 400, "请求参数不正确"},
      {"POST", "/1/ignore", Json::array(), "admin", 400, "请求参数不正确"},
      {"POST", "/sync", "[1]", "super_admin", 400, "请求参数不正确"},
      {"GET", "/", nullptr, "user", 403, "Insufficient permissions"},
  };
  for (const Refusal& r : refusals) {
    const Reply got = Admin(r.method, r.path, r.body, r.role);
    EXPECT_EQ(got.status, r.status) << r.path;
    EXPECT_EQ(got.detail(), r.detail) << r.path;
  }
}

}  // namespace
}  // namespace orv::commerce::testing

namespace orv::commerce::testing {
namespace {

using testsupport::DroppedReply;
using testsupport::JsonReply;
using testsupport::TextReply;

// Steps written with the money (outbox.h): sent once after the commit, verified when unanswered.
class OutboxTest : public ActionSyncTest {
 protected:
  void TearDown() override {
    outbox_testing::setAfterCommitHook({});
    ActionSyncTest::TearDown();
  }
  // A paid upgrade with its step queued in the order's own transaction; the instance shows 4
  // cores once the upgrade is applied.
  std::pair<std::int64_t, std::int64_t> QueuedUpgrade() {
    const std::int64_t order = UpgradeOrder();
    const Instance inst = Load(instance_);
    const UpstreamActionLog row = db::Handle(pool()).Transaction([&](db::Handle tx) {
      return queueInstancePathAction(service_->withDB(tx), inst, "upgrade", kActionSourceUser, order, std::nullopt,
                                     "POST", "/clouds/12/upgrade", Json{{"cpu", 4}}, "套餐升级",
                                     Json{{"cpu", 4}});
    });
    EXPECT_EQ(row.Status, "queued");
    return {order, row.ID};
  }
  void ShowCores(int cpu) {
    node_.Script("GET", "/clouds/12", JsonReply(200, {{"data", {{"id", 12}, {"status", "on"}, {"cpu", cpu}}}}));
  }
  std::int64_t Refunds(std::int64_t order) {
    return scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ?", {order});
  }
  std::size_t Upgrades() { return node_.Calls("POST", "/clouds/12/upgrade").size(); }
};

TEST_F(OutboxTest, AQueuedStepIsSentOnceUnderSixteenSenders) {
  const auto [order, id] = QueuedUpgrade();
  node_.Script("POST", "/clouds/12/upgrade", JsonReply(200, {{"data", {{"taskid", 60}}}}));
  auto outcomes = RunConcurrently(16, [&, id = id](int i) {
    if (i % 2 == 0) {
      sendQueuedUpstreamAction(*service_, id);
    } else {
      Sync();
    }
  });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
  EXPECT_EQ(Upgrades(), 1u);
  UpstreamActionLog row = Row(id);
  // A sync that ran after the send may already have polled the task (the node does not know it yet,
  // so the row stays open as running); either way it carries the task and moved no money.
  EXPECT_TRUE(row.Status == "submitted" || row.Status == "running") << row.Status;
  EXPECT_EQ(row.UpstreamTaskID, 60);
  EXPECT_EQ(Refunds(order), 0);
  EXPECT_EQ(Balance(), 97000);
  // Sent once, it is never sent again.
  EXPECT_FALSE(sendQueuedUpstreamAction(*service_, id));
  EXPECT_EQ(Upgrades(), 1u);
}

TEST_F(OutboxTest, OnlyADefiniteRefusalGivesTheMoneyBack) {
  struct Case {
    std::string name;
    testsupport::FakeHttpResponse reply;
    std::string status;
    std::int64_t refunds, balance;
  };
  for (const Case& c : {Case{"refused", JsonReply(422, {{"msg", "no capacity"}}), "failed", 1, 100000},
                        Case{"unanswered", DroppedReply(), "running", 0, 97000},
                        Case{"server error", JsonReply(500, {{"msg", "boom"}}), "running", 0, 97000},
                        Case{"proxy 502", TextReply(502, "<html>bad gateway</html>"), "running", 0, 97000},
                        Case{"proxy 504", TextReply(504, "gateway timeout"), "running", 0, 97000},
                        Case{"too many requests", JsonReply(429, {{"msg", "slow down"}}), "running", 0, 97000},
                        Case{"request timeout", JsonReply(408, {{"msg", "late"}}), "running", 0, 97000},
                        Case{"not found", JsonReply(404, {{"msg", "no such cloud"}}), "failed", 1, 100000},
                        Case{"accepted without task", JsonReply(200, {{"msg", "ok"}}), "no_task", 0, 97000}}) {
    SCOPED_TRACE(c.name);
    SetBalance(100000);
    db::Handle(pool()).Exec("UPDATE instances SET product_id = ? WHERE id = ?", {current_, instance_});
    const auto [order, id] = QueuedUpgrade();
    node_.Script("POST", "/clouds/12/upgrade", c.reply);
    std::optional<UpstreamActionLog> row = sendQueuedUpstreamAction(*service_, id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Status, c.status);
    EXPECT_FALSE(row->UpstreamTaskID);
    EXPECT_EQ(Refunds(order), c.refunds);
    EXPECT_EQ(Balance(), c.balance);
    EXPECT_EQ(Load(instance_).ProductID == target_, c.status == "no_task");
    db::Handle(pool()).Exec("UPDATE upstream_action_logs SET status = 'ignored' WHERE id = ?", {id});
  }
}

TEST_F(OutboxTest, AStepUnansweredOnSubmitIsVerifiedFromTheInstance) {
  const auto [order, id] = QueuedUpgrade();
  node_.Script("POST", "/clouds/12/upgrade", DroppedReply());
  ShowCores(2);
  EXPECT_EQ(sendQueuedUpstreamAction(*service_, id)->Status, "running");
  // Not applied yet: the check cannot decide, nothing moves.
  EXPECT_EQ(Sync(), Counts(1, 0, 0, 1, 0, 0));
  EXPECT_EQ(Row(id).Status, "running");
  // The node shows the change applied: sixteen runs together finalise the order once, and never
  // refund it.
  ShowCores(4);
  auto outcomes = RunConcurrently(16, [&](int) { Sync(); });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
  EXPECT_EQ(Row(id).Status, "success");
  EXPECT_EQ(Refunds(order), 0);
  EXPECT_EQ(Balance(), 97000);
  EXPECT_EQ(Load(instance_).ProductID, target_);
  EXPECT_EQ(Upgrades(), 1u);
}

TEST_F(OutboxTest, AnOutcomeNoCheckCanConfirmGoesToAnAdministratorWithNoMoneyMoved) {
  const auto [order, id] = QueuedUpgrade();
  node_.Script("POST", "/clouds/12/upgrade", DroppedReply());
  ShowCores(2);
  sendQueuedUpstreamAction(*service_, id);
  for (int check = 1; check <= 5; ++check) {
    EXPECT_EQ(Sync(), check < 5 ? Counts(1, 0, 0, 1, 0, 0) : Counts(1, 0, 1, 0, 0, 0)) << check;
  }
  UpstreamActionLog row = Row(id);
  EXPECT_EQ(row.Status, "failed");
  EXPECT_EQ(Refunds(order), 0);
  EXPECT_EQ(Balance(), 97000);
  EXPECT_EQ(Load(instance_).ProvisionLog.value_or(""), "上游任务失败，待人工处理：" + row.ErrorMessage.value_or(""));
  EXPECT_EQ(Upgrades(), 1u);
}

TEST_F(OutboxTest, APaidTaskThatCannotBeCheckedIsNeverCompensatedOnAGuess) {
  const std::int64_t order = UpgradeOrder();
  const std::int64_t id = Action("upgrade", 72, {{"order_id", order}});
  node_.Refuse();
  for (int check = 1; check <= 5; ++check) Sync();
  EXPECT_EQ(Row(id).Status, "failed");
  EXPECT_EQ(Refunds(order), 0);
  EXPECT_EQ(Balance(), 97000);
  EXPECT_EQ(Load(instance_).ProvisionLog.value_or("").rfind("上游任务失败，待人工处理：", 0), 0u);
}

TEST_F(OutboxTest, AnAuditedPaidStepWithoutAnswerStaysOpen) {
  const Instance inst = Load(instance_);
  struct Case {
    std::string name;
    std::string type;
    std::string_view source;
    bool reachable;
    std::string status;
  };
  // A step safe to repeat is queued for the task, unless a person asked for it by hand.
  for (const Case& c : {Case{"paid, no answer", "instance_renew", kActionSourceRenewal, true, "running"},
                        Case{"paid, node unreachable", "instance_renew", kActionSourceRenewal, false, "failed"},
                        Case{"repeatable, no answer", "reboot", kActionSourceSystem, true, "queued"},
                        Case{"repeatable by hand, no answer", "reboot", kActionSourceUser, true, "failed"},
                        Case{"other, no answer", "reinstall", kActionSourceSystem, true, "failed"}}) {
    SCOPED_TRACE(c.name);
    node_.Script("POST", "/clouds/12/x", DroppedReply());
    db::Handle(pool()).Exec("UPDATE cloud_servers SET port = ? WHERE id = ?",
                            {static_cast<std::int64_t>(c.reachable ? node_.port() : 1), server_});
    EXPECT_ANY_THROW(submitUpstreamActionWithAudit(*service_, inst, c.type, c.source, std::nullopt,
                                                   std::nullopt, "POST", "/clouds/12/x", Json::object(), "r"));
    const auto row = db::FindOne<UpstreamActionLog>(db::Handle(pool()), "WHERE action_type = ? ORDER BY id DESC",
                                                    {c.type});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Status, c.status);
    EXPECT_FALSE(row->UpstreamTaskID);
    EXPECT_EQ(row->CompletedAt.has_value(), c.status == "failed");
  }
}

TEST_F(OutboxTest, ATaskTheNodeNoLongerHasIsReadFromTheInstance) {
  // A deletion whose task is gone and whose instance is gone too: done.
  const std::int64_t deletion = Action("instance_delete", 71);
  node_.Script("GET", "/clouds/12", JsonReply(404, {{"msg", "not found"}}));
  EXPECT_EQ(Sync(), Counts(1, 1, 0, 0, 0, 0));
  EXPECT_EQ(Row(deletion).Status, "success");
  EXPECT_EQ(Load(instance_).Status, "terminated");
  EXPECT_EQ(Stock(), 4);

  // An upgrade whose task record is gone while the instance shows it applied: finalised.
  db::Handle(pool()).Exec("UPDATE instances SET status = 'active', terminated_at = NULL WHERE id = ?", {instance_});
  const std::int64_t order = UpgradeOrder();
  const std::int64_t upgrade = Action("upgrade", 70, {{"order_id", order}});
  db::Handle(pool()).Exec("UPDATE upstream_action_logs SET expected_state = ? WHERE id = ?",
                          {std::string(R"({"cpu":4})"), upgrade});
  ShowCores(4);
  EXPECT_EQ(Sync(), Counts(1, 1, 0, 0, 0, 0));
  EXPECT_EQ(Refunds(order), 0);
  EXPECT_EQ(Load(instance_).ProductID, target_);
}

TEST_F(OutboxTest, TheAdminPollOfAQueuedStepSendsIt) {
  const auto [order, id] = QueuedUpgrade();
  node_.Script("POST", "/clouds/12/upgrade", JsonReply(200, {{"data", {{"taskid", 61}}}}));
  const Reply r = Admin("POST", "/" + std::to_string(id) + "/sync");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data()["status"], "submitted");
  EXPECT_EQ(Upgrades(), 1u);
}

TEST_F(ActionSyncTest, SuspensionResultsApplyOnlyFromTheStateTheyWereSentFrom) {
  struct Case {
    std::string type, before, after;
  };
  for (const Case& c : {Case{"instance_suspend", "active", "suspended"},
                        Case{"instance_suspend", "terminated", "terminated"},
                        Case{"instance_suspend", "provision_failed", "provision_failed"},
                        Case{"instance_unsuspend", "suspended", "active"},
                        Case{"instance_unsuspend", "terminated", "terminated"},
                        Case{"instance_unsuspend", "provision_failed", "provision_failed"}}) {
    SCOPED_TRACE(c.type + " from " + c.before);
    db::Handle(pool()).Exec("UPDATE instances SET status = ? WHERE id = ?", {c.before, instance_});
    Action(c.type, 80);
    node_.SetTask(80, {UJson{{"status", "done"}}});
    EXPECT_EQ(Sync(), Counts(1, 1, 0, 0, 0, 0));
    EXPECT_EQ(Load(instance_).Status, c.after);
  }
}

TEST_F(ActionSyncTest, ADeletionRetriedAfterAFailureAndThenConfirmedIsApplied) {
  const std::int64_t id = Action("instance_delete", 81);
  node_.SetTask(81, {UJson{{"status", "failed"}, {"msg", "busy"}}});
  EXPECT_EQ(Sync(), Counts(1, 0, 1, 0, 0, 0));
  EXPECT_EQ(Load(instance_).Status, "active");
  ASSERT_EQ(Admin("POST", "/" + std::to_string(id) + "/retry").status, 200);
  node_.SetTask(81, {UJson{{"status", "done"}}});
  EXPECT_EQ(Sync(), Counts(1, 1, 0, 0, 0, 0));
  EXPECT_EQ(Load(instance_).Status, "terminated");
  EXPECT_EQ(Stock(), 4);
  // Polled again by hand, nothing is applied twice.
  ASSERT_EQ(Admin("POST", "/" + std::to_string(id) + "/sync").status, 200);
  EXPECT_EQ(Stock(), 4);
}

}  // namespace
}  // namespace orv::commerce::testing
