// The plugin diagnostics report through the settings tree, against MariaDB and test plugins.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "db/record.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/plugin_admin/diagnostics.h"
#include "support/seed.h"
#include "plugin_admin_fixture.h"

namespace orv::commerce::testing {
namespace {

using testsupport::Fields;
using testsupport::InsertRow;
using testsupport::SeedSetting;

// Three cases fill settings, plugin folders and tables, fetch the diagnostics report over HTTP and
// check what it says. They cover a service without a plugin host or a database, the state of the
// four channels, and the checks on provisioning, secrets and identity records. Report() asks the
// fixture's own tree, while a service lacking one part is mounted on a tree of its own. A finding
// can show up both inside its section and in the top-level warnings list, so the checks look at
// both. Each report is a snapshot of one request, so the data must be in place before it is
// fetched.
constexpr char kPath[] = "/api/v1/admin/settings/plugin-diagnostics";

// Keeps the order of the warnings, so comparing the whole result also checks their order and that
// there are no others.
std::vector<std::string> messages(const Json& warnings) {
  std::vector<std::string> out;
  for (const auto& w : warnings) out.push_back(w["message"].get<std::string>());
  return out;
}

// The result points into the given report, so it must not be used once that report is reassigned
// or gone. An unknown type throws, which fails the test with the type's name.
const Json& channel(const Json& report, const std::string& type) {
  for (const auto& c : report["channels"]) {
    if (c["type"] == type) return c;
  }
  throw std::runtime_error("no channel " + type);
}

// Adds the stored-secret key and the report request to the plugin fixture.
class DiagnosticsTest : public PluginAdminTest {
 protected:
  // The key is set first, so it is in place before the base fixture makes the host, the service
  // and the tree, and before a case calls EncryptStoredSecret.
  void SetUp() override {
    SetStoredSecretKey("diagnostics-test-signing-secret");
    PluginAdminTest::SetUp();
  }

  // Uses EXPECT because ASSERT needs a function returning void. A status other than 200 is
  // therefore recorded with its body, and the caller still goes on with whatever data the reply
  // holds.
  Json Report() {
    Reply r = Do("GET", kPath);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.data();
  }

  static db::Time minutesAgo(int minutes) { return db::Now() - std::chrono::minutes(minutes); }
};

// Leaves out the host, then gives a host without plugins, then leaves out the database. The route
// answers 200 each time and a missing part becomes a warning: an error without the host, a mere
// warning without the database.
TEST_F(DiagnosticsTest, NoHostEmptyRunAndNoDatabase) {
  auto noHost = settingsTree(std::make_shared<const Service>(NewService(db::Handle(pool()), {}, logger_, nullptr)));
  Reply bare = Serve(*noHost, "GET", kPath, nullptr, "admin");
  ASSERT_EQ(bare.status, 200);
  EXPECT_EQ(messages(bare.data()["warnings"]), std::vector<std::string>{"插件运行环境未启用"});
  // Converting to nlohmann::json sorts the members, so only content counts. The equality also
  // shows that the summary has just these three members here, against twelve when the host is
  // present.
  EXPECT_EQ(nlohmann::json(bare.data()["summary"]),
            nlohmann::json({{"issue_count", 1}, {"error_count", 1}, {"warning_count", 0}}));
  EXPECT_EQ(bare.data()["provision"], emptyPluginDiagnostics()["provision"]);

  const Json empty = Report();
  EXPECT_TRUE(empty["warnings"].empty()) << empty["warnings"].dump();
  // These are the four types the next case looks up: email, sms, verification and payment. They
  // are listed even with no plugin installed.
  ASSERT_EQ(empty["channels"].size(), 4u);
  for (const auto& c : empty["channels"]) {
    EXPECT_EQ(c["status"], "disabled");
    EXPECT_EQ(c["total_plugins"], 0);
  }
  EXPECT_EQ(empty["summary"].size(), 12u);
  const std::string at = empty["summary"]["generated_at"].get<std::string>();
  EXPECT_EQ(at.size(), 20u) << at;  // 2026-01-02T03:04:05Z
  EXPECT_EQ(at.back(), 'Z');

  auto noDB = settingsTree(std::make_shared<const Service>(NewService(db::Handle(), {}, logger_, host_)));
  Reply off = Serve(*noDB, "GET", kPath, nullptr, "admin");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(messages(off.data()["warnings"]), std::vector<std::string>{"数据库未启用，无法执行开通巡检"});
  EXPECT_EQ(off.data()["summary"]["warning_count"], 1);
  EXPECT_EQ(off.data()["summary"]["error_count"], 0);

  EXPECT_EQ(Do("GET", kPath, nullptr, "user").status, 403);
}

// Sets up one situation per channel, then changes settings between reports to see which findings
// follow.
TEST_F(DiagnosticsTest, Channels) {
  // The fields differ in how they are marked and labelled. The number 1 counts as required, since
  // C is reported missing below, and the blank label of e gives way to its key.
  root_.Install("mail_req", "email",
                {{"config_schema",
                  {{"fields",
                    {{{"key", "a"}, {"required", true}},
                     {{"key", "b"}, {"required", "yes"}},
                     {{"key", "c"}, {"required", 1}, {"label", "C"}},
                     {{"key", "d"}, {"required", true}, {"label", "D"}},
                     {{"key", "e"}, {"required", true}, {"label", " "}},
                     {{"key", "f"}, {"required", false}}}}}}});
  // Blank text, an empty array and an empty object count as missing, which gives C, D and e. The
  // values false and 0 are not reported, and f is absent but not required.
  root_.SetConfig("mail_req", {{"a", false}, {"b", 0}, {"c", "  "}, {"d", Json::array()}, {"e", Json::object()}});
  root_.Install("sms_off", "sms");
  root_.Install("pay_a", "payment");
  root_.Install("pay_b", "payment");
  // The folders were added after SetUp made the host, so it has to rescan before SetEnabled can
  // name one of them.
  host_->Refresh();
  host_->SetEnabled("sms_off", "", false);
  SeedSetting(pool(), "notification.email.provider", "plugin:mail_req");
  SeedSetting(pool(), "notification.email.enabled", true);
  SeedSetting(pool(), "notification.sms.provider", "plugin:sms_off");
  SeedSetting(pool(), "notification.sms.enabled", "1");
  // The older provider form carries the id as its third dotted part. Nothing in this case installs
  // aliyun_idcert, yet its channel is expected to be ok and it counts among the enabled plugins.
  SeedSetting(pool(), "verification.provider", "mode.verification.aliyun_idcert.provider:create_provider");
  SeedSetting(pool(), "verification.enabled", true);
  // The setting names pay_b before pay_a, while the warnings below come as pay_a, pay_b, ghost, so
  // they do not follow the order of the setting.
  SeedSetting(pool(), "payment.enabled_plugins", "pay_b,pay_a,ghost");

  Json report = Report();
  const Json& email = channel(report, "email");
  EXPECT_EQ(email["status"], "error");
  EXPECT_EQ(email["missing_required"].size(), 3u);
  const Json& sms = channel(report, "sms");
  // The feature switch is on, but the plugin is off at the host. It stays listed as the current
  // plugin and the enabled list is empty.
  EXPECT_EQ(sms["status"], "disabled");
  EXPECT_EQ(sms["current_plugins"][0]["enabled"], false);
  EXPECT_TRUE(sms["enabled_plugins"].empty());
  const Json& verification = channel(report, "verification");
  EXPECT_EQ(verification["status"], "ok");
  EXPECT_EQ(verification["current_plugins"][0]["id"], "aliyun_idcert");
  // No call-back address anywhere: the payment plugins are not offered, and the report says why.
  const auto noAddress = [](const char* id) {
    return std::string("支付插件 ") + id +
           " 没有回调地址，未向用户提供：请设置 platform.backend_url（本站公开地址）或 payment.notify_url";
  };
  EXPECT_EQ(channel(report, "payment")["warnings"],
            Json::array({noAddress("pay_a"), noAddress("pay_b"), "已选择的插件未安装：ghost"}));
  EXPECT_NE(log_.str().find("payment plugin not offered"), std::string::npos);
  // With a public address both payment plugins get a call-back address and their two warnings go
  // away. The ghost entry alone still makes the channel an error.
  SeedSetting(pool(), "platform.backend_url", "https://api.shop.example");
  // Reassigning the report invalidates the channel references taken above, so channels are looked
  // up again from here on.
  report = Report();
  const Json& payment = channel(report, "payment");
  EXPECT_EQ(payment["status"], "error");
  EXPECT_EQ(payment["enabled_count"], 2);
  EXPECT_EQ(payment["warnings"], Json::array({"已选择的插件未安装：ghost"}));
  EXPECT_EQ(report["summary"]["enabled_plugins"], 4);  // mail_req, aliyun_idcert, pay_a, pay_b
  // Four equals the number of plugins installed here, although only mail_req and sms_off are of a
  // notification type.
  EXPECT_EQ(report["summary"]["notification_plugins"], 4);
  // The sms channel, merely disabled, adds no entry to this list.
  EXPECT_EQ(messages(report["warnings"]), (std::vector<std::string>{"邮件插件配置异常", "支付插件配置异常"}));
  EXPECT_EQ(report["warnings"][0]["suggestion"], "缺少必填项：C, D, e");
  EXPECT_EQ(report["warnings"][1]["suggestion"], "已选择的插件未安装：ghost");

  // A selected e-mail plugin that is not installed is an error whether the switch is on or off.
  SeedSetting(pool(), "notification.email.provider", "plugin:gone");
  SeedSetting(pool(), "notification.email.enabled", false);
  report = Report();
  EXPECT_EQ(channel(report, "email")["warnings"], Json::array({"已选择的插件未安装：gone"}));
  EXPECT_EQ(report["warnings"][0]["suggestion"], "已选择的插件未安装：gone");
}

// Builds interfaces, products, instances and identity records whose counts and ages sit around the
// report's limits, then hides two tables to see how failed reads are reported.
TEST_F(DiagnosticsTest, ProvisionSecretsAndVerification) {
  root_.Install("prov", "provision", {{"config_schema", {{"fields", {{{"key", "host"}, {"required", true}}}}}}});
  root_.Install("prov2", "provision");
  host_->Refresh();
  // Inserts one interface and returns its id. The required host is filled in each time, so it
  // raises no issue. The blank name in secret_keys must not be counted as a secret.
  auto iface = [&](const std::string& name, const std::string& plugin, int enabled, db::Value lastTest,
                   const std::string& secret) {
    Json config = {{"values", {{"host", "h"}, {"password", secret}}}, {"secret_keys", {"password", " "}}};
    return InsertRow(pool(), "provision_interfaces",
                     {{"name", name}, {"plugin_id", plugin}, {"enabled", std::int64_t{enabled}},
                      {"config", config.dump()}, {"last_test_ok", lastTest}, {"last_test_message", std::string()}});
  };
  iface("untested", "prov", 1, db::Value(), EncryptStoredSecret("pw"));
  iface("failing", "prov", 1, db::Value(std::int64_t{0}), "plain-pw");
  // This id is kept because products are bound to it below.
  const std::int64_t good = iface("good", "prov", 1, db::Value(std::int64_t{1}), "***");
  iface("orphan", "ghost", 1, db::Value(std::int64_t{1}), "");
  // Never tested and bound to a missing plugin, but switched off: its status is disabled, and the
  // missing test is not among its issues.
  iface("orphan_off", "ghost", 0, db::Value(), "");

  auto product = [&](db::Value plugin, db::Value interfaceID, const std::string& status, int autoProvision) {
    return testsupport::SeedProduct(pool(), {{"api_type", std::string("plugin")}, {"api_identifier", plugin},
                                            {"provision_interface_id", interfaceID}, {"status", status},
                                            {"auto_provision", std::int64_t{autoProvision}}})
        .product_id;
  };
  // The next two products are looked up as unbound + 1 and unbound + 2, so these calls must stay
  // in this order with no other product inserted between them.
  const std::int64_t unbound = product(db::Value(), db::Value(), "inactive", 1);
  product(db::Value(std::string("prov2")), db::Value(good), "inactive", 1);  // interface of another plugin
  product(db::Value(std::string(" ")), db::Value(good), "inactive", 1);      // blank plugin: no mismatch
  const std::int64_t onSale = product(db::Value(std::string("prov")), db::Value(good), "active", 0);
  // Its road word is stored with blanks around it: it is on the plugin road all the same.
  pool().Exec("UPDATE `products` SET `api_type` = ' plugin\t' WHERE `id` = ?", {onSale});

  const std::int64_t user = testsupport::SeedUser(pool());
  const std::int64_t order = InsertRow(pool(), "orders", {{"user_id", user}, {"out_order_no", std::string("ORD-1")}});
  auto instance = [&](const std::string& status, db::Time updated, const std::string& log = "") {
    return InsertRow(pool(), "instances", {{"user_id", user}, {"order_id", order}, {"product_id", onSale},
                                           {"status", status}, {"updated_at", updated}, {"provision_log", log}});
  };
  // Even turns give six provision_failed rows and odd turns five failed ones, aged 100 to 110
  // minutes. With the newer failure below that makes 12.
  for (int i = 0; i < 11; ++i) instance(i % 2 ? "failed" : "provision_failed", minutesAgo(100 + i));
  // The newest failure, so it leads the recent list, where its log can be checked for the
  // password.
  instance("failed", minutesAgo(1), R"({"root_password":"hunter2","error":"boom"})");
  // At 31 and 29 minutes the two rows lie on either side of the 30-minute limit: both count as
  // provisioning, one as stuck.
  instance("provisioning", minutesAgo(31));
  instance("provisioning", minutesAgo(29));

  const std::int64_t gone = testsupport::SeedUser(pool());
  for (int i = 0; i < 3; ++i) {
    InsertRow(pool(), "user_verification_records", {{"user_id", user}, {"mode", std::string("face_redirect")},
                                                     {"status", std::string("processing")},
                                                     {"provider_task_id", std::string("task")}});
  }
  // An update time five minutes ahead puts this record first in the list. Its user is deleted
  // below, so its username must come out as null.
  InsertRow(pool(), "user_verification_records",
            {{"user_id", gone}, {"status", std::string("pending")}, {"updated_at", db::Now() + std::chrono::minutes(5)}});
  // No status is given, so the column default applies. These eight and the record above make the
  // nine pending ones, and with the three processing rows there are 12 records for a list that
  // stops at 10.
  for (int i = 0; i < 8; ++i) InsertRow(pool(), "user_verification_records", {{"user_id", user}});
  pool().Exec("DELETE FROM `users` WHERE `id` = ?", {gone});

  const Json report = Report();
  const Json& provision = report["provision"];
  struct Row {
    std::string status;
    std::vector<std::string> issues;
  } rows[] = {
      {"warning", {"接口尚未完成连通性测试"}},
      {"error", {"最近一次接口测试失败"}},
      {"ok", {}},
      {"error", {"绑定的开通插件未安装"}},
      {"disabled", {"绑定的开通插件未安装", "接口已禁用"}},
  };
  ASSERT_EQ(provision["interfaces"].size(), 5u);
  // Rows are compared by position, so the expectations follow the order in which the interfaces
  // were inserted.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(provision["interfaces"][i]["status"], rows[i].status) << i;
    EXPECT_EQ(provision["interfaces"][i]["warnings"], Json(rows[i].issues)) << i;
  }
  EXPECT_EQ(provision["interfaces"][0]["last_test_ok"], nullptr);

  std::map<std::int64_t, Json> issues;
  for (const auto& p : provision["product_issues"]) issues[p["product_id"].get<std::int64_t>()] = p["issues"];
  // Looking up an id that was not reported yields a null value, which fails the comparison.
  EXPECT_EQ(issues[unbound], Json::array({"未选择开通插件", "未绑定开通接口"}));
  EXPECT_EQ(issues[unbound + 1], Json::array({"开通接口所属插件不一致"}));
  EXPECT_EQ(issues[unbound + 2], Json::array({"未选择开通插件"}));
  EXPECT_EQ(issues[onSale], Json::array({"在售商品未开启自动开通"}));

  EXPECT_EQ(provision["summary"]["failed_instances"], 12);
  EXPECT_EQ(provision["summary"]["stuck_provisioning"], 1);
  // Counts the switch alone: the failing and orphan interfaces are included, and only orphan_off
  // is left out.
  EXPECT_EQ(provision["summary"]["enabled_interfaces"], 4);
  EXPECT_EQ(provision["instance_status_counts"]["provisioning"], 2);
  ASSERT_EQ(provision["recent_failures"].size(), 10u);
  const std::string log = provision["recent_failures"][0]["provision_log"].get<std::string>();
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_EQ(provision["recent_failures"][0]["out_order_no"], "ORD-1");

  // One password for each of the five interfaces. The sealed one and the plain one are counted
  // apart, while the mask and the two empty values fall into neither group.
  EXPECT_EQ(nlohmann::json(report["security"]["secret_count"]), 5);
  EXPECT_EQ(report["security"]["encrypted_secret_count"], 1);
  EXPECT_EQ(report["security"]["plaintext_secret_count"], 1);

  const Json& verification = report["verification"];
  EXPECT_EQ(verification["pending_redirect"], 3);
  ASSERT_EQ(verification["processing_records"].size(), 10u);
  EXPECT_EQ(verification["processing_records"][0]["username"], nullptr);
  EXPECT_EQ(verification["status_counts"]["pending"], 9);

  std::vector<std::string> got = messages(report["warnings"]);
  // Checks only that these messages are present, because the report holds other warnings as well.
  for (const char* expected : {"开通接口 untested 需要处理", "存在开通失败实例", "存在超过 30 分钟仍在开通中的实例",
                               "发现明文插件密钥", "存在仍在处理中的 H5 实名记录"}) {
    EXPECT_NE(std::find(got.begin(), got.end(), expected), got.end()) << expected;
  }
  EXPECT_EQ(report["warnings"][0]["level"], "warning");
  // Stays null if no warning matches, and the check of the suggestion then fails.
  Json productWarning;
  for (const auto& w : report["warnings"]) {
    if (w["scope"] == "商品绑定" && w["path"] == "/admin/products/" + std::to_string(unbound)) productWarning = w;
  }
  EXPECT_EQ(productWarning["suggestion"], "未选择开通插件；未绑定开通接口");

  // A failing read of one check keeps its skeleton and adds one warning; the route still answers.
  pool().Exec("RENAME TABLE `user_verification_records` TO `uvr_hidden`");
  pool().Exec("RENAME TABLE `provision_interfaces` TO `pi_hidden`");
  const Json broken = Report();
  // The report is already in memory, so the tables get their names back before the checks run.
  pool().Exec("RENAME TABLE `uvr_hidden` TO `user_verification_records`");
  pool().Exec("RENAME TABLE `pi_hidden` TO `provision_interfaces`");
  // An exact match: the earlier warnings about instances, products and secrets are absent too when
  // the provisioning read fails.
  EXPECT_EQ(messages(broken["warnings"]), (std::vector<std::string>{"开通巡检数据读取失败", "实名巡检数据读取失败"}));
  EXPECT_EQ(broken["provision"], emptyPluginDiagnostics()["provision"]);
  EXPECT_EQ(broken["verification"], emptyPluginDiagnostics()["verification"]);
}

}  // namespace
}  // namespace orv::commerce::testing
