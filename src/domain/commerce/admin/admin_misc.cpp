#include "domain/commerce/admin/admin_misc.h"

#include "domain/commerce/admin/frame.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/values.h"
#include "middleware/auth.h"

namespace orv::commerce {

namespace {

void WriteJSON(http::Response& res, const Json& body) {
  res.headers.Set("Content-Type", "application/json; charset=utf-8");
  res.WriteHeader(200);
  res.Write(body.dump());
}

// Form fields of an application/x-www-form-urlencoded body, first value of each key.
std::optional<Json> FormPayload(const std::string& body) {
  http::Request fake = http::NewRequest("GET", "/?" + body);
  Json out = Json::object();
  std::string_view rest = body;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    if (key.empty() || out.contains(key)) continue;
    out[key] = fake.Query(key);
  }
  return out;
}

}  // namespace

http::Handler SyncHostHandler(std::shared_ptr<DownstreamHandler> h) {
  return [h](http::Request& req, http::Response& res) {
    std::optional<Json> payload;
    if (req.headers.Get("Content-Type").find("json") != std::string::npos) {
      try {
        payload = Json::parse(req.body);
        if (!payload->is_object()) payload.reset();
      } catch (const std::exception&) {
      }
    } else {
      payload = FormPayload(req.body);
    }
    if (!payload) {
      WriteJSON(res, {{"status", 400}, {"msg", "invalid payload"}});
      return;
    }
    const std::string msg = "downstream host sync is not available";
    if (h->logger) h->logger->Warn("downstream host sync rejected", {{"error", msg}});
    WriteJSON(res, {{"status", 501}, {"msg", msg}});
  };
}

http::Handler ImpersonateUserHandler(std::shared_ptr<AdminHandler> h) {
  return [h](http::Request& req, http::Response& res) {
    auto userID = parseID(res, req.PathParam("user_id"));
    if (!userID) return;
    Json body;
    if (!decodeAdminObject(res, req, body)) return;
    try {
      if (!h->impersonator) throw HTTPError(503, "impersonation is not configured");
      const auto* caller = middleware::PrincipalFromContext(req);
      const std::int64_t operatorID = caller ? caller->ID : 0;
      h->writeResult(res, h->impersonator->ImpersonateUser(operatorID, *userID, stringFromMap(body, "reason"),
                                                           req.RemoteIP(), req.headers.Get("User-Agent")));
    } catch (...) {
      h->writeError(res, std::current_exception());
    }
  };
}

}  // namespace orv::commerce
