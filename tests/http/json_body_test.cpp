#include "http/json_body.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::http {
namespace {

TEST(JSONBodyTest, NestingLimitCountsBracketsOutsideStringsOnly) {
  const std::string deep = std::string(kMaxJSONDepth + 1, '[') + std::string(kMaxJSONDepth + 1, ']');
  const std::string at_limit = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
  struct Case {
    std::string text;
    bool within;
  } cases[] = {
      {at_limit, true},
      {deep, false},
      {"{\"a\":\"" + std::string(200, '[') + "\"}", true},  // brackets inside a string
      {"{\"a\":\"\\\"" + std::string(200, '{') + "\"}", true},  // after an escaped quote
      {"[]]]]]]" + at_limit, true},                          // stray closers never go below zero
  };
  for (const auto& c : cases) EXPECT_EQ(JSONDepthWithin(c.text), c.within) << c.text.substr(0, 20);
}

TEST(JSONBodyTest, ParsersRefuseTooDeepBodies) {
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_THROW(ParseLeadingJSON(deep), std::invalid_argument);
  EXPECT_TRUE(ParseJSONOrDiscarded(deep).is_discarded());
  EXPECT_EQ(ParseLeadingJSON(R"({"a": [1]} trailing)")["a"][0], 1);
  EXPECT_TRUE(ParseJSONOrDiscarded("{bad").is_discarded());
}

}  // namespace
}  // namespace orv::http
