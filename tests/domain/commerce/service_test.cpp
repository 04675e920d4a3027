// The commerce service record, its guards, transactions through withDB, and the reply conventions
// of the handler records.

#include <gtest/gtest.h>

#include <sstream>

#include "db/record.h"
#include "domain/commerce/core/handlers.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/service.h"
#include "support/db_fixture.h"

namespace orv::commerce {
namespace {

Json Body(const http::Response& res) { return Json::parse(res.body); }

// A helper as the commerce areas write them: it works on whatever handle the record carries.
void creditBalance(const Service& s, std::int64_t user_id, std::int64_t delta) {
  s.requireDB();
  BalanceLog log;
  log.UserID = user_id;
  log.ChangeType = "admin_adjust";
  log.Delta = delta;
  log.BalanceAfter = delta;
  db::Insert(s.db, log);
}

class StubExecutor : public TaskExecutor {
 public:
  std::vector<TaskDefinition> Definitions() const override { return {{"provision", "Provision", "", "", true, ""}}; }
  Json Execute(std::string_view) override { return Json::object(); }
};

TEST(ServiceTest, WithCopiesLeaveTheReceiverUnchanged) {
  auto logger = std::make_shared<log::Logger>();
  Service base = NewService(db::Handle(), redis::Client(), logger);
  EXPECT_FALSE(base.db);
  EXPECT_FALSE(base.redis);
  EXPECT_EQ(base.logger, logger);
  EXPECT_EQ(base.plugins, nullptr);

  auto executor = std::make_shared<StubExecutor>();
  Service with = base.WithTaskExecutor(executor);
  EXPECT_EQ(with.taskExecutor, executor);
  EXPECT_EQ(base.taskExecutor, nullptr);
  Service without_identity = with.WithIdentity(nullptr);
  EXPECT_EQ(without_identity.taskExecutor, executor);
  EXPECT_EQ(without_identity.logger, logger);
}

TEST(ServiceTest, WithoutADatabaseEveryOperationAnswers503) {
  std::ostringstream out;
  auto logger = std::make_shared<log::Logger>(out, log::Level::Debug);
  auto svc = std::make_shared<const Service>(NewService(db::Handle(), redis::Client(), logger));
  auto h = NewHandler(svc, logger);
  http::Response res;
  try {
    creditBalance(*svc, 1, 100);
    ADD_FAILURE() << "no error";
  } catch (...) {
    h->writeError(res, std::current_exception());
  }
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(Body(res), Json::parse(R"({"detail":"数据库未启用"})"));
  EXPECT_EQ(out.str(), "");  // a refusal, not a failure: nothing logged
}

TEST(ServiceTest, HTTPErrorsAnswerTheirStatusAndDetailEvenWhenWrapped) {
  std::ostringstream out;
  auto logger = std::make_shared<log::Logger>(out, log::Level::Debug);
  auto h = NewOrderHandler(nullptr, nullptr, logger);
  struct Case {
    const char* name;
    std::function<void()> fail;
    int status;
    Json detail;
  };
  const Json object = Json::parse(R"({"code":"REAL_NAME_REQUIRED","message":"请先实名","link":"/verify"})");
  const std::vector<Case> cases = {
      {"plain", [] { throw HTTPError(409, "库存不足"); }, 409, "库存不足"},
      {"object detail", [&] { throw HTTPError(403, object); }, 403, object},
      {"wrapped twice",
       [] {
         try {
           try {
             throw HTTPError(400, "优惠码无效");
           } catch (...) {
             WrapCurrent("apply promo");
           }
         } catch (...) {
           WrapCurrent("checkout");
         }
       },
       400, "优惠码无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response res;
    try {
      c.fail();
    } catch (...) {
      h->writeError(res, std::current_exception());
    }
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(Body(res), Json({{"detail", c.detail}}));
  }
  EXPECT_EQ(out.str(), "");

  try {
    try {
      throw HTTPError(400, "优惠码无效");
    } catch (...) {
      WrapCurrent("checkout");
    }
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "checkout: 优惠码无效");
  }
  EXPECT_EQ(HTTPError(403, object).Error(), object.dump());
}

TEST(ServiceTest, OtherErrorsAre500AndLoggedWithTheHandlersMessage) {
  std::ostringstream out;
  auto logger = std::make_shared<log::Logger>(out, log::Level::Debug);
  auto svc = std::make_shared<const Service>();
  std::vector<std::pair<std::string, std::function<void(http::Response&, std::exception_ptr)>>> writers = {
      {"commerce handler error", [h = NewHandler(svc, logger)](auto& r, auto e) { h->writeError(r, e); }},
      {"cart handler error", [h = NewCartHandler(svc, nullptr, logger)](auto& r, auto e) { h->writeError(r, e); }},
      {"order handler error", [h = NewOrderHandler(svc, nullptr, logger)](auto& r, auto e) { h->writeError(r, e); }},
      {"instance handler error",
       [h = NewInstanceHandler(svc, nullptr, logger)](auto& r, auto e) { h->writeError(r, e); }},
      {"security group handler error",
       [h = NewSecurityGroupHandler(svc, nullptr, logger)](auto& r, auto e) { h->writeError(r, e); }},
      {"user ops handler error",
       [h = NewUserOpsHandler(svc, nullptr, logger)](auto& r, auto e) { h->writeError(r, e); }},
      {"notification handler error",
       [h = NewNotificationHandler(svc, nullptr, logger)](auto& r, auto e) { h->writeError(r, e); }},
      {"recharge handler error",
       [h = NewRechargeHandler(svc, nullptr, logger)](auto& r, auto e) { h->writeError(r, e); }},
      {"ticket handler error", [h = NewTicketHandler(svc, nullptr, logger)](auto& r, auto e) { h->writeError(r, e); }},
      {"admin commerce handler error",
       [h = NewAdminHandler(svc, nullptr, logger)](auto& r, auto e) { h->writeError(r, e); }},
  };
  for (const auto& [message, write] : writers) {
    SCOPED_TRACE(message);
    out.str("");
    http::Response res;
    write(res, std::make_exception_ptr(std::runtime_error("upstream said no")));
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(Body(res), Json::parse(R"({"detail":"服务异常，请稍后重试"})"));
    EXPECT_NE(out.str().find("level=ERROR msg=\"" + message + "\" error=\"upstream said no\""), std::string::npos)
        << out.str();
  }
}

TEST(ServiceTest, WriteResultAnswersTheEnvelopeOrTheError) {
  std::ostringstream out;
  auto logger = std::make_shared<log::Logger>(out, log::Level::Debug);
  auto h = NewCartHandler(nullptr, nullptr, logger);
  http::Response ok;
  h->writeResult(ok, Json{{"items", Json::array()}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Body(ok), Json::parse(R"({"code":200,"message":"success","data":{"items":[]}})"));

  http::Response failed;
  h->writeResult(failed, Json{{"ignored", true}}, std::make_exception_ptr(HTTPError(404, "购物车项不存在")));
  EXPECT_EQ(failed.status, 404);
  EXPECT_EQ(Body(failed), Json::parse(R"({"detail":"购物车项不存在"})"));
}

TEST(ServiceTest, HandlerRecordsShareTheOneService) {
  auto svc = std::make_shared<const Service>();
  auto logger = std::make_shared<log::Logger>();
  auto admin = NewAdminHandler(svc, nullptr, logger);
  EXPECT_EQ(admin->service.get(), svc.get());
  EXPECT_EQ(admin->impersonator, nullptr);
  EXPECT_EQ(NewVNCBridgeHandler(svc, logger)->service.get(), svc.get());
  EXPECT_EQ(NewDownstreamHandler(svc, logger)->logger, logger);
}

class ServiceDBTest : public testsupport::DatabaseTest {
 protected:
  static std::int64_t Logs() { return pool().QueryRow("SELECT COUNT(*) FROM balance_logs")->Get<std::int64_t>(0); }
};

TEST_F(ServiceDBTest, WithDBJoinsTheCallersTransaction) {
  Service s = NewService(pool(), redis::Client(), nullptr);
  {
    db::Tx tx = pool().Begin();
    Service txs = s.withDB(tx);
    EXPECT_TRUE(txs.db.bound());
    EXPECT_FALSE(s.db.bound());  // the shared record is untouched
    creditBalance(txs, 1, 100);
    creditBalance(txs, 1, -40);
    // Not visible outside the transaction yet.
    EXPECT_EQ(Logs(), 0);
    tx.Rollback();
  }
  EXPECT_EQ(Logs(), 0);

  s.db.Transaction([&](db::Handle tx) {
    Service txs = s.withDB(tx);
    creditBalance(txs, 1, 100);
    // A nested step that fails is undone alone; the outer transaction goes on.
    EXPECT_THROW(txs.db.Transaction([&](db::Handle inner) {
      creditBalance(s.withDB(inner), 1, 5);
      throw HTTPError(409, "conflict");
    }),
                 HTTPError);
    creditBalance(txs, 1, 7);
  });
  auto deltas = pool().Query("SELECT delta FROM balance_logs ORDER BY id");
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[0].Get<int>(0), 100);
  EXPECT_EQ(deltas[1].Get<int>(0), 7);

  // An exception in the outer function rolls everything back.
  EXPECT_THROW(s.db.Transaction([&](db::Handle tx) {
    creditBalance(s.withDB(tx), 2, 1);
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  EXPECT_EQ(Logs(), 2);
}

}  // namespace
}  // namespace orv::commerce
