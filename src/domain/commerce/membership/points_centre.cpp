#include "domain/commerce/core/commit_markers.h"
#include "domain/commerce/membership/points_centre.h"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

#include "db/error.h"
#include "db/record.h"
#include "domain/commerce/core/balance_ledger.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/settings_readers.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/membership/membership.h"
#include "domain/commerce/orders/points_ledger.h"

namespace orv::commerce {

namespace {

constexpr char kWithdrawRemark[] = "points withdraw to balance";

struct PointSettings {
  std::int64_t qqReward, bilibiliReward, checkinMin, checkinMax, withdrawFeeRate, withdrawMinPoints;
};

PointSettings pointSettings(const Service& s) {
  return {settingInt(s, "points.qq_reward", 100),          settingInt(s, "points.bilibili_reward", 100),
          settingInt(s, "points.checkin_min_points", 10),  settingInt(s, "points.checkin_max_points", 50),
          settingInt(s, "points.withdraw_fee_rate", 200),  settingInt(s, "points.withdraw_min_points", 1000)};
}

// A draw from [lo, hi] (swapped when inverted) on this thread's own engine.
std::int64_t drawCheckinPoints(std::int64_t lo, std::int64_t hi) {
  if (hi < lo) std::swap(lo, hi);
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<std::int64_t>(lo, hi)(engine);
}

// Locks the caller's users row (the first lock of every points change here) and returns it.
UserAccount lockUserBalance(const db::Handle& tx, std::int64_t userID) {
  std::optional<UserAccount> user = findUserForUpdate(tx, userID);
  if (!user) throw std::runtime_error("points centre: user " + std::to_string(userID) + " not found");
  return std::move(*user);
}

Json countAndPoints(const Service& s, const std::string& sql, const db::Params& params) {
  std::int64_t count = 0;
  std::int64_t points = 0;
  try {
    if (auto row = s.db.QueryRow(sql, params)) {
      count = row->Get<std::int64_t>(0);
      points = row->Get<std::int64_t>(1);
    }
  } catch (const std::exception&) {
    count = points = 0;
  }
  return Json{{"count", count}, {"points", points}};
}

std::string withoutHyphens(std::string date) {
  std::erase(date, '-');
  return date;
}

}  // namespace

std::string pointTaskLocalDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  try {
    const date::time_zone* zone = date::locate_zone("Asia/Shanghai");
    return date::format("%F", date::floor<date::days>(zone->to_local(t)));
  } catch (const std::exception&) {
    return date::format("%F", date::floor<date::days>(t + seconds(28800)));
  }
}

Json rewardSummary(const Service& s, std::int64_t userID, std::string_view /*source*/) {
  return countAndPoints(s,
                        "SELECT COUNT(*), CAST(COALESCE(SUM(points), 0) AS SIGNED) FROM point_rewards "
                        "WHERE user_id = ? AND status IN ('pending', 'claimable')",
                        {userID});
}

Json settlementPointSummary(const Service& s, std::int64_t userID, std::string_view settlementType) {
  return countAndPoints(s,
                        "SELECT COUNT(*), CAST(COALESCE(SUM(points_amount), 0) AS SIGNED) FROM agent_settlements "
                        "WHERE user_id = ? AND settlement_type = ? AND status IN ('pending', 'frozen')",
                        {userID, settlementType});
}

Json PointsCenter(const Service& s, std::int64_t userID, std::chrono::system_clock::time_point now) {
  const UserMembership m = getOrCreateMembership(s, userID);
  auto user = s.db.QueryRow("SELECT balance FROM users WHERE id = ?", {userID});
  if (!user) throw std::runtime_error("points centre: user " + std::to_string(userID) + " not found");

  bool qq = false;
  bool bilibili = false;
  Json todayCheckin = nullptr;
  const std::string today = pointTaskLocalDate(now);
  try {
    for (const db::Row& row : s.db.Query(
             "SELECT task_type, DATE_FORMAT(checkin_date, '%Y-%m-%d'), checkin_points FROM point_tasks WHERE user_id = ?",
             {userID})) {
      const std::string type = row.Get<std::string>(0);
      qq = qq || type == kTaskQQ;
      bilibili = bilibili || type == kTaskBilibili;
      if (type == kTaskCheckin && row.GetOpt<std::string>(1) == today) {
        if (auto points = row.GetOpt<std::int64_t>(2)) todayCheckin = *points;
      }
    }
  } catch (const std::exception&) {
    // an unreadable task list counts as no tasks
  }

  Json withdrawals = Json::array();
  try {
    withdrawals =
        mapFromList(db::Find<PointWithdrawal>(s.db, "WHERE user_id = ? ORDER BY id DESC LIMIT 10", {userID}));
  } catch (const std::exception&) {
  }

  const PointSettings cfg = pointSettings(s);
  return Json{
      {"available_points", m.AvailablePoints},
      {"balance_cents", user->Get<std::int64_t>(0)},
      {"qq_rewarded", qq},
      {"bilibili_rewarded", bilibili},
      {"today_checkin", todayCheckin},
      {"self_purchase", rewardSummary(s, userID, "point_rewards")},
      {"member_commission", settlementPointSummary(s, userID, "member_commission")},
      {"agent_profit", settlementPointSummary(s, userID, "agent_profit")},
      {"settings",
       {{"qq_reward", cfg.qqReward},
        {"bilibili_reward", cfg.bilibiliReward},
        {"checkin_min_points", cfg.checkinMin},
        {"checkin_max_points", cfg.checkinMax},
        {"withdraw_fee_rate", cfg.withdrawFeeRate},
        {"withdraw_min_points", cfg.withdrawMinPoints}}},
      {"recent_withdrawals", withdrawals},
  };
}

Json CompletePointTask(const Service& s, std::int64_t userID, std::string_view taskType, std::string_view answer,
                       std::chrono::system_clock::time_point now) {
  s.requireDB();
  const bool checkin = taskType == kTaskCheckin;
  std::int64_t reward = 0;
  std::string expected;
  if (taskType == kTaskQQ) {
    reward = settingInt(s, "points.qq_reward", 100);
    expected = userOpsSettingString(s, "points.qq_answer", "");
  } else if (taskType == kTaskBilibili) {
    reward = settingInt(s, "points.bilibili_reward", 100);
    expected = userOpsSettingString(s, "points.bilibili_answer", "");
  } else if (checkin) {
    reward = drawCheckinPoints(settingInt(s, "points.checkin_min_points", 10),
                               settingInt(s, "points.checkin_max_points", 50));
  } else {
    throw HTTPError(400, "invalid task type");
  }
  if (reward <= 0) throw HTTPError(400, "task is not open");

  const std::string given(TrimSpace(answer));
  if (!checkin) {
    const std::string_view want = TrimSpace(expected);
    if (!want.empty() && given != want) throw HTTPError(400, "answer is incorrect");
  }

  const std::string today = pointTaskLocalDate(now);
  std::string ref = "task:" + std::string(taskType) + ":" + std::to_string(userID);
  if (checkin) ref += ":" + withoutHyphens(today);

  db::CommitMarker marker;
  // A deadlock victim runs once more from the start: the server rolled all of it back.
  return retryOnDeadlock(s.db, [&] {
    return s.db.Transaction(db::Isolation::ReadCommitted, marker, [&](db::Handle tx) {
      const Service txs = s.withDB(tx);
      // One-time tasks have no check-in day, so the unique key does not cover them: the user row
      // lock is what keeps two concurrent answers from both being paid. The task is read without
      // a lock (at READ COMMITTED it sees what an earlier holder of the user row committed): a
      // locking read of a row not there yet would lock the gap other customers' tasks share, and
      // their inserts would deadlock with ours. A check-in that slips past is refused by the key.
      lockUserBalance(tx, userID);
      const bool done =
          checkin ? tx.QueryRow("SELECT id FROM point_tasks WHERE user_id = ? AND task_type = ? AND checkin_date = ? "
                                "LIMIT 1",
                                {userID, taskType, today})
                        .has_value()
                  : tx.QueryRow("SELECT id FROM point_tasks WHERE user_id = ? AND task_type = ? LIMIT 1",
                                {userID, taskType})
                        .has_value();
      if (done) throw HTTPError(400, "task already completed");

      try {
        tx.Exec(
            "INSERT INTO point_tasks (user_id, task_type, reward_points, submitted_value, checkin_date, checkin_points, "
            "completed_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {userID, taskType, reward, given.empty() || checkin ? db::Value() : db::Value(given),
             checkin ? db::Value(today) : db::Value(), checkin ? db::Value(reward) : db::Value(), db::Now(), db::Now(),
             db::Now()});
      } catch (const db::Error& e) {
        if (checkin && e.IsDuplicateKey()) throw HTTPError(400, "task already completed");
        throw;
      }
      const PointLog log =
          addPoints(txs, userID, reward, kActivityGift, 0, ref, "complete point task " + std::string(taskType));
      marker = insertedRowMarker("point_logs", log.ID);
      return Json{{"reward_points", reward}, {"available_points", log.BalanceAfter}};
    });
  });
}

WithdrawQuote quoteWithdrawal(std::int64_t points, std::int64_t feeRateBps) {
  // A rate outside 0..100% is a misconfiguration: below zero it would pay out more than the
  // points are worth, above it the fee would outgrow the points.
  feeRateBps = std::clamp<std::int64_t>(feeRateBps, 0, 10000);
  // 128-bit products: a huge request must be refused by the balance, not wrap around here.
  const __int128 product = static_cast<__int128>(points) * feeRateBps;
  __int128 fee = product / 10000;
  if (product % 10000 > 0) ++fee;
  const __int128 credited = (static_cast<__int128>(points) - fee) / 1000 * 100;
  if (credited <= 0) return {static_cast<std::int64_t>(fee), 0, 0};
  // Points beyond the paid thousands and their fee are left with the customer: the fewest taken
  // points T with T - ceil(T x rate / 10000) >= paid points, that is T x (10000 - rate) >=
  // paid points x 10000 (rate < 10000 here, or nothing would be paid).
  const __int128 paidPoints = credited / 100 * 1000;
  const __int128 keep = 10000 - feeRateBps;
  const __int128 taken = (paidPoints * 10000 + keep - 1) / keep;
  const __int128 takenProduct = taken * feeRateBps;
  const __int128 takenFee = takenProduct / 10000 + (takenProduct % 10000 > 0 ? 1 : 0);
  return {static_cast<std::int64_t>(takenFee), static_cast<std::int64_t>(credited), static_cast<std::int64_t>(taken)};
}

Json WithdrawPoints(const Service& s, std::int64_t userID, std::int64_t points) {
  if (points <= 0) throw HTTPError(400, "points must be positive");
  const std::int64_t minPoints = settingInt(s, "points.withdraw_min_points", 1000);
  if (points < minPoints) throw HTTPError(400, "minimum withdraw points is " + std::to_string(minPoints));
  const WithdrawQuote quote = quoteWithdrawal(points, settingInt(s, "points.withdraw_fee_rate", 200));
  if (quote.creditedCents <= 0) throw HTTPError(400, "points are insufficient to exchange balance");
  s.requireDB();

  db::CommitMarker marker;
  // A deadlock victim runs once more from the start: the server rolled all of it back.
  return retryOnDeadlock(s.db, [&] {
    return s.db.Transaction(db::Isolation::ReadCommitted, marker, [&](db::Handle tx) {
      const Service txs = s.withDB(tx);
      UserAccount user = lockUserBalance(tx, userID);
      const UserMembership m = getOrCreateMembership(txs, userID);
      if (m.AvailablePoints < quote.takenPoints) throw HTTPError(400, "points not enough");

      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      const std::string ref = "withdraw:" + std::to_string(userID) + ":" + std::to_string(ns);
      const std::string remark =
          "withdraw " + std::to_string(quote.takenPoints) + " points, fee " + std::to_string(quote.feePoints);
      // Only what is paid out and its fee is taken. The ledger re-reads the points under the
      // membership lock and refuses a shortfall.
      const PointLog log = addPoints(txs, userID, -quote.takenPoints, kPointsUse, 0, ref, remark);

      // The reference tells a withdrawal apart from an administrator's adjustment.
      creditBalance(tx, user, quote.creditedCents, {"admin_adjust", ref, kWithdrawRemark, "points withdrawal"});

      PointWithdrawal w;
      w.UserID = userID;
      w.PointsAmount = quote.takenPoints;
      w.FeePoints = quote.feePoints;
      w.CreditedCents = quote.creditedCents;
      w.Status = "completed";
      w.Remark = kWithdrawRemark;
      w.ProcessedAt = db::Now();
      db::Insert(tx, w);
      marker = insertedRowMarker("point_withdrawals", w.ID);

      return Json{{"available_points", log.BalanceAfter},
                  {"balance_cents", user.Balance},
                  {"points_amount", quote.takenPoints},
                  {"fee_points", quote.feePoints},
                  {"credited_cents", quote.creditedCents}};
    });
  });
}

}  // namespace orv::commerce
