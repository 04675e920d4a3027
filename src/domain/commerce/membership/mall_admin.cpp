#include "domain/commerce/membership/mall_admin.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "db/error.h"
#include "db/record.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/admin_frame/staff_values.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/models_catalog.h"
#include "domain/commerce/membership/member_coupons.h"
#include "domain/commerce/membership/promo_code_admin.h"
#include "domain/commerce/membership/promotion.h"
#include "domain/commerce/orders/coupons.h"
#include "text/utf8.h"

namespace orv::commerce {

namespace {

constexpr char kItemNotFound[] = "mall item not found";
constexpr char kMallCodeTaken[] = "coupon code already exists";

// The admin item view: the item with its coupon's terms and its issuer's name.
constexpr char kItemSelect[] =
    "m.*, p.code, p.description AS coupon_description, p.type, p.value, p.min_order_amount, "
    "p.max_discount_amount, p.expires_at, p.is_enabled, u.username AS issuer_name";
constexpr char kItemFrom[] =
    "coupon_mall_items AS m JOIN promo_codes p ON p.id = m.promo_code_id LEFT JOIN users u ON u.id = m.issuer_user_id";

// Widest text (in characters) each text column of an item or coupon holds.
constexpr std::pair<const char*, std::size_t> kTextWidths[] = {
    {"title", 255}, {"subtitle", 255}, {"cover_image", 512}, {"category", 64},
    {"status", 32}, {"scope", 32},     {"type", 32},         {"required_member_level_name", 128}};

// A text longer than its column is not something the mall can store (strict mode would fail it).
void refuseOverlongTexts(const Json& payload) {
  for (const auto& [key, width] : kTextWidths) {
    if (text::utf8Length(stringFromMap(payload, key)) > width) throw HTTPError(400, kBadRequest);
  }
}

// A count, amount or limit as staff typed it (staffWholeNumber: read or refused 400 naming it);
// `fallback` only when the key is absent or null.
std::int64_t numberOr(const Json& payload, const char* key, std::int64_t fallback, IntRange range = kNonNegativeRange) {
  return staffWholeNumber(payload, key, range).value_or(fallback);
}

std::optional<std::string> textOrNull(const Json& payload, const char* key) {
  std::string t = stringFromMap(payload, key);
  if (t.empty()) return std::nullopt;
  return t;
}

// Who may claim an item, as the claim compares it byte for byte while the lists find it through the
// column's folding comparison: only the two words the code knows, so "Agent_Subordinates" is not
// listed for an agent's customers and then claimable by anyone. Read trimmed, as the texts are.
std::optional<std::string> mallScope(const Json& payload) {
  std::optional<std::string> scope = textOrNull(payload, "scope");
  if (scope && *scope != "public" && *scope != "agent_subordinates") {
    refuseStaffValue("scope", "must be public or agent_subordinates");
  }
  return scope;
}

std::int64_t minOrderAmount(const Json& p) {
  for (const char* key : {"threshold_amount", "min_order_amount"}) {
    if (auto v = staffWholeNumber(p, key, kNonNegativeRange)) return *v;
  }
  return 0;
}

PromoCode newMallCoupon(const Json& p, std::int64_t adminID, const std::string& code, std::int64_t value,
                        std::int64_t stock) {
  const db::Time now = db::Now();
  PromoCode c;
  c.Code = code;
  c.Description = textOrNull(p, "description");
  c.IssuerUserID = adminID;
  c.IssuerType = "admin";
  c.Type = textOrNull(p, "type").value_or("fixed");
  c.Value = value;
  c.Scope = "all";
  c.DiscountLevel = "order";
  c.StartsAt = now;
  c.ExpiresAt = staffTime(p, "expires_at");
  c.MaxUses = stock;
  c.MaxUsesPerUser = std::max<std::int64_t>(numberOr(p, "max_uses_per_user", 1), 1);
  c.MinOrderAmount = minOrderAmount(p);
  c.MaxDiscountAmount = numberOr(p, "max_discount_amount", 0);
  c.NewUsersOnly = p.contains("new_users_only") && staffSwitchValue(p.at("new_users_only"), "new_users_only", false);
  c.AppliesToRenewals = true;
  c.ClaimMethod = "mall";
  c.ListOnMall = true;
  c.IsEnabled = true;
  c.CreatedAt = c.UpdatedAt = now;
  return c;
}

CouponMallItem newMallItem(const Json& p, const PromoCode& coupon, std::int64_t pointsPrice) {
  CouponMallItem m;
  m.PromoCodeID = coupon.ID;
  m.IssuerUserID = *coupon.IssuerUserID;
  m.Title = textOrNull(p, "title");
  m.Subtitle = textOrNull(p, "subtitle");
  m.CoverImage = textOrNull(p, "cover_image");
  m.Category = textOrNull(p, "category");
  m.RequiredMemberLevelName = textOrNull(p, "required_member_level_name");
  m.Description = coupon.Description;
  m.PointsPrice = pointsPrice;
  m.StockTotal = m.StockRemaining = coupon.MaxUses;
  m.Status = "active";
  m.Scope = mallScope(p).value_or("public");
  m.SortOrder = numberOr(p, "sort_order", 0, IntRange{});
  m.MaxClaimsPerUser = std::max<std::int64_t>(numberOr(p, "max_claims_per_user", 1), 1);
  m.MaxClaimsPerUserPerDay = numberOr(p, "max_claims_per_user_per_day", 0);
  m.RequiredMemberLevel = numberOr(p, "required_member_level", 0);
  m.IsHot = p.contains("is_hot") && staffSwitchValue(p.at("is_hot"), "is_hot", false);
  return m;
}

// The change set of an item update, without the stock pair.
db::Assignments itemChanges(const Json& p) {
  db::Assignments set{{"updated_at", db::Value(db::Now())}};
  for (const char* key : {"title", "subtitle", "cover_image", "description", "category", "status", "scope",
                          "required_member_level_name"}) {
    if (!p.contains(key)) continue;
    Json text = nullableStringFromMap(p, key);
    const bool required = std::string_view(key) == "status" || std::string_view(key) == "scope";
    if (required && text.is_null()) throw HTTPError(400, kBadRequest);
    if (std::string_view(key) == "scope") mallScope(p);
    set.emplace_back(key, text.is_null() ? db::Value() : db::Value(text.get<std::string>()));
  }
  for (const char* key :
       {"points_price", "sort_order", "max_claims_per_user", "max_claims_per_user_per_day", "required_member_level"}) {
    if (!p.contains(key)) continue;
    // A number that cannot be read is refused, never stored as 0 (a free item, no cap).
    if (p.at(key).is_null()) refuseStaffValue(key, "is required");
    const IntRange range = std::string_view(key) == "sort_order" ? IntRange{} : kNonNegativeRange;
    set.emplace_back(key, db::Value(staffWholeNumberValue(p.at(key), key, range)));
  }
  if (p.contains("is_hot")) set.emplace_back("is_hot", db::Value(staffSwitchValue(p.at("is_hot"), "is_hot", false)));
  return set;
}

}  // namespace

Json AdminGetMallItem(const Service& s, std::int64_t itemID) {
  s.requireDB();
  auto rows = rawRows(s.db, std::string("SELECT ") + kItemSelect + " FROM " + kItemFrom + " WHERE m.id = ?", {itemID});
  if (rows.empty()) throw HTTPError(404, kItemNotFound);
  return std::move(rows.front());
}

Json AdminListMallItems(const Service& s, const AdminListQuery& lq, const std::string& category) {
  s.requireDB();
  PreparedQuery q;
  q.select = kItemSelect;
  q.from = kItemFrom;
  if (!lq.Status.empty()) {
    q.where.push_back("m.status = ?");
    q.params.emplace_back(lq.Status);
  }
  if (const std::string c{TrimSpace(category)}; !c.empty()) {
    q.where.push_back("m.category = ?");
    q.params.emplace_back(c);
  }
  if (!lq.Search.empty()) {
    q.where.push_back("(m.title LIKE ? OR m.subtitle LIKE ? OR m.description LIKE ? OR p.code LIKE ?)");
    for (int i = 0; i < 4; ++i) q.params.emplace_back("%" + lq.Search + "%");
  }
  q.order = "m.sort_order ASC, m.id DESC";
  return adminRawPage(s.db, q, lq);
}

Json AdminCreateMallCoupon(const Service& s, std::int64_t adminID, const Json& rawPayload) {
  s.requireDB();
  const Json p = cleanRawPayload(rawPayload);
  if (stringFromMap(p, "title").empty()) throw HTTPError(400, "mall item title is required");
  // Read whole or refused naming the field; an absent price is no price (0 would give the item away).
  const std::optional<std::int64_t> value = staffWholeNumber(p, "value", IntRange{});
  const std::optional<std::int64_t> pointsPrice = staffWholeNumber(p, "points_price", IntRange{});
  const std::optional<std::int64_t> stock = staffWholeNumber(p, "stock_total", IntRange{});
  if (!value || !pointsPrice || !stock || *value <= 0 || *pointsPrice < 0 || *stock <= 0) {
    throw HTTPError(400, "coupon value, points_price and stock_total are required");
  }
  // The coupon is priced by its type word at checkout: any other spelling would take the points
  // and discount nothing, a percent over 100 would give the server away.
  requireStaffCouponTerms(textOrNull(p, "type").value_or("fixed"), *value);
  std::string code = normalizeCouponCode(std::string_view(stringFromMap(p, "code")));
  if (code.empty()) code = generateCouponCode(s, "AM");
  if (code.size() < 4 || code.size() > 16 || !alphaNum(code)) throw HTTPError(400, "invalid coupon code");
  refuseOverlongTexts(p);
  if (auto row = s.db.QueryRow("SELECT COUNT(*) FROM promo_codes WHERE code = ?", {code});
      row && row->Get<std::int64_t>(0) > 0) {
    throw HTTPError(400, kMallCodeTaken);
  }

  const std::int64_t itemID = s.db.Transaction([&](db::Handle tx) {
    PromoCode coupon = newMallCoupon(p, adminID, code, *value, *stock);
    try {
      db::Insert(tx, coupon);
    } catch (const db::Error& e) {
      if (e.IsDuplicateKey()) throw HTTPError(400, kMallCodeTaken);
      throw;
    }
    CouponMallItem item = newMallItem(p, coupon, *pointsPrice);
    return db::Insert(tx, item);
  });
  return AdminGetMallItem(s, itemID);
}

Json AdminUpdateMallItem(const Service& s, std::int64_t itemID, const Json& payload) {
  s.requireDB();
  refuseOverlongTexts(payload);
  // A stock change also moves the coupon's uses: the coupon is locked before the item, in the
  // order claims and disables take them. Its id is read outside the transaction, so that the
  // claims counted under the locks are not read from an older snapshot.
  std::optional<std::int64_t> couponID;
  if (payload.contains("stock_total")) {
    if (auto peek = s.db.QueryRow("SELECT promo_code_id FROM coupon_mall_items WHERE id = ?", {itemID})) {
      couponID = peek->Get<std::int64_t>(0);
    }
  }
  s.db.Transaction([&](db::Handle tx) {
    std::optional<PromoCode> coupon;
    if (couponID) {
      auto rows = db::Find<PromoCode>(tx, "WHERE id = ? FOR UPDATE", {*couponID});
      if (!rows.empty()) coupon = std::move(rows.front());
    }
    auto locked = db::Find<CouponMallItem>(tx, "WHERE id = ? FOR UPDATE", {itemID});
    if (locked.empty()) throw HTTPError(404, kItemNotFound);
    const CouponMallItem& item = locked.front();
    db::Assignments set = itemChanges(payload);
    if (payload.contains("stock_total")) {
      if (payload.at("stock_total").is_null()) refuseStaffValue("stock_total", "is required");
      const std::int64_t total = staffWholeNumberValue(payload.at("stock_total"), "stock_total", IntRange{});
      if (total <= 0) throw HTTPError(400, "stock_total must be positive");
      // Units taken: the stock pair's difference, or the claims themselves once a lowered total
      // has hidden some of them (counted under the item lock, so exact).
      auto counted = tx.QueryRow("SELECT COUNT(*) FROM coupon_mall_claims WHERE mall_item_id = ?", {itemID});
      const std::int64_t claimed = std::max<std::int64_t>(
          {item.StockTotal - item.StockRemaining, counted ? counted->Get<std::int64_t>(0) : 0, 0});
      set.emplace_back("stock_total", db::Value(total));
      set.emplace_back("stock_remaining", db::Value(std::max<std::int64_t>(total - claimed, 0)));
      const std::int64_t maxUses = std::max(total, claimed);
      // More stock is more uses: a member's coupon gets none its issuer has not paid for.
      if (coupon && coupon->ID == item.PromoCodeID) {
        refuseUnpaidMemberCouponUses(*coupon, coupon->IsEnabled, maxUses);
      }
      tx.Exec("UPDATE promo_codes SET max_uses = ?, updated_at = ? WHERE id = ?",
              {maxUses, db::Now(), item.PromoCodeID});
    }
    db::UpdateColumns<CouponMallItem>(tx, itemID, set);
  });
  return AdminGetMallItem(s, itemID);
}

Json AdminDeleteMallItem(const Service& s, std::int64_t itemID) {
  s.requireDB();
  const auto changed =
      s.db.Exec("UPDATE coupon_mall_items SET status = ?, updated_at = ? WHERE id = ?", {"paused", db::Now(), itemID})
          .affected_rows;
  if (changed == 0 && !db::FindByID<CouponMallItem>(s.db, itemID)) throw HTTPError(404, kItemNotFound);
  return Json{{"id", itemID}, {"status", "paused"}, {"deleted", true}};
}

Json AdminListMallClaims(const Service& s, const AdminListQuery& lq, std::optional<std::int64_t> mallItemID) {
  s.requireDB();
  PreparedQuery q;
  q.select =
      "c.*, u.username, u.nickname, m.title AS mall_item_title, p.description AS coupon_description, "
      "p.type AS coupon_type, p.value AS coupon_value";
  q.from =
      "coupon_mall_claims AS c LEFT JOIN users u ON u.id = c.user_id LEFT JOIN coupon_mall_items m ON m.id = "
      "c.mall_item_id LEFT JOIN promo_codes p ON p.id = c.promo_code_id";
  if (!lq.Status.empty()) {
    q.where.push_back("c.status = ?");
    q.params.emplace_back(lq.Status);
  }
  if (mallItemID) {
    q.where.push_back("c.mall_item_id = ?");
    q.params.emplace_back(*mallItemID);
  }
  q.order = "c.id DESC";
  return adminRawPage(s.db, q, lq);
}

}  // namespace orv::commerce
