#include "net/http_client.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "net/curl_internal.h"

namespace orv::net {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool HasCRLF(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

struct Sink {
  HttpResponse* response;
  std::size_t limit;
  bool overflow = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * n;
  if (sink->response->body.size() + len > sink->limit) {
    sink->overflow = true;
    return 0;  // aborts the transfer
  }
  sink->response->body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    sink->response->headers.clear();  // a new reply (after 100-continue or a redirect)
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    sink->response->headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  return len;
}

// Cuts the exchange once the request's `cancelled` answers true.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancelled = static_cast<const std::function<bool()>*>(user);
  return (*cancelled)() ? 1 : 0;
}

std::string FailureText(CURLcode code, const char* errbuf) {
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string MethodName(std::string_view method) {
  // "POST" -> "Post", matching how request failures are usually quoted in logs.
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return "";
  std::string text(out);
  curl_free(out);
  return text;
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin& o) const { return scheme == o.scheme && EqualFold(host, o.host) && port == o.port; }
};

Origin OriginOf(CURLU* u) {
  return {UrlPart(u, CURLUPART_SCHEME), UrlPart(u, CURLUPART_HOST), UrlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

// The absolute address `location` points at from `current`, when it has the same scheme, host and
// port; nullopt otherwise (another origin, or a location that does not parse).
std::optional<std::string> SameOriginTarget(const std::string& current, const std::string& location) {
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, current.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const Origin from = OriginOf(u.get());
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (!(OriginOf(u.get()) == from)) return std::nullopt;
  std::string next = UrlPart(u.get(), CURLUPART_URL);
  if (next.empty()) return std::nullopt;
  return next;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr int kMaxRedirects = 10;

}  // namespace

HttpResponse HttpClient::Do(const HttpRequest& request) const {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  HttpRequest hop = request;
  if (hop.method.empty()) hop.method = "GET";
  for (int redirects = 0;; ++redirects) {
    if (request.timeout.count() > 0) {
      auto left = request.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (left.count() <= 0) {
        throw Error(Error::Kind::Timeout, MethodName(hop.method) + " \"" + detail::Redacted(hop.url) + "\": timeout: deadline passed");
      }
      hop.timeout = left;
    }
    HttpResponse response = Perform(hop);
    if (!options_.follow_redirects || !IsRedirect(response.status) || redirects >= kMaxRedirects) return response;
    std::string location = response.Header("Location");
    if (location.empty()) return response;
    std::optional<std::string> next = SameOriginTarget(hop.url, location);
    if (!next) return response;
    hop.url = std::move(*next);
    if (response.status != 307 && response.status != 308) {
      if (hop.method != "HEAD") hop.method = "GET";
      hop.body.clear();
      std::erase_if(hop.headers, [](const auto& h) { return EqualFold(h.first, "Content-Type"); });
    }
  }
}

HttpResponse HttpClient::Perform(const HttpRequest& request) const {
  const std::string& method = request.method;
  std::string where = MethodName(method) + " \"" + detail::Redacted(request.url) + "\"";
  if (HasCRLF(method) || HasCRLF(request.url)) throw Error(Error::Kind::Other, where + ": invalid request line");

  char errbuf[CURL_ERROR_SIZE];
  detail::EasyHandle h = detail::NewEasy(errbuf);
  CURL* c = h.get();

  HttpResponse response;
  Sink sink{&response, options_.max_body_bytes};

  using detail::Check;
  Check(curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()), "url");
  Check(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https"), "protocols");
  Check(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L), "redirects");
  Check(curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L), "no reuse");
  Check(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L), "verify peer");
  Check(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L), "verify host");
  if (!options_.ca_file.empty()) Check(curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str()), "ca file");
  if (!options_.user_agent.empty()) Check(curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str()), "agent");
  if (request.timeout.count() > 0) Check(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count())), "timeout");
  if (request.connect_timeout.count() > 0) {
    Check(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count())), "connect timeout");
  }

  if (method == "GET") {
    Check(curl_easy_setopt(c, CURLOPT_HTTPGET, 1L), "get");
  } else if (method == "HEAD") {
    Check(curl_easy_setopt(c, CURLOPT_NOBODY, 1L), "head");
  } else {
    Check(curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str()), "method");
  }
  if (!request.body.empty() || (method != "GET" && method != "HEAD")) {
    Check(curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())), "body size");
    Check(curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data()), "body");
  }

  detail::Slist headers;
  bool has_content_type = false;
  for (const auto& [k, v] : request.headers) {
    if (HasCRLF(k) || HasCRLF(v) || k.empty() || k.find(':') != std::string::npos) {
      throw Error(Error::Kind::Other, where + ": invalid header");
    }
    if (EqualFold(k, "Content-Type")) has_content_type = true;
    detail::Append(headers, v.empty() ? k + ";" : k + ": " + v);
  }
  // libcurl would otherwise label a body as a form and wait for "100 Continue".
  if (!has_content_type) detail::Append(headers, "Content-Type:");
  detail::Append(headers, "Expect:");
  Check(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()), "headers");

  Check(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody), "write function");
  Check(curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink), "write data");
  Check(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader), "header function");
  Check(curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink), "header data");

  if (request.cancelled) {
    Check(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress), "progress function");
    Check(curl_easy_setopt(c, CURLOPT_XFERINFODATA, &request.cancelled), "progress data");
    Check(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L), "progress");
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) throw Error(Error::Kind::Timeout, where + ": timeout: cut short");
    if (sink.overflow) {
      throw Error(Error::Kind::TooLarge, where + ": reply body larger than " + std::to_string(options_.max_body_bytes) + " bytes");
    }
    Error::Kind kind = detail::KindOf(rc);
    std::string text = FailureText(rc, errbuf);
    if (rc == CURLE_COULDNT_RESOLVE_HOST) {
      std::string hp = detail::HostPort(request.url);
      std::string host = hp.substr(0, hp.rfind(':'));
      throw Error(kind, where + ": dial tcp: lookup " + host + ": " + text);
    }
    if (kind == Error::Kind::Connect) throw Error(kind, where + ": dial tcp " + detail::HostPort(request.url) + ": " + text);
    if (kind == Error::Kind::Timeout) throw Error(kind, where + ": timeout: " + text);
    throw Error(kind, where + ": " + text);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::string QueryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char ch : value) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k);
    out.push_back('=');
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace orv::net
