#include "response/response.h"

#include "response/json_text.h"

namespace orv::response {

std::string EncodeJSON(const Json& value) {
  std::string out = EscapeHTMLInJSON(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  out.push_back('\n');
  return out;
}

void WriteJSON(http::Response& res, int status, const Json& value) {
  res.headers.Set("Content-Type", "application/json; charset=utf-8");
  res.status = status;
  res.body = EncodeJSON(value);
}

void Write(http::Response& res, int status_code, int code, std::string_view message, const Json& data) {
  Json env;
  env["code"] = code;
  env["message"] = message;
  env["data"] = data;
  WriteJSON(res, status_code, env);
}

void OK(http::Response& res, const Json& data) { Write(res, 200, 200, "success", data); }

void Error(http::Response& res, int status, std::string_view message) {
  Write(res, status, status, message.empty() ? http::StatusText(status) : message, nullptr);
}

void Detail(http::Response& res, int status, const Json& detail) {
  Json body;
  if (detail.is_null() || (detail.is_string() && detail.get_ref<const std::string&>().empty())) {
    body["detail"] = http::StatusText(status);
  } else {
    body["detail"] = detail;
  }
  WriteJSON(res, status, body);
}

void Detail(http::Response& res, int status, std::string_view detail) { Detail(res, status, Json(detail)); }

}  // namespace orv::response
