#pragma once
// The plugin diagnostics report (GET /admin/settings/plugin-diagnostics): one read-only pass over
// the plugin host, the plugin selection, the provision interfaces and plugin products, their
// instances, the secrets of the interfaces and the pending real-name verifications. Every problem
// becomes a warning {level, scope, message, suggestion, path}; a failing step leaves its section
// empty and adds one warning, so the report itself never fails.
//
//   {"summary": {...counts, "generated_at"}, "warnings": [...], "channels": [email, sms,
//    verification, payment], "provision": {...}, "security": {...}, "verification": {...}}

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/commerce/core/service.h"
#include "domain/commerce/plugin_admin/selection.h"
#include "plugins/manifest.h"

namespace orv::commerce {

Json AdminPluginDiagnostics(const Service& s);

// The skeleton every report starts from; its sections stand in for a check that failed.
Json emptyPluginDiagnostics();
// Sets the warnings and their counts (issue_count, error_count, warning_count) in the summary.
void finishPluginDiagnostics(Json& report, const Json& warnings);
Json diagnosticWarning(std::string_view level, std::string_view scope, std::string_view message,
                       std::string_view suggestion, std::string_view path);
// A list holding the one action {path, label}.
Json diagnosticActions(std::string_view path, std::string_view label);

struct DiagnosticChannelReport {
  Json channels = Json::array();
  Json warnings = Json::array();
  std::int64_t activePlugins = 0;
};
// The email, sms, verification and payment channels: selected plugins, active ones, missing
// required configuration.
DiagnosticChannelReport diagnosticChannels(const Service& s, const std::vector<plugins::Manifest>& manifests,
                                           const AdminPluginSelection& selection);
std::int64_t diagnosticManifestCount(const std::vector<plugins::Manifest>& manifests,
                                     const std::vector<std::string>& capabilities);
Json diagnosticPluginLite(const plugins::Manifest& m, bool current, bool enabled);
// {plugin_id, plugin_name, key, label} of every required config_schema field the configuration
// does not hold (diagnosticPresent).
Json diagnosticMissingFields(const plugins::Manifest& m, const Json& config);
std::string diagnosticFieldLabels(const Json& missing);
// Null and absent are missing, so are blank texts and empty lists or objects; false and 0 count.
bool diagnosticPresent(const Json& value);

struct DiagnosticProvisionReport {
  Json provision;
  Json provisionWarnings = Json::array();
  Json security;
  Json securityWarnings = Json::array();
};
// Throws the error of a failed query.
DiagnosticProvisionReport diagnosticProvision(const Service& s, const std::vector<plugins::Manifest>& manifests);

struct DiagnosticVerificationReport {
  Json section;
  Json warnings = Json::array();
};
// Throws the error of a failed query.
DiagnosticVerificationReport diagnosticVerification(const Service& s);

// Product issue rows of the plugin products (rows as read), in their order.
Json diagnosticProductIssues(const Json& products, const std::map<std::int64_t, Json>& interfaces,
                             const std::map<std::string, plugins::Manifest>& provisionPlugins);
Json diagnosticProvisionPlugin(const plugins::Manifest& m, const Json& interfaces, const Json& products);
// The configuration values of a stored interface config: its "values" object, else the whole object.
Json diagnosticStoredConfig(const Json& stored);
// Null: nullopt; a number: not zero; a boolean itself; anything else truthy().
std::optional<bool> diagnosticNullableBool(const Json& value);
// The entries of a list as non-blank texts.
std::vector<std::string> stringSliceFromAny(const Json& value);

}  // namespace orv::commerce
