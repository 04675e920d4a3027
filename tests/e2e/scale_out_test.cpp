// The shop run as its scale-out section says: several server processes (the real binary), each in a
// working folder of its own as on its own host, over one MariaDB and one Redis. What one process
// stored, another serves, and so does a process started on a restore of the database's dump; a
// staff-run provision pass that a stop meets ends cleanly and leaves the server to a later pass.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/token_maker.h"
#include "domain/commerce/core/stored_secret.h"
#include "net/http_client.h"
#include "support/child_process.h"
#include "support/db_fixture.h"
#include "support/fakes/upstream_fakes.h"
#include "support/readiness.h"
#include "support/redis_fixture.h"
#include "support/seed.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using orv::testsupport::InsertRow;
using orv::testsupport::TestDatabase;
using orv::testsupport::TestRedis;

constexpr char kSecret[] = "scale-out-secret-long-enough-to-start!!";
const std::string kGIF("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;",
                       35);
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "logo-bytes\0\xff\x01" + std::string(1000, '\0');

// One server process in an empty working folder of its own.
class Process {
 public:
  Process(const std::string& name, const std::string& dsn, std::vector<std::string> args = {})
      : port_(orv::testsupport::FreeLocalPort()) {
    dir_ = fs::temp_directory_path() / ("orv-scale-out-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const orv::redis::Options& redis = TestRedis::Get().options();
    args.insert(args.end(), {"-http.addr=127.0.0.1:" + std::to_string(port_), "-db.dsn=" + dsn,
                             "-redis.addr=" + redis.Addr, "-redis.db=" + std::to_string(redis.DB),
                             "-plugin.dirs=" + (dir_ / "plugins").string()});
    child_.emplace(orv::testsupport::ServerBinary(), args,
                   std::vector<std::string>{"PATH=/usr/bin:/bin", "TZ=UTC", std::string("JWT_SECRET_KEY=") + kSecret},
                   dir_, dir_ / "server.log");
  }
  ~Process() {
    child_.reset();
    if (::testing::Test::HasFailure()) std::cerr << "---- " << dir_ << " ----\n" << Output();
    fs::remove_all(dir_);
  }
  bool Ready() {
    return orv::testsupport::WaitForHttpStatus(port_, "/health", 200, [this] { return child_->Alive(); });
  }
  // Exit code, or -1 while it still runs at the safety deadline.
  int Wait() {
    orv::testsupport::WaitUntil([this] { return !child_->Alive(); });
    return child_->Alive() ? -1 : child_->ExitCode();
  }
  void Signal(int sig) { child_->Signal(sig); }
  std::string Output() const { return child_->Output(); }
  const fs::path& dir() const { return dir_; }

  orv::net::HttpResponse Call(const std::string& method, const std::string& path, const std::string& token = "",
                              std::string body = "", const std::string& contentType = "") const {
    orv::net::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v1" + path;
    req.body = std::move(body);
    if (!contentType.empty()) req.headers.emplace_back("Content-Type", contentType);
    if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
    req.timeout = std::chrono::seconds(120);
    return orv::net::HttpClient().Do(req);
  }
  // A multipart form of one file part "file".
  orv::net::HttpResponse Upload(const std::string& path, const std::string& token, const std::string& filename,
                                const std::string& type, const std::string& bytes) const {
    const std::string body = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                             "\"\r\nContent-Type: " + type + "\r\n\r\n" + bytes + "\r\n--B--\r\n";
    return Call("POST", path, token, body, "multipart/form-data; boundary=B");
  }

 private:
  int port_;
  fs::path dir_;
  std::optional<orv::testsupport::ChildProcess> child_;
};

class ScaleOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestDatabase::Get().TruncateAll();
    TestRedis::Get().Flush();
    // The provision lock of an instance is named by its id alone, server-wide: this program's
    // instances are numbered from a range of its own.
    pool().Exec("ALTER TABLE instances AUTO_INCREMENT = " +
                std::to_string(2000000 + static_cast<std::int64_t>(::getpid() % 100000) * 1000));
    customer_ = orv::testsupport::SeedUser(pool());
    admin_ = orv::testsupport::SeedUser(pool(), {{"role", "super_admin"}});
  }
  static orv::db::Pool& pool() { return TestDatabase::Get().pool(); }
  static std::string Token(std::int64_t id, const char* role) {
    return orv::auth::NewTokenMaker(kSecret, 30, 7).Create(std::to_string(id), role, "access").Token;
  }
  std::unique_ptr<Process> Start(const std::string& name, std::vector<std::string> args = {},
                                 const std::string& dsn = TestDatabase::Get().dsn()) {
    auto p = std::make_unique<Process>(name, dsn, std::move(args));
    EXPECT_TRUE(p->Ready()) << p->Output();
    return p;
  }

  std::int64_t customer_ = 0, admin_ = 0;
};

// The mariadb client programs, with the test server's address and account.
std::string ClientArgs() {
  const auto env = [](const char* k) { return std::string(std::getenv(k) ? std::getenv(k) : ""); };
  return "--no-defaults -h'" + env("ORV_TEST_MYSQL_HOST") + "' -P'" + env("ORV_TEST_MYSQL_PORT") + "' -u'" +
         env("ORV_TEST_MYSQL_USER") + "' -p'" + env("ORV_TEST_MYSQL_PASSWORD") + "'";
}

// A ticket image and the logo uploaded on one process are served by another; a third, started on a
// database restored from a dump (the README's back-up commands), serves them too.
TEST_F(ScaleOutTest, AnUploadOnOneProcessIsServedByEveryOther) {
  auto a = Start("a");
  auto b = Start("b");
  const std::string customer = Token(customer_, "user"), admin = Token(admin_, "super_admin");

  const orv::net::HttpResponse image =
      a->Upload("/tickets/attachments/images", customer, "shot.gif", "image/gif", kGIF);
  ASSERT_EQ(image.status, 200) << image.body;
  const std::string token = Json::parse(image.body)["data"]["token"].get<std::string>();
  const orv::net::HttpResponse logo = a->Upload("/admin/settings/branding/logo", admin, "logo.png", "image/png", kPNG);
  ASSERT_EQ(logo.status, 200) << logo.body;

  const auto expectServed = [&](const Process& p) {
    for (const char* kind : {"file", "thumbnail"}) {
      const orv::net::HttpResponse got = p.Call("GET", "/tickets/attachments/images/" + std::string(kind) + "/" + token, customer);
      EXPECT_EQ(got.status, 200) << kind << " " << got.body;
      EXPECT_EQ(got.body, kGIF) << kind;
    }
    const orv::net::HttpResponse got = p.Call("GET", "/site-branding/logo");
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.body, kPNG);
  };
  expectServed(*b);
  expectServed(*a);
  // Nothing of either upload lies in the working folder of the process that took it.
  for (const auto& entry : fs::recursive_directory_iterator(a->dir())) {
    EXPECT_TRUE(entry.is_directory() || entry.path().filename() == "server.log") << entry.path();
  }

  // Back-up and restore as the README says: one dump, loaded into an empty database of its own.
  const std::string restored = TestDatabase::Get().name() + "_restored";
  const fs::path dump = fs::temp_directory_path() / ("orv-scale-out-" + std::to_string(::getpid()) + ".sql");
  pool().Exec("DROP DATABASE IF EXISTS `" + restored + "`");
  pool().Exec("CREATE DATABASE `" + restored + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  ASSERT_EQ(std::system(("mariadb-dump " + ClientArgs() + " --single-transaction --routines --triggers --hex-blob " +
                         TestDatabase::Get().name() + " > " + dump.string())
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("mariadb " + ClientArgs() + " " + restored + " < " + dump.string()).c_str()), 0);
  fs::remove(dump);
  std::string dsn = TestDatabase::Get().dsn();
  dsn.replace(dsn.find(")/" + TestDatabase::Get().name()) + 2, TestDatabase::Get().name().size(), restored);
  {
    auto c = Start("restored", {}, dsn);
    expectServed(*c);
  }
  pool().Exec("DROP DATABASE `" + restored + "`");
}

// SIGTERM while an administrator's provision run polls a DCIM task that takes long: the run ends
// at once, its request is answered, and the process exits 0 within the stop deadline (a missed
// deadline exits 1). The pass left its claim; a later pass on another process finishes the same
// server, created once.
TEST_F(ScaleOutTest, AStopDuringAStaffProvisionRunEndsItCleanly) {
  orv::testsupport::FakeDCIMNode node;
  node.SetTask(500, {Json{{"status", "running"}}});
  orv::commerce::SetStoredSecretKey(kSecret);
  const std::int64_t server = InsertRow(
      pool(), "cloud_servers",
      {{"name", "node"}, {"server_type", "dcim"}, {"account_type", ""}, {"hostname", "127.0.0.1"},
       {"port", static_cast<std::int64_t>(node.port())}, {"username", "shop"},
       {"password_encrypted", orv::commerce::EncryptStoredSecret("pw")}, {"disabled", false}});
  const std::int64_t product =
      orv::testsupport::SeedProduct(pool(), {{"api_type", "dcim_cloud_image"}, {"api_identifier", "debian-12"},
                                             {"auto_provision", true}})
          .product_id;
  const std::int64_t order =
      InsertRow(pool(), "orders",
                {{"user_id", customer_}, {"out_order_no", "ORD-SCALE-1"}, {"status", "paid"}, {"total_amount", 3000},
                 {"discount_amount", 0}, {"items_snapshot", Json::array({{{"product_id", product}}}).dump()}});
  const std::int64_t instance =
      InsertRow(pool(), "instances",
                {{"user_id", customer_}, {"order_id", order}, {"product_id", product}, {"status", "provisioning"},
                 {"cycle", "monthly"}, {"unit_price", 3000}, {"cloud_server_id", server}});
  const std::string admin = Token(admin_, "super_admin");

  auto a = Start("stopping", {"-shutdown.timeout=10s", "-provision.interval=1s"});
  std::optional<orv::net::HttpResponse> run;
  std::string cut;
  std::thread staff([&] {
    try {
      run = a->Call("POST", "/admin/tasks/provision/run", admin);
    } catch (const std::exception& e) {
      cut = e.what();  // the process ended without answering
    }
  });
  ASSERT_TRUE(orv::testsupport::WaitUntil([&] { return !node.Calls("GET", "/tasks/500").empty(); }));
  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(), 0) << a->Output();
  staff.join();
  ASSERT_TRUE(run) << cut;
  EXPECT_EQ(run->status, 200) << run->body;
  EXPECT_EQ(pool().QueryRow("SELECT status FROM instances WHERE id = ?", {instance})->Get<std::string>(0),
            "provisioning");

  node.SetTask(500, {Json{{"status", "done"}}});
  auto b = Start("later", {"-provision.interval=1s"});
  ASSERT_TRUE(orv::testsupport::WaitUntil([&] {
    EXPECT_EQ(b->Call("POST", "/admin/tasks/provision/run", admin).status, 200);
    return pool().QueryRow("SELECT status FROM instances WHERE id = ?", {instance})->Get<std::string>(0) == "active";
  }));
  EXPECT_EQ(node.Calls("POST", "/clouds").size(), 1u);
}

}  // namespace
