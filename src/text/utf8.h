#pragma once
// Lengths and cuts of UTF-8 texts in characters, as the shop's limits count them ("at most 64
// characters"), and cuts to a number of bytes: every byte that is not a continuation byte starts a
// character, so a stray byte of a malformed text counts as one and a cut never lands inside a
// character.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orv::text {

inline bool startsCharacter(unsigned char byte) { return (byte & 0xC0) != 0x80; }

// Characters of `text`.
inline std::size_t utf8Length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += startsCharacter(c);
  return n;
}

// Whether there is a text and it has more than `maxChars` characters (an absent optional field
// never is too long).
inline bool longerThan(const std::optional<std::string>& text, std::size_t maxChars) {
  return text && utf8Length(*text) > maxChars;
}

// The first `maxChars` characters of `text` (all of it when it is not longer).
inline std::string_view utf8Prefix(std::string_view text, std::size_t maxChars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (startsCharacter(static_cast<unsigned char>(text[i])) && chars++ == maxChars) return text.substr(0, i);
  }
  return text;
}

// The longest prefix of `text` of at most `maxBytes` bytes that does not end inside a character.
inline std::string_view utf8BytePrefix(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  std::size_t cut = maxBytes;
  while (cut > 0 && !startsCharacter(static_cast<unsigned char>(text[cut]))) --cut;
  return text.substr(0, cut);
}

}  // namespace orv::text
