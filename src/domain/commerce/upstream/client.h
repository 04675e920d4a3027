#pragma once
// Clients of the upstream platforms a cloud server (a `cloud_servers` row) points at: DCIM cloud
// nodes and ZJMF finance panels. Nothing is cached: every call decrypts the server's stored
// password, logs in afresh and makes one request. Any HTTP status is a result; judging it is the
// caller's work. Failures are thrown as UpstreamError (or HTTPError where noted), with the
// underlying failure (net::Error, StoredSecretError) nested as the cause.
//
//   upstreamCallResult r = callDCIMPath(server, "/tasks/12", "GET", {}, std::chrono::seconds(8));
//   if (r.StatusCode / 100 != 2) ...
//
//   Json form = {{"pid", "12"}};
//   upstreamCallResult z = CallZJMFAPI(server, "/cart/get_product_config", "GET", form, 30s);
//   if (!zjmfSuccess(z.Body)) throw ... upstreamMessage(z.Body, z.Text);

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <stop_token>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_operations.h"
#include "net/http_client.h"

namespace orv::commerce {

// A failed upstream call (decryption, login, transport). what() is the whole message, for
// example "上游登录失败：dial tcp 10.0.0.1:443: connection refused"; the cause is nested.
class UpstreamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One upstream HTTP reply.
struct upstreamCallResult {
  long StatusCode = 0;
  std::string Text;                    // the body as received
  Json Body = Json::object();          // the body when it is a JSON object, else {}
  Json Payload = Json::object();       // Body["data"] when that is an object, else Body
  std::optional<std::int64_t> TaskID;  // extractTaskID(Payload)
};

// A form with several values per key; keys are encoded in ascending byte order.
using FormValues = std::map<std::string, std::vector<std::string>>;
// What a DCIM call sends: nothing, a flat JSON object, or a ready form.
using UpstreamPayload = std::variant<std::monostate, Json, FormValues>;

// One HTTP client of one upstream call. Its deadline (made when the client is made) bounds every
// exchange of the call together: logins, login fallbacks, attempts. Replies are capped at 16 MiB;
// no redirect is followed (a redirect is the reply).
//
// What the shop holds for the peer of the call (the account's password, the token the peer issued
// for it) is known to the client as the call learns it (knowPeerSecrets), and every reply and
// failure text is cleared of it before anyone reads it: a peer's words are never stored, logged or
// shown with the shop's credentials in them.
struct upstreamHTTPClient {
  net::HttpClient http;
  std::chrono::steady_clock::time_point deadline;
  mutable std::vector<std::string> peerSecrets{};
  mutable bool accountSecretKnown = false;
};
// Adds the stored password of `server`'s account (once per client; an undecryptable one is left to
// the call that needs it) and `token` (a token the peer issued, when not blank) to the secrets the
// client clears from what the peer answers.
void knowPeerSecrets(const upstreamHTTPClient& client, const CloudServer& server, std::string_view token = {});
// Deadline = now + timeout, or `earlier` when that comes first.
// An optional earlier end for a whole upstream call (logins and reads together); none keeps the
// client's own time-out.
using UpstreamDeadline = std::optional<std::chrono::steady_clock::time_point>;
upstreamHTTPClient newUpstreamHTTPClient(std::chrono::milliseconds timeout, UpstreamDeadline earlier = std::nullopt);

// The process is stopping. From now on the outbox claims no new step (outbox.h) and readings (GET)
// end at once, and from `cutAt` on every other upstream exchange still running is cut short (a
// failed call whose outcome is unknown), so the requests that wait on them are answered before
// the server's shutdown deadline. An exchange that would start after its cut is not sent at all
// (it fails like a refused connection).
void beginUpstreamStop(std::chrono::steady_clock::time_point cutAt);
// The stop of a server whose requests must be answered by `deadline`: exchanges are cut with a
// quarter of the time left for recording their outcome and answering (beginUpstreamStop).
void stopUpstreamWorkBy(std::chrono::steady_clock::time_point deadline);
// Whether beginUpstreamStop was called (and not reset since).
bool upstreamStopBegun();
// Stopped by beginUpstreamStop: work a request does for longer than a call (the polls of a task run
// started by staff) ends its waits on it, so the request is answered before the stop's deadline.
std::stop_token upstreamStopToken();
// Whether the exchanges of the stop are being cut now.
bool upstreamCallsCut();
// Forgets the stop (tests, which stop several servers in one process).
void resetUpstreamStop();

// The PEM file of the authorities trusted for https upstreams (empty: the system's store). Set
// once at start, before the first call.
void SetUpstreamCAFile(std::string path);
// The file set by SetUpstreamCAFile ("" for none); the console bridge trusts it as well.
std::string UpstreamCAFile();

// ---- shared by both clients ----

// "http(s)://host[:port]": https when Secure; trailing "/" of the host removed; the port left out
// when it is 0, 80 or 443.
std::string baseURL(const CloudServer& server);
// application/x-www-form-urlencoded, keys sorted, values of a key in their order.
std::string encodeForm(const FormValues& form);
// The reply read into a result (Body/Payload/TaskID as described above).
upstreamCallResult readUpstreamReply(const net::HttpResponse& reply);
// "taskid", "task_id", then "id": the first member that reads as an integer (0 included).
std::optional<std::int64_t> extractTaskID(const Json& payload);
// The server's stored password in clear. A failure is thrown as UpstreamError(failurePrefix +
// its text) with the StoredSecretError nested.
std::string upstreamPassword(const CloudServer& server, std::string_view failurePrefix);
// A request carrying `form`: method upper-cased; for GET the encoded form is appended to the URL
// after "?" (or "&" when the URL holds one), for other methods it is the body, labelled
// application/x-www-form-urlencoded. An empty form adds nothing. `User-Agent` is set.
net::HttpRequest upstreamFormRequest(std::string_view method, std::string url, const FormValues& form,
                                     std::string_view userAgent);
// One exchange within the client's deadline, read by readUpstreamReply and cleared of the client's
// peer secrets (reply text, body, payload and any failure text). A transport failure
// (connect, time-out, TLS, broken or oversized reply, deadline already passed) is thrown as
// UpstreamError(failurePrefix + its text) with the net::Error nested; a request the HTTP layer
// cannot form passes unchanged.
upstreamCallResult sendUpstream(const upstreamHTTPClient& client, net::HttpRequest request,
                                std::string_view failurePrefix);

// ---- DCIM cloud nodes ----

// Decrypt, log in, one request. Errors: "上游节点密码解密失败：…", those of dcimLogin/dcimRequest.
upstreamCallResult callDCIMPath(const CloudServer& server, std::string_view path, std::string_view method,
                                const UpstreamPayload& payload, std::chrono::milliseconds timeout,
                                UpstreamDeadline earlier = std::nullopt);
// The same operation under the name the provision worker uses.
inline upstreamCallResult CallDCIMPath(const CloudServer& server, std::string_view path, std::string_view method,
                                       const UpstreamPayload& payload, std::chrono::milliseconds timeout) {
  return callDCIMPath(server, path, method, payload, timeout);
}
// The access token. Agent accounts log in at "/token" (token in data.token), others at
// "/login?a=a" (the reply text is the token).
std::string dcimLogin(const upstreamHTTPClient& client, const CloudServer& server, const std::string& password);
upstreamCallResult dcimRequest(const upstreamHTTPClient& client, const CloudServer& server, const std::string& token,
                               std::string_view path, std::string_view method, const UpstreamPayload& payload);
// Agent accounts: base + "/index.php?path=" + route [+ "&" + query]; others: base + "/v1" + path.
std::string dcimURL(const CloudServer& server, std::string_view path);
// Flat object members as form values (null skipped, lists one value per element); a ready form
// unchanged; nothing otherwise.
FormValues formValues(const UpstreamPayload& payload);

// ---- ZJMF finance panels ----

// Decrypt ("upstream password decrypt failed: …"), log in, one request.
upstreamCallResult CallZJMFAPI(const CloudServer& server, std::string_view path, std::string_view method,
                               const Json& payload, std::chrono::milliseconds timeout);
// The JWT; resource accounts try "/resource_login" then "/resource_login_supplier" with type=agent.
std::string zjmfLogin(const upstreamHTTPClient& client, const CloudServer& server, const std::string& password);
// URL = baseURL + path; "Authorization: Bearer <jwt>" only with a JWT. Transport failures:
// "魔方财务调用失败：…".
upstreamCallResult zjmfRequest(const upstreamHTTPClient& client, const CloudServer& server, const std::string& jwt,
                               std::string_view path, std::string_view method, const Json& payload);
// PHP-style nested form: name[key]=v, name[]=v, true/false as 1/0, null as an empty value.
FormValues nestedFormValues(const Json& payload);
// POST "/provision/default" {id, func, is_api: 1} overlaid by the payload; a reply that is not a
// 2xx ZJMF success throws "zjmf <action> failed: <message>".
upstreamCallResult zjmfProvisionDefault(const upstreamHTTPClient& client, const CloudServer& server,
                                        const std::string& jwt, std::string_view hostID, std::string_view action,
                                        const Json& payload);
// POST "/v1/hosts/<upstream id>/renew" {billingcycle}; 45 s. HTTPError 400 "实例尚未开通，无法续费"
// without an upstream id.
upstreamCallResult submitZJMFRenew(const CloudServer& server, const Instance& instance);
// POST "/host/cancel" {id, type: "Immediate", reason}; 30 s, or less when `earlier` comes first.
// HTTPError 400 "实例尚未开通，无法取消".
upstreamCallResult submitZJMFCancel(const CloudServer& server, const Instance& instance, std::string_view reason,
                                    UpstreamDeadline earlier = std::nullopt);
// `status` reads as the integer 200 or 1001.
bool zjmfSuccess(const Json& body);
// The first non-blank of msg, message, error, status; else the reply text trimmed, cut to 200 bytes.
std::string upstreamMessage(const Json& body, std::string_view text);

// ---- instance paths at a ZJMF finance panel ----
// The rest of the system speaks DCIM instance paths ("/clouds/<upstream id>/on", "/nat_acl/5",
// ...); for an instance at a ZJMF panel they are translated: power, password, reinstall and
// console become module functions, the other readings and changes a short list of endpoint
// attempts, the task list is made up from two status reads.

// One endpoint try: kind "func" (POST /provision/custom/<host>), "custom"
// (/v1/hosts/<host>/module/custom) or anything else, a module (/v1/hosts/<host>/module/<name>).
struct zjmfEndpointAttempt {
  std::string Kind;
  std::string Name;
  std::string Method;  // custom and module only; empty means GET
  Json Data = Json::object();
};

// Translates and sends one instance path (30 s for the whole call). HTTPError 400 for a DELETE of
// the instance itself, for an instance without upstream id and for a path without translation;
// otherwise the errors of the client.
upstreamCallResult callZJMFPath(const CloudServer& server, const Instance& instance, std::string_view path,
                                std::string_view method, const Json& payload, UpstreamDeadline earlier = std::nullopt);
upstreamCallResult callZJMFAdvancedPath(const upstreamHTTPClient& client, const CloudServer& server,
                                        const std::string& jwt, const std::string& hostID, std::string_view suffix,
                                        std::string_view rawPath, std::string_view method, const Json& payload);
// The first accepted attempt (2xx with a JSON object, or 2xx with a non-blank text kept as
// {"html": text}); else the last failure, "zjmf <label> unsupported" without attempts.
upstreamCallResult zjmfFirstEndpoint(const upstreamHTTPClient& client, const CloudServer& server,
                                     const std::string& jwt, const std::string& hostID,
                                     const std::vector<zjmfEndpointAttempt>& attempts, std::string_view label);
upstreamCallResult zjmfEndpoint(const upstreamHTTPClient& client, const CloudServer& server, const std::string& jwt,
                                const std::string& hostID, const zjmfEndpointAttempt& attempt);
// The host status and reinstall progress as a DCIM-like task list; never fails.
upstreamCallResult zjmfTaskList(const upstreamHTTPClient& client, const CloudServer& server, const std::string& jwt,
                                const std::string& hostID);
// The part of the path after "/clouds/<upstream id>" (no query, no trailing "/"); the whole path
// (trailing "/" removed) when it is not under it; "" without upstream id.
std::string zjmfCloudSuffix(const Instance& instance, std::string_view path);
// The query of a path as an object: one value a text, several a list; {} when none or invalid.
Json queryPayload(std::string_view path);
// Segment `index` of the path with outer "/" removed; "" when out of range.
std::string pathSegment(std::string_view path, std::size_t index);

}  // namespace orv::commerce
