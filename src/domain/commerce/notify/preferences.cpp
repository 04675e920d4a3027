// Channel preferences per notification category: the in-app check of the writer, the list and
// the update.

#include <map>
#include <string>

#include "db/record.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/package_tables.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/notify/writer.h"

namespace orv::commerce {

namespace {

// Used by the lookup and by the update; the parameters must be given as user id, then category.
constexpr char kOneRow[] = "WHERE `user_id` = ? AND `category` = ?";

// Stored rows and filled-in defaults both go through here, so clients see the same four keys
// either way.
Json PreferenceObject(std::string_view category, bool inApp, bool email, bool sms) {
  return Json{{"category", category}, {"in_app_enabled", inApp}, {"email_enabled", email}, {"sms_enabled", sms}};
}

// A new row; when a concurrent request stored the same category first, its row takes these flags
// instead of the request failing on the unique key.
void InsertPreference(const db::Handle& h, std::int64_t userID, const std::string& category,
                      const NotificationPreferenceInput& in) {
  h.Exec(
      "INSERT INTO `notification_preferences` (`user_id`, `category`, `in_app_enabled`, `email_enabled`, "
      "`sms_enabled`) VALUES (?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE `in_app_enabled` = VALUES(`in_app_enabled`), "
      "`email_enabled` = VALUES(`email_enabled`), `sms_enabled` = VALUES(`sms_enabled`)",
      {userID, category, in.InAppEnabled, in.EmailEnabled, in.SMSEnabled});
}

}  // namespace

bool notificationInAppEnabled(const Service& s, std::int64_t userID, std::string_view category) {
  return notificationChannels(s, userID, category).InApp;
}

NotificationChannels notificationChannels(const Service& s, std::int64_t userID, std::string_view category) {
  auto row = db::FindOne<NotificationPreference>(s.db, kOneRow, {userID, std::string(category)});
  // The member defaults of NotificationChannels apply: in-app on, e-mail and SMS off.
  if (!row) return NotificationChannels{};
  return NotificationChannels{row->InAppEnabled, row->EmailEnabled, row->SMSEnabled};
}

Json NotificationPreferences(const Service& s, std::int64_t userID) {
  s.requireDB();
  std::map<std::string, NotificationPreference, std::less<>> byCategory;
  // Ascending ids make the overwrite below keep the row with the highest id.
  for (auto& row : db::Find<NotificationPreference>(s.db, "WHERE `user_id` = ? ORDER BY `id`", {userID})) {
    byCategory[row.Category] = row;  // a later row of the same word wins
  }
  Json out = Json::array();
  // The fixed list drives the output, so its order holds whatever the rows look like, and stored
  // words outside it are left out.
  for (const std::string& category : notificationCategories) {
    auto it = byCategory.find(category);
    if (it == byCategory.end()) {
      // These literals repeat the defaults of NotificationChannels; change both together, or the
      // list will show something other than what safeNotify acts on.
      out.push_back(PreferenceObject(category, true, false, false));
    } else {
      const NotificationPreference& p = it->second;
      out.push_back(PreferenceObject(category, p.InAppEnabled, p.EmailEnabled, p.SMSEnabled));
    }
  }
  return out;
}

Json UpdateNotificationPreferences(const Service& s, std::int64_t userID,
                                   const std::vector<NotificationPreferenceInput>& inputs) {
  s.requireDB();
  // An exception on any entry undoes the earlier ones too, so a request is stored whole or not at
  // all.
  s.db.Transaction([&](db::Handle tx) {
    for (const NotificationPreferenceInput& in : inputs) {
      // " order " and "order" address the same row. When a request names a category twice, the
      // second entry finds the row of the first and overwrites it, so the last one wins.
      const std::string category(TrimSpace(in.Category));
      // A blank category is skipped without an error and the remaining entries are still stored.
      if (category.empty()) continue;
      auto row = db::FindOne<NotificationPreference>(tx, kOneRow, {userID, category});
      if (!row) {
        InsertPreference(tx, userID, category, in);
        continue;
      }
      row->InAppEnabled = in.InAppEnabled;
      row->EmailEnabled = in.EmailEnabled;
      row->SMSEnabled = in.SMSEnabled;
      db::Update(tx, *row);
    }
  });
  // Read after the transaction has ended, so the answer shows the stored state and not the
  // request.
  return NotificationPreferences(s, userID);
}

}  // namespace orv::commerce
