// The public verification call-back: the payload read from the query and a JSON or form body,
// the session id found in it, and the readings of provider answers that share its value helpers.
// The first line of the input is "<METHOD> <target>", the second the Content-Type header, the
// rest the body.
#include <cctype>

#include "domain/identity/http_error.h"
#include "domain/identity/verification_redirect.h"
#include "fuzz_support.h"
#include "http/json_body.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string_view> lines = fuzz::SplitAt(fuzz::Text(data, size), '\n');
  if (lines.size() < 3) return 0;
  std::string_view first = lines[0];
  size_t space = first.find(' ');
  if (space == std::string_view::npos) return 0;
  std::string body(fuzz::Text(data, size).substr(lines[0].size() + lines[1].size() + 2));
  http::Request req;
  req.method = std::string(first.substr(0, space));
  req.target = std::string(first.substr(space + 1));
  req.body = body;
  if (!http::ParseTarget(req)) return 0;
  req.headers.Set("Content-Type", lines[1]);

  identity::Json payload = identity::verificationNotifyPayload(req);
  if (!payload.is_object()) fuzz::Fail("payload is not an object");
  if (req.method != "POST") {
    for (auto it = payload.begin(); it != payload.end(); ++it) {
      if (!it.value().is_string()) fuzz::Fail("a query value that is no text");
    }
  }
  identity::Json flat = identity::flattenPayload(payload);
  for (auto it = flat.begin(); it != flat.end(); ++it) {
    if (it.value().is_object()) fuzz::Fail("an object left in the flat payload");
  }
  std::string id = identity::extractNotifyExternalID(payload);
  if (!id.empty() && (std::isspace(static_cast<unsigned char>(id.front())) ||
                      std::isspace(static_cast<unsigned char>(id.back())))) {
    fuzz::Fail("session id not trimmed");
  }

  // The same bytes read as provider answers.
  identity::Json answer = http::ParseJSONOrDiscarded<identity::Json>(body);
  if (!answer.is_object()) return 0;
  identity::Json result = identity::leafSMRedirectResult(id, answer);
  const std::string status = result["status"].get<std::string>();
  if (status != "verified" && status != "rejected" && status != "processing") fuzz::Fail("unknown LeafSM status");
  if (result["passed"].get<bool>() != (status == "verified")) fuzz::Fail("passed without verified");
  try {
    identity::Json tencent = identity::tencentRedirectResult("tencent_wechat_h5", id, answer, "张三", "11010119900307123X", 80);
    if (tencent["passed"].get<bool>() != (tencent["status"] == "verified")) fuzz::Fail("passed without verified");
  } catch (const identity::HTTPError&) {
    // an error answer that does not read as unfinished
  }
  return 0;
}
