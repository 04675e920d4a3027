/*
 * Checks the start-up migration that turns provider settings such as mode.email.x into plugin:x
 * and switches the named plugin on. One table test covers how the id is cut out of the old value;
 * the others share a fixture that joins a test database, a plugin root in a temporary folder and a
 * Service over that root. Those tests put plugins on disk, seed rows in system_settings, run the
 * migration, and then compare the stored rows and, where it matters, the plugin's enabled flag and
 * the captured log.
 */
#include "plugins/legacy_migration.h"

#include <gtest/gtest.h>

#include <sstream>

#include "plugin_fixture.h"
#include "support/db_fixture.h"
#include "support/seed.h"
#include "support/wait.h"

namespace orv::plugins {
namespace {

using namespace orv::plugins::testing;

// Outer spaces are dropped, the prefix must match in exact case, and the id ends at the next dot.
// So "mode.email.smtp_mail.default" gives smtp_mail, while "mode.sms..x" has an empty part where
// the id belongs and gives nothing.
TEST(LegacyProviderPluginIDTest, Rules) {
  struct Case {
    std::string provider, capability, id;
  } cases[] = {
      {"mode.email.smtp_mail.default", "email", "smtp_mail"},
      {"  mode.sms.aliyun-sms  ", "sms", "aliyun-sms"},
      {"mode.verification.face_01", "verification", "face_01"},
      {"mode.email.x", "sms", ""},           // another capability's prefix
      {"mode.sms.", "sms", ""},              // nothing after the prefix
      {"mode.sms..x", "sms", ""},
      {"mode.sms.a b", "sms", ""},
      {"mode.sms.caf\xC3\xA9", "sms", ""},  // non-ASCII letter
      {"Mode.sms.x", "sms", ""},
      {"plugin:x", "sms", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(legacyProviderPluginID(c.provider, c.capability), c.id) << c.provider;
  }
}

class LegacyMigrationTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Plugins are installed after this point and most tests call no Refresh, so the migration has
    // to see folders added since the service was built.
    service_ = NewService({root().string()}, testsupport::kCallDeadline, nullptr);
  }

  fs::path root() const { return dir_.path() / "root"; }

  // An installed version (root/id/1.0.0) with its state file.
  void Installed(const std::string& id, const std::string& type, bool enabled) {
    fs::path dir = WritePlugin(root() / id / "1.0.0", BasicManifest(id, type));
    WriteText(dir / "plugin.state.json", enabled ? R"({"enabled": true})" : R"({"enabled": false})");
  }

  // Gives the column text as stored, so a JSON string keeps its quotes. A missing row and a NULL
  // value both come back as nullopt.
  std::optional<std::string> Stored(const std::string& key) {
    auto row = pool().QueryRow("SELECT `value` FROM system_settings WHERE `key` = ?", {key});
    return row ? row->GetOpt<std::string>(0) : std::nullopt;
  }

  // The number of rewritten settings is read from the success lines in the log, so this text must
  // match the migration's message exactly. Each call replaces logs_, which keeps counts to a
  // single run.
  size_t Migrate() {
    std::stringstream out;
    auto logger = std::make_shared<log::Logger>(out, log::Level::Debug);
    migrateLegacyPluginProviders(pool(), service_, logger);
    logs_ = out.str();
    return Count("migrated legacy provider to Orvane plugin");
  }

  // Lines of the last Migrate holding `text`.
  size_t Count(const std::string& text) const {
    size_t lines = 0;
    // Counts occurrences, so the result is a number of lines only while the text appears at most
    // once per line.
    for (size_t p = logs_.find(text); p != std::string::npos; p = logs_.find(text, p + 1)) ++lines;
    return lines;
  }

  std::string logs_;

  // Declared before service_ and so destroyed after it: the folder outlives the fixture's hold on
  // the service.
  TempDir dir_;
  std::shared_ptr<Service> service_;
};

TEST_F(LegacyMigrationTest, RewritesLegacyValueAndEnablesThePlugin) {
  Installed("smtp_mail", "email", false);
  testsupport::SeedSetting(pool(), "notification.email.provider", "mode.email.smtp_mail.default");

  EXPECT_EQ(Migrate(), 1u);
  EXPECT_EQ(Stored("notification.email.provider"), "\"plugin:smtp_mail\"");
  EXPECT_TRUE(service_->Manifest("smtp_mail").Enabled);
  // The file was seeded with enabled alone, so the added status shows that enabling rewrote it on
  // disk.
  EXPECT_EQ(ReadText(root() / "smtp_mail" / "1.0.0" / "plugin.state.json"),
            "{\n  \"enabled\": true,\n  \"status\": \"enabled\"\n}");

  // A second start changes nothing.
  EXPECT_EQ(Migrate(), 0u);
  EXPECT_EQ(Stored("notification.email.provider"), "\"plugin:smtp_mail\"");
}

TEST_F(LegacyMigrationTest, BareTextValuesAreReadToo) {
  Installed("aliyun", "sms", true);
  Installed("face", "verification", true);
  // The raw seed stores the text without adding JSON quotes. Neither value is valid JSON, so both
  // are read as plain text, less the spaces or the stray quote.
  testsupport::SeedSettingRaw(pool(), "notification.sms.provider", " mode.sms.aliyun ");
  testsupport::SeedSettingRaw(pool(), "verification.provider", "\"mode.verification.face");  // stray quote

  EXPECT_EQ(Migrate(), 2u);
  EXPECT_EQ(Stored("notification.sms.provider"), "\"plugin:aliyun\"");
  EXPECT_EQ(Stored("verification.provider"), "\"plugin:face\"");
}

TEST_F(LegacyMigrationTest, UnusableValuesStayAsTheyAre) {
  Installed("mailer", "email", true);
  Installed("texter", "sms", false);
  struct Case {
    std::string key;
    std::optional<std::string> raw;
  } cases[] = {
      {"notification.sms.provider", "\"mode.email.mailer\""},   // prefix of another capability
      {"notification.email.provider", "\"mode.email.ghost\""},  // not installed
      {"verification.provider", "\"mode.verification.texter\""},  // installed without the capability
  };
  for (const auto& c : cases) testsupport::SeedSettingRaw(pool(), c.key, c.raw);
  testsupport::SeedSetting(pool(), "site.other", "mode.email.mailer");  // not a provider setting

  EXPECT_EQ(Migrate(), 0u);
  for (const auto& c : cases) EXPECT_EQ(Stored(c.key), c.raw) << c.key;
  EXPECT_EQ(Stored("site.other"), "\"mode.email.mailer\"");
  EXPECT_FALSE(service_->Manifest("texter").Enabled);  // never enabled by a skipped row

  // NULL values and JSON null are skipped too.
  testsupport::SeedSettingRaw(pool(), "notification.email.provider", std::nullopt);
  testsupport::SeedSettingRaw(pool(), "notification.sms.provider", "null");
  EXPECT_EQ(Migrate(), 0u);
}

// Only plugins of the install root can be switched on. A disabled plugin found elsewhere, in a
// later root or placed by hand without a version folder, is reported and skipped; start-up goes
// on and the other settings are still migrated.
TEST_F(LegacyMigrationTest, PluginsThatCannotBeEnabledAreSkippedWithAWarning) {
  fs::path later = dir_.path() / "later";
  service_ = NewService({root().string(), later.string()}, testsupport::kCallDeadline, nullptr);
  struct Case {
    std::string label;
    fs::path dir;
  } cases[] = {
      {"in a later root", later / "mailer" / "1.0.0"},
      {"by hand in the install root", root() / "mailer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clearing both roots leaves mailer in one place per case; the Refresh below makes the service
    // drop what it knew from the case before.
    fs::remove_all(root());
    fs::remove_all(later);
    WritePlugin(c.dir, BasicManifest("mailer", "email"));
    WriteText(c.dir / "plugin.state.json", R"({"enabled": false})");
    Installed("texter", "sms", false);
    service_->Refresh();
    // Seeding again restores the old values, since the first case leaves the sms row as
    // plugin:texter.
    testsupport::SeedSetting(pool(), "notification.email.provider", "mode.email.mailer");
    testsupport::SeedSetting(pool(), "notification.sms.provider", "mode.sms.texter");

    // The one success is texter, which sits in the install root with a version folder.
    EXPECT_NO_THROW(EXPECT_EQ(Migrate(), 1u));
    EXPECT_EQ(Count("level=WARN"), 1u) << logs_;
    EXPECT_EQ(Count("legacy provider migration skipped"), 1u) << logs_;
    EXPECT_NE(logs_.find("setting=notification.email.provider"), std::string::npos) << logs_;
    EXPECT_EQ(Stored("notification.email.provider"), "\"mode.email.mailer\"");
    EXPECT_FALSE(service_->Manifest("mailer").Enabled);
    EXPECT_EQ(Stored("notification.sms.provider"), "\"plugin:texter\"");
  }
}

TEST_F(LegacyMigrationTest, NothingToDoWithoutDatabaseOrPlugins) {
  testsupport::SeedSetting(pool(), "notification.email.provider", "mode.email.smtp_mail");
  Installed("smtp_mail", "email", false);
  // The calls that must change nothing come first, because the working call at the end rewrites
  // the row they are checked against.
  db::Pool none;
  migrateLegacyPluginProviders(none, service_, nullptr);
  migrateLegacyPluginProviders(pool(), nullptr, nullptr);
  EXPECT_EQ(Stored("notification.email.provider"), "\"mode.email.smtp_mail\"");
  // Without a logger the rewrite still happens.
  migrateLegacyPluginProviders(pool(), service_, nullptr);
  EXPECT_EQ(Stored("notification.email.provider"), "\"plugin:smtp_mail\"");
}

}  // namespace
}  // namespace orv::plugins
