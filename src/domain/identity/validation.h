#pragma once
// Input validators of the account flows and the SMS template table. The validators trim but do
// not hand the trimmed text back; each operation says which text it stores.

#include <cstddef>
#include <map>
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
// Characters of a UTF-8 text as a VARCHAR column counts them (every byte that does not continue
// a sequence).
std::size_t countCodePoints(std::string_view value);

// Trimmed, lower-cased (ASCII letters).
std::string normalizeEmail(std::string_view value);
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
