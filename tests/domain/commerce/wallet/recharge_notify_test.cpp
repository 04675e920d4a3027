// Payment call-backs through /recharge/notify: how the parameters are read, which payer checks
// them, what a credit writes, and the refusals that write nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plugins/process_caller.h"

#include "domain/commerce/wallet/recharge_fixture.h"
#include "support/server_burst.h"
#include "support/wait.h"

namespace orv::commerce {
namespace {

using testing::RawReply;
using testing::RechargeTest;
using testing::Reply;
using testsupport::SeedUser;

class RechargeNotifyTest : public RechargeTest {
 protected:
  void SetUp() override {
    RechargeTest::SetUp();
    UseGateway();
    user_ = SeedUser(pool(), {{"balance", 100}});
  }
  // Nothing was credited: balance as seeded, no log row, every order still pending or as seeded.
  void ExpectNothingWritten(const std::string& what) {
    EXPECT_EQ(Balance(user_), 100) << what;
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs"), 0) << what;
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM recharge_orders WHERE status = 'paid' OR callback_raw IS NOT NULL"), 0) << what;
  }
  std::int64_t user_ = 0;
};

std::string queryOf(const std::map<std::string, std::string>& p) {
  std::string q;
  for (const auto& [k, v] : p) q += (q.empty() ? "" : "&") + net::QueryEscape(k) + "=" + net::QueryEscape(v);
  return q;
}

TEST_F(RechargeNotifyTest, ASignedGatewayCallbackCreditsTheOrderAndAnswersPlainSuccess) {
  const std::string no = SeedOrder(user_, 4990);
  const RawReply r = NotifyForm(GatewayCallback(no, "49.90"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "success");
  EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(Balance(user_), 100 + 4990);

  const RechargeOrder o = Order(no);
  EXPECT_EQ(o.Status, "paid");
  EXPECT_EQ(o.TradeNo, "GW" + no);
  const Json raw = Json::parse(*o.CallbackRaw);
  EXPECT_EQ(raw["amount_cents"], "4990");
  EXPECT_EQ(raw["payment_plugin"], "epay_alipay");
  EXPECT_EQ(raw["merchant_id"], testing::kMerchantID);
  auto log = db::FindOne<BalanceLog>(db::Handle(pool()), "WHERE user_id = ?", {user_});
  ASSERT_TRUE(log);
  EXPECT_EQ(log->ChangeType, "recharge");
  EXPECT_EQ(log->Delta, 4990);
  EXPECT_EQ(log->BalanceAfter, 5090);
  EXPECT_EQ(log->RefNo, no);
  EXPECT_EQ(log->Remark, "User recharge 49.90");
  EXPECT_FALSE(log->OperatorID);

  // A repeat is answered the same and writes nothing.
  EXPECT_EQ(NotifyForm(GatewayCallback(no, "49.90")).body, "success");
  EXPECT_EQ(Balance(user_), 5090);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs"), 1);
}

// Every statement of a call-back runs while the payer's row is locked, so other credits of the
// same customer wait for each one: the plugin read, then in the transaction the payer read, the
// payer's lock, the order's lock, the order, the balance, the log (with BEGIN and COMMIT).
TEST_F(RechargeNotifyTest, AGatewayCallbackCreditsInNineStatements) {
  const std::string no = SeedOrder(user_, 4990);
  db::PoolOptions one;
  one.max_open = 1;
  one.max_idle = 1;
  db::Pool single = db::Pool::Open(testsupport::TestDatabase::Get().dsn_parts(), one);
  auto service = std::make_shared<const Service>(NewService(db::Handle(single), {}, logger_, plugins_));
  auto v1 = http::Router::New();
  v1->Mount("/recharge",
            NewRechargeHandler(service, middleware::NewAuth(std::make_shared<testing::IDAuthenticator>(), logger_), logger_)->Routes());
  tree_ = http::Router::New();
  tree_->Mount("/api/v1", v1);
  auto questions = [&] { return std::stoll(single.QueryRow("SHOW SESSION STATUS LIKE 'Questions'")->Get<std::string>(1)); };

  const std::int64_t before = questions();
  EXPECT_EQ(NotifyForm(GatewayCallback(no, "49.90")).body, "success");
  EXPECT_EQ(questions() - before - 1, 9);  // less the SHOW itself
  single.Close();
  EXPECT_EQ(Balance(user_), 100 + 4990);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs WHERE ref_no = ?", {no}), 1);
}

TEST_F(RechargeNotifyTest, ParametersAreReadFromQueryFormOrJSONBody) {
  struct Case {
    const char* name;
    std::function<RawReply(const std::map<std::string, std::string>&)> send;
  };
  const Case cases[] = {
      {"GET query", [&](auto& p) { return Raw("GET", "/recharge/notify?" + queryOf(p), ""); }},
      {"POST form", [&](auto& p) { return NotifyForm(p); }},
      {"JSON", [&](auto& p) { return Raw("POST", "/recharge/notify", Json(p).dump(), "application/json"); }},
      {"JSON as text/plain", [&](auto& p) { return Raw("POST", "/recharge/notify", Json(p).dump(), "text/plain"); }},
      {"form over query",
       [&](auto& p) {
         auto body = p;
         return Raw("POST", "/recharge/notify?money=1.00&out_trade_no=x", queryOf(body), "application/x-www-form-urlencoded");
       }},
  };
  std::int64_t expected = 100;
  for (const Case& c : cases) {
    const std::string no = SeedOrder(user_, 1050);
    const RawReply r = c.send(GatewayCallback(no, "10.5"));
    EXPECT_EQ(r.body, "success") << c.name << " " << r.body;
    expected += 1050;
    EXPECT_EQ(Balance(user_), expected) << c.name;
  }
}

// Only a signed call-back that reports the trade as succeeded credits, and only once; any other
// word, or none, is acknowledged and credits nothing.
TEST_F(RechargeNotifyTest, TradeStatusWordsDecideBetweenPaidAndIgnored) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"trade_status", "TRADE_SUCCESS", true},   {"trade_status", "<drop>", false},
      {"trade_status", "WAIT_BUYER_PAY", false}, {"trade_status", "trade_success", true},
      {"status", "TRADE_SUCCESS", true},         {"trade_status", "PAID", false},
      {"status", "success", false},              {"trade_status", "TRADE_CLOSED", false},
  };
  std::int64_t balance = 100;
  for (const auto& [field, value, paid] : cases) {
    const std::string no = SeedOrder(user_, 1000);
    std::map<std::string, std::string> extra = {{"trade_status", "<drop>"}};
    extra[field] = value;
    const RawReply r = NotifyForm(GatewayCallback(no, "10", extra));
    EXPECT_EQ(r.status, 200) << value;
    if (paid) {
      EXPECT_EQ(r.body, "success") << value;
      EXPECT_EQ(Order(no).Status, "paid") << value;
      // The gateway's repeat is answered alike and credits nothing more.
      EXPECT_EQ(NotifyForm(GatewayCallback(no, "10", extra)).body, "success") << value;
      balance += 1000;
      EXPECT_EQ(Balance(user_), balance) << value;
    } else {
      ASSERT_TRUE(r.json().is_object()) << value << r.body;
      EXPECT_EQ(r.json()["data"], (Json{{"ok", false}, {"status", "ignored"}})) << value;
      EXPECT_EQ(Order(no).Status, "pending") << value;
      EXPECT_EQ(Balance(user_), balance) << value;
    }
  }
}

TEST_F(RechargeNotifyTest, RefusedCallbacksWriteNothing) {
  const std::string no = SeedOrder(user_, 4990);
  auto tampered = GatewayCallback(no, "49.90");
  tampered["money"] = "4990.00";
  auto wrongPid = GatewayCallback(no, "49.90", {{"pid", "2002"}});
  struct Case {
    std::string name;
    std::map<std::string, std::string> params;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"tampered money", tampered, 400, "invalid payment callback signature"},
      {"signed with another key", testsupport::SignedEpayCallback({{"pid", "1001"}, {"out_trade_no", no}, {"money", "49.90"}}, "guess"), 400, "invalid payment callback signature"},
      {"unsigned", {{"pid", "1001"}, {"out_trade_no", no}, {"money", "49.90"}}, 400, "invalid payment callback signature"},
      {"other merchant", wrongPid, 400, "payment callback merchant mismatch"},
      {"amount short by a cent", GatewayCallback(no, "49.89"), 400, "payment callback amount mismatch"},
      {"other channel", GatewayCallback(no, "49.90", {{"type", "wxpay"}}), 400, "payment callback plugin mismatch"},
      {"three decimals", GatewayCallback(no, "10.005"), 400, "invalid payment callback amount"},
      {"signed plus", GatewayCallback(no, "+10"), 400, "invalid payment callback amount"},
      {"exponent", GatewayCallback(no, "1e3"), 400, "invalid payment callback amount"},
      {"no money", GatewayCallback(no, "<drop>"), 400, "invalid payment callback amount"},
      {"no number", GatewayCallback("<drop>", "49.90"), 400, "missing out_trade_no"},
      {"unknown number", GatewayCallback("RC0000000000000FFFFFF", "49.90"), 404, "recharge order not found"},
  };
  for (const Case& c : cases) {
    const RawReply r = NotifyForm(c.params);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.detail(), c.detail) << c.name;
  }
  const RawReply malformed = Raw("POST", "/recharge/notify", "out_trade_no=%zz", "application/x-www-form-urlencoded");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(malformed.detail(), "请求参数不正确");
  const RawReply badType = Raw("POST", "/recharge/notify", "a=1", "text/plain; ===");
  EXPECT_EQ(badType.status, 400);

  ::unsetenv("EPAY_KEY");
  const RawReply keyless = NotifyForm(GatewayCallback(no, "49.90"));
  EXPECT_EQ(keyless.detail(), "invalid payment callback signature");
  ExpectNothingWritten("refusals");
  EXPECT_EQ(log_.str().find(testing::kMerchantKey), std::string::npos);
}

TEST_F(RechargeNotifyTest, AnExpiredOrderPaidLateIsCreditedOnce) {
  const std::string no = SeedOrder(user_, 700, "epay_alipay", "alipay", "expired");
  EXPECT_EQ(NotifyForm(GatewayCallback(no, "7.00")).body, "success");
  EXPECT_EQ(NotifyForm(GatewayCallback(no, "7.00")).body, "success");
  EXPECT_EQ(Balance(user_), 800);
  EXPECT_EQ(Order(no).Status, "paid");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs"), 1);
  EXPECT_NE(log_.str().find("late recharge payment credited"), std::string::npos);
}

TEST_F(RechargeNotifyTest, AFailedLogInsertUndoesTheCreditUntilTheNextCallback) {
  const std::string no = SeedOrder(user_, 4990);
  db::Handle(pool()).Exec(
      "CREATE TRIGGER recharge_log_fails BEFORE INSERT ON balance_logs FOR EACH ROW "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'log insert refused'");
  const RawReply failed = NotifyForm(GatewayCallback(no, "49.90"));
  db::Handle(pool()).Exec("DROP TRIGGER recharge_log_fails");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.detail(), "服务异常，请稍后重试");
  EXPECT_EQ(Order(no).Status, "pending");
  ExpectNothingWritten("failed insert");
  EXPECT_NE(log_.str().find("recharge handler error"), std::string::npos);

  EXPECT_EQ(NotifyForm(GatewayCallback(no, "49.90")).body, "success");
  EXPECT_EQ(Balance(user_), 100 + 4990);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs"), 1);
}

TEST_F(RechargeNotifyTest, ASelectedPluginVerifiesItsOwnCallbacks) {
  InstallPaymentPlugin("pay_card");
  SelectPaymentPlugins("pay_card");
  const std::string no = SeedOrder(user_, 4990, "pay_card", "card");
  const Json paid = {{"ok", true}, {"paid", true}, {"out_trade_no", no}, {"amount_cents", 4990}, {"trade_no", "P-1"},
                     {"raw", {{"id", "evt_1"}}}};
  struct Case {
    const char* name;
    Json reply;
    bool failing;
    int status;
    std::string answer;  // body text, or the detail of a refusal
  };
  const Case cases[] = {
      // Not judged: the payer is asked to send it again.
      {"call fails", nullptr, true, 503, "payment callback cannot be verified now"},
      // The plugin's reason is for the log; the anonymous caller gets a fixed text.
      {"rejected", {{"ok", false}, {"message", " bad signature "}}, false, 400, "payment callback rejected"},
      {"rejected silently", {{"ok", false}}, false, 400, "payment callback rejected"},
      {"not paid", {{"ok", true}, {"paid", false}, {"out_trade_no", no}}, false, 200, "ignored"},
      {"amount off", {{"ok", true}, {"paid", true}, {"out_trade_no", no}, {"amount_cents", 4991}}, false, 400,
       "payment callback amount mismatch"},
      {"no amount", {{"ok", true}, {"paid", true}, {"out_trade_no", no}}, false, 400, "payment callback amount is required"},
      {"no number", {{"ok", true}, {"paid", true}, {"amount_cents", 4990}}, false, 400, "missing out_trade_no"},
  };
  for (const Case& c : cases) {
    root_.SetFailing("pay_card", c.failing);
    if (!c.reply.is_null()) root_.SetMethodResult("pay_card", "payment.notify", c.reply);
    const RawReply r = PluginCallback("pay_card", no, {{"event", "x"}});
    EXPECT_EQ(r.status, c.status) << c.name << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.json()["data"]["status"], c.answer) << c.name;
    } else {
      EXPECT_EQ(r.detail(), c.answer) << c.name;
    }
  }
  root_.SetFailing("pay_card", false);
  ExpectNothingWritten("plugin refusals");
  EXPECT_NE(log_.str().find("channel plugin failed on purpose"), std::string::npos);

  root_.SetMethodResult("pay_card", "payment.notify", paid);
  const RawReply ok = Raw("POST", "/recharge/notify/pay_card?sig=abc", Json{{"event", "x"}, {"out_trade_no", no}}.dump(),
                          "application/json");
  EXPECT_EQ(ok.body, "success");
  EXPECT_EQ(Balance(user_), 100 + 4990);
  const Json raw = Json::parse(*Order(no).CallbackRaw);
  EXPECT_EQ(raw["plugin_raw"], "{\"id\":\"evt_1\"}");
  EXPECT_EQ(raw["payment_method"], "card");
  EXPECT_EQ(Order(no).TradeNo, "P-1");
  const Json request = root_.LastRequest("pay_card");
  EXPECT_EQ(request["method"], "payment.notify");
  EXPECT_EQ(request["params"]["params"]["sig"], "abc");
  EXPECT_EQ(request["params"]["params"]["event"], "x");
  EXPECT_EQ(request["params"]["method"], "POST");
  EXPECT_EQ(request["params"]["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(request["params"]["config"]["plugin_id"], "pay_card");
}

// A plugin's paid call-back is credited once whatever its gateway adds to it: its own type, a
// payment_method of another word. The plugin that took the payment vouches for it.
TEST_F(RechargeNotifyTest, APluginsPaidCallbackIsCreditedWhateverItsGatewayAdds) {
  InstallPaymentPlugin("pay_card");
  const std::map<std::string, std::string> gatewayAdds[] = {
      {}, {{"type", "alipay"}}, {{"payment_method", "x"}}, {{"type", "wxpay"}, {"payment_method", "card"}}};
  std::int64_t balance = 100;
  for (const auto& adds : gatewayAdds) {
    SCOPED_TRACE(Json(adds).dump());
    const std::string no = CreateThrough(user_, "pay_card", 1000);
    PluginReportsPaid("pay_card", no, 1000);
    for (int delivery = 0; delivery < 2; ++delivery) {
      const RawReply r = PluginCallback("pay_card", no, adds);
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.body, "success");
    }
    balance += 1000;
    EXPECT_EQ(Balance(user_), balance);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs WHERE ref_no = ?", {no}), 1);
    EXPECT_EQ(Json::parse(*Order(no).CallbackRaw)["payment_plugin"], "pay_card");
  }
}

// Anyone may call a plugin's call-back route: one whose out_trade_no names no order of that plugin
// waiting for its money is answered from the database and starts no plugin process; one naming an order the
// plugin was paid for already is "success" again, also without the plugin.
TEST_F(RechargeNotifyTest, ACallbackNamingNoOpenOrderOfThePluginStartsNoPlugin) {
  InstallPaymentPlugin("pay_card");
  InstallPaymentPlugin("pay_other");
  const std::string open = SeedOrder(user_, 1000, "pay_card", "card");
  const std::string paid = SeedOrder(user_, 2000, "pay_card", "card", "paid");
  const std::string others = SeedOrder(user_, 3000, "pay_other", "other");
  const std::string gateways = SeedOrder(user_, 4000);
  root_.SetMethodResult("pay_card", "payment.notify",
                        {{"ok", true}, {"paid", true}, {"out_trade_no", open}, {"amount_cents", 1000}});
  struct Case {
    const char* name;
    std::string path, body;
    int status;
    std::string answer;  // body text, or the detail of a refusal
  };
  const std::string path = "/recharge/notify/pay_card";
  const Case cases[] = {
      {"a number no order has", path, Json{{"out_trade_no", "RC0000000000000FFFFFF"}}.dump(), 404,
       "recharge order not found"},
      {"another plugin's order", path, Json{{"out_trade_no", others}}.dump(), 400, "payment callback plugin mismatch"},
      {"the gateway's order", path, Json{{"out_trade_no", gateways}}.dump(), 400, "payment callback plugin mismatch"},
      {"by name, another plugin's order", "/recharge/notify",
       Json{{"payment_plugin", "pay_card"}, {"out_trade_no", others}}.dump(), 400, "payment callback plugin mismatch"},
      {"an order paid before", path, Json{{"out_trade_no", paid}}.dump(), 200, "success"},
  };
  for (const Case& c : cases) {
    const RawReply r = Raw("POST", c.path, c.body, "application/json");
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    EXPECT_EQ(c.status == 200 ? r.body : r.detail(), c.answer) << c.name;
  }
  EXPECT_TRUE(root_.Calls("pay_card").empty());
  EXPECT_TRUE(root_.Calls("pay_other").empty());
  EXPECT_EQ(Balance(user_), 100);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs"), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM recharge_orders WHERE callback_raw IS NOT NULL"), 0);

  // The order it took and that waits for its money: the plugin judges it.
  EXPECT_EQ(PluginCallback("pay_card", open).body, "success");
  EXPECT_EQ(root_.Calls("pay_card").size(), 1u);
  EXPECT_EQ(Balance(user_), 100 + 1000);
}

// Fifty call-backs at once to a payment plugin that holds every call, with room for four
// payment processes: never more than four run at once (counted by the plugin itself), a
// call-back that finds no free slot in its short wait is answered 503, and the order is still
// credited exactly once.
TEST_F(RechargeNotifyTest, PaymentCallbacksStartAtMostTheBoundOfPluginProcesses) {
  InstallPaymentPlugin("pay_slow");
  SelectPaymentPlugins("pay_slow");
  const std::string no = SeedOrder(user_, 4990, "pay_slow", "slow");
  root_.SetMethodResult("pay_slow", "payment.notify",
                        {{"ok", true}, {"paid", true}, {"out_trade_no", no}, {"amount_cents", 4990}});
  plugins::ProcessLimits limits = plugins::ParseProcessLimits("64,payment=4");
  limits.short_wait = std::chrono::milliseconds(300);
  auto bounded = std::make_shared<const Service>(
      NewService(db::Handle(pool()), {}, logger_, root_.NewService(limits, std::chrono::minutes(5))));
  auto handler =
      NewRechargeHandler(bounded, middleware::NewAuth(std::make_shared<testing::IDAuthenticator>(), logger_), logger_);
  auto v1 = http::Router::New();
  v1->Mount("/recharge", handler->Routes());
  auto tree = http::Router::New();
  tree->Mount("/api/v1", v1);
  auto callback = [&] {
    http::Request req = http::NewRequest("POST", "/api/v1/recharge/notify/pay_slow", Json{{"out_trade_no", no}}.dump());
    req.headers.Set("Content-Type", "application/json");
    http::Response res;
    tree->Serve(req, res);
    return RawReply{res.status, res.headers.Get("Content-Type"), res.body};
  };
  auto busy = [](const RawReply& r) { return r.status == 503 && r.detail() == "服务繁忙，请稍后重试"; };

  root_.Hold("pay_slow");
  std::vector<RawReply> replies(50);
  std::vector<std::thread> payers;
  for (int i = 0; i < 50; ++i) payers.emplace_back([&, i] { replies[i] = callback(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (root_.Running("pay_slow") < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(root_.Running("pay_slow"), 4);
  // Every slot is held: one more call-back gives up after its short wait.
  const RawReply refused = callback();
  EXPECT_TRUE(busy(refused)) << refused.status << " " << refused.body;
  EXPECT_EQ(refused.contentType, "application/json; charset=utf-8");

  root_.Release("pay_slow");
  for (auto& t : payers) t.join();
  int credited = 0;
  for (const RawReply& r : replies) {
    if (r.body == "success") {
      ++credited;
    } else {
      EXPECT_TRUE(busy(r)) << r.status << " " << r.body;
    }
  }
  EXPECT_GE(credited, 4);
  const std::vector<int> seen = root_.SeenRunning("pay_slow");
  EXPECT_EQ(static_cast<int>(seen.size()), credited);  // a refused call-back started no process
  EXPECT_LE(*std::max_element(seen.begin(), seen.end()), 4);
  EXPECT_EQ(Balance(user_), 100 + 4990);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs"), 1);
}

// 300 call-backs at once to a payment plugin that holds every call, through the real server: those
// beyond the plugin's process slots are answered 503 with the busy text at once, none 500, and an
// unrelated public route keeps answering while the plugin holds its slots.
TEST_F(RechargeNotifyTest, ASlowPaymentPluginCannotTakeTheServersWorkers) {
  InstallPaymentPlugin("pay_slow");
  SelectPaymentPlugins("pay_slow");
  root_.SetMethodResult("pay_slow", "payment.notify", {{"ok", true}, {"paid", false}});
  const std::string no = SeedOrder(user_, 4990, "pay_slow", "slow");
  root_.Hold("pay_slow");
  auto bounded = std::make_shared<const Service>(
      NewService(db::Handle(pool()), {}, logger_, root_.NewService(plugins::ParseProcessLimits("payment=4"))));
  auto handler =
      NewRechargeHandler(bounded, middleware::NewAuth(std::make_shared<testing::IDAuthenticator>(), logger_), logger_);
  auto v1 = http::Router::New();
  v1->Mount("/recharge", handler->Routes());
  v1->Get("/ping", [](http::Request&, http::Response& res) { res.Write("pong"); });
  auto tree = http::Router::New();
  tree->Mount("/api/v1", v1);

  const auto burst = testsupport::RunBurst(
      tree->AsHandler(), {"POST", "/api/v1/recharge/notify/pay_slow", Json{{"out_trade_no", no}}.dump(), "application/json"}, 300,
      "/api/v1/ping", [&] { root_.Release("pay_slow"); });
  testsupport::ExpectServedOrBusy(burst, 4, 16);
}

// What a plugin judges paid is credited only to an order it took: an order of an earlier release
// that names no payer is not the plugin's to vouch for, whatever order its call-back named.
TEST_F(RechargeNotifyTest, APluginCannotVouchForAnOrderWithoutAPayer) {
  InstallPaymentPlugin("pay_card");
  const std::string open = SeedOrder(user_, 1000, "pay_card", "card");
  for (const char* payer : {"NULL", "''"}) {
    SCOPED_TRACE(payer);
    const std::string older = SeedOrder(user_, 2500, "x", "alipay", "expired");
    db::Handle(pool()).Exec(std::string("UPDATE recharge_orders SET payment_plugin = ") + payer + " WHERE out_trade_no = ?",
                            {older});
    PluginReportsPaid("pay_card", older, 2500);
    const RawReply r = PluginCallback("pay_card", open);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.detail(), "payment callback plugin mismatch");
    EXPECT_EQ(Order(older).Status, "expired");
  }
  ExpectNothingWritten("an order without a payer");
}

TEST_F(RechargeNotifyTest, GatewayPayerIdsWithoutAPluginTakeTheGatewayPath) {
  // No plugin of that id: the path names it, the gateway verifies.
  const std::string no = SeedOrder(user_, 1000);
  EXPECT_EQ(NotifyForm(GatewayCallback(no, "10.00"), "/recharge/notify/epay_alipay").body, "success");
  // The order names the gateway's channel: the gateway verifies.
  const std::string byOrder = SeedOrder(user_, 2000, "epay_wxpay", "wxpay");
  EXPECT_EQ(NotifyForm(GatewayCallback(byOrder, "20.00", {{"type", "wxpay"}})).body, "success");
  EXPECT_EQ(Balance(user_), 100 + 3000);
}

// The plugin that took a payment finishes it: unselected, switched off, or both since the order
// was made, it still verifies the call-back, which is credited once; the gateway is never asked.
TEST_F(RechargeNotifyTest, ThePluginThatTookAPaymentVerifiesItsCallbackSelectedOrNot) {
  InstallPaymentPlugin("pay_card");
  struct Case {
    const char* name;
    bool selected, enabled;
    const char* path;  // the call-back's address
  };
  const Case cases[] = {
      {"unselected", false, true, "/recharge/notify/pay_card"},
      {"switched off", true, false, "/recharge/notify/pay_card"},
      {"both, found by the order's number", false, false, "/recharge/notify"},
  };
  std::int64_t credited = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string no = CreateThrough(user_, "pay_card", 4990);
    SelectPaymentPlugins(c.selected ? "pay_card" : "pay_other");
    SetPluginEnabled("pay_card", c.enabled);
    PluginReportsPaid("pay_card", no, 4990);
    const std::size_t callsBefore = root_.Calls("pay_card").size();
    for (int delivery = 0; delivery < 2; ++delivery) {
      const RawReply r = Raw("POST", c.path, Json{{"out_trade_no", no}}.dump(), "application/json");
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.body, "success");
    }
    // The second delivery finds the order credited and starts no plugin.
    EXPECT_EQ(root_.Calls("pay_card").size(), callsBefore + 1);
    credited += 4990;
    EXPECT_EQ(Order(no).Status, "paid");
    EXPECT_EQ(Json::parse(*Order(no).CallbackRaw)["payment_plugin"], "pay_card");
    EXPECT_EQ(Balance(user_), 100 + credited);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs WHERE ref_no = ?", {no}), 1);
  }
  // Selection still governs new orders.
  const Reply refused = As(user_, "POST", "/recharge", {{"amount", 10}, {"payment_plugin", "pay_card"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.detail(), "payment plugin is not available");
}

// A call-back its plugin could not judge (crashed, cut answer, timed out, uninstalled) is answered
// 503 so that the payer sends it again, credits nothing and leaves an error line naming the order;
// the plugin's own refusal is a 400; the next good call-back credits once.
TEST_F(RechargeNotifyTest, ACallbackThePluginCouldNotJudgeIsAskedForAgain) {
  // Calls the plugin answers get a deadline it meets on any machine; the one that never answers
  // ("hang") meets a host whose calls give up after a second.
  auto host = [&](std::chrono::nanoseconds deadline) {
    UsePluginHost(root_.NewService({}, deadline));
    plugins_->Refresh();
  };
  host(testsupport::kCallDeadline);
  InstallPaymentPlugin("pay_card");
  const std::string no = CreateThrough(user_, "pay_card", 4990);
  root_.UseScript("pay_card", "failing_plugin.py");
  PluginReportsPaid("pay_card", no, 4990);
  // As its gateway sends it, with the gateway's own type.
  auto callback = [&] { return PluginCallback("pay_card", no, {{"type", "alipay"}}); };
  auto notVerifiedLines = [&] {
    std::istringstream lines(log_.str());
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      n += line.find("payment callback not verified") != std::string::npos && line.find(no) != std::string::npos;
    }
    return n;
  };

  struct Case {
    const char* mode;
    int status;
    std::string detail;
  };
  const Case cases[] = {
      {"crash", 503, "payment callback cannot be verified now"},
      {"malformed", 503, "payment callback cannot be verified now"},
      {"hang", 503, "payment callback cannot be verified now"},
      {"refuse", 400, "payment callback rejected"},
  };
  int unjudged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::ofstream(root_.Dir("pay_card") / "mode") << c.mode;
    if (std::string(c.mode) == "refuse") root_.SetMethodResult("pay_card", "payment.notify", {{"ok", false}});
    host(std::string(c.mode) == "hang" ? std::chrono::nanoseconds(std::chrono::seconds(1)) : testsupport::kCallDeadline);
    const RawReply r = callback();
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.detail(), c.detail);
    if (c.status == 503) ++unjudged;
    EXPECT_EQ(notVerifiedLines(), unjudged);
  }
  // Uninstalled: the call-back waits for its plugin, the gateway is not asked.
  std::filesystem::remove_all(root_.Dir("pay_card"));
  plugins_->Refresh();
  const RawReply gone = callback();
  EXPECT_EQ(gone.status, 503);
  EXPECT_EQ(gone.detail(), "payment callback cannot be verified now");
  EXPECT_EQ(notVerifiedLines(), unjudged + 1);
  // A name no open order carries is no payer of this shop: refused, never asked for again.
  const RawReply stranger =
      Raw("POST", "/recharge/notify/never_here", Json{{"out_trade_no", no}}.dump(), "application/json");
  EXPECT_EQ(stranger.status, 404);
  EXPECT_EQ(stranger.detail(), "payment plugin not found");
  EXPECT_EQ(Raw("POST", "/recharge/notify/never_here", "{}", "application/json").status, 404);
  ExpectNothingWritten("not judged");

  InstallPaymentPlugin("pay_card");
  PluginReportsPaid("pay_card", no, 4990);
  EXPECT_EQ(callback().body, "success");
  EXPECT_EQ(callback().body, "success");
  EXPECT_EQ(Balance(user_), 100 + 4990);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs"), 1);
}

TEST_F(RechargeNotifyTest, ACallbackBeforeTheCreationAnswerIsNotUndoneByIt) {
  // The gateway calls back while the creation request still waits for its reply.
  testsupport::FakeEpayGateway gateway(testing::kMerchantKey);
  UseGateway(gateway.base_url());
  gateway.OnPayment([&](const testsupport::EpayForm& form) {
    EXPECT_EQ(NotifyForm(GatewayCallback(form.at("out_trade_no"), form.at("money"))).body, "success");
  });
  const Reply r = As(user_, "POST", "/recharge", {{"amount", 20}});
  ASSERT_EQ(r.status, 200);
  const RechargeOrder o = Order(r.data()["out_trade_no"].get<std::string>());
  EXPECT_EQ(o.Status, "paid");
  EXPECT_EQ(Balance(user_), 100 + 2000);
  EXPECT_EQ(NotifyForm(GatewayCallback(o.OutTradeNo, "20.00")).body, "success");
  EXPECT_EQ(Balance(user_), 100 + 2000);
}

// An order created through the tree is paid by the payer that issued its link and credited by that
// payer's signed call-back, whatever mix of channel id and method the customer sent.
TEST_F(RechargeNotifyTest, AGatewayChannelChosenByIdIsCreditedByItsCallback) {
  testsupport::FakeEpayGateway gateway(testing::kMerchantKey);
  UseGateway(gateway.base_url());
  struct Case {
    Json body;
    int status;
    std::string detail;
    std::string method;  // stored, and charged by the gateway
  };
  const Case cases[] = {
      {{{"amount", 50}, {"payment_plugin", "epay_wxpay"}}, 200, "", "wxpay"},
      {{{"amount", 50}, {"payment_plugin", "epay_qqpay"}, {"payment_method", "qqpay"}}, 200, "", "qqpay"},
      {{{"amount", 50}, {"payment_plugin", "epay_wxpay"}, {"payment_method", "alipay"}}, 400,
       "payment method does not match the payment plugin", ""},
      {{{"amount", 50}, {"payment_plugin", "epay_card"}}, 400, "payment plugin is not available", ""},
      {{{"amount", 50}, {"payment_plugin", "pay_missing"}, {"payment_method", "alipay"}}, 400,
       "payment plugin is not available", ""},
  };
  std::int64_t credited = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    const std::size_t callsBefore = gateway.calls().size();
    const std::int64_t ordersBefore = Scalar("SELECT COUNT(*) FROM recharge_orders");
    const Reply r = As(user_, "POST", "/recharge", c.body);
    ASSERT_EQ(r.status, c.status) << r.body.dump();
    if (c.status != 200) {
      EXPECT_EQ(r.detail(), c.detail);
      EXPECT_EQ(Scalar("SELECT COUNT(*) FROM recharge_orders"), ordersBefore);
      EXPECT_EQ(gateway.calls().size(), callsBefore);
      continue;
    }
    const std::string no = r.data()["out_trade_no"].get<std::string>();
    EXPECT_EQ(r.data()["payment_plugin"], c.body["payment_plugin"]);
    EXPECT_EQ(r.data()["payment_method"], c.method);
    ASSERT_EQ(gateway.calls().size(), callsBefore + 1);
    const testsupport::EpayForm form = gateway.calls().back().form;
    EXPECT_EQ(form.at("type"), c.method);
    // The gateway calls back with the type it charged.
    const RawReply cb = NotifyForm(GatewayCallback(no, form.at("money"), {{"type", form.at("type")}}));
    EXPECT_EQ(cb.body, "success") << cb.body;
    EXPECT_EQ(Order(no).Status, "paid");
    credited += 5000;
    EXPECT_EQ(Balance(user_), 100 + credited);
  }
}

// A plugin named with no method stores the method its call-back derives from the plugin id, so
// its paid call-back is credited (once), whether or not the call-back names the method itself.
TEST_F(RechargeNotifyTest, APluginChosenWithoutMethodIsCreditedByItsCallback) {
  InstallPaymentPlugin("pay_card");
  SelectPaymentPlugins("pay_card");
  root_.SetMethodResult("pay_card", "payment.create", {{"ok", true}, {"payurl", "https://card.example/p"}});
  struct Case {
    Json body;
    int status;
  };
  const Case creations[] = {
      {{{"amount", 50}, {"payment_plugin", "pay_card"}}, 200},
      {{{"amount", 50}, {"payment_plugin", "pay_card"}, {"payment_method", "card"}}, 200},
      {{{"amount", 50}, {"payment_plugin", "pay_card"}, {"payment_method", "alipay"}}, 400},
  };
  std::int64_t credited = 0;
  for (const Case& c : creations) {
    for (const bool callbackNamesMethod : {true, false}) {
      SCOPED_TRACE(c.body.dump() + (callbackNamesMethod ? " call-back with method" : " call-back without method"));
      const std::int64_t ordersBefore = Scalar("SELECT COUNT(*) FROM recharge_orders");
      const Reply r = As(user_, "POST", "/recharge", c.body);
      ASSERT_EQ(r.status, c.status) << r.body.dump();
      if (c.status != 200) {
        EXPECT_EQ(r.detail(), "payment method does not match the payment plugin");
        EXPECT_EQ(Scalar("SELECT COUNT(*) FROM recharge_orders"), ordersBefore);
        continue;
      }
      const std::string no = r.data()["out_trade_no"].get<std::string>();
      EXPECT_EQ(Order(no).PaymentMethod, "card");
      root_.SetMethodResult("pay_card", "payment.notify",
                            {{"ok", true}, {"paid", true}, {"out_trade_no", no}, {"amount_cents", 5000}});
      std::map<std::string, std::string> params = {{"event", "paid"}};
      if (callbackNamesMethod) params["payment_method"] = "card";
      for (int delivery = 0; delivery < 2; ++delivery) {
        const RawReply cb = PluginCallback("pay_card", no, params);
        EXPECT_EQ(cb.body, "success") << cb.body;
      }
      credited += 5000;
      EXPECT_EQ(Order(no).Status, "paid");
      EXPECT_EQ(Balance(user_), 100 + credited);
      EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs WHERE ref_no = ?", {no}), 1);
    }
  }
}

// A payer's trade number longer than the column is credited all the same (kept whole in
// callback_raw); one that fits the widened column is stored.
TEST_F(RechargeNotifyTest, ALongTradeNumberDoesNotBlockTheCredit) {
  const std::string fits(255, 'T');
  const std::string tooLong(300, 'T');
  const std::string first = SeedOrder(user_, 1000);
  const std::string second = SeedOrder(user_, 2000);
  EXPECT_EQ(NotifyForm(GatewayCallback(first, "10.00", {{"trade_no", fits}})).body, "success");
  const RawReply r = NotifyForm(GatewayCallback(second, "20.00", {{"trade_no", tooLong}}));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "success");
  EXPECT_EQ(Order(first).TradeNo, fits);
  const RechargeOrder o = Order(second);
  EXPECT_EQ(o.Status, "paid");
  EXPECT_FALSE(o.TradeNo);
  EXPECT_EQ(Json::parse(*o.CallbackRaw)["trade_no"], tooLong);
  EXPECT_EQ(Balance(user_), 100 + 3000);
  EXPECT_EQ(NotifyForm(GatewayCallback(second, "20.00", {{"trade_no", tooLong}})).body, "success");
  EXPECT_EQ(Balance(user_), 100 + 3000);
}

// A call-back's JSON members are read by their meaning: a gateway's trade number sent as the JSON
// number 4200001234 (or 4200001234.0) is stored as its digits, never as 4.200001234e+09.
TEST_F(RechargeNotifyTest, ANumberInACallbackBodyIsReadByItsValue) {
  InstallPaymentPlugin("pay_card");
  for (const std::string written : {"4200001234", "4200001234.0"}) {
    SCOPED_TRACE(written);
    const std::string no = SeedOrder(user_, 1000, "pay_card", "card");
    PluginReportsPaid("pay_card", no, 1000);
    const RawReply r = Raw("POST", "/recharge/notify/pay_card",
                           R"({"out_trade_no":")" + no + R"(","trade_no":)" + written + "}", "application/json");
    EXPECT_EQ(r.body, "success") << r.status << " " << r.body;
    EXPECT_EQ(Order(no).TradeNo, "4200001234");
    EXPECT_EQ(root_.LastRequest("pay_card")["params"]["params"]["trade_no"], "4200001234");
  }
}

}  // namespace
}  // namespace orv::commerce
