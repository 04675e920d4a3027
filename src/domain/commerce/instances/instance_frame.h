#pragma once
// How the instance routes read the caller, path ids and bodies. Readers given the response write
// their own failure reply and return nothing; the handler then stops:
//
//   auto ids = userAndInstanceID(res, req);              // 401 / 400 "请求参数不正确"
//   if (!ids) return;
//   auto payload = decodePayload(res, req);              // {} without a body
//   if (!payload) return;
//   h.answer(res, [&] { return Json(ResetInstancePassword(*h.service, ids->user, ids->instance, *payload)); });

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/values.h"
#include "http/message.h"

namespace orv::commerce {

struct InstanceCaller {
  std::int64_t user = 0;
  std::int64_t instance = 0;
  std::int64_t sub = 0;  // disk, NAT rule, snapshot or cron id, when the route has one
};

// The caller (401 "Could not validate credentials"), then the `instance_id` path parameter
// (parseID: 400 "请求参数不正确").
std::optional<InstanceCaller> userAndInstanceID(http::Response& res, const http::Request& req);
// userAndInstanceID, then the path parameter `param` into `sub` ("nat_acl_id", "snapshot_id", ...).
std::optional<InstanceCaller> userInstanceAndPathID(http::Response& res, const http::Request& req,
                                                    std::string_view param);
// userInstanceAndPathID with "disk_id".
std::optional<InstanceCaller> userInstanceDiskID(http::Response& res, const http::Request& req);
// The caller is an administrator acting as the user (read-only session).
bool isImpersonation(const http::Request& req);

// The request carries a body: Transfer-Encoding is set, or Content-Length is not 0 (a request
// handed over without either counts by its body text).
bool hasRequestBody(const http::Request& req);

// One JSON value read from the body into a record (null or an object; members the record lacks
// ignored, anything after the first value unread). An empty body, invalid JSON or a member of the
// wrong kind answers 400 "请求参数不正确".
template <class T, class Shape>
std::optional<T> decodeInstanceJSON(http::Response& res, const http::Request& req, Shape shape) {
  if (TrimSpace(req.body).empty()) {
    writeBadRequestBody(res);
    return std::nullopt;
  }
  return decodeRequestBody<T>(res, req, shape);
}
// decodeInstanceJSON when hasRequestBody, else the record's defaults.
template <class T, class Shape>
std::optional<T> decodeOptionalInstanceJSON(http::Response& res, const http::Request& req, Shape shape) {
  if (!hasRequestBody(req)) return shape(Json(nullptr));
  return decodeInstanceJSON<T>(res, req, shape);
}

// The generic action payload: {} without a body; else the body object's `payload` member when
// that is an object, otherwise the whole body object. 400 for a body that is not an object.
std::optional<Json> decodePayload(http::Response& res, const http::Request& req);

// ---- request records ----

struct PluginManageActionRequest {
  Json payload = Json::object();
};
struct UpdateAutoRenewRequest {
  bool auto_renew = false;
};
struct RenewPreviewRequest {
  std::int64_t cycles = 1;
};
struct RenewInstanceRequest {
  std::int64_t cycles = 1;
};
struct RefundInstanceRequest {
  std::optional<std::string> reason;
};

PluginManageActionRequest pluginManageActionRequest(const Json& body);
UpdateAutoRenewRequest updateAutoRenewRequest(const Json& body);
RenewPreviewRequest renewPreviewRequest(const Json& body);
RenewInstanceRequest renewInstanceRequest(const Json& body);
RefundInstanceRequest refundInstanceRequest(const Json& body);

}  // namespace orv::commerce
