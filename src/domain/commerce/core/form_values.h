#pragma once
// The reader of application/x-www-form-urlencoded texts (request bodies and URL queries) that the
// call-back routes share.

#include <optional>
#include <string>
#include <string_view>

#include "domain/commerce/core/errors.h"

namespace orv::commerce {

// '+' as a space and %XX escapes; nullopt for a malformed escape.
std::optional<std::string> formUnescape(std::string_view s);

// URL-encoded pairs separated by '&' as an object of texts; the first value of a key wins. A pair
// holding ';' or a malformed escape makes the whole text unreadable (nullopt).
std::optional<Json> parseForm(std::string_view body);

}  // namespace orv::commerce
