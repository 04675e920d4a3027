// Checkouts that race for the same stock, lines, balance, coupon or points: 16 claimants start
// at once on the real database, and exactly the allowed number win, nothing goes negative and
// nothing is written twice.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "domain/commerce/admin/catalog_admin.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/models_operations.h"
#include "domain/commerce/membership/level_admin.h"
#include "domain/commerce/membership/promo_code_admin.h"
#include "domain/commerce/orders/checkout_fixture.h"
#include "domain/commerce/orders/lock_probe.h"
#include "domain/commerce/orders/points_ledger.h"
#include "domain/commerce/orders/refunds.h"
#include "support/concurrent.h"

namespace orv::commerce {
namespace {

using testing::CheckoutTest;
using testing::SeedCoupon;
using testing::SeedMembership;
using testsupport::InsertRow;
using testsupport::RunConcurrently;

constexpr int kClaimants = 16;

std::int64_t count(const std::vector<std::string>& out, const std::string& outcome) {
  return std::count(out.begin(), out.end(), outcome);
}
std::int64_t countPrefix(const std::vector<std::string>& out, const std::string& prefix) {
  return std::count_if(out.begin(), out.end(), [&](const std::string& o) { return o.rfind(prefix, 0) == 0; });
}

CheckoutRequest lines(std::vector<std::int64_t> ids, std::optional<std::string> code = std::nullopt,
                      std::int64_t points = 0) {
  CheckoutRequest r;
  r.CartItemIDs = std::move(ids);
  r.CouponCode = std::move(code);
  r.UsePoints = points;
  return r;
}

class CheckoutRaceTest : public CheckoutTest {
 protected:
  // Every buyer's balance is what it was less one price per order, and never below 0.
  void ExpectBalancesAccountedFor() {
    EXPECT_EQ(pool().QueryRow("SELECT COUNT(*) FROM users WHERE balance < 0")->Get<std::int64_t>(0), 0);
    auto mismatch = pool().QueryRow(
        "SELECT COUNT(*) FROM orders o JOIN balance_logs l ON l.ref_no = o.out_order_no "
        "WHERE l.delta <> -(o.total_amount - o.discount_amount)");
    EXPECT_EQ(mismatch->Get<std::int64_t>(0), 0);
    EXPECT_EQ(Count("balance_logs"), pool().QueryRow("SELECT COUNT(*) FROM orders WHERE total_amount > discount_amount")
                                         ->Get<std::int64_t>(0));
  }
};

TEST_F(CheckoutRaceTest, StockOfFiveAmongSixteenBuyers) {
  const std::int64_t product = Product(600, 5);
  std::vector<std::int64_t> buyers, ids;
  for (int i = 0; i < kClaimants; ++i) {
    buyers.push_back(Buyer(1000));
    ids.push_back(Line(buyers.back(), product));
  }
  auto out = RunConcurrently(kClaimants, [&](int i) { Checkout(*service_, buyers[i], lines({ids[i]})); },
                             testing::outcomeText);
  EXPECT_EQ(count(out, "ok"), 5) << ::testing::PrintToString(out);
  EXPECT_EQ(countPrefix(out, "409 产品「"), kClaimants - 5) << ::testing::PrintToString(out);
  EXPECT_EQ(Stock(product), 0);
  EXPECT_EQ(Count("orders"), 5);
  EXPECT_EQ(Count("instances"), 5);
  EXPECT_EQ(pool().QueryRow("SELECT SUM(balance) FROM users")->Get<std::int64_t>(0), kClaimants * 1000 - 5 * 600);
  ExpectBalancesAccountedFor();
}

// Several units per line: the losers of the stock leave nothing behind, and every winner's
// instances, and the rewards written for them, belong to its own order.
TEST_F(CheckoutRaceTest, UnitsOfManyBuyersStayWithTheirOrders) {
  const std::int64_t level = InsertRow(pool(), "member_levels",
                                       {{"name", "Cashback"}, {"level", 1}, {"points_cashback_rate", 1000}});
  const std::int64_t product = Product(300, 20);
  std::vector<std::int64_t> buyers, ids;
  for (int i = 0; i < kClaimants; ++i) {
    buyers.push_back(Buyer(1000));
    SeedMembership(pool(), buyers.back(), 0, level);
    ids.push_back(Line(buyers.back(), product, 3));
  }
  auto out = RunConcurrently(kClaimants, [&](int i) { Checkout(*service_, buyers[i], lines({ids[i]})); },
                             testing::outcomeText);
  EXPECT_EQ(count(out, "ok"), 6) << ::testing::PrintToString(out);
  EXPECT_EQ(countPrefix(out, "409 产品「"), kClaimants - 6) << ::testing::PrintToString(out);
  EXPECT_EQ(Stock(product), 2);
  EXPECT_EQ(Count("orders"), 6);
  EXPECT_EQ(Count("instances"), 18);
  EXPECT_EQ(Count("cart_items"), kClaimants - 6);
  // Each order has three instances of its buyer, and each instance one reward of that order.
  EXPECT_EQ(pool().QueryRow("SELECT COUNT(*) FROM orders o WHERE 3 <> (SELECT COUNT(*) FROM instances i "
                            "WHERE i.order_id = o.id AND i.user_id = o.user_id)")
                ->Get<std::int64_t>(0),
            0);
  EXPECT_EQ(Count("point_rewards"), 18);
  EXPECT_EQ(pool().QueryRow("SELECT COUNT(DISTINCT r.instance_id) FROM point_rewards r JOIN instances i "
                            "ON i.id = r.instance_id AND i.order_id = r.order_id AND i.user_id = r.user_id")
                ->Get<std::int64_t>(0),
            18);
  EXPECT_EQ(pool().QueryRow("SELECT SUM(balance) FROM users")->Get<std::int64_t>(0), kClaimants * 1000 - 6 * 900);
  ExpectBalancesAccountedFor();
}

// A customer without a membership row yet: fifteen checkouts and a point gift at once all create
// or lock the one row. Each checkout's reward, spend event and spend total land on it and no
// total or gift is lost; the spend of the quarter lifts the level on the way.
TEST_F(CheckoutRaceTest, FirstCheckoutsAndAGiftShareOneMembership) {
  InsertRow(pool(), "member_levels", {{"name", "Entry"}, {"level", 0}, {"points_cashback_rate", 100}});
  const std::int64_t silver = InsertRow(
      pool(), "member_levels", {{"name", "Silver"}, {"level", 1}, {"min_total_spent", 2000}, {"points_cashback_rate", 200}});
  const std::int64_t buyer = Buyer(100000);
  const std::int64_t product = Product(600, 20);
  constexpr int kCheckouts = kClaimants - 1;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < kCheckouts; ++i) ids.push_back(Line(buyer, product));
  auto out = RunConcurrently(
      kClaimants,
      [&](int i) {
        if (i < kCheckouts) {
          Checkout(*service_, buyer, lines({ids[static_cast<std::size_t>(i)]}));
        } else {
          addPoints(*service_, buyer, 7, "activity_gift", 0, "GIFT", "gift");
        }
      },
      testing::outcomeText);
  EXPECT_EQ(count(out, "ok"), kClaimants) << ::testing::PrintToString(out);
  auto members = db::Find<UserMembership>(pool(), "WHERE user_id = ?", {buyer});
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].TotalSpent, kCheckouts * 600);
  EXPECT_EQ(members[0].MemberLevelID, silver);
  EXPECT_EQ(members[0].AvailablePoints, 7);
  EXPECT_EQ(Count("point_logs"), 1);
  // The buyer's checkouts run one after the other; each reward is at the level the spend before
  // it reached: the entry level for the first four, silver once 2,400 is spent.
  std::vector<std::int64_t> rates;
  for (const PointReward& r : db::Find<PointReward>(pool(), "ORDER BY id")) rates.push_back(r.RewardRate);
  std::vector<std::int64_t> expected(kCheckouts, 200);
  std::fill_n(expected.begin(), 4, 100);
  EXPECT_EQ(rates, expected);
  EXPECT_EQ(Count("user_spend_events"), kCheckouts);
  EXPECT_EQ(Stock(product), 20 - kCheckouts);
  EXPECT_EQ(Balance(buyer), 100000 - kCheckouts * 600);
  ExpectBalancesAccountedFor();
}

TEST_F(CheckoutRaceTest, SameLinesCheckedOutOnce) {
  const std::int64_t buyer = Buyer(10000);
  const std::vector<std::int64_t> ids = {Line(buyer, Product(300)), Line(buyer, Product(200), 2)};
  auto out = RunConcurrently(kClaimants, [&](int) { Checkout(*service_, buyer, lines(ids)); }, testing::outcomeText);
  EXPECT_EQ(count(out, "ok"), 1) << ::testing::PrintToString(out);
  EXPECT_EQ(count(out, "400 部分购物车项不存在或不属于当前用户"), kClaimants - 1) << ::testing::PrintToString(out);
  EXPECT_EQ(Count("orders"), 1);
  EXPECT_EQ(Count("instances"), 3);
  EXPECT_EQ(Balance(buyer), 10000 - 700);
  ExpectBalancesAccountedFor();
}

TEST_F(CheckoutRaceTest, BalanceForOneCart) {
  const std::int64_t buyer = Buyer(1000);
  const std::int64_t product = Product(600);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < kClaimants; ++i) ids.push_back(Line(buyer, product));
  auto out = RunConcurrently(kClaimants, [&](int i) { Checkout(*service_, buyer, lines({ids[i]})); },
                             testing::outcomeText);
  EXPECT_EQ(count(out, "ok"), 1) << ::testing::PrintToString(out);
  EXPECT_EQ(count(out, "402 余额不足，需要 ¥6.00，当前余额 ¥4.00"), kClaimants - 1) << ::testing::PrintToString(out);
  EXPECT_EQ(Balance(buyer), 400);
  EXPECT_EQ(Stock(product), 99);
  EXPECT_EQ(Count("cart_items"), kClaimants - 1);
  ExpectBalancesAccountedFor();
}

TEST_F(CheckoutRaceTest, CouponLimitsHoldUnderRaces) {
  struct Case {
    std::string name;
    testsupport::Fields coupon;
    bool oneBuyer;  // all claimants are one customer (with a line each), else one customer each
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"one use in all", {{"max_uses", 1}}, false, "400 优惠券已被领用完"},
      {"one use per customer", {{"max_uses_per_user", 1}}, true, "400 该账号已达到优惠券使用次数上限"},
      {"new customers only", {{"new_users_only", true}}, true, "400 该优惠券仅限新用户首单使用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TestDatabase::Get().TruncateAll();
    const std::int64_t coupon = SeedCoupon(pool(), "RACE", c.coupon);
    const std::int64_t product = Product(1000);
    const std::int64_t shared = Buyer(100000);
    std::vector<std::int64_t> buyers, ids;
    for (int i = 0; i < kClaimants; ++i) {
      buyers.push_back(c.oneBuyer ? shared : Buyer(100000));
      ids.push_back(Line(buyers.back(), product));
    }
    auto out = RunConcurrently(kClaimants, [&](int i) { Checkout(*service_, buyers[i], lines({ids[i]}, "race")); },
                               testing::outcomeText);
    EXPECT_EQ(count(out, "ok"), 1) << ::testing::PrintToString(out);
    EXPECT_EQ(count(out, c.refusal), kClaimants - 1) << ::testing::PrintToString(out);
    EXPECT_EQ(Count("promo_code_usages"), 1);
    EXPECT_EQ(pool().QueryRow("SELECT used_count FROM promo_codes WHERE id = ?", {coupon})->Get<std::int64_t>(0), 1);
    EXPECT_EQ(Count("orders"), 1);
    ExpectBalancesAccountedFor();
  }
}

// A promo code deleted while 16 checkouts use it, 5 rounds: the delete locks the code as the
// checkouts do, waits for the ones that hold it and then deletes it; it never answers busy. A
// checkout that comes after it finds no code and takes nothing.
TEST_F(CheckoutRaceTest, APromoCodeDeletedWhileSixteenCheckoutsUseItIsDeleted) {
  const std::int64_t product = Product(1000);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string code = "BUSY" + std::to_string(round);
    const std::int64_t coupon = SeedCoupon(pool(), code, {{"value", 100}});
    std::vector<std::int64_t> buyers, ids;
    for (int i = 0; i < kClaimants; ++i) {
      buyers.push_back(Buyer(100000));
      ids.push_back(Line(buyers.back(), product));
    }
    const auto out = RunConcurrently(
        kClaimants + 1,
        [&](int i) {
          if (i == kClaimants) {
            AdminDeletePromoCode(*service_, coupon);
          } else {
            Checkout(*service_, buyers[i], lines({ids[i]}, code));
          }
        },
        testing::outcomeText);
    EXPECT_EQ(out[kClaimants], "ok");
    EXPECT_EQ(count(out, "ok") - 1 + count(out, "400 优惠券不存在"), kClaimants) << ::testing::PrintToString(out);
    EXPECT_EQ(pool().QueryRow("SELECT COUNT(*) FROM promo_codes WHERE id = ?", {coupon})->Get<std::int64_t>(0), 0);
    EXPECT_EQ(pool().QueryRow("SELECT COUNT(*) FROM orders WHERE promo_code_id = ?", {coupon})->Get<std::int64_t>(0),
              count(out, "ok") - 1);
    ExpectBalancesAccountedFor();
  }
}

// A member level deleted while 16 first checkouts give it to their buyers, 5 rounds: the delete
// waits for the checkouts holding it and is then refused 409 (members hold it), or deletes it
// first and no checkout gives it. No membership is left pointing at a level that does not exist.
TEST_F(CheckoutRaceTest, AMemberLevelIsNeverDeletedFromUnderACheckoutGivingIt) {
  const std::int64_t product = Product(1000);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::int64_t level = InsertRow(pool(), "member_levels", {{"name", "Gold " + std::to_string(round)},
                                                                    {"level", std::int64_t{1}},
                                                                    {"min_total_spent", std::int64_t{1}},
                                                                    {"enabled", true}});
    std::vector<std::int64_t> buyers, ids;
    for (int i = 0; i < kClaimants; ++i) {
      buyers.push_back(Buyer(100000));
      ids.push_back(Line(buyers.back(), product));
    }
    const auto out = RunConcurrently(
        kClaimants + 1,
        [&](int i) {
          if (i == kClaimants) {
            AdminDeleteMemberLevel(*service_, level);
          } else {
            Checkout(*service_, buyers[i], lines({ids[i]}));
          }
        },
        testing::outcomeText);
    EXPECT_EQ(count(out, "ok") - (out[kClaimants] == "ok" ? 1 : 0), kClaimants) << ::testing::PrintToString(out);
    const bool deleted = out[kClaimants] == "ok";
    if (!deleted) EXPECT_TRUE(out[kClaimants].starts_with("409 ")) << out[kClaimants];
    const std::int64_t holders =
        pool().QueryRow("SELECT COUNT(*) FROM user_memberships WHERE member_level_id = ?", {level})->Get<std::int64_t>(0);
    EXPECT_EQ(holders > 0, !deleted);
    EXPECT_EQ(pool()
                  .QueryRow("SELECT COUNT(*) FROM user_memberships m LEFT JOIN member_levels l ON l.id = m.member_level_id "
                            "WHERE m.member_level_id IS NOT NULL AND l.id IS NULL")
                  ->Get<std::int64_t>(0),
              0);
    pool().Exec("UPDATE member_levels SET enabled = 0");
  }
}

// Two different new-customer coupons lock two different coupon rows; the buyer's row still lets
// only one first order through.
TEST_F(CheckoutRaceTest, TwoNewCustomerCouponsStillOneFirstOrder) {
  SeedCoupon(pool(), "NEWA", {{"new_users_only", true}});
  SeedCoupon(pool(), "NEWB", {{"new_users_only", true}});
  const std::int64_t buyer = Buyer(100000);
  const std::int64_t product = Product(1000);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < kClaimants; ++i) ids.push_back(Line(buyer, product));
  auto out = RunConcurrently(
      kClaimants, [&](int i) { Checkout(*service_, buyer, lines({ids[i]}, i % 2 ? "NEWA" : "NEWB")); },
      testing::outcomeText);
  EXPECT_EQ(count(out, "ok"), 1) << ::testing::PrintToString(out);
  EXPECT_EQ(count(out, "400 该优惠券仅限新用户首单使用"), kClaimants - 1) << ::testing::PrintToString(out);
  EXPECT_EQ(Count("promo_code_usages"), 1);
}

// The same 1000 points offered by 16 checkouts of one buyer who cannot pay without them: one
// spends them; the others find them gone (under the lock, or already when pricing, and then the
// balance is short). The points never go below 0 and are logged once.
TEST_F(CheckoutRaceTest, SamePointsSpentOnce) {
  const std::int64_t level = InsertRow(pool(), "member_levels",
                                       {{"name", "VIP"}, {"level", 1}, {"max_points_discount_rate", 10000}});
  const std::int64_t buyer = Buyer(0);
  SeedMembership(pool(), buyer, 1000, level);
  const std::int64_t product = Product(100);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < kClaimants; ++i) ids.push_back(Line(buyer, product));
  auto out = RunConcurrently(kClaimants, [&](int i) { Checkout(*service_, buyer, lines({ids[i]}, std::nullopt, 1000)); },
                             testing::outcomeText);
  EXPECT_EQ(count(out, "ok"), 1) << ::testing::PrintToString(out);
  EXPECT_EQ(count(out, "400 积分不足") + count(out, "402 余额不足，需要 ¥1.00，当前余额 ¥0.00"), kClaimants - 1)
      << ::testing::PrintToString(out);
  EXPECT_EQ(pool().QueryRow("SELECT available_points FROM user_memberships WHERE user_id = ?", {buyer})
                ->Get<std::int64_t>(0),
            0);
  EXPECT_EQ(Count("point_logs"), 1);
  EXPECT_EQ(Balance(buyer), 0);
}

// The same customer buys and gives back the same product at once: a checkout takes the product
// before the customer, a refund the customer before the product (its restock). When the server
// picks one of them as a deadlock victim it is run again, so none of them fails. Every one of them
// locks the customer's row, so they run one after another: with 100 of them on a loaded machine
// the last waited out MariaDB's 50 s lock wait; 16 pairs keep the race and stay well inside it.
TEST_F(CheckoutRaceTest, CheckoutsAndRefundsOfOneProductByOneCustomerNeverFail) {
  constexpr int kPairs = 16;
  const std::int64_t buyer = Buyer(1000000);
  // Every refund here is a full one: more than the default quota of full refunds.
  pool().Exec("UPDATE users SET full_refund_quota_extra = ? WHERE id = ?", {std::int64_t{kPairs}, buyer});
  const std::int64_t product = Product(600, 1000);
  for (int i = 0; i < kPairs; ++i) Checkout(*service_, buyer, lines({Line(buyer, product)}));
  std::vector<std::int64_t> owned, fresh;
  for (const db::Row& r : pool().Query("SELECT id FROM instances WHERE user_id = ? ORDER BY id", {buyer})) {
    owned.push_back(r.Get<std::int64_t>(0));
  }
  ASSERT_EQ(owned.size(), static_cast<std::size_t>(kPairs));
  for (int i = 0; i < kPairs; ++i) fresh.push_back(Line(buyer, product));

  auto out = RunConcurrently(
      2 * kPairs,
      [&](int i) {
        const auto k = static_cast<std::size_t>(i / 2);
        if (i % 2 == 0) {
          Checkout(*service_, buyer, lines({fresh[k]}));
        } else {
          RefundInstance(*service_, buyer, owned[k], std::nullopt);
        }
      },
      testing::outcomeText);
  EXPECT_EQ(count(out, "ok"), 2 * kPairs) << ::testing::PrintToString(out);
  EXPECT_EQ(Count("order_refunds"), kPairs);
  EXPECT_EQ(Stock(product), 1000 - kPairs);
  EXPECT_EQ(Balance(buyer), 1000000 - kPairs * 600);
}

// A checkout held open after it took its stock locks for update only the rows it changes: the row
// of a product whose stock is tracked and the row of the agent it settles with stay with it until
// it commits, while a product whose stock is not tracked is only share-locked and an agent without
// a tier (no settlement) is free, and sixteen other customers of that agent buy that product
// meanwhile, each once.
TEST_F(CheckoutRaceTest, ACheckoutLocksOnlyTheRowsItChanges) {
  struct Case {
    const char* label;
    bool tracked, tiered;
  };
  const Case cases[] = {
      {"stock not tracked, agent without a tier", false, false},
      {"tracked stock, agent with a tier", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::int64_t product = Product(600, c.tracked ? 100 : -1);
    const std::int64_t agent = Buyer(0);
    testsupport::Fields agentRow{{"user_id", agent}, {"status", "active"}};
    if (c.tiered) {
      agentRow.emplace_back("agent_tier_id", InsertRow(pool(), "agent_tiers", {{"name", "t"}, {"cost_rate", 5000}}));
    }
    const std::int64_t agentRowID = InsertRow(pool(), "user_agents", agentRow);
    const auto customer = [&] { return Buyer(1000, {{"bound_agent_id", agent}}); };
    // One purchase before: the rows every first purchase of the shop writes are there.
    const std::int64_t before = customer();
    Checkout(*service_, before, lines({Line(before, product)}));
    const std::int64_t first = customer();
    const std::int64_t firstLine = Line(first, product);
    std::vector<std::int64_t> buyers, others;
    for (int i = 0; i < kClaimants; ++i) {
      buyers.push_back(customer());
      others.push_back(Line(buyers.back(), product));
    }
    std::future<std::string> held;
    testing::HeldTransaction hold("INSERT INTO `user_spend_events`");
    held = std::async(std::launch::async, [&] {
      try {
        Checkout(*service_, first, lines({firstLine}));
        return std::string("ok");
      } catch (...) {
        return testing::outcomeText(std::current_exception());
      }
    });
    ASSERT_TRUE(hold.WaitUntilHeld(held)) << held.get();
    // A product is held to the commit, so that it is not deleted under the order: for update
    // where its stock changes, shared otherwise, which other buyers of it share.
    EXPECT_TRUE(testing::rowLockedElsewhere(pool(), {"products", product}));
    const bool productHeld = !testing::rowSharableElsewhere(pool(), {"products", product});
    const bool agentHeld = testing::rowLockedElsewhere(pool(), {"user_agents", agentRowID});
    EXPECT_EQ(productHeld, c.tracked);
    EXPECT_EQ(agentHeld, c.tiered);
    if (!productHeld && !agentHeld) {
      auto out = RunConcurrently(kClaimants, [&](int i) { Checkout(*service_, buyers[i], lines({others[i]})); },
                                 testing::outcomeText);
      EXPECT_EQ(count(out, "ok"), kClaimants) << ::testing::PrintToString(out);
      EXPECT_EQ(held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    }
    hold.Release();
    EXPECT_EQ(held.get(), "ok");
    EXPECT_EQ(Stock(product), c.tracked ? 98 : 0);
    for (std::int64_t b : buyers) EXPECT_EQ(Balance(b), c.tracked ? 1000 : 400);
    const auto settlements = pool().QueryRow("SELECT COUNT(*) FROM agent_settlements WHERE user_id = ?", {agent});
    EXPECT_EQ(settlements->Get<std::int64_t>(0), c.tiered ? 2 : 0);
    ExpectBalancesAccountedFor();
  }
}

// ---- a product deleted while it is being bought ----

class ProductDeleteRaceTest : public CheckoutRaceTest {
 protected:
  // "ok" or "<status> <detail>".
  std::string TryDelete(std::int64_t product) {
    try {
      AdminDeleteProduct(*service_, product);
      return "ok";
    } catch (...) {
      return testing::outcomeText(std::current_exception());
    }
  }
  std::int64_t Servers(std::int64_t product) {
    return pool().QueryRow("SELECT COUNT(*) FROM instances WHERE product_id = ?", {product})->Get<std::int64_t>(0);
  }
  bool Exists(std::int64_t product) {
    return pool().QueryRow("SELECT COUNT(*) FROM products WHERE id = ?", {product})->Get<std::int64_t>(0) == 1;
  }
  // Polls (no fixed wait) until `op` has ended or another session waits for a row lock (of
  // `table` when given).
  template <class T>
  bool EndsOrWaits(std::future<T>& op, std::string_view table = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (op.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return true;
      if (testing::transactionsWaitingForALock(pool(), table) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

// A delete that waits for a checkout in flight judges the servers that checkout committed: it is
// refused, and the paid server keeps its product.
TEST_F(ProductDeleteRaceTest, ADeleteWaitingForACheckoutSeesTheServersItPaidFor) {
  const std::int64_t product = Product(600, -1);
  const std::int64_t buyer = Buyer(1000);
  const std::int64_t line = Line(buyer, product);
  std::future<std::string> bought;
  std::future<std::string> deleted;
  {
    testing::HeldTransaction hold("INSERT INTO `user_spend_events`");
    bought = std::async(std::launch::async, [&] { return TryCheckout(buyer, lines({line})); });
    ASSERT_TRUE(hold.WaitUntilHeld(bought)) << bought.get();
    deleted = std::async(std::launch::async, [&] { return TryDelete(product); });
    ASSERT_TRUE(EndsOrWaits(deleted));
    hold.Release();
  }
  EXPECT_EQ(bought.get(), "ok");
  EXPECT_EQ(deleted.get(), "409 该产品仍有未释放的实例，不能删除");
  EXPECT_TRUE(Exists(product));
  EXPECT_EQ(Servers(product), 1);
  EXPECT_EQ(Balance(buyer), 400);
}

// A checkout that reaches the product while its delete holds it waits, then finds it gone and
// takes nothing: no order, no server, the balance whole.
TEST_F(ProductDeleteRaceTest, ACheckoutReachingAProductBeingDeletedTakesNothing) {
  for (bool tracked : {false, true}) {
    SCOPED_TRACE(tracked ? "tracked stock" : "stock not tracked");
    const std::int64_t product = Product(600, tracked ? 10 : -1);
    const std::int64_t buyer = Buyer(1000);
    std::future<std::string> deleted;
    std::future<std::string> bought;
    {
      testing::HeldTransaction hold("DELETE FROM `product_pricings`");
      deleted = std::async(std::launch::async, [&] { return TryDelete(product); });
      ASSERT_TRUE(hold.WaitUntilHeld(deleted)) << deleted.get();
      // Put in the cart after the delete took the product's lines.
      const std::int64_t line = Line(buyer, product);
      bought = std::async(std::launch::async, [&] { return TryCheckout(buyer, lines({line})); });
      // Waits for the checkout's lock of the product itself: its lock of the buyer comes first.
      ASSERT_TRUE(EndsOrWaits(bought, "products"));
      hold.Release();
    }
    EXPECT_EQ(deleted.get(), "ok");
    EXPECT_EQ(bought.get(), "400 产品 " + std::to_string(product) + " 不存在");
    EXPECT_FALSE(Exists(product));
    EXPECT_EQ(Servers(product), 0);
    EXPECT_EQ(Balance(buyer), 1000);
    EXPECT_EQ(pool().QueryRow("SELECT COUNT(*) FROM orders WHERE user_id = ?", {buyer})->Get<std::int64_t>(0), 0);
  }
}

// Sixteen buyers check a product out while an administrator deletes it, round after round:
// either the delete is refused and every paid server keeps its product, or it went through and
// nobody paid. Checkouts of the product never wait for each other on it.
TEST_F(ProductDeleteRaceTest, SixteenCheckoutsAndADeleteOfTheirProduct) {
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool tracked = round % 2 == 1;
    const std::int64_t product = Product(600, tracked ? 100 : -1);
    std::vector<std::int64_t> buyers, carts;
    for (int i = 0; i < kClaimants; ++i) {
      buyers.push_back(Buyer(1000));
      carts.push_back(Line(buyers.back(), product));
    }
    std::string deleted;
    auto out = RunConcurrently(kClaimants + 1, [&](int i) {
      if (i == kClaimants) {
        deleted = TryDelete(product);
        return;
      }
      Checkout(*service_, buyers[i], lines({carts[i]}));
    }, testing::outcomeText);
    out.pop_back();
    const std::int64_t paid = count(out, "ok");
    EXPECT_EQ(paid + countPrefix(out, "400 产品 ") + countPrefix(out, "400 部分购物车项"), kClaimants)
        << ::testing::PrintToString(out);
    if (deleted == "ok") {
      EXPECT_EQ(paid, 0) << ::testing::PrintToString(out);
      EXPECT_FALSE(Exists(product));
    } else {
      EXPECT_EQ(deleted, "409 该产品仍有未释放的实例，不能删除");
      EXPECT_TRUE(Exists(product));
    }
    EXPECT_EQ(Servers(product), paid);
    for (int i = 0; i < kClaimants; ++i) {
      EXPECT_EQ(Balance(buyers[i]), out[i] == "ok" ? 400 : 1000) << out[i];
    }
    if (tracked && deleted != "ok") EXPECT_EQ(Stock(product), 100 - paid);
  }
  // No paid server points at a product that is gone.
  EXPECT_EQ(pool()
                .QueryRow("SELECT COUNT(*) FROM instances i LEFT JOIN products p ON p.id = i.product_id WHERE p.id IS NULL")
                ->Get<std::int64_t>(0),
            0);
  ExpectBalancesAccountedFor();
}

}  // namespace
}  // namespace orv::commerce
