// The two built-in redirect providers against fakes that check the signatures: Tencent Cloud
// FaceID (TC3-HMAC-SHA256) and LeafSM H5 face verification (five signed headers).

#include <gtest/gtest.h>

#include "domain/identity/http_error.h"
#include "domain/identity/verification_fixture.h"
#include "domain/identity/verification_redirect.h"
#include "support/fakes/fake_redirect_verification.h"

namespace orv::identity {
namespace {

using testsupport::FakeReply;

// Drives the two redirect providers through the service, with the fakes standing in for the remote
// side. A test scripts a fake's reply by action or path, calls session creation or the result
// query with a matching config, then checks both the returned value and the request the fake
// recorded. The reply has to be set before the call that consumes it. Endpoint parsing, signing
// and the reading of task answers are also called directly, with no request sent. googletest
// builds a new fixture for each test, so the recorded calls start empty and can be indexed from 0.
class RedirectProvidersTest : public VerificationTest {
 protected:
  // Id and key must equal the arguments of the faceid member below, or the signature check fails.
  // No rule id is set for the floating variant, and FaceIDSessionIsSignedAndDropsImages relies on
  // that gap.
  verificationConfig TencentConfig() {
    verificationConfig cfg;
    cfg.TencentSecretID = "AKIDfake";
    cfg.TencentSecretKey = "tencent-secret";
    cfg.TencentWechatRuleID = "rule-1";
    cfg.TencentEndpoint = faceid.endpoint();
    return cfg;
  }
  verificationConfig LeafSMConfig() {
    verificationConfig cfg;
    cfg.LeafSMAppID = "app-1";
    cfg.LeafSMAppSecret = "leaf-secret";
    // Both addresses end in a slash on purpose: paths such as "/h5/verify" start with one too, so
    // the joined URL shows whether the slash gets doubled.
    cfg.LeafSMBaseURL = leafsm.base_url() + "/";
    cfg.LeafSMH5BaseURL = "https://h5.test/";
    return cfg;
  }
  // The HTTPError of `op`, or a failure when it succeeds.
  template <class F>
  std::pair<int, std::string> Refusal(F op) {
    // Just HTTPError is caught here; an exception of another type leaves the helper and fails the
    // test by itself.
    try {
      op();
    } catch (const HTTPError& e) {
      return {e.Status, e.Detail.get<std::string>()};
    }
    // ADD_FAILURE records the failure and carries on, which a function returning a value needs;
    // FAIL() returns from a void function. The pair {0, ""} then differs from the expected refusal
    // as well.
    ADD_FAILURE() << "no HTTPError";
    return {0, ""};
  }

  testsupport::FakeTencentFaceID faceid{"AKIDfake", "tencent-secret"};
  testsupport::FakeLeafSM leafsm{"app-1", "leaf-secret"};
};

TEST_F(RedirectProvidersTest, FaceIDSessionIsSignedAndDropsImages) {
  faceid.SetReply("DetectAuth", {200, R"({"Response":{"Url":"https://faceid.test/h5?t=1","BizToken":"biz-1",
      "RequestId":"req-1","BestFrame":"aW1hZ2U=","VideoData":"dmlkZW8="}})"});
  redirectSession s =
      service->createRedirectProviderSession(TencentConfig(), "tencent_wechat_h5", kName, kID, "https://shop/back", "");
  EXPECT_EQ(s.URL, "https://faceid.test/h5?t=1");
  EXPECT_EQ(s.ExternalID, "biz-1");
  // The scripted reply names no lifetime, so 7200 is the provider's default.
  EXPECT_EQ(s.ExpiresIn, 7200);
  // Equality on the whole object proves that BestFrame and VideoData are gone and that no other
  // field slipped in.
  EXPECT_EQ(s.Raw, (Json{{"Url", "https://faceid.test/h5?t=1"}, {"BizToken", "biz-1"}, {"RequestId", "req-1"}}));

  auto calls = faceid.calls();
  // ASSERT rather than EXPECT, because calls[0] below would read past the end of an empty list.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].signature_ok) << calls[0].canonical_request;
  EXPECT_EQ(calls[0].action, "DetectAuth");
  // The empty line between the canonical headers and the signed-header list.
  EXPECT_NE(calls[0].canonical_request.find("\nhost:" + faceid.endpoint().substr(7) + "\n\ncontent-type;host\n"),
            std::string::npos);
  // Compared as parsed JSON, so the order of the keys does not matter.
  EXPECT_EQ(Json::parse(calls[0].body),
            (Json{{"RuleId", "rule-1"}, {"Name", kName}, {"IdCard", kID}, {"RedirectUrl", "https://shop/back"}}));

  // A key the service does not know signs wrongly: the fake refuses, the caller sees its message.
  verificationConfig wrong = TencentConfig();
  wrong.TencentSecretKey = "other";
  EXPECT_EQ(Refusal([&] { service->createRedirectProviderSession(wrong, "tencent_wechat_h5", kName, kID, "", ""); }),
            std::make_pair(502, std::string("签名验证失败")));
  // The floating rule set needs its own rule id.
  EXPECT_EQ(Refusal([&] {
              // The config holds a valid id and key plus the rule of the plain variant; that rule
              // must not be borrowed for the floating one, so the answer is 400.
              service->createRedirectProviderSession(TencentConfig(), "tencent_wechat_float_h5", kName, kID, "", "");
            }),
            std::make_pair(400, std::string("腾讯云实名核身插件未配置 SecretId / SecretKey / RuleId")));
}

TEST_F(RedirectProvidersTest, FaceIDEndpointsAndSignedHost) {
  struct Case {
    std::string endpoint, host, base;
  };
  const Case cases[] = {
      {"", kDefaultTencentFaceIDEndpoint, std::string("https://") + kDefaultTencentFaceIDEndpoint},
      {"  ", kDefaultTencentFaceIDEndpoint, std::string("https://") + kDefaultTencentFaceIDEndpoint},
      {"faceid.internal", "faceid.internal", "https://faceid.internal"},
      {"https://h.example/x", "h.example", "https://h.example"},
      {"http://127.0.0.1:9000/a/b?c", "127.0.0.1:9000", "http://127.0.0.1:9000"},
  };
  for (const auto& c : cases) {
    TencentEndpoint e = parseTencentEndpoint(c.endpoint);
    EXPECT_EQ(e.Host, c.host) << c.endpoint;
    EXPECT_EQ(e.Base, c.base) << c.endpoint;
  }
  // A scheme with nothing after it is an error, not a request for the default host.
  EXPECT_THROW(parseTencentEndpoint("https://"), HTTPError);

  // 1767225600 is 2026-01-01 00:00:00 UTC, the first second of the day. A credential date taken
  // from local time west of Greenwich would read 2025-12-31 and fail the check below.
  TencentSignature s = signTencentRequest("id", "key", parseTencentEndpoint("https://h.example/x").Host, "{}", 1767225600);
  // The lines are method, path, empty query, the two headers, an empty line, the signed-header
  // list and the SHA-256 of the body "{}" in hex.
  EXPECT_EQ(s.CanonicalRequest,
            "POST\n/\n\ncontent-type:application/json; charset=utf-8\nhost:h.example\n\ncontent-type;host\n"
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  // rfind with position 0 can match at the start alone, so this is a prefix test; the signature
  // value itself is not pinned here.
  EXPECT_EQ(s.Authorization.rfind("TC3-HMAC-SHA256 Credential=id/2026-01-01/faceid/tc3_request, "
                                  "SignedHeaders=content-type;host, Signature=",
                                  0),
            0u);
}

TEST_F(RedirectProvidersTest, FaceIDResults) {
  struct Case {
    std::string name;
    std::string response;  // the Response object
    std::string submittedName;
    std::string status;
    std::string reason;
    // nullopt means the answer must have no score key at all, not a null or a zero.
    std::optional<double> score;
  };
  // Members without braces, so that a case can splice them into its Text object and append its own
  // fields.
  const std::string ok = R"("ErrCode":0,"CompareStatus":0,"LiveStatus":0)";
  // The threshold is inclusive: "80" passes, while 79.5 is rejected and printed with two decimals.
  // A missing score does not block a pass. Names are compared after trimming but with case, so "
  // Li Lei " matches and "li lei" does not; a lower-case final x in the number is accepted. A
  // detail that is missing, lacks ErrCode or carries a waiting message counts as unfinished, never
  // as a rejection.
  const Case cases[] = {
      {"unfinished, Chinese", R"({"Error":{"Code":"FailedOperation","Message":"任务处理中"}})", kName, "processing",
       "核身尚未完成", std::nullopt},
      {"unfinished, English", R"({"Error":{"Code":"X","Message":"Task In Progress"}})", kName, "processing",
       "核身尚未完成", std::nullopt},
      {"at the threshold", R"({"Text":{)" + ok + R"(,"Sim":"80"}})", kName, "verified", "", 80},
      {"text holding JSON, under the threshold", R"({"Text":"{\"ErrCode\":0,\"Sim\":79.5}"})", kName, "rejected",
       "人脸比对分数 79.50 低于阈值 80.00", 79.5},
      {"no score", R"({"Text":{)" + ok + "}}", kName, "verified", "", std::nullopt},
      {"name with blanks", R"({"Text":{)" + ok + R"(,"Name":" Li Lei "}})", "Li Lei", "verified", "", std::nullopt},
      {"name in another case", R"({"Text":{)" + ok + R"(,"Name":"li lei"}})", "Li Lei", "rejected",
       "腾讯云返回姓名与提交信息不一致", std::nullopt},
      {"final x", R"({"Text":{)" + ok + R"(,"IdCard":"11010119900307123x","Sim":91}})", kName, "verified", "", 91},
      {"other number", R"({"Text":{)" + ok + R"(,"IdCardNo":"110101199003071234"}})", kName, "rejected",
       "腾讯云返回身份证号与提交信息不一致", std::nullopt},
      {"failed comparison", R"({"Text":{"ErrCode":0,"CompareStatus":-1,"CompareMsg":"比对不通过","Sim":40}})", kName,
       "rejected", "比对不通过", 40},
      {"failed, still waiting", R"({"Text":{"ErrCode":1,"ErrMsg":"等待用户完成"}})", kName, "processing",
       "核身尚未完成", std::nullopt},
      {"detail without error code", R"({"Text":{"Sim":99}})", kName, "processing", "核身尚未完成", std::nullopt},
      {"no detail", R"({"RequestId":"r"})", kName, "processing", "核身尚未完成", std::nullopt},
  };
  for (const auto& c : cases) {
    // The response is pasted in as raw JSON text, which lets Text be either an object or a string
    // that itself holds JSON.
    faceid.SetReply("GetDetectInfoEnhanced", {200, R"({"Response":)" + c.response + "}"});
    Json r = service->queryRedirectProviderResult(TencentConfig(), "tencent_wechat_h5", "biz-1", c.submittedName, kID);
    EXPECT_EQ(r["status"], c.status) << c.name;
    EXPECT_EQ(r["reason"], c.reason) << c.name;
    EXPECT_EQ(r["passed"], c.status == "verified") << c.name;
    EXPECT_EQ(r["external_id"], "biz-1") << c.name;
    EXPECT_EQ(r["mode"], "face_redirect") << c.name;
    if (c.score) {
      EXPECT_EQ(r["score"], *c.score) << c.name;
    } else {
      EXPECT_FALSE(r.contains("score")) << c.name;
    }
  }
  auto calls = faceid.calls();
  EXPECT_TRUE(calls.back().signature_ok);
  EXPECT_EQ(Json::parse(calls.back().body), (Json{{"BizToken", "biz-1"}, {"RuleId", "rule-1"}, {"InfoType", "1"}}));

  // The code "X" also appears in an unfinished case above, so it is the message that decides
  // between processing and a failed query.
  faceid.SetReply("GetDetectInfoEnhanced", {200, R"({"Response":{"Error":{"Code":"X","Message":"BizToken 已失效"}}})"});
  EXPECT_EQ(Refusal([&] {
              service->queryRedirectProviderResult(TencentConfig(), "tencent_wechat_h5", "biz-1", kName, kID);
            }),
            std::make_pair(502, std::string("腾讯云实名核身结果查询失败：BizToken 已失效")));
  // An empty Response is malformed and fails with 502, whereas one holding just a RequestId was
  // read as processing above.
  faceid.SetReply("GetDetectInfoEnhanced", {200, R"({"Response":{}})"});
  EXPECT_EQ(Refusal([&] {
              service->queryRedirectProviderResult(TencentConfig(), "tencent_wechat_h5", "biz-1", kName, kID);
            }),
            std::make_pair(502, std::string("腾讯云实名核身接口响应格式异常")));
}

TEST_F(RedirectProvidersTest, LeafSMTaskIsSignedAndBecomesASession) {
  leafsm.SetReply("/api/merchant/verify/tasks",
                  {200, R"({"task_no":"T-1","task":{"id":"tid-1"},"verify_url":"/h5/verify?t=T-1"})"});
  redirectSession s =
      service->createRedirectProviderSession(LeafSMConfig(), "leafsm_h5_face", kName, kID, "https://shop/back", "");
  EXPECT_EQ(s.URL, "https://h5.test/h5/verify?t=T-1");
  // The id nested under task is preferred to the task_no "T-1".
  EXPECT_EQ(s.ExternalID, "tid-1");
  EXPECT_EQ(s.ExpiresIn, 7200);
  EXPECT_EQ(s.Raw, (Json{{"task_no", "T-1"}, {"task_id", "tid-1"}, {"expires_in", 7200}}));
  auto calls = leafsm.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].signature_ok);
  // Without a notify address the key is left out.
  EXPECT_EQ(Json::parse(calls[0].body), (Json{{"type", "h5_face"},
                                              {"real_name", kName},
                                              {"card_no", kID},
                                              {"return_url", "https://shop/back"}}));

  leafsm.SetReply("/api/merchant/verify/tasks/lookup", {200, R"({"task":{"status":"pending"}})"});
  // The blank in "tid 1" makes the query encoding visible: it must arrive as "tid+1".
  service->queryRedirectProviderResult(LeafSMConfig(), "leafsm_h5_face", "tid 1", kName, kID);
  auto requests = leafsm.requests();
  // The fake's list covers both calls: index 0 is the task creation, index 1 the lookup.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(leafsm.calls()[1].signature_ok);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].query, "task_id=tid+1");
  // The lookup signs an empty body.
  EXPECT_EQ(requests[1].Header("X-Body-Sha256"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_NE(requests[0].Header("X-Nonce"), requests[1].Header("X-Nonce"));

  verificationConfig wrong = LeafSMConfig();
  wrong.LeafSMAppSecret = "other";
  EXPECT_EQ(Refusal([&] { service->createRedirectProviderSession(wrong, "leafsm_h5_face", kName, kID, "", ""); }),
            std::make_pair(400, std::string("fake refused: signature")));
  wrong.LeafSMAppSecret = "";
  EXPECT_EQ(Refusal([&] { service->createRedirectProviderSession(wrong, "leafsm_h5_face", kName, kID, "", ""); }),
            std::make_pair(400, std::string("LeafSM H5 人脸核身插件未配置 AppId 或 AppSecret")));
}

TEST_F(RedirectProvidersTest, LeafSMTaskAnswers) {
  struct Case {
    std::string answer;
    std::string url, externalID;
    std::int64_t expiresIn;
  };
  // An absolute verify_url is kept and a relative one is joined to the H5 address. The session id
  // comes from task_id or id before task_no, so the third case gives "5" from the number 5 despite
  // its nested "T-4". A lifetime sent as text is parsed, "600" giving 600; unreadable text gives
  // 0, while a missing or null one gives 7200.
  const Case cases[] = {
      {R"({"task_no":"T-2","verify_url":"https://pages.test/v/T-2"})", "https://pages.test/v/T-2", "T-2", 7200},
      {R"({"task_no":"T-3","task_id":"id-3","verify_url":"/v","expires_in":"600"})", "https://h5.test/v", "id-3", 600},
      {R"({"task":{"task_no":"T-4"},"id":5,"verify_url":"/v","expires_in":"abc"})", "https://h5.test/v", "5", 0},
      {R"({"task_no":"T-5","verify_url":"/v","expires_in":null})", "https://h5.test/v", "T-5", 7200},
  };
  for (const auto& c : cases) {
    redirectSession s = leafSMSessionFromAnswer(Json::parse(c.answer), "https://h5.test/");
    EXPECT_EQ(s.URL, c.url) << c.answer;
    EXPECT_EQ(s.ExternalID, c.externalID) << c.answer;
    EXPECT_EQ(s.ExpiresIn, c.expiresIn) << c.answer;
  }
  // A task number without a page to send the user to is no session.
  EXPECT_THROW(leafSMSessionFromAnswer(Json::parse(R"({"task_no":"T-6"})"), ""), HTTPError);

  // A page address configured where the API belongs gives way to the API default.
  EXPECT_EQ(leafSMBaseURL(""), "https://api.leafsm.com");
  EXPECT_EQ(leafSMBaseURL("https://h5.leafsm.com/"), "https://api.leafsm.com");
  // All trailing slashes go, but scheme, port and path stay.
  EXPECT_EQ(leafSMBaseURL("http://127.0.0.1:8/base//"), "http://127.0.0.1:8/base");
}

TEST_F(RedirectProvidersTest, LeafSMLookupResults) {
  struct Case {
    std::string answer;
    std::string status, reason;
    std::optional<double> score;
  };
  // The task status is matched without regard to case. For a completed task, matched decides when
  // present, so false rejects even though the order says completed; without it a completed order
  // passes. The score falls back to hack_score, here the text "0.2". A rejection takes the task's
  // own reason first, then the outer message, then the fixed text. A body that is not JSON leaves
  // the outcome open instead of rejecting the user.
  const Case cases[] = {
      {R"({"task":{"status":"COMPLETED"},"order":{"matched":true,"score":88},"real_name":"x","card_no":"y"})",
       "verified", "", 88},
      {R"({"task":{"status":"completed"},"order":{"matched":"1"},"liveness_result":{"hack_score":"0.2"}})",
       "verified", "", 0.2},
      {R"({"task":{"status":"completed"},"order":{"matched":false,"status":"completed"}})", "rejected",
       "人脸核身未通过", std::nullopt},
      {R"({"task":{"status":"completed"},"order":{"status":"completed"}})", "verified", "", std::nullopt},
      {R"({"task":{"status":"expired"}})", "rejected", "人脸核身未通过", std::nullopt},
      {R"({"task":{"status":"failed","reason":"活体失败"},"message":"m"})", "rejected", "活体失败", std::nullopt},
      {R"({"task":{"status":"cancelled"},"msg":"用户取消"})", "rejected", "用户取消", std::nullopt},
      {R"({"task":{"status":"verifying"}})", "processing", "用户尚未完成 H5 人脸核身", std::nullopt},
      {"not json", "processing", "用户尚未完成 H5 人脸核身", std::nullopt},
  };
  for (const auto& c : cases) {
    leafsm.SetReply("/api/merchant/verify/tasks/lookup", {200, c.answer});
    Json r = service->queryRedirectProviderResult(LeafSMConfig(), "leafsm_h5_face", "tid-1", kName, kID);
    EXPECT_EQ(r["status"], c.status) << c.answer;
    EXPECT_EQ(r["reason"], c.reason) << c.answer;
    EXPECT_EQ(r["passed"], c.status == "verified") << c.answer;
    // The first case sends both fields, so this check has something to catch.
    EXPECT_FALSE(r["raw"].contains("real_name") || r["raw"].contains("card_no")) << c.answer;
    if (c.score) {
      EXPECT_EQ(r["score"], *c.score) << c.answer;
    } else {
      EXPECT_FALSE(r.contains("score")) << c.answer;
    }
  }
}

TEST_F(RedirectProvidersTest, LeafSMFailures) {
  struct Case {
    FakeReply reply;
    int status;
    std::string detail;
  };
  // A 422 becomes 400, while 404 and 429 pass through with the provider's text, read from message,
  // msg or detail. A 500 with an empty body becomes 502 with the status in its text, and a 200
  // without verify_url is a 502 too.
  const Case cases[] = {
      {{422, R"({"message":"身份证号格式错误"})"}, 400, "身份证号格式错误"},
      {{500, ""}, 502, "LeafSM H5 人脸核身接口错误：HTTP 500"},
      {{404, R"({"msg":"任务不存在"})"}, 404, "任务不存在"},
      {{429, R"({"detail":"slow down"})"}, 429, "slow down"},
      {{200, R"({"task_no":"T-1"})"}, 502, "LeafSM H5 人脸核身未返回 task_no 或 verify_url"},
      {{200, "{}", std::chrono::hours(1)}, 503, "请求 LeafSM H5 人脸核身接口失败"},
  };
  for (const auto& c : cases) {
    // The last case holds its reply for an hour, so its 503 can appear only when the client gives
    // up waiting.
    leafsm.SetReply("/api/merchant/verify/tasks", c.reply);
    LimitCallsFor(c.reply);
    EXPECT_EQ(Refusal([&] {
                service->createRedirectProviderSession(LeafSMConfig(), "leafsm_h5_face", kName, kID, "", "");
              }),
              std::make_pair(c.status, c.detail))
        << c.reply.status;
  }
  // The config is complete, so these two refusals come from the provider name alone; creation and
  // query word them differently.
  EXPECT_EQ(Refusal([&] { service->createRedirectProviderSession(LeafSMConfig(), "alipay", kName, kID, "", ""); }),
            std::make_pair(400, std::string(kNoRedirectProvider)));
  EXPECT_EQ(Refusal([&] { service->queryRedirectProviderResult(LeafSMConfig(), "alipay", "x", kName, kID); }),
            std::make_pair(400, std::string("当前实名认证插件不支持查询跳转核身结果")));
}

}  // namespace
}  // namespace orv::identity
