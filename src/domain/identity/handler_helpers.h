#pragma once
// Helpers of the account handlers (shared with the real-name verification handlers): read the
// body and the caller, write the envelope or the error reply.
//
//   void Handler::login(http::Request& req, http::Response& res) {
//     LoginRequest body;
//     if (!decode(res, req, body)) return;                     // 400 written
//     respond(res, logger_, [&] { return service_->Login(...).ToJSON(); });
//   }

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "domain/identity/captcha.h"
#include "domain/identity/models.h"
#include "http/message.h"
#include "log/logger.h"

namespace orv::identity {

// A body field of the wrong JSON type.
class BodyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Typed reads of a decoded body object. A key matches exactly, else ignoring ASCII case; absent
// keys and null read as empty. A value of another JSON type throws BodyError.
class BodyFields {
 public:
  explicit BodyFields(const Json& body) : body_(body) {}
  std::string Text(std::string_view key) const;
  std::optional<std::string> OptText(std::string_view key) const;
  std::optional<GeetestPayload> Captcha(std::string_view key = "captcha") const;
  // The raw value, or nullptr when absent.
  const Json* Find(std::string_view key) const;

 private:
  const Json& body_;
};

// Reads one JSON value from the body (what follows it is ignored). The value must be an object
// or null (a record with every field empty). Otherwise writes 400 {"detail":"请求参数不正确"}.
bool decodeJSON(http::Response& res, const http::Request& req, Json& out);

// decodeJSON, then `T::Read(const BodyFields&)`; a wrongly typed field writes the same 400.
template <class T>
bool decode(http::Response& res, const http::Request& req, T& target);

// A copy of the identity user that the guard stored; writes 401 "Could not validate credentials"
// when there is none.
std::optional<User> currentUser(http::Response& res, const http::Request& req);

// 200 {"code":200,"message":"success","data":data}
void writeResult(http::Response& res, const Json& data);
// HTTPError (also nested): its status and {"detail": ...}. The database or Redis unreachable or
// not answering in time: 503 {"detail":"服务暂时不可用，请稍后重试"}, logged as a warning. A value
// the database refused for its column: 400 {"detail":"请求参数不正确"}, logged as a warning.
// Anything else is logged as "identity handler error" and answered 500 {"detail":"服务异常，请稍后重试"}.
void writeError(http::Response& res, const log::LoggerPtr& logger, const std::exception& err);
void writeError(http::Response& res, const log::LoggerPtr& logger, std::exception_ptr err);

// Runs `op` (returning the reply data) and writes its result or its error.
void respond(http::Response& res, const log::LoggerPtr& logger, const std::function<Json()>& op);

void badRequest(http::Response& res);

template <class T>
bool decode(http::Response& res, const http::Request& req, T& target) {
  Json body;
  if (!decodeJSON(res, req, body)) return false;
  try {
    target = T::Read(BodyFields(body));
  } catch (const BodyError&) {
    badRequest(res);
    return false;
  }
  return true;
}

}  // namespace orv::identity
