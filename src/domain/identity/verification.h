#pragma once
// Real-name verification: the run-time configuration (`verification.*` settings), the attempt
// gate and quota, the direct checks (Alibaba Cloud market ID-card check, Baidu face comparison,
// verification plugins), the attempt records, the status reply and the material cleanup.
//
// The operations hang on identity::Service (declared there); this header holds the records and
// free functions they share with the handlers, the redirect sessions and the tests.
//
// Names and ID numbers are kept only in personal-data encryption with the ID-number hash beside
// them, answered only masked and never written to a log line.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/handle.h"
#include "domain/identity/models.h"
#include "net/http_client.h"

#include "plugins/call_failure.h"

namespace orv::plugins {
struct VerificationRequest;
struct VerificationResponse;
}

namespace orv::identity {

inline constexpr const char* kDefaultVerificationProvider = "mode.verification.aliyun_idcert.provider:create_provider";
inline constexpr const char* kDefaultAliyunIDCertEndpoint = "https://idcert.market.alicloudapi.com/idcard";
inline constexpr const char* kDefaultBaiduFaceEndpoint = "https://aip.baidubce.com";
inline constexpr const char* kDefaultTencentFaceIDEndpoint = "faceid.tencentcloudapi.com";
inline constexpr const char* kDefaultLeafSMBaseURL = "https://api.leafsm.com/";
inline constexpr const char* kDefaultLeafSMH5BaseURL = "https://h5.leafsm.com/";

// Attempts a user may start per UTC day, and the largest face image passed on.
inline constexpr std::int64_t kDailyVerificationAttempts = 5;
inline constexpr std::uint64_t kMaxFaceImageBytes = 2u << 20;

// The `verification.*` settings, read from the database at every use (loadVerificationConfig).
struct verificationConfig {
  bool Enabled = false;
  std::string Provider = kDefaultVerificationProvider;
  std::string DefaultMode = "two_factor";
  std::int64_t FreeQuotaPerUser = 1;
  bool QuotaPurchaseEnabled = true;
  std::int64_t QuotaPriceCents = 350;
  std::string AliyunAppCode;
  std::string AliyunEndpoint = kDefaultAliyunIDCertEndpoint;
  std::string BaiduAccessKey;
  std::string BaiduSecretKey;
  double BaiduScoreThreshold = 80;
  std::string BaiduEndpoint = kDefaultBaiduFaceEndpoint;
  std::string TencentSecretID;
  std::string TencentSecretKey;
  std::string TencentWechatRuleID;
  std::string TencentFloatRuleID;
  std::string TencentEndpoint = kDefaultTencentFaceIDEndpoint;
  std::string TencentInfoType = "1";
  double TencentScoreThreshold = 80;
  std::string LeafSMAppID;
  std::string LeafSMAppSecret;
  std::string LeafSMBaseURL = kDefaultLeafSMBaseURL;
  std::string LeafSMH5BaseURL = kDefaultLeafSMH5BaseURL;
  std::int64_t LeafSMTimeout = 20;
  std::int64_t RetentionDays = 3;

  // The plugin id named by Provider ("plugin:<id>" and the other prefixes), or "".
  std::string PluginID() const;
  bool ProviderNames(std::string_view builtin) const { return Provider.find(builtin) != std::string::npos; }
};

// The configuration built from `verification.*` rows (key, raw value) in read order: defaults,
// then every row whose key is exactly one of the known keys (the last of equal keys wins). The
// secret keys are decrypted with `secret` when they are stored encrypted.
verificationConfig verificationConfigFromRows(const std::vector<std::pair<std::string, std::string>>& rows,
                                              std::string_view secret);

// The base configuration of a verification plugin: the older provider settings for a plugin
// whose id is exactly a built-in provider's name, else {}.
Json verificationPluginConfig(const verificationConfig& cfg, std::string_view pluginID);

// The options reply: {enabled, provider, default_mode, modes, quota}.
Json verificationOptions(const verificationConfig& cfg);

// Trimmed name of 2..50 code points and trimmed, upper-cased ID number of 15..18 digits or X;
// HTTPError 400 otherwise.
std::pair<std::string, std::string> normalizeVerificationIdentity(std::string_view realName, std::string_view idCardNo);

// ---- loosely typed answers ----

// The printed form of a JSON value ("<nil>" for a missing one, numbers in shortest form).
std::string printedVerificationValue(const Json* value);
// The first value whose printed form, trimmed, is neither empty nor "<nil>"; "" when none.
std::string firstVerificationString(std::initializer_list<const Json*> values);
// A member of an object, or nullptr (also when `obj` is no object).
const Json* member(const Json& obj, std::string_view key);
std::int64_t intValue(const Json* value);
std::optional<double> floatPtr(const Json* value);
bool truthyAny(const Json* value);
// A score or threshold in messages: "%.2f".
std::string twoDecimals(double v);
std::string stripDataURLBase64(std::string_view text);
// Standard base64 with padding.
std::string base64Encode(std::string_view bytes);

// What a provider's or plugin's answer may carry into a record at most: the status word and the
// session id in characters (the lengths of `status` and `provider_task_id`), a plugin's reason in
// bytes (well inside `reject_reason`, also once names in it are masked).
inline constexpr std::size_t kMaxPluginStatusChars = 32;
inline constexpr std::size_t kMaxSessionIDChars = 255;
inline constexpr std::size_t kMaxPluginReasonBytes = 32u << 10;

// The answer of a verification plugin's `method` when it fits the record it is written to; else
// plugins::Error (ResultDecode) naming the member, so that every route refuses it as the failed
// call it is, before anything of it is written. Its reason and raw answer come cleared of
// `secrets` (verificationSecrets): the reason is shown to the customer and the raw answer kept.
plugins::VerificationResponse fittingVerificationAnswer(std::string_view pluginID, std::string_view method,
                                                        const plugins::FailureScrubber& secrets,
                                                        plugins::VerificationResponse answer);
// What a verification plugin's answer to `req` may never repeat: the secret members of the
// configuration it was given and of its stored one, and the person's name, ID number and phone.
plugins::FailureScrubber verificationSecrets(const plugins::Service& plugins, std::string_view pluginID,
                                             const plugins::VerificationRequest& req);

// Fixed texts of a verification plugin call that brought no verdict (its own output goes to the
// log only): the reply of a direct submission and of a result query, the reply of a session
// start, and the stored reason of an attempt whose call timed out.
inline constexpr const char* kVerificationPluginFailed = "实名插件调用失败，请稍后重试";
inline constexpr const char* kVerificationSessionFailed = "实名插件创建会话失败，请稍后重试";
inline constexpr const char* kVerificationTimedOutReason = "实名认证服务响应超时";
// A call-back whose outcome could not be learnt now (its plugin timed out, crashed or answered
// unreadably; the provider could not be asked): answered 503, so that the provider sends it again.
inline constexpr const char* kVerificationNotifyNotJudged = "实名认证回调暂时无法核实，请稍后重试";

// The scrubber of a verification call's failure text: the request's configuration, the name, ID
// number, phone number and session id it carried.
plugins::FailureScrubber verificationScrubber(const plugins::VerificationRequest& req);

// The plugin answer as a verification result. Passed only when the answer says passed and its
// status is empty or "verified"; a contradicting "verified" becomes "rejected".
Json pluginVerificationResult(std::string_view pluginID, std::string_view mode,
                              const plugins::VerificationResponse& answer);

// A copy of a provider answer without members that name a person (names, ID numbers, addresses,
// birth dates, phone numbers) at any depth, and without any text holding the given name or ID number.
Json scrubPersonalData(const Json& value, std::string_view realName, std::string_view idCardNo);
// The same, also without members named for a phone number and any text holding `phone` (the
// three-factor check's number).
Json scrubPersonalData(const Json& value, std::string_view realName, std::string_view idCardNo,
                       std::string_view phone);

// ---- outside JSON calls ----

// One outside call: the reply and its body as a JSON object ({} when unreadable). No reply
// within the request's timeout (or none at all): HTTPError 503 with `unreachable`.
std::pair<net::HttpResponse, Json> exchangeVerificationJSON(const net::HttpRequest& req, std::string_view unreachable);

// POST of a JSON body; 503 "第三方实名认证接口请求失败" when no answer arrives within `timeout`,
// 502 "第三方实名认证接口异常：HTTP %d" for a status outside 2xx. An unreadable body is {}.
Json postJSONRaw(const std::string& url, std::string body, const net::Headers& headers,
                 std::chrono::milliseconds timeout);
Json postJSON(const std::string& url, const Json& payload, const net::Headers& headers,
              std::chrono::milliseconds timeout);

// ---- quota ----

// The user's quota row (lowest id), inserted when missing; `lock` reads it FOR UPDATE.
UserVerificationQuota getOrCreateVerificationQuota(db::Handle h, std::int64_t userID, bool lock);

// ---- records ----

// The public view of a record (13 keys, name and ID number masked).
Json verificationRecordPublic(std::string_view secret, const UserVerificationRecord& record);
// Every column of user_verification_records for "SELECT <kVerificationRecordColumns> FROM ...".
extern const std::string_view kVerificationRecordColumns;
UserVerificationRecord VerificationRecordFromRow(const db::Row& row);

// ---- material files ----

// The file under <cwd>/media that a "/media/..." link names, or nullopt when the link does not
// resolve to a path strictly inside that folder.
std::optional<std::string> verificationMaterialPath(std::string_view link);

}  // namespace orv::identity
