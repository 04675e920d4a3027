/*
 * Stands in for an identity-card lookup and a face-comparison service, checking each request
 * strictly and answering with JSON that a test can replace. A request that breaks a rule gets an
 * error body, in most cases naming the failed check, so a client mistake shows up in the test's
 * output. The lookup fake can also park requests between Hold and Release, which lets a test
 * observe how many its client runs at once. State shared with the test's thread is guarded by a
 * mutex in each fake.
 */
#include "support/fakes/fake_verification.h"

#include <algorithm>

namespace orv::testsupport {

FakeHttpResponse JSONReply(int status, std::string body, std::chrono::milliseconds delay) {
  FakeHttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  r.delay = delay;
  return r;
}

namespace {

FakeHttpResponse Problem(const std::string& what) {
  return JSONReply(400, nlohmann::json{{"error_code", 100}, {"error_msg", "fake refused: " + what}}.dump());
}

// Returns the first match, and "" when there is none, so callers treat an absent value and an
// empty one alike.
std::string Value(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return "";
}

}  // namespace

FakeAliyunIDCert::FakeAliyunIDCert(std::string appcode)
    : appcode_(std::move(appcode)),
      reply_{200, R"({"status":"01","msg":"一致","traceId":"trace-1","idCard":"echoed","name":"echoed"})"},
      server_([this](const FakeHttpRequest& r) { return Handle(r); }) {}

void FakeAliyunIDCert::SetReply(FakeReply reply) {
  std::lock_guard lock(mu_);
  reply_ = std::move(reply);
}

std::vector<IDCertCall> FakeAliyunIDCert::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Release has to come first: a handler parked by Hold waits on released_, which the server's Stop
// does not signal.
FakeAliyunIDCert::~FakeAliyunIDCert() {
  Release();
  server_.Stop();
}

void FakeAliyunIDCert::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

// held_ changes under the mutex so that a handler about to wait cannot miss the wake-up;
// notify_all is needed because several may be parked.
void FakeAliyunIDCert::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  released_.notify_all();
}

int FakeAliyunIDCert::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

// Tells something about concurrency only under Hold. Three parked requests give 3, which stays
// after Release; without Hold each request is counted in and out under one lock, so the peak is 1.
int FakeAliyunIDCert::max_in_flight() const {
  std::lock_guard lock(mu_);
  return max_in_flight_;
}

FakeHttpResponse FakeAliyunIDCert::Handle(const FakeHttpRequest& r) {
  IDCertCall call{r.Header("Authorization"), r.Header("Accept"), ParseQuery(r.query, true)};
  FakeReply reply;
  {
    std::unique_lock lock(mu_);
    // Recorded before the wait and the checks, so calls() includes parked and refused requests.
    calls_.push_back(call);
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    released_.wait(lock, [this] { return !held_; });
    --in_flight_;
    // Copied after the wait, so a SetReply made while requests are parked decides their answer.
    reply = reply_;
  }
  if (r.method != "GET" || r.path != "/idcard") return Problem("method or path");
  if (call.authorization != "APPCODE " + appcode_) return JSONReply(403, R"({"message":"Invalid AppCode"})");
  std::vector<std::string> keys;
  for (const auto& [k, v] : call.query) keys.push_back(k);
  // Keys compare by byte value: idCard before name passes, the reverse is refused.
  if (!std::is_sorted(keys.begin(), keys.end())) return Problem("query keys not sorted");
  if (Value(call.query, "name").empty() || Value(call.query, "idCard").empty()) return Problem("name or idCard");
  return JSONReply(reply.status, reply.body, reply.delay);
}

FakeBaiduFace::FakeBaiduFace(std::string access_key, std::string secret_key)
    : access_key_(std::move(access_key)),
      secret_key_(std::move(secret_key)),
      verify_reply_{200, R"({"error_code":0,"error_msg":"SUCCESS","log_id":1234567890123,"result":{"score":92.5}})"},
      server_([this](const FakeHttpRequest& r) { return Handle(r); }) {
  token_reply_ = {200, nlohmann::json{{"access_token", token_}, {"expires_in", 2592000}}.dump()};
}

void FakeBaiduFace::SetTokenReply(FakeReply reply) {
  std::lock_guard lock(mu_);
  token_reply_ = std::move(reply);
}

void FakeBaiduFace::SetVerifyReply(FakeReply reply) {
  std::lock_guard lock(mu_);
  verify_reply_ = std::move(reply);
}

std::vector<nlohmann::json> FakeBaiduFace::verifications() const {
  std::lock_guard lock(mu_);
  return verifications_;
}

int FakeBaiduFace::token_requests() const {
  std::lock_guard lock(mu_);
  return token_requests_;
}

FakeHttpResponse FakeBaiduFace::Handle(const FakeHttpRequest& r) {
  // Held for the whole method, which is cheap because a reply's delay is only passed on here and
  // waited out by the server later.
  std::lock_guard lock(mu_);
  if (r.method == "POST" && r.path == "/oauth/2.0/token") {
    // Counts refused token requests too.
    ++token_requests_;
    if (r.Header("Content-Type") != "application/x-www-form-urlencoded") return Problem("token content type");
    auto form = ParseQuery(r.body, true);
    if (Value(form, "grant_type") != "client_credentials" || Value(form, "client_id") != access_key_ ||
        Value(form, "client_secret") != secret_key_) {
      return JSONReply(401, R"({"error":"invalid_client","error_description":"unknown client id"})");
    }
    return JSONReply(token_reply_.status, token_reply_.body, token_reply_.delay);
  }
  if (r.method == "POST" && r.path == "/rest/2.0/face/v3/person/verify") {
    // Compared with token_, not with what SetTokenReply scripted, so a scripted different token
    // leads to a refusal here.
    if (Value(ParseQuery(r.query, true), "access_token") != token_) return Problem("access token");
    if (r.Header("Content-Type") != "application/json") return Problem("content type");
    // With exceptions turned off, malformed JSON gives a discarded value, which fails the
    // is_object test below.
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    // Three text members and four control members make seven. An extra member fails the count, and
    // a misnamed one fails later, because operator[] then yields null for the expected key.
    if (!body.is_object() || body.size() != 7) return Problem("body members");
    for (const char* k : {"image", "id_card_number", "name"}) {
      if (!body[k].is_string() || body[k].get<std::string>().empty()) return Problem(k);
    }
    if (body["image_type"] != "BASE64" || body["quality_control"] != "LOW" || body["liveness_control"] != "NORMAL" ||
        body["spoofing_control"] != "NORMAL") {
      return Problem("control members");
    }
    // Unlike the token count, this list holds only requests that passed every check.
    verifications_.push_back(body);
    return JSONReply(verify_reply_.status, verify_reply_.body, verify_reply_.delay);
  }
  return JSONReply(404, R"({"error_code":3,"error_msg":"Unsupported openapi method"})");
}

}  // namespace orv::testsupport
