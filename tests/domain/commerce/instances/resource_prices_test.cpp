// A GB of disk is priced per 30 days: on every billing cycle a new disk or a resize costs, for the
// time left and in the renewal price, its price x size x the cycle's length / 30 days.
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/instances/paid_changes.h"
#include "paid_changes_fixture.h"

namespace orv::commerce::testing {
namespace {

using testsupport::JsonReply;

TEST(ResourcePrices, APer30DayPriceIsScaledToTheCycleRoundedUp) {
  struct Case {
    const char* cycle;
    std::int64_t per30Days;
    std::optional<std::int64_t> perCycle;
  };
  for (const Case& c : {Case{"monthly", 5000, 5000}, Case{" annually ", 5000, 60834}, Case{"yearly", 30, 365},
                        Case{"one_time", 5000, 608334}, Case{"hourly", 5000, 7}, Case{"hourly", 720, 1},
                        Case{"hourly", 721, 2}, Case{"weekly", 3000, 700}, Case{"monthly", 0, 0},
                        Case{"monthly", -5, 0}, Case{"one_time", INT64_MAX, std::nullopt},
                        // A word that is no cycle prices nothing (it once cost 30 days' worth).
                        Case{" Annually ", 5000, std::nullopt}, Case{"fortnightly", 5000, std::nullopt}}) {
    EXPECT_EQ(resourcePriceForCycle(c.per30Days, c.cycle), c.perCycle) << c.cycle << " " << c.per30Days;
  }
}

class ResourcePricesTest : public PaidChangesTest {
 protected:
  void SetUp() override {
    PaidChangesTest::SetUp();
    testsupport::SeedSettingRaw(pool(), "disk.price_per_gb_cents", "50");
    SetBalance(10'000'000);
    // The node lists disk 9 of the instance; it was bought here at 10 GB.
    node_.Script("GET", "/clouds/12", JsonReply(200, {{"data", {{"id", 12}, {"status", "on"},
                                                                {"disk", {{{"id", 9}, {"size", 10}}}}}}}));
  }
};

// 100 GB at 50 a GB for 30 days, on a server whose cycle has just begun: the charge for the time
// left and the amount added to the renewal price are 5,000 x the cycle's length / 30 days.
TEST_F(ResourcePricesTest, DisksCostTheirCyclesShareOfTheMonthlyPrice) {
  struct Case {
    const char* cycle;
    double wanted;  // 5,000 x cycle length / 30 days
  };
  for (const Case& c : {Case{"hourly", 5000.0 / 720}, Case{"monthly", 5000}, Case{"annually", 5000.0 * 365 / 30},
                        Case{"one_time", 5000.0 * 3650 / 30}}) {
    for (const bool resize : {false, true}) {
      SCOPED_TRACE(std::string(c.cycle) + (resize ? " resize" : " new disk"));
      const std::int64_t id =
          Server(std::nullopt, c.cycle, 1000, {{"expires_at", db::Now() + *cycleDuration(c.cycle)}});
      if (resize) {
        ActiveDisk(id, 0, {{"upstream_disk_id", std::int64_t{9}}, {"size_gb", std::int64_t{10}},
                           {"target_size_gb", std::int64_t{10}}});
      }
      const std::int64_t balance = Balance();
      const Reply r = resize ? Do("PUT", Path(id, "/disks/9/resize"), Json{{"size", 110}})
                             : Do("POST", Path(id, "/disks"), Json{{"size", 100}});
      ASSERT_EQ(r.status, 200) << r.body.dump();
      const double charged = static_cast<double>(balance - Balance());
      EXPECT_NEAR(charged, c.wanted, 1.0);
      EXPECT_EQ(r.data()["charged"].get<std::int64_t>(), balance - Balance());
      EXPECT_NEAR(static_cast<double>(Load(id).NextRenewAmount - 1000), c.wanted, 1.0);
      EXPECT_NEAR(r.data()["recurring_amount"].get<double>(), c.wanted, 1.0);
      db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
    }
  }
}


// Several cycles prepaid: a disk bought or grown with 30 days left of an hourly server costs its
// price per 30 days for that time, within a cent, not its hourly price rounded up 720 times.
TEST_F(ResourcePricesTest, TheTimeLeftIsChargedFromThePricePer30DaysRoundedOnce) {
  for (const std::int64_t gb : {1, 20}) {
    for (const bool resize : {false, true}) {
      SCOPED_TRACE(std::to_string(gb) + (resize ? " GB more" : " GB new"));
      const std::int64_t id = Server(30, "hourly", 100);
      if (resize) {
        ActiveDisk(id, 0, {{"upstream_disk_id", std::int64_t{9}}, {"size_gb", std::int64_t{10}},
                           {"target_size_gb", std::int64_t{10}}});
      }
      const std::int64_t balance = Balance();
      const Reply r = resize ? Do("PUT", Path(id, "/disks/9/resize"), Json{{"size", 10 + gb}})
                             : Do("POST", Path(id, "/disks"), Json{{"size", gb}});
      ASSERT_EQ(r.status, 200) << r.body.dump();
      const double left = std::chrono::duration<double>(*Load(id).ExpiresAt - db::Now()).count();
      const double fair = 50.0 * static_cast<double>(gb) * left / (30.0 * 86400);
      EXPECT_NEAR(static_cast<double>(balance - Balance()), fair, 1.0);
      db::Handle(pool()).Exec("UPDATE instances SET status = 'terminated' WHERE id = ?", {id});
    }
  }
}

}  // namespace
}  // namespace orv::commerce::testing
