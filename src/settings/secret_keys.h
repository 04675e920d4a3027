#pragma once
// Which business settings (rows of system_settings) hold secrets. Their values are stored with the
// stored-secret cipher and every reply to an administrator shows them as kSecretMask; a write that
// sends the mask back keeps the stored value. Header-only so that identity and commerce share it.
//
//   isSecretSettingKey("notification.email.smtp_password")   // true
//   isSecretSettingKey("notification.sms.access_key_id")      // false: an identifier

#include <string>
#include <string_view>

namespace orv::settings {

// What a masked secret reads as.
inline constexpr std::string_view kSecretMask = "***";

// The last dotted segment of the key, lower-cased, contains "secret", "password", "passwd",
// "token" or "private", is "key" or "appcode", or ends in "_key".
inline bool isSecretSettingKey(std::string_view key) {
  if (auto dot = key.rfind('.'); dot != std::string_view::npos) key.remove_prefix(dot + 1);
  std::string last(key);
  for (char& c : last) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : {"secret", "password", "passwd", "token", "private"}) {
    if (last.find(word) != std::string::npos) return true;
  }
  return last == "key" || last == "appcode" || std::string_view(last).ends_with("_key");
}

}  // namespace orv::settings
