#pragma once
// Texts an upstream chose, fitted to the instances columns that show them: a value too long for
// its column never costs the rest of an answer (or a push) its record. What was cut stays in the
// answer kept in the instance's payload.

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::commerce {

// At most `maxChars` characters of `text` (cut at a character, never inside one).
std::string fitColumnText(std::string_view text, std::size_t maxChars);
// An address for main_ip (64 characters): as it is when it fits, else the first address of a list
// (separated by commas, semicolons, "|" or spaces) that fits, else cut.
std::string fitMainIP(std::string_view text);

// The widths of the instances columns written from upstream answers.
inline constexpr std::size_t kHostnameChars = 255;
inline constexpr std::size_t kMainIPChars = 64;
inline constexpr std::size_t kProvisionLogChars = 16000;

}  // namespace orv::commerce
