#pragma once
// Secret values in JSON that goes to upstream action rows, plugin histories and answers: root
// passwords of reinstalls and resets, new passwords of plugin actions, login passwords.
//
// A key is secret when its name, lower-cased, ends with "password", "passwd" or "pass"
// ("root_password", "NewPassword", "vnc_pass"); "password_type" is not, nor is "passport".
//
//   Json shown = maskSecrets(payload);    // secret values replaced by "***", at any depth
//   Json kept = stripSecrets(payload);    // secret keys left out, at any depth

#include <string_view>

#include "domain/commerce/core/errors.h"

namespace orv::commerce {

inline constexpr std::string_view kMaskedSecret = "***";

bool isSecretKey(std::string_view key);
// A copy with every secret member (whatever its value, null included) replaced by "***", in
// objects at any depth and in objects inside lists.
Json maskSecrets(const Json& value);
// A copy with every secret member removed, at any depth.
Json stripSecrets(const Json& value);

}  // namespace orv::commerce
