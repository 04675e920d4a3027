#include "domain/identity/settings_reader.h"

#include <gtest/gtest.h>

#include "support/db_fixture.h"
#include "support/seed.h"

namespace orv::identity {
namespace {

TEST(SettingReadersTest, SettingString) {
  struct Case {
    std::string raw;
    std::string want;
  };
  std::vector<Case> cases = {
      {"", "fb"},
      {R"("  word  ")", "word"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"465", "465"},
      {"1.5", "1.5"},
      {"1000000", "1e+06"},
      {"2500000", "2.5e+06"},
      {"999999", "999999"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"-42", "-42"},
      {"abc", "abc"},
      {R"(  "quoted  )", "quoted"},
      {R"("")", "fb"},
      {R"("   ")", "fb"},
      {"   ", "fb"},
      {R"({"a":1})", R"({"a":1})"},
      {"[1]", "[1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(settingString(c.raw, "fb"), c.want) << c.raw;
}

TEST(SettingReadersTest, SettingInt) {
  struct Case {
    std::string raw;
    std::int64_t want;
  };
  std::vector<Case> cases = {
      {"", 25},      {"587", 587},         {R"("587")", 587}, {R"(" 587 ")", 587}, {"587.9", 587},
      {"-3.7", -3},  {R"("+12")", 12},     {"abc", 25},       {R"("abc")", 25},    {R"("1.5")", 25},
      {" 42 ", 42},  {"\"\"\"7\"", 7},     {"null", 25},      {"true", 25},        {"99999999999999999999", 25},
  };
  for (const auto& c : cases) EXPECT_EQ(settingInt(c.raw, 25), c.want) << c.raw;
}

class SettingRowsTest : public testsupport::DatabaseTest {};

TEST_F(SettingRowsTest, PrefixReadsAndSingleReads) {
  testsupport::SeedSetting(pool(), "notification.sms.enabled", true);
  testsupport::SeedSetting(pool(), "notification.sms.sign_name", "S");
  testsupport::SeedSettingRaw(pool(), "notification.sms.endpoint", std::nullopt);
  testsupport::SeedSetting(pool(), "notification.smsx", "not under the prefix");
  auto rows = settingRowsWithPrefix(pool(), "notification.sms.");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].key, "notification.sms.enabled");
  EXPECT_EQ(rows[0].value, "true");
  EXPECT_EQ(rows[2].key, "notification.sms.endpoint");
  EXPECT_EQ(rows[2].value, "");

  testsupport::SeedSetting(pool(), "platform.frontend_url", "https://shop.example/");
  EXPECT_EQ(readSettingString(pool(), "platform.frontend_url", "fb"), "https://shop.example/");
  EXPECT_EQ(readSettingString(pool(), "platform.missing", "fb"), "fb");
  db::Pool none;
  EXPECT_EQ(readSettingString(none, "platform.frontend_url", "fb"), "fb");
}

}  // namespace
}  // namespace orv::identity
