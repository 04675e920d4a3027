#include "domain/commerce/orders/points_ledger.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db/record.h"
#include "domain/commerce/core/balance_ledger.h"
#include "domain/commerce/core/errors.h"

namespace orv::commerce {

namespace {

constexpr std::array<std::string_view, 9> kChangeTypes = {
    kPointsUse,     kPointsRefund,  kOrderReward, kOrderRefund,  kAgentProfit,
    kReferralReward, kActivityGift, kAdminAdjust, kAgentSubsidy,
};

// The first record of `tail` (which must end in a LIMIT, before any FOR UPDATE), or nullopt.
template <class T>
std::optional<T> first(const db::Handle& h, std::string_view tail, std::int64_t param) {
  std::vector<T> rows = db::Find<T>(h, tail, {db::Value(param)});
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::optional<UserMembership> findMembership(const db::Handle& h, std::int64_t userID, bool forUpdate) {
  return first<UserMembership>(
      h, forUpdate ? "WHERE user_id = ? ORDER BY id LIMIT 1 FOR UPDATE" : "WHERE user_id = ? ORDER BY id LIMIT 1", userID);
}

// Id of the enabled level of rank 0 that new members start at, if any, held for the new row.
std::optional<std::int64_t> entryLevelID(const db::Handle& h) {
  auto row = h.QueryRow("SELECT id FROM member_levels WHERE level = 0 AND enabled = 1 ORDER BY id LIMIT 1");
  if (!row || !holdMemberLevelToGive(h, row->Get<std::int64_t>(0))) return std::nullopt;
  return row->Get<std::int64_t>(0);
}

// Creates the user's membership row at the entry level unless it is there, and returns it
// locked. A committed duplicate (a concurrent first use won) is locked exclusively at once by the
// insert, never shared first and exclusive after: two transactions that each held the shared lock
// and then asked for the exclusive one would deadlock. The locking read sees the latest committed
// row even inside an older snapshot.
UserMembership insertAndLockMembership(const db::Handle& h, std::int64_t userID) {
  const std::optional<std::int64_t> level = entryLevelID(h);
  h.Exec("INSERT INTO `user_memberships` (`user_id`, `member_level_id`) VALUES (?, ?) "
         "ON DUPLICATE KEY UPDATE `user_id` = `user_id`",
         {userID, level ? db::Value(*level) : db::Value()});
  std::optional<UserMembership> row = findMembership(h, userID, true);
  if (!row) throw std::runtime_error("points ledger: membership row of user " + std::to_string(userID) + " vanished");
  return std::move(*row);
}

HTTPError insufficientPoints(std::int64_t available, std::int64_t delta) {
  // The amount asked for, not the shortfall; computed unsigned so the lowest int64 does not overflow.
  const std::uint64_t asked = 0 - static_cast<std::uint64_t>(delta);
  return HTTPError(400, "积分不足，当前可用 " + std::to_string(available) + "，仍需 " + std::to_string(asked));
}

}  // namespace

std::string_view normalizePointChangeType(std::string_view changeType, std::int64_t delta) {
  if (changeType == "self_purchase_reward") return kOrderReward;
  for (std::string_view known : kChangeTypes) {
    if (changeType == known) return known;
  }
  return delta < 0 ? kPointsUse : kActivityGift;
}

bool holdMemberLevelToGive(const db::Handle& h, std::int64_t levelID) {
  auto row = h.QueryRow("SELECT `enabled` FROM `member_levels` WHERE `id` = ? LOCK IN SHARE MODE", {levelID});
  return row && row->Get<bool>(0);
}

UserMembership getOrCreateMembership(const Service& s, std::int64_t userID) {
  s.requireDB();
  if (auto found = findMembership(s.db, userID, false)) return *found;
  return insertAndLockMembership(s.db, userID);
}

namespace {

// The user's membership row, locked for a change of its points.
UserMembership lockMembershipForChange(const Service& s, std::int64_t userID) {
  s.requireDB();
  if (const std::optional<UserMembership> found = findMembership(s.db, userID, false)) {
    std::optional<UserMembership> locked = first<UserMembership>(s.db, "WHERE id = ? LIMIT 1 FOR UPDATE", found->ID);
    if (!locked) throw std::runtime_error("points ledger: membership row " + std::to_string(found->ID) + " vanished");
    return std::move(*locked);
  }
  // No row yet: the customer's users row, first in the lock order, is taken before the insert,
  // so first changes of one customer queue there rather than on one uncommitted insert. A
  // caller that holds it already (a checkout, a refund) re-locks it for free.
  findUserForUpdate(s.db, userID);
  return insertAndLockMembership(s.db, userID);
}

PointLog applyPoints(const Service& s, std::int64_t userID, std::int64_t delta, std::string_view changeType,
                     std::int64_t orderID, std::string_view refNo, std::string_view remark, bool mayGoNegative) {
  if (delta == 0) return PointLog{};
  s.requireDB();
  const std::string_view storedType = normalizePointChangeType(changeType, delta);

  // On a transaction-bound handle this is a savepoint: a refusal undoes only what this call wrote,
  // and the exception then reaches the caller, whose own transaction rolls back in turn.
  return s.db.Transaction([&](db::Handle tx) {
    const UserMembership locked = lockMembershipForChange(s.withDB(tx), userID);

    std::int64_t balanceAfter = 0;
    if (__builtin_add_overflow(locked.AvailablePoints, delta, &balanceAfter)) {
      throw std::overflow_error("points ledger: balance of user " + std::to_string(userID) + " out of range");
    }
    if (balanceAfter < 0 && !mayGoNegative) throw insufficientPoints(locked.AvailablePoints, delta);

    db::Assignments set{{"available_points", db::Value(balanceAfter)}};
    if (delta > 0) {
      std::int64_t total = 0;
      if (__builtin_add_overflow(locked.TotalPoints, delta, &total)) {
        throw std::overflow_error("points ledger: total points of user " + std::to_string(userID) + " out of range");
      }
      set.emplace_back("total_points", db::Value(total));
    }
    db::UpdateColumns<UserMembership>(tx, locked.ID, set);

    PointLog log;
    log.UserID = userID;
    log.ChangeType = std::string(storedType);
    log.Delta = delta;
    log.BalanceAfter = balanceAfter;
    if (orderID > 0) log.OrderID = orderID;
    log.RefNo = std::string(refNo);
    log.Remark = std::string(remark);
    db::Insert(tx, log);
    return log;
  });
}

}  // namespace

PointLog addPoints(const Service& s, std::int64_t userID, std::int64_t delta, std::string_view changeType,
                   std::int64_t orderID, std::string_view refNo, std::string_view remark) {
  return applyPoints(s, userID, delta, changeType, orderID, refNo, remark, false);
}

PointLog addPointsAllowingDebt(const Service& s, std::int64_t userID, std::int64_t delta, std::string_view changeType,
                               std::int64_t orderID, std::string_view refNo, std::string_view remark) {
  return applyPoints(s, userID, delta, changeType, orderID, refNo, remark, true);
}

}  // namespace orv::commerce
