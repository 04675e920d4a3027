// Service-order views: the order type and labels, the merged timeline, the customer's list over a
// real database (what owners may not see stays out) and its fixed statement count per page.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/core/handlers.h"
#include "domain/commerce/orders/service_orders.h"
#include "domain/commerce/upstream/action_labels.h"
#include "domain/commerce/admin_fixture.h"
#include "domain/commerce/orders/settlement_fixture.h"
#include "domain/commerce/orders/statement_count.h"

namespace orv::commerce::testing {
namespace {

using namespace std::chrono_literals;

// Both parts work on plain values without a database. Words that are not known come back
// unchanged, so a new action or status still shows something readable.
TEST(ServiceOrderWords, OrderTypeAndLabels) {
  struct TypeCase {
    const char* snapshot;
    const char* type;
  };
  // The first item does not decide: a plain purchase followed by a disk_addon is a disk_addon, and
  // an unknown type beside a known one is passed over. A missing, null or blank type, text that is
  // no JSON and an object in place of the array all fall back to server_purchase.
  for (const TypeCase& c : {TypeCase{R"([{"name":"a"}])", "server_purchase"},
                            TypeCase{R"([{"type":"server_purchase"},{"type":"disk_addon"}])", "disk_addon"},
                            TypeCase{R"([{"type":"server_renewal"},{"type":"other"}])", "server_renewal"},
                            TypeCase{R"([{"type":"disk_resize"},{"type":"package_upgrade"}])", "package_upgrade"},
                            TypeCase{R"([{"type":null},{"type":" "}])", "server_purchase"},
                            TypeCase{"not json", "server_purchase"},
                            TypeCase{R"({"type":"disk_addon"})", "server_purchase"}}) {
    Order o;
    o.ItemsSnapshot = db::JSONRaw(c.snapshot);
    EXPECT_EQ(serviceOrderType(o), c.type) << c.snapshot;
  }
  struct LabelCase {
    std::string word, label;
  };
  // The part after "plugin_" is carried into the label, and "plugin" alone has no such part, so it
  // stays as it is. Matching is case sensitive: "Reboot" is not translated, while "reboot" is in
  // the list test below.
  for (const LabelCase& c : {LabelCase{"plugin_restart", "插件动作：restart"}, LabelCase{"plugin", "plugin"},
                             LabelCase{"instance_refund", "资源释放"}, LabelCase{"power-on", "开机"},
                             LabelCase{"Reboot", "Reboot"}}) {
    EXPECT_EQ(upstreamActionTypeLabel(c.word), c.label) << c.word;
  }
  for (const LabelCase& c : {LabelCase{"submitted", "已提交"}, LabelCase{"no_task", "无异步任务"},
                             LabelCase{"superseded", "superseded"}, LabelCase{"Failed", "Failed"}}) {
    EXPECT_EQ(upstreamActionStatusLabel(c.word), c.label) << c.word;
  }
}

TEST(ServiceOrderTimeline, NewestFirstWithBuildOrderOnTiesAndEventTexts) {
  const db::Time t0 = std::chrono::floor<std::chrono::seconds>(db::Now());
  Order o;
  o.ID = 5;
  o.OutOrderNo = "ORD5";
  o.Status = "paid";
  o.CreatedAt = t0;
  Instance i;
  i.ID = 12;
  i.Status = "provision_failed";
  i.UpdatedAt = t0;  // same time as the order: stays after it
  UpstreamActionLog open, done;
  open.ID = 30;
  open.ActionType = "plugin_restart";
  open.Status = "submitted";
  open.Remark = "  ";
  open.CreatedAt = t0 + 2s;
  // Created at one second but completed at five. The two times differ so that the test can tell
  // which one sorts the event and which one is shown.
  done.ID = 31;
  done.ActionType = "instance_delete";
  done.Status = "failed";
  done.ErrorMessage = " node gone ";
  done.CreatedAt = t0 + 1s;
  done.CompletedAt = t0 + 5s;
  PointReward r;
  r.ID = 40;
  r.Points = 150;
  r.Status = "claimable";
  r.CreatedAt = t0 - 1s;
  OrderRefund refund;
  refund.ID = 50;
  refund.RefundAmount = 12345;
  refund.Status = "success";
  refund.CreatedAt = t0 + 3s;

  // The records are handed over by kind and not by time, so the order of the result is the work of
  // the function's own sorting.
  const Json tl = serviceOrderTimeline(o, {i}, refund, {open, done}, {r});
  std::vector<std::string> keys;
  for (const Json& e : tl) keys.push_back(e["key"].get<std::string>());
  // The key carries the instance's update time in nanoseconds, so the same instance gets a new key
  // once its row changes.
  const std::string instanceKey =
      "instance:12:" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count());
  // From t0 + 3s down to t0 - 1s by creation time. Action 31 stands third because it was created
  // at t0 + 1s; sorting by its completion at t0 + 5s would put it first. Order and instance share
  // t0 and keep the order in which they were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"refund:50", "upstream_action:30", "upstream_action:31", "order:5:created",
                                            instanceKey, "point_reward:40"}));
  // Amounts are stored in cents: 12345 is shown as 123.45.
  EXPECT_EQ(tl[0]["message"], "退款金额：￥123.45");
  EXPECT_EQ(tl[1]["title"], "插件动作：restart");
  EXPECT_EQ(tl[1]["message"], "已提交");  // blank remark, no error: the status label
  // An action that has not completed has no later time to show, so its creation time stands in
  // both fields.
  EXPECT_EQ(tl[1]["at"], tl[1]["created_at"]);
  // The error text is used as the message, with the blanks around it cut off.
  EXPECT_EQ(tl[2]["message"], "node gone");
  // The shown time is that of the completion, although the place in the list came from the
  // creation.
  EXPECT_EQ(tl[2]["at"], db::FormatRFC3339(t0 + 5s));
  EXPECT_EQ(tl[3]["message"], "订单 ORD5 已创建");
  EXPECT_EQ(tl[4]["title"], "实例开通失败");
  EXPECT_EQ(tl[4]["message"], "实例 #12 当前状态：provision_failed");
  EXPECT_EQ(tl[5]["message"], "奖励积分：150");
  // Both fields carry the same text in each event, whatever its kind.
  for (const Json& e : tl) EXPECT_EQ(e["description"], e["message"]);
}

// Helpers that write the rows a service-order view is built from: orders with their snapshot,
// instances and upstream actions. They write to the tables directly, so a test can set up states
// without going through a checkout.
class ServiceOrdersTest : public SettlementFixture {
 protected:
  void SetUp() override {
    // The base has to be set up first, since the seeding below already writes to its database.
    SettlementFixture::SetUp();
    buyer = SeedUser(pool());
    product = testsupport::SeedProduct(pool(), {}, "").product_id;
  }

  // The snapshot is stored by a separate update after the order is seeded, so the order is read
  // again. Returning the first object would hand out a record without the snapshot.
  Order purchase(std::int64_t user, std::string snapshot = R"([{"type":"server_purchase"}])",
                 std::int64_t total = 3000, std::int64_t discount = 0) {
    Order o = seedOrder(user, daysAgo(1), "paid", total, discount);
    pool().Exec("UPDATE orders SET items_snapshot = ? WHERE id = ?", {snapshot, o.ID});
    return *db::FindByID<Order>(pool(), o.ID);
  }
  // The extra fields are added behind the defaults and do not replace them, so they should name
  // columns that are not already in the list.
  std::int64_t instance(const Order& o, std::string status = "active", const Fields& extra = {}) {
    Fields f{{"user_id", o.UserID}, {"order_id", o.ID},   {"product_id", product},
             {"unit_price", std::int64_t{3000}}, {"cycle", "monthly"}, {"status", status}};
    f.insert(f.end(), extra.begin(), extra.end());
    return InsertRow(pool(), "instances", f);
  }
  // Links to an order or an instance are left to the caller, because which of the two is set
  // decides whether an owner sees the action. A status other than success needs its own insert, as
  // the defaults already name that column.
  std::int64_t action(const Fields& fields) {
    Fields f{{"action_type", "reboot"}, {"resource_type", "instance"}, {"source", "user"}, {"status", "success"}};
    f.insert(f.end(), fields.begin(), fields.end());
    return InsertRow(pool(), "upstream_action_logs", f);
  }

  std::int64_t buyer = 0, product = 0;
};

TEST_F(ServiceOrdersTest, CustomerListShowsWhatTheOwnerMaySee) {
  EXPECT_TRUE(ListServiceOrders(s, buyer).empty());

  // The discount of 1500 is larger than the total of 1000 on purpose, to see what the view reports
  // as paid.
  const Order older = purchase(buyer, R"([{"type":"server_purchase"}])", 1000, 1500);
  const std::int64_t bare = instance(older, "active", {{"hostname", ""}});
  const std::int64_t hidden = instance(older, "terminated", {{"hostname", "gone"}});
  // Linked to no order, only to the terminated instance. The next action points to the same
  // instance but names the order as well, and that link alone is enough to show it.
  action({{"instance_id", hidden}, {"remark", "only through the hidden instance"}});
  const std::int64_t onOrder = action({{"order_id", older.ID}, {"instance_id", hidden}});
  InsertRow(pool(), "point_rewards", {{"user_id", buyer}, {"order_id", older.ID}, {"source_type", "purchase"},
                                      {"status", "claimable"}, {"points", std::int64_t{30}}});

  // An upgrade of that server, refunded: its view reaches the server through the snapshot.
  const Order upgrade = purchase(buyer, R"([{"type":"package_upgrade","instance_id":)" + std::to_string(bare) + "}]");
  InsertRow(pool(), "order_refunds", {{"refund_no", "RF1"}, {"user_id", buyer}, {"order_id", upgrade.ID},
                                      {"refund_type", "full"}, {"refund_amount", std::int64_t{12345}},
                                      {"status", "success"}, {"resource_status", "success"}});
  pool().Exec("UPDATE orders SET status = 'refunded' WHERE id = ?", {upgrade.ID});
  purchase(SeedUser(pool()));  // another customer's

  const std::vector<Json> views = ListServiceOrders(s, buyer);
  ASSERT_EQ(views.size(), 2u);
  const Json& up = views[0];
  const Json& old = views[1];
  EXPECT_EQ(up["id"], upgrade.ID);
  EXPECT_EQ(up["order_type"], "package_upgrade");
  EXPECT_EQ(up["dependency_rank"], 0);
  // The upgrade order owns no instance row. The id comes from the instance_id in its snapshot, and
  // the content line is built from it.
  EXPECT_EQ(up["instance_ids"], Json::array({bare}));
  EXPECT_EQ(up["content"], Json::array({"实例 #" + std::to_string(bare)}));
  EXPECT_EQ(up["refund"]["refund_no"], "RF1");
  EXPECT_EQ(up["refund_policy"]["action_allowed"], false);
  EXPECT_EQ(up["refund_policy"]["reason"], "订单已退订");
  // The refund is given twice in a view, by itself and inside the policy, and both must be the
  // same record.
  EXPECT_EQ(up["refund_policy"]["latest_refund"]["id"], up["refund"]["id"]);
  EXPECT_EQ(up["timeline"][0]["message"], "退款金额：￥123.45");

  EXPECT_EQ(old["order_type"], "server_purchase");
  // The purchase has rank 3 and the upgrade that depends on its server has rank 0, and the upgrade
  // comes first in the list.
  EXPECT_EQ(old["dependency_rank"], 3);
  // 1000 - 1500 would be -500; the paid amount stops at 0.
  EXPECT_EQ(old["paid_amount"], 0);
  // Empty although one instance is listed below: this field follows the snapshot, which names no
  // server here, while the instances are found through their order.
  EXPECT_EQ(old["instance_ids"], Json::array());
  ASSERT_EQ(old["instances"].size(), 1u);  // the terminated one is hidden
  EXPECT_EQ(old["instances"][0]["id"], bare);
  ASSERT_EQ(old["upstream_actions"].size(), 1u);  // reached only through the hidden instance: absent
  EXPECT_EQ(old["upstream_actions"][0]["id"], onOrder);
  EXPECT_EQ(old["upstream_actions"][0]["action_type_label"], "重启");
  EXPECT_EQ(old["upstream_actions"][0]["status_label"], "成功");
  ASSERT_EQ(old["point_rewards"].size(), 1u);
  EXPECT_EQ(old["point_rewards"][0]["status_label"], "可领取");
  // The hidden instance and the action reached only through it add no events either, so the
  // timeline gives away no more than the lists do.
  EXPECT_EQ(old["timeline"].size(), 4u);  // order, instance, action, reward
  EXPECT_TRUE(old["refund"].is_null());
  const Json& policy = old["refund_policy"];
  EXPECT_EQ(policy["full_refund_used"], 1);   // the owner's full refund of the upgrade
  EXPECT_EQ(policy["full_refund_limit"], 3);  // "refund.full_refund_limit" by default, no extra quota
  EXPECT_EQ(policy["points_claimed"], false);
  EXPECT_EQ(policy["refund_type"], "full");
  // Nothing was paid, so a full refund comes to 0 here; the type is still "full".
  EXPECT_EQ(policy["refund_amount"], 0);
}

// Compares the number of statements for 2 and for 50 orders. Loading any related record once per
// order would add 48 statements to the longer list and break the equality.
TEST_F(ServiceOrdersTest, AListCostsTheSameStatementsForTwoOrFiftyOrders) {
  // Each order gets an instance, an action and a reward, so those relations have rows to load and
  // cannot drop out of the count by being empty.
  const auto seedOrders = [&](std::int64_t user, int n) {
    for (int k = 0; k < n; ++k) {
      const Order o = purchase(user);
      const std::int64_t inst = instance(o);
      action({{"order_id", o.ID}, {"instance_id", inst}});
      InsertRow(pool(), "point_rewards", {{"user_id", user}, {"order_id", o.ID}, {"source_type", "purchase"},
                                          {"status", "pending"}, {"points", std::int64_t{10}}});
    }
  };
  const std::int64_t few = SeedUser(pool()), many = SeedUser(pool());
  seedOrders(few, 2);
  seedOrders(many, 50);
  std::size_t sizeFew = 0, sizeMany = 0;
  // The list must be called through the service passed in, since that is the one whose statements
  // are counted; a call through s would go unnoticed.
  const std::size_t forFew = statementsOf([&](const Service& c) { sizeFew = ListServiceOrders(c, few).size(); });
  const std::size_t forMany = statementsOf([&](const Service& c) { sizeMany = ListServiceOrders(c, many).size(); });
  EXPECT_EQ(sizeFew, 2u);
  EXPECT_EQ(sizeMany, 50u);
  // Without this, a counter that saw nothing would pass the next check with 0 equal to 0.
  EXPECT_GT(forFew, 0u);
  EXPECT_EQ(forFew, forMany);
}

TEST_F(ServiceOrdersTest, RouteAnswersTheListAndUnsubscribeEmbedsTheView) {
  auto auth = middleware::NewAuth(std::make_shared<IDAuthenticator>(), nullptr);
  auto v1 = http::Router::New();
  // The routers are nested, "/orders" inside "/api/v1", so the requests below use the full path
  // and go through the handler and its authentication as a customer's would.
  v1->Mount("/orders", NewOrderHandler(std::make_shared<const Service>(s), auth, nullptr)->Routes());
  auto tree = http::Router::New();
  tree->Mount("/api/v1", v1);
  const auto get = [&](std::int64_t user) {
    return Serve(*tree, "GET", "/api/v1/orders/service-orders", nullptr, std::to_string(user));
  };
  Reply r = get(buyer);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // A customer without orders gets an empty array, not null.
  EXPECT_EQ(r.data(), Json::array());

  const Order o = purchase(buyer);
  instance(o);
  // The answer embeds the view as it is after the refund, so the order reads "refunded" and its
  // server, now terminated, is already gone from the instances.
  r = Serve(*tree, "POST", "/api/v1/orders/" + std::to_string(o.ID) + "/unsubscribe", nullptr, std::to_string(buyer));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const Json& view = r.data()["order"];
  EXPECT_EQ(view["status"], "refunded");
  EXPECT_EQ(view["refund"]["id"], r.data()["refund"]["id"]);
  EXPECT_EQ(view["instances"], Json::array());  // terminated: no longer the owner's to see
  EXPECT_EQ(view["refund_policy"]["reason"], "订单已退订");

  r = get(buyer);
  ASSERT_EQ(r.data().size(), 1u);
  // The default purchase costs 3000 and is given back whole. This request reads the list afresh
  // and must agree with the view embedded above.
  EXPECT_EQ(r.data()[0]["refund"]["refund_amount"], 3000);
  EXPECT_EQ(r.data()[0]["status"], "refunded");
}

// The customer's route shows each action row through the allow-list, and an event that repeated a
// row's error text reads the fixed text; the view builder itself (shared with administrators)
// keeps everything.
TEST_F(ServiceOrdersTest, CustomerRouteShowsActionRowsThroughTheAllowList) {
  auto auth = middleware::NewAuth(std::make_shared<IDAuthenticator>(), nullptr);
  auto v1 = http::Router::New();
  v1->Mount("/orders", NewOrderHandler(std::make_shared<const Service>(s), auth, nullptr)->Routes());
  auto tree = http::Router::New();
  tree->Mount("/api/v1", v1);
  const Order o = purchase(buyer);
  const std::int64_t inst = instance(o);
  // Each payload mixes fields the customer may see with one that must stay out, and the error text
  // ends in a marker of its own. Each marker is a different string, so a failure tells which field
  // let it through.
  const std::int64_t row = InsertRow(
      pool(), "upstream_action_logs",
      {{"action_type", "reboot"}, {"resource_type", "instance"}, {"source", "user"}, {"order_id", o.ID},
       {"instance_id", inst}, {"status", "failed"},
       {"request_payload", R"({"os": "debian", "api_token": "tk-1"})"},
       {"response_payload", R"({"status": 500, "msg": "bad", "secret": "sec-1"})"},
       {"task_payload", R"({"progress": 10, "key": "k-1"})"},
       {"error_message", "上游返回异常（HTTP 500）：body-1"}});

  Reply r = Serve(*tree, "GET", "/api/v1/orders/service-orders", nullptr, std::to_string(buyer));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const Json& a = r.data()[0]["upstream_actions"][0];
  EXPECT_EQ(a["id"], row);
  EXPECT_EQ(a["request_payload"], Json::parse(R"({"os": "debian"})"));
  EXPECT_EQ(a["response_payload"], Json::parse(R"({"status": 500, "msg": "bad"})"));
  EXPECT_EQ(a["task_payload"], Json::parse(R"({"progress": 10})"));
  EXPECT_EQ(a["error_message"], "上游操作失败");
  EXPECT_EQ(a["status_label"], "失败");
  // Searches the whole answer and not just the action row, because the same text could also come
  // back through the timeline or another part of the view.
  for (const char* hidden : {"tk-1", "sec-1", "k-1", "body-1"}) {
    EXPECT_EQ(r.body.dump().find(hidden), std::string::npos) << hidden << " in " << r.body.dump();
  }
  // The checks in the loop run only for matching events. The flag makes the test fail if there was
  // no such event, where the loop alone would pass.
  bool sawEvent = false;
  for (const Json& e : r.data()[0]["timeline"]) {
    if (e["type"] != "upstream_action") continue;
    sawEvent = true;
    EXPECT_EQ(e["message"], "上游操作失败");
    EXPECT_EQ(e["description"], "上游操作失败");
  }
  EXPECT_TRUE(sawEvent);

  // The same rows straight from the builder still hold all four markers: the filter belongs to the
  // customer's route. Moving it into the builder would take these details from administrators too.
  const std::string shared = Json(ListServiceOrders(s, buyer)).dump();
  for (const char* kept : {"tk-1", "sec-1", "k-1", "body-1"}) EXPECT_NE(shared.find(kept), std::string::npos) << kept;

  // A row still being confirmed is shown pending: no failure text, and not its note.
  const std::int64_t open = InsertRow(
      pool(), "upstream_action_logs",
      {{"action_type", "shutdown"}, {"resource_type", "instance"}, {"source", "user"}, {"order_id", o.ID},
       {"instance_id", inst}, {"status", "running"}, {"error_message", "提交结果未知，待核实：HTTP 500 body-2"}});
  Reply pending = Serve(*tree, "GET", "/api/v1/orders/service-orders", nullptr, std::to_string(buyer));
  ASSERT_EQ(pending.status, 200) << pending.body.dump();
  EXPECT_EQ(pending.body.dump().find("body-2"), std::string::npos) << pending.body.dump();
  // The failed row from above is in the same list, so both loops pick out the new row by its id,
  // in the timeline through ref_id.
  bool sawOpen = false;
  for (const Json& a : pending.data()[0]["upstream_actions"]) {
    if (a["id"] != open) continue;
    sawOpen = true;
    EXPECT_TRUE(a["error_message"].is_null()) << a.dump();
  }
  for (const Json& e : pending.data()[0]["timeline"]) {
    if (e["type"] != "upstream_action" || e["ref_id"] != open) continue;
    sawOpen = true;
    EXPECT_TRUE(e["error_message"].is_null()) << e.dump();
    // With the error text held back, the message falls to the status label. It must not be the
    // fixed failure text either, since the outcome of this action is not yet known.
    EXPECT_EQ(e["message"], e["status_label"]) << e.dump();
    EXPECT_NE(e["message"], "上游操作失败");
  }
  EXPECT_TRUE(sawOpen);
}


// A server kept from before under a cycle word the shop cannot count ("Monthly") cannot be valued
// for a refund: its order is listed with the refusal its unsubscription answers, and the owner's
// other orders are listed as usual (the whole list once answered 409), a purchase with its paid
// change still weighed as its whole unsubscription. The unsubscription itself is refused with
// nothing written.
TEST_F(ServiceOrdersTest, AServerUnderAnUnknownCycleWordLeavesTheListShown) {
  testsupport::SeedSetting(pool(), "refund.full_refund_days", -1);
  auto auth = middleware::NewAuth(std::make_shared<IDAuthenticator>(), nullptr);
  auto v1 = http::Router::New();
  v1->Mount("/orders", NewOrderHandler(std::make_shared<const Service>(s), auth, nullptr)->Routes());
  auto tree = http::Router::New();
  tree->Mount("/api/v1", v1);
  // One text for two places: the list gives it as the policy's reason and the unsubscribe request
  // answers it with 409, so the customer reads the same refusal before and after trying.
  const std::string refusal = "计费周期「Monthly」未知，无法按周期计费";

  const Order counted = purchase(buyer);
  // Ten days before its end the server still has time left that can be valued, which the amount
  // above 0 checked further down depends on.
  const std::int64_t server = instance(counted, "active", {{"expires_at", db::Now() + std::chrono::days(10)}});
  // A paid change of that server, given back with its purchase: the purchase's policy is the run.
  purchase(buyer, R"([{"type":"package_upgrade","instance_id":)" + std::to_string(server) + "}]", 1500);
  // Reads the policy through the customer's route each time, so the value taken now is produced
  // the same way as the one it is compared with later.
  const auto countedPolicy = [&] {
    Reply list = Serve(*tree, "GET", "/api/v1/orders/service-orders", nullptr, std::to_string(buyer));
    for (const Json& view : list.data()) {
      if (view["id"] == counted.ID) return view["refund_policy"];
    }
    return Json();
  };
  // Taken before the order with the unknown cycle exists. It is the measure for the later check
  // that the other order changes nothing about this one.
  const Json alone = countedPolicy();
  ASSERT_EQ(alone["action_allowed"], true) << alone.dump();

  const Order kept = purchase(buyer);
  const std::int64_t legacy = instance(kept, "active", {{"expires_at", db::Now() + std::chrono::days(10)}});
  // Seeded with a valid cycle and then changed in the table, as only the stored word matters. It
  // differs from "monthly" by its capital alone, and that is enough to make it unknown.
  pool().Exec("UPDATE instances SET cycle = 'Monthly' WHERE id = ?", {legacy});

  Reply r = Serve(*tree, "GET", "/api/v1/orders/service-orders", nullptr, std::to_string(buyer));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // The purchase, its paid change and the order that cannot be valued: all three are listed, the
  // last one included.
  ASSERT_EQ(r.data().size(), 3u);
  for (const Json& view : r.data()) {
    const Json& policy = view["refund_policy"];
    if (view["id"] != kept.ID && view["id"] != counted.ID) continue;  // the change: given up with its purchase
    if (view["id"] == kept.ID) {
      // The refusal becomes part of this one view, with type "unavailable" and an amount of 0, in
      // place of an error for the whole list.
      EXPECT_EQ(policy["action_allowed"], false);
      EXPECT_EQ(policy["refund_type"], "unavailable");
      EXPECT_EQ(policy["refund_amount"], 0);
      EXPECT_EQ(policy["reason"], refusal);
    } else {
      EXPECT_EQ(view["id"], counted.ID);
      // Still the whole run with its change, as before the other order was there.
      EXPECT_EQ(policy["action_allowed"], true) << policy.dump();
      EXPECT_EQ(policy["refund_amount"], alone["refund_amount"]);
      EXPECT_GT(policy["refund_amount"].get<std::int64_t>(), 0);
    }
  }

  // Read just before the request, so that the check after the refusal shows whether any money
  // moved.
  const std::int64_t balance = pool().QueryRow("SELECT balance FROM users WHERE id = ?", {buyer})->Get<std::int64_t>(0);
  r = Serve(*tree, "POST", "/api/v1/orders/" + std::to_string(kept.ID) + "/unsubscribe", nullptr,
            std::to_string(buyer));
  EXPECT_EQ(r.status, 409) << r.body.dump();
  EXPECT_EQ(r.detail(), refusal);
  // Counts by customer and not by order, so a refund row written for any of the three orders would
  // be noticed.
  EXPECT_EQ(pool().QueryRow("SELECT COUNT(*) FROM order_refunds WHERE user_id = ?", {buyer})->Get<std::int64_t>(0), 0);
  EXPECT_EQ(pool().QueryRow("SELECT balance FROM users WHERE id = ?", {buyer})->Get<std::int64_t>(0), balance);
  EXPECT_EQ(db::FindByID<Order>(pool(), kept.ID)->Status, "paid");
}

}  // namespace
}  // namespace orv::commerce::testing
