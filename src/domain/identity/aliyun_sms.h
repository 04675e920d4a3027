#pragma once
// Client of the Alibaba Cloud phone-number verification service (Dypnsapi, API version
// 2017-05-25), operation SendSmsVerifyCode, with the service's V3 request signing
// (ACS3-HMAC-SHA256): parameters in the query string of a POST with an empty body.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.h"

namespace orv::identity {

inline constexpr std::string_view kDypnsDefaultEndpoint = "dypnsapi.aliyuncs.com";
inline constexpr std::string_view kDypnsVersion = "2017-05-25";

struct SendSmsVerifyCodeRequest {
  std::string PhoneNumber;
  std::string CountryCode;
  std::string SignName;
  std::string TemplateCode;
  std::string TemplateParam;  // JSON text
  std::int64_t ValidTime = 0;
  std::int64_t CodeLength = 0;
  std::int64_t CodeType = 0;
  std::int64_t DuplicatePolicy = 0;
  std::int64_t Interval = 0;
  bool ReturnVerifyCode = false;
  std::string SchemeName;
};

// The reply of a call the service accepted for processing (HTTP status below 400).
struct SendSmsVerifyCodeResponse {
  bool HasBody = false;          // false: the reply body was empty
  std::optional<bool> Success;   // "Success"
  std::string Code;              // "Code"
  std::string Message;           // "Message"
  std::string RequestID;         // "RequestId"
};

// The call itself failed: no reply, an HTTP status of 400 or more, or a body that is not JSON.
class AliyunCallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AliyunDypnsClient {
 public:
  // `endpoint` is a host name (reached over HTTPS) or a base address with its scheme
  // ("http://127.0.0.1:8080"). Throws std::invalid_argument for an unusable endpoint or empty
  // credentials (the set-up error).
  AliyunDypnsClient(std::string access_key_id, std::string access_key_secret, std::string_view endpoint);

  // Throws AliyunCallError when the call fails (never with a credential in the text).
  SendSmsVerifyCodeResponse SendSmsVerifyCode(const SendSmsVerifyCodeRequest& request) const;

  const std::string& base_url() const { return base_url_; }

 private:
  std::string key_id_;
  std::string secret_;
  std::string base_url_;  // scheme://authority
  std::string host_;      // authority, the signed "host" header
};

// RFC 3986 percent-encoding (unreserved characters kept, space as %20, upper-case hex).
std::string acsPercentEncode(std::string_view value);

// The signature headers of one request: host, x-acs-action, x-acs-content-sha256, x-acs-date,
// x-acs-signature-nonce, x-acs-version and Authorization
// ("ACS3-HMAC-SHA256 Credential=<id>,SignedHeaders=<names>,Signature=<hex>").
// `date` is "YYYY-MM-DDTHH:MM:SSZ" (UTC).
net::Headers acs3SignedHeaders(std::string_view method, std::string_view host, std::string_view path,
                               const std::vector<std::pair<std::string, std::string>>& query, std::string_view body,
                               std::string_view action, std::string_view version, std::string_view access_key_id,
                               std::string_view access_key_secret, std::string_view date, std::string_view nonce);

}  // namespace orv::identity
