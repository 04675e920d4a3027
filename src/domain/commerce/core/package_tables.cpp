#include "domain/commerce/core/package_tables.h"

#include "settings/setting_rules.h"

namespace orv::commerce {

const WordSet activityTemplateKeys{"standard", "product_grid", "flash_sale", "coupon"};
const WordSet activityParticipationModes{"direct", "existing_discount", "promo_code", "activity_price"};
const WordSet activityAudiences{"all", "new_user", "member", "agent"};
const WordSet activityCardStyles{"a", "b", "c", "d"};

const std::map<std::string, adminRawListSpec, std::less<>> adminRawListSpecs{
    {"agent_tiers", {{"name", "code", "description"}, "enabled", "sort_order ASC, id DESC"}},
    {"spend_event_type_configs", {{"code", "label", "description"}, "enabled", "sort_order ASC, id DESC"}},
};

namespace {

nlohmann::ordered_json Slide(const char* nav_title, const char* kicker, const char* title, const char* description,
                             const char* action, const char* href, const char* background) {
  nlohmann::ordered_json s = nlohmann::ordered_json::object();
  s["nav_title"] = nav_title;
  s["kicker"] = kicker;
  s["title"] = title;
  s["description"] = description;
  s["action"] = action;
  s["href"] = href;
  s["background"] = background;
  return s;
}

}  // namespace

const nlohmann::ordered_json defaultHeroSlides = nlohmann::ordered_json::array({
    Slide("香港 CN2 特惠", "云端特惠", "香港 CN2 云服务", "稳定性能与快速交付，满足业务上云需求。", "立即查看",
          "/activities", "/theme-home/hero-cn2.png"),
    Slide("云服务限时优惠", "云端钜惠", "云服务限时优惠", "精选云计算资源，稳定性能与快速交付一步到位。", "查看活动",
          "/store", "/hero-new-user.jpeg"),
    Slide("全球云服务", "全球节点", "全球云服务年付特惠", "优质节点与精品网络组合交付。", "立即选购", "/store",
          "/theme-home/hero-cloud.jpeg"),
});

const WordMap powerActionPaths{
    {"power-on", "/on"},
    {"shutdown", "/off"},
    {"hard-shutdown", "/hardoff"},
    {"reboot", "/reboot"},
};

const WordSet publicPluginKeys{"schema_version", "id",           "type",         "name",      "version",
                               "status",         "description",  "capabilities", "manage_actions",
                               "test_links",     "product_page", "manage_page",  "upstream_param_fields"};
const WordSet publicPageKeys{"tabs", "layout", "summary_html", "empty_state_html", "purchase_fields"};

const WordSet securityGroupOrderFields{"id", "name", "uid", "cloud_num", "rule_num"};
const WordSet securityGroupTypes{"host", "lightHost", "hyperv", "adsl"};
const WordSet securityGroupRuleProtocols{"all",   "all_tcp", "all_udp", "tcp",    "udp",   "icmp",
                                         "ssh",   "telnet",  "http",    "https",  "mssql", "oracle",
                                         "mysql", "rdp",     "postgresql", "redis", "gre"};

// The typed entries of the one list of setting keys (settings/setting_rules.h).
const std::map<std::string, BusinessSettingSpec, std::less<>> businessSettingSpecs = [] {
  std::map<std::string, BusinessSettingSpec, std::less<>> out;
  for (const settings::SettingRule& r : settings::settingRules()) {
    if (!settings::isBusinessRuleEntry(r)) continue;
    out.emplace(std::string(r.key), BusinessSettingSpec{std::string(r.label), std::string(r.description),
                                                         std::string(r.type), r.min, r.max, std::string(r.unit),
                                                         std::string(r.group)});
  }
  return out;
}();

const std::regex ticketImageTokenRE("attachments/images/(?:file|thumbnail)/([A-Za-z0-9_-]+)");

const WordSet activeTicketStatuses{"open", "pending", "processing", "waiting_user", "answered"};
const WordList diagnosticCapabilities{"email", "sms", "verification", "payment"};
const WordList publicHiddenInstanceStatuses{"failed",  "provision_failed", "terminated",
                                            "deleted", "cancelled",        "canceled"};
const WordList ticketAttachableInstanceStatuses{"active", "suspended"};
const WordList endedInstanceStatuses{"terminated", "deleted", "cancelled", "canceled"};
const WordList instanceStatuses{"provisioning", "pending",    "active",  "suspended", "expired",  "provision_failed",
                                "failed",       "terminated", "deleted", "cancelled", "canceled"};
const WordList instanceSuspendTypes{"admin", "manual", "due", "user", "upstream"};
const WordList productStockPolicies{"tracked", "unlimited", "finite"};
const WordList couponTypes{"fixed", "percent", "override", "threshold_fixed"};
const WordList couponScopes{"all", "product", "group", "category"};
const WordList couponDiscountLevels{"order", "product"};
const WordList notificationCategories{"system",    "order",     "instance",   "finance",
                                      "ticket",    "promotion", "membership", "announcement"};

}  // namespace orv::commerce
