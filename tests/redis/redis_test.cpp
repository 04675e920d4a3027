/*
 * Exercises the Redis client against the server that TestRedis provides, along with key building
 * and the sorting of errors, whose tests use no client. The fixture empties the database before
 * each of its tests, so they can count on absent keys and on counters that start at 1. Its tests
 * go through the fixture's client; those on separate databases and on lost connections also open a
 * client of their own from the same options, with the database number or the address changed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>
#include <thread>

#include "redis/redis.h"
#include "support/redis_fixture.h"
#include "support/tcp_proxy.h"

namespace orv::redis {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using orv::testsupport::TestRedis;

TEST(Key, JoinsPartsAfterThePrefix) {
  EXPECT_EQ(Key(), "vexa:");
  EXPECT_EQ(Key("refresh", 42, "abc"), "vexa:refresh:42:abc");
  // Empty parts keep their separator, so "a", "", "b" gives two colons in a row and cannot collide
  // with the key of "a", "b".
  EXPECT_EQ(Key("a", "", "b"), "vexa:a::b");
  EXPECT_EQ(Key(""), "vexa:");
  EXPECT_EQ(Key("", ""), "vexa::");
  std::string target = "Who@Example.com:1";
  EXPECT_EQ(Key("verification_code", "email_login", target), "vexa:verification_code:email_login:Who@Example.com:1");
  EXPECT_EQ(KeyOf({"x", std::string_view("y")}), "vexa:x:y");
}

class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override { TestRedis::Get().Flush(); }
  static Client& rc() { return TestRedis::Get().client(); }
};

TEST_F(RedisTest, StringsWithExpiry) {
  // Values travel as bulk strings: protocol text and NUL bytes are data.
  const std::string tricky = "a\0b\r\n*3\r\n$3\r\nDEL\r\n"s + "中文 😀";
  rc().Set("k", tricky);
  EXPECT_EQ(rc().Get("k"), tricky);
  // Redis answers -1 for a key without expiry and -2 for a key that does not exist; the client
  // passes both on as milliseconds.
  EXPECT_EQ(rc().TTL("k"), -1ms);
  EXPECT_EQ(rc().TTL("missing"), -2ms);
  EXPECT_EQ(rc().Get("missing"), std::nullopt);

  rc().Set("short", "v", 60s);
  auto ttl = rc().TTL("short");
  // The remaining time has already begun to fall, so the check takes a range; the ten seconds of
  // slack keep a slow machine from failing it.
  EXPECT_GT(ttl, 50s);
  EXPECT_LE(ttl, 60s);
  EXPECT_TRUE(rc().Expire("k", 30s));
  EXPECT_FALSE(rc().Expire("missing", 30s));
  EXPECT_GT(rc().TTL("k"), 0ms);

  EXPECT_TRUE(rc().SetNX("once", "first", 10s));
  EXPECT_FALSE(rc().SetNX("once", "second", 10s));
  EXPECT_EQ(rc().Get("once"), "first");
  EXPECT_GT(rc().TTL("once"), 0ms);

  EXPECT_EQ(rc().GetDel("once"), "first");
  EXPECT_EQ(rc().GetDel("once"), std::nullopt);
  EXPECT_EQ(rc().Exists("once"), 0);
}

TEST_F(RedisTest, CountersExistsAndDelete) {
  EXPECT_EQ(rc().Incr("n"), 1);
  EXPECT_EQ(rc().Incr("n"), 2);
  EXPECT_EQ(rc().IncrBy("n", 40), 42);
  rc().Set("a", "1");
  // The reply counts the keys that exist: "a" and "n" do, "none" does not, hence 2.
  EXPECT_EQ(rc().Exists("a", "n", "none"), 2);
  EXPECT_EQ(rc().Del("a", std::string("n"), "none"), 2);
  EXPECT_EQ(rc().Exists(std::vector<std::string>{"a", "n"}), 0);
  // Redis itself rejects a DEL without keys, yet an empty list must come back as 0 and not as an
  // error.
  EXPECT_EQ(rc().Del(std::vector<std::string>{}), 0);
}

TEST_F(RedisTest, ScanFollowsTheCursorToTheEnd) {
  for (int i = 0; i < 250; ++i) rc().Set(Key("scan", i), "x");
  rc().Set(Key("other", 1), "x");
  // With a count of 10, the 250 keys take many SCAN steps, so stopping after the first reply would
  // return too few. The key under "other" must not match the pattern.
  auto keys = rc().Scan(Key("scan", "*"), 10);
  EXPECT_EQ(keys.size(), 250u);
  std::sort(keys.begin(), keys.end());
  // SCAN may report a key more than once. Sorting puts equal names side by side, and unique then
  // returns the end only if there were none.
  EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end());
  EXPECT_TRUE(rc().Scan(Key("nothing", "*")).empty());
}

TEST_F(RedisTest, ErrorRepliesThrowAndKeepTheClientUsable) {
  rc().Set("text", "abc");
  try {
    rc().Incr("text");
    FAIL() << "INCR of text succeeded";
  } catch (const Error& e) {
    EXPECT_TRUE(e.server_reply());
  }
  EXPECT_THROW(rc().Command({"NOSUCHCOMMAND"}), Error);
  // Works only if the error replies before it were read off completely and left the client in step
  // with the server.
  rc().Ping();
  Reply r = rc().Command({"MGET", "text", "missing"});
  ASSERT_EQ(r.type, Reply::Type::Array);
  ASSERT_EQ(r.elements.size(), 2u);
  EXPECT_EQ(r.elements[0].str, "abc");
  EXPECT_TRUE(r.elements[1].IsNil());
}

TEST_F(RedisTest, ConcurrentUseFromManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) rc().Incr("shared");
    });
  }
  for (auto& th : threads) th.join();
  // 16 threads times 50 increments make 800; a lost or repeated command would change the sum.
  EXPECT_EQ(rc().Get("shared"), "800");
}

TEST_F(RedisTest, EachProgramHasItsOwnDatabase) {
  const int db = TestRedis::Get().db();
  EXPECT_GE(db, 1);
  EXPECT_LE(db, 15);
  rc().Set("mine", "1");
  Options other = TestRedis::Get().options();
  other.DB = 0;
  Client zero = Open(other);
  EXPECT_EQ(zero.Exists("mine"), 0);
  zero.Close();
}

// A Redis restart closes every kept connection: the commands after it run on new ones instead of
// failing, and a Redis that stays down still fails them.
TEST_F(RedisTest, ConnectionsClosedByTheServerAreDialledAgain) {
  Options o = TestRedis::Get().options();
  // Splits at the last colon, so a host that contains colons itself stays in one piece.
  const auto colon = o.Addr.rfind(':');
  orv::testsupport::TcpProxy proxy(o.Addr.substr(0, colon), std::stoi(o.Addr.substr(colon + 1)));
  o.Addr = "127.0.0.1:" + std::to_string(proxy.port());
  Client c = Open(o);
  // Several connections kept idle, as a loaded server would have.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&c, t] {
      // Each thread writes its own key and ends with i = 19, the value the reads below expect.
      for (int i = 0; i < 20; ++i) c.Set("k" + std::to_string(t), std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();

  proxy.DropAll();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(c.Get("k" + std::to_string(t)), "19") << t;
  EXPECT_EQ(c.Incr("after-restart"), 1);  // run once, not twice

  proxy.Refuse();
  EXPECT_THROW(c.Get("k0"), Error);
  proxy.Forward();
  // The same client recovers once the proxy forwards again, without being reopened.
  EXPECT_EQ(c.Get("k0"), "19");
  c.Close();
}

// Replies that say Redis cannot serve now (answered 503) against replies about the command.
TEST(RedisUnreachable, ReadsTheReplyWord) {
  const struct {
    Error error;
    bool unreachable;
  } cases[] = {
      {Error("connection refused", false), true},
      {Error("LOADING Redis is loading the dataset in memory", true), true},
      {Error("BUSY Redis is busy running a script.", true), true},
      {Error("MASTERDOWN Link with MASTER is down", true), true},
      {Error("READONLY You can't write against a read only replica.", true), true},
      {Error("READONLYX not a word of the server", true), false},
      {Error("WRONGTYPE Operation against a key holding the wrong kind of value", true), false},
      {Error("ERR unknown command", true), false},
  };
  // READONLYX starts with READONLY but must count as reachable, so comparing prefixes would fail
  // here; the first word has to match whole.
  for (const auto& c : cases) EXPECT_EQ(IsUnreachable(c.error), c.unreachable) << c.error.what();
}

TEST(RedisOpen, FailsWhenNothingAnswers) {
  Options o;
  o.Addr = "127.0.0.1:1";
  EXPECT_THROW(Open(o), Error);
  // An address without a port must raise the same Error type as a refused connection.
  o.Addr = "no-port";
  EXPECT_THROW(Open(o), Error);
}

TEST(RedisOpen, WrongPasswordFails) {
  Options o = TestRedis::Get().options();
  o.Password = "not-the-password";  // the test server has none: AUTH is refused
  EXPECT_THROW(Open(o), Error);
}

}  // namespace
}  // namespace orv::redis
