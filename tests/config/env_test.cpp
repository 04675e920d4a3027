#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "config/env.h"
#include "config/error.h"
#include "env_fixture.h"

namespace orv::config {
namespace {

using namespace std::chrono_literals;
using Env = testing::EnvFixture;
using Strings = std::vector<std::string>;

TEST_F(Env, StringTrimsAndTreatsBlankAsUnset) {
  EXPECT_EQ(envString("ORV_TEST_A", "fb"), "fb");
  Set("ORV_TEST_A", "");
  EXPECT_EQ(envString("ORV_TEST_A", "fb"), "fb");
  Set("ORV_TEST_A", " \t\n ");
  EXPECT_EQ(envString("ORV_TEST_A", "fb"), "fb");
  Set("ORV_TEST_A", "\xC2\xA0 value x\t\xE3\x80\x80");  // NBSP and ideographic space count as blanks
  EXPECT_EQ(envString("ORV_TEST_A", "fb"), "value x");
}

// A reader returns `fallback` only when the key is unset or blank; a value it cannot read is
// refused naming the key.
template <typename Read>
std::string Refusal(Read read) {
  try {
    read();
  } catch (const ConfigError& e) {
    return e.what();
  }
  return "<read>";
}

TEST_F(Env, BoolAcceptsOnlyGoSpellings) {
  struct Case {
    const char* value;
    bool fallback;
    bool want;
  } cases[] = {
      {"1", false, true},     {"t", false, true},     {"T", false, true},    {"TRUE", false, true},
      {"true", false, true},  {"True", false, true},  {" true ", false, true}, {"0", true, false},
      {"f", true, false},     {"F", true, false},     {"FALSE", true, false}, {"false", true, false},
      {"False", true, false}, {"", true, true},       {" ", false, false},
  };
  for (const auto& c : cases) {
    Set("ORV_TEST_A", c.value);
    EXPECT_EQ(envBool("ORV_TEST_A", c.fallback), c.want) << '"' << c.value << "\" fallback " << c.fallback;
  }
  for (const char* bad : {"yes", "on", "tRUE", "2"}) {
    Set("ORV_TEST_A", bad);
    EXPECT_EQ(Refusal([] { envBool("ORV_TEST_A", true); }),
              std::string("ORV_TEST_A=") + bad + " is not a boolean (write true or false)");
  }
  ::unsetenv("ORV_TEST_A");
  EXPECT_TRUE(envBool("ORV_TEST_A", true));
}

TEST_F(Env, IntIsDecimalWithOptionalSign) {
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {
      {"42", 42}, {" -7 ", -7}, {"+8", 8}, {"010", 10}, {"", -1}, {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    Set("ORV_TEST_A", c.value);
    EXPECT_EQ(envInt("ORV_TEST_A", -1), c.want) << '"' << c.value << '"';
  }
  for (const char* bad : {"0x10", "1_000", "4.5", "+-1", "--1", "12abc", "9223372036854775808"}) {
    Set("ORV_TEST_A", bad);
    EXPECT_EQ(Refusal([] { envInt("ORV_TEST_A", -1); }), std::string("ORV_TEST_A=") + bad + " is not a whole number");
  }
}

// One reader for every duration setting: a unit, or whole seconds; nothing else.
TEST_F(Env, DurationIsNotationOrWholeSeconds) {
  struct Case {
    const char* value;
    Duration want;
  } cases[] = {
      {" 1m30s ", 90s}, {"30", 30s}, {"20", 20s}, {"0", 0s}, {"-2s", -2s}, {"250ms", 250ms}, {"", 5s}, {"  ", 5s},
  };
  for (const auto& c : cases) {
    Set("ORV_TEST_A", c.value);
    EXPECT_EQ(envDuration("ORV_TEST_A", 5s), c.want) << '"' << c.value << '"';
  }
  for (const char* bad : {"20x", "1d", "1.5", "-20", "s", "1e3", "9377758580", "9999999999999"}) {
    Set("ORV_TEST_A", bad);
    EXPECT_EQ(Refusal([] { envDuration("ORV_TEST_A", 5s); }),
              std::string("ORV_TEST_A=") + bad +
                  " is not a duration (write whole seconds, or a number with a unit: 30s, 1m30s, 250ms)");
  }
  for (const char* notPositive : {"0", "0s", "-1s"}) {
    Set("ORV_TEST_A", notPositive);
    EXPECT_EQ(Refusal([] { envPositiveDuration("ORV_TEST_A", 5s); }), "ORV_TEST_A must be positive");
  }
  ::unsetenv("ORV_TEST_A");
  EXPECT_EQ(envDuration("ORV_TEST_A", 5s), 5s);
  EXPECT_EQ(envPositiveDuration("ORV_TEST_A", 5s), 5s);
}

TEST(SplitCSV, TrimsAndDropsEmptyPieces) {
  struct Case {
    const char* in;
    Strings want;
  } cases[] = {
      {"", {}},
      {",", {}},
      {" , ,, ", {}},
      {"a", {"a"}},
      {" a , ,b,, c ,a", {"a", "b", "c", "a"}},
      {"x y,z", {"x y", "z"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitCSV(c.in), c.want) << '"' << c.in << '"';
}

TEST_F(Env, MySQLDSNFromKeys) {
  EXPECT_EQ(mysqlDSNFromEnv(), "root:@tcp(127.0.0.1:3306)/vexa?charset=utf8mb4&parseTime=True&loc=Local");

  Set("DB_HOST", " db.internal ");
  Set("DB_PORT", "3307");
  Set("DB_USER", "shop");
  Set("DB_NAME", "orders");
  Set("DB_PASSWORD", "  p@ss:w/rd ");  // used exactly as set
  EXPECT_EQ(mysqlDSNFromEnv(),
            "shop:  p@ss:w/rd @tcp(db.internal:3307)/orders?charset=utf8mb4&parseTime=True&loc=Local");

  Set("DB_HOST", "::1");
  Set("DB_PORT", " ");
  EXPECT_EQ(mysqlDSNFromEnv(),
            "shop:  p@ss:w/rd @tcp([::1]:3306)/orders?charset=utf8mb4&parseTime=True&loc=Local");
}

TEST_F(Env, RedisAddrFromKeys) {
  struct Case {
    std::optional<std::string> host, port;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, "fallback:1"},
      {" ", "", "fallback:1"},
      {std::nullopt, "6380", "127.0.0.1:6380"},
      {"cache", std::nullopt, "cache:6379"},
      {"cache ", " ", "cache :6379"},  // a non-blank value is not trimmed
      {"fe80::1", "7000", "[fe80::1]:7000"},
  };
  for (const auto& c : cases) {
    ::unsetenv("REDIS_HOST");
    ::unsetenv("REDIS_PORT");
    if (c.host) Set("REDIS_HOST", *c.host);
    if (c.port) Set("REDIS_PORT", *c.port);
    EXPECT_EQ(redisAddrFromEnv("fallback:1"), c.want);
  }
}

TEST_F(Env, DotEnvMergesWithoutOverriding) {
  Set("ORV_TEST_A", "from-env");
  Set("ORV_TEST_B", "");  // set but empty still counts as set
  WriteFile(".env",
            "\xEF\xBB\xBF# comment\n"
            "ORV_TEST_A=from-file\n"
            "ORV_TEST_B=from-file\n"
            "\n"
            "  export ORV_TEST_C = plain value   # trailing comment\r\n"
            "ORV_TEST_D='single # kept \\n'\n"
            "ORV_TEST_E=\"a\\tb \\\"q\\\" # kept\"  # comment\n"
            "ORV_TEST_F=first\n"
            "ORV_TEST_F=pass#word\n");
  LoadDotEnv();
  EXPECT_EQ(Get("ORV_TEST_A"), "from-env");
  EXPECT_EQ(Get("ORV_TEST_B"), "");
  EXPECT_EQ(Get("ORV_TEST_C"), "plain value");
  EXPECT_EQ(Get("ORV_TEST_D"), "single # kept \\n");
  EXPECT_EQ(Get("ORV_TEST_E"), "a\tb \"q\" # kept");
  EXPECT_EQ(Get("ORV_TEST_F"), "pass#word");
}

// A malformed line stops the merge naming the file and the line (counted from 1, blank and comment
// lines included); nothing of the file is merged.
TEST_F(Env, MalformedDotEnvIsRefusedAsAWhole) {
  struct Case {
    const char* text;
    int line;
  } cases[] = {
      {"ORV_TEST_A=1\nnot an assignment\n", 2}, {"ORV_TEST_A=1\nORV_TEST_B=\"open\n", 2},
      {"ORV_TEST_A=1\n\n# c\n=value\n", 4},     {"ORV_TEST_A=1\nBAD KEY=2\n", 2},
      {"ORV_TEST_A=1\nORV_TEST_B='x' y\n", 2},   {"BROKEN LINE\nORV_TEST_A=1\n", 1},
  };
  for (const auto& c : cases) {
    WriteFile(".env", c.text);
    try {
      LoadDotEnv();
      ADD_FAILURE() << "loaded: " << c.text;
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(".env line " + std::to_string(c.line) + " is not KEY=VALUE", 0), 0u)
          << e.what();
    }
    EXPECT_EQ(Get("ORV_TEST_A"), std::nullopt) << c.text;
  }
}

// LF, CR LF and a lone CR each end a line; a file with old Mac line ends is not one long line whose
// first value holds the rest of the file.
TEST_F(Env, EveryKindOfLineEndEndsALine) {
  for (const char* end : {"\n", "\r\n", "\r"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(end)));
    for (const char* key : {"ORV_TEST_A", "ORV_TEST_B", "ORV_TEST_C"}) ::unsetenv(key);
    WriteFile(".env", std::string("ORV_TEST_A=1") + end + "# c" + end + end + "ORV_TEST_B = \"two\"" + end +
                          "ORV_TEST_C=3 # c");
    LoadDotEnv();
    EXPECT_EQ(Get("ORV_TEST_A"), "1");
    EXPECT_EQ(Get("ORV_TEST_B"), "two");
    EXPECT_EQ(Get("ORV_TEST_C"), "3");
    // The line number counts CR LF once.
    WriteFile(".env", std::string("ORV_TEST_A=1") + end + "ORV_TEST_B=\"open" + end + "ORV_TEST_C=3" + end);
    try {
      LoadDotEnv();
      ADD_FAILURE() << "loaded";
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(".env line 2 is not KEY=VALUE", 0), 0u) << e.what();
    }
  }
}

// A value holding a line break or another control character (read past a line end it may hold the
// rest of its file, secrets included) is never repeated by a start-up message.
TEST_F(Env, RefusalsNeverShowAValueHoldingALineBreak) {
  const std::string secret = "JWT_SECRET_KEY=s3cr3t-s3cr3t";
  for (const std::string bad : {"10s\n" + secret, "x\r" + secret, "1\t" + secret, "2\x1b[2J" + secret,
                                "3\xE2\x80\xA8" + secret}) {
    Set("ORV_TEST_A", bad);
    for (const std::string& refusal : {Refusal([] { envBool("ORV_TEST_A", true); }),
                                       Refusal([] { envInt("ORV_TEST_A", 1); }),
                                       Refusal([] { envDuration("ORV_TEST_A", 1s); })}) {
      EXPECT_EQ(refusal.find("s3cr3t"), std::string::npos) << refusal;
      EXPECT_EQ(refusal.rfind("ORV_TEST_A (its value holds a line break or control character, not shown)", 0), 0u)
          << refusal;
    }
    EXPECT_EQ(ValueForMessage(bad).find("s3cr3t"), std::string::npos);
  }
  // One line of text is shown as it is.
  EXPECT_EQ(ValueForMessage("db.internal:3306 \xC3\xA9"), "db.internal:3306 \xC3\xA9");
  EXPECT_EQ(SettingForMessage("K", "v w"), "K=v w");
}

TEST_F(Env, MissingDotEnvIsIgnoredAndAnUnreadableOneRefused) {
  LoadDotEnv();  // no file
  LoadDotEnv("missing.env");
  std::filesystem::create_directory(dir_ / "dir.env");
  EXPECT_THROW(LoadDotEnv("dir.env"), ConfigError);
  WriteFile("other.env", "ORV_TEST_A=x\n");
  LoadDotEnv("other.env");
  EXPECT_EQ(Get("ORV_TEST_A"), "x");
}

}  // namespace
}  // namespace orv::config
