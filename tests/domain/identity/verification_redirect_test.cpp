// Redirect verification sessions through the routes: opening a session at the LeafSM fake or a
// verification plugin, the user's result query, the public call-back, and one apply under
// concurrent queries and call-backs.

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <atomic>
#include <thread>

#include "domain/identity/verification_fixture.h"
#include "domain/identity/verification_redirect.h"
#include "http/server.h"
#include "plugins/process_caller.h"
#include "support/fakes/fake_redirect_verification.h"
#include "support/wait.h"

namespace orv::identity {
namespace {

using testsupport::FakeReply;

const std::string kTasks = "/api/merchant/verify/tasks";
const std::string kLookup = "/api/merchant/verify/tasks/lookup";
const std::string kVerified = R"({"task":{"status":"completed"},"order":{"matched":true,"score":93}})";
const std::string kPending = R"({"task":{"status":"pending"}})";

class RedirectSessionTest : public VerificationTest {
 protected:
  void SetUp() override {
    VerificationTest::SetUp();
    leafsm.SetReply(kTasks, {200, R"({"task_no":"T-1","task_id":"tid-1","verify_url":"/v?t=T-1"})"});
    leafsm.SetReply(kLookup, {200, kPending});
  }
  void TearDown() override {
    for (const std::string& secret : {kName, kID}) {
      EXPECT_EQ(logs.str().find(secret), std::string::npos) << "the log holds " << secret;
    }
    VerificationTest::TearDown();
  }

  void UseLeafSM() {
    Set("verification.enabled", true);
    Set("verification.provider", "mode.verification.leafsm_h5_face.provider:create_provider");
    Set("verification.leafsm_h5_face.app_id", "app-1");
    Set("verification.leafsm_h5_face.app_secret", "leaf-secret");
    Set("verification.leafsm_h5_face.base_url", leafsm.base_url());
    Set("verification.leafsm_h5_face.h5_base_url", "https://h5.test/");
    Set("platform.frontend_url", "https://shop.example/");
    Set("platform.backend_url", "https://api.shop.example/");
  }
  // A plugin host with these process limits (ParseProcessLimits), whose calls wait a little for a
  // slot and have all the time they need.
  void UseBoundedPluginHost(const std::string& processLimits) {
    plugins::ProcessLimits limits = plugins::ParseProcessLimits(processLimits);
    limits.short_wait = std::chrono::milliseconds(200);
    UsePluginHost(limits, std::chrono::minutes(5));
  }
  void UsePlugin(const std::string& id) {
    pluginRoot.Install(id, "verification");
    plugins->Refresh();
    Set("verification.enabled", true);
    Set("verification.provider", "plugin:" + id);
  }

  Reply Start(std::int64_t user, Json extra = Json::object(), const std::string& id = kID) {
    extra["real_name"] = kName;
    extra["id_card_no"] = id;
    return Do("POST", "/api/v1/me/verification/redirect-session", user, extra);
  }
  Reply Query(std::int64_t user, const Json& body = Json::object()) {
    return Do("POST", "/api/v1/me/verification/redirect-result", user, body);
  }
  Reply Notify(const std::string& method, const std::string& target, const std::string& body = "",
               const std::string& contentType = "") {
    return DoRaw(method, target, "", body, contentType);
  }

  static db::Row Record(std::int64_t id) {
    return *pool().QueryRow("SELECT * FROM user_verification_records WHERE id = ?", {id});
  }
  static double RetainedDays(const db::Row& record) {
    using Days = std::chrono::duration<double, std::ratio<86400>>;
    return std::chrono::duration_cast<Days>(record.Get<Time>("material_expires_at") - record.Get<Time>("created_at"))
        .count();
  }
  static std::int64_t FreeUsed(std::int64_t user) {
    auto row = pool().QueryRow("SELECT free_used FROM user_verification_quotas WHERE user_id = ?", {user});
    return row ? row->Get<std::int64_t>(0) : 0;
  }
  size_t LookupCalls() const {
    size_t n = 0;
    for (const auto& c : leafsm.calls()) n += c.action == kLookup;
    return n;
  }
  static std::string Verified(std::int64_t user) { return UserRow(user).Get<std::string>("id_card_verified"); }

  testsupport::FakeLeafSM leafsm{"app-1", "leaf-secret"};
};

TEST_F(RedirectSessionTest, LeafSMSessionWithOwnAddresses) {
  UseLeafSM();
  struct Case {
    Json body;
    std::string returnURL;
  };
  const std::string fallback = "https://shop.example/settings?tab=verification";
  const Case cases[] = {
      {{{"return_url", "  https://shop.example/back?x=1 "}}, "https://shop.example/back?x=1"},
      {{{"return_url", "https://SHOP.example:443/p"}}, "https://SHOP.example:443/p"},
      {{{"return_url", "https://evil.example/phish"}}, fallback},
      {{{"return_url", "https://shop.example.evil.example/"}}, fallback},
      {{{"return_url", "http://shop.example/back"}}, fallback},
      {{{"return_url", "javascript:alert(1)"}}, fallback},
      {{{"notify_url", "https://evil.example/steal"}}, fallback},
  };
  for (const auto& c : cases) {
    std::int64_t user = NewUser();
    Reply r = Start(user, c.body);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const Json& d = r.data();
    EXPECT_EQ(d["url"], "https://h5.test/v?t=T-1");
    EXPECT_EQ(d["qr_payload"], d["url"]);
    EXPECT_EQ(d["external_id"], "tid-1");
    EXPECT_EQ(d["expires_in"], 7200);
    EXPECT_EQ(d["quota"]["free_used"], 1);

    Json sent = Json::parse(leafsm.calls().back().body);
    EXPECT_EQ(sent["return_url"], c.returnURL) << c.body.dump();
    // Call-backs always come here, whatever the client asks.
    EXPECT_EQ(sent["notify_url"], "https://api.shop.example/api/v1/verification/notify/leafsm_h5_face");

    db::Row row = Record(d["record_id"].get<std::int64_t>());
    EXPECT_EQ(row.Get<std::string>("provider"), "leafsm_h5_face");
    EXPECT_EQ(row.Get<std::string>("mode"), "face_redirect");
    EXPECT_EQ(row.Get<std::string>("status"), "processing");
    EXPECT_EQ(row.Get<std::string>("provider_task_id"), "tid-1");
    Json stored = Json::parse(row.Get<std::string>("provider_response"));
    EXPECT_EQ(stored["session"],
              (Json{{"external_id", "tid-1"}, {"expires_in", 7200}, {"task_id", "tid-1"}, {"task_no", "T-1"},
                    {"request_id", nullptr}}));
    EXPECT_EQ(stored["status"], "processing");
    EXPECT_NEAR(RetainedDays(row), 3.0, 0.01);
  }
}

TEST_F(RedirectSessionTest, SessionStartRefusalsAndFailures) {
  // The default provider text names the ID-card check: refused before any attempt is taken.
  Set("verification.enabled", true);
  std::int64_t user = NewUser();
  Reply r = Start(user);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "当前实名认证插件不支持 H5 跳转核身");
  EXPECT_EQ(FreeUsed(user), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_verification_records"), 0);

  // A provider failure closes the record; the attempt stays spent.
  UseLeafSM();
  leafsm.SetReply(kTasks, {500, ""});
  r = Start(user);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.detail(), "LeafSM H5 人脸核身接口错误：HTTP 500");
  EXPECT_EQ(FreeUsed(user), 1);
  auto rejected = pool().QueryRow("SELECT status, reject_reason, rejected_at FROM user_verification_records");
  EXPECT_EQ(rejected->Get<std::string>(0), "rejected");
  EXPECT_EQ(rejected->Get<std::string>(1), "LeafSM H5 人脸核身接口错误：HTTP 500");
  EXPECT_TRUE(rejected->GetOpt<Time>(2).has_value());

  // No back-end address: no notify address at all. Retention 0 still keeps material a day.
  leafsm.SetReply(kTasks, {200, R"({"task_no":"T-9","verify_url":"https://pages.test/v"})"});
  Set("platform.backend_url", "");
  Set("verification.retention_days", 0);
  std::int64_t other = NewUser();
  r = Start(other);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_FALSE(Json::parse(leafsm.calls().back().body).contains("notify_url"));
  db::Row row = Record(r.data()["record_id"].get<std::int64_t>());
  EXPECT_EQ(row.Get<std::string>("provider_task_id"), "T-9");
  EXPECT_NEAR(RetainedDays(row), 1.0, 0.01);

  // Any other failure after the record exists (here a session number too long to store) closes
  // it with a fixed reason instead of leaving it processing with no way to reach it.
  Set("platform.backend_url", "https://api.shop.example");
  leafsm.SetReply(kTasks, {200, Json{{"task_no", std::string(300, 'T')}, {"verify_url", "https://pages.test/v"}}.dump()});
  std::int64_t third = NewUser();
  r = Start(third);
  EXPECT_EQ(r.status, 500) << r.body.dump();
  auto closed = pool().QueryRow(
      "SELECT status, reject_reason, rejected_at FROM user_verification_records WHERE user_id = ?", {third});
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->Get<std::string>(0), "rejected");
  EXPECT_EQ(closed->Get<std::string>(1), "实名认证会话创建失败");
  EXPECT_TRUE(closed->GetOpt<Time>(2).has_value());

  Set("verification.enabled", false);
  EXPECT_EQ(Start(NewUser()).detail(), "实名认证服务未启用");
}

TEST_F(RedirectSessionTest, ResultQueryFindsTheRecordAndStopsWhenFinal) {
  UseLeafSM();
  std::int64_t user = NewUser();
  Reply started = Start(user);
  ASSERT_EQ(started.status, 200) << started.body.dump();
  const std::int64_t recordID = started.data()["record_id"].get<std::int64_t>();

  for (const Json& body : {Json::object(), Json{{"external_id", " tid-1 "}}, Json{{"record_id", recordID}},
                           Json{{"external_id", ""}, {"record_id", 0}}}) {
    Reply r = Query(user, body);
    ASSERT_EQ(r.status, 200) << body.dump() << r.body.dump();
    EXPECT_EQ(r.data()["record_id"], recordID);
    EXPECT_EQ(r.data()["status"], "processing");
    EXPECT_EQ(r.data()["reason"], "用户尚未完成 H5 人脸核身");
  }
  EXPECT_EQ(LookupCalls(), 4u);
  EXPECT_EQ(Query(NewUser()).detail(), "未找到待查询的跳转实名认证记录");
  EXPECT_EQ(Query(user, {{"external_id", "tid-2"}}).status, 404);
  EXPECT_EQ(Query(user, {{"record_id", "7"}}).status, 400);

  leafsm.SetReply(kLookup, {200, kVerified});
  Reply done = Query(user);
  ASSERT_EQ(done.status, 200) << done.body.dump();
  const Json& s = done.data();
  EXPECT_EQ(s.size(), 9u);
  EXPECT_EQ(s["passed"], true);
  EXPECT_EQ(s["status"], "verified");
  EXPECT_EQ(s["provider"], "leafsm_h5_face");
  EXPECT_EQ(s["mode"], "face_redirect");
  EXPECT_EQ(s["score"], 93);
  EXPECT_FALSE(s["verified_at"].is_null());
  EXPECT_EQ(Verified(user), "verified");
  EXPECT_EQ(UserRow(user).Get<std::string>("id_card_verify_remark"), "leafsm_h5_face face_redirect verified");

  // Final: answered from the record, the provider is not asked again.
  leafsm.SetReply(kLookup, {200, R"({"task":{"status":"expired"}})"});
  Reply again = Query(user, {{"record_id", recordID}});
  EXPECT_EQ(again.data(), s);
  EXPECT_EQ(LookupCalls(), 5u);

  // A record without a session id cannot be asked about.
  std::int64_t bare = NewUser();
  service->createPendingVerificationRecord(bare, kName, "110101199003071234", Json::object(), "leafsm_h5_face",
                                           Time{});
  EXPECT_EQ(Query(bare).detail(), "该实名认证记录缺少第三方会话编号");
}

TEST_F(RedirectSessionTest, CallBackPayloadsNameTheSession) {
  UseLeafSM();
  std::int64_t user = NewUser();
  Reply started = Start(user);
  ASSERT_EQ(started.status, 200);
  const std::int64_t recordID = started.data()["record_id"].get<std::int64_t>();
  const std::string path = "/api/v1/verification/notify/leafsm_h5_face";
  struct Case {
    std::string method, target, body, contentType;
  };
  const Case cases[] = {
      // The task number where the task id is stored: found among the open records, as long as
      // no answer has replaced the session details.
      {"POST", path, "task_no=T-1&status=done", "application/x-www-form-urlencoded"},
      {"GET", path + "?task_id=tid-1&sign=abc", "", ""},
      {"POST", path, R"({"event":{"data":{"BizToken":"tid-1"}}})", "application/json; charset=utf-8"},
      {"POST", path + "?taskId=tid-1", R"([1,2])", "application/json"},
      {"POST", path + "?order_no=tid-1", "order_no=other", "text/plain"},
  };
  for (const auto& c : cases) {
    Reply r = Notify(c.method, c.target, c.body, c.contentType);
    ASSERT_EQ(r.status, 200) << c.target << " " << c.body;
    EXPECT_EQ(r.data()["accepted"], true);
    ASSERT_EQ(r.data()["updated"], true) << c.target << " " << c.body << r.body.dump();
    EXPECT_EQ(r.data()["result"]["status"], "processing");
  }
  // The payload only names the session: every call-back asked the provider itself.
  EXPECT_EQ(LookupCalls(), std::size(cases));

  std::int64_t gone = NewUser();
  leafsm.SetReply(kTasks, {200, R"({"task_no":"T-2","task_id":"tid-2","verify_url":"/v"})"});
  ASSERT_EQ(Start(gone).status, 200);
  pool().Exec("DELETE FROM users WHERE id = ?", {gone});
  leafsm.SetReply(kLookup, {500, R"({"message":"upstream detail for the log"})"});
  struct Refusal {
    std::string target, body, reason;
  };
  const Refusal refusals[] = {
      {path, R"({"status":"done"})", "external_id_missing"},
      {"/api/v1/verification/notify/tencent_wechat_h5", R"({"BizToken":"tid-1"})", "record_not_found"},
      {path, R"({"task_id":"unknown"})", "record_not_found"},
      {path, R"({"task_id":"tid-2"})", "user_not_found"},
  };
  for (const auto& c : refusals) {
    Reply r = Notify("POST", c.target, c.body, "application/json");
    ASSERT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.data(), (Json{{"accepted", true}, {"updated", false}, {"reason", c.reason}})) << c.body;
  }
  // The provider could not be asked: not judged, so the provider is told to send it again.
  Reply unjudged = Notify("POST", path, R"({"task_id":"tid-1"})", "application/json");
  EXPECT_EQ(unjudged.status, 503) << unjudged.body.dump();
  EXPECT_EQ(unjudged.detail(), "实名认证回调暂时无法核实，请稍后重试");
  EXPECT_NE(logs.str().find("upstream detail for the log"), std::string::npos);
  EXPECT_EQ(Record(recordID).Get<std::string>("status"), "processing");

  leafsm.SetReply(kLookup, {200, kVerified});
  Reply applied = Notify("POST", path, R"({"task_id":"tid-1"})", "application/json");
  EXPECT_EQ(applied.data()["updated"], true);
  EXPECT_EQ(applied.data()["result"]["status"], "verified");
  EXPECT_EQ(Verified(user), "verified");
  Reply late = Notify("POST", path, R"({"task_id":"tid-1"})", "application/json");
  EXPECT_EQ(late.data(), (Json{{"accepted", true}, {"updated", false}, {"status", "verified"}}));
}

// A FaceID session end to end: the call-back names the BizToken, the outcome is asked of FaceID,
// and the stored answer keeps neither images nor the person's name and number.
TEST_F(RedirectSessionTest, FaceIDSessionStoresNoImagesOrIdentity) {
  testsupport::FakeTencentFaceID faceid{"AKIDfake", "tencent-secret"};
  Set("verification.enabled", true);
  Set("verification.provider", "tencent_wechat_h5");
  Set("verification.tencent.secret_id", "AKIDfake");
  Set("verification.tencent.secret_key", "tencent-secret");
  Set("verification.tencent.wechat_h5.rule_id", "rule-1");
  Set("verification.tencent.endpoint", faceid.endpoint());
  faceid.SetReply("DetectAuth", {200, R"({"Response":{"Url":"https://faceid.test/h5","BizToken":"biz-1",
      "RequestId":"req-1"}})"});
  std::int64_t user = NewUser();
  Reply started = Start(user);
  ASSERT_EQ(started.status, 200) << started.body.dump();
  const std::int64_t recordID = started.data()["record_id"].get<std::int64_t>();
  Json stored = Json::parse(Record(recordID).Get<std::string>("provider_response"));
  EXPECT_EQ(stored["session"]["request_id"], "req-1");
  EXPECT_EQ(stored["session"]["task_id"], nullptr);

  const Json detail = {{"ErrCode", 0}, {"CompareStatus", 0}, {"LiveStatus", 0}, {"Sim", "88.5"},
                       {"Name", kName}, {"IdCard", kID}};
  Json response = {{"Text", detail.dump()}, {"BestFrame", {{"BestFrame", "aW1n"}}}, {"VideoData", "dmlk"},
                   {"ImageBase64", "aW1n"}, {"RequestId", "req-2"}};
  faceid.SetReply("GetDetectInfoEnhanced", {200, Json{{"Response", response}}.dump()});
  Reply r = Notify("POST", "/api/v1/verification/notify/tencent_wechat_h5", R"({"data":{"inner":{"BizToken":"biz-1"}}})",
                   "application/json");
  ASSERT_EQ(r.data()["updated"], true) << r.body.dump();
  EXPECT_EQ(r.data()["result"]["score"], 88.5);
  EXPECT_EQ(Verified(user), "verified");
  const std::string kept = Record(recordID).Get<std::string>("provider_response");
  for (const std::string& gone : {kName, kID, std::string("BestFrame"), std::string("VideoData"),
                                  std::string("ImageBase64"), std::string("\"Name\""), std::string("\"IdCard\"")}) {
    EXPECT_EQ(kept.find(gone), std::string::npos) << gone << " in " << kept;
  }
  EXPECT_NE(kept.find("req-2"), std::string::npos);
  for (const auto& call : faceid.calls()) EXPECT_TRUE(call.signature_ok) << call.action;
}

TEST_F(RedirectSessionTest, PluginPassesOnlyWhenItsQueryConfirms) {
  const std::string plugin = "acme_face";
  UsePlugin(plugin);
  // A start answer saying passed is no outcome yet.
  pluginRoot.SetMethodResult(plugin, "verification.start_session",
                             {{"passed", true}, {"external_id", "p-1"}, {"url", "https://kyc.test/p-1"}});
  std::int64_t user = NewUser();
  Reply started = Start(user);
  ASSERT_EQ(started.status, 200) << started.body.dump();
  EXPECT_EQ(started.data()["qr_payload"], "https://kyc.test/p-1");
  const std::int64_t recordID = started.data()["record_id"].get<std::int64_t>();
  EXPECT_EQ(Record(recordID).Get<std::string>("status"), "processing");
  EXPECT_EQ(Record(recordID).Get<std::string>("provider"), plugin);
  EXPECT_EQ(Verified(user), "unverified");
  Json sent = pluginRoot.LastRequest(plugin)["params"];
  EXPECT_EQ(sent.value("notify_url", ""), "");
  EXPECT_EQ(sent["return_url"], "http://localhost:5173/settings?tab=verification");

  // Anyone may post to the call-back: a claimed pass the plugin's own query does not confirm
  // changes nothing.
  const std::string path = "/api/v1/verification/notify/" + plugin;
  pluginRoot.SetMethodResult(plugin, "verification.handle_notify", {{"passed", true}, {"status", "verified"}});
  pluginRoot.SetMethodResult(plugin, "verification.query_result", {{"passed", false}, {"status", "processing"}});
  Reply forged = Notify("POST", path, R"({"external_id":"p-1","passed":true})", "application/json");
  EXPECT_EQ(forged.data(), (Json{{"accepted", true}, {"updated", false}, {"status", "processing"}}));
  EXPECT_EQ(Record(recordID).Get<std::string>("status"), "processing");
  EXPECT_EQ(Verified(user), "unverified");
  EXPECT_EQ(pluginRoot.LastRequest(plugin)["method"], "verification.query_result");

  // A rejection is anyone's word as well: the record stays open while the query says processing.
  pluginRoot.SetMethodResult(plugin, "verification.handle_notify",
                             {{"passed", false}, {"status", "rejected"}, {"reason", "forged"}});
  Reply forgedReject = Notify("POST", path, R"({"external_id":"p-1","status":"rejected"})", "application/json");
  EXPECT_EQ(forgedReject.data(), (Json{{"accepted", true}, {"updated", false}, {"status", "processing"}}));
  EXPECT_EQ(Record(recordID).Get<std::string>("status"), "processing");
  EXPECT_EQ(pluginRoot.LastRequest(plugin)["method"], "verification.query_result");

  pluginRoot.SetMethodResult(plugin, "verification.handle_notify", {{"passed", true}, {"status", "verified"}});
  pluginRoot.SetMethodResult(plugin, "verification.query_result",
                             {{"passed", true}, {"status", "verified"}, {"score", 97}, {"raw", {{"name", kName}}}});
  Reply confirmed = Notify("POST", path, R"({"external_id":"p-1"})", "application/json");
  EXPECT_EQ(confirmed.data()["updated"], true);
  EXPECT_EQ(confirmed.data()["result"]["score"], 97);
  EXPECT_EQ(Verified(user), "verified");
  EXPECT_EQ(UserRow(user).Get<std::string>("id_card_verify_remark"), plugin + " face_redirect verified");
  EXPECT_EQ(Record(recordID).Get<std::string>("provider_response").find(kName), std::string::npos);

  // A plugin that fails its result query answers 503 and leaves an open record as it was.
  pluginRoot.SetMethodResult(plugin, "verification.start_session",
                             {{"passed", false}, {"status", "pending"}, {"external_id", "p-2"}});
  const std::int64_t asker = NewUser();
  Reply open = Start(asker, Json::object(), "110101199003071234");
  ASSERT_EQ(open.status, 200) << open.body.dump();
  pluginRoot.SetFailing(plugin, true);
  Reply failed = Query(asker);
  pluginRoot.SetFailing(plugin, false);
  EXPECT_EQ(failed.status, 503) << failed.body.dump();
  EXPECT_EQ(failed.detail(), "实名插件调用失败，请稍后重试");
  EXPECT_EQ(Record(open.data()["record_id"].get<std::int64_t>()).Get<std::string>("status"), "processing");

  // A plain rejection at the start closes the record; "pending" stays open.
  struct Case {
    Json answer;
    std::string status;
  };
  for (const auto& c : {Case{{{"passed", false}, {"reason", "照片模糊"}}, "rejected"},
                        Case{{{"passed", false}, {"status", "pending"}, {"external_id", "p-3"}}, "processing"}}) {
    pluginRoot.SetMethodResult(plugin, "verification.start_session", c.answer);
    Reply r = Start(NewUser(), Json::object(), "110101199003071234");
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(Record(r.data()["record_id"].get<std::int64_t>()).Get<std::string>("status"), c.status);
  }
}

// A plugin's answer is outside input: a status word longer than the record's column fails the
// call at every step (start, result query, call-back) as the plugin's other failures do, and
// nothing of it is written.
TEST_F(RedirectSessionTest, PluginStatusWordLongerThanItsColumnIsAFailedCall) {
  const std::string plugin = "acme_face";
  UsePlugin(plugin);
  const Json tooLong = {{"passed", false}, {"status", std::string(40, 's')}, {"external_id", "p-9"}};

  // Start: an answer that cannot be recorded is no verdict: the attempt is given back and the
  // pending record goes with it.
  pluginRoot.SetMethodResult(plugin, "verification.start_session", tooLong);
  const std::int64_t user = NewUser();
  Reply refused = Start(user);
  EXPECT_EQ(refused.status, 503) << refused.body.dump();
  EXPECT_EQ(refused.detail(), "实名插件创建会话失败，请稍后重试");
  EXPECT_FALSE(pool().QueryRow("SELECT id FROM user_verification_records WHERE user_id = ?", {user}).has_value());
  EXPECT_EQ(FreeUsed(user), 0);

  // An open session: neither the result query nor the call-back moves it.
  pluginRoot.SetMethodResult(plugin, "verification.start_session",
                             {{"passed", false}, {"status", "pending"}, {"external_id", "p-9"}});
  const std::int64_t asker = NewUser();
  Reply open = Start(asker, Json::object(), "110101199003071234");
  ASSERT_EQ(open.status, 200) << open.body.dump();
  const std::int64_t recordID = open.data()["record_id"].get<std::int64_t>();
  const std::string before = Record(recordID).Get<std::string>("provider_response");

  pluginRoot.SetMethodResult(plugin, "verification.query_result", tooLong);
  Reply query = Query(asker);
  EXPECT_EQ(query.status, 503) << query.body.dump();
  EXPECT_EQ(query.detail(), "实名插件调用失败，请稍后重试");

  // A call-back is not judged by an answer that cannot be recorded: the provider is asked to send
  // it again.
  const std::string path = "/api/v1/verification/notify/" + plugin;
  pluginRoot.SetMethodResult(plugin, "verification.handle_notify", tooLong);
  Reply notified = Notify("POST", path, R"({"external_id":"p-9"})", "application/json");
  EXPECT_EQ(notified.status, 503) << notified.body.dump();
  EXPECT_EQ(notified.detail(), "实名认证回调暂时无法核实，请稍后重试");
  // A call-back answer that fits, confirmed by a query answer that does not.
  pluginRoot.SetMethodResult(plugin, "verification.handle_notify", {{"passed", false}, {"status", "rejected"}});
  Reply unconfirmed = Notify("POST", path, R"({"external_id":"p-9"})", "application/json");
  EXPECT_EQ(unconfirmed.status, 503) << unconfirmed.body.dump();
  EXPECT_EQ(unconfirmed.detail(), "实名认证回调暂时无法核实，请稍后重试");

  db::Row kept = Record(recordID);
  EXPECT_EQ(kept.Get<std::string>("status"), "processing");
  EXPECT_EQ(kept.Get<std::string>("provider_response"), before);
  EXPECT_TRUE(kept.IsNull("rejected_at"));
  EXPECT_EQ(Verified(asker), "unverified");

  // A word of the column's length is the plugin's own status: stored, and the record stays open.
  const std::string ownWord(32, 'w');
  pluginRoot.SetMethodResult(plugin, "verification.query_result", {{"passed", false}, {"status", ownWord}});
  Reply fits = Query(asker);
  ASSERT_EQ(fits.status, 200) << fits.body.dump();
  EXPECT_EQ(fits.data()["status"], ownWord);
  EXPECT_TRUE(Record(recordID).IsNull("rejected_at"));
}

// The call-back is public: with every verification process slot taken it waits only briefly
// for one and answers 503, instead of holding a handler thread until the plugin frees up.
TEST_F(RedirectSessionTest, PluginCallBackWithNoFreeSlotIsAnswered503) {
  const std::string plugin = "acme_face";
  UseBoundedPluginHost("verification=1");
  UsePlugin(plugin);
  pluginRoot.SetMethodResult(plugin, "verification.start_session",
                             {{"passed", false}, {"status", "pending"}, {"external_id", "p-9"}});
  ASSERT_EQ(Start(NewUser()).status, 200);
  pluginRoot.SetMethodResult(plugin, "verification.handle_notify", {{"status", "processing"}});

  const std::string path = "/api/v1/verification/notify/" + plugin;
  pluginRoot.Hold(plugin);
  Reply first;
  std::thread holder([&] { first = Notify("POST", path, R"({"external_id":"p-9"})", "application/json"); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pluginRoot.Running(plugin) < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(pluginRoot.Running(plugin), 1);
  Reply refused = Notify("POST", path, R"({"external_id":"p-9"})", "application/json");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.detail(), "服务繁忙，请稍后重试");
  pluginRoot.Release(plugin);
  holder.join();
  EXPECT_EQ(first.status, 200) << first.body.dump();
  for (int running : pluginRoot.SeenRunning(plugin)) EXPECT_EQ(running, 1);  // never two at once
}

// A call-back naming no session the shop can find is read by the plugin in slots of its own: with
// those held by call-backs that name nothing, one naming an open session still reaches the plugin,
// and the nameless ones past their bound are answered 503 busy at once.
TEST_F(RedirectSessionTest, NamelessCallBacksLeaveOpenSessionsTheirSlots) {
  const std::string plugin = "acme_face";
  UseBoundedPluginHost("verification=2,unnamed.plugin=2");
  UsePlugin(plugin);
  pluginRoot.SetMethodResult(plugin, "verification.start_session",
                             {{"passed", false}, {"status", "pending"}, {"external_id", "p-9"}});
  ASSERT_EQ(Start(NewUser()).status, 200);
  pluginRoot.SetMethodResult(plugin, "verification.handle_notify", {{"status", "processing"}});
  pluginRoot.SetMethodResult(plugin, "verification.query_result", {{"status", "processing"}});

  const std::string path = "/api/v1/verification/notify/" + plugin;
  pluginRoot.Hold(plugin);
  std::vector<Reply> nameless(2);
  std::vector<std::thread> holders;
  for (std::size_t i = 0; i < nameless.size(); ++i) {
    holders.emplace_back([&, i] { nameless[i] = Notify("POST", path, "<xml><event>done</event></xml>", "text/xml"); });
  }
  testsupport::WaitUntil([&] { return pluginRoot.Running(plugin) >= 2; });
  Reply refused = Notify("POST", path, "<xml><event>done</event></xml>", "text/xml");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.detail(), "服务繁忙，请稍后重试");
  Reply named;
  holders.emplace_back([&] { named = Notify("POST", path, R"({"external_id":"p-9"})", "application/json"); });
  testsupport::WaitUntil([&] { return pluginRoot.Running(plugin) >= 3; });
  EXPECT_EQ(pluginRoot.Running(plugin), 3);
  pluginRoot.Release(plugin);
  for (auto& t : holders) t.join();
  EXPECT_EQ(named.status, 200) << named.body.dump();
  EXPECT_EQ(named.data()["updated"], true);
  for (const Reply& r : nameless) {
    EXPECT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.data()["reason"], "external_id_missing");
  }
}

// Without a plugin host no session can be opened: refused before the attempt is taken, and no
// record is written.
TEST_F(RedirectSessionTest, PluginSessionWithoutPluginHost) {
  Set("verification.enabled", true);
  Set("verification.provider", "plugin:acme_face");
  auto bare = NewService(pool(), redis::Client(), service->Config(), logger, nullptr);
  std::int64_t user = NewUser();
  try {
    bare->CreateRedirectVerificationSession(service->findUserByID(user), kName, kID, std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const HTTPError& e) {
    EXPECT_EQ(e.Status, 503);
    EXPECT_EQ(e.Detail, "实名插件运行时未启用");
  }
  EXPECT_EQ(FreeUsed(user), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_verification_records WHERE user_id = ?", {user}), 0);
}

// A built-in provider the shop left without keys or with no address: the refusal the session
// creation gives, before any attempt is taken or any record written.
TEST_F(RedirectSessionTest, AMisconfiguredProviderTakesNoAttempt) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Json>> settings;
    std::string detail;
  };
  const Case cases[] = {
      {"LeafSM without secret", {{"verification.leafsm_h5_face.app_secret", ""}},
       "LeafSM H5 人脸核身插件未配置 AppId 或 AppSecret"},
      {"LeafSM address no URL", {{"verification.leafsm_h5_face.base_url", "leaf host"}},
       "LeafSM H5 人脸核身接口地址配置无效"},
      {"Tencent without keys", {{"verification.provider", "tencent_wechat_h5"}}, "腾讯云实名核身插件未配置 SecretId / SecretKey / RuleId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TestDatabase::Get().TruncateAll();
    UseLeafSM();
    for (const auto& [k, v] : c.settings) Set(k, v);
    const std::int64_t user = NewUser();
    const Reply r = Start(user);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.detail(), c.detail);
    EXPECT_EQ(FreeUsed(user), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM user_verification_records WHERE user_id = ?", {user}), 0);
  }
  EXPECT_TRUE(leafsm.calls().empty());
}

// Result queries and call-backs for one record at once: one apply, one marking of the user.
TEST_F(RedirectSessionTest, ConcurrentQueriesAndCallBacksApplyOnce) {
  UseLeafSM();
  std::int64_t user = NewUser();
  Reply started = Start(user);
  ASSERT_EQ(started.status, 200);
  const std::int64_t recordID = started.data()["record_id"].get<std::int64_t>();
  leafsm.SetReply(kLookup, {200, kVerified, std::chrono::milliseconds(50)});
  logs.str("");

  std::atomic<int> failures{0}, updatedCallBacks{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      Reply r = i % 2 ? Query(user, {{"record_id", recordID}})
                      : Notify("POST", "/api/v1/verification/notify/leafsm_h5_face", R"({"task_id":"tid-1"})",
                               "application/json");
      if (r.status != 200) ++failures;
      if (i % 2 == 0 && r.data()["updated"] == true) ++updatedCallBacks;
      if (i % 2 == 1 && r.data()["status"] != "verified") ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(updatedCallBacks.load(), 1);

  size_t applied = 0;
  for (size_t at = logs.str().find("verification result applied"); at != std::string::npos;
       at = logs.str().find("verification result applied", at + 1)) {
    ++applied;
  }
  EXPECT_EQ(applied, 1u);
  db::Row row = Record(recordID);
  EXPECT_EQ(row.Get<std::string>("status"), "verified");
  EXPECT_EQ(UserRow(user).GetOpt<Time>("id_card_verified_at"), row.GetOpt<Time>("verified_at"));
  EXPECT_EQ(Verified(user), "verified");
}

// Sixteen accounts pass with one ID number at once: one is verified, every other record is
// closed as bound elsewhere.
TEST_F(RedirectSessionTest, OneNumberPassesForOneAccount) {
  UseLeafSM();
  std::vector<std::pair<std::int64_t, std::int64_t>> sessions;  // user, record
  for (int i = 0; i < 16; ++i) {
    std::int64_t user = NewUser();
    Reply r = Start(user);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    sessions.emplace_back(user, r.data()["record_id"].get<std::int64_t>());
  }
  leafsm.SetReply(kLookup, {200, kVerified});
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (const auto& session : sessions) {
    const std::int64_t user = session.first, recordID = session.second;
    threads.emplace_back([&, user, recordID] {
      if (Query(user, {{"record_id", recordID}}).status != 200) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE id_card_verified = 'verified'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_verification_records WHERE status = 'verified'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_verification_records WHERE status = 'rejected' AND "
                  "reject_reason = '该身份证号已绑定其他账号' AND rejected_at IS NOT NULL"),
            15);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM users u JOIN user_verification_records r ON r.user_id = u.id "
                  "WHERE u.id_card_verified = 'verified' AND r.status = 'verified'"),
            1);
}

// Through the HTTP server: call-back bodies beyond 64 KiB are refused unread.
TEST_F(RedirectSessionTest, CallBackBodyLimit) {
  namespace beast = boost::beast;
  namespace bhttp = beast::http;
  http::ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  opts.io_threads = 1;
  opts.workers = 2;
  opts.body_limit_for = [](const http::Request& r) -> http::BodyPolicy {
    if (Handler::IsVerificationNotifyPath(r.path)) return Handler::NotifyBodyPolicy();
    return {};
  };
  auto root = http::Router::New();
  root->Mount("/api/v1", handler->Routes());
  http::Server server(opts, root->AsHandler(), logger);
  server.Listen();
  std::thread serving([&] { server.Serve(); });
  auto send = [&](size_t bytes) {
    boost::asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect({boost::asio::ip::make_address("127.0.0.1"), server.Port()});
    bhttp::request<bhttp::string_body> req(bhttp::verb::post, "/api/v1/verification/notify/leafsm_h5_face", 11);
    req.set(bhttp::field::host, "x");
    req.set(bhttp::field::content_type, "application/json");
    req.body() = R"({"pad":")" + std::string(bytes - 10, 'a') + "\"}";
    req.prepare_payload();
    boost::system::error_code ec;
    bhttp::write(stream, req, ec);
    bhttp::response<bhttp::string_body> res;
    beast::flat_buffer buf;
    bhttp::read(stream, buf, res, ec);
    return static_cast<int>(res.result_int());
  };
  EXPECT_EQ(send(kVerificationNotifyBodyLimit), 200);
  EXPECT_EQ(send(kVerificationNotifyBodyLimit + 1), 413);
  server.Shutdown(std::chrono::seconds(5));
  serving.join();
}

// A provider that names its session only inside a body the shop cannot read (XML, a nested JSON
// member, a form or JSON member of its own name): the plugin owning the route reads it, and the
// session it names is settled once, confirmed by the plugin's result query.
class PluginReadsCallBackTest : public RedirectSessionTest {
 protected:
  void SetUp() override {
    RedirectSessionTest::SetUp();
    for (const std::string id : {"acme_face", "other_face"}) {
      pluginRoot.Install(id, "verification");
      pluginRoot.UseScript(id, "gateway_plugin.py");
    }
    plugins->Refresh();
    Set("verification.enabled", true);
  }
  // A session opened at `plugin` for a new person: {record id, the session id}.
  std::pair<std::int64_t, std::string> Open(const std::string& plugin) {
    Set("verification.provider", "plugin:" + plugin);
    Reply started = Start(NewUser(), Json::object(), NextIDNumber());
    EXPECT_EQ(started.status, 200) << started.body.dump();
    const std::int64_t id = started.data()["record_id"].get<std::int64_t>();
    return {id, Record(id).Get<std::string>("provider_task_id")};
  }
  // A valid ID card number not used before in this test: one number passes for one account only.
  std::string NextIDNumber() {
    static constexpr int kWeights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
    const std::string body = "11010119900307" + std::to_string(200 + people_++);
    int sum = 0;
    for (int i = 0; i < 17; ++i) sum += (body[i] - '0') * kWeights[i];
    return body + "10X98765432"[sum % 11];
  }
  int people_ = 0;

  Reply Deliver(const std::string& format, const std::string& session, const std::string& plugin = "acme_face") {
    const std::string path = "/api/v1/verification/notify/" + plugin;
    if (format == "form") return Notify("POST", path, "sid=" + session + "&result=pass", "application/x-www-form-urlencoded");
    if (format == "json") return Notify("POST", path, Json{{"sid", session}}.dump(), "application/json");
    if (format == "nested") return Notify("POST", path, Json{{"data", {{"session", session}}}}.dump(), "application/json");
    return Notify("POST", path, "<xml><sid>" + session + "</sid></xml>", "text/xml");
  }
};

TEST_F(PluginReadsCallBackTest, EachFormatSettlesItsSessionOnce) {
  for (const std::string format : {"form", "json", "nested", "xml"}) {
    SCOPED_TRACE(format);
    const auto [recordID, session] = Open("acme_face");
    int updated = 0;
    for (int delivery = 0; delivery < 3; ++delivery) {
      Reply r = Deliver(format, session);
      ASSERT_EQ(r.status, 200) << r.body.dump();
      updated += r.data().value("updated", false);
    }
    EXPECT_EQ(updated, 1);
    EXPECT_EQ(Record(recordID).Get<std::string>("status"), "verified");
    EXPECT_EQ(Verified(Record(recordID).Get<std::int64_t>("user_id")), "verified");
  }
}

TEST_F(PluginReadsCallBackTest, SixteenDeliveriesAtOnceSettleOnce) {
  const auto [recordID, session] = Open("acme_face");
  std::atomic<int> updated{0}, refused{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 16; ++i) {
    senders.emplace_back([&, session = session] {
      Reply r = Deliver("xml", session);
      if (r.status == 200) {
        updated += r.data().value("updated", false);
      } else if (r.status != 503) {  // every slot taken: the provider calls again
        ++refused;
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(updated.load(), 1);
  EXPECT_EQ(Record(recordID).Get<std::string>("status"), "verified");
}

TEST_F(PluginReadsCallBackTest, AnotherPluginsSessionOrAnUnreadableBodySettlesNothing) {
  const auto [otherID, otherSession] = Open("other_face");
  Set("verification.provider", "plugin:acme_face");
  Reply foreign = Deliver("xml", otherSession);
  EXPECT_EQ(foreign.data(), (Json{{"accepted", true}, {"updated", false}, {"reason", "record_not_found"}}));
  EXPECT_EQ(Record(otherID).Get<std::string>("status"), "processing");

  Reply unreadable = Notify("POST", "/api/v1/verification/notify/acme_face", "<xml/>", "text/xml");
  EXPECT_EQ(unreadable.data(), (Json{{"accepted", true}, {"updated", false}, {"reason", "external_id_missing"}}));
  // No installed plugin owns the route: nothing is started.
  Reply nobody = Notify("POST", "/api/v1/verification/notify/gone_face", "<xml><sid>S-1</sid></xml>", "text/xml");
  EXPECT_EQ(nobody.data(), (Json{{"accepted", true}, {"updated", false}, {"reason", "external_id_missing"}}));
  EXPECT_EQ(Record(otherID).Get<std::string>("status"), "processing");
}

}  // namespace
}  // namespace orv::identity
