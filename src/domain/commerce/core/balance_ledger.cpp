#include "domain/commerce/core/balance_ledger.h"

#include "db/record.h"
#include "domain/commerce/core/models_accounts.h"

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

}  // namespace orv::commerce
