// Character counts and cuts of UTF-8 texts, as the shop's length limits use them: multi-byte
// characters count once, a stray byte counts as one, and a cut (to characters or to bytes) never
// splits a character.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "text/utf8.h"

namespace orv::text {
namespace {

struct Case {
  std::string_view text;
  std::size_t length;
  std::size_t cutAt;      // characters kept
  std::string_view kept;  // what a cut at `cutAt` keeps
};

TEST(Utf8Test, CountsAndCutsByCharacter) {
  const Case cases[] = {
      {"", 0, 0, ""},
      {"abc", 3, 5, "abc"},
      {"abc", 3, 3, "abc"},
      {"abc", 3, 2, "ab"},
      {"abc", 3, 0, ""},
      {"活动标题", 4, 2, "活动"},        // three bytes each
      {"a😀b", 3, 2, "a😀"},             // four bytes
      {"\xE6\xB4", 1, 0, ""},             // a character cut short counts once
      {"\x80\x80x", 1, 1, "\x80\x80x"},  // stray continuation bytes start nothing
      {"é\xFFz", 3, 2, "é\xFF"},         // a stray lead byte counts as one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8Length(c.text), c.length) << c.text;
    EXPECT_EQ(utf8Prefix(c.text, c.cutAt), c.kept) << c.text << " cut at " << c.cutAt;
  }
}

TEST(Utf8Test, CutsToBytesAtACharacterStart) {
  const struct {
    std::string_view text;
    std::size_t maxBytes;
    std::string_view kept;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"abc", 0, ""},
      {"a活b", 4, "a活"},    // the limit falls right after the character
      {"a活b", 3, "a"},      // ... inside it: the whole character goes
      {"a活b", 2, "a"},
      {"😀", 3, ""},         // a four-byte character longer than the limit
      {"\x80\x80x", 1, ""},  // stray continuation bytes are never a place to cut
      {"\x80\x80x", 2, "\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8BytePrefix(c.text, c.maxBytes), c.kept) << c.text << " cut to " << c.maxBytes << " bytes";
  }
}

TEST(Utf8Test, AnAbsentTextIsNeverLongerThanItsLimit) {
  EXPECT_FALSE(longerThan(std::nullopt, 0));
  EXPECT_FALSE(longerThan(std::string("活动"), 2));
  EXPECT_TRUE(longerThan(std::string("活动"), 1));
  EXPECT_FALSE(longerThan(std::string(""), 0));
}

}  // namespace
}  // namespace orv::text
