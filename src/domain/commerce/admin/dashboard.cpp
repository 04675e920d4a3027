/*
 * Reads the dashboard's figures from the database on each call and keeps nothing between calls.
 * AdminDashboard runs a row of separate counts and one sum, adds the two counts of work waiting
 * for a person, fetches the events and only then builds the reply. The queries are not grouped in
 * a transaction here, so a part and its total may be read at slightly different moments.
 * adminRecentEvents brings rows from four tables into one item shape and merges them by time.
 */
#include "domain/commerce/admin/dashboard.h"

#include <algorithm>
#include <vector>

#include "db/record_json.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/upstream/person_queue.h"

namespace orv::commerce {

namespace {

// COUNT(*) of `table` (a fixed name), narrowed by a fixed condition.
std::int64_t countModel(const Service& s, std::string_view table, std::string_view where = {}) {
  // Both arguments become part of the SQL text with no placeholder, so they must be constants like
  // the literals passed below, never a value from a request.
  std::string sql = "SELECT COUNT(*) FROM `" + std::string(table) + "`";
  if (!where.empty()) sql += " WHERE " + std::string(where);
  auto row = s.db.QueryRow(sql);
  return row ? row->Get<std::int64_t>(0) : 0;
}

// Keeps the time itself beside the finished item, because the item holds it only as text and the
// sort needs a value to compare.
struct Event {
  Json item;
  db::Time at;
};

// Takes column positions, the updated one first. A null or zero update time falls back to the
// creation time, and if that is null too the result is the epoch, which sorts the event last.
db::Time eventTime(const db::Row& row, std::size_t updated, std::size_t created) {
  auto t = row.GetOpt<db::Time>(updated);
  if (t && t->time_since_epoch().count() != 0) return *t;
  return row.GetOpt<db::Time>(created).value_or(db::Time{});
}

// The key carries a prefix for its source, since ids repeat between tables: user 5 and order 5
// become "user-5" and "order-5".
Json eventItem(std::string key, std::string type, std::string action, std::string status, db::Time at) {
  return Json{{"key", std::move(key)},
              {"type", std::move(type)},
              {"action", std::move(action)},
              {"status", std::move(status)},
              {"time", db::FormatRFC3339(at)}};
}

// A NULL column reads as an empty string.
std::string text(const db::Row& row, std::size_t i) { return row.GetOpt<std::string>(i).value_or(""); }

}  // namespace

std::int64_t dashboardPercent(std::int64_t part, std::int64_t total) {
  if (total <= 0) return 0;
  // Adding half the total before the integer division rounds to the nearest: 2 of 3 gives (200 +
  // 1) / 3 = 67, and 1 of 8 gives (100 + 4) / 8 = 13.
  const std::int64_t p = (part * 100 + total / 2) / total;
  // The part need not lie within the total. With 5 nodes online and 4 enabled the sum gives 125,
  // which is cut to 100.
  return std::clamp<std::int64_t>(p, 0, 100);
}

std::string yuanFromCents(std::int64_t cents) {
  const bool negative = cents < 0;
  // Negated as unsigned, because the lowest 64-bit value has no positive counterpart and negating
  // it signed would overflow.
  const auto abs = negative ? -static_cast<unsigned long long>(cents) : static_cast<unsigned long long>(cents);
  const unsigned long long fraction = abs % 100;
  // The sign follows the currency mark and the cents are padded to two digits: -1205 splits into
  // 12 and 5 and becomes "¥-12.05".
  return std::string("¥") + (negative ? "-" : "") + std::to_string(abs / 100) + "." + (fraction < 10 ? "0" : "") +
         std::to_string(fraction);
}

Json AdminDashboard(const Service& s) {
  s.requireDB();
  const db::Time today = todayStartUTC();
  const std::int64_t usersTotal = countModel(s, "users");
  const std::int64_t productsTotal = countModel(s, "products");
  const std::int64_t productsActive = countModel(s, "products", "`status` IN ('active', 'on_sale', 'enabled')");
  const std::int64_t nodesTotal = countModel(s, "cloud_servers");
  // Disabled nodes are not left out of this count, so it can be higher than nodesEnabled.
  const std::int64_t nodesOnline = countModel(s, "cloud_servers", "`status` IN ('online', 'active', 'success')");
  const std::int64_t nodesEnabled = countModel(s, "cloud_servers", "`disabled` = 0");
  // The day starts at midnight UTC and is matched on updated_at, so an order created yesterday and
  // last updated today as paid is included. COALESCE turns the NULL sum of no rows into 0.
  auto income = s.db.QueryRow(
      "SELECT COALESCE(SUM(`amount_cents`), 0) FROM `recharge_orders` WHERE `status` = 'paid' AND `updated_at` >= ?",
      {today});
  const std::int64_t todayIncome = income ? income->Get<std::int64_t>(0) : 0;
  const std::int64_t ordersTotal = countModel(s, "orders");
  const std::int64_t pendingOrders = countModel(s, "orders", "`status` IN ('pending', 'pending_payment', 'processing')");
  // Done means no longer waiting, so cancelled and refunded orders count too. A status in neither
  // list adds only to ordersTotal and lowers the percentage.
  const std::int64_t doneOrders = countModel(s, "orders", "`status` IN ('paid', 'cancelled', 'refunded', 'completed')");
  const std::int64_t rechargeTotal = countModel(s, "recharge_orders");
  const std::int64_t pendingRecharges = countModel(s, "recharge_orders", "`status` IN ('pending', 'unpaid', 'created')");
  const std::int64_t paidRecharges = countModel(s, "recharge_orders", "`status` = 'paid'");
  const std::int64_t failedActions =
      countModel(s, "upstream_action_logs", "`status` IN ('failed', 'error', 'timeout')");
  // What no answer or reading can decide: it waits for a person (upstream/person_queue.h).
  const std::int64_t stepsAwaitingPerson = countStepsAwaitingPerson(s.db);
  const std::int64_t instancesAwaitingPerson = countInstancesAwaitingPerson(s.db);
  Json events = adminRecentEvents(s);

  Json stats = {{"users_total", usersTotal},         {"today_income_cents", todayIncome},
                {"products_total", productsTotal},   {"products_active", productsActive},
                {"cloud_nodes_total", nodesTotal},   {"cloud_nodes_online", nodesOnline},
                {"cloud_nodes_enabled", nodesEnabled}};
  // Connectivity is measured against enabled nodes, not all of them: 10 nodes, 8 enabled and 6
  // online give 75.
  Json overview = {{"order_processing_percent", dashboardPercent(doneOrders, ordersTotal)},
                   {"cloud_connectivity_percent", dashboardPercent(nodesOnline, nodesEnabled)},
                   {"finance_reconcile_percent", dashboardPercent(paidRecharges, rechargeTotal)},
                   {"pending_orders", pendingOrders},
                   {"pending_recharges", pendingRecharges},
                   {"failed_resource_actions", failedActions},
                   {"awaiting_person_steps", stepsAwaitingPerson},
                   {"awaiting_person_instances", instancesAwaitingPerson}};
  return Json{{"stats", std::move(stats)}, {"overview", std::move(overview)}, {"recent_events", std::move(events)}};
}

Json adminRecentEvents(const Service& s) {
  std::vector<Event> events;
  for (const auto& row : s.db.Query(
           "SELECT `id`, `username`, `nickname`, `status`, `created_at` FROM `users` ORDER BY `id` DESC LIMIT 5")) {
    const auto id = row.Get<std::int64_t>(0);
    // The name shown is the nickname, else the username, else the id. Columns are read by
    // position, so changing the SELECT list means changing these numbers.
    std::string name(TrimSpace(text(row, 2)));
    if (name.empty()) name = std::string(TrimSpace(text(row, 1)));
    if (name.empty()) name = "用户 #" + std::to_string(id);
    const db::Time at = row.GetOpt<db::Time>(4).value_or(db::Time{});
    events.push_back({eventItem("user-" + std::to_string(id), "用户", name + " 注册", text(row, 3), at), at});
  }
  for (const auto& row : s.db.Query("SELECT `id`, `out_trade_no`, `amount_cents`, `status`, `created_at`, `updated_at`"
                                    " FROM `recharge_orders` ORDER BY `id` DESC LIMIT 5")) {
    const auto id = row.Get<std::int64_t>(0);
    const db::Time at = eventTime(row, 5, 4);
    std::string action = "充值订单 " + text(row, 1) + " " + yuanFromCents(row.Get<std::int64_t>(2));
    events.push_back({eventItem("recharge-" + std::to_string(id), "充值", std::move(action), text(row, 3), at), at});
  }
  for (const auto& row : s.db.Query("SELECT `id`, `out_order_no`, `total_amount`, `discount_amount`, `status`,"
                                    " `created_at`, `updated_at` FROM `orders` ORDER BY `id` DESC LIMIT 5")) {
    const auto id = row.Get<std::int64_t>(0);
    const db::Time at = eventTime(row, 6, 5);
    // The event shows the amount after discount, never below zero: 5000 less 1200 shows as ¥38.00,
    // and 5000 less 6000 as ¥0.00.
    const std::int64_t paid = std::max<std::int64_t>(0, row.Get<std::int64_t>(2) - row.Get<std::int64_t>(3));
    std::string action = "服务订单 " + text(row, 1) + " " + yuanFromCents(paid);
    events.push_back({eventItem("order-" + std::to_string(id), "订单", std::move(action), text(row, 4), at), at});
  }
  for (const auto& row : s.db.Query("SELECT `id`, `resource_type`, `action_type`, `status`, `created_at`, `updated_at`"
                                    " FROM `upstream_action_logs` ORDER BY `id` DESC LIMIT 5")) {
    const auto id = row.Get<std::int64_t>(0);
    const db::Time at = eventTime(row, 5, 4);
    events.push_back(
        {eventItem("upstream-" + std::to_string(id), "上游", text(row, 1) + " " + text(row, 2), text(row, 3), at), at});
  }
  // Stable, so events with equal times stay in the order they were gathered: users, top-ups,
  // orders, upstream actions.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at > b.at; });
  Json out = Json::array();
  // Up to 20 events are gathered and 8 kept, so a source with only older rows may not appear.
  // Items are moved out because the vector is not used again.
  for (std::size_t i = 0; i < events.size() && i < 8; ++i) out.push_back(std::move(events[i].item));
  return out;
}

}  // namespace orv::commerce
