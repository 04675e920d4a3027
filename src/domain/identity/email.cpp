/*
 * Builds and sends single e-mails, either through an e-mail plugin or over SMTP. Both public
 * senders, the plain-text one and the welcome mail, fill an emailContent and end in
 * sendEmailContent, which loads the settings afresh, picks the channel from the provider setting
 * and turns delivery failures into HTTPError with fixed texts. The body builders are pure string
 * functions that touch neither database nor network. No state is kept between sends, so a changed
 * setting takes effect with the next mail.
 */
#include "domain/identity/email.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <vector>

#include "domain/identity/http_error.h"
#include "domain/identity/models.h"
#include "domain/identity/settings_reader.h"
#include "domain/identity/validation.h"
#include "net/error.h"
#include "net/mail_text.h"
#include "net/smtp.h"
#include "settings/smtp_security.h"
#include "http/server.h"
#include "plugins/call_failure.h"
#include "plugins/service.h"

namespace orv::identity {

namespace {

// Used both when the plugin call throws and when the plugin answers with a refusal, so a caller
// cannot tell the two apart; only the log does.
constexpr const char* kEmailPluginFailed = "邮件插件发送失败";

// Works byte by byte. The cast to unsigned char is needed because std::tolower has undefined
// behaviour for negative values, which bytes of UTF-8 text can be where char is signed.
std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Drops all trailing slashes, not just one: "a//" becomes "a", and "/" becomes the empty string.
// Only the view shrinks in the loop; the copy is made once at the end.
std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Puts the separator between lines only, so the result has no trailing one; an empty list gives an
// empty string.
std::string Join(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += sep;
    out += lines[i];
  }
  return out;
}

}  // namespace

// Works in two layers: first the bootstrap values, then the database rows over them. Each branch
// writes a field of its own, so the order of the rows does not matter unless a key occurs twice,
// in which case the later row wins.
emailConfig loadEmailConfig(db::Pool db, const config::Bootstrap& cfg) {
  emailConfig c;
  // Without an "enabled" row, mail counts as enabled only when both host and sender address are
  // configured. A row replaces this derived value in either direction.
  c.Enabled = !cfg.SMTPHost.empty() && !cfg.SMTPFromEmail.empty();
  c.Host = cfg.SMTPHost;
  // 465 is the implicit-TLS port and so fits the default security "ssl".
  c.Port = cfg.SMTPPort == 0 ? 465 : cfg.SMTPPort;
  c.User = cfg.SMTPUser;
  c.Password = cfg.SMTPPassword;
  c.FromEmail = cfg.SMTPFromEmail;
  c.FromName = cfg.SMTPFromName;
  // The bootstrap flag says "skip the check", the field says "do the check", hence the negation.
  c.ValidateCerts = !cfg.SMTPInsecureSkipTLSVerify;
  // Without a database the steps at the end are skipped too: Security keeps its default "ssl", and
  // an empty FromName stays empty for sendEmailContent to replace with AppName.
  if (!db) return c;

  for (const auto& row : settingRowsWithPrefix(db, "notification.email.")) {
    const std::string& k = row.key;
    const std::string& v = row.value;
    if (k == "notification.email.enabled") {
      c.Enabled = SettingValue(v).Bool(false);
    } else if (k == "notification.email.provider") {
      c.Provider = settingString(v, c.Provider);
    } else if (k == "notification.email.smtp_host") {
      // The fallback is "" and not c.Host, so once this row exists the bootstrap host is gone. The
      // port row differs: it passes the current port as its fallback.
      c.Host = settingString(v, "");
    } else if (k == "notification.email.smtp_port") {
      c.Port = settingInt(v, c.Port);
    } else if (k == "notification.email.smtp_user") {
      c.User = settingString(v, "");
    } else if (k == "notification.email.smtp_password") {
      c.Password = settingSecretString(v, cfg.JWTSecretKey);
    } else if (k == "notification.email.smtp_from_email") {
      c.FromEmail = settingString(v, "");
    } else if (k == "notification.email.smtp_from_name") {
      c.FromName = settingString(v, kDefaultSenderName);
    } else if (k == "notification.email.smtp_security") {
      c.Security = Lower(settingString(v, c.Security));
    } else if (k == "notification.email.smtp_auth_enabled") {
      c.AuthEnabled = SettingValue(v).Bool(true);
    } else if (k == "notification.email.smtp_validate_certs") {
      c.ValidateCerts = SettingValue(v).Bool(true);
    } else if (k == "notification.email.smtp_timeout") {
      c.Timeout = settingInt(v, c.Timeout);
    } else if (k == "notification.email.smtp_reply_to") {
      c.ReplyTo = settingString(v, "");
    }
  }

  // Has to come before the word lookup, so that an empty setting means "ssl" and is not treated as
  // an unknown word.
  if (c.Security.empty()) c.Security = "ssl";
  // The one spelling of each word ("plain" is "none"); an unknown word stays to be refused at send.
  if (auto word = settings::smtpSecurityWord(c.Security)) c.Security = *word;
  if (c.FromName.empty()) c.FromName = std::string(kDefaultSenderName);
  return c;
}

// The key names are what plugins read, and some differ from the field names: User becomes
// smtp_username and FromEmail becomes smtp_from. The result holds the SMTP password, so it must
// not be logged as it is.
plugins::Json emailPluginConfig(const emailConfig& c) {
  return plugins::Json{
      {"smtp_host", c.Host},
      {"smtp_port", c.Port},
      {"smtp_username", c.User},
      {"smtp_password", c.Password},
      {"smtp_from", c.FromEmail},
      {"smtp_from_name", c.FromName},
      {"smtp_security", c.Security},
      {"smtp_auth_enabled", c.AuthEnabled},
      {"smtp_validate_certs", c.ValidateCerts},
      {"smtp_timeout", c.Timeout},
      {"smtp_reply_to", c.ReplyTo},
  };
}

std::string encodeHeader(std::string_view value) { return net::EncodeHeaderWord(value); }

std::string composeEmailMessage(const emailConfig& cfg, std::string_view sender_name, std::string_view to,
                                std::string_view subject, const emailContent& content) {
  // The header fields are given by position and are all strings, so the compiler would not notice
  // two of them swapped.
  return net::ComposeMail({std::string(sender_name), cfg.FromEmail, std::string(to), std::string(subject), cfg.ReplyTo},
                          content.HTMLBody, content.TextBody);
}

void sendEmailContent(db::Pool db, const config::Bootstrap& cfg, const plugins::Service* plugin_svc,
                      std::string_view to, std::string_view subject, const emailContent& content,
                      log::Logger* logger) {
  emailConfig c = loadEmailConfig(db, cfg);
  if (!c.Enabled) throw HTTPError(400, "邮件服务未启用");

  std::string plugin_id = plugins::PluginIDFromProvider(c.Provider);
  // Host and sender address are required for built-in SMTP only; with a plugin provider both may
  // be blank.
  if (plugin_id.empty() && (c.Host.empty() || c.FromEmail.empty())) throw HTTPError(503, "邮件服务未配置完整");

  // Every path through this block returns or throws, so a failed plugin send is not tried again
  // over SMTP.
  if (!plugin_id.empty()) {
    if (plugin_svc == nullptr) throw HTTPError(503, "邮件插件运行时未启用");
    plugins::EmailSendRequest request;
    request.To = std::string(to);
    request.Subject = std::string(subject);
    request.TextBody = content.TextBody;
    request.HTMLBody = content.HTMLBody;
    request.Template = content.Template;
    request.TemplateData = content.TemplateData;
    request.Config = plugin_svc->MergeConfig(plugin_id, emailPluginConfig(c));
    // Code mails go to anonymous callers: what the plugin says goes to the log, never to them.
    plugins::EmailSendResponse reply;
    // Built from the merged configuration and before the call, because both the exception path and
    // the refusal path below need it to clean what they log.
    plugins::FailureScrubber scrub(request.Config);
    scrub.Personal(to);
    for (const auto& value : content.TemplateData) {
      if (value.is_string()) scrub.Personal(value.get<std::string>());  // codes, links with tokens
    }
    try {
      reply = plugin_svc->SendEmail(plugin_id, request);
    } catch (const std::exception& e) {
      plugins::LogCallFailure(logger, "email plugin send failed", plugin_id, "email.send", e, scrub);
      // An overloaded plugin gets its own detail text; the status is 503 in both cases.
      if (plugins::OutcomeOf(e) == plugins::CallOutcome::Busy) throw HTTPError(503, std::string(http::kServerBusyDetail));
      throw HTTPError(503, kEmailPluginFailed);
    }
    if (reply.OK) return;
    if (logger) {
      logger->Warn("email plugin rejected", {{"plugin", plugin_id}, {"message", scrub.Scrub(trimSpace(reply.Message))}});
    }
    throw HTTPError(503, kEmailPluginFailed);
  }

  // The AppName fallback matters only without a database, since loadEmailConfig otherwise fills in
  // a default sender name.
  std::string sender_name = c.FromName.empty() ? cfg.AppName : c.FromName;
  std::string message = composeEmailMessage(c, sender_name, to, subject, content);

  net::SmtpOptions options;
  options.host = c.Host;
  // A port outside 1 to 65535 becomes 0 before the narrowing to int: 587 stays 587, 70000 turns
  // into 0.
  options.port = (c.Port > 0 && c.Port <= 65535) ? static_cast<int>(c.Port) : 0;
  options.verify_certificate = c.ValidateCerts;
  // With authentication switched off or no user name, both credentials stay unset, even if a
  // password is stored.
  if (c.AuthEnabled && !c.User.empty()) {
    options.username = c.User;
    options.password = c.Password;
  }
  options.timeout = std::chrono::seconds(c.Timeout > 0 ? c.Timeout : 15);
  // An unknown word is kept by value_or, so it reaches the 400 refusal below, before SendMail is
  // called, and does not silently become "ssl".
  const std::string security = settings::smtpSecurityWord(c.Security).value_or(c.Security);
  if (security == "ssl") {
    options.tls = net::SmtpTLS::Implicit;
  } else if (security == "starttls") {
    // Asked for encryption: a server without STARTTLS fails the send rather than get it in clear.
    options.tls = net::SmtpTLS::StartTLS;
  } else if (security == "none") {
    // Plain unless the server offers STARTTLS; an upgrade then always checks the certificate.
    options.tls = net::SmtpTLS::StartTLSIfOffered;
    // Overrides the value copied from c.ValidateCerts above, so switching certificate checks off
    // has an effect only with "ssl" and "starttls".
    options.verify_certificate = true;
  } else {
    throw HTTPError(400, "SMTP_SECURITY must be one of: ssl, starttls, none");
  }
  // Only net::Error is translated here; other exceptions pass through unchanged.
  try {
    net::SendMail(options, {.from = c.FromEmail, .to = {std::string(to)}, .data = message});
  } catch (const net::Error& e) {
    // The caller may be anyone asking for a code: the server's words go to the log only.
    if (logger) logger->Warn("smtp send failed", {{"host", c.Host}, {"security", security}, {"error", e.what()}});
    throw HTTPError(503, std::string(kMailServerFailed));
  }
}

void sendEmail(db::Pool db, const config::Bootstrap& cfg, const plugins::Service* plugin_svc, std::string_view to,
               std::string_view subject, std::string_view body, log::Logger* logger) {
  // Template and TemplateData stay unset, so a plugin gets just the text body.
  emailContent content;
  content.TextBody = std::string(body);
  sendEmailContent(std::move(db), cfg, plugin_svc, to, subject, content, logger);
}

// Adds the full stop after action_text itself, so callers pass it without one. The "10 分钟" is
// fixed text and must be changed together with kCodeLifetime (600 s / 60 = 10 minutes).
std::string verificationEmailBody(std::string_view action_text, std::string_view code) {
  return Join(
      {
          "您好：",
          "",
          std::string(action_text) + "。本次验证码为：" + std::string(code),
          "验证码 10 分钟内有效，请勿向他人泄露。",
          "",
          "如非本人操作，请忽略此邮件。",
          "",
          "-- Lumoranet团队",
      },
      "\n");
}

// The slashes are cut so that a path such as "/login" can be appended without doubling them.
std::string frontendURL(db::Pool db) {
  return TrimTrailingSlashes(readSettingString(db, "platform.frontend_url", config::kDefaultFrontendURL));
}

namespace {

// A blank user name falls back to the address: "  dev1 " gives "dev1", "   " gives the e-mail
// address as passed in.
std::string DisplayName(std::string_view username, std::string_view email) {
  std::string name = trimSpace(username);
  return name.empty() ? std::string(email) : name;
}

}  // namespace

std::string welcomeEmailBody(std::string_view username, std::string_view email, bool password_set,
                             std::string_view base_url) {
  std::string name = DisplayName(username, email);
  std::vector<std::string> lines = {
      name + "，您好：",
      "",
      "您已成功注册Lumoranet账户。",
      "  用户名：" + name,
      "  邮箱：" + std::string(email),
      "",
  };
  if (password_set) {
    lines.emplace_back("您可以使用注册时设置的密码登录。");
  } else {
    lines.emplace_back("您注册时未设置密码，目前仅可使用邮箱验证码方式登录。");
    lines.emplace_back("如需启用密码登录，请登录后在“账户设置”中设置一个新密码。");
  }
  lines.push_back("登录入口：" + TrimTrailingSlashes(base_url) + "/login");
  lines.emplace_back("");
  lines.emplace_back("—— Lumoranet团队");
  return Join(lines, "\n");
}

std::string welcomeEmailHTML(std::string_view username, std::string_view email, bool password_set,
                             std::string_view base_url) {
  // Escaping comes after the fallback, so an address standing in for the name is escaped as well.
  // The inserted values are escaped up here once; the markup below must not insert raw ones.
  std::string name = net::EscapeHTML(DisplayName(username, email));
  std::string address = net::EscapeHTML(email);
  std::string notice = net::EscapeHTML(password_set ? "您可以使用注册时设置的密码登录。"
                                               : "您注册时未设置密码，目前可使用邮箱验证码登录；登录后可在账户设置中设置密码。");
  // Ends up inside a double-quoted href, so it needs escaping like the visible text.
  std::string login = net::EscapeHTML(TrimTrailingSlashes(base_url) + "/login");

  // Layout tables and inline styles are used because many mail clients ignore style sheets.
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"UTF-8\">\n";
  h += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  h += "<title>欢迎加入Lumoranet</title>\n</head>\n";
  h += "<body style=\"margin:0;padding:0;background-color:#f3f5f7;color:#17212b;font-family:Arial, 'Microsoft YaHei', sans-serif;\">\n";
  h += "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" style=\"background-color:#f3f5f7;\">\n";
  h += "<tr><td align=\"center\" style=\"padding:32px 16px;\">\n";
  h += "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" "
       "style=\"max-width:620px;background-color:#ffffff;border:1px solid #dfe5ea;\">\n";
  h += "<tr><td style=\"background-color:#17212b;color:#ffffff;font-size:20px;font-weight:bold;padding:20px 32px;\">Lumoranet</td></tr>\n";
  h += "<tr><td style=\"padding:32px;\">\n";
  h += "<h1 style=\"margin:0 0 16px;font-size:22px;line-height:30px;color:#17212b;\">欢迎加入Lumoranet</h1>\n";
  h += "<p style=\"margin:0 0 20px;font-size:15px;line-height:24px;\">" + name + "，您好。您的账户已经注册成功。</p>\n";
  h += "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" style=\"background-color:#f7f9fa;margin:0 0 20px;\">\n";
  h += "<tr><td style=\"padding:12px 16px;width:80px;color:#6b7785;font-size:14px;\">用户名</td>"
       "<td style=\"padding:12px 16px;font-size:14px;font-weight:bold;\">" + name + "</td></tr>\n";
  h += "<tr><td style=\"padding:12px 16px;width:80px;color:#6b7785;font-size:14px;\">邮箱</td>"
       "<td style=\"padding:12px 16px;font-size:14px;\">" + address + "</td></tr>\n";
  h += "</table>\n";
  h += "<p style=\"margin:0 0 24px;font-size:15px;line-height:24px;\">" + notice + "</p>\n";
  h += "<a href=\"" + login +
       "\" style=\"display:inline-block;background-color:#1677ff;color:#ffffff;font-size:15px;font-weight:bold;"
       "text-decoration:none;padding:12px 28px;\">登录控制台</a>\n";
  h += "<p style=\"margin:32px 0 0;font-size:12px;line-height:20px;color:#8a949e;\">如非本人操作，请立即联系平台管理员。</p>\n";
  h += "</td></tr>\n</table>\n</td></tr>\n</table>\n</body>\n</html>";
  return h;
}

void sendWelcomeEmail(db::Pool db, const config::Bootstrap& cfg, const plugins::Service* plugin_svc,
                      const std::optional<std::string>& email, std::string_view username, bool password_set,
                      log::Logger* logger) {
  if (!email || trimSpace(*email).empty()) return;
  // Reads through db before the std::move at the end hands it on; the order must stay.
  std::string base = frontendURL(db);
  std::string name = trimSpace(username);
  std::string address = trimSpace(*email);

  emailContent content;
  content.TextBody = welcomeEmailBody(name, address, password_set, base);
  content.HTMLBody = welcomeEmailHTML(name, address, password_set, base);
  content.Template = "identity.welcome";
  // These values go out unescaped, unlike those in the HTML body. For a blank user name "username"
  // is empty here, while both bodies show the address instead.
  content.TemplateData = plugins::Json{
      {"username", name},
      {"email", address},
      {"password_set", password_set},
      {"login_url", TrimTrailingSlashes(base) + "/login"},
  };
  sendEmailContent(std::move(db), cfg, plugin_svc, address, "【Lumoranet】注册成功，欢迎加入", content, logger);
}

}  // namespace orv::identity
