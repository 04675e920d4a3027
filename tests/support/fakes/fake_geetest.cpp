#include "support/fakes/fake_geetest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace orv::testsupport {

namespace {

std::string HmacHex(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 15]);
  }
  return out;
}

}  // namespace

FakeGeetest::FakeGeetest(std::string captcha_key)
    : key_(std::move(captcha_key)), server_([this](const FakeHttpRequest& r) { return Handle(r); }) {}

std::vector<GeetestCall> FakeGeetest::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeGeetest::SetReply(int status, std::string body) {
  std::lock_guard lock(mu_);
  status_ = status;
  body_ = std::move(body);
}

void FakeGeetest::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

FakeHttpResponse FakeGeetest::Handle(const FakeHttpRequest& r) {
  GeetestCall call;
  call.path = r.path;
  call.content_type = r.Header("Content-Type");
  for (const auto& [k, v] : ParseQuery(r.query, true)) {
    if (k == "captcha_id") call.captcha_id = v;
  }
  for (const auto& [k, v] : ParseQuery(r.body, true)) call.form[k] = v;
  call.sign_ok = call.form.count("sign_token") > 0 && call.form["sign_token"] == HmacHex(key_, call.form["lot_number"]);

  std::lock_guard lock(mu_);
  calls_.push_back(call);
  FakeHttpResponse out;
  out.delay = delay_;
  if (r.method != "POST" || r.path != "/validate") {
    out.status = 404;
    out.body = R"({"status":"error"})";
  } else if (!call.sign_ok) {
    out.body = R"({"result":"fail","reason":"sign_token error"})";
  } else {
    out.status = status_;
    out.body = body_;
  }
  return out;
}

}  // namespace orv::testsupport
