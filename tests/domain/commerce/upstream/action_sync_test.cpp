// Following upstream actions at the node fakes until their task ends, the local consequences
// (termination and restock, paid-order finalisation and compensation), the refund roll-up and
// the administrators' routes, on a real database.
#include "domain/commerce/upstream/action_sync.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <numeric>
#include <thread>

#include "../instances/paid_changes_fixture.h"
#include "domain/commerce/instances/advanced_orders.h"
#include "domain/commerce/instances/paid_changes.h"
#include "domain/commerce/instances/renewal.h"
#include "domain/commerce/orders/refunds.h"
#include "domain/commerce/upstream/action_log.h"
#include "domain/commerce/upstream/audited_actions.h"
#include "domain/commerce/upstream/outbox.h"
#include "support/wait.h"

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
  // `awaitingPerson`: the rows the run failed for a person (the run reports them).
  static Json Counts(std::int64_t checked, std::int64_t success, std::int64_t failed, std::int64_t running,
                     std::int64_t noTask, std::int64_t errored, std::int64_t awaitingPerson = 0) {
    return Json{{"checked", checked}, {"success", success}, {"failed", failed},
                {"running", running}, {"no_task", noTask},   {"errored", errored},
                {"awaiting_person", awaitingPerson}};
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

  // A ZJMF cancellation asks the panel for the host: still cancelling, then a 404 (no proof of
  // anything), then cancelled.
  FakeZJMFPanel panel;
  const std::int64_t zjmf = Node("zjmf_finance", panel.port());
  db::Handle(pool()).Exec("UPDATE instances SET cloud_server_id = ? WHERE id = ?", {zjmf, instance_});
  panel.SetHost(12, {{"domainstatus", "Cancelling"}});
  const std::int64_t cancel = Action("instance_delete", std::nullopt, {{"cloud_server_id", zjmf}});
  EXPECT_EQ(Sync(), Counts(1, 0, 0, 1, 0, 0));
  EXPECT_EQ(Load(instance_).Status, "active");
  panel.RemoveHost(12);
  EXPECT_EQ(Sync(), Counts(1, 0, 0, 1, 0, 0));
  EXPECT_EQ(Row(cancel).Status, "running");
  EXPECT_EQ(Load(instance_).Status, "active");
  panel.SetHost(12, {{"domainstatus", "Cancelled"}});
  EXPECT_EQ(Sync(), Counts(1, 1, 0, 0, 0, 0));
  EXPECT_EQ(Row(cancel).Status, "success");
  EXPECT_EQ(Load(instance_).Status, "terminated");
  EXPECT_EQ(Stock(), 4);
}

// Checks that cannot be made hand the row to an administrator at the fifth, once they have failed
// over the settle time; before that, however many fail, it is checked again.
TEST_F(ActionSyncTest, ARefusingNodeFailsTheRowAtItsFifthCheck) {
  const std::int64_t id = Action("instance_suspend", 9);
  node_.Refuse();
  for (int check = 1; check <= 7; ++check) EXPECT_EQ(Sync(), Counts(1, 0, 0, 1, 0, 0)) << check;
  EXPECT_EQ(Row(id).Status, "running");
  db::Handle(pool()).Exec("UPDATE upstream_action_logs SET attempt_count = 0 WHERE id = ?", {id});
  ReadingsFailingSince(id);
  for (int check = 1; check <= 5; ++check) {
    const Json want = check < 5 ? Counts(1, 0, 0, 1, 0, 0) : Counts(1, 0, 1, 0, 0, 0, 1);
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

    // Retried: a change whose money was settled either way (refunded, or delivered) is refused and
    // stays as it is: reopened, it would hold the owner's renewals and changes again.
    const Reply retried = Admin("POST", "/" + std::to_string(id) + "/retry");
    node_.SetTask(40, {UJson{{"status", "done"}}});
    EXPECT_EQ(retried.status, 409) << retried.body.dump();
    EXPECT_EQ(Row(id).Status, c.refunds == 1 ? "failed" : "success");
    EXPECT_EQ(Sync(), Counts(0, 0, 0, 0, 0, 0));
    EXPECT_EQ(Balance(), c.balance);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ?", {order}), c.refunds);
  }
}

// A paid change whose task the node still shows running a day after the step was written goes to
// a person (no money moves, the run reports it); its task is still read, and once the node ends it
// the change is finalised once.
TEST_F(ActionSyncTest, ATaskStillOpenADayOnGoesToAPersonAndIsStillRead) {
  SetBalance(100000);
  const std::int64_t order = UpgradeOrder();
  const std::int64_t id = Action("upgrade", 41, {{"order_id", order}, {"created_at", db::Now() - std::chrono::hours(25)}});
  node_.SetTask(41, {UJson{{"status", "running"}}});
  EXPECT_EQ(Sync(), Counts(1, 0, 1, 0, 0, 0, 1));
  EXPECT_EQ(Row(id).Status, "failed");
  EXPECT_EQ(Row(id).ErrorMessage.value_or("").rfind("上游任务超过 24 小时仍未结束，待管理员处理", 0), 0u);
  EXPECT_EQ(Balance(), 97000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ?", {order}), 0);

  node_.SetTask(41, {UJson{{"status", "done"}}});
  db::Handle(pool()).Exec("UPDATE upstream_action_logs SET last_checked_at = ? WHERE id = ?",
                          {db::Now() - std::chrono::hours(1), id});
  const auto outcomes = RunConcurrently(16, [&](int) { Sync(); });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
  EXPECT_EQ(Row(id).Status, "success");
  EXPECT_EQ(Load(instance_).ProductID, target_);
  EXPECT_EQ(Balance(), 97000);
}

// The day counts from the last send, not from when the step was written: a paid step sent again
// after a day, and a step queued a day ago (its node down, or an administrator's retry) that the
// sender sends now, are read as open tasks; once a day has passed since the send they go to a person.
TEST_F(ActionSyncTest, ATaskStillOpenADayCountsFromItsLastSend) {
  SetBalance(100000);
  const db::Time aDayAgo = db::Now() - std::chrono::hours(25);
  const std::int64_t paid = Action("upgrade", 41, {{"order_id", UpgradeOrder()}, {"created_at", aDayAgo}});
  db::Handle(pool()).Exec("UPDATE upstream_action_logs SET expected_state = ? WHERE id = ?",
                          {Json{{"package", {{"cpu", 4}}}, {"sent_at", db::FormatRFC3339(db::Now())}}.dump(), paid});
  const std::int64_t queued = Action("reboot", std::nullopt,
                                     {{"status", "queued"}, {"request_path", "/clouds/12/reboot"}, {"created_at", aDayAgo}});
  node_.Script("POST", "/clouds/12/reboot", JsonReply(200, {{"data", {{"taskid", 42}}}}));
  node_.SetTask(41, {UJson{{"status", "running"}}});
  node_.SetTask(42, {UJson{{"status", "running"}}});
  sendQueuedUpstreamActions(*service_, {queued});
  ASSERT_EQ(Row(queued).UpstreamTaskID, 42);
  Sync();
  for (const std::int64_t id : {paid, queued}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Row(id).Status, "running");
    // A day after the send (moved back here), the open task goes to a person.
    db::Handle(pool()).Exec(
        "UPDATE upstream_action_logs SET expected_state = JSON_SET(expected_state, '$.sent_at', ?), "
        "last_checked_at = ? WHERE id = ?",
        {db::FormatRFC3339(aDayAgo), db::Now() - std::chrono::hours(1), id});
  }
  Sync();
  for (const std::int64_t id : {paid, queued}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Row(id).Status, "failed");
    EXPECT_EQ(Row(id).ErrorMessage.value_or("").rfind("上游任务超过 24 小时仍未结束，待管理员处理", 0), 0u);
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
      // The run's limit is read as typed: never truncated, never past the query's bound.
      {"POST", "/sync", Json{{"limit", 1.5}}, "super_admin", 400, "invalid value for limit: must be a whole number from 1 to 500"},
      {"POST", "/sync", Json{{"limit", "1e3"}}, "super_admin", 400, "invalid value for limit: must be a whole number from 1 to 500"},
      {"POST", "/sync", Json{{"limit", 0}}, "super_admin", 400, "invalid value for limit: must be a whole number from 1 to 500"},
      {"POST", "/sync", Json{{"limit", 100000}}, "super_admin", 400, "invalid value for limit: must be a whole number from 1 to 500"},
      {"POST", "/sync", Json{{"limit", true}}, "super_admin", 400, "invalid value for limit: must be a whole number from 1 to 500"},
      {"GET", "/", nullptr, "user", 403, "Insufficient permissions"},
  };
  for (const Refusal& r : refusals) {
    const Reply got = Admin(r.method, r.path, r.body, r.role);
    EXPECT_EQ(got.status, r.status) << r.path;
    EXPECT_EQ(got.detail(), r.detail) << r.path;
  }
}

// A retry reopens what may still be sent or read, never a step whose order a refund closed (its
// money went back: sent, the customer would have the change and the money) nor one withdrawn before
// it was sent, nor a paid step whose money was settled either way. Those answer 409 and stay exactly
// as they were; a failed step whose money is still undecided and a refunded order's failed release
// are retried as before.
TEST_F(ActionSyncTest, ARetryNeverReopensAStepOfARefundedOrderNorOneWithdrawnUnsent) {
  const std::string refunded = "该上游动作所属订单已退款，不再向上游发送，不能重试";
  const std::string withdrawn = "该上游动作已撤回，未曾发送，不能重试";
  const std::string settled = "该付费上游动作已结算，不能重试";
  struct Case {
    std::string name, type, status, orderStatus;  // orderStatus empty: the step has no order
    std::optional<std::int64_t> task;
    bool effectsApplied;
    int want;
    std::string detail;       // 409
    std::string reopenedAs;   // 200
  };
  const Case cases[] = {
      {"a change its refund closed unsent", "upgrade", "superseded", "refunded", std::nullopt, false, 409, refunded, ""},
      {"a renewal its refund closed unsent", "instance_renew", "superseded", "refunded", std::nullopt, false, 409, refunded, ""},
      {"a disk its refund closed unsent, nothing given back", "disk_create", "superseded", "cancelled", std::nullopt, false, 409, refunded, ""},
      {"a suspension withdrawn by a renewal", "instance_suspend", "superseded", "", std::nullopt, false, 409, withdrawn, ""},
      {"a change withdrawn, its order still paid", "upgrade", "superseded", "paid", std::nullopt, false, 409, withdrawn, ""},
      {"a refused change, compensated", "upgrade", "failed", "refunded", std::nullopt, true, 409, refunded, ""},
      {"a refused change with task, compensated", "disk_resize", "failed", "refunded", 41, true, 409, refunded, ""},
      {"a change settled as not delivered", "disk_resize", "manual_handled", "refunded", std::nullopt, true, 409, refunded, ""},
      {"a delivered renewal refunded since", "instance_renew", "success", "refunded", 42, true, 409, refunded, ""},
      {"a delivered change refunded since", "upgrade", "no_task", "refunded", std::nullopt, true, 409, refunded, ""},
      {"an ignored disk of a refunded order", "disk_create", "ignored", "refunded", std::nullopt, true, 409, refunded, ""},
      {"a renewal's unsuspend, renewal refunded", "instance_unsuspend", "failed", "refunded", std::nullopt, false, 409, refunded, ""},
      {"a refused change awaiting its outcome", "upgrade", "failed", "paid", std::nullopt, false, 200, "", "running"},
      // Settled: reopened, it would hold the owner's renewals and changes with nothing to close it.
      {"a delivered change with task, order paid", "upgrade", "success", "paid", 43, true, 409, settled, ""},
      {"a renewal an administrator marked delivered", "instance_renew", "manual_handled", "paid", std::nullopt, true, 409,
       settled, ""},
      {"a delivered change without its effects recorded", "upgrade", "success", "paid", 44, false, 200, "", "submitted"},
      {"a refunded order's refused release", "instance_delete", "failed", "refunded", std::nullopt, false, 200, "", "queued"},
  };
  const db::Time closedAt = db::Now() - std::chrono::hours(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Fields extra{{"status", c.status}, {"error_message", "closed earlier"}, {"remark", "as it was"},
                              {"completed_at", closedAt}, {"updated_at", closedAt}, {"last_checked_at", closedAt}};
    if (!c.orderStatus.empty()) {
      const std::int64_t order = UpgradeOrder();
      db::Handle(pool()).Exec("UPDATE orders SET status = ? WHERE id = ?", {c.orderStatus, order});
      extra.emplace_back("order_id", order);
    }
    if (c.effectsApplied) extra.emplace_back("effects_applied_at", closedAt);
    const std::int64_t id = Action(c.type, c.task, extra);
    const UpstreamActionLog before = Row(id);

    const Reply r = Admin("POST", "/" + std::to_string(id) + "/retry", Json{{"remark", "try again"}});
    ASSERT_EQ(r.status, c.want) << r.body.dump();
    const UpstreamActionLog after = Row(id);
    if (c.want == 409) {
      EXPECT_EQ(r.detail(), c.detail);
      EXPECT_EQ(after.Status, before.Status);
      EXPECT_EQ(after.ErrorMessage, before.ErrorMessage);
      EXPECT_EQ(after.Remark, before.Remark);
      EXPECT_EQ(after.CompletedAt, before.CompletedAt);
      EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
      EXPECT_EQ(after.LastCheckedAt, before.LastCheckedAt);
    } else {
      EXPECT_EQ(after.Status, c.reopenedAs);
      EXPECT_FALSE(after.CompletedAt);
    }
    // Settled, so the instance's next paid order is not held back by it.
    db::Handle(pool()).Exec("UPDATE upstream_action_logs SET status = 'ignored', effects_applied_at = ? WHERE id = ?",
                            {closedAt, id});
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

// A node that cannot be read after the send (its detail answers 500): every check is one that could
// not be made, and the fifth hands the row to an administrator with no money moved.
TEST_F(OutboxTest, AnOutcomeNoCheckCanConfirmGoesToAnAdministratorWithNoMoneyMoved) {
  const auto [order, id] = QueuedUpgrade();
  node_.Script("POST", "/clouds/12/upgrade", DroppedReply());
  ShowCores(2);
  sendQueuedUpstreamAction(*service_, id);
  node_.Script("GET", "/clouds/12", JsonReply(500, {{"msg", "boom"}}));
  for (int check = 1; check <= 5; ++check) {
    EXPECT_EQ(Sync(), check < 5 ? Counts(1, 0, 0, 1, 0, 0) : Counts(1, 0, 1, 0, 0, 0, 1)) << check;
    if (check == 1) ReadingsFailingSince(id);  // they fail over the whole settle time
  }
  UpstreamActionLog row = Row(id);
  EXPECT_EQ(row.Status, "failed");
  EXPECT_EQ(Refunds(order), 0);
  EXPECT_EQ(Balance(), 97000);
  EXPECT_EQ(Load(instance_).ProvisionLog.value_or(""), "上游任务失败，待人工处理：" + row.ErrorMessage.value_or(""));
  EXPECT_EQ(Upgrades(), 1u);
}

// An upgrade whose answer was lost, the node still showing the old package: read again and again
// without giving up while a slow node may still apply it; once the settle period since the send
// has passed the upgrade did not happen, and setting a package cannot buy twice, so it is sent
// again, twice; still not applied after that, its money goes back once, however many runs meet it.
TEST_F(OutboxTest, AChangeTheNodeStillShowsUndoneAfterTheSettleTimeIsSentAgainThenGivenBack) {
  const auto [order, id] = QueuedUpgrade();
  node_.Script("POST", "/clouds/12/upgrade", DroppedReply());
  ShowCores(2);
  sendQueuedUpstreamAction(*service_, id);
  for (int check = 0; check < 8; ++check) EXPECT_EQ(Sync(), Counts(1, 0, 0, 1, 0, 0)) << check;
  EXPECT_EQ(Row(id).Status, "running");
  for (std::size_t resent = 1; resent <= 2; ++resent) {
    SentAgo(id);
    Sync();
    EXPECT_EQ(Row(id).Status, "queued") << resent;
    Sync();
    EXPECT_EQ(Upgrades(), 1 + resent);
    EXPECT_EQ(Row(id).Status, "running");
  }
  SentAgo(id);
  auto outcomes = RunConcurrently(16, [&](int) { Sync(); });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
  EXPECT_EQ(Row(id).Status, "failed");
  EXPECT_EQ(Refunds(order), 1);
  EXPECT_EQ(Balance(), 100000);
  EXPECT_EQ(Load(instance_).ProductID, current_);
  EXPECT_EQ(Upgrades(), 3u);
  Sync();
  EXPECT_EQ(Refunds(order), 1);
}

// Readings that show the node still without the change while the settle period runs are checks
// that were made: one reading the node then fails to answer does not hand the row to an
// administrator, and the step is decided without a person once the period has passed.
TEST_F(OutboxTest, ReadingsWithinTheSettleTimeAreNoFailedChecks) {
  const auto [order, id] = QueuedUpgrade();
  node_.Script("POST", "/clouds/12/upgrade", DroppedReply());
  ShowCores(2);
  sendQueuedUpstreamAction(*service_, id);
  for (int check = 0; check < 6; ++check) Sync();
  node_.Script("GET", "/clouds/12", JsonReply(500, {{"msg", "boom"}}));
  Sync();
  EXPECT_EQ(Row(id).Status, "running");
  ShowCores(2);
  SentAgo(id);
  Sync();
  EXPECT_EQ(Row(id).Status, "queued");
  EXPECT_EQ(Refunds(order), 0);
}

TEST_F(OutboxTest, APaidTaskThatCannotBeCheckedIsNeverCompensatedOnAGuess) {
  const std::int64_t order = UpgradeOrder();
  const std::int64_t id = Action("upgrade", 72, {{"order_id", order}});
  node_.Refuse();
  for (int check = 1; check <= 5; ++check) {
    Sync();
    if (check == 1) ReadingsFailingSince(id);
  }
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
                          {std::string(R"({"package":{"cpu":4},"before":{"package":{"cpu":2}}})"), upgrade});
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
  EXPECT_EQ(Sync(), Counts(1, 0, 1, 0, 0, 0, 1));
  EXPECT_EQ(Load(instance_).Status, "active");
  ASSERT_EQ(Admin("POST", "/" + std::to_string(id) + "/retry").status, 200);
  node_.SetTask(81, {UJson{{"status", "done"}}});
  // The failed release held the server suspended meanwhile: that hold is sent first.
  EXPECT_EQ(Sync(), Counts(2, 1, 0, 0, 1, 0));
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/suspend").size(), 1u);
  EXPECT_EQ(Load(instance_).Status, "terminated");
  EXPECT_EQ(Stock(), 4);
  // Polled again by hand, nothing is applied twice.
  ASSERT_EQ(Admin("POST", "/" + std::to_string(id) + "/sync").status, 200);
  EXPECT_EQ(Stock(), 4);
}

}  // namespace
}  // namespace orv::commerce::testing

namespace orv::commerce::testing {
namespace {

using testsupport::CutReply;
using testsupport::FakeHttpResponse;

// The paid steps and the refund's release, each through its own flow on a fresh instance at the
// node (upstream resource 12), against every kind of answer a node or its proxy gives.
class UpstreamAnswerTable : public OutboxTest {
 protected:
  void TearDown() override {
    outbox_testing::setSendDeadline(std::nullopt);
    OutboxTest::TearDown();
  }

  struct Step {
    std::string name, method, path;
  };
  static std::vector<Step> Steps() {
    return {{"renew", "POST", "/clouds/12/renew"},
            {"upgrade", "POST", "/clouds/12/upgrade"},
            {"disk create", "POST", "/clouds/12/disks"},
            {"refund delete", "DELETE", "/clouds/12"}};
  }

  // A paid purchase of 3000 made a day ago (inside the full refund window).
  std::int64_t Purchase() {
    return InsertRow(pool(), "orders", {{"user_id", user_}, {"out_order_no", "ORD" + std::to_string(++seq_)},
                                        {"status", "paid"}, {"total_amount", std::int64_t{3000}},
                                        {"items_snapshot", R"([{"type":"server_purchase"}])"},
                                        {"created_at", db::Now() - std::chrono::hours(24)}});
  }

  // Runs the step's flow from a balance of 1000.00 on a fresh instance; a refusal is thrown after
  // its refund and swallowed here. Answers the instance.
  std::int64_t Run(const Step& step) {
    SetBalance(100000);
    if (step.name == "refund delete") {
      // Every case is a full refund of the same customer: more than the default quota.
      db::Handle(pool()).Exec("UPDATE users SET full_refund_quota_extra = 1000 WHERE id = ?", {user_});
      const std::int64_t inst = Server(15, "monthly", 5000, {{"order_id", Purchase()}});
      try {
        RefundInstance(*service_, user_, inst, std::nullopt);
      } catch (const std::exception&) {
      }
      return inst;
    }
    const std::int64_t inst = Server(15);
    try {
      if (step.name == "renew") {
        RenewInstance(*service_, user_, inst, 1);
      } else if (step.name == "upgrade") {
        // The target keeps count of its stock: the change takes a unit with the payment.
        db::Handle(pool()).Exec("UPDATE products SET stock_policy = 'tracked', stock = 5 WHERE id = ?", {target_});
        UpgradeInstance(*service_, user_, inst, Json{{"product_id", target_}});
      } else {
        CreateInstanceDisk(*service_, user_, inst, Json{{"size", 30}});
      }
    } catch (const std::exception&) {
    }
    return inst;
  }
  // The step's row (a suspension holding a server while its release waits is not the step).
  UpstreamActionLog StepRow(std::int64_t inst) {
    return *db::FindOne<UpstreamActionLog>(db::Handle(pool()),
                                           "WHERE instance_id = ? AND action_type <> 'instance_suspend' ORDER BY id DESC",
                                           {inst});
  }
  std::size_t Sent(const Step& step) { return node_.Calls(step.method, step.path).size(); }
  // Closes what a case left open, so the next case's runs meet only their own rows.
  void CloseOpenRows() {
    db::Handle(pool()).Exec("UPDATE upstream_action_logs SET status = 'ignored' "
                            "WHERE status IN ('queued', 'submitted', 'running')");
  }
  void NodeReachable(bool reachable) {
    db::Handle(pool()).Exec("UPDATE cloud_servers SET port = ? WHERE id = ?",
                            {static_cast<std::int64_t>(reachable ? node_.port() : 1), server_});
  }
  // An upgrade that sends the target's 4 cores, so a reading of the instance can show it.
  void TargetSendsFourCores() {
    db::Handle(pool()).Exec("UPDATE products SET provision_config = ? WHERE id = ?",
                            {std::string(R"([{"def":"cpu","type":"fixed","value":4}])"), target_});
  }
  void Shows(const UJson& detail) { node_.Script("GET", "/clouds/12", JsonReply(200, {{"data", detail}})); }
  // The wait the last busy or unknown answer set is over.
  void WaitedOut(std::int64_t id) {
    db::Handle(pool()).Exec("UPDATE upstream_action_logs SET last_checked_at = ? WHERE id = ?",
                            {db::Now() - std::chrono::hours(1), id});
  }

  int seq_ = 0;
};

// What each answer does to the money (and an upgrade's unit of its target's stock), the step's row,
// and whether the next upstream_actions run sends the step again. Only a refusal gives money back;
// a release answered 404 is done; a release whose answer says nothing is sent again until the node
// says the server is gone; a release answered 409 (busy) waits before it is sent again, and a paid
// step answered 409 is read back like any other step whose answer says nothing certain.
TEST_F(UpstreamAnswerTable, OnlyARefusalGivesMoneyBackAndOnlyAnUnknownReleaseIsSentAgain) {
  enum class Kind { Task, NoTask, Refused, NotFound, Unknown, Unreachable, Busy };
  struct Answer {
    std::string name;
    FakeHttpResponse reply;
    Kind kind;
  };
  const UJson task{{"data", {{"taskid", 90}}}};
  const std::vector<Answer> answers = {
      {"2xx with task", JsonReply(200, task), Kind::Task},
      {"2xx without task", JsonReply(200, {{"code", 0}, {"msg", "success"}}), Kind::NoTask},
      {"400", JsonReply(400, {{"msg", "bad request"}}), Kind::Refused},
      {"404", JsonReply(404, {{"msg", "cloud not found"}}), Kind::NotFound},
      {"409", JsonReply(409, {{"msg", "conflict"}}), Kind::Busy},
      {"429", JsonReply(429, {{"msg", "slow down"}}), Kind::Unknown},
      {"500", JsonReply(500, {{"msg", "boom"}}), Kind::Unknown},
      {"502", TextReply(502, "<html>bad gateway</html>"), Kind::Unknown},
      {"504", TextReply(504, "<html>gateway timeout</html>"), Kind::Unknown},
      {"200 error body", JsonReply(200, {{"code", 500}, {"msg", "internal error"}}), Kind::Unknown},
      {"200 busy body", JsonReply(200, {{"msg", "cloud is busy, try later"}}), Kind::Busy},
      {"connection refused", JsonReply(200, task), Kind::Unreachable},
      {"deadline", testsupport::SilentReply(), Kind::Unknown},
      {"reply cut mid-body", CutReply(JsonReply(200, {{"data", {{"taskid", 90}, {"note", std::string(400, 'x')}}}})), Kind::Unknown},
  };
  node_.SetTask(90, {UJson{{"status", "running"}}});
  for (const Step& step : Steps()) {
    const bool release = step.name == "refund delete";
    for (const Answer& a : answers) {
      SCOPED_TRACE(step.name + " answered " + a.name);
      // A short deadline for the node that never answers only: the others answer at once.
      outbox_testing::setSendDeadline(testsupport::IsSilent(a.reply) ? std::optional(std::chrono::milliseconds(500))
                                                                      : std::nullopt);
      node_.Script(step.method, step.path, a.reply);
      NodeReachable(a.kind != Kind::Unreachable);
      const std::size_t before = Sent(step);
      const std::int64_t inst = Run(step);
      const UpstreamActionLog row = StepRow(inst);

      std::string status;
      switch (a.kind) {
        case Kind::Task: status = "submitted"; break;
        case Kind::NoTask: status = "no_task"; break;
        case Kind::Refused: status = "failed"; break;
        case Kind::NotFound: status = release ? "success" : "failed"; break;
        case Kind::Unknown: status = release ? "queued" : "running"; break;
        case Kind::Unreachable: status = "queued"; break;
        case Kind::Busy: status = release ? "queued" : "running"; break;
      }
      EXPECT_EQ(row.Status, status);
      const bool refusal = a.kind == Kind::Refused || a.kind == Kind::NotFound;
      const bool moneyBack = !release && refusal;
      const auto checkMoney = [&] {
        if (release) {
          EXPECT_EQ(Balance(), 103000);  // the refund stands whatever the node says
          EXPECT_EQ(Load(inst).Status, "terminated");
          return;
        }
        EXPECT_EQ(Refunds(*row.OrderID), moneyBack ? 1 : 0);
        EXPECT_EQ(Balance() == 100000, moneyBack) << Balance();
        // The target's unit goes back with the money, and only then.
        if (step.name == "upgrade") EXPECT_EQ(scalar("SELECT stock FROM products WHERE id = ?", {target_}), moneyBack ? 5 : 4);
        EXPECT_EQ(scalar("SELECT status = 'refunded' FROM orders WHERE id = ?", {*row.OrderID}), moneyBack ? 1 : 0);
      };
      checkMoney();

      // The next run: nothing it reads moves money; only a step that may not have arrived (an
      // unknown or busy release, once the wait its answer set is over; anything that could not be
      // delivered) goes out again.
      NodeReachable(true);
      const std::size_t sentOnce = Sent(step);
      EXPECT_EQ(sentOnce - before, a.kind == Kind::Unreachable ? 0u : 1u);
      const bool waits = release && (a.kind == Kind::Unknown || a.kind == Kind::Busy);
      if (waits) {
        EXPECT_EQ(Row(row.ID).AttemptCount, 1);
        Sync();  // inside its first wait
        EXPECT_EQ(Sent(step), sentOnce);
        WaitedOut(row.ID);
      }
      Sync();
      EXPECT_EQ(Sent(step) - sentOnce, a.kind == Kind::Unreachable || waits ? 1u : 0u);
      checkMoney();

      // A release sent again is settled when the node says the server is gone.
      if (waits) {
        node_.Script(step.method, step.path, JsonReply(404, {{"msg", "cloud not found"}}));
        WaitedOut(row.ID);
        Sync();
        EXPECT_EQ(StepRow(inst).Status, "success");
        EXPECT_EQ(scalar("SELECT resource_status = 'finished' FROM order_refunds WHERE id = ?",
                         {*StepRow(inst).OrderRefundID}),
                  1);
      }
      CloseOpenRows();
    }
  }
}

// A renewal, an upgrade and a disk order whose reply was lost are read from the instance: shown
// applied, each ends success and is finalised once under sixteen runs, with nothing refunded.
TEST_F(UpstreamAnswerTable, LostRepliesTheNodeShowsAppliedAreFinalisedOnce) {
  TargetSendsFourCores();
  const db::Time nodeDue = std::chrono::floor<std::chrono::seconds>(db::Now() + std::chrono::days(16));
  for (const Step& step : Steps()) {
    if (step.name == "refund delete") continue;
    SCOPED_TRACE(step.name);
    // What the node shows right before the send.
    Shows({{"id", 12}, {"status", "on"}, {"cpu", 2}, {"next_due_date", db::FormatRFC3339(nodeDue)},
           {"disk", {{{"id", 4}}, {{"id", 9}}}}});
    node_.Script(step.method, step.path, DroppedReply());
    const std::int64_t inst = Run(step);
    const Instance paid = Load(inst);
    const UpstreamActionLog row = StepRow(inst);
    ASSERT_EQ(row.Status, "running");
    const std::int64_t balance = Balance();
    ASSERT_LT(balance, 100000);

    // What the step wrote with its payment says what to look for; the sender added what the node
    // showed of it before the send.
    const Json expected = Json::parse(*pool().QueryRow("SELECT expected_state FROM upstream_action_logs WHERE id = ?",
                                                       {row.ID})->GetOpt<std::string>(0));
    if (step.name == "renew") {
      Shows({{"id", 12}, {"status", "on"}, {"next_due_date", db::FormatRFC3339(nodeDue + std::chrono::days(30))}});
      EXPECT_EQ(expected["due"], "later") << expected.dump();
      EXPECT_EQ(expected["before"]["due"], db::FormatRFC3339(nodeDue)) << expected.dump();
    } else if (step.name == "upgrade") {
      Shows({{"id", 12}, {"status", "on"}, {"cpu", 4}});
      EXPECT_EQ(expected["package"], Json({{"cpu", 4}})) << expected.dump();
      EXPECT_EQ(expected["before"]["package"], Json({{"cpu", 2}})) << expected.dump();
    } else {
      Shows({{"id", 12}, {"disk", {{{"id", 4}}, {{"id", 9}}, {{"id", 15}, {"size", 30}}}}});
      EXPECT_EQ(expected["disk"]["size"], 30) << expected.dump();
      EXPECT_EQ(expected["before"]["disk_ids"], Json({4, 9})) << expected.dump();
    }
    auto outcomes = RunConcurrently(16, [&](int) { Sync(); });
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
    EXPECT_EQ(StepRow(inst).Status, "success");
    EXPECT_EQ(Refunds(*row.OrderID), 0);
    EXPECT_EQ(Balance(), balance);
    EXPECT_EQ(Sent(step), 1u);
    const Instance now = Load(inst);
    if (step.name == "renew") {
      EXPECT_EQ(now.ExpiresAt, paid.ExpiresAt);
    } else if (step.name == "upgrade") {
      EXPECT_EQ(now.ProductID, target_);
    } else {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM instance_disk_addons WHERE order_id = ? AND status = 'active'",
                       {*row.OrderID}),
                1);
      EXPECT_EQ(now.NextRenewAmount, paid.NextRenewAmount + 3000);  // the disk's recurring amount, once
    }
    node_.Unscript("GET", "/clouds/12");
    node_.Unscript(step.method, step.path);
    CloseOpenRows();
  }
}

// What the node cannot show (its detail fails to answer after the send: five checks that could not
// be made) goes to an administrator with no money moved; mark-handled with the administrator's
// outcome then settles it once, however many calls arrive together.
TEST_F(UpstreamAnswerTable, AnAdministratorSettlesWhatNoReadingShowsOnce) {
  TargetSendsFourCores();
  for (const std::string outcome : {"delivered", "not_delivered"}) {
    for (const Step& step : Steps()) {
      if (step.name == "refund delete") continue;
      SCOPED_TRACE(step.name + " " + outcome);
      // The node answers its detail before the send, and fails to after it.
      const db::Time oldDue = std::chrono::floor<std::chrono::seconds>(db::Now() + std::chrono::days(15));
      Shows({{"id", 12}, {"cpu", 2}, {"next_due_date", db::FormatRFC3339(oldDue)}, {"disk", {{{"id", 4}, {"size", 10}}}}});
      node_.Script(step.method, step.path, DroppedReply());
      const std::int64_t inst = Run(step);
      node_.Script("GET", "/clouds/12", JsonReply(500, {{"msg", "boom"}}));
      const Instance paid = Load(inst);
      const UpstreamActionLog row = StepRow(inst);
      const std::int64_t balance = Balance();
      for (int check = 1; check <= 5; ++check) {
        Sync();
        if (check == 1) ReadingsFailingSince(row.ID);
      }
      UpstreamActionLog waiting = Row(row.ID);
      ASSERT_EQ(waiting.Status, "failed");
      EXPECT_EQ(Load(inst).ProvisionLog.value_or("").rfind("上游任务失败，待人工处理：", 0), 0u);
      EXPECT_EQ(Balance(), balance);
      EXPECT_EQ(Refunds(*row.OrderID), 0);

      const std::string path = "/" + std::to_string(row.ID) + "/mark-handled";
      const Reply bare = Admin("POST", path);
      EXPECT_EQ(bare.status, 400);
      EXPECT_NE(bare.detail().find("delivered"), std::string::npos);
      EXPECT_NE(bare.detail().find("not_delivered"), std::string::npos);
      EXPECT_EQ(Admin("POST", path, Json{{"outcome", "maybe"}}).status, 400);
      // Ignoring it would close it with the money undecided.
      EXPECT_EQ(Admin("POST", "/" + std::to_string(row.ID) + "/ignore").status, 409);
      EXPECT_EQ(Row(row.ID).Status, "failed");
      // Nor can the server be refunded meanwhile: the refund would count the change as used.
      const std::int64_t refundsBefore = scalar("SELECT COUNT(*) FROM order_refunds WHERE user_id = ?", {user_});
      EXPECT_THROW(RefundInstance(*service_, user_, inst, std::nullopt), PaidStepUndecided);
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE user_id = ?", {user_}), refundsBefore);
      EXPECT_EQ(Balance(), balance);

      std::atomic<int> ok{0};
      auto outcomes = RunConcurrently(16, [&](int) {
        if (Admin("POST", path, Json{{"outcome", outcome}}).status == 200) ++ok;
      });
      EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
      EXPECT_EQ(ok.load(), 16);  // a call after the first finds the row settled and changes nothing
      EXPECT_EQ(Row(row.ID).Status, "manual_handled");
      const bool delivered = outcome == "delivered";
      EXPECT_EQ(Refunds(*row.OrderID), delivered ? 0 : 1);
      EXPECT_EQ(Balance(), delivered ? balance : 100000);
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ? AND delta > 0", {user_}), delivered ? 0 : 1);
      const Instance now = Load(inst);
      if (step.name == "renew") {
        ASSERT_TRUE(now.ExpiresAt);
        EXPECT_EQ(*now.ExpiresAt == *paid.ExpiresAt, delivered);  // taken back with the money
      } else if (step.name == "upgrade") {
        EXPECT_EQ(now.ProductID == target_, delivered);
      } else {
        EXPECT_EQ(scalar("SELECT status = 'active' FROM instance_disk_addons WHERE order_id = ?", {*row.OrderID}),
                  delivered ? 1 : 0);
        EXPECT_EQ(now.NextRenewAmount, paid.NextRenewAmount + (delivered ? 3000 : 0));
      }
      // Settled: a later poll moves nothing; the other outcome and a retry are refused, nothing
      // changed, and the owner's renewals do not wait on the step.
      Sync();
      EXPECT_EQ(Admin("POST", path, Json{{"outcome", delivered ? "not_delivered" : "delivered"}}).status, 409);
      EXPECT_EQ(Admin("POST", "/" + std::to_string(row.ID) + "/retry").status, 409);
      EXPECT_EQ(Row(row.ID).Status, "manual_handled");
      EXPECT_NO_THROW(requireNoUndecidedPaidStep(db::Handle(pool()), inst));
      EXPECT_EQ(Refunds(*row.OrderID), delivered ? 0 : 1);
      EXPECT_EQ(Balance(), delivered ? balance : 100000);
      EXPECT_EQ(Load(inst).NextRenewAmount, now.NextRenewAmount);
      node_.Unscript(step.method, step.path);
      CloseOpenRows();
      db::Handle(pool()).Exec("DELETE FROM balance_logs WHERE user_id = ?", {user_});
    }
  }
}

// An administrator's outcome and a retry of the same waiting step, landing together, 5 rounds:
// they are applied one after the other under the row's lock. The outcome always settles the step
// once; a retry after it is refused 409 (a retry before it only reopened the step for reading).
// The step ends decided, the money moved once, and the owner's renewals are free to go.
TEST_F(UpstreamAnswerTable, AnOutcomeAndARetryRacingLeaveTheStepDecidedOnce) {
  const Step renew = Steps()[0];
  for (int round = 0; round < 5; ++round) {
    const bool delivered = round % 2 == 0;
    SCOPED_TRACE(round);
    const db::Time oldDue = std::chrono::floor<std::chrono::seconds>(db::Now() + std::chrono::days(15));
    Shows({{"id", 12}, {"cpu", 2}, {"next_due_date", db::FormatRFC3339(oldDue)}});
    node_.Script(renew.method, renew.path, DroppedReply());
    const std::int64_t inst = Run(renew);
    node_.Script("GET", "/clouds/12", JsonReply(500, {{"msg", "boom"}}));
    const UpstreamActionLog row = StepRow(inst);
    for (int check = 1; check <= 5; ++check) {
      Sync();
      if (check == 1) ReadingsFailingSince(row.ID);  // they fail over the whole settle time
    }
    ASSERT_EQ(Row(row.ID).Status, "failed");
    const std::int64_t balance = Balance();

    std::atomic<int> decided{0}, retried{0}, refusedRetry{0};
    const std::string id = "/" + std::to_string(row.ID);
    auto outcomes = RunConcurrently(2, [&](int i) {
      if (i == 0) {
        const Reply r = Admin("POST", id + "/mark-handled", Json{{"outcome", delivered ? "delivered" : "not_delivered"}});
        if (r.status == 200) ++decided;
      } else {
        const int status = Admin("POST", id + "/retry").status;
        if (status == 200) ++retried;
        if (status == 409) ++refusedRetry;
      }
    });
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 2);
    EXPECT_EQ(decided.load(), 1);
    EXPECT_EQ(retried.load() + refusedRetry.load(), 1);
    EXPECT_EQ(Row(row.ID).Status, "manual_handled");
    EXPECT_EQ(Refunds(*row.OrderID), delivered ? 0 : 1);
    EXPECT_EQ(Balance(), delivered ? balance : 100000);  // the renewal's price back, once
    EXPECT_NO_THROW(requireNoUndecidedPaidStep(db::Handle(pool()), inst));
    // Settled for good: a later run and a second retry move nothing.
    Sync();
    EXPECT_EQ(Admin("POST", id + "/retry").status, 409);
    EXPECT_EQ(Row(row.ID).Status, "manual_handled");
    EXPECT_EQ(Refunds(*row.OrderID), delivered ? 0 : 1);
    node_.Unscript(renew.method, renew.path);
    CloseOpenRows();
  }
}

// A paid step answered 500 is read back from the node, and only the change itself settles it:
// {an upgrade whose packages differ only in bandwidth, a second data disk of the size of one the
// node already lists, a renewal on a node whose due date runs a day ahead of the shop's expiry} x
// {the node applied it, it did not}. Applied: delivered once. Not applied: never delivered, and
// never given up while the settle period since the send runs; after it the step did not happen: a
// new disk's money goes back at once, an upgrade or a node's renewal (which cannot buy twice) is
// sent again twice first, and its money goes back once the node still shows nothing.
TEST_F(UpstreamAnswerTable, AReadingSettlesAStepOnlyByTheChangeItself) {
  const auto config = [](int bandwidth) {
    return Json::array({Json{{"def", "cpu"}, {"type", "fixed"}, {"value", 2}},
                        Json{{"def", "bw"}, {"type", "fixed"}, {"value", bandwidth}}})
        .dump();
  };
  db::Handle(pool()).Exec("UPDATE products SET provision_config = ? WHERE id = ?", {config(100), current_});
  db::Handle(pool()).Exec("UPDATE products SET provision_config = ? WHERE id = ?", {config(200), target_});
  for (const Step& step : Steps()) {
    if (step.name == "refund delete") continue;
    for (const bool applied : {true, false}) {
      SCOPED_TRACE(step.name + (applied ? " applied" : " not applied"));
      SetBalance(100000);
      const std::int64_t inst = Server(15);
      const Instance fresh = Load(inst);
      UJson before, after;
      if (step.name == "upgrade") {
        before = {{"id", 12}, {"cpu", 2}, {"bw", 100}};
        after = {{"id", 12}, {"cpu", 2}, {"bw", 200}};
      } else if (step.name == "disk create") {
        // An earlier 20 GB disk whose create reply carried no id: the node lists it as disk 15.
        ActiveDisk(inst, 1000, {{"size_gb", std::int64_t{20}}});
        before = {{"id", 12}, {"disk", {{{"id", 4}, {"size", 10}, {"type", "system"}}, {{"id", 15}, {"size", 20}}}}};
        after = before;
        after["disk"].push_back({{"id", 16}, {"size", 20}});
      } else {
        // The node counts calendar months: its due date runs a day ahead of the shop's expiry.
        const db::Time nodeDue = std::chrono::floor<std::chrono::seconds>(*fresh.ExpiresAt + std::chrono::days(1));
        before = {{"id", 12}, {"next_due_date", db::FormatRFC3339(nodeDue)}};
        after = {{"id", 12}, {"next_due_date", db::FormatRFC3339(nodeDue + std::chrono::days(31))}};
      }
      Shows(before);
      const std::size_t sentAtStart = Sent(step);
      node_.Script(step.method, step.path, JsonReply(500, {{"msg", "boom"}}));
      try {
        if (step.name == "renew") {
          RenewInstance(*service_, user_, inst, 1);
        } else if (step.name == "upgrade") {
          UpgradeInstance(*service_, user_, inst, Json{{"product_id", target_}});
        } else {
          CreateInstanceDisk(*service_, user_, inst, Json{{"size", 20}});
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      const UpstreamActionLog row = StepRow(inst);
      ASSERT_EQ(row.Status, "running");
      const Instance paid = Load(inst);
      const std::int64_t balance = Balance();
      ASSERT_LT(balance, 100000);

      if (applied) Shows(after);
      for (int run = 0; run < 5; ++run) Sync();
      const UpstreamActionLog read = Row(row.ID);
      EXPECT_EQ(read.Status == "success", applied) << read.Status << " " << read.ErrorMessage.value_or("");
      EXPECT_EQ(Refunds(*row.OrderID), 0);
      EXPECT_EQ(Balance(), balance);
      const auto delivered = [&] {
        if (step.name == "upgrade") return Load(inst).ProductID == target_;
        if (step.name == "disk create") {
          return scalar("SELECT status = 'active' FROM instance_disk_addons WHERE order_id = ?", {*row.OrderID}) == 1;
        }
        return Load(inst).ExpiresAt == paid.ExpiresAt;
      };
      EXPECT_TRUE(applied ? delivered() : step.name == "renew" || !delivered());
      if (!applied) {
        // Read until the settle period has passed, then decided without a person.
        EXPECT_EQ(read.Status, "running");
        const std::size_t sends = step.name == "disk create" ? 1 : 3;
        for (int run = 0; run < 8 && Row(row.ID).Status != "failed"; ++run) {
          if (Row(row.ID).Status == "running") SentAgo(row.ID);
          Sync();
        }
        EXPECT_EQ(Row(row.ID).Status, "failed");
        EXPECT_EQ(Sent(step) - sentAtStart, sends);
        auto outcomes = RunConcurrently(16, [&](int) { Sync(); });
        EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
        EXPECT_EQ(Refunds(*row.OrderID), 1);
        EXPECT_EQ(Balance(), 100000);
        EXPECT_EQ(Load(inst).ProductID, current_);
        if (step.name == "renew") EXPECT_EQ(Load(inst).ExpiresAt, fresh.ExpiresAt);
      }
      node_.Unscript(step.method, step.path);
      CloseOpenRows();
    }
  }
}

// A refund's release answered 409 "task running" twice, then taken: each busy answer puts it back
// to wait a longer while, the refunded server is suspended at the node meanwhile, and the refund's
// resource shows finished only once the node took the delete. A node that stays busy, or answers
// nothing certain (a 500, a cut reply, a 200 with an error body), hands the release (or its hold)
// to an administrator at its sixth answer; the release is still read after that.
TEST_F(UpstreamAnswerTable, ABusyReleaseIsSentAgainAfterGrowingWaits) {
  const Step release = Steps()[3];
  std::atomic<int> answers{0};
  std::atomic<int> busyAnswers{2};
  node_.Script(release.method, release.path, [&](const testsupport::UpstreamCall&) {
    return ++answers <= busyAnswers ? JsonReply(409, {{"msg", "task running"}}) : JsonReply(200, {{"code", 0}});
  });
  const std::int64_t inst = Run(release);
  const UpstreamActionLog row = StepRow(inst);
  const auto resource = [&] {
    return pool().QueryRow("SELECT resource_status FROM order_refunds WHERE id = ?", {*row.OrderRefundID})->Get<std::string>(0);
  };
  const auto waited = [&](int seconds) {
    db::Handle(pool()).Exec("UPDATE upstream_action_logs SET last_checked_at = last_checked_at - INTERVAL ? SECOND "
                            "WHERE id = ?",
                            {std::int64_t{seconds}, row.ID});
  };
  EXPECT_EQ(Row(row.ID).Status, "queued");
  EXPECT_EQ(Balance(), 103000);  // the refund stands
  EXPECT_EQ(Load(inst).Status, "terminated");
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/suspend").size(), 1u);  // held while the release waits
  Sync();
  EXPECT_EQ(resource(), "running");
  EXPECT_EQ(Sent(release), 1u);  // inside its first wait

  waited(61);
  Sync();
  EXPECT_EQ(Sent(release), 2u);
  EXPECT_EQ(Row(row.ID).Status, "queued");
  waited(61);
  Sync();
  EXPECT_EQ(Sent(release), 2u);  // the second wait is longer
  waited(61);
  Sync();
  EXPECT_EQ(Sent(release), 3u);
  EXPECT_EQ(Row(row.ID).Status, "no_task");
  Sync();
  EXPECT_EQ(resource(), "finished");
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/suspend").size(), 1u);
  EXPECT_EQ(Balance(), 103000);

  // Busy, or saying nothing certain, every time: the sixth answer hands it to an administrator, the
  // server held suspended once meanwhile; no money moves either way. Later runs still read it: once
  // the node shows the server gone, the release closes done and the refund's resource finishes.
  const struct {
    const char* label;
    FakeHttpResponse reply;
    const char* handedAs;
  } undecided[] = {
      {"409 busy", JsonReply(409, {{"msg", "task running"}}), "上游持续繁忙，释放待管理员处理"},
      {"500", JsonReply(500, {{"msg", "boom"}}), "上游多次未给出明确答复，释放待管理员处理"},
      {"reply cut", CutReply(JsonReply(200, {{"code", 0}, {"note", std::string(400, 'x')}})),
       "上游多次未给出明确答复，释放待管理员处理"},
      {"200 error body", JsonReply(200, {{"code", 500}, {"msg", "internal error"}}),
       "上游多次未给出明确答复，释放待管理员处理"},
  };
  for (const auto& u : undecided) {
    SCOPED_TRACE(u.label);
    answers = 0;
    node_.Script(release.method, release.path, [&](const testsupport::UpstreamCall&) {
      ++answers;
      return u.reply;
    });
    const std::size_t holds = node_.Calls("POST", "/clouds/12/suspend").size();
    const auto toldOfIt = [&] {
      const std::string text = log_.str();
      std::size_t n = 0;
      for (std::size_t at = text.find("upstream step waits for a person"); at != std::string::npos;
           at = text.find("upstream step waits for a person", at + 1)) {
        ++n;
      }
      return n;
    };
    const std::size_t told = toldOfIt();
    const std::int64_t other = Run(release);
    const std::int64_t id = StepRow(other).ID;
    for (int n = 0; n < 8; ++n) {
      WaitedOut(id);
      Sync();
    }
    EXPECT_EQ(toldOfIt() - told, 1u);  // logged once, when it started waiting
    EXPECT_EQ(answers.load(), kBusyAnswersBeforeAdministrator);
    EXPECT_EQ(Row(id).Status, "failed");
    EXPECT_EQ(Row(id).ErrorMessage.value_or("").rfind(u.handedAs, 0), 0u) << Row(id).ErrorMessage.value_or("");
    EXPECT_NE(Load(other).ProvisionLog.value_or("").find("待人工处理"), std::string::npos);
    EXPECT_EQ(node_.Calls("POST", "/clouds/12/suspend").size() - holds, 1u);
    EXPECT_EQ(pool().QueryRow("SELECT resource_status FROM order_refunds WHERE id = ?", {*StepRow(other).OrderRefundID})
                  ->Get<std::string>(0),
              "failed");
    EXPECT_EQ(Balance(), 103000);

    node_.Script("GET", "/clouds/12", JsonReply(404, {{"msg", "cloud not found"}}));
    WaitedOut(id);
    Sync();
    EXPECT_EQ(Row(id).Status, "success");
    EXPECT_EQ(answers.load(), kBusyAnswersBeforeAdministrator);  // read, never sent again
    EXPECT_EQ(pool().QueryRow("SELECT resource_status FROM order_refunds WHERE id = ?", {*StepRow(other).OrderRefundID})
                  ->Get<std::string>(0),
              "finished");
    node_.Unscript("GET", "/clouds/12");
    CloseOpenRows();
  }

  // The hold itself answered nothing certain every time: it too ends with a person at its sixth.
  node_.Script(release.method, release.path, JsonReply(400, {{"msg", "delete the snapshots first"}}));
  node_.Script("POST", "/clouds/12/suspend", JsonReply(500, {{"msg", "boom"}}));
  const std::size_t holds = node_.Calls("POST", "/clouds/12/suspend").size();
  const std::int64_t refused = Run(release);
  const std::int64_t hold = scalar(
      "SELECT id FROM upstream_action_logs WHERE instance_id = ? AND action_type = 'instance_suspend'", {refused});
  for (int n = 0; n < 8; ++n) {
    WaitedOut(hold);
    Sync();
  }
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/suspend").size() - holds, std::size_t(kBusyAnswersBeforeAdministrator));
  EXPECT_EQ(Row(hold).Status, "failed");
  EXPECT_EQ(Row(hold).ErrorMessage.value_or("").rfind("上游多次未给出明确答复，释放等待期间的暂停未生效", 0), 0u)
      << Row(hold).ErrorMessage.value_or("");
  EXPECT_EQ(Balance(), 103000);
}

// A refund's release the node refuses (400 "delete the snapshots first", 403) or whose answer says
// nothing (a 500, a lost reply) leaves the refunded server suspended at the node: one suspension,
// however often the release is sent again. The refused release stays failed for an administrator;
// the money stays back either way. A release whose task the node then fails is held the same way by
// the next run.
TEST_F(UpstreamAnswerTable, ARefusedOrUnansweredReleaseHoldsTheRefundedServerSuspended) {
  const Step release = Steps()[3];
  const struct {
    const char* label;
    FakeHttpResponse reply;
    const char* status;
  } cases[] = {
      {"400 delete the snapshots first", JsonReply(400, {{"msg", "delete the snapshots first"}}), "failed"},
      {"403", JsonReply(403, {{"msg", "forbidden"}}), "failed"},
      {"500", JsonReply(500, {{"msg", "boom"}}), "queued"},
      {"reply lost", DroppedReply(), "queued"},
      {"task failed later", JsonReply(200, {{"data", {{"taskid", 91}}}}), "submitted"},
  };
  node_.SetTask(91, {UJson{{"status", "error"}, {"msg", "delete the snapshots first"}}});
  const auto holds = [&] { return node_.Calls("POST", "/clouds/12/suspend").size(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    node_.Script(release.method, release.path, c.reply);
    const std::size_t before = holds();
    const std::int64_t inst = Run(release);
    const UpstreamActionLog row = StepRow(inst);
    EXPECT_EQ(row.Status, c.status);
    const bool later = std::string(c.label) == "task failed later";
    EXPECT_EQ(holds() - before, later ? 0u : 1u);
    // Sixteen runs at once, then one more: the release may go out again, its hold never does.
    auto outcomes = RunConcurrently(16, [&](int) { Sync(); });
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
    Sync();
    EXPECT_EQ(holds() - before, 1u);
    EXPECT_EQ(Balance(), 103000);
    EXPECT_EQ(Load(inst).Status, "terminated");
    if (std::string(c.status) == "failed" || later) {
      EXPECT_EQ(Row(row.ID).Status, "failed");
      EXPECT_EQ(scalar("SELECT resource_status = 'failed' FROM order_refunds WHERE id = ?", {*row.OrderRefundID}), 1);
    }
    node_.Unscript(release.method, release.path);
    CloseOpenRows();
  }
}

// An administrator's poll of a refund's release that waits out a busy answer sends it at once and
// records the node's answer. It never closes the queued row unsent: a release recorded done while
// the node still runs the refunded server.
TEST_F(UpstreamAnswerTable, AnAdministratorsPollSendsAWaitingStepAtOnce) {
  const Step release = Steps()[3];
  std::atomic<int> answers{0};
  node_.Script(release.method, release.path, [&](const testsupport::UpstreamCall&) {
    return ++answers == 1 ? JsonReply(409, {{"msg", "task running"}}) : JsonReply(200, {{"code", 0}});
  });
  const std::int64_t inst = Run(release);
  const std::int64_t id = StepRow(inst).ID;
  ASSERT_EQ(Row(id).Status, "queued");
  ASSERT_EQ(Sent(release), 1u);

  AdminSyncUpstreamAction(*service_, id);
  EXPECT_EQ(Sent(release), 2u);
  EXPECT_EQ(Row(id).Status, "no_task");
  EXPECT_EQ(Row(id).ResponsePayload.bytes().find("task running"), std::string::npos);
  Sync();
  EXPECT_EQ(Sent(release), 2u);
  EXPECT_EQ(Balance(), 103000);
}

// Two releases answered busy, their waits over. A run of the task reads both and sends the first,
// which the node holds; meanwhile a second run sends the other and the node answers it busy again.
// The first run, when it gets to the other release, finds it sent since it read it and waiting
// again: it leaves it, and the node gets one call for each release.
TEST_F(UpstreamAnswerTable, ARunLeavesAStepSentAndQueuedAgainSinceItReadIt) {
  const Step release = Steps()[3];
  node_.Script(release.method, release.path, JsonReply(409, {{"msg", "task running"}}));
  const std::int64_t first = StepRow(Run(release)).ID;
  const std::int64_t other = StepRow(Run(release)).ID;
  ASSERT_EQ(Row(first).Status, "queued");
  ASSERT_EQ(Row(other).Status, "queued");
  db::Handle(pool()).Exec("UPDATE upstream_action_logs SET last_checked_at = ? WHERE id IN (?, ?)",
                          {db::Now() - std::chrono::hours(1), first, other});
  const std::size_t sent = Sent(release);

  std::promise<void> answerFirst;
  std::shared_future<void> firstAnswered = answerFirst.get_future().share();
  std::atomic<int> calls{0};
  node_.Script(release.method, release.path, [&](const testsupport::UpstreamCall&) {
    if (++calls == 1) firstAnswered.wait();
    return JsonReply(409, {{"msg", "task running"}});
  });
  auto holding = std::async(std::launch::async, [&] { Sync(); });
  EXPECT_TRUE(testsupport::WaitUntil([&] { return calls.load() > 0; }));
  Sync();
  EXPECT_EQ(Sent(release), sent + 2);
  answerFirst.set_value();
  holding.get();

  EXPECT_EQ(Sent(release), sent + 2);
  EXPECT_EQ(Row(first).Status, "queued");
  EXPECT_EQ(Row(other).Status, "queued");
  EXPECT_EQ(Row(other).AttemptCount, Row(first).AttemptCount);
}

// A step whose effect no reading can show is decided by the node's next answer where sending it
// again cannot buy twice: an upgrade whose packages differ in nothing a detail shows is sent again
// and its 2xx delivers it. A new disk on a node that lists no disks is not sent again: it goes to
// an administrator at its first check, not after five; other rows are handled by hand as before,
// without an outcome.
TEST_F(UpstreamAnswerTable, AnEffectNoReadingCanShowIsSentAgainOrGoesToAnAdministratorAtOnce) {
  // The target package's configuration names nothing a detail shows.
  const Step upgrade = Steps()[1];
  node_.Script(upgrade.method, upgrade.path, DroppedReply());
  const std::int64_t inst = Run(upgrade);
  const UpstreamActionLog row = StepRow(inst);
  EXPECT_NE(pool().QueryRow("SELECT expected_state FROM upstream_action_logs WHERE id = ?", {row.ID})
                ->GetOpt<std::string>(0)
                .value_or("")
                .find("unreadable"),
            std::string::npos);
  EXPECT_EQ(Sync(), Counts(1, 0, 0, 1, 0, 0));
  EXPECT_EQ(Row(row.ID).Status, "queued");
  node_.Script(upgrade.method, upgrade.path, JsonReply(200, {{"code", 0}}));
  Sync();
  EXPECT_EQ(Sent(upgrade), 2u);
  EXPECT_EQ(Row(row.ID).Status, "no_task");
  EXPECT_EQ(Load(inst).ProductID, target_);
  EXPECT_EQ(Refunds(*row.OrderID), 0);

  // The node lists no disks: a new one cannot be told from the reading.
  const Step disk = Steps()[2];
  Shows({{"id", 12}, {"status", "on"}});
  node_.Script(disk.method, disk.path, DroppedReply());
  const UpstreamActionLog diskRow = StepRow(Run(disk));
  EXPECT_EQ(Sync(), Counts(1, 0, 1, 0, 0, 0, 1));
  EXPECT_EQ(Row(diskRow.ID).Status, "failed");
  EXPECT_EQ(Row(diskRow.ID).ErrorMessage.value_or("").rfind("结果无法从上游核实", 0), 0u);
  EXPECT_EQ(Refunds(*diskRow.OrderID), 0);
  EXPECT_EQ(Sent(disk), 1u);

  // A row that pays for nothing is closed by hand as it always was.
  const std::int64_t reboot = Action("reboot", 95, {{"status", "failed"}});
  const Reply handled = Admin("POST", "/" + std::to_string(reboot) + "/mark-handled");
  ASSERT_EQ(handled.status, 200) << handled.body.dump();
  EXPECT_EQ(handled.data()["status"], "manual_handled");
}

// A retry never closes a row by itself: a failed release goes back to the queue and is sent again,
// and its refund shows finished only once the node confirms; a paid step without task is read.
TEST_F(UpstreamAnswerTable, ARetryReopensWithoutClosingAnything) {
  const Step release = Steps()[3];
  node_.Script(release.method, release.path, JsonReply(403, {{"msg", "locked"}}));
  const std::int64_t inst = Run(release);
  const std::int64_t id = StepRow(inst).ID;
  const std::int64_t refund = *StepRow(inst).OrderRefundID;
  const auto resource = [&] {
    return pool().QueryRow("SELECT resource_status FROM order_refunds WHERE id = ?", {refund})->Get<std::string>(0);
  };
  ASSERT_EQ(Row(id).Status, "failed");
  EXPECT_EQ(resource(), "failed");

  const Reply retried = Admin("POST", "/" + std::to_string(id) + "/retry");
  ASSERT_EQ(retried.status, 200) << retried.body.dump();
  EXPECT_EQ(retried.data()["status"], "queued");
  EXPECT_EQ(resource(), "running");
  node_.Script(release.method, release.path, JsonReply(200, {{"data", {{"taskid", 93}}}}));
  node_.SetTask(93, {UJson{{"status", "done"}}});
  Sync();
  EXPECT_EQ(Sent(release), 2u);
  EXPECT_EQ(resource(), "running");  // sent; the node has not confirmed yet
  Sync();
  EXPECT_EQ(Row(id).Status, "success");
  EXPECT_EQ(resource(), "finished");
  EXPECT_EQ(Sent(release), 2u);

  // A paid step without task id is read from the instance, never finished by the retry itself.
  const std::int64_t order = UpgradeOrder();
  const std::int64_t paid = Action("upgrade", std::nullopt, {{"order_id", order}, {"status", "failed"}});
  const Reply reopened = Admin("POST", "/" + std::to_string(paid) + "/retry");
  ASSERT_EQ(reopened.status, 200);
  EXPECT_EQ(reopened.data()["status"], "running");
  Sync();
  EXPECT_NE(Row(paid).Status, "success");
  EXPECT_NE(Row(paid).Status, "no_task");
  EXPECT_EQ(Refunds(order), 0);
  EXPECT_EQ(Load(instance_).ProductID, current_);
}

// The paid steps and the release are written with their money: a stop right after the commit
// leaves them queued with the state they expect, and one task run sends each once.
TEST_F(UpstreamAnswerTable, AStepStoppedAfterItsCommitIsSentOnceByTheTask) {
  TargetSendsFourCores();
  outbox_testing::setAfterCommitHook([](std::string_view) { throw std::runtime_error("stopped after commit"); });
  for (const Step& step : Steps()) {
    SCOPED_TRACE(step.name);
    node_.Script(step.method, step.path, JsonReply(200, {{"code", 0}, {"msg", "success"}}));
    const std::int64_t inst = Run(step);
    const UpstreamActionLog row = StepRow(inst);
    EXPECT_EQ(row.Status, "queued");
    EXPECT_EQ(Sent(step), 0u);
    const std::string expected = pool()
                                     .QueryRow("SELECT expected_state FROM upstream_action_logs WHERE id = ?", {row.ID})
                                     ->GetOpt<std::string>(0)
                                     .value_or("");
    EXPECT_FALSE(expected.empty());
    if (step.name == "refund delete") EXPECT_EQ(Json::parse(expected), Json({{"gone", true}}));

    auto outcomes = RunConcurrently(16, [&](int) { Sync(); });
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
    EXPECT_EQ(Sent(step), 1u);
    EXPECT_EQ(Row(row.ID).Status, "no_task");
    if (row.OrderID && step.name != "refund delete") {
      EXPECT_EQ(Refunds(*row.OrderID), 0);
      if (step.name == "upgrade") EXPECT_EQ(Load(inst).ProductID, target_);
    }
    node_.Unscript(step.method, step.path);
  }
}

}  // namespace
}  // namespace orv::commerce::testing
