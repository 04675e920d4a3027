// Refunds and unsubscriptions whose COMMIT answer is lost (a proxy cuts the link right after
// COMMIT): found committed, answered done and the server released as after any refund; not
// committed, 503 (the link was lost) and nothing refunded; the database unreachable, 503 "outcome
// unknown" and the queued release is the task's, sent once. A server still provisioning (never
// delivered: the node was never asked for it, so there is nothing to release there) refunded
// after the full-refund window goes the same way, given back in full.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db/record.h"
#include "domain/commerce/instances/instances_fixture.h"
#include "domain/commerce/upstream/action_sync.h"
#include "response/response.h"
#include "support/proxied_database.h"

namespace orv::commerce::testing {
namespace {

using namespace std::chrono_literals;

class RefundCommitUnknown : public InstancesTest {
 protected:
  void SetUp() override {
    InstancesTest::SetUp();
    db_.emplace(logger_);
    auto service = std::make_shared<const Service>(NewService(db::Handle(db_->pool), {}, logger_, pluginService()));
    auto auth = middleware::NewAuth(std::make_shared<IDAuthenticator>(), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/orders", NewOrderHandler(service, auth, logger_)->Routes());
    v1->Mount("/instances", NewInstanceHandler(service, auth, logger_)->Routes());
    cut_ = http::Router::New();
    cut_->Mount("/api/v1", v1);
    dcim_.Script("DELETE", "/clouds/12", testsupport::JsonReply(200, UJson{{"taskid", 78}}));
    // Every case refunds inside the window: more full refunds than the default quota.
    pool().Exec("UPDATE users SET full_refund_quota_extra = 10 WHERE id = ?", {user_});
  }
  void TearDown() override { db_.reset(); }

  // A paid purchase of 3000 created `ageHours` ago, its server at the node.
  std::int64_t Purchase(std::chrono::hours ageHours = 24h) {
    return InsertRow(pool(), "orders", {{"user_id", user_}, {"out_order_no", "ORD" + std::to_string(++seq_)},
                                        {"status", "paid"}, {"total_amount", std::int64_t{3000}},
                                        {"items_snapshot", R"([{"type":"server_purchase"}])"},
                                        {"created_at", db::Now() - ageHours}});
  }
  std::int64_t AtNode(std::int64_t order, const std::string& status = "active") {
    return NewInstance({{"order_id", order}, {"unit_price", std::int64_t{3000}}, {"status", status},
                        {"cloud_server_id", Node("dcim", dcim_.port())}, {"upstream_id", std::int64_t{12}}});
  }
  // Still provisioning at the node, which was never asked for it.
  std::int64_t Undelivered(std::int64_t order) {
    return NewInstance({{"order_id", order}, {"unit_price", std::int64_t{3000}}, {"status", "provisioning"},
                        {"cloud_server_id", Node("dcim", dcim_.port())}});
  }
  std::int64_t Scalar(const std::string& sql, std::int64_t id) {
    return pool().QueryRow(sql, {id})->Get<std::int64_t>(0);
  }

  testsupport::FakeDCIMNode dcim_;
  std::optional<testsupport::ProxiedDatabase> db_;
  std::shared_ptr<http::Router> cut_;
  int seq_ = 0;
};

TEST_F(RefundCommitUnknown, AnswerAndReleaseFollowWhatCommitted) {
  struct Case {
    const char* name;
    bool unsubscribe;
    bool deliver, unreachable;
    int status;
    std::int64_t refunds;
    std::size_t releasesAtOnce;
    bool undelivered = false;  // still provisioning, bought ten days ago
  };
  const Case cases[] = {
      {"refund, durable", false, true, false, 200, 1, 1},
      {"refund, not durable", false, false, false, 503, 0, 0},
      {"refund, database unreachable", false, true, true, 503, 1, 0},
      {"unsubscribe, durable", true, true, false, 200, 1, 1},
      {"unsubscribe, not durable", true, false, false, 503, 0, 0},
      {"unsubscribe, database unreachable", true, true, true, 503, 1, 0},
      {"undelivered refund, durable", false, true, false, 200, 1, 0, true},
      {"undelivered unsubscribe, database unreachable", true, true, true, 503, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t order = c.undelivered ? Purchase(240h) : Purchase();
    const std::int64_t inst = c.undelivered ? Undelivered(order) : AtNode(order);
    const std::size_t releasesBefore = dcim_.Calls("DELETE", "/clouds/12").size();
    const std::int64_t balanceBefore = Scalar("SELECT balance FROM users WHERE id = ?", user_);

    db_->CutNextCommit(c.deliver, c.unreachable);
    const std::string path =
        c.unsubscribe ? "/api/v1/orders/" + std::to_string(order) + "/unsubscribe" : Path(inst, "/refund");
    Reply r = Serve(*cut_, "POST", path, nullptr, std::to_string(user_));
    EXPECT_EQ(db_->proxy.commitsCut(), 1);
    db_->proxy.Forward();

    EXPECT_EQ(r.status, c.status) << r.body.dump();
    if (c.status == 503) {
      EXPECT_EQ(r.detail(), c.unreachable ? response::kOutcomeUnknown : response::kServiceUnavailable);
    }
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ?", order), c.refunds);
    EXPECT_EQ(Scalar("SELECT balance FROM users WHERE id = ?", user_) - balanceBefore, c.refunds * 3000);
    EXPECT_EQ(dcim_.Calls("DELETE", "/clouds/12").size() - releasesBefore, c.releasesAtOnce);
    if (c.unreachable) {
      SyncPendingUpstreamActions(*service_, 100);
      SyncPendingUpstreamActions(*service_, 100);
      EXPECT_EQ(dcim_.Calls("DELETE", "/clouds/12").size() - releasesBefore, c.undelivered ? 0u : 1u);
    }
  }
}

}  // namespace
}  // namespace orv::commerce::testing
