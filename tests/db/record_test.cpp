// Pure parts of the record mapping: column names, decimals, JSON column values, time text.

#include <gtest/gtest.h>

#include <chrono>

#include "db/record_json.h"

namespace orv::db {
namespace {

TEST(ColumnNameTest, SnakeCaseKeepsInitialismsTogether) {
  const std::pair<const char*, const char*> cases[] = {
      {"ID", "id"},
      {"UserID", "user_id"},
      {"CPUModel", "cpu_model"},
      {"OSOptions", "os_options"},
      {"IDCardNoHash", "id_card_no_hash"},
      {"TargetUserIDs", "target_user_ids"},
      {"ScopeIDs", "scope_ids"},
      {"IPNum", "ip_num"},
      {"InBW", "in_bw"},
      {"NatACLLimit", "nat_acl_limit"},
      {"DurationMS", "duration_ms"},
      {"MaxRefundRateBps", "max_refund_rate_bps"},
      {"SMSEnabled", "sms_enabled"},
      {"UTMSource", "utm_source"},
      {"SKU", "sku"},
      {"VCPU", "vcpu"},
      {"MaxClaimsPerUserPerDay", "max_claims_per_user_per_day"},
      {"Key", "key"},
  };
  for (const auto& [field, column] : cases) EXPECT_EQ(ColumnNameOf(field), column) << field;
}

TEST(QuoteIdentifierTest, RefusesAnythingButPlainNames) {
  EXPECT_EQ(QuoteIdentifier("created_at"), "`created_at`");
  for (const char* bad : {"", "a b", "x`y", "a;DROP", "name--", "t.c"}) EXPECT_THROW(QuoteIdentifier(bad), Error) << bad;
}

TEST(DecimalTest, ReadsAndWritesTheTextOfDecimalColumns) {
  struct Case {
    const char* in;
    const char* out;
    std::int64_t cents;
  };
  const Case cases[] = {
      {"12.50", "12.50", 1250}, {"0.00", "0.00", 0},         {"-0.05", "-0.05", -5},  {"7", "7", 700},
      {"99.9", "99.9", 9990},   {"0.1250", "0.1250", 13},    {"-0.125", "-0.125", -13}, {".5", "0.5", 50},
      {"12.500000", "12.5000", 1250}, {"9999999999.99", "9999999999.99", 999999999999},
  };
  for (const Case& c : cases) {
    auto d = Decimal::TryParse(c.in);
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(d->String(), c.out) << c.in;
    EXPECT_EQ(d->Cents(), c.cents) << c.in;
  }
  for (const char* bad : {"", "-", ".", "1.23456", "1e3", "12,5", " 1", "abc", "99999999999999999999"}) {
    EXPECT_FALSE(Decimal::TryParse(bad)) << bad;
  }
}

TEST(DecimalTest, ArithmeticIsExact) {
  Decimal sum = Decimal::Parse("0.10") + Decimal::Parse("0.20");
  EXPECT_EQ(sum, Decimal::Parse("0.3"));
  EXPECT_EQ(sum.String(), "0.30");
  EXPECT_EQ(Decimal::FromCents(1999).String(), "19.99");
  EXPECT_EQ(Decimal::FromDouble(0.1 + 0.2).String(), "0.30");
  EXPECT_EQ(Decimal::Parse("2.345").WithScale(2).String(), "2.35");
  EXPECT_EQ(Decimal::Parse("-2.345").WithScale(2).String(), "-2.35");
  EXPECT_LT(Decimal::Parse("1.99"), Decimal::Parse("2"));
  EXPECT_EQ(Decimal().String(), "0.00");
}

TEST(JSONRawTest, ConversionsFollowTheColumnRules) {
  JSONRaw v;
  v.Scan(Value(std::string(R"({"a":1})")));
  EXPECT_EQ(v.bytes(), R"({"a":1})");
  v.Scan(Value());
  EXPECT_TRUE(v.empty());
  EXPECT_TRUE(v.Value().is_null());

  JSONRaw kept(std::string("[1,2]"));
  try {
    kept.Scan(Value(std::int64_t{7}));
    ADD_FAILURE() << "integer accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "unsupported JSON value type int64");
  }
  EXPECT_EQ(kept.bytes(), "[1,2]");
  EXPECT_EQ(kept.Value(), Value(std::string("[1,2]")));

  struct Marshal {
    const char* bytes;
    const char* json;
  };
  const Marshal out[] = {
      {"", "null"},
      {R"({"k": [1, 2]})", R"({"k": [1, 2]})"},
      {"abc", R"("abc")"},
      {"<b>&", R"("\u003cb\u003e\u0026")"},
      {"\xff", "\"\xef\xbf\xbd\""},
      {"{broken", R"("{broken")"},
  };
  for (const Marshal& m : out) EXPECT_EQ(JSONRaw(m.bytes).MarshalJSON(), m.json) << m.bytes;

  const std::pair<const char*, const char*> in[] = {{"", ""}, {"null", ""}, {"[1,2]", "[1,2]"}, {"\"x\"", "\"x\""}};
  for (const auto& [input, bytes] : in) {
    JSONRaw r(std::string("old"));
    r.UnmarshalJSON(input);
    EXPECT_EQ(r.bytes(), bytes) << input;
  }
}

TEST(RecordJSONTest, TimesAreRFC3339InUTC) {
  using namespace std::chrono;
  Time t = sys_days{year{2024} / 5 / 1} + hours(8) + minutes(30);
  EXPECT_EQ(FormatRFC3339(t), "2024-05-01T08:30:00Z");
  EXPECT_EQ(FormatRFC3339(t + milliseconds(120)), "2024-05-01T08:30:00.12Z");
  EXPECT_EQ(DecimalJSON(Decimal::Parse("12.50")).dump(), "12.5");
  EXPECT_EQ(DecimalJSON(Decimal::Parse("10.00")).dump(), "10");
  EXPECT_EQ(JSONRawJSON(JSONRaw(R"({"a":[1]})")), OrderedJSON::parse(R"({"a":[1]})"));
  EXPECT_EQ(JSONRawJSON(JSONRaw("abc")), OrderedJSON("abc"));
  EXPECT_TRUE(JSONRawJSON(JSONRaw()).is_null());
}

}  // namespace
}  // namespace orv::db
