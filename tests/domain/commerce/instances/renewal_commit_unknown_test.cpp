// A renewal whose COMMIT answer is lost (a proxy cuts the link right after COMMIT): found
// committed, it is answered done and its upstream step is sent as after any renewal; not
// committed, 503 and nothing is charged or sent; undecidable (database unreachable), 503 and the
// upstream_actions task sends the queued step afterwards, once. The COMMIT that records the renewal
// step's answer is looked up the same way, and made again when it did not apply; a cut at any other
// statement of that record is made again the same way.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.h"
#include "db/pool.h"
#include "domain/commerce/instances/renewal.h"
#include "domain/commerce/upstream/action_sync.h"
#include "domain/commerce/upstream/outbox.h"
#include "paid_changes_fixture.h"
#include "response/response.h"
#include "support/concurrent.h"
#include "support/proxied_database.h"

namespace orv::commerce::testing {
namespace {

class RenewalCommitUnknownTest : public PaidChangesTest {
 protected:
  void SetUp() override {
    PaidChangesTest::SetUp();
    db_.emplace(logger_);
    cutService_ = std::make_shared<const Service>(NewService(db::Handle(db_->pool), {}, logger_, pluginService()));
    cutTree_ = TreeFor(cutService_);
  }
  void TearDown() override {
    outbox_testing::setAfterCommitHook({});
    outbox_testing::setSendDeadline(std::nullopt);
    db_.reset();
  }

  std::optional<testsupport::ProxiedDatabase> db_;
  std::shared_ptr<const Service> cutService_;
  std::shared_ptr<http::Router> cutTree_;
};

TEST_F(RenewalCommitUnknownTest, AnswerAndUpstreamStepFollowWhatCommitted) {
  struct Case {
    const char* name;
    bool deliver, unreachable;
    int status;
    std::int64_t orders;
    std::size_t sendsAtOnce;  // renew calls made by the request itself
  };
  const Case cases[] = {
      {"durable: answered done, step sent", true, false, 200, 1, 1},
      {"not durable: the database was lost, nothing charged", false, false, 503, 0, 0},
      {"database unreachable: outcome unknown", true, true, 503, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = Server(5, "monthly", 3000);
    SetBalance(3000);
    const std::size_t callsBefore = node_.Calls("POST", "/clouds/12/renew").size();
    const std::size_t ordersBefore = Orders().size();

    db_->CutNextCommit(c.deliver, c.unreachable);
    Reply r = Serve(*cutTree_, "POST", Path(id, "/renew"), Json{{"cycles", 1}}, std::to_string(user_));
    EXPECT_EQ(db_->proxy.commitsCut(), 1);
    db_->proxy.Forward();

    EXPECT_EQ(r.status, c.status) << r.body.dump();
    if (c.status == 200) EXPECT_EQ(r.data()["amount"], 3000);
    if (c.status == 503) {
      EXPECT_EQ(r.detail(), c.unreachable ? response::kOutcomeUnknown : response::kServiceUnavailable);
    }
    EXPECT_EQ(Orders().size() - ordersBefore, static_cast<std::size_t>(c.orders));
    EXPECT_EQ(Balance(), c.orders ? 0 : 3000);
    EXPECT_EQ(node_.Calls("POST", "/clouds/12/renew").size() - callsBefore, c.sendsAtOnce);
    if (c.unreachable) {
      // The queued step is the named task's: it sends it once.
      SyncPendingUpstreamActions(*service_, 100);
      SyncPendingUpstreamActions(*service_, 100);
      EXPECT_EQ(node_.Calls("POST", "/clouds/12/renew").size() - callsBefore, 1u);
    }
    if (c.orders) {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE order_id = ? AND status = 'queued'",
                       {Orders().back().ID}),
                0);
    }
  }
}

// The COMMIT that records the node's answer to the renewal step loses its answer, passed on to the
// server first or not: the record is found, or made again on a fresh link, so the step ends settled
// at once without an administrator and the next renewal of the server is taken, not answered 409.
TEST_F(RenewalCommitUnknownTest, ALostRecordOfTheStepsAnswerIsFoundOrMadeAgain) {
  for (const bool deliver : {true, false}) {
    SCOPED_TRACE(deliver ? "cut after the COMMIT was forwarded" : "cut before it reached the server");
    const std::int64_t id = Server(5, "monthly", 3000);
    SetBalance(6000);
    const std::size_t callsBefore = node_.Calls("POST", "/clouds/12/renew").size();
    // The paying COMMIT goes through; the next one is the record of the node's answer.
    outbox_testing::setAfterCommitHook([&](std::string_view op) {
      if (op == "renewal") db_->CutNextCommit(deliver);
    });
    const RenewInstanceResponse first = RenewInstance(*cutService_, user_, id, 1);
    outbox_testing::setAfterCommitHook({});
    EXPECT_EQ(db_->proxy.commitsCut(), 1);
    db_->proxy.Forward();

    const std::optional<UpstreamActionLog> step =
        db::FindOne<UpstreamActionLog>(db::Handle(pool()), "WHERE order_id = ?", {first.OrderID});
    ASSERT_TRUE(step);
    EXPECT_EQ(step->Status, "no_task");
    EXPECT_FALSE(step->ErrorMessage) << *step->ErrorMessage;
    EXPECT_EQ(node_.Calls("POST", "/clouds/12/renew").size() - callsBefore, 1u);

    Reply next = Serve(*cutTree_, "POST", Path(id, "/renew"), Json{{"cycles", 1}}, std::to_string(user_));
    EXPECT_EQ(next.status, 200) << next.body.dump();
    EXPECT_EQ(Balance(), 0);
    EXPECT_EQ(node_.Calls("POST", "/clouds/12/renew").size() - callsBefore, 2u);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ? AND status IN ('running', 'failed', "
                     "'queued')",
                     {id}),
              0);
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
  }
}

// The node has answered the renewal step; the link that records that answer is cut at the first
// statement of the recording transaction, or at its start. The answer is recorded all the same on
// a fresh link: a 2xx settles the step at once (the next renewal is taken), a refusal gives the
// money back exactly once, an answer that says nothing certain leaves the step open with its note
// and the money where it is. A stop right after the payment leaves the step to the task, whose
// record survives the same cut.
TEST_F(RenewalCommitUnknownTest, TheStepsAnswerIsRecordedWhateverStatementOfItsRecordIsCut) {
  using testsupport::CutReply;
  using testsupport::FakeHttpResponse;
  struct Case {
    const char* name;
    FakeHttpResponse answer;
    const char* cutAt;
    bool stopAfterPayment;
    const char* status;  // the step as recorded
    bool moneyBack;
  };
  const FakeHttpResponse ok = JsonReply(200, {{"code", 0}});
  const Case cases[] = {
      {"2xx, first statement cut", ok, "SET TRANSACTION ISOLATION LEVEL", false, "no_task", false},
      {"2xx, transaction start cut", ok, "START TRANSACTION", false, "no_task", false},
      {"refused", JsonReply(400, {{"msg", "renew rejected"}}), "START TRANSACTION", false, "failed", true},
      {"5xx", JsonReply(502, {{"msg", "bad gateway"}}), "START TRANSACTION", false, "running", false},
      {"deadline", testsupport::SilentReply(), "START TRANSACTION", false, "running", false},
      {"reply cut", CutReply(JsonReply(200, {{"code", 0}, {"note", std::string(400, 'x')}})), "START TRANSACTION",
       false, "running", false},
      {"stop after the payment, the task sends", ok, "START TRANSACTION", true, "no_task", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = Server(5, "monthly", 3000);
    SetBalance(6000);
    node_.Script("POST", "/clouds/12/renew", c.answer);
    // A short deadline for the node that never answers only: the others answer at once.
    outbox_testing::setSendDeadline(testsupport::IsSilent(c.answer) ? std::optional(std::chrono::milliseconds(500))
                                                                    : std::nullopt);
    const std::size_t callsBefore = node_.Calls("POST", "/clouds/12/renew").size();
    // The paying transaction goes through; the next one is the record of the node's answer.
    outbox_testing::setAfterCommitHook([&](std::string_view op) {
      if (op != "renewal") return;
      if (c.stopAfterPayment) throw std::runtime_error("stopped after the commit");
      db_->CutNextStatement(c.cutAt);
    });
    Reply paid = Serve(*cutTree_, "POST", Path(id, "/renew"), Json{{"cycles", 1}}, std::to_string(user_));
    outbox_testing::setAfterCommitHook({});
    if (c.stopAfterPayment) {
      EXPECT_EQ(node_.Calls("POST", "/clouds/12/renew").size(), callsBefore);
      db_->CutNextStatement(c.cutAt);
      SyncPendingUpstreamActions(*cutService_, 100);
      SyncPendingUpstreamActions(*cutService_, 100);
    }
    EXPECT_EQ(db_->proxy.chunksCut(), 1);
    EXPECT_EQ(node_.Calls("POST", "/clouds/12/renew").size() - callsBefore, 1u);

    const Order order = Orders().back();
    const std::optional<UpstreamActionLog> step =
        db::FindOne<UpstreamActionLog>(db::Handle(pool()), "WHERE order_id = ? AND action_type = 'instance_renew'",
                                       {order.ID});
    ASSERT_TRUE(step);
    EXPECT_EQ(step->Status, c.status) << paid.body.dump();
    if (std::string_view(c.status) == "running") {
      EXPECT_TRUE(step->ErrorMessage.value_or("").starts_with(kUnknownOutcomeNote)) << step->ErrorMessage.value_or("");
    }
    // Money back exactly once, on the refusal only.
    EXPECT_EQ(Balance(), c.moneyBack ? 6000 : 3000);
    EXPECT_EQ(order.Status, c.moneyBack ? "refunded" : "paid");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ?", {order.ID}), c.moneyBack ? 1 : 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ? AND change_type = 'order_refund'", {user_}),
              scalar("SELECT COUNT(*) FROM order_refunds WHERE user_id = ?", {user_}));
    if (std::string_view(c.status) == "no_task") {
      Reply next = Serve(*cutTree_, "POST", Path(id, "/renew"), Json{{"cycles", 1}}, std::to_string(user_));
      EXPECT_EQ(next.status, 200) << next.body.dump();
      EXPECT_EQ(Balance(), 0);
    }
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
    db::Handle(pool()).Exec("UPDATE upstream_action_logs SET status = 'ignored' WHERE instance_id = ?", {id});
  }
  outbox_testing::setSendDeadline(std::nullopt);
}

// The database fails after the renewal's step was claimed and before it was sent: nothing went
// out, so the claim is given back (queued, with its reason) instead of the step being left open as
// if its answer were unknown, and the task sends it once.
TEST_F(RenewalCommitUnknownTest, AStepClaimedButNotSentIsQueuedAgain) {
  const std::int64_t id = Server(5, "monthly", 3000);
  SetBalance(3000);
  node_.Script("POST", "/clouds/12/renew", JsonReply(200, {{"code", 0}}));
  const std::size_t callsBefore = node_.Calls("POST", "/clouds/12/renew").size();
  std::atomic<bool> claimed{false}, lost{false};
  db::testing::setStatementFault([&](std::string_view sql, bool) {
    if (sql.find("SET `status` = 'running'") != sql.npos) {
      claimed = true;
    } else if (claimed && !lost.exchange(true)) {
      throw db::Error(2013, "HY000", "Lost connection");
    }
  });
  RenewInstance(*service_, user_, id, 1);
  db::testing::setStatementFault(nullptr);
  EXPECT_TRUE(lost.load());
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/renew").size(), callsBefore);
  std::optional<UpstreamActionLog> step =
      db::FindOne<UpstreamActionLog>(db::Handle(pool()), "WHERE instance_id = ? AND action_type = 'instance_renew'", {id});
  ASSERT_TRUE(step);
  EXPECT_EQ(step->Status, "queued");

  SyncPendingUpstreamActions(*service_, 100);
  SyncPendingUpstreamActions(*service_, 100);
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/renew").size() - callsBefore, 1u);
  step = db::FindByID<UpstreamActionLog>(db::Handle(pool()), step->ID);
  EXPECT_EQ(step->Status, "no_task");
  EXPECT_EQ(Balance(), 0);
}

// Sixteen servers of one customer renewed at once while the first starts of four transactions
// lose their link: each renewal is charged at most once, and every step that was paid for is
// recorded as the node answered it, none left open for an administrator.
TEST_F(RenewalCommitUnknownTest, RenewalsAtOnceWithCutLinksRecordEveryPaidStep) {
  constexpr int kServers = 16;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < kServers; ++i) ids.push_back(Server(5, "monthly", 3000));
  SetBalance(3000 * kServers);
  node_.Script("POST", "/clouds/12/renew", JsonReply(200, {{"code", 0}}));
  const std::size_t callsBefore = node_.Calls("POST", "/clouds/12/renew").size();
  db_->proxy.CutWhen(4, [](std::string_view sent) { return sent.find("START TRANSACTION") != sent.npos; });
  const std::vector<std::string> out = testsupport::RunConcurrently(
      kServers, [&](int i) { RenewInstance(*cutService_, user_, ids[static_cast<std::size_t>(i)], 1); });
  db_->proxy.Forward();
  const std::int64_t paid = scalar("SELECT COUNT(*) FROM orders WHERE user_id = ? AND status = 'paid'", {user_});
  EXPECT_GE(paid, kServers - 4);
  EXPECT_EQ(Balance(), 3000 * (kServers - paid));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ? AND change_type = 'order_pay'", {user_}), paid);
  EXPECT_EQ(static_cast<std::int64_t>(node_.Calls("POST", "/clouds/12/renew").size() - callsBefore), paid);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE action_type = 'instance_renew' "
                   "AND status = 'no_task' AND order_id IN (SELECT id FROM orders WHERE user_id = ?)",
                   {user_}),
            paid);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == "ok") continue;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ?", {ids[i]}), 0);
  }
}

// A paid upgrade or disk whose payment COMMIT loses its answer: found paid, the change goes to
// the node and is answered as usual; not paid, 503 (the link was lost) and nothing sent; undecidable,
// 503 and nothing sent by the request.
TEST_F(RenewalCommitUnknownTest, PaidChangesFollowWhatCommitted) {
  struct Case {
    const char* name;
    const char* tail;
    Json body;
    const char* call;
    bool deliver, unreachable;
    int status;
    std::int64_t orders;
    std::size_t sendsAtOnce;
  };
  const Json upgrade{{"product_id", target_}};
  const Json disk{{"size", 30}};
  const Case cases[] = {
      {"upgrade, durable", "/upgrade", upgrade, "/clouds/12/upgrade", true, false, 200, 1, 1},
      {"upgrade, not durable", "/upgrade", upgrade, "/clouds/12/upgrade", false, false, 503, 0, 0},
      {"upgrade, unreachable", "/upgrade", upgrade, "/clouds/12/upgrade", true, true, 503, 1, 0},
      {"disk, durable", "/disks", disk, "/clouds/12/disks", true, false, 200, 1, 1},
      {"disk, not durable", "/disks", disk, "/clouds/12/disks", false, false, 503, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = Server(15);
    SetBalance(10000);
    const std::size_t callsBefore = node_.Calls("POST", c.call).size();
    const std::size_t ordersBefore = Orders().size();

    db_->CutNextCommit(c.deliver, c.unreachable);
    Reply r = Serve(*cutTree_, "POST", Path(id, c.tail), c.body, std::to_string(user_));
    EXPECT_EQ(db_->proxy.commitsCut(), 1);
    db_->proxy.Forward();

    EXPECT_EQ(r.status, c.status) << r.body.dump();
    if (c.status == 503) {
      EXPECT_EQ(r.detail(), c.unreachable ? response::kOutcomeUnknown : response::kServiceUnavailable);
    }
    EXPECT_EQ(Orders().size() - ordersBefore, static_cast<std::size_t>(c.orders));
    if (!c.orders) EXPECT_EQ(Balance(), 10000);
    if (c.orders) EXPECT_LT(Balance(), 10000);
    EXPECT_EQ(node_.Calls("POST", c.call).size() - callsBefore, c.sendsAtOnce);
    if (c.unreachable) {
      // The queued step is the named task's: it sends it once.
      SyncPendingUpstreamActions(*service_, 100);
      SyncPendingUpstreamActions(*service_, 100);
      EXPECT_EQ(node_.Calls("POST", c.call).size() - callsBefore, 1u);
    }
  }
}

}  // namespace
}  // namespace orv::commerce::testing
