#pragma once
// The administrators' view of an installed plugin: its presentation (with or without the
// selection state), its effective configuration and the masking of secrets in it.
//
// The effective configuration is what the plugin is called with: the configuration the plugin
// host stores for it (plugin.config.json) laid over values read from the older per-feature
// settings rows, so that a shop set up before plugins keeps its SMTP, SMS and verification
// credentials:
//
//   email          notification.email.smtp_*  (smtp_user -> smtp_username, smtp_from_email -> smtp_from)
//   sms            notification.sms.{access_key_id, access_key_secret, endpoint, sign_name, template_code}
//   verification   verification.<provider>.*  for the five built-in provider ids
//   payment        the wallet's paymentConfig (which lays the stored configuration over its own base)
//   other          the stored configuration alone
//
// Secrets are masked by the plugin host's one rule (plugins/config_mask.h), so this view and the
// plugin host's own admin tree show and keep the same members.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/service.h"
#include "domain/commerce/plugin_admin/selection.h"
#include "plugins/manifest.h"
#include "settings/plugin_setting_rows.h"

namespace orv::commerce {

// The 21 members administrators see of a manifest (schema_version ... provider); `enabled` and
// `current` false, `available` and `status` from the plugin host's switch.
Json adminPluginManifestMap(const plugins::Manifest& m);
// The same with `current`, `enabled` and `status` ("enabled", "selected_disabled", "available",
// "unavailable") taken from the selection under the plugin's primary capability.
Json adminPluginManifestWithSelection(const plugins::Manifest& m, const AdminPluginSelection& selection);
// Whether the plugin has one of the six plugin kinds.
bool isAdminListedPlugin(const plugins::Manifest& m);

// Older settings rows `prefix` + suffix, each stored under its configuration key (settingConfigValue:
// secret rows decrypted). No database or a failed read: {}.
using LegacyKeyTable = settings::PluginSettingRowTable;  // suffix -> key
Json legacyPluginConfig(const Service& s, std::string_view prefix, const LegacyKeyTable& keys);
// The older rows of a built-in verification provider by its exact id; {} for any other id.
Json legacyVerificationPluginConfig(const Service& s, std::string_view pluginID);

// The configuration the plugin is called with (see above). Throws the plugin host's NotFound
// when the service has no plugin host; a missing or failing database only empties the base.
Json effectiveAdminPluginConfig(const Service& s, const plugins::Manifest& m);
// The same with the older rows of `capability` as the base (a plugin of several kinds tested as
// one of them is called with that kind's settings).
Json effectiveAdminPluginConfigAs(const Service& s, const plugins::Manifest& m, std::string_view capability);

// A copy with every secret member, at any depth, that holds anything but null or a blank text
// shown as "***" (the members plugins::configSecretKeys names).
Json redactAdminPluginConfig(const plugins::Manifest& m, const Json& config);
// `submitted` made ready to store over `effective`: a "***" sent back where the masked view hid a
// value gets that value again; a "***" for a key `effective` does not hold is dropped (it was a
// mask of nothing); anything else is kept as sent. Not an object: {}.
Json adminPluginConfigToStore(const plugins::Manifest& m, const Json& submitted, const Json& effective);
// `toStore` (a payment plugin's configuration about to be saved) without the members the shop
// fills itself (paymentShopConfig: plugin_id, notify_url, return_url, ...) that `storedFile` does
// not hold and that come back as the view showed them from beneath the stored configuration: a
// view sent back whole keeps following the settings those come from (platform.backend_url,
// payment.notify_url, payment.return_url) instead of fixing their present values for good.
Json withoutEchoedShopMembers(const Service& s, const plugins::Manifest& m, Json toStore, const Json& storedFile);
// `base` with the members of `extra` over it, masks sent back ignored (adminPluginConfigToStore).
Json mergeAdminPluginConfig(const plugins::Manifest& m, const Json& base, const Json& extra);
// 400 when `after` changes any non-secret value of `before` (whatever its name) while one of the
// plugin's secrets would be used without `supplied` (what the request sent) holding it anew, for a
// caller who may not write the plugin's configuration (a plain admin: it is a super_admin's); a
// super_admin changes any value and the stored secrets stay.
void requireSecretsForChangedValues(const plugins::Manifest& m, const AdminCaller& by, const Json& before,
                                    const Json& after, const Json& supplied);

}  // namespace orv::commerce
