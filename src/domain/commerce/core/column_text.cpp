#include "domain/commerce/core/column_text.h"
#include "text/utf8.h"

namespace orv::commerce {

std::string fitColumnText(std::string_view text, std::size_t maxChars) {
  return std::string(orv::text::utf8Prefix(text, maxChars));
}

std::string fitMainIP(std::string_view text) {
  if (fitColumnText(text, kMainIPChars).size() == text.size()) return std::string(text);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of(",; |\t\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty()) {
      if (fitColumnText(part, kMainIPChars).size() == part.size()) return std::string(part);
      break;
    }
    start = end + 1;
  }
  return fitColumnText(text, kMainIPChars);
}

}  // namespace orv::commerce
