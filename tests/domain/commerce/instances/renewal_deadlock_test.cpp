// A renewal, a paid upgrade or a points move picked as a deadlock victim runs once more from the
// start: the owner sees it done, never a 500, and nothing outside the transaction (the upstream
// step, the debit) happens twice. Sixteen renewals of one owner's servers at once all end in success or
// a clean refusal, with one debit per success.

#include <functional>
#include <future>
#include <string>
#include <thread>

#include "domain/commerce/instances/instance_owner_ops.h"
#include "domain/commerce/membership/points_centre.h"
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
  // written many rows, so the server rolls the request back. Answers "ok" or the request's error.
  std::string AsDeadlockVictim(const LockedRow& held, const std::function<void()>& request) {
    db::Handle(pool()).Exec("CREATE TABLE IF NOT EXISTS deadlock_weight (id BIGINT PRIMARY KEY) ENGINE=InnoDB");
    std::string rows = "INSERT INTO deadlock_weight (id) VALUES (1)";
    for (int i = 2; i <= 2000; ++i) rows += ",(" + std::to_string(i) + ")";
    db::Tx holder = pool().Begin();
    holder.Exec(rows);
    holder.Query("SELECT id FROM " + held.table + " WHERE id = ? FOR UPDATE", {held.id});
    auto running = std::async(std::launch::async, [&]() -> std::string {
      try {
        request();
        return "ok";
      } catch (const std::exception& e) {
        return e.what();
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Seen once is enough: a request that waits there may be rolled back and start again between
    // two looks.
    bool reached = false;
    while (!(reached = AtALockOf(held.table)) && std::chrono::steady_clock::now() < deadline) {
      if (running.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) break;
    }
    EXPECT_TRUE(reached) << "the request never reached " << held.table;
    try {
      holder.Query("SELECT id FROM users WHERE id = ? FOR UPDATE", {user_});
    } catch (const std::exception& e) {
      ADD_FAILURE() << "the test's own transaction was picked as the victim: " << e.what();
    }
    holder.Rollback();
    return running.get();
  }
  void Post(const std::string& path, const Json& body) {
    const Reply r = Do("POST", path, body);
    if (r.status != 200) throw std::runtime_error(std::to_string(r.status) + " " + r.body.dump());
  }
  std::int64_t Points() { return scalar("SELECT available_points FROM user_memberships WHERE user_id = ?", {user_}); }
};

// Payments and points moves picked as the victim, each waiting for the row it locks after the
// owner's (a renewal its instance, a paid upgrade and a points withdrawal the owner's membership,
// a points claim its reward): each runs once more and is done once, with one order, one debit
// and one upstream step sent once where it has them.
TEST_F(RenewalDeadlockTest, AMoveOfMoneyOrPointsPickedAsDeadlockVictimIsDoneOnceMore) {
  struct Case {
    std::string name;
    std::int64_t charge = 0;       // cents debited
    std::int64_t credit = 0;       // cents credited
    std::int64_t pointsAfter = 0;  // of 20000 held
    std::string upstream;          // the node path called once, or none
  };
  const Case cases[] = {
      {"renewal", 5000, 0, 20000, "/clouds/12/renew"},
      {"paid upgrade", 1500, 0, 20000, "/clouds/12/upgrade"},
      {"points withdrawal", 0, 900, -1, ""},
      {"points claim", 0, 0, 20000 + 300, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = Server(15);
    const std::int64_t membership = InsertRow(
        pool(), "user_memberships", {{"user_id", user_}, {"available_points", 20000}, {"total_points", 20000}});
    const std::int64_t reward = InsertRow(pool(), "point_rewards",
                                          {{"user_id", user_}, {"order_id", std::int64_t{1}}, {"instance_id", id},
                                           {"source_type", "server_purchase"}, {"status", "claimable"},
                                           {"points", std::int64_t{300}}});
    SetBalance(10000);
    const std::size_t callsBefore = c.upstream.empty() ? 0 : node_.Calls("POST", c.upstream).size();
    const std::size_t ordersBefore = Orders().size();
    const std::int64_t debitsBefore = Debits();

    std::string out;
    if (c.name == "renewal") {
      out = AsDeadlockVictim({"instances", id}, [&] { Post(Path(id, "/renew"), Json{{"cycles", 1}}); });
    } else if (c.name == "paid upgrade") {
      out = AsDeadlockVictim({"user_memberships", membership},
                             [&] { Post(Path(id, "/upgrade"), Json{{"product_id", target_}}); });
    } else if (c.name == "points withdrawal") {
      out = AsDeadlockVictim({"user_memberships", membership}, [&] { WithdrawPoints(*service_, user_, 10000); });
    } else {
      out = AsDeadlockVictim({"point_rewards", reward}, [&] { ClaimInstancePoints(*service_, user_, id); });
    }
    EXPECT_EQ(out, "ok");
    EXPECT_EQ(Balance(), 10000 - c.charge + c.credit);
    const std::int64_t logs = scalar("SELECT COUNT(*) FROM point_logs WHERE user_id = ?", {user_});
    if (c.pointsAfter >= 0) {
      EXPECT_EQ(Points(), c.pointsAfter);
      EXPECT_EQ(logs, c.pointsAfter != 20000 ? 1 : 0);
    } else {  // a withdrawal takes what it pays out and its fee, once
      EXPECT_LT(Points(), 20000);
      EXPECT_EQ(logs, 1);
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM point_withdrawals WHERE user_id = ?", {user_}), 1);
    }
    EXPECT_EQ(Orders().size(), ordersBefore + (c.charge > 0 ? 1 : 0));
    EXPECT_EQ(Debits(), debitsBefore + (c.charge > 0 ? 1 : 0));
    if (!c.upstream.empty()) {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM upstream_action_logs WHERE instance_id = ?", {id}), 1);
      EXPECT_EQ(node_.Calls("POST", c.upstream).size(), callsBefore + 1);
    }
    db::Handle(pool()).Exec("DELETE FROM user_memberships WHERE id = ?", {membership});
    db::Handle(pool()).Exec("DELETE FROM point_logs WHERE user_id = ?", {user_});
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
