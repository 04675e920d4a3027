// Renewal from the balance through the routes against a DCIM node fake: the charge and its side
// records, the upstream step and its compensation, the refusals, the auto-renew switch, and
// concurrent renewals of one instance.
#include <algorithm>
#include <future>

#include "domain/commerce/core/package_tables.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/instances/instance_lifecycle.h"
#include "domain/commerce/instances/paid_changes.h"
#include "domain/commerce/instances/renewal.h"
#include "domain/commerce/upstream/action_sync.h"
#include "domain/commerce/upstream/outbox.h"
#include "paid_changes_fixture.h"

namespace orv::commerce::testing {
namespace {

using testsupport::RunConcurrently;

class RenewalTest : public PaidChangesTest {
 protected:
  std::int64_t EventRows(std::int64_t instance) {
    return scalar("SELECT COUNT(*) FROM auto_renewal_events WHERE instance_id = ?", {instance});
  }
};

db::Time seconds(db::Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

TEST_F(RenewalTest, PaidRenewalMovesExpiryAndRecordsTheOrder) {
  struct Case {
    const char* name;
    int days;  // expiry relative to now
    const char* status;
    const char* suspend;  // "" none
    const char* statusAfter;
  };
  const Case cases[] = {
      {"expired ten days ago, suspended as due: back to active, counted from now", -10, "suspended", "due", "active"},
      {"suspended by its owner: stays suspended, expiry still moves", 5, "suspended", "user", "suspended"},
      {"active with time left: counted from the old expiry", 5, "active", "", "active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Fields extra{{"status", c.status}, {"next_renew_amount", std::int64_t{0}}};
    if (*c.suspend) extra.emplace_back("suspend_type", c.suspend);
    const std::int64_t id = Server(c.days, "monthly", 3000, extra);
    // The node took the expiry suspension: the server did not run since its expiry.
    if (std::string(c.suspend) == "due") {
      InsertRow(pool(), "upstream_action_logs", {{"instance_id", id}, {"action_type", "instance_suspend"},
                                                 {"source", "lifecycle"}, {"status", "success"}});
    }
    const db::Time before = Load(id).ExpiresAt.value();
    SetBalance(3000);
    const std::size_t callsBefore = node_.Calls("POST", "/clouds/12/renew").size();

    const db::Time start = db::Now();
    Reply r = Do("POST", Path(id, "/renew"), Json{{"cycles", 1}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.data()["amount"], 3000);
    EXPECT_EQ(r.data()["balance"], 0);
    EXPECT_EQ(Balance(), 0);

    const Instance inst = Load(id);
    const db::Time base = std::max(before, start);
    EXPECT_GE(*inst.ExpiresAt, seconds(base + std::chrono::days(30)));
    EXPECT_LE(*inst.ExpiresAt, base + std::chrono::days(30) + std::chrono::minutes(1));
    EXPECT_EQ(inst.NextRenewAmount, 3000);
    EXPECT_EQ(inst.Status, c.statusAfter);
    EXPECT_EQ(inst.SuspendType.value_or(""), std::string(c.statusAfter) == "active" ? "" : c.suspend);

    const Order o = Orders().back();
    EXPECT_TRUE(o.OutOrderNo.starts_with("REN")) << o.OutOrderNo;
    EXPECT_EQ(o.OutOrderNo.size(), 23u);
    EXPECT_EQ(o.Status, "paid");
    EXPECT_EQ(o.Remark, "实例 #" + std::to_string(id) + " 续费 1 个周期");
    const Json item = Json::parse(o.ItemsSnapshot.bytes()).at(0);
    EXPECT_EQ(item.size(), 13u);
    EXPECT_EQ(item["type"], "renewal");
    EXPECT_EQ(item["source"], "manual");
    EXPECT_EQ(item["old_status"], c.status);
    EXPECT_EQ(item["old_next_renew_amount"], 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs WHERE ref_no = ? AND change_type = 'order_pay' AND delta = -3000 "
                     "AND balance_after = 0",
                     {o.OutOrderNo}),
              1);
    EXPECT_EQ(scalar("SELECT amount_cents FROM user_spend_events WHERE event_key = ?", {o.OutOrderNo + ":server_renewal"}),
              3000);
    const auto calls = node_.Calls("POST", "/clouds/12/renew");
    ASSERT_EQ(calls.size(), callsBefore + 1);
    EXPECT_EQ(calls.back().Value("cycles"), "1");
    EXPECT_EQ(calls.back().Value("amount"), "3000");
    EXPECT_FALSE(calls.back().Value("new_expires_at").empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE order_id = ? AND action_type = 'instance_renew'",
                     {o.ID}),
              1);
    // The node shows the due-suspended server running: its unsuspend is read once more after the
    // settle time, then closed unsent.
    const bool due = std::string(c.suspend) == "due";
    db::Handle(pool()).Exec("UPDATE upstream_action_logs SET last_checked_at = NOW(3) - INTERVAL 1 HOUR "
                            "WHERE order_id = ? AND action_type = 'instance_unsuspend' AND status = 'queued'",
                            {o.ID});
    SyncPendingUpstreamActions(*service_, 100);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE order_id = ? AND action_type = "
                     "'instance_unsuspend' AND status = 'superseded'",
                     {o.ID}),
              due ? 1 : 0);
    EXPECT_TRUE(node_.Calls("POST", "/clouds/12/unsuspend").empty());
  }
}

// An hourly price renews by the hour: each cycle paid adds one hour to the expiry, also to one
// that passed while the server kept running (still active, not suspended yet): those minutes ran.
TEST_F(RenewalTest, AnHourlyServerRenewsByTheHour) {
  using namespace std::chrono_literals;
  testsupport::SeedSettingRaw(pool(), "lifecycle.expire_suspend_after_days", "0");
  struct Case {
    const char* name;
    std::chrono::minutes left;
    std::int64_t cycles;
  };
  for (const Case& c : {Case{"half an hour left", 30min, 1}, Case{"nine minutes past, not suspended yet", -9min, 1},
                        Case{"two hours at once", 10min, 2}}) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = Server(std::nullopt, "hourly", 10, {{"expires_at", db::Now() + c.left}});
    const db::Time before = Load(id).ExpiresAt.value();
    SetBalance(10 * c.cycles);
    const Reply r = Do("POST", Path(id, "/renew"), Json{{"cycles", c.cycles}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.data()["amount"], 10 * c.cycles);
    EXPECT_EQ(Balance(), 0);
    EXPECT_EQ(Load(id).ExpiresAt.value(), before + c.cycles * 1h);
  }
}

// Grace 0 and a node that refuses the suspension: a server 6 days past its expiry is still active
// and ran those days, so one monthly cycle gets the old expiry + 30 days (the quote says the same).
// One the node holds suspended for being due (it took the suspension) did not run: from now. A running server whose old expiry + the cycles
// bought is still behind now is refused 409, naming the least cycles that reach past now, with
// nothing charged; those cycles go through.
TEST_F(RenewalTest, ARenewalPaysForTheDaysTheServerRan) {
  using namespace std::chrono_literals;
  testsupport::SeedSettingRaw(pool(), "lifecycle.expire_suspend_after_days", "0");
  node_.Script("POST", "/clouds/12/suspend", JsonReply(400, {{"msg", "suspend rejected"}}));
  const std::int64_t ran = Server(std::nullopt, "monthly", 3000, {{"expires_at", db::Now() - 6 * 24h}});
  ProcessInstanceLifecycle(*service_, 100);
  ASSERT_EQ(Load(ran).Status, "active");
  const std::int64_t due = Server(std::nullopt, "monthly", 3000,
                                  {{"expires_at", db::Now() - 6 * 24h}, {"status", "suspended"}, {"suspend_type", "due"}});
  InsertRow(pool(), "upstream_action_logs", {{"instance_id", due}, {"action_type", "instance_suspend"},
                                             {"source", "lifecycle"}, {"status", "no_task"}});
  for (const auto& [id, fromOldExpiry] : {std::pair{ran, true}, std::pair{due, false}}) {
    SCOPED_TRACE(fromOldExpiry ? "still active" : "suspended as due");
    const db::Time old = Load(id).ExpiresAt.value();
    SetBalance(3000);
    const Reply quote = Do("POST", Path(id, "/renew/preview"), Json{{"cycles", 1}});
    ASSERT_EQ(quote.status, 200) << quote.body.dump();
    const db::Time start = db::Now();
    ASSERT_EQ(Do("POST", Path(id, "/renew"), Json{{"cycles", 1}}).status, 200);
    EXPECT_EQ(Balance(), 0);
    const db::Time after = Load(id).ExpiresAt.value();
    if (fromOldExpiry) {
      EXPECT_EQ(after, old + std::chrono::days(30));
      EXPECT_EQ(parseRFC3339(quote.data()["new_expires_at"].get<std::string>()), after);
    } else {
      EXPECT_GE(after, seconds(start + std::chrono::days(30)));
      EXPECT_LE(after, start + std::chrono::days(30) + 1min);
    }
  }

  const std::int64_t behind = Server(std::nullopt, "hourly", 10, {{"expires_at", db::Now() - 150min}});
  const db::Time old = Load(behind).ExpiresAt.value();
  SetBalance(1000);
  for (const char* path : {"/renew/preview", "/renew"}) {
    const Reply r = Do("POST", Path(behind, path), Json{{"cycles", 2}});
    EXPECT_EQ(r.status, 409) << path << r.body.dump();
    EXPECT_EQ(r.detail(), "实例到期后仍在运行，续费从原到期时间起算，至少需续费 3 个周期") << path;
  }
  EXPECT_EQ(Balance(), 1000);
  EXPECT_EQ(Orders().size(), 2u);
  EXPECT_EQ(Load(behind).ExpiresAt, old);
  ASSERT_EQ(Do("POST", Path(behind, "/renew"), Json{{"cycles", 3}}).status, 200);
  EXPECT_EQ(Balance(), 970);
  EXPECT_EQ(Load(behind).ExpiresAt, old + 3h);
}

// A server still running past its expiry (here within a grace of 3 days) ran that time: its owner
// cannot stop it first and have the renewal count from now. The owner's suspension of an expired
// server is refused 409 with nothing sent, and the renewal counts from the old expiry.
TEST_F(RenewalTest, AnOwnersSuspensionAfterTheExpiryLeavesTheTimeItRanPaid) {
  using namespace std::chrono_literals;
  testsupport::SeedSettingRaw(pool(), "lifecycle.expire_suspend_after_days", "3");
  const std::int64_t id = Server(std::nullopt, "monthly", 3000, {{"expires_at", db::Now() - 2 * 24h}});
  ProcessInstanceLifecycle(*service_, 100);
  ASSERT_EQ(Load(id).Status, "active");
  const db::Time old = Load(id).ExpiresAt.value();

  const Reply suspended = Do("POST", Path(id, "/suspend"));
  EXPECT_EQ(suspended.status, 409) << suspended.body.dump();
  EXPECT_EQ(suspended.detail(), "实例已到期，请先续费");
  EXPECT_TRUE(node_.Calls("POST", "/clouds/12/suspend").empty());
  EXPECT_EQ(Load(id).Status, "active");

  SetBalance(3000);
  ASSERT_EQ(Do("POST", Path(id, "/renew"), Json{{"cycles", 1}}).status, 200);
  EXPECT_EQ(Balance(), 0);
  EXPECT_EQ(Load(id).ExpiresAt.value(), old + std::chrono::days(30));
}

// A one-time price (3,650 days a cycle) renewed 22, 23 and 36 cycles from an expiry ten years
// ahead: what would pass April 2262 is refused, naming the most cycles that fit, with nothing
// charged (once the clock wrapped and stored 1682, and the server was ended); what fits moves the
// expiry forward.
TEST_F(RenewalTest, ARenewalTheServerCannotHoldIsRefusedBeforePaying) {
  const std::int64_t id = Server(3650, "one_time", 100);
  const db::Time old = Load(id).ExpiresAt.value();
  const std::int64_t fit = stepsThatFit(old, std::chrono::days(3650));
  ASSERT_GE(fit, 1);
  ASSERT_LT(fit, 36);
  SetBalance(100000);
  for (const std::int64_t cycles : {fit + 1, std::int64_t{36}}) {
    for (const char* path : {"/renew/preview", "/renew"}) {
      const Reply r = Do("POST", Path(id, path), Json{{"cycles", cycles}});
      EXPECT_EQ(r.status, 400) << cycles << path << r.body.dump();
      EXPECT_EQ(r.detail(), "续费后的到期时间超出可保存的范围（至 2262-04-10），最多可续费 " + std::to_string(fit) +
                                " 个周期");
    }
  }
  EXPECT_EQ(Balance(), 100000);
  EXPECT_TRUE(Orders().empty());
  EXPECT_TRUE(node_.Calls("POST", "/clouds/12/renew").empty());
  ASSERT_EQ(Do("POST", Path(id, "/renew"), Json{{"cycles", fit}}).status, 200);
  EXPECT_GT(*Load(id).ExpiresAt, old);
  EXPECT_EQ(Balance(), 100000 - 100 * fit);
}

// An hourly server with a paid disk, renewed hour by hour through the route: the disk is paid for
// the hours bought at its price per 30 days, rounded once, not a cent each hour (1 GB at 50 a GB
// once cost 720 per 30 days, and 14 GB the same).
TEST_F(RenewalTest, AnHourlyDiskIsPaidForTheHoursRoundedOnce) {
  testsupport::SeedSettingRaw(pool(), "disk.price_per_gb_cents", "50");
  for (const std::int64_t gb : {1, 15}) {
    SCOPED_TRACE(std::to_string(gb) + " GB");
    const std::int64_t id = Server(std::nullopt, "hourly", 10, {{"expires_at", db::Now() + std::chrono::minutes(50)}});
    ASSERT_EQ(Do("POST", Path(id, "/disks"), Json{{"size", gb}}).status, 200);
    const std::int64_t perHour = *resourcePriceForCycle(50 * gb, "hourly");
    ASSERT_EQ(Load(id).NextRenewAmount, 10 + perHour);
    SetBalance(100000);
    constexpr int kHours = 72;
    for (int hour = 0; hour < kHours; ++hour) {
      ASSERT_EQ(Do("POST", Path(id, "/renew"), Json{{"cycles", 1}}).status, 200) << hour;
    }
    const std::int64_t disk = 100000 - Balance() - 10 * kHours;
    EXPECT_LE(std::abs(disk * 720 - 50 * gb * kHours), 720) << disk;  // within a cent of 50 x size x 72/720
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
  }
}

TEST_F(RenewalTest, RenewalRewardsAndFreezesSettlements) {
  const std::int64_t level = InsertRow(pool(), "member_levels", {{"name", "L1"}, {"level", std::int64_t{1}},
                                                                 {"points_cashback_rate", std::int64_t{1000}}});
  InsertRow(pool(), "user_memberships", {{"user_id", user_}, {"member_level_id", level}});
  const std::int64_t id = Server(3);
  ASSERT_EQ(Do("POST", Path(id, "/renew"), Json{{"cycles", 2}}).status, 200);
  const Order o = Orders().back();
  EXPECT_EQ(o.TotalAmount, 10000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM point_rewards WHERE order_id = ? AND status = 'claimable' AND "
                   "source_type = 'server_renewal'",
                   {o.ID}),
            1);
}

TEST_F(RenewalTest, UpstreamRefusalRefundsAndRestores) {
  const std::int64_t id = Server(-2, "monthly", 3000,
                                 {{"status", "suspended"}, {"suspend_type", "due"}, {"next_renew_amount", std::int64_t{0}}});
  const Instance before = Load(id);
  SetBalance(5000);
  node_.Script("POST", "/clouds/12/renew", JsonReply(400, {{"msg", "boom"}}));
  Reply r = Do("POST", Path(id, "/renew"), Json{{"cycles", 1}});
  EXPECT_EQ(r.status, 400) << r.body.dump();
  EXPECT_EQ(r.detail(), "上游拒绝了该操作：boom");

  EXPECT_EQ(Balance(), 5000);
  EXPECT_EQ(Orders().back().Status, "refunded");
  const Instance after = Load(id);
  EXPECT_EQ(after.ExpiresAt, before.ExpiresAt);
  EXPECT_EQ(after.NextRenewAmount, 0);
  EXPECT_EQ(after.Status, "suspended");
  EXPECT_EQ(after.SuspendType.value_or(""), "due");
}

TEST_F(RenewalTest, NoUpstreamResourceIsChargedThenRefunded) {
  const std::int64_t id = Server(5, "monthly", 3000, {{"upstream_id", nullptr}});
  SetBalance(3000);
  Reply r = Do("POST", Path(id, "/renew"), Json::object());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "实例尚未绑定上游资源，无法提交真实续费动作");
  EXPECT_EQ(Balance(), 3000);
  ASSERT_EQ(Orders().size(), 1u);
  EXPECT_EQ(Orders().front().Status, "refunded");
}

// A ZJMF panel renews one cycle per request: a twelve-cycle renewal is refused before any charge
// (no order, no balance change, no panel call), and so is its quote; one cycle is one renew request.
TEST_F(RenewalTest, ZJMFRenewsOneCyclePerRequestOrRefusesBeforePaying) {
  testsupport::FakeZJMFPanel panel;
  panel.SetHost(12, {{"domainstatus", "Active"}});
  const std::int64_t id = Server(5, "monthly", 3000, {{"cloud_server_id", Node("zjmf_finance", panel.port())}});
  SetBalance(36000);
  Reply r = Do("POST", Path(id, "/renew"), Json{{"cycles", 12}});
  EXPECT_EQ(r.status, 400) << r.body.dump();
  EXPECT_EQ(r.detail(), "魔方财务实例每次只能续费 1 个周期，请分次续费");
  const Reply quote = Do("POST", Path(id, "/renew/preview"), Json{{"cycles", 12}});
  EXPECT_EQ(quote.status, 400) << quote.body.dump();
  EXPECT_EQ(quote.detail(), r.detail());
  EXPECT_EQ(Balance(), 36000);
  EXPECT_TRUE(Orders().empty());
  EXPECT_EQ(panel.Count("/v1/hosts/12/renew"), 0);

  r = Do("POST", Path(id, "/renew"), Json{{"cycles", 1}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(Balance(), 33000);
  EXPECT_EQ(panel.Calls("POST", "/v1/hosts/12/renew").size(), 1u);
}

TEST_F(RenewalTest, Refusals) {
  const std::int64_t id = Server(5, "monthly", 3000);
  const std::int64_t gone = Server(5, "monthly", 3000, {{"status", "terminated"}});
  SetBalance(1250);
  struct Case {
    const char* method;
    std::string path;
    Json body;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"POST", Path(id, "/renew"), Json{{"cycles", 1}}, 402, "余额不足，需 30.00 元，当前 12.50 元"},
      {"POST", Path(id, "/renew"), nullptr, 400, "请求参数不正确"},
      {"POST", Path(id, "/renew"), Json{{"cycles", 37}}, 400, "续费周期数不合法"},
      {"POST", Path(gone, "/renew"), Json{{"cycles", 1}}, 404, "实例不存在"},
      {"PATCH", Path(gone, "/auto-renew"), Json{{"auto_renew", true}}, 404, "实例不存在"},
      {"PATCH", Path(id, "/auto-renew"), nullptr, 400, "请求参数不正确"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.dump());
    Reply r = Do(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    EXPECT_EQ(r.detail(), c.detail);
  }
  EXPECT_EQ(Balance(), 1250);
  EXPECT_TRUE(Orders().empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs"), 0);
}

TEST_F(RenewalTest, PreviewAndSwitch) {
  const std::int64_t id = Server(5, "monthly", 3000);
  SetBalance(4000);
  Reply p = Do("POST", Path(id, "/renew/preview"));
  ASSERT_EQ(p.status, 200) << p.body.dump();
  EXPECT_EQ(p.data()["cycles"], 1);
  EXPECT_EQ(p.data()["total_amount"], 3000);
  EXPECT_EQ(p.data()["enough_balance"], true);
  EXPECT_EQ(Do("POST", Path(id, "/renew/preview"), Json{{"cycles", 2}}).data()["enough_balance"], false);

  Reply on = Do("PATCH", Path(id, "/auto-renew"), Json{{"auto_renew", true}});
  ASSERT_EQ(on.status, 200) << on.body.dump();
  EXPECT_EQ(on.data(), (Json{{"id", id}, {"auto_renew", 1}}));
  EXPECT_EQ(Load(id).AutoRenew, 1);
  EXPECT_EQ(Do("PATCH", Path(id, "/auto-renew"), Json::object()).data()["auto_renew"], 0);
  EXPECT_EQ(Load(id).AutoRenew, 0);
}

TEST_F(RenewalTest, AutomaticRenewalRunsOncePerExpiry) {
  const std::int64_t id = Server(1, "monthly", 3000);
  const db::Time expiry = *Load(id).ExpiresAt;
  SetBalance(100000);
  const RenewInstanceResponse r = renewInstance(*service_, user_, id, 1, "auto_renew", expiry);
  EXPECT_TRUE(r.OrderNo.starts_with("ARN")) << r.OrderNo;
  const auto ev = db::FindOne<AutoRenewalEvent>(db::Handle(pool()), "WHERE instance_id = ?", {id});
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->EventKey, autoRenewalEventKey(id, expiry, 1));
  EXPECT_EQ(ev->Status, "success");
  EXPECT_EQ(ev->OrderID, r.OrderID);
  EXPECT_EQ(ev->Message, "自动续费成功");

  // The same expiry again, and a caller that read the row before this renewal: nothing charged.
  EXPECT_THROW(renewInstance(*service_, user_, id, 1, "auto_renew", expiry), AutoRenewalAlreadyProcessed);
  EXPECT_THROW(renewInstance(*service_, user_, id, 1, "auto_renew", std::nullopt), HTTPError);
  EXPECT_EQ(Orders().size(), 1u);
  EXPECT_EQ(Balance(), 97000);
}

// A renewal waits for the one before it: while R1's task is open upstream R2 is refused before
// any charge, and goes through once that task has finished.
TEST_F(RenewalTest, ASecondRenewalWaitsForTheFirstsTask) {
  const std::int64_t id = Server(5, "monthly", 3000);
  SetBalance(10000);
  node_.Script("POST", "/clouds/12/renew", JsonReply(200, {{"data", {{"taskid", 501}}}}));
  node_.SetTask(501, {Json{{"status", "running"}}});
  ASSERT_EQ(Do("POST", Path(id, "/renew"), Json{{"cycles", 1}}).status, 200);
  const db::Time firstSpan = *Load(id).ExpiresAt;

  Reply r = Do("POST", Path(id, "/renew"), Json{{"cycles", 1}});
  EXPECT_EQ(r.status, 409) << r.body.dump();
  EXPECT_EQ(r.detail(), Undecided("上游任务执行中"));
  EXPECT_EQ(Do("POST", Path(id, "/renew/preview"), Json{{"cycles", 1}}).status, 409);  // the quote alike
  EXPECT_EQ(Balance(), 7000);
  EXPECT_EQ(Orders().size(), 1u);
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/renew").size(), 1u);
  EXPECT_EQ(*Load(id).ExpiresAt, firstSpan);

  node_.SetTask(501, {Json{{"status", 2}}});
  SyncPendingUpstreamActions(*service_, 100);
  ASSERT_EQ(Do("POST", Path(id, "/renew"), Json{{"cycles", 1}}).status, 200);
  EXPECT_GT(*Load(id).ExpiresAt, firstSpan);
  EXPECT_EQ(Balance(), 4000);
}

// R1's step is written with its payment: while R1 is still on its way upstream R2 is refused
// before any charge, so a failure of R1 never meets a later renewal built on it (the compensation
// itself keeps such a later span: AdvancedOrdersTest.CompensatingARenewalTakesBackOnlyItsOwnSpan).
// R1 refused by its task: refunded once, its span taken back; then R2 goes through.
TEST_F(RenewalTest, ARenewalOnItsWayUpstreamHoldsBackTheNext) {
  const std::int64_t id = Server(5, "monthly", 3000);
  const db::Time before = *Load(id).ExpiresAt;
  SetBalance(10000);
  std::promise<void> reached, open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<bool> taken{false};
  node_.Script("POST", "/clouds/12/renew", [&](const testsupport::UpstreamCall&) {
    if (!taken.exchange(true)) {
      reached.set_value();
      opened.wait();
      return JsonReply(200, {{"data", {{"taskid", 501}}}});
    }
    return JsonReply(200, {{"code", 0}});
  });
  struct Opener {
    std::promise<void>& p;
    ~Opener() {
      try {
        p.set_value();
      } catch (...) {
      }
    }
  } opener{open};
  auto first = std::async(std::launch::async, [&] { return Do("POST", Path(id, "/renew"), Json{{"cycles", 1}}); });
  ASSERT_EQ(reached.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const Order firstOrder = Orders().at(0);

  const Reply second = Do("POST", Path(id, "/renew"), Json{{"cycles", 1}});
  EXPECT_EQ(second.status, 409) << second.body.dump();
  EXPECT_EQ(second.detail(), Undecided("待读取上游实例核实结果"));
  EXPECT_EQ(Balance(), 7000);
  open.set_value();
  ASSERT_EQ(first.get().status, 200);

  node_.SetTask(501, {Json{{"status", "failed"}, {"msg", "renew rejected"}}});
  SyncPendingUpstreamActions(*service_, 100);
  SyncPendingUpstreamActions(*service_, 100);
  EXPECT_EQ(db::FindByID<Order>(db::Handle(pool()), firstOrder.ID)->Status, "refunded");
  EXPECT_EQ(Balance(), 10000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ?", {firstOrder.ID}), 1);
  EXPECT_EQ(seconds(*Load(id).ExpiresAt), seconds(before));

  ASSERT_EQ(Do("POST", Path(id, "/renew"), Json{{"cycles", 1}}).status, 200);
  EXPECT_GT(*Load(id).ExpiresAt, before);
  EXPECT_EQ(Balance(), 7000);
}

// A renewal whose answer was lost and which no reading settles (the node shows no due date) is sent
// again twice, since extending a node's own due date cannot buy twice; lost each time, it waits for
// the administrator. Until then every paid step of the instance (renewals by hand and automatic, an upgrade, a disk; sixteen
// at once) is refused 409 before any money moves. The administrator's "not delivered" then gives
// the money back and the original expiry with it; a renewal after that goes through.
TEST_F(RenewalTest, APaidStepWaitingForTheAdministratorHoldsBackEveryNewOne) {
  const std::int64_t id = Server(5, "monthly", 3000);
  const db::Time original = *Load(id).ExpiresAt;
  SetBalance(10000);
  node_.Script("POST", "/clouds/12/renew", JsonReply(502, {{"msg", "bad gateway"}}));
  ASSERT_EQ(Do("POST", Path(id, "/renew"), Json{{"cycles", 1}}).status, 200);
  const std::int64_t step =
      scalar("SELECT id FROM upstream_action_logs WHERE instance_id = ? AND action_type = 'instance_renew'", {id});
  for (int run = 0; run < 5; ++run) SyncPendingUpstreamActions(*service_, 100);
  ASSERT_EQ(scalar("SELECT status = 'failed' FROM upstream_action_logs WHERE id = ?", {step}), 1);
  ASSERT_EQ(Balance(), 7000);
  const db::Time renewed = *Load(id).ExpiresAt;

  std::vector<std::string> out = RunConcurrently(16, [&](int i) {
    if (i % 4 == 1) {
      renewInstance(*service_, user_, id, 1, "auto_renew", renewed);
      return;
    }
    Reply r = i % 4 == 0   ? Do("POST", Path(id, "/renew"), Json{{"cycles", 1}})
              : i % 4 == 2 ? Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}})
                           : Do("POST", Path(id, "/disks"), Json{{"size", 20}});
    throw std::runtime_error(std::to_string(r.status) + " " + r.detail());
  });
  // Refused for the step that waits; a change racing another new one may meet that one's lock first.
  for (const std::string& o : out) {
    EXPECT_TRUE(IsUndecided(o) || o == "409 " + std::string(kPaidChangeBusy))
        << o;
  }
  EXPECT_EQ(Balance(), 7000);
  EXPECT_EQ(Orders().size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ?", {user_}), 1);
  EXPECT_EQ(EventRows(id), 0);
  EXPECT_EQ(seconds(*Load(id).ExpiresAt), seconds(renewed));
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/renew").size(), 3u);

  AdminUpstreamActionUpdate(*service_, step, "manual_handled", "", "not_delivered");
  EXPECT_EQ(Balance(), 10000);
  EXPECT_EQ(seconds(*Load(id).ExpiresAt), seconds(original));
  EXPECT_EQ(Load(id).Status, "active");

  node_.Script("POST", "/clouds/12/renew", JsonReply(200, {{"code", 0}}));
  ASSERT_EQ(Do("POST", Path(id, "/renew"), Json{{"cycles", 1}}).status, 200);
  EXPECT_EQ(Balance(), 7000);
}

// Sixteen first paid steps of one instance at once, renewals and upgrades, each answered 500 by
// the node: one is paid and waits for its outcome; every other is refused 409 before any money
// moves, whichever kind reached the owner's lock first.
TEST_F(RenewalTest, SixteenFirstPaidStepsOfOneInstanceTakeMoneyOnce) {
  const std::int64_t id = Server(15, "monthly", 3000);
  SetBalance(100000);
  node_.Script("POST", "/clouds/12/renew", JsonReply(500, {{"msg", "boom"}}));
  node_.Script("POST", "/clouds/12/upgrade", JsonReply(500, {{"msg", "boom"}}));
  std::vector<std::string> out = RunConcurrently(16, [&](int i) {
    Reply r = i % 2 == 0 ? Do("POST", Path(id, "/renew"), Json{{"cycles", 1}})
                         : Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}});
    if (r.status != 200) throw std::runtime_error(std::to_string(r.status) + " " + r.detail());
  });
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 1);
  for (const std::string& o : out) {
    if (o == "ok") continue;
    EXPECT_TRUE(IsUndecided(o) || o == "409 " + std::string(kPaidChangeBusy)) << o;
  }
  EXPECT_EQ(Orders().size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ?", {user_}), 1);
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/renew").size() + node_.Calls("POST", "/clouds/12/upgrade").size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ?", {id}), 1);
}

TEST(AutoRenewalEventKey, FormatsTheExpiryInUTC) {
  const db::Time t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours(5) +
                     std::chrono::minutes(6) + std::chrono::seconds(7) + std::chrono::milliseconds(800);
  EXPECT_EQ(autoRenewalEventKey(12, t, 1), "auto_renew:12:20260304050607:1");
}

// 16 renewals of one instance against a balance that pays one: a server with time left, and an
// hourly one still running 9 minutes past its expiry, whose one paid renewal moves that expiry by
// exactly one cycle. Nothing is written twice.
TEST_F(RenewalTest, ConcurrentRenewalsOfOneInstanceChargeOnce) {
  using namespace std::chrono_literals;
  struct Case {
    const char* cycle;
    std::int64_t unit;
    std::chrono::minutes left;
    std::chrono::seconds added;
    std::string shortOf;
  };
  for (const Case& c : {Case{"monthly", 3000, 5 * 24h, 30 * 24h, "402 余额不足，需 30.00 元，当前 0.00 元"},
                        Case{"hourly", 10, -9min, 1h, "402 余额不足，需 0.10 元，当前 0.00 元"}}) {
    SCOPED_TRACE(c.cycle);
    const std::int64_t id = Server(std::nullopt, c.cycle, c.unit, {{"expires_at", db::Now() + c.left}});
    const db::Time old = Load(id).ExpiresAt.value();
    const std::size_t ordersBefore = Orders().size();
    const std::size_t callsBefore = node_.Calls("POST", "/clouds/12/renew").size();
    db::Handle(pool()).Exec("DELETE FROM balance_logs WHERE user_id = ?", {user_});
    SetBalance(c.unit);
    std::vector<std::string> out = RunConcurrently(16, [&](int) {
      Reply r = Do("POST", Path(id, "/renew"), Json{{"cycles", 1}});
      if (r.status != 200) throw std::runtime_error(std::to_string(r.status) + " " + r.detail());
    });
    EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 1);
    // The others meet the empty balance, or the winner's step still on its way upstream.
    for (const std::string& o : out) {
      if (o != "ok") {
        EXPECT_TRUE(o == c.shortOf || IsUndecided(o)) << o;
      }
    }
    EXPECT_EQ(Balance(), 0);
    EXPECT_EQ(Orders().size(), ordersBefore + 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ?", {user_}), 1);
    EXPECT_EQ(node_.Calls("POST", "/clouds/12/renew").size(), callsBefore + 1);
    EXPECT_EQ(Load(id).ExpiresAt, old + c.added);
  }
}

// 16 automatic renewals of one expiry with money for all: one order, one debit, one event row.
TEST_F(RenewalTest, ConcurrentAutomaticRenewalsOfOneExpiryChargeOnce) {
  const std::int64_t id = Server(1, "monthly", 3000);
  const db::Time expiry = *Load(id).ExpiresAt;
  SetBalance(100000);
  std::vector<std::string> out =
      RunConcurrently(16, [&](int) { renewInstance(*service_, user_, id, 1, "auto_renew", expiry); });
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 1);
  EXPECT_EQ(std::count(out.begin(), out.end(), "auto renewal already processed"), 15);
  EXPECT_EQ(Balance(), 97000);
  EXPECT_EQ(Orders().size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ?", {user_}), 1);
  EXPECT_EQ(EventRows(id), 1);
}

// A renewal takes the owner's row before the instance's, the order refunds and compensations
// use: while the owner's row is held elsewhere, a waiting renewal holds no lock on the instance,
// so it cannot close a deadlock cycle with a refund of that instance.
TEST_F(RenewalTest, RenewalWaitsForTheOwnerBeforeLockingTheInstance) {
  const std::int64_t id = Server(5, "monthly", 3000);
  SetBalance(3000);
  db::Tx owner = pool().Begin();
  owner.Query("SELECT id FROM users WHERE id = ? FOR UPDATE", {user_});
  auto renewal = std::async(std::launch::async, [&] { return Do("POST", Path(id, "/renew"), Json{{"cycles", 1}}); });
  // Time for the renewal to reach its locks; it cannot finish while the owner's row is held.
  ASSERT_EQ(renewal.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  {
    db::Tx probe = pool().Begin();
    EXPECT_NO_THROW(probe.Query("SELECT id FROM instances WHERE id = ? FOR UPDATE NOWAIT", {id}))
        << "the waiting renewal already holds the instance";
  }
  owner.Rollback();
  const Reply r = renewal.get();
  EXPECT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(Balance(), 0);
}

}  // namespace
}  // namespace orv::commerce::testing

namespace orv::commerce::testing {
namespace {

// A panel's renewal answered 502 while the panel shows its due date unchanged: read again without
// giving up while the settle period since the send runs; after it the renewal did not happen, and a
// panel's renewal (paid from the shop's credit there) is not sent again: sixteen task runs give its
// money and the old expiry back once. The owner's next renewal goes through.
TEST_F(RenewalTest, APanelsRenewalThatVisiblyDidNotApplyIsGivenBackOnce) {
  testsupport::FakeZJMFPanel panel;
  const db::Time due = std::chrono::floor<std::chrono::seconds>(db::Now() + std::chrono::days(5));
  panel.SetHost(12, {{"domainstatus", "Active"}, {"nextduedate", db::FormatRFC3339(due)}});
  panel.Script("POST", "/v1/hosts/12/renew", JsonReply(502, {{"msg", "bad gateway"}}));
  const std::int64_t id = Server(5, "monthly", 3000, {{"cloud_server_id", Node("zjmf_finance", panel.port())}});
  SetBalance(36000);
  const db::Time original = *Load(id).ExpiresAt;
  ASSERT_EQ(Do("POST", Path(id, "/renew"), Json{{"cycles", 1}}).status, 200);
  const std::int64_t step =
      scalar("SELECT id FROM upstream_action_logs WHERE instance_id = ? AND action_type = 'instance_renew'", {id});
  const auto status = [&] {
    return db::FindByID<UpstreamActionLog>(db::Handle(pool()), step)->Status;
  };
  ASSERT_EQ(status(), "running");
  for (int run = 0; run < 6; ++run) SyncPendingUpstreamActions(*service_, 100);
  EXPECT_EQ(status(), "running");
  EXPECT_EQ(Balance(), 33000);

  SentAgo(step);
  const auto outcomes = RunConcurrently(16, [&](int) { SyncPendingUpstreamActions(*service_, 100); });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
  EXPECT_EQ(status(), "failed");
  EXPECT_EQ(Balance(), 36000);
  EXPECT_EQ(seconds(*Load(id).ExpiresAt), seconds(original));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE user_id = ?", {user_}), 1);
  EXPECT_EQ(panel.Calls("POST", "/v1/hosts/12/renew").size(), 1u);

  panel.Unscript("POST", "/v1/hosts/12/renew");
  EXPECT_EQ(Do("POST", Path(id, "/renew"), Json{{"cycles", 1}}).status, 200);
  EXPECT_EQ(Balance(), 33000);
}

}  // namespace
}  // namespace orv::commerce::testing
