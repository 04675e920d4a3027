// The in-app notice writer and the category words it files notices under.

#include "domain/commerce/notify/writer.h"

#include <string>

#include "db/record.h"
#include "domain/commerce/core/models_operations.h"

namespace orv::commerce {

namespace {

struct CategoryNames {
  std::string_view category;
  std::string_view sender;
  std::string_view source;
};

constexpr CategoryNames kCategoryNames[] = {
    {"system", "系统通知", "System"},         {"order", "订单中心", "Orders"},
    {"instance", "云服务器中心", "Instances"}, {"finance", "系统通知", "Finance"},
    {"ticket", "系统通知", "Tickets"},        {"promotion", "推广中心", "Promotion"},
    {"membership", "会员中心", "Membership"}, {"announcement", "系统通知", "Announcements"},
};

const CategoryNames* FindCategory(std::string_view category) {
  for (const auto& c : kCategoryNames) {
    if (c.category == category) return &c;
  }
  return nullptr;
}

}  // namespace

std::string_view notificationSenderName(std::string_view category) {
  const CategoryNames* c = FindCategory(category);
  return c ? c->sender : "系统通知";
}

std::string_view notificationSourceName(std::string_view category) {
  const CategoryNames* c = FindCategory(category);
  return c ? c->source : "System";
}

void safeNotify(const Service& s, std::int64_t userID, std::string_view category, std::string_view title,
                std::string_view content, std::string_view link, std::string_view level) {
  // A notice is a courtesy: no failure here may disturb the caller's own work, so nothing
  // escapes, not even a log line.
  try {
    if (!notificationInAppEnabled(s, userID, category)) return;
    Notification n;
    n.UserID = userID;
    n.Category = std::string(category);
    n.Level = std::string(level);
    n.SenderName = std::string(notificationSenderName(category));
    n.SenderType = std::string(category);
    n.Title = std::string(title);
    n.Content = std::string(content);
    n.Link = std::string(link);
    n.ActionURL = std::string(link);
    db::Insert(s.db, n);
  } catch (...) {
  }
}

}  // namespace orv::commerce
