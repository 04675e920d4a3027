// The verification configuration (`verification.*` rows), the plugin base configuration, the
// options reply and the normalisation of a submitted name and ID number.

#include <functional>
#include <map>

#include "domain/identity/http_error.h"
#include "domain/identity/pii.h"
#include "domain/identity/service.h"
#include "domain/identity/settings_reader.h"
#include "domain/identity/validation.h"
#include "domain/identity/verification.h"
#include "plugins/manifest.h"
#include "text/utf8.h"

namespace orv::identity {
namespace {

// One reader per known key; each overwrites its field from the stored raw value.
using FieldReader = std::function<void(verificationConfig&, const std::string& raw, std::string_view secret)>;

// Turns stored setting rows into a typed verificationConfig and derives from it what plugins and
// customers get to see. Each known key maps to a small reader made by one of the factories here;
// verificationConfigFromRows starts from the default values of the struct and lets each row
// overwrite its own field, so a key without a row keeps its default. loadVerificationConfig
// supplies the rows and the secret for encrypted values. The resulting record then feeds the
// plugin configuration and the options reply.
FieldReader Flag(bool verificationConfig::*field, bool defaultValue) {
  return [field, defaultValue](verificationConfig& c, const std::string& raw, std::string_view) {
    // The fallback here is the fixed default of the factory, not the field's current value as in
    // the text and number readers.
    c.*field = SettingValue(raw).Bool(defaultValue);
  };
}
// Fallback is the current value of the field.
FieldReader Text(std::string verificationConfig::*field) {
  return [field](verificationConfig& c, const std::string& raw, std::string_view) {
    c.*field = settingString(raw, c.*field);
  };
}
// Credentials: fallback empty; a value stored in the settings cipher is decrypted.
FieldReader SecretText(std::string verificationConfig::*field) {
  return [field](verificationConfig& c, const std::string& raw, std::string_view secret) {
    c.*field = settingSecretString(raw, secret);
  };
}
FieldReader Whole(std::int64_t verificationConfig::*field) {
  return [field](verificationConfig& c, const std::string& raw, std::string_view) {
    c.*field = settingInt(raw, c.*field);
  };
}
// Thresholds are decimals in the record but read as whole numbers.
FieldReader Threshold(double verificationConfig::*field) {
  return [field](verificationConfig& c, const std::string& raw, std::string_view) {
    // The cast drops the fraction of the fallback as well: a current value of 79.5 is handed in as
    // 79.
    c.*field = static_cast<double>(settingInt(raw, static_cast<std::int64_t>(c.*field)));
  };
}

// Built on the first call and only read afterwards. The readers hold no state of their own beyond
// a member pointer and a default, so one table serves all configurations. A new setting needs a
// field in verificationConfig and an entry here, or its row is ignored.
const std::map<std::string, FieldReader, std::less<>>& Readers() {
  using C = verificationConfig;
  static const std::map<std::string, FieldReader, std::less<>> readers = {
      {"verification.enabled", Flag(&C::Enabled, false)},
      {"verification.provider", Text(&C::Provider)},
      {"verification.default_mode", Text(&C::DefaultMode)},
      {"verification.free_quota_per_user", Whole(&C::FreeQuotaPerUser)},
      {"verification.quota_purchase_enabled", Flag(&C::QuotaPurchaseEnabled, true)},
      {"verification.quota_price_cents", Whole(&C::QuotaPriceCents)},
      {"verification.retention_days", Whole(&C::RetentionDays)},
      {"verification.aliyun_idcert.appcode", SecretText(&C::AliyunAppCode)},
      {"verification.aliyun_idcert.endpoint", Text(&C::AliyunEndpoint)},
      {"verification.baidu_face_v3.access_key", SecretText(&C::BaiduAccessKey)},
      {"verification.baidu_face_v3.secret_key", SecretText(&C::BaiduSecretKey)},
      {"verification.baidu_face_v3.score_threshold", Threshold(&C::BaiduScoreThreshold)},
      {"verification.baidu_face_v3.endpoint", Text(&C::BaiduEndpoint)},
      {"verification.tencent.secret_id", SecretText(&C::TencentSecretID)},
      {"verification.tencent.secret_key", SecretText(&C::TencentSecretKey)},
      {"verification.tencent.wechat_h5.rule_id", [](C& c, const std::string& raw, std::string_view) {
         // The fallback is empty instead of the current value, so a default set in the struct
         // would not survive a row that falls back. The two other identifiers read this way below
         // behave the same.
         c.TencentWechatRuleID = settingString(raw, "");
       }},
      {"verification.tencent.wechat_float_h5.rule_id", [](C& c, const std::string& raw, std::string_view) {
         c.TencentFloatRuleID = settingString(raw, "");
       }},
      {"verification.tencent.endpoint", Text(&C::TencentEndpoint)},
      {"verification.tencent.info_type", Text(&C::TencentInfoType)},
      {"verification.tencent.score_threshold", Threshold(&C::TencentScoreThreshold)},
      {"verification.leafsm_h5_face.app_id", [](C& c, const std::string& raw, std::string_view) {
         c.LeafSMAppID = settingString(raw, "");
       }},
      {"verification.leafsm_h5_face.app_secret", SecretText(&C::LeafSMAppSecret)},
      {"verification.leafsm_h5_face.base_url", Text(&C::LeafSMBaseURL)},
      {"verification.leafsm_h5_face.h5_base_url", Text(&C::LeafSMH5BaseURL)},
      {"verification.leafsm_h5_face.timeout", Whole(&C::LeafSMTimeout)},
  };
  return readers;
}

}  // namespace

// An empty result means that the provider names no plugin; the submit methods then take the
// built-in route.
std::string verificationConfig::PluginID() const { return plugins::PluginIDFromProvider(Provider); }

// Needs no database, only rows. Rows are applied in the order given, so with a repeated key the
// later one is applied on top of the earlier.
verificationConfig verificationConfigFromRows(const std::vector<std::pair<std::string, std::string>>& rows,
                                              std::string_view secret) {
  verificationConfig cfg;
  const auto& readers = Readers();
  for (const auto& [key, raw] : rows) {
    auto it = readers.find(key);
    if (it != readers.end()) it->second(cfg, raw, secret);
  }
  return cfg;
}

verificationConfig Service::loadVerificationConfig() {
  requireDB();
  std::vector<std::pair<std::string, std::string>> rows;
  for (auto& r : settingRowsWithPrefix(db_, "verification.")) rows.emplace_back(std::move(r.key), std::move(r.value));
  // The JWT key also serves as the secret with which the credential readers decrypt stored values.
  return verificationConfigFromRows(rows, cfg_.JWTSecretKey);
}

// Inside Service methods this member hides the free settingString used by the readers above: this
// one takes a key and looks it up, the free one takes a raw value already read.
std::string Service::settingString(std::string_view key, std::string_view fallback) {
  return readSettingString(db_, key, fallback);
}

// The result holds credentials in clear text and is meant for the plugin call alone. It starts as
// an object, so an unlisted plugin gets an empty object and not null.
Json verificationPluginConfig(const verificationConfig& cfg, std::string_view pluginID) {
  Json base = Json::object();
  if (pluginID == "aliyun_idcert") {
    base["appcode"] = cfg.AliyunAppCode;
    base["endpoint"] = cfg.AliyunEndpoint;
  } else if (pluginID == "baidu_face_v3") {
    base["access_key"] = cfg.BaiduAccessKey;
    base["secret_key"] = cfg.BaiduSecretKey;
    base["score_threshold"] = cfg.BaiduScoreThreshold;
  } else if (pluginID == "leafsm_h5_face") {
    base["app_id"] = cfg.LeafSMAppID;
    base["app_secret"] = cfg.LeafSMAppSecret;
    base["base_url"] = cfg.LeafSMBaseURL;
    base["h5_base_url"] = cfg.LeafSMH5BaseURL;
    base["timeout"] = cfg.LeafSMTimeout;
  } else if (pluginID == "tencent_wechat_h5" || pluginID == "tencent_wechat_float_h5") {
    // Both variants share one account and differ only in the rule id and in the key under which it
    // is passed.
    const bool floating = pluginID == "tencent_wechat_float_h5";
    base["secret_id"] = cfg.TencentSecretID;
    base["secret_key"] = cfg.TencentSecretKey;
    if (floating) {
      base["wechat_float_h5_rule_id"] = cfg.TencentFloatRuleID;
    } else {
      base["wechat_h5_rule_id"] = cfg.TencentWechatRuleID;
    }
    base["endpoint"] = cfg.TencentEndpoint;
    base["info_type"] = cfg.TencentInfoType;
    base["score_threshold"] = cfg.TencentScoreThreshold;
  }
  return base;
}

Json verificationOptions(const verificationConfig& cfg) {
  Json modes = cfg.ProviderNames("aliyun_idcert") ? Json::array({"two_factor"})
                                                   : Json::array({"two_factor", "three_factor", "face_redirect"});
  Json quota;
  quota["free_quota_per_user"] = cfg.FreeQuotaPerUser;
  quota["purchase_enabled"] = cfg.QuotaPurchaseEnabled;
  quota["price_cents"] = cfg.QuotaPriceCents;
  // Built field by field from the configuration, which keeps the credentials out of the customer's
  // reply.
  Json out;
  out["enabled"] = cfg.Enabled;
  out["provider"] = cfg.Provider;
  out["default_mode"] = cfg.DefaultMode;
  out["modes"] = std::move(modes);
  out["quota"] = std::move(quota);
  return out;
}

Json Service::GetVerificationOptions() { return verificationOptions(loadVerificationConfig()); }

std::pair<std::string, std::string> normalizeVerificationIdentity(std::string_view realName,
                                                                  std::string_view idCardNo) {
  std::string name = trimSpace(realName);
  std::string id = trimSpace(idCardNo);
  // Upper case comes before validation and before anything is keyed by the number, so "x" and "X"
  // as the check character count as one identity in the later gate and locks.
  for (char& c : id) {
    if (c == 'x') c = 'X';
  }
  // Counts characters, not bytes: a name of two Chinese characters takes six bytes in UTF-8 and
  // just meets the lower limit.
  const size_t length = text::utf8Length(name);
  if (length < 2 || length > 50) throw HTTPError(400, "真实姓名长度不正确");
  if (!validateIDCard(id)) throw HTTPError(400, "身份证号格式不正确");
  return {std::move(name), std::move(id)};
}

}  // namespace orv::identity
