// Prices of paid instance changes: the period table, the exact pro rata charge, the upgrade
// products and the three quotes through the routes.
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/instances/paid_changes.h"
#include "paid_changes_fixture.h"

namespace orv::commerce::testing {
namespace {

TEST(PaidChangePricing, ChargesAreExactIntegersForAllTheTimeLeft) {
  constexpr std::int64_t day = 86400;
  struct Case {
    const char* cycle;
    std::int64_t daysLeft;
    std::int64_t diff;
    std::int64_t charge;
  };
  for (const Case& c : {Case{"monthly", 15, 3000, 1500}, Case{"yearly", 73, 3000, 600},
                        Case{"monthly", 23, 300, 230},  // a binary ratio gives 231
                        // Time paid ahead is charged too, however many periods it is.
                        Case{"monthly", 45, 3000, 4500}, Case{"monthly", 1079, 1000, 35967},
                        Case{"yearly", 730, 3000, 6000}, Case{" semiannually ", 90, 3000, 1500},
                        Case{"semi_annually", 90, 3000, 1500}, Case{"daily", 1, 777, 777}, Case{"weekly", 7, 700, 700},
                        Case{"biennially", 365, 3000, 1500}, Case{"monthly", 15, -3000, 0},
                        Case{"monthly", 1, 1, 1}, Case{"annually", 1, INT64_MAX, INT64_MAX / 365 + 1}}) {
    RemainingCycle left{c.daysLeft * day, c.daysLeft, billingPeriodSeconds(c.cycle)};
    EXPECT_EQ(chargeForTimeLeft(left, c.diff), c.charge) << c.cycle << " " << c.daysLeft;
  }
  // A word that is no cycle has no period: nothing is charged as a share of a guessed one.
  for (const char* word : {"half_year", "quarter", "annual", " Semiannually ", "Hourly", ""}) {
    try {
      billingPeriodSeconds(word);
      ADD_FAILURE() << "'" << word << "' has a period";
    } catch (const HTTPError& e) {
      EXPECT_EQ(e.Status, 409) << word;
    }
  }
  EXPECT_EQ(chargeForTimeLeft(RemainingCycle{}, 3000), 0);
  // A charge beyond int64 is the largest one, which no balance pays.
  EXPECT_EQ(chargeForTimeLeft(RemainingCycle{3650 * day, 3650, day}, INT64_MAX), INT64_MAX);
  // An hourly period is one hour: half an hour left costs half the difference.
  for (const char* hourly : {"hourly", " hourly "}) {
    EXPECT_EQ(billingPeriodSeconds(hourly), 3600) << hourly;
    EXPECT_EQ(chargeForTimeLeft(RemainingCycle{1800, 1, billingPeriodSeconds(hourly)}, 3000), 1500) << hourly;
  }
}

// The period a charge is a share of is the time one cycle adds to the expiry, for every word an
// instance may carry (a cycle is the product price's own word): a change bought right at the start
// of a cycle costs the whole difference for that cycle, neither more nor less.
TEST(PaidChangePricing, TheChargedPeriodIsTheCycleTheExpiryGrants) {
  const db::Time now = db::Now();
  for (const char* cycle : {"hourly", "daily", "weekly", "monthly", "quarterly", "semiannually", "semi_annually",
                            "yearly", " annually ", "biennially", "triennially", "one_time"}) {
    Instance inst;
    inst.Cycle = cycle;
    inst.ExpiresAt = expiryAfterCycles(now, cycle, 1);  // as provisioning sets it
    const RemainingCycle left = remainingCycle(&inst, now);
    EXPECT_EQ(left.period, cycleDuration(cycle)->count()) << "'" << cycle << "'";
    EXPECT_EQ(left.period, left.seconds) << "'" << cycle << "'";
    EXPECT_EQ(chargeForTimeLeft(left, 3000), 3000) << "'" << cycle << "'";
  }
}

TEST(PaidChangePricing, RemainingCycleCountsWholeSecondsAndDaysRoundedUp) {
  const db::Time now = db::Now();
  Instance inst;
  inst.Cycle = "monthly";
  EXPECT_EQ(remainingCycle(&inst, now).seconds, 0);  // no expiry
  inst.ExpiresAt = now - std::chrono::seconds(5);
  EXPECT_EQ(remainingCycle(&inst, now).days, 0);
  inst.ExpiresAt = now + std::chrono::hours(25) + std::chrono::milliseconds(900);
  const RemainingCycle left = remainingCycle(&inst, now);
  EXPECT_EQ(left.seconds, 25 * 3600);
  EXPECT_EQ(left.days, 2);
  EXPECT_EQ(left.period, 30 * 86400);
  EXPECT_EQ(remainingCycle(nullptr, now).seconds, 0);
}

TEST(PaidChangePricing, DisplayIntegersReadLikeAScan) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::int64_t> want;
  };
  for (const Case& c : {Case{"100Mbps", 100}, Case{" 20 M", 20}, Case{"-5", -5}, Case{"+7x", 7}, Case{"0x1F", 31},
                        Case{"0b101", 5}, Case{"0o17", 15}, Case{"010", 8}, Case{"0", 0}, Case{"Mbps", std::nullopt},
                        Case{"  ", std::nullopt}, Case{std::nullopt, std::nullopt},
                        Case{"99999999999999999999", std::nullopt}}) {
    EXPECT_EQ(parseProductDisplayInt(c.text), c.want) << c.text.value_or("<none>");
  }
}

TEST_F(PaidChangesTest, UpgradeQuotesFollowTheInstanceCycleAndDisks) {
  struct Case {
    const char* cycle;
    std::optional<int> days;
    std::int64_t unit;
    std::int64_t charge;
    bool downgrade;
  };
  for (const Case& c : {Case{"monthly", 15, 5000, 1500, false}, Case{"yearly", 73, 5000, 600, false},
                        Case{"monthly", 23, 7700, 230, false}, Case{"monthly", 45, 5000, 4500, false},
                        Case{"semiannually", 90, 5000, 1500, false}, Case{"monthly", 15, 9000, 0, true}}) {
    const std::int64_t id = Server(c.days, c.cycle, c.unit);
    ActiveDisk(id, 1000);
    Reply r = Do("POST", Path(id, "/upgrade/quote"), Json{{"product_id", target_}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    const Json& q = r.data();
    EXPECT_EQ(q["current_charge"], c.charge) << c.cycle << " " << c.days.value_or(0);
    EXPECT_EQ(q["pay_amount"], c.charge);
    EXPECT_EQ(q["is_downgrade"], c.downgrade);
    EXPECT_EQ(q["current_unit_price"], c.unit);
    EXPECT_EQ(q["current_product"]["cycle_price"], c.unit);
    EXPECT_EQ(q["new_unit_price"], 8000);
    EXPECT_EQ(q["price_diff_cents"], 8000 - c.unit);
    EXPECT_EQ(q["new_renew_amount"], 9000);
    EXPECT_EQ(q["disk_addon_amount"], 1000);
    // The quote shows the time it charges for.
    if (c.days && *c.days > 0) {
      EXPECT_NEAR(q["remaining_seconds"].get<double>(), *c.days * 86400.0, 5.0);
      EXPECT_EQ(q["period_seconds"], billingPeriodSeconds(c.cycle));
      EXPECT_EQ(q["charged_until"], db::FormatRFC3339(*Load(id).ExpiresAt));
    } else {
      EXPECT_EQ(q["remaining_seconds"], 0);
    }
  }
  // Without an expiry, or past it, the upgrade itself is refused, and so is its quote (it once
  // answered a charge of 0).
  for (const auto& [days, detail] : {std::pair{std::optional<int>{}, kPaidChangeNoExpiry},
                                     std::pair{std::optional<int>{-2}, kPaidChangeExpired}}) {
    const std::int64_t id = Server(days, "monthly", 5000);
    Reply r = Do("POST", Path(id, "/upgrade/quote"), Json{{"product_id", target_}});
    EXPECT_EQ(r.status, 409) << r.body.dump();
    EXPECT_EQ(r.detail(), detail);
  }
}

TEST_F(PaidChangesTest, UpgradeQuoteTargetRules) {
  const std::int64_t id = Server();
  const std::int64_t otherGroup = testsupport::SeedProduct(pool(), {}, "monthly", 90.0).product_id;
  const std::int64_t inactive = Package(90.0, {{"status", "inactive"}});
  const std::int64_t noMonthly = testsupport::SeedProduct(pool(), {{"group_id", group_}}, "yearly", 90.0).product_id;
  struct Case {
    Json body;
    int status;
    std::string detail;
  };
  for (const Case& c :
       {Case{Json{{"product_id", std::to_string(target_)}, {"target_product_id", cheaper_}}, 200, ""},
        Case{Json{{"product_id", nullptr}, {"target_product_id", target_}}, 200, ""},
        Case{Json{{"payload", Json{{"target_product_id", target_}}}}, 200, ""},
        Case{Json::object(), 400, "a different target product is required"},
        Case{Json{{"product_id", current_}}, 400, "a different target product is required"},
        Case{Json{{"product_id", "abc"}, {"target_product_id", target_}}, 400, "a different target product is required"},
        Case{Json{{"product_id", otherGroup}}, 400, "target product is not available for this instance"},
        Case{Json{{"product_id", inactive}}, 400, "target product is not available for this instance"},
        Case{Json{{"product_id", noMonthly}}, 400, "current billing cycle is not available for package switching"}}) {
    Reply r = Do("POST", Path(id, "/upgrade/quote"), c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << r.body.dump();
    if (c.status == 200) {
      EXPECT_EQ(r.data()["target_product_id"], target_);
    } else {
      EXPECT_EQ(r.detail(), c.detail) << c.body.dump();
    }
  }
  // Amounts a client sends are not read.
  Reply r = Do("POST", Path(id, "/upgrade/quote"),
               Json{{"product_id", target_}, {"current_charge", 1}, {"new_unit_price", 1}, {"amount_cents", 1}});
  EXPECT_EQ(r.data()["current_charge"], 1500);
  EXPECT_EQ(Do("POST", Path(id + 100, "/upgrade/quote"), Json{{"product_id", target_}}).status, 404);
}

TEST_F(PaidChangesTest, UpgradeProductsListTheGroupByPrice) {
  const std::int64_t id = Server();
  Package(80.0, {{"status", "inactive"}});
  const std::int64_t yearlyOnly =
      testsupport::SeedProduct(pool(), {{"group_id", group_}}, "yearly", 1.0).product_id;
  const std::int64_t sameAsTarget = Package(80.0);
  Reply r = Do("GET", Path(id, "/upgrade/products"));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  std::vector<std::int64_t> ids;
  for (const Json& e : r.data()) ids.push_back(e["id"].get<std::int64_t>());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{product_, cheaper_, target_, sameAsTarget}));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), yearlyOnly), 0);
  const Json& t = r.data()[2];
  EXPECT_EQ(t["cycle"], "monthly");
  EXPECT_EQ(t["cycle_price"], 8000);
  EXPECT_EQ(t["monthly_price"], 80.0);
  EXPECT_TRUE(t["description"].is_null());

  // The entry of a package with display texts.
  db::Handle(pool()).Exec("UPDATE instances SET product_id = ? WHERE id = ?", {target_, id});
  r = Do("GET", Path(id, "/upgrade/products"));
  const Json& e = r.data()[2];
  ASSERT_EQ(e["id"], current_);
  EXPECT_EQ(e["bandwidth"], 100);
  EXPECT_EQ(e["memory"], 2048);
  EXPECT_EQ(e["bandwidth_display"], "100Mbps");
  EXPECT_EQ(e["memory_display"], "2GB");
}

TEST_F(PaidChangesTest, DiskQuotes) {
  const std::int64_t id = Server(10, "monthly", 5000);
  struct Case {
    Json body;
    std::optional<std::string> price;  // the stored setting text
    std::int64_t size, recurring, charge;
  };
  for (const Case& c : {Case{Json{{"size", 30}}, std::nullopt, 30, 3000, 1000},
                        Case{Json{{"capacity", 30}}, "\"250\"", 30, 7500, 2500},
                        Case{Json{{"size", 10.9}}, std::nullopt, 10, 1000, 334},
                        Case{Json{{"size", nullptr}, {"disk_size", "12"}}, "100", 12, 1200, 400},
                        // A price outside its rule (negative) is not read: the default, never free disks.
                        Case{Json{{"size", 30}}, "-5", 30, 3000, 1000},
                        Case{Json{{"size", 30}}, "\"abc\"", 30, 3000, 1000},
                        Case{Json{{"size", 30}}, "0", 30, 0, 0},
                        Case{Json{{"size", 30}, {"current_charge", 1}, {"recurring_amount", 1}}, std::nullopt, 30,
                             3000, 1000}}) {
    testsupport::SeedSettingRaw(pool(), "disk.price_per_gb_cents", c.price);
    if (!c.price) db::Handle(pool()).Exec("DELETE FROM system_settings WHERE `key` = 'disk.price_per_gb_cents'");
    Reply r = Do("POST", Path(id, "/disks/quote"), c.body);
    ASSERT_EQ(r.status, 200) << c.body.dump() << r.body.dump();
    EXPECT_EQ(r.data()["size"], c.size) << c.body.dump();
    EXPECT_EQ(r.data()["recurring_amount"], c.recurring) << c.body.dump();
    // Priced from the price per 30 days over the time left, rounded once: within a cent.
    EXPECT_NEAR(r.data()["current_charge"].get<double>(), static_cast<double>(c.charge), 1.0) << c.body.dump();
    EXPECT_EQ(r.data()["next_renew_amount"], c.recurring + 5000);
    EXPECT_EQ(r.data()["remaining_days"], 10);
    EXPECT_NEAR(r.data()["remaining_seconds"].get<double>(), 10 * 86400.0, 5.0);
  }
  // A size whose price leaves int64 is refused like any other size that cannot be bought.
  for (const Json& body : {Json::object(), Json{{"size", 0}}, Json{{"size", -3}}, Json{{"size", "x"}},
                           Json{{"size", INT64_MAX}}, Json{{"size", INT64_MAX / 50}}}) {
    Reply r = Do("POST", Path(id, "/disks/quote"), body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(r.detail(), "disk size must be positive");
  }
}

TEST_F(PaidChangesTest, ResizeIsPricedFromTheSizeTheServerKnows) {
  // The node lists disk 8 at 40 GB; the package's data disk (100 GB) is another disk.
  node_.Script("GET", "/clouds/12", testsupport::JsonReply(200, {{"data", {{"id", 12}, {"status", "on"},
                                                                         {"disk", {{{"id", 8}, {"size", 40}}, {{"id", 3}}}}}}}));
  const std::int64_t id = Server(10, "monthly", 5000, {{"data_disk_size", std::int64_t{100}}});
  ActiveDisk(id, 2000, {{"upstream_disk_id", std::int64_t{7}}, {"size_gb", std::int64_t{20}},
                        {"target_size_gb", std::int64_t{20}}});
  struct Case {
    std::int64_t disk;
    Json body;
    std::int64_t current, delta;
  };
  for (const Case& c : {Case{7, Json{{"size", 50}, {"current_size", 1000}}, 20, 30},
                        Case{7, Json{{"capacity", 50}, {"source_size", 49}}, 20, 30},
                        Case{8, Json{{"size", 50}}, 40, 10}}) {  // not bought here: the node's listing of it
    Reply r = Do("POST", Path(id, "/disks/" + std::to_string(c.disk) + "/resize/quote"), c.body);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(r.data()["current_size"], c.current);
    EXPECT_EQ(r.data()["delta_size"], c.delta);
    EXPECT_EQ(r.data()["billable_size"], c.delta);
    EXPECT_EQ(r.data()["target_size"], 50);
    EXPECT_EQ(r.data()["recurring_amount"], c.delta * 100);
    EXPECT_EQ(r.data()["diskid"], c.disk);
  }
  // Not above the known size, or so far out that the growth or its price leaves int64.
  for (const Json& body : {Json{{"size", 20}}, Json{{"size", INT64_MIN}}, Json{{"size", INT64_MAX}}}) {
    Reply r = Do("POST", Path(id, "/disks/7/resize/quote"), body);
    EXPECT_EQ(r.status, 400) << body.dump();
    EXPECT_EQ(r.detail(), "target disk size must be greater than current size") << body.dump();
  }
  Reply r;

  // Its size known nowhere (the node lists disk 3 without one, disk 5 not at all): refused, never
  // priced from another disk or as the whole target.
  const std::int64_t bare = Server(10, "monthly", 5000, {{"data_disk_size", std::int64_t{100}}});
  for (const char* disk : {"3", "5"}) {
    r = Do("POST", Path(bare, std::string("/disks/") + disk + "/resize/quote"), Json{{"size", 50}, {"current_size", 45}});
    EXPECT_EQ(r.status, 409) << disk << r.body.dump();
    EXPECT_EQ(r.detail(), std::string(kDiskSizeUnknown));
  }
}

}  // namespace
}  // namespace orv::commerce::testing
