#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "config/duration.h"

namespace orv::config {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, AcceptsGoNotation) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"30s", 30s},
      {"1m30s", 90s},
      {"250ms", 250ms},
      {"1h", 1h},
      {"1.5h", 90min},
      {"2h45m10.5s", 2h + 45min + 10500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"-1.5s", -1500ms},
      {"+5m", 5min},
      {"10ns", 10ns},
      {"3us", 3us},
      {"3\xC2\xB5s", 3us},  // micro sign
      {"3\xCE\xBCs", 3us},  // Greek mu
      {"1s1s", 2s},
      {"0.000000001s", 1ns},
      {"1.0000000000000000000000001s", 1s},  // digits past the precision are ignored
      {"9223372036854775807ns", Duration(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

TEST(ParseDuration, RejectsMalformedAndOverflow) {
  for (const char* text : {"", "30", "-", "+", "s", ".s", "-.s", "1x", "1 s", " 1s", "1s ", "1S", "1.5",
                           "1d", "3m0", "9223372036854775808ns", "2562048h", "99999999999999999999s",
                           "1e3s"}) {
    EXPECT_FALSE(ParseDuration(text).has_value()) << '"' << text << '"';
  }
}

TEST(FormatDuration, MatchesGoStringForm) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {1s, "1s"},
      {10s, "10s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-1500ms, "-1.5s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    if (c.d.count() != std::numeric_limits<int64_t>::min()) {
      EXPECT_EQ(ParseDuration(FormatDuration(c.d)), c.d) << c.want;  // reads back
    }
  }
}

}  // namespace
}  // namespace orv::config
