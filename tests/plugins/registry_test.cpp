#include "plugins/registry.h"

#include <gtest/gtest.h>

#include <sstream>

#include "plugin_fixture.h"

namespace orv::plugins {
namespace {

using namespace orv::plugins::testing;

TEST(DirectoryRegistryTest, RootsAreCleanedAbsoluteAndUnique) {
  DirectoryRegistry r({" data/plugins ", "", "plugins", "data/plugins/", "  "});
  std::string cwd = fs::current_path().string();
  EXPECT_EQ(r.Roots(), (std::vector<std::string>{cwd + "/data/plugins", cwd + "/plugins"}));
}

TEST(DirectoryRegistryTest, LaterRootWinsForTheSameID) {
  TempDir tmp;
  WritePlugin(tmp.path() / "first" / "sms1" / "2.0.0", BasicManifest("sms1", "sms", "2.0.0"));
  WritePlugin(tmp.path() / "second" / "sms1", BasicManifest("sms1", "sms", "1.0.0"));
  DirectoryRegistry r({(tmp.path() / "first").string(), (tmp.path() / "second").string()});
  Manifest m = r.Get("sms1");
  EXPECT_EQ(m.Version, "1.0.0");
  EXPECT_EQ(m.Dir, (tmp.path() / "second" / "sms1").string());
  EXPECT_EQ(Ids(r.ListAll("")), std::vector<std::string>{"sms1@1.0.0"});
}

TEST(DirectoryRegistryTest, HighestVersionWithinARootIsServed) {
  TempDir tmp;
  WritePlugin(tmp.path() / "sms1" / "1.10.0", BasicManifest("sms1", "sms", "1.10.0"));
  WritePlugin(tmp.path() / "sms1" / "1.9.0", BasicManifest("sms1", "sms", "1.9.0"));
  WritePlugin(tmp.path() / "sms1" / "1.2.0", BasicManifest("sms1", "sms", "1.2.0"));
  DirectoryRegistry r({tmp.str()});
  EXPECT_EQ(r.Get(" sms1 ").Version, "1.10.0");
  EXPECT_EQ(r.Get("sms1").Dir, (tmp.path() / "sms1" / "1.10.0").string());
}

TEST(DirectoryRegistryTest, ScanLayoutsTwoLevelsDeep) {
  TempDir tmp;
  WritePlugin(tmp.path(), BasicManifest("root-plugin"));                    // the root itself
  WritePlugin(tmp.path() / "byhand", BasicManifest("byhand"));              // first level
  WritePlugin(tmp.path() / "byhand" / "hidden", BasicManifest("hidden"));   // hidden below it
  WritePlugin(tmp.path() / "inst" / "1.0.0", BasicManifest("inst"));        // second level
  WritePlugin(tmp.path() / "deep" / "a" / "b", BasicManifest("too-deep"));  // third level
  DirectoryRegistry r({tmp.str()});
  EXPECT_EQ(Ids(r.ListAll("")), (std::vector<std::string>{"byhand@1.0.0", "inst@1.0.0", "root-plugin@1.0.0"}));
}

TEST(DirectoryRegistryTest, ListingFiltersAndSorts) {
  TempDir tmp;
  WritePlugin(tmp.path() / "b", BasicManifest("b", "sms"));
  WritePlugin(tmp.path() / "a", BasicManifest("a", "email"));
  WritePlugin(tmp.path() / "A", BasicManifest("A", "sms"));
  WritePlugin(tmp.path() / "off", BasicManifest("off", "sms"));
  WriteText(tmp.path() / "off" / "plugin.state.json", R"({"enabled": false})");
  DirectoryRegistry r({tmp.str()});

  EXPECT_EQ(Ids(r.List("")), (std::vector<std::string>{"A@1.0.0", "a@1.0.0", "b@1.0.0"}));
  EXPECT_EQ(Ids(r.List("SMS")), (std::vector<std::string>{"A@1.0.0", "b@1.0.0"}));
  EXPECT_EQ(Ids(r.ListAll("sms")), (std::vector<std::string>{"A@1.0.0", "b@1.0.0", "off@1.0.0"}));
  EXPECT_TRUE(r.List("payment").empty());
  EXPECT_FALSE(r.Get("off").Enabled);  // disabled plugins are found
}

TEST(DirectoryRegistryTest, LookupErrors) {
  TempDir tmp;
  WritePlugin(tmp.path() / "sms1", BasicManifest("sms1", "sms"));
  WritePlugin(tmp.path() / "off", BasicManifest("off", "sms"));
  WriteText(tmp.path() / "off" / "plugin.state.json", R"({"enabled": false, "status": "disabled"})");
  DirectoryRegistry r({tmp.str()});

  struct Case {
    std::string id, capability;
    Error::Kind kind;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"nope", "sms", Error::Kind::NotFound, "plugin not found"},
           {"sms1", "email", Error::Kind::CapabilityMissing, "plugin capability missing: sms1 does not provide email"},
           {"off", "sms", Error::Kind::Disabled, "plugin disabled: off"},
           // capability is checked before the enabled state
           {"off", "email", Error::Kind::CapabilityMissing, "plugin capability missing: off does not provide email"}}) {
    Error e = CatchError([&] { r.Resolve(c.id, c.capability); });
    EXPECT_EQ(e.kind(), c.kind) << c.id;
    EXPECT_EQ(std::string(e.what()), c.text);
  }
  EXPECT_EQ(r.Resolve("sms1", "sms").ID, "sms1");
}

TEST(DirectoryRegistryTest, MissingRootsGiveAnEmptyCatalogue) {
  TempDir tmp;
  DirectoryRegistry r({(tmp.path() / "none").string()});
  EXPECT_TRUE(r.List("").empty());
  EXPECT_EQ(CatchError([&] { r.Get("x"); }).kind(), Error::Kind::NotFound);

  // An empty registry scans again on each lookup, so a plugin added later is found.
  WritePlugin(tmp.path() / "none" / "late", BasicManifest("late"));
  EXPECT_EQ(r.Get("late").ID, "late");
}

TEST(DirectoryRegistryTest, BrokenManifestIsSkippedAndLogged) {
  TempDir tmp;
  WritePlugin(tmp.path() / "good", BasicManifest("good"));
  WriteText(tmp.path() / "blank" / "plugin.json", R"({"id": " "})");
  WriteText(tmp.path() / "garbage" / "plugin.json", "{not json");
  std::stringstream logs;
  auto logger = std::make_shared<log::Logger>(logs, log::Level::Debug);
  DirectoryRegistry r({tmp.str()}, logger);

  EXPECT_EQ(Ids(r.List("")), std::vector<std::string>{"good@1.0.0"});
  EXPECT_EQ(r.Resolve("good", "sms").ID, "good");
  std::string text = logs.str();
  EXPECT_NE(text.find("plugin manifest skipped"), std::string::npos);
  EXPECT_NE(text.find("invalid plugin manifest: id: " + (tmp.path() / "blank" / "plugin.json").string()),
            std::string::npos);
  EXPECT_NE(text.find((tmp.path() / "garbage" / "plugin.json").string()), std::string::npos);
}

TEST(DirectoryRegistryTest, FailedRefreshKeepsThePreviousCatalogue) {
  TempDir tmp;
  WritePlugin(tmp.path() / "root" / "p1", BasicManifest("p1"));
  DirectoryRegistry r({(tmp.path() / "root").string()});
  r.Refresh();
  fs::remove_all(tmp.path() / "root");
  WriteText(tmp.path() / "root", "a file");
  Error e = CatchError([&] { r.Refresh(); });
  EXPECT_EQ(std::string(e.what()), "plugin root is not a directory: " + (tmp.path() / "root").string());
  EXPECT_EQ(r.Get("p1").ID, "p1");
}

}  // namespace
}  // namespace orv::plugins
