// Self-purchase rewards, spend events and the member level against a real database: the reward
// arithmetic, what is written once, the level recalculation, the quarter boundary in
// Asia/Shanghai, and concurrent writers of the same order's records.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <date/date.h>

#include "db/handle.h"
#include "db/record.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/orders/points_ledger.h"
#include "domain/commerce/orders/rewards.h"
#include "domain/commerce/orders/coupon_fixture.h"
#include "domain/commerce/orders/lock_probe.h"
#include "support/concurrent.h"
#include "support/db_fixture.h"

namespace orv::commerce {
namespace {

using testing::ExpectLockedFirst;
using testing::SeedMembership;
using testsupport::InsertRow;
using testsupport::RunConcurrently;

// The rate is in hundredths of a percent, so 1500 means 15.00%, and minSpent is in cents like the
// spend it is compared with. The returned id is what a membership row stores as its level.
std::int64_t seedLevel(db::Pool& pool, std::int64_t rank, std::int64_t minSpent, std::int64_t cashbackRate,
                       bool enabled = true) {
  return InsertRow(pool, "member_levels",
                   {{"name", "L" + std::to_string(rank)},
                    {"level", rank},
                    {"min_total_spent", minSpent},
                    {"points_cashback_rate", cashbackRate},
                    {"enabled", enabled}});
}

// Sets only the id and the base amount, the weight by which the paid sum is shared out. No
// instances row is written, so the ids in these tests exist only in memory.
createdInstance instanceWithBase(std::int64_t id, std::int64_t base) {
  createdInstance ci;
  ci.instance.ID = id;
  ci.baseAmount = base;
  return ci;
}

class RewardsTest : public testsupport::DatabaseTest {
 protected:
  // Bound to the pool, so a call through s is not part of a test's own transaction. Tests that
  // need that bind a copy to the transaction with withDB.
  Service s = NewService(pool(), redis::Client(), nullptr);
  std::int64_t buyer = 5;

  // Ordered by id, so rows come back in the order they were inserted and a test can match rows[i]
  // with the i-th input.
  std::vector<PointReward> rewards() { return db::Find<PointReward>(pool(), "ORDER BY id"); }
  std::vector<UserSpendEvent> events() { return db::Find<UserSpendEvent>(pool(), "ORDER BY id"); }
  // The result is dereferenced without a check, so the row must exist: either the test seeded it
  // or an earlier spend event created it.
  UserMembership membership(std::int64_t user) {
    return *db::FindOne<UserMembership>(pool(), "WHERE user_id = ?", {user});
  }
};

// The reward is first cut down to whole cents and only then multiplied by ten. 999 cents at 150
// give 999 * 150 / 10000 = 14.985, so 14 cents and 140 points; rounding the points directly would
// give 149.
TEST(SelfPurchaseRewardTest, CentsRoundDownBeforeTheyBecomePoints) {
  struct Case {
    std::int64_t amount, rate, points, cents;
  };
  const std::vector<Case> cases = {
      {999, 150, 140, 14},     // 14.985 cents
      {66, 150, 0, 0},         // 0.99 cents
      {10000, 10000, 100000, 10000},
      {999, 0, 0, 0},
      {999, -5, 0, 0},
  };
  for (const auto& c : cases) {
    selfPurchaseRewardValue v = selfPurchaseReward(c.amount, c.rate);
    EXPECT_EQ(v.points, c.points) << c.amount << " at " << c.rate;
    EXPECT_EQ(v.rewardCents, c.cents) << c.amount << " at " << c.rate;
  }
}

// Shanghai is eight hours ahead of UTC, so each local midnight is written here as 16:00 UTC of the
// day before. Comparing instants in UTC keeps the expectations free of the test machine's own time
// zone.
TEST(QuarterStartTest, QuartersBeginAtMidnightInShanghai) {
  using namespace std::chrono;
  using date::operator""_y;
  auto utc = [](date::year_month_day d, hours h, minutes m = minutes(0)) { return system_clock::time_point(date::sys_days(d)) + h + m; };
  struct Case {
    system_clock::time_point now;
    system_clock::time_point start;
  };
  const std::vector<Case> cases = {
      // 2025-05-20 12:00 local: 2025-04-01 00:00 local
      {utc(2025_y / 5 / 20, hours(4)), utc(2025_y / 3 / 31, hours(16))},
      // 2025-12-31 23:59 local: 2025-10-01 00:00 local
      {utc(2025_y / 12 / 31, hours(15), minutes(59)), utc(2025_y / 9 / 30, hours(16))},
      // 2025-04-01 00:30 local is still 31 March in UTC, but already the second quarter here
      {utc(2025_y / 3 / 31, hours(16), minutes(30)), utc(2025_y / 3 / 31, hours(16))},
      // one minute earlier it is the first quarter
      {utc(2025_y / 3 / 31, hours(15), minutes(59)), utc(2024_y / 12 / 31, hours(16))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(currentQuarterStart(c.now), c.start) << date::format("%F %T", c.now);
  }
}

TEST_F(RewardsTest, RewardsFollowThePaidSharesOfTheInstances) {
  const std::int64_t level = seedLevel(pool(), 1, 0, 1500);
  SeedMembership(pool(), buyer, 0, level);
  // 200 cents paid over three instances of 100 after the coupon: 67, 67, 66.
  const std::vector<createdInstance> instances = {instanceWithBase(11, 100), instanceWithBase(12, 100),
                                                  instanceWithBase(13, 100)};
  // The last two arguments are the sum really paid and the sum after the coupon, here 200 and 300.
  // Each instance's share is its base times 200 / 300, that is 66.67 cents, and the rounded shares
  // must still add up to 200.
  createSelfPurchaseRewards(s, buyer, 9, "ORD1", instances, 200, 300);
  createSelfPurchaseRewards(s, buyer, 9, "ORD1", instances, 200, 300);  // written once

  auto rows = rewards();
  ASSERT_EQ(rows.size(), 3u);
  // Rounding happens per instance: 67 * 1500 / 10000 = 10.05 gives 10 cents or 100 points, while
  // 66 gives 9.9, so 9 cents or 90 points. The sum is 290, not the 300 that the whole 200 cents
  // would earn at once.
  const std::vector<std::int64_t> amounts = {67, 67, 66}, points = {100, 100, 90};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].UserID, buyer);
    EXPECT_EQ(rows[i].OrderID, 9);
    EXPECT_EQ(rows[i].InstanceID, instances[i].instance.ID);
    EXPECT_EQ(rows[i].SourceType, "server_purchase");
    EXPECT_EQ(rows[i].Status, "pending");
    EXPECT_EQ(rows[i].AmountCents, amounts[i]);
    EXPECT_EQ(rows[i].RewardRate, 1500);
    EXPECT_EQ(rows[i].Points, points[i]);
    EXPECT_EQ(rows[i].RefNo, "ORD1");
    EXPECT_EQ(rows[i].Remark, "self purchase points reward, rate 15.00%, claimable after provisioning");
    // The snapshot is parsed before it is compared, so the order of its keys and its spacing do
    // not matter. Dividing the points by ten gives back the cents.
    EXPECT_EQ(Json::parse(rows[i].PayloadSnapshot.bytes()),
              (Json{{"reward_cents", points[i] / 10}, {"instance_id", instances[i].instance.ID}}));
  }
}

TEST_F(RewardsTest, NoRewardWithoutARateOrAPayment) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> rate;  // the buyer's level rate; none: no level
    std::int64_t paid, afterCoupon;
  };
  // In the fourth case both the base and the sum after the coupon are 0, so there is nothing to
  // divide the payment by. In the last, 66 * 150 / 10000 = 0.99 cents rounds down to 0, and a
  // reward of 0 points is not written at all.
  const std::vector<Case> cases = {
      {"no level", std::nullopt, 999, 999},
      {"rate 0", 0, 999, 999},
      {"paid with points only", 150, 0, 999},
      {"covered by the coupon", 150, 0, 0},
      {"rounds to 0 points", 150, 66, 66},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The check at the end looks at the whole point_rewards table, and the buyer is the same in
    // each case, so the level, membership and rewards of the case before must go first.
    testsupport::TestDatabase::Get().Truncate({"member_levels", "user_memberships", "point_rewards"});
    std::optional<std::int64_t> level;
    // Without a rate the level stays unset, which gives a membership row that has no level rather
    // than no membership row.
    if (c.rate) level = seedLevel(pool(), 1, 0, *c.rate);
    SeedMembership(pool(), buyer, 0, level);
    // With one instance whose base equals the sum after the coupon, the whole payment falls to
    // that instance, so c.paid is also the amount the reward is worked out from.
    createSelfPurchaseRewards(s, buyer, 9, "ORD1", {instanceWithBase(11, c.afterCoupon)}, c.paid, c.afterCoupon);
    EXPECT_TRUE(rewards().empty());
  }
}

TEST_F(RewardsTest, RenewalRewardKeepsItsSourceAndStatus) {
  SeedMembership(pool(), buyer, 0, seedLevel(pool(), 1, 0, 150));
  // Source and status are the caller's to give, and both must reach the row unchanged. The points
  // follow the same arithmetic as a purchase: 999 cents at 150 give 140.
  createSelfPurchasePointReward(s, buyer, 9, "REN1", 11, 999, "server_renewal", "claimable");
  createSelfPurchasePointReward(s, buyer, 9, "ORD1", 11, 999, "", "");  // another source: its own row
  auto rows = rewards();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].SourceType, "server_renewal");
  EXPECT_EQ(rows[0].Status, "claimable");
  EXPECT_EQ(rows[0].Points, 140);
  EXPECT_EQ(rows[0].Remark, "self purchase points reward, rate 1.50%, claimable after provisioning");
  EXPECT_EQ(rows[1].SourceType, "server_purchase");
  EXPECT_EQ(rows[1].Status, "pending");
}

TEST_F(RewardsTest, SpendEventIsRecordedOnceAndRaisesTheLevel) {
  const std::int64_t entry = seedLevel(pool(), 0, 0, 0);
  // 1200 cents reach this level's 1000 but not the 5000 of the next one. The disabled level asks
  // only for 500 and has the highest rank, so a choice that ignored the flag could pick it.
  const std::int64_t silver = seedLevel(pool(), 1, 1000, 100);
  seedLevel(pool(), 2, 5000, 200);
  seedLevel(pool(), 3, 500, 300, false);  // disabled: never chosen

  // No membership and no event type are seeded: the first call has to create both. The amounts are
  // the final sum, the total and the discount, 1500 - 300 = 1200.
  recordServerPurchaseSpendEvent(s, buyer, 9, "ORD1", 1200, 1500, 300);
  recordServerPurchaseSpendEvent(s, buyer, 9, "ORD1", 1200, 1500, 300);

  auto rows = events();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].UserID, buyer);
  EXPECT_EQ(rows[0].EventType, "server_purchase");
  // The key joins the order number and the event type. A repeated call for the same order arrives
  // at the same key, which is how the spend stays a single row.
  EXPECT_EQ(rows[0].EventKey, "ORD1:server_purchase");
  EXPECT_EQ(rows[0].AmountCents, 1200);
  EXPECT_EQ(rows[0].OrderID, 9);
  EXPECT_EQ(rows[0].RefNo, "ORD1");
  EXPECT_EQ(rows[0].Remark, "purchase service ORD1");
  EXPECT_EQ(Json::parse(rows[0].PayloadSnapshot.bytes()),
            (Json{{"total_amount", 1500}, {"discount_amount", 300}, {"final_amount", 1200}}));
  auto configs = db::Find<SpendEventTypeConfig>(pool());
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(configs[0].Code, "server_purchase");
  EXPECT_EQ(configs[0].Label, "Server purchase");
  EXPECT_EQ(configs[0].Description, "Server purchase effective spend");
  EXPECT_TRUE(configs[0].Enabled);
  EXPECT_EQ(configs[0].SortOrder, 10);

  UserMembership m = membership(buyer);
  // Still 1200 after two calls, not 2400: the repeated event adds nothing to the total.
  EXPECT_EQ(m.TotalSpent, 1200);
  EXPECT_EQ(m.MemberLevelID, silver);
  EXPECT_TRUE(m.UpgradedAt);
  (void)entry;
}

TEST_F(RewardsTest, LevelRecalculationCases) {
  using namespace std::chrono;
  // A quarter has at most 92 days, so an event 400 days old lies before the current one on
  // whatever day the test runs.
  const auto lastYear = db::Time(system_clock::now() - days(400));
  struct Case {
    std::string name;
    bool locked;
    bool typeEnabled;
    std::int64_t oldSpend;  // an event of last year: counts for the total, not for the quarter
    std::int64_t expectedTotal;
    std::string expectedLevel;  // "start", "silver"
  };
  // The locked buyer spends 1200, enough for silver's 1000, and still stays. In the second case
  // the total is 5000 + 600 = 5600, but only this quarter's 600 counts for the level. In the third
  // the event type is off, so even the new 600 is left out of the total.
  const std::vector<Case> cases = {
      {"locked level keeps its level", true, true, 0, 1200, "start"},
      {"old spend does not count for the quarter", false, true, 5000, 5600, "start"},
      {"disabled type counts for nothing", false, false, 0, 0, "start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TestDatabase::Get().TruncateAll();
    const std::int64_t start = seedLevel(pool(), 0, 999999, 0);  // reached by nobody: stays when none fits
    const std::int64_t silver = seedLevel(pool(), 1, 1000, 0);
    InsertRow(pool(), "user_memberships",
              {{"user_id", buyer}, {"member_level_id", start}, {"member_level_locked", c.locked}});
    // The type exists before the spend is recorded, so recording must leave its enabled flag as
    // found. Turning it on again would make the third case's total 600 instead of 0.
    InsertRow(pool(), "spend_event_type_configs", {{"code", "server_purchase"}, {"enabled", c.typeEnabled}});
    if (c.oldSpend) {
      InsertRow(pool(), "user_spend_events",
                {{"user_id", buyer}, {"event_type", "server_purchase"}, {"event_key", "old"},
                 {"amount_cents", c.oldSpend}, {"created_at", lastYear}});
    }
    recordServerPurchaseSpendEvent(s, buyer, 9, "ORD1", c.locked ? 1200 : 600, 1200, 0);
    UserMembership m = membership(buyer);
    EXPECT_EQ(m.TotalSpent, c.expectedTotal);
    EXPECT_EQ(m.MemberLevelID, c.expectedLevel == "silver" ? silver : start);
  }
}

TEST_F(RewardsTest, ZeroPaymentRecordsNoSpend) {
  recordServerPurchaseSpendEvent(s, buyer, 9, "ORD1", 0, 1000, 1000);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(db::Find<UserMembership>(pool()).empty());  // not even recalculated
}

// 16 writers of one order's reward and spend event at once, each in its own transaction: one
// reward, one event, the spend counted once, and nobody fails.
TEST_F(RewardsTest, ConcurrentWritersOfOneOrderWriteOnce) {
  SeedMembership(pool(), buyer, 0, seedLevel(pool(), 1, 0, 150));
  // Each worker reports its outcome as a string. Counting 16 times "ok" matters as much as the row
  // counts, since a writer that loses the race must carry on and not fail its whole transaction.
  auto out = RunConcurrently(16, [&](int) {
    // With read committed, a statement that runs after a lock wait sees what the other writers
    // have committed meanwhile. A snapshot taken before the wait would hide their rows.
    db::Handle(pool()).Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
      const Service txs = s.withDB(tx);
      createSelfPurchasePointReward(txs, buyer, 9, "ORD1", 11, 999, "", "");
      recordServerPurchaseSpendEvent(txs, buyer, 9, "ORD1", 999, 999, 0);
    });
  });
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 16) << ::testing::PrintToString(out);
  EXPECT_EQ(rewards().size(), 1u);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_EQ(db::Find<SpendEventTypeConfig>(pool()).size(), 1u);
  EXPECT_EQ(membership(buyer).TotalSpent, 999);
}

// 16 orders of one buyer at once, from no membership row and no event type: every spend is
// counted in the total (a recalculation never overwrites a newer one with an older sum).
TEST_F(RewardsTest, ConcurrentOrdersOfOneBuyerLoseNoSpend) {
  auto out = RunConcurrently(16, [&](int i) {
    db::Handle(pool()).Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
      // Every order has its own id, number and amount, so no event is a duplicate of another and
      // one lost amount shows up in the total.
      recordServerPurchaseSpendEvent(s.withDB(tx), buyer, 100 + i, "ORD" + std::to_string(i), 10 + i, 10 + i, 0);
    });
  });
  EXPECT_EQ(std::count(out.begin(), out.end(), "ok"), 16) << ::testing::PrintToString(out);
  EXPECT_EQ(events().size(), 16u);
  EXPECT_EQ(db::Find<UserMembership>(pool()).size(), 1u);
  EXPECT_EQ(membership(buyer).TotalSpent, 16 * 10 + 120);  // 10..25
}

// An administrator's recalculation that waits on the membership lock while a checkout commits a
// new spend counts that spend: it never writes its older sum over the checkout's newer total.
TEST_F(RewardsTest, RecalculationWaitingOnACheckoutCountsItsSpend) {
  SeedMembership(pool(), buyer, 0, seedLevel(pool(), 0, 0, 0));
  recordServerPurchaseSpendEvent(s, buyer, 1, "ORD1", 500, 500, 0);
  ASSERT_EQ(membership(buyer).TotalSpent, 500);

  // Declared outside the transaction because it can only be joined after the commit: the thread
  // waits for a lock that the transaction holds, so joining inside would never end.
  std::thread admin;
  db::Handle(pool()).Transaction([&](db::Handle tx) {
    // The checkout holds the membership row, as its spend event's recalculation does.
    tx.Exec("SELECT id FROM user_memberships WHERE user_id = ? FOR UPDATE", {buyer});
    admin = std::thread([&] { recalculateMembershipSpent(s, buyer); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls over another connection until a locking read on the membership table shows up in the
    // process list. The poll's own text contains the same words, hence the exclusion of its own
    // connection id.
    while (db::Handle(pool())
               .QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() "
                         "AND INFO LIKE '%user_memberships%FOR UPDATE%'")
               ->Get<std::int64_t>(0) == 0) {
      // A failed assertion returns from this lambda only, so the transaction still ends and the
      // thread is still joined below.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the recalculation never waited";
      std::this_thread::yield();
    }
    // Runs in the transaction that already holds the membership row, so it does not wait for
    // itself. Its 700 become visible to the waiting thread only with the commit.
    recordServerPurchaseSpendEvent(s.withDB(tx), buyer, 2, "ORD2", 700, 700, 0);
  });
  admin.join();
  // 500 + 700. A recalculation that had summed the events before it got the lock would have put
  // 500 back.
  EXPECT_EQ(membership(buyer).TotalSpent, 1200);
}


// A recalculation on its own takes the customer's row before the membership, as the checkouts
// and refunds that record spend do.
TEST_F(RewardsTest, RecalculationLocksTheCustomerFirst) {
  // The lock under test is on a row of users, so this test needs a real customer and not just the
  // fixture's number.
  const std::int64_t user = testsupport::SeedUser(pool());
  SeedMembership(pool(), user, 0, seedLevel(pool(), 0, 0, 0));
  recordServerPurchaseSpendEvent(s, user, 1, "ORD1", 500, 500, 0);
  const std::int64_t row = membership(user).ID;
  // Spoils the stored total on purpose: the 500 expected at the end can then only come from the
  // recalculation summing the events again.
  pool().Exec("UPDATE user_memberships SET total_spent = 0 WHERE id = ?", {row});
  // The customer's row is named as the first lock and the membership as the later one. Taking them
  // in the same order as the checkouts keeps the two from each holding a row the other waits for.
  ExpectLockedFirst(pool(), {"users", user}, [&] { recalculateMembershipSpent(s, user); },
                    {{"user_memberships", row}});
  EXPECT_EQ(membership(user).TotalSpent, 500);
}

}  // namespace
}  // namespace orv::commerce
