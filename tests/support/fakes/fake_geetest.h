#pragma once
// The Geetest v4 validation service: POST /validate?captcha_id=... with a form of lot_number,
// captcha_output, pass_token, gen_time and sign_token (HMAC-SHA256 of lot_number keyed with the
// captcha key, lower-case hex). A wrong sign token is refused like the real service does
// ({"result": "fail", "reason": "sign_token error"}); otherwise the configured reply is sent.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fakes/fake_http_server.h"

namespace orv::testsupport {

struct GeetestCall {
  std::string path;
  std::string captcha_id;  // decoded from the query
  std::string content_type;
  std::map<std::string, std::string> form;  // decoded form fields
  bool sign_ok = false;
};

class FakeGeetest {
 public:
  explicit FakeGeetest(std::string captcha_key);

  std::string base_url() const { return server_.base_url(); }
  std::vector<GeetestCall> calls() const;

  // The reply to a correctly signed call (default 200 {"result":"success","reason":""}).
  void SetReply(int status, std::string body);
  // Answer only after this long (the client is expected to give up first).
  void SetDelay(std::chrono::milliseconds delay);

 private:
  FakeHttpResponse Handle(const FakeHttpRequest& r);

  std::string key_;
  mutable std::mutex mu_;
  int status_ = 200;
  std::string body_ = R"({"result":"success","reason":""})";
  std::chrono::milliseconds delay_{0};
  std::vector<GeetestCall> calls_;
  FakeHttpServer server_;  // last: stops before the state above goes away
};

}  // namespace orv::testsupport
