// Direct verification in one request: two-factor (name and ID number), three-factor (with phone)
// and face image, through the Alibaba Cloud market ID-card check, Baidu face comparison or a
// verification plugin. The gate, then the checks of the shop's own configuration that need no
// provider, then one quota attempt come before any provider is called. The attempt holds the
// customer's and the ID number's named locks (takeVerificationAttempt) until its outcome is
// written, so one customer, and one number, has one provider call in flight at a time, and the
// gate is checked again under them. A plugin call that brings back no verdict gives the attempt
// back; one that times out keeps it (the provider may have charged the shop) and leaves a
// `failed` record.

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cstdio>

#include "domain/identity/http_error.h"
#include "domain/identity/service.h"
#include "domain/identity/validation.h"
#include "domain/identity/verification.h"
#include "http/json_body.h"
#include "http/server.h"
#include "plugins/call_failure.h"
#include "plugins/errors.h"
#include "plugins/service.h"

namespace orv::identity {
namespace {

// Runs a verification from submitted name and number to stored outcome. The three submit methods
// share one path: load the configuration, normalise the input, pass the gate, check the setup,
// take an attempt, then branch. With a plugin configured, submitPluginVerification makes the call
// and settles the attempt; otherwise a built-in provider method returns a verdict object and
// completeVerificationAttempt stores it. All routes build the same verdict keys, such as `passed`,
// `status` and `reason`, and refusals that are no verdict leave as HTTPError.
constexpr const char* kDisabled = "实名认证服务未启用";

std::string JoinURL(std::string base, std::string_view path) {
  base = trimSpace(base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

// The ID-card check address with `name` and `idCard` set in its query (keys in byte order);
// nullopt when the configured endpoint is no http(s) URL with a host.
std::optional<std::string> AliyunRequestURL(const std::string& endpoint, std::string_view name,
                                            std::string_view idCard) {
  const std::string text = trimSpace(endpoint);
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::nullopt;
  boost::urls::url u(*parsed);
  if ((u.scheme() != "http" && u.scheme() != "https") || u.host().empty()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> fields;
  for (auto p : u.params()) {
    // A name or number already present in the configured address is dropped, so each key appears
    // once and carries the customer's value.
    if (p.key == "name" || p.key == "idCard") continue;
    // A parameter without "=" is kept with an empty value. The fields are copied out here because
    // the query of `u` is replaced as a whole below.
    fields.emplace_back(p.key, p.has_value ? std::string(p.value) : std::string());
  }
  fields.emplace_back("name", std::string(name));
  fields.emplace_back("idCard", std::string(idCard));
  u.set_encoded_query(net::EncodeForm(std::move(fields)));
  u.remove_fragment();
  return std::string(u.buffer());
}

// The checks of the shop's own configuration that need no provider, made before an attempt is
// taken: a refusal here costs the customer nothing.
std::string aliyunIDCertAddress(const verificationConfig& cfg, std::string_view name, std::string_view idCard) {
  if (!cfg.ProviderNames("aliyun_idcert")) throw HTTPError(400, "当前 Orvane 原生实名认证仅支持 aliyun_idcert 二要素插件");
  if (trimSpace(cfg.AliyunAppCode).empty()) throw HTTPError(400, "阿里云市场二要素插件未配置 AppCode");
  auto url = AliyunRequestURL(cfg.AliyunEndpoint, name, idCard);
  if (!url) throw HTTPError(400, "阿里云市场二要素接口地址配置无效");
  return *url;
}

void requireBaiduFaceKeys(const verificationConfig& cfg) {
  // A key made of blanks only counts as missing.
  if (trimSpace(cfg.BaiduAccessKey).empty() || trimSpace(cfg.BaiduSecretKey).empty()) {
    throw HTTPError(400, "百度人脸实名认证插件未配置 API Key / Secret Key");
  }
}

void requireVerificationPluginHost(const std::shared_ptr<plugins::Service>& host) {
  if (!host) throw HTTPError(503, "实名插件运行时未启用");
}

// `passed` decides the status too, so the two cannot disagree. The `score` key is left out
// entirely when there is no score, instead of being null or zero.
Json BaiduResult(bool passed, const std::string& reason, const std::string& logID, Json raw,
                 std::optional<double> score) {
  Json r;
  r["passed"] = passed;
  r["provider"] = "baidu_face_v3";
  r["mode"] = "face_api";
  r["status"] = passed ? "verified" : "rejected";
  r["reason"] = reason;
  r["external_id"] = logID;
  r["raw"] = std::move(raw);
  if (score) r["score"] = *score;
  return r;
}

}  // namespace

// The order matters: whatever can be refused without a provider is refused before
// takeVerificationAttempt, because from there on an attempt is spent. The gate runs here as an
// early refusal and again under the locks.
Json Service::SubmitTwoFactorVerification(std::string_view realName, std::string_view idCardNo, const User& caller) {
  verificationConfig cfg = loadVerificationConfig();
  if (!cfg.Enabled) throw HTTPError(400, kDisabled);
  auto [name, id] = normalizeVerificationIdentity(realName, idCardNo);
  ensureVerificationAttemptAllowed(caller, id);
  const std::string plugin = cfg.PluginID();
  if (!plugin.empty()) {
    requireVerificationPluginHost(plugins_);
  } else {
    // The returned address is not used here; the call is made for the exceptions it throws.
    // verifyAliyunIDCert builds the address again when it needs it.
    aliyunIDCertAddress(cfg, name, id);
  }
  TakenVerificationAttempt attempt = takeVerificationAttempt(caller, cfg, id);
  // The plugin route gets the whole attempt because it may have to give it back; the built-in
  // route below passes on only its quota.
  if (!plugin.empty()) return submitPluginVerification(plugin, "two_factor", name, caller, cfg, id, "", "", attempt);
  Json result = verifyAliyunIDCert(name, id, cfg);
  return completeVerificationAttempt(caller.ID, name, id, std::move(result), "aliyun_idcert", "two_factor", attempt.Quota,
                                     "aliyun_idcert two_factor verified");
}

Json Service::SubmitThreeFactorVerification(std::string_view realName, std::string_view idCardNo,
                                            std::string_view phone, const User& caller) {
  verificationConfig cfg = loadVerificationConfig();
  if (!cfg.Enabled) throw HTTPError(400, kDisabled);
  std::string plugin = cfg.PluginID();
  // There is no built-in three-factor check, so an empty plugin id ends the request before the
  // input is even looked at.
  if (plugin.empty()) throw HTTPError(400, "当前实名 provider 不支持三要素，请配置 plugin:<插件ID>");
  auto [name, id] = normalizeVerificationIdentity(realName, idCardNo);
  ensureVerificationAttemptAllowed(caller, id);
  requireVerificationPluginHost(plugins_);
  TakenVerificationAttempt attempt = takeVerificationAttempt(caller, cfg, id);
  return submitPluginVerification(plugin, "three_factor", name, caller, cfg, id, phone, "", attempt);
}

Json Service::SubmitFaceAPIVerification(std::string_view realName, std::string_view idCardNo,
                                        std::string_view imageBase64, const User& caller) {
  verificationConfig cfg = loadVerificationConfig();
  if (!cfg.Enabled) throw HTTPError(400, kDisabled);
  std::string plugin = cfg.PluginID();
  // Either a plugin or the built-in Baidu provider will do; only when both are absent is the mode
  // refused.
  if (plugin.empty() && !cfg.ProviderNames("baidu_face_v3")) {
    throw HTTPError(400, "当前 Orvane 原生 Face API 仅支持 baidu_face_v3");
  }
  auto [name, id] = normalizeVerificationIdentity(realName, idCardNo);
  // Checked ahead of the gate and the attempt, so a forgotten image costs nothing.
  if (trimSpace(imageBase64).empty()) throw HTTPError(400, "请上传人脸图片");
  ensureVerificationAttemptAllowed(caller, id);
  if (!plugin.empty()) {
    requireVerificationPluginHost(plugins_);
  } else {
    requireBaiduFaceKeys(cfg);
  }
  TakenVerificationAttempt attempt = takeVerificationAttempt(caller, cfg, id);
  if (!plugin.empty()) {
    return submitPluginVerification(plugin, "face_api", name, caller, cfg, id, "", imageBase64, attempt);
  }
  Json result = verifyBaiduFaceAPI(name, id, imageBase64, cfg);
  return completeVerificationAttempt(caller.ID, name, id, std::move(result), "baidu_face_v3", "face_api", attempt.Quota,
                                     "baidu_face_v3 face_api verified");
}

// Separates a verdict from a provider failure: a status other than 200 or the maintenance code
// throws a 502 and yields no result, while an ordinary answer becomes `verified` or `rejected`.
Json Service::verifyAliyunIDCert(std::string_view realName, std::string_view idCardNo, const verificationConfig& cfg) {
  const std::string url = aliyunIDCertAddress(cfg, realName, idCardNo);
  const std::string appCode = trimSpace(cfg.AliyunAppCode);

  net::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"Authorization", "APPCODE " + appCode}, {"Accept", "application/json"}};
  req.timeout = verificationCallTimeout_;
  auto [res, body] = exchangeVerificationJSON(req, "请求阿里云市场二要素接口失败");
  if (res.status != 200) throw HTTPError(502, "阿里云市场二要素接口错误：HTTP " + std::to_string(res.status));
  const std::string status = firstVerificationString({member(body, "status")});
  if (status == "9999") throw HTTPError(502, "阿里云市场二要素接口系统维护");
  // Only the exact text "01" passes. Any other status that gets this far is a rejection, with the
  // provider's `msg` as its reason or a fixed text when that is empty.
  const bool passed = status == "01";
  Json r;
  r["passed"] = passed;
  r["provider"] = "aliyun_idcert";
  r["mode"] = "two_factor";
  r["status"] = passed ? "verified" : "rejected";
  r["reason"] = passed ? std::string() : firstVerificationString({member(body, "msg")});
  if (!passed && r["reason"].get_ref<const std::string&>().empty()) r["reason"] = "实名认证未通过";
  r["external_id"] = firstVerificationString({member(body, "traceId")});
  // Must stay last: the move empties `body`, and the message and trace id above are read from it.
  r["raw"] = std::move(body);
  return r;
}

// Trades the shop's key pair for a token with the OAuth client-credentials grant. Nothing is kept
// between calls, so each built-in face check makes two requests: this one and the comparison
// itself.
std::string Service::baiduAccessToken(const verificationConfig& cfg) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = JoinURL(cfg.BaiduEndpoint, "/oauth/2.0/token");
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = net::EncodeForm({{"client_id", cfg.BaiduAccessKey},
                              {"client_secret", cfg.BaiduSecretKey},
                              {"grant_type", "client_credentials"}});
  req.timeout = verificationCallTimeout_;
  auto [res, body] = exchangeVerificationJSON(req, "获取百度 AccessToken 失败");
  std::string token = firstVerificationString({member(body, "access_token")});
  // A 2xx answer without a token is a failure as well. The text shown is `error_description`, then
  // `error`, then a fixed sentence, whichever is first filled.
  if (res.status < 200 || res.status > 299 || token.empty()) {
    std::string why = firstVerificationString({member(body, "error_description"), member(body, "error")});
    throw HTTPError(502, why.empty() ? std::string("获取百度 AccessToken 失败") : why);
  }
  return token;
}

Json Service::verifyBaiduFaceAPI(std::string_view realName, std::string_view idCardNo, std::string_view image,
                                 const verificationConfig& cfg) {
  requireBaiduFaceKeys(cfg);
  std::string token = baiduAccessToken(cfg);
  Json payload;
  // The field takes bare base64, so a "data:image/...;base64," head, as browsers produce it, is
  // taken off first.
  payload["image"] = stripDataURLBase64(trimSpace(image));
  payload["image_type"] = "BASE64";
  payload["id_card_number"] = std::string(idCardNo);
  payload["name"] = std::string(realName);
  payload["quality_control"] = "LOW";
  payload["liveness_control"] = "NORMAL";
  payload["spoofing_control"] = "NORMAL";
  Json answer = postJSON(JoinURL(cfg.BaiduEndpoint, "/rest/2.0/face/v3/person/verify") +
                             "?access_token=" + net::QueryEscape(token),
                         payload, {}, verificationCallTimeout_);

  // Copied out before `answer` is moved into the result.
  const std::string logID = firstVerificationString({member(answer, "log_id")});
  // An error code from the provider becomes a stored rejection with its message, not an exception,
  // so the outcome is recorded like any other verdict.
  if (intValue(member(answer, "error_code")) != 0) {
    std::string why = firstVerificationString({member(answer, "error_msg")});
    return BaiduResult(false, why.empty() ? std::string("百度人脸实名认证未通过") : why, logID, std::move(answer),
                       std::nullopt);
  }
  // `result` points into `answer`, so the score is read into its own value before `answer` is
  // moved at the end.
  const Json* result = member(answer, "result");
  std::optional<double> score = result ? floatPtr(member(*result, "score")) : std::nullopt;
  // A score equal to the threshold passes: with a threshold of 80, a score of 80 is verified and
  // 79.5 is rejected with both figures in the reason. A missing score never passes and gets its
  // own reason.
  const bool passed = score && *score >= cfg.BaiduScoreThreshold;
  std::string reason;
  if (!score) {
    reason = "百度人脸实名认证未返回分数";
  } else if (!passed) {
    reason = "人脸比对分数 " + twoDecimals(*score) + " 低于阈值 " + twoDecimals(cfg.BaiduScoreThreshold);
  }
  return BaiduResult(passed, reason, logID, std::move(answer), score);
}

Json Service::submitPluginVerification(const std::string& pluginID, std::string_view mode, std::string_view realName,
                                       const User& caller, const verificationConfig& cfg, std::string_view idCardNo,
                                       std::string_view phone, std::string_view image,
                                       const TakenVerificationAttempt& attempt) {
  const Json& quota = attempt.Quota;
  // The attempt is already taken at this point, so it is given back first; the check after it then
  // throws the 503. In the other order the throw would leave the attempt spent.
  if (!plugins_) {
    giveBackVerificationAttempt(caller, attempt);
    requireVerificationPluginHost(plugins_);
  }
  plugins::VerificationRequest req;
  req.Mode = std::string(mode);
  req.UserID = caller.ID;
  req.RealName = std::string(realName);
  req.IDCardNo = std::string(idCardNo);
  req.Phone = std::string(phone);
  req.ImageBase64 = std::string(image);
  // The request has to be complete, configuration included, before the call below, since
  // verificationSecrets and the plugin both read it.
  req.Config = plugins_->MergeConfig(pluginID, verificationPluginConfig(cfg, pluginID));
  plugins::VerificationResponse answer;
  try {
    // VerifyIdentity runs as an argument, so an exception from the plugin call and one from
    // fitting its answer reach the same handler.
    answer = fittingVerificationAnswer(pluginID, "verification.verify",
                                       verificationSecrets(*plugins_, pluginID, req),
                                       plugins_->VerifyIdentity(pluginID, req));
  } catch (const std::exception& e) {
    // What the plugin said is for the log; the customer gets a fixed text.
    plugins::LogCallFailure(logger_.get(), "verification plugin call failed", pluginID, "verification.verify", e,
                            verificationScrubber(req));
    switch (plugins::OutcomeOf(e)) {
      case plugins::CallOutcome::TimedOut: {
        // The provider may have answered (and charged) before the deadline: the attempt stays
        // spent and leaves a record that the daily limit counts and staff see.
        Json failed;
        failed["passed"] = false;
        failed["provider"] = pluginID;
        failed["mode"] = std::string(mode);
        failed["status"] = "failed";
        failed["reason"] = kVerificationTimedOutReason;
        // The record is written before the throw, so it exists by the time the customer sees the
        // 503. The last argument is empty, unlike the note passed for an answered call.
        completeVerificationAttempt(caller.ID, realName, idCardNo, std::move(failed), pluginID, mode, quota, "");
        throw HTTPError(503, kVerificationPluginFailed);
      }
      case plugins::CallOutcome::Busy:
        // Same refund as for a call without an answer, but with the general busy text instead of
        // the plugin failure text.
        giveBackVerificationAttempt(caller, attempt);
        throw HTTPError(503, std::string(http::kServerBusyDetail));
      // Leaves the switch for the shared ending below, which gives the attempt back and answers
      // with the fixed text.
      case plugins::CallOutcome::NoAnswer:
        break;
    }
    giveBackVerificationAttempt(caller, attempt);
    throw HTTPError(503, kVerificationPluginFailed);
  }
  // The stored answer keeps no trace of the phone number, as of the name and the ID number.
  Json result = scrubPersonalData(pluginVerificationResult(pluginID, mode, answer), "", "", phone);
  // Stands outside the try block: by now the provider has answered, so an error while storing the
  // verdict is not taken for a failed plugin call and does not run the refund there.
  return completeVerificationAttempt(caller.ID, realName, idCardNo, std::move(result), pluginID, mode, quota,
                                     pluginID + " " + std::string(mode) + " verified");
}

}  // namespace orv::identity
