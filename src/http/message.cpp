#include "http/message.h"

#include <boost/url/parse.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/url_view.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <strings.h>
#include <system_error>
#include <unistd.h>

namespace orv::http {
namespace {

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::map<std::string, std::string> CanonicalHeaderMap(const Headers& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers.All()) {
    std::string canonical = name;
    bool upper = true;
    for (char& c : canonical) {
      c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      upper = c == '-';
    }
    out.emplace(std::move(canonical), value);  // the first value wins
  }
  return out;
}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

size_t FileBody::ReadAt(uint64_t at, char* out, size_t size) const {
  if (at >= length_) return 0;
  size_t want = static_cast<size_t>(std::min<uint64_t>(size, length_ - at));
  for (;;) {
    ssize_t n = ::pread(fd_, out, want, static_cast<off_t>(offset_ + at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read reply file");
    // The file was cut short after the reply's length was fixed.
    if (n == 0) throw std::system_error(EIO, std::generic_category(), "reply file ended early");
    return static_cast<size_t>(n);
  }
}

std::string BodyText(const Response& res) {
  if (!res.file) return res.body;
  std::string out(res.file->length(), '\0');
  for (uint64_t done = 0; done < out.size();) done += res.file->ReadAt(done, out.data() + done, out.size() - done);
  return out;
}

std::optional<std::string> Headers::Find(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (IEquals(k, name)) return v;
  }
  return std::nullopt;
}

std::string Headers::Get(std::string_view name) const { return Find(name).value_or(""); }

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (IEquals(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  fields_.emplace_back(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return IEquals(f.first, name); });
}

std::string Request::PathParam(std::string_view name) const {
  auto it = path_params.find(name);
  return it == path_params.end() ? std::string() : it->second;
}

const std::vector<std::pair<std::string, std::string>>& Request::QueryPairs() const {
  if (!query_cache_) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // Boost.URL decodes keys and values ('+' as space in query parameters).
    boost::urls::params_view params(raw_query);
    for (auto p : params) pairs.emplace_back(p.key, p.has_value ? p.value : std::string());
    query_cache_ = std::move(pairs);
  }
  return *query_cache_;
}

std::optional<std::string> Request::QueryFind(std::string_view key) const {
  for (const auto& [k, v] : QueryPairs()) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string Request::Query(std::string_view key) const { return QueryFind(key).value_or(""); }

std::vector<std::string> Request::QueryValues(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : QueryPairs()) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::string Request::RemoteIP() const {
  std::string_view a = remote_addr;
  if (!a.empty() && a.front() == '[') {
    auto end = a.find(']');
    return std::string(end == std::string_view::npos ? a.substr(1) : a.substr(1, end - 1));
  }
  auto colon = a.rfind(':');
  if (colon != std::string_view::npos && a.find(':') == colon) return std::string(a.substr(0, colon));
  return std::string(a);
}

bool ParseTarget(Request& req) {
  auto parsed = boost::urls::parse_origin_form(req.target);
  if (!parsed) return false;
  auto q = req.target.find('?');
  req.raw_path = req.target.substr(0, q);
  req.raw_query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  req.path = std::string(parsed->path());
  return true;
}

Request NewRequest(std::string method, std::string target, std::string body) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  req.body = std::move(body);
  req.remote_addr = "127.0.0.1:40000";
  if (!ParseTarget(req)) throw std::invalid_argument("malformed request target: " + req.target);
  return req;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace orv::http
