#include "response/response.h"

#include "response/json_text.h"

namespace orv::response {

namespace {

constexpr const char* kJSONType = "application/json; charset=utf-8";

// Appends compact JSON text as dump() writes it, into a buffer that may already hold text.
void AppendJSON(std::string& out, const Json& value) {
  nlohmann::detail::serializer<Json> s(nlohmann::detail::output_adapter<char>(out), ' ',
                                       nlohmann::json::error_handler_t::replace);
  s.dump(value, false, false, 0);
}

}  // namespace

std::string EncodeJSON(const Json& value) {
  std::string out;
  AppendJSON(out, value);
  EscapeHTMLInJSONInPlace(out);
  out.push_back('\n');
  return out;
}

void WriteJSON(http::Response& res, int status, const Json& value) {
  res.headers.Set("Content-Type", kJSONType);
  res.status = status;
  res.body = EncodeJSON(value);
}

void Write(http::Response& res, int status_code, int code, std::string_view message, const Json& data) {
  // The envelope is written around the data's text rather than built as a second tree (which
  // would copy the data); the bytes are those of dump() on {"code","message","data"}.
  std::string out;
  out.reserve(64);
  out.append("{\"code\":").append(std::to_string(code)).append(",\"message\":");
  AppendJSON(out, Json(message));
  out.append(",\"data\":");
  AppendJSON(out, data);
  out.push_back('}');
  EscapeHTMLInJSONInPlace(out);
  out.push_back('\n');
  res.headers.Set("Content-Type", kJSONType);
  res.status = status_code;
  res.body = std::move(out);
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
