#include "plugins/service.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "domain/commerce/core/stored_secret.h"
#include "plugin_fixture.h"
#include "support/wait.h"

namespace orv::plugins {
namespace {

using namespace orv::plugins::testing;
using namespace std::chrono_literals;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { commerce::SetStoredSecretKey("plugins-test-secret"); }
  void TearDown() override { commerce::SetStoredSecretKey(""); }
  fs::path root() const { return tmp_.path() / "root"; }
  std::shared_ptr<Service> NewSvc() { return NewService({root().string()}, testsupport::kCallDeadline, nullptr); }

  TempDir tmp_;
};

TEST_F(ServiceTest, ConfigReadAndMerge) {
  WritePlugin(root() / "mail", BasicManifest("mail", "email"));
  auto svc = NewSvc();
  EXPECT_EQ(svc->Config("mail"), Json::object());  // no file yet

  WriteText(root() / "mail" / "plugin.config.json", "null");
  EXPECT_EQ(svc->Config("mail"), Json::object());

  WriteText(root() / "mail" / "plugin.config.json", R"({"port": 465})");
  Json base = {{"smtp_host", "a"}, {"port", 25}};
  EXPECT_EQ(svc->MergeConfig("mail", base), (Json{{"smtp_host", "a"}, {"port", 465}}));
  EXPECT_EQ(base["port"], 25);  // the base is not changed

  // Nested objects are replaced whole.
  WriteText(root() / "mail" / "plugin.config.json", R"({"tls": {"verify": false}})");
  EXPECT_EQ(svc->MergeConfig("mail", Json{{"tls", {{"verify", true}, {"ca", "x"}}}}),
            (Json{{"tls", {{"verify", false}}}}));

  // Unreadable configuration and unknown plugins: the base alone, no error.
  WriteText(root() / "mail" / "plugin.config.json", "{broken");
  EXPECT_EQ(svc->MergeConfig("mail", base), base);
  EXPECT_EQ(svc->MergeConfig("nope", base), base);
  EXPECT_EQ(CatchError([&] { svc->Config("mail"); }).kind(), Error::Kind::Other);
  EXPECT_EQ(CatchError([&] { svc->Config("nope"); }).kind(), Error::Kind::NotFound);
}

TEST_F(ServiceTest, SetConfigReplacesTheFileWhole) {
  WritePlugin(root() / "mail", BasicManifest("mail", "email"));
  WriteText(root() / "mail" / "plugin.config.json", R"({"old": 1, "port": 25})");
  auto svc = NewSvc();

  Json written =
      svc->SetConfig("mail", Json{{"port", 465}, {"smtp_password", "k"}, {"api_key", "v"}, {"nested", {{"b", 1}, {"a", 2}}}});
  EXPECT_EQ(written, (Json{{"port", 465}, {"smtp_password", "k"}, {"api_key", "v"}, {"nested", {{"b", 1}, {"a", 2}}}}));
  fs::path file = root() / "mail" / "plugin.config.json";
  // The secret (an e-mail plugin's SMTP password) is sealed at rest; everything else, whatever
  // it is called, is written as it is.
  Json onDisk = Json::parse(ReadText(file));
  const std::string sealed = onDisk["smtp_password"].get<std::string>();
  EXPECT_NE(sealed, "k");
  EXPECT_EQ(commerce::decryptStoredSecret(sealed), "\"k\"");
  EXPECT_EQ(ReadText(file), "{\n  \"api_key\": \"v\",\n  \"nested\": {\n    \"a\": 2,\n    \"b\": 1\n  },\n  \"port\": "
                            "465,\n  \"smtp_password\": \"" + sealed + "\"\n}");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(svc->Config("mail"),
            (Json{{"api_key", "v"}, {"nested", {{"a", 2}, {"b", 1}}}, {"port", 465}, {"smtp_password", "k"}}));

  EXPECT_EQ(svc->SetConfig("mail", Json()), Json::object());
  EXPECT_EQ(ReadText(file), "{}");
  // Only the configuration is left in the directory: no temporary file behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root() / "mail")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"plugin.config.json", "plugin.json"}));

  EXPECT_EQ(CatchError([&] { svc->SetConfig("nope", Json::object()); }).kind(), Error::Kind::NotFound);
}

TEST_F(ServiceTest, FailedConfigWriteLeavesThePreviousFile) {
  WritePlugin(root() / "mail", BasicManifest("mail", "email"));
  auto svc = NewSvc();
  svc->SetConfig("mail", Json{{"port", 465}});
  fs::path file = root() / "mail" / "plugin.config.json";
  std::string before = ReadText(file);

  // Files may not grow past 64 bytes for a moment: the next write fails half-way.
  rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool threw = false;
  try {
    svc->SetConfig("mail", Json{{"long_value", std::string(4096, 'x')}});
  } catch (const Error&) {
    threw = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_TRUE(threw);
  EXPECT_EQ(ReadText(file), before);
  for (const auto& e : fs::directory_iterator(root() / "mail")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".plugin.config.json.tmp")) << e.path();
  }
}

TEST_F(ServiceTest, CallOnADisabledPluginStartsNothing) {
  WritePlugin(root() / "sms1" / "1.0.0", BasicManifest("sms1", "sms"), "env.sh");
  auto svc = NewSvc();
  svc->SetEnabled("sms1", "", false);

  Error e = CatchError([&] { svc->SendSMS("sms1", SMSSendRequest{.Phone = "1"}); });
  EXPECT_EQ(e.kind(), Error::Kind::Disabled);
  EXPECT_EQ(std::string(e.what()), "plugin disabled: sms1");
  EXPECT_FALSE(fs::exists(root() / "sms1" / "1.0.0" / "env.txt"));

  EXPECT_EQ(CatchError([&] { svc->SendEmail("sms1", {}); }).kind(), Error::Kind::CapabilityMissing);
  EXPECT_EQ(CatchError([&] { svc->SendSMS("nope", {}); }).kind(), Error::Kind::NotFound);
}

// Switched off, a payment plugin takes no new payment but still judges the call-backs of those it
// took; a plugin of another kind is not asked.
TEST_F(ServiceTest, ADisabledPaymentPluginStillJudgesCallbacks) {
  WritePlugin(root() / "pay1" / "1.0.0", BasicManifest("pay1", "payment"), "env.sh");
  WritePlugin(root() / "sms1" / "1.0.0", BasicManifest("sms1", "sms"), "env.sh");
  auto svc = NewSvc();
  svc->SetEnabled("pay1", "", false);

  EXPECT_EQ(CatchError([&] { svc->CreatePayment("pay1", {}); }).kind(), Error::Kind::Disabled);
  EXPECT_FALSE(fs::exists(root() / "pay1" / "1.0.0" / "env.txt"));
  EXPECT_TRUE(svc->HandlePaymentNotify("pay1", {.Method = "POST"}).OK);
  EXPECT_TRUE(fs::exists(root() / "pay1" / "1.0.0" / "env.txt"));

  EXPECT_EQ(CatchError([&] { svc->HandlePaymentNotify("sms1", {}); }).kind(), Error::Kind::CapabilityMissing);
  EXPECT_FALSE(fs::exists(root() / "sms1" / "1.0.0" / "env.txt"));
  EXPECT_EQ(CatchError([&] { svc->HandlePaymentNotify("nope", {}); }).kind(), Error::Kind::NotFound);
}

TEST_F(ServiceTest, SetEnabledWritesStateAndRefreshes) {
  WritePlugin(root() / "sms1" / "1.2.0", BasicManifest("sms1", "sms", "1.2.0"), "echo.sh");
  WritePlugin(root() / "sms1" / "1.10.0", BasicManifest("sms1", "sms", "1.10.0"), "echo.sh");
  auto svc = NewSvc();
  ASSERT_EQ(svc->List("sms").size(), 1u);

  Manifest m = svc->SetEnabled("sms1", "", false);  // the version the registry serves: 1.10.0
  EXPECT_EQ(m.Version, "1.10.0");
  EXPECT_FALSE(m.Enabled);
  EXPECT_EQ(ReadText(root() / "sms1" / "1.10.0" / "plugin.state.json"),
            "{\n  \"enabled\": false,\n  \"status\": \"disabled\"\n}");
  EXPECT_TRUE(svc->List("sms").empty());
  ASSERT_EQ(svc->ListAll("sms").size(), 1u);
  EXPECT_EQ(svc->ListAll("sms")[0].Status, "disabled");

  EXPECT_TRUE(svc->SetEnabled("sms1", "1.10.0", true).Enabled);
  EXPECT_TRUE(svc->SendSMS("sms1", SMSSendRequest{.Phone = "1"}).OK);

  EXPECT_EQ(std::string(CatchError([&] { svc->SetEnabled("a b", "", true); }).what()), "invalid plugin manifest: id");
  EXPECT_EQ(CatchError([&] { svc->SetEnabled("ghost", "", true); }).kind(), Error::Kind::NotFound);
  EXPECT_EQ(std::string(CatchError([&] { svc->SetEnabled("sms1", "../x", true); }).what()),
            "invalid plugin manifest: plugin id/version");
}

// Installed side by side, 1.10.0 is the newer release: calls run it, and enable, disable and
// uninstall without a version act on it.
TEST_F(ServiceTest, CallsRunTheHighestVersion) {
  WritePlugin(root() / "sms1" / "1.9.0", BasicManifest("sms1", "sms", "1.9.0"), "echo.sh");
  WritePlugin(root() / "sms1" / "1.10.0", BasicManifest("sms1", "sms", "1.10.0"), "echo.sh");
  auto svc = NewSvc();
  auto ran = [&] { return svc->SendSMS("sms1", SMSSendRequest{.Phone = "1"}).Raw["meta"]["plugin_version"]; };
  EXPECT_EQ(ran(), "1.10.0");

  EXPECT_EQ(svc->Uninstall("sms1", "")["version"], "1.10.0");
  EXPECT_EQ(ran(), "1.9.0");
}

TEST_F(ServiceTest, TypedCallsThroughTheEchoPlugin) {
  // Type "sms" and no capabilities: found by its type.
  WritePlugin(root() / "sms1", BasicManifest("sms1", "sms"), "echo.sh");
  auto svc = NewSvc();
  SMSSendRequest req{.Phone = "138", .Purpose = "login", .Config = svc->MergeConfig("sms1", Json{{"sign", "S"}})};
  SMSSendResponse resp = svc->SendSMS("sms1", req);
  EXPECT_TRUE(resp.OK);
  EXPECT_EQ(resp.Provider, "echo");
  EXPECT_EQ(resp.Raw["method"], "sms.send");
  EXPECT_EQ(resp.Raw["params"].dump(), R"({"phone":"138","purpose":"login","config":{"sign":"S"}})");

  Json result;
  svc->Call("sms1", "", "custom.method", Json{{"x", 1}}, &result);
  EXPECT_EQ(result["raw"]["params"], (Json{{"x", 1}}));
}

TEST_F(ServiceTest, PluginAnsweringNotOkIsNoError) {
  WritePlugin(root() / "sms1", BasicManifest("sms1", "sms"), "reply.sh");
  WriteText(root() / "sms1" / "reply.txt", R"({"result":{"ok":false,"message":"quota exceeded","extra":1}})");
  SMSSendResponse resp = NewSvc()->SendSMS("sms1", SMSSendRequest{.Phone = "1"});
  EXPECT_FALSE(resp.OK);
  EXPECT_EQ(resp.Message, "quota exceeded");
}

// Records what the service hands to the caller and answers with a canned result.
class RecordingCaller : public Caller {
 public:
  void Call(const Manifest& manifest, const std::string& method, const std::optional<Json>& params,
            const ResultDecoder& result) override {
    plugin = manifest.ID;
    this->method = method;
    this->params = params.value_or(Json());
    if (result) result(answer);
  }
  std::string plugin, method;
  Json params;
  Json answer = Json::object();
};

TEST(ServiceTypedCallsTest, CapabilitiesMethodsAndRecords) {
  TempDir tmp;
  for (const char* type : {"sms", "email", "verification", "provision", "payment"}) {
    WritePlugin(tmp.path() / type, BasicManifest(type, type));
  }
  auto caller = std::make_shared<RecordingCaller>();
  Service svc(NewDirectoryRegistry({tmp.str()}), caller, nullptr);

  VerificationRequest vr{.Mode = "face_api", .UserID = 7, .ImageBase64 = "aGk="};
  ProvisionRequest pr{
      .PluginID = "provision", .Instance = Json{{"id", 1}}, .ProductConfigValues = Json::array(), .Action = "reboot"};
  PaymentCreateRequest pay{.OutTradeNo = "T1", .AmountCents = 0, .Amount = "0.00", .Subject = "s"};
  PaymentNotifyRequest notify{.Method = "POST", .Params = {{"b", "2"}, {"a", "1"}}};
  struct Case {
    std::string plugin, method;
    std::function<void()> call;
    std::string params;
  };
  std::vector<Case> cases = {
      {"sms", "sms.send", [&] { svc.SendSMS("sms", {.Phone = "1"}); }, R"({"phone":"1"})"},
      {"email", "email.send", [&] { svc.SendEmail("email", {.To = "a@b"}); }, R"({"to":"a@b","subject":""})"},
      {"verification", "verification.verify", [&] { svc.VerifyIdentity("verification", vr); },
       R"({"mode":"face_api","user_id":7,"image_base64":"aGk="})"},
      {"verification", "verification.start_session", [&] { svc.StartVerificationSession("verification", vr); }, ""},
      {"verification", "verification.query_result", [&] { svc.QueryVerificationResult("verification", vr); }, ""},
      {"verification", "verification.handle_notify", [&] { svc.HandleVerificationNotify("verification", vr); }, ""},
      {"provision", "provision.create", [&] { svc.Provision("provision", pr); },
       R"({"plugin_id":"provision","instance":{"id":1},"action":"reboot"})"},
      {"provision", "provision.manage", [&] { svc.ManageProvision("provision", pr); }, ""},
      {"payment", "payment.create", [&] { svc.CreatePayment("payment", pay); },
       R"({"out_trade_no":"T1","amount_cents":0,"amount":"0.00","subject":"s"})"},
      {"payment", "payment.notify", [&] { svc.HandlePaymentNotify("payment", notify); },
       R"({"method":"POST","params":{"a":"1","b":"2"}})"},
  };
  for (const auto& c : cases) {
    c.call();
    EXPECT_EQ(caller->plugin, c.plugin);
    EXPECT_EQ(caller->method, c.method);
    if (!c.params.empty()) {
      EXPECT_EQ(caller->params.dump(), c.params) << c.method;
    }
  }
  // Each typed call needs its capability.
  EXPECT_EQ(CatchError([&] { svc.CreatePayment("sms", pay); }).kind(), Error::Kind::CapabilityMissing);
}

TEST(ServiceTypedCallsTest, ResponseRecordsReadEveryMember) {
  TempDir tmp;
  WritePlugin(tmp.path() / "v", BasicManifest("v", "verification"));
  WritePlugin(tmp.path() / "pay", BasicManifest("pay", "payment"));
  auto caller = std::make_shared<RecordingCaller>();
  Service svc(NewDirectoryRegistry({tmp.str()}), caller, nullptr);

  caller->answer = Json::parse(R"({"passed":true,"status":"done","url":"u","expires_in":60,"score":0,"raw":{"k":1}})");
  VerificationResponse v = svc.VerifyIdentity("v", {.Mode = "two_factor"});
  EXPECT_TRUE(v.Passed);
  EXPECT_EQ(v.ExpiresIn, 60);
  ASSERT_TRUE(v.Score.has_value());  // a score of 0 is not an absent score
  EXPECT_EQ(*v.Score, 0.0);
  caller->answer = Json::object();
  EXPECT_FALSE(svc.VerifyIdentity("v", {.Mode = "two_factor"}).Score.has_value());

  caller->answer = Json::parse(R"({"ok":true,"paid":true,"ignored":false,"out_trade_no":"T","amount_cents":1999})");
  PaymentNotifyResponse n = svc.HandlePaymentNotify("pay", {});
  EXPECT_TRUE(n.Paid);
  EXPECT_EQ(n.AmountCents, 1999);

  // A whole number reads by its value however the plugin's encoder spelled it; a fraction of a
  // cent, or anything else that is no whole number, is an amount no order has (never dropped, never
  // failing the record).
  const std::pair<const char*, std::optional<std::int64_t>> amounts[] = {
      {"1000", 1000},     {"1000.0", 1000}, {"1e3", 1000},      {"\"1000\"", 1000}, {"\" 1000.00 \"", 1000},
      {"1000.5", {}},     {"19.99", {}},    {"\"10.5\"", {}}, {"\"1e3\"", {}},    {"true", {}},
      {"1e300", {}},      {"\"\"", {}},   {"[1000]", {}},
  };
  for (const auto& [text, want] : amounts) {
    caller->answer = Json::parse(std::string(R"({"ok":true,"amount_cents":)") + text + "}");
    const PaymentNotifyResponse r = svc.HandlePaymentNotify("pay", {});
    EXPECT_EQ(r.AmountNotWhole, !want.has_value()) << text;
    EXPECT_EQ(r.AmountCents, want.value_or(0)) << text;
    EXPECT_TRUE(r.Dropped.empty()) << text;
  }
  caller->answer = Json::parse(R"({"ok":true})");
  EXPECT_FALSE(svc.HandlePaymentNotify("pay", {}).AmountNotWhole) << "no amount at all is none, not an unreadable one";
  // A gateway's numbers that name something (its trade number, the order number) read as their
  // digits, however they were written; a fraction names nothing.
  caller->answer = Json::parse(R"({"ok":true,"out_trade_no":"RC1","trade_no":4200001234})");
  EXPECT_EQ(svc.HandlePaymentNotify("pay", {}).TradeNo, "4200001234");
  caller->answer = Json::parse(R"({"ok":true,"out_trade_no":17000.0,"trade_no":"T-9"})");
  PaymentNotifyResponse numbered = svc.HandlePaymentNotify("pay", {});
  EXPECT_EQ(numbered.OutTradeNo, "17000");
  EXPECT_EQ(numbered.TradeNo, "T-9");
  EXPECT_TRUE(numbered.OKStated);
  // A side member that cannot be read is dropped and named; the answer around it stands. The order
  // number and the verdict are no side members: an answer they cannot be read from fails whole.
  caller->answer = Json::parse(R"({"ok":true,"paid":true,"out_trade_no":"RC1","amount_cents":5,"trade_no":9.2e18,)"
                               R"("message":false,"raw":[1]})");
  PaymentNotifyResponse side = svc.HandlePaymentNotify("pay", {});
  EXPECT_TRUE(side.Paid);
  EXPECT_EQ(side.AmountCents, 5);
  EXPECT_EQ(side.TradeNo, "");
  EXPECT_EQ(side.Dropped, (std::vector<std::string>{"trade_no", "message", "raw"}));
  for (const char* unreadable : {R"({"ok":true,"out_trade_no":true})", R"({"ok":"true"})", R"({"ok":true,"paid":1})"}) {
    caller->answer = Json::parse(unreadable);
    EXPECT_THROW(svc.HandlePaymentNotify("pay", {}), std::exception) << unreadable;
  }
  caller->answer = Json::parse(R"({"paid":true})");
  EXPECT_FALSE(svc.HandlePaymentNotify("pay", {}).OKStated);
  // The same for the side members of the other records.
  caller->answer = Json::parse(R"({"passed":true,"external_id":"S-1","expires_in":"soon","score":"high"})");
  VerificationResponse loose = svc.VerifyIdentity("v", {.Mode = "two_factor"});
  EXPECT_EQ(loose.ExternalID, "S-1");
  EXPECT_EQ(loose.Dropped, (std::vector<std::string>{"expires_in", "score"}));
  caller->answer = Json::parse(R"({"passed":true,"external_id":9.2e18})");
  EXPECT_THROW(svc.VerifyIdentity("v", {.Mode = "two_factor"}), std::exception);
}

TEST(ServiceMissingPartsTest, MissingRegistryOrCallerIsNotFound) {
  Service no_registry(nullptr, std::make_shared<RecordingCaller>(), nullptr);
  EXPECT_EQ(CatchError([&] { no_registry.List(); }).kind(), Error::Kind::NotFound);
  EXPECT_EQ(CatchError([&] { no_registry.Manifest("x"); }).kind(), Error::Kind::NotFound);
  EXPECT_EQ(no_registry.MergeConfig("x", Json{{"a", 1}}), (Json{{"a", 1}}));

  TempDir tmp;
  WritePlugin(tmp.path() / "sms1", BasicManifest("sms1", "sms"));
  Service no_caller(NewDirectoryRegistry({tmp.str()}), nullptr, nullptr);
  EXPECT_EQ(no_caller.Manifest("sms1").ID, "sms1");
  EXPECT_EQ(CatchError([&] { no_caller.SendSMS("sms1", {}); }).kind(), Error::Kind::NotFound);
}

TEST_F(ServiceTest, SecretsAreNotWrittenWithoutTheCipherKey) {
  WritePlugin(root() / "mail", BasicManifest("mail", "email"));
  auto svc = NewSvc();
  commerce::SetStoredSecretKey("");
  EXPECT_EQ(CatchError([&] { svc->SetConfig("mail", Json{{"smtp_password", "p"}}); }).kind(), Error::Kind::Other);
  EXPECT_FALSE(fs::exists(root() / "mail" / "plugin.config.json"));
  EXPECT_EQ(svc->SetConfig("mail", Json{{"port", 25}}), (Json{{"port", 25}}));  // nothing to seal
}

}  // namespace
}  // namespace orv::plugins
