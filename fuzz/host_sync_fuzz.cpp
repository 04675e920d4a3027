// The host-sync call-back payload (JSON or URL-encoded form) and the reads made of it before the
// database is touched: signature check, status word, stored copy without passwords. The first
// line of the input is the Content-Type header, the rest the body.
#include "domain/commerce/core/values.h"
#include "domain/commerce/upstream/host_sync.h"
#include "fuzz_support.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  size_t nl = text.find('\n');
  http::Request req = http::NewRequest(
      "POST", "/api/host/sync", std::string(nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1)));
  req.headers.Set("Content-Type", text.substr(0, nl));

  std::optional<commerce::Json> payload = commerce::downstreamPayload(req);
  if (!payload) return 0;
  if (!payload->is_object()) fuzz::Fail("payload is not an object");

  (void)commerce::validDownstreamSignature(*payload, "0123456789abcdef0123456789abcdef");
  (void)commerce::phpJSONMD5(*payload);
  commerce::Json stored = commerce::sanitizeDownstreamPayload(*payload);
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    std::string key = it.key();
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == "password" || key == "rootpassword" || key == "ippassword") fuzz::Fail("password kept");
  }
  for (auto it = payload->begin(); it != payload->end(); ++it) {
    (void)commerce::stringAny(it.value());
    (void)commerce::int64FromAny(it.value());
    (void)commerce::downstreamStatus(it.value());
  }
  return 0;
}
