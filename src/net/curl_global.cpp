#include <mutex>
#include <stdexcept>

#include "net/curl_internal.h"

namespace orv::net::detail {

void EnsureCurlGlobal() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) throw Error(Error::Kind::Other, std::string("curl init failed: ") + curl_easy_strerror(result));
}

EasyHandle NewEasy(char* error_buffer) {
  EnsureCurlGlobal();
  EasyHandle h(curl_easy_init());
  if (!h) throw Error(Error::Kind::Other, "curl: cannot create a handle");
  error_buffer[0] = '\0';
  Check(curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, error_buffer), "error buffer");
  // Worker threads must never see SIGALRM/SIGPIPE from name resolution or writes.
  Check(curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L), "nosignal");
  return h;
}

void Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) throw Error(Error::Kind::Other, "curl: out of memory");
  (void)list.release();
  list.reset(next);
}

void Check(CURLcode code, std::string_view what) {
  if (code != CURLE_OK) {
    throw Error(Error::Kind::Other, "curl option " + std::string(what) + ": " + curl_easy_strerror(code));
  }
}

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};

std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

std::unique_ptr<CURLU, UrlDeleter> Parse(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

}  // namespace

std::string HostPort(const std::string& url) {
  auto u = Parse(url);
  if (!u) return "";
  std::string host = Part(u.get(), CURLUPART_HOST);
  std::string port = Part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (host.empty()) return "";
  return port.empty() ? host : host + ":" + port;
}

std::string Redacted(const std::string& url) {
  auto u = Parse(url);
  if (!u) return url.substr(0, url.find_first_of("?#"));
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  std::string s = Part(u.get(), CURLUPART_URL);
  return s.empty() ? url.substr(0, url.find_first_of("?#")) : s;
}

Error::Kind KindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return Error::Kind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return Error::Kind::TLS;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return Error::Kind::Transport;
    case CURLE_LOGIN_DENIED:
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_QUOTE_ERROR:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_UPLOAD_FAILED:
      return Error::Kind::Protocol;
    default:
      return Error::Kind::Other;
  }
}

}  // namespace orv::net::detail
