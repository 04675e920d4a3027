#pragma once
// A provision plugin installed into a TestPluginRoot: a small executable with a manifest that
// declares the provision capability, secret configuration fields and manage actions with their
// audiences. Replies are scripted per method and action; every call is logged.
//
//   TestPluginRoot root;
//   TestProvisionPlugin plugin(root, "demo_cloud");
//   plugin.Reply("provision.manage", "reboot", {{"ok", true}, {"result", {{"status", "done"}}}});
//   auto svc = root.NewService();
//   ... svc->ManageProvision("demo_cloud", request) ...
//   plugin.Calls().back()["params"]["action"] == "reboot"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fakes/test_plugins.h"

namespace orv::testsupport {

class TestProvisionPlugin {
 public:
  // Manage actions declared by default: reboot (everybody), reset (audience "admin"), renew,
  // terminate, suspend.
  static nlohmann::ordered_json DefaultManageActions();

  TestProvisionPlugin(TestPluginRoot& root, std::string id,
                      nlohmann::ordered_json manageActions = DefaultManageActions());

  const std::string& id() const { return id_; }
  std::filesystem::path dir() const { return dir_; }

  // The answer ({"ok", "message", "retryable", "result"}) to a method and action ("*": any).
  void Reply(const std::string& method, const std::string& action, const nlohmann::ordered_json& response);
  // Exit with status 1 without answering.
  void SetFailing(bool failing);
  // Answer text that is not JSON-RPC.
  void SetInvalid(bool invalid);
  // Answer exactly this standard output (for example the JSON document "null"); "" answers as
  // scripted again.
  void SetOutput(const std::string& output);
  // Sleep this long before answering (past the host's time-out to test it).
  void SetSleep(std::chrono::milliseconds sleep);
  // Every JSON-RPC request the plugin got, oldest first.
  std::vector<nlohmann::ordered_json> Calls() const;

 private:
  void Save() const;

  std::string id_;
  std::filesystem::path dir_;
  nlohmann::ordered_json script_ = nlohmann::ordered_json::object();
};

}  // namespace orv::testsupport
