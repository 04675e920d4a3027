// The upstream fakes keep the contract the clients rely on: logins and tokens, recorded forms,
// scripted and advancing replies; the test provision plugin answers, logs and fails on request.
#include <gtest/gtest.h>

#include <chrono>

#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/upstream/client.h"
#include "domain/commerce/upstream/host_sync.h"
#include "plugins/errors.h"
#include "support/fakes/test_provision_plugin.h"
#include "support/fakes/upstream_fakes.h"

namespace orv::commerce {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeDCIMNode;
using testsupport::FakeZJMFPanel;
using testsupport::JsonReply;

// Builds a server record in memory, so these tests need no database. The key is set first because
// the password is encrypted with it two steps later.
CloudServer ServerAt(int port, std::string type, std::string account = "") {
  SetStoredSecretKey("test-secret");
  CloudServer s;
  s.ServerType = std::move(type);
  s.AccountType = std::move(account);
  s.Hostname = "127.0.0.1";
  s.Port = port;
  s.Username = "shop";
  s.PasswordEncrypted = EncryptStoredSecret("pw");
  return s;
}

TEST(UpstreamFakes, DCIMNodeChecksTokensRecordsFormsAndAdvancesTasks) {
  FakeDCIMNode node;
  // The states are served one per query and the last one repeats: three reads give running, 2 and
  // 2.
  node.SetTask(7, {Json{{"status", "running"}}, Json{{"status", 2}}});
  // Runs the same call with an empty account type and with `agent`. Each has to log in for itself,
  // which gives the two logins counted below.
  for (const std::string account : {"", "agent"}) {
    CloudServer s = ServerAt(node.port(), "dcim_cloud", account);
    EXPECT_EQ(callDCIMPath(s, "/clouds/12", "DELETE", Json{{"force", 1}}, 5s).StatusCode, 200) << account;
  }
  auto deletes = node.Calls("DELETE", "/clouds/12");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[1].Value("force"), "1");
  EXPECT_EQ(node.Logins().size(), 2u);

  CloudServer s = ServerAt(node.port(), "dcim_cloud");
  EXPECT_EQ(callDCIMPath(s, "/tasks/7", "GET", {}, 5s).Payload["status"], "running");
  EXPECT_EQ(callDCIMPath(s, "/tasks/7", "GET", {}, 5s).Payload["status"], 2);
  EXPECT_EQ(callDCIMPath(s, "/tasks/7", "GET", {}, 5s).Payload["status"], 2);
  // A task that was never set comes back as a 404 result and not as an exception.
  EXPECT_EQ(callDCIMPath(s, "/tasks/8", "GET", {}, 5s).StatusCode, 404);

  // An HTTP error from the node is returned to the caller as a status code. Only a failed
  // connection, forced by Refuse() below, ends in an UpstreamError.
  node.Script("POST", "/clouds/12/on", JsonReply(500, {{"msg", "boom"}}));
  EXPECT_EQ(callDCIMPath(s, "/clouds/12/on", "POST", {}, 5s).StatusCode, 500);
  node.Refuse();
  EXPECT_THROW(callDCIMPath(s, "/tasks", "GET", {}, 5s), UpstreamError);
}

TEST(UpstreamFakes, ZJMFPanelHostsFunctionsAndCancel) {
  FakeZJMFPanel panel;
  panel.SetHost(12, {{"domainstatus", "Active"}});
  CloudServer s = ServerAt(panel.port(), "zjmf_finance");
  upstreamCallResult detail = CallZJMFAPI(s, "/host/header", "GET", Json{{"host_id", 12}}, 5s);
  EXPECT_TRUE(zjmfSuccess(detail.Body));
  EXPECT_EQ(detail.Payload["host_data"]["domainstatus"], "Active");
  // Only host 12 was set, so asking for 13 shows the panel does not answer with some other host.
  EXPECT_EQ(CallZJMFAPI(s, "/host/header", "GET", Json{{"host_id", 13}}, 5s).StatusCode, 404);

  // Only the upstream id and the cycle are filled in. The cancellation goes out with type
  // `Immediate`, and the panel then has to show the host as cancelled on its other route as well.
  Instance inst;
  inst.UpstreamID = 12;
  inst.Cycle = "monthly";
  EXPECT_TRUE(zjmfSuccess(submitZJMFCancel(s, inst, "").Body));
  EXPECT_EQ(panel.Calls("POST", "/host/cancel").at(0).Value("type"), "Immediate");
  EXPECT_EQ(CallZJMFAPI(s, "/v1/hosts/12", "GET", Json::object(), 5s).Payload["host_data"]["domainstatus"], "Cancelled");
  EXPECT_EQ(panel.Count("/zjmf_api_login"), 4);  // one per call
}

TEST(UpstreamFakes, ZJMFPanelPurchaseFlowAndHostSyncPush) {
  FakeZJMFPanel panel;
  // The count is used up by reading the host: with 2, the first read after the purchase says
  // Pending and the second says Active.
  panel.SetPollsToActive(2);
  CloudServer s = ServerAt(panel.port(), "zjmf_finance");
  EXPECT_TRUE(zjmfSuccess(CallZJMFAPI(s, "/cart/clear", "POST", Json{{"is_api", 1}}, 5s).Body));
  // The nested cart data is sent as form fields with bracketed names, so `host` inside `cart_data`
  // is later looked up as `cart_data[host]`.
  upstreamCallResult settle =
      CallZJMFAPI(s, "/cart/settle", "POST", Json{{"cart_data", {{"pid", "3"}, {"host", "web1"}}}}, 5s);
  EXPECT_EQ(settle.Body["invoiceid"], 901);
  EXPECT_EQ(settle.Body["hostid"], Json::array({501}));
  EXPECT_EQ(CallZJMFAPI(s, "/invoice_page", "POST", Json{{"invoiceid", "901"}}, 5s).Payload["invoice_total"], "10.00");
  EXPECT_EQ(CallZJMFAPI(s, "/apply_credit", "POST", Json{{"invoiceid", "901"}}, 5s).Body["status"], 1001);
  // Each call sends a real request and moves the host one step closer to active, so an extra call
  // would change what the next expectation sees.
  auto status = [&] {
    return CallZJMFAPI(s, "/host/header", "GET", Json{{"host_id", 501}}, 5s).Payload["host_data"]["domainstatus"];
  };
  EXPECT_EQ(status(), "Pending");
  EXPECT_EQ(status(), "Active");
  EXPECT_EQ(panel.Calls("POST", "/cart/settle").at(0).Value("cart_data[host]"), "web1");
  EXPECT_EQ(panel.Count("/apply_credit"), 1);

  // The push is signed the way the shop checks it, with the id as a number or a text.
  testsupport::FakeHttpServer shop([](const testsupport::FakeHttpRequest&) { return testsupport::FakeHttpResponse{}; });
  // The signature has to hold for the id both as a number and as text, since either form can
  // arrive in the pushed JSON.
  for (const Json& id : {Json(12), Json("12")}) {
    EXPECT_EQ(panel.PushHostSync(shop.base_url(), id, "tok-1", {{"domainstatus", "Active"}}).first, 200);
    const Json pushed = Json::parse(shop.requests().back().body);
    EXPECT_EQ(shop.requests().back().path, "/api/host/sync");
    EXPECT_EQ(pushed["domainstatus"], "Active");
    EXPECT_TRUE(validDownstreamSignature(pushed, "tok-1")) << pushed.dump();
    // The same body checked with another token must fail, which shows that the signature really
    // depends on the token.
    EXPECT_FALSE(validDownstreamSignature(pushed, "tok-2"));
  }
}

TEST(TestProvisionPluginFake, AnswersLogsAndFailsOnRequest) {
  testsupport::TestPluginRoot root;
  testsupport::TestProvisionPlugin plugin(root, "demo_cloud");
  // The canned reply is tied to a method and an action, so the request below has to use `reboot`
  // to receive it.
  plugin.Reply("provision.manage", "reboot", {{"ok", true}, {"message", "rebooted"}, {"result", {{"status", "done"}}}});
  auto svc = root.NewService();
  plugins::ProvisionRequest request;
  request.PluginID = "demo_cloud";
  request.Action = "reboot";
  plugins::ProvisionResponse r = svc->ManageProvision("demo_cloud", request);
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Message, "rebooted");
  EXPECT_EQ(r.Result["status"], "done");
  ASSERT_EQ(plugin.Calls().size(), 1u);
  EXPECT_EQ(plugin.Calls()[0]["method"], "provision.manage");
  EXPECT_EQ(plugin.Calls()[0]["params"]["action"], "reboot");

  // A plugin that reports failure and one that answers with invalid output must both surface as
  // plugins::Error. Each switch is turned off again so that the next step tests one fault alone.
  plugin.SetFailing(true);
  EXPECT_THROW(svc->ManageProvision("demo_cloud", request), plugins::Error);
  plugin.SetFailing(false);
  plugin.SetInvalid(true);
  EXPECT_THROW(svc->ManageProvision("demo_cloud", request), plugins::Error);
  plugin.SetInvalid(false);
  // The two faulty calls are logged like the good one: one success, one failure and one invalid
  // answer make three.
  ASSERT_EQ(plugin.Calls().size(), 3u);
  // A second service with a 300 ms limit is used so that the hour-long sleep ends in an error
  // quickly instead of holding up the test.
  auto quick = plugins::NewService({root.path().string()}, std::chrono::milliseconds(300), nullptr);
  plugin.SetSleep(std::chrono::hours(1));  // never answers
  EXPECT_THROW(quick->ManageProvision("demo_cloud", request), plugins::Error);
  // On a slow machine the call can be stopped at its deadline before the plugin has logged it.
  EXPECT_LE(plugin.Calls().size(), 4u);
}

}  // namespace
}  // namespace orv::commerce
