// Payment call-backs that arrive together on the real database: the same call-back many times at
// once credits once, orders of one customer credited at once all land, nothing is written twice or
// goes negative, and a storm of anonymous call-backs leaves a customer's top-up its plugin.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "domain/commerce/wallet/recharge_fixture.h"
#include "domain/commerce/orders/lock_probe.h"
#include "domain/commerce/orders/rewards.h"
#include "plugins/process_caller.h"
#include "support/concurrent.h"
#include "support/wait.h"

namespace orv::commerce {
namespace {

using testing::RawReply;
using testing::RechargeTest;
using testing::Reply;
using testsupport::RunConcurrently;
using testsupport::SeedUser;

constexpr int kBurst = 50;
constexpr int kPluginBurst = 16;

class RechargeRaceTest : public RechargeTest {
 protected:
  void SetUp() override {
    RechargeTest::SetUp();
    UseGateway();
  }
  // Every recharge log matches its paid order, each order at most once, no balance below 0.
  static void ExpectLedgerConsistent() {
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM users WHERE balance < 0"), 0);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM (SELECT ref_no FROM balance_logs GROUP BY ref_no HAVING COUNT(*) > 1) d"), 0);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs l LEFT JOIN recharge_orders o ON o.out_trade_no = l.ref_no "
                     "WHERE o.status <> 'paid' OR o.amount_cents <> l.delta OR o.id IS NULL"),
              0);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM recharge_orders WHERE status = 'paid'"), Scalar("SELECT COUNT(*) FROM balance_logs"));
  }
  // A JSON call-back to `plugin` from `address`, through the tree.
  RawReply NotifyFrom(const std::string& address, const std::string& plugin, const std::string& body) {
    http::Request req = http::NewRequest("POST", "/api/v1/recharge/notify/" + plugin, body);
    req.headers.Set("Content-Type", "application/json");
    req.remote_addr = address + ":40000";
    http::Response res;
    tree_->Serve(req, res);
    return RawReply{static_cast<int>(res.status), res.headers.Get("Content-Type"), res.body};
  }
  // Six customers' paid call-backs to the plugin "pay_gw" (installed with gateway_plugin.py), each
  // naming its open order, sent while 48 threads keep calling `flood(thread)` and the plugin holds
  // every call it gets: they go once the flood holds `floodBound` calls and every flooding thread has
  // been turned away (503) at least once, and the plugin lets go once each paid one is in it or
  // answered. Expects each paid call-back credited at its first delivery; returns how many calls
  // the flood held.
  int ExpectPaidCreditedUnderFlood(const std::function<RawReply(int)>& flood, int floodBound) {
    constexpr int kPaid = 6;
    constexpr int kCallers = 48;
    std::vector<std::int64_t> users;
    std::vector<std::string> orders;
    for (int i = 0; i < kPaid; ++i) {
      users.push_back(SeedUser(pool()));
      orders.push_back(SeedOrder(users.back(), 1000 + i, "pay_gw", "gw"));
    }
    root_.Hold("pay_gw");
    std::atomic<bool> stop{false};
    std::atomic<int> turnedAway{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        while (!stop.load()) {
          if (flood(i).status == 503) ++turnedAway;
        }
      });
    }
    testsupport::WaitUntil([&] { return root_.Running("pay_gw") >= floodBound && turnedAway.load() >= kCallers; });
    const int heldByFlood = root_.Running("pay_gw");
    std::vector<RawReply> paid(kPaid);
    std::atomic<int> paidAnswered{0};
    std::vector<std::thread> payers;
    for (int i = 0; i < kPaid; ++i) {
      payers.emplace_back([&, i] {
        const auto n = static_cast<std::size_t>(i);
        paid[n] = NotifyFrom("203.0.113.9", "pay_gw", Json{{"out_trade_no", orders[n]}, {"cents", 1000 + i}}.dump());
        ++paidAnswered;
      });
    }
    testsupport::WaitUntil([&] { return paidAnswered.load() + root_.Running("pay_gw") - heldByFlood >= kPaid; });
    root_.Release("pay_gw");
    for (auto& t : payers) t.join();
    stop = true;
    for (auto& t : callers) t.join();

    for (int i = 0; i < kPaid; ++i) {
      const RawReply& r = paid[static_cast<std::size_t>(i)];
      EXPECT_EQ(r.body, "success") << r.status << " " << r.body;
      EXPECT_EQ(Balance(users[static_cast<std::size_t>(i)]), 1000 + i);
    }
    return heldByFlood;
  }
  // `n` call-backs at once through the tree; their reply bodies.
  std::vector<std::string> Burst(int n, const std::function<RawReply()>& send) {
    std::vector<std::string> bodies(static_cast<std::size_t>(n));
    auto out = RunConcurrently(n, [&](int i) { bodies[static_cast<std::size_t>(i)] = send().body; });
    EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), n) << ::testing::PrintToString(out);
    return bodies;
  }
};

TEST_F(RechargeRaceTest, OneGatewayCallbackSentManyTimesAtOnceCreditsOnce) {
  const std::int64_t user = SeedUser(pool(), {{"balance", 10}});
  const std::string no = SeedOrder(user, 4990);
  const auto callback = GatewayCallback(no, "49.90");
  std::vector<std::string> bodies = Burst(kBurst, [&] { return NotifyForm(callback); });
  const std::vector<std::string> replays = Burst(kBurst, [&] { return NotifyForm(callback); });
  bodies.insert(bodies.end(), replays.begin(), replays.end());
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "success"), 2 * kBurst) << ::testing::PrintToString(bodies);
  EXPECT_EQ(Balance(user), 10 + 4990);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs WHERE ref_no = ?", {no}), 1);
  ExpectLedgerConsistent();
}

TEST_F(RechargeRaceTest, OnePluginCallbackSentManyTimesAtOnceCreditsOnce) {
  // One customer's call-backs have a bound of their own: lifted here, so that all of the burst
  // reaches the crediting at once.
  UsePluginHost(root_.NewService(plugins::ParseProcessLimits("named.owner=0")));
  InstallPaymentPlugin("pay_card");
  SelectPaymentPlugins("pay_card");
  const std::int64_t user = SeedUser(pool());
  const std::string no = SeedOrder(user, 4990, "pay_card", "card");
  root_.SetMethodResult("pay_card", "payment.notify",
                        {{"ok", true}, {"paid", true}, {"out_trade_no", no}, {"amount_cents", 4990}});
  auto send = [&] { return PluginCallback("pay_card", no, {{"event", "paid"}}); };
  // Each call starts a plugin process: sixteen at once, within the plugin call time limit.
  std::vector<std::string> bodies = Burst(kPluginBurst, send);
  const std::vector<std::string> replays = Burst(kPluginBurst, send);
  bodies.insert(bodies.end(), replays.begin(), replays.end());
  std::vector<std::string> others;
  std::copy_if(bodies.begin(), bodies.end(), std::back_inserter(others), [](const std::string& b) { return b != "success"; });
  EXPECT_TRUE(others.empty()) << ::testing::PrintToString(others) << log_.str().substr(0, 4000);
  // Only call-backs that found the order still open started the plugin: none of the replays.
  EXPECT_GE(root_.Calls("pay_card").size(), 1u);
  EXPECT_LE(root_.Calls("pay_card").size(), static_cast<std::size_t>(kPluginBurst));
  EXPECT_EQ(Balance(user), 4990);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs"), 1);
  ExpectLedgerConsistent();
}

// The plugin that took the payment, unselected and switched off since, still verifies its
// call-back: sixteen at once, twice over, credit once.
TEST_F(RechargeRaceTest, APluginSwitchedOffSinceTheOrderCreditsItOnceUnderABurst) {
  // One customer's call-backs have a bound of their own: lifted here, so that all of the burst
  // reaches the crediting at once.
  UsePluginHost(root_.NewService(plugins::ParseProcessLimits("named.owner=0")));
  InstallPaymentPlugin("pay_card");
  const std::int64_t user = SeedUser(pool());
  const std::string no = CreateThrough(user, "pay_card", 4990);
  SelectPaymentPlugins("");
  SetPluginEnabled("pay_card", false);
  PluginReportsPaid("pay_card", no, 4990);
  auto send = [&] { return PluginCallback("pay_card", no, {{"event", "paid"}}); };
  std::vector<std::string> bodies = Burst(kPluginBurst, send);
  const std::vector<std::string> replays = Burst(kPluginBurst, send);
  bodies.insert(bodies.end(), replays.begin(), replays.end());
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "success"), 2 * kPluginBurst) << ::testing::PrintToString(bodies);
  EXPECT_EQ(Balance(user), 4990);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs WHERE ref_no = ?", {no}), 1);
  ExpectLedgerConsistent();
}

// A paid answer whose side member the shop cannot read (the gateway's trade number 9.2e18 written
// as a float) is credited all the same: sixteen deliveries at once, then sixteen more, credit once,
// every one answered "success", and the order keeps no trade number it could not read.
TEST_F(RechargeRaceTest, APaidAnswerWithAnUnreadableTradeNumberCreditsOnceUnderABurst) {
  // One customer's call-backs have a bound of their own: lifted here, so that all of the burst
  // reaches the crediting at once.
  UsePluginHost(root_.NewService(plugins::ParseProcessLimits("named.owner=0")));
  InstallPaymentPlugin("pay_card");
  const std::int64_t user = SeedUser(pool());
  const std::string no = SeedOrder(user, 4990, "pay_card", "card");
  std::ofstream(root_.Dir("pay_card") / "result.payment.notify.json")
      << R"({"ok":true,"paid":true,"out_trade_no":")" + no + R"(","amount_cents":4990,"trade_no":9.2e18})";
  auto send = [&] { return PluginCallback("pay_card", no); };
  std::vector<std::string> bodies = Burst(kPluginBurst, send);
  const std::vector<std::string> replays = Burst(kPluginBurst, send);
  bodies.insert(bodies.end(), replays.begin(), replays.end());
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "success"), 2 * kPluginBurst) << ::testing::PrintToString(bodies);
  EXPECT_EQ(Balance(user), 4990);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs WHERE ref_no = ?", {no}), 1);
  EXPECT_FALSE(Order(no).TradeNo.has_value());
  ExpectLedgerConsistent();
}

// Forty-eight callers keep sending a payment plugin call-backs that name no order, from twelve
// addresses, and the plugin holds every call it gets (as a slow signature check does); meanwhile six
// customers' paid call-backs arrive, each naming its open order. Every paid call-back is credited at
// its first delivery: those naming no order run in slots of their own, a few per plugin and per
// address, and past them are answered 503 busy (never another 5xx), never in the paid ones' slots.
TEST_F(RechargeRaceTest, CallbacksNamingNoOrderNeverShutOutPaidOnes) {
  InstallPaymentPlugin("pay_gw");
  root_.UseScript("pay_gw", "gateway_plugin.py");
  const plugins::ProcessLimits limits;  // the host's, as the fixture starts it
  std::vector<std::vector<RawReply>> unnamed(48);
  const int heldUnnamed = ExpectPaidCreditedUnderFlood(
      [&](int i) {
        RawReply r = NotifyFrom("198.51.100." + std::to_string(1 + i % 12), "pay_gw", "{}");
        unnamed[static_cast<std::size_t>(i)].push_back(r);
        return r;
      },
      limits.unnamed_per_plugin);

  EXPECT_LE(heldUnnamed, limits.unnamed_per_plugin);
  for (const auto& replies : unnamed) {
    for (const RawReply& r : replies) {
      EXPECT_TRUE(r.status == 200 || r.status == 503) << r.status << " " << r.body;
    }
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs"), 6);
  ExpectLedgerConsistent();
}

// One customer opens top-ups of their own and has call-backs sent naming them, 48 at once, the
// plugin taking its time with each: they hold at most that customer's own slots, and six other
// customers' paid call-backs are each credited at their first delivery.
TEST_F(RechargeRaceTest, OneCustomersCallbacksNeverShutOutOthersPaidOnes) {
  InstallPaymentPlugin("pay_gw");
  root_.UseScript("pay_gw", "gateway_plugin.py");
  const plugins::ProcessLimits limits;  // the host's, as the fixture starts it
  const std::int64_t flooder = SeedUser(pool());
  std::vector<std::string> own;
  for (int i = 0; i < 8; ++i) own.push_back(SeedOrder(flooder, 500 + i, "pay_gw", "gw"));
  const int heldByOne = ExpectPaidCreditedUnderFlood(
      [&](int i) {
        const std::string body = Json{{"out_trade_no", own[static_cast<std::size_t>(i % 8)]}, {"cents", 1}}.dump();
        return NotifyFrom("203.0.113.9", "pay_gw", body);
      },
      limits.named_per_owner);

  EXPECT_LE(heldByOne, limits.named_per_owner);
  EXPECT_EQ(Balance(flooder), 0);
  ExpectLedgerConsistent();
}

// An order created naming only the plugin, then its paid call-back sixteen times at once, carrying
// whatever its gateway adds (nothing, the gateway's own type, a payment_method of another word or
// of the order's): every delivery is answered "success", and the balance is credited once.
TEST_F(RechargeRaceTest, APluginsPaidCallbackIsCreditedOnceWhateverItsGatewayAdds) {
  // One customer's call-backs have a bound of their own: lifted here, so that all of the burst
  // reaches the crediting at once.
  UsePluginHost(root_.NewService(plugins::ParseProcessLimits("named.owner=0")));
  InstallPaymentPlugin("pay_card");
  SelectPaymentPlugins("pay_card");
  root_.SetMethodResult("pay_card", "payment.create", {{"ok", true}, {"payurl", "https://card.example/p"}});
  const std::int64_t user = SeedUser(pool());
  const testing::Reply created = As(user, "POST", "/recharge", {{"amount", "49.90"}, {"payment_plugin", "pay_card"}});
  ASSERT_EQ(created.status, 200) << created.body.dump();
  const std::string no = created.data()["out_trade_no"].get<std::string>();
  root_.SetMethodResult("pay_card", "payment.notify",
                        {{"ok", true}, {"paid", true}, {"out_trade_no", no}, {"amount_cents", 4990}});
  const std::map<std::string, std::string> gatewayAdds[] = {
      {}, {{"type", "alipay"}}, {{"payment_method", "x"}}, {{"payment_method", "card"}}};
  std::atomic<int> next{0};
  const std::vector<std::string> bodies = Burst(kPluginBurst, [&] {
    return PluginCallback("pay_card", no, gatewayAdds[next.fetch_add(1) % 4]);
  });
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "success"), kPluginBurst) << ::testing::PrintToString(bodies);
  EXPECT_EQ(Balance(user), 4990);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs WHERE ref_no = ?", {no}), 1);
  ExpectLedgerConsistent();
}

// A gateway that names the order only inside its XML body, its call-back delivered sixteen times
// at once and then sixteen times again: the plugin reads each, every delivery is "success", and
// the order is credited once.
TEST_F(RechargeRaceTest, ABodyOnlyCallbackSentManyTimesAtOnceCreditsOnce) {
  // Such call-backs name no order the shop can read: their own bounds are lifted here, so that all
  // sixteen reach the crediting at once.
  UsePluginHost(root_.NewService(plugins::ParseProcessLimits("unnamed.plugin=0,unnamed.caller=0,named.owner=0")));
  InstallPaymentPlugin("pay_xml");
  root_.UseScript("pay_xml", "gateway_plugin.py");
  const std::int64_t user = SeedUser(pool());
  const std::string no = SeedOrder(user, 4990, "pay_xml", "xml");
  const std::string body = "<xml><out_trade_no>" + no + "</out_trade_no><cents>4990</cents></xml>";
  auto send = [&] { return Raw("POST", "/recharge/notify/pay_xml", body, "text/xml"); };
  std::vector<std::string> bodies = Burst(kPluginBurst, send);
  const std::vector<std::string> replays = Burst(kPluginBurst, send);
  bodies.insert(bodies.end(), replays.begin(), replays.end());
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "success"), 2 * kPluginBurst) << ::testing::PrintToString(bodies);
  EXPECT_EQ(Balance(user), 4990);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs WHERE ref_no = ?", {no}), 1);
  ExpectLedgerConsistent();
}

// Sixty-four anonymous callers keep calling a payment plugin's call-back route, naming nothing, a
// number no order has, another payer's order or an order paid before, while a customer tops up
// through that plugin: the top-up gets its pay link. Those naming an order are answered from the
// database; those naming none are the plugin's to read and start it only in the call-backs' own
// slots (answered 503 busy when those are full, never another 5xx), never in the top-up's.
TEST_F(RechargeRaceTest, AnonymousCallbacksLeaveATopUpItsPlugin) {
  const std::int64_t user = SeedUser(pool());
  UsePluginHost(root_.NewService(plugins::ParseProcessLimits("payment=4")));
  InstallPaymentPlugin("pay_card");
  SelectPaymentPlugins("pay_card");
  root_.SetMethodResult("pay_card", "payment.create", {{"ok", true}, {"payurl", "https://card.example/p"}});
  root_.SetMethodResult("pay_card", "payment.notify", {{"ok", true}, {"paid", false}});
  const std::string paid = SeedOrder(user, 2000, "pay_card", "card", "paid");
  const std::string gateways = SeedOrder(user, 4000);
  const std::string bodies[] = {"{}", Json{{"out_trade_no", "RC0000000000000FFFFFF"}}.dump(),
                                Json{{"out_trade_no", gateways}}.dump(), Json{{"out_trade_no", paid}}.dump()};
  constexpr int kCallers = 64;
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::vector<int>> statuses(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      for (int n = 0; !stop.load(); ++n) {
        const RawReply r = Raw("POST", "/recharge/notify/pay_card", bodies[(i + n) % 4], "application/json");
        statuses[static_cast<std::size_t>(i)].push_back(r.status);
        ++answered;
      }
    });
  }
  // The storm is under way before the customer asks, and goes on after the answer. The waits poll
  // (a spinning wait took a core from the callers and the server it waits on).
  testsupport::WaitUntil([&] { return answered.load() >= kCallers; });
  const Reply topUp = As(user, "POST", "/recharge", {{"amount", "10.00"}, {"payment_plugin", "pay_card"}});
  const int during = answered.load();
  testsupport::WaitUntil([&] { return answered.load() >= during + kCallers; });
  stop = true;
  for (auto& t : callers) t.join();

  EXPECT_EQ(topUp.status, 200) << topUp.body.dump();
  EXPECT_EQ(topUp.data()["payurl"], "https://card.example/p");
  int creates = 0;
  for (const auto& call : root_.Calls("pay_card")) {
    if (call["method"] == "payment.create") {
      ++creates;
    } else {
      EXPECT_EQ(call["method"], "payment.notify");
      EXPECT_FALSE(call["params"].value("params", Json::object()).contains("out_trade_no")) << call.dump();
    }
  }
  EXPECT_EQ(creates, 1);
  for (const auto& seen : statuses) {
    for (int status : seen) EXPECT_TRUE(status < 500 || status == 503) << status;
  }
}

TEST_F(RechargeRaceTest, SixteenOrdersOfOneCustomerCreditedAtOnceAllLand) {
  constexpr int kOrders = 16;
  const std::int64_t user = SeedUser(pool(), {{"balance", 5}});
  std::vector<std::string> numbers;
  for (int i = 0; i < kOrders; ++i) numbers.push_back(SeedOrder(user, 100 * (i + 1)));
  auto out = RunConcurrently(kOrders, [&](int i) {
    const std::string& no = numbers[static_cast<std::size_t>(i)];
    const RawReply r = NotifyForm(GatewayCallback(no, db::Decimal::FromCents(100 * (i + 1)).String()));
    if (r.body != "success") throw std::runtime_error(r.body);
  });
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), kOrders) << ::testing::PrintToString(out);
  const std::int64_t total = 100 * kOrders * (kOrders + 1) / 2;
  EXPECT_EQ(Balance(user), 5 + total);
  // The logs form one chain from 5 to 5 + total: each starts where another ended.
  std::int64_t before = 5;
  for (const db::Row& row : db::Handle(pool()).Query("SELECT delta, balance_after FROM balance_logs ORDER BY balance_after")) {
    EXPECT_EQ(row.Get<std::int64_t>(1) - row.Get<std::int64_t>(0), before);
    before = row.Get<std::int64_t>(1);
  }
  EXPECT_EQ(before, 5 + total);
  ExpectLedgerConsistent();
}

TEST_F(RechargeRaceTest, AnExpiredOrderPaidLateIsCreditedOnceUnderABurst) {
  const std::int64_t user = SeedUser(pool());
  const std::string no = SeedOrder(user, 300, "epay_wxpay", "wxpay", "expired");
  const auto callback = GatewayCallback(no, "3.00", {{"type", "wxpay"}});
  const std::vector<std::string> bodies = Burst(16, [&] { return NotifyForm(callback); });
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "success"), 16) << ::testing::PrintToString(bodies);
  EXPECT_EQ(Balance(user), 300);
  ExpectLedgerConsistent();
}

TEST_F(RechargeRaceTest, AChannelChosenByIdIsCreditedOnceUnderABurstOfItsCallback) {
  testsupport::FakeEpayGateway gateway(testing::kMerchantKey);
  UseGateway(gateway.base_url());
  const std::int64_t user = SeedUser(pool());
  const auto created = As(user, "POST", "/recharge", {{"amount", 50}, {"payment_plugin", "epay_wxpay"}});
  ASSERT_EQ(created.status, 200) << created.body.dump();
  const std::string no = created.data()["out_trade_no"].get<std::string>();
  ASSERT_EQ(gateway.calls().size(), 1u);
  const auto callback = GatewayCallback(no, "50.00", {{"type", gateway.calls()[0].form.at("type")}});
  const std::vector<std::string> bodies = Burst(16, [&] { return NotifyForm(callback); });
  EXPECT_EQ(std::count(bodies.begin(), bodies.end(), "success"), 16) << ::testing::PrintToString(bodies);
  EXPECT_EQ(Balance(user), 5000);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs WHERE ref_no = ?", {no}), 1);
  ExpectLedgerConsistent();
}


// The crediting takes the customer's row before the recharge order, as every other movement of
// the customer's balance does.
TEST_F(RechargeRaceTest, CreditingLocksTheCustomerBeforeTheOrder) {
  const std::int64_t user = SeedUser(pool(), {{"balance", 10}});
  const std::string no = SeedOrder(user, 4990);
  const std::int64_t order = Scalar("SELECT id FROM recharge_orders WHERE out_trade_no = ?", {no});
  std::string body;
  testing::ExpectLockedFirst(pool(), {"users", user}, [&] { body = NotifyForm(GatewayCallback(no, "49.90")).body; },
                             {{"recharge_orders", order}});
  EXPECT_EQ(body, "success");
  EXPECT_EQ(Balance(user), 10 + 4990);
}

// Sixteen at once for one customer: call-backs of one order and recalculations of the customer's
// spend. One credit, and no claimant fails.
TEST_F(RechargeRaceTest, CallbacksAndSpendRecalculationsOfOneCustomerAtOnce) {
  const std::int64_t user = SeedUser(pool(), {{"balance", 10}});
  const std::string no = SeedOrder(user, 4990);
  const auto callback = GatewayCallback(no, "49.90");
  const Service& s = *service_;
  std::vector<std::string> bodies(16);
  auto out = RunConcurrently(16, [&](int i) {
    if (i % 2 == 0) {
      bodies[static_cast<std::size_t>(i)] = NotifyForm(callback).body;
    } else {
      recalculateMembershipSpent(s, user);
    }
  });
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 16) << ::testing::PrintToString(out);
  for (int i = 0; i < 16; i += 2) EXPECT_EQ(bodies[static_cast<std::size_t>(i)], "success");
  EXPECT_EQ(Balance(user), 10 + 4990);
  ExpectLedgerConsistent();
}

}  // namespace
}  // namespace orv::commerce
