#include <gtest/gtest.h>

#include "db/value.h"

namespace orv::db {
namespace {

Row MakeRow(std::vector<std::string> names, std::vector<Value> values) {
  return Row(std::make_shared<const std::vector<std::string>>(std::move(names)), std::move(values));
}

TEST(Row, ReadsByNameAndPosition) {
  Row r = MakeRow({"id", "Price", "note"}, {Value(int64_t{7}), Value("12.50"), Value()});
  EXPECT_EQ(r.Get<int64_t>("id"), 7);
  EXPECT_EQ(r.Get<int>(0), 7);
  EXPECT_DOUBLE_EQ(r.Get<double>("price"), 12.5);  // DECIMAL arrives as text; names ignore case
  EXPECT_EQ(r.Get<std::string>("id"), "7");
  EXPECT_THROW(r.Get<int64_t>("missing"), Error);
  EXPECT_THROW(r.Get<int64_t>(3), Error);
}

TEST(Row, NullIsAnAbsentOptional) {
  Row r = MakeRow({"a", "b"}, {Value(std::optional<std::string>{}), Value(std::optional<int>{5})});
  EXPECT_TRUE(r.IsNull("a"));
  EXPECT_EQ(r.GetOpt<std::string>("a"), std::nullopt);
  EXPECT_EQ(r.Get<std::optional<std::string>>("a"), std::nullopt);
  EXPECT_EQ(r.GetOpt<int64_t>("b"), 5);
  EXPECT_THROW(r.Get<std::string>("a"), Error);  // a NULL is never read as ""
}

TEST(Row, RefusesLossyReads) {
  Row r = MakeRow({"big", "neg", "text", "time"},
                  {Value(uint64_t{1} << 63), Value(int64_t{-1}), Value("abc"),
                   Value(std::chrono::sys_days(std::chrono::year{2024} / 1 / 2))});
  EXPECT_THROW(r.Get<int64_t>("big"), Error);
  EXPECT_EQ(r.Get<uint64_t>("big"), uint64_t{1} << 63);
  EXPECT_THROW(r.Get<uint32_t>("neg"), Error);
  EXPECT_THROW(MakeRow({"x"}, {Value(300)}).Get<int8_t>("x"), Error);
  EXPECT_THROW(r.Get<int64_t>("text"), Error);
  EXPECT_THROW(r.Get<Time>("text"), Error);
  EXPECT_EQ(r.Get<std::string>("time"), "2024-01-02 00:00:00");
}

}  // namespace
}  // namespace orv::db
