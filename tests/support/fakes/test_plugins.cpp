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

fs::path Script() {
  const char* src = std::getenv("ORV_SOURCE_DIR");
  return fs::path(src != nullptr ? src : ".") / "tests" / "support" / "fakes" / "plugins" / "channel_plugin.sh";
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

std::shared_ptr<plugins::Service> TestPluginRoot::NewService() const {
  return plugins::NewService({root_.string()}, std::chrono::seconds(10), nullptr);
}

}  // namespace orv::testsupport
