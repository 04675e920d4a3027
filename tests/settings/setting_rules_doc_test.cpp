// docs/api.md carries the table of setting keys and business rules made from the one list in the
// code (settings/setting_rules.h), so the two cannot drift. With ORV_WRITE_SETTING_RULES_DOC=1 the
// test rewrites the part between the markers instead of comparing it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "settings/setting_rules.h"

namespace orv::settings {
namespace {

constexpr char kBegin[] = "<!-- BEGIN SETTING RULES -->";
constexpr char kEnd[] = "<!-- END SETTING RULES -->";
constexpr char kRegenerate[] = "cmake --build build --target setting-rules-doc";

std::filesystem::path ApiDoc() {
  const char* root = std::getenv("ORV_SOURCE_DIR");
  return std::filesystem::path(root ? root : ".") / "docs" / "api.md";
}

std::string ReadWhole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Generated() { return std::string(kBegin) + "\n\n" + settingRulesMarkdown() + "\n" + kEnd; }

TEST(SettingRulesDoc, ApiDocCarriesTheList) {
  const std::string text = ReadWhole(ApiDoc());
  const auto b = text.find(kBegin);
  const auto e = text.find(kEnd);
  ASSERT_TRUE(b != std::string::npos && e != std::string::npos && b < e)
      << ApiDoc() << " lacks the markers " << kBegin << " / " << kEnd;
  const std::string part = text.substr(b, e + std::string(kEnd).size() - b);
  if (std::getenv("ORV_WRITE_SETTING_RULES_DOC") != nullptr) {
    std::ofstream(ApiDoc(), std::ios::binary | std::ios::trunc) << text.substr(0, b) << Generated()
                                                                 << text.substr(e + std::string(kEnd).size());
    return;
  }
  EXPECT_EQ(part, Generated()) << "docs/api.md's table of settings differs from settings/setting_rules.h; "
                               << "regenerate it with: " << kRegenerate;
}

// Every business rule says what it is; the list names each key once.
TEST(SettingRulesDoc, EveryRuleIsComplete) {
  std::set<std::string> seen;
  for (const SettingRule& r : settingRules()) {
    const std::string id = std::string(r.key) + "/" + std::to_string(static_cast<int>(r.shape));
    EXPECT_TRUE(seen.insert(id).second) << r.key;
    EXPECT_FALSE(r.meaning.empty()) << r.key;
    if (!isTypedSettingRule(r)) continue;
    EXPECT_FALSE(r.label.empty()) << r.key;
    EXPECT_FALSE(r.group.empty()) << r.key;
    if (r.type != "boolean") EXPECT_TRUE(r.min && r.max) << r.key;
  }
}

}  // namespace
}  // namespace orv::settings
