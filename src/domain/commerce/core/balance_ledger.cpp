#include "domain/commerce/core/balance_ledger.h"

#include <stdexcept>
#include <vector>

#include "db/record.h"
#include "domain/commerce/core/values.h"

namespace orv::commerce {

void writeBalanceChange(const db::Handle& h, const BalanceChange& change, std::optional<std::int64_t> operatorID) {
  const db::Time now = db::Now();
  h.Exec("UPDATE users SET balance = ?, updated_at = ? WHERE id = ?", {change.balanceAfter, now, change.userID});
  BalanceLog log;
  log.UserID = change.userID;
  log.ChangeType = std::string(change.type);
  log.Delta = change.delta;
  log.BalanceAfter = change.balanceAfter;
  log.RefNo = change.refNo;
  log.OperatorID = operatorID;
  log.Remark = change.remark;
  log.CreatedAt = now;
  log.UpdatedAt = now;
  db::Insert(h, log);
}

std::optional<UserAccount> findUserForUpdate(const db::Handle& h, std::int64_t userID) {
  std::vector<UserAccount> rows = db::Find<UserAccount>(h, "WHERE id = ? LIMIT 1 FOR UPDATE", {userID});
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

UserAccount lockUserForUpdate(const db::Handle& h, std::int64_t userID) {
  std::optional<UserAccount> user = findUserForUpdate(h, userID);
  if (!user) throw RecordNotFoundError();
  return std::move(*user);
}

std::optional<UserAccount> lockOwnerOf(const db::Handle& h, OwnedRow row, std::int64_t id) {
  const char* sql = nullptr;
  switch (row) {
    case OwnedRow::Order:
      sql = "SELECT user_id FROM orders WHERE id = ?";
      break;
    case OwnedRow::Instance:
      sql = "SELECT user_id FROM instances WHERE id = ?";
      break;
    case OwnedRow::RechargeOrder:
      sql = "SELECT user_id FROM recharge_orders WHERE id = ?";
      break;
  }
  auto owner = h.QueryRow(sql, {id});
  if (!owner || owner->IsNull(0)) return std::nullopt;
  return findUserForUpdate(h, owner->Get<std::int64_t>(0));
}

void lockBeforeInstance(const db::Handle& h, std::int64_t instanceID) {
  auto unlocked = h.QueryRow("SELECT user_id, order_id FROM instances WHERE id = ?", {instanceID});
  if (!unlocked) return;
  findUserForUpdate(h, unlocked->Get<std::int64_t>(0));
  h.Query("SELECT id FROM orders WHERE id = ? FOR UPDATE", {unlocked->Get<std::int64_t>(1)});
}

std::optional<std::int64_t> balanceAfter(const UserAccount& user, std::int64_t delta) {
  std::int64_t after = 0;
  if (__builtin_add_overflow(user.Balance, delta, &after)) return std::nullopt;
  return after;
}

std::int64_t debitBalance(const db::Handle& h, UserAccount& user, std::int64_t amount, const std::string& refNo,
                          const std::string& remark) {
  const std::int64_t after = user.Balance - amount;
  writeBalanceChange(h, {user.ID, "order_pay", -amount, after, refNo, remark});
  user.Balance = after;
  return after;
}

std::int64_t creditBalance(const db::Handle& h, UserAccount& user, std::int64_t delta, const BalanceEntry& entry) {
  const std::optional<std::int64_t> after = balanceAfter(user, delta);
  if (!after) {
    throw std::overflow_error(std::string(entry.context) + ": balance of user " + std::to_string(user.ID) +
                              " out of range");
  }
  writeBalanceChange(h, {user.ID, entry.type, delta, *after, entry.refNo, entry.remark}, entry.operatorID);
  user.Balance = *after;
  return *after;
}

std::int64_t creditBalance(const db::Handle& h, UserAccount& user, std::int64_t amount, const std::string& refundNo,
                           const std::string& reason) {
  return creditBalance(h, user, amount, {"order_refund", refundNo, reason, "refund"});
}

}  // namespace orv::commerce
