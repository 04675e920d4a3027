#pragma once
// The one spelling of a business-setting key (a row of system_settings): after trimming blanks,
// only ASCII letters, digits, '.', '_' and '-'. Every writer accepts a key only in this form, so
// the role check that guards a key and the stored row it writes compare the same bytes; the key
// column compares bytes too (utf8mb4_bin), so no other spelling can reach or shadow a row.
// Header-only so that the settings editor, the start-up report and tests share it.
//
//   canonicalSettingKey(" notification.email.smtp_host ")   // "notification.email.smtp_host"
//   canonicalSettingKey("notificatión.email.smtp_host")      // nullopt (accented)
//   canonicalSettingKey("ｎotification.email.smtp_host")     // nullopt (full-width)

#include <optional>
#include <string>
#include <string_view>

namespace orv::settings {

inline constexpr std::size_t kMaxSettingKeyBytes = 191;  // the key column's width

// `text` with its ASCII capitals lower-cased; every other byte (UTF-8 included) kept.
inline std::string asciiLowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

inline bool isSettingKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Whether the key, as stored, is in its one spelling (not blank, no blanks around it).
inline bool isCanonicalSettingKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxSettingKeyBytes) return false;
  for (char c : key) {
    if (!isSettingKeyChar(c)) return false;
  }
  return true;
}

// The key without surrounding ASCII blanks when that is canonical; nullopt otherwise.
inline std::optional<std::string> canonicalSettingKey(std::string_view raw) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!raw.empty() && blank(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && blank(raw.back())) raw.remove_suffix(1);
  if (!isCanonicalSettingKey(raw)) return std::nullopt;
  return std::string(raw);
}

// The spelling under which the code asks for a stored key: the canonical key with its ASCII
// letters lower-cased, since every key the code reads by name is lower case. A payment plugin's
// own keys ("payment.<plugin id>.<field>") keep the case of the plugin id and field, which are
// read byte for byte. nullopt when the text has no canonical key. Used at start-up to bring rows
// stored under another spelling (written while the column ignored case) to the one read.
//
//   settingKeyAsRead(" Platform.Registration_Enabled")   // "platform.registration_enabled"
//   settingKeyAsRead("payment.MyPay.api-key")             // "payment.MyPay.api-key"
//   settingKeyAsRead("Payment.Notify_URL")                // "payment.notify_url"
inline std::optional<std::string> settingKeyAsRead(std::string_view stored) {
  auto key = canonicalSettingKey(stored);
  if (!key) return std::nullopt;
  std::string all = asciiLowered(*key);
  constexpr std::string_view kPaymentFamily = "payment.";
  if (all.starts_with(kPaymentFamily) && all.find('.', kPaymentFamily.size()) != std::string::npos) {
    // The family is looked up in lower case, the plugin's part as written.
    return std::string(kPaymentFamily) + key->substr(kPaymentFamily.size());
  }
  return all;
}

}  // namespace orv::settings
