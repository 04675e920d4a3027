#include "domain/commerce/admin/settings.h"

#include <algorithm>
#include <vector>

#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/core/package_tables.h"
#include "domain/commerce/core/secret_settings.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/plugin_admin/selection.h"
#include "plugins/service.h"
#include "settings/plugin_setting_rows.h"
#include "settings/secret_keys.h"
#include "settings/setting_key.h"
#include "settings/setting_rules.h"

namespace orv::commerce {

namespace {

constexpr std::string_view kOrderByKey = " ORDER BY `key`, `id`";
constexpr char kDeliveryKeyForbidden[] = "Insufficient permissions";
constexpr char kKeyRequired[] = "setting key is required";

// The key in its one spelling: 400 for a blank key and for any other spelling (letters outside
// ASCII, full-width forms, invisible characters, blanks inside), which the guard and the row
// would otherwise read differently. Another letter case addresses the row the code reads
// (settings::settingKeyAsRead), never a row of its own that nothing reads.
std::string checkedSettingKey(std::string_view raw) {
  if (TrimSpace(raw).empty()) throw HTTPError(400, kKeyRequired);
  auto key = settings::settingKeyAsRead(raw);
  if (!key) throw HTTPError(400, "invalid setting key: only ASCII letters, digits, '.', '_' and '-' are allowed");
  return *key;
}

std::optional<SystemSetting> findSetting(const db::Handle& h, const std::string& key) {
  return db::FindOne<SystemSetting>(h, "WHERE `key` = ? ORDER BY `id`", {key});
}

Json optionalNumber(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(); }

Json settingRows(const Service& s, std::string_view tail, const std::vector<db::Value>& params) {
  Json out = Json::array();
  for (const auto& row : db::Find<SystemSetting>(s.db, std::string(tail) + std::string(kOrderByKey), params)) {
    out.push_back(systemSettingMap(row, settingSecretMarks(s, row.Key)));
  }
  return out;
}

// The value column for `value`: the canonical text, or NULL.
db::Value columnValue(const Json& value) { return jsonRawFromAny(value).Value(); }

std::optional<std::string> trimmedOrNull(const std::string& text) {
  std::string t(TrimSpace(text));
  if (t.empty()) return std::nullopt;
  return t;
}

// A payment plugin's configuration is saved in one place, the plugin's stored configuration, which
// has the last word over the older rows "payment.<id>.<field>" (paymentConfig): a row written now
// could be overridden there unseen. Such a write is refused, naming the route that saves the value
// the plugin gets; the older rows stay readable and keep serving the fields nothing overrides.
void refusePaymentPluginFieldRow(const settings::SettingRule& rule, const std::string& key) {
  if (rule.shape != settings::KeyShape::pluginField) return;
  const std::string_view rest = std::string_view(key).substr(rule.key.size());
  const std::string id(rest.substr(0, rest.find('.')));
  throw HTTPError(409, key + " is not saved here: a payment plugin's configuration is saved with PUT "
                             "/api/v1/admin/settings/notification-plugins/payment/" + id +
                             "/config (or PUT /api/v1/admin/plugins/" + id + "/config)");
}

// An older channel row ("notification.email.smtp_host", "notification.sms.sign_name", a built-in
// verification provider's key) is the configuration of the plugin that serves its feature only
// beneath that plugin's stored configuration: while the stored configuration holds the same member,
// the row would be saved and never used. Such a write is refused, naming the route that saves it.
void refuseRowOverriddenByPluginConfig(const Service& s, const std::string& key) {
  if (!s.plugins || !s.db) return;
  for (const settings::PluginSettingRows& rows : settings::allPluginSettingRows()) {
    if (!key.starts_with(rows.prefix)) continue;
    const std::string_view suffix = std::string_view(key).substr(rows.prefix.size());
    for (const auto& [older, member] : rows.rows) {
      if (older != suffix) continue;
      const AdminPluginSelection selection = adminPluginSelection(s);
      const auto provider = selection.featureProviders.find(std::string(rows.capability));
      if (provider == selection.featureProviders.end() || provider->second.empty()) continue;
      const std::string& pluginID = provider->second;
      if (!rows.pluginID.empty() && rows.pluginID != pluginID) continue;
      Json stored;
      try {
        stored = s.plugins->Config(pluginID);
      } catch (const std::exception&) {
        continue;  // no such plugin (a built-in provider) or nothing readable stored
      }
      if (!stored.contains(std::string(member))) continue;
      throw HTTPError(409, key + " is not used while plugin " + pluginID + " serves " + std::string(rows.capability) +
                               ": its configuration holds " + std::string(member) +
                               "; save it with PUT /api/v1/admin/settings/notification-plugins/" +
                               std::string(rows.capability) + "/" + pluginID + "/config");
    }
  }
}

// The entry of a key the shop reads (400 "unknown setting: <key>" for any other), with the value
// checked against its rule (400 naming the key). Nothing is written on a refusal.
const settings::SettingRule& checkedSettingWrite(const Service& s, const std::string& key, const Json& value,
                                                 std::string_view unknownText) {
  const settings::SettingRule* rule = settings::findSettingRule(key);
  if (!rule) throw HTTPError(400, std::string(unknownText) + key);
  refusePaymentPluginFieldRow(*rule, key);
  refuseRowOverriddenByPluginConfig(s, key);
  if (std::string problem = settings::settingValueProblem(*rule, value); !problem.empty()) {
    throw HTTPError(400, "invalid value for " + key + ": " + problem);
  }
  return *rule;
}

// The business-rule keys of `values`, trimmed, sorted and checked: 403 for any key the caller may
// not write, then 400 for the first key outside the rules or the keys the shop reads, or a value
// that does not fit its rule.
std::vector<std::pair<std::string, Json>> checkedBusinessRules(const Service& s, const Json& values,
                                                               const AdminCaller& by) {
  if (!values.is_object()) throw HTTPError(400, "values is required: an object from setting key to value");
  std::vector<std::pair<std::string, Json>> out;
  for (auto it = values.begin(); it != values.end(); ++it) requireSettingWritableBy(by, it.key());
  for (auto it = values.begin(); it != values.end(); ++it) {
    std::string key = checkedSettingKey(it.key());
    if (!isBusinessRuleSetting(key)) throw HTTPError(400, "unknown business rule setting: " + key);
    checkedSettingWrite(s, key, it.value(), "unknown business rule setting: ");
    out.emplace_back(std::move(key), it.value());
  }
  // One order for every writer, so two updates lock their rows in the same order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i].first == out[i - 1].first) throw HTTPError(400, "setting given twice: " + out[i].first);
  }
  return out;
}

// Who changed where codes and personal data go is kept in the log (never the value: it may be a secret).
void logDeliveryKeyChange(const Service& s, const std::string& key, const AdminCaller& by) {
  if (!s.logger || !settings::isSuperAdminSettingKey(key)) return;
  s.logger->Info("delivery setting changed", {{"key", key}, {"actor_id", by.ID}, {"actor_role", by.Role}});
}


// Whether `by` may write the setting `key` itself; nobody (the shop writing on no one's behalf)
// may not.
bool mayWriteSetting(const AdminCaller* by, std::string_view key) {
  return by != nullptr && (by->Role == "super_admin" || !settings::isSuperAdminSettingKey(key));
}

// A write that changes any value of a feature (the settings under one key prefix) must not leave
// that feature's stored secrets to be used with the new values by a caller who may not write
// those secrets: such a caller sends them anew in the same request (the business rules take
// several keys at once) or leaves the change to someone who may. A caller who may write them
// changes any value and the stored secrets stay. `sent` holds every key the request writes.
void requireSecretsForChangedValues(const Service& s, const std::string& key, const Json& sent,
                                    const AdminCaller* by) {
  const std::string_view feature = settings::settingFeature(key);
  const std::string prefix = std::string(feature) + ".";
  // The request's keys of this feature.
  Json supplied = Json::object();
  for (auto it = sent.begin(); it != sent.end(); ++it) {
    if (settings::settingFeature(it.key()) == feature) supplied[it.key()] = it.value();
  }
  std::string pattern;
  for (char c : prefix) {
    if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  Json before = Json::object();
  for (const auto& row : db::Find<SystemSetting>(s.db, "WHERE `key` LIKE ? ORDER BY `id`", {pattern})) {
    // Byte-exact: the key column ignores case, and "payment.<id>.*" is not part of "payment.*".
    if (!row.Key.starts_with(prefix) || settings::settingFeature(row.Key) != feature || before.contains(row.Key)) {
      continue;
    }
    before[row.Key] = jsonAnyValue(row.Value);
  }
  Json after = before;
  for (auto it = supplied.begin(); it != supplied.end(); ++it) after[it.key()] = it.value();
  std::vector<std::string> binding;
  for (const std::string& path : settings::secretsNotSentAnew(before, after, supplied, settings::secretSettingKeys())) {
    if (!mayWriteSetting(by, path.substr(0, path.find('/')))) binding.push_back(path);
  }
  if (!binding.empty()) throw HTTPError(400, settings::secretsNotSentAnewText(binding));
}

// The upsert behind every writer; `sent` (every key the request writes) and `by` (nullptr: the
// shop itself) decide whether the feature's stored secrets may stay with a changed value.
Json writeSettingRow(const Service& s, std::string_view rawKey, const AdminSettingRequest& req, const Json& sent,
                     const AdminCaller* by) {
  s.requireDB();
  const std::string key = checkedSettingKey(rawKey);
  const std::vector<std::string> marks = settingSecretMarks(s, key);
  const bool secret = settings::isSecretSettingKey(key, marks);
  const bool maskEcho = req.HasValue && req.Value.is_string() &&
                        req.Value.get_ref<const std::string&>() == settings::kSecretMask && secret;
  // The stored value stays for a PATCH without a value and for a secret sent back masked.
  const bool keepValue = maskEcho || (!req.HasValue && req.KeepValueWhenAbsent);
  const Json submitted = req.HasValue ? req.Value : Json();
  // A secret key's own value is the secret itself; any other value is one its feature's secrets
  // were stored with.
  if (!keepValue && (!secret || submitted.is_object())) {
    Json request = sent.is_object() ? sent : Json::object();
    request[key] = submitted;
    requireSecretsForChangedValues(s, key, request, by);
  }
  // The stored value backs nested secrets sent back masked inside an object or list value.
  Json stored;
  if (!keepValue && !marks.empty() && (submitted.is_object() || submitted.is_array())) {
    if (auto row = findSetting(s.db, key)) stored = jsonAnyValue(row->Value);
  }
  const Json value = keepValue ? Json() : secretSettingToStore(key, submitted, stored, marks);
  std::optional<std::string> description;
  if (req.Description) description = trimmedOrNull(*req.Description);

  // Insert, or update the key's row where the unique key already holds it: one statement, so two
  // first writes of a key at once both succeed and leave one row, and a writer takes the row's
  // exclusive lock at once (never a shared lock first, which two writers could not both upgrade).
  // An update keeps what the request leaves out: the value when kept, an absent label or description.
  std::string sql =
      "INSERT INTO `system_settings` (`key`, `value`, `label`, `description`, `created_at`, `updated_at`)"
      " VALUES (?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE `updated_at` = VALUES(`updated_at`)";
  if (!keepValue) sql += ", `value` = VALUES(`value`)";
  if (req.Label) sql += ", `label` = VALUES(`label`)";
  if (req.Description) sql += ", `description` = VALUES(`description`)";
  const db::Time now = db::Now();
  s.db.Exec(sql, {key, columnValue(value), req.Label ? std::string(TrimSpace(*req.Label)) : std::string(),
                  description, now, now});
  auto row = findSetting(s.db, key);
  if (!row) throw HTTPError(404, "setting not found");
  return systemSettingMap(*row, marks);
}

}  // namespace

Json systemSettingMap(const SystemSetting& row, const std::vector<std::string>& marks) {
  const auto spec = businessSettingSpecs.find(row.Key);
  const BusinessSettingSpec* meta = spec == businessSettingSpecs.end() ? nullptr : &spec->second;
  std::string label = row.Label;
  if (meta && TrimSpace(label).empty()) label = meta->Label;
  Json out = Json::object();
  out["id"] = row.ID;
  out["key"] = row.Key;
  out["value"] = secretSettingToShow(row.Key, jsonAnyValue(row.Value), marks);
  out["label"] = label;
  out["description"] = row.Description ? Json(*row.Description) : Json();
  out["created_at"] = db::FormatRFC3339(row.CreatedAt);
  out["updated_at"] = db::FormatRFC3339(row.UpdatedAt);
  out["value_type"] = meta ? meta->ValueType : "text";
  out["unit"] = meta ? meta->Unit : "";
  out["group"] = meta ? meta->Group : "platform";
  out["min_value"] = meta ? optionalNumber(meta->MinValue) : Json();
  out["max_value"] = meta ? optionalNumber(meta->MaxValue) : Json();
  return out;
}

bool isBusinessRuleSetting(std::string_view rawKey) {
  // Families by the lower-cased key, as the delivery guard reads them.
  const std::string lowered = ToLowerASCII(TrimSpace(rawKey));
  const std::string_view key = lowered;
  if (key.empty()) return false;
  for (std::string_view family : {"notification.email.", "notification.sms.", "payment."}) {
    if (key.starts_with(family)) return false;
  }
  if (key.starts_with("verification.")) {
    return key == "verification.quota_price_cents" || key == "verification.free_quota_per_user" ||
           key == "verification.quota_purchase_enabled";
  }
  return true;
}

void requireSettingWritableBy(const AdminCaller& by, std::string_view rawKey) {
  const std::string key = checkedSettingKey(rawKey);
  if (by.Role != "super_admin" && settings::isSuperAdminSettingKey(key)) throw HTTPError(403, kDeliveryKeyForbidden);
}

Json AdminListSettings(const Service& s, std::string_view prefix) {
  s.requireDB();
  const std::string p(TrimSpace(prefix));
  if (p.empty()) return settingRows(s, "", {});
  return settingRows(s, "WHERE `key` LIKE ?", {p + "%"});
}

Json AdminGetSetting(const Service& s, std::string_view key) {
  s.requireDB();
  auto row = findSetting(s.db, settings::settingKeyAsRead(key).value_or(std::string(TrimSpace(key))));
  if (!row) throw HTTPError(404, "setting not found");
  return systemSettingMap(*row, settingSecretMarks(s, row->Key));
}

Json AdminSetSetting(const Service& s, std::string_view rawKey, const AdminSettingRequest& req) {
  return writeSettingRow(s, rawKey, req, Json::object(), nullptr);
}

void requireSettingValueFits(const Service& s, std::string_view rawKey, const Json& value) {
  checkedSettingWrite(s, checkedSettingKey(rawKey), value, "unknown setting: ");
}

Json AdminSetSetting(const Service& s, std::string_view rawKey, const AdminSettingRequest& req,
                     const AdminCaller& by) {
  requireSettingWritableBy(by, rawKey);
  const std::string key = checkedSettingKey(rawKey);
  // The value sent (absent: null, or the stored one kept on a PATCH) has to fit the key's rule.
  checkedSettingWrite(s, key, req.HasValue ? req.Value : Json(), "unknown setting: ");
  Json out = writeSettingRow(s, key, req, Json::object(), &by);
  logDeliveryKeyChange(s, key, by);
  return out;
}

Json AdminBusinessRules(const Service& s) {
  s.requireDB();
  Json out = Json::array();
  for (const auto& row : db::Find<SystemSetting>(s.db, kOrderByKey, {})) {
    if (isBusinessRuleSetting(row.Key)) out.push_back(systemSettingMap(row));
  }
  return out;
}

Json AdminUpdateBusinessRules(const Service& s, const Json& values, const AdminCaller& by) {
  s.requireDB();
  const auto entries = checkedBusinessRules(s, values, by);
  if (!entries.empty()) {
    // One request may carry a feature's changed values together with its secrets.
    Json sent = Json::object();
    for (const auto& [key, value] : entries) sent[key] = value;
    s.db.Transaction([&](db::Handle tx) {
      const Service txs = s.withDB(tx);
      for (const auto& [key, value] : entries) {
        AdminSettingRequest req;
        req.Value = value;
        writeSettingRow(txs, key, req, sent, &by);
      }
    });
    for (const auto& entry : entries) logDeliveryKeyChange(s, entry.first, by);
  }
  return AdminBusinessRules(s);
}

}  // namespace orv::commerce
