#pragma once
// Fakes of the real-name verification providers, each on its own FakeHttpServer:
//
//   FakeAliyunIDCert: the Alibaba Cloud market ID-card check, GET <endpoint>?idCard=..&name=..
//     with "Authorization: APPCODE <code>"; a wrong code gets 403, a query whose keys are not in
//     byte order 400, anything else the configured reply (default {"status":"01",...}). It
//     counts the calls it is answering at once, and can hold every call until released:
//
//       idcert.Hold();                       // calls now wait inside the fake
//       ... start submissions; WaitUntil([&] { return idcert.in_flight() == 1; });
//       idcert.Release();                    // they answer; max_in_flight() says how many overlapped
//   FakeBaiduFace: Baidu's OAuth token endpoint (POST /oauth/2.0/token, form body) and person
//     verification (POST /rest/2.0/face/v3/person/verify?access_token=..., JSON body with the
//     seven members). Requests that do not check out get HTTP 400 naming the problem.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fakes/fake_http_server.h"

namespace orv::testsupport {

struct FakeReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

// A JSON reply of the fakes, after `delay`.
FakeHttpResponse JSONReply(int status, std::string body, std::chrono::milliseconds delay = {});

struct IDCertCall {
  std::string authorization;
  std::string accept;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in the order sent
};

class FakeAliyunIDCert {
 public:
  explicit FakeAliyunIDCert(std::string appcode);

  // "http://127.0.0.1:<port>/idcard", usable as the endpoint setting.
  std::string endpoint() const { return server_.base_url() + "/idcard"; }
  void SetReply(FakeReply reply);
  std::vector<IDCertCall> calls() const;

  // Calls from now on wait in the fake until Release() (also at destruction).
  void Hold();
  void Release();
  // Calls being answered now, and the most that ever were at once.
  int in_flight() const;
  int max_in_flight() const;

  ~FakeAliyunIDCert();

 private:
  FakeHttpResponse Handle(const FakeHttpRequest& r);

  std::string appcode_;
  mutable std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  FakeReply reply_;
  std::vector<IDCertCall> calls_;
  FakeHttpServer server_;
};

class FakeBaiduFace {
 public:
  FakeBaiduFace(std::string access_key, std::string secret_key);

  // "http://127.0.0.1:<port>", usable as the endpoint setting.
  std::string endpoint() const { return server_.base_url(); }
  void SetTokenReply(FakeReply reply);
  // The reply of a well-formed verification request.
  void SetVerifyReply(FakeReply reply);
  // The JSON bodies of the verification requests received, in order.
  std::vector<nlohmann::json> verifications() const;
  int token_requests() const;

 private:
  FakeHttpResponse Handle(const FakeHttpRequest& r);

  std::string access_key_;
  std::string secret_key_;
  std::string token_ = "fake-baidu-token+/=";
  mutable std::mutex mu_;
  FakeReply token_reply_;
  FakeReply verify_reply_;
  std::vector<nlohmann::json> verifications_;
  int token_requests_ = 0;
  FakeHttpServer server_;
};

}  // namespace orv::testsupport
