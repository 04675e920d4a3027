/*
 * Builds the business mails to users and sends them through an email plugin or over SMTP. The
 * stored settings are read into one config, a message is built with its text, HTML and template
 * data side by side, and sendBusinessEmail picks the way out from the configured provider. The
 * plugin gets the parts of the message and the mail settings; the SMTP path composes a complete
 * mail from the same parts. Mail that is switched off or lacks its basic SMTP settings is skipped
 * silently, while a failed plugin send or an unknown security word raises BusinessEmailError.
 */
#include "domain/commerce/notify/business_email.h"

#include "config/bootstrap.h"
#include "db/record.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/settings_readers.h"
#include "domain/commerce/core/values.h"
#include "net/error.h"
#include "net/mail_text.h"
#include "net/smtp.h"
#include "plugins/manifest.h"
#include "plugins/call_failure.h"
#include "plugins/service.h"
#include "settings/smtp_security.h"
#include "settings/switch_value.h"

namespace orv::commerce {

namespace {

// A LIKE pattern: it fetches every key under the prefix, including ones applySetting has no branch
// for.
constexpr std::string_view kSettingPrefixPattern = "notification.email.%";
constexpr std::string_view kFrontendURLKey = "platform.frontend_url";

// Writes one settings row into the config. A key without a branch is ignored, and a key without a
// row keeps the value the config started with, so the fallbacks below matter only for rows that
// exist. A new setting needs its own branch here, and one in businessEmailPluginConfig if plugins
// should receive it.
void applySetting(businessEmailConfig& c, std::string_view key, const db::JSONRaw& v) {
  if (key == "notification.email.enabled") {
    c.Enabled = settings::switchOn(v.bytes(), false);
  } else if (key == "notification.email.provider") {
    c.Provider = settingStringCommerce(v, kBusinessEmailDefaultProvider);
  } else if (key == "notification.email.smtp_host") {
    c.Host = settingStringCommerce(v, "");
  } else if (key == "notification.email.smtp_port") {
    c.Port = settingInt(v, 465);
  } else if (key == "notification.email.smtp_user") {
    c.User = settingStringCommerce(v, "");
  } else if (key == "notification.email.smtp_password") {
    c.Password = settingSecretText(v, "");
  } else if (key == "notification.email.smtp_from_email") {
    c.FromEmail = settingStringCommerce(v, "");
  } else if (key == "notification.email.smtp_from_name") {
    c.FromName = settingStringCommerce(v, kBusinessEmailDefaultFromName);
  } else if (key == "notification.email.smtp_security") {
    // The one spelling of each word ("plain" is "none"); an unknown word stays to be refused at send.
    c.Security = ToLowerASCII(settingStringCommerce(v, "ssl"));
    if (auto word = settings::smtpSecurityWord(c.Security)) c.Security = *word;
  } else if (key == "notification.email.smtp_auth_enabled") {
    c.AuthEnabled = settingBool(v, true);
  } else if (key == "notification.email.smtp_validate_certs") {
    c.ValidateCerts = settingBool(v, true);
  } else if (key == "notification.email.smtp_reply_to") {
    c.ReplyTo = settingStringCommerce(v, "");
  } else if (key == kFrontendURLKey) {
    c.FrontendURL = settingStringCommerce(v, config::kDefaultFrontendURL);
  }
}

// Hands the message to the plugin and turns both kinds of failure, an exception and a reply that
// is not OK, into BusinessEmailError.
void sendThroughPlugin(const businessEmailConfig& cfg, const plugins::Service* svc, const std::string& pluginID,
                       std::string_view to, const businessEmailMessage& msg) {
  // The settings name a plugin, so a missing runtime is reported as an error instead of dropping
  // the mail or falling back to SMTP.
  if (svc == nullptr) throw BusinessEmailError("email plugin runtime is not enabled");
  plugins::EmailSendRequest request;
  request.To = std::string(to);
  request.Subject = msg.Subject;
  request.TextBody = msg.TextBody;
  request.HTMLBody = msg.HTMLBody;
  request.Template = msg.Template;
  request.TemplateData = msg.TemplateData;
  request.Config = svc->MergeConfig(pluginID, businessEmailPluginConfig(cfg));
  // Every caller only logs this error: it carries the plugin's words scrubbed and cut.
  plugins::FailureScrubber scrub(request.Config);
  // The recipient is registered before the call, so both failure paths below can remove the
  // address from the plugin's words.
  scrub.Personal(to);
  plugins::EmailSendResponse reply;
  try {
    reply = svc->SendEmail(pluginID, request);
  } catch (const std::exception& e) {
    throw BusinessEmailError("email plugin send failed (" + std::string(plugins::FailureKindName(e)) +
                             "): " + scrub.Scrub(e.what()));
  }
  // A plugin can refuse without throwing. Its message is trimmed first, so one made only of blanks
  // gets the fixed text instead of an empty error.
  if (reply.OK) return;
  std::string message(TrimSpace(reply.Message));
  throw BusinessEmailError(message.empty() ? std::string("email plugin send failed") : scrub.Scrub(message));
}

void sendOverSMTP(const businessEmailConfig& cfg, std::string_view to, const businessEmailMessage& msg) {
  std::string data = composeBusinessEmailMessage(cfg, to, msg);

  net::SmtpOptions options;
  options.host = cfg.Host;
  // The range is checked on the wide value before the cast: 465 stays 465, while 70000 or -1
  // becomes 0 and not some other port number.
  options.port = (cfg.Port > 0 && cfg.Port <= 65535) ? static_cast<int>(cfg.Port) : 0;
  options.verify_certificate = cfg.ValidateCerts;
  // The settings have no time-out; this bound keeps a silent server from holding the caller
  // (the provision worker sends inside its open transaction).
  options.timeout = std::chrono::seconds(30);
  // Credentials are set only when sign-in is enabled and a user is given; with an empty user the
  // send goes on without them.
  if (cfg.AuthEnabled && !cfg.User.empty()) {
    options.username = cfg.User;
    options.password = cfg.Password;
  }
  // Normalised again because a config need not come from loadBusinessEmailConfig. An unknown word
  // passes through unchanged and ends in the refusing branch below.
  const std::string security = settings::smtpSecurityWord(cfg.Security).value_or(cfg.Security);
  if (security == "ssl") {
    options.tls = net::SmtpTLS::Implicit;
  } else if (security == "starttls") {
    // Asked for encryption: a server without STARTTLS fails the send rather than get it in clear.
    options.tls = net::SmtpTLS::StartTLS;
  } else if (security == "none") {
    // Plain: still upgraded when the server offers STARTTLS, and then always fully verified.
    options.tls = net::SmtpTLS::StartTLSIfOffered;
    // Overrides ValidateCerts, so this has to stay after the assignment from the config above.
    options.verify_certificate = true;
  } else {
    // A word no sender knows is refused as the code mails refuse it, never taken as "none".
    throw BusinessEmailError("smtp_security must be one of: ssl, starttls, none");
  }
  net::SendMail(options, {.from = cfg.FromEmail, .to = {std::string(to)}, .data = std::move(data)});
}

}  // namespace

// Starts from the defaults and applies the rows in id order, so if a key were stored twice the row
// with the higher id would win. The frontend URL needs its default set here because its row may be
// missing.
businessEmailConfig loadBusinessEmailConfig(db::Handle db) {
  businessEmailConfig c;
  c.FrontendURL = config::kDefaultFrontendURL;
  auto rows = db::Find<SystemSetting>(db, "WHERE `key` LIKE ? OR `key` IN (?) ORDER BY `id`",
                                      {std::string(kSettingPrefixPattern), std::string(kFrontendURLKey)});
  for (const SystemSetting& row : rows) applySetting(c, row.Key, row.Value);
  return c;
}

// The user is looked up first: an unknown id throws RecordNotFoundError before any settings are
// read.
std::pair<UserAccount, businessEmailConfig> emailUserAndConfig(db::Handle db, std::int64_t userID) {
  auto user = db::FindOne<UserAccount>(db, "WHERE `id` = ? ORDER BY `id`", {userID});
  if (!user) throw RecordNotFoundError();
  businessEmailConfig cfg = loadBusinessEmailConfig(db);
  return {std::move(*user), std::move(cfg)};
}

// The mail settings under the names the plugins get, which differ in places from the stored keys:
// smtp_user becomes smtp_username and smtp_from_email becomes smtp_from. The password is included
// as plain text, so the result must not be logged. Enabled, Provider and FrontendURL are left out.
Json businessEmailPluginConfig(const businessEmailConfig& c) {
  return Json{
      {"smtp_host", c.Host},
      {"smtp_port", c.Port},
      {"smtp_username", c.User},
      {"smtp_password", c.Password},
      {"smtp_from", c.FromEmail},
      {"smtp_from_name", c.FromName},
      {"smtp_security", c.Security},
      {"smtp_auth_enabled", c.AuthEnabled},
      {"smtp_validate_certs", c.ValidateCerts},
      {"smtp_reply_to", c.ReplyTo},
  };
}

// Puts the same content into the message twice: rendered as HTML, and as TemplateData for a plugin
// that fills a template itself. The plain text is taken from the caller and not derived from the
// rows, so the caller must keep the two in step.
businessEmailMessage newBusinessEmailMessage(std::string_view templateName, std::string_view subject,
                                             std::string_view textBody, std::string_view title, std::string_view lead,
                                             const std::vector<businessEmailRow>& rows, std::string_view note,
                                             std::string_view ctaLabel, std::string_view ctaURL) {
  Json rowData = Json::array();
  for (const businessEmailRow& r : rows) rowData.push_back(Json{{"label", r.Label}, {"value", r.Value}});
  businessEmailMessage m;
  m.Subject = std::string(subject);
  m.TextBody = std::string(textBody);
  m.HTMLBody = renderBusinessEmailHTML(title, lead, rows, note, ctaLabel, ctaURL);
  m.Template = std::string(templateName);
  // These values are not escaped, unlike those in the HTML body; whoever renders them has to do
  // that.
  m.TemplateData = Json{
      {"title", title}, {"lead", lead},           {"rows", std::move(rowData)},
      {"note", note},   {"cta_label", ctaLabel}, {"cta_url", ctaURL},
  };
  return m;
}

// Layout by tables and inline styles, because many mail clients ignore style sheets. Each text
// passed in goes through EscapeHTML before it joins the markup, and a new field must do the same,
// or a "<" in a value would break the page.
std::string renderBusinessEmailHTML(std::string_view title, std::string_view lead,
                                    const std::vector<businessEmailRow>& rows, std::string_view note,
                                    std::string_view ctaLabel, std::string_view ctaURL) {
  std::string h;
  // Only a size estimate to save reallocations: three rows reserve 2048 + 768 = 2816 bytes, and
  // longer content still grows the string.
  h.reserve(2048 + rows.size() * 256);
  h += "<!DOCTYPE html>\n<html>\n";
  h += "<body style=\"margin:0;background:#f3f5f7;font-family:Arial, 'Microsoft YaHei', sans-serif;color:#17212b;\">\n";
  h += "<table role=\"presentation\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\">\n";
  h += "<tr><td align=\"center\" style=\"padding:32px 16px;\">\n";
  h += "<table role=\"presentation\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" "
       "style=\"max-width:620px;background:#ffffff;border:1px solid #dfe5ea;\">\n";
  h += "<tr><td style=\"padding:24px 28px;background:#17212b;color:#ffffff;font-size:20px;font-weight:700;\">"
       "Lumoranet</td></tr>\n";
  h += "<tr><td style=\"padding:30px 28px;\">\n";
  h += "<h1 style=\"margin:0 0 18px;font-size:24px;\">" + net::EscapeHTML(title) + "</h1>\n";
  h += "<p style=\"margin:0 0 20px;line-height:1.8;\">" + net::EscapeHTML(lead) + "</p>\n";
  h += "<table role=\"presentation\" width=\"100%\" cellspacing=\"0\" cellpadding=\"0\" "
       "style=\"background:#f7f9fa;border:1px solid #e4e9ed;\">\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The line is drawn above each row but the first, where the table's own border already stands.
    std::string border = i == 0 ? "" : "border-top:1px solid #e4e9ed;";
    h += "<tr><td style=\"padding:12px 16px;color:#5b6873;width:96px;" + border + "\">" + net::EscapeHTML(rows[i].Label) +
         "</td><td style=\"padding:12px 16px;font-weight:600;" + border + "\">" + net::EscapeHTML(rows[i].Value) +
         "</td></tr>\n";
  }
  h += "</table>\n";
  h += "<p style=\"margin:20px 0;line-height:1.8;\">" + net::EscapeHTML(note) + "</p>\n";
  // A blank URL drops the whole button, and the label with it.
  if (!TrimSpace(ctaURL).empty()) {
    h += "<a href=\"" + net::EscapeHTML(ctaURL) +
         "\" style=\"display:inline-block;padding:12px 20px;background:#1677ff;color:#ffffff;"
         "text-decoration:none;font-weight:600;\">" +
         net::EscapeHTML(ctaLabel) + "</a>\n";
  }
  h += "<p style=\"margin:28px 0 0;color:#7a8792;font-size:13px;line-height:1.7;\">此邮件由系统自动发送，请勿直接回复。</p>\n";
  h += "</td></tr>\n</table>\n</td></tr>\n</table>\n</body>\n</html>";
  return h;
}

// Chooses the way out. A normal return does not prove that a mail was sent: disabled mail and an
// SMTP setup without host or sender address return just like a success.
void sendBusinessEmail(const businessEmailConfig& cfg, const plugins::Service* pluginService, std::string_view to,
                       const businessEmailMessage& msg) {
  if (!cfg.Enabled) return;
  std::string pluginID = plugins::PluginIDFromProvider(cfg.Provider);
  // A provider that names a plugin is settled here, before the host and sender checks, since those
  // belong to SMTP alone.
  if (!pluginID.empty()) {
    sendThroughPlugin(cfg, pluginService, pluginID, to, msg);
    return;
  }
  if (cfg.Host.empty() || cfg.FromEmail.empty()) return;
  sendOverSMTP(cfg, to, msg);
}

// Builds the full mail text without sending it. ComposeMail takes the HTML before the plain text,
// and swapping the two would put each under the wrong type.
std::string composeBusinessEmailMessage(const businessEmailConfig& cfg, std::string_view to,
                                        const businessEmailMessage& msg) {
  return net::ComposeMail({cfg.FromName, cfg.FromEmail, std::string(to), msg.Subject, cfg.ReplyTo}, msg.HTMLBody,
                          msg.TextBody);
}

std::string encodeBusinessHeader(std::string_view text) { return net::EncodeHeaderWord(text); }

// Only a blank name is replaced: user 42 without a name becomes "用户42". Any other name is returned
// untrimmed.
std::string displayUsername(const UserAccount& user) {
  if (!TrimSpace(user.Username).empty()) return user.Username;
  return "用户" + std::to_string(user.ID);
}

// Looks at the first element only: an empty list gives nullptr, and a null first entry is returned
// as it is, even when a later one is set.
const plugins::Service* firstPluginService(std::initializer_list<const plugins::Service*> services) {
  return services.size() == 0 ? nullptr : *services.begin();
}

}  // namespace orv::commerce
