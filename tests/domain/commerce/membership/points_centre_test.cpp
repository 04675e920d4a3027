// The points centre: tasks, the daily check-in on the Asia/Shanghai calendar, withdrawals into
// the balance, and concurrent claimants of each on the real database.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <date/date.h>

#include "domain/commerce/membership/points_centre.h"
#include "domain/commerce/orders/points_ledger.h"
#include "support/concurrent.h"
#include "user_ops_fixture.h"

namespace orv::commerce {
namespace {

using testing::Outcome;
using testing::UserOpsTest;
using testsupport::RunConcurrently;
using testsupport::SeedSetting;

// Exercises the ways points enter and leave a member's account: check-ins and one-time tasks add
// them, withdrawals turn them into balance cents. The pure helpers for the local date and the
// withdrawal quote are tested without a database; the rest seeds a member, calls the service or
// the endpoint, and compares the reply with the membership, the logs and the task or withdrawal
// rows. Settings are seeded before the call that reads them, and tests that seed none rely on the
// fallback values. The last group runs the same calls from many threads, where the final totals
// must equal what the successful calls alone account for.
class PointsCentreTest : public UserOpsTest {};

// Builds a time point from UTC calendar fields. Shanghai runs eight hours ahead, so 16:00 here is
// the local midnight that the day tests step across.
db::Time UTC(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
  using namespace std::chrono;
  return date::sys_days(date::year(y) / date::month(m) / date::day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

using testsupport::Count;

TEST(PointTaskLocalDate, IsTheShanghaiCalendarDay) {
  // 15:59:59 UTC is 23:59:59 in Shanghai, the last second of the same day. One second later the
  // local date moves on, and 20:00 on 31 December is already 04:00 in the new year.
  EXPECT_EQ(pointTaskLocalDate(UTC(2024, 4, 30, 15, 59, 59)), "2024-04-30");
  EXPECT_EQ(pointTaskLocalDate(UTC(2024, 4, 30, 16, 0, 0)), "2024-05-01");
  EXPECT_EQ(pointTaskLocalDate(UTC(2024, 12, 31, 20, 0, 0)), "2025-01-01");
}

TEST(QuoteWithdrawal, FeeRoundsUpAndOnlyWholeThousandsPay) {
  struct Case {
    // A fee or taken value of -1 means that the case does not check that field exactly; the
    // general bounds in the loop still apply.
    std::int64_t points, rate, fee, cents, taken;
  };
  // The fee at rate 200 is one fiftieth, and the + 1 rounds it up because INT64_MAX is not a
  // multiple of 50. What remains is cut to whole thousands, each worth 100 cents.
  constexpr std::int64_t kHugeCents = (INT64_MAX - (INT64_MAX / 50 + 1)) / 1000 * 100;
  // Rates count in hundredths of a percent, so 200 is 2%. For 1999 points the fee on everything
  // would be 40, leaving 1959, which pays one thousand; the quote then shrinks to the 1021 points
  // needed for it, with a fee of 21. When nothing can be paid, taken is 0 but the fee on the full
  // request is still reported, as with 1000 points and fee 20.
  for (const Case& c : std::vector<Case>{// 2,000 points are paid: 2,041 taken, fee 41 (2,040 would leave 1,999)
                                         {2500, 200, 41, 200, 2041},
                                         {2041, 200, 41, 200, 2041},
                                         {1021, 200, 21, 100, 1021},
                                         {1999, 200, 21, 100, 1021},
                                         {1000, 200, 20, 0, 0},
                                         {1001, 200, 21, 0, 0},
                                         {1000, 0, 0, 100, 1000},
                                         {1999, 0, 0, 100, 1000},
                                         {10000, 10000, 10000, 0, 0},
                                         {20000, 9999, 19998, 0, 0},
                                         // rates outside 0..100% count as their bound
                                         {2000, -5000, 0, 200, 2000},
                                         {1000, INT64_MAX, 1000, 0, 0},
                                         // the product overflows 64 bits; the fee must not wrap
                                         {INT64_MAX, 200, -1, kHugeCents, -1}}) {
    const WithdrawQuote q = quoteWithdrawal(c.points, c.rate);
    EXPECT_EQ(q.creditedCents, c.cents) << c.points;
    // A quote may never take more than was asked, whatever the rate.
    EXPECT_LE(q.takenPoints, c.points) << c.points;
    // After the fee, the points taken must cover the thousands paid out: 200 cents need at least
    // 2000 points net.
    if (q.creditedCents > 0) EXPECT_GE(q.takenPoints - q.feePoints, q.creditedCents / 100 * 1000) << c.points;
    if (c.fee >= 0) EXPECT_EQ(q.feePoints, c.fee) << c.points;
    if (c.taken >= 0) EXPECT_EQ(q.takenPoints, c.taken) << c.points;
  }
}

TEST_F(PointsCentreTest, CheckinPaysOncePerShanghaiDay) {
  const std::int64_t user = SeedMember(0);
  // Equal bounds fix the random draw at 30, so the totals below can be exact.
  SeedSetting(pool(), "points.checkin_min_points", 30);
  SeedSetting(pool(), "points.checkin_max_points", 30);
  const db::Time lateEvening = UTC(2026, 3, 10, 15, 59);  // 23:59 in Shanghai

  Json paid = CompletePointTask(svc(), user, kTaskCheckin, "", lateEvening);
  EXPECT_EQ(paid, (Json{{"reward_points", 30}, {"available_points", 30}}));
  // Fifteen hours earlier is 00:59 UTC, or 08:59 in Shanghai on the same 10 March. The clock time
  // differs and even runs backwards, but the local date decides.
  EXPECT_EQ(Outcome([&] { CompletePointTask(svc(), user, kTaskCheckin, "", lateEvening - std::chrono::hours(15)); }),
            "400 task already completed");
  // 16:00 UTC is midnight in Shanghai: a new day.
  EXPECT_EQ(CompletePointTask(svc(), user, kTaskCheckin, "", UTC(2026, 3, 10, 16, 1))["available_points"], 60);

  auto logs = db::Find<PointLog>(pool(), "WHERE user_id = ? ORDER BY id", {user});
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].ChangeType, "activity_gift");
  // The reference carries the user and the local date, so the second payment, made on 10 March by
  // UTC, is filed under 20260311.
  EXPECT_EQ(logs[0].RefNo, "task:daily_checkin:" + std::to_string(user) + ":20260310");
  EXPECT_EQ(logs[1].RefNo, "task:daily_checkin:" + std::to_string(user) + ":20260311");
  // The stored check-in date is the local one as well, and a blank answer is kept as NULL.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_tasks WHERE user_id = ? AND checkin_date = '2026-03-11' "
                   "AND checkin_points = 30 AND submitted_value IS NULL",
                   {user}),
            1);

  // 03:00 UTC is 11:00 on 11 March in Shanghai, so the second check-in counts as today's. At 16:00
  // UTC the local day is over and the field turns null.
  auto centre = PointsCenter(svc(), user, UTC(2026, 3, 11, 3, 0));
  EXPECT_EQ(centre["today_checkin"], 30);
  EXPECT_TRUE(PointsCenter(svc(), user, UTC(2026, 3, 11, 16, 0))["today_checkin"].is_null());
}

TEST_F(PointsCentreTest, CheckinDrawStaysInsideTheBoundsSwappedWhenInverted) {
  // The minimum lies above the maximum here; the draw must treat the pair as 10 to 50 instead of
  // failing.
  SeedSetting(pool(), "points.checkin_min_points", 50);
  SeedSetting(pool(), "points.checkin_max_points", 10);
  const std::int64_t user = SeedMember(0);
  // Every round falls at local noon of a new day, so no call is refused as a repeat. The draw is
  // random, so the loop checks the range and not a value.
  for (int day = 1; day <= 25; ++day) {
    const std::int64_t got =
        CompletePointTask(svc(), user, kTaskCheckin, "", UTC(2026, 1, day, 4, 0))["reward_points"].get<std::int64_t>();
    EXPECT_GE(got, 10);
    EXPECT_LE(got, 50);
  }
  // Bounds of zero close the task. The refusal must come before anything is stored, which the row
  // count for that day confirms.
  SeedSetting(pool(), "points.checkin_min_points", 0);
  SeedSetting(pool(), "points.checkin_max_points", 0);
  EXPECT_EQ(Outcome([&] { CompletePointTask(svc(), user, kTaskCheckin, "", UTC(2026, 2, 1, 4, 0)); }),
            "400 task is not open");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_tasks WHERE checkin_date = '2026-02-01'"), 0);
}

TEST_F(PointsCentreTest, OneTimeTaskAnswers) {
  // The expected answer is stored with blanks around it, and they are ignored on both sides of the
  // comparison, while letter case still counts.
  SeedSetting(pool(), "points.qq_answer", "  Join123 ");
  struct Case {
    std::string answer, outcome;
  };
  // One user answers in turn: wrong case, blank, the answer with blanks around it, then again.
  const std::int64_t answering = SeedMember(0);
  // The order matters because all cases share one user: the two wrong answers must not use up the
  // task, and the last row is refused only because the third succeeded.
  for (const Case& c : std::vector<Case>{{"join123", "400 answer is incorrect"},
                                         {"", "400 answer is incorrect"},
                                         {" Join123\t", "ok"},
                                         {"Join123", "400 task already completed"}}) {
    const std::int64_t user = answering;
    EXPECT_EQ(Outcome([&] { CompletePointTask(svc(), user, kTaskQQ, c.answer); }), c.outcome) << c.answer;
  }
  // What is stored is the trimmed answer, without the blank and tab that were sent.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_tasks WHERE task_type = 'qq_community' AND submitted_value = 'Join123'"),
            1);

  // No expected answer: anything goes, an empty one is stored as NULL.
  const std::int64_t user = SeedMember(0);
  EXPECT_EQ(As(user, "POST", "/points/tasks/bilibili", Json{{"answer", ""}}).data()["reward_points"], 100);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_tasks WHERE user_id = ? AND submitted_value IS NULL", {user}), 1);

  // This user has not done the QQ task and sends the right answer, so the zero reward is the only
  // thing left that can refuse it.
  SeedSetting(pool(), "points.qq_reward", 0);
  EXPECT_EQ(As(user, "POST", "/points/tasks/qq", Json{{"answer", "Join123"}}).detail(), "task is not open");
  EXPECT_EQ(Outcome([&] { CompletePointTask(svc(), user, "weibo", ""); }), "400 invalid task type");
}

TEST_F(PointsCentreTest, RequestBodies) {
  // The member holds enough for the one withdrawal expected to succeed, so no row depends on a
  // lack of points.
  const std::int64_t user = SeedMember(5000);
  struct Case {
    std::string path, body;
    int status;
  };
  // An empty body is fine for the check-in, which needs no answer, but not for the other two
  // paths. Points must be a JSON integer: a quoted number and a fraction are both refused. Text
  // after the first complete JSON value is ignored, as the last row shows.
  for (const Case& c : std::vector<Case>{{"/points/tasks/qq", "", 400},
                                         {"/points/tasks/qq", "[1]", 400},
                                         {"/points/tasks/qq", R"({"answer": 5})", 400},
                                         {"/points/withdraw", R"({"points": "1100"})", 400},
                                         {"/points/withdraw", R"({"points": 1100.5})", 400},
                                         {"/points/withdraw", "", 400},
                                         {"/points/tasks/checkin", "not json", 400},
                                         {"/points/tasks/checkin", "", 200},
                                         {"/points/withdraw", R"({"points": 2500} and more)", 200}}) {
    auto r = As(user, "POST", c.path, Json(c.body));
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.detail(), "请求参数不正确") << c.body;
    }
  }
  // A caller value with the imp- prefix is recognised but may not check in, hence 403, while a
  // request with no caller gets 401.
  EXPECT_EQ(Do("POST", "/points/tasks/checkin", nullptr, "imp-" + std::to_string(user)).status, 403);
  EXPECT_EQ(Do("GET", "/points/center").status, 401);
}

TEST_F(PointsCentreTest, WithdrawalWithTheFallbackSettings) {
  struct Case {
    std::int64_t held, points;
    std::string outcome;
    std::int64_t cents, fee, taken;
  };
  // Only the paid thousands and their fee are taken; the rest of the request stays.
  for (const Case& c : std::vector<Case>{{3000, 2500, "ok", 200, 41, 2041},
                                         {2041, 2500, "ok", 200, 41, 2041},
                                         {1021, 1021, "ok", 100, 21, 1021},
                                         {5000, 1000, "400 points are insufficient to exchange balance", 0, 0, 0},
                                         {5000, 999, "400 minimum withdraw points is 1000", 0, 0, 0},
                                         {5000, 0, "400 points must be positive", 0, 0, 0},
                                         {5000, -5, "400 points must be positive", 0, 0, 0},
                                         {2040, 2500, "400 points not enough", 0, 0, 0}}) {
    // Every case gets a new member with 700 cents, so rows and balances from one case cannot leak
    // into the next.
    const std::int64_t user = SeedMember(c.held, 700);
    Json reply;
    EXPECT_EQ(Outcome([&] { reply = WithdrawPoints(svc(), user, c.points); }), c.outcome) << c.points;
    const bool paid = c.outcome == "ok";
    // A refusal has to leave everything as it was: the points, the balance and both tables.
    EXPECT_EQ(Membership(user).AvailablePoints, paid ? c.held - c.taken : c.held) << c.points;
    EXPECT_EQ(Scalar("SELECT balance FROM users WHERE id = ?", {user}), 700 + c.cents) << c.points;
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_withdrawals WHERE user_id = ?", {user}), paid ? 1 : 0);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_logs WHERE user_id = ?", {user}), paid ? 1 : 0);
    if (!paid) continue;
    EXPECT_EQ(reply, (Json{{"available_points", c.held - c.taken},
                           {"balance_cents", 700 + c.cents},
                           {"points_amount", c.taken},
                           {"fee_points", c.fee},
                           {"credited_cents", c.cents}}));
    auto logs = db::Find<BalanceLog>(pool(), "WHERE user_id = ?", {user});
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].ChangeType, "admin_adjust");
    EXPECT_EQ(logs[0].Delta, c.cents);
    EXPECT_EQ(logs[0].BalanceAfter, 700 + c.cents);
    const auto ledger = db::Find<PointLog>(pool(), "WHERE user_id = ?", {user});
    // The balance log and the points log share one reference, which is how the two halves of a
    // withdrawal can be matched.
    EXPECT_EQ(logs[0].RefNo, ledger[0].RefNo);
    // rfind with position 0 tests for a prefix; the rest of the reference differs from one
    // withdrawal to the next.
    EXPECT_EQ(ledger[0].RefNo->rfind("withdraw:" + std::to_string(user) + ":", 0), 0u);
    EXPECT_EQ(ledger[0].ChangeType, "points_use");
    EXPECT_EQ(ledger[0].Delta, -c.taken);
    EXPECT_EQ(Scalar("SELECT points_amount FROM point_withdrawals WHERE user_id = ?", {user}), c.taken);
  }
}

TEST_F(PointsCentreTest, CentreShowsTasksRewardsSettlementsAndRecentWithdrawals) {
  const std::int64_t user = SeedMember(30000, 100);
  SeedSetting(pool(), "points.withdraw_fee_rate", 0);
  SeedSetting(pool(), "points.qq_answer", "secret");
  using testsupport::InsertRow;
  // Pending and claimable rewards are still open and are summed, 40 + 2 = 42 over two rows. The
  // claimed 900 must stay out.
  InsertRow(pool(), "point_rewards", {{"user_id", user}, {"order_id", 1}, {"source_type", "a"}, {"status", "pending"}, {"points", 40}});
  InsertRow(pool(), "point_rewards", {{"user_id", user}, {"order_id", 2}, {"source_type", "a"}, {"status", "claimable"}, {"points", 2}});
  InsertRow(pool(), "point_rewards", {{"user_id", user}, {"order_id", 3}, {"source_type", "a"}, {"status", "claimed"}, {"points", 900}});

  auto before = As(user, "GET", "/points/center").data();
  EXPECT_EQ(before["qq_rewarded"], false);
  EXPECT_TRUE(before["today_checkin"].is_null());
  EXPECT_EQ(before["recent_withdrawals"], Json::array());
  EXPECT_EQ(before["self_purchase"], (Json{{"count", 2}, {"points", 42}}));
  EXPECT_EQ(before["member_commission"], (Json{{"count", 0}, {"points", 0}}));
  EXPECT_EQ(before["settings"]["withdraw_fee_rate"], 0);
  EXPECT_EQ(before["settings"]["checkin_max_points"], 50);
  // The expected answer is a setting too, so the whole reply is searched to make sure it is not
  // sent to the caller along with the others.
  EXPECT_FALSE(before.dump().find("secret") != std::string::npos);

  // Eleven withdrawals are one more than the list shows. Requests of 1000 to 1010 points each pay
  // 100 cents, which gives 100 + 1100 = 1200.
  for (int i = 0; i < 11; ++i) WithdrawPoints(svc(), user, 1000 + i);
  CompletePointTask(svc(), user, kTaskQQ, "secret");
  auto after = As(user, "GET", "/points/center").data();
  EXPECT_EQ(after["qq_rewarded"], true);
  EXPECT_EQ(after["bilibili_rewarded"], false);
  EXPECT_EQ(after["balance_cents"], 100 + 11 * 100);
  ASSERT_EQ(after["recent_withdrawals"].size(), 10u);
  // Without a fee each takes the 1,000 points it is paid for, and keeps the rest.
  EXPECT_EQ(after["recent_withdrawals"][0]["points_amount"], 1000);
  EXPECT_GT(after["recent_withdrawals"][0]["id"], after["recent_withdrawals"][9]["id"]);
  EXPECT_EQ(after["recent_withdrawals"][0]["status"], "completed");
}

// ---- concurrent claimants ----

TEST_F(PointsCentreTest, TwentyConcurrentCheckinsPayOnce) {
  const std::int64_t user = SeedMember(0);
  // The time is taken once, before the threads start, so all of them claim the same local day even
  // if midnight passes during the run.
  const db::Time now = std::chrono::system_clock::now();
  auto outcomes = RunConcurrently(20, [&](int) { CompletePointTask(svc(), user, kTaskCheckin, "", now); });
  EXPECT_EQ(Count(outcomes, "ok"), 1);
  // Outcomes from RunConcurrently carry only the message here, without the status number that
  // Outcome() puts in front.
  EXPECT_EQ(Count(outcomes, "task already completed"), 19);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_tasks WHERE user_id = ?", {user}), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_logs WHERE user_id = ?", {user}), 1);
  // The reward is drawn at random, so the member's points are compared with the reward stored in
  // the single task row.
  EXPECT_EQ(Membership(user).AvailablePoints, Scalar("SELECT reward_points FROM point_tasks WHERE user_id = ?", {user}));
}

TEST_F(PointsCentreTest, TwentyConcurrentQQAnswersPayOnce) {
  const std::int64_t user = SeedMember(0);
  // No expected answer is set in this test, so any text completes the task and only the repeat can
  // be refused.
  auto outcomes = RunConcurrently(20, [&](int) { CompletePointTask(svc(), user, kTaskQQ, "hi"); });
  EXPECT_EQ(Count(outcomes, "ok"), 1);
  EXPECT_EQ(Count(outcomes, "task already completed"), 19);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_tasks WHERE user_id = ?", {user}), 1);
  EXPECT_EQ(Membership(user).AvailablePoints, 100);
  EXPECT_EQ(Membership(user).TotalPoints, 100);
  EXPECT_EQ(As(user, "GET", "/points/center").data()["qq_rewarded"], true);
}

TEST_F(PointsCentreTest, SixteenConcurrentWithdrawalsTakeOnlyWhatIsHeldAndPays) {
  const std::int64_t user = SeedMember(2500, 0);
  // Each asks 1,100 and is paid 100 cents for 1,021 points (1,000 and the fee of 21).
  auto outcomes = RunConcurrently(16, [&](int) { WithdrawPoints(svc(), user, 1100); });
  // 2500 points cover two payments of 1021 and leave 458, too little for a third, so 14 of the 16
  // calls must fail.
  EXPECT_EQ(Count(outcomes, "ok"), 2);
  for (const std::string& o : outcomes) {
    // A losing call may be refused with either of two messages, depending on how far it got before
    // the points ran out; the second is matched by its opening words only.
    if (o != "ok") { EXPECT_TRUE(o == "points not enough" || o.rfind("积分不足", 0) == 0) << o; }
  }
  EXPECT_EQ(Membership(user).AvailablePoints, 2500 - 2 * 1021);
  EXPECT_EQ(Scalar("SELECT balance FROM users WHERE id = ?", {user}), 200);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM point_withdrawals WHERE user_id = ?", {user}), 2);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM balance_logs WHERE user_id = ?", {user}), 2);
  // Two withdrawals by one user at nearly the same moment still need references of their own.
  EXPECT_EQ(Scalar("SELECT COUNT(DISTINCT ref_no) FROM point_logs WHERE user_id = ?", {user}), 2);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM user_memberships WHERE available_points < 0"), 0);
}

TEST_F(PointsCentreTest, WithdrawalsBesideCheckoutStyleSpendsOfTheSameUserDoNotDeadlock) {
  const std::int64_t user = SeedMember(100000, 0);
  // A checkout locks the buyer's users row, then spends points through the ledger.
  auto checkoutSpend = [&] {
    db::Handle(pool()).Transaction([&](db::Handle tx) {
      // The users row is locked first and the points are touched second. A withdrawal taking the
      // same two locks in the opposite order could wait on this transaction while it waits in
      // turn.
      tx.QueryRow("SELECT id FROM users WHERE id = ? FOR UPDATE", {user});
      // withDB(tx) makes the ledger work inside this transaction. On a connection of its own it
      // would be outside the locks taken here, and the spend would survive a rollback.
      addPoints(svc().withDB(tx), user, -100, kPointsUse, 0, "ORD", "checkout");
      tx.Exec("UPDATE users SET balance = balance - 1 WHERE id = ?", {user});
    });
  };
  // Odd indexes spend and even ones withdraw, eight of each, all on the same user.
  auto outcomes = RunConcurrently(16, [&](int i) {
    if (i % 2) checkoutSpend();
    else WithdrawPoints(svc(), user, 2000);
  });
  // A deadlock would end one of the transactions with an error, which would show up as an outcome
  // other than ok.
  EXPECT_EQ(Count(outcomes, "ok"), 16) << ::testing::PrintToString(outcomes);
  // Each withdrawal of 2,000 is paid 100 cents for 1,021 points (1,000 and the fee of 21).
  EXPECT_EQ(Membership(user).AvailablePoints, 100000 - 8 * 100 - 8 * 1021);
  // Eight withdrawals add 100 cents each and eight checkouts take 1 each, leaving 792.
  EXPECT_EQ(Scalar("SELECT balance FROM users WHERE id = ?", {user}), 8 * 100 - 8);
}

}  // namespace
}  // namespace orv::commerce
