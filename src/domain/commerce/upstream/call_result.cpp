// Pieces shared by the DCIM and ZJMF clients: the HTTP client of one call, base addresses, form
// encoding, reading a reply and the text form of upstream values.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>
#include <mutex>
#include <string>

#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/upstream/client.h"

#include <mutex>
#include <stop_token>
#include "http/json_body.h"
#include "plugins/call_failure.h"

namespace orv::commerce {

namespace {

// Upstream replies are held whole; the bound only stops a runaway peer from exhausting memory.
constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;

// The stop of the process (beginUpstreamStop): whether it began, and when running exchanges are cut
// (steady clock ticks).
std::atomic<bool> stopBegun{false};
std::atomic<std::chrono::steady_clock::rep> stopCutAt{0};
// Stopped when the stop begins; long work waiting on it (a staff-run task's polls) ends then.
std::mutex stopSourceMutex;
std::stop_source& stopSource() {
  static std::stop_source source;
  return source;
}

std::mutex caFileMutex;
std::string& caFile() {
  static std::string path;
  return path;
}

}  // namespace

void SetUpstreamCAFile(std::string path) {
  std::lock_guard lock(caFileMutex);
  caFile() = std::move(path);
}

std::string UpstreamCAFile() {
  std::lock_guard lock(caFileMutex);
  return caFile();
}

upstreamHTTPClient newUpstreamHTTPClient(std::chrono::milliseconds timeout, UpstreamDeadline earlier) {
  net::HttpClientOptions options;
  options.max_body_bytes = kMaxReplyBytes;
  // A node is called at the address it was saved with and nowhere else: a redirect is its reply.
  options.follow_redirects = false;
  options.user_agent.clear();  // each client sends its own User-Agent header
  {
    std::lock_guard lock(caFileMutex);
    options.ca_file = caFile();
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (earlier && *earlier < deadline) deadline = *earlier;
  return upstreamHTTPClient{net::HttpClient(options), deadline};
}

std::string baseURL(const CloudServer& server) {
  std::string host = server.Hostname;
  while (!host.empty() && host.back() == '/') host.pop_back();
  std::string out = server.Secure ? "https://" : "http://";
  out += host;
  if (server.Port != 0 && server.Port != 80 && server.Port != 443) out += ":" + std::to_string(server.Port);
  return out;
}

std::string encodeForm(const FormValues& form) {
  // std::map orders keys by byte value already.
  std::string out;
  for (const auto& [key, values] : form) {
    for (const auto& value : values) {
      if (!out.empty()) out.push_back('&');
      out += net::QueryEscape(key);
      out.push_back('=');
      out += net::QueryEscape(value);
    }
  }
  return out;
}

std::optional<std::int64_t> extractTaskID(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  for (const char* key : {"taskid", "task_id", "id"}) {
    auto it = payload.find(key);
    if (it == payload.end()) continue;
    if (auto id = int64FromAny(*it)) return id;
  }
  return std::nullopt;
}

upstreamCallResult readUpstreamReply(const net::HttpResponse& reply) {
  upstreamCallResult out;
  out.StatusCode = reply.status;
  out.Text = reply.body;
  Json parsed = http::ParseJSONOrDiscarded<Json>(reply.body);
  if (parsed.is_object()) out.Body = std::move(parsed);
  auto data = out.Body.find("data");
  out.Payload = (data != out.Body.end() && data->is_object()) ? *data : out.Body;
  out.TaskID = extractTaskID(out.Payload);
  return out;
}


std::string upstreamPassword(const CloudServer& server, std::string_view failurePrefix) {
  try {
    return decryptStoredSecret(server.PasswordEncrypted);
  } catch (const StoredSecretError& e) {
    std::throw_with_nested(UpstreamError(std::string(failurePrefix) + e.what()));
  }
}

net::HttpRequest upstreamFormRequest(std::string_view method, std::string url, const FormValues& form,
                                     std::string_view userAgent) {
  net::HttpRequest request;
  request.method = std::string(method);
  std::transform(request.method.begin(), request.method.end(), request.method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  request.headers.emplace_back("User-Agent", std::string(userAgent));
  if (!form.empty()) {
    std::string encoded = encodeForm(form);
    if (request.method == "GET") {
      url += url.find('?') == std::string::npos ? "?" : "&";
      url += encoded;
    } else {
      request.body = std::move(encoded);
      request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    }
  }
  request.url = std::move(url);
  return request;
}

void beginUpstreamStop(std::chrono::steady_clock::time_point cutAt) {
  stopCutAt = cutAt.time_since_epoch().count();
  stopBegun = true;
  std::lock_guard lock(stopSourceMutex);
  stopSource().request_stop();
}

void stopUpstreamWorkBy(std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  beginUpstreamStop(deadline > now ? now + (deadline - now) * 3 / 4 : now);
}

bool upstreamStopBegun() { return stopBegun.load(); }

bool upstreamCallsCut() {
  return stopBegun.load() && std::chrono::steady_clock::now().time_since_epoch().count() >= stopCutAt.load();
}

std::stop_token upstreamStopToken() {
  std::lock_guard lock(stopSourceMutex);
  return stopSource().get_token();
}

void resetUpstreamStop() {
  stopBegun = false;
  stopCutAt = 0;
  std::lock_guard lock(stopSourceMutex);
  stopSource() = std::stop_source();
}

void knowPeerSecrets(const upstreamHTTPClient& client, const CloudServer& server, std::string_view token) {
  if (!client.accountSecretKnown) {
    client.accountSecretKnown = true;
    try {
      client.peerSecrets.push_back(decryptStoredSecret(server.PasswordEncrypted));
    } catch (const StoredSecretError&) {
      // The call that needs it reports it.
    }
  }
  const std::string issued(TrimSpace(token));
  if (!issued.empty() &&
      std::find(client.peerSecrets.begin(), client.peerSecrets.end(), issued) == client.peerSecrets.end()) {
    client.peerSecrets.push_back(issued);
  }
}

upstreamCallResult sendUpstream(const upstreamHTTPClient& client, net::HttpRequest request,
                                std::string_view failurePrefix) {
  plugins::FailureScrubber secrets;
  for (const std::string& value : client.peerSecrets) secrets.Secret(value);
  net::HttpResponse reply;
  try {
    // Past the stop's cut nothing new goes out: the request never leaves, as with a refused
    // connection, so its step is sent again by the task after the restart. A reading changes
    // nothing at the upstream: it ends as soon as the stop begins.
    const bool reading = request.method == "GET";
    const auto cut = [reading] { return reading ? upstreamStopBegun() : upstreamCallsCut(); };
    if (cut()) throw net::Error(net::Error::Kind::Connect, request.method + " not sent: the server is stopping");
    request.cancelled = cut;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(client.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw net::Error(net::Error::Kind::Timeout, "deadline exceeded before " + request.method);
    request.timeout = left;
    reply = client.http.Do(request);
  } catch (const net::Error& e) {
    // Kind::Other is the HTTP layer refusing the request itself (bad URL or header): not a
    // transport failure, so it travels as it is.
    if (e.kind() == net::Error::Kind::Other) throw;
    std::throw_with_nested(UpstreamError(std::string(failurePrefix) + secrets.ScrubKnown(e.what())));
  }
  upstreamCallResult out = readUpstreamReply(reply);
  if (secrets.empty()) return out;
  // Read first, then cleared: the texts of the reply lose the secrets, its structure stays.
  out.Text = secrets.ScrubKnown(out.Text);
  out.Body = secrets.ScrubKnownIn(out.Body);
  out.Payload = secrets.ScrubKnownIn(out.Payload);
  return out;
}

}  // namespace orv::commerce
