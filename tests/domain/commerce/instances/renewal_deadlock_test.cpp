// A renewal or a paid upgrade picked as a deadlock victim is charged once more from the start:
// the owner sees it done, never a 500, and nothing outside the transaction (the upstream step,
// the debit) happens twice. Sixteen renewals of one owner's servers at once all end in success or
// a clean refusal, with one debit per success.

#include <functional>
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
  // Whether another session of this database is at a locking read of `table`.
  static bool AtALockOf(const std::string& table) {
    return scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() "
                  "AND DB = DATABASE() AND INFO LIKE ?",
                  {"%FROM `" + table + "`%FOR UPDATE%"}) > 0;
  }

  // Runs `request` as the victim of a deadlock: the test holds `held`, lets the request take the
  // owner's row and reach `held`, then asks for the owner's row itself. The test's transaction has
  // written many rows, so the server rolls the request back.
  Reply AsDeadlockVictim(const LockedRow& held, const std::function<Reply()>& request) {
    db::Handle(pool()).Exec("CREATE TABLE IF NOT EXISTS deadlock_weight (id BIGINT PRIMARY KEY) ENGINE=InnoDB");
    std::string rows = "INSERT INTO deadlock_weight (id) VALUES (1)";
    for (int i = 2; i <= 2000; ++i) rows += ",(" + std::to_string(i) + ")";
    db::Tx holder = pool().Begin();
    holder.Exec(rows);
    holder.Query("SELECT id FROM " + held.table + " WHERE id = ? FOR UPDATE", {held.id});
    auto running = std::async(std::launch::async, request);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!AtALockOf(held.table) && std::chrono::steady_clock::now() < deadline) {
      if (running.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) break;
    }
    EXPECT_TRUE(AtALockOf(held.table)) << "the request never reached " << held.table;
    try {
      holder.Query("SELECT id FROM users WHERE id = ? FOR UPDATE", {user_});
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the test's own transaction was picked as the victim: " << e.what();
    }
    holder.Rollback();
    return running.get();
  }
};

// A renewal (waiting for its instance) and a paid upgrade (waiting for the owner's membership, the
// last row a payment locks) picked as the victim: each is charged once more and answers done, with
// one order, one debit and one upstream step sent once.
TEST_F(RenewalDeadlockTest, APaymentPickedAsDeadlockVictimIsChargedOnceMore) {
  struct Case {
    const char* name;
    const char* path;
    const char* upstream;
    std::int64_t charge;
  };
  const Case cases[] = {
      {"renewal", "/renew", "/clouds/12/renew", 5000},
      {"paid upgrade", "/upgrade", "/clouds/12/upgrade", 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = Server(15);
    const std::int64_t membership = InsertRow(pool(), "user_memberships", {{"user_id", user_}});
    SetBalance(10000);
    const std::size_t callsBefore = node_.Calls("POST", c.upstream).size();
    const std::size_t ordersBefore = Orders().size();
    const std::int64_t debitsBefore = Debits();
    const bool renewal = std::string(c.path) == "/renew";
    const LockedRow held = renewal ? LockedRow{"instances", id} : LockedRow{"user_memberships", membership};
    const Json body = renewal ? Json{{"cycles", 1}} : Json{{"product_id", target_}};

    const Reply r = AsDeadlockVictim(held, [&] { return Do("POST", Path(id, c.path), body); });
    EXPECT_EQ(r.status, 200) << r.body.dump();
    EXPECT_EQ(Balance(), 10000 - c.charge);
    EXPECT_EQ(Orders().size(), ordersBefore + 1);
    EXPECT_EQ(Debits(), debitsBefore + 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ?", {id}), 1);
    EXPECT_EQ(node_.Calls("POST", c.upstream).size(), callsBefore + 1);
    db::Handle(pool()).Exec("DELETE FROM user_memberships WHERE id = ?", {membership});
  }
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
