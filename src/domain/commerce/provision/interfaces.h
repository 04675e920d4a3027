#pragma once
// Provision interfaces: saved, named configurations of one provision plugin (rows of
// provision_interfaces, read and written as raw column maps).
//
// Stored `config`: {"values": {key: value}, "secret_keys": [key, ...] or null,
// "with_plugin_secrets": bool (absent in older rows: false)}. Secret values are
// "" or EncryptStoredSecret text; the admin sees the flat values with every non-empty secret as
// "***", and a "***" sent back on save keeps the stored secret. A stored object without an object
// under "values" (the older flat form) is the values themselves.
//
// The secret keys of an interface are those its plugin's manifest marks secret (config_schema
// fields with a true "secret"), in field order, then the keys of its stored secret_keys the
// manifest does not mark, so a secret stays secret when the plugin is gone or changed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/handle.h"
#include "domain/commerce/admin_frame/frame.h"

namespace orv::plugins {
class Service;
struct Manifest;
}

namespace orv::commerce {

// Whether a caller of `role` may write a plugin's own stored configuration (and so its secrets).
bool mayWritePluginSecrets(std::string_view role);

// The payload to save: unchanged without a `config` key (unless it names another plugin_id: then
// the stored values are saved again for that plugin, secrets cleared); otherwise `config` becomes
// the JSON text of the stored form, secrets encrypted, "***" restored from the stored row (id > 0;
// a missing row is 404 "record not found"), except when the save changes any non-secret value or
// the plugin_id: then "***" clears the secret, so a stored secret is used only with the values it
// was entered for. The stored form records whether the values may travel with the plugin's own
// stored secrets: always when the caller may write those (mayWritePluginSecrets); otherwise not
// once the save changes any non-secret value or the plugin, else as before. Writes nothing. Throws StoredSecretError when encryption fails;
// HTTPError 400 when neither the manifest nor a stored list tells the secret keys, and when "***"
// stands for a stored secret that does not decrypt; HTTPError 409 "provision interface is used by
// <n> live instances; it keeps its plugin while they live" for a save (by anyone) that names another
// plugin while live servers act through the interface.
Json prepareProvisionInterfacePayload(const Service& s, std::int64_t id, const Json& payload,
                                      std::string_view callerRole);
// Saves the prepared payload (insert for id 0) and answers the row redacted.
Json AdminSaveProvisionInterface(const Service& s, std::string_view callerRole, std::int64_t id, const Json& payload);
// Replaces row["config"] in place by the flat values, every non-empty secret shown as "***".
void redactProvisionInterfaceRow(const Service& s, Json& row);
// The live instances whose product reaches them through the provision plugin `pluginID` (kind
// "plugin", trimmed api_identifier equal to the id, as the action code reads it), counted as they
// stand; a plugin they act through is neither removed nor switched off: "plugin <id> carries the
// actions of <n> live instances; it is <action> once none does" (`action` "removed" or
// "disabled"), or "" when none does (or without a database).
std::string provisionPluginRemovalRefusal(const db::Handle& h, std::string_view pluginID,
                                          std::string_view action = "removed");
// Why `package` may not be served in place of the provision plugin of its id: a version without
// the provision capability while live instances act through the plugin (provisionPluginRemovalRefusal,
// "... it is replaced by a version without provision once none does"), or one that declares no
// action that open steps of its servers (queued, sent or waiting for a reading) are to be sent
// with: "plugin <id> <version> declares no <actions>, which open steps of <n> instances wait for;
// it is installed once they are done". "" when nothing keeps it (or without a database).
std::string provisionPluginReplacementRefusal(const db::Handle& h, const plugins::Manifest& package);
// Deletes the interface unless a live instance acts through it (its product names the interface):
// then 409 "provision interface is used by <n> live instances", nothing deleted, for any caller.
// {"deleted": true, "id"}; 404 "record not found".
Json AdminDeleteProvisionInterface(const Service& s, std::int64_t id);
// {items, total, limit, offset}: plugin_id filter (trimmed), status as boolStatus on `enabled`,
// search over name, plugin_id and remark; sort_order ASC, id DESC; configs redacted.
Json AdminListProvisionInterfaces(const Service& s, std::string_view pluginID, const AdminListQuery& lq);

// Keys the plugin's manifest marks secret, in field order without repeats; empty without a
// plugin host, for a blank id or when the manifest cannot be read.
std::vector<std::string> provisionPluginSecretKeys(const Service& s, std::string_view pluginID);
// The same; nullopt when there is no plugin host, the id is blank or the manifest cannot be read.
std::optional<std::vector<std::string>> manifestSecretKeys(const Service& s, std::string_view pluginID);
// The stored configuration (object, JSON text or null) as its values, listed secrets decrypted;
// a value that does not decrypt is handed on as stored.
Json provisionInterfaceRuntimeConfig(const Json& stored);

// Whether the stored configuration's values may be handed to the plugin together with its own
// stored secrets (true for rows stored before this was recorded and for a row without values).
bool provisionInterfaceWithPluginSecrets(const Json& stored);
// The plugin's configuration for a call, `base` under it: MergeConfig, or without the plugin's
// stored secrets (blank) when `withPluginSecrets` is false.
Json provisionPluginCallConfig(const plugins::Service& plugins, std::string_view pluginID, const Json& base,
                               bool withPluginSecrets);

struct ProvisionInterfaceRuntime {
  Json values = Json::object();
  bool withPluginSecrets = true;  // see provisionInterfaceWithPluginSecrets; true without an interface
  std::vector<std::string> secretKeys;  // the interface's stored list of secret values
};
// The decrypted values of an interface for `pluginID` and whether they may travel with the
// plugin's stored secrets; checked as LoadProvisionInterfaceRuntimeConfig.
ProvisionInterfaceRuntime LoadProvisionInterfaceRuntime(const db::Handle& h, std::optional<std::int64_t> interfaceID,
                                                        std::string_view pluginID);
// The decrypted values of an interface for `pluginID`; {} without an interface id. Reads through
// `h`, so inside a transaction it sees that transaction. Throws std::runtime_error for a listed,
// non-empty secret that does not decrypt, for an absent
// handle, another plugin's interface or a disabled one; HTTPError 404 "record not found".
Json LoadProvisionInterfaceRuntimeConfig(const db::Handle& h, std::optional<std::int64_t> interfaceID,
                                         std::string_view pluginID);

// Calls provision.product_fields of the plugin with ad-hoc values (payload "config" and "values",
// or its top-level entries), laid over an interface's values when the payload names one. When the
// ad-hoc values change any value in force (the interface's values under the plugin's own
// configuration), the stored secrets they do not send anew are left out (blank); so are the
// plugin's own stored secrets when the named interface's values may not travel with them. The
// plugin's reply with "ok" (default true) and "plugin" (its admin manifest view).
Json AdminTestProvisionPlugin(const Service& s, std::string_view pluginID, const Json& payload);
// Tests a stored, enabled interface (its values with the plugin's stored secrets only as
// provisionInterfaceWithPluginSecrets allows) and records last_test_ok / last_test_message on its row;
// the reply gains "interface_id". A failing test is recorded, then its error is thrown.
Json AdminTestProvisionInterface(const Service& s, std::int64_t interfaceID);

}  // namespace orv::commerce
