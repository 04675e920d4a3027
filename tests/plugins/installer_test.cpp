#include "plugins/installer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "plugin_fixture.h"
#include "plugins/service.h"
#include "support/wait.h"
#include "zip_builder.h"

namespace orv::plugins {
namespace {

using namespace orv::plugins::testing;

constexpr uint32_t kExec = S_IFREG | 0755;

std::string DemoManifest(const std::string& id = "demo", const std::string& version = "1.0.0") {
  return Json{{"id", id}, {"name", id + " plugin"}, {"version", version}, {"type", "sms"},
              {"entry", {{"default", "bin/run.sh"}}}}
      .dump();
}

// A plugin at the top of the package, or under `dir`.
std::vector<ZipEntrySpec> DemoPackage(const std::string& dir = "", const std::string& id = "demo",
                                      const std::string& version = "1.0.0") {
  return {{.name = dir + "plugin.json", .content = DemoManifest(id, version)},
          {.name = dir + "bin/run.sh", .content = "#!/bin/sh\necho ok\n", .mode = kExec}};
}

mode_t ModeOf(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Temporary copies go to a folder of this test, so that leftovers can be seen.
    fs::create_directories(tmp_dir());
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_dir().c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  fs::path root() const { return dir_.path() / "root"; }
  fs::path tmp_dir() const { return dir_.path() / "tmp"; }
  Installer installer() const { return NewInstaller(root().string()); }

  fs::path Package(const std::vector<ZipEntrySpec>& entries, const std::string& name = "pkg.zip") {
    fs::path p = dir_.path() / "packages" / name;
    fs::create_directories(p.parent_path());
    WriteZip(p, entries);
    return p;
  }

  InstallResult Install(const fs::path& package, InstallOptions options = {}) {
    if (options.Filename.empty()) options.Filename = package.filename().string();
    std::ifstream in(package, std::ios::binary);
    return installer().Install(in, options);
  }

  std::vector<std::string> TmpLeftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp_dir())) names.push_back(e.path().filename().string());
    return names;
  }

  TempDir dir_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(InstallerTest, InstallsPackageIntoRootIdVersion) {
  InstallResult r = Install(Package(DemoPackage()), {.Enable = true});
  fs::path target = root() / "demo" / "1.0.0";
  EXPECT_EQ(r.Path, target.string());
  EXPECT_FALSE(r.Replaced);
  EXPECT_EQ(r.Manifest.ID, "demo");
  EXPECT_EQ(r.Manifest.Dir, target.string());
  EXPECT_TRUE(r.Manifest.Enabled);
  EXPECT_EQ(ModeOf(target / "bin" / "run.sh") & 0777, 0755u);
  EXPECT_EQ(ReadText(target / "plugin.state.json"), "{\n  \"enabled\": true,\n  \"status\": \"enabled\"\n}");
  EXPECT_EQ(ModeOf(target / "plugin.state.json") & 0777, 0644u);
  EXPECT_TRUE(TmpLeftovers().empty());

  // Disabled at install: listed as disabled.
  InstallResult off = Install(Package(DemoPackage("", "other")), {.Enable = false});
  EXPECT_FALSE(off.Manifest.Enabled);
  EXPECT_EQ(off.Manifest.Status, "disabled");
}

TEST_F(InstallerTest, SameVersionTwiceNeedsReplace) {
  fs::path pkg = Package(DemoPackage());
  Install(pkg, {.Enable = true});
  WriteText(root() / "demo" / "1.0.0" / "plugin.config.json", R"({"token": "x"})");
  WriteText(root() / "demo" / "1.0.0" / "stale.txt", "old");

  Error e = CatchError([&] { Install(pkg, {.Enable = true}); });
  EXPECT_EQ(e.kind(), Error::Kind::InvalidManifest);
  EXPECT_STREQ(e.what(), "invalid plugin manifest: plugin demo 1.0.0 already installed");
  EXPECT_TRUE(fs::exists(root() / "demo" / "1.0.0" / "stale.txt"));

  InstallResult r = Install(pkg, {.Replace = true, .Enable = true});
  EXPECT_TRUE(r.Replaced);
  // Replacing removes the old files, the configuration included.
  EXPECT_FALSE(fs::exists(root() / "demo" / "1.0.0" / "stale.txt"));
  EXPECT_FALSE(fs::exists(root() / "demo" / "1.0.0" / "plugin.config.json"));
  EXPECT_TRUE(TmpLeftovers().empty());
}

struct PackageCase {
  std::string label;
  std::vector<ZipEntrySpec> entries;
  std::string filename;        // default "pkg.zip"
  std::string error;           // expected message; empty: must install
  Error::Kind kind = Error::Kind::InvalidManifest;
  std::function<void(const fs::path& root, const InstallResult&)> check;
};

std::vector<ZipEntrySpec> With(std::vector<ZipEntrySpec> base, std::vector<ZipEntrySpec> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

TEST_F(InstallerTest, PackageRules) {
  std::vector<PackageCase> cases = {
      {.label = "upper-case extension with blanks", .entries = DemoPackage(), .filename = "  Plugin.ZIP  "},
      {.label = ".vxpk", .entries = DemoPackage(), .filename = "demo.vxpk"},
      {.label = "wrong extension", .entries = DemoPackage(), .filename = "plugin.tar.gz",
       .error = "invalid plugin manifest: package must be .vxpk or .zip"},
      {.label = "plugin in one folder, other files left out",
       .entries = With(DemoPackage("sms-plugin/"), {{.name = "README.md", .content = "top"}}),
       .check =
           [](const fs::path& root, const InstallResult& r) {
             EXPECT_TRUE(fs::exists(root / "demo" / "1.0.0" / "bin" / "run.sh"));
             EXPECT_FALSE(fs::exists(root / "demo" / "1.0.0" / "README.md"));
             EXPECT_FALSE(fs::exists(root / "demo" / "1.0.0" / "sms-plugin"));
           }},
      {.label = "top plugin.json wins over a folder's",
       .entries = With(DemoPackage(), {{.name = "sub/plugin.json", .content = DemoManifest("other")}}),
       .check = [](const fs::path&, const InstallResult& r) { EXPECT_EQ(r.Manifest.ID, "demo"); }},
      {.label = "zip slip", .entries = With(DemoPackage(), {{.name = "../evil.txt", .content = "x"}}),
       .error = "invalid plugin manifest: unsafe path ../evil.txt"},
      {.label = "zip slip after a folder", .entries = With(DemoPackage(), {{.name = "a/../../evil.txt", .content = "x"}}),
       .error = "invalid plugin manifest: unsafe path a/../../evil.txt"},
      {.label = "absolute entry", .entries = With(DemoPackage(), {{.name = "/tmp/abs.txt", .content = "x"}}),
       .error = "invalid plugin manifest: unsafe path /tmp/abs.txt"},
      {.label = "dot folder entry", .entries = With({{.name = "./", .dir = true}}, DemoPackage()),
       .error = "invalid plugin manifest: unsafe path ./"},
      {.label = "link entry becomes a plain file",
       .entries = With(DemoPackage(), {{.name = "link", .content = "../../../etc/passwd", .mode = S_IFLNK | 0777}}),
       .check =
           [](const fs::path& root, const InstallResult&) {
             fs::path p = root / "demo" / "1.0.0" / "link";
             EXPECT_TRUE(S_ISREG(ModeOf(p)));
             EXPECT_EQ(ReadText(p), "../../../etc/passwd");
           }},
      {.label = "no manifest", .entries = {{.name = "bin/run.sh", .content = "x"}},
       .error = "invalid plugin manifest: missing plugin.json"},
      {.label = "manifest two levels down", .entries = DemoPackage("a/b/"),
       .error = "invalid plugin manifest: missing plugin.json"},
      {.label = "two manifests one level down", .entries = With(DemoPackage("a/"), DemoPackage("b/", "other")),
       .error = "invalid plugin manifest: package contains multiple plugin.json files"},
      {.label = "entry declared over 80 MiB",
       .entries = With(DemoPackage(), {{.name = "big.bin", .zeros = kMaxEntryBytes + 1}}),
       .error = "invalid plugin manifest: file too large big.bin"},
      {.label = "no entry for this platform",
       .entries = {{.name = "plugin.json", .content = R"({"id":"demo","name":"Demo","version":"1.0.0"})"}},
       .error = "invalid plugin manifest: entry for " + std::string(CurrentPlatformKey())},
      {.label = "version with a slash", .entries = DemoPackage("", "demo", "1/2"),
       .error = "invalid plugin manifest: version: *"},
      {.label = "not a zip archive", .entries = {}, .filename = "garbage.zip", .error = "*", .kind = Error::Kind::Other},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root());
    fs::path pkg = Package(c.entries);
    if (c.label == "not a zip archive") WriteText(pkg, "this is not a zip archive");
    InstallOptions options{.Filename = c.filename.empty() ? "pkg.zip" : c.filename, .Enable = true};
    if (c.error.empty()) {
      InstallResult r;
      ASSERT_NO_THROW(r = Install(pkg, options));
      if (c.check) c.check(root(), r);
    } else {
      Error e = CatchError([&] { Install(pkg, options); });
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      // A trailing "*" stands for the rest of the message (a temporary path).
      if (c.error.ends_with("*")) {
        EXPECT_TRUE(std::string(e.what()).starts_with(c.error.substr(0, c.error.size() - 1))) << e.what();
      } else {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      // Refused packages leave nothing installed and nothing outside the root.
      EXPECT_FALSE(fs::exists(root() / "demo"));
      EXPECT_FALSE(fs::exists(dir_.path() / "evil.txt"));
      EXPECT_FALSE(fs::exists("/tmp/abs.txt"));
    }
    EXPECT_TRUE(TmpLeftovers().empty());
  }
}

// The package limit is on the bytes of the upload: exactly 100 MiB installs, one more does not.
// The filler lies outside the plugin folder (not copied), one filler entry exactly at 80 MiB.
TEST_F(InstallerTest, PackageSizeLimitIsExact) {
  auto build = [&](uint64_t second) {
    std::vector<ZipEntrySpec> entries = DemoPackage("plugin/");
    entries.push_back({.name = "fill/a.bin", .zeros = kMaxEntryBytes, .store = true});
    entries.push_back({.name = "fill/b.bin", .zeros = second, .store = true});
    return Package(entries, "big.vxpk");
  };
  // Stored entries: the archive grows byte for byte with the filler.
  uint64_t probe = 1 << 20;
  uint64_t size = fs::file_size(build(probe));
  uint64_t exact = probe + (kMaxPackageBytes - size);
  ASSERT_EQ(fs::file_size(build(exact)), kMaxPackageBytes);
  InstallResult r = Install(dir_.path() / "packages" / "big.vxpk");
  EXPECT_EQ(r.Manifest.ID, "demo");
  EXPECT_FALSE(fs::exists(root() / "demo" / "1.0.0" / "fill"));
  EXPECT_TRUE(TmpLeftovers().empty());

  ASSERT_EQ(fs::file_size(build(exact + 1)), kMaxPackageBytes + 1);
  Error e = CatchError([&] { Install(dir_.path() / "packages" / "big.vxpk", {.Replace = true}); });
  EXPECT_STREQ(e.what(), "invalid plugin manifest: package too large");
  EXPECT_TRUE(TmpLeftovers().empty());
}

// Whatever the archive records and whatever the umask, installed files are 0644 or (any execute
// bit) 0755 and folders 0755: no set-id, sticky or group/world-write bit gets through.
TEST_F(InstallerTest, PermissionsAreNormalised) {
  struct ModeCase {
    std::string path;              // inside the installed version
    std::optional<uint32_t> mode;  // recorded Unix st_mode; none: libzip's default
    mode_t want;
    bool dir = false;
    bool entry = true;  // false: not an archive entry of its own (a parent, or made otherwise)
  };
  std::vector<ModeCase> cases = {
      {"setuid.sh", S_IFREG | 04755, 0755},
      {"setgid", S_IFREG | 02711, 0755},
      {"sticky.txt", S_IFREG | 01644, 0644},
      {"world-writable.txt", S_IFREG | 0666, 0644},
      {"world-all", S_IFREG | 0777, 0755},
      {"owner-read-only", S_IFREG | 0400, 0644},
      {"other-exec-only", S_IFREG | 0601, 0755},
      {"no-type-bits", 0775, 0755},
      {"no-mode.txt", std::nullopt, 0644},
      {"link", S_IFLNK | 0777, 0644},  // written as a plain file; a link's bits mark nothing
      {"open-dir", S_IFDIR | 07777, 0755, true},
      {"implied/dir/file.txt", S_IFREG | 0666, 0644},
      {"implied", std::nullopt, 0755, true, false},
      {"implied/dir", std::nullopt, 0755, true, false},
      {"", std::nullopt, 0755, true, false},  // root/id/version itself
      // A name given twice (entries below): the later one, with its permission, wins.
      {"twice", std::nullopt, 0644, false, false},
  };
  std::vector<ZipEntrySpec> entries = DemoPackage();
  for (const auto& c : cases) {
    if (c.entry) entries.push_back({.name = c.path + (c.dir ? "/" : ""), .content = "x", .mode = c.mode, .dir = c.dir});
  }
  entries.push_back({.name = "twice", .content = "1", .mode = S_IFREG | 0755});
  entries.push_back({.name = "./twice", .content = "2", .mode = S_IFREG | 0666});
  fs::path pkg = Package(entries);

  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    fs::remove_all(root());
    mode_t old = ::umask(mask);
    InstallResult r;
    try {
      r = Install(pkg);
    } catch (...) {
      ::umask(old);
      throw;
    }
    ::umask(old);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      fs::path p = fs::path(r.Path) / c.path;
      mode_t m = ModeOf(p);
      EXPECT_EQ(S_ISDIR(m), c.dir);
      EXPECT_EQ(m & 07777, c.want);
    }
    EXPECT_EQ(ReadText(fs::path(r.Path) / "twice"), "2");
    EXPECT_TRUE(TmpLeftovers().empty());
  }
}

// Whole-package bounds, exercised with small limits: the bytes written over all files and the
// number of entries. A refused package installs nothing and leaves no temporary files.
TEST_F(InstallerTest, UnpackLimits) {
  // The demo package holds two entries and this many bytes of file data.
  const uint64_t base = DemoManifest().size() + std::string("#!/bin/sh\necho ok\n").size();
  const UnpackLimits small{.TotalBytes = base + 1000, .Entries = 4};
  const std::string too_large = "invalid plugin manifest: package too large when unpacked";
  const std::string too_many = "invalid plugin manifest: package has too many entries";
  struct LimitCase {
    std::string label;
    std::vector<ZipEntrySpec> more;  // beside the demo package
    std::string error;               // empty: installs
    bool preview = false;
  };
  std::vector<LimitCase> cases = {
      {"exactly the byte limit", {{.name = "fill.bin", .zeros = 1000}}},
      {"one byte over", {{.name = "fill.bin", .zeros = 1001}}, too_large},
      {"over only in sum", {{.name = "a.bin", .zeros = 600}, {.name = "b.bin", .zeros = 600}}, too_large},
      // Files outside the plugin folder are not installed but are unpacked, so they count.
      {"outside the plugin folder", {{.name = "fill.bin", .zeros = 1001}}, too_large},
      {"exactly the entry limit", {{.name = "a", .content = "a"}, {.name = "d/", .dir = true}}},
      {"one entry over", {{.name = "a", .content = "a"}, {.name = "b", .content = "b"}, {.name = "d/", .dir = true}},
       too_many},
      {"preview is bounded too", {{.name = "fill.bin", .zeros = 1001}}, too_large, true},
      {"preview counts entries", {{.name = "a"}, {.name = "b"}, {.name = "c"}}, too_many, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root());
    fs::path pkg = Package(With(c.label.starts_with("outside") ? DemoPackage("plugin/") : DemoPackage(), c.more));
    Installer inst(root().string(), small);
    std::ifstream in(pkg, std::ios::binary);
    auto run = [&] {
      if (c.preview) inst.Preview(in, "pkg.zip");
      else inst.Install(in, {.Filename = "pkg.zip"});
    };
    if (c.error.empty()) {
      ASSERT_NO_THROW(run());
      EXPECT_TRUE(fs::exists(root() / "demo" / "1.0.0" / "plugin.json"));
    } else {
      Error e = CatchError(run);
      EXPECT_EQ(e.kind(), Error::Kind::InvalidManifest);
      EXPECT_EQ(std::string(e.what()), c.error);
      EXPECT_FALSE(fs::exists(root() / "demo"));
    }
    EXPECT_TRUE(TmpLeftovers().empty());
  }
}

// The production bounds are in force by default; the entry count is refused before anything is
// unpacked, so the large case stays cheap.
TEST_F(InstallerTest, DefaultUnpackLimits) {
  EXPECT_EQ(kMaxUnpackedBytes, 4 * 104857600ull);
  EXPECT_EQ(kMaxPackageEntries, 10000u);
  std::vector<ZipEntrySpec> entries = DemoPackage();
  for (uint64_t i = entries.size(); i <= kMaxPackageEntries; ++i) {
    entries.push_back({.name = "d" + std::to_string(i) + "/", .dir = true});
  }
  ASSERT_EQ(entries.size(), kMaxPackageEntries + 1);
  EXPECT_STREQ(CatchError([&] { Install(Package(entries)); }).what(),
               "invalid plugin manifest: package has too many entries");
  EXPECT_TRUE(TmpLeftovers().empty());
}

TEST_F(InstallerTest, PreviewTouchesNothing) {
  fs::path pkg = Package(DemoPackage());
  std::ifstream in(pkg, std::ios::binary);
  Manifest m = installer().Preview(in, "demo.zip");
  EXPECT_EQ(m.ID, "demo");
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_TRUE(TmpLeftovers().empty());

  // Without a platform entry the manifest is still handed back with the error.
  fs::path noentry = Package({{.name = "plugin.json", .content = R"({"id":"bare","name":"Bare"})"}}, "bare.zip");
  std::ifstream in2(noentry, std::ios::binary);
  Manifest partial;
  Error e = CatchError([&] { installer().Preview(in2, "bare.zip", &partial); });
  EXPECT_EQ(e.kind(), Error::Kind::InvalidManifest);
  EXPECT_EQ(partial.ID, "bare");
  EXPECT_EQ(partial.Version, "0.0.0");
  EXPECT_TRUE(TmpLeftovers().empty());
}

TEST_F(InstallerTest, EnableDisableAndUninstallActOnInstalledVersions) {
  Install(Package(DemoPackage("", "sms1", "1.2.0")), {.Enable = true});
  Install(Package(DemoPackage("", "sms1", "1.10.0")), {.Enable = true});
  Installer inst = installer();

  // Without a version: the highest version, 1.10.0.
  Manifest m = inst.SetEnabled("sms1", "", false);
  EXPECT_EQ(m.Version, "1.10.0");
  EXPECT_FALSE(m.Enabled);
  EXPECT_TRUE(readManifest((root() / "sms1" / "1.2.0" / "plugin.json").string()).Enabled);

  Json removed = inst.Uninstall("sms1", "");
  EXPECT_EQ(removed, (Json{{"deleted", true}, {"id", "sms1"}, {"version", "1.10.0"},
                           {"path", (root() / "sms1" / "1.10.0").string()}}));
  EXPECT_TRUE(fs::exists(root() / "sms1"));
  inst.Uninstall("sms1", "");
  EXPECT_FALSE(fs::exists(root() / "sms1"));  // the last version takes the id folder with it

  EXPECT_STREQ(CatchError([&] { inst.Uninstall("a b", ""); }).what(), "invalid plugin manifest: id");
  EXPECT_STREQ(CatchError([&] { inst.SetEnabled("a b", "", true); }).what(), "invalid plugin manifest: id");
  EXPECT_EQ(CatchError([&] { inst.Uninstall("sms1", ""); }).kind(), Error::Kind::NotFound);
  EXPECT_STREQ(CatchError([&] { inst.Uninstall("sms1", "../x"); }).what(), "invalid plugin manifest: plugin id/version");

  // Placed by hand directly in root/id: listed elsewhere, but not an installed version here.
  WritePlugin(root() / "hand", BasicManifest("hand"));
  EXPECT_EQ(CatchError([&] { inst.SetEnabled("hand", "", false); }).kind(), Error::Kind::NotFound);
  EXPECT_EQ(CatchError([&] { inst.Uninstall("hand", ""); }).kind(), Error::Kind::NotFound);
  EXPECT_TRUE(fs::exists(root() / "hand" / "plugin.json"));
}

// Makes a folder unwritable for one test: the immutable flag, which binds root too, where the
// file system allows it; else a read-only mode for a caller that is not root.
class LockedDir {
 public:
  explicit LockedDir(const fs::path& path) : path_(path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags_) == 0) {
      int locked = flags_ | FS_IMMUTABLE_FL;
      immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &locked) == 0;
    }
    if (fd >= 0) ::close(fd);
    read_only_ = !immutable_ && ::geteuid() != 0 && ::chmod(path.c_str(), 0555) == 0;
  }
  ~LockedDir() {
    if (immutable_) {
      int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags_);
      ::close(fd);
    }
    if (read_only_) ::chmod(path_.c_str(), 0755);
  }
  bool locked() const { return immutable_ || read_only_; }

 private:
  fs::path path_;
  int flags_ = 0;
  bool immutable_ = false, read_only_ = false;
};

// Holds files written by this process to `bytes` while it lives; a write past it fails (EFBIG).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

// A failed install never harms what is installed: whatever fails, the previous version still
// loads and answers, its configuration is kept, no partial or staging folder is left and a
// refreshed registry serves exactly what it served before.
TEST_F(InstallerTest, FailedInstallLeavesThePreviousVersionServing) {
  const std::string echo = ReadText(FixtureDir() / "echo.sh");
  auto package = [&](const std::string& id, const std::string& version, std::vector<ZipEntrySpec> more = {}) {
    std::vector<ZipEntrySpec> entries = {
        {.name = "plugin.json", .content = DemoManifest(id, version)},
        {.name = "bin/run.sh", .content = echo, .mode = kExec},
        {.name = "new.txt", .content = "from the new package"}};
    return Package(With(entries, more), id + "-" + std::to_string(std::hash<std::string>{}(version)) + ".zip");
  };
  auto svc = NewService({root().string()}, testsupport::kCallDeadline, nullptr);
  auto install = [&](const fs::path& pkg, bool replace) {
    std::ifstream in(pkg, std::ios::binary);
    return svc->Install(in, {.Filename = "pkg.zip", .Replace = replace, .Enable = true});
  };
  auto served = [&] {
    Json result;
    svc->Call("demo", "sms", "sms.send", Json{{"phone", "1"}}, &result);
    return result["raw"]["meta"]["plugin_version"];
  };
  auto names = [](const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };

  install(package("demo", "1.0.0"), false);
  const fs::path old = root() / "demo" / "1.0.0";
  fs::remove(old / "new.txt");  // marks the files as those of the installed version
  WriteText(old / "plugin.config.json", R"({"token": "kept"})");
  ASSERT_EQ(served(), "1.0.0");
  const std::vector<std::string> listed = {"demo@1.0.0"};

  struct Case {
    std::string label;
    fs::path package;
    bool replace = true;
    fs::path lock;          // made unwritable during the install
    rlim_t file_limit = 0;  // > 0: writes past this size fail
    std::string error;      // start of the expected message; empty: any failure
  };
  std::vector<Case> cases = {
      {.label = "replace while the installed folder cannot be moved", .package = package("demo", "1.0.0"),
       .lock = old},
      {.label = "new version while the id folder is read-only", .package = package("demo", "2.0.0"),
       .replace = false, .lock = root() / "demo"},
      {.label = "replace whose unpacking fails midway", .package = package("demo", "1.0.0", {{.name = "fill.bin", .zeros = 1 << 20}}),
       .file_limit = 256 * 1024},
      {.label = "version \".\" with replace", .package = package("demo", "."),
       .error = "invalid plugin manifest: version: "},
      {.label = "version with a NUL", .package = package("demo", std::string("1.0.0\0x", 7)),
       .error = "invalid plugin manifest: version: "},
      {.label = "id \".\"", .package = package(".", "demo"), .error = "invalid plugin manifest: id: "},
      {.label = "id \"..\"", .package = package("..", "demo"), .error = "invalid plugin manifest: id: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      std::optional<LockedDir> lock;
      if (!c.lock.empty()) {
        lock.emplace(c.lock);
        if (!lock->locked()) {
          GTEST_LOG_(INFO) << "skipped, no way to lock a folder here: " << c.label;
          continue;
        }
      }
      std::optional<FileSizeLimit> limit;
      if (c.file_limit > 0) limit.emplace(c.file_limit);
      Error e = CatchError([&] { install(c.package, c.replace); });
      limit.reset();
      EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
    }
    EXPECT_EQ(names(root()), std::vector<std::string>{"demo"});
    EXPECT_EQ(names(root() / "demo"), std::vector<std::string>{"1.0.0"});
    EXPECT_FALSE(fs::exists(old / "new.txt"));
    EXPECT_EQ(ReadText(old / "plugin.config.json"), R"({"token": "kept"})");
    EXPECT_TRUE(TmpLeftovers().empty());
    svc->Refresh();
    EXPECT_EQ(Ids(svc->ListAll()), listed);
    EXPECT_EQ(served(), "1.0.0");
  }

  // The same replace with nothing in its way goes through and leaves nothing behind.
  InstallResult r = install(package("demo", "1.0.0"), true);
  EXPECT_TRUE(r.Replaced);
  EXPECT_TRUE(fs::exists(old / "new.txt"));
  EXPECT_FALSE(fs::exists(old / "plugin.config.json"));
  EXPECT_EQ(names(root()), std::vector<std::string>{"demo"});
  EXPECT_EQ(served(), "1.0.0");
  EXPECT_TRUE(TmpLeftovers().empty());
}

TEST_F(InstallerTest, ServiceWrappersRefreshTheRegistry) {
  WritePlugin(root() / "first", BasicManifest("first"));
  auto svc = NewService({root().string(), (dir_.path() / "later").string()}, testsupport::kCallDeadline, nullptr);
  ASSERT_EQ(svc->ListAll().size(), 1u);  // loaded before the change

  std::ifstream in(Package(DemoPackage()), std::ios::binary);
  InstallResult r = svc->Install(in, {.Filename = "demo.zip", .Enable = false});
  EXPECT_EQ(r.Path, (root() / "demo" / "1.0.0").string());
  EXPECT_FALSE(svc->Manifest("demo").Enabled);
  EXPECT_EQ(svc->InstallPath("demo", "2.0.0"), (root() / "demo" / "2.0.0").string());

  EXPECT_TRUE(svc->SetEnabled("demo", "", true).Enabled);
  EXPECT_TRUE(svc->Manifest("demo").Enabled);

  EXPECT_EQ(svc->Uninstall("demo", "")["version"], "1.0.0");
  EXPECT_EQ(CatchError([&] { svc->Manifest("demo"); }).kind(), Error::Kind::NotFound);

  // Plugins of later roots are never changed here.
  WritePlugin(dir_.path() / "later" / "late", BasicManifest("late"));
  svc->Refresh();
  EXPECT_EQ(CatchError([&] { svc->Uninstall("late", ""); }).kind(), Error::Kind::NotFound);
}

}  // namespace
}  // namespace orv::plugins
