// Which remote server an instance acts on, through the composed router: only a super
// administrator writes an instance's node and upstream id, nobody binds a server another live
// instance holds (also not by bringing a released instance back), and the account rule of the
// upstream actions reads every account an action reaches.
#include <functional>
#include <optional>

#include "db/record.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/stored_secret.h"
#include "support/concurrent.h"
#include "support/fakes/upstream_fakes.h"
#include "user_admin_fixture.h"

namespace orv::commerce::testing {
namespace {

class InstanceBinding : public UserAdmin {
 protected:
  void SetUp() override {
    UserAdmin::SetUp();
    SetStoredSecretKey("test-secret");
    otherAdmin = SeedUser(pool(), {{"role", "admin"}});
    customer = SeedUser(pool());
    neighbour = SeedUser(pool());
    nodeA = SeedDCIMNode(dcimA.port());
    nodeB = SeedDCIMNode(dcimB.port());
    product = testsupport::SeedProduct(pool()).product_id;
  }

  std::int64_t NewInstance(std::int64_t owner, std::int64_t node, std::int64_t upstream,
                           const std::string& status = "active") {
    return InsertRow(pool(), "instances",
                     {{"user_id", owner}, {"order_id", std::int64_t{1}}, {"product_id", product}, {"status", status},
                      {"cycle", "monthly"}, {"unit_price", std::int64_t{100}}, {"auto_renew", std::int64_t{0}},
                      {"expires_at", db::Now() + std::chrono::days(30)}, {"cloud_server_id", node},
                      {"upstream_id", upstream}});
  }
  Json Row(const std::string& table, std::int64_t id) {
    const auto rows = rawRows(db::Handle(pool()), "SELECT * FROM `" + table + "` WHERE id = ?", {id});
    return rows.empty() ? Json() : rows.front();
  }
  static std::string At(std::int64_t instance, const std::string& tail = "") {
    return "/api/v1/admin/instances/" + std::to_string(instance) + tail;
  }
  // Live instances holding the pair.
  std::int64_t Holders(std::int64_t node, std::int64_t upstream) {
    return Count("SELECT COUNT(*) FROM instances WHERE cloud_server_id = ? AND upstream_id = ? AND status NOT IN "
                 "('terminated', 'deleted', 'cancelled', 'canceled')",
                 {node, upstream});
  }
  std::int64_t NextUpstream() { return ++upstream; }

  testsupport::FakeDCIMNode dcimA, dcimB;
  std::int64_t otherAdmin = 0, customer = 0, neighbour = 0, nodeA = 0, nodeB = 0, product = 0, upstream = 7000;
};

// The node and the upstream id, each pointed at a server that the super administrator, another
// administrator, another customer or nobody holds: a plain administrator is refused on every edit
// route with nothing written; the super administrator is refused a held server and given a free
// one; afterwards the customer's own power action and password reset reach only their own server.
TEST_F(InstanceBinding, OnlyASuperAdministratorBindsAndNeverOntoAHeldServer) {
  struct Holder {
    std::string label;
    std::optional<std::int64_t> owner;
  };
  const std::vector<Holder> holders = {
      {"the super admin", root}, {"another admin", otherAdmin}, {"a customer", neighbour}, {"nobody", std::nullopt}};
  for (const std::string column : {"upstream_id", "cloud_server_id"}) {
    for (const Holder& holder : holders) {
      const std::string label = column + " / " + holder.label;
      const std::int64_t held = NextUpstream();
      if (holder.owner) NewInstance(*holder.owner, nodeA, held);
      // The customer's instance, one field away from (node A, held).
      const bool byID = column == "upstream_id";
      const std::int64_t own = byID ? NextUpstream() : held;
      const std::int64_t mine = NewInstance(customer, byID ? nodeA : nodeB, own);
      const Json body = byID ? Json{{"upstream_id", held}} : Json{{"cloud_server_id", nodeA}};

      const Json before = Row("instances", mine);
      for (const std::string route : {"", "/billing", "/auto-renew"}) {
        const Reply r = Do("PATCH", At(mine, route), AdminToken(), body);
        EXPECT_EQ(r.status, 403) << label << route << " " << r.body.dump();
        EXPECT_EQ(Row("instances", mine), before) << label << route;
      }
      const Reply bySuper = Do("PATCH", At(mine), RootToken(), body);
      if (holder.owner) {
        EXPECT_EQ(bySuper.status, 409) << label << " " << bySuper.body.dump();
        EXPECT_EQ(Row("instances", mine), before) << label;
      } else {
        EXPECT_EQ(bySuper.status, 200) << label << " " << bySuper.body.dump();
        EXPECT_EQ(bySuper.data()["cloud_server_id"], nodeA) << label;
        EXPECT_EQ(bySuper.data()["upstream_id"], held) << label;
      }
      EXPECT_EQ(Holders(nodeA, held), 1) << label;

      // The customer's own actions go to the server the instance holds, and to no other.
      const bool moved = !holder.owner;
      const testsupport::FakeDCIMNode& ownNode = moved || byID ? dcimA : dcimB;
      const std::int64_t ownServer = moved ? held : own;
      const std::string cloud = "/clouds/" + std::to_string(ownServer);
      const std::string token = Token(customer, "user");
      EXPECT_EQ(Do("POST", "/api/v1/instances/" + std::to_string(mine) + "/reboot", token).status, 200) << label;
      EXPECT_EQ(Do("POST", "/api/v1/instances/" + std::to_string(mine) + "/reset-password", token,
                   Json{{"password", "New-pass-123"}})
                    .status,
                200)
          << label;
      EXPECT_EQ(ownNode.Calls("POST", cloud + "/reboot").size(), 1u) << label;
      EXPECT_EQ(ownNode.Calls("PUT", cloud + "/password").size(), 1u) << label;
      if (holder.owner) {
        EXPECT_TRUE(dcimA.Calls("POST", "/clouds/" + std::to_string(held) + "/reboot").empty()) << label;
        EXPECT_TRUE(dcimA.Calls("PUT", "/clouds/" + std::to_string(held) + "/password").empty()) << label;
      }
    }
  }
}

// The binding columns are ids of rows that exist, read as they are typed; the product too is the
// super administrator's.
TEST_F(InstanceBinding, BindingValuesAreIdsOfExistingRows) {
  const std::int64_t mine = NewInstance(customer, nodeA, NextUpstream());
  const Json before = Row("instances", mine);
  struct Case {
    Json body;
    std::string token;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {{{"product_id", testsupport::SeedProduct(pool()).product_id}}, AdminToken(), 403,
       "only a super administrator may change an instance's binding: product_id"},
      {{{"alias", "web"}, {"cloud_server_id", nodeB}}, AdminToken(), 403,
       "only a super administrator may change an instance's binding: cloud_server_id"},
      {{{"upstream_id", "7100"}}, RootToken(), 400, "invalid value: upstream_id"},
      {{{"upstream_id", 7100.5}}, RootToken(), 400, "invalid value: upstream_id"},
      {{{"upstream_id", 0}}, RootToken(), 400, "invalid value: upstream_id"},
      {{{"cloud_server_id", -1}}, RootToken(), 400, "invalid value: cloud_server_id"},
      {{{"product_id", nullptr}}, RootToken(), 400, "invalid value: product_id"},
      {{{"cloud_server_id", nodeB + 1000}}, RootToken(), 400, "cloud server not found"},
      {{{"product_id", product + 1000}}, RootToken(), 400, "product not found"},
  };
  for (const Case& c : cases) {
    const Reply r = Do("PATCH", At(mine), c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body.dump();
    EXPECT_EQ(r.detail(), c.detail) << c.body.dump();
    EXPECT_EQ(Row("instances", mine), before) << c.body.dump();
  }
  // Unbinding is the super administrator's too, and frees the server.
  const Reply unbound = Do("PATCH", At(mine), RootToken(), Json{{"upstream_id", nullptr}});
  ASSERT_EQ(unbound.status, 200) << unbound.body.dump();
  EXPECT_TRUE(unbound.data()["upstream_id"].is_null());
}

// A released instance keeps its old pair, and no staff write brings it back live, whether another
// live instance holds that server or the server is free again: the column edit, the status routes
// and the batch refuse it 409 and write nothing.
TEST_F(InstanceBinding, AReleasedInstanceComesBackOnlyOntoAFreeServer) {
  struct Case {
    std::string label, method, tail;
    std::function<Json(std::int64_t instance)> body;
    std::function<std::string(const Reply&)> outcome;  // "409", "200" or what else came
  };
  const auto status = [](const Reply& r) { return std::to_string(r.status); };
  // A batch answers per row: its refusal carries the 409's text.
  const auto batchRow = [](const Reply& r) {
    if (r.status != 200) return std::to_string(r.status);
    const Json& row = r.data()["items"][0];
    if (row["ok"].get<bool>()) return std::string("200");
    const std::string error = row.value("error", std::string());
    if (error.starts_with("upstream server already bound to live instance")) return std::string("409");
    if (error.starts_with("instance is terminated and cannot be set")) return std::string("409");
    return row.dump();
  };
  const std::vector<Case> cases = {
      {"unsuspend", "POST", "/unsuspend", [](std::int64_t) { return Json(); }, status},
      {"suspend", "POST", "/suspend", [](std::int64_t) { return Json(); }, status},
      {"column status", "PATCH", "", [](std::int64_t) { return Json{{"status", "active"}}; }, status},
      {"batch unsuspend", "POST", "batch/unsuspend", [](std::int64_t i) { return Json{{"ids", {i}}}; }, batchRow},
      {"batch suspend", "POST", "batch/suspend", [](std::int64_t i) { return Json{{"ids", {i}}}; }, batchRow},
  };
  for (const Case& c : cases) {
    const std::int64_t held = NextUpstream();
    const std::int64_t released = NewInstance(customer, nodeA, held, "terminated");
    const std::int64_t holder = NewInstance(neighbour, nodeA, held);
    const std::string path = c.tail.starts_with("batch") ? "/api/v1/admin/instances/" + c.tail : At(released, c.tail);

    const Json before = Row("instances", released);
    EXPECT_EQ(c.outcome(Do(c.method, path, AdminToken(), c.body(released))), "409") << c.label;
    EXPECT_EQ(Row("instances", released), before) << c.label;

    pool().Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {holder});
    EXPECT_EQ(c.outcome(Do(c.method, path, AdminToken(), c.body(released))), "409") << c.label;
    EXPECT_EQ(Holders(nodeA, held), 0) << c.label;
  }
  EXPECT_TRUE(dcimA.Calls().empty());
}

// Sixteen binders of one free server at once, half by writing the pair and half by trying to bring
// back a released instance that holds it (the column edit, always refused): exactly one is
// accepted, the others are refused, and one live instance holds the server.
TEST_F(InstanceBinding, ConcurrentBindersOfOneServerOneWins) {
  const std::int64_t held = NextUpstream();
  std::vector<std::int64_t> instances;
  for (int i = 0; i < 16; ++i) {
    instances.push_back(i % 2 ? NewInstance(customer, nodeA, held, "terminated")
                              : NewInstance(customer, nodeB, NextUpstream()));
  }
  const auto outcomes = testsupport::RunConcurrently(16, [&](int i) {
    const std::int64_t id = instances[static_cast<std::size_t>(i)];
    const Reply r = i % 2 ? Do("PATCH", At(id), RootToken(), Json{{"status", "active"}})
                          : Do("PATCH", At(id), RootToken(), Json{{"cloud_server_id", nodeA}, {"upstream_id", held}});
    if (r.status != 200) throw std::runtime_error(std::to_string(r.status));
  });
  EXPECT_EQ(testsupport::Count(outcomes, "ok"), 1);
  EXPECT_EQ(testsupport::Count(outcomes, "409"), 15);
  EXPECT_EQ(Holders(nodeA, held), 1);
}

// An upstream action reaches the user it names, the owner of its instance and the owner of its
// order: a plain administrator is refused when any of them is an administrator, with nothing
// changed and nothing sent.
TEST_F(InstanceBinding, UpstreamActionRuleReadsEveryAccountTheActionReaches) {
  auto order = [&](std::int64_t owner) {
    return InsertRow(pool(), "orders",
                     {{"user_id", owner}, {"out_order_no", "O-" + std::to_string(NextUpstream())}, {"status", "paid"},
                      {"total_amount", std::int64_t{990}}, {"items_snapshot", "[]"}});
  };
  struct Case {
    std::string label;
    std::int64_t named, instanceOwner;
    std::optional<std::int64_t> orderOwner;
    int status;  // 403, or 0 for the usual answer
  };
  const std::vector<Case> cases = {
      {"customer named on the super admin's server", customer, root, std::nullopt, 403},
      {"customer named on another admin's server", customer, otherAdmin, std::nullopt, 403},
      {"customer named on the caller's server", customer, admin, std::nullopt, 403},
      {"customer's server, an admin's order", customer, customer, otherAdmin, 403},
      {"admin named on a customer's server", otherAdmin, customer, std::nullopt, 403},
      {"customers only", customer, customer, customer, 0},
  };
  const std::vector<std::pair<std::string, Json>> routes = {
      {"/retry", nullptr},
      {"/ignore", nullptr},
      {"/mark-handled", Json{{"outcome", "not_delivered"}}},
      {"/sync", nullptr}};
  for (const Case& c : cases) {
    for (const auto& [route, body] : routes) {
      testsupport::Fields f{{"user_id", c.named},
                            {"instance_id", NewInstance(c.instanceOwner, nodeA, NextUpstream())},
                            {"cloud_server_id", nodeA},
                            {"action_type", "renew"},
                            {"status", "failed"}};
      if (c.orderOwner) f.emplace_back("order_id", order(*c.orderOwner));
      const std::int64_t action = InsertRow(pool(), "upstream_action_logs", f);
      const Json before = Row("upstream_action_logs", action);
      const std::size_t sent = dcimA.requests().size();
      const std::string path = "/api/v1/admin/upstream-actions/" + std::to_string(action) + route;
      const Reply r = Do("POST", path, AdminToken(), body);
      if (c.status == 403) {
        EXPECT_EQ(r.status, 403) << c.label << route << " " << r.body.dump();
        EXPECT_EQ(r.detail(), "Insufficient permissions") << c.label << route;
        EXPECT_EQ(Row("upstream_action_logs", action), before) << c.label << route;
        EXPECT_EQ(dcimA.requests().size(), sent) << c.label << route;
      } else {
        EXPECT_NE(r.status, 403) << c.label << route << " " << r.body.dump();
        EXPECT_LT(r.status, 500) << c.label << route << " " << r.body.dump();
      }
      // The super administrator reaches every one of them.
      const std::int64_t again = InsertRow(pool(), "upstream_action_logs", f);
      EXPECT_NE(Do("POST", "/api/v1/admin/upstream-actions/" + std::to_string(again) + route, RootToken(), body).status,
                403)
          << c.label << route;
    }
  }
}

// A step recorded for the remote server the instance held then carries that server's id in its
// path, and is sent to the node the instance is bound to now. Once a super administrator has moved
// the instance (and that server went to the super administrator's own instance), neither a retry
// nor a poll sends the old step, whoever asks: nothing is written and nothing reaches the node.
// A step recorded for the instance's current server is retried as before.
TEST_F(InstanceBinding, AStepRecordedForAServerTheInstanceNoLongerHoldsIsNotSentByHand) {
  const std::int64_t was = NextUpstream(), now = NextUpstream();
  const std::int64_t moved = NewInstance(customer, nodeA, was);
  auto step = [&](std::int64_t upstreamID, const std::string& status) {
    return InsertRow(pool(), "upstream_action_logs",
                     {{"user_id", customer},
                      {"instance_id", moved},
                      {"cloud_server_id", nodeA},
                      {"upstream_id", upstreamID},
                      {"action_type", "instance_delete"},
                      {"source", "refund"},
                      {"request_method", "DELETE"},
                      {"request_path", "/clouds/" + std::to_string(upstreamID)},
                      {"status", status}});
  };
  const std::int64_t failed = step(was, "failed"), queued = step(was, "queued");
  pool().Exec("UPDATE instances SET upstream_id = ? WHERE id = ?", {now, moved});
  const std::int64_t rootsServer = NewInstance(root, nodeA, was);

  const std::string detail = "the instance is no longer bound to the remote server this step was recorded for";
  for (const std::string& token : {AdminToken(), RootToken()}) {
    for (const auto& [action, route] : std::vector<std::pair<std::int64_t, std::string>>{
             {failed, "/retry"}, {failed, "/sync"}, {queued, "/sync"}, {queued, "/retry"}}) {
      const Json before = Row("upstream_action_logs", action);
      const Reply r = Do("POST", "/api/v1/admin/upstream-actions/" + std::to_string(action) + route, token);
      EXPECT_EQ(r.status, 409) << route << " " << r.body.dump();
      EXPECT_EQ(r.detail(), detail) << route;
      EXPECT_EQ(Row("upstream_action_logs", action), before) << route;
    }
  }
  EXPECT_TRUE(dcimA.Calls("DELETE").empty());
  EXPECT_EQ(Row("instances", rootsServer)["status"], "active");

  // Closing the old steps by hand stays possible; a step of the current server is retried.
  EXPECT_EQ(Do("POST", "/api/v1/admin/upstream-actions/" + std::to_string(failed) + "/ignore", AdminToken()).status,
            200);
  const std::int64_t current = step(now, "failed");
  const Reply retried = Do("POST", "/api/v1/admin/upstream-actions/" + std::to_string(current) + "/retry", AdminToken());
  EXPECT_EQ(retried.status, 200) << retried.body.dump();
  EXPECT_EQ(Row("upstream_action_logs", current)["status"], "queued");
}

// An instance with a step still open for its server is not moved to another server until the step
// is closed: the background task would send the step's path (which names the old server) to the
// instance's node, where that id may be another instance's server by then. Plugin steps, finished
// steps and edits that keep the pair are not held up.
TEST_F(InstanceBinding, AnInstanceWithAnOpenStepStaysOnItsServerUntilTheStepIsClosed) {
  const std::int64_t was = NextUpstream();
  const std::int64_t instance = NewInstance(customer, nodeA, was);
  auto step = [&](const std::string& status, const std::string& method) {
    return InsertRow(pool(), "upstream_action_logs",
                     {{"user_id", customer},
                      {"instance_id", instance},
                      {"cloud_server_id", nodeA},
                      {"upstream_id", was},
                      {"action_type", "instance_delete"},
                      {"source", "refund"},
                      {"request_method", method},
                      {"request_path", "/clouds/" + std::to_string(was)},
                      {"status", status}});
  };
  step("success", "DELETE");
  step("failed", "DELETE");
  step("queued", "PLUGIN");
  const std::int64_t open = step("running", "DELETE");

  const std::string detail =
      "the instance has open upstream steps for its current server (action " + std::to_string(open) + "); close them first";
  for (const Json& body : {Json{{"upstream_id", NextUpstream()}}, Json{{"cloud_server_id", nodeB}}}) {
    const Json before = Row("instances", instance);
    const Reply r = Do("PATCH", At(instance), RootToken(), body);
    EXPECT_EQ(r.status, 409) << body.dump() << " " << r.body.dump();
    EXPECT_EQ(r.detail(), detail);
    EXPECT_EQ(Row("instances", instance), before);
  }
  // The same pair sent again, and other columns, are written.
  const Reply same = Do("PATCH", At(instance), RootToken(), Json{{"upstream_id", was}, {"alias", "kept"}});
  EXPECT_EQ(same.status, 200) << same.body.dump();

  EXPECT_EQ(Do("POST", "/api/v1/admin/upstream-actions/" + std::to_string(open) + "/ignore", RootToken()).status, 200);
  const std::int64_t now = NextUpstream();
  const Reply moved = Do("PATCH", At(instance), RootToken(), Json{{"upstream_id", now}});
  EXPECT_EQ(moved.status, 200) << moved.body.dump();
  EXPECT_EQ(Row("instances", instance)["upstream_id"], now);
}

}  // namespace
}  // namespace orv::commerce::testing
