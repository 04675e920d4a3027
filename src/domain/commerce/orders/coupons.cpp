// Coupon rules and points discount: the readers and validators over the database.

#include "domain/commerce/orders/coupons.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "db/record.h"
#include "domain/commerce/core/models_accounts.h"
#include "domain/commerce/core/values.h"
#include "domain/commerce/orders/id_lists.h"

namespace orv::commerce {

namespace {

// Used for members without a level and for levels whose own rate is not positive: points may then
// cover up to 35 % of the amount.
constexpr std::int64_t kDefaultPointsDiscountRate = 3500;  // basis points
constexpr std::int64_t kPointsBlock = 1000;                // points are spent in thousands
constexpr std::int64_t kCentsPerBlock = 100;               // 1000 points are 100 cents

// Rule violations share status 400; an unknown coupon code is thrown separately as 404.
HTTPError refuse(const std::string& detail) { return HTTPError(400, detail); }
HTTPError noCouponLines() { return refuse("当前购物车中没有可使用该优惠券的商品"); }

// " LOCK IN SHARE MODE" for counting reads inside checkout.
const char* shareSuffix(CheckoutReads reads) { return reads == CheckoutReads::Locking ? " LOCK IN SHARE MODE" : ""; }

// Cents as yuan with two decimals ("20.00"), exact for any amount.
std::string yuanText(std::int64_t cents) {
  const bool negative = cents < 0;
  // Widened before the sign is dropped, since negating the smallest 64-bit value would overflow.
  const auto magnitude = negative ? -static_cast<__int128>(cents) : static_cast<__int128>(cents);
  const auto whole = static_cast<std::uint64_t>(magnitude / 100);
  const auto frac = static_cast<int>(magnitude % 100);
  // The sign is written apart from the whole part, which would lose it below one yuan: -5 gives
  // "-0.05". Single-digit cents get a leading zero.
  return std::string(negative ? "-" : "") + std::to_string(whole) + "." + (frac < 10 ? "0" : "") + std::to_string(frac);
}

}  // namespace

// ---- readers ----

std::optional<PromoCode> findCouponByCode(const Service& s, std::string_view code, CheckoutReads reads) {
  // The lookup uses the same normal form as the other callers, and a blank code ends here without
  // a query.
  const std::string normalized = normalizeCouponCode(code);
  if (normalized.empty()) return std::nullopt;
  // The unique key uq_promo_codes_code under a case-insensitive collation: one row at most.
  std::string tail = "WHERE code = ? ORDER BY id LIMIT 1";
  // The lock lasts until the surrounding transaction ends, so two checkouts using one coupon go
  // one after the other and the second sees the first one's use count.
  if (reads == CheckoutReads::Locking) tail += " FOR UPDATE";
  auto rows = db::Find<PromoCode>(s.db, tail, {normalized});
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// Both statuses count as an acting agent, for the customer who wants to use a coupon and for the
// agent who issued one.
bool isActiveAgent(const Service& s, std::int64_t userID) {
  return s.db
      .QueryRow("SELECT 1 FROM user_agents WHERE user_id = ? AND status IN (?, ?) LIMIT 1",
                {userID, "active", "observing"})
      .has_value();
}

// Counts just the usages marked "used". COUNT without GROUP BY returns one row even when nothing
// matches, so the result is dereferenced directly.
std::int64_t userCouponUsedCount(const Service& s, std::int64_t couponID, std::int64_t userID, CheckoutReads reads) {
  std::string sql = "SELECT COUNT(*) FROM promo_code_usages WHERE promo_code_id = ? AND user_id = ? AND status = ?";
  sql += shareSuffix(reads);
  return s.db.QueryRow(sql, {couponID, userID, "used"})->Get<std::int64_t>(0);
}

// A refunded order counts as an earlier order too, so a refund does not make the customer new
// again.
bool hasPriorPaidOrder(const Service& s, std::int64_t userID, CheckoutReads reads) {
  std::string sql = "SELECT 1 FROM orders WHERE user_id = ? AND status IN (?, ?) LIMIT 1";
  sql += shareSuffix(reads);
  return s.db.QueryRow(sql, {userID, "paid", "refunded"}).has_value();
}

// The result maps group id to category id, not product id to category id, so callers look it up
// with a product's GroupID. A group that has no row is absent from the map.
std::map<std::int64_t, std::int64_t> categoryIDsForProducts(const Service& s,
                                                            const std::map<std::int64_t, Product>& products) {
  std::set<std::int64_t> groups;
  for (const auto& [id, product] : products) {
    if (product.GroupID > 0) groups.insert(product.GroupID);
  }
  std::map<std::int64_t, std::int64_t> out;
  // Avoids an empty IN () list when no product belongs to a group.
  if (groups.empty()) return out;
  db::Rows rows = s.db.Query("SELECT id, category_id FROM product_groups WHERE id IN (" +
                                 inPlaceholders(groups.size()) + ")",
                             idParams(groups));
  for (const db::Row& row : rows) out[row.Get<std::int64_t>(0)] = row.Get<std::int64_t>(1);
  return out;
}

// ---- rules ----

void validateAgentCouponOwner(const Service& s, std::int64_t userID, const PromoCode& coupon) {
  // Coupons from other issuers pass untouched. For an agent's coupon the issuer must be known, be
  // someone other than the customer and still be an acting agent.
  if (coupon.IssuerType.value_or("") != "agent") return;
  if (!coupon.IssuerUserID) throw refuse("代理优惠券归属异常，暂不可使用");
  const std::int64_t issuer = *coupon.IssuerUserID;
  if (issuer == userID) throw refuse("不能使用自己创建的代理优惠券");
  if (!isActiveAgent(s, issuer)) throw refuse("该代理优惠券所属代理未激活，暂不可使用");
  auto row = s.db.QueryRow("SELECT bound_agent_id FROM users WHERE id = ?", {userID});
  // The binding excludes other agents' coupons but is not itself required: a customer without a
  // bound agent may use any acting agent's coupon. One bound to agent 7 is refused a coupon issued
  // by agent 9.
  if (!row) return;
  std::optional<std::int64_t> bound = row->GetOpt<std::int64_t>(0);
  if (!bound || *bound == issuer) return;
  throw refuse("该优惠券不属于您绑定的代理");
}

void validateMallClaim(const Service& s, std::int64_t userID, const PromoCode& coupon, CheckoutReads reads) {
  // Other claim methods need no claim row; a mall coupon must have been claimed by this same user.
  if (coupon.ClaimMethod != "mall") return;
  std::string sql = "SELECT 1 FROM coupon_mall_claims WHERE promo_code_id = ? AND user_id = ? AND status = ? LIMIT 1";
  sql += shareSuffix(reads);
  if (!s.db.QueryRow(sql, {coupon.ID, userID, "claimed"})) throw refuse("该优惠券需先在积分商城领取");
}

void validateAdvancedRules(const Service& s, std::int64_t userID, const PromoCode& coupon,
                           const checkoutContext& ctx) {
  // In each of these lists an empty set means no restriction. Every list that has members must be
  // satisfied, and one match within a list is enough.
  const std::set<std::int64_t> allowed = parseIntSet(coupon.AllowedUserIDs);
  if (!allowed.empty() && !allowed.contains(userID)) throw refuse("该优惠券仅限指定用户使用");

  std::int64_t quantity = 0;
  // Adds up the quantities of the whole selection, not just of the lines the coupon covers. Lines
  // of 2 and 3 make 5, which fails a minimum of 6; a negative quantity counts as 0.
  for (const CartItem& line : ctx.cartItems) quantity += maxInt(line.Quantity, 0);
  if (coupon.MinQuantity > 0 && quantity < coupon.MinQuantity) {
    throw refuse("订单商品数量需满 " + std::to_string(coupon.MinQuantity) + " 件才可使用该优惠券");
  }

  const std::set<std::int64_t> products = parseIntSet(coupon.RequiredProductIDs);
  if (!products.empty() && std::none_of(ctx.cartItems.begin(), ctx.cartItems.end(),
                                        [&](const CartItem& line) { return products.contains(line.ProductID); })) {
    throw refuse("订单需包含指定产品才可使用该优惠券");
  }

  const std::set<std::int64_t> groups = parseIntSet(coupon.RequiredGroupIDs);
  // Looks at the products behind the selected lines, since the group is stored on the product and
  // not on the line.
  if (!groups.empty() && std::none_of(ctx.products.begin(), ctx.products.end(),
                                      [&](const auto& entry) { return groups.contains(entry.second.GroupID); })) {
    throw refuse("订单需包含指定产品组才可使用该优惠券");
  }

  const std::set<std::int64_t> categories = parseIntSet(coupon.RequiredCategoryIDs);
  // The category lookup costs a query, so it is made just for coupons that name categories.
  if (!categories.empty()) {
    const auto categoryOf = categoryIDsForProducts(s, ctx.products);
    bool found = false;
    for (const auto& [id, product] : ctx.products) {
      auto it = categoryOf.find(product.GroupID);
      // A product whose group has no category entry can't satisfy the rule.
      if (it != categoryOf.end() && categories.contains(it->second)) found = true;
    }
    if (!found) throw refuse("订单需包含指定分类产品才可使用该优惠券");
  }
}

// Returns nullopt just for a blank code; every failed rule throws, so a returned coupon has passed
// them all. The order of the checks decides which message the customer sees when several rules
// fail, so moving one changes the reply.
std::optional<PromoCode> validateCoupon(const Service& s, std::int64_t userID, std::string_view code,
                                        const checkoutContext& ctx, CheckoutReads reads) {
  if (normalizeCouponCode(code).empty()) return std::nullopt;
  std::optional<PromoCode> coupon = findCouponByCode(s, code, reads);
  if (!coupon) throw HTTPError(404, "优惠券不存在");
  if (!coupon->IsEnabled) throw refuse("优惠券已停用");
  const db::Time now = std::chrono::system_clock::now();
  if (coupon->StartsAt && *coupon->StartsAt > now) throw refuse("优惠券尚未开始");
  // Both ends are inclusive: the coupon works at the exact start and at the exact expiry time.
  if (coupon->ExpiresAt && *coupon->ExpiresAt < now) throw refuse("优惠券已过期");
  // Agents use no coupons at all: refused before any use is counted.
  if (isActiveAgent(s, userID)) throw refuse("代理身份用户不可使用优惠券");
  // A limit of 0 or less means unlimited. The count comes from the coupon row read above, which is
  // locked during checkout.
  if (coupon->MaxUses > 0 && coupon->UsedCount >= coupon->MaxUses) throw refuse("优惠券已被领用完");
  // The usage query is reached just when the coupon has a per-customer limit; a limit of 1 refuses
  // from the second use on.
  if (coupon->MaxUsesPerUser > 0 && userCouponUsedCount(s, coupon->ID, userID, reads) >= coupon->MaxUsesPerUser) {
    throw refuse("该账号已达到优惠券使用次数上限");
  }
  if (coupon->NewUsersOnly && hasPriorPaidOrder(s, userID, reads)) throw refuse("该优惠券仅限新用户首单使用");
  validateAgentCouponOwner(s, userID, *coupon);
  validateMallClaim(s, userID, *coupon, reads);
  validateAdvancedRules(s, userID, *coupon, ctx);
  // Tested against the total of the whole selection, whatever part of it the coupon applies to.
  if (coupon->MinOrderAmount > 0 && ctx.total < coupon->MinOrderAmount) {
    throw refuse("订单金额需满 ¥" + yuanText(coupon->MinOrderAmount) + " 才可使用该优惠券");
  }
  return coupon;
}

// Returns cart line ids, not product ids, so the same product on two lines with different cycles
// can match on one of them. An empty result is left for the callers to refuse.
std::set<std::int64_t> matchedItemIDs(const Service& s, const checkoutContext& ctx, const PromoCode& coupon) {
  const std::set<std::string> cycles = parseStringSet(coupon.ApplicableCycles);
  const std::set<std::int64_t> ids = parseIntSet(coupon.ScopeIDs);
  // Not trimmed: a scope with blanks around it matches nothing.
  const std::string scope = coupon.Scope.empty() ? std::string("all") : coupon.Scope;
  std::map<std::int64_t, std::int64_t> categoryOf;
  if (scope == "category") categoryOf = categoryIDsForProducts(s, ctx.products);

  std::set<std::int64_t> out;
  for (const CartItem& line : ctx.cartItems) {
    auto pit = ctx.products.find(line.ProductID);
    if (pit == ctx.products.end()) continue;
    const Product& product = pit->second;
    // parseStringSet stores its members in lower case, so the line's cycle must be lowered before
    // the lookup. No listed cycles means that every cycle is accepted.
    if (!cycles.empty() && !cycles.contains(ToLowerASCII(line.Cycle))) continue;
    bool admitted = false;
    if (scope == "all") {
      admitted = true;
    } else if (scope == "product") {
      // Outside the scope "all" an empty id list admits nothing, and neither does a scope that
      // none of these branches knows.
      admitted = ids.contains(product.ID);
    } else if (scope == "group") {
      admitted = ids.contains(product.GroupID);
    } else if (scope == "category") {
      auto cit = categoryOf.find(product.GroupID);
      // A product without a known category is looked up as category 0, so it is admitted just when
      // the id list contains 0.
      admitted = ids.contains(cit == categoryOf.end() ? 0 : cit->second);
    }
    if (admitted) out.insert(line.ID);
  }
  return out;
}

// Validates the coupon, finds the lines it covers, then prices it by level. It returns nullopt for
// a blank code and otherwise either throws or gives a discount above 0, so callers need not handle
// an application that takes nothing off.
std::optional<couponApplication> calculateCartCoupon(const Service& s, std::int64_t userID, std::string_view code,
                                                     std::optional<std::int64_t> targetCartItemID,
                                                     const checkoutContext& ctx, CheckoutReads reads) {
  std::optional<PromoCode> coupon = validateCoupon(s, userID, code, ctx, reads);
  if (!coupon) return std::nullopt;
  const std::set<std::int64_t> admitted = matchedItemIDs(s, ctx, *coupon);
  if (admitted.empty()) throw noCouponLines();

  couponApplication app;
  app.orderAmount = ctx.total;
  app.targetCartItemID = targetCartItemID;
  const std::string level = TrimSpace(coupon->DiscountLevel).empty() ? std::string("order") : coupon->DiscountLevel;
  if (level == "product") {
    if (!targetCartItemID) throw refuse("请先选择要使用产品级优惠券的商品");
    auto total = ctx.itemTotals.find(*targetCartItemID);
    // Separates a line outside the selection from one that is selected but not covered, so the
    // customer learns which of the two applies.
    if (total == ctx.itemTotals.end()) throw refuse("所选商品不在当前购物车中");
    if (!admitted.contains(*targetCartItemID)) throw refuse("所选商品不符合该优惠券的使用范围");
    app.eligibleAmount = maxInt(total->second, 0);
    // The chosen line alone is the base: 15 percent on a line of 4000 in a cart of 10000 takes
    // 600, all of it booked on that line.
    app.discountAmount = minInt(discountAmount(app.eligibleAmount, *coupon), app.eligibleAmount);
    for (const CartItem& line : ctx.cartItems) {
      if (line.ID == *targetCartItemID) {
        app.targetProductID = line.ProductID;
        break;
      }
    }
    if (app.discountAmount > 0) app.itemDiscounts[*targetCartItemID] = app.discountAmount;
  } else if (level == "order") {
    // At this level the covered lines decide whether the coupon may be used; the discount is then
    // taken on the cart total and spread over all lines with a positive total.
    app.eligibleAmount = ctx.total;
    app.discountAmount = minInt(discountAmount(ctx.total, *coupon), ctx.total);
    app.itemDiscounts = orderItemDiscounts(ctx.itemTotals, app.discountAmount);
  } else {
    throw refuse("优惠券层级不支持");
  }
  if (app.discountAmount <= 0) throw refuse("该优惠券未产生可用优惠");
  // Moved out last, because the level and the discount above are still read from the coupon.
  app.coupon = std::move(*coupon);
  return app;
}

// The level must be exactly "product"; anything else gives nullopt so that the caller goes on
// without asking for a line. The coupon is validated first, so an unusable one is refused before
// the customer is asked to choose.
std::optional<targetSelection> productCouponTargetSelection(const Service& s, std::int64_t userID,
                                                            std::string_view code, const checkoutContext& ctx) {
  std::optional<PromoCode> coupon = validateCoupon(s, userID, code, ctx);
  if (!coupon || coupon->DiscountLevel != "product") return std::nullopt;
  const std::set<std::int64_t> admitted = matchedItemIDs(s, ctx, *coupon);
  if (admitted.empty()) throw noCouponLines();

  targetSelection out;
  std::int64_t eligible = 0;
  for (const CartItem& line : ctx.cartItems) {
    if (!admitted.contains(line.ID)) continue;
    auto total = ctx.itemTotals.find(line.ID);
    const std::int64_t itemTotal = total == ctx.itemTotals.end() ? 0 : maxInt(total->second, 0);
    const std::int64_t discount = minInt(discountAmount(itemTotal, *coupon), itemTotal);
    // A line the coupon would not make cheaper is not offered, since choosing it would end in the
    // refusal of a zero discount.
    if (discount <= 0) continue;
    const Product& product = ctx.products.at(line.ProductID);  // admitted lines have their product
    out.options.push_back(CouponTargetOption{line.ID, product.ID, product.Name, product.SKU, line.Cycle,
                                             line.Quantity, itemTotal, discount, itemTotal - discount});
    // Adds up the offered lines only. With options of 4000 and 2500 the summary shows 6500 as
    // eligible, although the coupon will go to one of them.
    eligible += itemTotal;
  }
  if (out.options.empty()) throw noCouponLines();
  out.coupon = couponSummary(ctx.total, eligible, *coupon);
  return out;
}

// ---- points ----

pointsDiscount calculatePointsDiscount(const Service& s, std::int64_t userID, std::int64_t orderAmount,
                                       std::int64_t requestedPoints) {
  // Rounded down to whole blocks: 2500 requested points count as 2000, and fewer than 1000 or a
  // negative number count as none.
  const std::int64_t requested = maxInt(requestedPoints, 0) / kPointsBlock * kPointsBlock;
  if (requested == 0 || orderAmount <= 0) return {};
  std::optional<UserMembership> membership =
      db::FindOne<UserMembership>(s.db, "WHERE user_id = ? ORDER BY id", {userID});
  // Without a membership row there are no points to spend, which is an empty discount and not an
  // error.
  if (!membership) return {};

  std::int64_t rate = kDefaultPointsDiscountRate;
  if (membership->MemberLevelID) {
    std::optional<MemberLevel> level = db::FindByID<MemberLevel>(s.db, *membership->MemberLevelID);
    // The default stays in place when the level no longer exists or its rate is 0 or less.
    if (level && level->MaxPointsDiscountRate > 0) rate = level->MaxPointsDiscountRate;
  }
  // A level saved before rates were checked may hold more than 100 %: points never pay more than
  // the order.
  rate = minInt(rate, kFullRateBps);
  // Partial blocks are worth nothing: 12345 available points are 12 blocks, or 1200 cents.
  const std::int64_t worth = maxInt(membership->AvailablePoints, 0) / kPointsBlock * kCentsPerBlock;
  const std::int64_t cap = applyBasisPoints(orderAmount, rate);
  // The smaller of what the points are worth and what the rate allows. An order of 8500 at 3500
  // basis points allows 2975, so those 1200 cents are the limit.
  const std::int64_t maxDiscount = minInt(worth, cap);
  // Back to whole blocks, so no points are taken for cents that can't be given: a limit of 2975
  // cents becomes 29 blocks, 29000 points for 2900 cents.
  const std::int64_t maxPoints = maxDiscount / kCentsPerBlock * kPointsBlock;
  if (requested < maxPoints) {
    return {requested, minInt(requested / kPointsBlock * kCentsPerBlock, orderAmount)};
  }
  // A request at or above the limit is cut down to it without an error, so the points returned can
  // be fewer than those asked for.
  return {maxPoints, maxPoints / kPointsBlock * kCentsPerBlock};
}

}  // namespace orv::commerce
