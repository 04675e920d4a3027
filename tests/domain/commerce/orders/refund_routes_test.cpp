// The refund routes over HTTP (instance preview, refund and delete; order unsubscription) and the
// upstream release that follows a committed refund, against a real database and a DCIM node fake.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "db/record.h"
#include "domain/commerce/instances/instances_fixture.h"
#include "domain/commerce/orders/refunds.h"
#include "domain/commerce/upstream/action_sync.h"
#include "domain/commerce/upstream/outbox.h"
#include "support/concurrent.h"
#include "support/wait.h"

namespace orv::commerce::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeDCIMNode;

class RefundRoutes : public InstancesTest {
 protected:
  void SetUp() override {
    InstancesTest::SetUp();
    auto auth = middleware::NewAuth(std::make_shared<IDAuthenticator>(), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/orders", NewOrderHandler(service_, auth, logger_)->Routes());
    orders_ = http::Router::New();
    orders_->Mount("/api/v1", v1);
  }

  // A paid purchase of 3000 created a day ago.
  std::int64_t Purchase(std::int64_t user = 0) {
    return InsertRow(pool(), "orders", {{"user_id", user ? user : user_}, {"out_order_no", "ORD" + std::to_string(++seq_)},
                                        {"status", "paid"}, {"total_amount", std::int64_t{3000}},
                                        {"items_snapshot", R"([{"type":"server_purchase"}])"},
                                        {"created_at", db::Now() - 24h}});
  }
  std::int64_t AtNode(std::int64_t order) {
    return NewInstance({{"order_id", order}, {"unit_price", std::int64_t{3000}},
                        {"cloud_server_id", Node("dcim", dcim_.port())}, {"upstream_id", std::int64_t{12}}});
  }
  OrderRefund RefundOf(std::int64_t order) {
    return *db::FindOne<OrderRefund>(db::Handle(pool()), "WHERE order_id = ?", {order});
  }
  std::int64_t Balance() {
    return pool().QueryRow("SELECT balance FROM users WHERE id = ?", {user_})->Get<std::int64_t>(0);
  }
  Reply Orders(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return Serve(*orders_, method, "/api/v1/orders" + path, body, std::to_string(user_));
  }

  FakeDCIMNode dcim_;
  std::shared_ptr<http::Router> orders_;
  int seq_ = 0;
};

TEST_F(RefundRoutes, PreviewAnswersThePolicyOfTheInstance) {
  const std::int64_t inst = NewInstance({{"order_id", Purchase()}, {"unit_price", std::int64_t{3000}}});
  Reply r = Do("GET", Path(inst, "/refund/preview"));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["action_allowed"], true);
  EXPECT_EQ(r.data()["refund_type"], "full");
  EXPECT_EQ(r.data()["refund_amount"], 3000);
  EXPECT_EQ(r.data()["full_refund_days"], 3);
  EXPECT_TRUE(r.data()["latest_refund"].is_null());

  const std::int64_t gone = NewInstance({{"order_id", Purchase()}, {"status", "terminated"}});
  EXPECT_EQ(Do("GET", Path(gone, "/refund/preview")).detail(), "实例不存在");
  const std::int64_t orphan = NewInstance({{"order_id", std::int64_t{987654}}});
  r = Do("GET", Path(orphan, "/refund/preview"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.detail(), "订单不存在");
}

TEST_F(RefundRoutes, RefundReasonComesFromThePostBodyButNeverFromADeleteBody) {
  struct Case {
    const char* method;
    const char* suffix;
    Json body;
    std::string reason;
  };
  for (const Case& c : {Case{"POST", "/refund", Json{{"reason", " 不想要了 "}}, "不想要了"},
                        Case{"POST", "/refund", nullptr, "全额退款窗口内，可全额退订"},
                        Case{"DELETE", "", Json{{"reason", "ignored"}}, "全额退款窗口内，可全额退订"}}) {
    const std::int64_t order = Purchase();
    const std::int64_t inst = AtNode(order);
    Reply r = Do(c.method, Path(inst, c.suffix), c.body);
    ASSERT_EQ(r.status, 200) << c.method << r.body.dump();
    EXPECT_EQ(r.data()["refund"]["reason"], c.reason) << c.method;
    EXPECT_EQ(r.data()["instance_id"], inst);
    EXPECT_EQ(r.data()["instance_status"], "terminated");
    EXPECT_EQ(r.data()["refund_policy"]["refund_type"], "full");
  }
  EXPECT_EQ(Balance(), 9000);
}

TEST_F(RefundRoutes, UnsubscribeRouteIgnoresTheBodyAndRefusesForeignOrders) {
  const std::int64_t order = Purchase();
  AtNode(order);
  Reply r = Orders("POST", "/" + std::to_string(order) + "/unsubscribe", Json("not json at all"));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["total_refund"], 3000);
  EXPECT_EQ(r.data()["instance_deleted"], true);
  EXPECT_EQ(Orders("POST", "/" + std::to_string(order) + "/unsubscribe").detail(), "订单没有可退订实例");

  const std::int64_t foreign = Purchase(testsupport::SeedUser(pool()));
  r = Orders("POST", "/" + std::to_string(foreign) + "/unsubscribe");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.detail(), "订单不存在");
  EXPECT_EQ(Orders("POST", "/abc/unsubscribe").status, 400);
}

// The database fails every read of a refund row outside a transaction, as it would when it went
// away right after a refund's commit: the refund is done, so it is answered as done, once.
TEST_F(RefundRoutes, RefundsAnsweredDoneWhenTheReadAfterTheCommitFails) {
  db::testing::setStatementFault([](std::string_view sql, bool inTransaction) {
    if (!inTransaction && sql.find("FROM `order_refunds` WHERE `id`") != std::string_view::npos) {
      throw db::Error(2013, "HY000", "Lost connection to server during query");
    }
  });
  struct ClearFault {
    ~ClearFault() { db::testing::setStatementFault(nullptr); }
  } clear;

  const std::int64_t refunded = Purchase();
  const std::int64_t inst = AtNode(refunded);
  Reply r = Do("POST", Path(inst, "/refund"));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["refund"]["id"], RefundOf(refunded).ID) << r.body.dump();
  EXPECT_EQ(r.data()["refund"]["refund_amount"], 3000);
  EXPECT_EQ(r.data()["instance_status"], "terminated");

  const std::int64_t unsubscribed = Purchase();
  AtNode(unsubscribed);
  r = Orders("POST", "/" + std::to_string(unsubscribed) + "/unsubscribe");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["total_refund"], 3000);
  EXPECT_EQ(r.data()["refunds"].size(), 1u);
  EXPECT_EQ(r.data()["refund"]["id"], RefundOf(unsubscribed).ID) << r.body.dump();
  EXPECT_EQ(r.data()["order"]["status"], "refunded");

  EXPECT_EQ(Balance(), 6000);
  EXPECT_EQ(pool().QueryRow("SELECT COUNT(*) FROM order_refunds")->Get<std::int64_t>(0), 2);
  EXPECT_EQ(pool().QueryRow("SELECT COUNT(*) FROM balance_logs WHERE user_id = ? AND change_type = 'order_refund'",
                            {user_})->Get<std::int64_t>(0),
            2);
}

TEST_F(RefundRoutes, ReleaseRunsAfterCommitSoASlowNodeHoldsNoLocks) {
  // The node answers the delete only once the test has taken the locks.
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  dcim_.Script("DELETE", "/clouds/12", [answered](const testsupport::UpstreamCall&) {
    answered.wait();
    return testsupport::JsonReply(200, UJson{{"taskid", 77}});
  });
  struct Answer {
    std::promise<void>& p;
    bool given = false;
    void Give() {
      if (!given) p.set_value();
      given = true;
    }
    ~Answer() { Give(); }  // before the refund's future waits for it
  };
  const std::int64_t order = Purchase();
  const std::int64_t inst = AtNode(order);
  auto refund = std::async(std::launch::async, [&] { return RefundInstance(*service_, user_, inst, std::nullopt); });
  Answer letGo{answer};
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !dcim_.Calls("DELETE", "/clouds/12").empty(); }));

  // Another request of the same customer locks their row and the order meanwhile: it is done while
  // the refund still waits for the node's answer, so the refund held neither lock across the call.
  db::Handle(pool()).Transaction([&](db::Handle tx) {
    tx.QueryRow("SELECT balance FROM users WHERE id = ? FOR UPDATE", {user_});
    tx.QueryRow("SELECT status FROM orders WHERE id = ? FOR UPDATE", {order});
    return 0;
  });
  EXPECT_EQ(refund.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(Balance(), 3000);
  EXPECT_EQ(RefundOf(order).ResourceStatus, "running");

  letGo.Give();
  const RefundInstanceResponse r = refund.get();
  EXPECT_EQ(r.refund.ResourceStatus, "running");  // the node's task is still open
  EXPECT_FALSE(r.refund.ResourceCompletedAt.has_value());
}

TEST_F(RefundRoutes, RefusedReleaseLeavesTheRefundStandingAndFailed) {
  dcim_.Script("DELETE", "/clouds/12", testsupport::JsonReply(403, UJson{{"msg", "not yours"}}));
  const std::int64_t order = Purchase();
  const std::int64_t inst = AtNode(order);
  Reply r = Do("DELETE", Path(inst));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["refund"]["resource_status"], "failed");
  EXPECT_FALSE(r.data()["refund"]["resource_error"].is_null());
  EXPECT_EQ(Balance(), 3000);
  EXPECT_EQ(Load(inst).Status, "terminated");
  EXPECT_NE(log_.str().find("refund upstream terminate action failed"), std::string::npos);
}

// A node that answers the release with a 5xx may have deleted the server or not: the release is
// sent again by the task (once the wait each such answer sets is over) until the node says, and the
// refund is finished only then.
TEST_F(RefundRoutes, AReleaseAnswered5xxIsSentAgainUntilTheNodeConfirms) {
  dcim_.Script("DELETE", "/clouds/12", testsupport::JsonReply(500, UJson{{"msg", "node busy"}}));
  const std::int64_t order = Purchase();
  const std::int64_t inst = AtNode(order);
  Reply r = Do("DELETE", Path(inst));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["refund"]["resource_status"], "running");
  EXPECT_EQ(Balance(), 3000);
  const auto row = [&] {
    return *db::FindOne<UpstreamActionLog>(db::Handle(pool()), "WHERE order_refund_id = ?", {RefundOf(order).ID});
  };
  EXPECT_EQ(row().Status, "queued");
  const auto waitOver = [&] {
    db::Handle(pool()).Exec("UPDATE upstream_action_logs SET last_checked_at = ? WHERE id = ?",
                            {db::Now() - std::chrono::hours(1), row().ID});
  };
  SyncPendingUpstreamActions(*service_, 100);
  EXPECT_EQ(dcim_.Calls("DELETE", "/clouds/12").size(), 1u);  // inside the wait
  waitOver();
  SyncPendingUpstreamActions(*service_, 100);
  EXPECT_EQ(row().Status, "queued");
  EXPECT_EQ(dcim_.Calls("DELETE", "/clouds/12").size(), 2u);

  // The server was gone after all: the node's 404 settles the release.
  dcim_.Script("DELETE", "/clouds/12", testsupport::JsonReply(404, UJson{{"msg", "cloud not found"}}));
  waitOver();
  SyncPendingUpstreamActions(*service_, 100);
  EXPECT_EQ(row().Status, "success");
  EXPECT_EQ(RefundOf(order).ResourceStatus, "finished");
  SyncPendingUpstreamActions(*service_, 100);
  EXPECT_EQ(dcim_.Calls("DELETE", "/clouds/12").size(), 3u);
  EXPECT_EQ(Balance(), 3000);
  EXPECT_EQ(Load(inst).Status, "terminated");
}

// The release is written with the refund: a stop right after the commit leaves it queued, and
// sixteen task runs together send it once.
TEST_F(RefundRoutes, ARefundStoppedAfterItsCommitIsReleasedOnceByTheTask) {
  dcim_.Script("DELETE", "/clouds/12", testsupport::JsonReply(200, UJson{{"taskid", 78}}));
  const std::int64_t order = Purchase();
  const std::int64_t inst = AtNode(order);
  outbox_testing::setAfterCommitHook([](std::string_view op) {
    if (op == "refund") throw std::runtime_error("stopped after commit");
  });
  EXPECT_THROW(RefundInstance(*service_, user_, inst, std::nullopt), std::runtime_error);
  outbox_testing::setAfterCommitHook({});
  EXPECT_EQ(Balance(), 3000);
  EXPECT_EQ(Load(inst).Status, "terminated");
  EXPECT_TRUE(dcim_.Calls("DELETE", "/clouds/12").empty());
  EXPECT_EQ(RefundOf(order).ResourceStatus, "running");

  auto outcomes = testsupport::RunConcurrently(16, [&](int) { SyncPendingUpstreamActions(*service_, 100); });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
  EXPECT_EQ(dcim_.Calls("DELETE", "/clouds/12").size(), 1u);
  EXPECT_EQ(Balance(), 3000);
  EXPECT_EQ(pool().QueryRow("SELECT COUNT(*) FROM balance_logs WHERE user_id = ?", {user_})->Get<std::int64_t>(0), 1);
  const auto row = db::FindOne<UpstreamActionLog>(db::Handle(pool()), "WHERE order_refund_id = ?", {RefundOf(order).ID});
  ASSERT_TRUE(row);
  EXPECT_TRUE(upstreamActionStatusOpen(row->Status)) << row->Status;  // the node's task is followed
  EXPECT_EQ(row->UpstreamTaskID, 78);
}

TEST_F(RefundRoutes, AReleaseTheNodeCannotTakeYetIsSentOnceWhenItAnswers) {
  const std::int64_t order = Purchase();
  // Nothing listens at the node's address yet: the release cannot be delivered.
  const std::int64_t node = Node("dcim", 1);
  const std::int64_t inst = NewInstance({{"order_id", order}, {"unit_price", std::int64_t{3000}},
                                         {"cloud_server_id", node}, {"upstream_id", std::int64_t{12}}});
  const RefundInstanceResponse r = RefundInstance(*service_, user_, inst, std::nullopt);
  EXPECT_EQ(r.refund.ResourceStatus, "running");
  const auto row = [&] {
    return *db::FindOne<UpstreamActionLog>(db::Handle(pool()), "WHERE order_refund_id = ?", {r.refund.ID});
  };
  EXPECT_EQ(row().Status, "queued");
  SyncPendingUpstreamActions(*service_, 100);
  EXPECT_EQ(row().Status, "queued");

  // The node answers again: the next runs send the release exactly once.
  dcim_.Script("DELETE", "/clouds/12", testsupport::JsonReply(200, UJson{{"taskid", 79}}));
  pool().Exec("UPDATE cloud_servers SET port = ? WHERE id = ?", {static_cast<std::int64_t>(dcim_.port()), node});
  SyncPendingUpstreamActions(*service_, 100);
  SyncPendingUpstreamActions(*service_, 100);
  EXPECT_EQ(dcim_.Calls("DELETE", "/clouds/12").size(), 1u);
  EXPECT_EQ(row().UpstreamTaskID, 79);
  EXPECT_EQ(Balance(), 3000);
}

}  // namespace
}  // namespace orv::commerce::testing
