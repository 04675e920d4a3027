#pragma once
// The settings rows a plugin's configuration is filled from besides its own stored file: the
// older per-feature rows (a shop set up before plugins keeps its SMTP, SMS and verification
// credentials) and the built-in gateway's keys of epay_ payment plugins. A member filled from a
// row the settings table marks secret is a secret of every plugin of that kind, whatever its
// config_schema says: the value came in as a secret. Header-only: the plugin host and commerce
// share it.
//
//   pluginSettingRows("email", "any")             // notification.email.: smtp_user -> smtp_username, ...
//   pluginSettingRows("verification", "other")    // nullptr: no older rows for that id
//   pluginSettingSecretMembers({"email"}, "m")    // {"smtp_password"}

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/setting_rules.h"

namespace orv::settings {

// Older key suffix -> configuration member.
using PluginSettingRowTable = std::vector<std::pair<std::string_view, std::string_view>>;

struct PluginSettingRows {
  std::string_view capability;
  std::string_view pluginID;  // empty: every plugin of the capability
  std::string_view prefix;
  PluginSettingRowTable rows;
};

inline const std::vector<PluginSettingRows>& allPluginSettingRows() {
  static const std::vector<PluginSettingRows> rows = {
      {"email",
       "",
       "notification.email.",
       {{"smtp_host", "smtp_host"},
        {"smtp_port", "smtp_port"},
        {"smtp_user", "smtp_username"},
        {"smtp_password", "smtp_password"},
        {"smtp_from_email", "smtp_from"},
        {"smtp_from_name", "smtp_from_name"},
        {"smtp_security", "smtp_security"},
        {"smtp_auth_enabled", "smtp_auth_enabled"},
        {"smtp_validate_certs", "smtp_validate_certs"},
        {"smtp_timeout", "smtp_timeout"},
        {"smtp_reply_to", "smtp_reply_to"}}},
      {"sms",
       "",
       "notification.sms.",
       {{"access_key_id", "access_key_id"},
        {"access_key_secret", "access_key_secret"},
        {"endpoint", "endpoint"},
        {"sign_name", "sign_name"},
        {"template_code", "template_code"}}},
      {"verification", "aliyun_idcert", "verification.aliyun_idcert.", {{"appcode", "appcode"}, {"endpoint", "endpoint"}}},
      {"verification",
       "baidu_face_v3",
       "verification.baidu_face_v3.",
       {{"access_key", "access_key"}, {"secret_key", "secret_key"}, {"score_threshold", "score_threshold"}}},
      {"verification",
       "leafsm_h5_face",
       "verification.leafsm_h5_face.",
       {{"app_id", "app_id"},
        {"app_secret", "app_secret"},
        {"base_url", "base_url"},
        {"h5_base_url", "h5_base_url"},
        {"timeout", "timeout"}}},
      {"verification",
       "tencent_wechat_h5",
       "verification.tencent.",
       {{"secret_id", "secret_id"},
        {"secret_key", "secret_key"},
        {"wechat_h5.rule_id", "wechat_h5_rule_id"},
        {"endpoint", "endpoint"},
        {"info_type", "info_type"},
        {"score_threshold", "score_threshold"}}},
      {"verification",
       "tencent_wechat_float_h5",
       "verification.tencent.",
       {{"secret_id", "secret_id"},
        {"secret_key", "secret_key"},
        {"wechat_float_h5.rule_id", "wechat_float_h5_rule_id"},
        {"endpoint", "endpoint"},
        {"info_type", "info_type"},
        {"score_threshold", "score_threshold"}}},
  };
  return rows;
}

// The older rows the configuration of a plugin of `capability` is filled from (verification: by
// the plugin's exact id); nullptr when there are none.
inline const PluginSettingRows* pluginSettingRows(std::string_view capability, std::string_view pluginID) {
  for (const PluginSettingRows& r : allPluginSettingRows()) {
    if (r.capability == capability && (r.pluginID.empty() || r.pluginID == pluginID)) return &r;
  }
  return nullptr;
}

// Payment plugins whose id starts with this are filled with the built-in gateway's environment
// values (EPAY_API_URL, EPAY_PID, EPAY_KEY) as api_url, pid and key; key is the merchant secret.
inline constexpr std::string_view kEpayPluginPrefix = "epay_";
inline constexpr std::string_view kEpayKeyMember = "key";

// The members of a plugin's configuration (a plugin of the given capabilities and id) that the
// shop fills from a secret: the members of its older rows that the settings table marks secret,
// and for epay_ payment plugins the gateway key.
inline std::vector<std::string> pluginSettingSecretMembers(const std::vector<std::string>& capabilities,
                                                           std::string_view pluginID) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view member) {
    for (const auto& m : out) {
      if (m == member) return;
    }
    out.emplace_back(member);
  };
  for (const std::string& capability : capabilities) {
    if (const PluginSettingRows* rows = pluginSettingRows(capability, pluginID)) {
      for (const auto& [suffix, member] : rows->rows) {
        const SettingRule* rule = findSettingRule(std::string(rows->prefix) + std::string(suffix));
        if (rule != nullptr && rule->secret) add(member);
      }
    }
    if (capability == "payment" && pluginID.starts_with(kEpayPluginPrefix)) add(kEpayKeyMember);
  }
  return out;
}

}  // namespace orv::settings
