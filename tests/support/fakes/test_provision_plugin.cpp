#include "support/fakes/test_provision_plugin.h"

#include <fstream>
#include <sstream>

#ifndef ORV_TEST_PROVISION_PLUGIN
#error "ORV_TEST_PROVISION_PLUGIN must name the built test plugin"
#endif

namespace orv::testsupport {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

OJson TestProvisionPlugin::DefaultManageActions() {
  return OJson::parse(R"([
    {"key":"reboot","label":"Reboot"},
    {"key":"reset","label":"Reset","audience":"admin"},
    {"key":"renew"},{"key":"terminate"},{"key":"suspend"},{"key":"unsuspend"}])");
}

TestProvisionPlugin::TestProvisionPlugin(TestPluginRoot& root, std::string id, OJson manageActions)
    : id_(std::move(id)), dir_(root.Dir(id_)) {
  fs::create_directories(dir_);
  fs::copy_file(ORV_TEST_PROVISION_PLUGIN, dir_ / "plugin", fs::copy_options::overwrite_existing);
  fs::permissions(dir_ / "plugin", fs::perms::owner_all);
  OJson manifest = {{"id", id_},
                    {"type", "provision"},
                    {"name", id_ + " provision test plugin"},
                    {"version", "1.0.0"},
                    {"capabilities", {"provision"}},
                    {"entry", {{"default", "plugin"}}},
                    {"config_schema",
                     {{"fields", {{{"key", "api_key"}, {"type", "password"}, {"secret", true}},
                                  {{"key", "region"}, {"type", "text"}}}}}},
                    {"manage_actions", std::move(manageActions)}};
  std::ofstream(dir_ / "plugin.json", std::ios::trunc) << manifest.dump(2);
  Save();
}

void TestProvisionPlugin::Reply(const std::string& method, const std::string& action, const OJson& response) {
  script_["replies"][method][action] = response;
  Save();
}

void TestProvisionPlugin::SetFailing(bool failing) {
  if (failing) {
    script_["exit"] = 1;
  } else {
    script_.erase("exit");
  }
  Save();
}

void TestProvisionPlugin::SetInvalid(bool invalid) {
  script_["invalid"] = invalid;
  Save();
}

void TestProvisionPlugin::SetOutput(const std::string& output) {
  if (output.empty()) {
    script_.erase("output");
  } else {
    script_["output"] = output;
  }
  Save();
}

void TestProvisionPlugin::SetSleep(std::chrono::milliseconds sleep) {
  script_["sleep_ms"] = sleep.count();
  Save();
}

std::vector<OJson> TestProvisionPlugin::Calls() const {
  std::vector<OJson> out;
  std::ifstream in(dir_ / "calls.jsonl");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(OJson::parse(line, nullptr, false));
  }
  return out;
}

void TestProvisionPlugin::Save() const { std::ofstream(dir_ / "script.json", std::ios::trunc) << script_.dump(); }

}  // namespace orv::testsupport
