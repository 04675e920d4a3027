#pragma once
// How an on/off business setting (a JSON value in system_settings) is read. The message channels,
// real-name verification, the business e-mails and the plugin administration all read the feature
// switches (notification.email.enabled, notification.sms.enabled, verification.enabled) through
// this one rule, so a switch is on for all of them or for none. Header-only so that identity and
// commerce share it.
//
//   settings::switchOn(R"("enabled")", false)   // true
//   settings::switchOn("0", true)                // false
//   settings::switchOn("", true)                 // true: no stored value

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "http/json_body.h"

namespace orv::settings {

// Boolean words, trimmed, any letter case: 1/t/true/on/yes/enabled and the empty text are true;
// 0/f/false/no/off/disabled false; anything else the default.
inline bool switchWord(std::string_view value, bool default_value) {
  while (!value.empty() && (value.front() == ' ' || (value.front() >= '\t' && value.front() <= '\r'))) {
    value.remove_prefix(1);
  }
  while (!value.empty() && (value.back() == ' ' || (value.back() >= '\t' && value.back() <= '\r'))) {
    value.remove_suffix(1);
  }
  std::string v(value);
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (v == "1" || v == "t" || v == "true") return true;
  if (v == "0" || v == "f" || v == "false") return false;
  if (v.empty()) return true;
  if (v == "no" || v == "off" || v == "disabled") return false;
  if (v == "on" || v == "yes" || v == "enabled") return true;
  return default_value;
}

// A stored value (its JSON text; empty means no value): a JSON boolean as it is, a number on when
// not zero, a JSON text by switchWord, null and no value the default; bytes that are not JSON are
// read as a word themselves.
inline bool switchOn(std::string_view raw, bool default_value) {
  if (raw.empty()) return default_value;
  const auto j = http::ParseJSONOrDiscarded<nlohmann::json>(raw);
  if (!j.is_discarded()) {
    if (j.is_boolean()) return j.get<bool>();
    if (j.is_number()) return j.get<double>() != 0;
    if (j.is_string()) return switchWord(j.get_ref<const std::string&>(), default_value);
    if (j.is_null()) return default_value;
  }
  return switchWord(raw, default_value);
}

}  // namespace orv::settings
