#pragma once
// Maintenance jobs run as named tasks: coupon expiry reminders, recharge expiry, cloud node health
// and the stock sync of products sold from ZJMF finance panels. Each takes a limit (0 or less:
// its own default), handles rows in a fixed order, records the failure of one row in its summary
// and goes on; lists in a summary hold at most 30 entries while the counters keep counting.
//
//   Json summary = CheckCloudNodeHealth(service, 200);
//   // {"checked": 3, "healthy": 2, "failed": 1, "failures": [{"server_id", "name", "error"}]}

#include <cstdint>
#include <optional>

#include "db/value.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/service.h"

namespace orv::commerce {

// Entries kept in a summary's failures or updates list.
inline constexpr std::size_t kMaintenanceListLimit = 30;

// Adds n to the summary's counter `key`.
inline void addSummaryCount(Json& summary, const char* key, std::int64_t n = 1) {
  summary[key] = summary[key].get<std::int64_t>() + n;
}

// Disables the enabled member coupons expired by now (at most `limit`, 0 or less: 200; soonest
// expiry first) and gives their issuers the points not used, all in one transaction.
// {checked, refunded_count, refunded_points}; a failure undoes the whole pass and throws
// TaskRunError with the counts so far. A disabled coupon is never picked again.
Json ProcessExpiredMemberCoupons(const Service& s, std::int64_t limit);

// One in-app notice and one `notification_events` row per (user, claim) for mall claims still
// "claimed" whose coupon expires after now and no later than now + windowHours (0 or less: 24);
// at most `limit` (0 or less: 200) claims, soonest expiry first. {checked, notified, skipped}:
// a claim already reminded (also by a concurrent run) counts as skipped. All rows are written in
// one transaction; a database failure undoes them and throws TaskRunError with the counts.
Json NotifyExpiringCoupons(const Service& s, std::int64_t windowHours, std::int64_t limit,
                           std::optional<db::Time> now = std::nullopt);

// "pending" recharge orders created at least "recharge.expire_minutes" (outside its rule: 30)
// minutes ago become "expired"; an order paid meanwhile keeps its status. {expired, pending,
// cutoff (RFC 3339 UTC), reconciled 0, reconciliation_supported false}. Payment providers are
// never asked: payments arrive only through verified call-backs.
Json ProcessRechargeMaintenance(const Service& s, std::optional<db::Time> now = std::nullopt);

// Tests every enabled cloud server (ascending id, at most `limit`, 0 or less: 200) and stores
// "online"/"offline", the check time and message (at most 500 bytes). {checked, healthy, failed,
// failures [{server_id, name, error}]}. A failed write ends the run.
Json CheckCloudNodeHealth(const Service& s, std::int64_t limit);

// For products sold from a ZJMF panel (api_type "zjmf_finance" with a node and an upstream id;
// at most `limit`, below 1: 500) reads the upstream product configuration and stores
// stock_policy and stock when they differ. {checked, updated, unchanged, failed, skipped,
// tracked, unlimited, out_of_stock, hidden, retired, failures [{product_id, upstream_pid, error}],
// updates [{product_id, name, upstream_pid, stock_policy {old,new}, stock {old,new}, hidden,
// retired}]}.
Json SyncZJMFProductStocks(const Service& s, std::int64_t limit);

// The object of a product configuration reply that carries the stock fields, depth first through
// "data", "products", "product" (objects, and the objects of lists): the first nested find, else
// the object itself when it has "stock_control" or "qty"; nullopt otherwise.
std::optional<Json> zjmfStockProduct(const Json& payload);

}  // namespace orv::commerce
