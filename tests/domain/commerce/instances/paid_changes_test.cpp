// Paid upgrades and disks through the routes against a DCIM node fake: payment, the upstream
// call, finalisation or full compensation, serialisation per instance, and the unpaid disk actions.
#include "domain/commerce/instances/advanced_orders.h"
#include "domain/commerce/instances/paid_changes.h"
#include "domain/commerce/upstream/action_sync.h"
#include "domain/commerce/upstream/outbox.h"
#include "paid_changes_fixture.h"

namespace orv::commerce::testing {
namespace {

using testsupport::JsonReply;
using testsupport::RunConcurrently;

Json items(const Order& o) { return Json::parse(o.ItemsSnapshot.bytes()); }

class PaidChangeFlowTest : public PaidChangesTest {
 protected:
  // The caller at a member level with 10% points cashback.
  void MemberWithCashback() {
    const std::int64_t level = InsertRow(pool(), "member_levels", {{"name", "L1"}, {"level", std::int64_t{1}},
                                                                   {"points_cashback_rate", std::int64_t{1000}}});
    InsertRow(pool(), "user_memberships", {{"user_id", user_}, {"member_level_id", level}});
  }
};

TEST_F(PaidChangeFlowTest, UpgradeFinishedAtOncePaysAndChangesThePackage) {
  const std::int64_t id = Server(15);
  ActiveDisk(id, 1000);
  // A member level with 10% cashback, an agent with an 80% cost rate.
  MemberWithCashback();
  const std::int64_t tier = InsertRow(pool(), "agent_tiers", {{"name", "T"}, {"cost_rate", std::int64_t{8000}}});
  const std::int64_t agent = testsupport::SeedUser(pool());
  InsertRow(pool(), "user_agents", {{"user_id", agent}, {"status", "active"}, {"agent_tier_id", tier}});
  db::Handle(pool()).Exec("UPDATE users SET bound_agent_id = ? WHERE id = ?", {agent, user_});
  SetBalance(10000);

  const Json body{{"product_id", target_}, {"current_charge", 1}, {"amount_cents", 1}, {"new_unit_price", 1}};
  Reply r = Do("POST", Path(id, "/upgrade"), body);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const Json& d = r.data();
  EXPECT_EQ(d["status"], "no_task");
  EXPECT_EQ(d["charged"], 1500);
  EXPECT_EQ(d["balance"], 8500);
  EXPECT_EQ(d["new_unit_price"], 8000);
  EXPECT_EQ(d["new_renew_amount"], 9000);
  EXPECT_EQ(d["billing"]["action_type"], "upgrade");
  EXPECT_TRUE(d["diskid"].is_null());
  EXPECT_EQ(Balance(), 8500);

  ASSERT_EQ(Orders().size(), 1u);
  const Order o = Orders().front();
  EXPECT_EQ(o.Status, "paid");
  EXPECT_TRUE(o.OutOrderNo.starts_with("ORD"));
  EXPECT_EQ(o.Remark, "package_upgrade");
  EXPECT_EQ(o.TotalAmount, 1500);
  const Json item = items(o).at(0);
  EXPECT_EQ(item["type"], "package_upgrade");
  EXPECT_EQ(item["instance_id"], id);
  EXPECT_EQ(item["amount_cents"], 1500);
  EXPECT_EQ(item["detail"]["quote"]["current_charge"], 1500);
  EXPECT_EQ(item["detail"]["payload"]["product_id"], target_);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ? AND change_type = 'order_pay' AND delta = -1500 "
                   "AND remark = ?",
                   {user_, "package_upgrade " + o.OutOrderNo}),
            1);
  EXPECT_EQ(scalar("SELECT amount_cents FROM user_spend_events WHERE event_key = ?", {o.OutOrderNo + ":package_upgrade"}),
            1500);
  EXPECT_EQ(scalar("SELECT total_spent FROM user_memberships WHERE user_id = ?", {user_}), 1500);  // counted at once
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM point_rewards WHERE order_id = ? AND status = 'claimable'", {o.ID}), 1);
  // The agent's earning waits for the order's full-refund window.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_settlements WHERE order_id = ? AND status = 'frozen'", {o.ID}), 1);

  const Instance inst = Load(id);
  EXPECT_EQ(inst.ProductID, target_);
  EXPECT_EQ(inst.UnitPrice, 8000);
  EXPECT_EQ(inst.NextRenewAmount, 9000);
  const auto calls = node_.Calls("POST", "/clouds/12/upgrade");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE order_id = ? AND action_type = 'upgrade' AND "
                   "source = 'user'",
                   {o.ID}),
            1);
}

TEST_F(PaidChangeFlowTest, UpstreamRefusalRefundsTheOrderInFull) {
  const std::int64_t id = Server(15);
  MemberWithCashback();
  SetBalance(10000);
  node_.Script("POST", "/clouds/12/upgrade", JsonReply(400, {{"msg", "boom"}}));
  Reply r = Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "上游拒绝了该操作：boom");  // the whole reply is in the order's remark and the log

  EXPECT_EQ(Balance(), 10000);
  const Order o = Orders().at(0);
  EXPECT_EQ(o.Status, "refunded");
  EXPECT_TRUE(o.Remark->starts_with("upstream action failed: 上游返回异常")) << *o.Remark;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ? AND refund_type = 'upstream_failure' AND "
                   "refund_amount = 1500 AND status = 'success' AND resource_status = 'failed'",
                   {o.ID}),
            1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ? AND change_type = 'order_refund' AND delta = 1500",
                   {user_}),
            1);
  EXPECT_EQ(scalar("SELECT COALESCE(SUM(amount_cents), 0) FROM user_spend_events WHERE order_id = ?", {o.ID}), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM point_rewards WHERE order_id = ? AND status = 'cancelled'", {o.ID}), 1);
  const Instance inst = Load(id);
  EXPECT_EQ(inst.ProductID, current_);
  EXPECT_EQ(inst.UnitPrice, 5000);
}

TEST_F(PaidChangeFlowTest, DiskWithARunningTaskStaysPendingUntilTheTaskEnds) {
  const std::int64_t id = Server(10);
  SetBalance(5000);
  NodeCreatesDisk9(JsonReply(200, {{"data", {{"taskid", 55}, {"diskid", 9}}}}));
  const Json body{{"size", 30}, {"store_id", 3}, {"driver", " virtio "}, {"cache", ""}, {"cycle", ""}};
  Reply r = Do("POST", Path(id, "/disks"), Json{{"payload", body}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["status"], "submitted");
  EXPECT_EQ(r.data()["taskid"], 55);
  EXPECT_EQ(r.data()["charged"], 1000);
  EXPECT_EQ(r.data()["next_renew_amount"], 8000);
  EXPECT_EQ(r.data()["new_renew_amount"], 8000);
  EXPECT_EQ(r.data()["diskid"], 9);
  EXPECT_EQ(Balance(), 4000);
  const Order o = Orders().at(0);
  EXPECT_EQ(o.Status, "paid");
  auto disk = db::Handle(pool()).QueryRow(
      "SELECT status, kind, size_gb, target_size_gb, source_size_gb, store_id, driver, cache, cycle, "
      "current_charge_amount, recurring_amount, upstream_task_id, upstream_disk_id FROM instance_disk_addons "
      "WHERE order_id = ?",
      {o.ID});
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->Get<std::string>("status"), "pending");
  EXPECT_EQ(disk->Get<std::string>("kind"), "create_disk");
  EXPECT_EQ(disk->Get<std::int64_t>("size_gb"), 30);
  EXPECT_EQ(disk->Get<std::int64_t>("target_size_gb"), 30);
  EXPECT_FALSE(disk->GetOpt<std::int64_t>("source_size_gb"));
  EXPECT_EQ(disk->Get<std::int64_t>("store_id"), 3);
  EXPECT_EQ(disk->Get<std::string>("driver"), "virtio");
  EXPECT_FALSE(disk->GetOpt<std::string>("cache"));
  EXPECT_EQ(disk->Get<std::string>("cycle"), "month");
  EXPECT_EQ(disk->Get<std::int64_t>("current_charge_amount"), 1000);
  EXPECT_EQ(disk->Get<std::int64_t>("recurring_amount"), 3000);
  EXPECT_EQ(disk->Get<std::int64_t>("upstream_task_id"), 55);
  EXPECT_EQ(disk->Get<std::int64_t>("upstream_disk_id"), 9);
  EXPECT_EQ(Load(id).NextRenewAmount, 5000);

  // Another paid change waits for that task, and so do the quotes of every change: none quotes
  // a charge the change itself would refuse.
  r = Do("POST", Path(id, "/disks"), Json{{"size", 5}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.detail(), Undecided("上游任务执行中"));
  for (const auto& [path, body] : {std::pair<std::string, Json>{"/upgrade/quote", Json{{"product_id", target_}}},
                                   {"/disks/quote", Json{{"size", 5}}},
                                   {"/disks/4/resize/quote", Json{{"size", 40}}},
                                   {"/renew/preview", Json{{"cycles", 1}}}}) {
    const Reply quote = Do("POST", Path(id, path), body);
    EXPECT_EQ(quote.status, 409) << path << quote.body.dump();
    EXPECT_EQ(quote.detail(), Undecided("上游任务执行中")) << path;
  }
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/disks").size(), 1u);
  EXPECT_EQ(Balance(), 4000);

  // The task finished: twice finalised, counted once; the disk then prices the next resize.
  finalizeAdvancedPaidOrder(*service_, o.ID);
  finalizeAdvancedPaidOrder(*service_, o.ID);
  EXPECT_EQ(Load(id).NextRenewAmount, 8000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM instance_disk_addons WHERE order_id = ? AND status = 'active'", {o.ID}), 1);
  db::Handle(pool()).Exec("UPDATE upstream_action_logs SET status = 'success' WHERE order_id = ?", {o.ID});
  r = Do("PUT", Path(id, "/disks/9/resize"), Json{{"size", 40}, {"current_size", 39}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["delta_size"], 10);
  EXPECT_EQ(r.data()["source_size"], 30);
  EXPECT_EQ(r.data()["diskid"], 9);
  EXPECT_EQ(node_.Calls("PUT", "/clouds/12/disks/9/resize").size(), 1u);
  EXPECT_EQ(Load(id).NextRenewAmount, 9000);  // the resize finished at once
}

// The node's task and disk ids are noted on the disk record after the commit: a failure to note
// them leaves the purchase paid, sent and answered as such, never as a failure to retry.
TEST_F(PaidChangeFlowTest, ANoteAfterTheCommitThatFailsLeavesThePurchaseAnswered) {
  const std::int64_t id = Server(10);
  SetBalance(5000);
  node_.Script("POST", "/clouds/12/disks", JsonReply(200, {{"data", {{"taskid", 55}, {"diskid", 9}}}}));
  pool().Exec("CREATE TRIGGER refuse_disk_note BEFORE UPDATE ON instance_disk_addons FOR EACH ROW "
              "BEGIN IF NEW.upstream_task_id <=> OLD.upstream_task_id THEN SET @unchanged = 1; "
              "ELSE SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused for the test'; END IF; END");
  const Reply r = Do("POST", Path(id, "/disks"), Json{{"payload", Json{{"size", 30}, {"store_id", 3}}}});
  pool().Exec("DROP TRIGGER refuse_disk_note");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["taskid"], 55);
  EXPECT_EQ(Balance(), 4000);
  EXPECT_EQ(Orders().size(), 1u);
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/disks").size(), 1u);
}

// A customer pays for the target package and the node gets that package: whatever sizes the
// request carries, the upgrade sends the target's own configuration as provisioning reads it.
TEST_F(PaidChangeFlowTest, UpgradeSendsTheTargetPackagesConfigurationOnly) {
  // Both packages are sold from the node by template (a change keeps the way the server is reached).
  db::Handle(pool()).Exec("UPDATE products SET api_type = 'dcim_cloud_rid' WHERE id = ?", {current_});
  db::Handle(pool()).Exec(
      "UPDATE products SET api_type = 'dcim_cloud_rid', api_identifier = '77', provision_config = ? WHERE id = ?",
      {R"([{"def": "cpu|处理器", "value": 4}, {"def": "memory", "type": "fixed", "value": "8192"},
           {"def": "bw|带宽", "type": "slider", "slider_min": 10, "slider_max": 100},
           {"def": "hostname", "type": "input"}, {"def": "rootpass", "type": "input", "value": "x"}])",
       target_});
  const std::int64_t id = Server(15);
  const Json body{{"product_id", target_}, {"cpu", 64},  {"memory", 65536}, {"bw", 1000},
                  {"rid", 1},              {"size", 500}, {"hostid", 99},    {"system_disk_size", 500}};
  Reply r = Do("POST", Path(id, "/upgrade"), body);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const auto calls = node_.Calls("POST", "/clouds/12/upgrade");
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::pair<std::string, std::string>> form = calls[0].form;
  std::sort(form.begin(), form.end());
  EXPECT_EQ(form, (std::vector<std::pair<std::string, std::string>>{
                      {"bw", "10"}, {"cpu", "4"}, {"memory", "8192"}, {"rid", "77"}}));
  EXPECT_EQ(Load(id).ProductID, target_);
}

// A disk order sends the quoted size and the chosen disk options, and records no disk id of the
// request: the new disk's id is the one the upstream reports.
TEST_F(PaidChangeFlowTest, DiskOrdersSendTheQuotedSizeAndTheChosenOptionsOnly) {
  const std::int64_t id = Server(10);
  NodeCreatesDisk9(JsonReply(200, {{"data", {{"diskid", 9}}}}));
  const Json extra{{"cpu", 64}, {"hostid", 43}, {"disk_id", 4}, {"upstream_disk_id", 4}, {"nested", {{"a", 1}}}};
  Json order{{"size", 30}, {"capacity", 999}, {"store_id", 3}, {"driver", "virtio"}, {"cycle", "month"}};
  order.update(extra);
  Reply r = Do("POST", Path(id, "/disks"), order);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  auto sent = [&](const std::string& method, const std::string& path) {
    std::vector<std::pair<std::string, std::string>> form = node_.Calls(method, path).at(0).form;
    std::sort(form.begin(), form.end());
    return form;
  };
  using Form = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(sent("POST", "/clouds/12/disks"), (Form{{"driver", "virtio"}, {"size", "30"}, {"store_id", "3"}}));
  EXPECT_EQ(scalar("SELECT upstream_disk_id FROM instance_disk_addons WHERE order_id = ?", {Orders().at(0).ID}), 9);

  Json resize{{"size", 40}, {"disk_size", 999}, {"current_size", 39}, {"iops_max", 500}};
  resize.update(extra);
  r = Do("PUT", Path(id, "/disks/9/resize"), resize);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(sent("PUT", "/clouds/12/disks/9/resize"), (Form{{"iops_max", "500"}, {"size", "40"}}));
  EXPECT_EQ(scalar("SELECT upstream_disk_id FROM instance_disk_addons WHERE order_id = ?", {Orders().at(1).ID}), 9);
}

TEST_F(PaidChangeFlowTest, RefusalsBeforeAnyUpstreamCall) {
  const std::int64_t id = Server(15);
  SetBalance(1499);
  Reply r = Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}});
  EXPECT_EQ(r.status, 402);
  EXPECT_EQ(r.detail(), "balance not enough");
  r = Do("POST", Path(id, "/disks"), Json{{"size", 0}});
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(Orders().empty());
  EXPECT_TRUE(node_.Calls().empty());
  EXPECT_EQ(Balance(), 1499);
}

// A server without an expiry has no time left to charge for: every paid change is refused before
// anything is paid or sent (it was once delivered for a free order).
TEST_F(PaidChangeFlowTest, NoExpiryIsRefusedBeforeAnythingIsPaidOrSent) {
  const std::int64_t id = Server(std::nullopt);
  SetBalance(100000);
  struct Case {
    const char* method;
    std::string path;
    Json body;
  };
  for (const Case& c : {Case{"POST", Path(id, "/disks"), Json{{"size", 30}}},
                        Case{"PUT", Path(id, "/disks/4/resize"), Json{{"size", 30}}},
                        Case{"POST", Path(id, "/upgrade"), Json{{"product_id", target_}}}}) {
    const Reply r = Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 409) << c.path << " " << r.body.dump();
    EXPECT_EQ(r.detail(), std::string(kPaidChangeNoExpiry)) << c.path;
  }
  EXPECT_TRUE(Orders().empty());
  EXPECT_EQ(Balance(), 100000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ?", {user_}), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs"), 0);
  EXPECT_TRUE(node_.Calls().empty());
  EXPECT_EQ(Load(id).NextRenewAmount, 5000);
}

// A change that cannot be sent anywhere is refused inside the paying transaction: nothing is
// charged, no order, disk row or upstream step is left.
TEST_F(PaidChangeFlowTest, ChangesTheUpstreamCannotTakeAreRefusedBeforePayment) {
  const std::int64_t id = Server(15, "monthly", 5000, {{"upstream_id", nullptr}});
  SetBalance(10000);
  Reply r = Do("POST", Path(id, "/disks"), Json{{"size", 30}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "instance has no upstream resource");
  EXPECT_EQ(Balance(), 10000);
  EXPECT_TRUE(Orders().empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM instance_disk_addons"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs"), 0);
  // A resize names a disk, which cannot be looked up without the upstream resource: refused before
  // anything is paid.
  r = Do("PUT", Path(id, "/disks/4/resize"), Json{{"size", 30}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "instance has no upstream resource");
  EXPECT_TRUE(Orders().empty());
  EXPECT_EQ(Balance(), 10000);

  // A plugin product whose plugin does not carry upgrades, changing into a package of that plugin.
  db::Handle(pool()).Exec("UPDATE products SET api_type = 'plugin', api_identifier = 'absent' WHERE id IN (?, ?)",
                          {current_, target_});
  r = Do("POST", Path(Server(15), "/upgrade"), Json{{"product_id", target_}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "provision plugin does not support action: upgrade");
  EXPECT_EQ(Balance(), 10000);
  EXPECT_TRUE(Orders().empty());
  EXPECT_TRUE(node_.Calls().empty());
}

TEST_F(PaidChangeFlowTest, MountAndDetachLeaveBillingAloneADeleteEndsThePaidDisk) {
  const std::int64_t id = Server(15);
  ActiveDisk(id, 1000, {{"upstream_disk_id", std::int64_t{4}}});
  struct Case {
    const char* method;
    std::string path;
    std::string upstream;
    const char* action;
  };
  for (const Case& c : {Case{"POST", "/disks/4/mount", "/clouds/12/disks/4/mount", "disk_mount"},
                        Case{"DELETE", "/disks/4/detach", "/clouds/12/disks/4/detach", "disk_detach"}}) {
    Reply r = Do(c.method, Path(id, c.path), std::string(c.method) == "POST" ? Json{{"mode", 1}} : Json());
    ASSERT_EQ(r.status, 200) << c.path << r.body.dump();
    EXPECT_EQ(r.data()["action"]["action_type"], c.action);
    EXPECT_EQ(node_.Calls(c.method, c.upstream).size(), 1u) << c.upstream;
  }
  EXPECT_TRUE(Orders().empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM instance_disk_addons WHERE status = 'active'"), 1);
  EXPECT_EQ(Load(id).NextRenewAmount, 5000);
  // A delete the node carried out ends the paid disk: its amount leaves the renewal price.
  Reply r = Do("DELETE", Path(id, "/disks/4"));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["action"]["action_type"], "disk_delete");
  EXPECT_EQ(node_.Calls("DELETE", "/clouds/12/disks/4").size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM instance_disk_addons WHERE status = 'active'"), 0);
  EXPECT_EQ(Load(id).NextRenewAmount, 4000);
  EXPECT_EQ(Do("DELETE", Path(id, "/disks/0")).status, 400);
}

// 16 requests for one instance at once: one order, one debit, one upstream call.
TEST_F(PaidChangeFlowTest, ConcurrentPaidChangesOfOneInstanceRunOnce) {
  const std::int64_t id = Server(15);
  SetBalance(1500 * 3);
  node_.Script("POST", "/clouds/12/upgrade",
               testsupport::DelayedReply(JsonReply(200, {{"code", 0}}), std::chrono::milliseconds(300)));
  std::vector<std::string> out = RunConcurrently(16, [&](int) {
    Reply r = Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}});
    if (r.status != 200) throw std::runtime_error(std::to_string(r.status) + " " + r.detail());
  });
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 1);
  for (const std::string& o : out) {
    if (o != "ok") {
      EXPECT_TRUE(o == "409 " + std::string(kPaidChangeBusy) || IsUndecided(o) ||
                  o == "400 a different target product is required")
          << o;
    }
  }
  EXPECT_EQ(Orders().size(), 1u);
  EXPECT_EQ(Balance(), 3000);
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/upgrade").size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ?", {user_}), 1);
}

// 16 new disks of 16 instances at once on a balance that pays one.
TEST_F(PaidChangeFlowTest, ConcurrentDisksOnOneBalanceChargeOnce) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(Server(10));
  SetBalance(1000);
  std::vector<std::string> out = RunConcurrently(16, [&](int i) {
    Reply r = Do("POST", Path(ids[static_cast<std::size_t>(i)], "/disks"), Json{{"size", 30}});
    if (r.status != 200) throw std::runtime_error(std::to_string(r.status) + " " + r.detail());
  });
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 1);
  EXPECT_EQ(std::count(out.begin(), out.end(), "402 balance not enough"), 15);
  EXPECT_EQ(Balance(), 0);
  EXPECT_EQ(Orders().size(), 1u);
  EXPECT_EQ(node_.Calls("POST").size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM instance_disk_addons"), 1);
}

// A stop right after the payment committed, before its step was sent: the step waits queued,
// and the upstream_actions task, run by 16 claimants at once, sends it exactly once; the money
// moved once and the change is applied once. An upgrade of a server holding a bought disk add-on
// sends the bought disk from the queue and keeps the add-on in the renewal amount; one of a
// package priced 0 pays the whole target price for the time left, its paid disk aside, and one to
// a package priced 0 then renews at its paid disk alone, not at the package it left.
TEST_F(PaidChangeFlowTest, AStopAfterThePaymentLeavesTheStepForTheTask) {
  struct Case {
    const char* operation;  // as the after-commit hook sees it
    const char* method;
    std::string route;
    Json body;
    std::string upstream;
    std::int64_t charged;
    std::int64_t renewAmountAfter;  // the instance's renewal amount once the step is applied
    bool holdsAddOn = false;        // sold with the disk slider at 100 (90.00 a month on top)
    bool pricedNothing = false;     // a package priced 0 holding a paid disk of 10.00 a month
    bool holdsDisk = false;         // the current package holding a paid disk of 10.00 a month
  };
  const std::int64_t freePackage = Package(0.0);
  const Case cases[] = {
      {"renewal", "POST", "/renew", Json{{"cycles", 1}}, "/clouds/12/renew", 5000, 5000},
      {"package_upgrade", "POST", "/upgrade", Json{{"product_id", target_}}, "/clouds/12/upgrade", 1500, 8000},
      {"disk_addon", "POST", "/disks", Json{{"size", 30}}, "/clouds/12/disks", 1500, 8000},
      {"package_upgrade", "POST", "/upgrade", Json{{"product_id", target_}}, "/clouds/12/upgrade", 1500, 17000, true},
      {"package_upgrade", "POST", "/upgrade", Json{{"product_id", target_}}, "/clouds/12/upgrade", 4000, 9000, false,
       true},
      {"package_upgrade", "POST", "/upgrade", Json{{"product_id", freePackage}}, "/clouds/12/upgrade", 0, 1000, false,
       false, true},
  };
  struct Unhook {
    ~Unhook() { outbox_testing::setAfterCommitHook({}); }
  } unhook;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + (c.holdsAddOn ? ", holding a disk add-on" : "") +
                 (c.pricedNothing ? ", a package priced 0 with a paid disk" : "") +
                 (c.holdsDisk ? ", to a package priced 0 keeping a paid disk" : ""));
    if (c.holdsAddOn) {
      OfferDiskSlider(current_);
      OfferDiskSlider(target_);
    }
    const std::int64_t id = c.holdsAddOn      ? SoldServer(current_, Json{{"disk", 100}}, 14000)
                            : c.pricedNothing ? Server(15, "monthly", 0, {{"next_renew_amount", std::int64_t{1000}}})
                                              : Server(15);
    if (c.pricedNothing || c.holdsDisk) ActiveDisk(id, 1000);
    const std::size_t sentBefore = node_.Calls("POST", c.upstream).size();
    SetBalance(10000);
    const std::size_t ordersBefore = Orders().size();
    outbox_testing::setAfterCommitHook([&](std::string_view op) {
      if (op == c.operation) throw std::runtime_error("stopped after the commit");
    });
    const Reply r = Do(c.method, Path(id, c.route), c.body);
    outbox_testing::setAfterCommitHook({});
    EXPECT_EQ(r.status, 500) << r.body.dump();
    EXPECT_EQ(node_.Calls("POST", c.upstream).size(), sentBefore);
    ASSERT_EQ(Orders().size(), ordersBefore + 1);
    const Order o = Orders().back();
    EXPECT_EQ(o.Status, "paid");
    EXPECT_EQ(Balance(), 10000 - c.charged);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE order_id = ? AND status = 'queued'", {o.ID}), 1);

    std::vector<std::string> out =
        RunConcurrently(16, [&](int) { SyncPendingUpstreamActions(*service_, 100); });
    EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 16);
    EXPECT_EQ(node_.Calls("POST", c.upstream).size(), sentBefore + 1);
    if (c.holdsAddOn) EXPECT_EQ(node_.Calls("POST", c.upstream).back().Value("disk"), "100");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE order_id = ? AND status = 'no_task'", {o.ID}), 1);
    EXPECT_EQ(db::FindByID<Order>(db::Handle(pool()), o.ID)->Status, "paid");
    EXPECT_EQ(Balance(), 10000 - c.charged);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs WHERE ref_no = ?", {o.OutOrderNo}), c.charged > 0 ? 1 : 0);
    EXPECT_EQ(Load(id).NextRenewAmount, c.renewAmountAfter);
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
  }
}

// A step refused once it is sent: the order is refunded in full once, whoever sends it.
TEST_F(PaidChangeFlowTest, AQueuedStepRefusedByTheNodeIsRefundedOnce) {
  const std::int64_t id = Server(15);
  SetBalance(10000);
  struct Unhook {
    ~Unhook() { outbox_testing::setAfterCommitHook({}); }
  } unhook;
  outbox_testing::setAfterCommitHook([](std::string_view) { throw std::runtime_error("stopped after the commit"); });
  EXPECT_EQ(Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}}).status, 500);
  outbox_testing::setAfterCommitHook({});
  node_.Script("POST", "/clouds/12/upgrade", JsonReply(400, {{"msg", "boom"}}));
  std::vector<std::string> out = RunConcurrently(16, [&](int) { SyncPendingUpstreamActions(*service_, 100); });
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 16);
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/upgrade").size(), 1u);
  EXPECT_EQ(Orders().at(0).Status, "refunded");
  EXPECT_EQ(Balance(), 10000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs WHERE change_type = 'order_refund'"), 1);
  EXPECT_EQ(Load(id).ProductID, current_);
}

}  // namespace
}  // namespace orv::commerce::testing
