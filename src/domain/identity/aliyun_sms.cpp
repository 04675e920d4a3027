#include "domain/identity/aliyun_sms.h"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "auth/digest.h"
#include "http/json_body.h"

namespace orv::identity {

namespace {

std::string Sha256Hex(std::string_view data) { return auth::HexEncode(auth::Sha256(data)); }

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  return auth::HexEncode(auth::HmacSha256(key, data));
}

std::string Nonce() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random source failed");
  return auth::HexEncode(b, sizeof b);
}

std::string UTCNow() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool AuthorityChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == ':' || c == '[' || c == ']' || c == '_';
}

std::string Text(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

std::string acsPercentEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char ch : value) {
    bool unreserved = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                      ch == '_' || ch == '.' || ch == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 15]);
    }
  }
  return out;
}

net::Headers acs3SignedHeaders(std::string_view method, std::string_view host, std::string_view path,
                               const std::vector<std::pair<std::string, std::string>>& query, std::string_view body,
                               std::string_view action, std::string_view version, std::string_view access_key_id,
                               std::string_view access_key_secret, std::string_view date, std::string_view nonce) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) encoded.emplace_back(acsPercentEncode(k), acsPercentEncode(v));
  std::sort(encoded.begin(), encoded.end());
  std::string canonical_query;
  for (const auto& [k, v] : encoded) {
    if (!canonical_query.empty()) canonical_query.push_back('&');
    canonical_query += k + "=" + v;
  }

  std::string payload_hash = Sha256Hex(body);
  // Already in name order, which is the order the canonical form needs.
  net::Headers signed_headers = {
      {"host", std::string(host)},
      {"x-acs-action", std::string(action)},
      {"x-acs-content-sha256", payload_hash},
      {"x-acs-date", std::string(date)},
      {"x-acs-signature-nonce", std::string(nonce)},
      {"x-acs-version", std::string(version)},
  };
  std::string canonical_headers;
  std::string names;
  for (const auto& [k, v] : signed_headers) {
    canonical_headers += k + ":" + v + "\n";
    if (!names.empty()) names.push_back(';');
    names += k;
  }
  std::string canonical_request = std::string(method) + "\n" + std::string(path.empty() ? "/" : path) + "\n" +
                                  canonical_query + "\n" + canonical_headers + "\n" + names + "\n" + payload_hash;
  std::string string_to_sign = "ACS3-HMAC-SHA256\n" + Sha256Hex(canonical_request);
  std::string signature = HmacSha256Hex(access_key_secret, string_to_sign);

  net::Headers out = std::move(signed_headers);
  out.emplace_back("Authorization", "ACS3-HMAC-SHA256 Credential=" + std::string(access_key_id) +
                                        ",SignedHeaders=" + names + ",Signature=" + signature);
  return out;
}

AliyunDypnsClient::AliyunDypnsClient(std::string access_key_id, std::string access_key_secret, std::string_view endpoint)
    : key_id_(std::move(access_key_id)), secret_(std::move(access_key_secret)) {
  if (key_id_.empty() || secret_.empty()) throw std::invalid_argument("aliyun sms: access key id and secret are required");
  std::string_view rest = endpoint;
  std::string scheme = "https";
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    scheme = std::string(rest.substr(0, p));
    rest.remove_prefix(p + 3);
    if (scheme != "http" && scheme != "https") throw std::invalid_argument("aliyun sms: unsupported endpoint scheme");
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || !std::all_of(rest.begin(), rest.end(), AuthorityChar)) {
    throw std::invalid_argument("aliyun sms: invalid endpoint");
  }
  host_ = std::string(rest);
  base_url_ = scheme + "://" + host_;
}

SendSmsVerifyCodeResponse AliyunDypnsClient::SendSmsVerifyCode(const SendSmsVerifyCodeRequest& r) const {
  std::vector<std::pair<std::string, std::string>> query = {
      {"CodeLength", std::to_string(r.CodeLength)},
      {"CodeType", std::to_string(r.CodeType)},
      {"CountryCode", r.CountryCode},
      {"DuplicatePolicy", std::to_string(r.DuplicatePolicy)},
      {"Interval", std::to_string(r.Interval)},
      {"PhoneNumber", r.PhoneNumber},
      {"ReturnVerifyCode", r.ReturnVerifyCode ? "true" : "false"},
      {"SchemeName", r.SchemeName},
      {"SignName", r.SignName},
      {"TemplateCode", r.TemplateCode},
      {"TemplateParam", r.TemplateParam},
      {"ValidTime", std::to_string(r.ValidTime)},
  };
  std::string query_text;
  for (const auto& [k, v] : query) {
    if (!query_text.empty()) query_text.push_back('&');
    query_text += acsPercentEncode(k) + "=" + acsPercentEncode(v);
  }

  net::HttpRequest request;
  request.method = "POST";
  request.url = base_url_ + "/?" + query_text;
  request.headers = acs3SignedHeaders("POST", host_, "/", query, "", "SendSmsVerifyCode", kDypnsVersion, key_id_,
                                      secret_, UTCNow(), Nonce());
  request.headers.emplace_back("Accept", "application/json");
  request.timeout = std::chrono::seconds(15);
  request.connect_timeout = std::chrono::seconds(5);

  net::HttpResponse reply;
  try {
    reply = net::HttpClient().Do(request);
  } catch (const net::Error& e) {
    throw AliyunCallError(std::string("aliyun SendSmsVerifyCode: ") + e.what());
  }

  nlohmann::json body;
  bool has_body = !reply.body.empty();
  if (has_body) {
    body = http::ParseJSONOrDiscarded<nlohmann::json>(reply.body);
    if (body.is_discarded() || !body.is_object()) {
      throw AliyunCallError("aliyun SendSmsVerifyCode: HTTP " + std::to_string(reply.status) + ": reply is not a JSON object");
    }
  }
  if (reply.status >= 400) {
    std::string text = "aliyun SendSmsVerifyCode: HTTP " + std::to_string(reply.status);
    if (has_body) {
      if (auto code = Text(body, "Code"); !code.empty()) text += ": " + code;
      if (auto msg = Text(body, "Message"); !msg.empty()) text += ": " + msg;
      if (auto id = Text(body, "RequestId"); !id.empty()) text += " (request id " + id + ")";
    }
    throw AliyunCallError(text);
  }

  SendSmsVerifyCodeResponse out;
  out.HasBody = has_body;
  if (has_body) {
    if (auto it = body.find("Success"); it != body.end() && it->is_boolean()) out.Success = it->get<bool>();
    out.Code = Text(body, "Code");
    out.Message = Text(body, "Message");
    out.RequestID = Text(body, "RequestId");
  }
  return out;
}

}  // namespace orv::identity
