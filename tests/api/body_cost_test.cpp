// What a request body costs the server: a body of many short members, within the size limit, costs
// in proportion to its size on the routes anyone may call (sign-in, payment call-backs) and on
// customer routes, while the server's other work goes on; a list of ids past its limit is refused before it
// reaches a statement; and the large limits of the upload routes are given to multipart uploads
// only. Costs are compared within one run (support/cost.h), never against the clock.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <chrono>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/token_maker.h"
#include "http/api.h"
#include "http/server.h"
#include "support/cost.h"
#include "support/db_fixture.h"
#include "support/redis_fixture.h"
#include "support/seed.h"

namespace orv::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

constexpr const char* kBodyCostSecret = "body-cost-secret";
constexpr int kMembers = 100000;
// A body of kMembers members against one of kMembers / kGrowth: a cost that follows the size grows
// about kGrowth times, one lookup per member among those before it kGrowth² times.
constexpr int kGrowth = 8;
constexpr double kAllowedRatio = 3.0 * kGrowth;

struct Call {
  std::string method, target, body, contentType, token;
};

struct Answer {
  unsigned status = 0;
  std::string body;
  std::string error;
};

Answer Send(std::uint16_t port, const Call& c) {
  Answer a;
  try {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.expires_after(std::chrono::seconds(60));
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    bhttp::request<bhttp::string_body> req(bhttp::string_to_verb(c.method), c.target, 11);
    req.set(bhttp::field::host, "127.0.0.1");
    if (!c.contentType.empty()) req.set(bhttp::field::content_type, c.contentType);
    if (!c.token.empty()) req.set(bhttp::field::authorization, "Bearer " + c.token);
    req.body() = c.body;
    req.prepare_payload();
    bhttp::write(stream, req);
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    bhttp::read(stream, buf, parser);
    a.status = parser.get().result_int();
    a.body = parser.get().body();
  } catch (const std::exception& e) {
    a.error = e.what();
  }
  return a;
}

std::string ManyMembersJSON(int members = kMembers) {
  std::string text = "{";
  for (int i = 0; i < members; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  return text + "}";
}

std::string ManyPairsForm(int members = kMembers) {
  std::string text;
  for (int i = 0; i < members; ++i) text += (i ? "&" : "") + std::to_string(i) + "=0";
  return text;
}

// The call with a body of the same kind holding kGrowth times fewer members.
Call Fewer(Call c) {
  const bool form = c.contentType == "application/x-www-form-urlencoded";
  c.body = form ? ManyPairsForm(kMembers / kGrowth) : ManyMembersJSON(kMembers / kGrowth);
  return c;
}

// The application's own server (its routes, body limits and inline health answer) with two
// handler threads, on the test database and Redis.
class BodyCostTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    testsupport::TestRedis::Get().Flush();
    auto app = std::make_shared<bootstrap::App>();
    app->Config = config::DefaultBootstrap();
    app->Config.JWTSecretKey = kBodyCostSecret;
    app->DB = pool();
    app->Redis = testsupport::TestRedis::Get().client();
    app->Settings = std::make_shared<settings::MemoryStore>();
    app->Plugins = plugins::NewService({}, std::chrono::seconds(2), logger_);
    ServerOptions opts;
    opts.addr = "127.0.0.1:0";
    opts.workers = 2;
    auto router = NewRouter(app, logger_, &opts);
    server_ = std::make_unique<Server>(opts, router->AsHandler(), logger_);
    server_->Listen();
    serving_ = std::thread([this] { server_->Serve(); });
    customer_ = testsupport::SeedUser(pool(), {{"balance", 100000}});
  }
  void TearDown() override {
    server_->Shutdown(std::chrono::seconds(60));
    serving_.join();
  }

  std::string CustomerToken() const {
    return auth::NewTokenMaker(kBodyCostSecret, 30, 7).Create(std::to_string(customer_), "user", "access").Token;
  }

  std::stringstream logs_;
  log::LoggerPtr logger_ = std::make_shared<log::Logger>(logs_, log::Level::Error);
  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::int64_t customer_ = 0;
};

// Many-member bodies on two handler threads at once, while the health route (answered on the I/O
// thread) and a route of the handler threads are asked: each call is refused (4xx, never 5xx),
// every ping answered, and the whole burst, pings included, grows with the members as their size
// does. Reading every member among those before it made the handler threads hold the pings up for
// tens of seconds.
TEST_F(BodyCostTest, ManyMemberBodiesCostWhatTheirSizeDoesAndHoldNothingElseUp) {
  const std::string json = ManyMembersJSON();
  const std::string form = ManyPairsForm();
  ASSERT_LT(json.size(), 1u << 20);  // within the ordinary body limit
  ASSERT_LT(form.size(), 1u << 20);
  const std::string token = CustomerToken();
  const std::vector<Call> calls = {
      {"POST", "/api/v1/auth/login", json, "application/json", ""},
      {"POST", "/api/v1/recharge/notify", json, "application/json", ""},
      {"POST", "/api/v1/recharge/notify", form, "application/x-www-form-urlencoded", ""},
      {"POST", "/api/v1/recharge", json, "application/json", token},
      {"POST", "/api/v1/me/verification/face-api", json, "application/json", token},
  };
  std::vector<Call> fewer;
  for (const Call& c : calls) fewer.push_back(Fewer(c));
  const std::uint16_t port = server_->Port();

  auto burst = [&](const std::vector<Call>& sent) {
    std::vector<Answer> answers(sent.size());
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      callers.emplace_back([&, i] { answers[i] = Send(port, sent[i]); });
    }
    std::vector<std::pair<std::string, Answer>> pings;
    for (int round = 0; round < 4; ++round) {
      for (const char* target : {"/health", "/api/v1/system/bootstrap"}) {
        pings.emplace_back(target, Send(port, {"GET", target, "", "", ""}));
      }
    }
    for (auto& t : callers) t.join();
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const std::string what = sent[i].method + " " + sent[i].target + " (" + sent[i].contentType + ")";
      EXPECT_EQ(answers[i].error, "") << what;
      EXPECT_GE(answers[i].status, 400u) << what << " " << answers[i].body;
      EXPECT_LT(answers[i].status, 500u) << what << " " << answers[i].body;
    }
    for (const auto& [target, a] : pings) EXPECT_EQ(a.status, 200u) << target << " " << a.error;
  };
  const double ratio = testsupport::CostRatio([&] { burst(fewer); }, [&] { burst(calls); }, 2);
  EXPECT_LT(ratio, kAllowedRatio) << kGrowth << " times the members cost the burst " << ratio << " times as much";
}

// One such body alone, on each kind of route: refused, at a cost that grows with its members as
// their size does.
TEST_F(BodyCostTest, EachRouteReadsAManyMemberBodyAtTheCostOfItsSize) {
  const std::string json = ManyMembersJSON();
  const std::string token = CustomerToken();
  for (const Call& c : std::vector<Call>{
           {"POST", "/api/v1/auth/login", json, "application/json", ""},
           {"POST", "/api/v1/recharge/notify", json, "application/json", ""},
           {"POST", "/api/v1/recharge/notify", ManyPairsForm(), "application/x-www-form-urlencoded", ""},
           {"POST", "/api/v1/recharge", json, "application/json", token},
       }) {
    const std::string what = c.target + " (" + c.contentType + ")";
    auto send = [&](const Call& call) {
      const Answer a = Send(server_->Port(), call);
      EXPECT_EQ(a.error, "") << what;
      EXPECT_GE(a.status, 400u) << what << " " << a.body;
      EXPECT_LT(a.status, 500u) << what << " " << a.body;
    };
    const Call fewer = Fewer(c);
    const double ratio = testsupport::CostRatio([&] { send(fewer); }, [&] { send(c); });
    EXPECT_LT(ratio, kAllowedRatio) << what << ": " << kGrowth << " times the members cost " << ratio
                                    << " times as much";
  }
}

// Each id of a request's list becomes a statement placeholder (the database takes 65,535): a list
// past the limit is refused with 400 on every route that takes one, and a list at the limit is
// read as before.
TEST_F(BodyCostTest, IDListsPastTheLimitAreRefusedWith400) {
  constexpr int kPastLimit = 70000;
  auto ids = [](int n) {
    std::string text = "[";
    for (int i = 1; i <= n; ++i) text += (i > 1 ? "," : "") + std::to_string(i);
    return text + "]";
  };
  const std::string past = ids(kPastLimit), atLimit = ids(1000);
  struct Route {
    std::string path, key, extra;  // `extra`: more members of the body
    unsigned atLimitStatus;
  } routes[] = {
      {"/api/v1/notifications/batch/read", "ids", "", 200},
      {"/api/v1/notifications/batch/delete", "ids", "", 200},
      {"/api/v1/notifications/batch/archive", "ids", ",\"archived\":true", 200},
      {"/api/v1/notifications/batch/handled", "ids", ",\"handled\":true", 200},
      {"/api/v1/orders/preview", "cart_item_ids", "", 400},
      {"/api/v1/orders/coupons/preview", "cart_item_ids", "", 400},
      {"/api/v1/orders/checkout", "cart_item_ids", "", 400},
  };
  const std::string token = CustomerToken();
  for (const Route& r : routes) {
    auto body = [&](const std::string& list) { return "{\"" + r.key + "\":" + list + r.extra + "}"; };
    const Answer refused = Send(server_->Port(), {"POST", r.path, body(past), "application/json", token});
    EXPECT_EQ(refused.status, 400u) << r.path << " " << refused.error << refused.body.substr(0, 200);
    EXPECT_EQ(nlohmann::json::parse(refused.body, nullptr, false).value("detail", ""), "一次最多提交 1000 个 ID")
        << r.path;
    const Answer read = Send(server_->Port(), {"POST", r.path, body(atLimit), "application/json", token});
    EXPECT_EQ(read.status, r.atLimitStatus) << r.path << " " << read.body.substr(0, 200);
  }
}

// The face check's JSON form is read under the ordinary limit; its large limit is for the image
// upload only.
TEST_F(BodyCostTest, FaceCheckJSONFormHasTheOrdinaryLimit) {
  const std::string big(1536u << 10, ' ');
  const Answer json = Send(server_->Port(), {"POST", "/api/v1/me/verification/face-api", "{}" + big,
                                             "application/json", CustomerToken()});
  EXPECT_EQ(json.status, 413u) << json.error;
}

std::shared_ptr<bootstrap::App> OfflineUploadApp() {
  auto app = std::make_shared<bootstrap::App>();
  app->Config = config::DefaultBootstrap();
  app->Config.JWTSecretKey = kBodyCostSecret;
  app->Settings = std::make_shared<settings::MemoryStore>();
  app->Plugins = plugins::NewService({}, std::chrono::seconds(1), std::make_shared<log::Logger>());
  return app;
}

// Upload routes raise the limit (and may read into a file) for a multipart form only; any other
// body of theirs keeps the server's ordinary limit, in memory.
TEST(UploadBodyPolicyTest, LargeLimitsAreForMultipartFormsOnly) {
  ServerOptions opts;
  NewRouter(OfflineUploadApp(), std::make_shared<log::Logger>(), &opts);
  ASSERT_TRUE(opts.body_limit_for);
  const char* uploads[] = {
      "/api/v1/me/verification/face-api",
      "/api/v1/tickets/attachments/images",
      "/api/v1/admin/plugins/upload",
      "/api/v1/admin/settings/branding/logo",
  };
  struct Case {
    std::string contentType;
    bool large;
  } cases[] = {
      {"multipart/form-data; boundary=x", true},
      {"Multipart/Form-Data;boundary=\"x\"", true},
      {"application/json", false},
      {"", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/mixed; boundary=x", false},
  };
  for (const char* path : uploads) {
    for (const auto& c : cases) {
      Request req = NewRequest("POST", path);
      if (!c.contentType.empty()) req.headers.Set("Content-Type", c.contentType);
      const BodyPolicy p = opts.body_limit_for(req);
      EXPECT_EQ(p.limit > opts.body_limit, c.large) << path << " " << c.contentType;
      if (!c.large) {
        EXPECT_EQ(p.limit, 0u) << path << " " << c.contentType;
        EXPECT_FALSE(p.to_file) << path << " " << c.contentType;
      }
    }
  }
}

}  // namespace
}  // namespace orv::http
