#include "domain/commerce/upstream/host_sync.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "db/record.h"
#include "domain/commerce/core/handlers.h"
#include "http/router.h"
#include "support/concurrent.h"
#include "support/db_fixture.h"
#include "support/fakes/fake_http_server.h"
#include "support/fakes/upstream_fakes.h"
#include "support/seed.h"
#include "../admin_fixture.h"
#include "paid_disk_rows.h"

namespace orv::commerce {
namespace {

// MD5 of a literal text, upper-case hex, computed here so the canonical form is checked against
// an independent digest.
std::string Md5Upper(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", md[i]);
    out += buf;
  }
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(PhpJSONMD5, MatchesTheCanonicalText) {
  EXPECT_EQ(phpJSONMD5(Json{{"token", "t"}, {"rand_str", "abc"}, {"id", "12"}}),
            Md5Upper(R"({"id":"12","rand_str":"abc","token":"t"})"));
  EXPECT_EQ(phpJSONMD5(Json{{"id", 12}, {"rand_str", "abc"}, {"token", "t"}}),
            Md5Upper(R"({"id":12,"rand_str":"abc","token":"t"})"));
  // Escaping: <>& as \u00XX, '/' raw, non-ASCII raw, control characters, U+2028 escaped,
  // an invalid byte as \ufffd.
  Json tricky{{"id", -7}, {"rand_str", "a/<b>&\"\\\n\x01\xe2\x80\xa8"}, {"token", "中\xff"}};
  EXPECT_EQ(phpJSONMD5(tricky),
            Md5Upper("{\"id\":-7,\"rand_str\":\"a/\\u003cb\\u003e\\u0026\\\"\\\\\\n\\u0001\\u2028\","
                     "\"token\":\"中\\ufffd\"}"));
}

TEST(DownstreamHelpers, StatusSanitizeAndTextForm) {
  struct Case {
    Json in;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"Active", "active"},
                                         {" FAILED ", "provision_failed"},
                                         {"fraud", "provision_failed"},
                                         {"Deleted", "terminated"},
                                         {"cancelled", "terminated"},
                                         {"suspended", "suspended"},
                                         {"Pending", ""},
                                         {nullptr, ""}}) {
    EXPECT_EQ(downstreamStatus(c.in), c.want) << c.in.dump();
  }
  Json clean = sanitizeDownstreamPayload(Json{{"RootPassword", "x"},
                                               {"password", "y"},
                                               {"IPPASSWORD", "z"},
                                               {"root_password", "s"},
                                               {"a", 1},
                                               {"host", {{"vnc_pass", "v"}, {"list", {{{"os_password", "o"}}}}}}});
  EXPECT_EQ(clean, (Json{{"a", 1}, {"host", {{"list", {Json::object()}}}}}));

  EXPECT_EQ(stringAny(nullptr), "");
  EXPECT_EQ(stringAny(Json(12.0)), "12");
  EXPECT_EQ(stringAny(Json(12.5)), "12.5");
  EXPECT_EQ(stringAny(Json(1234567)), "1234567");
  EXPECT_EQ(stringAny(Json(" host ")), "host");
}

TEST(StableDownstreamToken, DerivedFromTheSecretAndTheInstance) {
  Instance a;
  a.ID = 5;
  a.OrderID = 6;
  a.ProductID = 7;
  Instance b = a;
  b.ProductID = 8;
  SetDownstreamTokenKey("k1");
  const std::string tokenA = stableDownstreamToken(a);
  EXPECT_EQ(tokenA.size(), 32u);
  EXPECT_EQ(tokenA.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(stableDownstreamToken(a), tokenA);
  EXPECT_NE(stableDownstreamToken(b), tokenA);
  SetDownstreamTokenKey("k2");
  EXPECT_NE(stableDownstreamToken(a), tokenA);
  ::setenv("JWT_SECRET_KEY", "k1", 1);  // the environment is not read: the configured secret is
  SetDownstreamTokenKey("");
  EXPECT_EQ(stableDownstreamToken(a), "");
  ::unsetenv("JWT_SECRET_KEY");
  // The derivation is the one stored tokens were made with.
  SetDownstreamTokenKey("k1");
  EXPECT_EQ(stableDownstreamToken(a), tokenA);
  SetDownstreamTokenKey("");
}

struct Reply {
  int status = 0;
  std::string contentType;
  std::string body;
  Json json;
};

class HostSync : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    logger_ = std::make_shared<log::Logger>(log_, log::Level::Debug);
    service_ = std::make_shared<const Service>(NewService(db::Handle(pool()), {}, logger_));
    handler_ = SyncHostHandler(NewDownstreamHandler(service_, logger_));
  }
  void TearDown() override { SetDownstreamTokenKey(""); }

  std::int64_t SeedInstance(const testsupport::Fields& extra = {}) {
    testsupport::Fields f{{"user_id", 1}, {"order_id", 2}, {"product_id", 3}};
    f.insert(f.end(), extra.begin(), extra.end());
    // An instance in provisioning unless the case names its status.
    if (std::none_of(extra.begin(), extra.end(), [](const auto& kv) { return kv.first == "status"; })) {
      f.emplace_back("status", "provisioning");
    }
    return testsupport::InsertRow(pool(), "instances", f);
  }
  Instance Load(std::int64_t id) { return *db::FindByID<Instance>(db::Handle(pool()), id); }
  // The upstream payload of an instance whose purchase went out to the panel.
  static constexpr const char* kBought = R"({"zjmf_settle":{"status":200,"data":{"invoiceid":40}}})";

  Reply Post(const std::string& body, const std::string& contentType) {
    http::Request req = http::NewRequest("POST", "/api/host/sync", body);
    if (!contentType.empty()) req.headers.Set("Content-Type", contentType);
    http::Response res;
    handler_(req, res);
    Reply r{res.status, res.headers.Get("Content-Type"), res.body, nullptr};
    r.json = Json::parse(res.body);
    return r;
  }
  Reply PostJSON(const Json& body) { return Post(body.dump(), "application/json"); }
  Reply PostForm(const std::string& body) { return Post(body, "application/x-www-form-urlencoded"); }

  static std::string Sign(const Json& id, const std::string& randStr, const std::string& token) {
    return phpJSONMD5(Json{{"id", id}, {"rand_str", randStr}, {"token", token}});
  }
  static Json Block(const Instance& inst) { return Json::parse(inst.UpstreamPayload.bytes())["zjmf_downstream_host_sync"]; }

  std::stringstream log_;
  log::LoggerPtr logger_;
  std::shared_ptr<const Service> service_;
  http::Handler handler_;
};

TEST_F(HostSync, IdSignedAsTextOrNumberInFormAndJSON) {
  // Instance 12: fill ids 1..11 first so the auto-increment id is 12.
  for (int i = 0; i < 11; ++i) SeedInstance();
  const std::int64_t id = SeedInstance({{"downstream_token", " tok "}});
  ASSERT_EQ(id, 12);
  struct Case {
    std::string name;
    bool json;
    Json signedID;
  };
  int pushes = 0;
  for (const Case& c : std::vector<Case>{{"form/text", false, "12"},
                                         {"form/number", false, 12},
                                         {"json/text", true, "12"},
                                         {"json/number", true, 12}}) {
    const std::string rand = "r-" + std::to_string(++pushes);  // a repeated rand_str is refused
    const std::string sig = Sign(c.signedID, rand, "tok");
    Reply r = c.json ? PostJSON(Json{{"id", 12}, {"rand_str", rand}, {"signature", sig}})
                     : PostForm("id=12&rand_str=" + rand + "&signature=" + sig);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.body, "{\"msg\":\"sync success\",\"status\":200}\n") << c.name;
    EXPECT_EQ(r.contentType, "application/json; charset=utf-8");
  }
  // A stored token is used trimmed and never replaced.
  EXPECT_EQ(Load(id).DownstreamToken, " tok ");
}

TEST_F(HostSync, FractionalIdAndLowerCaseSignature) {
  for (int i = 0; i < 11; ++i) SeedInstance();
  ASSERT_EQ(SeedInstance({{"downstream_token", "tok"}}), 12);
  // 12.7 is instance 12; candidates are the text "12.7" and the number 12, never "12".
  EXPECT_EQ(PostJSON({{"id", 12.7}, {"rand_str", "r1"}, {"signature", Sign("12.7", "r1", "tok")}}).json["status"], 200);
  EXPECT_EQ(PostJSON({{"id", 12.7}, {"rand_str", "r2"}, {"signature", Sign(12, "r2", "tok")}}).json["status"], 200);
  EXPECT_EQ(PostJSON({{"id", 12.7}, {"rand_str", "r3"}, {"signature", Sign("12", "r3", "tok")}}).json["msg"],
            "signature invalid");
  EXPECT_EQ(PostForm("id=12&rand_str=r4&signature=" + Lower(Sign("12", "r4", "tok"))).json["status"], 200);
}

TEST_F(HostSync, ActiveHostCopiesIdentityAndKeepsOtherBlocks) {
  const std::int64_t id = SeedInstance({{"downstream_token", "tok"},
                                        {"status", "suspended"},
                                        {"suspend_type", "upstream"},
                                        {"upstream_payload", R"({"order":{"n":1},"zjmf_downstream_host_sync":{"old":1},)"
                                                             R"("zjmf_settle":{"status":200}})"}});
  Json push{{"id", std::to_string(id)},
            {"rand_str", "abc"},
            {"host_id", 345},
            {"hostname", "vm-1"},
            {"mainip", " "},
            {"main_ip", "10.0.0.5"},
            {"ip", "10.0.0.9"},
            {"port", 2222},
            {"ssh_port", 22},
            {"domainstatus", "Active"},
            {"RootPassword", "p1"},
            {"password", "p2"},
            {"root_password", "kept"},
            {"note", "<x>"}};
  push["signature"] = Sign(std::to_string(id), "abc", "tok");
  Reply r = PostJSON(push);
  ASSERT_EQ(r.json["status"], 200) << r.body;

  Instance inst = Load(id);
  EXPECT_EQ(inst.Status, "active");
  EXPECT_FALSE(inst.SuspendType.has_value());
  EXPECT_EQ(inst.UpstreamID, 345);
  EXPECT_EQ(inst.ProvisionLog, "zjmf downstream sync active host_id=345");
  EXPECT_EQ(inst.Hostname, "vm-1");
  EXPECT_EQ(inst.MainIP, "10.0.0.5");
  EXPECT_EQ(inst.SSHPort, 2222);
  Json payload = Json::parse(inst.UpstreamPayload.bytes());
  EXPECT_EQ(payload["order"], (Json{{"n", 1}}));
  Json block = payload["zjmf_downstream_host_sync"];
  EXPECT_FALSE(block.contains("old"));
  EXPECT_FALSE(block.contains("RootPassword"));
  EXPECT_FALSE(block.contains("password"));
  EXPECT_FALSE(block.contains("root_password"));
  EXPECT_FALSE(block.contains("signature"));
  EXPECT_FALSE(block.contains("rand_str"));
  EXPECT_EQ(block["host_id"], 345);  // JSON values stay as received
  EXPECT_EQ(block["note"], "<x>");
  // Local time with an offset (or Z), whole seconds.
  EXPECT_TRUE(std::regex_match(block["received_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << block["received_at"];
}

TEST_F(HostSync, UnknownStatusKeepsStatusButWritesTheRest) {
  const std::int64_t id = SeedInstance({{"downstream_token", "tok"}, {"upstream_id", 77}, {"status", "active"},
                                        {"provision_log", "before"}, {"ssh_port", 22}});
  auto signedForm = [&](const std::string& rand) {
    return "id=" + std::to_string(id) + "&rand_str=" + rand + "&signature=" + Sign(std::to_string(id), rand, "tok");
  };
  Reply r = PostForm(signedForm("r1") + "&domainstatus=Pending&hostname=h+2&ip=1.2.3.4&port=abc&ssh_port=2200");
  ASSERT_EQ(r.json["status"], 200) << r.body;
  Instance inst = Load(id);
  EXPECT_EQ(inst.Status, "active");
  EXPECT_EQ(inst.ProvisionLog, "before");
  EXPECT_EQ(inst.Hostname, "h 2");
  EXPECT_EQ(inst.MainIP, "1.2.3.4");
  EXPECT_EQ(inst.SSHPort, 22);  // an unreadable port wins over a valid ssh_port
  EXPECT_EQ(Block(inst)["port"], "abc");  // form fields are stored as texts

  // Active without host_id uses the stored upstream id.
  PostForm(signedForm("r2") + "&domainstatus=active");
  EXPECT_EQ(Load(id).ProvisionLog, "zjmf downstream sync active host_id=77");
  PostForm(signedForm("r3") + "&domainstatus=cancelled");
  EXPECT_EQ(Load(id).Status, "terminated");
  EXPECT_EQ(Load(id).ProvisionLog, "zjmf downstream sync status=terminated");
}

// Statuses only move forward; a provisioning instance is the worker's, an ended one stays ended.
// A push lifts only the suspension a push made: never the administrator's, the owner's, the
// lifecycle's (non-payment) or a plugin's.
TEST_F(HostSync, StatusesOnlyMoveForward) {
  struct Case {
    std::string current, suspendType, pushed, want, wantSuspendType;
  };
  for (const Case& c : std::vector<Case>{{"provisioning", "", "Active", "provisioning", ""},
                                         {"provisioning", "", "failed", "provisioning", ""},
                                         {"terminated", "", "Active", "terminated", ""},
                                         {"provision_failed", "", "active", "provision_failed", ""},
                                         {"cancelled", "", "suspended", "cancelled", ""},
                                         {"canceled", "", "active", "canceled", ""},
                                         {"deleted", "", "active", "deleted", ""},
                                         {"failed", "", "active", "failed", ""},
                                         {"active", "", "fraud", "active", ""},
                                         {"active", "", "suspended", "suspended", "upstream"},
                                         {"suspended", "upstream", "active", "active", ""},
                                         {"suspended", "admin", "active", "suspended", "admin"},
                                         {"suspended", "due", "Active", "suspended", "due"},
                                         {"suspended", "user", "active", "suspended", "user"},
                                         {"suspended", "manual", "active", "suspended", "manual"},
                                         {"suspended", "", "active", "suspended", ""},
                                         {"suspended", "admin", "suspended", "suspended", "admin"},
                                         {"suspended", "due", "deleted", "terminated", "due"},
                                         {"active", "", "Deleted", "terminated", ""}}) {
    const std::string name = c.current + "/" + c.suspendType + " <- " + c.pushed;
    testsupport::Fields f{{"downstream_token", "tok"}, {"status", c.current}, {"provision_log", "kept"},
                          {"upstream_payload", kBought}};
    if (!c.suspendType.empty()) f.emplace_back("suspend_type", c.suspendType);
    const std::int64_t id = SeedInstance(f);
    Reply r = PostForm("id=" + std::to_string(id) + "&rand_str=r&signature=" + Sign(id, "r", "tok") +
                       "&domainstatus=" + c.pushed + "&host_id=9");
    ASSERT_EQ(r.json["status"], 200) << r.body;
    const Instance inst = Load(id);
    EXPECT_EQ(inst.Status, c.want) << name;
    EXPECT_EQ(inst.SuspendType.value_or(""), c.wantSuspendType) << name;
    if (c.want == c.current && c.pushed != "suspended") { EXPECT_EQ(inst.ProvisionLog, "kept") << name; }
    EXPECT_EQ(inst.UpstreamID, 9);  // the host's identity is taken by an unbound instance whose purchase went out
  }
}

// A push that reports the host deleted or cancelled ends the server here with its paid disks, in
// the push's transaction: the active paid rows are released once (a later push finds none to
// end), rows already ended or still pending are left as they are. A push with another status ends
// no disk.
TEST_F(HostSync, AHostReportedGoneEndsThePaidDisks) {
  struct Case {
    std::string current, pushed, want;
  };
  for (const Case& c : std::vector<Case>{{"active", "Deleted", "terminated"},
                                         {"suspended", "cancelled", "terminated"},
                                         {"active", "Suspended", "suspended"}}) {
    SCOPED_TRACE(c.current + " <- " + c.pushed);
    const std::int64_t id = SeedInstance({{"downstream_token", "tok"}, {"status", c.current}, {"upstream_id", 9}});
    auto disk = [&](const std::string& status, std::int64_t recurring) {
      return testsupport::InsertPaidDisk(pool(), 1, id, 2, status, recurring);
    };
    const std::int64_t paid[] = {disk("active", 1000), disk("active", 2000)};
    const std::int64_t ended = disk("deleted", 500), pending = disk("pending", 700);
    auto statusOf = [](std::int64_t row) { return testsupport::PaidDiskStatus(pool(), row); };
    auto rows = [&] { return testsupport::PaidDiskRowsAsWritten(pool(), id); };
    auto push = [&](const std::string& rand) {
      const Reply r = PostForm("id=" + std::to_string(id) + "&rand_str=" + rand + "&signature=" + Sign(id, rand, "tok") +
                               "&domainstatus=" + c.pushed);
      ASSERT_EQ(r.json["status"], 200) << r.body;
    };
    push("first");
    EXPECT_EQ(Load(id).Status, c.want);
    const std::string wantPaid = c.want == "terminated" ? "released" : "active";
    for (std::int64_t row : paid) EXPECT_EQ(statusOf(row), wantPaid);
    EXPECT_EQ(statusOf(ended), "deleted");
    EXPECT_EQ(statusOf(pending), "pending");

    // The same report once more writes no paid row again.
    const std::string before = rows();
    push("again");
    EXPECT_EQ(rows(), before);
  }
}

// The upstream's suspension and its lifting, one after the other on one instance.
TEST_F(HostSync, APushedSuspensionIsLiftedByAPush) {
  const std::int64_t id = SeedInstance({{"downstream_token", "tok"}, {"status", "active"}, {"upstream_id", 9}});
  auto push = [&](const std::string& rand, const std::string& status) {
    return PostForm("id=" + std::to_string(id) + "&rand_str=" + rand + "&signature=" + Sign(id, rand, "tok") +
                    "&domainstatus=" + status);
  };
  ASSERT_EQ(push("r1", "Suspended").json["status"], 200);
  EXPECT_EQ(Load(id).Status, "suspended");
  EXPECT_EQ(Load(id).SuspendType, "upstream");
  ASSERT_EQ(push("r2", "Active").json["status"], 200);
  EXPECT_EQ(Load(id).Status, "active");
  EXPECT_FALSE(Load(id).SuspendType.has_value());
  EXPECT_EQ(Load(id).ProvisionLog, "zjmf downstream sync active host_id=9");
}

// A push binds an unbound instance to its host only while no other live instance of the node
// holds that host; a refused push writes nothing, not even its rand_str.
TEST_F(HostSync, AHostAnotherLiveInstanceHoldsIsNotBound) {
  struct Case {
    std::string label;
    std::int64_t holderNode;
    std::string holderStatus;
    bool bound;
  };
  std::int64_t host = 900;
  for (const Case& c : std::vector<Case>{{"live on the node", 5, "active", false},
                                         {"suspended on the node", 5, "suspended", false},
                                         {"released on the node", 5, "terminated", true},
                                         {"live on another node", 6, "active", true}}) {
    ++host;
    SeedInstance({{"status", c.holderStatus}, {"cloud_server_id", c.holderNode}, {"upstream_id", host}});
    const std::int64_t id = SeedInstance(
        {{"downstream_token", "tok"}, {"status", "active"}, {"cloud_server_id", 5}, {"upstream_payload", kBought}});
    Reply r = PostForm("id=" + std::to_string(id) + "&rand_str=r&signature=" + Sign(id, "r", "tok") +
                       "&domainstatus=active&hostname=h2&host_id=" + std::to_string(host));
    const Instance inst = Load(id);
    if (c.bound) {
      EXPECT_EQ(r.json["status"], 200) << c.label << r.body;
      EXPECT_EQ(inst.UpstreamID, host) << c.label;
    } else {
      EXPECT_EQ(r.json["status"], 400) << c.label << r.body;
      EXPECT_TRUE(r.json["msg"].get<std::string>().starts_with("upstream server already bound to live instance"))
          << c.label << r.body;
      EXPECT_FALSE(inst.UpstreamID.has_value()) << c.label;
      EXPECT_FALSE(inst.Hostname.has_value()) << c.label;
      const auto nonces = pool().QueryRow("SELECT COUNT(*) FROM downstream_sync_nonces WHERE instance_id = ?", {id});
      EXPECT_EQ(nonces->Get<std::int64_t>(0), 0) << c.label;
    }
  }
}

TEST_F(HostSync, DerivedTokenIsCheckedAndStored) {
  SetDownstreamTokenKey("secret");
  const std::int64_t id = SeedInstance();
  const std::string token = stableDownstreamToken(Load(id));
  ASSERT_FALSE(token.empty());
  Reply bad = PostForm("id=" + std::to_string(id) + "&rand_str=r&signature=" + Sign(std::to_string(id), "r", "x"));
  EXPECT_EQ(bad.json["msg"], "signature invalid");
  EXPECT_FALSE(Load(id).DownstreamToken.has_value());  // nothing changes on refusal
  EXPECT_TRUE(Load(id).UpstreamPayload.empty());

  Reply ok = PostForm("id=" + std::to_string(id) + "&rand_str=r&signature=" + Sign(id, "r", token));
  ASSERT_EQ(ok.json["status"], 200) << ok.body;
  EXPECT_EQ(Load(id).DownstreamToken, token);

  // Without the secret no token is derived, so no signature matches (not even one over "").
  SetDownstreamTokenKey("");
  const std::int64_t other = SeedInstance();
  EXPECT_EQ(PostForm("id=" + std::to_string(other) + "&rand_str=r&signature=" + Sign(other, "r", "")).json["msg"],
            "signature invalid");
}

TEST_F(HostSync, Refusals) {
  const std::int64_t id = SeedInstance({{"downstream_token", "tok"}});
  const std::string sig = Sign(id, "r", "tok");
  struct Case {
    std::string body;
    std::string contentType;
    std::string msg;
  };
  for (const Case& c : std::vector<Case>{
           {"", "application/x-www-form-urlencoded", "invalid downstream id"},
           {"", "", "invalid downstream id"},
           {"{bad", "Application/JSON; charset=utf-8", "invalid payload"},
           {"", "application/json", "invalid payload"},
           {"[1]", "application/json", "invalid payload"},
           {"id=%zz", "", "invalid payload"},
           {"id=1;x=2", "", "invalid payload"},
           {"id=0", "", "invalid downstream id"},
           {"id=abc", "", "invalid downstream id"},
           {"id=999&rand_str=r&signature=" + sig, "", "signature invalid"},  // ids cannot be probed
           {"id=" + std::to_string(id) + "&rand_str=r&signature=" + sig + "&pad=" + std::string(64 * 1024, 'x'), "",
            "invalid payload"},
           {"id=" + std::to_string(id) + "&signature=" + sig, "", "signature invalid"},
           {"id=" + std::to_string(id) + "&rand_str=other&signature=" + sig, "", "signature invalid"},
       }) {
    Reply r = Post(c.body, c.contentType);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.json, (Json{{"msg", c.msg}, {"status", 400}})) << c.body;
    EXPECT_EQ(r.body.back(), '\n');
  }
  EXPECT_NE(log_.str().find("downstream host sync rejected"), std::string::npos);
  EXPECT_EQ(Load(id).UpstreamPayload.empty(), true);
}

// The call-back is open to anyone: a deeply nested value in a field read before the signature
// check must be refused, not walked recursively.
TEST_F(HostSync, DeeplyNestedUnsignedFieldIsRefused) {
  const std::int64_t id = SeedInstance({{"downstream_token", "tok"}});
  const std::size_t depth = 300000;  // about 600 KB, under the default body limit
  const std::string body = "{\"id\":" + std::to_string(id) + ",\"rand_str\":\"r\",\"signature\":" +
                           std::string(depth, '[') + std::string(depth, ']') + "}";
  Reply r = Post(body, "application/json");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json["status"], 400) << r.body.substr(0, 200);
}

TEST_F(HostSync, DatabaseOffAndUpdateFailure) {
  auto off = std::make_shared<const Service>(NewService(db::Handle(), {}, logger_));
  http::Handler h = SyncHostHandler(NewDownstreamHandler(off, logger_));
  http::Request req = http::NewRequest("POST", "/api/host/sync", "id=1");
  http::Response res;
  h(req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Json::parse(res.body), (Json{{"msg", "数据库未启用"}, {"status", 400}}));

  // The database refuses the update: it is answered with the database's text and leaves the row
  // as it was.
  const std::int64_t id = SeedInstance({{"downstream_token", "tok"}, {"upstream_payload", kBought}});
  db::Handle(pool()).Exec("CREATE TRIGGER refuse_sync BEFORE UPDATE ON instances FOR EACH ROW "
                          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'update refused'");
  Reply r = PostForm("id=" + std::to_string(id) + "&rand_str=r&signature=" + Sign(id, "r", "tok") +
                     "&hostname=new&ip=" + std::string(80, '1'));
  db::Handle(pool()).Exec("DROP TRIGGER refuse_sync");
  EXPECT_EQ(r.json["status"], 400);
  EXPECT_NE(r.json["msg"], "sync success");
  EXPECT_FALSE(Load(id).Hostname.has_value());
}

// The shop behind a local HTTP server as a ZJMF panel pushes to it, and the owner's instance tree.
class HostSyncFromPanel : public HostSync {
 protected:
  void SetUp() override {
    HostSync::SetUp();
    shop_ = std::make_unique<testsupport::FakeHttpServer>([this](const testsupport::FakeHttpRequest& r) {
      http::Request req = http::NewRequest(r.method, r.target, r.body);
      for (const auto& [k, v] : r.headers) req.headers.Set(k, v);
      http::Response res;
      handler_(req, res);
      return testsupport::FakeHttpResponse{res.status, {{"Content-Type", "application/json"}}, res.body};
    });
    auto auth = middleware::NewAuth(std::make_shared<testing::IDAuthenticator>(), logger_);
    auto v1 = http::Router::New();
    v1->Mount("/instances", NewInstanceHandler(service_, auth, logger_)->Routes());
    tree_ = http::Router::New();
    tree_->Mount("/api/v1", v1);
  }
  void TearDown() override {
    shop_->Stop();
    HostSync::TearDown();
  }

  // One push of the panel, signed with `token` and a fresh rand_str; the body it sent is kept.
  Json PanelPush(std::int64_t id, const std::string& token, testsupport::UpstreamJson fields) {
    auto [status, body] = panel_.PushHostSync(shop_->base_url(), id, token, std::move(fields));
    EXPECT_EQ(status, 200);
    sent_.push_back(shop_->requests().back().body);
    return Json::parse(body);
  }
  // The owner's detail as the instance tree answers it (the seeded instances belong to user 1).
  std::string Detail(std::int64_t id) {
    testing::Reply r = testing::Serve(*tree_, "GET", "/api/v1/instances/" + std::to_string(id), nullptr, "1");
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.body.dump();
  }
  // Fails when the text holds the signature or the rand_str of any push sent so far.
  void ExpectNoPushSecrets(const std::string& text, const std::string& where) {
    for (const std::string& body : sent_) {
      const Json push = Json::parse(body);
      for (const char* key : {"signature", "rand_str"}) {
        EXPECT_EQ(text.find(push[key].get<std::string>()), std::string::npos) << where << " shows " << key;
      }
    }
  }

  testsupport::FakeZJMFPanel panel_;
  std::unique_ptr<testsupport::FakeHttpServer> shop_;
  std::shared_ptr<http::Router> tree_;
  std::vector<std::string> sent_;  // every push body, in order
};

// What the signature does not cover: a push read once and sent again, another host named for an
// instance already bound to one, and "Active" against a suspension that is not the upstream's.
TEST_F(HostSyncFromPanel, NoReplayNoTakeoverNoLiftingOfOtherSuspensions) {
  const std::int64_t mine = SeedInstance({{"downstream_token", "tok"}, {"status", "active"}, {"upstream_id", 345}});
  const std::int64_t held = SeedInstance(
      {{"downstream_token", "tok2"}, {"status", "suspended"}, {"suspend_type", "admin"}, {"upstream_id", 346}});
  const Json accepted{{"msg", "sync success"}, {"status", 200}};
  auto refused = [](const char* msg) { return Json{{"msg", msg}, {"status", 400}}; };

  struct Step {
    std::string name;
    std::int64_t instance;
    std::function<Json()> send;
    Json want;
  };
  const std::vector<Step> steps{
      {"a valid push", mine,
       [&] { return PanelPush(mine, "tok", {{"host_id", 345}, {"domainstatus", "Active"}, {"mainip", "10.0.0.5"}}); },
       accepted},
      {"the same push again", mine, [&] { return Post(sent_.back(), "application/json").json; },
       refused("rand_str already used")},
      {"a new rand_str naming another host", mine,
       [&] { return PanelPush(mine, "tok", {{"host_id", 999}, {"mainip", "10.9.9.9"}, {"domainstatus", "Active"}}); },
       refused("host_id mismatch")},
      {"active on an administrator's suspension", held,
       [&] { return PanelPush(held, "tok2", {{"host_id", 346}, {"domainstatus", "Active"}, {"mainip", "10.0.0.6"}}); },
       accepted},
  };
  for (const Step& step : steps) {
    const Instance before = Load(step.instance);
    EXPECT_EQ(step.send(), step.want) << step.name;
    const Instance after = Load(step.instance);
    if (step.want["status"] == 400) {  // nothing written
      EXPECT_EQ(after.UpstreamPayload.bytes(), before.UpstreamPayload.bytes()) << step.name;
      EXPECT_EQ(after.UpstreamID, before.UpstreamID) << step.name;
      EXPECT_EQ(after.MainIP, before.MainIP) << step.name;
      EXPECT_EQ(after.UpdatedAt, before.UpdatedAt) << step.name;
    }
    for (std::int64_t id : {mine, held}) {
      ExpectNoPushSecrets(Load(id).UpstreamPayload.bytes(), step.name + ": stored row");
      ExpectNoPushSecrets(Detail(id), step.name + ": owner's detail");
    }
  }
  EXPECT_EQ(Load(mine).UpstreamID, 345);
  EXPECT_EQ(Load(mine).MainIP, "10.0.0.5");
  const Instance h = Load(held);
  EXPECT_EQ(h.Status, "suspended");
  EXPECT_EQ(h.SuspendType, "admin");
  EXPECT_EQ(h.MainIP, "10.0.0.6");  // the rest of the push is taken
  EXPECT_NE(log_.str().find("host_id mismatch"), std::string::npos);
}

// A push naming another host than the one an instance holds is refused, unless an earlier settle
// of the instance is on record as not found by the panel's check: then the host is what that settle
// bought, handed to a person once, and nothing of it is written to the instance. A host the check
// named before the purchase, or one another live instance holds, stays refused.
TEST_F(HostSyncFromPanel, AnotherHostIsHandedToAPersonOnlyForAnEarlierSettleNotFound) {
  const std::string notFound = R"({"zjmf_settles_not_found":[{"sent_at":"2030-01-01T00:00:00Z"}]})";
  const std::string namedBefore =
      R"({"zjmf_settles_not_found":[{"sent_at":"x"}],"zjmf_check_not_bought":{"status":400,"hostid":[999]}})";
  db::Handle(pool()).Exec("INSERT INTO instances (user_id, order_id, product_id, status, cloud_server_id, upstream_id) "
                          "VALUES (9, 9, 9, 'active', 5, 998)");
  struct Case {
    std::string name, payload;
    std::int64_t host;
    bool handedOver;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{{"no earlier settle on record", kBought, 999, false},
                                         {"an earlier settle not found", notFound, 999, true},
                                         {"named by the check before the purchase", namedBefore, 999, false},
                                         {"held by another live instance", notFound, 998, false}}) {
    const std::string token = "tok-h" + std::to_string(++n);
    const std::int64_t id = SeedInstance({{"downstream_token", token}, {"status", "active"}, {"cloud_server_id", 5},
                                          {"upstream_id", 345}, {"main_ip", "10.0.0.5"}, {"upstream_payload", c.payload}});
    const Instance before = Load(id);
    const Json got = PanelPush(id, token, {{"host_id", c.host}, {"mainip", "10.9.9.9"}, {"domainstatus", "Deleted"}});
    const Json want = c.handedOver ? Json{{"msg", "sync success"}, {"status", 200}}
                                   : Json{{"msg", "host_id mismatch"}, {"status", 400}};
    EXPECT_EQ(got, want) << c.name;
    const Instance after = Load(id);
    EXPECT_EQ(after.UpstreamPayload.bytes(), before.UpstreamPayload.bytes()) << c.name;
    EXPECT_EQ(after.UpstreamID, 345) << c.name;
    EXPECT_EQ(after.MainIP, "10.0.0.5") << c.name;
    EXPECT_EQ(after.Status, "active") << c.name;
    const auto rows = db::Handle(pool()).QueryRow(
        "SELECT COUNT(*) FROM upstream_action_logs WHERE action_type = 'zjmf_unbound_host' AND upstream_id = ?",
        {c.host});
    EXPECT_EQ(rows->Get<std::int64_t>(0), c.handedOver ? 1 : 0) << c.name;
    db::Handle(pool()).Exec("DELETE FROM upstream_action_logs");
  }
}

// A push names a host by its whole id or not at all: 15.7, "15.7", 1e30 or -15 are refused with
// nothing written, never bound as another host's id; 0 and "" name none.
TEST_F(HostSyncFromPanel, AHostIDThatIsNoWholeIDIsRefused) {
  struct Case {
    testsupport::UpstreamJson hostID;
    bool refused;
    std::optional<std::int64_t> bound;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{{15.7, true, {}}, {"15.7", true, {}}, {1e30, true, {}}, {-15, true, {}},
                                         {"15 x", true, {}}, {0, false, {}}, {"", false, {}}, {"15", false, 15},
                                         {16.0, false, 16}}) {
    const std::string token = "tok-" + std::to_string(++n);
    const std::int64_t id = SeedInstance({{"downstream_token", token}, {"status", "active"}, {"upstream_payload", kBought}});
    const Instance before = Load(id);
    const Json got = PanelPush(id, token, {{"host_id", c.hostID}, {"domainstatus", "Active"}, {"mainip", "10.0.0.7"}});
    const Instance after = Load(id);
    if (c.refused) {
      EXPECT_EQ(got, (Json{{"msg", "invalid host_id"}, {"status", 400}})) << c.hostID.dump();
      EXPECT_EQ(after.UpstreamPayload.bytes(), before.UpstreamPayload.bytes()) << c.hostID.dump();
      EXPECT_EQ(after.MainIP, before.MainIP) << c.hostID.dump();
    } else {
      EXPECT_EQ(got, (Json{{"msg", "sync success"}, {"status", 200}})) << c.hostID.dump();
    }
    EXPECT_EQ(after.UpstreamID, c.bound) << c.hostID.dump();
  }
}

// Before the shop's purchase went out, a push (a panel that holds a host under this instance's id
// and token: another shop's, or this one's before a restore) binds nothing and shows the customer
// nothing; it is kept apart for staff. Once the purchase is on record a push binds, unless it names
// the host the panel's check named before the purchase.
TEST_F(HostSyncFromPanel, APushBeforeThePurchaseBindsNothing) {
  for (const char* status : {"provisioning", "active"}) {
    const std::string token = std::string("tok-") + status;
    const std::int64_t id = SeedInstance({{"downstream_token", token}, {"status", status}, {"cloud_server_id", 5}});
    const Json got = PanelPush(id, token, {{"host_id", 4242}, {"domainstatus", "Suspended"}, {"mainip", "203.0.113.9"},
                                           {"hostname", "theirs"}, {"port", 2200}});
    EXPECT_EQ(got, (Json{{"msg", "sync success"}, {"status", 200}})) << status;
    const Instance inst = Load(id);
    EXPECT_FALSE(inst.UpstreamID.has_value()) << status;
    EXPECT_FALSE(inst.MainIP.has_value()) << status;
    EXPECT_FALSE(inst.Hostname.has_value()) << status;
    EXPECT_FALSE(inst.SSHPort.has_value()) << status;
    EXPECT_EQ(inst.Status, status);
    const Json stored = Json::parse(inst.UpstreamPayload.bytes());
    EXPECT_FALSE(stored.contains("zjmf_downstream_host_sync")) << status;
    EXPECT_EQ(stored[std::string(kUnboughtPayloadBlock)]["host_id"], 4242) << status;
    EXPECT_EQ(Detail(id).find("203.0.113.9"), std::string::npos) << status;

    // The purchase goes out after the panel's check named host 4242: that host stays another's.
    db::Handle(pool()).Exec("UPDATE instances SET upstream_payload = JSON_SET(upstream_payload, '$.zjmf_settle_sent', "
                            "JSON_OBJECT('sent_at', 'x'), '$.zjmf_check_not_bought', "
                            "JSON_OBJECT('status', 400, 'hostid', JSON_ARRAY(4242))) WHERE id = ?",
                            {id});
    EXPECT_EQ(PanelPush(id, token, {{"host_id", 4242}, {"mainip", "203.0.113.9"}})["status"], 200) << status;
    EXPECT_FALSE(Load(id).UpstreamID.has_value()) << status;
    EXPECT_FALSE(Load(id).MainIP.has_value()) << status;
    const std::int64_t bought = Load(id).ID + 5000;
    EXPECT_EQ(PanelPush(id, token, {{"host_id", bought}, {"mainip", "198.51.100.4"}})["status"], 200) << status;
    EXPECT_EQ(Load(id).UpstreamID, bought) << status;
    EXPECT_EQ(Load(id).MainIP, "198.51.100.4") << status;
  }
}

// Blocks stored before rand_str values were kept apart still hold the last one (and its
// signature, which the owner could read): that push is refused too.
TEST_F(HostSync, TheRandStrOfAStoredBlockCountsAsUsed) {
  const std::int64_t id = SeedInstance({{"downstream_token", "tok"}, {"status", "active"}});
  const std::string sig = Sign(id, "seen", "tok");
  db::Handle(pool()).Exec("UPDATE instances SET upstream_payload = ? WHERE id = ?",
                          {Json{{"zjmf_downstream_host_sync", {{"rand_str", "seen"}, {"signature", sig}}}}.dump(), id});
  Reply r = PostForm("id=" + std::to_string(id) + "&rand_str=seen&signature=" + sig + "&host_id=999");
  EXPECT_EQ(r.json, (Json{{"msg", "rand_str already used"}, {"status", 400}}));
  EXPECT_FALSE(Load(id).UpstreamID.has_value());
}

// Sixteen copies of one push at once: the first is applied, every other one is a replay.
TEST_F(HostSync, ConcurrentCopiesOfOnePushAreAppliedOnce) {
  const std::int64_t id = SeedInstance({{"downstream_token", "tok"}, {"status", "active"}, {"upstream_payload", kBought}});
  const std::string body =
      "id=" + std::to_string(id) + "&rand_str=once&signature=" + Sign(id, "once", "tok") + "&host_id=77";
  const std::vector<std::string> out = testsupport::RunConcurrently(16, [&](int) {
    const Reply r = PostForm(body);
    if (r.json["status"] != 200) throw std::runtime_error(r.json["msg"].get<std::string>());
  });
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 1);
  EXPECT_EQ(std::count(out.begin(), out.end(), "rand_str already used"), 15);
  EXPECT_EQ(Load(id).UpstreamID, 77);
  EXPECT_EQ(db::Handle(pool()).QueryRow("SELECT COUNT(*) FROM downstream_sync_nonces WHERE instance_id = ?", {id})
                ->Get<std::int64_t>(0),
            1);
}

}  // namespace
}  // namespace orv::commerce
