#pragma once
// Redirect face verification: the user verifies on a provider's page (Tencent Cloud FaceID,
// LeafSM H5 face verification or a verification plugin) and the outcome arrives later, by the
// user's result query or by the provider's public call-back. Both end in one apply
// (Service::applyVerificationResult), which serialises on the record row.
//
// This header holds what needs no database: provider naming, the request signing of the
// two built-in providers, reading their answers, and reading a call-back's payload.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/identity/models.h"
#include "http/message.h"

namespace orv::identity {

inline constexpr const char* kRedirectMode = "face_redirect";
inline constexpr const char* kNoRedirectProvider = "当前实名认证插件不支持 H5 跳转核身";
// Largest call-back body read (query, JSON or form).
inline constexpr std::uint64_t kVerificationNotifyBodyLimit = 64u << 10;

// A session opened at a built-in provider.
struct redirectSession {
  std::string URL;         // the page the user opens
  std::string ExternalID;  // the provider's session id (the record's provider_task_id)
  std::int64_t ExpiresIn = 0;
  Json Raw = Json::object();
};

// "tencent_wechat_float_h5", "tencent_wechat_h5" or "leafsm_h5_face" when the text contains it
// (tried in that order), else "".
std::string redirectProviderName(std::string_view text);

struct verificationConfig;
// The checks of a built-in provider's configuration that need no call (keys, rule id, address),
// with the refusals its session creation gives: made before an attempt is taken, so that the
// shop's own misconfiguration costs the customer nothing. An unknown provider passes here and is
// refused by the session creation.
void checkRedirectProviderConfig(const verificationConfig& cfg, std::string_view provider);

// ---- Tencent Cloud FaceID ----

struct TencentEndpoint {
  std::string Host;  // with the port, if any
  std::string Base;  // scheme://host
};
// A blank value is the default host; "http(s)://host/path" keeps scheme and host; anything else
// is a host reached over https. HTTPError 400 for a value with a scheme that is no address.
TencentEndpoint parseTencentEndpoint(std::string_view endpoint);

struct TencentSignature {
  std::string CanonicalRequest;
  std::string Authorization;
};
// TC3-HMAC-SHA256 of a POST of `body` to "/" of `host` for the service "faceid" at `timestamp`
// (Unix seconds; the date is its UTC day).
TencentSignature signTencentRequest(std::string_view secretID, std::string_view secretKey, std::string_view host,
                                    std::string_view body, std::int64_t timestamp);

// True when the first text among the values reads like an unfinished session.
bool looksProcessing(std::initializer_list<const Json*> values);
// A JSON object as is, a text holding a JSON object decoded, anything else {}.
Json parseTextPayload(const Json* value);

// The result of a FaceID detail answer (`Response`, already without its large fields).
Json tencentRedirectResult(std::string_view provider, std::string_view sessionID, const Json& response,
                           std::string_view realName, std::string_view idCardNo, double threshold);

// ---- LeafSM ----

// "X-Signature" of a LeafSM request: HMAC-SHA256 over method, path, timestamp, nonce and body hash.
std::string leafSMSignature(std::string_view secret, std::string_view method, std::string_view path,
                            std::string_view timestamp, std::string_view nonce, std::string_view bodyHash);
// The API base in force: the setting (default when blank) without trailing "/", and the default
// when the setting names the page host rather than the API host.
std::string leafSMBaseURL(std::string_view configured);
// 400, 401, 422 -> 400; 404; 429; anything else 502.
int mapLeafSMStatus(long status);
// The result of a task lookup answer.
Json leafSMRedirectResult(std::string_view sessionID, const Json& answer);
// The session of a task creation answer; HTTPError 502 without task number or page.
redirectSession leafSMSessionFromAnswer(const Json& answer, std::string_view pageBase);

// ---- call-backs ----

// Query values, then for POST a JSON object body or a form body, merged into one object (body
// members replace query values of the same name). Unreadable bodies add nothing.
Json verificationNotifyPayload(const http::Request& req);
// Every key of the payload in one flat object; nested objects are walked in place of their key.
Json flattenPayload(const Json& payload);
// The session id a call-back names, or "".
std::string extractNotifyExternalID(const Json& payload);

// The nine-key summary of a redirect record.
Json recordResultSummary(const UserVerificationRecord& record);

}  // namespace orv::identity
