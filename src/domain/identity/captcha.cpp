#include "domain/identity/captcha.h"


#include <nlohmann/json.hpp>

#include <stdexcept>

#include "auth/digest.h"
#include "domain/identity/http_error.h"
#include "http/json_body.h"
#include "net/http_client.h"

namespace orv::identity {

std::string geetestSignToken(std::string_view captcha_key, std::string_view lot_number) {
  return auth::HexEncode(auth::HmacSha256(captcha_key, lot_number));
}

void handleCaptchaUnavailable(const config::Bootstrap& cfg, log::Logger* logger, std::string_view message) {
  if (logger != nullptr) logger->Warn(message, {{"fail_open", cfg.GeetestFailOpen}});
  if (cfg.GeetestFailOpen) return;
  throw HTTPError(400, "人机验证服务暂时不可用，请稍后重试");
}

void verifyCaptcha(const config::Bootstrap& cfg, log::Logger* logger, const std::optional<GeetestPayload>& payload,
                   std::chrono::milliseconds deadline) {
  if (cfg.GeetestCaptchaID.empty()) return;
  if (!payload || payload->LotNumber.empty() || payload->CaptchaOutput.empty() || payload->PassToken.empty() ||
      payload->GenTime.empty()) {
    throw HTTPError(400, "请先完成人机验证");
  }

  std::string form = net::EncodeForm({
      {"lot_number", payload->LotNumber},
      {"captcha_output", payload->CaptchaOutput},
      {"pass_token", payload->PassToken},
      {"gen_time", payload->GenTime},
      {"sign_token", geetestSignToken(cfg.GeetestCaptchaKey, payload->LotNumber)},
  });
  net::HttpRequest request{
      .method = "POST",
      .url = cfg.GeetestAPIServer + "/validate?captcha_id=" + net::QueryEscape(cfg.GeetestCaptchaID),
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
      .body = std::move(form),
      .timeout = deadline,
  };

  net::HttpResponse reply;
  try {
    reply = net::HttpClient().Do(request);
  } catch (const net::Error& e) {
    return handleCaptchaUnavailable(cfg, logger, std::string("geetest request failed: ") + e.what());
  }
  if (reply.status != 200) {
    return handleCaptchaUnavailable(cfg, logger, "geetest non-200: " + std::to_string(reply.status));
  }

  std::string result;
  std::string reason;
  try {
    nlohmann::json body = http::ParseJSON<nlohmann::json>(reply.body);
    if (!body.is_object()) throw std::invalid_argument("reply is not a JSON object");
    // Only the two text fields are read; a field of another type is a decoding failure.
    if (auto it = body.find("result"); it != body.end() && !it->is_null()) result = it->get<std::string>();
    if (auto it = body.find("reason"); it != body.end() && !it->is_null()) reason = it->get<std::string>();
  } catch (const std::exception& e) {
    return handleCaptchaUnavailable(cfg, logger, std::string("geetest decode failed: ") + e.what());
  }

  if (result == "success") return;
  throw HTTPError(400, "人机验证失败：" + (reason.empty() ? std::string("人机验证未通过") : reason));
}

}  // namespace orv::identity
