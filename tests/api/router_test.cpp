// The composed router: system routes, not-found replies and access logging.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "db/record_json.h"
#include "http/api.h"
#include "http/system_routes.h"
#include "support/db_fixture.h"
#include "support/fakes/test_plugins.h"
#include "support/redis_fixture.h"

namespace orv::http {
namespace {

std::shared_ptr<bootstrap::App> OfflineApp() {
  auto app = std::make_shared<bootstrap::App>();
  app->Config = config::DefaultBootstrap();
  app->Config.JWTSecretKey = "test-secret";
  app->Settings = std::make_shared<settings::MemoryStore>();
  app->Plugins = plugins::NewService({}, std::chrono::seconds(1), std::make_shared<log::Logger>());
  return app;
}

struct Reply {
  int status;
  std::string body;
  Headers headers;
};

class ApiRouterTest : public ::testing::Test {
 protected:
  Reply Do(std::string method, std::string target) {
    Request req = NewRequest(std::move(method), std::move(target));
    Response res;
    router->Serve(req, res);
    return {res.status, res.body, res.headers};
  }
  std::stringstream logs;
  std::shared_ptr<log::Logger> logger = std::make_shared<log::Logger>(logs, log::Level::Info);
  std::shared_ptr<Router> router = NewRouter(OfflineApp(), logger);
};

TEST_F(ApiRouterTest, SystemRoutesAndNotFoundReplies) {
  const std::string health = R"({"code":200,"message":"success","data":{"status":"ok","version":"0.1.0-orv-skeleton"}})" "\n";
  struct Case { std::string method, target; int status; std::string body; } cases[] = {
      {"GET", "/health", 200, health},
      {"GET", "/api/v1/health", 200, health},
      {"POST", "/health", 405, ""},
      {"GET", "/nothing", 404, R"({"code":404,"message":"not found","data":null})" "\n"},
      {"GET", "/apix", 404, R"({"code":404,"message":"not found","data":null})" "\n"},
      {"GET", "/api/v1/nothing", 404, R"({"code":404,"message":"Orvane route not implemented","data":null})" "\n"},
      {"GET", "/api/v1/system/bootstrap", 200,
       R"({"code":200,"message":"success","data":{"app_name":"Lumora Cloud Orvane API","app_version":"0.1.0-orv-skeleton","db_enabled":false,"redis_enabled":false,"settings_mode":"memory-bootstrap"}})" "\n"},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
  EXPECT_EQ(Do("POST", "/health").headers.Get("Allow"), "GET");
}

// Only replies that cannot block may skip the worker pool: the health routes, nothing that a
// tree of handlers (account, store, guards) answers.
TEST(ServerOptionsTest, OnlyHealthIsAnsweredInline) {
  ServerOptions opts;
  NewRouter(OfflineApp(), std::make_shared<log::Logger>(), &opts);
  ASSERT_TRUE(opts.answers_inline);
  struct Case { std::string method, target; bool answers_inline; } cases[] = {
      {"GET", "/health", true},
      {"GET", "/api/v1/health", true},
      {"GET", "/health?x=1", true},
      {"POST", "/health", false},
      {"GET", "/api/v1/nothing", false},
      {"GET", "/api/v1/users/me", false},
      {"GET", "/api/v1/store/categories", false},
      {"POST", "/api/host/sync", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(opts.answers_inline(NewRequest(c.method, c.target)), c.answers_inline) << c.method << " " << c.target;
  }
}

// The server built for the application ends the plugin calls still running when it shuts down,
// instead of leaving them to their own deadline.
TEST(NewServerTest, ShutdownEndsPluginCallsStillRunning) {
  testsupport::TestPluginRoot root;
  root.Install("pay_hold", "payment");
  root.Hold("pay_hold");
  auto app = OfflineApp();
  app->Config.HTTPAddr = "127.0.0.1:0";
  app->Plugins = root.NewService({}, std::chrono::minutes(5));
  app->Plugins->Refresh();
  auto server = NewServer(app, std::make_shared<log::Logger>());
  server->Listen();
  std::thread serving([&] { server->Serve(); });

  std::string failure;
  std::thread call([&] {
    try {
      app->Plugins->Call("pay_hold", "payment", "payment.notify", plugins::Json::object(),
                         static_cast<plugins::Json*>(nullptr));
      failure = "answered";
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (root.Running("pay_hold") < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(root.Running("pay_hold"), 1);
  EXPECT_TRUE(server->Shutdown(std::chrono::seconds(5)));
  call.join();
  serving.join();
  EXPECT_EQ(failure, "plugin pay_hold call payment.notify failed: signal: killed");
}

TEST_F(ApiRouterTest, AccessLogCoversHealthAndApiPathsOnly) {
  Do("GET", "/health");
  Do("GET", "/nothing");
  Do("GET", "/apix");
  std::string out = logs.str();
  EXPECT_NE(out.find("path=/health status=200"), std::string::npos);
  EXPECT_EQ(out.find("path=/nothing"), std::string::npos);
  EXPECT_NE(out.find("path=/apix status=404"), std::string::npos);
}

TEST(SystemInfoTest, ReportsDisabledAndLiveConnections) {
  auto app = OfflineApp();
  EXPECT_EQ(databaseInfo(*app), (nlohmann::json{{"enabled", false}, {"status", "disabled"}}));
  EXPECT_EQ(redisInfo(*app), (nlohmann::json{{"enabled", false}, {"status", "disabled"}}));

  app->DB = testsupport::TestDatabase::Get().pool();
  app->Redis = testsupport::TestRedis::Get().client();
  auto db = databaseInfo(*app);
  EXPECT_EQ(db["status"], "ok");
  for (const char* key : {"latency_ms", "open_connections", "in_use", "idle", "max_open_connections", "wait_count"}) {
    EXPECT_TRUE(db.contains(key)) << key;
  }
  auto rd = redisInfo(*app);
  EXPECT_EQ(rd["status"], "ok");
  EXPECT_TRUE(rd.contains("latency_ms"));

  auto rt = runtimeInfo();
  EXPECT_EQ(rt["os"], "linux");
  EXPECT_GE(rt["orvroutines"].get<int>(), 1);
  EXPECT_TRUE(rt["memory"].contains("heap_alloc_mb"));
}

TEST(SystemInfoTest, RFC3339UsesZInUTC) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(db::FormatLocalRFC3339(std::chrono::system_clock::from_time_t(0)), "1970-01-01T00:00:00Z");
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(db::FormatLocalRFC3339(std::chrono::system_clock::from_time_t(0)), "1970-01-01T08:00:00+08:00");
  unsetenv("TZ");
  tzset();
}

// The database waits of the process: defaults, environment values (a bare number is whole
// seconds), and a zero or unreadable value that stops the start naming its key (a database that
// stops answering must never hold a request for ever, and no setting is silently defaulted).
TEST(TuningTest, DatabaseWaitsFromTheEnvironment) {
  using namespace std::chrono_literals;
  const char* keys[] = {"ORV_DB_READ_TIMEOUT", "ORV_DB_WRITE_TIMEOUT", "ORV_DB_POOL_WAIT"};
  for (const char* k : keys) ::unsetenv(k);
  bootstrap::Tuning t = bootstrap::TuningFromEnv();
  EXPECT_EQ(t.db_read_timeout, 60s);
  EXPECT_EQ(t.db_write_timeout, 30s);
  EXPECT_EQ(t.db_pool_wait, 10s);
  ::setenv("ORV_DB_READ_TIMEOUT", "20", 1);
  ::setenv("ORV_DB_WRITE_TIMEOUT", "1m", 1);
  ::setenv("ORV_DB_POOL_WAIT", "250ms", 1);
  t = bootstrap::TuningFromEnv();
  EXPECT_EQ(t.db_read_timeout, 20s);
  EXPECT_EQ(t.db_write_timeout, 60s);
  EXPECT_EQ(t.db_pool_wait, 250ms);
  for (const char* bad : {"0", "-1s", "20x"}) {
    ::setenv("ORV_DB_POOL_WAIT", bad, 1);
    try {
      bootstrap::TuningFromEnv();
      ADD_FAILURE() << bad << " was accepted";
    } catch (const config::ConfigError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("ORV_DB_POOL_WAIT", 0), 0u) << e.what();
    }
  }
  for (const char* k : keys) ::unsetenv(k);
}

}  // namespace
}  // namespace orv::http
