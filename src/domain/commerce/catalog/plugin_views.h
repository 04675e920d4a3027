#pragma once
// Public views of provision plugins: what customers and the storefront may see of the plugin
// that delivers a product (name, version, product page with tabs and purchase fields, manage
// actions), never its configuration. A view comes from a plugin installed in the plugin host,
// or from a stand-alone manifest backend/mode/provision/<id>/plugin.json looked up from the
// working directory. Page HTML files are read afresh on every call and only from inside the
// plugin's own directory.

#include <optional>
#include <string>
#include <string_view>

#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/service.h"
#include "plugins/manifest.h"

namespace orv::commerce {

// The view of the product's provision plugin (api_type exactly "plugin" and a non-empty
// api_identifier): the installed plugin when it has the provision capability (enabled or not),
// else the stand-alone manifest. nullopt otherwise, and when neither can be read (logged at
// warning level as "provision plugin manifest unavailable").
std::optional<Json> publicPluginForProduct(const Service& s, const Product& product);

// The view of an installed plugin; never fails.
Json publicOrvanePluginManifest(const plugins::Manifest& manifest);
// The view of a stand-alone manifest file. Throws std::runtime_error: "invalid plugin id",
// "provision plugin <id> not found", "plugin <id> is not a provision plugin", or the read or
// decode error.
Json publicProvisionManifest(std::string_view pluginID);
// The first existing of ../, ./ and ../../ backend/mode/provision/<id>/plugin.json, absolute.
// Throws std::runtime_error "provision plugin <id> not found".
std::string provisionPluginManifestPath(std::string_view pluginID);

// The page under `key` of the manifest object, with HTML files read from pluginDir, tabs and
// purchase fields checked and defaulted, and layout "tabs" by default.
Json normalizePluginPage(const Json& manifest, std::string_view key, const std::string& pluginDir);
// Only the public page keys; tabs and purchase_fields [] when absent or null.
Json filterPluginPage(const Json& page);
// The content of a file inside pluginDir; "" when relative is blank or absolute, when it leaves
// the directory (through .. or a symbolic link), or when it cannot be read as a regular file.
std::string readPluginText(const std::string& pluginDir, std::string_view relative);
// The view's manage actions without those whose audience is "admin" (trimmed, any case).
Json userVisiblePluginManageActions(const Json& view);
// Non-empty, only ASCII letters, digits, '_' and '-'.
bool safePluginID(std::string_view id);

}  // namespace orv::commerce
