#pragma once
// The administrators' money views: recharge orders, balance movements of all users and the
// headline recharge figures. Read-only; the lists page without counting.

#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// Newest first; `channel` (trimmed) and the query's status filter exactly, its search text as a
// substring of out_trade_no or trade_no.
Json AdminListRechargeOrders(const Service& s, std::string_view channel, const AdminListQuery& q);
// Newest first; the user and change type filter exactly, the search text matches ref_no or remark.
Json AdminListBalanceLogs(const Service& s, std::optional<std::int64_t> userID, std::string_view changeType,
                          const AdminListQuery& q);
// total_paid_count/_cents, today_paid_count/_cents (today in Asia/Shanghai), pending_count.
Json AdminFinanceRechargeStats(const Service& s);

// One page of T without a COUNT: `total` is the offset plus the rows returned.
template <class T>
Json adminFastPage(const db::Handle& h, const PreparedQuery& q, const AdminListQuery& lq,
                   const std::function<Json(const std::vector<T>&)>& toItems) {
  auto [tail, params] = q.PageTail(lq);
  const std::vector<T> rows = db::Find<T>(h, tail, params);
  return adminPageReply(toItems(rows), static_cast<std::int64_t>(lq.Offset) + static_cast<std::int64_t>(rows.size()), lq);
}

}  // namespace orv::commerce
