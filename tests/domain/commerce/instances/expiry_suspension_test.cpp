// An expiry suspension that holds, against a DCIM node fake that keeps its servers' suspensions: a
// node busy with a task gets the suspension again after a growing wait, a refusal leaves the
// instance as the node shows it and waits for an administrator while the release still comes at
// its date, a paid renewal runs the suspended server again (its unsuspend waiting out a busy node,
// a plugin's through the plugin), and the owner's changing actions wait for a running server.
#include "db/pool.h"
#include "domain/commerce/instances/admin_instances.h"
#include "domain/commerce/instances/instance_lifecycle.h"
#include "domain/commerce/instances/paid_changes.h"
#include "domain/commerce/instances/renewal.h"
#include "domain/commerce/upstream/action_sync.h"
#include "domain/commerce/upstream/outbox.h"
#include "domain/commerce/upstream/person_queue.h"
#include "paid_changes_fixture.h"
#include "support/fakes/test_plugins.h"
#include "support/fakes/test_provision_plugin.h"

namespace orv::commerce::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using testsupport::FakeHttpResponse;
using testsupport::RunConcurrently;

class ExpirySuspensionTest : public PaidChangesTest {
 protected:
  void SetUp() override {
    PaidChangesTest::SetUp();
    // The node answers the state it keeps, not the fixture's fixed detail.
    node_.Unscript("GET", "/clouds/12");
    node_.KeepSuspensions();
  }
  void TearDown() override {
    outbox_testing::setAfterCommitHook({});
    outbox_testing::setSendDeadline(std::nullopt);
    PaidChangesTest::TearDown();
  }
  InstanceLifecycleSummary Lifecycle() { return ProcessInstanceLifecycle(*service_, 100); }
  void Sync() { SyncPendingUpstreamActions(*service_, 100); }

  // An instance at upstream `upstream` of the node that expired an hour ago.
  std::int64_t Expired(std::int64_t upstream = 12, const testsupport::Fields& extra = {}) {
    testsupport::Fields f{{"expires_at", db::Now() - hours(1)}, {"upstream_id", upstream}};
    f.insert(f.end(), extra.begin(), extra.end());
    return Server(std::nullopt, "monthly", 3000, f);
  }
  static std::string SuspendPath(std::int64_t upstream) { return "/clouds/" + std::to_string(upstream) + "/suspend"; }
  std::size_t Sent(const std::string& method, const std::string& path) { return node_.Calls(method, path).size(); }
  // The instance's newest step of that type; a blank row when it has none.
  static UpstreamActionLog LastStep(std::int64_t instance, const std::string& type) {
    return db::FindOne<UpstreamActionLog>(db::Handle(pool()),
                                          "WHERE instance_id = ? AND action_type = ? ORDER BY id DESC", {instance, type})
        .value_or(UpstreamActionLog{});
  }
  // Moves the step's last busy answer `by` into the past, as a later run finds it.
  static void Aged(std::int64_t step, db::Time::duration by) {
    db::Handle(pool()).Exec("UPDATE upstream_action_logs SET last_checked_at = ? WHERE id = ?", {db::Now() - by, step});
  }
  static std::int64_t Notices(std::int64_t instance, const std::string& title) {
    return scalar("SELECT COUNT(*) FROM notifications WHERE title = ? AND link = ?",
                  {title, "/control/server/" + std::to_string(instance)});
  }
};

// A node busy with a task answers the expiry suspension 409, 423 or a refusal saying so: the step
// waits and is sent again by the upstream_actions task, each wait longer than the last, until the
// node takes it; the instance stays suspended meanwhile and the node ends with the server suspended.
TEST_F(ExpirySuspensionTest, ABusyNodeGetsTheSuspensionAgainAfterAGrowingWait) {
  const struct {
    const char* label;
    FakeHttpResponse busy;
  } answers[] = {
      {"409", JsonReply(409, {{"msg", "cloud is busy"}})},
      {"423", JsonReply(423, {{"msg", "locked"}})},
      {"400 saying busy", JsonReply(400, {{"msg", "cloud is busy"}})},
  };
  std::int64_t upstream = 20;
  for (const auto& a : answers) {
    SCOPED_TRACE(a.label);
    const std::int64_t id = Expired(++upstream);
    const std::string path = SuspendPath(upstream);
    node_.Script("POST", path, a.busy);

    // Not suspended at the node yet: the pass says so, it does not count it done.
    const InstanceLifecycleSummary sum = Lifecycle();
    EXPECT_EQ(sum.Suspended, 0);
    EXPECT_EQ(sum.UpstreamPending, 1);
    const std::int64_t step = LastStep(id, "instance_suspend").ID;
    EXPECT_EQ(LastStep(id, "instance_suspend").Status, "queued");
    EXPECT_EQ(LastStep(id, "instance_suspend").AttemptCount, 1);
    EXPECT_EQ(Load(id).Status, "suspended");
    EXPECT_EQ(Load(id).SuspendType.value_or(""), "due");

    // Within the first wait nothing is sent; after it the node is still busy.
    Sync();
    Lifecycle();
    EXPECT_EQ(Sent("POST", path), 1u);
    Aged(step, std::chrono::seconds(61));
    Sync();
    EXPECT_EQ(Sent("POST", path), 2u);
    EXPECT_EQ(LastStep(id, "instance_suspend").AttemptCount, 2);

    // The second wait is longer than the first; then the node takes the suspension.
    node_.Unscript("POST", path);
    Aged(step, std::chrono::seconds(61));
    Sync();
    EXPECT_EQ(Sent("POST", path), 2u);
    Aged(step, std::chrono::seconds(121));
    Sync();
    EXPECT_EQ(Sent("POST", path), 3u);
    EXPECT_EQ(LastStep(id, "instance_suspend").Status, "no_task");
    EXPECT_EQ(node_.CloudStatus(upstream), "suspend");
    EXPECT_EQ(Load(id).Status, "suspended");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ?", {id}), 1);
  }
}

// A suspension the node refuses (or that stayed busy past its last wait) leaves the instance as the
// node shows it: active while its server runs, waiting for an administrator, and not suspended
// again for the same expiry; suspended when the node shows it suspended all the same.
TEST_F(ExpirySuspensionTest, ARefusedSuspensionLeavesTheInstanceAsTheNodeShowsIt) {
  const std::int64_t id = Expired();
  node_.Script("POST", SuspendPath(12), JsonReply(400, {{"msg", "suspend rejected"}}));
  EXPECT_EQ(Lifecycle().Failed, 1);
  EXPECT_EQ(LastStep(id, "instance_suspend").Status, "failed");
  EXPECT_EQ(Load(id).Status, "active");
  EXPECT_FALSE(Load(id).SuspendType);
  EXPECT_EQ(Notices(id, "Instance suspend failed"), 1);
  EXPECT_EQ(Notices(id, "Instance suspended"), 0);

  // An administrator's retry sends it again, and the owner hears it took effect.
  node_.Unscript("POST", SuspendPath(12));
  AdminUpstreamActionUpdate(*service_, LastStep(id, "instance_suspend").ID, "submitted", "");
  Sync();
  EXPECT_EQ(Sent("POST", SuspendPath(12)), 2u);
  EXPECT_EQ(node_.CloudStatus(12), "suspend");
  EXPECT_EQ(Load(id).Status, "suspended");
  EXPECT_EQ(Notices(id, "Instance suspended"), 1);

  // Refused while the node shows the server suspended: that is the state kept.
  const std::int64_t shown = Expired(31);
  node_.SetCloudStatus(31, "suspend");
  node_.Script("POST", SuspendPath(31), JsonReply(400, {{"msg", "cloud already suspended"}}));
  EXPECT_EQ(Lifecycle().Suspended, 1);
  EXPECT_EQ(LastStep(shown, "instance_suspend").Status, "success");
  EXPECT_EQ(Load(shown).Status, "suspended");
  EXPECT_EQ(Load(shown).SuspendType.value_or(""), "due");

  // Busy at its last answer: failed for an administrator, and active here like a refusal.
  const std::int64_t busy = Expired(32);
  node_.Script("POST", SuspendPath(32), JsonReply(409, {{"msg", "cloud is busy"}}));
  Lifecycle();
  const std::int64_t step = LastStep(busy, "instance_suspend").ID;
  db::Handle(pool()).Exec("UPDATE upstream_action_logs SET attempt_count = ? WHERE id = ?",
                          {kBusyAnswersBeforeAdministrator - 1, step});
  Aged(step, hours(1));
  Sync();
  EXPECT_EQ(LastStep(busy, "instance_suspend").Status, "failed");
  EXPECT_EQ(Load(busy).Status, "active");
}

// A node that refuses every expiry suspension, or stays busy or answers nothing certain (a 500, a
// cut reply, a 200 with an error body) past the last wait, over several passes: one failed row for
// an administrator and one notice in the suspension's own wording, the owner never told
// "suspended"; at the release date the node receives the delete all the same.
TEST_F(ExpirySuspensionTest, ASuspensionThatWillNotHoldIsHandledOnceAndTheServerStillEnds) {
  const struct {
    const char* label;
    FakeHttpResponse answer;
    bool busy;  // waits after each answer, and fails at the last one
  } nodes[] = {
      {"refuses", JsonReply(400, {{"msg", "suspend rejected"}}), false},
      {"always busy", JsonReply(409, {{"msg", "cloud is busy"}}), true},
      {"always 500", JsonReply(500, {{"msg", "boom"}}), true},
      {"reply always cut", testsupport::CutReply(JsonReply(200, {{"code", 0}, {"note", std::string(400, 'x')}})), true},
      {"200 with an error body", JsonReply(200, {{"code", 500}, {"msg", "internal error"}}), true},
  };
  std::int64_t upstream = 40;
  for (const auto& n : nodes) {
    SCOPED_TRACE(n.label);
    const std::int64_t id = Expired(++upstream);
    node_.Script("POST", SuspendPath(upstream), n.answer);
    for (int pass = 0; pass < 8; ++pass) {
      Lifecycle();
      if (n.busy && LastStep(id, "instance_suspend").Status == "queued") Aged(LastStep(id, "instance_suspend").ID, hours(1));
      Sync();
    }
    const UpstreamActionLog failed = LastStep(id, "instance_suspend");
    EXPECT_EQ(failed.Status, "failed");
    EXPECT_EQ(Sent("POST", SuspendPath(upstream)), n.busy ? std::size_t(kBusyAnswersBeforeAdministrator) : 1u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ? AND action_type = 'instance_suspend'",
                     {id}),
              1);
    EXPECT_EQ(failed.ErrorMessage.value_or("").find("释放"), std::string::npos) << *failed.ErrorMessage;
    EXPECT_EQ(Notices(id, "Instance suspend failed"), 1);
    EXPECT_EQ(Notices(id, "Instance suspended"), 0);
    EXPECT_EQ(Load(id).Status, "active");
    EXPECT_EQ(Sent("DELETE", "/clouds/" + std::to_string(upstream)), 0u);

    // Seven days after the expiry the unpaid server is released though it never stopped.
    db::Handle(pool()).Exec("UPDATE instances SET expires_at = ? WHERE id = ?", {db::Now() - hours(24 * 7 + 1), id});
    db::Handle(pool()).Exec("UPDATE upstream_action_logs SET created_at = ? WHERE id = ?",
                            {db::Now() - hours(24 * 7), failed.ID});
    EXPECT_EQ(Lifecycle().Deleted, 1);
    EXPECT_EQ(Sent("DELETE", "/clouds/" + std::to_string(upstream)), 1u);
    EXPECT_EQ(Load(id).Status, "terminated");
  }
}

// An expiry suspension handed to an administrator after answers that said nothing is still read:
// while the node shows the server running it stays with them; once the node shows it suspended (it
// applied one of the sends late) the step closes done, once under sixteen runs, the instance is
// suspended here and its owner told once. Each reading waits a few minutes after the last.
TEST_F(ExpirySuspensionTest, ASuspensionLeftToAPersonIsStillRead) {
  const std::int64_t id = Expired(51);
  node_.Script("POST", SuspendPath(51), JsonReply(500, {{"msg", "boom"}}));
  for (int pass = 0; pass < 8 && LastStep(id, "instance_suspend").Status != "failed"; ++pass) {
    Lifecycle();
    if (LastStep(id, "instance_suspend").Status == "queued") Aged(LastStep(id, "instance_suspend").ID, hours(1));
    Sync();
  }
  const UpstreamActionLog handed = LastStep(id, "instance_suspend");
  ASSERT_EQ(handed.Status, "failed");
  EXPECT_EQ(handed.ErrorMessage.value_or("").rfind("上游多次未给出明确答复，到期暂停未生效，待管理员处理", 0), 0u)
      << handed.ErrorMessage.value_or("");
  EXPECT_EQ(Load(id).Status, "active");

  Aged(handed.ID, hours(1));
  Sync();
  EXPECT_EQ(LastStep(id, "instance_suspend").Status, "failed");  // still running at the node

  node_.SetCloudStatus(51, "suspend");
  Sync();  // read a moment ago
  EXPECT_EQ(LastStep(id, "instance_suspend").Status, "failed");
  Aged(handed.ID, hours(1));
  const auto outcomes = RunConcurrently(16, [&](int) { Sync(); });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
  EXPECT_EQ(LastStep(id, "instance_suspend").Status, "success");
  EXPECT_EQ(Load(id).Status, "suspended");
  EXPECT_EQ(Load(id).SuspendType.value_or(""), "due");
  EXPECT_EQ(Notices(id, "Instance suspended"), 1);
  EXPECT_EQ(Sent("POST", SuspendPath(51)), std::size_t(kBusyAnswersBeforeAdministrator));
}

// Steps left to a person are read on, except a suspension of a server released since: the node no
// longer has it, so it never shows it suspended. The release of that server and a removal of its
// disk are still read, and the node's "not found" closes both.
TEST_F(ExpirySuspensionTest, AReleasedServersSuspensionIsNoLongerReadForAPerson) {
  const std::int64_t gone = Server(15, "monthly", 3000, {{"upstream_id", 60}, {"status", "terminated"}});
  const std::int64_t live = Expired(61);
  node_.Script("GET", "/clouds/60", JsonReply(404, {{"msg", "not found"}}));
  const auto leftToAPerson = [&](std::int64_t instance, std::int64_t upstream, const std::string& type,
                                 const std::string& method, const std::string& tail) {
    return InsertRow(pool(), "upstream_action_logs",
                     {{"instance_id", instance}, {"cloud_server_id", server_}, {"upstream_id", upstream},
                      {"action_type", type}, {"source", std::string(kActionSourceLifecycle)}, {"status", "failed"},
                      {"attempt_count", kBusyAnswersBeforeAdministrator}, {"request_method", method},
                      {"request_path", "/clouds/" + std::to_string(upstream) + tail}});
  };
  const std::int64_t goneSuspension = leftToAPerson(gone, 60, "instance_suspend", "POST", "/suspend");
  const std::int64_t goneDisk = leftToAPerson(gone, 60, "disk_delete", "DELETE", "/disks/5");
  const std::int64_t goneRelease = leftToAPerson(gone, 60, "instance_delete", "DELETE", "");
  const std::int64_t liveSuspension = leftToAPerson(live, 61, "instance_suspend", "POST", "/suspend");

  recheckStepsLeftToAPerson(*service_, 100);
  const auto stored = [](std::int64_t step) { return *db::FindByID<UpstreamActionLog>(db::Handle(pool()), step); };
  EXPECT_EQ(stored(goneSuspension).Status, "failed");
  EXPECT_FALSE(stored(goneSuspension).LastCheckedAt);
  EXPECT_EQ(stored(goneDisk).Status, "success");
  EXPECT_EQ(stored(goneRelease).Status, "success");
  EXPECT_EQ(stored(liveSuspension).Status, "failed");  // the node shows it running
  EXPECT_TRUE(stored(liveSuspension).LastCheckedAt);
  EXPECT_EQ(Sent("GET", "/clouds/60"), 2u);
}

// A server its owner suspended, then left unpaid past the release date, is released as an
// identical server never suspended is; an administrator's suspension keeps it.
TEST_F(ExpirySuspensionTest, AnOwnersSuspensionDoesNotKeepAnUnpaidServer) {
  const struct {
    const char* label;
    const char* status;
    const char* suspendType;
    bool released;
  } servers[] = {
      {"never suspended", "active", nullptr, true},
      {"suspended by its owner", "suspended", "user", true},
      {"suspended for its expiry", "suspended", "due", true},
      {"suspended by an administrator", "suspended", "admin", false},
  };
  std::int64_t upstream = 60;
  for (const auto& sv : servers) {
    SCOPED_TRACE(sv.label);
    const std::int64_t id = Expired(++upstream, {{"expires_at", db::Now() - hours(24 * 8)}, {"status", sv.status}});
    if (sv.suspendType) db::Handle(pool()).Exec("UPDATE instances SET suspend_type = ? WHERE id = ?", {std::string(sv.suspendType), id});
    Lifecycle();
    EXPECT_EQ(Sent("DELETE", "/clouds/" + std::to_string(upstream)), sv.released ? 1u : 0u);
    EXPECT_EQ(Load(id).Status, sv.released ? "terminated" : "suspended");
    EXPECT_EQ(Notices(id, "Instance released"), sv.released ? 1 : 0);
  }
}

// A suspension whose node task fails later is refused all the same: the instance is active again.
TEST_F(ExpirySuspensionTest, ASuspensionTaskThatFailsLeavesTheInstanceActive) {
  const std::int64_t id = Expired();
  node_.Script("POST", SuspendPath(12), JsonReply(200, {{"data", {{"taskid", 91}}}}));
  node_.SetTask(91, {testsupport::UpstreamJson{{"status", "failed"}, {"msg", "suspend task failed"}}});
  EXPECT_EQ(Lifecycle().Suspended, 1);
  EXPECT_EQ(Load(id).Status, "suspended");
  Sync();
  EXPECT_EQ(LastStep(id, "instance_suspend").Status, "failed");
  EXPECT_EQ(Load(id).Status, "active");
}

// A due-suspended server renewed by its owner runs again: one unsuspend when the node keeps the
// suspension (also when the renewal's task ends later), nothing more when the renewal lifted it.
TEST_F(ExpirySuspensionTest, APaidRenewalRunsTheSuspendedServerAgain) {
  const struct {
    const char* label;
    bool renewalLifts;
    bool renewalTask;
    std::size_t unsuspends;
  } cases[] = {
      {"node keeps the suspension", false, false, 1},
      {"node keeps it, renewal by task", false, true, 1},
      {"node lifts it with the renewal", true, false, 0},
  };
  std::int64_t task = 800;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    node_.KeepSuspensions(c.renewalLifts);
    node_.SetCloudStatus(12, "on");
    const std::int64_t id = Expired();
    ASSERT_EQ(Lifecycle().Suspended, 1);
    ASSERT_EQ(node_.CloudStatus(12), "suspend");
    const std::size_t before = Sent("POST", "/clouds/12/unsuspend");
    if (c.renewalTask) {
      node_.Script("POST", "/clouds/12/renew", JsonReply(200, {{"data", {{"taskid", ++task}}}}));
      node_.SetTask(task, {testsupport::UpstreamJson{{"status", "done"}}});
    }

    RenewInstance(*service_, user_, id, 1);
    EXPECT_EQ(Load(id).Status, "active");
    Sync();
    Sync();
    EXPECT_EQ(Sent("POST", "/clouds/12/unsuspend") - before, c.unsuspends);
    EXPECT_EQ(node_.CloudStatus(12), "on");
    if (!c.unsuspends) {
      // Shown running, it is read once more after the settle time before it is closed unsent.
      EXPECT_EQ(LastStep(id, "instance_unsuspend").Status, "queued");
      Aged(LastStep(id, "instance_unsuspend").ID, std::chrono::hours(1));
      Sync();
      EXPECT_EQ(Sent("POST", "/clouds/12/unsuspend") - before, 0u);
    }
    const UpstreamActionLog unsuspend = LastStep(id, "instance_unsuspend");
    EXPECT_EQ(unsuspend.Status, c.unsuspends ? "no_task" : "superseded");
    EXPECT_EQ(unsuspend.Source, "renewal");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ? AND action_type = "
                     "'instance_unsuspend'",
                     {id}),
              1);
    node_.Unscript("POST", "/clouds/12/renew");
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
  }
}

// Each answer the node gives the unsuspend: the renewal stays paid whatever it says; a refusal
// closes the unsuspend for an administrator, an answer that says nothing sends it again later.
TEST_F(ExpirySuspensionTest, TheUnsuspendsAnswerNeverMovesTheRenewalsMoney) {
  const struct {
    const char* name;
    FakeHttpResponse reply;
    const char* status;  // of the unsuspend after the renewal
  } answers[] = {
      {"2xx", JsonReply(200, {{"code", 0}, {"msg", "success"}}), "no_task"},
      {"400", JsonReply(400, {{"msg", "instance does not need unsuspend"}}), "failed"},
      {"404", JsonReply(404, {{"msg", "cloud not found"}}), "failed"},
      {"409 busy", JsonReply(409, {{"msg", "cloud is busy"}}), "queued"},
      {"423 locked", JsonReply(423, {{"msg", "locked"}}), "queued"},
      {"500", JsonReply(500, {{"msg", "boom"}}), "queued"},
      {"deadline", testsupport::SilentReply(), "queued"},
      {"reply cut mid-body", testsupport::CutReply(JsonReply(200, {{"code", 0}, {"note", std::string(400, 'x')}})),
       "queued"},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.name);
    SetBalance(100000);
    node_.SetCloudStatus(12, "on");
    const std::int64_t id = Expired();
    ASSERT_EQ(Lifecycle().Suspended, 1);
    node_.Script("POST", "/clouds/12/unsuspend", a.reply);
    // A short deadline for the node that never answers only: the others answer at once.
    if (testsupport::IsSilent(a.reply)) outbox_testing::setSendDeadline(std::chrono::milliseconds(500));
    RenewInstance(*service_, user_, id, 1);
    outbox_testing::setSendDeadline(std::nullopt);
    EXPECT_EQ(LastStep(id, "instance_unsuspend").Status, a.status);
    EXPECT_EQ(Balance(), 97000);
    EXPECT_EQ(Orders().back().Status, "paid");
    EXPECT_EQ(LastStep(id, "instance_renew").Status, "no_task");
    EXPECT_EQ(Load(id).Status, "active");

    // Sent again by the task only when its answer said nothing (a busy node after its wait).
    node_.Unscript("POST", "/clouds/12/unsuspend");
    const std::size_t sent = Sent("POST", "/clouds/12/unsuspend");
    Aged(LastStep(id, "instance_unsuspend").ID, hours(1));
    Sync();
    EXPECT_EQ(Sent("POST", "/clouds/12/unsuspend") - sent, std::string(a.status) == "queued" ? 1u : 0u);
    EXPECT_EQ(Balance(), 97000);
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
  }
}

// An unpaid server nothing can suspend or release (no upstream resource) past its release date:
// one failed row of each for an administrator and one notice, not one per pass.
TEST_F(ExpirySuspensionTest, AServerNothingCanReleaseIsHandedOverOnce) {
  const std::int64_t id = Server(std::nullopt, "monthly", 3000,
                                 {{"expires_at", db::Now() - hours(24 * 8)}, {"upstream_id", db::Value(nullptr)}});
  for (int pass = 0; pass < 4; ++pass) Lifecycle();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ? AND action_type = 'instance_delete' "
                   "AND status = 'failed'",
                   {id}),
            1);
  EXPECT_EQ(Notices(id, "Instance release failed"), 1);
  EXPECT_EQ(Load(id).Status, "active");
}

// A term ends whatever paid step is undecided: {the node refused the suspension at the expiry, an
// administrator lifted it} x {a disk create, an upgrade, a renewal answered 502}. Past the release
// date the release waits for the step ("delivered" must find the server), but one run suspends the
// server at the node all the same; once the step is decided the next run releases it.
TEST_F(ExpirySuspensionTest, ATermEndsWhateverPaidStepIsUndecided) {
  enum class Kept { Refused, Lifted };
  struct Step {
    const char* label;
    const char* type;
    const char* suffix;
  };
  const Step steps[] = {{"disk create", "disk_create", "/disks"},
                        {"upgrade", "upgrade", "/upgrade"},
                        {"renewal", "instance_renew", "/renew"}};
  std::int64_t upstream = 100;
  for (const Kept kept : {Kept::Refused, Kept::Lifted}) {
    for (const Step& st : steps) {
      SCOPED_TRACE(std::string(kept == Kept::Refused ? "suspension refused, " : "suspension lifted, ") + st.label);
      const std::int64_t up = ++upstream;
      const std::string base = "/clouds/" + std::to_string(up);
      SetBalance(100000);
      const std::int64_t id = Server(15, "monthly", 3000, {{"upstream_id", up}});
      node_.Script("POST", base + st.suffix, JsonReply(502, {{"msg", "bad gateway"}}));
      if (std::string(st.type) == "disk_create") {
        CreateInstanceDisk(*service_, user_, id, Json{{"size", 20}});
      } else if (std::string(st.type) == "upgrade") {
        UpgradeInstance(*service_, user_, id, Json{{"product_id", target_}});
      } else {
        RenewInstance(*service_, user_, id, 1);
      }
      const std::int64_t step = LastStep(id, st.type).ID;
      ASSERT_EQ(LastStep(id, st.type).Status, "running");

      // Expired: its suspension refused by the node, or taken and then lifted by an administrator.
      db::Handle(pool()).Exec("UPDATE instances SET expires_at = ? WHERE id = ?", {db::Now() - hours(1), id});
      if (kept == Kept::Refused) node_.Script("POST", base + "/suspend", JsonReply(400, {{"msg", "suspend rejected"}}));
      Lifecycle();
      if (kept == Kept::Refused) {
        ASSERT_EQ(LastStep(id, "instance_suspend").Status, "failed");
        node_.Unscript("POST", base + "/suspend");
      } else {
        ASSERT_EQ(node_.CloudStatus(up), "suspend");
        AdminUnsuspendUserInstance(*service_, 1, user_, id, Json::object());
      }
      ASSERT_EQ(Load(id).Status, "active");
      ASSERT_EQ(node_.CloudStatus(up), "on");

      // Past the release date, the step still undecided: suspended, not released.
      db::Handle(pool()).Exec("UPDATE instances SET expires_at = ? WHERE id = ?", {db::Now() - hours(24 * 8), id});
      db::Handle(pool()).Exec("UPDATE upstream_action_logs SET created_at = ? WHERE instance_id = ? AND "
                              "action_type = 'instance_suspend'",
                              {db::Now() - hours(24 * 8 - 1), id});
      Lifecycle();
      EXPECT_EQ(Load(id).Status, "suspended");
      EXPECT_EQ(node_.CloudStatus(up), "suspend");
      EXPECT_EQ(Sent("DELETE", base), 0u);
      Lifecycle();
      EXPECT_EQ(Load(id).Status, "suspended");

      // Decided: released on the next run.
      AdminUpstreamActionUpdate(*service_, step, "manual_handled", "", "not_delivered");
      Lifecycle();
      EXPECT_EQ(Load(id).Status, "terminated");
      EXPECT_EQ(Sent("DELETE", base), 1u);
    }
  }
}

// Servers past their release date whose release waits for an undecided paid step and that have
// nothing else to do (suspended already, or their suspension at the release date refused), more of
// them than one pass reads and all expired earlier, do not keep the same pass from a server that
// expired an hour ago nor from one due for release: those two are suspended and released.
TEST_F(ExpirySuspensionTest, ServersWaitingOnAStepDoNotHideOneThatExpired) {
  constexpr std::int64_t kLimit = 3;
  for (std::int64_t n = 0; n < kLimit + 2; ++n) {
    const bool suspended = n % 2 == 0;
    const std::int64_t waiting =
        Expired(400 + n, {{"expires_at", db::Now() - hours(24 * 30) + minutes(n)},
                          {"status", suspended ? "suspended" : "active"},
                          {"suspend_type", suspended ? db::Value(std::string("due")) : db::Value(nullptr)}});
    InsertRow(pool(), "upstream_action_logs",
              {{"instance_id", waiting}, {"cloud_server_id", server_}, {"order_id", std::int64_t{999}},
               {"action_type", "instance_renew"}, {"source", std::string(kActionSourceRenewal)}, {"status", "running"}});
    if (!suspended) {
      InsertRow(pool(), "upstream_action_logs",
                {{"instance_id", waiting}, {"cloud_server_id", server_}, {"action_type", "instance_suspend"},
                 {"source", std::string(kActionSourceLifecycle)}, {"status", "failed"},
                 {"created_at", db::Now() - hours(1)}});
    }
  }
  const std::int64_t expired = Expired(420);
  const std::int64_t due = Expired(421, {{"expires_at", db::Now() - hours(24 * 8)}, {"status", "suspended"},
                                         {"suspend_type", "due"}});

  const InstanceLifecycleSummary sum = ProcessInstanceLifecycle(*service_, kLimit);
  EXPECT_EQ(sum.Suspended, 1);
  EXPECT_EQ(sum.Deleted, 1);
  EXPECT_EQ(sum.Failed, 0);
  EXPECT_EQ(Load(expired).Status, "suspended");
  EXPECT_EQ(node_.CloudStatus(420), "suspend");
  EXPECT_EQ(Load(due).Status, "terminated");
  EXPECT_EQ(Sent("DELETE", "/clouds/421"), 1u);
  EXPECT_EQ(Sent("POST", SuspendPath(401)) + Sent("POST", SuspendPath(403)), 0u);
}

// Time held by staff is not sold twice: a server an administrator suspended, whose expiry passed 5
// or 40 days into the hold, is lifted {with its node, here only}: its expiry moves to the lift, no
// lifecycle run releases it, and a renewal of one cycle ends 30 days after the lift.
TEST_F(ExpirySuspensionTest, TimeHeldByStaffIsNotSoldAgain) {
  std::int64_t upstream = 300;
  for (const int heldDays : {5, 40}) {
    for (const bool atNode : {true, false}) {
      SCOPED_TRACE(std::to_string(heldDays) + " days held, lifted " + (atNode ? "with the node" : "here only"));
      SetBalance(100000);
      const std::int64_t up = ++upstream;
      const std::int64_t id =
          Server(std::nullopt, "monthly", 3000,
                 {{"upstream_id", up}, {"expires_at", db::Now() - hours(24 * heldDays)}, {"status", "suspended"},
                  {"suspend_type", atNode ? "manual" : "admin"}});
      node_.SetCloudStatus(up, "suspend");
      const db::Time liftedFrom = db::Now();
      if (atNode) {
        AdminUnsuspendUserInstance(*service_, 1, user_, id, Json::object());
      } else {
        AdminSetInstanceStatus(*service_, id, "active", Json{{"suspend_type", nullptr}});
      }
      const db::Time liftedBy = db::Now();
      ASSERT_EQ(Load(id).Status, "active");
      ASSERT_TRUE(Load(id).ExpiresAt);
      EXPECT_GE(*Load(id).ExpiresAt, liftedFrom);
      EXPECT_LE(*Load(id).ExpiresAt, liftedBy);

      Lifecycle();
      EXPECT_NE(Load(id).Status, "terminated");
      EXPECT_EQ(Sent("DELETE", "/clouds/" + std::to_string(up)), 0u);
      RenewInstance(*service_, user_, id, 1);
      const db::Time renewedBy = db::Now();
      EXPECT_GE(*Load(id).ExpiresAt, liftedFrom + hours(24 * 30));
      EXPECT_LE(*Load(id).ExpiresAt, renewedBy + hours(24 * 30));
      EXPECT_EQ(Balance(), 97000);
      Lifecycle();
      EXPECT_EQ(Load(id).Status, "active");
    }
  }
}

// The lift of a staff hold writes the server's new status and its moved expiry as one: a lifecycle
// run that comes right after the status was written never finds the lifted server running with the
// expiry that passed during the hold (it would release it at once).
TEST_F(ExpirySuspensionTest, ALiftedStaffHoldIsNeverSeenWithItsOldExpiry) {
  const std::int64_t up = 350;
  const std::int64_t id = Server(std::nullopt, "monthly", 3000,
                                 {{"upstream_id", up}, {"expires_at", db::Now() - hours(24 * 40)},
                                  {"status", "suspended"}, {"suspend_type", "manual"}});
  node_.SetCloudStatus(up, "suspend");
  // Right after the statement that lifts the status, the lifecycle runs once.
  std::atomic<int> stage{0};
  db::testing::setStatementFault([&](std::string_view sql, bool) {
    if (stage == 0 && sql.starts_with("UPDATE `instances` SET `status` = ?, `suspend_type` = ?")) {
      stage = 1;
    } else if (stage == 1) {
      stage = 2;
      Lifecycle();
    }
  });
  AdminUnsuspendUserInstance(*service_, 1, user_, id, Json::object());
  db::testing::setStatementFault(nullptr);
  ASSERT_EQ(stage.load(), 2);
  EXPECT_NE(Load(id).Status, "terminated");
  EXPECT_EQ(Sent("DELETE", "/clouds/" + std::to_string(up)), 0u);
  EXPECT_GE(*Load(id).ExpiresAt, db::Now() - hours(1));
}

// A released server's paid disks end with it, whichever way it is released: no paid disk row of it
// stays active.
TEST_F(ExpirySuspensionTest, PaidDisksEndWithTheReleasedServer) {
  const struct {
    const char* label;
    std::function<void(std::int64_t id)> release;
    const char* ended = "terminated";
  } ways[] = {
      {"lifecycle release", [&](std::int64_t id) {
         db::Handle(pool()).Exec("UPDATE instances SET expires_at = ? WHERE id = ?", {db::Now() - hours(24 * 8), id});
         Lifecycle();
       }},
      {"administrator deletes it with its node", [&](std::int64_t id) { AdminDeleteUserInstance(*service_, 1, user_, id); }},
      {"administrator terminates it here", [&](std::int64_t id) { AdminSetInstanceStatus(*service_, id, "terminated"); }},
      {"administrator edits its status to terminated",
       [&](std::int64_t id) { AdminUpdateInstance(*service_, AdminCaller{1, "admin"}, id, Json{{"status", "terminated"}}); }},
      {"administrator edits its status to cancelled",
       [&](std::int64_t id) { AdminUpdateInstance(*service_, AdminCaller{1, "admin"}, id, Json{{"status", "cancelled"}}); },
       "cancelled"},
  };
  std::int64_t upstream = 200;
  for (const auto& w : ways) {
    SCOPED_TRACE(w.label);
    const std::int64_t id = Server(15, "monthly", 3000, {{"upstream_id", ++upstream}});
    ActiveDisk(id, 1000, {{"upstream_disk_id", std::int64_t{7}}});
    ActiveDisk(id, 2000);
    w.release(id);
    EXPECT_EQ(Load(id).Status, w.ended);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM instance_disk_addons WHERE instance_id = ? AND status = 'active'", {id}), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM instance_disk_addons WHERE instance_id = ? AND status = 'released'", {id}), 2);
  }
}

// The node busy with the renewal's task answers the unsuspend 409, 423 or a refusal saying so, two
// or three times: the unsuspend is sent again after the suspension's growing wait until the node
// runs the server; the renewal is charged once.
TEST_F(ExpirySuspensionTest, ABusyNodeGetsTheRenewalsUnsuspendAgainUntilTheServerRuns) {
  const struct {
    const char* label;
    FakeHttpResponse busy;
    int busyAnswers;
  } answers[] = {
      {"409 twice", JsonReply(409, {{"msg", "cloud is busy"}}), 2},
      {"423 three times", JsonReply(423, {{"msg", "locked"}}), 3},
      {"400 saying busy, twice", JsonReply(400, {{"msg", "task is running"}}), 2},
  };
  std::int64_t upstream = 80;
  for (const auto& a : answers) {
    SCOPED_TRACE(a.label);
    SetBalance(3000);
    const std::int64_t id = Expired(++upstream);
    const std::string path = "/clouds/" + std::to_string(upstream) + "/unsuspend";
    ASSERT_EQ(Lifecycle().Suspended, 1);
    ASSERT_EQ(node_.CloudStatus(upstream), "suspend");
    node_.Script("POST", path, a.busy);

    RenewInstance(*service_, user_, id, 1);
    const std::int64_t step = LastStep(id, "instance_unsuspend").ID;
    EXPECT_EQ(LastStep(id, "instance_unsuspend").Status, "queued");
    for (int i = 1; i < a.busyAnswers; ++i) {
      Sync();  // inside its wait: not sent
      EXPECT_EQ(Sent("POST", path), static_cast<std::size_t>(i));
      Aged(step, hours(1));
      const std::vector<std::string> runs = RunConcurrently(16, [&](int) { Sync(); });
      EXPECT_EQ(testsupport::Count(runs, "ok"), 16);
      EXPECT_EQ(Sent("POST", path), static_cast<std::size_t>(i + 1));
      EXPECT_EQ(LastStep(id, "instance_unsuspend").AttemptCount, i + 1);
    }
    node_.Unscript("POST", path);
    Aged(step, hours(1));
    Sync();
    EXPECT_EQ(Sent("POST", path), static_cast<std::size_t>(a.busyAnswers + 1));
    EXPECT_EQ(LastStep(id, "instance_unsuspend").Status, "no_task");
    EXPECT_EQ(node_.CloudStatus(upstream), "on");
    EXPECT_EQ(Load(id).Status, "active");
    EXPECT_EQ(Balance(), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM orders WHERE user_id = ? AND remark LIKE ?",
                     {user_, "实例 #" + std::to_string(id) + " 续费%"}),
              1);
    EXPECT_EQ(Notices(id, "Renewed instance not running"), 0);
  }
}

// A node that refuses the renewal's unsuspend, or is still busy at its last answer: the paid server
// that does not run is in the administrators' failed list in its own wording and its owner is told
// once; a later run that finds the node running it closes the row.
TEST_F(ExpirySuspensionTest, ARenewedServerLeftStoppedGoesToAnAdministratorOnce) {
  const struct {
    const char* label;
    FakeHttpResponse answer;
    bool busy;
  } answers[] = {
      {"refused", JsonReply(400, {{"msg", "unsuspend rejected"}}), false},
      {"busy at the last answer", JsonReply(409, {{"msg", "cloud is busy"}}), true},
  };
  std::int64_t upstream = 90;
  for (const auto& a : answers) {
    SCOPED_TRACE(a.label);
    SetBalance(3000);
    const std::int64_t id = Expired(++upstream);
    const std::string path = "/clouds/" + std::to_string(upstream) + "/unsuspend";
    ASSERT_EQ(Lifecycle().Suspended, 1);
    node_.Script("POST", path, a.answer);
    RenewInstance(*service_, user_, id, 1);
    const std::int64_t step = LastStep(id, "instance_unsuspend").ID;
    if (a.busy) {
      db::Handle(pool()).Exec("UPDATE upstream_action_logs SET attempt_count = ? WHERE id = ?",
                              {kBusyAnswersBeforeAdministrator - 1, step});
      Aged(step, hours(1));
      Sync();
    }
    const UpstreamActionLog failed = LastStep(id, "instance_unsuspend");
    EXPECT_EQ(failed.Status, "failed");
    EXPECT_NE(failed.ErrorMessage.value_or("").find("已续费实例"), std::string::npos) << failed.ErrorMessage.value_or("");
    AdminUpstreamActionQuery q;
    q.Status = "failed";
    q.InstanceID = id;
    const Json listed = AdminListUpstreamActions(*service_, q);
    ASSERT_EQ(listed["total"], 1) << listed.dump();
    EXPECT_EQ(listed["items"][0]["action_type"], "instance_unsuspend");
    EXPECT_EQ(Balance(), 0);
    EXPECT_EQ(Orders().back().Status, "paid");

    // Told once, however many runs read the node meanwhile.
    Sync();
    Aged(step, hours(1));
    Sync();
    EXPECT_EQ(Notices(id, "Renewed instance not running"), 1);
    EXPECT_EQ(LastStep(id, "instance_unsuspend").Status, "failed");

    // Someone started the server at the node: the next reading closes the row.
    node_.SetCloudStatus(upstream, "on");
    Aged(step, hours(1));
    Sync();
    EXPECT_EQ(LastStep(id, "instance_unsuspend").Status, "success");
    EXPECT_EQ(Notices(id, "Renewed instance not running"), 1);
    node_.Unscript("POST", path);
  }
}

// Failed unsuspends of servers suspended or released since are never re-read (nor stamped): more
// of them than one run reads, ahead of a stopped server the node now shows running, still leave
// that server to the same run.
TEST_F(ExpirySuspensionTest, StoppedServersNoLongerMeantToRunDoNotHideARunningOne) {
  constexpr std::int64_t kLimit = 3;
  for (std::int64_t n = 0; n < kLimit + 2; ++n) {
    const std::int64_t gone = Server(15, "monthly", 3000,
                                     {{"upstream_id", 200 + n}, {"status", n % 2 ? "terminated" : "suspended"}});
    InsertRow(pool(), "upstream_action_logs",
              {{"instance_id", gone}, {"cloud_server_id", server_}, {"action_type", "instance_unsuspend"},
               {"source", std::string(kActionSourceRenewal)}, {"status", "failed"}});
  }
  SetBalance(3000);
  const std::int64_t upstream = 150;
  const std::int64_t id = Expired(upstream);
  const std::string path = "/clouds/" + std::to_string(upstream) + "/unsuspend";
  ASSERT_EQ(Lifecycle().Suspended, 1);
  node_.Script("POST", path, JsonReply(400, {{"msg", "unsuspend rejected"}}));
  RenewInstance(*service_, user_, id, 1);
  const std::int64_t step = LastStep(id, "instance_unsuspend").ID;
  ASSERT_EQ(LastStep(id, "instance_unsuspend").Status, "failed");

  node_.SetCloudStatus(upstream, "on");
  Aged(step, hours(1));
  SyncPendingUpstreamActions(*service_, kLimit);
  EXPECT_EQ(LastStep(id, "instance_unsuspend").Status, "success");
  node_.Unscript("POST", path);
}

// A renewal of an active server, or of one its owner suspended, sends no unsuspend.
TEST_F(ExpirySuspensionTest, OnlyAnExpirySuspensionIsLiftedByTheRenewal) {
  for (const char* kind : {"", "user"}) {
    SCOPED_TRACE(kind);
    testsupport::Fields f{{"expires_at", db::Now() + hours(24)}};
    if (*kind) f = {{"expires_at", db::Now() + hours(24)}, {"status", "suspended"}, {"suspend_type", kind}};
    const std::int64_t id = Server(std::nullopt, "monthly", 3000, f);
    node_.SetCloudStatus(12, *kind ? "suspend" : "on");
    RenewInstance(*service_, user_, id, 1);
    Sync();
    EXPECT_EQ(Sent("POST", "/clouds/12/unsuspend"), 0u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE action_type = 'instance_unsuspend'"), 0);
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
  }
}

// A stop right after the renewal committed: sixteen runs of the upstream_actions task at once send
// the renewal once and the unsuspend once, and the node ends with the server running.
TEST_F(ExpirySuspensionTest, AStopAfterTheRenewalLeavesOneUnsuspendToTheTasks) {
  const std::int64_t id = Expired();
  ASSERT_EQ(Lifecycle().Suspended, 1);
  outbox_testing::setAfterCommitHook([](std::string_view op) {
    if (op == "renewal") throw std::runtime_error("stopped after the commit");
  });
  EXPECT_THROW(RenewInstance(*service_, user_, id, 1), std::runtime_error);
  outbox_testing::setAfterCommitHook({});
  EXPECT_EQ(Balance(), 100000 - 3000);
  EXPECT_EQ(Sent("POST", "/clouds/12/renew"), 0u);

  const std::vector<std::string> runs = RunConcurrently(16, [&](int) { Sync(); });
  EXPECT_EQ(testsupport::Count(runs, "ok"), 16);
  Sync();
  EXPECT_EQ(Sent("POST", "/clouds/12/renew"), 1u);
  EXPECT_EQ(Sent("POST", "/clouds/12/unsuspend"), 1u);
  EXPECT_EQ(node_.CloudStatus(12), "on");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ? AND action_type = "
                   "'instance_unsuspend'",
                   {id}),
            1);
  EXPECT_EQ(Load(id).Status, "active");
  EXPECT_EQ(Balance(), 100000 - 3000);
}

// The owner's changing actions on a server an administrator suspended, or that expired and was
// suspended, answer 409 before anything reaches the node, the audit trail or the balance; the same
// calls on a running server reach the node. Readings answer in every state.
TEST_F(ExpirySuspensionTest, OwnerChangesNeedARunningServer) {
  node_.Script("GET", "/clouds/12", JsonReply(200, {{"data", {{"id", 12}, {"status", "on"},
                                                             {"disk", {{{"id", 4}}, {{"id", 9}}}}}}}));
  node_.Script("GET", "/clouds/12/nat_acl", JsonReply(200, {{"data", {{"list", {{{"id", 8}, {"int_port", 22}}}}}}}));
  node_.Script("GET", "/clouds/12/snapshots", JsonReply(200, {{"data", {{"list", {{{"id", 5}, {"disk_id", 4}}}}}}}));
  node_.Script("GET", "/clouds/12/cron_snap", JsonReply(200, {{"data", {{{"id", 6}, {"name", "daily"}}}}}));
  const std::int64_t id = Server(15);
  // Disk 9 is 30 GB at the node: the resize is priced from it.
  node_.Script("GET", "/clouds/12", JsonReply(200, {{"data", {{"id", 12}, {"status", "on"},
                                                             {"disk", {{{"id", 4}}, {{"id", 9}, {"size", 30}}}}}}}));
  const struct {
    const char* method;
    const char* path;
    Json body;
  } actions[] = {
      {"POST", "/nat-acl", {{"name", "ssh"}, {"int_port", 22}, {"ext_port", 10022}}},
      {"DELETE", "/nat-acl/8", nullptr},
      {"POST", "/disks/4/snapshots", {{"name", "before upgrade"}}},
      {"DELETE", "/snapshots/5", nullptr},
      {"POST", "/cron-snapshots", {{"name", "daily"}, {"disk_id", 4}}},
      {"DELETE", "/cron-snapshots/6", nullptr},
      {"POST", "/disks/4/mount", Json::object()},
      {"DELETE", "/disks/4/detach", nullptr},
      {"DELETE", "/disks/4", nullptr},
      {"POST", "/disks", {{"size", 30}}},
      {"PUT", "/disks/9/resize", {{"size", 40}}},
      {"POST", "/upgrade", {{"product_id", target_}}},
  };
  const struct {
    const char* label;
    const char* suspendType;  // nullptr: running
    db::Time::duration expiresIn;
  } states[] = {
      {"suspended by an administrator", "admin", hours(24 * 15)},
      {"expired and suspended", "due", -hours(24)},
      {"running", nullptr, hours(24 * 15)},
  };
  for (const auto& st : states) {
    db::Handle(pool()).Exec(
        "UPDATE instances SET status = ?, suspend_type = ?, expires_at = ? WHERE id = ?",
        {std::string(st.suspendType ? "suspended" : "active"),
         st.suspendType ? db::Value(std::string(st.suspendType)) : db::Value(nullptr), db::Now() + st.expiresIn, id});
    for (const auto& a : actions) {
      SCOPED_TRACE(std::string(st.label) + ": " + a.method + " " + a.path);
      const std::size_t calls = node_.Calls().size();
      const std::int64_t rows = scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ?", {id});
      const std::int64_t balance = Balance();
      Reply r = Do(a.method, Path(id, a.path), a.body);
      if (st.suspendType) {
        EXPECT_EQ(r.status, 409) << r.body.dump();
        EXPECT_EQ(r.detail(), "实例已暂停，无法执行该操作");
        EXPECT_EQ(node_.Calls().size(), calls);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ?", {id}), rows);
        EXPECT_EQ(Balance(), balance);
      } else {
        EXPECT_EQ(r.status, 200) << r.body.dump();
        EXPECT_GT(node_.Calls().size(), calls);
      }
    }
    for (const char* reading : {"/nat-acl", "/snapshots", "/cron-snapshots", "/actions"}) {
      EXPECT_EQ(Do("GET", Path(id, reading)).status, 200) << st.label << " " << reading;
    }
  }
}

}  // namespace
}  // namespace orv::commerce::testing

namespace orv::commerce::testing {
namespace {

using OJson = nlohmann::ordered_json;

// Plugin products whose plugins carry the suspension and the renewal: "demo_cloud" declares
// "unsuspend", "bare_cloud" does not; "keep_cloud" renews and terminates but cannot suspend.
class PluginRenewalRunTest : public PaidChangesTest {
 protected:
  std::shared_ptr<plugins::Service> pluginService() override { return root_.NewService(); }
  void SetUp() override {
    PaidChangesTest::SetUp();
    for (auto* plugin : {&withUnsuspend_, &without_, &noSuspend_}) {
      plugin->Reply("provision.manage", "*", {{"ok", true}, {"result", {{"message", "done"}}}});
    }
  }
  void TearDown() override {
    outbox_testing::setAfterCommitHook({});
    PaidChangesTest::TearDown();
  }
  // An instance of a product of `plugin` that expired an hour ago.
  std::int64_t Expired(const std::string& plugin) {
    const std::int64_t product =
        testsupport::SeedProduct(pool(), {{"api_type", "plugin"}, {"api_identifier", plugin}}, "monthly", 30.0).product_id;
    return Server(std::nullopt, "monthly", 3000, {{"product_id", product}, {"expires_at", db::Now() - std::chrono::hours(1)}});
  }
  static std::size_t Actions(const testsupport::TestProvisionPlugin& plugin, const std::string& action) {
    std::size_t n = 0;
    for (const auto& call : plugin.Calls()) {
      if (call["params"].value("action", "") == action) ++n;
    }
    return n;
  }
  std::int64_t PluginUnsuspendRows(std::int64_t id) {
    return scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ? AND action_type = 'instance_unsuspend'",
                  {id});
  }

  testsupport::TestPluginRoot root_;
  testsupport::TestProvisionPlugin withUnsuspend_{root_, "demo_cloud"};
  testsupport::TestProvisionPlugin without_{
      root_, "bare_cloud", OJson::parse(R"([{"key":"renew"},{"key":"terminate"},{"key":"suspend"}])")};
  testsupport::TestProvisionPlugin noSuspend_{root_, "keep_cloud",
                                              OJson::parse(R"([{"key":"renew"},{"key":"terminate"}])")};
};

// A server whose plugin cannot suspend reaches its expiry: the plugin's refusal is recorded once
// for an administrator (not on every pass, and the plugin is never asked), the server runs on
// meanwhile, and it is released through the plugin at its release date, {after the suspension's
// days, on the suspension's own day}.
TEST_F(PluginRenewalRunTest, AServerItsPluginCannotSuspendIsReleasedAtItsDate) {
  const struct {
    const char* label;
    const char* suspendDays;
    int releaseDays;
  } cases[] = {{"suspension at the expiry, release 7 days later", "0", 7},
               {"suspension and release 7 days after the expiry", "7", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testsupport::SeedSettingRaw(pool(), std::string(kLifecycleSuspendDaysKey), c.suspendDays);
    testsupport::SeedSettingRaw(pool(), std::string(kLifecycleDeleteDaysKey), std::to_string(c.releaseDays));
    const std::int64_t id = Expired("keep_cloud");
    const int suspendDays = std::stoi(c.suspendDays);
    const auto failedSuspensions = [&] {
      return scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ? AND action_type = "
                    "'instance_suspend' AND source = 'lifecycle' AND status = 'failed'",
                    {id});
    };
    // Days pass for the server and for what was recorded of it.
    const auto daysPass = [&](int days) {
      db::Handle(pool()).Exec("UPDATE instances SET expires_at = expires_at - INTERVAL ? DAY WHERE id = ?",
                              {std::int64_t{days}, id});
      db::Handle(pool()).Exec("UPDATE upstream_action_logs SET created_at = created_at - INTERVAL ? DAY "
                              "WHERE instance_id = ?",
                              {std::int64_t{days}, id});
    };
    daysPass(suspendDays);

    EXPECT_EQ(ProcessInstanceLifecycle(*service_, 100).Failed, 1);
    EXPECT_EQ(failedSuspensions(), 1);
    const UpstreamActionLog refused =
        db::FindOne<UpstreamActionLog>(db::Handle(pool()), "WHERE instance_id = ? AND action_type = 'instance_suspend'",
                                       {id})
            .value_or(UpstreamActionLog{});
    EXPECT_EQ(refused.ErrorMessage.value_or(""), "provision plugin does not support action: suspend");
    EXPECT_EQ(Load(id).Status, "active");
    if (c.releaseDays > suspendDays) {
      for (int pass = 0; pass < 3; ++pass) {
        const InstanceLifecycleSummary sum = ProcessInstanceLifecycle(*service_, 100);
        EXPECT_EQ(sum.Failed + sum.Suspended + sum.Deleted, 0);
      }
      EXPECT_EQ(failedSuspensions(), 1);
      EXPECT_EQ(Load(id).Status, "active");
      daysPass(c.releaseDays - suspendDays);
    }

    const std::size_t terminates = Actions(noSuspend_, "terminate");
    EXPECT_EQ(ProcessInstanceLifecycle(*service_, 100).Deleted, 1);
    ProcessInstanceLifecycle(*service_, 100);
    EXPECT_EQ(Load(id).Status, "terminated");
    EXPECT_EQ(Actions(noSuspend_, "terminate") - terminates, 1u);
    EXPECT_EQ(Actions(noSuspend_, "suspend"), 0u);
    EXPECT_EQ(failedSuspensions(), 1);
  }
}

// The expiry pass suspended a plugin server through its plugin; a paid renewal sends the plugin's
// "unsuspend" once after the renewal was delivered, when the plugin declares it; a plugin without
// it gets the renewal alone, as before.
TEST_F(PluginRenewalRunTest, ARenewedPluginServerRunsAgainWhenItsPluginCan) {
  const struct {
    const char* label;
    testsupport::TestProvisionPlugin* plugin;
    std::size_t unsuspends;
  } cases[] = {{"declares unsuspend", &withUnsuspend_, 1}, {"without unsuspend", &without_, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SetBalance(3000);
    const std::int64_t id = Expired(c.plugin->id());
    ASSERT_EQ(ProcessInstanceLifecycle(*service_, 100).Suspended, 1);
    ASSERT_EQ(Actions(*c.plugin, "suspend"), 1u);
    ASSERT_EQ(Load(id).Status, "suspended");

    RenewInstance(*service_, user_, id, 1);
    SyncPendingUpstreamActions(*service_, 100);
    SyncPendingUpstreamActions(*service_, 100);
    EXPECT_EQ(Actions(*c.plugin, "renew"), 1u);
    EXPECT_EQ(Actions(*c.plugin, "unsuspend"), c.unsuspends);
    EXPECT_EQ(PluginUnsuspendRows(id), static_cast<std::int64_t>(c.unsuspends));
    EXPECT_EQ(Load(id).Status, "active");
    EXPECT_EQ(Balance(), 0);
  }
}

// A stop right after the renewal committed: the task delivers the plugin's renewal and then its
// unsuspend, once each, also with sixteen runs at once; an instance suspended again before the
// unsuspend went out keeps its suspension.
TEST_F(PluginRenewalRunTest, AStopAfterTheRenewalLeavesThePluginsUnsuspendToTheTask) {
  SetBalance(3000);
  const std::int64_t id = Expired("demo_cloud");
  ASSERT_EQ(ProcessInstanceLifecycle(*service_, 100).Suspended, 1);
  outbox_testing::setAfterCommitHook([](std::string_view op) {
    if (op == "renewal") throw std::runtime_error("stopped after the commit");
  });
  EXPECT_THROW(RenewInstance(*service_, user_, id, 1), std::runtime_error);
  outbox_testing::setAfterCommitHook({});
  EXPECT_EQ(Actions(withUnsuspend_, "renew"), 0u);
  const std::vector<std::string> runs =
      testsupport::RunConcurrently(16, [&](int) { SyncPendingUpstreamActions(*service_, 100); });
  EXPECT_EQ(testsupport::Count(runs, "ok"), 16);
  SyncPendingUpstreamActions(*service_, 100);
  EXPECT_EQ(Actions(withUnsuspend_, "renew"), 1u);
  EXPECT_EQ(Actions(withUnsuspend_, "unsuspend"), 1u);
  EXPECT_EQ(Load(id).Status, "active");
  EXPECT_EQ(Balance(), 0);

  // Suspended again (by an administrator, say) before a second renewal's unsuspend went out.
  db::Handle(pool()).Exec("UPDATE instances SET status = 'suspended', suspend_type = 'due', expires_at = ? WHERE id = ?",
                          {db::Now() - std::chrono::hours(1), id});
  SetBalance(3000);
  outbox_testing::setAfterCommitHook([&](std::string_view op) {
    if (op == "renewal") throw std::runtime_error("stopped after the commit");
  });
  EXPECT_THROW(RenewInstance(*service_, user_, id, 1), std::runtime_error);
  outbox_testing::setAfterCommitHook({});
  db::Handle(pool()).Exec("UPDATE instances SET status = 'suspended', suspend_type = 'admin' WHERE id = ?", {id});
  SyncPendingUpstreamActions(*service_, 100);
  SyncPendingUpstreamActions(*service_, 100);
  EXPECT_EQ(Actions(withUnsuspend_, "renew"), 2u);
  EXPECT_EQ(Actions(withUnsuspend_, "unsuspend"), 1u);
  EXPECT_EQ(Load(id).Status, "suspended");
}

}  // namespace
}  // namespace orv::commerce::testing
