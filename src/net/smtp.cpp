#include "net/smtp.h"

#include <algorithm>
#include <cstring>

#include "net/curl_internal.h"

namespace orv::net {

namespace {

bool BadAddress(std::string_view a) {
  return a.empty() || a.find_first_of("\r\n<>") != std::string_view::npos;
}

// What the debug stream tells about the conversation. Only flags and the server's last reply
// are kept; outgoing lines (which carry the credentials) are never stored.
struct Conversation {
  bool auth_sent = false;
  std::string last_refusal;  // the last 4xx/5xx reply line

  std::string_view data;
  std::size_t offset = 0;
  bool require_auth = false;
  bool aborted_for_auth = false;
};

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* conv = static_cast<Conversation*>(user);
  std::string_view line(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    if (line.size() >= 5 && (line.substr(0, 5) == "AUTH " || line.substr(0, 5) == "auth ")) conv->auth_sent = true;
  } else if (type == CURLINFO_HEADER_IN) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty() && (line[0] == '4' || line[0] == '5')) conv->last_refusal.assign(line.substr(0, 512));
  }
  return 0;
}

size_t OnRead(char* buffer, size_t size, size_t n, void* user) {
  auto* conv = static_cast<Conversation*>(user);
  // The message is only handed over after MAIL FROM and RCPT TO; a server that did not offer
  // AUTH has been talked to without credentials, so the message must not be delivered.
  if (conv->require_auth && !conv->auth_sent) {
    conv->aborted_for_auth = true;
    return CURL_READFUNC_ABORT;
  }
  std::size_t room = size * n;
  std::size_t left = conv->data.size() - conv->offset;
  std::size_t take = std::min(room, left);
  std::memcpy(buffer, conv->data.data() + conv->offset, take);
  conv->offset += take;
  return take;
}

std::string Trimmed(const char* errbuf, CURLcode code) {
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

bool IsLoopbackName(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

std::string NormalizeCRLF(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '\r') {
      out += "\r\n";
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (ch == '\n') {
      out += "\r\n";
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

void SendMail(const SmtpOptions& o, const SmtpMessage& m) {
  std::string hostport = (o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host) + ":" + std::to_string(o.port);
  std::string where = "smtp " + hostport;
  if (o.host.empty() || o.host.find_first_of("/?#@ \r\n") != std::string::npos || o.port <= 0 || o.port > 65535) {
    throw Error(Error::Kind::Other, where + ": invalid server address");
  }
  if (BadAddress(m.from)) throw Error(Error::Kind::Other, where + ": invalid sender address");
  if (m.to.empty()) throw Error(Error::Kind::Other, where + ": no recipient");
  for (const auto& r : m.to) {
    if (BadAddress(r)) throw Error(Error::Kind::Other, where + ": invalid recipient address");
  }
  if (o.helo_name.empty() || o.helo_name.find_first_of("/?#@ \r\n") != std::string::npos) {
    throw Error(Error::Kind::Other, where + ": invalid greeting name");
  }

  bool with_auth = !o.username.empty();
  SmtpTLS tls = o.tls;
  if (with_auth && !IsLoopbackName(o.host)) {
    if (tls == SmtpTLS::None) throw Error(Error::Kind::TLS, where + ": unencrypted connection: credentials need TLS");
    if (tls == SmtpTLS::StartTLSIfOffered) {
      tls = SmtpTLS::StartTLS;
    }
  }

  char errbuf[CURL_ERROR_SIZE];
  detail::EasyHandle h = detail::NewEasy(errbuf);
  CURL* c = h.get();
  using detail::Check;

  std::string url = std::string(tls == SmtpTLS::Implicit ? "smtps://" : "smtp://") + hostport + "/" + o.helo_name;
  Check(curl_easy_setopt(c, CURLOPT_URL, url.c_str()), "url");
  Check(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps"), "protocols");
  long use_ssl = CURLUSESSL_NONE;
  if (tls == SmtpTLS::Implicit || tls == SmtpTLS::StartTLS) use_ssl = CURLUSESSL_ALL;
  if (tls == SmtpTLS::StartTLSIfOffered) use_ssl = CURLUSESSL_TRY;
  Check(curl_easy_setopt(c, CURLOPT_USE_SSL, use_ssl), "use ssl");
  Check(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, o.verify_certificate ? 1L : 0L), "verify peer");
  Check(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, o.verify_certificate ? 2L : 0L), "verify host");
  if (!o.ca_file.empty()) Check(curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str()), "ca file");
  if (o.timeout.count() > 0) Check(curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count())), "timeout");
  Check(curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L), "no reuse");

  if (with_auth) {
    Check(curl_easy_setopt(c, CURLOPT_USERNAME, o.username.c_str()), "user");
    Check(curl_easy_setopt(c, CURLOPT_PASSWORD, o.password.c_str()), "password");
    Check(curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN"), "login options");
  }

  std::string from = "<" + m.from + ">";
  Check(curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str()), "mail from");
  detail::Slist rcpt;
  for (const auto& r : m.to) detail::Append(rcpt, "<" + r + ">");
  Check(curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get()), "rcpt");

  std::string data = NormalizeCRLF(m.data);
  Conversation conv;
  conv.data = data;
  conv.require_auth = with_auth;
  Check(curl_easy_setopt(c, CURLOPT_UPLOAD, 1L), "upload");
  Check(curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(data.size())), "size");
  Check(curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead), "read function");
  Check(curl_easy_setopt(c, CURLOPT_READDATA, &conv), "read data");
  // The debug stream is how the conversation is observed (AUTH sent, the server's replies); it is
  // consumed here and never printed.
  Check(curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, OnDebug), "debug function");
  Check(curl_easy_setopt(c, CURLOPT_DEBUGDATA, &conv), "debug data");
  Check(curl_easy_setopt(c, CURLOPT_VERBOSE, 1L), "verbose");

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return;

  if (conv.aborted_for_auth) throw Error(Error::Kind::Protocol, where + ": server doesn't support AUTH");
  if (rc == CURLE_USE_SSL_FAILED && tls == SmtpTLS::StartTLS) {
    throw Error(Error::Kind::TLS, where + ": unencrypted connection: server does not offer STARTTLS");
  }
  std::string text = Trimmed(errbuf, rc);
  Error::Kind kind = detail::KindOf(rc);
  if (kind == Error::Kind::Connect) {
    if (rc == CURLE_COULDNT_RESOLVE_HOST) throw Error(kind, where + ": dial tcp: lookup " + o.host + ": " + text);
    throw Error(kind, where + ": dial tcp " + hostport + ": " + text);
  }
  if (kind == Error::Kind::Timeout) throw Error(kind, where + ": timeout: " + text);
  if (kind != Error::Kind::TLS && !conv.last_refusal.empty()) {
    throw Error(Error::Kind::Protocol, where + ": " + text + ": " + conv.last_refusal);
  }
  throw Error(kind, where + ": " + text);
}

}  // namespace orv::net
