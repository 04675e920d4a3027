// Runs the server binary as a process: exit codes, log lines and the stop sequence.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/db_fixture.h"
#include "support/readiness.h"
#include "support/seed.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ServerProcess {
 public:
  // Starts the binary in an empty working directory with exactly `env` and `args`.
  ServerProcess(std::vector<std::string> env, std::vector<std::string> args, const std::string& dotenv = "") {
    dir_ = fs::temp_directory_path() / ("orv-process-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_);
    if (!dotenv.empty()) std::ofstream(dir_ / ".env") << dotenv;
    child_.emplace(orv::testsupport::ServerBinary(), args, env, dir_, dir_ / "out.log");
  }
  ~ServerProcess() {
    child_.reset();
    fs::remove_all(dir_);
  }

  // Exit code, or -1 when it did not end in time. The limit is generous: a sanitised start or
  // stop on a loaded machine is slow, and a process that ends early returns at once.
  int Wait(std::chrono::milliseconds limit = orv::testsupport::kReadyDeadline) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!Alive()) return child_->ExitCode();
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  // False once the process has ended (its exit code is then kept for Wait).
  bool Alive() { return child_->Alive(); }
  // True once the server answers GET /health with 200 on 127.0.0.1:port.
  bool WaitReady(int port) {
    return orv::testsupport::WaitForHttpStatus(port, "/health", 200, [this] { return Alive(); });
  }
  void Signal(int sig) { child_->Signal(sig); }
  std::string Output() const { return child_->Output(); }
  const fs::path& dir() const { return dir_; }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
  std::optional<orv::testsupport::ChildProcess> child_;
};

std::vector<std::string> BaseEnv() { return {"PATH=/usr/bin:/bin", "TZ=UTC"}; }

// Lines in the order they were logged, as "msg" values, without the access log of the readiness
// probes.
std::vector<std::string> Messages(const std::string& out) {
  std::vector<std::string> msgs;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto p = line.find("msg=");
    if (p == std::string::npos) continue;
    p += 4;
    std::string msg = line[p] == '"' ? line.substr(p + 1, line.find('"', p + 1) - p - 1)
                                     : line.substr(p, line.find(' ', p) - p);
    if (msg != "http request") msgs.push_back(std::move(msg));
  }
  return msgs;
}

TEST(ProcessTest, ConfigurationFailuresExitWithCode2) {
  struct Case {
    std::vector<std::string> env, args;
    std::string expect;
  } cases[] = {
      {{}, {}, "load bootstrap config failed"},
      {{"JWT_SECRET_KEY=process-test-secret-of-32-bytes!", "JWT_ALGORITHM=hs256"}, {}, "only JWT_ALGORITHM=HS256 is currently supported"},
      {{"JWT_SECRET_KEY=process-test-secret-of-32-bytes!"}, {"-http.addr="}, "http.addr cannot be empty"},
      {{"JWT_SECRET_KEY=0123456789"}, {}, "JWT_SECRET_KEY (jwt.secret) must be at least 32 bytes long"},
      // An address that is not host:port is refused before anything is opened.
      {{"JWT_SECRET_KEY=process-test-secret-of-32-bytes!"}, {"-http.addr=8091"}, "http.addr \\\"8091\\\" is not host:port"},
      {{"JWT_SECRET_KEY=process-test-secret-of-32-bytes!", "ORV_HTTP_ADDR=localhost"}, {}, "is not host:port"},
      // A duration is read (whole seconds without a unit) or refused naming its key, never defaulted.
      {{"JWT_SECRET_KEY=process-test-secret-of-32-bytes!", "ORV_DB_READ_TIMEOUT=20x"}, {},
       "ORV_DB_READ_TIMEOUT=20x is not a duration"},
      {{"JWT_SECRET_KEY=process-test-secret-of-32-bytes!", "ORV_DB_POOL_WAIT=0"}, {}, "ORV_DB_POOL_WAIT must be positive"},
      {{"JWT_SECRET_KEY=process-test-secret-of-32-bytes!", "ORV_CONSOLE_IDLE_TIMEOUT=10 minutes"}, {},
       "ORV_CONSOLE_IDLE_TIMEOUT=10 minutes is not a duration"},
      {{"JWT_SECRET_KEY=process-test-secret-of-32-bytes!"}, {"-shutdown.timeout=5x"}, "for flag -shutdown.timeout"},
      {{"JWT_SECRET_KEY=process-test-secret-of-32-bytes!", "ORV_HTTP_WORKERS=many"}, {},
       "ORV_HTTP_WORKERS=many is not a whole number"},
      {{"JWT_SECRET_KEY=process-test-secret-of-32-bytes!", "ORV_PLUGIN_PROCESSES=lots"}, {},
       "ORV_PLUGIN_PROCESSES=lots cannot be read"},
      // The DSN's timeouts are read the same way; the DSN itself (with its password) is never printed.
      {{"JWT_SECRET_KEY=process-test-secret-of-32-bytes!"}, {"-db.dsn=u:hidden-pass@tcp(127.0.0.1:1)/d?readTimeout=20x"},
       "readTimeout=20x is not a duration"},
  };
  for (auto& c : cases) {
    auto env = BaseEnv();
    env.insert(env.end(), c.env.begin(), c.env.end());
    ServerProcess p(env, c.args);
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_NE(p.Output().find(c.expect), std::string::npos) << p.Output();
    EXPECT_EQ(p.Output().find("hidden-pass"), std::string::npos) << p.Output();
  }
}

// A .env that does not parse stops the start naming its line, never its text (it may hold a
// password), also when the secret comes from the environment and the rest would start on defaults.
TEST(ProcessTest, ABrokenDotEnvOrTokenLifetimeStopsTheStart) {
  const std::string secret = "JWT_SECRET_KEY=process-test-secret-of-32-bytes!";
  struct Case {
    std::vector<std::string> env;
    std::string dotenv, expect;
  } cases[] = {
      {{}, secret + "\nBROKEN LINE hidden-pass\n", ".env line 2 is not KEY=VALUE"},
      {{secret}, "DB_PASSWORD=hidden-pass\nBROKEN LINE\n", ".env line 2 is not KEY=VALUE"},
      {{secret}, "ACCESS_TOKEN_EXPIRE_MINUTES=-5\n", "jwt.access-minutes (ACCESS_TOKEN_EXPIRE_MINUTES) must be positive"},
      {{secret, "REFRESH_TOKEN_EXPIRE_DAYS=0"}, "", "jwt.refresh-days (REFRESH_TOKEN_EXPIRE_DAYS) must be positive"},
      // A lone CR ends a line: the first value does not run on into the password below it.
      {{secret}, "ORV_DB_READ_TIMEOUT=20s\rDB_PASSWORD=hidden-pass\rORV_HTTP_WORKERS=many\r",
       "ORV_HTTP_WORKERS=many is not a whole number"},
      // A value holding a line break is named, never shown.
      {{secret, "ORV_HTTP_WORKERS=many\nDB_PASSWORD=hidden-pass"}, "",
       "ORV_HTTP_WORKERS (its value holds a line break or control character, not shown) is not a whole number"},
  };
  for (auto& c : cases) {
    auto env = BaseEnv();
    env.insert(env.end(), c.env.begin(), c.env.end());
    ServerProcess p(env, {"-http.addr=127.0.0.1:0"}, c.dotenv);
    EXPECT_EQ(p.Wait(), 2) << c.dotenv;
    EXPECT_NE(p.Output().find(c.expect), std::string::npos) << p.Output();
    EXPECT_EQ(p.Output().find("hidden-pass"), std::string::npos) << p.Output();
  }
}

// --help prints the usage and ends with success; nothing is opened.
TEST(ProcessTest, HelpPrintsUsageAndExits0) {
  for (const char* flag : {"--help", "-h", "-help"}) {
    ServerProcess p(BaseEnv(), {flag});
    EXPECT_EQ(p.Wait(), 0) << flag << p.Output();
    EXPECT_NE(p.Output().find("Usage of orvane:"), std::string::npos) << p.Output();
    EXPECT_NE(p.Output().find("-upstream-actions.batch-size"), std::string::npos) << p.Output();
    EXPECT_EQ(p.Output().find("ERROR"), std::string::npos) << p.Output();
    EXPECT_EQ(p.Output().find("level="), std::string::npos) << p.Output();
  }
}

// An unreachable database or Redis names the address tried and the settings that choose it.
TEST(ProcessTest, UnreachableDatabaseOrRedisFailsStartupWithCode1) {
  int dead = orv::testsupport::FreeLocalPort();
  const std::string addr = "127.0.0.1:" + std::to_string(dead);
  struct Case {
    std::vector<std::string> env, args;
    std::vector<std::string> expect;
  } cases[] = {
      {{}, {"-redis.enabled=false", "-db.dsn=root:@tcp(" + addr + ")/vexa"},
       {"MySQL at " + addr, "ORV_DB_DSN", "DB_HOST", "DB_PORT"}},
      {{"DB_HOST=127.0.0.1", "DB_PORT=" + std::to_string(dead), "DB_PASSWORD=hidden-password"}, {"-redis.enabled=false"},
       {"MySQL at " + addr, "DB_HOST"}},
      {{}, {"-db.enabled=false", "-redis.addr=" + addr}, {"Redis at " + addr, "ORV_REDIS_ADDR", "REDIS_HOST", "REDIS_PORT"}},
  };
  for (auto& c : cases) {
    auto env = BaseEnv();
    env.push_back("JWT_SECRET_KEY=process-test-secret-of-32-bytes!");
    env.insert(env.end(), c.env.begin(), c.env.end());
    int port = orv::testsupport::FreeLocalPort();
    c.args.push_back("-http.addr=127.0.0.1:" + std::to_string(port));
    ServerProcess p(env, c.args);
    EXPECT_EQ(p.Wait(), 1);
    auto msgs = Messages(p.Output());
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), "bootstrap failed");
    EXPECT_EQ(p.Output().find("listening"), std::string::npos);
    for (const auto& want : c.expect) EXPECT_NE(p.Output().find(want), std::string::npos) << want << "\n" << p.Output();
    EXPECT_EQ(p.Output().find("hidden-password"), std::string::npos) << p.Output();
  }
}

// A database without the schema is named with the tables it lacks and the way to load them, and
// start-up changes nothing in it. Restarting does not mend it: exit 2, which the README's unit does
// not restart.
TEST(ProcessTest, EmptyDatabaseNamesMissingTablesAndSchemaFolder) {
  auto& db = orv::testsupport::TestDatabase::Get();
  const std::string empty = db.name() + "_empty";
  db.pool().Exec("DROP DATABASE IF EXISTS `" + empty + "`");
  db.pool().Exec("CREATE DATABASE `" + empty + "`");
  std::string dsn = db.dsn();
  dsn.replace(dsn.find(")/" + db.name()) + 2, db.name().size(), empty);

  auto env = BaseEnv();
  env.push_back("JWT_SECRET_KEY=process-test-secret-of-32-bytes!");
  int port = orv::testsupport::FreeLocalPort();
  ServerProcess p(env, {"-redis.enabled=false", "-db.dsn=" + dsn, "-http.addr=127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(p.Wait(), 2);
  const std::string out = p.Output();
  EXPECT_NE(out.find("database " + empty + " lacks the tables users, products"), std::string::npos) << out;
  EXPECT_NE(out.find("load schema/*.sql (in name order) into it first"), std::string::npos) << out;
  EXPECT_EQ(out.find("listening"), std::string::npos) << out;
  auto tables = db.pool().QueryRow("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = ?", {empty});
  EXPECT_EQ(tables->Get<std::int64_t>(0), 0);
  db.pool().Exec("DROP DATABASE `" + empty + "`");
}

TEST(ProcessTest, SigtermStopsInOrderWithCode0) {
  auto env = BaseEnv();
  env.push_back("JWT_SECRET_KEY=process-test-secret-of-32-bytes!");
  int port = orv::testsupport::FreeLocalPort();
  ServerProcess p(env, {"-db.enabled=false", "-redis.enabled=false", "-http.addr=127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(p.WaitReady(port)) << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  auto msgs = Messages(p.Output());
  EXPECT_EQ(msgs, (std::vector<std::string>{"orv api server listening", "shutdown requested", "api server stopped"}));
}

// A second server on a port in use ends at once with code 1, naming the address and the reason,
// and never says it is listening; the first keeps serving.
TEST(ProcessTest, SecondServerOnTheSamePortExitsWithCode1) {
  auto env = BaseEnv();
  env.push_back("JWT_SECRET_KEY=process-test-secret-of-32-bytes!");
  int port = orv::testsupport::FreeLocalPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  ServerProcess first(env, {"-db.enabled=false", "-redis.enabled=false", "-http.addr=" + addr});
  ASSERT_TRUE(first.WaitReady(port)) << first.Output();

  ServerProcess second(env, {"-db.enabled=false", "-redis.enabled=false", "-http.addr=" + addr});
  EXPECT_EQ(second.Wait(), 1) << second.Output();
  const std::string out = second.Output();
  EXPECT_EQ(Messages(out), (std::vector<std::string>{"api server failed to listen"})) << out;
  EXPECT_NE(out.find(addr), std::string::npos) << out;
  EXPECT_NE(out.find("bind: Address already in use"), std::string::npos) << out;
  EXPECT_EQ(out.find("Success"), std::string::npos) << out;

  EXPECT_TRUE(first.Alive());
  EXPECT_TRUE(first.WaitReady(port));
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

// ORV_DB_READ_TIMEOUT without a unit is whole seconds: the server starts with it.
TEST(ProcessTest, DurationWithoutUnitIsAcceptedAsSeconds) {
  auto env = BaseEnv();
  env.push_back("JWT_SECRET_KEY=process-test-secret-of-32-bytes!");
  env.push_back("ORV_DB_READ_TIMEOUT=20");
  env.push_back("ORV_SHUTDOWN_TIMEOUT=5");
  int port = orv::testsupport::FreeLocalPort();
  ServerProcess p(env, {"-db.enabled=false", "-redis.enabled=false", "-http.addr=127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(p.WaitReady(port)) << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// A legacy provider setting naming a disabled plugin that only the administrator can switch on
// (placed outside the install root) is reported once and left alone; the server starts.
TEST(ProcessTest, LegacyProviderOutsideTheInstallRootDoesNotStopStartup) {
  auto& db = orv::testsupport::TestDatabase::Get();
  db.TruncateAll();
  orv::testsupport::SeedSetting(db.pool(), "notification.email.provider", "mode.email.mailer");
  fs::path plugins = fs::temp_directory_path() / ("orv-process-plugins-" + std::to_string(getpid()));
  struct RemoveAfter {
    fs::path dir;
    ~RemoveAfter() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{plugins};
  fs::create_directories(plugins / "installed");
  fs::create_directories(plugins / "by-hand" / "mailer");
  std::ofstream(plugins / "by-hand" / "mailer" / "plugin.json")
      << R"({"id": "mailer", "name": "Mailer", "version": "1.0.0", "type": "email", "endpoint": "run.sh"})";
  std::ofstream(plugins / "by-hand" / "mailer" / "plugin.state.json") << R"({"enabled": false})";

  auto env = BaseEnv();
  env.push_back("JWT_SECRET_KEY=process-test-secret-of-32-bytes!");
  int port = orv::testsupport::FreeLocalPort();
  ServerProcess p(env, {"-redis.enabled=false", "-db.dsn=" + db.dsn(), "-http.addr=127.0.0.1:" + std::to_string(port),
                        "-plugin.dirs=" + (plugins / "installed").string() + "," + (plugins / "by-hand").string()});
  ASSERT_TRUE(p.WaitReady(port)) << p.Output();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  std::string out = p.Output();
  size_t warnings = 0;
  for (size_t at = out.find("legacy provider migration skipped"); at != std::string::npos;
       at = out.find("legacy provider migration skipped", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << out;
  EXPECT_EQ(out.find("bootstrap failed"), std::string::npos) << out;
}

TEST(ProcessTest, DotEnvIsReadFromWorkingDirectoryAndEnvironmentWins) {
  int port = orv::testsupport::FreeLocalPort();
  std::vector<std::string> args = {"-db.enabled=false", "-redis.enabled=false"};
  const std::string dotenv = "# local settings\nJWT_SECRET_KEY=from-file-from-file-from-file-0123\nORV_HTTP_ADDR=127.0.0.1:" +
                             std::to_string(port) + "\nJWT_ALGORITHM=hs256\n";
  {
    // JWT_ALGORITHM from the environment beats the file's invalid value.
    auto env = BaseEnv();
    env.push_back("JWT_ALGORITHM=HS256");
    ServerProcess p(env, args, dotenv);
    ASSERT_TRUE(p.WaitReady(port)) << p.Output();  // listening on the file's address
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(), 0);
  }
  ServerProcess p(BaseEnv(), args, dotenv);
  EXPECT_EQ(p.Wait(), 2);
  EXPECT_NE(p.Output().find("only JWT_ALGORITHM=HS256"), std::string::npos);
}

}  // namespace
