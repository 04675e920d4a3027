// Recharge orders through the /recharge tree: payment options, creation through the gateway or a
// payment plugin, the refusals that write nothing, and the customer views.

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/plugin_admin/selection.h"
#include "domain/commerce/wallet/epay_gateway.h"
#include "domain/commerce/wallet/recharge_fixture.h"

namespace orv::commerce {
namespace {

using testing::RawReply;
using testing::RechargeTest;
using testing::Reply;
using testsupport::FakeEpayGateway;
using testsupport::SeedSetting;
using testsupport::SeedUser;

// The ids keep the order of the answer, so comparing them with a vector checks the order of the
// options as well as which ones are there.
std::vector<std::string> ids(const Json& options) {
  std::vector<std::string> out;
  for (const Json& o : options) out.push_back(o["id"].get<std::string>());
  return out;
}

// A plugin has to be both installed and selected to be listed: "pay_unselected" fails the second
// condition and "not_installed" the first, so of the plugins just "pay_card" is left, ahead of the
// three gateway channels.
TEST_F(RechargeTest, OptionsListSelectedPluginsThenTheGatewayChannels) {
  const std::int64_t user = SeedUser(pool());
  // With neither a plugin nor a gateway set up, the answer is an empty array, not null and not an
  // error.
  EXPECT_EQ(As(user, "GET", "/recharge/payment-options").data(), Json::array());

  InstallPaymentPlugin("pay_card");
  InstallPaymentPlugin("pay_unselected");
  SelectPaymentPlugins("pay_card,not_installed");
  UseGateway();
  const Json options = As(user, "GET", "/recharge/payment-options").data();
  EXPECT_EQ(ids(options), (std::vector<std::string>{"pay_card", "epay_alipay", "epay_wxpay", "epay_qqpay"}));
  EXPECT_EQ(options[0]["method"], "card");
  EXPECT_EQ(options[0]["plugin"], true);
  EXPECT_TRUE(options[0].contains("config_schema"));
  // Index 2 is epay_wxpay, after pay_card at 0 and epay_alipay at 1. The gateway channels carry a
  // name and a method like a plugin does, but no config_schema.
  EXPECT_EQ(options[2]["name"], "WeChat Pay");
  EXPECT_EQ(options[2]["method"], "wxpay");
  EXPECT_FALSE(options[2].contains("config_schema"));

  EXPECT_EQ(Raw("GET", "/recharge/payment-options", "").status, 401);
}

TEST_F(RechargeTest, CreateThroughTheGatewayStoresItsTradeNumberAndAnswersThePayLink) {
  FakeEpayGateway gateway(testing::kMerchantKey);
  // The two extra slashes have to be dropped before the endpoint is appended: the path the gateway
  // records below has no doubled slash.
  UseGateway(gateway.base_url() + "//");
  const std::int64_t user = SeedUser(pool());
  const Reply r = As(user, "POST", "/recharge", {{"amount", "49.9"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const Json& d = r.data();
  const std::string no = d["out_trade_no"].get<std::string>();
  // An order number is RC, 13 digits and 6 upper-case hex digits, 21 characters in all. The status
  // and call-back routes look an order up by this text.
  EXPECT_TRUE(std::regex_match(no, std::regex("^RC\\d{13}[0-9A-F]{6}$"))) << no;
  // "49.9" becomes 4990 cents and is written back with two decimals as "49.90". The same text must
  // reach the gateway in the money field.
  EXPECT_EQ(d["amount"], "49.90");
  EXPECT_EQ(d["amount_cents"], 4990);
  EXPECT_EQ(d["status"], "pending");
  EXPECT_EQ(d["payment_plugin"], "epay_alipay");
  EXPECT_EQ(d["payment_method"], "alipay");
  EXPECT_EQ(d["payment_name"], "Epay");
  EXPECT_EQ(d["trade_no"], "T" + no);
  EXPECT_EQ(d["payurl"], "https://pay.example/" + no);
  EXPECT_FALSE(d.contains("code"));
  // The trade number is read back from the row too, since the answer alone would not show that it
  // was stored.
  EXPECT_EQ(Order(no).TradeNo, "T" + no);

  const auto calls = gateway.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/xpay/epay/mapi.php");
  EXPECT_TRUE(calls[0].sign_ok);
  EXPECT_EQ(calls[0].content_type, "application/x-www-form-urlencoded");
  const testsupport::EpayForm& f = calls[0].form;
  EXPECT_EQ(f.at("money"), "49.90");
  EXPECT_EQ(f.at("type"), "alipay");
  EXPECT_EQ(f.at("pid"), testing::kMerchantID);
  EXPECT_EQ(f.at("name"), "Balance recharge");
  EXPECT_EQ(f.at("device"), "pc");
  EXPECT_EQ(f.at("notify_url"), "https://shop.example/api/v1/recharge/notify");
  EXPECT_EQ(f.at("sign_type"), "MD5");
  EXPECT_EQ(f.count("key"), 0u);
  // The check on the "key" field covers one field name; this loop covers the values, so the
  // merchant key cannot leave the shop inside some other field either. The gateway still verifies
  // the signature, as sign_ok shows.
  for (const auto& [k, v] : f) EXPECT_EQ(v.find(testing::kMerchantKey), std::string::npos) << k;
}

// The gateway's trade number is read by its meaning: a whole number however it was written is its
// digits (never 4.200001234e+09); one that names nothing is not stored, and the order goes on.
TEST_F(RechargeTest, TheGatewaysTradeNumberIsReadByItsValue) {
  FakeEpayGateway gateway(testing::kMerchantKey);
  UseGateway(gateway.base_url());
  const std::int64_t user = SeedUser(pool());
  // The first member is a raw JSON token, not a C++ value: "T-9" brings its own quotes, while
  // 4200001234.0 goes out as a bare number. nullopt stands for a trade_no column left NULL, as for
  // true and 42.5.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"4200001234", "4200001234"}, {"4200001234.0", "4200001234"}, {"\"T-9\"", "T-9"},
      {"true", std::nullopt},       {"42.5", std::nullopt},
  };
  for (const auto& [written, stored] : cases) {
    SCOPED_TRACE(written);
    // The reply is put together as text so that each number reaches the shop exactly as spelled in
    // the case, with or without its ".0".
    gateway.ReplyText(R"({"code":1,"payurl":"https://pay.example/p","trade_no":)" + written + "}");
    const Reply r = As(user, "POST", "/recharge", {{"amount", 10}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.data()["payurl"], "https://pay.example/p");
    EXPECT_EQ(Order(r.data()["out_trade_no"].get<std::string>()).TradeNo, stored);
  }
}

TEST_F(RechargeTest, AFailingGatewayLeavesThePendingOrderWithoutLink) {
  FakeEpayGateway gateway(testing::kMerchantKey);
  UseGateway(gateway.base_url());
  const std::int64_t user = SeedUser(pool());
  struct Case {
    const char* name;
    std::function<void()> script;
  };
  // The scripts act on one shared gateway and must run in this order. The third restores the
  // normal reply, so that the dropped connection is the one fault left; the fourth ends the
  // dropping, so that the request gets as far as the delay. The hour of delay is far beyond what
  // the test could wait, so it relies on the shop's own time limit to return.
  const Case cases[] = {
      {"not json", [&] { gateway.ReplyText("<html>busy</html>"); }},
      {"json null", [&] { gateway.ReplyText("null"); }},
      {"dropped", [&] { gateway.ReplyDefault(); gateway.SetDrop(true); }},
      {"no answer within the time limit", [&] { gateway.SetDrop(false); gateway.SetDelay(std::chrono::hours(1)); }},
  };
  for (const Case& c : cases) {
    c.script();
    const Reply r = As(user, "POST", "/recharge", {{"amount", 10}, {"payment_method", "wxpay"}});
    ASSERT_EQ(r.status, 200) << c.name << " " << r.body.dump();
    // A gateway failure is answered 200 with these keys left out altogether, the error among them,
    // while trade_no stays in the answer as null.
    for (const char* key : {"payurl", "qrcode", "urlscheme", "raw", "error"}) EXPECT_FALSE(r.data().contains(key)) << c.name << key;
    EXPECT_TRUE(r.data()["trade_no"].is_null()) << c.name;
    EXPECT_EQ(r.data()["status"], "pending");
    EXPECT_EQ(Order(r.data()["out_trade_no"].get<std::string>()).Channel, "wxpay");
  }
  // One row for each of the four cases: the order is kept when the gateway fails, not rolled back.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM recharge_orders WHERE status = 'pending' AND trade_no IS NULL"), 4);
}

TEST_F(RechargeTest, RefusedCreationsWriteNothing) {
  const std::int64_t user = SeedUser(pool());
  // With the five bytes of "epay_" the derived plugin name is 66 bytes long, past the 65 that are
  // already refused when a plugin is named directly.
  const std::string longWord(61, 'w');
  // The text depends on the value before it is rounded to cents: 0.004 is positive, so it is told
  // the minimum although it rounds to 0 cents, while -5, "abc" and null are told that the amount
  // must be greater than 0. 1e30 would be 1e32 cents, which no 64-bit integer holds, and must
  // still meet the maximum instead of wrapping round.
  const std::tuple<Json, int, std::string> cases[] = {
      {{{"amount", "0.004"}}, 400, "Minimum recharge amount is 0.01"},
      {{{"amount", "1000000.01"}}, 400, "Maximum recharge amount is 1000000.00"},
      {{{"amount", 1e30}}, 400, "Maximum recharge amount is 1000000.00"},
      {{{"amount", "abc"}}, 400, "recharge amount must be greater than 0"},
      {{{"amount", nullptr}}, 400, "recharge amount must be greater than 0"},
      {{{"amount", -5}}, 400, "recharge amount must be greater than 0"},
      {{{"amount", 10}, {"payment_method", longWord}}, 400, "请求参数不正确"},  // the plugin becomes epay_ + 61 bytes
      {{{"amount", 10}, {"payment_plugin", std::string(65, 'p')}}, 400, "请求参数不正确"},
      {{{"amount", 10}, {"payment_method", 7}}, 400, "请求参数不正确"},
  };
  for (const auto& [body, status, detail] : cases) {
    const Reply r = As(user, "POST", "/recharge", body);
    EXPECT_EQ(r.status, status) << body.dump();
    EXPECT_EQ(r.detail(), detail) << body.dump();
  }
  // The body is one that a normal session could send, so the 403 comes from the impersonation
  // session alone. The request goes straight to the tree because it needs a token of its own, and
  // therefore spells out the full /api/v1 path.
  const Reply imp = testing::Serve(*tree_, "POST", "/api/v1/recharge", Json{{"amount", 10}}, "imp-" + std::to_string(user));
  EXPECT_EQ(imp.status, 403);
  EXPECT_EQ(imp.detail(), "Impersonation sessions are read-only");

  // Recharging is switched off last, so that the refusals above were decided with it still on.
  SeedSetting(pool(), "finance.recharge_enabled", false);
  const Reply off = As(user, "POST", "/recharge", {{"amount", 10}});
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(off.detail(), "recharge is disabled");
  // This one count covers every attempt in the test: the nine bodies, the impersonated request and
  // the one made while recharging was off.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM recharge_orders"), 0);
}

// One bound is stored as a number and the other as text, and both must be read. In cents, 499 is
// below 500 and 1001 above 1000, so both are refused, while 500 and 1000 themselves pass. No
// gateway is set up, so the two accepted orders are answered without one.
TEST_F(RechargeTest, BoundsComeFromTheSettingsAndAreInclusive) {
  const std::int64_t user = SeedUser(pool());
  SeedSetting(pool(), "finance.recharge_min_cents", 500);
  SeedSetting(pool(), "finance.recharge_max_cents", "1000");
  EXPECT_EQ(As(user, "POST", "/recharge", {{"amount", "4.99"}}).detail(), "Minimum recharge amount is 5.00");
  EXPECT_EQ(As(user, "POST", "/recharge", {{"amount", "10.01"}}).detail(), "Maximum recharge amount is 10.00");
  EXPECT_EQ(As(user, "POST", "/recharge", {{"amount", 5}}).status, 200);
  EXPECT_EQ(As(user, "POST", "/recharge", {{"amount", 10}}).status, 200);
}

TEST_F(RechargeTest, CreateThroughASelectedPluginPassesItsConfigurationAndHidesItsRawReply) {
  InstallPaymentPlugin("pay_card");
  SelectPaymentPlugins("pay_card");
  root_.SetConfig("pay_card", {{"merchant", "m-1"}});
  SeedSetting(pool(), "payment.notify_url", "https://shop.example/notify/pay_card");
  // The plugin gives its trade number only inside "raw". The shop has to lift T1 out of there, for
  // the answer and for the row, without passing on the "secret" beside it.
  root_.SetMethodResult("pay_card", "payment.create",
                        {{"ok", true}, {"payurl", "https://card.example/p"}, {"raw", {{"trade_no", "T1"}, {"secret", "s"}}}});
  const std::int64_t user = SeedUser(pool());
  const Reply r = As(user, "POST", "/recharge", {{"amount", 50}, {"payment_plugin", "pay_card"}, {"payment_method", "card"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["trade_no"], "T1");
  EXPECT_EQ(r.data()["payurl"], "https://card.example/p");
  EXPECT_FALSE(r.data().contains("secret"));
  EXPECT_EQ(Order(r.data()["out_trade_no"].get<std::string>()).TradeNo, "T1");

  const auto request = root_.LastRequest("pay_card");
  EXPECT_EQ(request["method"], "payment.create");
  const auto& params = request["params"];
  // The plugin gets the amount in both forms, 5000 cents and "50.00", so the two must be derived
  // from the same value.
  EXPECT_EQ(params["amount_cents"], 5000);
  EXPECT_EQ(params["amount"], "50.00");
  EXPECT_EQ(params["subject"], "Balance recharge");
  EXPECT_EQ(params["method"], "card");
  EXPECT_EQ(params["user_id"], user);
  EXPECT_EQ(params["notify_url"], "https://shop.example/notify/pay_card");
  // The plugin is given the id of the order's row, so the order has to be written before the
  // plugin is called.
  EXPECT_EQ(params["metadata"]["recharge_order_id"].get<std::int64_t>(), r.data()["id"].get<std::int64_t>());
  // The shop adds plugin_id to the configuration it hands over; merchant comes from the plugin's
  // stored configuration set above.
  EXPECT_EQ(params["config"]["plugin_id"], "pay_card");
  EXPECT_EQ(params["config"]["merchant"], "m-1");
}

// With no notify address set anywhere, a payment plugin is told this shop's own call-back route
// for it under the public address (platform.backend_url), and its gateway's call-back there is
// credited once; with no public address either, the plugin is neither offered nor used, and the
// log says why. A notify address of the shop's setting, then of the plugin's configuration, wins.
TEST_F(RechargeTest, APluginIsToldThisShopsCallbackRouteOrIsNotOffered) {
  InstallPaymentPlugin("pay_demo");
  SelectPaymentPlugins("pay_demo");
  root_.SetMethodResult("pay_demo", "payment.create", {{"ok", true}, {"payurl", "https://pay.example/p"}});
  const std::int64_t user = SeedUser(pool(), {{"balance", 0}});
  const Json body = {{"amount", "10.00"}, {"payment_plugin", "pay_demo"}};

  // This test sets neither payment.notify_url nor a notify_url in the plugin's configuration at
  // this point, so removing the row takes away the last source of an address.
  pool().Exec("DELETE FROM system_settings WHERE `key` = 'platform.backend_url'");
  EXPECT_EQ(As(user, "GET", "/recharge/payment-options").data(), Json::array());
  const Reply refused = As(user, "POST", "/recharge", body);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.detail(), "payment plugin is not available");
  // The refusal comes before the plugin is started and before an order is written.
  EXPECT_TRUE(root_.Calls("pay_demo").empty());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM recharge_orders"), 0);
  const std::string log = log_.str();
  EXPECT_NE(log.find("payment plugin not offered"), std::string::npos) << log;
  EXPECT_NE(log.find("set platform.backend_url"), std::string::npos) << log;

  // The trailing slash must not be doubled when the route is appended, as the expected route below
  // shows.
  SeedSetting(pool(), "platform.backend_url", "https://api.shop.example/");
  EXPECT_EQ(ids(As(user, "GET", "/recharge/payment-options").data()), std::vector<std::string>{"pay_demo"});
  const Reply created = As(user, "POST", "/recharge", body);
  ASSERT_EQ(created.status, 200) << created.body.dump();
  const std::string no = created.data()["out_trade_no"].get<std::string>();
  const std::string route = "https://api.shop.example/api/v1/recharge/notify/pay_demo";
  EXPECT_EQ(root_.LastRequest("pay_demo")["params"]["notify_url"], route);
  // The address is given twice, beside the other parameters and inside the configuration, and the
  // two must agree, as a plugin may read either.
  EXPECT_EQ(root_.LastRequest("pay_demo")["params"]["config"]["notify_url"], route);
  PluginReportsPaid("pay_demo", no, 1000);
  // Both deliveries are answered "success", yet the balance ends at 1000 cents, not 2000, with a
  // single log row for the order.
  for (int delivery = 0; delivery < 2; ++delivery) {
    EXPECT_EQ(PluginCallback("pay_demo", no, {{"type", "alipay"}}).body, "success");
  }
  EXPECT_EQ(Balance(user), 1000);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs WHERE ref_no = ?", {no}), 1);

  // The steps build on each other. The shop's setting from the first stays in place; in the second
  // the plugin's own address wins over it; in the third that address is blank, which counts as not
  // set, so the shop's setting applies again. Changing the order would change what each step
  // proves.
  const std::pair<std::function<void()>, std::string> given[] = {
      {[] { SeedSetting(pool(), "payment.notify_url", "https://hooks.example/pay"); }, "https://hooks.example/pay"},
      {[&] { root_.SetConfig("pay_demo", {{"notify_url", "https://own.example/cb"}}); }, "https://own.example/cb"},
      {[&] { root_.SetConfig("pay_demo", {{"notify_url", " "}}); }, "https://hooks.example/pay"},
  };
  for (const auto& [set, want] : given) {
    set();
    ASSERT_EQ(As(user, "POST", "/recharge", body).status, 200) << want;
    EXPECT_EQ(root_.LastRequest("pay_demo")["params"]["notify_url"], want);
    EXPECT_EQ(root_.LastRequest("pay_demo")["params"]["config"]["notify_url"], want);
  }
}

// A call-back address a gateway could not reach is no address: a public address the route cannot
// be added to (a query or fragment would swallow it, no http(s) scheme), or a notify_url of the
// plugin's configuration without a scheme. The plugin is then neither offered nor used, as
// without any address, and the log says why.
TEST_F(RechargeTest, AnAddressNoGatewayCouldReachOffersNoPlugin) {
  InstallPaymentPlugin("pay_demo");
  SelectPaymentPlugins("pay_demo");
  root_.SetMethodResult("pay_demo", "payment.create", {{"ok", true}, {"payurl", "https://pay.example/p"}});
  const std::int64_t user = SeedUser(pool(), {{"balance", 0}});
  const Json body = {{"amount", "10.00"}, {"payment_plugin", "pay_demo"}};
  // The first four rows spoil the public address. The last keeps the fixture's address and spoils
  // the plugin's own notify_url instead: a malformed address there refuses the plugin and does not
  // fall back to the shop's route, unlike a blank one.
  const std::pair<std::string, Json> unusable[] = {
      {"https://api.shop.example/?tenant=7", Json::object()},
      {"https://api.shop.example/#pay", Json::object()},
      {"api.shop.example", Json::object()},
      {"ftp://api.shop.example", Json::object()},
      {testing::kBackendURL, {{"notify_url", "hooks.example/pay"}}},
  };
  for (const auto& [base, config] : unusable) {
    SCOPED_TRACE(base + " " + config.dump());
    SeedSetting(pool(), "platform.backend_url", base);  // as a row stored before its rule
    // The configuration is written in every round, empty ones included, so that each round depends
    // on its own row alone.
    root_.SetConfig("pay_demo", config);
    EXPECT_EQ(As(user, "GET", "/recharge/payment-options").data(), Json::array());
    const Reply refused = As(user, "POST", "/recharge", body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.detail(), "payment plugin is not available");
  }
  // Checked after the loop, this holds for all five rounds: no plugin call and no order from any
  // of them.
  EXPECT_TRUE(root_.Calls("pay_demo").empty());
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM recharge_orders"), 0);
  EXPECT_NE(log_.str().find("payment plugin not offered"), std::string::npos);

  // A path under the public address carries the route.
  SeedSetting(pool(), "platform.backend_url", "https://shop.example/backend/");
  // The last round left a notify_url without a scheme in the configuration. It has to be cleared,
  // or the plugin would still be refused whatever the public address is.
  root_.SetConfig("pay_demo", Json::object());
  ASSERT_EQ(As(user, "POST", "/recharge", body).status, 200);
  EXPECT_EQ(root_.LastRequest("pay_demo")["params"]["notify_url"],
            "https://shop.example/backend/api/v1/recharge/notify/pay_demo");
}

// A plugin failure is answered 503, whereas a failing gateway is answered 200 without a link. In
// both the order stays pending.
TEST_F(RechargeTest, PluginFailuresAnswerAFixedTextAndKeepThePendingOrder) {
  InstallPaymentPlugin("pay_card");
  SelectPaymentPlugins("pay_card");
  const std::int64_t user = SeedUser(pool());
  const Json body = {{"amount", 50}, {"payment_plugin", "pay_card"}};

  // The message names a merchant and a path on the server. The customer must get the fixed text
  // instead, while the log keeps the message for the operator, as the last check confirms.
  root_.SetMethodResult("pay_card", "payment.create", {{"ok", false}, {"message", "merchant 77 suspended at /srv/x"}});
  Reply r = As(user, "POST", "/recharge", body);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.detail(), "payment plugin create failed");

  // Here the plugin itself fails instead of answering that it refused; the customer cannot tell
  // the two apart.
  root_.SetFailing("pay_card", true);
  r = As(user, "POST", "/recharge", body);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.detail(), "payment plugin create failed");

  // There is one row per attempt, because the order is written before the plugin is asked.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM recharge_orders WHERE status = 'pending' AND trade_no IS NULL"), 2);
  EXPECT_NE(log_.str().find("merchant 77 suspended"), std::string::npos);
}

TEST_F(RechargeTest, AnUnselectedPluginIsRefusedAndNothingIsCharged) {
  // A working gateway is set up on purpose: if the shop quietly fell back to it for a plugin it
  // may not use, the call would show up in gateway.calls().
  FakeEpayGateway gateway(testing::kMerchantKey);
  UseGateway(gateway.base_url());
  InstallPaymentPlugin("pay_card");  // enabled, but not in payment.enabled_plugins
  const std::int64_t user = SeedUser(pool());
  const Reply r = As(user, "POST", "/recharge", {{"amount", 5}, {"payment_plugin", "pay_card"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "payment plugin is not available");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM recharge_orders"), 0);
  EXPECT_TRUE(gateway.calls().empty());
  EXPECT_TRUE(root_.Calls("pay_card").empty());
}

// The method is matched by its exact case. "WXPAY" is echoed in payment_method and in the derived
// plugin name, but it is not the channel "wxpay", so the channel falls back to alipay.
TEST_F(RechargeTest, WithoutAnyPayerTheOrderIsAnsweredWithoutLink) {
  const std::int64_t user = SeedUser(pool());
  const Reply r = As(user, "POST", "/recharge", {{"amount", 50}, {"payment_method", "WXPAY"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data()["payment_plugin"], "epay_WXPAY");
  EXPECT_EQ(r.data()["payment_method"], "WXPAY");
  EXPECT_EQ(r.data()["channel"], "alipay");
  EXPECT_EQ(r.data()["payment_name"], "Epay");
  EXPECT_FALSE(r.data().contains("payurl"));
}

TEST_F(RechargeTest, PendingStatusAndListShowOnlyTheCallersOrders) {
  const std::int64_t user = SeedUser(pool()), other = SeedUser(pool());
  EXPECT_TRUE(As(user, "GET", "/recharge/pending").data().is_null());
  const std::string older = SeedOrder(user, 1000), newer = SeedOrder(user, 2000);
  const std::string foreign = SeedOrder(other, 3000);
  // The time to live is set after the orders were written, so expires_at has to follow from the
  // row's creation time and the setting as it stands when the order is read.
  SeedSetting(pool(), "finance.pending_payment_ttl_minutes", 45);

  const Json pending = As(user, "GET", "/recharge/pending").data();
  EXPECT_EQ(pending["out_trade_no"], newer);
  const RechargeOrder row = Order(newer);
  EXPECT_EQ(pending["expires_at"], db::FormatRFC3339(row.CreatedAt + std::chrono::minutes(45)));
  EXPECT_FALSE(pending.contains("payurl"));

  // Another customer's order is reported as not found, not as forbidden.
  const Reply notMine = As(user, "GET", "/recharge/status/" + foreign);
  EXPECT_EQ(notMine.status, 404);
  EXPECT_EQ(notMine.detail(), "recharge order not found");
  EXPECT_EQ(As(user, "GET", "/recharge/status/" + older).data(),
            (Json{{"out_trade_no", older}, {"status", "pending"}, {"paid", false}, {"balance", nullptr}}));
  // Both rows are changed directly, without any crediting. The status then shows the customer's
  // current balance, 1234, and not the order's 1000 cents; while the order was pending, the
  // balance was null.
  pool().Exec("UPDATE recharge_orders SET status = 'paid' WHERE out_trade_no = ?", {older});
  pool().Exec("UPDATE users SET balance = 1234 WHERE id = ?", {user});
  EXPECT_EQ(As(user, "GET", "/recharge/status/" + older).data()["balance"], 1234);

  // With the two orders above the customer has 103, enough to go past the largest page of 100. The
  // other customer's order must not be counted in the total.
  for (int i = 0; i < 101; ++i) SeedOrder(user, 100);
  // A limit above 100 is cut to 100, one that is no number gives the default of 20, and 0 is
  // raised to 1. A negative offset still yields a full page. The total stays 103 whatever the
  // page.
  const std::tuple<std::string, std::size_t, std::string> pages[] = {
      {"?limit=500", 100, ""}, {"?limit=abc", 20, ""}, {"?limit=0", 1, ""}, {"?limit=2&offset=-3", 2, ""}};
  for (const auto& [query, size, _] : pages) {
    const Json list = As(user, "GET", "/recharge/orders" + query).data();
    EXPECT_EQ(list["items"].size(), size) << query;
    EXPECT_EQ(list["total"], 103) << query;
  }
  // The first item is one of the 100-cent orders seeded last, not the 1000-cent one seeded first,
  // so the list runs from the newest.
  const Json first = As(user, "GET", "/recharge/orders?limit=1").data()["items"][0];
  // The number of fields is fixed here, so adding or removing a field of a list item has to be
  // matched in this test.
  EXPECT_EQ(first.size(), 13u);
  EXPECT_EQ(first["amount"], "1.00");
}

// Later layers win: the gateway's environment gives api_url, pid and key, the rows under
// payment.epay_alipay. replace key, and the plugin's stored configuration then replaces both key
// and pid.
TEST_F(RechargeTest, PaymentConfigLayersEnvironmentRowsAndStoredConfiguration) {
  UseGateway("https://gw.example");
  InstallPaymentPlugin("epay_alipay");
  SeedSetting(pool(), "payment.epay_alipay.key", "from-row");
  SeedSetting(pool(), "payment.epay_alipay.limits", Json{{"max", 5}});
  SeedSetting(pool(), "payment.epayXalipay.pid", "wrong");  // "_" is no wildcard
  // This name begins like the plugin's but has no dot after it. A prefix cut by length alone would
  // turn it into a field "extra.pid", which is what the last check of this block rules out.
  SeedSetting(pool(), "payment.epay_alipay_extra.pid", "wrong");
  // This value is not valid JSON, having a single quote mark and blanks around it. It is still
  // used, with the blanks and the stray quote stripped.
  testsupport::SeedSettingRaw(pool(), "payment.epay_alipay.bare", " \"host.example ");

  Json c = paymentConfig(*service_, "epay_alipay");
  EXPECT_EQ(c["plugin_id"], "epay_alipay");
  EXPECT_EQ(c["api_url"], "https://gw.example");
  EXPECT_EQ(c["pid"], testing::kMerchantID);
  EXPECT_EQ(c["key"], "from-row");
  EXPECT_EQ(c["limits"], (Json{{"max", 5}}));
  EXPECT_EQ(c["bare"], "host.example");
  EXPECT_EQ(c["notify_url"], "https://shop.example/api/v1/recharge/notify");
  EXPECT_FALSE(c.contains("extra.pid"));

  root_.SetConfig("epay_alipay", {{"key", "stored"}, {"pid", "2002"}});
  c = paymentConfig(*service_, "epay_alipay");
  EXPECT_EQ(c["key"], "stored");
  EXPECT_EQ(c["pid"], "2002");
}

// The settings editor stores the merchant key encrypted; the gateway must get the clear key.
TEST_F(RechargeTest, PaymentConfigDecryptsSecretFields) {
  // The secret has to be set before the key is encrypted below, since paymentConfig must be able
  // to decrypt the row with the same one.
  SetStoredSecretKey("recharge-test-secret");
  InstallPaymentPlugin("epay_alipay");
  SeedSetting(pool(), "payment.epay_alipay.key", Json(EncryptStoredSecret("merchant-key")));
  // A value stored in the clear comes through unchanged beside the decrypted one.
  SeedSetting(pool(), "payment.epay_alipay.pid", "1001");
  Json c = paymentConfig(*service_, "epay_alipay");
  EXPECT_EQ(c["key"], "merchant-key");
  EXPECT_EQ(c["pid"], "1001");
}

TEST_F(RechargeTest, ExpiryMinutesPreferTheFinanceTTL) {
  // A null means that the row is not written at all. The first value above 0 wins, the finance one
  // before the recharge one, else 30: {45, 15} gives 45, {0, 15} gives 15 and {null, -5} gives 30.
  const std::tuple<Json, Json, std::int64_t> cases[] = {
      {nullptr, nullptr, 30}, {nullptr, 15, 15}, {nullptr, 0, 30}, {45, 15, 45}, {0, 15, 15}, {nullptr, -5, 30},
  };
  for (const auto& [ttl, expire, want] : cases) {
    // The table is emptied in each round, as a row left from the round before would make a null
    // case test a stored value instead of a missing one.
    testsupport::TestDatabase::Get().Truncate({"system_settings"});
    if (!ttl.is_null()) SeedSetting(pool(), "finance.pending_payment_ttl_minutes", ttl);
    if (!expire.is_null()) SeedSetting(pool(), "recharge.expire_minutes", expire);
    EXPECT_EQ(rechargeExpireMinutes(*service_), want) << ttl << " " << expire;
  }
}

}  // namespace
}  // namespace orv::commerce

namespace orv::commerce {
namespace {

using testing::RechargeTest;

TEST_F(RechargeTest, PluginSelectionReadsEveryFeatureRowInOneGo) {
  using testsupport::SeedSetting;
  using testsupport::SeedSettingRaw;
  EXPECT_TRUE(adminPluginSelection(*service_).paymentEnabled.empty());
  SeedSetting(pool(), "notification.email.provider", "plugin:mailer");
  SeedSetting(pool(), "notification.email.enabled", "Yes");
  // Both spellings of a provider lead to a plugin id: "plugin:mailer" gives mailer, and the dotted
  // form gives its third part, legacy_sms.
  SeedSetting(pool(), "notification.sms.provider", "mode.sms.legacy_sms.x");
  SeedSetting(pool(), "notification.sms.enabled", 1);  // on, as the SMS channel reads it
  // A value that cannot be parsed counts as off and does not fail the whole reading: verification
  // still appears in the result, as false.
  SeedSettingRaw(pool(), "verification.enabled", "not json");
  // Entries are trimmed, repeats and empty ones fall away, and "bad id" is dropped for the blank
  // inside it, which leaves pay_a and pay_b.
  SeedSetting(pool(), "payment.enabled_plugins", " pay_b , pay_a,pay_b,,bad id");
  SeedSetting(pool(), "auth.enabled_plugins", "github");
  SeedSetting(pool(), "verification.default_mode", "three_factor");

  const AdminPluginSelection sel = adminPluginSelection(*service_);
  EXPECT_EQ(sel.featureProviders, (std::map<std::string, std::string>{{"email", "mailer"}, {"sms", "legacy_sms"}}));
  EXPECT_EQ(sel.featureEnabled,
            (std::map<std::string, bool>{{"email", true}, {"sms", true}, {"verification", false}}));
  EXPECT_EQ(sel.paymentEnabled, (std::set<std::string>{"pay_a", "pay_b"}));
  EXPECT_EQ(sel.authEnabled, (std::set<std::string>{"github"}));

  // A service built on an empty database handle must answer with an empty selection instead of
  // failing.
  const Service offline = NewService(db::Handle(), {}, logger_, plugins_);
  EXPECT_TRUE(adminPluginSelection(offline).paymentEnabled.empty());
}

}  // namespace
}  // namespace orv::commerce
