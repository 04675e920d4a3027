/*
 * Creates signed payment requests for recharge orders and checks the signature and amount texts
 * that come back from the gateway. createEpayPayment builds a sorted parameter map, has epaySign
 * sign it and posts it as a form; verifyEpaySign runs the same epaySign over received parameters,
 * so a change to the signing rule affects both directions. Settings are read from the environment
 * at each use, and the only state kept between calls is one shared HTTP client. Bad amounts are
 * thrown as exceptions, whereas a failed request comes back as data.
 */
#include "domain/commerce/wallet/epay_gateway.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <vector>

#include "auth/digest.h"
#include "db/decimal.h"
#include "domain/commerce/core/values.h"
#include "net/http_client.h"
#include "http/json_body.h"

namespace orv::commerce {

namespace {

// Its own client: the gateway's time limits are not those of other outside calls.
const net::HttpClient& gatewayClient() {
  // Built on the first call and kept for the life of the process; the language makes this first
  // construction thread-safe.
  static const net::HttpClient client;
  return client;
}

// An empty text passes, which parseDecimalCents relies on for amounts without a fraction; it tests
// the whole part for emptiness itself.
bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The largest whole amount that can be multiplied by 100 without overflow: 92233720368547758.
constexpr std::int64_t kMaxWholeYuan = std::numeric_limits<std::int64_t>::max() / 100;

}  // namespace

std::string epayEnv(const char* key) {
  const char* v = std::getenv(key);
  // Building a std::string from a null pointer is undefined, so an unset key is turned into ""
  // here.
  return v != nullptr ? std::string(v) : std::string();
}

bool epayConfigured() {
  return !epayEnv("EPAY_API_URL").empty() && !epayEnv("EPAY_PID").empty() && !epayEnv("EPAY_KEY").empty();
}

std::string epaySign(const EpayParams& params, std::string_view key) {
  std::string text;
  for (const auto& [name, value] : params) {  // std::map: ascending byte order
    // With a=1, an empty b, c=2 and the key "k", the signed text is "a=1&c=2k".
    if (value.empty() || name == "sign" || name == "sign_type") continue;
    if (!text.empty()) text.push_back('&');
    text.append(name).append("=").append(value);
  }
  text.append(key);
  return auth::HexEncode(auth::Md5(text));
}

bool verifyEpaySign(const EpayParams& params, std::string_view key) {
  // Under a blank key the digest would depend on the parameters alone and prove nothing about the
  // sender.
  if (TrimSpace(key).empty()) return false;
  auto it = params.find("sign");
  // A missing sign becomes an empty text, which then fails the length test against the 32 digits
  // expected.
  const std::string given = ToLowerASCII(it == params.end() ? std::string() : it->second);
  const std::string expected = epaySign(params, key);
  // The lengths are compared first because CRYPTO_memcmp reads expected.size() bytes from both
  // sides.
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

std::int64_t parseDecimalCents(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.empty()) throw std::invalid_argument("amount is empty");
  if (t.front() == '+' || t.front() == '-') throw std::invalid_argument("amount must be positive");
  const std::size_t dot = t.find('.');
  const std::string_view whole = t.substr(0, dot);
  std::string_view fraction;
  if (dot != std::string_view::npos) {
    fraction = t.substr(dot + 1);
    if (fraction.find('.') != std::string_view::npos) throw std::invalid_argument("amount precision is invalid");
    if (fraction.empty() || fraction.size() > 2) throw std::invalid_argument("amount precision is invalid");
  }
  if (whole.empty()) throw std::invalid_argument("amount precision is invalid");
  if (!allDigits(whole) || !allDigits(fraction)) throw std::invalid_argument("amount contains non-digits");
  std::int64_t yuan = 0;
  for (char c : whole) {
    // Tested before the multiplication, since signed overflow is undefined and could not be
    // detected afterwards.
    if (yuan > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
      throw std::invalid_argument("amount is too large");
    }
    yuan = yuan * 10 + (c - '0');
  }
  if (yuan > kMaxWholeYuan) throw std::invalid_argument("amount is too large");
  std::int64_t part = 0;
  for (char c : fraction) part = part * 10 + (c - '0');
  // A single digit means tenths: "10.5" gives part 5, then 50, and 1050 cents in all.
  if (fraction.size() == 1) part *= 10;
  std::int64_t cents = 0;
  // The product fits because of kMaxWholeYuan, but the cents may still exceed the range:
  // 92233720368547758.07 is the largest amount accepted and .08 overflows. Zero is refused here
  // too.
  if (__builtin_add_overflow(yuan * 100, part, &cents) || cents <= 0) {
    throw std::invalid_argument("amount must be positive");
  }
  return cents;
}

Json createEpayPayment(const RechargeOrder& order, std::string_view method, std::string_view clientIP) {
  EpayParams fields = {
      {"name", "Balance recharge"},
      {"device", "pc"},
      {"pid", epayEnv("EPAY_PID")},
      {"type", std::string(method)},
      {"out_trade_no", order.OutTradeNo},
      {"notify_url", epayEnv("EPAY_NOTIFY_URL")},
      {"return_url", epayEnv("EPAY_RETURN_URL")},
      {"money", db::Decimal::FromCents(order.AmountCents).String()},
      {"clientip", std::string(clientIP)},
  };
  // Signed once all the other fields are in place; a field added or changed later would no longer
  // match the signature. Empty fields are still posted, though epaySign leaves them out.
  fields["sign"] = epaySign(fields, epayEnv("EPAY_KEY"));
  fields["sign_type"] = "MD5";

  std::string base = epayEnv("EPAY_API_URL");
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::HttpRequest request;
  request.method = "POST";
  request.url = base + "/xpay/epay/mapi.php";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = net::EncodeForm(std::vector<std::pair<std::string, std::string>>(fields.begin(), fields.end()));
  request.timeout = kEpayRequestTimeout;
  request.connect_timeout = kEpayConnectTimeout;

  net::HttpResponse reply;
  try {
    reply = gatewayClient().Do(request);
  } catch (const std::exception& e) {
    return Json{{"error", e.what()}};
  }
  Json body = http::ParseJSONOrDiscarded<Json>(reply.body);
  if (!body.is_discarded() && body.is_object()) return body;
  if (!body.is_discarded() && body.is_null()) return nullptr;
  return Json{{"raw", reply.body}};
}

}  // namespace orv::commerce
