// Advanced paid orders on their own: payment, finalisation, compensation (renewals included), the
// snapshot readers, and concurrent claimants of one balance or one order.
#include <future>

#include "db/error.h"
#include "db/record_json.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/instances/advanced_orders.h"
#include "domain/commerce/instances/paid_changes_fixture.h"
#include "domain/commerce/orders/snapshot.h"
#include "domain/commerce/orders/settlement_fixture.h"

namespace orv::commerce::testing {
namespace {

using testsupport::RunConcurrently;

// Each test starts with one customer holding 10000 and one active monthly instance renewing at
// 5000. Orders are made either through pay, which moves the balance, or through orderWithItems,
// which writes the row straight into the table for snapshots and states the test wants to choose
// itself. The order then goes to finalisation, which changes the instance, or to compensation,
// which returns the money, and the tests read the rows back from the database to see what was
// kept. The concurrent tests run the same call sixteen times and check that its effect lands once.
class AdvancedOrdersTest : public SettlementFixture {
 protected:
  void SetUp() override {
    SettlementFixture::SetUp();
    user_ = SeedUser(pool(), {{"balance", std::int64_t{10000}}});
    // The server's package and the targets the quotes below name, all reached one way: a package
    // change moves a server only onto a product on its road.
    for (const std::int64_t id : {1, 42, 43, 44, 45}) testsupport::SeedProduct(pool(), {{"id", id}});
    // The renewal amount equals the unit price, so no disk is charged yet. Later figures build on
    // this: a disk recurring at 3000 makes it 8000.
    instance_ = InsertRow(pool(), "instances", {{"user_id", user_}, {"order_id", std::int64_t{1}},
                                                {"product_id", std::int64_t{1}}, {"status", "active"},
                                                {"cycle", "monthly"}, {"unit_price", std::int64_t{5000}},
                                                {"next_renew_amount", std::int64_t{5000}}});
  }

  // The charge of 1500 in the quote is fixed and does not decide what is paid; that is the amount
  // handed to pay, which the upgrade tests set to 0.
  Json upgradeQuote(std::int64_t target, std::int64_t price) const {
    return Json{{"instance_id", instance_}, {"target_product_id", target}, {"new_unit_price", price},
                {"current_charge", 1500}};
  }
  // The recurring amount is what finalising adds to the instance's renewal. The same quote is
  // given to pay and to createDiskAddonRecord, so order and disk row agree.
  Json diskQuote(std::int64_t recurring) const {
    return Json{{"instance_id", instance_}, {"size", 30}, {"current_charge", 1000}, {"recurring_amount", recurring}};
  }
  // Takes the money and creates the order in one call, leaving the instance as it was until a
  // finalise call. A refused payment throws, so a returned value means the order is paid.
  AdvancedPaidOrder pay(std::string_view type, std::int64_t amount, const Json& quote) {
    return createAdvancedPaidOrder(s, user_, instance_, type, amount, Json{{"quote", quote}, {"payload", Json::object()}});
  }
  // A paid order row (total 0) with the given items snapshot text; "%i" stands for the instance id.
  Order orderWithItems(std::string items, const std::string& status = "paid") {
    // Searching from the start after each replacement still ends, because the id put in is digits
    // and cannot form a new marker.
    for (std::size_t at; (at = items.find("%i")) != std::string::npos;) items.replace(at, 2, std::to_string(instance_));
    // The counter keeps order numbers distinct when a test creates several rows. No balance is
    // taken for such an order, so a test that later raises its total sees compensation lift the
    // balance above its starting value.
    const std::int64_t id = InsertRow(pool(), "orders", {{"user_id", user_},
                                                         {"out_order_no", "ORDX" + std::to_string(++seq_)},
                                                         {"status", status},
                                                         {"total_amount", std::int64_t{0}},
                                                         {"items_snapshot", items}});
    return *db::FindByID<Order>(pool(), id);
  }
  // Reads the row afresh on each call, so an expectation sees what the last operation stored and
  // not a copy held from before it.
  Instance instance() const { return *db::FindByID<Instance>(pool(), instance_); }
  std::int64_t balance() const { return scalar("SELECT balance FROM users WHERE id = ?", {user_}); }

  std::int64_t user_ = 0, instance_ = 0;
  int seq_ = 0;
};

TEST_F(AdvancedOrdersTest, PaymentEdges) {
  struct Case {
    std::int64_t amount;
    std::string failure;  // "" paid
    std::int64_t balanceAfter;
  };
  // The cases share one balance, so their order matters: the refused and free payments leave
  // 10000, and the payment that empties it comes last.
  for (const Case& c : {Case{-1, "400 advanced action amount cannot be negative", 10000}, Case{0, "", 10000},
                        Case{10001, "402 balance not enough", 10000}, Case{10000, "", 0}}) {
    try {
      AdvancedPaidOrder paid = pay(kItemDiskAddon, c.amount, diskQuote(3000));
      // Reached when the payment went through, so a case that expected a refusal fails here
      // instead of passing unnoticed.
      EXPECT_EQ(c.failure, "") << c.amount;
      EXPECT_EQ(paid.balanceAfter, c.balanceAfter);
      EXPECT_EQ(paid.order.TotalAmount, c.amount);
      EXPECT_EQ(paid.order.Status, "paid");
    } catch (...) {
      EXPECT_EQ(failureText(std::current_exception()), c.failure) << c.amount;
    }
    // Checked outside the try so that it covers refusals too: a payment that throws must leave the
    // balance as it was.
    EXPECT_EQ(balance(), c.balanceAfter) << c.amount;
  }
  // The free order moved nothing; the full one wrote one log and one spend event.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM orders"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_spend_events"), 1);
}

TEST_F(AdvancedOrdersTest, FinalisingAPackageUpgrade) {
  // Two active disks, 1000 and 500, and a pending one at 700. The total of 1500 below shows that a
  // disk not yet active stays out of the renewal sum.
  InsertRow(pool(), "instance_disk_addons", {{"user_id", user_}, {"instance_id", instance_}, {"order_id", std::int64_t{5}},
                                             {"recurring_amount", std::int64_t{1000}}, {"status", "active"}});
  InsertRow(pool(), "instance_disk_addons", {{"user_id", user_}, {"instance_id", instance_}, {"order_id", std::int64_t{6}},
                                             {"recurring_amount", std::int64_t{500}}, {"status", "active"}});
  InsertRow(pool(), "instance_disk_addons", {{"user_id", user_}, {"instance_id", instance_}, {"order_id", std::int64_t{7}},
                                             {"recurring_amount", std::int64_t{700}}, {"status", "pending"}});
  EXPECT_EQ(activeDiskAddonTotal(s, instance_), 1500);

  // Removing the key is different from pricing at 0: without it the unit price stays at 5000,
  // while the explicit 0 further down replaces it.
  Json unpriced = upgradeQuote(42, 0);
  unpriced.erase("new_unit_price");
  finalizeAdvancedPaidOrder(s, pay(kItemPackageUpgrade, 0, unpriced).order.ID);
  EXPECT_EQ(instance().ProductID, 42);
  EXPECT_EQ(instance().UnitPrice, 5000);  // no price in the quote: only the product
  // A package priced 0 is a price: the server renews at its paid disks alone, as its quote said.
  finalizeAdvancedPaidOrder(s, pay(kItemPackageUpgrade, 0, upgradeQuote(45, 0)).order.ID);
  EXPECT_EQ(instance().ProductID, 45);
  EXPECT_EQ(instance().UnitPrice, 0);
  // The new package price plus the active disks: 0 + 1500.
  EXPECT_EQ(instance().NextRenewAmount, 1500);

  // The slider add-ons' price per 30 days that renewals charge by goes with the package that
  // prices them: dropped by a package that carries none, taken from one that does.
  db::Handle(pool()).Exec("UPDATE instances SET upstream_payload = ? WHERE id = ?",
                          {R"({"local_billing":{"paid_amount_cents":1},"local_resources":{"addon_cents_per_30_days":900}})",
                           instance_});
  // Confirms the seeded payload is readable before the upgrade, so the missing value afterwards
  // means it was dropped and not that it was never found.
  ASSERT_EQ(soldAddonCentsPer30Days(instance()), 900);
  finalizeAdvancedPaidOrder(s, pay(kItemPackageUpgrade, 0, upgradeQuote(43, 9900)).order.ID);
  EXPECT_EQ(instance().ProductID, 43);
  EXPECT_EQ(instance().UnitPrice, 9900);
  // 9900 for the package plus 1500 for the active disks.
  EXPECT_EQ(instance().NextRenewAmount, 11400);
  EXPECT_EQ(soldAddonCentsPer30Days(instance()), std::nullopt);
  // The add-on price is removed from inside the stored payload; the billing data beside it has to
  // survive, so the upgrade must not overwrite the payload as a whole.
  EXPECT_EQ(jsonObject(instance().UpstreamPayload).value()["local_billing"]["paid_amount_cents"], 1);
  Json priced = upgradeQuote(44, 9900);
  // The price sits at the top level of the quote, while on the instance it is kept under
  // local_resources.
  priced["addon_cents_per_30_days"] = 1200;
  finalizeAdvancedPaidOrder(s, pay(kItemPackageUpgrade, 0, priced).order.ID);
  EXPECT_EQ(soldAddonCentsPer30Days(instance()), 1200);

  // Payment accepts a quote whose target is 0; the refusal comes from finalising, with the order
  // id in its message.
  const std::int64_t empty = pay(kItemPackageUpgrade, 0, upgradeQuote(0, 0)).order.ID;
  try {
    finalizeAdvancedPaidOrder(s, empty);
    // FAIL returns from the test instead of throwing, so the catch below cannot swallow it.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "advanced action order " + std::to_string(empty) + " has no upgrade target");
  }
}

// Finalising takes the customer's row before the order, as a refund of the instance does, so the
// two cannot hold one lock each and wait on the other's.
TEST_F(AdvancedOrdersTest, FinalisingWaitsForTheCustomerBeforeLockingTheOrder) {
  // Paid before the customer's row is locked, so that finalising is the one step left to wait on
  // that lock.
  const std::int64_t order = pay(kItemPackageUpgrade, 0, upgradeQuote(42, 0)).order.ID;
  db::Tx owner = pool().Begin();
  owner.Query("SELECT id FROM users WHERE id = ? FOR UPDATE", {user_});
  auto finalise = std::async(std::launch::async, [&] { finalizeAdvancedPaidOrder(s, order); });
  // Still running after 300 ms means the finaliser is blocked on the customer's row held by the
  // owner transaction.
  ASSERT_EQ(finalise.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  {
    // NOWAIT raises an error at once if the order row is locked, so a query that succeeds proves
    // the waiting finaliser does not hold it. The block ends the probe, and with it the probe's
    // own lock on the order, before the finaliser is let through.
    db::Tx probe = pool().Begin();
    EXPECT_NO_THROW(probe.Query("SELECT id FROM orders WHERE id = ? FOR UPDATE NOWAIT", {order}))
        << "the waiting finaliser already holds the order";
  }
  owner.Rollback();
  // Waits for the thread and rethrows whatever it threw, so a failed finalisation fails the test
  // here.
  finalise.get();
  EXPECT_EQ(instance().ProductID, 42);
}

TEST_F(AdvancedOrdersTest, FinaliseAndCompensateSettleEachOtherOnce) {
  const std::int64_t order = pay(kItemDiskAddon, 1000, diskQuote(3000)).order.ID;
  createDiskAddonRecord(s, user_, instance_, order, kDiskKindCreate, diskQuote(3000), Json::object(), std::nullopt);
  // A call with no task id is accepted and does not stop the next one from storing 77.
  updateDiskAddonTask(s, order, std::nullopt);
  updateDiskAddonTask(s, order, 77);
  EXPECT_EQ(scalar("SELECT upstream_task_id FROM instance_disk_addons WHERE order_id = ?", {order}), 77);

  // Finalised twice, each time in a transaction of its own with the service bound to it. The
  // second run finds the order applied and adds nothing: 5000 + 3000 = 8000, not 11000.
  s.db.Transaction([&](db::Handle tx) { finalizeAdvancedPaidOrderTx(s.withDB(tx), order); });
  s.db.Transaction([&](db::Handle tx) { finalizeAdvancedPaidOrderTx(s.withDB(tx), order); });
  EXPECT_EQ(instance().NextRenewAmount, 8000);

  compensateAdvancedPaidOrder(s, order, "  ");
  // The repeat returns quietly without a second credit: the balance is 9000 + 1000 = 10000, and
  // the one refund row keeps the first call's reason.
  compensateAdvancedPaidOrder(s, order, "again");
  EXPECT_EQ(balance(), 10000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ?", {order}), 1);
  auto refund = db::FindOne<OrderRefund>(pool(), "WHERE order_id = ?", {order});
  // A blank reason is replaced by a default text in the refund row, while the payload snapshot
  // below keeps the two spaces as they were passed.
  EXPECT_EQ(refund->Reason, "upstream action failed");
  EXPECT_EQ(refund->RefundAmount, 1000);
  EXPECT_TRUE(refund->RefundNo.starts_with("RF"));
  const Json snap = Json::parse(refund->PayloadSnapshot.bytes());
  EXPECT_EQ(snap["action_type"], "disk_addon");
  EXPECT_EQ(snap["failure"], "  ");
  EXPECT_EQ(snap["compensated_by"], "orvane");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM instance_disk_addons WHERE order_id = ? AND status = 'refunded' AND "
                   "refunded_at IS NOT NULL",
                   {order}),
            1);
  // Unlike a repeated compensation, finalising after a refund is an error; otherwise the customer
  // could have both the money and the disk.
  try {
    finalizeAdvancedPaidOrder(s, order);
    FAIL();
  } catch (...) {
    EXPECT_EQ(failureText(std::current_exception()), "409 advanced action order was already refunded");
  }
  // The quote here has no instance id either, yet the error is about the status, so the status is
  // checked before the quote is used.
  const Order cancelled = orderWithItems(R"([{"type":"disk_addon","detail":{"quote":{}}}])", "cancelled");
  try {
    finalizeAdvancedPaidOrder(s, cancelled.ID);
    FAIL();
  } catch (...) {
    EXPECT_EQ(failureText(std::current_exception()), "409 advanced action order is not paid");
  }
}

TEST_F(AdvancedOrdersTest, SnapshotsThatCannotBeFinalisedOrCompensated) {
  struct Case {
    std::string items;
    std::string finalize;    // %d: the order id
    std::string compensate;  // "" nothing happens
  };
  // An empty quote cannot be finalised for lack of an instance id but can still be compensated, so
  // the order does not stay paid. The renewal type is padded with spaces and still recognised as a
  // renewal. For the last case the expected text is just the start of the message, as the
  // decoder's own words follow it.
  for (const Case& c : {
           Case{R"([{"product_id":1,"cycle":"monthly"}])", "advanced action order %d has no detail",
                "advanced action order %d has no detail"},
           Case{R"([{"type":"disk_addon","detail":{}},{"type":"disk_addon"}])",
                "advanced action order %d has invalid item count", "advanced action order %d has invalid item count"},
           Case{R"([{"type":"coupon","detail":{"quote":{"instance_id":%i}}}])", "order %d is not an advanced paid action",
                "order %d is not compensatable advanced action"},
           Case{R"([{"type":"disk_resize","detail":{"quote":[]}}])", "advanced action order %d has no quote",
                "advanced action order %d has no quote"},
           Case{R"([{"type":"disk_resize","detail":{"quote":{}}}])", "advanced action order %d has no instance id", ""},
           Case{R"([{"type":" renewal ","instance_id":0}])", "order %d is a renewal, not an advanced action",
                "renewal order %d has no instance id"},
           Case{R"({"type":"disk_addon"})", "decode advanced action order %d: ", "decode advanced action order %d: "}}) {
    const Order o = orderWithItems(c.items);
    auto expand = [&](std::string t) {
      if (auto at = t.find("%d"); at != std::string::npos) t.replace(at, 2, std::to_string(o.ID));
      return t;
    };
    try {
      // Finalising comes first on the same order: its failure must leave the order paid, so that
      // compensation meets it in the state it was created in.
      finalizeAdvancedPaidOrder(s, o.ID);
      // Records the failure and carries on, so the remaining cases still run.
      ADD_FAILURE() << c.items;
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(expand(c.finalize))) << e.what();
    }
    try {
      compensateAdvancedPaidOrder(s, o.ID, "x");
      EXPECT_EQ(c.compensate, "") << c.items;
    } catch (const std::exception& e) {
      // The check for an empty expectation is needed because every string starts with the empty
      // one; without it an unexpected throw would pass.
      EXPECT_TRUE(std::string(e.what()).starts_with(expand(c.compensate)) && !c.compensate.empty()) << e.what();
    }
    // A refused compensation must leave the order paid and not half refunded.
    EXPECT_EQ(db::FindByID<Order>(pool(), o.ID)->Status, c.compensate.empty() ? "refunded" : "paid") << c.items;
  }
  EXPECT_EQ(balance(), 10000);
}

TEST_F(AdvancedOrdersTest, CompensatingARenewalRestoresTheInstance) {
  struct Case {
    Json item;
    std::optional<std::string> expires;
    std::string status;
    std::optional<std::string> suspend;
  };
  // The first case restores recorded values, with the old renewal amount given as text. The second
  // has a null expiry, which clears the column, an empty status, which becomes active, and no old
  // renewal amount.
  for (const Case& c :
       {Case{Json{{"old_expires_at", "2030-01-02T03:04:05Z"}, {"old_next_renew_amount", "5000"},
                  {"old_status", "suspended"}, {"old_suspend_type", "expire"}},
             "2030-01-02T03:04:05Z", "suspended", "expire"},
        Case{Json{{"old_expires_at", nullptr}, {"old_status", ""}, {"old_suspend_type", nullptr}}, std::nullopt,
             "active", std::nullopt}}) {
    // The row as the renewal left it.
    db::Handle(pool()).Exec("UPDATE instances SET expires_at = ?, next_renew_amount = 1, status = 'active', "
                            "suspend_type = 'overdue' WHERE id = ?",
                            {*parseRFC3339("2030-02-01T03:04:05Z"), instance_});
    Json item = c.item;
    item["type"] = "renewal";
    item["instance_id"] = instance_;
    item["new_expires_at"] = "2030-02-01T03:04:05Z";
    // Matches the renewal amount of 1 written to the row above, as the new expiry matches the
    // row's expiry. Compensation takes back what still shows the renewal's own values, so both
    // must agree here.
    item["unit_price_cents"] = 1;
    Order o = orderWithItems(Json::array({item}).dump());
    // The helper creates the order with total 0; this sets the sum that has to come back to the
    // customer.
    db::Handle(pool()).Exec("UPDATE orders SET total_amount = 700 WHERE id = ?", {o.ID});
    // An automatic renewal still in progress, tied to the order by its id. Compensation must close
    // it as failed, with the reason added to its message.
    const std::int64_t ev = InsertRow(pool(), "auto_renewal_events", {{"event_key", "k" + std::to_string(o.ID)},
                                                                       {"user_id", user_}, {"instance_id", instance_},
                                                                       {"order_id", o.ID}, {"status", "processing"},
                                                                       {"old_expires_at", db::Now()}});
    // Read in each round because credits add up across the cases: 10000, then 10700, then 11400.
    const std::int64_t before = balance();
    compensateAdvancedPaidOrder(s, o.ID, "renew refused");
    const Instance inst = instance();
    EXPECT_EQ(inst.ExpiresAt ? std::optional<std::string>(db::FormatRFC3339(*inst.ExpiresAt)) : std::nullopt,
              c.expires);
    EXPECT_EQ(inst.Status, c.status);
    EXPECT_EQ(inst.SuspendType, c.suspend);
    EXPECT_EQ(inst.NextRenewAmount, quoteInt(c.item, "old_next_renew_amount"));
    EXPECT_EQ(balance(), before + 700);
    auto row = db::Handle(pool()).QueryRow("SELECT status, error_code, message FROM auto_renewal_events WHERE id = ?",
                                           {ev});
    EXPECT_EQ(row->Get<std::string>("status"), "failed");
    EXPECT_EQ(row->Get<std::string>("error_code"), "upstream_failure");
    EXPECT_EQ(row->Get<std::string>("message"), "upstream action failed: renew refused");
  }
}

// A refused renewal is taken back off its instance only where the row still shows what that
// renewal wrote; the money goes back in every case.
TEST_F(AdvancedOrdersTest, CompensatingARenewalTakesBackOnlyItsOwnSpan) {
  const std::string oldExpiry = "2030-01-01T00:00:00Z", renewedTo = "2030-01-31T00:00:00Z",
                    laterRenewal = "2030-03-02T00:00:00Z";
  struct Case {
    const char* name;
    std::string expiresNow;  // the row's expiry when the refusal is compensated
    const char* statusNow;
    std::int64_t renewAmountNow;
    std::string expiresAfter;
    const char* statusAfter;
    std::int64_t renewAmountAfter;
    bool manual;  // left for manual handling
  };
  // Expiry and renewal amount are judged separately. In the last case the expiry still equals the
  // renewal's and goes back, but 8000 is not the 3000 the renewal wrote, so it stays. In the first
  // both match, and the amount returns to the recorded 0.
  const Case cases[] = {
      {"still as the renewal left it: taken back", renewedTo, "active", 3000, oldExpiry, "suspended", 0, false},
      {"renewed again since: the later renewal's span stays", laterRenewal, "active", 3000, laterRenewal, "active",
       3000, true},
      {"released since: stays released", renewedTo, "terminated", 3000, renewedTo, "terminated", 3000, false},
      {"upgraded since: the expiry goes back, the new renewal amount stays", renewedTo, "active", 8000, oldExpiry,
       "suspended", 8000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the shared instance for each case. Clearing the provision log matters most, since a
    // note left by the second case would make the later ones look marked for manual handling.
    db::Handle(pool()).Exec("UPDATE instances SET expires_at = ?, next_renew_amount = ?, status = ?, "
                            "suspend_type = NULL, provision_log = NULL WHERE id = ?",
                            {*parseRFC3339(c.expiresNow), c.renewAmountNow, std::string(c.statusNow), instance_});
    // The old status differs from the active one on the row, so a restored status can be told from
    // an untouched one.
    const Json item{{"type", "renewal"},           {"instance_id", instance_},  {"unit_price_cents", 3000},
                    {"old_expires_at", oldExpiry}, {"new_expires_at", renewedTo}, {"old_next_renew_amount", 0},
                    {"old_status", "suspended"},   {"old_suspend_type", "due"}};
    Order o = orderWithItems(Json::array({item}).dump());
    db::Handle(pool()).Exec("UPDATE orders SET total_amount = 3000 WHERE id = ?", {o.ID});
    const std::int64_t before = balance();

    compensateAdvancedPaidOrder(s, o.ID, "task failed");
    const Instance inst = instance();
    EXPECT_EQ(db::FormatRFC3339(*inst.ExpiresAt), c.expiresAfter);
    EXPECT_EQ(inst.Status, c.statusAfter);
    EXPECT_EQ(inst.NextRenewAmount, c.renewAmountAfter);
    EXPECT_EQ(inst.ProvisionLog.has_value(), c.manual) << inst.ProvisionLog.value_or("");
    // The note has to carry the order number, so that whoever handles it can find the refunded
    // order.
    if (c.manual) EXPECT_NE(inst.ProvisionLog->find(o.OutOrderNo), std::string::npos);
    EXPECT_EQ(balance(), before + 3000);
    EXPECT_EQ(db::FindByID<Order>(pool(), o.ID)->Status, "refunded");
  }
}

// 16 compensations of one refused renewal: one refund, one credit, the span taken back once.
TEST_F(AdvancedOrdersTest, ConcurrentCompensationsOfOneRenewalApplyOnce) {
  // Puts the row in the state the renewal wrote, with expiry and amount equal to the item's new
  // values; otherwise the compensation would leave them alone.
  db::Handle(pool()).Exec("UPDATE instances SET expires_at = ?, next_renew_amount = 3000 WHERE id = ?",
                          {*parseRFC3339("2030-01-31T00:00:00Z"), instance_});
  const Json item{{"type", "renewal"},
                  {"instance_id", instance_},
                  {"unit_price_cents", 3000},
                  {"old_expires_at", "2030-01-01T00:00:00Z"},
                  {"new_expires_at", "2030-01-31T00:00:00Z"},
                  {"old_next_renew_amount", 5000},
                  {"old_status", "active"},
                  {"old_suspend_type", nullptr}};
  Order o = orderWithItems(Json::array({item}).dump());
  db::Handle(pool()).Exec("UPDATE orders SET total_amount = 3000 WHERE id = ?", {o.ID});
  std::vector<std::string> out =
      RunConcurrently(16, [&](int) { compensateAdvancedPaidOrder(s, o.ID, "task failed"); }, failureText);
  // Callers that arrive after the refund must also return normally, so all sixteen report ok while
  // the counts below stay at one.
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 16);
  // The order row was inserted without a payment, so one credit gives 10000 + 3000; a second would
  // show as 16000.
  EXPECT_EQ(balance(), 13000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds WHERE order_id = ?", {o.ID}), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs WHERE change_type = 'order_refund'"), 1);
  EXPECT_EQ(db::FormatRFC3339(*instance().ExpiresAt), "2030-01-01T00:00:00Z");
  EXPECT_EQ(instance().NextRenewAmount, 5000);
}

// A refused renewal whose cashback the customer claimed and spent: the compensation still gives
// the money back and takes the reward back into debt (by at most the reward), once among sixteen.
TEST_F(AdvancedOrdersTest, CompensatingARenewalWhoseCashbackWasSpentStillGivesTheMoneyBack) {
  // Without old or new expiry values there is no span to check, which leaves this test to the
  // money and the points.
  const Json item{{"type", "renewal"}, {"instance_id", instance_}, {"unit_price_cents", 3000}};
  Order o = orderWithItems(Json::array({item}).dump());
  db::Handle(pool()).Exec("UPDATE orders SET total_amount = 3000 WHERE id = ?", {o.ID});
  // No points are available although the reward below was worth 300, which is how a claimed and
  // spent cashback looks.
  InsertRow(pool(), "user_memberships", {{"user_id", user_}, {"available_points", 0}, {"total_points", 300}});
  const std::int64_t reward = InsertRow(pool(), "point_rewards",
                                        {{"user_id", user_}, {"order_id", o.ID}, {"instance_id", instance_},
                                         {"source_type", "renewal"}, {"status", "claimed"}, {"points", 300}});
  const std::vector<std::string> out =
      RunConcurrently(16, [&](int) { compensateAdvancedPaidOrder(s, o.ID, "task failed"); }, failureText);
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 16);
  EXPECT_EQ(balance(), 13000);
  // 0 - 300: the debt equals the reward taken back once. Sixteen reversals would give -4800.
  EXPECT_EQ(points(user_), -300);
  EXPECT_EQ(db::FindByID<PointReward>(pool(), reward)->Status, "reversed");
  EXPECT_EQ(db::FindByID<Order>(pool(), o.ID)->Status, "refunded");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM point_logs WHERE user_id = ? AND change_type = 'order_refund'", {user_}), 1);
}

TEST(AdvancedOrderValues, TimesAndDefaultTexts) {
  // Surrounding spaces are ignored and the offset is applied: 11:04:05 at +08:00 is 03:04:05 in
  // UTC.
  EXPECT_EQ(db::FormatRFC3339(*timeValueAny(Json(" 2030-01-02T11:04:05+08:00 "))), "2030-01-02T03:04:05Z");
  // A date without a time is refused like plain words, and a number is not read as a timestamp.
  // Each yields no value instead of an exception.
  for (const Json& bad : {Json(""), Json("2030-01-02"), Json(5), Json(nullptr), Json("soon")}) {
    EXPECT_FALSE(timeValueAny(bad)) << bad.dump();
  }
  EXPECT_EQ(valueOrDefaultString(Json(" week "), "month"), "week");
  EXPECT_EQ(valueOrDefaultString(Json("  "), "month"), "month");
  EXPECT_EQ(valueOrDefaultString(Json(nullptr), "month"), "month");
  // This literal text counts as a missing value, just as null and blank strings do.
  EXPECT_EQ(valueOrDefaultString(Json("<nil>"), "month"), "month");
  // A number is turned into text and does not fall back to the default.
  EXPECT_EQ(valueOrDefaultString(Json(3), "month"), "3");
}

// 16 payments from one balance that covers one: one order, nothing negative, one log.
TEST_F(AdvancedOrdersTest, ConcurrentPaymentsFromOneBalance) {
  // Each payment asks for the full 10000, so the first to succeed leaves nothing for the others.
  std::vector<std::string> out = RunConcurrently(
      16, [&](int) { pay(kItemDiskAddon, 10000, diskQuote(3000)); }, failureText);
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 1);
  // The losers must get the ordinary refusal; a deadlock or other database error would give a
  // different text and break the count.
  EXPECT_EQ(std::count(out.begin(), out.end(), "402 balance not enough"), 15);
  EXPECT_EQ(balance(), 0);
  // A refused payment must leave no order row behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM orders"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_spend_events"), 1);
}

// 16 compensations of one order, then 16 finalisations of another: each applies once.
TEST_F(AdvancedOrdersTest, ConcurrentCompensationsAndFinalisationsApplyOnce) {
  // Paying leaves 6000, and a single refund of 4000 brings back the 10000 expected below.
  const std::int64_t refunded = pay(kItemDiskResize, 4000, diskQuote(3000)).order.ID;
  createDiskAddonRecord(s, user_, instance_, refunded, kDiskKindResize, diskQuote(3000), Json::object(), std::nullopt);
  std::vector<std::string> out =
      RunConcurrently(16, [&](int) { compensateAdvancedPaidOrder(s, refunded, "gone"); }, failureText);
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 16);
  EXPECT_EQ(balance(), 10000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_refunds"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs WHERE change_type = 'order_refund'"), 1);

  // Paid after the first order was refunded, so the balance goes from 10000 to 9000 and finalising
  // must not touch it again.
  const std::int64_t order = pay(kItemDiskAddon, 1000, diskQuote(3000)).order.ID;
  createDiskAddonRecord(s, user_, instance_, order, kDiskKindCreate, diskQuote(3000), Json::object(), std::nullopt);
  out = RunConcurrently(16, [&](int) { finalizeAdvancedPaidOrder(s, order); }, failureText);
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 16);
  // One application gives 5000 + 3000; sixteen would give 53000.
  EXPECT_EQ(instance().NextRenewAmount, 8000);
  EXPECT_EQ(balance(), 9000);
}

TEST_F(AdvancedOrdersTest, RefundingAnActiveDiskEndsItsChargeOnce) {
  const std::int64_t order = pay(kItemDiskAddon, 1000, diskQuote(3000)).order.ID;
  createDiskAddonRecord(s, user_, instance_, order, kDiskKindCreate, diskQuote(3000), Json::object(), std::nullopt);
  // The disk is finalised before it is refunded, so compensation has a recurring charge to remove
  // as well as money to return.
  finalizeAdvancedPaidOrder(s, order);
  ASSERT_EQ(instance().NextRenewAmount, 8000);
  std::vector<std::string> out =
      RunConcurrently(16, [&](int) { compensateAdvancedPaidOrder(s, order, "disk gone"); }, failureText);
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 16);
  // 8000 - 3000, taken off once; repeated by every caller it would fall far below zero.
  EXPECT_EQ(instance().NextRenewAmount, 5000);
  EXPECT_EQ(balance(), 10000);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs WHERE change_type = 'order_refund'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM instance_disk_addons WHERE order_id = ? AND status = 'refunded'", {order}), 1);
}

TEST_F(AdvancedOrdersTest, TheActiveDiskTotalReportsADatabaseFailure) {
  // A copy of the service, so replacing its handle leaves the fixture's own service connected.
  Service off = s;
  off.db = db::Handle();
  // The failure must surface as an exception, since a total of 0 would look like an instance with
  // no active disks.
  EXPECT_THROW(activeDiskAddonTotal(off, instance_), db::Error);
}

}  // namespace
}  // namespace orv::commerce::testing
