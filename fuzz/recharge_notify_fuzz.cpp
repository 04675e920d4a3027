// A payment call-back as the public notify routes read it, and the checks made of it before the
// database is touched: gathering from query, form or JSON body, the gateway signature and the
// gateway money text. The input is "<method>\n<content-type>\n<query>\n<body>".
#include <stdexcept>

#include "domain/commerce/wallet/epay_gateway.h"
#include "domain/commerce/wallet/notify_params.h"
#include "fuzz_support.h"

using namespace orv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  std::string_view parts[3];
  for (std::string_view& p : parts) {
    const size_t nl = text.find('\n');
    p = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  const std::string method = parts[0] == "GET" ? "GET" : "POST";
  std::string target = "/api/v1/recharge/notify";
  if (!parts[2].empty()) target += "?" + std::string(parts[2]);
  // A target that does not parse is answered 400 by the server before any route sees it.
  http::Request req;
  try {
    req = http::NewRequest(method, target, std::string(text));
  } catch (const std::invalid_argument&) {
    return 0;
  }
  req.headers.Set("Content-Type", parts[1]);

  const std::optional<commerce::NotifyParams> params = commerce::gatherNotifyParams(req);
  (void)commerce::headerMap(req);
  if (!params) return 0;
  if (params->empty() && !req.body.empty() && !req.raw_query.empty()) {
    // A readable query always leaves its keys, unless none of its pairs decoded.
    if (!commerce::queryStringMap(req).empty()) fuzz::Fail("query keys lost");
  }

  const commerce::EpayParams& p = *params;
  const std::string sign = commerce::epaySign(p, "fuzz-key");
  if (sign.size() != 32) fuzz::Fail("signature is not 32 hex digits");
  commerce::EpayParams signedCopy = p;
  signedCopy["sign"] = sign;
  if (!commerce::verifyEpaySign(signedCopy, "fuzz-key")) fuzz::Fail("own signature refused");
  if (commerce::verifyEpaySign(signedCopy, " ")) fuzz::Fail("blank key verified");

  auto money = p.find("money");
  if (money != p.end()) {
    try {
      if (commerce::parseDecimalCents(money->second) <= 0) fuzz::Fail("non-positive cents accepted");
    } catch (const std::invalid_argument&) {
    }
  }
  return 0;
}
