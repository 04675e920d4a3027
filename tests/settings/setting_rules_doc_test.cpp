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

#include <nlohmann/json.hpp>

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
    // A typed key is bounded: a number or text by both ends, a word by its choices.
    if (r.type == "word") EXPECT_GE(settingWords(r).size(), 2u) << r.key;
    else if (!r.type.empty() && r.type != "boolean") EXPECT_TRUE(r.min && r.max) << r.key;
    if (!isBusinessRuleEntry(r)) continue;
    EXPECT_FALSE(r.type.empty()) << r.key;
    EXPECT_FALSE(r.group.empty()) << r.key;
  }
}

// The words the table lists for the mail security are the ones the senders take; the values the
// readers would misread are refused.
TEST(SettingRulesDoc, TypedKeysRefuseWhatTheirReadersMisread) {
  struct Case {
    const char* key;
    nlohmann::json value;
    bool fits;
  };
  const Case cases[] = {
      {"disk.price_per_gb_cents", -100, false},
      {"disk.price_per_gb_cents", "abc", false},
      {"disk.price_per_gb_cents", 100000000, false},
      {"disk.price_per_gb_cents", "250", true},
      {"disk.price_per_gb_cents", 0, true},
      {"recharge.expire_minutes", -1, false},
      {"recharge.expire_minutes", 0, false},
      {"recharge.expire_minutes", 45, true},
      {"notification.email.smtp_port", "abc", false},
      {"notification.email.smtp_port", 70000, false},
      {"notification.email.smtp_port", "587", true},
      {"notification.email.smtp_security", "tls", false},
      {"notification.email.smtp_security", 1, false},
      {"notification.email.smtp_security", "STARTTLS", true},
      {"notification.email.smtp_security", " none ", true},
      {"notification.email.smtp_security", "plain", true},
      {"notification.email.smtp_timeout", 0, false},
      {"notification.email.enabled", "maybe", false},
      {"notification.email.enabled", "on", true},
      {"notification.email.smtp_from_name", "Shop\r\nBcc: x@example.com", false},
      {"platform.site_name", nlohmann::json::object({{"a", 1}}), false},
      {"platform.site_name", "My\nShop", false},
      {"platform.site_name", std::string(300, 'x'), false},
      {"platform.site_name", "My Shop", true},
      {"frontend.auth_background_type", "gif", false},
      {"frontend.auth_background_type", "image", true},
  };
  for (const Case& c : cases) {
    const SettingRule* r = findSettingRule(c.key);
    ASSERT_NE(r, nullptr) << c.key;
    EXPECT_EQ(settingValueProblem(*r, c.value).empty(), c.fits) << c.key << " = " << c.value.dump();
  }
  const SettingRule* security = findSettingRule("notification.email.smtp_security");
  EXPECT_EQ(wordList(*security), "ssl, starttls, none or plain");
  EXPECT_NE(settingRulesMarkdown().find("ssl, starttls, none or plain"), std::string::npos);
}

}  // namespace
}  // namespace orv::settings
