#pragma once
// Which installed plugin serves which feature, as business settings (rows of system_settings):
//
//   notification.email.provider / .enabled   e-mail: "plugin:<id>", switch
//   notification.sms.provider / .enabled     SMS
//   verification.provider / .enabled         real-name verification
//   payment.enabled_plugins                  payment plugins offered to customers: "a,b,c"
//   auth.enabled_plugins                     OAuth sign-in plugins
//
// The generic settings editor can store any JSON value under these keys; the readers below say
// how each is taken. A missing row means no provider, feature off, empty list. Selecting a
// single-plugin feature writes its provider, then (verification) verification.default_mode, then
// its switch on; unselecting switches it off only while the provider row names that plugin, and
// never clears the provider row.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/commerce/core/service.h"
#include "plugins/manifest.h"

namespace orv::commerce {

struct AdminPluginSelection {
  // capability (email, sms, verification) -> plugin id named by its provider row
  std::map<std::string, std::string> featureProviders;
  // capability (email, sms, verification) -> its enabled row
  std::map<std::string, bool> featureEnabled;
  std::set<std::string> paymentEnabled;
  std::set<std::string> authEnabled;
};

// The selection rows, read in one query. Without a database: an empty selection. A failed query
// is thrown as it is.
AdminPluginSelection adminPluginSelection(const Service& s);

// The capabilities the plugin is selected for, in the order email, sms, verification, payment,
// auth: a feature whose provider row names it (switched on or not), a list that holds it. A
// plugin selected for anything is in use and is neither switched off nor removed.
std::vector<std::string> adminPluginSelectedFor(const AdminPluginSelection& selection, std::string_view pluginID);

// The plugin id a provider value names for `capability`: "plugin:<id>" and the other host
// prefixes, else the older form "mode.<capability>.<id>[.more]" with a safe id; else "".
std::string configuredPluginID(std::string_view text, std::string_view capability);

// A list value split at ",": pieces trimmed, unsafe ids and repeats dropped, first order kept.
std::vector<std::string> splitPluginIDs(std::string_view text);

// A type word of the admin plugin routes as a capability, trimmed and lower-cased: pay/payment,
// sms, auth/login/oauth, email, verify/identity/verification, product/provider/provision; any
// other word "".
std::string pluginTypeCapability(std::string_view word);

// The first of email, sms, verification, payment, provision, auth that the plugin has; "" for none.
// A plugin with several is presented and configured as that one.
std::string primaryPluginCapability(const plugins::Manifest& m);

// The provider and switch keys of a single-plugin feature (email, sms, verification).
struct FeaturePluginSettingKeys {
  std::string_view provider, enabled;
};
std::optional<FeaturePluginSettingKeys> featurePluginSettingKeys(std::string_view capability);

// The setting keys a selection for `capability` writes (provider, default mode, switch or list);
// none for a capability that cannot be selected.
std::vector<std::string_view> pluginSelectionSettingKeys(std::string_view capability);

// payment, auth, email, sms and verification can be selected; provision and "" cannot.
bool selectablePluginCapability(std::string_view capability);

// The first of two_factor, three_factor, face_redirect the verification plugin has; else two_factor.
std::string preferredVerificationMode(const plugins::Manifest& m);

// Writes one selection row in the caller's transaction (s bound to it): the value as its JSON
// text; a new row gets `label`, an existing one keeps its label and description.
void upsertPluginSetting(const Service& s, std::string_view key, const Json& value, std::string_view label);

// Selects (enabled) or unselects the plugin for the feature of `capability`, in one transaction.
// Throws HTTPError 503 "database is required to select a plugin" without a database and 400
// "unsupported single-select plugin capability" for provision or "", writing nothing then. The
// payment and sign-in list rows are locked while they are rewritten, so concurrent changes of one
// list all land.
void setAdminPluginSelection(const Service& s, const plugins::Manifest& m, std::string_view capability,
                             bool enabled);

}  // namespace orv::commerce
