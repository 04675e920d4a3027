#pragma once
// The words the mail senders take for notification.email.smtp_security, read by one rule so the
// code mails (identity), the business mails (commerce) and the settings editor agree; the editor
// takes exactly the words of its entry in setting_rules.h.
//
//   smtpSecurityWord(" STARTTLS ")   // "starttls"
//   smtpSecurityWord("plain")        // "none": the same as none
//   smtpSecurityWord("tls")          // nullopt: no sender knows it

#include <optional>
#include <string>
#include <string_view>

namespace orv::settings {

// "ssl" (TLS from the first byte), "starttls" (the server must upgrade) or "none" (in clear unless
// the server offers an upgrade) for a text in any letter case, blanks around it ignored; "plain"
// reads as "none". nullopt for any other word.
inline std::optional<std::string> smtpSecurityWord(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string w(text);
  for (char& c : w) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (w == "plain") return "none";
  if (w == "ssl" || w == "starttls" || w == "none") return w;
  return std::nullopt;
}

}  // namespace orv::settings
