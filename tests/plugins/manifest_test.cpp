/*
 * Fixes the rules for plugin ids, versions, provider strings and manifests, and the error type
 * that reports broken ones. Free functions run through tables of input and expected result,
 * Manifest methods run on objects filled by hand, and readManifest runs on files in a temporary
 * folder. There plugin.json describes the plugin, while plugin.state.json beside it decides the
 * enabled flag and status. Failures are caught as Error values, and their kind and message text
 * are both part of what is checked.
 */
#include "plugins/manifest.h"

#include <gtest/gtest.h>

#include "plugin_fixture.h"
#include "plugins/errors.h"

namespace orv::plugins {
namespace {

using namespace orv::plugins::testing;

// Nothing is trimmed or repaired: " a" is refused, not read as "a". Separators, colons and
// non-ASCII bytes are refused as well, while a leading dot is fine as long as some other character
// follows, as in ".a".
TEST(SafeIDTest, Rule) {
  struct Case {
    std::string text;
    bool safe;
  };
  for (const Case& c : std::vector<Case>{{"aliyun_sms", true},
                                         {"A.b-c_9", true},
                                         {"", false},
                                         {"a b", false},
                                         {" a", false},
                                         {"a/b", false},
                                         {"..\\x", false},
                                         {"caf\xc3\xa9", false},
                                         {"a:b", false},
                                         // Dots alone name the root or its parent as a folder.
                                         {".", false},
                                         {"..", false},
                                         {"...", false},
                                         {".a", true},
                                         {"a..", true}}) {
    EXPECT_EQ(SafeID(c.text), c.safe) << c.text;
  }
}

// Stricter than SafeID at the start, where ".1" and "-1" fail, but looser inside, where a plus
// sign may appear. The length limit is 64: a string of 64 ones passes and one of 65 fails.
TEST(SafeVersionTest, Rule) {
  struct Case {
    std::string text;
    bool safe;
  };
  // The row with the NUL byte gives its length of 5 explicitly. Built from the literal alone, the
  // string would stop at the NUL and become "1.0", which is a valid version.
  for (const Case& c : std::vector<Case>{{"1.0.0", true},
                                         {"2.0.0-rc.1+build_7", true},
                                         {"v1", true},
                                         {std::string(64, '1'), true},
                                         {std::string(65, '1'), false},
                                         {"", false},
                                         {".", false},
                                         {"..", false},
                                         {".1", false},
                                         {"-1", false},
                                         {" 1.0", false},
                                         {"1.0 ", false},
                                         {"1/2", false},
                                         {"1\\2", false},
                                         {std::string("1.0\0x", 5), false},
                                         {"1.0\n", false},
                                         {"1.0\x7f", false},
                                         {"1.\xc3\xa9", false}}) {
    EXPECT_EQ(SafeVersion(c.text), c.safe) << c.text;
  }
}

// Parts are compared as numbers, so 1.9.0 comes before 1.10.0 although plain byte order would say
// the opposite. The last pair has first parts too large for a 64-bit integer (the unsigned limit
// is 18446744073709551615), so the comparison must not depend on fitting them into one.
TEST(CompareVersionsTest, DottedNumbers) {
  struct Case {
    std::string lower, higher;
  };
  for (const Case& c : std::vector<Case>{{"1.9.0", "1.10.0"},
                                         {"1.2.0", "1.10.0"},
                                         {"0.0.0", "0.0.1"},
                                         {"9", "10"},
                                         {"1.0", "1.0.0"},            // fewer parts first
                                         {"1.0.0-beta", "1.0.0-rc"},  // same number: the rest by bytes
                                         {"1.0.0", "1.0.0-rc"},
                                         {"1.0.9rc", "1.0.10"},
                                         {"1.a", "1.1"},              // no number below any number
                                         {"1.01", "1.1"},             // equal as numbers: byte order decides
                                         {"99999999999999999999.0", "100000000000000000000.0"}}) {
    // Both directions are checked because an order used for sorting must change sign when its
    // arguments are swapped.
    EXPECT_LT(compareVersions(c.lower, c.higher), 0) << c.lower << " < " << c.higher;
    EXPECT_GT(compareVersions(c.higher, c.lower), 0) << c.higher << " > " << c.lower;
  }
  // Zero is expected here for identical text. Versions that are merely equal as numbers, such as
  // 1.01 and 1.1 above, still have a fixed order, so sorting them does not depend on where they
  // started.
  EXPECT_EQ(compareVersions("1.10.0", "1.10.0"), 0);
}

// Spaces are dropped around the whole value and again after the prefix, so " plugin: aliyun_sms "
// gives aliyun_sms. What remains must be a usable id: "plugin:stdio:abc" leaves "stdio:abc", whose
// colon is not allowed, and the result is empty. Old mode values also give an empty id.
TEST(PluginIDFromProviderTest, Prefixes) {
  struct Case {
    std::string value;
    std::string id;
  };
  for (const Case& c : std::vector<Case>{{" plugin: aliyun_sms ", "aliyun_sms"},
                                         {"vxpk:a", "a"},
                                         {"process:b.c", "b.c"},
                                         {"stdio:abc", "abc"},
                                         {"plugin:", ""},
                                         {"plugin:a b", ""},
                                         {"Plugin:abc", ""},
                                         {"mode.sms.x", ""},
                                         // The first matching prefix decides; no second try.
                                         {"plugin:stdio:abc", ""}}) {
    EXPECT_EQ(PluginIDFromProvider(c.value), c.id) << c.value;
  }
}

// Both the stored names and the requested one are compared without outer spaces and without regard
// to case.
TEST(ManifestTest, HasCapability) {
  Manifest sms;
  sms.Capabilities = {" sms "};
  EXPECT_TRUE(sms.HasCapability("SMS"));
  EXPECT_TRUE(sms.HasCapability(" sms"));
  EXPECT_FALSE(sms.HasCapability("email"));
  // A blank request demands nothing, so it is met even though no such capability is listed. A
  // caller that needs a certain capability has to pass a non-blank name.
  EXPECT_TRUE(sms.HasCapability(""));
  EXPECT_TRUE(sms.HasCapability("  "));

  Manifest by_type;
  by_type.Type = " Email ";
  by_type.Capabilities = {"verification"};
  EXPECT_TRUE(by_type.HasCapability("email"));  // the type is tried when no capability matches
  EXPECT_TRUE(by_type.HasCapability("VERIFICATION"));
}

TEST(ManifestTest, EntryForCurrentPlatformFallbacks) {
  const std::string platform(CurrentPlatformKey());
  const std::string os(CurrentOSKey());
  // The rest of the test relies on this platform: windows_only below fails only because none of
  // its keys match the host.
  EXPECT_EQ(platform, "linux-amd64");

  Manifest m;
  // Each step below takes away the current winner, which shows the search order: platform key,
  // system key, "default", then Endpoint. The result is trimmed, so " bin/p " comes back as
  // "bin/p".
  m.Entry = {{platform, " bin/p "}, {os, "bin/os"}, {"default", "bin/d"}};
  m.Endpoint = "bin/e";
  EXPECT_EQ(m.EntryForCurrentPlatform(), "bin/p");
  // A blank entry counts as absent, so the search moves on to the system key instead of returning
  // an empty path.
  m.Entry[platform] = "  ";
  EXPECT_EQ(m.EntryForCurrentPlatform(), "bin/os");
  m.Entry.erase(os);
  EXPECT_EQ(m.EntryForCurrentPlatform(), "bin/d");
  m.Entry.erase("default");
  EXPECT_EQ(m.EntryForCurrentPlatform(), "bin/e");

  // With no default and no Endpoint there is nothing to fall back on, so the call throws, and the
  // message names the platform that was looked for.
  Manifest windows_only;
  windows_only.Entry = {{"windows-amd64", "p.exe"}, {"windows", "p.exe"}};
  Error e = CatchError([&] { windows_only.EntryForCurrentPlatform(); });
  EXPECT_EQ(e.kind(), Error::Kind::InvalidManifest);
  EXPECT_EQ(std::string(e.what()), "invalid plugin manifest: entry for " + platform);
}

TEST(ManifestTest, ValidateRulesInOrder) {
  struct Case {
    std::string id, name, version, runtime, error;
  };
  // The first broken rule is the one reported, in the order id, name, version, runtime: the first
  // row breaks all four and yields the id error. The last row passes with runtime "x", so Validate
  // asks for some runtime but not for a known one.
  for (const Case& c : std::vector<Case>{{"", "", "", "", "invalid plugin manifest: id"},
                                         {"a b", "n", "1", "r", "invalid plugin manifest: id"},
                                         {"a", " ", "", "", "invalid plugin manifest: name"},
                                         {"a", "n", " ", "", "invalid plugin manifest: version"},
                                         {".", "n", "1", "r", "invalid plugin manifest: id"},
                                         {"a", "n", ".", "r", "invalid plugin manifest: version"},
                                         {"a", "n", std::string("1\0", 2), "r", "invalid plugin manifest: version"},
                                         {"a", "n", "1", "", "invalid plugin manifest: runtime"},
                                         {"a", "n", "1", "x", ""}}) {
    Manifest m;
    m.ID = c.id;
    m.Name = c.name;
    m.Version = c.version;
    m.Runtime = c.runtime;
    if (c.error.empty()) {
      EXPECT_NO_THROW(m.Validate());
      continue;
    }
    Error e = CatchError([&] { m.Validate(); });
    EXPECT_EQ(e.kind(), Error::Kind::InvalidManifest);
    EXPECT_EQ(std::string(e.what()), c.error);
  }
}

TEST(ReadManifestTest, DefaultsAndCarriedValues) {
  TempDir tmp;
  // Name, version, runtime and capabilities are left out, so the values checked below are filled
  // in by readManifest: the name from the id, the capabilities from the type. The enabled and
  // status keys hold the opposite of the expected result, which proves they are ignored, and
  // unknown_key must not cause an error.
  WriteText(tmp.path() / "p" / "plugin.json", R"({
    "schema_version": 0, "id": "mailer", "type": "email", "enabled": false, "status": "off",
    "config_schema": {"fields": [{"key": "host"}], "title": "t"}, "permissions": ["net"],
    "unknown_key": [1, 2]
  })");
  Manifest m = readManifest((tmp.path() / "p" / "plugin.json").string());
  EXPECT_EQ(m.SchemaVersion, 1);
  EXPECT_EQ(m.Name, "mailer");
  EXPECT_EQ(m.Version, "0.0.0");
  EXPECT_EQ(m.Runtime, "jsonrpc-stdio");
  EXPECT_TRUE(m.Enabled);  // never taken from plugin.json
  EXPECT_EQ(m.Status, "enabled");
  EXPECT_EQ(m.Capabilities, std::vector<std::string>{"email"});
  EXPECT_TRUE(m.HasCapability("email"));
  EXPECT_EQ(m.Dir, (tmp.path() / "p").string());
  // Nested schema data is carried through whole, including the title key next to the fields.
  EXPECT_EQ(m.ConfigSchema.dump(), R"({"fields":[{"key":"host"}],"title":"t"})");
  EXPECT_EQ(m.Permissions, Json::array({"net"}));
  // An absent section stays null and is not turned into an empty object.
  EXPECT_TRUE(m.Requirements.is_null());
}

// A state file that parses is obeyed, and a missing enabled key then means false, so "{}" disables
// the plugin. A file that is not JSON, or whose enabled is not a boolean, is treated like no file
// and leaves the plugin enabled. Without a status in the file, the text follows the flag.
TEST(ReadManifestTest, StateFile) {
  struct Case {
    const char* state;  // nullptr: no file
    bool enabled;
    std::string status;
  };
  for (const Case& c : std::vector<Case>{{nullptr, true, "enabled"},
                                         {R"({"enabled": true, "status": "beta"})", true, "beta"},
                                         {R"({"enabled": false})", false, "disabled"},
                                         {"{}", false, "disabled"},
                                         {"not json", true, "enabled"},
                                         {R"({"enabled": "yes"})", true, "enabled"}}) {
    TempDir tmp;
    WritePlugin(tmp.path(), BasicManifest("p"));
    if (c.state != nullptr) WriteText(tmp.path() / "plugin.state.json", c.state);
    Manifest m = readManifest((tmp.path() / "plugin.json").string());
    // A null char pointer must not be streamed, hence the substitute text for the case without a
    // file.
    EXPECT_EQ(m.Enabled, c.enabled) << (c.state ? c.state : "<none>");
    EXPECT_EQ(m.Status, c.status) << (c.state ? c.state : "<none>");
  }
}

TEST(ReadManifestTest, Failures) {
  struct Case {
    std::string body;
    std::string prefix;  // message up to the path or the decoder text
    bool path_last;      // the rule's text comes first, then the path
  };
  // A name made of spaces is refused, although a missing name would be filled from the id. Types
  // are strict: a number for the id, a string for the capabilities or 1.5 for the schema version
  // fails, and so does text after the closing brace.
  for (const Case& c : std::vector<Case>{{R"({"id": "  ", "name": "x"})", "invalid plugin manifest: id: ", true},
                                         {R"({"id": "a b"})", "invalid plugin manifest: id: ", true},
                                         {R"({"id": "a/b"})", "invalid plugin manifest: id: ", true},
                                         {"{\"id\": \"caf\xc3\xa9\"}", "invalid plugin manifest: id: ", true},
                                         {R"({"id": "ok", "name": "  "})", "invalid plugin manifest: name: ", true},
                                         {R"({"id": 5})", "invalid plugin manifest: ", false},
                                         {R"({"id": "a", "capabilities": "sms"})", "invalid plugin manifest: ", false},
                                         {R"({"id": "a", "entry": {"linux": 1}})", "invalid plugin manifest: ", false},
                                         {R"({"id": "a", "schema_version": 1.5})", "invalid plugin manifest: ", false},
                                         {R"({"id": "a"} trailing)", "invalid plugin manifest: ", false},
                                         {"[1]", "invalid plugin manifest: ", false}}) {
    TempDir tmp;
    std::string path = (tmp.path() / "plugin.json").string();
    WriteText(path, c.body);
    Error e = CatchError([&] { readManifest(path); });
    EXPECT_EQ(e.kind(), Error::Kind::InvalidManifest) << c.body;
    std::string msg = e.what();
    if (c.path_last) {
      EXPECT_EQ(msg, c.prefix + path) << c.body;
    } else {
      // Here the path comes before the detail, and only the start is compared because the detail's
      // wording is not fixed by this test.
      EXPECT_TRUE(msg.starts_with(c.prefix + path + ": ")) << msg;
    }
  }

  // A file that cannot be opened has a different kind from one with bad content, so callers can
  // tell the two apart.
  Error missing = CatchError([] { readManifest("/nonexistent/plugin.json"); });
  EXPECT_EQ(missing.kind(), Error::Kind::Other);
}

// Wrap joins the kind's fixed text and the detail with a colon. The error is caught by reference
// to its base class, as a copy would be sliced to std::exception and IsKind could no longer find
// the kind.
TEST(ErrorTest, SentinelsKeepTheirKindThroughWrapping) {
  Error e = Error::Wrap(Error::Kind::Disabled, "sms1");
  EXPECT_EQ(std::string(e.what()), "plugin disabled: sms1");
  try {
    throw e;
  } catch (const std::exception& caught) {
    EXPECT_TRUE(IsKind(caught, Error::Kind::Disabled));
    EXPECT_FALSE(IsKind(caught, Error::Kind::NotFound));
  }
  EXPECT_EQ(std::string(Error::Sentinel(Error::Kind::NotFound).what()), "plugin not found");
  EXPECT_EQ(SentinelText(Error::Kind::CapabilityMissing), "plugin capability missing");
  EXPECT_EQ(SentinelText(Error::Kind::RuntimeUnsupported), "plugin runtime unsupported");
  // This same text opens the messages expected from Validate and readManifest above, so changing
  // it breaks those tests too.
  EXPECT_EQ(SentinelText(Error::Kind::InvalidManifest), "invalid plugin manifest");
}

}  // namespace
}  // namespace orv::plugins
