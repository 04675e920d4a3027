#include "support/fakes/fake_epay.h"

#include <openssl/evp.h>

#include <cstdio>
#include <nlohmann/json.hpp>

namespace orv::testsupport {

std::string EpaySignature(const EpayForm& params, const std::string& key) {
  std::string text;
  for (const auto& [k, v] : params) {
    if (v.empty() || k == "sign" || k == "sign_type") continue;
    text += (text.empty() ? "" : "&") + k + "=" + v;
  }
  text += key;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    hex += b;
  }
  return hex;
}

EpayForm SignedEpayCallback(EpayForm params, const std::string& key) {
  params["sign"] = EpaySignature(params, key);
  params["sign_type"] = "MD5";
  return params;
}

FakeEpayGateway::FakeEpayGateway(std::string key)
    : key_(std::move(key)), server_([this](const FakeHttpRequest& r) { return Handle(r); }) {}

std::vector<EpayCall> FakeEpayGateway::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

void FakeEpayGateway::ReplyText(std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  body_ = std::move(body);
}
void FakeEpayGateway::ReplyDefault() { ReplyText(""); }
void FakeEpayGateway::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  delay_ = delay;
}
void FakeEpayGateway::SetDrop(bool drop) {
  std::lock_guard<std::mutex> lock(mu_);
  drop_ = drop;
}
void FakeEpayGateway::OnPayment(std::function<void(const EpayForm&)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

FakeHttpResponse FakeEpayGateway::Handle(const FakeHttpRequest& r) {
  EpayCall call;
  call.path = r.path;
  call.content_type = r.Header("Content-Type");
  for (auto& [k, v] : ParseQuery(r.body, true)) call.form.emplace(k, v);
  auto sign = call.form.find("sign");
  call.sign_ok = sign != call.form.end() && sign->second == EpaySignature(call.form, key_);
  std::function<void(const EpayForm&)> hook;
  FakeHttpResponse reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(call);
    hook = hook_;
    reply.delay = delay_;
    reply.close_without_reply = drop_;
    reply.body = body_;
  }
  if (r.method != "POST" || r.path != "/xpay/epay/mapi.php") return FakeHttpResponse{404, {}, "not found"};
  if (!call.sign_ok) return FakeHttpResponse{200, {}, R"({"code":-1,"msg":"sign error"})"};
  if (hook) hook(call.form);
  if (reply.body.empty()) {
    nlohmann::json ok = {{"code", 1},
                         {"msg", "ok"},
                         {"trade_no", "T" + call.form["out_trade_no"]},
                         {"payurl", "https://pay.example/" + call.form["out_trade_no"]}};
    reply.body = ok.dump();
  }
  reply.headers = {{"Content-Type", "application/json"}};
  return reply;
}

}  // namespace orv::testsupport
