#include "support/fakes/test_plugins.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orv::testsupport {

namespace fs = std::filesystem;

namespace {

void Write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

fs::path Script(const std::string& name = "channel_plugin.sh") {
  const char* src = std::getenv("ORV_SOURCE_DIR");
  return fs::path(src != nullptr ? src : ".") / "tests" / "support" / "fakes" / "plugins" / name;
}

}  // namespace

TestPluginRoot::TestPluginRoot(bool installedLayout) : installed_layout_(installedLayout) {
  std::string tmpl = (fs::temp_directory_path() / "orv-channel-plugins-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = fs::canonical(tmpl);
}

TestPluginRoot::~TestPluginRoot() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TestPluginRoot::Install(const std::string& id, const std::string& type, const nlohmann::json& extra) {
  fs::path dir = Dir(id);
  fs::create_directories(dir);
  fs::copy_file(Script(), dir / "plugin.sh", fs::copy_options::overwrite_existing);
  fs::permissions(dir / "plugin.sh", fs::perms::owner_all);
  nlohmann::json manifest = {{"id", id},
                             {"type", type},
                             {"name", id + " test plugin"},
                             {"version", "1.0.0"},
                             {"entry", {{"default", "plugin.sh"}}}};
  for (const auto& [key, value] : extra.items()) {
    if (value.is_null()) manifest.erase(key);
    else manifest[key] = value;
  }
  Write(dir / "plugin.json", manifest.dump(2));
}

void TestPluginRoot::UseScript(const std::string& id, const std::string& script) {
  fs::copy_file(Script(script), Dir(id) / "plugin.sh", fs::copy_options::overwrite_existing);
  fs::permissions(Dir(id) / "plugin.sh", fs::perms::owner_all);
}

void TestPluginRoot::SetResult(const std::string& id, const nlohmann::json& result) {
  Write(Dir(id) / "result.json", result.dump());
}

void TestPluginRoot::SetMethodResult(const std::string& id, const std::string& method, const nlohmann::json& result) {
  Write(Dir(id) / ("result." + method + ".json"), result.dump());
}

void TestPluginRoot::SetFailing(const std::string& id, bool failing) {
  if (failing) {
    Write(Dir(id) / "fail", "1");
  } else {
    std::error_code ec;
    fs::remove(Dir(id) / "fail", ec);
  }
}

void TestPluginRoot::SetConfig(const std::string& id, const nlohmann::json& config) {
  Write(Dir(id) / "plugin.config.json", config.dump());
}

nlohmann::json TestPluginRoot::LastRequest(const std::string& id) const {
  std::ifstream in(Dir(id) / "request.json", std::ios::binary);
  if (!in) return nullptr;
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str(), nullptr, false);
}

std::vector<nlohmann::json> TestPluginRoot::Calls(const std::string& id) const {
  std::vector<nlohmann::json> out;
  std::ifstream in(Dir(id) / "calls.log", std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return out;
}

void TestPluginRoot::Hold(const std::string& id) {
  std::error_code ec;
  fs::remove(Dir(id) / "release", ec);
  Write(Dir(id) / "hold", "1");
}

void TestPluginRoot::Release(const std::string& id) {
  Write(Dir(id) / "release", "1");
}

int TestPluginRoot::Running(const std::string& id) const {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it(Dir(id) / "running", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

std::vector<int> TestPluginRoot::SeenRunning(const std::string& id) const {
  std::vector<int> out;
  std::ifstream in(Dir(id) / "seen.log");
  for (int n; in >> n;) out.push_back(n);
  return out;
}

std::shared_ptr<plugins::Service> TestPluginRoot::NewService(const plugins::ProcessLimits& limits,
                                                             std::chrono::nanoseconds callTimeout) const {
  return plugins::NewService({root_.string()}, callTimeout, nullptr, limits);
}

}  // namespace orv::testsupport
