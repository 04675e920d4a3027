// Public views of provision plugins: stand-alone manifest files found from the working
// directory, installed plugins, product pages with their HTML files, and manage actions.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "domain/commerce/catalog/plugin_views.h"
#include "plugins/plugin_fixture.h"
#include "plugins/service.h"
#include "support/wait.h"

namespace orv::commerce {
namespace {

namespace fs = std::filesystem;
using plugins::testing::TempDir;
using plugins::testing::WriteText;

// Runs the test from <tmp>/work/app, so the stand-alone roots are <tmp>/work (..), the app
// directory itself (.) and <tmp> (../..).
class PluginViews : public ::testing::Test {
 protected:
  // The old working directory is read before it is changed, and app_ must exist before
  // fs::current_path can enter it.
  void SetUp() override {
    saved_ = fs::current_path();
    app_ = tmp_.path() / "work" / "app";
    fs::create_directories(app_);
    fs::current_path(app_);
  }
  // The working directory belongs to the whole process, so without this step later tests would run
  // from this test's folder. TearDown also runs before tmp_ is destroyed.
  void TearDown() override { fs::current_path(saved_); }

  // backend/mode/provision/<id>/plugin.json under `root`; returns the plugin directory.
  static fs::path Standalone(const fs::path& root, const std::string& id, const Json& manifest) {
    // The folder name is the id a lookup uses. The manifest is written as given, so a test can
    // leave out its id or make it disagree with the folder.
    fs::path dir = root / "backend" / "mode" / "provision" / id;
    WriteText(dir / "plugin.json", manifest.dump());
    return dir;
  }
  fs::path Parent() const { return app_.parent_path(); }

  // Turns the outcome of a lookup into text that can be compared. A call that succeeds yields "(no
  // error)", so a missing refusal fails the comparison instead of passing unnoticed.
  static std::string Error(std::string_view id) {
    try {
      publicProvisionManifest(id);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }

  TempDir tmp_;
  // Working directory from before the test, put back by TearDown.
  fs::path saved_;
  fs::path app_;
};

// The two messages tell the cases apart: a malformed id is refused for its form, while "ghost" is
// well formed and merely has no manifest under any root.
TEST_F(PluginViews, UnsafeIdsAreRefusedBeforeAnyFileIsTouched) {
  for (const char* id : {"a.b", "a b", "a/b", "a\\b", "", "  ", ".."}) {
    EXPECT_EQ(Error(id), "invalid plugin id") << id;
  }
  EXPECT_TRUE(safePluginID("Cloud_vm-2"));
  EXPECT_EQ(Error("ghost"), "provision plugin ghost not found");
}

TEST_F(PluginViews, StandaloneManifestIsReducedToPublicKeys) {
  // The manifest's own id differs from its folder name, and name, version, capabilities and
  // product_page are left out so that their defaults show.
  Standalone(Parent(), "vmx",
             {{"id", "something-else"},
              {"type", "provision"},
              {"runtime", "process"},
              {"config_schema", {{"fields", Json::array()}}},
              {"enabled", true},
              {"docs", "internal"},
              {"manage_actions", Json::array({{{"key", "reboot"}}})}});
  // Blanks around the id are trimmed before the lookup, and the view carries the requested id
  // rather than "something-else" from the manifest.
  Json view = publicProvisionManifest(" vmx ");
  EXPECT_EQ(view["id"], "vmx");
  // A missing name falls back to the id.
  EXPECT_EQ(view["name"], "vmx");
  EXPECT_EQ(view["version"], "1.0.0");
  EXPECT_EQ(view["capabilities"], Json::array());
  EXPECT_EQ(view["product_page"], Json::parse(R"({"layout":"tabs","tabs":[],"purchase_fields":[]})"));
  for (const char* hidden : {"runtime", "config_schema", "enabled", "docs"}) EXPECT_FALSE(view.contains(hidden)) << hidden;
  EXPECT_EQ(view["manage_actions"][0]["key"], "reboot");

  Standalone(Parent(), "nullcaps", {{"type", "provision"}, {"capabilities", nullptr}, {"name", "N"}});
  // Only a missing capabilities key gets the [] default; a key that is present with null stays
  // null.
  EXPECT_EQ(publicProvisionManifest("nullcaps")["capabilities"], nullptr);

  Standalone(Parent(), "pay", {{"type", "payment"}});
  EXPECT_EQ(Error("pay"), "plugin pay is not a provision plugin");
}

TEST_F(PluginViews, RootsAreTriedParentThenWorkingDirectoryThenTwoUp) {
  // The manifests are added from the weakest root to the strongest, so each new one has to win
  // over those already there. Repeating the same id also shows that a lookup sees files written
  // since the previous call.
  Standalone(tmp_.path(), "order", {{"type", "provision"}, {"name", "two-up"}});
  EXPECT_EQ(publicProvisionManifest("order")["name"], "two-up");
  Standalone(app_, "order", {{"type", "provision"}, {"name", "here"}});
  EXPECT_EQ(publicProvisionManifest("order")["name"], "here");
  fs::path dir = Standalone(Parent(), "order", {{"type", "provision"}, {"name", "parent"}});
  EXPECT_EQ(publicProvisionManifest("order")["name"], "parent");
  EXPECT_EQ(provisionPluginManifestPath("order"), (dir / "plugin.json").string());
}

TEST_F(PluginViews, PageFilesStayInsideThePluginDirectory) {
  // The file lies outside the plugin directory <tmp>/work/backend/mode/provision/pages. Five steps
  // up from there reach <tmp>, so the "up" tab's path really names this file, and an empty result
  // means refusal rather than a miss.
  WriteText(tmp_.path() / "secret.html", "SECRET");
  fs::path dir = Standalone(
      Parent(), "pages",
      {{"type", "provision"},
       {"product_page",
        {{"summary_html", "direct"},
         {"summary_html_file", "summary.html"},
         {"empty_state_html_file", "empty.html"},
         {"tabs", Json::array({
                      {{"key", "in"}, {"label", "In"}, {"html_file", "tabs/in.html"}},
                      {{"key", "up"}, {"label", "Up"}, {"html_file", "../../../../../secret.html"}},
                      {{"key", "abs"}, {"label", "Abs"}, {"html_file", (tmp_.path() / "secret.html").string()}},
                      {{"key", "link"}, {"label", "Link"}, {"html_file", "leak.html"}},
                      {{"key", "inner"}, {"label", "Inner"}, {"html_file", "alias.html"}},
                      {{"key", "dir"}, {"label", "Dir"}, {"html_file", "tabs"}},
                      {{"key", "given"}, {"label", ""}, {"html", "<b>given</b>"}, {"html_file", "tabs/in.html"}},
                      {{"key", "nolabel"}, {"html", "x"}},
                      {{"key", "nulllabel"}, {"label", nullptr}},
                      "not an object",
                  })},
         {"purchase_fields", Json::array({{{"key", "hostname"}, {"label", "Host"}},
                                          {{"key", "ssh"}, {"label", "SSH"}, {"type", "textarea"}, {"required", true}},
                                          {{"key", "nolabel"}}})}}}});
  WriteText(dir / "tabs" / "in.html", "<p>in</p>");
  WriteText(dir / "empty.html", "nothing yet");
  // Both links sit inside the plugin directory and differ only in their target. The check
  // therefore has to follow the link: leak.html leads outside and is refused, alias.html leads to
  // tabs/in.html and is read.
  fs::create_symlink(tmp_.path() / "secret.html", dir / "leak.html");
  fs::create_symlink(dir / "tabs" / "in.html", dir / "alias.html");

  Json page = publicProvisionManifest("pages")["product_page"];
  // Text given directly in the manifest wins over the file key; summary.html is not even written
  // here.
  EXPECT_EQ(page["summary_html"], "direct");
  EXPECT_EQ(page["empty_state_html"], "nothing yet");
  EXPECT_EQ(page["layout"], "tabs");
  EXPECT_FALSE(page.contains("summary_html_file"));  // not a public page key

  // Tabs are indexed by key so that the checks below do not depend on their position.
  std::map<std::string, Json> tabs;
  for (const auto& t : page["tabs"]) tabs[t["key"].get<std::string>()] = t["html"];
  // Ten entries go in and three are dropped: the one without a label, the one with a null label
  // and the one that is not an object. The "given" tab stays, because an empty label is still a
  // string.
  EXPECT_EQ(page["tabs"].size(), 7u);
  EXPECT_EQ(tabs["in"], "<p>in</p>");
  // A refused file leaves the tab in place with empty html; it does not make the whole view fail.
  EXPECT_EQ(tabs["up"], "");
  EXPECT_EQ(tabs["abs"], "");
  EXPECT_EQ(tabs["link"], "");
  EXPECT_EQ(tabs["inner"], "<p>in</p>");
  // The path is inside the plugin but names a directory, so there is no text to read.
  EXPECT_EQ(tabs["dir"], "");
  EXPECT_EQ(tabs["given"], "<b>given</b>");
  EXPECT_EQ(page["tabs"][0]["html_file"], "tabs/in.html");  // tab keys are kept

  // Three fields go in; the one without a label is dropped. The size is asserted because the lines
  // below index into the array.
  ASSERT_EQ(page["purchase_fields"].size(), 2u);
  // The first field gives neither type nor required, so it shows the defaults; the second shows
  // that given values are kept.
  EXPECT_EQ(page["purchase_fields"][0]["type"], "text");
  EXPECT_EQ(page["purchase_fields"][0]["required"], false);
  EXPECT_EQ(page["purchase_fields"][1]["type"], "textarea");
  EXPECT_EQ(page["purchase_fields"][1]["required"], true);
}

TEST_F(PluginViews, ReadPluginTextRefusesEscapes) {
  fs::path dir = tmp_.path() / "plug";
  WriteText(dir / "a.html", "A");
  WriteText(tmp_.path() / "plugx" / "b.html", "B");
  EXPECT_EQ(readPluginText(dir.string(), "a.html"), "A");
  // The folder "sub" does not exist, so the path has to be reduced by its text to a.html before it
  // is opened.
  EXPECT_EQ(readPluginText(dir.string(), "./sub/../a.html"), "A");
  // The path of plugx begins with the same characters as that of plug, so comparing plain string
  // prefixes would let this file through. The comparison has to respect whole path segments.
  EXPECT_EQ(readPluginText(dir.string(), "../plugx/b.html"), "");  // a sibling sharing the prefix
  EXPECT_EQ(readPluginText(dir.string(), " "), "");
  EXPECT_EQ(readPluginText(dir.string(), "missing.html"), "");
  // An absolute path is refused as such, so the result does not depend on whether the host has
  // this file.
  EXPECT_EQ(readPluginText(dir.string(), "/etc/hostname"), "");
}

TEST(PluginViewsInstalled, ViewOfAnInstalledManifest) {
  plugins::Manifest m;
  m.SchemaVersion = 1;
  m.ID = "vm";
  m.Type = "provision";
  m.Name = "VM";
  m.Version = "2.0.0";
  m.Runtime = "jsonrpc-stdio";
  // A blank provider counts as missing and is replaced by "plugin:" followed by the id.
  m.Provider = "  ";
  m.Capabilities = {"provision"};
  m.ConfigSchema = {{"fields", Json::array({{{"key", "token"}}})}};
  m.Endpoint = "bin/vm";
  m.Enabled = false;
  Json view = publicOrvanePluginManifest(m);
  // The status text is derived from Enabled, which is false here.
  EXPECT_EQ(view["status"], "disabled");
  EXPECT_EQ(view["enabled"], false);
  EXPECT_EQ(view["provider"], "plugin:vm");
  // The list is lifted out of ConfigSchema's "fields". A list the manifest does not supply, such
  // as upstream_param_fields, comes out as [].
  EXPECT_EQ(view["config_fields"], Json::array({{{"key", "token"}}}));
  EXPECT_EQ(view["upstream_param_fields"], Json::array());
  // Unlike the stand-alone view, this one leaves an unset action list null and adds no default
  // layout to the product page.
  EXPECT_EQ(view["manage_actions"], nullptr);
  EXPECT_EQ(view["product_page"], Json::parse(R"({"tabs":[],"purchase_fields":[]})"));
  EXPECT_FALSE(view.contains("endpoint"));
  EXPECT_FALSE(view.contains("dir"));

  // A null schema removes the key from the view, whereas an empty capability list keeps its key
  // with the value null.
  m.ConfigSchema = nullptr;
  m.Capabilities.clear();
  EXPECT_FALSE(publicOrvanePluginManifest(m).contains("config_schema"));
  EXPECT_EQ(publicOrvanePluginManifest(m)["capabilities"], nullptr);
}

TEST_F(PluginViews, ProductViewPrefersInstalledProvisionPlugins) {
  fs::path root = tmp_.path() / "installed";
  plugins::testing::WritePlugin(root / "vm", {{"id", "vm"}, {"type", "provision"}, {"name", "Installed VM"},
                                              {"version", "1.0.0"}});
  // The id "mail" exists twice: installed as an email plugin and stand-alone as a provision
  // plugin. The installed one must not hide the other.
  plugins::testing::WritePlugin(root / "mail", {{"id", "mail"}, {"type", "email"}, {"name", "Mail"},
                                                {"version", "1.0.0"}});
  Standalone(Parent(), "mail", {{"type", "provision"}, {"name", "Stand-alone mail"}});
  std::stringstream log;
  Service s;
  s.logger = std::make_shared<log::Logger>(log, log::Level::Debug);
  s.plugins = plugins::NewService({root.string()}, testsupport::kCallDeadline, nullptr);

  Product p;
  p.APIType = "plugin";
  p.APIIdentifier = "vm";
  EXPECT_EQ((*publicPluginForProduct(s, p))["name"], "Installed VM");
  p.APIIdentifier = "mail";  // installed, but not a provision plugin
  EXPECT_EQ((*publicPluginForProduct(s, p))["name"], "Stand-alone mail");

  // An empty identifier or another API type means the product has no plugin. That is a normal
  // case, so nothing may be logged.
  p.APIIdentifier = "";
  EXPECT_EQ(publicPluginForProduct(s, p), std::nullopt);
  p.APIType = "zjmf_finance";
  p.APIIdentifier = "vm";
  EXPECT_EQ(publicPluginForProduct(s, p), std::nullopt);
  // This check has to come before the failing lookup below, because the stream keeps everything
  // logged so far.
  EXPECT_EQ(log.str(), "");

  p.APIType = "plugin";
  p.APIIdentifier = "nowhere";
  // A plugin product whose manifest cannot be found yields no view and a log entry naming the
  // plugin; the exception does not reach the caller.
  EXPECT_EQ(publicPluginForProduct(s, p), std::nullopt);
  EXPECT_NE(log.str().find("provision plugin manifest unavailable"), std::string::npos);
  EXPECT_NE(log.str().find("plugin=nowhere"), std::string::npos);
}

TEST(PluginViewsActions, AdminActionsAreHiddenFromCustomers) {
  // The audience is compared without regard to case or surrounding blanks, so a, b and c are
  // hidden. An audience that is missing or not a string does not hide an action, and an entry that
  // is not an object is dropped, which leaves d, e and f.
  Json view = {{"manage_actions", Json::array({{{"key", "a"}, {"audience", "Admin"}},
                                               {{"key", "b"}, {"audience", " admin "}},
                                               {{"key", "c"}, {"audience", "ADMIN"}},
                                               {{"key", "d"}, {"audience", "user"}},
                                               {{"key", "e"}, {"audience", 3}},
                                               {{"key", "f"}},
                                               "not an object"})}};
  Json visible = userVisiblePluginManageActions(view);
  ASSERT_EQ(visible.size(), 3u);
  EXPECT_EQ(visible[0]["key"], "d");
  EXPECT_EQ(visible[1]["key"], "e");
  EXPECT_EQ(visible[2]["key"], "f");
  // A view without actions gives an empty array, not null.
  EXPECT_EQ(userVisiblePluginManageActions(Json::object()), Json::array());
}

}  // namespace
}  // namespace orv::commerce
