/*
 * Copies JSON while masking or dropping the members whose key marks them secret; both public
 * functions run one recursive walk and differ only in the rule they hand it.
 */
#include "domain/commerce/upstream/secrets.h"

#include "domain/commerce/core/values.h"
#include "http/json_body.h"

namespace orv::commerce {

namespace {

enum class SecretRule { Mask, Strip };

Json walk(const Json& value, SecretRule rule) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(walk(item, rule));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  http::JSONMemberIndex<Json> members(out);
  for (const auto& [key, member] : value.items()) {
    // A secret member is masked or left out whole, so an object or list under it is not descended
    // into.
    if (!isSecretKey(key)) {
      members[key] = walk(member, rule);
    } else if (rule == SecretRule::Mask) {
      members[key] = kMaskedSecret;
    }
  }
  return out;
}

}  // namespace

bool isSecretKey(std::string_view key) {
  const std::string lower = ToLowerASCII(key);
  const std::string_view k(lower);
  // All three endings are needed, as neither "password" nor "passwd" ends with "pass".
  return k.ends_with("password") || k.ends_with("passwd") || k.ends_with("pass");
}

Json maskSecrets(const Json& value) { return walk(value, SecretRule::Mask); }

Json stripSecrets(const Json& value) { return walk(value, SecretRule::Strip); }

}  // namespace orv::commerce
