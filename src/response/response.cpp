#include "response/response.h"

namespace orv::response {

std::string EncodeJSON(const Json& value) {
  std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 1);
  // These characters only occur inside strings, so escaping them in the output text is exact.
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') out.append("\\u003c");
    else if (c == '>') out.append("\\u003e");
    else if (c == '&') out.append("\\u0026");
    else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out.append(raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029");
      i += 2;
    } else {
      out.push_back(c);
    }
  }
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
