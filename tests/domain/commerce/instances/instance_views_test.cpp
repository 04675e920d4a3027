// The instance list, the detail with its live sync, the explicit sync and the stored-data view,
// over the /instances tree with the upstream fakes.
#include <thread>

#include "db/record_json.h"
#include "domain/commerce/instances/instance_views.h"
#include "instances_fixture.h"

namespace orv::commerce::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeDCIMNode;
using testsupport::FakeZJMFPanel;

// Each test gets its own node fake, so its request log starts empty and a test can prove that no
// call was made just by looking at it.
class InstanceViews : public InstancesTest {
 protected:
  // An active instance at the DCIM fake as upstream cloud 12, holding other writers' blocks.
  std::int64_t AtNode(const testsupport::Fields& extra = {}) {
    // The stored payload mixes two kinds of data: status, which a sync may replace, and the
    // local_billing and provision_plugin blocks, which it must leave alone. The password inside
    // provision_plugin lets a test tell cleaning the answer from cleaning the whole column.
    testsupport::Fields f = {{"cloud_server_id", Node("dcim", dcim_.port())},
                             {"upstream_id", std::int64_t{12}},
                             {"main_ip", "10.0.0.1"},
                             {"hostname", "old"},
                             {"upstream_payload",
                              R"({"local_billing":{"paid":true},"provision_plugin":{"links":[{"url":"u"}],"password":"p"},"status":"old"})"}};
    // The extra fields go last and may repeat a column set above. The expiry test passes its own
    // upstream_payload this way and relies on the later one taking effect.
    f.insert(f.end(), extra.begin(), extra.end());
    return NewInstance(f);
  }

  FakeDCIMNode dcim_;
};

// The rows the statements of one list request cost, read from MariaDB's own counter.
class InstanceListStatements : public InstanceViews {
 protected:
  // Counts on a pool of its own, opened on the same test database, so the rows seeded through the
  // shared pool are visible to it while statements of other connections are not counted.
  std::int64_t Statements() {
    db::PoolOptions one;
    // One connection, kept when idle, puts the service's statements and the counter readings in
    // the same session. With a second one, part of the statements would be counted elsewhere; with
    // a reconnect, the counter would start again.
    one.max_open = 1;
    one.max_idle = 1;
    db::Pool single = db::Pool::Open(testsupport::TestDatabase::Get().dsn_parts(), one);
    auto tree = TreeFor(std::make_shared<const Service>(NewService(db::Handle(single), {}, logger_)));
    // SHOW STATUS answers a name and a value; column 1 is the value, sent as text.
    auto questions = [&] { return std::stoll(single.QueryRow("SHOW SESSION STATUS LIKE 'Questions'")->Get<std::string>(1)); };
    const std::int64_t before = questions();
    Reply r = Serve(*tree, "GET", "/api/v1/instances", nullptr, std::to_string(user_));
    EXPECT_EQ(r.status, 200);
    // Each reading includes its own SHOW. With 5 before and three statements by the request, the
    // second reading is 9, and 9 - 5 - 1 = 3.
    const std::int64_t n = questions() - before - 1;  // less the SHOW itself
    single.Close();
    return n;
  }
};

TEST_F(InstanceViews, ListShowsVisibleInstancesNewestFirstWithoutCallingUpstream) {
  const std::int64_t first = AtNode();
  // These statuses are left out of the list altogether. Provisioning, added next, is not one of
  // them: the owner sees an instance that is still being set up.
  for (const char* hidden : {"failed", "provision_failed", "terminated", "deleted", "cancelled", "canceled"}) {
    NewInstance({{"status", hidden}});
  }
  const std::int64_t provisioning = NewInstance({{"status", "provisioning"}});
  // Its product does not exist and its next amount is negative, so this one row exercises the
  // fallbacks for the product name, the group fields and the renewal price.
  const std::int64_t orphan = NewInstance({{"product_id", std::int64_t{777777}}, {"next_renew_amount", std::int64_t{-1}},
                                           {"os_image", "12|"}});
  NewInstance({{"user_id", testsupport::SeedUser(pool())}});  // another user's

  Reply r = Do("GET", "/api/v1/instances");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  std::vector<std::int64_t> ids;
  for (const Json& i : r.data()) ids.push_back(i["id"].get<std::int64_t>());
  // The order is checked against the order of creation, which is why the ids are kept in variables
  // and the rows are read by position below.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{orphan, provisioning, first}));
  EXPECT_TRUE(dcim_.requests().empty());

  const Json& a = r.data()[2];
  EXPECT_EQ(a["product_name"], "HK-1");
  EXPECT_EQ(a["product_group_name"], "Hong Kong");
  EXPECT_EQ(a["product_group_area"], 3);
  EXPECT_EQ(a["cpu"], 2);
  EXPECT_EQ(a["memory"], 2048);
  EXPECT_EQ(a["plugin_links"], Json::parse(R"([{"url":"u"}])"));
  EXPECT_EQ(a["renewal"]["cycles"], 1);
  EXPECT_EQ(a["renewal"]["unit_amount"], 1000);
  // The quote is made against the owner's balance, which does not cover the 1000 that one cycle
  // costs here.
  EXPECT_EQ(a["renewal"]["enough_balance"], false);
  for (const char* detailOnly : {"upstream_payload", "root_password", "provision_log", "upstream", "upstream_error",
                                 "point_rewards", "product_group_network_type", "nat_acl_limit"}) {
    EXPECT_FALSE(a.contains(detailOnly)) << detailOnly;
  }
  // The key is there but null: the power state comes from a live answer, and the list does not ask
  // for one, even though a status is stored.
  EXPECT_TRUE(a["upstream_power"].is_null());

  // A provisioning instance is refused by the renewal quote. The list must not fail because of one
  // such row, so it shows an empty quote in its place.
  EXPECT_EQ(r.data()[1]["renewal"]["cycles"], 0);  // provisioning: all zero
  EXPECT_TRUE(r.data()[1]["renewal"]["new_expires_at"].is_null());
  const Json& o = r.data()[0];
  // Without a product the name is built from its id, so the row can still be told apart.
  EXPECT_EQ(o["product_name"], "产品#777777");
  EXPECT_TRUE(o["product_group_name"].is_null());
  // Missing values take two forms that a client can rely on: the group name is null, while
  // api_type is left out completely.
  EXPECT_FALSE(o.contains("api_type"));
  // The stored -1 is not a usable price, so the unit price is shown, the same fallback the renewal
  // quote makes.
  EXPECT_EQ(o["next_renew_amount"], 1000);
  EXPECT_EQ(o["os_name"], "12|");
}

TEST_F(InstanceListStatements, OneAndFiftyInstancesCostTheSameStatements) {
  EXPECT_LE(Statements(), 1);  // no instances: no product or group read
  NewInstance();
  const std::int64_t one = Statements();
  // Each of the 49 gets a product of its own. If they shared one, a lookup per product would cost
  // a single statement and the test could not see it.
  for (int i = 0; i < 49; ++i) {
    NewInstance({{"product_id", testsupport::SeedProduct(pool()).product_id}});
  }
  // Equality is the point here: any read made once per row or per product would raise the count
  // for fifty instances above that for one.
  EXPECT_EQ(Statements(), one);
  EXPECT_LE(one, 3);
}

TEST_F(InstanceViews, DetailSyncsFromTheNodeAndStoresUsableValues) {
  dcim_.Script("GET", "/clouds/12", JsonReply(200, UJson::parse(R"({"status":200,"data":{
      "ip":"9.9.9.9","ssh_port":22,"nextduedate":1767225600,"status":" Running ",
      "security":{"id":0,"name":"default"},"memory":"4096MB","cpu":true,
      "rootpassword":"s3cret","vnc_pass":"v",
      "host_data":{"mainip":"1.2.3.4","port":0,"domain":"web-1"},
      "disks":[{"id":1,"password":"x"},"plain"]}})")));
  // Both columns hold a value beforehand, to show the two outcomes: the password is replaced by
  // the one in the answer, while the cpu stays 4 because the answer has nothing usable for it.
  const std::int64_t id = AtNode({{"root_password", EncryptStoredSecret("stored")}, {"cpu", std::int64_t{4}}});

  Reply r = Do("GET", Path(id));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const Json& d = r.data();
  EXPECT_EQ(d["main_ip"], "1.2.3.4");
  EXPECT_EQ(d["hostname"], "web-1");
  // The port 0 in host_data counts as no port. It is not skipped in favour of the top-level
  // ssh_port of 22.
  EXPECT_TRUE(d["ssh_port"].is_null());
  EXPECT_TRUE(d["expires_at"].is_null());  // the node's due date is not the paid term
  EXPECT_EQ(d["upstream_power"], "运行中");
  // Group id 0 stands for no group, so the key is left out, while the name that came with it is
  // still shown.
  EXPECT_FALSE(d.contains("security_group_id"));
  EXPECT_EQ(d["security_group_name"], "default");
  EXPECT_EQ(d["memory"], 4096);
  EXPECT_EQ(d["cpu"], 4);  // true is no number
  EXPECT_EQ(d["root_password"], "s3cret");
  EXPECT_FALSE(d.contains("upstream_error"));
  // The owner sees the allow-listed keys of the answer: no sizes, security group, disks or secrets.
  EXPECT_EQ(d["upstream"], Json::parse(R"({"ip":"9.9.9.9","ssh_port":22,"status":" Running ",
                                          "host_data":{"mainip":"1.2.3.4","port":0,"domain":"web-1"}})"));
  EXPECT_EQ(d["upstream_payload"]["status"], " Running ");  // the answer's key replaces the stored one
  EXPECT_EQ(d["upstream_payload"]["ip"], "9.9.9.9");
  EXPECT_FALSE(d["upstream_payload"].contains("local_billing"));  // checkout's block is not shown
  EXPECT_FALSE(d["upstream_payload"].contains("provision_plugin"));
  EXPECT_EQ(d["plugin_links"], Json::parse(R"([{"url":"u"}])"));  // its links are, on their own
  // The search goes through every level, as secrets may sit in nested blocks such as the disks.
  for (const char* key : {"password", "rootpassword", "vnc_pass"}) {
    EXPECT_FALSE(HasKeyDeep(d["upstream"], key)) << key;
    EXPECT_FALSE(HasKeyDeep(d["upstream_payload"], key)) << key;
  }

  // What the reply showed must also be in the row, otherwise the next list or a failed sync would
  // fall back to the old values.
  const Instance row = Load(id);
  EXPECT_EQ(row.MainIP, "1.2.3.4");
  EXPECT_FALSE(row.SSHPort.has_value());
  EXPECT_FALSE(row.ExpiresAt.has_value());
  EXPECT_EQ(jsonAnyValue(row.UpstreamPayload)["nextduedate"], 1767225600);  // kept for staff
  // The password from the answer is kept encrypted in its own column and taken out of the stored
  // payload, which is checked below.
  EXPECT_EQ(decryptStoredSecret(*row.RootPassword), "s3cret");
  const Json stored = jsonAnyValue(row.UpstreamPayload);
  EXPECT_EQ(stored["local_billing"]["paid"], true);
  EXPECT_EQ(stored["provision_plugin"]["password"], "p");  // another writer's block is kept as it was
  // Only the disks are searched here. The whole stored payload does hold a password key, the one
  // in the provision_plugin block that the sync has to keep.
  EXPECT_FALSE(HasKeyDeep(stored["disks"], "password"));
  EXPECT_FALSE(stored.contains("rootpassword"));
  EXPECT_EQ(dcim_.Calls("GET", "/clouds/12").size(), 1u);
}

// The owner reads a fixed text; what the node answered goes to the log only.
TEST_F(InstanceViews, FailedSyncShowsStoredValuesAndTheReason) {
  // Longer than the part searched for in the log. The expected text starts right after the colon,
  // so it is found only if the blanks in front of the body were trimmed.
  const std::string body(500, 'e');
  struct Case {
    const char* name;
    testsupport::FakeHttpResponse reply;
    std::string logged;  // part of the logged reason
  };
  for (const Case& c : {Case{"HTTP 500", testsupport::TextReply(500, "  " + body), "upstream returned HTTP 500: " + body.substr(0, 200)},
                        Case{"HTTP 404", JsonReply(404, {{"msg", "gone-9"}}), "gone-9"}}) {
    dcim_.Script("GET", "/clouds/12", c.reply);
    const std::int64_t id = AtNode();
    // Taken before the request, to prove that a failed sync writes nothing at all.
    const Instance before = Load(id);
    Reply r = Do("GET", Path(id));
    ASSERT_EQ(r.status, 200) << c.name;
    // The reply is still 200 with the stored values, and the text is the same for both failures,
    // so an owner cannot tell a 500 from a 404 on the node.
    EXPECT_EQ(r.data()["upstream_error"], "上游服务暂时不可用，请稍后重试") << c.name;
    EXPECT_NE(log_.str().find(c.logged), std::string::npos) << c.name;
    EXPECT_EQ(r.data()["main_ip"], "10.0.0.1") << c.name;
    EXPECT_FALSE(r.data().contains("upstream")) << c.name;
    EXPECT_EQ(Load(id).UpdatedAt, before.UpdatedAt) << c.name;
    // The raw bytes are compared because parsed JSON would be equal even if the payload had been
    // written back in another form.
    EXPECT_EQ(Load(id).UpstreamPayload.bytes(), before.UpstreamPayload.bytes()) << c.name;
  }
}

TEST_F(InstanceViews, SlowLoginAndReadTogetherMeetTheDetailDeadline) {
  // The login succeeds but uses up 6 seconds first. If the read that follows got a full allowance
  // of its own, the request would take longer than the test permits.
  dcim_.Script("POST", "/login", testsupport::DelayedReply(testsupport::TextReply(200, "\"dcim-token\""), 6s));
  // This reply never comes, so only a deadline can end the read.
  dcim_.Script("GET", "/clouds/12", testsupport::SilentReply());
  const std::int64_t id = AtNode();
  const auto start = std::chrono::steady_clock::now();
  Reply r = Do("GET", Path(id));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 200);
  // Running out of time is handled like any other failed sync: the stored values are shown with an
  // error beside them, and the row keeps its address.
  EXPECT_TRUE(r.data().contains("upstream_error"));
  EXPECT_EQ(r.data()["main_ip"], "10.0.0.1");
  EXPECT_EQ(Load(id).MainIP, "10.0.0.1");
  EXPECT_LT(took, 11s);  // bounded by the one deadline, not 6 s + 6 s
}

TEST_F(InstanceViews, DetailWithoutUpstreamResourceMakesNoCall) {
  // A sync needs both a node and an id on that node. Each of these two instances has one of them
  // and lacks the other.
  const std::int64_t noUpstream = NewInstance({{"cloud_server_id", Node("dcim", dcim_.port())}});
  const std::int64_t noNode = NewInstance({{"upstream_id", std::int64_t{12}}, {"provision_log", ""}});
  for (std::int64_t id : {noUpstream, noNode}) {
    Reply r = Do("GET", Path(id));
    ASSERT_EQ(r.status, 200);
    // Nothing to sync is not an error. The power state is null, and the keys that describe an
    // answer or a failure are left out.
    EXPECT_TRUE(r.data()["upstream_power"].is_null());
    EXPECT_FALSE(r.data().contains("upstream"));
    EXPECT_FALSE(r.data().contains("upstream_error"));
    EXPECT_FALSE(r.data().contains("upstream_payload"));  // nothing stored
  }
  EXPECT_EQ(Do("GET", Path(noNode)).data()["provision_log"], "");
  EXPECT_TRUE(dcim_.requests().empty());
}

TEST_F(InstanceViews, ZJMFInstanceIsReadThroughThePanelHeader) {
  FakeZJMFPanel panel;
  panel.SetHost(12, {{"domainstatus", "Active"}, {"dedicatedip", "5.5.5.5"}});
  // The type of the node decides how it is read. A zjmf_finance node is asked through the panel's
  // host header, with the upstream id sent as host_id.
  const std::int64_t id = NewInstance({{"cloud_server_id", Node("zjmf_finance", panel.port())},
                                       {"upstream_id", std::int64_t{12}}});
  Reply r = Do("GET", Path(id));
  ASSERT_EQ(r.status, 200);
  auto calls = panel.Calls("GET", "/host/header");
  // An assertion and not an expectation, as the next line takes the first call and must not run on
  // an empty list.
  ASSERT_FALSE(calls.empty()) << r.data().dump();
  EXPECT_EQ(calls.front().Value("host_id"), "12");
}

TEST_F(InstanceViews, RewardsAndRootPasswordFollowTheCaller) {
  const std::int64_t id = NewInstance({{"root_password", EncryptStoredSecret("root-pw")}});
  std::vector<std::int64_t> rewards;
  for (const char* status : {"claimable", "claimed", "pending"}) {
    // The status is worked into the source type so that the three rows differ in more than their
    // status.
    rewards.push_back(InsertRow(pool(), "point_rewards",
                                {{"user_id", user_}, {"order_id", std::int64_t{1}}, {"instance_id", id},
                                 {"source_type", std::string("self_") + status}, {"status", status},
                                 {"points", std::int64_t{10}}}));
  }
  Reply owner = Do("GET", Path(id));
  ASSERT_EQ(owner.status, 200);
  EXPECT_EQ(owner.data()["root_password"], "root-pw");
  // The claimed reward is left out, since there is nothing more to do with it. The other two keep
  // the order in which they were inserted.
  ASSERT_EQ(owner.data()["point_rewards"].size(), 2u);
  EXPECT_EQ(owner.data()["point_rewards"][0]["id"], rewards[0]);
  EXPECT_EQ(owner.data()["point_rewards"][0]["status_label"], "可领取");
  EXPECT_EQ(owner.data()["point_rewards"][1]["status_label"], "待开通");

  // The prefixed token stands for someone acting as this user. Such a session may read the
  // instance but does not get the root password, and the sync below is refused because it writes.
  Reply imp = Do("GET", Path(id), nullptr, "imp-" + std::to_string(user_));
  ASSERT_EQ(imp.status, 200);
  EXPECT_FALSE(imp.data().contains("root_password"));
  EXPECT_EQ(Do("POST", Path(id, "/sync"), nullptr, "imp-" + std::to_string(user_)).detail(),
            "Impersonation sessions are read-only");

  // Undecryptable and blank stored passwords are left out.
  for (const char* stored : {"not-a-cipher", "  "}) {
    // A password that cannot be read costs the reply only that key. The raw column is not shown in
    // its place, and the request does not fail.
    const std::int64_t other = NewInstance({{"root_password", stored}});
    EXPECT_FALSE(Do("GET", Path(other)).data().contains("root_password")) << stored;
  }
}

// The paid term is the shop's own: a sync keeps the upstream's date in the stored answer for staff
// and moves the expiry neither back nor forward.
TEST_F(InstanceViews, TheSyncNeverMovesTheExpiryNorTouchesOtherWritersBlocks) {
  // Cut to whole seconds so that the value read back from the database, and its RFC 3339 text, can
  // be compared for equality.
  const db::Time paid = std::chrono::floor<std::chrono::seconds>(db::Now() + std::chrono::days(40));
  // The two upstream dates lie on either side of the paid one, 10 and 70 days from now against 40,
  // so a move in either direction would be noticed.
  const db::Time earlier = paid - std::chrono::days(30);
  const db::Time later = paid + std::chrono::days(30);
  const std::int64_t id = AtNode({{"expires_at", paid},
                                  {"upstream_payload",
                                   R"({"provision_failure_refund":{"at":"x"},"created_at":"2026-01-01T00:00:00Z","zjmf_host":{"id":5}})"}});
  // Beside the due date and a live status, the answer carries keys that belong to other writers,
  // with a null, a string and an object as values. Whatever the type, none of them may reach the
  // stored payload.
  const auto answer = [&](db::Time due) {
    dcim_.Script("GET", "/clouds/12",
                 JsonReply(200, {{"data", {{"nextduedate", std::chrono::duration_cast<std::chrono::seconds>(
                                                               due.time_since_epoch()).count()},
                                           {"status", "on"},
                                           {"created_at", "2020-01-01"},
                                           {"provision_failure_refund", nullptr},
                                           {"zjmf_host", "overwritten"},
                                           {"zjmf_settle_sent", {{"sent_at", "2020-01-01T00:00:00Z"}}}}}}));
  };
  answer(earlier);
  ASSERT_EQ(Do("POST", Path(id, "/sync")).status, 200);
  Instance inst = Load(id);
  EXPECT_EQ(inst.ExpiresAt, paid);
  const Json stored = Json::parse(inst.UpstreamPayload.bytes());
  // A null in the answer must not erase the block either, which a plain merge of the two objects
  // would allow.
  EXPECT_EQ(stored["provision_failure_refund"], Json::parse(R"({"at":"x"})"));
  EXPECT_EQ(stored["created_at"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(stored["zjmf_host"], Json::parse(R"({"id":5})"));
  EXPECT_FALSE(stored.contains("zjmf_settle_sent"));  // no sent marker is forged by an answer
  EXPECT_EQ(stored["status"], "on");  // the live keys are stored

  answer(later);  // a later upstream date is kept for staff, not taken as the expiry
  const Reply synced = Do("POST", Path(id, "/sync"));
  ASSERT_EQ(synced.status, 200);
  EXPECT_EQ(synced.data()["instance"]["expires_at"], db::FormatRFC3339(paid));
  inst = Load(id);
  EXPECT_EQ(inst.ExpiresAt, paid);
  // The second date did arrive and replaced the first in the payload. The unchanged expiry is
  // therefore a decision of the sync and not the result of an answer that was ignored.
  EXPECT_EQ(Json::parse(inst.UpstreamPayload.bytes())["nextduedate"],
            std::chrono::duration_cast<std::chrono::seconds>(later.time_since_epoch()).count());
}

TEST_F(InstanceViews, SyncRouteAnswersSummaryAndRefusesWhatItCannotSync) {
  // The port comes as text. The instance gets it as the number 2222, while the upstream part of
  // the reply keeps the text as it was sent.
  dcim_.Script("GET", "/clouds/12", JsonReply(200, {{"data", {{"mainip", "3.3.3.3"}, {"password", "x"}, {"port", "2222"}}}}));
  const std::int64_t id = AtNode();
  Reply r = Do("POST", Path(id, "/sync"));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["instance"]["id"], id);
  EXPECT_EQ(r.data()["instance"]["main_ip"], "3.3.3.3");
  EXPECT_EQ(r.data()["instance"]["ssh_port"], 2222);
  EXPECT_TRUE(r.data()["instance"].contains("synced_at"));
  EXPECT_EQ(r.data()["upstream"], Json::parse(R"({"mainip":"3.3.3.3","port":"2222"})"));

  struct Case {
    std::int64_t id;
    int status;
    std::string detail;
  };
  // An instance whose provisioning failed is treated as absent even though it has an upstream id.
  // The second one lacks both the id and the node, so the order of the checks shows: the missing
  // upstream resource is reported first.
  for (const Case& c : {Case{NewInstance({{"status", "provision_failed"}, {"upstream_id", std::int64_t{12}}}), 404, "实例不存在"},
                        Case{NewInstance(), 400, "instance has no upstream resource"},
                        Case{NewInstance({{"upstream_id", std::int64_t{12}}}), 400, "instance has no cloud server"}}) {
    // Unlike the detail, which quietly shows the stored data of such instances, a sync that was
    // asked for must say why it did not take place.
    Reply refused = Do("POST", Path(c.id, "/sync"));
    EXPECT_EQ(refused.status, c.status) << c.detail;
    EXPECT_EQ(refused.detail(), c.detail);
  }
}

TEST_F(InstanceViews, RealDataShowsWhatIsStored) {
  const std::int64_t id = AtNode();
  // Valid JSON, but not an object. There are no keys to pick from it, so the view shows null
  // instead of the array.
  const std::int64_t listed = NewInstance({{"upstream_payload", "[1,2]"}});
  Reply r = Do("GET", Path(id, "/real-data"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data()["instance_id"], id);
  EXPECT_EQ(r.data()["main_ip"], "10.0.0.1");
  EXPECT_EQ(r.data()["upstream_payload"], Json::parse(R"({"status":"old"})"));  // the allow-listed keys
  EXPECT_TRUE(Do("GET", Path(listed, "/real-data")).data()["upstream_payload"].is_null());
  EXPECT_TRUE(dcim_.requests().empty());
}

// Another writer stores a block while the sync waits on the node: both survive.
TEST_F(InstanceViews, BlockWrittenDuringTheSyncSurvivesIt) {
  const std::int64_t id = AtNode();
  // The reply is made by a callback, so this update lands after the request has gone out and
  // before its answer is back. The sync has to merge into the payload as it stands when it writes;
  // writing back a copy read earlier would lose host_sync.
  dcim_.Script("GET", "/clouds/12", [id](const testsupport::UpstreamCall&) {
    db::Handle(pool()).Exec(
        "UPDATE instances SET upstream_payload = JSON_SET(upstream_payload, '$.host_sync', JSON_OBJECT('at', 1)) WHERE id = ?",
        {id});
    return JsonReply(200, {{"data", {{"mainip", "4.4.4.4"}, {"status", "on"}}}});
  });
  // Several readers at once on the same instance: every one keeps the block.
  std::vector<std::thread> readers;
  // Sized before the threads start. Each thread writes its own element, so no lock is needed, and
  // the vector must not grow while they run.
  std::vector<int> statuses(8, 0);
  for (int i = 0; i < 8; ++i) {
    // The index is copied: taken by reference it would change under the thread as the loop goes
    // on. The status is only stored here and checked after all threads have been joined.
    readers.emplace_back([&, i] { statuses[i] = Do("GET", Path(id)).status; });
  }
  for (auto& t : readers) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  // Both sides have to be present: the blocks of the other writers and the live keys of the
  // answer. Keeping the old payload whole would pass the first two checks and fail the last two.
  const Json stored = jsonAnyValue(Load(id).UpstreamPayload);
  EXPECT_EQ(stored["host_sync"]["at"], 1);
  EXPECT_EQ(stored["local_billing"]["paid"], true);
  EXPECT_EQ(stored["mainip"], "4.4.4.4");
  EXPECT_EQ(stored["status"], "on");
}

// What the stored payload and the action rows hold besides the host's state: the shop's purchase
// blocks, the upstream account's keys and tokens, the call-back's signature. The owner's detail,
// real data and action list show only the allow-listed keys; the administrators' views are as
// before (secret-named keys removed or masked, everything else shown).
TEST_F(InstanceViews, CustomerViewsShowOnlyAllowedKeysAdministratorsKeepTheirs) {
  // Secrets sit under plain names, in nested objects and inside an array. Each has a value of its
  // own, so a text search of a reply can tell which one got through.
  const std::string stored = R"({
    "local_billing": {"paid": true, "amount": 1000},
    "zjmf_cart": {"pid": "7", "host": "web", "password_provided": true},
    "zjmf_settle": {"status": 1001, "msg": "paid", "hostid": [501], "client_secret": "cs-1"},
    "zjmf_credit": {"status": 1001, "msg": "paid", "invoiceid": 901},
    "zjmf_settle_sent": {"password_cipher": "cipher-1"},
    "zjmf_host": {"domainstatus": "Active", "dedicatedip": "203.0.113.9", "port": 22, "os": "Debian 12",
                  "api_key": "key-1", "userid": 88, "host_data": {"mainip": "203.0.113.9", "vnc_token": "vnc-1"}},
    "zjmf_downstream_host_sync": {"id": "5", "domainstatus": "Active", "signature": "SIG-1", "rand_str": "RAND-1",
                                  "downstream_token": "tok-1", "received_at": "2025-01-01T08:00:00+08:00"},
    "plugin_actions": [{"action": "reboot", "message": "ok", "task_id": 3,
                        "payload": {"root_password": "***", "access_key": "ak-1"}, "created_at": "2025-01-01T00:00:00Z"}],
    "params": {"user": "acct-1", "token": "tok-2"},
    "access_token": "at-1",
    "status": "Running",
    "mainip": "203.0.113.9"})";
  const std::int64_t id = NewInstance({{"upstream_payload", stored}});
  // Keys are kept by an allow-list at each level and not removed by suspicious names: userid in
  // the host block and id in the call-back block go too, though neither name hints at a secret. In
  // plugin_actions the payload is dropped whole.
  const Json wantPayload = Json::parse(R"({
    "zjmf_host": {"domainstatus": "Active", "dedicatedip": "203.0.113.9", "port": 22, "os": "Debian 12",
                  "host_data": {"mainip": "203.0.113.9"}},
    "zjmf_downstream_host_sync": {"domainstatus": "Active", "received_at": "2025-01-01T08:00:00+08:00"},
    "plugin_actions": [{"action": "reboot", "message": "ok", "task_id": 3, "created_at": "2025-01-01T00:00:00Z"}],
    "status": "Running",
    "mainip": "203.0.113.9"})");
  // The row has secrets in its three payloads and one more inside the error message, where no
  // filter on keys could find it.
  const std::int64_t row = InsertRow(
      pool(), "upstream_action_logs",
      {{"user_id", user_}, {"instance_id", id}, {"action_type", "reinstall"}, {"source", "user"}, {"status", "failed"},
       {"request_method", "PUT"}, {"request_path", "/clouds/12/reinstall"},
       {"request_payload", R"({"os": "debian", "password": "***", "api_token": "tk-3", "password_type": 0})"},
       {"response_payload", R"({"status": 500, "msg": "bad", "data": {"taskid": 5, "account": {"secret": "sec-3"}}})"},
       {"task_payload", R"({"status": "failed", "progress": 40, "client_key": "ck-3"})"},
       {"error_message", "上游返回异常（HTTP 500）：{\"secret\":\"sec-4\"}"},
       {"remark", "user reinstall instance"}});
  // Values and block names are both listed, because an allowed value inside a block that should be
  // hidden would otherwise go unnoticed. The name zjmf_settle also matches zjmf_settle_sent, which
  // contains it.
  const std::vector<std::string> hidden = {"cs-1", "cipher-1", "key-1", "vnc-1", "SIG-1", "RAND-1", "tok-1", "ak-1",
                                           "acct-1", "tok-2", "at-1", "tk-3", "sec-3", "ck-3", "sec-4",
                                           "zjmf_settle", "zjmf_credit", "zjmf_cart", "local_billing"};
  // Searches the text of the whole reply and not just the payload, so a secret that leaks through
  // any other field fails the test as well.
  auto expectHidden = [&](const Json& shown, const std::string& where) {
    const std::string text = shown.dump();
    for (const std::string& h : hidden) EXPECT_EQ(text.find(h), std::string::npos) << where << " shows " << h;
  };

  Reply detail = Do("GET", Path(id));
  ASSERT_EQ(detail.status, 200) << detail.body.dump();
  EXPECT_EQ(detail.data()["upstream_payload"], wantPayload);
  expectHidden(detail.body, "detail");

  Reply real = Do("GET", Path(id, "/real-data"));
  ASSERT_EQ(real.status, 200);
  EXPECT_EQ(real.data()["upstream_payload"], wantPayload);
  expectHidden(real.body, "real data");

  Reply actions = Do("GET", Path(id, "/actions"));
  ASSERT_EQ(actions.status, 200);
  ASSERT_EQ(actions.data().size(), 1u);
  const Json& a = actions.data()[0];
  EXPECT_EQ(a["id"], row);
  // password_type goes as well, though it holds a harmless 0: a key that is not on the list is not
  // shown.
  EXPECT_EQ(a["request_payload"], Json::parse(R"({"os": "debian"})"));
  // The filter goes into nested objects: data stays with its taskid, while the account inside it
  // is dropped.
  EXPECT_EQ(a["response_payload"], Json::parse(R"({"status": 500, "msg": "bad", "data": {"taskid": 5}})"));
  EXPECT_EQ(a["task_payload"], Json::parse(R"({"status": "failed", "progress": 40})"));
  // The stored message quotes the upstream's own answer, so the owner gets a fixed text in its
  // place. The remark is shown as it is stored.
  EXPECT_EQ(a["error_message"], "上游操作失败");
  EXPECT_EQ(a["remark"], "user reinstall instance");
  expectHidden(actions.body, "action list");

  // Administrators: the instance with only secret-named keys removed, the rows as stored.
  auto auth = middleware::NewAuth(std::make_shared<RoleAuthenticator>(), logger_);
  auto admin = NewAdminHandler(service_, auth, logger_);
  auto v1 = http::Router::New();
  v1->Mount("/admin/instances", admin->InstanceRoutes());
  v1->Mount("/admin/upstream-actions", admin->UpstreamActionRoutes());
  auto tree = http::Router::New();
  tree->Mount("/api/v1", v1);
  Reply adminDetail = Serve(*tree, "GET", "/api/v1/admin/instances/" + std::to_string(id), nullptr, "admin");
  ASSERT_EQ(adminDetail.status, 200) << adminDetail.body.dump();
  Json want = Json::parse(stored);
  // The expected payload is the stored one less this single key, so the comparison also fails if
  // the administrators' view hides more than it should.
  want["plugin_actions"][0]["payload"].erase("root_password");
  EXPECT_EQ(adminDetail.data()["upstream_payload"], want);
  Reply adminRows = Serve(*tree, "GET", "/api/v1/admin/upstream-actions?instance_id=" + std::to_string(id), nullptr,
                          "admin");
  ASSERT_EQ(adminRows.status, 200) << adminRows.body.dump();
  // The same values the owner must not see have to be here, including the one in the error
  // message. This guards against moving the owner's filter down to where both views read their
  // rows.
  for (const char* kept : {"tk-3", "sec-3", "ck-3", "sec-4"}) {
    EXPECT_NE(adminRows.body.dump().find(kept), std::string::npos) << kept;
  }
}

}  // namespace
}  // namespace orv::commerce::testing
