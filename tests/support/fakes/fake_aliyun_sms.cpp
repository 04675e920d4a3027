#include "support/fakes/fake_aliyun_sms.h"

#include "support/fakes/fake_signing.h"

#include <algorithm>
#include <cctype>

namespace orv::testsupport {

namespace {

std::string Encode(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  auto e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The part of "ACS3-HMAC-SHA256 Credential=..,SignedHeaders=..,Signature=.." after `name=`.
std::string AuthField(const std::string& auth, const std::string& name) {
  auto p = auth.find(name + "=");
  if (p == std::string::npos) return "";
  p += name.size() + 1;
  auto e = auth.find(',', p);
  return auth.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

}  // namespace

FakeAliyunSMS::FakeAliyunSMS(std::string access_key_id, std::string access_key_secret)
    : key_id_(std::move(access_key_id)),
      secret_(std::move(access_key_secret)),
      body_(R"({"Code":"OK","Success":true,"Message":"成功","RequestId":"FAKE-REQ-1","Model":{"BizId":"1"}})"),
      server_([this](const FakeHttpRequest& r) { return Handle(r); }) {}

std::vector<AliyunSMSCall> FakeAliyunSMS::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeAliyunSMS::SetReply(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

FakeHttpResponse FakeAliyunSMS::Handle(const FakeHttpRequest& r) {
  AliyunSMSCall call;
  call.method = r.method;
  call.action = r.Header("x-acs-action");
  call.version = r.Header("x-acs-version");
  auto query = ParseQuery(r.query, false);
  for (const auto& [k, v] : query) call.params[k] = v;

  // Rebuild the canonical request from what actually arrived.
  std::vector<std::pair<std::string, std::string>> encoded;
  for (const auto& [k, v] : query) encoded.emplace_back(Encode(k), Encode(v));
  std::sort(encoded.begin(), encoded.end());
  std::string canonical_query;
  for (const auto& [k, v] : encoded) canonical_query += (canonical_query.empty() ? "" : "&") + k + "=" + v;

  std::string auth = r.Header("Authorization");
  std::string signed_names = AuthField(auth, "SignedHeaders");
  std::string canonical_headers;
  std::vector<std::string> names;
  for (std::size_t start = 0; start <= signed_names.size();) {
    auto semi = signed_names.find(';', start);
    names.push_back(signed_names.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  for (const auto& n : names) canonical_headers += Lower(n) + ":" + Trim(r.Header(n)) + "\n";
  std::string payload_hash = Sha256Hex(r.body);
  std::string canonical = r.method + "\n" + (r.path.empty() ? "/" : r.path) + "\n" + canonical_query + "\n" +
                          canonical_headers + "\n" + signed_names + "\n" + payload_hash;
  std::string expected = HexOf(HmacSha256Bytes(secret_, "ACS3-HMAC-SHA256\n" + Sha256Hex(canonical)));

  auto has = [&](const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  if (auth.rfind("ACS3-HMAC-SHA256 ", 0) != 0) {
    call.problem = "authorization scheme";
  } else if (AuthField(auth, "Credential") != key_id_) {
    call.problem = "credential";
  } else if (!has("host") || !has("x-acs-action") || !has("x-acs-version") || !has("x-acs-date") ||
             !has("x-acs-signature-nonce") || !has("x-acs-content-sha256")) {
    call.problem = "signed headers";
  } else if (r.Header("x-acs-content-sha256") != payload_hash) {
    call.problem = "payload hash";
  } else if (AuthField(auth, "Signature") != expected) {
    call.problem = "signature";
  } else if (call.action != "SendSmsVerifyCode" || call.version != "2017-05-25") {
    call.problem = "action";
  } else {
    call.signature_ok = true;
  }

  std::lock_guard lock(mu_);
  calls_.push_back(call);
  FakeHttpResponse out;
  if (!call.signature_ok) {
    out.status = 400;
    out.body = R"({"RequestId":"FAKE-REQ-ERR","Code":"SignatureDoesNotMatch","Message":"Specified signature is not matched with our calculation: )" +
               call.problem + R"("})";
    return out;
  }
  out.status = status_;
  out.body = body_;
  return out;
}

}  // namespace orv::testsupport
