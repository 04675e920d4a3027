// Direct verification against fakes of the Alibaba Cloud market ID-card check and of Baidu face
// verification, and through a verification test plugin.

#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include "db/error.h"
#include "db/pool.h"
#include "domain/identity/pii.h"
#include "domain/identity/verification_fixture.h"
#include "plugins/types.h"
#include "support/concurrent.h"
#include "support/fakes/fake_verification.h"
#include "support/wait.h"

namespace orv::identity {
namespace {

using testsupport::FakeReply;

// Given both to the shop's settings and to the fake provider, so the two agree unless a test
// changes the setting.
const std::string kAppCode = "app-code-1";

// Each test picks a provider through one of the Use methods, which write settings, and then
// submits an identity, mostly over the HTTP routes with TwoFactor or FaceUpload. The fake provider
// or plugin gives the scripted answer, and the test compares three views of the outcome: the
// reply, the calls the fake received, and the quota, record and user rows. The settings must be in
// place before the submission. The log gathered on the way is searched for personal data when the
// test ends.
class DirectVerificationTest : public VerificationTest {
 protected:
  // The endpoint may already carry a query string. No quota is set here, so a new user has the
  // default single free attempt.
  void UseIDCert(const std::string& endpoint) {
    Set("verification.enabled", true);
    Set("verification.provider", "aliyun_idcert");
    Set("verification.aliyun_idcert.appcode", kAppCode);
    Set("verification.aliyun_idcert.endpoint", endpoint);
  }
  void UseBaidu() {
    Set("verification.enabled", true);
    Set("verification.provider", "baidu_face_v3");
    Set("verification.baidu_face_v3.access_key", "ak");
    Set("verification.baidu_face_v3.secret_key", "sk");
    // The keys above equal those the fake is built with.
    Set("verification.baidu_face_v3.endpoint", baidu.endpoint());
  }
  void UsePlugin(const Json& answer) {
    // The plugin is installed before the settings name it. The setting carries the prefix
    // "plugin:", while replies and records show the bare id.
    InstallVerificationPlugin("acme_kyc", answer);
    Set("verification.enabled", true);
    Set("verification.provider", "plugin:acme_kyc");
  }

  // Checks nothing itself and just returns the reply, so the concurrent tests can call it from
  // their threads.
  Reply TwoFactor(std::int64_t user, const std::string& name = kName, const std::string& id = kID) {
    return Do("POST", "/api/v1/me/verification/two-factor", user, {{"real_name", name}, {"id_card_no", id}});
  }

  // A multipart body with the identity fields and the given file parts (field name -> bytes).
  Reply FaceUpload(std::int64_t user, const std::vector<std::pair<std::string, std::string>>& files,
                   const std::string& id = kID) {
    // The boundary must not occur in any part's content, or the body would be split there.
    const std::string boundary = "XyZBoundary42";
    std::string body;
    auto part = [&](const std::string& headers, const std::string& content) {
      // The blank line ends the part's headers. The line break after the content belongs to the
      // next delimiter and not to the file, which is why an image of exactly the permitted size
      // still arrives at that size.
      body += "--" + boundary + "\r\n" + headers + "\r\n\r\n" + content + "\r\n";
    };
    part("Content-Disposition: form-data; name=\"real_name\"", kName);
    part("Content-Disposition: form-data; name=\"id_card_no\"", id);
    // Parts go out in the caller's order, so a test can show that the field name and not the
    // position selects the image.
    for (const auto& [field, bytes] : files) {
      part("Content-Disposition: form-data; name=\"" + field + "\"; filename=\"face.jpg\"\r\nContent-Type: image/jpeg",
           bytes);
    }
    body += "--" + boundary + "--\r\n";
    return DoRaw("POST", "/api/v1/me/verification/face-api", "Bearer " + Token(user), body,
                 "multipart/form-data; boundary=" + boundary);
  }

  static std::int64_t FreeUsed(std::int64_t user) {
    auto row = pool().QueryRow("SELECT free_used FROM user_verification_quotas WHERE user_id = ?", {user});
    // A user without a quota row counts as 0, so an attempt never taken and one given back look
    // the same here.
    return row ? row->Get<std::int64_t>(0) : 0;
  }
  static void GrantPaidAttempts(std::int64_t user, int n) {
    // Inserts a row and does not raise an existing one, so call it before the user's first
    // submission or purchase. The columns left out keep their defaults.
    pool().Exec("INSERT INTO user_verification_quotas (user_id, paid_remaining, paid_purchased) VALUES (?, ?, ?)",
                {user, n, n});
  }
  static std::int64_t Records(std::int64_t user) {
    // Counts records of every status, rejected ones included.
    return Count("SELECT COUNT(*) FROM user_verification_records WHERE user_id = ?", {user});
  }
  static std::string StoredResponses() {
    std::string all;
    // Joins the stored answers and reasons of all users into one text for searching; NULL adds
    // nothing.
    for (const auto& row : pool().Query("SELECT provider_response, reject_reason FROM user_verification_records")) {
      all += row.GetOpt<std::string>(0).value_or("") + row.GetOpt<std::string>(1).value_or("");
    }
    return all;
  }
  // Whatever a test did, failures included, its log holds no name, ID number or image.
  void TearDown() override {
    // Searched before the base class tears down. Images are looked for raw and in base64, the form
    // in which they are sent on; "jpeg-bytes" also matches the longer contents that begin with it.
    ExpectNothingPersonalIn(logs.str(), {kName, kID, "110101199003071234", "jpeg-bytes", "from-face-image",
                                         base64Encode("from-face-image"), "QUJD"});
    VerificationTest::TearDown();
  }
  void ExpectNothingPersonalIn(const std::string& text, const std::vector<std::string>& secrets) {
    // A failure prints the value that was found but not the text around it.
    for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << "found " << s;
  }

  // The fakes are built anew with the fixture for each test, so call lists and counters start
  // empty, but they run on across the cases of a table inside one test.
  testsupport::FakeAliyunIDCert idcert{kAppCode};
  testsupport::FakeBaiduFace baidu{"ak", "sk"};
};

TEST_F(DirectVerificationTest, TwoFactorPassMarksTheUserWithEncryptedIdentity) {
  // The endpoint has parameters of its own, to show that the identity is added to them and does
  // not replace them.
  UseIDCert(idcert.endpoint() + "?zeta=1&alpha=2");
  std::int64_t user = NewUser();
  // The blanks around the name and the small x are deliberate: the provider call, the hash and the
  // stored values below all have the trimmed name and a capital X.
  Reply r = TwoFactor(user, "  张三丰 ", "11010119900307123x");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const Json& view = r.data();
  // An exact count, so a field newly exposed in the reply fails here.
  EXPECT_EQ(view.size(), 13u);
  EXPECT_EQ(view["status"], "verified");
  EXPECT_EQ(view["real_name"], "张**");
  // Six leading and four trailing characters stay and the eight between are masked: 6 + 8 + 4 =
  // 18.
  EXPECT_EQ(view["id_card_no"], "110101********123X");
  EXPECT_EQ(view["provider"], "aliyun_idcert");
  EXPECT_EQ(view["provider_task_id"], "trace-1");
  // The one free attempt is used and nothing was bought.
  EXPECT_EQ(view["provider_response"]["quota"], (Json{{"free_used", 1}, {"free_remaining", 0}, {"paid_remaining", 0}}));

  auto calls = idcert.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].authorization, "APPCODE " + kAppCode);
  EXPECT_EQ(calls[0].accept, "application/json");
  std::vector<std::pair<std::string, std::string>> query = {{"alpha", "2"}, {"idCard", kID}, {"name", kName}, {"zeta", "1"}};
  // The expected list is in name order, with the shop's alpha and zeta around the two identity
  // fields.
  EXPECT_EQ(calls[0].query, query);

  db::Row row = UserRow(user);
  EXPECT_EQ(row.Get<std::string>("id_card_verified"), "verified");
  EXPECT_EQ(row.Get<std::string>("id_card_verify_remark"), "aliyun_idcert two_factor verified");
  // The hash can be compared directly because equal input gives equal output; the encrypted
  // columns are checked by decrypting them.
  EXPECT_EQ(row.Get<std::string>("id_card_no_hash"), *DeterministicHash(kID, kVerificationSecret));
  EXPECT_EQ(row.Get<std::string>("id_card_no_hash").size(), 64u);
  EXPECT_EQ(decryptSecret(row.Get<std::string>("real_name"), kVerificationSecret), kName);
  EXPECT_EQ(decryptSecret(row.Get<std::string>("id_card_no"), kVerificationSecret), kID);
  ExpectNothingPersonalIn(row.Get<std::string>("real_name") + row.Get<std::string>("id_card_no"), {kName, kID});
  // The provider echoed the identity back; the stored answer keeps none of it.
  ExpectNothingPersonalIn(StoredResponses(), {kName, kID, "echoed"});

  // The free attempt is gone, yet the answer is 400 and not the 402 for a missing quota: an
  // account already verified is refused before the quota is looked at.
  Reply again = TwoFactor(user);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.detail(), "您已完成实名认证");

  Reply status = Do("GET", "/api/v1/me/verification-status", user);
  EXPECT_EQ(status.data()["latest_record"]["id"], view["id"]);
  EXPECT_EQ(status.data()["real_name"], "张**");
  ExpectNothingPersonalIn(logs.str(), {kName, kID});
}

// The provider has answered (the attempt is spent); the transaction that records the answer loses
// its link once. It is recorded on a fresh link all the same: one record, the user verified.
TEST_F(DirectVerificationTest, TheAnswerIsRecordedWhenItsRecordLosesItsLink) {
  UseIDCert(idcert.endpoint());
  const std::int64_t user = NewUser();
  // Atomic because the hook may run on another thread than the test's.
  std::atomic<bool> lost{false};
  db::testing::setStatementFault([&](std::string_view sql, bool inTransaction) {
    // exchange returns the former value and comes last in the condition, so only a matching insert
    // inside a transaction uses up the single fault. The repeated insert then goes through.
    if (inTransaction && sql.find("INSERT INTO user_verification_records") != sql.npos && !lost.exchange(true)) {
      // 2013 is the MySQL client's code for a connection lost during a query.
      throw db::Error(2013, "HY000", "Lost connection");
    }
  });
  Reply r = TwoFactor(user);
  // Removed before the captured local goes out of scope, and before the checks below run
  // statements of their own.
  db::testing::setStatementFault(nullptr);
  // Without this the test would also pass if the insert's text changed and the fault never struck.
  EXPECT_TRUE(lost.load());
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["status"], "verified");
  EXPECT_EQ(Records(user), 1);
  // One call: the recording is repeated, not the question to the provider.
  EXPECT_EQ(idcert.calls().size(), 1u);
  EXPECT_EQ(UserRow(user).Get<std::string>("id_card_verified"), "verified");
}

TEST_F(DirectVerificationTest, IDCertAnswers) {
  UseIDCert(idcert.endpoint());
  struct Case {
    std::string name;
    FakeReply reply;
    int status;
    std::string detail;  // error detail, or the record's reject reason
    int records;
  };
  // Status 1 means a rejection whether it comes as a number or as text, with a default reason when
  // the answer has no msg. In the server error row the HTTP status decides and the body's "01"
  // does not count. The last row delays its answer by an hour, and the call must end in 503 long
  // before that.
  const Case cases[] = {
      {"number 1", {200, R"({"status":1,"msg":"不一致"})"}, 200, "不一致", 1},
      {"text 1", {200, R"({"status":"1"})"}, 200, "实名认证未通过", 1},
      {"maintenance", {200, R"({"status":"9999"})"}, 502, "阿里云市场二要素接口系统维护", 0},
      {"server error", {500, R"({"status":"01"})"}, 502, "阿里云市场二要素接口错误：HTTP 500", 0},
      {"silent past the limit", {200, R"({"status":"01"})", std::chrono::hours(1)}, 503,
       "请求阿里云市场二要素接口失败", 0},
  };
  for (const auto& c : cases) {
    idcert.SetReply(c.reply);
    LimitCallsFor(c.reply);
    // Each case needs its own user, as the single free attempt is spent every time. They can share
    // one ID number because no case verifies it.
    std::int64_t user = NewUser();
    Reply r = TwoFactor(user);
    EXPECT_EQ(r.status, c.status) << c.name << r.body.dump();
    if (c.status == 200) {
      EXPECT_EQ(r.data()["status"], "rejected") << c.name;
      EXPECT_EQ(r.data()["reject_reason"], c.detail) << c.name;
      EXPECT_FALSE(r.data()["rejected_at"].is_null()) << c.name;
    } else {
      EXPECT_EQ(r.detail(), c.detail) << c.name;
    }
    // A rejection is a verdict and leaves a record; a provider error leaves none, though both cost
    // the attempt.
    EXPECT_EQ(Records(user), c.records) << c.name;
    EXPECT_EQ(FreeUsed(user), 1) << c.name << ": the attempt stays spent";
    EXPECT_EQ(UserRow(user).Get<std::string>("id_card_verified"), "unverified") << c.name;
  }
  ExpectNothingPersonalIn(logs.str(), {kName, kID});
}

TEST_F(DirectVerificationTest, ConfigurationRefusals) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Json>> settings;
    std::string path;
    int status;
    std::string detail;
    bool attemptTaken;
  };
  const std::string two = "/api/v1/me/verification/two-factor", three = "/api/v1/me/verification/three-factor";
  // Each row breaks one thing on top of a working setup. The second selects a plugin while the
  // service is off, so the refusal can come only from the switch; the third has the service on but
  // no plugin selected.
  const Case cases[] = {
      {"switched off", {{"verification.enabled", false}}, two, 400, "实名认证服务未启用", false},
      {"three-factor switched off", {{"verification.enabled", false}, {"verification.provider", "plugin:acme_kyc"}},
       three, 400, "实名认证服务未启用", false},
      {"three-factor without plugin", {}, three, 400, "当前实名 provider 不支持三要素，请配置 plugin:<插件ID>", false},
      {"bad ID number", {}, two, 400, "身份证号格式不正确", false},
      // The shop's own configuration, refused before an attempt is taken.
      {"two-factor with the face provider", {{"verification.provider", "baidu_face_v3"}}, two, 400,
       "当前 Orvane 原生实名认证仅支持 aliyun_idcert 二要素插件", false},
      {"no app code", {{"verification.aliyun_idcert.appcode", ""}}, two, 400, "阿里云市场二要素插件未配置 AppCode", false},
      {"endpoint no URL", {{"verification.aliyun_idcert.endpoint", "idcert host"}}, two, 400,
       "阿里云市场二要素接口地址配置无效", false},
      // The plugin host refused before anything ran: no verdict, the attempt is given back.
      {"plugin not installed", {{"verification.provider", "plugin:missing_kyc"}}, two, 503,
       "实名插件调用失败，请稍后重试", false},
  };
  for (const auto& c : cases) {
    // The tables are emptied first, then the working settings are written, then the case's own on
    // top, so no case inherits another's settings.
    testsupport::TestDatabase::Get().TruncateAll();
    UseIDCert(idcert.endpoint());
    for (const auto& [k, v] : c.settings) Set(k, v);
    std::int64_t user = NewUser();
    // The short number is chosen by the case's name, so renaming that row would quietly send a
    // valid number. The phone goes to both routes, though only three-factor is about it.
    Json body = {{"real_name", kName}, {"id_card_no", c.name == "bad ID number" ? "12" : kID}, {"phone", "13800138000"}};
    Reply r = Do("POST", c.path, user, body);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.detail.empty()) { EXPECT_EQ(r.detail(), c.detail) << c.name; }
    EXPECT_EQ(FreeUsed(user), c.attemptTaken ? 1 : 0) << c.name;
    EXPECT_EQ(Records(user), 0) << c.name;
  }
  // The fake's call list spans the whole loop, so this single check covers every case.
  EXPECT_TRUE(idcert.calls().empty());
}

// An attempt bought from the balance survives a refusal of the shop's own configuration: no
// provider was asked, so nothing is charged. Each refusal answers as before.
TEST_F(DirectVerificationTest, AMisconfiguredShopKeepsTheBoughtAttempt) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Json>> settings;
    bool withoutPluginHost;
    int status;
    std::string detail;
    bool face = false;
  };
  // Three rows go through the HTTP route. The one without a plugin host needs a service built
  // differently and is called directly.
  const Case cases[] = {
      {"no AppCode", {{"verification.aliyun_idcert.appcode", ""}}, false, 400, "阿里云市场二要素插件未配置 AppCode"},
      {"unknown provider", {{"verification.provider", "acme_idcheck"}}, false, 400,
       "当前 Orvane 原生实名认证仅支持 aliyun_idcert 二要素插件"},
      {"plugin runtime off", {{"verification.provider", "plugin:acme_kyc"}}, true, 503, "实名插件运行时未启用"},
      {"face keys missing", {{"verification.provider", "baidu_face_v3"}, {"verification.baidu_face_v3.secret_key", ""}},
       false, 400, "百度人脸实名认证插件未配置 API Key / Secret Key", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TestDatabase::Get().TruncateAll();
    UseIDCert(idcert.endpoint());
    // With no free attempts, the bought one is the only one a submission could take.
    Set("verification.free_quota_per_user", 0);
    const std::int64_t user = NewUser({{"balance", 350}});
    // Bought while the settings still work; the case's faulty settings follow. The balance of 350
    // pays for exactly one attempt, which is why it is 0 afterwards.
    ASSERT_EQ(Do("POST", "/api/v1/me/verification/quota/purchase", user, {{"count", 1}}).status, 200);
    for (const auto& [k, v] : c.settings) Set(k, v);

    int status = 0;
    std::string detail;
    if (c.withoutPluginHost) {
      // Same database and settings as the fixture's service, but with no plugin host.
      auto bare = NewService(pool(), redis::Client(), service->Config(), logger, nullptr);
      try {
        bare->SubmitTwoFactorVerification(kName, kID, bare->findUserByID(user));
        ADD_FAILURE() << "no error";
      } catch (const HTTPError& e) {
        status = e.Status;
        // The detail may be plain text or a JSON object; both become text for the comparison.
        detail = e.Detail.is_string() ? e.Detail.get<std::string>() : e.Detail.dump();
      }
    } else {
      const Reply r = c.face ? FaceUpload(user, {{"image", "jpeg-bytes"}}) : TwoFactor(user);
      status = r.status;
      detail = r.detail();
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(detail, c.detail);
    // The attempt is still there and unused, and the money has not gone back to the balance
    // either: the purchase stands.
    EXPECT_EQ(Count("SELECT paid_remaining FROM user_verification_quotas WHERE user_id = ?", {user}), 1);
    EXPECT_EQ(Count("SELECT paid_used FROM user_verification_quotas WHERE user_id = ?", {user}), 0);
    EXPECT_EQ(Balance(user), 0);
    EXPECT_EQ(Records(user), 0);
  }
  EXPECT_TRUE(idcert.calls().empty());
  // The face case stops before even a token is requested.
  EXPECT_EQ(baidu.token_requests(), 0);
}

TEST_F(DirectVerificationTest, QuotaAndDailyLimitComeBeforeTheProvider) {
  UseIDCert(idcert.endpoint());
  // A provider that rejects leaves the account unverified, so the same user can submit again and
  // again.
  idcert.SetReply({200, R"({"status":"02","msg":"不一致"})"});
  std::int64_t user = NewUser({{"balance", 10000}});
  ASSERT_EQ(TwoFactor(user).status, 200);
  // The free attempt is gone. This refusal never reaches the provider and does not count towards
  // the day's five.
  Reply none = TwoFactor(user);
  EXPECT_EQ(none.status, 402);
  EXPECT_EQ(none.body["detail"]["code"], "VERIFICATION_QUOTA_REQUIRED");
  ASSERT_EQ(Do("POST", "/api/v1/me/verification/quota/purchase", user, {{"count", 10}}).status, 200);
  // These four and the first submission make five that reached the provider.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(TwoFactor(user).status, 200);
  Reply sixth = TwoFactor(user);
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.detail(), "每天最多提交 5 次实名认证");
  EXPECT_EQ(idcert.calls().size(), 5u);
  // 10 bought less 4 used is 6: the submission refused by the daily limit took none.
  EXPECT_EQ(Count("SELECT paid_remaining FROM user_verification_quotas WHERE user_id = ?", {user}), 6);
}

TEST_F(DirectVerificationTest, FaceComparison) {
  UseBaidu();
  struct Case {
    std::string name;
    FakeReply reply;
    int status;
    std::string state, reason;
  };
  // The threshold of 80 is inclusive: 80 passes and 79.99 does not, even when the score arrives as
  // text. A missing score and an error code from Baidu are rejections, answered with 200; only the
  // HTTP 500 is a failed call.
  const Case cases[] = {
      {"score at the threshold", {200, R"({"error_code":0,"log_id":1,"result":{"score":80}})"}, 200, "verified", ""},
      {"a hundredth below", {200, R"({"error_code":0,"log_id":1,"result":{"score":"79.99"}})"}, 200, "rejected",
       "人脸比对分数 79.99 低于阈值 80.00"},
      {"no score", {200, R"({"error_code":0,"log_id":1,"result":null})"}, 200, "rejected", "百度人脸实名认证未返回分数"},
      {"refused by Baidu", {200, R"({"error_code":222,"error_msg":"pic not has face","log_id":9})"}, 200, "rejected",
       "pic not has face"},
      {"server error", {500, "{}"}, 502, "", "第三方实名认证接口异常：HTTP 500"},
  };
  for (const auto& c : cases) {
    baidu.SetVerifyReply(c.reply);
    std::int64_t user = NewUser();
    // A number of its own per case: the one that passes binds it.
    Reply r = FaceUpload(user, {{"image", "jpeg-bytes-" + c.name}}, "1101011990030712" + std::to_string(10 + &c - cases));
    ASSERT_EQ(r.status, c.status) << c.name << r.body.dump();
    if (c.status == 200) {
      EXPECT_EQ(r.data()["status"], c.state) << c.name;
      // No reason is shown as JSON null and not as empty text.
      EXPECT_EQ(r.data()["reject_reason"], c.reason.empty() ? Json(nullptr) : Json(c.reason)) << c.name;
      EXPECT_EQ(r.data()["provider"], "baidu_face_v3");
      EXPECT_EQ(r.data()["mode"], "face_api");
    } else {
      EXPECT_EQ(r.detail(), c.reason) << c.name;
    }
    // The image text contains the case's name, so an image left from the case before would not
    // match.
    EXPECT_EQ(baidu.verifications().back()["image"], base64Encode("jpeg-bytes-" + c.name)) << c.name;
  }
  // Each submission asked for a token of its own, five in all, including the one whose check
  // failed.
  EXPECT_EQ(baidu.token_requests(), static_cast<int>(std::size(cases)));
  // Only the first case passes, so this finds its user.
  db::Row verified = *pool().QueryRow("SELECT * FROM users WHERE id_card_verified = 'verified'");
  EXPECT_EQ(verified.Get<std::string>("id_card_verify_remark"), "baidu_face_v3 face_api verified");
  ExpectNothingPersonalIn(logs.str() + StoredResponses(), {kName, kID, base64Encode("jpeg-bytes-score at the threshold")});
}

TEST_F(DirectVerificationTest, FaceImageUpload) {
  UseBaidu();
  // A score of 10 never passes, so the ID number stays unbound and the new users below can all
  // submit it.
  baidu.SetVerifyReply({200, R"({"error_code":0,"result":{"score":10}})"});

  std::int64_t user = NewUser();
  // face_image is used although file comes first in the body.
  ASSERT_EQ(FaceUpload(user, {{"file", "from-file"}, {"face_image", "from-face-image"}}).status, 200);
  EXPECT_EQ(baidu.verifications().back()["image"], base64Encode("from-face-image"));

  // A data URL reaches Baidu without its prefix.
  User second = service->findUserByID(NewUser());
  // Called on the service directly, because the multipart route sends file bytes and not a data
  // URL. The blanks around the value are dropped as well.
  service->SubmitFaceAPIVerification(kName, kID, "  data:image/png;base64,QUJD ", second);
  EXPECT_EQ(baidu.verifications().back()["image"], "QUJD");

  std::int64_t big = NewUser();
  // One byte over the limit is refused without taking an attempt; exactly the limit is accepted
  // below.
  Reply tooBig = FaceUpload(big, {{"image", std::string(kMaxFaceImageBytes + 1, 'x')}});
  EXPECT_EQ(tooBig.status, 400);
  EXPECT_EQ(tooBig.detail(), "人脸图片不能超过 2MB");
  EXPECT_EQ(FreeUsed(big), 0);
  std::int64_t exact = NewUser();
  EXPECT_EQ(FaceUpload(exact, {{"image", std::string(kMaxFaceImageBytes, 'x')}}).status, 200);

  std::int64_t json = NewUser();
  // The route also takes JSON, here without an image. Once the service is switched off, the same
  // body gets the other message, so the switch is checked before the image.
  Reply noImage = Do("POST", "/api/v1/me/verification/face-api", json, {{"real_name", kName}, {"id_card_no", kID}});
  EXPECT_EQ(noImage.status, 400);
  EXPECT_EQ(noImage.detail(), "请上传人脸图片");
  Set("verification.enabled", false);
  Reply off = Do("POST", "/api/v1/me/verification/face-api", json, {{"real_name", kName}, {"id_card_no", kID}});
  EXPECT_EQ(off.detail(), "实名认证服务未启用");
  EXPECT_EQ(FreeUsed(json), 0);

  http::BodyPolicy policy = handler->FaceUploadBodyPolicy();
  // 4,194,304 + 65,536 = 4,259,840 bytes for the whole body. This is more than one image may have,
  // so an image slightly too large still reaches the handler and gets its own message, not a
  // refusal of the body.
  EXPECT_EQ(policy.limit, (4u << 20) + (64u << 10));
  http::Request anonymous = http::NewRequest("POST", "/api/v1/me/verification/face-api");
  http::Response refused;
  // The request carries neither token nor body: admission must refuse it by itself with 401.
  policy.admit(anonymous, refused);
  EXPECT_EQ(refused.status, 401);
}

TEST_F(DirectVerificationTest, BaiduTokenRefusals) {
  UseBaidu();
  struct Case {
    FakeReply reply;
    int status;
    std::string detail;
  };
  // The message is taken from error_description, then from error, and otherwise is a fixed text.
  // An answer that cannot be used gives 502, no answer in time gives 503.
  const Case cases[] = {
      {{401, R"({"error":"invalid_client","error_description":"unknown client id"})"}, 502, "unknown client id"},
      {{200, R"({"error":"invalid_client"})"}, 502, "invalid_client"},
      {{200, "not json"}, 502, "获取百度 AccessToken 失败"},
      {{200, "{}", std::chrono::hours(1)}, 503, "获取百度 AccessToken 失败"},
  };
  for (const auto& c : cases) {
    baidu.SetTokenReply(c.reply);
    LimitCallsFor(c.reply);
    Reply r = FaceUpload(NewUser(), {{"image", "img"}});
    EXPECT_EQ(r.status, c.status) << c.detail;
    EXPECT_EQ(r.detail(), c.detail);
  }
  // Without a token no case gets as far as sending the image.
  EXPECT_TRUE(baidu.verifications().empty());
}

TEST_F(DirectVerificationTest, PluginAnswers) {
  struct Case {
    std::string name;
    Json answer;
    std::string status, reason;
    bool verified;
  };
  // Verified needs passed to be true and the status not to contradict it: passed false overrides
  // "verified", and an explicit "rejected" overrides passed true. A "processing" status is kept as
  // it is, with the default reason, and does not mark the user.
  const Case cases[] = {
      {"passed false but verified", {{"passed", false}, {"status", "verified"}}, "rejected", "实名认证未通过", false},
      {"passed true without status", {{"passed", true}, {"external_id", "ext-1"}}, "verified", "", true},
      {"passed true but rejected", {{"passed", true}, {"status", "rejected"}, {"reason", "mismatch"}}, "rejected",
       "mismatch", false},
      {"empty answer", Json::object(), "rejected", "实名认证未通过", false},
      {"processing", {{"passed", false}, {"status", "processing"}}, "processing", "实名认证未通过", false},
  };
  for (const auto& c : cases) {
    // Emptied for each case, since the passing one binds the ID number that the later ones submit
    // again.
    testsupport::TestDatabase::Get().TruncateAll();
    UsePlugin(c.answer);
    std::int64_t user = NewUser();
    Reply r = TwoFactor(user);
    ASSERT_EQ(r.status, 200) << c.name << r.body.dump();
    EXPECT_EQ(r.data()["status"], c.status) << c.name;
    EXPECT_EQ(r.data()["provider"], "acme_kyc") << c.name;
    EXPECT_EQ(r.data()["reject_reason"], c.reason.empty() ? Json(nullptr) : Json(c.reason)) << c.name;
    // rejected_at is filled in for every answer that does not verify, the processing one included.
    EXPECT_EQ(r.data()["rejected_at"].is_null(), c.verified) << c.name;
    db::Row row = UserRow(user);
    EXPECT_EQ(row.Get<std::string>("id_card_verified"), c.verified ? "verified" : "unverified") << c.name;
    if (c.verified) { EXPECT_EQ(row.Get<std::string>("id_card_verify_remark"), "acme_kyc two_factor verified"); }
  }
}

// A plugin's reason that quotes the shop's key at the provider (a secret of its configuration) is
// shown and kept without it.
TEST_F(DirectVerificationTest, APluginsReasonIsShownWithoutTheShopsKey) {
  // The schema marks app_code as secret; the value set for it below must then vanish from whatever
  // the plugin returns.
  pluginRoot.Install("acme_kyc", "verification",
                     {{"config_schema", {{"fields", {{{"key", "app_code"}, {"secret", true}}}}}}});
  pluginRoot.SetConfig("acme_kyc", {{"app_code", "Vk3y/of-the-shop"}});
  // The key contains a slash. The reason quotes it percent-encoded and the raw answer quotes it
  // plainly, so both spellings have to be recognised.
  pluginRoot.SetResult("acme_kyc", {{"passed", false},
                                    {"status", "rejected"},
                                    {"reason", "401 for https://kyc.example/?code=Vk3y%2Fof-the-shop"},
                                    {"raw", {{"url", "https://kyc.example/?code=Vk3y/of-the-shop"}}}});
  // Files were written by hand above, so the plugin host is refreshed before the settings select
  // the plugin.
  plugins->Refresh();
  Set("verification.enabled", true);
  Set("verification.provider", "plugin:acme_kyc");
  Reply r = TwoFactor(NewUser());
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["reject_reason"], "401 for https://kyc.example/?code=***");
  for (const auto& row : pool().Query("SELECT provider_response, reject_reason FROM user_verification_records")) {
    for (int column : {0, 1}) {
      const std::string text = row.GetOpt<std::string>(column).value_or("");
      // Searches for the key's beginning, which is the same in both spellings and would also
      // reveal a partial replacement.
      EXPECT_EQ(text.find("Vk3y"), std::string::npos) << text;
    }
  }
}

// A plugin's answer is outside input: a status word, session id or reason longer than its column
// is a failed call (503, no record, the attempt spent), never a server error or half a record.
// What fits, counted in characters as the column counts them, is stored as it came.
TEST_F(DirectVerificationTest, PluginAnswerThatDoesNotFitItsRecordIsAFailedCall) {
  const std::string longWord(40, 's');
  const std::string fullWord = std::string(31, 'w') + "\xE5\xAE\xA1";  // 32 characters, 34 bytes
  struct Case {
    std::string name;
    Json answer;
    bool fits;
  };
  // The pairs sit on both sides of a limit: 32 and 40 characters for the status, 255 and 256 for
  // the session id. Blanks around the status do not excuse it, as 40 characters remain without
  // them. The 32-character status takes 34 bytes, so a limit counted in bytes would wrongly refuse
  // it.
  const Case cases[] = {
      {"40-character status, passed", {{"passed", true}, {"status", longWord}}, false},
      {"40-character status, not passed", {{"passed", false}, {"status", longWord}, {"reason", "x"}}, false},
      {"blanks around a 40-character status", {{"passed", false}, {"status", "  " + longWord + "  "}}, false},
      {"256-character session id", {{"passed", true}, {"external_id", std::string(256, 'e')}}, false},
      {"reason longer than its column", {{"passed", false}, {"reason", std::string(64u << 10, 'r')}}, false},
      {"32-character status", {{"passed", false}, {"status", fullWord}}, true},
      {"255-character session id", {{"passed", false}, {"external_id", std::string(255, 'e')}}, true},
  };
  for (const auto& c : cases) {
    testsupport::TestDatabase::Get().TruncateAll();
    UsePlugin(c.answer);
    std::int64_t user = NewUser();
    Reply r = TwoFactor(user);
    // Holds for every row, even those where the plugin says passed: an answer that cannot be
    // stored must not mark the user.
    EXPECT_EQ(UserRow(user).Get<std::string>("id_card_verified"), "unverified") << c.name;
    if (!c.fits) {
      // An answer that cannot be recorded is no verdict: the attempt is given back.
      EXPECT_EQ(r.status, 503) << c.name << r.body.dump();
      EXPECT_EQ(r.detail(), "实名插件调用失败，请稍后重试") << c.name;
      EXPECT_EQ(FreeUsed(user), 0) << c.name;
      EXPECT_EQ(Records(user), 0) << c.name;
      continue;
    }
    // An answer that fits is a verdict, here a rejection, and costs the attempt.
    EXPECT_EQ(FreeUsed(user), 1) << c.name;
    ASSERT_EQ(r.status, 200) << c.name << r.body.dump();
    EXPECT_EQ(Records(user), 1) << c.name;
    auto row = pool().QueryRow("SELECT status, provider_task_id FROM user_verification_records WHERE user_id = ?",
                               {user});
    // The last row sends no status, and its record then holds "rejected".
    EXPECT_EQ(row->Get<std::string>(0), c.answer.value("status", "rejected")) << c.name;
    EXPECT_EQ(row->GetOpt<std::string>(1).value_or(""), c.answer.value("external_id", "")) << c.name;
  }
}

// The three-factor phone number is personal data like the name and the ID number: no stored
// answer keeps it, under whatever member.
TEST_F(DirectVerificationTest, ThreeFactorPhoneIsScrubbedFromTheStoredAnswer) {
  const std::string phone = "13912345678";
  // The number appears under a telling name, inside a longer text and in a nested object, so
  // neither a list of names nor a look at the top level alone would be enough.
  UsePlugin({{"passed", true},
             {"raw", {{"mobile", phone}, {"echo", "checked " + phone}, {"nested", {{"tel_no", phone}}}, {"ok", 1}}}});
  std::int64_t user = NewUser();
  Reply r = Do("POST", "/api/v1/me/verification/three-factor", user,
               {{"real_name", kName}, {"id_card_no", kID}, {"phone", phone}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  auto row = pool().QueryRow("SELECT provider_response FROM user_verification_records WHERE user_id = ?", {user});
  ASSERT_TRUE(row.has_value());
  const std::string stored = row->Get<std::string>(0);
  EXPECT_EQ(stored.find(phone), std::string::npos) << stored;
  // The harmless member survives, which shows that the answer was scrubbed and not simply dropped.
  EXPECT_EQ(Json::parse(stored)["raw"]["ok"], 1) << stored;
}

TEST_F(DirectVerificationTest, PluginRequestAndFailure) {
  UsePlugin({{"passed", true}});
  // Configuration stored for the plugin; it must arrive with the request as params.config.
  pluginRoot.SetConfig("acme_kyc", {{"api_key", "stored"}});
  std::int64_t user = NewUser();
  Reply r = Do("POST", "/api/v1/me/verification/three-factor", user,
               {{"real_name", kName}, {"id_card_no", kID}, {"phone", " 138 "}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["mode"], "three_factor");
  Json request = pluginRoot.LastRequest("acme_kyc");
  EXPECT_EQ(request["method"], "verification.verify");
  const Json& params = request["params"];
  EXPECT_EQ(params["mode"], "three_factor");
  EXPECT_EQ(params["user_id"], user);
  // The phone is handed on with its blanks, neither trimmed nor checked for length.
  EXPECT_EQ(params["phone"], " 138 ");
  EXPECT_EQ(params["id_card_no"], kID);
  EXPECT_EQ(params["config"], (Json{{"api_key", "stored"}}));
  // The member is absent altogether, not sent as empty text.
  EXPECT_FALSE(params.contains("image_base64"));

  // A face image reaches a plugin exactly as sent.
  std::int64_t face = NewUser();
  // A different number, because the submission above has bound kID to the first user. Baidu gets
  // such an image without its prefix; the plugin gets it whole.
  service->SubmitFaceAPIVerification(kName, "110101199003071234", "data:image/png;base64,QUJD",
                                     service->findUserByID(face));
  EXPECT_EQ(pluginRoot.LastRequest("acme_kyc")["params"]["image_base64"], "data:image/png;base64,QUJD");

  pluginRoot.SetFailing("acme_kyc", true);
  std::int64_t other = NewUser();
  // A third number that no account holds, so the failing plugin is the only possible reason for
  // the refusal.
  Reply failed = TwoFactor(other, kName, "110101199003071235");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.detail(), "实名插件调用失败，请稍后重试");
  EXPECT_EQ(FreeUsed(other), 0);  // no verdict, no charge
  EXPECT_EQ(Records(other), 0);
}

// Many accounts verifying one ID number at once against a provider that confirms it: exactly one
// account is marked, every other attempt is refused, and the number is stored on one user only.
TEST_F(DirectVerificationTest, OneIDNumberVerifiesOneAccount) {
  UseIDCert(idcert.endpoint());
  constexpr int kClaimants = 16;
  std::vector<std::int64_t> users;
  for (int i = 0; i < kClaimants; ++i) users.push_back(NewUser());
  // Sized in advance so that each thread writes only its own element. No lock is needed, and the
  // replies are read after all threads have been joined.
  std::vector<Reply> replies(kClaimants);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClaimants; ++i) {
    // i is captured by value, as the loop changes it while the threads run.
    threads.emplace_back([&, i] { replies[i] = TwoFactor(users[i]); });
  }
  for (auto& t : threads) t.join();
  int verified = 0;
  for (const auto& r : replies) {
    if (r.status == 200 && r.data()["status"] == "verified") {
      ++verified;
      continue;
    }
    // Refused while another account's check of the number was in flight, refused by the gate,
    // or confirmed by the provider after another account had won.
    if (r.status == 409) {
      EXPECT_EQ(r.detail(), "该身份证号正在其他账号认证中，请稍后再试");
    } else if (r.status == 400) {
      EXPECT_EQ(r.detail(), "该身份证号已绑定其他账号");
    } else {
      // Losing after the provider's confirmation is a recorded rejection, so it is answered with
      // 200 and not with an error.
      ASSERT_EQ(r.status, 200) << r.body.dump();
      EXPECT_EQ(r.data()["status"], "rejected");
      EXPECT_EQ(r.data()["reject_reason"], "该身份证号已绑定其他账号");
    }
  }
  EXPECT_EQ(verified, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE id_card_verified = 'verified'"), 1);
  // The losing accounts keep no hash of the number either.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE id_card_no_hash IS NOT NULL"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_verification_records WHERE status = 'verified'"), 1);
}

// ---- one check in flight per customer and per ID number ----

// A well-formed ID number of its own for each index.
std::string IDNumber(int i) {
  // Two digits and the closing NUL. The 16-digit stem and the two digits make 18 characters; the
  // remainder keeps them at two, so indexes 100 apart get the same number.
  char tail[3];
  std::snprintf(tail, sizeof tail, "%02d", i % 100);
  return "1101011990030712" + std::string(tail);
}

// Submissions that start together, the provider holding the one that reached it: every other
// submission has been answered before the provider answers that one.
struct HeldBurst {
  // Sized before the threads start, one element for each submission.
  std::vector<Reply> replies;
  // Raised after the reply has been stored, so the count never runs ahead of the replies.
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
};

// 16 submissions of one customer at once (each with another ID number): one reaches the
// provider, the others are refused 409 before any call and take no attempt; one record, one
// verified account.
TEST_F(DirectVerificationTest, ABurstOfOneCustomerCallsTheProviderOnceAtATime) {
  UseIDCert(idcert.endpoint());
  const std::int64_t user = NewUser();
  // 20 bought attempts for 16 submissions, so a lack of quota cannot be what refuses the others.
  GrantPaidAttempts(user, 20);
  constexpr int kClaimants = 16;
  // Set before any thread starts, so the first call cannot finish early and let a second one in.
  idcert.Hold();
  HeldBurst burst;
  burst.replies.resize(kClaimants);
  for (int i = 0; i < kClaimants; ++i) {
    burst.threads.emplace_back([&, i] {
      burst.replies[i] = TwoFactor(user, kName, IDNumber(i));
      ++burst.answered;
    });
  }
  // All 15 others have their answer while one call is still open, so a refused submission does not
  // wait for the running check to end.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return idcert.in_flight() == 1 && burst.answered == kClaimants - 1; }));
  EXPECT_EQ(idcert.calls().size(), 1u);
  idcert.Release();
  for (auto& t : burst.threads) t.join();

  int verified = 0;
  for (const auto& r : burst.replies) {
    if (r.status == 200) {
      EXPECT_EQ(r.data()["status"], "verified");
      ++verified;
    } else {
      EXPECT_EQ(r.status, 409) << r.body.dump();
      EXPECT_EQ(r.detail(), "实名认证正在进行中，请勿重复提交");
    }
  }
  EXPECT_EQ(verified, 1);
  // The highest number of calls open at once, over the whole burst.
  EXPECT_EQ(idcert.max_in_flight(), 1);
  EXPECT_EQ(Records(user), 1);
  // Adds both kinds, so it does not matter whether the free or a bought attempt was taken.
  EXPECT_EQ(Count("SELECT free_used + paid_used FROM user_verification_quotas WHERE user_id = ?", {user}), 1);

  // Verified now: refused before the provider, however many come.
  auto later = testsupport::RunConcurrently(kClaimants, [&](int i) {
    Reply r = TwoFactor(user, kName, IDNumber(i));
    // A refusal is thrown so that its status and text become the outcome of that run, which is
    // counted below.
    if (r.status != 200) throw std::runtime_error(std::to_string(r.status) + " " + r.detail());
  });
  EXPECT_EQ(testsupport::Count(later, "400 您已完成实名认证"), kClaimants);
  EXPECT_EQ(idcert.calls().size(), 1u);
}

// Bursts of one customer against a provider that rejects every number: one call at a time, and
// the day ends at five calls and five records.
TEST_F(DirectVerificationTest, BurstsOfOneCustomerKeepTheDailyLimit) {
  UseIDCert(idcert.endpoint());
  // A rejection leaves the account open, so only the daily limit can end the loop.
  idcert.SetReply({200, R"({"status":"02","msg":"不一致"})"});
  const std::int64_t user = NewUser();
  // Far more than five attempts, so the quota does not run out first.
  GrantPaidAttempts(user, 100);
  bool limited = false;
  // How many of a round's 16 get through depends on timing, so rounds repeat until a 429 appears,
  // 20 at most.
  for (int round = 0; round < 20 && !limited; ++round) {
    auto outcomes = testsupport::RunConcurrently(16, [&](int i) {
      Reply r = TwoFactor(user, kName, IDNumber(i));
      if (r.status != 200) throw std::runtime_error(std::to_string(r.status));
    });
    for (const auto& o : outcomes) {
      // Exactly three outcomes are possible: checked, refused because a check is running, or over
      // the day's limit.
      EXPECT_TRUE(o == "ok" || o == "409" || o == "429") << o;
      limited = limited || o == "429";
    }
  }
  EXPECT_TRUE(limited);
  EXPECT_EQ(idcert.calls().size(), 5u);
  EXPECT_EQ(idcert.max_in_flight(), 1);
  EXPECT_EQ(Records(user), 5);
  // Five attempts for five calls: neither the 409 nor the 429 refusals cost one.
  EXPECT_EQ(Count("SELECT free_used + paid_used FROM user_verification_quotas WHERE user_id = ?", {user}), 5);
}

// Two customers submitting one ID number, 8 times each, at once: the provider is asked for one
// submission at a time; the others are refused before any call without taking an attempt; one
// account ends verified and the other is refused by the gate afterwards.
TEST_F(DirectVerificationTest, OneIDNumberOfTwoCustomersReachesTheProviderOnceAtATime) {
  UseIDCert(idcert.endpoint());
  const std::int64_t first = NewUser();
  const std::int64_t second = NewUser();
  constexpr int kClaimants = 16;
  idcert.Hold();
  HeldBurst burst;
  burst.replies.resize(kClaimants);
  for (int i = 0; i < kClaimants; ++i) {
    burst.threads.emplace_back([&, i] {
      // Odd indexes submit for the first customer and even ones for the second, 8 each.
      burst.replies[i] = TwoFactor(i % 2 ? first : second);
      ++burst.answered;
    });
  }
  // The provider is held until the 15 others are answered, so both customers' submissions overlap
  // the open call.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return idcert.in_flight() == 1 && burst.answered == kClaimants - 1; }));
  idcert.Release();
  for (auto& t : burst.threads) t.join();

  std::optional<std::int64_t> winner;
  for (int i = 0; i < kClaimants; ++i) {
    const Reply& r = burst.replies[i];
    if (r.status == 200) {
      EXPECT_EQ(r.data()["status"], "verified");
      // Fails if a second submission succeeded, from either customer.
      EXPECT_FALSE(winner);
      winner = i % 2 ? first : second;
      continue;
    }
    EXPECT_EQ(r.status, 409) << r.body.dump();
    // The winner's own repeats run into the customer's lock, the other customer's into the lock of
    // the ID number, so both texts occur.
    EXPECT_TRUE(r.detail() == "实名认证正在进行中，请勿重复提交" || r.detail() == "该身份证号正在其他账号认证中，请稍后再试")
        << r.detail();
  }
  ASSERT_TRUE(winner);
  const std::int64_t loser = *winner == first ? second : first;
  EXPECT_EQ(idcert.calls().size(), 1u);
  EXPECT_EQ(idcert.max_in_flight(), 1);
  EXPECT_EQ(FreeUsed(loser), 0);
  EXPECT_EQ(Records(loser), 0);

  // No check is running any more, so the refusal is now the lasting 400 for a number bound to
  // another account.
  Reply again = TwoFactor(loser);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.detail(), "该身份证号已绑定其他账号");
  EXPECT_EQ(idcert.calls().size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE id_card_verified = 'verified'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_verification_records WHERE status = 'verified'"), 1);
}

// A process that dies during a check leaves its locks with its database session: refused while
// that session lives, free once it is gone, with no attempt taken by the refusal.
TEST_F(DirectVerificationTest, ALockOfADeadProcessGoesWithItsSession) {
  UseIDCert(idcert.endpoint());
  const std::int64_t user = NewUser();
  struct Case {
    std::string lock;
    // The customer's lock and the ID number's lock, the latter named by the first 32 characters of
    // the number's hash and not by the number. Both must match the names the service builds,
    // otherwise the lock taken here would block nothing and no 409 would come.
    std::string detail;
  } cases[] = {
      {"vexa:verification:user:" + std::to_string(user), "实名认证正在进行中，请勿重复提交"},
      {"vexa:verification:id_card:" + service->SensitiveHash(kID).value_or("").substr(0, 32),
       "该身份证号正在其他账号认证中，请稍后再试"},
  };
  // MySQL lock names are shared by the whole server, so the database name is put in front to keep
  // databases apart. DATABASE() is NULL when none is selected, and CONCAT would then be NULL too,
  // hence IFNULL.
  const std::string name = "CONCAT(IFNULL(DATABASE(), ''), '/', ?)";
  for (const auto& c : cases) {
    // A connection of its own plays the dead process, because a lock taken with GET_LOCK belongs
    // to the session that took it.
    std::optional<db::Conn> dead = pool().Acquire();
    // A timeout of 0 does not wait; 1 means the lock was obtained.
    ASSERT_EQ(dead->QueryRow("SELECT GET_LOCK(" + name + ", 0)", {c.lock})->Get<std::int64_t>(0), 1);
    Reply refused = TwoFactor(user);
    EXPECT_EQ(refused.status, 409) << c.lock;
    EXPECT_EQ(refused.detail(), c.detail);
    EXPECT_TRUE(idcert.calls().empty());
    EXPECT_EQ(FreeUsed(user), 0);
    // Discarded so that the session closes. Back in the pool it would live on and keep the lock.
    dead->Discard();
    dead.reset();  // the session ends
    // The server frees the lock when it notices that the session has ended, which may be a moment
    // later.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return pool().QueryRow("SELECT IS_FREE_LOCK(" + name + ")", {c.lock})->Get<std::int64_t>(0) == 1; }));
  }
  // The same user's only free attempt is still there after both refusals and now succeeds.
  Reply ok = TwoFactor(user);
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.data()["status"], "verified");
  EXPECT_EQ(idcert.calls().size(), 1u);
}

}  // namespace
}  // namespace orv::identity
