// The /admin/finance tree, behind RequireRole(admin, super_admin):
//
//   GET /recharge-orders, GET /recharge-orders/stats, GET /balance-logs

#include "domain/commerce/admin/finance.h"

#include <string>

#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/request_helpers.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/wallet/recharge.h"
#include "http/router.h"

namespace orv::commerce {

namespace {

// Keeps a missing text (null) distinct from an empty one ("").
Json textOrNull(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Optional columns are sent as null instead of being left out, so each item has the same keys.
Json balanceLogItem(const BalanceLog& l) {
  return Json{{"id", l.ID},
              {"user_id", l.UserID},
              {"change_type", l.ChangeType},
              {"delta", l.Delta},
              {"balance_after", l.BalanceAfter},
              {"ref_no", textOrNull(l.RefNo)},
              {"operator_id", l.OperatorID ? Json(*l.OperatorID) : Json(nullptr)},
              {"remark", textOrNull(l.Remark)},
              {"created_at", db::FormatRFC3339(l.CreatedAt)}};
}

// (a LIKE ? OR b LIKE ?) with the search text between two % signs.
void searchEither(PreparedQuery& q, std::string_view a, std::string_view b, const std::string& search) {
  // No search text means no condition, so callers can call this without checking first.
  if (search.empty()) return;
  // The brackets hold the OR together beside the other conditions. Column names go in as text and
  // must be constants; the search text is bound, once for each placeholder.
  q.where.push_back("(" + std::string(a) + " LIKE ? OR " + std::string(b) + " LIKE ?)");
  q.params.emplace_back("%" + search + "%");
  q.params.emplace_back("%" + search + "%");
}

void listRechargeOrders(const AdminHandler& h, http::Request& req, http::Response& res) {
  adminAnswer(h, res, [&] { return AdminListRechargeOrders(*h.service, req.Query("channel"), adminQuery(req)); });
}

void rechargeStats(const AdminHandler& h, http::Request&, http::Response& res) {
  adminAnswer(h, res, [&] { return AdminFinanceRechargeStats(*h.service); });
}

void listBalanceLogs(const AdminHandler& h, http::Request& req, http::Response& res) {
  // An empty result means no user filter here, not an error, so the list then covers all users.
  const std::optional<std::int64_t> userID = queryInt64Ptr(req.Query("user_id"));
  adminAnswer(h, res, [&] { return AdminListBalanceLogs(*h.service, userID, req.Query("change_type"), adminQuery(req)); });
}

}  // namespace

// Each filter adds its condition and its parameter together. The two lists must grow in the same
// order, because the placeholders are matched by position.
Json AdminListRechargeOrders(const Service& s, std::string_view channel, const AdminListQuery& q) {
  s.requireDB();
  PreparedQuery pq;
  pq.from = "`recharge_orders`";
  if (!q.Status.empty()) {
    pq.where.emplace_back("status = ?");
    pq.params.emplace_back(q.Status);
  }
  // The channel is trimmed here, so one made only of spaces does not filter.
  if (const std::string ch(TrimSpace(channel)); !ch.empty()) {
    pq.where.emplace_back("channel = ?");
    pq.params.emplace_back(ch);
  }
  searchEither(pq, "out_trade_no", "trade_no", q.Search);
  pq.order = "id DESC";
  // The callback turns the rows it is given into reply items, while adminFastPage takes the query
  // and the paging request.
  return adminFastPage<RechargeOrder>(s.db, pq, q, [](const std::vector<RechargeOrder>& rows) {
    Json items = Json::array();
    for (const RechargeOrder& o : rows) items.push_back(rechargeOrderItemMap(o));
    return items;
  });
}

Json AdminListBalanceLogs(const Service& s, std::optional<std::int64_t> userID, std::string_view changeType,
                          const AdminListQuery& q) {
  s.requireDB();
  PreparedQuery pq;
  pq.from = "`balance_logs`";
  // Tests whether an id was given, not its value, so 0 still filters.
  if (userID) {
    pq.where.emplace_back("user_id = ?");
    pq.params.emplace_back(*userID);
  }
  if (const std::string type(TrimSpace(changeType)); !type.empty()) {
    pq.where.emplace_back("change_type = ?");
    pq.params.emplace_back(type);
  }
  searchEither(pq, "ref_no", "remark", q.Search);
  pq.order = "id DESC";
  return adminFastPage<BalanceLog>(s.db, pq, q, [](const std::vector<BalanceLog>& rows) {
    Json items = Json::array();
    for (const BalanceLog& l : rows) items.push_back(balanceLogItem(l));
    return items;
  });
}

// One statement yields all five figures, so they describe the same moment and the counts agree
// with the sums.
Json AdminFinanceRechargeStats(const Service& s) {
  s.requireDB();
  const db::Time today = todayStartUTC();
  // A CASE without ELSE gives NULL, which COUNT and SUM skip; a SUM over nothing is NULL, hence
  // COALESCE. MySQL returns the SUM of integers as a decimal, and the CAST brings it back to an
  // integer for the int64 read below. Start of day is bound twice, once for each today column.
  auto row = s.db.QueryRow(
      "SELECT CAST(COUNT(CASE WHEN status = 'paid' THEN 1 END) AS SIGNED) AS total_paid_count, "
      "CAST(COALESCE(SUM(CASE WHEN status = 'paid' THEN amount_cents END), 0) AS SIGNED) AS total_paid_cents, "
      "CAST(COUNT(CASE WHEN status = 'paid' AND updated_at >= ? THEN 1 END) AS SIGNED) AS today_paid_count, "
      "CAST(COALESCE(SUM(CASE WHEN status = 'paid' AND updated_at >= ? THEN amount_cents END), 0) AS SIGNED) "
      "AS today_paid_cents, "
      "CAST(COUNT(CASE WHEN status = 'pending' THEN 1 END) AS SIGNED) AS pending_count FROM recharge_orders",
      {today, today});
  Json out = Json::object();
  // These names are both reply keys and column aliases of the query, so a new figure must be added
  // in both places.
  for (const char* key : {"total_paid_count", "total_paid_cents", "today_paid_count", "today_paid_cents", "pending_count"}) {
    out[key] = row ? row->Get<std::int64_t>(key) : 0;
  }
  return out;
}

// The tree holds GET routes only; nothing under it changes an order or a balance.
std::shared_ptr<http::Router> AdminHandler::FinanceRoutes() const {
  auto t = adminGuardedTree(*this);
  t->Get("/recharge-orders", adminRoute(*this, listRechargeOrders));
  t->Get("/recharge-orders/stats", adminRoute(*this, rechargeStats));
  t->Get("/balance-logs", adminRoute(*this, listBalanceLogs));
  return t;
}

}  // namespace orv::commerce
