// The frame of the /instances tree: the caller, path ids, optional bodies and errors.
#include "domain/commerce/instances/admin_instances.h"
#include "domain/commerce/instances/instance_frame.h"
#include "instances_fixture.h"
#include "support/fakes/test_provision_plugin.h"

namespace orv::commerce::testing {
namespace {

using OJson = nlohmann::ordered_json;

// Each bad id is tried on three routes, and the 503 an offline service would give shows whether a
// request got past the id check.
TEST_F(InstancesTest, BadInstanceIDsAreRefusedBeforeAnyStatement) {
  // A service without a database would answer 503 to any operation that ran.
  auto offline = TreeFor(std::make_shared<const Service>(NewService(db::Handle(), {}, logger_)));
  // Zero and negatives are numbers but not valid ids; "%205" is an encoded space before a 5, "5a"
  // has trailing text and "+" has no digits. The last value has 20 digits, more than a signed
  // 64-bit integer can hold (at most 19).
  for (const char* id : {"0", "-3", "%205", "5a", "+", "99999999999999999999"}) {
    for (const char* rest : {"", "/sync", "/real-data"}) {
      // Only /sync is a POST route here; with the wrong method a request could fail for a reason
      // other than its id.
      const std::string method = std::string(rest) == "/sync" ? "POST" : "GET";
      Reply r = Serve(*offline, method, std::string("/api/v1/instances/") + id + rest, nullptr, "5");
      EXPECT_EQ(r.status, 400) << id << rest;
      EXPECT_EQ(r.detail(), "请求参数不正确") << id << rest;
    }
  }
  // Control cases: with a usable id, or none at all, the same tree answers 503, so the 400s above
  // were decided before the database was needed.
  EXPECT_EQ(Serve(*offline, "GET", "/api/v1/instances/5", nullptr, "5").status, 503);
  EXPECT_EQ(Serve(*offline, "GET", "/api/v1/instances", nullptr, "5").status, 503);
}

TEST_F(InstancesTest, EveryRouteNeedsACaller) {
  // This id serves only the preview at the end. The table uses a literal 5, which need not exist
  // because the caller is checked before any lookup.
  const std::int64_t id = NewInstance();
  struct Case {
    const char* method;
    std::string path;
  };
  // Paths are suffixes of /api/v1/instances, so the empty one is the list route. The empty last
  // argument to Serve stands for a request without a caller.
  for (const Case& c : {Case{"GET", ""}, Case{"GET", "/5"}, Case{"POST", "/5/sync"}, Case{"GET", "/5/actions"},
                        Case{"DELETE", "/5"}, Case{"PATCH", "/5/auto-renew"}, Case{"GET", "/5/monitor/cpu"},
                        Case{"POST", "/5/plugin-actions/reboot"}}) {
    Reply r = Serve(*tree_, c.method, "/api/v1/instances" + c.path, nullptr, "");
    EXPECT_EQ(r.status, 401) << c.method << c.path;
    EXPECT_EQ(r.detail(), "Could not validate credentials");
  }
  // With a caller the last row filled in answers: a quote of one cycle without a body.
  Reply preview = Do("POST", Path(id, "/renew/preview"));
  EXPECT_EQ(preview.status, 200) << preview.body.dump();
  // No body was sent, so the single cycle is the default rather than an echo of the input.
  EXPECT_EQ(preview.data()["cycles"], 1);
}

TEST_F(InstancesTest, ErrorsWrappingAnHTTPErrorKeepItsStatus) {
  auto handler = NewInstanceHandler(service_, nullptr, logger_);
  // The lambda captures the wrapped error as an exception_ptr: the inner catch lets WrapCurrent
  // throw while the 402 is still the current exception, and the outer catch keeps what comes out.
  auto wrapped = [] {
    try {
      try {
        throw HTTPError(402, "余额不足");
      } catch (...) {
        WrapCurrent("renew");
      }
    } catch (...) {
      return std::current_exception();
    }
    // Reached only if nothing was thrown; a null pointer then goes to writeError.
    return std::exception_ptr();
  }();
  http::Response res;
  handler->writeError(res, wrapped);
  EXPECT_EQ(res.status, 402);
  // The detail is the inner message alone, without the "renew" context added by the wrapping.
  EXPECT_EQ(Json::parse(res.body)["detail"], "余额不足");

  http::Response other;
  // An error with no HTTPError inside becomes a 500 with a generic text. Its own message stays out
  // of the detail, and the log gets an entry instead.
  handler->writeError(other, std::make_exception_ptr(std::runtime_error("disk on fire")));
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(Json::parse(other.body)["detail"], "服务异常，请稍后重试");
  EXPECT_NE(log_.str().find("instance handler error"), std::string::npos);
}

TEST(InstanceFrame, BodiesAndPayloads) {
  auto request = [](std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request req = http::NewRequest("POST", "/x", std::move(body));
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    return req;
  };
  EXPECT_FALSE(hasRequestBody(request("")));
  EXPECT_FALSE(hasRequestBody(request("", {{"Content-Length", "0"}})));
  // A chunked request does not announce its length, so it counts as having a body even when the
  // body string is empty.
  EXPECT_TRUE(hasRequestBody(request("", {{"Transfer-Encoding", "chunked"}})));
  EXPECT_TRUE(hasRequestBody(request("{}", {{"Content-Length", "2"}})));

  struct Case {
    std::string body;
    std::optional<Json> payload;  // nullopt: 400
  };
  // An object under "payload" is unwrapped; if that member is a string or number, the whole body
  // becomes the payload, so {"payload":"x","b":2} keeps both members. Empty and null bodies give
  // {}, and text after the first JSON value is ignored. Arrays, broken JSON and blanks alone are
  // refused.
  for (const Case& c : {Case{"", Json::object()}, Case{R"({"payload":{"a":1}})", Json{{"a", 1}}},
                        Case{R"({"a":1})", Json{{"a", 1}}}, Case{R"({"payload":"x","b":2})", Json{{"payload", "x"}, {"b", 2}}},
                        Case{R"({"payload":3})", Json{{"payload", 3}}}, Case{"null", Json::object()},
                        Case{R"({"a":1} trailing)", Json{{"a", 1}}}, Case{"[1]", std::nullopt},
                        Case{"{", std::nullopt}, Case{"  ", std::nullopt}}) {
    http::Response res;
    std::optional<Json> got = decodePayload(res, request(c.body));
    EXPECT_EQ(got, c.payload) << c.body;
    if (!c.payload) {
      EXPECT_EQ(res.status, 400) << c.body;
    }
  }

  http::Response res;
  // An empty body is refused by the plain decoder but accepted by the optional one below, which
  // falls back to one cycle.
  EXPECT_FALSE((decodeInstanceJSON<RenewInstanceRequest>(res, request(""), renewInstanceRequest)));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(decodeInstanceJSON<RenewInstanceRequest>(res, request("{}"), renewInstanceRequest)->cycles, 1);
  EXPECT_EQ(decodeOptionalInstanceJSON<RenewPreviewRequest>(res, request(""), renewPreviewRequest)->cycles, 1);
  // Member names match regardless of case here: "Cycles" fills cycles.
  EXPECT_EQ(decodeInstanceJSON<RenewPreviewRequest>(res, request(R"({"Cycles":3})"), renewPreviewRequest)->cycles, 3);
  EXPECT_FALSE(decodeInstanceJSON<RefundInstanceRequest>(res, request(R"({"reason":5})"), refundInstanceRequest));
  EXPECT_FALSE(refundInstanceRequest(Json(nullptr)).reason.has_value());
  EXPECT_TRUE(decodeInstanceJSON<UpdateAutoRenewRequest>(res, request(R"({"auto_renew":true})"), updateAutoRenewRequest)
                  ->auto_renew);
}

// Route 7 runs the plugin's manage action with the body's payload.
class PluginActionRoute : public InstancesTest {
 protected:
  std::shared_ptr<plugins::Service> pluginService() override { return root_.NewService(); }
  void SetUp() override {
    // The base fixture goes first because the seeding below uses its pool().
    InstancesTest::SetUp();
    plugin_.Reply("provision.manage", "*", {{"ok", true}, {"result", {{"message", "done"}}}});
    // The identifier equals the one given to plugin_, which ties instances of this product to the
    // fake plugin.
    pluginProduct_ = testsupport::SeedProduct(pool(), {{"api_type", "plugin"}, {"api_identifier", "demo_cloud"}}).product_id;
  }
  // Must stay declared before plugin_, whose initializer takes it; members are built in
  // declaration order and destroyed in reverse.
  testsupport::TestPluginRoot root_;
  testsupport::TestProvisionPlugin plugin_{root_, "demo_cloud"};
  std::int64_t pluginProduct_ = 0;
};

TEST_F(PluginActionRoute, PayloadMemberReachesThePlugin) {
  const std::int64_t id = NewInstance({{"product_id", pluginProduct_}});
  struct Case {
    Json body;  // a string body is sent as it stands
    int status;
    OJson payload;
  };
  // Unlike decodePayload, this route does not treat a bare body as the payload: {"a":1} reaches
  // the plugin as {}. A missing or null payload also becomes {}, while a string payload or an
  // array body gives 400. The nullptr in the 400 rows is never compared.
  for (const Case& c : {Case{Json{{"payload", {{"a", 1}}}}, 200, OJson{{"a", 1}}}, Case{Json{{"a", 1}}, 200, OJson::object()},
                        Case{Json(""), 200, OJson::object()}, Case{Json{{"payload", nullptr}}, 200, OJson::object()},
                        Case{Json{{"payload", "x"}}, 400, nullptr}, Case{Json("[1]"), 400, nullptr}}) {
    // Calls accumulate across rows, so a refused row is checked against the count taken just
    // before it.
    const std::size_t before = plugin_.Calls().size();
    Reply r = Do("POST", Path(id, "/plugin-actions/reboot"), c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << r.body.dump();
    if (c.status != 200) {
      EXPECT_EQ(r.detail(), "请求参数不正确");
      EXPECT_EQ(plugin_.Calls().size(), before);
      continue;
    }
    EXPECT_EQ(plugin_.Calls().back()["params"]["action"], "reboot");
    EXPECT_EQ(plugin_.Calls().back()["params"]["context"]["payload"], c.payload) << c.body.dump();
    EXPECT_EQ(r.data()["action"]["status"], "success");
  }
  // The administrators' actions are not the customer's.
  EXPECT_EQ(Do("POST", Path(id, "/plugin-actions/reset")).status, 403);
}

// A plugin that declares renew for everybody: the owner's route still cannot bill through it.
TEST_F(PluginActionRoute, RenewIsTheAdministratorsOnly) {
  const std::int64_t id = NewInstance({{"product_id", pluginProduct_}});
  Reply r = Do("POST", Path(id, "/plugin-actions/renew"), Json{{"payload", {{"cycles", 12}}}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.detail(), "该操作仅限管理员执行");
  EXPECT_TRUE(plugin_.Calls().empty());

  const std::int64_t operatorID = 77;
  // The payload is passed directly here, not inside a "payload" member as in the customer's
  // request body.
  InstanceActionResponse admin = AdminInstancePluginAction(*service_, operatorID, id, "renew", Json{{"cycles", 12}});
  EXPECT_EQ(admin.Action["status"], "success");
  // The audit names the administrator, not the owner.
  EXPECT_EQ(admin.Action["source"], "admin");
  EXPECT_TRUE(admin.Action["remark"].get<std::string>().starts_with("admin 77 plugin ")) << admin.Action.dump();
  // ASSERT stops the test before back() could run on an empty list. The refused customer request
  // made no call, so this one is the administrator's.
  ASSERT_EQ(plugin_.Calls().size(), 1u);
  EXPECT_EQ(plugin_.Calls().back()["params"]["action"], "renew");

  // An instance its owner no longer sees is not found.
  const std::int64_t gone = NewInstance({{"product_id", pluginProduct_}, {"status", "provision_failed"}});
  Reply hidden = Do("POST", Path(gone, "/plugin-actions/reboot"));
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.detail(), "实例不存在");
  // Still the one administrator call: the 404 was answered without running the plugin.
  EXPECT_EQ(plugin_.Calls().size(), 1u);
}

}  // namespace
}  // namespace orv::commerce::testing
