// The admin instance tree through its routes, and the per-user instance operations as service
// calls, against a DCIM node fake.
#include "domain/commerce/instances/admin_instances.h"

#include <atomic>

#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/instances/instance_lifecycle.h"
#include "domain/commerce/instances/renewal.h"
#include "domain/commerce/upstream/action_sync.h"
#include "support/concurrent.h"
#include "domain/commerce/upstream/action_log.h"
#include "admin_instances_fixture.h"

namespace orv::commerce::testing {
namespace {

TEST_F(AdminInstances, TreeGuardsItsCallersAndIDs) {
  struct Case {
    std::string method, rest, token;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"GET", "/", "user", 403, "Insufficient permissions"},
      {"GET", At(id_), "", 401, ""},
      {"GET", "/0", "admin", 400, "请求参数不正确"},
      {"PATCH", "/x", "admin", 400, "请求参数不正确"},
      {"POST", "/x/suspend", "admin", 400, "请求参数不正确"},
      {"GET", "/99999", "super_admin", 404, "instance not found"},
      {"DELETE", "/99999", "admin", 404, "instance not found"},
      {"PATCH", "/99999", "admin", 404, "instance not found"},
  };
  for (const Case& c : cases) {
    Reply r = Admin(c.method, c.rest, c.method == "PATCH" ? Json{{"alias", "a"}} : Json(nullptr), c.token);
    EXPECT_EQ(r.status, c.status) << c.method << c.rest << r.body.dump();
    if (!c.detail.empty()) {
      EXPECT_EQ(r.detail(), c.detail) << c.method << c.rest;
    }
  }
  EXPECT_EQ(Admin("PATCH", At(id_)).detail(), "请求参数不正确");  // a body is required
}

TEST_F(AdminInstances, ListFiltersPagesAndJoinsNames) {
  const std::int64_t other = testsupport::SeedUser(pool());
  const std::int64_t byIP = NewInstance({{"user_id", other}, {"main_ip", "10.0.0.5"}, {"cloud_server_id", node_}});
  const std::int64_t byAlias = NewInstance({{"alias", "db-10.0"}, {"status", "suspended"}});
  NewInstance({{"hostname", "plain"}});

  Reply r = Admin("GET", "/?keyword=10.0");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["total"], 2);
  EXPECT_EQ(r.data()["limit"], 50);
  ASSERT_EQ(r.data()["items"].size(), 2u);
  EXPECT_EQ(r.data()["items"][0]["id"], byAlias);  // newest first
  EXPECT_EQ(r.data()["items"][1]["id"], byIP);
  EXPECT_EQ(r.data()["items"][1]["product_name"], "HK-1");
  EXPECT_EQ(r.data()["items"][1]["product_group_name"], "Hong Kong");
  EXPECT_EQ(r.data()["items"][1]["cloud_server_name"], "node");
  EXPECT_FALSE(r.data()["items"][0].contains("cloud_server_name"));

  struct Case {
    std::string query;
    int total, limit, page;
  };
  for (const Case& c : {Case{"?user_id=abc", 4, 50, 4}, Case{"?user_id=" + std::to_string(other), 1, 50, 1},
                        Case{"?limit=0", 4, 1, 1}, Case{"?limit=500", 4, 200, 4},
                        Case{"?status=suspended&search=db", 1, 50, 1}, Case{"?limit=2&offset=3", 4, 2, 1}}) {
    Reply p = Admin("GET", "/" + c.query);
    ASSERT_EQ(p.status, 200) << c.query;
    EXPECT_EQ(p.data()["total"], c.total) << c.query;
    EXPECT_EQ(p.data()["limit"], c.limit) << c.query;
    EXPECT_EQ(p.data()["items"].size(), static_cast<std::size_t>(c.page)) << c.query;
  }
}

TEST_F(AdminInstances, ViewNeverShowsPasswords) {
  db::Handle(pool()).Exec(
      "UPDATE instances SET root_password = ?, upstream_payload = ? WHERE id = ?",
      {std::string("enc"), std::string(R"({"zjmf":{"password":"p","host":{"root_password":"q","ip":"1.2.3.4"}},"n":[{"vnc_pass":"v"}]})"),
       id_});
  Reply r = Admin("GET", At(id_));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_TRUE(r.data()["root_password"].is_null());
  EXPECT_EQ(r.data()["upstream_payload"], Json::parse(R"({"zjmf":{"host":{"ip":"1.2.3.4"}},"n":[{}]})"));
  EXPECT_EQ(r.data()["hostname"], "web-1");
  EXPECT_EQ(r.data()["upstream_id"], 42);
}

TEST_F(AdminInstances, EditsChangeOnlyEditableColumnsWithCheckedValues) {
  Reply alias = Admin("PATCH", At(id_), Json{{"id", 5}, {"alias", "web"}});
  ASSERT_EQ(alias.status, 200) << alias.body.dump();
  EXPECT_EQ(alias.data()["id"], id_);
  EXPECT_EQ(Load(id_).Alias, "web");
  EXPECT_EQ(Admin("PATCH", At(id_), Json::object()).data()["alias"], "web");
  Reply billing = Admin("PATCH", At(id_, "/billing"),
                        Json{{"unit_price", 2500}, {"expires_at", "2027-01-02T03:04:05Z"}, {"auto_renew", 1}});
  ASSERT_EQ(billing.status, 200) << billing.body.dump();
  EXPECT_EQ(billing.data()["unit_price"], 2500);
  EXPECT_EQ(billing.data()["expires_at"], "2027-01-02T03:04:05Z");

  const Instance before = Load(id_);
  struct Case {
    const char* route;
    Json body;
    const char* detail;
  };
  const Case cases[] = {
      {"", {{"user_id", 9}}, "field not editable: user_id"},
      {"", {{"order_id", 9}}, "field not editable: order_id"},
      {"/auto-renew", {{"root_password", "x"}}, "field not editable: root_password"},
      {"/billing", {{"upstream_payload", "{}"}}, "field not editable: upstream_payload"},
      {"", {{"downstream_token", "t"}}, "field not editable: downstream_token"},
      {"", {{"alias", "ok"}, {"no_such_column", 1}}, "field not editable: no_such_column"},
      {"", {{"unit_price", -5}}, "invalid value: unit_price"},
      {"/billing", {{"next_renew_amount", 1.5}}, "invalid value: next_renew_amount"},
      {"", {{"expires_at", "tomorrow"}}, "invalid value: expires_at"},
      {"/auto-renew", {{"auto_renew", 2}}, "invalid value: auto_renew"},
      {"", {{"alias", Json::array()}}, "invalid value: alias"},
  };
  for (const Case& c : cases) {
    Reply r = Admin("PATCH", At(id_, c.route), c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(r.detail(), c.detail) << c.body.dump();
  }
  const Instance after = Load(id_);
  EXPECT_EQ(after.Alias, before.Alias);
  EXPECT_EQ(after.UnitPrice, before.UnitPrice);
  EXPECT_EQ(after.UserID, before.UserID);
  EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
}

// A status or suspend type is read by SQL, whose collation folds letter case and trailing blanks,
// and by C++, which compares bytes: the edit takes only the statuses the code uses, exactly as
// spelled, and a suspend type that SQL would take for a known one only as that one. Counts, sizes
// and flags are whole numbers as typed. A refused edit writes nothing.
TEST_F(AdminInstances, EditsTakeStatusAndSuspendWordsOnlyAsTheCodeSpellsThem) {
  const std::string statuses =
      "invalid value: status（可用：provisioning, pending, active, suspended, expired, provision_failed, failed, "
      "terminated, deleted, cancelled, canceled）";
  const std::string suspendTypes = "invalid value: suspend_type（admin, manual, due, user, upstream 须原样书写，其他文字不得与之相混）";
  const Instance before = Load(id_);
  struct Case {
    Json body;
    std::string detail;
  };
  const Case refused[] = {
      {{{"status", "ACTIVE"}}, statuses},
      {{{"status", ""}}, statuses},
      {{{"status", "Terminated"}}, statuses},
      {{{"status", "active "}}, statuses},
      {{{"status", " suspended"}}, statuses},
      {{{"status", "running"}}, statuses},
      {{{"status", 1}}, statuses},
      {{{"status", nullptr}}, statuses},
      {{{"status", "suspended"}, {"suspend_type", "Due"}}, suspendTypes},
      {{{"status", "suspended"}, {"suspend_type", "due "}}, suspendTypes},
      {{{"status", "suspended"}, {"suspend_type", "ＵＳＥＲ"}}, suspendTypes},
      {{{"status", "suspended"}, {"suspend_type", " upstream"}}, suspendTypes},
      {{{"suspend_type", 1}}, "invalid value: suspend_type"},
      {{{"cpu", 1.5}}, "invalid value for cpu: must be a whole number of at least 0"},
      {{{"ssh_port", "22"}}, "invalid value for ssh_port: must be a whole number of at least 0"},
      {{{"provision_attempts", nullptr}}, "invalid value for provision_attempts: must be a whole number of at least 0"},
      {{{"is_locked", "yes"}}, "invalid value for is_locked: must be true or false (or 1 or 0)"},
      {{{"internet", 2}}, "invalid value for internet: must be true or false (or 1 or 0)"},
  };
  for (const Case& c : refused) {
    Reply r = Admin("PATCH", At(id_), c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(r.detail(), c.detail) << c.body.dump();
  }
  const Instance after = Load(id_);
  EXPECT_EQ(after.Status, before.Status);
  EXPECT_EQ(after.SuspendType, before.SuspendType);
  EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);

  const Case taken[] = {
      {{{"status", "suspended"}, {"suspend_type", "due"}}, "due"},
      {{{"status", "suspended"}, {"suspend_type", "abuse report"}}, "abuse report"},
      // An ended server is not brought back (staff_instance_writes_test): a held one is lifted.
      {{{"status", "expired"}, {"suspend_type", nullptr}}, ""},
      {{{"status", "active"}, {"is_locked", true}, {"cpu", 4}, {"ssh_port", nullptr}}, ""},
  };
  for (const Case& c : taken) {
    Reply r = Admin("PATCH", At(id_), c.body);
    ASSERT_EQ(r.status, 200) << c.body.dump() << r.body.dump();
    EXPECT_EQ(Load(id_).Status, c.body["status"]);
    EXPECT_EQ(Load(id_).SuspendType.value_or(""), c.detail) << c.body.dump();
  }
  EXPECT_EQ(Load(id_).IsLocked, 1);
  EXPECT_EQ(Load(id_).CPU, 4);

  // The per-user suspend's type likewise, refused before anything goes upstream.
  const std::size_t sent = dcim_.Calls("POST", "/clouds/42/suspend").size();
  EXPECT_EQ(Refusal([&] { AdminSuspendUserInstance(S(), 7, user_, id_, Json{{"type", "USER"}}); }),
            std::make_pair(400, suspendTypes));
  EXPECT_EQ(dcim_.Calls("POST", "/clouds/42/suspend").size(), sent);
  EXPECT_EQ(Load(id_).Status, "active");
  AdminSuspendUserInstance(S(), 7, user_, id_, Json{{"type", "overdue traffic"}});
  EXPECT_EQ(Load(id_).SuspendType, "overdue traffic");
}

// An administrator's billing edit takes a date as typed or refuses it, naming the range the server
// holds, with the row unchanged: 9999-12-31 once stored 1816-03-29 and the next lifecycle run
// deleted the server. The cycle is a known word, stored trimmed.
TEST_F(AdminInstances, BillingEditsTakeDatesAsTypedAndKnownCycles) {
  const std::string range = "日期超出可保存的范围（1678-01-01 至 2262-04-10）";
  struct Case {
    Json body;
    int status;
    std::string detail;  // the refusal, or the stored expiry / cycle
  };
  const Case cases[] = {
      {{{"expires_at", "9999-12-31T00:00:00Z"}}, 400, range},
      {{{"expires_at", "2300-01-01 00:00:00"}}, 400, range},
      {{{"expires_at", "1000-01-01T00:00"}}, 400, range},
      {{{"cycle", "weekly"}, {"expires_at", "9999-12-31T23:59:59+08:00"}}, 400, range},
      {{{"cycle", "Monthly"}}, 400,
       "invalid value: cycle（可用：hourly, daily, weekly, monthly, quarterly, semiannually, semi_annually, yearly, "
       "annually, biennially, triennially, one_time）"},
      {{{"cycle", "hourl\xc3\xbd"}}, 400, ""},
      {{{"cycle", 30}}, 400, ""},
      {{{"expires_at", "2262-04-10T12:00:00Z"}}, 200, "2262-04-10T12:00:00Z"},
      {{{"cycle", " hourly "}}, 200, "hourly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const Instance before = Load(id_);
    Reply r = Admin("PATCH", At(id_, "/billing"), c.body);
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    const Instance after = Load(id_);
    if (c.status != 200) {
      if (!c.detail.empty()) EXPECT_EQ(r.detail(), c.detail);
      EXPECT_EQ(after.ExpiresAt, before.ExpiresAt);
      EXPECT_EQ(after.Cycle, before.Cycle);
      EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
    } else if (c.body.contains("cycle")) {
      EXPECT_EQ(after.Cycle, c.detail);
    } else {
      EXPECT_EQ(db::FormatRFC3339(*after.ExpiresAt), c.detail);
    }
  }
}

// The local suspend and unsuspend call no upstream; the local delete ends the server as the
// per-user delete does, its release sent to the node.
TEST_F(AdminInstances, LocalHoldsCallNoUpstreamAndTheLocalEndReleases) {
  struct Case {
    const char* method;
    const char* route;
    const char* status;
    Json suspendType;
  };
  for (const Case& c : {Case{"POST", "/suspend", "suspended", "admin"}, Case{"POST", "/unsuspend", "active", nullptr},
                        Case{"DELETE", "", "terminated", nullptr}}) {
    Reply r = Admin(c.method, At(id_, c.route));
    ASSERT_EQ(r.status, 200) << c.route << r.body.dump();
    EXPECT_EQ(r.data()["status"], c.status) << c.route;
    EXPECT_EQ(r.data()["suspend_type"], c.suspendType) << c.route;
  }
  EXPECT_TRUE(Load(id_).TerminatedAt.has_value());
  EXPECT_EQ(dcim_.Calls("DELETE", "/clouds/42").size(), 1u);
  EXPECT_EQ(dcim_.Calls().size(), 1u);
}

// Back to provisioning only from the statuses the per-user route accepts: an active, suspended or
// released instance is never provisioned (and paid for upstream) a second time.
TEST_F(AdminInstances, ProvisionAcceptsOnlyProvisioningOrFailed) {
  for (const std::string status : {"provisioning", "provision_failed", "active", "suspended", "terminated", "cancelled"}) {
    pool().Exec("UPDATE instances SET status = ? WHERE id = ?", {status, id_});
    Reply r = Admin("POST", At(id_, "/provision"));
    const bool accepted = status == "provisioning" || status == "provision_failed";
    if (accepted) {
      EXPECT_EQ(r.status, 200) << status << r.body.dump();
      EXPECT_EQ(r.data()["status"], "provisioning") << status;
      EXPECT_EQ(Load(id_).Status, "provisioning") << status;
    } else {
      EXPECT_EQ(r.status, 400) << status;
      EXPECT_EQ(r.detail(), "only provisioning or provision_failed instances can be provisioned") << status;
      EXPECT_EQ(Load(id_).Status, status);
    }
  }
  EXPECT_EQ(Admin("POST", At(99999, "/provision")).status, 404);
  EXPECT_TRUE(dcim_.Calls().empty());
}

// A failure whose money went back is never provisioned again, by either route: the customer
// would run a server nobody pays for. Nothing changes.
TEST_F(AdminInstances, ProvisionRefusesACompensatedFailure) {
  const std::string payload = R"({"provision_failure_refund":{"amount_cents":3000,"reason":"boom"}})";
  const std::int64_t refunded = NewInstance(
      {{"status", "provision_failed"}, {"provision_attempts", std::int64_t{3}}, {"upstream_payload", payload}});
  const auto balance = [&] { return pool().QueryRow("SELECT balance FROM users WHERE id = ?", {user_})->Get<std::int64_t>(0); };
  const std::int64_t before = balance();
  Reply r = Admin("POST", At(refunded, "/provision"));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.detail(), "该实例已退款，请客户重新下单");
  EXPECT_EQ(Refusal([&] { AdminProvisionUserInstance(S(), 7, user_, refunded); }),
            std::make_pair(409, std::string("该实例已退款，请客户重新下单")));
  const Instance i = Load(refunded);
  EXPECT_EQ(i.Status, "provision_failed");
  EXPECT_EQ(i.ProvisionAttempts, 3);
  EXPECT_EQ(balance(), before);
}

TEST_F(AdminInstances, BatchAnswersOneRowPerID) {
  const std::int64_t second = NewInstance();
  Reply r = Admin("POST", "/batch/suspend", Json{{"ids", {id_, second, 99999}}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["total"], 3);
  const Json& items = r.data()["items"];
  for (int i : {0, 1}) {
    EXPECT_TRUE(items[i]["ok"].get<bool>());
    EXPECT_EQ(items[i]["data"]["status"], "suspended");
    EXPECT_EQ(items[i]["data"]["suspend_type"], "admin");
    EXPECT_FALSE(items[i].contains("error"));
  }
  EXPECT_EQ(items[2], (Json{{"id", 99999}, {"ok", false}, {"data", nullptr}, {"error", "instance not found"}}));

  Reply foo = Admin("POST", "/batch/foo", Json{{"ids", {id_}}});
  EXPECT_EQ(foo.data()["items"][0]["error"], "不支持的实例动作");
  EXPECT_EQ(Admin("POST", "/batch/terminate", Json::object()).data(), (Json{{"items", Json::array()}, {"total", 0}}));
}

// The batch reads its ids as every list of ids is read: each a whole JSON number, at most 1,000 of
// them, or the whole request is refused before any server is touched ("+1" is not 1, "1.0" and
// "1abc" are not dropped while the rest goes through).
TEST_F(AdminInstances, BatchIDsAreReadLikeEveryOtherIDList) {
  Json many = Json::array();
  for (int i = 0; i < 1001; ++i) many.push_back(id_);
  struct Case {
    Json ids;
    std::string detail;
  };
  const std::vector<Case> refused = {
      {many, "一次最多提交 1000 个 ID"},
      {Json::array({"+1"}), "请求参数不正确"},
      {Json::array({id_, "1.0"}), "请求参数不正确"},
      {Json::array({id_, "1abc"}), "请求参数不正确"},
      {Json::array({" " + std::to_string(id_) + " "}), "请求参数不正确"},
      {Json::array({std::to_string(id_)}), "请求参数不正确"},
      {Json::array({1.5}), "请求参数不正确"},
      {Json::array({id_, nullptr}), "请求参数不正确"},
      {Json("3"), "请求参数不正确"},
  };
  for (const Case& c : refused) {
    Reply r = Admin("POST", "/batch/suspend", Json{{"ids", c.ids}});
    EXPECT_EQ(r.status, 400) << c.ids.dump().substr(0, 80) << r.body.dump();
    EXPECT_EQ(r.detail(), c.detail) << c.ids.dump().substr(0, 80);
    EXPECT_EQ(Load(id_).Status, "active");
  }
  Reply taken = Admin("POST", "/batch/suspend", Json{{"ids", Json::array({id_})}});
  ASSERT_EQ(taken.status, 200) << taken.body.dump();
  EXPECT_EQ(Load(id_).Status, "suspended");
}

TEST_F(AdminInstances, PowerIsRecordedAsTheAdministrators) {
  Reply r = Admin("POST", At(id_, "/power/reboot"));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  ASSERT_EQ(dcim_.Calls("POST", "/clouds/42/reboot").size(), 1u);
  InstanceActionResponse perUser = AdminUserInstancePower(S(), 7, user_, id_, "shutdown");
  EXPECT_EQ(perUser.Action["action_type"], "shutdown");
  const auto rows = Rows(id_);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Source, "admin");
  EXPECT_EQ(rows[0].Remark.value_or(""), "admin 1 instance power reboot");
  EXPECT_EQ(rows[1].Source, "admin");
  EXPECT_EQ(rows[1].Remark.value_or(""), "admin 7 instance power shutdown");

  Reply batch = Admin("POST", "/batch/reboot", Json{{"ids", {id_}}});
  EXPECT_TRUE(batch.data()["items"][0]["ok"].get<bool>());
  dcim_.Script("POST", "/clouds/42/reboot", testsupport::TextReply(500, "down"));
  Reply failed = Admin("POST", "/batch/reboot", Json{{"ids", {id_}}});
  const Json& row = failed.data()["items"][0];
  EXPECT_FALSE(row["ok"].get<bool>());
  EXPECT_EQ(row["data"]["action"]["status"], "failed");
  EXPECT_EQ(row["data"]["action"]["error_message"], "上游返回异常（HTTP 500）：down");
  // The reboot may have run: the batch says so rather than inviting another one.
  EXPECT_EQ(row["error"], "电源指令可能已送达，上游未确认结果，请稍后查看实例状态，勿重复操作");
}

TEST_F(AdminInstances, PerUserServicesReachOnlyThatUsersInstance) {
  const std::int64_t other = testsupport::SeedUser(pool());
  const std::vector<std::function<void()>> calls = {
      [&] { AdminGetUserInstance(S(), other, id_); },
      [&] { AdminCreateUserInstanceNatACL(S(), 1, other, id_, Json::object()); },
      [&] { AdminDeleteUserInstanceNatACL(S(), 1, other, id_, 3); },
      [&] { AdminUserInstancePower(S(), 1, other, id_, "reboot"); },
      [&] { AdminSuspendUserInstance(S(), 1, other, id_, nullptr); },
      [&] { AdminUnsuspendUserInstance(S(), 1, other, id_, nullptr); },
      [&] { AdminDeleteUserInstance(S(), 1, other, id_); },
      [&] { AdminUpdateUserInstanceAutoRenew(S(), other, id_, true); },
      [&] { AdminUpdateUserInstanceBilling(S(), other, id_, Json{{"unit_price", 1}}); },
      [&] { AdminProvisionUserInstance(S(), 1, other, id_); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(Refusal(calls[i]), std::make_pair(404, std::string("instance not found"))) << i;
  }
  EXPECT_TRUE(dcim_.Calls().empty());
  EXPECT_EQ(Load(id_).Status, "active");

  Json mine = AdminGetUserInstance(S(), user_, id_);
  EXPECT_EQ(mine["user"]["id"], user_);
  EXPECT_EQ(mine["user"].size(), 16u);

  // The rule is looked up among the instance's own rules first.
  dcim_.Script("GET", "/clouds/42/nat_acl", testsupport::JsonReply(200, {{"data", {{"list", {{{"id", 3}}}}}}}));
  AdminCreateUserInstanceNatACL(S(), 7, user_, id_, Json{{"int_port", 22}});
  AdminDeleteUserInstanceNatACL(S(), 7, user_, id_, 3);
  EXPECT_EQ(Refusal([&] { AdminDeleteUserInstanceNatACL(S(), 7, user_, id_, 4); }),
            std::make_pair(404, std::string("NAT 规则不存在")));
  EXPECT_EQ(dcim_.Calls("POST", "/clouds/42/nat_acl").size(), 1u);
  EXPECT_EQ(dcim_.Calls("DELETE", "/nat_acl/3").size(), 1u);
  for (const UpstreamActionLog& row : Rows(id_)) {
    EXPECT_EQ(row.Source, "admin");
    EXPECT_NE(row.Remark.value_or("").find("admin 7 "), std::string::npos);
  }
}

TEST_F(AdminInstances, PerUserSuspendAndUnsuspendGoUpstreamFirst) {
  AdminSuspendUserInstance(S(), 7, user_, id_, Json{{"type", " due "}});
  EXPECT_EQ(dcim_.Calls("POST", "/clouds/42/suspend").back().Value("type"), "due");
  EXPECT_EQ(Load(id_).SuspendType, "due");
  EXPECT_EQ(Refusal([&] { AdminSuspendUserInstance(S(), 7, user_, id_, nullptr); }),
            std::make_pair(400, std::string("instance status does not support suspend")));

  AdminUnsuspendUserInstance(S(), 7, user_, id_, nullptr);
  EXPECT_EQ(Load(id_).Status, "active");
  EXPECT_FALSE(Load(id_).SuspendType.has_value());
  EXPECT_EQ(Refusal([&] { AdminUnsuspendUserInstance(S(), 7, user_, id_, nullptr); }),
            std::make_pair(400, std::string("instance does not need unsuspend")));

  AdminSuspendUserInstance(S(), 7, user_, id_, nullptr);
  EXPECT_EQ(dcim_.Calls("POST", "/clouds/42/suspend").back().Value("type"), "manual");
  EXPECT_EQ(Load(id_).SuspendType, "manual");
  const auto rows = Rows(id_);
  EXPECT_EQ(rows.back().Remark.value_or(""), "admin 7 suspend user instance");
  EXPECT_EQ(rows.back().Source, "admin");

  // A refused upstream step leaves the instance as it was.
  dcim_.Script("POST", "/clouds/42/unsuspend", testsupport::JsonReply(400, {{"msg", "unsuspend rejected"}}));
  EXPECT_EQ(Refusal([&] { AdminUnsuspendUserInstance(S(), 7, user_, id_, nullptr); }),
            std::make_pair(400, std::string("上游拒绝了该操作：unsuspend rejected")));
  EXPECT_EQ(Load(id_).Status, "suspended");
}

// A member of staff's suspend, then unsuspend, whose answer says nothing (a 500, a lost reply, a cut
// one), the node acting before that answer or only later: never an error. The administrator is
// answered the state the node shows, or that it is being confirmed; the shop writes the status
// (with the staff's kind, and the lift's move of an expiry that passed during the hold) once the
// node shows it.
TEST_F(AdminInstances, PerUserSuspendWhoseAnswerSaysNothingIsReadBackFromTheNode) {
  const struct {
    const char* label;
    testsupport::FakeHttpResponse reply;
  } answers[] = {
      {"500", testsupport::TextReply(500, "no")},
      {"reply lost", testsupport::DroppedReply()},
      {"reply cut", testsupport::CutReply(testsupport::JsonReply(200, {{"code", 0}, {"note", std::string(400, 'x')}}))},
  };
  std::int64_t upstream = 70;
  for (const auto& a : answers) {
    for (const bool actsAtOnce : {true, false}) {
      SCOPED_TRACE(std::string(a.label) + (actsAtOnce ? ", acted at once" : ", acted later"));
      const std::int64_t u = ++upstream;
      const std::int64_t id = NewInstance({{"cloud_server_id", node_}, {"upstream_id", u},
                                           {"expires_at", db::Now() - std::chrono::days(10)}});
      const std::string base = "/clouds/" + std::to_string(u);
      const auto step = [&](const char* action, const char* state, const char* status, const char* kind) {
        dcim_.Script("POST", base + "/" + action, [&, u, state](const testsupport::UpstreamCall&) {
          if (actsAtOnce) dcim_.SetCloudStatus(u, state);
          return a.reply;
        });
        const db::Time before = std::chrono::floor<std::chrono::seconds>(db::Now());
        InstanceActionResponse r;
        ASSERT_EQ(Refusal([&] {
                    r = std::string_view(action) == "suspend"
                            ? AdminSuspendUserInstance(S(), 7, user_, id, Json{{"type", "abuse"}})
                            : AdminUnsuspendUserInstance(S(), 7, user_, id, nullptr);
                  }).first,
                  0);
        EXPECT_EQ(dcim_.Calls("POST", base + "/" + action).size(), 1u);
        ASSERT_TRUE(r.Result);
        if (actsAtOnce) {
          EXPECT_EQ((*r.Result)["status"], "success");
        } else {
          EXPECT_EQ((*r.Result)["status"], "running");
          EXPECT_EQ((*r.Result)["message"], "指令已下发，结果确认中");
          EXPECT_NE(Load(id).Status, status);
          dcim_.SetCloudStatus(u, state);
          SyncPendingUpstreamActions(S(), 100);
        }
        EXPECT_EQ(Rows(id).back().Status, "success");
        EXPECT_EQ(Rows(id).back().Source, "admin");
        EXPECT_EQ(Load(id).Status, status);
        EXPECT_EQ(Load(id).SuspendType.value_or(""), kind);
        if (std::string_view(action) == "unsuspend") EXPECT_GE(Load(id).ExpiresAt.value(), before);
      };
      step("suspend", "suspend", "suspended", "abuse");
      step("unsuspend", "on", "active", "");
    }
  }
  // A request that never reached the node (nothing listens on port 1): 502, nothing changes.
  const std::int64_t unreachable =
      NewInstance({{"cloud_server_id", Node("dcim", 1)}, {"upstream_id", std::int64_t{90}}});
  EXPECT_EQ(Refusal([&] { AdminSuspendUserInstance(S(), 7, user_, unreachable, nullptr); }).first, 502);
  EXPECT_EQ(Load(unreachable).Status, "active");
}

// The server is ended here first, its release queued with it and sent after the commit: an answer
// that says nothing (5xx) leaves the release queued for the upstream_actions task, a refusal is
// answered and left to an administrator; the instance stays ended either way.
TEST_F(AdminInstances, PerUserDeleteEndsTheServerThenReleasesIt) {
  dcim_.Script("DELETE", "/clouds/42", testsupport::TextReply(500, "busy"));
  Json queued = AdminDeleteUserInstance(S(), 7, user_, id_);
  EXPECT_EQ(queued["action"]["status"], "queued");
  EXPECT_EQ(Load(id_).Status, "terminated");
  EXPECT_TRUE(Load(id_).TerminatedAt.has_value());
  EXPECT_EQ(AdminDeleteUserInstance(S(), 7, user_, id_), (Json{{"instance_id", id_}, {"taskid", nullptr}}));

  const std::int64_t tasked = NewInstance({{"cloud_server_id", node_}, {"upstream_id", std::int64_t{43}}});
  dcim_.Script("DELETE", "/clouds/43", testsupport::JsonReply(200, {{"data", {{"taskid", 88}}}}));
  Json done = AdminDeleteUserInstance(S(), 7, user_, tasked);
  EXPECT_EQ(done["instance_id"], tasked);
  EXPECT_EQ(done["taskid"], 88);
  EXPECT_EQ(done["action"]["source"], "admin");
  EXPECT_EQ(Load(tasked).Status, "terminated");
  EXPECT_EQ(dcim_.Calls("DELETE", "/clouds/43").size(), 1u);

  const std::int64_t refused = NewInstance({{"cloud_server_id", node_}, {"upstream_id", std::int64_t{44}}});
  dcim_.Script("DELETE", "/clouds/44", testsupport::JsonReply(400, {{"msg", "cloud locked"}}));
  EXPECT_EQ(Refusal([&] { AdminDeleteUserInstance(S(), 7, user_, refused); }).first, 400);
  EXPECT_EQ(Load(refused).Status, "terminated");
  // The release is left to an administrator, the server held suspended meanwhile.
  EXPECT_EQ(Rows(refused).front().ActionType, "instance_delete");
  EXPECT_EQ(Rows(refused).front().Status, "failed");
  EXPECT_EQ(dcim_.Calls("POST", "/clouds/44/suspend").size(), 1u);

  const std::int64_t bare = NewInstance();
  EXPECT_EQ(AdminDeleteUserInstance(S(), 7, user_, bare),
            (Json{{"instance_id", bare}, {"taskid", nullptr}, {"action", nullptr}}));
  EXPECT_EQ(Load(bare).Status, "terminated");
}

TEST_F(AdminInstances, PerUserProvisionAutoRenewAndBilling) {
  EXPECT_EQ(Refusal([&] { AdminProvisionUserInstance(S(), 7, user_, id_); }),
            std::make_pair(400, std::string("only provisioning or provision_failed instances can be provisioned")));
  const std::int64_t failed = NewInstance({{"status", "provision_failed"}, {"provision_attempts", std::int64_t{3}}});
  EXPECT_EQ(AdminProvisionUserInstance(S(), 7, user_, failed),
            (Json{{"id", failed}, {"status", "provisioning"}, {"provision_log", "admin 7 triggered reprovision"}}));
  EXPECT_EQ(Load(failed).Status, "provisioning");
  EXPECT_EQ(Load(failed).ProvisionAttempts, 0);  // the retry gets its attempts again

  EXPECT_EQ(AdminUpdateUserInstanceAutoRenew(S(), user_, id_, true), (Json{{"id", id_}, {"auto_renew", 1}}));
  EXPECT_EQ(Load(id_).AutoRenew, 1);
  Json billed = AdminUpdateUserInstanceBilling(S(), user_, id_, Json{{"unit_price", 3000}, {"alias", "ignored"}});
  EXPECT_EQ(billed["unit_price"], 3000);
  EXPECT_TRUE(billed["alias"].is_null());
  EXPECT_EQ(billed["user"]["id"], user_);
  EXPECT_EQ(Refusal([&] { AdminUpdateUserInstanceBilling(S(), user_, id_, Json{{"unit_price", -5}}); }),
            std::make_pair(400, std::string("invalid value: unit_price")));

  const std::int64_t gone = NewInstance({{"status", "terminated"}, {"auto_renew", std::int64_t{0}}});
  EXPECT_EQ(AdminUpdateUserInstanceAutoRenew(S(), user_, gone, true), (Json{{"id", gone}, {"auto_renew", 1}}));
  EXPECT_EQ(AdminUpdateUserInstanceBilling(S(), user_, gone, Json{{"unit_price", 1}})["unit_price"], 1000);
  EXPECT_EQ(Load(gone).AutoRenew, 0);
  EXPECT_EQ(Load(gone).UnitPrice, 1000);
}

// Every way staff lift a hold moves an expiry that passed during the hold to the lift, the edit
// route included: a server held 10 days past its expiry is not released by the next lifecycle run
// (its release falls 7 days after the expiry), and a renewal counts from the lift.
TEST_F(AdminInstances, EveryLiftOfAStaffHoldMovesAnExpiryThatPassedToTheLift) {
  struct Lift {
    const char* name;
    std::function<Reply(std::int64_t)> run;
  };
  const std::vector<Lift> lifts = {
      {"edit", [&](std::int64_t id) { return Admin("PATCH", At(id), Json{{"status", "active"}}); }},
      {"edit with suspend_type", [&](std::int64_t id) {
         return Admin("PATCH", At(id), Json{{"status", "active"}, {"suspend_type", nullptr}});
       }},
      {"unsuspend", [&](std::int64_t id) { return Admin("POST", At(id, "/unsuspend")); }},
      {"batch", [&](std::int64_t id) { return Admin("POST", "/batch/unsuspend", Json{{"ids", {id}}}); }},
  };
  std::vector<std::int64_t> lifted;
  for (const Lift& lift : lifts) {
    SCOPED_TRACE(lift.name);
    const db::Time passed = db::Now() - std::chrono::days(10);
    const std::int64_t id = NewInstance({{"status", "suspended"}, {"suspend_type", "admin"}, {"expires_at", passed},
                                         {"cloud_server_id", node_},
                                         {"upstream_id", std::int64_t{500} + static_cast<std::int64_t>(lifted.size())}});
    lifted.push_back(id);
    const db::Time before = std::chrono::floor<std::chrono::seconds>(db::Now());
    const Reply r = lift.run(id);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const Instance after = Load(id);
    EXPECT_EQ(after.Status, "active");
    ASSERT_TRUE(after.ExpiresAt);
    EXPECT_GE(*after.ExpiresAt, before);
  }
  // The next lifecycle run releases none of them: no DELETE goes to the node.
  ProcessInstanceLifecycle(S(), 100);
  for (std::int64_t id : lifted) EXPECT_NE(Load(id).Status, "terminated") << id;
  EXPECT_TRUE(dcim_.Calls("DELETE").empty());
  // A renewal of one cycle after the edit's lift ends 30 days after the lift, not after the old
  // expiry.
  db::Handle(pool()).Exec("UPDATE users SET balance = 100000 WHERE id = ?", {user_});
  const db::Time liftedBy = Load(lifted.front()).ExpiresAt.value();
  RenewInstance(S(), user_, lifted.front(), 1);
  EXPECT_GE(*Load(lifted.front()).ExpiresAt, liftedBy + std::chrono::hours(24 * 30) - std::chrono::seconds(1));
  EXPECT_LE(*Load(lifted.front()).ExpiresAt, db::Now() + std::chrono::hours(24 * 31));

  // An edit that sets the expiry itself keeps the one it sets.
  const db::Time chosen = std::chrono::floor<std::chrono::seconds>(db::Now() + std::chrono::days(3));
  const std::int64_t typed = NewInstance(
      {{"status", "suspended"}, {"suspend_type", "admin"}, {"expires_at", db::Now() - std::chrono::days(10)}});
  ASSERT_EQ(Admin("PATCH", At(typed), Json{{"status", "active"}, {"expires_at", db::FormatRFC3339(chosen)}}).status, 200);
  EXPECT_EQ(Load(typed).ExpiresAt, chosen);
  // The expiry suspension is the owner's to lift by paying: an edit does not move its date.
  const db::Time due = std::chrono::floor<std::chrono::seconds>(db::Now() - std::chrono::days(2));
  const std::int64_t unpaid = NewInstance({{"status", "suspended"}, {"suspend_type", "due"}, {"expires_at", due}});
  ASSERT_EQ(Admin("PATCH", At(unpaid), Json{{"status", "active"}}).status, 200);
  EXPECT_EQ(Load(unpaid).ExpiresAt, due);
}

// A staff status write never revives an ended server: the local suspend and unsuspend and the
// batch read the status under the row's lock and refuse a released, cancelled or failed server
// with 409, writing nothing.
TEST_F(AdminInstances, LocalStatusWritesNeverReviveAnEndedServer) {
  for (const std::string ended : {"terminated", "cancelled", "provision_failed"}) {
    for (const std::string route : {"/suspend", "/unsuspend", "batch suspend", "batch unsuspend"}) {
      SCOPED_TRACE(ended + " " + route);
      const std::int64_t id = NewInstance({{"status", ended}});
      if (route.starts_with("batch")) {
        const Reply r = Admin("POST", "/batch/" + route.substr(6), Json{{"ids", {id}}});
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.data()["items"][0]["ok"], false);
        EXPECT_NE(r.data()["items"][0]["error"].get<std::string>().find(ended), std::string::npos);
      } else {
        EXPECT_EQ(Admin("POST", At(id, route)).status, 409);
      }
      const Instance after = Load(id);
      EXPECT_EQ(after.Status, ended);
      EXPECT_FALSE(after.SuspendType.has_value());
    }
  }
  // A server refunded while the click was on its way: the owner's renewal still finds it ended.
  const std::int64_t refunded = NewInstance({{"status", "terminated"}});
  EXPECT_EQ(Admin("POST", At(refunded, "/unsuspend")).status, 409);
  EXPECT_EQ(Do("POST", Path(refunded, "/renew"), Json{{"cycles", 1}}).status / 100, 4);
}

// Every end of a server gives its unit of stock back once, whatever the node answers to the
// release (a task, no task id, 404 for a server already gone, 5xx and its later success), and
// however the server was ended (per-user delete, local delete, batch terminate, an edit).
TEST_F(AdminInstances, EveryEndGivesTheUnitOfStockBackOnce) {
  db::Handle h(pool());
  h.Exec("UPDATE products SET stock_policy = 'tracked', stock = 1 WHERE id = ?", {product_});
  const auto stock = [&] { return h.QueryRow("SELECT stock FROM products WHERE id = ?", {product_})->Get<std::int64_t>(0); };
  struct Answer {
    const char* name;
    testsupport::FakeHttpResponse reply;
  };
  const std::vector<Answer> answers = {
      {"task", JsonReply(200, {{"data", {{"taskid", 88}}}})},
      {"no task id", JsonReply(200, {{"msg", "ok"}})},
      {"gone", JsonReply(404, {{"msg", "cloud not found"}})},
      {"busy", testsupport::TextReply(500, "busy")},
  };
  std::int64_t upstream = 700;
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.name);
    const std::int64_t id = NewInstance({{"cloud_server_id", node_}, {"upstream_id", ++upstream}});
    dcim_.Script("DELETE", "/clouds/" + std::to_string(upstream), a.reply);
    const std::int64_t was = stock();
    AdminDeleteUserInstance(S(), 7, user_, id);
    EXPECT_EQ(Load(id).Status, "terminated");
    EXPECT_EQ(stock(), was + 1);
    // The release finishing later gives nothing twice.
    dcim_.Script("DELETE", "/clouds/" + std::to_string(upstream), JsonReply(200, {{"data", {{"taskid", 89}}}}));
    dcim_.SetTask(88, {UJson{{"status", "done"}}});
    dcim_.SetTask(89, {UJson{{"status", "done"}}});
    SyncPendingUpstreamActions(S(), 100);
    SyncPendingUpstreamActions(S(), 100);
    EXPECT_EQ(stock(), was + 1);
  }

  // Two of four units sold; one server ended by the local delete, one by the batch terminate.
  h.Exec("UPDATE products SET stock = 2 WHERE id = ?", {product_});
  const std::int64_t local = NewInstance(), batch = NewInstance(), edited = NewInstance();
  ASSERT_EQ(Admin("DELETE", At(local)).status, 200);
  ASSERT_EQ(Admin("POST", "/batch/terminate", Json{{"ids", {batch}}}).data()["items"][0]["ok"], true);
  EXPECT_EQ(stock(), 4);
  ASSERT_EQ(Admin("DELETE", At(local)).status, 200);  // ended already: nothing more
  ASSERT_EQ(Admin("POST", "/batch/delete", Json{{"ids", {batch}}}).status, 200);
  EXPECT_EQ(stock(), 4);
  ASSERT_EQ(Admin("PATCH", At(edited), Json{{"status", "cancelled"}}).status, 200);
  EXPECT_EQ(stock(), 5);
  EXPECT_TRUE(dcim_.Calls("DELETE", "/clouds/42").empty());
}

// Sixteen staff ends of one server at once (per-user deletes, local deletes, batch terminates):
// the unit goes back exactly once and the release is queued once.
TEST_F(AdminInstances, SixteenEndsAtOnceGiveTheUnitBackOnce) {
  db::Handle h(pool());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    h.Exec("UPDATE products SET stock_policy = 'tracked', stock = 0 WHERE id = ?", {product_});
    const std::int64_t upstream = 900 + round;
    const std::int64_t id = NewInstance({{"cloud_server_id", node_}, {"upstream_id", upstream}});
    dcim_.Script("DELETE", "/clouds/" + std::to_string(upstream), JsonReply(200, {{"msg", "ok"}}));
    std::atomic<int> failures{0};
    const auto outcomes = testsupport::RunConcurrently(16, [&](int i) {
      int status = 200;
      if (i % 3 == 0) {
        AdminDeleteUserInstance(S(), 7, user_, id);
      } else if (i % 3 == 1) {
        status = Admin("DELETE", At(id)).status;
      } else {
        status = Admin("POST", "/batch/terminate", Json{{"ids", {id}}}).status;
      }
      if (status != 200) ++failures;
    });
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(h.QueryRow("SELECT stock FROM products WHERE id = ?", {product_})->Get<std::int64_t>(0), 1);
    EXPECT_LE(Rows(id).size(), 1u);
  }
}

}  // namespace
}  // namespace orv::commerce::testing
