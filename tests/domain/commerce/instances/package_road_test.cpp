// A package change keeps the road the server was created on (provisioning kind, plugin and
// provision interface, node) and moves the unit of stock the server holds, as checkout takes one.
#include <algorithm>
#include <future>

#include "domain/commerce/admin/catalog_admin.h"
#include "domain/commerce/instances/admin_instances.h"
#include "domain/commerce/instances/advanced_orders.h"
#include "domain/commerce/orders/lock_probe.h"
#include "domain/commerce/orders/refunds.h"
#include "domain/commerce/upstream/action_sync.h"
#include "domain/commerce/upstream/outbox.h"
#include "paid_changes_fixture.h"
#include "support/fakes/test_provision_plugin.h"

namespace orv::commerce::testing {
namespace {

using OJson = nlohmann::ordered_json;
using testsupport::RunConcurrently;

// "ok", or "<status> <detail>" of the refusal.
std::string Outcome(const std::function<void()>& op) {
  try {
    op();
    return "ok";
  } catch (const HTTPError& e) {
    return std::to_string(e.Status) + " " + e.Error();
  }
}

// An administrator's save of `edited` (a product as stored, one column changed) naming that column.
std::string SaveProduct(const Service& s, std::string_view role, const Product& edited, const std::string& column,
                        const Json& value) {
  return Outcome([&] {
    AdminSaveProduct(s, role, edited, std::nullopt, ProductFields{std::map<std::string, Json>{{column, value}}});
  });
}

// A plugin product family: P1 and the targets {same interface, other interface of the plugin,
// another plugin, a node product} in one group; the server of P1 is remote id 555 at account X.
class PackageRoadTest : public PaidChangesTest {
 protected:
  std::shared_ptr<plugins::Service> pluginService() override { return root_.NewService(); }
  void SetUp() override {
    PaidChangesTest::SetUp();
    for (auto* p : {&acct_, &other_}) p->Reply("provision.manage", "*", {{"ok", true}, {"result", {{"message", "done"}}}});
    ifaceX_ = Interface("account-X");
    ifaceY_ = Interface("account-Y");
    p1_ = Package(50.0, {{"api_type", "plugin"}, {"api_identifier", "acct_cloud"}, {"provision_interface_id", ifaceX_}});
    same_ = Package(80.0, {{"api_type", "plugin"}, {"api_identifier", "acct_cloud"}, {"provision_interface_id", ifaceX_}});
    otherIface_ =
        Package(80.0, {{"api_type", "plugin"}, {"api_identifier", "acct_cloud"}, {"provision_interface_id", ifaceY_}});
    otherPlugin_ = Package(80.0, {{"api_type", "plugin"}, {"api_identifier", "other_cloud"}});
    nodeProduct_ = Package(80.0, {{"api_type", "dcim_cloud_rid"}, {"api_identifier", "3"}, {"cloud_server_id", server_}});
  }

  std::int64_t Interface(const std::string& account) {
    return InsertRow(pool(), "provision_interfaces",
                     {{"name", account}, {"plugin_id", "acct_cloud"}, {"enabled", true},
                      {"config", Json{{"values", {{"account", account}}}, {"with_plugin_secrets", true}}.dump()}});
  }
  std::int64_t PluginServer() {
    return Server(15, "monthly", 5000, {{"product_id", p1_}, {"upstream_id", std::int64_t{555}}});
  }
  // The last manage call the plugin got: its action, interface account and remote id.
  static std::tuple<std::string, std::string, std::int64_t> LastManage(const testsupport::TestProvisionPlugin& p) {
    const OJson call = p.Calls().back()["params"];
    return {call["action"].get<std::string>(), call["interface_config"].value("account", ""),
            call["instance"]["upstream_id"].get<std::int64_t>()};
  }

  testsupport::TestPluginRoot root_;
  const OJson actions_ = OJson::parse(R"([{"key":"reboot"},{"key":"reset_password"},{"key":"upgrade"}])");
  testsupport::TestProvisionPlugin acct_{root_, "acct_cloud", actions_};
  testsupport::TestProvisionPlugin other_{root_, "other_cloud", actions_};
  std::int64_t ifaceX_ = 0, ifaceY_ = 0, p1_ = 0, same_ = 0, otherIface_ = 0, otherPlugin_ = 0, nodeProduct_ = 0;
};

// Only the target reached the same way is listed and accepted; every other one is refused by the
// quote and the change before anything is charged or sent; afterwards the server's actions still
// reach account X with remote id 555.
TEST_F(PackageRoadTest, APackageChangeKeepsTheRoadTheServerWasCreatedOn) {
  const std::int64_t id = PluginServer();
  const Reply listed = Do("GET", Path(id, "/upgrade/products"));
  ASSERT_EQ(listed.status, 200) << listed.body.dump();
  std::vector<std::int64_t> ids;
  for (const Json& e : listed.data()) ids.push_back(e["id"].get<std::int64_t>());
  EXPECT_EQ(ids, std::vector<std::int64_t>{same_});

  const std::int64_t balance = Balance();
  for (const auto& [target, why] : std::vector<std::pair<std::int64_t, std::string>>{
           {otherIface_, "target product is served through another provision interface"},
           {otherPlugin_, "target product is served by another provision plugin"},
           {nodeProduct_, "target product is provisioned another way (dcim_cloud_rid, not plugin)"}}) {
    for (const char* route : {"/upgrade/quote", "/upgrade"}) {
      const Reply r = Do("POST", Path(id, route), Json{{"product_id", target}});
      EXPECT_EQ(r.status, 409) << route << " " << r.body.dump();
      EXPECT_EQ(r.detail(), why) << route;
    }
  }
  EXPECT_EQ(Balance(), balance);
  EXPECT_TRUE(Orders().empty());
  EXPECT_TRUE(acct_.Calls().empty());
  EXPECT_TRUE(other_.Calls().empty());
  EXPECT_TRUE(node_.Calls().empty());

  const Reply changed = Do("POST", Path(id, "/upgrade"), Json{{"product_id", same_}});
  ASSERT_EQ(changed.status, 200) << changed.body.dump();
  EXPECT_EQ(LastManage(acct_), std::make_tuple(std::string("upgrade"), std::string("account-X"), std::int64_t{555}));
  EXPECT_EQ(Load(id).ProductID, same_);
  ASSERT_EQ(Do("POST", Path(id, "/plugin-actions/reboot")).status, 200);
  EXPECT_EQ(LastManage(acct_), std::make_tuple(std::string("reboot"), std::string("account-X"), std::int64_t{555}));
  ASSERT_EQ(Do("POST", Path(id, "/reset-password"), Json{{"password", "New-pass-123"}}).status, 200);
  EXPECT_EQ(LastManage(acct_),
            std::make_tuple(std::string("reset_password"), std::string("account-X"), std::int64_t{555}));
  EXPECT_TRUE(other_.Calls().empty());
  EXPECT_TRUE(node_.Calls().empty());
}

// A paid change that cannot be sent (the server's interface was switched off) is known to have sent
// nothing: its step waits to be sent again, never to be settled as if the plugin may have acted.
TEST_F(PackageRoadTest, APaidChangeThroughADisabledInterfaceWaitsToBeSent) {
  const std::int64_t id = PluginServer();
  db::Handle(pool()).Exec("UPDATE provision_interfaces SET enabled = 0 WHERE id = ?", {ifaceX_});
  const Reply r = Do("POST", Path(id, "/upgrade"), Json{{"product_id", same_}});
  EXPECT_EQ(r.status, 200) << r.body.dump();
  const auto step = db::FindOne<UpstreamActionLog>(db::Handle(pool()), "WHERE instance_id = ?", {id});
  ASSERT_TRUE(step);
  EXPECT_EQ(step->Status, "queued");
  EXPECT_EQ(step->ErrorMessage.value_or("").rfind("上游暂不可达，待重新发送：", 0), 0u) << step->ErrorMessage.value_or("");
  EXPECT_TRUE(acct_.Calls().empty());
}

// A super administrator moves the target's interface while a change into it waits for the target:
// the change judges the target as it is once the move committed, and is refused with nothing
// charged or sent.
TEST_F(PackageRoadTest, AChangeWaitingForItsTargetSeesTheRoadMoveBeforeIt) {
  const std::int64_t id = PluginServer();
  const std::int64_t balance = Balance();
  Product moved = *db::FindByID<Product>(db::Handle(pool()), same_);
  moved.ProvisionInterfaceID = ifaceY_;
  std::future<std::string> move, change;
  {
    testing::HeldTransaction hold("UPDATE `products`");
    move = std::async(std::launch::async,
                      [&] { return SaveProduct(*service_, "super_admin", moved, "provision_interface_id", ifaceY_); });
    ASSERT_TRUE(hold.WaitUntilHeld(move)) << move.get();
    change = std::async(std::launch::async, [&] {
      const Reply r = Do("POST", Path(id, "/upgrade"), Json{{"product_id", same_}});
      return std::to_string(r.status) + " " + r.detail();
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] {
      return change.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
             testing::transactionsWaitingForALock(pool()) > 0;
    }));
    hold.Release();
  }
  EXPECT_EQ(move.get(), "ok");
  EXPECT_EQ(change.get(), "409 target product is served through another provision interface");
  EXPECT_EQ(Balance(), balance);
  EXPECT_TRUE(Orders().empty());
  EXPECT_TRUE(acct_.Calls().empty());
  EXPECT_EQ(Load(id).ProductID, p1_);
}

// A server of a node product keeps its node: a package sold from another node is not offered and is
// refused; one sold from the server's node, or naming none, is taken.
TEST_F(PaidChangesTest, ANodeServerKeepsItsNode) {
  const std::int64_t elsewhere = Node("dcim_cloud", node_.port());
  const std::int64_t there = Package(80.0, {{"cloud_server_id", elsewhere}});
  const std::int64_t here = Package(80.0, {{"cloud_server_id", server_}});
  const std::int64_t id = Server(15);
  const Reply list = Do("GET", Path(id, "/upgrade/products"));
  ASSERT_EQ(list.status, 200) << list.body.dump();
  std::vector<std::int64_t> listed;
  for (const Json& e : list.data()) listed.push_back(e["id"].get<std::int64_t>());
  EXPECT_EQ(std::count(listed.begin(), listed.end(), there), 0);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), here), 1);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), target_), 1);
  const Reply r = Do("POST", Path(id, "/upgrade"), Json{{"product_id", there}});
  EXPECT_EQ(r.status, 409) << r.body.dump();
  EXPECT_EQ(r.detail(), "target product is sold from another node");
  EXPECT_TRUE(node_.Calls("POST").empty());
  EXPECT_EQ(Do("POST", Path(id, "/upgrade"), Json{{"product_id", here}}).status, 200);
}

class PackageStockTest : public PaidChangesTest {
 protected:
  void Track(std::int64_t product, std::int64_t stock) {
    db::Handle(pool()).Exec("UPDATE products SET stock_policy = 'tracked', stock = ? WHERE id = ?", {stock, product});
  }
  static std::int64_t Stock(std::int64_t product) { return scalar("SELECT stock FROM products WHERE id = ?", {product}); }
  static std::string ProductName(std::int64_t product) {
    return db::FindByID<Product>(db::Handle(pool()), product)->Name;
  }
  static Json Checkout(std::int64_t instance) {
    return Json::parse(Load(instance).UpstreamPayload.bytes()).value("local_stock_checkout", Json());
  }
  // The change of server `id` into `target`, paid and stopped right after its commit: its upstream
  // step stays queued, undecided.
  void PayAndStop(std::int64_t id, std::int64_t target) {
    struct Unhook {
      ~Unhook() { outbox_testing::setAfterCommitHook({}); }
    } unhook;
    outbox_testing::setAfterCommitHook([](std::string_view op) {
      if (op == kItemPackageUpgrade) throw std::runtime_error("stopped after the commit");
    });
    ASSERT_EQ(Do("POST", Path(id, "/upgrade"), Json{{"product_id", target}}).status, 500);
  }
  static std::optional<Product> Stored(std::int64_t product) { return db::FindByID<Product>(db::Handle(pool()), product); }
  static std::optional<Order> LastOrder(std::int64_t user) {
    const auto orders = db::Find<Order>(db::Handle(pool()), "WHERE user_id = ? ORDER BY id DESC LIMIT 1", {user});
    return orders.empty() ? std::nullopt : std::optional<Order>(orders.front());
  }
};

// A paid change whose step is still undecided holds its target: deleting it (409) or moving its
// road is refused (403 for a plain administrator, 409 for a super administrator), and the row
// stays as it was. The upstream_actions task, run by sixteen claimants at once, then decides the
// change once: done, the server moves onto the target and the delete is refused for it as for any
// server; refused, the money and the target's unit come back once and the delete goes through.
TEST_F(PackageStockTest, AnUndecidedChangeHoldsItsTarget) {
  struct Case {
    const char* name;
    testsupport::FakeHttpResponse answer;
    bool done;
  };
  for (const Case& c : {Case{"done", testsupport::JsonReply(200, {{"code", 0}}), true},
                        Case{"refused", testsupport::JsonReply(400, {{"msg", "no"}}), false}}) {
    SCOPED_TRACE(c.name);
    const std::int64_t target = Package(80.0);
    Track(target, 5);
    Track(current_, 3);
    const std::int64_t id = SoldServer(current_, Json::object(), 5000);
    const std::int64_t before = Balance();
    PayAndStop(id, target);
    const std::int64_t paid = before - Balance();
    ASSERT_GT(paid, 0);
    const std::int64_t order = LastOrder(user_)->ID;

    Product moved = *Stored(target);
    moved.APIType = "dcim_cloud_rid";
    EXPECT_EQ(SaveProduct(*service_, "admin", moved, "api_type", "dcim_cloud_rid"),
              "403 only a super administrator may change the provisioning of a product with live servers: api_type");
    EXPECT_EQ(SaveProduct(*service_, "super_admin", moved, "api_type", "dcim_cloud_rid"),
              "409 a package change of instance " + std::to_string(id) +
                  " into this product is not yet decided; its provisioning can change once it is");
    EXPECT_EQ(Outcome([&] { AdminDeleteProduct(*service_, target); }),
              "409 该产品是实例 " + std::to_string(id) + " 尚未完成的套餐变更的目标，不能删除");
    const std::optional<Product> kept = Stored(target);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->APIType, "");

    node_.Script("POST", "/clouds/12/upgrade", c.answer);
    const std::size_t sent = node_.Calls("POST", "/clouds/12/upgrade").size();
    const std::vector<std::string> out =
        RunConcurrently(16, [&](int) { SyncPendingUpstreamActions(*service_, 100); });
    EXPECT_EQ(testsupport::Count(out, "ok"), 16);
    EXPECT_EQ(node_.Calls("POST", "/clouds/12/upgrade").size(), sent + 1);
    EXPECT_EQ(Load(id).ProductID, c.done ? target : current_);
    EXPECT_EQ(Balance(), c.done ? before - paid : before);
    EXPECT_EQ(db::FindByID<Order>(db::Handle(pool()), order)->Status, c.done ? "paid" : "refunded");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ?", {order}), c.done ? 0 : 1);
    EXPECT_EQ(Stock(target), c.done ? 4 : 5);
    EXPECT_EQ(Stock(current_), c.done ? 4 : 3);

    const std::string deleted = Outcome([&] { AdminDeleteProduct(*service_, target); });
    EXPECT_EQ(deleted, c.done ? "409 该产品仍有未释放的实例，不能删除" : "ok");
  }
}

// A change paid into a target that was deleted, or moved to another road, before it was done (as a
// change paid before the catalogue counted it could find it): the node carried the change out, so
// the money stays paid and the server is priced as the package it runs, but it keeps its product
// and road, the target's unit goes back, its own stays, and its log asks for a person. The step
// ends done: nothing waits on a database edit.
TEST_F(PackageStockTest, AChangeDoneAfterItsTargetLeftTheRoadKeepsTheServersRoad) {
  for (const bool deleted : {true, false}) {
    SCOPED_TRACE(deleted ? "target deleted" : "target moved to another road");
    const std::int64_t target = Package(80.0);
    Track(target, 5);
    Track(current_, 3);
    const std::int64_t id = SoldServer(current_, Json::object(), 5000);
    const std::int64_t before = Balance();
    PayAndStop(id, target);
    const std::int64_t balance = Balance();
    ASSERT_LT(balance, before);
    db::Handle(pool()).Exec(deleted ? "DELETE FROM products WHERE id = ?"
                                    : "UPDATE products SET api_type = 'dcim_cloud_rid' WHERE id = ?",
                            {target});

    const std::vector<std::string> out =
        RunConcurrently(16, [&](int) { SyncPendingUpstreamActions(*service_, 100); });
    EXPECT_EQ(testsupport::Count(out, "ok"), 16);
    const Instance after = Load(id);
    EXPECT_EQ(after.ProductID, current_);
    EXPECT_EQ(after.CloudServerID, server_);
    EXPECT_EQ(after.UnitPrice, 8000);
    EXPECT_NE(after.ProvisionLog.value_or("").find("待人工处理"), std::string::npos) << after.ProvisionLog.value_or("");
    EXPECT_EQ(Balance(), balance);
    EXPECT_EQ(LastOrder(user_)->Status, "paid");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ? AND action_type = 'upgrade' "
                     "AND status IN ('success', 'no_task') AND effects_applied_at IS NOT NULL",
                     {id}),
              1);
    EXPECT_EQ(Stock(current_), 3);
    if (!deleted) EXPECT_EQ(Stock(target), 5);
    EXPECT_EQ(Checkout(id)["stock_product_id"], Json());
  }
}

// A sold-out target is refused like checkout, nothing charged or sent. A change away from a tracked
// package gives the server's unit back to the package it came from and takes one of the target;
// the server's later release gives the target's back.
TEST_F(PackageStockTest, AChangeTakesTheTargetsUnitAndGivesBackTheOneTheServerHeld) {
  Track(current_, 7);
  Track(target_, 0);
  const std::int64_t id = SoldServer(current_, Json::object(), 5000);
  const std::string soldOut = "产品「" + ProductName(target_) + "」已售罄";
  for (const char* route : {"/upgrade/quote", "/upgrade"}) {
    const Reply r = Do("POST", Path(id, route), Json{{"product_id", target_}});
    EXPECT_EQ(r.status, 409) << route << " " << r.body.dump();
    EXPECT_EQ(r.detail(), soldOut) << route;
  }
  EXPECT_EQ(Balance(), 100000);
  EXPECT_TRUE(Orders().size() == 1u);  // the purchase order only
  EXPECT_TRUE(node_.Calls("POST").empty());

  Track(target_, 2);
  ASSERT_EQ(Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}}).status, 200);
  EXPECT_EQ(Stock(target_), 1);
  EXPECT_EQ(Stock(current_), 8);
  EXPECT_EQ(Checkout(id)["stock_product_id"], target_);
  EXPECT_EQ(Checkout(id)["product_id"], current_);  // what it was sold as
  EXPECT_EQ(Checkout(id)["decremented"], true);

  RefundInstance(*service_, user_, id, std::nullopt);
  EXPECT_EQ(Load(id).Status, "terminated");
  EXPECT_EQ(Stock(target_), 2);
  EXPECT_EQ(Stock(current_), 8);
}

// A package change moves the server's unit of stock, not what the server was bought as: the refund
// of a purchase paid in points, whose order also sold the target package dearer, gives back the
// points of the line that sold this server (5,000 of 13,000 list), not of the package it runs now,
// once however many refunds of it meet.
TEST_F(PackageStockTest, ARefundAfterAChangeValuesThePurchaseAsSold) {
  const auto line = [](std::int64_t cartItem, std::int64_t product, std::int64_t cents) {
    return Json{{"cart_item_id", cartItem}, {"product_id", product},  {"cycle", "monthly"},
                {"quantity", 1},            {"unit_price_cents", cents}, {"addon_price_cents", 0}};
  };
  const Json items = Json::array({line(8801, current_, 5000), line(8802, target_, 8000)});
  const std::int64_t order = InsertRow(pool(), "orders", {{"user_id", user_},
                                                          {"out_order_no", "ORDS-POINTS"},
                                                          {"status", "paid"},
                                                          {"total_amount", std::int64_t{13000}},
                                                          {"discount_amount", std::int64_t{13000}},
                                                          {"items_snapshot", items.dump()}});
  InsertRow(pool(), "user_memberships", {{"user_id", user_}, {"available_points", 0}, {"total_points", 1300}});
  InsertRow(pool(), "point_logs", {{"user_id", user_}, {"change_type", "points_use"}, {"delta", -1300},
                                   {"balance_after", 0}, {"order_id", order}});
  const Json markers{{"local_stock_checkout", {{"decremented", false}, {"product_id", current_}, {"cart_item_id", 8801}}},
                     {"local_billing", {{"paid_amount_cents", 0}}}};
  const std::int64_t id = Server(15, "monthly", 5000,
                                 {{"product_id", current_}, {"order_id", order}, {"upstream_payload", markers.dump()}});
  Json sibling = markers;
  sibling["local_stock_checkout"]["product_id"] = target_;
  sibling["local_stock_checkout"]["cart_item_id"] = 8802;
  Server(15, "monthly", 8000,
         {{"product_id", target_}, {"order_id", order}, {"upstream_id", std::int64_t{13}}, {"upstream_payload", sibling.dump()}});
  ASSERT_EQ(Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}}).status, 200);
  // Sixteen refunds of the server at once: one gives the points back, once.
  const std::vector<std::string> out =
      RunConcurrently(16, [&](int) { RefundInstance(*service_, user_, id, std::nullopt); });
  EXPECT_EQ(testsupport::Count(out, "ok"), 1);
  EXPECT_EQ(scalar("SELECT CAST(SUM(delta) AS SIGNED) FROM point_logs WHERE order_id = ?", {order}), -800);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ?", {order}), 1);
}

// A super administrator's edit of a server's product moves no unit: its release gives the unit
// back to the product it was taken from, never to one that gave none.
TEST_F(PackageStockTest, AProductEditMovesNoUnit) {
  Track(current_, 3);
  Track(target_, 3);
  const std::int64_t id = SoldServer(current_, Json::object(), 5000);
  AdminUpdateInstance(*service_, AdminCaller{1, "super_admin"}, id, Json{{"product_id", target_}});
  ASSERT_EQ(Load(id).ProductID, target_);
  RefundInstance(*service_, user_, id, std::nullopt);
  EXPECT_EQ(Load(id).Status, "terminated");
  EXPECT_EQ(Stock(current_), 4);
  EXPECT_EQ(Stock(target_), 3);
}

// A change refused by the node gives the target's unit back with the money; a change into a package
// whose stock is not tracked gives the server's unit back all the same.
TEST_F(PackageStockTest, ARefusedChangeGivesTheTargetsUnitBack) {
  Track(current_, 3);
  Track(target_, 1);
  const std::int64_t id = SoldServer(current_, Json::object(), 5000);
  node_.Script("POST", "/clouds/12/upgrade", testsupport::JsonReply(400, {{"msg", "no"}}));
  EXPECT_EQ(Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}}).status, 400);
  EXPECT_EQ(Stock(target_), 1);
  EXPECT_EQ(Stock(current_), 3);
  EXPECT_EQ(Load(id).ProductID, current_);

  node_.Script("POST", "/clouds/12/upgrade", testsupport::JsonReply(200, {{"code", 0}}));
  ASSERT_EQ(Do("POST", Path(id, "/upgrade"), Json{{"product_id", cheaper_}}).status, 200);
  EXPECT_EQ(Stock(current_), 4);
  EXPECT_EQ(Checkout(id)["stock_product_id"], cheaper_);
  EXPECT_EQ(Checkout(id)["decremented"], false);
}

// Sixteen servers change into the last unit of a package at once: one wins, the others are refused
// sold out with nothing charged, and the stock ends at 0.
TEST_F(PackageStockTest, SixteenChangesIntoTheLastUnitOneWins) {
  Track(target_, 1);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(Server(15));
  const std::string soldOut = "409 产品「" + ProductName(target_) + "」已售罄";
  std::vector<std::string> out = RunConcurrently(16, [&](int i) {
    Reply r = Do("POST", Path(ids[static_cast<std::size_t>(i)], "/upgrade"), Json{{"product_id", target_}});
    if (r.status != 200) throw std::runtime_error(std::to_string(r.status) + " " + r.detail());
  });
  EXPECT_EQ(testsupport::Count(out, "ok"), 1);
  EXPECT_EQ(testsupport::Count(out, soldOut), 15);
  EXPECT_EQ(Stock(target_), 0);
  EXPECT_EQ(Orders().size(), 1u);
  EXPECT_EQ(Balance(), 100000 - 1500);
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/upgrade").size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM instances WHERE product_id = ?", {target_}), 1);
}

// A stop right after the payment: the target's unit is taken with it; the upstream_actions task,
// run by sixteen claimants at once, finishes the change once and moves the server's unit once.
TEST_F(PackageStockTest, AStoppedChangeMovesTheUnitsOnceUnderTheTask) {
  Track(current_, 3);
  Track(target_, 5);
  const std::int64_t id = SoldServer(current_, Json::object(), 5000);
  struct Unhook {
    ~Unhook() { outbox_testing::setAfterCommitHook({}); }
  } unhook;
  outbox_testing::setAfterCommitHook([](std::string_view op) {
    if (op == kItemPackageUpgrade) throw std::runtime_error("stopped after the commit");
  });
  EXPECT_EQ(Do("POST", Path(id, "/upgrade"), Json{{"product_id", target_}}).status, 500);
  outbox_testing::setAfterCommitHook({});
  EXPECT_EQ(Stock(target_), 4);
  EXPECT_EQ(Stock(current_), 3);

  std::vector<std::string> out = RunConcurrently(16, [&](int) { SyncPendingUpstreamActions(*service_, 100); });
  EXPECT_EQ(testsupport::Count(out, "ok"), 16);
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/upgrade").size(), 1u);
  EXPECT_EQ(Load(id).ProductID, target_);
  EXPECT_EQ(Stock(target_), 4);
  EXPECT_EQ(Stock(current_), 4);
}

}  // namespace
}  // namespace orv::commerce::testing
