// The console of an instance: audit trail, power, readings and changing actions against a DCIM
// node fake and a provision plugin.
#include "domain/commerce/instances/instance_actions.h"

#include <chrono>

#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/instances/instance_owner_ops.h"
#include "domain/commerce/upstream/action_log.h"
#include "domain/commerce/upstream/action_sync.h"
#include "instances_fixture.h"
#include "domain/commerce/instances/vnc_ticket.h"
#include "support/concurrent.h"
#include "support/redis_fixture.h"
#include "support/fakes/test_provision_plugin.h"

namespace orv::commerce::testing {
namespace {

using testsupport::FakeDCIMNode;
using OJson = nlohmann::ordered_json;

// Every test starts from one instance, id_, bound to upstream resource 42 on the fake node. That
// resource lists NAT rule 8, snapshot 9, cron snapshot 4 and disk 3. Routes that name these ids
// therefore pass the ownership lookup, and tests for foreign objects have to use other ids or
// another resource.
class InstanceActions : public InstancesTest {
 protected:
  // The order matters. The base set-up comes first, then the node, because its id goes into the
  // instance row, and last the listings of upstream 42. The base provides the pool and service_,
  // and an instance without cloud_server_id or upstream_id would have its actions refused.
  void SetUp() override {
    InstancesTest::SetUp();
    node_ = Node("dcim", dcim_.port());
    id_ = NewInstance({{"cloud_server_id", node_}, {"upstream_id", std::int64_t{42}}});
    Holds(42, {8, 9, 4, 3});
  }
  // Reads the audit rows straight from the database, so tests see the stored text and not the
  // customer's filtered view. The order by id makes front() the oldest action and back() the one
  // just performed.
  static std::vector<UpstreamActionLog> Rows(std::int64_t instance) {
    return db::Find<UpstreamActionLog>(db::Handle(pool()), "WHERE instance_id = ? ORDER BY id", {instance});
  }

  // What one upstream resource holds, as the node lists it to the shop's shared account.
  struct Objects {
    // The order of the fields is part of the interface, since callers fill them by position:
    // Holds(43, {18, 19, 14, 13}) means NAT rule 18, snapshot 19, cron snapshot 14 and disk 13.
    std::int64_t nat, snapshot, cron, disk;
  };
  // Scripts the four GET answers that the ownership lookups read. Their shapes differ on purpose
  // of coverage: rules and snapshots sit in data.list, cron snapshots are an array directly under
  // data, and disks come inside the detail of the cloud itself. A test may script one of these
  // paths again to replace its answer.
  void Holds(std::int64_t upstream, const Objects& o) {
    const std::string base = "/clouds/" + std::to_string(upstream);
    // The extra pair of braces makes the list an array holding one object. With one pair fewer the
    // JSON initializer would build a plain object, and the lookup would find no list entries.
    dcim_.Script("GET", base + "/nat_acl", JsonReply(200, {{"data", {{"list", {{{"id", o.nat}, {"int_port", 22}}}}}}}));
    dcim_.Script("GET", base + "/snapshots",
                 JsonReply(200, {{"data", {{"list", {{{"id", o.snapshot}, {"name", "s"}, {"disk_id", o.disk}}}}}}}));
    dcim_.Script("GET", base + "/cron_snap", JsonReply(200, {{"data", {{{"id", o.cron}, {"name", "daily"}}}}}));
    dcim_.Script("GET", base, JsonReply(200, {{"data", {{"id", upstream}, {"status", "on"},
                                                        {"disk", {{{"id", o.disk}, {"type", "data"}}}}}}}));
  }
  // Replaces the image list of the whole product group. Reinstall tests need it, because an os
  // value found neither here nor on the instance or its product is refused with 400.
  static void SetOSOptions(std::int64_t group, const std::string& options) {
    db::Handle(pool()).Exec("UPDATE product_groups SET os_options = ? WHERE id = ?", {options, group});
  }
  // A call's form as sorted key=value pairs.
  static std::vector<std::string> Form(const testsupport::UpstreamCall& call) {
    std::vector<std::string> out;
    for (const auto& [k, v] : call.form) out.push_back(k + "=" + v);
    std::sort(out.begin(), out.end());
    return out;
  }

  FakeDCIMNode dcim_;
  // node_ is the value stored as an instance's cloud_server_id, and id_ is the shop's own instance
  // id. Neither is the upstream id 42 that appears in the node's paths.
  std::int64_t node_ = 0, id_ = 0;
};

// Audit rows are counted through the whole test: one for the first reboot, three for the cases in
// the loop and one for the failed reboot, which makes five. Refused requests must leave that
// number alone.
TEST_F(InstanceActions, PowerActionsPostToTheUpstreamAndAnswerFromTheirRow) {
  Reply r = Do("POST", Path(id_, "/reboot"));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  ASSERT_EQ(dcim_.Calls("POST", "/clouds/42/reboot").size(), 1u);
  // Nothing is scripted for this reboot, so the fake's default answer carries no task id. The
  // top-level taskid is then left out entirely, while result still names it with null, and a
  // client must cope with both forms.
  EXPECT_FALSE(r.data().contains("taskid"));
  EXPECT_EQ(r.data()["result"], (Json{{"status", "no_task"}, {"taskid", nullptr}, {"message", "指令已下发"}}));
  auto rows = Rows(id_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ActionType, "reboot");
  EXPECT_EQ(rows[0].Source, "user");
  EXPECT_EQ(rows[0].Remark.value_or(""), "用户实例电源动作");
  // The answer is built from the stored row, so both carry the same id.
  EXPECT_EQ(r.data()["action"]["id"], rows[0].ID);

  struct Case {
    const char* route;
    const char* upstream;
  };
  for (const Case& c : {Case{"/power-on", "/clouds/42/on"}, Case{"/shutdown", "/clouds/42/off"},
                        Case{"/hard-shutdown", "/clouds/42/hardoff"}}) {
    // With a task id from the node the outcome changes from no_task to submitted, and 77 is handed
    // on at the top level of the answer.
    dcim_.Script("POST", c.upstream, JsonReply(200, {{"data", {{"taskid", 77}}}}));
    Reply p = Do("POST", Path(id_, c.route));
    ASSERT_EQ(p.status, 200) << c.route << p.body.dump();
    EXPECT_EQ(p.data()["taskid"], 77) << c.route;
    EXPECT_EQ(p.data()["result"]["status"], "submitted") << c.route;
  }

  // The node's words reach the row and the log, never the customer. A 500 says nothing certain:
  // the reboot may have run, and the caller is told so rather than invited to reboot again.
  dcim_.Script("POST", "/clouds/42/reboot", testsupport::TextReply(500, "  node down: key=k-77  "));
  Reply failed = Do("POST", Path(id_, "/reboot"));
  EXPECT_EQ(failed.status, 504);
  EXPECT_EQ(failed.detail(), "电源指令可能已送达，上游未确认结果，请稍后查看实例状态，勿重复操作");
  EXPECT_EQ(Rows(id_).back().Status, "failed");
  // The stored message is the status plus the node's body with the surrounding blanks trimmed: "
  // node down: key=k-77  " is kept as "node down: key=k-77".
  EXPECT_EQ(Rows(id_).back().ErrorMessage, "上游返回异常（HTTP 500）：node down: key=k-77");
  EXPECT_NE(log_.str().find("k-77"), std::string::npos);
  // The listing reads the same row that was just shown to hold k-77, so the filtering happens when
  // the row is presented and not when it is written.
  EXPECT_EQ(Do("GET", Path(id_, "/actions")).body.dump().find("k-77"), std::string::npos);
  EXPECT_EQ(Rows(id_).size(), 5u);

  // The word is looked up exactly; an instance without its upstream resource is refused.
  for (const char* word : {"Reboot", " reboot", "suspend"}) {
    try {
      // Called without a route, because the routes used here fix the action word themselves.
      // "suspend" is an action of the instance but not a power action, and case or a leading blank
      // is not forgiven.
      RunPowerAction(*service_, user_, id_, word);
      ADD_FAILURE() << word;
    } catch (const HTTPError& e) {
      EXPECT_EQ(e.Detail, "不支持的实例动作") << word;
    }
  }
  const std::int64_t bare = NewInstance({{"cloud_server_id", node_}});
  EXPECT_EQ(Do("POST", Path(bare, "/reboot")).detail(), "实例尚未绑定上游资源，无法提交电源动作");
  // Still five: a word that is not recognised is refused before an audit row is written.
  EXPECT_EQ(Rows(id_).size(), 5u);
}

// A power on or off whose answer says nothing (a 500, a lost reply, a cut one), the node acting on it
// before that answer or only later: never a 5xx. The caller is told the state the node shows, or
// that it is being confirmed, and the row is settled by reading the node. A reboot, which leaves no
// state to read, answers 504 saying it may have been delivered; a request that never reached the
// node 502; never 500.
TEST_F(InstanceActions, APowerActionWhoseAnswerSaysNothingIsReadBackFromTheNode) {
  // Three ways of not knowing the outcome: an error status, no reply at all, and a reply that
  // breaks off. All of them must lead to the same read-back, so the expectations below do not
  // depend on which one was used.
  const struct {
    const char* label;
    testsupport::FakeHttpResponse reply;
  } answers[] = {
      {"500", testsupport::TextReply(500, "no")},
      {"reply lost", testsupport::DroppedReply()},
      {"reply cut", testsupport::CutReply(JsonReply(200, {{"code", 0}, {"note", std::string(400, 'x')}}))},
  };
  // from and to always differ, so the state read from the node proves whether the action took
  // effect. If the server already stood in the target state, a read-back would report success for
  // an action that never ran.
  const struct {
    const char* route;
    const char* path;
    const char* from;
    const char* to;
  } actions[] = {{"/power-on", "/on", "off", "on"}, {"/shutdown", "/off", "on", "off"},
                 {"/hard-shutdown", "/hardoff", "on", "off"}};
  // Each of the 3 x 3 x 2 combinations raises this first and so gets its own resource, 201 to 218.
  // The call counts below then start at zero for every combination.
  std::int64_t upstream = 200;
  for (const auto& a : answers) {
    for (const auto& act : actions) {
      for (const bool actsAtOnce : {true, false}) {
        SCOPED_TRACE(std::string(a.label) + " " + act.route + (actsAtOnce ? ", acted at once" : ", acted later"));
        const std::int64_t u = ++upstream;
        const std::int64_t id = NewInstance({{"cloud_server_id", node_}, {"upstream_id", u}});
        const std::string path = "/clouds/" + std::to_string(u) + act.path;
        dcim_.SetCloudStatus(u, act.from);
        // The script outlives this iteration, but everything captured by reference does not. That
        // holds because the path contains u and no later iteration posts to the same path. Reusing
        // an upstream id here would run the lambda with dangling references.
        dcim_.Script("POST", path, [&, u](const testsupport::UpstreamCall&) {
          if (actsAtOnce) dcim_.SetCloudStatus(u, act.to);
          return a.reply;
        });
        Reply r = Do("POST", Path(id, act.route));
        ASSERT_EQ(r.status, 200) << r.body.dump();
        EXPECT_EQ(dcim_.Calls("POST", path).size(), 1u);
        // The node changed its state before giving the useless answer, so the read-back made
        // within the request already sees the target state and the customer gets the final result.
        if (actsAtOnce) {
          EXPECT_EQ(r.data()["result"]["status"], "success");
        } else {
          EXPECT_EQ(r.data()["result"]["status"], "running");
          EXPECT_EQ(r.data()["result"]["message"], "指令已下发，结果确认中");
          // The status running is what keeps the row open for the later synchronisation. A row
          // marked failed here would tell the customer to try again although the node may still
          // act.
          EXPECT_EQ(Rows(id).back().Status, "running");
          // Shown pending, not failed: the note the row keeps is not the customer's.
          EXPECT_TRUE(r.data()["action"]["error_message"].is_null()) << r.body.dump();
          EXPECT_NE(Rows(id).back().ErrorMessage.value_or(""), "");
          dcim_.SetCloudStatus(u, act.to);
          // Stands in for the background task. The node has reached the target state by now, and
          // this pass reads it and closes the row.
          SyncPendingUpstreamActions(*service_, 100);
        }
        EXPECT_EQ(Rows(id).back().Status, "success");
        // Still a single POST: the row is settled by reading only, and the action is never sent a
        // second time.
        EXPECT_EQ(dcim_.Calls("POST", path).size(), 1u);
      }
    }
  }
  // A reboot whose reply was lost may have run, and nothing can show it: 504 saying so.
  dcim_.Script("POST", "/clouds/42/reboot", testsupport::DroppedReply());
  Reply lost = Do("POST", Path(id_, "/reboot"));
  EXPECT_EQ(lost.status, 504) << lost.body.dump();
  EXPECT_EQ(lost.detail(), "电源指令可能已送达，上游未确认结果，请稍后查看实例状态，勿重复操作");
  // A request that never reached the node (nothing listens on port 1): 502.
  const std::int64_t unreachable =
      NewInstance({{"cloud_server_id", Node("dcim", 1)}, {"upstream_id", std::int64_t{90}}});
  // Shutdown has a state that could be read back, yet it answers 502 like reboot. A refused
  // connection proves that nothing was delivered, so there is no doubtful outcome to resolve.
  for (const char* route : {"/reboot", "/shutdown"}) {
    Reply r = Do("POST", Path(unreachable, route));
    EXPECT_EQ(r.status, 502) << route << r.body.dump();
  }
}

// The row in an action's answer is the customer's view of it; the row keeps what the node said.
TEST_F(InstanceActions, ActionRepliesShowTheirRowThroughTheAllowList) {
  // Both replies mix fields a customer may see (taskid, msg) with ones that must stay inside
  // (api_token, node_secret). The two secrets carry different values, so a leak can be traced to
  // its reply.
  dcim_.Script("POST", "/clouds/42/on", JsonReply(200, {{"data", {{"taskid", 78}, {"api_token", "tk-8"}}}}));
  dcim_.Script("PUT", "/clouds/42/reinstall", JsonReply(200, {{"msg", "ok"}, {"node_secret", "ns-8"}}));
  Reply power = Do("POST", Path(id_, "/power-on"));
  ASSERT_EQ(power.status, 200) << power.body.dump();
  EXPECT_EQ(power.data()["action"]["response_payload"], Json::parse(R"({"data":{"taskid":78}})"));
  EXPECT_EQ(power.data()["taskid"], 78);
  db::Handle(pool()).Exec("UPDATE instances SET os_image = 'debian' WHERE id = ?", {id_});  // an offered image
  // The request also carries material that must not come back: of os, password and key_id only os
  // may appear in the action shown to the customer.
  Reply reinstall = Do("PUT", Path(id_, "/reinstall"), Json{{"os", "debian"}, {"password", "p"}, {"key_id", "kid-8"}});
  ASSERT_EQ(reinstall.status, 200) << reinstall.body.dump();
  EXPECT_EQ(reinstall.data()["action"]["request_payload"], Json::parse(R"({"os":"debian"})"));
  EXPECT_EQ(reinstall.data()["action"]["response_payload"], Json::parse(R"({"msg":"ok"})"));
  for (const Reply* r : {&power, &reinstall}) {
    for (const char* hidden : {"tk-8", "ns-8", "kid-8"}) EXPECT_EQ(r->body.dump().find(hidden), std::string::npos) << hidden;
  }
  // front() is the power-on, the first action of this test. Its token is still in the stored row,
  // so support can see the full reply while the answer hides it.
  EXPECT_NE(Rows(id_).front().ResponsePayload.bytes().find("tk-8"), std::string::npos);
}

// An owner's action the node refuses answers 400 with the node's reason (its message member, cut
// short, never the reply itself); the row is failed and keeps the whole reply. An answer that says
// nothing (5xx) is not a refusal and keeps its 502.
TEST_F(InstanceActions, ANodesRefusalOfAnActionAnswersItsReason) {
  // The reinstall case below asks for os 5. Without this option it would be refused by the shop's
  // own image check and never reach the node's refusal.
  SetOSOptions(group_, R"([{"id": 5, "name": "Debian 12"}])");
  struct Action {
    const char* method;
    const char* route;
    const char* upstreamMethod;
    const char* upstreamPath;
    Json body;
  };
  // Positions count here: the second loop picks indices 0, 4 and 7 as reboot, reset-password and
  // nat-acl, so a new entry belongs at the end. The shop's method and the node's may differ, as
  // with reset-password, which comes in as POST and goes out as PUT.
  const std::vector<Action> actions = {
      {"POST", "/reboot", "POST", "/clouds/42/reboot", nullptr},
      {"POST", "/power-on", "POST", "/clouds/42/on", nullptr},
      {"POST", "/shutdown", "POST", "/clouds/42/off", nullptr},
      {"POST", "/hard-shutdown", "POST", "/clouds/42/hardoff", nullptr},
      {"POST", "/reset-password", "PUT", "/clouds/42/password", nullptr},
      {"PUT", "/reinstall", "PUT", "/clouds/42/reinstall", Json{{"os", 5}, {"password", "p"}}},
      {"POST", "/suspend", "POST", "/clouds/42/suspend", nullptr},
      {"POST", "/nat-acl", "POST", "/clouds/42/nat_acl", Json{{"name", "n"}}},
      {"POST", "/cron-snapshots", "POST", "/clouds/42/cron_snap", Json{{"name", "n"}}},
      {"POST", "/snapshots/9/restore", "POST", "/snapshots/9/restore", nullptr},
  };
  // Longer than the 200 characters of a reason that are passed on, so the expected detail is the
  // fixed prefix plus exactly the first 200.
  const std::string longWords(300, 'x');
  struct Answer {
    testsupport::FakeHttpResponse reply;
    int status;
    std::string detail;  // empty: only that the node's words stay out
  };
  // The reason may arrive as msg or as message. Other members, such as secret, and a body that is
  // not JSON add nothing to the answer, which then is the fixed sentence alone. The node's 403
  // also becomes 400, as it concerns the shop's account and not the customer's rights.
  const std::vector<Answer> answers = {
      {JsonReply(400, {{"msg", "磁盘忙于快照 key=k-9"}, {"secret", "s-9"}}), 400, "上游拒绝了该操作：磁盘忙于快照 key=k-9"},
      {JsonReply(403, {{"message", "not allowed"}}), 400, "上游拒绝了该操作：not allowed"},
      {JsonReply(400, {{"msg", longWords}}), 400, "上游拒绝了该操作：" + longWords.substr(0, 200)},
      {testsupport::TextReply(403, "<html>forbidden s-9</html>"), 400, "上游拒绝了该操作"},
  };
  for (const Action& a : actions) {
    for (const Answer& ans : answers) {
      // Replaces the script of the previous round, so the ten actions can each be run against all
      // four answers on the same instance.
      dcim_.Script(a.upstreamMethod, a.upstreamPath, ans.reply);
      Reply r = Do(a.method, Path(id_, a.route), a.body);
      EXPECT_EQ(r.status, ans.status) << a.route << r.body.dump();
      EXPECT_EQ(r.detail(), ans.detail) << a.route;
      EXPECT_EQ(r.body.dump().find("s-9"), std::string::npos) << a.route << r.body.dump();
      const UpstreamActionLog row = Rows(id_).back();
      EXPECT_EQ(row.Status, "failed") << a.route;
      EXPECT_NE(row.ResponsePayload.bytes(), "") << a.route;
      // A refused action must not change the instance. For suspend this is also what lets the loop
      // go on, since a suspended instance would have the next action refused by the shop itself.
      EXPECT_EQ(Load(id_).Status, "active") << a.route;
    }
  }
  // Not a refusal: a 5xx to a step that leaves nothing to read keeps its 502 (a reboot, which may
  // have run, 504 saying so), the node's words kept from the caller.
  for (const Action& a : {actions[0], actions[4], actions[7]}) {
    dcim_.Script(a.upstreamMethod, a.upstreamPath, testsupport::TextReply(500, "node down k-5"));
    Reply r = Do(a.method, Path(id_, a.route), a.body);
    // Only the reboot gets 504, as it may have run and leaves nothing to check. Password and NAT
    // rule report the plain upstream failure.
    EXPECT_EQ(r.status, a.route == std::string("/reboot") ? 504 : 502) << a.route << r.body.dump();
    EXPECT_EQ(r.body.dump().find("k-5"), std::string::npos) << a.route;
  }
}

// An instance without actions yields an empty array and not null, so a client can iterate without
// a check.
TEST_F(InstanceActions, ActionListIsTheInstancesRowsNewestFirst) {
  Reply empty = Do("GET", Path(id_, "/actions"));
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.data(), Json::array());
  Do("POST", Path(id_, "/reboot"));
  Do("POST", Path(id_, "/shutdown"));
  Reply list = Do("GET", Path(id_, "/actions"));
  ASSERT_EQ(list.data().size(), 2u);
  EXPECT_EQ(list.data()[0]["action_type"], "shutdown");
  EXPECT_EQ(list.data()[1]["action_type"], "reboot");
  // A user who does not own the instance gets the same 404 as for one that does not exist, which
  // does not reveal that the id is in use.
  const std::int64_t other = testsupport::SeedUser(pool());
  EXPECT_EQ(Do("GET", Path(id_, "/actions"), nullptr, std::to_string(other)).status, 404);
}

TEST_F(InstanceActions, ResetAndReinstallDefaultThePasswordTypeAndStoreNoPassword) {
  SetOSOptions(group_, R"([{"id": 5, "name": "Debian 12"}])");
  struct Case {
    const char* method;
    const char* route;
    const char* upstream;
    Json body;
    const char* passwordType;
  };
  // The fields may come directly in the body or wrapped in payload, and a missing body counts as
  // empty. The default type is 0, and a given one wins: password_type 1 arrives at the node as the
  // form text "1".
  for (const Case& c :
       {Case{"POST", "/reset-password", "/clouds/42/password", nullptr, "0"},
        Case{"POST", "/reset-password", "/clouds/42/password", Json{{"payload", {{"password", "p"}, {"password_type", 1}}}}, "1"},
        Case{"PUT", "/reinstall", "/clouds/42/reinstall", Json{{"os", 5}, {"password", "p"}}, "0"},
        Case{"POST", "/reinstall", "/clouds/42/reinstall", nullptr, "0"}}) {
    Reply r = Do(c.method, Path(id_, c.route), c.body);
    ASSERT_EQ(r.status, 200) << c.route << r.body.dump();
    // Looks for PUT in every case: reinstall is accepted as POST and PUT by the shop, and
    // reset-password only comes as POST here, but the node is always addressed with PUT.
    const testsupport::UpstreamCall call = dcim_.Calls("PUT", c.upstream).back();
    EXPECT_EQ(call.Value("password_type"), c.passwordType) << c.route;
    if (c.body.is_null()) {
      // With an empty body the default password_type is the only field sent. In particular no
      // empty password is made up.
      EXPECT_EQ(call.form.size(), 1u) << c.route;
    } else {
      EXPECT_EQ(call.Value("password"), "p");
    }
    EXPECT_EQ(r.data()["result"]["message"], "action submitted");
    // Searches the raw bytes of the stored request. The quotes belong to the search text, because
    // a bare p would also match inside a key such as password_type.
    const std::string stored = Rows(id_).back().RequestPayload.bytes();
    EXPECT_EQ(stored.find("\"p\""), std::string::npos) << stored;
  }
  EXPECT_EQ(dcim_.Calls("PUT", "/clouds/42/reinstall").back().raw.query, "image_client_hidden=0");
}

TEST_F(InstanceActions, DirectActionsReachTheirUpstreamPaths) {
  struct Case {
    const char* method;
    const char* route;
    const char* upstreamMethod;
    const char* upstreamPath;
    const char* query;
    const char* actionType;
  };
  // Paths that do not lie under /clouds/42 name the resource in hostid instead. Both forms take 42
  // from the instance row, so the node can tie the object to the right server. The ids 8, 3, 9 and
  // 4 are the ones set up for id_, otherwise the lookup would answer 404.
  for (const Case& c : {Case{"DELETE", "/nat-acl/8", "DELETE", "/nat_acl/8", "hostid=42", "nat_acl_delete"},
                        Case{"POST", "/disks/3/snapshots", "POST", "/disks/3/snapshots", "hostid=42", "snapshot_create"},
                        Case{"DELETE", "/snapshots/9", "DELETE", "/snapshots/9", "hostid=42", "snapshot_delete"},
                        Case{"POST", "/snapshots/9/restore", "POST", "/snapshots/9/restore", "hostid=42", "snapshot_restore"},
                        Case{"DELETE", "/cron-snapshots/4", "DELETE", "/clouds/42/cron_snap/4", "", "cron_snapshot_delete"},
                        Case{"POST", "/nat-acl", "POST", "/clouds/42/nat_acl", "", "nat_acl_create"},
                        Case{"POST", "/cron-snapshots", "POST", "/clouds/42/cron_snap", "", "cron_snapshot_create"}}) {
    Reply r = Do(c.method, Path(id_, c.route), Json{{"name", "n"}});
    ASSERT_EQ(r.status, 200) << c.route << r.body.dump();
    auto calls = dcim_.Calls(c.upstreamMethod, c.upstreamPath);
    // Exactly one request per action. Calls are collected over the whole test, so two cases must
    // not share an upstream method and path.
    ASSERT_EQ(calls.size(), 1u) << c.route;
    EXPECT_EQ(calls[0].raw.query, c.query) << c.route;
    EXPECT_EQ(Rows(id_).back().ActionType, c.actionType);
    EXPECT_EQ(Rows(id_).back().Source, "user");
  }
  EXPECT_EQ(dcim_.Calls("POST", "/disks/3/snapshots")[0].Value("name"), "n");
  // Without the upstream resource nothing is sent.
  const std::int64_t bare = NewInstance({{"cloud_server_id", node_}});
  // These routes normally list the node's objects first. With no upstream id there is nothing to
  // list, and the refusal comes before that step.
  for (const char* route : {"/snapshots/9", "/nat-acl/8"}) {
    Reply r = Do("DELETE", Path(bare, route));
    EXPECT_EQ(r.status, 400) << route;
    EXPECT_EQ(r.detail(), "instance has no upstream resource");
  }
  EXPECT_EQ(Do("POST", Path(bare, "/nat-acl")).detail(), "instance has no upstream resource");
  // Refusals for want of a resource leave no trace in the audit trail either.
  EXPECT_TRUE(Rows(bare).empty());
}

// Customer B names customer A's objects on B's own instance at the same node (one shared account
// there): every route answers 404 and the node sees nothing but listings.
TEST_F(InstanceActions, ObjectsOfAnotherInstanceAreRefusedBeforeAnythingIsSent) {
  // The balance is set high so that the resize cannot fail for lack of money, which would hide
  // whether the disk was checked. It also serves as a marker: it has to be unchanged at the end.
  const std::int64_t b = testsupport::SeedUser(pool());
  db::Handle(pool()).Exec("UPDATE users SET balance = 100000 WHERE id = ?", {b});
  // Time left on it, so the paid resize gets as far as looking the disk up.
  const std::int64_t mine = NewInstance({{"user_id", b}, {"cloud_server_id", node_}, {"upstream_id", std::int64_t{43}},
                                         {"expires_at", db::Now() + std::chrono::hours(24 * 30)}});
  // None of these ids occurs on resource 42, so each id belongs to exactly one customer and a
  // request that gets through can be attributed.
  Holds(43, {18, 19, 14, 13});
  struct Case {
    const char* method;
    const char* route;  // with A's ids: NAT rule 8, snapshot 9, cron 4, disk 3
    Json body;
    const char* detail;
  };
  // The id may come from the path or, for cron snapshots, from disk_id in the body. A disk_id that
  // is not a number is treated as a disk that was not found. Kinds are kept apart: 19 is listed
  // for B, but as a snapshot, so it fails as a disk.
  for (const Case& c : {Case{"DELETE", "/nat-acl/8", nullptr, "NAT 规则不存在"},
                        Case{"DELETE", "/snapshots/9", nullptr, "快照不存在"},
                        Case{"POST", "/snapshots/9/restore", nullptr, "快照不存在"},
                        Case{"DELETE", "/cron-snapshots/4", nullptr, "定时快照不存在"},
                        Case{"POST", "/disks/3/snapshots", Json{{"name", "x"}}, "磁盘不存在"},
                        Case{"POST", "/disks/3/mount", Json{{"mode", 1}}, "磁盘不存在"},
                        Case{"DELETE", "/disks/3/detach", nullptr, "磁盘不存在"},
                        Case{"DELETE", "/disks/3", nullptr, "磁盘不存在"},
                        Case{"PUT", "/disks/3/resize", Json{{"size", 500}}, "磁盘不存在"},
                        Case{"POST", "/cron-snapshots", Json{{"name", "x"}, {"disk_id", 3}}, "磁盘不存在"},
                        Case{"POST", "/cron-snapshots", Json{{"name", "x"}, {"disk_id", "a"}}, "磁盘不存在"},
                        // B's own snapshot is not a disk.
                        Case{"POST", "/disks/19/snapshots", Json{{"name", "x"}}, "磁盘不存在"}}) {
    Reply r = Do(c.method, Path(mine, c.route), c.body, std::to_string(b));
    EXPECT_EQ(r.status, 404) << c.method << " " << c.route << r.body.dump();
    EXPECT_EQ(r.detail(), c.detail) << c.method << " " << c.route;
  }
  // GET requests are allowed, since the lookup itself needs them. Any other method would mean that
  // a foreign object had been acted on.
  for (const testsupport::UpstreamCall& call : dcim_.Calls()) EXPECT_EQ(call.method, "GET") << call.path;
  EXPECT_TRUE(Rows(mine).empty());
  // The resize is a paid action, so the ownership check has to precede both the order and the
  // charge. Otherwise the customer would pay for a disk that is not theirs.
  EXPECT_EQ(db::Handle(pool()).QueryRow("SELECT COUNT(*) FROM orders WHERE user_id = ?", {b})->Get<std::int64_t>(0), 0);
  EXPECT_EQ(db::Handle(pool()).QueryRow("SELECT balance FROM users WHERE id = ?", {b})->Get<std::int64_t>(0), 100000);

  // B's own objects go through, on B's resource.
  for (const char* route : {"/nat-acl/18", "/snapshots/19", "/cron-snapshots/14", "/disks/13/detach"}) {
    EXPECT_EQ(Do("DELETE", Path(mine, route), nullptr, std::to_string(b)).status, 200) << route;
  }
  // The hostid is the upstream id of B's instance.
  EXPECT_EQ(dcim_.Calls("DELETE", "/nat_acl/18").at(0).raw.query, "hostid=43");
  const auto listings = dcim_.Calls("GET", "/clouds/43/nat_acl");
  ASSERT_FALSE(listings.empty());
  // The lookup asks for pages of 100 entries instead of relying on the node's default page size.
  EXPECT_EQ(listings.back().raw.query, "per_page=100");
  // Four successful deletions give four rows. The refused requests before them added none.
  EXPECT_EQ(Rows(mine).size(), 4u);

  // A listing that fails is the answer (the customer's fixed text for an upstream failure);
  // nothing is sent.
  dcim_.Script("GET", "/clouds/43/snapshots", testsupport::TextReply(500, "down"));
  EXPECT_EQ(Do("DELETE", Path(mine, "/snapshots/19"), nullptr, std::to_string(b)).detail(),
            "上游服务暂时不可用，请稍后重试");
  // The one call is the earlier, successful deletion. When ownership cannot be established because
  // the listing fails, the action is held back and not sent on trust.
  EXPECT_EQ(dcim_.Calls("DELETE", "/snapshots/19").size(), 1u);
}

TEST(InstanceObjectListings, IDsComeFromTheListsOfTheAnswer) {
  struct Case {
    instanceObjectKind kind;
    const char* answer;
    std::vector<std::int64_t> ids;
  };
  // Ids are taken from arrays of the kind asked for, as numbers or as numeric text. Entries
  // without an id and bare numbers are skipped. An id outside an array does not count, so the
  // detail {"id": 42, "disk": [{"id": 3}, {"id": 4}]} gives disks 3 and 4 but never 42. Likewise a
  // disk nested in a snapshot is not taken for a snapshot.
  for (const Case& c : {
           Case{instanceObjectKind::natRule, R"({"list": [{"id": 8}, {"id": "12"}, {"name": "x"}, 5]})", {8, 12}},
           Case{instanceObjectKind::natRule, R"({"data": [{"id": 8}], "meta": {"total": 1}})", {8}},
           Case{instanceObjectKind::natRule, R"({"id": 8, "data": {"id": 9}})", {}},
           Case{instanceObjectKind::snapshot, R"({"data": {"snap": [{"id": 5}], "backup": [{"id": 6}]}})", {5, 6}},
           Case{instanceObjectKind::snapshot, R"({"list": [{"id": 5, "disk": [{"id": 3}]}]})", {5}},
           Case{instanceObjectKind::cronSnapshot, R"({"cron_snap": [{"id": 4}]})", {4}},
           Case{instanceObjectKind::disk, R"({"id": 42, "disk": [{"id": 3}, {"id": 4}]})", {3, 4}},
           Case{instanceObjectKind::disk, R"({"id": 42, "host_data": {"disks": [{"diskid": 7}]}})", {7}},
           Case{instanceObjectKind::disk, R"({"id": 42, "status": "on"})", {}},
       }) {
    EXPECT_EQ(listedObjectIDs(Json::parse(c.answer), c.kind), c.ids) << c.answer;
  }
}

TEST_F(InstanceActions, BodiesKeepOnlyTheirDocumentedFields) {
  SetOSOptions(group_, R"([{"id": 5, "name": "Debian 12"}])");
  // What a customer might add to reach other resources or sizes through the shared account.
  const Json smuggled{{"hostid", 43}, {"id", 7}, {"ssh_key", 9}, {"cpu", 64}, {"client", 1}, {"nested", {{"a", 1}}}};
  struct Case {
    const char* method;
    const char* route;
    Json body;
    const char* upstreamMethod;
    const char* upstreamPath;
    std::vector<std::string> form;
  };
  // The form column is the complete set of fields expected at the node, in sorted order. The
  // reinstall case shows two changes on the way: "5|Debian 12" is cut to the part before the bar,
  // and password_type=0 is added because it was missing.
  for (const Case& c : {
           Case{"POST", "/reset-password", {{"password", "p"}, {"password_type", 1}}, "PUT", "/clouds/42/password",
                {"password=p", "password_type=1"}},
           Case{"PUT", "/reinstall", {{"os", "5|Debian 12"}, {"password", "p"}, {"port", 2222}}, "PUT",
                "/clouds/42/reinstall", {"os=5", "password=p", "password_type=0", "port=2222"}},
           Case{"POST", "/nat-acl", {{"name", "ssh"}, {"int_port", 22}, {"protocol", 1}}, "POST", "/clouds/42/nat_acl",
                {"int_port=22", "name=ssh", "protocol=1"}},
           Case{"POST", "/cron-snapshots", {{"name", "daily"}, {"hour", 3}, {"disk_id", 3}}, "POST",
                "/clouds/42/cron_snap", {"disk_id=3", "hour=3", "name=daily"}},
           Case{"POST", "/disks/3/snapshots", {{"name", "n"}, {"remarks", "r"}}, "POST", "/disks/3/snapshots",
                {"name=n", "remarks=r"}},
       }) {
    Json body = c.body;
    // update would overwrite fields of the same name. None of the added keys is a documented field
    // of these routes, so the valid values stay as written in the case.
    body.update(smuggled);
    Reply r = Do(c.method, Path(id_, c.route), Json{{"payload", body}});
    ASSERT_EQ(r.status, 200) << c.route << r.body.dump();
    const auto calls = dcim_.Calls(c.upstreamMethod, c.upstreamPath);
    ASSERT_EQ(calls.size(), 1u) << c.route;
    // Compares the whole form and not single fields, so one extra key passed through is enough to
    // fail.
    EXPECT_EQ(Form(calls[0]), c.form) << c.route;
  }
}

TEST_F(InstanceActions, NatRulesForwardOnlyRealPorts) {
  // Covers each way to miss the range 1 to 65535: zero, too large, text, a fraction and a negative
  // number. One bad port suffices, whether internal or external.
  for (const Json& bad : {Json{{"int_port", 0}}, Json{{"ext_port", 70000}}, Json{{"int_port", "ssh"}},
                          Json{{"int_port", 22.5}}, Json{{"ext_port", -22}}}) {
    Json body = {{"name", "ssh"}, {"protocol", 1}};
    body.update(bad);
    Reply r = Do("POST", Path(id_, "/nat-acl"), Json{{"payload", body}});
    EXPECT_EQ(r.status, 400) << bad.dump();
    EXPECT_EQ(r.detail(), "端口范围无效，请输入 1-65535 之间的端口") << bad.dump();
  }
  // The set-up lists rules with GET on the same path, so only POST is checked. The ports are
  // validated before the node or the audit trail is touched.
  EXPECT_TRUE(dcim_.Calls("POST", "/clouds/42/nat_acl").empty());
  EXPECT_TRUE(Rows(id_).empty());
  // The upper limit 65535 is itself allowed, and a port given as digits in a string counts as a
  // number. Name and protocol may be missing.
  Reply ok = Do("POST", Path(id_, "/nat-acl"), Json{{"payload", {{"int_port", "22"}, {"ext_port", 65535}}}});
  EXPECT_EQ(ok.status, 200) << ok.body.dump();
}

TEST_F(InstanceActions, ReinstallTakesOnlyAnImageTheProductOffers) {
  // The second entry has no id of its own and only groups its children. Image 6 is offered through
  // the nested list.
  SetOSOptions(group_, R"([{"id": 5, "name": "Debian 12"}, {"name": "CentOS", "children": [{"id": 6}]}])");
  // The image already on the instance may be installed again even if the group no longer lists it,
  // which is how 11 is accepted below.
  db::Handle(pool()).Exec("UPDATE instances SET os_image = '11|Ubuntu 22.04' WHERE id = ?", {id_});
  // The id decides and not the label: "7|Debian 12" is refused although an image of that name is
  // offered, because that one has the id 5.
  for (const Json& os : {Json(7), Json("7|Debian 12"), Json(" 9 "), Json(true)}) {
    Reply r = Do("PUT", Path(id_, "/reinstall"), Json{{"os", os}, {"password", "p"}});
    EXPECT_EQ(r.status, 400) << os.dump();
    EXPECT_EQ(r.detail(), "reinstall image is not offered for this product") << os.dump();
  }
  // The set-up sent nothing by PUT, so an empty list shows that no refused image reached the node.
  EXPECT_TRUE(dcim_.Calls("PUT").empty());
  EXPECT_TRUE(Rows(id_).empty());

  struct Case {
    Json os;
    const char* sent;  // nullptr: no os sent
  };
  // Values are trimmed and cut at the bar, so " 11|Ubuntu " matches the stored "11|Ubuntu 22.04"
  // by id alone. Null and blank text mean that no image was chosen; the reinstall then goes out
  // without os instead of with an empty one.
  for (const Case& c : {Case{5, "5"}, Case{"6", "6"}, Case{" 11|Ubuntu ", "11"}, Case{nullptr, nullptr},
                        Case{"  ", nullptr}}) {
    Reply r = Do("POST", Path(id_, "/reinstall"), Json{{"os", c.os}});
    ASSERT_EQ(r.status, 200) << c.os.dump() << r.body.dump();
    const testsupport::UpstreamCall call = dcim_.Calls("PUT", "/clouds/42/reinstall").back();
    if (c.sent) {
      EXPECT_EQ(call.Value("os"), c.sent);
    } else {
      EXPECT_FALSE(call.Has("os")) << c.os.dump();
    }
  }
  // An image product offers its own image.
  db::Handle(pool()).Exec("UPDATE products SET api_type = 'dcim_cloud_image', api_identifier = '21' WHERE id = ?",
                          {product_});
  // Image 21 is neither in the group's options nor on the instance. It is accepted only because of
  // the product's own identifier set just above.
  EXPECT_EQ(Do("PUT", Path(id_, "/reinstall"), Json{{"os", 21}}).status, 200);
}

TEST(OfferedImages, EveryPlaceAProductNamesAnImage) {
  struct Case {
    const char* osImage;
    const char* apiType;
    const char* identifier;
    const char* provisionConfig;
    const char* osOptions;
    std::vector<std::string> images;
  };
  // The result starts with the instance's own image and goes on with the product's. An identifier
  // counts only for dcim_cloud_image, so the "3" of another type is ignored. In the provision
  // config the part of def before the bar must be os. Group options may be numbers, labelled text,
  // objects or nested children, and for a plain object the keys are the ids; a lone string offers
  // nothing.
  for (const Case& c : {
           Case{nullptr, "dcim_cloud_rid", "3", "", "", {}},
           Case{"12|CentOS", "dcim_cloud_image", "21|Debian", "", "", {"12", "21"}},
           Case{nullptr, "", nullptr, R"([{"def": "os|系统", "value": "31"}, {"def": "cpu", "value": 2}])", "", {"31"}},
           Case{nullptr, "", nullptr, "", R"([5, "6|x", {"value": 7}, {"children": [{"image_id": 8}]}])",
                {"5", "6", "7", "8"}},
           Case{nullptr, "", nullptr, "", R"({"9": "Debian"})", {"9"}},
           Case{nullptr, "", nullptr, "", R"("5")", {}},
       }) {
    Instance inst;
    if (c.osImage) inst.OSImage = c.osImage;
    Product product;
    product.APIType = c.apiType;
    if (c.identifier) product.APIIdentifier = c.identifier;
    product.ProvisionConfig = db::JSONRaw(c.provisionConfig);
    ProductGroup group;
    group.OSOptions = db::JSONRaw(c.osOptions);
    EXPECT_EQ(offeredImages(inst, product, group), c.images) << c.osOptions << c.provisionConfig;
  }
}

TEST_F(InstanceActions, ReadingsPassTheirQueryKeysAndAnswerTheUpstreamData) {
  // Replaces the listing from the set-up with values that are no rule objects. A reading passes
  // data on as it is and does not look for ids in it.
  dcim_.Script("GET", "/clouds/42/nat_acl", JsonReply(200, {{"data", {{"list", {1, 2}}}}}));
  // Shows four rules in one query: known keys pass, " 20 " is trimmed to 20, the unknown foo is
  // dropped, and so is sort, because its value is empty.
  Reply nat = Do("GET", Path(id_, "/nat-acl?page=2&per_page=%2020%20&foo=1&sort="));
  ASSERT_EQ(nat.status, 200) << nat.body.dump();
  EXPECT_EQ(nat.data(), (Json{{"list", {1, 2}}}));
  EXPECT_EQ(dcim_.Calls("GET", "/clouds/42/nat_acl").back().raw.query, "page=2&per_page=20");

  struct Case {
    std::string route;
    const char* upstream;
    const char* query;
  };
  // The type of a chart comes from the query if it has a value there, then from the path, and is
  // cpu if neither names one: /monitor/cpu?type=disk asks for disk, /monitor/net?type= for net.
  // The keys allowed differ by route, so tasks loses search and cron-snapshots loses page. The
  // query sent is ordered by key, with a blank written as a plus sign.
  for (const Case& c : {Case{"/monitor/disk", "/clouds/42/charts", "type=disk"},
                        Case{"/monitor", "/clouds/42/charts", "type=cpu"},
                        Case{"/monitor/cpu?type=disk&start=1", "/clouds/42/charts", "start=1&type=disk"},
                        Case{"/monitor/net?type=", "/clouds/42/charts", "type=net"},
                        Case{"/snapshots?type=system&search=a%20b", "/clouds/42/snapshots", "search=a+b&type=system"},
                        Case{"/tasks?search=x&page=1", "/clouds/42/tasks", "page=1"},
                        Case{"/cron-snapshots?page=1", "/clouds/42/cron_snap", ""},
                        Case{"/finance-firewall", "/clouds/42/firewall", ""}}) {
    Reply r = Do("GET", Path(id_, c.route));
    ASSERT_EQ(r.status, 200) << c.route << r.body.dump();
    EXPECT_EQ(dcim_.Calls("GET", c.upstream).back().raw.query, c.query) << c.route;
  }

  // A data-less answer is passed whole; a refusal is the readings' 502.
  dcim_.Script("GET", "/clouds/42/firewall", JsonReply(200, {{"code", 0}, {"rules", Json::array()}}));
  EXPECT_EQ(Do("GET", Path(id_, "/finance-firewall")).data(), (Json{{"code", 0}, {"rules", Json::array()}}));
  dcim_.Script("GET", "/clouds/42/tasks", testsupport::TextReply(503, "busy-token-5"));
  EXPECT_EQ(Do("GET", Path(id_, "/tasks")).detail(), "上游服务暂时不可用，请稍后重试");
  // The node's own words go to the log, where the cause can be found, while the customer gets only
  // the fixed sentence.
  EXPECT_NE(log_.str().find("upstream returned HTTP 503: busy-token-5"), std::string::npos);

  const std::int64_t bare = NewInstance({{"cloud_server_id", node_}});
  for (const char* route : {"/nat-acl", "/snapshots", "/cron-snapshots", "/tasks", "/monitor", "/finance-firewall"}) {
    EXPECT_EQ(Do("GET", Path(bare, route)).detail(), "instance has no upstream resource") << route;
  }
}

TEST_F(InstanceActions, PayloadBodiesThatAreNotObjectsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* method;
    const char* route;
  };
  // Includes the disk snapshot, which would need a lookup at the node first. It shows that the
  // body is checked even before that reading request.
  const std::vector<Case> routes = {{"POST", "/reset-password"}, {"PUT", "/reinstall"}, {"POST", "/nat-acl"},
                                    {"POST", "/cron-snapshots"}, {"POST", "/disks/3/snapshots"}};
  for (const Case& c : routes) {
    // These are raw request texts. Five are valid JSON of the wrong kind and the last one breaks
    // off, and all must give the same answer, so nothing of the body is half used.
    for (const char* body : {"[]", "[{\"name\":\"n\"}]", "\"n\"", "5", "true", "{\"name\":"}) {
      // Taken anew for each request. Comparing the total catches any contact with the node,
      // listings included.
      const std::size_t before = dcim_.Calls().size();
      Reply r = Do(c.method, Path(id_, c.route), Json(body));
      EXPECT_EQ(r.status, 400) << c.route << " " << body << r.body.dump();
      EXPECT_EQ(r.detail(), "请求参数不正确") << c.route << " " << body;
      EXPECT_EQ(dcim_.Calls().size(), before) << c.route << " " << body;
    }
  }
  EXPECT_TRUE(Rows(id_).empty());
  // No body still means an empty payload, and an object body goes on as before.
  EXPECT_EQ(Do("POST", Path(id_, "/nat-acl")).status, 200);
  // The text is an empty object, so it is treated like a missing body. Together with the request
  // above that makes the two calls counted next.
  EXPECT_EQ(Do("POST", Path(id_, "/nat-acl"), Json("{}")).status, 200);
  EXPECT_EQ(dcim_.Calls("POST", "/clouds/42/nat_acl").size(), 2u);
}

TEST_F(InstanceActions, ReadingsAnswer502WhenTheUpstreamAnswersNothing) {
  struct Case {
    const char* route;
    const char* upstream;
  };
  // Three routes share the charts path, so the loop scripts it again for each. That replaces the
  // answer left behind by the previous case.
  for (const Case& c : {Case{"/nat-acl", "/clouds/42/nat_acl"}, Case{"/snapshots", "/clouds/42/snapshots"},
                        Case{"/tasks", "/clouds/42/tasks"}, Case{"/monitor", "/clouds/42/charts"},
                        Case{"/monitor/disk", "/clouds/42/charts"}, Case{"/cron-snapshots", "/clouds/42/cron_snap"},
                        Case{"/finance-firewall", "/clouds/42/firewall"}}) {
    dcim_.Script("GET", c.upstream, testsupport::DroppedReply());
    // Unlike a changing action, a reading has no outcome that could be in doubt, so a lost reply
    // is simply an upstream failure and needs no read-back.
    Reply r = Do("GET", Path(id_, c.route));
    EXPECT_EQ(r.status, 502) << c.route << r.body.dump();
    EXPECT_EQ(r.detail(), "上游服务暂时不可用，请稍后重试") << c.route;
    // A body that is not JSON is passed whole, as an empty object.
    dcim_.Script("GET", c.upstream, testsupport::TextReply(200, "<html>not json</html>"));
    EXPECT_EQ(Do("GET", Path(id_, c.route)).status, 200) << c.route;
  }
}

// A plugin product whose plugin declares only "reinstall".
class PluginInstanceActions : public InstanceActions {
 protected:
  // Gives the service a plugin registry built on root_, where plugin_ is registered. Members exist
  // before SetUp runs, so the root is ready when this hook is called.
  std::shared_ptr<plugins::Service> pluginService() override { return root_.NewService(); }
  void SetUp() override {
    InstanceActions::SetUp();
    plugin_.Reply("provision.manage", "*", {{"ok", true}, {"result", {{"message", "done"}}}});
    const std::int64_t product =
        testsupport::SeedProduct(pool(), {{"api_type", "plugin"}, {"api_identifier", "demo_cloud"}}).product_id;
    // The instance moves to the plugin product but keeps its node and upstream id 42. That
    // leftover binding is the point of these tests: code that followed it would act on a server
    // that is not this customer's.
    db::Handle(pool()).Exec("UPDATE instances SET product_id = ? WHERE id = ?", {product, id_});
  }
  testsupport::TestPluginRoot root_;
  // Has to stay below root_, which its constructor uses: members are initialised in order of
  // declaration and destroyed in reverse.
  testsupport::TestProvisionPlugin plugin_{root_, "demo_cloud", OJson::parse(R"([{"key":"reinstall"}])")};
};

TEST_F(PluginInstanceActions, DeclaredActionsGoToThePluginOthersAreRefusedNoneReachesTheNode) {
  Reply reinstall = Do("POST", Path(id_, "/reinstall"), Json{{"image", 3}});
  ASSERT_EQ(reinstall.status, 200) << reinstall.body.dump();
  EXPECT_EQ(plugin_.Calls().back()["params"]["action"], "reinstall");
  // The row marks the way the action took. PLUGIN stands where a request to a node would have its
  // HTTP method.
  EXPECT_EQ(Rows(id_).back().RequestMethod.value_or(""), "PLUGIN");
  EXPECT_TRUE(dcim_.Calls("PUT").empty());

  Reply reset = Do("POST", Path(id_, "/reset-password"));
  EXPECT_EQ(reset.status, 400);
  EXPECT_EQ(reset.detail(), "provision plugin does not support action: reset_password");
  // The undeclared action is refused before it is recorded, so only the reinstall has a row.
  EXPECT_EQ(Rows(id_).size(), 1u);

  // The server's remote id is the plugin's: the node stored with it names another server, so the
  // object and power actions the plugin does not declare are refused, never sent there.
  for (const auto& [method, route, action] :
       {std::tuple{"DELETE", "/snapshots/9", "snapshot_delete"}, std::tuple{"POST", "/reboot", "reboot"}}) {
    Reply r = Do(method, Path(id_, route));
    EXPECT_EQ(r.status, 400) << route << r.body.dump();
    EXPECT_EQ(r.detail(), std::string("provision plugin does not support action: ") + action);
  }
  EXPECT_TRUE(dcim_.Calls().empty()) << dcim_.Calls().size();
  // The refusals are decided from the plugin's declared actions. The plugin itself is not asked,
  // so its only call is the reinstall.
  EXPECT_EQ(plugin_.Calls().size(), 1u);
}

TEST_F(PluginInstanceActions, TheOwnersPluginActionsNeedAnActiveInstance) {
  // Changes the row directly, so the hold comes about without any call that would blur the counts
  // below.
  db::Handle(pool()).Exec("UPDATE instances SET status = 'suspended', suspend_type = 'user' WHERE id = ?", {id_});
  Reply held = Do("POST", Path(id_, "/plugin-actions/reinstall"), Json{{"payload", {{"image", 3}}}});
  EXPECT_EQ(held.status, 409) << held.body.dump();
  EXPECT_EQ(held.detail(), "实例已暂停，无法执行该操作");
  EXPECT_TRUE(plugin_.Calls().empty());
  EXPECT_TRUE(Rows(id_).empty());

  db::Handle(pool()).Exec("UPDATE instances SET status = 'active', suspend_type = NULL WHERE id = ?", {id_});
  Reply running = Do("POST", Path(id_, "/plugin-actions/reinstall"), Json{{"payload", {{"image", 3}}}});
  // Claims only that the hold no longer stands in the way. Whether the plugin action succeeds is
  // not part of this test.
  EXPECT_NE(running.status, 409) << running.body.dump();
}


// ---- points claim, owner suspension, monitoring history ----

class InstanceRewards : public InstanceActions {
 protected:
  // Of the four rewards only the first two may be claimed here, 120 + 80 = 200 points. The third
  // is still pending, and the last belongs to another instance of the same user and order; its 999
  // would show at once in a wrong total. The order row has to come first, since Reward stores its
  // id.
  void SetUp() override {
    InstanceActions::SetUp();
    order_ = InsertRow(pool(), "orders", {{"user_id", user_}, {"out_order_no", "ORD7"}, {"status", "paid"},
                                          {"total_amount", 3000}, {"discount_amount", 0}, {"items_snapshot", "[]"}});
    first_ = Reward(id_, "server_purchase", "claimable", 120, "ORD7");
    // A reference of blanks only. The claim must treat it as missing and form one from the
    // reward's id.
    second_ = Reward(id_, "renewal", "claimable", 80, "  ");
    Reward(id_, "upgrade", "pending", 50, "ORD7");
    Reward(NewInstance(), "server_purchase", "claimable", 999, "other");
  }
  std::int64_t Reward(std::int64_t instance, const char* source, const char* status, std::int64_t points,
                      const char* ref) {
    return InsertRow(pool(), "point_rewards", {{"user_id", user_}, {"order_id", order_}, {"instance_id", instance},
                                               {"source_type", source}, {"status", status},
                                               {"points", points}, {"ref_no", ref}});
  }
  // Returns the first column of the first row, which need not be a count; tests also read balances
  // and ids with it. The row is dereferenced unchecked, so the query has to find one.
  static std::int64_t Count(const std::string& sql, const db::Params& params) {
    return db::Handle(pool()).QueryRow(sql, params)->Get<std::int64_t>(0);
  }
  std::int64_t order_ = 0, first_ = 0, second_ = 0;
};

TEST_F(InstanceRewards, ClaimBooksEveryClaimableRewardOnce) {
  Reply r = Do("POST", Path(id_, "/points/claim"));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // The sum of the two claimable rewards. The 50 pending points on the same instance are neither
  // paid out nor included in pending_count.
  EXPECT_EQ(r.data()["claimed_points"], 200);
  EXPECT_EQ(r.data()["claimed_count"], 2);
  EXPECT_EQ(r.data()["pending_count"], 0);
  EXPECT_EQ(r.data()["available_points"], 200);
  EXPECT_TRUE(r.data()["claimed_at"].is_string());

  auto logs = db::Find<PointLog>(db::Handle(pool()), "WHERE user_id = ? ORDER BY id", {user_});
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].ChangeType, "order_reward");
  EXPECT_EQ(logs[0].RefNo.value_or(""), "ORD7");
  // Two log entries, one per reward in order of id. The first keeps the order number, the second
  // gets "reward:" plus its own id, so every entry can be traced back.
  EXPECT_EQ(logs[1].RefNo.value_or(""), "reward:" + std::to_string(second_));
  EXPECT_EQ(logs[1].Remark.value_or(""), "claim self purchase reward");
  // The link goes both ways: the reward stores the id of the log entry that paid it, which shows
  // it as used.
  EXPECT_EQ(Count("SELECT point_log_id FROM point_rewards WHERE id = ?", {first_}), logs[0].ID);
  EXPECT_EQ(Count("SELECT points_claimed_amount FROM orders WHERE id = ?", {order_}), 200);
  EXPECT_EQ(Count("SELECT points_claimed FROM orders WHERE id = ?", {order_}), 1);

  Reply again = Do("POST", Path(id_, "/points/claim"));
  // With nothing left to claim the call still succeeds, but the answer is shorter: it has no
  // available_points and no claimed_at.
  EXPECT_EQ(again.data(), (Json{{"claimed_points", 0}, {"claimed_count", 0}, {"pending_count", 0}}));
}

TEST_F(InstanceRewards, ConcurrentClaimsCreditTheRewardsOnce) {
  // Starts at -1, so a claim that threw before storing its result is not mistaken for one that
  // found nothing and returned 0.
  std::vector<std::int64_t> claimed(16, -1);
  auto outcomes = testsupport::RunConcurrently(16, [&](int i) {
    // Each task writes only its own element of a vector that does not grow, so no lock is needed.
    // The service is called directly so that the claims can overlap.
    claimed[static_cast<std::size_t>(i)] = ClaimInstancePoints(*service_, user_, id_)["claimed_points"].get<std::int64_t>();
  });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
  // One caller takes both rewards together and the others get 0 without an error. Any other split
  // would mean that the rewards were locked one by one or paid twice.
  EXPECT_EQ(std::count(claimed.begin(), claimed.end(), 200), 1);
  EXPECT_EQ(std::count(claimed.begin(), claimed.end(), 0), 15);
  // Checks every place where the points are booked: log, membership, order and reward. A claim
  // that is atomic in only one of them would leave the others with a multiple of 200.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM point_logs WHERE user_id = ?", {user_}), 2);
  EXPECT_EQ(Count("SELECT available_points FROM user_memberships WHERE user_id = ?", {user_}), 200);
  EXPECT_EQ(Count("SELECT points_claimed_amount FROM orders WHERE id = ?", {order_}), 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM point_rewards WHERE instance_id = ? AND status = 'claimed'", {id_}), 2);
}

TEST_F(InstanceActions, OwnerSuspensionFollowsTheUpstreamAndRefusesOtherKinds) {
  Reply suspended = Do("POST", Path(id_, "/suspend"), Json{{"reason", "holiday"}});
  ASSERT_EQ(suspended.status, 200) << suspended.body.dump();
  ASSERT_EQ(dcim_.Calls("POST", "/clouds/42/suspend").size(), 1u);
  EXPECT_EQ(dcim_.Calls("POST", "/clouds/42/suspend")[0].Value("reason"), "holiday");
  EXPECT_EQ(Load(id_).Status, "suspended");
  EXPECT_EQ(Load(id_).SuspendType.value_or(""), "user");
  EXPECT_EQ(Rows(id_).back().Remark.value_or(""), "user suspend instance");

  // The status is checked first, so a second suspend is turned away by the shop and the node still
  // has only one call.
  Reply twice = Do("POST", Path(id_, "/suspend"));
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.detail(), "instance status does not support suspend");
  EXPECT_EQ(dcim_.Calls("POST", "/clouds/42/suspend").size(), 1u);

  ASSERT_EQ(Do("POST", Path(id_, "/unsuspend")).status, 200);
  EXPECT_EQ(Load(id_).Status, "active");
  // Unsuspending clears the kind as well. If it stayed, the active instance would still carry the
  // reason of a hold that has ended.
  EXPECT_FALSE(Load(id_).SuspendType.has_value());

  // Suspensions the owner did not set, and instances the upstream refused to change.
  for (const char* kind : {"due", "admin", "manual"}) {
    // The owner may only lift a hold of kind user. Suspensions for payment or by staff use the
    // same status, so the kind is what separates them, and upstream 43 keeps their calls apart
    // from those of id_.
    const std::int64_t other = NewInstance({{"cloud_server_id", node_}, {"upstream_id", std::int64_t{43}},
                                            {"status", "suspended"}, {"suspend_type", kind}});
    Reply r = Do("POST", Path(other, "/unsuspend"));
    EXPECT_EQ(r.status, 400) << kind;
    EXPECT_EQ(r.detail(), "instance does not need unsuspend");
  }
  EXPECT_TRUE(dcim_.Calls("POST", "/clouds/43/unsuspend").empty());
  dcim_.Script("POST", "/clouds/42/suspend", JsonReply(400, {{"msg", "suspend rejected"}}));
  EXPECT_EQ(Do("POST", Path(id_, "/suspend")).detail(), "上游拒绝了该操作：suspend rejected");
  // The local status follows only after the node has agreed, so a refusal leaves the instance
  // active.
  EXPECT_EQ(Load(id_).Status, "active");
}

// An owner's suspend, then unsuspend, whose answer says nothing (a 500, a lost reply, a cut one),
// the node acting on it before that answer or only later: never a 5xx. The owner is told the state
// the node shows, or that it is being confirmed, and after the tasks the shop shows what the node
// holds.
TEST_F(InstanceActions, AnOwnersSuspendWhoseAnswerSaysNothingIsReadBackFromTheNode) {
  const struct {
    const char* label;
    testsupport::FakeHttpResponse reply;
  } answers[] = {
      {"500", testsupport::TextReply(500, "no")},
      {"reply lost", testsupport::DroppedReply()},
      {"reply cut", testsupport::CutReply(JsonReply(200, {{"code", 0}, {"note", std::string(400, 'x')}}))},
  };
  // Raised before use, so the six rounds work on resources 71 to 76 and each has its own call
  // history.
  std::int64_t upstream = 70;
  for (const auto& a : answers) {
    for (const bool actsAtOnce : {true, false}) {
      SCOPED_TRACE(std::string(a.label) + (actsAtOnce ? ", acted at once" : ", acted later"));
      const std::int64_t u = ++upstream;
      const std::int64_t id = NewInstance({{"cloud_server_id", node_}, {"upstream_id", u}});
      const std::string base = "/clouds/" + std::to_string(u);
      // The node takes the step, sets the state at once or later, and answers `a.reply`.
      const auto acting = [&, u](const char* state) {
        // state and u are copied, because the returned lambda runs after the outer one has ended
        // and its parameter is gone. a and actsAtOnce stay references, as they live until the end
        // of the round in which the request is made.
        return [&, u, state](const testsupport::UpstreamCall&) {
          if (actsAtOnce) dcim_.SetCloudStatus(u, state);
          return a.reply;
        };
      };
      // Runs one half of the cycle on the shared instance. The second call needs the suspended
      // state the first one left, so the order is fixed. An ASSERT in here leaves only the lambda,
      // and the next step would still run.
      const auto step = [&](const char* route, const char* state, const char* status, const char* kind) {
        dcim_.Script("POST", base + route, acting(state));
        Reply r = Do("POST", Path(id, route));
        ASSERT_EQ(r.status, 200) << r.body.dump();
        EXPECT_EQ(dcim_.Calls("POST", base + route).size(), 1u);
        if (actsAtOnce) {
          EXPECT_EQ(r.data()["result"]["status"], "success");
          EXPECT_EQ(Load(id).Status, status);
        } else {
          EXPECT_EQ(r.data()["result"]["status"], "running");
          EXPECT_EQ(r.data()["result"]["message"], "指令已下发，结果确认中");
          // While the outcome is open the shop keeps the old status. It must not show a suspension
          // that the node has not confirmed.
          EXPECT_NE(Load(id).Status, status);
          dcim_.SetCloudStatus(u, state);
          SyncPendingUpstreamActions(*service_, 100);
          EXPECT_EQ(Rows(id).back().Status, "success");
          // The same pass that closes the audit row also brings the instance to the state that was
          // read.
          EXPECT_EQ(Load(id).Status, status);
        }
        EXPECT_EQ(Load(id).SuspendType.value_or(""), kind);
      };
      // The node's word and the shop's differ: suspend and on are what the node reports, suspended
      // and active what the shop stores. The empty kind means that none is set.
      step("/suspend", "suspend", "suspended", "user");
      step("/unsuspend", "on", "active", "");
    }
  }
  // A request that never reached the node (nothing listens on port 1): 502, nothing changes.
  const std::int64_t unreachable =
      NewInstance({{"cloud_server_id", Node("dcim", 1)}, {"upstream_id", std::int64_t{90}}});
  Reply r = Do("POST", Path(unreachable, "/suspend"));
  EXPECT_EQ(r.status, 502) << r.body.dump();
  // The request was certainly not delivered, so there is nothing to confirm later and the status
  // stays as it was.
  EXPECT_EQ(Load(unreachable).Status, "active");
}

// A server whose term ran out while its owner held it suspended is renewed before it runs again.
TEST_F(InstanceActions, UnsuspendOfAnExpiredInstanceWaitsForTheRenewal) {
  // The two expired cases show that the time since expiry makes no difference. The third has the
  // same suspension and differs only in its date, so the date alone decides.
  struct Case {
    const char* label;
    std::chrono::hours fromNow;
    int status;
  } cases[] = {
      {"expired an hour ago", std::chrono::hours(-1), 409},
      {"expired a month ago", std::chrono::hours(-24 * 30), 409},
      {"runs another day", std::chrono::hours(24), 200},
  };
  std::int64_t upstream = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ++upstream;
    const std::int64_t id = NewInstance({{"cloud_server_id", node_}, {"upstream_id", upstream}, {"status", "suspended"},
                                         {"suspend_type", "user"}, {"expires_at", db::Now() + c.fromNow}});
    const std::string unsuspend = "/clouds/" + std::to_string(upstream) + "/unsuspend";
    Reply r = Do("POST", Path(id, "/unsuspend"));
    ASSERT_EQ(r.status, c.status) << r.body.dump();
    // The expiry is checked before anything is sent or recorded, and the owner's hold stays with
    // its kind. After a renewal the same request can therefore go through.
    if (c.status == 409) {
      EXPECT_EQ(r.detail(), "实例已到期，请先续费");
      EXPECT_TRUE(dcim_.Calls("POST", unsuspend).empty());
      EXPECT_TRUE(Rows(id).empty());
      EXPECT_EQ(Load(id).Status, "suspended");
      EXPECT_EQ(Load(id).SuspendType.value_or(""), "user");
    } else {
      EXPECT_EQ(dcim_.Calls("POST", unsuspend).size(), 1u);
      EXPECT_EQ(Load(id).Status, "active");
    }
  }
}

// Only a running server takes its owner's changing actions: every other state answers 409 naming
// it before anything reaches the node or the audit trail, and the readings still answer.
TEST_F(InstanceActions, ChangingActionsNeedAnActiveInstance) {
  // An https address is answered directly, without a stored ticket. That lets both console routes
  // succeed here, although this service has no Redis.
  dcim_.Script("POST", "/clouds/42/vnc", JsonReply(200, {{"data", {{"vnc_url", "https://node.example/console"}}}}));
  const std::string paused = "实例已暂停，无法执行该操作";
  struct State {
    const char* status;
    const char* suspendType;  // nullptr: none
    std::string detail;       // empty: the action goes through
  } states[] = {
      {"active", nullptr, ""},
      {"suspended", "user", paused},
      {"suspended", "admin", paused},
      {"suspended", "due", paused},
      {"expired", nullptr, "实例已到期，无法执行该操作"},
      {"provisioning", nullptr, "实例开通中，无法执行该操作"},
  };
  // Restore names snapshot 9, which id_ holds, and no reinstall names an image. In the active
  // state each action therefore has no reason to fail other than the status under test.
  struct Action {
    const char* method;
    const char* path;
    Json body;
  } actions[] = {
      {"POST", "/reboot", nullptr},          {"POST", "/power-on", nullptr},
      {"POST", "/shutdown", nullptr},        {"POST", "/hard-shutdown", nullptr},
      {"POST", "/reset-password", {{"password", "p"}}},
      {"PUT", "/reinstall", {{"password", "p"}}},
      {"POST", "/reinstall", {{"password", "p"}}},
      {"POST", "/snapshots/9/restore", nullptr},
      {"POST", "/vnc", nullptr},             {"POST", "/vnc-ticket", nullptr},
  };
  for (const State& s : states) {
    // The kind is bound as NULL when there is none, since an empty string would be a different
    // value. Every state is written to the same instance, overwriting the one before.
    db::Handle(pool()).Exec("UPDATE instances SET status = ?, suspend_type = ? WHERE id = ?",
                            {s.status, s.suspendType ? db::Value(std::string(s.suspendType)) : db::Value(nullptr), id_});
    for (const Action& a : actions) {
      SCOPED_TRACE(std::string(s.status) + "/" + (s.suspendType ? s.suspendType : "-") + " " + a.method + " " + a.path);
      // Both counts are taken just before each action, as the readings at the end of each state
      // also add calls to the node.
      const std::size_t calls = dcim_.Calls().size(), rows = Rows(id_).size();
      Reply r = Do(a.method, Path(id_, a.path), a.body);
      if (s.detail.empty()) {
        EXPECT_EQ(r.status, 200) << r.body.dump();
        // Only more calls are required and not exactly one, because an action may make lookups
        // before its own request, as the restore does to find the snapshot.
        EXPECT_GT(dcim_.Calls().size(), calls);
      } else {
        EXPECT_EQ(r.status, 409) << r.body.dump();
        EXPECT_EQ(r.detail(), s.detail);
        EXPECT_EQ(dcim_.Calls().size(), calls);
        EXPECT_EQ(Rows(id_).size(), rows);
      }
    }
    // Readings answer in every state.
    for (const char* reading : {"", "/actions", "/monitor/cpu", "/snapshots"}) {
      EXPECT_EQ(Do("GET", Path(id_, reading)).status, 200) << s.status << " " << reading;
    }
  }
}

TEST_F(InstanceActions, HistoryIsTheNewestSnapshotsOfTheLastDayOldestFirst) {
  // Writes one sample the given number of minutes in the past and returns its id, which is how the
  // expected lists are made up.
  auto snapshot = [&](int minutesAgo) {
    const db::Time at = db::Now() - std::chrono::minutes(minutesAgo);
    return InsertRow(pool(), "instance_real_data_snapshots",
                     {{"instance_id", id_}, {"upstream_id", std::int64_t{42}}, {"cpu_usage", 1.5}, {"collected_at", at}});
  };
  snapshot(25 * 60);  // older than a day
  std::vector<std::int64_t> fresh;
  // Inserted from the oldest to the newest, so fresh already has the order the answer should have.
  for (int minutes : {50, 40, 30, 20, 10}) fresh.push_back(snapshot(minutes));
  struct Case {
    std::string query;
    std::vector<std::int64_t> ids;
  };
  // The limit picks from the newest end and the result is then shown oldest first: of the samples
  // 50, 40, 30, 20 and 10 minutes old, limit=3 gives 30, 20, 10. Text falls back to the default, 0
  // is raised to 1, and a very large value still returns no sample older than a day.
  for (const Case& c : {Case{"", fresh}, Case{"?limit=abc", fresh}, Case{"?limit=9999", fresh},
                        Case{"?limit=3", {fresh[2], fresh[3], fresh[4]}}, Case{"?limit=0", {fresh[4]}}}) {
    Reply r = Do("GET", Path(id_, "/real-data-history" + c.query));
    ASSERT_EQ(r.status, 200) << c.query << r.body.dump();
    std::vector<std::int64_t> got;
    for (const Json& row : r.data()) got.push_back(row["id"].get<std::int64_t>());
    EXPECT_EQ(got, c.ids) << c.query;
  }
  EXPECT_EQ(Do("GET", Path(id_, "/real-data-history")).data()[0]["cpu_usage"], 1.5);
  const std::int64_t other = testsupport::SeedUser(pool());
  EXPECT_EQ(Do("GET", Path(id_, "/real-data-history"), nullptr, std::to_string(other)).status, 404);
}


// ---- console tickets ----

class ConsoleTickets : public InstanceActions {
 protected:
  // Builds a second service with Redis beside the one from the base, on the same database and
  // logger. tree_ stays without Redis, so one test can compare both on the same instance.
  void SetUp() override {
    InstanceActions::SetUp();
    redis_ = testsupport::TestRedis::Get().client();
    withRedis_ = std::make_shared<const Service>(NewService(db::Handle(pool()), redis_, logger_));
    redisTree_ = TreeFor(withRedis_);
  }
  // Scripts what the node returns for the console and then requests it as the owner. With redis
  // set to false the request goes through the tree that cannot store tickets.
  Reply Console(const Json& upstreamData, bool redis = true) {
    dcim_.Script("POST", "/clouds/42/vnc", JsonReply(200, {{"data", upstreamData}}));
    return Serve(redis ? *redisTree_ : *tree_, "POST", Path(id_, "/vnc"), nullptr, std::to_string(user_));
  }
  redis::Client redis_;
  std::shared_ptr<const Service> withRedis_;
  std::shared_ptr<http::Router> redisTree_;
};

TEST_F(ConsoleTickets, WebSocketAddressesHideBehindAOneTimeTicket) {
  db::Handle(pool()).Exec("UPDATE instances SET hostname = 'web-1' WHERE id = ?", {id_});
  Reply r = Console({{"vnc_url", "wss://node.example:8443/ws?t=1"}, {"vnc_pass", "s3"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const Json answer = r.data();
  const std::string ticket = answer["ticket"].get<std::string>();
  // 24 random bytes give 32 characters of base64, and the URL-safe alphabet checked next lets the
  // ticket stand in an address without escaping.
  EXPECT_EQ(ticket.size(), 32u);
  EXPECT_EQ(ticket.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(answer["connection_type"], "websocket");
  EXPECT_EQ(answer["expires_in"], 60);
  EXPECT_EQ(answer["vnc_pass"], "s3");
  EXPECT_EQ(answer["hostname"], "web-1");
  EXPECT_EQ(answer["provider"], "dcim_cloud");
  EXPECT_FALSE(answer.contains("direct_url"));
  // Searches the whole answer and not one field, so the node's host name may not appear anywhere
  // in it. The browser gets only the ticket.
  EXPECT_EQ(answer.dump().find("node.example"), std::string::npos);

  const std::string key = "vexa:vnc_ticket:" + ticket;
  // The time is in milliseconds, so 60000 matches the 60 seconds announced in expires_in. A value
  // above 0 also proves that the key expires at all.
  const auto ttl = redis_.TTL(key);
  EXPECT_GT(ttl.count(), 0);
  EXPECT_LE(ttl.count(), 60000);
  const Json stored = Json::parse(*redis_.Get(key));
  EXPECT_EQ(stored["user_id"], user_);
  EXPECT_EQ(stored["instance_id"], id_);
  EXPECT_EQ(stored["upstream_id"], 42);
  // The password rests in Redis encrypted. The customer gets it in clear in the answer, but a look
  // into the store does not reveal it.
  EXPECT_NE(stored["vnc_pass"], "s3");
  EXPECT_EQ(decryptStoredSecret(stored["vnc_pass"].get<std::string>()), "s3");

  const vncTicketData record = consumeVNCTicket(*withRedis_, ticket);
  EXPECT_EQ(record.VNCURL, "wss://node.example:8443/ws?t=1");
  // The first use removes the ticket, so a second one fails even within its 60 seconds.
  EXPECT_THROW(consumeVNCTicket(*withRedis_, ticket), std::runtime_error);
}

TEST_F(ConsoleTickets, AddressFormsAndRefusals) {
  struct Case {
    Json upstream;
    int status;
    const char* connection;  // or the error detail
    const char* directURL;
  };
  // The address is taken from the first field that holds one: an empty vnc_url gives way to url,
  // whose blanks are trimmed. A blank address or an unsupported scheme such as ftp counts as a
  // failure of the upstream, so the answer is 502 with the fixed text.
  for (const Case& c : {
           Case{{{"websocket_url", "ws://a/b"}}, 200, "websocket", nullptr},
           Case{{{"vnc_url", "HTTPS://a/b"}}, 200, "websocket", nullptr},
           Case{{{"vnc_url", ""}, {"url", " https://b/c "}}, 200, "direct_url", "https://b/c"},
           Case{{{"vnc_url", "http://b"}, {"password", "pw"}, {"provider", " zjmf "}}, 200, "direct_url", "http://b"},
           Case{{{"vnc_url", "ftp://x"}}, 502, "上游服务暂时不可用，请稍后重试", nullptr},  // "上游未返回 vnc_url" logged
           Case{{{"vnc_url", "   "}}, 502, "上游服务暂时不可用，请稍后重试", nullptr},
       }) {
    Reply r = Console(c.upstream);
    ASSERT_EQ(r.status, c.status) << c.upstream.dump() << r.body.dump();
    if (c.status != 200) {
      EXPECT_EQ(r.detail(), c.connection);
      // An error answer has no data to look at, so the remaining checks would have nothing to
      // read.
      continue;
    }
    EXPECT_EQ(r.data()["connection_type"], c.connection) << c.upstream.dump();
    if (c.directURL) {
      EXPECT_EQ(r.data()["direct_url"], c.directURL);
      // A direct address needs no ticket. The fields are still there, with empty text and 0, so
      // the answer keeps one shape for both kinds.
      EXPECT_EQ(r.data()["ticket"], "");
      EXPECT_EQ(r.data()["expires_in"], 0);
    }
  }
  // The node may call the password vnc_pass or password. The answer carries it under both names,
  // and the provider's name is trimmed.
  Reply withPassword = Console({{"vnc_url", "http://b"}, {"password", "pw"}, {"provider", " zjmf "}});
  EXPECT_EQ(withPassword.data()["vnc_pass"], "pw");
  EXPECT_EQ(withPassword.data()["password"], "pw");
  EXPECT_EQ(withPassword.data()["provider"], "zjmf");
  EXPECT_EQ(Console({{"url", "http://b"}}).data()["password"], nullptr);

  // Without Redis only the direct form works; a direct answer stores nothing.
  EXPECT_EQ(Console({{"vnc_url", "https://b"}}, false).status, 200);
  // A websocket address may not be handed out openly, and without Redis there is nowhere to keep
  // its ticket. The request is therefore refused with 503 instead of falling back to the direct
  // form.
  Reply noStore = Console({{"vnc_url", "wss://b"}}, false);
  EXPECT_EQ(noStore.status, 503);
  EXPECT_EQ(noStore.detail(), "VNC WebSocket 需要 Redis 保存一次性 ticket");
  // The node still answers with the websocket address scripted just before, so the ticket route
  // fails for the same reason.
  EXPECT_EQ(Serve(*tree_, "POST", Path(id_, "/vnc-ticket"), nullptr, std::to_string(user_)).status, 503);

  const std::int64_t bare = NewInstance({{"cloud_server_id", node_}});
  EXPECT_EQ(Do("POST", Path(bare, "/vnc")).detail(), "instance has no upstream resource");
  // A token of zero bytes would be an empty ticket, the same for everyone, so it is refused. The
  // length grows by four characters for every three bytes: 24 bytes make 32.
  EXPECT_THROW(randomURLToken(0), std::invalid_argument);
  EXPECT_EQ(randomURLToken(24).size(), 32u);
}

}  // namespace
}  // namespace orv::commerce::testing
