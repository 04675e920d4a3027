#pragma once
// One-time rewrite, at every start, of provider settings stored in the older dotted form
// ("mode.<capability>.<id>[.more]") into the plugin form ("plugin:<id>", as a JSON string).

#include <memory>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "log/logger.h"
#include "plugins/service.h"

namespace orv::plugins {

// For notification.email.provider (email), notification.sms.provider (sms) and
// verification.provider (verification): a legacy value naming an installed plugin that offers
// the capability is rewritten, and the plugin is enabled when it is disabled; one info line
// "migrated legacy provider to Orvane plugin" (setting, plugin) per rewrite. Values already in
// the plugin form or naming no usable plugin stay as they are, so a second run changes nothing.
// Does nothing without a database or a plugin service; `logger` may be null. Never throws: a
// failing query ends the step with the warning "legacy provider migration failed"; a row whose
// plugin cannot be enabled (placed outside the install root, or by hand) or whose update fails is
// left unchanged with the warning "legacy provider migration skipped" (setting, plugin, error).
void migrateLegacyPluginProviders(db::Pool& db, const std::shared_ptr<Service>& plugins, const log::LoggerPtr& logger);

// The plugin id named by a legacy value: the trimmed value must begin with
// "mode." + capability + "."; the text after it up to the next "." must be non-empty ASCII
// letters, digits, "_" or "-". Empty otherwise.
std::string legacyProviderPluginID(std::string_view provider, std::string_view capability);

}  // namespace orv::plugins
