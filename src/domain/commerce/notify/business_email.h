#pragma once
// Delivery of the business e-mails (order placed, instance active / failed, lifecycle steps):
// the settings under `notification.email.*`, the recipient, the house HTML layout, and one send
// through the configured e-mail plugin or straight to an SMTP server. No queue, no retry, nothing
// stored; every failure is thrown to the caller, who only logs it.
//
//   auto [user, cfg] = emailUserAndConfig(s.db, userID);
//   if (TrimSpace(user.Email.value_or("")).empty()) return;
//   businessEmailMessage msg = newBusinessEmailMessage("commerce.instance_failed", subject, text, title,
//                                                      lead, rows, note, "进入控制台", base + "/console");
//   msg.TemplateData["instance_id"] = inst.ID;
//   sendBusinessEmail(cfg, s.plugins.get(), *user.Email, msg);

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/handle.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_accounts.h"

namespace orv::plugins {
class Service;
}

namespace orv::commerce {

// No provider: built-in SMTP, sent as smtp_security and smtp_auth_enabled say (the code mails read
// the keys by the same rule, identity/email.h).
inline constexpr std::string_view kBusinessEmailDefaultProvider = "";
inline constexpr std::string_view kBusinessEmailDefaultFromName = "Lumora Cloud";

// The effective settings of one send, read afresh every time.
struct businessEmailConfig {
  bool Enabled = false;
  std::string Provider{kBusinessEmailDefaultProvider};
  std::string Host;
  std::int64_t Port = 465;
  std::string User;
  std::string Password;  // never logged, never in an error text
  std::string FromEmail;
  std::string FromName{kBusinessEmailDefaultFromName};
  std::string Security = "ssl";  // ssl, starttls or none (settings::smtpSecurityWord); another word is refused
  bool AuthEnabled = true;
  bool ValidateCerts = true;
  std::string ReplyTo;
  std::string FrontendURL;  // platform.frontend_url as stored (callers strip trailing "/"); the
                            // loader defaults it to the local development front end
};

// One line of an e-mail's detail table.
struct businessEmailRow {
  std::string Label;
  std::string Value;
};

struct businessEmailMessage {
  std::string Subject;
  std::string TextBody;
  std::string HTMLBody;
  std::string Template;  // such as "commerce.order_placed"
  Json TemplateData = Json::object();
};

// The failures of the plugin path that are not the plugin host's own errors:
// "email plugin runtime is not enabled", the plugin's refusal message, "email plugin send failed".
class BusinessEmailError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Defaults, then every row of `notification.email.*` and `platform.frontend_url` (rows of other
// keys are ignored). A query failure throws db::Error.
businessEmailConfig loadBusinessEmailConfig(db::Handle db);

// The users row of `userID` (RecordNotFoundError when there is none; the settings are then not
// read) and the settings.
std::pair<UserAccount, businessEmailConfig> emailUserAndConfig(db::Handle db, std::int64_t userID);

// The SMTP settings handed to an e-mail plugin as the base of its configuration.
Json businessEmailPluginConfig(const businessEmailConfig& cfg);

// HTML body (renderBusinessEmailHTML) and the common template data: title, lead, rows
// [{label, value}], note, cta_label, cta_url.
businessEmailMessage newBusinessEmailMessage(std::string_view templateName, std::string_view subject,
                                             std::string_view textBody, std::string_view title, std::string_view lead,
                                             const std::vector<businessEmailRow>& rows, std::string_view note,
                                             std::string_view ctaLabel, std::string_view ctaURL);

// The house layout, inline styles only; every inserted text HTML-escaped. The call-to-action
// link is left out when its address is blank.
std::string renderBusinessEmailHTML(std::string_view title, std::string_view lead,
                                    const std::vector<businessEmailRow>& rows, std::string_view note,
                                    std::string_view ctaLabel, std::string_view ctaURL);

// Sends one message. Nothing happens (no error) when e-mail is switched off, or when no plugin
// is named and the SMTP host or sender is empty. A provider naming a plugin always takes the
// plugin path: no plugin service → BusinessEmailError; a failed plugin call or a reply with ok
// false → BusinessEmailError whose text carries the plugin's words scrubbed and cut
// (plugins::FailureScrubber), for the log. SMTP failures throw net::Error.
void sendBusinessEmail(const businessEmailConfig& cfg, const plugins::Service* pluginService, std::string_view to,
                       const businessEmailMessage& msg);

// The SMTP message: From, To, Subject, MIME-Version, Content-Type and (when set) Reply-To, an
// empty line and the HTML body (the plain text when the HTML is blank), joined with CRLF.
// Throws net::Error(Other) when an address would break a header line.
std::string composeBusinessEmailMessage(const businessEmailConfig& cfg, std::string_view to,
                                        const businessEmailMessage& msg);

// "=?UTF-8?B?<base64>?=" of the whole text, ASCII included, as one word.
std::string encodeBusinessHeader(std::string_view text);

// The user name when it is non-blank (untrimmed), else "用户<id>".
std::string displayUsername(const UserAccount& user);

// The first plugin service given (which may itself be null), or null when none is given: the
// optional trailing argument of the public senders.
const plugins::Service* firstPluginService(std::initializer_list<const plugins::Service*> services);

}  // namespace orv::commerce
