// The account rule on the admin trees that change one user's servers and orders, through the
// composed router: a plain administrator changes nothing of an administrator's account (their own
// included), with nothing written and nothing sent upstream; a customer's rows and a super
// administrator's calls are answered as usual.
#include <functional>

#include "db/record.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/stored_secret.h"
#include "support/fakes/upstream_fakes.h"
#include "user_admin_fixture.h"

namespace orv::commerce::testing {
namespace {

// One entry of the table that the first test walks. A path is built from an owner and a fresh
// instance, then method and body are sent to it. usual is compared only on calls the rule lets
// through; a refused call must give 403 whatever usual holds.
struct Route {
  std::string label;
  std::string method;
  // The path for the owner and the instance.
  std::function<std::string(std::int64_t owner, std::int64_t instance)> path;
  Json body;
  int usual;  // the answer for a customer's active instance
};

// This path carries the owner as well as the instance, while instancePath below carries the
// instance alone, so there the owner can only be learned from the stored row.
std::string userInstance(std::int64_t owner, std::int64_t instance, const std::string& tail = "") {
  return "/api/v1/admin/users/" + std::to_string(owner) + "/instances/" + std::to_string(instance) + tail;
}
std::string instancePath(std::int64_t instance, const std::string& tail = "") {
  return "/api/v1/admin/instances/" + std::to_string(instance) + tail;
}

// The values in these bodies differ from what NewInstance stores (price 100, monthly, expiry
// thirty days ahead), so a write that got past the rule would show up when the row is compared.
const Json kExpiry = {{"expires_at", "2031-01-01T00:00:00Z"}};
const Json kPrice = {{"unit_price", 1}};
const Json kCycle = {{"cycle", "yearly"}};
const Json kAllBilling = {{"expires_at", "2031-01-01T00:00:00Z"}, {"unit_price", 1}, {"cycle", "yearly"}};

// The same kinds of change are listed for both trees, but usual need not agree between them:
// unsuspending an active instance is 400 in the user tree and 200 in the instance tree. A usual of
// 400 still proves the rule let the call through, because the rule itself answers 403.
std::vector<Route> writingRoutes() {
  // tail is captured by copy because the returned function is stored in a Route and runs after
  // this call has ended; a reference would dangle.
  auto under = [](std::string tail) {
    return [tail](std::int64_t o, std::int64_t i) { return userInstance(o, i, tail); };
  };
  // Takes the owner and drops it, so that routes of both trees fit the one signature of
  // Route::path.
  auto at = [](std::string tail) { return [tail](std::int64_t, std::int64_t i) { return instancePath(i, tail); }; };
  return {
      {"user tree: billing expiry", "PATCH", under("/billing"), kExpiry, 200},
      {"user tree: billing price", "PATCH", under("/billing"), kPrice, 200},
      {"user tree: billing cycle", "PATCH", under("/billing"), kCycle, 200},
      {"user tree: billing all", "PATCH", under("/billing"), kAllBilling, 200},
      {"user tree: auto-renew", "PATCH", under("/auto-renew"), {{"auto_renew", true}}, 200},
      {"user tree: delete", "DELETE", under(""), nullptr, 200},
      {"user tree: suspend", "POST", under("/suspend"), nullptr, 200},
      {"user tree: unsuspend", "POST", under("/unsuspend"), nullptr, 400},
      {"user tree: power", "POST", under("/power/reboot"), nullptr, 200},
      {"user tree: provision", "POST", under("/provision"), nullptr, 400},
      {"user tree: nat-acl", "POST", under("/nat-acl"), {{"protocol", "tcp"}}, 200},
      {"instance tree: column expiry", "PATCH", at(""), kExpiry, 200},
      {"instance tree: column price", "PATCH", at(""), kPrice, 200},
      {"instance tree: column cycle", "PATCH", at(""), kCycle, 200},
      {"instance tree: column status", "PATCH", at(""), {{"status", "suspended"}}, 200},
      {"instance tree: billing", "PATCH", at("/billing"), kAllBilling, 200},
      {"instance tree: auto-renew", "PATCH", at("/auto-renew"), {{"auto_renew", 1}}, 200},
      {"instance tree: delete", "DELETE", at(""), nullptr, 200},
      {"instance tree: suspend", "POST", at("/suspend"), nullptr, 200},
      {"instance tree: unsuspend", "POST", at("/unsuspend"), nullptr, 200},
      {"instance tree: provision", "POST", at("/provision"), nullptr, 400},
      {"instance tree: power", "POST", at("/power/reboot"), nullptr, 200},
  };
}

// Accounts on both sides of the rule: root and admin are inherited from UserAdmin, while
// otherAdmin and customer are seeded here. The test framework builds a new fixture object per
// test, so the fake node starts each one with its own request list.
class AccountReach : public UserAdmin {
 protected:
  // node and product must be filled before the first NewInstance call, which copies them into the
  // row; until then they are 0.
  void SetUp() override {
    UserAdmin::SetUp();
    SetStoredSecretKey("test-secret");
    otherAdmin = SeedUser(pool(), {{"role", "admin"}});
    customer = SeedUser(pool());
    node = SeedDCIMNode(dcim.port());
    product = testsupport::SeedProduct(pool()).product_id;
  }

  // Tests call this again for each request they expect to change something, since a suspended or
  // deleted row would alter the next answer. The instances all share one node and upstream id 42,
  // so the tests compare how many requests the fake got, not which server they named.
  std::int64_t NewInstance(std::int64_t owner) {
    return InsertRow(pool(), "instances",
                     {{"user_id", owner}, {"order_id", std::int64_t{1}}, {"product_id", product},
                      {"status", "active"}, {"cycle", "monthly"}, {"unit_price", std::int64_t{100}},
                      {"auto_renew", std::int64_t{0}}, {"expires_at", db::Now() + std::chrono::days(30)},
                      {"cloud_server_id", node}, {"upstream_id", std::int64_t{42}}});
  }
  // The whole row as stored.
  Json Row(const std::string& table, std::int64_t id) {
    // A placeholder can bind the id but not a table name, so the name is joined into the text;
    // callers pass fixed table names from this file.
    const auto rows = rawRows(db::Handle(pool()), "SELECT * FROM `" + table + "` WHERE id = ?", {id});
    // A missing row gives a null Json, so a row that was removed compares unequal to its earlier
    // snapshot instead of failing on front().
    return rows.empty() ? Json() : rows.front();
  }

  // Stands in for the remote node: its port is seeded as the node's address, and its request list
  // is the evidence that a refused call sent nothing.
  testsupport::FakeDCIMNode dcim;
  std::int64_t otherAdmin = 0, customer = 0, node = 0, product = 0;
};

// Each route runs against six new instances: three owned by administrators and called with the
// plain administrator's token, then three calls that must get through. The second group keeps the
// test from passing on a route that refuses everybody.
TEST_F(AccountReach, APlainAdministratorChangesNoAdministratorsServer) {
  struct Target {
    std::string label;
    std::int64_t owner;
  };
  // The caller's own account is listed on purpose: owning the server gives a plain administrator
  // no exception.
  const std::vector<Target> refused = {{"another admin", otherAdmin}, {"the super admin", root}, {"the caller", admin}};
  for (const Route& r : writingRoutes()) {
    for (const Target& t : refused) {
      const std::int64_t instance = NewInstance(t.owner);
      const Json before = Row("instances", instance);
      // The count is taken anew before each call because the fake serves the whole loop, and calls
      // let through for earlier routes may already have added to it.
      const std::size_t upstream = dcim.requests().size();
      const Reply reply = Do(r.method, r.path(t.owner, instance), AdminToken(), r.body);
      EXPECT_EQ(reply.status, 403) << r.label << " / " << t.label << " " << reply.body.dump();
      EXPECT_EQ(reply.detail(), "Insufficient permissions") << r.label << " / " << t.label;
      EXPECT_EQ(Row("instances", instance), before) << r.label << " / " << t.label;
      EXPECT_EQ(dcim.requests().size(), upstream) << r.label << " / " << t.label;
    }
    // The usual answer for a customer's server, and for the super administrator on anyone's.
    for (const auto& [owner, token] :
         {std::pair{customer, AdminToken()}, std::pair{admin, RootToken()}, std::pair{root, RootToken()}}) {
      // A new instance per caller keeps the answers independent: after a delete or suspend by the
      // first caller, the next would no longer meet an active instance.
      const std::int64_t instance = NewInstance(owner);
      const Reply reply = Do(r.method, r.path(owner, instance), token, r.body);
      EXPECT_EQ(reply.status, r.usual) << r.label << " / owner " << owner << " " << reply.body.dump();
    }
  }
}

// The batch answers 200 as a whole and reports per id, in the order the ids were sent. The
// customer's id comes last, so its success shows that the two refusals before it did not stop the
// batch.
TEST_F(AccountReach, TheBatchLeavesAdministratorsServersAlone) {
  const std::int64_t mine = NewInstance(admin), theirs = NewInstance(root), customers = NewInstance(customer);
  const Json before = Row("instances", mine), rootBefore = Row("instances", theirs);
  const Reply reply = Do("POST", "/api/v1/admin/instances/batch/suspend", AdminToken(),
                         Json{{"ids", {mine, theirs, customers}}});
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  const Json& items = reply.data()["items"];
  // This has to be an ASSERT, because the lines below index the items and must not run on a
  // shorter list.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["ok"], false);
  EXPECT_EQ(items[0]["error"], "Insufficient permissions");
  EXPECT_EQ(items[1]["error"], "Insufficient permissions");
  EXPECT_EQ(items[2]["ok"], true);
  EXPECT_EQ(Row("instances", mine), before);
  EXPECT_EQ(Row("instances", theirs), rootBefore);
  EXPECT_EQ(Row("instances", customers)["status"], "suspended");
}

// The rule reads a path id exactly as the routes do: every spelling a route takes for the id ("+5",
// "%2B5", "005") names the same target and is refused alike; a parameter the routes would not take
// as an id is answered 400 before anything runs, and an id with no row reaches the route's 404.
TEST_F(AccountReach, EverySpellingOfAnIdMeetsTheRule) {
  // The instance and the order belong to root, so a plain administrator is refused on them as soon
  // as the id is understood.
  const std::int64_t instance = NewInstance(root);
  const std::int64_t order = InsertRow(pool(), "orders",
                                       {{"user_id", root}, {"out_order_no", "O-spelled"}, {"status", "paid"},
                                        {"total_amount", std::int64_t{990}}, {"items_snapshot", "[]"}});
  // No user_id is stored on the action, so the account behind it can be reached only through its
  // instance.
  const std::int64_t action =
      InsertRow(pool(), "upstream_action_logs",
                {{"instance_id", instance}, {"cloud_server_id", node}, {"action_type", "renew"}, {"status", "failed"}});
  // id is both the number that gets respelled for path and the key of the row in table that must
  // stay unchanged.
  struct Case {
    std::string label, method, table;
    std::int64_t id;
    std::function<std::string(const std::string& id)> path;
    Json body;
  };
  const std::string a = "/api/v1/admin/";
  const std::vector<Case> cases = {
      {"instance delete", "DELETE", "instances", instance, [&](const std::string& id) { return a + "instances/" + id; },
       nullptr},
      {"instance suspend", "POST", "instances", instance,
       [&](const std::string& id) { return a + "instances/" + id + "/suspend"; }, nullptr},
      {"user tree delete", "DELETE", "instances", instance,
       [&](const std::string& id) { return a + "users/" + id + "/instances/" + std::to_string(instance); }, nullptr},
      {"user edit", "PATCH", "users", root, [&](const std::string& id) { return a + "users/" + id; },
       Json{{"status", "banned"}}},
      {"order edit", "PATCH", "orders", order, [&](const std::string& id) { return a + "orders/" + id; },
       Json{{"status", "cancelled"}, {"remark", "x"}}},
      {"action ignore", "POST", "upstream_action_logs", action,
       [&](const std::string& id) { return a + "upstream-actions/" + id + "/ignore"; }, nullptr},
  };
  // Put before id 5 these give +5, %2B5, 0005 and %2B05; %2B is the escaped plus sign, so the last
  // one decodes to +05.
  const std::vector<std::string> spellings = {"+", "%2B", "000", "%2B0"};
  for (const Case& c : cases) {
    // One snapshot serves the whole case, since no request sent for it may change the row.
    const Json before = Row(c.table, c.id);
    for (const std::string& prefix : spellings) {
      const std::string id = prefix + std::to_string(c.id);
      const Reply reply = Do(c.method, c.path(id), AdminToken(), c.body);
      EXPECT_EQ(reply.status, 403) << c.label << " / " << id << " " << reply.body.dump();
      EXPECT_EQ(Row(c.table, c.id), before) << c.label << " / " << id;
    }
    // None of these is a positive number in full: %20 decodes to a leading blank, the x trails the
    // digits, +-1 has two signs, and the twenty nines exceed the 64-bit maximum of
    // 9223372036854775807.
    for (const std::string& id : std::vector<std::string>{"abc", "0", "-1", "+-1", "%20" + std::to_string(c.id),
                                                          std::to_string(c.id) + "x", "99999999999999999999"}) {
      const Reply reply = Do(c.method, c.path(id), AdminToken(), c.body);
      EXPECT_EQ(reply.status, 400) << c.label << " / " << id << " " << reply.body.dump();
      EXPECT_EQ(reply.detail(), "请求参数不正确") << c.label << " / " << id;
    }
    EXPECT_EQ(Row(c.table, c.id), before) << c.label;
  }
  // The plus sign shows that a respelled id without a row passes the rule and gets the route's own
  // answer.
  EXPECT_EQ(Do("DELETE", a + "instances/+987654321", AdminToken()).status, 404);
  EXPECT_EQ(Do("PATCH", a + "users/+987654321", AdminToken(), Json{{"status", "banned"}}).status, 404);
  // No earlier count is needed here, as nothing in this test may reach the node.
  EXPECT_EQ(dcim.requests().size(), 0u);
  // A route's own narrower role is asked first: a plain admin hears 403 whatever the path holds.
  for (const std::string& id : {std::string("abc"), "+" + std::to_string(customer)}) {
    // Neither 403 can stem from the account rule: abc is not an id, and the other path names a
    // customer.
    const Reply reply = Do("POST", a + "users/" + id + "/impersonate", AdminToken(), Json{{"reason", "x"}});
    EXPECT_EQ(reply.status, 403) << id << " " << reply.body.dump();
  }
}

// The order trees and the upstream actions change one user's orders, money and servers too.
TEST_F(AccountReach, OrdersAndUpstreamActionsOfAdministratorsAreRefused) {
  // The instance is created only for its id, which gives every order a different number: instance
  // 12 yields O-12.
  auto order = [&](std::int64_t owner) {
    return InsertRow(pool(), "orders",
                     {{"user_id", owner}, {"out_order_no", "O-" + std::to_string(NewInstance(owner))},
                      {"status", "paid"}, {"total_amount", std::int64_t{990}}, {"items_snapshot", "[]"}});
  };
  auto action = [&](std::int64_t owner) {
    return InsertRow(pool(), "upstream_action_logs",
                     {{"instance_id", NewInstance(owner)}, {"cloud_server_id", node}, {"action_type", "renew"},
                      {"status", "failed"}});
  };
  // make inserts a new row for the given owner and returns its id, which path then uses; table
  // must be the one make writes to, or the snapshot would read an unrelated row.
  struct Case {
    std::string label, table, method;
    std::function<std::int64_t(std::int64_t owner)> make;
    std::function<std::string(std::int64_t id)> path;
    Json body;
  };
  const std::vector<Case> cases = {
      {"order edit", "orders", "PATCH", order, [](std::int64_t id) { return "/api/v1/admin/orders/" + std::to_string(id); },
       Json{{"status", "cancelled"}, {"remark", "x"}}},
      {"service order unsubscribe", "orders", "POST", order,
       [](std::int64_t id) { return "/api/v1/admin/service-orders/" + std::to_string(id) + "/unsubscribe"; }, nullptr},
      {"action retry", "upstream_action_logs", "POST", action,
       [](std::int64_t id) { return "/api/v1/admin/upstream-actions/" + std::to_string(id) + "/retry"; }, nullptr},
      {"action ignore", "upstream_action_logs", "POST", action,
       [](std::int64_t id) { return "/api/v1/admin/upstream-actions/" + std::to_string(id) + "/ignore"; }, nullptr},
      {"action mark-handled", "upstream_action_logs", "POST", action,
       [](std::int64_t id) { return "/api/v1/admin/upstream-actions/" + std::to_string(id) + "/mark-handled"; },
       Json{{"outcome", "failed"}}},
  };
  for (const Case& c : cases) {
    for (std::int64_t owner : {otherAdmin, root, admin}) {
      const std::int64_t id = c.make(owner);
      const Json before = Row(c.table, id);
      const std::size_t upstream = dcim.requests().size();
      const Reply reply = Do(c.method, c.path(id), AdminToken(), c.body);
      EXPECT_EQ(reply.status, 403) << c.label << " / owner " << owner << " " << reply.body.dump();
      EXPECT_EQ(reply.detail(), "Insufficient permissions") << c.label;
      EXPECT_EQ(Row(c.table, id), before) << c.label << " / owner " << owner;
      EXPECT_EQ(dcim.requests().size(), upstream) << c.label;
    }
    // The exact answer depends on the route and the bare seeded row, so only a refusal and a
    // server error are ruled out; a 409, for example, would pass.
    const Reply usual = Do(c.method, c.path(c.make(customer)), AdminToken(), c.body);
    EXPECT_NE(usual.status, 403) << c.label << " " << usual.body.dump();
    EXPECT_LT(usual.status, 500) << c.label << " " << usual.body.dump();
  }
}

}  // namespace
}  // namespace orv::commerce::testing
