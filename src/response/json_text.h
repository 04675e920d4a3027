#pragma once
// The API's JSON text: <, > and & inside strings written as \u003c, \u003e and \u0026, and
// U+2028/U+2029 escaped too, so replies are safe to embed in HTML. Header-only and free of other
// packages, so that the db package's JSON columns encode the same way as the replies.

#include <string>
#include <string_view>

namespace orv::response {

// `json` is serialised JSON: these characters only occur inside strings there, so escaping
// them in the text is exact.
inline bool NeedsHTMLEscape(std::string_view json) {
  for (char c : json) {
    if (c == '<' || c == '>' || c == '&' || c == '\xe2') return true;
  }
  return false;
}

inline std::string EscapeHTMLInJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 16);
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') out.append("\\u003c");
    else if (c == '>') out.append("\\u003e");
    else if (c == '&') out.append("\\u0026");
    else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      out.append(json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029");
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The same in place, without a copy when nothing needs escaping (the common case).
inline void EscapeHTMLInJSONInPlace(std::string& json) {
  if (NeedsHTMLEscape(json)) json = EscapeHTMLInJSON(json);
}

}  // namespace orv::response
