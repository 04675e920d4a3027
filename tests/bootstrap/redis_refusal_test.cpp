// A Redis refusal at start ends it for good (exit 2, not restarted) only when it is about the
// password or the database number; any other error reply is left to a restart.
#include "bootstrap/redis_refusal.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::bootstrap {
namespace {

TEST(RedisRefusal, OnlyPasswordAndDatabaseRefusalsAreForGood) {
  const struct {
    std::string reply;
    bool forGood;
  } cases[] = {
      {"NOAUTH Authentication required.", true},
      {"WRONGPASS invalid username-password pair or user is disabled.", true},
      {"ERR AUTH <password> called without any password configured for the default user. Are you sure your "
       "configuration is correct?",
       true},
      {"ERR invalid password", true},
      {"ERR Client sent AUTH, but no password is set", true},
      {"ERR DB index is out of range", true},
      {"ERR invalid DB index", true},
      {"ERR SELECT is not allowed in cluster mode", true},
      {"ERR max number of clients reached", false},
      {"ERR Protocol error: invalid multibulk length", false},
      {"ERR", false},
      {"LOADING Redis is loading the dataset in memory", false},
      {"BUSY Redis is busy running a script.", false},
      {"MASTERDOWN Link with MASTER is down", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(redisReplyRefusedForGood(c.reply), c.forGood) << c.reply;
}

}  // namespace
}  // namespace orv::bootstrap
