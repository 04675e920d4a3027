// The two built-in redirect providers: Tencent Cloud FaceID (DetectAuth opens a session,
// GetDetectInfoEnhanced reads it; TC3-HMAC-SHA256 signed) and LeafSM H5 face verification (a task
// is created and looked up; signed in five headers). Each operation makes one outside request,
// bounded by the verification call limit; a time-out is that call's transport failure.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "auth/digest.h"
#include "domain/identity/http_error.h"
#include "domain/identity/service.h"
#include "domain/identity/validation.h"
#include "domain/identity/verification.h"
#include "domain/identity/verification_redirect.h"
#include "http/json_body.h"

namespace orv::identity {
namespace {

// Opens face verification sessions at two outside providers and reads their outcome, bringing two
// unlike answers to one result shape. Creating a session checks the keys, sends a signed request
// and picks a page address and a session id out of the answer; a query sends that id back and
// hands the answer to a free function that decides between verified, rejected and processing. The
// Service methods near the end pick the path by exact provider name. Signing and answer reading
// take all their inputs as arguments, so they can be run without a Service or a network. A refused
// request or an unusable answer is thrown as HTTPError, while a user who fails the check is an
// ordinary "rejected" result.
constexpr const char* kTencentService = "faceid";
constexpr const char* kTencentContentType = "application/json; charset=utf-8";
// Must name the same headers, in the same order, as the canonical header block built in
// signTencentRequest; adding a header to one without the other breaks the signature.
constexpr const char* kTencentSignedHeaders = "content-type;host";
constexpr const char* kTencentUnfinished = "核身尚未完成";
constexpr const char* kLeafSMUnreachable = "请求 LeafSM H5 人脸核身接口失败";
constexpr const char* kLeafSMNotPassed = "人脸核身未通过";
// Two hours. It is the lifetime of each Tencent session, and of a LeafSM session whose answer
// gives no "expires_in".
constexpr std::int64_t kDefaultSessionSeconds = 7200;

std::string Sha256Hex(std::string_view bytes) { return auth::HexEncode(auth::Sha256(bytes)); }

std::string Lower(std::string s) {
  // The cast matters: UTF-8 bytes are negative where char is signed, and a negative value other
  // than EOF is undefined for tolower. In the default "C" locale only ASCII letters change, so
  // Chinese text comes through intact.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::tm UTC(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  // gmtime_r fills the caller's struct, so concurrent requests do not share the static buffer that
  // gmtime would use.
  gmtime_r(&t, &tm);
  return tm;
}

std::string Formatted(const char* format, std::int64_t unixSeconds) {
  std::tm tm = UTC(unixSeconds);
  // The longest format used here gives 20 characters, as in "1970-01-01T00:00:00Z", plus the
  // terminator. strftime leaves the buffer unspecified when the text does not fit, so a longer
  // format needs a larger buffer.
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The first key present with a value other than null, whatever that value is.
const Json* FirstNonNil(std::initializer_list<const Json*> values) {
  for (const Json* v : values) {
    // Only absence and null are passed over: 0, false and "" all end the search. An error code or
    // a score of 0 therefore counts as a value.
    if (v && !v->is_null()) return v;
  }
  return nullptr;
}

// Gives null both for an absent key and for a member of another type, so callers need one test
// before they walk into the object.
const Json* ObjectMember(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_object() ? v : nullptr;
}

Json RedirectResult(std::string_view provider, std::string_view status, std::string_view reason,
                    std::string_view sessionID, Json raw, std::optional<double> score) {
  Json r;
  // Derived from the status, so "passed" and "status" cannot disagree; "processing" and "rejected"
  // both give false.
  r["passed"] = status == "verified";
  r["provider"] = std::string(provider);
  r["mode"] = kRedirectMode;
  r["status"] = std::string(status);
  r["reason"] = std::string(reason);
  r["external_id"] = std::string(sessionID);
  r["raw"] = std::move(raw);
  // The key is left out when there is no score, which keeps "no score" distinct from a score of 0.
  if (score) r["score"] = *score;
  return r;
}

// Images and video never reach a record.
Json SanitizeTencentResponse(Json response) {
  for (const char* key : {"BestFrame", "BestFrames", "BestFrameBase64", "VideoData", "VideoBase64", "IdCardData",
                          "IdCardImage", "ImageBase64"}) {
    // Erasing a key that is not there does nothing, so the same list serves both the session
    // answer and the detail answer.
    response.erase(key);
  }
  return response;
}

Json SanitizeLeafSMResponse(Json answer) {
  answer.erase("card_no");
  answer.erase("real_name");
  return answer;
}

std::string Nonce() {
  // 18 is a multiple of 3, so Base64 gives exactly 18 / 3 * 4 = 24 characters with no "=" padding.
  // Changing the size means changing the 24 below with it.
  unsigned char bytes[18];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("random source failed");
  std::string out(24, '\0');
  // EVP_EncodeBlock also writes a NUL after the 24 characters; it lands on the string's own
  // terminator, so nothing is overrun.
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes, sizeof bytes);
  for (char& c : out) {
    // Swaps the two Base64 characters that have a meaning in addresses for those of the URL-safe
    // alphabet; the length stays the same.
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

bool ValidHTTPAddress(const std::string& text) {
  // An absolute URI must have a scheme and may not carry a fragment, so a bare host name or a text
  // with "#" fails here.
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return false;
  return (parsed->scheme() == "http" || parsed->scheme() == "https") && !parsed->host().empty();
}

std::string WithoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The host without its port, or "" when the text is no absolute address.
std::string HostOf(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  return parsed ? std::string(parsed->host()) : std::string();
}

}  // namespace

std::string redirectProviderName(std::string_view text) {
  for (const char* name : {"tencent_wechat_float_h5", "tencent_wechat_h5", "leafsm_h5_face"}) {
    // A substring match, case-sensitive: "plugin:leafsm_h5_face:1" gives "leafsm_h5_face". None of
    // the three names contains another, so the order decides only for a text that holds several.
    if (text.find(name) != std::string_view::npos) return name;
  }
  return "";
}

// ---- Tencent Cloud FaceID ----

TencentEndpoint parseTencentEndpoint(std::string_view endpoint) {
  std::string value = trimSpace(endpoint).empty() ? std::string(kDefaultTencentFaceIDEndpoint) : std::string(endpoint);
  if (value.rfind("http://", 0) == 0 || value.rfind("https://", 0) == 0) {
    auto parsed = boost::urls::parse_absolute_uri(value);
    if (!parsed || parsed->host().empty()) throw HTTPError(400, "腾讯云实名核身接口地址配置无效");
    std::string host(parsed->encoded_host_and_port());
    return {host, std::string(parsed->scheme()) + "://" + host};
  }
  return {value, "https://" + value};
}

TencentSignature signTencentRequest(std::string_view secretID, std::string_view secretKey, std::string_view host,
                                    std::string_view body, std::int64_t timestamp) {
  // The day must come from the same timestamp that is signed and sent, and in UTC: 86399 gives
  // 1970-01-01 and 86400 gives 1970-01-02. A local date would differ from the UTC one for part of
  // each day.
  const std::string date = Formatted("%Y-%m-%d", timestamp);
  // Names in lower case and sorted, each line closed by a newline. The content type must equal the
  // header that is sent, character for character, which is why both use the same constant.
  const std::string canonicalHeaders =
      std::string("content-type:") + kTencentContentType + "\nhost:" + std::string(host) + "\n";
  TencentSignature s;
  // The lines are method, path, an empty query, the headers, a blank line, the header names and
  // the body hash. The header block already ends in a newline, so the "\n" added after it makes
  // the blank line.
  s.CanonicalRequest = "POST\n/\n\n" + canonicalHeaders + "\n" + kTencentSignedHeaders + "\n" + Sha256Hex(body);
  const std::string scope = date + "/" + kTencentService + "/tc3_request";
  const std::string toSign =
      "TC3-HMAC-SHA256\n" + std::to_string(timestamp) + "\n" + scope + "\n" + Sha256Hex(s.CanonicalRequest);
  // Each HMAC keys the next one: the secret signs the date, that result signs the service, and
  // that one signs the closing word. The raw digest bytes are passed with their size, since they
  // may contain zeros and are not hex text. The final key is thus bound to one day and one
  // service.
  auto k1 = auth::HmacSha256("TC3" + std::string(secretKey), date);
  auto k2 = auth::HmacSha256({reinterpret_cast<const char*>(k1.data()), k1.size()}, kTencentService);
  auto k3 = auth::HmacSha256({reinterpret_cast<const char*>(k2.data()), k2.size()}, "tc3_request");
  const std::string signature =
      auth::HexEncode(auth::HmacSha256({reinterpret_cast<const char*>(k3.data()), k3.size()}, toSign));
  s.Authorization = "TC3-HMAC-SHA256 Credential=" + std::string(secretID) + "/" + scope +
                    ", SignedHeaders=" + kTencentSignedHeaders + ", Signature=" + signature;
  return s;
}

bool looksProcessing(std::initializer_list<const Json*> values) {
  // Only the first text found is judged, so callers list the most telling member first. Lowering
  // it lets "Not Finished" match the English words below.
  const std::string text = Lower(firstVerificationString(values));
  if (text.empty()) return false;
  for (const char* word : {"not finished", "not complete", "unfinished", "processing", "in progress", "未完成",
                           "处理中", "等待"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

Json parseTextPayload(const Json* value) {
  if (!value) return Json::object();
  if (value->is_object()) return *value;
  if (value->is_string()) {
    // Text that is not JSON, and JSON that is not an object such as "[1]", both fall through to
    // the empty object, so the caller needs no error path.
    Json parsed = http::ParseJSONOrDiscarded<Json>(value->get_ref<const std::string&>());
    if (parsed.is_object()) return parsed;
  }
  return Json::object();
}

Json tencentRedirectResult(std::string_view provider, std::string_view sessionID, const Json& response,
                           std::string_view realName, std::string_view idCardNo, double threshold) {
  auto result = [&](std::string_view status, std::string_view reason, std::optional<double> score) {
    // Each result carries a copy of the response as its "raw", so the caller must strip the large
    // fields before calling.
    return RedirectResult(provider, status, reason, sessionID, response, score);
  };
  if (const Json* error = member(response, "Error")) {
    const Json* message = member(*error, "Message");
    const Json* code = member(*error, "Code");
    // An error that only says the user is not done yet is a normal state of an open session. Any
    // other error means the query itself failed, so it is thrown and no verdict is made from it.
    if (looksProcessing({message, code})) return result("processing", kTencentUnfinished, std::nullopt);
    throw HTTPError(502, "腾讯云实名核身结果查询失败：" + firstVerificationString({message, code}));
  }
  const Json text = parseTextPayload(member(response, "Text"));
  // A detail without its error code is not an outcome yet.
  const Json* errCode = FirstNonNil({member(text, "ErrCode"), member(text, "errCode")});
  if (text.empty() || !errCode) return result("processing", kTencentUnfinished, std::nullopt);

  const std::int64_t compare = intValue(FirstNonNil({member(text, "CompareStatus"), member(text, "Comparestatus")}));
  const std::int64_t live = intValue(member(text, "LiveStatus"));
  // Read before any verdict, so that a rejection or an unfinished session also carries the score
  // when there is one.
  const std::optional<double> score = floatPtr(FirstNonNil({member(text, "Sim"), member(text, "sim")}));
  std::string message = firstVerificationString(
      {member(text, "ErrMsg"), member(text, "CompareMsg"), member(text, "Comparemsg"), member(text, "LiveMsg")});
  if (message.empty()) message = "腾讯云实名核身未通过";

  // All three codes must be 0 to go on. The wording is tested before rejecting, because a non-zero
  // code can also belong to a session still under way, and that must not end as a rejection.
  if (intValue(errCode) != 0 || compare != 0 || live != 0) {
    if (looksProcessing({member(text, "ErrMsg"), member(text, "CompareMsg"), member(text, "Comparemsg"),
                         member(text, "LiveMsg")})) {
      return result("processing", kTencentUnfinished, score);
    }
    return result("rejected", message, score);
  }
  const std::string name = firstVerificationString({member(text, "Name")});
  // Compared only when the provider sent a name back. The submitted name is trimmed first, so
  // stray spaces around it do not count as a mismatch.
  if (!name.empty() && name != trimSpace(realName)) return result("rejected", "腾讯云返回姓名与提交信息不一致", score);
  // Both sides are put in upper case because the last character of an identity number may be the
  // letter X: "x" and "X" are the same number.
  const std::string id = Upper(firstVerificationString({member(text, "IdCard"), member(text, "IdCardNo")}));
  if (!id.empty() && id != Upper(trimSpace(idCardNo))) {
    return result("rejected", "腾讯云返回身份证号与提交信息不一致", score);
  }
  // Strictly below: with a threshold of 70, a score of 69.50 is rejected and 70.00 passes. Without
  // a score the comparison is skipped and the codes above decide.
  if (score && *score < threshold) {
    return result("rejected", "人脸比对分数 " + twoDecimals(*score) + " 低于阈值 " + twoDecimals(threshold), score);
  }
  return result("verified", "", score);
}

Json Service::tencentFaceIDRequest(const verificationConfig& cfg, std::string_view action, const Json& payload,
                                   bool errorsAllowed) {
  const TencentEndpoint endpoint = parseTencentEndpoint(cfg.TencentEndpoint);
  // Serialised once, so the bytes that are hashed for the signature are the bytes handed on for
  // sending.
  const std::string body = payload.dump();
  // One reading of the clock serves both the signature and the X-TC-Timestamp header; a second
  // reading could fall in the next second and no longer match.
  const std::int64_t timestamp = NowUnix();
  const TencentSignature signature =
      signTencentRequest(cfg.TencentSecretID, cfg.TencentSecretKey, endpoint.Host, body, timestamp);
  // Content-Type and Host repeat the signed values; a different text in either would invalidate
  // the signature.
  net::Headers headers = {{"X-TC-Version", "2018-03-01"},
                          {"Authorization", signature.Authorization},
                          {"Content-Type", kTencentContentType},
                          {"Host", endpoint.Host},
                          {"X-TC-Action", std::string(action)},
                          {"X-TC-Timestamp", std::to_string(timestamp)}};
  Json answer = postJSONRaw(endpoint.Base + "/", body, headers, verificationCallTimeout_);
  const Json* response = member(answer, "Response");
  if (!response || !response->is_object() || response->empty()) throw HTTPError(502, "腾讯云实名核身接口响应格式异常");
  // Session creation passes false and any error ends it here. The result query passes true,
  // because there an error may just mean "not finished", which tencentRedirectResult works out.
  if (const Json* error = member(*response, "Error"); error && !errorsAllowed) {
    std::string detail = firstVerificationString({member(*error, "Message"), member(*error, "Code")});
    throw HTTPError(502, detail.empty() ? std::string("腾讯云实名核身接口错误") : detail);
  }
  return *response;
}

namespace {
const std::string& TencentRuleID(const verificationConfig& cfg, std::string_view provider) {
  // Each of the two entry points has its own rule id, and any name but the float one gets the
  // second. The reference points into `cfg`, so it must not outlive it.
  return provider == "tencent_wechat_float_h5" ? cfg.TencentFloatRuleID : cfg.TencentWechatRuleID;
}
}  // namespace

namespace {
void requireTencentKeys(const verificationConfig& cfg, std::string_view provider) {
  const std::string& rule = TencentRuleID(cfg, provider);
  // Values of spaces alone count as missing. The rule id tested is the one for this provider, so a
  // shop may leave the other one blank.
  if (trimSpace(cfg.TencentSecretID).empty() || trimSpace(cfg.TencentSecretKey).empty() || trimSpace(rule).empty()) {
    throw HTTPError(400, "腾讯云实名核身插件未配置 SecretId / SecretKey / RuleId");
  }
}
}  // namespace

redirectSession Service::createTencentRedirectSession(const verificationConfig& cfg, std::string_view provider,
                                                      std::string_view realName, std::string_view idCardNo,
                                                      std::string_view returnURL) {
  requireTencentKeys(cfg, provider);
  const std::string& rule = TencentRuleID(cfg, provider);
  Json payload;
  payload["RuleId"] = rule;
  payload["Name"] = std::string(realName);
  payload["IdCard"] = std::string(idCardNo);
  payload["RedirectUrl"] = std::string(returnURL);
  Json response = tencentFaceIDRequest(cfg, "DetectAuth", payload, false);
  redirectSession s;
  s.URL = firstVerificationString({member(response, "Url")});
  s.ExternalID = firstVerificationString({member(response, "BizToken")});
  // Both are needed: the address to send the user to, and the token without which the result could
  // not be queried later.
  if (s.URL.empty() || s.ExternalID.empty()) throw HTTPError(502, "腾讯云 DetectAuth 未返回 Url 或 BizToken");
  s.ExpiresIn = kDefaultSessionSeconds;
  // Must come after the address and the token are read, since the response is moved away here.
  s.Raw = SanitizeTencentResponse(std::move(response));
  return s;
}

Json Service::queryTencentRedirectResult(const verificationConfig& cfg, std::string_view provider,
                                         std::string_view sessionID, std::string_view realName,
                                         std::string_view idCardNo) {
  Json payload;
  payload["BizToken"] = std::string(sessionID);
  // The rule is chosen by provider as at creation, so the query must be given the same provider
  // name that opened the session.
  payload["RuleId"] = TencentRuleID(cfg, provider);
  payload["InfoType"] = cfg.TencentInfoType;
  // Stripped before it is judged, because the result keeps this response as its "raw".
  Json response = SanitizeTencentResponse(tencentFaceIDRequest(cfg, "GetDetectInfoEnhanced", payload, true));
  return tencentRedirectResult(provider, sessionID, response, realName, idCardNo, cfg.TencentScoreThreshold);
}

// ---- LeafSM ----

std::string leafSMSignature(std::string_view secret, std::string_view method, std::string_view path,
                            std::string_view timestamp, std::string_view nonce, std::string_view bodyHash) {
  // Five lines joined by newlines, with none at the end. The method is put in upper case here and
  // again on the request, so a caller passing "post" still signs what is sent.
  const std::string toSign = Upper(std::string(method)) + "\n" + std::string(path) + "\n" + std::string(timestamp) +
                             "\n" + std::string(nonce) + "\n" + std::string(bodyHash);
  return auth::HexEncode(auth::HmacSha256(secret, toSign));
}

std::string leafSMBaseURL(std::string_view configured) {
  // Paths are appended with their own leading "/", so the base must not end in one.
  const std::string fallback = WithoutTrailingSlashes(kDefaultLeafSMBaseURL);
  std::string base = trimSpace(configured).empty() ? fallback : WithoutTrailingSlashes(std::string(configured));
  // The page host given where the API host belongs.
  const std::string pageHost = HostOf(kDefaultLeafSMH5BaseURL);
  const std::string apiHost = HostOf(kDefaultLeafSMBaseURL);
  // The second test keeps a setting that does contain the API host, which matters should one host
  // name be part of the other. The comparison is by substring, so scheme, port and path do not
  // affect it.
  if (base.find(pageHost) != std::string::npos && base.find(apiHost) == std::string::npos) return fallback;
  return base;
}

int mapLeafSMStatus(long status) {
  switch (status) {
    case 400:
    // A 401 here is about the shop's credentials at the provider. Passed on unchanged, it could be
    // read by a client as its own sign-in having failed.
    case 401:
    case 422:
      return 400;
    case 404:
      return 404;
    case 429:
      return 429;
    default:
      return 502;
  }
}

namespace {
constexpr const char* kLeafSMTasksPath = "/api/merchant/verify/tasks";

std::string leafSMAddress(const verificationConfig& cfg, std::string_view path) {
  std::string url = leafSMBaseURL(cfg.LeafSMBaseURL) + std::string(path);
  // The complete address is tested, base and path together, so a setting without a scheme is
  // refused as misconfiguration before any request is made.
  if (!ValidHTTPAddress(url)) throw HTTPError(400, "LeafSM H5 人脸核身接口地址配置无效");
  return url;
}

void requireLeafSMKeys(const verificationConfig& cfg) {
  if (trimSpace(cfg.LeafSMAppID).empty() || trimSpace(cfg.LeafSMAppSecret).empty()) {
    throw HTTPError(400, "LeafSM H5 人脸核身插件未配置 AppId 或 AppSecret");
  }
}
}  // namespace

Json Service::leafSMRequest(const verificationConfig& cfg, std::string_view method, std::string_view path,
                            const Json* payload, const std::vector<std::pair<std::string, std::string>>& query) {
  std::string url = leafSMAddress(cfg, path);
  // The query is added to the address only; the signature below is made over `path`, so callers
  // pass parameters here and not as part of the path.
  if (!query.empty()) url += "?" + net::EncodeForm(query);
  // Without a payload the body is empty, and the hash of the empty text is still signed and sent,
  // so GET and POST follow one scheme.
  const std::string body = payload ? payload->dump() : std::string();
  // Kept as text because the signature and the X-Timestamp header must hold the same characters;
  // the same goes for the nonce and the body hash.
  const std::string timestamp = Formatted("%Y-%m-%dT%H:%M:%SZ", NowUnix());
  const std::string nonce = Nonce();
  const std::string bodyHash = Sha256Hex(body);

  net::HttpRequest req;
  req.method = Upper(std::string(method));
  req.url = url;
  req.body = body;
  req.timeout = verificationCallTimeout_;
  req.headers = {{"Content-Type", "application/json"},
                 {"X-App-Id", cfg.LeafSMAppID},
                 {"X-Timestamp", timestamp},
                 {"X-Nonce", nonce},
                 {"X-Body-Sha256", bodyHash},
                 {"X-Signature", leafSMSignature(cfg.LeafSMAppSecret, method, path, timestamp, nonce, bodyHash)}};
  auto [res, answer] = exchangeVerificationJSON(req, kLeafSMUnreachable);
  if (res.status >= 200 && res.status <= 299) return answer;
  // Only answers outside 200 to 299 get here. The provider's own words are preferred, and the HTTP
  // status is quoted when it gave none.
  std::string detail = firstVerificationString({member(answer, "message"), member(answer, "msg"), member(answer, "detail")});
  if (detail.empty()) detail = "LeafSM H5 人脸核身接口错误：HTTP " + std::to_string(res.status);
  throw HTTPError(mapLeafSMStatus(res.status), detail);
}

redirectSession leafSMSessionFromAnswer(const Json& answer, std::string_view pageBase) {
  const Json* task = ObjectMember(answer, "task");
  const Json none;
  // An empty value takes the place of a missing task, so the lookups below need no branches of
  // their own.
  const Json& t = task ? *task : none;
  const std::string taskNo = firstVerificationString({member(answer, "task_no"), member(t, "task_no")});
  const std::string taskID = firstVerificationString({member(answer, "task_id"), member(answer, "id"), member(t, "id")});
  std::string page = firstVerificationString({member(answer, "verify_url")});
  if (taskNo.empty() || page.empty()) throw HTTPError(502, "LeafSM H5 人脸核身未返回 task_no 或 verify_url");
  if (page.front() == '/') {
    std::string base = trimSpace(pageBase).empty() ? std::string(kDefaultLeafSMH5BaseURL) : std::string(pageBase);
    page = WithoutTrailingSlashes(std::move(base)) + page;
  }
  const Json* expires = member(answer, "expires_in");
  // Only an absent or null member takes the default; any other value is read from the answer.
  const std::int64_t lifetime = expires && !expires->is_null() ? intValue(expires) : kDefaultSessionSeconds;
  redirectSession s;
  s.URL = page;
  // The id is preferred because the later lookup sends this value as "task_id"; the task number,
  // already known to be present, is the fallback.
  s.ExternalID = taskID.empty() ? taskNo : taskID;
  s.ExpiresIn = lifetime;
  // Just these three values are kept, not the whole answer.
  s.Raw = {{"task_no", taskNo}, {"task_id", taskID}, {"expires_in", lifetime}};
  return s;
}

Json leafSMRedirectResult(std::string_view sessionID, const Json& answer) {
  const Json none;
  const Json* taskObj = ObjectMember(answer, "task");
  const Json* orderObj = ObjectMember(answer, "order");
  const Json* livenessObj = ObjectMember(answer, "liveness_result");
  const Json& task = taskObj ? *taskObj : none;
  const Json& order = orderObj ? *orderObj : none;
  const Json& liveness = livenessObj ? *livenessObj : none;
  const std::string taskStatus = Lower(firstVerificationString({member(task, "status")}));
  const std::string orderStatus = Lower(firstVerificationString({member(order, "status")}));
  // The liveness score comes first and the order's score second. It is only recorded: no threshold
  // is applied to it here.
  const std::optional<double> score = floatPtr(FirstNonNil({member(liveness, "hack_score"), member(order, "score")}));
  Json raw = SanitizeLeafSMResponse(answer);
  auto result = [&](std::string_view status, std::string_view reason) {
    return RedirectResult("leafsm_h5_face", status, reason, sessionID, raw, score);
  };
  if (taskStatus == "completed") {
    // A completed order whose face did not match is no pass.
    const Json* matched = member(order, "matched");
    // "matched" decides whenever it is given: false rejects even if the order is "completed". Only
    // when it is absent or null does the order's status decide.
    const bool passed = matched && !matched->is_null() ? truthyAny(matched) : orderStatus == "completed";
    return passed ? result("verified", "") : result("rejected", kLeafSMNotPassed);
  }
  // Final states without a pass. Both spellings of "canceled" are accepted.
  if (taskStatus == "failed" || taskStatus == "canceled" || taskStatus == "cancelled" || taskStatus == "expired") {
    std::string reason = firstVerificationString(
        {member(task, "reason"), member(order, "reason"), member(answer, "message"), member(answer, "msg")});
    return result("rejected", reason.empty() ? std::string(kLeafSMNotPassed) : reason);
  }
  // Any other status, a missing or unknown one included, leaves the session open, so an unfamiliar
  // word never turns into a verdict.
  return result("processing", "用户尚未完成 H5 人脸核身");
}

redirectSession Service::createLeafSMRedirectSession(const verificationConfig& cfg, std::string_view realName,
                                                     std::string_view idCardNo, std::string_view returnURL,
                                                     std::string_view notifyURL) {
  requireLeafSMKeys(cfg);
  Json payload;
  payload["type"] = "h5_face";
  payload["real_name"] = std::string(realName);
  payload["card_no"] = std::string(idCardNo);
  payload["return_url"] = std::string(returnURL);
  // The member is left out, not sent empty, when there is no call-back address.
  if (!notifyURL.empty()) payload["notify_url"] = std::string(notifyURL);
  Json answer = leafSMRequest(cfg, "POST", kLeafSMTasksPath, &payload, {});
  return leafSMSessionFromAnswer(answer, cfg.LeafSMH5BaseURL);
}

Json Service::queryLeafSMRedirectResult(const verificationConfig& cfg, std::string_view sessionID) {
  // `sessionID` is the ExternalID chosen in leafSMSessionFromAnswer. A lookup has no body, so null
  // is passed for the payload.
  Json answer = leafSMRequest(cfg, "GET", "/api/merchant/verify/tasks/lookup", nullptr,
                              {{"task_id", std::string(sessionID)}});
  return leafSMRedirectResult(sessionID, answer);
}

void checkRedirectProviderConfig(const verificationConfig& cfg, std::string_view provider) {
  if (provider == "leafsm_h5_face") {
    requireLeafSMKeys(cfg);
    // Called only for the 400 it throws on a bad address; the result is not needed. Using the
    // helpers of the real request keeps both refusals the same.
    leafSMAddress(cfg, kLeafSMTasksPath);
  } else if (provider == "tencent_wechat_h5" || provider == "tencent_wechat_float_h5") {
    requireTencentKeys(cfg, provider);
    parseTencentEndpoint(cfg.TencentEndpoint);
  }
}

redirectSession Service::createRedirectProviderSession(const verificationConfig& cfg, std::string_view provider,
                                                       std::string_view realName, std::string_view idCardNo,
                                                       std::string_view returnURL, std::string_view notifyURL) {
  // Names are compared whole, so a longer text must first go through redirectProviderName. Only
  // this provider is given the call-back address.
  if (provider == "leafsm_h5_face") return createLeafSMRedirectSession(cfg, realName, idCardNo, returnURL, notifyURL);
  if (provider == "tencent_wechat_h5" || provider == "tencent_wechat_float_h5") {
    return createTencentRedirectSession(cfg, provider, realName, idCardNo, returnURL);
  }
  throw HTTPError(400, kNoRedirectProvider);
}

Json Service::queryRedirectProviderResult(const verificationConfig& cfg, std::string_view provider,
                                          std::string_view sessionID, std::string_view realName,
                                          std::string_view idCardNo) {
  if (provider == "leafsm_h5_face") return queryLeafSMRedirectResult(cfg, sessionID);
  if (provider == "tencent_wechat_h5" || provider == "tencent_wechat_float_h5") {
    // The submitted name and number go along because the Tencent verdict compares them with what
    // the provider returns; the LeafSM lookup needs the session id alone.
    return queryTencentRedirectResult(cfg, provider, sessionID, realName, idCardNo);
  }
  throw HTTPError(400, "当前实名认证插件不支持查询跳转核身结果");
}

}  // namespace orv::identity
