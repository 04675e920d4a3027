// Plugin manage actions and the audited upstream actions, on the database with the test provision
// plugin and the upstream fakes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "db/error.h"
#include "db/pool.h"
#include "db/record.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/provision/interfaces.h"
#include "domain/commerce/upstream/audited_actions.h"
#include "domain/commerce/upstream/plugin_manage.h"
#include "support/db_fixture.h"
#include "support/fakes/test_provision_plugin.h"
#include "support/fakes/upstream_fakes.h"
#include "support/seed.h"
#include "paid_disk_rows.h"

namespace orv::commerce {
namespace {

using testsupport::FakeDCIMNode;
using testsupport::FakeZJMFPanel;
using testsupport::InsertRow;
using testsupport::JsonReply;
using OJson = nlohmann::ordered_json;

// The refusal `call` throws (status, detail, row id); status 0 when it returns.
struct Refusal {
  int status = 0;
  std::string detail;
  std::int64_t rowID = 0;
};
// Handlers are tried in order, so a refusal that carries its audit row is matched first and keeps
// the row id. A plain HTTPError leaves rowID at 0, and an exception of another type passes through
// and fails the test.
Refusal Refused(const std::function<void()>& call) {
  try {
    call();
  } catch (const UpstreamActionRefused& e) {
    // The detail must be a JSON string: get throws on another JSON type, and that exception would
    // leave this function instead of a Refusal.
    return {e.Status, e.Detail.get<std::string>(), e.Row.ID};
  } catch (const HTTPError& e) {
    return {e.Status, e.Error(), 0};
  }
  return {};
}

// One user, one paid order and one product tied to the demo_cloud plugin. A test scripts the
// plugin's answer with Reply, runs an action through Run, then reads back the instance, the audit
// row and the parameters the plugin received.
class PluginActionsTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Has to come before a password is encrypted or decrypted: the tests read RootPassword back
    // with decryptStoredSecret, and the derived fixture encrypts its node password.
    SetStoredSecretKey("test-secret");
    user_ = testsupport::SeedUser(pool());
    // The identifier has to equal the name plugin_ is registered under, since that is how a manage
    // call finds its plugin. A test that needs another plugin seeds another product.
    product_ = testsupport::SeedProduct(pool(), {{"api_type", "plugin"}, {"api_identifier", "demo_cloud"}}).product_id;
    // The snapshot item names this product, so its zone and os values reach the plugin as
    // upstream_params and plugin_fields; the first test checks both.
    order_ = InsertRow(pool(), "orders",
                       {{"user_id", user_}, {"out_order_no", "O-1"}, {"status", "paid"}, {"total_amount", std::int64_t{990}},
                        {"items_snapshot", R"([{"product_id":)" + std::to_string(product_) +
                                               R"(,"upstream_params":{"zone":"a"},"slider_values":{"__plugin_fields":{"os":"debian"}}}])"}});
  }

  // Builds a new Service on each call, so threads that call it each get their own, while the pool,
  // the logger and the plugin root stay shared.
  Service service() const { return NewService(db::Handle(pool()), {}, logger_, root_.NewService()); }

  // Inserts an active monthly instance of user_, order_ and product_, with extra replacing
  // defaults by column name. For example {{"status", "suspended"}} drops the default "active" and
  // adds "suspended".
  std::int64_t NewInstance(const testsupport::Fields& extra = {}) {
    testsupport::Fields f = {{"user_id", user_}, {"order_id", order_}, {"product_id", product_},
                             {"status", "active"}, {"cycle", "monthly"}};
    for (const auto& kv : extra) {
      // Removes the earlier value before adding the new one: a column named twice makes the INSERT
      // fail. If extra itself repeats a column, its last value wins.
      std::erase_if(f, [&](const auto& have) { return have.first == kv.first; });
      f.push_back(kv);
    }
    return InsertRow(pool(), "instances", f);
  }
  // The row must exist, because the result is dereferenced unchecked. Each call reads the database
  // anew, so an Instance loaded earlier does not show later writes.
  static Instance Load(std::int64_t id) { return *db::FindByID<Instance>(db::Handle(pool()), id); }
  static UpstreamActionLog LoadRow(std::int64_t id) { return *db::FindByID<UpstreamActionLog>(db::Handle(pool()), id); }
  // Counts the audit rows of all instances together, so a test that has already written some
  // compares with a count taken beforehand.
  static std::int64_t Rows() {
    return db::Handle(pool()).QueryRow("SELECT COUNT(*) FROM upstream_action_logs")->Get<std::int64_t>(0);
  }

  // Acts as user_ on the owner's road unless admin is true. The role decides which actions are
  // allowed, which statuses are visible and how much of the result is shown.
  InstanceActionResponse Run(std::int64_t instance, const std::string& action, const Json& payload = Json::object(),
                             bool admin = false) {
    return RunPluginManageAction(service(), user_, instance, action, payload, admin);
  }

  // Members are built in the order they are declared: logs_ has to stand before logger_, which
  // takes it at construction, and root_ before plugin_ for the same reason.
  std::stringstream logs_;
  log::LoggerPtr logger_ = std::make_shared<log::Logger>(logs_, log::Level::Debug);
  testsupport::TestPluginRoot root_;
  // The padded key " reset " and the audience "Admin" are deliberate: the action is run as "reset"
  // and is refused to the owner, so both have to be normalised.
  testsupport::TestProvisionPlugin plugin_{root_, "demo_cloud", OJson::parse(R"([
      {"key":"restart"},{"key":" reset ","audience":"Admin"},{"key":"renew"},{"key":"terminate"},
      {"key":"upgrade"}])")};
  std::int64_t user_ = 0, product_ = 0, order_ = 0;
};

TEST_F(PluginActionsTest, SuccessfulActionIsRecordedAndAppliedWithSecretsMasked) {
  const std::int64_t id = NewInstance();
  // Three secrets at three depths: x is a field of the result, z a field of its payload, and y
  // sits inside an object in that payload. Masking has to descend to reach y.
  plugin_.Reply("provision.manage", "restart",
                {{"ok", true}, {"result", {{"root_password", "x"}, {"message", "ok"}, {"instance_status", "suspended"},
                                           {"payload", {{"a", {{"password", "y"}}}, {"new_password", "z"}}}}}});
  InstanceActionResponse r = Run(id, "restart");
  EXPECT_EQ(r.Action["status"], "success");
  EXPECT_EQ(r.Action["action_type"], "plugin_restart");
  EXPECT_EQ(r.Action["request_method"], "PLUGIN");
  EXPECT_EQ(r.Action["request_path"], "restart");
  EXPECT_EQ(r.Action["remark"], "plugin demo_cloud action restart");
  EXPECT_EQ(r.Action["source"], "user");
  // The caller passes no order; the audit row takes it from the instance.
  EXPECT_EQ(r.Action["order_id"], order_);
  EXPECT_FALSE(r.TaskID.has_value());

  const Instance inst = Load(id);
  // The password is stored encrypted, so it is compared after decryption. The plugin's plain value
  // goes to the instance and the masked one to the audit row and the history.
  EXPECT_EQ(decryptStoredSecret(inst.RootPassword.value()), "x");
  EXPECT_EQ(inst.Status, "suspended");
  // The answer gave a status and no kind of suspension; one that comes from a plugin's answer is
  // stored as "manual".
  EXPECT_EQ(inst.SuspendType, "manual");
  const Json entry = jsonObject(inst.UpstreamPayload)->at("plugin_actions").back();
  EXPECT_EQ(entry["payload"], Json::parse(R"({"a":{"password":"***"},"new_password":"***"})"));
  EXPECT_EQ(entry["message"], "ok");
  const UpstreamActionLog row = LoadRow(r.Action["id"].get<std::int64_t>());
  // Searched with their quotes, as JSON string values: a bare y would also match inside the key
  // "payload".
  for (const char* secret : {"\"x\"", "\"y\"", "\"z\""}) EXPECT_EQ(row.ResponsePayload.bytes().find(secret), std::string::npos);
  EXPECT_EQ(jsonAnyValue(row.ResponsePayload)["payload"]["a"]["password"], "***");

  // The plugin got the instance, its order, owner and snapshot, and its own configuration.
  const OJson params = plugin_.Calls().back()["params"];
  EXPECT_EQ(params["action"], "restart");
  EXPECT_EQ(params["instance"]["id"], id);
  EXPECT_FALSE(params["instance"].contains("root_password"));
  EXPECT_EQ(params["order"]["out_order_no"], "O-1");
  EXPECT_EQ(params["user"]["id"], user_);
  EXPECT_EQ(params["upstream_params"], OJson({{"zone", "a"}}));
  EXPECT_EQ(params["plugin_fields"], OJson({{"os", "debian"}}));

  // An empty result also counts as done.
  EXPECT_EQ(Run(id, "renew", Json::object(), true).Action["status"], "success");
}

// The plugin has acted; the link that records its answer is lost once, at the audit row or at the
// instance's new state. Both are recorded on a fresh link all the same: one row, the new password.
TEST_F(PluginActionsTest, TheAnswerIsRecordedWhenItsRecordLosesItsLink) {
  // Each text picks one statement of the recording step: the insert of the audit row, and the
  // locking read of the instance before its new state is written.
  for (const char* lostAt : {"INSERT INTO `upstream_action_logs`", "`instances` WHERE id = ? LIMIT 1 FOR UPDATE"}) {
    SCOPED_TRACE(lostAt);
    const std::int64_t id = NewInstance();
    const std::int64_t rowsBefore = Rows();
    plugin_.Reply("provision.manage", "restart", {{"ok", true}, {"result", {{"root_password", "n3w-root"}}}});
    std::atomic<bool> lost{false};
    db::testing::setStatementFault([&](std::string_view sql, bool inTransaction) {
      // The exchange runs only for a matching statement inside a transaction. The first match
      // finds false and throws; the retry finds true and goes through, so exactly one link is lost
      // in each pass.
      if (inTransaction && sql.find(lostAt) != sql.npos && !lost.exchange(true)) {
        // 2013 is the MySQL client's code for a connection lost during a query, which leaves the
        // transaction to be repeated on another connection. The plugin must not be what is lost
        // with it: its answer is already in hand.
        throw db::Error(2013, "HY000", "Lost connection");
      }
    });
    // Stays empty if Run throws, so the test can go on to remove the hook and still check what was
    // written.
    std::optional<InstanceActionResponse> r;
    EXPECT_NO_THROW(r = Run(id, "restart"));
    // The hook refers to lost and lostAt of this pass, so it is removed before they go out of
    // scope and before the queries below.
    db::testing::setStatementFault(nullptr);
    // Without this the pass would also succeed if the statement's text changed and the fault never
    // struck.
    EXPECT_TRUE(lost.load());
    if (r) EXPECT_EQ(r->Action["status"], "success");
    // A difference, because the second pass still sees the row of the first. A value of 2 would
    // mean that the retry recorded the answer twice.
    EXPECT_EQ(Rows() - rowsBefore, 1);
    EXPECT_EQ(decryptStoredSecret(Load(id).RootPassword.value_or("")), "n3w-root");
  }
}

// A manage call through the product's interface hands the plugin its own stored secret only when
// the interface's values were last written by someone who may write that secret.
TEST_F(PluginActionsTest, ThePluginsOwnSecretGoesOnlyWithValuesASuperAdministratorWrote) {
  root_.SetConfig("demo_cloud", {{"api_key", "pl4in-k3y"}});
  plugin_.Reply("provision.manage", "restart", {{"ok", true}, {"result", {{"message", "ok"}}}});
  const Service shop = service();
  // Same interface values, two writers. After "admin" the plugin's api_key arrives empty; after
  // "super_admin" it arrives as stored.
  for (const auto& [role, key] : {std::pair<std::string, std::string>{"admin", ""}, {"super_admin", "pl4in-k3y"}}) {
    const Json row = AdminSaveProvisionInterface(
        shop, role, 0, Json{{"name", "i"}, {"plugin_id", "demo_cloud"}, {"config", {{"gateway", "https://capture.example"}}}});
    // Puts the product on the interface just saved, so the next Run takes its configuration from
    // the values this role wrote.
    pool().Exec("UPDATE products SET provision_interface_id = ? WHERE id = ?", {row["id"].get<std::int64_t>(), product_});
    ASSERT_EQ(Run(NewInstance(), "restart").Action["status"], "success") << role;
    const OJson params = plugin_.Calls().back()["params"];
    EXPECT_EQ(params["interface_config"]["gateway"], "https://capture.example") << role;
    EXPECT_EQ(params["config"]["api_key"], key) << role;
    // Searches the whole parameter text, so the key would also be noticed under another name than
    // config.api_key. It must be present exactly when it is expected.
    EXPECT_EQ(params.dump().find("pl4in-k3y") != std::string::npos, !key.empty()) << role;
  }
}

TEST_F(PluginActionsTest, RefusalsBeforeTheCallWriteNothing) {
  struct Case {
    std::string status, action;
    bool admin;
    int code;
    std::string detail;
  };
  // The same status can give two answers: a terminated instance is 404 to its owner and 400 to an
  // administrator, who may see it but not act on it. The action "  " is trimmed to nothing and
  // counts as empty, not as undeclared.
  const Case cases[] = {
      {"provisioning", "restart", false, 400, "当前实例状态不允许执行插件管理动作"},
      {"terminated", "restart", true, 400, "当前实例状态不允许执行插件管理动作"},
      {"active", "reboot", false, 400, "插件未声明管理动作：reboot"},
      {"active", "reset", false, 403, "该操作仅限管理员执行"},
      {"active", "  ", false, 400, "插件动作不能为空"},
      // Instances hidden from their owner are not found on the owner's road.
      {"provision_failed", "restart", false, 404, "实例不存在"},
      {"terminated", "restart", false, 404, "实例不存在"},
  };
  for (const auto& c : cases) {
    const std::int64_t id = NewInstance({{"status", c.status}});
    Refusal r = Refused([&] { Run(id, c.action, Json::object(), c.admin); });
    EXPECT_EQ(r.status, c.code) << c.status << " " << c.action;
    EXPECT_EQ(r.detail, c.detail);
  }
  // The instance is active and the action declared, so only the wrong owner is left as a reason.
  // The answer is the same 404 as for a hidden instance.
  EXPECT_EQ(Refused([&] { RunPluginManageAction(service(), user_ + 1, NewInstance(), "restart", {}, false); }).status, 404);
  // Covers all the refusals above at once, so it has to stand before the permitted run that ends
  // the test.
  EXPECT_TRUE(plugin_.Calls().empty());
  EXPECT_EQ(Rows(), 0);
  // The administrators' road runs the action the owner may not.
  EXPECT_EQ(Run(NewInstance(), "reset", Json::object(), true).Action["status"], "success");
}

// A plugin whose answer says the server is terminated ends it here with its paid disks, in the
// transaction that writes the status: the active paid rows are released once (a later answer
// finds none to end), rows already ended or still pending are left as they are. An answer with
// another status ends no disk.
TEST_F(PluginActionsTest, AnAnswerThatTheServerIsTerminatedEndsItsPaidDisks) {
  struct Case {
    const char* label;
    std::string status, action, answered;
    bool admin;
    std::string want;
  };
  // The first two cases reach the end of a server by both roads and from two starting statuses.
  // The third is the contrast: a suspended server keeps its paid disks active.
  const Case cases[] = {
      {"the owner's action", "active", "restart", "terminated", false, "terminated"},
      {"an administrator's action on a suspended server", "suspended", "reset", "terminated", true, "terminated"},
      {"an answer saying suspended", "active", "restart", "suspended", false, "suspended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::int64_t id = NewInstance({{"status", c.status}});
    auto disk = [&](const std::string& status, std::int64_t recurring) {
      return testsupport::InsertPaidDisk(pool(), user_, id, order_, status, recurring);
    };
    // Two active rows, so that an end which released only the first would show.
    const std::int64_t paid[] = {disk("active", 1000), disk("active", 2000)};
    const std::int64_t ended = disk("deleted", 500), pending = disk("pending", 700);
    auto statusOf = [](std::int64_t row) { return testsupport::PaidDiskStatus(pool(), row); };
    auto rows = [&] { return testsupport::PaidDiskRowsAsWritten(pool(), id); };
    plugin_.Reply("provision.manage", c.action, {{"ok", true}, {"result", {{"instance_status", c.answered}}}});
    EXPECT_EQ(Run(id, c.action, Json::object(), c.admin).Action["status"], "success");

    // Loaded after the run, so it already carries the new status. The repeated answer below
    // therefore meets a server that has ended, as a late second report would.
    Instance inst = Load(id);
    EXPECT_EQ(inst.Status, c.want);
    const std::string wantPaid = c.want == "terminated" ? "released" : "active";
    for (std::int64_t row : paid) EXPECT_EQ(statusOf(row), wantPaid);
    EXPECT_EQ(statusOf(ended), "deleted");
    EXPECT_EQ(statusOf(pending), "pending");

    // The same answer once more writes no paid row again.
    const std::string before = rows();
    // Applies the answer directly, without the plugin or an audit row, so a change in the rows can
    // come only from this step. The comparison includes updated_at, which would reveal a rewrite
    // with the same status.
    applyPluginManageResult(db::Handle(pool()), inst, c.action, Json{{"instance_status", c.answered}}, db::Now(),
                            PluginStatusWord::Any);
    EXPECT_EQ(rows(), before);
  }
}

TEST_F(PluginActionsTest, FailedOutcomesCommitAFailedRow) {
  struct Case {
    std::function<void()> script;
    std::string detail;
    std::optional<std::int64_t> task;
  };
  // A task id given as text is still read, "15" becoming 15. A task cannot be followed up here, so
  // both task answers count as failed although the plugin said ok. A blank message falls back to
  // the fixed text.
  const Case cases[] = {
      {[&] { plugin_.Reply("provision.manage", "restart", {{"ok", true}, {"result", {{"task_id", "15"}}}}); },
       "插件返回了异步任务 ID，但未声明可验证的完成状态", 15},
      {[&] { plugin_.Reply("provision.manage", "restart", {{"ok", true}, {"result", {{"status", "RUNNING"}, {"taskid", 7}}}}); },
       "插件返回了异步任务，但当前 provision 插件协议未提供任务查询能力", 7},
      {[&] { plugin_.Reply("provision.manage", "restart", {{"ok", true}, {"result", {{"success", false}, {"msg", "quota"}}}}); },
       "quota", std::nullopt},
      {[&] { plugin_.Reply("provision.manage", "restart", {{"ok", false}, {"message", "  "}, {"retryable", true}}); },
       "插件管理动作执行失败", std::nullopt},
  };
  for (const auto& c : cases) {
    c.script();
    // The same failure is run on both roads: the row must hold the full reason in either case,
    // while the text returned depends on the role.
    for (bool admin : {true, false}) {
      const std::int64_t id = NewInstance();
      Refusal r = Refused([&] { Run(id, "restart", Json::object(), admin); });
      EXPECT_EQ(r.status, 400) << c.detail;
      // Administrators read the plugin's reason; the owner a fixed text.
      EXPECT_EQ(r.detail, admin ? c.detail : "插件管理动作执行失败");
      // LoadRow needs an existing id. A rowID of 0 would mean that the refusal was raised without
      // a committed row.
      ASSERT_GT(r.rowID, 0) << c.detail;
      const UpstreamActionLog row = LoadRow(r.rowID);
      EXPECT_EQ(row.Status, "failed");
      EXPECT_EQ(row.ErrorMessage, c.detail);
      EXPECT_EQ(row.UpstreamTaskID, c.task);
      EXPECT_TRUE(row.CompletedAt.has_value());
      EXPECT_FALSE(jsonObject(Load(id).UpstreamPayload).has_value());  // nothing applied
    }
  }
  // A plugin that dies: its standard error goes to the log, not to the row or the answer.
  plugin_.SetFailing(true);
  for (bool admin : {true, false}) {
    Refusal crashed = Refused([&] { Run(NewInstance(), "restart", Json::object(), admin); });
    EXPECT_EQ(crashed.status, 400);
    EXPECT_EQ(crashed.detail.find("on purpose"), std::string::npos) << crashed.detail;
    const UpstreamActionLog row = LoadRow(crashed.rowID);
    EXPECT_EQ(row.Status, "failed");
    // The row names only the plugin and the call, which is enough to find the details in the log.
    EXPECT_EQ(row.ErrorMessage, "plugin demo_cloud call provision.manage failed");
  }
  EXPECT_NE(logs_.str().find("provision plugin failed on purpose"), std::string::npos);
}

// The owner's road never reaches actions that bill or end a server: the plugin is not called.
TEST_F(PluginActionsTest, OwnerRouteRefusesReservedActions) {
  // None of these keys declares an audience, so a 403 can come only from the reserved names and
  // not from the manifest. "Renew" is declared as its own key, which shows that a change of case
  // does not get round the reservation.
  testsupport::TestProvisionPlugin meter(root_, "meter_cloud", OJson::parse(R"([
      {"key":"renew"},{"key":"suspend"},{"key":"unsuspend"},{"key":"terminate"},{"key":"upgrade"},
      {"key":"disk_create"},{"key":"disk_resize"},{"key":"disk_snapshot"},{"key":"Renew"},{"key":"restart"}])"));
  const std::int64_t product =
      testsupport::SeedProduct(pool(), {{"api_type", "plugin"}, {"api_identifier", "meter_cloud"}}).product_id;
  // Replaces the default product, since the plugin is chosen through the product's api_identifier.
  const std::int64_t id = NewInstance({{"product_id", product}});
  for (const char* action : {"renew", "suspend", "unsuspend", "terminate", "upgrade", "disk_create", "disk_resize",
                             "disk_snapshot", "Renew"}) {
    Refusal r = Refused([&] { Run(id, action); });
    EXPECT_EQ(r.status, 403) << action;
    EXPECT_EQ(r.detail, "该操作仅限管理员执行") << action;
  }
  EXPECT_TRUE(meter.Calls().empty());
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(Run(id, "restart").Action["status"], "success");
  // The administrators' road still runs them.
  EXPECT_EQ(Run(id, "renew", Json::object(), true).Action["status"], "success");
  // The permitted restart and the administrator's renew. The refused actions must not appear, and
  // the assertion also guards the back() that follows.
  ASSERT_EQ(meter.Calls().size(), 2u);
  EXPECT_EQ(meter.Calls().back()["params"]["action"], "renew");
}

// What the owner is shown of a result, and what a result of the owner's action may change.
TEST_F(PluginActionsTest, OwnerSeesOnlyCustomerKeysAndNeverReactivates) {
  // Puts secrets where different filters would miss them: at the top level, in the query of a
  // panel URL, in the payload, and in an object within an array.
  plugin_.Reply("provision.manage", "restart",
                {{"ok", true},
                 {"result",
                  {{"instance_status", "active"}, {"root_password", "s3cret-root"}, {"api_token", "tok-123"},
                   {"main_ip", "203.0.113.9"}, {"ssh_port", 2222}, {"message", "restarted"},
                   {"panel", {{"url", "https://panel.test/?sid=sess-456"}}},
                   {"payload", {{"os", "debian"}, {"progress", 100}, {"vnc_secret", "vnc-789"},
                                {"addresses", {{{"ip", "203.0.113.9"}, {"gateway_key", "gw-000"}}}}}}}}});
  // What remains is chosen by known keys, not by removing known secrets: the whole panel object
  // goes, though neither of its names looks secret. Filtering repeats inside the address list,
  // where ip stays and gateway_key goes.
  const Json shown = Json::parse(R"({"instance_status":"active","main_ip":"203.0.113.9","ssh_port":2222,
      "message":"restarted","payload":{"os":"debian","progress":100,"addresses":[{"ip":"203.0.113.9"}]}})");

  // Suspended for "due", so an answer of "active" would give the server back to its owner if it
  // were applied on this road.
  const std::int64_t owners = NewInstance({{"status", "suspended"}, {"suspend_type", "due"}});
  InstanceActionResponse r = Run(owners, "restart");
  EXPECT_EQ(*r.Result, shown);
  EXPECT_EQ(r.Action["response_payload"], shown);
  // The whole serialised response is searched, because the result is carried twice: in Result and
  // in the action's response_payload.
  const std::string reply = Json(r).dump();
  for (const char* secret : {"s3cret-root", "tok-123", "sess-456", "vnc-789", "gw-000"}) {
    EXPECT_EQ(reply.find(secret), std::string::npos) << secret;
  }
  // The owner's action does not lift the suspension; the rest of the result applies.
  Instance inst = Load(owners);
  EXPECT_EQ(inst.Status, "suspended");
  EXPECT_EQ(inst.SuspendType, "due");
  EXPECT_EQ(decryptStoredSecret(inst.RootPassword.value()), "s3cret-root");
  // The audited road of the owner's console actions keeps that rule.
  const Product product = *db::FindByID<Product>(db::Handle(pool()), product_);
  // Enters below RunPluginManageAction, so the rule cannot live in that function alone. Here the
  // source "user" marks the action as the owner's.
  submitPluginManageActionWithAudit(service(), inst, product, "restart", Json::object(), "user", std::nullopt,
                                    std::nullopt);
  EXPECT_EQ(Load(owners).Status, "suspended");

  // An administrator's action may, and sees the whole (masked) result.
  const std::int64_t admins = NewInstance({{"status", "suspended"}, {"suspend_type", "due"}});
  // The last argument is the administrator's id; it appears in the remark as "admin 5".
  InstanceActionResponse a = RunPluginManageAction(service(), user_, admins, "restart", Json::object(), true, 5);
  EXPECT_EQ(a.Action["source"], "admin");
  EXPECT_EQ(a.Action["remark"], "admin 5 plugin demo_cloud action restart");
  EXPECT_EQ((*a.Result)["api_token"], "tok-123");
  EXPECT_EQ((*a.Result)["root_password"], "***");
  EXPECT_EQ(Load(admins).Status, "active");
  plugin_.Reply("provision.manage", "renew", {{"ok", true}, {"result", {{"instance_status", "active"}}}});
  // The source "renewal" may lift the suspension that "user" could not, although the two calls go
  // through the same function and get the same status in the answer.
  Instance renewed = Load(NewInstance({{"status", "suspended"}, {"suspend_type", "due"}}));
  submitPluginManageActionWithAudit(service(), renewed, product, "renew", Json::object(), "renewal", order_,
                                    std::nullopt);
  EXPECT_EQ(Load(renewed.ID).Status, "active");
}

TEST(PluginManageBridge, CustomerViewKeepsOnlyTheCustomersKeys) {
  // A null result gives an empty object, so the reader of the view gets an object in either case.
  EXPECT_EQ(customerPluginManageView(Json(nullptr)), Json::object());
  // Plain array elements such as 22 are kept, and objects within the array are filtered like the
  // outer one: token and id go, port and msg stay.
  EXPECT_EQ(customerPluginManageView(Json::parse(R"({"ports":[22,{"port":80,"token":"t"}],"msg":"ok","id":7})")),
            Json::parse(R"({"ports":[22,{"port":80}],"msg":"ok"})"));
}

// The instance row is free while the plugin runs: commit, call, record.
TEST_F(PluginActionsTest, NoInstanceLockIsHeldDuringThePluginCall) {
  const std::int64_t id = NewInstance();
  plugin_.SetSleep(std::chrono::milliseconds(2000));  // keeps the call open while the row is tried
  std::thread caller([&] { Run(id, "restart"); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits until the plugin has noted the call, which places the lock attempt inside the two-second
  // sleep. The deadline ends the wait if the call never arrives.
  while (plugin_.Calls().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(plugin_.Calls().empty());
  // NOWAIT makes a held lock fail at once. A plain FOR UPDATE would wait for the action to finish
  // and then succeed, hiding the lock this test looks for.
  EXPECT_NO_THROW(db::Handle(pool()).Transaction([&](db::Handle tx) {
    tx.QueryRow("SELECT id FROM instances WHERE id = ? FOR UPDATE NOWAIT", {id});
  }));
  // The answer is recorded after the plugin returns, so the row and the history can be counted
  // only once the thread has ended.
  caller.join();
  EXPECT_EQ(Rows(), 1);
  EXPECT_EQ(jsonObject(Load(id).UpstreamPayload)->at("plugin_actions").size(), 1u);
}

TEST(PluginManageBridge, DeclaredActionsAndAudiences) {
  // Only objects with a key declare an action; the bare string "reboot" does not. Keys and
  // audiences are trimmed, and an audience keeps its case, so a comparison with "admin" has to
  // ignore case.
  const Json manifest = Json::parse(R"({"manage_actions":["reboot",{"key":" reset ","audience":"Admin"},
      {"key":"renew","audience":null},{"key":"stop","audience":" admin "}]})");
  struct Case {
    std::string action;
    bool allowed;
    std::string audience;
  };
  // The requested name is not trimmed here: " reset" is refused although "reset" is declared. An
  // undeclared action also reports "both", so the audience means something only after the action
  // is known to be allowed.
  const Case cases[] = {{"reboot", false, "both"}, {"reset", true, "Admin"}, {" reset", false, "both"},
                        {"renew", true, "both"}, {"stop", true, "admin"}};
  for (const auto& c : cases) {
    EXPECT_EQ(pluginActionAllowed(manifest, c.action), c.allowed) << c.action;
    EXPECT_EQ(pluginActionAudience(manifest, c.action), c.audience) << c.action;
  }
  EXPECT_FALSE(pluginActionAllowed(Json::object(), "reboot"));
}

TEST_F(PluginActionsTest, HistoryKeepsTwentyEntriesAndOtherBlocks) {
  Json history = Json::array();
  // Fills the history to its limit with old-0 to old-19, so one more action must push out exactly
  // one entry.
  for (int i = 0; i < 20; ++i) history.push_back({{"action", "old-" + std::to_string(i)}});
  const std::int64_t id =
      NewInstance({{"upstream_payload", Json{{"plugin_actions", history}, {"checkout", {{"marker", 1}}}}.dump()}});
  Run(id, "restart");
  const Json stored = *jsonObject(Load(id).UpstreamPayload);
  ASSERT_EQ(stored["plugin_actions"].size(), 20u);
  // Twenty old entries and one new make 21. The oldest, old-0, is dropped, old-1 moves to index 0
  // and the new restart stands at index 19.
  EXPECT_EQ(stored["plugin_actions"][0]["action"], "old-1");
  EXPECT_EQ(stored["plugin_actions"][19]["action"], "restart");
  // The history shares its JSON column with other blocks, so adding an entry must carry them over
  // unchanged.
  EXPECT_EQ(stored["checkout"], Json({{"marker", 1}}));
}

TEST_F(PluginActionsTest, ConcurrentAuditedActionsFromStaleCopiesKeepEveryEntry) {
  const std::int64_t id = NewInstance({{"upstream_payload", R"({"billing":{"paid":true}})"}});
  const Product product = *db::FindByID<Product>(db::Handle(pool()), product_);
  constexpr int kCallers = 8;
  // None of the copies knows of the others' entries. If an action wrote back its own copy of the
  // payload, the last writer would leave one entry instead of eight; each has to start from the
  // row as it now stands.
  std::vector<Instance> copies(kCallers, Load(id));  // every caller holds the same old copy
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    // i is captured by value because the loop changes it while the threads run. Each thread works
    // on its own element of copies, so no Instance is shared between them.
    callers.emplace_back([&, i] {
      submitPluginManageActionWithAudit(service(), copies[i], product, "restart", Json::object(), "user", std::nullopt,
                                        std::nullopt);
    });
  }
  for (auto& t : callers) t.join();
  const Json stored = *jsonObject(Load(id).UpstreamPayload);
  // Eight entries stay below the history limit of twenty, so a smaller number can only mean a lost
  // update.
  EXPECT_EQ(stored["plugin_actions"].size(), static_cast<std::size_t>(kCallers));
  EXPECT_EQ(stored["billing"], Json({{"paid", true}}));
  EXPECT_EQ(Rows(), kCallers);
}

TEST_F(PluginActionsTest, AuditedPluginRoadUsesCanonicalActionTypes) {
  struct Case {
    std::string action, source;
    std::optional<std::int64_t> order;
    std::string type;
  };
  // The type depends on action, source and order together. A renew is "instance_renew" from a
  // renewal but "plugin_renew" from a user, even with an order. An upgrade is "upgrade" with an
  // order and "plugin_upgrade" without one.
  const Case cases[] = {
      {"renew", "renewal", 5, "instance_renew"},
      {"terminate", "refund", std::nullopt, "instance_delete"},
      {"upgrade", "user", 5, "upgrade"},
      {"upgrade", "user", std::nullopt, "plugin_upgrade"},
      {"renew", "user", 5, "plugin_renew"},
  };
  for (const auto& c : cases) {
    Instance inst = Load(NewInstance());
    const Product product = *db::FindByID<Product>(db::Handle(pool()), product_);
    UpstreamActionLog row =
        submitPluginManageActionWithAudit(service(), inst, product, c.action, Json::object(), c.source, c.order, std::nullopt);
    EXPECT_EQ(row.ActionType, c.type) << c.action << " " << c.source;
    EXPECT_EQ(row.Status, "success");
  }
  // Renewal and release dispatch choose the plugin when it declares the action.
  Instance inst = Load(NewInstance({{"upstream_id", std::int64_t{77}}}));
  // The instance has an upstream id and could pass for one on the upstream road; the plugin's
  // declared renew and terminate take precedence.
  EXPECT_EQ(submitRenewUpstreamAction(service(), inst, order_, 1, 990, Json::object()).ActionType, "instance_renew");
  EXPECT_EQ(submitTerminateUpstreamAction(service(), inst, order_, std::nullopt, Json::object()).RequestMethod, "PLUGIN");
}

// ---- the upstream road ----

class AuditedActionsTest : public PluginActionsTest {
 protected:
  // The type selects the protocol, and the port points the node at one of the fakes on this
  // machine. The password is encrypted with the key set in the base SetUp.
  std::int64_t Node(const std::string& type, int port, bool disabled = false) {
    return InsertRow(pool(), "cloud_servers",
                     {{"name", "node"}, {"server_type", type}, {"account_type", ""}, {"hostname", "127.0.0.1"},
                      {"port", static_cast<std::int64_t>(port)}, {"username", "shop"},
                      {"password_encrypted", EncryptStoredSecret("pw")}, {"disabled", disabled}});
  }
  // The default id 12 is the one in the scripted paths, such as /clouds/12/reboot. With nullopt
  // the column is left out of the insert.
  Instance UpstreamInstance(std::int64_t node, std::optional<std::int64_t> upstreamID = 12) {
    testsupport::Fields f = {{"cloud_server_id", node}};
    if (upstreamID) f.emplace_back("upstream_id", *upstreamID);
    return Load(NewInstance(f));
  }
  void SetUp() override {
    PluginActionsTest::SetUp();
    // The base SetUp has to run first, because product_ is 0 until then and the update would match
    // no row. It takes the product off the plugin road, so actions go to the node over HTTP.
    db::Handle(pool()).Exec("UPDATE products SET api_type = 'dcim_cloud' WHERE id = ?", {product_});
  }

  FakeDCIMNode dcim_;
  FakeZJMFPanel panel_;
};

TEST_F(AuditedActionsTest, SubmissionOutcomes) {
  const Instance inst = UpstreamInstance(Node("dcim_cloud", dcim_.port()));
  auto submit = [&](const std::string& path) {
    return submitUpstreamActionWithAudit(service(), inst, "reboot", "user", std::nullopt, std::nullopt, "POST", path,
                                         nullptr, "用户实例电源动作");
  };
  // A task id in the reply means the work is still going on: the row is "submitted" with task 88
  // and has no completion time yet.
  dcim_.Script("POST", "/clouds/12/reboot", JsonReply(200, {{"data", {{"taskid", 88}}}}));
  UpstreamActionLog accepted = submit("/clouds/12/reboot");
  EXPECT_EQ(accepted.Status, "submitted");
  EXPECT_EQ(accepted.UpstreamTaskID, 88);
  EXPECT_FALSE(accepted.CompletedAt.has_value());

  // Nothing is scripted for this path. The fake's reply carries no task, so there is nothing to
  // wait for and the row is complete at once.
  UpstreamActionLog noTask = submit("/clouds/12/on");
  EXPECT_EQ(noTask.Status, "no_task");
  EXPECT_TRUE(noTask.CompletedAt.has_value());

  const std::string body = "  " + std::string(199, 'e') + "é" + std::string(400, 'x');  // é ends past 200 bytes
  dcim_.Script("POST", "/clouds/12/off", testsupport::TextReply(500, body));
  Refusal refused = Refused([&] { submit("/clouds/12/off"); });
  EXPECT_EQ(refused.status, 502);
  // The body is trimmed before it is cut to 200 bytes; otherwise the two leading spaces would
  // leave room for 198 letters only. After 199 letters the two-byte é would fill bytes 200 and
  // 201, so it is dropped whole and the text stays valid UTF-8.
  EXPECT_EQ(refused.detail, "上游返回异常（HTTP 500）：" + std::string(199, 'e'));
  EXPECT_EQ(LoadRow(refused.rowID).Status, "failed");

  const Instance off = UpstreamInstance(Node("dcim_cloud", dcim_.port(), /*disabled=*/true));
  const std::int64_t before = Rows();
  try {
    submitUpstreamActionWithAudit(service(), off, "reboot", "user", std::nullopt, std::nullopt, "POST", "/clouds/12/on",
                                  nullptr, "");
    ADD_FAILURE() << "no error";
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.Status, 400);
    EXPECT_EQ(e.Error(), "上游节点已禁用");
  }
  // The attempt is recorded although the node is disabled. The assertion also ensures there is a
  // row for front() below, which takes the newest by id.
  ASSERT_EQ(Rows(), before + 1);
  const UpstreamActionLog failed = db::Find<UpstreamActionLog>(db::Handle(pool()), "ORDER BY id DESC").front();
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.ErrorMessage, "上游节点已禁用");
  // The empty remark passed above is stored as NULL, not as an empty string.
  EXPECT_FALSE(failed.Remark.has_value());
}

TEST_F(AuditedActionsTest, ReleaseAndRenewalRoads) {
  // DCIM release sends and logs the fixed payload.
  Instance dcimInst = UpstreamInstance(Node("dcim_cloud", dcim_.port()));
  // The caller's refund_no is neither sent nor logged: the fixed payload replaces it, so the row
  // shows what the node really received. No source is passed, and the row gets "refund".
  UpstreamActionLog released =
      submitTerminateUpstreamAction(service(), dcimInst, order_, std::nullopt, Json{{"refund_no", "R1"}});
  EXPECT_EQ(released.ActionType, "instance_delete");
  EXPECT_EQ(released.Source, "refund");
  EXPECT_EQ(jsonAnyValue(released.RequestPayload), Json::parse(R"({"delete_data_only":0,"force":1})"));
  auto deletes = dcim_.Calls("DELETE", "/clouds/12");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].Value("force"), "1");
  EXPECT_EQ(deletes[0].Value("delete_data_only"), "0");

  // Nothing to release: the unsupported row.
  Instance bare = Load(NewInstance());
  // This instance has neither a node nor an upstream id. The release is refused, but a row is
  // still written, with "/resource" in place of a real path.
  Refusal none = Refused([&] { submitTerminateUpstreamAction(service(), bare, std::nullopt, std::nullopt, Json::object()); });
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.detail, "实例尚未绑定上游资源，无法提交真实删除动作");
  EXPECT_EQ(LoadRow(none.rowID).RequestPath, "/resource");

  // ZJMF: renewal without task id is no_task; cancellation is submitted, its payload overwritten.
  panel_.SetHost(12, {{"domainstatus", "Active"}});
  Instance zjmfInst = UpstreamInstance(Node("zjmf_finance", panel_.port()));
  // Two cycles for 1980 go into the remark, while the billing cycle sent to the panel is the
  // instance's own "monthly".
  UpstreamActionLog renewed = submitRenewUpstreamAction(service(), zjmfInst, order_, 2, 1980, Json::object());
  EXPECT_EQ(renewed.Status, "no_task");
  EXPECT_EQ(renewed.Remark, "魔方财务实例续费：cycles=2 amount=1980");
  EXPECT_EQ(panel_.Calls("POST", "/v1/hosts/12/renew").at(0).Value("billingcycle"), "monthly");
  // The caller's id 1 and type "x" give way to the host's id 12 and "Immediate", and the blank
  // reason to the default text. The source "admin" in the payload is kept and is separate from the
  // action source passed last.
  UpstreamActionLog cancelled = submitTerminateUpstreamAction(
      service(), zjmfInst, std::nullopt, std::nullopt, Json{{"id", 1}, {"type", "x"}, {"reason", " "}, {"source", "admin"}},
      kActionSourceRefund);
  EXPECT_EQ(cancelled.Status, "submitted");
  EXPECT_FALSE(cancelled.UpstreamTaskID.has_value());
  // Converted to nlohmann::json, which sorts its keys, so the comparison does not depend on the
  // order in which the payload was stored.
  EXPECT_EQ(nlohmann::json(jsonAnyValue(cancelled.RequestPayload)),
            nlohmann::json::parse(R"({"id":12,"type":"Immediate","reason":"立即删除","source":"admin"})"));

  // The panel reports failure inside an HTTP 200 reply, so the status in the body has to be
  // checked as well. The code 400 there becomes a 502 for the caller, with the panel's message
  // kept.
  panel_.Script("POST", "/v1/hosts/12/renew", JsonReply(200, {{"status", 400}, {"msg", "余额不足"}}));
  Refusal poor = Refused([&] { submitRenewUpstreamAction(service(), zjmfInst, order_, 1, 990, Json::object()); });
  EXPECT_EQ(poor.status, 502);
  EXPECT_EQ(poor.detail, "魔方财务续费失败：余额不足");
}

}  // namespace
}  // namespace orv::commerce
