/*
 * Plays two signed web APIs for tests: both handlers rebuild the signature from the request as it
 * arrived, record the call, and then choose between a refusal and a scripted reply. Scripts and
 * recorded calls sit behind one mutex per fake, since a test may set or read them while server
 * threads run the handlers. A script must be in place before the client calls, because Handle
 * copies it in the same locked step that records the call.
 */
#include "support/fakes/fake_redirect_verification.h"

#include <cstdio>
#include <ctime>
#include <regex>

#include "support/fakes/fake_signing.h"

namespace orv::testsupport {
namespace {

// The newline goes between elements only, and an empty element still takes a line: {"a", "", "b"}
// gives "a\n\nb".
std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace

// server_ is declared last in the class, so the mutex and containers that Handle uses are built
// before it and outlive it.
FakeTencentFaceID::FakeTencentFaceID(std::string secret_id, std::string secret_key)
    : secret_id_(std::move(secret_id)),
      secret_key_(std::move(secret_key)),
      server_([this](const FakeHttpRequest& r) { return Handle(r); }) {}

void FakeTencentFaceID::SetReply(const std::string& action, FakeReply reply) {
  std::lock_guard lock(mu_);
  replies_[action] = std::move(reply);
}

std::vector<RedirectProviderCall> FakeTencentFaceID::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

FakeHttpResponse FakeTencentFaceID::Handle(const FakeHttpRequest& r) {
  RedirectProviderCall call{r.Header("X-TC-Action"), r.query, r.body, "", false};
  // The signature as the service computes it, from what actually arrived.
  const std::string timestamp = r.Header("X-TC-Timestamp");
  // A missing or non-numeric timestamp becomes 0 here, which puts the date 1970-01-01 into the
  // scope.
  std::time_t t = static_cast<std::time_t>(std::atoll(timestamp.c_str()));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  // The header element ends in its own newline and Join adds another, which makes the blank line
  // that the canonical form has before the signed header names.
  call.canonical_request = Join({r.method, r.path, r.query,
                                 "content-type:" + r.Header("Content-Type") + "\nhost:" + r.Header("Host") + "\n",
                                 "content-type;host", Sha256Hex(r.body)});
  const std::string scope = std::string(date) + "/faceid/tc3_request";
  const std::string to_sign = Join({"TC3-HMAC-SHA256", timestamp, scope, Sha256Hex(call.canonical_request)});
  // Each HMAC result goes in as raw bytes as the key of the next step; only the final signature is
  // turned into hex.
  const std::string key = HmacSha256Bytes(HmacSha256Bytes(HmacSha256Bytes("TC3" + secret_key_, date), "faceid"), "tc3_request");
  const std::string signature = HmacSha256Bytes(key, to_sign);
  const std::string expected = "TC3-HMAC-SHA256 Credential=" + secret_id_ + "/" + scope +
                               ", SignedHeaders=content-type;host, Signature=" +
                               HexOf(signature);
  call.signature_ok = r.method == "POST" && r.Header("Authorization") == expected &&
                      r.Header("X-TC-Version") == "2018-03-01";
  FakeReply reply{200, R"({"Response":{"Error":{"Code":"InvalidParameter","Message":"no reply scripted"}}})"};
  {
    // The call is recorded before the signature verdict is acted on, so refused calls show up in
    // calls() too.
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    if (auto it = replies_.find(call.action); it != replies_.end()) reply = it->second;
  }
  if (!call.signature_ok) {
    return JSONReply(200, R"({"Response":{"Error":{"Code":"AuthFailure.SignatureFailure","Message":"签名验证失败"},"RequestId":"sig"}})");
  }
  return JSONReply(reply.status, reply.body, reply.delay);
}

FakeLeafSM::FakeLeafSM(std::string app_id, std::string app_secret)
    : app_id_(std::move(app_id)),
      app_secret_(std::move(app_secret)),
      server_([this](const FakeHttpRequest& r) { return Handle(r); }) {}

void FakeLeafSM::SetReply(const std::string& path, FakeReply reply) {
  std::lock_guard lock(mu_);
  replies_[path] = std::move(reply);
}

std::vector<RedirectProviderCall> FakeLeafSM::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

FakeHttpResponse FakeLeafSM::Handle(const FakeHttpRequest& r) {
  RedirectProviderCall call{r.path, r.query, r.body, "", false};
  std::string problem;
  const std::string body_hash = Sha256Hex(r.body);
  const std::string timestamp = r.Header("X-Timestamp");
  const std::string nonce = r.Header("X-Nonce");
  const std::string signature = HmacSha256Bytes(app_secret_, Join({r.method, r.path, timestamp, nonce, body_hash}));
  // The first failing check names the problem. The signature comes last, so "signature" means that
  // the application id, body hash, timestamp form and nonce length had all passed.
  if (r.Header("X-App-Id") != app_id_) {
    problem = "app id";
  } else if (r.Header("X-Body-Sha256") != body_hash) {
    problem = "body hash";
  } else if (!std::regex_match(timestamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) {
    problem = "timestamp";
  } else if (nonce.size() != 24) {
    problem = "nonce";
  } else if (r.Header("X-Signature") !=
             HexOf(signature)) {
    problem = "signature";
  }
  call.signature_ok = problem.empty();
  FakeReply reply{404, R"({"message":"no reply scripted"})"};
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    // The key is the path without its query, so one script answers a lookup whatever it asks for.
    if (auto it = replies_.find(r.path); it != replies_.end()) reply = it->second;
  }
  if (!problem.empty()) return JSONReply(401, nlohmann::json{{"message", "fake refused: " + problem}}.dump());
  return JSONReply(reply.status, reply.body, reply.delay);
}

}  // namespace orv::testsupport
