// What a request body costs the server: a body of many short members, within the size limit, is
// answered at once on the routes anyone may call (sign-in, payment call-backs) and on a customer
// route, while the server's other work goes on; and the large limits of the upload routes are
// given to multipart uploads only.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <chrono>
#include <sstream>
#include <thread>

#include "auth/token_maker.h"
#include "http/api.h"
#include "http/server.h"
#include "support/db_fixture.h"
#include "support/redis_fixture.h"
#include "support/seed.h"

namespace orv::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kBodyCostSecret = "body-cost-secret";
constexpr int kMembers = 100000;
// Sanitizer builds run this code several times slower, beside the other tests of the stage.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 3;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kSlowdown = 3;
#else
constexpr int kSlowdown = 1;
#endif
#else
constexpr int kSlowdown = 1;
#endif
// Generous beside the tens of milliseconds such a body takes to read (on a shared, loaded machine
// a few hundred, queued behind four others on two threads), and well below the ten seconds one
// took (unsanitized, tens under a sanitizer) when every member was looked up among those before it.
constexpr milliseconds kPromptly{5000 * kSlowdown};
// The health route is answered on the I/O thread, whatever the handler threads are doing.
constexpr milliseconds kHealthPromptly{1000};

struct Call {
  std::string method, target, body, contentType, token;
};

struct Answer {
  unsigned status = 0;
  milliseconds took{0};
  std::string error;
};

Answer Send(std::uint16_t port, const Call& c) {
  Answer a;
  const auto start = steady_clock::now();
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
  } catch (const std::exception& e) {
    a.error = e.what();
  }
  a.took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  return a;
}

std::string ManyMembersJSON() {
  std::string text = "{";
  for (int i = 0; i < kMembers; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  return text + "}";
}

std::string ManyPairsForm() {
  std::string text;
  for (int i = 0; i < kMembers; ++i) text += (i ? "&" : "") + std::to_string(i) + "=0";
  return text;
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

TEST_F(BodyCostTest, ManyMemberBodiesAreAnsweredPromptlyAndHoldNothingElseUp) {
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
  const std::uint16_t port = server_->Port();

  // All at once on two handler threads, while the health route and a route served by the
  // handler threads are asked.
  std::vector<Answer> answers(calls.size());
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    callers.emplace_back([&, i] { answers[i] = Send(port, calls[i]); });
  }
  std::vector<std::pair<std::string, Answer>> pings;
  for (int round = 0; round < 4; ++round) {
    for (const char* target : {"/health", "/api/v1/system/bootstrap"}) {
      pings.emplace_back(target, Send(port, {"GET", target, "", "", ""}));
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  for (auto& t : callers) t.join();

  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    const Answer& a = answers[i];
    const std::string what = c.method + " " + c.target + " (" + c.contentType + ")";
    EXPECT_EQ(a.error, "") << what;
    EXPECT_GE(a.status, 400u) << what;
    EXPECT_LT(a.status, 500u) << what;
    // Within the limit even behind the others in the two threads' queue.
    EXPECT_LT(a.took, kPromptly) << what << " took " << a.took.count() << " ms";
  }
  for (const auto& [target, a] : pings) {
    EXPECT_EQ(a.status, 200u) << target << " " << a.error;
    EXPECT_LT(a.took, target == "/health" ? kHealthPromptly : kPromptly) << target << " took " << a.took.count() << " ms";
  }
}

// One such body alone, on each kind of route: answered within the limit.
TEST_F(BodyCostTest, EachRouteAnswersAManyMemberBodyPromptly) {
  const std::string json = ManyMembersJSON();
  const std::string token = CustomerToken();
  for (const Call& c : std::vector<Call>{
           {"POST", "/api/v1/auth/login", json, "application/json", ""},
           {"POST", "/api/v1/recharge/notify", json, "application/json", ""},
           {"POST", "/api/v1/recharge/notify", ManyPairsForm(), "application/x-www-form-urlencoded", ""},
           {"POST", "/api/v1/recharge", json, "application/json", token},
       }) {
    const Answer a = Send(server_->Port(), c);
    EXPECT_EQ(a.error, "") << c.target;
    EXPECT_GE(a.status, 400u) << c.target;
    EXPECT_LT(a.status, 500u) << c.target;
    EXPECT_LT(a.took, kPromptly) << c.target << " (" << c.contentType << ") took " << a.took.count() << " ms";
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
