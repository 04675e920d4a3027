#pragma once
// A Redis database number of its own for each test program, on the server of ORV_TEST_REDIS_ADDR.
//
//   redis::Client& rc = orv::testsupport::TestRedis::Get().client();
//
// Databases 1 to 15 are claimed with a lock key in database 0, so programs running at the same
// time do not share one; the database is flushed when claimed and when the program ends.

#include <string>

#include "redis/redis.h"

namespace orv::testsupport {

class TestRedis {
 public:
  static TestRedis& Get();

  redis::Client& client() { return client_; }
  // Options reaching this database (for code that opens its own client).
  const redis::Options& options() const { return options_; }
  int db() const { return static_cast<int>(options_.DB); }

  // FLUSHDB on this database only.
  void Flush();
  // Flushes and gives the database back; called once when the program ends.
  void Release();

 private:
  TestRedis();
  redis::Options options_;
  redis::Client client_;
  std::string claim_key_;
  std::string claim_token_;
};

}  // namespace orv::testsupport
