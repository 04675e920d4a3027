#pragma once
// The customer's balance, in one place: the lock of the users row that every money transaction
// takes first, the pay sequence (check, debit, log) and the return sequence (credit, log).
//
//   UserAccount user = lockUserForUpdate(tx, userID);        // first lock of the transaction
//   requireBalance(user, price, [&] { return "余额不足"; });  // 402 with the caller's text
//   debitBalance(tx, user, price, order.OutOrderNo, remark); // "order_pay"
//   creditBalance(tx, user, amount, refundNo, reason);       // "order_refund"
//   creditBalance(tx, user, amount, {"recharge", outTradeNo, remark, "recharge"});
//
// An operation that starts from a row the customer owns (an order, an instance, a recharge
// order) reads its owner without a lock and locks that user first (lockOwnerOf), then locks the
// row and checks that it still belongs to that user. Every writer below changes the users row and
// adds one balance_logs line; `user` carries the new balance.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/handle.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_accounts.h"

namespace orv::commerce {

struct BalanceChange {
  std::int64_t userID = 0;
  std::string_view type;  // balance_logs.change_type: "order_pay", "order_refund", "recharge", "admin_adjust"
  std::int64_t delta = 0;
  std::int64_t balanceAfter = 0;
  std::optional<std::string> refNo;
  std::string remark;
};

// operatorID: the administrator who made the change, if one did. The caller holds the users row
// and has worked out the new balance; prefer the sequences below.
void writeBalanceChange(const db::Handle& h, const BalanceChange& change,
                        std::optional<std::int64_t> operatorID = std::nullopt);

// The users row, locked for update; RecordNotFoundError when missing.
UserAccount lockUserForUpdate(const db::Handle& h, std::int64_t userID);
// The same, nullopt when missing (for callers with their own answer to a missing customer).
std::optional<UserAccount> findUserForUpdate(const db::Handle& h, std::int64_t userID);

// Rows a customer owns whose operations lock the owner first.
enum class OwnedRow { Order, Instance, RechargeOrder };
// The owner of the row, read without a lock, then locked; nullopt when the row or its owner is
// missing. The caller locks the row next and re-checks that its user_id is still user.ID.
std::optional<UserAccount> lockOwnerOf(const db::Handle& h, OwnedRow row, std::int64_t id);

// The rows that come before an instance in the lock order: its owner's users row, then its order.
// A transaction that may compensate the instance takes them before it locks the instance.
void lockBeforeInstance(const db::Handle& h, std::int64_t instanceID);

// The balance after adding `delta`, nullopt when it does not fit.
std::optional<std::int64_t> balanceAfter(const UserAccount& user, std::int64_t delta);

// Pay: 402 with `refusal()` when the locked user's balance is below `amount`.
template <class Text>
void requireBalance(const UserAccount& user, std::int64_t amount, Text&& refusal) {
  if (user.Balance < amount) throw HTTPError(402, std::string(std::forward<Text>(refusal)()));
}

// Takes `amount` from the locked user's balance with an "order_pay" log (ref_no, remark); the
// caller checked the balance. Returns the new balance.
std::int64_t debitBalance(const db::Handle& h, UserAccount& user, std::int64_t amount, const std::string& refNo,
                          const std::string& remark);

// What a credit is logged as. `context` names the operation in the overflow error.
struct BalanceEntry {
  std::string_view type;
  std::optional<std::string> refNo;
  std::string remark;
  std::string_view context;
  std::optional<std::int64_t> operatorID = std::nullopt;
};

// Adds `delta` to the locked user's balance (negative for an administrator's deduction; the caller
// refused what must not go below 0) with its log; std::overflow_error("<context>: balance of user
// N out of range") when it does not fit. Returns the new balance.
std::int64_t creditBalance(const db::Handle& h, UserAccount& user, std::int64_t delta, const BalanceEntry& entry);
// A refund: "order_refund", ref_no the refund number, remark the reason.
std::int64_t creditBalance(const db::Handle& h, UserAccount& user, std::int64_t amount, const std::string& refundNo,
                           const std::string& reason);

}  // namespace orv::commerce
