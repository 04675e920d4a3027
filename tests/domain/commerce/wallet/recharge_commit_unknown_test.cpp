// A payment call-back whose crediting COMMIT loses its answer (a proxy cuts the link right after
// COMMIT): found credited, answered "success"; not credited, 503 (the link was lost; the gateway calls
// again and the order is credited then, once); the database unreachable, 503 "outcome unknown". The
// same for a payment plugin's call-back, whose repeat finds a credited order without the plugin.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "domain/commerce/wallet/recharge_fixture.h"
#include "response/response.h"
#include "support/proxied_database.h"

namespace orv::commerce {
namespace {

using testing::RawReply;
using testing::RechargeTest;
using testsupport::SeedUser;

class RechargeCommitUnknown : public RechargeTest {
 protected:
  void SetUp() override {
    RechargeTest::SetUp();
    UseGateway();
    db_.emplace(logger_);
    service_ = std::make_shared<const Service>(NewService(db::Handle(db_->pool), {}, logger_, plugins_));
    auto handler = NewRechargeHandler(service_, middleware::NewAuth(std::make_shared<testing::IDAuthenticator>(), logger_),
                                      logger_);
    auto v1 = http::Router::New();
    v1->Mount("/recharge", handler->Routes());
    tree_ = http::Router::New();
    tree_->Mount("/api/v1", v1);
  }
  void TearDown() override {
    db_.reset();
    RechargeTest::TearDown();
  }
  std::optional<testsupport::ProxiedDatabase> db_;
};

TEST_F(RechargeCommitUnknown, CallbackAnswerFollowsWhatWasCredited) {
  struct Case {
    const char* name;
    bool deliver, unreachable;
    int status;
    bool credited;
  };
  const Case cases[] = {
      {"durable", true, false, 200, true},
      {"not durable: the link was lost, nothing credited", false, false, 503, false},
      {"database unreachable", true, true, 503, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t user = SeedUser(pool(), {{"balance", 100}});
    const std::string no = SeedOrder(user, 4990);
    db_->CutNextCommit(c.deliver, c.unreachable);
    const RawReply r = NotifyForm(GatewayCallback(no, "49.90"));
    EXPECT_EQ(db_->proxy.commitsCut(), 1);
    db_->proxy.Forward();
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) EXPECT_EQ(r.body, "success");
    if (c.status == 503) {
      EXPECT_EQ(Json::parse(r.body)["detail"],
                c.unreachable ? response::kOutcomeUnknown : response::kServiceUnavailable);
    }
    EXPECT_EQ(Balance(user), c.credited ? 100 + 4990 : 100);
    // The gateway calls again: the order is credited once in every case.
    EXPECT_EQ(NotifyForm(GatewayCallback(no, "49.90")).body, "success");
    EXPECT_EQ(Balance(user), 100 + 4990);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = " + std::to_string(user)), 1);
  }
}

TEST_F(RechargeCommitUnknown, APluginsCallbackRepeatedAfterALostCommitCreditsOnce) {
  struct Case {
    const char* name;
    bool deliver;
    int status;
    std::size_t pluginCallsOfTheRepeat;  // a credited order is answered without the plugin
  };
  const Case cases[] = {
      {"durable", true, 200, 0},
      {"not durable: the link was lost, nothing credited", false, 503, 1},
  };
  InstallPaymentPlugin("pay_card");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t user = SeedUser(pool(), {{"balance", 100}});
    const std::string no = SeedOrder(user, 4990, "pay_card", "card");
    PluginReportsPaid("pay_card", no, 4990);
    db_->CutNextCommit(c.deliver);
    const RawReply r = PluginCallback("pay_card", no, {{"type", "alipay"}});
    EXPECT_EQ(db_->proxy.commitsCut(), 1);
    db_->proxy.Forward();
    EXPECT_EQ(r.status, c.status) << r.body;
    const std::size_t before = root_.Calls("pay_card").size();
    EXPECT_EQ(PluginCallback("pay_card", no, {{"type", "alipay"}}).body, "success");
    EXPECT_EQ(root_.Calls("pay_card").size(), before + c.pluginCallsOfTheRepeat);
    EXPECT_EQ(Balance(user), 100 + 4990);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = " + std::to_string(user)), 1);
  }
}

}  // namespace
}  // namespace orv::commerce
