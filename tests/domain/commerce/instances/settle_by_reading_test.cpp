// Paid changes decided by what the node shows once it settles, never by one answer: a node that
// acts on a call and then answers it in any way (a lost reply, busy, "no change", a refusal of a
// resend), applies it late or never, or cannot be read for a while. After the upstream_actions
// task, the node and the money agree: the change at the node <=> paid for it; the node as before
// <=> the money back once; a disk the node makes after its money went back is released.
#include <functional>
#include <mutex>

#include "domain/commerce/upstream/action_sync.h"
#include "domain/commerce/upstream/outbox.h"
#include "domain/commerce/upstream/person_queue.h"
#include "paid_changes_fixture.h"

namespace orv::commerce::testing {
namespace {

using testsupport::FakeHttpResponse;
using testsupport::JsonReply;
using testsupport::RunConcurrently;
using testsupport::TextReply;
using testsupport::UpstreamCall;
using testsupport::UpstreamJson;

// What the node holds for upstream resource 12: its cores, data disk 4 and any disks it made, its
// due date. Every reading answers from it; a reading may be made to fail.
struct NodeModel {
  std::mutex mu;
  int cpu = 2;
  std::vector<std::pair<std::int64_t, std::int64_t>> disks{{4, 20}};  // id, GB
  db::Time due = std::chrono::floor<std::chrono::seconds>(db::Now() + std::chrono::days(20));
  bool readable = true;

  FakeHttpResponse Detail() {
    std::lock_guard lock(mu);
    if (!readable) return JsonReply(500, {{"msg", "node down"}});
    UpstreamJson list = UpstreamJson::array();
    for (const auto& [id, size] : disks) list.push_back({{"id", id}, {"size", size}});
    return JsonReply(200, {{"data", {{"id", 12}, {"status", "on"}, {"cpu", cpu}, {"disk", list},
                                     {"next_due_date", db::FormatRFC3339(due)}}}});
  }
  void Set(const std::function<void(NodeModel&)>& change) {
    std::lock_guard lock(mu);
    change(*this);
  }
  std::int64_t DiskSize(std::int64_t id) {
    std::lock_guard lock(mu);
    for (const auto& [have, size] : disks) {
      if (have == id) return size;
    }
    return 0;
  }
  bool HasDisk(std::int64_t id) { return DiskSize(id) > 0; }
};

class SettleByReadingTest : public PaidChangesTest {
 protected:
  void SetUp() override {
    PaidChangesTest::SetUp();
    auto auth = middleware::NewAuth(std::make_shared<RoleAuthenticator>(), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/admin/upstream-actions", NewAdminHandler(service_, auth, logger_)->UpstreamActionRoutes());
    staff_ = http::Router::New();
    staff_->Mount("/api/v1", v1);
    model_ = std::make_shared<NodeModel>();
    node_.Script("GET", "/clouds/12", [m = model_](const UpstreamCall&) { return m->Detail(); });
    // The packages differ in their cores: 2 now, 4 after the change.
    const auto cores = [](int n) { return Json::array({Json{{"def", "cpu"}, {"type", "fixed"}, {"value", n}}}).dump(); };
    db::Handle(pool()).Exec("UPDATE products SET provision_config = ? WHERE id = ?", {cores(2), current_});
    db::Handle(pool()).Exec("UPDATE products SET provision_config = ? WHERE id = ?", {cores(4), target_});
  }

  void TearDown() override {
    outbox_testing::setAfterCommitHook({});
    PaidChangesTest::TearDown();
  }

  Json Sync() { return SyncPendingUpstreamActions(*service_, 100); }
  // A member of staff's call to the upstream-actions tree.
  Reply Staff(const std::string& path, const Json& body = nullptr) {
    return Serve(*staff_, "POST", "/api/v1/admin/upstream-actions" + path, body, "admin");
  }
  UpstreamActionLog Step(std::int64_t order) {
    return *db::FindOne<UpstreamActionLog>(db::Handle(pool()), "WHERE order_id = ? ORDER BY id ASC", {order});
  }
  std::int64_t Refunds(std::int64_t order) { return scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ?", {order}); }
  static bool Final(const std::string& status) { return status == "success" || status == "no_task" || status == "failed"; }

  // Runs the task until the step is decided, each run finding the settle time since its last send
  // passed: a node slow to apply has had all the time it gets.
  void RunUntilDecided(std::int64_t order) {
    for (int run = 0; run < 12 && !Final(Step(order).Status); ++run) {
      if (Step(order).Status == "running") SentAgo(Step(order).ID);
      Sync();
    }
  }

  // The change a case makes and how the node takes it.
  struct Change {
    std::string name, method, path, route;
    Json body;
    std::function<void(NodeModel&)> apply;
    std::function<bool()> applied;
  };
  Change Upgrade() {
    return {"upgrade", "POST", "/clouds/12/upgrade", "/upgrade", Json{{"product_id", target_}},
            [](NodeModel& m) { m.cpu = 4; }, [m = model_] {
              std::lock_guard lock(m->mu);
              return m->cpu == 4;
            }};
  }
  Change Resize() {
    return {"resize 20 -> 40", "PUT", "/clouds/12/disks/4/resize", "/disks/4/resize", Json{{"size", 40}},
            [](NodeModel& m) { m.disks[0].second = 40; }, [m = model_] { return m->DiskSize(4) == 40; }};
  }
  Change NewDisk() {
    return {"disk create", "POST", "/clouds/12/disks", "/disks", Json{{"size", 30}},
            [](NodeModel& m) { m.disks.push_back({9, 30}); }, [m = model_] { return m->HasDisk(9); }};
  }

  // Whether the money and the instance agree with the node: the change paid and delivered, or
  // given back once with nothing delivered.
  void ExpectAgreement(const Change& c, std::int64_t inst, std::int64_t order, std::int64_t balanceBefore,
                       std::int64_t charged) {
    const bool atNode = c.applied();
    const UpstreamActionLog step = Step(order);
    EXPECT_EQ(step.Status == "success" || step.Status == "no_task", atNode) << step.Status << " "
                                                                            << step.ErrorMessage.value_or("");
    EXPECT_EQ(Refunds(order), atNode ? 0 : 1);
    EXPECT_EQ(Balance(), atNode ? balanceBefore - charged : balanceBefore);
    const auto orderStatus = db::FindByID<Order>(db::Handle(pool()), order)->Status;
    EXPECT_EQ(orderStatus, atNode ? "paid" : "refunded");
    if (c.name == "upgrade") {
      EXPECT_EQ(Load(inst).ProductID, atNode ? target_ : current_);
      // The next renewal is quoted at the package the node runs.
      EXPECT_EQ(Load(inst).NextRenewAmount, atNode ? 8000 : 5000);
    } else {
      EXPECT_EQ(scalar("SELECT status = 'active' FROM instance_disk_addons WHERE order_id = ?", {order}), atNode ? 1 : 0);
    }
  }

  // A package change the node applies and then refuses (400) at its first send: its money goes back
  // at once (the balance set to 100000 first), and the next run of the task finds the change and
  // hands it to a person. Later sends are applied as asked; `sends` counts the node's upgrade calls.
  struct LateUpgrade {
    std::int64_t inst = 0;
    Order givenBack;
  };
  LateUpgrade UpgradeAppliedAfterItsMoneyWentBack(const std::shared_ptr<std::atomic<int>>& sends) {
    node_.Script("POST", "/clouds/12/upgrade", [sends, m = model_](const UpstreamCall& call) {
      if (++*sends == 1) {
        m->Set([](NodeModel& n) { n.cpu = 4; });  // applied, then refused
        return JsonReply(400, {{"msg", "task failed"}});
      }
      const int cpu = std::stoi(call.Value("cpu"));
      m->Set([cpu](NodeModel& n) { n.cpu = cpu; });
      return JsonReply(200, {{"code", 0}, {"msg", "success"}});
    });
    SetBalance(100000);
    LateUpgrade out;
    out.inst = Server(15);
    EXPECT_EQ(Do("POST", Path(out.inst, "/upgrade"), Json{{"product_id", target_}}).status, 400);
    out.givenBack = Orders().back();
    Sync();
    return out;
  }

  std::shared_ptr<NodeModel> model_;
  std::shared_ptr<http::Router> staff_;
};

// A package change A -> B and a disk resize 20 -> 40 GB whose first answer was lost (504): the node
// still shows the old state once the settle time has passed, so the change is sent again; the
// resend is answered {409 "another task running", 400 "no change", 200}, the node applying the
// first send as the resend arrives, or never. Whatever the answers, the node and the money agree,
// and the money moves once under sixteen runs of the task.
TEST_F(SettleByReadingTest, AResendsRefusalNeverGivesAwayWhatTheFirstSendBought) {
  struct Case {
    const char* name;
    FakeHttpResponse resend;
    bool nodeApplies;
  };
  const Case cases[] = {
      {"resend 409 busy, node applies", JsonReply(409, {{"msg", "another task running"}}), true},
      {"resend 409 busy, node never applies", JsonReply(409, {{"msg", "another task running"}}), false},
      {"resend 400 no change, node applied", JsonReply(400, {{"msg", "no change"}}), true},
      {"resend 400 no change, node never applies", JsonReply(400, {{"msg", "no change"}}), false},
      {"resend 200", JsonReply(200, {{"code", 0}, {"msg", "success"}}), true},
  };
  for (const Change& change : {Upgrade(), Resize()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(change.name + ": " + c.name);
      model_->Set([](NodeModel& m) {
        m.cpu = 2;
        m.disks = {{4, 20}};
      });
      auto sends = std::make_shared<std::atomic<int>>(0);
      node_.Script(change.method, change.path, [sends, c, apply = change.apply, m = model_](const UpstreamCall&) {
        if (++*sends == 1) return TextReply(504, "<html>gateway timeout</html>");  // taken, answer lost
        if (c.nodeApplies) m->Set(apply);  // the first send's task ends as the resend arrives
        return c.resend;
      });
      SetBalance(100000);
      const std::int64_t inst = Server(15);
      const Reply paid = Do(change.method, Path(inst, change.route), change.body);
      ASSERT_EQ(paid.status, 200) << paid.body.dump();
      EXPECT_EQ(paid.data()["status"], "running");
      const std::int64_t order = paid.data()["order_id"].get<std::int64_t>();
      const std::int64_t charged = paid.data()["charged"].get<std::int64_t>();
      ASSERT_GT(charged, 0);

      // Read within the settle time: nothing is decided and nothing is sent again.
      Sync();
      EXPECT_EQ(Step(order).Status, "running");
      EXPECT_EQ(sends->load(), 1);
      // The settle time passed with the node still as before: sent again (and again), then decided.
      RunUntilDecided(order);
      EXPECT_GE(sends->load(), 2);
      const auto outcomes = RunConcurrently(16, [&](int) { Sync(); });
      EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
      EXPECT_EQ(c.nodeApplies, change.applied());
      ExpectAgreement(change, inst, order, 100000, charged);
      db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {inst});
    }
  }
}

// A package change and a disk create answered {409, 423, 200 with no success code} with a body
// saying the server is busy and the task queued: the node {applies it later, never}. Nothing is
// given back on the answer; after the settle time the node decides: applied, the change is kept and
// billed; never, the money goes back once (a package change is sent again first, its resends
// answered busy too).
TEST_F(SettleByReadingTest, ABusyAnswerLeavesTheChangeToWhatTheNodeShows) {
  for (const Change& change : {Upgrade(), NewDisk()}) {
    for (const int status : {409, 423, 200}) {
      for (const bool later : {true, false}) {
        SCOPED_TRACE(change.name + " " + std::to_string(status) + (later ? ", applied later" : ", never applied"));
        model_->Set([](NodeModel& m) {
          m.cpu = 2;
          m.disks = {{4, 20}};
        });
        auto sends = std::make_shared<std::atomic<int>>(0);
        node_.Script(change.method, change.path, [sends, status](const UpstreamCall&) {
          ++*sends;
          return JsonReply(status, {{"msg", "server busy, task queued"}});
        });
        SetBalance(100000);
        const std::int64_t inst = Server(15);
        const Reply paid = Do(change.method, Path(inst, change.route), change.body);
        ASSERT_EQ(paid.status, 200) << paid.body.dump();
        const std::int64_t order = paid.data()["order_id"].get<std::int64_t>();
        const std::int64_t charged = paid.data()["charged"].get<std::int64_t>();
        EXPECT_EQ(Refunds(order), 0);
        EXPECT_EQ(Balance(), 100000 - charged);
        if (later) model_->Set(change.apply);  // the queued task runs
        RunUntilDecided(order);
        const auto outcomes = RunConcurrently(16, [&](int) { Sync(); });
        EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
        EXPECT_EQ(later, change.applied());
        ExpectAgreement(change, inst, order, 100000, charged);
        // A new disk is never sent twice; a package is, at most twice more.
        EXPECT_EQ(sends->load(), change.name == "disk create" || later ? 1 : 3);
        db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {inst});
      }
    }
  }
}

// A disk create whose answer was lost is given back once the settle time passed with no new disk at
// the node. The owner then buys a 30 GB disk that the node makes at once (disk 10), and only later
// does the node make the first one (disk 9): later runs of the task release disk 9 at the node,
// once under sixteen runs (also after a stop right after the release was written), name it on the
// given-back step, and leave the paid disk 10 alone.
TEST_F(SettleByReadingTest, ADiskTheNodeMakesAfterItsRefundIsReleasedAndNamed) {
  node_.Script("POST", "/clouds/12/disks", TextReply(504, "<html>gateway timeout</html>"));
  node_.Script("DELETE", "/clouds/12/disks/9", [m = model_](const UpstreamCall&) {
    m->Set([](NodeModel& n) { std::erase_if(n.disks, [](const auto& d) { return d.first == 9; }); });
    return JsonReply(200, {{"code", 0}, {"msg", "success"}});
  });
  const std::int64_t inst = Server(15);
  const Reply lost = Do("POST", Path(inst, "/disks"), Json{{"size", 30}});
  ASSERT_EQ(lost.status, 200) << lost.body.dump();
  const std::int64_t order = lost.data()["order_id"].get<std::int64_t>();
  RunUntilDecided(order);
  ASSERT_EQ(Step(order).Status, "failed");
  ASSERT_EQ(Refunds(order), 1);
  ASSERT_EQ(Balance(), 100000);

  // A disk bought and made at once.
  node_.Script("POST", "/clouds/12/disks", [m = model_](const UpstreamCall&) {
    m->Set([](NodeModel& n) { n.disks.push_back({10, 30}); });
    return JsonReply(200, {{"data", {{"diskid", 10}}}});
  });
  const Reply bought = Do("POST", Path(inst, "/disks"), Json{{"size", 30}});
  ASSERT_EQ(bought.status, 200) << bought.body.dump();
  const std::int64_t paidFor = Balance();
  const std::int64_t renewal = Load(inst).NextRenewAmount;

  // The node makes the first disk late. Read no more often than every few minutes: the next run
  // finds the step read just now.
  model_->Set([](NodeModel& m) { m.disks.push_back({9, 30}); });
  const std::int64_t step = Step(order).ID;
  db::Handle(pool()).Exec("UPDATE upstream_action_logs SET last_checked_at = ? WHERE id = ?", {db::Now(), step});
  Sync();
  EXPECT_TRUE(node_.Calls("DELETE", "/clouds/12/disks/9").empty());
  db::Handle(pool()).Exec("UPDATE upstream_action_logs SET last_checked_at = ? WHERE id = ?",
                          {db::Now() - std::chrono::minutes(10), step});
  // A stop right after the release was written: it waits queued for the task.
  outbox_testing::setAfterCommitHook([](std::string_view op) {
    if (op == "late_disk_release") throw std::runtime_error("stopped after the commit");
  });
  Sync();
  outbox_testing::setAfterCommitHook({});
  EXPECT_TRUE(node_.Calls("DELETE", "/clouds/12/disks/9").empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ? AND action_type = 'disk_delete' "
                   "AND status = 'queued'",
                   {inst}),
            1);
  const auto outcomes = RunConcurrently(16, [&](int) { Sync(); });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
  Sync();
  EXPECT_EQ(node_.Calls("DELETE", "/clouds/12/disks/9").size(), 1u);
  EXPECT_TRUE(node_.Calls("DELETE", "/clouds/12/disks/10").empty());
  EXPECT_FALSE(model_->HasDisk(9));
  EXPECT_TRUE(model_->HasDisk(10));
  EXPECT_NE(Step(order).ErrorMessage.value_or("").find("磁盘 9"), std::string::npos) << Step(order).ErrorMessage.value_or("");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ? AND action_type = 'disk_delete' "
                   "AND status IN ('success', 'no_task')",
                   {inst}),
            1);
  // The money: one refund of the lost disk, the bought disk paid and billed.
  EXPECT_EQ(Refunds(order), 1);
  EXPECT_EQ(Balance(), paidFor);
  EXPECT_EQ(Load(inst).NextRenewAmount, renewal);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM instance_disk_addons WHERE instance_id = ? AND status = 'active'", {inst}), 1);
}

// A paid renewal whose answer was lost (the node renewed), the node's readings then failing (500)
// for a few minutes: no person is asked, the owner is told the node is being read again, and once
// the node answers the renewal is decided by its reading; the owner renews and refunds again.
// Readings that fail over the whole settle time do hand it to a person, and a later reading that
// the node answers still decides it.
TEST_F(SettleByReadingTest, ARenewalWhoseReadingsFailForAWhileIsDecidedByReading) {
  for (const bool overSettle : {false, true}) {
    SCOPED_TRACE(overSettle ? "readings failing over the settle time" : "readings failing for four minutes");
    model_->Set([](NodeModel& m) { m.readable = true; });
    node_.Script("POST", "/clouds/12/renew", [m = model_](const UpstreamCall&) {
      m->Set([](NodeModel& n) { n.due += std::chrono::days(30); });
      return TextReply(504, "<html>gateway timeout</html>");
    });
    SetBalance(100000);
    const std::int64_t inst = SoldServer(current_, Json::object(), 5000);
    const Reply renewed = Do("POST", Path(inst, "/renew"), Json{{"cycles", 1}});
    ASSERT_EQ(renewed.status, 200) << renewed.body.dump();
    const std::int64_t order = Orders().back().ID;
    const std::int64_t paid = Balance();
    ASSERT_EQ(Step(order).Status, "running");

    model_->Set([](NodeModel& m) { m.readable = false; });
    for (int run = 0; run < 6; ++run) {
      Sync();
      if (overSettle && run == 0) {
        // The first failed reading dated a settle time ago.
        db::Handle(pool()).Exec("UPDATE upstream_action_logs SET expected_state = JSON_SET(expected_state, "
                                "'$.unread_since', ?) WHERE id = ?",
                                {db::FormatRFC3339(db::Now() - std::chrono::minutes(10)), Step(order).ID});
      }
    }
    if (!overSettle) {
      EXPECT_EQ(Step(order).Status, "running");
      const Reply waiting = Do("POST", Path(inst, "/renew"), Json{{"cycles", 1}});
      EXPECT_EQ(waiting.status, 409);
      EXPECT_EQ(waiting.detail(), Undecided("上游暂时无法读取，稍后再次读取核实"));
    } else {
      EXPECT_EQ(Step(order).Status, "failed");  // handed to a person
      db::Handle(pool()).Exec("UPDATE upstream_action_logs SET last_checked_at = ? WHERE id = ?",
                              {db::Now() - std::chrono::minutes(10), Step(order).ID});
    }
    EXPECT_EQ(Balance(), paid);

    model_->Set([](NodeModel& m) { m.readable = true; });
    const auto outcomes = RunConcurrently(16, [&](int) { Sync(); });
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
    EXPECT_EQ(Step(order).Status, "success") << Step(order).ErrorMessage.value_or("");
    EXPECT_EQ(Refunds(order), 0);
    EXPECT_EQ(Balance(), paid);
    node_.Script("POST", "/clouds/12/renew", JsonReply(200, {{"code", 0}, {"msg", "success"}}));
    const Reply again = Do("POST", Path(inst, "/renew"), Json{{"cycles", 1}});
    EXPECT_EQ(again.status, 200) << again.body.dump();
    const Reply refunded = Do("POST", Path(inst, "/refund"), Json::object());
    EXPECT_EQ(refunded.status, 200) << refunded.body.dump();
  }
}

// The node applies a package change, a disk resize or a new disk and answers its first send 400: the
// money goes back at once, and the step is watched as one read back "not done" is. The next run of
// the upstream_actions task finds the change: the new disk is released at the node; the package and
// the disk size go to a person, the row naming what the node shows, the run reporting it and the
// dashboard counting it. Sixteen runs after that move nothing more.
TEST_F(SettleByReadingTest, AChangeTheNodeAppliedButRefusedIsWatchedForItsEffect) {
  node_.Script("DELETE", "/clouds/12/disks/9", [m = model_](const UpstreamCall&) {
    m->Set([](NodeModel& n) { std::erase_if(n.disks, [](const auto& d) { return d.first == 9; }); });
    return JsonReply(200, {{"code", 0}, {"msg", "success"}});
  });
  for (const Change& change : {Upgrade(), Resize(), NewDisk()}) {
    SCOPED_TRACE(change.name);
    model_->Set([](NodeModel& m) {
      m.cpu = 2;
      m.disks = {{4, 20}};
    });
    node_.Script(change.method, change.path, [apply = change.apply, m = model_](const UpstreamCall&) {
      m->Set(apply);
      return JsonReply(400, {{"msg", "task failed"}});
    });
    SetBalance(100000);
    const std::int64_t inst = Server(15);
    const Reply refused = Do(change.method, Path(inst, change.route), change.body);
    EXPECT_EQ(refused.status, 400) << refused.body.dump();
    const std::int64_t order = Orders().back().ID;
    EXPECT_EQ(Refunds(order), 1);
    EXPECT_EQ(Balance(), 100000);

    const Json run = Sync();
    const UpstreamActionLog step = Step(order);
    EXPECT_EQ(step.Status, "failed");
    if (change.name == "disk create") {
      EXPECT_FALSE(model_->HasDisk(9));
      EXPECT_EQ(node_.Calls("DELETE", "/clouds/12/disks/9").size(), 1u);
      EXPECT_NE(step.ErrorMessage.value_or("").find("磁盘 9"), std::string::npos) << step.ErrorMessage.value_or("");
      EXPECT_EQ(run["awaiting_person"], 0);
    } else {
      EXPECT_TRUE(change.applied());
      EXPECT_EQ(step.ErrorMessage.value_or("").rfind("退款后上游显示该变更已生效，待管理员处理：", 0), 0u)
          << step.ErrorMessage.value_or("");
      EXPECT_EQ(run["awaiting_person"], 1);
      EXPECT_TRUE(stepAwaitsPerson(db::Handle(pool()), step.ID));
    }
    const auto outcomes = RunConcurrently(16, [&](int) { Sync(); });
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
    EXPECT_EQ(Refunds(order), 1);
    EXPECT_EQ(Balance(), 100000);
    EXPECT_EQ(node_.Calls("DELETE", "/clouds/12/disks/9").size(), change.name == "disk create" ? 1u : 0u);
    node_.Unscript(change.method, change.path);
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {inst});
  }
}

// A package change the node applied after its money went back is handed to a person, who decides
// it by mark-handled: "delivered" bills it (an order of the same amount, paid from the balance, the
// server moved onto the package it runs), "waived" keeps it free, "not_delivered" sends the old
// package back to the node (a stop right after that decision leaves the step for the task, which
// sends it once). Sixteen calls at once apply it once; the other outcome is then 409;
// nothing else closes it unbilled (a bare mark-handled is 400 naming the outcomes, ignore 409); a
// balance short of the bill answers 402 and leaves it with the person.
TEST_F(SettleByReadingTest, APersonDecidesAChangeTheNodeAppliedAfterItsMoneyWentBack) {
  for (const std::string outcome : {"delivered", "waived", "not_delivered"}) {
    SCOPED_TRACE(outcome);
    model_->Set([](NodeModel& m) { m.cpu = 2; });
    auto sends = std::make_shared<std::atomic<int>>(0);
    const LateUpgrade late = UpgradeAppliedAfterItsMoneyWentBack(sends);
    ASSERT_EQ(Step(late.givenBack.ID).Status, "failed");
    const std::int64_t inst = late.inst;
    const Order givenBack = late.givenBack;
    const std::int64_t id = Step(givenBack.ID).ID;
    const std::string path = "/" + std::to_string(id);

    const Reply bare = Staff(path + "/mark-handled");
    EXPECT_EQ(bare.status, 400);
    for (const char* word : {"delivered", "waived", "not_delivered"}) EXPECT_NE(bare.detail().find(word), std::string::npos);
    EXPECT_EQ(Staff(path + "/ignore").status, 409);
    EXPECT_EQ(Staff(path + "/mark-handled", Json{{"outcome", "maybe"}}).status, 400);
    if (outcome == "delivered") {
      SetBalance(100);
      EXPECT_EQ(Staff(path + "/mark-handled", Json{{"outcome", outcome}}).status, 402);
      EXPECT_EQ(Step(givenBack.ID).Status, "failed");
      SetBalance(100000);
    }
    if (outcome == "not_delivered") {
      // A stop right after the decision committed: the old package waits queued for the task.
      outbox_testing::setAfterCommitHook([](std::string_view op) {
        if (op == "late_change_send_back") throw std::runtime_error("stopped after the commit");
      });
      EXPECT_EQ(Staff(path + "/mark-handled", Json{{"outcome", outcome}}).status, 500);
      outbox_testing::setAfterCommitHook({});
      EXPECT_EQ(sends->load(), 1);
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ? AND status = 'queued'", {inst}), 1);
    }

    std::atomic<int> ok{0};
    const auto outcomes = RunConcurrently(16, [&](int) {
      if (Staff(path + "/mark-handled", Json{{"outcome", outcome}}).status == 200) ++ok;
    });
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
    EXPECT_EQ(ok.load(), 16);
    EXPECT_EQ(Step(givenBack.ID).Status, "manual_handled");
    EXPECT_FALSE(stepAwaitsPerson(db::Handle(pool()), id));
    Sync();

    const std::int64_t billed = givenBack.TotalAmount - givenBack.DiscountAmount;
    const std::int64_t ordersAfter =
        scalar("SELECT COUNT(*) FROM orders WHERE user_id = ? AND status = 'paid' AND id > ?", {user_, givenBack.ID});
    if (outcome == "not_delivered") {
      EXPECT_EQ(sends->load(), 2);
      EXPECT_FALSE(Upgrade().applied());  // the node runs the old package again
      EXPECT_EQ(Load(inst).ProductID, current_);
      EXPECT_EQ(Balance(), 100000);
      EXPECT_EQ(ordersAfter, 0);
    } else {
      EXPECT_EQ(sends->load(), 1);
      EXPECT_EQ(Load(inst).ProductID, target_);
      EXPECT_EQ(Load(inst).NextRenewAmount, 8000);
      EXPECT_EQ(Balance(), outcome == "delivered" ? 100000 - billed : 100000);
      EXPECT_EQ(ordersAfter, 1);
    }
    EXPECT_EQ(Staff(path + "/mark-handled", Json{{"outcome", outcome == "waived" ? "delivered" : "waived"}}).status, 409);
    EXPECT_EQ(Staff(path + "/mark-handled", Json{{"outcome", outcome}}).status, 200);
    EXPECT_EQ(Staff(path + "/retry").status, 409);
    EXPECT_EQ(Balance(), outcome == "delivered" ? 100000 - billed : 100000);
    EXPECT_NO_THROW(requireNoUndecidedPaidStep(db::Handle(pool()), inst));
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {inst});
  }
}

// A package change the node applied after its money went back, decided once what happened around it
// changed: its server released since (nothing is billed or sent back: "delivered" is 409, "waived"
// and "not_delivered" close it), its target sold out (the server runs it: billed, no unit taken), or
// another package change of the owner still open (the old package is not sent over it: 409).
TEST_F(SettleByReadingTest, ALateChangeIsDecidedByWhatItsServerIsNow) {
  struct Case {
    std::string name, outcome;
    std::function<void(std::int64_t inst)> meanwhile;
    int status;
    bool billed;
  };
  const auto release = [&](std::int64_t inst) {
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {inst});
  };
  const auto soldOut = [&](std::int64_t) {
    db::Handle(pool()).Exec("UPDATE products SET stock_policy = 'tracked', stock = 0 WHERE id = ?", {target_});
  };
  const auto anotherChangeOpen = [&](std::int64_t inst) {
    node_.Script("PUT", "/clouds/12/disks/4/resize", [](const UpstreamCall&) { return TextReply(504, "lost"); });
    const Reply paid = Do("PUT", Path(inst, "/disks/4/resize"), Json{{"size", 40}});
    ASSERT_EQ(paid.status, 200) << paid.body.dump();
    ASSERT_EQ(paid.data()["status"], "running");
  };
  const Case cases[] = {
      {"released, delivered", "delivered", release, 409, false},
      {"released, waived", "waived", release, 200, false},
      {"released, not_delivered", "not_delivered", release, 200, false},
      {"target sold out, delivered", "delivered", soldOut, 200, true},
      {"target sold out, waived", "waived", soldOut, 200, false},
      {"another change open, not_delivered", "not_delivered", anotherChangeOpen, 409, false},
  };
  const auto policy = db::Handle(pool()).QueryRow("SELECT stock_policy FROM products WHERE id = ?", {target_});
  ASSERT_TRUE(policy);
  const std::string untracked = policy->Get<std::string>(0);
  ASSERT_NE(untracked, "tracked");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db::Handle(pool()).Exec("UPDATE products SET stock_policy = ? WHERE id = ?", {untracked, target_});
    model_->Set([](NodeModel& m) {
      m.cpu = 2;
      m.disks = {{4, 20}};
    });
    auto sends = std::make_shared<std::atomic<int>>(0);
    const LateUpgrade late = UpgradeAppliedAfterItsMoneyWentBack(sends);
    ASSERT_EQ(Step(late.givenBack.ID).Status, "failed");
    const std::int64_t inst = late.inst;
    const Order givenBack = late.givenBack;
    const std::int64_t id = Step(givenBack.ID).ID;
    c.meanwhile(inst);
    const std::int64_t balance = Balance();
    const std::int64_t ordersBefore = scalar("SELECT COUNT(*) FROM orders WHERE user_id = ?", {user_});

    const Reply r = Staff("/" + std::to_string(id) + "/mark-handled", Json{{"outcome", c.outcome}});
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    EXPECT_EQ(Step(givenBack.ID).Status, c.status == 200 ? "manual_handled" : "failed");
    EXPECT_EQ(stepAwaitsPerson(db::Handle(pool()), id), c.status != 200);
    const std::int64_t bill = givenBack.TotalAmount - givenBack.DiscountAmount;
    EXPECT_EQ(Balance(), c.billed ? balance - bill : balance);
    const bool ended = c.name.rfind("released", 0) == 0;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM orders WHERE user_id = ?", {user_}),
              ordersBefore + (c.status == 200 && !ended && c.outcome != "not_delivered" ? 1 : 0));
    EXPECT_EQ(sends->load(), 1);  // nothing sent back to a released server or over an open change
    if (!ended && c.status == 200) EXPECT_EQ(Load(inst).ProductID, target_);
    if (c.name.find("sold out") != std::string::npos) {
      EXPECT_EQ(scalar("SELECT stock FROM products WHERE id = ?", {target_}), 0) << "no unit taken from a sold-out target";
    }
    release(inst);
  }
}

// A plain refusal of a change's first send gives the money back once and reaches the customer as a
// refusal with the node's reason, never as "temporarily unavailable".
TEST_F(SettleByReadingTest, AFirstSendsRefusalIsAnsweredWithTheNodesReason) {
  node_.Script("POST", "/clouds/12/upgrade", JsonReply(400, {{"msg", "target package sold out on this node"}}));
  const std::int64_t inst = Server(15);
  const Reply r = Do("POST", Path(inst, "/upgrade"), Json{{"product_id", target_}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "上游拒绝了该操作：target package sold out on this node");
  EXPECT_EQ(Balance(), 100000);
  EXPECT_EQ(Refunds(Orders().back().ID), 1);
}

}  // namespace
}  // namespace orv::commerce::testing
