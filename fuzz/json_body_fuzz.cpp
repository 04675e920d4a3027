// Request bodies read as JSON: the nesting limit, the leading-value reader, the discard reader and
// the strict typed-member readers of request records.
#include <nlohmann/json.hpp>

#include "domain/commerce/core/request_helpers.h"
#include "fuzz_support.h"
#include "http/json_body.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const bool within = http::JSONDepthWithin(text);

  try {
    auto v = http::ParseLeadingJSON<nlohmann::ordered_json>(text);
    if (!within) fuzz::Fail("leading reader accepted a body past the nesting limit");
    // Copying, comparing and printing recurse once per level: the limit keeps them bounded.
    auto copy = v;
    if (copy != v) fuzz::Fail("copy differs");
    (void)v.dump();
  } catch (const std::invalid_argument&) {
    if (within) fuzz::Fail("nesting refusal for a body within the limit");
  } catch (const nlohmann::json::exception&) {
  }

  auto whole = http::ParseJSONOrDiscarded<nlohmann::json>(text);
  if (!whole.is_discarded()) {
    if (!within) fuzz::Fail("discard reader accepted a body past the nesting limit");
    // The printed form reads back to the same value.
    auto again = nlohmann::json::parse(whole.dump(), nullptr, false);
    if (again.is_discarded()) fuzz::Fail("printed JSON does not read back");
  }

  // The typed request-record readers, as the cart and notification handlers use them.
  http::Request req = http::NewRequest("POST", "/", std::string(text));
  http::Response res;
  if (auto body = commerce::parseRequestBody(res, req)) {
    if (res.Written()) fuzz::Fail("accepted body with a written refusal");
    for (const char* key : {"quantity", "auto_renew", "alias", "id", "Name"}) {
      try {
        (void)commerce::bodyInt(*body, key);
      } catch (const commerce::BadRequestBody&) {
      }
      try {
        (void)commerce::bodyBool(*body, key);
      } catch (const commerce::BadRequestBody&) {
      }
      try {
        (void)commerce::bodyText(*body, key);
      } catch (const commerce::BadRequestBody&) {
      }
    }
  } else if (res.status != 400) {
    fuzz::Fail("refused body not answered 400");
  }
  return 0;
}
