#pragma once
// An Epay merchant gateway: POST /xpay/epay/mapi.php with a signed form (MD5 over the sorted
// non-empty fields but sign and sign_type, the merchant key appended). Every request is recorded
// with whether its signature held; the reply is scripted: a JSON value, any text (JSON null
// included), a delay, or a dropped connection. The default reply is a successful payment with
// trade number "T" + the order number and a pay link.
//
//   FakeEpayGateway gateway("merchant-key");
//   setenv("EPAY_API_URL", gateway.base_url().c_str(), 1);
//   gateway.ReplyText("not json");
//   auto cb = SignedEpayCallback({{"pid", "1001"}, {"out_trade_no", no}, {"money", "49.90"}}, "merchant-key");

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fakes/fake_http_server.h"

namespace orv::testsupport {

using EpayForm = std::map<std::string, std::string>;

struct EpayCall {
  std::string path;
  std::string content_type;
  EpayForm form;  // decoded
  bool sign_ok = false;
};

// The gateway's signature of `params` under `key` (lower-case hex MD5).
std::string EpaySignature(const EpayForm& params, const std::string& key);
// `params` with "sign" and "sign_type" ("MD5") added, as the gateway calls back.
EpayForm SignedEpayCallback(EpayForm params, const std::string& key);

class FakeEpayGateway {
 public:
  explicit FakeEpayGateway(std::string key);

  std::string base_url() const { return server_.base_url(); }
  std::vector<EpayCall> calls() const;

  // Replies from now on (status 200).
  void ReplyJSON(const std::string& json) { ReplyText(json); }
  void ReplyText(std::string body);
  void ReplyDefault();
  void SetDelay(std::chrono::milliseconds delay);
  void SetDrop(bool drop);
  // Runs with each correctly signed form before the reply is sent (a payer that calls back
  // before the creation request has its answer).
  void OnPayment(std::function<void(const EpayForm&)> hook);

 private:
  FakeHttpResponse Handle(const FakeHttpRequest& r);

  std::string key_;
  mutable std::mutex mu_;
  std::string body_;  // empty: the default reply
  std::chrono::milliseconds delay_{0};
  bool drop_ = false;
  std::function<void(const EpayForm&)> hook_;
  std::vector<EpayCall> calls_;
  FakeHttpServer server_;  // last: stops before the state above goes away
};

}  // namespace orv::testsupport
