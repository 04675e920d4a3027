#pragma once
// Input validators of the account flows and the SMS template table. The validators trim but do
// not hand the trimmed text back; each operation says which text it stores.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orv::identity {

// Pattern texts; every pattern must match the whole (trimmed) text, \d is an ASCII digit.
inline constexpr const char* usernamePattern = "^[a-zA-Z0-9_]{3,50}$";
inline constexpr const char* phonePattern = "^1[3-9]\\d{9}$";
inline constexpr const char* codePattern = "^\\d{6}$";
inline constexpr const char* idCardPattern = "^[0-9Xx]{15,18}$";
inline constexpr const char* pluginIDPattern = "^[a-zA-Z0-9_-]+$";

// SMS purpose -> template code of the outside SMS service.
extern const std::map<std::string, std::string, std::less<>> smsTemplateByPurpose;

// Surrounding white space removed (ASCII and Unicode white space).
std::string trimSpace(std::string_view value);

// Trimmed, lower-cased (ASCII letters).
std::string normalizeEmail(std::string_view value);

// The one spelling of an e-mail address, used by every flow that takes one from outside and by
// every lookup of an account by its address: normalizeEmail's text when it is well-formed UTF-8
// without any control, invisible or space character, is one bare address (validateEmail) and its
// domain is plain ASCII; nullopt otherwise. The database column folds accents, full-width forms
// and ignorable characters, so lookups compare this text byte for byte (db/exact_match.h).
std::optional<std::string> canonicalEmail(std::string_view value);
// The trimmed text when it is a valid username / mobile number (both patterns are plain ASCII);
// nullopt otherwise.
std::optional<std::string> canonicalUsername(std::string_view value);
std::optional<std::string> canonicalPhone(std::string_view value);
// Whether the text is well-formed UTF-8 with no control, invisible (zero-width, joiner, bidi
// mark, variation selector, tag...) or space character: a name that shows as what it is.
bool visibleText(std::string_view value);
// One bare RFC 5322 address after trimming: "user@example.com"; "Name <user@example.com>" and
// blanks inside the address are refused.
bool validateEmail(std::string_view value);
bool validateUsername(std::string_view value);
bool validatePhone(std::string_view value);
bool validateCode(std::string_view value);
// These two match the text as given (no trimming).
bool validateIDCard(std::string_view value);
bool validatePluginID(std::string_view value);  // pattern and at most 64 bytes
// 8 to 128 bytes, not trimmed.
bool validatePassword(std::string_view value);
inline constexpr const char* kPasswordLengthMessage = "密码至少 8 位，最大 128 位";

}  // namespace orv::identity
