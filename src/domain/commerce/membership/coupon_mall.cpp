#include "domain/commerce/core/commit_markers.h"
#include "domain/commerce/membership/coupon_mall.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "db/record.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/lookups.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/core/time_words.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/membership/member_coupons.h"
#include "domain/commerce/membership/membership.h"
#include "domain/commerce/orders/points_ledger.h"

namespace orv::commerce {

namespace {

constexpr char kAgentSubordinates[] = "agent_subordinates";
constexpr char kClaimed[] = "claimed";

std::string queryValue(const std::map<std::string, std::string>& query, const std::string& key) {
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

// Adds the scope condition; false when the caller can see nothing of the asked scope.
bool applyScope(PreparedQuery& q, const std::string& scope, const std::optional<std::int64_t>& agentID) {
  if (scope == kAgentSubordinates) {
    if (!agentID) return false;
    q.where.push_back("m.scope = ? AND m.issuer_user_id = ?");
    q.params.emplace_back(kAgentSubordinates);
    q.params.emplace_back(*agentID);
  } else if (!scope.empty()) {
    q.where.push_back("m.scope = ?");
    q.params.emplace_back(scope);
  } else if (agentID) {
    q.where.push_back("(m.scope = ? OR (m.scope = ? AND m.issuer_user_id = ?))");
    q.params.emplace_back("public");
    q.params.emplace_back(kAgentSubordinates);
    q.params.emplace_back(*agentID);
  } else {
    q.where.push_back("m.scope = ?");
    q.params.emplace_back("public");
  }
  return true;
}

std::string mallOrder(const std::string& sortBy) {
  if (sortBy == "points") return "m.points_price ASC, m.id DESC";
  if (sortBy == "expires") return "p.expires_at ASC, m.id DESC";
  return "m.sort_order DESC, m.id DESC";
}

std::int64_t countScalar(const db::Handle& h, const std::string& sql, const db::Params& params) {
  auto row = h.QueryRow(sql, params);
  return row ? row->Get<std::int64_t>(0) : 0;
}

// The per-user bounds of an item, counted under the item's row lock.
void ensureClaimAllowed(const db::Handle& h, const CouponMallItem& item, std::int64_t userID) {
  if (countScalar(h, "SELECT COUNT(*) FROM coupon_mall_claims WHERE mall_item_id = ? AND user_id = ? AND status = ?",
                  {item.ID, userID, kClaimed}) > 0) {
    throw HTTPError(400, "coupon already claimed");
  }
  if (item.MaxClaimsPerUser > 0 &&
      countScalar(h, "SELECT COUNT(*) FROM coupon_mall_claims WHERE mall_item_id = ? AND user_id = ?",
                  {item.ID, userID}) >= item.MaxClaimsPerUser) {
    throw HTTPError(400, "coupon claim limit reached");
  }
  if (item.MaxClaimsPerUserPerDay > 0 &&
      countScalar(h,
                  "SELECT COUNT(*) FROM coupon_mall_claims WHERE mall_item_id = ? AND user_id = ? AND created_at >= ?",
                  {item.ID, userID, todayStartUTC()}) >= item.MaxClaimsPerUserPerDay) {
    throw HTTPError(400, "daily coupon claim limit reached");
  }
}

}  // namespace

bool mallItemClaimed(const Service& s, std::int64_t userID, std::int64_t itemID) {
  return !mallItemsClaimed(s, userID, {itemID}).empty();
}

std::set<std::int64_t> mallItemsClaimed(const Service& s, std::int64_t userID, const std::vector<std::int64_t>& itemIDs) {
  std::set<std::int64_t> out;
  if (itemIDs.empty()) return out;
  try {
    std::string sql = "SELECT DISTINCT mall_item_id FROM coupon_mall_claims WHERE user_id = ? AND status = ? AND "
                      "mall_item_id IN (";
    db::Params params{userID, kClaimed};
    for (std::size_t i = 0; i < itemIDs.size(); ++i) {
      sql += i ? ", ?" : "?";
      params.emplace_back(itemIDs[i]);
    }
    for (const db::Row& row : s.db.Query(sql + ")", params)) out.insert(row.Get<std::int64_t>(0));
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

Json ListMallItems(const Service& s, std::int64_t userID, const std::map<std::string, std::string>& query, int limit,
                   int offset) {
  s.requireDB();
  const UserAccount user = userAccount(s, userID);
  PreparedQuery q;
  q.select =
      "m.*, p.code AS code, p.description AS promo_description, p.issuer_type AS issuer_type, p.type AS coupon_type, "
      "p.value AS coupon_value, p.min_order_amount AS threshold_amount, p.max_discount_amount AS max_discount_amount, "
      "p.expires_at AS coupon_expires_at";
  q.from = "coupon_mall_items AS m JOIN promo_codes p ON p.id = m.promo_code_id";
  q.where.push_back("m.status = ? AND m.stock_remaining > 0 AND p.is_enabled = ? AND "
                    "(p.expires_at IS NULL OR p.expires_at > ?)");
  q.params = {"active", true, db::Now()};
  if (!applyScope(q, queryValue(query, "scope"), user.BoundAgentID)) {
    return Json{{"items", Json::array()}, {"total", 0}};
  }
  if (const std::string text{TrimSpace(queryValue(query, "q"))}; !text.empty()) {
    q.where.push_back("(m.title LIKE ? OR m.subtitle LIKE ? OR m.category LIKE ? OR p.description LIKE ?)");
    for (int i = 0; i < 4; ++i) q.params.emplace_back("%" + text + "%");
  }
  if (const std::string type{TrimSpace(queryValue(query, "type"))}; !type.empty()) {
    q.where.push_back("p.type = ?");
    q.params.emplace_back(type);
  }
  if (auto [min, present] = parseOptionalNonNegativeInt(queryValue(query, "min_points")); present) {
    q.where.push_back("m.points_price >= ?");
    q.params.emplace_back(min);
  }
  if (auto [max, present] = parseOptionalNonNegativeInt(queryValue(query, "max_points")); present) {
    q.where.push_back("m.points_price <= ?");
    q.params.emplace_back(max);
  }
  if (auto [hot, present] = parseOptionalBool(queryValue(query, "is_hot")); present) {
    q.where.push_back("m.is_hot = ?");
    q.params.emplace_back(hot);
  }
  q.order = mallOrder(queryValue(query, "sort_by"));

  const std::int64_t total = q.Count(s.db);
  AdminListQuery page;
  page.Limit = limit;
  page.Offset = offset;
  auto [tail, params] = q.PageTail(page);
  std::vector<Json> rows = rawRows(s.db, "SELECT " + q.select + " FROM " + q.from + tail, params);

  std::vector<std::int64_t> ids;
  for (const Json& row : rows) {
    if (row.contains("id") && row["id"].is_number_integer()) ids.push_back(row["id"].get<std::int64_t>());
  }
  const std::set<std::int64_t> claimed = mallItemsClaimed(s, userID, ids);
  Json items = Json::array();
  for (Json& row : rows) {
    const bool isInt = row.contains("id") && row["id"].is_number_integer();
    row["claimed"] = isInt && claimed.contains(row["id"].get<std::int64_t>());
    items.push_back(std::move(row));
  }
  return Json{{"items", std::move(items)}, {"total", total}};
}

Json ClaimMallCoupon(const Service& s, std::int64_t userID, std::int64_t mallItemID) {
  s.requireDB();
  // Read committed: the uses counted under the locks are those committed by whoever held them.
  db::CommitMarker marker;
  // A deadlock victim runs once more from the start: the server rolled all of it back.
  return retryOnDeadlock(s.db, [&] {
    return s.db.Transaction(db::Isolation::ReadCommitted, marker, [&](db::Handle tx) {
      const Service txs = s.withDB(tx);
      // The coupon is locked before its item (the order of disabling and checkout), so a claim and
      // a disable of the same coupon never interleave.
      auto peek = tx.QueryRow("SELECT promo_code_id FROM coupon_mall_items WHERE id = ? AND status = ?",
                              {mallItemID, "active"});
      if (!peek) throw HTTPError(404, "mall item not found");
      const std::int64_t couponID = peek->Get<std::int64_t>(0);
      auto coupons = db::Find<PromoCode>(tx, "WHERE id = ? FOR UPDATE", {couponID});
      auto locked = db::Find<CouponMallItem>(tx, "WHERE id = ? AND status = ? FOR UPDATE", {mallItemID, "active"});
      if (locked.empty()) throw HTTPError(404, "mall item not found");
      const CouponMallItem& item = locked.front();
      if (item.StockRemaining < 1) throw HTTPError(400, "coupon is out of stock");

      if (coupons.empty() || item.PromoCodeID != couponID) {
        throw std::runtime_error("mall item " + std::to_string(item.ID) + " has no coupon");
      }
      const std::optional<PromoCode> coupon = std::move(coupons.front());
      if (!coupon->IsEnabled || (coupon->ExpiresAt && *coupon->ExpiresAt < std::chrono::system_clock::now())) {
        throw HTTPError(400, "coupon is unavailable");
      }
      // Every outstanding claim will take one use: a claim beyond the uses left could never be
      // spent.
      if (coupon->MaxUses > 0) {
        const std::int64_t outstanding = countScalar(
            tx, "SELECT COUNT(*) FROM coupon_mall_claims WHERE promo_code_id = ? AND status = ?", {coupon->ID, kClaimed});
        if (coupon->UsedCount + outstanding >= coupon->MaxUses) throw HTTPError(400, "coupon is out of stock");
      }

      const UserAccount user = userAccount(txs, userID);
      if (item.Scope == kAgentSubordinates && (!user.BoundAgentID || *user.BoundAgentID != item.IssuerUserID)) {
        throw HTTPError(403, "coupon is only available for agent subordinates");
      }
      ensureClaimAllowed(tx, item, userID);
      if (item.RequiredMemberLevel > 0 &&
          membershipLevel(txs, getOrCreateMembership(txs, userID)) < item.RequiredMemberLevel) {
        throw HTTPError(403, "member level is not enough");
      }
      if (item.PointsPrice > 0) {
        addPoints(txs, userID, -item.PointsPrice, kPointsUse, 0,
                  "mall:claim:" + std::to_string(item.ID) + ":" + std::to_string(userID), "claim coupon " + coupon->Code);
      }
      tx.Exec("UPDATE coupon_mall_items SET stock_remaining = stock_remaining - 1, updated_at = ? WHERE id = ?",
              {db::Now(), item.ID});

      CouponMallClaim claim;
      claim.MallItemID = item.ID;
      claim.PromoCodeID = coupon->ID;
      claim.UserID = userID;
      claim.PointsPaid = item.PointsPrice;
      claim.Code = coupon->Code;
      claim.Status = kClaimed;
      claim.CreatedAt = claim.UpdatedAt = db::Now();
      db::Insert(tx, claim);
      marker = insertedRowMarker("coupon_mall_claims", claim.ID);

      const UserMembership membership = getOrCreateMembership(txs, userID);
      return Json{{"claim_id", claim.ID},
                  {"code", coupon->Code},
                  {"points_paid", item.PointsPrice},
                  {"available_points", membership.AvailablePoints}};
    });
  });
}

Json ListMyMallClaims(const Service& s, std::int64_t userID, const std::string& status) {
  s.requireDB();
  std::string sql =
      "SELECT c.*, m.title AS title, m.subtitle AS subtitle, m.cover_image AS cover_image, m.category AS category, "
      "m.points_price AS points_price, p.type AS coupon_type, p.value AS coupon_value, "
      "p.min_order_amount AS threshold_amount, p.max_discount_amount AS max_discount_amount, "
      "p.expires_at AS coupon_expires_at FROM coupon_mall_claims AS c JOIN promo_codes p ON p.id = c.promo_code_id "
      "JOIN coupon_mall_items m ON m.id = c.mall_item_id WHERE c.user_id = ?";
  db::Params params{userID};
  if (!TrimSpace(status).empty()) {
    sql += " AND c.status = ?";
    params.emplace_back(status);
  }
  Json items = Json::array();
  for (Json& row : rawRows(s.db, sql + " ORDER BY c.id DESC", params)) items.push_back(std::move(row));
  return Json{{"items", std::move(items)}};
}

}  // namespace orv::commerce
