// The per-user instance rows of the admin user tree, through the composed router, against a DCIM
// node fake.
#include "db/record.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/core/stored_secret.h"
#include "domain/commerce/upstream/action_log.h"
#include "support/fakes/upstream_fakes.h"
#include "user_admin_fixture.h"

namespace orv::commerce::testing {
namespace {

// Drives the admin instance routes for one seeded user and checks the reply, the stored row and
// the calls that reach the node. SetUp seeds the owner, node and product before the instance,
// because the instance row carries their ids. Requests go through Call, which puts the path under
// the owner, and At, which adds the instance id. Load rereads the row, so assertions see the
// database and not just the reply.
class UserInstanceRoutes : public UserAdmin {
 protected:
  void SetUp() override {
    UserAdmin::SetUp();
    // Set before EncryptStoredSecret runs for the node's password below.
    SetStoredSecretKey("test-secret");
    owner = SeedUser(pool());
    const std::int64_t node =
        InsertRow(pool(), "cloud_servers",
                  {{"name", "node"}, {"server_type", "dcim"}, {"account_type", ""}, {"hostname", "127.0.0.1"},
                   {"port", static_cast<std::int64_t>(dcim.port())}, {"username", "shop"},
                   {"password_encrypted", EncryptStoredSecret("pw")}});
    const std::int64_t product = testsupport::SeedProduct(pool()).product_id;
    // The node knows this instance as 42, so terminating it must show up there as DELETE
    // /clouds/42.
    instance = InsertRow(pool(), "instances",
                         {{"user_id", owner}, {"order_id", std::int64_t{1}}, {"product_id", product},
                          {"status", "active"}, {"cycle", "monthly"}, {"cloud_server_id", node},
                          {"upstream_id", std::int64_t{42}}});
  }
  Reply Call(const std::string& method, const std::string& tail, const Json& body = nullptr) {
    return Do(method, UserPath(owner, "/instances" + tail), AdminToken(), body);
  }
  std::string At(const std::string& tail = "") const { return "/" + std::to_string(instance) + tail; }
  // Dereferences the lookup unchecked, so the row must exist; termination keeps it and changes its
  // status.
  Instance Load() const { return *db::FindByID<Instance>(db::Handle(pool()), instance); }

  testsupport::FakeDCIMNode dcim;
  std::int64_t owner = 0, instance = 0;
};

TEST_F(UserInstanceRoutes, RowsParseTheirIDsAndReachOnlyTheUsersInstance) {
  EXPECT_EQ(Do("GET", "/api/v1/admin/users/x/instances", AdminToken()).detail(), "请求参数不正确");
  EXPECT_EQ(Call("GET", "/0").detail(), "请求参数不正确");
  EXPECT_EQ(Call("DELETE", At("/nat-acl/x")).detail(), "请求参数不正确");
  EXPECT_EQ(Do("GET", UserPath(owner, "/instances"), Token(owner, "user")).status, 403);
  // The instance exists but belongs to owner, so under another user's id it is answered as not
  // found.
  const Reply other = Do("POST", UserPath(admin, "/instances" + At("/suspend")), RootToken());
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.detail(), "instance not found");

  const Reply list = Call("GET", "");
  ASSERT_EQ(list.status, 200) << list.body.dump();
  EXPECT_EQ(list.data()["total"], 1);
  EXPECT_EQ(Call("GET", At()).data()["user"]["id"], owner);
  EXPECT_EQ(Call("GET", At("/nat-acl?page=2")).status, 200);
  // SetUp seeds the instance as active, a status that provisioning refuses.
  EXPECT_EQ(Call("POST", At("/provision")).detail(),
            "only provisioning or provision_failed instances can be provisioned");
  EXPECT_EQ(Call("PATCH", At("/billing"), Json{{"unit_price", -5}}).status, 400);
}

TEST_F(UserInstanceRoutes, ActionsAreRecordedAsTheCallingAdministrators) {
  ASSERT_EQ(Call("POST", At("/power/reboot")).status, 200);
  ASSERT_EQ(Call("POST", At("/suspend"), Json{{"type", "due"}}).status, 200);
  EXPECT_EQ(Load().SuspendType, "due");
  ASSERT_EQ(Call("POST", At("/unsuspend")).status, 200);
  EXPECT_EQ(Load().Status, "active");
  for (const UpstreamActionLog& row :
       db::Find<UpstreamActionLog>(db::Handle(pool()), "WHERE instance_id = ?", {instance})) {
    EXPECT_EQ(row.Source, "admin");
    // rfind with position 0 tests for a prefix. The space after the id keeps administrator 1 from
    // matching "admin 12 ...".
    EXPECT_EQ(row.Remark.value_or("").rfind("admin " + std::to_string(admin) + " ", 0), 0u) << *row.Remark;
  }

  struct Case {
    Json body;
    int stored;
  };
  // Expected values alternate 1, 0, 1, 0, 1, so from the second case on a PATCH that stored
  // nothing would fail. A body without auto_renew stores 0.
  for (const Case& c : {Case{{{"auto_renew", "on"}}, 1}, Case{Json::object(), 0}, Case{{{"auto_renew", true}}, 1},
                        Case{{{"auto_renew", "off"}}, 0}, Case{{{"auto_renew", "1"}}, 1}}) {
    const Reply r = Call("PATCH", At("/auto-renew"), c.body);
    ASSERT_EQ(r.status, 200) << c.body.dump();
    EXPECT_EQ(r.data()["auto_renew"], c.stored) << c.body.dump();
    EXPECT_EQ(Load().AutoRenew, c.stored) << c.body.dump();
  }

  const Reply gone = Call("DELETE", At());
  ASSERT_EQ(gone.status, 200) << gone.body.dump();
  EXPECT_EQ(Load().Status, "terminated");
  EXPECT_EQ(dcim.Calls("DELETE", "/clouds/42").size(), 1u);
}

}  // namespace
}  // namespace orv::commerce::testing
