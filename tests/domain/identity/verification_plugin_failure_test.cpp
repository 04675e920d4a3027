// Verification plugins that fail the ways real ones do, with their configuration and the person's
// data in their output: a direct check, a session start, a result query and a call-back each answer
// a fixed text, store no trace of the output, and cost the customer an attempt only when the plugin
// ran into its deadline (which leaves a `failed` record); a call-back is answered 503, so that its
// provider sends it again.

#include <chrono>
#include <filesystem>
#include <fstream>

#include "domain/identity/verification_fixture.h"
#include "support/wait.h"

namespace orv::identity {
namespace {

const std::string kFailingPlugin = "acme_kyc";
const std::string kFailingAppCode = "AC-5ecret-77f1";

using PaidCounts = std::pair<std::int64_t, std::int64_t>;  // paid_remaining, paid_used

class PluginFailureTest : public VerificationTest {
 protected:
  // Plugin calls get a deadline no start misses on any machine; the case of a hanging plugin is
  // given a short one (the plugin never answers, so its outcome is the same on any machine).
  static constexpr std::chrono::seconds kHangDeadline{3};
  void UseFailingPlugin(std::chrono::nanoseconds deadline = testsupport::kCallDeadline) {
    UsePluginHost({}, deadline);
    pluginRoot.Install(kFailingPlugin, "verification");
    std::error_code ec;
    for (const char* method : {"verification.verify", "verification.start_session", "verification.query_result",
                               "verification.handle_notify"}) {
      std::filesystem::remove(pluginRoot.Dir(kFailingPlugin) / (std::string("mode.") + method), ec);
      std::filesystem::remove(pluginRoot.Dir(kFailingPlugin) / (std::string("result.") + method + ".json"), ec);
    }
    pluginRoot.UseScript(kFailingPlugin, "failing_plugin.py");
    pluginRoot.SetConfig(kFailingPlugin, {{"appcode", kFailingAppCode}});
    plugins->Refresh();
    Set("verification.enabled", true);
    Set("verification.provider", "plugin:" + kFailingPlugin);
  }
  void Mode(const std::string& method, const std::string& mode) {
    std::ofstream(pluginRoot.Dir(kFailingPlugin) / ("mode." + method)) << mode;
  }
  void Result(const std::string& method, const Json& result) { pluginRoot.SetMethodResult(kFailingPlugin, method, result); }

  // A user whose free attempt is used and who bought two (350 cents each).
  std::int64_t PayingUser() {
    std::int64_t user = NewUser();
    pool().Exec("INSERT INTO user_verification_quotas (user_id, free_used, paid_remaining, paid_purchased, paid_used, "
                "created_at, updated_at) VALUES (?, 1, 2, 2, 0, NOW(3), NOW(3))",
                {user});
    return user;
  }
  static std::pair<std::int64_t, std::int64_t> Paid(std::int64_t user) {
    auto row = pool().QueryRow("SELECT paid_remaining, paid_used FROM user_verification_quotas WHERE user_id = ?", {user});
    return {row->Get<std::int64_t>(0), row->Get<std::int64_t>(1)};
  }
  static std::string StoredRecords(std::int64_t user) {
    std::string all;
    for (const auto& row : pool().Query("SELECT status, IFNULL(reject_reason, ''), IFNULL(provider_response, '') "
                                        "FROM user_verification_records WHERE user_id = ?",
                                        {user})) {
      all += row.Get<std::string>(0) + "|" + row.Get<std::string>(1) + "|" + row.Get<std::string>(2) + "\n";
    }
    return all;
  }
  void ExpectNoSecret(const std::string& where, const std::string& text) {
    for (const std::string& secret : {kFailingAppCode, kName, kID}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << where << " holds " << secret << ": " << text.substr(0, 300);
    }
  }
};

TEST_F(PluginFailureTest, FailuresShowNoOutputAndCostNothingButATimeout) {
  struct Failure {
    std::string mode;
    bool timeout;
  };
  const Failure failures[] = {
      {"crash", false}, {"stray", false}, {"malformed", false}, {"null", false}, {"hang", true}};
  // A call-back naming the open session, and one naming none the shop can find (read by the plugin).
  enum class Step { TwoFactor, Start, Query, Notify, NamelessNotify };
  const std::pair<Step, std::string> steps[] = {{Step::TwoFactor, "two-factor"},
                                                {Step::Start, "redirect start"},
                                                {Step::Query, "result query"},
                                                {Step::Notify, "call-back"},
                                                {Step::NamelessNotify, "nameless call-back"}};
  const Json body = {{"real_name", kName}, {"id_card_no", kID}};

  for (const auto& [step, stepName] : steps) {
    for (const Failure& f : failures) {
      const std::string name = stepName + " / " + f.mode;
      testsupport::TestDatabase::Get().TruncateAll();
      UseFailingPlugin(f.timeout && step != Step::Query ? kHangDeadline : testsupport::kCallDeadline);
      logs.str("");
      const std::int64_t user = PayingUser();
      std::string expectedDetail;
      std::string before;
      std::int64_t recordID = 0;
      Reply r;
      if (step == Step::TwoFactor) {
        Mode("verification.verify", f.mode);
        r = Do("POST", "/api/v1/me/verification/two-factor", user, body);
        expectedDetail = "实名插件调用失败，请稍后重试";
      } else if (step == Step::Start) {
        Mode("verification.start_session", f.mode);
        r = Do("POST", "/api/v1/me/verification/redirect-session", user, body);
        expectedDetail = "实名插件创建会话失败，请稍后重试";
      } else {
        Result("verification.start_session", {{"passed", false}, {"status", "pending"}, {"external_id", "s-1"}});
        Reply open = Do("POST", "/api/v1/me/verification/redirect-session", user, body);
        ASSERT_EQ(open.status, 200) << name << open.body.dump();
        recordID = open.data()["record_id"].get<std::int64_t>();
        before = StoredRecords(user);
        if (f.timeout) UseFailingPlugin(kHangDeadline);
        if (step == Step::Query) {
          Mode("verification.query_result", f.mode);
          r = Do("POST", "/api/v1/me/verification/redirect-result", user, {{"record_id", recordID}});
          expectedDetail = "实名插件调用失败，请稍后重试";
        } else {
          // Not judged: answered 5xx, so that the provider sends it again (a 200 would end it).
          Mode("verification.handle_notify", f.mode);
          const std::string path = "/api/v1/verification/notify/" + kFailingPlugin;
          r = step == Step::Notify ? DoRaw("POST", path, "", R"({"external_id":"s-1"})", "application/json")
                                   : DoRaw("POST", path, "", "<xml><sid>s-1</sid></xml>", "text/xml");
          expectedDetail = "实名认证回调暂时无法核实，请稍后重试";
        }
      }

      EXPECT_EQ(r.status, 503) << name << r.body.dump();
      EXPECT_EQ(r.detail(), expectedDetail) << name;
      ExpectNoSecret(name + " reply", r.body.dump());
      ExpectNoSecret(name + " records", StoredRecords(user));
      Reply list = Do("GET", "/api/v1/admin/verification-records", NewAdmin(), Json::object(), "admin");
      ASSERT_EQ(list.status, 200) << name << list.body.dump();
      ExpectNoSecret(name + " admin list", list.body.dump());
      // The log has the failure, cut and scrubbed.
      ExpectNoSecret(name + " log", logs.str());
      EXPECT_NE(logs.str().find("verification plugin call failed"), std::string::npos) << name << logs.str();

      if (step == Step::Query || step == Step::Notify || step == Step::NamelessNotify) {
        // A query or a call-back takes no attempt and leaves the open record as it was.
        EXPECT_EQ(Paid(user), PaidCounts(1, 1)) << name;
        EXPECT_EQ(StoredRecords(user), before) << name;
        continue;
      }
      if (!f.timeout) {
        // No verdict: the bought attempt is back and nothing counts towards the daily limit.
        EXPECT_EQ(Paid(user), PaidCounts(2, 0)) << name;
        EXPECT_EQ(Count("SELECT COUNT(*) FROM user_verification_records WHERE user_id = ?", {user}), 0) << name;
        continue;
      }
      // The provider may have charged the shop: the attempt stays spent and a failed record shows it.
      EXPECT_EQ(Paid(user), PaidCounts(1, 1)) << name;
      auto row = pool().QueryRow(
          "SELECT status, reject_reason, rejected_at IS NOT NULL FROM user_verification_records WHERE user_id = ?",
          {user});
      ASSERT_TRUE(row.has_value()) << name;
      EXPECT_EQ(row->Get<std::string>(0), "failed") << name;
      EXPECT_EQ(row->Get<std::string>(1), "实名认证服务响应超时") << name;
      EXPECT_TRUE(row->Get<bool>(2)) << name;
    }
  }
}

// Timed-out attempts count towards the daily limit like any other record; attempts that brought
// no verdict do not, so a broken plugin never locks a customer out for the day.
TEST_F(PluginFailureTest, OnlyTimeoutsCountTowardsTheDailyLimit) {
  UseFailingPlugin();
  const std::int64_t user = NewUser();
  pool().Exec("INSERT INTO user_verification_quotas (user_id, free_used, paid_remaining, paid_purchased, paid_used, "
              "created_at, updated_at) VALUES (?, 1, 20, 20, 0, NOW(3), NOW(3))",
              {user});
  const Json body = {{"real_name", kName}, {"id_card_no", kID}};
  Mode("verification.verify", "crash");
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(Do("POST", "/api/v1/me/verification/two-factor", user, body).status, 503) << i;
  }
  EXPECT_EQ(Paid(user), PaidCounts(20, 0));
  UseFailingPlugin(kHangDeadline);
  Mode("verification.verify", "hang");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Do("POST", "/api/v1/me/verification/two-factor", user, body).status, 503) << i;
  }
  Reply limited = Do("POST", "/api/v1/me/verification/two-factor", user, body);
  EXPECT_EQ(limited.status, 429) << limited.body.dump();
  EXPECT_EQ(Paid(user), PaidCounts(15, 5));
}

}  // namespace
}  // namespace orv::identity
