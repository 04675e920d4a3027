// A renewal whose COMMIT answer is lost (a proxy cuts the link right after COMMIT): found
// committed, it is answered done and its upstream step is sent as after any renewal; not
// committed, nothing is charged or sent; undecidable (database unreachable), 503 and the
// upstream_actions task sends the queued step afterwards, once. The COMMIT that records the renewal
// step's answer is looked up the same way, and made again when it did not apply.

#include <optional>

#include "domain/commerce/instances/renewal.h"
#include "domain/commerce/upstream/action_sync.h"
#include "domain/commerce/upstream/outbox.h"
#include "paid_changes_fixture.h"
#include "response/response.h"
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
      {"not durable: the usual failure, nothing charged", false, false, 500, 0, 0},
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
    if (c.status == 503) EXPECT_EQ(r.detail(), response::kOutcomeUnknown);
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

// A paid upgrade or disk whose payment COMMIT loses its answer: found paid, the change goes to
// the node and is answered as usual; not paid, the usual failure and nothing sent; undecidable,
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
      {"upgrade, not durable", "/upgrade", upgrade, "/clouds/12/upgrade", false, false, 500, 0, 0},
      {"upgrade, unreachable", "/upgrade", upgrade, "/clouds/12/upgrade", true, true, 503, 1, 0},
      {"disk, durable", "/disks", disk, "/clouds/12/disks", true, false, 200, 1, 1},
      {"disk, not durable", "/disks", disk, "/clouds/12/disks", false, false, 500, 0, 0},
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
    if (c.status == 503) EXPECT_EQ(r.detail(), response::kOutcomeUnknown);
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
