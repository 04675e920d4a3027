#pragma once
// In-app notices: the writer every area calls and the per-category channel preferences.
//
// The categories and their display order are `notificationCategories` (core/package_tables.h).
// A category without a preference row counts as in-app on, e-mail off and SMS off.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/commerce/core/service.h"

namespace orv::commerce {

// Writes one notice when the user's in-app preference for the category allows it. Never fails
// towards the caller; on a transaction-bound Service it reads and writes in that transaction.
void safeNotify(const Service& s, std::int64_t userID, std::string_view category, std::string_view title,
                std::string_view content, std::string_view link, std::string_view level);

// The sender name safeNotify writes for a category ("订单中心", ...; "系统通知" for other words).
std::string_view notificationSenderName(std::string_view category);
// The English source label the centre shows for a category ("Orders", ...; "System" for others).
std::string_view notificationSourceName(std::string_view category);

// The user's in-app flag for the category (exact word); true without a row. Throws on a
// database failure.
bool notificationInAppEnabled(const Service& s, std::int64_t userID, std::string_view category);

struct NotificationChannels {
  bool InApp = true;
  bool Email = false;
  bool SMS = false;
};
// The user's three flags for the category (exact word); in-app only without a row. Throws on a
// database failure.
NotificationChannels notificationChannels(const Service& s, std::int64_t userID, std::string_view category);

// One entry of a preference update; absent flags read as false.
struct NotificationPreferenceInput {
  std::string Category;
  bool InAppEnabled = false;
  bool EmailEnabled = false;
  bool SMSEnabled = false;
};

// The eight preference objects {"category", "in_app_enabled", "email_enabled", "sms_enabled"} in
// category order, defaults filled in. Throws HTTPError 503 when the database is switched off.
Json NotificationPreferences(const Service& s, std::int64_t userID);
// Stores every input with a non-blank (trimmed) category in one transaction, then answers the
// list as NotificationPreferences reads it. Words outside the eight are stored but not listed.
Json UpdateNotificationPreferences(const Service& s, std::int64_t userID,
                                   const std::vector<NotificationPreferenceInput>& inputs);

}  // namespace orv::commerce
