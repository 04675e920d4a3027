#pragma once
// The identity error that carries its own reply: a status and a detail (text, or an object for
// some real-name verification refusals). Handlers answer it as {"detail": Detail}.

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace orv::identity {

class HTTPError : public std::runtime_error {
 public:
  HTTPError(int status, const std::string& detail) : std::runtime_error(detail), Status(status), Detail(detail) {}
  HTTPError(int status, nlohmann::ordered_json detail)
      : std::runtime_error(Text(detail)), Status(status), Detail(std::move(detail)) {}
  HTTPError(int status, const char* detail) : HTTPError(status, std::string(detail)) {}

  int Status;
  nlohmann::ordered_json Detail;

 private:
  // A text detail prints unchanged; anything else as its JSON text.
  static std::string Text(const nlohmann::ordered_json& d) {
    return d.is_string() ? d.get<std::string>() : d.dump();
  }
};

// Refusal texts shared by several operations.
inline constexpr char kBadInput[] = "请求参数不正确";
inline constexpr char kBanned[] = "账户已被封禁";
inline constexpr char kBadCode[] = "验证码错误或已失效";
// Every road that would create an account while `platform.registration_enabled` is off.
inline constexpr char kRegistrationClosed[] = "当前暂停新用户注册";

// Refusals shared by several operations.
inline HTTPError ErrDatabaseDisabled() { return HTTPError(503, "数据库未启用"); }
inline HTTPError ErrRedisDisabled() { return HTTPError(503, "Redis 未启用"); }
inline HTTPError ErrRegistrationClosed() { return HTTPError(403, kRegistrationClosed); }

}  // namespace orv::identity
