#include "domain/commerce/membership/promo_code_admin.h"

#include <utility>

#include "db/error.h"
#include "db/record.h"
#include "db/record_json.h"
#include "domain/commerce/admin_frame/frame.h"
#include "domain/commerce/admin_frame/staff_values.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/package_tables.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/membership/member_coupons.h"
#include "domain/commerce/orders/coupons.h"

namespace orv::commerce {

namespace {

constexpr char kPromoCodeTaken[] = "promo code already exists";

std::optional<std::string> nonEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The record's value of each of `columns`, for a partial update.
db::Assignments promoAssignments(const PromoCode& item, const std::set<std::string>& columns) {
  const db::RecordInfo& info = db::Info<PromoCode>();
  db::Assignments out;
  db::detail::ForEachField(item, [&](std::size_t i, const auto& field) {
    if (columns.contains(info.fields[i].column)) out.emplace_back(info.fields[i].column, db::detail::ToDB(field));
  });
  out.emplace_back("updated_at", db::Value(db::Now()));
  return out;
}

template <class F>
auto refusingDuplicateCode(F&& write) {
  try {
    return write();
  } catch (const db::Error& e) {
    if (e.IsDuplicateKey()) throw HTTPError(400, kPromoCodeTaken);
    throw;
  }
}

bool isMemberCoupon(const PromoCode& c) { return c.IssuerType && TrimSpace(*c.IssuerType) == "member"; }

// The is_enabled filter of a status word: enabled/active and disabled/inactive; any other word
// ("all" and blank included) filters nothing.
std::optional<bool> promoStatusFilter(const std::string& status) {
  const std::string word = ToLowerASCII(TrimSpace(status));
  if (word == "enabled" || word == "active") return true;
  if (word == "disabled" || word == "inactive") return false;
  return std::nullopt;
}

}  // namespace

std::set<std::string> applyPromoPayload(PromoCode& item, const Json& payload) {
  std::set<std::string> present;
  auto has = [&](const char* key) {
    if (!payload.contains(key)) return false;
    present.insert(key);
    return true;
  };
  auto any = [&](const char* key) -> const Json& { return payload.at(key); };
  auto text = [&](const char* key, std::string& out) {
    if (has(key)) out = stringFromMap(payload, key);
  };
  // Counts, amounts and limits are read whole or refused naming the field: a value typed as text,
  // a fraction or past the column is never stored as 0 (no cap, unlimited).
  auto integer = [&](const char* key, std::int64_t& out) {
    if (!has(key)) return;
    if (any(key).is_null()) refuseStaffValue(key, "is required");
    out = staffWholeNumberValue(any(key), key, kNonNegativeRange);
  };
  auto list = [&](const char* key, std::optional<std::string>& out) {
    if (has(key)) out = jsonStringPtrFromAny(any(key));
  };
  // An id list that checkout would read as other ids, or as none (anyone, anything), is refused.
  auto ids = [&](const char* key, std::optional<std::string>& out) {
    if (has(key)) out = staffIDListText(any(key), key);
  };
  // A blank or null date clears the bound; one the date reader cannot read is refused.
  auto time = [&](const char* key, std::optional<db::Time>& out) {
    if (has(key)) out = staffTime(payload, key);
  };
  // A switch that cannot be read ("maybe") is refused naming it; null takes its default.
  auto flag = [&](const char* key, bool& out, bool fallback) {
    if (has(key)) out = staffSwitchValue(any(key), key, fallback);
  };

  text("code", item.Code);
  text("type", item.Type);
  text("discount_level", item.DiscountLevel);
  text("scope", item.Scope);
  if (has("description")) item.Description = nonEmpty(stringFromMap(payload, "description"));
  integer("value", item.Value);
  integer("max_uses", item.MaxUses);
  integer("max_uses_per_user", item.MaxUsesPerUser);
  integer("min_order_amount", item.MinOrderAmount);
  integer("min_quantity", item.MinQuantity);
  integer("max_discount_amount", item.MaxDiscountAmount);
  ids("scope_ids", item.ScopeIDs);
  list("applicable_cycles", item.ApplicableCycles);
  ids("required_product_ids", item.RequiredProductIDs);
  ids("required_group_ids", item.RequiredGroupIDs);
  ids("required_category_ids", item.RequiredCategoryIDs);
  ids("allowed_user_ids", item.AllowedUserIDs);
  time("starts_at", item.StartsAt);
  time("expires_at", item.ExpiresAt);
  flag("new_users_only", item.NewUsersOnly, false);
  flag("applies_to_renewals", item.AppliesToRenewals, false);
  flag("is_stackable", item.IsStackable, false);
  flag("is_enabled", item.IsEnabled, true);
  return present;
}

void requireStaffCouponTerms(std::string_view type, std::int64_t value) {
  requireStaffWord("type", type, couponTypes);
  if (type == "percent" && (value < 1 || value > 100)) {
    refuseStaffValue("value", "a percent coupon takes 1 to 100 (the percent off)");
  }
}

Json adminPromoCodeMap(const PromoCode& c) {
  auto time = [](const std::optional<db::Time>& t) { return t ? Json(db::FormatRFC3339(*t)) : Json(nullptr); };
  return Json{{"id", c.ID},
              {"code", c.Code},
              {"description", c.Description && !c.Description->empty() ? Json(*c.Description) : Json(nullptr)},
              {"type", c.Type},
              {"value", c.Value},
              {"discount_level", c.DiscountLevel},
              {"scope", c.Scope},
              {"scope_ids", jsonArrayFromString(c.ScopeIDs)},
              {"starts_at", time(c.StartsAt)},
              {"expires_at", time(c.ExpiresAt)},
              {"max_uses", c.MaxUses},
              {"max_uses_per_user", c.MaxUsesPerUser},
              {"used_count", c.UsedCount},
              {"applicable_cycles", jsonArrayFromString(c.ApplicableCycles)},
              {"min_order_amount", c.MinOrderAmount},
              {"min_quantity", c.MinQuantity},
              {"max_discount_amount", c.MaxDiscountAmount},
              {"required_product_ids", jsonArrayFromString(c.RequiredProductIDs)},
              {"required_group_ids", jsonArrayFromString(c.RequiredGroupIDs)},
              {"required_category_ids", jsonArrayFromString(c.RequiredCategoryIDs)},
              {"allowed_user_ids", jsonArrayFromString(c.AllowedUserIDs)},
              {"new_users_only", c.NewUsersOnly},
              {"applies_to_renewals", c.AppliesToRenewals},
              {"is_stackable", c.IsStackable},
              {"is_enabled", c.IsEnabled},
              {"created_at", db::FormatRFC3339(c.CreatedAt)},
              {"updated_at", db::FormatRFC3339(c.UpdatedAt)}};
}

Json AdminListPromoCodes(const Service& s, const AdminListQuery& lq, const std::string& discountLevel,
                         std::optional<bool> enabled) {
  s.requireDB();
  PreparedQuery q;
  q.from = "`promo_codes`";
  if (!enabled) enabled = promoStatusFilter(lq.Status);
  if (enabled) {
    q.where.push_back("is_enabled = ?");
    q.params.emplace_back(*enabled);
  }
  if (const std::string level{TrimSpace(discountLevel)}; !level.empty() && discountLevel != "all") {
    q.where.push_back("discount_level = ?");
    q.params.emplace_back(level);
  }
  if (!lq.Search.empty()) {
    q.where.push_back("(code LIKE ? OR description LIKE ?)");
    q.params.emplace_back("%" + lq.Search + "%");
    q.params.emplace_back("%" + lq.Search + "%");
  }
  q.order = "id DESC";
  return adminPage<PromoCode>(s.db, q, lq, adminPromoCodeMap);
}

Json AdminSavePromoCode(const Service& s, std::int64_t id, const Json& rawPayload) {
  s.requireDB();
  const Json payload = cleanRawPayload(rawPayload);
  auto save = [&](const db::Handle& h) {
    PromoCode item;
    if (id > 0) {
      // Locked: a disable cancels the outstanding mall claims, and no claim may land meanwhile.
      auto found = db::Find<PromoCode>(h, "WHERE id = ? FOR UPDATE", {id});
      if (found.empty()) throw HTTPError(404, "promo code not found");
      item = std::move(found.front());
    } else {
      item.IsEnabled = true;
      item.AppliesToRenewals = true;
    }
    const PromoCode before = item;
    const std::set<std::string> present = applyPromoPayload(item, payload);
    if (TrimSpace(item.Code).empty()) throw HTTPError(400, "promo code is required");
    item.Code = normalizeCouponCode(std::string_view(item.Code));
    if (item.Type.empty()) item.Type = "fixed";
    if (item.Scope.empty()) item.Scope = "all";
    if (item.DiscountLevel.empty()) item.DiscountLevel = "order";
    if (item.ClaimMethod.empty()) item.ClaimMethod = "code";
    if (!item.StartsAt) item.StartsAt = db::Now();
    // Terms the save writes are read as checkout prices them; a stored coupon whose terms are
    // left alone can still be switched off or bounded.
    if (id == 0 || present.contains("type") || present.contains("value")) requireStaffCouponTerms(item.Type, item.Value);
    // An override's value is what the customer pays: a coupon that becomes one without naming it
    // would sell at the 0 a new code starts with, or at an amount or percent typed for another term.
    if (item.Type == "override" && (id == 0 || before.Type != "override") && !present.contains("value")) {
      refuseStaffValue("value", "an override coupon is given with its value (what the customer pays, in cents)");
    }
    // Which lines it discounts, as checkout compares: "Product" would match none.
    if (id == 0 || present.contains("scope")) requireStaffWord("scope", item.Scope, couponScopes);
    if (id == 0 || present.contains("discount_level")) {
      requireStaffWord("discount_level", item.DiscountLevel, couponDiscountLevels);
    }
    if (id > 0 && isMemberCoupon(before) &&
        (item.Type != before.Type || item.Value != before.Value || item.MaxDiscountAmount != before.MaxDiscountAmount)) {
      throw HTTPError(400, "member coupon terms cannot be changed");
    }

    if (id > 0) refuseUnpaidMemberCouponUses(before, item.IsEnabled, item.MaxUses);

    if (id == 0) {
      refusingDuplicateCode([&] { return db::Insert(h, item); });
      return adminPromoCodeMap(item);
    }
    refusingDuplicateCode([&] { return db::UpdateColumns<PromoCode>(h, id, promoAssignments(item, present)); });
    if (before.IsEnabled && !item.IsEnabled) {
      // As when the member disables it: the unused points go back, once (point_refunded).
      PromoCode disabled = item;
      lockCouponPayeeMemberships(h, {id});
      if (isMemberCoupon(before)) refundUnusedMemberCoupon(s.withDB(h), disabled, "disabled by administrator");
      cancelOutstandingMallClaims(s.withDB(h), id, "disabled");
    }
    auto saved = db::FindByID<PromoCode>(h, id);
    if (!saved) throw HTTPError(404, "promo code not found");
    return adminPromoCodeMap(*saved);
  };
  if (id == 0) return save(s.db);
  return s.db.Transaction([&](db::Handle tx) { return save(tx); });
}

namespace {

// Locked as checkout locks the code: through its unique code key, then the row. Locked by id
// first, the delete would take the key's entry after the row, against a checkout that holds the
// entry and waits for the row. A code renamed between the read and the lock is locked by id.
Json deletePromoCodeLocked(const Service& s, const db::Handle& tx, std::int64_t id) {
  auto code = tx.QueryRow("SELECT `code` FROM `promo_codes` WHERE `id` = ?", {id});
  if (!code) throw HTTPError(404, "record not found");
  auto locked = db::Find<PromoCode>(tx, "WHERE code = ? ORDER BY id LIMIT 1 FOR UPDATE", {code->Get<std::string>(0)});
  if (locked.empty() || locked.front().ID != id) locked = db::Find<PromoCode>(tx, "WHERE id = ? FOR UPDATE", {id});
  if (locked.empty()) throw HTTPError(404, "record not found");
  lockCouponPayeeMemberships(tx, {id});
  if (isMemberCoupon(locked.front())) refundUnusedMemberCoupon(s.withDB(tx), locked.front(), "deleted");
  cancelOutstandingMallClaims(s.withDB(tx), id, "deleted");
  tx.Exec("DELETE FROM promo_codes WHERE id = ?", {id});
  return Json{{"deleted", true}, {"id", id}};
}

}  // namespace

Json AdminDeletePromoCode(const Service& s, std::int64_t id) {
  s.requireDB();
  // A deadlock victim (a member coupon whose issuer is checking out with it) runs once more.
  return retryOnDeadlock(s.db, [&] {
    return s.db.Transaction(db::Isolation::ReadCommitted, [&](db::Handle tx) {
      return deletePromoCodeLocked(s, tx, id);
    });
  });
}

}  // namespace orv::commerce
