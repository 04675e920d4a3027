#pragma once
// The one list of the setting keys (rows of system_settings) that the shop reads: per key or key
// family, the role that may write it and, for the business rules, type, unit, default, bounds and
// meaning. Every writer of settings asks it (the editor's one-key and business-rule writes, the
// front-end configuration, the logo upload, the plugin selection), the start-up step that brings
// stored keys to their spelling asks it which keys must stay as they are, and docs/api.md carries
// it as a table (settingRulesMarkdown). A key it does not know is read by nothing and refused.
// Header-only so that the start-up step, commerce and tests share it.
//
//   settingWriter("payment.epay.api_url")          // WriterRole::super_admin (family payment.)
//   settingWriter("refund.full_refund_days")       // WriterRole::admin
//   findSettingRule("refund.full_refund_limt")     // nullptr: nothing reads it
//   findSettingRule("payment.epay.key")            // the entry "payment.<plugin id>.<field>"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/utf8.h"

namespace orv::settings {

enum class WriterRole { admin, super_admin };

inline std::string_view writerRoleName(WriterRole r) { return r == WriterRole::super_admin ? "super_admin" : "admin"; }

// How an entry's `key` matches stored keys.
enum class KeyShape {
  exact,        // the key itself
  family,       // every key under the prefix (ending in '.'): gives the role only, knows no key
  pluginField,  // "<prefix><plugin id>.<field>": the configuration rows of one plugin each
};

struct SettingRule {
  std::string_view key;
  KeyShape shape = KeyShape::exact;
  WriterRole writer = WriterRole::admin;
  // "boolean", "integer", "text", "url" or "word"; empty for any JSON value. For text and url the
  // bounds are lengths in characters; a word is one of `words`.
  std::string_view type;
  std::optional<std::int64_t> min, max;
  std::string_view unit;
  std::string_view defaultValue;  // what the readers use without a row, as text
  std::string_view meaning;       // for the operator (docs/api.md)
  bool read = true;               // false: listed for the editor, nothing reads it today
  // The editor's presentation of a business rule (empty for the other keys).
  std::string_view label, description, group;
  // A word's choices, comma-separated, in the order the table shows them.
  std::string_view words;
  // The value is a secret (a password or key): stored sealed, shown as "***", kept when "***" is
  // sent back, and used with the other values of its feature only as settings/secret_keys.h
  // says. This mark, never the key's name, makes a setting a secret. A payment plugin's field
  // rows are secrets when the plugin marks the field (the family entry cannot know).
  bool secret = false;
  // A url that paths are added to (this server's public address): no query or fragment either,
  // which would swallow them.
  bool base = false;
};

namespace detail {

inline constexpr WriterRole kAdmin = WriterRole::admin;
inline constexpr WriterRole kSuper = WriterRole::super_admin;

inline SettingRule flagRule(std::string_view key, WriterRole w, std::string_view def, std::string_view meaning,
                            std::string_view label, std::string_view description, std::string_view group) {
  return {key, KeyShape::exact, w, "boolean", std::nullopt, std::nullopt, "", def, meaning, true, label,
          description, group};
}

inline SettingRule numberRule(std::string_view key, WriterRole w, std::int64_t min, std::int64_t max,
                              std::string_view unit, std::string_view def, std::string_view meaning,
                              std::string_view label, std::string_view description, std::string_view group,
                              bool read = true) {
  return {key, KeyShape::exact, w, "integer", min, max, unit, def, meaning, read, label, description, group};
}

inline SettingRule textRule(std::string_view key, WriterRole w, std::string_view type, std::int64_t min,
                            std::int64_t max, std::string_view def, std::string_view meaning, std::string_view label,
                            std::string_view description, std::string_view group) {
  return {key, KeyShape::exact, w, type, min, max, "", def, meaning, true, label, description, group};
}

// A url rule whose value others add paths to (SettingRule::base).
inline SettingRule baseURLRule(std::string_view key, WriterRole w, std::int64_t min, std::int64_t max,
                               std::string_view def, std::string_view meaning, std::string_view label,
                               std::string_view description, std::string_view group) {
  SettingRule r = textRule(key, w, "url", min, max, def, meaning, label, description, group);
  r.base = true;
  return r;
}

// A key the code reads whose value the editor takes as any JSON value.
inline SettingRule plainKey(std::string_view key, WriterRole w, std::string_view def, std::string_view meaning) {
  return {key, KeyShape::exact, w, "", std::nullopt, std::nullopt, "", def, meaning};
}

// A key the code reads, with a type and bounds, that the business-rules page does not present.
inline SettingRule typedKey(std::string_view key, WriterRole w, std::string_view type,
                            std::optional<std::int64_t> min, std::optional<std::int64_t> max, std::string_view unit,
                            std::string_view def, std::string_view meaning) {
  return {key, KeyShape::exact, w, type, min, max, unit, def, meaning};
}

// A key the code reads whose value is a secret (any JSON value; read as a text).
inline SettingRule secretKey(std::string_view key, WriterRole w, std::string_view def, std::string_view meaning) {
  SettingRule r = plainKey(key, w, def, meaning);
  r.secret = true;
  return r;
}

// A key whose value is one of `words` (comma-separated), in any letter case.
inline SettingRule wordKey(std::string_view key, WriterRole w, std::string_view words, std::string_view def,
                           std::string_view meaning) {
  SettingRule r{key, KeyShape::exact, w, "word", std::nullopt, std::nullopt, "", def, meaning};
  r.words = words;
  return r;
}

inline SettingRule familyOf(std::string_view prefix, std::string_view meaning) {
  return {prefix, KeyShape::family, kSuper, "", std::nullopt, std::nullopt, "", "", meaning};
}

}  // namespace detail

// The entries, business rules first (in the editor's order), then the other keys by family.
inline const std::vector<SettingRule>& settingRules() {
  using namespace detail;
  static const std::vector<SettingRule> rules = {
      // ---- business rules ----
      flagRule("platform.registration_enabled", kAdmin, "true", "new accounts may register",
               "开放新用户注册", "关闭后新用户无法获取注册验证码或完成注册，已有用户登录不受影响。", "platform"),
      flagRule("finance.recharge_enabled", kAdmin, "true", "customers may create new top-up orders",
               "开放余额充值", "关闭后用户不能创建新的充值订单，已创建订单和支付回调仍会继续处理。", "finance"),
      flagRule("promotion.invite_code_edit_enabled", kAdmin, "true", "customers may change their own invite code",
               "允许自定义推广码", "关闭后用户不能修改自己的推广码，已有推广码和绑定关系继续有效。", "promotion"),
      flagRule("verification.quota_purchase_enabled", kSuper, "true",
               "customers may buy identity-verification attempts from their balance", "允许购买实名次数",
               "免费次数用完后，允许用户用余额购买实名认证提交次数。", "verification"),
      numberRule("refund.full_refund_days", kAdmin, 0, 30, "天", "3",
                 "days after an order's creation within which it is refunded in full", "全额退订天数",
                 "订单开通后多少天内可全额退订。", "refund"),
      numberRule("refund.full_refund_limit", kAdmin, 0, 3, "次", "3", "full refunds each customer may use",
                 "全额退订次数", "每个用户最多可使用的全额退订次数。", "refund"),
      numberRule("lifecycle.expire_suspend_after_days", kAdmin, 0, 30, "天", "0",
                 "days after expiry before a server is suspended (0: at expiry)", "到期暂停天数",
                 "实例到期后多少天自动暂停，0 表示到期立即暂停。", "lifecycle"),
      numberRule("lifecycle.expire_delete_after_days", kAdmin, 1, 365, "天", "7",
                 "days after expiry before a server is deleted", "到期删除天数", "实例到期后多少天自动强制删除。",
                 "lifecycle"),
      numberRule("upstream.task_sync_interval_seconds", kAdmin, 30, 3600, "秒", "",
                 "interval of the upstream task-status sync", "任务同步频率",
                 "上游资源操作任务状态同步间隔，单位秒。", "upstream", false),
      numberRule("upstream.stock_sync_interval_minutes", kAdmin, 5, 1440, "分钟", "",
                 "interval of the ZJMF stock sync", "魔方库存同步频率",
                 "已绑定魔方财务产品的上游库存同步间隔，单位分钟。", "upstream", false),
      numberRule("upstream.dcim_create_timeout_seconds", kAdmin, 1, 600, "秒", "45",
                 "how long a create request waits for the DCIM node", "魔方云开通等待时间",
                 "开通请求等待魔方云节点应答的时间，单位秒。", "upstream"),
      numberRule("upstream.create_settle_seconds", kAdmin, 1, 86400, "秒", "300",
                 "after a lost answer, how long before what the node does not show counts as not done: a server "
                 "not listed as not created, a paid change not shown as not applied (at least twice the wait)",
                 "开通结果确认期",
                 "请求应答丢失后，节点仍可能补做；发出满此时间后查不到实例才视为未创建，付费变更仍未显示才视为未执行，单位秒，"
                 "至少为等待时间的两倍。",
                 "upstream"),
      textRule("platform.site_name", kAdmin, "text", 2, 40, "网站",
               "the shop's name in the site branding document (GET /api/v1/site-branding) that front-ends show; "
               "mails sign with their sender name and payment orders are named \"Balance recharge\"",
               "站点名称", "用于后台展示、支付订单名称和部分通知文案。", "platform"),
      textRule("platform.frontend_url", kSuper, "url", 8, 200, "http://localhost:5173",
               "the storefront address that mails and redirects send people to", "前台访问地址",
               "用于邮件通知、跳转链接等场景。", "platform"),
      baseURLRule("platform.backend_url", kSuper, 0, 200,
                  "(empty: ZJMF panels are given platform.frontend_url; verification and payment call-backs have none)",
                  "this server's public address, which upstream panels, verification providers and payment gateways "
                  "call back (no query or fragment: their routes are added to it): a payment plugin without a "
                  "notify_url of its own is told <backend_url>/api/v1/recharge/notify/<plugin id>, and with neither "
                  "it is not offered to customers",
                  "后端公开访问地址", "用于魔方财务等上游系统回调本站后端，例如 https://api.example.com。", "platform"),
      textRule("platform.promotion_base_url", kSuper, "url", 8, 200,
               "(empty: promotion.base_url, then platform.frontend_url)", "the base of promotion sign-up links",
               "推广链接基础地址", "推广码生成注册链接时使用的前台地址。", "platform"),
      numberRule("finance.recharge_min_cents", kAdmin, 1, 1000000, "分", "1", "smallest single top-up",
                 "最低充值金额", "用户单笔充值的最低金额。", "finance"),
      numberRule("finance.recharge_max_cents", kAdmin, 1, 100000000, "分", "100000000", "largest single top-up",
                 "最高充值金额", "用户单笔充值的最高金额。", "finance"),
      numberRule("finance.pending_payment_ttl_minutes", kAdmin, 1, 120, "分钟", "(unset: recharge.expire_minutes)",
                 "how long an unpaid top-up order stays payable", "待支付保留时间",
                 "充值订单创建后，前台保留待支付入口的时间。", "finance"),
      numberRule("promotion.settlement_check_interval_minutes", kAdmin, 1, 120, "分钟", "",
                 "interval of the scan that releases frozen agent and promotion rewards", "奖励释放扫描频率",
                 "后台扫描冻结代理收益和普通推广奖励的频率。", "promotion", false),
      numberRule("promotion.min_agent_balance_for_subsidy_coupon_cents", kAdmin, 0, 1000000, "分", "12800",
                 "balance an agent needs to create a coupon that may sell below cost", "代理补贴券最低余额门槛",
                 "代理创建可能低于成本的折扣券时，要求的最低代理余额。", "promotion"),
      numberRule("verification.free_quota_per_user", kSuper, 0, 100, "次", "1",
                 "free identity-verification attempts per customer", "每人免费实名次数",
                 "每个用户可免费发起实名认证的次数；按提交次数消耗，已实名用户不能继续提交。", "verification"),
      numberRule("verification.quota_price_cents", kSuper, 0, 100000, "分", "350",
                 "price of one bought identity-verification attempt", "实名次数单价",
                 "用户购买一次实名认证提交次数的价格，单位分；350 表示 ¥3.50。", "verification"),
      textRule("points.qq_answer", kAdmin, "text", 1, 64, "(empty: any answer is accepted)",
               "the answer of the join-the-QQ-group task", "QQ群任务正确答案", "用户完成加入QQ群任务时需填写的群主QQ号。",
               "points"),
      textRule("points.bilibili_answer", kAdmin, "text", 1, 64, "(empty: any answer is accepted)",
               "the answer of the follow-on-Bilibili task", "B站关注任务正确答案",
               "用户完成关注B站任务时需填写的B站用户名。", "points"),
      numberRule("points.qq_reward", kAdmin, 0, 1000000, "积分", "100", "points for the QQ-group task",
                 "QQ群任务奖励积分", "完成加入QQ群任务获得的积分。", "points"),
      numberRule("points.bilibili_reward", kAdmin, 0, 1000000, "积分", "100", "points for the Bilibili task",
                 "B站关注任务奖励积分", "完成关注B站任务获得的积分。", "points"),
      numberRule("points.checkin_min_points", kAdmin, 1, 1000000, "积分", "10", "least points of a daily check-in",
                 "每日签到最低积分", "每日签到随机奖励的最小积分值。", "points"),
      numberRule("points.checkin_max_points", kAdmin, 1, 1000000, "积分", "50", "most points of a daily check-in",
                 "每日签到最高积分", "每日签到随机奖励的最大积分值。", "points"),
      numberRule("points.withdraw_fee_rate", kAdmin, 0, 10000, "‱", "200",
                 "fee of a points withdrawal to the balance, in 1/10000 (200 = 2 %)", "积分提现手续费率",
                 "积分提现到余额的手续费率，单位为万分比，200 表示 2%。", "points"),
      numberRule("points.withdraw_min_points", kAdmin, 1, 1000000000, "积分", "1000", "least points of a withdrawal",
                 "积分最低提现积分", "积分提现的最低门槛，按积分计算。", "points"),

      // ---- other keys of the shop ----
      plainKey("platform.logo_url", kAdmin, "(none)", "the site logo's address (written by the logo upload)"),
      typedKey("frontend.hero_video_url", kAdmin, "text", 0, 500, "", "(empty)", "home page: hero video"),
      typedKey("frontend.hero_title", kAdmin, "text", 0, 100, "", "(empty)", "home page: hero title"),
      typedKey("frontend.hero_description", kAdmin, "text", 0, 500, "", "(empty)", "home page: hero text"),
      plainKey("frontend.hero_slides", kAdmin, "three built-in slides", "home page: carousel slides"),
      wordKey("frontend.auth_background_type", kAdmin, "image,video", "video", "sign-in pages: background kind"),
      typedKey("frontend.auth_background_url", kAdmin, "text", 0, 500, "", "(empty: /bg.mp4)",
               "sign-in pages: background image or video"),
      plainKey("promotion.base_url", kSuper, "(empty: platform.frontend_url)",
               "older base of promotion links, after platform.promotion_base_url"),
      typedKey("recharge.expire_minutes", kAdmin, "integer", 1, 10080, "分钟", "30",
               "minutes an unpaid top-up order is kept when finance.pending_payment_ttl_minutes is unset"),
      typedKey("disk.price_per_gb_cents", kAdmin, "integer", 0, 10000000, "分", "100",
               "price of one GB of added disk for 30 days, in cents; each billing cycle pays its length's share"),

      // ---- mail: where sign-in codes and business mails go ----
      familyOf("notification.email.", "mail delivery"),
      typedKey("notification.email.enabled", kSuper, "boolean", std::nullopt, std::nullopt, "",
               "on when SMTP_HOST and SMTP_FROM_EMAIL are set (code mails); off (business mails)", "mail on/off"),
      typedKey("notification.email.provider", kSuper, "text", 0, 100, "", "(empty: built-in SMTP)",
               "mail plugin (\"plugin:<id>\")"),
      typedKey("notification.email.smtp_host", kSuper, "text", 0, 255, "", "SMTP_HOST (code mails; business mails: none)", "SMTP server"),
      typedKey("notification.email.smtp_port", kSuper, "integer", 1, 65535, "", "SMTP_PORT, else 465 (business mails: 465)", "SMTP port"),
      typedKey("notification.email.smtp_user", kSuper, "text", 0, 255, "", "SMTP_USER (code mails; business mails: none)", "SMTP user"),
      secretKey("notification.email.smtp_password", kSuper, "SMTP_PASSWORD (code mails; business mails: none)",
                "SMTP password"),
      typedKey("notification.email.smtp_from_email", kSuper, "text", 0, 255, "", "SMTP_FROM_EMAIL (code mails; business mails: none)",
               "sender address"),
      typedKey("notification.email.smtp_from_name", kSuper, "text", 0, 100, "", "SMTP_FROM_NAME, else Lumora Cloud (business mails: Lumora Cloud)",
               "sender name"),
      wordKey("notification.email.smtp_security", kSuper, "ssl,starttls,none,plain", "ssl",
              "ssl: TLS from the start; starttls: the server must upgrade; none (or plain): in clear unless the "
              "server offers an upgrade"),
      typedKey("notification.email.smtp_auth_enabled", kSuper, "boolean", std::nullopt, std::nullopt, "", "true",
               "SMTP sign-in on/off"),
      typedKey("notification.email.smtp_validate_certs", kSuper, "boolean", std::nullopt, std::nullopt, "",
               "true (code mails: false when SMTP_INSECURE_SKIP_TLS_VERIFY is on)", "check the server's certificate"),
      typedKey("notification.email.smtp_timeout", kSuper, "integer", 1, 300, "秒", "15",
               "SMTP timeout, seconds (code mails; business mails wait 30)"),
      typedKey("notification.email.smtp_reply_to", kSuper, "text", 0, 255, "", "(empty)", "Reply-To address"),

      // ---- SMS ----
      familyOf("notification.sms.", "SMS delivery"),
      typedKey("notification.sms.enabled", kSuper, "boolean", std::nullopt, std::nullopt, "", "false", "SMS on/off"),
      typedKey("notification.sms.provider", kSuper, "text", 0, 100, "", "(built-in)",
               "SMS provider or plugin (\"plugin:<id>\")"),
      typedKey("notification.sms.access_key_id", kSuper, "text", 0, 255, "", "(empty)", "SMS account id"),
      secretKey("notification.sms.access_key_secret", kSuper, "(empty)", "SMS account secret"),
      plainKey("notification.sms.endpoint", kSuper, "(built-in)", "SMS service address"),
      typedKey("notification.sms.sign_name", kSuper, "text", 0, 100, "", "(empty)", "SMS signature"),
      typedKey("notification.sms.template_code", kSuper, "text", 0, 100, "", "(empty)", "SMS template"),

      // ---- identity verification ----
      familyOf("verification.", "identity verification: where identity documents go, and its quota"),
      plainKey("verification.enabled", kSuper, "false", "identity verification on/off"),
      plainKey("verification.provider", kSuper, "(empty)", "verification plugin (\"plugin:<id>\")"),
      plainKey("verification.default_mode", kSuper, "(empty)", "two_factor, three_factor or face_redirect"),
      plainKey("verification.retention_days", kSuper, "(built-in)", "days verification records are kept"),
      secretKey("verification.aliyun_idcert.appcode", kSuper, "(empty)", "Aliyun ID check: AppCode"),
      plainKey("verification.aliyun_idcert.endpoint", kSuper, "(built-in)", "Aliyun ID check: address"),
      secretKey("verification.baidu_face_v3.access_key", kSuper, "(empty)", "Baidu face check: key"),
      secretKey("verification.baidu_face_v3.secret_key", kSuper, "(empty)", "Baidu face check: secret"),
      plainKey("verification.baidu_face_v3.score_threshold", kSuper, "(built-in)", "Baidu face check: pass score"),
      plainKey("verification.baidu_face_v3.endpoint", kSuper, "(built-in)", "Baidu face check: address"),
      secretKey("verification.tencent.secret_id", kSuper, "(empty)", "Tencent face check: SecretId"),
      secretKey("verification.tencent.secret_key", kSuper, "(empty)", "Tencent face check: SecretKey"),
      plainKey("verification.tencent.wechat_h5.rule_id", kSuper, "(empty)", "Tencent face check: H5 rule"),
      plainKey("verification.tencent.wechat_float_h5.rule_id", kSuper, "(empty)", "Tencent face check: float H5 rule"),
      plainKey("verification.tencent.endpoint", kSuper, "(built-in)", "Tencent face check: address"),
      plainKey("verification.tencent.info_type", kSuper, "(built-in)", "Tencent face check: info type"),
      plainKey("verification.tencent.score_threshold", kSuper, "(built-in)", "Tencent face check: pass score"),
      plainKey("verification.leafsm_h5_face.app_id", kSuper, "(empty)", "LeafSM face check: app id"),
      secretKey("verification.leafsm_h5_face.app_secret", kSuper, "(empty)", "LeafSM face check: secret"),
      plainKey("verification.leafsm_h5_face.base_url", kSuper, "(built-in)", "LeafSM face check: API address"),
      plainKey("verification.leafsm_h5_face.h5_base_url", kSuper, "(built-in)", "LeafSM face check: H5 address"),
      plainKey("verification.leafsm_h5_face.timeout", kSuper, "(built-in)", "LeafSM face check: timeout, seconds"),

      // ---- payment: what customers pay through and where gateways call back ----
      familyOf("payment.", "payment: the plugins offered, the addresses gateways use, each plugin's keys"),
      plainKey("payment.enabled_plugins", kSuper, "(empty: none)", "payment plugins offered to customers, \"a,b\""),
      typedKey("payment.notify_url", kSuper, "url", 0, 500, "",
               "EPAY_NOTIFY_URL, else each plugin's own route under platform.backend_url",
               "where gateways report the payments of every payment plugin whose configuration sets no notify_url"),
      typedKey("payment.return_url", kSuper, "url", 0, 500, "", "EPAY_RETURN_URL",
               "where a payer returns after paying, for every payment plugin whose configuration sets no return_url"),
      {"payment.", KeyShape::pluginField, kSuper, "", std::nullopt, std::nullopt, "", "(the plugin's own)",
       "older rows of a payment plugin's configuration fields, read under the plugin's stored configuration "
       "(which wins for a field both hold); no longer written: a write answers 409 naming the plugin's "
       "configuration route (secret where the plugin marks the field, every field of a plugin that is not "
       "installed)"},

      // ---- sign-in plugins ----
      familyOf("auth.", "third-party sign-in"),
      plainKey("auth.enabled_plugins", kSuper, "(empty: none)", "sign-in plugins offered, \"a,b\""),
  };
  return rules;
}

namespace detail {

// "<prefix><plugin id>.<field>": both parts non-empty.
inline bool isPluginFieldKey(std::string_view prefix, std::string_view key) {
  if (!key.starts_with(prefix)) return false;
  std::string_view rest = key.substr(prefix.size());
  const std::size_t dot = rest.find('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < rest.size();
}

}  // namespace detail

// The entry that makes `key` (in the spelling the code reads it by) a known key: its exact entry,
// else a plugin-field family that holds it; nullptr when nothing reads the key.
inline const SettingRule* findSettingRule(std::string_view key) {
  const SettingRule* field = nullptr;
  for (const SettingRule& r : settingRules()) {
    if (r.shape == KeyShape::exact && r.key == key) return &r;
    if (r.shape == KeyShape::pluginField && !field && detail::isPluginFieldKey(r.key, key)) field = &r;
  }
  return field;
}

// The role that writes `key`: the strictest of its own entry and every family that holds it, so a
// family's rule covers every key under it, known or not; admin for a key no entry names.
inline WriterRole settingWriter(std::string_view key) {
  WriterRole role = WriterRole::admin;
  for (const SettingRule& r : settingRules()) {
    const bool holds = r.shape == KeyShape::exact ? r.key == key : key.starts_with(r.key);
    if (holds && r.writer == WriterRole::super_admin) role = WriterRole::super_admin;
  }
  return role;
}

inline bool isSuperAdminSettingKey(std::string_view key) { return settingWriter(key) == WriterRole::super_admin; }

// The business rules: the entries the business-rules page presents (those with a label).
inline bool isBusinessRuleEntry(const SettingRule& r) { return r.shape == KeyShape::exact && !r.label.empty(); }

// The choices of a word rule, in order.
inline std::vector<std::string_view> settingWords(const SettingRule& r) {
  std::vector<std::string_view> out;
  std::string_view rest = r.words;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    out.push_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

namespace detail {

inline std::string_view trimmedBlanks(std::string_view t) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  return t;
}

// A whole number written in decimal, sign allowed (what the integer readers take from a text).
inline std::optional<std::int64_t> wholeNumberText(std::string_view t) {
  t = trimmedBlanks(t);
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    if (t.size() == 1) return std::nullopt;
  }
  std::int64_t v = 0;
  const char* first = t.data() + (!t.empty() && t.front() == '+' ? 1 : 0);
  const char* last = t.data() + t.size();
  if (first == last) return std::nullopt;
  auto [end, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || end != last) return std::nullopt;
  return v;
}

inline std::string lowerAscii(std::string_view t) {
  std::string out(t);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace detail

// A JSON whole number (an integral float included) or a text holding one: what an integer
// rule reads.
template <class JSON>
std::optional<std::int64_t> settingWholeNumber(const JSON& v) {
  if (v.is_number_unsigned()) {
    if (v.template get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) return v.template get<std::int64_t>();
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.template get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.template get<double>();
    if (d > -9.0e15 && d < 9.0e15 && d == static_cast<double>(static_cast<std::int64_t>(d))) {
      return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
  }
  if (v.is_string()) return detail::wholeNumberText(v.template get_ref<const std::string&>());
  return std::nullopt;
}

// "a, b or c": the words of a word rule as the table and the refusals show them.
inline std::string wordList(const SettingRule& r) {
  const auto words = settingWords(r);
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += i + 1 == words.size() ? " or " : ", ";
    out += words[i];
  }
  return out;
}

// Why `value` does not fit the rule of its key, as a short text ("must be ..."); empty when it
// fits. Null fits every rule: the row then stands for the default. Otherwise a value must read the
// same in every reader of its type: an integer as a JSON whole number or a text holding one,
// within the bounds; a boolean as true/false or one of the words every switch reader agrees on; a
// word as one of its words in any letter case (blank: the default); a text as one line whose
// length is within the bounds; a url as an http:// or https:// address without blanks (empty
// where its lower bound is 0), and without a query or fragment where paths are added to it.
template <class JSON>
std::string settingValueProblem(const SettingRule& r, const JSON& v) {
  if (r.type.empty() || v.is_null()) return "";
  auto range = [&](std::int64_t n, std::string_view what) -> std::string {
    if ((r.min && n < *r.min) || (r.max && n > *r.max)) {
      return "must be " + std::string(what) + std::to_string(r.min.value_or(n)) + " to " +
             std::to_string(r.max.value_or(n));
    }
    return "";
  };
  if (r.type == "integer") {
    const std::optional<std::int64_t> n = settingWholeNumber(v);
    if (!n) return "must be a whole number";
    return range(*n, "a whole number from ");
  }
  if (r.type == "boolean") {
    if (v.is_boolean()) return "";
    if (v.is_string()) {
      const std::string w = detail::lowerAscii(v.template get_ref<const std::string&>());
      for (std::string_view ok : {"true", "false", "1", "0", "yes", "no", "on", "off"}) {
        if (w == ok) return "";
      }
    }
    return "must be true or false";
  }
  if (!v.is_string()) return r.type == "word" ? "must be one of " + wordList(r) : "must be a text";
  const std::string& text = v.template get_ref<const std::string&>();
  if (r.type == "word") {
    // Read trimmed and lower-cased; a blank text stands for the default, as with null.
    const std::string w = detail::lowerAscii(detail::trimmedBlanks(text));
    if (w.empty()) return "";
    for (std::string_view ok : settingWords(r)) {
      if (w == ok) return "";
    }
    return "must be one of " + wordList(r);
  }
  // One line: a control character (a line break above all) would start a new line or header
  // wherever the text is written out.
  for (unsigned char c : text) {
    if (c < ' ' || c == 0x7F) return "must be one line without control characters";
  }
  const auto characters = static_cast<std::int64_t>(orv::text::utf8Length(text));
  if (std::string problem = range(characters, "a text of "); !problem.empty()) {
    return problem + " characters";
  }
  if (r.type == "url" && !text.empty()) {
    const std::string lower = detail::lowerAscii(text);
    const std::size_t scheme = lower.starts_with("https://") ? 8 : lower.starts_with("http://") ? 7 : 0;
    bool plain = scheme != 0 && text.size() > scheme;
    for (unsigned char c : text) plain = plain && c > ' ' && c != 0x7F;
    if (!plain) return "must be an http:// or https:// address without blanks";
    if (r.base && text.find_first_of("?#") != std::string::npos) {
      return "must be an http:// or https:// address without a query or fragment (paths are added to it)";
    }
  }
  return "";
}

// A stored integer setting read by its key's rule, as its writers check it: the number when the
// value fits the rule, nullopt for null, a value outside the rule or a key without an integer
// rule (the reader then uses its default).
template <class JSON>
std::optional<std::int64_t> ruledSettingInteger(std::string_view key, const JSON& v) {
  const SettingRule* r = findSettingRule(key);
  if (r == nullptr || r->type != "integer" || v.is_null() || !settingValueProblem(*r, v).empty()) return std::nullopt;
  return settingWholeNumber(v);
}

// The Markdown table of docs/api.md: every entry, business rules first.
inline std::string settingRulesMarkdown() {
  auto cell = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == '|') out += "\\|";
      else out.push_back(c);
    }
    return out;
  };
  auto keyCell = [&](const SettingRule& r) {
    switch (r.shape) {
      case KeyShape::family: return "`" + std::string(r.key) + "*` (all)";
      case KeyShape::pluginField: return "`" + std::string(r.key) + "<plugin id>.<field>`";
      default: return "`" + std::string(r.key) + "`";
    }
  };
  auto bounds = [](const SettingRule& r) {
    if (r.type == "word") return wordList(r);
    if (!r.min && !r.max) return std::string();
    std::string out = r.min ? std::to_string(*r.min) : std::string();
    out += " .. ";
    if (r.max) out += std::to_string(*r.max);
    if (r.type == "text" || r.type == "url") out += " chars";
    return out;
  };
  std::string out =
      "| Key | Type | Unit | Default | Bounds | Meaning | Written by |\n|---|---|---|---|---|---|---|\n";
  for (const SettingRule& r : settingRules()) {
    std::string meaning = cell(r.meaning);
    if (r.secret) meaning += " (secret)";
    if (!r.read) meaning += " (nothing reads it today)";
    out += "| " + keyCell(r) + " | " + (r.type.empty() ? std::string("any") : std::string(r.type)) + " | " +
           cell(r.unit) + " | " + cell(r.defaultValue) + " | " + bounds(r) + " | " + meaning + " | " +
           std::string(writerRoleName(r.writer)) + " |\n";
  }
  return out;
}

}  // namespace orv::settings
