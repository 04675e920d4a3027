#pragma once
// Temporary plugin roots for the plugin host tests, with plugins made from the scripts under
// tests/plugins/fixtures.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/manifest.h"

namespace orv::plugins::testing {

namespace fs = std::filesystem;

inline fs::path FixtureDir() {
  const char* src = std::getenv("ORV_SOURCE_DIR");
  return fs::path(src != nullptr ? src : ".") / "tests" / "plugins" / "fixtures";
}

inline void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh directory per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "orv-plugins-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// Writes dir/plugin.json and, when `script` is given, copies that fixture to dir/plugin.sh and
// points the manifest's "default" entry at it (unless the manifest names its own entry).
inline fs::path WritePlugin(const fs::path& dir, Json manifest, const std::string& script = "") {
  fs::create_directories(dir);
  if (!script.empty()) {
    fs::copy_file(FixtureDir() / script, dir / "plugin.sh", fs::copy_options::overwrite_existing);
    fs::permissions(dir / "plugin.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    if (!manifest.contains("entry") && !manifest.contains("endpoint")) manifest["entry"] = {{"default", "plugin.sh"}};
  }
  WriteText(dir / "plugin.json", manifest.dump(2));
  return dir;
}

inline Json BasicManifest(const std::string& id, const std::string& type = "sms",
                          const std::string& version = "1.0.0") {
  return Json{{"id", id}, {"type", type}, {"name", id + " plugin"}, {"version", version}};
}

// "id@version" of each manifest, in order.
inline std::vector<std::string> Ids(const std::vector<Manifest>& list) {
  std::vector<std::string> ids;
  for (const auto& m : list) ids.push_back(m.ID + "@" + m.Version);
  return ids;
}

// Calls `f` and returns the plugins::Error it throws; fails the test when it throws nothing.
template <class F>
Error CatchError(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "expected a plugins::Error";
  return Error(Error::Kind::Other, "<no error>");
}

}  // namespace orv::plugins::testing
