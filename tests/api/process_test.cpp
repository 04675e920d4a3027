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
      {{"JWT_SECRET_KEY=process-test-secret-of-32-bytes!"}, {"-h"}, "-upstream-actions.batch-size"},
      {{"JWT_SECRET_KEY=0123456789"}, {}, "JWT_SECRET_KEY (jwt.secret) must be at least 32 bytes long"},
  };
  for (auto& c : cases) {
    auto env = BaseEnv();
    env.insert(env.end(), c.env.begin(), c.env.end());
    ServerProcess p(env, c.args);
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_NE(p.Output().find(c.expect), std::string::npos) << p.Output();
  }
}

TEST(ProcessTest, UnreachableDatabaseOrRedisFailsStartupWithCode1) {
  int dead = orv::testsupport::FreeLocalPort();
  struct Case { std::vector<std::string> args; } cases[] = {
      {{"-redis.enabled=false", "-db.dsn=root:@tcp(127.0.0.1:" + std::to_string(dead) + ")/vexa"}},
      {{"-db.enabled=false", "-redis.addr=127.0.0.1:" + std::to_string(dead)}},
  };
  for (auto& c : cases) {
    auto env = BaseEnv();
    env.push_back("JWT_SECRET_KEY=process-test-secret-of-32-bytes!");
    int port = orv::testsupport::FreeLocalPort();
    c.args.push_back("-http.addr=127.0.0.1:" + std::to_string(port));
    ServerProcess p(env, c.args);
    EXPECT_EQ(p.Wait(), 1);
    auto msgs = Messages(p.Output());
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), "bootstrap failed");
    EXPECT_EQ(p.Output().find("listening"), std::string::npos);
  }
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

TEST(ProcessTest, PortInUseStopsNormallyWithCode0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto env = BaseEnv();
  env.push_back("JWT_SECRET_KEY=process-test-secret-of-32-bytes!");
  ServerProcess p(env, {"-db.enabled=false", "-redis.enabled=false",
                        "-http.addr=127.0.0.1:" + std::to_string(ntohs(addr.sin_port))});
  EXPECT_EQ(p.Wait(), 0);
  close(fd);
  EXPECT_EQ(Messages(p.Output()), (std::vector<std::string>{"orv api server listening", "api server failed",
                                                             "shutdown requested", "api server stopped"}));
  EXPECT_NE(p.Output().find("address already in use"), std::string::npos);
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
