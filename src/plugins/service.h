#pragma once
// The plugin host's facade: lists and looks up plugins, keeps each plugin's configuration in its
// plugin.config.json, and calls plugin methods, untyped or through the typed calls.

#include <chrono>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "plugins/installer.h"
#include "plugins/manifest.h"
#include "plugins/process_caller.h"
#include "plugins/registry.h"
#include "plugins/types.h"

namespace orv::plugins {

// Shared by all requests; holds nothing mutable itself. Every operation but MergeConfig throws
// plugins::Error; a missing registry (or, for calls, a missing caller) is NotFound.
class Service {
 public:
  // A DirectoryRegistry over the roots and a ProcessCaller with the timeout (zero or less: 30 s).
  // Nothing is scanned yet.
  Service(const std::vector<std::string>& roots, std::chrono::nanoseconds call_timeout, log::LoggerPtr logger,
          ProcessLimits limits = {});
  Service(std::shared_ptr<Registry> registry, std::shared_ptr<Caller> caller, log::LoggerPtr logger);

  const std::shared_ptr<Registry>& registry() const { return registry_; }

  void Refresh() const;
  // Ends the plugin calls still running and refuses new ones (the server is stopping).
  void StopCalls() const;
  // The error texts of the manifests the last rescan skipped (see Registry::SkippedManifests).
  std::vector<std::string> SkippedManifests() const;
  // Enabled plugins with the capability (empty: all), sorted by id then version.
  std::vector<plugins::Manifest> List(std::string_view capability = {}) const;
  // The same with disabled plugins included.
  std::vector<plugins::Manifest> ListAll(std::string_view capability = {}) const;
  // Enabled or not; NotFound when absent.
  plugins::Manifest Manifest(std::string_view plugin_id) const;

  // The stored configuration object; {} when the plugin has no plugin.config.json (or it holds
  // null). A read or decode failure throws Error(Other).
  Json Config(std::string_view plugin_id) const;
  // Replaces the stored configuration whole (null becomes {}) and returns what was written. The
  // file is written beside the old one and renamed over it (0600, keys sorted, two-blank indent).
  Json SetConfig(std::string_view plugin_id, const Json& config) const;
  // A copy of `base` with the stored configuration's top-level members over it; the base alone
  // when the configuration cannot be read. Never throws.
  Json MergeConfig(std::string_view plugin_id, const Json& base) const noexcept;
  // The same with every secret member of the stored configuration (by name or marked secret by
  // the config_schema, at any depth) blank: for calls whose other values come from someone who
  // may not write the plugin's secrets. Never throws.
  Json MergeConfigWithoutSecrets(std::string_view plugin_id, const Json& base) const noexcept;
  // The texts of the secret members (settings::secretMemberTexts, by the plugin's ConfigSecrets) of
  // its stored configuration and of `sent`, the configuration a call gave it: what the shop holds
  // for the plugin and no answer of it may carry to a row, a log or a reply. Only `sent`'s when the
  // plugin's manifest can be read but not its configuration, none without a manifest. Never throws.
  std::vector<std::string> SecretValues(std::string_view plugin_id, const Json& sent = Json::object()) const noexcept;

  // Package operations in the install root (the first registry root). Each successful change
  // refreshes the registry; a failed refresh is logged and does not fail the operation.
  //
  // Installs a package read from `reader` (see Installer::Install).
  InstallResult Install(std::istream& reader, const InstallOptions& options) const;
  // Checks a package and returns its manifest without installing (see Installer::Preview).
  plugins::Manifest Preview(std::istream& reader, std::string_view filename,
                            plugins::Manifest* partial = nullptr) const;
  // Writes plugin.state.json of an installed version in the install root (`version` blank: the
  // version the registry serves from that root), reads the manifest back and refreshes.
  plugins::Manifest SetEnabled(std::string_view plugin_id, std::string_view version, bool enabled) const;
  // Removes an installed version: {"deleted": true, "id", "version", "path"}.
  Json Uninstall(std::string_view plugin_id, std::string_view version) const;
  // The directory that id/version occupies or would occupy in the install root.
  std::string InstallPath(std::string_view plugin_id, std::string_view version) const;
  // The first registry root, or "data/plugins" made absolute.
  std::string InstallRoot() const;

  // Resolves the plugin (NotFound, CapabilityMissing "<id> does not provide <capability>",
  // Disabled "<id>", all before anything starts) and runs the method.
  void Call(std::string_view plugin_id, std::string_view capability, const std::string& method,
            const std::optional<Json>& params, const ResultDecoder& result) const;
  // The same, keeping the raw "result" in `*result` (untouched when absent or null).
  void Call(std::string_view plugin_id, std::string_view capability, const std::string& method,
            const std::optional<Json>& params, Json* result) const;

  SMSSendResponse SendSMS(std::string_view plugin_id, const SMSSendRequest& request) const;
  EmailSendResponse SendEmail(std::string_view plugin_id, const EmailSendRequest& request) const;
  VerificationResponse VerifyIdentity(std::string_view plugin_id, const VerificationRequest& request) const;
  VerificationResponse StartVerificationSession(std::string_view plugin_id, const VerificationRequest& request) const;
  VerificationResponse QueryVerificationResult(std::string_view plugin_id, const VerificationRequest& request) const;
  VerificationResponse HandleVerificationNotify(std::string_view plugin_id, const VerificationRequest& request) const;
  ProvisionResponse Provision(std::string_view plugin_id, const ProvisionRequest& request) const;
  ProvisionResponse ManageProvision(std::string_view plugin_id, const ProvisionRequest& request) const;
  PaymentCreateResponse CreatePayment(std::string_view plugin_id, const PaymentCreateRequest& request) const;
  // Like the others, except that a disabled plugin is called too: it judges the call-backs of the
  // payments it took before it was switched off.
  PaymentNotifyResponse HandlePaymentNotify(std::string_view plugin_id, const PaymentNotifyRequest& request) const;

 private:
  Registry& registry_or_throw() const;
  void refreshAfterChange() const noexcept;

  std::shared_ptr<Registry> registry_;
  std::shared_ptr<Caller> caller_;
  log::LoggerPtr logger_;
};

std::shared_ptr<Service> NewService(const std::vector<std::string>& roots, std::chrono::nanoseconds call_timeout,
                                    log::LoggerPtr logger, ProcessLimits limits = {});

}  // namespace orv::plugins
