// Caller, path ids and bodies of the instance routes.
#include "domain/commerce/instances/instance_frame.h"

#include "domain/commerce/core/values.h"
#include "middleware/auth.h"
#include "response/response.h"

namespace orv::commerce {

// Turns an instance route's request into typed values in two stages. The id readers build on one
// another, from caller and instance up to a third path id, and the body readers then yield either
// a free-form payload or a small record with defaults filled in. No state is kept between calls.
std::optional<InstanceCaller> userAndInstanceID(http::Response& res, const http::Request& req) {
  auto ids = notificationUserAndID(res, req, "instance_id");
  if (!ids) return std::nullopt;
  return InstanceCaller{ids->first, ids->second, 0};
}

std::optional<InstanceCaller> userInstanceAndPathID(http::Response& res, const http::Request& req,
                                                    std::string_view param) {
  auto ids = userAndInstanceID(res, req);
  if (!ids) return std::nullopt;
  // Parsed only after the caller and instance id have passed, so a request gets at most one
  // failure reply.
  auto sub = parseID(res, req.PathParam(param));
  if (!sub) return std::nullopt;
  ids->sub = *sub;
  return ids;
}

std::optional<InstanceCaller> userInstanceDiskID(http::Response& res, const http::Request& req) {
  return userInstanceAndPathID(res, req, "disk_id");
}

bool isImpersonation(const http::Request& req) {
  const middleware::Principal* p = middleware::PrincipalFromContext(req);
  return p != nullptr && p->ImpersonatorID.has_value();
}

bool hasRequestBody(const http::Request& req) {
  if (req.headers.Has("Transfer-Encoding")) return true;
  // Compared as text, and a stated length outranks the actual body: "5" with an empty body still
  // counts as one, which decodePayload then answers with 400 instead of {}.
  if (auto length = req.headers.Find("Content-Length")) return TrimSpace(*length) != "0";
  return !req.body.empty();
}

std::optional<Json> decodePayload(http::Response& res, const http::Request& req) {
  if (!hasRequestBody(req)) return Json::object();
  auto body = decodeInstanceJSON<Json>(res, req, [](const Json& b) { return b; });
  if (!body) return std::nullopt;
  // Must precede the object check, which would refuse a JSON null.
  if (body->is_null()) return Json::object();
  // The payload is an object: a list or a scalar sent as the body is a bad request.
  if (!body->is_object()) {
    response::Detail(res, 400, "请求参数不正确");
    return std::nullopt;
  }
  // {"payload":{"a":1}} yields {"a":1}, while {"payload":5,"a":1} comes back whole, its payload
  // member included.
  if (auto inner = body->find("payload"); inner != body->end() && inner->is_object()) return *inner;
  return body;
}

PluginManageActionRequest pluginManageActionRequest(const Json& body) {
  PluginManageActionRequest r;
  if (const Json* payload = bodyMember(body, "payload")) {
    // Stricter than decodePayload, which falls back to the whole body here.
    if (!payload->is_object()) throw BadRequestBody{};
    r.payload = *payload;
  }
  return r;
}

UpdateAutoRenewRequest updateAutoRenewRequest(const Json& body) {
  return UpdateAutoRenewRequest{bodyBool(body, "auto_renew").value_or(false)};
}

RenewPreviewRequest renewPreviewRequest(const Json& body) {
  return RenewPreviewRequest{bodyInt(body, "cycles").value_or(1)};
}

RenewInstanceRequest renewInstanceRequest(const Json& body) {
  // value_or replaces an absent count, not a zero one.
  return RenewInstanceRequest{bodyInt(body, "cycles").value_or(1)};
}

RefundInstanceRequest refundInstanceRequest(const Json& body) { return RefundInstanceRequest{bodyText(body, "reason")}; }

}  // namespace orv::commerce
