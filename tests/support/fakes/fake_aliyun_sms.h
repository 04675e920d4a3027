#pragma once
// The Alibaba Cloud phone-number verification endpoint (SendSmsVerifyCode, version 2017-05-25)
// with V3 signature checking (ACS3-HMAC-SHA256). A request whose signature, credential, payload
// hash or action does not check out is refused with HTTP 400 and a JSON error body, as the real
// service does; a good one gets the configured reply.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fakes/fake_http_server.h"

namespace orv::testsupport {

struct AliyunSMSCall {
  std::string method;
  std::string action;   // x-acs-action
  std::string version;  // x-acs-version
  std::map<std::string, std::string> params;  // decoded query parameters
  bool signature_ok = false;
  std::string problem;  // why the signature check failed
};

class FakeAliyunSMS {
 public:
  FakeAliyunSMS(std::string access_key_id, std::string access_key_secret);

  // "http://127.0.0.1:<port>", usable as the endpoint setting.
  std::string endpoint() const { return server_.base_url(); }
  std::vector<AliyunSMSCall> calls() const;

  // The reply to a correctly signed call (default 200 {"Code":"OK","Success":true,...}).
  void SetReply(int status, std::string body);

 private:
  FakeHttpResponse Handle(const FakeHttpRequest& r);

  std::string key_id_;
  std::string secret_;
  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<AliyunSMSCall> calls_;
  FakeHttpServer server_;
};

}  // namespace orv::testsupport
