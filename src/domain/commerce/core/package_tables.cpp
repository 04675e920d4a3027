#include "domain/commerce/core/package_tables.h"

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

BusinessSettingSpec Flag(const char* label, const char* description, const char* group) {
  return {label, description, "boolean", std::nullopt, std::nullopt, "", group};
}

BusinessSettingSpec Number(const char* label, const char* description, std::int64_t min, std::int64_t max,
                           const char* unit, const char* group) {
  return {label, description, "integer", min, max, unit, group};
}

BusinessSettingSpec Text(const char* type, const char* label, const char* description, std::int64_t min,
                         std::int64_t max, const char* group) {
  return {label, description, type, min, max, "", group};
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

const std::map<std::string, BusinessSettingSpec, std::less<>> businessSettingSpecs{
    {"platform.registration_enabled",
     Flag("开放新用户注册", "关闭后新用户无法获取注册验证码或完成注册，已有用户登录不受影响。", "platform")},
    {"finance.recharge_enabled",
     Flag("开放余额充值", "关闭后用户不能创建新的充值订单，已创建订单和支付回调仍会继续处理。", "finance")},
    {"promotion.invite_code_edit_enabled",
     Flag("允许自定义推广码", "关闭后用户不能修改自己的推广码，已有推广码和绑定关系继续有效。", "promotion")},
    {"verification.quota_purchase_enabled",
     Flag("允许购买实名次数", "免费次数用完后，允许用户用余额购买实名认证提交次数。", "verification")},
    {"refund.full_refund_days", Number("全额退订天数", "订单开通后多少天内可全额退订。", 0, 30, "天", "refund")},
    {"refund.full_refund_limit", Number("全额退订次数", "每个用户最多可使用的全额退订次数。", 0, 3, "次", "refund")},
    {"lifecycle.expire_suspend_after_days",
     Number("到期暂停天数", "实例到期后多少天自动暂停，0 表示到期立即暂停。", 0, 30, "天", "lifecycle")},
    {"lifecycle.expire_delete_after_days",
     Number("到期删除天数", "实例到期后多少天自动强制删除。", 1, 365, "天", "lifecycle")},
    {"upstream.task_sync_interval_seconds",
     Number("任务同步频率", "上游资源操作任务状态同步间隔，单位秒。", 30, 3600, "秒", "upstream")},
    {"upstream.stock_sync_interval_minutes",
     Number("魔方库存同步频率", "已绑定魔方财务产品的上游库存同步间隔，单位分钟。", 5, 1440, "分钟", "upstream")},
    {"upstream.dcim_create_timeout_seconds",
     Number("魔方云开通等待时间", "开通请求等待魔方云节点应答的时间，单位秒。", 1, 600, "秒", "upstream")},
    {"upstream.create_settle_seconds",
     Number("开通结果确认期",
            "开通请求应答丢失后，节点仍可能补建实例；发出满此时间后查不到实例才视为未创建，单位秒，至少为等待时间的两倍。",
            1, 86400, "秒", "upstream")},
    {"platform.site_name", Text("text", "站点名称", "用于后台展示、支付订单名称和部分通知文案。", 2, 40, "platform")},
    {"platform.frontend_url", Text("url", "前台访问地址", "用于邮件通知、跳转链接等场景。", 8, 200, "platform")},
    {"platform.backend_url",
     Text("url", "后端公开访问地址", "用于魔方财务等上游系统回调本站后端，例如 https://api.example.com。", 0, 200,
          "platform")},
    {"platform.promotion_base_url",
     Text("url", "推广链接基础地址", "推广码生成注册链接时使用的前台地址。", 8, 200, "platform")},
    {"finance.recharge_min_cents", Number("最低充值金额", "用户单笔充值的最低金额。", 1, 1000000, "分", "finance")},
    {"finance.recharge_max_cents", Number("最高充值金额", "用户单笔充值的最高金额。", 1, 100000000, "分", "finance")},
    {"finance.pending_payment_ttl_minutes",
     Number("待支付保留时间", "充值订单创建后，前台保留待支付入口的时间。", 1, 120, "分钟", "finance")},
    {"promotion.settlement_check_interval_minutes",
     Number("奖励释放扫描频率", "后台扫描冻结代理收益和普通推广奖励的频率。", 1, 120, "分钟", "promotion")},
    {"promotion.min_agent_balance_for_subsidy_coupon_cents",
     Number("代理补贴券最低余额门槛", "代理创建可能低于成本的折扣券时，要求的最低代理余额。", 0, 1000000, "分",
            "promotion")},
    {"verification.free_quota_per_user",
     Number("每人免费实名次数", "每个用户可免费发起实名认证的次数；按提交次数消耗，已实名用户不能继续提交。", 0, 100,
            "次", "verification")},
    {"verification.quota_price_cents",
     Number("实名次数单价", "用户购买一次实名认证提交次数的价格，单位分；350 表示 ¥3.50。", 0, 100000, "分",
            "verification")},
    {"points.qq_answer", Text("text", "QQ群任务正确答案", "用户完成加入QQ群任务时需填写的群主QQ号。", 1, 64, "points")},
    {"points.bilibili_answer",
     Text("text", "B站关注任务正确答案", "用户完成关注B站任务时需填写的B站用户名。", 1, 64, "points")},
    {"points.qq_reward", Number("QQ群任务奖励积分", "完成加入QQ群任务获得的积分。", 0, 1000000, "积分", "points")},
    {"points.bilibili_reward",
     Number("B站关注任务奖励积分", "完成关注B站任务获得的积分。", 0, 1000000, "积分", "points")},
    {"points.checkin_min_points",
     Number("每日签到最低积分", "每日签到随机奖励的最小积分值。", 1, 1000000, "积分", "points")},
    {"points.checkin_max_points",
     Number("每日签到最高积分", "每日签到随机奖励的最大积分值。", 1, 1000000, "积分", "points")},
    {"points.withdraw_fee_rate",
     Number("积分提现手续费率", "积分提现到余额的手续费率，单位为万分比，200 表示 2%。", 0, 10000, "‱", "points")},
    {"points.withdraw_min_points",
     Number("积分最低提现积分", "积分提现的最低门槛，按积分计算。", 1, 1000000000, "积分", "points")},
};

const std::regex ticketImageTokenRE("attachments/images/(?:file|thumbnail)/([A-Za-z0-9_-]+)");

const WordSet activeTicketStatuses{"open", "pending", "processing", "waiting_user", "answered"};
const WordList diagnosticCapabilities{"email", "sms", "verification", "payment"};
const WordList publicHiddenInstanceStatuses{"failed",  "provision_failed", "terminated",
                                            "deleted", "cancelled",        "canceled"};
const WordList ticketAttachableInstanceStatuses{"active", "suspended"};
const WordList notificationCategories{"system",    "order",     "instance",   "finance",
                                      "ticket",    "promotion", "membership", "announcement"};

}  // namespace orv::commerce
