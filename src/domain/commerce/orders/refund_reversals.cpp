#include "domain/commerce/orders/refund_reversals.h"

#include <map>
#include <string>
#include <vector>

#include "db/record.h"
#include "db/row_locks.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/orders/points_ledger.h"
#include "domain/commerce/orders/rewards.h"

namespace orv::commerce {

namespace {

std::int64_t sumOrZero(const db::Handle& h, std::string_view sql, const db::Params& params) {
  auto row = h.QueryRow(sql, params);
  return row && !row->IsNull(0) ? row->Get<std::int64_t>(0) : 0;
}

bool takesNothing(const RefundShare& share) { return !share.rest && (share.part <= 0 || share.whole <= 0); }

}  // namespace

std::int64_t reversalShare(std::int64_t amount, std::int64_t part, std::int64_t whole) {
  if (whole <= 0 || part <= 0) return 0;
  if (part >= whole) return amount;
  return static_cast<std::int64_t>(static_cast<__int128>(amount) * part / whole);
}

void recordSpendEvent(const Service& s, std::int64_t userID, std::int64_t orderID, std::string_view orderNo,
                      std::string_view eventType, std::int64_t amountCents, std::string_view remark,
                      const Json& payload) {
  if (amountCents == 0) return;
  joinOrBeginTransaction(s, [&](const Service& txs) {
    ensureSpendEventTypeConfig(txs, eventType);
    UserSpendEvent e;
    e.UserID = userID;
    e.EventType = std::string(eventType);
    e.EventKey = std::string(orderNo) + ":" + std::string(eventType);
    e.AmountCents = amountCents;
    e.OrderID = orderID;
    e.RefNo = std::string(orderNo);
    e.Remark = std::string(remark);
    e.PayloadSnapshot = jsonRawFromAny(payload);
    if (insertOnce(txs.db, e)) recalculateMembershipSpent(txs, userID);
  });
}

void reverseSpendEventsForOrder(const Service& s, std::int64_t userID, std::int64_t orderID, std::string_view refundNo,
                                std::string_view reason, const RefundShare& share) {
  if (takesNothing(share)) return;
  joinOrBeginTransaction(s, [&](const Service& txs) {
    const std::vector<UserSpendEvent> events = db::Find<UserSpendEvent>(
        txs.db, "WHERE user_id = ? AND order_id = ? AND amount_cents > 0 ORDER BY id", {userID, orderID});
    // For the rest: what the order's events of each type still count after every reversal and
    // compensation before this one.
    std::map<std::string, std::int64_t> left;
    if (share.rest) {
      for (const db::Row& row :
           txs.db.Query("SELECT event_type, CAST(SUM(amount_cents) AS SIGNED) FROM user_spend_events "
                        "WHERE user_id = ? AND order_id = ? GROUP BY event_type",
                        {userID, orderID})) {
        left[row.Get<std::string>(0)] = row.IsNull(1) ? 0 : row.Get<std::int64_t>(1);
      }
    }
    for (const UserSpendEvent& src : events) {
      std::int64_t amount = 0;
      if (share.rest) {
        std::int64_t& typeLeft = left[src.EventType];
        amount = minInt(src.AmountCents, typeLeft);
        typeLeft -= maxInt(amount, 0);
      } else {
        amount = reversalShare(src.AmountCents, share.part, share.whole);
      }
      if (amount <= 0) continue;
      UserSpendEvent e;
      e.UserID = userID;
      e.EventType = src.EventType;
      e.EventKey = src.EventKey + ":refund:" + std::string(refundNo);
      e.AmountCents = -amount;
      e.OrderID = orderID;
      e.RefNo = std::string(refundNo);
      e.Remark = "订单退款反冲有效消费：" + std::string(reason);
      e.PayloadSnapshot = jsonRawFromAny(Json{{"refund_no", std::string(refundNo)}, {"source_event_id", src.ID}});
      insertOnce(txs.db, e);  // the key makes a second pass with the same refund number a no-op
    }
    recalculateMembershipSpent(txs, userID);
  });
}

void refundUsedPointsForOrder(const Service& s, std::int64_t userID, std::int64_t orderID, std::string_view orderNo,
                              const RefundShare& share, std::string_view reason, std::string_view refundNo) {
  if (takesNothing(share)) return;
  joinOrBeginTransaction(s, [&](const Service& txs) {
    const db::Handle& h = txs.db;
    std::string ref = std::string(orderNo) + ":points_refund";
    if (!refundNo.empty()) ref += ":" + std::string(refundNo);
    // Once per its own reference: a compensation's per-instance give-back does not count.
    if (h.QueryRow("SELECT id FROM point_logs WHERE user_id = ? AND ref_no = ? LIMIT 1", {userID, ref})) return;
    const std::int64_t used = sumOrZero(h,
                                    "SELECT CAST(SUM(-delta) AS SIGNED) FROM point_logs WHERE user_id = ? AND "
                                    "order_id = ? AND change_type = 'points_use' AND delta < 0",
                                    {userID, orderID});
    const std::int64_t givenBack = sumOrZero(
        h, "SELECT CAST(SUM(delta) AS SIGNED) FROM point_logs WHERE user_id = ? AND order_id = ? AND change_type = ?",
        {userID, orderID, std::string(kPointsRefund)});
    const std::int64_t stillOut = used - givenBack;
    const std::int64_t points = share.rest ? stillOut : minInt(reversalShare(used, share.part, share.whole), stillOut);
    if (points <= 0) return;
    addPoints(txs, userID, points, kPointsRefund, orderID, ref, "订单退订返还积分抵扣：" + std::string(reason));
  });
}

void takeBackPointRewards(const Service& s, std::vector<PointReward>& rows,
                          const std::function<std::string(const PointReward&)>& fallbackRef,
                          std::string_view suffix, const std::string& logRemark, std::string_view reason,
                          bool allowDebt) {
  const db::Time now = db::Now();
  for (PointReward& r : rows) {
    if (r.Status == "claimed") {
      const std::string base = r.RefNo && !TrimSpace(*r.RefNo).empty() ? *r.RefNo : fallbackRef(r);
      const PointLog log =
          allowDebt
              ? addPointsAllowingDebt(s, r.UserID, -r.Points, kOrderRefund, r.OrderID, base + std::string(suffix),
                                      logRemark)
              : addPoints(s, r.UserID, -r.Points, kOrderRefund, r.OrderID, base + std::string(suffix), logRemark);
      r.Status = "reversed";
      if (log.ID > 0) r.ReversePointLogID = log.ID;
      r.ReversedAt = now;
    } else {
      r.Status = "cancelled";
      r.CancelledAt = now;
    }
    r.Remark = std::string(reason);
    db::Update(s.db, r);
  }
}

void cancelUnclaimedOrderPointRewards(const Service& s, std::int64_t orderID, std::string_view reason,
                                      std::optional<std::int64_t> instanceID) {
  s.requireDB();
  const db::Time now = db::Now();
  db::Params params{now, std::string(reason), now, orderID};
  if (instanceID) params.emplace_back(*instanceID);
  s.db.Exec(std::string("UPDATE point_rewards SET status = 'cancelled', cancelled_at = ?, remark = ?, updated_at = ? "
                        "WHERE order_id = ? AND status IN ('pending', 'claimable')") +
                (instanceID ? " AND instance_id = ?" : ""),
            params);
}

void reverseOrderPointRewards(const Service& s, std::int64_t orderID, std::string_view reason,
                              std::optional<std::int64_t> instanceID, bool allowDebt) {
  joinOrBeginTransaction(s, [&](const Service& txs) {
    db::Params params{orderID};
    if (instanceID) params.emplace_back(*instanceID);
    // Locked by id: the plan of a locking read of this WHERE could pass other orders' rewards.
    std::vector<PointReward> rows = db::FindLockedByID<PointReward>(
        txs.db,
        std::string("order_id = ? AND status IN ('pending', 'claimable', 'claimed')") +
            (instanceID ? " AND instance_id = ?" : ""),
        params);
    takeBackPointRewards(txs, rows, [](const PointReward& r) { return std::to_string(r.OrderID); },
                         ":reward_reverse", "自购返积分扣回：" + std::string(reason), reason, allowDebt);
  });
}

}  // namespace orv::commerce
