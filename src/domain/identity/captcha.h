#pragma once
// Geetest v4 captcha validation of the public account flows. The captcha is configured at start
// only (GEETEST_CAPTCHA_ID / _KEY / _API_SERVER / _FAIL_OPEN); an empty captcha id turns it off.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "config/bootstrap.h"
#include "log/logger.h"

namespace orv::identity {

// The widget's answer, sent under "captcha" in public request bodies.
struct GeetestPayload {
  std::string LotNumber;      // "lot_number"
  std::string CaptchaOutput;  // "captcha_output"
  std::string PassToken;      // "pass_token"
  std::string GenTime;        // "gen_time"
};

inline constexpr std::chrono::milliseconds kCaptchaDeadline{5000};

// Returns when the request may continue; otherwise throws HTTPError 400:
//   "请先完成人机验证"          payload absent or a field empty (the service is not called)
//   "人机验证失败：<reason>"     the service refused ("人机验证未通过" when it gave no reason)
//   "人机验证服务暂时不可用，请稍后重试"  the service could not be used and fail-open is off
// The whole exchange with the service is bounded by `deadline`.
void verifyCaptcha(const config::Bootstrap& cfg, log::Logger* logger, const std::optional<GeetestPayload>& payload,
                   std::chrono::milliseconds deadline = kCaptchaDeadline);

// An outage of the validation service: logs `message` at warning level (attribute fail_open),
// then passes with fail-open, else throws HTTPError 400 "人机验证服务暂时不可用，请稍后重试".
void handleCaptchaUnavailable(const config::Bootstrap& cfg, log::Logger* logger, std::string_view message);

// HMAC-SHA256 of `lot_number` keyed with the captcha key, 64 lower-case hex characters.
std::string geetestSignToken(std::string_view captcha_key, std::string_view lot_number);

}  // namespace orv::identity
