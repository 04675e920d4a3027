#pragma once
// Fakes of the two redirect face-verification providers, each on its own FakeHttpServer:
//
//   FakeTencentFaceID: the FaceID API (POST / with X-TC-Action). It recomputes the TC3-HMAC-SHA256
//     signature from the request it received (Host, Content-Type, X-TC-Timestamp, body) and
//     answers {"Response":{"Error":{"Code":"AuthFailure.SignatureFailure",...}}} on a mismatch;
//     a correctly signed call gets the reply scripted for its action.
//   FakeLeafSM: the merchant API (POST /api/merchant/verify/tasks, GET .../tasks/lookup). It checks
//     the application id, the body hash, the signature, the timestamp form and the nonce length,
//     answering 401 {"message": "fake refused: ..."} when one does not check out; otherwise the
//     reply scripted for the path.

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/fakes/fake_http_server.h"
#include "support/fakes/fake_verification.h"

namespace orv::testsupport {

struct RedirectProviderCall {
  std::string action;  // X-TC-Action (FaceID) or the path (LeafSM)
  std::string query;   // raw
  std::string body;
  std::string canonical_request;  // FaceID: as the fake rebuilt it
  bool signature_ok = false;
};

class FakeTencentFaceID {
 public:
  FakeTencentFaceID(std::string secret_id, std::string secret_key);

  // "http://127.0.0.1:<port>", usable as the endpoint setting.
  std::string endpoint() const { return server_.base_url(); }
  // The reply to a correctly signed call of `action`.
  void SetReply(const std::string& action, FakeReply reply);
  std::vector<RedirectProviderCall> calls() const;

 private:
  FakeHttpResponse Handle(const FakeHttpRequest& r);

  std::string secret_id_;
  std::string secret_key_;
  mutable std::mutex mu_;
  std::map<std::string, FakeReply> replies_;
  std::vector<RedirectProviderCall> calls_;
  FakeHttpServer server_;
};

class FakeLeafSM {
 public:
  FakeLeafSM(std::string app_id, std::string app_secret);

  std::string base_url() const { return server_.base_url(); }
  // The reply to a correctly signed call of `path`.
  void SetReply(const std::string& path, FakeReply reply);
  std::vector<RedirectProviderCall> calls() const;
  std::vector<FakeHttpRequest> requests() const { return server_.requests(); }

 private:
  FakeHttpResponse Handle(const FakeHttpRequest& r);

  std::string app_id_;
  std::string app_secret_;
  mutable std::mutex mu_;
  std::map<std::string, FakeReply> replies_;
  std::vector<RedirectProviderCall> calls_;
  FakeHttpServer server_;
};

}  // namespace orv::testsupport
