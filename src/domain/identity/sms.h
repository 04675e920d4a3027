#pragma once
// SMS channel: delivers one-time codes. The settings under `notification.sms.` are read at every
// send and route the code to an SMS plugin ("plugin:<id>") or to the built-in Alibaba Cloud
// phone-number verification client (a provider text containing "aliyunsms").

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "domain/identity/aliyun_sms.h"
#include "log/logger.h"
#include "plugins/manifest.h"

namespace orv::plugins {
class Service;
}

namespace orv::identity {

class SMSProvider {
 public:
  virtual ~SMSProvider() = default;
  // `purpose` is one of register, login, bind. Throws HTTPError or the underlying failure.
  virtual void SendVerificationCode(std::string_view phone, std::string_view code, std::string_view purpose) = 0;
};

// Used when no database is configured: only logs that nothing was sent (never the code).
class LoggingSMSProvider : public SMSProvider {
 public:
  explicit LoggingSMSProvider(log::LoggerPtr logger) : logger_(std::move(logger)) {}
  void SendVerificationCode(std::string_view phone, std::string_view code, std::string_view purpose) override;

 private:
  log::LoggerPtr logger_;
};

inline constexpr std::string_view kDefaultSMSProvider = "mode.sms.aliyunsms.provider:create_provider";

// The settings of one send.
struct smsConfig {
  bool Enabled = false;
  std::string Provider{kDefaultSMSProvider};
  std::string AccessKeyID;
  std::string AccessKeySecret;
  std::string Endpoint{kDypnsDefaultEndpoint};
  std::string SignName;
  std::string TemplateCode;
};

// Settings-driven delivery. The logger and the plugin service may be absent.
class DBSMSProvider : public SMSProvider {
 public:
  // `secret` is the token-signing secret, under which the access key secret may be stored encrypted.
  DBSMSProvider(db::Pool db, log::LoggerPtr logger, std::shared_ptr<const plugins::Service> plugins,
                std::string secret = {})
      : db_(std::move(db)), logger_(std::move(logger)), plugins_(std::move(plugins)), secret_(std::move(secret)) {}

  // Refusals (HTTPError): 400 "短信服务未启用"; 503 "短信插件运行时未启用",
  // "短信插件发送失败：<error>", the plugin's message, "当前短信插件尚未支持 Orvane 原生发送",
  // "短信服务未配置完整：<names>", "短信模板 Code 未配置", "短信发送失败，请稍后重试"; 400 with the
  // service's refusal. Settings query failures throw db::Error; a client set-up failure throws
  // std::invalid_argument.
  void SendVerificationCode(std::string_view phone, std::string_view code, std::string_view purpose) override;

  // Without a database: HTTPError 503 "数据库未启用，无法读取短信配置"; a query error is thrown.
  smsConfig loadConfig();

 private:
  db::Pool db_;
  log::LoggerPtr logger_;
  std::shared_ptr<const plugins::Service> plugins_;
  std::string secret_;
};

// Names among access_key_id, access_key_secret, endpoint, sign_name whose value is empty, in
// that order.
std::vector<std::string> missingSMSConfig(const smsConfig& cfg);

// The plugin configuration base built from the settings.
plugins::Json smsConfigMap(const smsConfig& cfg);

}  // namespace orv::identity
