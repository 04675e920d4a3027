// Two server processes over one database whose clocks differ by the settle time: one sends a paid
// step to a node that answers it long after (a real node: some 12 s), the other, its clock 300 s
// ahead, runs the upstream_actions task meanwhile. Every age that decides the step is measured on
// the database's clock, so the task sees a call still on its way, not a step settled as undone: the
// step is decided once, by what the node did.
#include <latch>
#include <memory>
#include <thread>

#include "db/clock.h"
#include "domain/commerce/upstream/action_sync.h"
#include "domain/commerce/upstream/outbox.h"
#include "paid_changes_fixture.h"
#include "support/wait.h"

namespace orv::commerce::testing {
namespace {

using testsupport::JsonReply;

constexpr std::chrono::seconds kSkew{300};  // the default settle time

class SkewedClockTest : public PaidChangesTest {
 protected:
  // The node holds its answer to the first call of `method path` until Answer() and applies the
  // step (`apply`) only then, as a slow node does; a later call is applied and answered at once.
  void HoldFirstCall(const std::string& method, const std::string& path, std::function<void()> apply) {
    node_.Script(method, path, [this, apply](const testsupport::UpstreamCall&) {
      if (!firstTaken_.exchange(true)) answer_.wait();
      apply();
      return JsonReply(200, {{"code", 0}});
    });
  }
  void Answer() {
    if (!answered_.exchange(true)) answer_.count_down();
  }

  // The request of the other process, sent from a thread of its own while the node holds it.
  void SendFromTheOtherProcess(const std::string& path, const Json& body, const std::string& method,
                               const std::string& nodePath) {
    other_ = std::thread([this, path, body] { otherStatus_ = Do("POST", path, body).status; });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !node_.Calls(method, nodePath).empty(); }));
  }
  int FinishTheOtherProcess() {
    Answer();
    other_.join();
    return otherStatus_;
  }
  // Runs of the upstream_actions task in the process whose clock is ahead.
  void SkewedRuns(int runs) {
    db::testing::ProcessClockSkew ahead(kSkew);
    for (int run = 0; run < runs; ++run) SyncPendingUpstreamActions(*service_, 100);
  }
  // Balance credits to the customer: money given back.
  std::int64_t MoneyBack() { return scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ? AND delta > 0", {user_}); }
  void TearDown() override {
    Answer();
    if (other_.joinable()) other_.join();
    PaidChangesTest::TearDown();
  }

  std::atomic<bool> firstTaken_{false}, answered_{false};
  std::latch answer_{1};
  std::thread other_;
  int otherStatus_ = 0;
};

// A paid disk: while the node holds the create, the skewed task neither gives the money back nor
// takes the step for undone; the node then makes the disk and it stays billed.
TEST_F(SkewedClockTest, APaidDiskSentByTheOtherProcessIsBilledOnce) {
  const std::int64_t id = SoldServer(current_, Json::object(), 5000);
  auto made = std::make_shared<std::atomic<bool>>(false);
  node_.Script("GET", "/clouds/12", [made](const testsupport::UpstreamCall&) {
    testsupport::UpstreamJson disks = {{{"id", 4}}};
    if (made->load()) disks.push_back({{"id", 9}});
    return JsonReply(200, {{"data", {{"id", 12}, {"status", "on"}, {"disk", disks}}}});
  });
  HoldFirstCall("POST", "/clouds/12/disks", [made] { made->store(true); });

  SendFromTheOtherProcess(Path(id, "/disks"), Json{{"size", 20}}, "POST", "/clouds/12/disks");
  SkewedRuns(3);
  EXPECT_EQ(MoneyBack(), 0);
  EXPECT_EQ(FinishTheOtherProcess(), 200);
  SkewedRuns(3);

  EXPECT_EQ(node_.Calls("POST", "/clouds/12/disks").size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM instance_disk_addons WHERE instance_id = ? AND status = 'active'", {id}), 1);
  EXPECT_EQ(MoneyBack(), 0);
  EXPECT_LT(Balance(), 100000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ? AND action_type = 'disk_create' "
                   "AND status IN ('success', 'no_task')",
                   {id}),
            1);
}

// A node renewal: the skewed task does not read the node's unchanged due date as "not renewed"
// and send the renewal again; the node renews once, for the one term paid.
TEST_F(SkewedClockTest, ANodeRenewalSentByTheOtherProcessReachesTheNodeOnce) {
  const std::int64_t id = Server(15, "monthly", 3000);
  SetBalance(3000);
  const auto dueBefore = std::chrono::duration_cast<std::chrono::seconds>(
                             (db::Now() + std::chrono::days(15)).time_since_epoch())
                             .count();
  auto renewals = std::make_shared<std::atomic<int>>(0);
  node_.Script("GET", "/clouds/12", [renewals, dueBefore](const testsupport::UpstreamCall&) {
    const std::int64_t due = dueBefore + renewals->load() * std::int64_t{30 * 86400};
    return JsonReply(200, {{"data", {{"id", 12}, {"status", "on"}, {"nextduedate", due}}}});
  });
  HoldFirstCall("POST", "/clouds/12/renew", [renewals] { renewals->fetch_add(1); });

  SendFromTheOtherProcess(Path(id, "/renew"), Json{{"cycles", 1}}, "POST", "/clouds/12/renew");
  SkewedRuns(3);
  EXPECT_EQ(FinishTheOtherProcess(), 200);
  SkewedRuns(3);

  EXPECT_EQ(node_.Calls("POST", "/clouds/12/renew").size(), 1u);
  EXPECT_EQ(renewals->load(), 1);
  EXPECT_EQ(Balance(), 0);
  EXPECT_EQ(MoneyBack(), 0);
}

// A process a day ahead of the database takes a renewal and dies right after claiming its step (the
// call never went out). No row carries a stamp of that process's clock: once the window in which
// the call could still be on its way has passed on the database's clock (moved here), the task of
// a process with the true clock sends the step, once, and the owner's refund goes through, where a
// stamp a day ahead left the step "in flight" for that day and the refund answered 409.
TEST_F(SkewedClockTest, AClaimOfAProcessADayAheadIsNotInFlightForTheDay) {
  const std::int64_t id = Server(15, "monthly", 3000);
  SetBalance(3000);
  {
    db::testing::ProcessClockSkew ahead(std::chrono::hours(24));
    outbox_testing::setSendStageHook([](std::string_view at) {
      if (at == "claimed") throw std::runtime_error("killed after the claim");
    });
    const Reply renewed = Do("POST", Path(id, "/renew"), Json{{"cycles", 1}});
    outbox_testing::setSendStageHook({});
    ASSERT_EQ(renewed.status, 200) << renewed.body.dump();
  }
  const std::int64_t step =
      scalar("SELECT id FROM upstream_action_logs WHERE instance_id = ? AND action_type = 'instance_renew'", {id});
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE id = ? AND status = 'running'", {step}), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE updated_at > UTC_TIMESTAMP(3) + INTERVAL 1 SECOND"), 0);
  EXPECT_TRUE(node_.Calls("POST", "/clouds/12/renew").empty());

  // The in-flight window (90 s) passes on the database's clock.
  db::Handle(pool()).Exec("UPDATE upstream_action_logs SET updated_at = updated_at - INTERVAL 91 SECOND WHERE id = ?",
                          {step});
  for (int run = 0; run < 3; ++run) SyncPendingUpstreamActions(*service_, 100);
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/renew").size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE id = ? AND status IN ('success', 'no_task')", {step}),
            1);
  const Reply refund = Do("POST", Path(id, "/refund"), Json::object());
  EXPECT_EQ(refund.status, 200) << refund.body.dump();
}

}  // namespace
}  // namespace orv::commerce::testing
