#include "domain/identity/handler_helpers.h"

#include <any>
#include <memory>
#include <sstream>

#include "db/error.h"
#include "db/value_refusal.h"
#include "domain/identity/http_error.h"
#include "http/json_body.h"
#include "http/server.h"
#include "middleware/auth.h"
#include "redis/redis.h"
#include "response/response.h"

namespace orv::identity {
namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const Json* BodyFields::Find(std::string_view key) const {
  if (!body_.is_object()) return nullptr;
  auto it = body_.find(key);
  if (it != body_.end()) return &*it;
  for (auto i = body_.begin(); i != body_.end(); ++i) {
    if (EqualFoldASCII(i.key(), key)) return &i.value();
  }
  return nullptr;
}

std::string BodyFields::Text(std::string_view key) const {
  auto v = OptText(key);
  return v ? *v : std::string();
}

std::optional<std::string> BodyFields::OptText(std::string_view key) const {
  const Json* v = Find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw BodyError("field " + std::string(key) + " is not a text");
  return v->get<std::string>();
}

std::optional<GeetestPayload> BodyFields::Captcha(std::string_view key) const {
  const Json* v = Find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_object()) throw BodyError("field " + std::string(key) + " is not an object");
  BodyFields f(*v);
  GeetestPayload p;
  p.LotNumber = f.Text("lot_number");
  p.CaptchaOutput = f.Text("captcha_output");
  p.PassToken = f.Text("pass_token");
  p.GenTime = f.Text("gen_time");
  return p;
}

void badRequest(http::Response& res) { response::Detail(res, 400, "请求参数不正确"); }

bool decodeJSON(http::Response& res, const http::Request& req, Json& out) {
  try {
    out = http::ParseLeadingJSON<Json>(req.body);  // one value; the rest of the body is not read
  } catch (const std::exception&) {
    badRequest(res);
    return false;
  }
  if (!out.is_object() && !out.is_null()) {
    badRequest(res);
    return false;
  }
  return true;
}

std::optional<User> currentUser(http::Response& res, const http::Request& req) {
  const middleware::Principal* p = middleware::PrincipalFromContext(req);
  if (p) {
    if (const auto* user = std::any_cast<std::shared_ptr<const User>>(&p->User); user && *user) return **user;
  }
  response::Detail(res, 401, "Could not validate credentials");
  return std::nullopt;
}

void writeResult(http::Response& res, const Json& data) { response::OK(res, data); }

void writeError(http::Response& res, const log::LoggerPtr& logger, const std::exception& err) {
  if (const auto* h = dynamic_cast<const HTTPError*>(&err)) {
    response::Detail(res, h->Status, h->Detail);
    return;
  }
  try {
    std::rethrow_if_nested(err);
  } catch (const HTTPError& h) {
    response::Detail(res, h.Status, h.Detail);
    return;
  } catch (...) {
  }
  if (db::IsCommitUnknown(err)) {
    if (logger) logger->Error("identity handler error", {{"error", err.what()}, {"outcome", "unknown"}});
    response::OutcomeUnknown(res);
    return;
  }
  if (db::IsUnreachable(err) || redis::IsUnreachable(err)) {
    // A store that cannot be reached now: the request may be sent again once it is back.
    if (logger) logger->Warn("identity handler error", {{"error", err.what()}, {"outcome", "unavailable"}});
    response::Unavailable(res);
    return;
  }
  if (db::IsRefusedColumnValue(err)) {
    if (logger) logger->Warn("identity handler error", {{"error", err.what()}});
    badRequest(res);
    return;
  }
  if (const auto* e = dynamic_cast<const db::Error*>(&err); e && (e->IsDeadlock() || e->IsLockWaitTimeout())) {
    // A deadlock victim or a lock wait that ran out: the transaction was rolled back, so nothing
    // was done and it may be sent again.
    if (logger) logger->Warn("identity handler error", {{"error", err.what()}});
    response::Detail(res, 503, http::kServerBusyDetail);
    return;
  }
  if (logger) logger->Error("identity handler error", {{"error", err.what()}});
  response::Detail(res, 500, "服务异常，请稍后重试");
}

void writeError(http::Response& res, const log::LoggerPtr& logger, std::exception_ptr err) {
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    writeError(res, logger, e);
  } catch (...) {
    writeError(res, logger, std::runtime_error("unknown error"));
  }
}

void respond(http::Response& res, const log::LoggerPtr& logger, const std::function<Json()>& op) {
  Json data;
  try {
    data = op();
  } catch (const std::exception& e) {
    writeError(res, logger, e);
    return;
  } catch (...) {
    writeError(res, logger, std::current_exception());
    return;
  }
  writeResult(res, data);
}

}  // namespace orv::identity
