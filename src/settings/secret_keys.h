#pragma once
// The one rule for which values are secrets, used by the business settings (rows of
// system_settings) and by plugin configurations alike. A member is a secret because the schema of
// its configuration marks it, never because of its name: the settings table's mark
// (setting_rules.h), a plugin's config_schema fields marked "secret", and the members the shop
// itself fills into a plugin's configuration from its secret settings (plugins/config_mask.h).
// Every other member, whatever it is called ("token_url", "api_key_hint"), is a value. Secret
// values are stored with the stored-secret cipher and every reply to an administrator shows them
// as kSecretMask; a write that sends the mask back keeps the stored value. Header-only so that
// identity, commerce and the plugin host share it.
//
//   isSecretSettingKey("notification.email.smtp_password")     // true: the table marks it
//   isSecretSettingKey("notification.sms.access_key_id")       // false
//   isSecretSettingKey("payment.pay.api_key", {"api_key"})     // true: the plugin marks the field
//   maskSecretValues({{"alipay", {{"private_key", "k"}}}}, {"private_key"})
//                                                       // {"alipay": {"private_key": "***"}}

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/setting_rules.h"

namespace orv::settings {

// What a masked secret reads as.
inline constexpr std::string_view kSecretMask = "***";

// A member name lower-cased as a plugin may read it (a decoder that ignores letter case); the
// Kelvin sign folds to 'k' as in Unicode lower-casing.
inline std::string lowerSecretName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.substr(i).starts_with("\xE2\x84\xAA")) {
      out.push_back('k');
      i += 2;
      continue;
    }
    char c = name[i];
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// Whether the member `name` (one JSON key) is one that `marked` (the secret members of its
// configuration's schema) names, in any letter case: a plugin that reads its keys ignoring case
// reads "API_SECRET" as "api_secret".
inline bool isMarkedSecret(std::string_view name, const std::vector<std::string>& marked) {
  if (marked.empty()) return false;
  const std::string n = lowerSecretName(name);
  for (const auto& m : marked) {
    if (lowerSecretName(m) == n) return true;
  }
  return false;
}

// Whether the setting `key` (in the spelling the code reads it by) holds a secret: its entry in
// the settings table is marked secret, or it is a payment plugin's field row
// ("payment.<plugin id>.<field>") whose field `pluginMarked` (the plugin's secret members) names.
// A key the table does not know (a row of an older release) cannot be told a value: it counts
// as a secret, so it is never shown.
inline bool isSecretSettingKey(std::string_view key, const std::vector<std::string>& pluginMarked = {}) {
  const SettingRule* rule = findSettingRule(key);
  if (rule == nullptr) return true;
  if (rule->shape == KeyShape::exact) return rule->secret;
  if (rule->shape != KeyShape::pluginField) return false;
  std::string_view rest = key.substr(rule->key.size());
  rest.remove_prefix(rest.find('.') + 1);
  return isMarkedSecret(rest, pluginMarked);
}

// The keys the settings table marks secret, in its order.
inline std::vector<std::string> secretSettingKeys() {
  std::vector<std::string> out;
  for (const SettingRule& r : settingRules()) {
    if (r.shape == KeyShape::exact && r.secret) out.emplace_back(r.key);
  }
  return out;
}

// A secret value that is shown masked and stored sealed: anything but null and a blank text
// (numbers, booleans, lists and objects included).
inline bool isMaskableSecretValue(const nlohmann::ordered_json& v) {
  if (v.is_null()) return false;
  if (!v.is_string()) return true;
  for (char c : v.get_ref<const std::string&>()) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return true;
  }
  return false;
}

// Whether the value is the echoed mask "***" (white space around it allowed).
inline bool isEchoedMask(const nlohmann::ordered_json& v) {
  if (!v.is_string()) return false;
  std::string_view t = v.get_ref<const std::string&>();
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  return t == kSecretMask;
}

// Calls fn(member value) for every member of an object, at any depth and inside lists, that
// `marked` names and whose value is maskable; fn may replace the value. Secret members are not
// entered.
template <class Fn>
void forEachSecretMember(nlohmann::ordered_json& value, const std::vector<std::string>& marked, Fn&& fn) {
  if (value.is_array()) {
    for (auto& item : value) forEachSecretMember(item, marked, fn);
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (isMarkedSecret(it.key(), marked) && isMaskableSecretValue(it.value())) {
      fn(it.value());
    } else {
      forEachSecretMember(it.value(), marked, fn);
    }
  }
}

// The texts of every secret member, at any depth (a number as its JSON text, a list's or an
// object's leaves one by one): what a peer given this configuration may never repeat to anyone.
inline std::vector<std::string> secretMemberTexts(nlohmann::ordered_json value, const std::vector<std::string>& marked) {
  std::vector<std::string> out;
  forEachSecretMember(value, marked, [&out](nlohmann::ordered_json& v) {
    std::vector<const nlohmann::ordered_json*> pending{&v};
    while (!pending.empty()) {
      const nlohmann::ordered_json* at = pending.back();
      pending.pop_back();
      if (at->is_string()) {
        out.push_back(at->get<std::string>());
      } else if (at->is_number()) {
        out.push_back(at->dump());
      } else if (at->is_structured()) {
        for (const auto& member : *at) pending.push_back(&member);
      }
    }
  });
  return out;
}

// A copy with every secret member, at any depth, shown as "***".
inline nlohmann::ordered_json maskSecretValues(nlohmann::ordered_json value, const std::vector<std::string>& marked) {
  forEachSecretMember(value, marked, [](nlohmann::ordered_json& v) { v = std::string(kSecretMask); });
  return value;
}

// The value of a setting as an administrator sees it: a secret key's maskable value as "***";
// any other value as it is.
inline nlohmann::ordered_json maskSettingValue(std::string_view key, const nlohmann::ordered_json& value,
                                               const std::vector<std::string>& pluginMarked = {}) {
  if (isSecretSettingKey(key, pluginMarked) && isMaskableSecretValue(value)) {
    return nlohmann::ordered_json(std::string(kSecretMask));
  }
  return value;
}

// ---- secrets and the values they were stored with ----
//
// A feature is what one set of secrets authenticates to: the settings under one key prefix, one
// plugin's configuration, one provision interface, one cloud node. A stored secret was entered
// for the values it is stored with; a write or a test that changes any of them, whatever the
// member is called (a plugin names its fields freely, so no name tells where calls go), uses a
// stored secret only when the request sends it anew. Members compare by their trimmed text form;
// absent, null and a blank text are the same "no value". A list holding a secret at any depth
// is one secret (its items have no path), sent anew only whole and without a mask.

// The feature of a setting key: its first two dotted segments ("notification.email",
// "verification.aliyun_idcert", "payment.epay"); a key of two segments belongs to its first.
inline std::string_view settingFeature(std::string_view key) {
  std::size_t first = key.find('.');
  if (first == std::string_view::npos) return key;
  std::size_t second = key.find('.', first + 1);
  if (second == std::string_view::npos) return key.substr(0, first);
  return key.substr(0, second);
}

// A member (last dotted segment of its name) that says where calls go.
inline bool isDestinationName(std::string_view name) {
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  const std::string n = lowerSecretName(name);
  for (std::string_view word : {"host", "endpoint", "url"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return false;
}

namespace detail {

inline bool isSecretMemberName(std::string_view name, const std::vector<std::string>& marked) {
  return isMarkedSecret(name, marked);
}

// Whether a secret member with a value sits anywhere inside `v` (lists and objects entered).
inline bool holdsSecret(const nlohmann::ordered_json& v, const std::vector<std::string>& flagged) {
  nlohmann::ordered_json copy = v;
  bool found = false;
  forEachSecretMember(copy, flagged, [&found](nlohmann::ordered_json&) { found = true; });
  return found;
}

// Whether a secret member of `v`, at any depth, is the echoed mask.
inline bool carriesMask(const nlohmann::ordered_json& v, const std::vector<std::string>& flagged) {
  nlohmann::ordered_json copy = v;
  bool found = false;
  forEachSecretMember(copy, flagged, [&found](nlohmann::ordered_json& m) { found = found || isEchoedMask(m); });
  return found;
}

// `v` without its secret members at any depth: what a list holds besides its secrets.
inline nlohmann::ordered_json withoutSecrets(const nlohmann::ordered_json& v, const std::vector<std::string>& flagged) {
  if (v.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& item : v) out.push_back(withoutSecrets(item, flagged));
    return out;
  }
  if (!v.is_object()) return v;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!isMarkedSecret(it.key(), flagged)) out[it.key()] = withoutSecrets(it.value(), flagged);
  }
  return out;
}

// Secret members and every other leaf by path ("a/b"); objects are entered. A list is one leaf:
// its value is the list without its secret members, and a list holding a secret at any depth is
// also a secret at its own path (items have no path of their own, so it is sent anew or not as
// a whole).
inline void collectMembers(const nlohmann::ordered_json& v, const std::string& path,
                           const std::vector<std::string>& flagged,
                           std::map<std::string, nlohmann::ordered_json>& secrets,
                           std::map<std::string, nlohmann::ordered_json>& values) {
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string p = path.empty() ? it.key() : path + "/" + it.key();
    if (isSecretMemberName(it.key(), flagged)) {
      if (isMaskableSecretValue(it.value())) secrets.emplace(p, it.value());
    } else if (it.value().is_object()) {
      collectMembers(it.value(), p, flagged, secrets, values);
    } else if (it.value().is_array()) {
      if (holdsSecret(it.value(), flagged)) secrets.emplace(p, it.value());
      values.emplace(p, withoutSecrets(it.value(), flagged));
    } else {
      values.emplace(p, it.value());
    }
  }
}

inline const nlohmann::ordered_json* memberAt(const nlohmann::ordered_json& v, const std::string& path) {
  const nlohmann::ordered_json* cur = &v;
  std::size_t start = 0;
  while (true) {
    if (!cur->is_object()) return nullptr;
    std::size_t slash = path.find('/', start);
    auto it = cur->find(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (slash == std::string::npos) return cur;
    start = slash + 1;
  }
}

// The text form a value is compared by: a text trimmed, null "", anything else its JSON.
inline std::string comparedText(const nlohmann::ordered_json* v) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return v->dump();
  std::string_view t = v->get_ref<const std::string&>();
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  return std::string(t);
}

}  // namespace detail

// Whether any member of `after` that is not a secret differs from `before` (one present on one
// side only counts unless it holds no value).
inline bool changesNonSecretValues(const nlohmann::ordered_json& before, const nlohmann::ordered_json& after,
                                   const std::vector<std::string>& flagged) {
  std::map<std::string, nlohmann::ordered_json> beforeSecrets, beforeValues, afterSecrets, afterValues;
  detail::collectMembers(before, "", flagged, beforeSecrets, beforeValues);
  detail::collectMembers(after, "", flagged, afterSecrets, afterValues);
  auto differs = [](const std::map<std::string, nlohmann::ordered_json>& from,
                    const std::map<std::string, nlohmann::ordered_json>& to) {
    for (const auto& [path, value] : from) {
      auto other = to.find(path);
      if (detail::comparedText(&value) != detail::comparedText(other == to.end() ? nullptr : &other->second)) {
        return true;
      }
    }
    return false;
  };
  return differs(afterValues, beforeValues) || differs(beforeValues, afterValues);
}

// The one rule for stored secrets: when `after` (the configuration a write or a test would put in
// force) changes any non-secret value of `before` (the one in force now), the secret members of
// `after` that `supplied` (what the request itself sent) does not hold as the fresh value in force
// ("***", blank, left out, or overridden by a stored value), by their paths ("alipay/private_key";
// a list holding a secret by its own path, "accounts"). Empty when no value changes or every
// secret is sent anew. Callers leave these out of the call and out of what they save, or refuse.
inline std::vector<std::string> secretsNotSentAnew(const nlohmann::ordered_json& before,
                                                   const nlohmann::ordered_json& after,
                                                   const nlohmann::ordered_json& supplied,
                                                   const std::vector<std::string>& flagged) {
  std::vector<std::string> missing;
  if (!changesNonSecretValues(before, after, flagged)) return missing;
  std::map<std::string, nlohmann::ordered_json> afterSecrets, afterValues;
  detail::collectMembers(after, "", flagged, afterSecrets, afterValues);
  for (const auto& [path, value] : afterSecrets) {
    // Sent anew: a fresh value, and the one in force (a stored value laid over it is not).
    // A list is sent anew as a whole: the one in force, with no mask inside.
    const nlohmann::ordered_json* sent = detail::memberAt(supplied, path);
    if (sent == nullptr || isEchoedMask(*sent) || !isMaskableSecretValue(*sent) ||
        (sent->is_array() && detail::carriesMask(*sent, flagged)) ||
        detail::comparedText(sent) != detail::comparedText(&value)) {
      missing.push_back(path);
    }
  }
  return missing;
}

// Whether the one who sends a configuration (a write or a test) may write its stored secrets
// itself, as the role table gives it (settingWriter; a plugin's configuration is a super
// administrator's). The rule above protects the secrets from those who may not: one who may was
// trusted with them in the first place, changes any other value, and the stored secrets stay.
enum class SecretRight { mayWrite, mayNotWrite };

// secretsNotSentAnew for a caller with `right`: nothing for one who may write the secrets.
inline std::vector<std::string> secretsNotSentAnew(SecretRight right, const nlohmann::ordered_json& before,
                                                   const nlohmann::ordered_json& after,
                                                   const nlohmann::ordered_json& supplied,
                                                   const std::vector<std::string>& flagged) {
  if (right == SecretRight::mayWrite) return {};
  return secretsNotSentAnew(before, after, supplied, flagged);
}

// `config` with the members at `paths` (as secretsNotSentAnew names them) blanked, so a call
// made with it carries none of them (a list holding a secret is blanked whole).
inline void blankMembers(nlohmann::ordered_json& config, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    nlohmann::ordered_json* cur = &config;
    std::size_t start = 0;
    while (cur != nullptr && cur->is_object()) {
      std::size_t slash = path.find('/', start);
      auto it = cur->find(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (it == cur->end()) break;
      if (slash == std::string::npos) {
        *it = std::string();
        break;
      }
      cur = &*it;
      start = slash + 1;
    }
  }
}

// The refusal text for secretsNotSentAnew's answer.
inline std::string secretsNotSentAnewText(const std::vector<std::string>& missing) {
  std::string out =
      "the configuration changed: send these secrets again (a masked or omitted secret is not used with changed values): ";
  for (std::size_t i = 0; i < missing.size(); ++i) out += (i ? ", " : "") + missing[i];
  out += ". Send them in the same request as the changed values, or have someone who may write them make the change";
  return out;
}

}  // namespace orv::settings

