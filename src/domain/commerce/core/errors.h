#pragma once
// The commerce error that carries its own reply: a status and a detail (mostly a Chinese message
// text, sometimes an object such as {"code", "message", ...}). Handlers answer it as
// {"detail": Detail}; every other failure becomes 500 "服务异常，请稍后重试".
//
// An HTTPError may travel wrapped: inside a catch block, WrapCurrent("checkout") rethrows the
// current exception nested in one whose text is "checkout: <inner text>", and the handlers still
// find the inner HTTPError (FindHTTPError looks through std::nested_exception chains).

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace orv::commerce {

using Json = nlohmann::ordered_json;

// The detail of a 400 for a request body or value of the wrong shape.
inline constexpr char kBadRequest[] = "请求参数不正确";

class HTTPError : public std::runtime_error {
 public:
  HTTPError(int status, const std::string& detail) : std::runtime_error(detail), Status(status), Detail(detail) {}
  HTTPError(int status, const char* detail) : HTTPError(status, std::string(detail)) {}
  HTTPError(int status, Json detail) : std::runtime_error(Text(detail)), Status(status), Detail(std::move(detail)) {}

  // The detail as text, for logs and wrapped messages: a text unchanged, anything else as JSON.
  std::string Error() const { return what(); }

  int Status;
  Json Detail;

 private:
  static std::string Text(const Json& d) { return d.is_string() ? d.get<std::string>() : d.dump(); }
};

// 503 "数据库未启用": the database is switched off.
inline HTTPError ErrDatabaseDisabled() { return HTTPError(503, "数据库未启用"); }

// The HTTPError that `e` is or wraps, if any.
std::optional<HTTPError> FindHTTPError(const std::exception_ptr& e);
// Whether `e` is or wraps a database refusal of a value for its column (SQLSTATE class 22: too
// long, out of range, not valid in the column's character set). Every value reaches the database
// as a bound parameter taken from the request, so such a refusal is the caller's bad input.
bool IsRefusedColumnValue(const std::exception_ptr& e);
// The text of an error for logs: what() of a std::exception, else "unknown error".
std::string ErrorText(const std::exception_ptr& e);
// Rethrows the exception being handled, nested in a std::runtime_error whose text is
// "<prefix>: <inner text>". Call only inside a catch block.
[[noreturn]] void WrapCurrent(std::string_view prefix);

}  // namespace orv::commerce
