#include "domain/commerce/core/request_helpers.h"

#include <cctype>
#include <cstdint>

#include "domain/commerce/core/values.h"
#include "http/json_body.h"
#include "middleware/auth.h"
#include "response/response.h"

namespace orv::commerce {

std::optional<std::int64_t> pathID(std::string_view text) {
  // int64FromAny of a JSON number kept as text parses untrimmed, with a sign allowed.
  std::optional<std::int64_t> id = int64FromAny(JSONNumber{std::string(text)});
  if (!id || *id <= 0) return std::nullopt;
  return id;
}

std::optional<std::int64_t> parseID(http::Response& res, std::string_view text) {
  std::optional<std::int64_t> id = pathID(text);
  if (!id) response::Detail(res, 400, "请求参数不正确");
  return id;
}

std::int64_t queryInt(std::string_view text, std::int64_t fallback, std::int64_t min, std::int64_t max) {
  std::int64_t v = int64FromAny(text).value_or(fallback);
  if (v < min) v = min;
  if (v > max) v = max;
  return v;
}

std::string trimmedQuery(const http::Request& req, std::string_view key) { return std::string(TrimSpace(req.Query(key))); }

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

// ---- typed request bodies ----

namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

const Json* bodyMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end()) {
    for (it = obj.begin(); it != obj.end(); ++it) {
      if (equalFoldASCII(it.key(), key)) break;
    }
  }
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

std::int64_t bodyIntValue(const Json& v) {
  if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX)) throw BadRequestBody{};
  return v.get<std::int64_t>();
}

std::optional<std::int64_t> bodyInt(const Json& obj, std::string_view key) {
  const Json* v = bodyMember(obj, key);
  if (!v) return std::nullopt;
  return bodyIntValue(*v);
}

std::optional<bool> bodyBool(const Json& obj, std::string_view key) {
  const Json* v = bodyMember(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) throw BadRequestBody{};
  return v->get<bool>();
}

std::optional<std::string> bodyText(const Json& obj, std::string_view key) {
  const Json* v = bodyMember(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw BadRequestBody{};
  return v->get<std::string>();
}

void writeBadRequestBody(http::Response& res) { response::Detail(res, 400, "请求参数不正确"); }

void writeRefusedBody(http::Response& res, const HTTPError& refusal) {
  response::Detail(res, refusal.Status, refusal.Detail);
}

void checkRequestIDCount(const Json& list) {
  if (list.size() > kMaxRequestIDs) throw HTTPError(400, kTooManyIDs);
}

std::vector<std::int64_t> bodyIDList(const Json& obj, std::string_view key) {
  std::vector<std::int64_t> out;
  const Json* v = bodyMember(obj, key);
  if (!v) return out;
  if (!v->is_array()) throw BadRequestBody{};
  checkRequestIDCount(*v);
  out.reserve(v->size());
  for (const Json& id : *v) out.push_back(bodyIntValue(id));
  return out;
}

std::optional<Json> parseRequestBody(http::Response& res, const http::Request& req) {
  try {
    Json body = http::ParseLeadingJSON<Json>(req.body);
    if (body.is_null() || body.is_object()) return body;
  } catch (const std::exception&) {
  }
  writeBadRequestBody(res);
  return std::nullopt;
}

}  // namespace orv::commerce
