#pragma once
// The system settings editor over `system_settings`: list by key prefix, read and write one row
// (insert or update by key), and the business rules, the subset of rows the business-rules page
// lists and edits. Nothing is cached: the next reader sees a write at once.
//
// Values are stored as the canonical JSON text (jsonRawFromAny); a null value as SQL NULL. Secret
// keys (settings/secret_keys.h) are stored encrypted and shown as "***"; writing "***" back keeps
// the stored secret.
//
//   AdminSettingRequest req;
//   req.Value = 7;
//   Json row = AdminSetSetting(service, "refund.full_refund_days", req);
//   // {"id", "key", "value": 7, "label": "全额退订天数", ..., "value_type": "integer", ...}

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// The body of a one-key write. An absent label or description leaves the stored one unchanged;
// an absent value (HasValue false) is written as null unless KeepValueWhenAbsent is set (PATCH).
struct AdminSettingRequest {
  Json Value;
  bool HasValue = true;
  bool KeepValueWhenAbsent = false;
  std::optional<std::string> Label;
  std::optional<std::string> Description;
};

// The reply form of a row: id, key, value (parsed; null when NULL, empty or unparsable; "***" for
// a set secret), label (the business-setting label when the stored one is blank), description,
// created_at, updated_at, value_type, unit, group, min_value, max_value. `marks`: a payment plugin
// field row's secret members (settingSecretMarks).
Json systemSettingMap(const SystemSetting& row, const std::vector<std::string>& marks = {});

// By the trimmed key: not blank; not under notification.email., notification.sms. or payment.;
// under verification. only quota_price_cents, free_quota_per_user and quota_purchase_enabled.
bool isBusinessRuleSetting(std::string_view key);

// 400 for a blank key or one not in its one spelling (settings/setting_key.h: after trimming,
// ASCII letters, digits, '.', '_', '-'); then 403 "Insufficient permissions" unless the caller
// has the role the one list of setting keys (settings/setting_rules.h) gives the key: mail, SMS,
// verification, payment and sign-in settings, and the addresses customers, payers and gateways
// are sent to, are a super_admin's. Every writer of settings calls it.
void requireSettingWritableBy(const AdminCaller& by, std::string_view key);

// Rows whose key starts with the trimmed prefix (% and _ keep their LIKE meaning), by key.
Json AdminListSettings(const Service& s, std::string_view prefix);
// 404 "setting not found" when the trimmed key has no row.
Json AdminGetSetting(const Service& s, std::string_view key);
// The upsert: 400 "setting key is required" for a blank key, 400 for a key not in its one
// spelling (nothing written); a first write of a key that meets a
// concurrent first write (duplicate key) becomes an update of that row.
Json AdminSetSetting(const Service& s, std::string_view key, const AdminSettingRequest& req);
// 400 "unknown setting: <key>" for a key nothing reads, 409 for a payment plugin's field row and
// for an older channel row that the serving plugin's stored configuration overrides, 400 "invalid
// value for <key>: ..." for a value that does not fit the key's rule (settings/setting_rules.h);
// every writer asks it before it writes.
void requireSettingValueFits(const Service& s, std::string_view key, const Json& value);

// The editor's write: requireSettingWritableBy first, then 400 "unknown setting: <key>" for a key
// nothing reads (settings/setting_rules.h), 409 for a payment plugin's field row
// "payment.<id>.<field>" (the plugin's configuration is saved by its configuration route, whose
// path the refusal names) and for an older mail, SMS or verification row whose member the stored
// configuration of the plugin serving that feature holds (it would never be used), and 400
// "invalid value for <key>: ..." for a value that does not fit the key's rule; nothing written on
// a refusal. A changed value of a
// feature with stored secrets the caller may not write is refused 400 unless the request sends
// them anew (settings::secretsNotSentAnew); a caller who may write them keeps them. A change of a
// super_admin's key is logged with the caller.
Json AdminSetSetting(const Service& s, std::string_view key, const AdminSettingRequest& req, const AdminCaller& by);
// The rows that pass isBusinessRuleSetting, by key.
Json AdminBusinessRules(const Service& s);
// `values` is an object from key to value (anything else: 400). Every key is checked first: a key
// the caller may not write answers 403 (requireSettingWritableBy), one outside the rules or the
// keys the shop reads 400 "unknown business rule setting: <key>", a value that does not fit its
// rule 400 "invalid value for <key>: ...", and nothing is written. Then all entries are written in
// one transaction (label and description kept); a feature's secrets sent in the same request
// count as sent anew for its other values. Answers the business-rules list.
Json AdminUpdateBusinessRules(const Service& s, const Json& values, const AdminCaller& by);

}  // namespace orv::commerce
