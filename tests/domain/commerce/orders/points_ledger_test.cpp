// The points ledger and membership rows against a real database: balances, log rows, refusals that
// leave nothing behind, joining the caller's transaction, and concurrent changes of one user.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/record.h"
#include "domain/commerce/orders/points_ledger.h"
#include "support/db_fixture.h"
#include "support/seed.h"

namespace orv::commerce {
namespace {

using testsupport::InsertRow;

std::int64_t seedLevel(db::Pool& pool, std::int64_t level, bool enabled) {
  return InsertRow(pool, "member_levels",
                   {{"name", "L" + std::to_string(level)}, {"level", level}, {"enabled", enabled}});
}

class PointsLedgerTest : public testsupport::DatabaseTest {
 protected:
  Service s = NewService(pool(), redis::Client(), nullptr);
  std::int64_t user = 7;

  std::vector<PointLog> logs() { return db::Find<PointLog>(pool(), "WHERE user_id = ? ORDER BY id", {user}); }
  std::optional<UserMembership> membership() {
    return db::FindOne<UserMembership>(pool(), "WHERE user_id = ?", {user});
  }
  void giveRow(std::int64_t available) {
    InsertRow(pool(), "user_memberships", {{"user_id", user}, {"available_points", available}, {"total_points", available}});
  }
};

// "<status> <detail>" of the HTTPError that `fn` throws; "(no error)" when it returns.
template <class F>
std::string refusal(F&& fn) {
  try {
    fn();
  } catch (const HTTPError& e) {
    return std::to_string(e.Status) + " " + e.Error();
  }
  return "(no error)";
}

TEST_F(PointsLedgerTest, AddingAndSpendingMoveTheBalanceAndLogEachChange) {
  const std::int64_t entry = seedLevel(pool(), 0, true);

  PointLog added = addPoints(s, user, 500, "self_purchase_reward", 0, "", "");
  EXPECT_GT(added.ID, 0);
  EXPECT_EQ(added.BalanceAfter, 500);
  PointLog spent = addPoints(s, user, -200, "points_use", 42, "ORD1", "coupon");
  EXPECT_EQ(spent.BalanceAfter, 300);

  auto m = membership();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->MemberLevelID, entry);
  EXPECT_EQ(m->AvailablePoints, 300);
  EXPECT_EQ(m->TotalPoints, 500);  // spending never lowers the total

  auto rows = logs();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ID, added.ID);
  EXPECT_EQ(rows[0].ChangeType, "order_reward");
  EXPECT_EQ(rows[0].Delta, 500);
  EXPECT_EQ(rows[0].BalanceAfter, 500);
  EXPECT_EQ(rows[0].OrderID, std::nullopt);
  EXPECT_EQ(rows[0].RefNo, std::optional<std::string>(""));  // empty text, not NULL
  EXPECT_EQ(rows[0].Remark, std::optional<std::string>(""));
  EXPECT_EQ(rows[1].ID, spent.ID);
  EXPECT_EQ(rows[1].ChangeType, "points_use");
  EXPECT_EQ(rows[1].Delta, -200);
  EXPECT_EQ(rows[1].BalanceAfter, 300);
  EXPECT_EQ(rows[1].OrderID, 42);
  EXPECT_EQ(rows[1].RefNo, "ORD1");
  EXPECT_EQ(rows[1].Remark, "coupon");
}

TEST_F(PointsLedgerTest, OverspendingIsRefusedAndWritesNothing) {
  giveRow(300);
  // The message shows the points asked for, not the shortfall.
  EXPECT_EQ(refusal([&] { addPoints(s, user, -301, "points_use", 0, "", ""); }), "400 积分不足，当前可用 300，仍需 301");
  EXPECT_EQ(membership()->AvailablePoints, 300);
  EXPECT_TRUE(logs().empty());

  EXPECT_EQ(addPoints(s, user, -300, "points_use", 0, "", "").BalanceAfter, 0);
  EXPECT_EQ(refusal([&] { addPoints(s, user, -1, "points_use", 0, "", ""); }), "400 积分不足，当前可用 0，仍需 1");
  EXPECT_EQ(logs().size(), 1u);
}

TEST_F(PointsLedgerTest, RefusedFirstChangeKeepsNoNewMembershipRow) {
  EXPECT_EQ(refusal([&] { addPoints(s, user, -5, "", 0, "", ""); }), "400 积分不足，当前可用 0，仍需 5");
  EXPECT_FALSE(membership());
  EXPECT_TRUE(logs().empty());
}

TEST_F(PointsLedgerTest, ZeroChangeTouchesNothing) {
  PointLog log = addPoints(s, user, 0, "admin_adjust", 3, "x", "y");
  EXPECT_EQ(log.ID, 0);
  EXPECT_FALSE(membership());
  EXPECT_TRUE(logs().empty());
}

TEST(PointChangeTypeTest, UnknownTypesFollowTheSignAndKnownOnesStay) {
  struct Case {
    std::string given;
    std::int64_t delta;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"whatever", 5, "activity_gift"},     {"whatever", -5, "points_use"},
      {"", 1, "activity_gift"},             {"", -1, "points_use"},
      {"self_purchase_reward", 5, "order_reward"}, {"admin_adjust", -5, "admin_adjust"},
      {"agent_subsidy", 5, "agent_subsidy"}, {"order_refund", -5, "order_refund"},
      {"referral_reward", 5, "referral_reward"}, {"POINTS_USE", 5, "activity_gift"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizePointChangeType(c.given, c.delta), c.stored) << c.given << " " << c.delta;
  }
}

TEST_F(PointsLedgerTest, NewMembershipStartsAtTheEnabledRankZeroLevel) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::int64_t, bool>> levels;  // (rank, enabled) in id order
    std::optional<std::int64_t> expectedLevelID;           // id of the expected row, 1-based
  };
  const std::vector<Case> cases = {
      {"no levels", {}, std::nullopt},
      {"rank 0 disabled", {{0, false}, {1, true}}, std::nullopt},
      {"lowest enabled rank 0", {{1, true}, {0, false}, {0, true}, {0, true}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TestDatabase::Get().Truncate({"member_levels", "user_memberships"});
    for (auto [rank, enabled] : c.levels) seedLevel(pool(), rank, enabled);
    UserMembership created = getOrCreateMembership(s, user);
    EXPECT_GT(created.ID, 0);
    EXPECT_EQ(created.MemberLevelID, c.expectedLevelID);
    EXPECT_EQ(created.AvailablePoints, 0);
    EXPECT_EQ(getOrCreateMembership(s, user).ID, created.ID);  // found, not created again
    EXPECT_EQ(db::Find<UserMembership>(pool()).size(), 1u);
  }
}

TEST_F(PointsLedgerTest, TransactionBoundCallJoinsTheCallersTransaction) {
  struct CallerFailed {};
  EXPECT_THROW(db::Handle(pool()).Transaction([&](db::Handle tx) {
    const Service txs = s.withDB(tx);
    EXPECT_EQ(addPoints(txs, user, 100, "activity_gift", 0, "", "").BalanceAfter, 100);
    EXPECT_EQ(getOrCreateMembership(txs, user).AvailablePoints, 100);  // visible inside
    throw CallerFailed{};
  }),
               CallerFailed);
  EXPECT_FALSE(membership());
  EXPECT_TRUE(logs().empty());
}

TEST_F(PointsLedgerTest, RefusalInsideACallersTransactionUndoesOnlyItsOwnPart) {
  // The ledger runs as a savepoint: a caller that handles the refusal keeps its earlier changes.
  db::Handle(pool()).Transaction([&](db::Handle tx) {
    const Service txs = s.withDB(tx);
    addPoints(txs, user, 100, "activity_gift", 0, "", "");
    EXPECT_EQ(refusal([&] { addPoints(txs, user, -500, "points_use", 0, "", ""); }), "400 积分不足，当前可用 100，仍需 500");
    addPoints(txs, user, -40, "points_use", 0, "", "");
  });
  EXPECT_EQ(membership()->AvailablePoints, 60);
  EXPECT_EQ(logs().size(), 2u);
}

// Both threads change one user's points at once, from no membership row at all; with the row
// lock none of the changes is lost and each log row continues from the one before it.
TEST_F(PointsLedgerTest, ConcurrentAdditionsLoseNothing) {
  constexpr int kRounds = 25;
  auto run = [&](std::int64_t amount) {
    for (int i = 0; i < kRounds; ++i) addPoints(s, user, amount, "activity_gift", 0, "", "");
  };
  std::thread a(run, 1);
  std::thread b(run, 10);
  a.join();
  b.join();

  EXPECT_EQ(membership()->AvailablePoints, kRounds * 11);
  EXPECT_EQ(membership()->TotalPoints, kRounds * 11);
  auto rows = logs();
  ASSERT_EQ(rows.size(), 2u * kRounds);
  std::int64_t balance = 0;
  for (const auto& r : rows) {
    balance += r.Delta;
    EXPECT_EQ(r.BalanceAfter, balance) << "log " << r.ID;
  }
}

// A first use that inserts the membership row while another transaction has inserted it but not
// yet committed: the second insert waits, meets the unique key, and applies its change to the
// winner's row instead of failing.
TEST_F(PointsLedgerTest, RacingFirstUsesShareOneMembershipRow) {
  db::Tx tx = pool().Begin();
  addPoints(s.withDB(db::Handle(tx)), user, 100, "activity_gift", 0, "", "");

  std::thread late([&] { addPoints(s, user, 10, "activity_gift", 0, "", ""); });
  // Commit only once the other call is blocked on the uncommitted row.
  bool waited = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !waited && std::chrono::steady_clock::now() < end;) {
    waited = pool().QueryRow(
                        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() "
                        "AND INFO LIKE 'INSERT INTO `user_memberships`%'")
                 ->Get<std::int64_t>(0) > 0;
    if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  tx.Commit();
  late.join();

  EXPECT_TRUE(waited);
  EXPECT_EQ(db::Find<UserMembership>(pool()).size(), 1u);
  EXPECT_EQ(membership()->AvailablePoints, 110);
  EXPECT_EQ(logs().size(), 2u);
}

// Sixteen transactions look up a user's membership row while another one holds it new and
// uncommitted: each waits for that insert, then all of them get the one row, none a deadlock.
TEST_F(PointsLedgerTest, FirstUsesInsideTransactionsShareTheNewRowWithoutDeadlock) {
  constexpr int kReaders = 16;
  db::Tx opener = pool().Begin();
  const std::int64_t created = getOrCreateMembership(s.withDB(db::Handle(opener)), user).ID;

  std::vector<std::string> outcomes(kReaders);
  std::vector<std::int64_t> ids(kReaders, 0);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      try {
        db::Handle(pool()).Transaction([&](db::Handle tx) { ids[i] = getOrCreateMembership(s.withDB(tx), user).ID; });
        outcomes[i] = "ok";
      } catch (const std::exception& e) {
        outcomes[i] = e.what();
      }
    });
  }
  std::int64_t waiting = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       waiting < kReaders && std::chrono::steady_clock::now() < end;) {
    waiting = pool()
                  .QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() "
                            "AND INFO LIKE 'INSERT INTO `user_memberships`%'")
                  ->Get<std::int64_t>(0);
    if (waiting < kReaders) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  opener.Commit();
  for (std::thread& t : readers) t.join();

  EXPECT_EQ(waiting, kReaders);
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_EQ(outcomes[i], "ok") << "reader " << i;
    EXPECT_EQ(ids[i], created) << "reader " << i;
  }
  EXPECT_EQ(db::Find<UserMembership>(pool()).size(), 1u);
}

// Sixteen first changes of one customer at once, queued behind another first change that holds
// its new, uncommitted membership row; that one then commits or its caller rolls back. Every
// change goes through on the one row: none is lost to a deadlock, the balance never dips.
TEST_F(PointsLedgerTest, SixteenFirstChangesOfOneCustomerAllGoThrough) {
  constexpr int kClaimants = 16;
  struct Case {
    const char* name;
    bool openerCommits;
  };
  for (const Case& c : {Case{"opener commits", true}, Case{"opener rolls back", false}}) {
    SCOPED_TRACE(c.name);
    testsupport::TestDatabase::Get().Truncate({"users", "user_memberships", "point_logs"});
    user = testsupport::SeedUser(pool());
    // Gifts of different amounts; once the opener's 1,000 points are in, spends too (all of
    // them together stay within what is there, in any order).
    std::vector<std::int64_t> deltas;
    for (int i = 1; i <= kClaimants; ++i) deltas.push_back(c.openerCommits && i % 2 == 0 ? -i : 10 * i);

    db::Tx opener = pool().Begin();
    addPoints(s.withDB(db::Handle(opener)), user, 1000, "activity_gift", 0, "opener", "");

    std::vector<std::string> outcomes(kClaimants);
    std::vector<std::thread> claimants;
    for (int i = 0; i < kClaimants; ++i) {
      claimants.emplace_back([&, i] {
        try {
          addPoints(s, user, deltas[i], deltas[i] < 0 ? "points_use" : "activity_gift", 0,
                    "claim" + std::to_string(i), "");
          outcomes[i] = "ok";
        } catch (const std::exception& e) {
          outcomes[i] = e.what();
        }
      });
    }
    // Let the opener finish only once every claimant is blocked behind it.
    std::int64_t waiting = 0;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         waiting < kClaimants && std::chrono::steady_clock::now() < end;) {
      // Blocked on the customer's row or on the opener's insert, whichever comes first.
      waiting = pool()
                    .QueryRow("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() "
                              "AND (INFO LIKE 'INSERT INTO `user_memberships`%' "
                              "OR INFO LIKE 'SELECT %FROM `users` WHERE id = ? LIMIT 1 FOR UPDATE')")
                    ->Get<std::int64_t>(0);
      if (waiting < kClaimants) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (c.openerCommits) {
      opener.Commit();
    } else {
      opener.Rollback();
    }
    for (std::thread& t : claimants) t.join();

    EXPECT_EQ(waiting, kClaimants);
    for (int i = 0; i < kClaimants; ++i) EXPECT_EQ(outcomes[i], "ok") << "claimant " << i << " (" << deltas[i] << ")";
    std::int64_t expected = c.openerCommits ? 1000 : 0;
    std::int64_t gained = expected;
    for (std::int64_t d : deltas) {
      expected += d;
      if (d > 0) gained += d;
    }
    ASSERT_EQ(db::Find<UserMembership>(pool()).size(), 1u);
    EXPECT_EQ(membership()->AvailablePoints, expected);
    EXPECT_EQ(membership()->TotalPoints, gained);
    const std::vector<PointLog> rows = logs();
    EXPECT_EQ(rows.size(), kClaimants + (c.openerCommits ? 1u : 0u));
    std::int64_t balance = 0;
    for (const PointLog& r : rows) {
      balance += r.Delta;
      EXPECT_EQ(r.BalanceAfter, balance) << "log " << r.ID;
      EXPECT_GE(r.BalanceAfter, 0) << "log " << r.ID;
    }
  }
}

}  // namespace
}  // namespace orv::commerce
