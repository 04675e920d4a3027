#pragma once
// Decoding JSON that arrives from outside (request bodies, upstream replies) with a nesting
// limit: copying, comparing or printing a JSON value recurses once per level, so one deeply
// nested body could otherwise exhaust a thread's stack long after it was parsed.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orv::http {

inline constexpr std::size_t kMaxJSONDepth = 64;

// Whether no array or object in `text` nests deeper than `maxDepth` (brackets inside strings do
// not count). Linear, and meaningful for any text, valid JSON or not.
inline bool JSONDepthWithin(std::string_view text, std::size_t maxDepth = kMaxJSONDepth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// The first JSON value of `body`; text after it is not read. Throws std::invalid_argument when
// the body nests too deeply, nlohmann's parse_error when it does not start with a JSON value.
template <class J = nlohmann::ordered_json>
J ParseLeadingJSON(std::string_view body) {
  if (!JSONDepthWithin(body)) throw std::invalid_argument("json nests too deeply");
  std::istringstream in{std::string(body)};
  J out;
  in >> out;
  return out;
}

// The whole text as one JSON value, or a discarded value when it is not JSON or nests too deeply.
template <class J = nlohmann::ordered_json>
J ParseJSONOrDiscarded(std::string_view text) {
  if (!JSONDepthWithin(text)) return J(J::value_t::discarded);
  return J::parse(text, nullptr, false);
}

}  // namespace orv::http
