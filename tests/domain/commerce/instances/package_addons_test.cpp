// A package change keeps the slider add-ons the server was bought with: the quote compares each
// package with them, the renewal price keeps them at the target's prices, the node is sent the
// bought values, and a target that cannot hold them is refused before anything is paid or sent.
#include "domain/commerce/instances/paid_changes.h"
#include "domain/commerce/orders/snapshot.h"
#include "domain/commerce/provision/product_config.h"
#include "domain/commerce/upstream/plugin_manage.h"
#include "paid_changes_fixture.h"

namespace orv::commerce::testing {
namespace {

using testsupport::RunConcurrently;

// Packages S (10.00 a month, 100.00 a year) and its group's targets, each with the cycles priced.
class PackageAddOnsTest : public PaidChangesTest {
 protected:
  void SetUp() override {
    PaidChangesTest::SetUp();
    SetBalance(1'000'000);
    s_ = Plan(10, 100);
    OfferDiskSlider(s_);
    t_ = Plan(20, 200);  // the same slider
    OfferDiskSlider(t_);
    cheap_ = Plan(5, 50);  // the same slider at half the price
    OfferDiskSlider(cheap_, 0.5);
    bare_ = Plan(20, 200);  // no slider: a fixed disk
    db::Handle(pool()).Exec("UPDATE products SET provision_config = ? WHERE id = ?",
                            {R"([{"def": "disk", "type": "fixed", "value": 20}])", bare_});
    small_ = Plan(20, 200);  // the slider ends below what was bought
    OfferDiskSlider(small_, 1.0, 50);
  }

  std::int64_t Plan(double monthly, double annually) {
    const std::int64_t id = testsupport::SeedProduct(pool(), {{"group_id", group_}}, "monthly", monthly).product_id;
    testsupport::SeedPricing(pool(), id, "annually", annually);
    return id;
  }
  // S bought with the disk at `disk`: 10.00 + (disk - 10) x 1.00 a month, scaled to the cycle.
  std::int64_t BoughtS(const std::string& cycle, std::int64_t disk = 100) {
    const std::int64_t month = 1000 + (disk - 10) * 100;
    const std::int64_t unit = cycle == "monthly" ? month : 10000 + (disk - 10) * 100 * 365 / 30;
    return SoldServer(s_, Json{{"disk", disk}}, unit, 15, cycle);
  }
  std::size_t Upgrades() { return node_.Calls("POST", "/clouds/12/upgrade").size(); }

  std::int64_t s_ = 0, t_ = 0, cheap_ = 0, bare_ = 0, small_ = 0;
};

// {the same slider, the same slider cheaper, no slider, a slider ending below the bought value} x
// {monthly, annually}, S bought with the disk at 100 (10.00 + 90.00 a month; 100.00 + 1,095.00 a
// year): a target with the slider costs its price plus the same add-on at its own slider price,
// the difference is charged for the time left (0 when it is lower), the renewal price keeps the
// add-on and the node gets disk=100; the other two are refused with nothing charged or sent.
TEST_F(PackageAddOnsTest, APackageChangeKeepsTheAddOnsBought) {
  struct Case {
    const char* cycle;
    std::int64_t* target;
    int status;
    std::int64_t newUnit;  // the target with the add-on, a period
    std::int64_t diff;     // newUnit - what the server costs now
    std::string refusal;
    std::int64_t addonPer30Days = 0;  // the add-on on the target, which renewals charge by
  };
  const std::string lacks = "target product does not offer 数据盘, which this instance holds at 100";
  const std::string outside = "target product does not allow 数据盘 at 100, which this instance holds";
  const Case cases[] = {
      {"monthly", &t_, 200, 2000 + 9000, 1000, "", 9000},
      {"annually", &t_, 200, 20000 + 109500, 10000, "", 9000},
      {"monthly", &cheap_, 200, 500 + 4500, -5000, "", 4500},
      {"annually", &cheap_, 200, 5000 + 54750, -59750, "", 4500},
      {"monthly", &bare_, 409, 0, 0, lacks},
      {"annually", &bare_, 409, 0, 0, lacks},
      {"monthly", &small_, 409, 0, 0, outside},
      {"annually", &small_, 409, 0, 0, outside},
  };
  for (const Case& c : cases) {
    const std::int64_t target = *c.target;
    SCOPED_TRACE(std::string(c.cycle) + " to product " + std::to_string(target));
    const std::int64_t id = BoughtS(c.cycle);
    const Instance before = Load(id);
    const std::int64_t balance = Balance();
    const std::size_t orders = Orders().size(), sent = Upgrades();

    const Reply quote = Do("POST", Path(id, "/upgrade/quote"), Json{{"product_id", target}});
    const Reply r = Do("POST", Path(id, "/upgrade"), Json{{"product_id", target}});
    ASSERT_EQ(quote.status, c.status) << quote.body.dump();
    ASSERT_EQ(r.status, c.status) << r.body.dump();
    if (c.status != 200) {
      EXPECT_EQ(quote.detail(), c.refusal);
      EXPECT_EQ(r.detail(), c.refusal);
      EXPECT_EQ(Balance(), balance);
      EXPECT_EQ(Orders().size(), orders);
      EXPECT_EQ(Upgrades(), sent);
      EXPECT_EQ(Load(id).ProductID, s_);
      EXPECT_EQ(Load(id).NextRenewAmount, before.NextRenewAmount);
      continue;
    }
    EXPECT_EQ(quote.data()["new_unit_price"], c.newUnit);
    EXPECT_EQ(quote.data()["price_diff_cents"], c.diff);
    EXPECT_EQ(quote.data()["slider_values"], (Json{{"disk", 100}}));
    // Charged the difference for the time left its own quote saw.
    const Json paid = Json::parse(Orders().back().ItemsSnapshot.bytes()).at(0)["detail"]["quote"];
    EXPECT_EQ(paid["price_diff_cents"], c.diff);
    const RemainingCycle left{paid["remaining_seconds"].get<std::int64_t>(), 0,
                              paid["period_seconds"].get<std::int64_t>()};
    EXPECT_EQ(r.data()["charged"], chargeForTimeLeft(left, c.diff));
    EXPECT_EQ(Balance(), balance - chargeForTimeLeft(left, c.diff));
    if (c.diff > 0) EXPECT_GT(r.data()["charged"].get<std::int64_t>(), 0);
    const Instance after = Load(id);
    EXPECT_EQ(after.ProductID, target);
    EXPECT_EQ(after.UnitPrice, c.newUnit);
    EXPECT_EQ(after.NextRenewAmount, c.newUnit);
    EXPECT_EQ(soldAddonCentsPer30Days(after), c.addonPer30Days);
    ASSERT_EQ(Upgrades(), sent + 1);
    EXPECT_EQ(node_.Calls("POST", "/clouds/12/upgrade").back().Value("disk"), "100");
  }
}

// A value at the slider's minimum was not bought on top of the package: a target without the
// slider takes it with its own disk. A value above it that the target allows is kept and priced.
TEST_F(PackageAddOnsTest, NothingBoughtOnTopIsNoReasonToRefuse) {
  Reply r = Do("POST", Path(BoughtS("monthly", 10), "/upgrade"), Json{{"product_id", bare_}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["new_unit_price"], 2000);
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/upgrade").back().Value("disk"), "20");

  const std::int64_t id = BoughtS("monthly", 50);
  r = Do("POST", Path(id, "/upgrade"), Json{{"product_id", small_}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.data()["new_unit_price"], 2000 + 4000);
  EXPECT_EQ(Load(id).NextRenewAmount, 6000);
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/upgrade").back().Value("disk"), "50");
}

// Which line of its order sold a server: the one the checkout marker names; without it, the lines
// of the product it was bought as when they agree; never a guess between lines that differ.
TEST(SoldLineOfInstance, TheLineIsTheOneThatSoldTheServer) {
  auto line = [](std::int64_t cartItem, std::int64_t product, std::int64_t disk) {
    return Json{{"cart_item_id", cartItem}, {"product_id", product}, {"slider_values", {{"disk", disk}}}};
  };
  const Json upgrade{{"type", "package_upgrade"}, {"instance_id", 5}, {"product_id", 3}};
  struct Case {
    const char* name;
    Json items;
    Json checkout;  // the instance's local_stock_checkout marker
    soldLineMatch want;
    std::int64_t cartItem;  // of the line found
  };
  const Case cases[] = {
      {"named by the marker", Json::array({line(1, 3, 20), line(2, 3, 90)}),
       Json{{"product_id", 3}, {"cart_item_id", 2}}, soldLineMatch::found, 2},
      {"the marker names no line", Json::array({line(1, 3, 20)}), Json{{"product_id", 3}, {"cart_item_id", 9}},
       soldLineMatch::ambiguous, 0},
      {"one line of the product bought", Json::array({upgrade, line(1, 4, 20), line(2, 3, 90)}),
       Json{{"product_id", 3}}, soldLineMatch::found, 2},
      {"lines that agree", Json::array({line(1, 3, 90), line(2, 3, 90)}), Json{{"product_id", 3}},
       soldLineMatch::found, 1},
      {"lines that differ", Json::array({line(1, 3, 20), line(2, 3, 90)}), Json{{"product_id", 3}},
       soldLineMatch::ambiguous, 0},
      {"no line of that product", Json::array({line(1, 4, 20)}), Json{{"product_id", 3}}, soldLineMatch::none, 0},
      {"no marker: the current product", Json::array({line(1, 8, 20)}), nullptr, soldLineMatch::found, 1},
  };
  for (const Case& c : cases) {
    Instance inst;
    inst.ProductID = 8;  // another package since
    if (!c.checkout.is_null()) inst.UpstreamPayload = db::JSONRaw(Json{{"local_stock_checkout", c.checkout}}.dump());
    const soldLine got = soldLineOfInstance(c.items, inst);
    EXPECT_EQ(got.match, c.want) << c.name;
    if (c.want == soldLineMatch::found) EXPECT_EQ(got.item["cart_item_id"], c.cartItem) << c.name;
  }
  // A plugin's bridge reads the server's own line, also after a package change.
  Instance inst;
  inst.ProductID = 8;
  inst.UpstreamPayload = db::JSONRaw(R"({"local_stock_checkout": {"product_id": 3, "cart_item_id": 2}})");
  const Json items = Json::array({line(1, 8, 20), line(2, 3, 90)});
  EXPECT_EQ(snapshotForManagedInstance(items.dump(), inst)["cart_item_id"], 2);
}

// An order whose lines of the product sold different values, without a marker naming the line:
// the change is refused, never priced from a guess.
TEST_F(PackageAddOnsTest, LinesThatCannotBeToldApartAreRefused) {
  const std::int64_t id = BoughtS("monthly");
  const Order bought = *db::FindByID<Order>(db::Handle(pool()), Load(id).OrderID);
  const Json lineOf = Json::parse(bought.ItemsSnapshot.bytes()).at(0);
  Json other = lineOf;
  other["cart_item_id"] = 1;
  other["slider_values"] = Json{{"disk", 20}};
  db::Handle(pool()).Exec("UPDATE orders SET items_snapshot = ? WHERE id = ?",
                          {Json::array({other, lineOf}).dump(), Load(id).OrderID});
  db::Handle(pool()).Exec("UPDATE instances SET upstream_payload = ? WHERE id = ?",
                          {R"({"local_stock_checkout": {"product_id": )" + std::to_string(s_) + "}}", id});
  for (const char* route : {"/upgrade/quote", "/upgrade"}) {
    const Reply r = Do("POST", Path(id, route), Json{{"product_id", t_}});
    EXPECT_EQ(r.status, 409) << route;
    EXPECT_EQ(r.detail(), std::string(kSoldLineUnknown)) << route;
  }
  EXPECT_EQ(Balance(), 1'000'000);
  EXPECT_EQ(Upgrades(), 0u);
}

// 16 changes of one server holding an add-on at once: one is charged the like-with-like
// difference, once; the node gets one upgrade with the bought disk.
TEST_F(PackageAddOnsTest, ConcurrentChangesKeepingAddOnsChargeOnce) {
  const std::int64_t id = BoughtS("monthly");
  SetBalance(1000);  // more than the 500 or so the change costs, less than two of it
  std::vector<std::string> out = RunConcurrently(16, [&](int) {
    const Reply r = Do("POST", Path(id, "/upgrade"), Json{{"product_id", t_}});
    if (r.status != 200) throw std::runtime_error(std::to_string(r.status) + " " + r.detail());
  });
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 1);
  ASSERT_EQ(Orders().size(), 2u);  // the purchase and one change
  const std::int64_t charged = Orders().back().TotalAmount;
  EXPECT_NEAR(static_cast<double>(charged), 500.0, 1.0);
  EXPECT_EQ(Balance(), 1000 - charged);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ?", {user_}), 1);
  ASSERT_EQ(Upgrades(), 1u);
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/upgrade").front().Value("disk"), "100");
  EXPECT_EQ(Load(id).NextRenewAmount, 11000);
}

}  // namespace
}  // namespace orv::commerce::testing
