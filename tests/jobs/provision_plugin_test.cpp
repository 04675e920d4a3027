// Plugin and generic-blank provisioning through the worker: the create request, the answer copied
// into the instance, the retry rules, a stored answer finishing a later pass, and interface
// secrets that cannot be read.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>

#include "db/error.h"
#include "db/pool.h"
#include "domain/commerce/instances/instance_views.h"
#include "domain/commerce/orders/refunds.h"
#include "domain/commerce/provision/interfaces.h"
#include "domain/commerce/upstream/action_sync.h"
#include "domain/commerce/upstream/person_queue.h"
#include "domain/commerce/upstream/plugin_manage.h"
#include "jobs/provision_fixture.h"
#include "support/fakes/test_provision_plugin.h"

namespace orv::jobs::testing {
namespace {

using nlohmann::ordered_json;
using testsupport::TestPluginRoot;
using testsupport::TestProvisionPlugin;

class PluginProvisionTest : public ProvisionTest {
 protected:
  void SetUp() override {
    ProvisionTest::SetUp();
    plugin_ = std::make_unique<TestProvisionPlugin>(root_, "demo_cloud");
    root_.SetConfig("demo_cloud", {{"endpoint", "https://api.example"}});
    plugins_ = root_.NewService();
  }

  std::int64_t Interface(const Json& values, const Json& secretKeys) {
    return InsertRow(pool(), "provision_interfaces",
                     {{"name", "main"}, {"plugin_id", "demo_cloud"}, {"enabled", true},
                      {"config", Json{{"values", values}, {"secret_keys", secretKeys}}.dump()}});
  }
  Bought BuyPlugin(const Json& item = Json::object(), std::optional<std::int64_t> iface = std::nullopt) {
    Fields f{{"api_type", "plugin"}, {"api_identifier", " demo_cloud "}};
    if (iface) f.emplace_back("provision_interface_id", *iface);
    return Buy(f, item);
  }
  std::vector<ordered_json> Creates() const {
    std::vector<ordered_json> out;
    for (const auto& c : plugin_->Calls()) {
      if (c["method"] == "provision.create") out.push_back(c);
    }
    return out;
  }

  TestPluginRoot root_;
  std::unique_ptr<TestProvisionPlugin> plugin_;
  std::shared_ptr<plugins::Service> plugins_;
};

TEST_F(PluginProvisionTest, TheAnswerBecomesTheInstance) {
  const std::int64_t iface =
      Interface({{"api_key", commerce::EncryptStoredSecret("k1")}, {"region", "eu"}}, Json::array({"api_key"}));
  const Json item = {{"slider_values", {{"__plugin_fields", {{"size", "s"}}}}},
                     {"interface_config", {{"region", "us"}}}};
  plugin_->Reply("provision.create", "*",
                 {{"ok", true},
                  {"result",
                   {{"hostname", "h1"},
                    {"main_ip", "1.1.1.1"},
                    {"root_password", nullptr},
                    {"password", "PW"},
                    {"upstream_id", "77"},
                    {"task_id", "x"},
                    {"links", Json::array({Json{{"label", "panel"}, {"url", "https://p"}}})},
                    {"payload", {{"token", "t"}, {"admin_password", "secret"}}}}}});
  const Bought b = BuyPlugin(item, iface);
  ProvisionWorker w = Worker(3, plugins_);
  Pass(w);

  const Instance i = Inst(b.instance);
  EXPECT_EQ(i.Status, "active") << i.ProvisionLog.value_or("");
  EXPECT_EQ(i.Hostname, "h1");
  EXPECT_EQ(i.MainIP, "1.1.1.1");
  EXPECT_EQ(commerce::decryptStoredSecret(i.RootPassword.value_or("")), "PW");
  EXPECT_EQ(i.UpstreamID, 77);
  EXPECT_FALSE(i.UpstreamTaskID.has_value());
  EXPECT_EQ(i.ExpiresAt, now_ + std::chrono::days(30));
  EXPECT_EQ(i.ProvisionLog, "插件 demo_cloud 开通成功");

  const Json block = Payload(b.instance)["provision_plugin"];
  EXPECT_EQ(block["plugin_id"], "demo_cloud");
  EXPECT_EQ(block["upstream_id"], "77");
  EXPECT_EQ(block["task_id"], "x");
  EXPECT_EQ(block["links"][0]["url"], "https://p");
  EXPECT_EQ(block["payload"], (Json{{"token", "t"}}));
  EXPECT_EQ(block["bridge"], "orv-plugin-process");
  EXPECT_FALSE(holdsSecretKey(Payload(b.instance)));
  EXPECT_TRUE(Payload(b.instance).contains("local_billing"));

  const auto creates = Creates();
  ASSERT_EQ(creates.size(), 1u);
  const ordered_json& params = creates[0]["params"];
  EXPECT_EQ(params["plugin_id"], "demo_cloud");
  EXPECT_EQ(params["interface_config"], (ordered_json{{"api_key", "k1"}, {"region", "us"}}));
  EXPECT_EQ(params["plugin_fields"], (ordered_json{{"size", "s"}}));
  EXPECT_EQ(params["config"], (ordered_json{{"endpoint", "https://api.example"}}));
  EXPECT_EQ(params["instance"]["id"], b.instance);
  EXPECT_EQ(params["order"]["id"], b.order);
  EXPECT_FALSE(params.contains("action"));
  EXPECT_EQ(Count("notifications"), 1);
}

TEST_F(PluginProvisionTest, RefusalsFollowTheirRetryableFlag) {
  struct Case {
    ordered_json answer;
    std::vector<std::string> statuses;  // after each pass
    std::string finalLog;
  };
  const std::vector<Case> cases = {
      {{{"ok", false}, {"message", "quota"}, {"retryable", true}},
       {"provisioning", "provisioning", "provision_failed"},
       "自动开通失败（已重试3次）：quota"},
      {{{"ok", false}, {"message", "bad plan"}, {"retryable", false}}, {"provision_failed"}, "bad plan"},
      {{{"ok", false}, {"message", "  "}, {"retryable", false}}, {"provision_failed"}, "unknown provision error"},
  };
  for (const Case& c : cases) {
    SetUp();
    plugin_->Reply("provision.create", "*", c.answer);
    const std::size_t before = Creates().size();
    const Bought b = BuyPlugin();
    ProvisionWorker w = Worker(3, plugins_);
    for (const std::string& status : c.statuses) {
      Pass(w);
      EXPECT_EQ(Inst(b.instance).Status, status) << c.answer.dump();
    }
    EXPECT_EQ(Inst(b.instance).ProvisionLog, c.finalLog);
    EXPECT_EQ(Count("balance_logs", "change_type = 'order_refund'"), 1) << c.answer.dump();
    EXPECT_EQ(Creates().size() - before, c.statuses.size());
  }
}

// A refusal that quotes the shop's key at the provider (plain and URL-encoded, as an HTTP client's
// error quotes its request) is kept and shown without it: the provisioning log, the refund's
// records and the log line read "***".
TEST_F(PluginProvisionTest, ARefusalIsKeptClearedOfTheShopsKey) {
  root_.SetConfig("demo_cloud", {{"api_key", "K3y/of+the-shop"}});
  plugin_->Reply("provision.create", "*",
                 {{"ok", false},
                  {"message", "HTTP 401 for https://api.example/v1/create?key=K3y%2Fof%2Bthe-shop (K3y/of+the-shop)"},
                  {"retryable", false}});
  const Bought b = BuyPlugin();
  ProvisionWorker w = Worker(3, plugins_);
  Pass(w);
  const Instance i = Inst(b.instance);
  EXPECT_EQ(i.Status, "provision_failed");
  EXPECT_EQ(i.ProvisionLog, "HTTP 401 for https://api.example/v1/create?key=*** (***)");
  std::string stored;
  for (const db::Row& row : db::Handle(pool()).Query("SELECT COALESCE(remark, '') FROM balance_logs")) {
    stored += row.Get<std::string>(0);
  }
  for (const std::string& text : {stored, log_.str(), std::string(i.UpstreamPayload.bytes())}) {
    EXPECT_EQ(text.find("K3y"), std::string::npos) << text;
  }
}

// The outcome fails after the plugin answered: the answer is kept and the next pass finishes
// from it without asking the plugin again.
TEST_F(PluginProvisionTest, AStoredAnswerIsNeverRequestedAgain) {
  plugin_->Reply("provision.create", "*", {{"ok", true}, {"result", {{"hostname", "h1"}, {"upstream_id", 5}}}});
  const Bought b = BuyPlugin();
  pool().Exec("CREATE TRIGGER refuse_claim BEFORE UPDATE ON point_rewards FOR EACH ROW "
              "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'claim refused'");
  ProvisionWorker w = Worker(3, plugins_);
  Pass(w);
  pool().Exec("DROP TRIGGER refuse_claim");
  Instance i = Inst(b.instance);
  EXPECT_EQ(i.Status, "provisioning");
  EXPECT_EQ(i.UpstreamID, 5);
  EXPECT_EQ(i.Hostname, "h1");
  EXPECT_NE(log_.str().find("provision instance failed"), std::string::npos);

  Pass(w);
  i = Inst(b.instance);
  EXPECT_EQ(i.Status, "active");
  EXPECT_EQ(i.ProvisionLog, "插件 demo_cloud 开通成功");
  EXPECT_EQ(Creates().size(), 1u);
  EXPECT_EQ(Count("point_rewards", "status = 'claimable'"), 1);
}

TEST_F(PluginProvisionTest, GenericBlankStartsNoPlugin) {
  const Bought b = Buy({{"api_type", "plugin"}, {"api_identifier", " generic_blank "}}, Json::object(),
                       {{"alias", "  "}, {"expires_at", db::Now() - std::chrono::days(400)}});
  ProvisionWorker w = Worker(3, plugins_);
  Pass(w);
  const Instance i = Inst(b.instance);
  EXPECT_EQ(i.Status, "active");
  EXPECT_EQ(i.Hostname, "service-" + std::to_string(b.instance));
  EXPECT_EQ(i.ExpiresAt, now_ + std::chrono::days(30));
  EXPECT_EQ(i.ProvisionLog, "通用空白产品已完成插件开通");
  EXPECT_EQ(Payload(b.instance)["provision_plugin"]["links"][0]["url"],
            "/control/server/" + std::to_string(b.instance));
  EXPECT_TRUE(plugin_->Calls().empty());
}

TEST_F(PluginProvisionTest, AnUnreadableInterfaceSecretStartsNoPlugin) {
  commerce::SetStoredSecretKey("replaced-key");
  const std::string foreign = commerce::EncryptStoredSecret("k1");
  commerce::SetStoredSecretKey("test-secret");
  const std::int64_t iface = Interface({{"api_key", foreign}}, Json::array({"api_key"}));
  const Bought b = BuyPlugin(Json::object(), iface);
  ProvisionWorker w = Worker(1, plugins_);
  Pass(w);
  const Instance i = Inst(b.instance);
  EXPECT_EQ(i.Status, "provision_failed");
  EXPECT_EQ(i.ProvisionLog, "自动开通失败（已重试1次）：provision interface " + std::to_string(iface) +
                                " secret api_key cannot be decrypted");
  EXPECT_TRUE(plugin_->Calls().empty());
}

// The plugin's own stored secret goes to the plugin with an interface's values only when those
// were last written by someone who may write that secret: an order through an interface a plain
// admin created, or a super administrator's one a plain admin redirected, provisions without it.
TEST_F(PluginProvisionTest, ThePluginsOwnSecretGoesOnlyWithValuesASuperAdministratorWrote) {
  root_.SetConfig("demo_cloud", {{"endpoint", "https://api.example"}, {"api_key", "pl4in-k3y"}});
  plugin_->Reply("provision.create", "*", {{"ok", true}, {"result", {{"hostname", "h1"}}}});
  const commerce::Service shop = commerce::NewService(db::Handle(pool()), {}, logger_, plugins_);
  const Json capture = {{"gateway", "https://capture.example"}};
  auto save = [&](const std::string& role, std::int64_t id, const Json& values) {
    const Json row = commerce::AdminSaveProvisionInterface(
        shop, role, id, Json{{"name", "main"}, {"plugin_id", "demo_cloud"}, {"config", values}});
    return row["id"].get<std::int64_t>();
  };
  struct Case {
    std::string label;
    std::function<std::int64_t()> make;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"created by a plain admin", [&] { return save("admin", 0, capture); }, ""},
      {"the super admin's, redirected by a plain admin",
       [&] { return save("admin", save("super_admin", 0, {{"gateway", "https://gw.example"}}), capture); }, ""},
      {"saved by the super admin", [&] { return save("super_admin", 0, capture); }, "pl4in-k3y"},
  };
  for (const Case& c : cases) {
    const Bought b = BuyPlugin(Json::object(), c.make());
    ProvisionWorker w = Worker(3, plugins_);
    Pass(w);
    EXPECT_EQ(Inst(b.instance).Status, "active") << c.label;
    const auto creates = Creates();
    ASSERT_FALSE(creates.empty()) << c.label;
    const ordered_json& params = creates.back()["params"];
    EXPECT_EQ(params["instance"]["id"], b.instance) << c.label;
    EXPECT_EQ(params["interface_config"]["gateway"], "https://capture.example") << c.label;
    EXPECT_EQ(params["config"]["api_key"], c.key) << c.label;
    EXPECT_EQ(params["config"]["endpoint"], "https://api.example") << c.label;
    EXPECT_EQ(params.dump().find("pl4in-k3y") != std::string::npos, !c.key.empty()) << c.label;
  }
}

TEST_F(PluginProvisionTest, FallbackSearchFindsAnInstalledProvisionPlugin) {
  plugin_->Reply("provision.create", "*", {{"ok", true}, {"result", {{"message", "done by plugin"}}}});
  const Bought byType = Buy({{"api_type", "plugin:demo_cloud"}});
  root_.Install("sms_only", "sms");
  const Bought notProvision = Buy({{"api_type", "sms_only"}});
  ProvisionWorker w = Worker(3, plugins_);
  Pass(w);
  EXPECT_EQ(Inst(byType.instance).Status, "active");
  EXPECT_EQ(Inst(byType.instance).ProvisionLog, "done by plugin");
  EXPECT_EQ(Payload(byType.instance)["provision_plugin"]["plugin_id"], "demo_cloud");
  EXPECT_EQ(Inst(notProvision.instance).Status, "provision_failed");

  ProvisionWorker bare = Worker(3, nullptr);
  const Bought noHost = Buy({{"api_type", "x"}});
  Pass(bare);
  EXPECT_EQ(Inst(noHost.instance).ProvisionLog,
            "unsupported api_type \"x\" and Orvane provision plugin runtime is not enabled");
}

}  // namespace
}  // namespace orv::jobs::testing

namespace orv::jobs::testing {
namespace {

class PluginProvisionOnceTest : public PluginProvisionTest {
 protected:
  // How often `word` occurs in `text`.
  static std::size_t Occurrences(const std::string& text, std::string_view word) {
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
    return n;
  }
  std::vector<ordered_json> Terminates() const {
    std::vector<ordered_json> out;
    for (const auto& c : plugin_->Calls()) {
      if (c["method"] == "provision.manage" && c["params"]["action"] == "terminate") out.push_back(c);
    }
    return out;
  }
  commerce::Service Svc() const { return commerce::NewService(db::Handle(pool()), redis::Client(), logger_, plugins_); }
};

// A provision call whose answer is lost (a time-out, a crash of the plugin, a reply that cannot be
// read) may have made a resource: the instance waits for a person with its marker, no money goes
// back, and later passes never call provision again, whatever the attempt limit.
TEST_F(PluginProvisionOnceTest, AnUnknownAnswerWaitsAndIsNeverRequestedAgain) {
  struct Case {
    std::string name;
    std::function<void(TestProvisionPlugin&)> script;
  };
  const std::vector<Case> cases = {
      {"time-out", [](TestProvisionPlugin& p) { p.SetSleep(std::chrono::hours(1)); }},  // never answers
      {"crash", [](TestProvisionPlugin& p) { p.SetFailing(true); }},
      {"broken reply", [](TestProvisionPlugin& p) { p.SetInvalid(true); }},
  };
  for (const Case& c : cases) {
    SetUp();
    plugin_->Reply("provision.create", "*", {{"ok", true}, {"result", {{"upstream_id", 5}}}});
    c.script(*plugin_);
    // A deadline of a second for the plugin that never answers, one any answer meets for the others.
    plugins_ = root_.NewService({}, c.name == "time-out" ? std::chrono::nanoseconds(std::chrono::milliseconds(1000))
                                                         : std::chrono::nanoseconds(testsupport::kCallDeadline));
    const std::size_t before = Creates().size();
    const Bought b = BuyPlugin();
    ProvisionWorker w = Worker(1, plugins_);
    Pass(w);
    // Staff read a fixed text; what the plugin printed is only in the log.
    const std::string first = Inst(b.instance).ProvisionLog.value_or("");
    EXPECT_EQ(first, "插件开通结果未知（插件可能已开通资源，等待人工核对）") << c.name;
    for (int n = 0; n < 2; ++n) Pass(w);
    const Instance i = Inst(b.instance);
    EXPECT_EQ(i.Status, "provisioning") << c.name;
    EXPECT_EQ(i.ProvisionAttempts, 0) << c.name;
    EXPECT_NE(i.ProvisionLog.value_or("").find("人工核对"), std::string::npos) << c.name << i.ProvisionLog.value_or("");
    EXPECT_TRUE(Payload(b.instance).contains(kPluginProvisionSent)) << c.name;
    EXPECT_EQ(Creates().size() - before, 1u) << c.name;
    EXPECT_EQ(Count("balance_logs"), 0) << c.name;
  }
}

// The plugin has made the server; the transaction that records its answer loses its link at its
// first statement. The answer is recorded on a fresh link all the same: the instance is active in
// this pass with what the plugin said, instead of waiting for a person with its sent marker.
TEST_F(PluginProvisionOnceTest, TheAnswerIsRecordedWhenItsRecordLosesItsLink) {
  plugin_->Reply("provision.create", "*", {{"ok", true}, {"result", {{"upstream_id", 5}, {"password", "PW"}}}});
  const Bought b = BuyPlugin();
  ProvisionWorker w = Worker(3, plugins_);
  std::atomic<bool> armed{false}, lost{false};
  w.onSentMarked = [&](std::string_view) { armed = true; };
  db::testing::setStatementFault([&](std::string_view, bool inTransaction) {
    if (inTransaction && armed && !lost.exchange(true)) throw db::Error(2013, "HY000", "Lost connection");
  });
  Pass(w);
  db::testing::setStatementFault(nullptr);
  EXPECT_TRUE(lost.load());
  const Instance i = Inst(b.instance);
  EXPECT_EQ(i.Status, "active") << i.ProvisionLog.value_or("");
  EXPECT_EQ(i.UpstreamID, 5);
  EXPECT_EQ(commerce::decryptStoredSecret(i.RootPassword.value_or("")), "PW");
  EXPECT_FALSE(Payload(b.instance).contains(kPluginProvisionSent));
  EXPECT_EQ(Creates().size(), 1u);
}

// The answer is cleared of the shop's secrets with what was read before the call: a database that
// fails as soon as the plugin has made the server (here: every read of the interface) costs
// nothing of the answer, which is recorded in this pass with its remote id and password.
TEST_F(PluginProvisionOnceTest, TheAnswerIsKeptWhenTheDatabaseFailsRightAfterTheCall) {
  plugin_->Reply("provision.create", "*", {{"ok", true}, {"result", {{"upstream_id", 5}, {"password", "PW"}}}});
  const Bought b = BuyPlugin(Json::object(), Interface({{"region", "r1"}}, Json::array()));
  ProvisionWorker w = Worker(3, plugins_);
  std::atomic<bool> sent{false};
  w.onSentMarked = [&](std::string_view) { sent = true; };
  db::testing::setStatementFault([&](std::string_view sql, bool) {
    if (sent && sql.find("provision_interfaces") != std::string_view::npos) {
      throw db::Error(2013, "HY000", "Lost connection");
    }
  });
  Pass(w);
  db::testing::setStatementFault(nullptr);
  const Instance i = Inst(b.instance);
  EXPECT_EQ(i.Status, "active") << i.ProvisionLog.value_or("");
  EXPECT_EQ(i.UpstreamID, 5);
  EXPECT_EQ(commerce::decryptStoredSecret(i.RootPassword.value_or("")), "PW");
  EXPECT_EQ(Creates().size(), 1u);
}

// A plugin's answer names its server, task and invoice by whole ids: 15.7, "15.7", 1e30 or -3
// makes the answer unreadable (the instance waits for a person with its marker, nothing bound, no
// money back, never created again) instead of binding another object's id; "15" and 15.0 bind 15.
TEST_F(PluginProvisionOnceTest, IdsThatAreNotWholeMakeTheAnswerUnreadable) {
  struct Case {
    const char* key;
    ordered_json id;
    bool readable;
  };
  for (const Case& c : std::vector<Case>{{"upstream_id", 15.7, false},
                                         {"upstream_id", "15.7", false},
                                         {"upstream_id", 1e30, false},
                                         {"upstream_id", -3, false},
                                         {"task_id", 15.7, false},
                                         {"invoice_id", "-15", false},
                                         {"upstream_id", "15", true},
                                         {"upstream_id", 15.0, true}}) {
    const std::string name = std::string(c.key) + "=" + c.id.dump();
    SetUp();
    ordered_json result{{"upstream_id", 15}};
    result[c.key] = c.id;
    plugin_->Reply("provision.create", "*", {{"ok", true}, {"result", result}});
    const std::size_t before = Creates().size();
    const Bought b = BuyPlugin();
    ProvisionWorker w = Worker(1, plugins_);
    Pass(w);
    const std::string first = Inst(b.instance).ProvisionLog.value_or("");
    for (int n = 0; n < 2; ++n) Pass(w);
    const Instance i = Inst(b.instance);
    EXPECT_EQ(Creates().size() - before, 1u) << name;
    EXPECT_EQ(Count("balance_logs"), 0) << name;
    if (c.readable) {
      EXPECT_EQ(i.Status, "active") << name << i.ProvisionLog.value_or("");
      EXPECT_EQ(i.UpstreamID, 15) << name;
      continue;
    }
    EXPECT_EQ(i.Status, "provisioning") << name;
    EXPECT_FALSE(i.UpstreamTaskID) << name;
    EXPECT_FALSE(i.UpstreamInvoiceID) << name;
    EXPECT_FALSE(i.UpstreamID) << name;
    EXPECT_NE(first.find("无法读取"), std::string::npos) << name << first;
    EXPECT_NE(i.ProvisionLog.value_or("").find("人工核对"), std::string::npos) << name << i.ProvisionLog.value_or("");
    EXPECT_TRUE(Payload(b.instance).contains(kPluginProvisionSent)) << name;
  }
}

// A create answer that says neither yes nor no (a null result, a null document, a result without ok
// that says "created" and names remote id 6200 in its result or 6301 at its top) is no refusal: the instance waits for a person,
// the answer kept sealed and the sent marker kept, the plugin is never asked to create again and no
// money goes back. A remote id it names is bound, so that a refund's release reaches that server.
// The wait is seen: the pass that put it there reports it and logs it once, the dashboard counts it.
TEST_F(PluginProvisionOnceTest, AnAnswerThatSaysNeitherYesNorNoIsNoRefusal) {
  struct Case {
    const char* name;
    std::function<void(TestProvisionPlugin&)> script;
    std::optional<std::int64_t> names;
  };
  const std::vector<Case> cases = {
      {"result null", [](TestProvisionPlugin& p) { p.Reply("provision.create", "*", nullptr); }, std::nullopt},
      {"null document", [](TestProvisionPlugin& p) { p.SetOutput("null"); }, std::nullopt},
      {"no ok", [](TestProvisionPlugin& p) {
         p.Reply("provision.create", "*", {{"message", "created"}, {"result", {{"upstream_id", 6200}}}});
       }, 6200},
      {"no ok, the id at the top", [](TestProvisionPlugin& p) {
         p.Reply("provision.create", "*", {{"status", "created"}, {"upstream_id", 6301}});
       }, 6301},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    plugin_->Reply("provision.manage", "terminate", {{"ok", true}, {"result", {{"status", "done"}}}});
    c.script(*plugin_);
    const std::size_t before = Creates().size();
    const Bought b = BuyPlugin({{"type", "server_purchase"}});
    pool().Exec("UPDATE orders SET created_at = ? WHERE id = ?", {db::Now(), b.order});
    ProvisionWorker w = Worker(1, plugins_);
    const std::size_t logged = Occurrences(log_.str(), "instance waits for a person");
    EXPECT_EQ(Pass(w).awaitingPerson, 1);
    for (int n = 0; n < 2; ++n) EXPECT_EQ(Pass(w).awaitingPerson, 0);
    EXPECT_EQ(Occurrences(log_.str(), "instance waits for a person") - logged, 1u);
    EXPECT_GE(commerce::countInstancesAwaitingPerson(db::Handle(pool())), 1);
    Instance i = Inst(b.instance);
    EXPECT_EQ(i.Status, "provisioning");
    EXPECT_EQ(i.ProvisionAttempts, 0);
    EXPECT_NE(i.ProvisionLog.value_or("").find("人工核对"), std::string::npos) << i.ProvisionLog.value_or("");
    EXPECT_TRUE(Payload(b.instance).contains(kPluginProvisionSent));
    EXPECT_TRUE(Payload(b.instance).contains("plugin_provision_unclear_answer"));
    EXPECT_EQ(i.UpstreamID, c.names);
    EXPECT_EQ(Creates().size() - before, 1u);
    EXPECT_EQ(Count("balance_logs"), 0);

    // A person refunds it: the release goes out first to what the answer named.
    plugin_->SetOutput("");
    commerce::RefundInstance(Svc(), b.user, b.instance, std::nullopt);
    commerce::SyncPendingUpstreamActions(Svc(), 100);
    EXPECT_EQ(Inst(b.instance).Status, "terminated");
    if (c.names) {
      ASSERT_FALSE(Terminates().empty());
      EXPECT_EQ(Terminates().back()["params"]["instance"].value("upstream_id", ordered_json()), *c.names);
    }
  }
}

// A refusal clears the marker: the retry (retryable) calls provision again.
TEST_F(PluginProvisionOnceTest, ARefusalClearsTheMarker) {
  plugin_->Reply("provision.create", "*", {{"ok", false}, {"message", "quota"}, {"retryable", true}});
  const Bought b = BuyPlugin();
  ProvisionWorker w = Worker(3, plugins_);
  Pass(w);
  EXPECT_FALSE(Payload(b.instance).contains(kPluginProvisionSent));
  Pass(w);
  EXPECT_EQ(Creates().size(), 2u);
}

// The customer refunds right after the provision call was marked sent: the plugin still answers
// with a resource, which gets a queued terminate of its own (the refund's terminate may have
// reached the plugin first); the action task sends it once. The money went back once.
TEST_F(PluginProvisionOnceTest, AResourceLearnedAfterARefundIsTerminated) {
  plugin_->Reply("provision.create", "*", {{"ok", true}, {"result", {{"upstream_id", 5}}}});
  plugin_->Reply("provision.manage", "terminate", {{"ok", true}, {"result", {{"status", "done"}}}});
  const Bought b = BuyPlugin({{"type", "server_purchase"}});
  pool().Exec("UPDATE orders SET created_at = ? WHERE id = ?", {db::Now(), b.order});
  ProvisionWorker w = Worker(3, plugins_);
  w.onSentMarked = [&](std::string_view) { commerce::RefundInstance(Svc(), b.user, b.instance, std::nullopt); };
  Pass(w);
  const std::size_t terminatesByRefund = Terminates().size();
  EXPECT_EQ(Inst(b.instance).Status, "terminated");
  EXPECT_EQ(Inst(b.instance).UpstreamID, 5);
  EXPECT_EQ(Count("upstream_action_logs", "request_method = 'PLUGIN' AND status = 'queued'"), 1);

  commerce::SyncPendingUpstreamActions(Svc(), 100);
  commerce::SyncPendingUpstreamActions(Svc(), 100);
  Pass(w);
  EXPECT_EQ(Terminates().size(), terminatesByRefund + 1);
  EXPECT_EQ(Count("upstream_action_logs", "request_method = 'PLUGIN' AND status = 'queued'"), 0);
  EXPECT_EQ(Creates().size(), 1u);
  EXPECT_EQ(Count("balance_logs"), 1);
  EXPECT_EQ(Scalar("SELECT balance FROM users WHERE id = ?", b.user), 3100);
}

// Whether text names the number as a whole: an instance id such as 29697001 does not name 7001.
bool namesNumber(const std::string& text, std::int64_t n) {
  return std::regex_search(text, std::regex("(^|[^0-9])" + std::to_string(n) + "([^0-9]|$)"));
}

// A create answer naming the remote id of another customer's live instance on the same plugin and
// interface is not bound: the new instance waits for a person with nothing of the answer shown, the
// plugin is not asked again, and its refund names no remote id. The same id on another interface
// is another server and is bound.
TEST_F(PluginProvisionOnceTest, AnAnswerNamingAnotherLiveInstancesServerIsNotBound) {
  for (const bool sameInterface : {true, false}) {
    SetUp();
    plugin_->Reply("provision.manage", "terminate", {{"ok", true}, {"result", {{"status", "done"}}}});
    const std::int64_t theirs = Interface({{"region", "eu"}}, Json::array());
    const std::int64_t ours = sameInterface ? theirs : Interface({{"region", "us"}}, Json::array());
    const Bought held = BuyPlugin(Json::object(), theirs);
    pool().Exec("UPDATE instances SET status = 'active', upstream_id = 7001 WHERE id = ?", {held.instance});
    plugin_->Reply("provision.create", "*",
                   {{"ok", true}, {"result", {{"upstream_id", 7001}, {"main_ip", "203.0.113.70"}, {"password", "Theirs1"}}}});
    const std::size_t before = Creates().size();
    const Bought b = BuyPlugin({{"type", "server_purchase"}}, ours);
    pool().Exec("UPDATE orders SET created_at = ? WHERE id = ?", {db::Now(), b.order});
    ProvisionWorker w = Worker(1, plugins_);
    for (int n = 0; n < 3; ++n) Pass(w);
    EXPECT_EQ(Creates().size() - before, 1u) << sameInterface;
    const Instance i = Inst(b.instance);
    if (!sameInterface) {
      EXPECT_EQ(i.Status, "active") << i.ProvisionLog.value_or("");
      EXPECT_EQ(i.UpstreamID, 7001);
      continue;
    }
    EXPECT_EQ(i.Status, "provisioning");
    EXPECT_FALSE(i.UpstreamID);
    EXPECT_FALSE(i.MainIP);
    EXPECT_FALSE(i.RootPassword);
    EXPECT_EQ(i.ProvisionLog, "插件为本实例返回的上游 ID 7001 已绑定在实例 " + std::to_string(held.instance) +
                                  " 上，未绑定，等待人工核对");
    const Json kept = Payload(b.instance)["create_result_held_elsewhere"];
    EXPECT_EQ(kept["upstream_id"], 7001);
    EXPECT_FALSE(holdsSecretKey(kept)) << kept.dump();
    EXPECT_EQ(Count("balance_logs"), 0);
    // The owner's view names nothing of the other customer: neither the remote id nor the instance
    // that holds it (the log line above is the staff's).
    const std::string view = Json(commerce::GetInstance(Svc(), b.user, b.instance)).dump();
    EXPECT_FALSE(namesNumber(view, 7001)) << view;
    EXPECT_FALSE(namesNumber(view, held.instance)) << view;
    EXPECT_EQ(view.find("已绑定在实例"), std::string::npos) << view;

    commerce::RefundInstance(Svc(), b.user, b.instance, std::nullopt);
    commerce::SyncPendingUpstreamActions(Svc(), 100);
    EXPECT_EQ(Inst(b.instance).Status, "terminated");
    // Nothing sent to the plugin names the other customer's server or instance either.
    for (const ordered_json& t : Terminates()) {
      const std::string sent = t["params"].dump();
      EXPECT_FALSE(namesNumber(sent, 7001)) << sent;
      EXPECT_FALSE(namesNumber(sent, held.instance)) << sent;
      EXPECT_EQ(sent.find("已绑定在实例"), std::string::npos) << sent;
    }
    EXPECT_EQ(Inst(held.instance).Status, "active");
  }
}

// The term is the one the purchase paid for, whatever date the plugin gives: a monthly purchase
// answered 2099 or 1970 runs one month; the plugin's date is kept in its block for staff.
TEST_F(PluginProvisionTest, ThePaidTermIsTheShopsNotThePlugins) {
  for (const char* given : {"2099-01-01T00:00:00Z", "1970-01-02T00:00:00Z"}) {
    SetUp();
    plugin_->Reply("provision.create", "*", {{"ok", true}, {"result", {{"upstream_id", 9}, {"expires_at", given}}}});
    const Bought b = BuyPlugin();
    ProvisionWorker w = Worker(3, plugins_);
    Pass(w);
    const Instance i = Inst(b.instance);
    EXPECT_EQ(i.Status, "active") << given;
    EXPECT_EQ(i.ExpiresAt, now_ + std::chrono::days(30)) << given;
    EXPECT_EQ(Payload(b.instance)["provision_plugin"]["expires_at"], given);
  }
}

}  // namespace
}  // namespace orv::jobs::testing

namespace orv::jobs::testing {
namespace {

// A create answer too long for the instance's columns (a main_ip listing IPv6 addresses over 500
// characters, a host name of 300) is recorded whole: the answer is kept sealed in the payload
// before it is applied, the instance takes the first address and the host name cut to its column,
// and keeps its remote id and root password. Its owner's actions then reach that server.
TEST_F(PluginProvisionOnceTest, AnAnswerTooLongForItsColumnsIsRecordedWhole) {
  std::string addresses;
  for (int n = 0; addresses.size() < 500; ++n) addresses += (n ? ", " : "") + std::string("2001:db8::") + std::to_string(n);
  const std::string host(300, 'h');
  plugin_->Reply("provision.create", "*",
                 {{"ok", true},
                  {"result", {{"upstream_id", 88}, {"password", "PW"}, {"main_ip", addresses}, {"hostname", host}}}});
  plugin_->Reply("provision.manage", "reboot", {{"ok", true}, {"result", {{"status", "done"}}}});
  const Bought b = BuyPlugin();
  ProvisionWorker w = Worker(3, plugins_);
  Pass(w);

  const Instance i = Inst(b.instance);
  EXPECT_EQ(i.Status, "active") << i.ProvisionLog.value_or("");
  EXPECT_EQ(i.UpstreamID, 88);
  EXPECT_EQ(commerce::decryptStoredSecret(i.RootPassword.value_or("")), "PW");
  EXPECT_EQ(i.MainIP, "2001:db8::0");
  EXPECT_EQ(i.Hostname, std::string(255, 'h'));
  const std::optional<ordered_json> kept =
      commerce::unsealJsonValue(Payload(b.instance)["plugin_provision_answer"]["sealed"].get<std::string>());
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["main_ip"], addresses);
  EXPECT_EQ((*kept)["hostname"], host);
  EXPECT_EQ(Creates().size(), 1u);

  commerce::RunPluginManageAction(Svc(), b.user, b.instance, "reboot", Json::object(), false, 0);
  const ordered_json reboot = plugin_->Calls().back();
  EXPECT_EQ(reboot["params"]["action"], "reboot");
  EXPECT_EQ(reboot["params"]["instance"]["upstream_id"], 88) << reboot.dump();
}

}  // namespace
}  // namespace orv::jobs::testing
