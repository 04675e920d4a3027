#pragma once
// Test fixture for code that reads the process environment and ./.env: clears every key the
// configuration reads (restoring them afterwards) and runs each test in a fresh temporary directory.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace orv::config::testing {

inline const char* const kConfigKeys[] = {
    "APP_NAME", "APP_VERSION", "ORV_HTTP_ADDR", "HTTP_ADDR", "ORV_SHUTDOWN_TIMEOUT", "ORV_DB_ENABLED",
    "DB_ENABLED", "ORV_DB_DSN", "DB_DSN", "DB_HOST", "DB_PORT", "DB_USER", "DB_NAME", "DB_PASSWORD",
    "ORV_REDIS_ENABLED", "REDIS_ENABLED", "ORV_REDIS_ADDR", "REDIS_HOST", "REDIS_PORT", "REDIS_PASSWORD",
    "REDIS_DB", "JWT_SECRET_KEY", "JWT_ALGORITHM", "ACCESS_TOKEN_EXPIRE_MINUTES", "REFRESH_TOKEN_EXPIRE_DAYS",
    "GEETEST_CAPTCHA_ID", "GEETEST_CAPTCHA_KEY", "GEETEST_API_SERVER", "GEETEST_FAIL_OPEN", "SMTP_HOST",
    "SMTP_PORT", "SMTP_USER", "SMTP_PASSWORD", "SMTP_FROM_EMAIL", "SMTP_FROM_NAME",
    "SMTP_INSECURE_SKIP_TLS_VERIFY", "ORV_PLUGIN_DIRS", "ORV_PLUGIN_TIMEOUT", "FRONTEND_URL",
    "ORV_PROVISION_WORKER_INTERVAL", "ORV_PROVISION_WORKER_BATCH_SIZE", "ORV_PROVISION_MAX_ATTEMPTS",
    "ORV_SETTLEMENT_WORKER_INTERVAL", "ORV_SETTLEMENT_WORKER_BATCH_SIZE", "ORV_UPSTREAM_ACTION_WORKER_INTERVAL",
    "ORV_UPSTREAM_ACTION_WORKER_BATCH_SIZE",
    "ORV_UPSTREAM_CA_FILE",
    // Keys only the tests use.
    "ORV_TEST_A", "ORV_TEST_B", "ORV_TEST_C", "ORV_TEST_D", "ORV_TEST_E", "ORV_TEST_F",
};

class EnvFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* key : kConfigKeys) {
      if (const char* v = ::getenv(key)) saved_[key] = v;
      ::unsetenv(key);
    }
    oldCwd_ = std::filesystem::current_path();
    char tmpl[] = "/tmp/orv-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::current_path(dir_);
  }

  void TearDown() override {
    std::filesystem::current_path(oldCwd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    for (const char* key : kConfigKeys) ::unsetenv(key);
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }

  static void Set(const char* key, const std::string& value) { ::setenv(key, value.c_str(), 1); }

  static std::optional<std::string> Get(const char* key) {
    const char* v = ::getenv(key);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  // Writes `content` to `name` in the test's working directory.
  void WriteFile(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  std::filesystem::path dir_;

 private:
  std::filesystem::path oldCwd_;
  std::map<std::string, std::string> saved_;
};

}  // namespace orv::config::testing
