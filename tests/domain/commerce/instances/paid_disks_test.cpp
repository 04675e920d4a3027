// A paid disk is tied to the node's disk id: a resize is priced from that disk's own size (its paid
// record or the node's listing of it, else refused), a create whose answer names no disk gets the
// id from the node's disk list, and a delete that is done ends the disk's paid rows and takes their
// recurring amount off the renewal price in the step that records it. A delete of a disk that a paid
// row naming no disk may pay for is refused.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "domain/commerce/instances/paid_changes.h"
#include "domain/commerce/instances/paid_disks.h"
#include "domain/commerce/upstream/action_sync.h"
#include "domain/commerce/upstream/outbox.h"
#include "paid_changes_fixture.h"

namespace orv::commerce::testing {
namespace {

using testsupport::CutReply;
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
  // A 30 GB disk bought on instance `id` whose row names no node disk yet: the node showed no disk
  // list before the create, answered it without an id and could not be read right after; from then
  // on it lists the disk as 9 (beside 4). Only the delete's reading of the node can name it.
  std::int64_t UnnamedDisk9(std::int64_t id) {
    auto phase = std::make_shared<std::atomic<int>>(0);
    node_.Script("GET", "/clouds/12", [phase](const testsupport::UpstreamCall&) {
      if (phase->load() == 0) return JsonReply(200, {{"data", {{"id", 12}, {"status", "on"}}}});
      if (phase->exchange(2) == 1) return JsonReply(502, {{"msg", "bad gateway"}});
      const testsupport::UpstreamJson disks = {{{"id", 4}}, {{"id", 9}, {"size", 30}}};
      return JsonReply(200, {{"data", {{"id", 12}, {"status", "on"}, {"disk", disks}}}});
    });
    node_.Script("POST", "/clouds/12/disks", [phase](const testsupport::UpstreamCall&) {
      phase->store(1);
      return JsonReply(200, {{"code", 0}});
    });
    EXPECT_EQ(Do("POST", Path(id, "/disks"), Json{{"size", 30}}).status, 200);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM instance_disk_addons WHERE instance_id = ? AND status = 'active' "
                     "AND upstream_disk_id IS NULL",
                     {id}),
              1);
    return scalar("SELECT id FROM instance_disk_addons WHERE instance_id = ? AND kind = 'create_disk'", {id});
  }
  // The two ways a paid disk 9 reaches its delete: named since its purchase, or named by the delete.
  struct PaidDiskSetup {
    const char* name;
    std::int64_t (PaidDisksTest::*make)(std::int64_t instance);
  };
  static constexpr PaidDiskSetup kPaidDiskSetups[] = {{"named at purchase", &PaidDisksTest::PaidDisk9},
                                                      {"named by the delete", &PaidDisksTest::UnnamedDisk9}};
  std::int64_t ActiveTotal(std::int64_t id) {
    return scalar("SELECT COALESCE(SUM(recurring_amount), 0) FROM instance_disk_addons WHERE instance_id = ? "
                  "AND status = 'active'",
                  {id});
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

// A node whose disk list cannot tell the bought disk apart: a disk listed without an id before
// the create (it may be the one later listed with an id), a new disk listed without an id beside
// another new one of the bought size, or ids that changed since the reading before the send. The
// paid row names no disk, and a create of unknown outcome is not taken as done by such a reading
// (nor given back: nothing refused it).
TEST_F(PaidDisksTest, AListingThatCannotTellTheBoughtDiskNamesAndConfirmsNothing) {
  using Disks = testsupport::UpstreamJson;
  struct Case {
    const char* name;
    Disks before;
    FakeHttpResponse createReply;
    Disks after;
  };
  const Case cases[] = {
      {"a disk without an id before; it shows its id after a create that answered",
       Disks{{{"size", 20}}}, JsonReply(200, {{"code", 0}}), Disks{{{"id", 4}, {"size", 20}}, {{"size", 20}}}},
      {"a disk without an id before; it shows its id after a create of unknown outcome",
       Disks{{{"size", 20}}}, JsonReply(502, {{"msg", "bad gateway"}}), Disks{{{"id", 4}, {"size", 20}}}},
      {"the new disk without an id beside another new disk of that size",
       Disks::array(), JsonReply(200, {{"code", 0}}), Disks{{{"size", 20}}, {{"id", 16}, {"size", 20}}}},
      {"ids changed after a create of unknown outcome",
       Disks{{{"id", 4}, {"size", 20}}}, JsonReply(502, {{"msg", "bad gateway"}}), Disks{{{"id", 8}, {"size", 20}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = std::make_shared<std::atomic<bool>>(false);
    node_.Script("GET", "/clouds/12", [created, c](const testsupport::UpstreamCall&) {
      const Disks& disks = created->load() ? c.after : c.before;
      return JsonReply(200, {{"data", {{"id", 12}, {"status", "on"}, {"disks", disks}}}});
    });
    node_.Script("POST", "/clouds/12/disks", [created, c](const testsupport::UpstreamCall&) {
      created->store(true);
      return c.createReply;
    });
    const std::int64_t id = Server(30, "monthly", 5000);
    const Reply r = Do("POST", Path(id, "/disks"), Json{{"size", 20}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const std::int64_t balance = Balance();
    SyncPendingUpstreamActions(*service_, 100);
    SyncPendingUpstreamActions(*service_, 100);
    nameCreatedDisks(*service_, Load(id));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM instance_disk_addons WHERE instance_id = ? AND upstream_disk_id IS NOT NULL",
                     {id}),
              0);
    if (c.createReply.status != 200) {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ? AND action_type = 'disk_create' "
                       "AND status = 'success'",
                       {id}),
                0);
      EXPECT_EQ(Balance(), balance);
    }
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
  }
}

// A disk create measured against a listing that showed a data disk without an id, over the node's
// answers and a stop right after the payment; 16 runs of the upstream_actions task then settle it
// at once. The money goes back only on a refusal, once; an answer that says nothing is not taken
// as done by a reading in which the old disk now shows an id (the step waits for an administrator,
// the money stays paid), and nothing is sent twice.
TEST_F(PaidDisksTest, ACreateMeasuredAgainstDisksWithoutIdsMovesMoneyOnlyOnARefusal) {
  struct Case {
    const char* name;
    std::optional<FakeHttpResponse> reply;  // none: the server stops right after the payment
    bool creates;                           // the node adds the disk
    bool refunded;
    bool done;                              // the step ends success
  };
  const Case cases[] = {
      {"2xx", JsonReply(200, {{"code", 0}}), true, false, true},
      {"refused", JsonReply(400, {{"msg", "no space"}}), false, true, false},
      {"404", JsonReply(404, {{"msg", "not found"}}), false, true, false},
      {"5xx", JsonReply(502, {{"msg", "bad gateway"}}), false, false, false},
      {"deadline", testsupport::SilentReply(), false, false, false},
      {"reply cut mid-body", CutReply(JsonReply(200, {{"code", 0}, {"note", std::string(400, 'x')}})), false, false,
       false},
      {"stop after the payment", std::nullopt, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A short deadline for the node that never answers only: the others answer at once.
    outbox_testing::setSendDeadline(c.reply && testsupport::IsSilent(*c.reply)
                                        ? std::optional(std::chrono::milliseconds(500))
                                        : std::nullopt);
    auto sent = std::make_shared<std::atomic<bool>>(false);
    auto created = std::make_shared<std::atomic<bool>>(false);
    node_.Script("GET", "/clouds/12", [sent, created](const testsupport::UpstreamCall&) {
      testsupport::UpstreamJson disks = {{{"size", 20}}};
      if (sent->load()) disks = {{{"id", 4}, {"size", 20}}};
      if (created->load()) disks.push_back({{"id", 15}, {"size", 20}});
      return JsonReply(200, {{"data", {{"id", 12}, {"status", "on"}, {"disks", disks}}}});
    });
    const FakeHttpResponse answer = c.reply.value_or(JsonReply(200, {{"code", 0}}));
    node_.Script("POST", "/clouds/12/disks", [sent, created, answer, creates = c.creates](const testsupport::UpstreamCall&) {
      sent->store(true);
      if (creates) created->store(true);
      return answer;
    });
    const std::size_t postsBefore = node_.Calls("POST", "/clouds/12/disks").size();
    const auto refundLogs = [&] {
      return scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ? AND change_type = 'order_refund'", {user_});
    };
    const std::int64_t refundLogsBefore = refundLogs();
    const std::int64_t id = Server(30, "monthly", 5000);
    SetBalance(10000);
    if (!c.reply) {
      outbox_testing::setAfterCommitHook([](std::string_view op) {
        if (op == "disk_addon") throw std::runtime_error("stopped after the commit");
      });
    }
    const Reply r = Do("POST", Path(id, "/disks"), Json{{"size", 20}});
    outbox_testing::setAfterCommitHook({});
    if (!c.reply) EXPECT_EQ(r.status, 500) << r.body.dump();
    const std::int64_t charged = 10000 - scalar("SELECT balance FROM users WHERE id = ?", {user_});
    ASSERT_EQ(Orders().size(), 1u);
    const Order o = Orders().back();
    if (!c.refunded) EXPECT_GT(charged, 0);

    const std::vector<std::string> out = RunConcurrently(16, [&](int) { SyncPendingUpstreamActions(*service_, 100); });
    EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 16) << ::testing::PrintToString(out);
    EXPECT_EQ(node_.Calls("POST", "/clouds/12/disks").size(), postsBefore + 1);
    const std::int64_t balance = Balance();
    EXPECT_GE(balance, 0);
    EXPECT_EQ(balance, c.refunded ? 10000 : 10000 - charged);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs WHERE ref_no = ?", {o.OutOrderNo}), 1);
    EXPECT_EQ(refundLogs(), refundLogsBefore + (c.refunded ? 1 : 0));
    EXPECT_EQ(db::FindByID<Order>(db::Handle(pool()), o.ID)->Status, c.refunded ? "refunded" : "paid");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE order_id = ? AND status IN ('success', 'no_task')",
                     {o.ID}),
              c.done ? 1 : 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM instance_disk_addons WHERE instance_id = ? AND upstream_disk_id IS NOT NULL",
                     {id}),
              0);
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
    db::Handle(pool()).Exec("DELETE FROM orders WHERE user_id = ?", {user_});
  }
}

// A node that keeps the data disks of upstream resource 12 (id, size GB in order): a create adds
// one of the asked size and answers without its id, a resize sets its size, a delete removes it.
// Its detail lists them under "disks"; with none it shows "disks": [] or, when `listsNone` is
// false, no such member.
struct DiskNodeState {
  std::mutex mu;
  std::vector<std::pair<std::int64_t, std::int64_t>> disks;
  std::int64_t next = 15;
  bool listsNone = true;
  bool twin = false;           // the next create also brings a disk of the same size nobody bought here
  bool refuseResize = false;   // resizes answer 400
  std::int64_t lastBought = 0;

  bool Holds(std::int64_t id) {
    std::lock_guard lock(mu);
    return std::any_of(disks.begin(), disks.end(), [&](const auto& d) { return d.first == id; });
  }
  void Drop(std::int64_t id) {
    std::lock_guard lock(mu);
    std::erase_if(disks, [&](const auto& d) { return d.first == id; });
  }
};

void ScriptDiskNode(testsupport::FakeDCIMNode& node, const std::shared_ptr<DiskNodeState>& st) {
  using testsupport::UpstreamCall;
  node.Script("GET", "/clouds/12", [st](const UpstreamCall&) {
    std::lock_guard lock(st->mu);
    testsupport::UpstreamJson detail{{"id", 12}, {"status", "on"}};
    if (!st->disks.empty() || st->listsNone) {
      detail["disks"] = testsupport::UpstreamJson::array();
      for (const auto& [id, size] : st->disks) detail["disks"].push_back({{"id", id}, {"size", size}});
    }
    return JsonReply(200, {{"data", detail}});
  });
  node.Script("POST", "/clouds/12/disks", [st](const UpstreamCall& call) {
    std::lock_guard lock(st->mu);
    const std::int64_t size = std::stoll(call.Value("size"));
    st->lastBought = st->next;
    st->disks.emplace_back(st->next++, size);
    if (std::exchange(st->twin, false)) st->disks.emplace_back(st->next++, size);
    return JsonReply(200, {{"code", 0}});
  });
  for (std::int64_t id : {4, 9, 15, 16, 17}) {
    const std::string path = "/clouds/12/disks/" + std::to_string(id);
    node.Script("DELETE", path, [st, id](const UpstreamCall&) {
      st->Drop(id);
      return JsonReply(200, {{"code", 0}});
    });
    // A detached disk is no longer listed with the server.
    node.Script("DELETE", path + "/detach", [st, id](const UpstreamCall&) {
      st->Drop(id);
      return JsonReply(200, {{"code", 0}});
    });
    node.Script("PUT", path + "/resize", [st, id](const UpstreamCall& call) {
      std::lock_guard lock(st->mu);
      if (st->refuseResize) return JsonReply(400, {{"msg", "resize refused"}});
      for (auto& d : st->disks) {
        if (d.first == id) d.second = std::stoll(call.Value("size"));
      }
      return JsonReply(200, {{"code", 0}});
    });
  }
}

// A create whose answer reports a disk id the node listed before the send, or one another paid
// create already names, reports an old disk: the row is named from the node's list (the one new
// disk of the bought size) instead, so a delete of the old disk leaves the bought one billed and
// the bought one's delete takes it off.
TEST_F(PaidDisksTest, ACreateAnswerNamingAnOldDiskIsNotTakenForTheNewOne) {
  enum class Reported { Itself, ListedBefore, BoughtBefore };
  for (const Reported reported : {Reported::Itself, Reported::ListedBefore, Reported::BoughtBefore}) {
    SCOPED_TRACE(static_cast<int>(reported));
    auto st = std::make_shared<DiskNodeState>();
    st->disks = {{4, 40}};
    ScriptDiskNode(node_, st);
    auto lastReported = std::make_shared<std::int64_t>(0);
    node_.Script("POST", "/clouds/12/disks", [st, reported, lastReported](const testsupport::UpstreamCall& call) {
      std::lock_guard lock(st->mu);
      const std::int64_t made = st->next++;
      st->disks.emplace_back(made, std::stoll(call.Value("size")));
      std::int64_t id = made;
      if (*lastReported != 0 && reported == Reported::ListedBefore) id = 4;
      if (*lastReported != 0 && reported == Reported::BoughtBefore) id = *lastReported;
      *lastReported = made;
      st->lastBought = made;
      return JsonReply(200, {{"data", {{"diskid", id}}}});
    });
    const std::int64_t id = Server(30, "monthly", 5000);
    ASSERT_EQ(Do("POST", Path(id, "/disks"), Json{{"size", 10}}).status, 200);  // 15, reported as itself
    const Reply second = Do("POST", Path(id, "/disks"), Json{{"size", 20}});   // 16
    ASSERT_EQ(second.status, 200) << second.body.dump();
    EXPECT_EQ(scalar("SELECT upstream_disk_id FROM instance_disk_addons WHERE order_id = ?",
                     {second.data()["order_id"].get<std::int64_t>()}),
              16);
    const std::int64_t both = Load(id).NextRenewAmount;
    ASSERT_EQ(Do("DELETE", Path(id, "/disks/4")).status, 200);
    EXPECT_EQ(Load(id).NextRenewAmount, both);
    ASSERT_EQ(Do("DELETE", Path(id, "/disks/16")).status, 200);
    ASSERT_EQ(Do("DELETE", Path(id, "/disks/15")).status, 200);
    EXPECT_EQ(Load(id).NextRenewAmount, 5000);
    EXPECT_EQ(ActiveTotal(id), 0);
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
  }
}

// After any sequence of purchases, resizes and deletes, however the node lists disks, the renewal
// price is the package price plus the paid disks the node still holds. A disk bought here is named
// by the one new disk the node lists after its create (a node that listed no disks before it had
// none); a delete that could leave a paid disk billed (a paid row naming no disk may be the one
// deleted) is refused with nothing sent. A disk listed before the create, or named by another
// create, is not the unnamed row's; sizes never decide.
TEST_F(PaidDisksTest, TheRenewalPriceCountsThePaidDisksTheNodeHolds) {
  enum class Op { Buy, BuyBesideATwin, Resize, RefusedResize, Delete, Detach, GoneAtTheNode, UnnamedPaidRow };
  struct Step {
    Op op;
    std::int64_t disk;  // the node's disk id (Buy: none)
    std::int64_t size;
    int status;
  };
  constexpr auto Buy = [](std::int64_t gb) { return Step{Op::Buy, 0, gb, 200}; };
  constexpr auto Resize = [](std::int64_t disk, std::int64_t gb) { return Step{Op::Resize, disk, gb, 200}; };
  constexpr auto Delete = [](std::int64_t disk, int status = 200) { return Step{Op::Delete, disk, 0, status}; };
  using Disks = std::vector<std::pair<std::int64_t, std::int64_t>>;
  struct Case {
    const char* name;
    bool listsNone;
    Disks before;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"disks: [] before; buy, delete", true, {}, {Buy(20), Delete(15)}},
      {"disks: [] before; buy, resize, delete", true, {}, {Buy(20), Resize(15, 30), Delete(15)}},
      {"no disk member before; buy, delete", false, {}, {Buy(20), Delete(15)}},
      {"no disk member before; buy, resize, delete", false, {}, {Buy(20), Resize(15, 30), Delete(15)}},
      {"a disk of that size listed; buy, delete", true, {{4, 20}}, {Buy(20), Delete(15), Delete(4)}},
      {"a disk of that size listed; buy, resize, delete", true, {{4, 20}}, {Buy(20), Resize(15, 30), Delete(15)}},
      {"no disk member before; two bought, resized, deleted",
       false,
       {},
       {Buy(20), Buy(20), Resize(15, 40), Delete(16), Buy(10), Delete(15), Delete(17)}},
      {"two new disks of the bought size",
       true,
       {{4, 20}},
       {{Op::BuyBesideATwin, 0, 20, 200}, Delete(16, 409), Delete(15, 409), Delete(4)}},
      {"a refused resize of the bought disk names it, not its create",
       true,
       {},
       {{Op::BuyBesideATwin, 0, 20, 200}, {Op::RefusedResize, 15, 30, 400}, {Op::GoneAtTheNode, 16, 0, 0},
        Delete(15)}},
      {"a disk listed before the create is deleted here before the bought one can be named",
       true,
       {{4, 20}},
       {{Op::BuyBesideATwin, 0, 20, 200}, Delete(4), {Op::GoneAtTheNode, 16, 0, 0}, Delete(15)}},
      {"a disk listed before the create is detached here before the bought one can be named",
       true,
       {{4, 20}},
       {{Op::BuyBesideATwin, 0, 20, 200}, {Op::Detach, 4, 0, 200}, {Op::GoneAtTheNode, 16, 0, 0}, Delete(15)}},
      {"a paid row that names no disk and has no create reading",
       true,
       {{4, 40}},
       {{Op::UnnamedPaidRow, 9, 30, 0}, Delete(9, 409), Delete(4, 409), Buy(20), Delete(15)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = std::make_shared<DiskNodeState>();
    st->listsNone = c.listsNone;
    st->disks = c.before;
    ScriptDiskNode(node_, st);
    const std::int64_t id = Server(30, "monthly", 5000);
    std::map<std::int64_t, std::int64_t> paid;  // node disk id -> what it adds to each renewal
    for (const Step& step : c.steps) {
      SCOPED_TRACE(::testing::Message() << "step on disk " << step.disk << " size " << step.size);
      const std::string diskPath = Path(id, "/disks/" + std::to_string(step.disk));
      switch (step.op) {
        case Op::Buy:
        case Op::BuyBesideATwin: {
          st->twin = step.op == Op::BuyBesideATwin;
          const Reply r = Do("POST", Path(id, "/disks"), Json{{"size", step.size}});
          ASSERT_EQ(r.status, step.status) << r.body.dump();
          paid[st->lastBought] += r.data()["recurring_amount"].get<std::int64_t>();
          break;
        }
        case Op::Resize:
        case Op::RefusedResize: {
          st->refuseResize = step.op == Op::RefusedResize;
          const Reply r = Do("PUT", diskPath + "/resize", Json{{"size", step.size}});
          st->refuseResize = false;
          ASSERT_EQ(r.status, step.status) << r.body.dump();
          if (r.status == 200) paid[step.disk] += r.data()["recurring_amount"].get<std::int64_t>();
          break;
        }
        case Op::Delete: {
          const std::string nodePath = "/clouds/12/disks/" + std::to_string(step.disk);
          const std::size_t sent = node_.Calls("DELETE", nodePath).size();
          const std::int64_t steps = scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ?", {id});
          const Reply r = Do("DELETE", diskPath);
          ASSERT_EQ(r.status, step.status) << r.body.dump();
          EXPECT_EQ(st->Holds(step.disk), step.status != 200);
          if (step.status == 409) {
            EXPECT_EQ(r.detail(), std::string(kPaidDiskUnidentified));
            EXPECT_EQ(node_.Calls("DELETE", nodePath).size(), sent);
            EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ?", {id}), steps);
          }
          break;
        }
        case Op::Detach: {
          const Reply r = Do("DELETE", diskPath + "/detach");
          ASSERT_EQ(r.status, step.status) << r.body.dump();
          break;
        }
        case Op::GoneAtTheNode:
          st->Drop(step.disk);
          break;
        case Op::UnnamedPaidRow: {
          // As stored before paid disks were named: an active create row with no disk and no step.
          const std::int64_t recurring = step.size * 100;
          ActiveDisk(id, recurring, {{"size_gb", step.size}, {"target_size_gb", step.size}});
          db::Handle(pool()).Exec("UPDATE instances SET next_renew_amount = next_renew_amount + ? WHERE id = ?",
                                  {recurring, id});
          std::lock_guard lock(st->mu);
          st->disks.emplace_back(step.disk, step.size);
          paid[step.disk] += recurring;
          break;
        }
      }
      std::int64_t held = 0;
      for (const auto& [disk, amount] : paid) held += st->Holds(disk) ? amount : 0;
      EXPECT_EQ(RenewQuote(id), 5000 + held);
      EXPECT_EQ(ActiveTotal(id), held);
    }
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
  }
}

// Added then deleted: the next renewal quote is the server's own price again, and the disk's
// record is ended.
TEST_F(PaidDisksTest, ADeletedPaidDiskLeavesTheRenewalPrice) {
  const std::int64_t id = Server(30, "monthly", 5000);
  NodeCreatesDisk9(JsonReply(200, {{"data", {{"diskid", 9}}}}));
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
    EXPECT_EQ(refused.detail(), Undecided("待读取上游实例核实结果"));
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
// and the step queued, and the upstream_actions task's next send (once the wait that answer set is
// over) ends it once. Alike for a disk named since its purchase and one named by the delete.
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
      {"refused", JsonReply(400, {{"msg", "disk is mounted"}}), 400, false, false},
      {"5xx", JsonReply(502, {{"msg", "bad gateway"}}), 200, false, true},
      {"deadline", testsupport::SilentReply(), 200, false, true},
      {"reply cut mid-body", CutReply(JsonReply(200, {{"code", 0}, {"note", std::string(400, 'x')}})), 200, false, true},
  };
  for (const PaidDiskSetup& setup : kPaidDiskSetups) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(setup.name) + ": " + c.name);
      // A short deadline for the node that never answers only: the others answer at once.
      outbox_testing::setSendDeadline(testsupport::IsSilent(c.reply) ? std::optional(std::chrono::milliseconds(500))
                                                                     : std::nullopt);
      const std::int64_t id = Server(30, "monthly", 5000);
      const std::int64_t disk = (this->*setup.make)(id);
      const std::int64_t withDisk = Load(id).NextRenewAmount;
      ASSERT_GT(withDisk, 5000);
      node_.Script("DELETE", kDeletePath, c.reply);
      const Reply r = Do("DELETE", Path(id, "/disks/9"));
      outbox_testing::setSendDeadline(std::nullopt);
      EXPECT_EQ(r.status, c.status) << r.body.dump();
      EXPECT_EQ(DiskStatus(disk), c.endedAtOnce ? "deleted" : "active");
      EXPECT_EQ(Load(id).NextRenewAmount, c.endedAtOnce ? 5000 : withDisk);

      node_.Script("DELETE", kDeletePath, JsonReply(200, {{"code", 0}}));
      db::Handle(pool()).Exec("UPDATE upstream_action_logs SET last_checked_at = ? WHERE instance_id = ? "
                              "AND action_type = 'disk_delete' AND status = 'queued'",
                              {db::Now() - std::chrono::hours(1), id});
      SyncPendingUpstreamActions(*service_, 100);
      SyncPendingUpstreamActions(*service_, 100);
      EXPECT_EQ(DiskStatus(disk), c.endedByTheTask ? "deleted" : "active");
      EXPECT_EQ(Load(id).NextRenewAmount, c.endedByTheTask ? 5000 : withDisk);
      db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
    }
  }
}

// A stop right after the delete was written, before it was sent: 16 runs of the upstream_actions
// task at once send it once and take the disk off the renewal price once.
TEST_F(PaidDisksTest, AStopBeforeTheSendLeavesTheDeleteForTheTask) {
  for (const PaidDiskSetup& setup : kPaidDiskSetups) {
    SCOPED_TRACE(setup.name);
    const std::size_t sentBefore = node_.Calls("DELETE", kDeletePath).size();
    const std::int64_t id = Server(30, "monthly", 5000);
    const std::int64_t disk = (this->*setup.make)(id);
    const std::int64_t withDisk = Load(id).NextRenewAmount;
    outbox_testing::setAfterCommitHook([](std::string_view op) {
      if (op == "disk_delete") throw std::runtime_error("stopped after the commit");
    });
    EXPECT_EQ(Do("DELETE", Path(id, "/disks/9")).status, 500);
    outbox_testing::setAfterCommitHook({});
    EXPECT_EQ(node_.Calls("DELETE", kDeletePath).size(), sentBefore);
    EXPECT_EQ(Load(id).NextRenewAmount, withDisk);

    const std::vector<std::string> out = RunConcurrently(16, [&](int) { SyncPendingUpstreamActions(*service_, 100); });
    EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 16);
    EXPECT_EQ(node_.Calls("DELETE", kDeletePath).size(), sentBefore + 1);
    EXPECT_EQ(DiskStatus(disk), "deleted");
    EXPECT_EQ(Load(id).NextRenewAmount, 5000);
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
  }
}

// 16 deletes of one paid disk at once: its amount comes off the renewal price exactly once, and a
// renewal racing them charges either the price with the disk or the one without it. A delete that
// meets the renewal's paid step still undecided is refused; one after the race goes through.
TEST_F(PaidDisksTest, ConcurrentDeletesTakeTheDiskOffOnce) {
  for (const PaidDiskSetup& setup : kPaidDiskSetups) {
    SCOPED_TRACE(setup.name);
    const std::int64_t id = Server(30, "monthly", 5000);
    const std::int64_t disk = (this->*setup.make)(id);
    const std::int64_t withDisk = Load(id).NextRenewAmount;
    const std::vector<std::string> out = RunConcurrently(17, [&](int i) {
      const Reply r = i == 16 ? Do("POST", Path(id, "/renew"), Json{{"cycles", 1}}) : Do("DELETE", Path(id, "/disks/9"));
      if (r.status == 409 && i < 16 && IsUndecided(r.detail())) return;
      if (r.status != 200) throw std::runtime_error(std::to_string(r.status) + " " + r.detail());
    });
    EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 17) << ::testing::PrintToString(out);
    EXPECT_EQ(Do("DELETE", Path(id, "/disks/9")).status, 200);
    EXPECT_EQ(DiskStatus(disk), "deleted");
    EXPECT_EQ(Load(id).NextRenewAmount, 5000);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM instance_disk_addons WHERE instance_id = ? AND status = 'deleted'", {id}), 1);
    const std::int64_t renewed =
        scalar("SELECT total_amount FROM orders WHERE user_id = ? ORDER BY id DESC LIMIT 1", {user_});
    EXPECT_TRUE(renewed == withDisk || renewed == 5000) << renewed;
    EXPECT_GE(Balance(), 0);
    db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
  }
}

}  // namespace
}  // namespace orv::commerce::testing

namespace orv::commerce::testing {
namespace {

// A disk create answered 502 whose disk the healthy node never lists: read again without giving up
// while the settle period since the send runs (the owner is told their renewal waits for that
// reading); after it the disk was not delivered, and sixteen upstream_actions runs give its money
// back once. The server is free again: the owner's renewal and refund go through.
TEST_F(PaidDisksTest, ADiskTheNodeNeverListsIsGivenBackOnceAfterTheSettleTime) {
  const std::int64_t id = SoldServer(current_, Json::object(), 5000);
  node_.Script("POST", "/clouds/12/disks", JsonReply(502, {{"msg", "bad gateway"}}));
  const Reply bought = Do("POST", Path(id, "/disks"), Json{{"size", 20}});
  ASSERT_EQ(bought.status, 200) << bought.body.dump();
  const std::int64_t order = bought.data()["order_id"].get<std::int64_t>();
  const auto step = [&] {
    return *db::FindOne<UpstreamActionLog>(db::Handle(pool()), "WHERE order_id = ? AND action_type = 'disk_create'",
                                           {order});
  };
  ASSERT_EQ(step().Status, "running");
  const std::int64_t paid = Balance();
  ASSERT_LT(paid, 100000);

  for (int run = 0; run < 6; ++run) SyncPendingUpstreamActions(*service_, 100);
  EXPECT_EQ(step().Status, "running");
  EXPECT_EQ(Balance(), paid);
  const Reply waiting = Do("POST", Path(id, "/renew"), Json{{"cycles", 1}});
  EXPECT_EQ(waiting.status, 409);
  EXPECT_EQ(waiting.detail(), Undecided("待读取上游实例核实结果"));

  SentAgo(step().ID);
  const auto outcomes = RunConcurrently(16, [&](int) { SyncPendingUpstreamActions(*service_, 100); });
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 16);
  EXPECT_EQ(step().Status, "failed");
  EXPECT_EQ(Balance(), 100000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ?", {order}), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ? AND delta > 0", {user_}), 1);
  EXPECT_EQ(scalar("SELECT status = 'refunded' FROM instance_disk_addons WHERE order_id = ?", {order}), 1);
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/disks").size(), 1u);

  const Reply renewed = Do("POST", Path(id, "/renew"), Json{{"cycles", 1}});
  EXPECT_EQ(renewed.status, 200) << renewed.body.dump();
  const Reply refunded = Do("POST", Path(id, "/refund"), Json::object());
  EXPECT_EQ(refunded.status, 200) << refunded.body.dump();
}

}  // namespace
}  // namespace orv::commerce::testing
