#pragma once
// E-mail channel: code mails and the welcome mail. The SMTP settings of the start-up
// configuration are overridden by the settings under `notification.email.` at every send; a
// provider setting "plugin:<id>" routes mail to an e-mail plugin, otherwise it goes out over SMTP
// (implicit TLS, STARTTLS or plain, AUTH PLAIN).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/bootstrap.h"
#include "db/pool.h"
#include "log/logger.h"
#include "plugins/manifest.h"

namespace orv::plugins {
class Service;
}

namespace orv::identity {

// What a caller wants sent. Over SMTP a non-blank HTMLBody wins and only it is sent; a plugin
// receives all four.
struct emailContent {
  std::string TextBody;
  std::string HTMLBody;
  std::string Template;        // template name for plugins
  plugins::Json TemplateData;  // object for plugins (null: none)
};

// No provider: built-in SMTP. The provider only says whether an e-mail plugin sends the mail
// ("plugin:<id>"); built-in SMTP goes out as smtp_security and smtp_auth_enabled say, read by the
// same rule as the business mails (commerce/notify/business_email.h).
inline constexpr std::string_view kDefaultEmailProvider = "";
inline constexpr std::string_view kDefaultSenderName = "Lumora Cloud";
inline constexpr std::string_view kMailServerFailed = "邮件发送失败：邮件服务器未能接收，请稍后重试或联系管理员检查邮件服务设置";

// The effective settings of one send.
struct emailConfig {
  bool Enabled = false;
  std::string Provider{kDefaultEmailProvider};
  std::string Host;
  std::int64_t Port = 465;
  std::string User;
  std::string Password;
  std::string FromEmail;
  std::string FromName;
  std::string Security = "ssl";  // ssl, starttls or none (lower case)
  bool AuthEnabled = true;
  bool ValidateCerts = true;
  std::int64_t Timeout = 15;  // seconds; handed to plugins and bounding the SMTP exchange
  std::string ReplyTo;
};

// The configuration's values, then (with a database) every `notification.email.*` row (a blank
// provider is built-in SMTP; an empty security becomes ssl, an empty sender name "Lumora Cloud").
// Query failures throw db::Error.
emailConfig loadEmailConfig(db::Pool db, const config::Bootstrap& cfg);

// The plugin configuration base: smtp_host, smtp_port, smtp_username, smtp_password, smtp_from,
// smtp_from_name, smtp_security, smtp_auth_enabled, smtp_validate_certs, smtp_timeout,
// smtp_reply_to.
plugins::Json emailPluginConfig(const emailConfig& cfg);

// Sends one mail. `db` may be empty, `plugin_svc` and `logger` null. Refusals (HTTPError): 400
// "邮件服务未启用"; 503 "邮件服务未配置完整", "邮件插件运行时未启用", "邮件插件发送失败" (a failing or
// refusing plugin; its own text is only logged); 400 "SMTP_SECURITY must be one of: ssl,
// starttls, none"; 503 kMailServerFailed when the SMTP exchange fails (the server cannot be
// reached, refuses the sign-in or the mail, or offers no STARTTLS where security is "starttls";
// the cause is logged as "smtp send failed"). Settings query failures throw db::Error.
void sendEmailContent(db::Pool db, const config::Bootstrap& cfg, const plugins::Service* plugin_svc,
                      std::string_view to, std::string_view subject, const emailContent& content,
                      log::Logger* logger = nullptr);

// A plain-text mail (the code mails).
void sendEmail(db::Pool db, const config::Bootstrap& cfg, const plugins::Service* plugin_svc, std::string_view to,
               std::string_view subject, std::string_view body, log::Logger* logger = nullptr);

// The whole SMTP message: From, To, Subject, MIME-Version, Content-Type and (when set) Reply-To
// lines, an empty line and the body, joined with CRLF.
std::string composeEmailMessage(const emailConfig& cfg, std::string_view sender_name, std::string_view to,
                                std::string_view subject, const emailContent& content);

// "=?UTF-8?B?<base64>?=" of the whole value, ASCII included.
std::string encodeHeader(std::string_view value);

// The text of a code mail.
std::string verificationEmailBody(std::string_view action_text, std::string_view code);

// `platform.frontend_url` (fallback: the local development front end) without trailing "/".
std::string frontendURL(db::Pool db);

std::string welcomeEmailBody(std::string_view username, std::string_view email, bool password_set,
                             std::string_view base_url);
std::string welcomeEmailHTML(std::string_view username, std::string_view email, bool password_set,
                             std::string_view base_url);

// The welcome mail after registration; nothing is sent when the account has no (or a blank)
// e-mail address. Failures as sendEmailContent.
void sendWelcomeEmail(db::Pool db, const config::Bootstrap& cfg, const plugins::Service* plugin_svc,
                      const std::optional<std::string>& email, std::string_view username, bool password_set,
                      log::Logger* logger = nullptr);

}  // namespace orv::identity
