#pragma once
// The points centre: the overview of a customer's points, the one-time tasks (QQ community,
// Bilibili follow), the daily check-in and the withdrawal of points into the money balance.
//
// Every points change goes through the ledger (orders/points_ledger.h) inside one transaction
// that first locks the caller's `users` row; the ledger then locks the membership row, so the
// order is the global one (users -> user_memberships). The user lock serialises a customer's
// tasks and withdrawals; the unique key of point_tasks (user, type, check-in day) refuses a
// second check-in of one day as well. The transactions run at READ COMMITTED and read the task
// row without a lock (a locking read of a row not there yet would lock a gap other customers'
// tasks share); a deadlock victim runs again from the start.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "domain/commerce/core/service.h"
#include "domain/commerce/core/values.h"

namespace orv::commerce {

inline constexpr std::string_view kTaskQQ = "qq_community";
inline constexpr std::string_view kTaskBilibili = "bilibili_follow";
inline constexpr std::string_view kTaskCheckin = "daily_checkin";

// The calendar day of `t` in Asia/Shanghai as "YYYY-MM-DD" (a fixed UTC+8 without the zone database).
std::string pointTaskLocalDate(std::chrono::system_clock::time_point t);

// {count, points} of the user's open point rewards ("pending", "claimable").
Json rewardSummary(const Service& s, std::int64_t userID, std::string_view source);
// {count, points} of the user's open settlements ("pending", "frozen") of one type.
Json settlementPointSummary(const Service& s, std::int64_t userID, std::string_view settlementType);

Json PointsCenter(const Service& s, std::int64_t userID,
                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// {reward_points, available_points}. Refusals are HTTPError 400 and write nothing.
Json CompletePointTask(const Service& s, std::int64_t userID, std::string_view taskType, std::string_view answer,
                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The cents paid out (whole thousands of points after the fee, 100 cents each), the points
// taken for them (the fewest whose fee, rounded up, leaves those thousands; never more than
// asked) and that fee. A request that pays nothing takes nothing; its fee is that of the whole.
struct WithdrawQuote {
  std::int64_t feePoints = 0;
  std::int64_t creditedCents = 0;
  std::int64_t takenPoints = 0;
};
WithdrawQuote quoteWithdrawal(std::int64_t points, std::int64_t feeRateBps);

// {available_points, balance_cents, points_amount, fee_points, credited_cents}.
Json WithdrawPoints(const Service& s, std::int64_t userID, std::int64_t points);

}  // namespace orv::commerce
