#include "domain/commerce/admin/provision.h"

#include <set>

#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/core/values.h"
#include "plugins/service.h"

namespace orv::commerce {

namespace {

// Secret fields of a plugin's configuration schema: {"secret": true} or a password/secret type.
std::set<std::string> PluginSecretKeys(const Service& s, std::string_view pluginID) {
  std::set<std::string> out;
  if (!s.plugins || TrimSpace(pluginID).empty()) return out;
  try {
    plugins::Manifest m = s.plugins->Manifest(TrimSpace(pluginID));
    for (const auto& f : asSlice(pluginConfigFields(m.ConfigSchema))) {
      if (!f.is_object()) continue;
      std::string key = stringFromMap(f, "key");
      if (key.empty()) key = stringFromMap(f, "name");
      const std::string type = ToLowerASCII(stringFromMap(f, "type"));
      if (!key.empty() && (truthy(f.value("secret", Json(false))) || type == "password" || type == "secret")) {
        out.insert(key);
      }
    }
  } catch (const std::exception&) {
  }
  return out;
}

// The stored values with the listed secrets decrypted where possible.
Json StoredValues(const Json& stored, std::set<std::string>* secretKeys) {
  Json obj = parseJSONMap(stored);
  Json values = obj.contains("values") && obj["values"].is_object() ? obj["values"] : obj;
  for (const auto& k : asSlice(obj.value("secret_keys", Json::array()))) {
    if (!k.is_string()) continue;
    const std::string key = k.get<std::string>();
    if (secretKeys) secretKeys->insert(key);
    if (values.contains(key) && values[key].is_string()) {
      try {
        values[key] = decryptStoredSecret(values[key].get<std::string>());
      } catch (const std::exception&) {
      }
    }
  }
  return values;
}

bool Blank(const Json& v) {
  const std::string t(TrimSpace(textForm(v)));
  return t.empty() || t == "<nil>";
}

}  // namespace

Json prepareProvisionInterfacePayload(const Service& s, std::int64_t id, const Json& payload) {
  Json out = cloneMap(payload);
  if (!out.contains("config")) return out;
  std::string pluginID = stringFromMap(out, "plugin_id");
  Json stored = Json::object();
  if (id > 0) {
    Json row = rawByID(s.db, "provision_interfaces", id);
    if (pluginID.empty()) pluginID = stringFromMap(row, "plugin_id");
    stored = StoredValues(row.value("config", Json(nullptr)), nullptr);
  }
  Json values = parseJSONMap(out["config"]);
  const auto secrets = PluginSecretKeys(s, pluginID);
  Json secretList = Json::array();
  for (const auto& key : secrets) {
    secretList.push_back(key);
    if (!values.contains(key)) continue;
    Json& v = values[key];
    if (v.is_string() && TrimSpace(v.get<std::string>()) == "***") v = stored.value(key, Json(""));
    if (Blank(v)) v = "";
    else v = EncryptStoredSecret(v.is_string() ? v.get<std::string>() : textForm(v));
  }
  out["config"] = Json{{"values", values}, {"secret_keys", secretList}}.dump();
  return out;
}

void redactProvisionInterfaceRow(const Service& s, Json& row) {
  if (!row.is_object()) return;
  std::set<std::string> secrets = PluginSecretKeys(s, stringFromMap(row, "plugin_id"));
  Json values = StoredValues(row.value("config", Json(nullptr)), &secrets);
  if (!values.is_object()) values = Json::object();
  for (const auto& key : secrets) {
    if (values.contains(key) && !Blank(values[key])) values[key] = "***";
  }
  row["config"] = values;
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

}  // namespace orv::commerce
