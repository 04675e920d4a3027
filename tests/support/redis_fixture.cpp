#include "support/redis_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace orv::testsupport {

namespace {

constexpr auto kClaimTTL = std::chrono::minutes(30);

TestRedis* g_redis = nullptr;

class ReleaseAtEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    if (g_redis) g_redis->Release();
  }
};

[[maybe_unused]] ::testing::Environment* const g_release_env = ::testing::AddGlobalTestEnvironment(new ReleaseAtEnd);

}  // namespace

TestRedis& TestRedis::Get() {
  static TestRedis* instance = [] {
    auto* r = new TestRedis();  // lives until the end of the program; Release() cleans up
    g_redis = r;
    return r;
  }();
  return *instance;
}

TestRedis::TestRedis() {
  const char* addr = std::getenv("ORV_TEST_REDIS_ADDR");
  if (!addr || !*addr) {
    throw std::runtime_error("ORV_TEST_REDIS_ADDR is not set: start the services and run eval \"$(scripts/services env)\"");
  }
  redis::Options base;
  base.Addr = addr;
  base.PoolSize = 2;
  redis::Client zero = redis::Open(base);
  // Start at a database picked by a shared counter and take the first one nobody holds.
  const std::int64_t start = zero.Incr("orv_test:redis_db_counter");
  claim_token_ = std::to_string(::getpid()) + ":" + std::to_string(start);
  std::int64_t chosen = 0;
  for (std::int64_t i = 0; i < 15 && chosen == 0; ++i) {
    std::int64_t db = 1 + (start + i) % 15;
    std::string key = "orv_test:redis_db_claim:" + std::to_string(db);
    if (zero.SetNX(key, claim_token_, kClaimTTL)) {
      chosen = db;
      claim_key_ = key;
    }
  }
  if (chosen == 0) chosen = 1 + start % 15;  // all held: share one rather than fail
  zero.Close();

  options_ = base;
  options_.DB = chosen;
  options_.PoolSize = 8;
  client_ = redis::Open(options_);
  Flush();
}

void TestRedis::Flush() { client_.Command({"FLUSHDB"}); }

void TestRedis::Release() {
  Flush();
  client_.Close();
  if (claim_key_.empty()) return;
  redis::Options base = options_;
  base.DB = 0;
  redis::Client zero = redis::Open(base);
  // Give the claim back only while it is still ours.
  if (zero.Get(claim_key_) == claim_token_) zero.Del(claim_key_);
  zero.Close();
  claim_key_.clear();
}

}  // namespace orv::testsupport
