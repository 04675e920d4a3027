// Instance paths at a ZJMF panel and a DCIM node, and the task checks of action rows, against the
// upstream fakes and a real database.
#include "domain/commerce/upstream/dispatch.h"

#include <gtest/gtest.h>

#include <functional>

#include "db/record.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/upstream/action_log.h"
#include "support/db_fixture.h"
#include "support/fakes/upstream_fakes.h"
#include "support/seed.h"

namespace orv::commerce {
namespace {

using testsupport::FakeDCIMNode;
using testsupport::FakeZJMFPanel;
using testsupport::InsertRow;
using testsupport::JsonReply;
using testsupport::TextReply;

// The message of what `call` throws; "" when it returns.
std::string Thrown(const std::function<void()>& call) {
  // The empty string doubles as the answer for a call that returns, so an expected message must be
  // non-empty for the comparison to prove that something was thrown. Exceptions not derived from
  // std::exception pass through and fail the test.
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Gives the status carried by an HTTPError, -1 for an exception of another kind and 0 when the
// call returns. An expected 400 therefore fails both on a missing throw and on a throw of the
// wrong type.
int ThrownStatus(const std::function<void()>& call) {
  try {
    call();
  } catch (const HTTPError& e) {
    return e.Status;
  } catch (...) {
    return -1;
  }
  return 0;
}

// Joins the test database with one fake of each upstream. GoogleTest builds a new fixture object
// for each test, so call logs, scripts and host states held by the fakes start over, and a test
// can count requests without clearing anything first.
class UpstreamDispatchTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Comes before any Node() call, since Node() runs the node's password through
    // EncryptStoredSecret while inserting the row.
    SetStoredSecretKey("test-secret");
    // Host 12 matches the default upstream id in At(), so an instance built without an explicit id
    // points at a host the panel knows.
    panel_.SetHost(12, {{"domainstatus", "Active"}});
  }

  Service service() const { return NewService(db::Handle(pool()), {}, nullptr); }

  // Inserts a node row and returns its id. The type decides which protocol the code speaks and the
  // port decides which fake it reaches; the two are independent here, so a test has to pair them
  // itself. The last test mixes them on purpose.
  static std::int64_t Node(const std::string& type, int port, bool disabled = false) {
    return InsertRow(pool(), "cloud_servers",
                     {{"name", "node"}, {"server_type", type}, {"account_type", ""}, {"hostname", "127.0.0.1"},
                      {"port", static_cast<std::int64_t>(port)}, {"username", "shop"},
                      {"password_encrypted", EncryptStoredSecret("pw")}, {"disabled", disabled}});
  }
  // Inserts an instance and reads it back, so tests work with the record as the database returns
  // it. The node id is not checked for existence, which lets a case such as 999 build an instance
  // bound to a node that is not there.
  static Instance At(std::optional<std::int64_t> node, std::optional<std::int64_t> upstreamID = 12) {
    testsupport::Fields f = {{"user_id", std::int64_t{1}}, {"order_id", std::int64_t{1}}, {"product_id", std::int64_t{1}},
                             {"status", "active"}, {"cycle", "monthly"}};
    // An empty optional leaves the column out of the insert instead of writing a value, which is
    // how the unbound instance of the refusal test is made.
    if (node) f.emplace_back("cloud_server_id", *node);
    if (upstreamID) f.emplace_back("upstream_id", *upstreamID);
    return *db::FindByID<Instance>(db::Handle(pool()), InsertRow(pool(), "instances", f));
  }
  // Builds an action row in memory without inserting it. The node id is copied from the instance
  // because the task check looks at the row's own node id, as the case that resets it shows. POST
  // is the neutral request method; a row for a provision plugin overrides it.
  static UpstreamActionLog Row(const Instance& inst, std::optional<std::int64_t> task, std::string type = "reboot") {
    UpstreamActionLog row;
    row.InstanceID = inst.ID;
    row.CloudServerID = inst.CloudServerID;
    row.UpstreamTaskID = task;
    row.ActionType = std::move(type);
    row.RequestMethod = "POST";
    return row;
  }

  FakeDCIMNode dcim_;
  FakeZJMFPanel panel_;
};

TEST_F(UpstreamDispatchTest, ZJMFPowerFunctionFallsBackToTheModuleEndpoint) {
  const Instance inst = At(Node("zjmf_finance", panel_.port()));
  // The query string must not end up in the action: `/clouds/12/on?x=1` has to arrive as func `on`
  // with id 12. As the panel accepts this first form, no PUT to the module route may follow.
  upstreamCallResult r = submitUpstreamPath(service(), inst, "/clouds/12/on?x=1", "POST", Json::object());
  EXPECT_TRUE(zjmfSuccess(r.Body));
  auto defaults = panel_.Calls("POST", "/provision/default");
  ASSERT_EQ(defaults.size(), 1u);
  EXPECT_EQ(defaults[0].Value("func"), "on");
  EXPECT_EQ(defaults[0].Value("id"), "12");
  EXPECT_TRUE(panel_.Calls("PUT").empty());

  // HTTP 200 with status 400 in the body counts as a refusal, so the second route is tried. The
  // action word changes on the way: `hardoff` in the path becomes `hard_off` in the module route.
  // This script stays in force for the next check too.
  panel_.Script("POST", "/provision/default", JsonReply(200, {{"status", 400}, {"msg", "busy"}}));
  r = submitUpstreamPath(service(), inst, "/clouds/12/hardoff", "POST", Json::object());
  EXPECT_EQ(panel_.Calls("PUT", "/v1/hosts/12/module/hard_off").size(), 1u);

  // Now both routes refuse. The error carries `busy`, the answer of the first route, and not the
  // `locked` set here for the second one.
  panel_.FailFunctions(12, "locked");
  EXPECT_EQ(Thrown([&] { submitUpstreamPath(service(), inst, "/clouds/12/on", "POST", Json::object()); }),
            "zjmf on failed: busy");
}

// Another path for the same action is tried only when the panel answered that the first one is
// not offered (404 or a refusal body); after a lost reply or a server error the panel may have
// acted, and nothing else is sent. Snapshot and backup ids never stand in for each other.
TEST_F(UpstreamDispatchTest, ZJMFFallbacksOnlyAfterAnUnsupportedAnswer) {
  // One instance serves all cases, so each case has to reset the scripts and measure only its own
  // requests.
  const Instance inst = At(Node("zjmf_finance", panel_.port()));
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string path;
    Json payload;
    std::vector<std::string> sent;  // "METHOD /path func" after the login
  };
  // The first three rows show the rule for one action: a lost reply and a 502 end after one
  // request, while a 404 adds the PUT. The snapshot list follows the same rule but has three more
  // routes to try. A refused restore or delete stops at once, because the only other function
  // would read 9 as the id of a backup.
  const std::vector<Case> cases = {
      {"power reply lost", [&] { panel_.DropReplyOnce("/provision/default"); }, "/clouds/12/reboot", Json::object(),
       {"POST /provision/default reboot"}},
      {"power 502", [&] { panel_.Script("POST", "/provision/default", JsonReply(502, {{"msg", "gateway"}})); },
       "/clouds/12/reboot", Json::object(), {"POST /provision/default reboot"}},
      {"power 404", [&] { panel_.Script("POST", "/provision/default", JsonReply(404, {{"msg", "no route"}})); },
       "/clouds/12/reboot", Json::object(), {"POST /provision/default reboot", "PUT /v1/hosts/12/module/reboot "}},
      {"list reply lost", [&] { panel_.DropReplyOnce("/provision/custom/12"); }, "/clouds/12/snapshots",
       Json::object(), {"POST /provision/custom/12 listSnapBackup"}},
      {"list 500", [&] { panel_.Script("POST", "/provision/custom/12", JsonReply(500, {{"msg", "oops"}})); },
       "/clouds/12/snapshots", Json::object(), {"POST /provision/custom/12 listSnapBackup"}},
      {"list refused", [&] { panel_.Script("POST", "/provision/custom/12", JsonReply(200, {{"status", 400}})); },
       "/clouds/12/snapshots", Json::object(),
       {"POST /provision/custom/12 listSnapBackup", "GET /v1/hosts/12/module/snapshot ",
        "GET /v1/hosts/12/module/custom ", "GET /v1/hosts/12/module/snapshots "}},  // the panel offers none: 404s
      {"restore snapshot refused", [&] { panel_.Script("POST", "/provision/custom/12", JsonReply(200, {{"status", 400}})); },
       "/clouds/12/snapshots/9/restore", Json::object(), {"POST /provision/custom/12 restoreSnap"}},
      {"restore backup", [&] { panel_.Script("POST", "/provision/custom/12", JsonReply(200, {{"status", 200}})); },
       "/clouds/12/snapshots/9/restore", Json{{"type", "backup"}}, {"POST /provision/custom/12 restoreBackup"}},
      {"delete snapshot refused", [&] { panel_.Script("POST", "/provision/custom/12", JsonReply(200, {{"status", 400}})); },
       "/clouds/12/snapshots/9", Json::object(), {"POST /provision/custom/12 deleteSnap"}},
  };
  for (const Case& c : cases) {
    // Scripted replies outlive a case, so both routes are cleared before the next script is set.
    // Otherwise the refusal from one row would still answer in a later row.
    panel_.Unscript("POST", "/provision/default");
    panel_.Unscript("POST", "/provision/custom/12");
    c.script();
    // The panel's log grows over the whole test; this mark separates the requests of the current
    // case from the earlier ones.
    const std::size_t before = panel_.Calls().size();
    // The method is derived from the end of the path: `/9` gives DELETE, `snapshots` gives GET and
    // the rest, such as `/snapshots/9/restore`, gives POST. A new row has to fit this rule or it
    // is sent with the wrong method.
    const std::string method = c.path.ends_with("/9") ? "DELETE" : (c.path.ends_with("snapshots") ? "GET" : "POST");
    try {
      submitUpstreamPath(service(), inst, c.path, method, c.payload);
    } catch (const std::exception&) {
      // Outcomes are not the point here; what was sent is.
    }
    std::vector<std::string> sent;
    const auto calls = panel_.Calls();
    for (std::size_t n = before; n < calls.size(); ++n) {
      // A request without a func field leaves a trailing space, which is why expected entries such
      // as `PUT /v1/hosts/12/module/reboot ` end in one.
      sent.push_back(calls[n].method + " " + calls[n].path + " " + calls[n].Value("func"));
    }
    EXPECT_EQ(sent, c.sent) << c.name;
  }
}

TEST_F(UpstreamDispatchTest, ZJMFPathTranslations) {
  // Each row sends one shop path and checks the route and form fields the panel receives for it.
  const Instance inst = At(Node("zjmf_finance", panel_.port()));
  panel_.Script("POST", "/provision/custom/12", JsonReply(200, {{"status", 200}}));
  // The charts reply is plain HTML rather than JSON, to exercise the wrapping checked after the
  // loop.
  panel_.Script("GET", "/v1/hosts/12/module/charts", TextReply(200, "<html>chart</html>"));
  struct Case {
    std::string method, path;
    Json payload;
    std::string wantMethod, wantPath;
    std::vector<std::pair<std::string, std::string>> wantForm;  // key, value ("" value: absent)
  };
  // Row order matters: the check on the backup name takes the second request to the custom route,
  // which is the disk row. In the first row the host id moves from the query into the route, so it
  // must be absent from the form, while 5 becomes the id field. A chart request without a type
  // asks for `cpu`; a type in the query is kept.
  const Case cases[] = {
      {"DELETE", "/nat_acl/5?hostid=12", Json::object(), "POST", "/provision/custom/12", {{"func", "delNatAcl"}, {"id", "5"}, {"hostid", ""}}},
      {"POST", "/disks/3/snapshots?hostid=12", Json{{"type", "backup"}}, "POST", "/provision/custom/12",
       {{"func", "createBackup"}, {"id", "3"}}},
      {"POST", "/snapshots/9/restore?hostid=12", Json::object(), "POST", "/provision/custom/12", {{"func", "restoreSnap"}, {"id", "9"}}},
      {"DELETE", "/clouds/12/snapshots/3", Json::object(), "POST", "/provision/custom/12", {{"func", "deleteSnap"}, {"id", "3"}}},
      {"GET", "/clouds/12/charts", Json::object(), "GET", "/v1/hosts/12/module/charts", {{"type", "cpu"}}},
      {"GET", "/clouds/12/charts?type=memory", Json::object(), "GET", "/v1/hosts/12/module/charts", {{"type", "memory"}}},
  };
  for (const auto& c : cases) {
    const std::size_t before = panel_.Calls().size();
    upstreamCallResult r = submitUpstreamPath(service(), inst, c.path, c.method, c.payload);
    EXPECT_EQ(r.StatusCode, 200) << c.path;
    auto calls = panel_.Calls();
    // Exactly one request is expected, so a translation that works only through a fallback fails
    // here. It is an ASSERT because the next line reads the last entry of the log.
    ASSERT_EQ(calls.size(), before + 1) << c.path;
    const auto& sent = calls.back();
    EXPECT_EQ(sent.method + " " + sent.path, c.wantMethod + " " + c.wantPath) << c.path;
    for (const auto& [key, value] : c.wantForm) {
      if (value.empty()) {
        EXPECT_FALSE(sent.Has(key)) << c.path << " " << key;
      } else {
        EXPECT_EQ(sent.Value(key), value) << c.path << " " << key;
      }
    }
  }
  // The backup name is made from the kind and the UTC time when none is given.
  EXPECT_EQ(panel_.Calls("POST", "/provision/custom/12")[1].Value("name").size(), std::string("backup-").size() + 14);
  // A reply that is not JSON is handed on as an object with the text under `html`, so callers
  // still get a JSON body.
  EXPECT_EQ(submitUpstreamPath(service(), inst, "/clouds/12/charts", "GET", {}).Body, Json({{"html", "<html>chart</html>"}}));

  struct Refusal {
    std::string method, path, message;
  };
  // Two kinds of refusal: `backups` has no translation and the message names the path, whereas
  // `firewall` is sent and the message quotes the panel's HTTP status and raw body.
  const Refusal refusals[] = {
      {"GET", "/clouds/12/backups", "魔方财务实例暂不支持该上游接口：/clouds/12/backups"},
      {"GET", "/clouds/12/firewall", "zjmf firewall returned HTTP 404: {\"status\":404,\"msg\":\"not found\"}"},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(Thrown([&] { submitUpstreamPath(service(), inst, c.path, c.method, {}); }), c.message) << c.path;
  }
}

TEST_F(UpstreamDispatchTest, RefusalsComeBeforeAnyUpstreamCall) {
  const std::int64_t zjmf = Node("zjmf_finance", panel_.port());
  struct Case {
    Instance inst;
    std::string method, path, detail;
  };
  // The first two rows show that neither a trailing slash nor a lower-case method gets a delete
  // past the ZJMF guard. The others cover an instance without a node, a node id with no row and a
  // disabled node.
  const Case cases[] = {
      {At(zjmf), "DELETE", "/clouds/12/", "魔方财务实例不支持通过本站直接销毁或改配，请使用魔方财务取消/升降级流程"},
      {At(zjmf), "delete", "/clouds/12", "魔方财务实例不支持通过本站直接销毁或改配，请使用魔方财务取消/升降级流程"},
      {At(std::nullopt), "POST", "/clouds/12/on", "实例未绑定云节点"},
      {At(999), "POST", "/clouds/12/on", "上游节点不存在"},
      {At(Node("dcim_cloud", dcim_.port(), /*disabled=*/true)), "POST", "/clouds/12/on", "上游节点已禁用"},
  };
  for (const auto& c : cases) {
    // Each case runs twice, once for the status and once for the message. That works because a
    // refused call changes nothing the second run depends on.
    EXPECT_EQ(ThrownStatus([&] { submitUpstreamPath(service(), c.inst, c.path, c.method, {}); }), 400) << c.detail;
    EXPECT_EQ(Thrown([&] { submitUpstreamPath(service(), c.inst, c.path, c.method, {}); }), c.detail);
  }
  // Logins are checked because they precede the request itself: an attempt that stopped right
  // after logging in would show here.
  EXPECT_TRUE(panel_.Logins().empty());
  EXPECT_TRUE(dcim_.Logins().empty());
}

// A task check maps the node's raw task state to a status and an error text. Unlike sending a
// path, it also works on a disabled node, so work already started there can still be followed.
TEST_F(UpstreamDispatchTest, DCIMTaskChecks) {
  const Instance inst = At(Node("dcim_cloud", dcim_.port(), /*disabled=*/true));  // still asked
  struct Case {
    Json state;
    std::string status, error;
  };
  // The JSON type counts: the number 2 means success, but the text "2" is only running. A status
  // of 1 with progress 100 is a success as well. A failure without a message gets a default text,
  // and a given message is trimmed, so " disk full " becomes "disk full".
  const Case cases[] = {
      {{{"status", "Done"}}, "success", ""},
      {{{"status", "2"}}, "running", ""},
      {{{"status", 2}}, "success", ""},
      {{{"status", 1}, {"progress", 100}}, "success", ""},
      {{{"status", 0}}, "running", ""},
      {{{"status", -1}}, "failed", "上游任务失败"},
      {{{"status", "failed"}, {"msg", " disk full "}}, "failed", "disk full"},
  };
  std::int64_t id = 100;
  for (const auto& c : cases) {
    // Ids run from 101 upwards, one per case, so no case reads a state left by another.
    dcim_.SetTask(++id, {c.state});
    upstreamTaskResult t = checkUpstreamTask(service(), Row(inst, id));
    EXPECT_EQ(t.Status, c.status) << c.state.dump();
    EXPECT_EQ(t.Error, c.error) << c.state.dump();
    EXPECT_EQ(t.Task, c.state);
  }
  // Task 7 was never set on the node. The check throws instead of reporting a failure, since a
  // missing task does not tell how the action ended.
  EXPECT_EQ(Thrown([&] { checkUpstreamTask(service(), Row(inst, 7)); }), "上游任务 7 不存在，无法确认是否成功");

  // A row without a task id is answered as `no_task` without asking the node, hence the request
  // count taken beforehand.
  const std::size_t calls = dcim_.Calls().size();
  EXPECT_EQ(checkUpstreamTask(service(), Row(inst, std::nullopt)).Status, "no_task");
  EXPECT_EQ(dcim_.Calls().size(), calls);

  // The row has a node and a task id, yet it is refused for its request method, which is
  // recognised despite the spaces around it.
  UpstreamActionLog plugin = Row(inst, 5);
  plugin.RequestMethod = " plugin ";
  EXPECT_EQ(Thrown([&] { checkUpstreamTask(service(), plugin); }), "provision plugin async task query is not supported");
  UpstreamActionLog noNode = Row(inst, 5);
  // A row without a node gives a result with an error text; it does not throw as the plugin row
  // does.
  noNode.CloudServerID.reset();
  EXPECT_EQ(checkUpstreamTask(service(), noNode).Error, "缺少云节点");
}

TEST_F(UpstreamDispatchTest, ZJMFTaskChecksAndTermination) {
  const Instance inst = At(Node("zjmf_finance", panel_.port()));
  // Task 2 is judged by the reinstall progress of the host: 40 is still running and 100 is a
  // success.
  panel_.SetReinstallProgress(12, 40);
  EXPECT_EQ(checkUpstreamTask(service(), Row(inst, 2)).Status, "running");
  panel_.SetReinstallProgress(12, 100);
  EXPECT_EQ(checkUpstreamTask(service(), Row(inst, 2)).Status, "success");
  EXPECT_EQ(checkUpstreamTask(service(), Row(inst, 1)).Status, "success");
  // An id the panel gives no checkable state for throws, and so does a reboot row with no id at
  // all. On a DCIM node the latter would be `no_task`.
  EXPECT_EQ(Thrown([&] { checkUpstreamTask(service(), Row(inst, 7)); }), "魔方财务未返回任务 7 的可验证状态");
  EXPECT_EQ(Thrown([&] { checkUpstreamTask(service(), Row(inst, std::nullopt)); }), "魔方财务任务缺少任务 ID");

  // A release is done only on a reading the panel answered for this host that says it is gone. A
  // 404 proves nothing, from the header route or the fallback route (a panel without the path, a
  // base URL pointing elsewhere): the host may run on.
  struct Case {
    std::string name;
    std::function<void()> panel;
    std::string status;  // "" when the reading throws `error`
    std::string error;
  };
  // The rows run in order on one panel and nothing is reset between them, so a row may lean on
  // what an earlier one left. Final states match regardless of case (`terminated`) but only as
  // whole words: `cancelling` is not a cancellation. A reported id must also agree, so 13 is
  // rejected for host 12.
  const Case cases[] = {
      {"Cancelled", [&] { panel_.SetHost(12, {{"domainstatus", "Cancelled"}}); }, "success", ""},
      {"Deleted under host_data naming this host",
       [&] { panel_.SetHost(12, {{"domainstatus", "Deleted"}, {"id", 12}}); }, "success", ""},
      {"Terminated", [&] { panel_.SetHost(12, {{"domainstatus", "terminated"}}); }, "success", ""},
      {"Active", [&] { panel_.SetHost(12, {{"domainstatus", "Active"}}); }, "", "魔方财务主机仍显示状态 Active，未确认已取消"},
      {"cancelling", [&] { panel_.SetHost(12, {{"domainstatus", "cancelling"}}); }, "",
       "魔方财务主机仍显示状态 cancelling，未确认已取消"},
      {"Cancelled but another host",
       [&] { panel_.SetHost(12, {{"domainstatus", "Cancelled"}, {"id", 13}}); }, "", "魔方财务返回的主机 13 不是要取消的主机 12"},
      {"the panel has no such host: 404 on both routes", [&] { panel_.RemoveHost(12); }, "",
       "魔方财务取消状态查询失败（HTTP 404）：host not found，未能确认主机已删除"},
      {"both routes 404 while the host runs",
       [&] {
         // Brings the host back after the row that removed it, so both 404 replies hide a machine
         // that is still active.
         panel_.SetHost(12, {{"domainstatus", "Active"}});
         panel_.Script("GET", "/host/header", JsonReply(404, {{"msg", "no route"}}));
         panel_.Script("GET", "/v1/hosts/12", JsonReply(404, {{"msg", "no route"}}));
       },
       "", "魔方财务取消状态查询失败（HTTP 404）：no route，未能确认主机已删除"},
      {"header says not found, the fallback 404",
       [&] {
         // Only the header reply is replaced. The 404 on the fallback route is the script left by
         // the row above, so these two rows must stay in this order.
         panel_.Script("GET", "/host/header", JsonReply(200, {{"status", 400}, {"msg", "host not found"}}));
       },
       "", "魔方财务取消状态查询失败（HTTP 404）：no route，未能确认主机已删除"},
      {"both routes fail inside",
       [&] {
         // The failure sits in the body under HTTP 200, which is why the expected message says
         // HTTP 200 next to `db down`.
         panel_.Script("GET", "/host/header", JsonReply(200, {{"status", 500}, {"msg", "db down"}}));
         panel_.Script("GET", "/v1/hosts/12", JsonReply(200, {{"status", 500}, {"msg", "db down"}}));
       },
       "", "魔方财务取消状态查询失败（HTTP 200）：db down，未能确认主机已删除"},
  };
  for (const Case& c : cases) {
    c.panel();
    // Deletes and refunds must reach the same verdict. Neither row has a task id; for these types
    // the host's own state is read instead.
    for (const char* type : {"instance_delete", "instance_refund"}) {
      const UpstreamActionLog row = Row(inst, std::nullopt, type);
      if (c.status.empty()) {
        EXPECT_EQ(Thrown([&] { checkUpstreamTask(service(), row); }), c.error) << c.name;
      } else {
        EXPECT_EQ(checkUpstreamTask(service(), row).Status, c.status) << c.name;
      }
    }
  }
}

TEST_F(UpstreamDispatchTest, TypeWordsOtherThanZJMFAreDCIMNodes) {
  // The type is compared exactly, so the upper-case word does not select the ZJMF protocol. The
  // port belongs to the DCIM fake, where the path must arrive unchanged.
  const Instance inst = At(Node("ZJMF_FINANCE", dcim_.port()));
  EXPECT_EQ(submitUpstreamPath(service(), inst, "/clouds/12/on", "POST", {}).StatusCode, 200);
  EXPECT_EQ(dcim_.Calls("POST", "/clouds/12/on").size(), 1u);
}

}  // namespace
}  // namespace orv::commerce
