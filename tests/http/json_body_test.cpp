#include "http/json_body.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::http {
namespace {

using OJ = nlohmann::ordered_json;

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
  EXPECT_THROW(ParseJSON(deep), std::invalid_argument);
  EXPECT_TRUE(ParseJSONOrDiscarded(deep).is_discarded());
  EXPECT_EQ(ParseLeadingJSON(R"({"a": [1]} trailing)")["a"][0], 1);
  EXPECT_TRUE(ParseJSONOrDiscarded("{bad").is_discarded());
}

// The parsers give exactly what nlohmann's own parser gives: member order, repeated keys (the last
// value in the first place), number kinds, nesting, and the same errors.
TEST(JSONBodyTest, ValuesMatchNlohmannsOwnParser) {
  std::string many = "{";
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i % 25) + "\":" + std::to_string(i) + ",";
  many += "\"k3\":{\"x\":1,\"x\":[1,{\"y\":null}]}}";  // repeats past the point where keys are indexed
  const std::string texts[] = {
      R"({"b":1,"a":2,"c":3})",
      R"({"a":1,"b":2,"a":3})",
      R"({"a":{"x":1},"a":[true,false,null]})",
      R"([1,-2,18446744073709551615,-9223372036854775808,1.5e300,"s\u00e9",{"":""}])",
      R"("text")",
      R"(  42  )",
      R"(null)",
      R"([[],{},[{}],{"a":[]}])",
      many,
  };
  for (const auto& text : texts) {
    const OJ want = OJ::parse(text);
    const OJ got = ParseJSON(text);
    EXPECT_EQ(got.dump(), want.dump()) << text;
    EXPECT_EQ(got, want) << text;
    EXPECT_EQ(ParseJSONOrDiscarded(text).dump(), want.dump()) << text;
    EXPECT_EQ(ParseLeadingJSON(text + " tail").dump(), want.dump()) << text;
    // The tree-backed type goes through the same parser.
    EXPECT_EQ(ParseJSON<nlohmann::json>(text), nlohmann::json::parse(text)) << text;
  }
  EXPECT_EQ(ParseJSON("[1,2]")[1].type(), OJ::value_t::number_unsigned);
  EXPECT_EQ(ParseJSON("[-1]")[0].type(), OJ::value_t::number_integer);

  for (const char* bad : {"", "  ", "{", R"({"a":})", R"({"a" 1})", "[1,]", "nul", R"({"a":1} x)"}) {
    EXPECT_THROW(ParseJSON(bad), OJ::parse_error) << bad;
    EXPECT_TRUE(ParseJSONOrDiscarded(bad).is_discarded()) << bad;
    EXPECT_TRUE(ParseJSONOrDiscarded<nlohmann::json>(bad).is_discarded()) << bad;
  }
  for (const char* bad : {"", "{", R"({"a" 1})", "x{}"}) EXPECT_THROW(ParseLeadingJSON(bad), OJ::parse_error) << bad;
  EXPECT_EQ(ParseLeadingJSON(R"({"a":1} x)"), OJ::parse(R"({"a":1})"));
}

// A body of many members parses to all of them, in order, with repeated keys merged as nlohmann
// merges them (its own parser takes seconds on this; timed in bench/json).
TEST(JSONBodyTest, ManyMembersKeepOrderAndMergeRepeats) {
  constexpr int kMembers = 100000;
  std::string text = "{";
  for (int i = 0; i < kMembers; ++i) text += "\"" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"7\":\"again\",\"99999\":null}";
  const OJ v = ParseJSON(text);
  ASSERT_EQ(v.size(), static_cast<std::size_t>(kMembers));
  auto it = v.begin();
  for (int i = 0; i < kMembers; ++i, ++it) {
    ASSERT_EQ(it.key(), std::to_string(i));
    if (i != 7 && i != kMembers - 1) ASSERT_EQ(it.value(), i);
  }
  EXPECT_EQ(v["7"], "again");
  EXPECT_TRUE(v["99999"].is_null());
}

TEST(JSONMemberIndexTest, WritesAsOperatorBracketAndTryAddKeepsTheFirst) {
  OJ byIndex;  // null becomes an object, as operator[] makes it
  OJ byOperator;
  JSONMemberIndex<OJ> members(byIndex);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) {
      const std::string key = "k" + std::to_string((i * 7) % 30);
      members[key] = round * 100 + i;
      byOperator[key] = round * 100 + i;
    }
  }
  EXPECT_EQ(byIndex.dump(), byOperator.dump());

  OJ first = OJ::object();
  JSONMemberIndex<OJ> adding(first);
  for (int i = 0; i < 60; ++i) adding.TryAdd("k" + std::to_string(i % 20), i);
  ASSERT_EQ(first.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(first["k" + std::to_string(i)], i);
  EXPECT_EQ(*adding.Find("k19"), 19);
  EXPECT_EQ(adding.Find("k20"), nullptr);

  OJ list = OJ::array();
  EXPECT_THROW(JSONMemberIndex<OJ>{list}, std::invalid_argument);
}

}  // namespace
}  // namespace orv::http
