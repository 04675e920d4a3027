// The DCIM cloud node client: a login for an access token, then one request carrying it.
#include <string>

#include "domain/commerce/core/values.h"
#include "domain/commerce/upstream/client.h"

namespace orv::commerce {

namespace {

constexpr std::string_view kUserAgent = "Lumora-Cloud/1.0";

// Only this exact word marks an agent account (reached through index.php).
bool isAgent(const CloudServer& server) { return server.AccountType == "agent"; }

// Strips every double quote at both ends, not just one pair, and decodes no escapes. Text made
// only of quotes becomes empty. The result is a view into the argument, so the caller must copy it
// while that text is alive.
std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string dcimURL(const CloudServer& server, std::string_view path) {
  const std::string base = baseURL(server);
  // The agent route travels inside a query, so its own "?" has to become "&": "/clouds/12?x=1"
  // gives base + "/index.php?path=clouds/12&x=1". The route is inserted as it stands, without
  // percent-encoding.
  if (isAgent(server)) {
    if (path.starts_with('/')) path.remove_prefix(1);
    auto q = path.find('?');
    if (q == std::string_view::npos) return base + "/index.php?path=" + std::string(path);
    return base + "/index.php?path=" + std::string(path.substr(0, q)) + "&" + std::string(path.substr(q + 1));
  }
  std::string p(path);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  return base + "/v1" + p;
}

FormValues formValues(const UpstreamPayload& payload) {
  if (const auto* form = std::get_if<FormValues>(&payload)) return *form;
  FormValues out;
  const auto* object = std::get_if<Json>(&payload);
  if (object == nullptr || !object->is_object()) return out;
  for (const auto& [key, value] : object->items()) {
    // Skipped before out[key] is touched, so a null member leaves no key behind, while an empty
    // list leaves its key with no values.
    if (value.is_null()) continue;
    auto& values = out[key];
    if (value.is_array()) {
      for (const auto& element : value) values.push_back(plainText(element));
    } else {
      values.push_back(plainText(value));
    }
  }
  return out;
}

std::string dcimLogin(const upstreamHTTPClient& client, const CloudServer& server, const std::string& password) {
  const bool agent = isAgent(server);
  // Must come before the exchange: the error below quotes up to 200 bytes of the reply, which
  // sendUpstream can clear only of secrets already known.
  knowPeerSecrets(client, server);
  FormValues form{{"username", {server.Username}}, {"password", {password}}};
  net::HttpRequest request =
      upstreamFormRequest("POST", dcimURL(server, agent ? "/token" : "/login?a=a"), form, kUserAgent);
  // upstreamStepNeverSent recognises a failed login by the opening words "上游登录失败", so every error
  // thrown in this function has to start with them.
  upstreamCallResult reply = sendUpstream(client, std::move(request), "上游登录失败：");

  if (reply.StatusCode < 200 || reply.StatusCode > 299) {
    throw UpstreamError("上游登录失败（HTTP " + std::to_string(reply.StatusCode) + "）：" + trimmedSnippet(reply.Text, 200));
  }
  if (agent) {
    std::string token;
    // Body is {} for a reply that is not a JSON object, so such a reply ends in the missing token
    // error.
    auto data = reply.Body.find("data");
    if (data != reply.Body.end() && data->is_object()) {
      auto t = data->find("token");
      if (t != data->end()) token = std::string(TrimSpace(plainText(*t)));
    }
    if (token.empty()) throw UpstreamError("上游登录失败：响应未包含 token");
    return token;
  }
  // Whitespace goes first, so that a reply of "abc" in quotes followed by a newline still loses
  // its closing quote and yields abc.
  std::string token(trimQuotes(TrimSpace(reply.Text)));
  if (token.empty()) throw UpstreamError("上游登录失败：响应体为空");
  return token;
}

upstreamCallResult dcimRequest(const upstreamHTTPClient& client, const CloudServer& server, const std::string& token,
                               std::string_view path, std::string_view method, const UpstreamPayload& payload) {
  // The token is registered before sending, so a reply that echoes it is cleared too.
  knowPeerSecrets(client, server, token);
  net::HttpRequest request = upstreamFormRequest(method, dcimURL(server, path), formValues(payload), kUserAgent);
  request.headers.emplace_back("access-token", token);
  return sendUpstream(client, std::move(request), "上游调用失败：");
}

upstreamCallResult callDCIMPath(const CloudServer& server, std::string_view path, std::string_view method,
                                const UpstreamPayload& payload, std::chrono::milliseconds timeout,
                                UpstreamDeadline earlier) {
  const std::string password = upstreamPassword(server, "上游节点密码解密失败：");
  // Created once and shared by both exchanges: with an 8 s timeout, a login that takes 5 s leaves
  // 3 s for the request. Decryption comes earlier, so its failure costs no network call.
  const upstreamHTTPClient client = newUpstreamHTTPClient(timeout, earlier);
  const std::string token = dcimLogin(client, server, password);
  return dcimRequest(client, server, token, path, method, payload);
}

}  // namespace orv::commerce
