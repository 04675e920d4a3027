// Renewals picked as a deadlock victim are charged once more from the start: the owner sees the
// renewal done, never a 500, and nothing outside the transaction (the upstream step, the debit)
// happens twice. Sixteen renewals of one owner's servers at once all end in success or a clean
// refusal, with one debit per success.

#include <future>
#include <string>
#include <thread>

#include "domain/commerce/orders/lock_probe.h"
#include "paid_changes_fixture.h"

namespace orv::commerce::testing {
namespace {

using testsupport::RunConcurrently;

class RenewalDeadlockTest : public PaidChangesTest {
 protected:
  std::int64_t Debits() {
    return scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ? AND change_type = 'order_pay'", {user_});
  }
  // Whether another session of this database is at a locking read of the instance row.
  static bool AtTheInstanceLock() {
    return scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() "
                  "AND DB = DATABASE() AND INFO LIKE '%FROM `instances`%FOR UPDATE%'") > 0;
  }
};

// The test holds the instance row, lets the renewal take the owner's row and wait for the
// instance, then asks for the owner's row itself: a deadlock cycle. The test's transaction has
// written many rows, so the server rolls the renewal back; run again, it renews once.
TEST_F(RenewalDeadlockTest, ARenewalPickedAsDeadlockVictimIsChargedOnceMore) {
  const std::int64_t id = Server(5, "monthly", 3000);
  SetBalance(3000);
  db::Handle(pool()).Exec("CREATE TABLE IF NOT EXISTS deadlock_weight (id BIGINT PRIMARY KEY) ENGINE=InnoDB");
  std::string rows = "INSERT INTO deadlock_weight (id) VALUES (1)";
  for (int i = 2; i <= 2000; ++i) rows += ",(" + std::to_string(i) + ")";

  db::Tx holder = pool().Begin();
  holder.Exec(rows);
  holder.Query("SELECT id FROM instances WHERE id = ? FOR UPDATE", {id});
  auto renewal = std::async(std::launch::async, [&] { return Do("POST", Path(id, "/renew"), Json{{"cycles", 1}}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!AtTheInstanceLock() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(renewal.wait_for(std::chrono::milliseconds(5)), std::future_status::timeout)
        << "the renewal finished while the instance was held";
  }
  ASSERT_TRUE(AtTheInstanceLock()) << "the renewal never reached the instance";
  try {
    holder.Query("SELECT id FROM users WHERE id = ? FOR UPDATE", {user_});
  } catch (const std::exception& e) {
    FAIL() << "the test's own transaction was picked as the victim: " << e.what();
  }
  holder.Rollback();

  const Reply r = renewal.get();
  EXPECT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(Balance(), 0);
  EXPECT_EQ(Orders().size(), 1u);
  EXPECT_EQ(Debits(), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ? AND source = 'renewal'", {id}), 1);
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/renew").size(), 1u);
}

// Sixteen servers of one owner renewed at once with money for ten: ten renewals, six refused for
// the balance, none failing; the balance is what the debits leave, one debit and one order each.
TEST_F(RenewalDeadlockTest, SixteenRenewalsOfOneOwnersServersSucceedOrAreRefused) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(Server(5, "monthly", 3000));
  SetBalance(10 * 3000 + 1000);
  const std::vector<std::string> out = RunConcurrently(16, [&](int i) {
    const Reply r = Do("POST", Path(ids[static_cast<std::size_t>(i)], "/renew"), Json{{"cycles", 1}});
    if (r.status != 200) throw std::runtime_error(std::to_string(r.status) + " " + r.detail());
  });
  EXPECT_EQ(testsupport::Count(out, "ok"), 10) << ::testing::PrintToString(out);
  EXPECT_EQ(testsupport::Count(out, "402 余额不足，需 30.00 元，当前 10.00 元"), 6) << ::testing::PrintToString(out);
  EXPECT_EQ(Balance(), 1000);
  EXPECT_EQ(Debits(), 10);
  EXPECT_EQ(Orders().size(), 10u);
  EXPECT_EQ(scalar("SELECT CAST(COALESCE(SUM(delta), 0) AS SIGNED) FROM balance_logs WHERE user_id = ?", {user_}),
            -10 * 3000);
  EXPECT_EQ(node_.Calls("POST", "/clouds/12/renew").size(), 10u);
}

}  // namespace
}  // namespace orv::commerce::testing
