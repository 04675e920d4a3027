#pragma once
// Test plugins of the message channels and payments, installed into a temporary plugin root from
// tests/support/fakes/plugins/channel_plugin.sh.
//
//   TestPluginRoot root;
//   root.Install("test_sms", "sms");
//   auto svc = root.NewService();
//   ... send ...
//   nlohmann::json request = root.LastRequest("test_sms");   // the JSON-RPC request it got

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "plugins/service.h"
#include "support/wait.h"

namespace orv::testsupport {

class TestPluginRoot {
 public:
  // With `installedLayout` each plugin lies in <root>/<id>/1.0.0 as the package installer lays it
  // out, so the host's SetEnabled and Uninstall work on it; otherwise in <root>/<id>.
  explicit TestPluginRoot(bool installedLayout = false);
  ~TestPluginRoot();
  TestPluginRoot(const TestPluginRoot&) = delete;
  TestPluginRoot& operator=(const TestPluginRoot&) = delete;

  const std::filesystem::path& path() const { return root_; }
  std::filesystem::path Dir(const std::string& id) const {
    return installed_layout_ ? root_ / id / "1.0.0" : root_ / id;
  }

  // A plugin of that id whose type (and capability) is `type`; the members of `extra` (for example
  // "capabilities" or "config_schema") are written over the manifest's, a null member removes one.
  void Install(const std::string& id, const std::string& type,
               const nlohmann::json& extra = nlohmann::json::object());
  // The result object the plugin answers with from now on.
  void SetResult(const std::string& id, const nlohmann::json& result);
  // The result object of one method (for example "payment.notify"), ahead of SetResult's.
  void SetMethodResult(const std::string& id, const std::string& method, const nlohmann::json& result);
  // Runs tests/support/fakes/plugins/<script> as the plugin's entry from now on (for example
  // "failing_plugin.py", which fails the ways real plugins do).
  void UseScript(const std::string& id, const std::string& script);
  // Make the plugin exit with status 1 (or stop doing so).
  void SetFailing(const std::string& id, bool failing);
  // Stored plugin configuration (plugin.config.json).
  void SetConfig(const std::string& id, const nlohmann::json& config);
  // The JSON-RPC request of the last call; null when the plugin was never called.
  nlohmann::json LastRequest(const std::string& id) const;
  // Every JSON-RPC request the plugin got, in order.
  std::vector<nlohmann::json> Calls(const std::string& id) const;

  // Calls of the plugin wait (each in its own process) until Release; Running counts the
  // processes waiting now, SeenRunning how many were running as each call arrived.
  void Hold(const std::string& id);
  void Release(const std::string& id);
  int Running(const std::string& id) const;
  std::vector<int> SeenRunning(const std::string& id) const;

  // Calls give up after `callTimeout`: by default a deadline any call the plugin answers meets.
  std::shared_ptr<plugins::Service> NewService(const plugins::ProcessLimits& limits = {},
                                               std::chrono::nanoseconds callTimeout = kCallDeadline) const;

 private:
  std::filesystem::path root_;
  bool installed_layout_ = false;
};

}  // namespace orv::testsupport
