// Image links in ticket messages and the stored paths of older links: both arrive from customers.
#include "domain/commerce/core/errors.h"
#include "domain/commerce/tickets/ticket_attachments.h"
#include "domain/commerce/tickets/ticket_claim.h"
#include "fuzz_support.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  for (const std::string& token : commerce::ticketImageTokensIn(text)) {
    if (token.empty()) fuzz::Fail("empty token");
    for (char c : token) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (!ok) fuzz::Fail("token with a character outside the link alphabet");
    }
    if (text.find(token) == std::string_view::npos) fuzz::Fail("token not taken from the text");
  }
  try {
    const std::string path = commerce::normalizeTicketStoragePath(text);
    if (!path.starts_with("ticket-images/")) fuzz::Fail("path outside the image folder");
    if (path.find("/../") != std::string::npos || path.ends_with("/..")) fuzz::Fail("path climbs");
    if (path.find('\0') != std::string::npos) fuzz::Fail("NUL in a path");
  } catch (const commerce::HTTPError& e) {
    if (e.Status != 400) fuzz::Fail("refusal with another status");
  }
  return 0;
}
