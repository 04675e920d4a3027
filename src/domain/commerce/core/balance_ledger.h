#pragma once
// A movement of a user's balance: the users row takes the new balance and balance_logs the line
// that says why. The caller holds the users row (SELECT ... FOR UPDATE) in the same transaction
// and has worked out the new balance, refusing what would go below zero or overflow.
//   writeBalanceChange(tx, {userID, "order_refund", amount, after, refundNo, reason});

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/handle.h"

namespace orv::commerce {

struct BalanceChange {
  std::int64_t userID = 0;
  std::string_view type;  // balance_logs.change_type: "order_pay", "order_refund", "recharge", "admin_adjust"
  std::int64_t delta = 0;
  std::int64_t balanceAfter = 0;
  std::optional<std::string> refNo;
  std::string remark;
};

// operatorID: the administrator who made the change, if one did.
void writeBalanceChange(const db::Handle& h, const BalanceChange& change,
                        std::optional<std::int64_t> operatorID = std::nullopt);

}  // namespace orv::commerce
