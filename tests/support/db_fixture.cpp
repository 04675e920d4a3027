#include "support/db_fixture.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "support/identifiers.h"
#include "support/test_database_pool.h"

namespace orv::testsupport {

namespace {

std::string Env(const char* key, bool required) {
  const char* v = std::getenv(key);
  if (!v || !*v) {
    if (required) {
      throw std::runtime_error(std::string(key) +
                               " is not set: start the services and run eval \"$(scripts/services env)\"");
    }
    return "";
  }
  return v;
}

std::string ProgramName() {
  std::string out;
  for (char c : std::string_view(program_invocation_short_name)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_');
  }
  if (out.size() > 32) out.resize(32);
  return out.empty() ? "bin" : out;
}

std::filesystem::path SchemaDir() {
  const char* src = std::getenv("ORV_SOURCE_DIR");
  std::filesystem::path root = src && *src ? std::filesystem::path(src) : std::filesystem::current_path();
  return root / "schema";
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

void TruncateOn(db::Conn& conn, const std::vector<std::string>& tables) {
  if (tables.empty()) return;
  conn.Exec("SET FOREIGN_KEY_CHECKS = 0");
  for (const auto& t : tables) conn.Exec("TRUNCATE TABLE " + QuoteIdentifier(t));
  conn.Exec("SET FOREIGN_KEY_CHECKS = 1");
}

TestDatabase* g_database = nullptr;

class DropAtEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    if (g_database) g_database->Drop();
  }
};

[[maybe_unused]] ::testing::Environment* const g_drop_env = ::testing::AddGlobalTestEnvironment(new DropAtEnd);

}  // namespace

db::DSNParts TestServerDSN() {
  db::DSNParts p;
  p.net = "tcp";
  p.host = Env("ORV_TEST_MYSQL_HOST", true);
  std::string port = Env("ORV_TEST_MYSQL_PORT", true);
  p.port = static_cast<std::uint16_t>(std::stoi(port));
  p.user = Env("ORV_TEST_MYSQL_USER", true);
  p.password = Env("ORV_TEST_MYSQL_PASSWORD", false);
  return p;
}

bool IsTestDatabasePool(const db::Pool& pool) { return g_database && &g_database->pool() == &pool; }

TestDatabase& TestDatabase::Get() {
  static TestDatabase* instance = [] {
    auto* db = new TestDatabase();  // lives until the end of the program; Drop() cleans up
    g_database = db;
    return db;
  }();
  return *instance;
}

TestDatabase::TestDatabase() {
  db::DSNParts server = TestServerDSN();
  name_ = "orv_test_" + ProgramName() + "_" + std::to_string(::getpid());
  {
    db::PoolOptions admin_opts;
    admin_opts.max_open = 1;
    db::Pool admin = db::Pool::Open(server, admin_opts);
    // A database of this exact name can only be left over from a crashed run with the same pid.
    admin.Exec("DROP DATABASE IF EXISTS " + QuoteIdentifier(name_));
    admin.Exec("CREATE DATABASE " + QuoteIdentifier(name_) + " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
    admin.Close();
  }
  db::PoolOptions opts;
  opts.max_open = 64;
  opts.max_idle = 16;
  // A test binary runs a few hundred distinct statements over the same few connections; with the
  // production cache of 32 the least recently used order evicts nearly every one before its next
  // run, so each statement costs a prepare and a close on top of its execute. 256 holds a binary's
  // working set while the server-wide total (max_prepared_stmt_count) stays far away.
  opts.statement_cache_size = 256;
  // Failed statements of the code under test show up in the output of a failing test.
  pool_ = db::Pool::Open(dsn_parts(), opts, std::make_shared<log::Logger>(std::cerr, log::Level::Warn));

  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(SchemaDir())) {
    for (const auto& e : std::filesystem::directory_iterator(SchemaDir())) {
      if (e.is_regular_file() && e.path().extension() == ".sql") files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
  db::Conn conn = pool_.Acquire();
  conn.Discard();  // session settings below stay with this connection only
  conn.Exec("SET FOREIGN_KEY_CHECKS = 0");
  for (const auto& f : files) {
    std::string text = ReadFile(f);
    if (Blank(text)) continue;
    try {
      conn.ExecScript(text);
    } catch (const db::Error& e) {
      throw std::runtime_error("loading " + f.filename().string() + ": " + e.what());
    }
  }
}

db::DSNParts TestDatabase::dsn_parts() const {
  db::DSNParts p = TestServerDSN();
  p.database = name_;
  return p;
}

std::string TestDatabase::dsn() const {
  db::DSNParts p = dsn_parts();
  std::string host = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
  return p.user + ":" + p.password + "@tcp(" + host + ":" + std::to_string(p.port) + ")/" + p.database +
         "?charset=utf8mb4&parseTime=True&loc=Local";
}

std::vector<std::string> TestDatabase::Tables() {
  std::vector<std::string> out;
  for (const auto& row : pool_.Query("SELECT TABLE_NAME FROM information_schema.TABLES "
                                     "WHERE TABLE_SCHEMA = ? AND TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME",
                                     {name_})) {
    out.push_back(row.Get<std::string>(0));
  }
  return out;
}

void TestDatabase::Truncate(std::initializer_list<std::string_view> tables) {
  Truncate(std::vector<std::string>(tables.begin(), tables.end()));
}

void TestDatabase::Truncate(const std::vector<std::string>& tables) {
  db::Conn conn = pool_.Acquire();
  TruncateOn(conn, tables);
}

void TestDatabase::TruncateAll() {
  db::Conn conn = pool_.Acquire();
  db::Rows tables = conn.Query(
      // Whether ids were handed out, not the counter itself: a row stored with the largest id
      // leaves a counter beyond the signed range.
      "SELECT TABLE_NAME, COALESCE(AUTO_INCREMENT > 1, 0) FROM information_schema.TABLES "
      "WHERE TABLE_SCHEMA = ? AND TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME",
      {name_});
  std::vector<std::string> dirty;
  std::string probe;
  for (const auto& row : tables) {
    std::string t = row.Get<std::string>(0);
    if (row.Get<std::int64_t>(1) != 0) {
      dirty.push_back(t);
      continue;
    }
    if (!probe.empty()) probe += " UNION ALL ";
    probe += "SELECT ? FROM DUAL WHERE EXISTS (SELECT 1 FROM " + QuoteIdentifier(t) + ")";
  }
  if (!probe.empty()) {
    std::vector<db::Value> params;
    for (const auto& row : tables) {
      if (row.Get<std::int64_t>(1) == 0) params.emplace_back(row.Get<std::string>(0));
    }
    for (const auto& row : conn.Query(probe, params)) dirty.push_back(row.Get<std::string>(0));
  }
  TruncateOn(conn, dirty);
}

void TestDatabase::Drop() {
  pool_.Close();
  if (name_.rfind("orv_test_", 0) != 0) return;
  db::PoolOptions opts;
  opts.max_open = 1;
  db::Pool admin = db::Pool::Open(TestServerDSN(), opts);
  admin.Exec("DROP DATABASE IF EXISTS " + QuoteIdentifier(name_));
  admin.Close();
}

}  // namespace orv::testsupport
