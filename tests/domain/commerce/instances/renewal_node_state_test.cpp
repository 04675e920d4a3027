// A renewal decides from what the node holds, not from the instance's local status: the server a
// refused, busy or unanswered expiry suspension may have stopped runs again after the renewal; a
// server that kept running past its expiry pays from that expiry; a paid disk on its way out is not
// renewed.
#include <algorithm>

#include "domain/commerce/instances/admin_instances.h"
#include "domain/commerce/instances/instance_lifecycle.h"
#include "domain/commerce/instances/instance_owner_ops.h"
#include "domain/commerce/instances/paid_disks.h"
#include "domain/commerce/instances/renewal.h"
#include "domain/commerce/upstream/action_sync.h"
#include "domain/commerce/upstream/outbox.h"
#include "paid_changes_fixture.h"
#include "support/concurrent.h"
#include "support/fakes/test_plugins.h"
#include "support/fakes/test_provision_plugin.h"

namespace orv::commerce::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using testsupport::FakeHttpResponse;
using testsupport::JsonReply;

class RenewalNodeStateTest : public PaidChangesTest {
 protected:
  void SetUp() override {
    PaidChangesTest::SetUp();
    node_.Unscript("GET", "/clouds/12");
    node_.KeepSuspensions();
  }
  void Lifecycle() { ProcessInstanceLifecycle(*service_, 100); }
  void Sync() { SyncPendingUpstreamActions(*service_, 100); }
  std::size_t Sent(const std::string& method, const std::string& path) { return node_.Calls(method, path).size(); }
  static UpstreamActionLog LastStep(std::int64_t instance, const std::string& type) {
    return db::FindOne<UpstreamActionLog>(db::Handle(pool()),
                                          "WHERE instance_id = ? AND action_type = ? ORDER BY id DESC", {instance, type})
        .value_or(UpstreamActionLog{});
  }
  static void Aged(std::int64_t step, db::Time::duration by) {
    db::Handle(pool()).Exec("UPDATE upstream_action_logs SET last_checked_at = ? WHERE id = ?", {db::Now() - by, step});
  }
  // The expiry pass meets the server at `upstream`, whose node answers its suspension `answer`;
  // busy answers go on until the step fails for an administrator.
  void SuspensionAnswered(std::int64_t id, std::int64_t upstream, const FakeHttpResponse& answer, bool busyToTheEnd) {
    const std::string path = "/clouds/" + std::to_string(upstream) + "/suspend";
    node_.Script("POST", path, answer);
    Lifecycle();
    if (busyToTheEnd) {
      const std::int64_t step = LastStep(id, "instance_suspend").ID;
      db::Handle(pool()).Exec("UPDATE upstream_action_logs SET attempt_count = ? WHERE id = ?",
                              {kBusyAnswersBeforeAdministrator - 1, step});
      Aged(step, hours(1));
      Sync();
    }
    node_.Unscript("POST", path);
  }
};

// Whatever the node answered the expiry suspension (refused, busy to the last answer, a 5xx) and
// whether or not it then applied it: after a renewal and the tasks the node shows the server
// running, one unsuspend went out exactly where the node held the server suspended, and the owner
// was charged once.
TEST_F(RenewalNodeStateTest, ARenewalLeavesTheServerRunningWhateverTheNodeDidWithTheSuspension) {
  const struct {
    const char* label;
    FakeHttpResponse answer;
    bool busy;
  } answers[] = {
      {"400", JsonReply(400, {{"msg", "suspend rejected"}}), false},
      {"busy six times", JsonReply(409, {{"msg", "cloud is busy"}}), true},
      {"500", JsonReply(500, {{"msg", "boom"}}), false},
  };
  std::int64_t upstream = 300;
  for (const auto& a : answers) {
    for (const bool appliedLater : {true, false}) {
      SCOPED_TRACE(std::string(a.label) + (appliedLater ? ", applied later" : ", never applied"));
      SetBalance(3000);
      const std::int64_t id = Server(std::nullopt, "monthly", 3000,
                                     {{"expires_at", db::Now() - hours(1)}, {"upstream_id", ++upstream}});
      SuspensionAnswered(id, upstream, a.answer, a.busy);
      // A node that queues its work suspends the server after its answer.
      if (appliedLater) node_.SetCloudStatus(upstream, "suspend");
      const std::string unsuspend = "/clouds/" + std::to_string(upstream) + "/unsuspend";

      RenewInstance(*service_, user_, id, 1);
      Sync();
      Sync();
      EXPECT_EQ(node_.CloudStatus(upstream), "on");
      EXPECT_EQ(Sent("POST", unsuspend), appliedLater ? 1u : 0u);
      EXPECT_EQ(Load(id).Status, "active");
      EXPECT_EQ(Balance(), 0);
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM orders WHERE user_id = ? AND remark LIKE ?",
                       {user_, "实例 #" + std::to_string(id) + " 续费%"}),
                1);
      db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
    }
  }
}

// The expiry suspension refused (400), the owner renews, and only then does the node apply the
// suspension it refused: the renewal's unsuspend, which read the server running, reads it once more
// after the settle time and runs it again; or the owner, meeting a paid server the node holds
// stopped, unsuspends it at once. A server the node shows running, or one an administrator may hold,
// is not the owner's to unsuspend.
TEST_F(RenewalNodeStateTest, ASuspensionTheNodeAppliesAfterTheRenewalDoesNotStopAPaidServer) {
  for (const bool ownerAsks : {false, true}) {
    SCOPED_TRACE(ownerAsks ? "the owner unsuspends" : "the tasks read it again");
    SetBalance(3000);
    const std::int64_t upstream = ownerAsks ? 602 : 601;
    const std::string unsuspend = "/clouds/" + std::to_string(upstream) + "/unsuspend";
    const std::int64_t id =
        Server(std::nullopt, "monthly", 3000, {{"expires_at", db::Now() - hours(1)}, {"upstream_id", upstream}});
    SuspensionAnswered(id, upstream, JsonReply(400, {{"msg", "suspend rejected"}}), false);
    ASSERT_EQ(Load(id).Status, "active");
    RenewInstance(*service_, user_, id, 1);
    Sync();
    const UpstreamActionLog waiting = LastStep(id, "instance_unsuspend");
    EXPECT_EQ(waiting.Status, "queued");  // the server ran: read once more after the settle time
    EXPECT_EQ(Sent("POST", unsuspend), 0u);

    node_.SetCloudStatus(upstream, "suspend");  // the refused suspension, applied late
    if (ownerAsks) {
      EXPECT_EQ(Do("POST", Path(id, "/unsuspend")).status, 200);
      EXPECT_EQ(Sent("POST", unsuspend), 1u);
    } else {
      Sync();
      EXPECT_EQ(Sent("POST", unsuspend), 0u);  // inside the settle time
      Aged(waiting.ID, hours(1));
      Sync();
      EXPECT_EQ(Sent("POST", unsuspend), 1u);
    }
    EXPECT_EQ(node_.CloudStatus(upstream), "on");
    Aged(waiting.ID, hours(1));
    Sync();
    Sync();
    EXPECT_EQ(Sent("POST", unsuspend), 1u);
    EXPECT_NE(LastStep(id, "instance_unsuspend").Status, "queued");
    EXPECT_EQ(Load(id).Status, "active");
    EXPECT_EQ(Balance(), 0);

    // Running now: nothing to lift. Held by an administrator's suspend whose answer was lost: not
    // the owner's to lift.
    Reply running = Do("POST", Path(id, "/unsuspend"));
    EXPECT_EQ(running.status, 400);
    EXPECT_EQ(running.detail(), "instance does not need unsuspend");
    node_.SetCloudStatus(upstream, "suspend");
    InsertRow(pool(), "upstream_action_logs",
              {{"instance_id", id}, {"user_id", user_}, {"action_type", "suspend"}, {"source", "admin"},
               {"status", "failed"}, {"request_method", "POST"},
               {"request_path", "/clouds/" + std::to_string(upstream) + "/suspend"}, {"resource_type", "instance"}});
    EXPECT_EQ(Do("POST", Path(id, "/unsuspend")).status, 400);
    EXPECT_EQ(Sent("POST", unsuspend), 1u);
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
  }
}

// A renewal's unsuspend the node refuses while it shows the server running (it lifted the
// suspension itself meanwhile) is read once more after the settle time too: a suspension the node
// applies after that is lifted.
TEST_F(RenewalNodeStateTest, AnUnsuspendRefusedWhileTheServerRunsIsReadOnceMore) {
  const std::int64_t upstream = 603;
  const std::string unsuspend = "/clouds/603/unsuspend";
  const std::int64_t id =
      Server(std::nullopt, "monthly", 3000, {{"expires_at", db::Now() - hours(1)}, {"upstream_id", upstream}});
  SuspensionAnswered(id, upstream, JsonReply(200, {{"code", 0}}), false);
  node_.SetCloudStatus(upstream, "suspend");
  node_.Script("POST", unsuspend, [&](const testsupport::UpstreamCall&) {
    node_.SetCloudStatus(upstream, "on");
    return JsonReply(400, {{"msg", "instance is not suspended"}});
  });
  RenewInstance(*service_, user_, id, 1);
  Sync();
  EXPECT_EQ(Sent("POST", unsuspend), 1u);
  const UpstreamActionLog waiting = LastStep(id, "instance_unsuspend");
  EXPECT_EQ(waiting.Status, "queued");
  node_.Unscript("POST", unsuspend);
  node_.SetCloudStatus(upstream, "suspend");  // applied late
  Sync();
  EXPECT_EQ(Sent("POST", unsuspend), 1u);  // inside the settle time
  Aged(waiting.ID, hours(1));
  Sync();
  EXPECT_EQ(Sent("POST", unsuspend), 2u);
  EXPECT_EQ(node_.CloudStatus(upstream), "on");
  EXPECT_EQ(LastStep(id, "instance_unsuspend").Status, "no_task");
  EXPECT_EQ(Load(id).Status, "active");
}

// A stop right after such a renewal committed (the suspension refused, then applied by the node):
// sixteen runs of the upstream_actions task at once send the renewal once and the unsuspend once.
TEST_F(RenewalNodeStateTest, AStopAfterTheRenewalStillRunsTheServerOnce) {
  const std::int64_t id = Server(std::nullopt, "monthly", 3000, {{"expires_at", db::Now() - hours(1)}});
  SuspensionAnswered(id, 12, JsonReply(400, {{"msg", "suspend rejected"}}), false);
  node_.SetCloudStatus(12, "suspend");
  outbox_testing::setAfterCommitHook([](std::string_view op) {
    if (op == "renewal") throw std::runtime_error("stopped after the commit");
  });
  EXPECT_THROW(RenewInstance(*service_, user_, id, 1), std::runtime_error);
  outbox_testing::setAfterCommitHook({});
  const std::vector<std::string> runs = testsupport::RunConcurrently(16, [&](int) { Sync(); });
  EXPECT_EQ(testsupport::Count(runs, "ok"), 16);
  Sync();
  EXPECT_EQ(Sent("POST", "/clouds/12/renew"), 1u);
  EXPECT_EQ(Sent("POST", "/clouds/12/unsuspend"), 1u);
  EXPECT_EQ(node_.CloudStatus(12), "on");
  EXPECT_EQ(Balance(), 100000 - 3000);
}

// An hourly server 40 minutes past its expiry, suspended here while its node answers the
// suspension busy (it keeps running), renews from its old expiry; one whose suspension the node
// took renews from now. The quote says the same as the renewal.
TEST_F(RenewalNodeStateTest, AServerThatRanIsPaidFromWhereItsTermEnded) {
  const struct {
    const char* label;
    FakeHttpResponse answer;
    bool fromOldExpiry;
  } cases[] = {
      {"suspension answered busy", JsonReply(409, {{"msg", "cloud is busy"}}), true},
      {"suspension answered 500", JsonReply(500, {{"msg", "boom"}}), true},
      {"suspension taken", JsonReply(200, {{"code", 0}}), false},
  };
  std::int64_t upstream = 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const db::Time expiry = std::chrono::floor<std::chrono::seconds>(db::Now() - minutes(40));
    const std::int64_t id =
        Server(std::nullopt, "hourly", 300, {{"expires_at", expiry}, {"upstream_id", ++upstream}});
    node_.Script("POST", "/clouds/" + std::to_string(upstream) + "/suspend", c.answer);
    Lifecycle();
    ASSERT_EQ(Load(id).Status, "suspended");
    const RenewPreviewResponse quote = PreviewRenew(*service_, user_, id, 1);
    const db::Time before = db::Now();
    const RenewInstanceResponse renewed = RenewInstance(*service_, user_, id, 1);
    ASSERT_TRUE(renewed.ExpiresAt);
    if (c.fromOldExpiry) {
      EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*renewed.ExpiresAt), expiry + hours(1));
      EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*quote.NewExpiresAt), expiry + hours(1));
    } else {
      EXPECT_GE(*renewed.ExpiresAt, before + hours(1));
    }
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
  }
}

class RenewalDiskDeleteTest : public PaidChangesTest {
 protected:
  // A server with 15 days left at 3,000 a month and a paid 10 GB disk 9 at 50 a GB (500 a month).
  std::int64_t ServerWithPaidDisk() {
    const std::int64_t id = Server(15, "monthly", 3000, {{"next_renew_amount", std::int64_t{3500}}});
    const Json quote{{"recurring_per_30_days", 500}, {"billable_size", 10}, {"unit_price_cents", 50}};
    ActiveDisk(id, 500, {{"upstream_disk_id", std::int64_t{9}}, {"size_gb", std::int64_t{10}},
                         {"payload_snapshot", Json{{"quote", quote}}.dump()}});
    return id;
  }
  static std::string DeletePath() { return "/clouds/12/disks/9"; }
  void Sync() { SyncPendingUpstreamActions(*service_, 100); }
  Reply Admin(const std::string& method, const std::string& rest) {
    if (!admin_) {
      auto auth = middleware::NewAuth(std::make_shared<RoleAuthenticator>(), logger_);
      auto v1 = http::Router::New();
      v1->Mount("/admin/instances", NewAdminHandler(service_, auth, logger_)->InstanceRoutes());
      admin_ = http::Router::New();
      admin_->Mount("/api/v1", v1);
    }
    return Serve(*admin_, method, "/api/v1/admin/instances" + rest, nullptr, "admin");
  }
  std::shared_ptr<http::Router> admin_;
};

// A renewal made while the delete of a paid disk is open (the node answered it 5xx, then 2xx) does
// not charge that disk, and the delete then takes it off the renewal amount; a delete the node
// refused leaves the disk on the renewal as before.
TEST_F(RenewalDiskDeleteTest, ADisksBillFollowsItsDelete) {
  const struct {
    const char* label;
    FakeHttpResponse first;
    std::int64_t renewalCharge;
    std::int64_t renewAmountAfter;
  } cases[] = {
      {"delete answered 500, then done", JsonReply(500, {{"msg", "boom"}}), 3000, 3000},
      {"delete refused", JsonReply(400, {{"msg", "disk in use"}}), 3500, 3500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::int64_t id = ServerWithPaidDisk();
    node_.Script("DELETE", DeletePath(), c.first);
    Do("DELETE", Path(id, "/disks/9"));
    EXPECT_EQ(PreviewRenew(*service_, user_, id, 1).TotalAmount, c.renewalCharge);
    const std::int64_t balance = Balance();
    RenewInstance(*service_, user_, id, 1);
    EXPECT_EQ(balance - Balance(), c.renewalCharge);

    node_.Script("DELETE", DeletePath(), JsonReply(200, {{"code", 0}}));
    // Sent again once the wait the 500 set is over.
    db::Handle(pool()).Exec("UPDATE upstream_action_logs SET last_checked_at = ? WHERE instance_id = ? AND status = 'queued'",
                            {db::Now() - std::chrono::hours(1), id});
    Sync();
    EXPECT_EQ(Load(id).NextRenewAmount, c.renewAmountAfter);
    EXPECT_EQ(Balance(), balance - c.renewalCharge);
    node_.Unscript("DELETE", DeletePath());
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
  }
}

// Paid disks the owner cannot delete (a node that lists no disks, or lists a same-size twin of an
// unnamed one): support lists the paid rows and ends one's billing by the staff route; the next
// renewal is priced without it, once, however many administrators end it at the same time.
TEST_F(RenewalDiskDeleteTest, SupportEndsTheBillingOfAPaidDiskTheOwnerCannotDelete) {
  const struct {
    const char* label;
    testsupport::UpstreamJson disks;
    bool unnamed;
    int ownerStatus;
  } cases[] = {
      {"node lists no disks", testsupport::UpstreamJson::array(), false, 404},
      {"an unnamed paid disk with a same-size twin", {{{"id", 4}, {"size", 10}}, {{"id", 9}, {"size", 10}}}, true, 409},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    node_.Script("GET", "/clouds/12", JsonReply(200, {{"data", {{"id", 12}, {"status", "on"}, {"disk", c.disks}}}}));
    const std::int64_t id = ServerWithPaidDisk();
    if (c.unnamed) db::Handle(pool()).Exec("UPDATE instance_disk_addons SET upstream_disk_id = NULL WHERE instance_id = ?", {id});
    EXPECT_EQ(Do("DELETE", Path(id, "/disks/9")).status, c.ownerStatus);
    EXPECT_EQ(PreviewRenew(*service_, user_, id, 1).TotalAmount, 3500);

    const Reply listed = Admin("GET", "/" + std::to_string(id) + "/disk-addons");
    ASSERT_EQ(listed.status, 200) << listed.body.dump();
    ASSERT_EQ(listed.data().size(), 1u);
    const std::int64_t row = listed.data()[0]["id"].get<std::int64_t>();
    const std::string end = "/" + std::to_string(id) + "/disk-addons/" + std::to_string(row) + "/end";
    std::vector<int> statuses(16);
    const std::vector<std::string> runs =
        testsupport::RunConcurrently(16, [&](int i) { statuses[i] = Admin("POST", end).status; });
    EXPECT_EQ(testsupport::Count(runs, "ok"), 16);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 15);
    EXPECT_EQ(Load(id).NextRenewAmount, 3000);
    EXPECT_EQ(PreviewRenew(*service_, user_, id, 1).TotalAmount, 3000);
    // Its delete, now or later, takes nothing more off.
    if (c.unnamed) {
      EXPECT_EQ(Do("DELETE", Path(id, "/disks/9")).status, 200);
      EXPECT_EQ(Load(id).NextRenewAmount, 3000);
    }
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
  }
}

// A status written after a node call is written only over the state the call started from: a full
// refund that lands while the node is slow to answer an owner's or an administrator's suspend or
// unsuspend leaves the server ended, with no renewal offered.
TEST_F(RenewalDiskDeleteTest, AStatusWrittenAfterANodeCallDoesNotUndoWhatHappenedMeanwhile) {
  const struct {
    const char* label;
    const char* path;
    const char* status;
    const char* suspendType;
    std::function<void(const Service&, std::int64_t user, std::int64_t id)> call;
  } calls[] = {
      {"owner suspends", "/clouds/12/suspend", "active", nullptr,
       [](const Service& s, std::int64_t u, std::int64_t id) { SuspendInstance(s, u, id, Json::object()); }},
      {"owner unsuspends", "/clouds/12/unsuspend", "suspended", "user",
       [](const Service& s, std::int64_t u, std::int64_t id) { UnsuspendInstance(s, u, id, Json::object()); }},
      {"administrator suspends", "/clouds/12/suspend", "active", nullptr,
       [](const Service& s, std::int64_t u, std::int64_t id) { AdminSuspendUserInstance(s, 7, u, id, nullptr); }},
      {"administrator unsuspends", "/clouds/12/unsuspend", "suspended", "manual",
       [](const Service& s, std::int64_t u, std::int64_t id) { AdminUnsuspendUserInstance(s, 7, u, id, nullptr); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.label);
    const std::int64_t id = Server(15, "monthly", 3000, {{"status", c.status}});
    if (c.suspendType) {
      db::Handle(pool()).Exec("UPDATE instances SET suspend_type = ? WHERE id = ?", {std::string(c.suspendType), id});
    }
    // The refund commits while the node is still answering.
    node_.Script("POST", c.path, [id](const testsupport::UpstreamCall&) {
      db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated', suspend_type = NULL, terminated_at = ? "
                              "WHERE id = ?",
                              {db::Now(), id});
      return JsonReply(200, {{"code", 0}});
    });
    c.call(*service_, user_, id);
    EXPECT_EQ(Load(id).Status, "terminated");
    EXPECT_EQ(Do("POST", Path(id, "/renew/preview"), Json{{"cycles", 1}}).status, 404);
    node_.Unscript("POST", c.path);
  }
}

// An administrator's delete ends the server here before the node is asked: an owner's renewal
// made while the node is slow to answer is refused and charges nothing.
TEST_F(RenewalDiskDeleteTest, NoRenewalIsTakenForAServerBeingDeleted) {
  const std::int64_t id = Server(15, "monthly", 3000);
  int renewal = 0;
  node_.Script("DELETE", "/clouds/12", [&](const testsupport::UpstreamCall&) {
    try {
      RenewInstance(*service_, user_, id, 1);
      renewal = 200;
    } catch (const HTTPError& e) {
      renewal = e.Status;
    }
    return JsonReply(200, {{"code", 0}});
  });
  const std::int64_t balance = Balance();
  const Json done = AdminDeleteUserInstance(*service_, 7, user_, id);
  EXPECT_EQ(renewal, 404);
  EXPECT_EQ(Balance(), balance);
  EXPECT_EQ(Load(id).Status, "terminated");
  EXPECT_EQ(done["action"]["status"], "no_task");
  EXPECT_EQ(node_.Calls("DELETE", "/clouds/12").size(), 1u);
}

// Servers whose plugin carries their steps and reports the server's state with each answer.
class PluginAnswerTest : public PaidChangesTest {
 protected:
  std::shared_ptr<plugins::Service> pluginService() override { return root_.NewService(); }
  void SetUp() override {
    PaidChangesTest::SetUp();
    plugin_.Reply("provision.manage", "*", {{"ok", true}, {"result", {{"message", "done"}}}});
    product_ = testsupport::SeedProduct(pool(), {{"api_type", "plugin"}, {"api_identifier", plugin_.id()}}, "monthly",
                                        30.0)
                   .product_id;
  }
  // The plugin answers `action` done, saying the server is now `state`.
  void Reports(const std::string& action, const std::string& state) {
    plugin_.Reply("provision.manage", action, {{"ok", true}, {"result", {{"instance_status", state}}}});
  }
  std::size_t Actions(const std::string& action) const {
    std::size_t n = 0;
    for (const auto& call : plugin_.Calls()) n += call["params"].value("action", "") == action ? 1 : 0;
    return n;
  }
  void Sync() { SyncPendingUpstreamActions(*service_, 100); }
  // The product reaches its plugin through a new interface, enabled or not.
  std::int64_t UseInterface(bool enabled) {
    const std::int64_t iface =
        InsertRow(pool(), "provision_interfaces", {{"name", "main"}, {"plugin_id", plugin_.id()}, {"enabled", enabled}});
    db::Handle(pool()).Exec("UPDATE products SET provision_interface_id = ? WHERE id = ?", {iface, product_});
    return iface;
  }

  testsupport::TestPluginRoot root_;
  testsupport::TestProvisionPlugin plugin_{root_, "demo_cloud"};
  // A plugin built like the README's demo: it declares terminate and nothing else.
  testsupport::TestProvisionPlugin bare_{root_, "bare_cloud",
                                         nlohmann::ordered_json::parse(R"([{"key": "terminate", "audience": "admin"}])")};
  std::int64_t product_ = 0;
};

// A plugin that reports the server still suspended when it answers the renewal (the renewal does
// not lift the suspension): the renewed server is run again by the plugin's unsuspend, and stays
// active here.
TEST_F(PluginAnswerTest, ARenewalAnsweredSuspendedStillRunsTheServer) {
  SetBalance(3000);
  Reports("renew", "suspended");
  const std::int64_t id =
      Server(std::nullopt, "monthly", 3000, {{"product_id", product_}, {"expires_at", db::Now() - hours(1)}});
  ASSERT_EQ(ProcessInstanceLifecycle(*service_, 100).Suspended, 1);
  RenewInstance(*service_, user_, id, 1);
  Sync();
  Sync();
  EXPECT_EQ(Actions("renew"), 1u);
  EXPECT_EQ(Actions("unsuspend"), 1u);
  EXPECT_EQ(Load(id).Status, "active");
  EXPECT_EQ(Balance(), 0);
}

// A plugin whose answer to a paid renewal carries no "ok", or says the server is busy, has not
// refused it: nothing is given back, and as no reading can show a plugin's step it waits for a
// person with the money still paid.
TEST_F(PluginAnswerTest, AnAnswerWithoutOkOrSayingBusyGivesNothingBack) {
  struct Case {
    const char* name;
    Json reply;
  };
  const Case cases[] = {{"no ok", Json{{"result", {{"message", "queued"}}}}},
                        {"busy", Json{{"ok", false}, {"message", "server busy, try later"}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetBalance(3000);
    plugin_.Reply("provision.manage", "renew", c.reply);
    const std::int64_t id = Server(15, "monthly", 3000, {{"product_id", product_}});
    RenewInstance(*service_, user_, id, 1);
    EXPECT_EQ(Balance(), 0);
    const auto step = [&] {
      return *db::FindOne<UpstreamActionLog>(db::Handle(pool()),
                                             "WHERE instance_id = ? AND action_type = 'instance_renew'", {id});
    };
    EXPECT_EQ(step().Status, "running");
    Sync();
    EXPECT_EQ(step().Status, "failed");  // for a person
    EXPECT_EQ(Balance(), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ?", {*step().OrderID}), 0);
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
  }
}


// What the plugin answers a paid renewal: only a plain "no" (ok false) gives the money back. An
// answer that says neither yes nor no (a null result, a null document, a result without ok that
// says renewed) or none at all (a crash, a cut reply) may come from a plugin that renewed the server: the owner
// stays charged and the expiry moved while the step waits to be settled.
TEST_F(PluginAnswerTest, ARenewalsMoneyGoesBackOnlyWhenThePluginSaysNo) {
  struct Case {
    const char* name;
    std::function<void()> script;
    bool refunded;
  };
  const Case cases[] = {
      {"ok true", [&] { plugin_.Reply("provision.manage", "renew", {{"ok", true}, {"result", {{"message", "done"}}}}); },
       false},
      {"ok false", [&] { plugin_.Reply("provision.manage", "renew", {{"ok", false}, {"message", "no credit"}}); }, true},
      {"result null", [&] { plugin_.Reply("provision.manage", "renew", nullptr); }, false},
      {"null document", [&] { plugin_.SetOutput("null"); }, false},
      {"no ok", [&] { plugin_.Reply("provision.manage", "renew", {{"message", "renewed"}, {"result", {{"upstream_id", 15}}}}); },
       false},
      {"crash", [&] { plugin_.SetFailing(true); }, false},
      {"cut reply", [&] { plugin_.SetOutput(R"({"jsonrpc":"2.0","id":"x","result":{"ok":tr)"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plugin_.SetOutput("");
    plugin_.SetFailing(false);
    c.script();
    SetBalance(3000);
    const std::int64_t id = Server(15, "monthly", 3000, {{"product_id", product_}});
    const db::Time expiry = *Load(id).ExpiresAt;
    try {
      RenewInstance(*service_, user_, id, 1);
    } catch (const HTTPError& e) {
      EXPECT_TRUE(c.refunded) << e.Status << " " << e.Error();
    }
    Sync();
    EXPECT_EQ(Balance(), c.refunded ? 3000 : 0);
    EXPECT_EQ(*Load(id).ExpiresAt > expiry, !c.refunded);
  }
}

// A renewal whose call cannot be built (the product's interface is switched off) sent nothing: the
// step waits to be sent again, not to be settled, and goes to the plugin once, when the interface
// is back.
TEST_F(PluginAnswerTest, ARenewalThroughADisabledInterfaceWaitsToBeSent) {
  SetBalance(3000);
  const std::int64_t iface = UseInterface(false);
  const std::int64_t id = Server(15, "monthly", 3000, {{"product_id", product_}});
  RenewInstance(*service_, user_, id, 1);
  const auto step = [&] {
    return *db::FindOne<UpstreamActionLog>(db::Handle(pool()),
                                           "WHERE instance_id = ? AND action_type = 'instance_renew'", {id});
  };
  EXPECT_EQ(step().Status, "queued");
  EXPECT_EQ(step().ErrorMessage.value_or("").rfind("上游暂不可达，待重新发送：", 0), 0u) << step().ErrorMessage.value_or("");
  EXPECT_EQ(Actions("renew"), 0u);
  db::Handle(pool()).Exec("UPDATE provision_interfaces SET enabled = 1 WHERE id = ?", {iface});
  Sync();
  Sync();
  EXPECT_EQ(step().Status, "success");
  EXPECT_EQ(Actions("renew"), 1u);
  EXPECT_EQ(Balance(), 0);
}

// A plugin that declares no renew: the owner's preview and renewal of one cycle agree. The renewal
// is the shop's own term, moved one cycle and charged once, with nothing sent to the plugin or to
// any node, and it stays renewed after the tasks run.
TEST_F(PluginAnswerTest, APluginWithoutRenewIsRenewedOnTheShopsTerm) {
  SetBalance(3000);
  const std::int64_t product =
      testsupport::SeedProduct(pool(), {{"api_type", "plugin"}, {"api_identifier", bare_.id()}}, "monthly", 30.0).product_id;
  const std::int64_t id = Server(15, "monthly", 3000, {{"product_id", product}});
  const RenewPreviewResponse preview = PreviewRenew(*service_, user_, id, 1);
  ASSERT_TRUE(preview.NewExpiresAt);
  const RenewInstanceResponse renewed = RenewInstance(*service_, user_, id, 1);
  Sync();
  Sync();
  EXPECT_EQ(renewed.ExpiresAt, preview.NewExpiresAt);
  EXPECT_EQ(Load(id).ExpiresAt, preview.NewExpiresAt);
  EXPECT_EQ(Load(id).Status, "active");
  EXPECT_EQ(Balance(), 0);
  EXPECT_EQ(Orders().size(), 1u);
  EXPECT_TRUE(bare_.Calls().empty());
  EXPECT_TRUE(node_.Calls("POST", "/clouds/12/renew").empty());
  const auto step = db::FindOne<UpstreamActionLog>(db::Handle(pool()), "WHERE instance_id = ? AND action_type = 'instance_renew'", {id});
  ASSERT_TRUE(step);
  EXPECT_EQ(step->Status, "success");
}

// A plugin server whose plugin declares no terminate is no node's server: its release is recorded
// for a person, naming the remote id, and nothing is sent to the node or the plugin.
TEST_F(PluginAnswerTest, AReleaseOfAPluginServerWithoutTerminateWaitsForAPerson) {
  testsupport::TestProvisionPlugin noTerminate{root_, "noterm_cloud",
                                               nlohmann::ordered_json::parse(R"([{"key": "reboot"}])")};
  const std::int64_t product =
      testsupport::SeedProduct(pool(), {{"api_type", "plugin"}, {"api_identifier", noTerminate.id()}}, "monthly", 30.0)
          .product_id;
  const std::int64_t id = Server(15, "monthly", 3000, {{"product_id", product}});
  // The administrator is told why; the server is ended here and its release waits in the failed steps.
  EXPECT_THROW(AdminDeleteUserInstance(*service_, 7, user_, id), HTTPError);
  Sync();
  EXPECT_EQ(Load(id).Status, "terminated");
  const auto step = db::FindOne<UpstreamActionLog>(db::Handle(pool()),
                                                   "WHERE instance_id = ? AND action_type = 'instance_delete'", {id});
  ASSERT_TRUE(step);
  EXPECT_EQ(step->Status, "failed");
  EXPECT_NE(step->ErrorMessage.value_or("").find("远端 ID 12"), std::string::npos) << step->ErrorMessage.value_or("");
  EXPECT_NE(step->ErrorMessage.value_or("").find("人工"), std::string::npos);
  EXPECT_TRUE(node_.Calls("DELETE", "/clouds/12").empty());
  EXPECT_TRUE(noTerminate.Calls().empty());
}

// Sixteen renewals of one cycle at once of a plugin server without renew, with the balance for one:
// exactly one is charged and moves the term, nothing goes negative, one order and one balance log.
TEST_F(PluginAnswerTest, SixteenRenewalsAtOnceOfAPluginServerWithoutRenewChargeOnce) {
  SetBalance(3000);
  const std::int64_t product =
      testsupport::SeedProduct(pool(), {{"api_type", "plugin"}, {"api_identifier", bare_.id()}}, "monthly", 30.0).product_id;
  const std::int64_t id = Server(15, "monthly", 3000, {{"product_id", product}});
  const RenewPreviewResponse preview = PreviewRenew(*service_, user_, id, 1);
  const std::vector<std::string> out =
      testsupport::RunConcurrently(16, [&](int) { RenewInstance(*service_, user_, id, 1); });
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 1) << ::testing::PrintToString(out);
  EXPECT_EQ(Balance(), 0);
  EXPECT_EQ(Orders().size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ?", {user_}), 1);
  EXPECT_EQ(Load(id).ExpiresAt, preview.NewExpiresAt);
  EXPECT_TRUE(bare_.Calls().empty());
}

// A staff end of a plugin server, by the local delete, the batch or the edit, releases it through
// its plugin ("terminate"), never at the node its row also names.
TEST_F(PluginAnswerTest, AStaffEndOfAPluginServerReleasesItThroughItsPlugin) {
  const std::vector<std::function<void(std::int64_t)>> ends = {
      [&](std::int64_t id) { AdminSetInstanceStatus(*service_, id, "terminated", Json::object(), 7); },
      [&](std::int64_t id) { AdminBatchInstances(*service_, AdminCaller{7, "admin"}, "terminate", {id}); },
      [&](std::int64_t id) { AdminUpdateInstance(*service_, AdminCaller{7, "admin"}, id, Json{{"status", "cancelled"}}); },
  };
  for (std::size_t n = 0; n < ends.size(); ++n) {
    SCOPED_TRACE(n);
    const std::int64_t id = Server(15, "monthly", 3000, {{"product_id", product_}});
    const std::size_t released = Actions("terminate");
    ends[n](id);
    EXPECT_EQ(Actions("terminate"), released + 1);
    const auto step = db::FindOne<UpstreamActionLog>(db::Handle(pool()),
                                                     "WHERE instance_id = ? AND action_type = 'instance_delete'", {id});
    ASSERT_TRUE(step);
    EXPECT_EQ(step->RequestMethod, "PLUGIN");
    EXPECT_EQ(step->Source, "admin");
  }
  EXPECT_TRUE(node_.Calls("DELETE", "/clouds/12").empty());
}

// A server ended here whose release waits for a busy plugin is held suspended meanwhile; the
// hold's answer ("suspended") leaves it ended, with no renewal to pay for.
TEST_F(PluginAnswerTest, AHoldsAnswerLeavesAnEndedServerEnded) {
  plugin_.Reply("provision.manage", "terminate", {{"ok", false}, {"message", "task running"}});
  Reports("suspend", "suspended");
  const std::int64_t id = Server(15, "monthly", 3000, {{"product_id", product_}});
  AdminDeleteUserInstance(*service_, 7, user_, id);
  ASSERT_EQ(Actions("suspend"), 1u);
  EXPECT_EQ(Load(id).Status, "terminated");
  EXPECT_THROW(PreviewRenew(*service_, user_, id, 1), HTTPError);
}

// The owner's suspension of a plugin server that reports it suspended is the owner's own: they
// lift it again themselves.
TEST_F(PluginAnswerTest, AnOwnersSuspensionStaysTheOwnersToLift) {
  Reports("suspend", "suspended");
  const std::int64_t id = Server(15, "monthly", 3000, {{"product_id", product_}});
  SuspendInstance(*service_, user_, id, Json::object());
  EXPECT_EQ(Load(id).Status, "suspended");
  EXPECT_EQ(Load(id).SuspendType, "user");
  UnsuspendInstance(*service_, user_, id, Json::object());
  EXPECT_EQ(Load(id).Status, "active");
}

}  // namespace
}  // namespace orv::commerce::testing
