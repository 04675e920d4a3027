#include "domain/commerce/core/request_helpers.h"

#include "domain/commerce/core/values.h"
#include "middleware/auth.h"
#include "response/response.h"

namespace orv::commerce {

std::optional<std::int64_t> parseID(http::Response& res, std::string_view text) {
  // int64FromAny of a JSON number kept as text parses untrimmed, with a sign allowed.
  std::optional<std::int64_t> id = int64FromAny(JSONNumber{std::string(text)});
  if (!id || *id <= 0) {
    response::Detail(res, 400, "请求参数不正确");
    return std::nullopt;
  }
  return id;
}

std::int64_t queryInt(std::string_view text, std::int64_t fallback, std::int64_t min, std::int64_t max) {
  std::int64_t v = int64FromAny(text).value_or(fallback);
  if (v < min) v = min;
  if (v > max) v = max;
  return v;
}

bool queryBool(std::string_view text) {
  std::string t = ToLowerASCII(TrimSpace(text));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

std::optional<std::int64_t> queryInt64Ptr(std::string_view text) { return int64FromAny(text); }

std::optional<std::int64_t> notificationUserID(http::Response& res, const http::Request& req) {
  const middleware::Principal* p = middleware::PrincipalFromContext(req);
  if (p == nullptr || p->ID <= 0) {
    response::Detail(res, 401, "Could not validate credentials");
    return std::nullopt;
  }
  return p->ID;
}

std::optional<std::pair<std::int64_t, std::int64_t>> notificationUserAndID(http::Response& res,
                                                                          const http::Request& req,
                                                                          std::string_view param) {
  auto user = notificationUserID(res, req);
  if (!user) return std::nullopt;
  auto id = parseID(res, req.PathParam(param));
  if (!id) return std::nullopt;
  return std::make_pair(*user, *id);
}

}  // namespace orv::commerce
