// A paid disk is tied to the node's disk id: a resize is priced from that disk's own size (its paid
// record or the node's listing of it, else refused), a create whose answer names no disk gets the
// id from the node's disk list, and a delete that is done ends the disk's paid rows and takes their
// recurring amount off the renewal price in the step that records it.
#include <atomic>

#include "domain/commerce/instances/paid_changes.h"
#include "domain/commerce/upstream/action_sync.h"
#include "domain/commerce/upstream/outbox.h"
#include "paid_changes_fixture.h"

namespace orv::commerce::testing {
namespace {

using testsupport::CutReply;
using testsupport::DelayedReply;
using testsupport::FakeHttpResponse;
using testsupport::JsonReply;
using testsupport::RunConcurrently;

constexpr const char* kDeletePath = "/clouds/12/disks/9";

class PaidDisksTest : public PaidChangesTest {
 protected:
  void TearDown() override {
    outbox_testing::setAfterCommitHook({});
    outbox_testing::setSendDeadline(std::nullopt);
    PaidChangesTest::TearDown();
  }
  // The node lists these disks (id, size GB; a size of 0 is left out) for upstream resource 12.
  void NodeDisks(const std::vector<std::pair<std::int64_t, std::int64_t>>& disks) {
    testsupport::UpstreamJson list = testsupport::UpstreamJson::array();
    for (const auto& [id, size] : disks) {
      testsupport::UpstreamJson d{{"id", id}};
      if (size > 0) d["size"] = size;
      list.push_back(d);
    }
    node_.Script("GET", "/clouds/12", JsonReply(200, {{"data", {{"id", 12}, {"status", "on"}, {"disk", list}}}}));
  }
  // A paid disk 9 of 30 GB, 3,000 a period, bought on instance `id` whose renewal price includes it.
  std::int64_t PaidDisk9(std::int64_t id) {
    db::Handle(pool()).Exec("UPDATE instances SET next_renew_amount = next_renew_amount + 3000 WHERE id = ?", {id});
    return ActiveDisk(id, 3000, {{"upstream_disk_id", std::int64_t{9}},
                                 {"size_gb", std::int64_t{30}},
                                 {"target_size_gb", std::int64_t{30}}});
  }
  std::string DiskStatus(std::int64_t row) {
    auto r = db::Handle(pool()).QueryRow("SELECT status FROM instance_disk_addons WHERE id = ?", {row});
    return r ? r->Get<std::string>(0) : "";
  }
  std::int64_t RenewQuote(std::int64_t id) {
    const Reply r = Do("POST", Path(id, "/renew/preview"), Json{{"cycles", 1}});
    EXPECT_EQ(r.status, 200) << r.body.dump();
    return r.data()["unit_amount"].get<std::int64_t>();
  }
};

// Growth is the target less that disk's size: the paid record first, else the node's listing of
// that very disk; never another disk's size, and never the whole target when the size is unknown.
TEST_F(PaidDisksTest, AResizeIsPricedFromThatDisk) {
  NodeDisks({{4, 40}, {9, 0}, {11, 0}});
  const std::int64_t id = Server(30, "monthly", 5000, {{"data_disk_size", std::int64_t{100}}});
  ActiveDisk(id, 1000, {{"upstream_disk_id", std::int64_t{9}}, {"size_gb", std::int64_t{10}},
                        {"target_size_gb", std::int64_t{10}}});
  struct Case {
    std::int64_t disk;
    std::int64_t target;
    int status;
    std::int64_t growth;
  };
  for (const Case& c : {Case{9, 110, 200, 100},    // its paid record: 10 GB
                        Case{4, 50, 200, 10},      // not bought here: the node lists it at 40 GB
                        Case{11, 110, 409, 0}}) {  // listed without a size: not priced at all
    SCOPED_TRACE(c.disk);
    const Reply q = Do("POST", Path(id, "/disks/" + std::to_string(c.disk) + "/resize/quote"), Json{{"size", c.target}});
    ASSERT_EQ(q.status, c.status) << q.body.dump();
    if (c.status != 200) {
      EXPECT_EQ(q.detail(), std::string(kDiskSizeUnknown));
      continue;
    }
    EXPECT_EQ(q.data()["delta_size"], c.growth);
    EXPECT_EQ(q.data()["recurring_amount"], c.growth * 100);
  }
  // The paid flow refuses an unknown size before anything is paid or sent.
  const std::int64_t balance = Balance();
  const Reply r = Do("PUT", Path(id, "/disks/11/resize"), Json{{"size", 110}});
  EXPECT_EQ(r.status, 409) << r.body.dump();
  EXPECT_EQ(Balance(), balance);
  EXPECT_TRUE(Orders().empty());
  EXPECT_TRUE(node_.Calls("PUT", "/clouds/12/disks/11/resize").empty());
}

// A node that answers a disk create with {"code":0}: the new disk's id is read back from its disk
// list (the one disk of that size it did not list before the send), so the resize to 110 GB is
// charged for 100 GB of growth.
TEST_F(PaidDisksTest, ADiskCreatedWithoutAnIdIsFoundInTheNodesList) {
  std::atomic<bool> created{false};
  node_.Script("GET", "/clouds/12", [&](const testsupport::UpstreamCall&) {
    testsupport::UpstreamJson disks = {{{"id", 4}, {"size", 40}}};
    if (created) disks.push_back({{"id", 15}, {"size", 10}});
    return JsonReply(200, {{"data", {{"id", 12}, {"status", "on"}, {"disk", disks}}}});
  });
  node_.Script("POST", "/clouds/12/disks", [&](const testsupport::UpstreamCall&) {
    created = true;
    return JsonReply(200, {{"code", 0}});
  });
  const std::int64_t id = Server(30, "monthly", 5000, {{"data_disk_size", std::int64_t{100}}});
  Reply r = Do("POST", Path(id, "/disks"), Json{{"size", 10}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(scalar("SELECT upstream_disk_id FROM instance_disk_addons WHERE instance_id = ? AND kind = 'create_disk'",
                   {id}),
            15);
  EXPECT_EQ(Load(id).NextRenewAmount, 5000 + 1000);

  const std::int64_t before = Balance();
  r = Do("PUT", Path(id, "/disks/15/resize"), Json{{"size", 110}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["delta_size"], 100);
  EXPECT_EQ(r.data()["source_size"], 10);
  EXPECT_EQ(r.data()["recurring_amount"], 10000);
  EXPECT_EQ(before - Balance(), r.data()["charged"].get<std::int64_t>());
  EXPECT_EQ(Load(id).NextRenewAmount, 5000 + 1000 + 10000);
}

// Added then deleted: the next renewal quote is the server's own price again, and the disk's
// record is ended.
TEST_F(PaidDisksTest, ADeletedPaidDiskLeavesTheRenewalPrice) {
  const std::int64_t id = Server(30, "monthly", 5000);
  node_.Script("POST", "/clouds/12/disks", JsonReply(200, {{"data", {{"diskid", 9}}}}));
  ASSERT_EQ(Do("POST", Path(id, "/disks"), Json{{"size", 30}}).status, 200);
  EXPECT_EQ(RenewQuote(id), 5000 + 3000);

  const Reply r = Do("DELETE", Path(id, "/disks/9"));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["action"]["action_type"], "disk_delete");
  EXPECT_EQ(node_.Calls("DELETE", kDeletePath).size(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM instance_disk_addons WHERE instance_id = ? AND status = 'deleted'", {id}), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM instance_disk_addons WHERE instance_id = ? AND status = 'active'", {id}), 0);
  EXPECT_EQ(RenewQuote(id), 5000);

  // Deleting a disk nobody paid for leaves the price alone.
  ASSERT_EQ(Do("DELETE", Path(id, "/disks/4")).status, 200);
  EXPECT_EQ(Load(id).NextRenewAmount, 5000);
}

// A paid create or resize of the disk whose outcome is still unknown: the delete is refused before
// anything is sent, so the step, once done, cannot put a deleted disk back on the renewal price.
TEST_F(PaidDisksTest, ADeleteWaitsForAnUndecidedPaidStepOfTheInstance) {
  struct Case {
    const char* name;
    bool bought;  // disk 9 was paid for before; the undecided step resizes it to 40 GB
    const char* method;
    const char* path;
    std::int64_t renewBefore;
  };
  for (const Case& c : {Case{"create", false, "POST", "/clouds/12/disks", 5000},
                        Case{"resize", true, "PUT", "/clouds/12/disks/9/resize", 5000 + 3000}}) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = Server(30, "monthly", 5000);
    if (c.bought) PaidDisk9(id);
    node_.Script(c.method, c.path, JsonReply(502, {{"msg", "bad gateway"}}));
    const Reply paid = c.bought ? Do("PUT", Path(id, "/disks/9/resize"), Json{{"size", 40}})
                                : Do("POST", Path(id, "/disks"), Json{{"size", 30}});
    ASSERT_EQ(paid.status, 200) << paid.body.dump();

    const Reply refused = Do("DELETE", Path(id, "/disks/9"));
    EXPECT_EQ(refused.status, 409) << refused.body.dump();
    EXPECT_EQ(refused.detail(), std::string(kPaidStepUndecided));
    EXPECT_TRUE(node_.Calls("DELETE", kDeletePath).empty());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ? AND action_type = 'disk_delete'",
                     {id}),
              0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM instance_disk_addons WHERE instance_id = ? AND status = 'deleted'", {id}),
              0);
    EXPECT_EQ(Load(id).NextRenewAmount, c.renewBefore);
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
  }
}

// The node's answers to the delete: done (2xx, 404) ends the paid disk at once; a refusal leaves
// it paid and answers the error; an unknown outcome (5xx, a deadline, a cut reply) leaves it paid
// and the step queued, and the upstream_actions task's next send ends it once.
TEST_F(PaidDisksTest, TheDeleteEndsThePaidDiskOnlyWhenTheNodeDidIt) {
  struct Case {
    const char* name;
    FakeHttpResponse reply;
    int status;
    bool endedAtOnce;
    bool endedByTheTask;
  };
  const Case cases[] = {
      {"2xx", JsonReply(200, {{"code", 0}}), 200, true, true},
      {"404: already gone", JsonReply(404, {{"msg", "disk not found"}}), 200, true, true},
      {"refused", JsonReply(400, {{"msg", "disk is mounted"}}), 502, false, false},
      {"5xx", JsonReply(502, {{"msg", "bad gateway"}}), 200, false, true},
      {"deadline", DelayedReply(JsonReply(200, {{"code", 0}}), std::chrono::seconds(2)), 200, false, true},
      {"reply cut mid-body", CutReply(JsonReply(200, {{"code", 0}, {"note", std::string(400, 'x')}})), 200, false, true},
  };
  outbox_testing::setSendDeadline(std::chrono::milliseconds(500));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = Server(30, "monthly", 5000);
    const std::int64_t disk = PaidDisk9(id);
    node_.Script("DELETE", kDeletePath, c.reply);
    const Reply r = Do("DELETE", Path(id, "/disks/9"));
    EXPECT_EQ(r.status, c.status) << r.body.dump();
    EXPECT_EQ(DiskStatus(disk), c.endedAtOnce ? "deleted" : "active");
    EXPECT_EQ(Load(id).NextRenewAmount, c.endedAtOnce ? 5000 : 8000);

    node_.Script("DELETE", kDeletePath, JsonReply(200, {{"code", 0}}));
    SyncPendingUpstreamActions(*service_, 100);
    SyncPendingUpstreamActions(*service_, 100);
    EXPECT_EQ(DiskStatus(disk), c.endedByTheTask ? "deleted" : "active");
    EXPECT_EQ(Load(id).NextRenewAmount, c.endedByTheTask ? 5000 : 8000);
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
  }
}

// A stop right after the delete was written, before it was sent: 16 runs of the upstream_actions
// task at once send it once and take the disk off the renewal price once.
TEST_F(PaidDisksTest, AStopBeforeTheSendLeavesTheDeleteForTheTask) {
  const std::int64_t id = Server(30, "monthly", 5000);
  const std::int64_t disk = PaidDisk9(id);
  outbox_testing::setAfterCommitHook([](std::string_view op) {
    if (op == "disk_delete") throw std::runtime_error("stopped after the commit");
  });
  EXPECT_EQ(Do("DELETE", Path(id, "/disks/9")).status, 500);
  outbox_testing::setAfterCommitHook({});
  EXPECT_TRUE(node_.Calls("DELETE", kDeletePath).empty());
  EXPECT_EQ(Load(id).NextRenewAmount, 8000);

  const std::vector<std::string> out = RunConcurrently(16, [&](int) { SyncPendingUpstreamActions(*service_, 100); });
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 16);
  EXPECT_EQ(node_.Calls("DELETE", kDeletePath).size(), 1u);
  EXPECT_EQ(DiskStatus(disk), "deleted");
  EXPECT_EQ(Load(id).NextRenewAmount, 5000);
}

// 16 deletes of one paid disk at once: its amount comes off the renewal price exactly once, and a
// renewal racing them charges either the price with the disk or the one without it. A delete that
// meets the renewal's paid step still undecided is refused; one after the race goes through.
TEST_F(PaidDisksTest, ConcurrentDeletesTakeTheDiskOffOnce) {
  const std::int64_t id = Server(30, "monthly", 5000);
  const std::int64_t disk = PaidDisk9(id);
  const std::vector<std::string> out = RunConcurrently(17, [&](int i) {
    const Reply r = i == 16 ? Do("POST", Path(id, "/renew"), Json{{"cycles", 1}}) : Do("DELETE", Path(id, "/disks/9"));
    if (r.status == 409 && i < 16 && r.detail() == kPaidStepUndecided) return;
    if (r.status != 200) throw std::runtime_error(std::to_string(r.status) + " " + r.detail());
  });
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 17) << ::testing::PrintToString(out);
  EXPECT_EQ(Do("DELETE", Path(id, "/disks/9")).status, 200);
  EXPECT_EQ(DiskStatus(disk), "deleted");
  EXPECT_EQ(Load(id).NextRenewAmount, 5000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM instance_disk_addons WHERE instance_id = ? AND status = 'deleted'", {id}), 1);
  const std::int64_t renewed = scalar("SELECT total_amount FROM orders WHERE user_id = ? ORDER BY id DESC LIMIT 1", {user_});
  EXPECT_TRUE(renewed == 8000 || renewed == 5000) << renewed;
}

}  // namespace
}  // namespace orv::commerce::testing
