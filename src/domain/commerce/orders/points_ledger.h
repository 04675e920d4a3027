#pragma once
// The points ledger: each user's points and membership totals live in one `user_memberships` row,
// and every change of `available_points` leaves one `point_logs` row (never updated or deleted).
// Points are whole numbers; 1,000 points are worth 100 cents.
//
// Both operations run on the service's handle, so on a transaction-bound copy (Service::withDB)
// they join the caller's transaction; addPoints then runs as a savepoint inside it, and its
// failure propagates so the caller's transaction is undone as well. The membership row is the
// last row lock a points change takes: callers lock their own rows first. The first change of a
// user (no membership row yet) also locks that user's users row before creating the row.

#include <cstdint>
#include <string_view>

#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// The change types stored in point_logs.change_type.
inline constexpr std::string_view kPointsUse = "points_use";          // points spent
inline constexpr std::string_view kPointsRefund = "points_refund";    // spent points given back on refund
inline constexpr std::string_view kOrderReward = "order_reward";      // self-purchase reward claimed
inline constexpr std::string_view kOrderRefund = "order_refund";      // reward points taken back
inline constexpr std::string_view kAgentProfit = "agent_profit";      // agent profit paid as points
inline constexpr std::string_view kReferralReward = "referral_reward";  // member commission paid as points
inline constexpr std::string_view kActivityGift = "activity_gift";    // tasks, coupon refunds, other credits
inline constexpr std::string_view kAdminAdjust = "admin_adjust";
inline constexpr std::string_view kAgentSubsidy = "agent_subsidy";

// The stored change type: "self_purchase_reward" becomes "order_reward", the nine words above stay,
// anything else (empty included) becomes "points_use" for a negative delta, "activity_gift" otherwise.
std::string_view normalizePointChangeType(std::string_view changeType, std::int64_t delta);

// The user's membership row (lowest id), created when missing with the enabled rank-0 member
// level (none when there is no such level). Takes no lock on a row it finds; one it creates (or
// loses the creation race for, returning the winner's row) stays locked to the transaction's end.
UserMembership getOrCreateMembership(const Service& s, std::int64_t userID);

// The member level a membership is about to be given, held shared until the commit: an
// administrator's delete of the level waits for the membership to be written and then finds the
// level held (409); a level deleted or switched off first is not given (false).
bool holdMemberLevelToGive(const db::Handle& h, std::int64_t levelID);

// Applies `delta` points to the user's available points under a row lock on the membership row
// and returns the point_logs row written (with its id and balance_after). A delta of 0 returns an
// empty row and touches nothing. A positive delta also raises total_points. A change that would
// leave the balance below 0 throws HTTPError 400 "积分不足，当前可用 <available>，仍需 <-delta>"
// and writes nothing (not even a membership row this call created). orderID <= 0 stores NULL;
// refNo and remark are stored as given (empty stays empty text).
PointLog addPoints(const Service& s, std::int64_t userID, std::int64_t delta, std::string_view changeType,
                   std::int64_t orderID, std::string_view refNo, std::string_view remark);

// addPoints without the floor: the change always goes through, even when it leaves
// available_points below 0. For taking back what a third party (an agent, a referrer) earned
// from an order that is being undone: their spending it already must not block the customer's
// refund, so the debt stays on their balance instead.
PointLog addPointsAllowingDebt(const Service& s, std::int64_t userID, std::int64_t delta, std::string_view changeType,
                               std::int64_t orderID, std::string_view refNo, std::string_view remark);

}  // namespace orv::commerce
