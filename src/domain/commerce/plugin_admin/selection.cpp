/*
 * Turns rows of system_settings into an answer to which plugin serves which feature, and writes
 * those rows when an operator selects or unselects one. Reading goes through adminPluginSelection,
 * whose result adminPluginSelectedFor then searches for one plugin without touching the database
 * again. Writing enters at setAdminPluginSelection, which opens the transaction and hands over to
 * a list writer for payment and auth or to a provider-and-switch writer for email, sms and
 * verification. Both writers lock a row before deciding from its content, so they depend on
 * running inside that transaction.
 */
#include "domain/commerce/plugin_admin/selection.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "db/error.h"
#include "db/record.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/settings_readers.h"
#include "domain/commerce/core/values.h"
#include "plugins/manifest.h"
#include "settings/switch_value.h"

namespace orv::commerce {

namespace {

struct FeatureKeys {
  std::string_view capability, provider, enabled;
};
// Reading, the selected-for answer and the key lookup all walk this table, and its order is the
// order in which adminPluginSelectedFor reports features. A further entry adds two keys to the
// query in adminPluginSelection, whose placeholders are written out by hand.
constexpr std::array<FeatureKeys, 3> kFeatureKeys = {{
    {"email", "notification.email.provider", "notification.email.enabled"},
    {"sms", "notification.sms.provider", "notification.sms.enabled"},
    {"verification", "verification.provider", "verification.enabled"},
}};
constexpr std::string_view kPaymentList = "payment.enabled_plugins";
constexpr std::string_view kAuthList = "auth.enabled_plugins";
constexpr std::string_view kDefaultModeKey = "verification.default_mode";
constexpr std::string_view kProviderLabel = "当前插件";
constexpr std::string_view kSwitchLabel = "启用插件";
constexpr std::string_view kDefaultModeLabel = "默认核验方式";
constexpr std::string_view kPaymentListLabel = "已启用支付插件";
constexpr std::string_view kAuthListLabel = "已启用第三方登录插件";
// The first match wins in primaryPluginCapability: a plugin with both payment and sms counts as
// sms.
constexpr std::array<std::string_view, 6> kPrimaryOrder = {"email",     "sms",       "verification",
                                                           "payment",   "provision", "auth"};
// A deadlock among first writers of a missing row is retried this often.
constexpr int kSelectionAttempts = 5;

// The value of a row locked for this transaction: the row is created with `empty` first when it
// is missing (a concurrent creator makes the insert wait, then it takes the row's lock as well).
db::JSONRaw lockedSettingValue(const Service& tx, std::string_view key, const Json& empty, std::string_view label) {
  const db::Time now = db::Now();
  // Assigning `id` to itself makes the duplicate case a no-op, so an existing row keeps its value
  // and label.
  tx.db.Exec(
      "INSERT INTO `system_settings` (`key`, `value`, `label`, `description`, `created_at`, `updated_at`)"
      " VALUES (?, ?, ?, NULL, ?, ?) ON DUPLICATE KEY UPDATE `id` = `id`",
      {std::string(key), jsonRawFromAny(empty).Value(), std::string(label), now, now});
  // A locking read returns the latest committed value, not the transaction's snapshot, so an id
  // that another transaction has just added to a list is not lost.
  auto row = tx.db.QueryRow("SELECT `value` FROM `system_settings` WHERE `key` = ? FOR UPDATE", {std::string(key)});
  db::JSONRaw value;
  if (row && !row->IsNull(0)) value = db::JSONRaw(row->Get<std::string>(0));
  return value;
}

void writeListSelection(const Service& tx, std::string_view key, std::string_view label, const std::string& id,
                        bool enabled) {
  const db::JSONRaw stored = lockedSettingValue(tx, key, Json(""), label);
  // The list is rebuilt from the ids that survive splitPluginIDs, so unsafe pieces and repeats in
  // the stored text vanish with the next write, whichever plugin is being changed.
  std::vector<std::string> ids = splitPluginIDs(settingStringCommerce(stored, ""));
  std::set<std::string> present(ids.begin(), ids.end());
  // The set makes repeated calls harmless: enabling a listed id or removing an absent one yields
  // the same list. Stored "b,a" with "c" enabled becomes "a,b,c".
  if (enabled) present.insert(id);
  else present.erase(id);
  std::string joined;
  for (const std::string& p : present) {  // std::set orders by bytes
    if (!joined.empty()) joined += ",";
    joined += p;
  }
  // Removing the last id stores an empty text; the row itself stays.
  upsertPluginSetting(tx, key, Json(joined), label);
}

void writeFeatureSelection(const Service& tx, const plugins::Manifest& m, std::string_view capability,
                           const FeaturePluginSettingKeys& keys, bool enabled) {
  if (enabled) {
    // Selecting and unselecting both take the provider row first and the switch row last, so two
    // changes of one feature queue on the provider row.
    upsertPluginSetting(tx, keys.provider, Json("plugin:" + m.ID), kProviderLabel);
    if (capability == "verification") {
      // Each selection of a verification plugin overwrites the default mode, including one set by
      // hand, because the earlier mode may be one the new plugin lacks.
      upsertPluginSetting(tx, kDefaultModeKey, Json(preferredVerificationMode(m)), kDefaultModeLabel);
    }
    upsertPluginSetting(tx, keys.enabled, Json(true), kSwitchLabel);
    return;
  }
  // The provider row stays locked until the switch is written, so a concurrent selection of
  // another plugin cannot slip in between and be switched off.
  auto row = tx.db.QueryRow("SELECT `key`, `value` FROM `system_settings` WHERE `key` = ? ORDER BY `id` FOR UPDATE",
                            {std::string(keys.provider)});
  // The key column ignores letter case, so the key is compared again byte for byte. Without a
  // provider value there is nothing to unselect, and the switch is left as it is.
  if (!row || row->IsNull(1) || row->Get<std::string>(0) != keys.provider) return;
  const std::string named = configuredPluginID(settingStringCommerce(db::JSONRaw(row->Get<std::string>(1)), ""),
                                               capability);
  // If the row names plugin "b", unselecting "a" writes nothing, and "b" stays switched on.
  if (named == m.ID) upsertPluginSetting(tx, keys.enabled, Json(false), kSwitchLabel);
}

}  // namespace

std::string configuredPluginID(std::string_view text, std::string_view capability) {
  if (std::string id = plugins::PluginIDFromProvider(text); !id.empty()) return id;
  const std::string_view t = TrimSpace(text);
  const std::string prefix = "mode." + std::string(capability) + ".";
  // For "sms", the text "mode.sms.acme.fast" leaves "acme.fast" after the prefix and "acme" after
  // the cut at the next dot; asked for "email", the same text gives "".
  if (capability.empty() || !t.starts_with(prefix)) return "";
  std::string_view rest = t.substr(prefix.size());
  rest = rest.substr(0, rest.find('.'));
  return plugins::SafeID(rest) ? std::string(rest) : std::string();
}

std::vector<std::string> splitPluginIDs(std::string_view text) {
  std::vector<std::string> ids;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = TrimSpace(text.substr(0, comma));
    if (plugins::SafeID(piece) && std::find(ids.begin(), ids.end(), piece) == ids.end()) ids.emplace_back(piece);
    // The check comes after the piece is handled, so the text behind the last comma, or a text
    // without commas, is still taken.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ids;
}

AdminPluginSelection adminPluginSelection(const Service& s) {
  AdminPluginSelection out;
  if (!s.db) return out;
  db::Params keys;
  for (const FeatureKeys& f : kFeatureKeys) {
    keys.emplace_back(std::string(f.provider));
    keys.emplace_back(std::string(f.enabled));
  }
  keys.emplace_back(std::string(kPaymentList));
  keys.emplace_back(std::string(kAuthList));
  // The eight placeholders are three features with two keys each plus the two lists; they must
  // match the number of entries in `keys`.
  const std::vector<SystemSetting> rows =
      db::Find<SystemSetting>(s.db, "WHERE `key` IN (?, ?, ?, ?, ?, ?, ?, ?) ORDER BY `id`", keys);
  for (const SystemSetting& row : rows) {
    // The key column compares without regard to case; only the exact keys count.
    const std::string text = settingStringCommerce(row.Value, "");
    for (const FeatureKeys& f : kFeatureKeys) {
      // A provider row that names no plugin still gets an entry, holding "".
      if (row.Key == f.provider) out.featureProviders[std::string(f.capability)] = configuredPluginID(text, f.capability);
      if (row.Key == f.enabled) {
        out.featureEnabled[std::string(f.capability)] = settings::switchOn(row.Value.bytes(), false);
      }
    }
    if (row.Key == kPaymentList || row.Key == kAuthList) {
      auto& set = row.Key == kPaymentList ? out.paymentEnabled : out.authEnabled;
      for (std::string& id : splitPluginIDs(text)) set.insert(std::move(id));
    }
  }
  return out;
}

std::vector<std::string> adminPluginSelectedFor(const AdminPluginSelection& selection, std::string_view pluginID) {
  std::vector<std::string> out;
  // An empty id would otherwise equal the "" kept for a provider row that names no plugin, and be
  // reported as selected.
  if (pluginID.empty()) return out;
  for (const FeatureKeys& f : kFeatureKeys) {
    auto it = selection.featureProviders.find(std::string(f.capability));
    // The switch is not consulted, so a plugin that was unselected but is still named by the
    // provider row keeps being reported.
    if (it != selection.featureProviders.end() && it->second == pluginID) out.emplace_back(f.capability);
  }
  if (selection.paymentEnabled.contains(std::string(pluginID))) out.emplace_back("payment");
  if (selection.authEnabled.contains(std::string(pluginID))) out.emplace_back("auth");
  return out;
}

std::string pluginTypeCapability(std::string_view word) {
  const std::string w = ToLowerASCII(TrimSpace(word));
  if (w == "pay" || w == "payment") return "payment";
  if (w == "sms") return "sms";
  if (w == "auth" || w == "login" || w == "oauth") return "auth";
  if (w == "email") return "email";
  if (w == "verify" || w == "identity" || w == "verification") return "verification";
  if (w == "product" || w == "provider" || w == "provision") return "provision";
  return "";
}

std::string primaryPluginCapability(const plugins::Manifest& m) {
  for (std::string_view c : kPrimaryOrder) {
    if (m.HasCapability(c)) return std::string(c);
  }
  return "";
}

std::optional<FeaturePluginSettingKeys> featurePluginSettingKeys(std::string_view capability) {
  for (const FeatureKeys& f : kFeatureKeys) {
    // The returned views point at string literals, so callers may keep them.
    if (f.capability == capability) return FeaturePluginSettingKeys{f.provider, f.enabled};
  }
  return std::nullopt;
}

std::vector<std::string_view> pluginSelectionSettingKeys(std::string_view capability) {
  if (capability == "payment") return {kPaymentList};
  if (capability == "auth") return {kAuthList};
  auto keys = featurePluginSettingKeys(capability);
  if (!keys) return {};
  // The keys are listed in the order in which writeFeatureSelection writes them.
  if (capability == "verification") return {keys->provider, kDefaultModeKey, keys->enabled};
  return {keys->provider, keys->enabled};
}

bool selectablePluginCapability(std::string_view capability) {
  return capability == "payment" || capability == "auth" || featurePluginSettingKeys(capability).has_value();
}

std::string preferredVerificationMode(const plugins::Manifest& m) {
  for (std::string_view mode : {"two_factor", "three_factor", "face_redirect"}) {
    if (m.HasCapability(mode)) return std::string(mode);
  }
  // Reached when the manifest names none of the three modes, so the default mode row still gets a
  // value.
  return "two_factor";
}

void upsertPluginSetting(const Service& s, std::string_view key, const Json& value, std::string_view label) {
  const db::Time now = db::Now();
  // The update branch depends on a unique index over `key`; created_at is not in its list, so an
  // existing row keeps its first stamp.
  s.db.Exec(
      "INSERT INTO `system_settings` (`key`, `value`, `label`, `description`, `created_at`, `updated_at`)"
      " VALUES (?, ?, ?, NULL, ?, ?) ON DUPLICATE KEY UPDATE `value` = VALUES(`value`),"
      " `updated_at` = VALUES(`updated_at`)",
      {std::string(key), jsonRawFromAny(value).Value(), std::string(label), now, now});
}

void setAdminPluginSelection(const Service& s, const plugins::Manifest& m, std::string_view capability,
                             bool enabled) {
  if (!s.db) throw HTTPError(503, "database is required to select a plugin");
  // This check also guarantees that the optional dereferenced inside the transaction holds a
  // value.
  if (!selectablePluginCapability(capability)) throw HTTPError(400, "unsupported single-select plugin capability");
  for (int attempt = 1;; ++attempt) {
    try {
      s.db.Transaction([&](db::Handle tx) {
        // The helpers use the handle of the service they are given; passing `s` instead of this
        // copy would run their locks and writes outside the transaction.
        const Service txs = s.withDB(tx);
        if (capability == "payment") return writeListSelection(txs, kPaymentList, kPaymentListLabel, m.ID, enabled);
        if (capability == "auth") return writeListSelection(txs, kAuthList, kAuthListLabel, m.ID, enabled);
        writeFeatureSelection(txs, m, capability, *featurePluginSettingKeys(capability), enabled);
      });
      return;
    } catch (const db::Error& e) {
      // A deadlock rolls the whole transaction back, so each retry starts over and reads the rows
      // afresh. Other database errors leave at once, and a deadlock on the fifth attempt is thrown
      // to the caller.
      if (!e.IsDeadlock() || attempt >= kSelectionAttempts) throw;
    }
  }
}

}  // namespace orv::commerce
