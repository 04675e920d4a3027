/*
 * Turns a customer's request into a stored coupon and gives back unused points when that coupon
 * ends. Creation fills in defaults, checks the request and settles code and price first, then
 * writes the coupon, the points charge and the mall offer in one transaction. Listing starts by
 * refunding the caller's expired coupons, and both expiry and disabling pay member issuers through
 * refundUnusedMemberCoupon. What is still refundable is computed from the coupon row's cost, used
 * count and refunded points, so refunds read that row under its lock. The refund paths lock the
 * users row (when a customer is acting), then coupon rows, then memberships, before points move; a
 * new path must keep that order.
 */
#include "domain/commerce/membership/member_coupons.h"

#include <date/date.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

#include "db/error.h"
#include "db/record.h"
#include "db/row_locks.h"
#include "domain/commerce/core/balance_ledger.h"
#include "domain/commerce/core/errors.h"
#include "domain/commerce/core/settings_readers.h"
#include "domain/commerce/core/transaction.h"
#include "domain/commerce/membership/membership.h"
#include "domain/commerce/membership/promotion.h"
#include "domain/commerce/orders/coupons.h"
#include "domain/commerce/orders/points_ledger.h"
#include "text/utf8.h"

namespace orv::commerce {

namespace {

using Wide = __int128;

// These two strings are stored in issuer_type and used in the queries here. A changed spelling
// would leave existing rows unmatched: member coupons would stop being refundable and agent
// coupons would drop out of the monthly count.
constexpr char kMember[] = "member";
constexpr char kAgent[] = "agent";
constexpr char kCodeTaken[] = "优惠码已存在，请换一个";
constexpr int kCouponCodeTries = 20;
// The value of a percent coupon is the percent taken off, as checkout applies it.
constexpr char kPercentRange[] = "折扣数值必须在 1 到 100 之间，表示减免的百分比，例如 30 表示减 30%（7 折）";

// Points per cent of coupon value: 1,000 points are worth 100 cents. A product of two int64
// values can come near the int128 limit, so the cents are held to a bound far beyond any int64
// result first (callers clamp to int64 afterwards).
Wide pointsForCents(Wide cents) {
  // The clamp has to come before the multiplication: a product of two int64 values can reach
  // 2^126, and ten times that overflows int128. The bound is 16 times the int64 maximum, so a
  // clamped amount still lies outside int64 and callers still see it as too large. An ordinary 500
  // cents gives 5,000 points.
  constexpr Wide kBound = static_cast<Wide>(std::numeric_limits<std::int64_t>::max()) * 16;
  return std::clamp(cents, -kBound, kBound) * 10;
}

// Holds the value at the nearest int64 limit. A bare cast would keep the low 64 bits, so a huge
// cost could come out small or negative.
std::int64_t clampToInt64(Wide v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

using text::longerThan;
using text::utf8Length;

// Amounts whose point cost would not fit, and texts longer than their columns, are not a request
// this shop can store.
void refuseOutOfRange(const PromotionCouponCreateRequest& r) {
  // At both limits the cost is 100,000,000 cents x 1,000,000 uses x 10 = 10^15 points, which fits
  // int64. Only upper bounds are tested here; validatePromotionCouponRequest refuses a coupon
  // value of zero or less.
  const bool amounts = r.Value > kMaxCustomerCouponCents || r.MaxDiscountAmount.value_or(0) > kMaxCustomerCouponCents ||
                       r.MaxUses > kMaxCustomerCouponUses || r.MaxUsesPerUser > kMaxCustomerCouponUses;
  const bool texts = longerThan(r.MallTitle, 255) || longerThan(r.MallSubtitle, 255) ||
                     longerThan(r.MallCoverImage, 512) || longerThan(r.MallCategory, 64) ||
                     utf8Length(r.MallScope) > 32 || utf8Length(r.Type) > 32 || utf8Length(r.ClaimMethod) > 32;
  if (amounts || texts) throw HTTPError(400, kBadRequest);
}

// The points a member pays for the coupon: the per-use amount x uses x 10.
std::int64_t memberPointCost(const PromotionCouponCreateRequest& r) {
  // A coupon of 500 cents with 20 uses costs 500 x 20 x 10 = 100,000 points. The order threshold
  // does not enter the price, so a threshold_fixed coupon costs as much as a fixed one of the same
  // value.
  std::int64_t perUse = r.Value;
  if (r.Type == "percent" && r.MaxDiscountAmount) perUse = *r.MaxDiscountAmount;
  return clampToInt64(pointsForCents(static_cast<Wide>(perUse) * r.MaxUses));
}

// "¥" amount of cents with two decimals.
std::string yuanText(std::int64_t cents) {
  char buf[64];
  // Widened before the sign is dropped, because negating the smallest int64 overflows. The sign is
  // printed on its own so that amounts under one yuan keep it: -5 gives "-0.05", and 12800 gives
  // "128.00". The currency sign is left to the caller.
  const Wide abs = cents < 0 ? -static_cast<Wide>(cents) : static_cast<Wide>(cents);
  std::snprintf(buf, sizeof buf, "%s%lld.%02lld", cents < 0 ? "-" : "", static_cast<long long>(abs / 100),
                static_cast<long long>(abs % 100));
  return buf;
}

// "<n>%" of a rate in basis points, with two decimals only when it has them.
std::string ratePercentText(std::int64_t rateBps) {
  char buf[64];
  // 3000 gives "30%" and 1250 gives "12.50%". The caller passes rates above 0, so the remainder
  // never brings a second minus sign.
  if (rateBps % 100 == 0) {
    std::snprintf(buf, sizeof buf, "%lld%%", static_cast<long long>(rateBps / 100));
  } else {
    std::snprintf(buf, sizeof buf, "%lld.%02lld%%", static_cast<long long>(rateBps / 100),
                  static_cast<long long>(rateBps % 100));
  }
  return buf;
}

// The tier's cap on an agent's percent coupons (0: no cap).
void refuseAboveTierDiscountCap(const PromotionCouponCreateRequest& r, const AgentTier& tier) {
  // Fixed and threshold coupons are not held to this cap. The comparison below is strict, so a
  // coupon exactly at the cap passes.
  if (r.Type != "percent" || tier.MaxCouponDiscountRate <= 0) return;
  if (percentCouponOffRate(r.Value) > tier.MaxCouponDiscountRate) {
    throw HTTPError(400, "折扣超过代理等级上限，最多减 " + ratePercentText(tier.MaxCouponDiscountRate));
  }
}

// The caller's agent record and tier when the caller issues as agent; nothing otherwise, also
// when a look-up fails.
struct AgentIssuer {
  // Both rows are read without locks before the creating transaction starts. That transaction
  // reads the agent row again under a lock but keeps using this copy of the tier.
  UserAgent agent;
  AgentTier tier;
};
std::optional<AgentIssuer> agentIssuer(const Service& s, std::int64_t userID) {
  try {
    // An empty result makes the caller a member for this request: percent coupons are then refused
    // and other types are charged in points. A failed look-up therefore never grants an agent's
    // free issue. Of several usable agent rows, the one with the lowest id is taken.
    auto agent = db::FindOne<UserAgent>(s.db, "WHERE user_id = ? AND status IN ('active', 'observing') ORDER BY id",
                                        {userID});
    if (!agent || !agent->AgentTierID) return std::nullopt;
    auto tier = db::FindByID<AgentTier>(s.db, *agent->AgentTierID);
    if (!tier) return std::nullopt;
    return AgentIssuer{std::move(*agent), std::move(*tier)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

db::Time monthStartUTC(std::chrono::system_clock::time_point now) {
  // The floor drops the time of day and the day is then replaced by 1, so any moment in March
  // gives 1 March 00:00 UTC. The quota query compares with >=, so a coupon created at that very
  // instant counts for the new month.
  const date::year_month_day day{date::floor<date::days>(now)};
  return date::sys_days(day.year() / day.month() / 1);
}

// Builds the row in memory without touching the database. The request has no say in scope, level,
// stacking, renewals or start: the coupon covers whole orders, is valid at once and cannot be
// stacked.
PromoCode newCustomerCoupon(const PromotionCouponCreateRequest& r, std::int64_t userID, const std::string& code,
                            bool asAgent, std::int64_t pointCost) {
  const db::Time now = db::Now();
  PromoCode c;
  c.Code = code;
  c.Description = r.Description;
  c.IssuerUserID = userID;
  c.IssuerType = asAgent ? kAgent : kMember;
  c.PointCost = pointCost;
  c.PointRefunded = 0;
  c.Type = r.Type;
  c.Value = r.Value;
  c.Scope = "all";
  c.DiscountLevel = "order";
  c.StartsAt = now;
  c.ExpiresAt = r.ExpiresAt;
  c.MaxUses = r.MaxUses;
  c.MaxUsesPerUser = r.MaxUsesPerUser;
  c.UsedCount = 0;
  // Stored for every type that sends a threshold, with 0 when there is none. promoCodeMap gives
  // the same column back as threshold_amount.
  c.MinOrderAmount = r.ThresholdAmount.value_or(0);
  c.MinQuantity = 0;
  c.MaxDiscountAmount = r.MaxDiscountAmount.value_or(0);
  c.NewUsersOnly = false;
  c.AppliesToRenewals = true;
  c.IsStackable = false;
  c.ClaimMethod = r.ClaimMethod;
  c.ListOnMall = r.ListOnMall;
  c.IsEnabled = true;
  c.CreatedAt = now;
  c.UpdatedAt = now;
  return c;
}

CouponMallItem newMallOffer(const PromotionCouponCreateRequest& r, const PromoCode& coupon) {
  CouponMallItem m;
  // The offer refers to the coupon by id, so the coupon has to be inserted before this is called.
  // The issuer can be dereferenced because newCustomerCoupon sets it.
  m.PromoCodeID = coupon.ID;
  m.IssuerUserID = *coupon.IssuerUserID;
  // The candidates stand in order of preference, with the coupon's own code as the last resort for
  // a listing without title or description.
  m.Title = firstStringPtr({r.MallTitle, r.Description, coupon.Code});
  m.Subtitle = r.MallSubtitle;
  m.CoverImage = r.MallCoverImage;
  m.Category = r.MallCategory;
  m.Description = r.Description;
  m.PointsPrice = r.PointsPrice.value_or(0);
  m.StockTotal = r.StockTotal.value_or(0);
  // A new offer starts with its whole stock unsold. Price and stock are above 0 by now, since
  // validatePromotionCouponRequest refuses a listing without them.
  m.StockRemaining = m.StockTotal;
  m.Status = "active";
  m.Scope = TrimSpace(r.MallScope).empty() ? std::string("public") : r.MallScope;
  m.SortOrder = r.MallSortOrder;
  m.MaxClaimsPerUser = 1;
  m.MaxClaimsPerUserPerDay = 0;
  m.RequiredMemberLevel = 0;
  m.IsHot = false;
  return m;
}

void insertCoupon(const db::Handle& h, PromoCode& coupon) {
  try {
    db::Insert(h, coupon);
  } catch (const db::Error& e) {
    // Two requests can both find a code free before either inserts it, and the unique key then
    // settles which one wins. The loser gets the same message as the earlier check gives. Other
    // database errors pass through unchanged, so retryOnDeadlock still sees a deadlock as one.
    if (e.IsDuplicateKey()) throw HTTPError(400, kCodeTaken);
    throw;
  }
}

// The balance is an extra in the replies. If reading it throws, the callers leave available_points
// out instead of failing the creation or the disabling.
std::optional<std::int64_t> availablePointsOrNothing(const Service& s, std::int64_t userID) {
  try {
    return getOrCreateMembership(s, userID).AvailablePoints;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Both ways into the mall, the claim method and the listing flag, need a price and a stock,
// whatever the coupon type. For a percent coupon the issuer is checked before the number, so a
// member learns that the type is closed to them and not that the value is out of range.
void validatePromotionCouponRequest(const PromotionCouponCreateRequest& r, bool issuesAsAgent) {
  if (r.ClaimMethod == "mall" || r.ListOnMall) {
    if (r.PointsPrice.value_or(0) <= 0) throw HTTPError(400, "上架积分商城时必须填写领取所需积分");
    if (r.StockTotal.value_or(0) <= 0) throw HTTPError(400, "上架积分商城时必须填写库存数量");
  }
  if (r.Type == "fixed") {
    if (r.Value <= 0) throw HTTPError(400, "优惠金额必须大于 0");
  } else if (r.Type == "percent") {
    if (!issuesAsAgent) {
      throw HTTPError(400, "当前账号还不是代理，不能创建折扣券；普通会员只能创建立减券或满减券");
    }
    if (r.Value < 1 || r.Value > 100) throw HTTPError(400, kPercentRange);
  } else if (r.Type == "threshold_fixed") {
    if (r.ThresholdAmount.value_or(0) <= 0) throw HTTPError(400, "满减券必须填写满减门槛");
    if (r.Value <= 0) throw HTTPError(400, "优惠金额必须大于 0");
  } else {
    throw HTTPError(400, "不支持的优惠券类型");
  }
}

void ensureAgentCouponQuota(const Service& s, const UserAgent& agent, const AgentTier& tier,
                            std::chrono::system_clock::time_point now) {
  // A tier count of 0 or less means no monthly limit.
  if (tier.MaxMonthlyCouponCount <= 0) return;
  // Counts by user and issuer type, so coupons the same person issued as a member are left out.
  // With a limit of 5, four earlier coupons let this one through and five refuse it.
  auto row = s.db.QueryRow(
      "SELECT COUNT(*) FROM promo_codes WHERE issuer_user_id = ? AND issuer_type = ? AND created_at >= ?",
      {agent.UserID, kAgent, monthStartUTC(now)});
  const std::int64_t issued = row ? row->Get<std::int64_t>(0) : 0;
  if (issued >= tier.MaxMonthlyCouponCount) {
    throw HTTPError(400, "本月代理发券数量已达上限：" + std::to_string(tier.MaxMonthlyCouponCount) + " 张");
  }
}

std::string generateCouponCode(const Service& s, std::string_view prefix) {
  for (int i = 0; i < kCouponCodeTries; ++i) {
    // With the two-letter prefixes used in creation this gives 10 characters, and the fallback
    // after the loop gives 12; both fit the 4 to 16 that creation accepts. The code is normalized
    // before the look-up so that the stored form is compared.
    const std::string drawn = std::string(prefix) + randomToken(8);
    std::string candidate = normalizeCouponCode(std::string_view(drawn));
    try {
      auto row = s.db.QueryRow("SELECT COUNT(*) FROM promo_codes WHERE code = ?", {candidate});
      if (row && row->Get<std::int64_t>(0) > 0) continue;
    } catch (const std::exception&) {
      // the insert's unique key still refuses a taken code
    }
    return candidate;
  }
  // A clash here is still caught: creation looks the code up once more, and the insert meets the
  // unique key.
  const std::string drawn = std::string(prefix) + randomToken(10);
  return normalizeCouponCode(std::string_view(drawn));
}

std::int64_t couponMaxDiscountPerUse(const PromoCode& c) { return c.Type == "percent" ? c.MaxDiscountAmount : c.Value; }

// Each use is counted at the full per-use amount, even if an order took off less. A coupon of 500
// cents and 20 uses cost 100,000 points; after 3 uses 15,000 are spent and 85,000 can go back.
// Once those 85,000 are in PointRefunded, the same sum gives 0.
std::int64_t couponRefundablePoints(const PromoCode& c) {
  if (!c.IssuerType || TrimSpace(*c.IssuerType) != kMember || c.PointCost <= 0) return 0;
  // A negative used count is read as 0; otherwise it would raise the refund above what was paid.
  const Wide used = pointsForCents(static_cast<Wide>(couponMaxDiscountPerUse(c)) * maxInt(c.UsedCount, 0));
  const Wide left = static_cast<Wide>(c.PointCost) - used - c.PointRefunded;
  return left > 0 ? clampToInt64(left) : 0;
}

void refuseUnpaidMemberCouponUses(const PromoCode& c, bool enabledAfter, std::int64_t maxUsesAfter) {
  // Switching a coupon off, or leaving it off, passes whatever the new use count is.
  if (!c.IssuerType || TrimSpace(*c.IssuerType) != kMember || !enabledAfter) return;
  // max_uses 0 is no limit at all.
  const bool unlimited = maxUsesAfter <= 0;
  // A coupon that is already unlimited cannot be raised further. A limited one is raised by a
  // higher number or by becoming unlimited.
  const bool raised = c.MaxUses > 0 && (unlimited || maxUsesAfter > c.MaxUses);
  const bool widens = !c.IsEnabled || raised;
  if (!widens) return;
  const Wide perUse = pointsForCents(couponMaxDiscountPerUse(c));
  // Uses already made need cover even if the new limit is lower. Say 100,000 points were paid at
  // 500 cents a use, 3 uses were made and 85,000 points went back, so 15,000 are kept. Re-enabling
  // with 20 uses needs 100,000 and is refused; with 3 uses it needs exactly 15,000 and passes.
  const Wide uses = std::max<Wide>(maxUsesAfter, maxInt(c.UsedCount, 0));
  const Wide kept = static_cast<Wide>(c.PointCost) - c.PointRefunded;
  if ((unlimited && perUse > 0) || perUse * uses > kept) {
    throw HTTPError(409, "会员优惠券的积分已退还或不足以支付新增的可用次数，不能启用或增加次数");
  }
}

std::int64_t refundUnusedMemberCoupon(const Service& s, PromoCode& coupon, std::string_view reason) {
  // Spares other coupons a transaction. The test is repeated below on the locked row, because the
  // caller's copy may be out of date.
  if (!coupon.IssuerType || TrimSpace(*coupon.IssuerType) != kMember) return 0;
  return joinOrBeginTransaction(s, [&](const Service& txs) -> std::int64_t {
    const db::Handle& h = txs.db;
    // Read afresh under the row lock: whatever an earlier refund recorded counts.
    auto fresh = db::Find<PromoCode>(h, "WHERE id = ? FOR UPDATE", {coupon.ID});
    if (fresh.empty()) return 0;
    // The caller's object takes over the stored row, so what the caller shows or does next rests
    // on current counts and not on its earlier read.
    coupon = std::move(fresh.front());
    if (!coupon.IssuerType || TrimSpace(*coupon.IssuerType) != kMember) return 0;

    // Has to be computed before the update and while the lock is held, so that no other refund can
    // change the figures in between.
    const std::int64_t refund = couponRefundablePoints(coupon);
    if (refund > 0) {
      // The amount is added to what earlier refunds recorded, not put in its place. Recording it
      // in the same transaction as the ledger entry means a failure in either undoes both. With
      // nothing to give back, the other branch still disables the coupon.
      h.Exec("UPDATE promo_codes SET is_enabled = 0, point_refunded = point_refunded + ?, updated_at = ? WHERE id = ?",
             {refund, db::Now(), coupon.ID});
    } else {
      h.Exec("UPDATE promo_codes SET is_enabled = 0, updated_at = ? WHERE id = ?", {db::Now(), coupon.ID});
    }
    coupon.IsEnabled = false;
    if (refund <= 0 || !coupon.IssuerUserID) return 0;
    addPoints(txs, *coupon.IssuerUserID, refund, kActivityGift, 0, coupon.Code + ":refund",
              "refund unused member coupon " + coupon.Code + ": " + std::string(reason));
    // Brings the copy in line with the row, so a view built from it no longer reports these points
    // as refundable.
    coupon.PointRefunded += refund;
    return refund;
  });
}

void refundExpiredMemberCoupons(const Service& s, std::optional<std::int64_t> userID, int limit,
                                ExpiredCouponRefunds* tally) {
  s.requireDB();
  constexpr char kExpired[] =
      "issuer_type = ? AND is_enabled = ? AND expires_at IS NOT NULL AND expires_at <= ?";
  auto pass = [&](db::Handle tx) {
    const Service txs = s.withDB(tx);
    // A customer's own pass takes the customer's users row first, as every path moving their
    // points does.
    if (userID) findUserForUpdate(tx, *userID);
    // One instant serves both the search and the later check under lock, so a coupon cannot count
    // as expired in one and not in the other.
    const db::Time now = db::Now();
    std::string sql = std::string("SELECT id FROM promo_codes WHERE ") + kExpired;
    db::Params params{kMember, true, now};
    if (userID) {
      sql += " AND issuer_user_id = ?";
      params.emplace_back(*userID);
    }
    // The earliest expired come first, and a refunded coupon is disabled and no longer matches.
    // Repeated calls therefore work through a backlog larger than the limit. The limit is appended
    // last because the parameters must follow the order of the question marks.
    sql += " ORDER BY expires_at ASC, id ASC LIMIT ?";
    params.emplace_back(limit);
    // The candidates are read without locks and then locked one by one through the primary key,
    // in ascending id, and checked again: a range lock over the expiry index would deadlock with
    // the refund's own update of that index in a concurrent run. Then the issuers' memberships,
    // all before the first refund moves points.
    std::vector<std::int64_t> ids;
    for (const db::Row& row : tx.Query(sql, params)) ids.push_back(row.Get<std::int64_t>(0));
    std::sort(ids.begin(), ids.end());
    std::vector<PromoCode> coupons;
    for (std::int64_t id : ids) {
      // A coupon that was disabled or given a later expiry since the first read no longer matches,
      // so it is neither refunded nor tallied.
      auto locked = db::Find<PromoCode>(tx, std::string("WHERE id = ? AND ") + kExpired + " FOR UPDATE",
                                        {id, kMember, true, now});
      if (!locked.empty()) coupons.push_back(std::move(locked.front()));
    }
    std::vector<std::int64_t> lockedIDs;
    for (const PromoCode& c : coupons) lockedIDs.push_back(c.ID);
    // Only coupons that are really locked are passed on, since the payee look-up relies on their
    // rows being held.
    lockCouponPayeeMemberships(tx, lockedIDs);
    for (PromoCode& coupon : coupons) {
      // Joins this transaction and locks a row it already holds, so it does not wait for itself.
      const std::int64_t points = refundUnusedMemberCoupon(txs, coupon, "expired");
      if (tally == nullptr) continue;
      ++tally->checked;
      if (points > 0) {
        ++tally->refunded_count;
        tally->refunded_points += points;
      }
    }
  };
  // The customer's own pass (the coupon list) is a customer's path: a deadlock is run once more.
  if (userID) {
    retryOnDeadlock(s.db, [&] { transactionReadCommitted(s.db, pass); });
  } else {
    transactionReadCommitted(s.db, pass);
  }
}

void lockCouponPayeeMemberships(const db::Handle& h, const std::vector<std::int64_t>& couponIDs) {
  // An empty list would produce "IN ()", which is not valid SQL. The same reason stands behind the
  // return on empty payees below.
  if (couponIDs.empty()) return;
  std::string marks;
  db::Params ids;
  for (std::int64_t id : couponIDs) {
    // Builds one question mark per id: three ids give "?, ?, ?".
    marks += marks.empty() ? "?" : ", ?";
    ids.emplace_back(id);
  }
  // Plain reads suffice: the coupon rows are held, and a claim takes its coupon's lock first.
  std::set<std::int64_t> payees;
  for (const db::Row& r : h.Query(
           "SELECT issuer_user_id FROM promo_codes WHERE id IN (" + marks + ") AND issuer_user_id IS NOT NULL", ids)) {
    payees.insert(r.Get<std::int64_t>(0));
  }
  // The status comes after the ids because its question mark follows the IN list.
  db::Params claimParams = ids;
  claimParams.emplace_back("claimed");
  for (const db::Row& r : h.Query("SELECT user_id FROM coupon_mall_claims WHERE promo_code_id IN (" + marks +
                                      ") AND status = ?",
                                  claimParams)) {
    payees.insert(r.Get<std::int64_t>(0));
  }
  if (payees.empty()) return;
  std::string userMarks;
  db::Params users;
  for (std::int64_t id : payees) {
    userMarks += userMarks.empty() ? "?" : ", ?";
    users.emplace_back(id);
  }
  // Run for its locks; the rows themselves are not used. The set has already merged a user who is
  // both issuer and claimant, or who holds several claims.
  h.Query("SELECT id FROM user_memberships WHERE user_id IN (" + userMarks + ") ORDER BY user_id FOR UPDATE", users);
}

std::int64_t cancelOutstandingMallClaims(const Service& txs, std::int64_t couponID, std::string_view reason) {
  const db::Handle& h = txs.db;
  std::int64_t refunded = 0;
  // Claimants' memberships are locked in user order, like every other multi-member change. The
  // claims are found by a plain read and locked by id, never through an index shared with other
  // coupons' claims; the update below keeps only those still claimed.
  db::LockIDs(h, "coupon_mall_claims",
              db::IDsOf(h.Query("SELECT id FROM coupon_mall_claims WHERE promo_code_id = ? AND status = ?",
                                {couponID, "claimed"})));
  // Read again after the locks, because a claim found above may have been spent or cancelled
  // before its lock was granted.
  for (const db::Row& row : h.Query("SELECT id, user_id, points_paid, code FROM coupon_mall_claims "
                                    "WHERE promo_code_id = ? AND status = ? ORDER BY user_id, id",
                                    {couponID, "claimed"})) {
    const std::int64_t claimID = row.Get<std::int64_t>(0);
    const std::int64_t userID = row.Get<std::int64_t>(1);
    const std::int64_t points = row.Get<std::int64_t>(2);
    const auto code = row.Get<std::optional<std::string>>(3);
    // The status condition makes this the switch that pays: a claim that has left "claimed"
    // changes no row, and the next line skips its refund. Claims that cost 200, 0 and 300 points
    // are all cancelled, with 500 points returned and no ledger entry for the free one.
    const auto changed = h.Exec("UPDATE coupon_mall_claims SET status = ?, updated_at = ? WHERE id = ? AND status = ?",
                                {"cancelled", db::Now(), claimID, "claimed"})
                             .affected_rows;
    if (changed == 0 || points <= 0) continue;
    addPoints(txs, userID, points, kPointsRefund, 0, "mall:claim:" + std::to_string(claimID) + ":refund",
              "refund mall claim " + code.value_or("") + ": " + std::string(reason));
    refunded += points;
  }
  return refunded;
}

// refundable_points is worked out here from the object passed in, so the view should be built
// after a refund has updated that object. Unset optional fields appear as null and are not left
// out.
Json promoCodeMap(const PromoCode& c) {
  auto time = [](const std::optional<db::Time>& t) { return t ? Json(db::FormatRFC3339(*t)) : Json(nullptr); };
  return Json{{"id", c.ID},
              {"code", c.Code},
              {"description", c.Description ? Json(*c.Description) : Json(nullptr)},
              {"issuer_type", c.IssuerType ? Json(*c.IssuerType) : Json(nullptr)},
              {"issuer_user_id", c.IssuerUserID ? Json(*c.IssuerUserID) : Json(nullptr)},
              {"point_cost", c.PointCost},
              {"point_refunded", c.PointRefunded},
              {"refundable_points", couponRefundablePoints(c)},
              {"type", c.Type},
              {"value", c.Value},
              {"threshold_amount", c.MinOrderAmount},
              {"max_discount_amount", c.MaxDiscountAmount},
              {"discount_level", c.DiscountLevel},
              {"scope", c.Scope},
              {"claim_method", c.ClaimMethod},
              {"list_on_mall", c.ListOnMall},
              {"starts_at", time(c.StartsAt)},
              {"expires_at", time(c.ExpiresAt)},
              {"max_uses", c.MaxUses},
              {"max_uses_per_user", c.MaxUsesPerUser},
              {"used_count", c.UsedCount},
              {"new_users_only", c.NewUsersOnly},
              {"applies_to_renewals", c.AppliesToRenewals},
              {"is_stackable", c.IsStackable},
              {"is_enabled", c.IsEnabled},
              {"created_at", db::FormatRFC3339(c.CreatedAt)}};
}

std::pair<std::int64_t, bool> parseOptionalNonNegativeInt(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars stops at the first character it cannot use, so the end check refuses "12x". It
  // takes no plus sign, so "+5" fails too, and a number too large for int64 is reported through
  // ec.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || v < 0) return {0, false};
  return {v, true};
}

std::pair<bool, bool> parseOptionalBool(std::string_view text) {
  const std::string t = ToLowerASCII(TrimSpace(text));
  if (t == "1" || t == "on" || t == "yes" || t == "true") return {true, true};
  if (t == "0" || t == "no" || t == "off" || t == "false") return {false, true};
  return {false, false};
}

Json ListPromotionCoupons(const Service& s, std::int64_t userID, int limit, int offset) {
  // Comes before both queries so that the page already shows expired coupons as disabled, with
  // their refunds recorded. Anything beyond the 100 waits for a later call.
  refundExpiredMemberCoupons(s, userID, 100);
  // Counts all of the caller's coupons, whatever page is asked for.
  auto total = s.db.QueryRow("SELECT COUNT(*) FROM promo_codes WHERE issuer_user_id = ?", {userID});
  Json items = Json::array();
  for (const PromoCode& c :
       db::Find<PromoCode>(s.db, "WHERE issuer_user_id = ? ORDER BY id DESC LIMIT ? OFFSET ?", {userID, limit, offset})) {
    items.push_back(promoCodeMap(c));
  }
  return Json{{"items", std::move(items)}, {"total", total ? total->Get<std::int64_t>(0) : 0}};
}

Json CreatePromotionCoupon(const Service& s, std::int64_t userID, PromotionCouponCreateRequest r) {
  s.requireDB();
  // Blank fields get their defaults before any check reads them. Only blankness is judged on
  // trimmed text: " fixed " keeps its spaces and is refused later as an unknown type.
  if (TrimSpace(r.Type).empty()) r.Type = "fixed";
  if (TrimSpace(r.ClaimMethod).empty()) r.ClaimMethod = "code";
  // An expiry equal to the present moment is refused as well. Without an expiry the coupon passes,
  // and the expiry refunds never pick it up.
  if (r.ExpiresAt && *r.ExpiresAt <= std::chrono::system_clock::now()) {
    throw HTTPError(400, "优惠券有效期必须晚于当前时间");
  }
  if (r.ClaimMethod != "code" && r.ClaimMethod != "mall") throw HTTPError(400, "请选择有效的领取方式");
  // Has to precede the pricing: max_uses 0 stands for no limit, and a member's cost is multiplied
  // by the uses, so an unset count would otherwise give an unlimited coupon for 0 points.
  r.MaxUses = maxInt(r.MaxUses, 1);
  r.MaxUsesPerUser = maxInt(r.MaxUsesPerUser, 1);
  refuseOutOfRange(r);

  const std::optional<AgentIssuer> issuer = agentIssuer(s, userID);
  const bool asAgent = issuer.has_value();
  validatePromotionCouponRequest(r, asAgent);
  if (asAgent) refuseAboveTierDiscountCap(r, issuer->tier);
  // A listing may not sell more claims than the coupon has uses: the rest could never be spent.
  if ((r.ClaimMethod == "mall" || r.ListOnMall) && r.StockTotal.value_or(0) > r.MaxUses) {
    throw HTTPError(400, "上架库存不能超过优惠券可用次数");
  }

  std::string code = normalizeCouponCode(r.Code);
  if (code.empty()) code = generateCouponCode(s, asAgent ? "AC" : "MC");
  if (code.size() < 4 || code.size() > 16 || !alphaNum(code)) throw HTTPError(400, "优惠码只能包含 4-16 位字母或数字");
  // Refuses a taken code before a transaction is opened. It takes no lock, so insertCoupon still
  // handles a code that is taken after this look-up.
  if (auto row = s.db.QueryRow("SELECT COUNT(*) FROM promo_codes WHERE code = ?", {code});
      row && row->Get<std::int64_t>(0) > 0) {
    throw HTTPError(400, kCodeTaken);
  }

  const std::int64_t pointCost = asAgent ? 0 : memberPointCost(r);
  // The default of 12800 cents is ¥128.00. Members skip the setting because the balance check
  // applies to agents.
  const std::int64_t minSubsidyBalance =
      asAgent ? settingInt(s, "promotion.min_agent_balance_for_subsidy_coupon_cents", 12800) : 0;

  // The code is unique: its row is there once the coupon committed.
  const db::CommitMarker created{"promo_codes", {{"code", db::Value(code)}}};
  // A deadlock victim runs once more from the start: the server rolled all of it back.
  return retryOnDeadlock(s.db, [&] {
    // Code, price and minimum balance are fixed outside the lambda, so a second run tries to
    // create exactly the same coupon. The reply and the rows are built anew in each run.
    return s.db.Transaction(created, [&](db::Handle tx) {
      const Service txs = s.withDB(tx);
      Json out = Json::object();
      std::int64_t agentBalance = 0;
      if (asAgent) {
        // The agent row lock keeps the month's count true until this coupon is in.
        auto locked = db::Find<UserAgent>(tx, "WHERE id = ? FOR UPDATE", {issuer->agent.ID});
        // Prefers the locked row, whose balance and user are current, and falls back to the
        // earlier read if the row has gone.
        const UserAgent& agent = locked.empty() ? issuer->agent : locked.front();
        ensureAgentCouponQuota(txs, agent, issuer->tier);
        // A coupon of 30% off leaves the customer paying 70%; for a tier with a cost rate of 80%
        // that is a subsidy. A balance equal to the minimum is enough, and it is only checked and
        // reported here, not reduced.
        const bool subsidy = isSubsidyPercentCoupon(r.Type, r.Value, issuer->tier.CostRate);
        if (subsidy && agent.AgentBalance < minSubsidyBalance) {
          throw HTTPError(400, "代理余额不足，创建补贴折扣券至少需要保留 ¥" + yuanText(minSubsidyBalance));
        }
        agentBalance = agent.AgentBalance;
      }

      PromoCode coupon = newCustomerCoupon(r, userID, code, asAgent, pointCost);
      insertCoupon(tx, coupon);
      if (pointCost > 0) {
        // Follows the insert, so a duplicate code is refused before points move. If the charge
        // throws, the transaction takes the coupon back with it.
        addPoints(txs, userID, -pointCost, kPointsUse, 0, "coupon:create:" + code, "create member coupon " + code);
      }
      out["coupon"] = promoCodeMap(coupon);
      if (r.ClaimMethod == "mall" || r.ListOnMall) {
        CouponMallItem offer = newMallOffer(r, coupon);
        db::Insert(tx, offer);
        out["mall_item"] = db::ToJSON(offer);
      }
      // The member's balance is read through this transaction, so it already includes the charge
      // that has yet to commit.
      if (asAgent) {
        out["agent_balance"] = agentBalance;
      } else if (auto points = availablePointsOrNothing(txs, userID)) {
        out["available_points"] = *points;
      }
      return out;
    });
  });
}

Json DisablePromotionCoupon(const Service& s, std::int64_t userID, std::int64_t couponID) {
  s.requireDB();
  // Disabled, the coupon has had its points back: its state is the mark of a disabling that
  // committed (disabling a disabled coupon again moves nothing).
  const db::CommitMarker disabled{"promo_codes", {{"id", db::Value(couponID)}, {"is_enabled", db::Value(0)}}};
  Json out = retryOnDeadlock(s.db, [&] {
    return s.db.Transaction(disabled, [&](db::Handle tx) {
      const Service txs = s.withDB(tx);
      // The users row comes first, then the coupon, then the memberships: the same order as in a
      // customer's own expiry pass, so the two queue behind each other.
      findUserForUpdate(tx, userID);
      // Matching the issuer in the query gives the same 404 for another customer's coupon as for a
      // missing one.
      auto rows = db::Find<PromoCode>(tx, "WHERE id = ? AND issuer_user_id = ? FOR UPDATE", {couponID, userID});
      if (rows.empty()) throw HTTPError(404, "coupon not found");
      PromoCode& coupon = rows.front();
      // The issuer's refund and the claimants' refunds move points of several members.
      lockCouponPayeeMemberships(tx, {coupon.ID});
      std::int64_t refunded = 0;
      if (coupon.IssuerType && TrimSpace(*coupon.IssuerType) == kMember) {
        refunded = refundUnusedMemberCoupon(txs, coupon, "disabled");
      } else {
        // An agent paid no points for the coupon, so switching it off is all there is to do.
        tx.Exec("UPDATE promo_codes SET is_enabled = 0, updated_at = ? WHERE id = ?", {db::Now(), coupon.ID});
        coupon.IsEnabled = false;
      }
      try {
        // The nested transaction confines a failed pause to this one update, leaving the refund
        // made above in place. Offers that are not active keep the status they have.
        tx.Transaction([&](db::Handle sp) {
          sp.Exec(
              "UPDATE coupon_mall_items SET status = 'paused', updated_at = ? WHERE promo_code_id = ? AND status = ?",
              {db::Now(), coupon.ID, "active"});
        });
      } catch (const db::Error&) {
        // the offers stay as they are; the coupon itself is disabled either way
      }
      // Claims bought for points and not yet spent can no longer be: their points go back.
      cancelOutstandingMallClaims(txs, coupon.ID, "disabled");
      // refunded_points covers the issuer's refund alone; what went back to claimants is not added
      // in.
      return Json{{"coupon", promoCodeMap(coupon)}, {"refunded_points", refunded}};
    });
  });
  // Read after the commit, so a failure here cannot undo the disabling. The figure also includes
  // points the issuer got back for claims of their own on this coupon.
  if (auto points = availablePointsOrNothing(s, userID)) out["available_points"] = *points;
  return out;
}

}  // namespace orv::commerce
