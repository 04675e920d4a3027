// The ZJMF finance panel client: a login for a JWT, then one request with PHP-style nested forms.
#include <exception>
#include <string>

#include "domain/commerce/core/values.h"
#include "domain/commerce/upstream/client.h"
#include "net/http_client.h"

namespace orv::commerce {

namespace {

constexpr std::string_view kZJMFUserAgent = "VEXA-ZJMF-Finance/1.0";

// Descends to the scalars and spells the path into the field name: {"a": {"b": [1, 2]}} becomes
// the field a[b][] with the values 1 and 2. An empty object or list adds no field.
void addNested(FormValues& form, const std::string& name, const Json& value) {
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) addNested(form, name + "[" + k + "]", v);
  } else if (value.is_array()) {
    for (const auto& element : value) addNested(form, name + "[]", element);
  } else if (value.is_boolean()) {
    // PHP takes the non-empty text "false" for true, so booleans travel as 1 and 0.
    form[name].push_back(value.get<bool>() ? "1" : "0");
  } else {
    form[name].push_back(plainText(value));  // null gives the empty value
  }
}


}  // namespace

FormValues nestedFormValues(const Json& payload) {
  FormValues form;
  // Without member names there is nothing to name a field by, so any other payload gives an empty
  // form.
  if (!payload.is_object()) return form;
  for (const auto& [key, value] : payload.items()) addNested(form, key, value);
  return form;
}

// Judges the body alone; callers test the HTTP status separately. A body without a readable
// "status" is no success.
bool zjmfSuccess(const Json& body) {
  if (!body.is_object() || body.empty()) return false;
  auto it = body.find("status");
  if (it == body.end()) return false;
  auto status = int64FromAny(*it);
  return status && (*status == 200 || *status == 1001);
}

// The first key with a non-blank value wins: {"msg": " ", "error": "denied"} gives "denied". With
// none, or a body that is no object, a snippet of the raw text stands in, so an HTML error page
// still leaves a trace.
std::string upstreamMessage(const Json& body, std::string_view text) {
  if (body.is_object()) {
    for (const char* key : {"msg", "message", "error", "status"}) {
      auto it = body.find(key);
      if (it == body.end()) continue;
      std::string word(TrimSpace(plainText(*it)));
      if (!word.empty()) return word;
    }
  }
  return trimmedSnippet(text, 200);
}

// The reply is returned unjudged: a refusal by the panel is not thrown here, so a caller has to
// test StatusCode and zjmfSuccess itself.
upstreamCallResult zjmfRequest(const upstreamHTTPClient& client, const CloudServer& server, const std::string& jwt,
                               std::string_view path, std::string_view method, const Json& payload) {
  knowPeerSecrets(client, server, jwt);
  net::HttpRequest request =
      upstreamFormRequest(method, baseURL(server) + std::string(path), nestedFormValues(payload), kZJMFUserAgent);
  // zjmfLogin has no token yet and passes an empty one, which leaves the header out.
  if (!jwt.empty()) request.headers.emplace_back("Authorization", "Bearer " + jwt);
  return sendUpstream(client, std::move(request), "魔方财务调用失败：");
}

// Tries the login paths in order and returns the first token. A path that throws while being
// called, or answers 404 with another still to come, gives way to the next; any other refusal ends
// the login at once, so rejected credentials are not sent to a second path.
std::string zjmfLogin(const upstreamHTTPClient& client, const CloudServer& server, const std::string& password) {
  const bool resource = server.AccountType == "resource";
  Json form = {{"username", server.Username}, {"password", password}};
  if (resource) form["type"] = "agent";
  const std::vector<std::string> paths =
      resource ? std::vector<std::string>{"/resource_login", "/resource_login_supplier"}
               : std::vector<std::string>{"/zjmf_api_login"};

  // Kept as a pointer so that the failure can be thrown again with its own type after the loop.
  std::exception_ptr lastError;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const bool last = i + 1 == paths.size();
    upstreamCallResult reply;
    try {
      reply = zjmfRequest(client, server, "", paths[i], "POST", form);
    } catch (const UpstreamError&) {
      lastError = std::current_exception();
      continue;
    } catch (const net::Error&) {
      lastError = std::current_exception();
      continue;
    }
    // A 404 from the last path is not caught here but falls to the next check, which reports it as
    // a refused login.
    if (reply.StatusCode == 404 && !last) {
      lastError = std::make_exception_ptr(UpstreamError("login endpoint " + paths[i] + " returned 404"));
      continue;
    }
    if (!net::is2xx(reply.StatusCode) || !zjmfSuccess(reply.Body)) {
      throw UpstreamError("魔方财务登录失败：" + upstreamMessage(reply.Body, reply.Text));
    }
    std::string jwt;
    if (auto it = reply.Body.find("jwt"); it != reply.Body.end()) jwt = std::string(TrimSpace(plainText(*it)));
    // A success without a token is a failure too, as the requests that follow would go out without
    // authorization.
    if (jwt.empty()) throw UpstreamError("魔方财务登录失败：响应未包含 jwt");
    return jwt;
  }
  // Reached only when the last path threw, so lastError is set: the list of paths is never empty,
  // and each other end of the last round returns or throws.
  std::rethrow_exception(lastError);
}

// Logs in anew for each call and keeps no token, so one call costs at least two requests, both
// through the same client.
upstreamCallResult CallZJMFAPI(const CloudServer& server, std::string_view path, std::string_view method,
                               const Json& payload, std::chrono::milliseconds timeout) {
  const std::string password = upstreamPassword(server, "upstream password decrypt failed: ");
  const upstreamHTTPClient client = newUpstreamHTTPClient(timeout);
  const std::string jwt = zjmfLogin(client, server, password);
  return zjmfRequest(client, server, jwt, path, method, payload);
}

// Unlike zjmfRequest this judges the reply: what it returns is a 2xx answer that zjmfSuccess
// accepted, and anything else is thrown with the panel's message.
upstreamCallResult zjmfProvisionDefault(const upstreamHTTPClient& client, const CloudServer& server,
                                        const std::string& jwt, std::string_view hostID, std::string_view action,
                                        const Json& payload) {
  Json form = {{"id", std::string(hostID)}, {"func", std::string(action)}, {"is_api", 1}};
  if (payload.is_object()) {
    for (const auto& [k, v] : payload.items()) form[k] = v;
  }
  upstreamCallResult reply = zjmfRequest(client, server, jwt, "/provision/default", "POST", form);
  if (net::is2xx(reply.StatusCode) && zjmfSuccess(reply.Body)) return reply;
  throw UpstreamError("zjmf " + std::string(action) + " failed: " + upstreamMessage(reply.Body, reply.Text));
}

upstreamCallResult submitZJMFRenew(const CloudServer& server, const Instance& instance) {
  // Tested before the password is decrypted and the login made, so an instance without a host
  // causes no request to the panel.
  if (!instance.UpstreamID) throw HTTPError(400, "实例尚未开通，无法续费");
  const std::string password = upstreamPassword(server, "上游节点密码解密失败：");
  const upstreamHTTPClient client = newUpstreamHTTPClient(std::chrono::seconds(45));
  const std::string jwt = zjmfLogin(client, server, password);
  // The panel's answer goes back unjudged; only a failed login or a failed call throws, so the
  // caller decides whether the renewal was accepted.
  return zjmfRequest(client, server, jwt, "/v1/hosts/" + std::to_string(*instance.UpstreamID) + "/renew", "POST",
                     Json{{"billingcycle", instance.Cycle}});
}

upstreamCallResult submitZJMFCancel(const CloudServer& server, const Instance& instance, std::string_view reason,
                                    UpstreamDeadline earlier) {
  if (!instance.UpstreamID) throw HTTPError(400, "实例尚未开通，无法取消");
  const std::string password = upstreamPassword(server, "上游节点密码解密失败：");
  const upstreamHTTPClient client = newUpstreamHTTPClient(std::chrono::seconds(30), earlier);
  const std::string jwt = zjmfLogin(client, server, password);
  // A blank reason is replaced by a fixed one, while a reason with text is sent as given, without
  // trimming.
  Json form = {{"id", std::to_string(*instance.UpstreamID)},
               {"type", "Immediate"},
               {"reason", TrimSpace(reason).empty() ? std::string("立即删除") : std::string(reason)}};
  return zjmfRequest(client, server, jwt, "/host/cancel", "POST", form);
}

}  // namespace orv::commerce
