// Call-backs whose gateway names the order only inside a body the shop does not read itself (a
// form or JSON of its own members, a nested JSON member, XML): the payment plugin that owns the
// route reads it, and the order its answer names is credited once, only when it is that plugin's
// open order with the amount it was created with. Also how a plugin's answer decides the reply.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "domain/commerce/wallet/recharge_fixture.h"

namespace orv::commerce {
namespace {

using testing::RawReply;
using testing::RechargeTest;
using testsupport::SeedUser;

class RechargeGatewayBodyTest : public RechargeTest {
 protected:
  void SetUp() override {
    RechargeTest::SetUp();
    user_ = SeedUser(pool(), {{"balance", 100}});
    InstallPaymentPlugin("pay_xml");
    root_.UseScript("pay_xml", "gateway_plugin.py");
  }
  // The gateway's call-back in one of its formats, naming `no` and `cents` only in its body.
  RawReply Deliver(const std::string& format, const std::string& no, std::int64_t cents,
                   const std::string& plugin = "pay_xml") const {
    const std::string path = "/recharge/notify/" + plugin;
    const std::string c = std::to_string(cents);
    if (format == "form") return Raw("POST", path, "out_trade_no=" + no + "&cents=" + c, "application/x-www-form-urlencoded");
    if (format == "json") return Raw("POST", path, Json{{"out_trade_no", no}, {"cents", cents}}.dump(), "application/json");
    if (format == "nested") {
      return Raw("POST", path, Json{{"event", "paid"}, {"data", {{"order", no}, {"cents", cents}}}}.dump(), "application/json");
    }
    return Raw("POST", path, "<xml><out_trade_no>" + no + "</out_trade_no><cents>" + c + "</cents></xml>", "text/xml");
  }
  std::int64_t user_ = 0;
};

TEST_F(RechargeGatewayBodyTest, EachFormatOfTheGatewayIsCreditedOnce) {
  std::int64_t balance = 100;
  for (const std::string format : {"form", "json", "nested", "xml"}) {
    SCOPED_TRACE(format);
    const std::string no = SeedOrder(user_, 1000, "pay_xml", "xml");
    for (int delivery = 0; delivery < 3; ++delivery) {
      const RawReply r = Deliver(format, no, 1000);
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.body, "success");
    }
    balance += 1000;
    EXPECT_EQ(Balance(user_), balance);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs WHERE ref_no = ?", {no}), 1);
    const RechargeOrder o = Order(no);
    EXPECT_EQ(o.TradeNo, "GW-" + no);
    EXPECT_EQ(Json::parse(*o.CallbackRaw)["payment_plugin"], "pay_xml");
  }
  // The body-only formats were read by the plugin: it saw the raw body and its Content-Type.
  const Json last = root_.Calls("pay_xml").back();
  EXPECT_EQ(last["method"], "payment.notify");
  EXPECT_EQ(last["params"]["headers"]["Content-Type"], "text/xml");
  EXPECT_NE(last["params"]["body"].get<std::string>().find("<out_trade_no>"), std::string::npos);
}

// What the plugin read is checked like any call-back's order: another payer's order, another
// amount, a number no order has or an order that can never be credited credits nothing; an order
// paid before is "success" again and writes nothing; a body the plugin cannot read is ignored.
TEST_F(RechargeGatewayBodyTest, TheOrderThePluginNamesMustBeItsOwnOpenOrderWithItsAmount) {
  InstallPaymentPlugin("pay_other");
  const std::string open = SeedOrder(user_, 1000, "pay_xml", "xml");
  const std::string others = SeedOrder(user_, 1000, "pay_other", "other");
  const std::string gateways = SeedOrder(user_, 1000);
  const std::string paid = SeedOrder(user_, 1000, "pay_xml", "xml", "paid");
  const std::string cancelled = SeedOrder(user_, 1000, "pay_xml", "xml", "cancelled");
  struct Case {
    const char* name;
    std::string no;
    std::int64_t cents;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"another plugin's order", others, 1000, 400, "payment callback plugin mismatch"},
      {"the gateway's order", gateways, 1000, 400, "payment callback plugin mismatch"},
      {"another amount", open, 999, 400, "payment callback amount mismatch"},
      {"a number no order has", "RC0000000000000FFFFFF", 1000, 404, "recharge order not found"},
      {"an order that cannot be credited", cancelled, 1000, 400, "recharge order status does not allow posting"},
      {"an order paid before", paid, 1000, 200, "success"},
  };
  for (const Case& c : cases) {
    const RawReply r = Deliver("xml", c.no, c.cents);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    EXPECT_EQ(c.status == 200 ? r.body : r.detail(), c.answer) << c.name;
  }
  const RawReply unreadable = Raw("POST", "/recharge/notify/pay_xml", "<xml><event>ping</event></xml>", "text/xml");
  EXPECT_EQ(unreadable.status, 200);
  EXPECT_EQ(unreadable.json()["data"], (Json{{"ok", false}, {"status", "ignored"}}));
  EXPECT_EQ(Balance(user_), 100);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs"), 0);
  EXPECT_EQ(Order(open).Status, "pending");
  EXPECT_TRUE(root_.Calls("pay_other").empty());

  // A route of no installed plugin, naming no order, starts nothing.
  const RawReply gone = Raw("POST", "/recharge/notify/pay_gone", "<xml/>", "text/xml");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.detail(), "payment plugin not found");
}

// What the plugin answers decides what its gateway is told, each answer delivered twice: an amount
// is read by its value (1000, 1000.0 and "1000" are the order's 1000 cents) and credits once; one
// that is no whole number of cents (1000.5, "1e3", true) is refused 400, never asked for again; a
// side member the shop cannot read (trade_no 9.2e18 as a float, true; raw as a text) is dropped and
// logged, and the credit goes on; an answer that does not judge the call-back (no "ok", no result,
// an order number or a "paid" that cannot be read) is 503, so that the gateway sends it again.
TEST_F(RechargeGatewayBodyTest, WhatThePluginAnswersDecidesTheReply) {
  // A plugin host that logs, as the server's does.
  UsePluginHost(plugins::NewService({root_.path().string()}, testsupport::kCallDeadline, logger_));
  InstallPaymentPlugin("pay_card");
  const std::string success = "success";
  const std::string notJudged = "payment callback cannot be verified now";
  const std::string badAmount = "invalid payment callback amount";
  struct Case {
    std::string answer;  // the result's members after "ok":true,"paid":true,"out_trade_no":<no> (unless whole)
    int status;
    std::string reply;   // the body of a 200 "success", else the detail (or the data's status)
    bool whole = false;  // `answer` is the whole result, "<no>" standing for the order number
  };
  const Case cases[] = {
      {R"("amount_cents":1000)", 200, success},
      {R"("amount_cents":1000.0)", 200, success},
      {R"("amount_cents":"1000")", 200, success},
      {R"("amount_cents":1000,"trade_no":9.2e18)", 200, success},
      {R"("amount_cents":1000,"trade_no":true)", 200, success},
      {R"("amount_cents":1000,"raw":"not an object","message":7)", 200, success},
      {R"("amount_cents":1000.5)", 400, badAmount},
      {R"("amount_cents":"1000.5")", 400, badAmount},
      {R"("amount_cents":"1e3")", 400, badAmount},
      {R"("amount_cents":true)", 400, badAmount},
      {R"({"ok":false,"message":"bad signature"})", 400, "payment callback rejected", true},
      {R"({"ok":true,"paid":false})", 200, "ignored", true},
      {R"({"paid":true,"out_trade_no":"<no>","amount_cents":1000})", 503, notJudged, true},
      {R"(null)", 503, notJudged, true},
      {R"({"ok":true,"paid":"yes","out_trade_no":"<no>","amount_cents":1000})", 503, notJudged, true},
      {R"({"ok":true,"paid":true,"out_trade_no":true,"amount_cents":1000})", 503, notJudged, true},
  };
  std::int64_t balance = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::string no = SeedOrder(user_, 1000, "pay_card", "card");
    std::string result = c.whole ? c.answer : R"({"ok":true,"paid":true,"out_trade_no":"<no>",)" + c.answer + "}";
    if (const std::size_t at = result.find("<no>"); at != std::string::npos) result.replace(at, 4, no);
    // Written as the plugin's encoder wrote it: 1000.0 stays 1000.0 on the wire.
    std::ofstream(root_.Dir("pay_card") / "result.payment.notify.json") << result;
    for (int delivery = 0; delivery < 2; ++delivery) {
      const RawReply r = PluginCallback("pay_card", no);
      EXPECT_EQ(r.status, c.status) << r.body;
      if (c.reply == success) {
        EXPECT_EQ(r.body, success);
      } else if (c.status == 200) {
        EXPECT_EQ(r.json()["data"]["status"], c.reply);
      } else {
        EXPECT_EQ(r.detail(), c.reply);
      }
    }
    const bool credited = c.reply == success;
    if (credited) balance += 1000;
    EXPECT_EQ(Balance(user_), balance);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs WHERE ref_no = ?", {no}), credited ? 1 : 0);
    EXPECT_EQ(Order(no).Status, credited ? "paid" : "pending");
    // No trade number the shop could not read is stored.
    EXPECT_FALSE(Order(no).TradeNo.has_value());
  }
  // What was dropped is logged by name, never by value.
  EXPECT_NE(log_.str().find("plugin reply member dropped"), std::string::npos);
  EXPECT_NE(log_.str().find("members=trade_no"), std::string::npos) << log_.str().substr(0, 2000);
  EXPECT_NE(log_.str().find("members=message,raw"), std::string::npos);
  EXPECT_EQ(log_.str().find("9.2e18"), std::string::npos);
}

}  // namespace
}  // namespace orv::commerce
