// Staff writes of an instance's status, expiry or end read the row they overwrite under the owner's
// lock: an ended server stays ended, an expiry edit never swallows a paid renewal, a staff end
// releases what the node holds, and a server being created is not held by a local click.
#include <atomic>
#include <future>

#include "admin_instances_fixture.h"
#include "domain/commerce/instances/admin_instances.h"
#include "domain/commerce/instances/renewal.h"
#include "domain/commerce/orders/lock_probe.h"
#include "domain/commerce/orders/refunds.h"
#include "domain/commerce/upstream/action_sync.h"
#include "support/concurrent.h"
#include "support/wait.h"

namespace orv::commerce::testing {
namespace {

using std::chrono::days;

class StaffWrites : public AdminInstances {
 protected:
  void SetUp() override {
    AdminInstances::SetUp();
    pool().Exec("UPDATE products SET stock_policy = 'tracked', stock = 5 WHERE id = ?", {product_});
    pool().Exec("UPDATE users SET balance = 100000 WHERE id = ?", {user_});
  }
  // A server at the node under `upstream`, sold a moment ago by a paid order of 10.00 whose checkout
  // took a unit of stock, running until `expires`.
  std::int64_t SoldServer(std::int64_t upstream, db::Time expires) {
    const std::int64_t line = 9000 + upstream;
    const Json item{{"cart_item_id", line}, {"product_id", product_}, {"cycle", "monthly"},
                    {"quantity", 1},        {"unit_price_cents", 1000}, {"addon_price_cents", 0}};
    const std::int64_t order = testsupport::InsertRow(pool(), "orders",
                                                      {{"user_id", user_},
                                                       {"out_order_no", "ORDS" + std::to_string(line)},
                                                       {"status", "paid"},
                                                       {"total_amount", std::int64_t{1000}},
                                                       {"discount_amount", std::int64_t{0}},
                                                       {"items_snapshot", Json::array({item}).dump()}});
    const Json markers{
        {"local_stock_checkout", {{"decremented", true}, {"product_id", product_}, {"cart_item_id", line}}},
        {"local_billing", {{"paid_amount_cents", 1000}}}};
    return NewInstance({{"order_id", order}, {"cloud_server_id", node_}, {"upstream_id", upstream},
                        {"expires_at", expires}, {"upstream_payload", markers.dump()}});
  }
  static std::int64_t Scalar(const std::string& sql, const db::Params& params) {
    return pool().QueryRow(sql, params)->Get<std::int64_t>(0);
  }
  std::int64_t Stock() const { return Scalar("SELECT stock FROM products WHERE id = ?", {product_}); }
  std::int64_t Balance() const { return Scalar("SELECT balance FROM users WHERE id = ?", {user_}); }
  static std::int64_t Releases(std::int64_t instance) {
    return Scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ? AND action_type = 'instance_delete'",
                  {instance});
  }
  // A billing edit waiting behind the held renewal: for the owner's row, or (an edit that takes no
  // such lock) in its write of the instance row the renewal keeps. Named by its statement, as other
  // statements of the renewal's own work may be seen running meanwhile.
  static bool AnEditWaits() {
    return Scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND DB = DATABASE() "
                  "AND COMMAND IN ('Query', 'Execute') AND (INFO LIKE 'SELECT id FROM users WHERE id = _ FOR UPDATE' "
                  "OR INFO LIKE 'UPDATE `instances` SET `expires_at`%')",
                  {}) > 0;
  }
  // An expiry in whole seconds, as the column keeps it.
  static db::Time Whole(db::Time t) { return std::chrono::floor<std::chrono::seconds>(t); }
  static std::string Text(db::Time t) { return db::FormatRFC3339(t); }
};

// However a server ended (its owner's refund, the per-user delete, a local end), the edit route
// never brings it back: 409 for a status that runs, holds or creates it, or marks it failed (from
// where the provision route would create it again); the row stays terminated and the stock stays
// as the end left it.
TEST_F(StaffWrites, AnEndedServerStaysEndedThroughTheEdit) {
  struct End {
    const char* name;
    std::function<void(std::int64_t)> run;
  };
  const std::vector<End> ends = {
      {"owner's refund", [&](std::int64_t id) { RefundInstance(S(), user_, id, std::nullopt); }},
      {"per-user delete", [&](std::int64_t id) { AdminDeleteUserInstance(S(), 7, user_, id); }},
      {"local end", [&](std::int64_t id) { ASSERT_EQ(Admin("DELETE", At(id)).status, 200); }},
  };
  std::int64_t upstream = 100;
  for (const End& end : ends) {
    SCOPED_TRACE(end.name);
    const std::int64_t id = SoldServer(++upstream, db::Now() + days(20));
    end.run(id);
    ASSERT_EQ(Load(id).Status, "terminated");
    const std::int64_t stock = Stock();
    const Instance ended = Load(id);
    for (const char* status : {"active", "suspended", "provisioning", "provision_failed"}) {
      const Reply r = Admin("PATCH", At(id), Json{{"status", status}});
      EXPECT_EQ(r.status, 409) << status << r.body.dump();
      EXPECT_EQ(r.detail(), "instance is terminated and cannot be set " + std::string(status));
    }
    EXPECT_EQ(Load(id).Status, "terminated");
    EXPECT_EQ(Load(id).TerminatedAt, ended.TerminatedAt);
    EXPECT_EQ(Load(id).UpdatedAt, ended.UpdatedAt);
    EXPECT_EQ(Stock(), stock);
  }
  // An ended server may still be marked with another ended word.
  const std::int64_t cancelled = NewInstance({{"status", "terminated"}});
  EXPECT_EQ(Admin("PATCH", At(cancelled), Json{{"status", "cancelled"}}).status, 200);
}

// A billing edit carrying the expiry its editor saw, made after a renewal of one cycle, is refused
// on both billing routes and the renewed expiry stands; one carrying the renewed expiry goes
// through. A seen value that is no time is refused like any typed date.
TEST_F(StaffWrites, ABillingEditCarryingTheExpiryItSawNeverSwallowsARenewal) {
  const db::Time old = Whole(db::Now() + days(10));
  const std::int64_t id = SoldServer(201, old);
  RenewInstance(S(), user_, id, 1);
  ASSERT_EQ(Load(id).ExpiresAt, old + days(30));
  const Json stale{{"expires_at", Text(old + days(5))}, {"expected_expires_at", Text(old)}};
  const std::string changed = "instance expiry has changed since it was read (now " + Text(old + days(30)) +
                              "); reload and edit again";
  const Reply tree = Admin("PATCH", At(id, "/billing"), stale);
  EXPECT_EQ(tree.status, 409) << tree.body.dump();
  EXPECT_EQ(tree.detail(), changed);
  EXPECT_EQ(Refusal([&] { AdminUpdateUserInstanceBilling(S(), user_, id, stale); }), std::make_pair(409, changed));
  EXPECT_EQ(Load(id).ExpiresAt, old + days(30));
  EXPECT_EQ(Balance(), 100000 - 1000);

  EXPECT_EQ(Admin("PATCH", At(id, "/billing"), Json{{"expected_expires_at", "soon"}, {"unit_price", 1}}).status, 400);
  const Json fresh{{"expires_at", Text(old + days(35))}, {"expected_expires_at", Text(old + days(30))}};
  EXPECT_EQ(AdminUpdateUserInstanceBilling(S(), user_, id, fresh)["expires_at"], Text(old + days(35)));
  // An instance without an expiry is seen as null.
  const std::int64_t unset = NewInstance({{"cloud_server_id", node_}, {"upstream_id", std::int64_t{202}}});
  const Reply first = Admin("PATCH", At(unset), Json{{"expires_at", Text(old)}, {"expected_expires_at", nullptr}});
  EXPECT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(Admin("PATCH", At(unset), Json{{"expires_at", Text(old)}, {"expected_expires_at", nullptr}}).status, 409);
}

// A billing edit sent while a renewal holds the owner's lock, with or without the expiry its editor
// saw, waits for the renewal and then finds the expiry it would overwrite changed: 409, the owner
// charged once and the renewed expiry standing (the edit once moved it 5 days after a 30-day charge).
TEST_F(StaffWrites, ABillingEditSentDuringARenewalWaitsAndIsRefused) {
  struct Edit {
    const char* name;
    bool carriesSeen;
    bool perUser;
  };
  std::int64_t upstream = 300;
  for (const Edit& e : {Edit{"instance tree, no seen expiry", false, false}, Edit{"per user, no seen expiry", false, true},
                        Edit{"instance tree, seen expiry", true, false}, Edit{"per user, seen expiry", true, true}}) {
    SCOPED_TRACE(e.name);
    const db::Time old = Whole(db::Now() + days(10));
    const std::int64_t id = SoldServer(++upstream, old);
    const std::int64_t balance = Balance();
    Json edit{{"expires_at", Text(old + days(5))}};
    if (e.carriesSeen) edit["expected_expires_at"] = Text(old);

    std::future<void> renewal;
    int editStatus = 0;
    {
      HeldTransaction held("UPDATE `instances`");
      renewal = std::async(std::launch::async, [&] { RenewInstance(S(), user_, id, 1); });
      ASSERT_TRUE(held.WaitUntilHeld(renewal));
      std::future<int> edited = std::async(std::launch::async, [&] {
        if (!e.perUser) return Admin("PATCH", At(id, "/billing"), edit).status;
        return Refusal([&] { AdminUpdateUserInstanceBilling(S(), user_, id, edit); }).first;
      });
      ASSERT_TRUE(testsupport::WaitUntil(AnEditWaits));
      held.Release();
      editStatus = edited.get();
    }
    renewal.get();
    EXPECT_EQ(editStatus, 409);
    EXPECT_EQ(Load(id).ExpiresAt, old + days(30));
    EXPECT_EQ(Balance(), balance - 1000);
  }
}

// Sixteen at once on one server: renewals of one cycle and billing edits (both routes) to "old
// expiry + 5 days" carrying the old expiry as seen. At most one edit goes through, and only before
// any renewal: the expiry is always the old one plus 30 days per renewal charged, plus 5 days when
// an edit went through; nothing is charged twice and the balance never goes negative.
TEST_F(StaffWrites, RenewalsAndBillingEditsAtOnceNeverLoseAPaidCycle) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    pool().Exec("UPDATE users SET balance = 2500 WHERE id = ?", {user_});
    const db::Time old = Whole(db::Now() + days(10));
    const std::int64_t id = SoldServer(400 + round, old);
    const Json edit{{"expires_at", Text(old + days(5))}, {"expected_expires_at", Text(old)}};
    std::atomic<int> renewed{0}, edited{0};
    testsupport::RunConcurrently(16, [&](int i) {
      if (i % 4 == 0) {
        RenewInstance(S(), user_, id, 1);
        ++renewed;
      } else if (i % 2 == 0) {
        if (Admin("PATCH", At(id, "/billing"), edit).status == 200) ++edited;
      } else {
        AdminUpdateUserInstanceBilling(S(), user_, id, edit);
        ++edited;
      }
    });
    EXPECT_LE(edited.load(), 1);
    EXPECT_GE(Balance(), 0);
    EXPECT_EQ(Balance(), 2500 - 1000 * renewed.load());
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM orders WHERE user_id = ? AND remark LIKE ?",
                     {user_, "实例 #" + std::to_string(id) + " 续费%"}),
              renewed.load());
    EXPECT_EQ(Load(id).ExpiresAt, old + days(30) * renewed.load() + days(5) * edited.load());
  }
}

// A staff end of a server bound at a node, by any route, releases it there once: the node gets the
// DELETE, its unit of stock goes back once, and a later per-user delete sends nothing more.
TEST_F(StaffWrites, EveryStaffEndReleasesTheServerAtItsNode) {
  struct Way {
    const char* name;
    std::function<Reply(std::int64_t)> run;
    const char* ended = "terminated";
  };
  const std::vector<Way> ways = {
      {"local delete", [&](std::int64_t id) { return Admin("DELETE", At(id)); }},
      {"batch terminate", [&](std::int64_t id) { return Admin("POST", "/batch/terminate", Json{{"ids", {id}}}); }},
      {"batch delete", [&](std::int64_t id) { return Admin("POST", "/batch/delete", Json{{"ids", {id}}}); }},
      {"edit to terminated", [&](std::int64_t id) { return Admin("PATCH", At(id), Json{{"status", "terminated"}}); }},
      {"edit to cancelled", [&](std::int64_t id) { return Admin("PATCH", At(id), Json{{"status", "cancelled"}}); },
       "cancelled"},
  };
  std::int64_t upstream = 500;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string path = "/clouds/" + std::to_string(++upstream);
    const std::int64_t id = SoldServer(upstream, db::Now() + days(20));
    const std::int64_t stock = Stock();
    const Reply r = way.run(id);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(Load(id).Status, way.ended);
    EXPECT_EQ(dcim_.Calls("DELETE", path).size(), 1u);
    ASSERT_EQ(Releases(id), 1);
    EXPECT_EQ(Rows(id).front().Source, "admin");
    EXPECT_EQ(Stock(), stock + 1);
    // Ended and released: the per-user delete sends nothing more.
    AdminDeleteUserInstance(S(), 7, user_, id);
    EXPECT_EQ(way.run(id).status, 200);
    EXPECT_EQ(dcim_.Calls("DELETE", path).size(), 1u);
    EXPECT_EQ(Releases(id), 1);
    EXPECT_EQ(Stock(), stock + 1);
  }
}

// A server ended here with no release recorded (a local end before releases were queued with it)
// still runs at its node: the per-user delete sends its release and answers what it sent.
TEST_F(StaffWrites, APerUserDeleteReleasesAServerEndedLocallyWithoutARelease) {
  const std::int64_t id = SoldServer(601, db::Now() + days(20));
  pool().Exec("UPDATE instances SET status = 'terminated', terminated_at = NOW() WHERE id = ?", {id});
  dcim_.Script("DELETE", "/clouds/601", JsonReply(200, {{"data", {{"taskid", 61}}}}));
  const Json r = AdminDeleteUserInstance(S(), 7, user_, id);
  EXPECT_EQ(r["instance_id"], id);
  EXPECT_EQ(r["taskid"], 61);
  EXPECT_EQ(r["action"]["action_type"], "instance_delete");
  EXPECT_EQ(dcim_.Calls("DELETE", "/clouds/601").size(), 1u);
  EXPECT_EQ(AdminDeleteUserInstance(S(), 7, user_, id), (Json{{"instance_id", id}, {"taskid", nullptr}}));
  EXPECT_EQ(Releases(id), 1);
}

// A staff end's release that the node answers with a task, without one, "gone", busy or a refusal
// (each also after the node acted): the server stays ended with its unit back once, whatever the
// upstream_actions task later makes of the release; a busy one stays queued for it; a refusal is
// answered as the node gave it and waits for an administrator, the server held suspended meanwhile.
TEST_F(StaffWrites, ALocalEndsReleaseIsSettledByTheNodesAnswer) {
  struct Answer {
    const char* name;
    testsupport::FakeHttpResponse reply;
    int status;
    const char* row;  // the release's state after the answer
  };
  const std::vector<Answer> answers = {
      {"task", JsonReply(200, {{"data", {{"taskid", 88}}}}), 200, "submitted"},
      {"no task id", JsonReply(200, {{"msg", "ok"}}), 200, "no_task"},
      {"gone", JsonReply(404, {{"msg", "cloud not found"}}), 200, "success"},
      {"busy", testsupport::TextReply(500, "busy"), 200, "queued"},
      {"refused", JsonReply(400, {{"msg", "cloud locked"}}), 400, "failed"},
  };
  std::int64_t upstream = 700;
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.name);
    const std::string path = "/clouds/" + std::to_string(++upstream);
    const std::int64_t id = SoldServer(upstream, db::Now() + days(20));
    const std::int64_t stock = Stock();
    dcim_.Script("DELETE", path, a.reply);
    const Reply r = Admin("DELETE", At(id));
    EXPECT_EQ(r.status, a.status) << r.body.dump();
    EXPECT_EQ(Load(id).Status, "terminated");
    EXPECT_EQ(Stock(), stock + 1);
    ASSERT_EQ(Releases(id), 1);
    EXPECT_EQ(Rows(id).front().Status, a.row);
    if (std::string_view(a.name) == "refused") {
      EXPECT_EQ(r.detail(), "上游拒绝了该操作：cloud locked");
      EXPECT_EQ(dcim_.Calls("POST", path + "/suspend").size(), 1u);
    }
    dcim_.Script("DELETE", path, JsonReply(200, {{"data", {{"taskid", 89}}}}));
    dcim_.SetTask(88, {UJson{{"status", "done"}}});
    dcim_.SetTask(89, {UJson{{"status", "done"}}});
    SyncPendingUpstreamActions(S(), 100);
    SyncPendingUpstreamActions(S(), 100);
    EXPECT_EQ(Stock(), stock + 1);
    EXPECT_EQ(Releases(id), 1);
  }
}

// A server still being created is not held by a local click: the local suspend and unsuspend and
// the batch refuse it 409 (as the per-user routes refuse it), writing nothing; no staff write sets
// "active" a row with no upstream id and no expiry.
TEST_F(StaffWrites, AServerBeingCreatedIsNotHeldByALocalClick) {
  for (const std::string creating : {"provisioning", "pending"}) {
    SCOPED_TRACE(creating);
    const std::int64_t id = NewInstance({{"status", creating}});
    const Instance before = Load(id);
    for (const char* route : {"/suspend", "/unsuspend"}) {
      const Reply r = Admin("POST", At(id, route));
      EXPECT_EQ(r.status, 409) << route << r.body.dump();
    }
    EXPECT_EQ(Admin("POST", At(id, "/suspend")).detail(), "instance is " + creating + " and cannot be set suspended");
    for (const char* action : {"suspend", "unsuspend"}) {
      const Json row = Admin("POST", std::string("/batch/") + action, Json{{"ids", {id}}}).data()["items"][0];
      EXPECT_EQ(row["ok"], false) << action;
    }
    EXPECT_EQ(Refusal([&] { AdminSuspendUserInstance(S(), 7, user_, id, nullptr); }).first, 400);
    // The edit provisions by hand only with the server or the term it names.
    EXPECT_EQ(Admin("PATCH", At(id), Json{{"status", "active"}}).status, 409);
    EXPECT_EQ(Admin("PATCH", At(id), Json{{"status", "suspended"}}).status, 409);
    // Nor does the edit park it out of the create pass, or fail it without its money and unit back.
    for (const char* status : {"pending", "provision_failed", "failed"}) {
      if (creating == status) continue;
      const Reply r = Admin("PATCH", At(id), Json{{"status", status}});
      EXPECT_EQ(r.status, 409) << status << r.body.dump();
      EXPECT_EQ(r.detail(), "instance is " + creating + " and cannot be set " + status);
    }
    EXPECT_EQ(Load(id).Status, creating);
    EXPECT_EQ(Load(id).UpdatedAt, before.UpdatedAt);
  }
  // A running server is not marked failed either: an end is "terminated", which releases it.
  const std::int64_t running = NewInstance({{"status", "active"}});
  EXPECT_EQ(Admin("PATCH", At(running), Json{{"status", "provision_failed"}}).detail(),
            "instance is active and cannot be set provision_failed");
  EXPECT_EQ(Load(running).Status, "active");
  const std::int64_t manual = NewInstance({{"status", "provisioning"}});
  const std::string term = Text(Whole(db::Now() + days(30)));
  const Reply r = Admin("PATCH", At(manual), Json{{"status", "active"}, {"expires_at", term}});
  EXPECT_EQ(r.status, 200) << r.body.dump();
  // A held server with nothing bound is not lifted to "active".
  const std::int64_t unbound = NewInstance({{"status", "suspended"}, {"suspend_type", "admin"}});
  EXPECT_EQ(Admin("POST", At(unbound, "/unsuspend")).detail(),
            "instance has no upstream server and no expiry and cannot be set active");
  EXPECT_EQ(Load(unbound).Status, "suspended");
  EXPECT_TRUE(dcim_.Calls().empty());
}

}  // namespace
}  // namespace orv::commerce::testing
