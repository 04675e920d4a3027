#include "domain/commerce/provision/interfaces.h"

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>

#include "db/record.h"
#include "domain/commerce/core/instance_binding.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/upstream/action_log.h"
#include "domain/commerce/upstream/plugin_manage.h"
#include "plugins/admin_routes.h"
#include "plugins/errors.h"
#include "plugins/call_failure.h"
#include "plugins/process_caller.h"
#include "plugins/service.h"
#include "settings/secret_keys.h"

namespace orv::commerce {

namespace {

constexpr const char* kMask = "***";
// In the stored form: whether the values were last written by someone who may write the plugin's
// own secrets, so that those secrets may be handed to the plugin with them.
constexpr const char* kWithPluginSecrets = "with_plugin_secrets";
constexpr std::size_t kTestMessageBytes = 255;

// The trimmed text form of obj[key]; "" when missing or null.
std::string TextAt(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  return std::string(TrimSpace(plainText(*it)));
}

std::string TextOf(const Json& v) { return std::string(TrimSpace(plainText(v))); }

void AddUnique(std::vector<std::string>& keys, std::string key) {
  if (key.empty() || std::find(keys.begin(), keys.end(), key) != keys.end()) return;
  keys.push_back(std::move(key));
}

// A stored configuration split into its values and its listed secret keys.
struct StoredConfig {
  Json values = Json::object();
  std::vector<std::string> secretKeys;
  bool withPluginSecrets = false;
};

StoredConfig ReadStored(const Json& stored) {
  StoredConfig out;
  Json obj = parseJSONMap(stored);
  auto values = obj.find("values");
  out.values = values != obj.end() && values->is_object() ? *values : obj;
  // Nothing records who wrote a row saved before the marker: its values go without the plugin's
  // own secrets until a super administrator saves the interface again.
  if (values != obj.end() && values->is_object()) {
    auto marker = obj.find(kWithPluginSecrets);
    if (marker != obj.end() && marker->is_boolean()) out.withPluginSecrets = marker->get<bool>();
  }
  auto keys = obj.find("secret_keys");
  if (keys != obj.end() && keys->is_array()) {
    for (const auto& k : *keys) AddUnique(out.secretKeys, TextOf(k));
  }
  return out;
}

// The manifest's secret keys, then the stored ones it does not mark.
std::vector<std::string> InterfaceSecretKeys(const Service& s, std::string_view pluginID,
                                             const std::vector<std::string>& stored) {
  std::vector<std::string> keys = provisionPluginSecretKeys(s, pluginID);
  for (const auto& k : stored) AddUnique(keys, k);
  return keys;
}

// False only for a listed secret whose stored value is not empty and does not decrypt.
bool StoredSecretReadable(const StoredConfig& stored, const std::string& key) {
  if (std::find(stored.secretKeys.begin(), stored.secretKeys.end(), key) == stored.secretKeys.end()) return true;
  const std::string text = TextAt(stored.values, key);
  if (text.empty()) return true;
  try {
    decryptStoredSecret(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The secrets of `after` that must not be taken from what is stored: when the save changes any
// non-secret value or the plugin the values belong to, every secret the request itself did not
// send anew ("***", blank or left out). Top-level keys only: interface values are flat.
std::vector<std::string> SecretsLeftBehind(const std::string& beforePlugin, const Json& before,
                                           const std::string& afterPlugin, const Json& after, const Json& supplied,
                                           const std::vector<std::string>& secretKeys) {
  std::vector<std::string> out;
  const Json was = {{"plugin_id", beforePlugin}, {"values", before}};
  const Json will = {{"plugin_id", afterPlugin}, {"values", after}};
  for (const auto& path : settings::secretsNotSentAnew(was, will, Json{{"values", supplied}}, secretKeys)) {
    constexpr std::string_view kValues = "values/";
    if (path.starts_with(kValues) && path.find('/', kValues.size()) == std::string::npos) {
      out.push_back(path.substr(kValues.size()));
    }
  }
  return out;
}

// How many servers not yet released act through the interface (their product names it).
std::int64_t LiveServersThrough(const db::Handle& h, std::int64_t interfaceID) {
  db::Params params{interfaceID};
  const std::string live = liveInstanceStatusCondition("i.`status`", params);
  auto row = h.QueryRow("SELECT COUNT(*) FROM `instances` i JOIN `products` p ON p.`id` = i.`product_id` "
                        "WHERE p.`provision_interface_id` = ? AND " + live,
                        params);
  return row ? row->Get<std::int64_t>(0) : 0;
}

void RequirePlugins(const Service& s) {
  if (!s.plugins) throw HTTPError(400, "plugin runtime is not enabled");
}

}  // namespace

std::vector<std::string> provisionPluginSecretKeys(const Service& s, std::string_view pluginID) {
  return manifestSecretKeys(s, pluginID).value_or(std::vector<std::string>{});
}

std::optional<std::vector<std::string>> manifestSecretKeys(const Service& s, std::string_view pluginID) {
  std::vector<std::string> out;
  const std::string id(TrimSpace(pluginID));
  if (!s.plugins || id.empty()) return std::nullopt;
  plugins::Manifest m;
  try {
    m = s.plugins->Manifest(id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!m.ConfigSchema.is_object()) return out;
  auto fields = m.ConfigSchema.find("fields");
  if (fields == m.ConfigSchema.end() || !fields->is_array()) return out;
  for (const auto& f : *fields) {
    if (!f.is_object() || !truthy(f.value("secret", Json(false)))) continue;
    AddUnique(out, TextAt(f, "key"));
  }
  return out;
}

Json provisionInterfaceRuntimeConfig(const Json& stored) {
  StoredConfig cfg = ReadStored(stored);
  Json out = Json::object();
  for (auto it = cfg.values.begin(); it != cfg.values.end(); ++it) {
    Json v = it.value();
    if (std::find(cfg.secretKeys.begin(), cfg.secretKeys.end(), it.key()) != cfg.secretKeys.end()) {
      try {
        v = decryptStoredSecret(TextOf(v));
      } catch (const std::exception&) {
        // Never encrypted, empty, or written under another key: handed on as stored.
      }
    }
    out[it.key()] = std::move(v);
  }
  return out;
}

bool mayWritePluginSecrets(std::string_view role) { return role == "super_admin"; }

Json prepareProvisionInterfacePayload(const Service& s, std::int64_t id, const Json& payload,
                                      std::string_view callerRole) {
  const bool writerMaySecrets = mayWritePluginSecrets(callerRole);
  Json out = cloneMap(payload);
  std::string pluginID = TextAt(out, "plugin_id");
  // A save without `config` leaves the stored values alone, unless it moves them to another
  // plugin: then they are saved again as they stand, every secret sent back masked, so the rule
  // below leaves the first plugin's secrets behind.
  if (!out.contains("config")) {
    if (id <= 0 || pluginID.empty()) return out;
    s.requireDB();
    const Json row = rawByID(s.db, "provision_interfaces", id);
    if (pluginID == TextAt(row, "plugin_id")) return out;
    const Json config = row.contains("config") ? row["config"] : Json();
    Json values = provisionInterfaceRuntimeConfig(config);
    for (const auto& key : ReadStored(config).secretKeys) {
      if (!TextAt(values, key).empty()) values[key] = kMask;
    }
    out["config"] = std::move(values);
  }
  Json current = Json::object();
  std::string currentPlugin;
  StoredConfig previous;
  bool storedList = false;
  if (id > 0) {
    s.requireDB();
    Json row = rawByID(s.db, "provision_interfaces", id);
    currentPlugin = TextAt(row, "plugin_id");
    if (pluginID.empty()) pluginID = currentPlugin;
    const Json& config = row.contains("config") ? row["config"] : Json();
    current = provisionInterfaceRuntimeConfig(config);
    previous = ReadStored(config);
    const Json parsed = parseJSONMap(config);
    storedList = parsed.contains("secret_keys") && parsed["secret_keys"].is_array();
  }
  // Live servers reach their plugin's account through the interface: another plugin's interface
  // would leave them no road at all, whoever asks.
  if (id > 0 && pluginID != currentPlugin) {
    if (const std::int64_t live = LiveServersThrough(s.db, id); live > 0) {
      throw HTTPError(409, "provision interface is used by " + std::to_string(live) +
                               " live instances; it keeps its plugin while they live");
    }
  }
  // Without the manifest and without a stored list nothing says which values are secret; storing
  // them would keep secrets in plain.
  if (!manifestSecretKeys(s, pluginID) && !storedList) {
    throw HTTPError(400, "provision plugin " + pluginID + " cannot be read, so its secret fields are unknown");
  }
  Json values = parseJSONMap(out["config"]);
  const std::vector<std::string> secrets = InterfaceSecretKeys(s, pluginID, previous.secretKeys);
  // A stored secret the save leaves out stands as if sent back masked (clearing it takes an
  // explicit empty value); the rules below then treat it alike.
  if (id > 0) {
    for (const auto& key : secrets) {
      if (!values.contains(key) && !TextAt(current, key).empty()) values[key] = kMask;
    }
  }
  // The plugin and the values (a secret sent anew among them: a key names an account) choose the
  // account every action of the servers behind the interface reaches, where their upstream ids
  // mean something. While such servers are live, changing them is a super administrator's act, as
  // binding a server is.
  if (!writerMaySecrets && id > 0) {
    bool changed = pluginID != currentPlugin || settings::changesNonSecretValues(current, values, secrets);
    for (const auto& key : secrets) {
      const std::string text = TextAt(values, key);
      if (text != kMask && text != TextAt(current, key)) changed = true;
    }
    if (changed && LiveServersThrough(s.db, id) > 0) {
      throw HTTPError(403, "only a super administrator may change a provision interface that live servers act through");
    }
  }
  // A stored secret stays only with the values and the plugin it was entered for: "***" of a save
  // that changes any of them clears it.
  const std::vector<std::string> leftBehind =
      id > 0 ? SecretsLeftBehind(currentPlugin, current, pluginID, values, values, secrets) : std::vector<std::string>{};
  // The plugin's own secrets travel only with values written by someone who may write them: a
  // save by anyone else that changes a value (or the plugin) takes that away until such a
  // writer saves the interface again.
  bool withPluginSecrets = writerMaySecrets;
  if (!writerMaySecrets && id > 0 && currentPlugin == pluginID &&
      !settings::changesNonSecretValues(current, values, secrets)) {
    withPluginSecrets = previous.withPluginSecrets;
  }
  for (const auto& key : secrets) {
    std::string text = TextAt(values, key);
    if (text == kMask && std::find(leftBehind.begin(), leftBehind.end(), key) != leftBehind.end()) text.clear();
    if (text == kMask) {
      if (!StoredSecretReadable(previous, key)) {
        throw HTTPError(400, "provision interface secret " + key + " cannot be decrypted; enter it again");
      }
      text = TextAt(current, key);
    }
    values[key] = text.empty() ? std::string() : EncryptStoredSecret(text);
  }
  Json stored = Json::object();
  stored["values"] = std::move(values);
  stored["secret_keys"] = secrets.empty() ? Json(nullptr) : Json(secrets);
  stored[kWithPluginSecrets] = withPluginSecrets;
  out["config"] = stored.dump();
  return out;
}

Json AdminSaveProvisionInterface(const Service& s, std::string_view callerRole, std::int64_t id, const Json& payload) {
  s.requireDB();
  Json row = rawSave(s.db, "provision_interfaces", id, prepareProvisionInterfacePayload(s, id, payload, callerRole));
  redactProvisionInterfaceRow(s, row);
  return row;
}

void redactProvisionInterfaceRow(const Service& s, Json& row) {
  if (!row.is_object()) return;
  const Json config = row.contains("config") ? row["config"] : Json();
  Json values = provisionInterfaceRuntimeConfig(config);
  for (const auto& key : InterfaceSecretKeys(s, TextAt(row, "plugin_id"), ReadStored(config).secretKeys)) {
    if (!TextAt(values, key).empty()) values[key] = kMask;
  }
  row["config"] = std::move(values);
}

std::string provisionPluginRemovalRefusal(const db::Handle& h, std::string_view pluginID, std::string_view action) {
  if (!h) return "";  // a host run without the shop's database sells no servers
  const std::string id(TrimSpace(pluginID));
  db::Params params;
  const std::string live = liveInstanceStatusCondition("i.`status`", params);
  std::int64_t count = 0;
  // Per plugin product; the identifier is compared here, trimmed as the action code trims it.
  for (const db::Row& row : h.Query("SELECT p.`api_identifier`, COUNT(*) FROM `instances` i "
                                    "JOIN `products` p ON p.`id` = i.`product_id` WHERE " +
                                        pluginRoadProductCondition(h, "p.`id`") + " AND " + live +
                                        " GROUP BY p.`id`, p.`api_identifier`",
                                    params)) {
    if (TrimSpace(row.GetOpt<std::string>(0).value_or("")) == id) count += row.Get<std::int64_t>(1);
  }
  if (count == 0) return "";
  return "plugin " + id + " carries the actions of " + std::to_string(count) +
         " live instances; it is " + std::string(action) + " once none does";
}

std::string provisionPluginReplacementRefusal(const db::Handle& h, const plugins::Manifest& package) {
  if (!h) return "";
  const bool provision = package.HasCapability("provision");
  if (!provision) {
    // Every action, reading and release of the live servers would be refused with no call.
    if (std::string why = provisionPluginRemovalRefusal(h, package.ID, "replaced by a version without provision");
        !why.empty()) {
      return why;
    }
  } else if (const std::string problem = plugins::StartProblem(package); !problem.empty()) {
    // A version that cannot be started fails every call of the live servers alike.
    if (std::string why = provisionPluginRemovalRefusal(
            h, package.ID, "replaced by a version that cannot be started (" + problem + ")");
        !why.empty()) {
      return why;
    }
  }
  // Steps still to be sent or settled go to the plugin by their action (request_path); a version
  // without provision sends none of them.
  const Json declared = Json{{"manage_actions", provision ? package.ManageActions : Json()}};
  std::set<std::int64_t> waiting;
  std::set<std::string> missing;
  for (const db::Row& row :
       h.Query("SELECT p.`api_identifier`, l.`request_path`, l.`instance_id` FROM `upstream_action_logs` l "
               "JOIN `instances` i ON i.`id` = l.`instance_id` JOIN `products` p ON p.`id` = i.`product_id` "
               "WHERE " + pluginRoadProductCondition(h, "p.`id`") + " AND BINARY l.`request_method` = ? "
               "AND l.`status` IN ('queued', 'running', 'submitted')",
               {std::string(kActionMethodPlugin)})) {
    if (TrimSpace(row.GetOpt<std::string>(0).value_or("")) != package.ID) continue;
    const std::string action(TrimSpace(row.GetOpt<std::string>(1).value_or("")));
    if (pluginActionAllowed(declared, action)) continue;
    missing.insert(action);
    waiting.insert(row.Get<std::int64_t>(2));
  }
  if (waiting.empty()) return "";
  std::string actions;
  for (const std::string& a : missing) actions += (actions.empty() ? "" : ", ") + a;
  return "plugin " + package.ID + " " + package.Version + " declares no " + actions + ", which open steps of " +
         std::to_string(waiting.size()) + " instances wait for; it is installed once they are done";
}

Json AdminDeleteProvisionInterface(const Service& s, std::int64_t id) {
  s.requireDB();
  return s.db.Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
    // The row is the turn of its savers and its deleters; the servers are then counted as they stand.
    if (!tx.QueryRow("SELECT `id` FROM `provision_interfaces` WHERE `id` = ? FOR UPDATE", {id})) {
      throw HTTPError(404, "record not found");
    }
    // Every action of those servers reaches its plugin's account through the interface.
    if (const std::int64_t live = LiveServersThrough(tx, id); live > 0) {
      throw HTTPError(409, "provision interface is used by " + std::to_string(live) + " live instances");
    }
    tx.Exec("DELETE FROM `provision_interfaces` WHERE `id` = ?", {id});
    return Json{{"deleted", true}, {"id", id}};
  });
}

Json AdminListProvisionInterfaces(const Service& s, std::string_view pluginID, const AdminListQuery& lq) {
  s.requireDB();
  PreparedQuery q;
  q.from = "`provision_interfaces`";
  if (auto id = std::string(TrimSpace(pluginID)); !id.empty()) {
    q.where.push_back("plugin_id = ?");
    q.params.emplace_back(id);
  }
  if (auto b = boolStatus(lq.Status)) {
    q.where.push_back("enabled = ?");
    q.params.emplace_back(*b);
  }
  if (!lq.Search.empty()) {
    q.where.push_back("(name LIKE ? OR plugin_id LIKE ? OR remark LIKE ?)");
    for (int i = 0; i < 3; ++i) q.params.emplace_back("%" + lq.Search + "%");
  }
  q.order = "sort_order ASC, id DESC";
  Json page = adminRawPage(s.db, q, lq);
  for (auto& row : page["items"]) redactProvisionInterfaceRow(s, row);
  return page;
}

bool provisionInterfaceWithPluginSecrets(const Json& stored) { return ReadStored(stored).withPluginSecrets; }

Json provisionPluginCallConfig(const plugins::Service& plugins, std::string_view pluginID, const Json& base,
                               bool withPluginSecrets) {
  return withPluginSecrets ? plugins.MergeConfig(pluginID, base) : plugins.MergeConfigWithoutSecrets(pluginID, base);
}

Json LoadProvisionInterfaceRuntimeConfig(const db::Handle& h, std::optional<std::int64_t> interfaceID,
                                         std::string_view pluginID) {
  return LoadProvisionInterfaceRuntime(h, interfaceID, pluginID).values;
}

ProvisionInterfaceRuntime LoadProvisionInterfaceRuntime(const db::Handle& h, std::optional<std::int64_t> interfaceID,
                                                        std::string_view pluginID) {
  if (!interfaceID) return {};
  if (!h) throw std::runtime_error("database is required to load provision interface");
  Json row = rawByID(h, "provision_interfaces", *interfaceID);
  const std::string owner = TextAt(row, "plugin_id");
  const std::string id = std::to_string(*interfaceID);
  if (!owner.empty() && owner != pluginID) {
    throw std::runtime_error("provision interface " + id + " belongs to plugin " + owner + ", not " +
                             std::string(pluginID));
  }
  if (!truthy(row.value("enabled", Json(false)))) throw std::runtime_error("provision interface " + id + " is disabled");
  const Json config = row.contains("config") ? row["config"] : Json();
  const StoredConfig stored = ReadStored(config);
  for (const auto& key : stored.secretKeys) {
    // Cipher text handed to a plugin as if it were the secret would only fail at the upstream.
    if (!StoredSecretReadable(stored, key)) {
      throw std::runtime_error("provision interface " + id + " secret " + key + " cannot be decrypted");
    }
  }
  return {provisionInterfaceRuntimeConfig(config), stored.withPluginSecrets, stored.secretKeys};
}

namespace {

// `adHoc`: the values come from the request (checked against the stored destinations); false for
// the test of a stored interface, whose values are the stored ones.
// `withPluginSecrets`: whether the values may be handed on with the plugin's own stored secrets
// (an interface named by the payload decides this for itself too).
Json testProvisionPlugin(const Service& s, std::string_view pluginID, const Json& payload, bool adHoc,
                         bool withPluginSecrets) {
  RequirePlugins(s);
  const std::string id(TrimSpace(pluginID));
  if (id.empty()) throw HTTPError(400, "plugin_id is required");

  Json values = Json::object();
  const Json config = payload.is_object() ? payload.value("config", Json()) : Json();
  const Json given = payload.is_object() ? payload.value("values", Json()) : Json();
  if (config.is_object() || given.is_object()) {
    values = mergeMapsAny(config, given);
  } else if (payload.is_object()) {
    for (auto it = payload.begin(); it != payload.end(); ++it) {
      if (it.key() != "interface_id" && it.key() != "provision_interface_id") values[it.key()] = it.value();
    }
  }

  Json idValue;
  for (const char* key : {"provision_interface_id", "interface_id"}) {
    if (payload.is_object() && payload.contains(key) && !payload[key].is_null()) {
      idValue = payload[key];
      break;
    }
  }
  const Json supplied = values;
  Json stored = Json::object();
  std::vector<std::string> storedSecretKeys;
  if (auto interfaceID = int64FromAny(idValue)) {
    s.requireDB();
    Json row = rawByID(s.db, "provision_interfaces", *interfaceID);
    const std::string owner = TextAt(row, "plugin_id");
    if (!owner.empty() && owner != id) throw HTTPError(400, "provision interface belongs to a different plugin");
    const Json config = row.contains("config") ? row["config"] : Json();
    stored = provisionInterfaceRuntimeConfig(config);
    storedSecretKeys = ReadStored(config).secretKeys;
    withPluginSecrets = withPluginSecrets && provisionInterfaceWithPluginSecrets(config);
    values = mergeMapsAny(stored, values);
  }

  Json merged = provisionPluginCallConfig(*s.plugins, id, values, withPluginSecrets);
  // Stored secrets (the interface's, the plugin's own configuration) go only with the values they
  // were entered for: ad-hoc values that change any of them, as the plugin sees them, test
  // without them.
  if (adHoc) {
    const Json inForce = s.plugins->MergeConfig(id, stored);
    settings::blankMembers(
        merged, settings::secretsNotSentAnew(inForce, merged, supplied, InterfaceSecretKeys(s, id, storedSecretKeys)));
  }
  const plugins::Manifest manifest = s.plugins->Manifest(id);
  if (!manifest.HasCapability("provision")) throw HTTPError(400, "plugin does not provide provision capability");

  Json params = Json::object();
  params["config"] = merged;
  params["interface_config"] = merged;
  params["admin_test"] = true;
  Json result;
  try {
    s.plugins->Call(id, "provision", "provision.product_fields", params, [&result](const Json& v) {
      if (!v.is_object()) throw std::runtime_error("result is not a JSON object");
      result = v;
    });
  } catch (const plugins::Error& e) {
    // The test's answer and its stored message carry a fixed text; the plugin's words are logged.
    plugins::LogCallFailure(s.logger.get(), "provision plugin test failed", id, "provision.product_fields", e,
                            plugins::FailureScrubber(merged));
    plugins::RethrowWithFixedText(e, id, "provision.product_fields");
  }
  if (result.is_null()) result = Json::object();
  // The answer comes to the administrator cleared of the secrets the shop holds for the plugin.
  plugins::FailureScrubber secrets;
  for (const std::string& value : s.plugins->SecretValues(id, merged)) secrets.Secret(value);
  result = secrets.ScrubKnownIn(result);
  if (!result.contains("ok")) result["ok"] = true;
  result["plugin"] = plugins::publicManifest(manifest);
  return result;
}

}  // namespace

Json AdminTestProvisionPlugin(const Service& s, std::string_view pluginID, const Json& payload) {
  return testProvisionPlugin(s, pluginID, payload, true, true);
}

Json AdminTestProvisionInterface(const Service& s, std::int64_t interfaceID) {
  s.requireDB();
  Json row = rawByID(s.db, "provision_interfaces", interfaceID);
  if (!truthy(row.value("enabled", Json(false)))) throw HTTPError(400, "provision interface is disabled");

  const Json config = row.contains("config") ? row["config"] : Json();
  Json payload = Json::object();
  payload["config"] = provisionInterfaceRuntimeConfig(config);
  Json result;
  std::exception_ptr failure;
  try {
    result = testProvisionPlugin(s, TextAt(row, "plugin_id"), payload, false, provisionInterfaceWithPluginSecrets(config));
  } catch (...) {
    failure = std::current_exception();
  }

  const bool ok = !failure && !(result.contains("ok") && result["ok"].is_boolean() && !result["ok"].get<bool>());
  std::string message = failure ? ErrorText(failure) : TextAt(result, "message");
  if (message.empty()) message = "test passed";
  try {
    s.db.Exec("UPDATE provision_interfaces SET last_test_ok = ?, last_test_message = ?, updated_at = ? WHERE id = ?",
              {ok, cutUTF8(TrimSpace(message), kTestMessageBytes), db::Now(), interfaceID});
  } catch (const std::exception& e) {
    // The test's answer matters more than its record.
    if (s.logger) s.logger->Warn("provision interface test not recorded", {{"id", interfaceID}, {"error", e.what()}});
  }
  if (failure) std::rethrow_exception(failure);
  result["interface_id"] = interfaceID;
  return result;
}

}  // namespace orv::commerce
