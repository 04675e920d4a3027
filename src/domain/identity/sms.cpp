#include "domain/identity/sms.h"

#include "domain/identity/aliyun_sms.h"
#include "domain/identity/http_error.h"
#include "domain/identity/models.h"
#include "domain/identity/settings_reader.h"
#include "domain/identity/validation.h"
#include "http/server.h"
#include "plugins/call_failure.h"
#include "plugins/service.h"

namespace orv::identity {

namespace {

constexpr const char* kSMSPluginFailed = "短信插件发送失败";

std::string JoinNames(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

void LoggingSMSProvider::SendVerificationCode(std::string_view phone, std::string_view, std::string_view purpose) {
  if (logger_) {
    logger_->Warn("sms provider is not migrated yet; verification code saved but not sent",
                  {{"purpose", purpose}, {"phone", phone}});
  }
}

std::vector<std::string> missingSMSConfig(const smsConfig& cfg) {
  std::vector<std::string> missing;
  if (cfg.AccessKeyID.empty()) missing.emplace_back("access_key_id");
  if (cfg.AccessKeySecret.empty()) missing.emplace_back("access_key_secret");
  if (cfg.Endpoint.empty()) missing.emplace_back("endpoint");
  if (cfg.SignName.empty()) missing.emplace_back("sign_name");
  return missing;
}

plugins::Json smsConfigMap(const smsConfig& cfg) {
  return plugins::Json{
      {"enabled", cfg.Enabled},
      {"provider", cfg.Provider},
      {"access_key_id", cfg.AccessKeyID},
      {"access_key_secret", cfg.AccessKeySecret},
      {"endpoint", cfg.Endpoint},
      {"sign_name", cfg.SignName},
      {"template_code", cfg.TemplateCode},
  };
}

smsConfig DBSMSProvider::loadConfig() {
  if (!db_) throw HTTPError(503, "数据库未启用，无法读取短信配置");
  smsConfig cfg;
  const smsConfig defaults;
  for (const auto& row : settingRowsWithPrefix(db_, "notification.sms.")) {
    const std::string& k = row.key;
    const std::string& v = row.value;
    if (k == "notification.sms.enabled") {
      cfg.Enabled = SettingValue(v).Bool(false);
    } else if (k == "notification.sms.provider") {
      cfg.Provider = settingString(v, defaults.Provider);
    } else if (k == "notification.sms.access_key_id") {
      cfg.AccessKeyID = settingString(v, "");
    } else if (k == "notification.sms.access_key_secret") {
      cfg.AccessKeySecret = settingSecretString(v, secret_);
    } else if (k == "notification.sms.endpoint") {
      cfg.Endpoint = settingString(v, defaults.Endpoint);
    } else if (k == "notification.sms.sign_name") {
      cfg.SignName = settingString(v, "");
    } else if (k == "notification.sms.template_code") {
      cfg.TemplateCode = settingString(v, "");
    }
  }
  return cfg;
}

void DBSMSProvider::SendVerificationCode(std::string_view phone, std::string_view code, std::string_view purpose) {
  smsConfig cfg = loadConfig();
  if (!cfg.Enabled) throw HTTPError(400, "短信服务未启用");

  if (std::string plugin_id = plugins::PluginIDFromProvider(cfg.Provider); !plugin_id.empty()) {
    if (!plugins_) throw HTTPError(503, "短信插件运行时未启用");
    plugins::SMSSendRequest request;
    request.Phone = std::string(phone);
    request.Code = std::string(code);
    request.Purpose = std::string(purpose);
    request.TemplateCode = cfg.TemplateCode;
    request.TemplateData = plugins::Json{{"code", code}, {"purpose", purpose}};
    request.Config = plugins_->MergeConfig(plugin_id, smsConfigMap(cfg));
    // The callers are anonymous: what the plugin says goes to the log, never to them.
    plugins::SMSSendResponse reply;
    plugins::FailureScrubber scrub(request.Config);
    scrub.Personal(phone).Personal(code);
    try {
      reply = plugins_->SendSMS(plugin_id, request);
    } catch (const std::exception& e) {
      plugins::LogCallFailure(logger_.get(), "sms plugin send failed", plugin_id, "sms.send", e, scrub);
      if (plugins::OutcomeOf(e) == plugins::CallOutcome::Busy) throw HTTPError(503, std::string(http::kServerBusyDetail));
      throw HTTPError(503, kSMSPluginFailed);
    }
    if (reply.OK) return;
    if (logger_) {
      logger_->Warn("sms plugin rejected", {{"plugin", plugin_id}, {"message", scrub.Scrub(trimSpace(reply.Message))}});
    }
    throw HTTPError(503, kSMSPluginFailed);
  }

  if (cfg.Provider.find("aliyunsms") == std::string::npos) throw HTTPError(503, "当前短信插件尚未支持 Orvane 原生发送");

  if (auto missing = missingSMSConfig(cfg); !missing.empty()) {
    throw HTTPError(503, "短信服务未配置完整：" + JoinNames(missing, ", "));
  }
  std::string template_code;
  if (auto it = smsTemplateByPurpose.find(purpose); it != smsTemplateByPurpose.end()) template_code = it->second;
  if (template_code.empty()) template_code = cfg.TemplateCode;
  if (template_code.empty()) throw HTTPError(503, "短信模板 Code 未配置");

  AliyunDypnsClient client(cfg.AccessKeyID, cfg.AccessKeySecret, cfg.Endpoint);
  SendSmsVerifyCodeRequest request;
  request.PhoneNumber = std::string(phone);
  request.CountryCode = "86";
  request.SignName = cfg.SignName;
  request.TemplateCode = template_code;
  request.TemplateParam = plugins::Json{{"code", code}, {"min", "10"}}.dump();
  request.ValidTime = 600;
  request.CodeLength = 6;
  request.CodeType = 1;
  request.DuplicatePolicy = 1;
  request.Interval = 60;
  request.ReturnVerifyCode = false;
  request.SchemeName = "Lumora Cloud";

  SendSmsVerifyCodeResponse reply;
  try {
    reply = client.SendSmsVerifyCode(request);
  } catch (const AliyunCallError& e) {
    if (logger_) logger_->Warn("aliyun sms send failed", {{"phone", phone}, {"error", e.what()}});
    throw HTTPError(503, "短信发送失败，请稍后重试");
  }
  if (reply.HasBody && reply.Success.value_or(false) && reply.Code == "OK") return;
  if (logger_) {
    logger_->Warn("aliyun sms rejected", {{"phone", phone}, {"code", reply.Code}, {"message", reply.Message}});
  }
  throw HTTPError(400, "短信发送失败");
}

}  // namespace orv::identity
