// The administrators' order and service-order trees over HTTP against a real database: guards,
// list parameters and filters, the status edit rule, owner-less orders, the unsubscription on the
// owner's behalf (also raced against the owner) and the fixed statement count of a page.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "db/record.h"
#include "domain/commerce/admin_fixture.h"
#include "domain/commerce/orders/admin_orders.h"
#include "domain/commerce/orders/refunds.h"
#include "domain/commerce/orders/settlement_fixture.h"
#include "domain/commerce/orders/statement_count.h"
#include "support/concurrent.h"

namespace orv::commerce::testing {
namespace {

using namespace std::chrono_literals;

// Builds a service and a router on a seeded database for the tests below, which mostly seed rows
// directly, send a request through `Do`, and then check both the reply and the rows it left. The
// two race tests and the statement count call the service functions directly instead, on the same
// kind of rows. Refused edits are checked as closely as accepted ones: status, remark, settlements
// and balances must stay as they were. `SetUp` has to create the logger first, then the service,
// then the handler, because each is passed to the next.
class AdminOrdersTest : public SettlementFixture {
 protected:
  void SetUp() override {
    SettlementFixture::SetUp();
    // Debug level with `log_` as the sink, so that a test can search the text for the status
    // change entry.
    logger_ = std::make_shared<log::Logger>(log_, log::Level::Debug);
    service_ = std::make_shared<const Service>(NewService(db::Handle(pool()), {}, logger_, nullptr));
    auto admin = NewAdminHandler(service_, middleware::NewAuth(std::make_shared<RoleAuthenticator>(), logger_), logger_);
    // The routes are mounted in two steps, `/admin/...` inside `/api/v1`. `Do` puts
    // `/api/v1/admin` in front of its path, so the tests write paths from `/orders` or
    // `/service-orders` on.
    auto v1 = http::Router::New();
    v1->Mount("/admin/orders", admin->OrderRoutes());
    v1->Mount("/admin/service-orders", admin->ServiceOrderRoutes());
    tree_ = http::Router::New();
    tree_->Mount("/api/v1", v1);
    buyer = SeedUser(pool(), {{"nickname", "Buyer Nick"}});
    product = testsupport::SeedProduct(pool(), {}, "").product_id;
  }

  // The token picks the caller's role: "admin" by default, "user" for a signed-in customer who
  // gets 403, and an empty string for no login, which gets 401.
  Reply Do(const std::string& method, const std::string& path, const Json& body = nullptr,
           const std::string& token = "admin") {
    return Serve(*tree_, method, "/api/v1/admin" + path, body, token);
  }
  // Keeps the order of the reply, so comparing the result with an expected list checks the sorting
  // as well as the filter.
  std::vector<std::int64_t> ids(const Json& list) {
    std::vector<std::int64_t> out;
    for (const Json& item : list) out.push_back(item["id"].get<std::int64_t>());
    return out;
  }
  // Seeds a paid order of 3000 and then overwrites its snapshot and remark. The row is read again
  // before returning, because the struct from `seedOrder` predates that update. An empty remark is
  // stored as NULL, which the tests rely on when they expect no remark after a refused edit.
  Order purchase(std::int64_t user, const std::string& remark = "", int ageDays = 1) {
    Order o = seedOrder(user, daysAgo(ageDays), "paid", 3000);
    pool().Exec("UPDATE orders SET items_snapshot = ?, remark = ? WHERE id = ?",
                {R"([{"type":"server_purchase"}])", remark.empty() ? db::Value() : db::Value(remark), o.ID});
    return order(o.ID);
  }
  // Adds an active instance that belongs to the order. The unsubscription tests need one, since an
  // order without a returnable instance is refused.
  std::int64_t instance(const Order& o, const Fields& extra = {}) {
    Fields f{{"user_id", o.UserID}, {"order_id", o.ID}, {"product_id", product}, {"unit_price", std::int64_t{3000}},
             {"cycle", "monthly"}, {"status", "active"}};
    // A field in `extra` replaces the default of the same name and is appended otherwise, so no
    // default column is named twice in the insert. With hostname "web-1" and status "terminated",
    // the status is replaced and the hostname added.
    for (const auto& field : extra) {
      auto same = std::find_if(f.begin(), f.end(), [&](const auto& kv) { return kv.first == field.first; });
      if (same != f.end()) {
        same->second = field.second;
      } else {
        f.push_back(field);
      }
    }
    return InsertRow(pool(), "instances", f);
  }
  void action(const Order& o, const std::string& status) {
    InsertRow(pool(), "upstream_action_logs", {{"order_id", o.ID}, {"action_type", "instance_delete"},
                                               {"resource_type", "instance"}, {"source", "refund"}, {"status", status}});
  }
  // The refund number is "RF" plus the order id, so different orders get different numbers, while
  // a second call for the same order would repeat its number. `resourceStatus` is what the
  // resource summary and its filter work from; the refund itself is marked successful.
  void refund(const Order& o, const std::string& resourceStatus) {
    InsertRow(pool(), "order_refunds", {{"refund_no", "RF" + std::to_string(o.ID)}, {"user_id", o.UserID},
                                        {"order_id", o.ID}, {"refund_type", "full"}, {"refund_amount", std::int64_t{1}},
                                        {"status", "success"}, {"resource_status", resourceStatus}});
  }

  // Declared before the logger, service and router. Members are destroyed in reverse order, so the
  // stream outlives the objects that write to it.
  std::stringstream log_;
  log::LoggerPtr logger_;
  std::shared_ptr<const Service> service_;
  std::shared_ptr<http::Router> tree_;
  std::int64_t buyer = 0, product = 0;
};

TEST_F(AdminOrdersTest, EveryRouteIsForAdministratorsOnly) {
  const Order o = purchase(buyer);
  const std::string id = std::to_string(o.ID);
  struct Route {
    const char* method;
    std::string path;
  };
  // The paths carry the id of an order that exists, so a missing row cannot be the reason for a
  // refusal.
  for (const Route& r : {Route{"GET", "/orders"}, Route{"GET", "/orders/" + id}, Route{"PATCH", "/orders/" + id},
                         Route{"GET", "/service-orders"}, Route{"GET", "/service-orders/" + id},
                         Route{"POST", "/service-orders/" + id + "/unsubscribe"}}) {
    Reply user = Do(r.method, r.path, Json::object(), "user");
    EXPECT_EQ(user.status, 403) << r.path;
    EXPECT_EQ(user.detail(), "Insufficient permissions") << r.path;
    EXPECT_EQ(Do(r.method, r.path, Json::object(), "").status, 401) << r.path;
  }
  EXPECT_EQ(order(o.ID).Status, "paid");
}

TEST_F(AdminOrdersTest, OrderListParameters) {
  const Order a = purchase(buyer, "alpha note");
  const Order b = purchase(buyer, "beta note");
  // Leaves one order with a NULL snapshot and one with an array, for the two checks at the end:
  // NULL must come out as JSON null and the array as parsed JSON, not as text.
  pool().Exec("UPDATE orders SET items_snapshot = NULL WHERE id = ?", {b.ID});
  struct Case {
    std::string query;
    std::vector<std::int64_t> ids;
    int limit, offset;
  };
  // The newer order comes first. `search` wins over `keyword` when both are given. The limit is
  // held between 1 and 200, so 0 becomes 1 and 1000 becomes 200; a limit that is not a number
  // falls back to 50 while the offset beside it still counts. A negative offset becomes 0.
  const std::vector<Case> cases = {
      {"", {b.ID, a.ID}, 50, 0},
      {"?search=alpha&keyword=beta", {a.ID}, 50, 0},
      {"?keyword=beta", {b.ID}, 50, 0},
      {"?search=" + a.OutOrderNo, {a.ID}, 50, 0},
      {"?limit=0", {b.ID}, 1, 0},
      {"?limit=1000&offset=-5", {b.ID, a.ID}, 200, 0},
      {"?limit=abc&offset=1", {a.ID}, 50, 1},
      {"?status=refunded", {}, 50, 0},
  };
  for (const Case& c : cases) {
    Reply r = Do("GET", "/orders" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.body.dump();
    EXPECT_EQ(ids(r.data()["items"]), c.ids) << c.query;
    EXPECT_EQ(r.data()["limit"], c.limit) << c.query;
    EXPECT_EQ(r.data()["offset"], c.offset) << c.query;
  }
  Reply all = Do("GET", "/orders");
  EXPECT_EQ(all.data()["total"], 2);
  // Index 0 is the second purchase, whose snapshot was cleared above, and index 1 is the first.
  EXPECT_TRUE(all.data()["items"][0]["items_snapshot"].is_null());
  EXPECT_EQ(all.data()["items"][1]["items_snapshot"][0]["type"], "server_purchase");
}

TEST_F(AdminOrdersTest, OrderEditKeepsToTheStatusWordsAndNeverReopensAFinishedOrder) {
  const Order o = purchase(buyer, "note");
  const Order refunded = purchase(buyer);
  pool().Exec("UPDATE orders SET status = 'refunded' WHERE id = ?", {refunded.ID});
  const std::string path = "/orders/" + std::to_string(o.ID);
  struct Case {
    std::string path;
    Json body;
    int status;
    std::string detail;
  };
  // A status of the wrong type is a malformed request, while an empty or unknown word is a wrong
  // status, and the two have different messages. An unknown id gives 404 even when the body asks
  // for no change, but an id that is not a number gives 400.
  const std::vector<Case> refused = {
      {path, Json{{"status", ""}}, 400, "订单状态不正确"},
      {path, Json{{"status", "shipped"}}, 400, "订单状态不正确"},
      {path, Json{{"status", 5}}, 400, "请求参数不正确"},
      {path, Json("{not json"), 400, "请求参数不正确"},
      {"/orders/" + std::to_string(refunded.ID), Json{{"status", "paid"}, {"remark", "x"}}, 400,
       "已退款或已取消的订单不能修改状态"},
      {"/orders/987654", Json{{"remark", "x"}}, 404, "order not found"},
      {"/orders/987654", Json::object(), 404, "order not found"},
      {"/orders/abc", Json::object(), 400, "请求参数不正确"},
  };
  for (const Case& c : refused) {
    Reply r = Do("PATCH", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.detail(), c.detail) << c.body.dump();
  }
  // The request for the refunded order also carried the remark "x". It must not be saved when the
  // status beside it is refused.
  EXPECT_EQ(order(o.ID).Status, "paid");
  EXPECT_EQ(order(refunded.ID).Status, "refunded");
  EXPECT_FALSE(order(refunded.ID).Remark);

  // An empty object is a valid edit that changes nothing: the remark is kept and no status change
  // is logged. Leaving the remark out therefore differs from sending a blank one, which clears it
  // below.
  Reply same = Do("PATCH", path, Json::object());
  ASSERT_EQ(same.status, 200);
  EXPECT_EQ(same.data()["remark"], "note");
  EXPECT_EQ(log_.str().find("admin order status changed"), std::string::npos);

  // The status is trimmed before it is checked, so " completed " is accepted and stored without
  // its spaces. A remark of spaces alone becomes null.
  Reply r = Do("PATCH", path, Json{{"status", " completed "}, {"remark", "   "}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["status"], "completed");
  EXPECT_TRUE(r.data()["remark"].is_null());
  EXPECT_EQ(order(o.ID).Status, "completed");
  const std::string logged = log_.str();
  // The fields are searched from the position of the message onwards, so that text logged earlier
  // cannot satisfy them. The operator id 1 is the account behind the "admin" token.
  const auto line = logged.find("admin order status changed");
  ASSERT_NE(line, std::string::npos) << logged;
  EXPECT_NE(logged.find("from=paid", line), std::string::npos) << logged;
  EXPECT_NE(logged.find("to=completed", line), std::string::npos) << logged;
  EXPECT_NE(logged.find("operator_id=1", line), std::string::npos) << logged;
}

// Closing a paid order by hand would keep the customer's money and strand what agents earned from
// it: only the refund flows may do that.
TEST_F(AdminOrdersTest, APaidOrderIsNeverClosedByHand) {
  // The padded word shows that the rule is applied after trimming; compared as sent, " cancelled "
  // could slip past it.
  for (const std::string to : {"cancelled", "refunded", " cancelled "}) {
    const Order o = purchase(buyer);
    const std::int64_t earner = seedAgent(1000);
    const std::int64_t st = seedSettlement(o, "agent_profit", earner, 800, "frozen");
    // The remark travels with the refused status and must be dropped too, so the edit is accepted
    // or refused as a whole.
    Reply r = Do("PATCH", "/orders/" + std::to_string(o.ID), Json{{"status", to}, {"remark", "by hand"}});
    EXPECT_EQ(r.status, 409) << to;
    EXPECT_EQ(r.detail(), "已支付订单不能直接改为已退款或已取消，请通过退订或退款处理") << to;
    EXPECT_EQ(order(o.ID).Status, "paid");
    EXPECT_FALSE(order(o.ID).Remark);
    EXPECT_EQ(settlement(st).Status, "frozen");
    EXPECT_EQ(settlement(st).DeltaAmount, 800);
    EXPECT_EQ(agent(earner).AgentBalance, 1000);
  }
  // The counterpart: an order that was never paid and has no settlements may still be cancelled by
  // hand.
  const Order pending = seedOrder(buyer, daysAgo(1), "pending", 3000);
  EXPECT_EQ(Do("PATCH", "/orders/" + std::to_string(pending.ID), Json{{"status", "cancelled"}}).status, 200);
  EXPECT_EQ(order(pending.ID).Status, "cancelled");
}

// Every hand edit out of `paid` or out of a status reached from it, with and without open
// settlements: a paid-for order never ends cancelled or refunded with its money kept, and an
// order that is not `paid` keeps no settlement open (the release and the refunds only see paid
// orders). A never-paid order keeps the plain rules.
TEST_F(AdminOrdersTest, AnOrderLeavesPaidOnlyWithItsMoney) {
  struct Case {
    std::string from;  // paid; completed (moved there from paid); pending (never paid)
    std::string to;
    bool settlements;
    int status;
  };
  std::vector<Case> cases;
  // Two settlement choices, three starting states and three targets make 18 cases.
  for (const bool withSettlements : {true, false}) {
    for (const std::string from : {"paid", "completed", "pending"}) {
      for (const std::string to : {"completed", "cancelled", "refunded"}) {
        // An order counts as paid for if it has ever been paid or carries settlements, and then it
        // may not be cancelled or refunded by hand. Pending to cancelled is therefore 409 with
        // settlements and 200 without them, while completed to cancelled is 409 either way.
        // Completing is accepted from all three states.
        const bool paidFor = from != "pending" || withSettlements;
        cases.push_back({from, to, withSettlements, to != "completed" && paidFor ? 409 : 200});
      }
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to + (c.settlements ? " with settlements" : " without settlements"));
    const std::int64_t customer = SeedUser(pool());
    // A "completed" case starts as a paid order and is moved on through the route below, so that
    // its settlement has really been paid out instead of just being seeded that way.
    Order o = seedOrder(customer, daysAgo(1), c.from == "pending" ? "pending" : "paid", 3000);
    if (c.from != "pending") {
      // What checkout leaves: the purchase debit on the customer's balance.
      InsertRow(pool(), "balance_logs", {{"user_id", customer}, {"change_type", "purchase"}, {"delta", -3000},
                                         {"balance_after", 0}, {"ref_no", o.OutOrderNo}});
    }
    const std::int64_t earner = seedAgent(0);
    std::int64_t st = 0;
    // A settlement waits as `pending` while its order is unpaid and as `frozen` once it is paid.
    // Both count as open in the check further down.
    if (c.settlements) st = seedSettlement(o, "agent_profit", earner, 800, c.from == "pending" ? "pending" : "frozen");
    const std::string path = "/orders/" + std::to_string(o.ID);
    if (c.from == "completed") ASSERT_EQ(Do("PATCH", path, Json{{"status", "completed"}}).status, 200);

    // Read after the preparing edit, so a refusal is compared with the state right before the
    // tested request. For a completed order with a settlement that state is already `settled`.
    const std::string before = order(o.ID).Status;
    const std::string settlementBefore = st != 0 ? settlement(st).Status : "";
    const Reply r = Do("PATCH", path, Json{{"status", c.to}});
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    const Order after = order(o.ID);
    if (c.from != "pending") {
      EXPECT_NE(after.Status, "cancelled");
      EXPECT_NE(after.Status, "refunded");
    }
    if (c.status == 409) {  // refused: nothing changes
      EXPECT_EQ(r.detail(), "已支付订单不能直接改为已退款或已取消，请通过退订或退款处理");
      EXPECT_EQ(after.Status, before);
      if (st != 0) { EXPECT_EQ(settlement(st).Status, settlementBefore); }
      continue;
    }
    EXPECT_EQ(after.Status, c.to);
    if (after.Status != "paid") {
      EXPECT_EQ(count("agent_settlements",
                      "status IN ('pending', 'frozen') AND order_id = " + std::to_string(o.ID)),
                0);
    }
    // The agent started at 0, so the profit of 800 must be the whole balance, with ten points for
    // each unit making 8000. Completed to completed also comes here and must still show 800, not
    // 1600: repeating the edit does not pay again.
    if (st != 0 && after.Status != "paid") {
      EXPECT_EQ(settlement(st).Status, "settled");
      EXPECT_EQ(agent(earner).AgentBalance, 800);
      EXPECT_EQ(points(earner), 8000);
      EXPECT_EQ(after.SettlementStatus.value_or(""), "settled");
    }
  }
}

// An agent that can no longer be paid out stops the edit whole: the order stays paid and its
// settlement stays open for the refund or the release to handle.
TEST_F(AdminOrdersTest, ASettlementThatCannotBePaidOutKeepsTheOrderPaid) {
  const Order o = purchase(buyer);
  const std::int64_t gone = SeedUser(pool());  // no user_agents row
  const std::int64_t st = seedSettlement(o, "agent_profit", gone, 800, "frozen");
  const Reply r = Do("PATCH", "/orders/" + std::to_string(o.ID), Json{{"status", "completed"}, {"remark", "done"}});
  EXPECT_EQ(r.status, 400) << r.body.dump();
  EXPECT_EQ(r.detail(), "代理身份不存在，无法结算收益");
  // Paying the settlement out is part of the edit, so when it fails neither the status nor the
  // remark "done" may remain.
  EXPECT_EQ(order(o.ID).Status, "paid");
  EXPECT_FALSE(order(o.ID).Remark);
  EXPECT_EQ(settlement(st).Status, "frozen");
}

// A paid change whose upstream step has no outcome yet keeps its order `paid`: the step's outcome
// finalises or refunds it, which a completed order would refuse. Once decided, the edit goes through.
TEST_F(AdminOrdersTest, AnOrderWhoseStepIsUndecidedStaysPaid) {
  struct Case {
    std::string status;
    bool effectsApplied;
    int want;
  };
  // `failed` appears twice because that status alone decides nothing. Until `effects_applied_at`
  // is set the refund for the failed step may still be due, so the edit gets 409; once it is set,
  // the edit gets 200.
  const Case cases[] = {{"queued", false, 409},  {"running", false, 409}, {"submitted", false, 409},
                        {"failed", false, 409},  {"failed", true, 200},   {"success", true, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + (c.effectsApplied ? " applied" : ""));
    const Order o = purchase(buyer);
    InsertRow(pool(), "upstream_action_logs",
              {{"user_id", buyer}, {"order_id", o.ID}, {"action_type", "upgrade"}, {"source", "user"},
               {"resource_type", "instance"}, {"status", c.status}});
    if (c.effectsApplied) {
      // Matching on the order id is enough, since each case has its own order with a single action
      // row.
      pool().Exec("UPDATE upstream_action_logs SET effects_applied_at = NOW(3) WHERE order_id = ?", {o.ID});
    }
    const Reply r = Do("PATCH", "/orders/" + std::to_string(o.ID), Json{{"status", "completed"}});
    EXPECT_EQ(r.status, c.want) << r.body.dump();
    EXPECT_EQ(order(o.ID).Status, c.want == 200 ? "completed" : "paid");
  }
}

// Sixteen at once, half of them administrators completing the order and half the owner
// unsubscribing it: one wins, and the agent's profit is either paid out once with the order
// completed, or taken back with the customer's money returned.
TEST_F(AdminOrdersTest, CompletingAndUnsubscribingAtOnceMoveTheMoneyOnce) {
  const Order o = purchase(buyer);
  // Without an instance the owner's calls would all be refused, and there would be no race.
  instance(o);
  const std::int64_t earner = seedAgent(0);
  const std::int64_t st = seedSettlement(o, "agent_profit", earner, 800, "frozen");
  const std::vector<std::string> out = testsupport::RunConcurrently(
      16,
      [&](int i) {
        // Even calls complete the order as administrator 1 and odd calls unsubscribe it as the
        // owner, eight of each.
        if (i % 2 == 0) {
          AdminUpdateOrder(*service_, 1, o.ID, AdminOrderUpdateRequest{std::string("completed"), std::nullopt});
        } else {
          UnsubscribeOrder(*service_, buyer, o.ID);
        }
      },
      failureText);
  // Successes are not counted here, because completing an already completed order is accepted and
  // several calls may return "ok". A failure must start with "4": losing the race is a client
  // error, and a server error such as an unhandled deadlock would fail the test.
  for (const std::string& x : out) {
    if (x != "ok") { EXPECT_EQ(x.substr(0, 1), "4") << x; }
  }
  const Order after = order(o.ID);
  const std::int64_t balance = pool().QueryRow("SELECT balance FROM users WHERE id = ?", {buyer})->Get<std::int64_t>(0);
  // Either side may win, but the results must not mix. The agent's 800 and the customer's 3000
  // come from the same payment, so exactly one of them may be paid out.
  if (after.Status == "completed") {
    EXPECT_EQ(settlement(st).Status, "settled");
    EXPECT_EQ(agent(earner).AgentBalance, 800);
    EXPECT_EQ(points(earner), 8000);
    EXPECT_EQ(count("point_logs", "user_id = " + std::to_string(earner)), 1);
    EXPECT_EQ(balance, 0);
    EXPECT_EQ(count("order_refunds"), 0);
  } else {
    EXPECT_EQ(after.Status, "refunded");
    EXPECT_EQ(settlement(st).Status, "reversed");
    EXPECT_EQ(agent(earner).AgentBalance, 0);
    EXPECT_EQ(points(earner), 0);
    EXPECT_EQ(balance, 3000);
    EXPECT_EQ(count("order_refunds"), 1);
  }
  EXPECT_EQ(count("balance_logs", "change_type = 'order_refund'"), after.Status == "refunded" ? 1 : 0);
}

TEST_F(AdminOrdersTest, RenewalDetailAndServiceOrderViewAndAMissingOwner) {
  const Order first = purchase(buyer);
  const std::int64_t inst = instance(first, {{"hostname", "web-1"}, {"status", "terminated"}});
  Order renewal = seedOrder(buyer, daysAgo(1), "paid", 900);
  // The renewal points to the instance through its snapshot alone; the instance row still carries
  // the id of the first order. The order detail finds instances by that row, so it lists none for
  // the renewal, while the service-order view follows the snapshot and shows the hostname.
  pool().Exec("UPDATE orders SET items_snapshot = ? WHERE id = ?",
              {R"([{"type":"server_renewal","instance_id":)" + std::to_string(inst) + "}]", renewal.ID});

  Reply detail = Do("GET", "/orders/" + std::to_string(renewal.ID));
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(detail.data()["instances"], Json::array());
  EXPECT_EQ(Do("GET", "/orders/" + std::to_string(first.ID)).data()["instances"][0]["id"], inst);
  EXPECT_EQ(Do("GET", "/orders/987654").detail(), "order not found");

  Reply view = Do("GET", "/service-orders/" + std::to_string(renewal.ID));
  ASSERT_EQ(view.status, 200) << view.body.dump();
  EXPECT_EQ(view.data()["order_type"], "server_renewal");
  EXPECT_EQ(view.data()["content"], Json::array({"web-1"}));  // every status for administrators
  EXPECT_EQ(view.data()["user"]["nickname"], "Buyer Nick");
  EXPECT_EQ(view.data()["resource_summary"], (Json{{"status", "none"}, {"label", "无资源动作"},
                                                   {"failed_count", 0}, {"running_count", 0}}));
  EXPECT_EQ(Do("GET", "/service-orders/987654").detail(), "order not found");

  const std::int64_t gone = SeedUser(pool());
  const Order orphan = purchase(gone);
  // The order stays behind with an owner id that matches no user. The views must still return it,
  // with the id kept and the other user fields null.
  pool().Exec("DELETE FROM users WHERE id = ?", {gone});
  const Json nobody{{"id", gone}, {"username", nullptr}, {"email", nullptr}, {"phone", nullptr}, {"nickname", nullptr}};
  EXPECT_EQ(Do("GET", "/service-orders/" + std::to_string(orphan.ID)).data()["user"], nobody);
  // The filter works on the order's own user id, so it still finds the order after the user row is
  // gone.
  Reply list = Do("GET", "/service-orders?user_id=" + std::to_string(gone));
  ASSERT_EQ(list.data().size(), 1u);
  EXPECT_EQ(list.data()[0]["user"], nobody);
}

TEST_F(AdminOrdersTest, ServiceOrderListFiltersAndResourceSummaries) {
  const Order quiet = purchase(buyer);
  const Order mixed = purchase(buyer);  // refund finished, one failed action
  refund(mixed, "finished");
  action(mixed, "failed");
  const Order done = purchase(buyer);  // success and superseded actions, no refund
  action(done, "success");
  action(done, "superseded");
  const std::int64_t other = SeedUser(pool(), {{"email", "zed@example.com"}});
  // Seeded with an older date than the others, yet expected first below: the list goes by
  // insertion, newest id first, and not by this date.
  const Order foreign = purchase(other, "", 2);
  const std::int64_t inst = instance(foreign, {{"main_ip", "10.9.8.7"}});

  struct Case {
    std::string query;
    std::vector<std::int64_t> ids;
  };
  // `mixed` matches both `failed` and `finished`, since a failed action and a finished refund are
  // looked at separately. An unknown resource status or a user id that is not a number is ignored,
  // but user id 0 is applied and matches nobody. Here `keyword` wins over `search`, the reverse of
  // the order list. The text search reaches the owner's email and the instance's address.
  const std::vector<Case> cases = {
      {"", {foreign.ID, done.ID, mixed.ID, quiet.ID}},
      {"?resource_status=none", {foreign.ID, quiet.ID}},
      {"?resource_status=failed", {mixed.ID}},
      {"?resource_status=finished", {mixed.ID, done.ID}},
      {"?resource_status=running", {}},
      {"?resource_status=whatever", {foreign.ID, done.ID, mixed.ID, quiet.ID}},
      {"?refund_status=success&refund_type=full", {mixed.ID}},
      {"?user_id=abc", {foreign.ID, done.ID, mixed.ID, quiet.ID}},
      {"?user_id=0", {}},
      {"?user_id=" + std::to_string(other), {foreign.ID}},
      {"?instance_id=" + std::to_string(inst), {foreign.ID}},
      {"?keyword=zed%40example&search=nothing", {foreign.ID}},
      {"?search=10.9.8", {foreign.ID}},
      {"?limit=0", {foreign.ID}},
      {"?limit=abc&offset=3", {quiet.ID}},
  };
  for (const Case& c : cases) {
    Reply r = Do("GET", "/service-orders" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.body.dump();
    std::vector<std::int64_t> got = ids(r.data());
    // Two orders qualify as finished, and this case checks which ones, not their order, so both
    // sides are sorted.
    if (c.query == "?resource_status=finished") std::sort(got.begin(), got.end());
    std::vector<std::int64_t> want = c.ids;
    if (c.query == "?resource_status=finished") std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.query;
  }

  const Json all = Do("GET", "/service-orders").data();
  // An order that is not on the page gives null, which fails the comparisons below.
  const auto summary = [&](const Order& o) {
    for (const Json& v : all) {
      if (v["id"] == o.ID) return v["resource_summary"];
    }
    return Json();
  };
  // The finished refund decides the status although an action failed; the failure still shows in
  // the count.
  EXPECT_EQ(summary(mixed), (Json{{"status", "finished"}, {"label", "已完成"}, {"failed_count", 1}, {"running_count", 0}}));
  // There is no refund on this order: one successful action and one superseded action are enough
  // for `finished`.
  EXPECT_EQ(summary(done)["status"], "finished");
  EXPECT_EQ(summary(quiet)["label"], "无资源动作");
}

TEST_F(AdminOrdersTest, UnsubscribeOnTheOwnersBehalf) {
  EXPECT_EQ(Do("POST", "/service-orders/987654/unsubscribe").detail(), "order not found");
  const Order o = purchase(buyer);
  instance(o);
  // The route takes no input beyond the id, so a body that is not an object must not cause a
  // refusal.
  Reply r = Do("POST", "/service-orders/" + std::to_string(o.ID) + "/unsubscribe", Json("ignored body"));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["total_refund"], 3000);
  EXPECT_EQ(r.data()["order"]["status"], "refunded");
  EXPECT_EQ(pool().QueryRow("SELECT balance FROM users WHERE id = ?", {buyer})->Get<std::int64_t>(0), 3000);
  // The refund and its credit name the administrator who gave the order back.
  auto credit = pool().QueryRow("SELECT operator_id FROM balance_logs WHERE user_id = ? AND change_type = 'order_refund'",
                                {buyer});
  ASSERT_TRUE(credit);
  EXPECT_EQ(credit->Get<std::optional<std::int64_t>>(0), 1);
  auto refund = pool().QueryRow("SELECT JSON_VALUE(payload_snapshot, '$.source'), "
                                "JSON_VALUE(payload_snapshot, '$.operator_id') FROM order_refunds WHERE order_id = ?",
                                {o.ID});
  ASSERT_TRUE(refund);
  EXPECT_EQ(refund->Get<std::string>(0), "admin");
  // JSON_VALUE returns text, so the operator id is compared as a string here and as a number in
  // the balance log.
  EXPECT_EQ(refund->Get<std::string>(1), "1");
  // The first call used up the order's only instance, so a repeat finds nothing to return and pays
  // nothing.
  r = Do("POST", "/service-orders/" + std::to_string(o.ID) + "/unsubscribe");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "订单没有可退订实例");
}

TEST_F(AdminOrdersTest, AdministratorAndOwnerRacingToUnsubscribePayOnce) {
  const Order o = purchase(buyer);
  instance(o);
  const std::vector<std::string> out = testsupport::RunConcurrently(
      16,
      [&](int i) {
        if (i % 2 == 0) {
          // Administrator 7 is passed straight to the service, without a login, and can be
          // recognised in the credit row afterwards.
          AdminUnsubscribeServiceOrder(*service_, 7, o.ID);
        } else {
          UnsubscribeOrder(*service_, buyer, o.ID);
        }
      },
      failureText);
  // Both sides want the same result here, so exactly one call may succeed. The other fifteen must
  // get the same refusal as a plain repeat would, not a lock or database error.
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 1);
  for (const std::string& x : out) {
    if (x != "ok") { EXPECT_EQ(x, "400 订单没有可退订实例"); }
  }
  EXPECT_EQ(pool().QueryRow("SELECT balance FROM users WHERE id = ?", {buyer})->Get<std::int64_t>(0), 3000);
  EXPECT_EQ(count("order_refunds"), 1);
  // The whole table is counted: `purchase` writes no debit row, so the single row must be the
  // refund's credit.
  EXPECT_EQ(count("balance_logs"), 1);
  // The credit names the administrator exactly when an administrator's call won.
  const auto winner = std::find(out.begin(), out.end(), "ok") - out.begin();
  // Slot i holds the outcome of call i, so its parity tells who won. If slot 4 holds "ok" the
  // operator is 7; if slot 5 does, the owner acted and the operator is NULL.
  const auto credit = pool().QueryRow("SELECT operator_id FROM balance_logs WHERE user_id = ?", {buyer});
  ASSERT_TRUE(credit);
  EXPECT_EQ(credit->Get<std::optional<std::int64_t>>(0),
            winner % 2 == 0 ? std::optional<std::int64_t>(7) : std::nullopt);
}

TEST_F(AdminOrdersTest, AServiceOrderPageCostsTheSameStatementsForTwoOrFiftyOrders) {
  // Each order has its own owner, instance and action. A lookup made per order would then cost 48
  // more statements on the page of fifty than on the page of two.
  for (int k = 0; k < 50; ++k) {
    const Order o = purchase(SeedUser(pool()));
    instance(o);
    action(o, "success");
  }
  AdminServiceOrderQuery two, fifty;
  two.Limit = 2;
  fifty.Limit = 50;
  std::size_t sizeTwo = 0, sizeFifty = 0;
  // The page sizes are kept as well, because equal counts would prove nothing if both pages came
  // back equally short.
  const std::size_t forTwo = statementsOf([&](const Service& c) { sizeTwo = AdminListServiceOrders(c, two).size(); });
  const std::size_t forFifty =
      statementsOf([&](const Service& c) { sizeFifty = AdminListServiceOrders(c, fifty).size(); });
  EXPECT_EQ(sizeTwo, 2u);
  EXPECT_EQ(sizeFifty, 50u);
  // Guards against a counter that records nothing, for which 0 and 0 would also be equal.
  EXPECT_GT(forTwo, 0u);
  EXPECT_EQ(forTwo, forFifty);
}

}  // namespace
}  // namespace orv::commerce::testing
